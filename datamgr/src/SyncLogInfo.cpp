// The exported facade: CSyncLogInfo over the process-wide manager, the
// result list, and the plain functions of the shell extension.
#include "SyncLogInfo.h"

#include <mutex>

#include "DBManager.h"
#include "LogManager.h"
#include "TextConvert.h"

namespace {

// The live objects. The last one to go closes the shared database; the
// count and that close change under one lock, so an object made on another
// thread meanwhile finds the database closed (and opens it) rather than open
// and about to close under its first query.
std::mutex g_lifetimeLock;
// Read and written only under g_lifetimeLock. Constructors count up through AddInstance and the
// destructor counts down, so each constructor has to call AddInstance or the shared database
// closes while objects are still alive.
int32_t g_instanceCount = 0;

void AddInstance() {
  std::lock_guard<std::mutex> g(g_lifetimeLock);
  ++g_instanceCount;
}

// The one manager shared by the whole process. State such as open or closed therefore belongs to
// all CSyncLogInfo objects together, while the old and backup databases hang on the single object.
CDBManager& Db() { return GlobalDBManager(); }

}  // namespace

// ---- LogInfoResultSet ----------------------------------------------------------------------

LogInfoResultSet::LogInfoResultSet() = default;

// The set owns its nodes, so pointers got from next() die with it.
LogInfoResultSet::~LogInfoResultSet() { close(); }

// The assignment runs close() on this new object first, which reads m_count and m_head, so the
// members must already have their empty initial values here. The move constructor relies on the
// same.
LogInfoResultSet::LogInfoResultSet(const LogInfoResultSet& other) { *this = other; }

LogInfoResultSet& LogInfoResultSet::operator=(const LogInfoResultSet& other) {
  // Without this test close() would free the very nodes the loop is about to copy.
  if (this == &other) return *this;
  close();
  // Own copies of the nodes: each set frees only what it holds.
  for (SYNC_LOG_INFO_EX* n = other.m_head; n; n = n->link) {
    auto* copy = new SYNC_LOG_INFO_EX(*n);
    // The copied link still points into the other set's list. It is cut here so that the last copy
    // ends this list and close() never walks into foreign nodes.
    copy->link = nullptr;
    if (m_tail) {
      m_tail->link = copy;
    } else {
      m_head = copy;
    }
    m_tail = copy;
    ++m_count;
    // The reading position is carried over by place, not by pointer: with three nodes and the
    // other cursor on the second, this cursor lands on its own second copy. If the other walk has
    // ended, no node matches and the cursor stays null as close() left it.
    if (n == other.m_cursor) m_cursor = copy;
  }
  return *this;
}

LogInfoResultSet::LogInfoResultSet(LogInfoResultSet&& other) noexcept { *this = std::move(other); }

// Takes over the nodes themselves without allocating, which is what lets it be noexcept. Pointers
// the other set's next() has handed out stay valid, but their lifetime now follows this set.
LogInfoResultSet& LogInfoResultSet::operator=(LogInfoResultSet&& other) noexcept {
  if (this == &other) return *this;
  close();
  m_head = other.m_head;
  m_cursor = other.m_cursor;
  m_tail = other.m_tail;
  m_count = other.m_count;
  // The source must let go of everything, or both sets would delete the same nodes. It is left as
  // a valid empty set that can be filled again.
  other.m_head = other.m_cursor = other.m_tail = nullptr;
  other.m_count = 0;
  return *this;
}

// Frees the nodes and returns to the empty state, so it can be called repeatedly and the set
// reused afterwards.
void LogInfoResultSet::close() {
  if (m_count == 0 && !m_head) return;
  SYNC_LOG_INFO_EX* n = m_head;
  while (n) {
    // The link is read before the delete because it lives inside the node being freed.
    SYNC_LOG_INFO_EX* next = n->link;
    delete n;
    n = next;
  }
  m_head = m_cursor = m_tail = nullptr;
  m_count = 0;
}

// Counts the nodes held, not those still ahead of the cursor; next() does not change it.
int32_t LogInfoResultSet::length() const { return m_count; }

