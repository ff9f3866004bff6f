// Moves and renames: the move action, the moves carried out as copy and
// delete, and the move filter.
#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "DebugTrace.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "LocalDeleteManager.h"
#include "LocalFileHelpers.h"
#include "LogManager.h"
#include "MergeItemRules.h"
#include "MsgReceiver.h"
#include "PathUtil.h"
#include "PerformanceLog.h"
#include "SelfChangeRegistry.h"
#include "SpecialFolders.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "SyncMgrActionsInternal.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"
#include "SyncRootRegistry.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/text.h"
#include "plat/time.h"
#include "plat/wcase.h"

using namespace syncactions;

namespace {

constexpr char16_t kMove[] = u"CHVOSyncMgr::SyncMoveFileAndDir";
constexpr char16_t kLongPrefix[] = u"\\\\?\\";
constexpr uint32_t kErrorAliasExists = 1379;
constexpr int32_t kSubErrorUnknownSource = 1046;
constexpr int32_t kRecordedBlocked = 2;
constexpr int kSetAsideLimit = 100;

// Both paths of a move by its schedule, and its relative and local paths by
// record kind, read at once (before a post-processing re-hangs the item).
struct MovePaths {
  std::u16string source, target, oldRelative, newRelative, oldLocal, newLocal;
};

MovePaths ReadMovePaths(const CMergeBase& item, int32_t kind) {
  MovePaths p;
  char16_t a[1024] = {};
  char16_t b[1024] = {};
  ::GetMovePathsBySchedule(item, a, std::size(a), b, std::size(b));
  p.source = a;
  p.target = b;
  a[0] = b[0] = 0;
  ::GetMoveRelativePaths(item, kind, a, std::size(a), b, std::size(b));
  p.oldRelative = a;
  p.newRelative = b;
  a[0] = b[0] = 0;
  ::GetMoveLocalPaths(item, kind, a, std::size(a), b, std::size(b));
  p.oldLocal = a;
  p.newLocal = b;
  return p;
}

// Whether the folder on the disk at `local` is the placeholder of the item
// known by `key` on the server.
bool MovedFolderStandsAt(HybridModule& hybrid, const std::u16string& key, const std::u16string& local) {
  if (key.empty() || local.empty()) return false;
  const syncmgr::FolderPlaceholder there = syncmgr::ReadFolderPlaceholder(hybrid, local);
  return there.present && there.key == key;
}

std::u16string WithLongPrefix(const std::u16string& path) {
  if (path.find(kLongPrefix) != std::u16string::npos) return path;
  return kLongPrefix + path;
}

bool IsServerSchedule(SCHEDULE s) { return s == SCHEDULE_MOVE_SERVER || s == SCHEDULE_RENAME_SERVER; }

// Forgets the log side of the item and of everything below it.
void ForgetLogSideRecursive(CMergeBase* item) {
  if (!item) return;
  if (item->IsDir()) {
    item->SetExistsIn(CMergeBase::kSourceLog, false);
    static_cast<CMergeDir*>(item)->ForEachChild([](CMergeBase* child) { ForgetLogSideRecursive(child); });
  } else {
    static_cast<CMergeFile*>(item)->ClearSource(CMergeBase::kSourceLog);
  }
}
bool IsLocalSchedule(SCHEDULE s) { return s == SCHEDULE_MOVE_LOCAL || s == SCHEDULE_RENAME_LOCAL; }

// The key an item is known by on the server: its own, else its server record's.
std::u16string KeyOf(CMergeBase* item) {
  if (!item) return {};
  if (!item->GetServerResourceKey().empty()) return item->GetServerResourceKey();
  if (auto server = item->GetFileExtraInfo(CMergeBase::kSideServer)) return server->resourceKey;
  return {};
}

// The key a request names a move's or copy's target folder by: the
// folder's key as the server or the rows gave it. A folder the tree holds
// from the disk alone (its creation failed or waits) has none yet: the
// placeholder the disk shows there may be another folder's (a synced
// folder the user renamed to this name while the engine was stopped,
// making a new one at the old name), and the request sent with its key
// went into that folder, or into the one the item already stood in, which
// the server answers as done.
std::u16string TargetFolderKeyOf(CMergeDir* folder) {
  if (!folder) return {};
  if (!folder->GetServerResourceKey().empty()) return folder->GetServerResourceKey();
  if (!folder->ExistsIn(CMergeBase::kSourceServer) && !folder->ExistsIn(CMergeBase::kSourceLog)) return {};
  return KeyOf(folder);
}

std::u16string IdentityPathOf(CMergeBase* item) {
  auto local = item->GetFileExtraInfo(CMergeBase::kSideLocal);
  return local ? local->text5 : std::u16string();
}

// ".re" before the last dot of the file name; appended to a name without one
// (a dot in a folder name does not count: only the name is given).
std::u16string SetAsideName(const std::u16string& name) {
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos || dot == 0) return name + u".re";
  return name.substr(0, dot) + u".re" + name.substr(dot);
}

// A name for a move to pass through on the server when both the target
// folder holds the item's current name and the source folder its new one:
// ".moving" (then a number) before the last dot of the new name, the first
// that `taken` does not refuse.
template <typename Taken>
std::u16string PassingName(const std::u16string& name, Taken taken) {
  const size_t dot = name.rfind(u'.');
  const bool hasExt = dot != std::u16string::npos && dot != 0;
  const std::u16string stem = hasExt ? name.substr(0, dot) : name;
  const std::u16string ext = hasExt ? name.substr(dot) : std::u16string();
  for (int n = 0; n < kSetAsideLimit; ++n) {
    const std::u16string candidate = stem + u".moving" + (n ? u"-" + plat::WFormat(u"%d", n) : u"") + ext;
    if (!taken(candidate)) return candidate;
  }
  return stem + u".moving-" + plat::WFormat(u"%u", plat::TickCount()) + ext;
}

bool PathExists(const std::u16string& path) {
  return plat::GetFileAttributes(WithLongPrefix(path)) != plat::kInvalidFileAttributes;
}

bool IsFolderPath(const std::u16string& path) {
  const uint32_t a = plat::GetFileAttributes(WithLongPrefix(path));
  return a != plat::kInvalidFileAttributes && (a & plat::fattr::kDirectory) != 0;
}

// The folders below a moved folder whose move reads them again: a folder
// marked for its own move's reload (it was gone here when a download into
// it was put off) that stands here below the moved one went along with it,
// and the reload of the moved folder reads it (left marked, what it holds
// was not decided there). One gone from here again (moved out of the moved
// folder before the watcher told of it) keeps its mark: its own move, told
// next, reads it at its new place, which that reload no longer reaches. So
// does one whose own move or rename waits to be carried out.
void SettleMarksMovedAlong(CMergeDir* folder) {
  folder->ForEachChild([](CMergeBase* child) {
    if (!child->IsDir()) return;
    auto* sub = static_cast<CMergeDir*>(child);
    if (sub->GetLocalEventMark() && !sub->GetMoveRenameInfo() && IsFolderPath(sub->GetLocalPath()))
      sub->SetLocalEventMark(false);
    SettleMarksMovedAlong(sub);
  });
}

std::u16string RootRelative(const std::u16string& local, const std::u16string& root) {
  if (local.size() >= root.size() && plat::EqualsNoCase(std::u16string_view(local).substr(0, root.size()), root))
    return local.substr(root.size());
  return local;
}

}  // namespace

// ---- local targets that hold data the tree has not synced -------------------------------

namespace {

// True when the local file at `target` is the tree's in-sync item for its
// path: known to the log and unchanged locally since. The tree's local side
// is only as new as the last event it took in: a file the user wrote there
// since (a new file of that name, its event still queued behind the move)
// is read on disk, and is not the synced one.
bool IsInSyncTarget(CHVOSyncMgr& mgr, const std::u16string& rootLocal, const std::u16string& target) {
  CMergeBase* found = mgr.GetMergeItemByPath(RootRelative(target, rootLocal));
  if (!found || found->IsDir() || !found->ExistsIn(CMergeBase::kSourceLog)) return false;
  if (mgr.IsSameVersion(found, CMergeBase::kSourceLog, CMergeBase::kSourceLocal) != 1) return false;
  return mgr.LocalFileChangedUnseen(static_cast<CMergeFile*>(found), target) == 0;
}

// Moves the file aside to the first free conflict backup name; false when
// it stays.
bool MoveAsideUnsynced(const std::u16string& target) {
  for (int32_t n = 0; n < kSetAsideLimit; ++n) {
    const std::u16string name = MakeConflictBackupName(target, n);
    if (PathExists(name)) continue;
    if (plat::MoveFileEx(WithLongPrefix(target), WithLongPrefix(name), 0)) {
      WriteLog(LogCategorySync, LogLevelWarning, u"Moved aside before a move: " + target + u" -> " + name);
      return true;
    }
    return false;
  }
  return false;
}

// For a folder merged into an existing one: every file the move would
// overwrite that the tree has not synced is moved aside first.
void MoveAsideUnsyncedBelow(CHVOSyncMgr& mgr, const std::u16string& rootLocal, const std::u16string& source,
                            const std::u16string& target) {
  plat::FindData entry;
  plat::FindHandle find = plat::FindHandle::First(WithLongPrefix(source) + u"\\*", &entry);
  if (!find) return;
  do {
    const std::u16string name = entry.file_name;
    if (name == u"." || name == u"..") continue;
    const std::u16string from = source + u"\\" + name;
    const std::u16string to = target + u"\\" + name;
    if (entry.attributes & plat::fattr::kDirectory) {
      if (IsFolderPath(to)) MoveAsideUnsyncedBelow(mgr, rootLocal, from, to);
    } else if (PathExists(to) && !IsFolderPath(to) && !IsInSyncTarget(mgr, rootLocal, to)) {
      MoveAsideUnsynced(to);
    }
  } while (find.Next(&entry));
}

}  // namespace

// ---- SyncMoveFileAndDir -----------------------------------------------------------------

