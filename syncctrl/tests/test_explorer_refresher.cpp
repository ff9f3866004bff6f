// The Explorer refresher: one refresh once the signals have stopped for the
// delay (the delay's clock is the test's), no worker before the first
// signal, a bounded stop while a refresh hangs, and the real refresh of the
// file-manager windows below the root.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ExplorerRefresher.h"
#include "ExplorerRefresher_testing.h"
#include "plat/desktop.h"
#include "plat/errors.h"
#include "plat/settings.h"

namespace {

using namespace std::chrono_literals;

// The delay's clock: a finite wait ends as signalled when the wake event
// comes, or as timed out when the test lets the delay run out.
struct TestClock {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint32_t> waits;  // every wait the worker began, in ms
  bool elapse = false;
  int refreshes = 0;

  uint32_t Wait(plat::KHandle wake, uint32_t ms) {
    {
      std::lock_guard<std::mutex> g(lock);
      waits.push_back(ms);
    }
    changed.notify_all();
    if (ms == plat::kInfinite) return plat::WaitForObject(wake, plat::kInfinite);
    for (;;) {
      if (plat::WaitForObject(wake, 5) == plat::kWaitObject0) return plat::kWaitObject0;
      std::lock_guard<std::mutex> g(lock);
      if (elapse) {
        elapse = false;
        return plat::kWaitTimeout;
      }
    }
  }
  void Refreshed() {
    {
      std::lock_guard<std::mutex> g(lock);
      ++refreshes;
    }
    changed.notify_all();
  }
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, 20s, [&] { return pred(); });
  }
};

class ExplorerRefresherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    explorer_testing::SetWaitFunction([this](plat::KHandle h, uint32_t ms) { return clock.Wait(h, ms); });
  }
  void TearDown() override {
    explorer_testing::SetWaitFunction({});
    explorer_testing::SetRefreshFunction({});
  }
  TestClock clock;
};

TEST_F(ExplorerRefresherTest, TenSignalsGiveOneRefreshAfterTheLast) {
  explorer_testing::SetRefreshFunction([this](const std::u16string& root) {
    EXPECT_EQ(root, u"C:\\Sync");
    clock.Refreshed();
  });
  ExplorerRefresher refresher(u"C:\\Sync");
  for (int i = 0; i < 10; ++i) refresher.Signal();
  ASSERT_TRUE(clock.WaitFor([&] { return !clock.waits.empty() && clock.waits.back() == 30000; }));
  EXPECT_EQ(clock.refreshes, 0) << "no refresh while the delay runs";
  {
    std::lock_guard<std::mutex> g(clock.lock);
    clock.elapse = true;
  }
  // After the refresh the worker waits for the next signal without a time-out.
  ASSERT_TRUE(clock.WaitFor([&] { return clock.refreshes == 1 && clock.waits.back() == plat::kInfinite; }));
  {
    std::lock_guard<std::mutex> g(clock.lock);
    for (size_t i = 1; i + 1 < clock.waits.size(); ++i) EXPECT_EQ(clock.waits[i], 30000u) << i;
    EXPECT_EQ(clock.waits.front(), plat::kInfinite);
  }
  // A later signal starts the delay again and refreshes once more.
  refresher.Signal();
  ASSERT_TRUE(clock.WaitFor([&] { return clock.waits.back() == 30000; }));
  {
    std::lock_guard<std::mutex> g(clock.lock);
    clock.elapse = true;
  }
  ASSERT_TRUE(clock.WaitFor([&] { return clock.refreshes == 2; }));
  refresher.Stop();
  EXPECT_FALSE(refresher.HasThread());
}

TEST_F(ExplorerRefresherTest, NoWorkerBeforeTheFirstSignalNorAfterStop) {
  ExplorerRefresher refresher(u"C:\\Sync");
  EXPECT_FALSE(refresher.HasThread());
  refresher.Stop();
  refresher.Signal();
  EXPECT_FALSE(refresher.HasThread());
  EXPECT_TRUE(clock.waits.empty());
}

TEST_F(ExplorerRefresherTest, StopGivesUpOnAHangingRefreshAfterFiveSeconds) {
  std::mutex hold;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> entered{0}, left{0};
  explorer_testing::SetRefreshFunction([&](const std::u16string&) {
    entered = 1;
    clock.Refreshed();
    {
      std::unique_lock<std::mutex> g(hold);
      released.wait(g, [&] { return release; });
    }
    left = 1;
  });
  auto refresher = std::make_unique<ExplorerRefresher>(u"C:\\Sync");
  refresher->Signal();
  ASSERT_TRUE(clock.WaitFor([&] { return !clock.waits.empty() && clock.waits.back() == 30000; }));
  {
    std::lock_guard<std::mutex> g(clock.lock);
    clock.elapse = true;
  }
  ASSERT_TRUE(clock.WaitFor([&] { return clock.refreshes == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  refresher->Stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 15s);
  refresher.reset();  // the worker keeps the state it reads
  {
    std::lock_guard<std::mutex> g(hold);
    release = true;
  }
  released.notify_all();
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!left.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(left.load(), 1);
  EXPECT_EQ(entered.load(), 1);
}

TEST_F(ExplorerRefresherTest, TheRefreshReachesTheWindowsBelowTheRoot) {
  plat::SetMachineSetting("desktop.record", "1");
  plat::SetMachineSetting("desktop.windows", "file:///C:/Other|file:///C:/Sync/Docs");
  ExplorerRefresher refresher(u"C:\\Sync");
  refresher.Signal();
  ASSERT_TRUE(clock.WaitFor([&] { return !clock.waits.empty() && clock.waits.back() == 30000; }));
  {
    std::lock_guard<std::mutex> g(clock.lock);
    clock.elapse = true;
  }
  ASSERT_TRUE(clock.WaitFor([&] { return clock.waits.back() == plat::kInfinite && clock.waits.size() >= 3; }));
  EXPECT_EQ(plat::desktop::RecordedActions(), (std::vector<std::u16string>{u"refresh file:///C:/Sync/Docs"}));
}

}  // namespace
