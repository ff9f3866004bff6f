// The determine phase and the merge pass: the decision tables of folders
// and files, the steps after them, the move hooks and the local delete
// gates.
//
// Everything here runs on the root's sync thread except the gate of a
// change record, which the change intake calls from the watcher's and the
// push handler's threads: its lookups hold the tree lock shared, and every
// structural change made here holds it exclusive (never across a server
// request, a wait on the host or a provider call).
#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "DebugTrace.h"
#include "Downloader.h"
#include "FindItemHelpers.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "LocalDeleteManager.h"
#include "LocalFileHelpers.h"
#include "PathUtil.h"
#include "PerformanceLog.h"
#include "RefusedFolders.h"
#include "SelfChangeRegistry.h"
#include "SyncMgrActionsInternal.h"
#include "ServerRecordLogger.h"
#include "SyncConfigManager.h"
#include "SyncFolderNames.h"
#include "SyncLogInfo.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"
#include "plat/file.h"
#include "plat/process.h"
#include "plat/sysinfo.h"
#include "plat/wcase.h"

namespace {

constexpr int32_t kOriginServerRemovedShare = 10;  // a shared folder removed on the server
constexpr int32_t kResultSettled = SYNC_RES_SETTLED;  // 0x100001: known to no source any more
constexpr uint32_t kPermissionReadOnly = 1;

void GeneralInfo(const std::u16string& line) { WriteLog(LogCategoryGeneral, LogLevelInfo, line); }

void ServerRecord(const std::u16string& text) { ServerRecordLogger::Instance().AppendServerRecord(text); }

// The local file time of a source as the second-wise comparison takes it.
plat::FileTimeRecord StampOf(const CMergeBase* item, int32_t source) {
  return plat::FileTimeRecord::Of(static_cast<plat::FileTime>(item->GetSourceStamp(source)));
}

std::u16string ClockText(int64_t stamp) {
  plat::SystemTime st{};
  plat::FileTimeToSystemTime(static_cast<plat::FileTime>(stamp), &st);
  return syncmgr::Format(u"%02d:%02d:%02d.%03d", st.hour, st.minute, st.second, st.milliseconds);
}

// The identity path of the item's placeholder (the path it was made for).
std::u16string IdentityPath(CMergeBase* item) {
  std::optional<FILE_EXTRA_INFO_EX> local = item->GetFileExtraInfo(CMergeBase::kSideLocal);
  return local ? local->text5 : std::u16string();
}

// The server holds another resource at the found item's path than the one
// the moved item's placeholder was made for and than the one the found
// item's row names (where it names one): the server's and the
// placeholder's keys known and different.
bool IsOtherResourceAtOldPath(CMergeBase* item, CMergeBase* found) {
  if (!found->ExistsIn(CMergeBase::kSourceServer)) return false;
  const std::u16string& there = found->GetServerResourceKey();
  std::optional<FILE_EXTRA_INFO_EX> identity = item->GetFileExtraInfo(CMergeBase::kSideLocal);
  if (there.empty() || !identity || identity->resourceKey.empty()) return false;
  const std::u16string& logged = found->GetLogResourceKey();
  return there != identity->resourceKey && (logged.empty() || there != logged);
}

// The parent folder of a relative path (text before the last "\"), empty
// for a top-level path.
std::u16string ParentOf(const std::u16string& path) {
  const size_t at = path.rfind(u'\\');
  return at == std::u16string::npos ? std::u16string() : path.substr(0, at);
}

}  // namespace

// ---- same version --------------------------------------------------------------------

// Whether the failed mark of an item's row is only its folder's, passed
// down to what the folder holds: the folder's row is marked failed too,
// the item was once in sync with the server (its row names its key) and
// nothing of its own fails or is on its way now.
bool CHVOSyncMgr::HasOnlyPassedDownMark(CMergeBase* item) {
  const CMergeDir* parent = item->GetParent();
  return item->GetLogIconState() == 1 && parent && parent->GetLogIconState() == 1 &&
         !item->GetLogResourceKey().empty() && GetIconState(item) == 0;
}

// Whether anything below the folder holds work of the user's the server
// never took: an item here without a row (made or moved in here), a file
// changed here since its row, an item whose row shows a failure of its
// own, an entry on the disk the tree does not hold (a file whose upload
// into the lost folder failed left the tree, and only a new reading of the
// disk would bring it back). The new name of a file in sync that the user
// renamed or moved within the folder, the move not yet on the server, is
// none of that: its bytes are the version in sync, which the other client
// deleted with the folder; an edit since (another size or time than the
// row's) is work. Taken for work, the rename alone kept the folder and
// made it again on the server, and the file went with the delete all the
// same, leaving empty folders there. A mark the folder's failure passed
// down says nothing of the item: what it is (or holds) decides. Taken for
// work, it kept every folder of files in sync below a folder whose reload
// failed once another client had deleted it, and made it again on the
// server.
bool CHVOSyncMgr::HoldsUnsentWork(CMergeDir* folder) { return HoldsWork(folder, false); }

// Looked at again as a folder deleted on the server is about to go here:
// what was written in it since the decision (an entry the tree does not
// hold yet, a file not in sync by its row, one changed on disk after it)
// keeps it. The failure marks are not read again: the decision itself
// clears the one a parent passed down to the folder, and the same marks
// below it then read as the items' own.
bool CHVOSyncMgr::HoldsWorkWrittenSince(CMergeDir* folder) { return HoldsWork(folder, true); }

// The walk of both looks above; `again` is the look just before the delete
// (no failure marks read, each file's disk version read again).
bool CHVOSyncMgr::HoldsWork(CMergeDir* folder, bool again) {
  if (!folder) return false;
  // The files in sync below the folder with a move of the user's still to
  // be sent, by the relative path they were moved to.
  std::vector<std::pair<std::u16string, CMergeBase*>> moved;
  const std::function<void(CMergeDir*)> collect = [&](CMergeDir* dir) {
    dir->ForEachChild([&](CMergeBase* child) {
      if (!child) return;
      if (child->IsDir()) return collect(static_cast<CMergeDir*>(child));
      const SYNC_MOVE_ADDITIONAL_INFO* record = child->GetMoveRenameInfo();
      if (record && !record->localSide && child->ExistsIn(CMergeBase::kSourceLog) &&
          (again || child->GetLogIconState() == 0 || HasOnlyPassedDownMark(child)))
        moved.emplace_back(BuildMoveTargetPath(*record, child->GetRelativePath()), child);
    });
  };
  collect(folder);
  return HoldsWorkBelow(folder, again, moved);
}

bool CHVOSyncMgr::HoldsWorkBelow(CMergeDir* folder, bool again,
                                 const std::vector<std::pair<std::u16string, CMergeBase*>>& moved) {
  // An entry the tree does not hold is the synced file moved to it, as its
  // row books it.
  const auto syncedMovedHere = [&](std::u16string_view name) {
    if (moved.empty()) return false;
    const std::u16string path = folder->GetRelativePath() + u"\\" + std::u16string(name);
    for (const auto& [target, item] : moved) {
      if (!plat::EqualsNoCase(target, path)) continue;
      int64_t size = 0, stamp = 0;
      uint32_t attributes = 0;
      return syncmgr::ReadLocalVersion(std::u16string(m_szLocalRootPath) + path, size, stamp, &attributes) &&
             !(attributes & plat::fattr::kDirectory) &&
             syncmgr::HoldsVersionOf(item, CMergeBase::kSourceLog, size, stamp);
    }
    return false;
  };
  if (AnyEntryOfFolder(folder->GetLocalPath(), [&](std::u16string_view name) {
        return !folder->FindChild(name) && !IsExceptedItem(name, 3) && !syncedMovedHere(name);
      }))
    return true;
  bool held = false;
  folder->ForEachChild([&](CMergeBase* child) {
    if (held || !child || !child->ExistsIn(CMergeBase::kSourceLocal)) return;
    if (!child->ExistsIn(CMergeBase::kSourceLog) ||
        (!again && child->GetLogIconState() != 0 && !HasOnlyPassedDownMark(child)))
      held = true;
    else if (child->IsDir())
      held = HoldsWorkBelow(static_cast<CMergeDir*>(child), again, moved);
    else
      held = IsSameVersion(child, CMergeBase::kSourceLog, CMergeBase::kSourceLocal) == 0 ||
             (again && LocalFileChangedUnseen(static_cast<CMergeFile*>(child), child->GetLocalPath()) != 0);
  });
  return held;
}

