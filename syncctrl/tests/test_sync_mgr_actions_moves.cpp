// Moves and renames against the drive service stand-in and on real files:
// the server roads (a target folder the tree does not hold, holds without
// a key or holds blocked; a move that also renames, with either request
// failing; a file moved onto a path the tree holds; a limit of the service;
// a name the server has already), the local roads (onto an unsynced and a
// synced file, a folder onto a folder, a file another program holds open,
// an error the second try cannot mend), the ".re" names of the copy that
// keeps a locked source, the refused schedules, the converted-delete
// filter, and the owed reload of a folder a file moves out of.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <set>
#include <thread>

#include "LocalDeleteManager.h"
#include "SyncRootRegistry.h"
#include "actions_support.h"
#include "plat/fault_testing.h"
#include "plat/wcase.h"
#include "running_manager_support.h"
#include "sockmgr_fixture.h"

namespace {

using namespace acttest;
using ctltest::Fault;

class Moves : public socktest::SockMgrTest, public ActionsWorld {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    Init(false);
    personal->SetServerResourceKey(u"kroot");
    docs->SetServerResourceKey(WKey("kim:/Docs"));
    other = Synced(personal, u"Other", WKey("kim:/Other"));
    fs::create_directories(synctest::Host(other->GetLocalPath()));
    mgr->m_spSockMgr = std::make_shared<CSockMgr>(mgr.get(), 1);
    ASSERT_EQ(mgr->m_spSockMgr->Initialize(&login, 0, nullptr), 1);
    ASSERT_TRUE(server->ClearRequests());
  }
  void TearDown() override {
    plat::ClearFileFaults();
    Fini(false);
    socktest::SockMgrTest::TearDown();
  }
  int Count(const std::string& route) {
    int n = 0;
    for (auto& r : Seen()) n += r.route == route;
    return n;
  }
  // The requests began with the held item's delete, then `then`.
  void ExpectDeleteFirstThen(const std::string& then) {
    const auto routes = Routes();
    ASSERT_GE(routes.size(), 2u);
    EXPECT_EQ(routes[0], "cmdDelete");
    EXPECT_EQ(routes[1], then);
  }
  std::vector<std::string> Routes() {
    std::vector<std::string> out;
    for (auto& r : Seen())
      if (!r.route.empty()) out.push_back(r.route);
    return out;
  }
  // The server's a.txt of Docs, moved or renamed on the local side already.
  CMergeFile* ServerMove(SCHEDULE schedule, const std::u16string& newName, const std::u16string& destination) {
    synctest::Put(Docs() + u"\\a.txt", "local");
    CMergeFile* f = Scheduled(docs, u"a.txt", schedule, true, true, 11, kT);
    f->SetServerResourceKey(WKey("kim:/Docs/a.txt"));
    const int32_t kind = schedule == SCHEDULE_RENAME_SERVER ? kMoveRecordRename : kMoveRecordMove;
    EXPECT_TRUE(f->SetMoveRenameInfo(newName, destination, kind, false));
    return f;
  }
  CMergeFile* LocalRename(const std::u16string& name, const std::u16string& newName, const std::string& content) {
    CMergeFile* f = Scheduled(docs, name, SCHEDULE_RENAME_LOCAL, true, true, static_cast<int64_t>(content.size()), kT);
    synctest::Put(f->GetLocalPath(), content);
    EXPECT_TRUE(f->SetMoveRenameInfo(newName, u"", kMoveRecordRename, true));
    return f;
  }
  std::vector<std::string> NamesIn(const std::u16string& folder) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(synctest::Host(folder))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  CMergeDir* other = nullptr;
};

// A target folder the move cannot name on the server: refused, no request.
TEST_F(Moves, AServerMoveIntoAFolderWithoutAUsableKeySendsNothing) {
  CMergeDir* keyless = Synced(personal, u"NoKey", u"");
  keyless->SetServerResourceKey(u"");
  CMergeDir* blocked = Synced(personal, u"Blocked", WKey("kim:/Other"));
  blocked->SetLastResult(2);
  for (const char16_t* destination :
       {u"\\. Personal_Root\\Nowhere", u"\\. Personal_Root\\NoKey", u"\\. Personal_Root\\Blocked"}) {
    SCOPED_TRACE(plat::Utf16To8(destination));
    CMergeFile* f = ServerMove(SCHEDULE_MOVE_SERVER, u"a.txt", destination);
    EXPECT_EQ(mgr->SyncMoveFileAndDir(f, 3), SYNC_RES_PARENT_NOT_EXIST);
    EXPECT_EQ(f->GetSyncState(), FILE_SYNC_FAIL);
    EXPECT_TRUE(Routes().empty());
    f->ReleaseMoveRenameInfo();
    docs->DeleteChild(u"a.txt");
  }
}

TEST_F(Moves, TargetNamesThatNameNoItemAreRefused) {
  for (const char16_t* name : {u"", u".", u"..", u"a:b"}) {
    CMergeFile* f = ServerMove(SCHEDULE_RENAME_SERVER, name, u"");
    EXPECT_EQ(static_cast<int32_t>(mgr->SyncMoveFileAndDir(f, 3)), 0x80011);
    EXPECT_EQ(f->GetSyncState(), FILE_SYNC_FAIL);
    f->ReleaseMoveRenameInfo();
    f->GetParent()->DeleteChild(f->GetName());
  }
  EXPECT_TRUE(Routes().empty());
}

// A move that also renames: the move under the current name, then the
// rename. A refused move sends no rename; a failing rename is tried again
// alone, the move is not sent a second time.
TEST_F(Moves, AMoveThatRenamesSendsTwoRequestsAndARetrySendsOnlyWhatIsLeft) {
  ASSERT_TRUE(server->SetFault(Fault{.route = "moveRequest", .status = 400}));
  CMergeFile* f = ServerMove(SCHEDULE_MOVE_SERVER, u"b.txt", u"\\. Personal_Root\\Other");
  EXPECT_NE(mgr->SyncMoveFileAndDir(f, 3), SYNC_RES_SUCCESS);
  EXPECT_EQ(Count("moveRequest"), 3);
  EXPECT_EQ(Count("renameRequest"), 0);
  EXPECT_TRUE(server->KeyOf("kim", "/Docs/a.txt"));
  // The post-processing hangs the item where the local side put it.
  f->ReleaseMoveRenameInfo();
  f->GetParent()->DeleteChild(f->GetName());

  ASSERT_TRUE(server->ClearFaults());
  ASSERT_TRUE(server->ClearRequests());
  ASSERT_TRUE(server->SetFault(Fault{.route = "renameRequest", .count = 1, .status = 500}));
  f = ServerMove(SCHEDULE_MOVE_SERVER, u"b.txt", u"\\. Personal_Root\\Other");
  mgr->SyncMoveFileAndDir(f, 3);
  EXPECT_EQ(Count("moveRequest"), 1);
  EXPECT_EQ(Count("renameRequest"), 2);
  EXPECT_TRUE(server->KeyOf("kim", "/Other/b.txt"));
  EXPECT_FALSE(server->KeyOf("kim", "/Docs/a.txt"));
  EXPECT_FALSE(server->KeyOf("kim", "/Other/a.txt"));
}

// A move that renames, refused at the rename (another client's file holds
// the new name in the target folder, unknown here): the move done already
// is sent back, and the server holds the file at its old path again. Left
// half way, it stood in the target folder under its old name, where no row
// named it, and the next listing brought it down again there.
TEST_F(Moves, AMoveRefusedAtItsRenameIsSentBack) {
  const auto o = server->KeyOf("kim", "/Other/o.txt");
  ASSERT_TRUE(o);
  ASSERT_EQ(mgr->m_spSockMgr->MoveItem(u"\\. Personal_Root\\Other\\o.txt", u"\\. Personal_Root\\Other\\b.txt", 0,
                                       kMoveRecordRename, Utf8ToWide(*o), WKey("kim:/Other"), u"b.txt"),
            0);
  ASSERT_TRUE(server->ClearRequests());
  CMergeFile* f = ServerMove(SCHEDULE_MOVE_SERVER, u"b.txt", u"\\. Personal_Root\\Other");
  EXPECT_NE(mgr->SyncMoveFileAndDir(f, 3), SYNC_RES_SUCCESS);
  EXPECT_GE(Count("renameRequest"), 1);
  EXPECT_EQ(server->KeyOf("kim", "/Docs/a.txt").value_or(""), plat::Utf16To8(WKey("kim:/Docs/a.txt")));
  EXPECT_FALSE(server->KeyOf("kim", "/Other/a.txt")) << "the file was left half way, under its old name";
  EXPECT_EQ(server->KeyOf("kim", "/Other/b.txt"), o);
}

// A folder the tree holds under another letter case than the server's name
// (folders read back from the database keep its lower-cased names), moved
// into another folder under its own name: one move. Sent with the tree's
// name as the current one, the server's side took the move for a rename in
// place: reported done while the folder stayed where it was.
TEST_F(Moves, AFolderHeldUnderALowerCasedNameIsMovedNotRenamedInPlace) {
  personal->DeleteChild(u"Other");
  CMergeDir* stored = Synced(personal, u"other", WKey("kim:/Other"));
  Schedule(stored, SCHEDULE_MOVE_SERVER);
  ASSERT_TRUE(stored->SetMoveRenameInfo(u"Other", u"\\. Personal_Root\\Docs", kMoveRecordMove, false));
  EXPECT_EQ(mgr->SyncMoveFileAndDir(stored, 3), SYNC_RES_SUCCESS);
  EXPECT_EQ(Count("moveRequest"), 1);
  EXPECT_EQ(Count("renameRequest"), 0);
  const auto moved = server->KeyOf("kim", "/Docs/Other");
  ASSERT_TRUE(moved) << "the folder was not moved on the server";
  EXPECT_EQ(Utf8ToWide(*moved), WKey("kim:/Other"));
  EXPECT_FALSE(server->KeyOf("kim", "/Other"));
}

// A move that renames into a folder that holds the moving file's current
// name: the rename goes first, in the source folder, then the move under
// the new name (the other order is refused by the server); the file of that
// name in the target folder stays.
TEST_F(Moves, AMoveThatRenamesIntoAFolderHoldingTheCurrentNameRenamesFirst) {
  const auto o = server->KeyOf("kim", "/Other/o.txt");
  ASSERT_TRUE(o);
  ASSERT_EQ(mgr->m_spSockMgr->MoveItem(u"\\. Personal_Root\\Other\\o.txt", u"\\. Personal_Root\\Other\\a.txt", 0,
                                       kMoveRecordRename, Utf8ToWide(*o), WKey("kim:/Other"), u"a.txt"),
            0);
  CMergeFile* held = Scheduled(other, u"a.txt", SCHEDULE_NO, true, true);
  held->SetServerResourceKey(Utf8ToWide(*o));
  ASSERT_TRUE(server->ClearRequests());
  CMergeFile* f = ServerMove(SCHEDULE_MOVE_SERVER, u"b.txt", u"\\. Personal_Root\\Other");
  EXPECT_EQ(mgr->SyncMoveFileAndDir(f, 3), SYNC_RES_SUCCESS);
  EXPECT_EQ(Routes(), (std::vector<std::string>{"renameRequest", "moveRequest"}));
  EXPECT_EQ(server->KeyOf("kim", "/Other/b.txt").value_or(""), plat::Utf16To8(WKey("kim:/Docs/a.txt")));
  EXPECT_EQ(server->KeyOf("kim", "/Other/a.txt"), o);
  EXPECT_FALSE(server->KeyOf("kim", "/Docs/a.txt"));
  EXPECT_FALSE(server->KeyOf("kim", "/Docs/b.txt"));
}