SYNC_RES CHVOSyncMgr::SyncMoveFileAndDir(CMergeBase* item, int retry) {
  DebugTrace(u"Start");
  if (!item) return SYNC_RES_UNKNOWN;
  const std::u16string relative = item->GetRelativePath();
  const bool isDir = item->IsDir();
  const SCHEDULE schedule = item->GetSchedule();
  const SYNC_MOVE_ADDITIONAL_INFO* record = item->GetMoveRenameInfo();
  const int32_t kind = record ? record->kind : 0;
  // Both local paths and both relative paths, taken before the
  // post-processing re-hangs the item.
  const auto [source, target, oldRelative, newRelative, oldLocal, newLocal] = ReadMovePaths(*item, kind);
  syncmgr::Info(kMove, u":Start SyncMoveFileAndDir srcPath" + source + u" dstPath " + target + u"bIsDir" +
                           (isDir ? u"1" : u"0"));
  // A file on both sides without a row whose two versions differ: neither
  // was ever weighed against the other (the post-processing below takes
  // the server's version for the local one as well).
  const bool unweighed = !isDir && !item->ExistsIn(CMergeBase::kSourceLog) &&
                         item->ExistsIn(CMergeBase::kSourceLocal) && item->ExistsIn(CMergeBase::kSourceServer) &&
                         !IsSameVersion(item, CMergeBase::kSourceLocal, CMergeBase::kSourceServer);

  // Another client's rename or move of a file whose save this client sent
  // meanwhile: the save reached the server after the move, at the old name,
  // where the server made a new file of it, while the moved file kept its
  // own bytes under the key the save was booked with (the upload's answer
  // names no key: the check before it gave the one the name held then). The
  // file here is the save: it stays at its name, and both folders are read
  // again from the server, so that the moved file comes down at its new
  // place and the old name takes the server's copy there. Carried out, the
  // move took the save to the new name and booked it as the moved file's
  // version, while the server held the save at the old name and the moved
  // file's own bytes at the new one: the two sides never agreed.
  if (IsLocalSchedule(schedule) && !isDir && !newRelative.empty() &&
      ServerMovedAnotherVersionOf(static_cast<CMergeFile*>(item))) {
    syncmgr::Info(kMove, u": the server moved another version than the one sent from here, the file stays: " +
                             oldRelative + u" -> " + newRelative);
    UpdateFileSyncStateAndStatistics(static_cast<CMergeFile*>(item), FILE_SYNC_SUCCESS, SCHEDULE_NO);
    const std::u16string from = ParentPathOf(oldRelative);
    const std::u16string to = ParentPathOf(newRelative);
    if (!to.empty()) QueueServerReload(to, true);
    if (!from.empty() && !plat::EqualsNoCase(from, to)) QueueServerReload(from, true);
    return SYNC_RES_SUCCESS;
  }

  int32_t result = SYNC_RES_UNKNOWN;
  int32_t transErr = 0;
  int32_t sub = 0;
  bool configFollows = true;
  // A server move or rename the server did not answer (not one it refused):
  // owed, sent again once it answers.
  bool owed = false;
  OwedMove owedMove;
  // The server does not know the source, and the file holds nothing unsent.
  bool goneUnedited = false;
  // A folder's server copy at the old place, left by a refused move, went.
  bool leftBehindGone = false;
  const std::u16string targetName = NameOf(target);
  if (HasForbiddenName(targetName)) {
    result = kResultForbiddenName;
  } else if (IsServerSchedule(schedule)) {
    // The request's target key is the key of the target's folder.
    const std::u16string targetFolderPath = ParentPathOf(newRelative);
    CMergeDir* targetFolder = targetFolderPath.empty() ? m_pMergeRoot.get() : FindMergeDir(targetFolderPath, 0, 2);
    const std::u16string itemKey = KeyOf(item);
    const std::u16string newName = record ? record->newName : std::u16string();
    const bool twoSteps = kind == kMoveRecordMove && !plat::EqualsNoCase(newName, item->GetName());
    // A move that also renames goes under its current name first, then takes
    // the new name. When the target folder holds an item of the current name
    // on the server (which would refuse that move), the rename goes first, in
    // the source folder, and the move follows under the new name. When the
    // source folder holds the new name as well, neither order can go: the
    // item passes through a name neither folder holds (renamed to it, moved
    // under it, then given the new name).
    const auto heldOnServer = [&](CMergeDir* folder, const std::u16string& name) {
      CMergeBase* there = folder ? folder->FindChild(name) : nullptr;
      return there && there != item && there->ExistsIn(CMergeBase::kSourceServer);
    };
    CMergeDir* sourceFolder = item->GetParent();
    const bool currentNameBlocked = twoSteps && heldOnServer(targetFolder, item->GetName());
    const bool renameFirst = currentNameBlocked && !heldOnServer(sourceFolder, newName);
    const std::u16string passName = currentNameBlocked && !renameFirst
                                        ? PassingName(newName, [&](const std::u16string& name) {
                                            return (sourceFolder && sourceFolder->FindChild(name)) ||
                                                   (targetFolder && targetFolder->FindChild(name));
                                          })
                                        : std::u16string();
    // The requests in their order: (from, to, record kind, folder key, name).
    struct Request {
      std::u16string from, to;
      int32_t kind;
      bool inTarget;  // the folder key is the target folder's (else the source folder's)
      std::u16string name;
    };
    std::vector<Request> requests;
    if (!twoSteps) {
      // The server's side tells a move from a rename by the name: the
      // current path's last part against the name the item takes. A folder
      // the tree holds in another letter case than that name (read back
      // from the database, which keeps names lower-cased) would go as a
      // rename in place, answered as done while the folder stayed.
      const std::u16string from = kind == kMoveRecordMove && !newName.empty() && newName != item->GetName()
                                      ? ParentPathOf(source) + u"\\" + newName
                                      : source;
      requests.push_back({from, target, kind, true, newName});
    } else if (renameFirst || !passName.empty()) {
      const std::u16string firstName = renameFirst ? newName : passName;
      const std::u16string renamed = ParentPathOf(source) + u"\\" + firstName;
      requests.push_back({source, renamed, kMoveRecordRename, false, firstName});
      if (renameFirst) {
        requests.push_back({renamed, target, kMoveRecordMove, true, newName});
      } else {
        const std::u16string passed = ParentPathOf(target) + u"\\" + passName;
        requests.push_back({renamed, passed, kMoveRecordMove, true, passName});
        requests.push_back({passed, target, kMoveRecordMove, true, newName});
      }
    } else {
      requests.push_back({source, target, kind, true, item->GetName()});
      requests.push_back({source, target, kMoveRecordMove, true, newName});
    }
    // A move of an item whose earlier move is still owed goes after that
    // one: the server moves its copy by its key, and the earlier one sent
    // last would carry it back to where it stood before this one.
    // So does a folder moved into one whose owed move takes it out of this
    // folder: the server still holds that one inside it and refuses to move
    // a folder into itself (taken for a refusal, the folder went up anew at
    // its new place and its copy stayed at the old one).
    const auto below = [](const std::u16string& path, const std::u16string& place) {
      const int relation = place.empty() ? kPathUnrelated : IsPathUnder(path, place);
      return relation == kPathSame || relation == kPathUnderBase;
    };
    const auto owedFor = [&] {
      return !itemKey.empty() && std::any_of(m_owedMoves.begin(), m_owedMoves.end(), [&](const OwedMove& m) {
               return m.itemKey == itemKey || (isDir && m.oldRelative.size() > oldRelative.size() &&
                                               below(m.oldRelative, oldRelative) &&
                                               below(targetFolderPath, m.newRelative));
             });
    };
    if (owedFor()) CarryOwedMoves();
    const bool behindOwed = owedFor();
    // What went through already: a retry sends only what is still to do.
    bool removedAtTarget = false;
    // The removal of the item the move replaces, when the server did not
    // answer it: owed with the move, and sent before it.
    std::optional<OwedMoveRequest> owedRemoval;
    size_t done = 0;
    if (retry < 1) result = SYNC_RES_UNKNOWN;
    if (behindOwed) result = SYNC_RES_DISCONNECT;
    for (int count = behindOwed ? 0 : retry; count > 0; --count) {
      const std::u16string folderKey = TargetFolderKeyOf(targetFolder);
      if (targetFolder && folderKey.empty() && !itemKey.empty() && targetFolder->GetLastResult() != kRecordedBlocked &&
          IsOwedToServer(targetFolderPath)) {
        // The target folder's own creation waits for the server to answer:
        // the move waits with it, owed, and takes the folder's key once the
        // folder is made. Failed here, the item stayed unsent until a later
        // build, and the server kept it at its old place.
        syncmgr::Info(kMove, u": the target folder is not on the server yet; the move waits for it " + newRelative);
        result = SYNC_RES_DISCONNECT;
        break;
      }
      if (!targetFolder || folderKey.empty() || targetFolder->GetLastResult() == kRecordedBlocked) {
        DebugTrace(u"Parent Dir is not synced successfully");
        ActionFailBook(item, schedule, SYNC_RES_PARENT_NOT_EXIST, 0, 0);
        return SYNC_RES_PARENT_NOT_EXIST;
      }
      transErr = 0;
      sub = 0;
      // A file moved or renamed onto a name the tree holds replaces that
      // item (the local rename did): the server's copy goes first. An item
      // there that names the moved file's own server copy is the moved file
      // as the listing found it at its new name (moved while nobody
      // watched, its placeholder still names it): removing "it" would
      // delete the file being moved.
      // A folder can be moved onto a name only where nothing stands (or an
      // empty folder, which the move replaces): a synced folder the tree
      // still holds there, while the disk holds the moved folder itself
      // there (its placeholder names the moved item's key), was removed by
      // the user just before (its removal dropped or not told) and goes from
      // the server as well. Not a folder the disk never held in sync
      // (another client's, listed here), nor one whose own move is still to
      // be carried out, nor one the disk cannot show replaced.
      // So is one whose removal the watcher told before the move and that
      // is not carried out yet (its delete question still to be put or
      // answered, or the answer's job queued behind the move), where the
      // moved folder went on from the name since (the disk shows neither
      // there): whole when all it holds was in sync here; else what was in
      // sync goes, and what another client put there unseen keeps it. Left
      // standing, the server refused the move, the folder went up anew into
      // the removed one, and the removal, carried out after, found the moved
      // folder's rows at the name: the removed folder stayed on the server
      // and came back down with the user's files in it.
      if ((kind == kMoveRecordMove || kind == kMoveRecordRename) && !removedAtTarget) {
        // Only an item the server holds is deleted there (the tree may hold
        // the moved file's own new item, not yet uploaded, at the target).
        CMergeBase* atTarget = GetMergeItemByPath(newRelative);
        const bool folderThere = isDir && atTarget && atTarget != item && atTarget->IsDir() &&
                                 atTarget->ExistsIn(CMergeBase::kSourceLog) && !atTarget->GetMoveRenameInfo() &&
                                 !IsServerReadOnlyFolder(atTarget->GetParent());
        const bool movedStandsThere = folderThere && MovedFolderStandsAt(Hybrid(), itemKey, newLocal);
        std::vector<ServerDeleteTarget> removedSynced;
        const ServerFolderSurvey removedHere =
            folderThere && !movedStandsThere
                ? SurveyFolderRemovedHere(static_cast<CMergeDir*>(atTarget), removedSynced)
                : ServerFolderSurvey::kFailed;
        if (removedHere == ServerFolderSurvey::kHoldsUnseen) {
          // What another client put into it unseen keeps the removed folder
          // at the name (the server refuses the move, and the folder goes up
          // into it); what was in sync there goes, as the removal would take
          // it.
          syncmgr::Info(kMove, u": the folder removed here at the name holds what was never seen here, kept; what "
                               u"was in sync goes one by one " + newRelative);
          for (const ServerDeleteTarget& each : removedSynced)
            if (IsUnansweredResult(DeleteSyncedItemOnServer(each, retry))) break;
        }
        const bool replaced =
            atTarget && atTarget != item &&
            (!isDir || movedStandsThere || removedHere == ServerFolderSurvey::kAllSeen) &&
            atTarget->ExistsIn(CMergeBase::kSourceServer) && !KeyOf(atTarget).empty() &&
            (itemKey.empty() || KeyOf(atTarget) != itemKey);
        if (replaced) {
          CMergeDir* atParent = atTarget->GetParent();
          int32_t delErr = m_spSockMgr ? m_spSockMgr->HVODeleteFile(atTarget->GetServerPath(), KeyOf(atTarget),
                                                                    atTarget->GetName(), 1, 0, 0, 0,
                                                                    atParent ? KeyOf(atParent) : u"")
                                       : static_cast<int32_t>(kTransNotInitialized);
          int32_t delSub = 0;
          if (delErr != 0 && m_spSockMgr) m_spSockMgr->GetLastResultCode(delErr, &delSub);
          const std::u16string line = syncmgr::Format(u"Remove before move file: %s, TransError:%d, SubErrCode:%d",
                                                      target.c_str(), delErr, delSub);
          WriteLog(LogCategoryGeneral, LogLevelInfo, line);
          syncmgr::Collect(line);
          int32_t delStatus = 0;
          if (delErr != 0 && m_spSockMgr) m_spSockMgr->GetLastResultCode(kTransHttpError, &delStatus);
          if (delErr != 0 && IsUnansweredResult(ServerRequestResult(delErr, delSub, delStatus)))
            owedRemoval = OwedMoveRequest{atTarget->GetServerPath(), KeyOf(atTarget), kOwedRemoval,
                                          atParent ? KeyOf(atParent) : u"", atTarget->GetName(), u""};
          if (isDir && delErr == 0) {
            // Its rows, and those of everything below it, go with it (the
            // moved folder's rows take the name afterwards).
            CSyncConfigManager::Instance().DeleteLocalConfig(newRelative, 1);
            DelSyncLog(atTarget);
          }
        }
        removedAtTarget = true;
      }
      if (!m_spSockMgr) transErr = kTransNotInitialized;
      while (transErr == 0 && done < requests.size()) {
        const Request& r = requests[done];
        const std::u16string key = r.inTarget ? folderKey : sourceFolder ? KeyOf(sourceFolder) : std::u16string();
        transErr = m_spSockMgr->MoveItem(r.from, r.to, isDir ? 1 : 0, r.kind, itemKey, key, r.name);
        if (transErr == 0) ++done;
      }
      // A failure of the server's own (a 5xx) is one it did not answer.
      int32_t status = 0;
      if (transErr != 0 && m_spSockMgr) {
        m_spSockMgr->GetLastResultCode(transErr, &sub);
        m_spSockMgr->GetLastResultCode(kTransHttpError, &status);
      }
      result = ServerRequestResult(transErr, sub, status);
      if (result == SYNC_RES_SUCCESS || IsLimitResult(result)) {
        if (CSyncConfigManager::Instance().AddLocalConfig(newRelative, itemKey, isDir ? 1 : 0))
          NotifyAddSyncSettingPath(newRelative, itemKey);
        break;
      }
      DebugTrace(u"*** Failed to transfer!! [Remained Retry Cnt: %d] <%s>", count, relative.c_str());
    }
    // A move in steps that the server refused after its first steps went
    // through (the new name taken at the target by an item this side did
    // not know): the server held the item under a name neither side gave
    // it and no row named, while its rows went to the new place; the next
    // listing brought it down again there. The steps done are sent back,
    // last first, so that the server holds the item where the refusal is
    // taken to have left it.
    if (done > 0 && done < requests.size() && result != SYNC_RES_SUCCESS && !IsLimitResult(result) &&
        !IsUnansweredResult(result) && m_spSockMgr) {
      const std::u16string sourceParent = ParentPathOf(source);
      const std::u16string sourceKey = sourceFolder ? KeyOf(sourceFolder) : std::u16string();
      const std::u16string targetKey = TargetFolderKeyOf(targetFolder);
      while (done > 0) {
        const Request& r = requests[done - 1];
        const std::u16string at = ParentPathOf(r.to) + u"\\" + r.name;
        const std::u16string key = plat::EqualsNoCase(ParentPathOf(r.from), sourceParent) ? sourceKey : targetKey;
        if (m_spSockMgr->MoveItem(at, r.from, isDir ? 1 : 0, r.kind, itemKey, key, NameOf(r.from)) != 0) break;
        --done;
      }
      syncmgr::Info(kMove, done == 0 ? u": the server refused the move half way; its steps were sent back " + relative
                                     : u": the server refused the move half way, and the steps done could not all "
                                       u"be sent back " + relative);
    }
    if (result == SYNC_RES_SUCCESS && done == requests.size()) OweReloadAlongWithMove(oldRelative, targetFolderPath);
    // Refused for a name another folder holds at the target: the folder goes
    // up anew there (below), and its copy left at the old place goes.
    if (isDir && result == SYNC_RES_ALREADY_EXIST && done == 0)
      leftBehindGone =
          RemoveFolderLeftByRefusedMove(static_cast<CMergeDir*>(item), itemKey, KeyOf(sourceFolder), retry);
    // A file the server no longer knows (another client deleted it, or its
    // folder, before the move reached the server) that holds only the
    // version last synced goes with that delete: nothing of the user's is
    // in it. Read here, before the failed move's booking forgets the rows.
    if (sub == kSubErrorUnknownSource && !isDir && item->ExistsIn(CMergeBase::kSourceLog) &&
        IsSameVersion(item, CMergeBase::kSourceLog, CMergeBase::kSourceLocal) == 1 &&
        !LocalFileChangedUnseen(static_cast<CMergeFile*>(item), newLocal.empty() ? target : newLocal))
      goneUnedited = true;
    if (IsUnansweredResult(result) && !itemKey.empty() && done < requests.size()) {
      // The item keeps its server key and its rows, and takes its new place
      // here; the server's copy is moved once it answers. Taken for an item
      // the server lacks, it went up anew beside the server's copy, which
      // then came back down at the old place.
      owed = true;
      owedMove.newRelative = newRelative;
      owedMove.oldRelative = oldRelative;
      owedMove.itemKey = itemKey;
      owedMove.isDir = isDir;
      const std::u16string sourceKey = sourceFolder ? KeyOf(sourceFolder) : std::u16string();
      const std::u16string targetKey = TargetFolderKeyOf(targetFolder);
      // Sent alone once the server answers, the move met the item it
      // replaces still standing at its name and was refused: the item went
      // up into the one the user had removed, and its server copy stayed at
      // its old place and came back down there.
      if (owedRemoval) owedMove.requests.push_back(std::move(*owedRemoval));
      for (size_t i = done; i < requests.size(); ++i) {
        const Request& r = requests[i];
        // A target folder not made yet gives its key when the move is sent.
        const std::u16string waitFor = r.inTarget && targetKey.empty() ? ParentPathOf(newRelative) : u"";
        owedMove.requests.push_back({r.from, r.to, r.kind, r.inTarget ? targetKey : sourceKey, r.name, waitFor});
      }
    }
  } else if (IsLocalSchedule(schedule)) {
    const std::u16string from = WithLongPrefix(source);
    const std::u16string to = WithLongPrefix(target);
    const bool targetIsFolder = IsFolderPath(target);
    if (targetIsFolder) {
      if (!isDir) configFollows = false;
      else configFollows = plat::EqualsNoCase(NameOf(source), NameOf(target));
    }
    const std::u16string rootLocal = m_pMergeRoot->GetLocalRootPath();
    // A target the move would overwrite that holds data the tree has not
    // synced goes aside first.
    if (!isDir && PathExists(target) && !targetIsFolder && !IsInSyncTarget(*this, rootLocal, target))
      MoveAsideUnsynced(target);
    // Another client's rename or move of a synced folder that the user
    // moved away here (with a folder above it) before the watcher told it,
    // and in whose place the user made a folder of the same name: the folder
    // at the old path is the user's new one. Renamed, it took the other
    // client's new name and went up into the renamed folder's place there.
    // It stays; the synced folder is not where the tree holds it, as when
    // nothing stands at its old path.
    const bool anotherFolder =
        isDir && syncmgr::AnotherFolderStandsAt(Hybrid(), syncmgr::SyncedKeyOf(*item), source, rootLocal);
    // Recorded before the move: the watcher may read it at once.
    if (IsSyncEngineStarted() && !anotherFolder)
      CSelfChangeRegistry::RecordMove(oldLocal.empty() ? source : oldLocal, newLocal.empty() ? target : newLocal);
    bool moved = false;
    uint32_t error = 0;
    if (anotherFolder) {
      syncmgr::Info(kMove, u": another folder stands at the moved folder's old path, it stays there " + source);
      error = plat::err::kPathNotFound;
    } else if (isDir && targetIsFolder) {
      // Onto an existing folder: merged item by item.
      MoveAsideUnsyncedBelow(*this, rootLocal, source, target);
      error = plat::err::kAccessDenied;
    } else {
      moved = plat::MoveFileEx(from, to, plat::fmove::kReplaceExisting);
      if (!moved) error = plat::LastError();
    }
    if (!moved && (error == plat::err::kSharingViolation || error == kErrorAliasExists ||
                   error == plat::err::kAccessDenied)) {
      syncmgr::Info(kMove, syncmgr::Format(u":MoveFileEx failed errorcode %u", error));
      if (isDir) {
        const bool held = m_spSpecialFolderCtrl && m_spSpecialFolderCtrl->ReleaseHandle(source);
        MoveFolderTree(from, to, true, &m_nRunState);
        moved = !PathExists(source) && IsFolderPath(target);
        if (held) m_spSpecialFolderCtrl->HoldHandle(moved ? target : source);
        if (!moved) error = PathExists(source) ? plat::err::kSharingViolation : plat::err::kAccessDenied;
      } else {
        moved = plat::MoveFileEx(ToShortPathName(from), ToShortPathName(to), plat::fmove::kReplaceExisting);
        if (!moved) error = plat::LastError();
      }
    }
    if (moved) {
      result = SYNC_RES_SUCCESS;
    } else {
      sub = static_cast<int32_t>(error);
      if (error == plat::err::kSharingViolation || error == kErrorAliasExists) {
        ResyncMoveTarget(item, error);
        result = SYNC_RES_LOCAL_ACCESS_DENIED;
      } else {
        syncmgr::Collect(u"Move fails," + source + u" to " + target + syncmgr::Format(u", error code:%u", error));
        result = SYNC_RES_LOCAL_IO_ERROR;
      }
    }
  } else {
    result = SYNC_RES_UNKNOWN;
  }

  // Outcome.
  if (result == SYNC_RES_SESSION_ENDED) return SYNC_RES_SESSION_ENDED;
  if (owed) {
    syncmgr::Info(kMove, u": the server did not answer the move; sent again once it answers " + oldRelative +
                             u" -> " + newRelative);
    owedMove.configFollows = configFollows;
    if (m_unansweredPaths.empty() && m_owedMoves.empty()) m_nUnansweredTry = plat::TickCount();
    m_owedMoves.push_back(std::move(owedMove));
    KeepOwedMoves();
    result = SYNC_RES_SUCCESS;
  }
  FILE_SYNC state = result == SYNC_RES_SUCCESS              ? FILE_SYNC_SUCCESS
                    : result == SYNC_RES_LOCAL_ACCESS_DENIED ? FILE_SYNC_PENDING
                                                             : FILE_SYNC_FAIL;
  DebugTrace(u"ACTION RESULT:[action: %s] [%s] [TransErr: %d] [SubErr: %d] <%s>", ScheduleName(schedule),
             SyncResultName(result), transErr, sub, relative.c_str());
  if (state != FILE_SYNC_SUCCESS) {
    RecordFailure(item);
    SetMark(item, [&] {
      ClearServerPresenceRecursive(item, 0);
      // A server move or rename that did not happen leaves the item where
      // it was on the server: at its new place it is one the server lacks,
      // and everything below it too, and goes up as new. The rows follow
      // the item to its new place whatever the outcome; kept as the log
      // side there, they stood for an item in sync that the server no
      // longer held, and the next look at it (the retry of the folder's
      // creation once the server answered, a reload) took the folder for
      // deleted on the server and sent it, with all the user wrote in it
      // since, to the recycle bin.
      // A folder the server does not know goes up anew, and what it holds
      // is then decided each by its own row (an edit not sent yet and a
      // file new here go up, a file in sync goes with the other side's
      // delete): only the folder's own log side goes.
      if (IsServerSchedule(schedule) && isDir && sub == kSubErrorUnknownSource)
        item->SetExistsIn(CMergeBase::kSourceLog, false);
      else if (IsServerSchedule(schedule))
        ForgetLogSideRecursive(item);
    });
    if (configFollows && !leftBehindGone && m_pSyncLogInfo && !newRelative.empty())
      m_pSyncLogInfo->UpdateLocalSyncConfig(newRelative.c_str(), oldRelative.c_str());
    if (result == SYNC_RES_SAME_NAME_AT_TARGET && isDir) result = SYNC_RES_SAME_FOLDER_AT_TARGET;
    if (result == SYNC_RES_ALREADY_EXIST) {
      if (schedule == SCHEDULE_RENAME_SERVER) {
        result = isDir ? SYNC_RES_SAME_FOLDER_AT_TARGET : SYNC_RES_SAME_NAME_AT_TARGET;
      } else if (CMergeBase* atTarget = GetMergeItemByPath(newRelative); atTarget && atTarget != item) {
        RecordFailure(atTarget);
        ReportItemResult(atTarget, FILE_SYNC_FAIL, atTarget->GetSchedule(), SYNC_RES_CHILD_MOVE_BLOCKED, 0, 0,
                         nullptr);
        SetMark(atTarget, [&] { atTarget->SetLastResult(SYNC_RES_CHILD_MOVE_BLOCKED); });
      }
    }
    SetMark(item, [&] { item->SetLastResult(result); });
  }

  // Post-processing: not for a local move that did not happen.
  if (!(IsLocalSchedule(schedule) && state != FILE_SYNC_SUCCESS)) {
    if (!_PostProcessMove(item, state)) {
      DebugTrace(u"Failed to run post-processing for moving.");
      if (state == FILE_SYNC_SUCCESS) RecordFailure(item);
      state = FILE_SYNC_FAIL;
      if (result == SYNC_RES_SUCCESS) result = SYNC_RES_FAIL_MOVE;
    }
    if (goneUnedited) {
      // Removed here as a file another client deleted is: sent up as new,
      // it made the deleted folder again on the server.
      syncmgr::Info(kMove, u": the server no longer holds the moved file, unchanged since its last sync; "
                           u"it goes with that delete " + newRelative);
      auto* file = static_cast<CMergeFile*>(item);
      UpdateFileSyncStateAndStatistics(file, FILE_SYNC_SCHEDULE, SCHEDULE_DEL_LOCAL);
      const SYNC_RES removed = SyncDeleteFile(file, retry);
      if (removed != SYNC_RES_SUCCESS) return removed;
      if (IsSyncEngineStarted()) CSelfChangeRegistry::Record(FolderChange(ParentPathOf(file->GetLocalPath())));
      // The caller takes the item out of the tree, its rows with it.
      return static_cast<SYNC_RES>(kResultNothingToDo);
    }
    if (sub == kSubErrorUnknownSource) {
      // The server does not know the source: the item goes up as new.
      if (item->IsDir()) {
        // A folder is made anew, then read again from both sides: what it
        // holds is decided each by its own row, as in a folder the server
        // lost. Only made, everything below it stood in sync by its row
        // (none of it on the server), and what the user had in it (an edit,
        // the files new since) stayed here only.
        auto* folder = static_cast<CMergeDir*>(item);
        UpdateDirSyncStateAndStatistics(folder, FILE_SYNC_SCHEDULE, SCHEDULE_UPLOAD);
        const SYNC_RES made = _DoingSync(item, true);
        if (folder->GetSyncState() == FILE_SYNC_SUCCESS && !newRelative.empty()) {
          folder->SetLocalEventMark(false);
          QueueServerReload(newRelative, true);
          syncmgr::Info(kMove, u": the server lacked the moved folder, made anew; what it holds is read again " +
                                   newRelative);
        }
        return made;
      }
      UpdateFileSyncStateAndStatistics(static_cast<CMergeFile*>(item), FILE_SYNC_SCHEDULE, SCHEDULE_UPLOAD);
      return _DoingSync(item, true);
    }
    if (state == FILE_SYNC_SUCCESS && result != kResultNothingToDo) {
      if (isDir) {
        const std::u16string root = m_pMergeRoot->GetLocalRootPath();
        if (IsLocalSchedule(schedule))
          CLocalDeleteManager::Instance().RenamePendingPaths(RootRelative(source, root), RootRelative(target, root));
        else
          CLocalDeleteManager::Instance().RenamePendingPaths(source, target);
        // What is owed to the server inside the folder (a reload it did
        // not answer) follows it: tried again at the old path, where nothing
        // stands any more, it read nothing of the folder.
        if (!oldRelative.empty() && !newRelative.empty()) MoveOwedPaths(oldRelative, newRelative);
        auto* folder = static_cast<CMergeDir*>(item);
        if (folder->GetLocalEventMark()) {
          folder->SetLocalEventMark(false);
          SettleMarksMovedAlong(folder);
          if (owed) {
            // The server still holds the folder at its old place: read now,
            // the new place would stand for a folder the server lacks, and
            // the folder went up again as a copy. The reload is owed with
            // the move and made after it.
            m_unansweredPaths.emplace(newRelative, 1);
            syncmgr::Info(kMove, u": the reload after the move waits for the move " + newRelative);
          } else {
            QueueServerReload(newRelative, true);
            syncmgr::LogAt(LogCategorySync, LogLevelError, kMove, u": Reload after Move-->Path:" + newRelative);
          }
        } else if (!newRelative.empty() && (IsLocalSchedule(schedule) || !newLocal.empty())) {
          // Either side's folder move: the watcher tells the changes inside
          // it under the old path, where the tree holds nothing any more.
          RetellChangesBelowMovedFolder(folder, newRelative, newLocal.empty() ? target : newLocal);
        }
      }
      if (IsSyncEngineStarted() && !oldLocal.empty() && !newLocal.empty()) {
        CSelfChangeRegistry::Remove(oldLocal);
        std::vector<std::unique_ptr<stSELF_CHANGE_ITEM>> changes;
        if (isDir)
          changes.push_back(FolderChange(newLocal));
        else
          changes.push_back(FileChange(newLocal, item->GetSize(CMergeBase::kSourceLocal),
                                       item->GetSourceStamp(CMergeBase::kSourceLocal)));
        changes.push_back(FolderChange(ParentPathOf(newLocal)));
        if (schedule == SCHEDULE_MOVE_SERVER || schedule == SCHEDULE_MOVE_LOCAL)
          changes.push_back(FolderChange(ParentPathOf(oldLocal)));
        CSelfChangeRegistry::Record(std::move(changes));
      }
      // The booking above took the server's version for the file at its new
      // path. Bytes changed beside the move (a save merged into the
      // rename's batch of the watcher, an edit made before a server rename
      // was carried out here) are then told nowhere else: they are queued
      // as a modification of the new path and go up after the move. A file
      // with a row is weighed below against that row instead (the server
      // may have changed the file too), and only there: queued here as
      // well, its second upload, decided before the first was booked, met
      // the first one's version on the server and kept the file twice. So
      // is a file without a row whose versions were never weighed: queued,
      // its bytes stood in the tree as the server's version until the job
      // came, and whatever looked at the file before (a reload of its
      // folder) booked that version as the one in sync; a start then sent
      // the user's bytes over it.
      const bool weighedBelow = state == FILE_SYNC_SUCCESS && result != kResultNothingToDo &&
                                (IsServerSchedule(schedule) || IsLocalSchedule(schedule)) &&
                                (item->ExistsIn(CMergeBase::kSourceLog) || unweighed);
      if (!isDir && !newLocal.empty() && !newRelative.empty() && !weighedBelow &&
          LocalFileChangedUnseen(static_cast<CMergeFile*>(item), newLocal)) {
        syncmgr::Info(kMove, u":the moved file changed beside the move, queued again " + newRelative);
        JOB job;
        job.path = newRelative;
        job.kind = kChangeModified;
        job.server = 0;
        job.folder = 0;
        AddChangeInfo(&job);
      }
    }
  }
  // A file that went to its new name with a version of its own on either
  // side (renamed and changed while nobody watched, or changed in the batch
  // that told its rename; or changed on the server meanwhile, as another
  // client's save just before its rename, listed before the rename was
  // told): the post-processing took the server's version for the local
  // one. The file on disk is read instead, and what differs is carried
  // after the move as the determine step would: the side that still holds
  // the booked version takes the other's, and a change on both sides is a
  // conflict. (Taken for the local version, unchanged bytes of a server
  // move carried out here went up over the server's newer ones.) A file
  // without a row whose versions were never weighed has no version both
  // sides once held: where the disk and the server differ, it is a
  // conflict, as the build finds such a file.
  SCHEDULE after = SCHEDULE_NO;
  if (state == FILE_SYNC_SUCCESS && result != kResultNothingToDo && !isDir &&
      (IsServerSchedule(schedule) || IsLocalSchedule(schedule)) && !newLocal.empty() &&
      (item->ExistsIn(CMergeBase::kSourceLog) || unweighed)) {
    plat::FileAttributeData data;
    if (plat::GetFileAttributesEx(ToShortPathName(newLocal), &data)) {
      auto* file = static_cast<CMergeFile*>(item);
      SetMark(item, [&] {
        file->SetSourceTimes(static_cast<int64_t>(data.size()), static_cast<int64_t>(data.last_write_time.value()),
                             CMergeBase::kSourceLocal);
      });
      constexpr int32_t L = CMergeBase::kSourceLog, P = CMergeBase::kSourceLocal, S = CMergeBase::kSourceServer;
      if (!IsSameVersion(item, P, S))
        after = !item->ExistsIn(L)            ? SCHEDULE_CONFLICT
                : IsSameVersion(item, L, P) ? SCHEDULE_DOWNLOAD
                : IsSameVersion(item, L, S) ? SCHEDULE_UPLOAD
                                            : SCHEDULE_CONFLICT;
    }
  }
  SetMark(item, [&] { item->SetLastResult(result); });
  ReportItemResult(item, state, schedule, result, transErr, sub, nullptr);
  if (owed && state == FILE_SYNC_SUCCESS && OwesMoveOf(item)) {
    // Marked, with everything below it, for a start before the server
    // answers (see m_owedMoves).
    BookFailurePath(newRelative);
    LogResult(item, 1, 0, nullptr);
  }
  if (after != SCHEDULE_NO) {
    syncmgr::Info(kMove, u": its own version beside the move, " + std::u16string(ScheduleName(after)) +
                             u" after it: " + newRelative);
    auto* file = static_cast<CMergeFile*>(item);
    UpdateFileSyncStateAndStatistics(file, FILE_SYNC_SCHEDULE, after);
    return after == SCHEDULE_CONFLICT ? SyncConflictFile(file) : _DoingSync(item, false);
  }
  return static_cast<SYNC_RES>(result);
}

