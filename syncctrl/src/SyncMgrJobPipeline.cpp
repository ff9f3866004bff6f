// The job pipeline: a popped job applied to the tree, the item's action
// carried out, the pending paths worked off, the copy-file events, and the
// re-syncs of single paths.
//
// Everything here runs on the root's sync thread. Structural changes of the
// tree take its lock exclusive (the apply methods and the actions do so
// themselves); nothing here holds it across a server request.
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "DebugTrace.h"
#include "FindItemHelpers.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncDLLInterface.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "LocalDeleteManager.h"
#include "LocalFileHelpers.h"
#include "PathUtil.h"
#include "MsgReceiver.h"
#include "PerformanceLog.h"
#include "SelfChangeRegistry.h"
#include "SyncFolderNames.h"
#include "SyncLogInfo.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"
#include "plat/file.h"
#include "plat/kobj.h"
#include "plat/time.h"
#include "plat/wcase.h"

namespace {

constexpr char16_t kDetermine[] = u"CHVOSyncMgr::_DetermineSyncing";
constexpr char16_t kKeepCopy[] = u"CHVOSyncMgr::_KeepLockedFileAsCopy";
constexpr char16_t kException[] = u"CHVOSyncMgr::_ExceptionCopyFileEventHandler";
constexpr char16_t kNormal[] = u"CHVOSyncMgr::_NormalCopyFileEventHandler";
constexpr char16_t kMoved[] = u"CHVOSyncMgr::SyncMovedItemAsNew";
constexpr int kAttempts = 3;
constexpr int kSetAsideTries = 10;
constexpr uint32_t kServerErrorNoResource = 3101;
constexpr int32_t kSubErrorDeleted = 2;
constexpr int32_t kActionServerCopy = 6;

// The parent folder of a path (text before the last "\"), empty when none.
std::u16string ParentOf(const std::u16string& path) {
  const size_t at = path.rfind(u'\\');
  return at == std::u16string::npos ? std::u16string() : path.substr(0, at);
}

// ".re" before the last dot of the file name, appended to a name without one.
std::u16string SetAsideName(const std::u16string& name) {
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos || dot == 0) return name + u".re";
  return name.substr(0, dot) + u".re" + name.substr(dot);
}

std::unique_ptr<stSELF_CHANGE_ITEM> SelfChange(const std::u16string& path, int isFile, int64_t size, int64_t time) {
  auto item = std::make_unique<stSELF_CHANGE_ITEM>();
  item->is_file = isFile;
  path.copy(item->path, std::size(item->path) - 1);
  if (isFile) {
    item->size = size;
    item->last_write_time = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(time));
  }
  return item;
}

void RecordOwnChanges(const std::u16string& path, int isFile, int64_t size, int64_t time) {
  std::vector<std::unique_ptr<stSELF_CHANGE_ITEM>> items;
  items.push_back(SelfChange(path, isFile, size, time));
  items.push_back(SelfChange(ParentOf(path), 0, 0, 0));
  CSelfChangeRegistry::Record(std::move(items));
}

uint32_t High(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32); }
uint32_t Low(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }

// Copies at most `capacity` - 1 units and the terminator.
template <size_t N>
void CopyField(char16_t (&field)[N], std::u16string_view text) {
  const size_t n = text.copy(field, N - 1);
  field[n] = 0;
}

using syncmgr::Decimal;

// The display folders in the order the guard compares them, with the test
// of each one's localized name.
struct DisplayFolder {
  const char16_t* name;
  bool (*intact)(std::u16string_view folder);
};
const DisplayFolder kDisplayFolders[] = {
    {kSharedFolderRootName, IsSharedVirtualFolder},
    {kPersonalRootName, IsPersonalVirtualFolder},
    {kGroupRootName, IsOlbrixVirtualFolder},
    {kPublicRootName, IsPublicVirtualFolder},
};

}  // namespace

// ---- job application ----------------------------------------------------------------

