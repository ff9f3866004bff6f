// Special folders and folder icons: the type table, holding a special
// folder against another program's rename, the icon requests as the
// stand-in main program records them, the start-of-run check for folders
// deleted while the engine was stopped, and the icon decision of a synced
// folder with the removal of a leftover Desktop.ini.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FindItemHelpers.h"
#include "HVOSyncCtrl.h"  // kSyncDatabaseFile
#include "FolderIcon.h"
#include "HybridModule.h"
#include "SpecialFolders.h"
#include "SyncConfigManager.h"
#include "SyncCtrlRecords.h"
#include "SyncLogInfo.h"
#include "SyncRootRegistry.h"
#include "TestInstall.h"
#include "TextConvert.h"
#include "main_standin_kit.h"
#include "plat/file.h"
#include "plat/path.h"
#include "plat/utf.h"
#include "syncctrl_support.h"
#include "testing/machine_fixture.h"

namespace {

// Relative paths in these tests start with a backslash, so P() gets a full path by plain
// concatenation: u"\\. Group_Root\\H" becomes C:\Sync\. Group_Root\H. An empty relative path gives
// the sync root itself.
constexpr char16_t kRoot[] = u"C:\\Sync";
CSyncConfigManager& cfg() { return CSyncConfigManager::Instance(); }

// The server path is the local one with its separators swapped, so \. Group_Root\H is configured
// as /. Group_Root/H, the form the start-of-run test compares. Fields not set here stay zero.
stSYNC_SETTING_FILTER Folder(const std::u16string& local, const std::u16string& key) {
  stSYNC_SETTING_FILTER f{};
  BoundedCopy(f.localpath, 1024, local);
  BoundedCopy(f.server_path, 1024, SlashPathFromBackslashPath(local));
  BoundedCopy(f.file_resourcekey, 520, key);
  return f;
}

std::u16string P(std::u16string_view rel) { return std::u16string(kRoot) + std::u16string(rel); }

// Missing parents are created as well, so naming only Team\Sub also makes Team and its container.
// A failure throws and so fails the test.
void MakeDirs(std::initializer_list<const char16_t*> rels) {
  for (const char16_t* r : rels) std::filesystem::create_directories(plat::HostPathOf(P(r)));
}

// Matching ignores case and needs the whole container name, so Group_RootX is no match. A folder
// type needs exactly one name below a shared, group or public container; a bare trailing backslash
// counts neither as the container nor as a child. Personal_Root has a root type but no type for
// its children.
TEST(SpecialFolderTypes, TheTable) {
  struct Case {
    const char16_t* relative;
    SpecialFolderType type;
  } cases[] = {
      {u"\\. Personal_Root", kSpecialPersonalRoot},   {u"\\. personal_root", kSpecialPersonalRoot},
      {u"\\. Shared_folder", kSpecialSharedRoot},     {u"\\. Public_Root", kSpecialPublicRoot},
      {u"\\. GROUP_ROOT", kSpecialGroupRoot},         {u"\\. Shared_folder\\Team", kSpecialSharedFolder},
      {u"\\. Group_Root\\Team", kSpecialGroupFolder}, {u"\\. Public_Root\\Pub", kSpecialPublicFolder},
      {u"\\. Group_Root\\Team\\Sub", kSpecialNone},  // two levels below
      {u"\\. Group_Root\\", kSpecialNone},           {u"\\. Group_RootX", kSpecialNone},
      {u"\\. Group_RootX\\Team", kSpecialNone},      {u"\\. Personal_Root\\A", kSpecialNone},
      {u"", kSpecialNone},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifySpecialFolder(c.relative), c.type) << plat::Utf16To8(c.relative);
  EXPECT_TRUE(IsRootDisplayFolder(u"\\. public_root"));
  EXPECT_FALSE(IsRootDisplayFolder(u"\\. Public_Root\\Pub"));
}

// The configuration manager is one object for the whole process, while the database belongs to
// each test. SetUp therefore attaches a freshly opened database and empties the lists, and
// TearDown undoes both, so no test sees the folders of another.
class SpecialFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(InstallMachineRoot(plat::testing::DistDir(), &error)) << error;
    ASSERT_EQ(db.OpenSyncLogMgr(u"kim", kSyncDatabaseFile), 1);
    cfg().SetSyncLogInfo(&db);
    cfg().ClearLists();
  }
  void TearDown() override {
    cfg().ClearLists();
    // Detach before closing: the manager outlives this fixture and would otherwise keep a pointer
    // to a destroyed database.
    cfg().SetSyncLogInfo(nullptr);
    db.CloseSyncLogMgr();
  }
  // Taking the vector by value gives the setting a writable array; s.items points into it and is
  // valid only until this function returns. A failed ASSERT leaves this helper but not the calling
  // test.
  void Configure(std::vector<stSYNC_SETTING_FILTER> items) {
    stSYNC_SETTING s{};
    BoundedCopy(s.localRootPath, 1024, kRoot);
    s.selectType = 2;
    s.itemCount = static_cast<uint32_t>(items.size());
    s.items = items.data();
    ASSERT_EQ(cfg().ReUpdateSyncConfig(&s), 1);
  }
  // A row of a synced folder.
  void Synced(const std::u16string& rel) {
    SYNC_LOG_INFO row;
    row.dir_flag = 1;
    BoundedCopy(row.file_name, 1024, P(rel));
    BoundedCopy(row.relative_path, 1024, rel);
    // Deriving the key from the path keeps it distinct for each row.
    row.file_resourcekey = u"k" + rel;
    row.sync_state = 0;
    ASSERT_EQ(db.SetSyncInfo(row), kDbOk);
  }
  // Any result other than kDbOk counts as no row, so a failed read looks the same as a removed
  // row.
  bool HasRow(const std::u16string& rel) {
    SYNC_LOG_INFO row;
    return db.GetSyncInfo(P(rel).c_str(), row) == kDbOk;
  }
  static standin::Events Requests(const standin::MainStandin& main) { return main.Of("pipe"); }
  // Until the program has `n` requests (its recording holds other lines too,
  // which may come first).
  static bool WaitForRequests(const standin::MainStandin& main, size_t n) {
    return main.WaitFor(
        [n](const standin::Events& e) {
          // At least n is enough to stop waiting; the tests then compare the exact number
          // themselves, which catches a surplus request already recorded.
          return static_cast<size_t>(std::count_if(e.begin(), e.end(), [](const Json::Value& v) {
                   return v["event"].asString() == "pipe";
                 })) >= n;
        },
        30000);
  }

  CSyncLogInfo db;
};

