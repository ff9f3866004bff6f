// A running manager (its own sync thread and watcher, the placeholder
// provider, the stand-in, the real database): the user renames or moves a synced file here just after
// another client deleted its folder on the server, before the engine heard
// of that delete. The server no longer knows the file. One the user did not
// change goes with that delete: it is removed here and nothing goes up (sent
// up as new, it made the deleted folder again on the server, and the other
// client's delete came undone). One the user changed is kept: it goes up,
// its folder with it. And a synced folder whose move the listing of its new
// folder took in before the watcher told it is moved on the server, with
// failures in it (a read the server did not answer, a file below that
// failed to go up), not made anew there while its old copy comes back down.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "JobQueue.h"
#include "running_manager_support.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"

namespace {

using namespace std::chrono_literals;
using synctest::WaitUntil;

constexpr char16_t kRoot[] = u"C:\\Sync";
constexpr char16_t kPersonal[] = u"C:\\Sync\\. Personal_Root";

struct Road {
  const char* name;
  const char16_t* to;  // where the user puts Box\a.txt
  const char* toServer;
  bool edited;  // the user writes into the file right after
};
void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class GoneMoveTest : public socktest::SockMgrTest, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    if (HasFatalFailure()) return;
    synctest::LoadTheProviderAndSignIn(ctrl, &login, kRoot);
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(synctest::Host(Local(u"\\Box")));
    std::filesystem::create_directories(synctest::Host(Local(u"\\Other")));
    synctest::Put(Local(u"\\Box\\a.txt"), "as synced");
    synctest::Put(Local(u"\\Other\\keep.txt"), "keep");
    ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": []}]})")) << server->LastError();
  }
  void TearDown() override {
    synctest::StopTheManagerAndForget(mgr);
    socktest::SockMgrTest::TearDown();
  }
  static std::u16string Local(const std::u16string& relative) { return std::u16string(kPersonal) + relative; }
  std::optional<std::string> ServerContent(const std::string& path) {
    return synctest::ServerContent(*server, path);
  }
  int Count(const std::string& route) {
    int n = 0;
    for (auto& r : Seen()) n += r.route == route;
    return n;
  }

  CHVOSyncCtrl ctrl;
  CHVOSyncMgr* mgr = nullptr;
};

