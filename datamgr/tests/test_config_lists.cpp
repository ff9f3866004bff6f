// Sync roots and server time, failure lists, selective-sync entries,
// recently opened files, upload-check entries, clearing and transactions.
#include <sqlite3.h>

#include "TextConvert.h"
#include "db_test_support.h"

namespace {

// Builds one selection entry. The topic is filled on purpose, so that a test can tell whether
// UpdateSyncConfig stores it or leaves the column NULL.
stSYNC_SETTING_FILTER Entry(const std::u16string& local, const std::u16string& server, const std::u16string& key,
                            int32_t isFolder = 1) {
  stSYNC_SETTING_FILTER f{};
  CopyToFixed(f.localpath, 1024, local);
  CopyToFixed(f.server_path, 1024, server);
  CopyToFixed(f.file_resourcekey, 520, key);
  CopyToFixed(f.topic, 128, u"ignored");
  f.is_folder = isFolder;
  return f;
}

// Local and Server copy the fixed arrays into strings, so that EXPECT_EQ compares text and not
// addresses. Neither checks the index, so the list must be known to be long enough.
std::u16string Local(int i, const std::vector<stSYNC_SETTING_FILTER>& v) { return v[static_cast<size_t>(i)].localpath; }
std::u16string Server(int i, const std::vector<stSYNC_SETTING_FILTER>& v) {
  return v[static_cast<size_t>(i)].server_path;
}

}  // namespace

// ---- Sync roots and server time -------------------------------------------------------------

TEST_F(DbTest, RootsKeepTheirFirstCaseAndTheirServerTime) {
  // SetUp already added this root as "C:\Sync". Setting it in another case must add no second row
  // and must not change the stored spelling.
  ASSERT_EQ(db.SetSyncConfig(u"c:\\SYNC"), 0);
  // The list starts with five blank elements to show that GetSyncConfigList replaces the contents
  // of the vector and does not append to them.
  std::vector<SYNC_CONFIG_INFO> roots(5);
  ASSERT_EQ(db.GetSyncConfigList(roots), 0);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(std::u16string(roots[0].localpath), kRoot);
  EXPECT_EQ(db.GetSyncConfigListCount(), 1);

  // Starts from a nonzero value, so the zeros below must have been written by the call: a root
  // without a server time yet reads as 0:0 with success.
  SyncFileTime t{1, 1};
  ASSERT_EQ(db.GetServerTimeFromSyncConfig(kRoot, t), 0);
  EXPECT_EQ(t.low, 0u);
  EXPECT_EQ(t.high, 0u);
  ASSERT_EQ(db.SetServerTimeToSyncConfig(u"C:\\sync", SyncFileTime{0xFFFFFFFFu, 1}), 0);
  // The time is stored as text, low part first, each half as a signed 32-bit number: 0xFFFFFFFF
  // becomes -1, giving "-1:1". Reading must turn -1 back into 0xFFFFFFFF.
  EXPECT_EQ(Scalar("select count(*) from tb_sync_conf_info where update_base_time = '-1:1'"), 1);
  ASSERT_EQ(db.GetServerTimeFromSyncConfig(kRoot, t), 0);
  EXPECT_EQ(t.low, 0xFFFFFFFFu);
  EXPECT_EQ(t.high, 1u);
  // Reading an unknown root answers 1005, but writing to one answers 0, so a successful write does
  // not prove that the root exists.
  EXPECT_EQ(db.GetServerTimeFromSyncConfig(u"C:\\None", t), 1005);
  EXPECT_EQ(db.SetServerTimeToSyncConfig(u"C:\\None", t), 0);
  // Text that does not parse as a time gives the same 1005 as a missing root, so callers cannot
  // tell the two apart by the code.
  Exec("update tb_sync_conf_info set update_base_time = 'garbage'");
  EXPECT_EQ(db.GetServerTimeFromSyncConfig(kRoot, t), 1005);
}