// A move that renames where the target folder holds the current name and
// the source folder the new one: neither order of the two requests can go
// (each is refused as a duplicate name, and the failed move forgot the
// server's file at its old path). The file passes through a name neither
// folder holds; both held files stay, nothing is left under the passing name.
TEST_F(Moves, AMoveThatRenamesBetweenFoldersHoldingBothNamesPassesThroughAFreeName) {
  const auto o = server->KeyOf("kim", "/Other/o.txt");
  const auto b = server->KeyOf("kim", "/Docs/b.bin");
  ASSERT_TRUE(o && b);
  ASSERT_EQ(mgr->m_spSockMgr->MoveItem(u"\\. Personal_Root\\Other\\o.txt", u"\\. Personal_Root\\Other\\a.txt", 0,
                                       kMoveRecordRename, Utf8ToWide(*o), WKey("kim:/Other"), u"a.txt"),
            0);
  Scheduled(other, u"a.txt", SCHEDULE_NO, true, true)->SetServerResourceKey(Utf8ToWide(*o));
  Scheduled(docs, u"b.bin", SCHEDULE_NO, true, true)->SetServerResourceKey(Utf8ToWide(*b));
  // A name the tree holds in the target folder is not passed through.
  Scheduled(other, u"b.moving.bin", SCHEDULE_NO, true, false);
  ASSERT_TRUE(server->ClearRequests());
  CMergeFile* f = ServerMove(SCHEDULE_MOVE_SERVER, u"b.bin", u"\\. Personal_Root\\Other");
  EXPECT_EQ(mgr->SyncMoveFileAndDir(f, 3), SYNC_RES_SUCCESS);
  EXPECT_EQ(Routes(), (std::vector<std::string>{"renameRequest", "moveRequest", "renameRequest"}));
  EXPECT_EQ(server->KeyOf("kim", "/Other/b.bin").value_or(""), plat::Utf16To8(WKey("kim:/Docs/a.txt")));
  EXPECT_EQ(server->KeyOf("kim", "/Other/a.txt"), o);
  EXPECT_EQ(server->KeyOf("kim", "/Docs/b.bin"), b);
  EXPECT_FALSE(server->KeyOf("kim", "/Docs/a.txt"));
  for (const char* passing : {"/Docs/b.moving.bin", "/Docs/b.moving-1.bin", "/Other/b.moving.bin", "/Other/b.moving-1.bin"})
    EXPECT_FALSE(server->KeyOf("kim", passing)) << passing;
}

// The tree holds a file at the target: it is deleted on the server first.
TEST_F(Moves, AFileMovedOntoAHeldPathDeletesThatItemFirst) {
  CMergeFile* held = Scheduled(other, u"o.txt", SCHEDULE_NO, true, true);
  held->SetServerResourceKey(WKey("kim:/Other/o.txt"));
  const auto oldKey = server->KeyOf("kim", "/Other/o.txt");
  ASSERT_TRUE(oldKey);
  CMergeFile* f = ServerMove(SCHEDULE_MOVE_SERVER, u"o.txt", u"\\. Personal_Root\\Other");
  mgr->SyncMoveFileAndDir(f, 3);
  ASSERT_NO_FATAL_FAILURE(ExpectDeleteFirstThen("moveRequest"));
  const auto now = server->KeyOf("kim", "/Other/o.txt");
  ASSERT_TRUE(now);
  EXPECT_NE(*now, *oldKey);
  EXPECT_EQ(Utf8ToWide(*now), WKey("kim:/Docs/a.txt"));
}

// A folder renamed onto the name of a synced folder the user removed just
// before (its removal dropped at the intake: the name stands on the disk
// again): that folder goes from the server first, with its rows, then the
// rename. A folder the disk never held in sync there (another client's, only
// listed) is not deleted: the server refuses the rename and nothing else goes.
class FolderOntoRemoved : public Moves {
 protected:
  // The user's rename on the disk: Docs removed, Other renamed to Docs; the
  // folder at Docs is the placeholder of the server key `key`.
  void OnDisk(const std::u16string& key) {
    fs::remove_all(synctest::Host(Docs()));
    fs::rename(synctest::Host(other->GetLocalPath()), synctest::Host(Docs()));
    FILE_EXTRA_INFO info;
    std::memset(&info, 0, sizeof info);
    key.copy(info.resourceKey, 259);
    info.rights = 7;
    HybridModule::Instance().ConvertToPlaceholder(Docs(), &info, false, 0);
    ASSERT_TRUE(HybridModule::Instance().IsPlaceHolder(Docs(), false));
  }
  SYNC_RES RenameOtherOntoDocs() {
    // The removed folder's rows, one below it.
    for (const std::u16string& local : {Docs(), Docs() + u"\\a.txt"}) {
      SYNC_LOG_INFO r;
      r.dir_flag = local == Docs() ? 1 : 0;
      local.copy(r.file_name, 1023);
      local.substr(std::u16string(kRoot).size()).copy(r.relative_path, 1023);
      EXPECT_EQ(db().SetSyncInfo(r), 0);
    }
    Schedule(other, SCHEDULE_RENAME_SERVER);
    EXPECT_TRUE(other->SetMoveRenameInfo(u"Docs", u"", kMoveRecordRename, false));
    return mgr->SyncMoveFileAndDir(other, 3);
  }
};

TEST_F(FolderOntoRemoved, ASyncedFolderThereIsDeletedFirst) {
  ASSERT_NO_FATAL_FAILURE(OnDisk(WKey("kim:/Other")));
  EXPECT_EQ(RenameOtherOntoDocs(), SYNC_RES_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(ExpectDeleteFirstThen("renameRequest"));
  const auto now = server->KeyOf("kim", "/Docs");
  ASSERT_TRUE(now);
  EXPECT_EQ(Utf8ToWide(*now), WKey("kim:/Other"));
  EXPECT_TRUE(server->KeyOf("kim", "/Docs/o.txt"));
  EXPECT_FALSE(server->KeyOf("kim", "/Docs/a.txt"));
  EXPECT_FALSE(server->KeyOf("kim", "/Other"));
  EXPECT_FALSE(RowOf(Docs() + u"\\a.txt")) << "a row left of the removed folder";
}

// Not deleted: a folder only listed there, or one the disk still shows as
// itself (its own placeholder at the name: what stands there is not what
// the user's rename made).
class FolderOntoHeld : public FolderOntoRemoved {
 protected:
  void ExpectNothingDeleted() {
    const auto oldDocs = server->KeyOf("kim", "/Docs");
    ASSERT_TRUE(oldDocs);
    EXPECT_NE(RenameOtherOntoDocs(), SYNC_RES_SUCCESS);
    EXPECT_EQ(Count("cmdDelete"), 0);
    EXPECT_EQ(server->KeyOf("kim", "/Docs"), oldDocs);
    EXPECT_TRUE(server->KeyOf("kim", "/Docs/a.txt"));
    EXPECT_TRUE(RowOf(Docs() + u"\\a.txt"));
  }
};

TEST_F(FolderOntoHeld, AFolderOnlyListedThereStays) {
  docs->SetExistsIn(kLog, false);
  ASSERT_NO_FATAL_FAILURE(OnDisk(WKey("kim:/Other")));
  ExpectNothingDeleted();
}

TEST_F(FolderOntoHeld, AFolderTheDiskStillShowsThereStays) {
  ASSERT_NO_FATAL_FAILURE(OnDisk(WKey("kim:/Docs")));
  ExpectNothingDeleted();
}

// The user removed Docs here, renamed Other onto its name and moved it on
// from there before the rename reached the server: the disk shows nothing at
// Docs, and the removal is told but not carried out (its delete question
// still to be answered, or the answer's job queued behind the rename).
// Holding only what was in sync here, Docs goes from the server first and
// the rename follows; what another client put there unseen keeps Docs (the
// server refuses the rename) while what was in sync there goes. A removal
// never told is no reason to delete anything.
class FolderOntoRemovalNotCarried : public FolderOntoHeld {
 protected:
  enum class Told { kNot, kQuestion, kAnswerQueued };
  void TearDown() override {
    CLocalDeleteManager::Instance().ClearAll();
    FolderOntoHeld::TearDown();
  }
  // Everything the server's folder `key` holds, booked in sync below `dir`
  // (a file with the row of the version the server lists), but `unseen`.
  void BookInSync(CMergeDir* dir, const std::u16string& key, const std::u16string& unseen) {
    CSockMgr::ItemList entries;
    ASSERT_EQ(mgr->m_spSockMgr->GetFileList(key, entries), 0);
    for (const stSERVER_FILE_ITEM& e : entries) {
      std::u16string name = e.path;
      while (!name.empty() && name.back() == u'/') name.pop_back();
      name = name.substr(name.find_last_of(u'/') + 1);
      if (name == unseen) continue;
      if (e.isFolder) {
        ASSERT_NO_FATAL_FAILURE(BookInSync(Synced(dir, name, e.resourceKey), e.resourceKey, unseen));
        continue;
      }
      plat::FileTime time = static_cast<plat::FileTime>(e.modifyTime);
      ASSERT_TRUE(plat::FileTimeToLocalFileTime(static_cast<plat::FileTime>(e.modifyTime), &time));
      const auto size = static_cast<int64_t>(e.size);
      CMergeFile* f = Scheduled(dir, name, SCHEDULE_NO, false, true, size, static_cast<int64_t>(time));
      f->SetSourceTimes(size, static_cast<int64_t>(time), kLog);
      f->SetServerResourceKey(e.resourceKey);
    }
  }
  void RemovedAndMovedOn(Told told, const std::u16string& unseen = u"") {
    ASSERT_NO_FATAL_FAILURE(BookInSync(docs, WKey("kim:/Docs"), unseen));
    fs::remove_all(synctest::Host(Docs()));
    fs::remove_all(synctest::Host(other->GetLocalPath()));
    const std::u16string removed = docs->GetRelativePath();
    if (told == Told::kQuestion) {
      CLocalDeleteManager::Instance().AddPaths(removed, mgr.get(), 0, 0);
      ASSERT_TRUE(CLocalDeleteManager::Instance().IsPathPending(removed));
    } else if (told == Told::kAnswerQueued) {
      JOB job;
      job.path = removed;
      job.kind = kChangeDeleted;
      job.folder = 1;
      ASSERT_EQ(mgr->m_pJobQueue->Push(job), 1);
    }
    ASSERT_TRUE(server->ClearRequests());
  }
  // What the server was asked to change (its listings left out).
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    for (const std::string& r : Routes())
      if (r != "resourceListRequest") out.push_back(r);
    return out;
  }
  void ExpectRemovedFolderGoesFirst() {
    EXPECT_EQ(RenameOtherOntoDocs(), SYNC_RES_SUCCESS);
    EXPECT_EQ(Changes(), (std::vector<std::string>{"cmdDelete", "renameRequest"}));
    const auto now = server->KeyOf("kim", "/Docs");
    ASSERT_TRUE(now);
    EXPECT_EQ(Utf8ToWide(*now), WKey("kim:/Other"));
    EXPECT_TRUE(server->KeyOf("kim", "/Docs/o.txt"));
    EXPECT_FALSE(server->KeyOf("kim", "/Docs/a.txt")) << "the removed folder's file came along into the renamed one";
    EXPECT_FALSE(server->KeyOf("kim", "/Other"));
  }
};

TEST_F(FolderOntoRemovalNotCarried, AllInSyncItGoesFirstWhileTheQuestionWaits) {
  ASSERT_NO_FATAL_FAILURE(RemovedAndMovedOn(Told::kQuestion));
  ExpectRemovedFolderGoesFirst();
}

TEST_F(FolderOntoRemovalNotCarried, AllInSyncItGoesFirstWhileTheAnswerIsQueued) {
  ASSERT_NO_FATAL_FAILURE(RemovedAndMovedOn(Told::kAnswerQueued));
  ExpectRemovedFolderGoesFirst();
}

TEST_F(FolderOntoRemovalNotCarried, AnotherClientsFileThereKeepsItAndWhatWasInSyncGoes) {
  ASSERT_NO_FATAL_FAILURE(RemovedAndMovedOn(Told::kQuestion, u"b.bin"));
  const auto oldDocs = server->KeyOf("kim", "/Docs");
  ASSERT_TRUE(oldDocs);
  EXPECT_NE(RenameOtherOntoDocs(), SYNC_RES_SUCCESS);
  EXPECT_EQ(server->KeyOf("kim", "/Docs"), oldDocs);
  EXPECT_TRUE(server->KeyOf("kim", "/Docs/b.bin")) << "another client's file went with the user's removal";
  EXPECT_FALSE(server->KeyOf("kim", "/Docs/a.txt")) << "a file the user removed stayed, to come back down";
  EXPECT_FALSE(server->KeyOf("kim", "/Docs/Sub"));
}

TEST_F(FolderOntoRemovalNotCarried, ARemovalNeverToldDeletesNothing) {
  ASSERT_NO_FATAL_FAILURE(RemovedAndMovedOn(Told::kNot));
  ExpectNothingDeleted();
}

