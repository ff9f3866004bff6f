// A running manager (its own sync thread and watcher, the placeholder
// provider, the stand-in, the real database): the user saves a synced file
// twice and renames or removes it while the first save's upload waits for
// the server's answer, so the second save's upload begins after the file
// has gone. The rename reaches the server: the new name holds the last
// bytes, and the old name is gone from both sides. The removal, with the
// tree built again (push notices missed) before the watcher's removal is
// carried out, leaves the file removed on both sides. A synced file whose
// save the full drive refused, renamed or moved afterwards, goes to its new
// place on the server as the same file, and the old name stays gone; one
// deleted afterwards goes from the server as well.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "RegistryAccess.h"
#include "UserValues.h"
#include "plat/path.h"
#include "plat/utf.h"
#include "running_manager_support.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"

namespace {

using namespace std::chrono_literals;
using ctltest::Fault;
using synctest::WaitUntil;

constexpr char16_t kRoot[] = u"C:\\Sync";
constexpr char16_t kBox[] = u"C:\\Sync\\. Personal_Root\\Box";
constexpr char16_t kRelative[] = u"\\. Personal_Root\\Box\\notes.txt";

class UploadRenameTest : public socktest::SockMgrTest {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    if (HasFatalFailure()) return;
    synctest::LoadTheProviderAndSignIn(ctrl, &login, kRoot);
    if (HasFatalFailure()) return;
    BeforeTheStart();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(synctest::Host(kBox));
    synctest::Put(Notes(), "in sync");
    ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": []}]})")) << server->LastError();
    synctest::StartMonitoring(ctrl, kRoot, 5, &mgr);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitUntil([&] { return ServerContent("/Box/notes.txt") == "in sync"; }));
  }
  virtual void BeforeTheStart() {}
  void TearDown() override {
    server->OpenGates();
    synctest::StopTheManagerAndForget(mgr);
    socktest::SockMgrTest::TearDown();
  }
  static std::u16string Notes() { return std::u16string(kBox) + u"\\notes.txt"; }
  static std::u16string Renamed() { return std::u16string(kBox) + u"\\renamed.txt"; }
  std::optional<std::string> ServerContent(const std::string& path) { return synctest::ServerContent(*server, path); }

  // Two saves: the first save's bytes reach the server, whose answer is
  // held; the second save's upload is handed over and waits for that answer.
  void TwoSavesTheFirstAnswerHeld(const std::string& second = "the second save, longer than the first") {
    ASSERT_TRUE(server->AddGate(qbx::drivetest::Gate{.route = "UploadRequest", .count = 1}));
    synctest::Put(Notes(), "the first save");
    ASSERT_TRUE(server->WaitHeld(1));
    // A save of the first one's size is told apart by its time alone.
    if (second.size() == std::string("the first save").size()) std::this_thread::sleep_for(1100ms);
    synctest::Put(Notes(), second);
    ASSERT_TRUE(WaitUntil([&] { return mgr->m_transFileList.UploadsOf(kRelative) == 2; }, 30s))
        << "the second save's upload was not handed over";
  }

  CHVOSyncCtrl ctrl;
  CHVOSyncMgr* mgr = nullptr;
};

class UploadGoneTest : public UploadRenameTest {
 protected:
  void BeforeTheStart() override {
    // The user asked not to be asked about deletes: they go to the server.
    ASSERT_TRUE(SetNotShowDeleteWarning(1));
  }
};

