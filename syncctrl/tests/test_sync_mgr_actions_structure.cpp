// Structural changes on real trees and the real database: the folder walk
// of a configuration reset (same volume and across file systems, a file
// held by another program, a close in the middle), and the tree and row
// upkeep after moves, renames and folder deletes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "LocalFileHelpers.h"
#include "PathUtil.h"
#include "SpecialFolders.h"
#include "TextConvert.h"
#include "actions_support.h"
#include "plat/fault_testing.h"
#include "plat/file.h"
#include "plat/wcase.h"

namespace {

using namespace acttest;
using synctest::Exists;
using synctest::Put;
using synctest::Slurp;

std::string U8(const std::u16string& s) { return WideToUtf8(s); }

SyncConfigSet Entries(std::initializer_list<const char16_t*> serverPaths) {
  SyncConfigSet set;
  for (const char16_t* p : serverPaths) set.insert(_SYNCCONFIG_INFO{u"k", p, u""});
  return set;
}

size_t TrashCount() { return plat::ListRecycleBin().size(); }
bool InTrash(const std::u16string& path) {
  for (const auto& item : plat::ListRecycleBin())
    if (plat::EqualsNoCase(item.original_path, path)) return true;
  return false;
}

class StructureTest : public ActionsTest {};

// ---- the walk's three tests ------------------------------------------------------------

TEST_F(StructureTest, ExcludedSubFoldersMatchWholeComponents) {
  const std::u16string top = u"C:\\Old";
  struct Case {
    const char16_t* folder;
    const char16_t* entry;
    bool excluded;
  } cases[] = {
      {u"C:\\Old\\A\\B", u"/A/B", true},
      {u"C:\\Old\\x\\a\\b\\c", u"/A/B", true},
      {u"C:\\Old\\a\\bc", u"/A/B", false},
      {u"C:\\Old\\. Shared_folder", u"/. Shared_folder", true},
      {u"C:\\Old\\. Shared_folder_old", u"/. Shared_folder", false},
      {u"C:\\Old\\A", u"A\\", true},  // framed the same way when written without slashes
      {u"C:\\Old", u"/", false},      // not longer than the top
  };
  for (const Case& c : cases)
    EXPECT_EQ(mgr->_IsExcludedFromMove(top, c.folder, Entries({c.entry})), c.excluded) << U8(c.folder);
  EXPECT_FALSE(mgr->_IsExcludedFromMove(top, u"C:\\Old\\A", {}));
}

TEST_F(StructureTest, ConfiguredPathsKeepTheirFoldersAndAncestors) {
  const SyncConfigSet kept = Entries({u"/. Personal_Root/Team/Docs"});
  const std::u16string top = u"C:\\New";
  EXPECT_TRUE(mgr->_IsOnConfiguredPath(u"C:\\New\\. Personal_Root\\Team\\Docs", kept, top));
  EXPECT_TRUE(mgr->_IsOnConfiguredPath(u"C:\\NEW\\. personal_root\\team", kept, top));
  EXPECT_FALSE(mgr->_IsOnConfiguredPath(u"C:\\New\\. Personal_Root\\Other", kept, top));
  EXPECT_FALSE(mgr->_IsOnConfiguredPath(u"C:\\New\\. Personal_Root\\Team", {}, top));
}

TEST_F(StructureTest, OnlyADesktopIniOfThatExactNameCountsAsNothing) {
  const std::u16string d = u"C:\\Probe";
  EXPECT_FALSE(mgr->_HasOnlyDesktopIni(d)) << "a folder that cannot be listed";
  std::filesystem::create_directories(synctest::Host(d));
  EXPECT_TRUE(mgr->_HasOnlyDesktopIni(d));
  Put(d + u"\\desktop.ini", "x");
  EXPECT_TRUE(mgr->_HasOnlyDesktopIni(d));
  Put(u"C:\\Probe2\\Desktop.ini", "x");
  EXPECT_FALSE(mgr->_HasOnlyDesktopIni(u"C:\\Probe2"));
  Put(d + u"\\desktop.ini.bak", "x");
  EXPECT_FALSE(mgr->_HasOnlyDesktopIni(d));
}

// ---- the walk on real trees -------------------------------------------------------------

// C:\Old\. Personal_Root\Docs\a.txt, ...\Docs\Sub\b.txt, an empty folder,
// one holding desktop.ini only, one with Desktop.ini, the excluded shared
// container with its sibling named like it, and an empty folder on a kept
// entry's way.
void MakeResetTree(const std::u16string& old) {
  Put(old + u"\\. Personal_Root\\Docs\\a.txt", "alpha");
  Put(old + u"\\. Personal_Root\\Docs\\Sub\\b.txt", "beta");
  std::filesystem::create_directories(synctest::Host(old + u"\\. Personal_Root\\Empty"));
  Put(old + u"\\. Personal_Root\\IniOnly\\desktop.ini", "[x]");
  Put(old + u"\\. Personal_Root\\IniUpper\\Desktop.ini", "[x]");
  Put(old + u"\\. Shared_folder\\Team\\t.txt", "team");
  Put(old + u"\\. Shared_folder_old\\o.txt", "old");
  std::filesystem::create_directories(synctest::Host(old + u"\\. Personal_Root\\Kept\\Way"));
}

void ExpectResetResult(const std::u16string& old, const std::u16string& now) {
  EXPECT_EQ(Slurp(now + u"\\. Personal_Root\\Docs\\a.txt"), "alpha");
  EXPECT_EQ(Slurp(now + u"\\. Personal_Root\\Docs\\Sub\\b.txt"), "beta");
  EXPECT_FALSE(Exists(old + u"\\. Personal_Root\\Docs\\a.txt"));
  EXPECT_FALSE(Exists(now + u"\\. Personal_Root\\Empty")) << "an empty folder is created, then recycled";
  EXPECT_TRUE(InTrash(now + u"\\. Personal_Root\\Empty"));
  EXPECT_FALSE(Exists(now + u"\\. Personal_Root\\IniOnly"));
  EXPECT_TRUE(Exists(now + u"\\. Personal_Root\\IniUpper\\Desktop.ini")) << "another letter case is content";
  EXPECT_TRUE(Exists(now + u"\\. Personal_Root\\Kept\\Way")) << "on the way to a kept entry";
  EXPECT_EQ(Slurp(old + u"\\. Shared_folder\\Team\\t.txt"), "team") << "excluded: untouched";
  EXPECT_FALSE(Exists(now + u"\\. Shared_folder"));
  EXPECT_EQ(Slurp(now + u"\\. Shared_folder_old\\o.txt"), "old");
}

TEST_F(StructureTest, AResetMovesTheTreeOnOneVolume) {
  const std::u16string old = u"C:\\Old", now = u"C:\\New";
  MakeResetTree(old);
  mgr->_MoveFolder(old, now, 1, Entries({u"/. Shared_folder"}), Entries({u"/. Personal_Root/Kept/Way/Deep"}));
  ExpectResetResult(old, now);
}

TEST_F(StructureTest, AResetMovesTheTreeAcrossFileSystems) {
  synctest::OtherVolume other('V');
  ASSERT_TRUE(other.available());
  const std::u16string old = u"C:\\Old", now = other.Drive() + u"\\New";
  MakeResetTree(old);
  mgr->_MoveFolder(old, now, 0, Entries({u"/. Shared_folder"}), Entries({u"/. Personal_Root/Kept/Way/Deep"}));
  ExpectResetResult(old, now);
}

TEST_F(StructureTest, TheSyncRootIsNeverRecycledEvenWhenEmpty) {
  std::filesystem::create_directories(synctest::Host(u"C:\\Old\\Nothing"));
  const size_t before = TrashCount();
  mgr->_MoveFolder(u"C:\\Old\\Nothing", kRoot, 1, {}, {});
  EXPECT_TRUE(Exists(kRoot));
  EXPECT_EQ(TrashCount(), before);
  // The same walk into any other empty folder recycles it.
  mgr->_MoveFolder(u"C:\\Old\\Nothing", u"C:\\Elsewhere", 1, {}, {});
  EXPECT_FALSE(Exists(u"C:\\Elsewhere"));
}

TEST_F(StructureTest, AFileHeldByAnotherProgramIsCopiedAndTheWalkGoesOn) {
  Put(u"C:\\Old\\held.txt", "held");
  Put(u"C:\\Old\\z.txt", "free");
  synctest::HeldByOtherProgram holder(u"C:\\Old\\held.txt", plat::fshare::kRead);
  ASSERT_TRUE(holder.held());
  mgr->_MoveFolder(u"C:\\Old", u"C:\\New", 1, {}, {});
  EXPECT_EQ(Slurp(u"C:\\New\\held.txt"), "held");
  EXPECT_EQ(Slurp(u"C:\\Old\\held.txt"), "held") << "a copy leaves the source for the caller";
  EXPECT_EQ(Slurp(u"C:\\New\\z.txt"), "free");
  EXPECT_FALSE(Exists(u"C:\\Old\\z.txt"));
}

TEST_F(StructureTest, AFileNeitherMovableNorCopyableStaysAtTheSource) {
  Put(u"C:\\Old\\locked.txt", "only here");
  synctest::HeldByOtherProgram holder(u"C:\\Old\\locked.txt", plat::fshare::kNone);
  ASSERT_TRUE(holder.held());
  mgr->_MoveFolder(u"C:\\Old", u"C:\\New", 1, {}, {});
  EXPECT_TRUE(Exists(u"C:\\Old\\locked.txt"));
  EXPECT_FALSE(Exists(u"C:\\New\\locked.txt"));
  EXPECT_FALSE(Exists(u"C:\\New")) << "the emptied target is recycled";
}

// A level whose target folder cannot be made stays whole at the source;
// the walk goes on with its siblings.
TEST_F(StructureTest, ALevelThatCannotBeMadeStaysAtTheSource) {
  Put(u"C:\\Old\\Blocked\\b.txt", "b");
  Put(u"C:\\Old\\Blocked\\Deeper\\c.txt", "c");
  Put(u"C:\\Old\\Open\\o.txt", "o");
  const int fault = plat::AddFileFault({u"C:\\New\\Blocked", plat::fop::kCreateDirectory, 5});
  mgr->_MoveFolder(u"C:\\Old", u"C:\\New", 1, {}, {});
  plat::RemoveFileFault(fault);
  EXPECT_EQ(Slurp(u"C:\\Old\\Blocked\\b.txt"), "b");
  EXPECT_EQ(Slurp(u"C:\\Old\\Blocked\\Deeper\\c.txt"), "c");
  EXPECT_FALSE(Exists(u"C:\\New\\Blocked"));
  EXPECT_EQ(Slurp(u"C:\\New\\Open\\o.txt"), "o");
}

// A close stops the file moves across file systems; each stopped file is
// copied and the walk reaches every file, so that the caller's delete of
// the source loses nothing.
TEST_F(StructureTest, AWalkAfterTheCloseCopiesWhatItCannotMove) {
  synctest::OtherVolume other('W');
  ASSERT_TRUE(other.available());
  const std::u16string now = other.Drive() + u"\\New";
  Put(u"C:\\Old\\big.bin", std::string(3 << 20, 'z'));
  Put(u"C:\\Old\\Sub\\small.txt", "s");
  mgr->Close();
  mgr->_MoveFolder(u"C:\\Old", now, 0, {}, {});
  EXPECT_EQ(std::filesystem::file_size(synctest::Host(now + u"\\big.bin")), 3u << 20);
  EXPECT_EQ(Slurp(now + u"\\Sub\\small.txt"), "s");
  EXPECT_TRUE(Exists(u"C:\\Old\\big.bin")) << "a stopped move leaves its source";
}

// ---- the move target path ----------------------------------------------------------------

TEST(MoveTargetPath, RenamesKeepTheParentMovesTakeTheDestination) {
  struct Case {
    int32_t kind;
    const char16_t* name;
    const char16_t* destination;
    const char16_t* path;
    const char16_t* want;
  } cases[] = {
      {kMoveRecordRename, u"c.txt", u"", u"\\a\\b.txt", u"\\a\\c.txt"},
      {kMoveRecordRename, u"c.txt", u"", u"\\b.txt", u"\\c.txt"},
      {kMoveRecordRename, u"c.txt", u"", u"b.txt", u"\\c.txt"},
      {kMoveRecordMove, u"b.txt", u"\\x\\y", u"\\a\\b.txt", u"\\x\\y\\b.txt"},
      {kMoveRecordMove, u"b.txt", u"\\", u"\\a\\b.txt", u"\\b.txt"},
  };
  for (const Case& c : cases) {
    SYNC_MOVE_ADDITIONAL_INFO record;
    record.kind = c.kind;
    record.newName = c.name;
    record.destination = c.destination;
    EXPECT_EQ(U8(CHVOSyncMgr::BuildMoveTargetPath(record, c.path)), U8(c.want)) << U8(c.path);
  }
}

// ---- rows and tree after a move or rename ---------------------------------------------------

class PostMoveTest : public StructureTest {
 public:
  void Row(const std::u16string& local, bool dir, const std::u16string& key) {
    SYNC_LOG_INFO r;
    r.dir_flag = dir ? 1 : 0;
    std::u16string_view(local).copy(r.file_name, 1023);
    const std::u16string relative = local.substr(std::u16string(kRoot).size());
    relative.copy(r.relative_path, 1023);
    r.file_resourcekey = key;
    ASSERT_EQ(db().SetSyncInfo(r), 0);
  }
  CMergeFile* SyncedFile(CMergeDir* parent, const std::u16string& name, int64_t size = 4) {
    CMergeFile* f = parent->AddSubFile(name, size, kT, kLog, u"k" + name, 0);
    f->SetSourceTimes(size, kT, kLocal);
    f->SetSourceTimes(size, kT, kServer);
    f->SetServerResourceKey(u"k" + name);
    f->SetLogResourceKey(u"k" + name);
    f->SetSyncState(FILE_SYNC_SUCCESS);
    Row(f->GetLocalPath(), false, u"k" + name);
    return f;
  }
  std::u16string docsPath = u"\\. Personal_Root\\Docs";
};

TEST_F(PostMoveTest, ARenamedFileMovesItsRowAndIsFoundUnderItsNewName) {
  CMergeFile* f = SyncedFile(docs, u"a.txt");
  Put(Docs() + u"\\b.txt", "data");
  ASSERT_TRUE(f->SetMoveRenameInfo(u"b.txt", u"", kMoveRecordRename, true));
  ASSERT_TRUE(mgr->_PostProcessMove(f, FILE_SYNC_SUCCESS));
  EXPECT_EQ(mgr->GetMergeItemByPath(docsPath + u"\\b.txt"), f);
  EXPECT_EQ(docs->FindChild(u"a.txt"), nullptr);
  EXPECT_EQ(f->GetName(), u"b.txt");
  EXPECT_FALSE(RowOf(Docs() + u"\\a.txt"));
  auto row = RowOf(Docs() + u"\\b.txt");
  ASSERT_TRUE(row);
  EXPECT_TRUE(plat::EqualsNoCase(row->relative_path, docsPath + u"\\b.txt")) << U8(row->relative_path);
  EXPECT_TRUE(f->ExistsIn(kLocal));
}

TEST_F(PostMoveTest, AMoveOntoALockedNameTakesOverItsLock) {
  CMergeDir* target = Synced(docs, u"T", u"kT");
  Row(target->GetLocalPath(), true, u"kT");
  CMergeFile* locked = target->AddSubFile(u"g.txt", 4, kT, kServer, u"kg", kItemFlagLocked);
  locked->SetServerFlags(kItemFlagLocked);
  locked->SetLockOwner(u"lee");
  ASSERT_TRUE(locked->IsLocked());
  CMergeFile* f = SyncedFile(docs, u"f.txt");
  Put(Docs() + u"\\T\\g.txt", "data");
  ASSERT_TRUE(f->SetMoveRenameInfo(u"g.txt", docsPath + u"\\T", kMoveRecordMove, true));
  ASSERT_TRUE(mgr->_PostProcessMove(f, FILE_SYNC_SUCCESS));
  EXPECT_EQ(target->FindChild(u"g.txt"), f) << "the moved item replaces the locked one";
  EXPECT_EQ(docs->FindChild(u"f.txt"), nullptr);
  EXPECT_TRUE(f->IsLocked());
  EXPECT_EQ(U8(f->GetLockOwner()), "lee");
  EXPECT_NE(f->GetServerFlags() & kItemFlagLocked, 0u);
  EXPECT_EQ(target->GetStatistics().sf, 1);
  EXPECT_TRUE(RowOf(Docs() + u"\\T\\g.txt"));
  EXPECT_FALSE(RowOf(Docs() + u"\\f.txt"));
}

TEST_F(PostMoveTest, AMovedFolderTakesItsRowsAndItsBranchAlong) {
  CMergeDir* to = Synced(personal, u"To", u"kTo");
  Row(to->GetLocalPath(), true, u"kTo");
  CMergeDir* sub = Synced(docs, u"Sub", u"kSub");
  Row(sub->GetLocalPath(), true, u"kSub");
  CMergeFile* inner = SyncedFile(sub, u"in.txt");
  Put(std::u16string(kRoot) + u"\\. Personal_Root\\To\\Sub\\in.txt", "data");
  ASSERT_TRUE(sub->SetMoveRenameInfo(u"Sub", u"\\. Personal_Root\\To", kMoveRecordMove, true));
  ASSERT_TRUE(mgr->_PostProcessMove(sub, FILE_SYNC_SUCCESS));
  EXPECT_EQ(to->FindChild(u"Sub"), sub);
  EXPECT_EQ(U8(sub->GetRelativePathField()), "\\. Personal_Root\\To\\Sub");
  EXPECT_EQ(mgr->GetMergeItemByPath(u"\\. Personal_Root\\To\\Sub\\in.txt"), inner);
  auto row = RowOf(std::u16string(kRoot) + u"\\. Personal_Root\\To\\Sub\\in.txt");
  ASSERT_TRUE(row);
  EXPECT_TRUE(plat::EqualsNoCase(row->relative_path, u"\\. Personal_Root\\To\\Sub\\in.txt"));
  EXPECT_FALSE(RowOf(Docs() + u"\\Sub\\in.txt"));
}

// A folder renamed while nobody watched: the restart's listing put the new
// name in the tree as a local folder of its own beside the old one, whose
// rename then carries it. The renamed folder keeps its children with their
// rows and server side; a child of the same name in the listed twin takes
// none of that away (the reload after the rename lists the folder anew).
TEST_F(PostMoveTest, ARenameOntoTheListingsTwinKeepsTheRenamedChildren) {
  CMergeDir* box = Synced(personal, u"box", u"kbox");
  Row(box->GetLocalPath(), true, u"kbox");
  CMergeFile* kept = SyncedFile(box, u"c.txt");
  CMergeDir* twin = personal->AddSubDir(u"Box2", 0, kLocal, u"");
  twin->AddSubFile(u"c.txt", 9, kT, kLocal, u"", 0);
  twin->AddSubFile(u"d.txt", 3, kT, kLocal, u"", 0);
  Put(std::u16string(kRoot) + u"\\. Personal_Root\\Box2\\c.txt", "changed!!");
  ASSERT_TRUE(box->SetMoveRenameInfo(u"Box2", u"", kMoveRecordRename, true));
  ASSERT_TRUE(mgr->_PostProcessMove(box, FILE_SYNC_SUCCESS));
  EXPECT_EQ(personal->FindChild(u"Box2"), box);
  EXPECT_EQ(personal->FindChild(u"box"), nullptr);
  EXPECT_EQ(box->FindChild(u"c.txt"), kept);
  EXPECT_TRUE(kept->ExistsIn(kLog));
  EXPECT_TRUE(kept->ExistsIn(kServer));
  EXPECT_EQ(U8(kept->GetServerResourceKey()), "kc.txt");
  EXPECT_TRUE(RowOf(std::u16string(kRoot) + u"\\. Personal_Root\\Box2\\c.txt"));
}

// A folder moved onto the listing's twin after a folder of its was moved
// into the twin (the identity of each found the move): what only the twin
// holds stays, under the moved folder; a child of a name both hold is the
// moved folder's own.
TEST_F(PostMoveTest, AMoveOntoTheListingsTwinKeepsWhatOnlyTheTwinHeld) {
  CMergeDir* from = Synced(docs, u"From", u"kfrom");
  CMergeFile* own = SyncedFile(from, u"c.txt");
  CMergeDir* twin = personal->AddSubDir(u"To", 0, kLocal, u"");
  twin->AddSubFile(u"c.txt", 9, kT, kLocal, u"", 0);
  CMergeDir* movedIn = Synced(twin, u"Sub", u"ksub");
  CMergeFile* inner = SyncedFile(movedIn, u"i.dat");
  ASSERT_TRUE(from->SetMoveRenameInfo(u"To", u"\\. Personal_Root", kMoveRecordMove, true));
  ASSERT_TRUE(mgr->_PostProcessMove(from, FILE_SYNC_SUCCESS));
  EXPECT_EQ(personal->FindChild(u"To"), from);
  EXPECT_EQ(from->FindChild(u"c.txt"), own);
  EXPECT_EQ(from->FindChild(u"Sub"), movedIn);
  EXPECT_EQ(mgr->GetMergeItemByPath(u"\\. Personal_Root\\To\\Sub\\i.dat"), inner);
}

TEST_F(PostMoveTest, FailuresLeaveTheTreeAsItWas) {
  CMergeFile* f = SyncedFile(docs, u"a.txt");
  // No target folder in the tree: false, the item keeps its place.
  ASSERT_TRUE(f->SetMoveRenameInfo(u"a.txt", u"\\. Personal_Root\\Missing", kMoveRecordMove, true));
  EXPECT_FALSE(mgr->_PostProcessMove(f, FILE_SYNC_SUCCESS));
  EXPECT_EQ(docs->FindChild(u"a.txt"), f);
  f->ReleaseMoveRenameInfo();
  // The database not done: false, nothing in the tree changed.
  ASSERT_TRUE(f->SetMoveRenameInfo(u"b.txt", u"", kMoveRecordRename, true));
  db().CloseSyncLogMgr();
  EXPECT_FALSE(mgr->_PostProcessMove(f, FILE_SYNC_SUCCESS));
  EXPECT_EQ(docs->FindChild(u"a.txt"), f);
  EXPECT_EQ(f->GetName(), u"a.txt");
  // A name the tree does not take moves no row.
  ASSERT_EQ(db().OpenSyncLogMgr(u"kim", u"\\PLVSyncLog_new.db"), 1);
  Row(f->GetLocalPath(), false, u"ka.txt");  // the first case moved it to the missing folder's path
  f->ReleaseMoveRenameInfo();
  ASSERT_TRUE(f->SetMoveRenameInfo(u"..", u"", kMoveRecordRename, true));
  EXPECT_FALSE(mgr->_PostProcessMove(f, FILE_SYNC_SUCCESS));
  EXPECT_EQ(docs->FindChild(u"a.txt"), f);
  EXPECT_TRUE(RowOf(Docs() + u"\\a.txt"));
  // Without a record nothing is done.
  f->ReleaseMoveRenameInfo();
  EXPECT_FALSE(mgr->_PostProcessMove(f, FILE_SYNC_SUCCESS));
  EXPECT_FALSE(mgr->_PostProcessMove(nullptr, FILE_SYNC_SUCCESS));
}

// ---- rows of a deleted folder and its empty parents ------------------------------------------

TEST_F(PostMoveTest, ADeletedConfiguredFolderTakesTheRowsOfParentsThatHeldOnlyIt) {
  // Only \. Personal_Root\P\Q\Cfg and \. Personal_Root\R\Cfg are configured.
  stSYNC_SETTING_FILTER items[2]{};
  std::u16string(u"\\. Personal_Root\\P\\Q\\Cfg").copy(items[0].localpath, 1023);
  std::u16string(u"/. Personal_Root/P/Q/Cfg").copy(items[0].server_path, 1023);
  std::u16string(u"\\. Personal_Root\\R\\Cfg").copy(items[1].localpath, 1023);
  std::u16string(u"/. Personal_Root/R/Cfg").copy(items[1].server_path, 1023);
  items[0].is_folder = items[1].is_folder = 1;
  ASSERT_EQ(db().UpdateSyncConfig(kRoot, 2, items, 2), 0);
  config().ReloadSyncConfig();

  CMergeDir* p = Synced(personal, u"P", u"kP");
  CMergeDir* q = Synced(p, u"Q", u"kQ");
  CMergeDir* cfg = Synced(q, u"Cfg", u"kC");
  CMergeDir* r = Synced(personal, u"R", u"kR");
  CMergeDir* cfg2 = Synced(r, u"Cfg", u"kC2");
  SyncedFile(r, u"keep.txt");
  for (CMergeDir* d : {personal, p, q, cfg, r, cfg2}) Row(d->GetLocalPath(), true, d->GetServerResourceKey());
  SyncedFile(cfg, u"x.txt");

  // The folder delete drops the folder's own entry first.
  config().DeleteLocalConfig(cfg->GetRelativePath(), 1);
  mgr->_DeleteDirLogWithEmptyParents(cfg);
  EXPECT_FALSE(RowOf(cfg->GetLocalPath()));
  EXPECT_FALSE(RowOf(cfg->GetLocalPath() + u"\\x.txt"));
  EXPECT_FALSE(RowOf(q->GetLocalPath()));
  EXPECT_FALSE(RowOf(p->GetLocalPath()));
  EXPECT_TRUE(RowOf(personal->GetLocalPath())) << "the container holds more";

  config().DeleteLocalConfig(cfg2->GetRelativePath(), 1);
  mgr->_DeleteDirLogWithEmptyParents(cfg2);
  EXPECT_FALSE(RowOf(cfg2->GetLocalPath()));
  EXPECT_TRUE(RowOf(r->GetLocalPath())) << "a parent that also holds a file keeps its row";
  EXPECT_TRUE(RowOf(r->GetLocalPath() + u"\\keep.txt"));
}

}  // namespace

