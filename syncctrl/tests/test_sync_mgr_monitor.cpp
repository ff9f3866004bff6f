// The monitoring pass on a manager without its thread (the test is the sync
// thread): the paused pass recording, un-recording and keeping renames, an
// edit made while paused, the resume; the running pass's throttle with the
// socket manager's pool held busy, with and without a priority job; a close
// midway; the row refresh of a job with nothing to do; the rename fallback
// through the parent; a failed copy-and-delete move; the state notices with
// their counts as the receiver gets them. The job's determine step and the
// item's action are the test's stand-ins.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "HVOSyncCtrl.h"
#include "MsgReceiver.h"
#include "SyncMgr_testing.h"
#include "determine_support.h"
#include "plat/file.h"
#include "plat/window.h"

class CHVOSyncCtrlTestAccess {
 public:
  static void SetReceiver(CHVOSyncCtrl& c, plat::win::Hwnd hwnd) { c.m_hReceiver.store(hwnd); }
};

using namespace dettest;
using namespace std::chrono_literals;

namespace {

namespace win = plat::win;

std::u16string Under(const std::u16string& relative) { return std::u16string(kRoot) + relative; }
std::u16string P(const std::u16string& rest) { return std::u16string(kP) + rest; }

JOB Job(int32_t kind, const std::u16string& path, int folder = 0, const std::u16string& to = {}) {
  JOB j;
  j.kind = kind;
  j.path = path;
  j.new_path = to;
  j.folder = static_cast<uint8_t>(folder);
  return j;
}

// A hidden window on the test thread that keeps the state notices posted to it.
class StateSink {
 public:
  StateSink() {
    static const bool registered = win::RegisterWindowClass(
        u"MonitorTestSink", [](win::Hwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
    (void)registered;
    hwnd_ = win::CreateHiddenWindow(u"MonitorTestSink");
  }
  ~StateSink() {
    Take();
    win::DestroyWindow(hwnd_);
  }
  win::Hwnd hwnd() const { return hwnd_; }
  // The state notices posted since the last call, in order; other posts freed.
  std::vector<stSYNC_STATE> Take() {
    std::vector<stSYNC_STATE> out;
    win::Message m;
    while (win::PeekMessage(&m, hwnd_)) {
      if (m.message == kMsgSyncState) out.push_back(*reinterpret_cast<stSYNC_STATE*>(m.wparam));
      if (m.message == kMsgSyncState || m.message == kMsgSyncFileResult || m.message == kMsgSyncTransferNotice)
        FreeReceiverRecord(reinterpret_cast<void*>(m.wparam));
    }
    return out;
  }

 private:
  win::Hwnd hwnd_ = 0;
};

// Names the paths that hold "prio" as the user's.
struct NamedJudger : IPriorityJudger {
  bool IsPriorityItem(const std::u16string& path) override { return path.find(u"prio") != std::u16string::npos; }
};

class MonitorTest : public DetermineTest {
 protected:
  void SetUp() override {
    DetermineTest::SetUp();
    std::filesystem::remove_all(plat::HostPathOf(kRoot));
    std::filesystem::create_directories(plat::HostPathOf(Under(P(u"\\Docs"))));
    ASSERT_EQ(db.DelFailureLogsList(), 0);
    CHVOSyncCtrlTestAccess::SetReceiver(ctrl, sink.hwnd());
    mgr->m_pCtrl = &ctrl;
    mgr->m_nSyncID = 4;
    mgr->m_pJobQueue = std::make_unique<CJobQueue>();
    mgr->m_pJobQueue->SetPriorityJudger(std::make_shared<NamedJudger>());
    mgr->m_bMonitoring = 1;
    mgr->m_bTreeBuilt = 1;
    // The socket manager's workers count as busy until each has first
    // waited for a task: on a loaded machine a pass that starts before then
    // finds too few free slots and holds its first transfer back once.
    ASSERT_TRUE(mgr->m_spSockMgr->Pool().WaitUntilBelowFor(0, 20000));
    syncmgr_testing::SetMonitorPipeline(
        [this](CHVOSyncMgr*, JOB& job) -> CMergeBase* {
          std::lock_guard<std::mutex> g(lock);
          determined.push_back(job.path);
          auto it = schedules.find(job.path);
          if (it == schedules.end()) return nullptr;
          CMergeBase* item = mgr->GetMergeItemByPath(job.path);
          if (item) mgr->SetScheduleOf(item, it->second);
          return item;
        },
        [this](CHVOSyncMgr*, CMergeBase* item, bool) {
          const std::u16string path = item->GetRelativePath();
          {
            std::lock_guard<std::mutex> g(lock);
            executed.push_back(path);
          }
          if (onAction) onAction(path);
          return SYNC_RES_SUCCESS;
        });
  }
  void TearDown() override {
    syncmgr_testing::SetMonitorPipeline(nullptr, nullptr);
    ReleaseSlots();
    if (mgr) mgr->m_spSockMgr->Pool().WaitUntilBelowFor(0, 20000);
    sink.Take();
    DetermineTest::TearDown();
  }
  std::vector<JOB> Drain() {
    std::vector<JOB> out;
    JOB j;
    while (mgr->m_pJobQueue->Pop(j)) out.push_back(j);
    return out;
  }
  std::vector<std::u16string> Executed() {
    std::lock_guard<std::mutex> g(lock);
    return executed;
  }
  std::map<std::u16string, int32_t, LowerCasePathLess> Pending() {
    std::lock_guard<std::mutex> g(mgr->m_onDemandLock);
    return {mgr->m_onDemandPaths.begin(), mgr->m_onDemandPaths.end()};
  }
  int32_t FailureCount() {
    int32_t n = 0;
    db.GetFailureLogCount(n);
    return n;
  }
  // A file on the disk and in the tree with the disk's size and time on
  // every side.
  CMergeFile* SyncedOnDisk(const std::u16string& name, const std::string& text) {
    const std::u16string relative = P(u"\\Docs\\") + name;
    std::ofstream(plat::HostPathOf(Under(relative)), std::ios::binary) << text;
    plat::FileAttributeData data;
    EXPECT_TRUE(plat::GetFileAttributesEx(Under(relative), &data));
    const auto time = static_cast<int64_t>(data.last_write_time.value());
    return File(docs, name, true, true, true, static_cast<int64_t>(data.size()), time);
  }
  // The socket manager's pool with all but `free` slots taken by tasks that
  // wait for ReleaseSlots.
  void HoldSlots(int32_t free) {
    ASSERT_NE(mgr->m_spSockMgr, nullptr);
    const int32_t taken = mgr->m_spSockMgr->SlotCapacity() - free;
    for (int32_t i = 0; i < taken; ++i)
      mgr->m_spSockMgr->Pool().Schedule([this] {
        std::unique_lock<std::mutex> g(gateLock);
        gate.wait(g, [this] { return gateOpen; });
      });
    ASSERT_TRUE(WaitFor([&] { return mgr->m_spSockMgr->GetFreeTransferSlots() == free; }));
  }
  void ReleaseSlots() {
    {
      std::lock_guard<std::mutex> g(gateLock);
      gateOpen = true;
    }
    gate.notify_all();
  }
  template <class F>
  static bool WaitFor(F done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  CHVOSyncCtrl ctrl;
  StateSink sink;
  std::mutex lock;
  std::map<std::u16string, SCHEDULE, LowerCasePathLess> schedules;
  std::vector<std::u16string> determined, executed;
  std::function<void(const std::u16string&)> onAction;
  std::mutex gateLock;
  std::condition_variable gate;
  bool gateOpen = false;
};

// ---- items the transfers' bookings take out of the tree ---------------------------------------

// An upload of the item that ended while the pass waited for the transfers
// (its file gone on the server) takes the item out of the tree: the pass
// does not act on the item, and decides the job again.
TEST_F(MonitorTest, AnItemAnEndedUploadTookOutOfTheTreeIsNotActedOnButDecidedAgain) {
  SyncedOnDisk(u"x.txt", "abc");
  const std::u16string path = P(u"\\Docs\\x.txt");
  int looks = 0;
  syncmgr_testing::SetMonitorPipeline(
      [&](CHVOSyncMgr*, JOB& job) -> CMergeBase* {
        ++looks;
        CMergeBase* item = mgr->GetMergeItemByPath(job.path);
        if (!item) return nullptr;
        mgr->SetScheduleOf(item, SCHEDULE_DEL_SERVER);
        // Its upload ends now; the record is booked by the pass's wait.
        auto ended = std::make_shared<RESPONSEINFO>();
        ended->relativePath = job.path;
        ended->transErrCode = 2;  // the file is gone on the server
        mgr->m_finishedUploads.Push(ended);
        return item;
      },
      [this](CHVOSyncMgr*, CMergeBase* item, bool) {
        std::lock_guard<std::mutex> g(lock);
        executed.push_back(item->GetRelativePath());
        return SYNC_RES_SUCCESS;
      });
  mgr->m_pJobQueue->Push(Job(7, path));
  mgr->DoMonitoringSync();
  EXPECT_TRUE(Executed().empty()) << "acted on an item out of the tree";
  EXPECT_EQ(mgr->GetMergeItemByPath(path), nullptr);
  EXPECT_EQ(looks, 2) << "the job was not decided again";
  EXPECT_EQ(mgr->m_pJobQueue->GetSize(), 0u);
}

// ---- paused ----------------------------------------------------------------------------------

TEST_F(MonitorTest, APausedPassRecordsUnrecordsKeepsRenamesAndDropsOnlyUnchangedModifies) {
  CMergeFile* same = SyncedOnDisk(u"same.txt", "abc");
  CMergeFile* edited = SyncedOnDisk(u"edited.txt", "abc");
  std::ofstream(plat::HostPathOf(Under(P(u"\\Docs\\edited.txt"))), std::ios::binary) << "edited while paused";
  (void)same;
  (void)edited;
  {
    std::lock_guard<std::mutex> g(mgr->m_onDemandLock);
    mgr->m_onDemandPaths.emplace(P(u"\\Docs\\old.txt"), 0);
  }
  mgr->m_bFullSync = 0;
  for (const JOB& j : {Job(1, P(u"\\Docs\\new.txt")), Job(1, P(u"\\Docs\\new.txt")), Job(2, P(u"\\Docs\\old.txt")),
                       Job(2, P(u"\\Docs\\never.txt")), Job(7, P(u"\\Docs\\same.txt")),
                       Job(7, P(u"\\Docs\\edited.txt")), Job(3, P(u"\\Docs\\a"), 0, P(u"\\Docs\\b")),
                       Job(4, P(u"\\Docs\\c"), 0, P(u"\\e\\c"))})
    mgr->m_pJobQueue->Push(j);
  mgr->DoMonitoringSync();

  const auto pending = Pending();
  std::vector<std::u16string> paths;
  for (const auto& [p, v] : pending) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::u16string>{P(u"\\Docs\\edited.txt"), P(u"\\Docs\\never.txt"),
                                                P(u"\\Docs\\new.txt")}));
  EXPECT_EQ(FailureCount(), 3);  // new (recorded once), never, edited
  const std::vector<JOB> left = Drain();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].kind, kChangeRenamed);
  EXPECT_EQ(left[1].kind, kChangeMoved);
  EXPECT_TRUE(Executed().empty());
  const auto states = sink.Take();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].state, 8);
  EXPECT_EQ(states[0].readyCount, 3);
  EXPECT_EQ(states[0].syncId, 4);
}

