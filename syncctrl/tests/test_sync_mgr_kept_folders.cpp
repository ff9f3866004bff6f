// A running manager (its own sync thread and watcher, the stand-in, the
// real database): another client deletes a folder while its row here does
// not show it in sync (an upload below it fails). The folder stays on this
// device, as the engine keeps such a folder for safety, and from then on it
// is a local folder the server lacks: it is made on the server again, the
// edit that had failed and the file written there afterwards go up, and the
// file that was in sync goes as the other client deleted it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "JobQueue.h"
#include "RegistryAccess.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "UserValues.h"
#include "plat/kobj.h"
#include "running_manager_support.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"

namespace {

using namespace std::chrono_literals;
using ctltest::Fault;
using synctest::WaitUntil;

constexpr char16_t kRoot[] = u"C:\\Sync";
constexpr char16_t kPersonal[] = u"C:\\Sync\\. Personal_Root";
constexpr char16_t kBox[] = u"C:\\Sync\\. Personal_Root\\Box";

class KeptFolderTest : public socktest::SockMgrTest {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    if (HasFatalFailure()) return;
    synctest::SignInWithTheWholeDrive(ctrl, &login, kRoot);
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(synctest::Host(kBox));
    synctest::Put(std::u16string(kBox) + u"\\synced.txt", "in sync");
    ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": []}]})")) << server->LastError();
  }
  void TearDown() override {
    synctest::ReleaseAndWait(mgr);
    synctest::ForgetTheConfiguration();
    socktest::SockMgrTest::TearDown();
  }
  void Start() {
    synctest::StartMonitoring(ctrl, kRoot, 5, &mgr);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Box/synced.txt").has_value(); }));
  }
  // The folder's database row, as the other processes read it.
  int32_t BoxRowState() { return synctest::RowState(ctrl, kBox); }
  void PushNoticeOfTheRoot() { synctest::PushNoticeOfTheRoot(mgr); }
  std::optional<std::string> ServerContent(const std::string& path) {
    const auto key = server->KeyOf("kim", path);
    if (!key) return std::nullopt;
    return server->Control("GET", "content?key=" + *key).body;
  }

  void Road(bool rebuild);

  CHVOSyncCtrl ctrl;
  CHVOSyncMgr* mgr = nullptr;
};

// The folder's road: an edit below it fails to go up, so that its row
// shows the failure; another client deletes it, and the server takes
// uploads again; the user writes a file into the folder before the engine
// learns of the delete, by a push notice of the folder's parent or by a
// rebuild (a reconnect after an outage, a login), and another after.
void KeptFolderTest::Road(bool rebuild) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(server->SetFault(Fault{.route = "checkUploadRequest", .errorForm = "message", .errorCode = "1236"}));
  synctest::Put(std::u16string(kBox) + u"\\failed.txt", "refused once");
  ASSERT_TRUE(WaitUntil([&] { return BoxRowState() == 1; }, 30s)) << "the folder's row is " << BoxRowState();

  const auto key = server->KeyOf("kim", "/Box");
  ASSERT_TRUE(key);
  ASSERT_EQ(mgr->m_spSockMgr->HVODeleteFile(u"\\Box", Utf8ToWide(*key), u"Box", 0, 0, 0, 0), 0);
  ASSERT_FALSE(server->KeyOf("kim", "/Box"));
  ASSERT_TRUE(server->ClearFaults());
  // A file written before the engine learns of the delete: its upload into
  // the lost folder fails.
  synctest::Put(std::u16string(kBox) + u"\\before the notice.txt", "written before the engine knew");
  std::this_thread::sleep_for(2s);
  if (rebuild)
    mgr->RequestRebuild();
  else
    PushNoticeOfTheRoot();
  std::this_thread::sleep_for(1s);
  synctest::Put(std::u16string(kBox) + u"\\written after.txt", "written after the delete");

  EXPECT_TRUE(WaitUntil([&] { return ServerContent("/Box/written after.txt") == "written after the delete"; }, 30s))
      << "the file written into the kept folder never went up";
  EXPECT_TRUE(WaitUntil(
      [&] { return ServerContent("/Box/before the notice.txt") == "written before the engine knew"; }, 30s))
      << "the file written before the engine learnt of the delete never went up";
  EXPECT_TRUE(WaitUntil([&] { return ServerContent("/Box/failed.txt") == "refused once"; }, 30s))
      << "the edit that had failed never went up";
  EXPECT_TRUE(std::filesystem::exists(synctest::Host(std::u16string(kBox) + u"\\written after.txt")));
  EXPECT_TRUE(std::filesystem::exists(synctest::Host(std::u16string(kBox) + u"\\failed.txt")));
  // What was in sync goes as the other client deleted it (it is in the
  // server's bin).
  EXPECT_TRUE(WaitUntil(
      [&] { return !std::filesystem::exists(synctest::Host(std::u16string(kBox) + u"\\synced.txt")); }, 30s));
  EXPECT_FALSE(server->KeyOf("kim", "/Box/synced.txt"));
  EXPECT_TRUE(WaitUntil([&] { return BoxRowState() == 0; }, 30s)) << "the folder's row is " << BoxRowState();
}

