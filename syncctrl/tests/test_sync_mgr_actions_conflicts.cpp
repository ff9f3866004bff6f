// Conflict questions against a recording host: the engine's receiver on a
// host thread of its own hands each question to the host's callback, which
// answers through the controller as the sync program does, while the test
// thread plays the sync thread. The server side is the drive service
// stand-in (properties and sizes for the newer-wins answer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "HybridModule.h"
#include "MsgReceiver.h"
#include "SyncNoticeRecords.h"
#include "actions_support.h"
#include "plat/fault_testing.h"
#include "sockmgr_fixture.h"

namespace {

using namespace acttest;
using ctltest::Fault;
using namespace std::chrono_literals;

constexpr int kNoAnswer = -1;

// The host: records every question and answers from a script.
struct ConflictHost : CHVOSyncCallback {
  struct Asked {
    int32_t form = 0, newItem = 0, firstSync = 0;
    std::u16string path, backup, modifier, user;
    uint64_t localSize = 0, serverSize = 0;
  };
  CHVOSyncCtrl* ctrl = nullptr;
  std::mutex lock;
  std::vector<Asked> asked;
  std::deque<std::pair<int32_t, int>> script;  // answer (kNoAnswer: none), apply-to-all
  std::function<void(const stSYNC_CONFLICT&)> before;
  void OnSyncNotify(int32_t code, std::any payload) override {
    if (code != kNotifyConflict) return;
    auto* const* record = std::any_cast<stSYNC_CONFLICT*>(&payload);
    if (!record || !*record) return;
    const stSYNC_CONFLICT& r = **record;
    Asked a;
    a.form = r.form;
    a.newItem = r.newItem;
    a.firstSync = r.firstSync;
    a.path = r.path;
    if (r.form == kConflictFormPlain) {
      auto& p = static_cast<const stSYNC_FILE_CONFLICT&>(r);
      a.localSize = p.localSize;
      a.serverSize = p.serverSize;
    } else {
      auto& b = static_cast<const stSYNC_CONFLICT_BACKUP_INFO&>(r);
      a.backup = b.backupPath;
      a.modifier = b.modifierName;
      a.user = b.userName;
    }
    std::pair<int32_t, int> answer{kNoAnswer, 0};
    {
      std::lock_guard<std::mutex> g(lock);
      asked.push_back(a);
      if (!script.empty()) {
        answer = script.front();
        script.pop_front();
      }
    }
    if (before) before(r);
    if (answer.first != kNoAnswer)
      ctrl->EventConfSolution(&r, static_cast<ConflictSolution>(answer.first), answer.second);
  }
  void OnNotifyCode(int32_t) override {}
  size_t AskedCount() {
    std::lock_guard<std::mutex> g(lock);
    return asked.size();
  }
};

class Conflicts : public socktest::SockMgrTest, public ActionsWorld {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    Init(false);
    personal->SetServerResourceKey(u"kroot");
    docs->SetServerResourceKey(WKey("kim:/Docs"));
    mgr->m_spSockMgr = std::make_shared<CSockMgr>(mgr.get(), 1);
    ASSERT_EQ(mgr->m_spSockMgr->Initialize(&login, 0, nullptr), 1);
    host.ctrl = &ctrl;
    CHVOSyncCtrlTestAccess::SetCallback(ctrl, &host);
    ctrl.ExchangeActiveSyncMgrForTesting(mgr.get());
    std::atomic<win::Hwnd> made{0};
    hostThread = std::thread([&] {
      CMsgReceiver receiver;
      if (receiver.Create()) {
        receiver.Attach(&ctrl);
        made.store(receiver.GetHwnd());
      } else {
        made.store(static_cast<win::Hwnd>(-1));
      }
      while (!stopHost.load()) {
        win::WaitMessage(20);
        win::Message m;
        while (win::PeekMessage(&m)) win::DispatchMessage(m);
      }
      receiver.DestroyWindow();
    });
    while (made.load() == 0) std::this_thread::sleep_for(1ms);
    ASSERT_NE(made.load(), static_cast<win::Hwnd>(-1));
    CHVOSyncCtrlTestAccess::SetReceiver(ctrl, made.load());
    ASSERT_TRUE(server->ClearRequests());
  }
  void TearDown() override {
    plat::ClearFileFaults();
    stopHost.store(true);
    if (hostThread.joinable()) hostThread.join();
    CHVOSyncCtrlTestAccess::SetReceiver(ctrl, 0);
    ctrl.ExchangeActiveSyncMgrForTesting(nullptr);
    CHVOSyncCtrlTestAccess::SetCallback(ctrl, nullptr);
    Fini(false);
    socktest::SockMgrTest::TearDown();
  }
  // A file both sides changed: "hello world" (11 bytes) on the server, the
  // local text on the disk.
  CMergeFile* Conflicting(const std::u16string& name = u"a.txt", const std::string& local = "local edit!") {
    CMergeFile* f = Scheduled(docs, name, SCHEDULE_CONFLICT, true, true, static_cast<int64_t>(local.size()), kT);
    f->SetServerResourceKey(WKey("kim:/Docs/a.txt"));
    f->SetSize(kServer, 11);
    synctest::Put(f->GetLocalPath(), local);
    return f;
  }
  // The question asked on the test thread, ended by a watchdog should the
  // host never answer.
  void Ask(const std::function<void()>& question) {
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (!done.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      if (!done.load()) CloseManager();
    });
    question();
    done.store(true);
    watchdog.join();
  }
  // What the stop sequence does to an open question.
  void CloseManager() {
    mgr->Close();
    { std::lock_guard<std::mutex> g(mgr->m_questionLock); }
    mgr->m_questionWake.notify_all();
  }
  int64_t ServerTime() {
    stSERVER_RESOURCE_INFO info;
    EXPECT_EQ(mgr->m_spSockMgr->HVOGetProperty(u"", WKey("kim:/Docs/a.txt"), info), 0);
    return static_cast<int64_t>(info.updateTime);
  }
  static void SetModifiedUtc(const std::u16string& path, int64_t fileTime) {
    using namespace std::chrono;
    const auto sys = sys_time<nanoseconds>(nanoseconds((fileTime - 116444736000000000LL) * 100));
    fs::last_write_time(synctest::Host(path), file_clock::from_sys(sys));
  }
  int Count(const std::string& route) {
    int n = 0;
    for (auto& r : Seen()) n += r.route == route;
    return n;
  }

  ConflictHost host;
  std::thread hostThread;
  std::atomic<bool> stopHost{false};
};