bool CHVOSyncMgr::ServerMovedAnotherVersionOf(CMergeFile* file) {
  constexpr int32_t L = CMergeBase::kSourceLog;
  if (!file || !m_spSockMgr || !file->ExistsIn(L) || file->GetServerResourceKey().empty()) return false;
  // Only a version this client sent can have gone up beside the move; any
  // other booked version is the server's own, which the move took along.
  if (!m_spSockMgr->LastSentIs(file->GetLocalPath(), file->GetSize(L), file->GetSourceStamp(L))) return false;
  return ServerHoldsUnseenVersion(file);
}

// ---- the moves the server did not answer ------------------------------------------------

namespace {

// The requests still to send, as the database keeps them: the fields of a
// request apart by U+001F, each request closed by U+001E (neither can stand
// in a path or a key).
constexpr char16_t kFieldEnd = u'\x1f';
constexpr char16_t kRequestEnd = u'\x1e';

size_t OwedRequestCount(const std::vector<CHVOSyncMgr::OwedMove>& moves) {
  size_t n = 0;
  for (const auto& m : moves) n += m.requests.size() + 1;
  return n;
}

}  // namespace

void CHVOSyncMgr::KeepOwedMoves() {
  if (!m_pSyncLogInfo) return;
  std::vector<OWED_MOVE_LOG> rows;
  rows.reserve(m_owedMoves.size());
  for (const OwedMove& m : m_owedMoves) {
    OWED_MOVE_LOG row;
    row.item_key = m.itemKey;
    row.old_relative = m.oldRelative;
    row.new_relative = m.newRelative;
    row.dir_flag = m.isDir ? 1 : 0;
    row.config_follows = m.configFollows ? 1 : 0;
    for (const OwedMoveRequest& r : m.requests) {
      for (const std::u16string* field : {&r.from, &r.to}) row.requests += *field + kFieldEnd;
      const std::string kind = std::to_string(r.kind);
      row.requests += std::u16string(kind.begin(), kind.end()) + kFieldEnd;
      row.requests += r.folderKey + kFieldEnd + r.name + kFieldEnd + r.folderPath + kRequestEnd;
    }
    rows.push_back(std::move(row));
  }
  if (m_pSyncLogInfo->SetOwedMoves(m_szLocalRootPath, rows) != 0)
    syncmgr::Info(kMove, u": the owed moves were not written to the database");
}

