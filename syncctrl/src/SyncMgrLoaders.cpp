// The tree loaders: the database log, folder listings, the update list and
// the server-side reloads.
#include "HVOSyncMgr.h"
#include "SyncMgrInternal.h"

using syncmgr::LogNotAvailable;

int CHVOSyncMgr::_LoadingLogFromDB(uint32_t& count, bool) {
  LogNotAvailable(u"_LoadingLogFromDB");
  count = 0;
  return BUILD_NEED_FULL;
}

int CHVOSyncMgr::_LoadAllLogListFromDB(bool, int32_t&, uint32_t& count) {
  LogNotAvailable(u"_LoadAllLogListFromDB");
  count = 0;
  return BUILD_FAILURE_LIST;
}

int CHVOSyncMgr::_LoadUnsucceededListFromDB(std::set<std::u16string>&) {
  LogNotAvailable(u"_LoadUnsucceededListFromDB");
  return BUILD_FAILURE_LIST;
}

bool CHVOSyncMgr::_IsInUnsucceededList(const std::set<std::u16string>&, const std::u16string&) {
  LogNotAvailable(u"_IsInUnsucceededList");
  return false;
}

void CHVOSyncMgr::_AddDirFromLog(CMergeDir*, const SYNC_LOG_INFO_EX&, bool) { LogNotAvailable(u"_AddDirFromLog"); }

void CHVOSyncMgr::_AddFileFromLog(CMergeDir*, const SYNC_LOG_INFO_EX&, bool) { LogNotAvailable(u"_AddFileFromLog"); }

int CHVOSyncMgr::_LoadSubFileList(CMergeDir*, const std::u16string&, int32_t, int32_t, int32_t, int32_t, int32_t) {
  LogNotAvailable(u"_LoadSubFileList");
  return -1;
}

int CHVOSyncMgr::_LoadingServerSideUpdateFolderListV2() {
  LogNotAvailable(u"_LoadingServerSideUpdateFolderListV2");
  return BUILD_NO_UPDATE_LIST;
}

int CHVOSyncMgr::_ApplyUpdateFolderList(UpdateFolderSet&) {
  LogNotAvailable(u"_ApplyUpdateFolderList");
  return BUILD_NEED_FULL;
}

bool CHVOSyncMgr::_TakeRootFromUpdateList(CMergeRootDir*, UpdateFolderSet&) {
  LogNotAvailable(u"_TakeRootFromUpdateList");
  return false;
}

bool CHVOSyncMgr::_GetRequestFolderList(const int64_t&, SyncConfigSet&, RequestFolderList&, bool) {
  LogNotAvailable(u"_GetRequestFolderList");
  return false;
}

int CHVOSyncMgr::_CheckSubItemUpdate(CMergeDir*, UpdateFolderSet&) {
  LogNotAvailable(u"_CheckSubItemUpdate");
  return BUILD_LISTING_FAILED;
}

void CHVOSyncMgr::ReadFileListFlag() { LogNotAvailable(u"ReadFileListFlag"); }

int CHVOSyncMgr::_ReloadSubItem(CMergeDir*, int32_t, int32_t) {
  LogNotAvailable(u"_ReloadSubItem");
  return BUILD_LISTING_FAILED;
}

int CHVOSyncMgr::_ReloadSubItemByManualSync(CMergeDir*, int32_t, int32_t, int32_t) {
  LogNotAvailable(u"_ReloadSubItemByManualSync");
  return BUILD_LISTING_FAILED;
}

int CHVOSyncMgr::ReloadUnsucceededItem(const std::u16string&, int32_t) {
  LogNotAvailable(u"ReloadUnsucceededItem");
  return BUILD_LISTING_FAILED;
}

int CHVOSyncMgr::_ReloadServerSideUnsucceededList() {
  LogNotAvailable(u"_ReloadServerSideUnsucceededList");
  return BUILD_FAILURE_LIST;
}

int CHVOSyncMgr::_RequestUpdateFolderFromServer(UpdateFolderSet&, uint32_t, uint32_t, int64_t&, int32_t& anyEntry) {
  LogNotAvailable(u"_RequestUpdateFolderFromServer");
  anyEntry = 0;
  return BUILD_NO_UPDATE_LIST;
}

void CHVOSyncMgr::_UpdateServerFetchDataTimeOnDB() { LogNotAvailable(u"_UpdateServerFetchDataTimeOnDB"); }

void CHVOSyncMgr::RefreshRootSpecialFolders() { LogNotAvailable(u"RefreshRootSpecialFolders"); }

void CHVOSyncMgr::RefreshRootSpecialFolder(const std::u16string&) { LogNotAvailable(u"RefreshRootSpecialFolder"); }
