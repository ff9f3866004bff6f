// A running manager (its own sync thread and watcher, the placeholder
// provider, the stand-in, the real database): another client renames a
// synced file, and the push notice of that rename reaches this client only
// after a build has listed the server since the rename (the notice waited in
// the queue while the tree was built). The build took the rename in already:
// the new name holds the renamed file. Applied again, the notice must not
// move what now stands at the old name (the user's own file, an edit saved
// there while the engine was stopped) over the renamed file. A notice of a
// rename the tree has not seen is still carried out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "HVOSyncCtrl.h"
#include "HVOSyncDLLInterface.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "JobQueue.h"
#include "SyncLogInfo.h"
#include "plat/path.h"
#include "plat/utf.h"
#include "running_manager_support.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"

namespace {

using namespace std::chrono_literals;
using synctest::WaitUntil;

constexpr char16_t kRoot[] = u"C:\\Sync";
constexpr char16_t kBox[] = u"C:\\Sync\\. Personal_Root\\Box";
constexpr char16_t kOther[] = u"C:\\Sync\\. Personal_Root\\Other";
constexpr char16_t kRootRelative[] = u"\\. Personal_Root";
constexpr char kOtherClient[] = "0A1B2C3D4E5";  // the process key of the client that renames
constexpr char kSynced[] = "the version both sides had";
constexpr char kMine[] = "the user's own file, saved at the old name";

struct Road {
  const char* name;
  bool move;         // another client moves the file to another folder (else renames it in place)
  bool restart;      // the rename is taken in by a start of the engine before its notice comes
  bool edit;         // the user saves a new file at the old name meanwhile (with a restart)
  bool bothNotices;  // the same notice is told twice
};
void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class LateNoticeWorld : public socktest::SockMgrTest {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    if (HasFatalFailure()) return;
    synctest::LoadTheProviderAndSignIn(ctrl, &login, kRoot);
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(synctest::Host(kBox));
    std::filesystem::create_directories(synctest::Host(kOther));
    synctest::Put(std::u16string(kBox) + u"\\a.txt", kSynced);
    const auto seeded = server->Seed(R"({"accounts": [{"userId": "kim", "tree": []}]})");
    ASSERT_TRUE(seeded) << server->LastError();
    otherCookie = legacytest::J(*seeded)["accounts"]["kim"]["cookie"].asString();
  }
  void TearDown() override {
    synctest::StopTheManagerAndForget(mgr);
    socktest::SockMgrTest::TearDown();
  }
  void Start(uint32_t syncId) {
    synctest::StartMonitoring(ctrl, kRoot, syncId, &mgr);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitUntil(
        [&] { return server->KeyOf("kim", "/Box/a.txt").has_value() && server->KeyOf("kim", "/Other").has_value(); }));
  }
  std::vector<std::string> Headers() {
    return {"Cookie: " + otherCookie, std::string("HalvoSvcType: QTV/HVO-AXADDON Ver 0.1|") + kOtherClient,
            "Content-Type: application/json"};
  }
  bool RenameAsOtherClient(const std::string& path, const std::string& name) {
    const auto key = server->KeyOf("kim", path);
    if (!key) return false;
    const auto answer =
        server->Call("POST", "/rl/11/v1/files/" + *key + "/rename", Headers(), R"({"fileName":")" + name + "\"}");
    return answer.status >= 200 && answer.status < 300;
  }
  bool MoveAsOtherClient(const std::string& path, const std::string& folder) {
    const auto key = server->KeyOf("kim", path);
    const auto to = server->KeyOf("kim", folder);
    if (!key || !to) return false;
    const auto answer =
        server->Call("POST", "/rl/11/v1/files/" + *key + "/move", Headers(), R"({"toParentFileId":")" + *to + "\"}");
    return answer.status >= 200 && answer.status < 300;
  }
  std::optional<std::string> ServerContent(const std::string& path) {
    const auto key = server->KeyOf("kim", path);
    if (!key) return std::nullopt;
    return server->Control("GET", "content?key=" + *key).body;
  }
  // What the push handler hands the manager for another client's rename or
  // move: the old and new server paths and the notice's resource key.
  void TellTheChange(int32_t kind, bool folder, const std::string& from, const std::string& to,
                     const std::string& key) {
    JOB job;
    job.kind = kind;
    job.server = 1;
    job.folder = folder ? 1 : 0;
    job.path = Relative(from);
    job.new_path = Relative(to);
    job.third_path = plat::Utf8To16(key);
    job.value3 = DELETE_FOLDER_NONE;
    mgr->AddChangeInfo(&job);
  }
  // The path below the sync root, and the local path, of a server path.
  static std::u16string Relative(const std::string& server) {
    std::u16string p = std::u16string(kRootRelative) + plat::Utf8To16(server);
    for (char16_t& c : p)
      if (c == u'/') c = u'\\';
    return p;
  }
  static std::u16string Local(const std::string& server) { return kRoot + Relative(server); }
  std::string Sides(const std::string& from, const std::string& to) {
    std::string s;
    for (const std::string& p : {from, to}) {
      const auto c = ServerContent(p);
      s += "server " + p + ": " + (c ? *c : "none") + "; ";
    }
    for (const std::u16string& p : {Local(from), Local(to)}) {
      s += "local " + plat::Utf16To8(p) + ": " +
           (synctest::Exists(p) ? (HybridModule::Instance().IsPlaceHolder(p, true) ? "(placeholder) " : "") +
                                      synctest::Slurp(p)
                                : std::string("none")) +
           "; ";
    }
    return s;
  }
  // The file at `path` holds `content`: its bytes, or a placeholder of that
  // size whose data the server holds.
  static bool Holds(const std::u16string& path, const std::string& content) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(synctest::Host(path), ec);
    if (ec || size != content.size()) return false;
    return synctest::Slurp(path) == content || HybridModule::Instance().IsPlaceHolder(path, true);
  }
  bool Settled() { return mgr->m_pJobQueue->GetSize() == 0 && mgr->m_transFileList.GetCount() == 0; }

  CHVOSyncCtrl ctrl;
  CHVOSyncMgr* mgr = nullptr;
  std::string otherCookie;
};