int CHVOSyncMgr::IsSameVersion(CMergeBase* item, int32_t sourceA, int32_t sourceB) {
  if (!item || sourceA < 0 || sourceA > 2 || sourceB < 0 || sourceB > 2) return 0;
  const int64_t sizeA = item->GetSize(sourceA);
  const int64_t sizeB = item->GetSize(sourceB);
  const plat::FileTimeRecord a = StampOf(item, sourceA);
  const plat::FileTimeRecord b = StampOf(item, sourceB);
  if (plat::DebugOutputEnabled())
    DebugTrace(u"direction(%d):%s size(%llu)  direction(%d):%s size(%llu)", sourceA,
             ClockText(item->GetSourceStamp(sourceA)).c_str(), static_cast<unsigned long long>(sizeA), sourceB,
             ClockText(item->GetSourceStamp(sourceB)).c_str(), static_cast<unsigned long long>(sizeB));
  return sizeA == sizeB && CompareFileTimeToSecond(&a, &b) == 0 ? 1 : 0;
}

// ---- the decision tables ---------------------------------------------------------------

namespace {

// The action a move/rename record asks for (SCHEDULE_NO without one).
SCHEDULE RecordAction(const CMergeBase* item) {
  const SYNC_MOVE_ADDITIONAL_INFO* record = item->GetMoveRenameInfo();
  return record ? ScheduleForMoveRecord(record) : SCHEDULE_NO;
}

// The log takes the server's key and flags where they differ; true when
// either changed.
bool TakeServerKeyAndFlags(CMergeBase* item) {
  bool changed = false;
  if (item->GetServerResourceKey() != item->GetLogResourceKey()) {
    item->SetLogResourceKey(item->GetServerResourceKey());
    changed = true;
  }
  if (item->GetServerFlags() != item->GetLogFlags()) {
    item->SetLogFlags(item->GetServerFlags());
    changed = true;
  }
  return changed;
}

// The server's folder under the item's name is another resource than the
// one its row was synced with: both keys known, and different.
bool IsOtherServerFolder(const CMergeBase* item) {
  const std::u16string& server = item->GetServerResourceKey();
  const std::u16string& logged = item->GetLogResourceKey();
  return !server.empty() && !logged.empty() && server != logged;
}

// A state no step sets decides nothing (the item keeps no action).
bool IsKnownSyncState(const CMergeBase* item) {
  const int32_t state = item->GetSyncState();
  if (state >= FILE_SYNC_UNDETERMINED && state <= FILE_SYNC_PENDING) return true;
  syncmgr::Warn(u"CHVOSyncMgr::Determine",
                syncmgr::Format(u": unknown sync state %d <%s>", state, item->GetRelativePath().c_str()));
  return false;
}

void ExistingTrace(const CMergeBase* item, bool inLog) {
  if (!plat::DebugOutputEnabled()) return;  // the item's path is made for the trace alone
  DebugTrace(u"Existing Information log:%d local:%d server:%d sync state: [%s] <%s>", inLog ? 1 : 0,
             item->ExistsIn(CMergeBase::kSourceLocal) ? 1 : 0, item->ExistsIn(CMergeBase::kSourceServer) ? 1 : 0,
             FileSyncStateName(item->GetSyncState()), item->GetRelativePath().c_str());
}

}  // namespace

// A conflict in the read-only folder of a share cannot be written back to
// the server as a second version: the local copy is uploaded instead.
static bool ParentIsReadOnly(CMergeBase* item) {
  CMergeDir* parent = item->GetParent();
  if (!parent) return false;
  std::optional<FILE_EXTRA_INFO_EX> server = parent->GetFileExtraInfo(CMergeBase::kSideServer);
  return server && server->rights == kPermissionReadOnly;
}

EXIST_JOB CHVOSyncMgr::DetermineDirSyncJob(CMergeDir* item, FILE_SYNC& state, SCHEDULE& schedule) {
  state = FILE_SYNC_UNDETERMINED;
  schedule = SCHEDULE_NO;
  EXIST_JOB exist = EXIST_JOB_NOTHING;
  if (!item) return exist;
  const FILE_SYNC current = item->GetSyncState();
  if (!IsKnownSyncState(item)) return exist;
  if (current == FILE_SYNC_FAIL &&
      (item->GetSchedule() == SCHEDULE_CONFLICT || item->GetLastResult() == SYNC_RES_CHILD_MOVE_BLOCKED))
    return exist;
  if (current == FILE_SYNC_SCHEDULE) {
    state = FILE_SYNC_SCHEDULE;
    schedule = item->GetSchedule();
    return exist;
  }
  const bool log = item->ExistsIn(CMergeBase::kSourceLog) && current == FILE_SYNC_SUCCESS;
  const bool local = item->ExistsIn(CMergeBase::kSourceLocal);
  const bool server = item->ExistsIn(CMergeBase::kSourceServer);
  ExistingTrace(item, log);
  const bool record = item->GetMoveRenameInfo() != nullptr;

  if (log && local && server) {
    if (record) {
      state = FILE_SYNC_SCHEDULE;
      schedule = RecordAction(item);
    } else {
      state = FILE_SYNC_SUCCESS;
      if (TakeServerKeyAndFlags(item)) exist = EXIST_JOB_UPDATE_LOG;
    }
  } else if (log && local) {
    // Kept for safety as well: a folder holding what the user wrote here
    // and the server never had (a file new here, an edit not sent yet). Its
    // row may show it in sync: an upload into a folder the server lost
    // leaves the tree, so nothing of the failure stays on the folder.
    // A failed mark that only its parent's failure passed down to a folder
    // once in sync with the server (its row names its key), while nothing
    // below it fails or is on its way, says nothing of the folder: what it
    // holds decides. Taken for its own, it kept every folder beside a
    // failed upload that another client deleted, and made it again there.
    const bool markPassedDown = HasOnlyPassedDownMark(item);
    if (item->GetDeleteFolderType() != kOriginServerRemovedShare &&
        ((item->GetLogIconState() != 0 && !markPassedDown) || HoldsUnsentWork(item))) {
      state = FILE_SYNC_SUCCESS;
      GeneralInfo(u"CRITICAL CASE: Attempt to delete the file in PC side. The Action is ignored for safety " +
                  item->GetRelativePath());
    } else {
      // The parent's mark goes from the folder, or the delete would refuse
      // it as a folder never in sync.
      if (markPassedDown) {
        std::unique_lock<std::shared_mutex> tree;
        if (CMergeRootDir* root = item->GetRoot()) tree = std::unique_lock<std::shared_mutex>(root->TreeLock());
        item->SetLogIconState(0);
      }
      state = FILE_SYNC_SCHEDULE;
      schedule = SCHEDULE_DEL_LOCAL;
      GeneralInfo(u"Del Point:server 0,SCHEDULE_DEL_LOCAL path:" + item->GetLocalPath());
    }
  } else if (log && server) {
    state = FILE_SYNC_SCHEDULE;
    if (record) {
      schedule = RecordAction(item);
    } else if (IsOtherServerFolder(item)) {
      // The folder deleted here is not the one the server holds under its
      // name now (another client moved or made that one there): deleted,
      // it would take that client's folder and all it holds to the bin.
      // It comes down as the new folder it is here.
      schedule = SCHEDULE_DOWNLOAD;
      GeneralInfo(u"Not deleted on the server, another folder stands there, SCHEDULE_DOWNLOAD path:" +
                  item->GetServerPath());
    } else {
      schedule = SCHEDULE_DEL_SERVER;
      GeneralInfo(u"Del Point:local 0,SCHEDULE_DEL_SERVER path:" + item->GetServerPath());
    }
  } else if (log) {
    state = FILE_SYNC_SUCCESS;
    exist = EXIST_JOB_DEL_SYNCINFO;
  } else if (local && server) {
    state = FILE_SYNC_SUCCESS;
    exist = EXIST_JOB_ADD_LOG;
  } else if (local) {
    state = FILE_SYNC_SCHEDULE;
    const SYNC_MOVE_ADDITIONAL_INFO* info = item->GetMoveRenameInfo();
    schedule = info && info->kind == 1 ? SCHEDULE_UPLOAD_DST : SCHEDULE_UPLOAD;
  } else if (server) {
    state = FILE_SYNC_SCHEDULE;
    schedule = SCHEDULE_DOWNLOAD;
  } else {
    state = FILE_SYNC_SUCCESS;
    exist = EXIST_JOB_DEL_SYNCINFO;
  }

  if (schedule == SCHEDULE_MOVE_SERVER && ConvertCrossRootMove(schedule, item)) schedule = item->GetSchedule();
  if (schedule == SCHEDULE_UPLOAD && DetectMoveByIdentity(schedule, item)) {
    state = FILE_SYNC_SUCCESS;
    schedule = item->GetSchedule();
  }
  if (plat::DebugOutputEnabled())
    DebugTrace(u"DetermineDirSyncJob [%s] [%s] [%s] <%s>", FileSyncStateName(state), ScheduleName(schedule),
               ExistJobName(exist), item->GetRelativePath().c_str());
  return exist;
}

