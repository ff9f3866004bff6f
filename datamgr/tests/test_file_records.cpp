// File records across the four root tables, the icon index and the moves
// of a record sub-tree.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "TextConvert.h"
#include "db_test_support.h"

namespace {

// The case given is kept, so the tests can pass mixed-case paths and expect the stored, lower-case
// form back.
std::u16string P(const char16_t* root, const std::u16string& rest) { return std::u16string(root) + u"\\" + rest; }

}  // namespace

// Each path is tried twice, by the table lookup itself and by a write through Put. Both must
// agree: a table name goes with result 0, an empty name with 1001.
TEST_F(DbTest, RootKindOfAPath) {
  struct Case {
    std::u16string path;
    int32_t result;
    std::string table;
  };
  const Case cases[] = {
      {P(kPersonal, u"a.txt"), 0, "tb_file_info_personal"},
      {P(kShared, u"Docs\\b.txt"), 0, "tb_file_info_shared"},
      {P(kGroup, u"g"), 0, "tb_file_info_group"},
      {P(kPublic, u"p"), 0, "tb_file_info_public"},
      {u"C:\\SYNC\\. PERSONAL_ROOT\\UPPER.TXT", 0, "tb_file_info_personal"},
      {kPersonal, 0, "tb_file_info_personal"},  // the root folder itself
      // A sibling whose name only begins with a root folder's name is in no root.
      {u"C:\\Sync\\. Personal_Root2\\x", 1001, ""},
      {u"C:\\Sync\\other\\x", 1001, ""},
      {u"C:\\Elsewhere\\. Personal_Root\\x", 1001, ""},
  };
  for (const Case& c : cases) {
    // A fresh string for each case, so a table name left by the case before cannot pass for an
    // answer.
    std::string table;
    EXPECT_EQ(GlobalDBManager().FindFileTableByPath(c.path, table), c.result == 0) << WideToUtf8(c.path);
    EXPECT_EQ(table, c.table);
    EXPECT_EQ(Put(c.path, 0), c.result) << WideToUtf8(c.path);
  }
  // The three rows are a.txt, UPPER.TXT and the root folder itself. The refused paths added
  // nothing.
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal"), 3);
  // _FindFileTableName works on relative paths.
  EXPECT_EQ(db._FindFileTableName("\\. SHARED_FOLDER\\x"), 1);
  // The root folder's name has to lead the relative path. Found further in, after the "x", it
  // counts as little as the empty path does.
  EXPECT_EQ(db._FindFileTableName("x\\. Shared_folder\\y"), 0);
  EXPECT_EQ(db._FindFileTableName(""), 0);
}

