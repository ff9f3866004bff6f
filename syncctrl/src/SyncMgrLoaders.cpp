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

// A line of the file-count record alone.
void FileCount(const std::u16string& text) { ServerRecordLogger::Instance().AppendFileCount(text); }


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

namespace {

constexpr int32_t kListNetworkFailed = -1;
constexpr int32_t kListCancelled = -3;
constexpr int32_t kListLocalFailed = -4;

constexpr char16_t kSharedFolderPrefix[] = u"/. Shared_folder";  // 16 characters

bool IsDotName(std::u16string_view name) { return name == u"." || name == u".."; }

// A local path as compared with the sync root: without the long-path
// prefix and trailing separators.
std::u16string NormalisedLocalPath(std::u16string_view path) {
  if (path.substr(0, 4) == u"\\\\?\\") path.remove_prefix(4);
  while (path.size() > 1 && (path.back() == u'\\' || path.back() == u'/')) path.remove_suffix(1);
  return std::u16string(path);
}

bool BeginsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && plat::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// One listing, both forms: `resync` is the form of a user-requested resync.
struct FolderLister {
  CHVOSyncMgr& mgr;
  int32_t source, carried, serverListing, recursive, configuredRoot;
  bool resync;

  int32_t Category() const {
    return source == CMergeBase::kSourceLocal ? LogCategoryBuildTreeLocalList : LogCategoryBuildTreeServerList;
  }
  void Log(int32_t level, const std::u16string& text) const { WriteLog(Category(), level, text); }
  void Rec(int32_t level, const std::u16string& text) const { Record(Category(), level, text); }
  bool Closing() const { return mgr.m_nRunState.load() == SYNC_STATE_CLOSE; }
  HybridModule& Hybrid() const {
    return mgr.m_pMergeRoot ? mgr.m_pMergeRoot->Hybrid() : HybridModule::Instance();
  }

