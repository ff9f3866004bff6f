// QBXSyncCtrl.dll: the sync engine library. The host reaches the engine
// through the exported control object (CSingleton<CHVOSyncDLLInterface>);
// loading the library selects the server host phase once, unloading it
// finishes its log collector client.
#include "PlistConfig.h"
#include "VeskLogger.h"

namespace {

[[gnu::constructor]] void AttachSyncCtrlLibrary() { LoadHostConfig(); }

[[gnu::destructor]] void DetachSyncCtrlLibrary() { CVeskLogger::FinishIfStarted(); }

}  // namespace
