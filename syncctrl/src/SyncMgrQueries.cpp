// The queries and small operations of the sync manager the other phases,
// the controller, the download scheduler and the delete confirmation use.
#include <algorithm>

#include "DebugTrace.h"
#include "FindFile.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "LocalDeleteManager.h"
#include "LocalFileHelpers.h"
#include "MsgReceiver.h"
#include "PathUtil.h"
#include "PriorityJudger.h"
#include "SyncConfigManager.h"
#include "SyncFolderNames.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"
#include "plat/file.h"
#include "plat/time.h"
#include "plat/wcase.h"
#include "plat/window.h"

namespace {
// FreeSpaceSuffices takes this off the free bytes first, so a volume with this much or less free
// is refused even when nothing is needed.
constexpr uint64_t kFreeSpaceReserve = 104857600;  // 100 MiB

// Copies at most `capacity` - 1 units and the terminator.
template <size_t N>
void CopyField(char16_t (&field)[N], std::u16string_view text) {
  const size_t n = text.copy(field, N - 1);
  // The view's copy writes no terminator. It returns at most N - 1, so this index stays inside the
  // array and longer text is cut.
  field[n] = 0;
}
}  // namespace

std::u16string CHVOSyncMgr::GetSyncRootPath() { return std::u16string(m_szLocalRootPath); }

// A result of 0 (manager closed, no controller, no window or a refused post) means nothing took
// the message, so a caller that passed a record in wParam still owns it.
int CHVOSyncMgr::PostToReceiver(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (m_nRunState.load() == SYNC_STATE_CLOSE || !m_pCtrl) return 0;
  const plat::win::Hwnd hwnd = m_pCtrl->GetReceiverHwnd();
  if (!hwnd) return 0;
  return plat::win::PostMessage(hwnd, msg, wParam, lParam) ? 1 : 0;
}

void CHVOSyncMgr::ReportDeletedPath(const std::u16string& text) {
  if (!m_pCtrl) return;
  // Looked at before the record is made, so the setup mode is switched on even when the report
  // can't be posted.
  CheckOneDriveSetupDeleteText(text);
  auto* buffer = static_cast<char16_t*>(NewReceiverRecord(1024 * sizeof(char16_t)));
  if (!buffer) return;
  const size_t n = std::min<size_t>(text.size(), 1023);
  std::copy_n(text.data(), n, buffer);
  // Once posted, the record belongs to the message and must not be touched here again; it is freed
  // here only when the post failed.
  if (!PostToReceiver(kMsgSyncDeleteReport, reinterpret_cast<uintptr_t>(buffer), 0)) FreeReceiverRecord(buffer);
}

bool CHVOSyncMgr::FreeSpaceSuffices(uint64_t freeBytes, uint64_t needed) {
  // The first test keeps the unsigned subtraction from wrapping round to a huge number. With
  // 150000000 bytes free, 45142400 are left to use: a need of 45142400 passes, 45142401 does not.
  return freeBytes > kFreeSpaceReserve && freeBytes - kFreeSpaceReserve >= needed;
}

bool CHVOSyncMgr::HasEnoughFreeSpace(uint64_t needed) {
  if (!m_pMergeRoot) return false;
  uint64_t freeBytes = 0;
  if (!plat::GetDiskFreeSpaceEx(ToShortPathName(m_pMergeRoot->GetLocalRootPath()), &freeBytes, nullptr, nullptr)) {
    syncmgr::Collect(syncmgr::Format(u"Failed to get free space,error:%d", static_cast<int>(plat::LastError())));
    // A failed query counts as a full disk, so the answer is no.
    freeBytes = 0;
  }
  return FreeSpaceSuffices(freeBytes, needed);
}

// Null, folders and unlocked items answer false. The owner is asked from the server only while the
// item holds none, then kept on the item, so later calls compare without a request.
bool CHVOSyncMgr::IsLockedByOtherUser(CMergeBase* item) {
  if (!item || item->IsDir() || !item->IsLocked()) return false;
  if (item->GetLockOwner().empty() && m_spSockMgr)
    item->SetLockOwner(m_spSockMgr->GetLockInfo(item->GetServerResourceKey(), item->GetServerPath()));
  // Without a controller the user is empty, and a lock with a known owner then counts as another
  // user's.
  const std::u16string user = m_pCtrl ? std::u16string(m_pCtrl->GetUserId()) : std::u16string();
  return item->GetLockOwner() != user;
}

