#pragma once
// Scoped owner of a named cross-process mutex.
#include "plat/kobj.h"

// Waits on the mutex without time-out when the handle is valid; owns it when
// the wait ends with the mutex taken or abandoned by a dead owner. Releases
// it once at Unlock or at the end of the scope. Never closes the handle.
class NamedMutexLock {
 public:
  explicit NamedMutexLock(plat::KHandle mutex);
  ~NamedMutexLock();
  NamedMutexLock(const NamedMutexLock&) = delete;
  NamedMutexLock& operator=(const NamedMutexLock&) = delete;

  void Unlock();
  bool owned() const { return owned_; }

 private:
  plat::KHandle mutex_;
  bool owned_ = false;
};