// ---- a shared or group folder the server took away --------------------------------------------------

class SharedRemovalTest : public PostMoveTest {
 public:
  void SetUp() override {
    PostMoveTest::SetUp();
    mgr->m_spSpecialFolderCtrl = std::make_shared<SpecialFolderControler>();
    mgr->m_spSpecialFolderCtrl->SetRootPath(kRoot);
    shared = Synced(mgr->Root(), u". Shared_folder", u"kshared");
    team = Synced(shared, u"Team@Z1", u"kteam");
    std::filesystem::create_directories(synctest::Host(team->GetLocalPath()));
  }
  // The folder as the removal finds it: scheduled for the local delete by
  // a removal job, with the icon state given.
  void Removed(CMergeDir* d, int32_t icon, int32_t type = 10) {
    d->SetLogIconState(icon);
    d->SetDeleteFolderType(type);
    Schedule(d, SCHEDULE_DEL_LOCAL);
  }
  std::vector<JOB> Jobs() {
    std::vector<JOB> out;
    JOB j;
    while (mgr->m_pJobQueue->Pop(j)) out.push_back(j);
    return out;
  }
  CMergeDir* shared = nullptr;
  CMergeDir* team = nullptr;
};

TEST_F(SharedRemovalTest, ASyncedFolderIsDeletedForGoodAndItsEmptiedContainerLookedAtAgain) {
  Put(team->GetLocalPath() + u"\\a.txt", "a");
  ASSERT_TRUE(mgr->m_spSpecialFolderCtrl->HoldHandle(team->GetLocalPath()));
  Removed(team, 0);
  const size_t trashed = TrashCount();
  EXPECT_EQ(mgr->_DeleteShareFolderOrGroupFolder(team, 3), SYNC_RES_SUCCESS);
  EXPECT_FALSE(Exists(team->GetLocalPath()));
  EXPECT_EQ(TrashCount(), trashed) << "a share taken away leaves no copy in the recycle bin";
  EXPECT_FALSE(mgr->m_spSpecialFolderCtrl->IsHeld(team->GetLocalPath()));
  const auto jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(U8(jobs[0].path), "\\. Shared_folder");
  EXPECT_EQ(jobs[0].kind, kChangeDeleted);
  EXPECT_EQ(jobs[0].server, 1);
  EXPECT_EQ(jobs[0].folder, 1);
  EXPECT_EQ(team->GetSyncState(), FILE_SYNC_SUCCESS);
  const auto reports = sink.DeleteReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(u"Drive Delete: " + team->GetLocalPath() + u" Result: for cancel\r\n"),
            std::u16string::npos)
      << U8(reports[0]);
}