void CHVOSyncMgr::TakeBackOwedMoves() {
  if (!m_pSyncLogInfo || !m_owedMoves.empty()) return;
  std::vector<OWED_MOVE_LOG> rows;
  if (m_pSyncLogInfo->GetOwedMoves(m_szLocalRootPath, rows) != 0 || rows.empty()) return;
  // Only the moves of an item whose rows still stand at the new place of
  // its last owed move (a reset of the database, or a build since, took
  // them elsewhere).
  std::vector<std::u16string> standing;
  for (size_t i = rows.size(); i-- > 0;) {
    const OWED_MOVE_LOG& row = rows[i];
    if (row.item_key.empty() || std::find(standing.begin(), standing.end(), row.item_key) != standing.end()) continue;
    bool later = false;
    for (size_t j = i + 1; j < rows.size() && !later; ++j) later = rows[j].item_key == row.item_key;
    if (later) continue;
    SYNC_LOG_INFO there;
    if (m_pSyncLogInfo->GetSyncInfoByResourceKey(row.item_key.c_str(), there) == 0 &&
        plat::EqualsNoCase(std::u16string_view(there.relative_path), row.new_relative))
      standing.push_back(row.item_key);
  }
  for (const OWED_MOVE_LOG& row : rows) {
    if (std::find(standing.begin(), standing.end(), row.item_key) == standing.end()) {
      syncmgr::Info(kMove, u": an owed move no longer stands at its new place, dropped " + row.old_relative +
                               u" -> " + row.new_relative);
      continue;
    }
    OwedMove move;
    move.itemKey = row.item_key;
    move.oldRelative = row.old_relative;
    move.newRelative = row.new_relative;
    move.isDir = row.dir_flag != 0;
    move.configFollows = row.config_follows != 0;
    std::vector<std::u16string> fields;
    std::u16string field;
    bool whole = true;
    for (char16_t c : row.requests) {
      if (c != kFieldEnd && c != kRequestEnd) {
        field += c;
        continue;
      }
      fields.push_back(std::move(field));
      field.clear();
      if (c != kRequestEnd) continue;
      if (fields.size() != 6) {
        whole = false;
        break;
      }
      OwedMoveRequest r;
      r.from = fields[0];
      r.to = fields[1];
      for (char16_t d : fields[2])
        if (d >= u'0' && d <= u'9') r.kind = r.kind * 10 + (d - u'0');
      r.folderKey = fields[3];
      r.name = fields[4];
      r.folderPath = fields[5];
      move.requests.push_back(std::move(r));
      fields.clear();
    }
    if (!whole || !field.empty() || !fields.empty() || move.requests.empty()) continue;
    syncmgr::Info(kMove, u": a move the server had not answered before the start is owed again " + move.oldRelative +
                             u" -> " + move.newRelative);
    m_owedMoves.push_back(std::move(move));
  }
  if (!m_owedMoves.empty() && m_unansweredPaths.empty()) m_nUnansweredTry = plat::TickCount();
  KeepOwedMoves();
}