TEST_F(DbTest, RemovingRootsEmptiesTheFileTables) {
  ASSERT_EQ(db.SetSyncConfig(u"D:\\Other"), 0);
  ASSERT_EQ(Put(std::u16string(kPersonal) + u"\\a", 0), 0);
  ASSERT_EQ(Put(u"D:\\Other\\. Group_Root\\b", 0), 0);
  std::u16string rel = u"\\x";
  int32_t id = 0;
  ASSERT_EQ(db.InsertOpenFileInfo(rel, id), 0);

  // Keeping the only other root: everything else goes, with every file table.
  EXPECT_EQ(db.ClearSyncConfigWithout(u"d:\\other"), 0);
  EXPECT_EQ(db.GetSyncConfigListCount(), 1);
  // The row in the group table lay below D:\Other, the root that is kept, and it goes as well: the
  // file tables are emptied whole, not filtered by root.
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal") + Scalar("select count(*) from tb_file_info_group") +
                Scalar("select count(*) from tb_file_open_info"),
            0);
  EXPECT_EQ(db.ClearSyncConfigWithout(u"D:\\Other"), 0);  // the only root: nothing changes
  EXPECT_EQ(db.GetSyncConfigListCount(), 1);
  // The 1003 does not mean that nothing happened: no root matches the one to keep, so the whole
  // list is emptied, as the count of 0 shows.
  EXPECT_EQ(db.ClearSyncConfigWithout(u"E:\\Unknown"), 1003);
  EXPECT_EQ(db.GetSyncConfigListCount(), 0);

  ASSERT_EQ(db.SetSyncConfig(kRoot), 0);
  ASSERT_EQ(Put(std::u16string(kShared) + u"\\s", 0), 0);
  // Deleting a root, here in another letter case, empties the shared file table too, not just the
  // row in the root list.
  ASSERT_EQ(db.DelSyncConfig(u"c:\\sync"), 0);
  EXPECT_EQ(db.GetSyncConfigListCount(), 0);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_shared"), 0);
}

