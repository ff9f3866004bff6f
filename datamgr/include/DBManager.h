#pragma once
// The database manager behind the facade: one per open SQLite file. The
// process-wide instance g_dbManager serves every CSyncLogInfo of a process;
// the facade makes further ones for its _Old and _BK variants.
//
// Every value reaches SQLite as a bound parameter: statements are SqlText
// objects (fixed text with "?" markers plus their values), and the text
// holds only table names, column names and markers.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "TextConvert.h"
#include "CppSQLite3.h"
#include "SyncLogRecords.h"

class LogInfoResultSet;

// A statement with its bound values (UTF-8 texts, integers, NULLs).
struct SqlText {
  struct Value {
    enum Kind { kText, kInt, kNull } kind;
    std::string text;
    int64_t number = 0;
  };
  std::string sql;
  std::vector<Value> values;

  explicit SqlText(std::string s) : sql(std::move(s)) {}
  SqlText& text(std::string v) {
    values.push_back({Value::kText, std::move(v), 0});
    return *this;
  }
  SqlText& num(int64_t v) {
    values.push_back({Value::kInt, {}, v});
    return *this;
  }
  SqlText& null() {
    values.push_back({Value::kNull, {}, 0});
    return *this;
  }
  // The text followed by its values, for the log.
  std::string Describe() const;
  // Prepares it on the connection and binds the values.
  CppSQLite3Statement Prepare(CppSQLite3DB& db) const;
};

// Root folder name and file table of a root kind (1 to 4).
struct RootKindInfo {
  int32_t kind;
  const char16_t* folder;  // ". Personal_Root" ...
  const char* table;       // "tb_file_info_personal" ...
};
extern const RootKindInfo kRootKinds[4];

// FILETIME as "%d:%d" (low, high as signed 32-bit), and back. Parsing fails
// for text without a colon.
std::string FileTimeToText(const SyncFileTime& t);
bool ParseFileTimeText(const char* text, SyncFileTime& t);
// Copies at most n - 1 units and a terminator.
void CopyToFixed(char16_t* dst, size_t n, std::u16string_view src);

class CDBManager {
 public:
  // A manager of a previous generation's file (the _Old and _BK variants)
  // leaves the file's journal mode as it is.
  explicit CDBManager(bool previousGeneration = false);
  ~CDBManager();
  CDBManager(const CDBManager&) = delete;
  CDBManager& operator=(const CDBManager&) = delete;

  // ---- Open and close -------------------------------------------------------
  int32_t OpenSyncLogMgr(const char16_t* folder, const char16_t* file);
  void CloseSyncLogMgr();
  int32_t OpenSQLiteDB(const char16_t* folder, const char16_t* file);
  // The host file that a folder and file name map to now ("" when the data
  // folder is unknown or the path cannot be mapped).
  static std::string HostPathFor(const char16_t* folder, const char16_t* file);
  bool CreateFileInfoTable(const char* table);
  // True once an open is complete (its tables made), until the close.
  bool IsOpen() const { return m_ready.load(); }
  int32_t LastError() const { return m_lastError; }
  CppSQLite3DB* Db() { return m_db.get(); }
  // The host path of the open file (empty when closed).
  const std::string& HostPath() const { return m_hostPath; }

  // ---- Statement execution and shared reads ---------------------------------------
  bool _ExecDMLQuery(const SqlText& statement);
  bool _ExecDMLQuery(const char* statement);
  void DeleteAllRows(const char* table);
  static std::string EscapeLikePattern(const std::string& value);
  int32_t ReadColumnText(CppSQLite3Query& query, const char* column, char16_t* buffer, size_t n);
  int32_t ReadTableColumnText(CppSQLite3Table& table, const char* column, char16_t* buffer, size_t n);
  bool QuerySyncConfRows(CppSQLite3Query& query);
  bool GetRootSyncState(const std::string& path, int32_t& state);
  static bool ListFileTables(std::vector<std::string>& tables);
  int32_t CountFileTableRows(int32_t& count, bool filesOnly);
  int32_t QueryRelativePathByResourceKey(const char16_t* key, std::u16string& path, const char* table);
  bool FindOldFileTableByPath(const std::string& path, std::string& table);
  // Runs a row-returning statement.
  CppSQLite3Query RunQuery(const SqlText& statement);
  // Writes the statement and its values to the log (General, Info). Inside
  // a transaction the lines are held and go to the log as one block right
  // before the transaction ends (commit or rollback), or when many wait.
  void LogStatement(const SqlText& statement);
  // Writes the held statement lines now.
  void FlushStatementLines();
  // Drops the sync roots read in the open transaction (its end, a savepoint
  // statement, or a change of the root table on this connection).
  void KeptRootsChanged();

