// A running manager (its own sync thread and watcher, the placeholder
// provider, the stand-in, the real database): the user moves a synced file,
// or its folder, while another client writes a newer version of it at its
// old name; the user answers every conflict with "keep the newer". The
// other client's version is never lost: it stays on the server, at the old
// name or carried to the new one by the move, and comes down here at that
// name; the user's file stands at its new name on both sides. So too when
// the user moves the file's folder out of a folder moved as well.
// A file whose save the full drive refused, gone from here while the
// program is stopped, does not come back at its old place.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "JobQueue.h"
#include "SyncLogInfo.h"
#include "SyncNoticeRecords.h"
#include "plat/kobj.h"
#include "plat/path.h"
#include "plat/utf.h"
#include "running_manager_support.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"

class CHVOSyncCtrlTestAccess {
 public:
  static void RememberPlainAnswer(CHVOSyncCtrl& c, ConflictSolution s) { c.m_nConflictSolution.store(s); }
};

namespace {

using namespace std::chrono_literals;
using ctltest::Fault;
using synctest::WaitUntil;

constexpr char16_t kRoot[] = u"C:\\Sync";
constexpr char16_t kBox[] = u"C:\\Sync\\. Personal_Root\\Box";
constexpr char16_t kOther[] = u"C:\\Sync\\. Personal_Root\\Other";
constexpr char kOtherClient[] = "0A1B2C3D4E5";

std::string IsoNow(int secondsAhead) {
  char stamp[40];
  const std::time_t now = std::time(nullptr) + secondsAhead;
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return stamp;
}

std::string PathOfUrl(const std::string& url) {
  const size_t s = url.find("//");
  if (s == std::string::npos) return url;
  const size_t p = url.find('/', s + 2);
  return p == std::string::npos ? "/" : url.substr(p);
}

class KeptVersionsTest : public socktest::SockMgrTest {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    if (HasFatalFailure()) return;
    synctest::LoadTheProviderAndSignIn(ctrl, &login, kRoot);
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(synctest::Host(kBox));
    std::filesystem::create_directories(synctest::Host(kOther));
    synctest::Put(std::u16string(kBox) + u"\\a.txt", "the version both sides had");
    const auto seeded = server->Seed(R"({"accounts": [{"userId": "kim", "tree": []}]})");
    ASSERT_TRUE(seeded) << server->LastError();
    otherCookie = legacytest::J(*seeded)["accounts"]["kim"]["cookie"].asString();
  }
  void TearDown() override {
    synctest::StopTheManagerAndForget(mgr);
    socktest::SockMgrTest::TearDown();
  }
  void Start() {
    CHVOSyncCtrlTestAccess::RememberPlainAnswer(ctrl, CONFLICT_SOLUTION_KEEP_NEWER);
    synctest::StartMonitoring(ctrl, kRoot, 5, &mgr);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitUntil([&] {
      return server->KeyOf("kim", "/Box/a.txt").has_value() && server->KeyOf("kim", "/Other").has_value() &&
             synctest::RowState(ctrl, (std::u16string(kBox) + u"\\a.txt").c_str()) == 0;
    }));
  }
  std::vector<std::string> Headers(const char* type) {
    return {"Cookie: " + otherCookie, std::string("HalvoSvcType: QTV/HVO-AXADDON Ver 0.1|") + kOtherClient,
            std::string("Content-Type: ") + type};
  }
  bool UploadAsOtherClient(const std::string& parent, const std::string& name, const std::string& content,
                           const std::string& modified) {
    const auto key = server->KeyOf("kim", parent);
    if (!key) return false;
    Json::Value body;
    body["addonKey"] = "OTHERCLIENT";
    body["fileName"] = name;
    body["fileSize"] = Json::Int64(content.size());
    body["modifiedTime"] = modified;
    body["overwrite"] = true;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    const auto check = server->Call("POST", "/rl/11/v1/files/" + *key + "?service=drive", Headers("application/json"),
                                    Json::writeString(w, body));
    if (check.status != 200) return false;
    const Json::Value v = legacytest::J(check.body);
    const auto put = server->Call("PUT", PathOfUrl(v["uploadUrl"].asString()) + "&writeMode=overwrite",
                                  Headers("application/octet-stream"), content);
    return put.status == 200;
  }
  bool MakeFolderAsOtherClient(const std::string& parent, const std::string& name) {
    const auto key = server->KeyOf("kim", parent);
    return key && server
                      ->Call("GET", "/rl/11/file/mkdir.api?resourceKey=" + *key + "&resourceName=" + name,
                             Headers("application/x-www-form-urlencoded"), "")
                      .status == 200;
  }
  bool RenameAsOtherClient(const std::string& path, const std::string& name) {
    const auto key = server->KeyOf("kim", path);
    if (!key) return false;
    const auto answer = server->Call("POST", "/rl/11/v1/files/" + *key + "/rename", Headers("application/json"),
                                     R"({"fileName":")" + name + "\"}");
    return answer.status >= 200 && answer.status < 300;
  }
  std::optional<std::string> ServerContent(const std::string& path) {
    const auto key = server->KeyOf("kim", path);
    if (!key) return std::nullopt;
    return server->Control("GET", "content?key=" + *key).body;
  }

  CHVOSyncCtrl ctrl;
  CHVOSyncMgr* mgr = nullptr;
  std::string otherCookie;
};

void PushNoticeOf(CHVOSyncMgr* mgr, const std::u16string& relative) {
  JOB job;
  job.kind = kChangePushNotice;
  job.server = 1;
  job.folder = 1;
  job.path = relative;
  ASSERT_TRUE(mgr->m_pJobQueue->Push(job));
  plat::SetEventObject(mgr->m_hJobEvent);
}

