// The sync run: the thread's body (build, determine, merge, then the
// monitoring loop), the merge loop, the transfer notices and failure
// records, and the bookings of finished transfers.
#include <algorithm>
#include <cstring>

#include "HVOSyncMgr.h"
#include "MsgReceiver.h"
#include "SyncMgrInternal.h"

using syncmgr::LogNotAvailable;

// Exit code 1: the run failed.
uint32_t CHVOSyncMgr::_HVOSyncProc(CHVOSyncMgr*) {
  LogNotAvailable(u"_HVOSyncProc");
  return 1;
}

int CHVOSyncMgr::_RunSync() {
  LogNotAvailable(u"_RunSync");
  return 1;
}

int CHVOSyncMgr::_SelectiveSync() {
  LogNotAvailable(u"_SelectiveSync");
  return 1;
}

void CHVOSyncMgr::ReportMergePhase() { LogNotAvailable(u"ReportMergePhase"); }

void CHVOSyncMgr::ReportMissingSyncFolders(const std::vector<std::u16string>&) {
  LogNotAvailable(u"ReportMissingSyncFolders");
}

// The finished uploads stay queued.
void CHVOSyncMgr::ProcessFinishedUploads() { LogNotAvailable(u"ProcessFinishedUploads"); }

void CHVOSyncMgr::_ProcessFinishedUpload(std::shared_ptr<RESPONSEINFO>) {
  LogNotAvailable(u"_ProcessFinishedUpload");
}

void CHVOSyncMgr::_OnTransfersIdle() { LogNotAvailable(u"_OnTransfersIdle"); }

void CHVOSyncMgr::SendTransferInfo(CMergeBase*) { LogNotAvailable(u"SendTransferInfo"); }

namespace {
// The transfer notice: a 16-byte header (sync id, kind, reserved), then for
// kind 1 four entries of 2,056 bytes and their count (8,248 bytes in all).
constexpr int32_t kTransferNoticeList = 1;
constexpr int32_t kTransferNoticeReset = 6;
constexpr size_t kTransferHeaderBytes = 16;
constexpr size_t kTransferNoticeBytes = 8248;
constexpr size_t kTransferCountOffset = 8240;
static_assert(kTransferHeaderBytes + 4 * sizeof(stTRANS_FILE_NOTICE) == kTransferCountOffset);

uint8_t* NewTransferNotice(size_t bytes, int64_t syncId, int32_t kind) {
  auto* record = static_cast<uint8_t*>(NewReceiverRecord(bytes));
  if (!record) return nullptr;
  std::memcpy(record, &syncId, sizeof syncId);
  std::memcpy(record + 8, &kind, sizeof kind);
  return record;
}
}  // namespace

void CHVOSyncMgr::PostTransferList(const std::vector<stTRANS_FILE_NOTICE>& entries) {
  if (m_nRunState.load() == SYNC_STATE_CLOSE) return;
  uint8_t* record = NewTransferNotice(kTransferNoticeBytes, m_nSyncID, kTransferNoticeList);
  if (!record) return;
  const int32_t count = static_cast<int32_t>(std::min<size_t>(entries.size(), 4));
  for (int32_t i = 0; i < count; ++i)
    std::memcpy(record + kTransferHeaderBytes + i * sizeof(stTRANS_FILE_NOTICE), &entries[i],
                sizeof(stTRANS_FILE_NOTICE));
  std::memcpy(record + kTransferCountOffset, &count, sizeof count);
  if (!PostToReceiver(kMsgSyncTransferNotice, reinterpret_cast<uintptr_t>(record), 0)) FreeReceiverRecord(record);
}

void CHVOSyncMgr::PostTransferReset() {
  if (m_nRunState.load() == SYNC_STATE_CLOSE) return;
  uint8_t* record = NewTransferNotice(kTransferHeaderBytes, m_nSyncID, kTransferNoticeReset);
  if (!record) return;
  if (!PostToReceiver(kMsgSyncTransferNotice, reinterpret_cast<uintptr_t>(record), 0)) FreeReceiverRecord(record);
}

void CHVOSyncMgr::_SendMigrateStateMsg() { LogNotAvailable(u"_SendMigrateStateMsg"); }

void CHVOSyncMgr::RecordFailure(CMergeBase*) { LogNotAvailable(u"RecordFailure"); }

void CHVOSyncMgr::_WaitForTransFileFinished() { LogNotAvailable(u"_WaitForTransFileFinished"); }

void CHVOSyncMgr::BookFinishedDownload(std::shared_ptr<RESPONSEINFO>) { LogNotAvailable(u"BookFinishedDownload"); }

void CHVOSyncMgr::BookFinishedUpload(std::shared_ptr<RESPONSEINFO>) { LogNotAvailable(u"BookFinishedUpload"); }

void CHVOSyncMgr::BookServerCopy(CMergeBase*, const std::u16string&, int64_t, int64_t) {
  LogNotAvailable(u"BookServerCopy");
}

void CHVOSyncMgr::ClaimLockForUser(CMergeBase*, int) { LogNotAvailable(u"ClaimLockForUser"); }
