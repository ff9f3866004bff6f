// The bookkeeping every phase shares: state transitions with the folder
// counters, the database row and icon of an item, the result record, the
// engine state notice, the placeholder identity, sync.log, and the success
// log of the determine step.
#include <algorithm>
#include <cstdarg>
#include <mutex>
#include <shared_mutex>

#include "DataFolders.h"
#include "DebugTrace.h"
#include "FindItemHelpers.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "MsgReceiver.h"
#include "PathUtil.h"
#include "PerformanceLog.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"
#include "plat/desktop.h"
#include "plat/file.h"
#include "plat/text.h"

using syncmgr::LogNotAvailable;

namespace {

constexpr int32_t kSuccessLogBatch = 1000;

// What a state adds to its folders' counters: a job for the scheduled and
// the pending states, a failure for the failed one.
int32_t JobOf(int32_t state) { return state == FILE_SYNC_SCHEDULE || state == FILE_SYNC_PENDING ? 1 : 0; }
int32_t FailOf(int32_t state) { return state == FILE_SYNC_FAIL ? 1 : 0; }
bool IsKnownState(int32_t state) { return state >= FILE_SYNC_UNDETERMINED && state <= FILE_SYNC_SCHEDULE; }

// The state transition of a file or folder item with its counters.
void Transition(CMergeBase* item, FILE_SYNC state, SCHEDULE action, const char16_t* traceName) {
  DebugTrace(u"Start <%s>", item->GetRelativePath().c_str());
  if (item->GetSyncState() == state && item->GetSchedule() == action) return;
  const int32_t old = item->GetSyncState();
  MERGE_STATISTICS delta;
  int32_t& jobs = item->IsDir() ? delta.tdj : delta.tfj;
  int32_t& fails = item->IsDir() ? delta.tdf : delta.tff;
  jobs = JobOf(state) - JobOf(old);
  fails = FailOf(state) - FailOf(old);
  // Between the states 0 to 3 an unchanged count is no update; a change
  // that involves the pending (or an unknown) state still reports its
  // (possibly zero) deltas.
  const bool update = jobs != 0 || fails != 0 || !IsKnownState(old) || !IsKnownState(state);
  CMergeRootDir* root = item->GetRoot();
  {
    std::unique_lock<std::shared_mutex> tree;
    if (root) tree = std::unique_lock<std::shared_mutex>(root->TreeLock());
    // A file's upload replaces only the server version its decision saw:
    // that version is taken when the upload is decided (an item already
    // waiting for its upload returned above), and goes when the file's
    // state moves on.
    if (!item->IsDir()) {
      auto* file = static_cast<CMergeFile*>(item);
      if (state == FILE_SYNC_SCHEDULE && action == SCHEDULE_UPLOAD)
        file->RecordDecidedServerVersion();
      else
        file->DropDecidedServerVersion();
    }
    item->SetSyncState(state);
    item->SetSchedule(action);
    if (update && item->GetParent()) item->GetParent()->AddStatistics(delta);
  }
  DebugTrace(u"%s sync:[%s] job:[%s] [%s]", traceName, FileSyncStateName(state), ScheduleName(action),
             item->GetName().c_str());
}

template <size_t N>
void CopyField(char16_t (&field)[N], std::u16string_view text) {
  const size_t n = text.copy(field, N - 1);
  field[n] = 0;
}

}  // namespace

void CHVOSyncMgr::UpdateFileSyncStateAndStatistics(CMergeFile* item, FILE_SYNC state, SCHEDULE action) {
  if (item) Transition(item, state, action, u"UpdateFileSyncStateAndStatistics");
}

void CHVOSyncMgr::UpdateDirSyncStateAndStatistics(CMergeDir* item, FILE_SYNC state, SCHEDULE action) {
  if (item) Transition(item, state, action, u"UpdateDirSyncStateAndStatistics");
}

void CHVOSyncMgr::ReportItemResult(CMergeBase* item, FILE_SYNC state, int32_t action, int32_t result,
                                   int32_t transErr, int32_t subErr, const char16_t* message) {
  if (!item) return;
  if (item->IsDir())
    UpdateDirSyncStateAndStatistics(static_cast<CMergeDir*>(item), state, SCHEDULE_NO);
  else
    UpdateFileSyncStateAndStatistics(static_cast<CMergeFile*>(item), state, SCHEDULE_NO);
  if (state != FILE_SYNC_PENDING)
    ReportSyncResult(item->GetRelativePath(), item->IsDir() ? 1 : 0, action, result, transErr, subErr, message);
}

