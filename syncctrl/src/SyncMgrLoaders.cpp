// The tree loaders: the database log, folder listings, the update list and
// the server-side reloads.
//
// Everything here runs on the root's sync thread. Changes to the tree are
// made under the tree lock held exclusive, one row or one listing entry at a
// time; listing requests, provider calls and file locks are made outside it.
#include <cstring>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "DebugTrace.h"
#include "FindFile.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "LocalFileHelpers.h"
#include "LogManager.h"
#include "PathUtil.h"
#include "PerformanceLog.h"
#include "PlistConfig.h"
#include "RefusedFolders.h"
#include "RegistryAccess.h"
#include "ServerRecordLogger.h"
#include "SpecialFolders.h"
#include "SyncLogInfo.h"
#include "SyncMgrInternal.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "VeskLogger.h"
#include "plat/errors.h"
#include "plat/file.h"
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

// True while the file-count record takes lines (a line is made only then).
bool FileCountTaken() {
  const ServerRecordLogger& r = ServerRecordLogger::Instance();
  return r.IsFileCountEnabled() && r.IsCountRunning();
}


// The part after the last "\" or "/" (the whole text without either), as a
// view into the path.
std::u16string_view NameOf(std::u16string_view path) {
  size_t start = path.size();
  while (start > 0 && path[start - 1] != u'\\' && path[start - 1] != u'/') --start;
  return path.substr(start);
}

// Everything before the last "\" ("\" when that is empty), as a view into
// the path.
std::u16string_view ParentOf(std::u16string_view path) {
  size_t cut = path.rfind(u'\\');
  if (cut == std::u16string_view::npos || cut == 0) return u"\\";
  return path.substr(0, cut);
}

std::u16string LastComponent(std::u16string_view path) { return std::u16string(NameOf(path)); }

std::u16string ParentRelativePath(std::u16string_view path) { return std::u16string(ParentOf(path)); }

// The file of a row is not on the disk (where the disk holds the sync
// folder: a drive-mode path is answered by the server).
bool GoneFromTheDisk(const std::u16string& local) {
  return !IsDriveModePath(local.c_str()) && !plat::PathFileExists(ToShortPathName(local));
}

bool IsRootPath(std::u16string_view path) { return path.empty() || path == u"\\" || path == u"/"; }

// The folder item of a relative path ("\" the root); null when some
// component is missing or names a file.
CMergeDir* FolderOf(CMergeRootDir* root, std::u16string_view path) {
  if (!root) return nullptr;
  if (IsRootPath(path)) return root;
  return root->FindDir(path);
}

// A folder below `parent` without a log side, as the row of a folder on the
// failure list leaves it when it goes alone (found, or added without one).
CMergeDir* RowlessSubDir(CMergeDir* parent, std::u16string_view name) {
  CMergeDir* dir = parent->FindSubDir(name);
  if (!dir && !parent->FindSubFile(name) && (dir = parent->AddSubDir(name, 0, CMergeBase::kSourceLog, u"")))
    dir->SetExistsIn(CMergeBase::kSourceLog, false);
  return dir;
}

// The folder of a relative path, each folder missing on the way added
// without a log side; null where a file stands on the way.
CMergeDir* RowlessFolderChain(CMergeRootDir* root, std::u16string_view path) {
  if (!root) return nullptr;
  CMergeDir* dir = root;
  size_t at = 0;
  while (dir && at < path.size()) {
    if (path[at] == u'\\') {
      ++at;
      continue;
    }
    size_t end = path.find(u'\\', at);
    if (end == std::u16string_view::npos) end = path.size();
    dir = RowlessSubDir(dir, path.substr(at, end - at));
    at = end;
  }
  return dir;
}

// The parent folder of the database pass's last row, looked up again only
// for another parent path or when some tree changed since the pass's last
// change (the rows come ordered by file_name, so the rows of one folder
// follow one another). A row's own change touches only the parent's
// children, never the parent. Used under the tree lock.
class ParentMemo {
 public:
  explicit ParentMemo(CMergeRootDir* root) : m_root(root) {}
  CMergeDir* Find(std::u16string_view parentPath) {
    if (m_dir && m_at == MergeChangeCount() && SamePath(parentPath)) return m_dir;
    m_dir = FolderOf(m_root, parentPath);
    m_path.assign(parentPath);
    return m_dir;
  }
  // After the row's change, still under the tree lock.
  void Settle() { m_at = MergeChangeCount(); }

 private:
  bool SamePath(std::u16string_view path) const {
    return path.size() == m_path.size() && std::memcmp(path.data(), m_path.data(), path.size() * sizeof(char16_t)) == 0;
  }

