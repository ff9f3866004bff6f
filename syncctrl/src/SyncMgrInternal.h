#pragma once
// What the sync manager's source files share: the log line of a step that
// this build of the engine does not carry yet.
#include <string_view>

class CHVOSyncMgr;

// The provider's delete reports stop reaching this manager (it goes).
void ForgetDeleteReportTarget(CHVOSyncMgr* mgr);

namespace syncmgr {
// One Warning line "CHVOSyncMgr::<method>: not available in this build".
void LogNotAvailable(std::u16string_view method);
}  // namespace syncmgr
