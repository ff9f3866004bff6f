/*
 * Builds the records and database state that the tests work on. SetUp opens the account database
 * and adds one sync root before a test body runs; Scalar, Exec and the fault helpers then send SQL
 * straight to the global manager's connection, past the facade.
 */
#include "db_test_support.h"

#include "TextConvert.h"

SYNC_LOG_INFO MakeRecord(const std::u16string& path, int32_t dir, int32_t state, const std::u16string& key,
                         int64_t size, int32_t attribute) {
  SYNC_LOG_INFO r{};
  CopyToFixed(r.file_name, 1024, path);
  std::u16string root = kRoot;
  // The cut is by length, without comparing the prefix: "C:\Sync\a" loses 7 characters and leaves
  // "\a". A path no longer than the root gives an empty relative path.
  std::u16string rel = path.size() > root.size() ? path.substr(root.size()) : u"";
  CopyToFixed(r.relative_path, 1024, rel);
  r.dir_flag = dir;
  r.sync_state = state;
  r.file_resourcekey = key;
  r.file_size = size;
  r.file_attribute = attribute;
  r.file_time = {123, 456};
  return r;
}

void DbTest::SetUp() {
  ASSERT_EQ(db.OpenSyncLogMgr(u"u1", u"\\PLVSyncLog_new.db"), 1);
  ASSERT_EQ(db.SetSyncConfig(kRoot), 0);
}

void DbTest::TearDown() { db.CloseSyncLogMgr(); }

int DbTest::Scalar(const std::string& sql) { return GlobalDBManager().Db()->runScalar(sql.c_str()); }

void DbTest::Exec(const std::string& sql) { GlobalDBManager().Db()->runStatement(sql.c_str()); }

void DbTest::FailOn(const std::string& op, const std::string& table, const std::string& when) {
  // The counter outlives a single test, so trigger names do not repeat within the process.
  static int n = 0;
  Exec("CREATE TRIGGER fail_" + std::to_string(++n) + " BEFORE " + op + " ON " + table + " WHEN " + when +
       " BEGIN SELECT RAISE(ABORT, 'planted fault'); END;");
}

int32_t DbTest::Put(const std::u16string& path, int32_t dir, int32_t state, const std::u16string& key) {
  SYNC_LOG_INFO r = MakeRecord(path, dir, state, key);
  return db.SetSyncInfo(r);
}

void DbTest::DropFaults() {
  // Names are copied out first, so the query on sqlite_master has ended before the drops change
  // that table.
  std::vector<std::string> names;
  {
    CppSQLite3Query q = GlobalDBManager().Db()->runQuery("select name from sqlite_master where type = 'trigger';");
    while (!q.atEnd()) {
      names.emplace_back(q.textValue(0, ""));
      q.moveNext();
    }
  }
  for (const std::string& n : names) Exec("drop trigger " + n + ";");
}
