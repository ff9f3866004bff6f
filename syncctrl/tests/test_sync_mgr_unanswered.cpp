// A running manager (its own sync thread and watcher, the stand-in, the
// real database) whose server stops answering: a folder made locally
// while the server cut every folder creation or refused every request, and
// a file deleted locally while the server failed every delete, reach the
// server once it answers again, a push notice's reload the server failed
// is made again then, and a folder renamed while the server was cut keeps
// what the user wrote in it and is renamed on the server once it answers,
// with no other change to wake the engine;
// while it does not, it is asked only every 3 seconds; once nothing is
// owed the idle loop sleeps; and a manager released during a cut leaves
// none of its upload workers behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "RegistryAccess.h"
#include "SockMgr.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "UserValues.h"
#include "running_manager_support.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"

class CHVOSyncCtrlTestAccess {
 public:
  static void RememberPlainAnswer(CHVOSyncCtrl& c, ConflictSolution s) { c.m_nConflictSolution.store(s); }
};

namespace {

using namespace std::chrono_literals;
using ctltest::Fault;

constexpr char16_t kRoot[] = u"C:\\Sync";
constexpr char16_t kPersonal[] = u"C:\\Sync\\. Personal_Root";

using synctest::WaitUntil;

class UnansweredTest : public socktest::SockMgrTest {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    if (HasFatalFailure()) return;
    synctest::SignInWithTheWholeDrive(ctrl, &login, kRoot);
    if (HasFatalFailure()) return;
    // A local delete goes to the server without the user's confirmation.
    ASSERT_TRUE(SetNotShowDeleteWarning(1));
    std::filesystem::create_directories(synctest::Host(kPersonal));
    synctest::Put(std::u16string(kPersonal) + u"\\keep.txt", "keep");
    synctest::Put(std::u16string(kPersonal) + u"\\gone.txt", "gone");
    ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [{"name": "remote.txt", "content": "r"}]}]})"))
        << server->LastError();
  }
  void TearDown() override {
    synctest::ReleaseAndWait(mgr);
    synctest::ForgetTheConfiguration();
    socktest::SockMgrTest::TearDown();
  }
  void Start() {
    synctest::StartMonitoring(ctrl, kRoot, 5, &mgr);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/gone.txt").has_value(); }));
    ASSERT_TRUE(server->ClearRequests());
  }
  // The faults ended: the run monitors a merged tree again and a new file
  // goes up.
  void SyncsOnceTheFaultsEnd() {
    ASSERT_TRUE(server->ClearFaults());
    ASSERT_TRUE(WaitUntil([&] { return mgr->m_bMonitoring.load() == 1 && mgr->m_ePhase.load() == SYNC_PHASE_MERGED; },
                          30s))
        << "the run ended with the failed rebuild (phase " << static_cast<int>(mgr->m_ePhase.load()) << ")";
    synctest::Put(std::u16string(kPersonal) + u"\\after.txt", "after the rebuild");
    EXPECT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/after.txt").has_value(); }, 30s))
        << "nothing synced after the rebuild";
  }
  // Docs (holding in.txt) synced, then renamed to Renamed while every
  // request is cut: the rename sent and left unanswered.
  void RenameDocsDuringACut() {
    std::filesystem::create_directories(synctest::Host(std::u16string(kPersonal) + u"\\Docs"));
    synctest::Put(std::u16string(kPersonal) + u"\\Docs\\in.txt", "in");
    Start();
    ASSERT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Docs/in.txt").has_value(); }));
    ASSERT_TRUE(server->SetFault(Fault{.close = true}));
    std::filesystem::rename(synctest::Host(std::u16string(kPersonal) + u"\\Docs"),
                            synctest::Host(std::u16string(kPersonal) + u"\\Renamed"));
    ASSERT_TRUE(WaitUntil([&] { return Count("renameRequest") >= 1; })) << "the rename was not sent";
  }
  int Count(const std::string& route) {
    int n = 0;
    for (auto& r : Seen()) n += r.route == route;
    return n;
  }
  // The manager's monitoring loop sleeps: no wake-up for longer than the
  // pace of its tries.
  bool Sleeps() {
    const uint64_t before = mgr->m_nMonitorWakeups.load();
    std::this_thread::sleep_for(4s);
    return mgr->m_nMonitorWakeups.load() == before;
  }

  // Once the owed move landed, the rows of the moved item and of what it
  // holds lose the failed mark it gave them (0: in sync).
  void ExpectRowsInSync(const std::vector<std::u16string>& paths) {
    for (size_t i = 0; i < paths.size(); ++i)
      EXPECT_EQ(synctest::RowState(ctrl, paths[i].c_str()), 0) << "row " << i << " of the moved folder";
  }

  void RenameDuringAFaultIsRenamedThereOnceItAnswers(const Fault& fault);
  void MoveIntoAFolderNotMadeYet(bool refused);
  void FileRenamedAndWrittenDuringAFaultIsRenamedThereOnceItAnswers(const Fault& fault);
  void ListedBeforeItsOwedMoveLands(const std::u16string& to, const std::string& serverTo, const std::string& route,
                                    const std::vector<std::u16string>& notices);

  CHVOSyncCtrl ctrl;
  CHVOSyncMgr* mgr = nullptr;
};

// The folder's creation is cut three times in a row: nothing more happens
// until the server answers; then the folder is made and its file goes up.
TEST_F(UnansweredTest, AFolderMadeWhileTheServerCutItsCreationReachesItOnceItAnswers) {
  Start();
  ASSERT_TRUE(server->SetFault(Fault{.route = "cmdCreateFolder", .close = true}));
  std::filesystem::create_directories(synctest::Host(std::u16string(kPersonal) + u"\\Cut"));
  synctest::Put(std::u16string(kPersonal) + u"\\Cut\\in.txt", "made while cut");
  ASSERT_TRUE(WaitUntil([&] { return Count("cmdCreateFolder") >= 3; }));
  std::this_thread::sleep_for(1500ms);  // the attempts' end, the file refused for its parent
  EXPECT_FALSE(server->KeyOf("kim", "/Cut"));
  ASSERT_TRUE(server->ClearFaults());
  EXPECT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Cut/in.txt").has_value(); }, 30s))
      << "the folder the server did not answer was never made";
  if (const auto key = server->KeyOf("kim", "/Cut/in.txt")) {
    EXPECT_EQ(server->Control("GET", "content?key=" + *key).body, "made while cut");
  }
  EXPECT_TRUE(WaitUntil([&] { return Sleeps(); }, 20s)) << "the loop kept waking with nothing owed";
}