  int List(CMergeDir* node, const std::u16string& path, int32_t topLevel);
  void TakeFile(CMergeDir* node, const std::u16string& name, const std::u16string& childPath,
                const SYNC_FIND_DATA& r);
  void TakeFolder(CMergeDir* node, const std::u16string& name, const std::u16string& childPath,
                  const SYNC_FIND_DATA& r, int32_t& count, bool& error);
  int32_t Side() const { return source == CMergeBase::kSourceServer ? CMergeBase::kSideServer : CMergeBase::kSideLocal; }
};

void FolderLister::TakeFile(CMergeDir* node, const std::u16string& name, const std::u16string& childPath,
                            const SYNC_FIND_DATA& r) {
  CMergeRootDir* root = mgr.m_pMergeRoot.get();
  const plat::FileTime written = r.findData.last_write_time.value();
  plat::FileTime local = written;
  if (!plat::FileTimeToLocalFileTime(written, &local)) local = written;
  const int64_t value = static_cast<int64_t>(local);
  const int64_t size = static_cast<int64_t>(r.findData.size());
  const bool locked = (r.stateBits & kItemFlagLocked) != 0;
  const bool server = source == CMergeBase::kSourceServer;
  CMergeFile* file = nullptr;
  bool existed = false;
  {
    std::unique_lock<std::shared_mutex> tree(root->TreeLock());
    file = node->FindSubFile(name);
    existed = file != nullptr;
    if (file)
      file->UpdateSource(name, size, value, source, r.resourceKey, r.stateBits, root);
    else
      file = node->AddSubFile(name, size, value, source, r.resourceKey, r.stateBits);
    if (file && locked) file->SetLockOwner(r.lockUser);
    if (file && server && !r.lockUser.empty()) file->SetLockHolderName(r.lockUser);
  }
  if (!file) return;
  // Only a file the tree knew already is held against deletes and moves.
  if (existed && locked) mgr.m_fileLocker.Lock(server ? file->GetLocalPath() : childPath);
  if (server || resync) file->SetFileExtraInfo(r.extraInfo, Side());
  if (resync && !server) Hybrid().ReClearItemSyncFailed(childPath);
}

void FolderLister::TakeFolder(CMergeDir* node, const std::u16string& name, const std::u16string& childPath,
                              const SYNC_FIND_DATA& r, int32_t& count, bool& error) {
  CMergeRootDir* root = mgr.m_pMergeRoot.get();
  const bool server = source == CMergeBase::kSourceServer;
  if (!resync && server && !r.errorText.empty() && mgr.m_spFoldNotPermission &&
      mgr.m_spFoldNotPermission->Add(childPath, r.errorText))
    FileCount(FormatWString(u"add error Dir<%s> in map \r\n", childPath.c_str()));
  const int64_t value = static_cast<int64_t>(r.findData.last_write_time.value());
  CMergeDir* dir = nullptr;
  {
    std::unique_lock<std::shared_mutex> tree(root->TreeLock());
    dir = node->FindSubDir(name);
    if (dir)
      dir->UpdateSubDirSource(node->GetRelativePathField(), name, value, source, r.resourceKey, root);
    else
      dir = node->AddSubDir(name, value, source, r.resourceKey);
  }
  if (!dir) return;
  if (server || resync) dir->SetFileExtraInfo(r.extraInfo, Side());
  if (!recursive) return;
  const int sub = List(dir, childPath, 0);
  if (sub == kListNetworkFailed || sub == kListLocalFailed)
    error = true;
  else if (sub != kListCancelled)
    count += sub;
}

int FolderLister::List(CMergeDir* node, const std::u16string& path, int32_t topLevel) {
  if (!node) return 0;
  CMergeRootDir* root = mgr.m_pMergeRoot.get();
  const bool server = source == CMergeBase::kSourceServer;
  TraceScope scope(resync ? std::u16string() : PerformanceLog::BeginScope(u"_LoadSubFileList %s", path.c_str()));
  if (resync)
    Log(LogLevelInfo, u": _LoadSubFileList|path:" + path + u" begin");
  else
    Log(LogLevelInfo, u": _LoadSubFileList|path:" + path + u" begin| resouckeKey:" + node->GetServerResourceKey());
  const std::u16string pattern = path + u"\\*.*";

  FIND_FILE_OPTION option;
  option.kind = kFindLocal;
  if (server) {
    option.ownerKey = static_cast<uint64_t>(mgr.m_nSyncID);
    option.socketManager = mgr.m_spSockMgr;
    option.resourceKey = node->GetServerResourceKey();
    option.fullTree = recursive != 0;
    option.kind = serverListing == 1 ? kFindServer : kFindLocal;
    if (!resync && node->IsChildListStale()) {
      std::unique_lock<std::shared_mutex> tree(root->TreeLock());
      node->SetChildListStale(false);
    }
  }
  DebugTrace(u"Try to iterate at <%s>", pattern.c_str());

  // The configured-root listing: the server listing of the root is made of
  // the configured folders. Under FullSyncSharedFolder only those below the
  // shared container take part, and the root keeps no other entry.
  bool sharedOnly = false;
  SYNC_FIND_DATA record;
  HVOFindHandle handle = kInvalidFindHandle;
  {
    std::set<_SYNCCONFIG_INFO> entries;
    if (server && configuredRoot && (resync ? topLevel != 0 : node->IsSameResourceAsRoot())) {
      CSyncConfigManager::Instance().CollectConfigEntries(entries);
      if (resync) {
        for (const auto& e : entries) FileCount(u"Selected path: " + e.strServerPath + u"\r\n");
      } else if (GetFullSyncSharedFolder() != 0) {
        sharedOnly = true;
        for (auto it = entries.begin(); it != entries.end();)
          it = BeginsWithNoCase(it->strServerPath, kSharedFolderPrefix) ? std::next(it) : entries.erase(it);
      }
      handle = HVOFindFirstFileSelective(pattern.c_str(), record, option, reinterpret_cast<uintptr_t>(&entries));
    } else {
      handle = HVOFindFirstFile(pattern.c_str(), record, option);
    }
  }

  int32_t count = 0;
  int32_t direct = 0;
  bool error = false;
  const bool opened = handle != kInvalidFindHandle;
  if (!opened) {
    const uint32_t code = plat::LastError();
    Log(LogLevelInfo, u"Failed to call HVOFindFirstFile direction:" + Dec(source) + u"err: " + Dec(code) + u" : " +
                          pattern);
    Log(LogLevelWarning, u": FindFirstFile fail|findName:" + pattern + u"|error:" + Dec(code));
    FileCount(FormatWString(u"Failed to call HVOFindFirstFile (direction: %d) (err: %d) <%s> \r\n", source,
                            static_cast<int32_t>(code), pattern.c_str()));
    if (code == plat::err::kCancelled) return kListCancelled;
    if (code != plat::err::kFileNotFound && code != plat::err::kPathNotFound && code != plat::err::kAccessDenied) {
      Log(LogLevelWarning, u"Failed to call HVOFindFirstFile due to raise network error");
      error = true;
    }
    if (!Closing() && source == CMergeBase::kSourceLocal &&
        plat::EqualsNoCase(NormalisedLocalPath(path), NormalisedLocalPath(mgr.m_szLocalRootPath))) {
      FileCount(FormatWString(u"Failed to call HVOFindFirstFile ,error code:%ld \r\n",
                              static_cast<long>(plat::LastError())));
      return kListNetworkFailed;
    }
  }
  if (resync && source == CMergeBase::kSourceLocal) Hybrid().ReClearItemSyncFailed(path);

  if (opened && !error) {
    for (;;) {
      if (Closing()) break;  // the run state, read once per entry
      const std::u16string name(record.findData.file_name);
      const bool isDir = (record.findData.attributes & plat::fattr::kDirectory) != 0;
      const bool skip = record.noAccess != 0;
      bool taken = !skip && !(isDir && IsDotName(name));
      if (taken && sharedOnly && !BeginsWithNoCase(u"/" + name, kSharedFolderPrefix)) taken = false;
      if (taken && !IsValidMergeItemName(name)) {
        Log(LogLevelWarning, u": _LoadSubFileList|entry not taken, name unfit for a local path|folder:" + path +
                                 u"|name:" + name);
        taken = false;
      }
      if (taken) {
        ++count;
        ++direct;
        const std::u16string childPath = path + u"\\" + name;
        if (!isDir)
          TakeFile(node, name, childPath, record);
        else
          TakeFolder(node, name, childPath, record, count, error);
      }
      if (isDir && skip) {
        std::unique_lock<std::shared_mutex> tree(root->TreeLock());
        node->SetChildListStale(true);
      }
      if (error) break;  // a descended folder failed
      record = SYNC_FIND_DATA();
      if (!HVOFindNextFile(handle, record)) {
        const uint32_t code = plat::LastError();
        if (code != plat::err::kNoMoreFiles) {
          FileCount(FormatWString(u"Failed to call HVOFindNextFile ,error code:%ld \r\n", static_cast<long>(code)));
          error = true;
        }
        break;
      }
    }
  }
  FileCount(FormatWString(u"Foler(%d)Child(%d)AllSubChild(%d)bRecursive(%d)  <%s> \r\n", source, direct, count,
                          recursive, pattern.c_str()));
  if (opened) HVOFindClose(handle);

  int32_t result = count;
  if (error && !Closing()) {
    result = source == CMergeBase::kSourceLocal ? kListLocalFailed : kListNetworkFailed;
    Log(LogLevelWarning, u": _LoadSubFileList sync stage closed|tCountBefore" + Dec(count) + u"|tCountAfter" +
                             Dec(result));
  }
  if (resync)
    Log(LogLevelInfo, u": _LoadSubFileList|path:" + path + u" end|totalCount:" + Dec(result));
  else
    Log(LogLevelInfo, u": _LoadSubFileList|path:" + path + u" end   | totalCount:" + Dec(result));
  return result;
}

}  // namespace

int CHVOSyncMgr::_LoadSubFileList(CMergeDir* node, const std::u16string& path, int32_t direction, int32_t flag,
                                  int32_t listingMode, int32_t recursive, int32_t selectedOnly) {
  FolderLister lister{*this, direction, flag, listingMode, recursive, selectedOnly, false};
  return lister.List(node, path, 0);
}

int CHVOSyncMgr::_LoadSubFileList(CMergeDir* node, const std::u16string& path, int32_t direction, int32_t flag,
                                  int32_t listingMode, int32_t recursive, int32_t selectedOnly, int32_t topLevel) {
  FolderLister lister{*this, direction, flag, listingMode, recursive, selectedOnly, true};
  return lister.List(node, path, topLevel);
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