EXIST_JOB CHVOSyncMgr::DetermineFileSyncJob(CMergeFile* item, FILE_SYNC& state, SCHEDULE& schedule) {
  state = FILE_SYNC_UNDETERMINED;
  schedule = SCHEDULE_NO;
  EXIST_JOB exist = EXIST_JOB_NOTHING;
  if (!item) return exist;
  const FILE_SYNC current = item->GetSyncState();
  if (!IsKnownSyncState(item)) return exist;
  if (current == FILE_SYNC_FAIL && item->GetSchedule() == SCHEDULE_CONFLICT) return exist;
  if (current == FILE_SYNC_SCHEDULE) {
    state = FILE_SYNC_SCHEDULE;
    schedule = item->GetSchedule();
    return exist;
  }
  constexpr int32_t L = CMergeBase::kSourceLog, P = CMergeBase::kSourceLocal, S = CMergeBase::kSourceServer;
  const bool log = item->ExistsIn(L) && current == FILE_SYNC_SUCCESS;
  const bool local = item->ExistsIn(P);
  const bool server = item->ExistsIn(S);
  ExistingTrace(item, log);
  const SYNC_MOVE_ADDITIONAL_INFO* record = item->GetMoveRenameInfo();

  if (log && local && server) {
    const bool logLocal = IsSameVersion(item, L, P) != 0;
    const bool logServer = IsSameVersion(item, L, S) != 0;
    if (logLocal && logServer) {
      if (record) {
        state = FILE_SYNC_SCHEDULE;
        schedule = RecordAction(item);
      } else {
        state = FILE_SYNC_SUCCESS;
        if (TakeServerKeyAndFlags(item)) exist = EXIST_JOB_UPDATE_LOG;
        // In sync on every side, its row showing a failure: a mark its
        // folder's failure passed down (or a failure since mended), which
        // nothing of its own clears. The row is written again as in sync.
        if (item->GetLogIconState() == 1) exist = EXIST_JOB_UPDATE_LOG;
        if (item->GetLocalDeleteFailedMark()) {
          state = FILE_SYNC_SCHEDULE;
          schedule = SCHEDULE_DEL_LOCAL;
          GeneralInfo(u"Del Point:Pending,SCHEDULE_DEL_LOCAL path:" + item->GetLocalPath());
        }
      }
    } else if (logLocal) {
      state = FILE_SYNC_SCHEDULE;
      schedule = SCHEDULE_DOWNLOAD;
      DebugTrace(u"DetermineFileSyncJob Download1");
    } else if (logServer) {
      state = FILE_SYNC_SCHEDULE;
      schedule = SCHEDULE_UPLOAD;
    } else if (IsSameVersion(item, P, S)) {
      state = FILE_SYNC_SUCCESS;
      exist = EXIST_JOB_UPDATE_LOG;
    } else {
      state = FILE_SYNC_SCHEDULE;
      schedule = ParentIsReadOnly(item) ? SCHEDULE_UPLOAD : SCHEDULE_CONFLICT;
    }
  } else if (log && local) {
    if (!IsSameVersion(item, L, P)) {
      state = FILE_SYNC_SCHEDULE;
      schedule = SCHEDULE_UPLOAD;
    } else if (item->GetLogIconState() != 0) {
      state = FILE_SYNC_SUCCESS;
      GeneralInfo(u"CRITICAL CASE: Attempt to delete the dir in PC side. The Action is ignored for safety " +
                  item->GetRelativePath());
    } else {
      state = FILE_SYNC_SCHEDULE;
      schedule = SCHEDULE_DEL_LOCAL;
      GeneralInfo(u"Del Point:server 0,SCHEDULE_DEL_LOCAL path:" + item->GetLocalPath());
    }
  } else if (log && server) {
    state = FILE_SYNC_SCHEDULE;
    if (!IsSameVersion(item, L, S)) {
      schedule = SCHEDULE_DOWNLOAD;
    } else if (item->IsLocked() && !item->GetDeleteDetermineMark()) {
      // Deleted here while another user holds the lock: the file comes back.
      // A failed re-read keeps the server information known so far.
      stITEM_INFO info;
      info.kind = 2;
      const std::u16string serverPath = item->GetServerPath();
      const size_t n = serverPath.copy(info.fullPath, 1023);
      info.fullPath[n] = 0;
      if (CMergeDir* parent = item->GetParent()) {
        const size_t k = parent->GetServerResourceKey().copy(info.resourceKey, 519);
        info.resourceKey[k] = 0;
      }
      if (GetItemInfo(info)) item->SetFileExtraInfo(info.extraInfo, CMergeBase::kSideServer);
      schedule = SCHEDULE_DOWNLOAD;
    } else if (record) {
      schedule = RecordAction(item);
    } else {
      schedule = SCHEDULE_DEL_SERVER;
      GeneralInfo(u"Del Point:local 0,SCHEDULE_DEL_SERVER path:" + item->GetServerPath());
    }
  } else if (log) {
    state = FILE_SYNC_SUCCESS;
    exist = EXIST_JOB_DEL_SYNCINFO;
  } else if (local && server) {
    if (IsSameVersion(item, P, S)) {
      state = FILE_SYNC_SUCCESS;
      exist = EXIST_JOB_ADD_LOG;
    } else {
      state = FILE_SYNC_SCHEDULE;
      schedule = ParentIsReadOnly(item) ? SCHEDULE_UPLOAD : SCHEDULE_CONFLICT;
      if (schedule == SCHEDULE_CONFLICT && SetMovedFileAside(item)) schedule = SCHEDULE_DOWNLOAD;
    }
  } else if (local) {
    state = FILE_SYNC_SCHEDULE;
    if (record && record->kind == 1) {
      const int32_t last = item->GetLastResult();
      if (item->IsLocked() || last == SYNC_RES_SAME_NAME_AT_TARGET || last == SYNC_RES_SAME_FOLDER_AT_TARGET) {
        item->SetLastResult(SYNC_RES_UNKNOWN);
        schedule = RecordAction(item);
      } else {
        schedule = SCHEDULE_UPLOAD_DST;
      }
    } else {
      schedule = SCHEDULE_UPLOAD;
    }
  } else if (server) {
    state = FILE_SYNC_SCHEDULE;
    schedule = SCHEDULE_DOWNLOAD;
    DebugTrace(u"DetermineFileSyncJob Download2");
  } else {
    state = FILE_SYNC_SUCCESS;
    exist = EXIST_JOB_DEL_SYNCINFO;
  }

  const SCHEDULE tabled = schedule;
  if (schedule == SCHEDULE_MOVE_SERVER && ConvertCrossRootMove(schedule, item)) schedule = item->GetSchedule();
  if (tabled == SCHEDULE_MOVE_SERVER && (record = item->GetMoveRenameInfo()) != nullptr) {
    const std::u16string target = record->destination + u"\\" + record->newName;
    CMergeBase* there = GetMergeItemByPath(target);
    if (there && IsLockedByOtherUser(there)) {
      SetScheduleOf(item, SCHEDULE_MOVE_LOCKED_SOURCE);
      schedule = SCHEDULE_MOVE_LOCKED_SOURCE;
    }
  }
  if (schedule == SCHEDULE_UPLOAD && DetectMoveByIdentity(schedule, item)) {
    state = FILE_SYNC_SUCCESS;
    schedule = item->GetSchedule();
  }
  DebugTrace(u"DetermineFileSyncJob syncVal:%d Job:%d ExistJob:%d %s", state, schedule, exist,
             item->GetName().c_str());
  if (plat::DebugOutputEnabled())
    DebugTrace(u"Result of Determinat[%s] [%s] [%s] <%s>", FileSyncStateName(state), ScheduleName(schedule),
               ExistJobName(exist), item->GetRelativePath().c_str());
  return exist;
}

