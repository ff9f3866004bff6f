#pragma once
// The provider never hydrates on the caller's thread. Pinned files go to the
// hydration queue: one dispatcher thread hands its paths, one at a time and
// in order, to a pool of 20 workers, each running CPlaceholder::
// HydrateQueuedFile; a worker that ends a task takes the next path itself,
// so that a full pool goes on without a hand-off per file. Files whose pin is not yet honoured go to the retry
// queue: unpinned files whose dehydration failed, and pinned files whose
// hydration failed (after 20 failures in a row, one such file a pass until
// one hydration succeeds again, Hydration.cpp).
// One worker, while it has work, tries its entries again in passes 3000 ms
// apart. DisconnectAll stops both.
//
// Stops are cooperative: a stop ends every wait of the queue's thread (the
// wait for room in the pool included) and the workers take no further path;
// the dispatcher takes a path only when the pool has room for it, so no path
// waits outside the list. A thread still running 3000 ms after a stop is
// left to end at its next check.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "PoolCore.h"
#include "plat/kobj.h"

class HydrationQueue {
 public:
  static constexpr uint32_t kPoolSize = 20;

  // The process's queue, created on first use.
  static HydrationQueue& Instance();

  // Appends the path; starts the dispatcher when none runs.
  void Push(std::u16string path);
  // Stops the dispatcher (queued paths stay, tasks in the pool go on); a
  // later Push starts a new one. Nonzero when a dispatcher's handle was
  // closed, 0 when none was ever started.
  uint32_t Stop();

  // What tests look at.
  size_t PendingCount();
  // Tasks scheduled and not yet ended (at most kPoolSize).
  uint32_t InPoolCount();
  bool DispatcherRunning();
  // Waits up to `ms` until no path is pending and no task is in the pool.
  bool WaitIdleFor(uint32_t ms);
  // Runs instead of HydrateQueuedFile (empty: HydrateQueuedFile).
  void SetTaskForTesting(std::function<void(const std::u16string&)> task);
  // Times the dispatcher woke up since the process started.
  uint64_t WakeupCount() const { return m_wakeups.load(); }

  // The library's unload: stops, drops the tasks not started, waits for the
  // running ones and joins the pool.
  void Unload();

 private:
  HydrationQueue();
  void Dispatch(uint64_t generation);
  void RunTask(std::u16string path);
  bool Continue(std::u16string* next);

  std::mutex m_lock;
  std::condition_variable m_pathOrStop;   // the dispatcher, for a path and room for it
  std::condition_variable m_idleReached;  // WaitIdleFor
  uint32_t m_dispatchersWaiting = 0;      // under m_lock
  std::deque<std::u16string> m_pending;
  std::atomic<bool> m_idle{true};
  uint64_t m_generation = 0;  // under m_lock; a stop moves it on
  plat::KHandle m_dispatcher{};
  uint32_t m_inPool = 0;  // under m_lock
  Harnwick::PoolHandle<Harnwick::FIFOPool> m_pool;
  std::function<void(const std::u16string&)> m_testTask;  // under m_lock
  std::atomic<bool> m_hasTestTask{false};
  std::atomic<uint64_t> m_wakeups{0};
  bool m_unloaded = false;
};

class DehydrationRetryQueue {
 public:
  static constexpr uint32_t kPassIntervalMs = 3000;

  static DehydrationRetryQueue& Instance();

  // Appends the path (also from the worker itself, during a pass); starts
  // the worker when none runs.
  void Push(std::u16string path);
  // Stops the worker; entries stay for a later Push's worker.
  void Stop();

  size_t PendingCount();
  bool WorkerRunning();
  uint64_t PassCount() const { return m_passes.load(); }
  uint64_t WakeupCount() const { return m_wakeups.load(); }
  void SetPassIntervalForTesting(uint32_t ms) { m_intervalMs = ms; }

 private:
  DehydrationRetryQueue() = default;
  void Work(uint64_t generation);

  std::recursive_mutex m_lock;  // the worker's pass holds it; its own pushes re-enter
  std::mutex m_waitLock;
  std::condition_variable m_stopped;
  std::deque<std::u16string> m_pending;
  bool m_idle = true;            // under m_lock
  std::atomic<uint64_t> m_generation{0};
  plat::KHandle m_worker{};      // under m_lock
  std::atomic<uint64_t> m_passes{0};
  std::atomic<uint64_t> m_wakeups{0};
  std::atomic<uint32_t> m_intervalMs{kPassIntervalMs};
};