// The user renamed a synced folder here onto a name another client had just
// given a folder of its own on the server (not listed here yet): the server
// refuses the rename, and the folder goes up anew into that one. Its copy at
// the old place is the one the user moved away: left there, it came down
// again beside the copy. What of it was in sync goes from the server, the
// folder whole when that is all it holds; a file there the tree never had
// (another client's) stays, in its folder. The folder at the name is
// untouched either way.
class FolderOntoTaken : public Moves {
 protected:
  SYNC_RES RenameOtherOntoTaken(bool fileInSync) {
    const auto rootKey = server->KeyOf("kim", "/");
    EXPECT_TRUE(rootKey);
    personal->SetServerResourceKey(Utf8ToWide(rootKey.value_or("")));
    std::u16string made;
    EXPECT_EQ(mgr->m_spSockMgr->CreateDirectory(u"\\. Personal_Root\\Taken", personal->GetServerResourceKey(), made),
              0);
    taken = server->KeyOf("kim", "/Taken");
    EXPECT_TRUE(taken);
    if (fileInSync) {
      // o.txt of Other, with the row of the version the server lists.
      CSockMgr::ItemList entries;
      EXPECT_EQ(mgr->m_spSockMgr->GetFileList(WKey("kim:/Other"), entries), 0);
      const std::u16string oKey = WKey("kim:/Other/o.txt");
      const auto listed = std::find_if(entries.begin(), entries.end(), [&](const stSERVER_FILE_ITEM& e) {
        return !e.isFolder && e.resourceKey == oKey;
      });
      EXPECT_NE(listed, entries.end());
      if (listed == entries.end()) return SYNC_RES_UNKNOWN;
      plat::FileTime time = static_cast<plat::FileTime>(listed->modifyTime);
      EXPECT_TRUE(plat::FileTimeToLocalFileTime(static_cast<plat::FileTime>(listed->modifyTime), &time));
      const auto size = static_cast<int64_t>(listed->size);
      CMergeFile* o = Scheduled(other, u"o.txt", SCHEDULE_NO, true, true, size, static_cast<int64_t>(time));
      o->SetSourceTimes(size, static_cast<int64_t>(time), kLog);
      o->SetServerResourceKey(WKey("kim:/Other/o.txt"));
    }
    fs::rename(synctest::Host(other->GetLocalPath()), synctest::Host(personal->GetLocalPath() + u"\\Taken"));
    Schedule(other, SCHEDULE_RENAME_SERVER);
    EXPECT_TRUE(other->SetMoveRenameInfo(u"Taken", u"", kMoveRecordRename, false));
    EXPECT_TRUE(server->ClearRequests());
    return mgr->SyncMoveFileAndDir(other, 3);
  }
  std::optional<std::string> taken;
};

TEST_F(FolderOntoTaken, ItsCopyInSyncAtTheOldPlaceGoes) {
  EXPECT_EQ(RenameOtherOntoTaken(true), SYNC_RES_SAME_FOLDER_AT_TARGET);
  EXPECT_FALSE(server->KeyOf("kim", "/Other")) << "the folder moved away here stays on the server";
  EXPECT_FALSE(server->KeyOf("kim", "/Other/o.txt"));
  EXPECT_EQ(server->KeyOf("kim", "/Taken"), taken);
}

TEST_F(FolderOntoTaken, AFileThereNeverSeenHereStays) {
  EXPECT_EQ(RenameOtherOntoTaken(false), SYNC_RES_SAME_FOLDER_AT_TARGET);
  EXPECT_TRUE(server->KeyOf("kim", "/Other/o.txt"));
  EXPECT_EQ(Count("cmdDelete"), 0);
  EXPECT_EQ(server->KeyOf("kim", "/Taken"), taken);
}

// After a server rename the file at its new name is met with the version
// the move booked (the server's): bytes changed beside the move (merged into
// the rename's batch of the watcher) are queued as a modification of the
// new name, unchanged bytes queue nothing. A new local item the tree holds
// at the target, not on the server, is not deleted there first.
TEST_F(Moves, AServerRenameQueuesTheNewNameAgainWhenItsBytesChangedBesideTheMove) {
  // The server's a.txt, renamed here to `to` with the bytes on disk; the
  // booked (server) version is the disk's when the bytes stay.
  const auto renameTo = [&](CMergeFile* f, const std::u16string& to, bool changed) {
    synctest::Put(Docs() + u"\\" + to, "the renamed bytes");
    plat::FileAttributeData disk;
    ASSERT_TRUE(plat::GetFileAttributesEx(Docs() + u"\\" + to, &disk));
    plat::FileTime time = 0;
    ASSERT_TRUE(plat::FileTimeToLocalFileTime(disk.last_write_time.value(), &time));
    f->SetSourceTimes(static_cast<int64_t>(disk.size()), static_cast<int64_t>(time), kLocal);
    f->SetSourceTimes(static_cast<int64_t>(disk.size()), static_cast<int64_t>(time), kServer);
    Schedule(f, SCHEDULE_RENAME_SERVER);
    f->ReleaseMoveRenameInfo();
    ASSERT_TRUE(f->SetMoveRenameInfo(to, u"", kMoveRecordRename, false));
    Scheduled(docs, to, SCHEDULE_NO, true, false);  // the new name's own item, local only
    if (changed) synctest::Put(Docs() + u"\\" + to, "bytes saved again before the rename was told");
    ASSERT_TRUE(server->ClearRequests());
    EXPECT_EQ(mgr->SyncMoveFileAndDir(f, 3), SYNC_RES_SUCCESS);
    EXPECT_EQ(Routes(), (std::vector<std::string>{"renameRequest"}));
  };
  const auto queued = [&] {
    std::vector<JOB> out;
    for (JOB j; mgr->m_pJobQueue->Pop(j);) out.push_back(j);
    return out;
  };
  CMergeFile* f = Scheduled(docs, u"a.txt", SCHEDULE_NO, true, true);
  f->SetServerResourceKey(WKey("kim:/Docs/a.txt"));
  ASSERT_NO_FATAL_FAILURE(renameTo(f, u"b.txt", false));
  EXPECT_TRUE(queued().empty());
  ASSERT_NO_FATAL_FAILURE(renameTo(f, u"d.txt", true));
  const std::vector<JOB> jobs = queued();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].kind, kChangeModified);
  EXPECT_EQ(jobs[0].path, u"\\. Personal_Root\\Docs\\d.txt");
  EXPECT_EQ(jobs[0].server, 0);
  EXPECT_TRUE(server->KeyOf("kim", "/Docs/d.txt"));
}

// A server rename carried out here while the server's bytes changed too
// (another client's save just before its rename, listed before the rename
// was told): the file on disk still holds the version the row booked, so
// nothing changed here. The new name takes the server's version; the old
// bytes must not go up over it as the user's edit (the move books the
// server's version, after which the unchanged bytes looked like a change).
TEST_F(Moves, AServerRenameOfAFileChangedOnTheServerTooTakesTheServersVersion) {
  const std::u16string path = Docs() + u"\\a.txt";
  synctest::Put(path, "the version both sides had");
  int64_t size = 0, time = 0;
  ASSERT_TRUE(synctest::LocalStamp(path, &size, &time));
  CMergeFile* f = Scheduled(docs, u"a.txt", SCHEDULE_RENAME_LOCAL, true, true, size, time);
  f->SetSourceTimes(size, time, kLog);
  f->SetServerResourceKey(WKey("kim:/Docs/a.txt"));
  // The server's newer version: other bytes, stamped in the same second.
  f->SetSourceTimes(size + 40, time, kServer);
  ASSERT_TRUE(f->SetMoveRenameInfo(u"b.txt", u"", kMoveRecordRename, true));
  ASSERT_TRUE(server->ClearRequests());
  mgr->SyncMoveFileAndDir(f, 3);
  EXPECT_TRUE(synctest::Exists(Docs() + u"\\b.txt"));
  EXPECT_FALSE(synctest::Exists(path));
  for (JOB j; mgr->m_pJobQueue->Pop(j);)
    EXPECT_FALSE(j.kind == kChangeModified && j.server == 0) << "the unchanged bytes were queued as an edit";
  const std::vector<std::string> routes = Routes();
  EXPECT_EQ(std::count(routes.begin(), routes.end(), "parallelUploadRequest") + std::count(routes.begin(), routes.end(), "checkUploadRequest"), 0);
  // The server's version comes down: the placeholder of its size and time.
  const std::u16string renamed = Docs() + u"\\b.txt";
  EXPECT_TRUE(IsPlaceholder(renamed, true));
  plat::FileAttributeData now{};
  ASSERT_TRUE(plat::GetFileAttributesEx(renamed, &now));
  EXPECT_EQ(static_cast<int64_t>(now.size()), size + 40);
  EXPECT_EQ(f->GetSize(kLog), size + 40);
  // The row books what the disk holds (it took the server's size while the
  // old bytes stayed, and the next look at the folder read them as an edit).
  ASSERT_TRUE(RowOf(renamed));
  EXPECT_EQ(RowOf(renamed)->file_size, static_cast<int64_t>(now.size()));
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SUCCESS);
}

// The user's rename of a synced file whose bytes changed beside it (a save
// merged into the rename's batch): the file goes up once, after the move,
// and is not queued again as well (that second upload, decided before the
// first was booked, met the first one's version on the server and kept the
// file twice, under a backup name).
TEST_F(Moves, AUserRenameOfAFileChangedBesideItUploadsItOnce) {
  synctest::Put(Docs() + u"\\a.txt", "the synced bytes");
  int64_t size = 0, time = 0;
  ASSERT_TRUE(synctest::LocalStamp(Docs() + u"\\a.txt", &size, &time));
  CMergeFile* f = Scheduled(docs, u"a.txt", SCHEDULE_RENAME_SERVER, true, true, size, time);
  f->SetSourceTimes(size, time, kLog);
  f->SetServerResourceKey(WKey("kim:/Docs/a.txt"));
  ASSERT_TRUE(f->SetMoveRenameInfo(u"b.txt", u"", kMoveRecordRename, false));
  fs::rename(synctest::Host(Docs() + u"\\a.txt"), synctest::Host(Docs() + u"\\b.txt"));
  synctest::Put(Docs() + u"\\b.txt", "bytes saved again before the rename was told");
  ASSERT_TRUE(server->ClearRequests());
  EXPECT_EQ(mgr->SyncMoveFileAndDir(f, 3), SYNC_RES_SUCCESS);
  for (JOB j; mgr->m_pJobQueue->Pop(j);)
    EXPECT_FALSE(j.kind == kChangeModified && j.server == 0) << "queued again beside its upload";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (mgr->m_finishedUploads.Count() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(mgr->m_finishedUploads.Count(), 1u);
  EXPECT_TRUE(server->KeyOf("kim", "/Docs/b.txt"));
  EXPECT_EQ(NamesIn(Docs()), (std::vector<std::string>{"b.txt"}));
}

struct ServerFailure {
  const char* name;
  SCHEDULE schedule;
  bool folder;
  const char* route;
  const char* code;
  int32_t result;
  int requests;
};

// A limit of the service is not tried again; a name the server has already
// is the file or folder form of an existing target on a rename.
TEST_F(Moves, ServerFailuresAreRecordedByTheirKind) {
  const std::vector<ServerFailure> cases = {
      {"a limit", SCHEDULE_MOVE_SERVER, false, "moveRequest", "1063", SYNC_RES_LEN_FILENAME, 1},
      {"file renamed onto a name", SCHEDULE_RENAME_SERVER, false, "renameRequest", "1009",
       SYNC_RES_SAME_NAME_AT_TARGET, 3},
      {"folder renamed onto a name", SCHEDULE_RENAME_SERVER, true, "renameRequest", "1009",
       SYNC_RES_SAME_FOLDER_AT_TARGET, 3},
  };
  for (const ServerFailure& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server->ClearFaults());
    ASSERT_TRUE(server->ClearRequests());
    ASSERT_TRUE(server->SetFault(Fault{.route = c.route, .errorForm = "message", .errorCode = c.code}));
    CMergeBase* item = nullptr;
    if (c.folder) {
      CMergeDir* d = ScheduledDir(docs, u"Sub", c.schedule, true, true);
      d->SetServerResourceKey(WKey("kim:/Docs/Sub"));
      d->SetMoveRenameInfo(u"Sub2", u"", kMoveRecordRename, false);
      item = d;
    } else {
      item = ServerMove(c.schedule, u"a2.txt", u"\\. Personal_Root\\Other");
    }
    EXPECT_EQ(static_cast<int32_t>(mgr->SyncMoveFileAndDir(item, 3)), c.result);
    EXPECT_EQ(item->GetSyncState(), FILE_SYNC_FAIL);
    EXPECT_EQ(item->GetLastResult(), c.result);
    EXPECT_EQ(Count(c.route), c.requests);
    item->ReleaseMoveRenameInfo();
    item->GetParent()->DeleteChild(item->GetName());
  }
}

