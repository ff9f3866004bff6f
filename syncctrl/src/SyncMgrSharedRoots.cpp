// Shared, group and public folders: removal of a folder the server took
// away, root folder renames while logged out, and the dressing of a moved
// root folder undone.
#include "HVOSyncMgr.h"
#include "SyncMgrInternal.h"

using syncmgr::LogNotAvailable;

SYNC_RES CHVOSyncMgr::_DeleteShareFolderOrGroupFolder(CMergeBase*, int) {
  LogNotAvailable(u"_DeleteShareFolderOrGroupFolder");
  return SYNC_RES_UNKNOWN;
}

void CHVOSyncMgr::RefreshSharedFolderInfo() { LogNotAvailable(u"RefreshSharedFolderInfo"); }

void CHVOSyncMgr::_CheckSharedRootRename() { LogNotAvailable(u"_CheckSharedRootRename"); }

void CHVOSyncMgr::_CheckPublicRootRename() { LogNotAvailable(u"_CheckPublicRootRename"); }

void CHVOSyncMgr::_CheckGroupRootRename() { LogNotAvailable(u"_CheckGroupRootRename"); }

void CHVOSyncMgr::CleanUpMovedRootFolder(CMergeBase*) { LogNotAvailable(u"CleanUpMovedRootFolder"); }
