// Applying change records to the merge tree: adds, deletes, renames and
// moves, updates, and the requests a selective build collects.
//
// Every operation runs on the root's sync thread and answers non-zero when
// the record was applied. A record whose path cannot name an item of the
// root (an empty, "." or ".." component, a NUL, or a full path longer than
// the item-information record holds) is refused before any lookup, so that
// no folder of such a name is ever made.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "FindItemHelpers.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "LocalFileHelpers.h"
#include "PathUtil.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"
#include "plat/desktop.h"
#include "plat/file.h"
#include "plat/wcase.h"

namespace {

constexpr char16_t kAdd[] = u"CHVOSyncMgr::ApplyChangeInfoAdd";
constexpr char16_t kDel[] = u"CHVOSyncMgr::ApplyChangeInfoDel";
constexpr char16_t kMove[] = u"CHVOSyncMgr::ApplyChangeInfoRenameOrMove";
constexpr char16_t kUpdate[] = u"CHVOSyncMgr::ApplyChangeInfoUpdate";
constexpr size_t kFullPathField = 1024;  // the item-information record's path fields, terminator included

void Line(const char16_t* method, const std::u16string& text) { syncmgr::Info(method, text); }

// A path of a change record: "\" and components, none of them empty, "." or
// "..", and no NUL anywhere.
bool IsSoundRecordPath(std::u16string_view path) {
  return path.size() >= 2 && (path[0] == u'\\' || path[0] == u'/') && syncmgr::HasSoundComponents(path, 1);
}

bool IsRootKindKey(const std::u16string& key) {
  return key == u"sharedroot" || key == u"grouproot" || key == u"publicroot";
}

int32_t SourceOf(const JOB& job) { return job.server ? CMergeBase::kSourceServer : CMergeBase::kSourceLocal; }
int32_t SideOf(const JOB& job) { return job.server ? CMergeBase::kSideServer : CMergeBase::kSideLocal; }

int64_t TimeOf(const stITEM_INFO& info) {
  return static_cast<int64_t>((static_cast<uint64_t>(info.lastWriteTime.high) << 32) | info.lastWriteTime.low);
}

template <size_t N>
void CopyField(char16_t (&field)[N], std::u16string_view text) {
  const size_t n = text.copy(field, N - 1);
  field[n] = 0;
}

// A record that has a path compared again, past the intake's filters.
JOB RecheckRecord(int32_t kind, int server, const std::u16string& path, uint8_t folder) {
  JOB check;
  check.kind = kind;
  check.server = server;
  check.path = path;
  check.folder = folder;
  check.pass_through = 1;
  check.value3 = -1;
  return check;
}

using syncmgr::IsAnotherFolderAt;
using syncmgr::SyncedKeyOf;

}  // namespace

bool CHVOSyncMgr::IsSoundChangeRecord(const JOB& job, const char16_t* method) {
  const bool twoPaths = job.kind == kChangeRenamed || job.kind == kChangeMoved;
  const size_t root = std::max(std::char_traits<char16_t>::length(m_szLocalRootPath),
                               std::char_traits<char16_t>::length(m_szServerRootPath));
  bool sound = IsSoundRecordPath(job.path) && root + job.path.size() < kFullPathField;
  if (sound && twoPaths) sound = IsSoundRecordPath(job.new_path) && root + job.new_path.size() < kFullPathField;
  if (!sound)
    syncmgr::Warn(method, u": refused a change record with an unusable path <" + job.path +
                              (twoPaths ? u"> -> <" + job.new_path : std::u16string()) + u">");
  return sound;
}

void CHVOSyncMgr::FindRecordParent(JOB& job, std::u16string& key, const char16_t* notFoundLine,
                                   const char16_t* cutLine, bool retryUpwards) {
  key.clear();
  for (;;) {
    if (CMergeDir* parent = m_pMergeRoot->FindItem(job.path)) {
      key = parent->GetServerResourceKey();
      return;
    }
    if (notFoundLine) Line(u"CHVOSyncMgr", notFoundLine + job.path);
    bool whole = false;
    // A top-level path's parent is the root itself (the walk would give the
    // item's own folder, and a record of a root folder would take that
    // folder's key for its parent's).
    const bool topLevel = job.path.find_first_of(u"\\/", 1) == std::u16string::npos;
    CMergeDir* nearest = topLevel ? m_pMergeRoot.get() : m_pMergeRoot->FindNearestItem(job.path, whole);
    if (topLevel) whole = true;
    if (nearest) {
      key = nearest->GetServerResourceKey();
      if (!whole) {
        // The record now names the topmost missing folder. A local one is
        // read with what it holds, the record's own item among it: added
        // alone, the folder would be made on the server and the item the
        // record named never sent.
        const size_t at = job.path.find(u'\\', nearest->GetRelativePathField().size() + 2);
        if (at != std::u16string::npos) {
          job.path.resize(at);
          job.folder = 1;
          if (!job.server) job.pass_through = 1;
          if (cutLine) Line(u"CHVOSyncMgr", cutLine + job.path);
        }
      }
      return;
    }
    if (!retryUpwards) return;
    // A first local add below a folder the tree does not know: the folder
    // above is added instead.
    const size_t at = job.path.rfind(u'\\');
    if (at == std::u16string::npos || at == 0) return;
    job.path.resize(at);
    job.folder = 1;
  }
}