  CMergeRootDir* m_root;
  CMergeDir* m_dir = nullptr;
  std::u16string m_path;
  uint64_t m_at = 0;
};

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
  ParentMemo parents(root);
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
    // A row that failed to sync is not trusted: its item is weighed again
    // from the disk and the server. Not the row of an item gone from its
    // place here (the user deleted it or moved it away, with its folder or
    // alone, and the watcher had not told it yet), file or folder: the row
    // holds the version last in sync (a failure's booking keeps it), which
    // tells the server's copy for the one this side had, so that the delete
    // or the move is carried out, and another client's version this side
    // never saw for one that comes down. Dropped, the server's copy looked
    // new and came back at the old place; a folder deleted here was kept
    // on the server for it, and came back here (a folder listed by a failed
    // read of the personal root, or of any folder above it, lost its row so).
    // A folder's row on the disk goes alone, not with the rows below it:
    // the folder stays in the tree without it, so that what lies below is
    // weighed each by its own row. Its state is the icon of a failure below
    // it, which every folder above the failure carries, and dropped with
    // its branch (the rows below then without a parent), a folder whose
    // listing once failed (the personal root, reloaded while the network was
    // cut) took what the whole branch knew along: moves made meanwhile came
    // back as copies at the old place, deletes came back.
    // The rows of an item whose server move is owed carry the failed mark
    // and its new place is in the failure list for a start alone: a tree
    // built again while the move is owed keeps them (dropped, the item was
    // taken for one the server lacked and went up anew beside its copy).
    if (row->sync_state != 0 && _IsInUnsucceededList(failed, row->relative_path) &&
        !IsAtOrBelowOwedMove(row->relative_path) && !GoneFromTheDisk(row->file_name)) {
      if (!row->dir_flag) {
        db->DelSyncInfo(row->file_name.c_str(), row->dir_flag);
        continue;
      }
      db->DelSyncInfo(row->file_name.c_str(), 0);
      std::unique_lock<std::shared_mutex> tree;
      if (root) tree = std::unique_lock<std::shared_mutex>(root->TreeLock());
      if (CMergeDir* parent = parents.Find(ParentOf(row->relative_path))) {
        RowlessSubDir(parent, NameOf(row->file_name));
        parents.Settle();
      }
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
    const std::u16string_view parentPath = ParentOf(row->relative_path);
    {
      std::unique_lock<std::shared_mutex> tree;
      if (root) tree = std::unique_lock<std::shared_mutex>(root->TreeLock());
      CMergeDir* parent = parents.Find(parentPath);
      // A parent on the failure list whose row an earlier pass dropped (its
      // folder goes alone, above): the folder stands in the tree without a
      // log side as that pass left it, and the row goes into it. Dropped as
      // a row without a parent, every row below such a folder went in the
      // next pass (the full build after a selective one, a retry, the next
      // rebuild), a whole branch when the folder was the personal root: what
      // the user had moved or deleted here came back from the server as new.
      if (!parent && _IsInUnsucceededList(failed, std::u16string(parentPath))) {
        parent = RowlessFolderChain(root, parentPath);
        if (parent) parents.Settle();
      }
      if (parent) {
        if (row->dir_flag) {
          ++folders;
          _AddDirFromLog(parent, *row, selective);
        } else {
          ++files;
          _AddFileFromLog(parent, *row, selective);
        }
        parents.Settle();
        continue;
      }
    }
    Record(LogCategoryBuildTreeLoadDB, LogLevelWarning,
           FormatWString(u"delete abnormal data in DB,path:%s,key:%s \r\n", row->relative_path.c_str(),
                         row->file_resourcekey.c_str()));
    db->DelSyncInfo(row->file_name.c_str(), row->dir_flag);
    abnormal = true;
    ++dropped;
    if (!_IsInUnsucceededList(failed, row->relative_path)) BookFailurePath(std::u16string(parentPath));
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
  const std::u16string_view name = NameOf(row.file_name);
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
  const std::u16string_view name = NameOf(row.file_name);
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
  // The child path (the folder's path, "\", the name) is made only where a
  // file needs it.
  void TakeFile(CMergeDir* node, const std::u16string& name, const std::u16string& path, const SYNC_FIND_DATA& r);
  void TakeFolder(CMergeDir* node, const std::u16string& name, const std::u16string& childPath,
                  const SYNC_FIND_DATA& r, int32_t& count, bool& error);
  int32_t Side() const { return source == CMergeBase::kSourceServer ? CMergeBase::kSideServer : CMergeBase::kSideLocal; }
  // A server entry naming the key of an item whose move or rename is owed
  // names that item at the place the server still has it until the move
  // lands: the item standing here at its new place, or null.
  CMergeBase* OwedMovedItemNamed(CMergeDir* node, const std::u16string& name, const SYNC_FIND_DATA& r) const;
  // That item takes the entry as its server side (or, with no entry, the
  // version its rows hold: the listing of its new folder, which does not
  // name it yet), and a listing going down is made of its own content.
  void TakeOwedMovedItem(CMergeBase* item, const std::u16string& key, const SYNC_FIND_DATA* r, int32_t& count,
                         bool& error);
};

CMergeBase* FolderLister::OwedMovedItemNamed(CMergeDir* node, const std::u16string& name,
                                             const SYNC_FIND_DATA& r) const {
  if (source != CMergeBase::kSourceServer || r.resourceKey.empty() || mgr.m_owedMoves.empty()) return nullptr;
  CMergeBase* item = mgr.OwedMovedItemOf(r.resourceKey);
  if (!item || (item->GetParent() == node && item->GetName() == name)) return nullptr;
  return item;
}