// The record is both question and answer: kind, fullPath and, for the server (kind 2), name and
// resourceKey choose what is looked up, and the found values are written over them. On false,
// those fields stay as given.
bool CHVOSyncMgr::GetItemInfo(stITEM_INFO& info) {
  SYNC_FIND_DATA record;
  FIND_FILE_OPTION option;
  std::u16string search;
  if (info.kind == 2) {
    option.kind = kFindServer;
    option.ownerKey = static_cast<uint64_t>(m_nSyncID);
    option.socketManager = m_spSockMgr;
    option.resourceKey = info.resourceKey;
    // A server search prefers name and falls back to fullPath when name is empty.
    search = info.name[0] ? std::u16string(info.name) : std::u16string(info.fullPath);
  } else {
    option.kind = kFindLocal;
    // The record takes the entry's kind, name, size and write time alone:
    // its attribute record is not read.
    option.kindsSizesAndTimes = true;
    search = info.fullPath;
  }
  HVOFindHandle h = HVOFindFirstFile(search.c_str(), record, option);
  if (h == kInvalidFindHandle) {
    DebugTrace(u"Failed to get an information of <%s>", search.c_str());
    // Keeps "the server did not answer" apart from "not there". ReloadFromBothSides and
    // ServerPlaceOfFolder depend on it, since an item taken as gone could be deleted locally.
    if (info.kind == 2 && record.listingFailed) info.requestFailed = 1;
    return false;
  }
  // The first match is the whole answer, and it is already in the record.
  HVOFindClose(h);
  info.isFolder = (record.findData.attributes & 0x10) ? 1 : 0;
  CopyField(info.name, std::u16string_view(record.findData.file_name).substr(0, 520));
  info.extraInfo = record.extraInfo;
  // A local find leaves the key the caller put in; it is not the found item's own.
  if (info.kind == 2) CopyField(info.resourceKey, std::u16string_view(record.resourceKey).substr(0, 519));
  // For a folder the time, size and flags are left as the caller had them.
  if (!info.isFolder) {
    plat::FileTime utc = (static_cast<uint64_t>(record.findData.last_write_time.high) << 32) |
                         record.findData.last_write_time.low;
    // Starts as the UTC value, so a conversion that fails without writing still leaves a usable
    // time.
    plat::FileTime local = utc;
    plat::FileTimeToLocalFileTime(utc, &local);
    info.lastWriteTime.low = static_cast<uint32_t>(local);
    info.lastWriteTime.high = static_cast<uint32_t>(local >> 32);
    info.size = record.findData.size();
    info.itemFlags = static_cast<int32_t>(record.stateBits);
  }
  return true;
}

bool CHVOSyncMgr::GetItemInfoOfJob(const JOB& job, stITEM_INFO& info) {
  const bool server = job.server != 0;
  // After a rename or move the item stands at its new path, so that is the one to look up.
  const std::u16string& path = (job.kind == kChangeRenamed || job.kind == kChangeMoved) ? job.new_path : job.path;
  // Joined without a separator: the job's path has to bring its own leading one.
  const std::u16string full = std::u16string(server ? m_szServerRootPath : m_szLocalRootPath) + path;
  CopyField(info.fullPath, full);
  info.kind = server ? 2 : 1;
  // GetItemInfo searches the server by name first, so the full path goes there; a successful find
  // replaces it with the found name.
  if (server) CopyField(info.name, full);
  return GetItemInfo(info);
}

// The parent must already be in the tree; otherwise nothing is added and null is returned. The new
// item is registered for one side only, and callers such as ReloadFromBothSides add the other
// through UpdateItemSource.
CMergeBase* CHVOSyncMgr::InsertSyncItem(const stITEM_INFO& info) {
  const int32_t source = info.kind == 2 ? CMergeBase::kSourceServer : CMergeBase::kSourceLocal;
  const std::u16string path = info.relativePath[0] ? std::u16string(info.relativePath) : std::u16string(info.fullPath);
  CMergeDir* parent = FindMergeItem(path, 0, source);
  if (!parent) {
    DebugTrace(u"Failed to find a parent of <%s> <location: %d>", path.c_str(), info.kind);
    return nullptr;
  }
  const std::u16string name = GetTextAfterLastSeparator(path);
  const int64_t time = (static_cast<int64_t>(info.lastWriteTime.high) << 32) | info.lastWriteTime.low;
  // Taken after the parent lookup and held for the insertion alone.
  std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
  if (info.isFolder) return parent->AddSubDir(name, time, source, u"");
  return parent->AddSubFile(name, static_cast<int64_t>(info.size), time, source, u"",
                            static_cast<uint32_t>(info.itemFlags));
}