struct Road {
  const char* name;
  bool folder;    // the folder is moved (else the file is moved to another folder)
  bool edit;      // the user edits the file before moving it
  bool stopped;   // both happen while the engine is stopped
};
void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class MovedBesideTheirVersionTest : public KeptVersionsTest, public ::testing::WithParamInterface<Road> {};

TEST_P(MovedBesideTheirVersionTest, TheOtherClientsVersionIsKeptAndTheMoveCarriedOut) {
  const Road& road = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string theirs = "the other client's newer version";
  const std::string mine = "the user's edit";
  const std::u16string box(kBox);
  const std::u16string moved = road.folder ? std::u16string(kOther) + u"\\Box" : std::u16string(kOther);
  if (road.stopped) synctest::ReleaseAndWait(mgr);
  if (road.edit) {
    synctest::Put(box + u"\\a.txt", mine);
    if (!road.stopped) {
      ASSERT_TRUE(WaitUntil([&] { return ServerContent("/Box/a.txt") == mine; }, 30s));
    }
  }
  if (road.folder)
    std::filesystem::rename(synctest::Host(box), synctest::Host(moved));
  else
    std::filesystem::rename(synctest::Host(box + u"\\a.txt"), synctest::Host(moved + u"\\a.txt"));
  // Written after the user's move, on the other client's clock too.
  ASSERT_TRUE(UploadAsOtherClient("/Box", "a.txt", theirs, IsoNow(2)));
  if (road.stopped) {
    synctest::StartMonitoring(ctrl, kRoot, 6, &mgr);
    if (HasFatalFailure()) return;
  } else {
    PushNoticeOf(mgr, u"\\. Personal_Root\\Box");
  }

  const std::string newName = road.folder ? "/Other/Box/a.txt" : "/Other/a.txt";
  const std::u16string newLocal = moved + u"\\a.txt";
  const auto sides = [&] {
    std::string s;
    for (const std::string& p : {std::string("/Box/a.txt"), newName}) {
      const auto c = ServerContent(p);
      s += "server " + p + ": " + (c ? *c : "none") + "; ";
    }
    for (const std::u16string& p : {box + u"\\a.txt", newLocal}) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(synctest::Host(p), ec);
      s += "local " + plat::Utf16To8(p) + ": " + (ec ? std::string("none") : std::to_string(size)) + " bytes; ";
    }
    return s;
  };
  // Where the server holds the other client's version, this side holds a
  // file of its size (its placeholder, or its bytes).
  const auto keptAt = [&](const std::string& server, const std::u16string& local) {
    std::error_code ec;
    return ServerContent(server) == theirs && std::filesystem::file_size(synctest::Host(local), ec) == theirs.size() &&
           !ec;
  };
  EXPECT_TRUE(WaitUntil([&] { return keptAt("/Box/a.txt", box + u"\\a.txt") || keptAt(newName, newLocal); }, 30s))
      << sides();
  // An edit the engine never sent, under the file's new name, meets the
  // other client's version there: the newer one, theirs, is kept. Else the
  // user's own version went to its new name, unless the move carried theirs
  // there.
  if (road.edit && road.stopped) {
    EXPECT_TRUE(keptAt(newName, newLocal)) << sides();
  } else if (road.edit || !keptAt(newName, newLocal)) {
    const std::string own = road.edit ? mine : "the version both sides had";
    EXPECT_TRUE(WaitUntil([&] { return ServerContent(newName) == own; }, 30s)) << sides();
    EXPECT_EQ(synctest::Slurp(newLocal), own);
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, MovedBesideTheirVersionTest,
                         ::testing::Values(Road{"FileMoved", false, false, false},
                                           Road{"EditedFileMoved", false, true, false},
                                           Road{"FolderMoved", true, false, false},
                                           Road{"FolderMovedWhileStopped", true, false, true},
                                           Road{"EditedFileMovedWhileStopped", false, true, true}),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

// The user's move made as a copy and a removal (as a file manager moves
// across volumes): the engine sees a file removed at the old name and a new
// one at the new name. The other client wrote a newer version at the old
// name that no notice told of. The removal was decided on the version the
// engine knew: it does not take the other client's away; that stays on the
// server at the old name and comes down here.
TEST_F(KeptVersionsTest, MoveSeenAsRemovalKeepsTheOtherClientsUnseenVersion) {
  // A local removal goes to the server without the user's confirmation.
  ASSERT_TRUE(SetNotShowDeleteWarning(1));
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string theirs = "the other client's newer version";
  const std::u16string old = std::u16string(kBox) + u"\\a.txt";
  const std::u16string moved = std::u16string(kOther) + u"\\a.txt";
  ASSERT_TRUE(UploadAsOtherClient("/Box", "a.txt", theirs, IsoNow(2)));
  std::filesystem::copy_file(synctest::Host(old), synctest::Host(moved));
  std::filesystem::remove(synctest::Host(old));

  const auto sides = [&] {
    std::string s;
    for (const std::string& p : {std::string("/Box/a.txt"), std::string("/Other/a.txt")}) {
      const auto c = ServerContent(p);
      s += "server " + p + ": " + (c ? *c : "none") + "; ";
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(synctest::Host(old), ec);
    return s + "local old name: " + (ec ? std::string("none") : std::to_string(size)) + " bytes";
  };
  EXPECT_TRUE(WaitUntil([&] { return ServerContent("/Other/a.txt") == "the version both sides had"; }, 30s))
      << sides();
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        return ServerContent("/Box/a.txt") == theirs &&
               std::filesystem::file_size(synctest::Host(old), ec) == theirs.size() && !ec;
      },
      30s))
      << sides();
  EXPECT_EQ(synctest::Slurp(moved), "the version both sides had");
}