bool CHVOSyncMgr::FillRecordInfo(const JOB& job, const std::u16string& parentKey, stITEM_INFO& info) {
  // Every caller hands a record it has just made: zeroing its 11 KB again
  // (through a copy of a new one) is left out.
  const bool twoPaths = job.kind == kChangeRenamed || job.kind == kChangeMoved;
  CopyField(info.relativePath, twoPaths ? job.new_path : job.path);
  CopyField(info.resourceKey, parentKey);
  if (!GetItemInfoOfJob(job, info)) return false;
  return true;
}

void CHVOSyncMgr::TakeRecordServerData(CMergeBase* item, const JOB& job, const stITEM_INFO& info) {
  if (!job.server) return;
  if (!item->IsDir()) {
    static_cast<CMergeFile*>(item)->SetLastModifierName(m_pCtrl ? m_pCtrl->GetUserId() : u"");
  }
  // The key's setter may read the placeholder: no tree lock around it.
  const char16_t* key = info.resourceKey[0] ? info.resourceKey : info.extraInfo.resourceKey;
  if (key[0]) item->SetServerResourceKey(key);
}

// The record's placeholder identity for its side. A local find of an item
// that is no placeholder carries none: the identities the item holds stay
// (storing the empty one would also blank the server side's).
void CHVOSyncMgr::StoreRecordIdentity(CMergeBase* item, const JOB& job, const stITEM_INFO& info) {
  if (!job.server && !info.extraInfo.resourceKey[0]) return;
  item->SetFileExtraInfo(info.extraInfo, SideOf(job));
}

// A plain folder standing at a synced folder's path, told as an addition:
// the user removed the folder and made one of the same name within one
// batch of the watcher, which tells the two as the addition alone (the
// removals of what the folder held are told on their own). No removal of
// the synced folder follows, so the new folder takes its place: it becomes
// the folder's placeholder, with its identity, as a plain folder found where
// a synced folder is made does. What the user put in it goes up into that
// folder, and what the server holds in it comes down into it. A placeholder
// of another folder standing there (a folder moved onto the name) is left
// as it is, and so are the root display folders (the engine's own, which
// the special-folder guard keeps).
void CHVOSyncMgr::TakeFolderMadeAgain(CMergeDir* folder) {
  if (!folder->GetParent() || !folder->GetParent()->GetParent()) return;
  const std::u16string local = folder->GetLocalPath();
  const syncmgr::FolderPlaceholder there = syncmgr::ReadFolderPlaceholder(Hybrid(), local);
  if (there.present || !IsAnotherFolderAt(Hybrid(), folder, local, there)) return;
  Line(kAdd, u":a folder made again at a synced folder's path takes its place: " + folder->GetRelativePath());
  UpdatePlaceholderIdentity(folder, 1, 0);
}

void CHVOSyncMgr::DropItem(CMergeBase* item) {
  DelSyncLog(item);
  DeleteSyncItem(item);
}