void FolderLister::TakeOwedMovedItem(CMergeBase* item, const std::u16string& key, const SYNC_FIND_DATA* r,
                                     int32_t& count, bool& error) {
  CMergeRootDir* root = mgr.m_pMergeRoot.get();
  {
    std::unique_lock<std::shared_mutex> tree(root->TreeLock());
    if (!r && item->GetServerResourceKey().empty()) item->StoreServerResourceKey(key);
    if (item->IsDir()) {
      auto* dir = static_cast<CMergeDir*>(item);
      CMergeDir* parent = dir->GetParent();
      if (r)
        dir->UpdateSubDirSource(parent ? parent->GetRelativePathField() : std::u16string(), dir->GetName(),
                                static_cast<int64_t>(r->findData.last_write_time.value()), source, r->resourceKey,
                                root);
      else
        dir->SetExistsIn(source, true);
    } else {
      auto* file = static_cast<CMergeFile*>(item);
      if (r) {
        const plat::FileTime written = r->findData.last_write_time.value();
        plat::FileTime local = written;
        if (!plat::FileTimeToLocalFileTime(written, &local)) local = written;
        file->UpdateSource(file->GetName(), static_cast<int64_t>(r->findData.size()), static_cast<int64_t>(local),
                           source, r->resourceKey, r->stateBits, root);
      } else {
        file->SetSourceTimes(file->GetSize(CMergeBase::kSourceLog), file->GetSourceStamp(CMergeBase::kSourceLog),
                             source);
      }
    }
  }
  if (r) item->SetFileExtraInfo(r->extraInfo, Side());
  Log(LogLevelInfo, u": _LoadSubFileList|its move owed, listed as the item at its new place|" + item->GetRelativePath());
  if (!recursive || !item->IsDir()) return;
  char16_t buffer[1024];
  if (!item->FormatServerPath(buffer, 1024)) return;
  const int sub = List(static_cast<CMergeDir*>(item), buffer, 0);
  if (sub == kListNetworkFailed || sub == kListLocalFailed)
    error = true;
  else if (sub != kListCancelled)
    count += sub;
}

void FolderLister::TakeFile(CMergeDir* node, const std::u16string& name, const std::u16string& path,
                            const SYNC_FIND_DATA& r) {
  CMergeRootDir* root = mgr.m_pMergeRoot.get();
  const plat::FileTime written = r.findData.last_write_time.value();
  plat::FileTime local = written;
  if (!plat::FileTimeToLocalFileTime(written, &local)) local = written;
  const int64_t value = static_cast<int64_t>(local);
  const int64_t size = static_cast<int64_t>(r.findData.size());
  const bool locked = (r.stateBits & kItemFlagLocked) != 0;
  const bool server = source == CMergeBase::kSourceServer;
  if (CMergeBase* owed = OwedMovedItemNamed(node, name, r)) {
    int32_t count = 0;
    bool error = false;
    TakeOwedMovedItem(owed, r.resourceKey, &r, count, error);
    return;
  }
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
  const auto childPath = [&] { return path + u"\\" + name; };
  if (existed && locked) mgr.m_fileLocker.Lock(server ? file->GetLocalPath() : childPath());
  if (server || resync) file->SetFileExtraInfo(r.extraInfo, Side());
  if (resync && !server) Hybrid().ReClearItemSyncFailed(childPath());
}

void FolderLister::TakeFolder(CMergeDir* node, const std::u16string& name, const std::u16string& childPath,
                              const SYNC_FIND_DATA& r, int32_t& count, bool& error) {
  CMergeRootDir* root = mgr.m_pMergeRoot.get();
  const bool server = source == CMergeBase::kSourceServer;
  if (!resync && server && !r.errorText.empty() && mgr.m_spFoldNotPermission &&
      mgr.m_spFoldNotPermission->Add(childPath, r.errorText))
    FileCount(FormatWString(u"add error Dir<%s> in map \r\n", childPath.c_str()));
  if (CMergeBase* owed = OwedMovedItemNamed(node, name, r)) {
    TakeOwedMovedItem(owed, r.resourceKey, &r, count, error);
    return;
  }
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
  option.bareDots = true;  // "." and ".." are never taken: nothing of them is read
  // Of a local entry the tree takes its name, kind, size and write time
  // alone: its attribute record is not read.
  option.kindsSizesAndTimes = true;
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
    std::u16string name;  // one buffer for the names of the listing
    for (;;) {
      if (Closing()) break;  // the run state, read once per entry
      name.assign(record.findData.file_name);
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
        if (!isDir)
          TakeFile(node, name, path, record);
        else
          TakeFolder(node, name, path + u"\\" + name, record, count, error);
      }
      if (isDir && skip) {
        std::unique_lock<std::shared_mutex> tree(root->TreeLock());
        node->SetChildListStale(true);
      }
      if (error) break;  // a descended folder failed
      // The local iterator writes the find data alone: the rest of the
      // record stays as it was reset.
      if (option.kind != kFindLocal) record.Reset();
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
  // An item moved here whose move the server has not taken yet is not
  // named by the listing of its new folder; it stands on the server still
  // (taken for gone there, a synced folder went up anew, or was deleted
  // here).
  if (server && opened && !error && !Closing() && !mgr.m_owedMoves.empty()) {
    std::vector<std::pair<CMergeBase*, std::u16string>> owed;
    node->ForEachChild([&](CMergeBase* child) {
      if (child->ExistsIn(CMergeBase::kSourceServer)) return;
      std::u16string key = child->GetServerResourceKey();
      if (key.empty())
        if (auto record = child->GetFileExtraInfo(CMergeBase::kSideServer)) key = record->resourceKey;
      if (key.empty()) key = child->GetLogResourceKey();
      if (mgr.OwedMovedItemOf(key) == child) owed.emplace_back(child, key);
    });
    for (const auto& [child, key] : owed) TakeOwedMovedItem(child, key, nullptr, count, error);
  }
  if (FileCountTaken())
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

// ---- the update list and the selective build's requests ------------------------------

namespace {

void ServerRecord(const std::u16string& text) { ServerRecordLogger::Instance().AppendServerRecord(text); }

void UpdateLog(int32_t level, const std::u16string& text) { WriteLog(LogCategoryBuildTreeUpdateList, level, text); }

constexpr char16_t kPersonalRootPath[] = u"/. Personal_Root";

// Adds a request entry unless one covers its path already; the entries
// below it go.
void AddCoveredRequest(RequestFolderList& requests, const std::pair<std::u16string, std::u16string>& entry) {
  for (const auto& e : requests) {
    int rel = IsPathUnder(entry.first, e.first);
    if (rel == kPathSame || rel == kPathUnderBase) return;
  }
  requests.remove_if([&](const auto& e) { return IsPathUnder(e.first, entry.first) == kPathUnderBase; });
  requests.push_back(entry);
}

// Texts ordered without regard to case.
struct NoCaseLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const {
    return plat::ToLower(a) < plat::ToLower(b);
  }
};

}  // namespace

