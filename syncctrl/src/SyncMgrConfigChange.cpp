// A changed sync configuration carried to the local folder: the selected
// folders moved to a new root, deselected folders removed.
#include "HVOSyncMgr.h"
#include "SyncMgrInternal.h"

using syncmgr::LogNotAvailable;

void CHVOSyncMgr::ApplyChangedSyncConfig() { LogNotAvailable(u"ApplyChangedSyncConfig"); }

void CHVOSyncMgr::ApplyChangedSyncConfigPaths(const std::u16string&, const std::u16string&, const SyncConfigSet&,
                                              const SyncConfigSet&) {
  LogNotAvailable(u"ApplyChangedSyncConfigPaths");
}

void CHVOSyncMgr::MoveSelectedFolders(const std::u16string&, const std::u16string&, const SyncConfigSet&,
                                      const SyncConfigSet&) {
  LogNotAvailable(u"MoveSelectedFolders");
}

void CHVOSyncMgr::MoveSelectedFolder(const std::u16string&, const std::u16string&, int) {
  LogNotAvailable(u"MoveSelectedFolder");
}

void CHVOSyncMgr::MoveRootFolder(const std::u16string&, const std::u16string&, const SyncConfigSet&,
                                 const SyncConfigSet&) {
  LogNotAvailable(u"MoveRootFolder");
}

void CHVOSyncMgr::RemoveDeselectedFolders(const std::u16string&, const SyncConfigSet&, const SyncConfigSet&) {
  LogNotAvailable(u"RemoveDeselectedFolders");
}

void CHVOSyncMgr::RemoveFolderExceptKept(const std::u16string&, const std::set<std::u16string>&) {
  LogNotAvailable(u"RemoveFolderExceptKept");
}

void CHVOSyncMgr::RemoveDeselectedFolder(const std::u16string&) { LogNotAvailable(u"RemoveDeselectedFolder"); }

void CHVOSyncMgr::RemoveDeselectedSharedRoot(const std::u16string&) {
  LogNotAvailable(u"RemoveDeselectedSharedRoot");
}

void CHVOSyncMgr::RemoveEmptyFolderChain(const std::u16string&) { LogNotAvailable(u"RemoveEmptyFolderChain"); }