// The user deletes a synced folder here just after another client put into
// its server copy something no notice told of. The delete was decided on
// what the engine knew: what was in sync goes from the server, one item at
// a time; the other client's entry stays there, and the folder comes back
// down here with it. With nothing unseen (an empty folder is no edit) the
// folder goes whole.
struct Unseen {
  const char* name;
  const char* parent;   // where the other client writes, "" for nothing
  const char* file;
  bool folder = false;  // the other client makes an empty folder of that name: no edit to keep
};
void PrintTo(const Unseen& unseen, std::ostream* os) { *os << unseen.name; }

class DeletedFolderTest : public KeptVersionsTest, public ::testing::WithParamInterface<Unseen> {};

TEST_P(DeletedFolderTest, WhatTheDeleteDidNotSeeStaysAndComesDown) {
  const Unseen& road = GetParam();
  ASSERT_TRUE(SetNotShowDeleteWarning(1));
  const std::u16string box(kBox);
  std::filesystem::create_directories(synctest::Host(box + u"\\Sub"));
  synctest::Put(box + u"\\Sub\\c.txt", "a synced file below");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitUntil([&] {
    return server->KeyOf("kim", "/Box/Sub/c.txt").has_value() &&
           synctest::RowState(ctrl, (box + u"\\Sub\\c.txt").c_str()) == 0;
  }));
  const std::string theirs = "the other client's file";
  const bool unseen = *road.parent != 0;
  if (road.folder) {
    ASSERT_TRUE(MakeFolderAsOtherClient(road.parent, road.file));
    ASSERT_TRUE(server->KeyOf("kim", std::string(road.parent) + "/" + road.file));
  } else if (unseen) {
    ASSERT_TRUE(UploadAsOtherClient(road.parent, road.file, theirs, IsoNow(2)));
  }
  std::filesystem::remove_all(synctest::Host(box));

  const std::string theirPath = std::string(road.parent) + "/" + road.file;
  const std::vector<std::string> paths = {"/Box", "/Box/a.txt", "/Box/Sub", "/Box/Sub/c.txt", "/Box/Sub/d.txt"};
  const auto sides = [&] {
    std::string s;
    for (const std::string& p : paths) {
      const auto c = ServerContent(p);
      s += "server " + p + ": " + (c ? "\"" + *c + "\"" : "none") + "; ";
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(synctest::Host(box), ec))
      s += "local " + entry.path().string() + "; ";
    return s;
  };
  if (!unseen || road.folder) {
    EXPECT_TRUE(WaitUntil([&] { return !server->KeyOf("kim", "/Box").has_value(); }, 30s)) << sides();
    EXPECT_FALSE(std::filesystem::exists(synctest::Host(box))) << sides();
    return;
  }
  // Their file on the server, its placeholder (or bytes) here in the folder
  // made again.
  std::u16string local = std::u16string(kRoot) + u"\\. Personal_Root" + plat::Utf8To16(theirPath);
  for (auto& c : local)
    if (c == u'/') c = u'\\';
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        return ServerContent(theirPath) == theirs &&
               std::filesystem::file_size(synctest::Host(local), ec) == theirs.size() && !ec;
      },
      30s))
      << sides();
  // What the user had in sync is deleted on both sides; what they wrote over
  // stays only as theirs.
  for (const std::string& p : {std::string("/Box/a.txt"), std::string("/Box/Sub/c.txt")}) {
    if (p == theirPath) continue;
    EXPECT_TRUE(WaitUntil([&] { return !server->KeyOf("kim", p).has_value(); }, 30s)) << p << ": " << sides();
  }
  EXPECT_FALSE(std::filesystem::exists(synctest::Host(box + u"\\Sub\\c.txt"))) << sides();
  if (theirPath != "/Box/a.txt") {
    EXPECT_FALSE(std::filesystem::exists(synctest::Host(box + u"\\a.txt"))) << sides();
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, DeletedFolderTest,
                         ::testing::Values(Unseen{"NothingUnseen", "", ""},
                                           Unseen{"NewFile", "/Box", "b.txt"},
                                           Unseen{"NewerVersion", "/Box", "a.txt"},
                                           Unseen{"NewFileBelow", "/Box/Sub", "d.txt"},
                                           Unseen{"EmptyFolderBelow", "/Box/Sub", "New", true}),
                         [](const ::testing::TestParamInfo<Unseen>& info) { return std::string(info.param.name); });

// The program is stopped; the user deletes a synced folder here, and
// another client renames its two files on the server: one to a new name,
// then the other onto the name the first left. The start finds the folder
// gone here and on the server the files the user had, unchanged, under other
// names: they go with the delete, and nothing comes back on either side.
// A file the other client also wrote over after its rename is not the one
// the user deleted: it stays and comes down.
struct RenamedRoad {
  const char* name;
  bool edited;  // the file renamed onto the other's name gets the other client's new version
};
void PrintTo(const RenamedRoad& road, std::ostream* os) { *os << road.name; }

class RenamedInDeletedFolderTest : public KeptVersionsTest, public ::testing::WithParamInterface<RenamedRoad> {};