class LateRenameNoticeTest : public LateNoticeWorld, public ::testing::WithParamInterface<Road> {
 protected:
  // The new server path of the file.
  static std::string To() { return GetParam().move ? "/Other/a.txt" : "/Box/b.txt"; }
  std::string Sides() { return LateNoticeWorld::Sides("/Box/a.txt", To()); }
  void TellTheChange(const std::string& key, const std::string& to) {
    LateNoticeWorld::TellTheChange(GetParam().move ? kChangeMoved : kChangeRenamed, false, "/Box/a.txt", to, key);
  }
};

TEST_P(LateRenameNoticeTest, TheRenamedFileKeepsItsVersionAndNothingTheUserSavedIsLost) {
  const Road& road = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(5));
  const std::u16string old = std::u16string(kBox) + u"\\a.txt";
  const std::string to = To();
  const std::u16string moved = Local(to);
  const auto key = server->KeyOf("kim", "/Box/a.txt");
  ASSERT_TRUE(key);
  if (road.restart) synctest::ReleaseAndWait(mgr);
  ASSERT_TRUE(road.move ? MoveAsOtherClient("/Box/a.txt", "/Other") : RenameAsOtherClient("/Box/a.txt", "b.txt"));
  if (road.restart) {
    if (road.edit) synctest::Put(old, kMine);
    synctest::StartMonitoring(ctrl, kRoot, 6, &mgr);
    if (HasFatalFailure()) return;
    // The start listed the server after the change: the new path holds the
    // renamed file here before the notice is told.
    ASSERT_TRUE(WaitUntil([&] { return Holds(moved, kSynced); }, 30s)) << Sides();
    if (road.edit) {
      ASSERT_TRUE(WaitUntil([&] { return ServerContent("/Box/a.txt") == kMine; }, 30s)) << Sides();
    }
    ASSERT_TRUE(WaitUntil([&] { return Settled(); }, 30s));
  }
  TellTheChange(*key, to);
  if (road.bothNotices) TellTheChange(*key, to);

  // The renamed file stands at its new path on both sides with its version,
  // under its own key; the user's file stays at the old name on both sides.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Settled() && Holds(moved, kSynced) && ServerContent(to) == kSynced &&
               (road.edit ? Holds(old, kMine) && ServerContent("/Box/a.txt") == kMine
                          : !synctest::Exists(old) && !server->KeyOf("kim", "/Box/a.txt"));
      },
      30s))
      << Sides();
  // Nothing is left to happen: the sides stay as they are.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(Holds(moved, kSynced)) << Sides();
  EXPECT_EQ(ServerContent(to), kSynced) << Sides();
  EXPECT_EQ(server->KeyOf("kim", to), key) << "the renamed file was replaced on the server";
  if (road.edit) {
    EXPECT_TRUE(Holds(old, kMine)) << Sides();
    EXPECT_EQ(ServerContent("/Box/a.txt"), kMine) << Sides();
  }
  // The new path's row books the renamed file's size and key.
  SYNC_LOG_INFO row{};
  ASSERT_EQ(ctrl.GetLogInfo()->GetSyncInfo(moved.c_str(), row), 0) << Sides();
  EXPECT_EQ(row.file_size, static_cast<int64_t>(sizeof kSynced - 1));
  EXPECT_EQ(plat::Utf16To8(row.file_resourcekey), *key);
}