TEST_F(Conflicts, TheQuestionCarriesItsFormsFieldsAndTheAnswerEndsTheWait) {
  CMergeFile* plain = Conflicting();
  host.script.push_back({CONFLICT_SOLUTION_SKIP, 0});
  Ask([&] { mgr->SolveSubFileConflict(plain); });
  ASSERT_EQ(host.AskedCount(), 1u);
  EXPECT_EQ(host.asked[0].form, kConflictFormPlain);
  EXPECT_EQ(host.asked[0].path, plain->GetRelativePath());
  EXPECT_EQ(host.asked[0].localSize, 11u);
  EXPECT_EQ(host.asked[0].serverSize, 11u);
  EXPECT_EQ(host.asked[0].newItem, 1);  // not in the database log
  EXPECT_FALSE(plain->IsWaitingConflictAnswer());
  EXPECT_EQ(mgr->m_pConflictItem.load(), nullptr);

  // The backup form names the backup file and both users.
  CMergeFile* backup = Conflicting(u"b.txt");
  backup->SetPendingOriginMark(1);
  host.script.push_back({CONFLICT_SOLUTION_SKIP, 0});
  Ask([&] { mgr->SolveSubFileConflict(backup); });
  ASSERT_EQ(host.AskedCount(), 2u);
  EXPECT_EQ(host.asked[1].form, kConflictFormBackup);
  EXPECT_NE(host.asked[1].backup.find(u"_b.txt"), std::u16string::npos);
  EXPECT_FALSE(host.asked[1].modifier.empty());
  EXPECT_FALSE(host.asked[1].user.empty());
}