// A push notice's reload of a moved item's source folder still owed (the
// notice came while the server did not answer) may be of this very item:
// another client's version of it, written meanwhile, went along with the
// move, and the reload, made once the server answers, no longer finds the
// item there. The folder it went to is read then as well. A push notice of
// the source folder still queued, its reload not made yet (the notice came
// as the move waited its turn in a long pass), is the same: made after the
// move, the reload no longer found the item there, and the other client's
// version stood unseen at the new place until the next build. The folder
// the item went to is owed a reload as well, which follows it should it be
// moved or renamed before (a job queued under its path would find nothing).
void CHVOSyncMgr::OweReloadAlongWithMove(const std::u16string& oldRelative, const std::u16string& newFolder) {
  const std::u16string oldFolder = ParentPathOf(oldRelative);
  const auto reload = m_unansweredPaths.find(oldFolder);
  if (reload != m_unansweredPaths.end() && reload->second == kOwedPushReload) {
    OweReloadToServer(newFolder);
    return;
  }
  if (m_pJobQueue && m_pJobQueue->HasQueuedPushNotice(oldFolder))
    OwePath(newFolder, kOwedPushReload,
            u": a push notice of the folder a move left waits; the folder it went to is read as well <");
}

void CHVOSyncMgr::CarryOwedMoves() {
  const size_t owedBefore = OwedRequestCount(m_owedMoves);
  struct Kept {
    CHVOSyncMgr& mgr;
    size_t before;
    ~Kept() {
      if (OwedRequestCount(mgr.m_owedMoves) != before) mgr.KeepOwedMoves();
    }
  } kept{*this, owedBefore};
  while (!m_owedMoves.empty()) {
    if (m_nRunState.load() == SYNC_STATE_CLOSE || !m_spSockMgr) return;
    OwedMove& move = m_owedMoves.front();
    int32_t transErr = 0;
    bool folderRefused = false;
    while (transErr == 0 && !move.requests.empty()) {
      OwedMoveRequest& r = move.requests.front();
      if (r.folderKey.empty() && !r.folderPath.empty()) {
        CMergeDir* folder = FindMergeDir(r.folderPath, 0, 2);
        r.folderKey = TargetFolderKeyOf(folder);
        if (r.folderKey.empty()) {
          if (folder && IsOwedToServer(r.folderPath)) {
            // Its folder is still to be made: this one and those after it
            // wait for the next try.
            syncmgr::Info(kMove, u": the move still waits for its target folder " + move.newRelative);
            return;
          }
          // The folder was not made (refused, or gone): the move cannot go.
          folderRefused = true;
          break;
        }
      }
      if (r.kind == kOwedRemoval) {
        transErr = m_spSockMgr->HVODeleteFile(r.from, r.to, r.name, 1, 0, 0, 0, r.folderKey);
        int32_t delSub = 0;
        int32_t delStatus = 0;
        if (transErr != 0) {
          m_spSockMgr->GetLastResultCode(transErr, &delSub);
          m_spSockMgr->GetLastResultCode(kTransHttpError, &delStatus);
        }
        syncmgr::Info(kMove, syncmgr::Format(u": the removal the move owes its target [TransErr: %d] ", transErr) +
                                 r.from + u" -> " + move.newRelative);
        // Not answered yet: the move waits with it. Made, or answered with
        // a refusal (already gone, say): the move goes on, and meets what
        // the server holds at its name.
        if (transErr != 0 && IsUnansweredResult(ServerRequestResult(transErr, delSub, delStatus))) break;
        transErr = 0;
        move.requests.erase(move.requests.begin());
        continue;
      }
      transErr = m_spSockMgr->MoveItem(r.from, r.to, move.isDir ? 1 : 0, r.kind, move.itemKey, r.folderKey, r.name);
      if (transErr == 0) move.requests.erase(move.requests.begin());
    }
    int32_t sub = 0;
    int32_t status = 0;
    if (transErr != 0) {
      m_spSockMgr->GetLastResultCode(transErr, &sub);
      m_spSockMgr->GetLastResultCode(kTransHttpError, &status);
    }
    const int32_t result = folderRefused ? SYNC_RES_PARENT_NOT_EXIST : ServerRequestResult(transErr, sub, status);
    // Still not answered: this one and those after it wait for the next try.
    if (IsUnansweredResult(result)) {
      syncmgr::Info(kMove, u": the server does not answer the move yet " + move.newRelative);
      return;
    }
    if (result == SYNC_RES_SUCCESS || IsLimitResult(result)) {
      syncmgr::Info(kMove, u": the move the server had not answered is made " + move.oldRelative + u" -> " +
                               move.newRelative);
      if (CSyncConfigManager::Instance().AddLocalConfig(move.newRelative, move.itemKey, move.isDir ? 1 : 0))
        NotifyAddSyncSettingPath(move.newRelative, move.itemKey);
      OweReloadAlongWithMove(move.oldRelative, ParentPathOf(move.newRelative));
      // Its rows lose the mark the owed move gave them.
      CMergeBase* item = GetMergeItemByPath(move.newRelative);
      const std::u16string key = move.itemKey;
      m_owedMoves.erase(m_owedMoves.begin());
      if (item && KeyOf(item) == key && !OwesMoveOf(item)) LogResult(item, GetIconState(item), 0, nullptr);
      continue;
    } else {
      // Refused: the item stays where it was on the server, and at its new
      // place it is one the server lacks, with all below it; it goes up as
      // new, decided again below.
      syncmgr::Info(kMove, syncmgr::Format(u": the server refused the move [res: %s] [SubErr: %d] ",
                                           SyncResultName(static_cast<SYNC_RES>(result)), sub) +
                               move.newRelative);
      // Uploads still on their way went into the server's copy at the old
      // place: booked first, so that their rows are forgotten with the
      // others (kept, a file that went there stood for one in sync in the
      // new folder, which the server lacks, and was deleted here).
      _WaitForTransFileFinished();
      ProcessFinishedUploads();
      CMergeBase* item = GetMergeItemByPath(move.newRelative);
      if (item && KeyOf(item) == move.itemKey) {
        RecordFailure(item);
        SetMark(item, [&] {
          ClearServerPresenceRecursive(item, 0);
          ForgetLogSideRecursive(item);
        });
        if (move.configFollows && m_pSyncLogInfo)
          m_pSyncLogInfo->UpdateLocalSyncConfig(move.newRelative.c_str(), move.oldRelative.c_str());
        // Its folder not made, it waits for that folder as any item below
        // a folder the server refused (a later build sends them up).
        if (folderRefused)
          ActionFailBook(item, SCHEDULE_UPLOAD, SYNC_RES_PARENT_NOT_EXIST, 0, 0);
        else
          m_unansweredPaths.emplace(move.newRelative, move.isDir ? 1 : 0);
      }
    }
    m_owedMoves.erase(m_owedMoves.begin());
  }
}