void CHVOSyncMgr::ReportSyncResult(const std::u16string& target, int isFolder, int32_t action, int32_t result,
                                   int32_t transErr, int32_t subErr, const char16_t* message) {
  auto* record = static_cast<stSYNC_FILE_RES*>(NewReceiverRecord(sizeof(stSYNC_FILE_RES)));
  if (!record) return;
  record->syncId = m_nSyncID;
  CopyField(record->path, target);
  record->isFolder = isFolder;
  record->action = action;
  record->result = result;
  record->transErr = transErr;
  record->subErr = subErr;
  // A longer message is cut to 511 characters and the terminator.
  if (message) CopyField(record->text, std::u16string_view(message));
  if (result != SYNC_RES_SUCCESS && result != SYNC_RES_PARENT_NOT_EXIST) {
    std::u16string line = u"Sync Result Summary: ";
    line += u"| action:";
    line += ScheduleName(action);
    line += u"| result:";
    line += SyncResultName(result);
    line += syncmgr::Format(u"| TransErr: %d| SubErr: %d| dir: %s| target:", transErr, subErr,
                            isFolder ? u"TRUE" : u"FALSE");
    line += target;
    WriteLog(LogCategorySync, LogLevelWarning, line);
  } else {
    DebugTrace(u"Sync Result Summary: [action: %s] [result: %s] [TransErr: %d] [SubErr: %d] [dir: %s] [target: %s]",
               ScheduleName(action), SyncResultName(result), transErr, subErr, isFolder ? u"TRUE" : u"FALSE",
               target.c_str());
  }
  if (!PostToReceiver(kMsgSyncFileResult, reinterpret_cast<uintptr_t>(record), 0)) FreeReceiverRecord(record);
}

void CHVOSyncMgr::LogResult(CMergeBase* item, int32_t icon, int32_t direction, const RESPONSEINFO* transfer) {
  if (!item) return;
  DebugTrace(u"Start <icon: %d> <%s>", icon, item->GetName().c_str());
  if (m_nRunState.load() == SYNC_STATE_CLOSE) {
    WriteLog(LogCategorySync, LogLevelInfo, u"[SYNC_STATE_CLOSE]");
    return;
  }
  if (item->IsSameResourceAsRoot() || icon == -1 || icon == 2) return;
  if (icon != 0 && icon != 1 && icon != 4) {
    syncmgr::Warn(u"CHVOSyncMgr::LogResult", syncmgr::Format(u": unknown icon %d for ", icon) + item->GetRelativePath());
    return;
  }
  if (!m_pSyncLogInfo) return;
  const bool dir = item->IsDir();
  const bool wasMarkedFailed = dir && item->GetLogIconState() == 1;
  SYNC_LOG_INFO row;
  row.dir_flag = dir ? 1 : 0;
  CopyField(row.file_name, item->GetLocalPath());
  CopyField(row.relative_path, item->GetRelativePath());
  row.sync_state = icon;
  if (!dir) {
    // A row that does not say "in sync" keeps the version last in sync:
    // the disk's version of a failed upload is the user's edit, not sent
    // yet, and read back as the synced one (a reload after a folder move
    // takes the row over) it was taken for that version and lost to the
    // server's older one.
    if (icon != 0 && item->ExistsIn(CMergeBase::kSourceLog)) {
      row.file_size = item->GetSize(CMergeBase::kSourceLog);
      row.file_time = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(item->GetSourceStamp(CMergeBase::kSourceLog)));
    } else if (transfer) {
      row.file_size = static_cast<int64_t>(transfer->size);
      row.file_time = plat::FileTimeRecord::Of(transfer->modifiedTime);
    } else {
      row.file_size = item->GetSize(CMergeBase::kSourceLocal);
      row.file_time = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(item->GetSourceStamp(CMergeBase::kSourceLocal)));
    }
  }
  row.file_resourcekey = item->GetServerResourceKey();
  item->SetLogResourceKey(item->GetServerResourceKey());
  item->SetLogFlags(item->GetServerFlags());
  row.file_attribute = static_cast<int32_t>(item->GetLogFlags());
  const int32_t rc = m_pSyncLogInfo->SetSyncInfo(row);
  DebugTrace(u"LogResult(%d) IconIndex:[%d]  <%s>", rc, icon, row.relative_path);
  if (rc == 0) item->SetLogIconState(icon);
  if (rc == 0 && wasMarkedFailed && icon != 1) ClearPassedDownMarks(static_cast<CMergeDir*>(item));
  if (icon == 4) return;

  if (dir && icon == 1 && (direction == 0 || direction == 2)) {
    // An item already decided for its delete here keeps its own mark: the
    // decision was taken on it as in sync, and a local delete refuses an
    // item whose row shows a failure. Marked by a folder that failed to be
    // made again (kept for a file new in it, after another client deleted
    // it), the item in sync was kept, then failed, and the next pass took
    // it for a new one and sent it up again.
    std::vector<CMergeBase*> children;
    static_cast<CMergeDir*>(item)->ForEachChild([&](CMergeBase* child) {
      if (child->GetSyncState() == FILE_SYNC_SCHEDULE && child->GetSchedule() == SCHEDULE_DEL_LOCAL) return;
      children.push_back(child);
    });
    for (CMergeBase* child : children) {
      if (m_nRunState.load() == SYNC_STATE_CLOSE) break;
      LogResult(child, 1, 2, nullptr);
    }
  }
  if ((dir && (direction == 0 || direction == 1)) || (!dir && direction == 1)) {
    CMergeDir* parent = item->GetParent();
    if (parent) LogResult(parent, icon == 1 ? 1 : GetIconState(parent), 1, nullptr);
  }
}

