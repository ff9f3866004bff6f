// The socket session of the older command API and its exchanges.
#include "SocketWrapper.h"

#include <chrono>
#include <cstring>

#include "AppServices.h"
#include "CWebDAVControllerRefactor.h"
#include "LegacyServices.h"
#include "LogManager.h"
#include "TextConvert.h"
#include "TimeUtil.h"
#include "VeskLogger.h"
#include "plat/text.h"

namespace {

void Log(int32_t level, const std::u16string& text) { WriteLog(LogCategoryGeneral, level, text, 3); }

// The request text for a log line: the value of the Cookie header left out.
std::u16string Loggable(const std::string& request) {
  std::string out = request;
  size_t pos = out.find("\r\nCookie: ");
  if (pos != std::string::npos) {
    // Skips the 10 characters of the searched text, CRLF included, so the header name stays in the
    // log. Without a closing CRLF everything up to the end is cut.
    size_t start = pos + 10;
    size_t end = out.find("\r\n", start);
    out.erase(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return Utf8ToWide(out);
}

}  // namespace

// ---- wait event -------------------------------------------------------------------------------

void LegacyWaitEvent::Set() {
  std::lock_guard<std::mutex> g(m_mu);
  m_bSet = true;
  // One waiter is enough to wake, because the wait that succeeds clears the flag again.
  m_cv.notify_one();
}

void LegacyWaitEvent::Reset() {
  std::lock_guard<std::mutex> g(m_mu);
  m_bSet = false;
}

// Returns 0 when signalled and 1 on timeout. A Set that came before the call is remembered in the
// flag, so the wait then returns at once.
int LegacyWaitEvent::Wait(uint32_t ms) {
  std::unique_lock<std::mutex> l(m_mu);
  // The largest 32-bit value means waiting without a limit.
  if (ms == 0xFFFFFFFFu) {
    m_cv.wait(l, [&] { return m_bSet; });
  } else if (!m_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return m_bSet; })) {
    return 1;
  }
  m_bSet = false;  // auto-reset
  return 0;
}

// ---- session --------------------------------------------------------------------------------------

SocketWrapper::SocketWrapper() = default;

SocketWrapper::~SocketWrapper() {
  ReleaseSession();
  m_pCommand.reset();
}

const char16_t* SocketWrapper::GetCommandName(int32_t type) { return ::GetCommandName(type); }

// Hands out shared references taken together under the lock. The caller then works without the
// lock, and the objects stay alive even if ReleaseSession drops the members meanwhile.
SocketWrapper::Session SocketWrapper::TakeSession() const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return Session{m_pProtocol, m_pSocket, m_pEvent};
}

uint32_t SocketWrapper::SendCount() const {
  Session ss = TakeSession();
  return ss.socket ? ss.socket->GetSendCount() : 0;
}

bool SocketWrapper::HasSession() const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_pProtocol && m_pSocket;
}

// Returns 1 only when this call installed the session. An existing session gives 0 just as a
// failure does, so callers look at the session itself to tell them apart.
int SocketWrapper::InitSocket(int kind) {
  if (HasSession()) return 0;
  auto protocol = std::make_shared<CWebDAVProtocol>();
  if (!protocol->Init(kind, GetCookie())) {
    ReleaseSession();
    return 0;
  }
  auto socket = std::make_shared<CHPSocket>();
  if (!socket->Attach(this)) {
    ReleaseSession();
    return 0;
  }
  protocol->AppendServiceType(GetProcessUniqueKey());
  // The objects are built without the lock and installed together under it, so another thread sees
  // a complete session or none. The check is repeated because the one at the top was made before
  // the lock was taken.
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_pProtocol || m_pSocket) return 0;  // made meanwhile by another caller
  m_pProtocol = std::move(protocol);
  m_pSocket = std::move(socket);
  m_pEvent = std::make_shared<LegacyWaitEvent>();
  return 1;
}

int SocketWrapper::AppendServiceType(const std::string& text) {
  Session ss = TakeSession();
  if (!ss.protocol) return 0;
  return ss.protocol->AppendServiceType(text) ? 1 : 0;
}

// Ends the connection but keeps the three objects, so the next request can connect again with the
// same session. ReleaseSession is the one that gives the objects up.
void SocketWrapper::StopAndReset() {
  Session ss = TakeSession();
  if (ss.socket) ss.socket->Stop();
  if (ss.protocol) ss.protocol->Reset();
  if (ss.event) ss.event->Reset();
}

