// Applying change records to the merge tree: adds, deletes, renames and
// moves, updates, and the requests a selective build collects.
#include "HVOSyncMgr.h"
#include "SyncMgrInternal.h"

using syncmgr::LogNotAvailable;

int CHVOSyncMgr::ApplyChangeInfoAdd(JOB&) {
  LogNotAvailable(u"ApplyChangeInfoAdd");
  return 0;
}

int CHVOSyncMgr::ApplyChangeInfoDel(JOB&) {
  LogNotAvailable(u"ApplyChangeInfoDel");
  return 0;
}

int CHVOSyncMgr::ApplyChangeInfoRenameOrMove(JOB&, int) {
  LogNotAvailable(u"ApplyChangeInfoRenameOrMove");
  return 0;
}

int CHVOSyncMgr::ApplyChangeInfoUpdate(JOB&) {
  LogNotAvailable(u"ApplyChangeInfoUpdate");
  return 0;
}

void CHVOSyncMgr::AddRequestFolder(RequestFolderList&, const std::pair<std::u16string, std::u16string>&) {
  LogNotAvailable(u"AddRequestFolder");
}

void CHVOSyncMgr::QueueRootFolderRename(const std::u16string&, const std::u16string&, const std::u16string&,
                                        int32_t) {
  LogNotAvailable(u"QueueRootFolderRename");
}
