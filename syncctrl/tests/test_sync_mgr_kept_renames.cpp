// A running manager (its own sync thread and watcher, the placeholder
// provider, the stand-in, the real database): another client renames a
// folder while an upload into it runs here, and the notice of the rename
// never comes (the broker was away). The engine learns of it from a
// listing of the folder's parent, by a push notice of another change there
// or by a rebuild: the folder's key under the new name, the old name gone.
// The rename is carried out here: the folder, with everything the user
// wrote in it, stands at the new name on both sides, the file in sync is
// the same file renamed, and the old name is gone from both sides.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "DataFolders.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "JobQueue.h"
#include "SyncLogInfo.h"
#include "plat/kobj.h"
#include "plat/path.h"
#include "running_manager_support.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"

namespace {

using namespace std::chrono_literals;
using ctltest::Fault;
using synctest::WaitUntil;

constexpr char16_t kRoot[] = u"C:\\Sync";
constexpr char16_t kBox[] = u"C:\\Sync\\. Personal_Root\\Box";
constexpr char16_t kMoved[] = u"C:\\Sync\\. Personal_Root\\Moved";
constexpr char kOtherClient[] = "0A1B2C3D4E5";  // the process key of the client that renames

struct Road {
  const char* name;
  bool failureBelow;  // an edit below the folder was refused: its row shows a failure
  bool rebuild;       // learnt of by a rebuild, else by a push notice of the parent
};
void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class KeptRenameTest : public socktest::SockMgrTest, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    if (HasFatalFailure()) return;
    synctest::LoadTheProviderAndSignIn(ctrl, &login, kRoot);
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(synctest::Host(kBox));
    synctest::Put(std::u16string(kBox) + u"\\synced.txt", "in sync");
    const auto seeded = server->Seed(R"({"accounts": [{"userId": "kim", "tree": []}]})");
    ASSERT_TRUE(seeded) << server->LastError();
    otherCookie = legacytest::J(*seeded)["accounts"]["kim"]["cookie"].asString();
  }
  void TearDown() override {
    synctest::StopTheManagerAndForget(mgr);
    socktest::SockMgrTest::TearDown();
  }
  void Start() {
    synctest::StartMonitoring(ctrl, kRoot, 5, &mgr);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Box/synced.txt").has_value(); }));
  }
  // The icon state of the row of `path` as the other processes read it (0 in
  // sync, 1 a failure below); -100 without a row.
  int32_t RowState(const std::u16string& path) { return synctest::RowState(ctrl, path.c_str()); }
  void PushNoticeOfTheRoot() { synctest::PushNoticeOfTheRoot(mgr); }
  bool RenameAsOtherClient(const std::string& path, const std::string& name) {
    const auto key = server->KeyOf("kim", path);
    if (!key) return false;
    const auto answer =
        server->Call("POST", "/rl/11/v1/files/" + *key + "/rename",
                     {"Cookie: " + otherCookie, std::string("HalvoSvcType: QTV/HVO-AXADDON Ver 0.1|") + kOtherClient,
                      "Content-Type: application/json"},
                     R"({"fileName":")" + name + "\"}");
    return answer.status >= 200 && answer.status < 300;
  }
  std::optional<std::string> ServerContent(const std::string& path) {
    const auto key = server->KeyOf("kim", path);
    if (!key) return std::nullopt;
    return server->Control("GET", "content?key=" + *key).body;
  }
  static ino_t InodeOf(const std::u16string& win) {
    struct stat st {};
    return ::stat(synctest::Host(win).c_str(), &st) == 0 ? st.st_ino : 0;
  }


  CHVOSyncCtrl ctrl;
  CHVOSyncMgr* mgr = nullptr;
  std::string otherCookie;
};

TEST_P(KeptRenameTest, AFolderRenamedElsewhereWhileAnUploadRunsIntoItIsRenamedHere) {
  const Road& road = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start());
  const ino_t synced = InodeOf(std::u16string(kBox) + u"\\synced.txt");
  ASSERT_NE(synced, 0u);
  if (road.failureBelow) {
    ASSERT_TRUE(server->SetFault(Fault{.route = "checkUploadRequest", .errorForm = "message", .errorCode = "1236"}));
    synctest::Put(std::u16string(kBox) + u"\\failed.txt", "refused once");
    ASSERT_TRUE(WaitUntil([&] { return RowState(kBox) == 1; }, 30s)) << "the folder's row is " << RowState(kBox);
    ASSERT_TRUE(server->ClearFaults());
  }
  // The user's new file starts up into the folder, and the other client
  // renames the folder while the upload is on its way.
  ASSERT_TRUE(server->AddGate(qbx::drivetest::Gate{.route = "checkUploadRequest", .count = 1}));
  synctest::Put(std::u16string(kBox) + u"\\new.txt", "written while it was renamed");
  ASSERT_TRUE(server->WaitHeld(1));
  ASSERT_TRUE(RenameAsOtherClient("/Box", "Moved"));
  if (road.rebuild)
    mgr->RequestRebuild();
  else
    PushNoticeOfTheRoot();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(server->OpenGates());

  const std::u16string moved(kMoved);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return synctest::Slurp(moved + u"\\new.txt") == "written while it was renamed" &&
               synctest::Slurp(moved + u"\\synced.txt") == "in sync" && !synctest::Exists(kBox);
      },
      30s))
      << "the folder was not renamed here: " << synctest::Exists(moved) << " " << synctest::Exists(kBox);
  EXPECT_TRUE(WaitUntil([&] { return ServerContent("/Moved/new.txt") == "written while it was renamed"; }, 30s));
  EXPECT_EQ(ServerContent("/Moved/synced.txt"), "in sync");
  if (road.failureBelow) {
    EXPECT_TRUE(WaitUntil([&] { return ServerContent("/Moved/failed.txt") == "refused once"; }, 30s))
        << "the edit that had failed never went up";
    EXPECT_EQ(synctest::Slurp(moved + u"\\failed.txt"), "refused once");
  }
  // Renamed, not deleted and downloaded again; the old name is gone from
  // both sides, its rows with it.
  EXPECT_EQ(InodeOf(moved + u"\\synced.txt"), synced);
  EXPECT_FALSE(server->KeyOf("kim", "/Box"));
  EXPECT_TRUE(WaitUntil([&] { return RowState(kBox) == -100 && RowState(kMoved) == 0; }, 30s))
      << "rows: " << RowState(kBox) << " " << RowState(kMoved);
  EXPECT_EQ(RowState(std::u16string(kBox) + u"\\new.txt"), -100);
  EXPECT_EQ(RowState(moved + u"\\new.txt"), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, KeptRenameTest,
                         ::testing::Values(Road{"InSyncPushNotice", false, false}, Road{"InSyncRebuild", false, true},
                                           Road{"FailureBelowPushNotice", true, false},
                                           Road{"FailureBelowRebuild", true, true}),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
