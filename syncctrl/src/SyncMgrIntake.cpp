// Change intake: the watcher's events, the filters every change passes
// before it is queued, the notice of changes that may have gone unseen,
// and the two background workers' steps.
//
// These run on the watcher's, the push handler's, the host's and the
// workers' threads beside the sync thread, which restructures the tree: the
// tree is read here only under its lock, held shared for the lookup alone
// (the sync thread itself, which reaches AddChangeInfo from the change
// records, takes nothing).
#include <mutex>
#include <shared_mutex>
#include <string>

#include "DebugTrace.h"
#include "FileOps.h"
#include "FindItemHelpers.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "LocalFileHelpers.h"
#include "PathUtil.h"
#include "PerformanceLog.h"
#include "SelfChangeRegistry.h"
#include "SpecialFolders.h"
#include "SyncConfigManager.h"
#include "SyncFolderNames.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"
#include "SyncMgrRenameOnto.h"
#include "plat/file.h"
#include "plat/process.h"
#include "plat/time.h"

namespace {

constexpr char16_t kIntake[] = u"CHVOSyncMgr::AddChangeInfo";
constexpr char16_t kEvent[] = u"CHVOSyncMgr::OnChangeEvent";
constexpr uint32_t kActionAdded = 1;
constexpr uint32_t kActionRemoved = 2;
constexpr uint32_t kActionModified = 3;
constexpr uint32_t kActionMove = 4095;
constexpr uint32_t kActionRename = 4096;

// A path the watcher reports below its folder: components, none empty, "."
// or "..", no NUL, no leading separator.
bool IsPathBelowRoot(std::u16string_view path) {
  return !path.empty() && path.front() != u'\\' && path.front() != u'/' && syncmgr::HasSoundComponents(path, 0);
}

bool IsReloadKind(int32_t kind) {
  return kind == kChangePending || kind == kChangeReload || kind == kChangePushNotice ||
         kind == kChangeManualReload;
}

}  // namespace

// ---- the watcher's events ----------------------------------------------------------------------

