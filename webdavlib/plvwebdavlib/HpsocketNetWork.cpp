#include "HpsocketNetWork.h"

#include <chrono>

#include "PathUtil.h"
#include "RequestProcessor.h"
#include "TextConvert.h"
#include "plat/text.h"

namespace {

RequestProcessor* ProcessorOf(NetWorkCallbackHandler* target) { return dynamic_cast<RequestProcessor*>(target); }

}  // namespace

HpsocketNetWork::HpsocketNetWork() { m_socket.SetConnectWait(5000); }

HpsocketNetWork::~HpsocketNetWork() {
  // The socket's close event calls back into this object: stop it while
  // every member still exists.
  std::lock_guard<std::mutex> s(m_socketLock);
  m_socket.Stop();
  m_downloadFile.Close();
}

bool HpsocketNetWork::Connect(const std::string& host) {
  {
    std::lock_guard<std::mutex> s(m_socketLock);
    {
      std::lock_guard<std::mutex> l(m_lock);
      if (m_bAborted) return false;
    }
    m_socket.CreateClient(this);
  }
  // The handshake wait runs without the socket lock, so that an Abort meanwhile
  // stops the client at once; a stop before the client started is found by
  // the next header or body through the mark.
  bool ok = m_socket.ResetAndConnect(Utf8ToWide(host));
  std::lock_guard<std::mutex> l(m_lock);
  m_nRemaining = 0;
  return ok && !m_bAborted;
}

bool HpsocketNetWork::IsConnected() { return m_socket.IsConnected(); }

void HpsocketNetWork::SendHeader(const RequestHead& head) {
  {
    std::lock_guard<std::mutex> l(m_lock);
    if (m_nRemaining > 0) return;  // an upload is still being sent on this connection
    m_bAnswered = false;
    m_bBodyDone = false;
    m_bClosedEarly = false;
    m_nCloseCode = 0;
    // A Close from another thread from here on ends the wait for the
    // answer; a stop for good or a close since the connect left nothing to
    // send on. None of them waits for the socket's own close event (which is
    // not delivered before a connection's first send).
    m_nClosesAtHeader = m_nCloses;
    m_bNoConnection = m_bAborted || !m_socket.IsConnected();
    if (m_bAborted) {
      m_nAnswerTimeout = head.timeoutMs;
      m_nRemaining = head.totalStreamLength;
      return;
    }
  }
  std::string text = head.method + " https://" + head.host + head.path + " HTTP/1.1\r\n";
  if (head.sendHeaders) {
    for (const std::string& line : head.headerLines) {
      text += line;
      text += "\r\n";
    }
    text += "\r\n";
  }
  // Where the answer's body goes is set before the request leaves: the I/O
  // thread may deliver an answer as soon as the header is out.
  {
    std::lock_guard<std::mutex> d(m_deliverLock);
    m_bDeliver = true;
  }
  m_downloadFile.Close();
  m_bWriteToFile = false;
  if (!head.downloadFilePath.empty()) {
    std::u16string p = ToShortPathName(head.downloadFilePath);
    m_downloadFile = plat::File::Open(p.empty() ? head.downloadFilePath : p, plat::faccess::kGenericWrite,
                                      plat::fshare::kNone, plat::fdisp::kCreateAlways, plat::fattr::kNormal);
    m_bWriteToFile = true;
  }
  m_socket.Send(text.data(), static_cast<int32_t>(text.size()));
  {
    std::lock_guard<std::mutex> l(m_lock);
    m_nAnswerTimeout = head.timeoutMs;
    m_nRemaining = head.totalStreamLength;
  }
}

bool HpsocketNetWork::SendData(const uint8_t* body, uint32_t length) { return SendSharedData(nullptr, body, length); }