TEST_F(DbTest, UpdateSyncConfigReplacesTheSelectionOrNothing) {
  // Planted so that the successful update below has a failure entry to remove; the count must then
  // be 0.
  ASSERT_EQ(db.SetFailureLog(u"\\. Personal_Root\\f"), 0);
  std::vector<stSYNC_SETTING_FILTER> items = {
      Entry(u"\\. Personal_Root\\a", u"/. Personal_Root/a", u"KA"),
      Entry(u"\\. Personal_Root\\b", u"/. Personal_Root/b", u"KB"),
      Entry(u"\\. Personal_Root\\c.txt", u"/. Personal_Root/<FileNotInFold>/c.txt", u"KC", 0),
  };
  ASSERT_EQ(db.UpdateSyncConfig(u"C:\\New", 2, items.data(), 3), 0);
  EXPECT_EQ(Scalar("select syncType from tb_sync_conf_info where localpath = 'C:\\New'"), 2);
  EXPECT_EQ(db.GetSyncLocalConfigListCount(), 3);
  // Entry put "ignored" in the topic of all three items, yet the column is NULL: UpdateSyncConfig
  // does not take the topic over. UpdateSyncLocalInfoTopic is the call that sets it.
  EXPECT_EQ(Scalar("select count(*) from tb_sync_conf_local_info where topic is null and tb_fail_folder_info = ''"), 3);
  int32_t failures = -1;
  ASSERT_EQ(db.GetFailureLogCount(failures), 0);
  EXPECT_EQ(failures, 0);

  // A failing step rolls the whole change back and is reported.
  ASSERT_EQ(db.SetFailureLog(u"\\kept"), 0);
  // The trigger aborts only the insert of key KBAD. The selection of three, the absence of
  // C:\Another and the failure entry "\kept" must all survive, so the check covers each of the
  // tables that the update touches.
  FailOn("INSERT", "tb_sync_conf_local_info", "NEW.file_resourcekey = 'KBAD'");
  std::vector<stSYNC_SETTING_FILTER> bad = {Entry(u"\\. Personal_Root\\z", u"/z", u"KBAD")};
  EXPECT_EQ(db.UpdateSyncConfig(u"C:\\Another", 2, bad.data(), 1), SQLITE_CONSTRAINT);
  EXPECT_EQ(db.GetSyncLocalConfigListCount(), 3);
  EXPECT_EQ(Scalar("select count(*) from tb_sync_conf_info where localpath = 'C:\\Another'"), 0);
  ASSERT_EQ(db.GetFailureLogCount(failures), 0);
  EXPECT_EQ(failures, 1);

  // Selection type 1: the whole root, no entries.
  ASSERT_EQ(db.UpdateSyncConfig(u"c:\\new", 1, nullptr, 0), 0);
  EXPECT_EQ(Scalar("select syncType from tb_sync_conf_info where localpath = 'C:\\New'"), 1);
  EXPECT_EQ(db.GetSyncLocalConfigListCount(), 0);

  // Inside a transaction of the caller the change nests and the caller commits.
  db.BeginSyncTransaction();
  // SQLite's autocommit flag is 0 while a transaction is open. Still 0 after UpdateSyncConfig, it
  // shows that the inner change did not commit the caller's transaction; it turns nonzero only
  // once EndSyncTransaction has run.
  ASSERT_EQ(sqlite3_get_autocommit(GlobalDBManager().Db()->handle()), 0);
  ASSERT_EQ(db.UpdateSyncConfig(u"C:\\New", 2, items.data(), 1), 0);
  EXPECT_EQ(sqlite3_get_autocommit(GlobalDBManager().Db()->handle()), 0);  // still the caller's
  db.EndSyncTransaction();
  EXPECT_NE(sqlite3_get_autocommit(GlobalDBManager().Db()->handle()), 0);
  EXPECT_EQ(db.GetSyncLocalConfigListCount(), 1);
}

// ---- Failure lists --------------------------------------------------------------------------------

