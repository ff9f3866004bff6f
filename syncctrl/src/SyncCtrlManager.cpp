// The controller's calls of the sync manager. The manager class is not in
// this library yet: no manager can be made, so every call answers as for no
// manager, and a start reports that no manager is available (one Warning).
#include "LogManager.h"
#include "SyncCtrlManagerCalls.h"

namespace syncctrl_mgr {

StartResult CreateAndStart(const StartRecord&, CHVOSyncCtrl*, CHVOSyncMgr*& out) {
  out = nullptr;
  WriteLog(LogCategorySync, LogLevelWarning, u"CHVOSyncCtrl::SetAutoSyncList: no sync manager in this library");
  return StartResult::kNotAvailable;
}
void Destroy(CHVOSyncMgr*) {}
void Suspend(CHVOSyncMgr*) {}
void Resume(CHVOSyncMgr*) {}
void Cancel(CHVOSyncMgr*) {}
void SetFullSyncMode(CHVOSyncMgr*, bool) {}
bool IsMonitoring(CHVOSyncMgr*) { return false; }
bool IsFullSync(CHVOSyncMgr*) { return false; }
bool IsSuspended(CHVOSyncMgr*) { return false; }
int32_t RunState(CHVOSyncMgr*) { return kRunStateIdle; }
int64_t SyncId(CHVOSyncMgr*) { return 0; }
int32_t TreeBuilt(CHVOSyncMgr*) { return 0; }
int32_t ConfigValid(CHVOSyncMgr*) { return 0; }
int32_t ReadyCount(CHVOSyncMgr*) { return 0; }
void ApplyConflictSolution(CHVOSyncMgr*, const std::u16string&, ConflictSolution) {}
void UnlinkSyncFolder(CHVOSyncMgr*) {}
void SetLoginInfo(CHVOSyncMgr*, const stSYNC_LOGIN_INFO*) {}
std::u16string RootPath(CHVOSyncMgr*) { return {}; }

}  // namespace syncctrl_mgr
