// The sync run on its own thread against the drive service stand-in, with
// a real database and real folders: the full build then the selective one,
// the fallback of a failed selective build, a close during the build, the
// watcher failure road, build failures, a run cut after the tables were
// cleared, and stops while monitoring and while suspended. The merge loop's
// batches and its hold while suspended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "MsgReceiver.h"
#include "RegistryAccess.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "SpecialFolders.h"
#include "SyncMgr_testing.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "log_test_support.h"
#include "plat/file.h"
#include "plat/registry.h"
#include "plat/utf.h"
#include "plat/window.h"
#include "running_manager_support.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"

class CHVOSyncCtrlTestAccess {
 public:
  static void SetReceiver(CHVOSyncCtrl& c, plat::win::Hwnd hwnd) { c.m_hReceiver.store(hwnd); }
  static void SetCallback(CHVOSyncCtrl& c, CHVOSyncCallback* cb) { c.m_pCallback.store(cb); }
};

namespace {

using namespace std::chrono_literals;
namespace win = plat::win;

constexpr char16_t kRoot[] = u"C:\\Sync";

// A hidden window on the test thread that keeps what is posted to it.
class Sink {
 public:
  Sink() {
    static const bool registered =
        win::RegisterWindowClass(u"SyncRunRoadSink", [](win::Hwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
    (void)registered;
    hwnd_ = win::CreateHiddenWindow(u"SyncRunRoadSink");
  }
  ~Sink() {
    Drain();
    for (auto& m : taken_)
      if (m.message == kMsgSyncFileResult || m.message == kMsgSyncTransferNotice || m.message == kMsgSyncState)
        FreeReceiverRecord(reinterpret_cast<void*>(m.wparam));
    win::DestroyWindow(hwnd_);
  }
  win::Hwnd hwnd() const { return hwnd_; }
  void Drain() {
    win::Message m;
    while (win::PeekMessage(&m, hwnd_)) taken_.push_back(m);
  }
  std::vector<const stSYNC_FILE_RES*> Results() {
    Drain();
    std::vector<const stSYNC_FILE_RES*> out;
    for (auto& m : taken_)
      if (m.message == kMsgSyncFileResult) out.push_back(reinterpret_cast<const stSYNC_FILE_RES*>(m.wparam));
    return out;
  }
  std::vector<int32_t> States() {
    Drain();
    std::vector<int32_t> out;
    for (auto& m : taken_)
      if (m.message == kMsgSyncState) out.push_back(reinterpret_cast<const stSYNC_STATE*>(m.wparam)->state);
    return out;
  }

 private:
  win::Hwnd hwnd_ = 0;
  std::vector<win::Message> taken_;
};

// The loaders' results a test chooses: the update list, and the local
// listing of the root.
class ScriptedMgr : public CHVOSyncMgr {
 public:
  std::atomic<int> updateListResult{-1};  // -1: the real update list
  std::atomic<int> localListingResult{1};  // 1: the real listing
  int _LoadingServerSideUpdateFolderListV2() override {
    const int r = updateListResult.load();
    return r >= 0 ? r : CHVOSyncMgr::_LoadingServerSideUpdateFolderListV2();
  }
  int _LoadSubFileList(CMergeDir* node, const std::u16string& path, int32_t direction, int32_t flag,
                       int32_t listingMode, int32_t recursive, int32_t selectedOnly) override {
    if (direction == CMergeBase::kSideLocal && node == m_pMergeRoot.get() && localListingResult.load() <= 0)
      return localListingResult.load();
    return CHVOSyncMgr::_LoadSubFileList(node, path, direction, flag, listingMode, recursive, selectedOnly);
  }
};

// What the sync thread ended with (the body runs the manager's own).
struct ThreadEnd {
  std::atomic<int> ended{0};
  std::atomic<uint32_t> code{99};
  std::atomic<int32_t> phase{-1};
};

using synctest::WaitUntil;

class SyncRunTest : public socktest::SockMgrTest {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    if (HasFatalFailure()) return;
    collector = std::make_unique<logtest::RecordingCollector>();
    // The root's configuration row keeps its fetch time.
    synctest::SignInWithTheWholeDrive(ctrl, &login, kRoot);
    if (HasFatalFailure()) return;
    CHVOSyncCtrlTestAccess::SetReceiver(ctrl, sink.hwnd());
    std::filesystem::create_directories(synctest::Host(kRoot));
    synctest::Put(std::u16string(kRoot) + u"\\. Personal_Root\\local.txt", "local");
    ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [
        {"name": "remote.txt", "content": "remote"}]}]})"))
        << server->LastError();
    syncmgr_testing::SetSyncThreadBody([this](CHVOSyncMgr* mgr) {
      const uint32_t code = CHVOSyncMgr::_HVOSyncProc(mgr);
      end.phase = mgr->m_ePhase.load();
      end.code = code;
      end.ended = 1;
      return code;
    });
  }
  void TearDown() override {
    syncmgr_testing::SetSyncThreadBody(nullptr);
    synctest::ForgetTheConfiguration();
    server->OpenGates();
    collector.reset();
    socktest::SockMgrTest::TearDown();
  }
  stSYNC_MGR_SETTING Setting() {
    stSYNC_MGR_SETTING s{};
    s.syncId = 4;
    s.autoSync = autoSync;
    socktest::PutText(s.localRootPath, 1024, kRoot);
    return s;
  }
  // A started manager (its thread runs the real run).
  template <class Mgr = ScriptedMgr>
  Mgr* Start(std::function<void(Mgr&)> before = {}) {
    end.ended = 0;
    auto* mgr = new Mgr;
    if (before) before(*mgr);
    const stSYNC_MGR_SETTING s = Setting();
    EXPECT_EQ(mgr->InitSyncMgr(&s, &ctrl), 1);
    return mgr;
  }
  static bool Monitoring(CHVOSyncMgr* mgr) {
    return WaitUntil([&] { return mgr->m_bMonitoring.load() == 1 && mgr->m_ePhase.load() == SYNC_PHASE_MERGED; });
  }
  // Releases the manager within the stop's bound; the thread has ended.
  void Stop(CHVOSyncMgr* mgr) {
    const auto t0 = std::chrono::steady_clock::now();
    CHVOSyncMgr::Release(mgr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    EXPECT_EQ(CHVOSyncMgr::DetachedManagerCount(), 0);
    EXPECT_TRUE(WaitUntil([&] { return end.ended.load() == 1; }, 20s));
  }
  // The "HRWDSyncType" of the last build event ("" when none).
  std::string LastSyncType() {
    std::string type;
    for (auto& e : collector->Events())
      if (e.message == "OLBRIXDRIVESTATISTICS-BuildTree") {
        auto it = e.attributes.find("HRWDSyncType");
        type = it == e.attributes.end() ? "" : it->second;
      }
    return type;
  }
  int BuildEvents() {
    int n = 0;
    for (auto& e : collector->Events()) n += e.message == "OLBRIXDRIVESTATISTICS-BuildTree";
    return n;
  }
  void NoStartupFlags() {
    ClearFirstCheckNTFSDisk();
    ClearUpgradHybridSyncFrist();
  }

  int32_t autoSync = 1;
  CHVOSyncCtrl ctrl;
  Sink sink;
  ThreadEnd end;
  std::unique_ptr<logtest::RecordingCollector> collector;
};

