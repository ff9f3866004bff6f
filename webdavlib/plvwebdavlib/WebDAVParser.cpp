/*
 * Turns the raw bytes of one answer into fixed fields and one zero-terminated body. ParseHeader
 * splits the bytes at CRLF and passes the lines to ReadHeaderLine, which sends the first to
 * ReadFirstLine and matches the later ones by prefix. The Content-Length found there decides how
 * much AppendBody takes, so the head must be finished before the body is read. The header-complete
 * flag, the received count and the first-line flag last until Reset, which therefore has to run
 * before the next answer. A separate function at the end formats a file time as text.
 */
#include "WebDAVParser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "TextConvert.h"
#include "VeskLogger.h"
#include "plat/errors.h"
#include "plat/time.h"

namespace {

// Copies the text into a fixed wide array, cut to (count - 1) units.
void CopyWide(char16_t* dst, size_t count, const std::u16string& src) {
  // count must be at least 1, because count - 1 is unsigned and would wrap at 0.
  size_t n = std::min(src.size(), count - 1);
  std::memcpy(dst, src.data(), n * sizeof(char16_t));
  dst[n] = 0;
}

// The limit counts bytes before the conversion, not wide characters after it.
std::u16string AnsiPiece(const char* text, size_t length, size_t limit) {
  std::string piece(text, std::min(length, limit));
  return AnsiToWide(piece);
}

// Decimal digits at the start of the text (at most maxDigits of them) as a
// non-negative number; no digits give 0. Saturates at `cap`.
int64_t ReadDigits(std::string_view text, size_t maxDigits, int64_t cap) {
  int64_t value = 0;
  for (size_t i = 0; i < text.size() && i < maxDigits; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // Testing after every digit keeps value from overflowing with a 32-bit cap: "2147483648" with
    // cap INT32_MAX gives 2147483647.
    if (value > cap) return cap;
  }
  return value;
}

bool StartsWith(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && line.compare(0, prefix.size(), prefix) == 0;
}

std::string_view WithoutLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a character that is no hex digit, so callers can tell it from the digit 0.
  return -1;
}

}  // namespace

CWebDAVParser::CWebDAVParser() {
  m_pBody = static_cast<char*>(std::calloc(kParserBodyCapacity, 1));
  // Without a buffer the capacity is 0, so AppendBody allocates one through realloc when a body
  // arrives.
  m_nBodyCapacity = m_pBody ? kParserBodyCapacity : 0;
  m_status.status = 200;
}

CWebDAVParser::~CWebDAVParser() { std::free(m_pBody); }

void CWebDAVParser::ClearFields() {
  m_szConnection[0] = 0;
  m_nContentLength = 0;
  m_szContentType[0] = 0;
  m_status = stWEBDAV_ERROR_INFO{};
  // 200 stands until a status line is read; a NOTIFY answer leaves it in place.
  m_status.status = 200;
  m_nNoticeType = 0;
  m_nNoticePathLength = 0;
  m_szNoticePath[0] = 0;
  m_nNoticeFlag = 0;
  m_nAttachment = 0;
  m_strLockToken.clear();
}

void CWebDAVParser::Reset() {
  m_nHeaderComplete = 0;
  m_nHeaderLength = 0;
  m_nBodyReceived = 0;
  // A buffer grown for a large body shrinks back here. If malloc fails, the larger one stays in
  // use with its capacity unchanged.
  if (m_nBodyCapacity > kParserBodyCapacity || !m_pBody) {
    char* fresh = static_cast<char*>(std::malloc(kParserBodyCapacity));
    if (fresh) {
      std::free(m_pBody);
      m_pBody = fresh;
      m_nBodyCapacity = kParserBodyCapacity;
    }
  }
  // Also needed for a fresh malloc block, whose content is undefined; Body() relies on the zero at
  // the start.
  if (m_pBody) std::memset(m_pBody, 0, static_cast<size_t>(m_nBodyCapacity));
  ClearFields();
  m_bFirstLineRead = false;
}

// The comparison is exact, so only the lower-case value "close" matches.
bool CWebDAVParser::IsConnectionClose() const { return std::u16string_view(m_szConnection) == u"close"; }

void CWebDAVParser::CopyStatus(stWEBDAV_ERROR_INFO* destination) const {
  if (!destination) return;
  std::memcpy(destination->protocol, m_status.protocol, sizeof(m_status.protocol));
  destination->status = m_status.status;
  std::memcpy(destination->reason, m_status.reason, sizeof(m_status.reason));
}

