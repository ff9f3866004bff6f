#pragma once
// A reader/writer lock that a thread may take again while it holds it.
//
// Each thread keeps, per lock object, the mode it holds: none, shared (1) or
// exclusive (0x10000). An acquisition the thread's mode already covers takes
// nothing: shared inside shared or exclusive, exclusive inside exclusive.
// Exclusive inside shared lets the shared hold go and then waits for the
// exclusive one (not atomic: other writers may run in between); its guard
// gives the exclusive hold back and takes the shared one again. The mode is a
// flag, not a count: the outermost guard that took the lock releases it.
//
// Guards release on the thread that acquired them, in the reverse order of
// their acquisition; a thread must not end while it holds the lock.
#include <cstdint>
#include <shared_mutex>

class CRecursiveRWLock;

// What one acquisition took; releases it once, early (Release) or at the end
// of its scope.
class CRWLockGuard {
 public:
  enum Action : uint8_t { kNoAction, kReleaseSharedAction, kRestoreSharedAction, kReleaseExclusiveAction };

  CRWLockGuard(CRWLockGuard&& other) noexcept;
  CRWLockGuard(const CRWLockGuard&) = delete;
  CRWLockGuard& operator=(const CRWLockGuard&) = delete;
  CRWLockGuard& operator=(CRWLockGuard&&) = delete;
  ~CRWLockGuard() { Release(); }

  // Runs the guard's action the first time; later calls do nothing.
  void Release();

 private:
  friend class CRecursiveRWLock;
  CRWLockGuard(CRecursiveRWLock* lock, Action action) : m_action(action), m_pLock(lock) {}

  uint32_t m_nDone = 0;
  Action m_action = kNoAction;
  CRecursiveRWLock* m_pLock = nullptr;
};

class CRecursiveRWLock {
 public:
  static constexpr uint32_t kModeNone = 0;
  static constexpr uint32_t kModeShared = 1;
  static constexpr uint32_t kModeExclusive = 0x10000;

  CRecursiveRWLock();
  CRecursiveRWLock(const CRecursiveRWLock&) = delete;
  CRecursiveRWLock& operator=(const CRecursiveRWLock&) = delete;

  [[nodiscard]] CRWLockGuard AcquireShared();
  [[nodiscard]] CRWLockGuard AcquireExclusive();

  // The calling thread's mode on this lock.
  uint32_t ThreadMode() const;

 private:
  friend class CRWLockGuard;
  friend struct RecursiveRWLockProbe;
  void SetThreadMode(uint32_t mode) const;

  // Names this lock object in the threads' mode tables; never reused, so a
  // lock built where an ended one lived starts with every mode at none.
  const uint64_t m_nSlot;
  std::shared_mutex m_lock;
};