// Tries up to count times without a pause between attempts. The result is 1 only for a connection
// made by this call; an already connected socket gives 0 and is left alone.
int SocketWrapper::ConnectServer(const std::u16string& host, int count, int noBodyFlag) {
  Session ss = TakeSession();
  if (!ss.socket) {
    if (ss.protocol) ss.protocol->Reset();
    if (ss.event) ss.event->Reset();
    return 0;
  }
  if (ss.socket->IsConnected()) return 0;
  StopAndReset();
  for (int i = 0; i < count; ++i) {
    if (ss.socket->Connect(host)) {
      if (noBodyFlag == 1 && ss.protocol) ss.protocol->SetNoBodyWithoutLength(1);
      return 1;
    }
  }
  return 0;
}

void SocketWrapper::DisconnectServer() { StopAndReset(); }

// Gives up the whole session. An exchange waiting at that moment wakes with neither a cancel nor a
// reply recorded and ends with -995, unless a close code of -994 was stored.
void SocketWrapper::ReleaseSession() {
  std::shared_ptr<CHPSocket> socket;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // A waiting exchange wakes; it keeps its own reference to the event.
    if (m_pEvent) m_pEvent->Set();
    m_pEvent.reset();
    if (m_pProtocol) m_pProtocol->Reset();
    m_pProtocol.reset();
    socket = std::move(m_pSocket);
  }
  // Stopped outside the lock: the socket's threads may be delivering into OnReceive.
  if (socket) socket->Stop();
}

bool SocketWrapper::IsConnected() const {
  Session ss = TakeSession();
  return ss.socket && ss.socket->IsConnected();
}

std::string SocketWrapper::GetLocalAddress() const {
  Session ss = TakeSession();
  return ss.socket ? ss.socket->GetRememberedLocalAddress() : std::string();
}

void SocketWrapper::CheckLocalAddressChanged(bool& changed) {
  Session ss = TakeSession();
  if (ss.socket) ss.socket->CheckLocalAddressChanged(changed);
}

void SocketWrapper::CancelWait() {
  // Stored before the event is set, so that the woken wait finds the flag and reports a cancel.
  m_bCancel.store(true);
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_pEvent) m_pEvent->Set();
}

void SocketWrapper::OnClose(int32_t code) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // Stored before the signal for the same reason: the woken exchange reads it to choose its return
  // code.
  m_nCloseCode.store(code);
  if (m_pEvent) m_pEvent->Set();
}

std::u16string SocketWrapper::LastNoticePath() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_strNoticePath;
}

// Handles one message from the socket under the session lock. Server notices are dealt with first;
// other data is parsed as the reply to m_pCommand and written into m_pResult and m_status, and
// then the waiting exchange is woken.
void SocketWrapper::OnReceive(const char* answer, int32_t length) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_pProtocol) return;
  // The length test comes first so that the comparison cannot read past a shorter message.
  if (length >= 6 && std::memcmp(answer, "NOTIFY", 6) == 0) {
    int32_t pos = 0;
    CWebDAVParser notice;
    if (notice.ParseHeader(answer, length, &pos) == kParseHeaderComplete && notice.IsNotice()) {
      // A notice with an empty path is a kick-out; any other path is kept for LastNoticePath.
      if (notice.NoticePathLength() == 0) {
        m_bKickedOut.store(true);
        Log(LogLevelWarning, u"NOTIFY kick-out from the server");
      } else {
        m_strNoticePath = notice.NoticePath();
        Log(LogLevelInfo, u"NOTIFY " + m_strNoticePath);
      }
      // Leaves without touching the event, since a notice is no answer to the command that may be
      // waiting.
      return;
    }
  }
  // The exchange sets this once its wait is over. Such a late reply is not interpreted, so it
  // cannot change the result or status of a finished exchange.
  if (m_nNoWait.load() != 0) {
    Log(LogLevelWarning, u"when receive data, already no wait");
  } else {
    int32_t pos = 0;
    int32_t result = m_pProtocol->ParseResponseData(answer, length, &pos);
    if (result == kParseReplyComplete) {
      if (!m_pCommand) {
        Log(LogLevelWarning, u"m_pWebDavCommand is nullptr");
      } else {
        int32_t code = m_pProtocol->InterpretCommandResponse(m_pCommand.get(), m_pResult, &m_status);
        if (code != 0) {
          Log(LogLevelError, plat::WFormat(u"InterpretCommandResponse failed(%d)", code));
        } else {
          Log(LogLevelInfo, u"GetProtocol succeed");
          // The server will close this connection, so the next exchange is told to start on a new
          // one.
          if (m_pProtocol->IsConnectionClose()) m_nSessionClose.exchange(1);
        }
      }
    }
  }
  m_pProtocol->ResetParser();
  if (m_pEvent) {
    Log(LogLevelInfo, u"Signal m_hTransaction");
    // Marked before the event is set; a wake without this mark counts as a lost connection or a
    // released session.
    m_nReplyReceived.exchange(1);
    m_pEvent->Set();
  }
}

