// Reloads, pending items and reverts: the change records of kinds 9, 10,
// 12, 13, 14 and 15 and the presence update they share.
//
// They run on the sync thread. Tree changes hold the tree lock exclusive
// around the change alone; listings, provider calls and the recycle bin
// are called outside it.
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "DebugTrace.h"
#include "FileOps.h"
#include "FindItemHelpers.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "PathUtil.h"
#include "PerformanceLog.h"
#include "SyncConfigManager.h"
#include "SyncFolderNames.h"
#include "SyncLogInfo.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"
#include "plat/desktop.h"
#include "plat/file.h"
#include "plat/time.h"

namespace {

constexpr char16_t kReload[] = u"CHVOSyncMgr::ApplyChangeInfoReloading";
constexpr char16_t kManual[] = u"CHVOSyncMgr::ApplyChangeInfoManualReloading";
constexpr char16_t kMqtt[] = u"CHVOSyncMgr::ApplyChangeInfoReloadingForMqtt";
constexpr char16_t kPending[] = u"CHVOSyncMgr::ApplyChangeInfoOfPending";
constexpr char16_t kRevert[] = u"CHVOSyncMgr::ApplyChangeInfoRevert";
constexpr char16_t kRevertSetup[] = u"CHVOSyncMgr::ApplyChangeInfoRevertForOneDriveSetup";
constexpr char16_t kSource[] = u"CHVOSyncMgr::UpdateItemSource";
constexpr uint32_t kAttributeReadOnly = 0x1;
constexpr uint32_t kAttributeNormal = 0x80;
constexpr uint32_t kShellItemCreated = 0x2;
// _LoadSubFileList's result for a listing the server failed or did not answer.
constexpr int kListingUnanswered = -1;

void Line(const char16_t* method, const std::u16string& text) { syncmgr::Info(method, text); }

int64_t TimeOf(const stITEM_INFO& info) { return static_cast<int64_t>(info.lastWriteTime.value()); }

// The parent folder of a record's path ("\" for a top-level path).
std::u16string ParentPathOf(const std::u16string& path) {
  const size_t at = path.find_last_of(u"\\/");
  if (at == std::u16string::npos || at == 0) return u"\\";
  return path.substr(0, at);
}

}  // namespace

// ---- the presence update -------------------------------------------------------------------

int CHVOSyncMgr::UpdateItemSource(CMergeBase* item, const stITEM_INFO& info, int32_t source, int exists) {
  if (!item) {
    Line(kSource, u": pMergeInfo == NULL");
    return 0;
  }
  {
    std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
    if (item->IsDir()) {
      item->SetExistsIn(source, exists != 0);
    } else if (exists) {
      static_cast<CMergeFile*>(item)->SetSourceTimes(static_cast<int64_t>(info.size), TimeOf(info), source);
    } else {
      static_cast<CMergeFile*>(item)->ClearSource(source);
    }
  }
  // A local find carries the parent's key it was given, not the item's own.
  // The key's setter may read the placeholder: outside the tree lock.
  if (exists && source == CMergeBase::kSourceServer && info.resourceKey[0])
    item->SetServerResourceKey(info.resourceKey);
  return 1;
}

// ---- reloads ---------------------------------------------------------------------------------

int CHVOSyncMgr::ApplyChangeInfoReloading(JOB& job) { return ReloadFromBothSides(job, false); }

int CHVOSyncMgr::ApplyChangeInfoManualReloading(JOB& job) {
  PerformanceScope scope(PerformanceScope::Opened{PerformanceLog::BeginScope(
      u"%s_%s", u"CHVOSyncMgr::ApplyChangeInfoManualReloading", job.path.c_str())});
  m_bMonitoring = 0;
  const int result = ReloadFromBothSides(job, true);
  m_bMonitoring = 1;
  return result;
}