int CHVOSyncMgr::ApplyChangeInfoAdd(JOB& job) {
  Line(kAdd, syncmgr::Join(u":ApplyChangeInfoAdd: ", job.path, u" Recursively: ", job.pass_through, u" Dir: ",
                           job.folder, u" Event: ", job.kind));
  if (!m_pMergeRoot || !IsSoundChangeRecord(job, kAdd)) return 0;
  std::u16string key;
  FindRecordParent(job, key, nullptr, nullptr, job.kind == kChangeAddedFirst);
  // An add that stands for a rename or move: the destination is the path.
  if (job.kind == kChangeRenamed || job.kind == kChangeMoved) job.new_path = job.path;

  stITEM_INFO info;
  if (!FillRecordInfo(job, key, info)) {
    syncmgr::Collect(syncmgr::Format(u"ApplyChangeInfoAdd cannot find real file <%s>,and the resoucekey is <%s>",
                                     info.fullPath, key.c_str()));
    Line(kAdd, u":ApplyChangeInfoAdd cannot find real file : " + std::u16string(info.fullPath) +
                   u" ,and the resoucekey is: " + key);
    return 0;
  }
  const std::u16string relative(info.relativePath);
  const int32_t source = SourceOf(job);

  if (!job.server && IsRootKindKey(key)) {
    const bool own = plat::EqualsNoCase(std::u16string_view(info.extraInfo.text5), relative) && info.extraInfo.text5[0];
    if (!own) Hybrid().ExceptItemToProvider(info.fullPath, !info.isFolder);
    return 0;
  }

  CMergeBase* item = info.isFolder ? static_cast<CMergeBase*>(FindMergeDir(relative, 0, source))
                                   : static_cast<CMergeBase*>(FindMergeFile(relative, 0, source));
  if (item) {
    if (!item->IsDir() && job.server)
      static_cast<CMergeFile*>(item)->SetLastModifierName(m_pCtrl ? m_pCtrl->GetUserId() : u"");
    if (item->GetSyncState() == FILE_SYNC_PENDING) {
      Line(kAdd, u":The item has been pending");
      if (!job.server && !item->GetPendingNotifiedMark() && item->GetPendingNoticeMark()) {
        Line(kAdd, u":NotifyPendingToUser");
        PostToReceiver(kMsgSyncPendingNotice, 0, 0);
        item->SetPendingNotifiedMark(1);
      }
      return 0;
    }
    if (item->IsDir()) {
      auto* folder = static_cast<CMergeDir*>(item);
      if (!job.server) TakeFolderMadeAgain(folder);
      {
        std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
        folder->SetExistsIn(source, true);
      }
      TakeRecordServerData(folder, job, info);
      StoreRecordIdentity(folder, job, info);
      if (!DetermineDirState(folder, 0, 0)) {
        DropItem(folder);
        Line(kAdd, u":ApplyChangeInfoAdd Return False at #1");
        return 0;
      }
      if (job.pass_through) {
        const std::u16string listed = job.server ? folder->GetServerPath() : folder->GetLocalPath();
        if (_LoadSubFileList(folder, listed, source, 0, 1, 1, 0) < 0) {
          Line(kAdd, u":ApplyChangeInfoAdd Return False at #2");
          return 0;
        }
        DetermineSyncStateOfSubItems(folder, 0);
      }
      if (job.kind == kChangeAddedFirst && folder->GetSchedule() == SCHEDULE_NO) {
        Line(kAdd, u":Make children schedule to be download ");
        bool any = false;
        if (m_nRunState.load() != SYNC_STATE_CLOSE)
          folder->ForEachChild([&](CMergeBase* child) { any = any || child->GetSchedule() != SCHEDULE_NO; });
        if (any) ChangeStateOf(folder, FILE_SYNC_SCHEDULE, SCHEDULE_DOWNLOAD);
      }
    } else {
      auto* file = static_cast<CMergeFile*>(item);
      if (job.server) file->SetFileExtraInfo(info.extraInfo, CMergeBase::kSideServer);
      TakeRecordServerData(file, job, info);
      {
        std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
        file->SetSourceTimes(static_cast<int64_t>(info.size), TimeOf(info), source);
      }
      if (_KeepLockedFileAsCopy(file)) return 1;
      if (!DetermineFileState(file)) {
        DropItem(file);
        Line(kAdd, u":ApplyChangeInfoAdd Return False at #3");
        return 0;
      }
    }
    if (item->GetSyncState() == FILE_SYNC_SUCCESS) {
      Line(kAdd, u":This is not sync target!! passed. " + relative);
      ReportSyncResult(relative, item->IsDir() ? 1 : 0, job.server ? SCHEDULE_DOWNLOAD : SCHEDULE_UPLOAD,
                       SYNC_RES_SUCCESS, 0, 0, nullptr);
    }
    return 1;
  }

  // A local folder the tree does not hold is read with what it holds,
  // whatever the record's kind: a folder made and moved into place within
  // one batch of the watcher is told as a change at its new path, while its
  // files' records name the path it was made at, where nothing is found.
  if (info.isFolder && !job.server) job.pass_through = 1;
  CMergeBase* added = InsertSyncItem(info);
  if (!added) {
    Line(kAdd, u":ApplyChangeInfoAdd InsertSyncItem fail " + std::u16string(info.fullPath));
    return 0;
  }
  TakeRecordServerData(added, job, info);
  StoreRecordIdentity(added, job, info);
  if (added->IsDir()) {
    auto* folder = static_cast<CMergeDir*>(added);
    if (!DetermineDirState(folder, 0, 0)) {
      DropItem(folder);
      Line(kAdd, u":ApplyChangeInfoAdd Return False at #4");
      return 0;
    }
    if (job.pass_through) {
      const std::u16string listed = job.server ? folder->GetServerPath() : folder->GetLocalPath();
      if (_LoadSubFileList(folder, listed, source, 0, 1, 1, 0) < 0) {
        Line(kAdd, u":ApplyChangeInfoAdd Return False at #5");
        return 0;
      }
      DetermineSyncStateOfSubItems(folder, 0);
    }
    return 1;
  }
  if (!DetermineFileState(static_cast<CMergeFile*>(added))) {
    DropItem(added);
    Line(kAdd, u":ApplyChangeInfoAdd Return False at #6");
    return 0;
  }
  return 1;
}