TEST_P(RenamedInDeletedFolderTest, AnUnchangedFileRenamedOnTheServerGoesWithTheFolderDeletedHere) {
  const RenamedRoad& road = GetParam();
  ASSERT_TRUE(SetNotShowDeleteWarning(1));
  const std::u16string box(kBox);
  synctest::Put(box + u"\\e.txt", "the other synced file");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitUntil([&] {
    return server->KeyOf("kim", "/Box/e.txt").has_value() &&
           synctest::RowState(ctrl, (box + u"\\e.txt").c_str()) == 0;
  }));
  synctest::ReleaseAndWait(mgr);
  std::filesystem::remove_all(synctest::Host(box));
  ASSERT_TRUE(RenameAsOtherClient("/Box/e.txt", "n5.txt"));
  ASSERT_TRUE(RenameAsOtherClient("/Box/a.txt", "e.txt"));
  const std::string theirs = "the other client's version of the renamed file";
  if (road.edited) {
    ASSERT_TRUE(UploadAsOtherClient("/Box", "e.txt", theirs, IsoNow(2)));
  }
  synctest::StartMonitoring(ctrl, kRoot, 6, &mgr);
  if (HasFatalFailure()) return;

  const auto sides = [&] {
    std::string s = std::string("server /Box: ") + (server->KeyOf("kim", "/Box") ? "there" : "none") + "; ";
    for (const char* p : {"/Box/a.txt", "/Box/e.txt", "/Box/n5.txt"})
      s += std::string("server ") + p + ": " + ServerContent(p).value_or("none") + "; ";
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(synctest::Host(box), ec))
      s += "local " + entry.path().string() + "; ";
    return s;
  };
  const auto settled = [&] { return mgr->m_pJobQueue->GetSize() == 0 && mgr->m_transFileList.GetCount() == 0; };
  if (!road.edited) {
    EXPECT_TRUE(WaitUntil([&] { return !server->KeyOf("kim", "/Box").has_value() && settled(); }, 30s))
        << "the folder deleted here stays on the server: " << sides();
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(std::filesystem::exists(synctest::Host(box))) << "the folder came back: " << sides();
    EXPECT_FALSE(server->KeyOf("kim", "/Box").has_value()) << sides();
    return;
  }
  const std::u16string edited = box + u"\\e.txt";
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        return ServerContent("/Box/e.txt") == theirs &&
               std::filesystem::file_size(synctest::Host(edited), ec) == theirs.size() && !ec &&
               !server->KeyOf("kim", "/Box/n5.txt").has_value() && settled();
      },
      30s))
      << "the other client's version did not come down alone: " << sides();
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(synctest::Exists(box + u"\\n5.txt")) << sides();
  EXPECT_FALSE(synctest::Exists(box + u"\\a.txt")) << sides();
  EXPECT_FALSE(server->KeyOf("kim", "/Box/n5.txt").has_value()) << sides();
  EXPECT_FALSE(server->KeyOf("kim", "/Box/a.txt").has_value()) << sides();
}

INSTANTIATE_TEST_SUITE_P(Roads, RenamedInDeletedFolderTest,
                         ::testing::Values(RenamedRoad{"Unchanged", false}, RenamedRoad{"WrittenOverAfterTheRename", true}),
                         [](const ::testing::TestParamInfo<RenamedRoad>& info) {
                           return std::string(info.param.name);
                         });

// The user renames a synced folder and deletes one of its files, and the
// engine learns of both from a new reading of the disk: a start after a
// stop, or a rebuild (push notices missed) that lists the disk before the
// watcher's records of the rename and the delete are carried out. The
// folder goes to its new name on the server, and the delete with it, as it
// would have while running; the watcher's records, told after, find both
// done. Unless another client wrote a newer version of the file meanwhile:
// that one is kept, and comes down at the new name.
struct DeletedRoad {
  const char* name;
  bool stopped;  // the engine is stopped meanwhile (else a rebuild reads the disk first)
  bool theirs;   // another client wrote a newer version of the deleted file
};
void PrintTo(const DeletedRoad& road, std::ostream* os) { *os << road.name; }

class DeletedInRenamedFolderTest : public KeptVersionsTest, public ::testing::WithParamInterface<DeletedRoad> {};

TEST_P(DeletedInRenamedFolderTest, TheDeleteGoesWithTheRenameUnlessTheServerHoldsANewerVersion) {
  const DeletedRoad& road = GetParam();
  // A delete goes to the server without a question.
  ASSERT_TRUE(SetNotShowDeleteWarning(1));
  const std::u16string box(kBox);
  synctest::Put(box + u"\\b.txt", "synced, then deleted here");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, (box + u"\\b.txt").c_str()) == 0; }));
  if (road.stopped) synctest::ReleaseAndWait(mgr);
  const std::string theirs = "the other client's newer version";
  if (road.theirs) {
    ASSERT_TRUE(UploadAsOtherClient("/Box", "b.txt", theirs, IsoNow(2)));
  }
  const std::u16string renamed = std::u16string(kRoot) + u"\\. Personal_Root\\Renamed";
  std::filesystem::rename(synctest::Host(box), synctest::Host(renamed));
  std::filesystem::remove(synctest::Host(renamed + u"\\b.txt"));
  if (road.stopped) {
    synctest::StartMonitoring(ctrl, kRoot, 6, &mgr);
    if (HasFatalFailure()) return;
  } else {
    // The rebuild has read the disk and waits for the server while the
    // watcher's records (told after its quiet second) are queued behind it.
    ASSERT_TRUE(server->AddGate(qbx::drivetest::Gate{.path = "/sync/updateList", .count = 1}));
    mgr->RequestRebuild();
    ASSERT_TRUE(server->WaitHeld(1));
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(server->OpenGates());
  }

  const auto localB = [&] {
    std::error_code ec;
    return std::filesystem::exists(synctest::Host(renamed + u"\\b.txt"), ec) ||
           std::filesystem::exists(synctest::Host(box), ec);
  };
  const auto sides = [&] {
    std::string s;
    for (const char* p : {"/Box/b.txt", "/Renamed/b.txt", "/Renamed/a.txt"}) {
      const auto c = ServerContent(p);
      s += std::string("server ") + p + ": " + (c ? *c : "none") + "; ";
    }
    return s + "local Renamed\\b.txt or Box: " + (localB() ? "there" : "none");
  };
  EXPECT_TRUE(WaitUntil([&] { return ServerContent("/Renamed/a.txt") == "the version both sides had"; }, 30s))
      << sides();
  // The file that stayed in sync went with the folder, nothing more: no
  // conflict over it, no copy of it beside it.
  const auto entries = [&] {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(synctest::Host(renamed), ec))
      names.insert(e.path().filename().string());
    return names;
  };
  if (road.theirs) {
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::error_code ec;
          return ServerContent("/Renamed/b.txt") == theirs &&
                 std::filesystem::file_size(synctest::Host(renamed + u"\\b.txt"), ec) == theirs.size() && !ec;
        },
        30s))
        << sides();
    EXPECT_EQ(entries(), (std::set<std::string>{"a.txt", "b.txt"}));
    return;
  }
  EXPECT_TRUE(WaitUntil(
      [&] { return !server->KeyOf("kim", "/Renamed/b.txt") && !server->KeyOf("kim", "/Box") && !localB(); }, 30s))
      << sides();
  // And it stays gone: nothing brings it back on either side.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(server->KeyOf("kim", "/Renamed/b.txt").has_value()) << sides();
  EXPECT_FALSE(localB()) << sides();
  EXPECT_EQ(entries(), std::set<std::string>{"a.txt"});
  EXPECT_EQ(synctest::Slurp(renamed + u"\\a.txt"), "the version both sides had");
}

