// Finished transfers booked on the sync thread: the queue the upload pool
// fills, the per-record step with its transfer-list notices, the idle step,
// and the bookings of a download, an upload and a copy made on the server.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "DebugTrace.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "LocalFileHelpers.h"
#include "MsgReceiver.h"
#include "SelfChangeRegistry.h"
#include "SyncConfigManager.h"
#include "SyncFolderNames.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"
#include "VeskLogger.h"
#include "plat/desktop.h"

namespace {

constexpr int32_t kIdleStateCode = 7;
// The server's "not found" answer: an upload failing with it is recorded
// but not reported item by item.
constexpr int32_t kSubCodeNotFound = 404;
constexpr int32_t kSubCodeSharingViolation = 32;
// The server's answer to an upload that must not replace: the name is taken.
constexpr int32_t kSubCodeNameTaken = 1015;

// Transfer error 7 (the server refused the request) takes its sub code from
// the third response code for an upload and from the second for a download;
// otherwise the server's status, or the second code when that is 0 or 200.
int32_t SubCode(const NetThreadResonseCode& codes, int32_t transErr, bool download) {
  const int32_t c[3] = {codes.httpStatus, codes.systemError, codes.resultCode};
  if (transErr == kTransResultError) return download ? c[1] : c[2];
  int32_t out = 0;
  CSockMgr::GetResultCode(c, transErr, &out);
  return out;
}

// The server identity after a transfer or copy: full rights and the item's server key.
void StampServerIdentity(CMergeBase* item) {
  const std::u16string key = item->GetServerResourceKey();
  item->UpdateFileExtraInfo(CMergeBase::kSideServer, [&](FILE_EXTRA_INFO_EX& x) {
    x.rights = 7;
    x.resourceKey = key;
  });
}

// Whether `file` stands booked with the very version `response` was to
// send: its row and its server side hold it, under a server key, and its
// local side is no other (sizes, and times to the second, as sent).
bool BookedAsSent(const CMergeFile& file, const RESPONSEINFO& response) {
  constexpr int32_t L = CMergeBase::kSourceLog, P = CMergeBase::kSourceLocal, S = CMergeBase::kSourceServer;
  if (response.modifiedTime == 0 || file.GetServerResourceKey().empty()) return false;
  const plat::FileTimeRecord sentAt = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(response.modifiedTime));
  for (const int32_t source : {L, S, P}) {
    if (!file.ExistsIn(source) || file.GetSize(source) != static_cast<int64_t>(response.size)) return false;
    const plat::FileTimeRecord at = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(file.GetSourceStamp(source)));
    if (CompareFileTimeToSecond(&sentAt, &at) != 0) return false;
  }
  return true;
}

std::u16string ParentOf(const std::u16string& path) {
  const size_t at = path.find_last_of(u"\\/");
  return at == std::u16string::npos ? std::u16string() : path.substr(0, at);
}

}  // namespace

// ---- the finished-transfer queue --------------------------------------------------------------

void CHVOSyncMgr::ProcessFinishedUploads() {
  // Each record is taken under the queue's lock and booked outside it, so
  // the upload pool keeps queueing meanwhile; what it queues is booked in
  // this same call.
  std::shared_ptr<RESPONSEINFO> response;
  while (m_finishedUploads.Pop(response)) {
    if (response) _ProcessFinishedUpload(response);
    response.reset();
  }
}

bool CHVOSyncMgr::IsStillTheItemAt(const CMergeBase* item, const std::u16string& path) {
  return item && GetMergeItemByPath(path) == item;
}

