// The item rules of the sync manager: move paths by kind and schedule,
// conflict backup names and copies on real files, the extra-information
// tests and the name comparison, and the server side of a branch forgotten.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "DataFolders.h"
#include "MergeBase.h"
#include "MergeItemRules.h"
#include "UiLanguage.h"
#include "log_test_support.h"
#include "plat/file.h"
#include "plat/path.h"
#include "syncctrl_support.h"

namespace {

namespace fs = std::filesystem;
constexpr char16_t kRoot[] = u"C:\\R";
constexpr int32_t kLocal = CMergeBase::kSourceLocal;
constexpr int32_t kServer = CMergeBase::kSourceServer;

std::u16string Text(const char16_t* buf) { return std::u16string(buf); }

// Both buffers start as "-", a text that no expected path equals, so a buffer still reading "-"
// after a call shows that nothing was written to it.
struct RulesTest : ::testing::Test {
  CMergeRootDir root{kRoot};
  char16_t cur[1025] = u"-";
  char16_t tgt[1025] = u"-";
};

TEST_F(RulesTest, MovePathsByKind) {
  CMergeFile* a = root.AddSubFile(u"a", 0, 0, kLocal, u"", 0);
  CMergeDir* x = root.AddSubDir(u"x", 0, kLocal, u"");
  CMergeFile* xa = x->AddSubFile(u"a", 0, 0, kLocal, u"", 0);
  CMergeDir* xd = x->AddSubDir(u"d", 0, kLocal, u"");

  // Without a record: the current path, the target untouched (server: both untouched).
  GetMoveRelativePaths(*a, kMoveRecordRename, cur, 1025, tgt, 1025);
  EXPECT_EQ(Text(cur), u"\\a");
  EXPECT_EQ(Text(tgt), u"-");
  // cur still holds \a from the call before. The marker is put back so that an untouched buffer
  // can be told from one that received the same path again.
  cur[0] = u'-', cur[1] = 0;
  GetMoveServerPaths(*a, kMoveRecordRename, cur, 1025, tgt, 1025);
  EXPECT_EQ(Text(cur), u"-");
  EXPECT_EQ(Text(tgt), u"-");

  // A rename keeps the item in its own folder and swaps the last part only, so \x\a with the new
  // name b gives \x\b below.
  a->SetMoveRenameInfo(u"b", u"", kMoveRecordRename, true);
  GetMoveRelativePaths(*a, kMoveRecordRename, cur, 1025, tgt, 1025);
  EXPECT_EQ(Text(tgt), u"\\b");
  xa->SetMoveRenameInfo(u"b", u"", kMoveRecordRename, true);
  GetMoveRelativePaths(*xa, kMoveRecordRename, cur, 1025, tgt, 1025);
  EXPECT_EQ(Text(cur), u"\\x\\a");
  EXPECT_EQ(Text(tgt), u"\\x\\b");
  GetMoveLocalPaths(*xa, kMoveRecordRename, cur, 1025, tgt, 1025);
  EXPECT_EQ(Text(cur), u"C:\\R\\x\\a");
  EXPECT_EQ(Text(tgt), u"C:\\R\\x\\b");
  GetMoveServerPaths(*xa, kMoveRecordRename, cur, 1025, tgt, 1025);
  EXPECT_EQ(Text(cur), u"\\x\\a");
  EXPECT_EQ(Text(tgt), u"\\x\\b");

  // An item that has a record refuses another one, so the rename must be released first; otherwise
  // the calls below would still see the name b.
  xa->ReleaseMoveRenameInfo();
  xa->SetMoveRenameInfo(u"a", u"\\y", kMoveRecordMove, true);
  GetMoveRelativePaths(*xa, kMoveRecordMove, cur, 1025, tgt, 1025);
  // The target of a move is the destination folder followed by the new name: \y and a give \y\a,
  // without the old folder \x.
  EXPECT_EQ(Text(tgt), u"\\y\\a");
  GetMoveLocalPaths(*xa, kMoveRecordMove, cur, 1025, tgt, 1025);
  EXPECT_EQ(Text(tgt), u"C:\\R\\y\\a");
  // A folder's current relative path is its own.
  xd->SetMoveRenameInfo(u"e", u"", kMoveRecordRename, false);
  GetMoveRelativePaths(*xd, kMoveRecordRename, cur, 1025, tgt, 1025);
  EXPECT_EQ(Text(cur), u"\\x\\d");
  EXPECT_EQ(Text(tgt), u"\\x\\e");
  // Small buffers are cut and terminated.
  char16_t small[5];
  // The capacity counts the terminator: of the 8 units of C:\R\x\a, a buffer of 5 takes the first
  // four and the closing zero.
  GetMoveLocalPaths(*xa, kMoveRecordMove, small, 5, tgt, 1025);
  EXPECT_EQ(Text(small), u"C:\\R");
}

// One record with both a new name (b) and a destination (\y) serves all rows, so each target shows
// which parts its schedule uses. The record's kind stays a move throughout, yet the rename rows
// expect \x\b: the schedule decides, not the record.
TEST_F(RulesTest, MovePathsBySchedule) {
  CMergeFile* f = root.AddSubDir(u"x", 0, kLocal, u"")->AddSubFile(u"a", 0, 0, kLocal, u"", 0);
  f->SetMoveRenameInfo(u"b", u"\\y", kMoveRecordMove, true);
  struct Row {
    SCHEDULE schedule;
    const char16_t* current;
    const char16_t* target;
  } rows[] = {
      {SCHEDULE_MOVE_LOCAL, u"C:\\R\\x\\a", u"C:\\R\\y\\b"},
      {SCHEDULE_RENAME_LOCAL, u"C:\\R\\x\\a", u"C:\\R\\x\\b"},
      {SCHEDULE_MOVE_SERVER, u"\\x\\a", u"\\y\\b"},
      {SCHEDULE_MOVE_TO_COPYDELETE, u"\\x\\a", u"\\y\\b"},
      {SCHEDULE_MOVE_LOCKED_SOURCE, u"\\x\\a", u"\\y\\b"},
      {SCHEDULE_RENAME_SERVER, u"\\x\\a", u"\\x\\b"},
      {SCHEDULE_MOVE_TO_COPY, u"\\x\\a", u"\\x\\b"},  // built like a rename
      {SCHEDULE_MOVE_TO_UPLOADDELETE, u"-", u"-"},
      {SCHEDULE_UPLOAD, u"-", u"-"},
  };
  for (const Row& r : rows) {
    // Without this reset the last two rows, which expect nothing to be written, would find the
    // paths of the row before.
    cur[0] = tgt[0] = u'-';
    cur[1] = tgt[1] = 0;
    f->SetSchedule(r.schedule);
    GetMovePathsBySchedule(*f, cur, 1025, tgt, 1025);
    EXPECT_EQ(Text(cur), r.current) << r.schedule;
    EXPECT_EQ(Text(tgt), r.target) << r.schedule;
  }
}

TEST_F(RulesTest, ConflictBackupNamesAndCopies) {
  // No string table yet: the prefix is empty.
  EXPECT_EQ(MakeConflictBackupName(u"C:\\R\\a.txt", 0), u"C:\\R\\_a.txt");
  // The second argument counts from 0 and the number shown is one higher: 0 gives no number, 1
  // gives (2), 2 gives (3).
  EXPECT_EQ(MakeConflictBackupName(u"C:\\R\\a.txt", 1), u"C:\\R\\(2)_a.txt");

  logtest::Install();
  const char* dist = std::getenv("QUENBOX_DIST");
  ASSERT_NE(dist, nullptr);
  // This has to come after the two checks above, which expect an empty prefix. copy_file without
  // options throws when the target exists, so the install folder must not hold a table yet.
  fs::copy_file(fs::path(dist) / "strings_localized.json",
                plat::HostPathOf(GetInstallPath() + u"\\strings_localized.json"));
  std::u16string p;
  ASSERT_TRUE(LoadLocalizedString(p, "IDS_SYNC_CONFLICT_BACKUP_PREFIX"));
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(MakeConflictBackupName(u"C:\\R\\a.txt", 0), u"C:\\R\\" + p + u"_a.txt");
  EXPECT_EQ(MakeConflictBackupName(u"C:\\R\\a.txt", 2), u"C:\\R\\" + p + u"(3)_a.txt");
  // A path without a folder part gives just the backup name, with nothing put in front.
  EXPECT_EQ(MakeConflictBackupName(u"a.txt", 0), p + u"_a.txt");

  CMergeFile* report = root.AddSubFile(u"report.docx", 5, 0, kLocal, u"", 0);
  synctest::Put(u"C:\\R\\report.docx", "mine");
  synctest::Put(u"C:\\R\\" + p + u"_report.docx", "first backup");
  synctest::Put(u"C:\\R\\" + p + u"(2)_report.docx", "second backup");
  // The unnumbered name and (2) are taken, so the search ends at (3), and the copy below has to
  // land on that same name.
  EXPECT_EQ(FindFreeConflictBackupName(*report), u"C:\\R\\" + p + u"(3)_report.docx");
  ASSERT_EQ(CopyToConflictBackup(*report), 1);
  EXPECT_EQ(synctest::Slurp(u"C:\\R\\" + p + u"(3)_report.docx"), "mine");
  EXPECT_EQ(synctest::Slurp(u"C:\\R\\" + p + u"_report.docx"), "first backup");  // never overwritten
  EXPECT_EQ(synctest::Slurp(u"C:\\R\\" + p + u"(2)_report.docx"), "second backup");
  // A folder of that name counts as taken too.
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\R\\" + p + u"(4)_report.docx"));
  // By now (3) is the file copied above and (4) is the folder, which leaves (5).
  EXPECT_EQ(FindFreeConflictBackupName(*report), u"C:\\R\\" + p + u"(5)_report.docx");

  // A file that is gone: no copy, 0.
  CMergeFile* gone = root.AddSubFile(u"gone.txt", 5, 0, kLocal, u"", 0);
  EXPECT_EQ(CopyToConflictBackup(*gone), 0);
  EXPECT_FALSE(synctest::Exists(u"C:\\R\\" + p + u"_gone.txt"));
}

TEST_F(RulesTest, ExtraInformationTests) {
  // The rows single out the bits. Rights 1 and 5 differ in 0x4 alone and count as a write change,
  // but 7 against 0 does not, as the local side lacks the read bit. A file is newly shared when
  // 0x4 is set in the server's share bits and not in the local ones; 0x400 has no say, as the last
  // row shows.
  struct Row {
    uint32_t serverRights, localRights, serverFlags, localFlags;
    bool writeChanged, newlyShared;
  } rows[] = {
      {7, 1, 0, 0, true, false},      // write bit differs, both readable
      {7, 0, 0, 0, false, false},     // the local side is not readable
      {1, 5, 0x4, 0x404, true, false},
      {7, 7, 0x4, 0x0, false, true},
      {5, 5, 0x404, 0x400, false, true},
  };
  int i = 0;
  for (const Row& r : rows) {
    // Each row needs its own name, or its file would displace the one before. The increment
    // happens here, so failure messages number the rows from 1.
    CMergeFile* f = root.AddSubFile(u"f" + plat::Utf8To16(std::to_string(i++)), 0, 0, kServer, u"k", 0);
    f->UpdateFileExtraInfo(CMergeBase::kSideServer, [&](FILE_EXTRA_INFO_EX& x) {
      x.resourceKey = u"k";
      x.rights = r.serverRights;
      x.folderShareBits = r.serverFlags;
    });
    f->UpdateFileExtraInfo(CMergeBase::kSideLocal, [&](FILE_EXTRA_INFO_EX& x) {
      x.resourceKey = u"k";
      x.rights = r.localRights;
      x.folderShareBits = r.localFlags;
    });
    EXPECT_EQ(IsWritePermissionChanged(*f), r.writeChanged) << i;
    EXPECT_EQ(IsNewlySharedOnServer(*f), r.newlyShared) << i;
  }
  // The part after the last separator, of either kind, is compared without regard to letter case.
  // Ol is a change although Old begins with it, and a path with no separator reports no change
  // whatever the name.
  struct Name {
    const char16_t* path;
    const char16_t* name;
    bool changed;
  } names[] = {{u"\\A\\Old", u"old", false}, {u"\\A\\Old", u"Old2", true}, {u"single", u"other", false},
               {u"/A/Old", u"OLD", false},   {u"\\A\\", u"", false},      {u"\\A\\Old", u"Ol", true}};
  for (const Name& n : names) EXPECT_EQ(IsNameChanged(n.path, n.name), n.changed) << plat::Utf16To8(n.path);
}

TEST_F(RulesTest, ServerPresenceOfABranch) {
  CMergeDir* d = root.AddSubDir(u"d", 0, kServer, u"");
  d->SetExistsIn(kLocal, true);
  CMergeDir* e = d->AddSubDir(u"e", 0, kServer, u"");
  CMergeFile* f = e->AddSubFile(u"f", 10, 99, kServer, u"", 0);
  // The file gets a local source as well, so that the checks below can show that its local size of
  // 10 outlives the loss of the server side.
  f->UpdateSource(u"f", 10, 99, kLocal, u"", 0, nullptr);
  ClearServerPresenceRecursive(d);
  EXPECT_FALSE(d->ExistsIn(kServer));
  EXPECT_TRUE(d->ExistsIn(kLocal));
  EXPECT_FALSE(e->ExistsIn(kServer));
  EXPECT_FALSE(f->ExistsIn(kServer));
  EXPECT_EQ(f->GetSize(kServer), 0);
  EXPECT_EQ(f->GetSourceStamp(kServer), 0);
  EXPECT_EQ(f->GetSize(kLocal), 10);
  // Null has to be accepted; here the call only has to return.
  ClearServerPresenceRecursive(nullptr);
}

}  // namespace