// The server does not know the source: the item goes up as a new file.
TEST_F(Moves, ASourceTheServerDoesNotKnowIsUploadedInstead) {
  ASSERT_TRUE(server->SetFault(Fault{.route = "moveRequest", .errorForm = "message", .errorCode = "1046"}));
  CMergeFile* f = ServerMove(SCHEDULE_MOVE_SERVER, u"a.txt", u"\\. Personal_Root\\Other");
  // The local file stands where the item is, before and after its move.
  synctest::Put(Docs() + u"\\a.txt", "new text");
  synctest::Put(other->GetLocalPath() + u"\\a.txt", "new text");
  f->SetSourceTimes(8, kT, kLocal);
  mgr->SyncMoveFileAndDir(f, 3);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (mgr->m_finishedUploads.Count() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(mgr->m_finishedUploads.Count(), 1u);
}

// ---- local roads ----

TEST_F(Moves, ALocalRenameOntoAnUnsyncedFileMovesThatFileAsideFirst) {
  synctest::Put(Docs() + u"\\b.txt", "unsynced edit");
  CMergeFile* f = LocalRename(u"a.txt", u"b.txt", "moved");
  mgr->SyncMoveFileAndDir(f, 3);
  EXPECT_EQ(synctest::Slurp(Docs() + u"\\b.txt"), "moved");
  EXPECT_FALSE(synctest::Exists(Docs() + u"\\a.txt"));
  int kept = 0;
  for (auto& name : NamesIn(Docs()))
    if (name != "b.txt" && name.find("b.txt") != std::string::npos) {
      ++kept;
      EXPECT_EQ(synctest::Slurp(Docs() + u"\\" + plat::Utf8To16(name)), "unsynced edit");
    }
  EXPECT_EQ(kept, 1);
}

// The tree's in-sync file at the target is replaced, as the move asks.
TEST_F(Moves, ALocalRenameOntoTheTreesInSyncFileReplacesIt) {
  SyncedFile(docs, u"b.txt", "synced");
  CMergeFile* f = LocalRename(u"a.txt", u"b.txt", "moved");
  mgr->SyncMoveFileAndDir(f, 3);
  EXPECT_EQ(synctest::Slurp(Docs() + u"\\b.txt"), "moved");
  EXPECT_EQ(NamesIn(Docs()), (std::vector<std::string>{"b.txt"}));
}

// The tree holds the target in sync, but the user wrote the file there
// again since and its event waits behind the move (a new file of the name
// another client just renamed away): what the disk holds goes aside, as an
// unsynced file does, and is not overwritten.
TEST_F(Moves, ALocalRenameOntoAFileWrittenThereSinceTheTreeLookedMovesItAside) {
  struct Case {
    const char16_t* from;
    const char16_t* onto;
    std::string written;  // over the synced "synced"
    int laterBy;          // seconds on, its last-write time
  };
  const Case cases[] = {{u"a1.txt", u"b1.txt", "a new file of another size", 0},
                        {u"a2.txt", u"b2.txt", "SYNCED", 5}};  // a save of the same size, seconds later
  for (const Case& c : cases) {
    const std::string onto = plat::Utf16To8(c.onto);
    SCOPED_TRACE(onto);
    SyncedFile(docs, c.onto, "synced");
    const fs::path file = synctest::Host(Docs() + u"\\" + c.onto);
    const auto synced = fs::last_write_time(file);
    synctest::Put(Docs() + u"\\" + c.onto, c.written);
    fs::last_write_time(file, synced + std::chrono::seconds(c.laterBy));
    CMergeFile* f = LocalRename(c.from, c.onto, "moved");
    mgr->SyncMoveFileAndDir(f, 3);
    EXPECT_EQ(synctest::Slurp(Docs() + u"\\" + c.onto), "moved");
    std::vector<std::string> kept;
    for (auto& name : NamesIn(Docs()))
      if (name != onto && name.find(onto) != std::string::npos)
        kept.push_back(synctest::Slurp(Docs() + u"\\" + plat::Utf8To16(name)));
    EXPECT_EQ(kept, (std::vector<std::string>{c.written}));
  }
}

// A folder onto an existing folder merges into it; a file it would
// overwrite that the tree has not synced goes aside.
TEST_F(Moves, AFolderOntoAFolderMergesAndKeepsWhatItWouldOverwrite) {
  synctest::Put(Docs() + u"\\F\\x.txt", "from F");
  synctest::Put(Docs() + u"\\F\\y.txt", "y");
  synctest::Put(Docs() + u"\\G\\x.txt", "G's own");
  synctest::Put(Docs() + u"\\G\\g.txt", "g");
  CMergeDir* f = ScheduledDir(docs, u"F", SCHEDULE_RENAME_LOCAL, true, true);
  ASSERT_TRUE(f->SetMoveRenameInfo(u"G", u"", kMoveRecordRename, true));
  mgr->SyncMoveFileAndDir(f, 3);
  EXPECT_FALSE(fs::exists(synctest::Host(Docs() + u"\\F")));
  EXPECT_EQ(synctest::Slurp(Docs() + u"\\G\\x.txt"), "from F");
  EXPECT_EQ(synctest::Slurp(Docs() + u"\\G\\y.txt"), "y");
  EXPECT_EQ(synctest::Slurp(Docs() + u"\\G\\g.txt"), "g");
  int kept = 0;
  for (auto& name : NamesIn(Docs() + u"\\G"))
    if (name != "x.txt" && name.find("x.txt") != std::string::npos) {
      ++kept;
      EXPECT_EQ(synctest::Slurp(Docs() + u"\\G\\" + plat::Utf8To16(name)), "G's own");
    }
  EXPECT_EQ(kept, 1);
}

// A folder renamed on either side: the server's rename carried out here, or
// the user's carried to the server.
struct FolderRename {
  const char* name;
  SCHEDULE schedule;
  const char16_t* folder;
  bool local;  // carried out here (else the disk holds the new name already)
};
const FolderRename kFolderRenames[] = {{"the server's rename carried out here", SCHEDULE_RENAME_LOCAL, u"F", true},
                                       {"the user's rename carried to the server", SCHEDULE_RENAME_SERVER, u"Sub",
                                        false}};

// A server's rename of a folder carried to the disk while the watcher still
// holds the user's changes inside it (they name the old path, and the
// engine's own rename is skipped as its own): what the tree has not seen is
// queued under the new path, and nothing else; a removal goes to the
// delete question.
// A folder renamed on either side: the server's rename carried out here,
// or the user's carried to the server. The changes made inside it that the
// tree has not seen are queued under the new path (the watcher told them,
// or tells them, under the old one, where nothing is found any more).
TEST_F(Moves, ARenameOfAFolderQueuesTheChangesInsideItTheTreeHasNotSeen) {
  for (const FolderRename& c : kFolderRenames) {
    SCOPED_TRACE(c.name);
    const std::u16string from = Docs() + u"\\" + c.folder;
    CMergeDir* f = ScheduledDir(docs, c.folder, c.schedule, true, true);
    if (!c.local) f->SetServerResourceKey(WKey("kim:/Docs/Sub"));
    CMergeDir* kept = Synced(f, u"Kept", u"kKept");
    // A file in sync: the tree's sides and row hold what the disk holds.
    const auto synced = [&](CMergeDir* parent, const std::u16string& local, const std::u16string& name,
                            const std::string& content) {
      synctest::Put(local + u"\\" + name, content);
      int64_t size = 0, stamp = 0;
      ASSERT_TRUE(synctest::LocalStamp(local + u"\\" + name, &size, &stamp));
      CMergeFile* file = parent->AddSubFile(name, size, stamp, kLog, u"k" + name, 0);
      file->SetSourceTimes(size, stamp, kLocal);
      file->SetSourceTimes(size, stamp, kServer);
      file->SetServerResourceKey(u"k" + name);
      file->SetSyncState(FILE_SYNC_SUCCESS);
    };
    synced(f, from, u"keep.txt", "kept");
    synced(f, from, u"edit.txt", "old");
    synced(f, from, u"gone.txt", "gone");
    synced(kept, from + u"\\Kept", u"x.txt", "x");
    // The user's changes the watcher has not told yet.
    synctest::Put(from + u"\\edit.txt", "edited here");
    fs::remove(synctest::Host(from + u"\\gone.txt"));
    synctest::Put(from + u"\\new.txt", "new");
    synctest::Put(from + u"\\Sub\\inner.txt", "inner");
    synctest::Put(from + u"\\Kept\\y.txt", "y");
    if (!c.local) fs::rename(synctest::Host(from), synctest::Host(Docs() + u"\\G"));
    ASSERT_TRUE(f->SetMoveRenameInfo(u"G", u"", kMoveRecordRename, c.local));
    ASSERT_EQ(mgr->SyncMoveFileAndDir(f, 3), SYNC_RES_SUCCESS);
    ASSERT_EQ(synctest::Slurp(Docs() + u"\\G\\new.txt"), "new");

    std::set<std::pair<int32_t, std::u16string>> queued;
    JOB job;
    while (mgr->m_pJobQueue->Pop(job)) {
      EXPECT_EQ(job.server, 0) << plat::Utf16To8(job.path);
      queued.insert({job.kind, job.path});
    }
    const std::u16string g = u"\\. Personal_Root\\Docs\\G";
    const std::set<std::pair<int32_t, std::u16string>> expected = {
        {kChangeAdded, g + u"\\new.txt"},
        {kChangeAdded, g + u"\\Sub"},
        {kChangeAdded, g + u"\\Kept\\y.txt"},
        {kChangeModified, g + u"\\edit.txt"},
    };
    EXPECT_EQ(queued, expected);
    // The removal goes to the delete question, as the watcher's would.
    CLocalDeleteManager& deletes = CLocalDeleteManager::Instance();
    EXPECT_TRUE(deletes.IsPathPending(g + u"\\gone.txt"));
    EXPECT_FALSE(deletes.IsPathPending(g + u"\\keep.txt"));
    deletes.ClearAll();
    docs->DeleteChild(u"G");
    fs::remove_all(synctest::Host(Docs() + u"\\G"));
  }
}

// The failure list's entries below a renamed folder are listed under its
// new path as well (its rows go there with their failed states); the
// folder's own entry and those of a folder whose name only begins with the
// same letters stay as they are.
TEST_F(Moves, ARenamedFolderTakesTheFailureEntriesBelowItAlong) {
  for (const FolderRename& c : kFolderRenames) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(db().DelFailureLogsList(), 0);
    const std::u16string from = Docs() + u"\\" + c.folder;
    CMergeDir* f = ScheduledDir(docs, c.folder, c.schedule, true, true);
    if (!c.local) f->SetServerResourceKey(WKey("kim:/Docs/Sub"));
    synctest::Put(from + u"\\a.txt", "edited");
    const std::u16string docsRelative = u"\\. Personal_Root\\Docs\\";
    const std::u16string folder = docsRelative + c.folder;
    const std::vector<std::u16string> listed = {folder + u"\\a.txt", folder + u"\\Deep\\b.txt",
                                                folder + u"X\\c.txt", folder};
    for (const std::u16string& path : listed) ASSERT_EQ(db().SetFailureLog(path.c_str()), 0);
    if (!c.local) fs::rename(synctest::Host(from), synctest::Host(Docs() + u"\\G"));
    ASSERT_TRUE(f->SetMoveRenameInfo(u"G", u"", kMoveRecordRename, c.local));
    ASSERT_EQ(mgr->SyncMoveFileAndDir(f, 3), SYNC_RES_SUCCESS);

    std::set<std::u16string> expected;
    for (const std::u16string& path : listed) expected.insert(plat::ToLower(path));
    expected.insert(plat::ToLower(docsRelative + u"G\\a.txt"));
    expected.insert(plat::ToLower(docsRelative + u"G\\Deep\\b.txt"));
    const std::vector<std::u16string> failures = Failures();
    EXPECT_EQ(std::set<std::u16string>(failures.begin(), failures.end()), expected);
    JOB job;
    while (mgr->m_pJobQueue->Pop(job)) {
    }
    CLocalDeleteManager::Instance().ClearAll();
    docs->DeleteChild(u"G");
    fs::remove_all(synctest::Host(Docs() + u"\\G"));
  }
}

TEST_F(Moves, ALocalRenameOfAFileHeldOpenEndsPendingAndOtherErrorsFail) {
  CMergeFile* f = LocalRename(u"held.txt", u"free.txt", "held");
  {
    synctest::HeldByOtherProgram holder(f->GetLocalPath(), plat::fshare::kNone);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(mgr->SyncMoveFileAndDir(f, 3), SYNC_RES_LOCAL_ACCESS_DENIED);
  }
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_PENDING);
  EXPECT_EQ(synctest::Slurp(Docs() + u"\\held.txt"), "held");

  // Access denied on both tries: an I/O error, nothing moved.
  CMergeFile* g = LocalRename(u"denied.txt", u"other.txt", "denied");
  plat::FileFault fault;
  fault.path_contains = u"denied.txt";
  fault.operations = plat::fop::kMove;
  fault.error = 5;
  plat::AddFileFault(fault);
  EXPECT_EQ(mgr->SyncMoveFileAndDir(g, 3), SYNC_RES_LOCAL_IO_ERROR);
  plat::ClearFileFaults();
  EXPECT_EQ(g->GetSyncState(), FILE_SYNC_FAIL);
  EXPECT_EQ(synctest::Slurp(Docs() + u"\\denied.txt"), "denied");
  EXPECT_FALSE(synctest::Exists(Docs() + u"\\other.txt"));
}

