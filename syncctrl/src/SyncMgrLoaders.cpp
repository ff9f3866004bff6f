// The tree loaders: the database log, folder listings, the update list and
// the server-side reloads.
//
// Everything here runs on the root's sync thread. Changes to the tree are
// made under the tree lock held exclusive, one row or one listing entry at a
// time; listing requests, provider calls and file locks are made outside it.
#include <mutex>
#include <shared_mutex>

#include "DebugTrace.h"
#include "FindFile.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "LogManager.h"
#include "PerformanceLog.h"
#include "PlistConfig.h"
#include "RefusedFolders.h"
#include "ServerRecordLogger.h"
#include "SyncLogInfo.h"
#include "SyncMgrInternal.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "plat/errors.h"
#include "plat/time.h"
#include "plat/wcase.h"

using syncmgr::LogNotAvailable;

namespace {

// A performance-trace scope for the length of a call.
class TraceScope {
 public:
  explicit TraceScope(std::u16string text) : m_text(std::move(text)) {}
  ~TraceScope() { PerformanceLog::EndScope(std::move(m_text)); }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  std::u16string m_text;
};

std::u16string Dec(int64_t v) { return FormatWString(u"%lld", static_cast<long long>(v)); }

// A line of the log that also goes to the file-count record.
void Record(int32_t category, int32_t level, const std::u16string& text) {
  WriteLog(category, level, text);
  ServerRecordLogger::Instance().AppendFileCount(text);
}


// The part after the last "\" or "/" (the whole text without either).
std::u16string LastComponent(std::u16string_view path) {
  size_t cut = path.find_last_of(u"\\/");
  return std::u16string(cut == std::u16string_view::npos ? path : path.substr(cut + 1));
}

// Everything before the last "\"; "\" when that is empty.
std::u16string ParentRelativePath(std::u16string_view path) {
  size_t cut = path.rfind(u'\\');
  if (cut == std::u16string_view::npos || cut == 0) return u"\\";
  return std::u16string(path.substr(0, cut));
}

bool IsRootPath(std::u16string_view path) { return path.empty() || path == u"\\" || path == u"/"; }

// The folder item of a relative path ("\" the root); null when some
// component is missing or names a file.
CMergeDir* FolderOf(CMergeRootDir* root, std::u16string_view path) {
  if (!root) return nullptr;
  if (IsRootPath(path)) return root;
  return root->FindDir(path);
}

}  // namespace

// ---- the database log ------------------------------------------------------------------

int CHVOSyncMgr::_LoadingLogFromDB(uint32_t& count, bool selective) {
  TraceScope scope(PerformanceLog::BeginScope(u"CHVOSyncMgr::_LoadingLogFromDB"));
  WriteLog(LogCategoryBuildTreeLoadDB, LogLevelInfo, u": Load DB begin");
  count = 0;
  int32_t longPath = 0;
  int ret = _LoadAllLogListFromDB(selective, longPath, count);
  if (selective && longPath) {
    Record(LogCategoryBuildTreeLoadDB, LogLevelWarning, u"260 path fix,Turn to Full Check.\r\n");
    return BUILD_NEED_FULL;
  }
  if (ret != BUILD_OK && ret != BUILD_CLOSING) {
    Record(LogCategoryBuildTreeLoadDB, LogLevelWarning,
           u"** Retry to get all of data from DB using _LoadAllLogListFromDB **\r\n");
    if (m_pMergeRoot) {
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      m_pMergeRoot->ClearChildren();
    }
    ret = _LoadAllLogListFromDB(selective, longPath, count);
    if (ret != BUILD_OK && ret != BUILD_CLOSING) {
      Record(LogCategoryBuildTreeLoadDB, LogLevelWarning, u"** Failed to get all of data from DB**\r\n");
      return BUILD_NEED_FULL;
    }
  }
  if (m_nRunState.load() == SYNC_STATE_CLOSE) {
    WriteLog(LogCategoryBuildTreeLoadDB, LogLevelWarning, u"Sync procedure is closed");
    return BUILD_CLOSING;
  }
  WriteLog(LogCategoryBuildTreeLoadDB, LogLevelInfo, u": Load DB end|itemcount:" + Dec(count));
  return BUILD_OK;
}

