// The SQLite wrapper, and opening the account database with its ten tables.
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DataFolders.h"
#include "TextConvert.h"
#include "db_test_support.h"
#include "plat/path.h"
#include "testing/machine_fixture.h"

namespace fs = std::filesystem;

namespace {

std::string TempDb() { return (plat::testing::CurrentTestMachineRoot() / "wrapper.db").string(); }

// "name type|name type|..." of a table, from the stored schema.
std::string Columns(CppSQLite3DB& db, const std::string& table) {
  CppSQLite3Query q = db.runQuery(("PRAGMA table_info(" + table + ");").c_str());
  std::string out;
  while (!q.atEnd()) {
    if (!out.empty()) out += "|";
    out += std::string(q.textValue("name", "")) + " " + q.textValue("type", "");
    q.moveNext();
  }
  return out;
}

// The file name brings its own leading backslash, which is why none is added after SyncLog.
fs::path DbHostPath(const std::u16string& folder, const std::u16string& file) {
  return plat::HostPathOf(GetDataRootFolder() + u"\\" + folder + u"\\SyncLog" + file);
}

}  // namespace

// Code 1000 is the wrapper's own, for a call without an open database; the other codes are
// SQLite's.
TEST(Wrapper, ErrorsCarryCodesAndMessages) {
  CppSQLite3DB db;
  try {
    db.runStatement("select 1;");
    FAIL();
  } catch (const CppSQLite3Exception& e) {
    EXPECT_EQ(e.errorCode(), 1000);
    EXPECT_STREQ(e.errorMessage(), "CPPSQLITE_ERROR[1000]: Database not open");
  }
  db.openFile(TempDb().c_str());
  try {
    db.runQuery("select * from no_such_table;");
    FAIL();
  } catch (const CppSQLite3Exception& e) {
    EXPECT_EQ(e.errorCode(), SQLITE_ERROR);
    // The part after the colon is empty here, so callers cannot count on SQLite's own text for a
    // failed query.
    EXPECT_STREQ(e.errorMessage(), "SQLITE_ERROR[1]: ");
    EXPECT_EQ(e.describe(), "CppSQLite3Exception: SQLITE_ERROR[1]:  with code SQLITE_ERROR");
  }
  // SQLite has a name for code 26, SQLITE_NOTADB, but codeName does not give it. Compare the
  // number, not the name.
  EXPECT_STREQ(CppSQLite3Exception::codeName(26), "UNKNOWN_ERROR");
  EXPECT_STREQ(CppSQLite3Exception::codeName(101), "SQLITE_DONE");
  CppSQLite3Exception copy(CppSQLite3Exception(19, "x"));
  EXPECT_STREQ(copy.errorMessage(), "SQLITE_CONSTRAINT[19]: x");
}