void CHVOSyncMgr::_ProcessFinishedUpload(std::shared_ptr<RESPONSEINFO> response) {
  if (!response) return;
  // An upload broken off by a newer one of the same file books nothing:
  // the newer upload reports.
  if (response->direction)
    BookFinishedDownload(response);
  else if (!response->superseded)
    BookFinishedUpload(response);
  m_transFileList.Remove(response->relativePath);
  std::vector<stTRANS_FILE_NOTICE> entries;
  m_transFileList.GetNotices(entries);
  PostTransferList(entries);
  if (m_transFileList.GetCount() != 0) {
    int32_t state = m_nRunState.load();
    while (state != SYNC_STATE_CLOSE && !m_nRunState.compare_exchange_weak(state, 2)) {
    }
    SyncStateChanged();
  } else {
    _OnTransfersIdle();
  }
}

void CHVOSyncMgr::_OnTransfersIdle() {
  if (m_transFileList.GetCount() != 0) return;
  if (m_pJobQueue && m_pJobQueue->GetSize() != 0) return;
  // A held manager keeps its state: an on-demand root while monitoring, a
  // suspended one before.
  const bool held = m_bMonitoring.load() ? m_bFullSync.load() == 0 : m_bSuspended.load() != 0;
  if (!held) {
    int32_t state = m_nRunState.load();
    while (state != SYNC_STATE_CLOSE && !m_nRunState.compare_exchange_weak(state, 0)) {
    }
    if (state != SYNC_STATE_CLOSE) SyncStateChanged();
  }
  auto* record = static_cast<stSYNC_STATE*>(NewReceiverRecord(sizeof(stSYNC_STATE)));
  if (record) {
    *record = stSYNC_STATE{m_nSyncID, kIdleStateCode, 1, 0, 0};
    if (!PostToReceiver(kMsgSyncState, reinterpret_cast<uintptr_t>(record), 0)) FreeReceiverRecord(record);
  }
  PostTransferReset();
}

// ---- bookings ---------------------------------------------------------------------------------

void CHVOSyncMgr::BookFinishedDownload(std::shared_ptr<RESPONSEINFO> response) {
  if (!response) return;
  CMergeFile* file = FindMergeFile(response->relativePath, 0, CMergeBase::kSourceServer);
  if (!file) return;
  const int32_t sub = SubCode(response->codes, response->transErrCode, true);
  const SYNC_RES result = SyncResultFromTransfer(response->transErrCode, sub);
  if (result == SYNC_RES_SUCCESS) {
    int64_t time = 0;
    file->TryGetSourceStamp(CMergeBase::kSourceServer, time);
    const int64_t size = file->GetSize(CMergeBase::kSourceServer);
    if (m_bFirstSync) ++m_nFirstSyncDoneFiles;
    const std::u16string local = file->GetLocalPath();
    // The tree's server side may have moved on since the fetch began: a
    // listing for another client's next save named a version that never
    // came down. Booked for the row and the disk, that version stood in
    // sync while the disk held the one before, and those bytes went up over
    // it (or were kept as the user's change beside it). A file no longer at
    // its path (the user moved its folder while its version came, and the
    // watcher has not told it yet), or one holding the version booked when
    // the download was decided, keeps the versions booked then: the next
    // look at it, at its new place, weighs the server's newer one.
    int64_t nowSize = 0, nowStamp = 0;
    if (!syncmgr::ReadLocalVersion(local, nowSize, nowStamp)) {
      syncmgr::Info(u"CHVOSyncMgr::BookFinishedDownload",
                    u": " + local + u" is no longer there as its version came down: not booked");
      return;
    }
    if (!syncmgr::HoldsVersionOf(file, CMergeBase::kSourceServer, nowSize, nowStamp) &&
        syncmgr::HoldsVersionOf(file, CMergeBase::kSourceLocal, nowSize, nowStamp)) {
      syncmgr::Info(u"CHVOSyncMgr::BookFinishedDownload",
                    u": " + local + u" holds the version decided, the server's is newer since: not booked");
      return;
    }
    {
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      file->SetSourceTimes(size, time, CMergeBase::kSourceLocal);
      file->SetSourceTimes(size, time, CMergeBase::kSourceLog);
    }
    plat::desktop::ShellChangeNotify(plat::desktop::kShcneUpdateItem, plat::desktop::kShcnfPathW, local);
    plat::desktop::ShellChangeNotify(plat::desktop::kShcneUpdateItem, plat::desktop::kShcnfPathW, ParentOf(local));
    // The file is marked in sync only while it holds the version that came
    // down: a save that landed while it came (the placeholder layer keeps
    // the save's bytes) is the user's change, which the watcher tells and
    // the intake uploads; marked in sync, it would be taken for the server's.
    // But where the engine's record of the file was read as the save landed,
    // the record names the save, and the watcher's word of it is dropped as
    // the download's echo: the change is queued here instead (the record
    // stays, so that a word still on its way is dropped and the change is
    // not queued twice).
    if (!syncmgr::HoldsVersionOf(file, CMergeBase::kSourceLocal, nowSize, nowStamp)) {
      const bool hidden = IsSyncEngineStarted() && CSelfChangeRegistry::IsSelfChange(local, 0);
      syncmgr::Info(u"CHVOSyncMgr::BookFinishedDownload",
                    syncmgr::Format(u": %s changed while its version came down (%lld bytes, not %lld): not marked "
                                    u"in sync%s",
                                    local.c_str(), static_cast<long long>(nowSize), static_cast<long long>(size),
                                    hidden ? u", queued as a local change" : u""));
      if (hidden) {
        JOB change;
        change.path = file->GetRelativePath();
        change.kind = kChangeModified;
        change.server = 0;
        change.folder = 0;
        AddChangeInfo(&change);
      }
      return;
    }
    HybridModule::Instance().SetItemSyncSuccess(local, true);
    return;
  }
  if (result == SYNC_RES_TRANSFER_STOPPED) return;
  RecordFailure(file);
  if (result == SYNC_RES_INCONSISTENT_FILE_SIZE) file->SetPendingNoticeMark(0);
}