CMergeBase* CHVOSyncMgr::_DetermineSyncing(JOB& job) {
  syncmgr::Info(kDetermine, syncmgr::Join(u":Start _DetermineSyncing:", job.path, u"|", job.kind, u"|", job.server,
                                          u"|", job.folder, u"|", job.pass_through, u"|", job.replaced, u"|"));
  const bool twoPaths = job.kind == kChangeRenamed || job.kind == kChangeMoved;
  const std::u16string& target = twoPaths ? job.new_path : job.path;
  if (IsExceptedItem(target, 3)) {
    Hybrid().ExceptItemToProvider(std::u16string(m_szLocalRootPath) + target, job.folder == 0);
    return nullptr;
  }
  int applied = 0;
  switch (job.kind) {
    case kChangeAdded:
    case kChangeAddedFirst:
      job.pass_through = 1;
      applied = ApplyChangeInfoAdd(job);
      break;
    case kChangeModified: applied = ApplyChangeInfoAdd(job); break;
    case kChangeDeleted: applied = ApplyChangeInfoDel(job); break;
    case kChangeRenamed: applied = ApplyChangeInfoRenameOrMove(job, 1); break;
    case kChangeMoved: applied = ApplyChangeInfoRenameOrMove(job, 2); break;
    case kChangeServerRefresh: DebugTrace(u"Refreshing by server is not used"); break;
    case kChangePending:
      job.pass_through = 1;
      applied = ApplyChangeInfoOfPending(job);
      break;
    case kChangeReload:
      job.pass_through = 1;
      applied = ApplyChangeInfoReloading(job);
      break;
    case kChangeUpdate: applied = ApplyChangeInfoUpdate(job); break;
    case kChangeRevert: applied = ApplyChangeInfoRevert(job); break;
    case kChangeRevertOneDriveSetup: applied = ApplyChangeInfoRevertForOneDriveSetup(job); break;
    case kChangePushNotice:
      job.pass_through = 1;
      applied = ApplyChangeInfoReloadingForMqtt(job);
      break;
    case kChangeManualReload: applied = ApplyChangeInfoManualReloading(job); break;
    default: break;  // 0, 6 and above 15 have no apply method
  }
  // The reloads read the path from the server: what one of them failed to
  // read, the next one that goes through has read. Its failure was booked
  // under the item's path, or the job's when the tree had no item.
  const bool read = job.kind == kChangeReload || job.kind == kChangePushNotice || job.kind == kChangeManualReload;
  if (applied) {
    CMergeBase* item = GetMergeItemByPath(job.path);
    if (read) {
      TakeBackReadFailure(job.path);
      if (item) {
        const std::u16string relative = item->GetRelativePath();
        if (!plat::EqualsNoCase(relative, job.path)) TakeBackReadFailure(relative);
      }
    }
    return item;
  }

  syncmgr::Warn(kDetermine, u":_DetermineSyncing  FAILED  " + job.path);
  if (job.server) {
    if (CMergeBase* item = GetMergeItemByPath(job.path)) {
      RecordFailure(item, read);
    } else if (m_pSyncLogInfo) {
      BookFailurePath(job.path, read);
      if (twoPaths) BookFailurePath(job.new_path);
    }
  }
  return nullptr;
}

int CHVOSyncMgr::_CheckRootFolderDesktopIni(const JOB& job) {
  // "\<folder>\desktop.ini", the case ignored, compared in place (every
  // change passes here).
  constexpr std::u16string_view kIni = u"\\desktop.ini";
  const std::u16string_view path = job.path;
  const DisplayFolder* match = nullptr;
  if (path.size() > kIni.size() + 1 && path[0] == u'\\' && plat::EndsWithNoCase(path, kIni)) {
    const std::u16string_view name = path.substr(1, path.size() - kIni.size() - 1);
    for (const DisplayFolder& f : kDisplayFolders) {
      if (plat::EqualsNoCase(name, f.name)) {
        match = &f;
        break;
      }
    }
  }
  if (!match) return 0;
  const std::u16string folder = std::u16string(m_szLocalRootPath) + u"\\" + match->name;
  if (match->intact(folder)) return 0;
  auto* record = static_cast<stSYNC_FILE_RES*>(NewReceiverRecord(sizeof(stSYNC_FILE_RES)));
  if (!record) return 1;
  record->syncId = m_nSyncID;
  folder.copy(record->path, std::min<size_t>(folder.size(), std::size(record->path) - 1));
  if (!PostToReceiver(kMsgRootFolderName, 0, reinterpret_cast<intptr_t>(record))) FreeReceiverRecord(record);
  return 1;
}