// The server refuses every request for a while: the engine asks it whether
// it answers once every 3 seconds, and carries nothing out meanwhile; once
// it answers, the folder is made.
TEST_F(UnansweredTest, WhileTheServerIsAwayItIsAskedOnlyEveryThreeSeconds) {
  Start();
  ASSERT_TRUE(server->SetFault(Fault{.close = true}));
  std::filesystem::create_directories(synctest::Host(std::u16string(kPersonal) + u"\\Away"));
  synctest::Put(std::u16string(kPersonal) + u"\\Away\\in.txt", "made while away");
  ASSERT_TRUE(WaitUntil([&] { return Count("cmdCreateFolder") >= 3; }));
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(server->ClearRequests());
  std::this_thread::sleep_for(7500ms);
  const int asked = Count("cmdGetServerTime");
  EXPECT_GE(asked, 2);
  EXPECT_LE(asked, 3) << "asked more often than every 3 seconds";
  EXPECT_EQ(Count("cmdCreateFolder"), 0) << "carried out while the server was away";
  ASSERT_TRUE(server->ClearFaults());
  EXPECT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Away/in.txt").has_value(); }, 30s));
}

// Every delete answered with a bare server error (503): the file stays on
// the server, and is deleted there once the server carries deletes out.
TEST_F(UnansweredTest, AFileDeletedWhileTheServerFailedDeletesIsDeletedOnceItAnswers) {
  Start();
  ASSERT_TRUE(server->SetFault(Fault{.route = "cmdDelete", .status = 503}));
  std::filesystem::remove(synctest::Host(std::u16string(kPersonal) + u"\\gone.txt"));
  ASSERT_TRUE(WaitUntil([&] { return Count("cmdDelete") >= 3; }));
  std::this_thread::sleep_for(1500ms);
  // Three attempts in a row, then none while the server still fails.
  EXPECT_EQ(Count("cmdDelete"), 3);
  EXPECT_TRUE(server->KeyOf("kim", "/gone.txt"));
  ASSERT_TRUE(server->ClearFaults());
  EXPECT_TRUE(WaitUntil([&] { return !server->KeyOf("kim", "/gone.txt").has_value(); }, 30s))
      << "the delete the server failed was never carried out";
  EXPECT_TRUE(server->KeyOf("kim", "/keep.txt"));
  EXPECT_FALSE(std::filesystem::exists(synctest::Host(std::u16string(kPersonal) + u"\\gone.txt")))
      << "the deleted file came back";
  EXPECT_TRUE(WaitUntil([&] { return Sleeps(); }, 20s)) << "the loop kept waking with nothing owed";
}

// A rebuild asked for while the server refuses every request (the push
// session back before the drive service) fails its listing: the run waits
// for the server and builds again once it answers, and goes on syncing.
TEST_F(UnansweredTest, ARebuildWhileTheServerIsAwayIsMadeAgainOnceItAnswers) {
  Start();
  ASSERT_TRUE(server->SetFault(Fault{.close = true}));
  mgr->RequestRebuild();
  // The rebuild failed and the run asks whether the server answers.
  ASSERT_TRUE(WaitUntil([&] { return Count("cmdGetServerTime") >= 2; }));
  EXPECT_NE(mgr->m_ePhase.load(), SYNC_PHASE_FAILED);
  ASSERT_NO_FATAL_FAILURE(SyncsOnceTheFaultsEnd());
  EXPECT_TRUE(server->KeyOf("kim", "/keep.txt"));
}

// A rebuild while the server fails every listing of its own (502) but
// answers the ask of its time: the rebuild is made again, at the pace of
// the tries, until the listing answers (ended at the second failure, the
// run synced nothing more until a restart).
TEST_F(UnansweredTest, ARebuildWhileTheServerFailsItsListingsIsMadeAgainOnceTheyAnswer) {
  Start();
  ASSERT_TRUE(server->SetFault(Fault{.path = "/rl/", .status = 502}));
  mgr->RequestRebuild();
  const auto lists = [&] {
    int n = 0;
    for (auto& r : Seen()) n += r.path.find("/rl/") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return lists() >= 1; }));
  std::this_thread::sleep_for(7000ms);
  EXPECT_NE(mgr->m_ePhase.load(), SYNC_PHASE_FAILED) << "the run ended while the server failed its listings";
  EXPECT_LE(lists(), 30) << "the rebuild was not paced";
  ASSERT_NO_FATAL_FAILURE(SyncsOnceTheFaultsEnd());
}

// Started while the server fails every listing of its own (502): the first
// build is made again, at the pace of the tries, until the listing answers
// (the run ended with the failed build and synced nothing until the next
// start).
TEST_F(UnansweredTest, AStartWhileTheServerFailsItsListingsBuildsOnceTheyAnswer) {
  ASSERT_TRUE(server->SetFault(Fault{.path = "/rl/", .status = 502}));
  mgr = new CHVOSyncMgr;
  stSYNC_MGR_SETTING s{};
  s.syncId = 5;
  s.autoSync = 1;
  socktest::PutText(s.localRootPath, 1024, kRoot);
  ASSERT_EQ(mgr->InitSyncMgr(&s, &ctrl), 1);
  std::this_thread::sleep_for(5000ms);
  EXPECT_NE(mgr->m_ePhase.load(), SYNC_PHASE_FAILED) << "the run ended while the server failed its listings";
  ASSERT_TRUE(server->ClearFaults());
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_bMonitoring.load() == 1 && mgr->m_ePhase.load() == SYNC_PHASE_MERGED; },
                        30s))
      << "the run ended with the failed build (phase " << static_cast<int>(mgr->m_ePhase.load()) << ")";
  EXPECT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/keep.txt").has_value(); }, 30s));
  synctest::Put(std::u16string(kPersonal) + u"\\after.txt", "after the build");
  EXPECT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/after.txt").has_value(); }, 30s))
      << "nothing synced after the build";
}

