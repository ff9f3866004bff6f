// Code-page conversion with the Windows size rules (see plat/text.h).
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "plat/errors.h"
#include "plat/settings.h"
#include "plat/text.h"
#include "plat/utf.h"

namespace plat {

namespace {

// Also serves as the list of accepted code pages: AnsiCodePage and Converters::Get take null as
// not supported. UTF-8 has no entry because callers handle it through Utf8To16 and Utf16To8 before
// asking for a converter.
const char* IconvName(uint32_t cp) {
  switch (cp) {
    case 949: return "CP949";
    case 932: return "CP932";
    case 936: return "CP936";
    case 950: return "CP950";
    case 1250: return "CP1250";
    case 1251: return "CP1251";
    case 1252: return "CP1252";
    case 1253: return "CP1253";
    case 1254: return "CP1254";
    case 874: return "CP874";
    case 437: return "CP437";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    case 51949: return "EUC-KR";
    default: return nullptr;
  }
}

// Turns the symbolic pages into a real one; the OEM page gives the same result as the ANSI page.
// Callers run it before comparing with kCodePageUtf8, since a symbolic page may resolve to UTF-8.
uint32_t Resolve(uint32_t cp) {
  if (cp == kCodePageAnsi || cp == kCodePageOem || cp == 3 /* thread ACP */) return AnsiCodePage();
  return cp;
}

// One converter per thread, direction and code page.
struct Converters {
  std::map<std::pair<uint32_t, bool>, iconv_t> map;
  ~Converters() {
    for (auto& [k, cd] : map) iconv_close(cd);
  }
  // Opens a converter on first use and keeps it. A page with no name, or one iconv refuses, is
  // kept as -1 as well, so it is not tried again on this thread.
  iconv_t Get(uint32_t cp, bool to_wide) {
    auto key = std::make_pair(cp, to_wide);
    auto it = map.find(key);
    if (it != map.end()) return it->second;
    const char* name = IconvName(cp);
    // Naming the byte order as LE keeps iconv from adding a byte order mark and matches the byte
    // order that DecodeCp and EncodeCp use.
    iconv_t cd = name ? (to_wide ? iconv_open("UTF-16LE", name) : iconv_open(name, "UTF-16LE"))
                      : reinterpret_cast<iconv_t>(-1);
    map[key] = cd;
    return cd;
  }
};

// An iconv_t carries conversion state, so two threads must not use one at the same time; each
// thread has its own set.
thread_local Converters t_conv;

// Multi-byte (non-UTF-8) to UTF-16, invalid sequences as '?'. Returns false
// on invalid input when `strict`.
bool DecodeCp(iconv_t cd, const char* src, size_t n, std::u16string& out, bool strict) {
  // Clears any shift state the previous conversion left in this kept converter.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  out.clear();
  std::string buf(n * 4 + 8, '\0');
  char* in = const_cast<char*>(src);
  size_t in_left = n;
  while (in_left > 0) {
    char* o = buf.data();
    size_t o_left = buf.size();
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    size_t produced = buf.size() - o_left;
    // Each pair of bytes is low then high: 00 AC becomes U+AC00. This runs before the error check
    // because iconv may have converted good text ahead of the bad byte.
    for (size_t i = 0; i + 1 < produced; i += 2)
      out.push_back(static_cast<char16_t>(static_cast<unsigned char>(buf[i]) |
                                          (static_cast<unsigned char>(buf[i + 1]) << 8)));
    if (r == static_cast<size_t>(-1)) {
      // A full buffer is no error: it has just been emptied, so the loop goes on from where iconv
      // stopped.
      if (errno == E2BIG) continue;
      if (strict) return false;
      out.push_back(u'?');
      // Skips one byte and tries again from the next, so 41 FF 42 in CP949 gives A?B. A character
      // cut off at the end of the input takes this path too.
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return true;
}

// UTF-16 to a multi-byte code page; characters it lacks become `def`.
void EncodeCp(iconv_t cd, const char16_t* src, size_t n, std::string& out, const std::string& def,
              bool* used_default) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  out.clear();
  char obuf[16];
  // Converts one character per call so that a failure is known to belong to that character, and
  // the text around it is kept.
  for (size_t i = 0; i < n; ++i) {
    size_t units = 1;
    // A surrogate pair goes in whole and so gets one default, not two; an unpaired surrogate goes
    // in alone, fails and becomes `def`.
    if (src[i] >= 0xD800 && src[i] <= 0xDBFF && i + 1 < n && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF)
      units = 2;
    char ibuf[4];
    for (size_t k = 0; k < units; ++k) {
      ibuf[2 * k] = static_cast<char>(src[i + k] & 0xFF);
      ibuf[2 * k + 1] = static_cast<char>(src[i + k] >> 8);
    }
    char* in = ibuf;
    size_t in_left = units * 2;
    char* o = obuf;
    size_t o_left = sizeof obuf;
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    if (r == static_cast<size_t>(-1) || r > 0) {
      // not representable (some iconv builds count a lossy conversion in r)
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      out += def;
      if (used_default) *used_default = true;
    } else {
      out.append(obuf, sizeof obuf - o_left);
    }
    i += units - 1;
  }
}

// Utf8To16 with a strict mode that reports invalid input.
bool DecodeUtf8(const char* src, size_t n, std::u16string& out, bool strict) {
  out = Utf8To16(std::string_view(src, n));
  if (strict && out.find(u'\uFFFD') != std::u16string::npos) {
    // U+FFFD may have been in the input itself: check it round-trips
    if (Utf16To8(out) != std::string_view(src, n)) return false;
  }
  return true;
}

}  // namespace

uint32_t AnsiCodePage() {
  long long cp = MachineSettingInt("acp", kCodePageUtf8);
  // A setting of 1 or below, or one IconvName does not know, falls back to UTF-8.
  if (cp <= 1 || (cp != kCodePageUtf8 && !IconvName(static_cast<uint32_t>(cp)))) return kCodePageUtf8;
  return static_cast<uint32_t>(cp);
}

bool IsCodePageSupported(uint32_t cp) {
  cp = Resolve(cp);
  if (cp == kCodePageUtf8) return true;
  iconv_t cd = t_conv.Get(cp, true);
  return cd != reinterpret_cast<iconv_t>(-1);
}

// Returns the count of UTF-16 units, or 0 with the last error set. The whole text is converted
// before the buffer is looked at, so a size query reports bad input too and a buffer that is too
// small is left unwritten.
int MbToWide(uint32_t cp, uint32_t flags, const char* src, int src_len, char16_t* dst, int dst_len) {
  if (!src || src_len < -1 || dst_len < 0 || (dst && dst_len > 0 && static_cast<const void*>(dst) == src)) {
    SetLastError(err::kInvalidParameter);
    return 0;
  }
  // With -1 the terminator is counted and converted: "abc" gives 4 units. With an explicit length
  // no terminator is added.
  size_t n = src_len == -1 ? std::strlen(src) + 1 : static_cast<size_t>(src_len);
  if (n == 0) {
    SetLastError(err::kInvalidParameter);
    return 0;
  }
  bool strict = (flags & kMbErrInvalidChars) != 0;
  cp = Resolve(cp);
  std::u16string out;
  bool ok;
  if (cp == kCodePageUtf8) {
    ok = DecodeUtf8(src, n, out, strict);
  } else {
    iconv_t cd = t_conv.Get(cp, true);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
      SetLastError(err::kInvalidParameter);
      return 0;
    }
    ok = DecodeCp(cd, src, n, out, strict);
  }
  if (!ok) {
    SetLastError(err::kNoUnicodeTranslation);
    return 0;
  }
  if (!dst || dst_len == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(dst_len)) {
    SetLastError(err::kInsufficientBuffer);
    return 0;
  }
  std::memcpy(dst, out.data(), out.size() * sizeof(char16_t));
  return static_cast<int>(out.size());
}

int WideToMb(uint32_t cp, uint32_t flags, const char16_t* src, int src_len, char* dst, int dst_len,
             const char* default_char, bool* used_default) {
  if (!src || src_len < -1 || dst_len < 0) {
    SetLastError(err::kInvalidParameter);
    return 0;
  }
  size_t n = src_len == -1 ? U16Len(src) + 1 : static_cast<size_t>(src_len);
  if (n == 0) {
    SetLastError(err::kInvalidParameter);
    return 0;
  }
  cp = Resolve(cp);
  // Cleared here because EncodeCp only ever sets it to true.
  if (used_default) *used_default = false;
  std::string out;
  if (cp == kCodePageUtf8) {
    if (default_char || used_default) {
      SetLastError(err::kInvalidParameter);  // as Windows: not allowed for UTF-8
      return 0;
    }
    out = Utf16To8(std::u16string_view(src, n));
  } else {
    iconv_t cd = t_conv.Get(cp, false);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
      SetLastError(err::kInvalidParameter);
      return 0;
    }
    EncodeCp(cd, src, n, out, default_char ? std::string(default_char, 1) : std::string("?"), used_default);
  }
  if (!dst || dst_len == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(dst_len)) {
    SetLastError(err::kInsufficientBuffer);
    return 0;
  }
  std::memcpy(dst, out.data(), out.size());
  return static_cast<int>(out.size());
}

std::u16string MbToWideString(uint32_t cp, std::string_view s) {
  if (s.empty()) return {};
  cp = Resolve(cp);
  if (cp == kCodePageUtf8) return Utf8To16(s);
  // Measures with a null buffer, then fills a string of exactly that size. A failed measurement
  // gives 0 and so an empty string.
  int n = MbToWide(cp, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::u16string out(n, u'\0');
  if (n) MbToWide(cp, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string WideToMbString(uint32_t cp, std::u16string_view s) {
  if (s.empty()) return {};
  cp = Resolve(cp);
  if (cp == kCodePageUtf8) return Utf16To8(s);
  int n = WideToMb(cp, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::string out(n, '\0');
  if (n) WideToMb(cp, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace plat