int CHVOSyncMgr::GuardRootDisplayFolders(const JOB& job) { return _CheckRootFolderDesktopIni(job); }

int CHVOSyncMgr::_KeepLockedFileAsCopy(CMergeBase* item) {
  if (!item || item->IsDir()) return 0;
  if (IsSameVersion(item, CMergeBase::kSourceLocal, CMergeBase::kSourceServer) || !IsLockedByOtherUser(item)) return 0;
  auto* file = static_cast<CMergeFile*>(item);
  const std::u16string local = item->GetLocalPath();
  const std::u16string folder = ParentOf(local);
  PostToReceiver(kMsgRenameAlert, 0, 0);

  // Set the local edit aside under a free ".re" name.
  std::u16string name = item->GetName();
  std::u16string aside;
  bool moved = false;
  for (int attempt = 0; attempt < kSetAsideTries && !moved; ++attempt) {
    name = SetAsideName(name);
    aside = folder + u"\\" + name;
    moved = plat::MoveFileEx(ToShortPathName(local), ToShortPathName(aside), plat::fmove::kCopyAllowed);
    if (moved) break;
    const plat::ErrorCode e = plat::LastError();
    if (e != plat::err::kAlreadyExists && e != plat::err::kFileExists) {
      syncmgr::Warn(kKeepCopy, syncmgr::Format(u": cannot set the edit aside (%d) <%s>", static_cast<int>(e),
                                               local.c_str()));
      RecordFailure(item);
      return 0;
    }
  }
  if (!moved) {
    syncmgr::Warn(kKeepCopy, u": no free name to set the edit aside <" + local + u">");
    RecordFailure(item);
    return 0;
  }
  if (IsSyncEngineStarted())
    RecordOwnChanges(aside, 1, item->GetSize(CMergeBase::kSourceLocal), item->GetSourceStamp(CMergeBase::kSourceLocal));
  DelSyncLog(item);

  // The item becomes the server's version again, to be downloaded.
  stITEM_INFO info;
  info.kind = 2;
  CopyField(info.fullPath, std::u16string(m_szServerRootPath) + item->GetRelativePath());
  CopyField(info.name, std::u16string(m_szServerRootPath) + item->GetRelativePath());
  if (CMergeDir* parent = item->GetParent()) CopyField(info.resourceKey, parent->GetServerResourceKey());
  const bool found = GetItemInfo(info);
  {
    std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
    file->ClearSource(CMergeBase::kSourceLocal);
    if (found) {
      const int64_t time = (static_cast<int64_t>(info.lastWriteTime.high) << 32) | info.lastWriteTime.low;
      file->SetSourceTimes(static_cast<int64_t>(info.size), time, CMergeBase::kSourceServer);
      item->SetServerResourceKey(info.resourceKey);
    }
  }
  ChangeStateOf(item, FILE_SYNC_SCHEDULE, SCHEDULE_DOWNLOAD);
  if (found) item->SetFileExtraInfo(info.extraInfo, CMergeBase::kSideServer);

  // The set-aside copy is a new local file.
  JOB copy;
  copy.kind = kChangeAdded;
  copy.path = ParentOf(item->GetRelativePath()) + u"\\" + name;
  if (m_pJobQueue && m_pJobQueue->Push(copy)) plat::SetEventObject(m_hJobEvent);
  return 1;
}

// ---- action execution ------------------------------------------------------------------

SYNC_RES CHVOSyncMgr::_DoingSync(CMergeBase* item, bool recurse) {
  PerformanceScope scope(u"CHVOSyncMgr::_DoingSync");
  if (!item) return SYNC_RES_UNKNOWN;
  if (!item->IsDir()) return SyncFile(static_cast<CMergeFile*>(item), kAttempts);
  const std::u16string path = item->GetRelativePath();
  const bool making = item->GetSyncState() == FILE_SYNC_SCHEDULE && item->GetSchedule() == SCHEDULE_UPLOAD;
  const SYNC_RES result = SyncDir(static_cast<CMergeDir*>(item), kAttempts);
  if (recurse) return SyncChildrenOf(path, result);
  // A folder made on the server by a job of its own: the uploads that
  // waited below it for the folder (refused while it was missing there,
  // decided again once it was made) go now; nothing else would carry them
  // out before the next build.
  if (making && result == SYNC_RES_SUCCESS) SyncUploadsBelow(path, result);
  return result;
}

