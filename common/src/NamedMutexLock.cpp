// Scoped owner of a named mutex.
#include "NamedMutexLock.h"

NamedMutexLock::NamedMutexLock(plat::KHandle mutex) : mutex_(mutex) {
  if (!mutex_) return;
  uint32_t r = plat::WaitForObject(mutex_, plat::kInfinite);
  // An abandoned mutex also passes to the waiter, so it must be released too.
  owned_ = r == plat::kWaitObject0 || r == plat::kWaitAbandoned;
}

NamedMutexLock::~NamedMutexLock() { Unlock(); }

void NamedMutexLock::Unlock() {
  if (owned_ && mutex_) plat::ReleaseMutexObject(mutex_);
  // Cleared so the destructor cannot release twice.
  owned_ = false;
}