int CHVOSyncMgr::ApplyChangeInfoDel(JOB& job) {
  Line(kDel, syncmgr::Format(u":ApplyChangeInfoDel: %s Dir: %d Location: %d", job.path.c_str(), job.folder,
                             job.server ? 2 : 1));
  if (!m_pMergeRoot || !IsSoundChangeRecord(JOB{job.path, {}, {}, job.server, kChangeDeleted}, kDel)) return 0;
  const int32_t source = SourceOf(job);
  const std::u16string local = std::u16string(m_szLocalRootPath) + job.path;
  CMergeBase* item = GetMergeItemByPath(job.path);
  if (!item) {
    Line(kDel, u":Failed to find a iteminfo " + job.path);
  } else {
    item->SetDeleteFolderType(job.value3);
    if (!item->IsDir() && job.server)
      static_cast<CMergeFile*>(item)->SetLastModifierName(m_pCtrl ? m_pCtrl->GetUserId() : u"");
    if (item->GetSyncState() == FILE_SYNC_PENDING) {
      Line(kDel, u":An item has been pending of delete item " + job.path);
      return 0;
    }
    if (!job.server && plat::PathFileExists(ToShortPathName(local))) {
      if (!IsAnotherFolderAt(Hybrid(), item, local)) {
        Line(kDel, u":The delete item is exist. " + job.path);
        return 0;
      }
      Line(kDel, u":another folder stands at the removed folder's path, the removal is kept: " + job.path);
    }
    // A file left scheduled for an upload that found it gone (that upload
    // books nothing): its delete here is weighed from its sides. Decided
    // as that upload again, it found nothing time after time, the delete
    // never reached the server, and the file stood synced by its row.
    if (!job.server && !item->IsDir() && item->GetSyncState() == FILE_SYNC_SCHEDULE &&
        item->GetSchedule() == SCHEDULE_UPLOAD && !m_transFileList.Contains(*item)) {
      Line(kDel, u":the upload it was left for found it gone, its delete is weighed afresh: " + job.path);
      UpdateFileSyncStateAndStatistics(static_cast<CMergeFile*>(item), FILE_SYNC_SUCCESS, SCHEDULE_NO);
    }
    // A synced file whose last upload the server refused (a save the full
    // drive would not take), the server holding the version its row names.
    // The failed state kept the row out of the decision, which took the
    // server's copy for one never here and brought it back down where the
    // user had deleted it. The file stands as synced again and the row
    // weighs the sides: the delete goes to the server, unless another
    // client wrote the file there since (that version then comes down).
    if (!job.server && !item->IsDir() && item->GetSyncState() == FILE_SYNC_FAIL && !m_transFileList.Contains(*item) &&
        TakeBackUploadOfGoneFile(static_cast<CMergeFile*>(item)))
      Line(kDel, u":a synced file whose upload failed is deleted as the server holds it: " + job.path);
    if (item->IsDir()) {
      {
        std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
        item->SetExistsIn(source, false);
      }
      ForgetSourceBelow(static_cast<CMergeDir*>(item), source);
    } else {
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      static_cast<CMergeFile*>(item)->ClearSource(source);
    }
    item->SetDeleteDetermineMark(1);
    const int kept = DetermineItemState(item, 0);
    item->SetDeleteDetermineMark(0);
    if (kept) {
      RefreshErrorIcons(item->GetParent());
      return 1;
    }
    DropItem(item);
    return 0;
  }
  if (!job.server && plat::PathFileExists(ToShortPathName(local))) {
    Line(kDel, u":The delete item is exist. " + job.path);
    return 0;
  }
  ReportSyncResult(job.path, job.folder, job.server ? SCHEDULE_DEL_LOCAL : SCHEDULE_DEL_SERVER, SYNC_RES_SUCCESS, 0,
                   0, nullptr);
  return 0;
}

