// Structural changes: shared and group folder removal, root folder renames,
// folder moves and the database upkeep after moves and deletes.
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

void CHVOSyncMgr::_MoveFolder(const std::u16string&, const std::u16string&, int, const SyncConfigSet&,
                              const SyncConfigSet&) {
  LogNotAvailable(u"_MoveFolder");
}

// True: nothing is moved.
bool CHVOSyncMgr::_IsExcludedFromMove(const std::u16string&, const std::u16string&, const SyncConfigSet&) {
  LogNotAvailable(u"_IsExcludedFromMove");
  return true;
}

bool CHVOSyncMgr::_HasOnlyDesktopIni(const std::u16string&) {
  LogNotAvailable(u"_HasOnlyDesktopIni");
  return false;
}

bool CHVOSyncMgr::_IsOnConfiguredPath(const std::u16string&, const SyncConfigSet&, const std::u16string&) {
  LogNotAvailable(u"_IsOnConfiguredPath");
  return false;
}

bool CHVOSyncMgr::_PostProcessMove(CMergeBase*, FILE_SYNC) {
  LogNotAvailable(u"_PostProcessMove");
  return false;
}

bool CHVOSyncMgr::_PostProcessMoveKeepRows(CMergeBase*, const std::u16string&, const std::u16string&, FILE_SYNC) {
  LogNotAvailable(u"_PostProcessMoveKeepRows");
  return false;
}

void CHVOSyncMgr::_DeleteDirLogWithEmptyParents(CMergeBase*) { LogNotAvailable(u"_DeleteDirLogWithEmptyParents"); }

std::u16string CHVOSyncMgr::BuildMoveTargetPath(const SYNC_MOVE_ADDITIONAL_INFO&, const std::u16string&) {
  LogNotAvailable(u"BuildMoveTargetPath");
  return {};
}