bool CHVOSyncMgr::OwesMoveOf(CMergeBase* item) const {
  if (!item || m_owedMoves.empty()) return false;
  const std::u16string key = KeyOf(item);
  if (key.empty()) return false;
  return std::any_of(m_owedMoves.begin(), m_owedMoves.end(),
                     [&](const OwedMove& m) { return m.itemKey == key; });
}

CMergeBase* CHVOSyncMgr::OwedMovedItemOf(const std::u16string& key) {
  if (key.empty() || m_owedMoves.empty()) return nullptr;
  const auto last = std::find_if(m_owedMoves.rbegin(), m_owedMoves.rend(),
                                 [&](const OwedMove& m) { return m.itemKey == key; });
  if (last == m_owedMoves.rend()) return nullptr;
  CMergeBase* item = GetMergeItemByPath(last->newRelative);
  // A tree built again while the move is owed knows the item by its rows
  // until a listing gives it its server side.
  return item && (KeyOf(item) == key || item->GetLogResourceKey() == key) ? item : nullptr;
}

bool CHVOSyncMgr::IsAtOrBelowOwedMove(const std::u16string& relativePath) const {
  return std::any_of(m_owedMoves.begin(), m_owedMoves.end(), [&](const OwedMove& m) {
    const std::u16string& place = m.newRelative;
    if (place.empty() || relativePath.size() < place.size()) return false;
    if (!plat::EqualsNoCase(std::u16string_view(relativePath).substr(0, place.size()), place)) return false;
    return relativePath.size() == place.size() || relativePath[place.size()] == u'\\';
  });
}

// ---- the move-limitation methods ---------------------------------------------------------

SYNC_RES CHVOSyncMgr::SyncMoveLimitationDir(CMergeDir* item, int retry) {
  PerformanceScope scope(u"CHVOSyncMgr::SyncMoveLimitationDir");
  if (!item || retry < 1) return SYNC_RES_UNKNOWN;
  const std::u16string relative = item->GetRelativePath();
  const std::u16string local = item->GetLocalPath();
  CMergeDir* parent = item->GetParent();
  const SCHEDULE schedule = item->GetSchedule();
  int32_t result = SYNC_RES_UNKNOWN;
  if (item->GetSyncState() != FILE_SYNC_SCHEDULE) {
    UpdateDirSyncStateAndStatistics(item, item->GetSyncState(), SCHEDULE_NO);
  } else if (schedule != SCHEDULE_MOVE_TO_COPY && schedule != SCHEDULE_MOVE_TO_COPYDELETE) {
    ReportItemResult(item, FILE_SYNC_FAIL, schedule, SYNC_RES_SCHEDULE, 0, 0, nullptr);
    syncmgr::Error(u"CHVOSyncMgr::SyncMoveLimitationDir",
                   syncmgr::Format(u"[ERROR][Unexpected logical]that sync object isn`t SCHEDULE_MOVE_COPYDELETE, it`s %d ",
                                   static_cast<int>(schedule)));
    result = SYNC_RES_UNKNOWN;
  } else {
    result = DispatchMoveLimitationDir(item, retry);
    SetMark(item, [&] { item->ReleaseMoveRenameInfo(); });
    if (result == kResultNothingToDo) {
      DeleteSyncItem(item);
      item = nullptr;
    } else if (result == SYNC_RES_SUCCESS) {
      Hybrid().SetItemSyncSuccess(local, false);
      SyncPathAndLog(relative);
    }
  }
  if (result == SYNC_RES_NOT_EXIST || result == kResultNothingToDo || !item) {
    ActionIconRefresh(parent);
  } else {
    ActionIconRefresh(item);
    if (item->GetSyncState() == FILE_SYNC_PENDING) m_pendingWorker.Add(relative);
  }
  return static_cast<SYNC_RES>(result);
}

SYNC_RES CHVOSyncMgr::SyncMoveLimitationFile(CMergeFile* item, int retry) {
  PerformanceScope scope(u"CHVOSyncMgr::SyncMoveLimitationFile");
  if (!item || retry < 1) return SYNC_RES_UNKNOWN;
  if (m_nRunState.load() == SYNC_STATE_CLOSE) return SYNC_RES_CLOSING_MONITOR;
  if (item->GetSyncState() != FILE_SYNC_SCHEDULE) return SYNC_RES_DO_NOT_SCHEDULED;
  const std::u16string relative = item->GetRelativePath();
  const std::u16string local = item->GetLocalPath();
  const SCHEDULE schedule = item->GetSchedule();
  DebugTrace(u"Start <%s>", relative.c_str());
  if (item->GetAbnormalMark()) {
    DebugTrace(u"--- Find a file who has abnormal file attributes!! <%s> ---", relative.c_str());
    ReportItemResult(item, FILE_SYNC_FAIL, schedule, SYNC_RES_ABNORMAL_FILEINFO, kTransAbnormalFile, 0, nullptr);
    return SYNC_RES_ABNORMAL_FILEINFO;
  }
  if (schedule != SCHEDULE_MOVE_TO_COPY && schedule != SCHEDULE_MOVE_TO_COPYDELETE &&
      schedule != SCHEDULE_MOVE_LOCKED_SOURCE) {
    ReportItemResult(item, FILE_SYNC_FAIL, schedule, SYNC_RES_SCHEDULE, 0, 0, nullptr);
    syncmgr::Error(u"CHVOSyncMgr::SyncMoveLimitationFile",
                   syncmgr::Format(u"[ERROR][Unexpected logical]that sync object isn`t SCHEDULE_MOVE_COPYDELETE, it`s %d",
                                   static_cast<int>(schedule)));
    return SYNC_RES_SCHEDULE;
  }
  SendTransferInfo(item);
  const int32_t result = DispatchMoveLimitationFile(item, retry);
  SetMark(item, [&] { item->ReleaseMoveRenameInfo(); });
  if (result != SYNC_RES_SUCCESS) {
    DeleteSyncItem(item);
  } else {
    ActionIconRefresh(item);
    if (item->GetSyncState() == FILE_SYNC_PENDING) {
      SetMark(item, [&] {
        item->SetSize(CMergeBase::kSourceServer, item->GetSize(CMergeBase::kSourceLocal));
        item->SetSourceStamp(item->GetSourceStamp(CMergeBase::kSourceLocal), CMergeBase::kSourceServer);
      });
      m_pendingWorker.Add(relative);
    } else {
      SetMark(item, [&] {
        item->SetPendingOriginMark(0);
        item->SetPendingNotifiedMark(0);
      });
    }
  }
  PostTransferReset();
  if (result == SYNC_RES_SUCCESS) Hybrid().SetItemSyncSuccess(local, true);
  return static_cast<SYNC_RES>(result);
}

SYNC_RES CHVOSyncMgr::DispatchMoveLimitationDir(CMergeDir* item, int retry) {
  if (!item) return SYNC_RES_UNKNOWN;
  switch (item->GetSchedule()) {
    case SCHEDULE_MOVE_TO_COPYDELETE: return SyncMoveToCopyDelete(item, retry);
    case SCHEDULE_MOVE_TO_COPY: return SyncMoveToCopy(item, retry);
    default:
      syncmgr::Error(u"CHVOSyncMgr::DispatchMoveLimitationDir",
                     syncmgr::Format(u"[ERROR][Unexpected error]logical that this sync object< %d >shouldn`t be here.",
                                     static_cast<int>(item->GetSchedule())));
      return SYNC_RES_UNKNOWN;
  }
}

SYNC_RES CHVOSyncMgr::DispatchMoveLimitationFile(CMergeFile* item, int retry) {
  if (!item) return SYNC_RES_UNKNOWN;
  switch (item->GetSchedule()) {
    case SCHEDULE_MOVE_TO_COPYDELETE: return SyncMoveToCopyDelete(item, retry);
    case SCHEDULE_MOVE_TO_COPY: return SyncMoveToCopy(item, retry);
    case SCHEDULE_MOVE_LOCKED_SOURCE: return SyncMoveToCopyLocker(item, retry);
    default:
      syncmgr::Error(u"CHVOSyncMgr::DispatchMoveLimitationFile",
                     syncmgr::Format(u"[ERROR][Unexpected error]logical that this sync object %d shouldn`t be here.",
                                     static_cast<int>(item->GetSchedule())));
      return SYNC_RES_UNKNOWN;
  }
}

// ---- the copy variants -------------------------------------------------------------------