TEST_P(GoneMoveTest, AMovedFileWhoseFolderAnotherClientDeletedGoesWithTheDeleteUnlessChanged) {
  const Road& road = GetParam();
  synctest::StartMonitoring(ctrl, kRoot, 5, &mgr);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitUntil([&] {
    return server->KeyOf("kim", "/Box/a.txt").has_value() && server->KeyOf("kim", "/Other/keep.txt").has_value();
  }));
  ASSERT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, Local(u"\\Box\\a.txt").c_str()) == 0; }));
  std::this_thread::sleep_for(2500ms);  // the engine's own records of the upload age out
  ASSERT_TRUE(server->ClearRequests());

  // Another client deletes the folder; no notice of it reaches the engine.
  const auto box = server->KeyOf("kim", "/Box");
  ASSERT_TRUE(box);
  ASSERT_EQ(server->Call("GET", "/rl/11/file/delete.api?resourceKey=" + *box, {"Cookie: " + cookie}).status, 200);
  ASSERT_FALSE(server->KeyOf("kim", "/Box/a.txt"));

  const std::u16string to = Local(road.to);
  std::filesystem::rename(synctest::Host(Local(u"\\Box\\a.txt")), synctest::Host(to));
  if (road.edited) synctest::Put(to, "changed after the move");
  const char* route = std::u16string_view(road.to).starts_with(u"\\Box\\") ? "renameRequest" : "moveRequest";
  ASSERT_TRUE(WaitUntil([&] { return Count(route) >= 1; }, 30s)) << "the move was not sent";
  std::this_thread::sleep_for(1500ms);
  // The engine hears of the delete.
  synctest::PushNoticeOfTheRoot(mgr);
  ASSERT_FALSE(HasFatalFailure());

  if (road.edited) {
    EXPECT_TRUE(WaitUntil([&] { return ServerContent(road.toServer) == "changed after the move"; },
                          30s))
        << "the user's change did not go up";
    EXPECT_EQ(synctest::Slurp(to), "changed after the move");
  } else {
    EXPECT_TRUE(WaitUntil([&] { return !synctest::Exists(to) && !synctest::Exists(Local(u"\\Box")); }, 30s))
        << "kept here: the file " << synctest::Exists(to) << ", its old folder " << synctest::Exists(Local(u"\\Box"));
    std::this_thread::sleep_for(2000ms);  // whatever would go up has gone
    EXPECT_FALSE(server->KeyOf("kim", road.toServer)) << "sent up as new";
    EXPECT_FALSE(server->KeyOf("kim", "/Box")) << "the deleted folder was made again";
    EXPECT_EQ(synctest::RowState(ctrl, to.c_str()), -100);
  }
  // The rest of the drive stays as it was.
  EXPECT_EQ(synctest::Slurp(Local(u"\\Other\\keep.txt")), "keep");
  EXPECT_TRUE(server->KeyOf("kim", "/Other/keep.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Roads, GoneMoveTest,
    ::testing::Values(Road{"RenamedUnchanged", u"\\Box\\i.dat", "/Box/i.dat", false},
                      Road{"MovedUnchanged", u"\\Other\\a.txt", "/Other/a.txt", false},
                      Road{"RenamedAndChanged", u"\\Box\\i.dat", "/Box/i.dat", true},
                      Road{"MovedAndChanged", u"\\Other\\a.txt", "/Other/a.txt", true}),
    [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

// One road, not a table: the fixture's world without its parameter.
class MovedWithAFailureBelowTest : public GoneMoveTest {};

// While every request is cut, a push notice's reload of the synced folder
// goes unanswered and a file written into it fails to go up: the folder
// shows the failure below it. The server answers again; while the sync
// thread is held in a slow listing, the user makes a folder and moves the
// synced one into it. The new folder's listing finds the moved one by its
// placeholder and schedules its move; the watcher's record of the move
// comes after that. The folder is moved on the server (the same key, its
// file with it) and the new file goes up into it. Taken for a failed item
// (scheduled, and marked for the failure below it), it was dropped and
// added at its new place as new: its server copy stayed at the old place
// and came back down there.
TEST_F(MovedWithAFailureBelowTest, AFolderMovedIntoANewOneWithAFailureBelowIsMovedThere) {
  synctest::StartMonitoring(ctrl, kRoot, 5, &mgr);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitUntil([&] {
    return server->KeyOf("kim", "/Box/a.txt").has_value() && server->KeyOf("kim", "/Other/keep.txt").has_value();
  }));
  ASSERT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, Local(u"\\Box\\a.txt").c_str()) == 0; }));
  const auto folderKey = server->KeyOf("kim", "/Box");
  const auto fileKey = server->KeyOf("kim", "/Box/a.txt");
  ASSERT_TRUE(folderKey && fileKey);
  std::this_thread::sleep_for(2500ms);  // the engine's own records of the uploads age out
  ASSERT_TRUE(server->ClearRequests());

  ASSERT_TRUE(server->SetFault(ctltest::Fault{.close = true}));
  JOB notice;
  notice.path = u"\\. Personal_Root\\Box";
  notice.kind = kChangePushNotice;
  notice.server = 1;
  notice.folder = 1;
  ASSERT_EQ(mgr->PushJob(notice), 1);
  ASSERT_TRUE(WaitUntil([&] { return Count("resourceListRequest") >= 1; }));
  synctest::Put(Local(u"\\Box\\new.txt"), "written during the cut");
  ASSERT_TRUE(WaitUntil([&] { return Count("checkUploadRequest") >= 1; }));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(server->ClearFaults());
  ASSERT_TRUE(server->SetFault(ctltest::Fault{.route = "resourceListRequest", .count = 1, .delayMs = 3000}));
  notice.path = u"\\. Personal_Root\\Other";
  ASSERT_EQ(mgr->PushJob(notice), 1);
  std::this_thread::sleep_for(700ms);
  std::filesystem::create_directories(synctest::Host(Local(u"\\Other\\New")));
  std::this_thread::sleep_for(400ms);  // the watcher watches the new folder
  std::filesystem::rename(synctest::Host(Local(u"\\Box")), synctest::Host(Local(u"\\Other\\New\\Box")));

  EXPECT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Other/New/Box/a.txt").has_value(); }, 30s))
      << "the folder never reached its new place on the server";
  std::this_thread::sleep_for(4000ms);  // an owed read of the old place is made again
  EXPECT_EQ(server->KeyOf("kim", "/Other/New/Box"), folderKey) << "the folder was made anew, not moved";
  EXPECT_EQ(server->KeyOf("kim", "/Other/New/Box/a.txt"), fileKey);
  EXPECT_FALSE(server->KeyOf("kim", "/Box").has_value()) << "the folder stayed at its old place on the server";
  EXPECT_FALSE(synctest::Exists(Local(u"\\Box"))) << "the folder came back down at its old place";
  EXPECT_EQ(synctest::Slurp(Local(u"\\Other\\New\\Box\\a.txt")), "as synced");
  EXPECT_EQ(synctest::Slurp(Local(u"\\Other\\New\\Box\\new.txt")), "written during the cut");
  EXPECT_EQ(ServerContent("/Other/New/Box/new.txt"), "written during the cut");
  EXPECT_EQ(synctest::Slurp(Local(u"\\Other\\keep.txt")), "keep");
}