// ---- exchanges ----------------------------------------------------------------------------------

bool SocketWrapper::IsRetryType(int32_t type) {
  switch (type) {
    case 17: case 29: case 36: case 43: case 50: case 77: case 177: case 178: case 301: case 410: case 411:
      return true;
    default:
      return false;
  }
}

// Repeats listed command types after a transport failure, up to four more times, which makes five
// attempts at most. Only the returned code counts: a server refusal in r->code with a return of 0
// is not repeated.
int32_t SocketWrapper::ProcessWithRetry(const std::shared_ptr<HttpCommandGenerator>& command, void* record,
                                        stRESULT_HEADER* r, stWEBDAV_ERROR_INFO* s, int32_t timeoutMs, int wait) {
  int32_t code = _ProcessProtocol(command, record, r, s, timeoutMs, wait);
  if (code != 0 && IsRetryType(command->GetCommandType())) {
    for (int i = 0; i < 4 && code != 0; ++i) {
      // Each repeat starts from a stopped socket and a cleared parser, so that _RequestProtocol
      // connects afresh.
      StopAndReset();
      code = _ProcessProtocol(command, record, r, s, timeoutMs, wait);
    }
    if (code != 0)
      Log(LogLevelError, plat::WFormat(u"[%s] retry result not succeed,sendcount(%d) iretry(%d)",
                                       GetCommandName(command->GetCommandType()),
                                       static_cast<int>(SendCount()), 4));
  }
  return code;
}