// Mode: 1 (or the record kind 3) a rename, 2 (or 4) a move.
int CHVOSyncMgr::ApplyChangeInfoRenameOrMove(JOB& job, int mode) {
  const bool rename = mode == 1 || mode == kChangeRenamed;
  if (!rename && mode != 2 && mode != kChangeMoved) {
    syncmgr::Warn(kMove, syncmgr::Format(u": unknown mode %d for ", mode) + job.path);
    return 0;
  }
  if (job.path.size() == job.new_path.size() && job.path == job.new_path) {
    Line(kMove, u":Action is in loopback!");
    return 0;
  }
  if (!m_pMergeRoot || !IsSoundChangeRecord(JOB{job.path, job.new_path, {}, job.server, kChangeMoved}, kMove))
    return 0;
  const std::u16string source = job.path;
  const std::u16string destination = job.new_path;
  std::u16string newParent;
  if (rename) {
    Line(kMove, source + u" == RENAME ==> " + destination);
  } else {
    Line(kMove, source + u" == MOVE ==> " + destination);
    newParent = GetParentPathBackslash(destination);
    if (newParent.empty()) {
      Line(kMove, u":ERROR: length of parent's path is zero(0)." + destination);
      return 0;
    }
    if (newParent == u"\\") newParent.clear();
  }

  CMergeBase* item = GetMergeItemByPath(source);
  // Another client's rename or move that the tree has taken in already (a
  // build listed the server after it while the notice waited in the queue):
  // the new path holds the item the notice names, under its key, and what
  // stands at the old path is another item, not on the server under that
  // key (a file the user saved there meanwhile, sent under a key of its
  // own). Carried out, the notice moved that file over the renamed one here
  // and gave the new path's row its size and key: the renamed file's
  // version was lost here and the two sides disagreed. The notice is spent;
  // the job names the new path from here on, whose item stands as the
  // build left it. The notice's key is its third text; a notice without one
  // names the item the old path's row knew.
  if (job.server && item) {
    CMergeBase* there = GetMergeItemByPath(destination);
    const std::u16string named = !job.third_path.empty() ? job.third_path : SyncedKeyOf(*item);
    const bool sourceIsNamed = item->ExistsIn(CMergeBase::kSourceServer) && item->GetServerResourceKey() == named;
    if (there && there != item && !named.empty() && !sourceIsNamed && SyncedKeyOf(*there) == named) {
      // A move of its own still to carry out would take the item away from
      // the new path again: the notice is then left to the usual road.
      const SYNC_MOVE_ADDITIONAL_INFO* held = there->GetMoveRenameInfo();
      if (!held || BuildMoveTargetPath(*held, there->GetRelativePath()) == there->GetRelativePath()) {
        Line(kMove, u":the new path holds the item the notice names already, the notice is spent: " + source +
                        u" => " + destination);
        job.path = destination;
        return 1;
      }
    }
  }
  // A folder shows the error icon for failures below it as well, and a
  // folder's failure passes its mark down to the files it holds: only the
  // item's own failure makes it an item to drop and add again (a synced
  // item dropped so keeps its server copy at the old name, and that copy is
  // brought back down where the user took the item away).
  // An item scheduled for this very move already (the listing of the new
  // place found it there by its identity before the watcher told the move)
  // is not failed by its state, nor by the mark a failure below it passed
  // up (a file that failed to go up): dropped and added at the new place,
  // its server copy stayed at the old place and came back down there. The
  // record is taken over below.
  const SYNC_MOVE_ADDITIONAL_INFO* scheduled = item ? item->GetMoveRenameInfo() : nullptr;
  const bool thisMoveScheduled =
      scheduled && !job.server && scheduled->localSide == 0 &&
      plat::EqualsNoCase(BuildMoveTargetPath(*scheduled, item->GetRelativePath()), destination);
  const bool ownFailure = item && item->GetSyncState() != FILE_SYNC_SUCCESS && !thisMoveScheduled;
  bool failed = item && ownFailure && item->GetLogIconState() == 1 && !item->IsLocked() &&
                item->GetLastResult() != SYNC_RES_SAME_NAME_AT_TARGET &&
                item->GetLastResult() != SYNC_RES_SAME_FOLDER_AT_TARGET;
  // The user's move of a synced file whose last upload failed (a save the
  // drive refused, full): the server still holds the file under its key,
  // with the version its row names. Dropped and added as a new file, the
  // item left that copy at the old name, and it came back down where the
  // user took the file away. The file stands as synced again and the move
  // is carried out on the server; the newer bytes go up at the new place
  // after it. Nothing else is at the old name here.
  if (failed && !job.server && !item->IsDir() && item->GetSyncState() == FILE_SYNC_FAIL &&
      !m_transFileList.Contains(*item)) {
    int64_t size = 0, stamp = 0;
    if (!syncmgr::ReadLocalVersion(std::u16string(m_szLocalRootPath) + source, size, stamp) &&
        TakeBackUploadOfGoneFile(static_cast<CMergeFile*>(item))) {
      Line(kMove, u":a synced file whose upload failed is moved on the server as it stands there: " + source);
      failed = false;
    }
  }
  // The user's move of a new file the server never got, left scheduled for
  // an upload that no upload carries now (the upload found the file gone):
  // the item has no server copy to move, and at the old path its upload
  // finds nothing, time after time. Kept with the move's record, it was
  // decided as the same upload again and the file never went up; it is
  // added at its new place instead, as a new file.
  const bool unsentNewFile = item && !job.server && !item->IsDir() && item->GetSyncState() == FILE_SYNC_SCHEDULE &&
                             item->GetSchedule() == SCHEDULE_UPLOAD && item->GetServerResourceKey().empty() &&
                             !item->ExistsIn(CMergeBase::kSourceLog) && !item->ExistsIn(CMergeBase::kSourceServer) &&
                             !m_transFileList.Contains(*item) && [&] {
                               int64_t size = 0, stamp = 0;
                               return !syncmgr::ReadLocalVersion(std::u16string(m_szLocalRootPath) + source, size,
                                                                 stamp);
                             }();
  if (unsentNewFile)
    Line(kMove, u":a new file never sent moved away from its upload, added at " + destination + u": " + source);
  if (!item || failed || unsentNewFile) {
    Line(kMove, u":Failed to find sync item of " + source + u" Try to add destination path " + destination);
    if (item) {
      Line(kMove, u":delete old sync item of " + source);
      DelSyncLog(item);
      ReportSyncResult(source, item->IsDir() ? 1 : 0, item->GetSchedule(), SYNC_RES_NOT_EXIST, 0, 0, nullptr);
      DeleteSyncItem(item);
    }
    job.pass_through = 1;
    job.path = destination;
    const int added = ApplyChangeInfoAdd(job);
    if (rename && added) {
      Line(kMove, u":add New Sync item of " + destination);
      JOB check = RecheckRecord(kChangeAdded, 1, source, job.folder);
      AddChangeInfo(&check);
    }
    return added;
  }

  // A file moved away here while the item's own version is back at the old
  // name (the item took the bytes of a file made there again before this
  // record was applied): the moved file is another file. It is added at its
  // new place and the one at the old name checked as a change of its own
  // item; moving the item would carry the old name's bytes to the new place
  // on the server and leave the file at the old name unsent.
  if (!job.server && !item->IsDir() && !plat::EqualsNoCase(source, destination)) {
    const auto holdsItsVersion = [&](const std::u16string& relative) {
      int64_t size = 0, stamp = 0;
      return syncmgr::ReadLocalVersion(std::u16string(m_szLocalRootPath) + relative, size, stamp) &&
             syncmgr::HoldsVersionOf(item, CMergeBase::kSourceLocal, size, stamp);
    };
    if (holdsItsVersion(source) && !holdsItsVersion(destination)) {
      Line(kMove, u":the old name holds the item's version, " + destination + u" is added and " + source +
                      u" checked as a change");
      // The job names the destination from here on: the pass runs the
      // added item's action.
      job.pass_through = 1;
      job.path = destination;
      const int added = ApplyChangeInfoAdd(job);
      JOB check = RecheckRecord(kChangeModified, 0, source, 0);
      AddChangeInfo(&check);
      return added;
    }
    // The moved file is older than the item's version: the item took a
    // newer one at the old name after the user moved the file away (another
    // client's version, brought down before the watcher told the move), and
    // the moved bytes are what the item held before. Carried out, the move
    // took that newer version to the new place on the server, and the moved
    // bytes went up over it as an edit of it: the other client's version was
    // lost. The moved file is added at its new place instead, and the old
    // name is checked as a change of the item (a delete of its own when
    // nothing is there any more, which the delete question weighs).
    if (syncmgr::PredatesVersionOf(item, std::u16string(m_szLocalRootPath) + destination)) {
      int64_t size = 0, stamp = 0;
      const bool oldNameHeld = syncmgr::ReadLocalVersion(std::u16string(m_szLocalRootPath) + source, size, stamp);
      Line(kMove, u":the moved file is older than the item's version, " + destination + u" is added and " + source +
                      u" checked as a change");
      job.pass_through = 1;
      job.path = destination;
      const int added = ApplyChangeInfoAdd(job);
      JOB check = RecheckRecord(oldNameHeld ? kChangeModified : kChangeDeleted, 0, source, 0);
      AddChangeInfo(&check);
      return added;
    }
  }

  // The user's move of a folder whose old path holds the tree's folder
  // itself again (a folder made there anew and listed, sent and given the
  // item's key before the watcher told the move): the move named another
  // folder. The moved one is added at its new path and the item stays;
  // moving the item would take the new folder's server copy away from
  // where the new folder stands.
  if (!job.server && item->IsDir() && !plat::EqualsNoCase(source, destination)) {
    const std::u16string key = SyncedKeyOf(*item);
    if (!key.empty()) {
      const std::u16string root(m_szLocalRootPath);
      const syncmgr::FolderPlaceholder atSource = syncmgr::ReadFolderPlaceholder(Hybrid(), root + source);
      const syncmgr::FolderPlaceholder atTarget = syncmgr::ReadFolderPlaceholder(Hybrid(), root + destination);
      if (atSource.present && atSource.key == key && !(atTarget.present && atTarget.key == key)) {
        Line(kMove, u":the old path holds the folder itself, " + destination + u" is added");
        job.pass_through = 1;
        job.path = destination;
        return ApplyChangeInfoAdd(job);
      }
    }
    // A folder move the tree has taken in already: the folder at the new
    // path is the tree's own item there (its placeholder holds that item's
    // key), listed and sent as it stands since the move, and the item at the
    // old path is another folder made there afterwards. The watcher told the
    // move late (after a rebuild); carrying it out would move that other
    // folder's server copy onto the name and leave it unknown to the tree.
    CMergeBase* there = GetMergeItemByPath(destination);
    if (there && there != item && there->IsDir()) {
      const std::u16string theirs = SyncedKeyOf(*there);
      if (!theirs.empty() && theirs != SyncedKeyOf(*item) &&
          syncmgr::ReadFolderPlaceholder(Hybrid(), std::u16string(m_szLocalRootPath) + destination).key == theirs) {
        Line(kMove, u":the new path holds its own synced folder already, the move is taken in: " + source +
                        u" => " + destination);
        return 0;
      }
    }
  }

  if (!FindMergeItem(destination, 0, SourceOf(job))) return ApplyChangeInfoDel(job);

  if (!item->IsDir() && job.server)
    static_cast<CMergeFile*>(item)->SetLastModifierName(m_pCtrl ? m_pCtrl->GetUserId() : u"");
  if (item->GetSyncState() == FILE_SYNC_PENDING) {
    Line(kMove, u":An item has been pending of move_rename");
    return 0;
  }
  // The user's move of a synced file left scheduled for an upload that no
  // upload carries now (the upload found the file gone, or has not begun):
  // at the old path it finds nothing, time after time, and the item kept
  // that schedule over the move, so the new place never reached the server.
  // The file stands again as synced and the move is carried out; the bytes
  // the upload was to send go up from the new place after it.
  // So is one in sync by its row whose newer local version (saved while
  // its last upload ran) no upload carries: decided again as it stands, it
  // would be scheduled for that upload at the old path.
  const bool unsentUpload =
      item->GetSyncState() == FILE_SYNC_SCHEDULE
          ? item->GetSchedule() == SCHEDULE_UPLOAD
          : item->GetSyncState() == FILE_SYNC_SUCCESS && item->GetSchedule() == SCHEDULE_NO &&
                !IsSameVersion(item, CMergeBase::kSourceLog, CMergeBase::kSourceLocal);
  if (!job.server && !item->IsDir() && unsentUpload && !m_transFileList.Contains(*item)) {
    int64_t size = 0, stamp = 0;
    if (!syncmgr::ReadLocalVersion(std::u16string(m_szLocalRootPath) + source, size, stamp) &&
        TakeBackUploadOfGoneFile(static_cast<CMergeFile*>(item)))
      Line(kMove, u":the upload left scheduled found nothing at the old path, the move is carried out: " + source);
  }
  bool attached;
  {
    std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
    // A record left on a settled item (in sync, nothing scheduled: no action
    // will read it) is spent; the new one takes its place. Refused, the
    // record of this move was dropped and the moved file never sent. So is
    // a record whose move was carried out (the item stands where it leads,
    // letter case included: a rename that only changes the case is still to
    // be carried out while the names match without it), though the item was
    // changed again since and waits for its upload.
    // A record of this very move (set when the listing of the new place
    // found the item there by its identity) gives way to the watcher's as
    // well: refused, the move was dropped and the item's server copy stayed
    // at the old name beside the copy sent from the new place. That record
    // names the sync root as the tree does (in lower case), the watcher as
    // the disk does: the two are the same move without regard to case.
    const SYNC_MOVE_ADDITIONAL_INFO* held = item->GetMoveRenameInfo();
    const auto leadsTo = [&](const std::u16string& path) {
      return BuildMoveTargetPath(*held, item->GetRelativePath()) == path;
    };
    const auto sameMove = [&] {
      return held->localSide == (job.server != 0 ? 1 : 0) &&
             plat::EqualsNoCase(BuildMoveTargetPath(*held, item->GetRelativePath()), destination);
    };
    if (held && ((item->GetSyncState() == FILE_SYNC_SUCCESS && item->GetSchedule() == SCHEDULE_NO) ||
                 leadsTo(item->GetRelativePath()) || sameMove())) {
      Line(kMove, u":a spent move record of a settled item replaced: " + source);
      item->ReleaseMoveRenameInfo();
    }
    attached = item->SetMoveRenameInfo(GetTextAfterLastSeparator(destination), newParent, rename ? 1 : 2,
                                       job.server != 0);
  }
  if (!attached) {
    Line(kMove, u":Failed to set SYNC_MOVE_ADDITIONAL_INFO to  CMergeBase instance");
    return 0;
  }
  if (!DetermineItemState(item, 0)) {
    Line(kMove, u":DetermineSyncStateOf of move is false " + source);
    DropItem(item);
  }
  return 1;
}