int CHVOSyncMgr::_LoadingServerSideUpdateFolderListV2() {
  UpdateLog(LogLevelInfo, u": _LoadingServerSideUpdateFolderListV2 begin");
  UpdateFolderSet updates;
  SyncFileTime base{};
  const std::u16string rootPath = m_pMergeRoot ? m_pMergeRoot->GetLocalRootPath() : std::u16string(m_szLocalRootPath);
  int32_t err = m_pSyncLogInfo ? m_pSyncLogInfo->GetServerTimeFromSyncConfig(rootPath.c_str(), base) : kDbNotOpen;
  if (err != 0) {
    // Without a readable base time there is nothing to ask since: the run
    // falls back to the full build as for a root never fetched.
    DebugTrace(u"GetServerTimeFromSyncConfig failed <%d> <%s>", err, rootPath.c_str());
    WriteLog(LogCategoryBuildTreeUpdateList, LogLevelError,
             FormatWString(u"Failed to read update_base_time of the sync config (%d) <%s>", err, rootPath.c_str()));
    return BUILD_NO_UPDATE_LIST;
  }
  if (base.high == 0 && base.low == 0) {
    FileCount(u"update_base_time is '0:0'. skip quick merge sync\r\n");
    return BUILD_NO_UPDATE_LIST;
  }
  int64_t fetched = 0;
  int32_t any = 0;
  int ret = _RequestUpdateFolderFromServer(updates, base.high, base.low, fetched, any);
  if (ret == BUILD_CLOSING) return BUILD_CLOSING;
  if (ret != 0) {
    FileCount(FormatWString(u"[updatelist]Folder _RequestUpdateFolderFromServer fail(%d)\r\n", ret));
    return ret;
  }
  m_ftUpdateListTime.store(fetched);
  ret = _ApplyUpdateFolderList(updates);
  if (ret == BUILD_CLOSING) return BUILD_CLOSING;
  if (!updates.empty()) {
    std::u16string paths;
    for (const auto& e : updates) paths += e.second.resourceName + u"|";
    FileCount(FormatWString(u"Update list not fit in Build Tree. Data have risk. ChangeFolder:%s\r\n", paths.c_str()));
    ret = BUILD_NEED_FULL;
  }
  UpdateLog(LogLevelInfo, u": _LoadingServerSideUpdateFolderListV2 end");
  return ret;
}

int CHVOSyncMgr::_ApplyUpdateFolderList(UpdateFolderSet& updates) {
  CMergeRootDir* root = m_pMergeRoot.get();
  if (updates.empty() || !root) return BUILD_OK;
  if (_TakeRootFromUpdateList(root, updates)) {
    FileCount(u"the changed folder 'Root'\r\n");
    {
      std::unique_lock<std::shared_mutex> tree(root->TreeLock());
      root->ClearSourceRecursive(CMergeBase::kSourceServer, true);
    }
    int r = _ReloadSubItem(root, CMergeBase::kSourceServer, 0);
    if (r != 0) {
      if (r != BUILD_CLOSING) FileCount(FormatWString(u"Root _ReloadSubItem fail(%d)\r\n", r));
      return r;
    }
  }
  int r = _CheckSubItemUpdate(root, updates);
  if (r != 0 && r != BUILD_CLOSING)
    FileCount(FormatWString(u"[updatelist]Folder _CheckSubItemUpdate fail(%d) <%s>\r\n", r,
                            root->GetRelativePath().c_str()));
  return r;
}

bool CHVOSyncMgr::_TakeRootFromUpdateList(CMergeRootDir* root, UpdateFolderSet& updates) {
  if (!root) return false;
  auto it = updates.find(root->GetServerResourceKey());
  if (it == updates.end() || !root->ExistsIn(CMergeBase::kSourceServer)) return false;
  updates.erase(it);
  return true;
}

