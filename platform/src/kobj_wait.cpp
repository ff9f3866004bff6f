// Waits on one or many kernel objects.
//
// Every waitable object has a 32-bit change counter (seq) that is bumped
// and woken whenever it may have become free. A wait reads the counters,
// tries to take the objects, and sleeps on all the counters at once
// (futex_waitv) until one changes or the time is up. A mutex waited on
// alone sleeps in the robust mutex itself, so its owner's death wakes the
// waiter at once; in a wait on several objects the owner's death is noticed
// by re-trying every kAbandonPollMs.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kobj_internal.h"

// ThreadSanitizer's runtime of our compiler sees no pthread_mutex_clocklock
// (it has no interceptor for it): a mutex taken that way looks unlocked to
// it, and the release that follows is reported as an unlock by a wrong
// thread, every access under the mutex as a race. The timed wait tells it
// about the acquisition itself.
#if defined(__SANITIZE_THREAD__)
#define QUENBOX_TSAN_ANNOTATE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUENBOX_TSAN_ANNOTATE 1
#endif
#endif
#ifdef QUENBOX_TSAN_ANNOTATE
#include <sanitizer/tsan_interface.h>
#endif

namespace plat {

using namespace kobj_detail;

namespace {

constexpr int64_t kAbandonPollMs = 50;

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

timespec ToTimespec(int64_t ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

// One entry of a wait.
struct Entry {
  std::shared_ptr<KObject> keep;
  SharedObject* shared = nullptr;   // mutex or event
  SignalObject* signal = nullptr;   // process, thread ...
  std::atomic<uint32_t>* word = nullptr;
  std::atomic<uint32_t>* waiters = nullptr;  // null for signals (always woken)
  uint32_t sets_at_start = 0;       // manual events
  uint32_t seen = 0;                // word before the last try
};

// Calls queued to a thread, run in its alertable waits.
struct CallQueue {
  std::mutex mu;
  std::deque<std::function<void()>> calls;
  std::atomic<uint32_t> seq{0};
};

struct CallQueues {
  std::mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<CallQueue>> by_tid;
};
CallQueues& Queues() {
  static CallQueues* q = new CallQueues;
  return *q;
}

uint32_t SelfTid() { return static_cast<uint32_t>(::gettid()); }

bool ThreadOfThisProcess(uint32_t tid) {
  return tid != 0 && ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(tid), 0) == 0;
}

std::shared_ptr<CallQueue> QueueOf(uint32_t tid) {
  CallQueues& q = Queues();
  std::lock_guard<std::mutex> lock(q.mu);
  auto& slot = q.by_tid[tid];
  if (!slot) slot = std::make_shared<CallQueue>();
  return slot;
}

// Drops the calling thread's queue when the thread ends.
struct QueueOwner {
  uint32_t tid = 0;
  ~QueueOwner() {
    if (!tid) return;
    CallQueues& q = Queues();
    std::lock_guard<std::mutex> lock(q.mu);
    q.by_tid.erase(tid);
  }
};

std::shared_ptr<CallQueue> OwnQueue() {
  thread_local QueueOwner owner;
  owner.tid = SelfTid();
  return QueueOf(owner.tid);
}

// Runs the pending calls one at a time; true when there were any.
bool RunQueuedCalls(CallQueue& q) {
  bool ran = false;
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> lock(q.mu);
      if (q.calls.empty()) return ran;
      call = std::move(q.calls.front());
      q.calls.pop_front();
    }
    ran = true;
    if (call) call();
  }
}

bool Prepare(KHandle h, Entry* e) {
  HandleRef ref;
  if (!LookupHandle(h, &ref)) return false;
  e->keep = ref.obj;
  if (auto* s = AsShared(ref.obj.get())) {
    if (s->kind == Kind::kMapping || !s->rec) {
      SetLastError(err::kInvalidHandle);
      return false;
    }
    if (!(ref.access & kSynchronize)) {
      SetLastError(err::kAccessDenied);
      return false;
    }
    e->shared = s;
    e->word = &s->rec->seq;
    e->waiters = &s->rec->waiters;
    e->sets_at_start = s->rec->sets.load(std::memory_order_seq_cst);
    return true;
  }
  if (auto* s = dynamic_cast<SignalObject*>(ref.obj.get())) {
    e->signal = s;
    e->word = s->WakeWord();
    return true;
  }
  SetLastError(err::kInvalidHandle);
  return false;
}

bool IsMutex(const Entry& e) { return e.shared && e.shared->kind == Kind::kMutex; }

