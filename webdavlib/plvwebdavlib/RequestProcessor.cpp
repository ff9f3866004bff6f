/*
 * Carries a request through an exchange: the request fills in its headers, URL and body piece,
 * SendRequest passes them to the transport, and the answer comes back through OnHeader and OnBody
 * or OnBodyBuffer before the request parses it. A long body may go out in pieces, one per Execute
 * call, with m_nRemainingStream telling whether an exchange is still open. The outcome collects in
 * m_errorInfo, which decides at the end whether the connection is kept. Threads that close or stop
 * the transport share the current request and the connected hosts, so these are changed under
 * m_stateLock.
 */
#include "RequestProcessor.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "RequestData.h"
#include "TextConvert.h"

namespace {

// Whether `text` holds `lower` (lower-case ASCII) in any letter case, read
// in place (every header line of every exchange is asked).
bool ContainsNoCase(std::string_view text, std::string_view lower) {
  if (lower.size() > text.size()) return false;
  const auto fold = [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  };
  for (size_t at = 0; at + lower.size() <= text.size(); ++at) {
    size_t i = 0;
    while (i < lower.size() && fold(static_cast<unsigned char>(text[at + i])) == lower[i]) ++i;
    if (i == lower.size()) return true;
  }
  return false;
}

}  // namespace

// "Content-Type: text/html; charset=UTF-8" gives 1, "Content-Type: image/png" gives 2, and
// "Content-Length: 5" gives 0.
int32_t IsJsonContentType(const std::string& line) {
  if (!ContainsNoCase(line, "content-type")) return 0;
  if (ContainsNoCase(line, "utf-8") || ContainsNoCase(line, "json")) return 1;
  return 2;
}

RequestProcessor::RequestProcessor(std::shared_ptr<RootCathiListHandler> rootList)
    : m_pRootList(std::move(rootList)) {}

void RequestProcessor::SetLogHandler(std::shared_ptr<LogHandler> h) {
  m_pLogHandler = h;
  m_errorInfo.SetLogHandler(std::move(h));
}

std::shared_ptr<NetWorkHandler> RequestProcessor::TransportOf(int32_t type) {
  return m_pNetworkManager ? m_pNetworkManager->GetNetWorkHandler(type) : nullptr;
}

int64_t RequestProcessor::Execute(std::shared_ptr<RequestData> request, void* context,
                                  stWEBDAV_ERROR_INFO* errorInfo) {
  if (!request) return m_errorInfo.GetSocketError();
  {
    std::lock_guard<std::mutex> g(m_stateLock);
    m_pCurrentRequest = request;
  }
  RequestData& r = *request;
  r.MakeHeaders();
  r.MakeUrl();
  for (auto& line : r.m_headerLines)
    if (int32_t kind = IsJsonContentType(line)) r.m_nRequestBodyKind = kind;

  // Below 1 means the last exchange has ended, so a new one begins with empty buffers and no
  // errors. With a total of 10 sent as 4, 4 and 2, the count goes 10, 6, 2, 0; the second and
  // third calls skip this block and keep the state.
  if (m_nRemainingStream.load() < 1) {
    m_strHeaderText.clear();
    m_strBody.clear();
    m_errorInfo.Reset();
    m_errorInfo.SetRequestName(r.m_strRequestName);
    m_nRemainingStream.store(r.m_nTotalStreamLength);
    r.m_bSendHeaders = true;
  }
  r.MakeBody();
  SendRequest();
  m_nRemainingStream.fetch_sub(r.m_nBodyLength);

  if (errorInfo) errorInfo->status = static_cast<int32_t>(m_errorInfo.GetHttpStatus());
  // Parsed only once the last piece is out. A request with a total of 0 and a body of 50 bytes
  // leaves the count at -50, which also reads as ended.
  if (m_nRemainingStream.load() < 1)
    r.ParseResponse(m_strBody.c_str(), static_cast<int32_t>(m_strBody.size()), context);
  // Only for OVER_MAX_FILE_SIZE (1022) does the caller get the service's text. It is cut to 510
  // UTF-16 units, and the field is zeroed first so that no older text remains behind it.
  if (errorInfo && m_errorInfo.GetResultError() == 1022 && !m_errorInfo.GetServerErrorText().empty()) {
    std::u16string msg = Utf8ToWide(m_errorInfo.GetServerErrorText());
    if (msg.size() > 510) msg.resize(510);
    std::fill(std::begin(errorInfo->message), std::end(errorInfo->message), u'\0');
    msg.copy(errorInfo->message, msg.size());
  }
  // Must come before TakeAnswer, which may swap the answer out of m_strBody while the log still
  // needs it.
  WriteExchangeLog();
  if (m_nRemainingStream.load() < 1) r.TakeAnswer(m_strBody, context);
  if (m_errorInfo.GetSocketError() != 0 || m_errorInfo.GetResultError() != 0 || m_errorInfo.GetHttpStatus() > 399) {
    // After an error the connection is dropped and the count set to 0, so the next call opens a
    // new exchange instead of continuing a half-sent body.
    SetConnectedHost(r.m_nTransportType, {});
    m_nRemainingStream.store(0);
    if (auto t = TransportOf(r.m_nTransportType)) t->Close();
  }
  // MakeHeaderText appends to this same list, so its lines would pile up if the request object ran
  // again.
  r.m_headerLines.clear();
  return m_errorInfo.GetSocketError();
}