int CHVOSyncMgr::ReloadFromBothSides(JOB& job, bool manual) {
  const char16_t* method = manual ? kManual : kReload;
  DebugTrace(u"Start <%s>", job.path.c_str());
  Line(method, u":ApplyChangeInfoReloading  " + job.path);
  if (!m_pMergeRoot) return 0;
  const bool isRoot = job.path == u"\\" || job.path.empty();
  if (!isRoot && !IsSoundChangeRecord(job, method)) return 0;

  // 2. The server's record first; the parent is the folder itself, never a
  // nearer ancestor.
  std::u16string key;
  if (CMergeDir* parent = m_pMergeRoot->FindItem(job.path)) key = parent->GetServerResourceKey();
  JOB serverJob = job;
  serverJob.server = 1;
  JOB localJob = job;
  localJob.server = 0;
  stITEM_INFO serverInfo, localInfo;
  bool onServer = false, onLocal = false;
  if (!isRoot) {
    onServer = FillRecordInfo(serverJob, key, serverInfo);
    // A server that did not answer says nothing of the item: taken as gone
    // there, a synced item would be deleted from the disk. Either reload
    // leaves the tree as it is.
    if (serverInfo.requestFailed) {
      WriteLog(LogCategorySync, LogLevelWarning,
               (manual ? u"Manual again sync, request server api fails " : u"Reload, request server api fails ") +
                   job.path);
      return 0;
    }
    onLocal = FillRecordInfo(localJob, key, localInfo);
  }

  // 3.
  CMergeBase* item = isRoot ? m_pMergeRoot.get() : GetMergeItemByPath(job.path);
  // An item at or below a move the server has not taken yet stands there at
  // its old place: not found at the new one says nothing of it. Gone here as
  // well (deleted after the move), it is the watcher's delete to carry out;
  // dropped from the tree, that delete found nothing to send, and the
  // server's copy came down again (at its old place from a listing while
  // the move was owed, at the new one once it landed).
  if (item && !isRoot && !onServer && !onLocal && IsAtOrBelowOwedMove(job.path)) {
    Line(method, u":ApplyChangeInfoReloading its move owed, gone here: left to its delete " + job.path);
    return 0;
  }
  if (item) {
    {
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      item->SetDeleteFolderType(job.value3);
    }
    if (!isRoot) {
      UpdateItemSource(item, localInfo, CMergeBase::kSourceLocal, onLocal);
      UpdateItemSource(item, serverInfo, CMergeBase::kSourceServer, onServer);
    }
  } else if (onLocal) {
    item = InsertSyncItem(localInfo);
    if (!item) {
      Line(method, u":ApplyChangeInfoReloading Insert NewItem Failed return false #1 ");
      return 0;
    }
    // The server's side of the new item as well, so that it is not taken
    // for a new local item.
    if (onServer) UpdateItemSource(item, serverInfo, CMergeBase::kSourceServer, 1);
  } else if (onServer) {
    item = InsertSyncItem(serverInfo);
    if (!item) {
      Line(method, u":ApplyChangeInfoReloading Insert NewItem Failed return false #2 ");
      return 0;
    }
    if (!item->IsDir()) UpdateItemSource(item, serverInfo, CMergeBase::kSourceServer, 1);
    else if (serverInfo.resourceKey[0]) item->SetServerResourceKey(serverInfo.resourceKey);
  } else {
    return 1;
  }

  // 4.
  ChangeStateOf(item, item->ExistsIn(CMergeBase::kSourceLog) ? FILE_SYNC_SUCCESS : FILE_SYNC_UNDETERMINED,
                SCHEDULE_NO);
  const auto storeServer = [&] {
    {
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      item->SetServerFlags(static_cast<uint32_t>(serverInfo.itemFlags));
    }
    item->SetFileExtraInfo(serverInfo.extraInfo, CMergeBase::kSideServer);
  };

  // 5.
  if (!item->IsDir()) {
    if (onServer) storeServer();
    if (!DetermineFileState(static_cast<CMergeFile*>(item))) {
      Line(method, u":ApplyChangeInfoReloading DetermineFileState failed  return #5");
      DropItem(item);
      return 0;
    }
    return 1;
  }

  // 6.
  auto* folder = static_cast<CMergeDir*>(item);
  const auto reload = [&](int32_t source) {
    return manual ? _ReloadSubItemByManualSync(folder, source, 1, job.pass_through)
                  : _ReloadSubItem(folder, source, 1);
  };
  ForgetSourceBelow(folder, CMergeBase::kSourceLocal);
  if (reload(CMergeBase::kSourceLocal) == BUILD_LISTING_FAILED) {
    Line(method, u":ApplyChangeInfoReloading _ReloadSubItem Local failed ");
    if (onLocal && !isRoot) {
      Line(method, u":ApplyChangeInfoReloading Insert NewItem Failed return false #3 ");
      Line(method, u":ApplyChangeInfoReloading DeleteSyncItem ");
      DropItem(folder);
      return 0;
    }
  }
  ForgetSourceBelow(folder, CMergeBase::kSourceServer);
  if (onServer || isRoot) {
    if (onServer) storeServer();
    if (reload(CMergeBase::kSourceServer) == BUILD_LISTING_FAILED) {
      Line(method, u":ApplyChangeInfoReloading _ReloadSubItem sever failed ");
      if (!isRoot) {
        // The listing fails as well when the folder left the server while
        // the reload ran (another client deleted it after the look at the
        // folder itself). Taken out of the tree with its rows, the folder
        // then stood here as a new one: the delete was never carried out
        // here, and what was in sync went up again with the next change in
        // it. Asked again, a server that answers without the folder has
        // deleted it: the delete is carried out as the server's.
        stITEM_INFO again;
        if (!FillRecordInfo(serverJob, key, again) && !again.requestFailed) {
          Line(method, u":ApplyChangeInfoReloading the folder is gone from the server, its delete is carried out " +
                           job.path);
          JOB gone{job.path, {}, {}, 1, kChangeDeleted};
          gone.folder = 1;
          return ApplyChangeInfoDel(gone);
        }
        Line(method, u":ApplyChangeInfoReloading DeleteSyncItem ");
        DropItem(folder);
      }
      return 0;
    }
  }
  if (!DetermineDirState(folder, 1, manual ? 1 : 0)) {
    Line(method, u":ApplyChangeInfoReloading DetermineDirState failed  return #4");
    if (!isRoot) DropItem(folder);
    return 0;
  }
  if (manual) {
    const bool localOnly = folder->ExistsIn(CMergeBase::kSourceLocal) && !folder->ExistsIn(CMergeBase::kSourceServer) &&
                           !folder->ExistsIn(CMergeBase::kSourceLog);
    if (!(localOnly && folder->GetSchedule() == SCHEDULE_UPLOAD)) SetScheduleOf(folder, SCHEDULE_MANUAL_RESYNC_DIR);
  }
  return 1;
}