void CHVOSyncMgr::OnChangeEvent(const stDIR_CHANGE_EVENT* event) {
  if (!event) return;
  const uint32_t action = event->action;
  if (action != kActionAdded && action != kActionRemoved && action != kActionModified && action != kActionMove &&
      action != kActionRename) {
    DebugTrace(u"Local OnChangeEvent unknown cmd(%d) <%s>", static_cast<int>(action), event->path.c_str());
    return;
  }
  const bool twoPaths = action == kActionMove || action == kActionRename;
  // Nothing outside the root, and no rename without its destination.
  if (!IsPathBelowRoot(event->path) || (twoPaths && !event->old_path.empty() && !IsPathBelowRoot(event->old_path))) {
    syncmgr::Warn(kEvent, u": a change outside the sync folder is not queued <" + event->old_path + u"> <" +
                              event->path + u">");
    return;
  }
  // The names a chain of moves or renames passed through within the batch:
  // a file of the tree there that is gone from the folder was replaced by
  // the move onto it (or went with the chain) and leaves the server too.
  for (const std::u16string& via : event->via_paths) {
    if (!IsPathBelowRoot(via) || HasNameWindowsCannotHold(via) || !m_pMergeRoot) continue;
    JOB removal;
    removal.path = u"\\" + via;
    removal.kind = kChangeDeleted;
    removal.server = 0;
    removal.folder = 0;
    removal.replaced = 1;
    bool replaced;
    {
      auto tree = LockTreeShared();
      replaced = syncmgr::IsReplacedOnTheWay(GetMergeItemByPath(removal.path),
                                             std::u16string(m_szLocalRootPath) + removal.path);
    }
    if (!replaced) continue;
    MonitorLine(u":Replaced on the way " + removal.path);
    AddChangeInfo(&removal);
  }
  // A name this system cannot hold names no item of the tree and is never
  // uploaded under another name. A rename out of such a name adds the new
  // one (the file must not stay unsynced); a rename into one queues the old
  // path's delete, as a removal would; anything else is dropped.
  if (event->invalid_name) {
    const bool oldHeld = twoPaths && !event->old_path.empty() && !HasNameWindowsCannotHold(event->old_path);
    const bool newHeld = twoPaths && !HasNameWindowsCannotHold(event->path);
    syncmgr::Warn(kEvent, u": a change of a name the drive cannot hold <" + event->old_path + u"> <" + event->path +
                              u">");
    if (oldHeld == newHeld) return;
    JOB job;
    job.server = 0;
    if (newHeld) {
      job.path = u"\\" + event->path;
      job.kind = kChangeAdded;
      job.folder = IsDirectoryPath(ToShortPathName(std::u16string(m_szLocalRootPath) + job.path)) ? 1 : 0;
    } else {
      job.path = u"\\" + event->old_path;
      job.kind = kChangeDeleted;
      if (m_pMergeRoot) {
        auto tree = LockTreeShared();
        if (CMergeBase* item = GetMergeItemByPath(job.path)) job.folder = item->IsDir() ? 1 : 0;
      }
    }
    AddChangeInfo(&job);
    return;
  }

  JOB job;
  job.path = u"\\" + event->path;
  job.server = 0;
  job.folder = 0;
  const std::u16string root(m_szLocalRootPath);
  const auto selfChange = [&](const std::u16string& local) {
    return IsSyncEngineStarted() && CSelfChangeRegistry::IsSelfChange(local, event->tick);
  };
  const auto isFolder = [](const std::u16string& local) {
    return IsDirectoryPath(ToShortPathName(local)) ? uint8_t{1} : uint8_t{0};
  };

  switch (action) {
    case kActionRemoved: {
      DebugTrace(u"Local OnChangeEvent FILE_ACTION_REMOVED <%s>", job.path.c_str());
      job.kind = kChangeDeleted;
      job.replaced = event->replaced ? 1 : 0;
      if (m_bMonitoring.load() && m_pMergeRoot) {
        auto tree = LockTreeShared();
        if (CMergeBase* item = GetMergeItemByPath(job.path)) job.folder = item->IsDir() ? 1 : 0;
      }
      AddChangeInfo(&job);
      return;
    }
    case kActionRename:
    case kActionMove: {
      const bool rename = action == kActionRename;
      const char16_t* name = rename ? u"FILE_ACTION_RENAME" : u"FILE_ACTION_MOVE";
      DebugTrace(rename ? u"Local OnChangeEvent FILE_ACTION_RENAME <%s> => <%s>"
                        : u"Local OnChangeEvent FILE_ACTION_MOVE <%s> => <%s>",
                 event->old_path.c_str(), event->path.c_str());
      if (!event->old_path.empty()) job.path = u"\\" + event->old_path;
      job.new_path = u"\\" + event->path;
      job.kind = rename ? kChangeRenamed : kChangeMoved;
      const std::u16string local = root + job.new_path;
      job.folder = isFolder(local);
      // The engine's own rename or move has moved its item in the tree by
      // the time the watcher tells it: an item still at the old path makes
      // it the user's, onto a name the engine has just written (whose record
      // the file matches), and the old path must leave the server. Not an
      // item the disk never held (a new server file of that name, listed
      // before the watcher told the move), nor when something stands at the
      // old path on the disk again: the user's rename took the item away
      // from there, while a chain of the engine's own renames and moves is
      // told from its first path, which the engine may have filled since (a
      // file brought down under the old name, another folder moved there).
      // The echo of a move the engine made itself is known by that move's
      // record, however late the watcher tells it: by then the engine may
      // have changed or removed the item at the new path (a server file
      // renamed here and then deleted there), and a rename taken for the
      // user's would move whatever stands at the old path now on the server.
      // A folder is known by that record alone: its own record is renewed by
      // every change the engine makes inside it, and within that window a
      // user's rename onto its name was taken for the engine's.
      const bool echo = IsSyncEngineStarted() && !event->old_path.empty() &&
                        CSelfChangeRegistry::IsOwnMoveEcho(root + job.path, local, event->tick);
      // A file at the new path that is the engine's own (another client's
      // file brought down there, or the state the engine booked there), its
      // old path's file gone from the disk: the old file was removed (a
      // removal and the engine's download of a file of the same name in
      // another folder come in one batch as a move), or moved onto the name
      // and booked there since. Only the old path leaves the server: moved
      // there, the old item would take the place of the file at the new
      // path, which the server holds as the disk does.
      const auto removeOldOnly = [&] {
        MonitorLine(u":" + std::u16string(name) + u" onto the engine's own file, removed " + job.path +
                    u" dstpath " + job.new_path);
        JOB removal;
        removal.path = job.path;
        removal.kind = kChangeDeleted;
        removal.server = 0;
        removal.folder = 0;
        AddChangeInfo(&removal);
      };
      // The same when the file has gone on from the new path too (its folder
      // renamed since): the engine's record of what it wrote there names a
      // file of another size than the one the old path held. A file at the
      // old path again is a new one of its own (the removal leaves it be).
      const auto anotherFileAtNew = [&] {
        int64_t recorded = -1;
        if (!IsSyncEngineStarted() || event->old_path.empty() || !m_pMergeRoot ||
            !CSelfChangeRegistry::GetRecordedFileSize(local, &recorded) || plat::PathFileExists(ToShortPathName(local)))
          return false;
        auto tree = LockTreeShared();
        CMergeBase* old = GetMergeItemByPath(job.path);
        CMergeBase* now = GetMergeItemByPath(job.new_path);
        if (!old || old->IsDir() || old == now || !old->ExistsIn(CMergeBase::kSourceLocal)) return false;
        const int64_t booked = old->GetSize(CMergeBase::kSourceLog);
        return booked >= 0 && booked != recorded;
      };
      bool ownMove = echo || (!job.folder && selfChange(local));
      if (ownMove && !echo && m_pMergeRoot && !event->old_path.empty()) {
        bool otherAtOld = false;
        {
          auto tree = LockTreeShared();
          CMergeBase* old = GetMergeItemByPath(job.path);
          otherAtOld = old && old != GetMergeItemByPath(job.new_path) && old->ExistsIn(CMergeBase::kSourceLocal);
        }
        if (otherAtOld) ownMove = plat::PathFileExists(ToShortPathName(root + job.path));
        if (otherAtOld && !ownMove && !job.folder) {
          removeOldOnly();
          return;
        }
      }
      if (!ownMove && !echo && anotherFileAtNew()) {
        removeOldOnly();
        return;
      }
      // The user's rename or move of a file whose old path holds the
      // engine's own file again (another client's new version of that name
      // brought down before the watcher told the move) did not take that
      // file away: the tree's item at the old path is the new one, and
      // moving it on the server would put the user's bytes over another
      // client's file. The user's file goes up as a new one at its new path.
      if (!ownMove && !job.folder && !event->old_path.empty() && selfChange(root + job.path) &&
          !isFolder(root + job.path)) {
        MonitorLine(u":" + std::u16string(name) + u" from a name the engine has filled again, added " +
                    job.new_path + u" srcpath " + job.path);
        job.path = job.new_path;
        job.new_path.clear();
        job.kind = kChangeAdded;
        AddChangeInfo(&job);
        return;
      }
      if (ownMove) {
        DebugTrace(rename ? u"Skip OnChangeEvent FILE_ACTION_RENAME <%s> => <%s>"
                          : u"Skip OnChangeEvent FILE_ACTION_MOVE <%s> => <%s>",
                   job.path.c_str(), job.new_path.c_str());
        MonitorLine(u":Skip " + std::u16string(name) + u" srcpath " + job.path + u" dstpath " + job.new_path);
        return;
      }
      if (m_pMergeRoot) {
        auto tree = LockTreeShared();
        if (rename) {
          // Only a rename the tree has booked already is dropped: one that
          // puts another item, or a file the tree never knew, over a held
          // name replaces that file (rename(2) tells no removal of it).
          CMergeBase* target = GetMergeItemByPath(job.new_path);
          if (target && target->ExistsIn(CMergeBase::kSourceServer) &&
              syncmgr::IsRenameOntoBooked(GetMergeItemByPath(job.path), target, local)) {
            MonitorLine(u":Skip FILE_ACTION_RENAME Reason Dst exist,srcpath " + job.path + u" dstpath " +
                        job.new_path);
            return;
          }
        }
        if (job.folder && event->modified) {
          // The mark is an atomic of the item: the lookup's shared hold suffices.
          if (CMergeBase* old = GetMergeItemByPath(job.path); old && old->IsDir())
            static_cast<CMergeDir*>(old)->SetLocalEventMark(true);
          MonitorLine(u":" + std::u16string(name) + u" Reload " + job.path + u" dstpath " + job.new_path);
        }
      }
      AddChangeInfo(&job);
      return;
    }
    case kActionModified:
    case kActionAdded: {
      const bool added = action == kActionAdded;
      const char16_t* name = added ? u"FILE_ACTION_ADDED" : u"FILE_ACTION_MODIFIED";
      DebugTrace(added ? u"Local OnChangeEvent FILE_ACTION_ADDED <%s>" : u"Local OnChangeEvent FILE_ACTION_MODIFIED <%s>",
                 job.path.c_str());
      job.kind = added ? (event->first_in_batch ? kChangeAddedFirst : kChangeAdded) : kChangeModified;
      const std::u16string local = root + job.path;
      job.folder = isFolder(local);
      if (selfChange(local)) {
        bool skip = job.folder != 0;
        if (!skip) {
          HybridModule& hybrid = Hybrid();
          skip = !hybrid.IsPlaceholderInNotSync(local, true) && hybrid.IsPlaceHolder(local, true);
        }
        if (skip) {
          DebugTrace(added ? u"Skip FILE_ACTION_ADDED <%s>" : u"Skip FILE_ACTION_MODIFIED <%s>", job.path.c_str());
          MonitorLine(u":Skip " + std::u16string(name) + u" path " + job.path);
          return;
        }
        MonitorLine(u":Don't Skip" + job.path);
      }
      AddChangeInfo(&job);
      return;
    }
    default:
      return;
  }
}

