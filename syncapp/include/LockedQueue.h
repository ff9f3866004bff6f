#pragma once
// The locked pointer queue that carries heap records from any thread to one
// worker: records leave in the order they were pushed. The count is atomic,
// so a reader may test it without the lock; every change of the records
// happens under the lock. The worker sleeps on the queue until a record is
// pushed or it is woken to stop, so an idle queue costs nothing.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

// A queued record: a code, a size and a data block of that size (std::malloc,
// or null). The queue owns its records until they are popped.
struct CopyDataRecord {
  uint32_t code = 0;
  uint32_t size = 0;
  void* data = nullptr;
};

// A record with a zero-filled block of `size` bytes (null data for 0) and
// `data` copied into it when given; null when memory is short.
CopyDataRecord* NewCopyDataRecord(uint32_t code, uint32_t size, const void* data);
void FreeCopyDataRecord(CopyDataRecord* record);

class LockedQueue {
 public:
  LockedQueue() = default;
  ~LockedQueue();  // frees every record still queued
  LockedQueue(const LockedQueue&) = delete;
  LockedQueue& operator=(const LockedQueue&) = delete;

  // False for a null record; otherwise appended (and a waiting worker woken).
  bool Push(CopyDataRecord* record);
  // The first record, owned by the caller; null when the queue is empty (the
  // count is tested before the lock is taken).
  CopyDataRecord* Pop();
  // Frees every queued record and sets the count to 0.
  void Clear();
  int32_t Count() const { return m_count.load(std::memory_order_acquire); }

  // Returns once a record is queued or `stop` is set; Wake makes a waiter
  // test `stop` again.
  void WaitForRecord(const std::atomic<bool>& stop);
  void Wake();
  // How often a waiter woke and found neither a record nor the stop flag.
  uint64_t IdleWakeups() const { return m_idleWakeups.load(std::memory_order_relaxed); }

 private:
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<CopyDataRecord*> m_records;
  std::atomic<int32_t> m_count{0};
  std::atomic<uint64_t> m_idleWakeups{0};
};