TEST_F(SharedRemovalTest, AContainerIsLeftAloneWhileItHoldsMoreOrIsNoRootDisplayFolder) {
  // The container still holds another share.
  CMergeDir* other = Synced(shared, u"Other@Z2", u"kother");
  Put(other->GetLocalPath() + u"\\o.txt", "o");
  ASSERT_TRUE(mgr->m_spSpecialFolderCtrl->HoldHandle(team->GetLocalPath()));
  Removed(team, 0);
  EXPECT_EQ(mgr->_DeleteShareFolderOrGroupFolder(team, 3), SYNC_RES_SUCCESS);
  EXPECT_TRUE(Jobs().empty());
  // An emptied parent that is not a container gets no job either.
  CMergeDir* sub = Synced(other, u"Sub", u"ksub");
  std::filesystem::create_directories(synctest::Host(sub->GetLocalPath()));
  std::filesystem::remove(synctest::Host(other->GetLocalPath() + u"\\o.txt"));
  ASSERT_TRUE(mgr->m_spSpecialFolderCtrl->HoldHandle(sub->GetLocalPath()));
  Removed(sub, 0);
  EXPECT_EQ(mgr->_DeleteShareFolderOrGroupFolder(sub, 3), SYNC_RES_SUCCESS);
  EXPECT_TRUE(Jobs().empty());
}