int CHVOSyncMgr::ApplyChangeInfoReloadingForMqtt(JOB& job) {
  Line(kMqtt, u":Start ApplyChangeInfoReloadingForMqtt " + job.path);
  if (!job.server) {
    Line(kMqtt, u":Start ApplyChangeInfoReloadingForMqtt bIsServerChange is WRONG");
    return 0;
  }
  if (!m_pMergeRoot) return 0;
  // 2.
  CMergeBase* target =
      (job.path == u"\\" || job.path.empty()) ? m_pMergeRoot.get() : GetMergeItemByPath(job.path);
  if (!target) {
    Line(kMqtt, u":Can't find direct parent " + job.path);
    bool whole = false;
    target = m_pMergeRoot->FindNearestItem(job.path, whole);
  }
  if (!target || !target->IsDir()) {
    Line(kMqtt, u":Can't find parent. ERROR " + job.path);
    return 0;
  }
  auto* folder = static_cast<CMergeDir*>(target);
  // A folder the user removed here (gone from the disk) whose server delete
  // is decided and waits (for the answer to the delete question) keeps that
  // action. Given the walk's action instead, it kept it: the answer's job
  // then found the walk to do, which does nothing for the folder itself, and
  // the folder stayed on the server with its row, the removal lost; and what
  // another client put into it meanwhile came down into a folder that is
  // gone here, failed and left the tree. The delete, once answered, reads
  // the server's folder itself: what was in sync goes, what the user never
  // saw stays and comes down again with the folder.
  if (folder->GetSyncState() == FILE_SYNC_SCHEDULE && folder->GetSchedule() == SCHEDULE_DEL_SERVER &&
      !plat::PathFileExists(ToShortPathName(folder->GetLocalPath()))) {
    Line(kMqtt, u":the folder's removal here waits to go to the server; the delete settles what it holds " +
                    folder->GetRelativePath());
    return 0;
  }
  // The listing is asked by the folder's key: it is what the key holds
  // wherever it stands now. A folder another client moved or renamed
  // (its notice lost, or this reload owed from before the move) would have
  // the listing of its new place applied at the old one: what came in there
  // brought down at the old name, what left it there deleted here. Its
  // parent is read instead, which finds the key under its new name.
  if (folder != m_pMergeRoot.get() && !folder->IsSameResourceAsRoot()) {
    const ServerPlace place = ServerPlaceOfFolder(folder);
    if (place == ServerPlace::kUnanswered) {
      Line(kMqtt, u":the server did not say where the folder stands; the reload is owed " + folder->GetRelativePath());
      OweReloadToServer(folder->GetRelativePath());
      return 0;
    }
    if (place == ServerPlace::kElsewhere) {
      Line(kMqtt, u":the folder no longer stands at its path on the server; its parent is read again " +
                      folder->GetRelativePath());
      JOB parent = job;
      parent.path = folder->GetParent()->GetRelativePath();
      return ApplyChangeInfoReloadingForMqtt(parent);
    }
  }
  // 3.
  SetScheduleOf(folder, SCHEDULE_PENDING_DIR);
  if (folder == m_pMergeRoot.get() || folder->IsSameResourceAsRoot()) return 0;

  // 4. One level: the children's server presence cleared, then the listing
  // applied (the listing takes the tree lock only to apply what it got).
  // A listing that failed says nothing of the children: those the tree
  // knew on the server stand there again (taken as gone there, a local
  // move of one was carried out as a local delete and its new name left
  // unsent).
  std::vector<std::u16string> onServer;
  {
    std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
    folder->ForEachChild([&](CMergeBase* child) {
      if (!child->ExistsIn(CMergeBase::kSourceServer)) return;
      onServer.push_back(child->GetName());
      child->SetExistsIn(CMergeBase::kSourceServer, false);
    });
  }
  const int listed = _LoadSubFileList(folder, folder->GetServerPath(), CMergeBase::kSourceServer, 0, 1, 0, 0);
  if (listed < 0) {
    {
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      for (const std::u16string& name : onServer)
        if (CMergeBase* child = folder->FindChild(name)) child->SetExistsIn(CMergeBase::kSourceServer, true);
    }
    Line(kMqtt, listed == -3 ? u":ApplyChangeInfoReloadingForMqtt  _LoadSubFileList FAILED #2"
                             : u":ApplyChangeInfoReloadingForMqtt  _LoadSubFileList FAILED #1");
    // A listing the server failed or did not answer: the notice's reload is
    // owed, made again once the server answers (dropped, what another
    // client changed in the folder stayed unseen until a rebuild).
    if (listed == kListingUnanswered) OweReloadToServer(folder->GetRelativePath());
    return 0;
  }

  // A folder the listing names by its key under a new name is renamed here.
  TakeServerRenamesIn(folder);
  // 5. A snapshot of the names: a child taken out is not met again.
  std::vector<std::u16string> names;
  folder->ForEachChild([&](CMergeBase* child) { names.push_back(child->GetName()); });
  const std::u16string folderPath = folder->GetRelativePath();
  CSyncConfigManager& config = CSyncConfigManager::Instance();
  for (const std::u16string& name : names) {
    if (m_nRunState.load() == SYNC_STATE_CLOSE) return 1;
    CMergeBase* child = folder->FindChild(name);
    if (!child) continue;
    const std::u16string display = std::u16string(m_szServerRootPath) + folderPath + u"\\" + name;
    const bool underRoot = ConvertRootDisplayPath(display);
    if (!(child->ExistsIn(CMergeBase::kSourceLocal) && !underRoot)) {
      int relation = 0;
      const bool inConfig = underRoot ? config.CheckPathInSyncConfig(BuildServerPathFromLocal(display), 1, &relation)
                                      : config.CheckPathInSyncConfig(display, child->IsDir() ? 1 : 0, &relation);
      const bool untracked = !child->ExistsIn(CMergeBase::kSourceServer) && !child->ExistsIn(CMergeBase::kSourceLog) &&
                             IsInSharedGroupOrPublicRoot(display);
      if (!inConfig || untracked) {
        DebugTrace(u"[_IsFileOrDirCouldBeSyncnized Target] <%s\\%s>", folderPath.c_str(), name.c_str());
        if (!inConfig) Hybrid().ExceptItemToProvider(child->GetLocalPath(), !child->IsDir());
        DeleteSyncItem(child);
        continue;
      }
    }
    if (IsExceptedItem(name, 3) || IsOfficeTempFileName(name) || IsTempOrLockFileExtension(name)) {
      DebugTrace(u"[Excepted Target] <%s\\%s>", folderPath.c_str(), name.c_str());
      DeleteSyncItem(child);
      continue;
    }
    if (child->IsDir()) {
      auto* sub = static_cast<CMergeDir*>(child);
      if (!DetermineDirState(sub, 0, 0)) {
        Line(kMqtt, u":ApplyChangeInfoReloadingForMqtt  DetermineDirState FAILED #2");
        DropItem(sub);
        continue;
      }
      const SCHEDULE schedule = sub->GetSchedule();
      if (schedule == SCHEDULE_DEL_LOCAL) {
        ForgetSourceBelow(sub, CMergeBase::kSourceServer);
      } else if (schedule == SCHEDULE_DOWNLOAD || schedule == SCHEDULE_PENDING_DIR) {
        if (_ReloadSubItem(sub, CMergeBase::kSourceServer, 1) == BUILD_LISTING_FAILED) {
          Line(kMqtt, u":ApplyChangeInfoReloadingForMqtt  _ReloadSubItem Child FAILED #3");
          continue;
        }
        if (!DetermineDirState(sub, 1, 0)) {
          Line(kMqtt, u":ApplyChangeInfoReloadingForMqtt  DetermineDirState  Child FAILED #4");
          DropItem(sub);
        }
      }
    } else if (!DetermineFileState(static_cast<CMergeFile*>(child))) {
      Line(kMqtt, u":ApplyChangeInfoReloadingForMqtt  DetermineFileState FAILED #2");
      DropItem(child);
    }
  }
  return 1;
}