TEST_F(MonitorTest, APausedPassWithNothingToRecordPostsNothing) {
  mgr->m_bFullSync = 0;
  mgr->m_pJobQueue->Push(Job(3, P(u"\\Docs\\a"), 0, P(u"\\Docs\\b")));
  mgr->DoMonitoringSync();
  EXPECT_TRUE(sink.Take().empty());
  EXPECT_EQ(mgr->m_pJobQueue->GetSize(), 1u);
}

TEST_F(MonitorTest, AfterTheResumeTheKeptRenameRunsAndTheRunningPassCountsItsWork) {
  File(docs, u"a", true, true, true);
  schedules[P(u"\\Docs\\a")] = SCHEDULE_RENAME_SERVER;
  mgr->m_bFullSync = 0;
  mgr->m_pJobQueue->Push(Job(3, P(u"\\Docs\\a"), 0, P(u"\\Docs\\b")));
  mgr->m_pJobQueue->Push(Job(1, P(u"\\Docs\\x.txt")));
  mgr->DoMonitoringSync();
  EXPECT_TRUE(Executed().empty());
  const auto paused = sink.Take();
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].state, 8);

  mgr->m_bFullSync = 1;
  mgr->DoMonitoringSync();
  EXPECT_EQ(Executed(), (std::vector<std::u16string>{P(u"\\Docs\\a")}));
  const auto states = sink.Take();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.front().state, 6);
  EXPECT_EQ(states.front().count, 1);  // the rename queued, nothing in transfer
  EXPECT_EQ(states.back().state, 7);
  EXPECT_EQ(mgr->m_nRunState.load(), 0);
}

