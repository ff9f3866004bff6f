#include "HPSocket.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "LogManager.h"
#include "TextConvert.h"
#include "VeskLogger.h"

namespace {

bool EqualNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

CHPSocket::CHPSocket() { m_nConnectWait = 5000; }

CHPSocket::~CHPSocket() {
  // Stop while this part still exists, so that the close event runs here.
  if (m_pClient) m_pClient->Stop();
  std::lock_guard<std::recursive_mutex> l(m_lock);
  m_buffer.clear();
  m_buffer.shrink_to_fit();
}

bool CHPSocket::Attach(CSocketCallback* owner) {
  {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    m_pOwner = owner;
    m_buffer.assign(static_cast<size_t>(m_nBufferSize), 0);
    m_nFill = 0;
  }
  return CreateClient(nullptr);
}

bool CHPSocket::Connect(const std::u16string& host) { return CHPSocketNew::Connect(host); }

void CHPSocket::CheckLocalAddressChanged(bool& changed) {
  if (!IsConnected()) {
    changed = true;
    return;
  }
  std::string current = GetLocalAddressUtf8();
  std::lock_guard<std::mutex> l(m_addrLock);
  changed = current != m_strRememberedLocal;
  m_strRememberedLocal = current;
}

int CHPSocket::OnClose(plat::tls::Client&, uint64_t, plat::tls::SocketOperation op, int errorCode) {
  m_nConnected.exchange(0);
  if (m_pConnectEvent) m_pConnectEvent->Set();
  if (m_bSent.load()) {
    if (m_pOwner) m_pOwner->OnClose(-995);
    if (errorCode != 0)
      CVeskLogger::GetInstance().WarningF(u"Socket Close, trigger operation:%d, error code:%d", static_cast<int>(op),
                                          errorCode);
  }
  return 1;
}

std::string CHPSocket::TrimLine(const std::string& line) {
  const char* ws = " \r\t\n\v";
  size_t b = line.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = line.find_last_not_of(ws);
  return line.substr(b, e - b + 1);
}

bool CHPSocket::TakeLine(std::string& line) {
  if (m_nFill <= 0) return false;
  const char* begin = m_buffer.data();
  const char* end = begin + m_nFill;
  const char* p = begin;
  for (;;) {
    p = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
    if (!p || p + 1 >= end) return false;
    if (p[1] == '\n') break;
    ++p;
  }
  size_t n = static_cast<size_t>(p + 2 - begin);
  line.assign(begin, n);
  std::memmove(m_buffer.data(), begin + n, static_cast<size_t>(m_nFill) - n);
  m_nFill -= static_cast<int32_t>(n);
  return true;
}

int32_t CHPSocket::MoveToBody(int32_t n) {
  int32_t moved = std::min(n, m_nFill);
  if (moved <= 0) return 0;
  m_strBody.append(m_buffer.data(), static_cast<size_t>(moved));
  std::memmove(m_buffer.data(), m_buffer.data() + moved, static_cast<size_t>(m_nFill - moved));
  m_nFill -= moved;
  if (m_nFill == 0) std::memset(m_buffer.data(), 0, static_cast<size_t>(moved));
  return moved;
}

// The buffer keeps every unparsed byte: it grows (keeping what it holds) up
// to the declared length of the answer or what this event needs, within
// kMaxBufferSize.
bool CHPSocket::EnsureBufferFor(int64_t needed) {
  if (needed <= m_nBufferSize) return true;
  if (needed > kMaxBufferSize) return false;
  int64_t size = std::max<int64_t>(needed, std::min<int64_t>(m_nContentLength, kMaxBufferSize));
  CVeskLogger::GetInstance().WarningF(
      u"HPSocket OnReceive->Socket recv data length greater buffer max size, remolloc");
  m_buffer.resize(static_cast<size_t>(size), 0);
  m_nBufferSize = static_cast<int32_t>(size);
  return true;
}

void CHPSocket::ReadHttpResponse() {
  std::string raw;
  while (TakeLine(raw)) {
    std::string line = TrimLine(raw);
    if (line.empty()) {
      m_nState = 3;
      return;
    }
    m_strHeader += line;
    m_strHeader += "\r\n";
    if (!m_bStatusLineRead) {
      m_bStatusLineRead = true;
      size_t p = line.find_first_not_of(' ');
      size_t vEnd = line.find(' ', p);
      std::string version = line.substr(p, vEnd == std::string::npos ? std::string::npos : vEnd - p);
      std::string code, reason;
      if (vEnd != std::string::npos) {
        size_t c = line.find_first_not_of(' ', vEnd);
        if (c != std::string::npos) {
          size_t cEnd = line.find(' ', c);
          code = line.substr(c, cEnd == std::string::npos ? std::string::npos : cEnd - c);
          if (cEnd != std::string::npos) {
            size_t r = line.find_first_not_of(' ', cEnd);
            if (r != std::string::npos) reason = line.substr(r);
          }
        }
      }
      if (code.empty()) {
        CVeskLogger::GetInstance().WriteUploadTrace(u"read response code is null, ver(%s), code(%s), msg(%s)",
                                                    Utf8ToWide(version).c_str(), Utf8ToWide(code).c_str(),
                                                    Utf8ToWide(reason).c_str());
        return;
      }
      m_strStatusCode = code;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    size_t v = line.find_first_not_of(' ', colon + 1);
    std::string value = v == std::string::npos ? std::string() : line.substr(v);
    if (EqualNoCase(name, "Content-Length")) {
      long long n = std::strtoll(value.c_str(), nullptr, 10);
      m_nContentLength = n < 0 ? 0 : (n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n));
    } else if (EqualNoCase(name, "Transfer-Encoding") && EqualNoCase(value, "chunked")) {
      m_nBodyMode = 101;
    }
  }
}

void CHPSocket::ReadHttpBody() {
  if (m_nBodyMode == 101) {
    for (;;) {
      if (m_nChunkRemaining > 0) {
        m_nChunkRemaining -= MoveToBody(m_nChunkRemaining);
        if (m_nChunkRemaining > 0) return;
      }
      std::string raw;
      if (!TakeLine(raw)) return;
      std::string line = TrimLine(raw);
      if (m_bLastChunk) {
        // After the zero-size chunk: trailer lines up to the empty line that
        // ends the answer, so that its CR LF arriving in a later event is not
        // taken for the start of another answer.
        if (line.empty()) {
          m_bLastChunk = false;
          m_nState = 4;
          return;
        }
        continue;
      }
      if (line.empty()) continue;
      char* end = nullptr;
      long n = std::strtol(line.c_str(), &end, 16);
      if (end != line.c_str() && n > 0) {
        m_nChunkRemaining = n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
        continue;
      }
      if (m_strBody.empty()) CVeskLogger::GetInstance().WriteUploadTrace(u"read break invalid hex-line-length");
      if (end != line.c_str() && n == 0) {
        m_bLastChunk = true;
        continue;
      }
      m_nState = 4;
      return;
    }
  }
  if (m_nContentLength > 0 && IsConnected()) {
    if (m_nFill > 0) {
      m_nContentLength -= MoveToBody(m_nContentLength);
      if (m_nContentLength == 0) m_nState = 4;
    } else {
      std::fill(m_buffer.begin(), m_buffer.end(), 0);
    }
  }
}

int CHPSocket::OnReceive(plat::tls::Client&, uint64_t connId, const uint8_t* data, int length) {
  std::lock_guard<std::recursive_mutex> l(m_lock);
  if (!IsConnected()) {
    CVeskLogger::GetInstance().WarningF(u"HPSocket when receive connect already disconnect");
    return 1;
  }
  if (length <= 0) {
    CVeskLogger::GetInstance().WarningF(u"HPSocket recv length less or equal 0");
    return 1;
  }
  if (m_buffer.empty()) m_buffer.assign(static_cast<size_t>(m_nBufferSize), 0);
  if (m_nState == 1 || m_nState == 4) {
    std::memset(m_buffer.data(), 0, static_cast<size_t>(std::max(m_nFill, 0)));
    m_nFill = 0;
    m_strStatusCode.clear();
    m_strBody.clear();
    m_strHeader.clear();
    m_nContentLength = 0;
    m_nChunkRemaining = 0;
    m_bLastChunk = false;
    m_bStatusLineRead = false;
    m_nState = 2;
    m_nBodyMode = 100;
  }
  if (!EnsureBufferFor(static_cast<int64_t>(m_nFill) + length)) {
    // Beyond the bound the answer cannot be kept whole: end the connection
    // so that the owner hears of it instead of waiting for ever.
    CVeskLogger::GetInstance().WarningF(u"HPSocket OnReceive->Socket recv buffer less no parse data, reset buffer");
    m_nFill = 0;
    m_nState = 1;
    m_pClient->Stop();
    return 1;
  }
  std::memcpy(m_buffer.data() + m_nFill, data, static_cast<size_t>(length));
  m_nFill += length;

  if (m_nState == 2) ReadHttpResponse();
  if (m_nState == 3) {
    if (m_nContentLength == 0 && m_nBodyMode != 101)
      m_nState = 4;
    else
      ReadHttpBody();
  }
  if (m_nState == 4) {
    WriteLog(1, 2, u"HPSocket, receive end");
    m_nState = 1;
    if (m_pOwner) {
      std::string answer = m_strHeader + "\r\n" + m_strBody;
      if (m_pClient && connId == m_pClient->ConnectionId()) {
        m_nDelivering.exchange(1);
        m_pOwner->OnReceive(answer.data(), static_cast<int32_t>(answer.size()));
        m_nDelivering.exchange(0);
      } else {
        CVeskLogger::GetInstance().SendWarning(u"socket request response mismatch", false);
      }
      m_bSent.exchange(0);
    }
  }
  return 1;
}