TEST_F(KeptFolderTest, AFolderDeletedElsewhereWhileAFailureBelowItShowsIsMadeAgainWithTheUsersFiles) { Road(false); }

TEST_F(KeptFolderTest, TheSameFolderLearntOfByARebuild) { Road(true); }

// A folder in sync by its row, which another client deletes (or renames
// away) while the engine does not hear of it; the user writes a file into
// it here meanwhile. Its upload into the lost folder fails and takes the
// file's row away, so nothing shows a failure on the folder: when the
// engine learns that the server lacks the folder, the file is still the
// user's only copy. The folder stays, is made on the server again, and
// the file goes up in it. The engine learns of it by a rebuild (a
// reconnect after an outage, a login) or a push notice of its parent.
class LostFolderTest : public KeptFolderTest, public testing::WithParamInterface<bool> {};

TEST_P(LostFolderTest, AFolderInSyncLostOnTheServerKeepsTheFileWrittenIntoItMeanwhile) {
  const bool rebuild = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitUntil([&] { return BoxRowState() == 0; }, 30s)) << "the folder's row is " << BoxRowState();
  const auto key = server->KeyOf("kim", "/Box");
  ASSERT_TRUE(key);
  ASSERT_EQ(mgr->m_spSockMgr->HVODeleteFile(u"\\Box", Utf8ToWide(*key), u"Box", 0, 0, 0, 0), 0);
  ASSERT_FALSE(server->KeyOf("kim", "/Box"));
  synctest::Put(std::u16string(kBox) + u"\\new here.txt", "never on the server");
  std::this_thread::sleep_for(2s);
  if (rebuild)
    mgr->RequestRebuild();
  else
    PushNoticeOfTheRoot();

  EXPECT_TRUE(
      WaitUntil([&] { return ServerContent("/Box/new here.txt") == "never on the server"; }, 30s))
      << "the file written into the lost folder never went up";
  EXPECT_TRUE(std::filesystem::exists(synctest::Host(std::u16string(kBox) + u"\\new here.txt")))
      << "the user's only copy of the file left the folder";
  // What was in sync goes as the other client deleted it.
  EXPECT_TRUE(WaitUntil(
      [&] { return !std::filesystem::exists(synctest::Host(std::u16string(kBox) + u"\\synced.txt")); }, 30s));
  EXPECT_FALSE(server->KeyOf("kim", "/Box/synced.txt"));
}

INSTANTIATE_TEST_SUITE_P(Roads, LostFolderTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "ByARebuild" : "ByAPushNotice";
                         });