// One table of two rows is carried through the whole test, so later expectations depend on the
// values written by earlier steps.
TEST(Wrapper, QueriesTablesAndStatements) {
  CppSQLite3DB db;
  db.openFile(TempDb().c_str());
  EXPECT_EQ(db.busyWait(), 60000);
  db.runStatement("create table t (a TEXT, b INTEGER);");
  EXPECT_FALSE(db.tableExists("u"));
  EXPECT_TRUE(db.tableExists("t"));
  CppSQLite3Query empty = db.runQuery("select * from t;");
  // An empty result is at its end at once, without a moveNext. That is why loops over a query test
  // atEnd first.
  EXPECT_TRUE(empty.atEnd());

  CppSQLite3Statement ins = db.prepareStatement("insert into t values (?, ?);");
  // A bound value is stored as data and not parsed, so its quote and its semicolon do no harm to
  // the statement.
  ins.bindText(1, "it's; drop table t;--");
  // Too large for 32 bits, whose signed limit is 2147483647, so a value squeezed through an int
  // would show.
  ins.bindInt64(2, 5000000000LL);
  EXPECT_EQ(ins.runStatement(), 1);
  // SQLite keeps bound values across a reset, so both are set again; otherwise the old text and
  // number would go into the second row.
  ins.bindNull(1);
  ins.bindInt(2, 7);
  EXPECT_EQ(ins.runStatement(), 1);  // reset after each run: the statement is reusable
  EXPECT_EQ(db.runScalar("select count(*) from t;"), 2);
  // The result is the number of changed rows. From here on b holds 5000000001 beside the text and
  // 8 beside the NULL.
  EXPECT_EQ(db.runStatement("update t set b = b + 1;"), 2);

  // In descending order the row with the text comes first and the one with the NULL second.
  CppSQLite3Query q = db.runQuery("select a, b from t order by b desc;");
  ASSERT_FALSE(q.atEnd());
  EXPECT_STREQ(q.textValue("a", ""), "it's; drop table t;--");
  EXPECT_EQ(q.int64Value("b", 0), 5000000001LL);
  q.moveNext();
  EXPECT_STREQ(q.textValue("a", ""), "");  // NULL gives the default, never null
  // The default comes back as given, so a null default lets the caller tell NULL from an empty
  // text.
  EXPECT_EQ(q.textValue("a", nullptr), nullptr);
  EXPECT_EQ(q.intValue(1, 0), 8);
  EXPECT_THROW(q.textValue("A", ""), CppSQLite3Exception);  // names are case-sensitive
  // The query has two columns, so 2 is the first index out of range. It throws instead of giving
  // the default.
  EXPECT_THROW(q.intValue(2, 0), CppSQLite3Exception);
  q.moveNext();
  EXPECT_TRUE(q.atEnd());
  // The move carries the position along with the statement: the new object is at the end, as the
  // source was.
  CppSQLite3Query moved = std::move(q);
  EXPECT_THROW(q.atEnd(), CppSQLite3Exception);  // the source has no statement left
  EXPECT_TRUE(moved.atEnd());

  // Names are remembered per statement: a caller's buffer that holds
  // another name by the next call, and a query given another statement,
  // find their own columns.
  {
    CppSQLite3Query r = db.runQuery("select a, b from t order by b desc;");
    // One buffer serves for three names. Its address stays the same, so a lookup that remembered
    // the pointer instead of the characters would give column b again.
    char name[8] = "b";
    EXPECT_EQ(r.int64Value(name, 0), 5000000001LL);
    std::strcpy(name, "a");
    EXPECT_STREQ(r.textValue(name, ""), "it's; drop table t;--");
    // A name that is not in the result must throw, even right after two lookups that succeeded.
    std::strcpy(name, "c");
    EXPECT_THROW(r.textValue(name, ""), CppSQLite3Exception);
    // The aliases swap the names, so "a" now reads the number and "b" the text. ORDER BY takes the
    // alias too, which puts the row with 5000000001 first.
    r = db.runQuery("select b as a, a as b from t order by a desc;");
    EXPECT_EQ(r.int64Value("a", 0), 5000000001LL);
    EXPECT_STREQ(r.textValue("b", ""), "it's; drop table t;--");
  }

  // A loaded table is addressed by row number, so rows can be visited in any order. Ascending by
  // b, row 0 holds the NULL and 8, row 1 the text and 5000000001.
  CppSQLite3Table t = db.loadTable("select a, b from t order by b;");
  EXPECT_EQ(t.rowCount(), 2);
  t.selectRow(1);
  EXPECT_STREQ(t.cellText("b", ""), "5000000001");
  t.selectRow(0);
  EXPECT_EQ(t.cellText("a", nullptr), nullptr);
  EXPECT_EQ(t.cellInt("b", -1), 8);
  // With two rows the valid numbers are 0 and 1.
  EXPECT_THROW(t.selectRow(2), CppSQLite3Exception);
  CppSQLite3Table none;
  // A table that was not loaded is an error, not a table of zero rows.
  EXPECT_THROW(none.rowCount(), CppSQLite3Exception);

  CppSQLite3Statement sel = db.prepareStatement("select b from t where a = ?;");
  // The text that went in as a bound value also finds its row again as a bound value.
  sel.bindText(1, "it's; drop table t;--");
  CppSQLite3Query r = sel.runQuery();
  ASSERT_FALSE(r.atEnd());
  EXPECT_EQ(r.int64Value(0, 0), 5000000001LL);
}

