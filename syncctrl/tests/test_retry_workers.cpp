// The manager's retry lists: a pass every 3,000 ms over the waiting entries
// in order, done entries leaving, the worker ending with an empty list and
// starting again with the next addition, additions after the stop ignored;
// and the sync thread adding entries while it holds the tree lock exclusive
// beside a worker whose retry operations read the tree under that lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "HVOSyncMgr.h"

namespace {

using namespace std::chrono_literals;
using Worker = CQueuedWorker<std::u16string>;

// The entries each pass offered, pass by pass.
struct Passes {
  std::mutex lock;
  std::condition_variable wake;
  std::vector<std::vector<std::u16string>> offered;
  std::vector<std::u16string> current;

  void Offer(const std::u16string& entry) {
    std::lock_guard<std::mutex> g(lock);
    current.push_back(entry);
    wake.notify_all();
  }
  // Waits until `n` entries have been offered in all.
  bool WaitOffers(size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> g(lock);
    return wake.wait_for(g, limit, [&] { return current.size() >= n; });
  }
  std::vector<std::u16string> All() {
    std::lock_guard<std::mutex> g(lock);
    return current;
  }
};

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(RetryWorkers, AnEntryDoneAtTheFirstPassLeavesAndTheNextAdditionStartsANewWorker) {
  Passes passes;
  Worker worker([&](const std::u16string& e) {
    passes.Offer(e);
    return true;
  });
  EXPECT_TRUE(worker.IsIdle());
  worker.Add(u"\\a");
  ASSERT_TRUE(passes.WaitOffers(1));
  ASSERT_TRUE(WaitUntil([&] { return worker.IsIdle(); }));  // the list is empty: the worker ended
  EXPECT_EQ(worker.QueuedCount(), 0u);
  worker.Add(u"\\b");
  ASSERT_TRUE(passes.WaitOffers(2));
  EXPECT_EQ(passes.All(), (std::vector<std::u16string>{u"\\a", u"\\b"}));
  ASSERT_TRUE(WaitUntil([&] { return worker.IsIdle(); }));
}

TEST(RetryWorkers, WhenTheSecondOfThreeIsDoneTheFirstAndThirdStayInTheirOrder) {
  Passes passes;
  Worker worker([&](const std::u16string& e) {
    passes.Offer(e);
    return e == u"\\2";
  });
  worker.Add(u"\\1");
  worker.Add(u"\\2");
  worker.Add(u"\\3");
  // The pass that offers \2 drops it; a later pass offers \1 then \3.
  // (An addition made during a pass waits for the next one, so the first
  // pass may have seen only \1.)
  auto afterTwo = [&] {
    const auto all = passes.All();
    auto two = std::find(all.begin(), all.end(), u"\\2");
    return two == all.end() ? std::vector<std::u16string>() : std::vector<std::u16string>(two + 1, all.end());
  };
  ASSERT_TRUE(WaitUntil([&] {
    const auto tail = afterTwo();
    return std::find(tail.begin(), tail.end(), u"\\1") != tail.end() && tail.back() == u"\\3";
  }));
  const auto all = passes.All();
  EXPECT_EQ(std::count(all.begin(), all.end(), u"\\2"), 1);
  const auto tail = afterTwo();
  const auto one = std::find(tail.begin(), tail.end(), u"\\1");
  EXPECT_EQ(std::vector<std::u16string>(one, tail.end()), (std::vector<std::u16string>{u"\\1", u"\\3"}));
  EXPECT_EQ(worker.QueuedCount(), 2u);
  worker.Stop();
}

TEST(RetryWorkers, AfterTheStopAdditionsAreIgnoredAndNoWorkerStarts) {
  std::atomic<int> calls{0};
  Worker worker([&](const std::u16string&) {
    ++calls;
    return false;
  });
  worker.Add(u"\\a");
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  worker.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);  // the pause ends at once
  const int seen = calls.load();
  worker.Add(u"\\b");
  worker.Add(u"\\c");
  EXPECT_EQ(worker.QueuedCount(), 1u);  // only the entry that never got done
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), seen);
  EXPECT_TRUE(worker.IsIdle());
}

// The sync thread adds entries while it holds the tree lock exclusive; the
// retry operations take it shared. Both orders of the two locks must never
// meet: a watchdog fails the test (and ends the process) if the threads
// stop making progress.
TEST(RetryWorkers, AdditionsUnderTheTreeLockBesideRetriesThatReadTheTreeNeverDeadlock) {
  std::shared_mutex tree;
  std::atomic<int> retries{0};
  std::mt19937 rng(20261218);
  std::vector<int> doneEvery(64);
  for (int& d : doneEvery) d = static_cast<int>(rng() % 3);
  Worker worker([&](const std::u16string& e) {
    std::shared_lock<std::shared_mutex> read(tree);
    ++retries;
    return doneEvery[e.size() % doneEvery.size()] == 0;
  });
  std::atomic<bool> finished{false};
  std::thread sync([&] {
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    std::mt19937 local(7);
    int n = 0;
    while (std::chrono::steady_clock::now() < end) {
      std::unique_lock<std::shared_mutex> write(tree);
      for (int i = 0; i < 3; ++i) worker.Add(std::u16string(1 + local() % 40, u'x') + std::u16string(1, u'a' + n++ % 26));
      if (local() % 4 == 0) std::this_thread::sleep_for(1ms);  // holds the lock a while now and then
    }
    finished = true;
  });
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!finished.load() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
  if (!finished.load()) {
    ADD_FAILURE() << "the sync thread and the worker deadlocked";
    std::_Exit(1);
  }
  sync.join();
  EXPECT_GT(retries.load(), 0);
  worker.Stop();
}

}  // namespace