// A folder in sync and empty beside a file whose upload fails: the
// parent's failed mark is passed down to the folder's row, which says
// nothing of the folder itself. Another client deletes the folder, and a
// push notice of its parent tells: nothing of the user's is in it, so it
// goes here as the other client deleted it, and is not made on the server
// again. The refused file stays and goes up once the server takes it.
TEST_F(KeptFolderTest, AnEmptyFolderMarkedOnlyByItsParentsFailureGoesAsTheOtherClientDeletedIt) {
  const std::u16string inner = std::u16string(kBox) + u"\\Inner";
  std::filesystem::create_directories(synctest::Host(inner));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Box/Inner").has_value(); }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, inner.c_str()) == 0; }, 30s));
  ASSERT_TRUE(server->SetFault(Fault{.route = "checkUploadRequest", .errorForm = "message", .errorCode = "1236"}));
  synctest::Put(std::u16string(kBox) + u"\\failed.txt", "refused for now");
  ASSERT_TRUE(WaitUntil([&] { return BoxRowState() == 1; }, 30s)) << "the folder's row is " << BoxRowState();
  const auto tellOfBox = [&](EventChangeInfo kind) {
    JOB job;
    job.kind = kind;
    job.server = kind == kChangePushNotice ? 1 : 0;
    job.folder = 1;
    job.path = u"\\. Personal_Root\\Box";
    ASSERT_TRUE(mgr->m_pJobQueue->Push(job));
    plat::SetEventObject(mgr->m_hJobEvent);
  };
  // A change of the parent told by the watcher writes its failed mark down
  // to what it holds.
  ASSERT_NO_FATAL_FAILURE(tellOfBox(kChangeModified));
  ASSERT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, inner.c_str()) == 1; }, 30s))
      << "the empty folder's row is " << synctest::RowState(ctrl, inner.c_str());

  const auto key = server->KeyOf("kim", "/Box/Inner");
  ASSERT_TRUE(key);
  ASSERT_EQ(mgr->m_spSockMgr->HVODeleteFile(u"\\Box\\Inner", Utf8ToWide(*key), u"Inner", 0, 0, 0, 0), 0);
  ASSERT_FALSE(server->KeyOf("kim", "/Box/Inner"));
  ASSERT_NO_FATAL_FAILURE(tellOfBox(kChangePushNotice));

  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(synctest::Host(inner)); }, 30s))
      << "the folder another client deleted stayed here";
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(server->KeyOf("kim", "/Box/Inner")) << "the folder another client deleted was made again";
  EXPECT_EQ(synctest::RowState(ctrl, inner.c_str()), -100);
  EXPECT_TRUE(server->KeyOf("kim", "/Box/synced.txt"));
  ASSERT_TRUE(server->ClearFaults());
  synctest::Put(std::u16string(kBox) + u"\\failed.txt", "refused, then taken");
  EXPECT_TRUE(WaitUntil([&] { return ServerContent("/Box/failed.txt") == "refused, then taken"; }, 30s))
      << "the refused file never went up";
}

// A folder in sync holding files in sync, one of them in a folder of its
// own, beside a file whose upload fails: the parent's failed mark is passed
// down to every row below it, which says nothing of those items. Another
// client deletes the folder, and a push notice of its parent tells. With
// nothing of the user's in it, it goes here whole as the other client
// deleted it, and is not made on the server again. An edit of the file
// deepest below that fails to go up as well is the user's work: the folder
// stays, is made on the server again, and the edit goes up in it.
class MarkedFolderTest : public KeptFolderTest, public testing::WithParamInterface<bool> {};

