// The sync run: the thread's body (build, determine, merge, then the
// monitoring loop), the merge loop, the transfer notices and failure
// records, and the bookings of finished transfers.
#include "HVOSyncMgr.h"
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

void CHVOSyncMgr::PostTransferList(const std::vector<stTRANS_FILE_NOTICE>&) { LogNotAvailable(u"PostTransferList"); }

void CHVOSyncMgr::PostTransferReset() { LogNotAvailable(u"PostTransferReset"); }

void CHVOSyncMgr::_SendMigrateStateMsg() { LogNotAvailable(u"_SendMigrateStateMsg"); }

void CHVOSyncMgr::RecordFailure(CMergeBase*) { LogNotAvailable(u"RecordFailure"); }

void CHVOSyncMgr::_WaitForTransFileFinished() { LogNotAvailable(u"_WaitForTransFileFinished"); }

void CHVOSyncMgr::BookFinishedDownload(std::shared_ptr<RESPONSEINFO>) { LogNotAvailable(u"BookFinishedDownload"); }

void CHVOSyncMgr::BookFinishedUpload(std::shared_ptr<RESPONSEINFO>) { LogNotAvailable(u"BookFinishedUpload"); }

void CHVOSyncMgr::BookServerCopy(CMergeBase*, const std::u16string&, int64_t, int64_t) {
  LogNotAvailable(u"BookServerCopy");
}

void CHVOSyncMgr::ClaimLockForUser(CMergeBase*, int) { LogNotAvailable(u"ClaimLockForUser"); }