TEST_F(SyncRunTest, AFirstRunBuildsInFullAndTheNextSelectively) {
  auto* first = Start();
  ASSERT_TRUE(Monitoring(first));
  EXPECT_EQ(first->m_bFullBuildDone.load(), 1);
  EXPECT_EQ(first->m_bTreeBuilt.load(), 1);
  EXPECT_EQ(first->m_nRunState.load(), 0);
  EXPECT_EQ(LastSyncType(), "1");
  ASSERT_NE(first->m_pMergeRoot, nullptr);
  EXPECT_NE(first->GetMergeItemByPath(u"\\. Personal_Root\\local.txt"), nullptr);
  EXPECT_FALSE(first->m_mergeDispatcher.IsEnabled()) << "the dispatcher is off once the merge is done";
  // Started, built (result flag 1: success), merge started, merged.
  auto states = sink.States();
  for (int32_t s : {1, 2, 4, 5}) EXPECT_NE(std::find(states.begin(), states.end(), s), states.end()) << s;
  EXPECT_EQ(GetFirstCheckNTFSDisk(), 0u);
  Stop(first);
  EXPECT_EQ(end.code.load(), 0u);

  auto* second = Start();
  ASSERT_TRUE(Monitoring(second));
  // With the whole-drive configuration the update list may still ask for
  // a full build (the selective build returns 9): then the run falls back.
  const std::string type = LastSyncType();
  EXPECT_TRUE(type == "2" || type == "3") << type;
  EXPECT_EQ(second->m_bFullBuildDone.load(), type == "3" ? 1 : 0);
  Stop(second);
  EXPECT_EQ(end.code.load(), 0u);
}

