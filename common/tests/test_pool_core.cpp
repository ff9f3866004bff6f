// The worker pool against its edge cases: scheduler order, waiting,
// resizing, stopping, dying workers and wake-ups under load.
#include "PoolCore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Harnwick;

namespace {

// Tasks block on a gate until the test opens it; the gate counts arrivals.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_arrived;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_open || m_passes > 0; });
    if (!m_open) --m_passes;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }
  // Lets n waiting (or future) tasks through.
  void Pass(int n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_passes += n;
    m_cv.notify_all();
  }
  bool WaitArrived(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_arrived >= n; });
  }
  int Arrived() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_arrived;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_arrived = 0;
  int m_passes = 0;
  bool m_open = false;
};

// Bounded wait on a state the pool has no event for (a worker count).
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 30000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Records the order in which tasks run.
struct Order {
  std::mutex mutex;
  std::vector<int> seen;
  void Add(int v) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(v);
  }
  std::vector<int> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

template <class Pool>
std::shared_ptr<Pool> MakePool(uint64_t n) {
  auto pool = Pool::Create();
  EXPECT_TRUE(Pool::capacity_type::Init(*pool, n));
  return pool;
}

TEST(PoolCore, SchedulersOrderTasks) {
  struct Case {
    const char* name;
    bool prio;
    std::vector<uint32_t> scheduled;
    std::vector<int> expected;  // indexes into scheduled, in run order
  };
  const std::vector<Case> cases = {
      {"priority 200 before 5", true, {5, 200}, {1, 0}},
      {"priority 0 is the lowest", true, {0, 1, 4294967295u, 7}, {2, 3, 1, 0}},
      {"FIFO keeps arrival order", false, {9, 1, 5, 3, 7, 2, 8}, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    Order order;
    auto run = [&](auto pool, auto makeTask) {
      pool->Schedule(makeTask(0, [&] { gate.Enter(); }));  // holds the one worker
      ASSERT_TRUE(gate.WaitArrived(1));
      for (size_t i = 0; i < c.scheduled.size(); ++i)
        pool->Schedule(makeTask(c.scheduled[i], [&order, i] { order.Add(static_cast<int>(i)); }));
      gate.Open();
      pool->Shutdown();
    };
    if (c.prio)
      run(MakePool<PrioPool>(1), [](uint32_t p, std::function<void()> f) { return CPRIOTaskFunction(p, f); });
    else
      run(MakePool<FIFOPool>(1), [](uint32_t, std::function<void()> f) { return f; });
    EXPECT_EQ(order.Get(), c.expected);
  }
}

TEST(PoolCore, PriorityHeapTakesEqualPrioritiesAndMixedLoads) {
  // Every task leaves in non-increasing priority order whatever the push order.
  CPRIOScheduler<CPRIOTaskFunction> s;
  uint32_t seed = 12345;
  for (int i = 0; i < 2000; ++i) {
    seed = seed * 1103515245u + 12345u;
    s.push(CPRIOTaskFunction((seed >> 16) % 17, {}));
  }
  uint32_t last = UINT32_MAX;
  size_t n = 0;
  while (!s.empty()) {
    EXPECT_LE(s.top().priority, last);
    last = s.take().priority;
    ++n;
  }
  EXPECT_EQ(n, 2000u);
}

TEST(PoolCore, WorkersStartAtOnceAndGoIdle) {
  auto pool = MakePool<FIFOPool>(7);
  EXPECT_EQ(pool->WorkerCount(), 7u);
  pool->WaitUntilBelow(0);  // returns once every new worker went idle
  EXPECT_EQ(pool->BusyCount(), 0u);
  EXPECT_EQ(pool->QueuedCount(), 0u);
  pool->WaitUntilBelow(0);  // idle pool, empty scheduler: at once
  EXPECT_TRUE(pool->Resize(7));  // the current capacity starts nothing
  EXPECT_EQ(pool->WorkerCount(), 7u);
  pool->Shutdown();
  EXPECT_EQ(pool->WorkerCount(), 0u);
}

TEST(PoolCore, WaitUntilBelowThresholds) {
  struct Case {
    uint64_t workers, blocked, queued, threshold;
    int releaseBeforeReturn;  // tasks that must finish before the wait may return
  };
  // 12 busy and 3 queued, threshold 11: the queue drains, then one goes idle.
  // 7 busy, threshold 6: one finishes.
  for (const Case c : {Case{12, 12, 3, 11, 4}, Case{7, 7, 0, 6, 1}}) {
    SCOPED_TRACE(c.threshold);
    auto pool = MakePool<FIFOPool>(c.workers);
    Gate gate;
    for (uint64_t i = 0; i < c.blocked + c.queued; ++i) pool->Schedule([&] { gate.Enter(); });
    ASSERT_TRUE(gate.WaitArrived(static_cast<int>(c.blocked)));
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      pool->WaitUntilBelow(c.threshold);
      returned = true;
    });
    // Every release but the last leaves busy + queued above the threshold.
    for (int i = 0; i < c.releaseBeforeReturn - 1; ++i) {
      gate.Pass(1);
      ASSERT_TRUE(gate.WaitArrived(static_cast<int>(std::min(c.blocked + c.queued, c.blocked + i + 1))));
    }
    ASSERT_TRUE(Eventually([&] { return pool->QueuedCount() == 0 || c.queued == 0; }));
    EXPECT_FALSE(returned.load());
    gate.Pass(1);
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_LE(pool->BusyCount() + pool->QueuedCount(), c.threshold);
    gate.Open();
    pool->Shutdown();
  }
}

