// The manager lock: readers admitted by one atomic step while the gate is
// open; the waits (a closed gate, a writer draining the readers) on a mutex
// and a condition variable.
#include "HVOSyncMgrLock.h"

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// Gives a fixed end point on the steady clock, so repeated wake-ups don't lengthen a wait and a
// change of the system time doesn't disturb it.
Clock::time_point After(uint32_t ms) { return Clock::now() + std::chrono::milliseconds(ms); }

}  // namespace

CHVOSyncMgrLock::~CHVOSyncMgrLock() = default;

// The reader count and the gate flags share one atomic word. A flag set between the load and the
// exchange makes the exchange fail and reload s, so no reader slips in after the gate closes.
bool CHVOSyncMgrLock::TryAdmitReader() {
  uint32_t s = m_state.load(std::memory_order_acquire);
  while (!(s & (kClosed | kGone))) {
    if (m_state.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel, std::memory_order_acquire))
      return true;
  }
  return false;
}

// Tries without the mutex first; only a closed gate leads to the wait. A timeout still gets one
// last try, in case the gate opened at the deadline.
bool CHVOSyncMgrLock::AcquireReader() {
  if (TryAdmitReader()) return true;
  if (IsGone()) return false;
  std::unique_lock<std::mutex> g(m_mutex);
  const auto deadline = After(kSyncMgrReaderWaitMs);
  for (;;) {
    if (TryAdmitReader()) return true;
    if (IsGone()) return false;
    // The gate only changes under m_mutex, so no opening is missed here.
    if (m_changed.wait_until(g, deadline) == std::cv_status::timeout) return TryAdmitReader();
  }
}

void CHVOSyncMgrLock::ReleaseReader() {
  uint32_t s = m_state.load(std::memory_order_acquire);
  for (;;) {
    // A release without a reader inside is ignored, since subtracting from a zero count would
    // borrow from the flag bits.
    if ((s & kCount) == 0) return;
    if (m_state.compare_exchange_weak(s, s - 1, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }
  // The last reader out while a writer drains: wake it.
  if ((s & kCount) == 1 && (s & kClosed)) {
    // Drain tests the count and starts its wait under this mutex, so taking it here keeps the
    // wake-up from falling between the two.
    std::lock_guard<std::mutex> g(m_mutex);
    m_changed.notify_all();
  }
}

// The caller holds m_mutex through g. A set kClosed means another writer holds or is taking the
// lock, so this waits up to ms for it to clear, then sets it for the caller.
bool CHVOSyncMgrLock::CloseGate(std::unique_lock<std::mutex>& g, uint32_t ms) {
  const auto deadline = After(ms);
  while (m_state.load(std::memory_order_acquire) & kClosed) {
    if (IsGone()) return false;
    if (m_changed.wait_until(g, deadline) == std::cv_status::timeout &&
        (m_state.load(std::memory_order_acquire) & kClosed))
      return false;
  }
  if (IsGone()) return false;
  m_state.fetch_or(kClosed, std::memory_order_acq_rel);
  return true;
}

// Called with the gate closed, so the count can only fall. False means readers were still inside
// at the deadline.
bool CHVOSyncMgrLock::Drain(std::unique_lock<std::mutex>& g, uint32_t ms) {
  const auto deadline = After(ms);
  while (ReaderCount() != 0) {
    if (m_changed.wait_until(g, deadline) == std::cv_status::timeout) return ReaderCount() == 0;
  }
  return true;
}

// Closes the gate first, then waits for the readers to leave, each step with its own time limit.
// On success m_mutex is let go, and the kClosed bit alone holds the lock until ReleaseWriter.
bool CHVOSyncMgrLock::AcquireWriter() {
  if (IsGone()) return false;
  std::unique_lock<std::mutex> g(m_mutex);
  if (!CloseGate(g, kSyncMgrWriterWaitMs)) return false;
  if (Drain(g, kSyncMgrDrainWaitMs)) return true;
  // Readers are still inside: the manager must not change under them.
  m_state.fetch_and(~kClosed, std::memory_order_acq_rel);
  // Wakes both the readers and the writers that were waiting on the gate closed above.
  m_changed.notify_all();
  return false;
}

void CHVOSyncMgrLock::ReleaseWriter() {
  std::lock_guard<std::mutex> g(m_mutex);
  // After Teardown the gate must stay closed, so a late release doesn't reopen it.
  if (IsGone()) return;
  m_state.fetch_and(~kClosed, std::memory_order_acq_rel);
  m_changed.notify_all();
}

// Shuts the lock for good: kGone is never cleared, so later acquires fail and a second call
// returns at once. Both waits are bounded.
void CHVOSyncMgrLock::Teardown() {
  std::unique_lock<std::mutex> g(m_mutex);
  if (IsGone()) return;
  if (CloseGate(g, kSyncMgrWriterWaitMs))
    Drain(g, kSyncMgrDrainWaitMs);
  else
    m_state.fetch_or(kClosed, std::memory_order_acq_rel);
  m_state.fetch_or(kGone, std::memory_order_acq_rel);
  // Waiters wake, see kGone and give up instead of sitting out their time limits.
  m_changed.notify_all();
}

CHVOSyncMgrAutoLocker::CHVOSyncMgrAutoLocker(CHVOSyncMgrLock* lock, bool writer)
    : m_pLock(lock), m_bWriter(writer ? 1 : 0) {
  if (lock) m_bLocked = (writer ? lock->AcquireWriter() : lock->AcquireReader()) ? 1 : 0;
}

CHVOSyncMgrAutoLocker::~CHVOSyncMgrAutoLocker() { Release(); }

// The lock passes to the new guard; clearing the flag in the old one keeps it from being released
// twice.
CHVOSyncMgrAutoLocker::CHVOSyncMgrAutoLocker(CHVOSyncMgrAutoLocker&& other) noexcept
    : m_pLock(other.m_pLock), m_bWriter(other.m_bWriter), m_bLocked(other.m_bLocked) {
  other.m_bLocked = 0;
}

CHVOSyncMgrAutoLocker& CHVOSyncMgrAutoLocker::operator=(CHVOSyncMgrAutoLocker&& other) noexcept {
  // Without this test a self-assignment would release the lock and then copy the cleared flag.
  if (this != &other) {
    Release();
    m_pLock = other.m_pLock;
    m_bWriter = other.m_bWriter;
    m_bLocked = other.m_bLocked;
    other.m_bLocked = 0;
  }
  return *this;
}

// The flag is cleared before the release, so a later call, or the destructor after an explicit
// Release, does nothing.
void CHVOSyncMgrAutoLocker::Release() {
  if (m_bLocked != 1 || !m_pLock) return;
  m_bLocked = 0;
  if (m_bWriter)
    m_pLock->ReleaseWriter();
  else
    m_pLock->ReleaseReader();
}