// ---- the copy that keeps a locked source: the local file at the target
// goes aside under a ".re" name ----

TEST_F(Moves, TheLocalTargetOfACopyGoesAsideUnderAReName) {
  struct Case {
    const char* name;
    std::u16string folder, file;
    std::vector<std::u16string> taken;
    std::u16string aside;
  };
  const std::vector<Case> cases = {
      {"extension", u"T1", u"a.txt", {}, u"a.re.txt"},
      {"taken once", u"T2", u"a.txt", {u"a.re.txt"}, u"a.re.re.txt"},
      {"no dot", u"T3", u"noext", {}, u"noext.re"},
      {"a dot only in the folder", u"T4.x", u"name", {}, u"name.re"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMergeDir* target = Synced(personal, c.folder, u"");
    target->SetServerResourceKey(u"");  // the copy itself is refused: only the names are looked at
    const std::u16string folder = target->GetLocalPath();
    synctest::Put(folder + u"\\" + c.file, "arrived");
    for (auto& t : c.taken) synctest::Put(folder + u"\\" + t, "taken");
    CMergeFile* f = Scheduled(docs, u"src.txt", SCHEDULE_MOVE_LOCKED_SOURCE, false, true);
    ASSERT_TRUE(f->SetMoveRenameInfo(c.file, u"\\. Personal_Root\\" + c.folder, kMoveRecordMove, false));
    EXPECT_EQ(mgr->SyncMoveToCopyLocker(f, 3), SYNC_RES_PARENT_NOT_EXIST);
    EXPECT_EQ(synctest::Slurp(folder + u"\\" + c.aside), "arrived");
    EXPECT_FALSE(synctest::Exists(folder + u"\\" + c.file));
    for (auto& t : c.taken) EXPECT_EQ(synctest::Slurp(folder + u"\\" + t), "taken");
    f->ReleaseMoveRenameInfo();
    docs->DeleteChild(u"src.txt");
  }
}

// ---- moves carried out as server copies ----

// Copy, then delete the source; a copy that fails leaves the source alone.
TEST_F(Moves, ACopyDeleteDeletesTheSourceOnlyAfterTheCopy) {
  ASSERT_TRUE(server->SetFault(Fault{.route = "cmdCopyFileShared", .status = 500}));
  CMergeFile* f = ServerMove(SCHEDULE_MOVE_TO_COPYDELETE, u"a.txt", u"\\. Personal_Root\\Other");
  EXPECT_NE(mgr->SyncMoveLimitationFile(f, 3), SYNC_RES_SUCCESS);
  EXPECT_EQ(Count("cmdDelete"), 0);
  EXPECT_TRUE(server->KeyOf("kim", "/Docs/a.txt"));
  EXPECT_FALSE(server->KeyOf("kim", "/Other/a.txt"));

  ASSERT_TRUE(server->ClearFaults());
  ASSERT_TRUE(server->ClearRequests());
  f = ServerMove(SCHEDULE_MOVE_TO_COPYDELETE, u"a.txt", u"\\. Personal_Root\\Other");
  // The local file went to the target already (a local move across roots).
  fs::remove(synctest::Host(Docs() + u"\\a.txt"));
  synctest::Put(other->GetLocalPath() + u"\\a.txt", "local");
  mgr->SyncMoveLimitationFile(f, 3);
  const auto routes = Routes();
  const auto copy = std::find(routes.begin(), routes.end(), "cmdCopyFileShared");
  const auto del = std::find(routes.begin(), routes.end(), "cmdDelete");
  ASSERT_NE(copy, routes.end());
  ASSERT_NE(del, routes.end());
  EXPECT_LT(copy - routes.begin(), del - routes.begin());
  EXPECT_TRUE(server->KeyOf("kim", "/Other/a.txt"));
  EXPECT_FALSE(server->KeyOf("kim", "/Docs/a.txt"));
  // The local file was never the delete's to touch.
  EXPECT_EQ(synctest::Slurp(other->GetLocalPath() + u"\\a.txt"), "local");
}

// A placeholder moved to another root: the server copies the file its
// identity names into the item's folder, and the original stays.
TEST_F(Moves, ACopyFromTheIdentityPathLeavesTheOriginal) {
  CMergeFile* f = Scheduled(other, u"a.txt", SCHEDULE_MOVE_TO_COPY, true, false, 11, kT);
  f->SetServerResourceKey(WKey("kim:/Docs/a.txt"));
  f->UpdateFileExtraInfo(CMergeBase::kSideLocal, [&](FILE_EXTRA_INFO_EX& r) {
    r.resourceKey = WKey("kim:/Docs/a.txt");
    r.text5 = u"\\. Personal_Root\\Docs\\a.txt";
  });
  synctest::Put(f->GetLocalPath(), "hello world");
  mgr->SyncMoveLimitationFile(f, 3);
  EXPECT_EQ(Count("cmdCopyFileShared"), 1);
  EXPECT_TRUE(server->KeyOf("kim", "/Other/a.txt"));
  EXPECT_TRUE(server->KeyOf("kim", "/Docs/a.txt"));
}

// ---- refusals and the filter ----

TEST_F(Moves, TheMoveLimitationMethodsRefuseSchedulesTheyDoNotCarry) {
  CMergeDir* d = ScheduledDir(docs, u"D", SCHEDULE_MOVE_TO_UPLOADDELETE, true, true);
  EXPECT_EQ(mgr->SyncMoveLimitationDir(d, 3), SYNC_RES_UNKNOWN);
  EXPECT_EQ(d->GetSyncState(), FILE_SYNC_FAIL);
  CMergeFile* f = Scheduled(docs, u"f.txt", SCHEDULE_MOVE_TO_UPLOADDELETE, true, true);
  EXPECT_EQ(mgr->SyncMoveLimitationFile(f, 3), SYNC_RES_SCHEDULE);
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_FAIL);
  CMergeFile* g = Scheduled(docs, u"g.txt", SCHEDULE_UPLOAD, true, true);
  EXPECT_EQ(mgr->DispatchMoveLimitationFile(g, 3), SYNC_RES_UNKNOWN);
  EXPECT_EQ(mgr->SyncMoveLimitationFile(g, 0), SYNC_RES_UNKNOWN);
  EXPECT_TRUE(Routes().empty());
}

// A move out of the public root on a root the user shares: the later
// server delete of the source is refused.
TEST_F(Moves, TheFilterNotesMovesOutOfASharedPublicRoot) {
  CSyncRootRegistry registry;
  registry.RegisterBasicRoot(u"\\. Public_Root\\Mine", kRegKindPublicFolder | kRegKindOwnShared, 5, 7);
  registry.RegisterBasicRoot(u"\\. Public_Root\\Theirs", kRegKindPublicFolder, 6, 7);
  PublishSyncRootRegistry(&registry);
  struct Case {
    const char* name;
    SCHEDULE schedule;
    std::u16string identity;
    bool failedItem, convertedDelete;
  };
  const std::vector<Case> cases = {
      {"out of a shared public folder", SCHEDULE_UPLOAD, u"\\. Public_Root\\Mine\\f.txt", true, true},
      {"a server move", SCHEDULE_MOVE_SERVER, u"\\. Public_Root\\Mine\\g.txt", true, true},
      {"out of another public folder", SCHEDULE_UPLOAD, u"\\. Public_Root\\Theirs\\f.txt", true, false},
      {"from the personal root", SCHEDULE_UPLOAD, u"\\. Personal_Root\\Other\\f.txt", true, false},
      {"not a moving schedule", SCHEDULE_DOWNLOAD, u"\\. Public_Root\\Mine\\h.txt", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mgr->m_vecFailedItems.clear();
    mgr->m_vecConvertedDeletes.clear();
    CMergeFile* f = Scheduled(docs, u"m" + plat::Utf8To16(std::to_string(n++)) + u".txt", c.schedule, true, false);
    f->UpdateFileExtraInfo(CMergeBase::kSideLocal, [&](FILE_EXTRA_INFO_EX& r) {
      r.resourceKey = u"kid";
      r.text5 = c.identity;
    });
    mgr->FilterMoveConvertDeleteEvent(f);
    EXPECT_EQ(mgr->m_vecFailedItems.size(), c.failedItem ? 1u : 0u);
    EXPECT_EQ(mgr->m_vecConvertedDeletes.size(), c.convertedDelete ? 1u : 0u);
  }
  // The same path as the item's own: no move.
  CMergeFile* same = Scheduled(docs, u"same.txt", SCHEDULE_UPLOAD, true, false);
  same->UpdateFileExtraInfo(CMergeBase::kSideLocal,
                            [&](FILE_EXTRA_INFO_EX& r) {
                              r.resourceKey = u"kid";
                              r.text5 = u"\\. personal_root\\docs\\SAME.txt";
                            });
  mgr->m_vecFailedItems.clear();
  mgr->FilterMoveConvertDeleteEvent(same);
  EXPECT_TRUE(mgr->m_vecFailedItems.empty());
  PublishSyncRootRegistry(nullptr);
}


// ---- a user's move of a file whose upload found it gone --------------------------------------

// Docs\g.txt sent by the engine (in sync: its row and both sides), then
// scheduled for an upload again; the uploads are real ones through the
// stand-in.
class GoneUploads : public Moves {
 protected:
  void SetUp() override {
    Moves::SetUp();
    if (HasFatalFailure()) return;
    synctest::Put(A(), "first bytes");
    int64_t size = 0, time = 0;
    ASSERT_TRUE(synctest::LocalStamp(A(), &size, &time));
    file = Scheduled(docs, u"g.txt", SCHEDULE_UPLOAD, true, false, size, time);
    HandOver();
    BookUploadsUntilIdle();
    ASSERT_TRUE(server->KeyOf("kim", "/Docs/g.txt"));
    ASSERT_EQ(file->GetSyncState(), FILE_SYNC_SUCCESS);
    ASSERT_TRUE(file->ExistsIn(kLog));
    Schedule(file, SCHEDULE_UPLOAD);
  }
  static std::u16string A() { return Docs() + u"\\g.txt"; }
  static std::u16string B() { return Docs() + u"\\h.txt"; }
  static std::u16string Relative(const char16_t* name) { return std::u16string(u"\\. Personal_Root\\Docs\\") + name; }
  // The user's save, told to the item as the watcher's change does.
  void Save(const std::string& bytes, std::chrono::seconds later = std::chrono::seconds(0)) {
    synctest::Put(A(), bytes);
    if (later.count() != 0) fs::last_write_time(synctest::Host(A()), fs::last_write_time(synctest::Host(A())) + later);
    int64_t size = 0, time = 0;
    ASSERT_TRUE(synctest::LocalStamp(A(), &size, &time));
    file->SetSourceTimes(size, time, kLocal);
  }
  void RenameOnDisk() { fs::rename(synctest::Host(A()), synctest::Host(B())); }
  int ApplyRename() {
    JOB job;
    job.kind = kChangeRenamed;
    job.server = 0;
    job.path = Relative(u"g.txt");
    job.new_path = Relative(u"h.txt");
    return mgr->ApplyChangeInfoRenameOrMove(job, 1);
  }
  // The upload of the item as the upload action hands it over.
  void HandOver() {
    mgr->m_transFileList.AddItem(*file);
    mgr->m_spSockMgr->StartUpload(*file, file->GetLocalPath(), docs->GetServerResourceKey(),
                                  static_cast<uint64_t>(file->GetSourceStamp(kLocal)), file->GetSize(kLocal));
  }
  std::shared_ptr<RESPONSEINFO> NextFinished() {
    std::shared_ptr<RESPONSEINFO> out;
    EXPECT_TRUE(synctest::WaitUntil([&] { return mgr->m_finishedUploads.Pop(out); }));
    return out;
  }
  // Books every upload that finishes until none runs.
  void BookUploadsUntilIdle() {
    EXPECT_TRUE(synctest::WaitUntil([&] {
      mgr->ProcessFinishedUploads();
      return mgr->m_transFileList.GetCount() == 0;
    }));
  }
  // Carries out what the item is scheduled for, the upload after a move
  // included, and books it.
  void CarryOut(const std::u16string& relative) {
    CMergeBase* item = mgr->GetMergeItemByPath(relative);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->GetSyncState(), FILE_SYNC_SCHEDULE);
    mgr->SyncFile(static_cast<CMergeFile*>(item), 3);
    BookUploadsUntilIdle();
  }
  std::optional<std::string> ServerContent(const std::string& path) {
    const auto key = server->KeyOf("kim", path);
    if (!key) return std::nullopt;
    return server->Control("GET", "content?key=" + *key).body;
  }
  void ExpectRenamedOnTheServerWith(const std::string& bytes) {
    EXPECT_FALSE(server->KeyOf("kim", "/Docs/g.txt")) << "the old name stayed on the server";
    EXPECT_EQ(ServerContent("/Docs/h.txt"), bytes);
    EXPECT_EQ(NamesIn(Docs()), (std::vector<std::string>{"h.txt"}));
  }

  CMergeFile* file = nullptr;
};

