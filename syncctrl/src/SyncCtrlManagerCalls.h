#pragma once
// The controller's calls of the active sync manager, in one place: what the
// controller and the exported interface need of the manager. Each is
// harmless for a null manager.
#include <cstdint>
#include <string>
#include <vector>

#include "plat/time.h"

class CHVOSyncCtrl;
class CHVOSyncMgr;
struct stSYNC_LOGIN_INFO;

namespace syncctrl_mgr {

struct StartRecord {
  int64_t syncId = 0;
  int32_t fullSync = 1;
  int32_t firstSync = 0;
  plat::SystemTime configTime{};
  char16_t localRoot[1024] = {};
  char16_t serverRoot[1024] = {};
};

// A new manager without root or thread (owned by the caller).
CHVOSyncMgr* Create();
// Initialises the manager for its root and starts its sync thread; true
// when it started.
bool Start(CHVOSyncMgr* mgr, const StartRecord& start, CHVOSyncCtrl* controller);
// Stops and frees a manager; one whose sync thread outlived the stop is
// left to that thread, which frees it when it ends.
void Destroy(CHVOSyncMgr* mgr);

void Suspend(CHVOSyncMgr* mgr);
void Resume(CHVOSyncMgr* mgr);
void Cancel(CHVOSyncMgr* mgr);
void SetFullSyncMode(CHVOSyncMgr* mgr, bool on);
bool IsMonitoring(CHVOSyncMgr* mgr);
bool IsFullSync(CHVOSyncMgr* mgr);
bool IsSuspended(CHVOSyncMgr* mgr);
int32_t RunState(CHVOSyncMgr* mgr);
int64_t SyncId(CHVOSyncMgr* mgr);
int32_t TreeBuilt(CHVOSyncMgr* mgr);
int32_t ConfigValid(CHVOSyncMgr* mgr);
int32_t ReadyCount(CHVOSyncMgr* mgr);
// The user's answer (a ConflictSolution) to the conflict of the path.
void ApplyConflictSolution(CHVOSyncMgr* mgr, const std::u16string& path, int32_t solution);
void UnlinkSyncFolder(CHVOSyncMgr* mgr);
void SetLoginInfo(CHVOSyncMgr* mgr, const stSYNC_LOGIN_INFO* login);
std::u16string RootPath(CHVOSyncMgr* mgr);
// 0 nothing pending, 1 the tree is still being built, 2 jobs or transfers
// pending under the folder (their paths in `paths`); 0 without a manager.
int32_t UploadState(CHVOSyncMgr* mgr, const std::u16string& folder, std::vector<std::u16string>& paths);
// The local path of a synced server folder; empty when none.
std::u16string LocalPathOfServerFolder(CHVOSyncMgr* mgr, const std::u16string& serverPath, int folderType);

inline constexpr int32_t kRunStateIdle = 0;
inline constexpr int32_t kRunStateClose = 5;

}  // namespace syncctrl_mgr