TEST_F(SyncRunTest, AnOnDemandRootReportsState8InsteadOfTheMergeStates) {
  autoSync = 0;
  auto* mgr = Start();
  ASSERT_TRUE(Monitoring(mgr));
  auto states = sink.States();
  EXPECT_NE(std::find(states.begin(), states.end(), 8), states.end());
  for (int32_t s : {4, 5}) EXPECT_EQ(std::find(states.begin(), states.end(), s), states.end()) << s;
  Stop(mgr);
}

TEST_F(SyncRunTest, ASelectiveBuildAskingForAFullOneClearsTheTreeAndBuildsInFull) {
  auto* first = Start();
  ASSERT_TRUE(Monitoring(first));
  Stop(first);
  auto* mgr = Start<ScriptedMgr>([](ScriptedMgr& m) { m.updateListResult = BUILD_NEED_FULL; });
  ASSERT_TRUE(Monitoring(mgr));
  EXPECT_EQ(mgr->m_bFullBuildDone.load(), 1);
  EXPECT_EQ(LastSyncType(), "3");
  EXPECT_NE(mgr->GetMergeItemByPath(u"\\. Personal_Root\\local.txt"), nullptr);
  Stop(mgr);
}

TEST_F(SyncRunTest, BuildFailuresEndTheRunWithTheirResult) {
  struct Case {
    int listing;
    uint32_t exitCode;
    int32_t syncResult;
  } cases[] = {{-4, 1, 28}, {-1, 1, 22}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing);
    auto* mgr = Start<ScriptedMgr>([&](ScriptedMgr& m) { m.localListingResult = c.listing; });
    ASSERT_TRUE(WaitUntil([&] { return end.ended.load() == 1; }));
    EXPECT_EQ(end.code.load(), c.exitCode);
    EXPECT_EQ(end.phase.load(), SYNC_PHASE_FAILED);
    bool reported = false;
    for (const stSYNC_FILE_RES* r : sink.Results())
      reported |= r->action == 11 && r->result == c.syncResult && r->isFolder == 1 && r->path[0] == 0;
    EXPECT_TRUE(reported);
    Stop(mgr);
  }
}

TEST_F(SyncRunTest, AWatcherThatCannotStartTakesTheFailureRoad) {
  auto* mgr = Start<ScriptedMgr>([](ScriptedMgr& m) { m.m_vecWatchFolders = {u"C:\\NotThere"}; });
  // InitSyncMgr adds the root after the test's folder: the missing folder fails the watch.
  ASSERT_TRUE(WaitUntil([&] { return end.ended.load() == 1; }));
  EXPECT_EQ(end.code.load(), 1u);
  EXPECT_EQ(end.phase.load(), SYNC_PHASE_FAILED);
  bool reported = false;
  for (const stSYNC_FILE_RES* r : sink.Results()) reported |= r->action == 11 && r->result == 22;
  EXPECT_TRUE(reported);
  EXPECT_EQ(LastSyncType(), "0");
  EXPECT_EQ(BuildEvents(), 1);
  auto states = sink.States();
  EXPECT_EQ(std::find(states.begin(), states.end(), 2), states.end()) << "no build ran";
  Stop(mgr);
}

