/*
 * Runs one TLS client connection: it connects directly or through the configured proxy, sends
 * request bytes and cuts the received bytes into HTTP answers for the callback. CreateClient has
 * to come first, since Connect and CheckProxy refuse to work without a client and its connect
 * event. Both start the client and then block on that event, which OnHandshake and OnClose set,
 * while m_nConnected tells the two outcomes apart. OnReceive appends to m_recvBuffer and
 * ReadAnswer steps m_nReaderState through header lines (0), chunk size (1), chunk data (2) and
 * counted body (3). OnHeader and OnBody run inside that receive event.
 */
#include "HPSocketNew.h"


#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "LegacyServices.h"
#include "TextConvert.h"
#include "plat/process.h"
#include "TimeUtil.h"
#include "VeskLogger.h"
#include "WebdavModuleState.h"

// Turns left for remembering a local address. RememberLocalAddressOnce takes one turn per call
// while the count is above zero, so starting from 1 the first successful Connect gets it.
std::atomic<int> webdav_state::g_rememberCounter{1};

namespace {

using webdav_state::g_rememberCounter;


constexpr int64_t kSendQueueMark = 0xA00000;  // 10 MiB

std::u16string W(const std::string& s) { return Utf8ToWide(s); }

// Text without leading digits gives 0, and so does a number above 65535: "70000" would otherwise
// wrap to 4464 in the cast.
uint16_t PortOf(const std::string& text) {
  if (text.empty()) return 0;
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  return v > 65535 ? 0 : static_cast<uint16_t>(v);
}

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// through untouched.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// The flag stays set until Reset, so a handshake that finishes before the caller reaches Wait is
// not lost.
void SocketConnectEvent::Set() {
  std::lock_guard<std::mutex> l(m_mu);
  m_bSet = true;
  m_cv.notify_all();
}

void SocketConnectEvent::Reset() {
  std::lock_guard<std::mutex> l(m_mu);
  m_bSet = false;
}

// Returns true at once if the flag is already set, false if ms pass without it. The predicate
// absorbs spurious wake-ups, and the flag is not cleared by a successful wait.
bool SocketConnectEvent::Wait(uint32_t ms) {
  std::unique_lock<std::mutex> l(m_mu);
  return m_cv.wait_for(l, std::chrono::milliseconds(ms), [this] { return m_bSet; });
}

CHPSocketNew::CHPSocketNew() = default;

CHPSocketNew::~CHPSocketNew() {
  // The client reports its events to this object, so it is stopped while the members still exist.
  // A close event raised here runs this class's OnClose; a derived class that wants its own
  // override to run must stop the client in its own destructor.
  if (m_pClient) m_pClient->Stop();
  m_nLastError = 0;
  m_nReaderState = 0;
  m_nBodyMode = 0;
  m_pClient.reset();
}

void CHPSocketNew::ReleaseClient() {
  // The client goes before the connect event, because OnClose, which Stop may trigger, still uses
  // that event.
  if (m_pClient) {
    m_pClient->Stop();
    m_pClient.reset();
  }
  m_pConnectEvent.reset();
  m_nConnected.exchange(0);
}

// Replaces any earlier client. The callback is kept as a plain pointer and not owned, so it must
// outlive its use here; null is allowed and simply means nobody is told. m_nLastError stays -1
// unless the whole setup succeeds.
bool CHPSocketNew::CreateClient(CSocketCallbackNew* callback) {
  ReleaseClient();
  m_pCallback = callback;
  m_nLastError = -1;
  m_pConnectEvent = std::make_unique<SocketConnectEvent>();
  m_pClient = std::make_unique<plat::tls::Client>(this);
  if (!m_pClient) {
    CVeskLogger::GetInstance().WarningF(u"HPSocket create ssl client fails");
    return false;
  }
  m_pClient->CleanupSslContext();
  if (!m_pClient->SetupSslContext(plat::tls::VerifyMode::Peer)) {
    CVeskLogger::GetInstance().WarningF(u"HPSocket setup ssl context fails");
    return false;
  }
  m_nLastError = 0;
  return true;
}

// Drops a half-read answer and returns to waiting for a header line; without this, leftover bytes
// would be read as the start of the next connection's first answer.
void CHPSocketNew::ResetReader() {
  m_recvBuffer.clear();
  m_nRecvPos = 0;
  m_nScanned = 0;
  m_strChunk.clear();
  m_strBody.clear();
  m_strHeader.clear();
  m_nContentLength = 0;
  m_nBodyMode = 0;
  m_nReaderState = 0;
  m_nChunkSize = 0;
  m_bSkipTrailer = false;
  m_bAnswerTooLarge.store(false);
}

void CHPSocketNew::RefuseAnswer() {
  CVeskLogger::GetInstance().WarningF(u"HPSocket answer larger than %lld bytes, connection stopped",
                                      static_cast<long long>(kMaxAnswerBytes));
  // ResetReader lowers the too-large flag, so the flag is raised only after it; raised before
  // Stop, it also makes OnReceive ignore bytes that still arrive. Emptying the buffer leaves
  // ReadAnswer, which may be running above this call, nothing more to read.
  ResetReader();
  m_recvBuffer.shrink_to_fit();
  m_bAnswerTooLarge.store(true);
  if (m_pClient) m_pClient->Stop();
}

bool CHPSocketNew::ResetAndConnect(const std::u16string& host) {
  ResetReader();
  return Connect(host);
}

bool CHPSocketNew::Connect(const std::u16string& host) {
  // Every failing path below leaves -1000 as the last error; only a completed handshake sets 0.
  m_nLastError = -1000;
  m_nSendCount = 0;
  if (!m_pClient || !m_pConnectEvent) {
    CVeskLogger::GetInstance().WarningF(u"HPSocket connect, client is null");
    return false;
  }
  // Cleared before the start, since the handshake may finish before Wait is reached; clearing
  // later could erase that signal and turn a good connection into a timeout.
  m_pConnectEvent->Reset();
  m_pClient->SetConnectTimeout(static_cast<int>(m_nConnectWait));
  std::string host8 = WideToUtf8(host);

  CProxyConfig& proxy = CProxyConfig::GetInstance();
  ProxyServerType kind = kProxyTypeNone;
  ProxyServerInfo entry;
  // The proxy is used only when enabled and when its current entry is HTTP or SOCKS5; otherwise
  // the connection is direct. With a proxy the real host goes in as the destination, because
  // StartViaProxy receives the proxy's own address.
  if (proxy.IsEnabled() && proxy.GetCurrent(kind, entry) && (kind == kProxyTypeHttp || kind == kProxyTypeSocks5)) {
    m_pClient->SetProxyDestination(host8, kServicePort);
    m_pClient->SetProxyKind(kind == kProxyTypeHttp ? plat::tls::ProxyKind::Http : plat::tls::ProxyKind::Socks5,
                            entry.username, entry.password);
    if (!m_pClient->StartViaProxy(entry.host, PortOf(entry.port))) {
      CVeskLogger::GetInstance().WarningF(u"HPSocket by proxy start fails, %d %s", m_pClient->LastErrorCode(),
                                          W(m_pClient->LastErrorDesc()).c_str());
      return false;
    }
  } else if (!m_pClient->Start(host8, kServicePort)) {
    CVeskLogger::GetInstance().WarningF(u"HPSocket start fails, %d %s", m_pClient->LastErrorCode(),
                                        W(m_pClient->LastErrorDesc()).c_str());
    return false;
  }
  if (!m_pConnectEvent->Wait(m_nConnectWait)) {
    CVeskLogger::GetInstance().WarningF(u"HPSocket connect timeout");
    // A handshake that completes after the wait must not leave a connection
    // the caller believes failed.
    m_pClient->Stop();
    m_nConnected.exchange(0);
    return false;
  }
  // OnClose sets the same event, so waking up does not prove success: a connection refused during
  // the handshake ends here.
  if (m_nConnected.load() == 0) return false;
  RememberLocalAddressOnce();
  PublishLocalAddress();
  m_nLastError = 0;
  return true;
}

// Returns length on success and -1 otherwise, never a partial count. It can block the calling
// thread while the send queue is at or above the mark.
int32_t CHPSocketNew::Send(const char* buffer, int32_t length, const std::shared_ptr<const void>& owner) {
  // OnClose tells the callback of a close only once this is set, so it is raised before any byte
  // goes out.
  m_bSent.exchange(1);
  if (!IsConnected() || !m_pClient) return -1;
  ++m_nSendCount;
  bool ok = m_pClient->SendShared(owner, reinterpret_cast<const uint8_t*>(buffer), length);
  // Back-pressure: let the queue drain below 10 MiB, but never wait on a
  // connection that has ended (its queue never drains).
  bool waited = false;
  auto ended = [this] { return !IsConnected() || !m_pClient->IsHandshaken(); };
  while (m_pClient->PendingBytes() >= kSendQueueMark && !ended()) {
    waited = true;
    // In steps of at most 100 ms, woken as soon as the queue drains.
    m_pClient->WaitPendingBelow(kSendQueueMark, 100);
  }
  // A connection that ended while the bytes waited dropped them (its queue
  // empties when it ends); a send onto an ended one fails. Either way the
  // connection is over from here on, whether or not its close event has run.
  if (((waited || m_pClient->PendingBytes() >= kSendQueueMark) && ended()) || (!ok && !m_pClient->IsHandshaken())) {
    ok = false;
    m_nConnected.exchange(0);
  }
  if (ok) {
    m_nLastError = 0;
    return length;
  }
  // The client may hold no error code, for instance when the connection ended while the bytes
  // waited; the substitute keeps a failed send from looking like 0.
  m_nLastError = m_pClient->LastErrorCode() != 0 ? m_pClient->LastErrorCode() : plat::tls::kErrIllegalState;
  std::u16string text = FormatWString(
      u"[%s][SID:%d][TID:%u]HPSocket send fail, os error code:%d, last error:%d, last error desc:%s. ",
      GetLocalTimeText(2).c_str(), static_cast<int>(GetConnectionId()), static_cast<unsigned>(plat::CurrentThreadId()),
      plat::tls::Client::LastSystemError(), m_pClient->LastErrorCode(), W(m_pClient->LastErrorDesc()).c_str());
  std::string sslText = m_pClient->LastSslErrorText();
  if (!sslText.empty()) text += u"SSL error string:" + W(sslText);
  CVeskLogger::GetInstance().SendWarning(text, false);
  return -1;
}

// Keeps the client object, unlike ReleaseClient, and succeeds when there is none. It resets the
// reader's state but not its buffers, which ResetReader clears.
bool CHPSocketNew::Stop() {
  m_nConnected.exchange(0);
  bool ok = m_pClient ? m_pClient->Stop() : true;
  m_nLastError = 0;
  m_nReaderState = 0;
  m_nBodyMode = 0;
  return ok;
}

int64_t CHPSocketNew::GetConnectionId() const {
  return m_pClient ? static_cast<int64_t>(m_pClient->ConnectionId()) : -1;
}

// Empty without a client or when the client cannot tell its address; longer text is cut to 64
// bytes.
std::string CHPSocketNew::GetLocalAddressUtf8() const {
  if (!m_pClient) return {};
  std::string address;
  uint16_t port = 0;
  if (!m_pClient->GetLocalAddress(address, port)) return {};
  if (address.size() > 64) address.resize(64);
  return address;
}

std::string CHPSocketNew::GetRememberedLocalAddress() const {
  std::lock_guard<std::mutex> l(m_addrLock);
  return m_strRememberedLocal;
}

void CHPSocketNew::RememberLocalAddressOnce() {
  int c = g_rememberCounter.load();
  while (c != 0) {
    // A failed exchange reloads c, so the loop retries with the current count. If two connections
    // race for the last turn, one changes 1 to 0 and the other reads 0 and leaves without storing.
    if (g_rememberCounter.compare_exchange_weak(c, c - 1)) {
      std::string address = GetLocalAddressUtf8();
      std::lock_guard<std::mutex> l(m_addrLock);
      m_strRememberedLocal = address;
      return;
    }
  }
}

void CHPSocketNew::PublishLocalAddress() { SetLocalIpAddress(Utf8ToWide(GetLocalAddressUtf8())); }

// Tries a handshake with the target through the given proxy. 0 means it completed, 1 that the
// proxy could not be reached or spoke another protocol, 2 refused credentials, 3 a failed tunnel,
// a timeout or a close before the handshake, 4 anything else, including a missing client or
// another proxy kind. On 0 the connection is left open.
int32_t CHPSocketNew::CheckProxy(const std::u16string& target, int32_t kind, const ProxyServerInfo& entry) {
  if (!m_pClient || !m_pConnectEvent) {
    CVeskLogger::GetInstance().WarningF(u"Check Proxy HPSocket connect, client is null");
    return 4;
  }
  if (kind != kProxyTypeHttp && kind != kProxyTypeSocks5) return 4;
  m_pClient->SetProxyDestination(WideToUtf8(target), kServicePort);
  m_pClient->SetProxyKind(kind == kProxyTypeHttp ? plat::tls::ProxyKind::Http : plat::tls::ProxyKind::Socks5,
                          entry.username, entry.password);
  m_pClient->SetConnectTimeout(static_cast<int>(m_nConnectWait));
  m_pConnectEvent->Reset();
  if (!m_pClient->StartViaProxy(entry.host, PortOf(entry.port))) {
    int code = m_pClient->LastErrorCode();
    CVeskLogger::GetInstance().WarningF(u"Check Proxy HPSocket by proxy start fails, %d %s, error code:%d", code,
                                        W(m_pClient->LastErrorDesc()).c_str(), plat::tls::Client::LastSystemError());
    if (code == plat::tls::kErrSocketCreate || code == plat::tls::kErrConnectServer ||
        code == plat::tls::kErrProxyProtocol)
      return 1;
    if (code == plat::tls::kErrProxyAuth) return 2;
    if (code == plat::tls::kErrProxyTunnel) return 3;
    return 4;
  }
  if (!m_pConnectEvent->Wait(m_nConnectWait)) {
    CVeskLogger::GetInstance().WarningF(u"Check Proxy HPSocket connect timeout");
    return 3;
  }
  return IsConnected() ? 0 : 3;
}

// ---- events ---------------------------------------------------------------------------------------

int CHPSocketNew::OnHandshake(plat::tls::Client&, uint64_t) {
  // Stored before the event is set, because Connect reads it as soon as it wakes.
  m_nConnected.exchange(1);
  if (m_pConnectEvent) m_pConnectEvent->Set();
  return 1;
}

int CHPSocketNew::OnClose(plat::tls::Client&, uint64_t, plat::tls::SocketOperation, int errorCode) {
  m_nConnected.exchange(0);
  // Also releases a Connect still waiting, which then fails at once instead of using up its
  // time-out.
  if (m_pConnectEvent) m_pConnectEvent->Set();
  if (m_bSent.load() && m_pCallback) m_pCallback->OnClose(errorCode);
  return 1;
}

int CHPSocketNew::OnReceive(plat::tls::Client&, uint64_t, const uint8_t* data, int length) {
  if (!IsConnected()) {
    CVeskLogger::GetInstance().WarningF(u"HPSocket when receive connect already disconnect");
    return 1;
  }
  if (length <= 0) {
    CVeskLogger::GetInstance().WarningF(u"HPSocket recv length less or equal 0");
    return 1;
  }
  if (m_bAnswerTooLarge.load()) return 0;  // the connection is being stopped
  // Counts unread bytes, header text and collected body together, so an answer split into many
  // small chunks meets the same bound as one with a declared length. The 64-bit sum cannot
  // overflow.
  const uint64_t held = (m_recvBuffer.size() - m_nRecvPos) + m_strHeader.size() + m_strChunk.size() + m_strBody.size();
  if (held + static_cast<uint64_t>(length) > static_cast<uint64_t>(kMaxAnswerBytes)) {
    RefuseAnswer();
    return 0;
  }
  m_recvBuffer.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  ReadAnswer();
  return 0;
}

// ---- REST answer reader -----------------------------------------------------------------------------

// The unread bytes are m_recvBuffer from m_nRecvPos on; what was read is
// dropped once per receive event, and the search for a line end resumes
// where the last one stopped, so every byte is handled once however the
// answer is cut.
void CHPSocketNew::ReadAnswer() {
  // The flag is tested on each pass because a header line or chunk size read in this loop can
  // refuse the answer.
  while (!m_bAnswerTooLarge.load()) {
    if (m_nReaderState == 3) {
      AppendContentBody();
      if (m_nReaderState == 3) break;  // waits for more bytes
      continue;
    }
    if (m_nReaderState == 2) {
      if (!AppendChunkData()) break;
      continue;
    }
    size_t eol = m_recvBuffer.find("\r\n", m_nRecvPos + m_nScanned);
    if (eol == std::string::npos) {
      size_t unread = m_recvBuffer.size() - m_nRecvPos;
      // The last unread byte is searched again next time, as it may be the CR of a split line end.
      // With the 8 bytes "Host: a" and CR held, m_nScanned becomes 7, and the LF of the next event
      // completes the match at 7.
      m_nScanned = unread > 0 ? unread - 1 : 0;
      break;
    }
    std::string line = m_recvBuffer.substr(m_nRecvPos, eol + 2 - m_nRecvPos);
    TakeBytes(eol + 2 - m_nRecvPos);
    if (m_nReaderState == 0) {
      ReadHeaderLine(line);
    } else {
      ReadChunkSize(line);
    }
  }
  if (m_nRecvPos > 0) {
    m_recvBuffer.erase(0, m_nRecvPos);
    m_nRecvPos = 0;
  }
}

void CHPSocketNew::TakeBytes(size_t n) {
  m_nRecvPos += n;
  // m_nScanned counts from m_nRecvPos, so it loses its meaning whenever that position moves.
  m_nScanned = 0;
}

bool CHPSocketNew::ReadHeaderLine(const std::string& line) {
  if (line == "\r\n") {
    // Chunked answers go on to a size line and counted ones to the body. With neither header the
    // state stays 0: OnBody is not called, and the next line starts another answer.
    m_nReaderState = m_nBodyMode == 101 ? 1 : (m_nBodyMode == 100 ? 3 : 0);
    std::string header;
    // The swap empties m_strHeader for the next answer before the callback runs. The pointer
    // handed over is valid only during the call.
    header.swap(m_strHeader);
    if (m_pCallback) m_pCallback->OnHeader(header.data(), static_cast<int32_t>(header.size()));
    return true;
  }
  m_strCurLine = Lower(line.substr(0, line.size() - 2));
  if (m_strCurLine.find("content-length") != std::string::npos) {
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t end = line.find(':', colon + 1);
      std::string value = line.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
      long long v = std::strtoll(value.c_str(), nullptr, 10);
      // Checked while still 64 bits wide, since a larger value could change in the narrowing cast.
      // A negative length counts as 0, which later yields an empty body.
      if (v > kMaxAnswerBytes) {
        RefuseAnswer();
        return false;
      }
      m_nContentLength = v < 0 ? 0 : static_cast<int32_t>(v);
    }
    m_nBodyMode = 100;
  } else if (m_strCurLine.find("transfer-encoding") != std::string::npos &&
             m_strCurLine.find("chunked") != std::string::npos) {
    m_nBodyMode = 101;
  }
  m_strHeader += line;
  return false;
}

