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
    m_nStart = 0;
    m_nScanned = 0;
  }
  return CreateClient(nullptr);
}

bool CHPSocket::Connect(const std::u16string& host) {
  m_bAnswerTooLarge.store(false);
  return CHPSocketNew::Connect(host);
}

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
    if (m_pOwner) m_pOwner->OnClose(m_bAnswerTooLarge.load() ? -994 : -995);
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

// The unread bytes are [m_nStart, m_nStart + m_nFill) of the buffer: taking
// a line or body bytes only moves m_nStart, and the search for a line end
// resumes where the last one stopped, so every byte is handled once however
// the answer is cut.
bool CHPSocket::TakeLine(std::string& line) {
  if (m_nFill <= 0) return false;
  const char* begin = m_buffer.data() + m_nStart;
  const char* end = begin + m_nFill;
  const char* p = begin + m_nScanned;
  for (;;) {
    p = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
    if (!p || p + 1 >= end) {
      m_nScanned = std::max(0, m_nFill - 1);
      return false;
    }
    if (p[1] == '\n') break;
    ++p;
  }
  int32_t n = static_cast<int32_t>(p + 2 - begin);
  line.assign(begin, static_cast<size_t>(n));
  Consume(n);
  return true;
}

void CHPSocket::Consume(int32_t n) {
  m_nStart += n;
  m_nFill -= n;
  m_nScanned = 0;
  if (m_nFill == 0) m_nStart = 0;
}

int32_t CHPSocket::MoveToBody(int32_t n) {
  int32_t moved = std::min(n, m_nFill);
  if (moved <= 0) return 0;
  m_strBody.append(m_buffer.data() + m_nStart, static_cast<size_t>(moved));
  Consume(moved);
  return moved;
}

// The buffer keeps every unparsed byte: it grows (keeping what it holds,
// doubling at least) up to the declared length of the answer or what this
// event needs, within kMaxBufferSize.
bool CHPSocket::EnsureBufferFor(int64_t needed) {
  if (needed <= m_nBufferSize) return true;
  if (needed > kMaxBufferSize) return false;
  int64_t size = std::max<int64_t>(needed, std::min<int64_t>(m_nContentLength, kMaxBufferSize));
  size = std::max<int64_t>(size, std::min<int64_t>(2 * static_cast<int64_t>(m_nBufferSize), kMaxBufferSize));
  CVeskLogger::GetInstance().WarningF(
      u"HPSocket OnReceive->Socket recv data length greater buffer max size, remolloc");
  m_buffer.resize(static_cast<size_t>(size), 0);
  m_nBufferSize = static_cast<int32_t>(size);
  return true;
}

// Under m_lock, from a receive event.
void CHPSocket::DropOversizedAnswer() {
  m_bAnswerTooLarge.store(true);
  CVeskLogger::GetInstance().WarningF(u"HPSocket OnReceive->Socket recv buffer less no parse data, reset buffer");
  ClearAnswer();
  m_strHeader.shrink_to_fit();
  m_strBody.shrink_to_fit();
  if (m_pClient) m_pClient->Stop();
}

// Under m_lock: no answer is being read (reader state 1).
void CHPSocket::ClearAnswer() {
  m_nFill = 0;
  m_nStart = 0;
  m_nScanned = 0;
  m_strStatusCode.clear();
  m_strBody.clear();
  m_strHeader.clear();
  m_nContentLength = 0;
  m_nChunkRemaining = 0;
  m_bLastChunk = false;
  m_bStatusLineRead = false;
  m_nBodyMode = 0;
  m_nState = 1;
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
      if (n > kMaxBufferSize) {
        DropOversizedAnswer();
        return;
      }
      m_nContentLength = n < 0 ? 0 : static_cast<int32_t>(n);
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
        if (n > kMaxBufferSize) {
          DropOversizedAnswer();
          return;
        }
        m_nChunkRemaining = static_cast<int32_t>(n);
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
  if (m_bAnswerTooLarge.load()) return 1;  // the connection is being stopped
  if (m_buffer.empty()) m_buffer.assign(static_cast<size_t>(m_nBufferSize), 0);
  if (m_nState == 1 || m_nState == 4) {
    ClearAnswer();
    m_nState = 2;
    m_nBodyMode = 100;
  }
  // Beyond the bound the answer cannot be kept whole: end the connection so
  // that the owner hears of it instead of waiting for ever.
  const int64_t held = static_cast<int64_t>(m_strHeader.size()) + static_cast<int64_t>(m_strBody.size()) + m_nFill;
  if (held + length > kMaxBufferSize) {
    DropOversizedAnswer();
    return 1;
  }
  if (static_cast<int64_t>(m_nStart) + m_nFill + length > m_nBufferSize && m_nStart > 0) {
    std::memmove(m_buffer.data(), m_buffer.data() + m_nStart, static_cast<size_t>(m_nFill));
    m_nStart = 0;
  }
  if (!EnsureBufferFor(static_cast<int64_t>(m_nFill) + length)) {
    DropOversizedAnswer();
    return 1;
  }
  std::memcpy(m_buffer.data() + m_nStart + m_nFill, data, static_cast<size_t>(length));
  m_nFill += length;

  if (m_nState == 2) ReadHttpResponse();
  if (m_bAnswerTooLarge.load()) return 1;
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
      // Cleared before the owner hears of the answer: the owner may send its
      // next request from another thread as soon as it has, and a close of
      // that request's connection must still reach it.
      m_bSent.exchange(0);
      if (m_pClient && connId == m_pClient->ConnectionId()) {
        m_nDelivering.exchange(1);
        m_pOwner->OnReceive(answer.data(), static_cast<int32_t>(answer.size()));
        m_nDelivering.exchange(0);
      } else {
        CVeskLogger::GetInstance().SendWarning(u"socket request response mismatch", false);
      }
    }
  }
  return 1;
}