TEST_F(DbTest, SetGetAndUpdateAFileRow) {
  const std::u16string path = P(kPersonal, u"Été\\Ünïcode Fïle.TXT");
  SYNC_LOG_INFO r = MakeRecord(path, 0, 3, u"RK-1", 5000000000LL, 0x20);
  // Each half is stored as a signed 32-bit number, so the low half 4294967295 is written as -1,
  // while 30000000 stays as it is. The read further down must turn -1 back into 4294967295.
  r.file_time = {4294967295u, 30000000u};
  ASSERT_EQ(db.SetSyncInfo(r), 0);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal where file_time = '-1:30000000'"), 1);

  SYNC_LOG_INFO got{};
  got.file_attribute = 77;  // not read by GetSyncInfo
  // The lookup ignores case for accented letters too: É, Ü and Ï must fold to the same stored name
  // as é, ü and ï. Folding that handled only ASCII would miss this row.
  ASSERT_EQ(db.GetSyncInfo(u"C:\\SYNC\\. PERSONAL_ROOT\\ÉTÉ\\ÜNÏCODE FÏLE.txt", got), 0);
  EXPECT_EQ(std::u16string(got.file_name), u"c:\\sync\\. personal_root\\été\\ünïcode fïle.txt");
  EXPECT_EQ(std::u16string(got.relative_path), u"\\. personal_root\\été\\ünïcode fïle.txt");
  EXPECT_EQ(got.sync_state, 3);
  EXPECT_EQ(got.file_size, 5000000000LL);
  EXPECT_EQ(got.file_time.low, 4294967295u);
  EXPECT_EQ(got.file_time.high, 30000000u);
  EXPECT_EQ(got.file_resourcekey, u"RK-1");
  EXPECT_EQ(got.file_attribute, 77);

  // The full form rewrites every column; a path in another case is the same row.
  SYNC_LOG_INFO again = MakeRecord(u"C:\\Sync\\. Personal_Root\\ÉTÉ\\ünïcode fïle.txt", 0, 4, u"RK-2", 9, 1);
  ASSERT_EQ(db.SetSyncInfo(again), 0);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal"), 1);
  EXPECT_EQ(Scalar("select file_attribute from tb_file_info_personal"), 1);

  // The short form changes only the state and the paths, and tells whether the row existed.
  SYNC_LOG_INFO shortForm = MakeRecord(path, 0, 9, u"RK-3", 1, 2);
  bool existed = false;
  // The record differs from the row in key, size and attribute as well, so a write of more than
  // the state and the paths would show. The size stays at the 9 that the full form wrote, not the
  // 1 given here.
  ASSERT_EQ(db.UpdateSyncInfo(shortForm, existed), 0);
  EXPECT_TRUE(existed);
  EXPECT_EQ(Scalar("select sync_state from tb_file_info_personal"), 9);
  EXPECT_EQ(Scalar("select file_size from tb_file_info_personal"), 9);
  existed = false;
  SYNC_LOG_INFO fresh = MakeRecord(P(kPersonal, u"new.txt"), 0, 1, u"RK-4");
  // With no row to update, the record is inserted, and its resource key goes in with it; on an
  // existing row the short form leaves the key alone.
  ASSERT_EQ(db.UpdateSyncInfo(fresh, existed), 0);
  EXPECT_FALSE(existed);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal where file_resourcekey = 'RK-4'"), 1);

  // Names of 1,024 units or more come back cut to 1,023.
  SYNC_LOG_INFO longName{};
  // 1002 means that the path belongs to a root but has no row. A path in no root gives 1001
  // instead.
  EXPECT_EQ(db.GetSyncInfo(u"C:\\Sync\\. Personal_Root\\none", longName), 1002);
  // The long text is put in by plain SQL, so the cut seen afterwards is that of the read. The file
  // name is left alone, because the lookup needs it.
  Exec("update tb_file_info_personal set relative_path = '" + std::string(1500, 'r') + "' where file_resourcekey = 'RK-4'");
  ASSERT_EQ(db.GetSyncInfo(P(kPersonal, u"new.txt").c_str(), longName), 0);
  EXPECT_EQ(std::u16string(longName.relative_path).size(), 1023u);
}