// Runs one exchange: prepares the shared state, sends through _RequestProtocol, waits for
// OnReceive to signal, then reports the outcome. A return of 0 after a wait means that a reply
// arrived; whether the server accepted the command is in r->code and s->status. Negative codes are
// failures on this side or of the connection.
int32_t SocketWrapper::_ProcessProtocol(const std::shared_ptr<HttpCommandGenerator>& command, void* record,
                                        stRESULT_HEADER* r, stWEBDAV_ERROR_INFO* s, int32_t timeoutMs, int wait) {
  const int32_t type = command->GetCommandType();
  const char16_t* name = GetCommandName(type);
  if (!HasSession()) InitSocket(1);
  // This exchange's references: a ReleaseSession meanwhile ends the wait
  // below, and nothing is used after it was freed.
  Session ss = TakeSession();
  if (!ss.socket || !ss.socket->IsConnected() || m_nSessionClose.load() == 1) {
    // With m_bUploadStart at 0 this call carries only a further piece of a request whose head went
    // out earlier on the lost connection.
    if ((type == cmdUpload || type == cmdDoParallelUpload) && m_bUploadStart == 0) {
      Log(LogLevelError, u"upload file disconnect");
      return -995;  // a data-only call cannot continue its request on a new connection
    }
    StopAndReset();
  }
  m_nSessionClose.exchange(0);
  {
    // Published before the request is sent, because OnReceive runs on another thread and needs the
    // command and result as soon as the answer comes. The lock keeps it from seeing a half-changed
    // set.
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_pCommand = command;
    m_pResult = r;
    m_status = stWEBDAV_ERROR_INFO{};
    // Starts as 200 so that the error check further down stays quiet unless the reply changes the
    // status.
    m_status.status = 200;
  }
  if (m_pController) m_pController->SetCurrentCommand(command);
  // These flags have to be cleared before sending. A fast reply can arrive while _RequestProtocol
  // is still running, and clearing them afterwards would wipe out its mark.
  m_nReplyReceived.exchange(0);
  m_nNoWait.exchange(0);
  m_bCancel.store(false);
  m_nCloseCode.store(0);
  // A reply that came after an earlier wait ended must not wake this one.
  if (ss.event) ss.event->Reset();

  std::string action;
  int32_t code = _RequestProtocol(command, record, action);
  if (code != 0) {
    Log(LogLevelError, plat::WFormat(u"[cmd:%s]_RequestProtocol failed(%d)->begain to close socket", name, code));
  } else if (wait == 0) {
    // Without a wait the call ends once the data is handed to the socket, as for upload pieces
    // that are followed by more.
    if (type != cmdUpload && type != cmdDoParallelUpload) Log(LogLevelInfo, u"bSync is FALSE");
  } else {
    const bool upload = type == cmdUpload || type == cmdDoParallelUpload;
    // A negative timeout becomes 0. Cast directly, -1 would turn into 0xFFFFFFFF, which the event
    // takes as an endless wait.
    const uint32_t waitMs = upload ? kUploadReplyWaitMs : static_cast<uint32_t>(timeoutMs < 0 ? 0 : timeoutMs);
    int counter = 0;
    for (;;) {
      int w = ss.event ? ss.event->Wait(waitMs) : 0;
      if (w == 1) {
        Log(LogLevelError, plat::WFormat(u"WaitForSingleObject timeout,request cmd[%s]", name));
        Log(LogLevelError, plat::WFormat(u"[TIMEOUT][cmd:%s]  Time is over,userCount(%d)", name,
                                         static_cast<int>(ss.socket ? ss.socket->GetSendCount() : 0)));
        if (ss.socket && ss.socket->GetModeFlag()) {
          Log(LogLevelError, u"when prepare quit wait,receive data already handling");
          // While the socket reports this flag, the counter goes back to 1 and then to 2, so
          // waiting continues. The first timeout with the flag clear raises it to 3 and ends the
          // wait.
          counter = 1;
        }
        // Three timeouts in a row are needed to give up: with a timeout of 10,000 ms, -996 comes
        // after about 30 seconds.
        if (++counter < 3) continue;
        code = -996;
      } else if (m_bCancel.load()) {
        // A cancel is looked at before the reply mark, so it wins even when an answer has arrived
        // as well.
        code = -995;
      } else {
        Log(LogLevelInfo, u"m_hTransaction has been signaled okay");
        if (m_nReplyReceived.load()) {
          // OnReceive writes m_status under the same lock, so the copy cannot be mixed from two
          // replies.
          std::lock_guard<std::recursive_mutex> g(m_lock);
          if (s) *s = m_status;
          code = 0;
        } else {
          Log(LogLevelError, u"wait event signal, but no response data trigger, no response data");
          // Only the close code -994 is passed on; all other wakes without a reply are reported as
          // -995.
          code = m_nCloseCode.load() == -994 ? -994 : -995;
        }
      }
      break;
    }
    {
      std::lock_guard<std::recursive_mutex> g(m_lock);
      // From here on OnReceive treats incoming data as late.
      m_nNoWait.exchange(1);
    }
    // After a failed wait the connection may still owe an answer, so it is not kept for the next
    // command.
    if (code != 0) StopAndReset();
  }
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // The record belongs to the caller and may be gone after the return, so the pointer must not
    // outlive the exchange.
    m_pResult = nullptr;
  }
  if (r) {
    int32_t reqLen = -1;
    if (ss.protocol) ss.protocol->GetRequestBuffer(&reqLen);
    if (code != 0) {
      Log(LogLevelError, plat::WFormat(u"[cmd:%s]Return code(%d),usedCount(%d) Action[%d]:%s", name, code,
                                       static_cast<int>(ss.socket ? ss.socket->GetSendCount() : 0), reqLen,
                                       Loggable(action).c_str()));
    } else if (wait == 1 && (r->code != 0 || m_status.status != 200)) {
      if (s)
        Log(LogLevelError, plat::WFormat(u"[cmd:%s]_ProcessProtocol->httpErr(%d:%s) ResultErr(%d:%s),Action[%d]=%s ",
                                         name, s->status, s->reason, r->code, r->message, 0, Loggable(action).c_str()));
      else
        Log(LogLevelError, plat::WFormat(u"[cmd:%s]_ProcessProtocol->ResultErr(%d:%s),Action[%d]=%s ", name, r->code,
                                         r->message, 0, Loggable(action).c_str()));
    }
    if (m_pController) m_pController->SetLastErrorCodes(code, s ? s->status : 0, r->code);
    m_nLastResultCode = r->code;
    if (r->code == 5202 && IsAccessRestrictionType(type, true)) {
      // The text taken from the message is saved before the window is notified, so it is already
      // in place when the window reacts.
      SaveRestrictIp(TextAfterLastColonTrimmed(r->message));
      PostAccessRestrictionToMainWindow(1);
    }
  }
  const bool storage = IsStorageHostType(type);
  const int32_t last = m_nLastResultCode;
  // Codes 2003 and 1998 count for every type, 2001 only for types outside the storage hosts and
  // 2002 only for those on them. A 2001 answer to a storage command therefore raises no callback.
  if (last == 2003 || last == 1998 || (last == 2001 && !storage) || (last == 2002 && storage)) {
    Log(LogLevelWarning, plat::WFormat(u"Notify session been close MigrateHandling,API(%d),Code(%d)", type, last));
    if (m_pController) m_pController->RaiseCallbackEvent(last);
  }
  std::string session;
  // The tests run from left to right, so for storage types and the ACL check the cookie is not
  // even taken from the protocol.
  if (!storage && type != cmdAclCheck && ss.protocol && ss.protocol->TakeSessionCookie(session) && m_pController)
    m_pController->UpdateCookie(Utf8ToWide(session));
  return code;
}

