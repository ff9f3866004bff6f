#pragma once
// The exported interface of the sync state database library (QBXDataMgr.dll):
// the facade class CSyncLogInfo, its result list LogInfoResultSet and the four
// plain functions the shell extension loads by name.
//
// All CSyncLogInfo objects of a process share one database manager: opening
// through one object opens the database for all of them, CloseSyncLogMgr
// through any object closes it for all, and destroying the last object closes
// it. The _Old variants work on a previous-generation database, the _BK
// variants on a second database that the data migration only clears; each
// object has its own manager for those.
//
// Results: 0 success, 1000 not open, 1001 no root / table, 1002 no row,
// 1003, 1004 empty path, 1005 row conversion, 1006 server time, 12 unknown
// resource key, else SQLite's code (see SyncLogRecords.h).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SyncLogRecords.h"

#define QBX_DATAMGR_API __attribute__((visibility("default")))

class CDBManager;

// A forward list of rows; next() walks it once.
class QBX_DATAMGR_API LogInfoResultSet {
 public:
  LogInfoResultSet();
  ~LogInfoResultSet();
  // Copying makes its own nodes; the copy's cursor is at the same position.
  LogInfoResultSet(const LogInfoResultSet& other);
  LogInfoResultSet& operator=(const LogInfoResultSet& other);
  LogInfoResultSet(LogInfoResultSet&& other) noexcept;
  LogInfoResultSet& operator=(LogInfoResultSet&& other) noexcept;

  // Frees every node; nothing when empty.
  void close();
  int32_t length() const;
  // The node at the cursor, moving the cursor on; null at the end (never rewound).
  SYNC_LOG_INFO_EX* next();

  // Appends a copy of the record (used by the database manager).
  void _push(const SYNC_LOG_INFO& record);
  // Appends the node, which the set owns from then on.
  void _pushNode(SYNC_LOG_INFO_EX* node);

 private:
  SYNC_LOG_INFO_EX* m_head = nullptr;
  SYNC_LOG_INFO_EX* m_cursor = nullptr;
  SYNC_LOG_INFO_EX* m_tail = nullptr;
  int32_t m_count = 0;
};

class QBX_DATAMGR_API CSyncLogInfo {
 public:
  CSyncLogInfo();
  // The copy takes nothing from its source (empty _Old and _BK managers).
  CSyncLogInfo(const CSyncLogInfo& other);
  ~CSyncLogInfo();
  // Shares the source's _Old and _BK managers.
  CSyncLogInfo& operator=(const CSyncLogInfo& other);

  // ---- Open and close (folder = the user id, file = "\PLVSyncLog_new.db") --
  int32_t OpenSyncLogMgr(const char16_t* folder, const char16_t* file);  // 1 or 0
  void CloseSyncLogMgr();
  bool IsOpen();
  int32_t OpenSyncLogMgr_BK(const char16_t* folder, const char16_t* file);   // 1 or 0
  int32_t CloseSyncLogMgr_BK();                                               // 1 closed, 0 none
  int32_t OpenSyncLogMgr_Old(const char16_t* folder, const char16_t* file);  // 1 or 0