// The mark is cleared for the refresh, so that it is taken from the write.
// A refresh that writes no row (work still runs below a folder, whose
// syncing icon is never written; the database refused; the manager is
// closing) leaves the item the mark of its row as the row still stands:
// left cleared, a folder in sync refused the other side's delete as one
// that had never been in sync, and was brought back, and a folder marked
// failed, shown in sync once that work ended, kept the marks it had passed
// down to what it holds. A refresh that takes a folder's failed mark away
// takes those marks with it, as any other write of its row does.
void CHVOSyncMgr::RefreshItemIcon(CMergeBase* item, int32_t direction, const RESPONSEINFO* transfer) {
  if (!item) return;
  const auto setMark = [item](int32_t mark) {
    std::unique_lock<std::shared_mutex> tree;
    if (CMergeRootDir* root = item->GetRoot()) tree = std::unique_lock<std::shared_mutex>(root->TreeLock());
    item->SetLogIconState(mark);
  };
  const int32_t written = item->GetLogIconState();
  setMark(-1);
  LogResult(item, GetIconState(item), direction, transfer);
  const int32_t mark = item->GetLogIconState();
  if (mark == -1) {
    setMark(written);
  } else if (item->IsDir() && written == 1 && mark != 1 && m_nRunState.load() != SYNC_STATE_CLOSE) {
    ClearPassedDownMarks(static_cast<CMergeDir*>(item));
  }
}

// A folder's failed mark went: the marks it passed down to what it holds go
// with it, from the items that are in sync themselves (a file or folder
// with a failure of its own keeps its mark). Unmarked, a file in sync kept
// the failed mark for good, booked failed with no failure of its own. A
// file whose disk holds another version than its row's keeps its mark as
// well, whatever its state says (a failed upload's file carried along by
// its folder's move is in sync by its state): booked in sync, its disk's
// version would be taken for the one in sync, and the edit never sent
// replaced by the server's older version at the next start.
void CHVOSyncMgr::ClearPassedDownMarks(CMergeDir* folder) {
  std::vector<CMergeBase*> marked;
  folder->ForEachChild([&](CMergeBase* child) {
    if (child->GetLogIconState() == 1) marked.push_back(child);
  });
  for (CMergeBase* child : marked) {
    if (m_nRunState.load() == SYNC_STATE_CLOSE) return;
    if (GetIconState(child) != 0) continue;
    if (!child->IsDir() && (!child->ExistsIn(CMergeBase::kSourceLog) ||
                            !IsSameVersion(child, CMergeBase::kSourceLog, CMergeBase::kSourceLocal)))
      continue;
    LogResult(child, 0, 2, nullptr);
  }
}