// The second save longer than the first, or of its very size (told apart by
// its time: booked as sent, it stood in sync and never went up).
TEST_F(UploadRenameTest, ASecondSaveWhoseUploadFindsTheFileRenamedReachesTheNewName) {
  for (const std::string second : {"the second save, longer than the first", "the 2nd save!!"}) {
    SCOPED_TRACE(second);
    if (second.size() != std::string("the second save, longer than the first").size()) {
      // Back to one name in sync for the second round.
      std::filesystem::rename(synctest::Host(Renamed()), synctest::Host(Notes()));
      ASSERT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Box/notes.txt").has_value(); }, 30s));
      ASSERT_TRUE(WaitUntil([&] { return mgr->m_transFileList.GetCount() == 0; }, 30s));
      std::this_thread::sleep_for(1500ms);
    }
    ASSERT_NO_FATAL_FAILURE(TwoSavesTheFirstAnswerHeld(second));
    std::filesystem::rename(synctest::Host(Notes()), synctest::Host(Renamed()));
    ASSERT_TRUE(server->OpenGates());

    EXPECT_TRUE(WaitUntil(
        [&] { return ServerContent("/Box/renamed.txt") == second && !server->KeyOf("kim", "/Box/notes.txt"); },
        30s))
        << "server: notes.txt " << ServerContent("/Box/notes.txt").value_or("(none)") << ", renamed.txt "
        << ServerContent("/Box/renamed.txt").value_or("(none)");
    // Nothing came back at the old name.
    EXPECT_TRUE(WaitUntil([&] { return mgr->m_transFileList.GetCount() == 0; }, 30s));
    EXPECT_FALSE(synctest::Exists(Notes()));
    EXPECT_EQ(synctest::Slurp(Renamed()), second);
  }
}

// The second save's upload begins after the file was removed: it sends
// nothing, and the file stands as synced at the first save, the server's
// version. Its row says so: written with the second save's version, the
// tree built again took the server's copy for another client's newer one and
// brought it back down before the watcher's removal was carried out.
TEST_F(UploadGoneTest, AFileRemovedBeforeItsUploadBeganStaysRemovedThroughARebuild) {
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_transFileList.GetCount() == 0; }));
  ASSERT_NO_FATAL_FAILURE(TwoSavesTheFirstAnswerHeld());
  std::filesystem::remove(synctest::Host(Notes()));
  ASSERT_TRUE(server->OpenGates());
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_transFileList.GetCount() == 0; }, 30s));
  // Push notices were missed: the tree is built again, as a rule before the
  // watcher's removal is carried out.
  mgr->RequestRebuild();

  // Read while the row stands (the removal carried out takes it away).
  SYNC_LOG_INFO row{};
  if (ctrl.GetLogInfo()->GetSyncInfo(Notes().c_str(), row) == 0) {
    EXPECT_EQ(row.file_size, static_cast<int64_t>(std::string("the first save").size()))
        << "the row names a version the server never got";
  }
  EXPECT_TRUE(WaitUntil([&] { return !server->KeyOf("kim", "/Box/notes.txt"); }, 30s))
      << "server: notes.txt " << ServerContent("/Box/notes.txt").value_or("(none)");
  EXPECT_TRUE(WaitUntil([&] { return mgr->m_transFileList.GetCount() == 0; }, 30s));
  EXPECT_FALSE(synctest::Exists(Notes())) << "the removed file came back";
}

// The user makes a folder with files in it and renames the folder while its
// creation on the server waits for the answer: the files' uploads then find
// nothing at the old path. The rename goes to the server once the folder is
// made, and the files go up into the renamed folder: none of them stays
// here only.
TEST_F(UploadRenameTest, FilesOfAFolderRenamedWhileItWasMadeGoUpAtItsNewName) {
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_transFileList.GetCount() == 0; }, 30s));
  const std::u16string made = std::u16string(kBox) + u"\\New";
  const std::u16string renamed = std::u16string(kBox) + u"\\Renamed";
  const std::vector<std::pair<std::string, std::string>> files = {{"x.txt", "the first file"},
                                                                  {"y.txt", "the second file, longer"}};
  ASSERT_TRUE(server->AddGate(qbx::drivetest::Gate{.route = "cmdCreateFolder", .count = 1}));
  std::filesystem::create_directories(synctest::Host(made));
  for (const auto& [name, content] : files) synctest::Put(made + u"\\" + plat::Utf8To16(name), content);
  ASSERT_TRUE(server->WaitHeld(1));
  std::filesystem::rename(synctest::Host(made), synctest::Host(renamed));
  std::this_thread::sleep_for(1500ms);  // the watcher tells the rename while the creation waits
  ASSERT_TRUE(server->OpenGates());

  const auto serverSide = [&] {
    std::string s;
    for (const char* folder : {"/Box/New/", "/Box/Renamed/"})
      for (const auto& [name, content] : files)
        s += folder + name + ": " + ServerContent(folder + name).value_or("(none)") + "; ";
    return s;
  };
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const auto& [name, content] : files)
          if (ServerContent("/Box/Renamed/" + name) != content) return false;
        return mgr->m_transFileList.GetCount() == 0;
      },
      30s))
      << serverSide();
  EXPECT_FALSE(server->KeyOf("kim", "/Box/New")) << serverSide();
  for (const auto& [name, content] : files) EXPECT_EQ(synctest::Slurp(renamed + u"\\" + plat::Utf8To16(name)), content);
}

