// The exports of QBXCommAgent.dll.
#include "AgentServer.h"
#include "CommAgent.h"
#include "PlistConfig.h"

namespace {
// The host-phase set-up runs once when the library is loaded.
[[gnu::constructor]] void AttachAgentLibrary() { LoadHostConfig(); }
}  // namespace

extern "C" CAgentServer* HVOAS_StartAgentServer(uint32_t type, int32_t hostValue, IAgentReqEvent* sink) {
  return StartAgentServer(type, hostValue, sink);
}

extern "C" void HVOAS_StopAgentServer(CAgentServer* server) {
  if (!server) return;
  StopAgentServer(server);
}