// Builds and sends one request without waiting for its answer. Returns 0 when sent, -1 without a
// session or upload record, -986 when the request cannot be built, -1000 when connecting fails,
// -998 for a failed upload send and -999 for a failed send of another type. The request text comes
// back in action for the caller's log lines.
int32_t SocketWrapper::_RequestProtocol(const std::shared_ptr<HttpCommandGenerator>& command, void* record,
                                        std::string& action) {
  const int32_t type = command->GetCommandType();
  const char16_t* name = GetCommandName(type);
  Session ss = TakeSession();
  CWebDAVProtocol* protocol = ss.protocol.get();
  CHPSocket* socket = ss.socket.get();
  if (!protocol || !socket) {
    Log(LogLevelError, plat::WFormat(u"[cmd:%s]m_pWebDAVProtocol or m_pWebDAVSocket is null", name));
    return -1;
  }
  protocol->ClearRequest();
  // Set again for each request, as the cookie may have changed since InitSocket.
  protocol->SetCookie(GetCookie());
  if (protocol->MakeProtocol(command.get()) == 0) {
    Log(LogLevelError, plat::WFormat(u"[cmd:%s]m_pWebDAVProtocol->MakeProtocol failed", name));
    return -986;
  }
  int32_t length = 0;
  const char* text = protocol->GetRequestBuffer(&length);
  action.assign(text ? text : "", static_cast<size_t>(length));
  if (!socket->IsConnected()) {
    std::u16string host = command->GetHost();
    if (!socket->Connect(host)) {
      Log(LogLevelError,
          plat::WFormat(u"[%s]_RequestProtocol->socket is not alive->Init socket error!,Host:%s", name, host.c_str()));
      return -1000;
    }
  }
  std::u16string begin = GetLocalTimeText(2);

  // The upload types: the head (when this call sends one), then the piece
  // straight from the caller's buffer.
  auto sendUpload = [&](int32_t requestHead, const uint8_t* data, int32_t partLength, std::string& headOut,
                        std::u16string& sendTimeOut, const std::string& storedHead,
                        const std::u16string& storedTime) -> int32_t {
    std::u16string lastSend;
    // For a piece without a head, the request text built above is not sent; only the data goes
    // out, continuing the earlier request.
    if (!action.empty() && requestHead) {
      if (socket->Send(action.data(), static_cast<int32_t>(action.size())) != static_cast<int32_t>(action.size())) {
        Log(LogLevelError, plat::WFormat(u"[%s]Send header fail[errCode=%d,bufSize=%d] %s", name,
                                         socket->GetLastErrorCode(), partLength, Loggable(action).c_str()));
        return -998;
      }
    }
    if (requestHead) {
      // Given back through the result record, so the caller can supply it again with later pieces.
      headOut = action;
      lastSend = GetLocalTimeText(2);
    } else {
      // A later piece takes over the head and time stored in its record, so that a failure is
      // logged with the request it belongs to.
      action = storedHead;
      lastSend = storedTime;
    }
    // An empty piece sends nothing and leaves the last send time unchanged.
    if (partLength > 0) {
      if (socket->Send(reinterpret_cast<const char*>(data), partLength) < 0) {
        Log(LogLevelError,
            plat::WFormat(u"[%s]Send data fail,SOID(%lld),[errCode=%d,bufSize=%d,lastSuccessTime=%s,curBegin=%s] %s",
                          name, static_cast<long long>(socket->GetConnectionId()), socket->GetLastErrorCode(),
                          partLength, lastSend.c_str(), begin.c_str(), Loggable(action).c_str()));
        return -998;
      }
      sendTimeOut = GetLocalTimeText(2);
    }
    return 0;
  };

  if (type == cmdUpload) {
    auto* p = static_cast<stMOVE_PARAM*>(record);
    // The header pointer is viewed as the full upload result, so whoever starts an upload must
    // pass a stFILE_ACTION_RESULT and not a bare stRESULT_HEADER.
    auto* res = reinterpret_cast<stFILE_ACTION_RESULT*>(m_pResult);
    if (!p) return -1;
    // Stand in for the output fields when there is no result record.
    std::string headSink;
    std::u16string timeSink;
    return sendUpload(p->requestHead, p->partData, p->partLength, res ? res->requestHead : headSink,
                      res ? res->lastSendTime : timeSink, p->storedRequestHead, p->lastSendTime);
  }
  if (type == cmdDoParallelUpload) {
    auto* q = static_cast<stPARALLEL_PART_PARAM*>(record);
    // The same rule holds here with stPARALLEL_PART_RESULT.
    auto* res = reinterpret_cast<stPARALLEL_PART_RESULT*>(m_pResult);
    if (!q) return -1;
    std::string headSink;
    std::u16string timeSink;
    return sendUpload(q->requestHead, q->partData, q->partLength, res ? res->requestHead : headSink,
                      res ? res->lastSendTime : timeSink, q->storedRequestHead, q->lastSendTime);
  }
  if (socket->Send(action.data(), static_cast<int32_t>(action.size())) < 0) {
    Log(LogLevelError, plat::WFormat(u"[%s]Send buffer data failed,[%u]buffer[%d]:%s,SOID(%lld)", name,
                                     static_cast<uint32_t>(socket->GetLastErrorCode()), length,
                                     Loggable(action).c_str(), static_cast<long long>(socket->GetConnectionId())));
    return -999;
  }
  return 0;
}