// The folder's road: another client renames the folder, a start takes the
// rename in (the folder stands here under its new name), and the user makes
// a new folder of the old name, with a file in it, before the notice comes.
// The notice leaves the user's folder where it is: moved over the renamed
// one, its file went into the renamed folder here and the server kept it at
// the old name.
using LateFolderNoticeTest = LateNoticeWorld;

TEST_F(LateFolderNoticeTest, AFolderMadeAtTheOldNameStaysThere) {
  ASSERT_NO_FATAL_FAILURE(Start(5));
  const auto key = server->KeyOf("kim", "/Box");
  ASSERT_TRUE(key);
  synctest::ReleaseAndWait(mgr);
  ASSERT_TRUE(RenameAsOtherClient("/Box", "Moved"));
  synctest::StartMonitoring(ctrl, kRoot, 6, &mgr);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return Holds(Local("/Moved/a.txt"), kSynced) && !synctest::Exists(kBox); }, 30s))
      << Sides("/Box/a.txt", "/Moved/a.txt");
  std::filesystem::create_directories(synctest::Host(kBox));
  synctest::Put(Local("/Box/mine.txt"), kMine);
  ASSERT_TRUE(WaitUntil([&] { return ServerContent("/Box/mine.txt") == kMine && Settled(); }, 30s))
      << Sides("/Box/mine.txt", "/Moved/mine.txt");
  TellTheChange(kChangeRenamed, true, "/Box", "/Moved", *key);

  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(WaitUntil([&] { return Settled(); }, 30s));
  EXPECT_TRUE(Holds(Local("/Box/mine.txt"), kMine)) << Sides("/Box/mine.txt", "/Moved/mine.txt");
  EXPECT_EQ(ServerContent("/Box/mine.txt"), kMine) << Sides("/Box/mine.txt", "/Moved/mine.txt");
  EXPECT_FALSE(synctest::Exists(Local("/Moved/mine.txt"))) << Sides("/Box/mine.txt", "/Moved/mine.txt");
  EXPECT_FALSE(server->KeyOf("kim", "/Moved/mine.txt"));
  EXPECT_TRUE(Holds(Local("/Moved/a.txt"), kSynced)) << Sides("/Box/a.txt", "/Moved/a.txt");
  EXPECT_EQ(ServerContent("/Moved/a.txt"), kSynced);
  EXPECT_EQ(server->KeyOf("kim", "/Moved"), key);
}

// The parent's road: the user moves a synced folder's parent away and at
// once makes a new folder of the parent's name, with a folder of the
// child's name and a file in it; another client renames the child on the
// server, and its notice comes before the watcher tells the user's move.
// The folder at the child's old path is then the user's new one, not the
// renamed one: the notice leaves it where it is. Renamed, it took the
// other client's new name here and went up into the renamed folder's place
// on the server (a folder the other client deleted there next came back
// so), and the renamed folder, moved with its parent, went up again as a
// copy under its old name.
using MovedParentNoticeTest = LateNoticeWorld;