  // ---- File records --------------------------------------------------------
  int32_t GetSyncInfo(const char16_t* path, SYNC_LOG_INFO& record);
  int32_t SetSyncInfo(SYNC_LOG_INFO& record);
  int32_t UpdateSyncInfo(SYNC_LOG_INFO& record, bool& existed);
  int32_t DelSyncInfo(const char16_t* path, int32_t recursive);
  int32_t DelFilelogInfo(const char16_t* path);
  int32_t GetSyncInfoByParentPath(const char16_t* parent, SyncLogInfoMap& out);
  int32_t GetSyncInfoByResourceKey(const char16_t* key, SYNC_LOG_INFO& record);
  int32_t QueryGroupRelativePathByResourceKey(const char16_t* key, std::u16string& path);
  int32_t QueryPublicRelativePathByResourceKey(const char16_t* key, std::u16string& path);
  int32_t QuerySharedRelativePathByResourceKey(const char16_t* key, std::u16string& path);
  int32_t GetSyncFileInfoFromDb(int32_t kind, std::vector<std::u16string>& out, const char16_t* folder);
  int32_t GetSyncLogInfoRecursively(int32_t kind, LogInfoResultSet& record);
  int32_t GetSyncSharedFileInfo(int32_t kind, SyncSharedInfoList& out);
  int32_t GetSharedFolderTableCount(int32_t& count);
  int32_t GetSyncLogCount(int32_t& count);
  int32_t GetSyncFileCount(int32_t& count);
  int32_t GetSyncLogCountRecursively(const char16_t* folder, int32_t& count);
  int32_t IsSyncLogExist(const char* path);  // UTF-8; 1 or 0
  int32_t GetFileLogInfo_Old(const char16_t* path, SYNC_LOG_INFO& record);
  int32_t GetSyncLogInfoRecursively_Old(const char16_t* folder, LogInfoResultSet& record);
  int32_t GetSyncLogCount_Old(int32_t& count);
  // Moves a row and its sub-tree to record.file_name; relative paths are the
  // new paths with the base path cut from the front.
  int32_t MoveSyncInfo(const char16_t* oldPath, const char16_t* basePath, SYNC_LOG_INFO& record);

  // ---- Icon index ----------------------------------------------------------
  int32_t GetIconIndex(const char16_t* path, int32_t dirFlag, int32_t& state);
  int32_t SetIconIndex(const char16_t* path, int32_t dirFlag, int32_t state);

  // ---- Sync roots and server time -------------------------------------------
  int32_t SetSyncConfig(const char16_t* root);
  int32_t DelSyncConfig(const char16_t* root);
  int32_t ClearSyncConfigWithout(const char16_t* keep);
  int32_t GetSyncConfigList(std::vector<SYNC_CONFIG_INFO>& out);
  int32_t GetSyncConfigList_Old(std::vector<SYNC_CONFIG_INFO>& out);
  int32_t GetSyncConfigListCount();
  int32_t GetSyncConfigListCount_BK();
  int32_t GetSyncConfigListCount_Old();
  int32_t GetServerTimeFromSyncConfig(const char16_t* root, SyncFileTime& time);
  int32_t GetServerTimeFromSyncConfig_Old(const char16_t* root, SyncFileTime& time);
  int32_t SetServerTimeToSyncConfig(const char16_t* root, SyncFileTime time);
  int32_t UpdateSyncConfig(const char16_t* root, SyncPathSelectedType kind, stSYNC_SETTING_FILTER* items,
                           int32_t count);
  int32_t UpdateSyncConfig_Old(const char16_t* root, SyncPathSelectedType kind, stSYNC_SETTING_FILTER* items,
                               int32_t count);

  // ---- Failure lists -----------------------------------------------------------
  int32_t SetFailureLog(const char16_t* path);
  // Takes the one entry of `path` (in any letter case) out of the failure
  // list; 0 also when there was none.
  int32_t DelFailureLog(const char16_t* path);
  // Whether `path` (in any letter case) has an entry in the failure list.
  int32_t HasFailureLog(const char16_t* path, bool& listed);
  int32_t SetFailureLogCheck();
  int32_t DelFailureLogsCheck();
  int32_t DelFailureLogsList();
  int32_t DelFailureLogsWithSyncNo();
  int32_t GetFailureLogs(std::vector<SYNC_FAILURE_LOG>& out);
  int32_t GetFailureLogs_Old(std::vector<SYNC_FAILURE_LOG>& out);
  int32_t GetFailureLogCount(int32_t& count);
  int32_t SetOwedMoves(const char16_t* root, const std::vector<OWED_MOVE_LOG>& moves);
  int32_t GetOwedMoves(const char16_t* root, std::vector<OWED_MOVE_LOG>& out);
  int32_t UpdateFailureTableForSFMigrate();  // 1 ran, 0 failed
  int32_t SetMigrateFailureLog(const char16_t* path, uint32_t code);
  int32_t GetMigrateFailureLogs(std::vector<SYNC_MIGRATE_FAILURE_LOG>& out);
  int32_t DelMigrateFailureLog(const char16_t* path);