// A push notice's reload of a folder while the server fails every listing
// (502): once the server answers, the folder is read again and what
// another client deleted there goes here too, with no other notice to wake
// the engine (dropped, the file stayed here until a restart).
TEST_F(UnansweredTest, APushReloadTheServerFailedIsMadeAgainOnceItAnswers) {
  Start();
  const std::u16string gone = std::u16string(kPersonal) + u"\\gone.txt";
  const auto key = server->KeyOf("kim", "/gone.txt");
  ASSERT_TRUE(key);
  ASSERT_TRUE(server->SetFault(Fault{.route = "resourceListRequest", .status = 502}));
  // Another client deletes the file; its notice reloads the folder.
  ASSERT_EQ(server->Call("GET", "/rl/11/file/delete.api?resourceKey=" + *key, {"Cookie: " + cookie}).status, 200);
  ASSERT_FALSE(server->KeyOf("kim", "/gone.txt"));
  JOB notice;
  notice.path = u"\\. Personal_Root";
  notice.kind = kChangePushNotice;
  notice.server = 1;
  notice.folder = 1;
  ASSERT_EQ(mgr->PushJob(notice), 1);
  ASSERT_TRUE(WaitUntil([&] { return Count("resourceListRequest") >= 1; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(std::filesystem::exists(synctest::Host(gone))) << "taken for gone while the listing failed";
  ASSERT_TRUE(server->ClearFaults());
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(synctest::Host(gone)); }, 30s))
      << "the reload the server failed was never made again";
  EXPECT_TRUE(std::filesystem::exists(synctest::Host(std::u16string(kPersonal) + u"\\keep.txt")));
  EXPECT_TRUE(server->KeyOf("kim", "/keep.txt"));
  EXPECT_TRUE(WaitUntil([&] { return Sleeps(); }, 20s)) << "the loop kept waking with nothing owed";
}

// The reload a push notice asked for inside a folder, failed by the server,
// is owed at the folder's path; the folder then renamed here, the reload
// follows it (made again at the old path, where nothing stands any more,
// it read nothing of the folder, and what another client deleted there
// stayed here).
TEST_F(UnansweredTest, APushReloadOwedInAFolderRenamedHereIsMadeAtItsNewName) {
  std::filesystem::create_directories(synctest::Host(std::u16string(kPersonal) + u"\\Work"));
  synctest::Put(std::u16string(kPersonal) + u"\\Work\\in.txt", "in");
  synctest::Put(std::u16string(kPersonal) + u"\\Work\\old.txt", "old");
  Start();
  ASSERT_TRUE(WaitUntil([&] {
    return server->KeyOf("kim", "/Work/in.txt").has_value() && server->KeyOf("kim", "/Work/old.txt").has_value();
  }));
  const auto key = server->KeyOf("kim", "/Work/old.txt");
  ASSERT_TRUE(key);
  ASSERT_TRUE(server->SetFault(Fault{.route = "resourceListRequest", .status = 502}));
  ASSERT_EQ(server->Call("GET", "/rl/11/file/delete.api?resourceKey=" + *key, {"Cookie: " + cookie}).status, 200);
  JOB notice;
  notice.path = u"\\. Personal_Root\\Work";
  notice.kind = kChangePushNotice;
  notice.server = 1;
  notice.folder = 1;
  ASSERT_EQ(mgr->PushJob(notice), 1);
  ASSERT_TRUE(WaitUntil([&] { return Count("resourceListRequest") >= 1; }));
  std::this_thread::sleep_for(500ms);
  std::filesystem::rename(synctest::Host(std::u16string(kPersonal) + u"\\Work"),
                          synctest::Host(std::u16string(kPersonal) + u"\\Moved"));
  ASSERT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Moved/in.txt").has_value(); }, 30s))
      << "the rename did not reach the server";
  ASSERT_TRUE(server->ClearFaults());
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(synctest::Host(std::u16string(kPersonal) + u"\\Moved\\old.txt")); },
                        30s))
      << "the reload owed in the folder was not made at its new name";
  EXPECT_EQ(synctest::Slurp(std::u16string(kPersonal) + u"\\Moved\\in.txt"), "in");
  EXPECT_TRUE(server->KeyOf("kim", "/Moved/in.txt").has_value());
  EXPECT_FALSE(server->KeyOf("kim", "/Moved/old.txt").has_value());
}

// A folder renamed here while every request is cut: the rename fails, and
// the folder at its new name keeps the file the user wrote in it
// meanwhile once the server answers (read again then as a synced folder
// the server lacked, it was taken for deleted there and went to the
// recycle bin with the user's new file).
TEST_F(UnansweredTest, AFolderRenamedWhileTheServerIsCutKeepsWhatWasWrittenInIt) {
  ASSERT_NO_FATAL_FAILURE(RenameDocsDuringACut());
  const std::u16string mine = std::u16string(kPersonal) + u"\\Renamed\\new.txt";
  synctest::Put(mine, "written after the rename");
  std::this_thread::sleep_for(2000ms);
  ASSERT_TRUE(server->ClearFaults());
  EXPECT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Renamed/new.txt").has_value(); }, 30s))
      << "the file written in the renamed folder never reached the server";
  EXPECT_EQ(synctest::Slurp(mine), "written after the rename");
  EXPECT_TRUE(std::filesystem::exists(synctest::Host(std::u16string(kPersonal) + u"\\Renamed\\in.txt")));
}

