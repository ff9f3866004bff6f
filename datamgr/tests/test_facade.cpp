// The facade: one shared database per process, the result list, the _Old
// and _BK managers over a previous-generation file, and the plain exports.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "DataFolders.h"
#include "PerformanceLog.h"
#include "TextConvert.h"
#include "db_test_support.h"
#include "testing/machine_fixture.h"
#include "plat/machine.h"
#include "plat/path.h"

namespace fs = std::filesystem;

namespace {

constexpr char16_t kNewDb[] = u"\\PLVSyncLog_new.db";
constexpr char16_t kOldDb[] = u"\\PLVSyncLog.db";

// A database of the previous generation: one file table per root, named in
// tb_sync_conf_info.tb_file_info.
void MakePreviousGeneration(const std::u16string& user) {
  fs::path file = plat::HostPathOf(GetDataRootFolder() + u"\\" + user + u"\\SyncLog" + kOldDb);
  fs::create_directories(file.parent_path());
  CppSQLite3DB old;
  old.openFile(file.string().c_str());
  old.runStatement(
      "CREATE TABLE tb_sync_conf_info (localpath TEXT PRIMARY KEY, update_base_time TEXT DEFAULT '0:0', "
      "sync_state INTEGER, tb_file_info TEXT, syncType int NOT NULL DEFAULT(0));"
      "CREATE TABLE tb_sync_failure_list (relative_path TEXT PRIMARY KEY, check_flag INTEGER NOT NULL DEFAULT(0));");
  // The second name holds a blank and quotes: names read from the file
  // reach statements only as quoted identifiers.
  for (std::string q : {"tb_file_info_1", "\"tb_file_info \"\"2\"\"\""}) {
    old.runStatement(("CREATE TABLE " + q +
                      " (file_name TEXT, dir_flag INTEGER, sync_state INTERGER, file_time TEXT, file_size INTEGER, "
                      "relative_path TEXT, parent_path TEXT, file_resourcekey TEXT, file_attribute INTERGER, "
                      "PRIMARY KEY (file_name, parent_path));")
                         .c_str());
  }
  old.runStatement(
      "INSERT INTO tb_sync_conf_info VALUES ('c:\\old', '5:6', 0, 'tb_file_info_1', 2);"
      "INSERT INTO tb_sync_conf_info VALUES ('c:\\old2', '0:0', 0, 'tb_file_info \"2\"', 0);"
      "INSERT INTO tb_sync_failure_list VALUES ('\\f1', 0);"
      "INSERT INTO tb_file_info_1 VALUES ('c:\\old\\d', 1, 2, '7:8', 0, '\\d', 'c:\\old', 'KD', 16);"
      "INSERT INTO tb_file_info_1 VALUES ('c:\\old\\d\\e.txt', 0, 3, '1:2', 12345678901, '\\d\\e.txt', 'c:\\old\\d', 'KE', 32);"
      "INSERT INTO \"tb_file_info \"\"2\"\"\" VALUES ('c:\\old2\\z', 0, 0, '0:0', 1, '\\z', 'c:\\old2', 'KZ', 0);");
}

}  // namespace

TEST(Facade, AllObjectsShareOneDatabase) {
  auto* first = new CSyncLogInfo;
  CSyncLogInfo second;
  ASSERT_EQ(first->OpenSyncLogMgr(u"u1", kNewDb), 1);
  EXPECT_TRUE(second.IsOpen());
  EXPECT_EQ(second.SetSyncConfig(kRoot), 0);
  delete first;
  EXPECT_TRUE(second.IsOpen());
  EXPECT_EQ(second.GetSyncConfigListCount(), 1);
  {
    CSyncLogInfo third;
    third.CloseSyncLogMgr();  // through any object, for all
  }
  EXPECT_FALSE(second.IsOpen());
  int32_t n = 0;
  EXPECT_EQ(second.GetSyncLogCount(n), 1000);
  EXPECT_EQ(second.SetFailureLog(u"\\x"), 1000);
  EXPECT_EQ(second.IsSyncLogExist("C:\\Sync\\x"), 0);
  ASSERT_EQ(second.OpenSyncLogMgr(u"u1", kNewDb), 1);
  {
    CSyncLogInfo copy(second);  // a copy counts as a live object
  }
  EXPECT_TRUE(second.IsOpen());
}

