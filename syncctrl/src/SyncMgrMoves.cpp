// Moves and renames: the move action, the moves carried out as copy and
// delete, and the move filter.
#include "HVOSyncMgr.h"
#include "SyncMgrInternal.h"

using syncmgr::LogNotAvailable;

SYNC_RES CHVOSyncMgr::SyncMoveFileAndDir(CMergeBase*, int) {
  LogNotAvailable(u"SyncMoveFileAndDir");
  return SYNC_RES_UNKNOWN;
}

SYNC_RES CHVOSyncMgr::SyncMoveLimitationDir(CMergeDir*, int) {
  LogNotAvailable(u"SyncMoveLimitationDir");
  return SYNC_RES_UNKNOWN;
}

SYNC_RES CHVOSyncMgr::SyncMoveLimitationFile(CMergeFile*, int) {
  LogNotAvailable(u"SyncMoveLimitationFile");
  return SYNC_RES_UNKNOWN;
}

SYNC_RES CHVOSyncMgr::DispatchMoveLimitationDir(CMergeDir*, int) {
  LogNotAvailable(u"DispatchMoveLimitationDir");
  return SYNC_RES_UNKNOWN;
}

SYNC_RES CHVOSyncMgr::DispatchMoveLimitationFile(CMergeFile*, int) {
  LogNotAvailable(u"DispatchMoveLimitationFile");
  return SYNC_RES_UNKNOWN;
}

SYNC_RES CHVOSyncMgr::SyncMoveToCopy(CMergeBase*, int) {
  LogNotAvailable(u"SyncMoveToCopy");
  return SYNC_RES_UNKNOWN;
}

SYNC_RES CHVOSyncMgr::SyncMoveToCopyDelete(CMergeBase*, int) {
  LogNotAvailable(u"SyncMoveToCopyDelete");
  return SYNC_RES_UNKNOWN;
}

SYNC_RES CHVOSyncMgr::SyncMoveToCopyLocker(CMergeFile*, int) {
  LogNotAvailable(u"SyncMoveToCopyLocker");
  return SYNC_RES_UNKNOWN;
}

void CHVOSyncMgr::FilterMoveConvertDeleteEvent(CMergeBase*) { LogNotAvailable(u"FilterMoveConvertDeleteEvent"); }