// The rename itself is owed: once the server answers, its copy of the
// folder is renamed (the same key, the file in it kept), not made anew at
// the new name while the old one comes back down beside it; a file written
// in the folder during the cut goes up into it.
// The server failing the rename itself (a 5xx of its own) owes it the same
// way (taken for a refusal, the folder went up as new).
void UnansweredTest::RenameDuringAFaultIsRenamedThereOnceItAnswers(const Fault& fault) {
  std::filesystem::create_directories(synctest::Host(std::u16string(kPersonal) + u"\\Docs"));
  synctest::Put(std::u16string(kPersonal) + u"\\Docs\\in.txt", "in");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Docs/in.txt").has_value(); }));
  const auto folderKey = server->KeyOf("kim", "/Docs");
  const auto fileKey = server->KeyOf("kim", "/Docs/in.txt");
  ASSERT_TRUE(folderKey && fileKey);
  ASSERT_TRUE(server->SetFault(fault));
  std::filesystem::rename(synctest::Host(std::u16string(kPersonal) + u"\\Docs"),
                          synctest::Host(std::u16string(kPersonal) + u"\\Renamed"));
  ASSERT_TRUE(WaitUntil([&] { return Count("renameRequest") >= 1; })) << "the rename was not sent";
  const std::u16string mine = std::u16string(kPersonal) + u"\\Renamed\\new.txt";
  synctest::Put(mine, "written during the cut");
  std::this_thread::sleep_for(2000ms);
  ASSERT_TRUE(server->ClearFaults());
  EXPECT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Renamed/new.txt").has_value(); }, 30s))
      << "the file written in the renamed folder never reached the server";
  EXPECT_EQ(server->KeyOf("kim", "/Renamed"), folderKey) << "the folder was made anew, not renamed";
  EXPECT_EQ(server->KeyOf("kim", "/Renamed/in.txt"), fileKey);
  // Settled: nothing more to do, and no second copy on either side.
  EXPECT_TRUE(WaitUntil([&] { return Sleeps(); }, 30s)) << "the loop kept waking";
  EXPECT_FALSE(server->KeyOf("kim", "/Docs").has_value()) << "the old folder stayed on the server";
  EXPECT_FALSE(std::filesystem::exists(synctest::Host(std::u16string(kPersonal) + u"\\Docs")))
      << "the old folder came back down";
  EXPECT_EQ(synctest::Slurp(mine), "written during the cut");
  EXPECT_EQ(synctest::Slurp(std::u16string(kPersonal) + u"\\Renamed\\in.txt"), "in");
  ExpectRowsInSync({std::u16string(kPersonal) + u"\\Renamed", std::u16string(kPersonal) + u"\\Renamed\\in.txt", mine});
}

TEST_F(UnansweredTest, AFolderRenamedWhileTheServerIsCutIsRenamedThereOnceItAnswers) {
  RenameDuringAFaultIsRenamedThereOnceItAnswers(Fault{.close = true});
}

TEST_F(UnansweredTest, AFolderRenamedWhileTheServerFailsRenamesIsRenamedThereOnceItAnswers) {
  RenameDuringAFaultIsRenamedThereOnceItAnswers(Fault{.route = "renameRequest", .status = 502});
}

// An owed rename the server then refuses (another client made a folder of
// that name meanwhile): the folder here goes up as new, and nothing written
// on either side is lost.
TEST_F(UnansweredTest, AnOwedRenameTheServerThenRefusesKeepsBothSides) {
  ASSERT_NO_FATAL_FAILURE(RenameDocsDuringACut());
  const std::u16string mine = std::u16string(kPersonal) + u"\\Renamed\\new.txt";
  synctest::Put(mine, "written during the cut");
  ASSERT_TRUE(server->Seed(
      R"({"accounts": [{"userId": "kim", "tree": [{"name": "Renamed", "children": [{"name": "other.txt", "content": "o"}]}]}]})"))
      << server->LastError();
  std::this_thread::sleep_for(2000ms);
  const int renames = Count("renameRequest");
  ASSERT_TRUE(server->ClearFaults());
  EXPECT_TRUE(WaitUntil([&] { return Count("renameRequest") > renames; }, 30s)) << "the owed rename was not sent";
  EXPECT_TRUE(WaitUntil([&] { return Sleeps(); }, 40s)) << "the loop kept waking";
  EXPECT_EQ(synctest::Slurp(mine), "written during the cut");
  EXPECT_EQ(synctest::Slurp(std::u16string(kPersonal) + u"\\Renamed\\in.txt"), "in");
  EXPECT_TRUE(server->KeyOf("kim", "/Renamed/other.txt").has_value());
  // The server's copy of the folder stays at the old name (it comes back
  // down there with the next look at its parent); what was written here
  // during the cut went up into it or into the new folder.
  const auto sent = server->KeyOf("kim", "/Renamed/new.txt") ? server->KeyOf("kim", "/Renamed/new.txt")
                                                              : server->KeyOf("kim", "/Docs/new.txt");
  ASSERT_TRUE(sent.has_value()) << "the file written during the cut never went up";
  EXPECT_EQ(server->Control("GET", "content?key=" + *sent).body, "written during the cut");
  EXPECT_TRUE(server->KeyOf("kim", "/Renamed/in.txt").has_value()) << "the folder here did not go up as new";
  EXPECT_TRUE(server->KeyOf("kim", "/Docs/in.txt").has_value());
}

// A synced file moved into a folder whose creation the server did not
// answer: the move waits for the folder and is sent once the folder is
// made, by the file's key. Failed for its keyless folder, the file was left
// unsent until a later build and the server kept it at its old place.
void UnansweredTest::MoveIntoAFolderNotMadeYet(bool refused) {
  Start();
  const auto key = server->KeyOf("kim", "/keep.txt");
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(server->SetFault(Fault{.route = "cmdCreateFolder", .close = true}));
  std::filesystem::create_directories(synctest::Host(std::u16string(kPersonal) + u"\\Cut"));
  ASSERT_TRUE(WaitUntil([&] { return Count("cmdCreateFolder") >= 3; }));
  std::this_thread::sleep_for(1000ms);  // the attempts' end
  const std::u16string moved = std::u16string(kPersonal) + u"\\Cut\\keep.txt";
  std::filesystem::rename(synctest::Host(std::u16string(kPersonal) + u"\\keep.txt"), synctest::Host(moved));
  std::this_thread::sleep_for(1500ms);  // the move decided while the folder is still to be made
  ASSERT_TRUE(server->ClearFaults());
  if (refused) {
    // Refused: a limit of the service, not tried again.
    ASSERT_TRUE(server->SetFault(Fault{.route = "cmdCreateFolder", .errorForm = "message", .errorCode = "1063"}));
  }
  if (!refused) {
    ASSERT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Cut/keep.txt").has_value(); }, 30s))
        << "the moved file never reached its new folder";
    EXPECT_EQ(server->KeyOf("kim", "/Cut/keep.txt"), key) << "the file went up as new";
    EXPECT_FALSE(server->KeyOf("kim", "/keep.txt").has_value()) << "the server kept the file at its old place";
  }
  EXPECT_TRUE(WaitUntil([&] { return Sleeps(); }, 40s)) << "the loop kept waking";
  EXPECT_EQ(synctest::Slurp(moved), "keep");
  if (!refused) {
    EXPECT_EQ(synctest::RowState(ctrl, moved.c_str()), 0);
  }
}

TEST_F(UnansweredTest, AFileMovedIntoAFolderTheServerHasNotMadeYetMovesThereOnceItIs) {
  MoveIntoAFolderNotMadeYet(false);
}