// An object that lives on (as a process-wide one does) keeps the shared
// database open; opening the same names once the data folder maps
// elsewhere opens the file found there, not the earlier one, whose rows
// would describe another folder's files.
TEST(Facade, OpeningTheSameNamesAfterTheDataFolderMovedOpensTheFileThere) {
  CSyncLogInfo keeper;
  ASSERT_EQ(keeper.OpenSyncLogMgr(u"u1", kNewDb), 1);
  ASSERT_EQ(keeper.SetSyncConfig(kRoot), 0);
  ASSERT_EQ(keeper.GetSyncConfigListCount(), 1);
  ASSERT_EQ(keeper.OpenSyncLogMgr(u"u1", kNewDb), 1);
  EXPECT_EQ(keeper.GetSyncConfigListCount(), 1) << "the same file stays open";

  const fs::path moved = plat::testing::MakeTempDir("moved");
  plat::SetMachineRoot(moved);
  EXPECT_EQ(keeper.OpenSyncLogMgr(u"u1", kNewDb), 1);
  EXPECT_EQ(keeper.GetSyncConfigListCount(), 0) << "the earlier folder's rows";
  EXPECT_TRUE(fs::exists(plat::HostPathOf(GetDataRootFolder() + u"\\u1\\SyncLog" + kNewDb)));
  keeper.CloseSyncLogMgr();
  plat::SetMachineRoot(plat::testing::CurrentTestMachineRoot());
  std::error_code ec;
  fs::remove_all(moved, ec);
}

// Closing the database leaves the process's performance recorder alone: a
// thread inside a scope at that moment still finds it.
TEST(Facade, CloseKeepsThePerformanceRecorder) {
  CSyncLogInfo db;
  ASSERT_EQ(db.OpenSyncLogMgr(u"u1", kNewDb), 1);
  PerformanceLog* recorder = PerformanceLog::Instance();
  ASSERT_NE(recorder, nullptr);
  std::atomic<bool> stop{false};
  std::thread scopes([&] {
    while (!stop.load()) PerformanceScope scope(u"CloseKeepsThePerformanceRecorder");
  });
  for (int i = 0; i < 20; ++i) {
    db.CloseSyncLogMgr();
    EXPECT_EQ(PerformanceLog::Instance(), recorder);
    ASSERT_EQ(db.OpenSyncLogMgr(u"u1", kNewDb), 1);
  }
  stop = true;
  scopes.join();
  db.CloseSyncLogMgr();
  EXPECT_EQ(PerformanceLog::Instance(), recorder);
}

// Short-lived objects on several threads at once, as the lookups of the push
// session make them: an object never finds the database open before its
// tables are made (the first open of a new file), and the last object's close
// never lands under a newer one that found the database open. Each round
// opens a new account's file, its threads let go together.
TEST(Facade, ObjectsMadeAndDroppedOnThreadsAtOnceFindTheDatabaseWhole) {
  constexpr int kThreads = 6;
  std::atomic<int> failures{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    const std::u16string account = u"r" + Utf8ToWide(std::to_string(round));
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();
        for (int i = 0; i < 20; ++i) {
          CSyncLogInfo db;
          if (!db.IsOpen() && db.OpenSyncLogMgr(account.c_str(), kNewDb) != 1) {
            ++failures;
            continue;
          }
          std::vector<stSYNC_SETTING_FILTER> config;
          if (db.GetSyncLocalConfigList(config) != 0) ++failures;
        }
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0) << "round " << round;
    EXPECT_FALSE(GlobalDBManager().IsOpen()) << "the last object closed it";
  }
}

TEST(Facade, LastObjectClosesAndPlainExports) {
  EXPECT_EQ(HVODATA_OpenSyncLogMgr(nullptr, u"u1"), 0);
  int32_t state = 42;
  EXPECT_EQ(HVODATA_GetIconIndex(nullptr, kRoot, 0, &state), 0);
  EXPECT_EQ(state, 42);
  CSyncLogInfo* h = HVODATA_AllocSyncLogInfo();
  EXPECT_EQ(HVODATA_GetIconIndex(h, kRoot, 0, &state), 1000);
  ASSERT_EQ(HVODATA_OpenSyncLogMgr(h, u"u1"), 1);
  EXPECT_EQ(GlobalDBManager().HostPath(),
            plat::HostPathOf(GetDataRootFolder() + u"\\u1\\SyncLog\\PLVSyncLog_new.db").string());
  ASSERT_EQ(h->SetSyncConfig(kRoot), 0);
  ASSERT_EQ(h->SetIconIndex(kRoot, 1, 3), 0);
  EXPECT_EQ(HVODATA_GetIconIndex(h, u"c:\\sync", 1, &state), 0);
  EXPECT_EQ(state, 3);
  HVODATA_FreeSyncLogInfo(h);
  EXPECT_FALSE(GlobalDBManager().IsOpen());
  HVODATA_FreeSyncLogInfo(nullptr);
}