TEST_F(DbTest, LookupsByParentResourceKeyAndRelativePath) {
  ASSERT_EQ(Put(P(kPersonal, u"Dir"), 1, 0, u"K-dir"), 0);
  ASSERT_EQ(Put(P(kPersonal, u"Dir\\a.txt"), 0, 0, u"K-a"), 0);
  // K-both is given to a personal and a shared row, to show which table wins when a key is in two
  // of them.
  ASSERT_EQ(Put(P(kPersonal, u"Dir\\B.txt"), 0, 2, u"K-both"), 0);
  ASSERT_EQ(Put(P(kPersonal, u"Dir\\Sub\\c.txt"), 0, 0, u"K-c"), 0);
  ASSERT_EQ(Put(P(kShared, u"s.txt"), 0, 0, u"K-both"), 0);
  ASSERT_EQ(Put(P(kGroup, u"g.txt"), 0, 0, u"K-g"), 0);
  ASSERT_EQ(Put(P(kPublic, u"p.txt"), 0, 0, u"K-p"), 0);

  SyncLogInfoMap children;
  ASSERT_EQ(db.GetSyncInfoByParentPath(u"C:\\SYNC\\. Personal_Root\\DIR", children), 0);
  // Only direct children count: a.txt and b.txt. The folder's own row and c.txt, whose parent is
  // Dir\Sub, are left out. The map's keys are the lower-case full paths.
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children.at(u"c:\\sync\\. personal_root\\dir\\b.txt").sync_state, 2);
  EXPECT_EQ(db.GetSyncInfoByParentPath(P(kPersonal, u"Empty").c_str(), children), 1002);

  SYNC_LOG_INFO r{};
  ASSERT_EQ(db.GetSyncInfoByResourceKey(u"K-both", r), 0);
  EXPECT_EQ(std::u16string(r.file_name), u"c:\\sync\\. personal_root\\dir\\b.txt");  // personal before shared
  ASSERT_EQ(db.GetSyncInfoByResourceKey(u"K-p", r), 0);
  EXPECT_EQ(std::u16string(r.relative_path), u"\\. public_root\\p.txt");
  // A key found in no table gives 12 here, not the 1002 of the lookups by path, so a caller has to
  // test for both codes.
  EXPECT_EQ(db.GetSyncInfoByResourceKey(u"k-p", r), 12);  // keys keep their case

  std::u16string rel = u"unchanged";
  EXPECT_EQ(db.QueryGroupRelativePathByResourceKey(u"K-g", rel), 0);
  EXPECT_EQ(rel, u"\\. group_root\\g.txt");
  EXPECT_EQ(db.QueryPublicRelativePathByResourceKey(u"K-p", rel), 0);
  EXPECT_EQ(rel, u"\\. public_root\\p.txt");
  rel = u"unchanged";
  // An unknown key still returns 0 and leaves the output as it was. A caller notices the miss only
  // by the unchanged string or by LastError, which holds 1002.
  EXPECT_EQ(db.QuerySharedRelativePathByResourceKey(u"K-unknown", rel), 0);
  EXPECT_EQ(rel, u"unchanged");
  EXPECT_EQ(GlobalDBManager().LastError(), 1002);

  int32_t n = -1;
  // The count covers what lies below the path at any depth, not the path's own row: a.txt, b.txt
  // and sub\c.txt make 3. A file has nothing below it and gives 0.
  EXPECT_EQ(db.GetSyncLogCountRecursively(P(kPersonal, u"dir").c_str(), n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(db.GetSyncLogCountRecursively(P(kPersonal, u"dir\\a.txt").c_str(), n), 0);
  EXPECT_EQ(n, 0);
  // Seven rows were put in over the four tables. The file count is one less, because Dir is the
  // only row with the folder flag.
  EXPECT_EQ(db.GetSyncLogCount(n), 0);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(db.GetSyncFileCount(n), 0);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(db.GetSharedFolderTableCount(n), 0);
  EXPECT_EQ(n, 1);

  EXPECT_EQ(db.IsSyncLogExist("C:\\SYNC\\. Personal_Root\\Dir\\A.TXT"), 1);
  // Used as an unescaped LIKE pattern, this name would match a.txt and b.txt in the same folder.
  EXPECT_EQ(db.IsSyncLogExist("C:\\Sync\\. Personal_Root\\Dir\\_.txt"), 0);  // "_" is no wildcard
  EXPECT_EQ(db.IsSyncLogExist("C:\\Nowhere\\a.txt"), 0);

  LogInfoResultSet all;
  // Table number 1 is the personal table. Its four rows come in name order, so the folder precedes
  // what it contains. The number 7 names no table and gives 1001.
  ASSERT_EQ(db.GetSyncLogInfoRecursively(1, all), 0);
  ASSERT_EQ(all.length(), 4);
  EXPECT_EQ(all.next()->file_name, u"c:\\sync\\. personal_root\\dir");
  EXPECT_EQ(db.GetSyncLogInfoRecursively(7, all), 1001);
  SyncSharedInfoList shared;
  ASSERT_EQ(db.GetSyncSharedFileInfo(2, shared), 0);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared.front().file_name, u"c:\\sync\\. shared_folder\\s.txt");

  // The list starts with a leftover entry to show that the call replaces its contents and does not
  // append to them.
  std::vector<std::u16string> names{u"stale"};
  ASSERT_EQ(db.GetSyncFileInfoFromDb(0, names, u"\\. Group_Root"), 0);
  EXPECT_EQ(names, std::vector<std::u16string>{u"c:\\sync\\. group_root\\g.txt"});
}

TEST_F(DbTest, PathsOutsideEveryRootRunNoStatement) {
  // The path holds a root folder's name, but under a folder that is not the configured sync root,
  // so the name alone must not select a table.
  const char16_t* outside = u"C:\\Other\\. Personal_Root\\x";
  SYNC_LOG_INFO r = MakeRecord(outside, 0);
  bool existed = false;
  SyncLogInfoMap map;
  int32_t n = 0;
  // The record is the output of this failed read and then the input of the two writes after it,
  // which must be refused as well.
  EXPECT_EQ(db.GetSyncInfo(outside, r), 1001);
  EXPECT_EQ(db.SetSyncInfo(r), 1001);
  EXPECT_EQ(db.UpdateSyncInfo(r, existed), 1001);
  EXPECT_EQ(db.DelSyncInfo(outside, 1), 1001);
  EXPECT_EQ(db.DelFilelogInfo(outside), 1001);
  EXPECT_EQ(db.GetSyncInfoByParentPath(outside, map), 1001);
  EXPECT_EQ(db.GetSyncLogCountRecursively(outside, n), 1001);
}

