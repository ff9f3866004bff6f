// The job pipeline on the sync thread: a job applied to the tree by kind
// (the apply method reached, the recurse flag it sees, the item returned,
// the traces a failed server job leaves), excepted names, the desktop.ini
// guard of the root display folders, the action walks over a folder, and
// the pending paths worked off in order. The apply methods and the actions
// are watched; the tree, the sync database and the folders are real.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "HVOSyncCtrl.h"
#include "MsgReceiver.h"
#include "SyncNoticeRecords.h"
#include "determine_support.h"
#include "plat/kobj.h"
#include "plat/utf.h"
#include "plat/wcase.h"
#include "plat/window.h"
#include "syncctrl_support.h"

class CHVOSyncCtrlTestAccess {
 public:
  static void SetReceiver(CHVOSyncCtrl& c, plat::win::Hwnd hwnd) { c.m_hReceiver.store(hwnd); }
};

using namespace dettest;

namespace {

namespace win = plat::win;

std::u16string Under(const std::u16string& relative) { return std::u16string(kRoot) + relative; }

// A manager whose apply methods and actions are watched: each apply method
// notes its name, the recurse flag and mode it was given and answers
// `answer`; each action notes the item's path and may run a side effect.
struct PipelineMgr : DetermineMgr {
  struct Applied {
    std::string method;
    int recurse;
    int mode;
  };
  std::vector<Applied> applied;
  int answer = 1;
  bool realAdd = false;
  std::vector<std::u16string> actions;
  std::function<void(CMergeBase*)> onAction;
  std::map<std::u16string, SYNC_RES> results;

  int Note(const char* method, JOB& job, int mode = 0) {
    applied.push_back({method, job.pass_through, mode});
    return answer;
  }
  int ApplyChangeInfoAdd(JOB& j) override {
    if (realAdd) {
      applied.push_back({"Add", j.pass_through, 0});
      return CHVOSyncMgr::ApplyChangeInfoAdd(j);
    }
    return Note("Add", j);
  }
  int ApplyChangeInfoDel(JOB& j) override { return Note("Del", j); }
  int ApplyChangeInfoRenameOrMove(JOB& j, int mode) override { return Note("RenameOrMove", j, mode); }
  int ApplyChangeInfoUpdate(JOB& j) override { return Note("Update", j); }
  int ApplyChangeInfoReloading(JOB& j) override { return Note("Reloading", j); }
  int ApplyChangeInfoManualReloading(JOB& j) override { return Note("ManualReloading", j); }
  int ApplyChangeInfoReloadingForMqtt(JOB& j) override { return Note("ReloadingForMqtt", j); }
  int ApplyChangeInfoOfPending(JOB& j) override { return Note("OfPending", j); }
  int ApplyChangeInfoRevert(JOB& j) override { return Note("Revert", j); }
  int ApplyChangeInfoRevertForOneDriveSetup(JOB& j) override { return Note("RevertForOneDriveSetup", j); }

  SYNC_RES Act(CMergeBase* item) {
    const std::u16string path = item->GetRelativePath();
    actions.push_back(path);
    if (onAction) onAction(item);
    auto it = results.find(path);
    return it == results.end() ? SYNC_RES_SUCCESS : it->second;
  }
  SYNC_RES SyncFile(CMergeFile* item, int retry) override {
    EXPECT_EQ(retry, 3);
    return Act(item);
  }
  SYNC_RES SyncDir(CMergeDir* item, int retry) override {
    EXPECT_EQ(retry, 3);
    return Act(item);
  }
};

class PipelineTest : public DetermineTest {
 protected:
  void SetUp() override {
    DetermineTest::SetUp();
    auto m = std::make_unique<PipelineMgr>();
    pm = m.get();
    mgr = std::move(m);
    mgr->m_pSyncLogInfo = &db;
    CopyToFixed(mgr->m_szLocalRootPath, 2048, kRoot);
    personal = Synced(mgr->Root(), u". Personal_Root", u"root");
    docs = Synced(personal, u"Docs", u"kdocs");
    db.DelFailureLogsList();
  }
  std::vector<std::u16string> FailureList() {
    std::vector<SYNC_FAILURE_LOG> rows;
    db.GetFailureLogs(rows);
    std::vector<std::u16string> out;
    for (const auto& r : rows) out.push_back(r.relative_path);
    std::sort(out.begin(), out.end());
    return out;
  }
  static JOB Job(int32_t kind, const std::u16string& path, int server = 0, const std::u16string& newPath = u"") {
    JOB j;
    j.kind = kind;
    j.path = path;
    j.new_path = newPath;
    j.server = server;
    return j;
  }