bool CHVOSyncMgr::_GetRequestFolderList(const int64_t& baseTime, SyncConfigSet& sharedFolders,
                                        RequestFolderList& requests, bool withoutShared) {
  auto& config = CSyncConfigManager::Instance();
  std::u16string log;
  const std::pair<std::u16string, std::u16string> personal{kPersonalRootPath, kPersonalRootKey};
  if (config.HasSingleSelectedConfig()) {
    if (config.IsWholeDriveSelected()) {
      AddCoveredRequest(requests, personal);
    } else {
      SyncConfigSet entries;
      config.CollectConfigEntries(entries);
      if (withoutShared)
        for (auto it = entries.begin(); it != entries.end();)
          it = BeginsWithNoCase(it->strServerPath, kSharedFolderPrefix) ? entries.erase(it) : std::next(it);
      for (const auto& e : entries) {
        log += FormatWString(u"selected folder(%s)\r\n", e.strServerPath.c_str());
        const std::u16string& path = e.strServerPath;
        static constexpr std::u16string_view kLoose = u"<FileNotInFold>";
        const size_t loose = path.rfind(kLoose);
        if (e.strResourceKey == u"filenotinfold") {
          AddCoveredRequest(requests, personal);
        } else if (path.size() > 14 && loose != std::u16string::npos && loose + kLoose.size() != path.size()) {
          // Selected inside the loose files of a folder: ask about that folder.
          std::u16string local = path;
          for (auto& c : local)
            if (c == u'/') c = u'\\';
          std::u16string folder = ParentRelativePath(local);
          for (size_t at; (at = folder.find(kLoose)) != std::u16string::npos;) {
            size_t from = at > 0 && (folder[at - 1] == u'\\' || folder[at - 1] == u'/') ? at - 1 : at;
            folder.erase(from, at + kLoose.size() - from);
          }
          CMergeDir* dir = FolderOf(m_pMergeRoot.get(), folder);
          if (dir) {
            std::u16string serverPath = dir->GetServerPath();
            for (auto& c : serverPath)
              if (c == u'\\') c = u'/';
            AddCoveredRequest(requests, {serverPath, dir->GetServerResourceKey()});
          } else {
            log += FormatWString(u"selected folder(%s) is not exist\r\n", folder.c_str());
          }
        } else if (!plat::EqualsNoCase(e.strResourceKey, u"sharedroot")) {
          AddCoveredRequest(requests, {path, e.strResourceKey});
        } else {
          std::vector<SharingOwnerFolderInfo> roots;
          if (!m_spSockMgr || m_spSockMgr->GetSharedRootFolderList(roots) != 0) {
            log += u"_GetRequestFolderList->HVOGetSharedRootFolderList Fail\r\n";
            ServerRecord(log);
            entries.clear();
            return false;
          }
          const plat::FileTimeRecord base = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(baseTime));
          for (const auto& r : roots) {
            const plat::FileTimeRecord modified = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(r.modifyTime));
            if (CompareFileTimeToSecond(&modified, &base) > 0)
              sharedFolders.insert({r.resourceKey, r.name, {}});
            else
              AddCoveredRequest(requests, {u"/. Shared_folder/" + r.name, r.resourceKey});
          }
          sharedFolders.insert({e.strResourceKey, u". Shared_folder", {}});
        }
      }
    }
  }
  ServerRecord(log);
  return true;
}

int CHVOSyncMgr::_CheckSubItemUpdate(CMergeDir* folder, UpdateFolderSet& updates) {
  auto closing = [&] { return m_nRunState.load() == SYNC_STATE_CLOSE; };
  if (closing()) return BUILD_CLOSING;
  if (!folder) return BUILD_OK;
  std::vector<CMergeDir*> children;
  folder->ForEachChild([&](CMergeBase* c) {
    if (c->IsDir()) children.push_back(static_cast<CMergeDir*>(c));
  });
  CMergeRootDir* root = m_pMergeRoot.get();
  for (CMergeDir* child : children) {
    if (closing()) return BUILD_CLOSING;
    auto it = updates.find(child->GetServerResourceKey());
    if (it != updates.end() && child->ExistsIn(CMergeBase::kSourceServer)) {
      updates.erase(it);
      ServerRecord(FormatWString(u"the changed folder %s\r\n", child->GetRelativePath().c_str()));
      bool isNew;
      {
        std::unique_lock<std::shared_mutex> tree(root->TreeLock());
        child->ClearSourceRecursive(CMergeBase::kSourceServer, false);
        isNew = !child->ExistsIn(CMergeBase::kSourceLocal) && !child->ExistsIn(CMergeBase::kSourceLog);
      }
      int r = _ReloadSubItem(child, CMergeBase::kSourceServer, isNew ? 1 : 0);
      if (!isNew && r == 0) {
        std::vector<CMergeDir*> below;
        child->ForEachChild([&](CMergeBase* c) {
          if (c->IsDir()) below.push_back(static_cast<CMergeDir*>(c));
        });
        for (CMergeDir* sub : below) {
          if (sub->GetServerResourceKey() == u"sharedroot" && !sub->ExistsIn(CMergeBase::kSourceServer)) {
            std::unique_lock<std::shared_mutex> tree(root->TreeLock());
            sub->ClearSourceRecursive(CMergeBase::kSourceServer, true);
          } else if (!sub->ExistsIn(CMergeBase::kSourceLocal) && !sub->ExistsIn(CMergeBase::kSourceLog)) {
            std::u16string text = u"when logout, other client move or rename:" + sub->GetRelativePath() + u". reload.";
            UpdateLog(LogLevelInfo, text);
            ServerRecord(text + u"\r\n");
            r = _ReloadSubItem(sub, CMergeBase::kSourceServer, 1);
          }
        }
      }
      if (r != 0) {
        ServerRecord(FormatWString(u"[updatelist]Folder _CheckSubItemUpdate fail(%d) <%s>\r\n", r,
                                   child->GetRelativePath().c_str()));
        return r;
      }
      if (isNew) return BUILD_OK;
    }
    if (updates.empty()) return BUILD_OK;
    int r = _CheckSubItemUpdate(child, updates);
    if (r != 0) {
      ServerRecord(FormatWString(u"[updatelist]Folder _CheckSubItemUpdate fail(%d) <%s>\r\n", r,
                                 child->GetRelativePath().c_str()));
      return r;
    }
  }
  return BUILD_OK;
}