TEST_F(DbTest, DeletesOfRowsSubTreesAndTables) {
  for (const char16_t* p : {u"D", u"D\\a", u"D\\E", u"D\\E\\f", u"D2", u"D2\\x", u"D_\\y"}) ASSERT_EQ(Put(P(kPersonal, p), 0), 0);
  ASSERT_EQ(Put(P(kGroup, u"g"), 0), 0);
  // With flag 0 the child D2\x stays behind without its parent's row, which leaves 6 of the 7
  // rows.
  ASSERT_EQ(db.DelSyncInfo(P(kPersonal, u"D2").c_str(), 0), 0);  // only the row itself
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal"), 6);
  // This removes D, D\a, D\E and D\E\f. D2\x and D_\y remain: the match has to stop at a
  // backslash, and the "_" of a stored name must not confuse it.
  ASSERT_EQ(db.DelSyncInfo(P(kPersonal, u"d").c_str(), 1), 0);  // the whole sub-tree, not D_ or D2
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal"), 2);
  // The path only selects the table. No row is called "anything", yet every personal row goes,
  // while the group table keeps its own.
  ASSERT_EQ(db.DelFilelogInfo(P(kPersonal, u"anything").c_str()), 0);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal"), 0);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_group"), 1);
}

TEST_F(DbTest, IconIndexOfRootsAndItems) {
  ASSERT_EQ(Put(P(kPersonal, u"f.txt"), 0, 0), 0);
  ASSERT_EQ(Put(P(kPersonal, u"dir"), 1, 2), 0);
  // The attribute 0x200000 changes what is read for an idle row: state 0 comes back as 5. The
  // second record has the same attribute but state 2, and its state is reported as stored.
  SYNC_LOG_INFO pinned = MakeRecord(P(kPersonal, u"pinned.txt"), 0, 0, u"", 0, 0x200000);
  ASSERT_EQ(db.SetSyncInfo(pinned), 0);
  SYNC_LOG_INFO pinnedBusy = MakeRecord(P(kPersonal, u"busy.txt"), 0, 2, u"", 0, 0x200000);
  ASSERT_EQ(db.SetSyncInfo(pinnedBusy), 0);

  int32_t s = -1;
  EXPECT_EQ(db.GetIconIndex(P(kPersonal, u"F.TXT").c_str(), 0, s), 0);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(db.GetIconIndex(P(kPersonal, u"pinned.txt").c_str(), 0, s), 0);
  EXPECT_EQ(s, 5);
  EXPECT_EQ(db.GetIconIndex(P(kPersonal, u"busy.txt").c_str(), 0, s), 0);
  EXPECT_EQ(s, 2);
  s = -1;
  // The folder flag is part of the match. A file asked for as a folder is not found, and the
  // output keeps its earlier value. The write further down with the wrong flag fails in the same
  // way.
  EXPECT_EQ(db.GetIconIndex(P(kPersonal, u"f.txt").c_str(), 1, s), 1002);
  EXPECT_EQ(s, -1);
  EXPECT_EQ(db.GetIconIndex(u"C:\\Else\\x", 0, s), 1001);

  ASSERT_EQ(db.SetIconIndex(u"c:\\SYNC", 1, 7), 0);  // a sync root: only its own row
  // The state was set with flag 1 and is read with flag 0: for a sync root the flag does not take
  // part in the match.
  EXPECT_EQ(db.GetIconIndex(u"C:\\sync", 0, s), 0);
  EXPECT_EQ(s, 7);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal where sync_state = 7"), 0);
  ASSERT_EQ(db.SetIconIndex(P(kPersonal, u"DIR").c_str(), 1, 4), 0);
  EXPECT_EQ(db.GetIconIndex(P(kPersonal, u"dir").c_str(), 1, s), 0);
  EXPECT_EQ(s, 4);
  EXPECT_EQ(db.SetIconIndex(P(kPersonal, u"dir").c_str(), 0, 4), 1002);
  // A null handle also returns 0 but leaves the state alone, so the result code does not tell it
  // from a successful read. The 7 checked at the end comes from the second call.
  EXPECT_EQ(HVODATA_GetIconIndex(nullptr, kRoot, 0, &s), 0);
  EXPECT_EQ(HVODATA_GetIconIndex(&db, kRoot, 0, &s), 0);
  EXPECT_EQ(s, 7);
}

// ---- Moves -----------------------------------------------------------------------------------