  // ---- Records and root kinds -----------------------------------------------
  int32_t _ConvertRowToSyncLogInfo(CppSQLite3Query& query, SYNC_LOG_INFO& record);
  int32_t _ConvertRowToSyncLogInfoNoAttribute(CppSQLite3Query& query, SYNC_LOG_INFO* record);
  // `keyOrder`: the statement reads the table in its stored order and
  // selects parent_path as well; the rows are handed over in the order of
  // the file table's key (file_name, parent_path), ties in stored order.
  int32_t ReadRowsIntoResultSet(const SqlText& statement, LogInfoResultSet& set, bool keyOrder = false);
  int32_t ReadRowsInKeyOrder(CppSQLite3Query& query, LogInfoResultSet& set);
  int32_t _ConvertRowToSyncLocalConfigInfo(CppSQLite3Table& table, std::vector<stSYNC_SETTING_FILTER>& out);
  bool FindFileTableByPath(const std::u16string& path, std::string& table);
  // FindFileTableByPath in two steps, for more than one path against one
  // read of the root table: the roots' stored paths, then a path's table
  // among them.
  bool ReadSyncRootPaths(std::vector<std::string>& roots);
  static bool FileTableOfPath(const std::u16string& path, const std::vector<std::string>& roots,
                              std::string& table);
  static bool TableNameOfRootKind(int32_t kind, std::string& table);
  // The root kind (1 to 4) of a relative path "\<root folder>...", else 0.
  static int32_t RootKindOfRelativePath(std::u16string_view path);

  // ---- Shared writes ------------------------------------------------------------
  int32_t UpsertSyncLogInfo(const char16_t* path, SYNC_LOG_INFO& record, bool full, bool& existed);
  int32_t _UpdateFailureList(int32_t action);
  bool SetRootSyncState(const std::string& path, int32_t state);
  int32_t InsertSyncConfIfMissing(const std::u16string& path, int32_t syncType);
  int32_t AddLocalSyncConfig(const char16_t* local, const char16_t* server, const char16_t* key, int32_t isFolder);

  // ---- File records -----------------------------------------------------------
  int32_t GetSyncInfo(const char16_t* path, SYNC_LOG_INFO& record);
  int32_t DelSyncInfo(const char16_t* path, int32_t recursive);
  int32_t DelFilelogInfo(const char16_t* path);
  int32_t GetSyncInfoByParentPath(const char16_t* parent, SyncLogInfoMap& out);
  int32_t GetSyncInfoByResourceKey(const std::u16string& key, SYNC_LOG_INFO& record);
  int32_t GetSyncFileInfoFromDb(int32_t kind, std::vector<std::u16string>& out, const char16_t* folder);
  int32_t GetSyncLogInfoRecursively(int32_t kind, LogInfoResultSet& set);
  int32_t GetSyncSharedFileInfo(int32_t kind, SyncSharedInfoList& out);
  int32_t GetSharedFolderTableCount(int32_t& count);
  int32_t GetSyncLogCount(int32_t& count);
  int32_t GetSyncFileCount(int32_t& count);
  int32_t GetSyncLogCountRecursively(const char16_t* folder, int32_t& count);
  int32_t IsSyncLogExist(const char* path);
  int32_t GetFileLogInfo_Old(const char16_t* path, SYNC_LOG_INFO& record);
  int32_t GetSyncLogInfoRecursively_Old(const char16_t* folder, LogInfoResultSet& set);
  int32_t GetSyncLogCount_Old(int32_t& count);
  int32_t MoveSyncInfo(const char16_t* oldPath, const char16_t* basePath, SYNC_LOG_INFO& record);

  // ---- Icon index ---------------------------------------------------------------
  int32_t GetIconIndex(const char16_t* path, int32_t dirFlag, int32_t& state);
  int32_t SetIconIndex(const char16_t* path, int32_t dirFlag, int32_t state);

  // ---- Sync roots and server time --------------------------------------------------
  int32_t SetSyncConfig(const char16_t* root);
  int32_t DelSyncConfig(const char16_t* root);
  int32_t ClearSyncConfigWithout(const char16_t* keep);
  int32_t GetSyncConfigList(std::vector<SYNC_CONFIG_INFO>& out);
  int32_t GetSyncConfigListCount();
  int32_t GetServerTimeFromSyncConfig(const char16_t* root, SyncFileTime& time);
  int32_t SetServerTimeToSyncConfig(const char16_t* root, SyncFileTime time);
  int32_t UpdateSyncConfig(const char16_t* root, int32_t kind, stSYNC_SETTING_FILTER* items, int32_t count);
  int32_t SetSyncTypeSelectAll(const char16_t* root);