TEST_F(MovedParentNoticeTest, TheUsersNewFolderAtTheOldPathIsNotRenamed) {
  const std::u16string in = std::u16string(kBox) + u"\\In";
  std::filesystem::create_directories(synctest::Host(in));
  synctest::Put(in + u"\\a.txt", kSynced);
  ASSERT_NO_FATAL_FAILURE(Start(5));
  ASSERT_TRUE(WaitUntil([&] { return ServerContent("/Box/In/a.txt") == kSynced && Settled(); }, 30s));
  const auto key = server->KeyOf("kim", "/Box/In");
  ASSERT_TRUE(key);
  // Past the moment in which the engine takes what happens to the folders
  // it just made for its own doing.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(RenameAsOtherClient("/Box/In", "Out"));
  std::filesystem::rename(synctest::Host(kBox), synctest::Host(Local("/Away")));
  std::filesystem::create_directories(synctest::Host(in));
  synctest::Put(in + u"\\mine.txt", kMine);
  TellTheChange(kChangeRenamed, true, "/Box/In", "/Box/Out", *key);

  const auto sides = [&] {
    return Sides("/Box/In/mine.txt", "/Box/Out/mine.txt") + Sides("/Away/In/a.txt", "/Away/Out/a.txt");
  };
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Settled() && ServerContent("/Box/In/mine.txt") == kMine && ServerContent("/Away/Out/a.txt") == kSynced;
      },
      30s))
      << sides();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(WaitUntil([&] { return Settled(); }, 30s));
  // The user's folder and file stay where the user made them, on both sides.
  EXPECT_TRUE(Holds(Local("/Box/In/mine.txt"), kMine)) << sides();
  EXPECT_EQ(ServerContent("/Box/In/mine.txt"), kMine) << sides();
  EXPECT_FALSE(synctest::Exists(Local("/Box/Out"))) << sides();
  EXPECT_FALSE(server->KeyOf("kim", "/Box/Out")) << sides();
  // The renamed folder went with the user's move of its parent, under its
  // own key, and nothing of it went up again under its old name.
  EXPECT_EQ(ServerContent("/Away/Out/a.txt"), kSynced) << sides();
  EXPECT_EQ(server->KeyOf("kim", "/Away/Out"), key) << sides();
  EXPECT_FALSE(server->KeyOf("kim", "/Away/In")) << sides();
  EXPECT_TRUE(Holds(Local("/Away/In/a.txt"), kSynced) || Holds(Local("/Away/Out/a.txt"), kSynced)) << sides();

  // A start builds the tree again: the renamed folder takes its new name
  // here as well.
  synctest::ReleaseAndWait(mgr);
  synctest::StartMonitoring(ctrl, kRoot, 6, &mgr);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitUntil([&] { return Settled() && Holds(Local("/Away/Out/a.txt"), kSynced); }, 30s)) << sides();
  EXPECT_FALSE(synctest::Exists(Local("/Away/In"))) << sides();
  EXPECT_EQ(server->KeyOf("kim", "/Away/Out"), key) << sides();
  EXPECT_FALSE(server->KeyOf("kim", "/Away/In")) << sides();
  EXPECT_EQ(ServerContent("/Box/In/mine.txt"), kMine) << sides();
}

// Another client renames or moves a synced file while the user's save of it
// is on its way up: the save reaches the server after the rename, at the
// old name, where it makes a new file. The notice of the rename, told once
// the save is booked or while it is still on its way, names the file that
// went: the user's save stays at the old name on both sides, and the
// renamed file, with its own bytes, stands at its new path on both sides.
// Carried out on the file here, the notice took the save to the new name
// and booked it there as the renamed file's version, while the server held
// the save at the old name and the renamed file's bytes at the new one.
// A save the server took before the rename went along with it: the notice
// is carried out, and the save stands at the new path on both sides.
struct SaveRoad {
  const char* name;
  bool move;           // another client moves the file to another folder (else renames it in place)
  bool landsFirst;     // the save reaches the server before the rename
  bool whileOnItsWay;  // the notice is told while the save's upload waits for the server
};
void PrintTo(const SaveRoad& road, std::ostream* os) { *os << road.name; }

