// A running manager (its own sync thread and watcher, the placeholder
// provider, the stand-in, the real database), stopped while the same folder
// is renamed on both sides: another client gives it one name, the user
// another one here (and writes in it). The start finds the folder's key in
// the server's listing under the other client's name, the old name gone
// from both sides, and the user's folder at its new name. The user's rename
// is carried to the server by the folder's key: one folder, at the user's
// name on both sides, with all both sides wrote in it. Taken one by one,
// the other client's name came down as a folder of its own, and the user's
// rename, sent without the key, was refused as one of a folder the server
// lacks: the folder went up anew, empty (what it held stood in sync by its
// moved rows), and the user's files stayed here only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "DataFolders.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "running_manager_support.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"

namespace {

using namespace std::chrono_literals;
using synctest::WaitUntil;

constexpr char16_t kRoot[] = u"C:\\Sync";
constexpr char16_t kPersonal[] = u"C:\\Sync\\. Personal_Root";
constexpr char kOtherClient[] = "0A1B2C3D4E5";  // the process key of the client that renames

struct Road {
  const char* name;
  bool theirsInside;  // the other client also writes a file into the folder
  bool editBelow;     // the user also edits a file in the folder's subfolder
};
void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class RenamedOnBothSidesTest : public socktest::SockMgrTest, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    if (HasFatalFailure()) return;
    synctest::LoadTheProviderAndSignIn(ctrl, &login, kRoot);
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(synctest::Host(kPersonal));
    std::filesystem::create_directories(synctest::Host(At(u"\\Docs\\d1\\sub")));
    synctest::Put(At(u"\\Docs\\d1\\i.dat"), "in sync");
    synctest::Put(At(u"\\Docs\\d1\\sub\\f.log"), "below");
    const auto seeded = server->Seed(R"({"accounts": [{"userId": "kim", "tree": []}]})");
    ASSERT_TRUE(seeded) << server->LastError();
    otherCookie = legacytest::J(*seeded)["accounts"]["kim"]["cookie"].asString();
  }
  void TearDown() override {
    synctest::StopTheManagerAndForget(mgr);
    socktest::SockMgrTest::TearDown();
  }
  static std::u16string At(const std::u16string& relative) { return std::u16string(kPersonal) + relative; }
  std::optional<std::string> ServerContent(const std::string& path) { return synctest::ServerContent(*server, path); }
  bool AsOtherClient(const std::string& method, const std::string& route, const std::string& body) {
    const auto answer =
        server->Call(method, route,
                     {"Cookie: " + otherCookie, std::string("HalvoSvcType: QTV/HVO-AXADDON Ver 0.1|") + kOtherClient,
                      "Content-Type: application/json"},
                     body);
    return answer.status >= 200 && answer.status < 300;
  }
  bool RenameAsOtherClient(const std::string& path, const std::string& name) {
    const auto key = server->KeyOf("kim", path);
    return key && AsOtherClient("POST", "/rl/11/v1/files/" + *key + "/rename", R"({"fileName":")" + name + "\"}");
  }

  CHVOSyncCtrl ctrl;
  CHVOSyncMgr* mgr = nullptr;
  std::string otherCookie;
};

TEST_P(RenamedOnBothSidesTest, TheUsersNameIsCarriedToTheServerWithAllBothSidesWrote) {
  const Road& road = GetParam();
  synctest::StartMonitoring(ctrl, kRoot, 5, &mgr);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return ServerContent("/Docs/d1/sub/f.log") == "below"; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return ServerContent("/Docs/d1/i.dat") == "in sync"; }, 30s));
  const auto folderKey = server->KeyOf("kim", "/Docs/d1");
  ASSERT_TRUE(folderKey);
  synctest::ReleaseAndWait(mgr);

  ASSERT_TRUE(RenameAsOtherClient("/Docs/d1", "Docs"));
  if (road.theirsInside) {
    ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [
        {"name": "Docs", "children": [{"name": "Docs", "children": [{"name": "theirs.txt", "content": "theirs"}]}]}]}]})"))
        << server->LastError();
  }
  std::filesystem::rename(synctest::Host(At(u"\\Docs\\d1")), synctest::Host(At(u"\\Docs\\n1")));
  synctest::Put(At(u"\\Docs\\n1\\new.txt"), "written here");
  if (road.editBelow) synctest::Put(At(u"\\Docs\\n1\\sub\\f.log"), "edited here");

  synctest::StartMonitoring(ctrl, kRoot, 6, &mgr);
  if (HasFatalFailure()) return;
  const std::string below = road.editBelow ? "edited here" : "below";
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ServerContent("/Docs/n1/new.txt") == "written here" && ServerContent("/Docs/n1/sub/f.log") == below;
      },
      30s))
      << "the user's files are not on the server at the user's name: " << ServerContent("/Docs/n1/new.txt").value_or("-")
      << " " << ServerContent("/Docs/n1/sub/f.log").value_or("-");
  // One folder: the user's name carried to the server's folder by its key.
  EXPECT_EQ(server->KeyOf("kim", "/Docs/n1"), folderKey);
  EXPECT_EQ(ServerContent("/Docs/n1/i.dat"), "in sync");
  if (road.theirsInside) {
    // Down as a placeholder: its data comes at its first read.
    EXPECT_TRUE(WaitUntil([&] { return synctest::Exists(At(u"\\Docs\\n1\\theirs.txt")); }, 30s))
        << "the other client's file did not come down into the folder";
    EXPECT_EQ(ServerContent("/Docs/n1/theirs.txt"), "theirs");
  }
  // Neither the other client's name nor the old one stands on either side.
  EXPECT_FALSE(server->KeyOf("kim", "/Docs/Docs"));
  EXPECT_FALSE(server->KeyOf("kim", "/Docs/d1"));
  EXPECT_FALSE(synctest::Exists(At(u"\\Docs\\Docs")));
  EXPECT_FALSE(synctest::Exists(At(u"\\Docs\\d1")));
  EXPECT_EQ(synctest::Slurp(At(u"\\Docs\\n1\\new.txt")), "written here");
  EXPECT_EQ(synctest::Slurp(At(u"\\Docs\\n1\\sub\\f.log")), below);
  EXPECT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, At(u"\\Docs\\n1\\new.txt").c_str()) == 0; }, 30s));
  EXPECT_EQ(synctest::RowState(ctrl, At(u"\\Docs\\d1").c_str()), -100);
  EXPECT_EQ(synctest::RowState(ctrl, At(u"\\Docs\\Docs").c_str()), -100);
}