// ---- the recording steps ----------------------------------------------------------------

// Files a scheduled path with the merge pass, unless a server delete is
// already covered by a local delete that waits for the user.
void CHVOSyncMgr::FileMergeJob(CMergeBase* item, SCHEDULE schedule) {
  const std::u16string path = item->GetRelativePath();
  if (schedule == SCHEDULE_DEL_SERVER && IsLocalDeletePending(path)) return;
  m_mergeDispatcher.AddJob(path, schedule);
}

void CHVOSyncMgr::SetScheduleOf(CMergeBase* item, SCHEDULE schedule) {
  std::unique_lock<std::shared_mutex> tree;
  if (CMergeRootDir* root = item->GetRoot()) tree = std::unique_lock<std::shared_mutex>(root->TreeLock());
  item->SetSchedule(schedule);
}

void CHVOSyncMgr::ChangeStateOf(CMergeBase* item, FILE_SYNC state, SCHEDULE schedule) {
  if (item->IsDir())
    UpdateDirSyncStateAndStatistics(static_cast<CMergeDir*>(item), state, schedule);
  else
    UpdateFileSyncStateAndStatistics(static_cast<CMergeFile*>(item), state, schedule);
}

int CHVOSyncMgr::DetermineDirState(CMergeDir* item, int recurse, int logFlag) {
  if (!item) return 1;
  if (m_nRunState.load() == SYNC_STATE_CLOSE) return 1;
  const std::u16string relative = item->GetRelativePath();
  int32_t refusal = SYNC_RES_UNKNOWN;
  const bool refused = m_spFoldNotPermission && !relative.empty() && m_spFoldNotPermission->Check(relative, refusal);

  // A folder in sync by its row, present here and gone from the server,
  // that the decision leaves in sync: kept for safety (its row showed it
  // not in sync, something below it failed or was on its way).
  const bool goneFromServer = item->GetSyncState() == FILE_SYNC_SUCCESS && item->ExistsIn(CMergeBase::kSourceLog) &&
                              item->ExistsIn(CMergeBase::kSourceLocal) && !item->ExistsIn(CMergeBase::kSourceServer);
  FILE_SYNC state;
  SCHEDULE schedule;
  EXIST_JOB exist = DetermineDirSyncJob(item, state, schedule);
  bool kept = goneFromServer && !refused && state == FILE_SYNC_SUCCESS && schedule == SCHEDULE_NO &&
              exist == EXIST_JOB_NOTHING;
  // Kept for what it holds, while another client moved it: it follows that
  // move here, decided again as the move's notice would have left it.
  if (kept && FollowServerMoveOfKeptFolder(item)) {
    exist = DetermineDirSyncJob(item, state, schedule);
    kept = false;
  }
  if (refused) {
    item->SetLastResult(refusal);
    ReportItemResult(item, FILE_SYNC_FAIL, schedule, refusal, 0, 0, nullptr);
    RecordFailure(item);
    ServerRecord(syncmgr::Format(u"error Floder int map do nothing<%s>\r\n", relative.c_str()));
    state = FILE_SYNC_FAIL;
    schedule = SCHEDULE_NO;
  }
  if (schedule == SCHEDULE_DEL_SERVER || schedule == SCHEDULE_DEL_LOCAL)
    ServerRecord(syncmgr::Format(u"Floder will be delete(%d)<%s>\r\n", schedule, relative.c_str()));
  if (exist == EXIST_JOB_DEL_SYNCINFO) {
    ReportSyncResult(relative, 1, item->GetSchedule(), kResultSettled, 0, 0, nullptr);
    return 0;
  }
  int newRow = logFlag;
  if (exist == EXIST_JOB_ADD_LOG || exist == EXIST_JOB_UPDATE_LOG) {
    AddSuccessSyncLog(item);
    newRow = exist == EXIST_JOB_ADD_LOG ? 1 : logFlag;
  }
  if (schedule == SCHEDULE_UPLOAD_DST) {
    SyncMovedItemAsNew(item);
    return 0;
  }
  if (state == FILE_SYNC_SUCCESS) UpdatePlaceholderIdentity(item, newRow, 0);
  UpdateDirSyncStateAndStatistics(item, state, schedule);
  if (state == FILE_SYNC_SCHEDULE) FileMergeJob(item, schedule);
  if (kept) {
    TakeKeptFolderAsLocal(item);
    return 1;
  }
  if (recurse && !item->GetLocalEventMark() && !refused) DetermineSyncStateOfSubItems(item, 0);
  return 1;
}

// A folder kept here though the server lost it is a local folder the server
// lacks from now on: it forgets the server's side and the log's (its keys
// name nothing there any more), what lies below it forgets the server's
// side, and it is read again as a local addition with what it holds. So it
// is made on the server again, and what it holds is decided each by its own
// row and carried out with it: an edit not sent yet and a file new here go
// up, a file in sync goes as the other side deleted it. Left as it was, it
// stood in sync by its row, and every upload into it went to the server's
// lost folder and failed. Its row stays until the folder is made (a
// restart meanwhile keeps it again the same way).
void CHVOSyncMgr::TakeKeptFolderAsLocal(CMergeDir* item) {
  {
    std::unique_lock<std::shared_mutex> tree;
    if (CMergeRootDir* root = item->GetRoot()) tree = std::unique_lock<std::shared_mutex>(root->TreeLock());
    item->SetExistsIn(CMergeBase::kSourceLog, false);
    item->SetServerResourceKey(u"");
    item->SetLogResourceKey(u"");
  }
  ForgetSourceBelow(item, CMergeBase::kSourceServer);
  JOB again;
  again.kind = kChangeAdded;
  again.path = item->GetRelativePath();
  again.folder = 1;
  again.pass_through = 1;
  if (m_pJobQueue && m_pJobQueue->Push(again)) plat::SetEventObject(m_hJobEvent);
}