void RequestProcessor::SendRequest() {
  RequestData& r = *m_pCurrentRequest;
  auto transport = TransportOf(r.m_nTransportType);
  if (!transport) {
    // No transport of that type: nothing can be sent.
    m_errorInfo.SetSocketError(kSockErrConnect, "ErrSocketConnect");
    return;
  }
  transport->SetCallbackTarget(this);
  if (m_bStopped.load()) {
    m_errorInfo.SetSocketError(kSockErrDisconnect, "ErrSocketDisconnect");
    return;
  }
  // A transport with a single connection must close it here, or IsConnected below would let the
  // request go to the previous host.
  if (r.m_strHost != ConnectedHostOf(r.m_nTransportType)) {
    // One that keeps a connection per host goes on with its handle.
    if (!transport->KeepsAConnectionPerHost())
      transport->Close();
    else if (transport->IsConnected())
      SetConnectedHost(r.m_nTransportType, r.m_strHost);
  }
  // Cleared before sending, because OnHeader may record a missing status line during the send and
  // that error has to last.
  m_errorInfo.SetSocketError(0, "Success_OK");
  if (!transport->IsConnected()) {
    if (!transport->Connect(r.m_strHost)) {
      transport->Close();
      m_errorInfo.SetSocketError(kSockErrConnect, "ErrSocketConnect");
      if (m_pLogHandler) m_pLogHandler->WriteLogA(8, r.m_strHost);
      return;
    }
    SetConnectedHost(r.m_nTransportType, r.m_strHost);
  }
  // Looked at again once connected: a stop before this point is seen here;
  // one after it reaches the transport, whose abort holds for every exchange
  // begun later, this one's header included.
  if (m_bStopped.load()) {
    transport->Close();
    SetConnectedHost(r.m_nTransportType, {});
    m_errorInfo.SetSocketError(kSockErrDisconnect, "ErrSocketDisconnect");
    return;
  }
  // Holds while no body byte has been counted off, thus for the first piece; later pieces go out
  // as body data without a second header.
  if (m_nRemainingStream.load() == r.m_nTotalStreamLength) {
    MakeHeaderText();
    transport->SendHeader(r.MakeRequestHead());
  }
  const uint32_t length = static_cast<uint32_t>(std::max<int32_t>(r.m_nBodyLength, 0));
  const bool sent = transport->SendSharedData(r.m_pBodyOwner, r.m_pBody, length);
  // The transport holds what it still needs; the request lets go of the body.
  r.m_pBodyOwner.reset();
  if (!sent) m_errorInfo.SetSocketError(kSockErrSendFail, "ErrSocketSendFail");
}