SYNC_RES CHVOSyncMgr::DoingSyncForPendingDir(CMergeBase* item) {
  if (!item || !item->IsDir()) return SYNC_RES_UNKNOWN;
  const std::u16string path = item->GetRelativePath();
  SYNC_RES result = SyncDir(static_cast<CMergeDir*>(item), kAttempts);
  CMergeDir* folder = FindMergeDir(path, 0, CMergeBase::kSourceServer);
  if (!folder) return result;
  // By path: the walk must survive a child the action removes.
  std::vector<std::u16string> children;
  {
    std::shared_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
    folder->ForEachChild([&](CMergeBase* child) { children.push_back(child->GetRelativePath()); });
  }
  for (const std::u16string& childPath : children) {
    CMergeBase* child = GetMergeItemByPath(childPath);
    if (!child || child->GetSchedule() == SCHEDULE_NO) continue;
    const SCHEDULE schedule = child->GetSchedule();
    // An item gone here that is to go from the server waits for the user's
    // answer to the delete question, as in the merge pass: the walk of a
    // folder another client changed does not carry out that delete unasked.
    // The answer's job decides the item again (a move of it found meanwhile
    // goes to the server as the move).
    if (schedule == SCHEDULE_DEL_SERVER && child->GetSyncState() == FILE_SYNC_SCHEDULE &&
        (CLocalDeleteManager::Instance().IsPathPending(childPath) || IsJobToSkip(child)))
      continue;
    if (!child->IsDir()) {
      result = SyncFile(static_cast<CMergeFile*>(child), kAttempts);
    } else if (schedule == SCHEDULE_DOWNLOAD) {
      result = DoingSyncForPendingDir(child);
    } else {
      result = SyncDir(static_cast<CMergeDir*>(child), kAttempts);
      // A folder made on the server here: the uploads that waited below it
      // for the folder (refused while it was missing there) go now; nothing
      // else would carry them out before the next build.
      if (schedule == SCHEDULE_UPLOAD && result == SYNC_RES_SUCCESS) result = SyncUploadsBelow(childPath, result);
    }
  }
  return result;
}

// The uploads below a folder just made on the server, each folder among
// them made in its turn with what it holds; the result of the last one
// (`result` when there is none).
SYNC_RES CHVOSyncMgr::SyncUploadsBelow(const std::u16string& path, SYNC_RES result) {
  CMergeDir* folder = FindMergeDir(path, 0, CMergeBase::kSourceServer);
  if (!folder) return result;
  std::vector<std::u16string> children;
  {
    std::shared_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
    folder->ForEachChild([&](CMergeBase* child) {
      if (child->GetSyncState() == FILE_SYNC_SCHEDULE && child->GetSchedule() == SCHEDULE_UPLOAD)
        children.push_back(child->GetRelativePath());
    });
  }
  for (const std::u16string& childPath : children) {
    CMergeBase* child = GetMergeItemByPath(childPath);
    if (!child || child->GetSchedule() != SCHEDULE_UPLOAD) continue;
    if (!child->IsDir()) {
      result = SyncFile(static_cast<CMergeFile*>(child), kAttempts);
      continue;
    }
    result = SyncDir(static_cast<CMergeDir*>(child), kAttempts);
    if (result == SYNC_RES_SUCCESS) result = SyncUploadsBelow(childPath, result);
  }
  return result;
}

// The actions below a folder, each child folder with what it holds; the
// result of the last one (`result` when there is none).
SYNC_RES CHVOSyncMgr::SyncChildrenOf(const std::u16string& path, SYNC_RES result) {
  CMergeDir* folder = FindMergeDir(path, 0, CMergeBase::kSourceServer);
  if (!folder) return result;
  // The children's paths first: an action may remove or replace any of them.
  std::vector<std::u16string> children;
  {
    std::shared_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
    children.reserve(folder->ChildCount());
    folder->ForEachChild([&](CMergeBase* child) { children.push_back(child->GetRelativePath()); });
  }
  for (const std::u16string& childPath : children) {
    CMergeBase* child = GetMergeItemByPath(childPath);
    if (!child) continue;
    result = child->IsDir() ? _DoingSync(child, true) : SyncFile(static_cast<CMergeFile*>(child), kAttempts);
  }
  return result;
}