void CHVOSyncMgr::ReadFileListFlag() {
  uint32_t flag = ReadRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"FileListFlag", 0);
  m_strFileListLabel = flag != 0 ? u"[Old File List API]" : u"[New File List API]";
}

// ---- server-side reloads ------------------------------------------------------------------

namespace {

std::u16string ReloadPath(CMergeDir* folder, int32_t source) {
  if (source != CMergeBase::kSourceServer) return folder->GetLocalPath();
  char16_t buffer[1024];
  folder->FormatServerPath(buffer, 1024);
  return buffer;
}

// The item of a relative path ("" or "\" the root); null when missing.
CMergeBase* ItemOf(CMergeRootDir* root, std::u16string_view path) {
  if (!root) return nullptr;
  if (IsRootPath(path)) return root;
  CMergeDir* parent = FolderOf(root, ParentRelativePath(path));
  return parent ? parent->FindChild(LastComponent(path)) : nullptr;
}

}  // namespace

int CHVOSyncMgr::_ReloadSubItem(CMergeDir* folder, int32_t source, int32_t recursive) {
  DebugTrace(u"Start");
  if (!folder) return BUILD_LISTING_FAILED;
  const std::u16string path = ReloadPath(folder, source);
  if (source == CMergeBase::kSourceServer) folder->GetFileExtraInfo(CMergeBase::kSideServer);
  const int r = _LoadSubFileList(folder, path, source, 0, 1, recursive, 0);
  if (r == kListNetworkFailed || r == kListLocalFailed) {
    WriteLog(LogCategoryBuildTree, LogLevelWarning, u"Failed to reload sub item list of" + path);
    return BUILD_LISTING_FAILED;
  }
  return r == kListCancelled ? BUILD_CLOSING : BUILD_OK;
}

int CHVOSyncMgr::_ReloadSubItemByManualSync(CMergeDir* folder, int32_t source, int32_t recursive,
                                            int32_t passThrough) {
  DebugTrace(u"CHVOSyncMgr::_ReloadSubItemByManualSync");
  if (!folder) return BUILD_LISTING_FAILED;
  RefreshRootSpecialFolders();
  const std::u16string path = ReloadPath(folder, source);
  if (source == CMergeBase::kSourceServer) folder->GetFileExtraInfo(CMergeBase::kSideServer);
  const int r = _LoadSubFileList(folder, path, source, 0, 1, recursive, passThrough, 1);
  if (r == kListNetworkFailed || r == kListLocalFailed) {
    WriteLog(LogCategoryBuildTree, LogLevelInfo, u"Failed to reload sub item list of: " + path);
    return BUILD_LISTING_FAILED;
  }
  return r == kListCancelled ? BUILD_CLOSING : BUILD_OK;
}