// The save's upload is refused (the drive is full), so the file's own mark
// shows a failure; the drive has room again before the user renames the
// file, or moves it into another folder. The server's file goes to the new
// place under its key, the refused save goes up there, and nothing of the
// file is left at the old name on either side, through a listing of both
// folders afterwards.
TEST_F(UploadRenameTest, ASyncedFileWhoseSaveTheFullDriveRefusedGoesToItsNewPlaceAsTheSameFile) {
  const std::u16string other = u"C:\\Sync\\. Personal_Root\\Other";
  std::filesystem::create_directories(synctest::Host(other));
  ASSERT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Other").has_value(); }, 30s));
  struct Case {
    const char* name;
    std::u16string to;       // the new place here
    std::string serverPath;  // and on the server
  };
  for (const Case& c : {Case{"rename", Renamed(), "/Box/renamed.txt"},
                        Case{"move", other + u"\\notes.txt", "/Other/notes.txt"}}) {
    SCOPED_TRACE(c.name);
    if (!synctest::Exists(Notes())) {
      // A file of that name in sync again for this round.
      synctest::Put(Notes(), "in sync");
      ASSERT_TRUE(WaitUntil([&] { return ServerContent("/Box/notes.txt") == "in sync"; }, 30s));
    }
    ASSERT_TRUE(WaitUntil([&] { return mgr->m_transFileList.GetCount() == 0; }, 30s));
    const auto key = server->KeyOf("kim", "/Box/notes.txt");
    ASSERT_TRUE(key);
    std::this_thread::sleep_for(1100ms);  // a save told apart from the synced version by its time as well
    for (const char* route : {"checkUploadRequest", "UploadRequest"})
      ASSERT_TRUE(server->SetFault(Fault{.route = route, .status = 507, .errorForm = "description",
                                         .errorCode = "EXCEED_CAPACITY", .errorText = "the drive is full"}));
    synctest::Put(Notes(), "the save the full drive refused");
    ASSERT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, Notes().c_str()) == 1; }, 30s))
        << "the refusal was not booked: row " << synctest::RowState(ctrl, Notes().c_str());
    ASSERT_TRUE(WaitUntil([&] { return mgr->m_transFileList.GetCount() == 0; }, 30s));
    ASSERT_TRUE(server->ClearFaults());
    EXPECT_EQ(ServerContent("/Box/notes.txt"), "in sync");

    std::filesystem::rename(synctest::Host(Notes()), synctest::Host(c.to));
    EXPECT_TRUE(WaitUntil(
        [&] {
          return ServerContent(c.serverPath) == "the save the full drive refused" &&
                 !server->KeyOf("kim", "/Box/notes.txt");
        },
        30s))
        << "server: notes.txt " << ServerContent("/Box/notes.txt").value_or("(none)") << ", the new place "
        << ServerContent(c.serverPath).value_or("(none)");
    EXPECT_EQ(server->KeyOf("kim", c.serverPath), key) << "not the same file on the server";
    // The tree built again (both folders listed) brings nothing back at the
    // old name.
    ASSERT_TRUE(WaitUntil([&] { return mgr->m_transFileList.GetCount() == 0; }, 30s));
    std::this_thread::sleep_for(1s);
    mgr->RequestRebuild();
    ASSERT_TRUE(WaitUntil([&] { return mgr->m_bRebuildRequested.load() == 0; }, 30s));
    ASSERT_TRUE(WaitUntil([&] { return mgr->m_bMonitoring.load() == 1; }, 30s));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(WaitUntil([&] { return mgr->m_transFileList.GetCount() == 0; }, 30s));
    EXPECT_FALSE(synctest::Exists(Notes())) << "the old name came back here";
    EXPECT_FALSE(server->KeyOf("kim", "/Box/notes.txt")) << "the old name came back on the server";
    EXPECT_EQ(synctest::Slurp(c.to), "the save the full drive refused");
    EXPECT_EQ(ServerContent(c.serverPath), "the save the full drive refused");
    EXPECT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, c.to.c_str()) == 0; }, 30s))
        << "the new place's row: " << synctest::RowState(ctrl, c.to.c_str());
  }
}