TEST_F(SharedRemovalTest, AFolderNotCompletelySyncedIsNeverDeletedWhole) {
  Put(team->GetLocalPath() + u"\\a.txt", "a");
  struct Case {
    const char* name;
    int32_t attempts;
    int32_t icon;
    int32_t type;
    SYNC_RES result;
  } cases[] = {
      {"no attempt", 0, 0, 10, SYNC_RES_UNKNOWN},
      {"syncing", 3, 2, 10, SYNC_RES_IMPROPER_TO_SYNC},
      {"failed items, not removed by the server", 3, 1, -1, SYNC_RES_IMPROPER_TO_SYNC},
  };
  for (const Case& c : cases) {
    sink.Clear();
    Removed(team, c.icon, c.type);
    EXPECT_EQ(mgr->_DeleteShareFolderOrGroupFolder(team, c.attempts), c.result) << c.name;
    EXPECT_EQ(Slurp(team->GetLocalPath() + u"\\a.txt"), "a") << c.name;
    EXPECT_EQ(team->GetSyncState(), FILE_SYNC_FAIL) << c.name;
    EXPECT_EQ(Failures().size(), 1u) << c.name;
    EXPECT_TRUE(sink.DeleteReports().empty()) << c.name << ": no attempt reaches the history";
    ASSERT_EQ(db().DelFailureLogsList(), 0);
  }
}

