#pragma once
// The two exports of QBXCommAgent.dll: a host program starts its one agent
// server with a sink of its type's interface (AgentReqEvent.h) and stops it
// at shutdown. Server types: 0 main program, 1 sync program, 2 thumbnail.
#include <cstdint>

#include "AgentReqEvent.h"

class CAgentServer;

extern "C" {
// The running server, or null (unknown type, empty pipe name, pipe or thread
// could not be made). A sink of another interface is dropped: the server
// then runs without a sink. `hostValue` is answered to sync id 1.
__attribute__((visibility("default"))) CAgentServer* HVOAS_StartAgentServer(uint32_t type, int32_t hostValue,
                                                                            IAgentReqEvent* sink);
// Stops the server's thread and frees it; null does nothing.
__attribute__((visibility("default"))) void HVOAS_StopAgentServer(CAgentServer* server);
}