// Skip, cancel, back up and an unknown answer, each through the conflict
// action as the dispatcher runs it.
TEST_F(Conflicts, EachAnswerLeavesTheItemAsItSays) {
  // 1: failed and skipped; asked again, it is not put to the host again.
  CMergeFile* f = Conflicting();
  host.script.push_back({CONFLICT_SOLUTION_SKIP, 0});
  Ask([&] { mgr->SyncConflictFile(f); });
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_FAIL);
  EXPECT_EQ(f->GetConflictSkipped(), 1);
  Schedule(f, SCHEDULE_CONFLICT);
  Ask([&] { mgr->SolveSubFileConflict(f); });
  EXPECT_EQ(host.AskedCount(), 1u);
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_FAIL);

  // An answer outside 1 to 4: failed.
  CMergeFile* odd = Conflicting(u"odd.txt");
  host.script.push_back({7, 0});
  Ask([&] { mgr->SolveSubFileConflict(odd); });
  EXPECT_EQ(odd->GetSyncState(), FILE_SYNC_FAIL);

  // 4: the local copy is kept under the backup name, the server's comes down.
  CMergeFile* b = Conflicting(u"c.txt", "mine");
  host.script.push_back({CONFLICT_SOLUTION_BACKUP, 0});
  Ask([&] { mgr->SolveSubFileConflict(b); });
  EXPECT_EQ(b->GetSyncState(), FILE_SYNC_SCHEDULE);
  EXPECT_EQ(b->GetSchedule(), SCHEDULE_DOWNLOAD);
  bool found = false;
  for (auto& e : fs::directory_iterator(synctest::Host(Docs())))
    if (e.path().filename().string().find("_c.txt") != std::string::npos && e.path().filename() != "c.txt") {
      found = true;
      EXPECT_EQ(synctest::Slurp(Docs() + u"\\" + e.path().filename().u16string()), "mine");
    }
  EXPECT_TRUE(found);

  // 3: failed, the root stops; never remembered, even for all.
  CMergeFile* c = Conflicting(u"d.txt");
  host.script.push_back({CONFLICT_SOLUTION_CANCEL, 1});
  Ask([&] { mgr->SolveSubFileConflict(c); });
  EXPECT_EQ(c->GetSyncState(), FILE_SYNC_FAIL);
  EXPECT_EQ(mgr->m_nRunState.load(), SYNC_STATE_CLOSE);
  EXPECT_EQ(ctrl.GetRememberedSolution(kConflictFormPlain), CONFLICT_SOLUTION_NONE);
}

TEST_F(Conflicts, ABackupThatCannotBeWrittenLeavesTheLocalFileAndFails) {
  CMergeFile* f = Conflicting(u"a.txt", "mine");
  plat::FileFault fault;
  fault.path_contains = u"_a.txt";
  fault.operations = plat::fop::kCopy | plat::fop::kOpen | plat::fop::kWrite;
  fault.error = 5;
  plat::AddFileFault(fault);
  host.script.push_back({CONFLICT_SOLUTION_BACKUP, 0});
  Ask([&] { mgr->SolveSubFileConflict(f); });
  plat::ClearFileFaults();
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_FAIL);
  EXPECT_EQ(synctest::Slurp(f->GetLocalPath()), "mine");
}

