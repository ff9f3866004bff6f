// The sync manager's object: its start on a real folder with a real
// database and a window that records what is posted, its pause, resume and
// stop (the test plays the sync thread), the bookkeeping of states, icons
// and results, and the path lookups of the merge tree.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <sqlite3.h>

#include "DataFolders.h"
#include "DBManager.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "LocalDeleteManager.h"
#include "MsgReceiver.h"
#include "RefusedFolders.h"
#include "SelfChangeRegistry.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "SyncMgr_testing.h"
#include "RegistryAccess.h"
#include "UserValues.h"
#include "plat/registry.h"
#include "plat/desktop.h"
#include "plat/settings.h"
#include "plat/file.h"
#include "plat/utf.h"
#include "plat/kobj.h"
#include "plat/window.h"
#include "log_test_support.h"
#include "syncctrl_support.h"

// Stores the window handle straight in the controller's m_hReceiver, so the manager's posts reach
// the sink without any other set-up of a receiver.
class CHVOSyncCtrlTestAccess {
 public:
  static void SetReceiver(CHVOSyncCtrl& c, plat::win::Hwnd hwnd) { c.m_hReceiver.store(hwnd); }
};

namespace {

using namespace std::chrono_literals;
namespace win = plat::win;

// Fills a fixed-size field as a terminated string. At most N - 1 characters are copied over the
// zeroed field, so the last one stays 0: "abcdef" put into a field of 4 gives "abc". Longer text
// is cut without notice.
template <size_t N>
void Put(char16_t (&field)[N], const std::u16string& text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1) * sizeof(char16_t));
}

// A hidden window on the test thread that keeps what is posted to it.
class Sink {
 public:
  Sink() {
    // The static makes the class registration run once per process, although each test builds its
    // own sink. A second registration under the same name would be refused.
    static const bool registered = win::RegisterWindowClass(u"SyncMgrTestSink", [](win::Hwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
    (void)registered;
    hwnd_ = win::CreateHiddenWindow(u"SyncMgrTestSink");
  }
  // What is still queued is fetched before the window goes, because the records hang on the
  // messages and would leak with them.
  ~Sink() {
    Drain();
    for (auto& m : taken_) FreeRecord(m);
    win::DestroyWindow(hwnd_);
  }
  win::Hwnd hwnd() const { return hwnd_; }
  // Every message queued now.
  void Drain() {
    win::Message m;
    while (win::PeekMessage(&m, hwnd_)) taken_.push_back(m);
  }
  // Waits (10 s at most) until a message `msg` has arrived.
  std::optional<win::Message> Wait(uint32_t msg) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      Drain();
      // Messages seen stay in taken_, so one that arrived before the call is found at once. To
      // wait for a new message of a kind already received, call Clear first.
      for (auto& m : taken_)
        if (m.message == msg) return m;
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      // The wait is cut into 50 ms pieces so that the deadline is looked at even when nothing
      // arrives.
      win::WaitMessage(50);
    }
  }
  // Gives copies of the messages, while the records behind their wparam still belong to the sink.
  // Pointers taken from them hold until Clear or the end of the sink.
  std::vector<win::Message> Of(uint32_t msg) {
    Drain();
    std::vector<win::Message> out;
    for (auto& m : taken_)
      if (m.message == msg) out.push_back(m);
    return out;
  }
  // Frees and forgets what arrived so far.
  void Clear() {
    Drain();
    for (auto& m : taken_) FreeRecord(m);
    taken_.clear();
  }
  std::vector<uint32_t> Ids() {
    Drain();
    std::vector<uint32_t> out;
    for (auto& m : taken_) out.push_back(m.message);
    return out;
  }

 private:
  // Five kinds of message carry a record in wparam that the receiver has to free; the others carry
  // nothing to free. A new kind with a record must be added here or it leaks. The message must be
  // forgotten afterwards, or the record would be freed twice.
  static void FreeRecord(const win::Message& m) {
    if (m.message == kMsgSyncFileResult || m.message == kMsgSyncTransferNotice || m.message == kMsgSyncState ||
        m.message == kMsgSyncDeleteReport || m.message == kMsgSyncDeleteQuestion)
      FreeReceiverRecord(reinterpret_cast<void*>(m.wparam));
  }
  win::Hwnd hwnd_ = 0;
  std::vector<win::Message> taken_;
};

// The controller with an open database, a user and the sink as receiver.
class SyncMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database is opened first, since the managers take it from the controller. An ASSERT that
    // fails in SetUp keeps the test body from running, so the tests may rely on everything set
    // here.
    ASSERT_EQ(ctrl_.GetLogInfo()->OpenSyncLogMgr(u"kim", kSyncDatabaseFile), 1);
    stSYNC_LOGIN_INFO login{};
    Put(login.userId, u"kim");
    // The list is separated by colons and written in lower case. The download restriction test
    // relies on "exe" here to refuse a file named tool.EXE.
    Put(login.blockedExtensions, u"exe:bat");
    ctrl_.SetLoginInfo(&login);
    ASSERT_NE(sink_.hwnd(), 0);
    CHVOSyncCtrlTestAccess::SetReceiver(ctrl_, sink_.hwnd());
    // The started flag belongs to the process and not to a controller. Without the reset, a start
    // in an earlier test would show through in the tests that expect a failed start to leave it
    // off.
    SetSyncEngineStarted(0);
    ASSERT_TRUE(WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", u"kim", 1,
                                    plat::reg::kAllAccess));
  }
  // The installed body often captures locals of the test by reference. Left in place, it could run
  // in the next test with references to variables that are gone.
  void TearDown() override { syncmgr_testing::SetSyncThreadBody(nullptr); }

  // The sync id 7 comes back in the records the manager posts, and the tests compare it there.
  static stSYNC_MGR_SETTING Setting(const std::u16string& root) {
    stSYNC_MGR_SETTING s{};
    s.syncId = 7;
    s.alwaysOne = 1;
    s.autoSync = 1;
    Put(s.localRootPath, root);
    return s;
  }
  static void MakeFolder(const std::u16string& path) { std::filesystem::create_directories(synctest::Host(path)); }

  // Members are destroyed in reverse order, so the sink goes before the controller. Managers that
  // are locals of a test body are gone before both, which they need because they hold a pointer to
  // the controller.
  CHVOSyncCtrl ctrl_;
  Sink sink_;
};

// A sync thread that waits for the close state (and counts its wake-ups).
uint32_t WaitForClose(CHVOSyncMgr* mgr) {
  while (mgr->m_nRunState.load() != SYNC_STATE_CLOSE) {
    // Suspending the manager resets the run event, so a suspended thread blocks here without a
    // limit. It gets out only if the stop sets this event too, which the suspend test depends on.
    plat::WaitForObject(mgr->m_hRunEvent, plat::kInfinite);
    // The state may have become close during the wait above, so it is read again before the next
    // wait.
    if (mgr->m_nRunState.load() == SYNC_STATE_CLOSE) break;
    // The limit of 100 ms brings the loop back to the state check even if the stop event is never
    // set.
    plat::WaitForObject(mgr->m_hStopEvent, 100);
  }
  return 0;
}

// ---- InitSyncMgr ----------------------------------------------------------------

TEST_F(SyncMgrTest, StartOnAFolderPostsTheTransferResetAndRunsTheThread) {
  MakeFolder(u"C:\\Sync");
  std::atomic<int> ran{0};
  syncmgr_testing::SetSyncThreadBody([&](CHVOSyncMgr* mgr) {
    ran = 1;
    return WaitForClose(mgr);
  });
  // The manager is made with new because Release takes it over and destroys it, possibly later and
  // on another thread. A local variable must not be handed to Release.
  auto* mgr = new CHVOSyncMgr;
  const stSYNC_MGR_SETTING s = Setting(u"C:\\Sync");
  ASSERT_EQ(mgr->InitSyncMgr(&s, &ctrl_), 1);
  EXPECT_TRUE(IsSyncEngineStarted());
  EXPECT_EQ(mgr->GetSyncRootPath(), u"C:\\Sync");
  EXPECT_EQ(mgr->m_nSyncID, 7);
  EXPECT_EQ(mgr->m_vecWatchFolders, std::vector<std::u16string>{u"C:\\Sync"});
  ASSERT_NE(mgr->m_pMergeRoot, nullptr);
  EXPECT_EQ(mgr->m_pMergeRoot->GetServerResourceKey(), u"top");
  EXPECT_NE(mgr->m_pJobQueue, nullptr);
  auto reset = sink_.Wait(kMsgSyncTransferNotice);
  ASSERT_TRUE(reset);
  int64_t id = 0;
  int32_t kind = 0;
  // The record is read as raw bytes: a 64-bit sync id at offset 0 and a 32-bit kind at offset 8.
  // Copying with memcpy avoids any need for the record's type or alignment.
  std::memcpy(&id, reinterpret_cast<void*>(reset->wparam), 8);
  std::memcpy(&kind, reinterpret_cast<uint8_t*>(reset->wparam) + 8, 4);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(kind, 6);
  // A second start changes nothing.
  const stSYNC_MGR_SETTING other = Setting(u"C:\\Other");
  // A start on a running manager returns 0 and must leave its root alone, even though the new
  // setting names another folder. A null setting is refused in the same way.
  EXPECT_EQ(mgr->InitSyncMgr(&other, &ctrl_), 0);
  EXPECT_EQ(mgr->GetSyncRootPath(), u"C:\\Sync");
  EXPECT_EQ(mgr->InitSyncMgr(nullptr, &ctrl_), 0);
  const auto t0 = std::chrono::steady_clock::now();
  CHVOSyncMgr::Release(mgr);
  // Release waits up to 10 s for the thread before it takes stronger steps. Less than that means
  // the thread ended by itself on the close state, and the count of 0 after it that nothing was
  // left detached.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(CHVOSyncMgr::DetachedManagerCount(), 0);
}