namespace {

// The server delete of a copied source: the delete actions take their
// server branch for the delete schedule only, so the item wears it for the
// call.
template <class Delete>
SYNC_RES DeleteSourceOnServer(CMergeBase* item, Delete&& del) {
  const SCHEDULE schedule = item->GetSchedule();
  const FILE_SYNC state = item->GetSyncState();
  SetMark(item, [&] { item->SetSchedule(SCHEDULE_DEL_SERVER); });
  const SYNC_RES result = del();
  SetMark(item, [&] { item->SetSchedule(schedule); });
  (void)state;
  return result;
}

}  // namespace

// The shared end of SyncMoveToCopy and SyncMoveToCopyDelete: the failure
// upkeep, the post-processing and the booking.
static SYNC_RES FinishCopyVariant(CHVOSyncMgr& m, CMergeBase* item, SCHEDULE schedule, int32_t result,
                                  int32_t transErr, int32_t sub, const std::u16string& sourceRelative,
                                  const std::u16string& targetRelative, const std::u16string& relative) {
  DebugTrace(u"ACTION RESULT:[action: %s] [%s] [TransErr: %d] [SubErr: %d] <%s>", ScheduleName(schedule),
             SyncResultName(result), transErr, sub, relative.c_str());
  if (result == SYNC_RES_SESSION_ENDED) return SYNC_RES_SESSION_ENDED;
  FILE_SYNC state = result == SYNC_RES_SUCCESS              ? FILE_SYNC_SUCCESS
                    : result == SYNC_RES_LOCAL_ACCESS_DENIED ? FILE_SYNC_PENDING
                                                             : FILE_SYNC_FAIL;
  if (state == FILE_SYNC_FAIL) {
    m.RecordFailure(item);
    SetMark(item, [&] { m.ClearServerPresenceRecursive(item, 0); });
    if (m.m_pSyncLogInfo && !targetRelative.empty())
      m.m_pSyncLogInfo->UpdateLocalSyncConfig(targetRelative.c_str(), sourceRelative.c_str());
    if (result == SYNC_RES_SAME_NAME_AT_TARGET && item->IsDir()) result = SYNC_RES_SAME_FOLDER_AT_TARGET;
    if (result == SYNC_RES_ALREADY_EXIST) {
      if (CMergeBase* atTarget = m.GetMergeItemByPath(targetRelative); atTarget && atTarget != item) {
        m.RecordFailure(atTarget);
        m.ReportItemResult(atTarget, FILE_SYNC_FAIL, atTarget->GetSchedule(), SYNC_RES_CHILD_MOVE_BLOCKED, 0, 0,
                           nullptr);
        SetMark(atTarget, [&] { atTarget->SetLastResult(SYNC_RES_CHILD_MOVE_BLOCKED); });
      }
    }
  }
  SetMark(item, [&] { item->SetLastResult(result); });
  if (state == FILE_SYNC_SUCCESS || schedule == SCHEDULE_MOVE_TO_COPYDELETE) {
    if (item->GetMoveRenameInfo() && !m._PostProcessMove(item, state)) {
      DebugTrace(u"Failed to run post-processing for moving.");
      if (state == FILE_SYNC_SUCCESS) m.RecordFailure(item);
      state = FILE_SYNC_FAIL;
      if (result == SYNC_RES_SUCCESS) result = SYNC_RES_FAIL_MOVE;
    }
    if (sub == kSubErrorUnknownSource) {
      if (item->IsDir())
        m.UpdateDirSyncStateAndStatistics(static_cast<CMergeDir*>(item), FILE_SYNC_SCHEDULE, SCHEDULE_UPLOAD);
      else
        m.UpdateFileSyncStateAndStatistics(static_cast<CMergeFile*>(item), FILE_SYNC_SCHEDULE, SCHEDULE_UPLOAD);
      return m._DoingSync(item, true);
    }
  }
  m.ReportItemResult(item, state, schedule, result, transErr, sub, nullptr);
  return static_cast<SYNC_RES>(result);
}

SYNC_RES CHVOSyncMgr::SyncMoveToCopy(CMergeBase* item, int retry) {
  DebugTrace(u"Start");
  if (!item) return SYNC_RES_UNKNOWN;
  const SCHEDULE schedule = item->GetSchedule();
  const std::u16string relative = item->GetRelativePath();
  const std::u16string source = IdentityPathOf(item);
  const std::u16string& target = relative;
  int32_t result = SYNC_RES_UNKNOWN;
  int32_t transErr = 0;
  int32_t sub = 0;
  if (m_pCtrl && m_pCtrl->CheckTheExtension(target)) {
    result = SYNC_RES_SYNCLIMITEDFILEFAILED4UPLOAD;
  } else if (HasForbiddenName(NameOf(target))) {
    result = kResultForbiddenName;
  } else {
    const std::u16string sourceKey = KeyOf(item);
    CMergeDir* targetFolder = item->GetParent();
    const std::u16string folderKey = TargetFolderKeyOf(targetFolder);
    if (sourceKey.empty() || !targetFolder || folderKey.empty() || targetFolder->GetLastResult() == kRecordedBlocked) {
      DebugTrace(u"Parent Dir is not synced successfully");
      ActionFailBook(item, schedule, SYNC_RES_PARENT_NOT_EXIST, 0, 0);
      return SYNC_RES_PARENT_NOT_EXIST;
    }
    const std::u16string name = item->GetName();
    std::u16string newKey;
    for (int count = retry; count > 0; --count) {
      sub = 0;
      transErr = m_spSockMgr ? m_spSockMgr->CopyFile(source, target, newKey, item->IsDir() ? 1 : 0, kMoveRecordMove,
                                                     sourceKey, folderKey, name)
                             : static_cast<int32_t>(kTransNotInitialized);
      if (transErr != 0 && m_spSockMgr) m_spSockMgr->GetLastResultCode(transErr, &sub);
      result = SyncResultFromTransfer(transErr, sub);
      if (result == SYNC_RES_SUCCESS || IsLimitResult(result)) break;
    }
    if (result == SYNC_RES_SUCCESS && !newKey.empty()) {
      SetMark(item, [&] { item->SetServerResourceKey(newKey); });
      BookServerCopy(item, newKey, item->GetSize(CMergeBase::kSourceLocal),
                     item->GetSourceStamp(CMergeBase::kSourceLocal));
    }
  }
  return FinishCopyVariant(*this, item, schedule, result, transErr, sub, source, target, relative);
}

SYNC_RES CHVOSyncMgr::SyncMoveToCopyDelete(CMergeBase* item, int retry) {
  DebugTrace(u"Start");
  if (!item) return SYNC_RES_UNKNOWN;
  const SCHEDULE schedule = item->GetSchedule();
  const std::u16string relative = item->GetRelativePath();
  const SYNC_MOVE_ADDITIONAL_INFO* record = item->GetMoveRenameInfo();
  const int32_t kind = record ? record->kind : kMoveRecordMove;
  const MovePaths paths = ReadMovePaths(*item, kind);
  const std::u16string& source = paths.source;
  const std::u16string& target = paths.target;
  const std::u16string& newRelative = paths.newRelative;
  const std::u16string& oldLocal = paths.oldLocal;
  const std::u16string& newLocal = paths.newLocal;
  int32_t result = SYNC_RES_UNKNOWN;
  int32_t transErr = 0;
  int32_t sub = 0;
  if (m_pCtrl && m_pCtrl->CheckTheExtension(target)) {
    result = SYNC_RES_SYNCLIMITEDFILEFAILED4UPLOAD;
  } else if (HasForbiddenName(NameOf(target))) {
    result = kResultForbiddenName;
  } else {
    const std::u16string sourceKey = KeyOf(item);
    const std::u16string folderPath = ParentPathOf(newRelative);
    CMergeDir* targetFolder = folderPath.empty() ? m_pMergeRoot.get() : FindMergeDir(folderPath, 0, 2);
    const std::u16string folderKey = TargetFolderKeyOf(targetFolder);
    if (sourceKey.empty() || !targetFolder || folderKey.empty() || targetFolder->GetLastResult() == kRecordedBlocked) {
      DebugTrace(u"Parent Dir is not synced successfully");
      ActionFailBook(item, schedule, SYNC_RES_PARENT_NOT_EXIST, 0, 0);
      return SYNC_RES_PARENT_NOT_EXIST;
    }
    // The copy carries the name the item has at the target.
    const std::u16string name = record ? record->newName : item->GetName();
    std::u16string newKey;
    for (int count = retry; count > 0; --count) {
      sub = 0;
      transErr = m_spSockMgr ? m_spSockMgr->CopyFile(source, target, newKey, item->IsDir() ? 1 : 0, kind, sourceKey,
                                                     folderKey, name)
                             : static_cast<int32_t>(kTransNotInitialized);
      if (transErr != 0 && m_spSockMgr) m_spSockMgr->GetLastResultCode(transErr, &sub);
      result = SyncResultFromTransfer(transErr, sub);
      if (result == SYNC_RES_SUCCESS || IsLimitResult(result)) break;
    }
    if (result == SYNC_RES_SUCCESS || IsLimitResult(result))
      if (CSyncConfigManager::Instance().AddLocalConfig(newRelative, newKey, item->IsDir() ? 1 : 0))
        NotifyAddSyncSettingPath(newRelative, newKey);
    if (result == SYNC_RES_SUCCESS) {
      // The source goes only once the copy stands.
      const SYNC_RES deleted = DeleteSourceOnServer(item, [&] {
        return item->IsDir() ? SyncDeleteDir(static_cast<CMergeDir*>(item), retry)
                             : SyncDeleteFile(static_cast<CMergeFile*>(item), retry);
      });
      if (!newKey.empty()) SetMark(item, [&] { item->SetServerResourceKey(newKey); });
      if (deleted != SYNC_RES_SUCCESS && deleted != SYNC_RES_NOT_EXIST) {
        WriteLog(LogCategorySync, LogLevelWarning,
                 u"Copied, but the source stays on the server: " + relative + u" " + SyncResultName(deleted));
      }
      if (IsSyncEngineStarted() && !oldLocal.empty() && !newLocal.empty()) {
        CSelfChangeRegistry::Remove(oldLocal);
        std::vector<std::unique_ptr<stSELF_CHANGE_ITEM>> changes;
        changes.push_back(item->IsDir() ? FolderChange(newLocal)
                                        : FileChange(newLocal, item->GetSize(CMergeBase::kSourceLocal),
                                                     item->GetSourceStamp(CMergeBase::kSourceLocal)));
        changes.push_back(FolderChange(ParentPathOf(newLocal)));
        changes.push_back(FolderChange(ParentPathOf(oldLocal)));
        CSelfChangeRegistry::Record(std::move(changes));
      }
    }
  }
  return FinishCopyVariant(*this, item, schedule, result, transErr, sub, relative, newRelative, relative);
}

