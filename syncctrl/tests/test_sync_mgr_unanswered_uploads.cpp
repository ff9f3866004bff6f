// A running manager with the placeholder provider (its own sync thread and
// watcher, the stand-in, the real database) whose server stops answering
// while a save of a file in sync goes up: the upload lost the connection,
// and the file, or its folder, deleted here before the server answers again
// is not brought back down from the server's copy (the user's own older
// version), and goes from the server too.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "RegistryAccess.h"
#include "UserValues.h"
#include "running_manager_support.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"

namespace {

using namespace std::chrono_literals;
using ctltest::Fault;
using synctest::WaitUntil;

constexpr char16_t kRoot[] = u"C:\\Sync";
constexpr char16_t kPersonal[] = u"C:\\Sync\\. Personal_Root";

class UnansweredUploadTest : public socktest::SockMgrTest {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    if (HasFatalFailure()) return;
    synctest::LoadTheProviderAndSignIn(ctrl, &login, kRoot);
    if (HasFatalFailure()) return;
    // A local delete goes to the server without the user's confirmation.
    ASSERT_TRUE(SetNotShowDeleteWarning(1));
    std::filesystem::create_directories(synctest::Host(kPersonal));
    synctest::Put(std::u16string(kPersonal) + u"\\keep.txt", "keep");
    ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": []}]})")) << server->LastError();
  }
  void TearDown() override {
    synctest::StopTheManagerAndForget(mgr);
    socktest::SockMgrTest::TearDown();
  }
  // The manager's monitoring loop sleeps: no wake-up for longer than the
  // pace of its tries.
  bool Sleeps() {
    const uint64_t before = mgr->m_nMonitorWakeups.load();
    std::this_thread::sleep_for(4s);
    return mgr->m_nMonitorWakeups.load() == before;
  }

  // The failure of the upload of `relative` booked (every request cut).
  bool UploadFailureBooked(const std::u16string& relative) {
    bool listed = false;
    return ctrl.GetLogInfo()->HasFailureLog(relative.c_str(), listed) == 0 && listed;
  }

  CHVOSyncCtrl ctrl;
  CHVOSyncMgr* mgr = nullptr;
};

// A save of a file in sync whose upload every request cut (the server
// away), then the file deleted here before the server answers: once it
// answers, the file is not decided again from the server's copy alone
// (taken for another client's new file, it came back down), and the delete
// reaches the server.
TEST_F(UnansweredUploadTest, AFileDeletedAfterItsSaveWasCutDoesNotComeBackOnceTheServerAnswers) {
  const std::u16string mine = std::u16string(kPersonal) + u"\\keep.txt";
  synctest::StartMonitoring(ctrl, kRoot, 5, &mgr);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, mine.c_str()) == 0; }));
  ASSERT_TRUE(server->KeyOf("kim", "/keep.txt").has_value());
  ASSERT_TRUE(server->SetFault(Fault{.close = true}));
  synctest::Put(mine, "saved while the server is away");
  ASSERT_TRUE(WaitUntil([&] { return UploadFailureBooked(u"\\. Personal_Root\\keep.txt"); }))
      << "the cut upload was not booked";
  std::filesystem::remove(synctest::Host(mine));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(server->ClearFaults());
  EXPECT_TRUE(WaitUntil([&] { return Sleeps(); }, 40s)) << "the loop kept waking";
  EXPECT_FALSE(std::filesystem::exists(synctest::Host(mine))) << "the file deleted here came back down";
  EXPECT_FALSE(server->KeyOf("kim", "/keep.txt").has_value()) << "the delete did not reach the server";
}

// The same save of a file in sync in a folder, then the folder deleted here
// before the server answers. The server's copy of the file is the version
// the row names, the user's own: the folder's delete takes it for one the
// user had, and the folder goes whole. Had the cut upload taken the row
// away, the copy stood unseen, the folder was kept on the server and the
// older version came back down.
TEST_F(UnansweredUploadTest, AFolderDeletedAfterASaveInItWasCutDoesNotComeBackOnceTheServerAnswers) {
  const std::u16string folder = std::u16string(kPersonal) + u"\\Docs";
  const std::u16string mine = folder + u"\\b.txt";
  std::filesystem::create_directories(synctest::Host(folder));
  synctest::Put(mine, "the version in sync");
  synctest::StartMonitoring(ctrl, kRoot, 5, &mgr);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, mine.c_str()) == 0; }));
  ASSERT_TRUE(server->KeyOf("kim", "/Docs/b.txt").has_value());
  ASSERT_TRUE(server->SetFault(Fault{.close = true}));
  synctest::Put(mine, "saved while the server is away, then deleted with its folder");
  ASSERT_TRUE(WaitUntil([&] { return UploadFailureBooked(u"\\. Personal_Root\\Docs\\b.txt"); }))
      << "the cut upload was not booked";
  std::filesystem::remove_all(synctest::Host(folder));
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(server->ClearFaults());
  EXPECT_TRUE(WaitUntil([&] { return Sleeps(); }, 40s)) << "the loop kept waking";
  EXPECT_FALSE(std::filesystem::exists(synctest::Host(mine))) << "the older version came back down";
  EXPECT_FALSE(server->KeyOf("kim", "/Docs/b.txt").has_value()) << "the server kept the older version";
  EXPECT_FALSE(server->KeyOf("kim", "/Docs").has_value()) << "the server kept the folder";
}

}  // namespace