TEST_F(SyncRunTest, AStopDuringTheBuildIsNoFailure) {
  ASSERT_TRUE(server->AddGate({}));
  auto* mgr = Start();
  ASSERT_TRUE(server->WaitHeld(1));
  Stop(mgr);
  EXPECT_EQ(end.code.load(), 0u);
  EXPECT_NE(end.phase.load(), SYNC_PHASE_FAILED);
  for (const stSYNC_FILE_RES* r : sink.Results()) EXPECT_NE(r->action, 11) << "no build failure reported";
}

// Step 10 clears the file tables before the build: a run cut there must not
// leave the next start selective over an empty log.
TEST_F(SyncRunTest, ARunCutAfterTheTablesWereClearedIsFollowedByAFullBuild) {
  NoStartupFlags();
  ASSERT_EQ(ctrl.GetLogInfo()->SetServerTimeToSyncConfig(kRoot, plat::FileTimeRecord::Of(133000000000000000ull)), 0);
  ASSERT_TRUE(WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"ChangAccountFlag", u"lee", 1,
                                  plat::reg::kAllAccess));
  ASSERT_TRUE(server->AddGate({}));
  auto* cut = Start();
  ASSERT_TRUE(server->WaitHeld(1));
  Stop(cut);
  ASSERT_TRUE(server->OpenGates());
  EXPECT_FALSE(IsAccountChanged()) << "the account was recorded";

  auto* next = Start();
  ASSERT_TRUE(Monitoring(next));
  EXPECT_EQ(LastSyncType(), "3") << "the selective start found no fetch time and built in full";
  EXPECT_EQ(next->m_bFullBuildDone.load(), 1);
  Stop(next);
}

// The one road for missed changes: a rebuild request taken after the
// current pass builds the tree again and merges it once more.
TEST_F(SyncRunTest, ARebuildRequestBuildsAndMergesAgain) {
  auto* first = Start();
  ASSERT_TRUE(Monitoring(first));
  Stop(first);  // the fetch time is stored: the rebuild can be selective
  NoStartupFlags();
  auto* mgr = Start();
  ASSERT_TRUE(Monitoring(mgr));
  const auto merged = [&] {
    auto states = sink.States();
    return std::count(states.begin(), states.end(), 5);
  };
  ASSERT_EQ(merged(), 2);  // one per run so far
  synctest::Put(std::u16string(kRoot) + u"\\. Personal_Root\\unseen.txt", "missed by the watcher");
  mgr->RequestRebuild();
  ASSERT_TRUE(WaitUntil([&] { return merged() == 3; }));
  ASSERT_TRUE(Monitoring(mgr));
  EXPECT_TRUE(mgr->m_mergeDispatcher.IsEnabled() == false);
  EXPECT_NE(mgr->GetMergeItemByPath(u"\\. Personal_Root\\local.txt"), nullptr);
  EXPECT_NE(mgr->GetMergeItemByPath(u"\\. Personal_Root\\unseen.txt"), nullptr) << "the local listing found the missed file";
  Stop(mgr);
  EXPECT_EQ(end.code.load(), 0u);
}

TEST_F(SyncRunTest, StopsWhileMonitoringAndWhileSuspendedEndTheThread) {
  for (bool suspended : {false, true}) {
    SCOPED_TRACE(suspended);
    auto* mgr = Start();
    ASSERT_TRUE(Monitoring(mgr));
    if (suspended) mgr->SuspendSync();
    Stop(mgr);
    EXPECT_EQ(end.code.load(), 0u);
  }
}