// The folder's creation then refused: the move waits no longer, and the
// file stays here.
TEST_F(UnansweredTest, AFileMovedIntoAFolderTheServerThenRefusesStaysHere) { MoveIntoAFolderNotMadeYet(true); }

// Renamed again just as the server answers, before the owed rename's next
// try: the owed one goes first. The server renames by key, and the owed one
// sent after the newer one carried the folder back to the first new name.
TEST_F(UnansweredTest, AFolderRenamedAgainAsTheServerAnswersEndsAtItsLastName) {
  std::filesystem::create_directories(synctest::Host(std::u16string(kPersonal) + u"\\Docs"));
  synctest::Put(std::u16string(kPersonal) + u"\\Docs\\in.txt", "in");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Docs/in.txt").has_value(); }));
  const auto folderKey = server->KeyOf("kim", "/Docs");
  ASSERT_TRUE(folderKey);
  ASSERT_TRUE(server->SetFault(Fault{.close = true}));
  std::filesystem::rename(synctest::Host(std::u16string(kPersonal) + u"\\Docs"),
                          synctest::Host(std::u16string(kPersonal) + u"\\Renamed"));
  ASSERT_TRUE(WaitUntil([&] { return Count("renameRequest") >= 1; })) << "the rename was not sent";
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(server->ClearFaults());
  std::filesystem::rename(synctest::Host(std::u16string(kPersonal) + u"\\Renamed"),
                          synctest::Host(std::u16string(kPersonal) + u"\\Again"));
  EXPECT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Again") == folderKey; }, 30s))
      << "the folder did not reach its last name on the server";
  EXPECT_TRUE(WaitUntil([&] { return Sleeps(); }, 30s)) << "the loop kept waking";
  EXPECT_EQ(server->KeyOf("kim", "/Again"), folderKey) << "the owed rename, sent last, undid the newer one";
  EXPECT_FALSE(server->KeyOf("kim", "/Renamed").has_value());
  EXPECT_FALSE(server->KeyOf("kim", "/Docs").has_value());
  EXPECT_EQ(synctest::Slurp(std::u16string(kPersonal) + u"\\Again\\in.txt"), "in");
}

// Released while every request is cut and a file written in the renamed
// folder tries to go up: the upload workers of its transfer manager end
// with the manager, though the downloader and the listing caches hold the
// transfer manager on (its 11 to 15 idle threads ran on to the end of the
// process, through the teardown of everything they use).
TEST_F(UnansweredTest, AManagerReleasedDuringACutLeavesNoUploadWorkerBehind) {
  ASSERT_NO_FATAL_FAILURE(RenameDocsDuringACut());
  synctest::Put(std::u16string(kPersonal) + u"\\Renamed\\new.txt", "written during the cut");
  ASSERT_TRUE(WaitUntil([&] { return Count("checkUploadRequest") >= 1; })) << "no upload was tried during the cut";
  const std::shared_ptr<CSockMgr> sock = mgr->m_spSockMgr;
  ASSERT_GT(sock->Pool().WorkerCount(), 0u);
  synctest::ReleaseAndWait(mgr);
  EXPECT_EQ(sock->Pool().BusyAndQueuedCount(), 0u) << "an upload outlived its manager";
  EXPECT_EQ(sock->Pool().WorkerCount(), 0u) << "the released manager's upload workers outlived it";
  EXPECT_EQ(sock->TransferConnectionCount(), 0u);
}

// Listings read while the move is still owed (a push notice's reload of
// the folders on either side of it, or a rebuild of the whole tree when no
// notice is given) name the folder at the place the
// server still has it: it is the moved folder, not a new one. Taken for a
// new one, it came down again at its old place, and the owed move, landing
// afterwards, left that copy standing here (a second folder the user never
// made); the listing of its new folder, which does not name it yet, took it
// for gone on the server.
void UnansweredTest::ListedBeforeItsOwedMoveLands(const std::u16string& to, const std::string& serverTo,
                                                   const std::string& route,
                                                   const std::vector<std::u16string>& notices) {
  std::filesystem::create_directories(synctest::Host(std::u16string(kPersonal) + u"\\Docs"));
  std::filesystem::create_directories(synctest::Host(std::u16string(kPersonal) + u"\\Box"));
  synctest::Put(std::u16string(kPersonal) + u"\\Docs\\in.txt", "in");
  synctest::Put(std::u16string(kPersonal) + u"\\Box\\box.txt", "box");
  Start();
  ASSERT_TRUE(WaitUntil([&] {
    return server->KeyOf("kim", "/Docs/in.txt").has_value() && server->KeyOf("kim", "/Box/box.txt").has_value();
  }));
  const auto folderKey = server->KeyOf("kim", "/Docs");
  ASSERT_TRUE(folderKey);
  ASSERT_TRUE(server->SetFault(Fault{.route = route, .status = 502}));
  std::filesystem::rename(synctest::Host(std::u16string(kPersonal) + u"\\Docs"),
                          synctest::Host(std::u16string(kPersonal) + to));
  ASSERT_TRUE(WaitUntil([&] { return Count(route) >= 1; })) << "the move was not sent";
  const std::u16string mine = std::u16string(kPersonal) + to + u"\\new.txt";
  synctest::Put(mine, "written while the move is owed");
  std::this_thread::sleep_for(1500ms);
  const int listed = Count("resourceListRequest");
  for (const std::u16string& folder : notices) {
    JOB job;
    job.kind = kChangePushNotice;
    job.server = 1;
    job.folder = 1;
    job.path = folder;
    ASSERT_EQ(mgr->PushJob(job), 1);
  }
  // No notice: the tree is built again (a rebuild lists the whole drive).
  if (notices.empty()) mgr->RequestRebuild();
  ASSERT_TRUE(WaitUntil([&] { return Count("resourceListRequest") >= listed + std::max<int>(1, notices.size()); }));
  std::this_thread::sleep_for(2000ms);
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_ePhase.load() == SYNC_PHASE_MERGED; }));
  EXPECT_FALSE(std::filesystem::exists(synctest::Host(std::u16string(kPersonal) + u"\\Docs")))
      << "the folder whose move is owed came down again at its old place";
  ASSERT_TRUE(server->ClearFaults());
  EXPECT_TRUE(WaitUntil([&] { return server->KeyOf("kim", serverTo) == folderKey; }, 30s))
      << "the owed move never landed";
  EXPECT_TRUE(WaitUntil([&] { return Sleeps(); }, 40s)) << "the loop kept waking";
  EXPECT_EQ(server->KeyOf("kim", serverTo), folderKey) << "the folder was made anew at its new place";
  EXPECT_FALSE(server->KeyOf("kim", "/Docs").has_value()) << "the old folder stayed on the server";
  EXPECT_FALSE(std::filesystem::exists(synctest::Host(std::u16string(kPersonal) + u"\\Docs")))
      << "the old folder stayed here beside the moved one";
  EXPECT_EQ(synctest::Slurp(mine), "written while the move is owed");
  EXPECT_EQ(synctest::Slurp(std::u16string(kPersonal) + to + u"\\in.txt"), "in");
  const auto sent = server->KeyOf("kim", serverTo + "/new.txt");
  ASSERT_TRUE(sent.has_value()) << "the file written while the move was owed never went up";
  EXPECT_EQ(server->Control("GET", "content?key=" + *sent).body, "written while the move is owed");
  EXPECT_TRUE(server->KeyOf("kim", "/Box/box.txt").has_value());
  ExpectRowsInSync({std::u16string(kPersonal) + to, std::u16string(kPersonal) + to + u"\\in.txt", mine});
}