TEST_F(SpecialFolderTest, HeldFoldersAndTheirIcons) {
  standin::MainStandin main;
  ASSERT_TRUE(main.Start({"--no-login", "--no-sync"}));
  Configure({Folder(u"\\. Shared_folder\\Team", u"ks"), Folder(u"\\. Group_Root\\Team", u"kg"),
             Folder(u"\\. Group_Root\\Ext", u"ke")});
  MakeDirs({u"\\. Shared_folder\\Team", u"\\. Group_Root\\Team\\Sub", u"\\. Group_Root\\Ext", u"\\. Public_Root\\Pub"});
  SpecialFolderControler ctrl;
  ctrl.SetRootPath(kRoot);
  int32_t type = 0;
  EXPECT_FALSE(ctrl.IsSpecialFolder(u"", type));
  // The part after the root would match a configured folder, but the drive differs, so the path is
  // not below the root that was set.
  EXPECT_FALSE(ctrl.IsSpecialFolder(u"D:\\Sync\\. Group_Root\\Team", type));
  EXPECT_FALSE(ctrl.IsSpecialFolder(P(u"\\. Public_Root\\Pub"), type)) << "outside every configuration";
  // Sub lies inside a configured folder and exists on disk, yet two levels below the container is
  // too deep to be special.
  EXPECT_FALSE(ctrl.IsSpecialFolder(P(u"\\. Group_Root\\Team\\Sub"), type));
  EXPECT_EQ(type, kSpecialNone);

  ctrl.AddSpecialFolder(P(u"\\. Shared_folder\\Team"), 0);  // held, no icon
  ctrl.AddSpecialFolder(P(u"\\. Group_Root\\Team"), 0);     // held, icon kind 8
  ctrl.AddSpecialFolder(P(u"\\. Group_Root\\Ext"), 4);      // an external group folder: kind 2
  ctrl.AddSpecialFolder(P(u"\\. Public_Root\\Pub"), 0);     // not configured: nothing
  ctrl.AddSpecialFolder(P(u"\\. Group_Root\\Team\\Sub"), 0);
  // Five calls leave three holds: Pub is not configured and Sub is too deep. Of the three, only
  // the two group folders ask for an icon, hence two requests.
  EXPECT_EQ(ctrl.HeldCount(), 3u);
  EXPECT_TRUE(ctrl.IsHeld(P(u"\\. group_root\\TEAM")));
  ASSERT_TRUE(WaitForRequests(main, 2));
  standin::Events got = Requests(main);
  ASSERT_EQ(got.size(), 2u);
  // Requests arrive in the order of the calls: Team with icon kind 8 first, then Ext, where the
  // group kind 4 turned the icon into kind 2.
  EXPECT_EQ(got[0]["id"].asUInt(), 117u);
  EXPECT_EQ(got[0]["path"].asString(), "C:\\Sync\\. Group_Root\\Team");
  EXPECT_EQ(got[0]["value"].asInt(), 8);
  EXPECT_EQ(got[1]["value"].asInt(), 2);

  // Another program cannot rename a held folder; after the release the
  // engine's own move goes through.
  EXPECT_EQ(synctest::RunFileTool({u"rename", P(u"\\. Group_Root\\Team"), P(u"\\. Group_Root\\Moved")}), 32u);
  // Release finds the folder in spite of the different case and drops its entry, which is why the
  // second call on the same folder returns false.
  EXPECT_TRUE(ctrl.ReleaseHandle(P(u"\\. Group_Root\\TEAM")));
  EXPECT_FALSE(ctrl.ReleaseHandle(P(u"\\. Group_Root\\Team")));
  EXPECT_TRUE(plat::MoveFile(P(u"\\. Group_Root\\Team"), P(u"\\. Group_Root\\Moved")));
  // A folder that cannot be opened is not held.
  EXPECT_FALSE(ctrl.HoldHandle(P(u"\\. Group_Root\\Team")));
  EXPECT_FALSE(ctrl.HoldHandle(u""));
  // Two holds are left at this point, Shared_folder\Team and Ext.
  ctrl.ReleaseAll();
  EXPECT_EQ(ctrl.HeldCount(), 0u);
  // The same tool that got 32 on a held folder now gets 0, which shows that the hold alone had
  // blocked the rename.
  EXPECT_EQ(synctest::RunFileTool({u"rename", P(u"\\. Shared_folder\\Team"), P(u"\\. Shared_folder\\T2")}), 0u);
}