TEST_F(DbTest, MoveAFileAndAFolderWithinOneRoot) {
  ASSERT_EQ(Put(P(kPersonal, u"old.txt"), 0, 3, u"K1"), 0);
  SYNC_LOG_INFO to = MakeRecord(P(kPersonal, u"New.txt"), 0, 3, u"K1", 10, 0);
  // The record carries the new path, the first argument names the old one in any letter case, and
  // the second is the base that has to lead the new path.
  ASSERT_EQ(db.MoveSyncInfo(P(kPersonal, u"OLD.txt").c_str(), kRoot, to), 0);
  SYNC_LOG_INFO got{};
  ASSERT_EQ(db.GetSyncInfo(P(kPersonal, u"new.txt").c_str(), got), 0);
  EXPECT_EQ(std::u16string(got.relative_path), u"\\. personal_root\\new.txt");
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal"), 1);

  ASSERT_EQ(Put(P(kPersonal, u"A"), 1, 1, u"KA"), 0);
  SYNC_LOG_INFO child = MakeRecord(P(kPersonal, u"A\\c.txt"), 0, 6, u"KC", 42, 9);
  ASSERT_EQ(db.SetSyncInfo(child), 0);
  // This row lies two levels down and A\S has no row of its own, so the move has to find
  // descendants by their path and not by walking from parent row to parent row.
  ASSERT_EQ(Put(P(kPersonal, u"A\\S\\g.txt"), 0, 2, u"KG"), 0);
  ASSERT_EQ(Put(P(kPersonal, u"AB"), 0, 0, u"KAB"), 0);  // a sibling that only begins with the name
  SYNC_LOG_INFO folder = MakeRecord(P(kPersonal, u"B"), 1, 1, u"KA");
  ASSERT_EQ(db.MoveSyncInfo(P(kPersonal, u"a").c_str(), kRoot, folder), 0);
  // A descendant keeps its own state, size, key and attribute. Only its paths change: the leading
  // a becomes b in the file name, the relative path and the parent path.
  ASSERT_EQ(db.GetSyncInfo(P(kPersonal, u"B\\c.txt").c_str(), got), 0);
  EXPECT_EQ(got.sync_state, 6);
  EXPECT_EQ(got.file_size, 42);
  EXPECT_EQ(got.file_resourcekey, u"KC");
  EXPECT_EQ(std::u16string(got.relative_path), u"\\. personal_root\\b\\c.txt");
  EXPECT_EQ(Scalar("select file_attribute from tb_file_info_personal where file_name like '%b\\c.txt'"), 9);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal where parent_path = 'c:\\sync\\. personal_root\\b\\s'"), 1);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal where file_name like 'c:\\sync\\. personal_root\\a\\%'"), 0);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal where file_name = 'c:\\sync\\. personal_root\\ab'"), 1);

  // A change of letter case only keeps every descendant.
  SYNC_LOG_INFO upper = MakeRecord(P(kPersonal, u"b"), 1, 1, u"KA");
  // Both spellings are stored as the same lower-case name, so the source and target rows coincide.
  // A move that wrote the target and then deleted the source would lose them. The three rows are
  // b, b\c.txt and b\s\g.txt.
  ASSERT_EQ(db.MoveSyncInfo(P(kPersonal, u"B").c_str(), kRoot, upper), 0);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal where file_name like 'c:\\sync\\. personal_root\\b%'"), 3);
}

TEST_F(DbTest, MoveAcrossRootKindsAndOntoAnExistingRow) {
  ASSERT_EQ(Put(P(kPersonal, u"F"), 1, 0, u"KF"), 0);
  ASSERT_EQ(Put(P(kPersonal, u"F\\x.txt"), 0, 0, u"KX"), 0);
  // The target name is already taken, so the move must replace this row: afterwards the shared
  // table holds F and F\x.txt, and the STALE key is gone.
  ASSERT_EQ(Put(P(kShared, u"F"), 1, 9, u"STALE"), 0);
  SYNC_LOG_INFO to = MakeRecord(P(kShared, u"F"), 1, 0, u"KF");
  ASSERT_EQ(db.MoveSyncInfo(P(kPersonal, u"F").c_str(), kRoot, to), 0);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_shared"), 2);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_shared where file_resourcekey = 'STALE'"), 0);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_shared where file_resourcekey = 'KX' and "
                   "relative_path = '\\. shared_folder\\f\\x.txt'"),
            1);
  // The descendants' rows stay in the personal table; the folder's own row moved.
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal"), 1);

  ASSERT_EQ(Put(P(kPersonal, u"Empty"), 1, 0), 0);
  SYNC_LOG_INFO empty = MakeRecord(P(kPersonal, u"Full"), 1, 0);
  // A folder without descendants gives 1002 although its own row has moved, as the next check
  // shows. A caller must not take this code to mean that nothing changed.
  EXPECT_EQ(db.MoveSyncInfo(P(kPersonal, u"Empty").c_str(), kRoot, empty), 1002);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal where file_name like '%\\full'"), 1);
}