void CHVOSyncMgr::RefreshErrorIcons(CMergeDir* folder) {
  if (!m_pSyncLogInfo) return;
  for (CMergeDir* f = folder; f; f = f->GetParent()) {
    const MERGE_STATISTICS& s = f->GetStatistics();
    const bool failures = s.tff > 0 || s.tdf > 0;
    const int32_t mark = f->GetLogIconState();
    if (mark == 1 && !failures) {
      m_pSyncLogInfo->SetIconIndex(f->GetLocalPath().c_str(), 1, 0);
      f->SetLogIconState(0);
      ClearPassedDownMarks(f);
    } else if (mark == 0 && failures) {
      m_pSyncLogInfo->SetIconIndex(f->GetLocalPath().c_str(), 1, 1);
      f->SetLogIconState(1);
    } else {
      break;
    }
  }
}

void CHVOSyncMgr::SyncStateChanged() {
  PerformanceScope scope(u"CHVOSyncMgr::SyncStateChanged");
  if (!m_pCtrl) return;
  DebugTrace(u"Is Init: %d", m_bInit.load());
  if (m_bInit.load())
    m_pCtrl->CheckSyncProgress();
  else
    m_pCtrl->SendSyncProgress(kSyncProgressInitialSync);
}

namespace {

// The server-side identity of an item as the placeholder provider takes it:
// without a text of its own, the resource key and the server flags; the
// relative path in the path field.
FILE_EXTRA_INFO ServerIdentity(CMergeBase* item) {
  FILE_EXTRA_INFO id{};
  if (std::optional<FILE_EXTRA_INFO_EX> server = item->GetFileExtraInfo(CMergeBase::kSideServer))
    CopyItemAttributes(id, *server);
  if (!id.resourceKey[0] && !id.linkType[0] && !id.shareOwnerId[0] && !id.text4[0]) {
    CopyField(id.resourceKey, item->GetServerResourceKey());
    id.fileStateBits = item->GetServerFlags();
  }
  CopyField(id.text5, item->GetRelativePath());
  return id;
}

// The share, group or public folder a path lies in: its first two parts.
std::u16string FirstTwoParts(const std::u16string& path) {
  size_t end = path.find_first_not_of(u"\\/");
  for (int part = 0; part < 2 && end != std::u16string::npos; ++part) end = path.find_first_of(u"\\/", end + 1);
  return path.substr(0, end);
}

}  // namespace

void CHVOSyncMgr::UpdatePlaceholderIdentity(CMergeBase* item, int force, int providerFlag, bool onDisk) {
  if (!item) return;
  const bool dir = item->IsDir();
  const std::u16string local = item->GetLocalPath();
  // The looks at the item's records below read its placeholder once; the
  // conversion ends that.
  CMergeBase::IdentityReadScope readOnce(item);
  const FILE_EXTRA_INFO id = ServerIdentity(item);
  HybridModule& hybrid = Hybrid();
  if (!force && !item->ExtraInfoDiffers()) {
    const bool excluded = IsInAnyRootFolder(item->GetServerPath()) && hybrid.IsExcludeItem(local, !dir);
    if (!excluded) {
      m_extraInfoWorker.Add({local, dir ? 0 : 1});
      return;
    }
  }
  if (dir) PassPermissionToChildren(static_cast<CMergeDir*>(item));
  // The permission and lock state SetExtraInfoState would write into the two
  // records are replaced at once, with everything else in them, by the
  // identity (SetFileExtraInfo below takes it for the local and the server
  // record alike), and the server record was read above: its read of the
  // placeholder for an empty local record (an open of the file, per item of
  // a moved folder) would change nothing. The lock owner it looks up is
  // still looked up.
  IsLockedByOtherUser(item);
  readOnce.End();
  if (onDisk) hybrid.ConvertToPlaceholder(local, &id, !dir, providerFlag);
  item->SetFileExtraInfo(id, CMergeBase::kSideLocal);
  const bool blocked = !dir && m_pCtrl && m_pCtrl->CheckTheExtension(item->GetName());
  if (item->NeedsStateRefresh() || providerFlag == 1) {
    hybrid.SetItemState(local, item->GetServerPath(), &id, blocked);
    item->ClearStateRefresh();
  }
  if (dir) hybrid.UpdateFolderIcon(local, item->GetServerPath(), id);
}