  PipelineMgr* pm = nullptr;
  const std::u16string docsPath = std::u16string(kP) + u"\\Docs";
};

// ---- job application -----------------------------------------------------------------

TEST_F(PipelineTest, EveryKindReachesItsApplyMethodWithItsRecurseFlag) {
  struct Row {
    int32_t kind;
    const char* method;  // nullptr: the kind fails without an apply method
    int recurse;
    int mode;
  };
  const Row rows[] = {
      {0, nullptr, 0, 0},
      {1, "Add", 1, 0},
      {2, "Del", 0, 0},
      {3, "RenameOrMove", 0, 1},
      {4, "RenameOrMove", 0, 2},
      {5, "Add", 1, 0},
      {6, nullptr, 0, 0},
      {7, "Add", 0, 0},
      {8, nullptr, 0, 0},
      {9, "OfPending", 1, 0},
      {10, "Reloading", 1, 0},
      {11, "Update", 0, 0},
      {12, "Revert", 0, 0},
      {13, "RevertForOneDriveSetup", 0, 0},
      {14, "ReloadingForMqtt", 1, 0},
      {15, "ManualReloading", 0, 0},
      {16, nullptr, 0, 0},
      {-1, nullptr, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    pm->applied.clear();
    JOB j = Job(r.kind, docsPath, 0, u"\\. Personal_Root\\Moved");
    CMergeBase* item = mgr->_DetermineSyncing(j);
    if (!r.method) {
      EXPECT_TRUE(pm->applied.empty());
      EXPECT_EQ(item, nullptr);
      continue;
    }
    ASSERT_EQ(pm->applied.size(), 1u);
    EXPECT_EQ(pm->applied[0].method, r.method);
    EXPECT_EQ(pm->applied[0].recurse, r.recurse);
    EXPECT_EQ(pm->applied[0].mode, r.mode);
    EXPECT_EQ(j.pass_through, r.recurse);  // the caller sees the flag too
    // The item of the job's own path, for a rename or move the old one.
    EXPECT_EQ(item, docs);
  }
  // The kinds without a method each end in the warning.
  EXPECT_EQ(CountLines(":_DetermineSyncing  FAILED  " + WideToUtf8(docsPath)), 5u);
}

TEST_F(PipelineTest, AFailedServerJobLeavesItsTraceAndALocalOneNone) {
  pm->answer = 0;
  struct Row {
    int32_t kind;
    int server;
    std::u16string path, newPath;
    std::vector<std::u16string> failures;
  };
  const std::u16string gone = docsPath + u"\\gone.txt";
  const std::u16string other = docsPath + u"\\other.txt";
  const std::vector<Row> rows = {
      {kChangeAdded, 0, gone, u"", {}},                     // local: nothing
      {kChangeAdded, 1, gone, u"", {gone}},                 // not in the tree: the path
      {kChangeRenamed, 1, gone, other, {gone, other}},      // both paths of a rename
      {kChangeMoved, 1, gone, other, {gone, other}},        // and of a move
      {kChangeServerRefresh, 1, gone, u"", {gone}},         // a kind without a method too
      {kChangeReload, 1, docsPath, u"", {docsPath}},        // in the tree: the item's record
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(WideToUtf8(r.path) + " kind " + std::to_string(r.kind));
    db.DelFailureLogsList();
    JOB j = Job(r.kind, r.path, r.server, r.newPath);
    EXPECT_EQ(mgr->_DetermineSyncing(j), nullptr);
    std::vector<std::u16string> want;  // the list keeps paths lower-cased
    for (const auto& f : r.failures) want.push_back(plat::ToLower(f));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(FailureList(), want);
  }
}

TEST_F(PipelineTest, AnExceptedTargetNeverReachesAnApplyMethodNorFails) {
  const std::vector<JOB> jobs = {
      Job(kChangeRenamed, docsPath + u"\\a.txt", 1, docsPath + u"\\desktop.ini"),  // the new path decides
      Job(kChangeAdded, docsPath + u"\\Thumbs.db", 1),
      Job(kChangeModified, docsPath + u"\\AUTORUN.INF", 1),
  };
  for (JOB j : jobs) {
    SCOPED_TRACE(WideToUtf8(j.path));
    EXPECT_EQ(mgr->_DetermineSyncing(j), nullptr);
  }
  EXPECT_TRUE(pm->applied.empty());
  EXPECT_TRUE(FailureList().empty());
  EXPECT_EQ(CountLines("_DetermineSyncing  FAILED"), 0u);
  // A rename away from such a name is applied (only the target counts).
  JOB back = Job(kChangeRenamed, docsPath + u"\\desktop.ini", 0, docsPath + u"\\a.txt");
  mgr->_DetermineSyncing(back);
  EXPECT_EQ(pm->applied.size(), 1u);
}

// ---- the desktop.ini guard -----------------------------------------------------------

class DesktopIniTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    stSYNC_LOGIN_INFO login{};
    std::memcpy(login.userId, u"kim", 8);
    ctrl.SetLoginInfo(&login);
    static const bool registered = win::RegisterWindowClass(
        u"JobPipelineSink", [](win::Hwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
    (void)registered;
    sink = win::CreateHiddenWindow(u"JobPipelineSink");
    CHVOSyncCtrlTestAccess::SetReceiver(ctrl, sink);
    mgr->m_pCtrl = &ctrl;
    mgr->m_nSyncID = 42;
  }
  void TearDown() override {
    Posted();
    mgr->m_pCtrl = nullptr;
    win::DestroyWindow(sink);
    PipelineTest::TearDown();
  }
  // The display folder's desktop.ini naming resource `id`.
  void Ini(const char16_t* folder, int id) {
    const std::filesystem::path dir = plat::HostPathOf(Under(u"\\" + std::u16string(folder)));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "desktop.ini") << "[.ShellClassInfo]\r\nLocalizedResourceName=@QBXRes.dll,-" << id
                                       << "\r\n";
  }
  // The folder-name reports posted (freed here).
  std::vector<std::u16string> Posted() {
    std::vector<std::u16string> out;
    win::Message m;
    while (win::PeekMessage(&m, sink)) {
      if (m.message != kMsgRootFolderName) continue;
      auto* r = reinterpret_cast<stSYNC_FILE_RES*>(m.lparam);
      EXPECT_EQ(r->syncId, 42);
      out.push_back(r->path);
      FreeReceiverRecord(r);
    }
    return out;
  }

  CHVOSyncCtrl ctrl;
  win::Hwnd sink{};
};

TEST_F(DesktopIniTest, AnEditOfADisplayFoldersDesktopIniIsDroppedOnlyWhenItsNameIsGone) {
  Ini(kSharedFolderRootName, 9);  // names another resource: the display name is gone
  Ini(kPersonalRootName, static_cast<int>(kPersonalVirtualFolderResId));  // intact
  Ini(kGroupRootName, 9);
  struct Row {
    std::u16string path;
    int consumed;
    std::u16string reported;
  };
  const std::u16string shared = Under(u"\\. Shared_folder");
  const std::vector<Row> rows = {
      {u"\\. Shared_folder\\desktop.ini", 1, shared},
      {u"\\. SHARED_FOLDER\\Desktop.INI", 1, shared},  // letter case is ignored
      {u"\\. Personal_Root\\desktop.ini", 0, u""},    // its name is intact
      {u"\\. Group_Root\\desktop.ini", 1, Under(u"\\. Group_Root")},
      {u"\\. Group_Root\\A\\desktop.ini", 0, u""},     // not a display folder's own
      {u"\\. Shared_folder\\desktop.ini.bak", 0, u""},
      {u"\\desktop.ini", 0, u""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(WideToUtf8(r.path));
    JOB j = Job(kChangeModified, r.path);
    EXPECT_EQ(mgr->_CheckRootFolderDesktopIni(j), r.consumed);
    const std::vector<std::u16string> posted = Posted();
    if (r.reported.empty())
      EXPECT_TRUE(posted.empty());
    else
      EXPECT_EQ(posted, std::vector<std::u16string>{r.reported});
  }
  // A closing manager posts nothing but still drops the change.
  mgr->Close();
  JOB j = Job(kChangeModified, u"\\. Shared_folder\\desktop.ini");
  EXPECT_EQ(mgr->_CheckRootFolderDesktopIni(j), 1);
  EXPECT_TRUE(Posted().empty());
}

// ---- action execution ----------------------------------------------------------------

TEST_F(PipelineTest, AFolderWalkSkipsChildrenAnEarlierActionRemovedAndReturnsTheLastResult) {
  CMergeDir* a = Synced(docs, u"A", u"ka");
  File(docs, u"b.txt", true, true, true);
  File(docs, u"c.txt", true, true, true);
  File(a, u"x.txt", true, true, true);
  std::vector<std::u16string> order;  // the child list's order
  docs->ForEachChild([&](CMergeBase* c) { order.push_back(c->GetRelativePath()); });
  ASSERT_EQ(order.size(), 3u);
  // Acting on the first child removes the last one.
  pm->onAction = [&](CMergeBase* item) {
    if (item->GetRelativePath() == order[0]) docs->DeleteChild(GetTextAfterLastSeparator(order[2]));
  };
  pm->results[docsPath + u"\\A\\x.txt"] = SYNC_RES_NOT_EXIST;
  pm->results[docsPath + u"\\b.txt"] = SYNC_RES_LOCAL_IO_ERROR;
  pm->results[docsPath + u"\\c.txt"] = SYNC_RES_INCONSISTENT_FILE_SIZE;
  const SYNC_RES last = mgr->_DoingSync(docs, true);
  std::vector<std::u16string> want = {docsPath};
  for (size_t i = 0; i < 2; ++i) {
    want.push_back(order[i]);
    if (order[i] == docsPath + u"\\A") want.push_back(docsPath + u"\\A\\x.txt");  // recursed
  }
  EXPECT_EQ(pm->actions, want);
  EXPECT_EQ(last, pm->results.count(want.back()) ? pm->results[want.back()] : SYNC_RES_SUCCESS);

  // Without recursion only the folder's own action runs, and its result.
  pm->actions.clear();
  pm->onAction = nullptr;
  pm->results[docsPath] = SYNC_RES_NOT_EXIST;
  EXPECT_EQ(mgr->_DoingSync(docs, false), SYNC_RES_NOT_EXIST);
  EXPECT_EQ(pm->actions, std::vector<std::u16string>{docsPath});
  EXPECT_EQ(mgr->_DoingSync(nullptr, true), SYNC_RES_UNKNOWN);
}

// A pending folder descends into the child folders scheduled for download,
// and into those scheduled for upload once they were made on the server:
// the uploads that waited below such a folder for it go with it (a folder
// the server refused is carried out alone; its children still wait).
TEST_F(PipelineTest, APendingFolderDescendsIntoChildFoldersToDownloadAndFoldersMadeOnTheServer) {
  CMergeDir* down = Synced(docs, u"Down", u"kd");
  CMergeDir* up = Synced(docs, u"Up", u"ku");
  CMergeDir* refused = Synced(docs, u"Refused", u"kr");
  CMergeDir* other = Synced(docs, u"Other", u"ko");
  CMergeFile* f = File(docs, u"f.txt", true, true, true);
  File(docs, u"idle.txt", true, true, true);  // schedule 0: left alone
  File(down, u"in-down.txt", true, true, true)->SetSchedule(SCHEDULE_DOWNLOAD);
  mgr->UpdateFileSyncStateAndStatistics(File(up, u"in-up.txt", false, true, false), FILE_SYNC_SCHEDULE,
                                        SCHEDULE_UPLOAD);
  // Only the uploads waited for the folder.
  mgr->UpdateFileSyncStateAndStatistics(File(up, u"gone-here.txt", true, false, true), FILE_SYNC_SCHEDULE,
                                        SCHEDULE_DEL_SERVER);
  File(refused, u"in-refused.txt", true, true, true)->SetSchedule(SCHEDULE_UPLOAD);
  File(other, u"in-other.txt", true, true, true)->SetSchedule(SCHEDULE_UPLOAD);
  down->SetSchedule(SCHEDULE_DOWNLOAD);
  up->SetSchedule(SCHEDULE_UPLOAD);
  refused->SetSchedule(SCHEDULE_UPLOAD);
  other->SetSchedule(SCHEDULE_DEL_SERVER);
  f->SetSchedule(SCHEDULE_UPLOAD);
  pm->results[docsPath + u"\\Refused"] = SYNC_RES_TOTAL_CAPACITY;
  mgr->DoingSyncForPendingDir(docs);
  std::vector<std::u16string> acted = pm->actions;
  std::sort(acted.begin(), acted.end());
  const std::vector<std::u16string> want = {docsPath,
                                            docsPath + u"\\Down",
                                            docsPath + u"\\Down\\in-down.txt",
                                            docsPath + u"\\Other",
                                            docsPath + u"\\Refused",
                                            docsPath + u"\\Up",
                                            docsPath + u"\\Up\\in-up.txt",
                                            docsPath + u"\\f.txt"};
  EXPECT_EQ(acted, want);
  // A file is not a pending folder.
  pm->actions.clear();
  EXPECT_EQ(mgr->DoingSyncForPendingDir(f), SYNC_RES_UNKNOWN);
  EXPECT_TRUE(pm->actions.empty());
}

// ---- pending paths -------------------------------------------------------------------

class PendingPathsTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    mgr->m_hRunEvent = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kManual, true);
    // Each worked path is reloaded (kind 10) and its item acted on.
    for (const char16_t* name : {u"a", u"ab", u"b"}) Synced(docs, name, std::u16string(u"k") + name);
    Synced(docs->FindSubDir(u"a"), u"b", u"kab2");
  }
  void TearDown() override {
    plat::CloseKHandle(mgr->m_hRunEvent);
    mgr->m_hRunEvent = {};
    PipelineTest::TearDown();
  }
  PendingPathSet Set(const std::vector<std::u16string>& paths) {
    PendingPathSet s;
    for (const auto& p : paths) s[docsPath + p] = 0;
    return s;
  }
};