int CHVOSyncMgr::ApplyChangeInfoUpdate(JOB& job) {
  Line(kUpdate, u":Start ApplyChangeInfoUpdate " + job.path);
  if (!m_pMergeRoot || !IsSoundChangeRecord(job, kUpdate)) return 0;
  std::u16string key;
  FindRecordParent(job, key, u":Can't find direct parent folder ", u":Change the sync item path ", false);
  stITEM_INFO info;
  if (!FillRecordInfo(job, key, info)) {
    if (job.server)
      syncmgr::Collect(syncmgr::Format(u"ApplyChangeInfoUpdate cannot find real file <%s>,and the resoucekey is <%s>",
                                       info.fullPath, key.c_str()));
    Line(kUpdate, u":ApplyChangeInfoUpdate cannot find real file " + job.path + u",and the resoucekey is " + key);
    return 0;
  }
  const std::u16string relative(info.relativePath);
  const int32_t source = SourceOf(job);
  CMergeBase* item = info.isFolder ? static_cast<CMergeBase*>(FindMergeDir(relative, 0, source))
                                   : static_cast<CMergeBase*>(FindMergeFile(relative, 0, source));
  if (!item) {
    Line(kUpdate, u":ApplyChangeInfoUpdate cannot find sync item " + relative);
    return 1;
  }
  if (job.server) {
    TakeRecordServerData(item, job, info);
    {
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      item->SetServerFlags(static_cast<uint32_t>(info.itemFlags));
      if (!item->IsDir()) item->SetSourceStamp(TimeOf(info), CMergeBase::kSourceServer);
    }
    item->SetFileExtraInfo(info.extraInfo, CMergeBase::kSideServer);
  }
  if (DetermineItemState(item, 0)) {
    const std::u16string local = item->GetLocalPath();
    plat::desktop::ShellChangeNotify(plat::desktop::kShcneUpdateDir, plat::desktop::kShcnfPathW, local);
    Line(kUpdate, u":ApplyChangeInfoUpdate SHChangeNotify path " + local);
    return 1;
  }
  Line(kUpdate, u":ApplyChangeInfoUpdate DetermineDirState faile return #2 " + relative);
  DropItem(item);
  return 0;
}