TEST_F(DbTest, OpenCreatesTheElevenTablesAsStored) {
  CppSQLite3DB& c = *GlobalDBManager().Db();
  fs::path file = DbHostPath(u"u1", u"\\PLVSyncLog_new.db");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(GlobalDBManager().HostPath(), file.string());
  // Ordering by rowid gives the order of creation, so the expected string fixes that order as well
  // as the names. The name filter leaves out SQLite's own tables, such as the one it adds for
  // autoincrement.
  CppSQLite3Query q = c.runQuery("select name from sqlite_master where type='table' and name like 'tb_%' order by rowid;");
  std::string names;
  while (!q.atEnd()) {
    names += std::string(q.textValue(0, "")) + " ";
    q.moveNext();
  }
  EXPECT_EQ(names,
            "tb_sync_conf_info tb_sync_conf_local_info tb_sync_failure_list tb_file_info_personal "
            "tb_file_info_shared tb_file_info_group tb_file_info_public tb_file_info_migratefailed "
            "tb_file_open_info tb_sync_check_upload_info tb_owed_move ");
  // Types are compared as declared, so a change of spelling in a CREATE statement fails here even
  // if SQLite would treat both alike.
  EXPECT_EQ(Columns(c, "tb_sync_conf_info"), "localpath TEXT|update_base_time TEXT|sync_state INTEGER|syncType INT");
  EXPECT_EQ(Columns(c, "tb_sync_conf_local_info"),
            "id INTEGER|localpath TEXT|server_path TEXT|last_sync_time double|tb_fail_folder_info TEXT|"
            "is_folder INT|file_resourcekey TEXT|topic TEXT");
  EXPECT_EQ(Columns(c, "tb_sync_failure_list"), "relative_path TEXT|check_flag INTEGER");
  for (const char* t : {"tb_file_info_personal", "tb_file_info_shared", "tb_file_info_group", "tb_file_info_public"}) {
    // INTERGER is the stored spelling. SQLite still gives such a column integer affinity, since
    // the type name contains INT.
    EXPECT_EQ(Columns(c, t),
              "file_name TEXT|dir_flag INTEGER|sync_state INTERGER|file_time TEXT|file_size INTEGER|"
              "relative_path TEXT|parent_path TEXT|file_resourcekey TEXT|file_attribute INTERGER")
        << t;
  }
  EXPECT_EQ(Columns(c, "tb_file_info_migratefailed"), "localpath TEXT|errorcode INTEGER");
  EXPECT_EQ(Columns(c, "tb_file_open_info"), "id INTEGER|relative_path TEXT|ts TIMESTAMP");
  // The stored statements keep their own spellings.
  CppSQLite3Query open = c.runQuery("select sql from sqlite_master where name = 'tb_file_open_info';");
  // sqlite_master keeps the text of the statement, so spacing and letter case after the table name
  // count here.
  EXPECT_STREQ(open.textValue(0, ""),
               "CREATE TABLE tb_file_open_info (id integer primary key autoincrement,relative_path TEXT,ts TIMESTAMP "
               "DEFAULT CURRENT_TIMESTAMP)");
  CppSQLite3Query conf = c.runQuery("select sql from sqlite_master where name = 'tb_sync_conf_info';");
  // Columns shows names and types only; the NOT NULL and the default have to be looked up in the
  // statement itself.
  EXPECT_NE(std::string(conf.textValue(0, "")).find("syncType int NOT NULL DEFAULT(0)"), std::string::npos);
  EXPECT_EQ(Columns(c, "tb_sync_check_upload_info"), "localpath TEXT|domin TEXT|action TEXT");
  EXPECT_EQ(Scalar("select count(*) from tb_sync_conf_info where update_base_time = '0:0' and syncType = 0"), 1);
}