// Newer wins: by the time to the second, then by the size; a property
// request that fails decides nothing and moves nothing.
TEST_F(Conflicts, NewerWinsByTimeThenSizeAndAFailedRequestDecidesNothing) {
  const int64_t serverTime = ServerTime();
  ASSERT_GT(serverTime, 0);
  constexpr int64_t kDay = 864'000'000'000LL;
  struct Case {
    const char* name;
    int64_t localTime;
    std::string content;
    FILE_SYNC state;
    SCHEDULE schedule;
  };
  const std::vector<Case> cases = {
      {"local newer", serverTime + kDay, "hello world", FILE_SYNC_SCHEDULE, SCHEDULE_UPLOAD},
      {"server newer", serverTime - kDay, "hello world", FILE_SYNC_SCHEDULE, SCHEDULE_DOWNLOAD},
      {"same second, local larger", serverTime, "hello world!!", FILE_SYNC_SCHEDULE, SCHEDULE_UPLOAD},
      {"same second, local smaller", serverTime, "hello", FILE_SYNC_SCHEDULE, SCHEDULE_DOWNLOAD},
      {"same second, same size", serverTime, "hello world", FILE_SYNC_SUCCESS, SCHEDULE_NO},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMergeFile* f = Conflicting(u"n" + plat::Utf8To16(std::to_string(n++)) + u".txt", c.content);
    SetModifiedUtc(f->GetLocalPath(), c.localTime);
    host.script.push_back({CONFLICT_SOLUTION_KEEP_NEWER, 0});
    Ask([&] { mgr->SolveSubFileConflict(f); });
    EXPECT_EQ(f->GetSyncState(), c.state);
    EXPECT_EQ(f->GetSchedule(), c.schedule);
  }
  // In sync: the conflict action transfers nothing.
  CMergeFile* same = Conflicting(u"same.txt", "hello world");
  SetModifiedUtc(same->GetLocalPath(), serverTime);
  host.script.push_back({CONFLICT_SOLUTION_KEEP_NEWER, 0});
  ASSERT_TRUE(server->ClearRequests());
  Ask([&] { mgr->SyncConflictFile(same); });
  EXPECT_EQ(same->GetSyncState(), FILE_SYNC_SUCCESS);
  EXPECT_EQ(Count("checkUploadRequest"), 0);

  // The property request fails: the conflict stays to be asked again.
  ASSERT_TRUE(server->SetFault(Fault{.route = "getPropertyRequest", .status = 500}));
  CMergeFile* kept = Conflicting(u"kept.txt", "local edit!");
  SetModifiedUtc(kept->GetLocalPath(), serverTime + kDay);
  host.script.push_back({CONFLICT_SOLUTION_KEEP_NEWER, 0});
  Ask([&] { mgr->SolveSubFileConflict(kept); });
  EXPECT_EQ(kept->GetSyncState(), FILE_SYNC_FAIL);
  EXPECT_EQ(kept->GetSchedule(), SCHEDULE_CONFLICT);
  EXPECT_EQ(synctest::Slurp(kept->GetLocalPath()), "local edit!");
}

// Newer wins with the engine's own placeholder on the local side, none of
// its data on disk (a download's, stamped with a time the tree held for the
// server, later than the version another client has written since): it
// holds no byte of the user's, and the server's version comes down instead
// of that copy going up over it. Saved by a program, the file is the
// user's, and its time decides.
TEST_F(Conflicts, NewerWinsNeverSendsUpAPlaceholderWithoutItsData) {
  const int64_t serverTime = ServerTime();
  ASSERT_GT(serverTime, 0);
  constexpr int64_t kDay = 864'000'000'000LL;
  CMergeFile* f = Scheduled(docs, u"own.txt", SCHEDULE_DOWNLOAD, false, true, 11, serverTime + kDay);
  f->SetServerResourceKey(WKey("kim:/Docs/a.txt"));
  ASSERT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
  const std::u16string local = f->GetLocalPath();
  ASSERT_TRUE(IsPlaceholder(local, true));
  {
    plat::File file = plat::File::Open(local, 0, plat::fshare::kAll, plat::fdisp::kOpenExisting);
    int64_t onDisk = -1, validated = 0;
    ASSERT_TRUE(HybridModule::Instance().GetFileDiskAndValidatedSize(&file, &onDisk, &validated));
    ASSERT_EQ(onDisk, 0);
  }
  Schedule(f, SCHEDULE_CONFLICT);
  host.script.push_back({CONFLICT_SOLUTION_KEEP_NEWER, 0});
  Ask([&] { mgr->SolveSubFileConflict(f); });
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SCHEDULE);
  EXPECT_EQ(f->GetSchedule(), SCHEDULE_DOWNLOAD);

  synctest::Put(local + u".~save", "the user's edit");
  fs::rename(synctest::Host(local + u".~save"), synctest::Host(local));
  SetModifiedUtc(local, serverTime + kDay);
  Schedule(f, SCHEDULE_CONFLICT);
  host.script.push_back({CONFLICT_SOLUTION_KEEP_NEWER, 0});
  Ask([&] { mgr->SolveSubFileConflict(f); });
  EXPECT_EQ(f->GetSchedule(), SCHEDULE_UPLOAD);
}