int CHVOSyncMgr::_LoadAllLogListFromDB(bool selective, int32_t& longPath, uint32_t& count) {
  DebugTrace(u"Start");
  CSyncLogInfo* db = m_pSyncLogInfo;
  if (!db) return BUILD_OK;
  DebugTrace(u"[DEBUG] begin db loading");
  LogInfoResultSet rows;
  auto& config = CSyncConfigManager::Instance();
  static const OLBRIX_FOLDERTYPE kinds[] = {OLBRIX_FOLDER_PERSONAL, OLBRIX_FOLDER_SHARED, OLBRIX_FOLDER_GROUP,
                                            OLBRIX_FOLDER_PUBLIC};
  for (OLBRIX_FOLDERTYPE kind : kinds) {
    if (!config.HasConfigUnderRootType(kind)) continue;
    if (db->GetSyncLogInfoRecursively(kind, rows) != 0) {
      Record(LogCategoryBuildTreeLoadDB, LogLevelWarning,
             FormatWString(u"Failed to get sync info from DB by GetSyncLogInfoRecursively() <%s>\r\n",
                           m_szLocalRootPath));
      rows.close();
      return BUILD_LISTING_FAILED;
    }
  }
  DebugTrace(u"[DEBUG] end db loading");
  count = static_cast<uint32_t>(rows.length());

  std::set<std::u16string> failed;
  int ret = _LoadUnsucceededListFromDB(failed);
  if (ret != BUILD_OK) {
    if (ret != BUILD_CLOSING)
      Record(LogCategoryBuildTreeLoadDB, LogLevelWarning, u"Failed to load a unsucceededList from DB.\r\n");
    rows.close();
    return ret;
  }

  const bool dropLongNames = GetDel260PathRecord() != 0;
  const bool fullLog = IsFullLogEnabled();
  db->BeginSyncTransaction();
  uint32_t folders = 0, files = 0, dropped = 0;
  bool abnormal = false;
  bool complete = true;
  CMergeRootDir* root = m_pMergeRoot.get();
  while (SYNC_LOG_INFO_EX* row = rows.next()) {
    if (fullLog)
      WriteLog(LogCategoryBuildTreeLoadDB, LogLevelInfo,
               u"_LoadAllLogListFromDB,szSyncRelativePath:" + row->relative_path + u",key:" + row->file_resourcekey);
    if (row->file_name.size() > 257 && dropLongNames) {
      longPath = 1;
      db->DelSyncInfo(row->file_name.c_str(), row->dir_flag);
      continue;
    }
    if (m_nRunState.load() == SYNC_STATE_CLOSE) {
      complete = false;
      break;
    }
    if (row->sync_state != 0 && _IsInUnsucceededList(failed, row->relative_path)) {
      db->DelSyncInfo(row->file_name.c_str(), row->dir_flag);
      continue;
    }
    if (row->file_resourcekey.size() < 2) {
      Record(LogCategoryBuildTreeLoadDB, LogLevelWarning,
             FormatWString(u"delete wrong dataB in DB,path:%s,key:%s \r\n", row->relative_path.c_str(),
                           row->file_resourcekey.c_str()));
      db->DelSyncInfo(row->file_name.c_str(), row->dir_flag);
      ++dropped;
      continue;
    }
    if (row->sync_state == FILE_SYNC_PENDING) {
      Record(LogCategoryBuildTreeLoadDB, LogLevelWarning,
             FormatWString(u"delete pending data  in DB,path:%s,key:%s \r\n", row->relative_path.c_str(),
                           row->file_resourcekey.c_str()));
      db->DelSyncInfo(row->file_name.c_str(), row->dir_flag);
      continue;
    }
    const std::u16string parentPath = ParentRelativePath(row->relative_path);
    {
      std::unique_lock<std::shared_mutex> tree;
      if (root) tree = std::unique_lock<std::shared_mutex>(root->TreeLock());
      if (CMergeDir* parent = FolderOf(root, parentPath)) {
        if (row->dir_flag) {
          ++folders;
          _AddDirFromLog(parent, *row, selective);
        } else {
          ++files;
          _AddFileFromLog(parent, *row, selective);
        }
        continue;
      }
    }
    Record(LogCategoryBuildTreeLoadDB, LogLevelWarning,
           FormatWString(u"delete abnormal data in DB,path:%s,key:%s \r\n", row->relative_path.c_str(),
                         row->file_resourcekey.c_str()));
    db->DelSyncInfo(row->file_name.c_str(), row->dir_flag);
    abnormal = true;
    ++dropped;
    if (!_IsInUnsucceededList(failed, row->relative_path)) db->SetFailureLog(parentPath.c_str());
  }
  db->EndSyncTransaction();
  if (complete) ClearDel260PathRecord();
  rows.close();
  Record(LogCategoryBuildTreeLoadDB, LogLevelInfo,
         FormatWString(u"[DBLoad]Succeed LoadDB Folder(%u)File(%u) Faild(%u) \r\n", folders, files, dropped));
  return abnormal ? BUILD_LISTING_FAILED : BUILD_OK;
}