// Opening the file that is already open reports success and keeps the connection, so pointers
// taken from Db() before stay usable. Another user's file takes its place.
TEST_F(DbTest, OpenTwiceKeepsTheConnectionAndAnotherFileReplacesIt) {
  CppSQLite3DB* before = GlobalDBManager().Db();
  EXPECT_EQ(db.OpenSyncLogMgr(u"u1", u"\\PLVSyncLog_new.db"), 1);
  EXPECT_EQ(GlobalDBManager().Db(), before);
  EXPECT_EQ(db.GetSyncConfigListCount(), 1);
  EXPECT_EQ(db.OpenSyncLogMgr(u"u2", u"\\PLVSyncLog_new.db"), 1);
  EXPECT_EQ(db.GetSyncConfigListCount(), 0);  // a new, empty database
  EXPECT_TRUE(fs::exists(DbHostPath(u"u2", u"\\PLVSyncLog_new.db")));
  db.CloseSyncLogMgr();
  db.CloseSyncLogMgr();  // closing a closed manager does nothing
  EXPECT_FALSE(db.IsOpen());
  // After the close a statement reports failure by its return value, and LastError then holds
  // 1000, the wrapper's code for a database that is not open.
  EXPECT_FALSE(GlobalDBManager()._ExecDMLQuery("select 1;"));
  EXPECT_EQ(GlobalDBManager().LastError(), 1000);
}

TEST(Open, FileThatIsNoDatabaseStaysUntouched) {
  fs::path file = DbHostPath(u"u3", u"\\PLVSyncLog_new.db");
  fs::create_directories(file.parent_path());
  // These bytes lack the header of a SQLite file, so SQLite refuses them when it first reads the
  // file.
  const std::string junk(4096, 'x');
  std::ofstream(file, std::ios::binary) << junk;
  CSyncLogInfo db;
  EXPECT_EQ(db.OpenSyncLogMgr(u"u3", u"\\PLVSyncLog_new.db"), 0);
  EXPECT_FALSE(db.IsOpen());
  EXPECT_EQ(GlobalDBManager().LastError(), SQLITE_NOTADB);
  // Compares the content byte for byte: a failed open must neither empty the file nor put a new
  // database in its place.
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), junk);
  int32_t state = -1;
  // The failed open leaves no connection, so a later look gives 1000 and not the SQLITE_NOTADB of
  // the open.
  EXPECT_EQ(db.GetIconIndex(u"C:\\x", 0, state), 1000);
}

// Every transfer finds its row by resource key: each file table carries an
// index of them, made at the open of a file that had none (one from before
// it), and the look finds a row among many through it.
TEST(Open, FileTablesGetAnIndexOfResourceKeysAndLooksUseIt) {
  fs::path file = DbHostPath(u"u5", u"\\PLVSyncLog_new.db");
  fs::create_directories(file.parent_path());
  {
    // This open makes the file with its tables, which are then filled through a plain connection.
    CSyncLogInfo first;
    ASSERT_EQ(first.OpenSyncLogMgr(u"u5", u"\\PLVSyncLog_new.db"), 1);
    first.CloseSyncLogMgr();
  }
  {
    // A file of before: the tables, no index.
    CppSQLite3DB old;
    old.openFile(file.string().c_str());
    for (const char* t : {"tb_file_info_personal", "tb_file_info_shared", "tb_file_info_group", "tb_file_info_public"})
      old.runStatement((std::string("DROP INDEX IF EXISTS ") + t + "_by_resourcekey;").c_str());
    // One transaction around the 2000 inserts saves a commit to disk for each of them.
    old.runStatement("BEGIN;");
    for (int i = 0; i < 2000; ++i)
      old.runStatement(("INSERT INTO tb_file_info_personal (file_name, parent_path, file_resourcekey) VALUES ('f" +
                        std::to_string(i) + "', 'c:\\p', 'key" + std::to_string(i) + "');")
                           .c_str());
    old.runStatement("COMMIT;");
  }
  CSyncLogInfo db;
  ASSERT_EQ(db.OpenSyncLogMgr(u"u5", u"\\PLVSyncLog_new.db"), 1);
  CppSQLite3DB& c = *GlobalDBManager().Db();
  for (const char* t : {"tb_file_info_personal", "tb_file_info_shared", "tb_file_info_group", "tb_file_info_public"}) {
    // The plan is text, and its column 3 is the detail, which names the index a search uses. A
    // scan of the whole table would not name it.
    CppSQLite3Query plan = c.runQuery(
        (std::string("EXPLAIN QUERY PLAN SELECT * FROM ") + t + " WHERE file_resourcekey = 'key1234';").c_str());
    ASSERT_FALSE(plan.atEnd());
    EXPECT_NE(std::string(plan.textValue(3, "")).find(std::string(t) + "_resourcekey"), std::string::npos)
        << t << ": " << plan.textValue(3, "");
  }
  SYNC_LOG_INFO found;
  // The look is given a key and no table, and must come back with the row made in step 1234 of the
  // loop.
  ASSERT_EQ(db.GetSyncInfoByResourceKey(u"key1234", found), 0);
  EXPECT_EQ(std::u16string(found.file_name), u"f1234");
}