// ---- runners ------------------------------------------------------------------------------------

int32_t SocketWrapper::RunCreateFolder(stCREATE_FOLDER_PARAM* p, stRESULT_HEADER* r, stWEBDAV_ERROR_INFO* s,
                                       int32_t timeoutMs) {
  // The runners share this pattern: a missing record or a URL that cannot be made gives -1 before
  // anything is sent; otherwise the command goes through ProcessWithRetry. The command is built on
  // p, so p has to stay valid during the call.
  if (!p || !r) return -1;
  auto c = std::make_shared<WdCreateFolder>(p);
  c->SetLocation(p->parentKey, p->path);
  if (!c->MakeUrl()) return -1;
  return ProcessWithRetry(c, p, r, s, timeoutMs, 1);
}

int32_t SocketWrapper::RunDelete(stMOVE_PARAM* p, stRESULT_HEADER* r, stWEBDAV_ERROR_INFO* s, int32_t timeoutMs) {
  if (!p || !r) return -1;
  auto c = std::make_shared<WdDelete>(p);
  c->SetLocation(p->resourceKey, p->name);
  if (!c->MakeUrl()) return -1;
  return ProcessWithRetry(c, p, r, s, timeoutMs, 1);
}

int32_t SocketWrapper::RunMove(stMOVE_PARAM* p, stRESULT_HEADER* r, stWEBDAV_ERROR_INFO* s, int32_t timeoutMs) {
  if (!p || !r) return -1;
  auto c = std::make_shared<WdMove>(p);
  c->SetLocation(p->parentKey, p->locationPath);
  if (!c->MakeUrl()) return -1;
  return ProcessWithRetry(c, p, r, s, timeoutMs, 1);
}