// The upload action found the file gone and left it scheduled; the rename
// told then is carried out instead of that upload, and the bytes saved
// before the rename go up under the new name.
TEST_F(GoneUploads, ARenameOfAFileLeftScheduledForAnUploadIsCarriedOut) {
  ASSERT_NO_FATAL_FAILURE(Save("saved before the rename"));
  RenameOnDisk();
  EXPECT_EQ(mgr->SyncFile(file, 3), SYNC_RES_NOT_EXIST);
  EXPECT_EQ(file->GetSchedule(), SCHEDULE_UPLOAD);
  ASSERT_EQ(ApplyRename(), 1);
  EXPECT_EQ(file->GetSchedule(), SCHEDULE_RENAME_SERVER);
  ASSERT_NO_FATAL_FAILURE(CarryOut(Relative(u"g.txt")));
  ExpectRenamedOnTheServerWith("saved before the rename");
}

// The upload began after the file was gone: the file stays in the tree as
// synced, with its row, and the rename told afterwards is carried out (it
// was taken out of the tree, and the rename went up as a new file beside
// the server's copy at the old name).
TEST_F(GoneUploads, AnUploadThatFindsTheFileGoneKeepsASyncedFileForItsRename) {
  ASSERT_NO_FATAL_FAILURE(Save("saved before the rename"));
  RenameOnDisk();
  HandOver();
  const auto gone = NextFinished();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->transErrCode, kTransFileNotFound);
  mgr->_ProcessFinishedUpload(gone);
  ASSERT_EQ(mgr->GetMergeItemByPath(Relative(u"g.txt")), file) << "taken out of the tree";
  EXPECT_EQ(file->GetSyncState(), FILE_SYNC_SUCCESS);
  ASSERT_EQ(ApplyRename(), 1);
  ASSERT_NO_FATAL_FAILURE(CarryOut(Relative(u"g.txt")));
  ExpectRenamedOnTheServerWith("saved before the rename");
}

// The rename was told while the upload was on its way (the file read
// already), the upload left scheduled behind it found nothing: once the
// upload is booked the rename is carried out (the record was left unread on
// the booked file, and the new name never reached the server).
TEST_F(GoneUploads, ARenameToldWhileTheUploadRanIsCarriedOutAfterIt) {
  ASSERT_NO_FATAL_FAILURE(Save("saved before the rename"));
  HandOver();
  const auto sent = NextFinished();
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->transErrCode, 0);
  RenameOnDisk();
  ASSERT_EQ(ApplyRename(), 1);
  EXPECT_EQ(file->GetSchedule(), SCHEDULE_UPLOAD) << "the upload on its way books the file";
  EXPECT_EQ(mgr->SyncFile(file, 3), SYNC_RES_NOT_EXIST);
  mgr->_ProcessFinishedUpload(sent);
  EXPECT_EQ(file->GetSchedule(), SCHEDULE_RENAME_SERVER);
  ASSERT_NO_FATAL_FAILURE(CarryOut(Relative(u"g.txt")));
  ExpectRenamedOnTheServerWith("saved before the rename");
}

// Two uploads of a new file, the second finding it gone and booked first:
// the file stays for the first one's booking (it was taken out of the tree
// under it, the server kept the first one's bytes at the old name, and the
// rename went up as a new file beside them).
TEST_F(GoneUploads, AFailedUploadBesideAnotherOfTheFileLeavesItToThatOne) {
  const std::u16string n = Docs() + u"\\n.txt";
  synctest::Put(n, "a new file");
  int64_t size = 0, time = 0;
  ASSERT_TRUE(synctest::LocalStamp(n, &size, &time));
  file = Scheduled(docs, u"n.txt", SCHEDULE_UPLOAD, true, false, size, time);
  HandOver();
  const auto sent = NextFinished();
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->transErrCode, 0);
  fs::rename(synctest::Host(n), synctest::Host(B()));
  HandOver();
  const auto gone = NextFinished();
  ASSERT_TRUE(gone);
  ASSERT_EQ(gone->transErrCode, kTransFileNotFound);
  mgr->_ProcessFinishedUpload(gone);
  ASSERT_EQ(mgr->GetMergeItemByPath(Relative(u"n.txt")), file) << "taken out of the tree under the other upload";
  mgr->_ProcessFinishedUpload(sent);
  EXPECT_EQ(file->GetSyncState(), FILE_SYNC_SUCCESS);
  EXPECT_TRUE(RowOf(n)) << "no row for the file the server holds";
  JOB job;
  job.kind = kChangeRenamed;
  job.server = 0;
  job.path = Relative(u"n.txt");
  job.new_path = Relative(u"h.txt");
  ASSERT_EQ(mgr->ApplyChangeInfoRenameOrMove(job, 1), 1);
  ASSERT_NO_FATAL_FAILURE(CarryOut(Relative(u"n.txt")));
  EXPECT_FALSE(server->KeyOf("kim", "/Docs/n.txt")) << "the old name stayed on the server";
  EXPECT_EQ(ServerContent("/Docs/h.txt"), "a new file");
}

// Two uploads of a new file, the first taken by the server and booked, then
// the second losing its connection (a 503 of the upload check) booked after
// it. Of the very version the first sent, the file stays as synced with the
// row the first wrote (taken out of the tree, it was taken for unsent work:
// another client's delete of its folder was refused and the file went up
// again). A save between the two is still the user's to send: that file
// keeps its item, failed, and the row the first wrote (the server's copy
// stays one the user had), and is owed, decided again once the server
// answers.
TEST_F(GoneUploads, ALostUploadAfterAnotherOfTheSameVersionWasBookedLeavesTheFileSynced) {
  for (const bool savedBetween : {false, true}) {
    SCOPED_TRACE(savedBetween ? "saved between the two uploads" : "the same version twice");
    const std::u16string name = savedBetween ? u"s.txt" : u"n.txt";
    const std::u16string local = Docs() + u"\\" + name;
    const std::u16string relative = Relative(name.c_str());
    synctest::Put(local, "a new file");
    int64_t size = 0, time = 0;
    ASSERT_TRUE(synctest::LocalStamp(local, &size, &time));
    file = Scheduled(docs, name, SCHEDULE_UPLOAD, true, false, size, time);
    HandOver();
    const auto sent = NextFinished();
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->transErrCode, 0);
    if (savedBetween) {
      synctest::Put(local, "a new file, saved again");
      ASSERT_TRUE(synctest::LocalStamp(local, &size, &time));
      file->SetSourceTimes(size, time, kLocal);
    }
    ASSERT_TRUE(server->SetFault(Fault{.route = "checkUploadRequest", .status = 503}));
    HandOver();
    const auto lost = NextFinished();
    ASSERT_TRUE(server->ClearFaults());
    ASSERT_TRUE(lost);
    ASSERT_NE(lost->transErrCode & kTransConnectionBit, 0) << lost->transErrCode;
    mgr->_ProcessFinishedUpload(sent);
    mgr->_ProcessFinishedUpload(lost);
    const auto key = server->KeyOf("kim", "/Docs/" + WideToUtf8(name));
    ASSERT_TRUE(key);
    EXPECT_EQ(ServerContent("/Docs/" + WideToUtf8(name)), "a new file");
    if (savedBetween) {
      ASSERT_EQ(mgr->GetMergeItemByPath(relative), file) << "taken out of the tree with the row the first wrote";
      EXPECT_NE(file->GetSyncState(), FILE_SYNC_SUCCESS) << "the save not sent was booked as synced";
      EXPECT_EQ(file->GetSize(kLocal), size) << "the save not sent is no longer the file's to send";
      const auto row = RowOf(local);
      ASSERT_TRUE(row) << "no row for the file the server holds";
      EXPECT_EQ(row->file_resourcekey, Utf8ToWide(*key));
      EXPECT_EQ(row->file_size, static_cast<int64_t>(std::string("a new file").size())) << "the row names the save";
      EXPECT_EQ(mgr->m_unansweredPaths.count(relative), 1u) << "the save not sent is not owed";
      continue;
    }
    ASSERT_EQ(mgr->GetMergeItemByPath(relative), file) << "taken out of the tree";
    EXPECT_EQ(file->GetSyncState(), FILE_SYNC_SUCCESS);
    EXPECT_EQ(file->GetServerResourceKey(), Utf8ToWide(*key));
    const auto row = RowOf(local);
    ASSERT_TRUE(row) << "no row for the file the server holds";
    EXPECT_EQ(row->file_resourcekey, Utf8ToWide(*key));
    EXPECT_EQ(mgr->m_unansweredPaths.count(relative), 0u) << "owed though the server holds it";
    EXPECT_TRUE(Failures().empty()) << "a failure booked on a file in sync";
  }
}

// A new file the server never got, renamed before its upload began: the
// upload finds nothing at the old name and leaves it scheduled; the rename
// then adds it at the new name, where it goes up once and stands in sync
// (it kept the old name with the rename's record, was decided as the same
// upload again, and never reached the server).
TEST_F(GoneUploads, ANewFileRenamedBeforeItsUploadGoesUpUnderTheNewName) {
  const std::u16string n = Docs() + u"\\n.txt";
  synctest::Put(n, "a new file");
  int64_t size = 0, time = 0;
  ASSERT_TRUE(synctest::LocalStamp(n, &size, &time));
  CMergeFile* fresh = Scheduled(docs, u"n.txt", SCHEDULE_UPLOAD, true, false, size, time);
  fs::rename(synctest::Host(n), synctest::Host(B()));
  EXPECT_EQ(mgr->SyncFile(fresh, 3), SYNC_RES_NOT_EXIST);
  JOB job;
  job.kind = kChangeRenamed;
  job.server = 0;
  job.path = Relative(u"n.txt");
  job.new_path = Relative(u"h.txt");
  ASSERT_EQ(mgr->ApplyChangeInfoRenameOrMove(job, 1), 1);
  EXPECT_EQ(mgr->GetMergeItemByPath(Relative(u"n.txt")), nullptr) << "the old name stayed in the tree";
  ASSERT_NO_FATAL_FAILURE(CarryOut(Relative(u"h.txt")));
  EXPECT_FALSE(server->KeyOf("kim", "/Docs/n.txt"));
  EXPECT_EQ(ServerContent("/Docs/h.txt"), "a new file");
  CMergeBase* renamed = mgr->GetMergeItemByPath(Relative(u"h.txt"));
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->GetSyncState(), FILE_SYNC_SUCCESS);
  EXPECT_EQ(renamed->GetSchedule(), SCHEDULE_NO);
  EXPECT_TRUE(RowOf(B())) << "no row for the file the server holds";
  EXPECT_EQ(NamesIn(Docs()), (std::vector<std::string>{"g.txt", "h.txt"}));
}

// A save told while the upload ran: the server and the row take the
// version sent, and the newer one is still to go up (booked as sent, it was
// taken for the server's and never sent).
TEST_F(GoneUploads, AnUploadBookedWhileTheFileChangedLeavesTheNewerVersionToSend) {
  ASSERT_NO_FATAL_FAILURE(Save("sent by the upload"));
  HandOver();
  const auto sent = NextFinished();
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->transErrCode, 0);
  ASSERT_NO_FATAL_FAILURE(Save("saved while the upload ran, longer"));
  mgr->_ProcessFinishedUpload(sent);
  EXPECT_EQ(file->GetSize(kServer), static_cast<int64_t>(std::string("sent by the upload").size()));
  EXPECT_EQ(file->GetSize(kLog), file->GetSize(kServer));
  mgr->DetermineItemState(file, 0);
  EXPECT_EQ(file->GetSchedule(), SCHEDULE_UPLOAD);
  ASSERT_NO_FATAL_FAILURE(CarryOut(Relative(u"g.txt")));
  EXPECT_EQ(ServerContent("/Docs/g.txt"), "saved while the upload ran, longer");
}