// Hands out the current node and steps on; null means the end. The set keeps ownership, so the
// caller must not delete the node or use it after close(), an assignment to the set or its
// destruction. There is no rewind: the walk goes through the list once.
SYNC_LOG_INFO_EX* LogInfoResultSet::next() {
  SYNC_LOG_INFO_EX* n = m_cursor;
  if (n) m_cursor = n->link;
  return n;
}

// Builds a node from the record's fields, leaving the link to _pushNode. The record stays the
// caller's and may be reused for the next row.
void LogInfoResultSet::_push(const SYNC_LOG_INFO& record) {
  auto* node = new SYNC_LOG_INFO_EX;
  node->dir_flag = record.dir_flag;
  node->file_name = record.file_name;
  node->relative_path = record.relative_path;
  node->sync_state = record.sync_state;
  node->file_size = record.file_size;
  node->file_time = record.file_time;
  node->file_resourcekey = record.file_resourcekey;
  node->file_attribute = record.file_attribute;
  _pushNode(node);
}

// Appends in constant time through m_tail and takes ownership. The node must not be null, must
// come from plain new, since close() uses delete, and must not be in another set.
void LogInfoResultSet::_pushNode(SYNC_LOG_INFO_EX* node) {
  node->link = nullptr;
  if (!m_head) {
    m_head = node;
    // The cursor is set with the first node only. Later appends leave it alone, so a walk that has
    // already run off the end does not pick up nodes added afterwards.
    m_cursor = node;
  } else {
    m_tail->link = node;
  }
  m_tail = node;
  ++m_count;
}

// ---- CSyncLogInfo: lifetime ---------------------------------------------------------------------

CSyncLogInfo::CSyncLogInfo() { AddInstance(); }

// The copy is counted because its destructor will count down as well. It takes over neither the
// old nor the backup database, so it has to open its own or receive them by assignment.
CSyncLogInfo::CSyncLogInfo(const CSyncLogInfo&) { AddInstance(); }

// Shares the other object's old and backup managers rather than opening new ones. The instance
// count stays as it is, since no object is made or destroyed.
CSyncLogInfo& CSyncLogInfo::operator=(const CSyncLogInfo& other) {
  m_oldDb = other.m_oldDb;
  m_backupDb = other.m_backupDb;
  return *this;
}

CSyncLogInfo::~CSyncLogInfo() {
  {
    // This mutex is not recursive and is held during the closes below, so nothing they call may
    // create or destroy a CSyncLogInfo.
    std::lock_guard<std::mutex> g(g_lifetimeLock);
    if (--g_instanceCount == 0) {
      Db().CloseSyncLogMgr();
      if (m_oldDb) m_oldDb->CloseSyncLogMgr();
    }
  }
  // These drop only this object's hold. A manager shared through assignment lives on until its
  // last holder lets go.
  m_backupDb.reset();
  m_oldDb.reset();
}

int32_t CSyncLogInfo::OpenSyncLogMgr(const char16_t* folder, const char16_t* file) {
  return Db().OpenSyncLogMgr(folder, file);
}

// Closes the shared database for all objects at once, whatever the instance count; the other
// objects then get kDbNotOpen from the checked calls.
void CSyncLogInfo::CloseSyncLogMgr() { Db().CloseSyncLogMgr(); }

bool CSyncLogInfo::IsOpen() { return Db().IsOpen(); }

// The manager is made on the first call and reused by later ones. It stays in place even when the
// open fails, so BK_DB passes from then on and the error shows only in this return value.
int32_t CSyncLogInfo::OpenSyncLogMgr_BK(const char16_t* folder, const char16_t* file) {
  if (!m_backupDb) m_backupDb = std::make_shared<CDBManager>(true);
  return m_backupDb->OpenSyncLogMgr(folder, file);
}

// Returns 1 when there was a backup manager to close and 0 when there was none, so 0 is not the
// success value here.
int32_t CSyncLogInfo::CloseSyncLogMgr_BK() {
  if (!m_backupDb) return 0;
  // Closed explicitly because reset() alone would leave it open while another object still shares
  // it.
  m_backupDb->CloseSyncLogMgr();
  m_backupDb.reset();
  return 1;
}