// The synced rows of a removed share go; a file that was never synced
// stays, and so does the synced folder that holds it.
TEST_F(SharedRemovalTest, AFolderWithFailedItemsLosesOnlyItsSyncedRows) {
  const std::u16string t = team->GetLocalPath();
  Put(t + u"\\synced.txt", "s");
  Put(t + u"\\Sub\\synced2.txt", "s2");
  Put(t + u"\\Sub\\new.txt", "never synced");
  Put(t + u"\\Gone\\g.txt", "g");
  for (const char16_t* p : {u"\\synced.txt", u"\\Sub\\synced2.txt", u"\\Gone\\g.txt"}) Row(t + p, false, u"k");
  Row(t + u"\\Sub", true, u"kSub");
  Row(t + u"\\Gone", true, u"kGone");
  Removed(team, 1);
  EXPECT_EQ(mgr->_DeleteShareFolderOrGroupFolder(team, 3), SYNC_RES_IMPROPER_TO_SYNC);
  EXPECT_FALSE(Exists(t + u"\\synced.txt"));
  EXPECT_FALSE(Exists(t + u"\\Sub\\synced2.txt"));
  EXPECT_FALSE(Exists(t + u"\\Gone"));
  EXPECT_EQ(Slurp(t + u"\\Sub\\new.txt"), "never synced");
  EXPECT_EQ(team->GetSyncState(), FILE_SYNC_FAIL);
  // A folder deeper than directly inside its container removes nothing.
  CMergeDir* deeper = Synced(team, u"Sub", u"kSub");
  Put(t + u"\\Sub\\s3.txt", "s3");
  Row(t + u"\\Sub\\s3.txt", false, u"k3");
  Removed(deeper, 1);
  EXPECT_EQ(mgr->_DeleteShareFolderOrGroupFolder(deeper, 3), SYNC_RES_IMPROPER_TO_SYNC);
  EXPECT_EQ(Slurp(t + u"\\Sub\\s3.txt"), "s3");
}