// ---- running ---------------------------------------------------------------------------------

TEST_F(MonitorTest, WithFiveFreeSlotsAnUploadWaitsWhileAPriorityUploadGoesAhead) {
  File(docs, u"plain.txt", false, true, false);
  File(docs, u"prio.txt", false, true, false);
  schedules[P(u"\\Docs\\plain.txt")] = SCHEDULE_UPLOAD;
  schedules[P(u"\\Docs\\prio.txt")] = SCHEDULE_UPLOAD;
  HoldSlots(5);
  mgr->m_pJobQueue->Push(Job(7, P(u"\\Docs\\plain.txt")));
  mgr->m_pJobQueue->Push(Job(7, P(u"\\Docs\\prio.txt")));
  std::thread pass([&] { mgr->DoMonitoringSync(); });
  ASSERT_TRUE(WaitFor([&] { return Executed().size() == 1; }));
  EXPECT_EQ(Executed()[0], P(u"\\Docs\\prio.txt"));
  // The ordinary upload is held back while the slots stay taken: it is
  // determined again and again, never executed, never dropped.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(lock);
    return determined.size() >= 10;
  }));
  EXPECT_EQ(Executed().size(), 1u);
  ReleaseSlots();
  pass.join();
  EXPECT_EQ(Executed(), (std::vector<std::u16string>{P(u"\\Docs\\prio.txt"), P(u"\\Docs\\plain.txt")}));
  EXPECT_EQ(mgr->m_bMonitorThrottle, 0);
  EXPECT_EQ(mgr->m_spSockMgr->GetFreeTransferSlots(), mgr->m_spSockMgr->SlotCapacity());
}