int32_t CSyncLogInfo::OpenSyncLogMgr_Old(const char16_t* folder, const char16_t* file) {
  if (!m_oldDb) m_oldDb = std::make_shared<CDBManager>(true);
  return m_oldDb->OpenSyncLogMgr(folder, file);
}

// ---- Dispatch -------------------------------------------------------------------------------------

#define OPEN_CHECK()                     \
  do {                                   \
    if (!Db().IsOpen()) return kDbNotOpen; \
  } while (0)
// Tests only that OpenSyncLogMgr_Old has been called, not that the open succeeded. It contains a
// return, so it fits only methods whose result can carry kDbNotOpen.
#define OLD_DB()                         \
  do {                                   \
    if (!m_oldDb) return kDbNotOpen;     \
  } while (0)
// A missing backup answers 0, not an error: the counts read as empty and the clear reads as done.
// A caller that must tell these apart has to check the result of OpenSyncLogMgr_BK.
#define BK_DB()                          \
  do {                                   \
    if (!m_backupDb) return 0;           \
  } while (0)

int32_t CSyncLogInfo::GetSyncInfo(const char16_t* path, SYNC_LOG_INFO& record) {
  OPEN_CHECK();
  return Db().GetSyncInfo(path, record);
}

// Full write: a row found under the lower-cased file_name gets all its values replaced, a missing
// one is inserted. A row that already holds the same values is left alone and 0 is returned. A
// path outside the stored sync roots gives kDbNoTable.
int32_t CSyncLogInfo::SetSyncInfo(SYNC_LOG_INFO& record) {
  OPEN_CHECK();
  bool existed = false;
  return Db().UpsertSyncLogInfo(record.file_name, record, true, existed);
}

// Partial write: on an existing row only the state, the relative path and the parent path can
// change, while size, time and key stay. A missing row is inserted with all fields. The flag
// existed is only ever set to true, so the caller must start it at false.
int32_t CSyncLogInfo::UpdateSyncInfo(SYNC_LOG_INFO& record, bool& existed) {
  OPEN_CHECK();
  return Db().UpsertSyncLogInfo(record.file_name, record, false, existed);
}

int32_t CSyncLogInfo::DelSyncInfo(const char16_t* path, int32_t recursive) {
  OPEN_CHECK();
  return Db().DelSyncInfo(path, recursive);
}

int32_t CSyncLogInfo::DelFilelogInfo(const char16_t* path) {
  OPEN_CHECK();
  return Db().DelFilelogInfo(path);
}

int32_t CSyncLogInfo::GetSyncInfoByParentPath(const char16_t* parent, SyncLogInfoMap& out) {
  OPEN_CHECK();
  return Db().GetSyncInfoByParentPath(parent, out);
}

int32_t CSyncLogInfo::GetSyncInfoByResourceKey(const char16_t* key, SYNC_LOG_INFO& record) {
  OPEN_CHECK();
  // A u16string cannot be built from a null pointer, so null is turned into an empty key.
  std::u16string k = key ? key : u"";
  return Db().GetSyncInfoByResourceKey(k, record);
}

// This and its public and shared siblings run the same lookup and differ only in the table name,
// which is a fixed literal and never caller text.
int32_t CSyncLogInfo::QueryGroupRelativePathByResourceKey(const char16_t* key, std::u16string& path) {
  OPEN_CHECK();
  return Db().QueryRelativePathByResourceKey(key, path, "tb_file_info_group");
}

int32_t CSyncLogInfo::QueryPublicRelativePathByResourceKey(const char16_t* key, std::u16string& path) {
  OPEN_CHECK();
  return Db().QueryRelativePathByResourceKey(key, path, "tb_file_info_public");
}

int32_t CSyncLogInfo::QuerySharedRelativePathByResourceKey(const char16_t* key, std::u16string& path) {
  OPEN_CHECK();
  return Db().QueryRelativePathByResourceKey(key, path, "tb_file_info_shared");
}

int32_t CSyncLogInfo::GetSyncFileInfoFromDb(int32_t kind, std::vector<std::u16string>& out, const char16_t* folder) {
  OPEN_CHECK();
  return Db().GetSyncFileInfoFromDb(kind, out, folder);
}

