// Path lookups in the merge tree and the small per-item answers built on
// them.
#include "HVOSyncMgr.h"
#include "SyncMgrInternal.h"

using syncmgr::LogNotAvailable;

CMergeDir* CHVOSyncMgr::FindMergeItem(std::u16string_view, int, int32_t) {
  LogNotAvailable(u"FindMergeItem");
  return nullptr;
}

CMergeBase* CHVOSyncMgr::GetMergeItemByPath(std::u16string_view) {
  LogNotAvailable(u"GetMergeItemByPath");
  return nullptr;
}

CMergeDir* CHVOSyncMgr::FindMergeDir(std::u16string_view, int, int32_t) {
  LogNotAvailable(u"FindMergeDir");
  return nullptr;
}

CMergeFile* CHVOSyncMgr::FindMergeFile(std::u16string_view, int, int32_t) {
  LogNotAvailable(u"FindMergeFile");
  return nullptr;
}

std::u16string CHVOSyncMgr::GetLocalPathIfSynced(const std::u16string&, int) {
  LogNotAvailable(u"GetLocalPathIfSynced");
  return {};
}

int32_t CHVOSyncMgr::GetIconState(CMergeBase*) {
  LogNotAvailable(u"GetIconState");
  return -1;
}

int32_t CHVOSyncMgr::GetDownloadRestriction(const std::u16string&) {
  LogNotAvailable(u"GetDownloadRestriction");
  return 4;
}

void CHVOSyncMgr::DelSyncLogByPath(const std::u16string&) { LogNotAvailable(u"DelSyncLogByPath"); }

void CHVOSyncMgr::UnpinNavigationPaneEntry() { LogNotAvailable(u"UnpinNavigationPaneEntry"); }