// The other client deleted the folder instead: the server knows its key no
// more, and the user's folder is made anew at its new name. What it holds
// is decided each by its own row: the file new here and the edit go up,
// the file in sync, unchanged, goes with the other client's delete. Only
// made, everything below it stood in sync by its moved row, and the user's
// files stayed here only.
TEST_F(RenamedOnBothSidesTest, AFolderRenamedHereThatAnotherClientDeletedGoesUpWithTheUsersWork) {
  synctest::StartMonitoring(ctrl, kRoot, 5, &mgr);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return ServerContent("/Docs/d1/sub/f.log") == "below"; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return ServerContent("/Docs/d1/i.dat") == "in sync"; }, 30s));
  const auto folderKey = server->KeyOf("kim", "/Docs/d1");
  ASSERT_TRUE(folderKey);
  synctest::ReleaseAndWait(mgr);

  ASSERT_TRUE(AsOtherClient("GET", "/rl/11/file/delete.api?resourceKey=" + *folderKey, ""));
  ASSERT_FALSE(server->KeyOf("kim", "/Docs/d1"));
  std::filesystem::rename(synctest::Host(At(u"\\Docs\\d1")), synctest::Host(At(u"\\Docs\\n1")));
  synctest::Put(At(u"\\Docs\\n1\\new.txt"), "written here");
  synctest::Put(At(u"\\Docs\\n1\\i.dat"), "edited here");

  synctest::StartMonitoring(ctrl, kRoot, 6, &mgr);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ServerContent("/Docs/n1/new.txt") == "written here" && ServerContent("/Docs/n1/i.dat") == "edited here";
      },
      30s))
      << "the user's work did not go up: " << ServerContent("/Docs/n1/new.txt").value_or("-") << " "
      << ServerContent("/Docs/n1/i.dat").value_or("-");
  EXPECT_TRUE(WaitUntil([&] { return !synctest::Exists(At(u"\\Docs\\n1\\sub\\f.log")); }, 30s))
      << "the file in sync that the other client deleted stayed here";
  EXPECT_FALSE(server->KeyOf("kim", "/Docs/n1/sub/f.log")) << "the file the other client deleted came back";
  EXPECT_FALSE(server->KeyOf("kim", "/Docs/d1"));
  EXPECT_FALSE(synctest::Exists(At(u"\\Docs\\d1")));
  EXPECT_EQ(synctest::Slurp(At(u"\\Docs\\n1\\new.txt")), "written here");
  EXPECT_EQ(synctest::Slurp(At(u"\\Docs\\n1\\i.dat")), "edited here");
  EXPECT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, At(u"\\Docs\\n1\\new.txt").c_str()) == 0; }, 30s));
  EXPECT_EQ(synctest::RowState(ctrl, At(u"\\Docs\\n1\\sub\\f.log").c_str()), -100);
  EXPECT_EQ(synctest::RowState(ctrl, At(u"\\Docs\\d1").c_str()), -100);
}

INSTANTIATE_TEST_SUITE_P(Roads, RenamedOnBothSidesTest,
                         ::testing::Values(Road{"RenamedOnly", false, false},
                                           Road{"TheirFileInsideAndAnEditBelow", true, true}),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
