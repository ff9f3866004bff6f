#include "HydrationQueue.h"

#include <chrono>

#include "Placeholder.h"
#include "VeskLogger.h"
#include "plat/thread.h"

namespace {

CVeskLogger& Log() { return CVeskLogger::GetInstance(); }

constexpr uint32_t kStopWaitMs = 3000;

// Ends a thread's handle after a stop: waits for the thread up to 3000 ms
// (a thread that is still busy ends at its next check) and closes it.
uint32_t CloseAfterStop(plat::KHandle thread, const char16_t* what) {
  if (!thread) return 0;
  if (plat::WaitForObject(thread, kStopWaitMs) != plat::kWaitObject0)
    Log().WarningF(u"%s did not end within %d ms of its stop; it ends at its next check", what,
                   static_cast<int>(kStopWaitMs));
  return plat::CloseKHandle(thread) ? 1u : 0u;
}

}  // namespace

// ---- the hydration queue -----------------------------------------------------------

HydrationQueue& HydrationQueue::Instance() {
  // Unloaded with the library; the object itself stays, so that a thread
  // still ending after the unload never finds it gone.
  static HydrationQueue* queue = new HydrationQueue();
  static struct Unloader {
    ~Unloader() { queue->Unload(); }
  } unloader;
  return *queue;
}

HydrationQueue::HydrationQueue() {
  // The pool's 20 workers start now and wait for tasks for the queue's life.
  m_pool = Harnwick::PoolHandle<Harnwick::FIFOPool>::Make(kPoolSize);
}

void HydrationQueue::Push(std::u16string path) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_unloaded) return;
    m_pending.push_back(std::move(path));
    if (m_idle.exchange(false)) {
      // A dispatcher still ending after a stop (its generation is over)
      // leaves by itself; its handle is closed here.
      if (m_dispatcher) plat::CloseKHandle(m_dispatcher);
      const uint64_t generation = ++m_generation;
      m_dispatcher = plat::StartThread(
          [this, generation]() -> uint32_t {
            Dispatch(generation);
            return 0;
          },
          nullptr, "hydration");
      // Not started: the path stays queued and the next Push tries again.
      if (!m_dispatcher) m_idle = true;
      return;
    }
    // Woken only when it waits and the pool has room for this path; with
    // the pool full, the worker that ends a task takes it.
    wake = m_dispatchersWaiting > 0 && m_inPool < kPoolSize;
  }
  if (wake) m_pathOrStop.notify_all();
}

// The dispatcher takes the head path once the pool has room for it (at most
// 19 hydrations queued or running when the next one is added), so that a
// path it holds never waits outside the list. A worker that ends a task
// takes the next path itself while the dispatcher runs (Continue), so a
// full pool needs no hand-off through the dispatcher: its wait ends on a
// push into an idle pool, a stop, or an end that leaves room and a path.
void HydrationQueue::Dispatch(uint64_t generation) {
  std::unique_lock<std::mutex> lock(m_lock);
  const auto stopped = [&] { return m_generation != generation; };
  for (;;) {
    // Counted, not flagged: a dispatcher ending after a stop may still be
    // leaving its wait while the next one enters it.
    ++m_dispatchersWaiting;
    m_pathOrStop.wait(lock, [&] { return stopped() || (!m_pending.empty() && m_inPool <= kPoolSize - 1); });
    --m_dispatchersWaiting;
    m_wakeups.fetch_add(1, std::memory_order_relaxed);
    if (stopped()) return;
    std::u16string path = std::move(m_pending.front());
    m_pending.pop_front();
    if (path.empty()) {  // dropped
      if (m_pending.empty() && m_inPool == 0) m_idleReached.notify_all();
      continue;
    }
    ++m_inPool;
    m_pool.pool->Schedule([this, p = std::move(path)]() mutable { RunTask(std::move(p)); });
  }
}

void HydrationQueue::RunTask(std::u16string path) {
  for (;;) {
    std::function<void(const std::u16string&)> task;
    if (m_hasTestTask.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(m_lock);
      task = m_testTask;
    }
    try {
      if (task)
        task(path);
      else
        CPlaceholder::HydrateQueuedFile(path.c_str());
    } catch (...) {
    }
    if (!Continue(&path)) return;
  }
}