// A folder kept for the unsent work it holds is gone from the server at
// its place, but another client may have moved or renamed it rather than
// deleted it: the notice of its parent's listing can come before the
// move's own (or the move's was lost), and the move's notice, coming after
// or turned into a delete of the old place (its new folder unknown here
// then), found the folder taken for a local one already. Made again at its
// old place, the folder stood on the server twice, and the user kept it
// where the other client had taken it away. The property request by its
// key tells where the server holds it now: a folder this tree holds on
// both sides, with nothing at the new name here, takes the other client's
// move (or rename), as its notice would have given it; carried out here,
// the folder is read again at its new place from both sides, and what the
// user wrote in it goes up there. The pass does not go into it at its old
// place. Any other answer (no answer, no such resource, a place outside
// the tree or taken here) leaves the folder kept where it is.
bool CHVOSyncMgr::FollowServerMoveOfKeptFolder(CMergeDir* item) {
  if (!item || !m_pMergeRoot || item == m_pMergeRoot.get() || item->IsSameResourceAsRoot() ||
      item->GetMoveRenameInfo())
    return false;
  const std::u16string key = syncmgr::SyncedKeyOf(*item);
  if (key.empty() || key == u"sharedroot" || key == u"grouproot" || key == u"publicroot") return false;
  // A move of this device's own that the server has not taken yet (owed
  // until it answers, or still to be carried out on the folder or a folder
  // above it) puts the server's copy elsewhere too: followed, the user's
  // own move was undone here.
  if (OwesMoveOf(item) || IsAtOrBelowOwedMove(item->GetRelativePath())) return false;
  for (CMergeDir* above = item->GetParent(); above; above = above->GetParent())
    if (above->GetMoveRenameInfo()) return false;
  stSERVER_FILE_ITEM info;
  std::u16string relative;
  uint32_t error = 0;
  if (!ServerPlaceOfKey(key, info, relative, error) || !info.isFolder) return false;
  const std::u16string oldRelative = item->GetRelativePath();
  if (plat::EqualsNoCase(relative, oldRelative)) return false;
  // Nor where the server's place is one an owed move of this device takes
  // an item away from.
  if (std::any_of(m_owedMoves.begin(), m_owedMoves.end(), [&](const OwedMove& m) {
        const int under = m.oldRelative.empty() ? kPathUnrelated : IsPathUnder(relative, m.oldRelative);
        return under == kPathSame || under == kPathUnderBase;
      }))
    return false;
  const std::u16string parentPath = syncactions::ParentPathOf(relative);
  const std::u16string newName = syncactions::NameOf(relative);
  if (parentPath.empty() || newName.empty()) return false;
  // Not to a name this device does not sync.
  if (ExclusionOf(item, std::u16string(m_szServerRootPath) + relative)) return false;
  // Not into the folder itself or below it.
  const int relation = IsPathUnder(parentPath, oldRelative);
  if (relation == kPathSame || relation == kPathUnderBase) return false;
  CMergeDir* target = FindMergeDir(parentPath, 0, CMergeBase::kSourceServer);
  if (!target || !target->ExistsIn(CMergeBase::kSourceLocal) || !target->ExistsIn(CMergeBase::kSourceServer) ||
      !plat::PathFileExists(ToShortPathName(target->GetLocalPath())))
    return false;
  // The new name is free here; the tree may hold it from a listing of the
  // new folder only (the folder itself, under its key).
  if (plat::PathFileExists(ToShortPathName(std::u16string(m_szLocalRootPath) + relative))) return false;
  CMergeBase* there = target->FindChild(newName);
  if (there && (there == item || !there->IsDir() || there->ExistsIn(CMergeBase::kSourceLocal) ||
                there->ExistsIn(CMergeBase::kSourceLog) || there->GetServerResourceKey() != key))
    return false;
  // The folder on the disk is the synced one.
  const syncmgr::FolderPlaceholder held = syncmgr::ReadFolderPlaceholder(Hybrid(), item->GetLocalPath());
  if (held.present && !held.key.empty() && held.key != key) return false;
  const bool rename = target == item->GetParent();
  syncmgr::Info(u"CHVOSyncMgr::FollowServerMoveOfKeptFolder",
                u":moved on the server with unsent work in it, the move is carried out here: " + oldRelative +
                    u" => " + relative);
  if (there) DeleteSyncItem(there);
  std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
  item->SetExistsIn(CMergeBase::kSourceServer, true);
  item->SetServerResourceKey(key);
  if (!item->SetMoveRenameInfo(newName, rename ? u"" : target->GetRelativePath(),
                               rename ? kMoveRecordRename : kMoveRecordMove, true)) {
    item->SetExistsIn(CMergeBase::kSourceServer, false);
    item->SetServerResourceKey(u"");
    return false;
  }
  item->SetLocalEventMark(true);
  return true;
}

// A folder another client renamed while its notice was lost (the broker
// away, the notices of an outage given up for a rebuild) shows in its
// parent's listing as its own key under the new name, and the old name
// gone. Taken one by one, the old folder was deleted here (all in sync) or
// kept and made again on the server (work below it), and the renamed one
// came down beside it; an upload running into the folder meanwhile went to
// the renamed folder on the server, as its key names it, and was booked at
// the old name, where the server no longer has it. The rename is carried
// out here as its notice would have been: the folder keeps its server
// side, takes the record of the other side's rename, and the item the
// listing made of the new name leaves the tree (it is this folder). The
// pass does not go into it (its content is listed at the new name only):
// once renamed, the folder is read again from both sides there, and what
// the user wrote in it goes up in it. Only where the new name is free here
// and the folder on the disk is the synced one; otherwise the decisions
// of the two names stand.
// Renamed on both sides while nobody watched (the user gave it a name of
// its own here, beside it in the same folder): the old name is gone from
// the disk and from the listing, the key stands under the other client's
// name, and the user's folder at its new name is the synced one moved
// (its placeholder names the old path). The user's rename is carried to
// the server by the folder's key: the old item takes the server side of
// the listed one, which leaves the tree (it is this folder), and the
// user's rename is recorded as a move found here. Taken one by one, the
// other client's name came down as a folder of its own, the old item,
// known to the log only, had no key to send the rename with, and the
// server refused it as one of a folder it lacks: the user's folder went
// up anew and empty (what it held stood in sync by its moved rows), and
// the user's files stayed here only.
void CHVOSyncMgr::TakeServerRenamesIn(CMergeDir* folder) {
  if (!folder || !m_pMergeRoot || folder == m_pMergeRoot.get() || folder->IsSameResourceAsRoot()) return;
  const std::u16string parentKey = folder->GetServerResourceKey();
  if (parentKey == u"sharedroot" || parentKey == u"grouproot" || parentKey == u"publicroot") return;
  std::vector<CMergeDir*> gone, fresh, away, arrived;
  folder->ForEachChild([&](CMergeBase* child) {
    if (!child->IsDir()) return;
    const bool log = child->ExistsIn(CMergeBase::kSourceLog);
    const bool local = child->ExistsIn(CMergeBase::kSourceLocal);
    const bool server = child->ExistsIn(CMergeBase::kSourceServer);
    const bool synced = child->GetSyncState() == FILE_SYNC_SUCCESS && !child->GetMoveRenameInfo();
    if (log && local && !server && synced)
      gone.push_back(static_cast<CMergeDir*>(child));
    else if (log && !local && !server && synced)
      away.push_back(static_cast<CMergeDir*>(child));
    else if (server && !local && !log && !child->GetServerResourceKey().empty())
      fresh.push_back(static_cast<CMergeDir*>(child));
    else if (local && !log && !server)
      arrived.push_back(static_cast<CMergeDir*>(child));
  });
  if ((gone.empty() && away.empty()) || fresh.empty()) return;
  const std::u16string base = std::u16string(m_szServerRootPath) + folder->GetRelativePath() + u"\\";
  for (CMergeDir* old : gone) {
    const std::u16string key = !old->GetServerResourceKey().empty() ? old->GetServerResourceKey()
                                                                     : old->GetLogResourceKey();
    if (key.empty()) continue;
    auto match = std::find_if(fresh.begin(), fresh.end(),
                              [&](CMergeDir* f) { return f && f->GetServerResourceKey() == key; });
    if (match == fresh.end()) continue;
    CMergeDir* now = *match;
    const std::u16string newName = now->GetName();
    if (ExclusionOf(old, base + old->GetName()) || ExclusionOf(now, base + newName)) continue;
    // Something of the user's at the new name, or the synced folder no
    // longer at the old one (gone, or another folder there): the rename is
    // not this folder's to carry out.
    if (plat::PathFileExists(ToShortPathName(now->GetLocalPath())) ||
        !plat::PathFileExists(ToShortPathName(old->GetLocalPath())))
      continue;
    const syncmgr::FolderPlaceholder there = syncmgr::ReadFolderPlaceholder(Hybrid(), old->GetLocalPath());
    if (there.present && !there.key.empty() && there.key != key) continue;
    *match = nullptr;
    syncmgr::Info(u"CHVOSyncMgr::TakeServerRenamesIn", u":renamed on the server, carried out here: " +
                                                           old->GetRelativePath() + u" => " + newName);
    DeleteSyncItem(now);
    {
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      old->SetExistsIn(CMergeBase::kSourceServer, true);
      old->SetServerResourceKey(key);
      old->SetMoveRenameInfo(newName, u"", 1, true);
      old->SetLocalEventMark(true);
    }
  }
  for (CMergeDir* old : away) {
    const std::u16string key = old->GetLogResourceKey();
    if (key.empty()) continue;
    auto match = std::find_if(fresh.begin(), fresh.end(),
                              [&](CMergeDir* f) { return f && f->GetServerResourceKey() == key; });
    if (match == fresh.end()) continue;
    CMergeDir* now = *match;
    auto mine = std::find_if(arrived.begin(), arrived.end(), [&](CMergeDir* a) {
      return a && plat::EqualsNoCase(IdentityPath(a), old->GetRelativePath());
    });
    if (mine == arrived.end()) continue;
    CMergeDir* moved = *mine;
    if (ExclusionOf(old, base + old->GetName()) || ExclusionOf(now, base + now->GetName()) ||
        ExclusionOf(moved, base + moved->GetName()))
      continue;
    // Only the synced folder itself, moved: nothing at the old name, and
    // the user's folder holds this key if its placeholder holds one.
    if (plat::PathFileExists(ToShortPathName(old->GetLocalPath()))) continue;
    const syncmgr::FolderPlaceholder there = syncmgr::ReadFolderPlaceholder(Hybrid(), moved->GetLocalPath());
    if (there.present && !there.key.empty() && there.key != key) continue;
    {
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      old->SetExistsIn(CMergeBase::kSourceServer, true);
      old->SetServerResourceKey(key);
    }
    if (!DetectMoveByIdentity(SCHEDULE_UPLOAD, moved)) {
      // Not the user's rename after all: both names keep their decisions.
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      old->SetExistsIn(CMergeBase::kSourceServer, false);
      old->SetServerResourceKey(u"");
      continue;
    }
    *match = nullptr;
    *mine = nullptr;
    syncmgr::Info(u"CHVOSyncMgr::TakeServerRenamesIn", u":renamed on both sides, the name given here goes up: " +
                                                           old->GetRelativePath() + u" => " + moved->GetName() +
                                                           u" (on the server " + now->GetName() + u")");
    DeleteSyncItem(now);
  }
}