INSTANTIATE_TEST_SUITE_P(Roads, DeletedInRenamedFolderTest,
                         ::testing::Values(DeletedRoad{"WhileStopped", true, false},
                                           DeletedRoad{"WhileStoppedTheirsNewer", true, true},
                                           DeletedRoad{"BeforeARebuild", false, false},
                                           DeletedRoad{"BeforeARebuildTheirsNewer", false, true}),
                         [](const ::testing::TestParamInfo<DeletedRoad>& info) {
                           return std::string(info.param.name);
                         });

// The user's edit of a synced file goes up over the version the engine saw.
// Between the upload's look at that version and its upload check, another
// client renamed the file away and put a new file of the same name in its
// place. The upload does not replace that file: the other client's file
// stays at the name and comes down here, the user's edit goes up beside it
// under a backup name, and the renamed file keeps what it held.
TEST_F(KeptVersionsTest, EditGoesUpBesideAFileAnotherClientPutAtItsNameDuringItsUpload) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string theirs = "the other client's new file of that name";
  const std::string mine = "the user's edit of the file";
  const std::u16string box(kBox);
  ASSERT_TRUE(server->AddGate({.route = "checkUploadRequest", .count = 1}));
  synctest::Put(box + u"\\a.txt", mine);
  ASSERT_TRUE(server->WaitHeld(1));
  ASSERT_TRUE(RenameAsOtherClient("/Box/a.txt", "b.txt"));
  ASSERT_TRUE(UploadAsOtherClient("/Box", "a.txt", theirs, IsoNow(2)));
  ASSERT_TRUE(server->OpenGates());

  // The user's edit, on the server under the name it has here.
  const auto mineUpBeside = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(synctest::Host(box), ec)) {
      const std::string name = e.path().filename().string();
      if (name != "a.txt" && synctest::Slurp(box + u"\\" + plat::Utf8To16(name)) == mine &&
          ServerContent("/Box/" + name) == mine)
        return true;
    }
    return false;
  };
  const auto sides = [&] {
    std::string s;
    for (const std::string& p : {std::string("/Box/a.txt"), std::string("/Box/b.txt")}) {
      const auto c = ServerContent(p);
      s += "server " + p + ": " + (c ? *c : "none") + "; ";
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(synctest::Host(box), ec))
      s += "local " + e.path().filename().string() + "; ";
    return s;
  };
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        return ServerContent("/Box/a.txt") == theirs &&
               std::filesystem::file_size(synctest::Host(box + u"\\a.txt"), ec) == theirs.size() && !ec &&
               mineUpBeside();
      },
      30s))
      << sides();
  EXPECT_EQ(ServerContent("/Box/b.txt"), "the version both sides had") << sides();
}

// Another client's version of the file lands while the user's upload waits
// for the answer of its upload check, after the decision and before the
// body (a slow network makes that seconds): the upload replaces nothing it
// did not see. The other client's version stays on the server and comes
// down; the user's edit goes up beside it under a backup name.
TEST_F(KeptVersionsTest, AnotherClientsVersionLandingDuringTheUploadCheckIsKept) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string theirs = "the other client's newer version of the file";
  const std::string mine = "the user's edit";
  const std::u16string box(kBox);
  ASSERT_TRUE(server->AddGate({.route = "checkUploadRequest", .count = 1}));
  synctest::Put(box + u"\\a.txt", mine);
  ASSERT_TRUE(server->WaitHeld(1));
  ASSERT_TRUE(UploadAsOtherClient("/Box", "a.txt", theirs, IsoNow(2)));
  ASSERT_TRUE(server->OpenGates());

  const auto mineUpBeside = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(synctest::Host(box), ec)) {
      const std::string name = e.path().filename().string();
      if (name != "a.txt" && synctest::Slurp(box + u"\\" + plat::Utf8To16(name)) == mine &&
          ServerContent("/Box/" + name) == mine)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        return ServerContent("/Box/a.txt") == theirs &&
               std::filesystem::file_size(synctest::Host(box + u"\\a.txt"), ec) == theirs.size() && !ec &&
               mineUpBeside();
      },
      30s))
      << "server /Box/a.txt: " << ServerContent("/Box/a.txt").value_or("none");
}

// The user's save of a synced file is refused (the drive is full), and the
// program is stopped; meanwhile the user deletes the file or its folder, or
// moves the folder, and in one road another client first writes its own
// version of the file. The start finds the file gone from its place here: the version
// the server holds is the one both sides had, and it goes from the server as
// the user's delete or move says (brought back down, the file came back at
// the old place). Another client's version that this side never saw wins
// over the delete and comes down.
struct GoneRoad {
  const char* name;
  enum Gone { kFileDeleted, kFolderDeleted, kFolderMoved } gone;
  bool theirs;  // another client writes its version before the file goes
};
void PrintTo(const GoneRoad& road, std::ostream* os) { *os << road.name; }

