#pragma once
// Harnwick::PoolCore: the worker pool of the whole system. A fixed set of
// worker threads takes tasks from a scheduler (FIFO or priority); owners set
// the capacity once, wait for the work to drain and shut the pool down
// through a guard. The template takes, in order: the task type, the
// scheduler, the capacity policy, the capacity controller and the shutdown
// policy.
//
// Every pool member is guarded by one recursive monitor. Tasks run outside
// it. Workers sleep on the task-or-stop event while nothing is queued; they
// are never cancelled: a stopping pool lets every running task end.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

namespace Harnwick {

class noncopyable {
 protected:
  noncopyable() = default;
  ~noncopyable() = default;

 public:
  noncopyable(const noncopyable&) = delete;
  noncopyable& operator=(const noncopyable&) = delete;
};

// A task with a priority: a larger number runs earlier, 0 is the lowest.
struct CPRIOTaskFunction {
  uint32_t priority = 0;
  std::function<void()> function;

  CPRIOTaskFunction() = default;
  CPRIOTaskFunction(uint32_t prio, std::function<void()> fn) : priority(prio), function(std::move(fn)) {}

  void operator()() const {
    if (function) function();
  }
  explicit operator bool() const { return static_cast<bool>(function); }
  bool operator<(const CPRIOTaskFunction& other) const { return priority < other.priority; }
};

namespace detail {
template <class Task>
bool TaskIsSet(const Task& task) {
  if constexpr (std::is_constructible_v<bool, const Task&>)
    return static_cast<bool>(task);
  else
    return true;
}
}  // namespace detail

// A max-heap over a growable array: the standard priority queue with the
// tasks' less-than. Equal priorities leave in heap order, not arrival order.
template <class Task>
class CPRIOScheduler {
 public:
  void push(Task task) { m_heap.push(std::move(task)); }
  const Task& top() const { return m_heap.top(); }
  // Moves the top task out and removes it.
  Task take() {
    Task task = std::move(const_cast<Task&>(m_heap.top()));
    m_heap.pop();
    return task;
  }
  void pop() { m_heap.pop(); }
  size_t size() const { return m_heap.size(); }
  bool empty() const { return m_heap.empty(); }
  void clear() {
    while (!m_heap.empty()) m_heap.pop();
  }

 private:
  std::priority_queue<Task, std::vector<Task>> m_heap;
};

// Strict arrival order.
template <class Task>
class CFIFOScheduler {
 public:
  void push(Task task) { m_queue.push_back(std::move(task)); }
  const Task& top() const { return m_queue.front(); }
  Task take() {
    Task task = std::move(m_queue.front());
    m_queue.pop_front();
    return task;
  }
  void pop() { m_queue.pop_front(); }
  size_t size() const { return m_queue.size(); }
  bool empty() const { return m_queue.empty(); }
  void clear() { m_queue.clear(); }

 private:
  std::deque<Task> m_queue;
};

// Capacity policy: the pool keeps the size it was given; a worker that died
// is replaced.
template <class Pool>
class CStaticCapacity {
 public:
  explicit CStaticCapacity(Pool& pool) : m_pool(pool) {}
  static bool Init(Pool& pool, uint64_t count) { return pool.Resize(count); }
  // Told the worker count after a worker died.
  void WorkerDied(uint64_t workers) { m_pool.Resize(workers + 1); }

 private:
  Pool& m_pool;
};

// Capacity controller: named among the policies; the owners of this system
// never change a capacity after setting it.
template <class Pool>
class CCapacityController {};

// Shutdown policy: wait until idle, then stop and join the workers.
template <class Pool>
class CWaitForAll {
 public:
  static void Shutdown(Pool& pool) {
    pool.WaitUntilBelow(0);
    pool.StopAllWorkers(true);
  }
};

template <class Pool>
class WorkerThread;

// Scoped access to a pool under its monitor.
template <class Pool, class Mutex = std::recursive_mutex>
class LockPtr : private noncopyable {
 public:
  explicit LockPtr(Pool& pool) : m_pool(&pool), m_mutex(&pool.Monitor()) { m_mutex->lock(); }
  virtual ~LockPtr() { m_mutex->unlock(); }
  Pool* operator->() const { return m_pool; }
  Pool& operator*() const { return *m_pool; }

