// Change intake and the monitoring pass: the watcher's events, the filters
// every change passes, the pass over the job queue, and the two background
// workers' steps.
#include "HVOSyncMgr.h"
#include "SyncMgrInternal.h"

using syncmgr::LogNotAvailable;

void CHVOSyncMgr::OnChangeEvent(const stDIR_CHANGE_EVENT*) { LogNotAvailable(u"OnChangeEvent"); }

void CHVOSyncMgr::OnWatchLost(const stDIR_WATCH_LOST*) { LogNotAvailable(u"OnWatchLost"); }

void CHVOSyncMgr::AddChangeInfo(const JOB*) { LogNotAvailable(u"AddChangeInfo"); }

void CHVOSyncMgr::DoMonitoringSync() { LogNotAvailable(u"DoMonitoringSync"); }

bool CHVOSyncMgr::ApplyPending(const std::u16string&) {
  LogNotAvailable(u"ApplyPending");
  return false;
}

bool CHVOSyncMgr::ApplyUpdateExtraInfo(const std::pair<std::u16string, int32_t>&) {
  LogNotAvailable(u"ApplyUpdateExtraInfo");
  return false;
}