// Takes the object if it is free: 0 not, 1 taken, 2 taken abandoned.
int TryTake(Entry& e) {
  if (e.signal) return e.signal->IsSignalled() ? 1 : 0;
  ObjectRecord* r = e.shared->rec;
  if (e.shared->kind == Kind::kMutex) return MutexTryLock(e.shared);
  if (r->manual_reset) {
    if (r->signalled.load(std::memory_order_seq_cst) != 0) return 1;
    // Set (and perhaps reset again) since this wait began: released.
    return r->sets.load(std::memory_order_seq_cst) != e.sets_at_start ? 1 : 0;
  }
  uint32_t one = 1;
  return r->signalled.compare_exchange_strong(one, 0, std::memory_order_seq_cst) ? 1 : 0;
}

// Gives back what TryTake took (a wait for all that could not take all).
void Untake(Entry& e) {
  if (e.signal) return;
  ObjectRecord* r = e.shared->rec;
  if (e.shared->kind == Kind::kMutex) {
    MutexUnlockUndo(e.shared);
  } else if (!r->manual_reset) {
    r->signalled.store(1, std::memory_order_seq_cst);
    NotifyChange(r);
  }
}

// Sleeps until one of the words differs from what was seen, or until_ns.
void Sleep(std::vector<Entry>& entries, int64_t until_ns) {
  static std::atomic<bool> no_waitv{false};
  for (auto& e : entries)
    if (e.waiters) e.waiters->fetch_add(1, std::memory_order_seq_cst);
  bool slept = false;
  if (!no_waitv.load(std::memory_order_relaxed)) {
    struct futex_waitv w[kMaxWaitObjects + 1] = {};
    for (size_t i = 0; i < entries.size(); ++i) {
      w[i].uaddr = reinterpret_cast<uintptr_t>(entries[i].word);
      w[i].val = entries[i].seen;
      w[i].flags = FUTEX_32;
    }
    timespec ts = ToTimespec(until_ns);
    long rc = ::syscall(SYS_futex_waitv, w, entries.size(), 0, &ts, CLOCK_MONOTONIC);
    if (rc < 0 && errno == ENOSYS)
      no_waitv.store(true);
    else
      slept = true;
  }
  if (!slept) {
    // Older kernels: sleep on the first word, a short slice at a time when
    // there are others.
    int64_t slice = until_ns - NowNs();
    if (entries.size() > 1) slice = std::min<int64_t>(slice, 5000000);
    if (slice > 0) {
      timespec rel = ToTimespec(slice);
      ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(entries[0].word), FUTEX_WAIT,
                entries[0].seen, &rel, nullptr, 0);
    }
  }
  for (auto& e : entries)
    if (e.waiters) e.waiters->fetch_sub(1, std::memory_order_seq_cst);
}

// A mutex alone: wait in the robust mutex.
uint32_t WaitMutex(Entry& e, uint32_t ms) {
  pthread_mutex_t* m = &e.shared->rec->mutex;
  int rc;
  if (ms == 0) {
    rc = pthread_mutex_trylock(m);
  } else if (ms == kInfinite) {
    rc = pthread_mutex_lock(m);
  } else {
    timespec ts = ToTimespec(NowNs() + static_cast<int64_t>(ms) * 1000000);
#ifdef QUENBOX_TSAN_ANNOTATE
    __tsan_mutex_pre_lock(m, __tsan_mutex_try_lock);
#endif
    rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &ts);
#ifdef QUENBOX_TSAN_ANNOTATE
    __tsan_mutex_post_lock(m, rc == 0 || rc == EOWNERDEAD ? __tsan_mutex_try_lock
                                                          : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed,
                           0);
#endif
  }
  switch (rc) {
    case 0:
      return kWaitObject0;
    case EOWNERDEAD:
      pthread_mutex_consistent(m);
      return kWaitAbandoned;
    case EBUSY:
    case ETIMEDOUT:
      return kWaitTimeout;
    default:
      SetLastError(rc == EAGAIN ? err::kNotEnoughQuota : err::kInvalidFunction);
      return kWaitFailed;
  }
}