bool CHVOSyncMgr::SyncPendingPaths(PendingPathSet& paths) {
  std::u16string last;
  for (auto it = paths.begin(); it != paths.end();) {
    // A suspended manager waits here until it is resumed or closed (a
    // manager without its run event, or a wait that fails, is not held).
    while (m_hRunEvent && plat::WaitForObject(m_hRunEvent, 100) == plat::kWaitTimeout) {
      if (m_nRunState.load() == SYNC_STATE_CLOSE) break;
    }
    const std::u16string& path = it->first;
    // Below the last worked path only when a separator follows its text:
    // \ab is not inside \a.
    const bool inside = !last.empty() && path.size() > last.size() && path.compare(0, last.size(), last) == 0 &&
                        (last.back() == u'\\' || path[last.size()] == u'\\');
    const bool same = !last.empty() && path == last;
    if (inside || same) {
      it = paths.erase(it);
      continue;
    }
    if (m_nRunState.load() == SYNC_STATE_CLOSE) {
      DebugTrace(u"meet a SYNC_STATE_CLOSE");
      return true;
    }
    // Out of the set before it is worked: an action that ends pending again
    // puts the path back for the next pass.
    const std::u16string worked = path;
    it = paths.erase(it);
    SyncPathAndLog(worked);
    last = worked;
  }
  return true;
}

// ---- copy-file events ------------------------------------------------------------------

int32_t CHVOSyncMgr::_DispatchCopyFileEvent(CMergeBase* item, int32_t& syncResult, int32_t& subError) {
  if (!item) {
    syncResult = SYNC_RES_UNKNOWN;
    return kTransResultError;
  }
  std::u16string location;
  if (std::optional<FILE_EXTRA_INFO_EX> local = item->GetFileExtraInfo(CMergeBase::kSideLocal))
    location = local->text5;
  const std::u16string lowered = plat::ToLower(location);
  const std::u16string relative = item->GetRelativePath();
  if (location.empty() || lowered == plat::ToLower(relative))
    return _ExceptionCopyFileEventHandler(item, syncResult, subError);
  CMergeBase* source = GetMergeItemByPath(lowered);
  if (source && (source->IsLocked() || IsCrossRootMove(location, relative)))
    return _NormalCopyFileEventHandler(item, syncResult, subError);
  return _ExceptionCopyFileEventHandler(item, syncResult, subError);
}

bool CHVOSyncMgr::ServerPlaceOfKey(const std::u16string& key, ComponentInfo& info, std::u16string& relative,
                                   uint32_t& error) {
  uint32_t code = 0;
  if (!CHVOSyncDLLInterface::GetCompInfoByResourceKey(key, info, {}, &code)) {
    error = code;
    return false;
  }
  std::u16string path = info.path;
  for (auto& c : path)
    if (c == u'/') c = u'\\';
  if (!path.empty() && path.back() == u'\\') path.pop_back();
  if (!path.empty() && path.front() == u'\\') path.erase(0, 1);
  for (size_t at = path.find(u"\\\\"); at != std::u16string::npos; at = path.find(u"\\\\", at))
    path.replace(at, 2, u"\\");
  // Group and public folders are named locally with the owner's suffix.
  auto suffixed = [&](const char16_t* root) {
    const size_t sep = path.find(u'\\');
    const std::u16string first = path.substr(0, sep);
    const std::u16string rest = sep == std::u16string::npos ? std::u16string() : path.substr(sep);
    return u"\\" + std::u16string(root) + u"\\" + first + info.ownerId + rest;
  };
  relative.clear();
  switch (info.rootKind) {
    case 1: relative = u"\\" + std::u16string(kPersonalRootName) + u"\\" + path; break;
    case 2: relative = u"\\" + std::u16string(kSharedFolderRootName) + u"\\" + path; break;
    case 3: relative = suffixed(kGroupRootName); break;
    case 4: relative = suffixed(kPublicRootName); break;
    default: break;
  }
  return !relative.empty();
}