TEST_F(MonitorTest, WithSixFreeSlotsAnUploadRunsAtOnce) {
  File(docs, u"plain.txt", false, true, false);
  schedules[P(u"\\Docs\\plain.txt")] = SCHEDULE_UPLOAD;
  HoldSlots(6);
  mgr->m_pJobQueue->Push(Job(7, P(u"\\Docs\\plain.txt")));
  mgr->DoMonitoringSync();
  EXPECT_EQ(Executed(), (std::vector<std::u16string>{P(u"\\Docs\\plain.txt")}));
}

TEST_F(MonitorTest, APassThatMeetsTheCloseStateLeavesBeforeTheNextJob) {
  for (const char16_t* n : {u"1.txt", u"2.txt", u"3.txt"}) {
    File(docs, n, false, true, false);
    schedules[P(u"\\Docs\\") + n] = SCHEDULE_UPLOAD;
    mgr->m_pJobQueue->Push(Job(7, P(u"\\Docs\\") + n));
  }
  onAction = [&](const std::u16string& path) {
    if (path == P(u"\\Docs\\2.txt")) mgr->Close();
  };
  mgr->DoMonitoringSync();
  EXPECT_EQ(Executed(), (std::vector<std::u16string>{P(u"\\Docs\\1.txt"), P(u"\\Docs\\2.txt")}));
  EXPECT_EQ(mgr->m_pJobQueue->GetSize(), 1u);
}

