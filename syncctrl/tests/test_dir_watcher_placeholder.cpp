// The watcher's target check of placeholders, with a stand-in provider
// library installed: a placeholder whose contents are not available
// offline is opened without access rights (no download can start), so
// another program holding it without sharing does not hold its report
// back, while a plain file held the same way waits.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "DirWatcher.h"
#include "HybridModule.h"
#include "RegistryAccess.h"
#include "plat/file.h"
#include "plat/path.h"
#include "plat/registry.h"
#include "plat/sysinfo.h"
#include "plat/sysinfo_testing.h"
#include "syncctrl_support.h"

namespace fs = std::filesystem;
using namespace synctest;

namespace {

class Sink : public IDirChangeEvent {
 public:
  void OnChangeEvent(const stDIR_CHANGE_EVENT* e) override {
    std::lock_guard<std::mutex> g(m_);
    paths_.push_back(e->path);
    cv_.notify_all();
  }
  void OnWatchLost(const stDIR_WATCH_LOST* n) override {
    ADD_FAILURE() << "no change may go unseen here: notice " << n->kind;
  }
  bool WaitFor(const std::u16string& path) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(15),
                        [&] { return std::find(paths_.begin(), paths_.end(), path) != paths_.end(); });
  }
  bool Has(const std::u16string& path) {
    std::lock_guard<std::mutex> g(m_);
    return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::u16string> paths_;
};

TEST(DirWatcherPlaceholder, AnOnlineOnlyPlaceholderIsOpenedWithoutRights) {
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\QbxInstall"));
  fs::copy_file(QUENBOX_TEST_PROVIDER_PROBE, plat::HostPathOf(u"C:\\QbxInstall\\QBXSyncHybrid.dll"));
  plat::reg::RegKey k;
  ASSERT_EQ(k.Create(plat::reg::kLocalMachine, GetProductRegistryRoot()), 0u);
  ASSERT_EQ(plat::reg::SetString(k, u"InstallPath", u"C:\\QbxInstall"), 0u);
  ASSERT_TRUE(HybridModule::Instance().IsPlaceHolder(u"C:\\Sync\\online-only.bin", true));
  EXPECT_FALSE(HybridModule::Instance().IsOfflineAvailability(u"C:\\Sync\\online-only.bin"));
  EXPECT_FALSE(HybridModule::Instance().IsPlaceHolder(u"C:\\Sync\\plain.bin", true));

  std::mutex m;
  std::condition_variable cv;
  int pendingPlain = 0, pendingPlaceholder = 0;
  plat::SetDebugOutputHookForTesting([&](std::u16string_view line) {
    std::lock_guard<std::mutex> g(m);
    pendingPlain += line.find(u"event pending for <plain.bin>") != std::u16string_view::npos;
    pendingPlaceholder += line.find(u"event pending for <online-only.bin>") != std::u16string_view::npos;
    cv.notify_all();
  });
  fs::create_directories(Host(u"C:\\Sync"));
  Sink sink;
  CDirWatcher watcher;
  watcher.Init({u"C:\\Sync"}, &sink);
  ASSERT_EQ(watcher.Start(), 1);
  {
    // Each file is made by the program that holds it: a pass of the watcher
    // never finds one unheld before the release.
    const auto made = HeldByOtherProgram::How::kCreate;
    HeldByOtherProgram placeholder(u"C:\\Sync\\online-only.bin", plat::fshare::kNone, made);
    HeldByOtherProgram plain(u"C:\\Sync\\plain.bin", plat::fshare::kNone, made);
    ASSERT_TRUE(placeholder.held() && plain.held());
    EXPECT_TRUE(sink.WaitFor(u"online-only.bin"));
    std::unique_lock<std::mutex> g(m);
    EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(15), [&] { return pendingPlain >= 1; }));
    EXPECT_EQ(pendingPlaceholder, 0);
    EXPECT_FALSE(sink.Has(u"plain.bin"));
  }
  EXPECT_TRUE(sink.WaitFor(u"plain.bin"));
  watcher.Stop();
  plat::SetDebugOutputHookForTesting(nullptr);
}

}  // namespace