TEST_P(MarkedFolderTest, AFolderOfFilesInSyncMarkedOnlyByItsParentsFailureGoesUnlessAnEditBelowIsUnsent) {
  const bool editBelow = GetParam();
  const std::u16string inner = std::u16string(kBox) + u"\\Inner";
  const std::u16string beside = inner + u"\\beside.txt";
  const std::u16string deep = inner + u"\\Deep\\deep.txt";
  std::filesystem::create_directories(synctest::Host(inner + u"\\Deep"));
  synctest::Put(beside, "in sync beside");
  synctest::Put(deep, "in sync deep below");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Box/Inner/Deep/deep.txt").has_value(); }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, deep.c_str()) == 0; }, 30s));
  ASSERT_TRUE(server->SetFault(Fault{.route = "checkUploadRequest", .errorForm = "message", .errorCode = "1236"}));
  synctest::Put(std::u16string(kBox) + u"\\failed.txt", "refused for now");
  if (editBelow) synctest::Put(deep, "edited here, refused for now");
  ASSERT_TRUE(WaitUntil([&] { return BoxRowState() == 1; }, 30s)) << "the folder's row is " << BoxRowState();
  const auto tellOfBox = [&](EventChangeInfo kind) {
    JOB job;
    job.kind = kind;
    job.server = kind == kChangePushNotice ? 1 : 0;
    job.folder = 1;
    job.path = u"\\. Personal_Root\\Box";
    ASSERT_TRUE(mgr->m_pJobQueue->Push(job));
    plat::SetEventObject(mgr->m_hJobEvent);
  };
  // A change of the parent told by the watcher writes its failed mark down
  // to everything below it (the edit's row shows its own failure).
  ASSERT_NO_FATAL_FAILURE(tellOfBox(kChangeModified));
  const std::vector<std::u16string> marked =
      editBelow ? std::vector<std::u16string>{deep} : std::vector<std::u16string>{beside, inner + u"\\Deep", deep};
  for (const std::u16string& below : marked)
    ASSERT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, below.c_str()) == 1; }, 30s))
        << "the row of " << WideToUtf8(below) << " is " << synctest::RowState(ctrl, below.c_str());

  const auto key = server->KeyOf("kim", "/Box/Inner");
  ASSERT_TRUE(key);
  ASSERT_EQ(mgr->m_spSockMgr->HVODeleteFile(u"\\Box\\Inner", Utf8ToWide(*key), u"Inner", 0, 0, 0, 0), 0);
  ASSERT_FALSE(server->KeyOf("kim", "/Box/Inner"));
  ASSERT_TRUE(server->ClearFaults());
  ASSERT_NO_FATAL_FAILURE(tellOfBox(kChangePushNotice));

  if (editBelow) {
    EXPECT_TRUE(WaitUntil(
        [&] { return ServerContent("/Box/Inner/Deep/deep.txt") == "edited here, refused for now"; }, 30s))
        << "the edit below the folder another client deleted never went up";
    EXPECT_TRUE(std::filesystem::exists(synctest::Host(deep))) << "the user's only copy of the edit went";
    EXPECT_TRUE(server->KeyOf("kim", "/Box/Inner/Deep"));
    // The file in sync beside it is not sent up again (its row may show the
    // folder's mark, which keeps it here until the folder's next reading).
    EXPECT_FALSE(server->KeyOf("kim", "/Box/Inner/beside.txt"));
  } else {
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(synctest::Host(inner)); }, 30s))
        << "the folder another client deleted stayed here";
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(server->KeyOf("kim", "/Box/Inner")) << "the folder another client deleted was made again";
    EXPECT_FALSE(std::filesystem::exists(synctest::Host(inner)));
    EXPECT_EQ(synctest::RowState(ctrl, inner.c_str()), -100);
    EXPECT_EQ(synctest::RowState(ctrl, deep.c_str()), -100);
  }
  synctest::Put(std::u16string(kBox) + u"\\failed.txt", "refused, then taken");
  EXPECT_TRUE(WaitUntil([&] { return ServerContent("/Box/failed.txt") == "refused, then taken"; }, 30s))
      << "the refused file never went up";
}

INSTANTIATE_TEST_SUITE_P(Below, MarkedFolderTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "AnEditUnsent" : "AllInSync";
                         });

// The same folder, but another client moves it into another synced folder
// instead of deleting it, while the edit below it is refused; the user
// writes a file into it before the engine hears of the move. The engine
// learns first that the server lacks the folder at its place (the notice of
// the root comes before the move's own, or a rebuild lists it), and the
// folder still holds unsent work. The server still holds the folder, under
// its key, at its new place: the folder follows the move here, and the
// refused edit and the new file go up in it there. Made again at its old
// place, it stood on the server twice, and this device kept it where the
// other client had taken it away. The move's own notice, queued behind
// the root's, finds the folder gone from its old place here.
enum class Learnt { kByARebuild, kByAPushNotice, kByAPushNoticeThenTheMovesOwn };

class MovedKeptFolderTest : public KeptFolderTest, public testing::WithParamInterface<Learnt> {};