  // ---- Failure lists ------------------------------------------------------------------
  int32_t SetFailureLog(const char16_t* path);
  int32_t DelFailureLog(const char16_t* path);
  int32_t HasFailureLog(const char16_t* path, bool& listed);
  int32_t GetFailureLogs(std::vector<SYNC_FAILURE_LOG>& out);
  int32_t GetFailureLogCount(int32_t& count);
  // The owed moves of one sync folder: all of them replaced, and read back.
  int32_t SetOwedMoves(const char16_t* root, const std::vector<OWED_MOVE_LOG>& moves);
  int32_t GetOwedMoves(const char16_t* root, std::vector<OWED_MOVE_LOG>& out);
  int32_t UpdateFailureTableForSFMigrate();
  int32_t SetMigrateFailureLog(const char16_t* path, uint32_t code);
  int32_t GetMigrateFailureLogs(std::vector<SYNC_MIGRATE_FAILURE_LOG>& out);
  int32_t DelMigrateFailureLog(const char16_t* path);

  // ---- Selective-sync entries -----------------------------------------------------------
  int32_t InsertSyncLocalInfo(const char16_t* root, stSYNC_SETTING_FILTER* items, int32_t count);
  int32_t DeleteLocalSyncConfig(const char16_t* local);
  int32_t GetSyncLocalConfigList(std::vector<stSYNC_SETTING_FILTER>& out);
  int32_t GetSyncLocalConfigListCount();
  int32_t UpdateLocalSyncConfig(const char16_t* oldPrefix, const char16_t* newPrefix);
  int32_t UpdateSharedFolderSyncConfig(const std::vector<_UPDATE_SHARE_FOLDER_LOCAL_COFING>& changes);
  int32_t UpdateSyncLocalInfoResoureKey(stSYNC_SETTING_FILTER* items, int32_t count);
  int32_t UpdateSyncLocalInfoTopic(const char16_t* resourceKey, const char16_t* topic);
  int32_t Is_conf_local_infoExist(const char* serverPath);

  // ---- Recently opened files and upload-check entries ---------------------------------------
  int32_t InsertOpenFileInfo(std::u16string& relativePath, int32_t& id);
  int32_t GetRecentOpenFileInfo(int32_t n, std::vector<std::u16string>& out);
  int32_t GetOpenFileInfoCount(int32_t& count);
  int32_t DeleteOpenFileInfo(int32_t id);
  int32_t InsertUploadURL(const std::string& local, const std::string& domain, const std::string& action);
  int32_t GetUploadURLinfo(const std::string& local, std::string& domain, std::string& action);
  int32_t GetUploadUrlPathList(std::vector<std::u16string>& out);
  int32_t DeleteUploadURL(const std::string& local);

  // ---- Bulk clearing and transactions ---------------------------------------------------
  int32_t BeginSyncTransaction();
  int32_t EndSyncTransaction();
  int32_t ClearFileInfoTable();
  int32_t ClearFileInfoTableExceptShared();
  int32_t ClearSharedFolderTable();
  int32_t ClearLocInfoTab();
  int32_t ClearFileInfoTable_BK();
  int32_t ResetAllTables();
  int32_t ClearDB_PersonAndShared();

 private:
  // Empties the tables in order; 0, or the code of the first failed delete
  // (the others are still tried).
  int32_t EmptyTables(std::initializer_list<const char*> tables);
  static bool RowHolds(CppSQLite3Query& q, const SYNC_LOG_INFO& record, bool full, const std::string& time,
                       const std::string& relative, const std::string& parent, const std::string& resourceKey);
  int32_t CountRows(const SqlText& statement, int32_t& count);

  int32_t m_lastError = 0;
  std::unique_ptr<CppSQLite3DB> m_db;
  int32_t m_isOpen = 0;
  std::atomic<bool> m_ready{false};
  std::u16string m_folder;
  std::u16string m_fileName;
  std::recursive_mutex m_failureListLock;
  std::mutex m_openLock;
  std::string m_hostPath;
  bool m_previousGeneration = false;
  // Statement lines of the open transaction, not yet in the log.
  std::mutex m_heldLinesLock;
  std::u16string m_heldLines;
  int32_t m_heldLineCount = 0;
  std::mutex m_keptRootsLock;
  bool m_keptRootsValid = false;
  std::vector<std::string> m_keptRoots;
};

// The process-wide manager of every CSyncLogInfo.
CDBManager& GlobalDBManager();