// After a task: the next queued path for this worker (its place in the pool
// passes to it), while a dispatcher runs; else the task leaves the pool.
bool HydrationQueue::Continue(std::u16string* next) {
  bool room = false, idle = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_idle.load() && !m_unloaded) {
      while (!m_pending.empty()) {
        std::u16string path = std::move(m_pending.front());
        m_pending.pop_front();
        if (path.empty()) continue;  // dropped
        *next = std::move(path);
        return true;
      }
    }
    --m_inPool;
    room = m_dispatchersWaiting > 0 && !m_pending.empty() && m_inPool <= kPoolSize - 1;
    idle = m_inPool == 0 && m_pending.empty();
  }
  // Woken only when what they wait for may hold.
  if (room) m_pathOrStop.notify_all();
  if (idle) m_idleReached.notify_all();
  return false;
}

uint32_t HydrationQueue::Stop() {
  plat::KHandle thread{};
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_idle = true;
    ++m_generation;
    m_pathOrStop.notify_all();
    thread = m_dispatcher;
    m_dispatcher = {};
  }
  return CloseAfterStop(thread, u"The hydration dispatcher");
}

size_t HydrationQueue::PendingCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_pending.size();
}

uint32_t HydrationQueue::InPoolCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_inPool;
}

bool HydrationQueue::DispatcherRunning() { return !m_idle.load(); }

bool HydrationQueue::WaitIdleFor(uint32_t ms) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_idleReached.wait_for(lock, std::chrono::milliseconds(ms),
                               [&] { return m_pending.empty() && m_inPool == 0; });
}

void HydrationQueue::SetTaskForTesting(std::function<void(const std::u16string&)> task) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_testTask = std::move(task);
  m_hasTestTask = static_cast<bool>(m_testTask);
}

void HydrationQueue::Unload() {
  Stop();
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_unloaded = true;
    // The tasks not started are dropped (and no longer counted).
    Harnwick::LockPtr<Harnwick::FIFOPool> pool(*m_pool.pool);
    m_inPool -= static_cast<uint32_t>(std::min<uint64_t>(pool->GetScheduler().size(), m_inPool));
    pool->GetScheduler().clear();
  }
  // The guard waits for the running tasks, then stops and joins the workers.
  m_pool.Release();
}

// ---- the dehydration retry queue ---------------------------------------------------

DehydrationRetryQueue& DehydrationRetryQueue::Instance() {
  static DehydrationRetryQueue* queue = new DehydrationRetryQueue();
  static struct Unloader {
    ~Unloader() { queue->Stop(); }
  } unloader;
  return *queue;
}

void DehydrationRetryQueue::Push(std::u16string path) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_pending.push_back(std::move(path));
  if (!m_idle) return;
  m_idle = false;
  if (m_worker) plat::CloseKHandle(m_worker);
  const uint64_t generation = m_generation.load();
  m_worker = plat::StartThread(
      [this, generation]() -> uint32_t {
        Work(generation);
        return 0;
      },
      nullptr, "dehydration-retry");
  if (!m_worker) m_idle = true;
}

void DehydrationRetryQueue::Work(uint64_t generation) {
  const auto stopped = [&] { return m_generation.load() != generation; };
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(m_lock);
      if (stopped()) return;
      if (m_pending.empty()) {
        m_idle = true;
        return;
      }
      // One pass over the entries there at its start; a dehydration that
      // fails again appends its path anew, for the next pass.
      for (size_t n = m_pending.size(); n > 0 && !stopped() && !m_pending.empty(); --n) {
        std::u16string path = std::move(m_pending.front());
        m_pending.pop_front();
        try {
          CPlaceholder::RetryPin(path.c_str());
        } catch (...) {
        }
      }
      m_passes.fetch_add(1, std::memory_order_relaxed);
    }
    // The pause comes after every pass, an emptied list's too: a path
    // whose retry fails again (a hydration fails on a pool thread, after
    // the pass) is appended during it and waits for the next pass, not
    // for a new worker's first.
    std::unique_lock<std::mutex> wait(m_waitLock);
    m_stopped.wait_for(wait, std::chrono::milliseconds(m_intervalMs.load()), stopped);
    m_wakeups.fetch_add(1, std::memory_order_relaxed);
  }
}

void DehydrationRetryQueue::Stop() {
  {
    std::lock_guard<std::mutex> wait(m_waitLock);
    m_generation.fetch_add(1);
  }
  m_stopped.notify_all();
  plat::KHandle thread{};
  {
    // A pass under way ends at its next entry; the lock is ours then.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_idle = true;
    thread = m_worker;
    m_worker = {};
  }
  CloseAfterStop(thread, u"The dehydration retry worker");
}

size_t DehydrationRetryQueue::PendingCount() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_pending.size();
}

bool DehydrationRetryQueue::WorkerRunning() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return !m_idle;
}