void CHVOSyncMgr::BookFinishedUpload(std::shared_ptr<RESPONSEINFO> response) {
  if (!response) return;
  CMergeFile* file = FindMergeFile(response->relativePath, 0, CMergeBase::kSourceServer);
  if (!file) {
    CVeskLogger::GetInstance().WriteUploadTrace(u"Can not fond file pointer(%s)", response->relativePath.c_str());
    return;
  }
  const int32_t transErr = response->transErrCode;
  const std::u16string& newKey = response->resultText;
  // A success without a key keeps the one the item has.
  if ((transErr == kTransOk || transErr == kTransResultError) && !newKey.empty()) {
    {
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      file->SetServerResourceKey(newKey);
    }
    const std::u16string relative = file->GetRelativePath();
    if (CSyncConfigManager::Instance().AddLocalConfig(relative, newKey, 0)) NotifyAddSyncSettingPath(relative, newKey);
  }
  const int32_t sub = SubCode(response->codes, transErr, false);
  const SYNC_RES result = SyncResultFromTransfer(transErr, sub);
  // The server holds a version the upload's decision did not see (another
  // client's): nothing was replaced, and both are kept.
  if ((transErr == kTransServerVersionChanged || (transErr == kTransResultError && sub == kSubCodeNameTaken)) &&
      KeepLocalBesideUnseenServerVersion(file))
    return;

  // A result that takes the file out of the tree, while another upload of
  // it is still listed: that one books the file. Taken out here, the file
  // lost its row and its item under that upload, whose booking then found
  // nothing; the server kept what it sent at a name the tree no longer knew,
  // and a move of the file told afterwards was taken for a new file.
  const bool leavesTree = result == SYNC_RES_NOT_EXIST || (result & kTransConnectionBit);
  if (leavesTree && m_transFileList.UploadsOf(response->relativePath) > 1) {
    syncmgr::Info(u"CHVOSyncMgr::BookFinishedUpload",
                  syncmgr::Format(u": %s failed (%s) while another upload of it runs: that one books it",
                                  response->relativePath.c_str(), SyncResultName(result)));
    return;
  }
  // A connection lost by an upload of the version another upload of the
  // file has booked already (the server took that one's bytes, and the row
  // and the server side name them): nothing of the user's is left unsent,
  // and the file stays as synced. Taken out of the tree, the file lost the
  // row that upload wrote and was taken for unsent work: another client's
  // delete of it, or of its folder, was refused and the file sent again.
  if ((result & kTransConnectionBit) && BookedAsSent(*file, *response)) {
    syncmgr::Info(u"CHVOSyncMgr::BookFinishedUpload",
                  syncmgr::Format(u": %s failed (%s) after another upload of the same version was booked: it stands "
                                  u"as synced",
                                  response->relativePath.c_str(), SyncResultName(result)));
    return;
  }
  // The upload found no file at its path (the user moved or removed it)
  // of a file the server holds as its row says: the file stays as synced,
  // so that the move or removal the watcher tells is carried out. Nothing
  // was sent: the row keeps the version it holds, the server's, and not the
  // one the upload was to send (written as synced, that version differed
  // from the server's, and a tree built again before the removal was told
  // took the server's copy for another client's and brought it back down).
  int64_t nowSize = 0, nowStamp = 0;
  if (transErr == kTransFileNotFound && !syncmgr::ReadLocalVersion(file->GetLocalPath(), nowSize, nowStamp) &&
      TakeBackUploadOfGoneFile(file)) {
    syncmgr::Info(u"CHVOSyncMgr::BookFinishedUpload",
                  u": " + response->relativePath + u" was gone when its upload began: it stands as synced");
    CarryOutUsersMoveOf(file);
    RefreshItemIcon(file, 1, nullptr);
    return;
  }

  char16_t localPath[1024] = {};
  file->FormatLocalPath(localPath, std::size(localPath));
  std::u16string text = response->parallel ? u"[Parallel]" : u"[Single]";
  text += u"file upload result";
  text += result != SYNC_RES_SUCCESS ? u"[fails]" : u"[success]";
  text += u"path:";
  text += localPath;

  bool silent = false;
  FILE_SYNC state = FILE_SYNC_FAIL;
  if (result != SYNC_RES_SUCCESS) {
    CVeskLogger::GetInstance().SendError(text, false);
    silent = (result == SYNC_RES_LOCAL_ACCESS_DENIED && sub == kSubCodeSharingViolation &&
              IsOfficeTempFileName(file->GetName())) ||
             transErr == kTransCancelled;
    if (!silent) RecordFailure(file);
  } else {
    CVeskLogger::GetInstance().SendInfo(text, false);
    int64_t size = file->GetSize(CMergeBase::kSourceLocal);
    int64_t time = file->GetSourceStamp(CMergeBase::kSourceLocal);
    // The upload sent the file as it read it. A save told while it ran
    // gave the item a newer version, which the server does not hold: the
    // server and the row take what was sent, and the newer version stays
    // the item's local one, still to go up (booked as sent, it was taken for
    // the server's, and a move of the file then carried it nowhere). A save
    // of the same size tells itself by its time (to the second, as sent).
    const plat::FileTimeRecord sentAt = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(response->modifiedTime));
    const plat::FileTimeRecord nowAt = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(time));
    // The item's local version older than the one sent, which the disk
    // still holds (the listing read the file as it was being written, and
    // the upload read it once written): the file is in sync with what went
    // up. Left as a version still to go up, it was sent again at every
    // reload of its folder, and taken for the user's edit once another
    // client deleted the file: sent up again, it came back on both sides.
    bool diskHoldsSent = false;
    int64_t diskSize = 0, diskStamp = 0;
    if (response->modifiedTime != 0 &&
        (static_cast<int64_t>(response->size) != size || CompareFileTimeToSecond(&sentAt, &nowAt) != 0)) {
      if (syncmgr::ReadLocalVersion(file->GetLocalPath(), diskSize, diskStamp)) {
        const plat::FileTimeRecord diskAt = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(diskStamp));
        diskHoldsSent =
            diskSize == static_cast<int64_t>(response->size) && CompareFileTimeToSecond(&sentAt, &diskAt) == 0;
      }
      syncmgr::Info(u"CHVOSyncMgr::BookFinishedUpload",
                    syncmgr::Format(u": %s changed while it went up (%lld bytes sent, %lld now): the sent version "
                                    u"is booked%s",
                                    response->relativePath.c_str(), static_cast<long long>(response->size),
                                    static_cast<long long>(size),
                                    diskHoldsSent ? u", the file holds it: in sync" : u""));
      size = static_cast<int64_t>(response->size);
      time = static_cast<int64_t>(response->modifiedTime);
    }
    {
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      file->SetSourceTimes(size, time, CMergeBase::kSourceServer);
      file->SetSourceTimes(size, time, CMergeBase::kSourceLog);
      if (diskHoldsSent) file->SetSourceTimes(diskSize, diskStamp, CMergeBase::kSourceLocal);
    }
    if (m_bFirstSync) ++m_nFirstSyncDoneFiles;
    StampServerIdentity(file);
    UpdatePlaceholderIdentity(file, 1, 1);
    // The version is sent: a failure booked on the file before (a refused
    // upload) no longer shows on it, as a download's success clears it.
    HybridModule::Instance().ReClearItemSyncFailed(localPath);
    if (IsSyncEngineStarted()) {
      std::vector<std::unique_ptr<stSELF_CHANGE_ITEM>> items;
      auto own = std::make_unique<stSELF_CHANGE_ITEM>();
      own->is_file = 1;
      std::copy(std::begin(localPath), std::end(localPath), own->path);
      own->size = size;
      own->last_write_time = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(time));
      items.push_back(std::move(own));
      auto folder = std::make_unique<stSELF_CHANGE_ITEM>();
      const std::u16string parent = ParentOf(localPath);
      parent.copy(folder->path, std::size(folder->path) - 1);
      items.push_back(std::move(folder));
      CSelfChangeRegistry::Record(std::move(items));
    }
    state = FILE_SYNC_SUCCESS;
  }
  if (result != SYNC_RES_NOT_EXIST && sub != kSubCodeNotFound && !silent)
    ReportItemResult(file, state, SCHEDULE_UPLOAD, result, transErr, sub, response->errorText.c_str());

  // A file the server does not know, or whose upload lost the connection,
  // leaves the tree: the next determine takes it for new again. One whose
  // upload lost the connection is owed as the other requests the server
  // did not answer: once it answers again, the file is decided again (and
  // sent, when it still differs). Nothing else brought that determine
  // before a later build: the edit waited here, and the server kept the
  // old bytes, or none.
  //
  // One whose row names the version the server holds (a save of a file in
  // sync) keeps its item and its row, failed, and is owed the same way: the
  // row is what tells the server's copy for one the user had. Taken out of
  // the tree, the file's server copy had no row; the user's delete of the
  // file's folder then took that copy for another client's, kept the folder
  // and brought the user's own older version back down.
  CMergeBase* node = file;
  const bool connectionLost = (result & kTransConnectionBit) != 0;
  // The row names, under a server key, the very version the server side
  // holds: the copy on the server is one the user had.
  const bool rowNamesServerVersion = !file->GetServerResourceKey().empty() &&
                                     file->ExistsIn(CMergeBase::kSourceLog) &&
                                     file->ExistsIn(CMergeBase::kSourceServer) &&
                                     IsSameVersion(file, CMergeBase::kSourceLog, CMergeBase::kSourceServer);
  if (leavesTree && connectionLost && rowNamesServerVersion) {
    syncmgr::Info(u"CHVOSyncMgr::BookFinishedUpload",
                  u": " + response->relativePath + u" lost the connection; its row names the server's version: kept");
    OweUploadToServer(file);
  } else if (leavesTree) {
    node = file->GetParent();
    if (connectionLost) OweUploadToServer(file);
    DeleteSyncItem(file);
  }
  if (!node) return;
  RefreshItemIcon(node, 1, response.get());
  if (state == FILE_SYNC_SUCCESS) CarryOutUsersMoveOf(file);
}