// The other way round: the item's local version is older than the one
// the upload read (the folder's listing read the file as the user was
// still writing it, empty), and the disk holds what went up. The file is
// in sync: nothing is sent again, and once another client deletes it, it
// goes here too. Left as a version still to go up, it was sent again at
// each reload of its folder, and after the delete taken for the user's
// edit and sent up again.
TEST_F(GoneUploads, AnUploadThatReadAVersionNewerThanTheItemsLeavesTheFileInSync) {
  ASSERT_NO_FATAL_FAILURE(Save(""));
  synctest::Put(A(), "written as the listing read the folder");
  HandOver();
  const auto sent = NextFinished();
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->transErrCode, 0);
  ASSERT_EQ(sent->size, std::string("written as the listing read the folder").size());
  mgr->_ProcessFinishedUpload(sent);
  EXPECT_EQ(ServerContent("/Docs/g.txt"), "written as the listing read the folder");
  mgr->DetermineItemState(file, 0);
  EXPECT_EQ(file->GetSyncState(), FILE_SYNC_SUCCESS);
  EXPECT_EQ(file->GetSchedule(), SCHEDULE_NO) << "the version the server holds was to go up again";

  // Another client deletes it; the reload of its folder lists it no more.
  const auto key = server->KeyOf("kim", "/Docs/g.txt");
  ASSERT_TRUE(key);
  ASSERT_EQ(mgr->m_spSockMgr->HVODeleteFile(u"\\Docs\\g.txt", Utf8ToWide(*key), u"g.txt", 0, 0, 0, 0), 0);
  file->SetExistsIn(kServer, false);
  mgr->DetermineItemState(file, 0);
  EXPECT_EQ(file->GetSchedule(), SCHEDULE_DEL_LOCAL) << "the file another client deleted was to go up again";
}

// The same, and the file renamed before that version went: the rename is
// carried out, and the newer version goes up under the new name.
TEST_F(GoneUploads, ARenameOfAFileWithAVersionStillToSendIsCarriedOut) {
  ASSERT_NO_FATAL_FAILURE(Save("sent by the upload"));
  HandOver();
  const auto sent = NextFinished();
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->transErrCode, 0);
  ASSERT_NO_FATAL_FAILURE(Save("saved while the upload ran, longer"));
  mgr->_ProcessFinishedUpload(sent);
  RenameOnDisk();
  ASSERT_EQ(ApplyRename(), 1);
  EXPECT_EQ(file->GetSchedule(), SCHEDULE_RENAME_SERVER);
  ASSERT_NO_FATAL_FAILURE(CarryOut(Relative(u"g.txt")));
  ExpectRenamedOnTheServerWith("saved while the upload ran, longer");
}

// A save of the same size told while the upload ran, seconds later: the row
// takes the version sent (told apart by its time; booked as the newer one,
// it named bytes the server never got), so when its next upload finds the
// file renamed away, the file is taken back on its row's word, the rename is
// carried out and the newer version goes up under the new name.
TEST_F(GoneUploads, ASameSizeSaveToldWhileItsUploadRanGoesUpAfterARename) {
  ASSERT_NO_FATAL_FAILURE(Save("sent by the first upload"));
  HandOver();
  const auto sent = NextFinished();
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->transErrCode, 0);
  ASSERT_NO_FATAL_FAILURE(Save("SENT BY THE FIRST UPLOAD", std::chrono::seconds(5)));
  mgr->_ProcessFinishedUpload(sent);
  Schedule(file, SCHEDULE_UPLOAD);
  RenameOnDisk();
  HandOver();
  const auto gone = NextFinished();
  ASSERT_TRUE(gone);
  mgr->_ProcessFinishedUpload(gone);
  ASSERT_EQ(ApplyRename(), 1);
  ASSERT_NO_FATAL_FAILURE(CarryOut(Relative(u"g.txt")));
  ExpectRenamedOnTheServerWith("SENT BY THE FIRST UPLOAD");
}

// The user renamed the synced file, and the item took a newer version at
// the old name before the rename was told (another client's, brought down
// meanwhile); then the user removed the old name. The moved bytes go up
// under the new name, as a new file though the placeholder's identity names
// the old path, and that version stays on the server for the old name's
// delete to weigh (the rename, or the upload taken for it, carried it to the
// new name on the server, and the moved bytes went up over it: it was lost).
TEST_F(GoneUploads, ARenameToldAfterTheItemTookANewerVersionLeavesThatVersionAtTheOldName) {
  // The synced file is the engine's placeholder: its identity names its path.
  FILE_EXTRA_INFO identity{};
  const std::u16string key = file->GetServerResourceKey(), path = Relative(u"g.txt");
  key.copy(identity.resourceKey, std::size(identity.resourceKey) - 1);
  path.copy(identity.text5, std::size(identity.text5) - 1);
  HybridModule::Instance().ConvertToPlaceholder(A(), &identity, true, 0);
  RenameOnDisk();
  ASSERT_TRUE(IsPlaceholder(B(), true));
  ASSERT_NO_FATAL_FAILURE(Save("another client's version", std::chrono::seconds(5)));
  HandOver();
  BookUploadsUntilIdle();
  ASSERT_EQ(ServerContent("/Docs/g.txt"), "another client's version");
  ASSERT_EQ(file->GetSyncState(), FILE_SYNC_SUCCESS);
  fs::remove(synctest::Host(A()));
  ASSERT_EQ(ApplyRename(), 1);
  for (int round = 0; round < 3; ++round)
    for (const char16_t* name : {u"g.txt", u"h.txt"}) {
      CMergeBase* item = mgr->GetMergeItemByPath(Relative(name));
      if (item && item->GetSyncState() == FILE_SYNC_SCHEDULE) {
        ASSERT_NO_FATAL_FAILURE(CarryOut(Relative(name)));
      }
    }
  EXPECT_EQ(ServerContent("/Docs/g.txt"), "another client's version");
  EXPECT_EQ(ServerContent("/Docs/h.txt"), "first bytes");
  // The old name's removal goes to the delete question, as the watcher's would.
  CLocalDeleteManager& deletes = CLocalDeleteManager::Instance();
  EXPECT_TRUE(deletes.IsPathPending(Relative(u"g.txt")));
  deletes.ClearAll();
}

// A folder here that the server does not know yet (its creation failed or
// waits) and whose placeholder names another folder's key: the user renamed
// a synced folder to it while the engine was stopped, made a new folder at
// the old name, and the file went along with the renamed one. That key is
// not the folder's on the server: sent with it, the move went into the
// folder the file already stood in (answered as done) or into that other
// folder, was booked as made, and the file at its new place, missing there
// from the server's next listing, was deleted here (carried out as a copy
// and a delete, the copy went into the other folder and the source went).
// The move waits for the folder's creation (and goes into the folder once
// it is made), or fails while nothing makes the folder; the server's copy
// stays where it was.
TEST_F(Moves, AMoveIntoAFolderTheServerLacksIsNotSentByTheKeyItsPlaceholderNames) {
  struct Row {
    const char *file, *folder, *placeholderOf;
    bool creationOwed;
    SCHEDULE schedule;
  };
  const Row rows[] = {{"a.txt", "Kept", "kim:/Docs", false, SCHEDULE_MOVE_SERVER},
                      {"b.bin", "Copied", "kim:/Other", false, SCHEDULE_MOVE_TO_COPYDELETE},
                      {"a.txt", "Moved", "kim:/Docs", true, SCHEDULE_MOVE_SERVER},
                      {"b.bin", "Away", "kim:/Other", true, SCHEDULE_MOVE_SERVER}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.file) + " into " + r.folder + " (placeholder of " + r.placeholderOf + ")");
    mgr->m_unansweredPaths.clear();
    mgr->m_owedMoves.clear();
    ASSERT_TRUE(server->ClearRequests());
    const std::u16string name = Utf8ToWide(r.file);
    if (CMergeBase* left = docs->FindChild(name)) docs->DeleteChild(left->GetName());
    const std::u16string folderName = Utf8ToWide(r.folder);
    const std::u16string folderLocal = std::u16string(kRoot) + u"\\. Personal_Root\\" + folderName;
    fs::create_directories(synctest::Host(folderLocal));
    FILE_EXTRA_INFO info;
    std::memset(&info, 0, sizeof info);
    WKey(r.placeholderOf).copy(info.resourceKey, 259);
    info.rights = 7;
    HybridModule::Instance().ConvertToPlaceholder(folderLocal, &info, false, 0);
    ASSERT_TRUE(HybridModule::Instance().IsPlaceHolder(folderLocal, false));
    CMergeDir* folder = ScheduledDir(personal, folderName, SCHEDULE_UPLOAD, true, false);
    if (r.creationOwed) mgr->OweToServer(folder);
    synctest::Put(folderLocal + u"\\" + name, "local");
    const std::string serverPath = "/Docs/" + std::string(r.file);
    const auto key = server->KeyOf("kim", serverPath);
    ASSERT_TRUE(key);
    CMergeFile* f = Scheduled(docs, name, r.schedule, true, true, 5, kT);
    f->SetServerResourceKey(Utf8ToWide(*key));
    ASSERT_TRUE(f->SetMoveRenameInfo(name, folder->GetRelativePath(), kMoveRecordMove, false));

    const SYNC_RES result =
        r.schedule == SCHEDULE_MOVE_SERVER ? mgr->SyncMoveFileAndDir(f, 3) : mgr->SyncMoveLimitationFile(f, 3);
    EXPECT_EQ(Count("moveRequest") + Count("cmdCopyFileShared"), 0) << "sent with a key not the folder's";
    EXPECT_EQ(Count("cmdDelete"), 0);
    EXPECT_EQ(server->KeyOf("kim", serverPath), key);
    if (!r.creationOwed) {
      EXPECT_EQ(result, SYNC_RES_PARENT_NOT_EXIST);
      EXPECT_TRUE(mgr->m_owedMoves.empty());
      continue;
    }
    EXPECT_EQ(result, SYNC_RES_SUCCESS) << "owed to the server until the folder is made";
    ASSERT_EQ(mgr->m_owedMoves.size(), 1u);
    // The folder made: the move goes into it.
    ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [{"name": ")" + std::string(r.folder) +
                             R"(", "children": []}]}]})"))
        << server->LastError();
    const auto made = server->KeyOf("kim", "/" + std::string(r.folder));
    ASSERT_TRUE(made);
    folder->SetServerResourceKey(Utf8ToWide(*made));
    folder->SetExistsIn(kServer, true);
    mgr->m_unansweredPaths.clear();
    mgr->CarryOwedMoves();
    EXPECT_TRUE(mgr->m_owedMoves.empty());
    EXPECT_EQ(server->KeyOf("kim", "/" + std::string(r.folder) + "/" + r.file), key) << "not moved into the folder";
    EXPECT_FALSE(server->KeyOf("kim", serverPath));
  }
  mgr->m_unansweredPaths.clear();
  mgr->m_owedMoves.clear();
}

// A file moved out of a folder whose push notice's reload is still owed
// (the notice came while the server did not answer): that notice may be of
// this very file, another client's version of it written meanwhile, which
// the server's move takes along to the new place. The owed reload, made
// once the server answers, no longer finds the file in its folder, so the
// folder the file went to is read then as well, whether the server took the
// move at once or only once it answered again. Without an owed reload of
// its folder a move owes nothing.
TEST_F(Moves, AMoveOutOfAFolderWhoseReloadIsOwedOwesTheReloadOfTheFolderItWentTo) {
  struct Row {
    const char* name;
    CMergeDir *from, *to;
    bool reloadOwed, moveUnanswered;
  };
  const Row rows[] = {{"a.txt", docs, other, false, false},
                      {"a.txt", other, docs, true, false},
                      {"b.bin", docs, other, true, true}};
  for (const Row& r : rows) {
    const std::u16string name = Utf8ToWide(r.name);
    SCOPED_TRACE(std::string(r.name) + (r.reloadOwed ? " reload owed" : "") +
                 (r.moveUnanswered ? " move unanswered" : ""));
    ASSERT_TRUE(server->ClearFaults());
    mgr->m_unansweredPaths.clear();
    mgr->m_owedMoves.clear();
    if (r.reloadOwed) mgr->OweReloadToServer(r.from->GetRelativePath());
    if (r.moveUnanswered) {
      ASSERT_TRUE(server->SetFault(Fault{.route = "moveRequest", .status = 503}));
    }
    if (CMergeBase* left = r.from->FindChild(name)) r.from->DeleteChild(left->GetName());
    synctest::Put(r.from->GetLocalPath() + u"\\" + name, "local");
    const auto key = server->KeyOf("kim", "/Docs/" + std::string(r.name));
    const auto moved = server->KeyOf("kim", "/Other/" + std::string(r.name));
    CMergeFile* f = Scheduled(r.from, name, SCHEDULE_MOVE_SERVER, true, true, 5, kT);
    f->SetServerResourceKey(Utf8ToWide(key ? *key : moved ? *moved : ""));
    ASSERT_FALSE(f->GetServerResourceKey().empty());
    ASSERT_TRUE(f->SetMoveRenameInfo(name, r.to->GetRelativePath(), kMoveRecordMove, false));
    const SYNC_RES result = mgr->SyncMoveFileAndDir(f, 3);
    ASSERT_EQ(result, SYNC_RES_SUCCESS) << "done here, owed to the server or made there";
    ASSERT_EQ(mgr->m_owedMoves.size(), r.moveUnanswered ? 1u : 0u);
    ASSERT_TRUE(server->ClearFaults());
    for (JOB j; mgr->m_pJobQueue->Pop(j);) {
    }
    mgr->RetryUnansweredPaths();
    EXPECT_TRUE(mgr->m_owedMoves.empty());
    EXPECT_TRUE(server->KeyOf("kim", plat::Utf16To8(r.to == docs ? u"/Docs/" : u"/Other/") + r.name))
        << "the server moved the file";
    std::set<std::u16string> reloaded;
    for (JOB j; mgr->m_pJobQueue->Pop(j);)
      if (j.kind == kChangePushNotice) reloaded.insert(plat::ToLower(j.path));
    if (r.reloadOwed)
      EXPECT_EQ(reloaded, (std::set<std::u16string>{plat::ToLower(r.from->GetRelativePath()),
                                                   plat::ToLower(r.to->GetRelativePath())}));
    else
      EXPECT_TRUE(reloaded.empty());
  }
  mgr->m_unansweredPaths.clear();
}