int CHVOSyncMgr::DetermineFileState(CMergeFile* item) {
  if (!item) return 1;
  // As for folders: a stop decides nothing, so it never removes a row.
  if (m_nRunState.load() == SYNC_STATE_CLOSE) return 1;
  FILE_SYNC state;
  SCHEDULE schedule;
  const EXIST_JOB exist = DetermineFileSyncJob(item, state, schedule);
  const std::u16string relative = item->GetRelativePath();
  if (schedule == SCHEDULE_DEL_SERVER || schedule == SCHEDULE_DEL_LOCAL)
    ServerRecord(syncmgr::Format(u"File Delete(%d)<%s> \r\n", schedule, relative.c_str()));
  if (exist == EXIST_JOB_DEL_SYNCINFO) {
    // A synced file gone from both sides at its name, in a folder the user
    // deleted here that goes from the server: another client may have
    // renamed or moved it within that folder. Its row stays until the
    // folder's delete, which tells that file by the row's key and version
    // (settled now, the file came back under its new name) and removes the
    // rows below the folder.
    CMergeDir* parent = item->GetParent();
    if (item->ExistsIn(CMergeBase::kSourceLog) && item->GetSyncState() == FILE_SYNC_SUCCESS && parent &&
        parent->GetSyncState() == FILE_SYNC_SCHEDULE && parent->GetSchedule() == SCHEDULE_DEL_SERVER)
      return 1;
    ReportSyncResult(relative, 0, item->GetSchedule(), kResultSettled, 0, 0, nullptr);
    return 0;
  }
  int newRow = 0;
  if (exist == EXIST_JOB_ADD_LOG || exist == EXIST_JOB_UPDATE_LOG) {
    AddSuccessSyncLog(item);
    newRow = exist == EXIST_JOB_ADD_LOG ? 1 : 0;
  }
  if (state == FILE_SYNC_SUCCESS) UpdatePlaceholderIdentity(item, newRow, 0);
  if (schedule == SCHEDULE_UPLOAD_DST) {
    SyncMovedItemAsNew(item);
    return 0;
  }
  UpdateFileSyncStateAndStatistics(item, state, schedule);
  if (state == FILE_SYNC_SCHEDULE) FileMergeJob(item, schedule);
  DebugTrace(u"DetermineFileState [syncstate:%s] [job:%s] [%s]", FileSyncStateName(state), ScheduleName(schedule),
             item->GetName().c_str());
  return 1;
}

int CHVOSyncMgr::DetermineItemState(CMergeBase* item, int recurse) {
  if (!item) return 1;
  if (item->IsDir()) return DetermineDirState(static_cast<CMergeDir*>(item), recurse, 0);
  return DetermineFileState(static_cast<CMergeFile*>(item));
}

// ---- the pass ---------------------------------------------------------------------------

// Why a child of the pass is taken out of the tree: 0 it stays.
int CHVOSyncMgr::ExclusionOf(CMergeBase* child, const std::u16string& checkPath) {
  const bool local = child->ExistsIn(CMergeBase::kSourceLocal);
  const bool underOtherRoots = ConvertRootDisplayPath(checkPath);
  if (!local || underOtherRoots) {
    int relation = 0;
    const bool configured =
        local ? CSyncConfigManager::Instance().CheckPathInSyncConfig(BuildServerPathFromLocal(checkPath), 1, &relation)
              : CSyncConfigManager::Instance().CheckPathInSyncConfig(checkPath, child->IsDir() ? 1 : 0, &relation);
    if (!configured) return 1;
    if (!child->ExistsIn(CMergeBase::kSourceServer) && IsInSharedGroupOrPublicRoot(checkPath) &&
        !child->ExistsIn(CMergeBase::kSourceLog))
      return 1;
  }
  if (IsExceptedItem(child->GetName(), 3)) return 2;
  if (checkPath.empty() || IsRootDisplayFolderPath(checkPath)) return 2;
  if (IsOfficeTempFileName(checkPath) || IsTempOrLockFileExtension(checkPath)) return 2;
  return 0;
}

void CHVOSyncMgr::DetermineSyncStateOfSubItems(CMergeDir* folder, int logFlag) {
  if (!folder) return;
  PerformanceScope scope(PerformanceScope::Opened{PerformanceLog::BeginScope(
      u"%s_%s", u"CHVOSyncMgr::DetermineSyncStateOfSubItems", folder->GetName().c_str())});
  if (m_nRunState.load() == SYNC_STATE_CLOSE) return;
  TakeServerRenamesIn(folder);
  // A step may replace a sibling (an item added under its new name), so a
  // child of the snapshot is used only while the folder still holds it.
  std::vector<std::pair<CMergeBase*, std::u16string>> children;
  children.reserve(folder->ChildCount());
  folder->ForEachChild([&](CMergeBase* child) { children.emplace_back(child, child->GetName()); });
  auto held = [folder](CMergeBase* item, const std::u16string& name) {
    if (folder->FindChild(name) == item) return true;
    bool found = false;  // a child held under a key other than its name
    folder->ForEachChild([&](CMergeBase* c) { found = found || c == item; });
    return found;
  };
  const std::u16string base = std::u16string(m_szServerRootPath) + folder->GetRelativePath() + u"\\";
  for (const auto& [child, name] : children) {
    if (m_nRunState.load() == SYNC_STATE_CLOSE) return;
    if (!held(child, name)) continue;
    const std::u16string checkPath = base + name;
    const int excluded = ExclusionOf(child, checkPath);
    if (excluded) {
      DebugTrace(excluded == 1 ? u"[_IsFileOrDirCouldBeSyncnized Target] <%s\\%s>" : u"[Excepted Target] <%s\\%s>",
                 folder->GetRelativePath().c_str(), name.c_str());
      Hybrid().ExceptItemToProvider(child->GetLocalPath(), !child->IsDir());
      DeleteSyncItem(child);
      continue;
    }
    const int kept = child->IsDir() ? DetermineDirState(static_cast<CMergeDir*>(child), 1, logFlag)
                                    : DetermineFileState(static_cast<CMergeFile*>(child));
    if (!kept && held(child, name)) {
      DelSyncLog(child);
      DeleteSyncItem(child);
    }
  }
}

void CHVOSyncMgr::DoMergeSync() {
  PerformanceScope scope(u"CHVOSyncMgr::DoMergeSync");
  // The stop's close state is never overwritten.
  int32_t expected = m_nRunState.load();
  do {
    if (expected == SYNC_STATE_CLOSE) return;
  } while (!m_nRunState.compare_exchange_weak(expected, 2));
  SyncStateChanged();
  _SelectiveSync();
  if (m_nRunState.load() == SYNC_STATE_CLOSE) return;
  if (m_pSyncLogInfo) m_pSyncLogInfo->DelFailureLogsCheck();
  expected = m_nRunState.load();
  do {
    if (expected == SYNC_STATE_CLOSE) return;
  } while (!m_nRunState.compare_exchange_weak(expected, 0));
  SyncStateChanged();
}