// A file renamed here while every request is cut, and written again at its
// new name before the engine sent the rename: the owed rename lands once it
// answers, and the new bytes go up into the renamed file after it. Sent
// during the owed rename, they went up as a new file at the new name; the
// rename was then refused (the name was taken) and the server's copy at
// the old name came back down, a file the user had renamed away.
// The server failing renames alone lets the upload through while the rename
// is owed (in a cut, it is a race which of the two the server takes first).
void UnansweredTest::FileRenamedAndWrittenDuringAFaultIsRenamedThereOnceItAnswers(const Fault& fault) {
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/keep.txt").has_value(); }));
  const auto fileKey = server->KeyOf("kim", "/keep.txt");
  ASSERT_TRUE(server->SetFault(fault));
  const std::u16string mine = std::u16string(kPersonal) + u"\\kept.txt";
  std::filesystem::rename(synctest::Host(std::u16string(kPersonal) + u"\\keep.txt"), synctest::Host(mine));
  synctest::Put(mine, "written after the rename");
  ASSERT_TRUE(WaitUntil([&] { return Count("renameRequest") >= 1; })) << "the rename was not sent";
  std::this_thread::sleep_for(2000ms);
  ASSERT_TRUE(server->ClearFaults());
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto key = server->KeyOf("kim", "/kept.txt");
        return key && server->Control("GET", "content?key=" + *key).body == "written after the rename";
      },
      30s))
      << "the new bytes never reached the renamed file";
  EXPECT_TRUE(WaitUntil([&] { return Sleeps(); }, 40s)) << "the loop kept waking";
  EXPECT_EQ(server->KeyOf("kim", "/kept.txt"), fileKey) << "the file was made anew, not renamed";
  EXPECT_FALSE(server->KeyOf("kim", "/keep.txt").has_value()) << "the old name stayed on the server";
  EXPECT_FALSE(std::filesystem::exists(synctest::Host(std::u16string(kPersonal) + u"\\keep.txt")))
      << "the old name came back down";
  EXPECT_EQ(synctest::Slurp(mine), "written after the rename");
  ExpectRowsInSync({mine});
}

TEST_F(UnansweredTest, AFileRenamedAndWrittenWhileTheServerIsCutIsRenamedThereOnceItAnswers) {
  FileRenamedAndWrittenDuringAFaultIsRenamedThereOnceItAnswers(Fault{.close = true});
}

TEST_F(UnansweredTest, AFileRenamedAndWrittenWhileTheServerFailsRenamesIsRenamedThereOnceItAnswers) {
  FileRenamedAndWrittenDuringAFaultIsRenamedThereOnceItAnswers(Fault{.route = "renameRequest", .status = 502});
}

TEST_F(UnansweredTest, AFolderListedAtItsOldNameBeforeItsOwedRenameLandsIsTheRenamedOne) {
  ListedBeforeItsOwedMoveLands(u"\\Renamed", "/Renamed", "renameRequest", {u"\\. Personal_Root"});
}

TEST_F(UnansweredTest, AFolderMovedWhileTheServerFailsMovesSurvivesARebuildBeforeTheMoveLands) {
  ListedBeforeItsOwedMoveLands(u"\\Box\\Docs", "/Box/Docs", "moveRequest", {});
}

TEST_F(UnansweredTest, AFolderListedAtItsOldPlaceBeforeItsOwedMoveLandsIsTheMovedOne) {
  ListedBeforeItsOwedMoveLands(u"\\Box\\Docs", "/Box/Docs", "moveRequest",
                              {u"\\. Personal_Root\\Box", u"\\. Personal_Root"});
}

// A folder moved out of its parent while the server failed moves, then the
// parent moved into it once the server answers again, before the owed move's
// next try: the parent's move goes after the owed one. Sent first, the server
// still held the folder inside the parent and refused to move a folder into
// itself; the parent went up anew at its new place and its old copy stayed.
TEST_F(UnansweredTest, AParentMovedIntoItsChildWhoseMoveIsOwedFollowsThatMove) {
  std::filesystem::create_directories(synctest::Host(std::u16string(kPersonal) + u"\\Top\\Inner"));
  synctest::Put(std::u16string(kPersonal) + u"\\Top\\top.txt", "top");
  synctest::Put(std::u16string(kPersonal) + u"\\Top\\Inner\\inner.txt", "inner");
  Start();
  ASSERT_TRUE(WaitUntil([&] {
    return server->KeyOf("kim", "/Top/top.txt").has_value() && server->KeyOf("kim", "/Top/Inner/inner.txt").has_value();
  }));
  const auto topKey = server->KeyOf("kim", "/Top");
  const auto innerKey = server->KeyOf("kim", "/Top/Inner");
  ASSERT_TRUE(topKey && innerKey);
  ASSERT_TRUE(server->SetFault(Fault{.route = "moveRequest", .status = 502}));
  std::filesystem::rename(synctest::Host(std::u16string(kPersonal) + u"\\Top\\Inner"),
                          synctest::Host(std::u16string(kPersonal) + u"\\Inner"));
  // Every attempt failed: the move is owed, tried again 3 seconds later.
  ASSERT_TRUE(WaitUntil([&] { return Count("moveRequest") >= 3; })) << "the move was not sent";
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(server->ClearFaults());
  std::filesystem::rename(synctest::Host(std::u16string(kPersonal) + u"\\Top"),
                          synctest::Host(std::u16string(kPersonal) + u"\\Inner\\Top"));
  EXPECT_TRUE(WaitUntil([&] { return Sleeps(); }, 40s)) << "the loop kept waking";
  EXPECT_EQ(server->KeyOf("kim", "/Inner"), innerKey) << "the owed move did not land";
  EXPECT_EQ(server->KeyOf("kim", "/Inner/Top"), topKey) << "the parent was not moved into its child";
  EXPECT_FALSE(server->KeyOf("kim", "/Top").has_value()) << "the parent stayed at its old place on the server";
  EXPECT_FALSE(std::filesystem::exists(synctest::Host(std::u16string(kPersonal) + u"\\Top")))
      << "the parent came back down at its old place";
  EXPECT_EQ(synctest::Slurp(std::u16string(kPersonal) + u"\\Inner\\Top\\top.txt"), "top");
  EXPECT_EQ(synctest::Slurp(std::u16string(kPersonal) + u"\\Inner\\inner.txt"), "inner");
  EXPECT_TRUE(server->KeyOf("kim", "/Inner/Top/top.txt").has_value());
  EXPECT_TRUE(server->KeyOf("kim", "/Inner/inner.txt").has_value());
}