// The save's upload is refused (the drive is full) and the user deletes the
// file afterwards, while the drive is still full or once it has room again.
// The server's file is the version the row holds in sync: it goes from the
// server, and nothing brings it back here, through a listing afterwards
// (the failed state hid the row, and the server's copy came back down as a
// file never here).
TEST_F(UploadRenameTest, ASyncedFileWhoseSaveTheFullDriveRefusedIsDeletedOnTheServerToo) {
  // The user asked not to be asked about deletes: they go to the server.
  ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, GetAccountKeyPath(u"kim"), u"NotShowDeleteWaring", 1, 1,
                                 false, plat::reg::kAllAccess));
  for (const bool roomAgain : {false, true}) {
    SCOPED_TRACE(roomAgain ? "the drive has room again" : "the drive is still full");
    if (!synctest::Exists(Notes())) {
      synctest::Put(Notes(), "in sync");
      ASSERT_TRUE(WaitUntil([&] { return ServerContent("/Box/notes.txt") == "in sync"; }, 30s));
    }
    ASSERT_TRUE(WaitUntil([&] { return mgr->m_transFileList.GetCount() == 0; }, 30s));
    ASSERT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, Notes().c_str()) == 0; }, 30s));
    std::this_thread::sleep_for(1100ms);  // a save told apart from the synced version by its time as well
    for (const char* route : {"checkUploadRequest", "UploadRequest"})
      ASSERT_TRUE(server->SetFault(Fault{.route = route, .status = 507, .errorForm = "description",
                                         .errorCode = "EXCEED_CAPACITY", .errorText = "the drive is full"}));
    synctest::Put(Notes(), "the save the full drive refused");
    ASSERT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, Notes().c_str()) == 1; }, 30s))
        << "the refusal was not booked: row " << synctest::RowState(ctrl, Notes().c_str());
    ASSERT_TRUE(WaitUntil([&] { return mgr->m_transFileList.GetCount() == 0; }, 30s));
    if (roomAgain) ASSERT_TRUE(server->ClearFaults());

    std::filesystem::remove(synctest::Host(Notes()));
    EXPECT_TRUE(WaitUntil([&] { return !server->KeyOf("kim", "/Box/notes.txt"); }, 30s))
        << "the deleted file stays on the server: " << ServerContent("/Box/notes.txt").value_or("(none)");
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(synctest::Exists(Notes())) << "the deleted file came back here";
    ASSERT_TRUE(server->ClearFaults());
    ASSERT_TRUE(WaitUntil([&] { return mgr->m_transFileList.GetCount() == 0; }, 30s));
    mgr->RequestRebuild();
    ASSERT_TRUE(WaitUntil([&] { return mgr->m_bRebuildRequested.load() == 0; }, 30s));
    ASSERT_TRUE(WaitUntil([&] { return mgr->m_bMonitoring.load() == 1; }, 30s));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(WaitUntil([&] { return mgr->m_transFileList.GetCount() == 0; }, 30s));
    EXPECT_FALSE(synctest::Exists(Notes())) << "the deleted file came back here after a listing";
    EXPECT_FALSE(server->KeyOf("kim", "/Box/notes.txt")) << "the deleted file is on the server after a listing";
  }
}

}  // namespace
