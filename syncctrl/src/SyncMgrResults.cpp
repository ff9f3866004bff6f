// The bookkeeping every phase shares: state transitions with the folder
// counters, the database row and icon of an item, the result record, the
// engine state notice, the placeholder identity, sync.log, and the success
// log of the determine step.
#include "HVOSyncMgr.h"
#include "SyncMgrInternal.h"

using syncmgr::LogNotAvailable;

void CHVOSyncMgr::UpdateFileSyncStateAndStatistics(CMergeFile*, FILE_SYNC, SCHEDULE) {
  LogNotAvailable(u"UpdateFileSyncStateAndStatistics");
}

void CHVOSyncMgr::UpdateDirSyncStateAndStatistics(CMergeDir*, FILE_SYNC, SCHEDULE) {
  LogNotAvailable(u"UpdateDirSyncStateAndStatistics");
}

void CHVOSyncMgr::ReportItemResult(CMergeBase*, FILE_SYNC, int32_t, int32_t, int32_t, int32_t, const char16_t*) {
  LogNotAvailable(u"ReportItemResult");
}

void CHVOSyncMgr::ReportSyncResult(const std::u16string&, int, int32_t, int32_t, int32_t, int32_t, const char16_t*) {
  LogNotAvailable(u"ReportSyncResult");
}

void CHVOSyncMgr::LogResult(CMergeBase*, int32_t, int32_t, const RESPONSEINFO*) { LogNotAvailable(u"LogResult"); }

void CHVOSyncMgr::RefreshErrorIcons(CMergeDir*) { LogNotAvailable(u"RefreshErrorIcons"); }

void CHVOSyncMgr::SyncStateChanged() { LogNotAvailable(u"SyncStateChanged"); }

void CHVOSyncMgr::UpdatePlaceholderIdentity(CMergeBase*, int, int) { LogNotAvailable(u"UpdatePlaceholderIdentity"); }

void CHVOSyncMgr::RefreshPlaceholderState(CMergeBase*, int) { LogNotAvailable(u"RefreshPlaceholderState"); }

void CHVOSyncMgr::PinTopLevelItems(const std::u16string&) { LogNotAvailable(u"PinTopLevelItems"); }

void CHVOSyncMgr::WriteSyncLog(const char16_t*, ...) { LogNotAvailable(u"WriteSyncLog"); }

void CHVOSyncMgr::NotifyAddSyncSettingPath(std::u16string, std::u16string) {
  LogNotAvailable(u"NotifyAddSyncSettingPath");
}

void CHVOSyncMgr::SetSockBasePath(const std::u16string& path) {
  if (m_spSockMgr) m_spSockMgr->SetBasePath(path);
}

void CHVOSyncMgr::AddSuccessSyncLog(CMergeBase*) { LogNotAvailable(u"AddSuccessSyncLog"); }

void CHVOSyncMgr::EndSuccessSyncLogBatch() { LogNotAvailable(u"EndSuccessSyncLogBatch"); }

void CHVOSyncMgr::SendSyncState(int32_t, int32_t) { LogNotAvailable(u"SendSyncState"); }

void AddSuccessSyncLogTransaction::Finish() {}