 private:
  Pool* m_pool;
  Mutex* m_mutex;
};

template <class Task, template <class> class Scheduler, template <class> class Capacity = CStaticCapacity,
          template <class> class Controller = CCapacityController, template <class> class ShutdownPolicy = CWaitForAll>
class PoolCore : public std::enable_shared_from_this<PoolCore<Task, Scheduler, Capacity, Controller, ShutdownPolicy>>,
                 private noncopyable {
 public:
  using task_type = Task;
  using scheduler_type = Scheduler<Task>;
  using capacity_type = Capacity<PoolCore>;
  using worker_type = WorkerThread<PoolCore>;

  // Pools live under shared ownership only: the workers keep their pool alive.
  static std::shared_ptr<PoolCore> Create() { return std::shared_ptr<PoolCore>(new PoolCore()); }

  // Queued tasks still waiting are discarded.
  virtual ~PoolCore() = default;

  // Queues the task and wakes one waiting worker. A stopping pool takes the
  // task but never runs it.
  bool Schedule(Task task) {
    std::lock_guard<std::recursive_mutex> lock(m_monitor);
    m_scheduler.push(std::move(task));
    m_taskOrStop.notify_one();
    return true;
  }

  // Sets the target count; starts workers up to it, or lets surplus workers end.
  bool Resize(uint64_t count) {
    std::lock_guard<std::recursive_mutex> lock(m_monitor);
    if (m_stopping) return false;
    m_target = count;
    if (m_workers > count) {
      m_taskOrStop.notify_all();
      return true;
    }
    while (m_workers < m_target) {
      std::shared_ptr<PoolCore> self = this->shared_from_this();  // bad_weak_ptr when not shared
      worker_type::Start(self);
      ++m_workers;
      m_busy.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
  }

  // Blocks until busy + queued is at most the threshold; 0: until nothing is
  // queued and no worker is busy. Must not be called from a task of this pool
  // with a threshold that the calling task itself keeps from being reached.
  void WaitUntilBelow(uint64_t threshold) {
    std::unique_lock<std::recursive_mutex> lock(m_monitor);
    if (threshold == 0) {
      while (m_busy.load(std::memory_order_relaxed) != 0 || !m_scheduler.empty()) m_idleOrEnded.wait(lock);
    } else {
      while (m_busy.load(std::memory_order_relaxed) + m_scheduler.size() > threshold) m_idleOrEnded.wait(lock);
    }
  }

  // As WaitUntilBelow, for at most `ms`: true when the count was reached.
  bool WaitUntilBelowFor(uint64_t threshold, uint32_t ms) {
    std::unique_lock<std::recursive_mutex> lock(m_monitor);
    const auto reached = [&] {
      return threshold == 0 ? m_busy.load(std::memory_order_relaxed) == 0 && m_scheduler.empty()
                            : m_busy.load(std::memory_order_relaxed) + m_scheduler.size() <= threshold;
    };
    return m_idleOrEnded.wait_for(lock, std::chrono::milliseconds(ms), reached);
  }

  // Blocks until no task is queued and none runs but the caller's own: from
  // outside the pool until it is idle, from one of its tasks until every
  // other task has ended.
  void WaitForOtherTasks() { WaitUntilBelow(IsWorkerThread() ? 1 : 0); }

  void Shutdown() { ShutdownPolicy<PoolCore>::Shutdown(*this); }

  // Stops the pool: no more resizing, workers end when they find no task.
  // With wait, blocks until every worker has ended and joins them.
  void StopAllWorkers(bool wait) {
    std::unique_lock<std::recursive_mutex> lock(m_monitor);
    m_stopping = true;
    m_target = 0;
    m_taskOrStop.notify_all();
    if (!wait) return;
    ++m_joiners;
    // A worker that stops its own pool does not wait for itself.
    const uint64_t self = IsWorkerThread() ? 1 : 0;
    while (m_workers > self) m_idleOrEnded.wait(lock);
    std::list<std::shared_ptr<worker_type>> ended;
    ended.swap(m_ended);
    --m_joiners;
    lock.unlock();
    for (auto& worker : ended) worker->Join();
  }

  uint64_t BusyCount() const { return m_busy.load(std::memory_order_relaxed); }
  // Busy plus queued in one look. Read apart, the two can miss a task that a
  // worker takes from the queue between the reads, and the sum comes out low.
  uint64_t BusyAndQueuedCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_monitor);
    return m_busy.load(std::memory_order_relaxed) + m_scheduler.size();
  }
  uint64_t QueuedCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_monitor);
    return m_scheduler.size();
  }
  uint64_t WorkerCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_monitor);
    return m_workers;
  }
  uint64_t TargetCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_monitor);
    return m_target;
  }
  bool IsStopping() const {
    std::lock_guard<std::recursive_mutex> lock(m_monitor);
    return m_stopping;
  }

  // Owners touching the scheduler directly do so through a LockPtr.
  scheduler_type& GetScheduler() { return m_scheduler; }
  std::recursive_mutex& Monitor() const { return m_monitor; }

 private:
  friend class WorkerThread<PoolCore>;

  PoolCore() : m_capacity(std::make_unique<capacity_type>(*this)) {}

  bool IsWorkerThread() const;

  // One step of a worker: takes and runs one task. Returns false when the
  // worker is to end; the ending is then booked under the same monitor hold,
  // so several workers leaving a lowered pool never overshoot its target.
  bool RunNextTask(worker_type& worker) {
    Task task;
    {
      std::unique_lock<std::recursive_mutex> lock(m_monitor);
      if (m_workers > m_target) {
        OnWorkerEnded(worker);
        return false;
      }
      while (m_scheduler.empty()) {
        if (m_stopping || m_workers > m_target) {
          OnWorkerEnded(worker);
          return false;
        }
        m_busy.fetch_sub(1, std::memory_order_relaxed);
        m_idleOrEnded.notify_all();
        m_taskOrStop.wait(lock);
        m_busy.fetch_add(1, std::memory_order_relaxed);
      }
      task = m_scheduler.take();
    }
    if (detail::TaskIsSet(task)) task();
    return true;
  }

  void OnWorkerEnded(worker_type& worker) {
    std::lock_guard<std::recursive_mutex> lock(m_monitor);
    CountOut(worker);
  }

  // A task's exception left the worker's loop: counted out like an ending,
  // then replaced unless the pool is stopping.
  void OnWorkerDied(worker_type& worker) {
    std::lock_guard<std::recursive_mutex> lock(m_monitor);
    CountOut(worker);
    if (!m_stopping) m_capacity->WorkerDied(m_workers);
  }

  void CountOut(worker_type& worker) {
    --m_workers;
    m_busy.fetch_sub(1, std::memory_order_relaxed);
    m_idleOrEnded.notify_all();
    if (m_stopping) {
      m_ended.push_back(worker.shared_from_this());
      // Nobody will join them: let the ended threads go, which also breaks
      // the worker -> pool -> ended list cycle.
      if (m_workers == 0 && m_joiners == 0) {
        for (auto& w : m_ended) w->Detach();
        m_ended.clear();
      }
    } else {
      worker.Detach();
    }
  }

  uint64_t m_workers = 0;
  uint64_t m_target = 0;
  std::atomic<uint64_t> m_busy{0};
  scheduler_type m_scheduler;
  std::unique_ptr<capacity_type> m_capacity;
  bool m_stopping = false;
  std::list<std::shared_ptr<worker_type>> m_ended;
  uint64_t m_joiners = 0;
  mutable std::recursive_mutex m_monitor;
  std::condition_variable_any m_idleOrEnded;
  std::condition_variable_any m_taskOrStop;
};

