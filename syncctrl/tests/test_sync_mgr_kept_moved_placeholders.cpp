// A running manager (its own sync thread and watcher, the placeholder
// provider, the stand-in, the real database), stopped while the user
// renames a synced file's placeholder onto a name that another client has
// meanwhile given a file of its own on the server (a file this side never
// had). The start finds the placeholder at the new name beside the other
// client's file there, and the synced file gone from its old name.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "JobQueue.h"
#include "MergeItemRules.h"
#include "plat/utf.h"
#include "running_manager_support.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"

namespace {

using namespace std::chrono_literals;
using synctest::WaitUntil;

constexpr char16_t kRoot[] = u"C:\\Sync";
constexpr char16_t kPersonal[] = u"C:\\Sync\\. Personal_Root";

class MovedOntoServerNameTest : public socktest::SockMgrTest {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    if (HasFatalFailure()) return;
    synctest::LoadTheProviderAndSignIn(ctrl, &login, kRoot);
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(synctest::Host(kPersonal));
    ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [
        {"name": "Docs", "children": [{"name": "keep.txt", "content": "beside"}]},
        {"name": "d.bin", "content": "mine, moved"}]}]})"))
        << server->LastError();
  }
  void TearDown() override {
    synctest::StopTheManagerAndForget(mgr);
    socktest::SockMgrTest::TearDown();
  }
  static std::u16string At(const std::u16string& relative) { return std::u16string(kPersonal) + relative; }
  std::optional<std::string> Content(const std::string& path) { return synctest::ServerContent(*server, path); }

  void Run(bool intoFolder, bool edited = false);

  CHVOSyncCtrl ctrl;
  CHVOSyncMgr* mgr = nullptr;
};

// The other client's file keeps its name, here and on the server; the
// moved file stands beside it under a conflict backup name on both sides,
// its server copy renamed there (not sent again); nothing stays, or comes
// back, at the old name. Taken for a conflict of the two files at the new
// name, the moved file's server copy stayed at its old name and came back
// down where the user had taken it away.
void MovedOntoServerNameTest::Run(bool intoFolder, bool edited) {
  const std::string mine = edited ? "mine, edited before the move" : "mine, moved";
  const std::string folder = intoFolder ? "/Docs" : "";
  const std::u16string local = intoFolder ? u"\\Docs" : u"";
  const std::string name = intoFolder ? "in.txt" : "n4.txt";
  const std::u16string localName = intoFolder ? u"in.txt" : u"n4.txt";
  synctest::StartMonitoring(ctrl, kRoot, 5, &mgr);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return synctest::Exists(At(u"\\d.bin")) && synctest::Exists(At(u"\\Docs\\keep.txt")); },
                        30s));
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_pJobQueue->GetSize() == 0; }, 30s));
  synctest::ReleaseAndWait(mgr);

  if (edited) synctest::Put(At(u"\\d.bin"), mine);
  std::filesystem::rename(synctest::Host(At(u"\\d.bin")), synctest::Host(At(local + u"\\" + localName)));
  const std::string theirs = R"({"name": ")" + name + R"(", "content": "theirs"})";
  ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [)" +
                           (intoFolder ? R"({"name": "Docs", "children": [)" + theirs + "]}" : theirs) + "]}]}"))
      << server->LastError();

  // The start reads the whole server, as a build does after one the server
  // did not answer (the moves of this road: a selective one may not list
  // the new name's folder).
  ctrl.GetLogInfo()->SetServerTimeToSyncConfig(kRoot, SyncFileTime{});
  synctest::StartMonitoring(ctrl, kRoot, 6, &mgr);
  if (HasFatalFailure()) return;
  // The backup name as the engine makes it (its prefix is a localized text).
  const std::u16string localBackup = MakeConflictBackupName(At(local + u"\\" + localName), 0);
  const std::string backup = folder + "/" + plat::Utf16To8(localBackup.substr(localBackup.rfind(u'\\') + 1));
  EXPECT_TRUE(WaitUntil([&] { return Content(backup) == mine && !server->KeyOf("kim", "/d.bin"); }, 30s))
      << "the moved file is not under its backup name on the server, or its copy is still at the old name";
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_pJobQueue->GetSize() == 0; }, 30s));
  std::this_thread::sleep_for(1s);

  EXPECT_EQ(Content(folder + "/" + name), "theirs");
  EXPECT_EQ(Content(backup), mine);
  EXPECT_FALSE(server->KeyOf("kim", "/d.bin")) << "the moved file's copy stayed at its old name on the server";
  EXPECT_FALSE(synctest::Exists(At(u"\\d.bin"))) << "the moved file came back at its old name";
  EXPECT_TRUE(synctest::Exists(At(local + u"\\" + localName)));
  EXPECT_TRUE(synctest::Exists(localBackup));
}

TEST_F(MovedOntoServerNameTest, RenamedInItsFolder) { Run(false); }
TEST_F(MovedOntoServerNameTest, MovedIntoAnotherFolder) { Run(true); }
// Its data here and changed before the move: the change goes up under the
// backup name after the rename.
TEST_F(MovedOntoServerNameTest, ChangedBeforeTheMove) { Run(false, true); }

}  // namespace