int CHVOSyncMgr::_LoadUnsucceededListFromDB(std::set<std::u16string>& failed) {
  if (m_nRunState.load() == SYNC_STATE_CLOSE) return BUILD_CLOSING;
  std::vector<SYNC_FAILURE_LOG> rows;
  int32_t err = m_pSyncLogInfo ? m_pSyncLogInfo->GetFailureLogs(rows) : kDbNotOpen;
  if (err != 0) {
    DebugTrace(u"GetFailureLogs Failed.<errorCode: %d> ", err);
    return BUILD_FAILURE_LIST;
  }
  for (const SYNC_FAILURE_LOG& row : rows) {
    if (m_nRunState.load() == SYNC_STATE_CLOSE) return BUILD_CLOSING;
    failed.insert(std::u16string(row.relative_path));
  }
  return BUILD_OK;
}

// In the list when the path equals an entry or lies below one: the path's
// ancestors are looked up one by one, so a listed \A\B covers \A\B\x but
// not \A\BC\x.
bool CHVOSyncMgr::_IsInUnsucceededList(const std::set<std::u16string>& failed, const std::u16string& relativePath) {
  if (failed.empty()) return false;
  if (failed.count(relativePath)) return true;
  for (size_t cut = relativePath.rfind(u'\\'); cut != std::u16string::npos && cut > 0;
       cut = relativePath.rfind(u'\\', cut - 1)) {
    if (failed.count(relativePath.substr(0, cut))) return true;
  }
  return false;
}

void CHVOSyncMgr::_AddDirFromLog(CMergeDir* parent, const SYNC_LOG_INFO_EX& row, bool selective) {
  if (!parent) return;
  const std::u16string name = LastComponent(row.file_name);
  const int64_t time = static_cast<int64_t>(row.file_time.value());
  CMergeDir* dir = parent->FindSubDir(name);
  if (dir)
    dir->UpdateSubDirSource(parent->GetRelativePathField(), name, time, CMergeBase::kSourceLog,
                            row.file_resourcekey, m_pMergeRoot.get());
  else
    dir = parent->AddSubDir(name, time, CMergeBase::kSourceLog, row.file_resourcekey);
  if (!dir) return;
  if (selective)
    dir->UpdateSubDirSource(parent->GetRelativePathField(), name, time, CMergeBase::kSourceServer,
                            row.file_resourcekey, m_pMergeRoot.get());
  if (static_cast<uint32_t>(row.file_attribute) & kItemFlagChildrenNotListed) dir->SetChildListStale(true);
  dir->SetLogIconState(row.sync_state);
  dir->ChangeSyncState(FILE_SYNC_SUCCESS);
}