int32_t CSyncLogInfo::GetSyncLogInfoRecursively(int32_t kind, LogInfoResultSet& record) {
  OPEN_CHECK();
  return Db().GetSyncLogInfoRecursively(kind, record);
}

int32_t CSyncLogInfo::GetSyncSharedFileInfo(int32_t kind, SyncSharedInfoList& out) {
  OPEN_CHECK();
  return Db().GetSyncSharedFileInfo(kind, out);
}

int32_t CSyncLogInfo::GetSharedFolderTableCount(int32_t& count) {
  OPEN_CHECK();
  return Db().GetSharedFolderTableCount(count);
}

int32_t CSyncLogInfo::GetSyncLogCount(int32_t& count) {
  OPEN_CHECK();
  return Db().GetSyncLogCount(count);
}

int32_t CSyncLogInfo::GetSyncFileCount(int32_t& count) {
  OPEN_CHECK();
  return Db().GetSyncFileCount(count);
}

int32_t CSyncLogInfo::GetSyncLogCountRecursively(const char16_t* folder, int32_t& count) {
  OPEN_CHECK();
  return Db().GetSyncLogCountRecursively(folder, count);
}

// Has no open check, so on a closed database the caller gets whatever the manager itself answers,
// not necessarily kDbNotOpen.
int32_t CSyncLogInfo::IsSyncLogExist(const char* path) { return Db().IsSyncLogExist(path); }

int32_t CSyncLogInfo::GetFileLogInfo_Old(const char16_t* path, SYNC_LOG_INFO& record) {
  OLD_DB();
  return m_oldDb->GetFileLogInfo_Old(path, record);
}

int32_t CSyncLogInfo::GetSyncLogInfoRecursively_Old(const char16_t* folder, LogInfoResultSet& record) {
  OLD_DB();
  return m_oldDb->GetSyncLogInfoRecursively_Old(folder, record);
}

int32_t CSyncLogInfo::GetSyncLogCount_Old(int32_t& count) {
  OLD_DB();
  return m_oldDb->GetSyncLogCount_Old(count);
}

int32_t CSyncLogInfo::MoveSyncInfo(const char16_t* oldPath, const char16_t* basePath, SYNC_LOG_INFO& record) {
  OPEN_CHECK();
  return Db().MoveSyncInfo(oldPath, basePath, record);
}

int32_t CSyncLogInfo::GetIconIndex(const char16_t* path, int32_t dirFlag, int32_t& state) {
  OPEN_CHECK();
  return Db().GetIconIndex(path, dirFlag, state);
}

int32_t CSyncLogInfo::SetIconIndex(const char16_t* path, int32_t dirFlag, int32_t state) {
  OPEN_CHECK();
  return Db().SetIconIndex(path, dirFlag, state);
}

int32_t CSyncLogInfo::SetSyncConfig(const char16_t* root) {
  OPEN_CHECK();
  return Db().SetSyncConfig(root);
}

int32_t CSyncLogInfo::DelSyncConfig(const char16_t* root) { return Db().DelSyncConfig(root); }

int32_t CSyncLogInfo::ClearSyncConfigWithout(const char16_t* keep) {
  OPEN_CHECK();
  return Db().ClearSyncConfigWithout(keep);
}

int32_t CSyncLogInfo::GetSyncConfigList(std::vector<SYNC_CONFIG_INFO>& out) {
  OPEN_CHECK();
  return Db().GetSyncConfigList(out);
}

// Runs the same manager method as the current database, only on the old manager, so a change to
// GetSyncConfigList affects both.
int32_t CSyncLogInfo::GetSyncConfigList_Old(std::vector<SYNC_CONFIG_INFO>& out) {
  OLD_DB();
  return m_oldDb->GetSyncConfigList(out);
}

// The count is the return value itself, so kDbNotOpen arrives the same way and must be ruled out
// before the number is used.
int32_t CSyncLogInfo::GetSyncConfigListCount() {
  OPEN_CHECK();
  return Db().GetSyncConfigListCount();
}

int32_t CSyncLogInfo::GetSyncConfigListCount_BK() {
  BK_DB();
  return m_backupDb->GetSyncConfigListCount();
}

