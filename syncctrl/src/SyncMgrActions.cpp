// The sync actions of files and folders: uploads, placeholder downloads,
// folder creation and deletes.
#include "HVOSyncMgr.h"
#include "SyncLogInfo.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"

using syncmgr::LogNotAvailable;

SYNC_RES CHVOSyncMgr::SyncFile(CMergeFile*, int) {
  LogNotAvailable(u"SyncFile");
  return SYNC_RES_UNKNOWN;
}

SYNC_RES CHVOSyncMgr::SyncDir(CMergeDir*, int) {
  LogNotAvailable(u"SyncDir");
  return SYNC_RES_UNKNOWN;
}

SYNC_RES CHVOSyncMgr::SyncCopyFile(CMergeFile*) {
  LogNotAvailable(u"SyncCopyFile");
  return SYNC_RES_UNKNOWN;
}

SYNC_RES CHVOSyncMgr::SyncDownloadFile(CMergeFile*) {
  LogNotAvailable(u"SyncDownloadFile");
  return SYNC_RES_UNKNOWN;
}

SYNC_RES CHVOSyncMgr::SyncCreateDir(CMergeDir*, int) {
  LogNotAvailable(u"SyncCreateDir");
  return SYNC_RES_UNKNOWN;
}

int CHVOSyncMgr::CreateDirNotExsit(const std::u16string&, const std::u16string&, const std::u16string&,
                                   const std::u16string&, int) {
  LogNotAvailable(u"CreateDirNotExsit");
  return 0;
}

void CHVOSyncMgr::DelSyncLog(CMergeBase* item) {
  if (!item || !m_pSyncLogInfo) return;
  const std::u16string path = item->GetLocalPath();
  const int32_t rc = m_pSyncLogInfo->DelSyncInfo(path.c_str(), item->IsDir() ? 1 : 0);
  syncmgr::Info(u"CHVOSyncMgr::DelSyncLog", syncmgr::Format(u": DelSyncLog [rescode: %d] [%s]", rc, path.c_str()));
}

SYNC_RES CHVOSyncMgr::SyncDeleteFile(CMergeFile*, int) {
  LogNotAvailable(u"SyncDeleteFile");
  return SYNC_RES_UNKNOWN;
}

SYNC_RES CHVOSyncMgr::SyncDeleteDir(CMergeDir*, int) {
  LogNotAvailable(u"SyncDeleteDir");
  return SYNC_RES_UNKNOWN;
}