// ---- move hooks ---------------------------------------------------------------------------

int CHVOSyncMgr::ConvertCrossRootMove(SCHEDULE schedule, CMergeBase* item) {
  if (!item || (schedule != SCHEDULE_UPLOAD && schedule != SCHEDULE_MOVE_SERVER)) return 0;
  std::u16string oldPath, newPath;
  if (schedule == SCHEDULE_MOVE_SERVER) {
    if (const SYNC_MOVE_ADDITIONAL_INFO* record = item->GetMoveRenameInfo())
      newPath = record->destination + u"\\" + record->newName;
    oldPath = item->GetRelativePath();
  } else {
    oldPath = IdentityPath(item);
    newPath = item->GetRelativePath();
  }
  if (oldPath.empty() || newPath.empty()) return 0;
  const std::u16string prefix(m_szServerRootPath);
  oldPath = prefix + plat::ToLower(oldPath);
  newPath = prefix + plat::ToLower(newPath);
  if (oldPath == newPath || !IsCrossRootMove(oldPath, newPath)) return 0;
  SCHEDULE converted = SCHEDULE_MOVE_TO_COPYDELETE;
  if (schedule == SCHEDULE_UPLOAD) {
    if (Hybrid().IsOfflineAvailability(item->GetLocalPath())) return 0;
    converted = SCHEDULE_MOVE_TO_COPY;
  }
  SetScheduleOf(item, converted);
  return 1;
}

int CHVOSyncMgr::DetectMoveByIdentity(SCHEDULE, CMergeBase* item) {
  if (!item) return 0;
  const std::u16string identity = IdentityPath(item);
  if (identity.empty()) return 0;  // no placeholder identity: nothing moved (the usual local edit)
  const std::u16string relative = item->GetRelativePath();
  const std::u16string old = plat::ToLower(identity);
  const std::u16string cur = plat::ToLower(relative);
  if (old == cur) return 0;
  if (!item->IsDir() && IsCrossRootMove(old, cur)) return 0;
  CMergeBase* found = GetMergeItemByPath(old);
  if (!found) {
    // The identity names the path before a move of a folder above it that
    // was carried out since (the user moved the item out of a folder, then
    // renamed that folder): the item the path named went with its folder,
    // and its move to this path waits there (by its record). Taken for a new
    // item here, a reload of this folder that ran before the moved folder's
    // made it again on the server, the waiting move then met that one at
    // its target, and the server's copy came back down at its old name.
    CMergeBase* source = WaitingMoveOnto(item);
    if (!source || source->IsDir() != item->IsDir()) return 0;
    GeneralInfo(u"Not a new item: the move of " + source->GetRelativePath() + u" to it is on its way: " + relative);
    ChangeStateOf(item, FILE_SYNC_SUCCESS, SCHEDULE_NO);
    m_identityMove = {source->GetRelativePath(), relative};
    return 1;
  }
  if (found == item) return 0;
  if (item->IsDir()) {
    if (!found->IsDir()) {
      syncmgr::Collect(u"folder branch,old path and cur path type mismatch,old path:" + old + u",cur path:" + cur);
      return 0;
    }
  } else if (found->IsDir() || found->IsLocked()) {
    return 0;
  }
  // The found item moved only when its own path no longer holds anything:
  // an item there now (its name taken again by another file, or this one a
  // copy) leaves the found item where it is, and this one goes up as new.
  // A folder is the exception: one standing at the found folder's path that
  // is another folder (no placeholder of the found one's key) while this
  // one's placeholder holds that key was made there after the user moved
  // the found folder here. Taken for a copy, this folder went up anew, the
  // watcher's move was then taken for done, and what the server held in the
  // found folder stayed at its old path and came back down into the new one.
  const auto remadeBehindTheMove = [&] {
    if (!item->IsDir()) return false;
    const std::u16string key = syncmgr::SyncedKeyOf(*found);
    if (key.empty() || syncmgr::ReadFolderPlaceholder(Hybrid(), item->GetLocalPath()).key != key) return false;
    // Read from the disk whatever the found folder's state.
    return syncmgr::AnotherFolderStandsAt(Hybrid(), key, found->GetLocalPath(), m_pMergeRoot->GetLocalRootPath());
  };
  if (plat::PathFileExists(ToShortPathName(found->GetLocalPath())) && !remadeBehindTheMove()) return 0;
  // Nor when this file predates the found item's version: the item took a
  // newer one (another client's) at its path after the user moved the file
  // away, and removed since, that version is its path's delete to weigh. As
  // the found item's move, the server's newer version went to this path and
  // this file's older bytes went up over it.
  if (!item->IsDir() && syncmgr::PredatesVersionOf(found, item->GetLocalPath())) return 0;
  // Nor when the server's file at the found item's path is another resource
  // than the one this placeholder was made for, and than the one its row
  // was in sync with: another client put a file of its own under that name
  // after the user's one left that name (deleted or moved away on the
  // server). The user's move never took that file: as the found item's
  // move, it went to this path and this file's bytes went up over it. It
  // stays at its name, and this file goes up as new.
  if (!item->IsDir() && IsOtherResourceAtOldPath(item, found)) {
    GeneralInfo(u"Not a move: the server holds another file at " + found->GetRelativePath() +
                u" than the one moved here, which goes up as new: " + relative);
    return 0;
  }
  // Keep the letter case of the item's own path for the server's target.
  const std::u16string target = ParentOf(relative);
  int32_t kind;
  SCHEDULE action;
  if (ParentOf(old) == ParentOf(cur)) {
    kind = 1;
    action = SCHEDULE_RENAME_SERVER;
  } else if (!target.empty()) {
    kind = 2;
    action = SCHEDULE_MOVE_SERVER;
  } else {
    return 0;
  }
  ChangeStateOf(found, FILE_SYNC_SCHEDULE, action);
  {
    std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
    found->ReleaseMoveRenameInfo();
    found->SetMoveRenameInfo(GetTextAfterLastSeparator(relative), kind == 2 ? target : std::u16string(), kind, false);
  }
  if (item->IsDir()) {
    static_cast<CMergeDir*>(found)->SetLocalEventMark(true);
    static_cast<CMergeDir*>(item)->SetLocalEventMark(true);
  }
  ChangeStateOf(item, FILE_SYNC_SUCCESS, SCHEDULE_NO);
  m_identityMove = {found->GetRelativePath(), relative};
  return 1;
}

int CHVOSyncMgr::SetMovedFileAside(CMergeFile* item) {
  // Only where the merge step carries what the determine schedules: the
  // moved file's own item is scheduled here, and no job of the monitoring
  // stage would run it.
  if (!item || !m_pMergeRoot || !m_mergeDispatcher.IsEnabled() || !m_bFullSync.load()) return 0;
  const std::u16string identity = IdentityPath(item);
  if (identity.empty()) return 0;
  const std::u16string relative = item->GetRelativePath();
  const std::u16string old = plat::ToLower(identity);
  const std::u16string cur = plat::ToLower(relative);
  if (old == cur || IsCrossRootMove(old, cur)) return 0;
  CMergeBase* found = GetMergeItemByPath(old);
  if (!found || found == item || found->IsDir() || found->IsLocked() || found->GetMoveRenameInfo()) return 0;
  // The moved file is the found item's server copy: the server's file at
  // the new name is another one (the same one moved there by another
  // client as well is the same version, or no conflict).
  const std::u16string key = found->GetServerResourceKey();
  if (!found->ExistsIn(CMergeBase::kSourceServer) || key.empty() || key == item->GetServerResourceKey()) return 0;
  if (plat::PathFileExists(ToShortPathName(found->GetLocalPath()))) return 0;
  const std::u16string target = ParentOf(relative);
  if (target.empty()) return 0;
  const int32_t kind = ParentOf(old) == ParentOf(cur) ? 1 : 2;
  const std::u16string local = item->GetLocalPath();
  const std::u16string aside = FindFreeConflictBackupName(item);
  if (aside.empty()) return 0;
  const std::u16string asideName = GetTextAfterLastSeparator(aside);
  if (!IsValidMergeItemName(asideName) || GetMergeItemByPath(target + u"\\" + asideName)) return 0;
  const int64_t size = item->GetSize(CMergeBase::kSourceLocal);
  const int64_t stamp = item->GetSourceStamp(CMergeBase::kSourceLocal);
  // Recorded before the rename: the watcher may read it at once.
  if (IsSyncEngineStarted()) CSelfChangeRegistry::RecordMove(local, aside);
  if (!plat::MoveFileEx(ToShortPathName(local), ToShortPathName(aside), 0)) {
    syncmgr::Warn(u"CHVOSyncMgr::SetMovedFileAside",
                  syncmgr::Format(u": the moved file cannot take its backup name (%d) <%s>",
                                  static_cast<int>(plat::LastError()), local.c_str()));
    return 0;
  }
  if (IsSyncEngineStarted()) {
    std::vector<std::unique_ptr<stSELF_CHANGE_ITEM>> changes;
    changes.push_back(syncactions::FileChange(aside, size, stamp));
    changes.push_back(syncactions::FolderChange(ParentOf(aside)));
    CSelfChangeRegistry::Record(std::move(changes));
  }
  GeneralInfo(u"A file moved onto a name the server holds with another file, kept as " + aside + u"; its server copy " +
              found->GetRelativePath() + u" takes that name and the server's file comes down: " + relative);
  ChangeStateOf(found, FILE_SYNC_SCHEDULE, kind == 1 ? SCHEDULE_RENAME_SERVER : SCHEDULE_MOVE_SERVER);
  {
    std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
    found->ReleaseMoveRenameInfo();
    found->SetMoveRenameInfo(asideName, kind == 2 ? target : std::u16string(), kind, false);
    item->ClearSource(CMergeBase::kSourceLocal);
  }
  return 1;
}