// Before a folder takes its server identity: a folder newly shared on the
// server (same account as the last run) refreshes its branch with the folder
// information; a folder of the group or public area whose permission differs
// between the two sides, or any folder whose write permission changed,
// passes the server's permission down its branch.
void CHVOSyncMgr::PassPermissionToChildren(CMergeDir* folder) {
  const std::optional<FILE_EXTRA_INFO_EX> server = folder->GetFileExtraInfo(CMergeBase::kSideServer);
  const std::optional<FILE_EXTRA_INFO_EX> local = folder->GetFileExtraInfo(CMergeBase::kSideLocal);
  if (!server || !local) return;
  const int32_t permission = static_cast<int32_t>(server->rights);
  if (!m_bAccountChanged && _IsNewlySharedOnServer(folder)) {
    ApplyPermissionWithFolderInfo(folder, permission);
    return;
  }
  const std::u16string top = FirstTwoParts(folder->GetServerPath());
  const bool teamArea = IsInGroupRoot(top) || IsInPublicRoot(top);
  if ((teamArea && server->rights != local->rights) || _IsWritePermissionChanged(folder))
    ApplyPermissionToBranch(folder, permission);
}

void CHVOSyncMgr::RefreshPlaceholderState(CMergeBase* item, int providerFlag) {
  if (!item) return;
  const bool dir = item->IsDir();
  const FILE_EXTRA_INFO id = ServerIdentity(item);
  item->SetExtraInfoState(static_cast<int32_t>(id.rights), IsLockedByOtherUser(item));
  item->SetFileExtraInfo(id, CMergeBase::kSideLocal);
  const bool blocked = !dir && m_pCtrl && m_pCtrl->CheckTheExtension(item->GetName());
  if (item->NeedsStateRefresh() || providerFlag == 1) {
    Hybrid().SetItemState(item->GetLocalPath(), item->GetServerPath(), &id, blocked);
    item->ClearStateRefresh();
  }
}

void CHVOSyncMgr::PinTopLevelItems(const std::u16string& folder) {
  plat::FindData fd;
  plat::FindHandle find = plat::FindHandle::First(ToShortPathName(folder + u"\\*.*"), &fd);
  if (!find) return;
  do {
    const std::u16string name = fd.file_name;
    if (name == u"." || name == u".." || name == u"desktop.ini") continue;
    if (IsInAnyRootFolder(u"\\" + name)) continue;
    HybridModule::Instance().SetItemPined(folder + u"\\" + name, (fd.attributes & 0x10) == 0);
  } while (find.Next(&fd));
}

void CHVOSyncMgr::WriteSyncLog(const char16_t* format, ...) {
  if (!format || !*format) return;
  va_list ap;
  va_start(ap, format);
  std::u16string text = plat::WFormatV(format, ap);
  va_end(ap);
  text += u"\r\n";
  std::u16string folder = GetDataRootFolder();
  if (folder.empty() || folder.size() > 259) return;
  if (folder.back() != u'\\' && folder.back() != u'/') folder += u'\\';
  folder += u"Temp";
  if (!plat::PathFileExists(ToShortPathName(folder))) plat::CreateDirectory(ToShortPathName(folder));
  plat::File file = plat::File::Open(ToShortPathName(folder + u"\\sync.log"), plat::faccess::kGenericWrite,
                                     plat::fshare::kRead | plat::fshare::kWrite, plat::fdisp::kOpenAlways);
  if (!file) return;
  file.Seek(0, plat::fseek::kEnd);
  // UTF-16LE, no byte-order mark.
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  uint32_t written = 0;
  file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
}

void CHVOSyncMgr::NotifyAddSyncSettingPath(std::u16string path, std::u16string resourceKey) {
  if (m_pCtrl) {
    stSYNC_ADDSYNCSETTING_PATH record{};
    CopyField(record.path, path);
    CopyField(record.resourceKey, resourceKey);
    m_pCtrl->SendCallbackMsg(kSyncCallbackAddSyncSetting, &record);
  }
}

void CHVOSyncMgr::SetSockBasePath(const std::u16string& path) {
  if (m_spSockMgr) m_spSockMgr->SetBasePath(path);
}