TEST(ResultSet, CopiesOwnTheirNodes) {
  LogInfoResultSet empty;
  EXPECT_EQ(empty.next(), nullptr);
  empty.close();
  EXPECT_EQ(empty.length(), 0);

  auto* set = new LogInfoResultSet;
  for (int i = 0; i < 3; ++i) {
    SYNC_LOG_INFO r = MakeRecord(u"C:\\Sync\\. Personal_Root\\f" + Utf8ToWide(std::to_string(i)), 0, i, u"K");
    set->_push(r);
  }
  ASSERT_NE(set->next(), nullptr);  // the cursor is on the second node
  LogInfoResultSet copy;
  copy = *set;
  LogInfoResultSet copy2(*set);
  delete set;  // the copies keep their own nodes
  EXPECT_EQ(copy.length(), 3);
  SYNC_LOG_INFO_EX* n = copy.next();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->sync_state, 1);
  EXPECT_EQ(n->file_name, u"C:\\Sync\\. Personal_Root\\f1");
  EXPECT_NE(copy.next(), nullptr);
  EXPECT_EQ(copy.next(), nullptr);
  EXPECT_EQ(copy.next(), nullptr);  // never rewound
  LogInfoResultSet moved = std::move(copy2);
  EXPECT_EQ(moved.length(), 3);
  EXPECT_EQ(copy2.length(), 0);
}

TEST(Facade, PreviousGenerationThroughOldAndBackupManagers) {
  CSyncLogInfo db;
  std::vector<SYNC_CONFIG_INFO> roots;
  SYNC_LOG_INFO rec{};
  int32_t n = -1;
  EXPECT_EQ(db.GetSyncConfigList_Old(roots), 1000);  // before any _Old open
  EXPECT_EQ(db.GetFileLogInfo_Old(u"c:\\old\\d", rec), 1000);
  EXPECT_EQ(db.GetSyncConfigListCount_BK(), 0);
  EXPECT_EQ(db.CloseSyncLogMgr_BK(), 0);

  MakePreviousGeneration(u"u9");
  ASSERT_EQ(db.OpenSyncLogMgr(u"u9", kNewDb), 1);
  ASSERT_EQ(db.OpenSyncLogMgr_Old(u"u9", kOldDb), 1);
  ASSERT_EQ(db.GetSyncConfigList_Old(roots), 0);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(std::u16string(roots[0].localpath), u"c:\\old");
  EXPECT_EQ(roots[0].syncType, 2);
  EXPECT_EQ(db.GetSyncConfigListCount_Old(), 2);
  EXPECT_EQ(db.GetSyncConfigListCount(), 0);  // the current database is another file
  SyncFileTime t{};
  ASSERT_EQ(db.GetServerTimeFromSyncConfig_Old(u"C:\\OLD", t), 0);
  EXPECT_EQ(t.low, 5u);
  EXPECT_EQ(t.high, 6u);
  std::vector<SYNC_FAILURE_LOG> failures;
  ASSERT_EQ(db.GetFailureLogs_Old(failures), 0);
  ASSERT_EQ(failures.size(), 1u);

  ASSERT_EQ(db.GetFileLogInfo_Old(u"C:\\Old\\D\\E.txt", rec), 0);
  EXPECT_EQ(std::u16string(rec.file_name), u"c:\\old\\d\\e.txt");
  EXPECT_EQ(rec.file_size, 12345678901LL);
  EXPECT_EQ(rec.sync_state, 3);
  EXPECT_EQ(rec.file_attribute, 32);
  EXPECT_EQ(rec.file_time.low, 1u);
  EXPECT_EQ(rec.file_resourcekey, u"KE");
  EXPECT_EQ(db.GetFileLogInfo_Old(u"C:\\Oldx\\a", rec), 1001);  // C:\old does not contain C:\oldx
  LogInfoResultSet below;
  ASSERT_EQ(db.GetSyncLogInfoRecursively_Old(u"c:\\old\\d", below), 0);
  ASSERT_EQ(below.length(), 1);
  EXPECT_EQ(below.next()->file_resourcekey, u"KE");
  ASSERT_EQ(db.GetSyncLogCount_Old(n), 0);
  EXPECT_EQ(n, 3);  // both named tables, the quoted name included

  // A copy has no _Old manager of its own; an assigned object shares it.
  CSyncLogInfo copy(db);
  EXPECT_EQ(copy.GetSyncConfigListCount_Old(), 1000);
  CSyncLogInfo assigned;
  assigned = db;
  EXPECT_EQ(assigned.GetSyncConfigListCount_Old(), 2);

  ASSERT_EQ(db.OpenSyncLogMgr_BK(u"u9", kOldDb), 1);
  EXPECT_EQ(db.GetSyncConfigListCount_BK(), 2);
  EXPECT_EQ(db.ClearFileInfoTable_BK(), 0);
  ASSERT_EQ(db.GetSyncLogCount_Old(n), 0);
  EXPECT_EQ(n, 0);  // the same file, seen through the _Old manager
  EXPECT_EQ(db.CloseSyncLogMgr_BK(), 1);
  EXPECT_EQ(db.CloseSyncLogMgr_BK(), 0);
  EXPECT_EQ(db.GetSyncConfigListCount_BK(), 0);
}