int32_t SocketWrapper::RunGetFileSize(stFILE_SIZE_PARAM* p, stRESULT_HEADER* r, stWEBDAV_ERROR_INFO* s,
                                      int32_t timeoutMs) {
  if (!p || !r || p->resourceKeys.empty()) return -1;
  int32_t code = -1;
  // Up to three rounds, each with a newly built command, ending at the first return of 0. They
  // come on top of any repeats made by ProcessWithRetry.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto c = std::make_shared<WdGetFileSize>(p);
    std::vector<std::u16string> keys;
    c->SetLocation(u"", p->path);
    c->MakeUrl();
    code = ProcessWithRetry(c, p, r, s, timeoutMs, 1);
    if (code == 0) break;
  }
  return code;
}

int32_t SocketWrapper::RunCheckParallelUpload(stPARALLEL_CHECK_PARAM* p, stRESULT_HEADER* r, stWEBDAV_ERROR_INFO* s,
                                              int32_t timeoutMs) {
  if (!p || !r) return -1;
  auto c = std::make_shared<WdCheckParallelUpload>(p);
  c->SetLocation(p->parentKey, p->path);
  if (!c->MakeUrl()) return -1;
  return ProcessWithRetry(c, p, r, s, timeoutMs, 1);
}

int32_t SocketWrapper::RunDoParallelUpload(stPARALLEL_PART_PARAM* p, stRESULT_HEADER* r, stWEBDAV_ERROR_INFO* s,
                                           int32_t timeoutMs) {
  if (!p || !r) return -1;
  auto c = std::make_shared<WdDoParallelUpload>(p);
  c->SetLocation(p->parentKey, p->path);
  if (!c->MakeUrl()) return -1;
  // Tells _ProcessProtocol whether this piece opens its request and may therefore use a new
  // connection.
  m_bUploadStart = p->requestHead ? 1 : 0;
  return ProcessWithRetry(c, p, r, s, timeoutMs, p->waitForReply);
}

int32_t SocketWrapper::RunParallelUploadRelease(stPARALLEL_RELEASE_PARAM* p, stRESULT_HEADER* r,
                                                stWEBDAV_ERROR_INFO* s, int32_t timeoutMs) {
  if (!p || !r) return -1;
  auto c = std::make_shared<WdParallelUploadRelease>(p);
  if (!c->MakeUrl()) return -1;
  return ProcessWithRetry(c, p, r, s, timeoutMs, 1);
}

int32_t SocketWrapper::RunUpload(stMOVE_PARAM* p, stRESULT_HEADER* r, stWEBDAV_ERROR_INFO* s, int32_t timeoutMs) {
  if (!p || !r) return -1;
  auto* res = reinterpret_cast<stFILE_ACTION_RESULT*>(r);
  // The first piece and every part request are checked with the server before data is sent. For a
  // 100-byte file sent at offsets 0 and 60 with partRequest 0, the first call checks and starts
  // the request, while the second goes straight to the data.
  if ((p->offset == 0 && p->fileSize >= 0) || p->partRequest == 1) {
    // Changes the caller's record, and so also lets a part request past the marker test below.
    if (p->partRequest == 1) p->overwrite = 1;
    auto check = std::make_shared<WdCheckUpload>(p);
    check->SetLocation(p->parentKey, p->locationPath);
    int32_t code = check->MakeUrl() ? ProcessWithRetry(check, p, r, s, timeoutMs, 1) : -1;
    // The return can be 0 although the server refused, so callers must look at r->code too. No
    // data has been sent in that case.
    if (code != 0 || r->code != 0) {
      Log(LogLevelError, plat::WFormat(u"(%s)Check upload-> nRet(%d) BodyResult[%d:%s]", GetCommandName(17), code,
                                       r->code, r->message));
      return code;
    }
    // A nonzero marker from the check stops the upload with -983 unless overwriting was requested.
    if (res->marker != 0 && p->partRequest == 0 && p->overwrite == 0) return -983;
    if (p->offset == 0 && p->fileSize >= 0) m_bUploadStart = 1;
  } else {
    m_bUploadStart = 0;
  }
  auto upload = std::make_shared<WdUpload>(p);
  upload->SetLocation(p->resourceKey, p->locationPath);
  if (!upload->MakeUrl()) return -1;
  upload->TurnIntoUpload();
  int32_t code = ProcessWithRetry(upload, p, r, s, timeoutMs, p->waitForReply);
  // Called after both success and failure of the upload exchange, but not on the earlier returns
  // above.
  CVeskMessageBatch::GetInstance().MergeSecondList(code != 0);
  return code;
}