TEST_F(SpecialFolderTest, FoldersDeletedWhileStoppedAreFoundAtStart) {
  Configure({Folder(u"\\. Shared_folder\\A", u"ka"), Folder(u"\\. Shared_folder\\B", u"kb"),
             Folder(u"\\. Group_Root\\G", u"kg"), Folder(u"\\. Group_Root\\H", u"kh")});
  // A and B went by hand, G went too; H is there.
  MakeDirs({u"\\. Shared_folder", u"\\. Group_Root\\H"});
  // Rows exist for the containers as well as the folders, and for one folder below A, so the test
  // can tell apart removing a folder, its subtree and its container.
  for (auto rel : {u"\\. Shared_folder", u"\\. Shared_folder\\A", u"\\. Shared_folder\\A\\deep",
                   u"\\. Shared_folder\\B", u"\\. Group_Root", u"\\. Group_Root\\G", u"\\. Group_Root\\H"})
    Synced(rel);
  SpecialFolderExceptionChecker checker(&db);
  checker.SetRootPath(kRoot);
  EXPECT_TRUE(checker.WasFolderRemoved(P(u"\\. Shared_folder\\A")));
  EXPECT_FALSE(checker.WasFolderRemoved(P(u"\\. Group_Root\\H")));
  // The sync root itself is never a removed folder here.
  EXPECT_FALSE(checker.WasFolderRemoved(P(u"")));

  std::vector<std::u16string> removed;
  EXPECT_TRUE(checker.CheckRemovedConfigFolders(removed));
  // The result names containers, not the deleted folders: A, B and G give two paths, each once.
  // Group_Root is listed even though H below it survives.
  EXPECT_EQ(removed, (std::vector<std::u16string>{P(u"\\. Group_Root"), P(u"\\. Shared_folder")}));
  std::set<_SYNCCONFIG_INFO> left;
  cfg().CollectConfigEntries(left);
  ASSERT_EQ(left.size(), 1u);
  // H is the only configured folder still on disk, so it alone stays in the configuration.
  EXPECT_EQ(left.begin()->strServerPath, u"/. Group_Root/H");
  EXPECT_FALSE(HasRow(u"\\. Shared_folder\\A"));
  EXPECT_FALSE(HasRow(u"\\. Shared_folder\\A\\deep"));
  EXPECT_FALSE(HasRow(u"\\. Group_Root\\G"));
  EXPECT_TRUE(HasRow(u"\\. Group_Root\\H"));
  // Every configured folder of the shared container went: its rows too;
  // the group container keeps its own.
  EXPECT_FALSE(HasRow(u"\\. Shared_folder"));
  EXPECT_TRUE(HasRow(u"\\. Group_Root"));

  // The first run took the missing folders out of the configuration, so a second one finds
  // nothing. Clearing the vector first makes the emptiness check speak for the second run only.
  removed.clear();
  EXPECT_FALSE(checker.CheckRemovedConfigFolders(removed));
  EXPECT_TRUE(removed.empty());
}

