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
// thread's nesting of distinct locks.
thread_local std::vector<ThreadModeEntry> t_modes;

std::atomic<uint64_t> g_nextSlot{1};

bool IsExclusive(uint32_t mode) { return (mode & 0xFFFF0000u) != 0; }

}  // namespace

CRecursiveRWLock::CRecursiveRWLock() : m_nSlot(g_nextSlot.fetch_add(1, std::memory_order_relaxed)) {}

uint32_t CRecursiveRWLock::ThreadMode() const {
  for (const ThreadModeEntry& e : t_modes)
    if (e.slot == m_nSlot) return e.mode;
  return kModeNone;
}

void CRecursiveRWLock::SetThreadMode(uint32_t mode) const {
  for (size_t i = 0; i < t_modes.size(); ++i) {
    if (t_modes[i].slot != m_nSlot) continue;
    if (mode == kModeNone)
      t_modes.erase(t_modes.begin() + static_cast<std::ptrdiff_t>(i));
    else
      t_modes[i].mode = mode;
    return;
  }
  if (mode != kModeNone) t_modes.push_back({m_nSlot, mode});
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
