// Threads with waitable handles: a std::thread, detached at once, whose end
// signals a SignalObject that the kernel-object waits know. Abandoning marks
// the object ended without touching the thread.
#include "plat/thread.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "plat/errors.h"
#include "plat/kobj_object.h"

namespace plat {

namespace {

constexpr uint32_t kThreadAllAccess = 0x001FFFFF;

enum : uint32_t { kRunning = 0, kEnded = 1, kAbandoned = 2 };

class ThreadSignal : public SignalObject {
 public:
  // Leaves kRunning once. Whichever of the thread's end and AbandonThread makes the change sets
  // the exit code and signals; the other does nothing.
  std::atomic<uint32_t> state{kRunning};
  std::atomic<uint32_t> exit_code{kStillActive};
  // 0 until the new thread stores its own id, which StartThread waits for.
  std::atomic<ThreadId> tid{0};
  std::string name;
};

void NameThread(std::string_view name) {
  if (name.empty()) return;
  // Linux takes at most 15 bytes plus the terminator and refuses longer names outright.
  std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace

KHandle StartThread(ThreadProc proc, ThreadId* id, std::string_view name) {
  // The thread's closure holds a reference of its own, so closing the handle early does not take
  // the object from under it.
  auto obj = std::make_shared<ThreadSignal>();
  obj->name = std::string(name);
  KHandle h = RegisterKObject(obj, kThreadAllAccess);
  try {
    std::thread t([obj, proc = std::move(proc)]() mutable {
      NameThread(obj->name);
      obj->tid.store(CurrentThreadId(), std::memory_order_release);
      obj->tid.notify_all();
      uint32_t rc = proc ? proc() : 0;
      proc = nullptr;  // what the procedure holds goes before the handle signals
      uint32_t expected = kRunning;
      if (obj->state.compare_exchange_strong(expected, kEnded)) {
        // The code is stored before the signal, so a waiter that wakes reads the final value and
        // not kStillActive.
        obj->exit_code.store(rc, std::memory_order_release);
        obj->Signal();
      }
    });
    t.detach();
  } catch (const std::system_error&) {
    // No thread was created, so nothing would ever signal this handle.
    CloseKHandle(h);
    SetLastError(err::kNotEnoughMemory);
    return {};
  }
  // Blocks until the thread has stored its id, so a returned handle has one for ThreadIdOf.
  obj->tid.wait(0, std::memory_order_acquire);
  if (id) *id = obj->tid.load(std::memory_order_acquire);
  return h;
}

bool GetThreadExitCode(KHandle thread, uint32_t* code) {
  auto obj = KObjectAs<ThreadSignal>(thread);
  if (!obj) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (code) *code = obj->exit_code.load(std::memory_order_acquire);
  return true;
}

ThreadId ThreadIdOf(KHandle thread) {
  auto obj = KObjectAs<ThreadSignal>(thread);
  if (!obj) {
    SetLastError(err::kInvalidHandle);
    return 0;
  }
  return obj->tid.load(std::memory_order_acquire);
}

// The thread itself runs on; just what its handle reports changes. For a thread already ended or
// abandoned this returns true and keeps the first exit code.
bool AbandonThread(KHandle thread, uint32_t exit_code) {
  auto obj = KObjectAs<ThreadSignal>(thread);
  if (!obj) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  uint32_t expected = kRunning;
  if (obj->state.compare_exchange_strong(expected, kAbandoned)) {
    std::fprintf(stderr, "[plat] thread %u%s%s abandoned while running (reported ended with %u)\n",
                 static_cast<unsigned>(obj->tid.load()), obj->name.empty() ? "" : " ", obj->name.c_str(),
                 static_cast<unsigned>(exit_code));
    obj->exit_code.store(exit_code, std::memory_order_release);
    obj->Signal();
  }
  return true;
}

void SetCurrentThreadName(std::string_view name) { NameThread(name); }

}  // namespace plat