TEST_P(MovedKeptFolderTest, AFolderMovedElsewhereWhileItHoldsUnsentWorkFollowsTheMove) {
  const Learnt learnt = GetParam();
  const std::u16string dest = std::u16string(kPersonal) + u"\\Dest";
  const std::u16string moved = dest + u"\\Box";
  std::filesystem::create_directories(synctest::Host(dest));
  synctest::Put(dest + u"\\there.txt", "in the target folder");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Dest/there.txt").has_value(); }, 30s));
  ASSERT_TRUE(server->SetFault(Fault{.route = "checkUploadRequest", .errorForm = "message", .errorCode = "1236"}));
  synctest::Put(std::u16string(kBox) + u"\\failed.txt", "refused once");
  ASSERT_TRUE(WaitUntil([&] { return BoxRowState() == 1; }, 30s)) << "the folder's row is " << BoxRowState();

  const auto box = server->KeyOf("kim", "/Box");
  const auto target = server->KeyOf("kim", "/Dest");
  ASSERT_TRUE(box && target);
  ASSERT_EQ(mgr->m_spSockMgr->MoveItem(u"\\Box", u"\\Dest\\Box", 1, kMoveRecordMove, Utf8ToWide(*box),
                                       Utf8ToWide(*target), u"Box"),
            0);
  ASSERT_FALSE(server->KeyOf("kim", "/Box"));
  ASSERT_EQ(server->KeyOf("kim", "/Dest/Box"), box);
  ASSERT_TRUE(server->ClearFaults());
  synctest::Put(std::u16string(kBox) + u"\\before the notice.txt", "written before the engine knew");
  std::this_thread::sleep_for(2s);
  if (learnt == Learnt::kByARebuild)
    mgr->RequestRebuild();
  else
    PushNoticeOfTheRoot();
  if (learnt == Learnt::kByAPushNoticeThenTheMovesOwn) {
    JOB notice;
    notice.kind = kChangeMoved;
    notice.server = 1;
    notice.folder = 1;
    notice.path = u"\\. Personal_Root\\Box";
    notice.new_path = u"\\. Personal_Root\\Dest\\Box";
    notice.third_path = Utf8ToWide(*box);
    ASSERT_TRUE(mgr->m_pJobQueue->Push(notice));
    plat::SetEventObject(mgr->m_hJobEvent);
  }

  EXPECT_TRUE(WaitUntil([&] { return ServerContent("/Dest/Box/failed.txt") == "refused once"; }, 30s))
      << "the refused edit never went up at the folder's new place";
  EXPECT_TRUE(WaitUntil(
      [&] { return ServerContent("/Dest/Box/before the notice.txt") == "written before the engine knew"; }, 30s))
      << "the file written before the engine learnt of the move never went up at the folder's new place";
  EXPECT_EQ(ServerContent("/Dest/Box/synced.txt"), "in sync");
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(synctest::Host(moved + u"\\failed.txt")); }, 30s))
      << "the folder did not follow the move here";
  EXPECT_TRUE(std::filesystem::exists(synctest::Host(moved + u"\\before the notice.txt")));
  EXPECT_TRUE(std::filesystem::exists(synctest::Host(moved + u"\\synced.txt")));
  // Not made again at its old place, on either side.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(server->KeyOf("kim", "/Box")) << "the folder was made again at its old place on the server";
  EXPECT_FALSE(std::filesystem::exists(synctest::Host(kBox))) << "the folder stayed at its old place here";
  EXPECT_EQ(server->KeyOf("kim", "/Dest/Box"), box);
}

INSTANTIATE_TEST_SUITE_P(Roads, MovedKeptFolderTest,
                         testing::Values(Learnt::kByARebuild, Learnt::kByAPushNotice,
                                         Learnt::kByAPushNoticeThenTheMovesOwn),
                         [](const testing::TestParamInfo<Learnt>& info) {
                           switch (info.param) {
                             case Learnt::kByARebuild: return "ByARebuild";
                             case Learnt::kByAPushNotice: return "ByAPushNotice";
                             default: return "ByAPushNoticeThenTheMovesOwn";
                           }
                         });

}  // namespace
