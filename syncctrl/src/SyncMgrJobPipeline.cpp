// The job pipeline: a popped job applied to the tree, the item's action
// carried out, the copy-file events, and the re-syncs of single paths.
#include "HVOSyncMgr.h"
#include "SyncMgrInternal.h"

using syncmgr::LogNotAvailable;

CMergeBase* CHVOSyncMgr::_DetermineSyncing(JOB&) {
  LogNotAvailable(u"_DetermineSyncing");
  return nullptr;
}

int CHVOSyncMgr::_CheckRootFolderDesktopIni(const JOB&) {
  LogNotAvailable(u"_CheckRootFolderDesktopIni");
  return 0;
}

int CHVOSyncMgr::_KeepLockedFileAsCopy(CMergeBase*) {
  LogNotAvailable(u"_KeepLockedFileAsCopy");
  return 0;
}

int CHVOSyncMgr::GuardRootDisplayFolders(const JOB&) {
  LogNotAvailable(u"GuardRootDisplayFolders");
  return 0;
}

SYNC_RES CHVOSyncMgr::_DoingSync(CMergeBase*, bool) {
  LogNotAvailable(u"_DoingSync");
  return SYNC_RES_UNKNOWN;
}

SYNC_RES CHVOSyncMgr::DoingSyncForPendingDir(CMergeBase*) {
  LogNotAvailable(u"DoingSyncForPendingDir");
  return SYNC_RES_UNKNOWN;
}

// The set is left as it is: its paths wait for the next pass.
bool CHVOSyncMgr::SyncPendingPaths(PendingPathSet&) {
  LogNotAvailable(u"SyncPendingPaths");
  return false;
}

int32_t CHVOSyncMgr::_DispatchCopyFileEvent(CMergeBase*, int32_t& syncResult, int32_t&) {
  LogNotAvailable(u"_DispatchCopyFileEvent");
  syncResult = SYNC_RES_UNKNOWN;
  return kTransResultError;
}

int32_t CHVOSyncMgr::_ExceptionCopyFileEventHandler(CMergeBase*, int32_t& syncResult, int32_t&) {
  LogNotAvailable(u"_ExceptionCopyFileEventHandler");
  syncResult = SYNC_RES_UNKNOWN;
  return kTransResultError;
}

int32_t CHVOSyncMgr::_NormalCopyFileEventHandler(CMergeBase*, int32_t& syncResult, int32_t&) {
  LogNotAvailable(u"_NormalCopyFileEventHandler");
  syncResult = SYNC_RES_UNKNOWN;
  return kTransResultError;
}

bool CHVOSyncMgr::_GetServerInfoByResourceKey(CMergeBase*, std::u16string&, uint64_t&, int64_t&, uint32_t&) {
  LogNotAvailable(u"_GetServerInfoByResourceKey");
  return false;
}

SYNC_RES CHVOSyncMgr::SyncPathAndLog(const std::u16string&) {
  LogNotAvailable(u"SyncPathAndLog");
  return SYNC_RES_UNKNOWN;
}

void CHVOSyncMgr::SyncMovedItemAsNew(CMergeBase*) { LogNotAvailable(u"SyncMovedItemAsNew"); }

void CHVOSyncMgr::ResyncMoveTarget(CMergeBase*, uint32_t) { LogNotAvailable(u"ResyncMoveTarget"); }
