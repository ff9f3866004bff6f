// The controller's request to the main program over its agent pipe. Apart
// from the engine's headers: the pipe client's records share names with the
// engine's own (FileAdvancedInfo, PIPE_SYNC_NOTI_INFO).
#include "AgentRequest.h"
#include "SyncCtrlAgent.h"

int SendSyncIdentKeyToMainProgram(const uint8_t* key, int32_t length) {
  return CHalvoAgentRequest().SendSyncIdentKey(key, length);
}
