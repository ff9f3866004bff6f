#pragma once
// The controller's calls of the active sync manager, in one place: the
// manager class is built apart, and these are what the controller needs of
// it. Each is harmless for a null manager.
#include <cstdint>
#include <string>

#include "SyncCtrlRecords.h"
#include "SyncNoticeRecords.h"

class CHVOSyncCtrl;
class CHVOSyncMgr;

namespace syncctrl_mgr {

// Outcome of a manager's start.
enum class StartResult { kStarted, kFailed, kNotAvailable };

struct StartRecord {
  int64_t syncId = 0;
  int32_t fullSync = 1;
  int32_t firstSync = 0;
  plat::SystemTime configTime{};
  char16_t localRoot[1024] = {};
  char16_t serverRoot[1024] = {};
};

// Makes a new manager and starts it; on kStarted `out` holds it (owned by
// the caller), otherwise nothing is left.
StartResult CreateAndStart(const StartRecord& start, CHVOSyncCtrl* controller, CHVOSyncMgr*& out);
// Stops and frees a manager (its destructor stops its thread).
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
void ApplyConflictSolution(CHVOSyncMgr* mgr, const std::u16string& path, ConflictSolution solution);
void UnlinkSyncFolder(CHVOSyncMgr* mgr);
void SetLoginInfo(CHVOSyncMgr* mgr, const stSYNC_LOGIN_INFO* login);
std::u16string RootPath(CHVOSyncMgr* mgr);

inline constexpr int32_t kRunStateIdle = 0;
inline constexpr int32_t kRunStateClose = 5;

}  // namespace syncctrl_mgr