TEST_F(MonitorTest, AJobWithNothingToDoRewritesTheItemsRow) {
  File(docs, u"quiet.txt", true, true, true);
  schedules[P(u"\\Docs\\quiet.txt")] = SCHEDULE_NO;
  ASSERT_FALSE(HasRow(P(u"\\Docs\\quiet.txt")));
  mgr->m_pJobQueue->Push(Job(7, P(u"\\Docs\\quiet.txt")));
  mgr->DoMonitoringSync();
  EXPECT_TRUE(Executed().empty());
  EXPECT_TRUE(HasRow(P(u"\\Docs\\quiet.txt")));
}

// The pass's flow tells each job's steps in order, each line as the
// method's name and the step: a job that runs its action, and one with
// nothing to do.
TEST_F(MonitorTest, ThePassFlowTellsEachJobsStepsInOrder) {
  File(docs, u"sent.txt", false, true, false);
  File(docs, u"quiet.txt", true, true, true);
  schedules[P(u"\\Docs\\sent.txt")] = SCHEDULE_UPLOAD;
  schedules[P(u"\\Docs\\quiet.txt")] = SCHEDULE_NO;
  mgr->m_pJobQueue->Push(Job(kChangeModified, P(u"\\Docs\\sent.txt")));
  mgr->m_pJobQueue->Push(Job(kChangeModified, P(u"\\Docs\\quiet.txt")));
  mgr->DoMonitoringSync();
  ASSERT_EQ(Executed(), (std::vector<std::u16string>{P(u"\\Docs\\sent.txt")}));
  const std::string sent = WideToUtf8(P(u"\\Docs\\sent.txt"));
  const std::string quiet = WideToUtf8(P(u"\\Docs\\quiet.txt"));
  const std::string kind = std::to_string(kChangeModified);
  const std::vector<std::string> expected = {
      "CHVOSyncMgr:::=====================> Start DoMonitoringSync",
      "CHVOSyncMgr:::Jobqueue pop up data " + sent + ",action " + kind,
      "CHVOSyncMgr:::PopUp data detemin result " + std::to_string(SCHEDULE_UPLOAD),
      "CHVOSyncMgr:::begain to _DoingSync",
      "CHVOSyncMgr:::--<RESULT>-- [res: " + WideToUtf8(SyncResultName(SYNC_RES_SUCCESS)) + "] <" + sent + ">",
      "CHVOSyncMgr:::Jobqueue pop up data " + quiet + ",action " + kind,
      "CHVOSyncMgr:::Schedule Of Item " + quiet + " is Nothing ",
      "CHVOSyncMgr:::=====================>End DoMonitoringSync"};
  // The flow's block: each step after its line's header (time, process,
  // thread, level and category).
  std::string block;
  for (const std::string& line : mqtttest::LogLines())
    if (line.find("CHVOSyncMgr:::") != std::string::npos) block += line;
  const std::regex header(R"(\[\d{4}\.\d{2}\.\d{2} [^\]]*\]\[\d+\]\[\d+\]\[Info\]\[Monitor\])");
  std::vector<std::string> told;
  for (std::sregex_token_iterator it(block.begin(), block.end(), header, -1), end; it != end; ++it)
    if (it->str().rfind("CHVOSyncMgr:::", 0) == 0) told.push_back(it->str());
  EXPECT_EQ(told, expected);
}