bool CHVOSyncMgr::_GetServerInfoByResourceKey(CMergeBase* item, std::u16string& serverPath, uint64_t& size,
                                              int64_t& localTime, uint32_t& error) {
  if (!item) return false;
  std::u16string key;
  if (std::optional<FILE_EXTRA_INFO_EX> local = item->GetFileExtraInfo(CMergeBase::kSideLocal))
    key = local->resourceKey;
  ComponentInfo info;
  std::u16string relative;
  if (!ServerPlaceOfKey(key, info, relative, error)) return false;
  serverPath = relative;
  size = info.size;
  plat::FileTime local = static_cast<plat::FileTime>(info.modifyTime);
  plat::FileTimeToLocalFileTime(static_cast<plat::FileTime>(info.modifyTime), &local);
  localTime = static_cast<int64_t>(local);
  return true;
}

int32_t CHVOSyncMgr::_ExceptionCopyFileEventHandler(CMergeBase* item, int32_t& syncResult, int32_t& subError) {
  if (!item) {
    syncResult = SYNC_RES_UNKNOWN;
    return kTransResultError;
  }
  const std::u16string relative = item->GetRelativePath();
  std::u16string serverPath;
  uint64_t serverSize = 0;
  int64_t serverTime = 0;
  uint32_t error = 0;
  if (!_GetServerInfoByResourceKey(item, serverPath, serverSize, serverTime, error)) {
    syncmgr::Info(kException, syncmgr::Format(u"_ExceptionCopyFileEventHandler Invalid ResourceKey. path=%s code=%d",
                                              relative.c_str(), static_cast<int>(error)));
    syncmgr::Info(kException, u"::_ExceptionCopyFileEventHandler Invalid ResourceKey.  Path: " + relative);
    // The identity names no live resource: the server deleted it. The
    // service's own answer for a resource it does not know reads as
    // path-not-found; taken so only for a placeholder none of whose data is
    // on disk (one a download left when the sync program was stopped before
    // its data came, and another client then deleted the server's copy): it
    // holds no byte of the user's, and kept, it would fail at every pass. A
    // file with data on disk may hold the user's writes: it stays, failed.
    if (error == kServerErrorNoResource ||
        (error == plat::err::kPathNotFound && syncmgr::IsPlaceholderWithoutData(Hybrid(), item->GetLocalPath()))) {
      ReportItemResult(item, FILE_SYNC_FAIL, SCHEDULE_MOVE_SERVER, SYNC_RES_DELETED_ON_SERVER, 0, kSubErrorDeleted,
                       nullptr);
      RecycleItem(item->GetLocalPath());
      syncResult = 0;
      return 0;
    }
    RecordFailure(item);
    syncResult = SYNC_RES_UNKNOWN;
    return kTransResultError;
  }
  const int64_t localSize = item->GetSize(CMergeBase::kSourceLocal);
  const int64_t localTime = item->GetSourceStamp(CMergeBase::kSourceLocal);
  syncmgr::Info(kException,
                syncmgr::Format(u"_ExceptionCopyFileEventHandler CopySelf. path=%s,serverSize=%ld,localSize=%ld, "
                                u"serverTime(%u:%u),localTime(%u:%u)",
                                relative.c_str(), static_cast<long>(serverSize), static_cast<long>(localSize),
                                High(serverTime), Low(serverTime), High(localTime), Low(localTime)));
  std::u16string newKey;
  if (std::optional<FILE_EXTRA_INFO_EX> local = item->GetFileExtraInfo(CMergeBase::kSideLocal))
    newKey = local->resourceKey;

  if (!plat::EqualsNoCase(serverPath, relative)) {
    syncmgr::Info(kException, u"::_ExceptionCopyFileEventHandler Move&Rename between diff path. ServerPath: " +
                                  serverPath + u" LocLocalPathalSize: " + relative);
    std::optional<FILE_EXTRA_INFO_EX> local = item->GetFileExtraInfo(CMergeBase::kSideLocal);
    if (local && !local->resourceKey.empty() && plat::EqualsNoCase(local->text5, relative)) {
      syncmgr::Info(kException, syncmgr::Format(u"::_ExceptionCopyFileEventHandler delete last deleted or moved "
                                                u"failed file.  MetaPath:%s",
                                                local->text5.c_str()));
      RecycleItem(item->GetLocalPath());
      syncResult = 0;
      return 0;
    }
    return _NormalCopyFileEventHandler(item, syncResult, subError);
  }

  syncmgr::Info(kException, u":_ExceptionCopyFileEventHandler Copy self");
  const plat::FileTimeRecord a = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(serverTime));
  const plat::FileTimeRecord b = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(localTime));
  if (static_cast<int64_t>(serverSize) == localSize && CompareFileTimeToSecond(&a, &b) == 0) {
    BookServerCopy(item, newKey, static_cast<int64_t>(serverSize), serverTime);
    syncResult = 0;
    return 0;
  }
  syncmgr::Info(kException, u":_ExceptionCopyFileEventHandler Infomation isn't same ServerSize: " +
                                Decimal(static_cast<int64_t>(serverSize)) + u" LocalSize: " + Decimal(localSize) +
                                u" ServerTime(High): " + Decimal(High(serverTime)) + u" ServerTime(Lower): " +
                                Decimal(Low(serverTime)) + u" LocalTime(High): " + Decimal(High(localTime)) +
                                u" LocalTime(Lower): " + Decimal(Low(localTime)));
  FILE_EXTRA_INFO flat{};
  if (std::optional<FILE_EXTRA_INFO_EX> server = item->GetFileExtraInfo(CMergeBase::kSideServer))
    CopyItemAttributes(flat, *server);
  plat::FileTime utc = static_cast<plat::FileTime>(serverTime);
  plat::LocalFileTimeToFileTime(static_cast<plat::FileTime>(serverTime), &utc);
  const plat::FileTime now = plat::NowFileTime();
  int32_t hr = 0;
  const std::u16string localPath = item->GetLocalPath();
  if (Hybrid().UpdatePlaceholder(localPath, &flat, &utc, &now, static_cast<int64_t>(serverSize), &hr)) {
    if (IsSyncEngineStarted()) RecordOwnChanges(localPath, 1, static_cast<int64_t>(serverSize), serverTime);
    BookServerCopy(item, newKey, static_cast<int64_t>(serverSize), serverTime);
    syncResult = 0;
    return 0;
  }
  RecordFailure(item);
  syncResult = SYNC_RES_UNKNOWN;
  return kTransResultError;
}

