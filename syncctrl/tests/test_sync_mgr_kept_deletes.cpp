// A running manager (its own sync thread and watcher, the placeholder
// provider, the stand-in, the real database): the user deletes a file in
// sync, makes a new file under its name and, within the same moment (one
// batch of the watcher), renames the new file or deletes it too. The file
// that was in sync is gone here: it goes from the server as well (left
// there, it stood in sync by its row, missing here, until the next build),
// and the new file goes up under the name it ended with.
// An edit made while the program was stopped, deleted while the start
// decides, goes from the server as well.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "DataFolders.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "RegistryAccess.h"
#include "SelfChangeRegistry.h"
#include "UserValues.h"
#include "running_manager_support.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"

namespace {

using namespace std::chrono_literals;
using synctest::WaitUntil;

constexpr char16_t kRoot[] = u"C:\\Sync";
constexpr char16_t kBox[] = u"C:\\Sync\\. Personal_Root\\Box";

struct Road {
  const char* name;
  bool renamed;  // the new file renamed to b.txt, else deleted
};
void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class KeptDeleteTest : public socktest::SockMgrTest, public ::testing::WithParamInterface<Road> {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    if (HasFatalFailure()) return;
    synctest::LoadTheProviderAndSignIn(ctrl, &login, kRoot);
    if (HasFatalFailure()) return;
    // The user asked not to be asked about deletes: they go to the server.
    ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, GetAccountKeyPath(u"kim"), u"NotShowDeleteWaring", 1, 1,
                                   false, plat::reg::kAllAccess));
    // The user's own file, sent up at the start: the engine wrote nothing
    // of it here.
    synctest::Put(std::u16string(kBox) + u"\\a.txt", "in sync");
    ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": []}]})")) << server->LastError();
  }
  void TearDown() override {
    synctest::StopTheManagerAndForget(mgr);
    socktest::SockMgrTest::TearDown();
  }
  std::optional<std::string> ServerContent(const std::string& path) {
    const auto key = server->KeyOf("kim", path);
    if (!key) return std::nullopt;
    return server->Control("GET", "content?key=" + *key).body;
  }

  CHVOSyncCtrl ctrl;
  CHVOSyncMgr* mgr = nullptr;
};

TEST_P(KeptDeleteTest, AFileDeletedAndMadeAgainThenTakenAwayInOneMomentGoesFromTheServer) {
  const Road& road = GetParam();
  synctest::StartMonitoring(ctrl, kRoot, 5, &mgr);
  if (HasFatalFailure()) return;
  const std::u16string box(kBox);
  ASSERT_TRUE(WaitUntil([&] { return ServerContent("/Box/a.txt") == "in sync"; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, (box + u"\\a.txt").c_str()) == 0; }, 30s));

  // What the engine itself wrote there is known to this program only: a
  // sync program started again (after a crash) has no record of it.
  CSelfChangeRegistry::Remove(box + u"\\a.txt");

  std::filesystem::remove(synctest::Host(box + u"\\a.txt"));
  synctest::Put(box + u"\\a.txt", "written anew");
  if (road.renamed) {
    std::filesystem::rename(synctest::Host(box + u"\\a.txt"), synctest::Host(box + u"\\b.txt"));
  } else {
    std::filesystem::remove(synctest::Host(box + u"\\a.txt"));
  }

  EXPECT_TRUE(WaitUntil([&] { return !server->KeyOf("kim", "/Box/a.txt").has_value(); }, 30s))
      << "the file deleted here stays on the server";
  if (road.renamed) {
    EXPECT_TRUE(WaitUntil([&] { return ServerContent("/Box/b.txt") == "written anew"; }, 30s))
        << "the new file never went up under its last name";
  }
  EXPECT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, (box + u"\\a.txt").c_str()) == -100; }, 30s))
      << "the deleted file keeps its row";
  EXPECT_FALSE(synctest::Exists(box + u"\\a.txt"));
}

INSTANTIATE_TEST_SUITE_P(Roads, KeptDeleteTest,
                         ::testing::Values(Road{"NewFileRenamed", true}, Road{"NewFileDeleted", false}),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

// The user's edit of a synced file, made while the program is stopped, is
// seen by the start's listing; the user deletes the file before the start
// decides (the start waits for the server's list meanwhile), so the upload
// decided for the edit finds no file. The watcher's delete that follows is
// weighed afresh: the file goes from the server (taken for that upload
// again, it found nothing time after time, and the server kept the file).
class EditGoneBeforeItsUploadTest : public KeptDeleteTest {};

TEST_F(EditGoneBeforeItsUploadTest, TheDeleteReachesTheServer) {
  synctest::StartMonitoring(ctrl, kRoot, 5, &mgr);
  if (HasFatalFailure()) return;
  const std::u16string file = std::u16string(kBox) + u"\\a.txt";
  ASSERT_TRUE(WaitUntil([&] { return ServerContent("/Box/a.txt") == "in sync"; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, file.c_str()) == 0; }, 30s));
  synctest::ReleaseAndWait(mgr);

  std::this_thread::sleep_for(1100ms);  // the edit told apart by its time as well
  synctest::Put(file, "an edit made while the program was stopped");
  // The start's look at the server waits (a quick start asks for the
  // changed folders, a full one for every folder): its local listing is done.
  for (const char* route : {"cmdGetSyncUpdateList", "cmdGetAllFolder"})
    ASSERT_TRUE(server->AddGate(qbx::drivetest::Gate{.route = route, .count = 1}));
  mgr = new CHVOSyncMgr;
  stSYNC_MGR_SETTING s{};
  s.syncId = 6;
  s.autoSync = 1;
  socktest::PutText(s.localRootPath, 1024, kRoot);
  ASSERT_EQ(mgr->InitSyncMgr(&s, &ctrl), 1);
  ASSERT_TRUE(server->WaitHeld(1)) << "the start never asked the server for its folders";
  std::filesystem::remove(synctest::Host(file));
  ASSERT_TRUE(server->OpenGates());
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_bMonitoring.load() == 1; }, 30s));

  EXPECT_TRUE(WaitUntil([&] { return !server->KeyOf("kim", "/Box/a.txt").has_value(); }, 30s))
      << "the file deleted here stays on the server: " << ServerContent("/Box/a.txt").value_or("none");
  EXPECT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, file.c_str()) == -100; }, 30s))
      << "the deleted file keeps its row";
  EXPECT_FALSE(synctest::Exists(file));
}

}  // namespace
