// The request text written to the log, and the transfer worker count.
#include "RequestLogText.h"

#include <cstring>
#include <string_view>

#include "TextConvert.h"
#include "plat/sysinfo.h"
#include "plat/text.h"

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

size_t FindNoCaseAscii(std::string_view hay, std::string_view needle, size_t from = 0) {
  if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && AsciiLower(hay[i + k]) == AsciiLower(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// Header lines whose values are secrets: the session cookie, credentials
// and the per-installation and per-session keys.
constexpr std::string_view kSecretHeaders[] = {"Cookie",    "Set-Cookie", "Authorization", "Proxy-Authorization",
                                               "UniqueKey", "trans-key"};

// Replaces the value of every secret header line with "***".
std::string MaskSecretHeaders(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, next - start);
    size_t colon = line.find(':');
    bool secret = false;
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      for (auto h : kSecretHeaders)
        if (plat::EqualsNoCaseAscii(name, h)) secret = true;
    }
    if (secret) {
      size_t eol = line.size();
      while (eol > colon + 1 && (line[eol - 1] == '\n' || line[eol - 1] == '\r')) --eol;
      out.append(line.substr(0, colon + 1));
      out.append(" ***");
      out.append(line.substr(eol));
    } else {
      out.append(line);
    }
    start = next;
  }
  return out;
}

}  // namespace

std::u16string GetRequestTextWithoutCookie(const char* header_text) {
  if (!header_text) return u"Not have send buffer";
  std::string_view text(header_text, std::strlen(header_text));
  if (text.size() <= 4) return u"Not have send buffer";
  // The cookie header is found in any letter case.
  size_t cookie = FindNoCaseAscii(text, "Cookie:");
  if (cookie == std::string_view::npos) return u"Not have cookies";
  // The line end is looked for from 10 bytes after the header's start.
  size_t crlf = cookie + 10 <= text.size() ? text.find("\r\n", cookie + 10) : std::string_view::npos;
  if (crlf == std::string_view::npos) return u"Not have cookies";
  std::string kept(text.substr(0, cookie));
  kept.append(text.substr(crlf));
  return Utf8ToWide(MaskSecretHeaders(kept));
}

int32_t GetTransferWorkerCount() {
  int32_t n = static_cast<int32_t>(plat::ProcessorCount()) * 2;
  if (n > 8) return 8;
  if (n < 4) return 4;
  return n;
}
