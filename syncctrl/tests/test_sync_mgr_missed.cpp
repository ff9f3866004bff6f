// Changes the watcher could not tell: a burst that overflows the real
// watcher's queue reaches the manager as a rebuild request (the one road for
// missed changes), and nothing is turned into a delete.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "DirWatcher.h"
#include "determine_support.h"
#include "plat/settings.h"

using namespace dettest;
using namespace std::chrono_literals;

namespace {

std::u16string Under(const std::u16string& relative) { return std::u16string(kRoot) + relative; }

// Hands the watcher's calls to the manager; the first change is held until
// released, so that the burst behind it overflows the watcher's queue.
struct HeldSink : IDirChangeEvent {
  CHVOSyncMgr* mgr = nullptr;
  std::mutex lock;
  std::condition_variable wake;
  bool hold = true, holding = false;
  void OnChangeEvent(const stDIR_CHANGE_EVENT* event) override {
    {
      std::unique_lock<std::mutex> g(lock);
      if (hold) {
        holding = true;
        wake.notify_all();
        wake.wait(g, [&] { return !hold; });
      }
    }
    mgr->OnChangeEvent(event);
  }
  void OnWatchLost(const stDIR_WATCH_LOST* notice) override { mgr->OnWatchLost(notice); }
  bool WaitHolding() {
    std::unique_lock<std::mutex> g(lock);
    return wake.wait_for(g, 20s, [&] { return holding; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(lock);
      hold = false;
    }
    wake.notify_all();
  }
};

class MissedChangeTest : public DetermineTest {
 protected:
  void SetUp() override {
    DetermineTest::SetUp();
    std::filesystem::remove_all(plat::HostPathOf(kRoot));
    std::filesystem::create_directories(plat::HostPathOf(Under(std::u16string(kP) + u"\\Docs\\sub")));
    mgr->m_pJobQueue = std::make_unique<CJobQueue>();
    mgr->m_bMonitoring = 1;
    mgr->m_bTreeBuilt = 1;
    // The tree knows the files already there: an overflow must not make them
    // look deleted.
    for (int i = 0; i < 5; ++i) {
      const std::u16string name = u"kept" + plat::Utf8To16(std::to_string(i));
      std::ofstream(plat::HostPathOf(Under(std::u16string(kP) + u"\\Docs\\" + name))) << "k";
      File(docs, name, true, true, true);
    }
    plat::SetMachineSetting("dirwatch.max_pending", "1");
  }
  void TearDown() override {
    sink.Release();
    watcher.Stop();
    plat::SetMachineSetting("dirwatch.max_pending", "");
    DetermineTest::TearDown();
  }
  void Touch(const std::u16string& relative) { std::ofstream(plat::HostPathOf(Under(relative))) << ""; }

  CDirWatcher watcher;
  HeldSink sink;
};

TEST_F(MissedChangeTest, AnOverflowAsksForARebuildAndDeletesNothing) {
  sink.mgr = mgr.get();
  watcher.Init({kRoot}, &sink);
  ASSERT_EQ(watcher.Start(), 1);
  // One record each at the top (the queue holds one), two in a subfolder.
  Touch(u"\\first.txt");
  ASSERT_TRUE(sink.WaitHolding());
  for (int i = 0; i < 40; ++i) Touch(std::u16string(kP) + u"\\Docs\\sub\\f" + plat::Utf8To16(std::to_string(i)));
  Touch(u"\\last.txt");
  sink.Release();
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!mgr->m_bRebuildRequested.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(mgr->m_bRebuildRequested.load(), 1);
  watcher.Stop();
  JOB j;
  while (mgr->m_pJobQueue->Pop(j)) EXPECT_NE(j.kind, kChangeDeleted) << std::string(j.path.begin(), j.path.end());
  for (int i = 0; i < 5; ++i) EXPECT_NE(mgr->GetMergeItemByPath(std::u16string(kP) + u"\\Docs\\kept" +
                                                                 plat::Utf8To16(std::to_string(i))),
                                        nullptr);
}

}  // namespace