int32_t CSyncLogInfo::GetSyncConfigListCount_Old() {
  OLD_DB();
  return m_oldDb->GetSyncConfigListCount();
}

int32_t CSyncLogInfo::GetServerTimeFromSyncConfig(const char16_t* root, SyncFileTime& time) {
  OPEN_CHECK();
  return Db().GetServerTimeFromSyncConfig(root, time);
}

int32_t CSyncLogInfo::GetServerTimeFromSyncConfig_Old(const char16_t* root, SyncFileTime& time) {
  OLD_DB();
  return m_oldDb->GetServerTimeFromSyncConfig(root, time);
}

int32_t CSyncLogInfo::SetServerTimeToSyncConfig(const char16_t* root, SyncFileTime time) {
  OPEN_CHECK();
  return Db().SetServerTimeToSyncConfig(root, time);
}

int32_t CSyncLogInfo::UpdateSyncConfig(const char16_t* root, SyncPathSelectedType kind, stSYNC_SETTING_FILTER* items,
                                       int32_t count) {
  OPEN_CHECK();
  return Db().UpdateSyncConfig(root, kind, items, count);
}

int32_t CSyncLogInfo::UpdateSyncConfig_Old(const char16_t* root, SyncPathSelectedType kind,
                                           stSYNC_SETTING_FILTER* items, int32_t count) {
  OLD_DB();
  return m_oldDb->UpdateSyncConfig(root, kind, items, count);
}

int32_t CSyncLogInfo::SetFailureLog(const char16_t* path) {
  OPEN_CHECK();
  return Db().SetFailureLog(path);
}

int32_t CSyncLogInfo::DelFailureLog(const char16_t* path) {
  OPEN_CHECK();
  return Db().DelFailureLog(path);
}

int32_t CSyncLogInfo::HasFailureLog(const char16_t* path, bool& listed) {
  OPEN_CHECK();
  return Db().HasFailureLog(path, listed);
}

// Action 0 sets check_flag to 1 on all rows of the failure list. It is the first half of a pair:
// DelFailureLogsCheck later deletes the rows whose flag is still 1 at that moment.
int32_t CSyncLogInfo::SetFailureLogCheck() {
  OPEN_CHECK();
  return Db()._UpdateFailureList(0);
}

int32_t CSyncLogInfo::DelFailureLogsCheck() {
  OPEN_CHECK();
  return Db()._UpdateFailureList(3);
}

// Action 2 falls to the default case of _UpdateFailureList and empties the list regardless of
// check_flag.
int32_t CSyncLogInfo::DelFailureLogsList() {
  OPEN_CHECK();
  return Db()._UpdateFailureList(2);
}

// Action 1 has no case of its own in _UpdateFailureList, so it takes the default and empties the
// whole list, just as action 2 does. Apart from the extra log entry the two calls have the same
// effect.
int32_t CSyncLogInfo::DelFailureLogsWithSyncNo() {
  OPEN_CHECK();
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"Start DelFailureLogsWithSyncNo");
  return Db()._UpdateFailureList(1);
}

int32_t CSyncLogInfo::GetFailureLogs(std::vector<SYNC_FAILURE_LOG>& out) {
  OPEN_CHECK();
  return Db().GetFailureLogs(out);
}

int32_t CSyncLogInfo::SetOwedMoves(const char16_t* root, const std::vector<OWED_MOVE_LOG>& moves) {
  OPEN_CHECK();
  return Db().SetOwedMoves(root, moves);
}

int32_t CSyncLogInfo::GetOwedMoves(const char16_t* root, std::vector<OWED_MOVE_LOG>& out) {
  OPEN_CHECK();
  return Db().GetOwedMoves(root, out);
}

int32_t CSyncLogInfo::GetFailureLogs_Old(std::vector<SYNC_FAILURE_LOG>& out) {
  OLD_DB();
  return m_oldDb->GetFailureLogs(out);
}

int32_t CSyncLogInfo::GetFailureLogCount(int32_t& count) {
  OPEN_CHECK();
  return Db().GetFailureLogCount(count);
}