  // ---- Selective-sync entries ------------------------------------------------
  int32_t AddLocalSyncConfig(const char16_t* local, const char16_t* server, const char16_t* key, int32_t isFolder);
  int32_t DeleteLocalSyncConfig(const char16_t* local);
  int32_t GetSyncLocalConfigList(std::vector<stSYNC_SETTING_FILTER>& out);
  int32_t GetSyncLocalConfigList_Old(std::vector<stSYNC_SETTING_FILTER>& out);
  int32_t GetSyncLocalConfigListCount();
  int32_t GetSyncLocalConfigListCount_BK();
  int32_t UpdateLocalSyncConfig(const char16_t* oldPrefix, const char16_t* newPrefix);
  int32_t UpdateSharedFolderSyncConfig(const std::vector<_UPDATE_SHARE_FOLDER_LOCAL_COFING>& changes);
  int32_t UpdateSyncConfigResourceKey(stSYNC_SETTING_FILTER* items, int32_t count);
  int32_t UpdateSyncLocalInfoTopic(const char16_t* resourceKey, const char16_t* topic);
  int32_t Is_conf_local_infoExist(const char* serverPath);  // UTF-8; 1 or 0

  // ---- Recently opened files and upload-check entries ----------------------------
  int32_t InsertOpenFileInfo(std::u16string& relativePath, int32_t& id);
  int32_t GetRecentOpenFileInfo(int32_t n, std::vector<std::u16string>& out);
  int32_t GetOpenFileInfoCount(int32_t& count);
  int32_t DeleteOpenFileInfo(int32_t id);
  int32_t InsertUploadURL(const std::string& local, const std::string& domain, const std::string& action);
  int32_t GetUploadURLinfo(const std::string& local, std::string& domain, std::string& action);
  int32_t GetUploadUrlPathList(std::vector<std::u16string>& out);
  int32_t DeleteUploadURL(const std::string& local);

  // ---- Bulk clearing and transactions --------------------------------------------
  int32_t BeginSyncTransaction();
  int32_t EndSyncTransaction();
  int32_t ClearFileInfoTable();
  int32_t ClearFileInfoTableExceptShared();
  int32_t ClearSharedFolderTable();
  int32_t ClearLocInfoTab();
  int32_t ClearFileInfoTable_BK();
  int32_t ResetAllTables();
  int32_t ClearDB_PersonAndShared();

  // 1 when the relative path (UTF-8) begins with a root folder, else 0.
  int32_t _FindFileTableName(const std::string& path);

 private:
  std::shared_ptr<CDBManager> m_oldDb;
  std::shared_ptr<CDBManager> m_backupDb;
};

extern "C" {
QBX_DATAMGR_API CSyncLogInfo* HVODATA_AllocSyncLogInfo();
QBX_DATAMGR_API void HVODATA_FreeSyncLogInfo(CSyncLogInfo* object);
// Null object: 0; database closed: 1000; else CSyncLogInfo::GetIconIndex.
QBX_DATAMGR_API int32_t HVODATA_GetIconIndex(CSyncLogInfo* object, const char16_t* path, int32_t dirFlag,
                                             int32_t* state);
// Null object: 0; else opens "\PLVSyncLog_new.db" of the folder; 1 or 0.
QBX_DATAMGR_API int32_t HVODATA_OpenSyncLogMgr(CSyncLogInfo* object, const char16_t* folder);
}

// Signatures of the plain exports for callers that load the library by name.
using HVODATA_AllocSyncLogInfoFn = CSyncLogInfo* (*)();
using HVODATA_FreeSyncLogInfoFn = void (*)(CSyncLogInfo*);
using HVODATA_GetIconIndexFn = int32_t (*)(CSyncLogInfo*, const char16_t*, int32_t, int32_t*);
using HVODATA_OpenSyncLogMgrFn = int32_t (*)(CSyncLogInfo*, const char16_t*);