void CHVOSyncMgr::AddRequestFolder(RequestFolderList& requests,
                                   const std::pair<std::u16string, std::u16string>& entry) {
  for (auto it = requests.begin(); it != requests.end();) {
    const int relation = IsPathUnder(entry.first, it->first);
    if (relation == kPathSame || relation == kPathUnderBase) return;  // covered already
    if (relation == kPathBaseUnder)
      it = requests.erase(it);  // the new entry covers it
    else
      ++it;
  }
  requests.push_back(entry);
}

void CHVOSyncMgr::QueueRootFolderRename(const std::u16string& oldPath, const std::u16string& newName,
                                        const std::u16string& resourceKey, int32_t value) {
  const size_t at = oldPath.find_last_of(u"\\/");
  if (at != std::u16string::npos) {
    JOB job;
    job.kind = kChangeRenamed;
    job.server = 1;
    job.folder = 1;
    job.pass_through = 0;
    job.path = oldPath;
    job.new_path = oldPath.substr(0, at + 1) + newName;
    job.third_path = resourceKey;
    job.value3 = value;
    AddChangeInfo(&job);
  }
  syncmgr::Info(u"CHVOSyncMgr::QueueRootFolderRename", u"when logout, root folder:" + oldPath + u" Rename => " + newName);
}

bool syncmgr::HasSoundComponents(std::u16string_view path, size_t from) {
  size_t start = from;
  for (;;) {
    size_t end = path.find_first_of(u"\\/", start);
    if (end == std::u16string_view::npos) end = path.size();
    const std::u16string_view part = path.substr(start, end - start);
    if (part.empty() || part == u"." || part == u"..") return false;
    if (part.find(u'\0') != std::u16string_view::npos) return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}