// Moved, then deleted here while the move is still owed: a reload of its new
// place read before the watcher tells the delete finds it on neither side
// (the server still has it at its old place). Dropped from the tree then,
// the delete found nothing to send, the next listing of the old place took
// the server's copy for a new folder and brought it down there, and the
// owed move, landing afterwards, brought it back at the new place too.
TEST_F(UnansweredTest, AFolderDeletedHereWhileItsMoveIsOwedIsDeletedOnTheServer) {
  std::filesystem::create_directories(synctest::Host(std::u16string(kPersonal) + u"\\Work"));
  std::filesystem::create_directories(synctest::Host(std::u16string(kPersonal) + u"\\Box"));
  synctest::Put(std::u16string(kPersonal) + u"\\Work\\in.txt", "in");
  synctest::Put(std::u16string(kPersonal) + u"\\Box\\box.txt", "box");
  Start();
  ASSERT_TRUE(WaitUntil([&] {
    return server->KeyOf("kim", "/Work/in.txt").has_value() && server->KeyOf("kim", "/Box/box.txt").has_value();
  }));
  ASSERT_TRUE(server->SetFault(Fault{.route = "moveRequest", .status = 502}));
  std::filesystem::rename(synctest::Host(std::u16string(kPersonal) + u"\\Work"),
                          synctest::Host(std::u16string(kPersonal) + u"\\Box\\Work"));
  ASSERT_TRUE(WaitUntil([&] { return Count("moveRequest") >= 1; })) << "the move was not sent";
  std::this_thread::sleep_for(1500ms);
  std::filesystem::remove_all(synctest::Host(std::u16string(kPersonal) + u"\\Box\\Work"));
  JOB reload;
  reload.kind = kChangeReload;
  reload.server = 1;
  reload.folder = 1;
  reload.path = u"\\. Personal_Root\\Box\\Work";
  ASSERT_EQ(mgr->PushJob(reload), 1);
  std::this_thread::sleep_for(2500ms);
  JOB notice;
  notice.kind = kChangePushNotice;
  notice.server = 1;
  notice.folder = 1;
  notice.path = u"\\. Personal_Root";
  ASSERT_EQ(mgr->PushJob(notice), 1);
  std::this_thread::sleep_for(2000ms);
  ASSERT_TRUE(server->ClearFaults());
  EXPECT_TRUE(WaitUntil([&] { return Sleeps(); }, 40s)) << "the loop kept waking";
  EXPECT_FALSE(server->KeyOf("kim", "/Box/Work").has_value()) << "the deleted folder stands on the server";
  EXPECT_FALSE(server->KeyOf("kim", "/Work").has_value()) << "the deleted folder stands on the server";
  EXPECT_FALSE(std::filesystem::exists(synctest::Host(std::u16string(kPersonal) + u"\\Work")))
      << "the deleted folder came back down at its old place";
  EXPECT_FALSE(std::filesystem::exists(synctest::Host(std::u16string(kPersonal) + u"\\Box\\Work")))
      << "the deleted folder came back down at its new place";
  EXPECT_TRUE(server->KeyOf("kim", "/Box/box.txt").has_value());
  EXPECT_EQ(synctest::Slurp(std::u16string(kPersonal) + u"\\Box\\box.txt"), "box");
}

}  // namespace

namespace {

// A save whose upload the server cut at every try (its connection closed
// under the bytes): booked as failed, the file leaves the tree and its row
// goes; once the server answers again, the file is decided again and goes
// up, with nothing else to wake the engine (no other save, no notice, no
// rebuild). Left to the next build, the edit waited here while the server
// kept the old bytes, or none. A file in sync before the save has lost its
// row: both sides differ, and the conflict is settled by the newer one
// (the answer remembered), the save.
TEST_F(UnansweredTest, ASaveWhoseUploadWasCutReachesTheServerOnceItAnswers) {
  struct Case {
    const char16_t* name;
    const char* serverPath;
    bool synced;  // the file was in sync before the save
  };
  const Case cases[] = {
      {u"\\keep.txt", "/keep.txt", true},
      {u"\\new.txt", "/new.txt", false},
  };
  CHVOSyncCtrlTestAccess::RememberPlainAnswer(ctrl, CONFLICT_SOLUTION_KEEP_NEWER);
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/keep.txt").has_value(); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverPath);
    ASSERT_TRUE(server->ClearRequests());
    ASSERT_TRUE(server->SetFault(Fault{.route = "UploadRequest", .close = true}));
    const std::u16string mine = std::u16string(kPersonal) + c.name;
    const std::string bytes = std::string("saved while the upload is cut: ") + c.serverPath;
    synctest::Put(mine, bytes);
    // Every try of the upload cut, and the failure booked.
    ASSERT_TRUE(WaitUntil([&] { return Count("UploadRequest") >= 3; })) << "the upload was not tried three times";
    std::this_thread::sleep_for(1500ms);
    const auto before = synctest::ServerContent(*server, c.serverPath);
    EXPECT_EQ(before.has_value(), c.synced);
    EXPECT_NE(before.value_or(""), bytes);
    ASSERT_TRUE(server->ClearFaults());
    EXPECT_TRUE(WaitUntil([&] { return synctest::ServerContent(*server, c.serverPath) == bytes; }, 20s))
        << "the save whose upload was cut never reached the server";
    EXPECT_TRUE(WaitUntil([&] { return Sleeps(); }, 40s)) << "the loop kept waking";
    EXPECT_EQ(synctest::Slurp(mine), bytes);
    EXPECT_EQ(synctest::ServerContent(*server, c.serverPath), bytes);
    EXPECT_EQ(synctest::RowState(ctrl, mine.c_str()), 0) << "the file has no row in sync";
  }
}