bool CHVOSyncMgr::TakeBackUploadOfGoneFile(CMergeFile* file) {
  constexpr int32_t L = CMergeBase::kSourceLog, P = CMergeBase::kSourceLocal, S = CMergeBase::kSourceServer;
  if (!file || !file->ExistsIn(L) || !file->ExistsIn(S) || file->GetServerResourceKey().empty() ||
      !IsSameVersion(file, L, S))
    return false;
  // An upload booked while the file changed books the file's newer version
  // for the one it sent: the row then names bytes the server never got, and
  // the file is not taken back on its word.
  if (m_spSockMgr && m_spSockMgr->LastSentDiffersFrom(file->GetLocalPath(), file->GetSize(L), file->GetSourceStamp(L)))
    return false;
  {
    // The bytes it was to send are read where the file went (the move
    // weighs the file it finds there against the row).
    std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
    file->SetSourceTimes(file->GetSize(L), file->GetSourceStamp(L), P);
  }
  UpdateFileSyncStateAndStatistics(file, FILE_SYNC_SUCCESS, SCHEDULE_NO);
  return true;
}

// The user's move or rename of a file, told while an upload of it was on
// its way, waits on the file as its record: once the file is booked, the
// move is carried out (booked in sync, the record was left unread and the
// file's new place never reached the server).
void CHVOSyncMgr::CarryOutUsersMoveOf(CMergeFile* file) {
  const SYNC_MOVE_ADDITIONAL_INFO* record = file ? file->GetMoveRenameInfo() : nullptr;
  if (!record || record->localSide || file->GetSyncState() != FILE_SYNC_SUCCESS) return;
  syncmgr::Info(u"CHVOSyncMgr::BookFinishedUpload", u": the move told meanwhile is carried out " +
                                                        file->GetRelativePath() + u" -> " + record->newName);
  DetermineItemState(file, 0);
}