// A folder read again by a recursive job (a reload, an addition walked
// through) that is in sync itself but found work below it: the work runs in
// the job (nothing else would run it in this stage). A job that is not
// recursive, or a folder with nothing to do below, runs nothing.
TEST_F(MonitorTest, ARecursiveJobOfAFolderInSyncRunsTheWorkFoundBelowIt) {
  CMergeDir* busy = Synced(docs, u"Busy", u"kbusy");
  CMergeFile* changed = File(busy, u"x.txt", true, true, true);
  mgr->ChangeStateOf(changed, FILE_SYNC_SCHEDULE, SCHEDULE_UPLOAD);
  Synced(docs, u"Quiet", u"kquiet");
  const std::u16string busyPath = P(u"\\Docs\\Busy"), quietPath = P(u"\\Docs\\Quiet");
  schedules[busyPath] = SCHEDULE_NO;
  schedules[quietPath] = SCHEDULE_NO;
  JOB reload = Job(10, busyPath, 1);
  reload.pass_through = 1;
  JOB quiet = reload;
  quiet.path = quietPath;
  mgr->m_pJobQueue->Push(Job(7, busyPath, 1));
  mgr->m_pJobQueue->Push(quiet);
  mgr->m_pJobQueue->Push(reload);
  mgr->DoMonitoringSync();
  EXPECT_EQ(Executed(), (std::vector<std::u16string>{busyPath}));
}

TEST_F(MonitorTest, AFileRenameTheTreeCannotApplyDropsTheOldItemAndItsRow) {
  File(docs, u"before.txt", true, true, true);
  Row(P(u"\\Docs\\before.txt"), 0, u"kbefore.txt");
  mgr->m_pJobQueue->Push(Job(3, P(u"\\Docs\\before.txt"), 0, P(u"\\Docs\\after.txt")));
  mgr->DoMonitoringSync();
  EXPECT_EQ(mgr->GetMergeItemByPath(P(u"\\Docs\\before.txt")), nullptr);
  EXPECT_FALSE(HasRow(P(u"\\Docs\\before.txt")));
  EXPECT_NE(mgr->GetMergeItemByPath(P(u"\\Docs")), nullptr);
}

// The watcher tells a folder's rename without its folder flag when neither
// path holds the folder any more: the tree's folder at the old path, with
// the rows below it and what it was scheduled for, stays; the new path is
// read again (gone, nothing is queued).
TEST_F(MonitorTest, AFolderRenameToldWithoutTheFolderFlagKeepsTheFolderAndItsRows) {
  CMergeDir* gone = Synced(personal, u"Gone", u"kgone");
  gone->SetExistsIn(kLocal, false);
  File(gone, u"in.txt", true, false, true);
  Row(P(u"\\Gone"), 1, u"kgone");
  Row(P(u"\\Gone\\in.txt"), 0, u"kin.txt");
  mgr->SetScheduleOf(gone, SCHEDULE_DEL_SERVER);
  mgr->m_pJobQueue->Push(Job(kChangeRenamed, P(u"\\Gone"), 0, P(u"\\Sub")));
  mgr->DoMonitoringSync();
  CMergeBase* still = mgr->GetMergeItemByPath(P(u"\\Gone"));
  ASSERT_EQ(still, gone);
  EXPECT_EQ(still->GetSchedule(), SCHEDULE_DEL_SERVER);
  EXPECT_NE(mgr->GetMergeItemByPath(P(u"\\Gone\\in.txt")), nullptr);
  EXPECT_TRUE(HasRow(P(u"\\Gone")));
  EXPECT_TRUE(HasRow(P(u"\\Gone\\in.txt")));
  EXPECT_TRUE(Drain().empty());
}