TEST_F(SyncMgrTest, StartFailsWhereTheRootIsUnfit) {
  MakeFolder(u"C:\\Data");
  synctest::Put(u"C:\\Data\\file.txt", "x");
  struct Case {
    const char* what;
    std::u16string root;
    bool notNtfs;
    std::string collected;  // the collector's text of the failure
  };
  // Maps drive S: to /sys, a kernel file system that exists on any usual Linux host and is not
  // NTFS. This gives a folder that is there but must be refused for its volume.
  synctest::ScopedEnv sysfs("QUENBOX_DRIVE_S", "/sys");
  const Case cases[] = {
      {"missing root", u"C:\\NotThere", false, "InitSyncMgr FALSE ExistDir,path=C:\\NotThere"},
      {"a file", u"C:\\Data\\file.txt", false, "InitSyncMgr FALSE ExistDir,path=C:\\Data\\file.txt"},
      {"foreign volume", u"S:\\kernel", true, "CheckSyncRootFolderIsNTFS  FALSE ,path=S:\\kernel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logtest::RecordingCollector collector;
    sink_.Drain();
    // The sink keeps its messages over all the cases, so each case compares the growth of the
    // count and not the count itself.
    size_t before = sink_.Of(kMsgSyncRootNotNtfs).size();
    CHVOSyncMgr mgr;
    const stSYNC_MGR_SETTING s = Setting(c.root);
    EXPECT_EQ(mgr.InitSyncMgr(&s, &ctrl_), 0);
    EXPECT_FALSE(mgr.m_hSyncThread);  // no thread, no events
    EXPECT_FALSE(mgr.m_hJobEvent);
    EXPECT_NE(mgr.m_pMergeRoot, nullptr);  // left to the destructor
    EXPECT_EQ(sink_.Of(kMsgSyncRootNotNtfs).size() - before, c.notNtfs ? 1u : 0u);
    EXPECT_FALSE(IsSyncEngineStarted());
    // The collector works asynchronously. Without the flush the text could still be under way when
    // Has looks for it.
    plat::collector::Flush(10000);
    EXPECT_TRUE(collector.Has(c.collected));
    // Only a root that passed the file-system test was registered.
    EXPECT_EQ(mgr.m_vecWatchFolders.size(), c.root == u"C:\\Data\\file.txt" ? 1u : 0u);
  }
}

TEST_F(SyncMgrTest, ARootThatFillsItsFieldIsRefused) {
  CHVOSyncMgr mgr;
  stSYNC_MGR_SETTING s = Setting(u"");
  // All characters of the field are set, so no terminator is left. Reading the path as an ordinary
  // string would run past the field.
  std::fill(std::begin(s.localRootPath), std::end(s.localRootPath), u'a');
  EXPECT_EQ(mgr.InitSyncMgr(&s, &ctrl_), 0);
  // This refusal comes before the merge tree is made, unlike the failures of the test before,
  // where a root is left to the destructor.
  EXPECT_EQ(mgr.m_pMergeRoot, nullptr);
  EXPECT_EQ(mgr.GetSyncRootPath(), u"");
}

TEST_F(SyncMgrTest, FilesRemovedByTheRegistrationStopTheStartAndClearTheTables) {
  MakeFolder(u"C:\\Sync");
  CSyncLogInfo* db = ctrl_.GetLogInfo();
  ASSERT_EQ(db->SetSyncConfig(u"C:\\Sync"), 0);
  SYNC_LOG_INFO row;
  // The row stands in the table before the start, so that its absence afterwards shows that the
  // table was cleared and not that it was empty all along.
  Put(row.file_name, u"C:\\Sync\\. Personal_Root\\kept.txt");
  Put(row.relative_path, u"\\. Personal_Root\\kept.txt");
  ASSERT_EQ(db->SetSyncInfo(row), 0);
  // A registration that took 100 items away (the provider's count after it).
  for (int i = 0; i < 100; ++i) synctest::Put(u"C:\\Gone\\f" + plat::Utf8To16(std::to_string(i)), "x");
  // Before takes the count with 100 files in the folder and After takes it with none, so 100 items
  // count as deleted. The result is kept outside any manager, which is why InitSyncMgr sees it and
  // why the test measures the empty folder again at its end.
  CheckItemByRegisterSyncFolder::Before(u"C:\\Gone");
  std::filesystem::remove_all(synctest::Host(u"C:\\Gone"));
  std::filesystem::create_directories(synctest::Host(u"C:\\Gone"));
  CheckItemByRegisterSyncFolder::After(u"C:\\Gone");
  ASSERT_TRUE(CheckItemByRegisterSyncFolder::FilesDeleted());

  CHVOSyncMgr mgr;
  const stSYNC_MGR_SETTING s = Setting(u"C:\\Sync");
  EXPECT_EQ(mgr.InitSyncMgr(&s, &ctrl_), 0);
  EXPECT_FALSE(mgr.m_hSyncThread);
  // The receiver is told once of the removed files, and no thread is started: the sync must not
  // take the missing files for deletions by the user.
  EXPECT_EQ(sink_.Of(kMsgSyncRegisterRemovedFiles).size(), 1u);
  SYNC_LOG_INFO back;
  EXPECT_NE(db->GetSyncInfo(u"C:\\Sync\\. Personal_Root\\kept.txt", back), 0);  // the table was cleared
  CheckItemByRegisterSyncFolder::Before(u"C:\\Gone");  // measured afresh: nothing lost
}

// A first sync unlinks the folder registered before only when the sync
// folder changed: the folder of the settings before today's against
// today's. The one selected folder of today's settings ("\\. Personal_Root")
// is no sync folder: a start with the same folder keeps the root's
// registration, and the placeholder records (pins included) with it.
TEST_F(SyncMgrTest, AFirstSyncUnlinksTheOldFolderOnlyWhenTheSyncFolderChanged) {
  CSyncConfigManager& cfg = CSyncConfigManager::Instance();
  cfg.SetSyncLogInfo(ctrl_.GetLogInfo());
  syncmgr_testing::SetSyncThreadBody([](CHVOSyncMgr* mgr) { return WaitForClose(mgr); });
  struct Case {
    const char* what;
    std::u16string before;
    bool unlinks;
  };
  for (const Case& c : {Case{"the same folder", u"C:\\Sync", false}, Case{"another folder", u"C:\\Old", true}}) {
    SCOPED_TRACE(c.what);
    MakeFolder(u"C:\\Sync");
    stSYNC_SETTING_FILTER personal;
    Put(personal.localpath, u"\\. Personal_Root");
    Put(personal.server_path, u"/. Personal_Root");
    Put(personal.file_resourcekey, u"root");
    // Two settings are saved in turn. The first becomes the one before today's and the second
    // today's, and the start compares the two folders: C:\Sync with C:\Sync unlinks nothing,
    // C:\Old with C:\Sync unlinks the old one.
    for (const std::u16string& folder : {c.before, std::u16string(u"C:\\Sync")}) {
      stSYNC_SETTING st{};
      Put(st.localRootPath, folder);
      st.selectType = 2;
      st.itemCount = 1;
      // The setting only points at the item, so personal has to live until ReUpdateSyncConfig has
      // returned.
      st.items = &personal;
      ASSERT_EQ(cfg.ReUpdateSyncConfig(&st), 1);
    }
    logtest::RecordingCollector collector;
    auto* mgr = new CHVOSyncMgr;
    stSYNC_MGR_SETTING s = Setting(u"C:\\Sync");
    s.firstSync = 1;
    ASSERT_EQ(mgr->InitSyncMgr(&s, &ctrl_), 1);
    // Release ends the thread before the collector is read, so that what the start reported is
    // complete when the flush begins.
    CHVOSyncMgr::Release(mgr);
    plat::collector::Flush(10000);
    EXPECT_EQ(collector.Has("[Unlink]Local Path Change"), c.unlinks);
    if (c.unlinks) {
      EXPECT_TRUE(collector.Has("[Unlink]Local Path Change,Old=>" + plat::Utf16To8(c.before) + ",New=>C:\\Sync"));
    }
  }
  // The configuration manager is a singleton, while its database belongs to this test's
  // controller. Without this line it would keep a pointer to a database that is about to go.
  cfg.SetSyncLogInfo(nullptr);
  cfg.ClearLists();
}

// ---- Suspend, resume, pause and stop -------------------------------------------

TEST_F(SyncMgrTest, ASuspendedManagerStopsWhenDestroyed) {
  MakeFolder(u"C:\\Sync");
  syncmgr_testing::SetSyncThreadBody(WaitForClose);
  auto mgr = std::make_unique<CHVOSyncMgr>();
  const stSYNC_MGR_SETTING s = Setting(u"C:\\Sync");
  ASSERT_EQ(mgr->InitSyncMgr(&s, &ctrl_), 1);
  mgr->SuspendSync();
  EXPECT_EQ(mgr->m_bSuspended.load(), 1);
  // A wait of 0 ms only asks for the event's state: kWaitTimeout means reset, so the thread is
  // held, and 0 after the resume means set.
  EXPECT_EQ(plat::WaitForObject(mgr->m_hRunEvent, 0), plat::kWaitTimeout);
  mgr->ResumeSync();
  EXPECT_EQ(plat::WaitForObject(mgr->m_hRunEvent, 0), 0u);
  // Suspended once more, the thread sits in its unlimited wait on the run event. The destructor
  // has to wake it, or the join would use up its time limit and the 10 s check would fail.
  mgr->SuspendSync();
  const auto t0 = std::chrono::steady_clock::now();
  mgr.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST_F(SyncMgrTest, PauseAndResumeAskForARerun) {
  MakeFolder(u"C:\\Sync");
  // Declared before the manager and therefore destroyed after it. The thread uses the counter
  // until the manager's destructor has stopped it.
  std::atomic<int> reruns{0};
  syncmgr_testing::SetSyncThreadBody([&](CHVOSyncMgr* mgr) {
    // Plays the monitoring loop: a wake-up that finds the restart flag reruns.
    while (mgr->m_nRunState.load() != SYNC_STATE_CLOSE) {
      plat::WaitForObject(mgr->m_hJobEvent, 100);
      // The exchange reads and clears the flag in one step. A request that arrives right after it
      // stays set for the next turn, and one request cannot be counted twice.
      if (mgr->m_bRerun.exchange(0)) {
        ++reruns;
        mgr->m_bMonitoring = 1;
      }
    }
    return 0u;
  });
  CHVOSyncMgr mgr;
  const stSYNC_MGR_SETTING s = Setting(u"C:\\Sync");
  ASSERT_EQ(mgr.InitSyncMgr(&s, &ctrl_), 1);
  mgr.m_bMonitoring = 1;
  // Switched off by hand, so that IsEnabled after the resume shows that SetAutoSyncState(1)
  // switched the dispatcher on again.
  mgr.m_mergeDispatcher.SetEnabled(false);
  mgr.SetAutoSyncState(0);
  EXPECT_EQ(mgr.m_bFullSync.load(), 0);
  // The pause alone asks for no rerun; the flag is raised by the resume. This is why the loop
  // below expects exactly one.
  EXPECT_EQ(mgr.m_bRerun.load(), 0);
  EXPECT_EQ(mgr.GetDownloadRestriction(u"C:\\Sync\\a.txt"), 4);  // paused: no downloads
  mgr.SetAutoSyncState(1);
  EXPECT_EQ(mgr.m_bFullSync.load(), 1);
  EXPECT_TRUE(mgr.m_mergeDispatcher.IsEnabled());
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (reruns.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(reruns.load(), 1);
}

TEST_F(SyncMgrTest, WorkersIgnoreItemsAfterTheStopAndAStopEndsAPassAtOnce) {
  CHVOSyncMgr mgr;
  // The stop works on a manager that was never started. Both workers must then drop new items at
  // once, since nobody would take them from the queue any more.
  mgr.StopSync();
  mgr.m_pendingWorker.Add(u"\\a");
  mgr.m_extraInfoWorker.Add({u"C:\\Sync\\a", 1});
  EXPECT_EQ(mgr.m_pendingWorker.QueuedCount(), 0u);
  EXPECT_EQ(mgr.m_extraInfoWorker.QueuedCount(), 0u);

  // A pass in progress: the stop does not wait for the worker's pause.
  std::atomic<int> passes{0};
  CQueuedWorker<std::u16string>* self = nullptr;
  // Returning false keeps the item, so the worker tries it again after its pause of 3,000 ms.
  CQueuedWorker<std::u16string> worker([&](const std::u16string&) {
    ++passes;
    return false;  // never done: the worker pauses 3,000 ms between passes
  });
  self = &worker;
  worker.Add(u"x");
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (passes.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  const auto t0 = std::chrono::steady_clock::now();
  self->Stop();
  // The limit lies below the pause of 3,000 ms, so the check passes only if Stop cuts the pause
  // short and does not wait for it to run out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_TRUE(worker.IsStopped());
}

TEST_F(SyncMgrTest, AThreadThatOutlivesTheStopOwnsItsManager) {
  MakeFolder(u"C:\\Sync");
  std::atomic<bool> release{false};
  std::atomic<int> sawClose{0};
  // This body ignores the close state until the test lets it go. It outlasts both waits of
  // Release, which forces the case where the manager cannot be destroyed by its caller.
  syncmgr_testing::SetSyncThreadBody([&](CHVOSyncMgr* mgr) {
    while (!release.load()) std::this_thread::sleep_for(5ms);
    // The manager is still whole: its state and tree are readable.
    sawClose = mgr->m_nRunState.load() == SYNC_STATE_CLOSE && mgr->m_pMergeRoot ? 1 : 0;
    return 0u;
  });
  auto* mgr = new CHVOSyncMgr;
  const stSYNC_MGR_SETTING s = Setting(u"C:\\Sync");
  ASSERT_EQ(mgr->InitSyncMgr(&s, &ctrl_), 1);
  CHVOSyncMgr::Release(mgr);  // 10 s, the connections closed, 10 s more
  // Release has returned although the thread still runs. Ownership has passed to the thread, and
  // both the manager class and the controller count one manager left behind. From here on the test
  // must not use mgr.
  EXPECT_EQ(CHVOSyncMgr::DetachedManagerCount(), 1);
  EXPECT_EQ(ctrl_.DetachedManagerCount(), 1);
  release = true;
  EXPECT_TRUE(CHVOSyncMgr::WaitDetachedManagers(10000));
  EXPECT_EQ(sawClose.load(), 1);
  const auto end = std::chrono::steady_clock::now() + 10s;
  // The controller keeps its own count, which may fall a little after the class's, so it is polled
  // and not read once.
  while (ctrl_.DetachedManagerCount() != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ctrl_.DetachedManagerCount(), 0);
}

// ---- Queries ----------------------------------------------------------------------

TEST(SyncMgrQueries, FreeSpaceKeeps100MiB) {
  constexpr uint64_t kReserve = 104857600;
  struct Case {
    uint64_t free, needed;
    bool ok;
  } cases[] = {
      {kReserve, 0, false},        {kReserve, 1, false},         {kReserve + 1, 0, true},
      {kReserve + 10, 10, true},   {kReserve + 10, 11, false},   {0, 0, false},
      {UINT64_MAX, UINT64_MAX - kReserve, true},
  };
  // Free space must exceed the reserve, and what is above the reserve must cover the need. With 10
  // bytes above it, a need of 10 passes and 11 fails; with free space equal to the reserve even a
  // need of 0 fails. The last row reaches exactly UINT64_MAX as need plus reserve, the largest sum
  // that does not overflow.
  for (const Case& c : cases)
    EXPECT_EQ(CHVOSyncMgr::FreeSpaceSuffices(c.free, c.needed), c.ok) << c.free << " " << c.needed;
  CHVOSyncMgr mgr;
  EXPECT_FALSE(mgr.HasEnoughFreeSpace(0));  // no tree yet
}

// A tree: root \. Personal_Root\A\B\f.txt, with the root at C:\Sync.
struct Tree {
  // Replaces any tree the manager holds. The manager owns the nodes and this struct keeps plain
  // pointers, so a Tree is usable only while its manager lives and keeps this root.
  explicit Tree(CHVOSyncMgr& mgr) {
    mgr.m_pMergeRoot = std::make_unique<CMergeRootDir>(u"C:\\Sync");
    root = mgr.m_pMergeRoot.get();
    personal = root->AddSubDir(u". Personal_Root", 0, CMergeBase::kSourceLocal, u"kp");
    a = personal->AddSubDir(u"A", 0, CMergeBase::kSourceLocal, u"ka");
    b = a->AddSubDir(u"B", 0, CMergeBase::kSourceLocal, u"kb");
    f = b->AddSubFile(u"f.txt", 3, 0, CMergeBase::kSourceLocal, u"kf", 0);
    // Every node starts as synced. The ancestors' job and failure counters are then 0, and the
    // tests can state them as plain numbers.
    for (CMergeBase* i : std::initializer_list<CMergeBase*>{personal, a, b, f}) i->SetSyncState(FILE_SYNC_SUCCESS);
    root->SetSyncState(FILE_SYNC_SUCCESS);
  }
  CMergeRootDir* root;
  CMergeDir *personal, *a, *b;
  CMergeFile* f;
};

TEST_F(SyncMgrTest, LockedByAnotherUserComparesTheOwnerExactly) {
  CHVOSyncMgr mgr;
  const stSYNC_MGR_SETTING s = Setting(u"C:\\Nowhere");
  mgr.InitSyncMgr(&s, &ctrl_);  // fails at the folder test, with the controller kept
  // The tree goes in after the start, because a start that fails at the folder test leaves a merge
  // root of its own, which this one replaces.
  Tree t(mgr);
  EXPECT_FALSE(mgr.IsLockedByOtherUser(nullptr));
  EXPECT_FALSE(mgr.IsLockedByOtherUser(t.a));
  EXPECT_FALSE(mgr.IsLockedByOtherUser(t.f));  // not locked
  t.f->SetServerFlags(kItemFlagLocked);
  t.f->SetLockOwner(u"kim");
  EXPECT_FALSE(mgr.IsLockedByOtherUser(t.f));
  // The login is "kim", so "Kim" counts as another user: the owner is compared with regard to
  // letter case, unlike paths and extensions in this class.
  t.f->SetLockOwner(u"Kim");
  EXPECT_TRUE(mgr.IsLockedByOtherUser(t.f));
}

TEST_F(SyncMgrTest, DownloadRestrictionByStateFlagsAndExtension) {
  CHVOSyncMgr mgr;
  const stSYNC_MGR_SETTING s = Setting(u"C:\\Nowhere");
  mgr.InitSyncMgr(&s, &ctrl_);
  Tree t(mgr);
  // The extension is in capitals while the blocked list says "exe", so the result 2 below also
  // shows that letter case does not matter.
  CMergeFile* exe = t.b->AddSubFile(u"tool.EXE", 1, 0, CMergeBase::kSourceLocal, u"ke", 0);
  ASSERT_NE(exe, nullptr);
  EXPECT_EQ(mgr.GetDownloadRestriction(u"C:\\Sync\\. Personal_Root\\A\\B\\f.txt"), 0);
  t.f->SetServerFlags(kItemFlagMalware);
  EXPECT_EQ(mgr.GetDownloadRestriction(u"C:\\Sync\\. Personal_Root\\A\\B\\f.txt"), 1);
  EXPECT_EQ(mgr.GetDownloadRestriction(u"C:\\Sync\\. Personal_Root\\A\\B\\tool.EXE"), 2);
  EXPECT_EQ(mgr.GetDownloadRestriction(u"C:\\Sync\\. Personal_Root\\A\\B"), 0);  // a folder
  mgr.m_bSuspended = 1;  // before the monitoring stage
  // Being suspended outranks the extension: the same file gave 2 before and gives 4 now.
  EXPECT_EQ(mgr.GetDownloadRestriction(u"C:\\Sync\\. Personal_Root\\A\\B\\tool.EXE"), 4);
  mgr.m_bMonitoring = 1;  // monitoring with auto-sync on
  // The manager is still marked suspended, but in the monitoring stage with auto-sync on this no
  // longer counts. The file falls back to its own reason, the malware flag, which gives 1.
  EXPECT_EQ(mgr.GetDownloadRestriction(u"C:\\Sync\\. Personal_Root\\A\\B\\f.txt"), 1);
}

TEST(SyncMgrQueries, ReadyCountLeavesOutOfficeTemporaryNames) {
  CHVOSyncMgr mgr;
  mgr.m_onDemandPaths[u"\\. Personal_Root\\a.docx"] = 1;
  mgr.m_onDemandPaths[u"\\. Personal_Root\\~$a.docx"] = 1;
  mgr.m_onDemandPaths[u"\\. Personal_Root\\B\\c.tmp"] = 1;
  mgr.m_onDemandPaths[u"\\. Personal_Root\\B"] = 1;
  // Of the four paths "~$a.docx" and "c.tmp" are left out as temporary names. The document and the
  // folder B remain, which makes 2.
  EXPECT_EQ(mgr.GetReadyCount(), 2);
  // The set orders without regard to case.
  mgr.m_onDemandPaths[u"\\. PERSONAL_ROOT\\B"] = 2;
  EXPECT_EQ(mgr.m_onDemandPaths.size(), 4u);
}

TEST(SyncMgrQueries, EmptyFolderMayHoldItsDesktopIni) {
  std::filesystem::create_directories(synctest::Host(u"C:\\E1"));
  CHVOSyncMgr mgr;
  EXPECT_TRUE(mgr.IsEmptyFolder(u"C:\\E1"));
  synctest::Put(u"C:\\E1\\desktop.ini", "x");
  EXPECT_TRUE(mgr.IsEmptyFolder(u"C:\\E1"));
  // The name must match as a whole. A name that merely begins with desktop.ini is a file like any
  // other, and the folder is no longer empty.
  synctest::Put(u"C:\\E1\\desktop.ini.bak", "x");
  EXPECT_FALSE(mgr.IsEmptyFolder(u"C:\\E1"));
}

// ---- Lookups ----------------------------------------------------------------------

TEST(SyncMgrLookups, PathsWithEitherSeparatorAndTheRootPrefix) {
  CHVOSyncMgr mgr;
  Tree t(mgr);
  // The two lookups answer different questions. GetMergeItemByPath gives the node the path names,
  // FindMergeItem the folder that holds it; the root has no holder and gives itself. A path with
  // an unknown folder or a ".." step gives null from both, as does C:\SyncOther, which shares only
  // letters with the root C:\Sync.
  struct Case {
    std::u16string path;
    CMergeBase* item;   // GetMergeItemByPath
    CMergeDir* holder;  // FindMergeItem
  } cases[] = {
      {u"\\", t.root, t.root},
      {u"/", t.root, t.root},
      {u"\\. Personal_Root\\A", t.a, t.personal},
      {u"/. Personal_Root/a", t.a, t.personal},
      {u"\\. personal_root\\A\\B\\F.TXT", t.f, t.b},
      {u"C:\\Sync\\. Personal_Root\\A\\B\\f.txt", t.f, t.b},
      {u"c:\\sync\\. Personal_Root\\A\\", t.a, t.personal},
      {u"\\. Personal_Root\\A\\..\\A", nullptr, nullptr},
      {u"\\. Personal_Root\\X\\f.txt", nullptr, nullptr},
      {u"C:\\SyncOther\\. Personal_Root\\A", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    EXPECT_EQ(mgr.GetMergeItemByPath(c.path), c.item);
    // The second argument 0 makes the walk look only, so that a missing folder gives null and is
    // not created.
    EXPECT_EQ(mgr.FindMergeItem(c.path, 0, 2), c.holder);
  }
  EXPECT_EQ(mgr.FindMergeDir(u"\\", 0, 2), t.root);
  EXPECT_EQ(mgr.FindMergeDir(u"\\. Personal_Root\\A\\B", 0, 2), t.b);
  EXPECT_EQ(mgr.FindMergeDir(u"\\. Personal_Root\\A\\B\\f.txt", 0, 2), nullptr);  // a file
  EXPECT_EQ(mgr.FindMergeFile(u"\\. Personal_Root\\A\\B\\f.txt", 0, 2), t.f);
  EXPECT_EQ(mgr.FindMergeFile(u"\\. Personal_Root\\A\\B", 0, 2), nullptr);  // a folder
  // Creating walks add the missing folders for the source.
  CMergeDir* made = mgr.FindMergeItem(u"\\. Personal_Root\\N\\M\\x.txt", 1, CMergeBase::kSourceServer);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetName(), u"M");
  EXPECT_TRUE(made->ExistsIn(CMergeBase::kSourceServer));
  EXPECT_EQ(mgr.GetMergeItemByPath(u"\\. Personal_Root\\N\\M"), made);
}

// The lookup from a known node answers every path as the whole lookup does,
// whatever the two paths share: forms with "/" or a trailing separator, the
// root's prefix in either form, letter case, targets above, beside and
// below the known node, a name the table keys apart from the item's own.
TEST(SyncMgrLookups, TheLookupNearAKnownNodeAnswersAsTheWholeOne) {
  CHVOSyncMgr mgr;
  Tree t(mgr);
  CMergeDir* c = t.a->AddSubDir(u"C", 0, CMergeBase::kSourceLocal, u"kc");
  CMergeDir* d = t.b->AddSubDir(u"D", 0, CMergeBase::kSourceLocal, u"kd");
  d->AddSubFile(u"g.txt", 1, 0, CMergeBase::kSourceLocal, u"kg", 0);
  t.b->AddSubFile(u"h.txt", 1, 0, CMergeBase::kSourceLocal, u"kh", 0);
  c->AddSubFile(u"old.txt", 1, 0, CMergeBase::kSourceLocal, u"ko", 0);
  // The child is now found under new.txt, while its own name still says old.txt. A lookup that
  // goes up by comparing node names instead of keys would answer differently here.
  ASSERT_EQ(c->RenameChild(u"old.txt", u"new.txt"), 1);  // keyed under the new name, named by the old
  t.root->AddSubDir(u". Group_Root", 0, CMergeBase::kSourceLocal, u"kg")->AddSubDir(u"T", 0, 1, u"kt");
  const std::u16string knowns[] = {
      u"C:\\Sync\\. Personal_Root\\A\\B\\f.txt", u"\\. Personal_Root\\A\\B\\f.txt",
      u"C:\\Sync\\. Personal_Root\\A\\B\\D\\g.txt", u"c:\\sync\\. personal_root\\a\\b",
      u"C:\\Sync\\. Personal_Root", u"C:\\Sync\\. Personal_Root\\A\\C\\new.txt"};
  const std::u16string paths[] = {
      u"C:\\Sync\\. Personal_Root\\A\\B", u"C:\\Sync\\. Personal_Root\\A\\C", u"C:\\Sync\\. Personal_Root\\A",
      u"C:\\Sync\\. Personal_Root\\A\\B\\h.txt", u"C:\\Sync\\. Personal_Root\\A\\B\\D\\g.txt",
      u"C:\\Sync\\. Personal_Root\\A\\Bx", u"C:\\Sync\\. Personal_Root\\a\\b\\F.TXT",
      u"C:\\Sync\\. Personal_Root\\A\\B\\", u"C:\\Sync\\. Personal_Root/A/C", u"C:\\Sync\\. Group_Root\\T",
      u"C:\\Sync\\. Personal_Root\\A\\..\\A\\B", u"C:\\Sync\\. Personal_Root\\A\\\\B",
      u"C:\\Sync2\\. Personal_Root\\A", u"C:\\SyncX. Personal_Root\\A", u"\\. Personal_Root\\A\\C",
      u"\\. Personal_Root\\A\\B\\D", u"C:\\Sync\\. Personal_Root\\A\\C\\new.txt",
      u"C:\\Sync\\. Personal_Root\\A\\C\\old.txt", u"C:\\Sync\\. Personal_Root\\A\\B\\X\\y"};
  int found = 0;
  for (const std::u16string& known : knowns) {
    // The near lookup takes a node together with the path that led to it. The two must belong
    // together, since the shared part of both paths tells how far to climb from the node.
    CMergeBase* node = mgr.GetMergeItemByPath(known);
    ASSERT_NE(node, nullptr) << std::string(known.begin(), known.end());
    for (const std::u16string& path : paths) {
      SCOPED_TRACE(std::string(known.begin(), known.end()) + " -> " + std::string(path.begin(), path.end()));
      CMergeBase* whole = mgr.GetMergeItemByPath(path);
      // The whole lookup is the measure, null included, so paths that name nothing must give null
      // from the near lookup as well.
      EXPECT_EQ(mgr.GetMergeItemByPathNear(path, node, known), whole);
      if (whole) ++found;
    }
  }
  // Six known paths and 19 targets make 114 comparisons. Without this floor the test would also
  // pass if both lookups found nothing at all.
  EXPECT_GT(found, 40);  // most paths name a node
}

TEST(SyncMgrLookups, IconStateOfEachState) {
  CHVOSyncMgr mgr;
  Tree t(mgr);
  struct Case {
    FILE_SYNC state;
    int32_t file, folder;
  } cases[] = {
      {FILE_SYNC_UNDETERMINED, 2, 2}, {FILE_SYNC_SUCCESS, 0, 0}, {FILE_SYNC_FAIL, 1, 1},
      {FILE_SYNC_SCHEDULE, 2, 2},     {FILE_SYNC_PENDING, 4, 4}, {static_cast<FILE_SYNC>(9), -1, -1},
  };
  for (const Case& c : cases) {
    t.f->SetSyncState(c.state);
    t.b->SetSyncState(c.state);
    EXPECT_EQ(mgr.GetIconState(t.f), c.file) << c.state;
  }
  // Both nodes go back to synced, so that what the folder shows next comes from its counters
  // alone. SetSyncState changes just the node, while UpdateFileSyncStateAndStatistics also changes
  // the counters of the folders above.
  t.f->SetSyncState(FILE_SYNC_SUCCESS);
  t.b->SetSyncState(FILE_SYNC_SUCCESS);
  mgr.UpdateFileSyncStateAndStatistics(t.f, FILE_SYNC_FAIL, SCHEDULE_UPLOAD);
  // Folder B is itself synced; its error icon comes from the one failed file counted below it.
  EXPECT_EQ(mgr.GetIconState(t.b), 1);  // a failure below
  mgr.UpdateFileSyncStateAndStatistics(t.f, FILE_SYNC_SCHEDULE, SCHEDULE_UPLOAD);
  EXPECT_EQ(mgr.GetIconState(t.b), 2);  // a job below wins
  EXPECT_EQ(mgr.GetIconState(nullptr), -1);
}

// ---- State transitions --------------------------------------------------------------

TEST(SyncMgrResults, StatePathsKeepTheAncestorsCounters) {
  // A scheduled and a pending item both count as one job, a failed one as one failure, and a
  // synced or undetermined one as neither. Going from pending to failed thus takes the job off and
  // adds the failure: 1 and 0 become 0 and 1.
  struct Step {
    FILE_SYNC state;
    int32_t jobs, failed;  // the counters of every ancestor afterwards
  };
  struct Path {
    const char* what;
    std::vector<Step> steps;
  } paths[] = {
      {"schedule then success", {{FILE_SYNC_SCHEDULE, 1, 0}, {FILE_SYNC_SUCCESS, 0, 0}}},
      {"failed then scheduled again", {{FILE_SYNC_FAIL, 0, 1}, {FILE_SYNC_SCHEDULE, 1, 0}, {FILE_SYNC_FAIL, 0, 1}}},
      {"scheduled, pending, success", {{FILE_SYNC_SCHEDULE, 1, 0}, {FILE_SYNC_PENDING, 1, 0}, {FILE_SYNC_SUCCESS, 0, 0}}},
      {"pending, scheduled, success", {{FILE_SYNC_PENDING, 1, 0}, {FILE_SYNC_SCHEDULE, 1, 0}, {FILE_SYNC_SUCCESS, 0, 0}}},
      {"pending then failed", {{FILE_SYNC_PENDING, 1, 0}, {FILE_SYNC_FAIL, 0, 1}, {FILE_SYNC_UNDETERMINED, 0, 0}}},
      {"undetermined to success", {{FILE_SYNC_UNDETERMINED, 0, 0}, {FILE_SYNC_SUCCESS, 0, 0}}},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.what);
    for (bool folder : {false, true}) {
      // Each run gets a new manager and tree, so the counters start at 0 and no path builds on
      // what the last one left.
      CHVOSyncMgr mgr;
      Tree t(mgr);
      // The folder runs need an item below B, so that B, A, the personal root and the tree's root
      // are its ancestors, just as they are for f.txt.
      CMergeDir* sub = t.b->AddSubDir(u"S", 0, CMergeBase::kSourceLocal, u"ks");
      sub->SetSyncState(FILE_SYNC_SUCCESS);
      for (const Step& s : p.steps) {
        if (folder)
          mgr.UpdateDirSyncStateAndStatistics(sub, s.state, SCHEDULE_DOWNLOAD);
        else
          mgr.UpdateFileSyncStateAndStatistics(t.f, s.state, SCHEDULE_UPLOAD);
        for (CMergeDir* d : {t.b, t.a, t.personal, static_cast<CMergeDir*>(t.root)}) {
          const MERGE_STATISTICS& st = d->GetStatistics();
          EXPECT_EQ(folder ? st.tdj : st.tfj, s.jobs) << plat::Utf16To8(d->GetName()) << " after " << s.state;
          EXPECT_EQ(folder ? st.tdf : st.tff, s.failed) << plat::Utf16To8(d->GetName()) << " after " << s.state;
          // The counters of the other kind must stay at 0: a file never counts as a folder job,
          // nor a folder as a file job.
          EXPECT_EQ(folder ? st.tfj : st.tdj, 0);
        }
      }
    }
  }
}

TEST(SyncMgrResults, TheSameStateAndActionChangeNothing) {
  CHVOSyncMgr mgr;
  Tree t(mgr);
  mgr.UpdateFileSyncStateAndStatistics(t.f, FILE_SYNC_SCHEDULE, SCHEDULE_UPLOAD);
  // The repeated call must not count the job again. Without that test the counter would read 2,
  // and one later success would leave it at 1 for good.
  mgr.UpdateFileSyncStateAndStatistics(t.f, FILE_SYNC_SCHEDULE, SCHEDULE_UPLOAD);
  EXPECT_EQ(t.b->GetStatistics().tfj, 1);
  // With the state unchanged only the action is replaced. The job is already counted, so the
  // counter stays at 1.
  mgr.UpdateFileSyncStateAndStatistics(t.f, FILE_SYNC_SCHEDULE, SCHEDULE_DOWNLOAD);  // the action only
  EXPECT_EQ(t.b->GetStatistics().tfj, 1);
  EXPECT_EQ(t.f->GetSchedule(), SCHEDULE_DOWNLOAD);
  // A removed pending child takes its job along.
  mgr.UpdateFileSyncStateAndStatistics(t.f, FILE_SYNC_PENDING, SCHEDULE_UPLOAD);
  t.b->DeleteChild(u"f.txt");
  EXPECT_EQ(t.root->GetStatistics().tfj, 0);
}

// ---- Result records, icons, sync.log -------------------------------------------------

TEST_F(SyncMgrTest, ResultRecordsReachTheReceiver) {
  CHVOSyncMgr mgr;
  const stSYNC_MGR_SETTING s = Setting(u"C:\\Nowhere");
  mgr.InitSyncMgr(&s, &ctrl_);
  sink_.Drain();
  Tree t(mgr);
  // 600 characters do not fit the record's text field. The check below expects 511, the field's
  // 512 less the terminator.
  const std::u16string longText(600, u'm');
  mgr.ReportSyncResult(u"\\. Personal_Root\\a.txt", 0, SCHEDULE_UPLOAD, SYNC_RES_SERVER_IO_ERROR, 7, 1058,
                       longText.c_str());
  mgr.ReportItemResult(t.f, FILE_SYNC_FAIL, SCHEDULE_DOWNLOAD, SYNC_RES_NOT_EXIST, 2, 0, nullptr);
  mgr.ReportItemResult(t.a, FILE_SYNC_PENDING, SCHEDULE_DOWNLOAD, SYNC_RES_SUCCESS, 0, 0, nullptr);  // no record
  auto results = sink_.Of(kMsgSyncFileResult);
  // Three reports give two records. The pending item changes its state, checked below, but the
  // receiver hears nothing of it.
  ASSERT_EQ(results.size(), 2u);
  const auto* first = reinterpret_cast<const stSYNC_FILE_RES*>(results[0].wparam);
  EXPECT_EQ(first->syncId, 7);
  EXPECT_EQ(std::u16string(first->path), u"\\. Personal_Root\\a.txt");
  EXPECT_EQ(first->action, SCHEDULE_UPLOAD);
  EXPECT_EQ(first->result, SYNC_RES_SERVER_IO_ERROR);
  EXPECT_EQ(first->transErr, 7);
  EXPECT_EQ(first->subErr, 1058);
  EXPECT_EQ(std::u16string(first->text), std::u16string(511, u'm'));
  const auto* second = reinterpret_cast<const stSYNC_FILE_RES*>(results[1].wparam);
  // The caller passes only the node. The path in the record is put together from the tree and is
  // relative to the sync root.
  EXPECT_EQ(std::u16string(second->path), u"\\. Personal_Root\\A\\B\\f.txt");
  EXPECT_EQ(second->text[0], 0);
  EXPECT_EQ(t.f->GetSyncState(), FILE_SYNC_FAIL);
  // A reported result ends the item's action, so the schedule goes back to none although the
  // download failed.
  EXPECT_EQ(t.f->GetSchedule(), SCHEDULE_NO);
  EXPECT_EQ(t.a->GetSyncState(), FILE_SYNC_PENDING);
  // Closing: nothing is posted any more.
  mgr.m_nRunState = SYNC_STATE_CLOSE;
  mgr.ReportSyncResult(u"\\x", 0, 0, 1, 0, 0, nullptr);
  mgr.SendSyncState(7, 0);
  // The sink keeps what it has seen, so an unchanged count of 2 means that the call after the
  // close state posted nothing.
  EXPECT_EQ(sink_.Of(kMsgSyncFileResult).size(), 2u);
  EXPECT_TRUE(sink_.Of(kMsgSyncState).empty());
}

TEST_F(SyncMgrTest, StateNoticesByCode) {
  CHVOSyncMgr mgr;
  const stSYNC_MGR_SETTING s = Setting(u"C:\\Nowhere");
  mgr.InitSyncMgr(&s, &ctrl_);
  mgr.m_onDemandPaths[u"\\a"] = 1;
  mgr.SendSyncState(2, 1);
  mgr.SendSyncState(8, 0);
  mgr.m_bFullSync = 0;
  mgr.SendSyncState(4, 0);  // only while auto-sync
  mgr.SendSyncState(5, 0);
  mgr.m_bFullSync = 1;
  mgr.SendSyncState(5, 0);
  auto states = sink_.Of(kMsgSyncState);
  // Of the five calls, codes 4 and 5 are dropped while m_bFullSync is 0. What remains is 2, 8 and
  // the second 5, in the order of the calls.
  ASSERT_EQ(states.size(), 3u);
  const auto* a = reinterpret_cast<const stSYNC_STATE*>(states[0].wparam);
  EXPECT_EQ(a->syncId, 7);
  EXPECT_EQ(a->state, 2);
  EXPECT_EQ(a->result, 0);
  const auto* b = reinterpret_cast<const stSYNC_STATE*>(states[1].wparam);
  EXPECT_EQ(b->state, 8);
  // The count is taken from the on-demand set, which holds the single path put in above.
  EXPECT_EQ(b->readyCount, 1);
  EXPECT_EQ(reinterpret_cast<const stSYNC_STATE*>(states[2].wparam)->state, 5);
}

// The icon of a row in the database (-2: no row).
int32_t RowIcon(CSyncLogInfo* db, const std::u16string& path) {
  SYNC_LOG_INFO row;
  // -2 is used for a missing row because -1 and the small numbers from 0 up appear as icon codes
  // in these tests.
  if (db->GetSyncInfo(path.c_str(), row) != 0) return -2;
  return row.sync_state;
}

TEST_F(SyncMgrTest, ErrorIconsSpreadDownAndUpAndClearWhenFixed) {
  CHVOSyncMgr mgr;
  const stSYNC_MGR_SETTING s = Setting(u"C:\\Nowhere");
  mgr.InitSyncMgr(&s, &ctrl_);
  CSyncLogInfo* db = ctrl_.GetLogInfo();
  ASSERT_EQ(db->SetSyncConfig(u"C:\\Sync"), 0);
  Tree t(mgr);
  const std::u16string p = u"C:\\Sync\\. Personal_Root";
  // An error on folder A marks everything below it and every ancestor.
  mgr.LogResult(t.a, 1, 0, nullptr);
  EXPECT_EQ(RowIcon(db, p + u"\\A"), 1);
  EXPECT_EQ(RowIcon(db, p + u"\\A\\B"), 1);
  EXPECT_EQ(RowIcon(db, p + u"\\A\\B\\f.txt"), 1);
  EXPECT_EQ(RowIcon(db, p), 1);
  EXPECT_EQ(RowIcon(db, u"C:\\Sync"), -2);  // never the root's own row
  EXPECT_EQ(t.a->GetLogIconState(), 1);

  // The file fails, then is fixed: the folders follow their counters.
  mgr.UpdateFileSyncStateAndStatistics(t.f, FILE_SYNC_FAIL, SCHEDULE_NO);
  mgr.RefreshErrorIcons(t.b);  // B holds a failure: stays 1, walk stops
  EXPECT_EQ(RowIcon(db, p + u"\\A\\B"), 1);
  mgr.UpdateFileSyncStateAndStatistics(t.f, FILE_SYNC_SUCCESS, SCHEDULE_NO);
  // Logging the icon 0 for the file also looks at the folders above. The call before has brought
  // their failure counters to 0, so B, A and the personal root clear in turn. The counters must be
  // updated first, or the walk would stop at B.
  mgr.LogResult(t.f, 0, 1, nullptr);
  EXPECT_EQ(RowIcon(db, p + u"\\A\\B\\f.txt"), 0);
  EXPECT_EQ(RowIcon(db, p + u"\\A\\B"), 0);
  EXPECT_EQ(RowIcon(db, p + u"\\A"), 0);
  EXPECT_EQ(RowIcon(db, p), 0);

  // Icons 2 and -1 write nothing; pending stops at the item.
  CMergeFile* g = t.b->AddSubFile(u"g.txt", 1, 0, CMergeBase::kSourceLocal, u"kg", 0);
  mgr.LogResult(g, 2, 1, nullptr);
  mgr.LogResult(g, -1, 1, nullptr);
  EXPECT_EQ(RowIcon(db, p + u"\\A\\B\\g.txt"), -2);
  mgr.LogResult(g, 4, 1, nullptr);
  EXPECT_EQ(RowIcon(db, p + u"\\A\\B\\g.txt"), 4);
  mgr.LogResult(g, 3, 1, nullptr);  // no such icon: refused
  EXPECT_EQ(RowIcon(db, p + u"\\A\\B\\g.txt"), 4);

  // RefreshErrorIcons: a folder marked in error with no failures left clears.
  mgr.LogResult(t.b, 1, 1, nullptr);
  EXPECT_EQ(RowIcon(db, p), 1);
  mgr.RefreshErrorIcons(t.b);
  EXPECT_EQ(RowIcon(db, p + u"\\A\\B"), 0);
  EXPECT_EQ(RowIcon(db, p + u"\\A"), 0);
  EXPECT_EQ(RowIcon(db, p), 0);
}

TEST(SyncMgrResults, SyncLogIsAppendedAsUtf16WithoutMark) {
  CHVOSyncMgr mgr;
  // An empty text writes nothing, not even a line end; otherwise the expected content could not
  // begin with END.
  mgr.WriteSyncLog(u"");
  mgr.WriteSyncLog(u"END,sync total cost time:%lu ms", 12ul);
  mgr.WriteSyncLog(u"second %s", u"line");
  std::u16string folder = GetDataRootFolder();
  ASSERT_FALSE(folder.empty());
  const std::string bytes = synctest::Slurp(folder + u"\\Temp\\sync.log");
  std::u16string expected = u"END,sync total cost time:12 ms\r\nsecond line\r\n";
  // Two bytes for each character and no more: a byte order mark at the start would make the file
  // two bytes longer.
  ASSERT_EQ(bytes.size(), expected.size() * 2);
  for (size_t i = 0; i < expected.size(); ++i) {
    // The low byte comes first, so the "E" of END is stored as 45 00 in hexadecimal.
    EXPECT_EQ(static_cast<uint8_t>(bytes[2 * i]), expected[i] & 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(bytes[2 * i + 1]), expected[i] >> 8);
  }
}

// A synced item gets its row, its icon, and the file manager is told of the
// path (one notice per item, the item's own path).
TEST_F(SyncMgrTest, ASuccessRowTellsTheShell) {
  CHVOSyncMgr mgr;
  const stSYNC_MGR_SETTING s = Setting(u"C:\\Nowhere");
  mgr.InitSyncMgr(&s, &ctrl_);
  CSyncLogInfo* db = ctrl_.GetLogInfo();
  ASSERT_EQ(db->SetSyncConfig(u"C:\\Sync"), 0);
  Tree t(mgr);
  plat::SetMachineSetting("desktop.record", "1");
  mgr.AddSuccessSyncLog(t.f);
  mgr.AddSuccessSyncLog(t.b);
  // Recording is switched off before the list is read. The setting is machine-wide in the test
  // platform and would otherwise stay on for later tests.
  plat::SetMachineSetting("desktop.record", "");
  const std::u16string p = u"C:\\Sync\\. Personal_Root\\A\\B";
  EXPECT_EQ(RowIcon(db, p + u"\\f.txt"), 0);
  EXPECT_EQ(RowIcon(db, p), 0);
  const std::vector<std::u16string> notices = plat::desktop::RecordedActions();
  // Two items give two notices in the order they were logged. The folders above the file get none,
  // although f.txt lies below them.
  EXPECT_EQ(notices, (std::vector<std::u16string>{u"notify 0x2000 " + p + u"\\f.txt", u"notify 0x2000 " + p}));
}

// A determine's batch of success rows is opened and closed by the thread that
// runs the determine only. A row another thread books as the batch is
// finished (the batch still set, its last transaction just committed)
// opened a transaction of its own on the shared connection that nobody
// closed: that row and every later write stayed unseen by other readers,
// and were lost if the program ended before the next determine.
TEST_F(SyncMgrTest, ARowBookedBesideTheEndOfADetermineBatchLeavesNoTransactionOpen) {
  CHVOSyncMgr mgr;
  const stSYNC_MGR_SETTING s = Setting(u"C:\\Nowhere");
  mgr.InitSyncMgr(&s, &ctrl_);
  CSyncLogInfo* db = ctrl_.GetLogInfo();
  ASSERT_EQ(db->SetSyncConfig(u"C:\\Sync"), 0);
  Tree t(mgr);
  // The test stands in for a determine: it makes the batch, shows it to the manager, and its own
  // thread counts as the one that runs it.
  auto batch = std::make_shared<AddSuccessSyncLogTransaction>(db);
  mgr.m_spDetermineTxn = batch;
  mgr.AddSuccessSyncLog(t.f);  // opens the batch
  // Commits the batch but leaves m_spDetermineTxn set. This is the short span in which another
  // thread still sees a batch that its owner has already finished.
  mgr.EndSuccessSyncLogBatch();
  // The join right after makes the order certain, so the row is booked inside that span on every
  // run and not just by luck.
  std::thread other([&] { mgr.AddSuccessSyncLog(t.b); });
  other.join();
  mgr.m_spDetermineTxn.store(nullptr);
  // No transaction is left open on the connection.
  ASSERT_NE(GlobalDBManager().Db(), nullptr);
  // SQLite reports 0 here while a transaction is open and another value when the connection
  // commits each statement by itself. Both rows must also be there, so neither was lost on the
  // way.
  EXPECT_NE(sqlite3_get_autocommit(GlobalDBManager().Db()->handle()), 0);
  const std::u16string p = u"C:\\Sync\\. Personal_Root\\A\\B";
  EXPECT_EQ(RowIcon(db, p + u"\\f.txt"), 0);
  EXPECT_EQ(RowIcon(db, p), 0);
}

TEST_F(SyncMgrTest, PlaceholderIdentityUnchangedGoesToTheWorkerUnlessForced) {
  CHVOSyncMgr mgr;
  const stSYNC_MGR_SETTING s = Setting(u"C:\\Nowhere");
  mgr.InitSyncMgr(&s, &ctrl_);
  Tree t(mgr);
  t.f->SetServerFlags(0x40);
  t.f->SetServerResourceKey(u"kf");
  // A new identity (forced) is written and becomes the local one.
  mgr.UpdatePlaceholderIdentity(t.f, 1, 2);
  EXPECT_EQ(mgr.m_extraInfoWorker.QueuedCount(), 0u);
  std::optional<FILE_EXTRA_INFO_EX> local = t.f->GetFileExtraInfo(CMergeBase::kSideLocal);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->resourceKey, u"kf");
  EXPECT_EQ(local->text5, u"\\. Personal_Root\\A\\B\\f.txt");
  // Unchanged and not forced: only the extra-info worker is told.
  mgr.UpdatePlaceholderIdentity(t.f, 0, 2);
  EXPECT_EQ(mgr.m_extraInfoWorker.QueuedCount(), 1u);
}

// ---- Jobs and delete questions --------------------------------------------------------

TEST_F(SyncMgrTest, PushJobSetsTheJobEvent) {
  MakeFolder(u"C:\\Sync");
  // This body never waits on the job event and never takes a job, so the event stays set and the
  // job stays queued until the test has looked at both.
  syncmgr_testing::SetSyncThreadBody(WaitForClose);
  CHVOSyncMgr mgr;
  EXPECT_EQ(mgr.PushJob(JOB{}), 0);  // no queue yet
  const stSYNC_MGR_SETTING s = Setting(u"C:\\Sync");
  ASSERT_EQ(mgr.InitSyncMgr(&s, &ctrl_), 1);
  JOB job;
  job.path = u"\\. Personal_Root\\a.txt";
  job.kind = kChangeDeleted;
  EXPECT_EQ(mgr.PushJob(job), 1);
  EXPECT_EQ(plat::WaitForObject(mgr.m_hJobEvent, 0), 0u);
  EXPECT_EQ(mgr.m_pJobQueue->GetSize(), 1u);
}

TEST_F(SyncMgrTest, DeleteQuestionsWaitForTheAnswer) {
  CHVOSyncMgr mgr;
  const stSYNC_MGR_SETTING s = Setting(u"C:\\Nowhere");
  mgr.InitSyncMgr(&s, &ctrl_);
  struct Case {
    int logout;
    int answer;  // the delete-dialog state the host sets
    intptr_t kind;
    int expected;
  } cases[] = {
      {0, kDelDlgStateRevert, kDeleteDialogAsk, ILocalDeleteSyncMgr::kAnswerRevert},
      {1, kDelDlgStateConfirm, kDeleteDialogLogout, ILocalDeleteSyncMgr::kAnswerConfirm},
  };
  for (const Case& c : cases) {
    // Wait also finds messages that arrived earlier. Without the Clear the second case would pick
    // up the question of the first.
    sink_.Clear();
    // -9 is no answer the call can give, so a result that was never stored cannot pass for one.
    std::atomic<int> result{-9};
    // The question blocks its caller until it is answered. It is asked on a second thread, because
    // this one has to read the sink's messages and play the host.
    std::thread asker([&] { result = mgr.AskDeleteConfirmation(u"3 items", c.logout); });
    auto question = sink_.Wait(kMsgSyncDeleteQuestion);
    ASSERT_TRUE(question);
    EXPECT_EQ(question->lparam, c.kind);
    // The record behind wparam is the text itself, ended by a zero character. The sink frees it
    // later.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(question->wparam)), u"3 items");
    EXPECT_EQ(mgr.m_bDeleteQuestionOpen.load(), 1);
    // The host answers by setting the controller's dialog state. The asking thread reads the state
    // and puts it back to -1, so an old answer cannot settle the next question.
    ctrl_.SetDelDlgState(c.answer);
    asker.join();
    EXPECT_EQ(result.load(), c.expected);
    EXPECT_EQ(ctrl_.GetDelDlgState(), -1);  // read and reset
    EXPECT_EQ(mgr.m_bDeleteQuestionOpen.load(), 0);
  }
  // A stop ends the wait with the default answer.
  std::atomic<int> result{-9};
  std::thread asker([&] { result = mgr.AskDeleteConfirmation(u"again", 0); });
  // The stop must fall into the wait. Stopped too early, the call would give the result of a
  // question that could not be put, which is checked separately at the end.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (mgr.m_bDeleteQuestionOpen.load() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  const auto t0 = std::chrono::steady_clock::now();
  // With the default answer the caller knows that the question was put but nobody replied. It
  // differs from the result of the last call, where nothing was posted at all.
  mgr.StopSync();
  asker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(result.load(), ILocalDeleteSyncMgr::kAnswerDefault);
  // Closing: the question cannot be put.
  EXPECT_EQ(mgr.AskDeleteConfirmation(u"late", 0), ILocalDeleteSyncMgr::kAnswerNotPut);
}

TEST(SyncMgrQueries, OneDriveSetupTextsSwitchTheDeleteMode) {
  CLocalDeleteManager& manager = CLocalDeleteManager::Instance();
  // The manager is a singleton and its mode is counted. Leaving until the count is 0 makes the 1
  // and 0 below depend on the tested text alone.
  while (manager.SetOneDriveSetupMode(0) > 0) {
  }
  struct Case {
    std::u16string text;
    bool enters;
  } cases[] = {
      {u"Client Delete: a.txt, Process: OneDriveSetup.exe", true},
      {u"Client Delete: a.txt, process: explorer.exe", false},
      {u"Server Delete: process: onedrivesetup.exe", false},
      {u"Client Delete:", false},
  };
  // The mode is entered only by a client deletion whose process is OneDriveSetup.exe. A client
  // deletion by another process, a server deletion naming the same program and a text with no
  // process do not enter it.
  for (const Case& c : cases) {
    CheckOneDriveSetupDeleteText(c.text);
    // Leaving gives 1 only when the mode was on (its counter reached 0).
    EXPECT_EQ(manager.SetOneDriveSetupMode(0), c.enters ? 1 : 0) << std::string(c.text.begin(), c.text.end());
  }
}

TEST_F(SyncMgrTest, LocalPathIfSyncedRefusesStepsOutOfTheRoot) {
  CHVOSyncMgr mgr;
  // The root is written straight into the field, since these checks need only the path and no
  // started manager.
  Put(mgr.m_szLocalRootPath, u"C:\\Sync");
  // The two ".." steps would lead from C:\Sync\. Personal_Root to C:\Windows. Such a path gives an
  // empty string and is not resolved; a "." step is refused too, with either separator.
  EXPECT_EQ(mgr.GetLocalPathIfSynced(u"\\. Personal_Root\\..\\..\\Windows", 1), u"");
  EXPECT_EQ(mgr.GetLocalPathIfSynced(u"/. Personal_Root/./a", 0), u"");
  EXPECT_EQ(mgr.GetLocalPathIfSynced(u"..", 1), u"");
}

// ---- Tree builds (the loaders play their results) -------------------------------------

class ScriptedLoaders : public CHVOSyncMgr {
 public:
  struct Listing {
    int32_t direction, mode, selectedOnly;
  };
  int db = 0, unsucceeded = 0, updateList = 0;
  // Listing results of 0 and up are successes here and negative ones failures, so both listings
  // succeed unless a test says otherwise.
  int local = 1, server = 1;
  bool closeAfterLocal = false;
  bool selectiveLoad = false;
  int reloads = 0, updates = 0;
  std::vector<Listing> listings;
  std::string trail;  // the listings and the refreshes of the top levels, in order

  void RefreshRootSpecialFolders() override { trail += "refresh "; }
  void RefreshRootSpecialFolder(const std::u16string& name) override {
    trail += "refresh(" + plat::Utf16To8(name) + ") ";
  }

  int _LoadingLogFromDB(uint32_t& count, bool selective) override {
    count = 3;
    selectiveLoad = selective;
    // The result decides whether the build goes on: 0 continues, anything else ends it before a
    // listing and becomes the build's own result.
    return db;
  }
  int _LoadSubFileList(CMergeDir*, const std::u16string&, int32_t direction, int32_t, int32_t mode, int32_t,
                       int32_t selectedOnly) override {
    listings.push_back({direction, mode, selectedOnly});
    trail += direction == 1 ? "local " : "server ";
    if (direction == 1) {
      // Closes the manager from within the local listing. The build sees a listing that succeeded
      // and a state that changed meanwhile, as with a stop that falls between the two listings.
      if (closeAfterLocal) m_nRunState = SYNC_STATE_CLOSE;
      return local;
    }
    return server;
  }
  int _ReloadServerSideUnsucceededList() override {
    ++reloads;
    return unsucceeded;
  }
  int _LoadingServerSideUpdateFolderListV2() override {
    ++updates;
    return updateList;
  }
};

TEST_F(SyncMgrTest, FullBuildResults) {
  struct Case {
    const char* what;
    int db, local, server;
    bool closeAfterLocal;
    int expected;
    size_t listings;
    const char* trail;
  } cases[] = {
      {"built", 0, 4, 9, false, BUILD_OK, 2, "local refresh server "},
      {"database log unusable", BUILD_NEED_FULL, 1, 1, false, BUILD_NEED_FULL, 0, ""},
      {"closing while the log loads", BUILD_CLOSING, 1, 1, false, BUILD_CLOSING, 0, ""},
      {"local root unreadable", 0, -1, 1, false, BUILD_LISTING_FAILED, 1, "local "},
      {"local error below the root", 0, -4, 1, false, BUILD_LOCAL_BELOW_ROOT, 1, "local "},
      {"server listing failed", 0, 1, -1, false, BUILD_LISTING_FAILED, 2, "local refresh server "},
      {"server listing cancelled", 0, 1, -3, false, BUILD_LISTING_FAILED, 2, "local refresh server "},
      {"closed between the listings", 0, 1, 1, true, BUILD_CLOSING, 1, "local refresh "},
  };
  CSyncLogInfo* db = ctrl_.GetLogInfo();
  ASSERT_EQ(db->SetSyncConfig(u"C:\\Sync"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set again for every case, so that the 0 at the end shows that this build cleared the
    // request, also when it failed.
    SetFullSyncSharedFolder(1);
    ASSERT_EQ(GetFullSyncSharedFolder(), 1u);
    ScriptedLoaders mgr;
    Put(mgr.m_szLocalRootPath, u"C:\\Sync");
    mgr.m_pSyncLogInfo = db;
    Tree t(mgr);
    // A base time other than zero is stored, because the build must clear it before anything can
    // fail. A later selective build would otherwise rely on the time of a tree that was never
    // completed.
    ASSERT_EQ(db->SetServerTimeToSyncConfig(u"C:\\Sync", SyncFileTime{5, 6}), 0);
    mgr.db = c.db;
    mgr.local = c.local;
    mgr.server = c.server;
    mgr.closeAfterLocal = c.closeAfterLocal;
    // A failed local listing keeps the server from being asked. The local codes are told apart: -1
    // is the root itself and gives BUILD_LISTING_FAILED, -4 lies below it and gives
    // BUILD_LOCAL_BELOW_ROOT.
    EXPECT_EQ(mgr._BuildSyncDataByFullEstimation(), c.expected);
    EXPECT_EQ(mgr.trail, c.trail);
    ASSERT_EQ(mgr.listings.size(), c.listings);
    for (size_t i = 0; i < mgr.listings.size(); ++i) {
      // The order is fixed: direction 1, the local side, is listed first and direction 2, the
      // server, second.
      EXPECT_EQ(mgr.listings[i].direction, static_cast<int32_t>(i + 1));
      EXPECT_EQ(mgr.listings[i].mode, 1);
      EXPECT_EQ(mgr.listings[i].selectedOnly, 1);  // no whole-drive selection
    }
    EXPECT_FALSE(mgr.selectiveLoad);
    // The flag is set for every result, failures included, so it tells that a full build was run
    // and not that it succeeded.
    EXPECT_EQ(mgr.m_bFullBuildDone.load(), 1);
    EXPECT_EQ(mgr.m_ftFullBuildServerTime.load(), 0);  // no session: no server time
    EXPECT_EQ(GetFullSyncSharedFolder(), 0u);
    // Starts at 1 and 1, which is neither the stored 5 and 6 nor the expected 0. A read that
    // leaves it untouched therefore fails the check.
    SyncFileTime stored{1, 1};
    db->GetServerTimeFromSyncConfig(u"C:\\Sync", stored);
    EXPECT_EQ(stored.low, 0u);  // the base time is cleared at the start
    EXPECT_EQ(stored.high, 0u);
    // The cases that end while the log loads have no listings, and the phase is not checked for
    // them.
    if (c.listings) {
      EXPECT_EQ(mgr.m_ePhase.load(), SYNC_PHASE_BUILD);
    }
  }
}

TEST_F(SyncMgrTest, SelectiveBuildResults) {
  struct Case {
    const char* what;
    int db, local, unsucceeded, updateList;
    uint32_t fullShared;
    bool closeAfterLocal;
    int expected;
    int reloads, updates;
    size_t listings;
    const char* trail;
  } cases[] = {
      {"built", 0, 2, 0, 0, 0, false, BUILD_OK, 1, 1, 1, "refresh local "},
      {"a long row dropped", BUILD_NEED_FULL, 2, 0, 0, 0, false, BUILD_NEED_FULL, 0, 0, 0, ""},
      {"local root unreadable", 0, -1, 0, 0, 0, false, BUILD_LISTING_FAILED, 0, 0, 1, "refresh local "},
      {"closed after the local listing", 0, 2, 0, 0, 0, true, BUILD_CLOSING, 0, 0, 1, "refresh local "},
      {"failure list unreadable", 0, 2, BUILD_FAILURE_LIST, 0, 0, false, BUILD_FAILURE_LIST, 1, 0, 1,
       "refresh local "},
      {"no update base time", 0, 2, 0, BUILD_NO_UPDATE_LIST, 0, false, BUILD_NO_UPDATE_LIST, 1, 1, 1,
       "refresh local "},
      {"too many changed folders", 0, 2, 0, BUILD_NEED_FULL, 0, false, BUILD_NEED_FULL, 1, 1, 1, "refresh local "},
      {"shared folders in full", 0, 2, 0, 0, 1, false, BUILD_OK, 1, 1, 2,
       "refresh local server refresh(. Shared_folder) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetFullSyncSharedFolder(c.fullShared);
    ScriptedLoaders mgr;
    Tree t(mgr);
    mgr.db = c.db;
    mgr.local = c.local;
    mgr.unsucceeded = c.unsucceeded;
    mgr.updateList = c.updateList;
    mgr.closeAfterLocal = c.closeAfterLocal;
    // The steps run in the order of the columns: log, local listing, the reload of what failed
    // before, then the list of changed folders. The first one that fails ends the build, so with
    // an unreadable failure list reloads is 1 and updates is 0.
    EXPECT_EQ(mgr._BuildSyncDataBySelectiveEstimation(), c.expected);
    // The top folders are refreshed before the local listing here, while the full build does it
    // after. A listing that fails therefore still has "refresh" in its trail.
    EXPECT_EQ(mgr.trail, c.trail);
    EXPECT_EQ(mgr.reloads, c.reloads);
    EXPECT_EQ(mgr.updates, c.updates);
    ASSERT_EQ(mgr.listings.size(), c.listings);
    if (c.listings) {
      EXPECT_EQ(mgr.listings[0].direction, 1);
      // The local listing uses mode 0 where the full build uses 1, and it is not limited to the
      // selected folders.
      EXPECT_EQ(mgr.listings[0].mode, 0);
      EXPECT_EQ(mgr.listings[0].selectedOnly, 0);
    }
    // A second listing comes only when the shared folders were asked for in full. It goes to the
    // server in mode 1 for selected folders, and the shared folder's entry is refreshed after it.
    if (c.listings > 1) {  // the selected shared folders of the server root
      EXPECT_EQ(mgr.listings[1].direction, 2);
      EXPECT_EQ(mgr.listings[1].mode, 1);
      EXPECT_EQ(mgr.listings[1].selectedOnly, 1);
    }
    // A selective build leaves the flag alone, whatever its result.
    EXPECT_EQ(mgr.m_bFullBuildDone.load(), 0);
    if (c.db == 0) {
      EXPECT_TRUE(mgr.selectiveLoad);
    }
  }
  // The setting outlives the managers, and the last case has asked for the shared folders in full.
  SetFullSyncSharedFolder(0);
}

TEST_F(SyncMgrTest, TheSingleRootIsEmptiedAndAWholeDriveIsListedInFull) {
  CSyncConfigManager& cfg = CSyncConfigManager::Instance();
  cfg.SetSyncLogInfo(ctrl_.GetLogInfo());
  stSYNC_SETTING st{};
  Put(st.localRootPath, u"C:\\Sync");
  // Select type 1 makes the folder the single root. The check of GetSingleConfigPath matters for
  // what follows, since the removal treats just that path differently.
  st.selectType = 1;
  ASSERT_EQ(cfg.ReUpdateSyncConfig(&st), 1);
  ASSERT_EQ(cfg.GetSingleConfigPath(), u"C:\\Sync");
  synctest::Put(u"C:\\Sync\\a.txt", "a");
  synctest::Put(u"C:\\Sync\\sub\\b.txt", "b");
  synctest::Put(u"C:\\Other\\c.txt", "c");
  CSyncLogInfo* db = ctrl_.GetLogInfo();
  // For the single root only the content is removed and the folder stays, as the sync still needs
  // it. A path outside it, like C:\Other\c.txt below, is removed itself.
  EXPECT_EQ(HVOSyncUtil::SHRemoveFile(db, u"C:\\Sync"), 1);
  EXPECT_TRUE(synctest::Exists(u"C:\\Sync"));
  EXPECT_FALSE(synctest::Exists(u"C:\\Sync\\a.txt"));
  EXPECT_FALSE(synctest::Exists(u"C:\\Sync\\sub"));
  EXPECT_EQ(HVOSyncUtil::SHRemoveFile(db, u"C:\\Other\\c.txt"), 1);
  EXPECT_FALSE(synctest::Exists(u"C:\\Other\\c.txt"));

  ScriptedLoaders mgr;
  Tree t(mgr);
  EXPECT_EQ(mgr._BuildSyncDataByFullEstimation(), BUILD_OK);
  ASSERT_EQ(mgr.listings.size(), 2u);
  // The limit to selected folders is lifted for the server side, because with a whole drive there
  // is no selection to follow.
  EXPECT_EQ(mgr.listings[1].selectedOnly, 0);  // select type 1: the whole server tree
  cfg.SetSyncLogInfo(nullptr);
  cfg.ClearLists();
}

TEST(SyncMgrQueries, ItemInformationOfAJobUsesTheNewPathOfMoves) {
  synctest::Put(u"C:\\Sync\\. Personal_Root\\new.txt", "12345");
  CHVOSyncMgr mgr;
  Put(mgr.m_szLocalRootPath, u"C:\\Sync");
  // Both kinds carry two paths. Only new.txt is on the disk, so a lookup by the old path would
  // fail, and the size of 5 is that of its content "12345".
  for (int32_t kind : {kChangeRenamed, kChangeMoved}) {
    JOB job;
    job.kind = kind;
    job.path = u"\\. Personal_Root\\old.txt";
    job.new_path = u"\\. Personal_Root\\new.txt";
    stITEM_INFO info;
    ASSERT_TRUE(mgr.GetItemInfoOfJob(job, info));
    EXPECT_EQ(std::u16string(info.fullPath), u"C:\\Sync\\. Personal_Root\\new.txt");
    EXPECT_EQ(info.kind, 1);
    EXPECT_EQ(std::u16string(info.name), u"new.txt");
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.isFolder, 0);
  }
  JOB added;
  // An added item has no new path, so path itself is looked up. The file old.txt does not exist,
  // and the call must say so instead of giving empty information.
  added.kind = kChangeAdded;
  added.path = u"\\. Personal_Root\\old.txt";
  stITEM_INFO info;
  EXPECT_FALSE(mgr.GetItemInfoOfJob(added, info));  // not on the disk
}

}  // namespace