void CHVOSyncMgr::_AddFileFromLog(CMergeDir* parent, const SYNC_LOG_INFO_EX& row, bool selective) {
  if (!parent) return;
  const std::u16string name = LastComponent(row.file_name);
  const int64_t time = static_cast<int64_t>(row.file_time.value());
  const uint32_t flags = static_cast<uint32_t>(row.file_attribute);
  CMergeFile* file = parent->FindSubFile(name);
  if (file)
    file->UpdateSource(name, row.file_size, time, CMergeBase::kSourceLog, row.file_resourcekey, flags,
                       m_pMergeRoot.get());
  else
    file = parent->AddSubFile(name, row.file_size, time, CMergeBase::kSourceLog, row.file_resourcekey, flags);
  if (!file) return;
  if (selective)
    file->UpdateSource(name, row.file_size, time, CMergeBase::kSourceServer, row.file_resourcekey, flags,
                       m_pMergeRoot.get());
  file->SetLogIconState(row.sync_state);
  file->ChangeSyncState(FILE_SYNC_SUCCESS);
}

// ---- folder listings -------------------------------------------------------------------

int CHVOSyncMgr::_LoadSubFileList(CMergeDir*, const std::u16string&, int32_t, int32_t, int32_t, int32_t, int32_t) {
  LogNotAvailable(u"_LoadSubFileList");
  return -1;
}

int CHVOSyncMgr::_LoadingServerSideUpdateFolderListV2() {
  LogNotAvailable(u"_LoadingServerSideUpdateFolderListV2");
  return BUILD_NO_UPDATE_LIST;
}

int CHVOSyncMgr::_ApplyUpdateFolderList(UpdateFolderSet&) {
  LogNotAvailable(u"_ApplyUpdateFolderList");
  return BUILD_NEED_FULL;
}

bool CHVOSyncMgr::_TakeRootFromUpdateList(CMergeRootDir*, UpdateFolderSet&) {
  LogNotAvailable(u"_TakeRootFromUpdateList");
  return false;
}

bool CHVOSyncMgr::_GetRequestFolderList(const int64_t&, SyncConfigSet&, RequestFolderList&, bool) {
  LogNotAvailable(u"_GetRequestFolderList");
  return false;
}

int CHVOSyncMgr::_CheckSubItemUpdate(CMergeDir*, UpdateFolderSet&) {
  LogNotAvailable(u"_CheckSubItemUpdate");
  return BUILD_LISTING_FAILED;
}

void CHVOSyncMgr::ReadFileListFlag() { LogNotAvailable(u"ReadFileListFlag"); }

int CHVOSyncMgr::_ReloadSubItem(CMergeDir*, int32_t, int32_t) {
  LogNotAvailable(u"_ReloadSubItem");
  return BUILD_LISTING_FAILED;
}

int CHVOSyncMgr::_ReloadSubItemByManualSync(CMergeDir*, int32_t, int32_t, int32_t) {
  LogNotAvailable(u"_ReloadSubItemByManualSync");
  return BUILD_LISTING_FAILED;
}

int CHVOSyncMgr::ReloadUnsucceededItem(const std::u16string&, int32_t) {
  LogNotAvailable(u"ReloadUnsucceededItem");
  return BUILD_LISTING_FAILED;
}

int CHVOSyncMgr::_ReloadServerSideUnsucceededList() {
  LogNotAvailable(u"_ReloadServerSideUnsucceededList");
  return BUILD_FAILURE_LIST;
}

int CHVOSyncMgr::_RequestUpdateFolderFromServer(UpdateFolderSet&, uint32_t, uint32_t, int64_t&, int32_t& anyEntry) {
  LogNotAvailable(u"_RequestUpdateFolderFromServer");
  anyEntry = 0;
  return BUILD_NO_UPDATE_LIST;
}

void CHVOSyncMgr::_UpdateServerFetchDataTimeOnDB() { LogNotAvailable(u"_UpdateServerFetchDataTimeOnDB"); }

void CHVOSyncMgr::RefreshRootSpecialFolders() { LogNotAvailable(u"RefreshRootSpecialFolders"); }

void CHVOSyncMgr::RefreshRootSpecialFolder(const std::u16string&) { LogNotAvailable(u"RefreshRootSpecialFolder"); }