// `calls`: the calling thread's queue, for an alertable wait (the last
// entry then is its word).
uint32_t WaitEntries(std::vector<Entry>& entries, bool wait_all, uint32_t ms,
                     CallQueue* calls = nullptr) {
  const bool infinite = ms == kInfinite;
  const int64_t deadline = infinite ? INT64_MAX : NowNs() + static_cast<int64_t>(ms) * 1000000;
  const bool has_mutex = std::any_of(entries.begin(), entries.end(), IsMutex);
  size_t objects = entries.size();
  if (calls) {
    Entry e;
    e.word = &calls->seq;
    entries.push_back(e);
  }
  for (;;) {
    for (auto& e : entries) e.seen = e.word->load(std::memory_order_seq_cst);
    if (calls && RunQueuedCalls(*calls)) return kWaitIoCompletion;
    if (objects == 0) {
      // A sleep: nothing to take.
    } else if (!wait_all) {
      for (size_t i = 0; i < objects; ++i) {
        int got = TryTake(entries[i]);
        if (got == 1) return kWaitObject0 + static_cast<uint32_t>(i);
        if (got == 2) return kWaitAbandoned + static_cast<uint32_t>(i);
      }
    } else {
      std::vector<int> got(objects, 0);
      size_t taken = 0;
      while (taken < objects && (got[taken] = TryTake(entries[taken])) != 0) ++taken;
      if (taken == objects) {
        for (size_t i = 0; i < objects; ++i)
          if (got[i] == 2) return kWaitAbandoned + static_cast<uint32_t>(i);
        return kWaitObject0;
      }
      for (size_t i = taken; i-- > 0;) Untake(entries[i]);
    }
    int64_t now = NowNs();
    if (now >= deadline) return objects == 0 ? 0 : kWaitTimeout;
    int64_t until = deadline;
    if (has_mutex) until = std::min(until, now + kAbandonPollMs * 1000000);
    if (infinite && !has_mutex) until = now + 3600LL * 1000000000;  // re-armed after an hour
    Sleep(entries, until);
  }
}

}  // namespace

uint32_t WaitForObject(KHandle h, uint32_t ms) {
  Entry one;
  if (!Prepare(h, &one)) return kWaitFailed;
  if (IsMutex(one)) return WaitMutex(one, ms);  // a mutex alone needs no list
  std::vector<Entry> entries(1);
  entries[0] = std::move(one);
  return WaitEntries(entries, false, ms);
}

namespace {

uint32_t WaitMany(std::span<const KHandle> handles, bool wait_all, uint32_t ms, bool alertable) {
  if (handles.empty() || handles.size() > kMaxWaitObjects) {
    SetLastError(err::kInvalidParameter);
    return kWaitFailed;
  }
  std::vector<Entry> entries(handles.size());
  for (size_t i = 0; i < handles.size(); ++i)
    if (!Prepare(handles[i], &entries[i])) return kWaitFailed;
  if (wait_all) {
    // The same object twice cannot be taken "at once".
    for (size_t i = 0; i < entries.size(); ++i)
      for (size_t j = i + 1; j < entries.size(); ++j)
        if (entries[i].keep == entries[j].keep) {
          SetLastError(err::kInvalidParameter);
          return kWaitFailed;
        }
  }
  if (alertable) {
    std::shared_ptr<CallQueue> calls = OwnQueue();
    return WaitEntries(entries, wait_all, ms, calls.get());
  }
  if (entries.size() == 1 && IsMutex(entries[0])) return WaitMutex(entries[0], ms);
  return WaitEntries(entries, wait_all, ms);
}

}  // namespace

uint32_t WaitForObjects(std::span<const KHandle> handles, bool wait_all, uint32_t ms) {
  return WaitMany(handles, wait_all, ms, false);
}

uint32_t WaitForObjectAlertable(KHandle h, uint32_t ms) {
  return WaitMany(std::span<const KHandle>(&h, 1), false, ms, true);
}

uint32_t WaitForObjectsAlertable(std::span<const KHandle> handles, bool wait_all, uint32_t ms) {
  return WaitMany(handles, wait_all, ms, true);
}

uint32_t SleepAlertable(uint32_t ms) {
  std::vector<Entry> none;
  std::shared_ptr<CallQueue> calls = OwnQueue();
  return WaitEntries(none, false, ms, calls.get());
}

bool QueueThreadCall(uint32_t tid, std::function<void()> call) {
  if (!ThreadOfThisProcess(tid)) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  std::shared_ptr<CallQueue> q = QueueOf(tid);
  {
    std::lock_guard<std::mutex> lock(q->mu);
    q->calls.push_back(std::move(call));
  }
  q->seq.fetch_add(1, std::memory_order_seq_cst);
  FutexWakeAll(&q->seq);
  return true;
}

}  // namespace plat