int32_t CHVOSyncMgr::_NormalCopyFileEventHandler(CMergeBase* item, int32_t& syncResult, int32_t& subError) {
  if (!item || !m_spSockMgr) {
    syncResult = SYNC_RES_UNKNOWN;
    return kTransResultError;
  }
  char16_t localPath[1024] = {};
  item->FormatLocalPath(localPath, std::size(localPath));
  const int64_t size = item->GetSize(CMergeBase::kSourceLocal);
  const int64_t time = item->GetSourceStamp(CMergeBase::kSourceLocal);
  std::u16string sourceKey;
  if (std::optional<FILE_EXTRA_INFO_EX> local = item->GetFileExtraInfo(CMergeBase::kSideLocal))
    sourceKey = local->resourceKey;
  const std::u16string parentKey = item->GetParent() ? item->GetParent()->GetServerResourceKey() : std::u16string();
  std::u16string newKey;
  const int32_t transErr =
      m_spSockMgr->CopyFile(localPath, u"", newKey, 0, 2, sourceKey, parentKey, GetTextAfterLastSeparator(
                                                                                    item->GetRelativePath()));
  m_spSockMgr->GetLastResultCode(transErr, &subError);
  syncResult = SyncResultFromTransfer(transErr, subError);
  if (transErr != 0) {
    DebugTrace(u"Copy file failed");
    syncmgr::Info(kNormal, std::u16string(u":Copy File failed ") + localPath);
    RecordFailure(item);
    if (syncResult == SYNC_RES_DELETED_ON_SERVER) {
      ReportItemResult(item, FILE_SYNC_FAIL, kActionServerCopy, SYNC_RES_DELETED_ON_SERVER, transErr, subError,
                       nullptr);
      // The copy is the user's own file: it loses the identity of its gone
      // source and is uploaded as a new file.
      syncmgr::Warn(kNormal, std::u16string(u": the copy's source is gone on the server, uploaded as new <") +
                                 localPath + u">");
      FILE_EXTRA_INFO blank{};
      blank.rights = 7;
      Hybrid().WriteFileExtraInfoFromPlaceholder(localPath, &blank, true);
      item->UpdateFileExtraInfo(CMergeBase::kSideLocal, [](FILE_EXTRA_INFO_EX& r) { r = FILE_EXTRA_INFO_EX{}; });
      JOB again;
      again.kind = kChangeAdded;
      again.path = item->GetRelativePath();
      if (m_pJobQueue && m_pJobQueue->Push(again)) plat::SetEventObject(m_hJobEvent);
    }
  } else {
    const SCHEDULE action = item->GetSchedule();  // the booking clears it
    BookServerCopy(item, newKey, size, time);
    ReportItemResult(item, FILE_SYNC_SUCCESS, action, SYNC_RES_SETTLED, 0, 0, nullptr);
  }
  syncmgr::Info(kNormal, std::u16string(u":_NormalCopyFileEventHandler: ") + localPath + u" llFileSize: " +
                             Decimal(size) + u" FILETIME(High): " + Decimal(High(time)) + u" FILETIME(Low): " +
                             Decimal(Low(time)) + u" enTransErrCode: " + Decimal(transErr) + u" enSyncResult: " +
                             Decimal(syncResult) + u" nSubErrCode: " + Decimal(subError));
  return transErr;
}