bool HpsocketNetWork::SendSharedData(const std::shared_ptr<const void>& owner, const uint8_t* body, uint32_t length) {
  // The piece goes out without the lock: the socket's I/O thread both sends
  // and delivers answers, and an early answer (a refusal while the upload is
  // still going) must not wait for this thread while it waits for the queue.
  int32_t sendResult = 0;
  bool aborted = false;
  {
    std::lock_guard<std::mutex> l(m_lock);
    aborted = m_bAborted;
  }
  if (aborted)
    sendResult = -1;
  else if (length > 0)
    sendResult = m_socket.Send(reinterpret_cast<const char*>(body), static_cast<int32_t>(length), owner);
  std::unique_lock<std::mutex> l(m_lock);
  m_nRemaining -= static_cast<int64_t>(length);
  if (m_nRemaining <= 0) {
    bool answered = true;
    if (m_nAnswerTimeout > 0)
      answered = m_cvAnswer.wait_for(l, std::chrono::milliseconds(m_nAnswerTimeout),
                                     [this] { return AnswerWaitOver(); });
    else
      m_cvAnswer.wait(l, [this] { return AnswerWaitOver(); });
    // An answer that came whole before the abort or close stands.
    if ((m_bAborted || m_bNoConnection || m_nCloses != m_nClosesAtHeader) && !m_bBodyDone) {
      answered = true;
      m_bClosedEarly = true;
    }
    l.unlock();
    {
      // No answer is handed on from here: one still being handed on ends first.
      std::lock_guard<std::mutex> d(m_deliverLock);
      m_bDeliver = false;
    }
    l.lock();
    const bool closedEarly = m_bClosedEarly;
    const int32_t closeCode = m_nCloseCode;
    l.unlock();
    // The outcome is recorded here, on the caller's side of the exchange.
    RequestProcessor* p = ProcessorOf(m_pCallback);
    if (!answered) {
      if (p) p->GetErrorInfo().SetSocketError(-996, "ErrSocketRecvTimeout");
      std::lock_guard<std::mutex> s(m_socketLock);
      m_socket.Stop();
    } else if (m_socket.AnswerTooLarge()) {
      if (p) p->GetErrorInfo().SetSocketError(kSockErrAnswerTooLarge, "ErrSocketRecvTooLarge");
    } else if (closedEarly) {
      if (p) {
        if (closeCode != 0 && closeCode != 13) {
          if (std::shared_ptr<LogHandler> log = p->GetLogHandler())
            log->WriteLogA(8, plat::Format("Socket Closed %d\n", closeCode));
        }
        p->GetErrorInfo().SetSocketError(-995, "ErrSocketDisconnect");
      }
    }
    l.lock();
  }
  l.unlock();
  if (m_downloadFile.valid()) {
    m_downloadFile.Flush();
    m_downloadFile.Close();
  }
  return sendResult >= 0;
}

void HpsocketNetWork::Close() {
  {
    std::lock_guard<std::mutex> s(m_socketLock);
    m_socket.Stop();
  }
  std::lock_guard<std::mutex> l(m_lock);
  m_nRemaining = 0;
  ++m_nCloses;
  m_cvAnswer.notify_all();
}

void HpsocketNetWork::Abort() {
  {
    std::lock_guard<std::mutex> l(m_lock);
    m_bAborted = true;
    m_cvAnswer.notify_all();
  }
  // A body waiting for room in the send queue sees the connection end.
  std::lock_guard<std::mutex> s(m_socketLock);
  m_socket.Stop();
}

void HpsocketNetWork::OnSocketHeader(const char* data, int32_t length) {
  std::lock_guard<std::mutex> d(m_deliverLock);
  if (m_bDeliver && m_pCallback) m_pCallback->OnHeader(data, length);
}

void HpsocketNetWork::OnSocketBody(const char* data, int32_t length) {
  std::lock_guard<std::mutex> d(m_deliverLock);
  if (!m_bDeliver) return;  // the exchange gave up waiting: nobody reads it
  if (m_bWriteToFile) {
    if (m_downloadFile.valid() && length > 0) {
      uint32_t written = 0;
      m_downloadFile.Write(data, static_cast<uint32_t>(length), &written);
    }
  } else if (m_pCallback) {
    m_pCallback->OnBody(data, length);
  }
  std::lock_guard<std::mutex> l(m_lock);
  m_bBodyDone = true;
  m_bAnswered = true;
  m_cvAnswer.notify_all();
}

// On the socket's I/O thread: only noted here; SendData judges it.
void HpsocketNetWork::OnSocketClose(int32_t code) {
  std::lock_guard<std::mutex> l(m_lock);
  if (!m_bBodyDone) {
    m_bClosedEarly = true;
    m_nCloseCode = code;
  }
  m_bAnswered = true;
  m_cvAnswer.notify_all();
}