// Restarted before the server answers an owed rename: the start takes the
// owed rename back and sends it once the server answers. The server's copy
// of the folder is renamed (its key kept), the old name comes back on
// neither side, and what the user wrote in the folder goes up into it
// (forgotten, the folder went up as new at its new name and the server's
// copy came back down at the old name, one the user had renamed away).
TEST_F(UnansweredTest, AFolderRenamedDuringACutAndARestartIsRenamedThereKeepingWhatWasWrittenInIt) {
  ASSERT_NO_FATAL_FAILURE(RenameDocsDuringACut());
  const auto folderKey = server->KeyOf("kim", "/Docs");
  ASSERT_TRUE(folderKey.has_value());
  const std::u16string mine = std::u16string(kPersonal) + u"\\Renamed\\new.txt";
  synctest::Put(mine, "written during the cut");
  std::this_thread::sleep_for(1500ms);
  synctest::ReleaseAndWait(mgr);
  ASSERT_TRUE(server->ClearFaults());
  synctest::StartMonitoring(ctrl, kRoot, 6, &mgr);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Renamed/new.txt").has_value(); }, 30s))
      << "the file written during the cut never went up";
  EXPECT_TRUE(WaitUntil([&] { return Sleeps(); }, 40s)) << "the loop kept waking";
  EXPECT_EQ(synctest::Slurp(mine), "written during the cut");
  EXPECT_EQ(synctest::Slurp(std::u16string(kPersonal) + u"\\Renamed\\in.txt"), "in");
  if (const auto sent = server->KeyOf("kim", "/Renamed/new.txt")) {
    EXPECT_EQ(server->Control("GET", "content?key=" + *sent).body, "written during the cut");
  }
  EXPECT_EQ(server->KeyOf("kim", "/Renamed"), folderKey) << "the folder was made anew, not renamed";
  EXPECT_TRUE(server->KeyOf("kim", "/Renamed/in.txt").has_value());
  EXPECT_FALSE(server->KeyOf("kim", "/Docs").has_value()) << "the old name stayed on the server";
  EXPECT_FALSE(std::filesystem::exists(synctest::Host(std::u16string(kPersonal) + u"\\Docs")))
      << "the old name came back down";
}

// A file renamed while the server fails renames, the sync program ended
// before the server answers, and started again once it does: the start
// renames the server's copy (its key and bytes kept) and the old name comes
// back on neither side. Renamed once more while the sync program is down,
// neither of the names it left comes back.
TEST_F(UnansweredTest, AFileRenamedBeforeARestartTheServerHadNotAnsweredIsRenamedThereAtTheStart) {
  struct Case {
    const char* trace;
    const char16_t* name;
    const char* serverName;
    bool renamedAgain;  // renamed once more while the sync program is down
  };
  const Case cases[] = {{"restarted as it stood", u"keep.txt", "/keep.txt", false},
                        {"renamed again while down", u"gone.txt", "/gone.txt", true}};
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/keep.txt").has_value(); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    const std::u16string old = std::u16string(kPersonal) + u"\\" + c.name;
    const std::string serverOld = c.serverName;
    const auto fileKey = server->KeyOf("kim", serverOld);
    ASSERT_TRUE(fileKey.has_value());
    const std::string bytes = synctest::Slurp(old);
    ASSERT_TRUE(server->ClearRequests());
    ASSERT_TRUE(server->SetFault(Fault{.route = "renameRequest", .status = 502}));
    const std::u16string renamed = old + u".renamed";
    std::filesystem::rename(synctest::Host(old), synctest::Host(renamed));
    ASSERT_TRUE(WaitUntil([&] { return Count("renameRequest") >= 1; })) << "the rename was not sent";
    std::this_thread::sleep_for(1500ms);
    synctest::ReleaseAndWait(mgr);
    std::u16string last = renamed;
    if (c.renamedAgain) {
      last = old + u".again";
      std::filesystem::rename(synctest::Host(renamed), synctest::Host(last));
    }
    ASSERT_TRUE(server->ClearFaults());
    synctest::StartMonitoring(ctrl, kRoot, 6, &mgr);
    if (HasFatalFailure()) return;
    const std::string serverLast = serverOld + (c.renamedAgain ? ".again" : ".renamed");
    EXPECT_TRUE(WaitUntil([&] { return server->KeyOf("kim", serverLast).has_value(); }, 30s))
        << "the rename never reached the server";
    EXPECT_TRUE(WaitUntil([&] { return Sleeps(); }, 40s)) << "the loop kept waking";
    // A rename made while the sync program is down reaches the server as a
    // new file and the delete of the old one.
    if (!c.renamedAgain) {
      EXPECT_EQ(server->KeyOf("kim", serverLast), fileKey) << "the file was made anew, not renamed";
    }
    EXPECT_EQ(synctest::ServerContent(*server, serverLast), bytes);
    EXPECT_FALSE(server->KeyOf("kim", serverOld).has_value()) << "the old name stayed on the server";
    if (c.renamedAgain) {
      EXPECT_FALSE(server->KeyOf("kim", serverOld + ".renamed").has_value()) << "the first new name stayed there";
      EXPECT_FALSE(std::filesystem::exists(synctest::Host(renamed))) << "the first new name came back down";
    }
    EXPECT_FALSE(std::filesystem::exists(synctest::Host(old))) << "the old name came back down";
    EXPECT_EQ(synctest::Slurp(last), bytes);
    EXPECT_EQ(synctest::RowState(ctrl, last.c_str()), 0) << "the renamed file has no row in sync";
  }
}

}  // namespace
