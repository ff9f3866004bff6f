#pragma once
// The manager lock of the sync control interface: it guards which sync
// manager is active. Readers (every call that uses the active manager) never
// block each other and give up after 100 ms while a writer holds the lock;
// a writer (the calls that create, replace or remove the manager) waits up
// to 3,000 ms for the gate, closes it to new readers and waits up to
// 1,000 ms for the readers inside. When readers are still inside then, it
// opens the gate again and fails, so the manager is never replaced under a
// reader. Once the lock is gone (torn down) every acquire fails at once.
//
// A thread that holds the writer lock must not take the reader lock: it
// would wait its 100 ms and fail.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "SyncCtrlExport.h"

inline constexpr uint32_t kSyncMgrReaderWaitMs = 100;
inline constexpr uint32_t kSyncMgrWriterWaitMs = 3000;
inline constexpr uint32_t kSyncMgrDrainWaitMs = 1000;

class CHVOSyncMgrLock {
 public:
  CHVOSyncMgrLock() = default;
  ~CHVOSyncMgrLock();
  CHVOSyncMgrLock(const CHVOSyncMgrLock&) = delete;
  CHVOSyncMgrLock& operator=(const CHVOSyncMgrLock&) = delete;

  bool AcquireReader();
  // Does nothing while the reader count is 0.
  void ReleaseReader();
  bool AcquireWriter();
  void ReleaseWriter();
  // Waits for the gate (3,000 ms) and the readers (1,000 ms) as a writer
  // would, then marks the lock gone. Later calls do nothing.
  void Teardown();

  bool IsGone() const { return (m_state.load(std::memory_order_acquire) & kGone) != 0; }
  bool IsGateOpen() const { return (m_state.load(std::memory_order_acquire) & kClosed) == 0; }
  int32_t ReaderCount() const { return static_cast<int32_t>(m_state.load(std::memory_order_acquire) & kCount); }

 private:
  // The gate, the gone mark and the reader count in one word, so that a
  // reader's admission and a writer's closing of the gate are one atomic
  // step each.
  static constexpr uint32_t kClosed = 1u << 31;
  static constexpr uint32_t kGone = 1u << 30;
  static constexpr uint32_t kCount = kGone - 1;

  bool TryAdmitReader();
  // Closes the gate once it is open (m_mutex held); false after `ms`.
  bool CloseGate(std::unique_lock<std::mutex>& g, uint32_t ms);
  // Waits for the readers inside to leave (m_mutex held); false after `ms`.
  bool Drain(std::unique_lock<std::mutex>& g, uint32_t ms);

  std::atomic<uint32_t> m_state{0};
  std::mutex m_mutex;  // the slow paths: waits for the gate and for the readers
  std::condition_variable m_changed;
};

// The guard LockReader and LockWriter return: it releases once, when it is
// destroyed, and only when its acquire succeeded.
class QBX_SYNCCTRL_API CHVOSyncMgrAutoLocker {
 public:
  CHVOSyncMgrAutoLocker() = default;
  CHVOSyncMgrAutoLocker(CHVOSyncMgrLock* lock, bool writer);
  ~CHVOSyncMgrAutoLocker();
  CHVOSyncMgrAutoLocker(CHVOSyncMgrAutoLocker&& other) noexcept;
  CHVOSyncMgrAutoLocker& operator=(CHVOSyncMgrAutoLocker&& other) noexcept;
  CHVOSyncMgrAutoLocker(const CHVOSyncMgrAutoLocker&) = delete;
  CHVOSyncMgrAutoLocker& operator=(const CHVOSyncMgrAutoLocker&) = delete;

  bool IsLocked() const { return m_bLocked != 0; }
  explicit operator bool() const { return IsLocked(); }
  // Releases now (once).
  void Release();

  CHVOSyncMgrLock* m_pLock = nullptr;
  int32_t m_bWriter = 0;
  int32_t m_bLocked = 0;
};