int32_t CWebDAVParser::ParseHeader(const char* data, int32_t length, int32_t* consumed) {
  m_strSession.clear();
  if (m_nHeaderComplete) return kParseHeaderComplete;
  if (!data || length <= 1) return kParseHeaderIncomplete;
  int32_t lineStart = 0;
  // Stopping one byte early keeps data[i + 1] in range; a CR that ends the data waits for the next
  // call.
  for (int32_t i = 0; i + 1 < length; ++i) {
    if (data[i] != '\r' || data[i + 1] != '\n') continue;
    // A CRLF right at the start of a line is the blank line that ends the head. For "HTTP/1.1 200
    // OK\r\n\r\n" the second line starts at 17, so the header length is 19.
    if (i == lineStart) {
      m_nHeaderComplete = 1;
      m_nHeaderLength = i + 2;
      if (consumed) *consumed = m_nHeaderLength;
      return kParseHeaderComplete;
    }
    int32_t r = ReadHeaderLine(data + lineStart, i + 2 - lineStart);
    // ReadFirstLine answers 0 when it cannot reserve memory; here that becomes the public code.
    if (r == 0) return kParseNoMemory;
    if (r == kParseBadFirstLine) return kParseBadFirstLine;
    lineStart = i + 2;
    // Together with the loop's own step this skips the LF, so the scan goes on at lineStart.
    ++i;
  }
  return kParseHeaderIncomplete;
}

int32_t CWebDAVParser::ReadFirstLine(const char* text, int32_t length) {
  std::string_view line(text, static_cast<size_t>(length));
  if (StartsWith(line, "NOTIFY")) {
    m_nNoticeFlag = 1;
    m_nNoticeType = 0;
    m_nNoticePathLength = 0;
    m_szNoticePath[0] = 0;
    // Skips the six letters and the one separator after them. "NOTIFY /a%20b HTTP/1.1" leaves
    // "/a%20b" after the cut at the next space, decoded to "/a b".
    std::string_view rest = line.size() > 7 ? line.substr(7) : std::string_view();
    size_t end = rest.find_first_of(" \r\n");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    if (rest.size() > 1023) rest = rest.substr(0, 1023);
    std::string decoded;
    try {
      decoded.reserve(rest.size());
    } catch (const std::bad_alloc&) {
      return 0;  // no room for the decoded path
    }
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%') {
        // Both digits must lie inside the text. "%2F" gives 2 * 16 + 15 = 47, a slash; an
        // incomplete or invalid escape such as "%zz" is kept literally.
        int hi = i + 1 < rest.size() ? HexValue(rest[i + 1]) : -1;
        int lo = i + 2 < rest.size() ? HexValue(rest[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
          decoded.push_back(static_cast<char>(hi * 16 + lo));
          i += 2;
          continue;
        }
      }
      decoded.push_back(rest[i]);
    }
    // For this one path the notice flag stays set but the stored path stays empty with length 0.
    if (Utf8ToAnsi(decoded) != "/KickOut.halvo") {
      std::u16string path = Utf8ToWide(decoded);
      CopyWide(m_szNoticePath, 1024, path);
      // Uses the same 1023-unit cut as CopyWide, so the length matches the stored text.
      m_nNoticePathLength = static_cast<int32_t>(std::min<size_t>(path.size(), 1023));
    }
    return 1;
  }
  if (StartsWith(line, "HTTP")) {
    m_nNoticeFlag = 0;
    m_status = stWEBDAV_ERROR_INFO{};
    size_t sp = line.find(' ');
    std::string_view protocol = WithoutLineEnd(line.substr(0, sp));
    CopyWide(m_status.protocol, 512, AnsiPiece(protocol.data(), protocol.size(), 511));
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    size_t codeEnd = rest.find_first_of(" \r\n");
    std::string_view code = rest.substr(0, codeEnd);
    // The number ends at the first non-digit, and a missing code gives 0 instead of the default
    // 200.
    m_status.status = static_cast<int32_t>(ReadDigits(code, 1023, INT32_MAX));
    rest = codeEnd == std::string_view::npos ? std::string_view() : rest.substr(codeEnd);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    CopyWide(m_status.reason, 512, AnsiPiece(rest.data(), rest.size(), 511));
    return 1;
  }
  return kParseBadFirstLine;
}