template <class Pool>
class WorkerThread : public std::enable_shared_from_this<WorkerThread<Pool>>, private noncopyable {
 public:
  virtual ~WorkerThread() = default;

  // Called under the pool's monitor: the new thread's first step waits on
  // the monitor, so it starts looking for tasks once the counts are final.
  static void Start(const std::shared_ptr<Pool>& pool) {
    std::shared_ptr<WorkerThread> worker(new WorkerThread(pool));
    worker->m_thread = std::make_shared<std::thread>([worker] { worker->Run(); });
  }

  void Join() {
    if (m_thread && m_thread->joinable()) {
      if (m_thread->get_id() == std::this_thread::get_id())
        m_thread->detach();
      else
        m_thread->join();
    }
  }

 private:
  friend Pool;

  explicit WorkerThread(std::shared_ptr<Pool> pool) : m_pool(std::move(pool)) {}

  void Detach() {
    if (m_thread && m_thread->joinable()) m_thread->detach();
  }

  static thread_local const Pool* t_currentPool;

  void Run() {
    t_currentPool = m_pool.get();
    try {
      while (m_pool->RunNextTask(*this)) {
      }
    } catch (...) {
      try {
        m_pool->OnWorkerDied(*this);
      } catch (...) {
        ReportGuardFailure();
      }
    }
    t_currentPool = nullptr;
    // The pool reference goes with the worker: with the thread's own lambda
    // the last one may be held here.
  }

  static void ReportGuardFailure();

  std::shared_ptr<Pool> m_pool;
  std::shared_ptr<std::thread> m_thread;
};

template <class Pool>
thread_local const Pool* WorkerThread<Pool>::t_currentPool = nullptr;

// Writes "CScopeGuard throw exception... " (General, Warning).
void ReportScopeGuardFailure();

template <class Pool>
void WorkerThread<Pool>::ReportGuardFailure() {
  ReportScopeGuardFailure();
}

template <class Task, template <class> class S, template <class> class C, template <class> class K,
          template <class> class D>
bool PoolCore<Task, S, C, K, D>::IsWorkerThread() const {
  return worker_type::t_currentPool == this;
}

// The two instances of this system.
using FIFOPool = PoolCore<std::function<void()>, CFIFOScheduler>;
using PrioPool = PoolCore<CPRIOTaskFunction, CPRIOScheduler>;

// What an owner holds: the pool and a shutdown guard whose release waits for
// the work and stops the workers. Release the guard before the pool.
template <class Pool>
struct PoolHandle {
  std::shared_ptr<Pool> pool;
  std::shared_ptr<void> guard;

  static PoolHandle Make(uint64_t capacity) {
    PoolHandle h;
    h.pool = Pool::Create();
    Pool::capacity_type::Init(*h.pool, capacity);
    Pool* raw = h.pool.get();
    h.guard = std::shared_ptr<void>(nullptr, [raw](void*) { raw->Shutdown(); });
    return h;
  }
  void Release() {
    guard.reset();
    pool.reset();
  }
};

}  // namespace Harnwick
