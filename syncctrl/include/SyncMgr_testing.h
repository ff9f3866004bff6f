#pragma once
// Test hooks of the sync manager: the body its sync thread runs. Tests
// that play the sync thread themselves set a body of their own; null
// restores the manager's own run. Set it before a manager starts.
#include <cstdint>
#include <functional>

class CHVOSyncMgr;

namespace syncmgr_testing {
using SyncThreadBody = std::function<uint32_t(CHVOSyncMgr*)>;
void SetSyncThreadBody(SyncThreadBody body);

namespace detail {
// The body in use (empty: the manager's own); read when a thread starts.
SyncThreadBody CurrentSyncThreadBody();
}  // namespace detail
}  // namespace syncmgr_testing
