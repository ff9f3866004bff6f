// What a sync manager tells the host about its transfers: the transfer
// notices (one item, the current transfer list, the reset), the
// migration-failure state, the failure record of an item, and the wait for
// running transfers between jobs.
#include <algorithm>
#include <cstring>

#include "DebugTrace.h"
#include "Downloader.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "MsgReceiver.h"
#include "SyncLogInfo.h"
#include "SyncMgrLog.h"
#include "SyncTransferNotice.h"
#include "TextConvert.h"

namespace {

// Polls of the transfer pools while transfers run; an idle pool answers at once.
constexpr uint32_t kTransferWaitSliceMs = 100;

// A zeroed record of `bytes` with its header.
uint8_t* NewTransferNotice(size_t bytes, int64_t syncId, int32_t kind) {
  auto* record = static_cast<uint8_t*>(NewReceiverRecord(bytes));
  if (!record) return nullptr;
  SYNC_NOTI_TRANS_FILE_HEADER header{syncId, kind, 0};
  std::memcpy(record, &header, sizeof header);
  return record;
}

// Entry i of a full record: the name cut to 1,023 characters and terminated, then the size.
void PutEntry(uint8_t* record, int32_t i, std::u16string_view name, int64_t size) {
  SYNC_NOTI_TRANS_FILE_ENTRY entry{};
  const size_t n = std::min(name.size(), std::size(entry.name) - 1);
  std::memcpy(entry.name, name.data(), n * sizeof(char16_t));
  entry.size = size;
  std::memcpy(record + offsetof(SYNC_NOTI_TRANS_FILE_INFO, entries) + i * sizeof entry, &entry, sizeof entry);
}

void PutCount(uint8_t* record, int32_t count) {
  std::memcpy(record + offsetof(SYNC_NOTI_TRANS_FILE_INFO, count), &count, sizeof count);
}

// The name of a list entry: up to its terminator, at most the whole field.
std::u16string_view EntryName(const stTRANS_FILE_NOTICE& e) {
  const char16_t* end = std::find(std::begin(e.fileName), std::end(e.fileName), u'\0');
  return std::u16string_view(e.fileName, static_cast<size_t>(end - e.fileName));
}

}  // namespace

void CHVOSyncMgr::SendTransferInfo(CMergeBase* item) {
  DebugTrace(u"Start");
  if (!item) return;
  const SCHEDULE schedule = item->GetSchedule();
  int64_t size = 0;
  switch (schedule) {
    case SCHEDULE_UPLOAD:
    case SCHEDULE_DEL_LOCAL:
      size = item->GetSize(CMergeBase::kSourceLocal);
      DebugTrace(u"Send a transfer info: [LOCAL] [target: %s]", item->GetName().c_str());
      break;
    case SCHEDULE_DOWNLOAD:
    case SCHEDULE_DEL_SERVER:
      size = item->GetSize(CMergeBase::kSourceServer);
      DebugTrace(u"Send a transfer info: [SERVER] [target: %s]", item->GetName().c_str());
      break;
    default:
      DebugTrace(u"[ %d ] schedule code was not treated", static_cast<int>(schedule));
      return;
  }
  uint8_t* record = NewTransferNotice(sizeof(SYNC_NOTI_TRANS_FILE_INFO), m_nSyncID, static_cast<int32_t>(schedule));
  if (!record) return;
  PutEntry(record, 0, item->GetName(), size);
  PutCount(record, 1);
  if (!PostToReceiver(kMsgSyncTransferNotice, reinterpret_cast<uintptr_t>(record), 0)) FreeReceiverRecord(record);
}

void CHVOSyncMgr::PostTransferList(const std::vector<stTRANS_FILE_NOTICE>& entries) {
  uint8_t* record = NewTransferNotice(sizeof(SYNC_NOTI_TRANS_FILE_INFO), m_nSyncID, kTransferNoticeList);
  if (!record) return;
  const int32_t count = static_cast<int32_t>(std::min<size_t>(entries.size(), kTransferNoticeEntries));
  for (int32_t i = 0; i < count; ++i) PutEntry(record, i, EntryName(entries[i]), entries[i].size);
  PutCount(record, count);
  if (!PostToReceiver(kMsgSyncTransferNotice, reinterpret_cast<uintptr_t>(record), 0)) FreeReceiverRecord(record);
}

void CHVOSyncMgr::PostTransferReset() {
  DebugTrace(u"call!");
  uint8_t* record = NewTransferNotice(sizeof(SYNC_NOTI_TRANS_FILE_HEADER), m_nSyncID, kTransferNoticeReset);
  if (!record) return;
  if (!PostToReceiver(kMsgSyncTransferNotice, reinterpret_cast<uintptr_t>(record), 0)) FreeReceiverRecord(record);
}