// The same with the push notice of the folder the file moves out of still
// queued, its reload not made yet (the notice came as the move waited its
// turn in a long pass): the folder the file went to is owed a reload too,
// made after that notice. A notice of another folder, or none, asks for
// nothing.
TEST_F(Moves, AMoveOutOfAFolderWhosePushNoticeWaitsOwesTheReloadOfTheFolderItWentTo) {
  struct Row {
    const char* name;
    CMergeDir *from, *to;
    CMergeDir* noticeOf;
  };
  const Row rows[] = {{"a.txt", docs, other, docs}, {"a.txt", other, docs, docs}, {"b.bin", docs, other, nullptr}};
  for (const Row& r : rows) {
    const std::u16string name = Utf8ToWide(r.name);
    SCOPED_TRACE(std::string(r.name) + " from " + plat::Utf16To8(r.from->GetName()) + ", notice of " +
                 (r.noticeOf ? plat::Utf16To8(r.noticeOf->GetName()) : std::string("none")));
    mgr->m_unansweredPaths.clear();
    for (JOB j; mgr->m_pJobQueue->Pop(j);) {
    }
    if (r.noticeOf) {
      JOB notice;
      notice.kind = kChangePushNotice;
      notice.server = 1;
      notice.folder = 1;
      // As the push handler spells it, letter case aside.
      notice.path = r.noticeOf == docs ? u"\\. Personal_Root\\Docs" : u"\\. Personal_Root\\Other";
      ASSERT_TRUE(mgr->m_pJobQueue->Push(notice));
    }
    if (CMergeBase* left = r.from->FindChild(name)) r.from->DeleteChild(left->GetName());
    synctest::Put(r.from->GetLocalPath() + u"\\" + name, "local");
    const auto key = server->KeyOf("kim", "/Docs/" + std::string(r.name));
    const auto moved = server->KeyOf("kim", "/Other/" + std::string(r.name));
    CMergeFile* f = Scheduled(r.from, name, SCHEDULE_MOVE_SERVER, true, true, 5, kT);
    f->SetServerResourceKey(Utf8ToWide(key ? *key : moved ? *moved : ""));
    ASSERT_FALSE(f->GetServerResourceKey().empty());
    ASSERT_TRUE(f->SetMoveRenameInfo(name, r.to->GetRelativePath(), kMoveRecordMove, false));
    ASSERT_EQ(mgr->SyncMoveFileAndDir(f, 3), SYNC_RES_SUCCESS);
    EXPECT_TRUE(server->KeyOf("kim", plat::Utf16To8(r.to == docs ? u"/Docs/" : u"/Other/") + r.name))
        << "the server moved the file";
    // The waiting notice is carried out; what the move owes comes after it.
    for (JOB j; mgr->m_pJobQueue->Pop(j);) {
    }
    mgr->RetryUnansweredPaths();
    std::set<std::u16string> reloaded;
    for (JOB j; mgr->m_pJobQueue->Pop(j);)
      if (j.kind == kChangePushNotice) reloaded.insert(plat::ToLower(j.path));
    if (r.noticeOf == r.from)
      EXPECT_EQ(reloaded, std::set<std::u16string>{plat::ToLower(r.to->GetRelativePath())});
    else
      EXPECT_TRUE(reloaded.empty());
  }
  mgr->m_unansweredPaths.clear();
}

}  // namespace

namespace {

// The user's move of a file the tree holds on both sides without a row of
// its own, while the server holds another client's version at the old
// name: the move carries that version along, and neither side's version
// was ever weighed against the other. They are weighed after the move as
// the build weighs a file on both sides without a row: a conflict (here
// answered "back up, then download": the user's bytes stay as the backup
// copy, theirs come down). The file is not left with the server's version
// standing for the bytes on disk: whatever looked at it next (a reload of
// its folder) booked that version as the one in sync, and a start then
// sent the user's bytes over theirs.
TEST_F(Moves, AServerMoveOfAFileWithoutARowKeepsBothVersions) {
  CHVOSyncCtrlTestAccess::RememberPlainAnswer(ctrl, CONFLICT_SOLUTION_BACKUP);
  for (CMergeDir* folder : {personal, docs, other}) mgr->LogResult(folder, 0, 2, nullptr);
  const std::u16string moved = other->GetLocalPath() + u"\\a.txt";
  const std::string mine = "the user's own version, never sent";
  synctest::Put(moved, mine);
  int64_t size = 0, time = 0;
  ASSERT_TRUE(synctest::LocalStamp(moved, &size, &time));
  // The server's version, as its listing gives it: the other client's
  // "hello world".
  ASSERT_GE(mgr->_LoadSubFileList(docs, docs->GetServerPath(), kServer, 0, 1, 0, 0), 0);
  CMergeFile* f = docs->FindSubFile(u"a.txt");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->GetServerResourceKey(), WKey("kim:/Docs/a.txt"));
  ASSERT_EQ(f->GetSize(kServer), 11);
  f->SetSourceTimes(size, time, kLocal);
  Schedule(f, SCHEDULE_MOVE_SERVER);
  ASSERT_FALSE(f->ExistsIn(kLog));
  ASSERT_TRUE(f->SetMoveRenameInfo(u"a.txt", u"\\. Personal_Root\\Other", kMoveRecordMove, false));
  mgr->SyncMoveFileAndDir(f, 3);
  ASSERT_TRUE(server->KeyOf("kim", "/Other/a.txt"));
  // The next look at the file, as a reload of its folder makes it.
  if (f->GetSyncState() != FILE_SYNC_SCHEDULE) mgr->DetermineFileState(f);

  const auto disk = [&](const std::u16string& path) {
    std::error_code ec;
    const auto n = fs::file_size(synctest::Host(path), ec);
    return ec ? -1 : static_cast<int64_t>(n);
  };
  // The user's bytes beside it, as its backup copy.
  std::vector<std::string> copies;
  for (const std::string& name : NamesIn(other->GetLocalPath()))
    if (name != "a.txt" && synctest::Slurp(other->GetLocalPath() + u"\\" + plat::Utf8To16(name)) == mine)
      copies.push_back(name);
  EXPECT_EQ(copies.size(), 1u) << "the user's version is not kept beside theirs";
  EXPECT_EQ(disk(moved), 11) << "the server's version, or its placeholder";
  const auto theirs = server->KeyOf("kim", "/Other/a.txt");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(server->Control("GET", "content?key=" + *theirs).body, "hello world");
  // A row in sync books what the disk holds at its name.
  const auto row = RowOf(moved);
  if (row && row->sync_state == 0) EXPECT_EQ(row->file_size, disk(moved));
  for (JOB j; mgr->m_pJobQueue->Pop(j);)
    EXPECT_FALSE(j.kind == kChangeModified && j.server == 0) << "queued as an edit: " << plat::Utf16To8(j.path);

  // The program stops here (what it held in memory is gone) and starts
  // again on the same database and folder: theirs stays on the server, and
  // the user's bytes stand here beside it.
  const std::u16string folder = other->GetLocalPath();
  other = nullptr;
  mgr->m_spSockMgr->CancelAll();
  mgr->m_spSockMgr->CloseWebdav();
  mgr.reset();
  ctrl.SetLoginInfo(&login);
  CHVOSyncMgr* started = nullptr;
  synctest::StartMonitoring(ctrl, kRoot, 8, &started);
  const auto quiet = [&] { return started->m_pJobQueue->GetSize() == 0 && started->m_transFileList.GetCount() == 0; };
  if (!HasFatalFailure()) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(synctest::WaitUntil(quiet, std::chrono::seconds(30)));
    EXPECT_EQ(synctest::ServerContent(*server, "/Other/a.txt"), "hello world") << "sent over theirs";
    // Here, and on the server once the start sent it (its backup copy).
    bool kept = false;
    bool sent = false;
    for (const std::string& name : NamesIn(folder)) {
      if (synctest::Slurp(folder + u"\\" + plat::Utf8To16(name)) != mine) continue;
      kept = true;
      sent = sent || synctest::ServerContent(*server, "/Other/" + name) == mine;
    }
    EXPECT_TRUE(kept) << "the user's version is gone from here";
    EXPECT_TRUE(sent) << "the user's version did not go up beside theirs";
  }
  synctest::ReleaseAndWait(started);
}

// A push reload of a folder another client has since renamed (its notice
// lost, or the reload owed from before the rename): the listing, asked by
// the folder's key, is the renamed folder's. Applied at the old name, what
// came into the renamed folder came down there, and what left it was
// deleted here. The parent is read instead: the folder takes the rename.
// A folder still at its path takes its listing as before; a server that
// does not answer leaves the tree as it is and the reload owed.
TEST_F(Moves, APushReloadOfAFolderRenamedOnTheServerReadsItsParentInstead) {
  personal->SetServerResourceKey(u"root");
  const auto o = server->KeyOf("kim", "/Other/o.txt");
  ASSERT_TRUE(o);
  const std::u16string docsKey = WKey("kim:/Docs");
  JOB reload;
  reload.path = docs->GetRelativePath();
  reload.kind = kChangePushNotice;
  reload.folder = 1;
  reload.server = 1;
  reload.pass_through = 1;
  const auto moveInto = [&](const std::u16string& folder) {
    return mgr->m_spSockMgr->MoveItem(u"\\. Personal_Root\\Other\\o.txt", folder + u"\\o.txt", 0, kMoveRecordMove,
                                      Utf8ToWide(*o), docsKey, u"o.txt");
  };

  // At its path: the listing is applied.
  ASSERT_EQ(moveInto(u"\\. Personal_Root\\Docs"), 0);
  ASSERT_EQ(mgr->ApplyChangeInfoReloadingForMqtt(reload), 1);
  CMergeBase* listed = docs->FindChild(u"o.txt");
  ASSERT_NE(listed, nullptr) << "the listing of a folder at its path was not applied";
  EXPECT_TRUE(listed->ExistsIn(kServer));
  mgr->DeleteSyncItem(listed);

  // The server does not answer: nothing changes, the reload is owed.
  ASSERT_TRUE(server->SetFault(Fault{.close = true}));
  EXPECT_EQ(mgr->ApplyChangeInfoReloadingForMqtt(reload), 0);
  ASSERT_TRUE(server->ClearFaults());
  EXPECT_EQ(docs->FindChild(u"o.txt"), nullptr);
  EXPECT_EQ(personal->FindChild(u"Docs"), docs);
  EXPECT_EQ(mgr->m_unansweredPaths.count(docs->GetRelativePath()), 1u);
  mgr->m_unansweredPaths.clear();

  // Renamed by another client: the parent is read, the rename is taken.
  ASSERT_EQ(mgr->m_spSockMgr->MoveItem(u"\\. Personal_Root\\Docs", u"\\. Personal_Root\\Docs2", 1, kMoveRecordRename,
                                       docsKey, u"root", u"Docs2"),
            0);
  ASSERT_TRUE(server->KeyOf("kim", "/Docs2/o.txt"));
  EXPECT_EQ(mgr->ApplyChangeInfoReloadingForMqtt(reload), 1);
  ASSERT_EQ(personal->FindChild(u"Docs"), docs);
  EXPECT_EQ(docs->FindChild(u"o.txt"), nullptr) << "the renamed folder's listing was applied at the old name";
  ASSERT_NE(docs->GetMoveRenameInfo(), nullptr) << "the parent's listing did not give the folder the rename";
  EXPECT_EQ(docs->GetMoveRenameInfo()->newName, u"Docs2");
  EXPECT_EQ(personal->FindChild(u"Docs2"), nullptr) << "the new name stands as a folder of its own";
}

}  // namespace