void CHVOSyncMgr::OnWatchLost(const stDIR_WATCH_LOST* notice) {
  if (!notice) return;
  syncmgr::Warn(kEvent, syncmgr::Format(u": changes below <%s> may have gone unseen (kind %u, ended %u, error %u)",
                                        notice->path.c_str(), notice->kind, notice->ended, notice->error));
  // The gap's end needs no rebuild of its own: the gap's notice asked for it
  // and what changed meanwhile is what the rebuild after it finds. A
  // rebuild is asked for again so that a gap that closed only after an
  // earlier rebuild is looked at once more.
  RequestRebuild();
}

// ---- the filters ---------------------------------------------------------------------------------

void CHVOSyncMgr::AddChangeInfo(const JOB* job) {
  if (!job) return;
  PerformanceScope scope(u"CHVOSyncMgr::AddChangeInfo");
  // A job whose path cannot name an item below the root is dropped here
  // (the change records refuse it again). The reload kinds may name the
  // root itself.
  const bool rootReload = job->path == u"\\" && IsReloadKind(job->kind);
  if (!rootReload && !IsSoundChangeRecord(*job, kIntake)) return;

  // 1.
  if (job->server && job->kind == kChangeDeleted) {
    plat::SystemTime now{};
    plat::GetLocalTimeNow(&now);
    ReportDeletedPath(syncmgr::Format(u"[%02d:%02d:%02d.%03d]", now.hour, now.minute, now.second, now.milliseconds) +
                      u"Server Delete: " + job->path + u"\r\n");
  }
  // 2.
  int64_t syncId = 0;
  const bool paused = m_pCtrl && m_pCtrl->HVOGetCurrentSyncState(syncId) != 0;
  // 3.
  if (!m_pJobQueue || m_nRunState.load() == SYNC_STATE_CLOSE) return;

  const std::u16string S = std::u16string(m_szServerRootPath) + job->path;
  const std::u16string L = std::u16string(m_szLocalRootPath) + job->path;
  const bool local = job->server == 0;
  const bool isFile = job->folder == 0;
  HybridModule& hybrid = Hybrid();
  CSyncConfigManager& config = CSyncConfigManager::Instance();
  const auto mark = [&](const std::u16string& path) { hybrid.ExceptItemToProvider(path, isFile); };
  const auto exclude = [&](const std::u16string& path) {
    mark(path);
    if (IsSyncEngineStarted()) CSelfChangeRegistry::Remove(path);
  };
  const auto queue = [&](const JOB& j) { PushJob(j); };
  const auto check = [&](const std::u16string& path, int folder, int* relation) {
    int unused = 0;
    return config.CheckPathInSyncConfig(path, folder, relation ? relation : &unused);
  };
  // The special-folder exception: a path in no root of the selected items.
  // With the whole drive selected every root is the configuration's, and
  // the configuration test below decides.
  const auto outsideRoots = [&](const std::u16string& path) {
    if (config.IsWholeDriveSelected()) return false;
    return m_spSpecialFolderChecker ? m_spSpecialFolderChecker->IsOutsideConfiguredRoots(path)
                                    : !config.SharesRootWithConfig(path);
  };
  // 9a to 9c for one path pair; true when queued.
  const auto localOutside = [&](const std::u16string& s, const std::u16string& l, bool dropSelfChange) {
    const auto out = [&] { dropSelfChange ? exclude(l) : mark(l); };
    if (ConvertRootDisplayPath(s) && !check(BuildServerPathFromLocal(s), 1, nullptr)) {
      out();
      return;
    }
    if (IsRootDisplayFolderPath(s)) {
      out();
      return;
    }
    queue(*job);
  };

  // 4.
  if (IsOfficeTempFileName(S) || IsTempOrLockFileExtension(S)) {
    mark(L);
    return;
  }
  // 5.
  if ((job->kind == kChangeAdded || job->kind == kChangeModified) && outsideRoots(S)) {
    mark(L);
    return;
  }
  // 6.
  if (GuardRootDisplayFolders(*job)) return;
  // 7.
  if (IsInAnyRootFolder(S) &&
      (job->kind == kChangeModified || job->kind == kChangeAdded || job->kind == kChangeDeleted))
    return;
  if (ConfirmLocalDeleteOfChange(*job) == 1) return;

  // 8.
  int relation = 0;
  const bool inConfig = check(S, job->folder, &relation);
  const bool hasNewPath = !job->new_path.empty();
  if (!inConfig && !hasNewPath) {
    // 9.
    if (local) localOutside(S, L, true);
    return;
  }
  const std::u16string S2 = std::u16string(m_szServerRootPath) + job->new_path;
  const std::u16string L2 = std::u16string(m_szLocalRootPath) + job->new_path;
  if (!inConfig) {
    // 10.
    if (check(S2, job->folder, nullptr)) {
      queue(*job);
    } else if (local) {
      localOutside(S2, L2, false);
    }
    return;
  }
  if (!hasNewPath) {
    // 11.
    queue(*job);
    return;
  }
  // 12.
  const bool newInConfig = check(S2, job->folder, nullptr);
  if (newInConfig) {
    if (job->kind == kChangeMoved) {
      if ((local && IsCrossRootMove(S, S2)) || relation == 1 || relation == 3) {
        if (!paused) config.DeleteLocalConfig(job->path, job->folder);
        queue(*job);
      } else if (local && job->folder) {
        JOB add;
        add.path = job->new_path;
        add.kind = kChangeAdded;
        add.folder = 1;
        add.server = 0;
        queue(add);
      } else {
        queue(*job);
      }
    } else {
      queue(*job);
    }
    return;
  }
  if (job->kind == kChangeMoved) {
    if (!local) {
      JOB removal = *job;
      removal.kind = kChangeDeleted;
      if (!paused) config.DeleteLocalConfig(job->path, job->folder);
      queue(removal);
      return;
    }
    if (ConvertRootDisplayPath(S2) && !check(BuildServerPathFromLocal(S2), 1, nullptr)) {
      exclude(L2);
    } else if (IsRootDisplayFolderPath(S2)) {
      exclude(L2);
    } else {
      queue(*job);
    }
    return;
  }
  if (job->kind == kChangeRenamed) {
    if (!paused) config.RenameLocalConfig(job->path, job->new_path, job->folder);
    if (outsideRoots(S2)) {
      exclude(L2);
      return;
    }
    queue(*job);
    return;
  }
  queue(*job);
}