// An answer for all is kept per form: a plain-form conflict is answered
// without a question, a backup-form one is still asked.
TEST_F(Conflicts, ARememberedAnswerHoldsForItsFormOnly) {
  CMergeFile* first = Conflicting(u"p1.txt");
  host.script.push_back({CONFLICT_SOLUTION_SKIP, 1});
  Ask([&] { mgr->SolveSubFileConflict(first); });
  EXPECT_EQ(ctrl.GetRememberedSolution(kConflictFormPlain), CONFLICT_SOLUTION_SKIP);

  CMergeFile* second = Conflicting(u"p2.txt");
  Ask([&] { mgr->SolveSubFileConflict(second); });
  EXPECT_EQ(host.AskedCount(), 1u);
  EXPECT_EQ(second->GetSyncState(), FILE_SYNC_FAIL);

  CMergeFile* third = Conflicting(u"p3.txt");
  third->SetPendingOriginMark(1);
  host.script.push_back({CONFLICT_SOLUTION_SKIP, 0});
  Ask([&] { mgr->SolveSubFileConflict(third); });
  EXPECT_EQ(host.AskedCount(), 2u);
}

// Answers for other paths, one of them not in the tree, come first: each is
// dropped or applied to its own item, and the question still waits for its own.
TEST_F(Conflicts, AnAnswerForAPathNotInTheTreeIsDropped) {
  CMergeFile* f = Conflicting();
  host.before = [&](const stSYNC_CONFLICT&) {
    mgr->OnConflictSolution(u"\\. Personal_Root\\Docs\\nope.txt", CONFLICT_SOLUTION_KEEP_NEWER);
    mgr->OnConflictSolution(nullptr, CONFLICT_SOLUTION_BACKUP);
  };
  host.script.push_back({CONFLICT_SOLUTION_SKIP, 0});
  Ask([&] { mgr->SolveSubFileConflict(f); });
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_FAIL);
  EXPECT_EQ(f->GetConflictSkipped(), 1);
  EXPECT_NE(mgr->m_nRunState.load(), SYNC_STATE_CLOSE);
}