// The two tables made by hand differ from today's: tb_sync_conf_info has a tb_file_info column and
// no syncType. Both must come through the open unchanged.
TEST(Open, PreviousGenerationFileGetsTheMissingTablesOnly) {
  fs::path file = DbHostPath(u"u4", u"\\PLVSyncLog.db");
  fs::create_directories(file.parent_path());
  {
    CppSQLite3DB old;
    old.openFile(file.string().c_str());
    old.runStatement(
        "CREATE TABLE tb_sync_conf_info (localpath TEXT PRIMARY KEY, update_base_time TEXT DEFAULT '0:0', "
        "sync_state INTEGER, tb_file_info TEXT);");
    old.runStatement("CREATE TABLE tb_file_info (file_name TEXT, dir_flag INTEGER);");
  }
  CSyncLogInfo db;
  ASSERT_EQ(db.OpenSyncLogMgr_Old(u"u4", u"\\PLVSyncLog.db"), 1);
  // A second connection reads what is stored in the file, apart from the manager's own.
  CppSQLite3DB check;
  check.openFile(file.string().c_str());
  // Eleven tables belong to the current set, and the old tb_sync_conf_info counts as one of them.
  // The old tb_file_info comes on top, which makes 12.
  EXPECT_EQ(check.runScalar("select count(*) from sqlite_master where type='table' and name like 'tb_%'"), 12);
  EXPECT_EQ(Columns(check, "tb_sync_conf_info"), "localpath TEXT|update_base_time TEXT|sync_state INTEGER|tb_file_info TEXT");
  EXPECT_EQ(Columns(check, "tb_file_info"), "file_name TEXT|dir_flag INTEGER");
}

TEST(Open, EachFileTableFindsItsRowsByResourceKeyThroughAnIndex) {
  // A file made before the index was: the open adds it.
  fs::path file = DbHostPath(u"u5", u"\\PLVSyncLog_new.db");
  {
    CSyncLogInfo db;
    ASSERT_EQ(db.OpenSyncLogMgr(u"u5", u"\\PLVSyncLog_new.db"), 1);
    db.CloseSyncLogMgr();
    CppSQLite3DB old;
    old.openFile(file.string().c_str());
    for (const char* t : {"tb_file_info_personal", "tb_file_info_shared", "tb_file_info_group", "tb_file_info_public"})
      old.runStatement((std::string("DROP INDEX IF EXISTS ") + t + "_resourcekey;").c_str());
    // Makes sure no index on the key is left, so one found later must come from the second open.
    ASSERT_EQ(old.runScalar("select count(*) from sqlite_master where type='index' and sql like '%file_resourcekey%'"), 0);
  }
  CSyncLogInfo db;
  ASSERT_EQ(db.OpenSyncLogMgr(u"u5", u"\\PLVSyncLog_new.db"), 1);
  CppSQLite3DB check;
  check.openFile(file.string().c_str());
  for (const char* t : {"tb_file_info_personal", "tb_file_info_shared", "tb_file_info_group", "tb_file_info_public"}) {
    CppSQLite3Query plan =
        check.runQuery((std::string("EXPLAIN QUERY PLAN SELECT * FROM ") + t + " WHERE file_resourcekey = 'k';").c_str());
    ASSERT_FALSE(plan.atEnd()) << t;
    // Looks for the index by its full name, so a plan that used some other index would fail as
    // well.
    EXPECT_NE(std::string(plan.textValue("detail", "")).find("USING INDEX " + std::string(t) + "_resourcekey"),
              std::string::npos)
        << t << ": " << plan.textValue("detail", "");
  }
  // The tables themselves are as stored.
  EXPECT_EQ(check.runScalar("select count(*) from sqlite_master where type='table' and name like 'tb_%'"), 11);
}