TEST_F(SharedRemovalTest, AFolderHeldOpenStaysPendingAndAGoneOneIsDone) {
  Put(team->GetLocalPath() + u"\\open.docx", "busy");
  {
    synctest::HeldByOtherProgram holder(team->GetLocalPath() + u"\\open.docx", plat::fshare::kNone);
    ASSERT_TRUE(holder.held());
    Removed(team, 0);
    EXPECT_EQ(mgr->_DeleteShareFolderOrGroupFolder(team, 3), SYNC_RES_LOCAL_ACCESS_DENIED);
  }
  EXPECT_EQ(team->GetSyncState(), FILE_SYNC_PENDING);
  EXPECT_EQ(team->GetPendingNoticeMark(), 0);
  EXPECT_EQ(sink.DeleteReports().size(), 3u) << "one history line per attempt";
  EXPECT_EQ(Failures().size(), 1u);
  // The local folder is gone by the next try: that is what the delete is for.
  std::filesystem::remove_all(synctest::Host(team->GetLocalPath()));
  Removed(team, 0);
  EXPECT_EQ(mgr->_DeleteShareFolderOrGroupFolder(team, 3), SYNC_RES_SUCCESS);
  EXPECT_EQ(team->GetSyncState(), FILE_SYNC_SUCCESS);
}