class RefusedSaveGoneTest : public KeptVersionsTest, public ::testing::WithParamInterface<GoneRoad> {};

TEST_P(RefusedSaveGoneTest, TheFileGoneHereDoesNotComeBackAtItsOldPlace) {
  const GoneRoad& road = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::u16string box(kBox);
  const std::u16string file = box + u"\\a.txt";
  const std::string refused = "the save the full drive refused";
  std::this_thread::sleep_for(1100ms);  // the save told apart from the synced version by its time as well
  for (const char* route : {"checkUploadRequest", "UploadRequest"})
    ASSERT_TRUE(server->SetFault(Fault{.route = route, .status = 507, .errorForm = "description",
                                       .errorCode = "EXCEED_CAPACITY", .errorText = "the drive is full"}));
  synctest::Put(file, refused);
  ASSERT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, file.c_str()) == 1; }, 30s))
      << "the refusal was not booked: row " << synctest::RowState(ctrl, file.c_str());
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_transFileList.GetCount() == 0; }, 30s));
  synctest::ReleaseAndWait(mgr);
  ASSERT_TRUE(server->ClearFaults());
  ASSERT_EQ(ServerContent("/Box/a.txt"), "the version both sides had");

  const std::u16string moved = u"C:\\Sync\\. Personal_Root\\Moved";
  const std::string theirs = "the other client's version";
  if (road.theirs) {
    ASSERT_TRUE(UploadAsOtherClient("/Box", "a.txt", theirs, IsoNow(2)));
  }
  if (road.gone == GoneRoad::kFolderMoved)
    std::filesystem::rename(synctest::Host(box), synctest::Host(moved));
  else if (road.gone == GoneRoad::kFolderDeleted)
    std::filesystem::remove_all(synctest::Host(box));
  else
    std::filesystem::remove(synctest::Host(file));
  synctest::StartMonitoring(ctrl, kRoot, 6, &mgr);
  if (HasFatalFailure()) return;

  const auto sides = [&] {
    std::string s;
    for (const char* p : {"/Box/a.txt", "/Moved/a.txt"}) s += std::string("server ") + p + ": " + ServerContent(p).value_or("none") + "; ";
    return s + "local a.txt: " + (synctest::Exists(file) ? "there" : "none");
  };
  const auto settled = [&] {
    return mgr->m_pJobQueue->GetSize() == 0 && mgr->m_transFileList.GetCount() == 0;
  };
  if (road.theirs) {
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::error_code ec;
          return ServerContent("/Box/a.txt") == theirs &&
                 std::filesystem::file_size(synctest::Host(file), ec) == theirs.size() && !ec;
        },
        30s))
        << "the other client's version did not come down: " << sides();
    return;
  }
  if (road.gone == GoneRoad::kFolderMoved) {
    EXPECT_TRUE(WaitUntil([&] { return ServerContent("/Moved/a.txt") == refused; }, 30s)) << sides();
  }
  EXPECT_TRUE(WaitUntil([&] { return !server->KeyOf("kim", "/Box/a.txt").has_value() && settled(); }, 30s))
      << "the file gone here stays on the server: " << sides();
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(synctest::Exists(file)) << "the file came back at its old place: " << sides();
  EXPECT_FALSE(server->KeyOf("kim", "/Box/a.txt").has_value()) << sides();
  if (road.gone == GoneRoad::kFolderMoved) {
    EXPECT_EQ(synctest::Slurp(moved + u"\\a.txt"), refused);
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, RefusedSaveGoneTest,
                         ::testing::Values(GoneRoad{"FileDeleted", GoneRoad::kFileDeleted, false},
                                           GoneRoad{"FolderDeleted", GoneRoad::kFolderDeleted, false},
                                           GoneRoad{"FolderMoved", GoneRoad::kFolderMoved, false},
                                           GoneRoad{"TheirVersionThenFileDeleted", GoneRoad::kFileDeleted, true}),
                         [](const ::testing::TestParamInfo<GoneRoad>& info) { return std::string(info.param.name); });

// A new file here whose upload the full drive refused, and then another
// client's file of the same name on the server (told by a push notice, or
// found by the next start): both are kept, the user's under a backup name
// beside the other client's, which comes down under its own name; neither
// replaces the other.
class RefusedNewFileBesideTheirsTest : public KeptVersionsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RefusedNewFileBesideTheirsTest, BothAreKept) {
  const bool restart = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start());
  // The user's answer to a conflict keeps both versions.
  CHVOSyncCtrlTestAccess::RememberPlainAnswer(ctrl, CONFLICT_SOLUTION_BACKUP);
  const std::u16string box(kBox);
  const std::u16string file = box + u"\\new.bin";
  const std::string mine = "the user's new file the full drive refused";
  for (const char* route : {"checkUploadRequest", "UploadRequest"})
    ASSERT_TRUE(server->SetFault(Fault{.route = route, .status = 507, .errorForm = "description",
                                       .errorCode = "EXCEED_CAPACITY", .errorText = "the drive is full"}));
  synctest::Put(file, mine);
  ASSERT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, file.c_str()) == 1; }, 30s))
      << "the refusal was not booked: row " << synctest::RowState(ctrl, file.c_str());
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_transFileList.GetCount() == 0; }, 30s));
  if (restart) synctest::ReleaseAndWait(mgr);
  ASSERT_TRUE(server->ClearFaults());
  const std::string theirs = "the other client's file of that name";
  ASSERT_TRUE(UploadAsOtherClient("/Box", "new.bin", theirs, IsoNow(2)));
  if (restart) {
    synctest::StartMonitoring(ctrl, kRoot, 6, &mgr);
    if (HasFatalFailure()) return;
  } else {
    PushNoticeOf(mgr, u"\\. Personal_Root\\Box");
  }

  // The names here whose bytes are the user's, and whether the server holds
  // them under one of those names.
  const auto mineKept = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(synctest::Host(box), ec)) {
      const std::string name = e.path().filename().string();
      if (synctest::Slurp(box + u"\\" + plat::Utf8To16(name)) == mine && ServerContent("/Box/" + name) == mine)
        return true;
    }
    return false;
  };
  const auto sides = [&] {
    std::string s = "server /Box/new.bin: " + ServerContent("/Box/new.bin").value_or("none") + "; ";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(synctest::Host(box), ec)) {
      const std::string name = e.path().filename().string();
      s += "local " + name + " (" + std::to_string(std::filesystem::file_size(e.path(), ec)) + " bytes), server " +
           ServerContent("/Box/" + name).value_or("none") + "; ";
    }
    return s;
  };
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        return ServerContent("/Box/new.bin") == theirs &&
               std::filesystem::file_size(synctest::Host(file), ec) == theirs.size() && !ec && mineKept();
      },
      30s))
      << sides();
}