TEST_F(DbTest, AFailedMoveChangesNothing) {
  ASSERT_EQ(Put(P(kPersonal, u"M"), 1, 0, u"KM"), 0);
  ASSERT_EQ(Put(P(kPersonal, u"M\\ok.txt"), 0, 0), 0);
  ASSERT_EQ(Put(P(kPersonal, u"M\\bad.txt"), 0, 0), 0);
  // The failure strikes a descendant, after the work on the folder has begun, so the checks show
  // that the whole move is undone: all three rows are in the personal table and none in the group
  // table.
  FailOn("INSERT", "tb_file_info_group", "NEW.file_name LIKE '%bad.txt'");
  SYNC_LOG_INFO to = MakeRecord(P(kGroup, u"M"), 1, 0, u"KM");
  EXPECT_EQ(db.MoveSyncInfo(P(kPersonal, u"M").c_str(), kRoot, to), SQLITE_CONSTRAINT);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal"), 3);  // the folder's own row is back
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_group"), 0);

  FailOn("INSERT", "tb_file_info_personal", "NEW.file_name LIKE '%renamed.txt'");
  SYNC_LOG_INFO file = MakeRecord(P(kPersonal, u"M\\renamed.txt"), 0);
  // The same holds for a single file: when the new row is refused, the old one must still be
  // there.
  EXPECT_EQ(db.MoveSyncInfo(P(kPersonal, u"M\\ok.txt").c_str(), kRoot, file), SQLITE_CONSTRAINT);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal where file_name like '%ok.txt'"), 1);

  // A base path that does not lead the new path moves nothing.
  SYNC_LOG_INFO shortPath = MakeRecord(u"C:\\Sync\\. Personal_Root\\z", 0);
  // Here the new path is the beginning of the base, and not the other way round. A comparison over
  // the shorter length alone would accept the pair.
  EXPECT_EQ(db.MoveSyncInfo(P(kPersonal, u"M\\ok.txt").c_str(), u"C:\\Sync\\. Personal_Root\\zzzzzzzzzz", shortPath), 1001);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal where file_name like '%ok.txt'"), 1);
}

TEST(LikePattern, EveryWildcardAndTheEscapeItselfAreEscaped) {
  // A slash goes before each special character, so a statement that uses the result needs ESCAPE
  // '/'. A slash in the text is doubled, or it would swallow the character after it.
  const std::pair<std::string, std::string> cases[] = {
      {"a_b(1)%'", "a/_b/(1/)/%/'"},
      {"[x]&y", "/[x/]/&y"},
      {"a/b\\c", "a//b\\c"},  // the escape character too; backslashes stay
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CDBManager::EscapeLikePattern(in), out) << in;
}