CHVOSyncMgr::ServerPlace CHVOSyncMgr::ServerPlaceOfFolder(CMergeDir* folder) {
  CMergeDir* parent = folder->GetParent();
  const std::u16string key = folder->GetServerResourceKey();
  // A folder without a key, or one of the root folders, has nothing to
  // be told apart by.
  if (key.empty() || !parent || parent == m_pMergeRoot.get() || parent->GetServerResourceKey().empty())
    return ServerPlace::kAtItsPath;
  JOB look;
  look.path = folder->GetRelativePath();
  look.kind = kChangePushNotice;
  look.server = 1;
  look.folder = 1;
  stITEM_INFO info;
  const bool found = FillRecordInfo(look, parent->GetServerResourceKey(), info);
  if (info.requestFailed) return ServerPlace::kUnanswered;
  if (found && info.isFolder && key == info.resourceKey) return ServerPlace::kAtItsPath;
  return ServerPlace::kElsewhere;
}

// ---- pending items ---------------------------------------------------------------------------

int CHVOSyncMgr::ApplyChangeInfoOfPending(JOB& job) {
  DebugTrace(u"Start <%s>", job.path.c_str());
  Line(kPending, u":ApplyChangeInfoOfPending start: " + job.path);
  if (!m_pMergeRoot || !IsSoundChangeRecord(job, kPending)) return 0;
  CMergeBase* old = GetMergeItemByPath(job.path);
  if (!old || !old->GetParent()) {
    DebugTrace(u"Failed to find a merge item of  <%s>", job.path.c_str());
    Line(kPending, u":Failed to find a merge item of " + job.path);
    return 0;
  }
  // 2. The old item leaves the tree (with its statistics) until the fresh
  // one stands; it is put back when the rebuild fails.
  CMergeDir* parent = old->GetParent();
  const std::u16string name = old->GetName();
  {
    std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
    parent->DetachChild(name);
  }
  std::u16string key;
  FindRecordParent(job, key, u":Can't find direct parent of ", u":Changed the new sync path ", false);

  // 3.
  JOB serverJob = job;
  serverJob.server = 1;
  JOB localJob = job;
  localJob.server = 0;
  stITEM_INFO serverInfo, localInfo;
  const bool onServer = FillRecordInfo(serverJob, key, serverInfo);
  if (!onServer) {
    syncmgr::Collect(syncmgr::Format(u"ApplyChangeInfoOfPending cannot find real file <%s>,and the resoucekey is <%s>",
                                     serverInfo.fullPath, key.c_str()));
    Line(kPending, u":ApplyChangeInfoOfPending cannot find real file " + std::u16string(serverInfo.fullPath) +
                       u",and the resoucekey is " + key);
  }
  const bool onLocal = FillRecordInfo(localJob, key, localInfo);

  // 4.
  CMergeBase* fresh = nullptr;
  if (onServer) {
    fresh = InsertSyncItem(serverInfo);
    if (!fresh) {
      Line(kPending, u":ApplyChangeInfoOfPending InsertSyncItem server failed ");
    } else {
      fresh->SetFileExtraInfo(serverInfo.extraInfo, CMergeBase::kSideServer);
      if (serverInfo.resourceKey[0]) fresh->SetServerResourceKey(serverInfo.resourceKey);
      if (onLocal) UpdateItemSource(fresh, localInfo, CMergeBase::kSourceLocal, 1);
    }
  } else if (onLocal) {
    fresh = InsertSyncItem(localInfo);
    if (!fresh) Line(kPending, u":ApplyChangeInfoOfPending InsertSyncItem local failed ");
  }

  // 5.
  int result = 0;
  if (fresh) {
    {
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      fresh->SetLogIconState(0);
      fresh->SetPendingOriginMark(1);
      if (!fresh->IsDir()) {
        auto* file = static_cast<CMergeFile*>(fresh);
        if (old->ExistsIn(CMergeBase::kSourceLog))
          file->SetSourceTimes(old->GetSize(CMergeBase::kSourceLog), old->GetSourceStamp(CMergeBase::kSourceLog),
                               CMergeBase::kSourceLog);
        file->SetLocalDeleteFailedMark(old->GetLocalDeleteFailedMark());
        if (!old->IsDir()) file->SetLastModifierName(static_cast<CMergeFile*>(old)->GetLastModifierName());
      }
    }
    ChangeStateOf(fresh, FILE_SYNC_SUCCESS, SCHEDULE_NO);
    if (!fresh->IsDir()) {
      result = DetermineFileState(static_cast<CMergeFile*>(fresh));
    } else {
      auto* folder = static_cast<CMergeDir*>(fresh);
      bool loaded = true;
      if (job.pass_through) {
        loaded = _LoadSubFileList(folder, folder->GetLocalPath(), CMergeBase::kSourceLocal, 0, 1, 1, 0) >= 0 &&
                 _LoadSubFileList(folder, folder->GetServerPath(), CMergeBase::kSourceServer, 0, 1, 1, 0) >= 0;
      }
      result = loaded ? DetermineDirState(folder, job.pass_through, 0) : 0;
    }
  }

  // 6.
  if (fresh && result) {
    if (m_pConflictItem.load() == old) m_pConflictItem.store(nullptr);
    delete old;
    return result;
  }
  Line(kPending, u":Delete and attach sync item " + name);
  std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
  if (fresh) {
    if (m_pConflictItem.load() == fresh) m_pConflictItem.store(nullptr);
    if (CMergeDir* at = fresh->GetParent()) at->DeleteChild(fresh->GetName());
  }
  if (!parent->AttachChild(name, old)) {
    syncmgr::Warn(kPending, u": WARNNING: an item who has a same key already exists " + name);
    if (m_pConflictItem.load() == old) m_pConflictItem.store(nullptr);
    delete old;
  }
  return 0;
}

