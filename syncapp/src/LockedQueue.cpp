/*
 * Holds heap-allocated records in a mutex-guarded first-in, first-out queue, with a condition
 * variable for a worker that waits for them. The atomic count follows the deque's size under the
 * lock, so Pop can see an empty queue without locking. Push takes over the record, Pop hands it to
 * the caller, who frees it with FreeCopyDataRecord, and Clear frees whatever is left.
 */
#include "LockedQueue.h"

#include <cstdlib>
#include <cstring>

CopyDataRecord* NewCopyDataRecord(uint32_t code, uint32_t size, const void* data) {
  auto* record = static_cast<CopyDataRecord*>(std::malloc(sizeof(CopyDataRecord)));
  if (!record) return nullptr;
  record->code = code;
  record->size = size;
  record->data = nullptr;
  if (size) {
    // Zero-filled, so a null data with a nonzero size still gives defined bytes.
    record->data = std::calloc(size, 1);
    if (!record->data) {
      std::free(record);
      return nullptr;
    }
    if (data) std::memcpy(record->data, data, size);
  }
  return record;
}

void FreeCopyDataRecord(CopyDataRecord* record) {
  if (!record) return;
  std::free(record->data);
  std::free(record);
}

LockedQueue::~LockedQueue() { Clear(); }

bool LockedQueue::Push(CopyDataRecord* record) {
  if (!record) return false;
  std::lock_guard<std::mutex> g(m_lock);
  m_records.push_back(record);
  m_count.fetch_add(1, std::memory_order_release);
  // Under the lock: a worker that took the record already and waits again
  // is not woken by this push for nothing.
  m_wake.notify_one();
  return true;
}

CopyDataRecord* LockedQueue::Pop() {
  if (m_count.load(std::memory_order_acquire) <= 0) return nullptr;
  std::lock_guard<std::mutex> g(m_lock);
  if (m_records.empty()) return nullptr;
  CopyDataRecord* record = m_records.front();
  m_records.pop_front();
  m_count.fetch_sub(1, std::memory_order_release);
  return record;
}

void LockedQueue::Clear() {
  // Swapped out under the lock and freed after it, so pushers do not wait for the frees.
  std::deque<CopyDataRecord*> records;
  {
    std::lock_guard<std::mutex> g(m_lock);
    records.swap(m_records);
    m_count.store(0, std::memory_order_release);
  }
  for (CopyDataRecord* r : records) FreeCopyDataRecord(r);
}

void LockedQueue::WaitForRecord(const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> g(m_lock);
  while (m_records.empty() && !stop.load(std::memory_order_acquire)) {
    m_wake.wait(g);
    if (m_records.empty() && !stop.load(std::memory_order_acquire))
      m_idleWakeups.fetch_add(1, std::memory_order_relaxed);
  }
}

// Set the stop flag first. Passing through the lock ensures that a waiter which saw the flag unset
// is already waiting, so the notify reaches it.
void LockedQueue::Wake() {
  { std::lock_guard<std::mutex> g(m_lock); }
  m_wake.notify_all();
}
