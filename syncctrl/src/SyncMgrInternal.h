#pragma once
// What the sync manager's source files share: the log line of a step that
// this build of the engine does not carry yet.
#include <cstddef>
#include <string_view>
#include <vector>

class CHVOSyncMgr;
class CMergeBase;
class CMergeDir;

// The provider's delete reports stop reaching this manager (it goes).
void ForgetDeleteReportTarget(CHVOSyncMgr* mgr);

namespace syncmgr {
// One Warning line "CHVOSyncMgr::<method>: not available in this build".
void LogNotAvailable(std::u16string_view method);
// Whether the components of `path` from `from` on ("\" or "/" between them)
// are all sound: none empty, "." or "..", and no NUL.
bool HasSoundComponents(std::u16string_view path, size_t from);
// The children of a folder, taken before a walk changes any of them.
std::vector<CMergeBase*> ChildrenOf(const CMergeDir* folder);
}  // namespace syncmgr