namespace {

// The mask keeps the nine read, write and execute bits and drops the set-id and sticky bits, so
// the result compares directly with values such as 0700.
unsigned Mode(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all); }

// WAL mode is recorded in the database file, so a fresh connection sees what the manager set. The
// text is copied into the returned string before the query goes out of scope.
std::string JournalMode(const fs::path& file) {
  CppSQLite3DB check;
  check.openFile(file.string().c_str());
  CppSQLite3Query q = check.runQuery("PRAGMA journal_mode;");
  return q.atEnd() ? "" : q.textValue(0, "");
}

}  // namespace

TEST(Open, DataAtRestIsTheUsersAloneAlsoWhereAnEarlierRunLeftItOpen) {
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "left open by an earlier run" : "fresh");
    // Each round has its own user folder, so the second does not find the first one's files. The
    // data root is shared, which is why the earlier case widens its rights again.
    const std::u16string user = earlier ? u"u5" : u"u6";
    fs::path file = DbHostPath(user, u"\\PLVSyncLog_new.db");
    fs::path root = plat::HostPathOf(GetDataRootFolder());
    if (earlier) {
      fs::create_directories(file.parent_path());
      {
        CppSQLite3DB old;
        old.openFile(file.string().c_str());
        // SQLite writes the file only when there is something to store, so a table is needed
        // before the rights can be set on it.
        old.runStatement("CREATE TABLE t (x);");
      }
      for (const fs::path& p : {root, file.parent_path()}) fs::permissions(p, fs::perms(0755));
      fs::permissions(file, fs::perms(0644));
      // A side file left behind keeps its rights when it is opened again, so it has to be narrowed
      // as well and not only the database.
      std::ofstream(file.string() + "-shm").put('\0');
      fs::permissions(file.string() + "-shm", fs::perms(0644));
    }
    CSyncLogInfo db;
    ASSERT_EQ(db.OpenSyncLogMgr(user.c_str(), u"\\PLVSyncLog_new.db"), 1);
    // A write is needed here: in WAL mode it goes to the -wal file, which the checks below look
    // at.
    ASSERT_EQ(db.SetSyncConfig(u"C:\\Sync"), 0);
    EXPECT_EQ(Mode(root), 0700u);
    EXPECT_EQ(Mode(file.parent_path()), 0700u);
    EXPECT_EQ(Mode(file), 0600u);
    // The side files must be checked before the close, because SQLite removes them when the last
    // connection closes properly.
    ASSERT_TRUE(fs::exists(file.string() + "-wal"));
    EXPECT_EQ(Mode(file.string() + "-wal"), 0600u);
    EXPECT_EQ(Mode(file.string() + "-shm"), 0600u);
    EXPECT_EQ(JournalMode(file), "wal");
    db.CloseSyncLogMgr();
  }
}

// Being an older file does not exempt it from the narrowed rights, but its journal mode must stay.
TEST(Open, PreviousGenerationFilesKeepTheirJournal) {
  fs::path file = DbHostPath(u"u7", u"\\PLVSyncLog.db");
  fs::create_directories(file.parent_path());
  {
    CppSQLite3DB old;
    old.openFile(file.string().c_str());
    old.runStatement("CREATE TABLE tb_sync_conf_info (localpath TEXT PRIMARY KEY, tb_file_info TEXT);");
  }
  CSyncLogInfo db;
  ASSERT_EQ(db.OpenSyncLogMgr_Old(u"u7", u"\\PLVSyncLog.db"), 1);
  ASSERT_EQ(db.OpenSyncLogMgr_BK(u"u7", u"\\PLVSyncLog.db"), 1);
  // "delete" is SQLite's default mode. A switch to WAL by either of the two opens would stay in
  // the file and show here.
  EXPECT_EQ(JournalMode(file), "delete");
  EXPECT_EQ(Mode(file), 0600u);
  db.CloseSyncLogMgr_BK();
}
