// The recursive reader/writer lock: a shared mutex beneath, and per thread a
// small table of the modes it holds, one entry per lock object it holds.
#include "RecursiveRWLock.h"

#include <atomic>
#include <vector>

namespace {

struct ThreadModeEntry {
  uint64_t slot;
  uint32_t mode;
};

// The locks the calling thread holds, in the order it took them. An entry
// goes when its mode returns to none, so the table stays as short as the
// thread's nesting of distinct locks. The first few live in a plain array
// (no construction or destruction per thread on the hot path); a thread
// that holds more at once spills into a vector.
constexpr size_t kInlineModes = 8;
struct ThreadModes {
  ThreadModeEntry inline_[kInlineModes];
  size_t count;
};
thread_local ThreadModes t_modes;
thread_local std::vector<ThreadModeEntry> t_moreModes;

std::atomic<uint64_t> g_nextSlot{1};

bool IsExclusive(uint32_t mode) { return (mode & 0xFFFF0000u) != 0; }

ThreadModeEntry* FindMode(uint64_t slot) {
  ThreadModes& m = t_modes;
  for (size_t i = 0; i < m.count; ++i)
    if (m.inline_[i].slot == slot) return &m.inline_[i];
  if (m.count == kInlineModes)
    for (ThreadModeEntry& e : t_moreModes)
      if (e.slot == slot) return &e;
  return nullptr;
}

void EraseMode(ThreadModeEntry* entry) {
  ThreadModes& m = t_modes;
  if (entry >= m.inline_ && entry < m.inline_ + m.count) {
    *entry = m.inline_[--m.count];
    if (!t_moreModes.empty()) {  // refill the array from the spill
      m.inline_[m.count++] = t_moreModes.back();
      t_moreModes.pop_back();
    }
    return;
  }
  *entry = t_moreModes.back();
  t_moreModes.pop_back();
}

void AddMode(uint64_t slot, uint32_t mode) {
  ThreadModes& m = t_modes;
  if (m.count < kInlineModes)
    m.inline_[m.count++] = {slot, mode};
  else
    t_moreModes.push_back({slot, mode});
}

}  // namespace

CRecursiveRWLock::CRecursiveRWLock() : m_nSlot(g_nextSlot.fetch_add(1, std::memory_order_relaxed)) {}

uint32_t CRecursiveRWLock::ThreadMode() const {
  const ThreadModeEntry* e = FindMode(m_nSlot);
  return e ? e->mode : kModeNone;
}

void CRecursiveRWLock::SetThreadMode(uint32_t mode) const {
  ThreadModeEntry* e = FindMode(m_nSlot);
  if (e && mode == kModeNone)
    EraseMode(e);
  else if (e)
    e->mode = mode;
  else if (mode != kModeNone)
    AddMode(m_nSlot, mode);
}

CRWLockGuard CRecursiveRWLock::AcquireShared() {
  if (ThreadMode() != kModeNone) return CRWLockGuard(this, CRWLockGuard::kNoAction);
  m_lock.lock_shared();
  SetThreadMode(kModeShared);
  return CRWLockGuard(this, CRWLockGuard::kReleaseSharedAction);
}

CRWLockGuard CRecursiveRWLock::AcquireExclusive() {
  const uint32_t mode = ThreadMode();
  if (IsExclusive(mode)) return CRWLockGuard(this, CRWLockGuard::kNoAction);
  if (mode != kModeNone) {
    // Shared to exclusive: not atomic, other writers may come first.
    m_lock.unlock_shared();
    m_lock.lock();
    SetThreadMode(kModeExclusive);
    return CRWLockGuard(this, CRWLockGuard::kRestoreSharedAction);
  }
  m_lock.lock();
  SetThreadMode(kModeExclusive);
  return CRWLockGuard(this, CRWLockGuard::kReleaseExclusiveAction);
}

CRWLockGuard::CRWLockGuard(CRWLockGuard&& other) noexcept
    : m_nDone(other.m_nDone), m_action(other.m_action), m_pLock(other.m_pLock) {
  other.m_nDone = 1;
  other.m_action = kNoAction;
}

void CRWLockGuard::Release() {
  if (m_nDone) return;
  m_nDone = 1;
  switch (m_action) {
    case kReleaseSharedAction:
      m_pLock->m_lock.unlock_shared();
      m_pLock->SetThreadMode(CRecursiveRWLock::kModeNone);
      break;
    case kRestoreSharedAction:
      m_pLock->m_lock.unlock();
      m_pLock->m_lock.lock_shared();
      m_pLock->SetThreadMode(CRecursiveRWLock::kModeShared);
      break;
    case kReleaseExclusiveAction:
      m_pLock->m_lock.unlock();
      m_pLock->SetThreadMode(CRecursiveRWLock::kModeNone);
      break;
    case kNoAction:
      break;
  }
}