int32_t CSyncLogInfo::UpdateFailureTableForSFMigrate() {
  OPEN_CHECK();
  return Db().UpdateFailureTableForSFMigrate();
}

int32_t CSyncLogInfo::SetMigrateFailureLog(const char16_t* path, uint32_t code) {
  OPEN_CHECK();
  return Db().SetMigrateFailureLog(path, code);
}

int32_t CSyncLogInfo::GetMigrateFailureLogs(std::vector<SYNC_MIGRATE_FAILURE_LOG>& out) {
  OPEN_CHECK();
  return Db().GetMigrateFailureLogs(out);
}

int32_t CSyncLogInfo::DelMigrateFailureLog(const char16_t* path) {
  OPEN_CHECK();
  return Db().DelMigrateFailureLog(path);
}

// The open check comes first, so a closed database is reported before an empty local path, which
// the manager answers with kDbEmptyPath. The manager inserts without looking for an existing row.
int32_t CSyncLogInfo::AddLocalSyncConfig(const char16_t* local, const char16_t* server, const char16_t* key,
                                         int32_t isFolder) {
  OPEN_CHECK();
  return Db().AddLocalSyncConfig(local, server, key, isFolder);
}

int32_t CSyncLogInfo::DeleteLocalSyncConfig(const char16_t* local) {
  OPEN_CHECK();
  return Db().DeleteLocalSyncConfig(local);
}

int32_t CSyncLogInfo::GetSyncLocalConfigList(std::vector<stSYNC_SETTING_FILTER>& out) {
  OPEN_CHECK();
  return Db().GetSyncLocalConfigList(out);
}

int32_t CSyncLogInfo::GetSyncLocalConfigList_Old(std::vector<stSYNC_SETTING_FILTER>& out) {
  OLD_DB();
  return m_oldDb->GetSyncLocalConfigList(out);
}

int32_t CSyncLogInfo::GetSyncLocalConfigListCount() {
  OPEN_CHECK();
  return Db().GetSyncLocalConfigListCount();
}

int32_t CSyncLogInfo::GetSyncLocalConfigListCount_BK() {
  BK_DB();
  return m_backupDb->GetSyncLocalConfigListCount();
}

int32_t CSyncLogInfo::UpdateLocalSyncConfig(const char16_t* oldPrefix, const char16_t* newPrefix) {
  OPEN_CHECK();
  return Db().UpdateLocalSyncConfig(oldPrefix, newPrefix);
}

int32_t CSyncLogInfo::UpdateSharedFolderSyncConfig(const std::vector<_UPDATE_SHARE_FOLDER_LOCAL_COFING>& changes) {
  OPEN_CHECK();
  return Db().UpdateSharedFolderSyncConfig(changes);
}

int32_t CSyncLogInfo::UpdateSyncConfigResourceKey(stSYNC_SETTING_FILTER* items, int32_t count) {
  OPEN_CHECK();
  return Db().UpdateSyncLocalInfoResoureKey(items, count);
}

int32_t CSyncLogInfo::UpdateSyncLocalInfoTopic(const char16_t* resourceKey, const char16_t* topic) {
  OPEN_CHECK();
  return Db().UpdateSyncLocalInfoTopic(resourceKey, topic);
}

int32_t CSyncLogInfo::Is_conf_local_infoExist(const char* serverPath) { return Db().Is_conf_local_infoExist(serverPath); }

int32_t CSyncLogInfo::InsertOpenFileInfo(std::u16string& relativePath, int32_t& id) {
  OPEN_CHECK();
  return Db().InsertOpenFileInfo(relativePath, id);
}

int32_t CSyncLogInfo::GetRecentOpenFileInfo(int32_t n, std::vector<std::u16string>& out) {
  OPEN_CHECK();
  return Db().GetRecentOpenFileInfo(n, out);
}

int32_t CSyncLogInfo::GetOpenFileInfoCount(int32_t& count) {
  OPEN_CHECK();
  return Db().GetOpenFileInfoCount(count);
}

int32_t CSyncLogInfo::DeleteOpenFileInfo(int32_t id) {
  OPEN_CHECK();
  return Db().DeleteOpenFileInfo(id);
}