CMergeBase* CHVOSyncMgr::WaitingMoveOnto(CMergeBase* item) {
  if (!item || !m_pMergeRoot) return nullptr;
  const std::u16string relative = item->GetRelativePath();
  CMergeBase* source = nullptr;
  const auto visit = [&](auto& self, const CMergeDir* folder) -> void {
    folder->ForEachChild([&](CMergeBase* child) {
      if (source) return;
      // The record is what stands for the move: the move of the folder
      // above it hangs the item at its new place in sync again, and the
      // reload after that move makes the move its action once more.
      const SYNC_MOVE_ADDITIONAL_INFO* record = child->GetMoveRenameInfo();
      if (child != item && record && !record->localSide &&
          (record->kind == kMoveRecordMove || record->kind == kMoveRecordRename) &&
          !child->ExistsIn(CMergeBase::kSourceLocal) &&
          plat::EqualsNoCase(BuildMoveTargetPath(*record, child->GetRelativePath()), relative)) {
        source = child;
        return;
      }
      if (child->IsDir()) self(self, static_cast<const CMergeDir*>(child));
    });
  };
  // The sync thread's own read: no tree lock.
  visit(visit, m_pMergeRoot.get());
  return source;
}

CMergeBase* CHVOSyncMgr::IdentityMoveSourceOf(CMergeBase* item) {
  if (!item || item->GetSchedule() != SCHEDULE_NO) return nullptr;
  // The determine gave the item its own path as identity already: the move
  // is known by the pair DetectMoveByIdentity kept.
  const std::u16string relative = item->GetRelativePath();
  if (m_identityMove.first.empty() || !plat::EqualsNoCase(m_identityMove.second, relative)) return nullptr;
  CMergeBase* found = GetMergeItemByPath(m_identityMove.first);
  if (!found || found == item || found->GetSyncState() != FILE_SYNC_SCHEDULE) return nullptr;
  const SCHEDULE schedule = found->GetSchedule();
  if (schedule != SCHEDULE_RENAME_SERVER && schedule != SCHEDULE_MOVE_SERVER) return nullptr;
  const SYNC_MOVE_ADDITIONAL_INFO* record = found->GetMoveRenameInfo();
  if (!record || record->localSide) return nullptr;
  return plat::EqualsNoCase(BuildMoveTargetPath(*record, found->GetRelativePath()), relative) ? found : nullptr;
}

// The merge pass's names for the two hooks.
int CHVOSyncMgr::IsMoveLimited(SCHEDULE schedule, CMergeBase* item) { return ConvertCrossRootMove(schedule, item); }

int CHVOSyncMgr::IsJobToSkip(CMergeBase* item) { return ConfirmLocalDeleteOfItem(item); }

// ---- small operations -------------------------------------------------------------------

namespace {
void ForgetBelow(CMergeDir* folder, int32_t source) {
  folder->ForEachChild([&](CMergeBase* child) {
    if (child->IsDir()) {
      child->SetExistsIn(source, false);
      ForgetBelow(static_cast<CMergeDir*>(child), source);
    } else {
      static_cast<CMergeFile*>(child)->ClearSource(source);
    }
  });
}
}  // namespace

void CHVOSyncMgr::ForgetSourceBelow(CMergeDir* folder, int32_t source) {
  if (!folder) return;
  std::unique_lock<std::shared_mutex> tree;
  if (CMergeRootDir* root = folder->GetRoot()) tree = std::unique_lock<std::shared_mutex>(root->TreeLock());
  ForgetBelow(folder, source);
}

void CHVOSyncMgr::DeleteSyncItem(CMergeBase* item) {
  if (!item) return;
  DelSyncLog(item);
  CMergeDir* parent = item->GetParent();
  if (!parent) return;
  const std::u16string name = item->GetName();
  bool removed;
  {
    std::unique_lock<std::shared_mutex> tree;
    if (CMergeRootDir* root = parent->GetRoot()) tree = std::unique_lock<std::shared_mutex>(root->TreeLock());
    if (m_pConflictItem.load() == item) m_pConflictItem.store(nullptr);
    removed = parent->DeleteChild(name) != 0;
  }
  if (!removed) {
    syncmgr::Warn(u"CHVOSyncMgr::DeleteSyncItem",
                  syncmgr::Format(u": [WARNNING] Failed to delete sync information tree: [%s]", name.c_str()));
    return;
  }
  if (!IsExceptedItem(name, 3)) RefreshErrorIcons(parent);
}

HybridModule& CHVOSyncMgr::Hybrid() const { return m_pMergeRoot ? m_pMergeRoot->Hybrid() : HybridModule::Instance(); }

// ---- local delete gates -------------------------------------------------------------------

int CHVOSyncMgr::ConfirmLocalDeleteOfChange(const JOB& job) {
  if (job.server != 0 || job.kind != kChangeDeleted || job.replaced) return 0;
  bool onServer = false;
  {
    // The intake's threads read the tree beside the sync thread.
    std::shared_lock<std::shared_mutex> tree;
    if (m_pMergeRoot && plat::CurrentThreadId() != m_nSyncThreadId)
      tree = std::shared_lock<std::shared_mutex>(m_pMergeRoot->TreeLock());
    CMergeBase* item = GetMergeItemByPath(job.path);
    onServer = item && item->ExistsIn(CMergeBase::kSourceServer);
  }
  if (!onServer && m_bTreeBuilt.load() && !(m_pJobQueue && m_pJobQueue->HasQueuedAdd(job.path)) &&
      !m_transFileList.Contains(job.path))
    return 0;
  const std::u16string local = std::u16string(m_szLocalRootPath) + job.path;
  if (plat::PathFileExists(ToShortPathName(local))) return 0;
  CDownloader::Instance().OnCancelFetchData(local);
  int relation = 0;
  if (!CSyncConfigManager::Instance().CheckPathInSyncConfig(std::u16string(m_szServerRootPath) + job.path, job.folder,
                                                            &relation))
    return 0;
  CLocalDeleteManager::Instance().AddPaths(job.path, this, 1, 0);
  return 1;
}

int CHVOSyncMgr::ConfirmLocalDeleteOfItem(CMergeBase* item) {
  if (!item || item->GetSchedule() != SCHEDULE_DEL_SERVER) return 0;
  if (RemoveConvertedDelete(item)) return 0;
  const std::u16string relative = item->GetRelativePath();
  const std::u16string local = std::u16string(m_szLocalRootPath) + relative;
  if (plat::PathFileExists(ToShortPathName(local))) return 0;
  CDownloader::Instance().OnCancelFetchData(local);
  CLocalDeleteManager::Instance().AddPaths(relative, this, 0, 1);
  return 1;
}
