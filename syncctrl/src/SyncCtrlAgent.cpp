// The controller's request to the main program over its agent pipe.
#include "AgentRequest.h"
#include "SyncCtrlAgent.h"

int SendSyncIdentKeyToMainProgram(const uint8_t* key, int32_t length) {
  return CHalvoAgentRequest().SendSyncIdentKey(key, length);
}