INSTANTIATE_TEST_SUITE_P(Roads, RefusedNewFileBesideTheirsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "FoundByTheStart" : "ToldByAPushNotice");
                         });

// The user moves a synced file to another folder (and edits it) while the
// program is stopped; meanwhile another client deletes the server's copy
// and makes a new file of its own at the old name. The start finds the file
// at its new place, its placeholder still naming the old one: the server's
// file at the old name is another than the one the user moved, and it is
// not taken along by the move. It stays there and comes down here; the
// user's file goes up at its new name. Taken for the moved file's copy, it
// went to the new name and the user's bytes went up over it: lost.
TEST_F(KeptVersionsTest, AMoveFoundAtTheStartLeavesAnotherClientsNewFileAtTheOldName) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::u16string old = std::u16string(kBox) + u"\\a.txt";
  const std::u16string moved = std::u16string(kOther) + u"\\a.txt";
  const auto syncedKey = server->KeyOf("kim", "/Box/a.txt");
  ASSERT_TRUE(syncedKey);
  synctest::ReleaseAndWait(mgr);
  std::filesystem::rename(synctest::Host(old), synctest::Host(moved));
  const std::string mine = "the user's edit after the move";
  synctest::Put(moved, mine);
  const auto deleted = server->Call("GET", "/rl/11/file/delete.api?resourceKey=" + *syncedKey, Headers("text/plain"), "");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  const std::string theirs = "the other client's new file";
  ASSERT_TRUE(UploadAsOtherClient("/Box", "a.txt", theirs, IsoNow(2)));
  ASSERT_NE(server->KeyOf("kim", "/Box/a.txt"), syncedKey);
  synctest::StartMonitoring(ctrl, kRoot, 6, &mgr);
  if (HasFatalFailure()) return;

  const auto sides = [&] {
    std::string s;
    for (const char* p : {"/Box/a.txt", "/Other/a.txt"})
      s += std::string("server ") + p + ": " + ServerContent(p).value_or("none") + "; ";
    for (const std::u16string& p : {old, moved}) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(synctest::Host(p), ec);
      s += "local " + plat::Utf16To8(p) + ": " + (ec ? std::string("none") : std::to_string(size)) + " bytes; ";
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(synctest::Host(kOther), ec))
      s += "in Other: " + e.path().filename().string() + "; ";
    return s;
  };
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        return ServerContent("/Box/a.txt") == theirs && ServerContent("/Other/a.txt") == mine &&
               std::filesystem::file_size(synctest::Host(old), ec) == theirs.size() && !ec;
      },
      30s))
      << sides();
  EXPECT_EQ(synctest::Slurp(moved), mine) << sides();
}


}  // namespace

namespace {

// Another client writes a newer version of a synced file two folders deep;
// before the watcher tells of it, the user moves the outer folder, and the
// inner one out of it (after the outer's move, or before it), or only the
// outer one. The push notice of the file's folder finds that folder gone
// here and brings nothing down; the moves then go to the server, which
// carries the other client's version along to the inner folder's new
// place. That version is not lost: it comes down here (the user's copy,
// unchanged since its last sync, gives way), and a start after that keeps
// it on the server as well.
struct NestedMove {
  const char* name;
  enum Order { kOuterThenInner, kInnerThenOuter, kOuterOnly } order;
};
void PrintTo(const NestedMove& road, std::ostream* os) { *os << road.name; }

class NestedMoveTest : public KeptVersionsTest, public ::testing::WithParamInterface<NestedMove> {};

TEST_P(NestedMoveTest, TheOtherClientsNewerVersionComesDownAtTheInnerFoldersNewPlace) {
  const NestedMove& road = GetParam();
  const std::u16string sub = std::u16string(kBox) + u"\\Sub";
  std::filesystem::create_directories(synctest::Host(sub));
  synctest::Put(sub + u"\\a.txt", "the version both sides had");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitUntil([&] { return synctest::RowState(ctrl, (sub + u"\\a.txt").c_str()) == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_pJobQueue->GetSize() == 0 && mgr->m_transFileList.GetCount() == 0; }));

  const std::string theirs = "the other client's newer version, longer than the synced one";
  ASSERT_TRUE(UploadAsOtherClient("/Box/Sub", "a.txt", theirs, IsoNow(2)));
  const std::u16string moved = u"C:\\Sync\\. Personal_Root\\Moved";
  const std::u16string out = u"C:\\Sync\\. Personal_Root\\Sub";
  if (road.order == NestedMove::kInnerThenOuter) {
    std::filesystem::rename(synctest::Host(sub), synctest::Host(out));
    std::filesystem::rename(synctest::Host(kBox), synctest::Host(moved));
  } else {
    std::filesystem::rename(synctest::Host(kBox), synctest::Host(moved));
    if (road.order == NestedMove::kOuterThenInner)
      std::filesystem::rename(synctest::Host(moved + u"\\Sub"), synctest::Host(out));
  }
  PushNoticeOf(mgr, u"\\. Personal_Root\\Box\\Sub");