// ---- reverts ---------------------------------------------------------------------------------

int CHVOSyncMgr::ApplyChangeInfoRevert(JOB& job) { return RevertLocalDelete(job, false); }

int CHVOSyncMgr::ApplyChangeInfoRevertForOneDriveSetup(JOB& job) { return RevertLocalDelete(job, true); }

int CHVOSyncMgr::RevertLocalDelete(JOB& job, bool setup) {
  const char16_t* method = setup ? kRevertSetup : kRevert;
  Line(method, (setup ? u":Start ApplyChangeInfoRevertForOneDriveSetup " : u":Start ApplyChangeInfoRevert ") + job.path);
  if (job.server) {
    Line(method, u":ApplyChangeInfoRevert  return FALSE #1");
    return 0;
  }
  if (!m_pMergeRoot || !IsSoundChangeRecord(job, method)) return 0;
  const std::u16string local = std::u16string(m_szLocalRootPath) + job.path;
  if (setup && plat::PathFileExists(ToShortPathName(local))) return 1;

  // 2.
  CMergeBase* item = GetMergeItemByPath(job.path);
  int64_t size = 0, time = 0;
  if (item) {
    SetScheduleOf(item, SCHEDULE_NO);
    if (!item->IsDir()) {
      const int32_t side =
          setup || item->ExistsIn(CMergeBase::kSourceLocal) ? CMergeBase::kSourceLocal : CMergeBase::kSourceServer;
      size = item->GetSize(side);
      time = item->GetSourceStamp(side);
    }
  }
  const bool folder = item ? item->IsDir() : job.folder != 0;

  if (!setup) {
    // 3.
    if (plat::PathFileExists(ToShortPathName(local))) {
      if (item) {
        UpdatePlaceholderIdentity(item, 1, 0);
        if (!item->IsDir()) ChangeStateOf(item, FILE_SYNC_SUCCESS, SCHEDULE_NO);
      }
      Line(method, u":ApplyChangeInfoRevert Item is exist ");
      return 1;
    }
    // 4.
    if (RestoreFromRecycleBin(ToShortPathName(local), static_cast<plat::FileTime>(time), static_cast<uint64_t>(size),
                              folder)) {
      if (item) {
        ChangeStateOf(item, FILE_SYNC_SUCCESS, SCHEDULE_NO);
        if (item->HasPlaceholderStateFlags()) item->SetStateRefresh(true);
        UpdatePlaceholderIdentity(item, 1, 0);
        if (item->IsDir()) {
          JOB again;
          again.path = job.path;
          again.kind = kChangeReload;
          again.folder = 1;
          again.pass_through = 1;
          again.server = 0;
          again.value3 = -1;
          PushJob(again);
        }
      }
      return 1;
    }
    Line(method, u":ApplyChangeInfoRevert Revert from recylce failed ");
  }
  // 5.
  if (!item) {
    Line(method, u":ApplyChangeInfoRevert don't find sync item");
    return 0;
  }
  if (item->IsDir()) {
    auto* dir = static_cast<CMergeDir*>(item);
    ForgetSourceBelow(dir, CMergeBase::kSourceLocal);
    ForgetSourceBelow(dir, CMergeBase::kSourceLog);
    std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
    dir->SetExistsIn(CMergeBase::kSourceLocal, false);
    dir->SetExistsIn(CMergeBase::kSourceLog, false);
    dir->ClearChildren();
  } else {
    auto* file = static_cast<CMergeFile*>(item);
    const std::optional<FILE_EXTRA_INFO_EX> identity = file->GetFileExtraInfo(CMergeBase::kSideServer);
    bool recreated = false;
    if (identity && !identity->resourceKey.empty()) {
      FILE_EXTRA_INFO record{};
      CopyItemAttributes(record, *identity);
      const std::u16string folderPath = file->GetParent() ? file->GetParent()->GetLocalPath() : std::u16string();
      const uint32_t attributes = identity->rights == 1 ? kAttributeReadOnly : kAttributeNormal;
      const plat::FileTime now = plat::NowFileTime();
      int32_t hr = 0;
      recreated = Hybrid().CreatePlaceholder(folderPath, file->GetName(), &record, attributes,
                                             static_cast<plat::FileTime>(time), now, static_cast<plat::FileTime>(time),
                                             size, &hr);
      if (recreated) {
        if (!setup || file->NeedsStateRefresh()) {
          const bool blocked = m_pCtrl && m_pCtrl->CheckTheExtension(file->GetName());
          Hybrid().SetItemState(local, file->GetServerPath(), &record, blocked);
        }
        file->ClearStateRefresh();
        ChangeStateOf(file, FILE_SYNC_SUCCESS, SCHEDULE_NO);
        if (!setup) plat::desktop::ShellChangeNotify(kShellItemCreated, plat::desktop::kShcnfPathW, local);
        return 1;
      }
    }
    {
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      file->ClearSource(CMergeBase::kSourceLocal);
      file->ClearSource(CMergeBase::kSourceLog);
    }
    ChangeStateOf(file, FILE_SYNC_UNDETERMINED, SCHEDULE_NO);
  }

  // 6.
  DelSyncLog(item);
  Line(method, u":ApplyChangeInfoRevert Reload " + job.path);
  JOB reload;
  reload.kind = kChangeReload;
  reload.pass_through = 1;
  reload.server = 1;
  reload.folder = setup ? (item->IsDir() ? 1 : 0) : 1;
  reload.path = item->IsDir() || setup ? job.path : ParentPathOf(job.path);
  reload.value3 = -1;
  return ApplyChangeInfoReloading(reload);
}
