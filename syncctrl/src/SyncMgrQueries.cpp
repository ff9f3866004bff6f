// The queries and small operations of the sync manager the other phases,
// the controller, the download scheduler and the delete confirmation use.
#include "HVOSyncMgr.h"
#include "SyncMgrInternal.h"

using syncmgr::LogNotAvailable;

std::u16string CHVOSyncMgr::GetSyncRootPath() { return std::u16string(m_szLocalRootPath); }

int CHVOSyncMgr::PostToReceiver(uint32_t, uintptr_t, intptr_t) {
  LogNotAvailable(u"PostToReceiver");
  return 0;
}

void CHVOSyncMgr::ReportDeletedPath(const std::u16string&) { LogNotAvailable(u"ReportDeletedPath"); }

bool CHVOSyncMgr::HasEnoughFreeSpace(uint64_t) {
  LogNotAvailable(u"HasEnoughFreeSpace");
  return false;
}

bool CHVOSyncMgr::FreeSpaceSuffices(uint64_t, uint64_t) { return false; }

bool CHVOSyncMgr::IsLockedByOtherUser(CMergeBase*) {
  LogNotAvailable(u"IsLockedByOtherUser");
  return false;
}

bool CHVOSyncMgr::GetItemInfo(stITEM_INFO&) {
  LogNotAvailable(u"GetItemInfo");
  return false;
}

bool CHVOSyncMgr::GetItemInfoOfJob(const JOB&, stITEM_INFO&) {
  LogNotAvailable(u"GetItemInfoOfJob");
  return false;
}

CMergeBase* CHVOSyncMgr::InsertSyncItem(const stITEM_INFO&) {
  LogNotAvailable(u"InsertSyncItem");
  return nullptr;
}

bool CHVOSyncMgr::IsBeforeMerge() { return m_ePhase.load() < SYNC_PHASE_MERGE; }

int CHVOSyncMgr::GetUploadState(const std::u16string&, std::vector<std::u16string>&) {
  LogNotAvailable(u"GetUploadState");
  return 1;
}

bool CHVOSyncMgr::IsInTransfer(const std::u16string& path) { return m_transFileList.Contains(path); }

bool CHVOSyncMgr::IsLocalDeletePending(const std::u16string&) {
  LogNotAvailable(u"IsLocalDeletePending");
  return true;
}

bool CHVOSyncMgr::IsPriorityPath(const std::u16string&) {
  LogNotAvailable(u"IsPriorityPath");
  return false;
}

int CHVOSyncMgr::RemoveConvertedDelete(CMergeBase*) {
  LogNotAvailable(u"RemoveConvertedDelete");
  return 0;
}

int CHVOSyncMgr::GetReadyCount() {
  LogNotAvailable(u"GetReadyCount");
  return 0;
}

bool CHVOSyncMgr::IsEmptyFolder(const std::u16string&) {
  LogNotAvailable(u"IsEmptyFolder");
  return false;
}

void CHVOSyncMgr::MarkChildrenFailed(CMergeDir*) { LogNotAvailable(u"MarkChildrenFailed"); }

bool LowerCasePathLess::operator()(const std::u16string& a, const std::u16string& b) const { return a < b; }

void CheckOneDriveSetupDeleteText(const std::u16string&) { LogNotAvailable(u"CheckOneDriveSetupDeleteText"); }

std::u16string GetTextAfterLastSeparator(std::u16string_view path) {
  size_t at = path.find_last_of(u"/\\");
  return std::u16string(at == std::u16string_view::npos ? path : path.substr(at + 1));
}

int HVOSyncUtil::SHRemoveFile(CSyncLogInfo*, const std::u16string&) {
  LogNotAvailable(u"SHRemoveFile");
  return 1;
}
