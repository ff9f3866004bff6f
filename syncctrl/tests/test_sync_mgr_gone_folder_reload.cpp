// A running manager (its own sync thread and watcher, the placeholder
// provider, the stand-in, the real database): the engine reloads a synced
// folder (as it does after the user renamed it, once the move has reached
// the server). Another client deletes the folder just as the reload lists
// what it holds (the listing finds no such folder any more). The delete is
// carried out here: the file that was in sync goes, and nothing of it goes
// up again (dropped from the tree with its rows, the folder was taken for a
// new one here, and the file the other client deleted went up with it). A
// file the user wrote in the folder meanwhile, not sent yet, is kept: the
// folder is made again on the server with that file alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "JobQueue.h"
#include "RegistryAccess.h"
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
constexpr char kOtherClient[] = "0A1B2C3D4E5";

class ReloadOfAGoneFolderTest : public socktest::SockMgrTest {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    if (HasFatalFailure()) return;
    synctest::LoadTheProviderAndSignIn(ctrl, &login, kRoot);
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(synctest::Host(Local(u"\\Box\\d2")));
    synctest::Put(Local(u"\\Box\\d2\\x.txt"), "in sync");
    const auto seeded = server->Seed(R"({"accounts": [{"userId": "kim", "tree": []}]})");
    ASSERT_TRUE(seeded) << server->LastError();
    otherCookie = legacytest::J(*seeded)["accounts"]["kim"]["cookie"].asString();
  }
  void TearDown() override {
    server->OpenGates();
    synctest::StopTheManagerAndForget(mgr);
    socktest::SockMgrTest::TearDown();
  }
  static std::u16string Local(const std::u16string& relative) { return std::u16string(kPersonal) + relative; }
  // The command API's delete, as another client.
  bool DeleteAsOtherClient(const std::string& path) {
    const auto key = server->KeyOf("kim", path);
    if (!key) return false;
    const auto a = server->Call("GET", "/rl/11/file/delete.api?resourceKey=" + *key,
                                {"Cookie: " + otherCookie,
                                 std::string("HalvoSvcType: QTV/HVO-AXADDON Ver 0.1|") + kOtherClient,
                                 "Content-Type: application/x-www-form-urlencoded"});
    return a.status == 200 && legacytest::J(a.body)["code"].asString() == "0";
  }

  CHVOSyncCtrl ctrl;
  CHVOSyncMgr* mgr = nullptr;
  std::string otherCookie;
};

TEST_F(ReloadOfAGoneFolderTest, AFolderDeletedElsewhereAsItsReloadListsItIsDeletedHere) {
  std::filesystem::create_directories(synctest::Host(Local(u"\\Box\\d3")));
  synctest::Put(Local(u"\\Box\\d3\\x.txt"), "in sync");
  synctest::StartMonitoring(ctrl, kRoot, 5, &mgr);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitUntil([&] {
    for (const char16_t* file : {u"\\Box\\d2\\x.txt", u"\\Box\\d3\\x.txt"})
      if (synctest::RowState(ctrl, Local(file).c_str()) != 0) return false;
    return synctest::ServerContent(*server, "/Box/d2/x.txt") == "in sync" &&
           synctest::ServerContent(*server, "/Box/d3/x.txt") == "in sync";
  }));
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_transFileList.GetCount() == 0; }, 30s));
  std::this_thread::sleep_for(2500ms);  // the engine's own records of the uploads age out

  struct Case {
    const char* name;
    std::u16string folder;  // below \Box
    bool writtenMeanwhile;  // a new file written in it while the reload runs
  };
  for (const Case& c : {Case{"nothing new in it", u"d2", false}, Case{"a new file in it", u"d3", true}}) {
    SCOPED_TRACE(c.name);
    const std::u16string folder = Local(u"\\Box\\" + c.folder);
    const std::string serverFolder = "/Box/" + std::string(c.folder.begin(), c.folder.end());
    // The reload lists the folder's folders first: held there.
    ASSERT_TRUE(server->AddGate(qbx::drivetest::Gate{.route = "cmdGetAllFolder", .count = 1}));
    JOB reload;
    reload.kind = kChangeReload;
    reload.server = 1;
    reload.folder = 1;
    reload.path = u"\\. Personal_Root\\Box\\" + c.folder;
    ASSERT_TRUE(mgr->m_pJobQueue->Push(reload));
    plat::SetEventObject(mgr->m_hJobEvent);
    ASSERT_TRUE(server->WaitHeld(1)) << "the reload never listed the folder";
    if (c.writtenMeanwhile) synctest::Put(folder + u"\\new.txt", "written meanwhile");
    ASSERT_TRUE(DeleteAsOtherClient(serverFolder));
    ASSERT_TRUE(server->OpenGates());

    EXPECT_TRUE(WaitUntil([&] { return !synctest::Exists(folder + u"\\x.txt"); }, 30s))
        << "the file the other client deleted stays here";
    if (c.writtenMeanwhile) {
      EXPECT_TRUE(WaitUntil(
          [&] { return synctest::ServerContent(*server, serverFolder + "/new.txt") == "written meanwhile"; }, 30s))
          << "the file written meanwhile never went up";
      EXPECT_EQ(synctest::Slurp(folder + u"\\new.txt"), "written meanwhile");
    }
    std::this_thread::sleep_for(2s);  // whatever would follow has followed
    ASSERT_TRUE(WaitUntil([&] { return mgr->m_transFileList.GetCount() == 0; }, 30s));
    EXPECT_FALSE(server->KeyOf("kim", serverFolder + "/x.txt").has_value())
        << "the file the other client deleted went up again: "
        << synctest::ServerContent(*server, serverFolder + "/x.txt").value_or("(none)");
    EXPECT_EQ(server->KeyOf("kim", serverFolder).has_value(), c.writtenMeanwhile);
    EXPECT_EQ(synctest::Exists(folder), c.writtenMeanwhile);
  }
}

}  // namespace