void CHVOSyncMgr::BookServerCopy(CMergeBase* item, const std::u16string& newResourceKey, int64_t size, int64_t time) {
  if (!item) return;
  {
    std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
    item->SetServerResourceKey(newResourceKey);
    item->SetLogResourceKey(newResourceKey);
  }
  // The state change keeps the folder counters.
  if (item->IsDir())
    UpdateDirSyncStateAndStatistics(static_cast<CMergeDir*>(item), FILE_SYNC_SUCCESS, SCHEDULE_NO);
  else
    UpdateFileSyncStateAndStatistics(static_cast<CMergeFile*>(item), FILE_SYNC_SUCCESS, SCHEDULE_NO);
  {
    std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
    if (item->IsDir()) {
      item->SetSourceStamp(time, CMergeBase::kSourceServer);
      item->SetSourceStamp(time, CMergeBase::kSourceLog);
    } else {
      auto* file = static_cast<CMergeFile*>(item);
      file->SetSourceTimes(size, time, CMergeBase::kSourceServer);
      file->SetSourceTimes(size, time, CMergeBase::kSourceLog);
    }
  }
  if (m_bFirstSync) ++m_nFirstSyncDoneFiles;
  StampServerIdentity(item);
  UpdatePlaceholderIdentity(item, 1, 1);
  uint32_t flags = 0;
  if (std::optional<FILE_EXTRA_INFO_EX> server = item->GetFileExtraInfo(CMergeBase::kSideServer))
    flags = server->fileStateBits;
  {
    std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
    item->SetServerFlags(flags);
  }
  RefreshItemIcon(item, 1, nullptr);
}

void CHVOSyncMgr::ClaimLockForUser(CMergeBase* item, int flag) {
  if (!item || item->IsDir() || flag != 1 || !m_pCtrl) return;
  std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
  static_cast<CMergeFile*>(item)->SetLockHolderName(m_pCtrl->GetUserId());
}