// ---- the workers' steps ---------------------------------------------------------------------------

bool CHVOSyncMgr::ApplyPending(const std::u16string& path) {
  uint8_t folder = 0;
  {
    auto tree = LockTreeShared();
    CMergeBase* item = m_pMergeRoot ? GetMergeItemByPath(path) : nullptr;
    if (!item) return true;
    folder = item->IsDir() ? 1 : 0;
  }
  // Only a file can be held open: a folder cannot be opened for writing at
  // all, and a pending folder would be kept for ever.
  if (!folder && IsFileInUse(ToShortPathName(std::u16string(m_szLocalRootPath) + path))) {
    DebugTrace(u"Already opend!! Keep the pending status..");
    return false;
  }
  if (m_pJobQueue && m_pJobQueue->GetSize() == 0) {
    DebugTrace(u"Apply Pending <%s>", path.c_str());
    JOB job;
    job.path = path;
    job.kind = kChangePending;
    job.folder = folder;
    job.server = 0;
    AddChangeInfo(&job);
    return true;
  }
  DebugTrace(u"There are more sync jobs in the queue..");
  return false;
}

bool CHVOSyncMgr::ApplyUpdateExtraInfo(const std::pair<std::u16string, int32_t>& item) {
  if (!m_bMonitoring.load()) {
    DebugTrace(u"Update Extra Info in monitor phase.");
    return false;
  }
  if (m_pJobQueue && m_pJobQueue->GetSize() == 0 && m_nRunState.load() == 0) {
    const std::u16string& localPath = item.first;
    const size_t rootLength = std::char_traits<char16_t>::length(m_szLocalRootPath);
    const std::u16string relative = localPath.size() > rootLength ? localPath.substr(rootLength) : std::u16string();
    if (m_pCtrl && m_pCtrl->IsItemSyncFailed(relative)) {
      DebugTrace(u"Failed Item, no need to update extra Info");
    } else {
      DebugTrace(u"Apply Update ExtraInfo <%s>", localPath.c_str());
      Hybrid().IsShouldUpdateItem(localPath, item.second != 0);
    }
    return true;
  }
  DebugTrace(u"There are more sync jobs in the queue,so wait for a while..");
  return false;
}