TEST_F(DbTest, CountsGoOnPastAMissingTableAndEmptyListsAreNoRow) {
  ASSERT_EQ(Put(std::u16string(kPersonal) + u"\\a", 0), 0);
  ASSERT_EQ(Put(std::u16string(kPublic) + u"\\b", 1), 0);
  LogInfoResultSet set;
  // An empty table is no failure for the caller: the result is 0 and the list is empty. Only
  // LastError records that there was no row.
  EXPECT_EQ(db.GetSyncLogInfoRecursively(3, set), 0);  // the group table is empty
  EXPECT_EQ(GlobalDBManager().LastError(), 1002);
  EXPECT_EQ(set.length(), 0);
  Exec("DROP TABLE tb_file_info_shared;");
  int32_t n = -1;
  // The two rows of the remaining tables are still counted and the call returns 0. The dropped
  // table shows only in LastError, so a caller that needs a complete count must look there.
  EXPECT_EQ(db.GetSyncLogCount(n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(GlobalDBManager().LastError(), SQLITE_ERROR);
  EXPECT_EQ(db.GetSyncFileCount(n), 0);
  // The public row has the folder flag, which leaves the personal one as the only file.
  EXPECT_EQ(n, 1);
}

// The log list reads each column as it is stored: UTF-8 texts of every
// length (plain ASCII and not, anywhere in the text) as Utf8ToWide reads
// them, paths cut at 1,023 units, and NULL columns as 0 or empty.
TEST_F(DbTest, TheLogListReadsEachColumnAsItIsStored) {
  const std::string base = "c:\\sync\\. personal_root\\";
  const std::string u = "\xC3\xBC", jp = "\xE6\x97\xA5\xE6\x9C\xAC", smile = "\xF0\x9F\x98\x80";  // ü, 日本, 😀
  // The two long names differ from the first letter, so they stay distinct keys after the cut.
  // With the base of 24 units, 999 letters remain in the file name; with the relative prefix of
  // 17, 1,006 remain.
  std::vector<std::string> names = {"a", "abcdefg", "abcdefgh", "abcdefghi", std::string(15, 'x'),
                                    std::string(16, 'y'), std::string(17, 'z'), u + "start", "mid" + jp + "dle",
                                    "tail" + smile, std::string(1030, 'l'), std::string(1020, 'm') + jp + "xyz"};
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string name = base + names[i], relative = "\\. personal_root\\" + names[i];
    // The values go in by position, so this statement depends on the column order of the table.
    // The key takes the first 40 bytes of the name, which splits no character, as the long names
    // begin with ASCII.
    Exec("INSERT INTO tb_file_info_personal VALUES ('" + name + "', 0, 2, '7:8', 10, '" + relative +
         "', 'p', 'K-" + names[i].substr(0, 40) + "', 5);");
  }
  Exec("INSERT INTO tb_file_info_personal (file_name) VALUES ('" + base + "~nulls');");
  LogInfoResultSet set;
  ASSERT_EQ(db.GetSyncLogInfoRecursively(1, set), 0);
  ASSERT_EQ(set.length(), static_cast<int32_t>(names.size() + 1));
  // Each record is copied out of the result list, under the name as it was read, because the rows
  // do not come back in the order they were written.
  std::map<std::u16string, SYNC_LOG_INFO_EX> rows;
  while (SYNC_LOG_INFO_EX* r = set.next()) rows[r->file_name] = *r;
  auto cut = [](std::u16string s) { return s.size() > 1023 ? s.substr(0, 1023) : s; };
  for (const std::string& n : names) {
    const std::u16string name = cut(Utf8ToWide(base + n));
    ASSERT_EQ(rows.count(name), 1u) << n.substr(0, 40);
    const SYNC_LOG_INFO_EX& r = rows[name];
    EXPECT_EQ(r.relative_path, cut(Utf8ToWide("\\. personal_root\\" + n))) << n.substr(0, 40);
    EXPECT_EQ(r.file_resourcekey, Utf8ToWide("K-" + n.substr(0, 40)));
    EXPECT_EQ(r.dir_flag, 0);
    EXPECT_EQ(r.sync_state, 2);
    EXPECT_EQ(r.file_size, 10);
    EXPECT_EQ(r.file_attribute, 5);
    EXPECT_EQ(r.file_time.low, 7u);
    EXPECT_EQ(r.file_time.high, 8u);
  }
  // These two expectations are written out as literals. The ones in the loop are built with
  // Utf8ToWide and would not notice a mistake it shares with the list's reader.
  EXPECT_EQ(rows[Utf8ToWide(base + "tail" + smile)].relative_path, u"\\. personal_root\\tail\U0001F600");
  EXPECT_EQ(rows[Utf8ToWide(base + "mid" + jp + "dle")].relative_path, u"\\. personal_root\\mid\u65E5\u672Cdle");
  const SYNC_LOG_INFO_EX& nulls = rows[Utf8ToWide(base + "~nulls")];
  EXPECT_EQ(nulls.relative_path, u"");
  EXPECT_EQ(nulls.file_resourcekey, u"");
  EXPECT_EQ(nulls.dir_flag, 0);
  EXPECT_EQ(nulls.sync_state, 0);
  EXPECT_EQ(nulls.file_size, 0);
  EXPECT_EQ(nulls.file_attribute, 0);
  EXPECT_EQ(nulls.file_time.value(), 0u);
}

// The stored time "low:high" as the two signed 32-bit halves that
// FileTimeToText writes, and any other text as strtol reads each half.
TEST(FileTimeText, EachHalfReadsAsStrtolReadsIt) {
  // Each half is read as a 64-bit number and cut to its low 32 bits. 20 nines saturate at the
  // largest value, whose low half is 0xFFFFFFFF; the negative form saturates at the smallest,
  // whose low half is 0.
  struct {
    const char* text;
    uint32_t low, high;
  } cases[] = {
      {"305419896:30408704", 305419896u, 30408704u},
      {"-1:-2147483648", 0xFFFFFFFFu, 0x80000000u},
      {"4294967295:4294967296", 0xFFFFFFFFu, 0u},  // wider values wrap to 32 bits
      {"0:-0", 0u, 0u},
      {" 12:+34", 12u, 34u},
      {"12:34abc", 12u, 34u},
      {"12abc:7", 12u, 7u},
      {":7", 0u, 7u},
      {"5:", 5u, 0u},
      {"-:x", 0u, 0u},
      {"123456789012345678:-123456789012345678", 0xA630F34Eu, 0x59CF0CB2u},  // 18 digits
      {"1234567890123456789:99999999999999999999", 0x7DE98115u, 0xFFFFFFFFu},  // 19; 20 saturate
      {"-99999999999999999999:00000000000000000000042", 0u, 42u},
  };
  for (const auto& c : cases) {
    SyncFileTime t{};
    // Both halves start with a pattern that no case expects, so a half without digits, as in ":7",
    // must really be set to 0 and not just left alone.
    t.low = t.high = 0x5A5A5A5Au;
    ASSERT_TRUE(ParseFileTimeText(c.text, t)) << c.text;
    EXPECT_EQ(t.low, c.low) << c.text;
    EXPECT_EQ(t.high, c.high) << c.text;
  }
  SyncFileTime t{};
  // Without a colon there are no two halves to read, so the text is refused, as a null pointer is.
  // An empty half beside a colon is accepted.
  EXPECT_FALSE(ParseFileTimeText("no colon", t));
  EXPECT_FALSE(ParseFileTimeText(nullptr, t));
}

// The log list comes in the order of the table's key whatever order the rows
// were written in: names that are prefixes of others, bytes above 0x7F, one
// name under several parents, and NULLs (first, ties in written order).
TEST_F(DbTest, TheLogListComesInTheOrderOfTheTablesKey) {
  const std::string base = "c:\\sync\\. personal_root\\";
  struct Row {
    std::string name, parent;  // "~" for NULL
  };
  // The name "a" occurs under two parents and under NULL, so the parent has to decide the order.
  // The pair of two NULLs can occur twice because SQLite does not treat NULLs in such a key as
  // equal.
  std::vector<Row> rows = {{"a", "p"}, {"a", "b"}, {"a", "~"}, {"a\\b", "a"}, {"a b", "p"}, {"a\\b\\c", "a\\b"},
                           {"z", "p"}, {"\xC3\xBC", "p"}, {"Z", "p"}, {"\xE6\x97\xA5", "p"}, {"\xF0\x9F\x98\x80", "p"},
                           {"~", "p"}, {"~", "~"}, {"~", "~"}, {"ab", "~"}, {"", "p"}};
  // 7 and 40 have no common factor, so i * 7 % 40 gives each number from 0 to 39 once: 0, 7, 14
  // and so on. As text, d10 sorts before d2.
  for (int i = 0; i < 40; ++i) rows.push_back({"d" + std::to_string(i * 7 % 40) + "\\f", "d"});
  // The fixed seed gives the same shuffle on every run with the same library, so a failure can be
  // repeated.
  std::mt19937 random(7);
  std::shuffle(rows.begin(), rows.end(), random);
  // A NULL name stays NULL and gets no base path, while the empty name becomes the base path
  // alone.
  auto quoted = [&](const std::string& v, bool prefix) {
    return v == "~" ? std::string("NULL") : "'" + (prefix ? base : std::string()) + v + "'";
  };
  // The running number in the key tells rows apart that share a name or have none, so the two
  // orders can be compared by key alone.
  for (size_t i = 0; i < rows.size(); ++i)
    Exec("INSERT INTO tb_file_info_personal (file_name, parent_path, file_resourcekey) VALUES (" +
         quoted(rows[i].name, true) + ", " + quoted(rows[i].parent, false) + ", 'K" + std::to_string(i) + "');");
  std::vector<std::u16string> want;
  // The expected order is the one SQLite itself delivers. The statement sorts by name only, so the
  // order among equal names is whatever SQLite returns for them.
  CppSQLite3Query q =
      GlobalDBManager().Db()->runQuery("SELECT file_resourcekey FROM tb_file_info_personal ORDER BY file_name ASC;");
  for (; !q.atEnd(); q.moveNext()) want.push_back(Utf8ToWide(q.textValue(0)));
  // The statement is finished here, so it is no longer open on the table when the list is read.
  q.release();
  ASSERT_EQ(want.size(), rows.size());
  LogInfoResultSet set;
  ASSERT_EQ(db.GetSyncLogInfoRecursively(1, set), 0);
  std::vector<std::u16string> got;
  while (SYNC_LOG_INFO_EX* r = set.next()) got.push_back(r->file_resourcekey);
  EXPECT_EQ(got, want);
}