// A configured shared folder deleted by hand while the engine was stopped
// is reported at the next run's start (callback 10, the display folder once)
// and its configuration goes; a held special folder is let go by the stop,
// not only when the manager is freed.
TEST_F(SyncRunTest, AFolderDeletedWhileStoppedIsReportedAndTheStopLetsGoOfHeldFolders) {
  struct MissingHost : CHVOSyncCallback {
    std::mutex lock;
    std::vector<std::vector<std::u16string>> reports;
    void OnSyncNotify(int32_t code, std::any payload) override {
      if (code != 10) return;
      auto* list = std::any_cast<const std::vector<std::u16string>*>(&payload);
      std::lock_guard<std::mutex> g(lock);
      reports.push_back(list && *list ? **list : std::vector<std::u16string>{});
    }
    void OnNotifyCode(int32_t) override {}
  } host;
  CHVOSyncCtrlTestAccess::SetCallback(ctrl, &host);
  // A first run builds in full (its rows are its own); the folders are
  // booked as synced after it, as if deleted once the engine had stopped.
  auto* first = Start();
  ASSERT_TRUE(Monitoring(first));
  Stop(first);
  const std::u16string shared = std::u16string(kRoot) + u"\\. Shared_folder";
  // Chosen folders rather than the whole drive: the personal root and two
  // shared folders.
  ASSERT_EQ(ctrl.GetLogInfo()->UpdateSyncConfig(kRoot, 2, nullptr, 0), 0);
  ASSERT_EQ(ctrl.GetLogInfo()->AddLocalSyncConfig(u"\\. Personal_Root", u"/. Personal_Root", u"root", 1), 0);
  // The display folder and both folders were synced; all three are gone.
  for (const char16_t* name : {u"", u"Team", u"Other"}) {
    const std::u16string rel = u"\\. Shared_folder" + (*name ? u"\\" + std::u16string(name) : u"");
    if (*name) {
      ASSERT_EQ(ctrl.GetLogInfo()->AddLocalSyncConfig(rel.c_str(), SlashPathFromBackslashPath(rel).c_str(),
                                                      (u"k" + std::u16string(name)).c_str(), 1), 0);
    }
    SYNC_LOG_INFO row;
    row.dir_flag = 1;
    BoundedCopy(row.file_name, 1024, std::u16string(kRoot) + rel);
    BoundedCopy(row.relative_path, 1024, rel);
    row.file_resourcekey = u"k" + rel;
    row.sync_state = 0;
    ASSERT_EQ(ctrl.GetLogInfo()->SetSyncInfo(row), kDbOk);
  }
  CSyncConfigManager::Instance().ReloadSyncConfig();
  {
    std::lock_guard<std::mutex> g(host.lock);
    host.reports.clear();
  }

  auto* mgr = Start();
  ASSERT_TRUE(Monitoring(mgr));
  {
    std::lock_guard<std::mutex> g(host.lock);
    ASSERT_EQ(host.reports.size(), 1u);
    EXPECT_EQ(host.reports[0], std::vector<std::u16string>{shared}) << "one line for both folders of the display folder";
  }
  std::set<_SYNCCONFIG_INFO> entries;
  CSyncConfigManager::Instance().CollectConfigEntries(entries);
  for (const auto& e : entries) EXPECT_EQ(e.strServerPath.find(u"Shared_folder"), std::u16string::npos);

  // Held, the folder cannot be renamed by a plat opener; after the stop it can.
  const std::u16string personal = std::u16string(kRoot) + u"\\. Personal_Root";
  mgr->m_spSpecialFolderCtrl->AddSpecialFolder(personal, 0);
  ASSERT_TRUE(mgr->m_spSpecialFolderCtrl->IsHeld(personal));
  EXPECT_FALSE(plat::MoveFile(personal, personal + u"2"));
  mgr->StopSync();
  EXPECT_EQ(mgr->m_spSpecialFolderCtrl->HeldCount(), 0u);
  EXPECT_TRUE(plat::MoveFile(personal, personal + u"2"));
  EXPECT_TRUE(plat::MoveFile(personal + u"2", personal));
  Stop(mgr);
  CHVOSyncCtrlTestAccess::SetCallback(ctrl, nullptr);
}

