// The manager's placeholder hook-up, branch state, the permission walks and
// the local clean-up of removed folders.
#include "HVOSyncMgr.h"
#include "SyncMgrInternal.h"

using syncmgr::LogNotAvailable;

void CHVOSyncMgr::_InitHybridModule() { LogNotAvailable(u"_InitHybridModule"); }

void CHVOSyncMgr::SetStateOfBranch(CMergeDir*, int32_t, int32_t, std::u16string, std::u16string) {
  LogNotAvailable(u"SetStateOfBranch");
}

void CHVOSyncMgr::ApplyPermissionToBranch(CMergeDir*, int32_t) { LogNotAvailable(u"ApplyPermissionToBranch"); }

void CHVOSyncMgr::ApplyPermissionToFiles(CMergeDir*, int32_t) { LogNotAvailable(u"ApplyPermissionToFiles"); }

void CHVOSyncMgr::ApplyPermissionWithFolderInfo(CMergeDir*, int32_t) {
  LogNotAvailable(u"ApplyPermissionWithFolderInfo");
}

void CHVOSyncMgr::SetReadOnlyByPermission(const std::u16string&, int) { LogNotAvailable(u"SetReadOnlyByPermission"); }

void CHVOSyncMgr::UnregisterMovedRoots(CMergeDir*) { LogNotAvailable(u"UnregisterMovedRoots"); }

int CHVOSyncMgr::DeletePathPermanently(const std::u16string&) {
  LogNotAvailable(u"DeletePathPermanently");
  return 0;
}

int CHVOSyncMgr::DeleteLocalPaths(CMergeBase*, const std::vector<std::u16string>&) {
  LogNotAvailable(u"DeleteLocalPaths");
  return 0;
}