int32_t CSyncLogInfo::InsertUploadURL(const std::string& local, const std::string& domain, const std::string& action) {
  OPEN_CHECK();
  return Db().InsertUploadURL(local, domain, action);
}

int32_t CSyncLogInfo::GetUploadURLinfo(const std::string& local, std::string& domain, std::string& action) {
  OPEN_CHECK();
  return Db().GetUploadURLinfo(local, domain, action);
}

int32_t CSyncLogInfo::GetUploadUrlPathList(std::vector<std::u16string>& out) {
  OPEN_CHECK();
  return Db().GetUploadUrlPathList(out);
}

int32_t CSyncLogInfo::DeleteUploadURL(const std::string& local) {
  OPEN_CHECK();
  return Db().DeleteUploadURL(local);
}

// While a transaction is open on the connection, ReadSyncRootPaths keeps the root list it has
// read, so a run of SetSyncInfo calls need not query the roots for each record.
int32_t CSyncLogInfo::BeginSyncTransaction() {
  OPEN_CHECK();
  return Db().BeginSyncTransaction();
}

int32_t CSyncLogInfo::EndSyncTransaction() {
  OPEN_CHECK();
  return Db().EndSyncTransaction();
}

int32_t CSyncLogInfo::ClearDB_PersonAndShared() { return Db().ClearDB_PersonAndShared(); }

int32_t CSyncLogInfo::ClearFileInfoTable() {
  OPEN_CHECK();
  return Db().ClearFileInfoTable();
}

int32_t CSyncLogInfo::ClearFileInfoTableExceptShared() {
  OPEN_CHECK();
  return Db().ClearFileInfoTableExceptShared();
}

int32_t CSyncLogInfo::ClearFileInfoTable_BK() {
  BK_DB();
  return m_backupDb->ClearFileInfoTable_BK();
}

int32_t CSyncLogInfo::ClearLocInfoTab() {
  OPEN_CHECK();
  return Db().ClearLocInfoTab();
}

int32_t CSyncLogInfo::ClearSharedFolderTable() {
  OPEN_CHECK();
  return Db().ClearSharedFolderTable();
}

int32_t CSyncLogInfo::ResetAllTables() {
  OPEN_CHECK();
  return Db().ResetAllTables();
}

// Answers 1 or 0 for whether the UTF-8 relative path leads to a file table; the table's name is
// dropped. The comparison ignores case and needs no open database. A path matching no root folder
// gives kind 0, which is then looked up like any other kind.
int32_t CSyncLogInfo::_FindFileTableName(const std::string& path) {
  std::string table;
  return CDBManager::TableNameOfRootKind(CDBManager::RootKindOfRelativePath(Utf8ToWide(path)), table) ? 1 : 0;
}

// ---- Plain exports ------------------------------------------------------------------------------------

extern "C" {

// Counts as a live instance but opens nothing. The object must be given back through
// HVODATA_FreeSyncLogInfo, so that new and delete use the same runtime heap.
CSyncLogInfo* HVODATA_AllocSyncLogInfo() { return new CSyncLogInfo(); }

// Null is allowed, as delete ignores it. Freeing the last live object also closes the shared
// database.
void HVODATA_FreeSyncLogInfo(CSyncLogInfo* object) { delete object; }

// A null object returns 0, the same as success, but leaves *state untouched, so callers should
// initialise it. The state pointer may be null when only the result code matters.
int32_t HVODATA_GetIconIndex(CSyncLogInfo* object, const char16_t* path, int32_t dirFlag, int32_t* state) {
  if (!object) return 0;
  if (!object->IsOpen()) return kDbNotOpen;
  int32_t s = 0;
  int32_t rc = object->GetIconIndex(path, dirFlag, s);
  if (rc == 0 && state) *state = s;
  return rc;
}

// The object is only tested for null: the open goes to the shared manager and so serves all
// objects. A null object returns 0 without opening anything.
int32_t HVODATA_OpenSyncLogMgr(CSyncLogInfo* object, const char16_t* folder) {
  if (!object) return 0;
  return Db().OpenSyncLogMgr(folder, u"\\PLVSyncLog_new.db");
}

}  // extern "C"
