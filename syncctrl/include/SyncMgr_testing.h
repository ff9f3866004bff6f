#pragma once
// Test hooks of the sync manager: the body its sync thread runs. Tests
// that play the sync thread themselves set a body of their own; null
// restores the manager's own run. Set it before a manager starts.
#include <cstdint>
#include <functional>

#include "JobQueue.h"
#include "SyncResults.h"

class CHVOSyncMgr;
class CMergeBase;

namespace syncmgr_testing {
using SyncThreadBody = std::function<uint32_t(CHVOSyncMgr*)>;
void SetSyncThreadBody(SyncThreadBody body);

// Stand-ins for the monitoring pass's determine step of a job and the
// action of the item it returns (empty: the manager's own).
using DetermineHook = std::function<CMergeBase*(CHVOSyncMgr*, JOB&)>;
using ActionHook = std::function<SYNC_RES(CHVOSyncMgr*, CMergeBase*, bool recurse)>;
void SetMonitorPipeline(DetermineHook determine, ActionHook action);

namespace detail {
// The body in use (empty: the manager's own); read when a thread starts.
SyncThreadBody CurrentSyncThreadBody();
void StoreMonitorPipeline(DetermineHook determine, ActionHook action);
}  // namespace detail
}  // namespace syncmgr_testing