class SaveBesideRenameTest : public LateNoticeWorld, public ::testing::WithParamInterface<SaveRoad> {};

TEST_P(SaveBesideRenameTest, EachNameHoldsTheVersionTheServerHasThere) {
  const SaveRoad& road = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(5));
  ASSERT_TRUE(WaitUntil([&] { return Settled(); }, 30s));
  const std::u16string old = std::u16string(kBox) + u"\\a.txt";
  const std::string to = road.move ? "/Other/a.txt" : "/Box/b.txt";
  const auto key = server->KeyOf("kim", "/Box/a.txt");
  ASSERT_TRUE(key);
  const auto sides = [&] { return Sides("/Box/a.txt", to); };
  const auto otherClientMoves = [&] {
    return road.move ? MoveAsOtherClient("/Box/a.txt", "/Other") : RenameAsOtherClient("/Box/a.txt", "b.txt");
  };
  const auto tell = [&] { TellTheChange(road.move ? kChangeMoved : kChangeRenamed, false, "/Box/a.txt", to, *key); };
  if (road.landsFirst) {
    synctest::Put(old, kMine);
    ASSERT_TRUE(WaitUntil([&] { return ServerContent("/Box/a.txt") == kMine && Settled(); }, 30s)) << sides();
    ASSERT_TRUE(otherClientMoves());
    tell();
  } else {
    // The save's bytes are held before the server takes them in.
    ASSERT_TRUE(server->AddGate(qbx::drivetest::Gate{.route = "UploadRequest", .count = 1}));
    synctest::Put(old, kMine);
    ASSERT_TRUE(server->WaitHeld(1));
    ASSERT_TRUE(otherClientMoves());
    if (road.whileOnItsWay) {
      tell();
      ASSERT_TRUE(WaitUntil([&] { return mgr->m_pJobQueue->GetSize() == 0; }, 30s));
      std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(server->OpenGates());
    ASSERT_TRUE(WaitUntil([&] { return ServerContent("/Box/a.txt") == kMine && Settled(); }, 30s)) << sides();
    if (!road.whileOnItsWay) tell();
  }

  // The old name: the save, or nothing once it went with the rename; the
  // new path: the renamed file's own bytes, or the save it took along.
  const std::optional<std::string> atOld = road.landsFirst ? std::nullopt : std::optional<std::string>(kMine);
  const std::string atNew = road.landsFirst ? kMine : kSynced;
  const auto oldNameAsExpected = [&] {
    return atOld ? Holds(old, *atOld) && ServerContent("/Box/a.txt") == atOld
                 : !synctest::Exists(old) && !server->KeyOf("kim", "/Box/a.txt");
  };
  EXPECT_TRUE(WaitUntil([&] { return Settled() && oldNameAsExpected() && Holds(Local(to), atNew); }, 30s))
      << sides();
  // Nothing is left to happen: the sides stay as they are.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(Settled());
  EXPECT_TRUE(oldNameAsExpected()) << sides();
  EXPECT_TRUE(Holds(Local(to), atNew)) << sides();
  EXPECT_EQ(ServerContent(to), atNew) << sides();
  EXPECT_EQ(server->KeyOf("kim", to), key) << "the renamed file was replaced on the server";
  // The rows book each name's own version (none at the new path yet is no
  // claim).
  SYNC_LOG_INFO row{};
  if (atOld) {
    ASSERT_EQ(ctrl.GetLogInfo()->GetSyncInfo(old.c_str(), row), 0) << sides();
    EXPECT_EQ(row.file_size, static_cast<int64_t>(atOld->size()));
  }
  SYNC_LOG_INFO renamed{};
  if (ctrl.GetLogInfo()->GetSyncInfo(Local(to).c_str(), renamed) == 0) {
    EXPECT_EQ(renamed.file_size, static_cast<int64_t>(atNew.size())) << sides();
    EXPECT_EQ(plat::Utf16To8(renamed.file_resourcekey), *key);
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, SaveBesideRenameTest,
                         ::testing::Values(SaveRoad{"RenameToldOnceTheSaveIsBooked", false, false, false},
                                           SaveRoad{"MoveToldOnceTheSaveIsBooked", true, false, false},
                                           SaveRoad{"RenameToldWhileTheSaveIsOnItsWay", false, false, true},
                                           SaveRoad{"MoveToldWhileTheSaveIsOnItsWay", true, false, true},
                                           SaveRoad{"SaveTakenBeforeTheRename", false, true, false},
                                           SaveRoad{"SaveTakenBeforeTheMove", true, true, false}),
                         [](const ::testing::TestParamInfo<SaveRoad>& info) { return std::string(info.param.name); });

// Another client moves a synced folder in which the user's save waits
// (the drive refused it), and a reading of the folder above, told by a push
// notice, lists the server after the move and before its notice: the folder
// is gone there, and is kept here for the save it holds. The move's notice
// then carries the folder to its new place, with the save: nothing of it is
// made again at the old place on the server. So too where the notice never
// comes: the server's place of the folder tells the move.
class KeptFolderMovedTest : public LateNoticeWorld, public ::testing::WithParamInterface<bool> {};

TEST_P(KeptFolderMovedTest, TheKeptFolderGoesToItsNewPlaceWithTheSave) {
  const bool noticeTold = GetParam();
  const std::u16string sub = std::u16string(kBox) + u"\\Sub";
  std::filesystem::create_directories(synctest::Host(sub));
  synctest::Put(sub + u"\\s.txt", kSynced);
  synctest::Put(sub + u"\\t.txt", kSynced);
  ASSERT_NO_FATAL_FAILURE(Start(5));
  ASSERT_TRUE(WaitUntil([&] { return ServerContent("/Box/Sub/t.txt") == kSynced && Settled(); }, 30s));
  const auto key = server->KeyOf("kim", "/Box/Sub");
  ASSERT_TRUE(key);
  const auto sides = [&] { return Sides("/Box/Sub/t.txt", "/Other/Sub/t.txt") + Sides("/Box/Sub/s.txt", "/Other/Sub/s.txt"); };
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(MoveAsOtherClient("/Box/Sub", "/Other"));
  synctest::Put(sub + u"\\t.txt", kMine);
  JOB reload;
  reload.kind = kChangePushNotice;
  reload.server = 1;
  reload.folder = 1;
  reload.path = Relative("/Box");
  mgr->AddChangeInfo(&reload);
  if (noticeTold) TellTheChange(kChangeMoved, true, "/Box/Sub", "/Other/Sub", *key);

  EXPECT_TRUE(WaitUntil(
      [&] {
        return Settled() && ServerContent("/Other/Sub/t.txt") == kMine && Holds(Local("/Other/Sub/t.txt"), kMine) &&
               Holds(Local("/Other/Sub/s.txt"), kSynced);
      },
      30s))
      << sides();
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(server->KeyOf("kim", "/Box/Sub")) << "the moved folder was made again at its old place: " << sides();
  EXPECT_FALSE(synctest::Exists(sub)) << sides();
  EXPECT_EQ(ServerContent("/Other/Sub/s.txt"), kSynced) << sides();
  EXPECT_EQ(server->KeyOf("kim", "/Other/Sub"), key);
}

INSTANTIATE_TEST_SUITE_P(Notice, KeptFolderMovedTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Told" : "Lost");
                         });

INSTANTIATE_TEST_SUITE_P(Roads, LateRenameNoticeTest,
                         ::testing::Values(Road{"RenameNotYetSeen", false, false, false, false},
                                           Road{"RenameNotYetSeenToldTwice", false, false, false, true},
                                           Road{"MoveNotYetSeen", true, false, false, false},
                                           Road{"RenameTakenInByAStart", false, true, false, false},
                                           Road{"RenameTakenInByAStartWithAFileSavedAtTheOldName", false, true, true,
                                                false},
                                           Road{"MoveTakenInByAStartWithAFileSavedAtTheOldName", true, true, true,
                                                true}),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