// A local move (or a folder's rename) the tree could not take leaves what
// it moved to the disk's word: the new path is read again and queued as the
// watcher would have told it; a server record, or a new path gone again,
// queues nothing.
TEST_F(MonitorTest, ALocalMoveTheTreeCouldNotTakeHasItsNewPathReadAgain) {
  std::filesystem::create_directories(plat::HostPathOf(Under(P(u"\\Moved\\Inner"))));
  std::ofstream(plat::HostPathOf(Under(P(u"\\Moved\\Inner\\x.txt")))) << "moved";
  std::ofstream(plat::HostPathOf(Under(P(u"\\Docs\\m.txt")))) << "moved too";
  const struct {
    const char* name;
    JOB job;
    int server;
    std::vector<std::u16string> determined;
  } cases[] = {
      {"a folder renamed", Job(kChangeRenamed, P(u"\\Old"), 1, P(u"\\Moved")), 0, {P(u"\\Old"), P(u"\\Moved")}},
      {"a file moved", Job(kChangeMoved, P(u"\\m.txt"), 0, P(u"\\Docs\\m.txt")), 0,
       {P(u"\\m.txt"), P(u"\\Docs\\m.txt")}},
      {"the new path gone again", Job(kChangeMoved, P(u"\\g.txt"), 0, P(u"\\Docs\\g.txt")), 0, {P(u"\\g.txt")}},
      {"a server move", Job(kChangeMoved, P(u"\\s.txt"), 0, P(u"\\Docs\\m.txt")), 1, {P(u"\\s.txt")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(lock);
      determined.clear();
    }
    JOB job = c.job;
    job.server = c.server;
    mgr->m_pJobQueue->Push(job);
    mgr->DoMonitoringSync();
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(determined, c.determined);
  }
}

// A new file whose placeholder identity names a synced file gone from its
// path: the determine makes its upload that file's rename, and the pass
// runs the rename in the same job (nothing else would run it); the new
// item gets no row of its own. With the old path taken again by another
// file, the new file goes up as itself.
TEST_F(MonitorTest, AnUploadFoundToBeAnotherFilesRenameRunsThatRename) {
  for (const bool oldNameTaken : {false, true}) {
    SCOPED_TRACE(oldNameTaken ? "the old name taken again" : "the old name free");
    executed.clear();
    const std::u16string oldName = oldNameTaken ? u"c.txt" : u"a.txt", newName = oldNameTaken ? u"d.txt" : u"b.txt";
    const std::u16string oldPath = P(u"\\Docs\\") + oldName, newPath = P(u"\\Docs\\") + newName;
    if (oldNameTaken) std::ofstream(plat::HostPathOf(Under(oldPath))) << "another file";
    CMergeFile* old = File(docs, oldName, true, false, true);
    CMergeFile* renamed = docs->AddSubFile(newName, 10, kT, kLocal, u"", 0);
    Identity(renamed, oldPath);
    syncmgr_testing::SetMonitorPipeline(
        [&](CHVOSyncMgr*, JOB& job) -> CMergeBase* {
          CMergeBase* item = mgr->GetMergeItemByPath(job.path);
          if (item) mgr->DetermineItemState(item, 0);
          return item;
        },
        [this](CHVOSyncMgr*, CMergeBase* item, bool) {
          executed.push_back(item->GetRelativePath());
          return SYNC_RES_SUCCESS;
        });
    mgr->m_pJobQueue->Push(Job(5, newPath));
    mgr->DoMonitoringSync();
    if (oldNameTaken) {
      EXPECT_EQ(Executed(), (std::vector<std::u16string>{newPath}));
      EXPECT_EQ(old->GetSchedule(), SCHEDULE_NO);
    } else {
      EXPECT_EQ(Executed(), (std::vector<std::u16string>{oldPath}));
      EXPECT_EQ(old->GetSchedule(), SCHEDULE_RENAME_SERVER);
      EXPECT_FALSE(HasRow(newPath));
    }
  }
}

TEST_F(MonitorTest, AFailedCopyAndDeleteMoveIsNotExecuted) {
  File(docs, u"moved.txt", true, true, true);
  schedules[P(u"\\Docs\\moved.txt")] = SCHEDULE_MOVE_TO_COPY;
  File(docs, u"next.txt", false, true, false);
  schedules[P(u"\\Docs\\next.txt")] = SCHEDULE_UPLOAD;
  mgr->m_pJobQueue->Push(Job(4, P(u"\\Docs\\moved.txt"), 0, P(u"\\moved.txt")));
  mgr->m_pJobQueue->Push(Job(7, P(u"\\Docs\\next.txt")));
  mgr->DoMonitoringSync();
  EXPECT_EQ(Executed(), (std::vector<std::u16string>{P(u"\\Docs\\next.txt")}));
}

TEST_F(MonitorTest, ASuspendedPassHoldsAfterItsJobUntilResumedOrStopped) {
  mgr->m_hRunEvent = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kManual, false);
  mgr->m_hStopEvent = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kAuto, false);
  for (const char16_t* n : {u"1.txt", u"2.txt"}) {
    File(docs, n, false, true, false);
    schedules[P(u"\\Docs\\") + n] = SCHEDULE_UPLOAD;
    mgr->m_pJobQueue->Push(Job(7, P(u"\\Docs\\") + n));
  }
  std::thread pass([&] { mgr->DoMonitoringSync(); });
  ASSERT_TRUE(WaitFor([&] { return Executed().size() == 1; }));
  plat::SetEventObject(mgr->m_hRunEvent);
  pass.join();
  EXPECT_EQ(Executed().size(), 2u);

  plat::ResetEventObject(mgr->m_hRunEvent);
  File(docs, u"3.txt", false, true, false);
  schedules[P(u"\\Docs\\3.txt")] = SCHEDULE_UPLOAD;
  mgr->m_pJobQueue->Push(Job(7, P(u"\\Docs\\3.txt")));
  mgr->m_pJobQueue->Push(Job(7, P(u"\\Docs\\1.txt")));
  std::thread stopped([&] { mgr->DoMonitoringSync(); });
  ASSERT_TRUE(WaitFor([&] { return Executed().size() == 3; }));
  mgr->Close();
  plat::SetEventObject(mgr->m_hStopEvent);
  stopped.join();
  EXPECT_EQ(Executed().size(), 3u);
  // The stop is handed on to the monitoring loop's wait.
  EXPECT_EQ(plat::WaitForObject(mgr->m_hStopEvent, 0), plat::kWaitObject0);
}

