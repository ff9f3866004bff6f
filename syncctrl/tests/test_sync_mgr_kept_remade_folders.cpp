// A running manager (its own sync thread and watcher, the placeholder
// provider, the stand-in, the real database): the user deletes a folder in
// sync and at once makes one of the same name (and the folder that was in
// it), with a new file. The watcher tells the removal and the new folder
// of one batch as the new folder alone, beside the removals of the files
// that were in it: no removal of the synced folder follows, and the new
// folder is the synced one from then on. The user's new file goes up into
// it, and what another client adds to the folder afterwards comes down
// into it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "JobQueue.h"
#include "UserValues.h"
#include "plat/kobj.h"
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
  // The folder the other client adds to, below the personal root; the
  // user removes Box and makes this folder again.
  std::string folder;
};
void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class RemadeFolderTest : public socktest::SockMgrTest, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    if (HasFatalFailure()) return;
    synctest::LoadTheProviderAndSignIn(ctrl, &login, kRoot);
    if (HasFatalFailure()) return;
    // The user asked not to be asked about deletes: they go to the server.
    ASSERT_TRUE(SetNotShowDeleteWarning(1));
    std::filesystem::create_directories(synctest::Host(kPersonal));
    ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [
        {"name": "Box", "children": [{"name": "old.txt", "content": "in the folder before"},
                                     {"name": "In", "children": [{"name": "deep.txt", "content": "deep"}]}]}]}]})"))
        << server->LastError();
  }
  void TearDown() override {
    synctest::StopTheManagerAndForget(mgr);
    socktest::SockMgrTest::TearDown();
  }
  static std::u16string At(const std::string& relative) {
    return std::u16string(kPersonal) + Utf8ToWide(relative);
  }
  std::optional<std::string> ServerContent(const std::string& path) { return synctest::ServerContent(*server, path); }
  std::optional<std::string> LocalContent(const std::string& relative) {
    if (!synctest::Exists(At(relative))) return std::nullopt;
    return synctest::Slurp(At(relative));
  }
  void PushNoticeOf(const std::string& folder) {
    JOB job;
    job.kind = kChangePushNotice;
    job.server = 1;
    job.folder = 1;
    job.path = u"\\. Personal_Root" + At(folder).substr(std::u16string(kPersonal).size());
    ASSERT_TRUE(mgr->m_pJobQueue->Push(job));
    plat::SetEventObject(mgr->m_hJobEvent);
  }

  CHVOSyncCtrl ctrl;
  CHVOSyncMgr* mgr = nullptr;
};

TEST_P(RemadeFolderTest, AFolderMadeAgainAtOnceTakesTheSyncedFoldersPlace) {
  const Road& road = GetParam();
  const std::string& folder = road.folder;
  synctest::StartMonitoring(ctrl, kRoot, 5, &mgr);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return synctest::Exists(At("\\Box\\In\\deep.txt")); }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, At("\\Box\\In\\deep.txt").c_str()) == 0; }, 30s));
  const std::string serverFolder = "/Box" + std::string(folder == "\\Box" ? "" : "/In");

  // Past the moment in which the engine takes what happens to the folders
  // it just made for its own doing.
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_pJobQueue->GetSize() == 0; }, 30s));
  std::this_thread::sleep_for(3s);

  std::filesystem::remove_all(synctest::Host(At("\\Box")));
  std::filesystem::create_directories(synctest::Host(At(folder)));
  synctest::Put(At(folder + "\\mine.txt"), "the user's new file");

  EXPECT_TRUE(WaitUntil([&] { return ServerContent(serverFolder + "/mine.txt") == "the user's new file"; }, 30s))
      << "the user's new file never went up";
  EXPECT_TRUE(WaitUntil([&] { return !server->KeyOf("kim", "/Box/old.txt") && !server->KeyOf("kim", "/Box/In/deep.txt"); },
                        30s))
      << "the files the user deleted stay on the server";
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_pJobQueue->GetSize() == 0; }, 30s));
  std::this_thread::sleep_for(1s);

  // Another client adds a file and a folder with a file to the folder.
  const std::string inside = folder == "\\Box" ? R"("children": [)" : R"("children": [{"name": "In", "children": [)";
  const std::string closing = folder == "\\Box" ? "]" : "]}]";
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [{"name": "Box", )" + inside +
                           R"({"name": "theirs.txt", "content": "the other client's file"},
                              {"name": "Sub", "children": [{"name": "e.txt", "content": "the other client's e"}]})" +
                           closing + "}]}]}"))
      << server->LastError();
  ASSERT_NO_FATAL_FAILURE(PushNoticeOf(folder));

  EXPECT_TRUE(WaitUntil([&] { return synctest::Exists(At(folder + "\\theirs.txt")); }, 30s))
      << "the other client's file never came down into the folder";
  EXPECT_TRUE(WaitUntil([&] { return synctest::Exists(At(folder + "\\Sub\\e.txt")); }, 30s))
      << "the other client's folder never came down into the folder";
  EXPECT_EQ(ServerContent(serverFolder + "/theirs.txt"), "the other client's file");
  EXPECT_EQ(ServerContent(serverFolder + "/mine.txt"), "the user's new file");
  EXPECT_EQ(LocalContent(folder + "\\mine.txt"), "the user's new file");
  EXPECT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, At(folder + "\\Sub\\e.txt").c_str()) == 0; }, 30s));
}

INSTANTIATE_TEST_SUITE_P(Roads, RemadeFolderTest,
                         ::testing::Values(Road{"TheFolder", "\\Box"}, Road{"AFolderInsideIt", "\\Box\\In"}),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