int CHVOSyncMgr::ReloadUnsucceededItem(const std::u16string& relativePath, int32_t recursive) {
  DebugTrace(u"Start <recusive: %d> <%s>", recursive, relativePath.c_str());
  CMergeRootDir* root = m_pMergeRoot.get();
  std::u16string report;
  auto finish = [&](int32_t level, int result) {
    WriteLog(LogCategoryBuildTreeUnsuccessList, level, report);
    FileCount(report);
    return result;
  };
  if (!root) return BUILD_FAILURE_LIST;
  auto onServer = [](CMergeBase* item) {
    return item->ExistsIn(CMergeBase::kSourceServer) || item->IsSameResourceAsRoot();
  };

  CMergeBase* item = ItemOf(root, relativePath);
  CMergeDir* anchor = nullptr;
  std::list<std::u16string> below;  // the components under the anchor, in order
  if (item && (item->ExistsIn(CMergeBase::kSourceServer) || IsRootPath(relativePath))) {
    anchor = item->IsDir() ? static_cast<CMergeDir*>(item) : item->GetParent();
  } else {
    size_t n = 0;
    for (char16_t c : relativePath) n += c == u'\\';
    std::u16string current = relativePath;
    CMergeDir* last = nullptr;
    bool found = false;
    for (size_t i = 0; i < n && !IsRootPath(current); ++i) {
      last = FolderOf(root, current);
      if (last && onServer(last)) {
        found = true;
        break;
      }
      below.push_front(LastComponent(current));
      current = ParentRelativePath(current);
    }
    if (!found) report += u"The item path is too long.\r\n";
    if (!last) {
      report += FormatWString(u"A parent of %s item isn't exist.\r\n", relativePath.c_str());
      return finish(LogLevelWarning, BUILD_FAILURE_LIST);
    }
    anchor = last;
  }

  CMergeDir* current = anchor;
  for (auto it = below.begin(); it != below.end(); ++it) {
    if (m_nRunState.load() == SYNC_STATE_CLOSE) return BUILD_CLOSING;
    int r = _ReloadSubItem(current, CMergeBase::kSourceServer, 0);
    if (r != 0) {
      report += u"get children item failed from server.\r\n";
      return finish(LogLevelWarning, r);
    }
    const std::u16string next = current->GetRelativePathField() + u"\\" + *it;
    CMergeBase* child = current->FindChild(*it);
    const bool more = std::next(it) != below.end();
    if (child && !child->IsDir()) {
      if (more) {
        report += FormatWString(u"get children of %s item failed from server. It's a file.\r\n", next.c_str());
        return finish(LogLevelWarning, BUILD_LISTING_FAILED);
      }
      if (child->ExistsIn(CMergeBase::kSourceServer)) return finish(LogLevelInfo, BUILD_OK);  // loaded with its folder
    }
    if (child && child->IsDir() && child->ExistsIn(CMergeBase::kSourceServer)) {
      current = static_cast<CMergeDir*>(child);
      continue;
    }
    report += FormatWString(u"Item  %s did not exist on server.\r\n", next.c_str());
    return finish(LogLevelInfo, BUILD_OK);
  }

  item = ItemOf(root, relativePath);
  if (!item || !onServer(current)) {
    report += FormatWString(u"Item %s did not exist on server\r\n", relativePath.c_str());
    return finish(LogLevelInfo, BUILD_OK);
  }
  if (item->IsDir() && onServer(item)) {
    auto* dir = static_cast<CMergeDir*>(item);
    {
      std::unique_lock<std::shared_mutex> tree(root->TreeLock());
      dir->ClearSourceRecursive(CMergeBase::kSourceServer, recursive != 0);
    }
    int r = _ReloadSubItem(dir, CMergeBase::kSourceServer, recursive);
    report += FormatWString(u"_ReloadSubItem(%s) bRecursively(%d)\r\n", relativePath.c_str(), recursive);
    if (r != 0) {
      report += FormatWString(u" call _ReloadSubItem %s failed.\r\n", relativePath.c_str());
      return finish(LogLevelWarning, r);
    }
    if (!recursive) {
      std::unique_lock<std::shared_mutex> tree(root->TreeLock());
      dir->ForEachChild([](CMergeBase* c) {
        if (c->IsDir() && !c->ExistsIn(CMergeBase::kSourceServer))
          static_cast<CMergeDir*>(c)->ClearSourceRecursive(CMergeBase::kSourceServer, true);
      });
    }
  }
  return finish(LogLevelInfo, BUILD_OK);
}

int CHVOSyncMgr::_ReloadServerSideUnsucceededList() {
  DebugTrace(u"Start");
  WriteLog(LogCategoryBuildTreeUnsuccessList, LogLevelInfo, u": _ReloadServerSideUnsucceededList begin");
  std::set<std::u16string> read;
  int r = _LoadUnsucceededListFromDB(read);
  if (r != 0) {
    if (r != BUILD_CLOSING) FileCount(u"***Failed to load a unsucceededList from DB.***\r\n");
    return r;
  }
  const std::set<std::u16string, NoCaseLess> paths(read.begin(), read.end());
  std::set<std::u16string, NoCaseLess> parents;
  for (const std::u16string& path : paths) {
    if (m_nRunState.load() == SYNC_STATE_CLOSE) return BUILD_CLOSING;
    const std::u16string parent = ParentRelativePath(path);
    if (!parents.count(parent)) {
      r = ReloadUnsucceededItem(parent, 0);
      if (r == BUILD_CLOSING) return BUILD_CLOSING;
      if (r != 0) {
        FileCount(u"Failed to load a unsucceededList from server. the failed path is: " + parent + u"\r\n");
        return r;
      }
      parents.insert(parent);
    }
    r = ReloadUnsucceededItem(path, 1);
    if (r == BUILD_CLOSING) return BUILD_CLOSING;
    if (r != 0) {
      FileCount(u"Failed to load a unsucceededList from server. the failed path is: " + path + u"\r\n");
      return r;
    }
  }
  if (m_pSyncLogInfo) m_pSyncLogInfo->SetFailureLogCheck();
  WriteLog(LogCategoryBuildTreeUnsuccessList, LogLevelInfo, u": _ReloadServerSideUnsucceededList end");
  return BUILD_OK;
}