TEST_F(PendingPathsTest, APathInsideTheLastWorkedOneIsSkippedButASiblingWithALongerNameIsWorked) {
  PendingPathSet set = Set({u"\\a", u"\\a\\b", u"\\ab", u"\\b"});
  pm->onAction = nullptr;
  EXPECT_TRUE(mgr->SyncPendingPaths(set));
  EXPECT_TRUE(set.empty());
  // \a is worked (recursively, so \a\b with it); \a\b inside it is skipped;
  // \ab only shares the text and is worked on its own; \b likewise.
  EXPECT_EQ(pm->applied.size(), 3u);
  for (const auto& a : pm->applied) {
    EXPECT_EQ(a.method, "Reloading");
    EXPECT_EQ(a.recurse, 1);
  }
  std::vector<std::u16string> first;
  for (const auto& a : pm->actions)
    if (a == docsPath + u"\\a" || a == docsPath + u"\\ab" || a == docsPath + u"\\b") first.push_back(a);
  EXPECT_EQ(first, (std::vector<std::u16string>{docsPath + u"\\a", docsPath + u"\\ab", docsPath + u"\\b"}));
  EXPECT_EQ(std::count(pm->actions.begin(), pm->actions.end(), docsPath + u"\\a\\b"), 1);  // once, with \a
}