TEST_F(DbTest, FailureListMarkAndSweep) {
  for (const char16_t* p : {u"\\A", u"\\B", u"\\C"}) ASSERT_EQ(db.SetFailureLog(p), 0);
  ASSERT_EQ(db.SetFailureLog(u"\\a"), 0);  // same row in another case
  // Marks the rows present now: A, B and C. Setting "\b" again clears the mark on B, and "\New"
  // arrives without one, so DelFailureLogsCheck removes A and C. A path that fails again must
  // therefore be set between the two calls, or its entry is lost.
  ASSERT_EQ(db.SetFailureLogCheck(), 0);
  ASSERT_EQ(db.SetFailureLog(u"\\b"), 0);
  ASSERT_EQ(db.SetFailureLog(u"\\New"), 0);  // added between mark and sweep
  ASSERT_EQ(db.DelFailureLogsCheck(), 0);
  std::vector<SYNC_FAILURE_LOG> list(10);
  ASSERT_EQ(db.GetFailureLogs(list), 0);
  ASSERT_EQ(list.size(), 2u);
  // Paths come back in lower case, so "\New" reads as "\new"; comparisons with the original
  // spelling would fail.
  EXPECT_EQ(std::u16string(list[0].relative_path), u"\\b");
  EXPECT_EQ(std::u16string(list[1].relative_path), u"\\new");

  // One entry goes, in any letter case, and only that one: not the entries
  // below it or beginning like it; a path not listed is no failure.
  for (const char16_t* p : {u"\\D", u"\\D\\x", u"\\DE"}) ASSERT_EQ(db.SetFailureLog(p), 0);
  ASSERT_EQ(db.DelFailureLog(u"\\d"), 0);
  ASSERT_EQ(db.DelFailureLog(u"\\never listed"), 0);
  ASSERT_EQ(db.GetFailureLogs(list), 0);
  std::vector<std::u16string> left;
  for (const SYNC_FAILURE_LOG& e : list) left.emplace_back(e.relative_path);
  EXPECT_EQ(left, (std::vector<std::u16string>{u"\\b", u"\\new", u"\\d\\x", u"\\de"}));
  // Asked in any letter case, an entry is there alone, not one beginning like it.
  const struct {
    const char16_t* path;
    bool in;
  } asked[] = {{u"\\D\\X", true}, {u"\\d", false}, {u"\\d\\", false}};
  for (const auto& a : asked) {
    // Starts as the opposite of the expected answer, so the check fails if HasFailureLog returns 0
    // without writing its result.
    bool listed = !a.in;
    ASSERT_EQ(db.HasFailureLog(a.path, listed), 0);
    EXPECT_EQ(listed, a.in) << WideToUtf8(a.path);
  }
  // Leaves just "\b" and "\new", the two entries that the count after the migration step relies
  // on.
  for (const char16_t* p : {u"\\d\\x", u"\\de"}) ASSERT_EQ(db.DelFailureLog(p), 0);

  ASSERT_EQ(db.SetFailureLog(u"\\. Shared_folder\\x"), 0);
  ASSERT_EQ(db.SetFailureLog(u"\\. SHARED_FOLDER\\y"), 0);
  // Removes the two shared-folder entries, whatever their case, so the count falls from 4 to 2.
  // This call answers 1 on success, unlike its neighbours, and does so again below when there is
  // nothing left to remove.
  EXPECT_EQ(db.UpdateFailureTableForSFMigrate(), 1);
  int32_t n = 0;
  ASSERT_EQ(db.GetFailureLogCount(n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(db.UpdateFailureTableForSFMigrate(), 1);
  ASSERT_EQ(db.DelFailureLogsWithSyncNo(), 0);
  ASSERT_EQ(db.GetFailureLogs(list), 0);
  EXPECT_TRUE(list.empty());

  // The code is unsigned going in and signed coming out: 0xFFFFFFF0 reads back as -16. The path is
  // stored in lower case.
  ASSERT_EQ(db.SetMigrateFailureLog(u"C:\\Sync\\M", 0xFFFFFFF0u), 0);
  // Unlike SetFailureLog, a second entry for the same path in another case is refused, not merged;
  // the first error code stays, as the -16 below shows.
  EXPECT_EQ(db.SetMigrateFailureLog(u"c:\\sync\\m", 5), SQLITE_CONSTRAINT);
  std::vector<SYNC_MIGRATE_FAILURE_LOG> migrate;
  ASSERT_EQ(db.GetMigrateFailureLogs(migrate), 0);
  ASSERT_EQ(migrate.size(), 1u);
  EXPECT_EQ(std::u16string(migrate[0].localpath), u"c:\\sync\\m");
  EXPECT_EQ(migrate[0].errorcode, -16);
  ASSERT_EQ(db.DelMigrateFailureLog(u"C:\\SYNC\\M"), 0);
  ASSERT_EQ(db.GetMigrateFailureLogs(migrate), 0);
  EXPECT_TRUE(migrate.empty());
}

// ---- Selective-sync entries ---------------------------------------------------------------------------

TEST_F(DbTest, SelectiveSyncEntriesAreReRootedWithTheirMarker) {
  // The five entries cover a folder, two files below it with the marker in different places, a
  // sibling sharing its prefix, and a name holding "_" and "%". The checks below index the list in
  // this order of insertion.
  ASSERT_EQ(db.AddLocalSyncConfig(u"\\. Personal_Root\\docs", u"/. Personal_Root/docs", u"K1", 1), 0);
  ASSERT_EQ(db.AddLocalSyncConfig(u"\\. Personal_Root\\DOCS\\x.txt", u"/. Personal_Root/docs/x.txt/<FileNotInFold>",
                                  u"K2", 0),
            0);
  ASSERT_EQ(db.AddLocalSyncConfig(u"\\. Personal_Root\\docs\\y.txt", u"/. Personal_Root/docs/<FileNotInFold>/y.txt",
                                  u"K3", 0),
            0);
  ASSERT_EQ(db.AddLocalSyncConfig(u"\\. Personal_Root\\docs2", u"/. Personal_Root/docs2", u"K4", 1), 0);
  ASSERT_EQ(db.AddLocalSyncConfig(u"\\. Personal_Root\\a_b", u"/. Personal_Root/a_b%/c", u"K5", 1), 0);
  EXPECT_EQ(db.AddLocalSyncConfig(u"", u"/", u"K", 1), 1004);

  // Renaming a folder rewrites its own entry and those below it, in the local path and the server
  // path alike. "\docs\y.txt" becomes "\Papers\y.txt", the rest of the path is kept, and the
  // <FileNotInFold> marker stays where it stood.
  ASSERT_EQ(db.UpdateLocalSyncConfig(u"\\. Personal_Root\\docs", u"\\. Personal_Root\\Papers"), 0);
  std::vector<stSYNC_SETTING_FILTER> v;
  ASSERT_EQ(db.GetSyncLocalConfigList(v), 0);
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(Local(0, v), u"\\. Personal_Root\\Papers");
  EXPECT_EQ(Server(0, v), u"/. Personal_Root/Papers");
  EXPECT_EQ(Local(1, v), u"\\. Personal_Root\\Papers\\x.txt");
  EXPECT_EQ(Server(1, v), u"/. Personal_Root/Papers/x.txt/<FileNotInFold>");
  EXPECT_EQ(Server(2, v), u"/. Personal_Root/Papers/<FileNotInFold>/y.txt");
  EXPECT_EQ(Local(3, v), u"\\. Personal_Root\\docs2");  // a sibling that only begins with the name
  EXPECT_EQ(v[1].is_folder, 0);
  EXPECT_EQ(std::u16string(v[1].file_resourcekey), u"K2");

  // The text is looked for anywhere inside the path, not just at its start: "rsonal_Root/Pap"
  // begins and ends in the middle of a name. The forward slash means that it matches the server
  // path.
  EXPECT_EQ(db.Is_conf_local_infoExist("rsonal_Root/Pap"), 1);
  EXPECT_EQ(db.Is_conf_local_infoExist("a_b%/"), 1);
  // As a LIKE pattern, "a%b" would match the stored "a_b", so a wildcard that is not escaped would
  // turn this 0 into 1.
  EXPECT_EQ(db.Is_conf_local_infoExist("a%b"), 0);  // "%" and "_" are ordinary characters
  EXPECT_EQ(db.Is_conf_local_infoExist("aXb"), 0);

  ASSERT_EQ(db.UpdateSyncLocalInfoTopic(u"K4", u"topic/4"), 0);
  ASSERT_EQ(db.GetSyncLocalConfigList(v), 0);
  EXPECT_EQ(std::u16string(v[3].topic), u"topic/4");

  std::vector<stSYNC_SETTING_FILTER> rekey = {
      Entry(u"", u"/. PERSONAL_ROOT/docs2", u"K4-new"),                        // found by server path
      Entry(u"", u"/. Personal_Root/moved/<FileNotInFold>/y.txt", u"k3"),      // found by key
      Entry(u"", u"/. Personal_Root/a_b%/c", u"filenotinfold"),                // skipped
  };
  // An entry found by server path, in any letter case, gets the new key. One found by key gets the
  // new server path, and its local path is derived from that: the marker is dropped and slashes
  // are turned, so "/moved/<FileNotInFold>/y.txt" gives "\moved\y.txt". The key "filenotinfold"
  // names no single entry, so K5 must stay.
  ASSERT_EQ(db.UpdateSyncConfigResourceKey(rekey.data(), 3), 0);
  ASSERT_EQ(db.GetSyncLocalConfigList(v), 0);
  EXPECT_EQ(std::u16string(v[3].file_resourcekey), u"K4-new");
  EXPECT_EQ(std::u16string(v[2].file_resourcekey), u"k3");
  EXPECT_EQ(Local(2, v), u"\\. Personal_Root\\moved\\y.txt");
  EXPECT_EQ(Server(2, v), u"/. Personal_Root/moved/<FileNotInFold>/y.txt");
  EXPECT_EQ(std::u16string(v[4].file_resourcekey), u"K5");
  EXPECT_EQ(db.UpdateSyncConfigResourceKey(nullptr, 1), 1004);

  // The entry is found by its key, K5, and takes both new paths, which moves it from the personal
  // to the shared root.
  ASSERT_EQ(db.UpdateSharedFolderSyncConfig({{u"\\. Shared_folder\\s", u"/. Shared_folder/s", u"K5"}}), 0);
  ASSERT_EQ(db.GetSyncLocalConfigList(v), 0);
  EXPECT_EQ(Local(4, v), u"\\. Shared_folder\\s");
  // The fault hits the second of the two changes. The first has then already been made, so finding
  // "Papers" unchanged proves a rollback and not an early stop.
  FailOn("UPDATE", "tb_sync_conf_local_info", "NEW.localpath = 'fail'");
  EXPECT_EQ(db.UpdateSharedFolderSyncConfig({{u"\\renamed", u"/renamed", u"K1"}, {u"fail", u"/f", u"K4-new"}}),
            SQLITE_CONSTRAINT);
  ASSERT_EQ(db.GetSyncLocalConfigList(v), 0);
  EXPECT_EQ(Local(0, v), u"\\. Personal_Root\\Papers");  // the first change was rolled back too

  // Removes the Papers folder and x.txt below it, matching in any case. The entry for y.txt
  // escapes because the rekeying above moved it out of that folder.
  ASSERT_EQ(db.DeleteLocalSyncConfig(u"\\. personal_root\\PAPERS"), 0);
  EXPECT_EQ(db.GetSyncLocalConfigListCount(), 3);  // moved\y.txt, docs2 and the shared entry stay
  EXPECT_EQ(db.DeleteLocalSyncConfig(u""), 1004);
}

// ---- Recently opened files and upload-check entries ------------------------------------------------

TEST_F(DbTest, RecentlyOpenedFiles) {
  int32_t n = -1;
  ASSERT_EQ(db.GetOpenFileInfoCount(n), 0);
  EXPECT_EQ(n, 0);
  int32_t ids[3];
  const char16_t* paths[3] = {u"\\One.txt", u"\\Two.txt", u"\\Three.txt"};
  for (int i = 0; i < 3; ++i) {
    std::u16string p = paths[i];
    ASSERT_EQ(db.InsertOpenFileInfo(p, ids[i]), 0);
  }
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
  // GetRecentOpenFileInfo appends, unlike the list calls that replace the vector: "kept" stays in
  // front, followed by the newest two, latest first. Callers must clear a vector that they reuse.
  std::vector<std::u16string> recent{u"kept"};
  ASSERT_EQ(db.GetRecentOpenFileInfo(2, recent), 0);
  EXPECT_EQ(recent, (std::vector<std::u16string>{u"kept", u"\\Three.txt", u"\\Two.txt"}));
  recent.clear();
  // A count of -1 means no limit, so all three rows come back.
  ASSERT_EQ(db.GetRecentOpenFileInfo(-1, recent), 0);
  EXPECT_EQ(recent.size(), 3u);
  // One call with the middle id leaves one row out of three, so it takes more than the row named.
  // The count alone does not show which neighbour went with it.
  ASSERT_EQ(db.DeleteOpenFileInfo(ids[1]), 0);
  ASSERT_EQ(db.GetOpenFileInfoCount(n), 0);
  EXPECT_EQ(n, 1);
}

TEST_F(DbTest, UploadCheckEntries) {
  // The upload calls answer 1 for success and 0 for failure, the reverse of most calls here. An
  // empty action is refused.
  EXPECT_EQ(db.InsertUploadURL("C:\\Sync\\u.bin", "dom", ""), 0);
  // The quote and "--" would end a string literal if the domain were pasted into the SQL; reading
  // the same text back below shows that it was stored as data.
  ASSERT_EQ(db.InsertUploadURL("C:\\Sync\\U.bin", "dom'; --", "act"), 1);
  // Inserting the same entry again adds a second row, hence the list of two. The single delete
  // below must remove both, or the lookup after it would still find one.
  ASSERT_EQ(db.InsertUploadURL("C:\\Sync\\U.bin", "dom'; --", "act"), 1);
  std::vector<std::u16string> list;
  ASSERT_EQ(db.GetUploadUrlPathList(list), 1);
  EXPECT_EQ(list.size(), 2u);
  std::string domain, action;
  ASSERT_EQ(db.GetUploadURLinfo("c:\\sync\\u.BIN", domain, action), 1);
  EXPECT_EQ(domain, "dom'; --");
  EXPECT_EQ(action, "act");
  EXPECT_EQ(db.GetUploadURLinfo("", domain, action), 0);
  // Deleting uses the lookup's rule, so an entry found in another case goes.
  EXPECT_EQ(db.DeleteUploadURL("c:\\sync\\u.bin"), 1);
  EXPECT_EQ(db.GetUploadURLinfo("C:\\Sync\\U.bin", domain, action), 0);
  EXPECT_EQ(db.DeleteUploadURL(""), 0);
}

// ---- Clearing and transactions ------------------------------------------------------------------------

TEST_F(DbTest, ClearingGroupsOfTables) {
  auto fill = [&] {
    for (const char16_t* r : {kPersonal, kShared, kGroup, kPublic}) ASSERT_EQ(Put(std::u16string(r) + u"\\f", 0), 0);
    std::u16string rel = u"\\f";
    int32_t id;
    ASSERT_EQ(db.InsertOpenFileInfo(rel, id), 0);
  };
  // Packs four counts into one number, a decimal digit per table: personal, shared, group, public.
  // After fill it is 1111, and 100 means that only the shared row is left. This works while each
  // table holds fewer than ten rows.
  auto files = [&] {
    return Scalar("select count(*) from tb_file_info_personal") * 1000 + Scalar("select count(*) from tb_file_info_shared") * 100 +
           Scalar("select count(*) from tb_file_info_group") * 10 + Scalar("select count(*) from tb_file_info_public");
  };
  ASSERT_EQ(db.SetFailureLog(u"\\x"), 0);
  ASSERT_EQ(db.AddLocalSyncConfig(u"\\l", u"/l", u"k", 1), 0);
  ASSERT_EQ(db.InsertUploadURL("a", "b", "c"), 1);
  fill();
  ASSERT_EQ(db.ClearFileInfoTableExceptShared(), 0);
  EXPECT_EQ(files(), 100);
  ASSERT_EQ(db.ClearSharedFolderTable(), 0);
  EXPECT_EQ(files(), 0);
  fill();
  ASSERT_EQ(db.ClearFileInfoTable(), 0);
  EXPECT_EQ(files(), 0);
  EXPECT_EQ(Scalar("select count(*) from tb_file_open_info"), 0);
  // One root plus one selection entry: ClearFileInfoTable leaves the configuration alone.
  EXPECT_EQ(db.GetSyncConfigListCount() + db.GetSyncLocalConfigListCount(), 2);

  // A failing delete is reported (and the others still run).
  FailOn("DELETE", "tb_file_info_group");
  fill();
  EXPECT_EQ(db.ClearFileInfoTable(), SQLITE_CONSTRAINT);
  // Only the group digit is left: there is no rollback here, unlike UpdateSyncConfig, so an error
  // code can come with most tables already emptied.
  EXPECT_EQ(files(), 10);
  // Fails on the same group row, yet roots and selection entries are gone. The upload-check entry
  // inserted at the start is still there, so this reset does not reach that table.
  EXPECT_EQ(db.ResetAllTables(), SQLITE_CONSTRAINT);
  EXPECT_EQ(db.GetSyncConfigListCount() + db.GetSyncLocalConfigListCount(), 0);
  EXPECT_EQ(Scalar("select count(*) from tb_sync_check_upload_info"), 1);
  ASSERT_EQ(db.SetSyncConfig(kRoot), 0);
  ASSERT_EQ(db.ClearLocInfoTab(), 0);
  EXPECT_EQ(db.GetSyncConfigListCount(), 0);
}

TEST_F(DbTest, ClearPersonalAndSharedKeepsGroupAndPublic) {
  for (const char16_t* r : {kPersonal, kShared, kGroup, kPublic}) ASSERT_EQ(Put(std::u16string(r) + u"\\f", 0), 0);
  for (const char16_t* l : {u"\\. Personal_Root\\a", u"\\. SHARED_FOLDER\\b", u"\\. Group_Root\\c", u"\\. Public_Root\\d"})
    ASSERT_EQ(db.AddLocalSyncConfig(l, u"/", u"k", 1), 0);
  ASSERT_EQ(db.SetFailureLog(u"\\. Personal_Root\\f"), 0);
  // This path lies below neither the personal nor the shared root, so it must outlive the
  // clearing; it reads back in lower case at the end.
  ASSERT_EQ(db.SetFailureLog(u"\\Tevrin Olbrix Drive - Group\\g"), 0);

  FailOn("DELETE", "tb_sync_failure_list");
  EXPECT_EQ(db.ClearDB_PersonAndShared(), 1);  // the failure-list step failed: all of it rolled back
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal"), 1);
  EXPECT_EQ(db.GetSyncLocalConfigListCount(), 4);
  // The trigger would abort the second attempt as well, so it has to go before the successful run
  // can be tested.
  DropFaults();
  ASSERT_EQ(db.ClearDB_PersonAndShared(), 0);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal") + Scalar("select count(*) from tb_file_info_shared"), 0);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_group") + Scalar("select count(*) from tb_file_info_public"), 2);
  std::vector<stSYNC_SETTING_FILTER> v;
  ASSERT_EQ(db.GetSyncLocalConfigList(v), 0);
  // Four entries shrink to the group and public ones. The shared entry was added as
  // "SHARED_FOLDER", so its removal also shows that the match ignores case.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(Local(0, v), u"\\. Group_Root\\c");
  std::vector<SYNC_FAILURE_LOG> failures;
  ASSERT_EQ(db.GetFailureLogs(failures), 0);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(std::u16string(failures[0].relative_path), u"\\tevrin olbrix drive - group\\g");
}

TEST_F(DbTest, TransactionsDoNotNest) {
  EXPECT_EQ(db.BeginSyncTransaction(), 1);  // the change count of the root written by SetUp
  // The refused second begin leaves the first transaction open, so the write and the single end
  // below still work. Code that may run inside a caller's transaction cannot simply call this;
  // UpdateSyncConfig nests by other means.
  EXPECT_EQ(db.BeginSyncTransaction(), SQLITE_ERROR);
  ASSERT_EQ(Put(std::u16string(kPersonal) + u"\\t", 0), 0);
  ASSERT_EQ(db.EndSyncTransaction(), 1);  // the change count of the last write
  // The transaction has already been committed, so there is nothing left to end; the error does
  // not undo the row, which the count confirms.
  EXPECT_EQ(db.EndSyncTransaction(), SQLITE_ERROR);
  EXPECT_EQ(Scalar("select count(*) from tb_file_info_personal"), 1);
}