// A folder the user moves away and makes anew at its old path (a file of
// the same name in it), all while the sync thread is held in a push
// notice's listing: the listing of the moved folder's new place finds it by
// its placeholder before the watcher tells the move, and its old path holds
// a folder again. The folder is moved on the server (its key, its files
// with it), and the new one goes up at the old path with only what the user
// put in it. Taken for a new folder because its old path held one, the
// moved folder went up anew, the watcher's move was then taken for done,
// and the old folder's files stayed on the server at the old path and came
// back down into the new one.
TEST_F(MovedWithAFailureBelowTest, AFolderMovedAwayAndMadeAnewAtItsPathIsMovedWhole) {
  synctest::Put(Local(u"\\Box\\g.txt"), "moved along");
  synctest::StartMonitoring(ctrl, kRoot, 5, &mgr);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitUntil([&] {
    return server->KeyOf("kim", "/Box/a.txt").has_value() && server->KeyOf("kim", "/Box/g.txt").has_value() &&
           server->KeyOf("kim", "/Other/keep.txt").has_value();
  }));
  ASSERT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, Local(u"\\Box\\g.txt").c_str()) == 0; }));
  const auto folderKey = server->KeyOf("kim", "/Box");
  const auto fileKey = server->KeyOf("kim", "/Box/g.txt");
  ASSERT_TRUE(folderKey && fileKey);
  std::this_thread::sleep_for(2500ms);  // the engine's own records of the uploads age out
  ASSERT_TRUE(server->ClearRequests());

  ASSERT_TRUE(server->SetFault(ctltest::Fault{.route = "resourceListRequest", .count = 1, .delayMs = 3000}));
  JOB notice;
  notice.path = u"\\. Personal_Root\\Other";
  notice.kind = kChangeReload;
  notice.server = 1;
  notice.folder = 1;
  ASSERT_EQ(mgr->PushJob(notice), 1);
  std::this_thread::sleep_for(700ms);
  std::filesystem::rename(synctest::Host(Local(u"\\Box")), synctest::Host(Local(u"\\Other\\Box")));
  std::filesystem::create_directories(synctest::Host(Local(u"\\Box")));
  synctest::Put(Local(u"\\Box\\a.txt"), "made anew");

  EXPECT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Other/Box/g.txt").has_value(); }, 30s))
      << "the folder never reached its new place on the server";
  EXPECT_TRUE(WaitUntil([&] { return ServerContent("/Box/a.txt") == "made anew"; }, 30s))
      << "the new folder's file did not go up";
  std::this_thread::sleep_for(4000ms);  // whatever would come back has come
  EXPECT_EQ(server->KeyOf("kim", "/Other/Box"), folderKey) << "the folder was made anew, not moved";
  EXPECT_EQ(server->KeyOf("kim", "/Other/Box/g.txt"), fileKey);
  EXPECT_EQ(ServerContent("/Other/Box/a.txt"), "as synced");
  EXPECT_FALSE(server->KeyOf("kim", "/Box/g.txt").has_value()) << "the moved file stayed at the old place";
  EXPECT_FALSE(synctest::Exists(Local(u"\\Box\\g.txt"))) << "the moved file came back down at the old place";
  EXPECT_EQ(synctest::Slurp(Local(u"\\Box\\a.txt")), "made anew");
  EXPECT_EQ(synctest::Slurp(Local(u"\\Other\\Box\\a.txt")), "as synced");
  EXPECT_EQ(synctest::Slurp(Local(u"\\Other\\Box\\g.txt")), "moved along");
  EXPECT_EQ(ServerContent("/Box/a.txt"), "made anew");
}

}  // namespace
