// The controller's calls of the sync manager: each goes to the manager's own
// method of that name (see SyncCtrlManagerCalls.h).
#include <algorithm>
#include <iterator>

#include "HVOSyncMgr.h"
#include "SyncCtrlManagerCalls.h"

namespace syncctrl_mgr {

CHVOSyncMgr* Create() { return new CHVOSyncMgr(); }

bool Start(CHVOSyncMgr* mgr, const StartRecord& start, CHVOSyncCtrl* controller) {
  if (!mgr) return false;
  stSYNC_MGR_SETTING setting{};
  setting.syncId = start.syncId;
  setting.alwaysOne = 1;
  setting.autoSync = start.fullSync;
  setting.firstSync = start.firstSync;
  setting.configTime = start.configTime;
  static_assert(sizeof setting.localRootPath == sizeof start.localRoot);
  static_assert(sizeof setting.serverRootPath == sizeof start.serverRoot);
  std::copy(std::begin(start.localRoot), std::end(start.localRoot), setting.localRootPath);
  std::copy(std::begin(start.serverRoot), std::end(start.serverRoot), setting.serverRootPath);
  return mgr->InitSyncMgr(&setting, controller) == 1;
}

void Destroy(CHVOSyncMgr* mgr) {
  if (mgr) CHVOSyncMgr::Release(mgr);
}

void Suspend(CHVOSyncMgr* mgr) {
  if (mgr) mgr->SuspendSync();
}
void Resume(CHVOSyncMgr* mgr) {
  if (mgr) mgr->ResumeSync();
}
void Cancel(CHVOSyncMgr* mgr) {
  if (mgr) mgr->m_bCancel.store(1);
}
void SetFullSyncMode(CHVOSyncMgr* mgr, bool on) {
  if (mgr) mgr->SetAutoSyncState(on ? 1 : 0);
}
bool IsMonitoring(CHVOSyncMgr* mgr) { return mgr && mgr->m_bMonitoring.load() != 0; }
bool IsFullSync(CHVOSyncMgr* mgr) { return mgr && mgr->m_bFullSync.load() != 0; }
bool IsSuspended(CHVOSyncMgr* mgr) { return mgr && mgr->m_bSuspended.load() != 0; }
int32_t RunState(CHVOSyncMgr* mgr) { return mgr ? static_cast<int32_t>(mgr->m_nRunState.load()) : kRunStateIdle; }
int64_t SyncId(CHVOSyncMgr* mgr) { return mgr ? mgr->m_nSyncID : 0; }
int32_t TreeBuilt(CHVOSyncMgr* mgr) { return mgr ? mgr->m_bTreeBuilt.load() : 0; }
int32_t ConfigValid(CHVOSyncMgr* mgr) { return mgr ? mgr->m_bConfigValid.load() : 0; }
int32_t ReadyCount(CHVOSyncMgr* mgr) { return mgr ? mgr->GetReadyCount() : 0; }
void ApplyConflictSolution(CHVOSyncMgr* mgr, const std::u16string& path, int32_t solution) {
  if (mgr) mgr->OnConflictSolution(path.c_str(), solution);
}
void UnlinkSyncFolder(CHVOSyncMgr* mgr) {
  if (mgr) mgr->UnpinNavigationPaneEntry();
}
void SetLoginInfo(CHVOSyncMgr* mgr, const stSYNC_LOGIN_INFO* login) {
  if (mgr) mgr->UpdateLoginInfo(login);
}
std::u16string RootPath(CHVOSyncMgr* mgr) { return mgr ? mgr->GetSyncRootPath() : std::u16string(); }
int32_t UploadState(CHVOSyncMgr* mgr, const std::u16string& folder, std::vector<std::u16string>& paths) {
  return mgr ? mgr->GetUploadState(folder, paths) : 0;
}
std::u16string LocalPathOfServerFolder(CHVOSyncMgr* mgr, const std::u16string& serverPath, int folderType) {
  return mgr ? mgr->GetLocalPathIfSynced(serverPath, folderType) : std::u16string();
}

}  // namespace syncctrl_mgr