void CHPSocketNew::ReadChunkSize(const std::string& line) {
  if (m_bSkipTrailer) {
    if (line == "\r\n") {
      m_bSkipTrailer = false;
      m_nReaderState = 0;
    }
    return;
  }
  // The size is hexadecimal and parsing stops at the first other character, so "1A" and "1a;x=1"
  // both give 26. A number too large for long saturates and is refused below.
  long v = std::strtol(line.c_str(), nullptr, 16);
  if (v > kMaxAnswerBytes) {
    RefuseAnswer();
    return;
  }
  m_nChunkSize = v < 0 ? 0 : static_cast<int32_t>(v);
  if (m_nChunkSize != 0) {
    m_nReaderState = 2;
    return;
  }
  // The zero-size chunk ends the body: all chunks collected so far go out as one OnBody call,
  // possibly empty.
  std::string body;
  body.swap(m_strChunk);
  m_nBodyMode = 0;
  if (m_pCallback) m_pCallback->OnBody(body.data(), static_cast<int32_t>(body.size()));
  m_bSkipTrailer = true;  // trailer lines up to the empty line, then the next answer
}

// Returns false when it needs more bytes. For a chunk of 26 with 10 unread, it takes 10, leaves
// m_nChunkSize at 16 and resumes there on the next event. Once the data is complete the size is 0,
// so a late CR LF is awaited without copying anything again.
bool CHPSocketNew::AppendChunkData() {
  if (m_nChunkSize > 0) {
    size_t take = std::min<size_t>(static_cast<size_t>(m_nChunkSize), m_recvBuffer.size() - m_nRecvPos);
    m_strChunk.append(m_recvBuffer, m_nRecvPos, take);
    TakeBytes(take);
    m_nChunkSize -= static_cast<int32_t>(take);
    if (m_nChunkSize > 0) return false;
  }
  // The CR LF after the chunk's data.
  if (m_recvBuffer.size() - m_nRecvPos < 2) return false;
  if (m_recvBuffer.compare(m_nRecvPos, 2, "\r\n") == 0) TakeBytes(2);
  m_nReaderState = 1;
  return true;
}

void CHPSocketNew::AppendContentBody() {
  // The min keeps the unsigned subtraction from going below zero. With 1000 declared, 600 held and
  // 700 unread, need is 400 and the remaining 300 are dropped below.
  size_t need = static_cast<size_t>(m_nContentLength) - std::min(m_strBody.size(), static_cast<size_t>(m_nContentLength));
  size_t take = std::min(need, m_recvBuffer.size() - m_nRecvPos);
  m_strBody.append(m_recvBuffer, m_nRecvPos, take);
  TakeBytes(take);
  if (m_strBody.size() < static_cast<size_t>(m_nContentLength)) return;
  // State and mode are reset before the callback, so the reader is already waiting for a new
  // header when the owner gets the body. A declared length of 0 arrives here at once with an empty
  // body.
  m_nReaderState = 0;
  m_nBodyMode = 0;
  TakeBytes(m_recvBuffer.size() - m_nRecvPos);  // bytes beyond the declared length belong to no answer
  std::string body;
  body.swap(m_strBody);
  if (m_pCallback) m_pCallback->OnBody(body.data(), static_cast<int32_t>(body.size()));
}