void RequestProcessor::MakeHeaderText() {
  RequestData& r = *m_pCurrentRequest;
  auto& h = m_pHeaderInfoHandler;
  auto& lines = r.m_headerLines;
  lines.push_back("Accept: */*");
  lines.push_back("User-Agent: " + (h ? h->GetUserAgent() : std::string()));
  lines.push_back("Accept-Language: UTF-8");
  lines.push_back("Host: " + r.m_strHost);
  lines.push_back("Cookie: " + (h ? h->GetCookie() : std::string()));
  lines.push_back("Connection: Keep-Alive");
  lines.push_back("HalvoSvcType: QTV/HVO-AXADDON Ver 0.1|" + (h ? h->GetProcessUniqueKey() : std::string()));
  if (h) {
    std::string key = h->GetUniqueKey();
    if (!key.empty()) lines.push_back("UniqueKey: " + key);
  }
  // The length of the whole body, not of this piece: a total of 10 with a first piece of 4
  // announces 10. With a total of 0 the body's own length counts.
  int64_t length = r.m_nTotalStreamLength != 0 ? r.m_nTotalStreamLength : r.m_nBodyLength;
  lines.push_back("Content-Length: " + std::to_string(length));
}

int64_t RequestProcessor::OnHeader(const char* data, int32_t length) {
  m_strHeaderText.assign(data ? data : "", data ? static_cast<size_t>(std::max(length, 0)) : 0);
  size_t pos = 0;
  bool first = true;
  while (true) {
    size_t end = m_strHeaderText.find("\r\n", pos);
    if (end == std::string::npos) break;
    // The status line is passed without its line end, the others with it, down to the blank line
    // that closes the header. Text after the last line end is ignored.
    if (first)
      ParseHeaderLine(m_strHeaderText.substr(pos, end - pos), true);
    else
      ParseHeaderLine(m_strHeaderText.substr(pos, end + 2 - pos), false);
    first = false;
    pos = end + 2;
  }
  return 0;
}

void RequestProcessor::ParseHeaderLine(const std::string& line, bool statusLine) {
  if (statusLine) {
    if (line.rfind("HTTP", 0) != 0) {
      m_errorInfo.SetSocketError(kSockErrHeaderLack, "ErrProtocolPacketHeaderLack");
      return;
    }
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t b = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > b) words.push_back(line.substr(b, i - b));
    }
    // "HTTP/1.1 404 Not Found" gives status 404 and the text "NotFound", as the words are joined
    // without blanks; a line with no code gives 0.
    int64_t status = words.size() > 1 ? std::strtoll(words[1].c_str(), nullptr, 10) : 0;
    std::string text;
    for (size_t w = 2; w < words.size(); ++w) text += words[w];
    m_errorInfo.SetHttpError(status, text);
    return;
  }
  static const char kCookie[] = "OLBRIX_SES=";
  if (line.rfind(kCookie, 0) == 0 && m_pHeaderInfoHandler) {
    std::string value = line.substr(sizeof kCookie - 1);
    // OnHeader leaves the line end on, and it must not enter the cookie, which MakeHeaderText
    // later puts into a header line of its own.
    if (value.size() >= 2 && value.compare(value.size() - 2, 2, "\r\n") == 0) value.resize(value.size() - 2);
    // The whole value is kept: the login record's cookie field holds 3,072
    // characters.
    m_pHeaderInfoHandler->SetCookie(value);
  }
  if (m_pCurrentRequest) m_pCurrentRequest->OnHeaderLine(line.data(), static_cast<int32_t>(line.size()));
  // A line without a content type gives 0 and must not wipe the kind an earlier line has set.
  if (int32_t kind = IsJsonContentType(line); kind && m_pCurrentRequest) m_pCurrentRequest->m_nAnswerBodyKind = kind;
}

int64_t RequestProcessor::OnBody(const char* data, int32_t length) {
  // Replaces the answer instead of adding to it, so the transport has to deliver the whole body in
  // one call.
  m_strBody.assign(data ? data : "", data ? static_cast<size_t>(std::max(length, 0)) : 0);
  return 0;
}

int64_t RequestProcessor::OnBodyBuffer(std::string& body) {
  // The transport's buffer becomes the answer, and this one, with its room,
  // goes back to the transport for the next exchange.
  m_strBody.swap(body);
  return 0;
}

// May come from another thread while Execute runs: the fields it shares
// with Execute are taken under the lock, the transport is closed outside it.
void RequestProcessor::CloseTransport() {
  std::shared_ptr<RequestData> current;
  {
    std::lock_guard<std::mutex> g(m_stateLock);
    current = m_pCurrentRequest;
    if (current && current->m_nTransportType >= 0 && current->m_nTransportType < 2)
      m_strConnectedHosts[current->m_nTransportType].clear();
  }
  m_nRemainingStream.store(0);
  if (current)
    if (auto t = TransportOf(current->m_nTransportType)) t->Close();
}