int32_t CWebDAVParser::ReadHeaderLine(const char* text, int32_t length) {
  // ParseHeader rescans from the start of the data, so the first line can arrive here again. With
  // the flag already set it matches none of the prefixes below and is passed over.
  if (!m_bFirstLineRead) {
    int32_t r = ReadFirstLine(text, length);
    if (r == 1) m_bFirstLineRead = true;
    return r;
  }
  std::string_view line = WithoutLineEnd(std::string_view(text, static_cast<size_t>(length)));
  // Call it only after StartsWith accepted the same prefix; otherwise substr could start past the
  // end and throw.
  auto value = [&](std::string_view prefix) { return line.substr(prefix.size()); };
  if (StartsWith(line, "Content-Type: ")) {
    auto v = value("Content-Type: ");
    CopyWide(m_szContentType, 512, AnsiPiece(v.data(), v.size(), 511));
  } else if (StartsWith(line, "Content-Length: ")) {
    // 15 digits at most, read into 64 bits.
    m_nContentLength = ReadDigits(value("Content-Length: "), 15, INT64_MAX);
  } else if (StartsWith(line, "Connection: ")) {
    auto v = value("Connection: ");
    CopyWide(m_szConnection, 512, AnsiPiece(v.data(), v.size(), 511));
  } else if (StartsWith(line, "Type: ")) {
    // At most seven digits are read: "Type: 12345678" gives 1234567.
    m_nNoticeType = static_cast<int32_t>(ReadDigits(value("Type: "), 7, INT32_MAX));
  } else if (StartsWith(line, "Lock-Token: ")) {
    auto v = value("Lock-Token: ");
    m_strLockToken = Utf8ToWide(std::string(v.substr(0, std::min<size_t>(v.size(), 127))));
  } else if (StartsWith(line, "Content-Disposition: ")) {
    // Only the presence of the line counts; its value is not read.
    m_nAttachment = 1;
  } else if (StartsWith(line, "OLBRIX_SES=")) {
    auto v = value("OLBRIX_SES=");
    m_strSession.assign(v.substr(0, std::min<size_t>(v.size(), 255)));
  }
  return 1;
}

int32_t CWebDAVParser::AppendBody(const char* data, int32_t length, int32_t* position, bool noBodyWithoutLength) {
  int64_t pos = position ? *position : 0;
  int64_t available = static_cast<int64_t>(length) - pos;
  // What the declared length still lacks. With Content-Length 10, 4 bytes received and 8
  // available, n is 6 and 2 bytes stay unread behind *position.
  int64_t wanted = m_nContentLength - m_nBodyReceived;
  int64_t n = std::min(available, wanted);
  int64_t expected = m_nContentLength;
  // A length of 0 looks the same whether the line was absent or said 0. In this mode the bytes at
  // hand become the entire body, complete after this one call.
  if (!noBodyWithoutLength && m_nContentLength == 0 && m_nBodyReceived == 0 && available > 0) {
    expected = n = available;
  }
  // Negative when the position lies beyond the data or more was received than declared.
  if (n < 0) return kParseInconsistent;
  if (expected <= 0) return kParseBodyComplete;
  if (expected > kParserBodyLimit) return kParseNoMemory;
  // The extra byte holds the closing zero: a body of exactly 1,048,576 bytes already makes the
  // first buffer grow.
  if (m_nBodyCapacity < expected + 1) {
    char* grown = static_cast<char*>(std::realloc(m_pBody, static_cast<size_t>(expected + 1)));
    // On failure realloc leaves the old block alive, and m_pBody still owns it.
    if (!grown) return kParseNoMemory;
    m_pBody = grown;
    m_nBodyCapacity = expected + 1;
  }
  if (m_nBodyReceived + n + 1 > m_nBodyCapacity) return kParseInconsistent;
  if (n > 0) std::memcpy(m_pBody + m_nBodyReceived, data + pos, static_cast<size_t>(n));
  m_nBodyReceived += n;
  m_pBody[m_nBodyReceived] = 0;
  if (position) *position = static_cast<int32_t>(pos + n);
  // Compared with expected, not m_nContentLength, because a body without a length has its size
  // only there.
  if (m_nBodyReceived < expected) return kParseBodyIncomplete;
  if (m_nBodyReceived == expected) return kParseBodyComplete;
  return kParseInconsistent;
}

int WriteGetDateFormatString(const FILETIME_VALUE* time, char16_t* out, int sizeBytes) {
  if (!time || !out) {
    CVeskLogger::GetInstance().FileSystemWarningF(u"CreateVirtualUr->WriteGetDateFormatString->pDateForm(%d)(%d)",
                                                  time ? 0 : 1, out ? 0 : 1);
    return 0;
  }
  plat::SystemTime st{};
  if (!plat::FileTimeToSystemTime(*time, &st)) {
    CVeskLogger::GetInstance().FileSystemWarningF(
        u"CreateVirtualUr->WriteGetDateFormatString->FileTimeToSystemTime Fail(%u)", static_cast<unsigned>(plat::LastError()));
    // A time that cannot be converted is replaced by the current one, and the function still
    // returns 1.
    plat::GetSystemTimeNow(&st);
  }
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d+09:00", st.year, st.month, st.day, st.hour,
                st.minute, st.second);
  // The size is in bytes: 40 give 20 units, so 19 characters and the zero, "2024-01-02T03:04:05".
  // The full 25 characters need 52 bytes.
  size_t units = sizeBytes > 0 ? static_cast<size_t>(sizeBytes) / sizeof(char16_t) : 0;
  if (units == 0) return 1;
  size_t n = std::min(std::strlen(text), units - 1);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char16_t>(text[i]);
  out[n] = 0;
  return 1;
}