// ---- single paths through the pipeline -----------------------------------------------------

SYNC_RES CHVOSyncMgr::SyncPathAndLog(const std::u16string& relativePath) {
  JOB job;
  job.path = relativePath;
  job.kind = kChangeReload;
  job.pass_through = 1;
  ProcessFinishedUploads();
  CMergeBase* item = _DetermineSyncing(job);
  if (!item) return SYNC_RES_UNKNOWN;
  if (item->GetSchedule() != SCHEDULE_DOWNLOAD) {
    const std::u16string itemPath = item->GetRelativePath();
    _WaitForTransFileFinished();
    if (!IsStillTheItemAt(item, itemPath)) return SYNC_RES_UNKNOWN;
  }
  const SYNC_RES result = _DoingSync(item, true);
  DebugTrace(u"--<RESULT>-- [res: %s] <%s>", SyncResultName(result), relativePath.c_str());
  return result;
}

void CHVOSyncMgr::SyncMovedItemAsNew(CMergeBase* item) {
  if (!item) return;
  const SYNC_MOVE_ADDITIONAL_INFO* move = item->GetMoveRenameInfo();
  if (!move) return;
  // The move record's destination is the new parent's whole relative path
  // (a rename keeps the parent): the new path is built as the move paths
  // are, never the old parent and the destination joined.
  char16_t from[1024] = {};
  char16_t to[1024] = {};
  GetMoveRelativePaths(item, move->kind, from, std::size(from), to, std::size(to));
  const std::u16string path = to;
  if (path.empty()) return;
  DebugTrace(u"NEW PATH: %s", path.c_str());
  syncmgr::Info(kMoved, u": NEW PATH: " + path);
  JOB job;
  job.path = path;
  job.kind = kChangeAdded;
  job.folder = item->IsDir() ? 1 : 0;
  if (item->IsDir()) {
    job.pass_through = 1;
  } else {
    job.value1 = item->GetSize(CMergeBase::kSourceLocal);
    job.value2 = item->GetSourceStamp(CMergeBase::kSourceLocal);
  }
  if (!ApplyChangeInfoAdd(job)) return;
  if (CMergeBase* added = GetMergeItemByPath(path)) _DoingSync(added, true);
}

void CHVOSyncMgr::ResyncMoveTarget(CMergeBase* item, uint32_t lastError) {
  if (!item || (lastError != plat::err::kSharingViolation && lastError != plat::err::kAlreadyExists)) return;
  const SYNC_MOVE_ADDITIONAL_INFO* move = item->GetMoveRenameInfo();
  if (!move) return;
  const std::u16string target = BuildMoveTargetPath(*move, item->GetRelativePath());
  if (target.empty()) return;
  JOB job;
  job.path = target;
  job.kind = kChangeAdded;
  job.server = 1;
  job.pass_through = 1;
  job.folder = item->IsDir() ? 1 : 0;
  if (!ApplyChangeInfoAdd(job)) return;
  if (CMergeBase* added = GetMergeItemByPath(target)) _DoingSync(added, true);
}
