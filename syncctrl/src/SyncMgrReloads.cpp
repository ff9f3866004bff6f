// Reloads, pending items and reverts: the change records of kinds 9, 10,
// 12, 13, 14 and 15 and the presence update they share.
#include "HVOSyncMgr.h"
#include "SyncMgrInternal.h"

using syncmgr::LogNotAvailable;

int CHVOSyncMgr::ApplyChangeInfoReloading(JOB&) {
  LogNotAvailable(u"ApplyChangeInfoReloading");
  return 0;
}

int CHVOSyncMgr::ApplyChangeInfoManualReloading(JOB&) {
  LogNotAvailable(u"ApplyChangeInfoManualReloading");
  return 0;
}

int CHVOSyncMgr::ApplyChangeInfoReloadingForMqtt(JOB&) {
  LogNotAvailable(u"ApplyChangeInfoReloadingForMqtt");
  return 0;
}

int CHVOSyncMgr::ApplyChangeInfoOfPending(JOB&) {
  LogNotAvailable(u"ApplyChangeInfoOfPending");
  return 0;
}

int CHVOSyncMgr::ApplyChangeInfoRevert(JOB&) {
  LogNotAvailable(u"ApplyChangeInfoRevert");
  return 0;
}

int CHVOSyncMgr::ApplyChangeInfoRevertForOneDriveSetup(JOB&) {
  LogNotAvailable(u"ApplyChangeInfoRevertForOneDriveSetup");
  return 0;
}

int CHVOSyncMgr::UpdateItemSource(CMergeBase*, const stITEM_INFO&, int32_t, int) {
  LogNotAvailable(u"UpdateItemSource");
  return 0;
}