// The area questions are answered from the path alone: none of the X folders exists.
// IsReservedFolderName also depends on the disk, as Other, which exists, and Missing get different
// answers.
TEST_F(SpecialFolderTest, AreaQuestions) {
  Configure({Folder(u"\\. Group_Root\\G", u"kg")});
  MakeDirs({u"\\. Group_Root\\G", u"\\. Shared_folder\\Other"});
  SpecialFolderExceptionChecker checker(&db);
  checker.SetRootPath(kRoot);
  EXPECT_TRUE(checker.IsInSharedGroupOrPublicArea(P(u"\\. Public_Root\\X")));
  EXPECT_FALSE(checker.IsInSharedGroupOrPublicArea(P(u"\\. Personal_Root\\X")));
  EXPECT_TRUE(checker.IsInRootArea(P(u"\\. Personal_Root\\X")));
  EXPECT_FALSE(checker.IsInRootArea(P(u"\\Elsewhere")));
  // This question takes a path relative to the root, unlike its neighbours. Other is not
  // configured itself, but G puts its container among the configured ones; Shared_folder has no
  // configured folder at all.
  EXPECT_FALSE(checker.IsOutsideConfiguredRoots(u"\\. Group_Root\\Other"));
  EXPECT_TRUE(checker.IsOutsideConfiguredRoots(u"\\. Shared_folder\\Other"));
  EXPECT_TRUE(checker.IsReservedFolderName(P(u"\\. Shared_folder\\Other")));
  EXPECT_FALSE(checker.IsReservedFolderName(P(u"\\. Shared_folder\\Missing")));
}

// ---- folder icons ----

FILE_EXTRA_INFO Identity(uint32_t folderFlags, uint32_t groupKind, uint32_t rights = 7) {
  FILE_EXTRA_INFO r;
  std::memset(&r, 0, sizeof r);
  r.folderShareBits = folderFlags;
  r.number17 = groupKind;
  r.rights = rights;
  std::u16string_view owner = u"Team Owner";
  owner.copy(r.shareOwnerId, owner.size());
  return r;
}

// A fixed-size field may be full without a terminator, so the scan stops at the capacity.
std::u16string Field(const char16_t* field, size_t capacity) {
  size_t n = 0;
  while (n < capacity && field[n]) ++n;
  return std::u16string(field, n);
}

