// The thumbnail program's agent server (type 2): nothing is answered.
#include "AgentServer.h"

// Passes thumbnail requests from the pipe to the IThumReqEvent sink. OnPipeMsg checks the body
// size for requests that carry data, then calls the matching sink method. Unknown ids are ignored,
// and without a sink nothing is delivered.
CThumbnailAgentServer::CThumbnailAgentServer(int32_t hostValue, IThumReqEvent* sink)
    : CAgentServer(hostValue, sink) {}

void CThumbnailAgentServer::InitPipeName() { CopyAgentText(m_szPipeName, 1024, kThumbnailAgentPipeName); }

void CThumbnailAgentServer::OnPipeMsg(uint32_t id, uint8_t* message) {
  IThumReqEvent* sink = Sink();
  const uint8_t* body = message + kAgentHeaderSize;
  switch (id) {
    case PCMD_THUMB_LOGIN_INFO:
      if (!HasBody(message, sizeof(PIPE_LOGIN_INFO)) || !sink) return;
      sink->OnLoginInfo(reinterpret_cast<const PIPE_LOGIN_INFO*>(body));
      return;
    case PCMD_THUMB_LOGOUT:
      if (sink) sink->OnLogout();
      return;
    case PCMD_THUMB_REQUEST_120:
      if (sink) sink->OnRequest120();
      return;
    case PCMD_THUMB_KEEP_ALIVE:
      // Guarantees the sink one readable byte, no more.
      if (!HasBody(message, 1) || !sink) return;
      sink->OnKeepAlive(body);
      return;
    default:
      return;
  }
}