// ---- a moved root folder --------------------------------------------------------------------------

TEST_F(PostMoveTest, AMovedRootFolderLosesItsDressingAndItsChildrenAreVisited) {
  CMergeDir* plain = Synced(docs, u"Plain", u"kplain");
  CMergeDir* inner = Synced(plain, u"Inner", u"kinner");
  CMergeFile* file = SyncedFile(plain, u"f.txt");
  (void)file;
  Put(plain->GetLocalPath() + u"\\Desktop.ini", "[plain]");
  Put(inner->GetLocalPath() + u"\\Desktop.ini", "[inner]");
  for (CMergeDir* d : {plain, inner}) {
    const uint32_t bits = d == inner ? 0x4 | 0x10 : 0x10;
    d->UpdateFileExtraInfo(CMergeBase::kSideLocal, [&](FILE_EXTRA_INFO_EX& r) { r.folderShareBits = bits; });
    d->UpdateFileExtraInfo(CMergeBase::kSideServer, [&](FILE_EXTRA_INFO_EX& r) {
      r.folderShareBits = bits;
      r.rights = 1;
      r.resourceKey = d->GetServerResourceKey();
    });
  }
  mgr->CleanUpMovedRootFolder(file);  // a file does nothing
  mgr->CleanUpMovedRootFolder(plain);
  EXPECT_TRUE(Exists(plain->GetLocalPath() + u"\\Desktop.ini")) << "without bit 4 the folder keeps it";
  EXPECT_FALSE(Exists(inner->GetLocalPath() + u"\\Desktop.ini"));
  auto server = inner->GetFileExtraInfo(CMergeBase::kSideServer);
  auto local = inner->GetFileExtraInfo(CMergeBase::kSideLocal);
  ASSERT_TRUE(server && local);
  EXPECT_EQ(server->folderShareBits, 0x10u);
  EXPECT_EQ(local->folderShareBits, 0x10u);
  EXPECT_EQ(server->rights, 7u);
  EXPECT_TRUE(IsPlaceholder(inner->GetLocalPath(), false));
  EXPECT_EQ(plain->GetFileExtraInfo(CMergeBase::kSideServer)->rights, 1u);
}