// State 6 counts the work in hand: queued jobs and transfers while running;
// the paths recorded and the failure list while paused.
TEST_F(MonitorTest, StateSixCountsJobsAndTransfersOrWhatWasRecorded) {
  mgr->m_pJobQueue->Push(Job(7, P(u"\\Docs\\a.txt")));
  mgr->m_pJobQueue->Push(Job(7, P(u"\\Docs\\b.txt")));
  mgr->m_transFileList.AddPath(P(u"\\Docs\\c.txt"), 5, 0);
  {
    std::lock_guard<std::mutex> g(mgr->m_onDemandLock);
    mgr->m_onDemandPaths.emplace(P(u"\\Docs\\d.txt"), 0);
    mgr->m_onDemandPaths.emplace(P(u"\\Docs\\~$e.docx"), 0);  // not ready: an office temporary name
  }
  ASSERT_EQ(db.SetFailureLog(P(u"\\Docs\\d.txt").c_str()), 0);
  ASSERT_EQ(db.SetFailureLog(P(u"\\Docs\\f.txt").c_str()), 0);
  sink.Take();
  mgr->SendSyncState(6, 0);
  mgr->m_bFullSync = 0;
  mgr->SendSyncState(6, 0);
  const auto states = sink.Take();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].state, 6);
  EXPECT_EQ(states[0].count, 3);  // two jobs, one transfer
  EXPECT_EQ(states[1].count, 3);  // one ready path, two failures
}

}  // namespace