SYNC_RES CHVOSyncMgr::SyncMoveToCopyLocker(CMergeFile* item, int retry) {
  DebugTrace(u"Start");
  if (!item || item->GetSchedule() != SCHEDULE_MOVE_LOCKED_SOURCE) return SYNC_RES_UNKNOWN;
  const SCHEDULE schedule = item->GetSchedule();
  const std::u16string relative = item->GetRelativePath();
  const SYNC_MOVE_ADDITIONAL_INFO* record = item->GetMoveRenameInfo();
  const MovePaths paths = ReadMovePaths(*item, kMoveRecordMove);
  const std::u16string& source = paths.source;
  const std::u16string& target = paths.target;
  const std::u16string& newRelative = paths.newRelative;
  const std::u16string& localTarget = paths.newLocal;

  PostToReceiver(kMsgRenameAlert, 0, 0);
  const std::u16string folderPath = ParentPathOf(newRelative);
  CMergeDir* targetFolder = folderPath.empty() ? m_pMergeRoot.get() : FindMergeDir(folderPath, 0, 2);

  // The local file at the target goes aside under a free ".re" name.
  std::u16string asideName = NameOf(localTarget);
  std::u16string aside;
  bool movedAside = false;
  for (int n = 0; n < kSetAsideLimit && !localTarget.empty(); ++n) {
    asideName = SetAsideName(asideName);
    aside = ParentPathOf(localTarget) + u"\\" + asideName;
    if (plat::MoveFileEx(WithLongPrefix(localTarget), WithLongPrefix(aside), plat::fmove::kCopyAllowed)) {
      movedAside = true;
      break;
    }
    if (plat::LastError() != plat::err::kAlreadyExists) break;
  }
  if (!movedAside || !PathExists(aside)) return SYNC_RES_LOCAL_ACCESS_DENIED;
  if (IsSyncEngineStarted()) {
    std::vector<std::unique_ptr<stSELF_CHANGE_ITEM>> changes;
    changes.push_back(FileChange(aside, item->GetSize(CMergeBase::kSourceLocal),
                                 item->GetSourceStamp(CMergeBase::kSourceLocal)));
    changes.push_back(FolderChange(ParentPathOf(aside)));
    CSelfChangeRegistry::Record(std::move(changes));
  }
  QueueServerReload(newRelative, false);

  const std::u16string sourceKey = KeyOf(item);
  const std::u16string folderKey = TargetFolderKeyOf(targetFolder);
  if (sourceKey.empty() || !targetFolder || folderKey.empty() || targetFolder->GetLastResult() == kRecordedBlocked) {
    DebugTrace(u"Parent Dir is not synced successfully");
    ActionFailBook(item, schedule, SYNC_RES_PARENT_NOT_EXIST, 0, 0);
    return SYNC_RES_PARENT_NOT_EXIST;
  }
  int32_t result = SYNC_RES_UNKNOWN;
  int32_t transErr = 0;
  int32_t sub = 0;
  std::u16string newKey;
  const std::u16string asideTarget = ParentPathOf(target) + u"\\" + asideName;
  for (int count = retry; count > 0; --count) {
    sub = 0;
    transErr = m_spSockMgr ? m_spSockMgr->CopyFile(source, asideTarget, newKey, 0, kMoveRecordMove, sourceKey,
                                                   folderKey, asideName)
                           : static_cast<int32_t>(kTransNotInitialized);
    if (transErr != 0 && m_spSockMgr) m_spSockMgr->GetLastResultCode(transErr, &sub);
    result = SyncResultFromTransfer(transErr, sub);
    if (result == SYNC_RES_SUCCESS || IsLimitResult(result)) break;
    DebugTrace(u"*** Failed to transfer!! [Copy locker Retry Cnt: %d] <%s>", count, relative.c_str());
  }
  if (result == SYNC_RES_SUCCESS) {
    result = DeleteSourceOnServer(item, [&] { return SyncDeleteFile(item, retry); });
    if (result == SYNC_RES_SUCCESS) {
      SetMark(item, [&] {
        const int32_t kind = record ? record->kind : kMoveRecordMove;
        const std::u16string destination = record ? record->destination : std::u16string();
        const uint8_t localSide = record ? record->localSide : 0;
        item->ReleaseMoveRenameInfo();
        item->SetMoveRenameInfo(asideName, destination, kind, localSide != 0);
        item->SetServerResourceKey(newKey);
        item->SetLogResourceKey(newKey);
      });
      if (!_PostProcessMove(item, FILE_SYNC_SUCCESS)) {
        DebugTrace(u"Failed to run post-processing for moving.");
        RecordFailure(item);
        SetMark(item, [&] { item->SetLastResult(SYNC_RES_FAIL_MOVE); });
        ReportItemResult(item, FILE_SYNC_FAIL, schedule, SYNC_RES_FAIL_MOVE, 0, 0, nullptr);
        return SYNC_RES_FAIL_MOVE;
      }
      ReportItemResult(item, FILE_SYNC_SUCCESS, schedule, SYNC_RES_SUCCESS, 0, 0, nullptr);
      return SYNC_RES_SUCCESS;
    }
  }
  RecordFailure(item);
  SetMark(item, [&] { item->SetLastResult(result); });
  ReportItemResult(item, FILE_SYNC_FAIL, schedule, result, transErr, sub, nullptr);
  return static_cast<SYNC_RES>(result);
}

// ---- the move filter ---------------------------------------------------------------------

void CHVOSyncMgr::FilterMoveConvertDeleteEvent(CMergeBase* item) {
  if (!item) return;
  const SCHEDULE schedule = item->GetSchedule();
  if (schedule != SCHEDULE_UPLOAD && schedule != SCHEDULE_MOVE_SERVER && schedule != SCHEDULE_RENAME_SERVER) return;
  PerformanceScope scope(u"CHVOSyncMgr::FilterMoveConvertDeleteEvent");
  const std::u16string source = IdentityPathOf(item);
  const std::u16string current = item->GetRelativePath();
  if (source.empty() || current.empty() || plat::EqualsNoCase(source, current)) return;
  m_vecFailedItems.push_back(source);
  const std::u16string lowered = plat::ToLower(source);
  if (lowered.compare(1, std::size(u". public_root") - 1, u". public_root") != 0) return;
  for (const std::u16string& entry : m_vecConvertedDeletes)
    if (lowered.size() >= entry.size() && plat::EqualsNoCase(std::u16string_view(lowered).substr(0, entry.size()), entry))
      return;
  bool ownRoot = false;
  if (CSyncRootRegistry* registry = GetSyncRootRegistry()) {
    FileAdvancedInfoWithParent found;
    const std::u16string looked = item->IsDir() ? source : ParentPathOf(source);
    if (registry->FindRootForPath(looked, found) == 1 && (found.item.kind & kRegKindOwnShared) != 0) ownRoot = true;
  }
  if (!ownRoot)
    ownRoot = item->IsDir() ? static_cast<CMergeDir*>(item)->ContainsOwnSharedFolder()
                            : item->IsParentInOwnSharedFolder();
  if (ownRoot) m_vecConvertedDeletes.push_back(source);
}

// ---- changes below a folder the engine moved ------------------------------------------------

// The engine carries a server's rename or move of a folder to the disk while
// the watcher may still hold changes the user made inside it (a file
// written, edited or removed just before): they name the old path, where
// nothing is found when they are told, and the engine's own rename of the
// folder is skipped as its own. So the moved folder is compared with the
// tree right after the move, and what differs is queued as the watcher
// would have told it, under the new path: an item the tree does not hold
// as local (a folder is walked by its addition), a file whose bytes are
// neither its booked version nor the tree's, an item of the tree gone from
// the disk. Only the listing is read for a file whose size and time match.
void CHVOSyncMgr::RetellChangesBelowMovedFolder(CMergeDir* folder, const std::u16string& relative,
                                                const std::u16string& local) {
  if (!folder || relative.empty() || local.empty()) return;
  struct Level {
    CMergeDir* folder;
    std::u16string relative;
    std::u16string local;
  };
  std::vector<Level> levels{{folder, relative, local}};
  std::vector<JOB> jobs;
  const auto queue = [&](const std::u16string& path, int32_t kind, bool isFolder) {
    JOB job;
    job.path = path;
    job.kind = kind;
    job.server = 0;
    job.folder = isFolder ? 1 : 0;
    jobs.push_back(job);
  };
  while (!levels.empty()) {
    const Level level = std::move(levels.back());
    levels.pop_back();
    // The tree's children the listing met; the others are gone or hidden.
    std::unordered_set<const CMergeBase*> met;
    plat::FindData data;
    plat::FindHandle find = plat::FindHandle::First(ToShortPathName(level.local + u"\\*"), &data);
    if (!find) continue;  // gone again: its own removal is told
    do {
      const std::u16string name = data.file_name;
      if (plat::IsDotEntry(name)) continue;
      const std::u16string path = level.relative + u"\\" + name;
      const std::u16string full = level.local + u"\\" + name;
      const bool isFolder = (data.attributes & plat::fattr::kDirectory) != 0;
      CMergeBase* child = level.folder->FindChild(name);
      if (child) met.insert(child);
      if (!child || !child->ExistsIn(CMergeBase::kSourceLocal) || child->IsDir() != isFolder) {
        queue(path, kChangeAdded, isFolder);
      } else if (isFolder) {
        if (!(data.attributes & plat::fattr::kReparsePoint))
          levels.push_back({static_cast<CMergeDir*>(child), path, full});
      } else {
        plat::FileTime stamp = data.last_write_time.value();
        if (!plat::FileTimeToLocalFileTime(data.last_write_time.value(), &stamp)) stamp = data.last_write_time.value();
        const int64_t size = static_cast<int64_t>(data.size());
        // A file the server never got, and no upload carries: its upload
        // ran before the move and found nothing at the old path (the user
        // renamed the folder while the engine made it on the server), which
        // left it standing as settled. Nothing else sends it: it stayed here
        // only.
        const bool unsent = child->GetSyncState() == FILE_SYNC_SUCCESS && !child->ExistsIn(CMergeBase::kSourceLog) &&
                            !child->ExistsIn(CMergeBase::kSourceServer) && !m_transFileList.Contains(*child);
        if (unsent ||
            (!syncmgr::HoldsVersionOf(child, CMergeBase::kSourceLocal, size, static_cast<int64_t>(stamp)) &&
             !syncmgr::HoldsVersionOf(child, CMergeBase::kSourceLog, size, static_cast<int64_t>(stamp)) &&
             LocalFileChangedUnseen(static_cast<CMergeFile*>(child), full)))
          queue(path, kChangeModified, false);
      }
    } while (find.Next(&data));
    find.Close();
    level.folder->ForEachChild([&](CMergeBase* child) {
      if (!child->ExistsIn(CMergeBase::kSourceLocal) || met.count(child)) return;
      // A removal the watcher told before the move waits for the delete
      // question already, renamed with the folder.
      const std::u16string path = level.relative + u"\\" + child->GetName();
      if (!PathExists(level.local + u"\\" + child->GetName()) && !CLocalDeleteManager::Instance().IsPathPending(path))
        queue(path, kChangeDeleted, child->IsDir());
    });
  }
  for (const JOB& job : jobs) {
    syncmgr::Info(kMove, u":a change below the moved folder, queued under its new path " + job.path +
                             syncmgr::Format(u" (kind %d)", static_cast<int>(job.kind)));
    AddChangeInfo(&job);
  }
}