// ---- the merge loop -----------------------------------------------------------------------------

class MergeLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(db.OpenSyncLogMgr(u"kim", kSyncDatabaseFile), 1);
    mgr.m_pSyncLogInfo = &db;
    mgr.m_pMergeRoot = std::make_unique<CMergeRootDir>(kRoot);
    mgr.m_hRunEvent = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kManual, true);
    mgr.m_hStopEvent = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kAuto, false);
  }
  void Fill(int n) {
    for (int i = 0; i < n; ++i) mgr.m_mergeDispatcher.AddJob(u"\\none\\" + std::u16string(1, u'a' + i % 26) +
                                                                  plat::Utf8To16(std::to_string(i)), 1);
  }
  CSyncLogInfo db;
  CHVOSyncMgr mgr;
};

TEST_F(MergeLoopTest, TheBatchFollowsThePendingCount) {
  struct Case {
    int pending;
    int32_t batch;
  } cases[] = {{100, 1}, {101, 10}, {1000, 10}, {1001, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    Fill(c.pending);
    ASSERT_EQ(mgr.m_mergeDispatcher.GetJobCount(), c.pending);
    EXPECT_EQ(mgr._SelectiveSync(), 1);
    EXPECT_EQ(mgr.m_nMergeBatch, c.batch);
    EXPECT_EQ(mgr.m_mergeDispatcher.GetJobCount(), 0);
    EXPECT_EQ(mgr.m_nMergeBatchCount, c.batch == 1 ? 0 : c.pending);
    EXPECT_NE(mgr.m_tmMergeEnd.year, 0);
  }
  // With nothing pending the batch keeps its value.
  EXPECT_EQ(mgr._SelectiveSync(), 1);
  EXPECT_EQ(mgr.m_nMergeBatch, 100);
}

TEST_F(MergeLoopTest, AnOnDemandRootOnlyCollectsThePaths) {
  mgr.m_bFullSync = 0;
  Fill(5);
  EXPECT_EQ(mgr._SelectiveSync(), 1);
  EXPECT_EQ(mgr.m_onDemandPaths.size(), 5u);
  EXPECT_EQ(mgr.m_mergeDispatcher.GetJobCount(), 0);
}

TEST_F(MergeLoopTest, ASuspendedMergeHoldsAfterAJobUntilResumedOrStopped) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    Fill(3);
    mgr.m_nRunState = 0;
    mgr.SuspendSync();
    std::atomic<int> done{0};
    std::thread merge([&] {
      mgr._SelectiveSync();
      done = 1;
    });
    ASSERT_TRUE(WaitUntil([&] { return mgr.m_mergeDispatcher.GetJobCount() == 2; }));
    EXPECT_EQ(done.load(), 0) << "held after the first job";
    if (stop) {
      mgr.m_nRunState = SYNC_STATE_CLOSE;
      plat::SetEventObject(mgr.m_hStopEvent);
    } else {
      mgr.ResumeSync();
    }
    merge.join();
    EXPECT_EQ(mgr.m_mergeDispatcher.GetJobCount(), stop ? 2 : 0);
    if (stop) {
      // The stop is handed on to the monitoring loop's wait.
      EXPECT_EQ(plat::WaitForObject(mgr.m_hStopEvent, 0), plat::kWaitObject0);
      while (mgr.m_mergeDispatcher.GetJobCount() > 0) {
        std::u16string p;
        mgr.m_mergeDispatcher.PopJob(p);
      }
    }
  }
}

}  // namespace