TEST_F(Conflicts, TheCloseEndsAnOpenQuestionAndAFailedPostFailsTheItem) {
  CMergeFile* f = Conflicting();
  host.script.push_back({kNoAnswer, 0});
  std::thread closer([&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (host.AskedCount() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    CloseManager();
  });
  mgr->SolveSubFileConflict(f);
  closer.join();
  EXPECT_EQ(host.AskedCount(), 1u);
  EXPECT_EQ(mgr->m_pConflictItem.load(), nullptr);

  // No receiver: nothing is posted, the item fails at once.
  mgr->m_nRunState.store(1);
  CHVOSyncCtrlTestAccess::SetReceiver(ctrl, 0);
  CMergeFile* g = Conflicting(u"g.txt");
  mgr->SolveSubFileConflict(g);
  EXPECT_EQ(g->GetSyncState(), FILE_SYNC_FAIL);
  EXPECT_FALSE(g->IsWaitingConflictAnswer());
}

// The first sync's walk asks for every conflict below the folder.
TEST_F(Conflicts, TheFolderWalkAsksForEveryConflictBelow) {
  CMergeDir* sub = Synced(docs, u"Sub", WKey("kim:/Docs/Sub"));
  Conflicting(u"w1.txt");
  CMergeFile* deep = Scheduled(sub, u"w2.txt", SCHEDULE_CONFLICT, true, true, 11, kT);
  synctest::Put(deep->GetLocalPath(), "deep");
  Scheduled(docs, u"plain.txt", SCHEDULE_UPLOAD, true, false);
  host.script = {{CONFLICT_SOLUTION_SKIP, 0}, {CONFLICT_SOLUTION_SKIP, 0}};
  Ask([&] { mgr->SolveConflictsOfSubItems(mgr->Root()); });
  EXPECT_EQ(host.AskedCount(), 2u);
  EXPECT_EQ(deep->GetSyncState(), FILE_SYNC_FAIL);
}

// Cancel ends the root's run: the walk asks no further question, the
// cancelled file is failed and the other conflict is left as it was, to
// be asked when the root runs again; nothing moved on either side.
TEST_F(Conflicts, ACancelEndsTheWalkAndLeavesTheOtherConflictForTheNextRun) {
  CMergeFile* one = Conflicting(u"c1.txt", "mine 1");
  CMergeFile* two = Conflicting(u"c2.txt", "mine 2");
  host.script = {{CONFLICT_SOLUTION_CANCEL, 1}, {CONFLICT_SOLUTION_SKIP, 0}};
  ASSERT_TRUE(server->ClearRequests());
  Ask([&] { mgr->SolveConflictsOfSubItems(mgr->Root()); });
  ASSERT_EQ(host.AskedCount(), 1u);
  EXPECT_EQ(mgr->m_nRunState.load(), SYNC_STATE_CLOSE);
  CMergeFile* asked = host.asked[0].path == one->GetRelativePath() ? one : two;
  CMergeFile* left = asked == one ? two : one;
  EXPECT_EQ(asked->GetSyncState(), FILE_SYNC_FAIL);
  EXPECT_EQ(left->GetSyncState(), FILE_SYNC_SCHEDULE);
  EXPECT_EQ(left->GetSchedule(), SCHEDULE_CONFLICT);
  EXPECT_EQ(synctest::Slurp(one->GetLocalPath()), "mine 1");
  EXPECT_EQ(synctest::Slurp(two->GetLocalPath()), "mine 2");
  for (auto& r : Seen()) EXPECT_EQ(r.route.find("pload"), std::string::npos) << r.route;
  EXPECT_EQ(ctrl.GetRememberedSolution(kConflictFormPlain), CONFLICT_SOLUTION_NONE);
}

// Many questions answered from the host's thread while another thread
// reads the tree under its shared lock: the answers' writes happen on the
// sync thread, and the folder counters agree with the items afterwards.
TEST_F(Conflicts, AnswersBesideAReaderKeepTheCountersRight) {
  std::mt19937 seeded(20261218);
  constexpr int kItems = 150;
  std::vector<CMergeFile*> items;
  for (int i = 0; i < kItems; ++i) {
    items.push_back(Conflicting(u"s" + plat::Utf8To16(std::to_string(i)) + u".txt", "x"));
    const int pick = static_cast<int>(seeded() % 3);
    host.script.push_back({pick == 0 ? CONFLICT_SOLUTION_SKIP : pick == 1 ? CONFLICT_SOLUTION_BACKUP : 9, 0});
  }
  std::atomic<bool> done{false};
  std::atomic<int64_t> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::shared_lock<std::shared_mutex> g(mgr->Root()->TreeLock());
      int failed = 0;
      docs->ForEachChild([&](CMergeBase* c) { failed += c->GetSyncState() == FILE_SYNC_FAIL; });
      reads += failed >= 0;
    }
  });
  Ask([&] {
    for (CMergeFile* f : items) mgr->SolveSubFileConflict(f);
  });
  done.store(true);
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(host.AskedCount(), static_cast<size_t>(kItems));
  int failed = 0, scheduled = 0;
  for (CMergeFile* f : items) {
    EXPECT_FALSE(f->IsWaitingConflictAnswer());
    failed += f->GetSyncState() == FILE_SYNC_FAIL;
    scheduled += f->GetSyncState() == FILE_SYNC_SCHEDULE;
  }
  EXPECT_EQ(failed + scheduled, kItems);
  EXPECT_EQ(docs->GetStatistics().tff, failed);
  EXPECT_EQ(docs->GetStatistics().tfj, scheduled);
}

}  // namespace