int CHVOSyncMgr::_RequestUpdateFolderFromServer(UpdateFolderSet& updates, uint32_t baseHigh, uint32_t baseLow,
                                                int64_t& newBaseTime, int32_t& anyEntry) {
  anyEntry = 0;
  const bool sharedOnly = GetFullSyncSharedFolder() != 0;
  const int64_t base = static_cast<int64_t>((static_cast<uint64_t>(baseHigh) << 32) | baseLow);
  SyncConfigSet shared;
  RequestFolderList folders;
  if (!_GetRequestFolderList(base, shared, folders, sharedOnly)) return BUILD_NO_UPDATE_LIST;
  std::u16string report;
  bool first = true;
  for (const auto& [path, key] : folders) {
    if (m_nRunState.load() == SYNC_STATE_CLOSE) {
      FileCount(report);
      return BUILD_CLOSING;
    }
    report += FormatWString(
        u"the sync folder path(%s), the sync folder resourceKey(%s),updatelist baseTime ( % u: % u )\r\n",
        path.c_str(), key.c_str(), baseHigh, baseLow);
    int64_t fetched = 0;
    UpdateFolderSet entries;
    int32_t code = m_spSockMgr ? m_spSockMgr->RequestGetSyncUpdateList(path, key, base, fetched, entries) : 0x40002;
    UpdateLog(LogLevelInfo, u"Get Update List, path:" + path + u" resourcekey:" + key + u" ret:" + Dec(code));
    if (code != 0) {
      report += u"Last folder GetUpdateListByResourceKey failed\r\n";
      FileCount(report);
      return BUILD_NO_UPDATE_LIST;
    }
    for (const auto& e : entries) UpdateLog(LogLevelInfo, e.second.resourceName);
    if (!entries.empty()) anyEntry = 1;
    updates.insert(entries.begin(), entries.end());
    if (key != kPersonalRootKey) {
      for (const auto& e : entries) {
        if (!CSyncConfigManager::Instance().IsSharedFolderNameChanged(e.second.resourceName, e.second.resourceKey))
          continue;
        report += FormatWString(u"[Config folder Name Change]Change to original sync logic(%s) to (%s)",
                                LastComponent(e.second.resourceName).c_str(), e.second.resourceName.c_str());
        CVeskLogger::GetInstance().SendInfo(u"SYNC Failed:folder Name Change but resourceKey be same", false);
        FileCount(report);
        return BUILD_NEED_FULL;
      }
    }
    if (first) newBaseTime = fetched;
    first = false;
  }
  if (updates.size() > GetUpdateChangedCount()) {
    report += FormatWString(u"Update Folder num bigger than 100(%d),Change to full sync",
                            static_cast<int32_t>(updates.size()));
    FileCount(report);
    return BUILD_NEED_FULL;
  }
  FileCount(report);
  return BUILD_OK;
}

void CHVOSyncMgr::_UpdateServerFetchDataTimeOnDB() {
  if (m_nRunState.load() != 0 || m_bRerunDone.load() != 0) return;
  const int64_t value = m_bFullBuildDone.load() ? m_ftFullBuildServerTime.load() : m_ftUpdateListTime.load();
  if (value == 0 || !m_pSyncLogInfo) return;
  const std::u16string rootPath = m_pMergeRoot ? m_pMergeRoot->GetLocalRootPath() : std::u16string(m_szLocalRootPath);
  if (m_pSyncLogInfo->SetServerTimeToSyncConfig(rootPath.c_str(),
                                                 plat::FileTimeRecord::Of(static_cast<plat::FileTime>(value))) != 0)
    DebugTrace(u"Failed to update 'update_base_time' field on a sync config table.");
}

// ---- the two top levels of the root ---------------------------------------------------------

void CHVOSyncMgr::RefreshRootSpecialFolders() {
  const std::u16string rootPath = m_pMergeRoot ? m_pMergeRoot->GetLocalRootPath() : std::u16string(m_szLocalRootPath);
  const std::u16string pattern = FormatWString(u"%s\\*.*", rootPath.c_str());
  SYNC_FIND_DATA record;
  FIND_FILE_OPTION option;
  HVOFindHandle handle = HVOFindFirstFile(pattern.c_str(), record, option);
  if (handle == kInvalidFindHandle) return;
  do {
    const std::u16string name(record.findData.file_name);
    if (!plat::EqualsNoCase(name, u".") && !plat::EqualsNoCase(name, u"..")) RefreshRootSpecialFolder(name);
    record = SYNC_FIND_DATA();
  } while (HVOFindNextFile(handle, record));
  HVOFindClose(handle);
}

// The special folders found at the two top levels are held and given their
// icons (the guard keeps only the special ones).
void CHVOSyncMgr::RefreshRootSpecialFolder(const std::u16string& name) {
  CMergeRootDir* root = m_pMergeRoot.get();
  const std::u16string rootPath = root ? root->GetLocalRootPath() : std::u16string(m_szLocalRootPath);
  const std::u16string path = rootPath + u"\\" + name;
  SYNC_FIND_DATA identity;
  const uint32_t attributes = plat::GetFileAttributes(path);
  identity.findData.attributes = attributes == plat::kInvalidFileAttributes ? 0 : attributes;
  HVOGetLocalFileAttributes(path, identity);
  if (m_spSpecialFolderCtrl) m_spSpecialFolderCtrl->AddSpecialFolder(path, identity.extraInfo.number17);
  CMergeDir* folder = root ? root->FindSubDir(name) : nullptr;
  if (!folder) return;
  SYNC_FIND_DATA record;
  FIND_FILE_OPTION option;
  HVOFindHandle handle = HVOFindFirstFile((path + u"\\*.*").c_str(), record, option);
  if (handle == kInvalidFindHandle) return;
  do {
    const std::u16string entry(record.findData.file_name);
    if (!plat::EqualsNoCase(entry, u".") && !plat::EqualsNoCase(entry, u"..") &&
        !plat::EqualsNoCase(entry, u"desktop.ini")) {
      SYNC_FIND_DATA info;
      info.findData = record.findData;
      HVOGetLocalFileAttributes(path + u"\\" + entry, info);
      if (m_spSpecialFolderCtrl && (record.findData.attributes & plat::fattr::kDirectory) != 0)
        m_spSpecialFolderCtrl->AddSpecialFolder(path + u"\\" + entry, info.extraInfo.number17);
      if (CMergeBase* child = folder->FindChild(entry)) child->SetFileExtraInfo(info.extraInfo, CMergeBase::kSideLocal);
    }
    record = SYNC_FIND_DATA();
  } while (HVOFindNextFile(handle, record));
  HVOFindClose(handle);
}