// One group folder is registered, and the rows for Team\In below it expect holder permission 5
// from it. The registry is a local object, so it is unpublished before the test ends.
TEST(FolderIcons, TheDecision) {
  CSyncRootRegistry registry;
  PublishSyncRootRegistry(&registry);
  uint64_t block[3] = {5, 0, 0};
  registry.RegisterRoot(u"\\. Group_Root\\Team", kRegKindGroupFolder, u"Owner", 0, 9, 0, 5, 0, block, 1, 0);
  using D = FolderIconDecision;
  // driveKind counts only in rows with kDriveIcon, and rows with kClearCustomIcon check the action
  // alone; zeros there are fillers. With owner false the record must carry an empty owner name,
  // although Identity always supplies one.
  struct Case {
    const char* what;
    const char16_t* server;
    uint32_t flags, groupKind;
    D::Action action;
    int32_t driveKind;
    uint32_t folderKind;
    bool owner;
    int32_t holder;
  } cases[] = {
      {"public kind", u"\\. Group_Root\\Team", 0, 1, D::kDriveIcon, 9, 8192, true, 0},
      {"external group", u"\\. Group_Root\\Team", 0, 4, D::kDriveIcon, 2, 2560, true, 0},
      {"group", u"\\. Group_Root\\Team", 0, 0, D::kFolderIcon, 0, 512, true, 0},
      {"public folder", u"\\. public_root\\Pub", 0, 7, D::kFolderIcon, 0, 512, true, 0},
      {"shared", u"\\. Shared_folder\\S", 0x4, 4, D::kFolderIcon, 0, 2, true, 0},
      {"flag 4 in a group folder", u"\\. Group_Root\\Team\\In", 0x4, 0, D::kFolderIcon, 0, 1024, false, 5},
      {"flag 0x804: the drive icon", u"\\. Group_Root\\Team\\In", 0x804, 0, D::kDriveIcon, 2, 1024, false, 5},
      {"flag 0x400 elsewhere", u"\\. Personal_Root\\Mine", 0x400, 0, D::kFolderIcon, 0, 0x400, false, 0},
      {"ordinary", u"\\. Personal_Root\\Plain", 0, 0, D::kClearCustomIcon, 0, 0, false, 0},
      {"two levels below", u"\\. Group_Root\\Team\\Sub", 0, 1, D::kClearCustomIcon, 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rights of 4 instead of the default 7 show that the permission in the record comes from the
    // identity passed in.
    D d = DecideFolderIcon(u"C:\\Sync\\x", c.server, Identity(c.flags, c.groupKind, 4));
    EXPECT_EQ(d.action, c.action);
    if (c.action == D::kDriveIcon) {
      EXPECT_EQ(d.driveIconKind, c.driveKind);
    }
    if (c.action == D::kClearCustomIcon) continue;
    EXPECT_EQ(d.record.requestKind, 1u);
    EXPECT_EQ(d.record.permission, 4);
    EXPECT_EQ(d.record.groupFolderKind, c.groupKind);
    EXPECT_EQ(d.record.folderKind, c.folderKind);
    EXPECT_EQ(Field(d.record.ownerName, 35), c.owner ? u"Team Owner" : u"");
    EXPECT_EQ(d.record.holderPermission, c.holder);
    EXPECT_EQ(Field(d.record.localPath, 1024), u"C:\\Sync\\x");
  }
  // A long local path is cut to 1023 units.
  const std::u16string longPath = u"C:\\" + std::u16string(1100, u'a');
  // The path has 3 + 1100 = 1103 units; 1023 of them and the terminator fill the 1024-unit field.
  D d = DecideFolderIcon(longPath, u"\\. Shared_folder\\S", Identity(0, 0));
  EXPECT_EQ(Field(d.record.localPath, 1024), longPath.substr(0, 1023));
  PublishSyncRootRegistry(nullptr);
}

// The first two updates concern the leftover file and must send nothing; the last two must each
// send one request. The exact count of two at the end covers both halves.
TEST_F(SpecialFolderTest, IconRequestsAndLeftoverDesktopIni) {
  standin::MainStandin main;
  ASSERT_TRUE(main.Start({"--no-login", "--no-sync"}));
  MakeDirs({u"\\. Personal_Root\\Plain", u"\\. Group_Root\\Team"});
  for (auto rel : {u"\\. Personal_Root\\Plain\\Desktop.ini", u"\\. Personal_Root\\desktop.ini"}) {
    plat::File f = plat::File::Open(P(rel), plat::faccess::kGenericWrite, 0, plat::fdisp::kCreateNew,
                                    plat::fattr::kHidden | plat::fattr::kSystem | plat::fattr::kReadOnly);
    ASSERT_TRUE(f);
  }
  // Windows reads a folder's Desktop.ini only when the folder is marked read-only or system, so
  // dropping a custom icon has to clear this mark along with the file.
  plat::SetFileAttributes(P(u"\\. Personal_Root\\Plain"), plat::fattr::kReadOnly);
  HybridModule none(u"");
  none.UpdateFolderIcon(P(u"\\. Personal_Root\\Plain"), u"\\. Personal_Root\\Plain", Identity(0, 0));
  none.UpdateFolderIcon(P(u"\\. Personal_Root"), u"\\. Personal_Root", Identity(0, 0));
  EXPECT_FALSE(plat::PathFileExists(P(u"\\. Personal_Root\\Plain\\Desktop.ini")));
  EXPECT_EQ(plat::GetFileAttributes(P(u"\\. Personal_Root\\Plain")) & plat::fattr::kReadOnly, 0u);
  EXPECT_TRUE(plat::PathFileExists(P(u"\\. Personal_Root\\desktop.ini"))) << "a root display folder keeps its own";

  // The same folder is updated twice with only the group kind changed: 1 gives a drive icon, sent
  // as request 117 with kind 9, and 0 gives a folder icon, sent as request 208.
  none.UpdateFolderIcon(P(u"\\. Group_Root\\Team"), u"\\. Group_Root\\Team", Identity(0, 1));
  none.UpdateFolderIcon(P(u"\\. Group_Root\\Team"), u"\\. Group_Root\\Team", Identity(0, 0));
  ASSERT_TRUE(WaitForRequests(main, 2));
  standin::Events got = Requests(main);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["id"].asUInt(), 117u);
  EXPECT_EQ(got[0]["value"].asInt(), 9);
  EXPECT_EQ(got[1]["id"].asUInt(), 208u);
  EXPECT_EQ(got[1]["path"].asString(), "C:\\Sync\\. Group_Root\\Team");
}

}  // namespace