// Compares by order, so the phase values must keep their sequence.
bool CHVOSyncMgr::IsBeforeMerge() { return m_ePhase.load() < SYNC_PHASE_MERGE; }

// Returns 1 while the merge has not begun and nothing can be said yet, 2 when a local change waits
// or an upload runs under the folder, 0 otherwise. The transfer list is asked only when the queue
// has nothing.
int CHVOSyncMgr::GetUploadState(const std::u16string& folder, std::vector<std::u16string>& paths) {
  if (IsBeforeMerge()) return 1;
  if (m_pJobQueue && m_pJobQueue->HasPendingLocalChange(folder, paths)) return 2;
  if (m_transFileList.HasUploadUnder(folder, paths)) return 2;
  return 0;
}

bool CHVOSyncMgr::IsInTransfer(const std::u16string& path) { return m_transFileList.Contains(path); }

bool CHVOSyncMgr::IsInTransfer(const CMergeBase& item) { return m_transFileList.Contains(item); }

bool CHVOSyncMgr::IsLocalDeletePending(const std::u16string& path) {
  // Pending deletes are looked up only while monitoring is off, as during
  // ApplyChangeInfoManualReloading.
  if (path.empty() || m_bMonitoring.load()) return false;
  return CLocalDeleteManager::Instance().IsPathPending(path);
}

bool CHVOSyncMgr::IsPriorityPath(const std::u16string& relativePath) {
  if (!m_spPriorityJudger) return false;
  return m_spPriorityJudger->IsPriorityItem(relativePath);
}

int CHVOSyncMgr::RemoveConvertedDelete(CMergeBase* item) {
  if (!item) return 0;
  const std::u16string path = item->GetRelativePath();
  for (auto it = m_vecConvertedDeletes.begin(); it != m_vecConvertedDeletes.end(); ++it) {
    if (plat::EqualsNoCase(*it, path)) {
      // Erasing invalidates the iterator, so the loop ends here; one call removes one entry at
      // most.
      m_vecConvertedDeletes.erase(it);
      return 1;
    }
  }
  return 0;
}

int CHVOSyncMgr::GetReadyCount() {
  std::lock_guard<std::mutex> g(m_onDemandLock);
  int count = 0;
  for (const auto& entry : m_onDemandPaths)
    if (!IsOfficeTempFileName(GetTextAfterLastSeparator(entry.first))) ++count;
  return count;
}

bool CHVOSyncMgr::IsEmptyFolder(const std::u16string& folder) {
  plat::FindData fd;
  plat::FindHandle find = plat::FindHandle::First(ToShortPathName(folder + u"\\*"), &fd);
  // A search that can't start, as for a missing folder, is answered as empty.
  if (!find) return true;
  do {
    const std::u16string_view name = fd.file_name;
    if (name == u"." || name == u".." || name == u"desktop.ini") continue;
    return false;
  } while (find.Next(&fd));
  return true;
}

// Marks and reports everything below the folder, each parent before its own children; the folder
// itself is left to the caller.
void CHVOSyncMgr::MarkChildrenFailed(CMergeDir* folder) {
  if (!folder) return;
  std::vector<CMergeBase*> children;
  folder->ForEachChild([&](CMergeBase* child) { children.push_back(child); });
  for (CMergeBase* child : children) {
    // Read before the state changes, so that the report names the action that was planned.
    const SCHEDULE schedule = child->GetSchedule();
    // A child that had failed already keeps its state but is still reported, and its own children
    // are still visited.
    if (child->GetSyncState() != FILE_SYNC_FAIL) {
      if (child->IsDir())
        UpdateDirSyncStateAndStatistics(static_cast<CMergeDir*>(child), FILE_SYNC_FAIL, schedule);
      else
        UpdateFileSyncStateAndStatistics(static_cast<CMergeFile*>(child), FILE_SYNC_FAIL, schedule);
    }
    ReportSyncResult(child->GetRelativePath(), child->IsDir() ? 1 : 0, schedule, SYNC_RES_PARENT_NOT_EXIST, 0, 0,
                     nullptr);
    if (child->IsDir()) MarkChildrenFailed(static_cast<CMergeDir*>(child));
  }
}