TEST_F(PendingPathsTest, AClosingManagerKeepsTheUnworkedPathsAndASuspendedOneWaitsUntilItCloses) {
  PendingPathSet set = Set({u"\\a", u"\\ab", u"\\b"});
  // The manager closes while the first path is worked.
  pm->onAction = [&](CMergeBase*) { mgr->Close(); };
  EXPECT_TRUE(mgr->SyncPendingPaths(set));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.begin()->first, docsPath + u"\\ab");

  // Suspended (the run event reset): the pass waits, and a close ends the
  // wait with the paths kept.
  mgr->m_nRunState.store(0);
  pm->onAction = nullptr;
  pm->applied.clear();
  plat::ResetEventObject(mgr->m_hRunEvent);
  std::atomic<bool> returned{false};
  std::thread pass([&] {
    EXPECT_TRUE(mgr->SyncPendingPaths(set));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned.load());
  mgr->Close();
  pass.join();
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(pm->applied.empty());
}

TEST_F(PendingPathsTest, APathWhoseActionEndsPendingAgainStaysForTheNextPass) {
  PendingPathSet set = Set({u"\\a", u"\\b"});
  const std::u16string a = docsPath + u"\\a";
  pm->onAction = [&](CMergeBase* item) {
    if (item->GetRelativePath() == a) set[a] = 0;  // the action registers it pending again
  };
  EXPECT_TRUE(mgr->SyncPendingPaths(set));
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set.begin()->first, a);
}