  const bool outerOnly = road.order == NestedMove::kOuterOnly;
  const std::string at = outerOnly ? "/Moved/Sub" : "/Sub";
  const std::u16string file = (outerOnly ? moved + u"\\Sub" : out) + u"\\a.txt";
  const auto sides = [&] {
    std::string s;
    for (const char* p : {"/Box/Sub/a.txt", "/Moved/Sub/a.txt", "/Sub/a.txt"})
      s += std::string("server ") + p + ": " + ServerContent(p).value_or("none") + "; ";
    std::error_code ec;
    const auto size = std::filesystem::file_size(synctest::Host(file), ec);
    return s + "local " + plat::Utf16To8(file) + ": " + (ec ? std::string("none") : std::to_string(size)) + " bytes";
  };
  // Its placeholder here (of the size of that version), or its bytes.
  const auto kept = [&] {
    std::error_code ec;
    return ServerContent(at + "/a.txt") == theirs &&
           std::filesystem::file_size(synctest::Host(file), ec) == theirs.size() && !ec;
  };
  ASSERT_TRUE(WaitUntil([&] { return server->KeyOf("kim", at).has_value(); }, 30s)) << "moves not sent: " << sides();
  EXPECT_TRUE(WaitUntil(kept, 30s)) << "the other client's version did not come down: " << sides();

  synctest::ReleaseAndWait(mgr);
  synctest::StartMonitoring(ctrl, kRoot, 6, &mgr);
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_pJobQueue->GetSize() == 0 && mgr->m_transFileList.GetCount() == 0; }));
  EXPECT_EQ(ServerContent(at + "/a.txt"), theirs) << "the start sent the old copy over it: " << sides();
  EXPECT_TRUE(kept()) << sides();
}

INSTANTIATE_TEST_SUITE_P(Roads, NestedMoveTest,
                         ::testing::Values(NestedMove{"OuterThenInner", NestedMove::kOuterThenInner},
                                           NestedMove{"InnerThenOuter", NestedMove::kInnerThenOuter},
                                           NestedMove{"OuterOnly", NestedMove::kOuterOnly}),
                         [](const ::testing::TestParamInfo<NestedMove>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Another client writes a newer version of a synced file; before the
// watcher tells of it, the user moves the file's folder into another one
// and makes a new folder of the old name. The push notice of the old
// folder finds that new folder standing there and brings nothing down; the
// move then goes to the server, which carries the other client's version
// along. That version is not lost: it comes down at the new place (the
// user's copy, unchanged since its last sync, gives way: it is no version
// of the user's own, and neither goes up over theirs nor stands beside it
// as a conflict copy), and a start after that keeps it on the server as
// well.
TEST_F(KeptVersionsTest, TheOtherClientsVersionComesDownWhereAnotherFolderTookTheMovedOnesName) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_pJobQueue->GetSize() == 0 && mgr->m_transFileList.GetCount() == 0; }));

  const std::string theirs = "the other client's newer version, longer than the synced one";
  ASSERT_TRUE(UploadAsOtherClient("/Box", "a.txt", theirs, IsoNow(2)));
  const std::u16string moved = std::u16string(kOther) + u"\\Box";
  std::filesystem::rename(synctest::Host(kBox), synctest::Host(moved));
  std::filesystem::create_directories(synctest::Host(kBox));
  PushNoticeOf(mgr, u"\\. Personal_Root\\Box");

  const std::u16string file = moved + u"\\a.txt";
  const auto sides = [&] {
    std::string s;
    for (const char* p : {"/Box/a.txt", "/Other/Box/a.txt"})
      s += std::string("server ") + p + ": " + ServerContent(p).value_or("none") + "; ";
    std::error_code ec;
    const auto size = std::filesystem::file_size(synctest::Host(file), ec);
    return s + "local " + plat::Utf16To8(file) + ": " + (ec ? std::string("none") : std::to_string(size)) + " bytes";
  };
  // Its placeholder here (of the size of that version), or its bytes.
  const auto kept = [&] {
    std::error_code ec;
    return ServerContent("/Other/Box/a.txt") == theirs &&
           std::filesystem::file_size(synctest::Host(file), ec) == theirs.size() && !ec;
  };
  ASSERT_TRUE(WaitUntil([&] { return server->KeyOf("kim", "/Other/Box").has_value(); }, 30s))
      << "move not sent: " << sides();
  EXPECT_TRUE(WaitUntil(kept, 30s)) << "the other client's version did not come down: " << sides();
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_pJobQueue->GetSize() == 0 && mgr->m_transFileList.GetCount() == 0; }));
  // The unchanged copy was weighed against the synced version, not sent.
  for (const auto& entry : std::filesystem::directory_iterator(synctest::Host(moved))) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name, "a.txt") << "a copy beside it: " << sides();
    EXPECT_TRUE(name == "a.txt" || !server->KeyOf("kim", "/Other/Box/" + name).has_value()) << name;
  }

  synctest::ReleaseAndWait(mgr);
  synctest::StartMonitoring(ctrl, kRoot, 6, &mgr);
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(WaitUntil([&] { return mgr->m_pJobQueue->GetSize() == 0 && mgr->m_transFileList.GetCount() == 0; }));
  EXPECT_EQ(ServerContent("/Other/Box/a.txt"), theirs) << "the start sent the old copy over it: " << sides();
  EXPECT_TRUE(kept()) << sides();
}

}  // namespace