void CHVOSyncMgr::_SendMigrateStateMsg() {
  const bool failed = m_pCtrl && m_pCtrl->HasMigrateFailedItem();
  if (failed) syncmgr::Info(u"CHVOSyncMgr::_SendMigrateStateMsg", u":_SendMigrateStateMsg 1");
  PostToReceiver(kMsgSyncMigrateState, failed ? 1 : 0, 0);
}

void CHVOSyncMgr::RecordFailure(CMergeBase* item, bool byRead) {
  if (!item) return;
  char16_t local[1024] = {};
  if (const SYNC_MOVE_ADDITIONAL_INFO* move = item->GetMoveRenameInfo()) {
    char16_t from[1024] = {};
    char16_t to[1024] = {};
    GetMoveRelativePaths(item, move->kind, from, std::size(from), to, std::size(to));
    // The entries of a move stay until the list's sweep, whatever failed:
    // the new place's entry is what a start reads while the move is owed.
    BookFailurePath(from);
    BookFailurePath(to);
    std::u16string path = item->GetRoot() ? item->GetRoot()->GetLocalRootPath() : std::u16string(m_szLocalRootPath);
    path += to;
    const size_t n = std::min(path.size(), std::size(local) - 1);
    std::memcpy(local, path.data(), n * sizeof(char16_t));
  } else {
    BookFailurePath(item->GetRelativePath(), byRead);
    item->FormatLocalPath(local, std::size(local));
  }
  const bool isFile = !item->IsDir();
  HybridModule& hybrid = HybridModule::Instance();
  if (!hybrid.IsPlaceHolder(local, isFile)) {
    FILE_EXTRA_INFO none{};
    none.rights = 7;
    hybrid.ConvertToPlaceholder(local, &none, isFile, 0);
    // A converted file holds the only copy of what failed to sync: it is
    // kept on disk (pinned) and not taken for in sync, so the provider never
    // drops its data. Pinning marks the item in sync, hence the order.
    if (isFile) {
      hybrid.SetItemPined(local, true);
      hybrid.SetItemInSync(local, true, 0);
    }
  }
  hybrid.SetItemSyncFailed(local);
}

void CHVOSyncMgr::BookFailurePath(const std::u16string& relative, bool byRead) {
  // The database keys its entries lower-cased.
  std::u16string key = ToLowerCopyW(relative);
  std::lock_guard<std::mutex> lock(m_readFailureLock);
  if (!byRead) {
    m_readFailures.erase(key);
  } else if (!m_readFailures.count(key) && m_pSyncLogInfo) {
    // An entry already there is another failure's (or one of an earlier
    // run, whose read this run has not made): the read's failure is booked
    // over it, and the read going through does not take it back.
    bool listed = true;
    if (m_pSyncLogInfo->HasFailureLog(relative.c_str(), listed) == 0 && !listed)
      m_readFailures.insert(std::move(key));
  }
  if (m_pSyncLogInfo) m_pSyncLogInfo->SetFailureLog(relative.c_str());
}

// A read of the path went through: the entry its own failed read wrote no
// longer tells of anything. Left in the list, it outlived the read: the
// next start took every row below it that was not in sync for one to read
// again (a failed reload of the personal root took the whole drive's), and
// a folder deleted here meanwhile came back from the server.
void CHVOSyncMgr::TakeBackReadFailure(const std::u16string& relative) {
  const std::u16string key = ToLowerCopyW(relative);
  std::lock_guard<std::mutex> lock(m_readFailureLock);
  if (!m_readFailures.erase(key) || !m_pSyncLogInfo) return;
  if (m_pSyncLogInfo->DelFailureLog(relative.c_str()) != 0)
    syncmgr::Warn(u"CHVOSyncMgr::TakeBackReadFailure",
                  u": the failure entry of a read that went through stays in the list " + relative);
}

void CHVOSyncMgr::_WaitForTransFileFinished() {
  // Each wait ends when its pool is idle or the manager closes, whichever
  // comes first: a stuck transfer does not hold the stop.
  const auto closing = [this] { return m_nRunState.load() == SYNC_STATE_CLOSE; };
  if (m_spSockMgr)
    while (!m_spSockMgr->Pool().WaitUntilBelowFor(0, kTransferWaitSliceMs) && !closing()) {
    }
  while (!closing() && !CDownloader::Instance().GetPool().WaitUntilBelowFor(0, kTransferWaitSliceMs)) {
  }
  ProcessFinishedUploads();
}