// Every task scheduled is either queued or on a busy worker, so the one-look
// count never falls below the tasks scheduled so far while workers take them
// off the queue beside the reader.
TEST(PoolCore, BusyAndQueuedNeverMissesATaskBeingTaken) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto pool = MakePool<FIFOPool>(12);
    Gate gate;
    std::atomic<uint64_t> scheduled{0};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> low{0};
    std::thread reader([&] {
      while (!done.load()) {
        const uint64_t before = scheduled.load();
        if (pool->BusyAndQueuedCount() < before) low.fetch_add(1);
      }
    });
    for (int i = 0; i < 12; ++i) {
      pool->Schedule([&] { gate.Enter(); });
      scheduled.fetch_add(1);
      std::this_thread::yield();
    }
    ASSERT_TRUE(gate.WaitArrived(12));
    done = true;
    reader.join();
    EXPECT_EQ(low.load(), 0u);
    EXPECT_EQ(pool->BusyAndQueuedCount(), 12u);
    gate.Open();
    pool->Shutdown();
  }
}

TEST(PoolCore, StoppedPoolRefusesResizeAndNeverRunsLateTasks) {
  auto pool = MakePool<FIFOPool>(3);
  pool->StopAllWorkers(true);
  EXPECT_EQ(pool->WorkerCount(), 0u);
  EXPECT_FALSE(pool->Resize(5));
  EXPECT_EQ(pool->WorkerCount(), 0u);
  std::atomic<int> ran{0};
  EXPECT_TRUE(pool->Schedule([&] { ++ran; }));
  EXPECT_EQ(pool->QueuedCount(), 1u);
  EXPECT_EQ(ran.load(), 0);
  std::weak_ptr<FIFOPool> weak = pool;
  pool.reset();  // the queued task is discarded with the pool
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(ran.load(), 0);
}

TEST(PoolCore, ThrowingTaskReplacesItsWorker) {
  for (bool prio : {false, true}) {
    SCOPED_TRACE(prio);
    Gate gate;
    auto check = [&](auto pool, auto makeTask) {
      pool->Schedule(makeTask([] { throw std::runtime_error("task failed"); }));
      pool->Schedule(makeTask([] { throw 42; }));
      // The replacements bring the pool back to 3 workers that all run at once.
      for (int i = 0; i < 3; ++i) pool->Schedule(makeTask([&] { gate.Enter(); }));
      ASSERT_TRUE(gate.WaitArrived(3));
      EXPECT_EQ(pool->WorkerCount(), 3u);
      gate.Open();
      pool->Shutdown();
      EXPECT_EQ(pool->WorkerCount(), 0u);
    };
    if (prio)
      check(MakePool<PrioPool>(3), [](std::function<void()> f) { return CPRIOTaskFunction(1, f); });
    else
      check(MakePool<FIFOPool>(3), [](std::function<void()> f) { return f; });
  }
}