void RequestProcessor::StopTransport() {
  // Set before the current request is read: an Execute that begins later sees the flag in
  // SendRequest, and one that has already stored its request is found below and aborted. Nothing
  // sets the flag back.
  m_bStopped.store(true);
  std::shared_ptr<RequestData> current;
  {
    std::lock_guard<std::mutex> g(m_stateLock);
    current = m_pCurrentRequest;
  }
  if (current)
    if (auto t = TransportOf(current->m_nTransportType)) t->Abort();
}

bool RequestProcessor::CanCarryAnother() {
  // A count above 0 means a body is half sent, and another caller's request would end up inside
  // it.
  if (m_bStopped.load() || m_nRemainingStream.load() > 0) return false;
  if (m_errorInfo.GetSocketError() != 0 || m_errorInfo.GetResultError() != 0 || m_errorInfo.GetHttpStatus() > 399)
    return false;
  std::shared_ptr<RequestData> current = GetCurrentRequest();
  if (!current || ConnectedHostOf(current->m_nTransportType).empty()) return false;
  std::shared_ptr<NetWorkHandler> transport = TransportOf(current->m_nTransportType);
  return transport && transport->IsConnected();
}

std::shared_ptr<RequestData> RequestProcessor::GetCurrentRequest() const {
  std::lock_guard<std::mutex> g(m_stateLock);
  return m_pCurrentRequest;
}

std::string RequestProcessor::GetConnectedHost() const {
  std::shared_ptr<RequestData> current = GetCurrentRequest();
  return current ? ConnectedHostOf(current->m_nTransportType) : std::string();
}

std::string RequestProcessor::ConnectedHostOf(int32_t type) const {
  // The mutex is not recursive, so this must not be called with m_stateLock held.
  std::lock_guard<std::mutex> g(m_stateLock);
  return type >= 0 && type < 2 ? m_strConnectedHosts[type] : std::string();
}

void RequestProcessor::SetConnectedHost(int32_t type, std::string host) {
  std::lock_guard<std::mutex> g(m_stateLock);
  if (type >= 0 && type < 2) m_strConnectedHosts[type] = std::move(host);
}

void RequestProcessor::GetErrorCodes(int32_t& socketResult, int32_t& httpStatus, int32_t& resultError) const {
  socketResult = static_cast<int32_t>(m_errorInfo.GetSocketError());
  httpStatus = static_cast<int32_t>(m_errorInfo.GetHttpStatus());
  resultError = static_cast<int32_t>(m_errorInfo.GetResultError());
}

void RequestProcessor::WriteExchangeLog() {
  // Failures are logged at level 8 even when logging is off, successes at level 1 only when it is
  // on.
  const bool ok = m_errorInfo.GetSocketError() == 0 && m_errorInfo.GetResultError() == 0 &&
                  m_errorInfo.GetHttpStatus() < 400;
  if (!m_pLogHandler || (ok && !m_pLogHandler->IsLogEnabled())) return;
  RequestData& r = *m_pCurrentRequest;
  std::string entry = "RequestType:" + r.m_strRequestName + "\r\n";
  if (r.m_nRequestBodyKind == kBodyKindText && r.m_pBody && r.m_nBodyLength > 0) {
    entry.append(reinterpret_cast<const char*>(r.m_pBody), static_cast<size_t>(r.m_nBodyLength));
    entry += "\r\n";
  } else if (r.m_nRequestBodyKind == kBodyKindBinary) {
    entry += "stream length:" + std::to_string(r.m_nBodyLength) + "\r\n";
    // A body sent without a total takes the count below 0, for example to -50, and then no
    // remainder is written.
    if (m_nRemainingStream.load() >= 0) entry += "left stream length:" + std::to_string(m_nRemainingStream.load()) + "\r\n";
  }
  entry += "\r\n";
  if (r.m_nAnswerBodyKind == kBodyKindText)
    entry += m_strBody;
  else if (r.m_nAnswerBodyKind == kBodyKindBinary)
    entry += "stream length:" + std::to_string(m_strBody.size());
  m_pLogHandler->WriteLogA(ok ? 1 : 8, entry);
}