TEST_F(PipelineTest, AManagerWithoutItsRunEventWorksItsPendingPathsUnheld) {
  ASSERT_FALSE(mgr->m_hRunEvent);
  PendingPathSet set;
  set[docsPath] = 0;
  EXPECT_TRUE(mgr->SyncPendingPaths(set));
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(pm->applied.size(), 1u);
}

// ---- single paths through the pipeline -------------------------------------------------

TEST_F(PipelineTest, AMovedItemIsAddedAtItsNewPathAndCarriedOut) {
  CMergeDir* target = Synced(docs, u"T", u"kt");
  (void)target;
  CMergeFile* f = File(docs, u"f.txt", true, true, true, 7);
  std::filesystem::create_directories(plat::HostPathOf(Under(docsPath + u"\\T")));
  synctest::Put(Under(docsPath + u"\\T\\g.txt"), "1234567");
  ASSERT_TRUE(f->SetMoveRenameInfo(u"g.txt", docsPath + u"\\T", kMoveRecordMove, true));
  pm->realAdd = true;
  mgr->SyncMovedItemAsNew(f);
  EXPECT_EQ(CountLines("NEW PATH: " + WideToUtf8(docsPath + u"\\T\\g.txt")), 1u);
  ASSERT_FALSE(pm->applied.empty());
  CMergeBase* added = mgr->GetMergeItemByPath(docsPath + u"\\T\\g.txt");
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(pm->actions, std::vector<std::u16string>{docsPath + u"\\T\\g.txt"});
}

TEST_F(PipelineTest, AMoveTargetIsResyncedOnlyAfterASharingViolationOrAnExistingName) {
  CMergeFile* f = File(docs, u"f.txt", true, true, true);
  ASSERT_TRUE(f->SetMoveRenameInfo(u"g.txt", u"", kMoveRecordRename, true));
  for (uint32_t error : {5u, 2u, 0u}) {
    mgr->ResyncMoveTarget(f, error);
    EXPECT_TRUE(pm->applied.empty()) << error;
  }
}

TEST_F(PipelineTest, AMoveTargetIsAddedAfterASharingViolationOrAnExistingName) {
  CMergeFile* f = File(docs, u"f.txt", true, true, true);
  ASSERT_TRUE(f->SetMoveRenameInfo(u"g.txt", u"", kMoveRecordRename, true));
  for (uint32_t error : {32u, 183u}) {
    pm->applied.clear();
    mgr->ResyncMoveTarget(f, error);
    ASSERT_EQ(pm->applied.size(), 1u) << error;
    EXPECT_EQ(pm->applied[0].method, "Add");
    EXPECT_EQ(pm->applied[0].recurse, 1) << "the target is added as it is on the server";
  }
}

}  // namespace