TEST(PoolCore, ShutdownDrainsTheQueue) {
  auto pool = MakePool<FIFOPool>(2);
  std::atomic<int> ran{0};
  Gate gate;
  pool->Schedule([&] { gate.Enter(); });
  for (int i = 0; i < 500; ++i) pool->Schedule([&] { ++ran; });
  std::thread opener([&] {
    gate.WaitArrived(1);
    gate.Open();
  });
  pool->Shutdown();
  opener.join();
  EXPECT_EQ(ran.load(), 500);
  EXPECT_FALSE(pool->Resize(1));
}

TEST(PoolCore, LoweringTheCapacity) {
  // 2 of 5 workers busy, lowered to 1: the 3 idle ones end at once, one busy
  // one after its task; nothing new starts and the count never undershoots.
  auto pool = MakePool<FIFOPool>(5);
  Gate gate;
  pool->Schedule([&] { gate.Enter(); });
  pool->Schedule([&] { gate.Enter(); });
  ASSERT_TRUE(gate.WaitArrived(2));
  EXPECT_TRUE(pool->Resize(1));
  ASSERT_TRUE(Eventually([&] { return pool->WorkerCount() == 2; }));
  EXPECT_EQ(pool->TargetCount(), 1u);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return pool->WorkerCount() == 1; }));
  // The remaining worker still serves.
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) pool->Schedule([&] { ++ran; });
  pool->WaitUntilBelow(0);
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(pool->WorkerCount(), 1u);
  pool->Shutdown();
}

TEST(PoolCore, EmptyTasksAreDroppedAndTasksMaySchedule) {
  auto pool = MakePool<PrioPool>(2);
  std::atomic<int> ran{0};
  pool->Schedule(CPRIOTaskFunction(3, {}));
  auto raw = pool.get();
  pool->Schedule(CPRIOTaskFunction(1, [&, raw] {
    for (int i = 0; i < 10; ++i) raw->Schedule(CPRIOTaskFunction(i, [&] { ++ran; }));
  }));
  pool->WaitUntilBelow(0);
  EXPECT_EQ(ran.load(), 10);
  pool->Shutdown();
}

TEST(PoolCore, HandleReleaseWaitsAndFreesThePool) {
  auto handle = PoolHandle<FIFOPool>::Make(4);
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) handle.pool->Schedule([&] { ++ran; });
  std::weak_ptr<FIFOPool> weak = handle.pool;
  handle.Release();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_TRUE(weak.expired());  // every worker joined and gone
}

TEST(PoolCore, StopWithoutWaitStillFreesThePool) {
  auto pool = MakePool<FIFOPool>(4);
  std::weak_ptr<FIFOPool> weak = pool;
  pool->WaitUntilBelow(0);
  pool->StopAllWorkers(false);
  pool.reset();
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

TEST(PoolCore, StopFromInsideATask) {
  auto pool = MakePool<FIFOPool>(3);
  std::atomic<bool> done{false};
  auto raw = pool.get();
  pool->Schedule([&, raw] {
    raw->StopAllWorkers(true);  // does not wait for its own worker
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  std::weak_ptr<FIFOPool> weak = pool;
  pool.reset();
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

TEST(PoolCore, NoLostWakeUpUnderManyProducers) {
  for (uint64_t workers : {1u, 7u, 15u}) {
    SCOPED_TRACE(workers);
    auto pool = MakePool<FIFOPool>(workers);
    std::atomic<int> ran{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 6; ++p)
      producers.emplace_back([&] {
        for (int i = 0; i < 3000; ++i) {
          pool->Schedule([&] { ran.fetch_add(1, std::memory_order_relaxed); });
          if (i % 500 == 0) pool->WaitUntilBelow(workers);  // lets workers go idle and wake again
        }
      });
    for (auto& t : producers) t.join();
    pool->WaitUntilBelow(0);
    EXPECT_EQ(ran.load(), 6 * 3000);
    EXPECT_EQ(pool->BusyCount(), 0u);
    pool->Shutdown();
  }
}

}  // namespace
