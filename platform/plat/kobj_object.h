#pragma once
// For other modules of the layer: objects of their own behind a KHandle
// (processes, threads ...), closed by CloseKHandle and, when they derive
// from SignalObject, waited on by WaitForObject / WaitForObjects together
// with mutexes and events.
//
//   class ProcessObject : public plat::SignalObject { ... };
//   auto proc = std::make_shared<ProcessObject>(...);
//   plat::KHandle h = plat::RegisterKObject(proc, kProcessAllAccess);
//   ... when the process has ended: proc->Signal();
//   ... elsewhere: auto p = plat::KObjectAs<ProcessObject>(h);
#include <atomic>
#include <cstdint>
#include <memory>

#include "plat/kobj.h"

namespace plat {

// Anything a KHandle can refer to. The object lives while a handle (or a
// caller holding the shared pointer) refers to it.
class KObject {
 public:
  virtual ~KObject() = default;
};

// A waitable one-way signal: not signalled until Signal(), signalled for
// ever after (a process or thread that has ended). Waits on it never
// consume it.
class SignalObject : public KObject {
 public:
  SignalObject() = default;
  SignalObject(const SignalObject&) = delete;
  SignalObject& operator=(const SignalObject&) = delete;

  // Marks the object signalled and wakes its waiters, in this process.
  // Safe from any thread, also more than once.
  void Signal();
  bool IsSignalled() const { return state_.load(std::memory_order_acquire) != 0; }

  // For the wait machinery.
  std::atomic<uint32_t>* WakeWord() { return &seq_; }

 private:
  std::atomic<uint32_t> state_{0};
  std::atomic<uint32_t> seq_{0};
};

// A new handle to `object` with the given access mask (kept with the handle
// and handed back by KHandleAccess).
KHandle RegisterKObject(std::shared_ptr<KObject> object, uint32_t access);

// The object behind a handle (null, with last error 6, for a bad handle).
std::shared_ptr<KObject> KObjectOf(KHandle h);
uint32_t KHandleAccess(KHandle h);

template <class T>
std::shared_ptr<T> KObjectAs(KHandle h) {
  return std::dynamic_pointer_cast<T>(KObjectOf(h));
}

}  // namespace plat