void CHVOSyncMgr::AddSuccessSyncLog(CMergeBase* item) {
  if (!item || !m_pSyncLogInfo) return;
  if (const std::shared_ptr<AddSuccessSyncLogTransaction> txn = m_spDetermineTxn.load();
      txn && txn->m_owner == std::this_thread::get_id()) {
    if (txn->m_nCount % kSuccessLogBatch == 0) m_pSyncLogInfo->BeginSyncTransaction();
    ++txn->m_nCount;
    if (txn->m_nCount % kSuccessLogBatch == 0) m_pSyncLogInfo->EndSyncTransaction();
  }
  const bool dir = item->IsDir();
  SYNC_LOG_INFO row;
  row.dir_flag = dir ? 1 : 0;
  CopyField(row.file_name, item->GetLocalPath());
  CopyField(row.relative_path, item->GetRelativePath());
  row.sync_state = 0;
  if (!dir) {
    row.file_size = item->GetSize(CMergeBase::kSourceServer);
    row.file_time =
        plat::FileTimeRecord::Of(static_cast<plat::FileTime>(item->GetSourceStamp(CMergeBase::kSourceServer)));
  }
  row.file_resourcekey = item->GetServerResourceKey();
  row.file_attribute = static_cast<int32_t>(item->GetServerFlags());
  item->SetExistsIn(CMergeBase::kSourceLog, true);
  // The item's log side is the version just booked (the server's), as a
  // load of this row gives it: left as it was (nothing, for an item that
  // had no row), the next change of either side would differ from the log
  // and from the other side at once, and be taken for a conflict.
  if (!dir) {
    item->SetSize(CMergeBase::kSourceLog, item->GetSize(CMergeBase::kSourceServer));
    item->SetSourceStamp(item->GetSourceStamp(CMergeBase::kSourceServer), CMergeBase::kSourceLog);
  }
  const int32_t rc = m_pSyncLogInfo->SetSyncInfo(row);
  if (rc != 0)
    DebugTrace(u"Failed to add a success log to DB [logres: %d] <%s>", rc, row.file_name);
  else
    item->SetLogIconState(0);
  LogResult(item, GetIconState(item), 0, nullptr);
  plat::desktop::ShellChangeNotify(plat::desktop::kShcneUpdateItem, plat::desktop::kShcnfPathW, row.file_name);
  if (CSyncConfigManager::Instance().AddLocalConfig(item->GetRelativePath(), item->GetServerResourceKey(), dir ? 1 : 0))
    NotifyAddSyncSettingPath(item->GetRelativePath(), item->GetServerResourceKey());
}

void CHVOSyncMgr::EndSuccessSyncLogBatch() {
  if (const std::shared_ptr<AddSuccessSyncLogTransaction> txn = m_spDetermineTxn.load()) txn->Finish();
}

void CHVOSyncMgr::SendSyncState(int32_t state, int32_t flag) {
  stSYNC_STATE value{m_nSyncID, state, 1, 0, 0};
  switch (state) {
    case 2:
      if (flag) value.result = 0;
      break;
    case 4:
      if (!m_bFullSync.load()) return;
      value.count = m_mergeDispatcher.GetJobCount();
      break;
    case 5:
      if (!m_bFullSync.load()) return;
      break;
    case 6:
      // The work in hand: queued jobs and transfers; while paused, what was
      // recorded (the ready count and the failure list).
      if (m_bFullSync.load()) {
        value.count = static_cast<int32_t>((m_pJobQueue ? m_pJobQueue->GetSize() : 0) + m_transFileList.GetCount());
      } else {
        int32_t failures = 0;
        if (m_pSyncLogInfo) m_pSyncLogInfo->GetFailureLogCount(failures);
        value.count = GetReadyCount() + failures;
      }
      break;
    case 8:
      value.readyCount = GetReadyCount();
      break;
    default:
      break;
  }
  auto* record = static_cast<stSYNC_STATE*>(NewReceiverRecord(sizeof(stSYNC_STATE)));
  if (!record) return;
  *record = value;
  if (!PostToReceiver(kMsgSyncState, reinterpret_cast<uintptr_t>(record), 0)) FreeReceiverRecord(record);
}

void AddSuccessSyncLogTransaction::Finish() {
  if (m_pSyncLogInfo && m_nCount % kSuccessLogBatch != 0) {
    m_pSyncLogInfo->EndSyncTransaction();
    // The open batch is closed: the next row opens a new one.
    m_nCount += kSuccessLogBatch - m_nCount % kSuccessLogBatch;
  }
}