// ---- a reader beside the upkeep -------------------------------------------------------------------

// The sync thread renames a file back and forth and moves a folder between
// two parents while a query thread looks items up under the shared tree
// lock; every lookup finds the item under one of its names, and the tree
// and the rows end where the last move put them. Seeded, bounded in count.
TEST_F(PostMoveTest, LookupsBesideMovesAndRenamesSeeTheTreeWhole) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  CMergeDir* left = Synced(docs, u"L", u"kL");
  CMergeDir* right = Synced(docs, u"R", u"kR");
  for (CMergeDir* d : {left, right}) Row(d->GetLocalPath(), true, d->GetServerResourceKey());
  CMergeDir* sub = Synced(left, u"Sub", u"kSub");
  Row(sub->GetLocalPath(), true, u"kSub");
  CMergeFile* file = SyncedFile(sub, u"a.txt");

  std::atomic<bool> stop{false};
  std::atomic<int> lookups{0}, misses{0};
  std::thread reader([&] {
    const std::u16string names[] = {docsPath + u"\\L\\Sub\\a.txt", docsPath + u"\\L\\Sub\\b.txt",
                                    docsPath + u"\\R\\Sub\\a.txt", docsPath + u"\\R\\Sub\\b.txt"};
    while (!stop.load()) {
      auto lock = mgr->LockTreeShared();
      int found = 0;
      for (const auto& n : names)
        if (CMergeBase* item = mgr->GetMergeItemByPath(n)) {
          found += item == file;
          (void)item->GetFileExtraInfo(CMergeBase::kSideServer);
        }
      if (found != 1) ++misses;
      ++lookups;
    }
  });
  // Each move waits for a lookup after the one before: under load the
  // reader may otherwise not run before the moves have all ended.
  auto lookupAfter = [&](int seen) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lookups.load() <= seen && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  };
  lookupAfter(0);
  CMergeDir* at = left;
  for (int i = 0; i < 60; ++i) {
    lookupAfter(lookups.load());
    file->ReleaseMoveRenameInfo();
    sub->ReleaseMoveRenameInfo();
    if (rng() % 2) {
      const std::u16string next = file->GetName() == u"a.txt" ? u"b.txt" : u"a.txt";
      ASSERT_TRUE(file->SetMoveRenameInfo(next, u"", kMoveRecordRename, true));
      ASSERT_TRUE(mgr->_PostProcessMove(file, FILE_SYNC_PENDING)) << i;
    } else {
      CMergeDir* to = at == left ? right : left;
      ASSERT_TRUE(sub->SetMoveRenameInfo(u"Sub", to->GetRelativePath(), kMoveRecordMove, true));
      ASSERT_TRUE(mgr->_PostProcessMove(sub, FILE_SYNC_PENDING)) << i;
      at = to;
    }
  }
  stop = true;
  reader.join();
  EXPECT_GT(lookups.load(), 60);
  EXPECT_EQ(misses.load(), 0) << "a lookup found the file under none or two of its names";
  EXPECT_EQ(at->FindChild(u"Sub"), sub);
  EXPECT_EQ((at == left ? right : left)->FindChild(u"Sub"), nullptr);
  EXPECT_EQ(sub->FindChild(file->GetName()), file);
  EXPECT_EQ(sub->ChildCount(), 1u);
  EXPECT_TRUE(RowOf(sub->GetLocalPath() + u"\\" + file->GetName()));
}