// A folder just made on the server: what failed below it for want of it
// (marked failed with it, or refused while it was missing there) is decided
// again, so that the actions after the folder's carry it out. Only what is
// new here waits for the folder (an item known to the log or the server
// failed for reasons of its own, and a folder made anew on the server
// lists nothing of it). A sub-folder is decided alone: its own creation
// does the same for what it holds.
void CHVOSyncMgr::RetryChildrenOfCreatedFolder(CMergeDir* folder) {
  if (!folder) return;
  // Gathered first because DropItem may take a child out of the folder, which must not happen
  // during the walk.
  std::vector<CMergeBase*> failed;
  folder->ForEachChild([&](CMergeBase* child) {
    if (child->GetSyncState() == FILE_SYNC_FAIL && child->ExistsIn(CMergeBase::kSourceLocal) &&
        !child->ExistsIn(CMergeBase::kSourceLog) && !child->ExistsIn(CMergeBase::kSourceServer))
      failed.push_back(child);
  });
  for (CMergeBase* child : failed) {
    if (m_nRunState.load() == SYNC_STATE_CLOSE) return;
    if (!DetermineItemState(child, 0)) DropItem(child);
  }
}

// Orders paths by lower-cased units, a prefix before the longer path. "\Docs" and "\docs" are
// neither less than the other, so an ordered container holds them as one key.
bool LowerCasePathLess::operator()(const std::u16string& a, const std::u16string& b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = plat::ToLowerUnit(a[i]);
    const char16_t y = plat::ToLowerUnit(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

void CheckOneDriveSetupDeleteText(const std::u16string& text) {
  // The marker searched for next has 14 units, so shorter text can't hold it.
  if (text.size() <= 13) return;
  if (text.find(u"Client Delete:") == std::u16string::npos) return;
  // The text is lower-cased for this search, so the literal must stay in lower case.
  if (plat::ToLower(text).find(u"process: onedrivesetup.exe") == std::u16string::npos) return;
  CLocalDeleteManager::Instance().SetOneDriveSetupMode(1);
}

std::u16string GetTextAfterLastSeparator(std::u16string_view path) {
  size_t at = path.find_last_of(u"/\\");
  // "a\b/c.txt" gives "c.txt"; a path ending in a separator gives an empty string, and one without
  // any comes back whole.
  return std::u16string(at == std::u16string_view::npos ? path : path.substr(at + 1));
}

int HVOSyncUtil::SHRemoveFile(CSyncLogInfo* db, const std::u16string& path) {
  const std::u16string single = CSyncConfigManager::Instance().GetSingleConfigPath();
  if (!single.empty() && plat::EqualsNoCase(path, single)) {
    // For the single configured path only the contents go; the folder itself stays.
    EmptyFolderContents(path.c_str());
  } else {
    const int32_t rc = RecycleItem(ToShortPathName(path));
    // A zero return code is not enough: the path must also be gone, or the fallback below runs.
    if (rc != 0 || plat::PathFileExists(ToShortPathName(path))) {
      CVeskLogger::GetInstance().SendText(
          syncmgr::Format(u"HVOSyncUtil::SHRemoveFile failed (retCode=%d) filePath:", static_cast<int>(rc)) + path,
          5, 1);
      const uint32_t attributes = plat::GetFileAttributes(ToShortPathName(path));
      // The invalid value has all bits set and would otherwise pass the folder test. A folder is
      // deleted recursively; anything else is sent to the recycle bin once more.
      if (attributes != plat::kInvalidFileAttributes && (attributes & 0x10))
        DeleteDirectoryRecursive(path.c_str());
      else
        RecycleItem(ToShortPathName(path));
    }
  }
  // The log row goes whatever became of the file, and the result is 1 in every case, so callers
  // can't read success from it.
  if (db) db->DelSyncInfo(path.c_str(), 1);
  return 1;
}
