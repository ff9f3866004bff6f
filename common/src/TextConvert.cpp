// Text conversions and string helpers.
#include "TextConvert.h"

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <cstring>
#include <stdexcept>

#include "plat/errors.h"
#include "plat/module.h"
#include "plat/text.h"
#include "plat/wcase.h"

namespace {

// Converts text between UTF-8, UTF-16 and the ANSI code page, and adds percent-encoding,
// splitting, number parsing and path-text helpers. The code-page conversions call the platform
// twice, first for the size and then to fill a buffer of that size. Failure is reported in two
// ways: the UTF-8 and wide pair throws runtime_error, while the ANSI conversions and NFC
// normalization return empty text. The shared state is the NormalizeString pointer, which is bound
// once under a lock.
size_t WideLen(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

// ---- Conversions --------------------------------------------------------------------

std::u16string Utf8ToWide(std::string_view s) {
  // The platform call treats a zero length as an error, so empty text has to be answered before
  // it.
  if (s.empty()) return {};
  // Plain ASCII, as most keys and paths are, widens unit for unit.
  size_t ascii = 0;
  while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
  if (ascii == s.size()) return std::u16string(s.begin(), s.end());
  int size = plat::MbToWide(plat::kCodePageUtf8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (size <= 0) throw std::runtime_error("MultiByteToWideChar() call failed: " + std::to_string(size));
  std::u16string out(static_cast<size_t>(size), u'\0');
  if (plat::MbToWide(plat::kCodePageUtf8, 0, s.data(), static_cast<int>(s.size()), out.data(), size) == 0)
    throw std::runtime_error("MultiByteToWideChar() call failed: " + std::to_string(size));
  return out;
}

std::u16string Utf8ToWide(const char* s) {
  if (!s || !*s) return {};
  return Utf8ToWide(std::string_view(s));
}

std::string WideToUtf8(std::u16string_view s) {
  if (s.empty()) return {};
  // Plain ASCII narrows unit for unit (in one pass that also tells whether
  // it was plain).
  {
    std::string out(s.size(), '\0');
    // All units are ORed together, so one unit of 0x80 or more shows in the result: 0x41 | 0xE9 is
    // 0xE9. The narrowed copy is then dropped and the full conversion runs.
    char16_t seen = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      seen |= s[i];
      out[i] = static_cast<char>(s[i]);
    }
    if (seen < 0x80) return out;
  }
  int size = plat::WideToMb(plat::kCodePageUtf8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (size <= 0) throw std::runtime_error("WideCharToMultiByte() failed: " + std::to_string(size));
  std::string out(static_cast<size_t>(size), '\0');
  if (plat::WideToMb(plat::kCodePageUtf8, 0, s.data(), static_cast<int>(s.size()), out.data(), size) == 0)
    throw std::runtime_error("WideCharToMultiByte() failed: " + std::to_string(size));
  return out;
}

std::string WideToUtf8(const char16_t* s) {
  if (!s || !*s) return {};
  return WideToUtf8(std::u16string_view(s));
}

std::string WideToAnsi(const char16_t* s) {
  if (!s) return {};
  // UTF-8 takes no default character; other code pages put "?" in place.
  const char* def = plat::AnsiCodePage() == plat::kCodePageUtf8 ? nullptr : "?";
  // Length -1 makes the call include the terminator in the size, which is why the result is
  // rebuilt from c_str() below.
  int size = plat::WideToMb(plat::kCodePageAnsi, 0, s, -1, nullptr, 0, def);
  if (size <= 0) return {};
  std::string buf(static_cast<size_t>(size), '\0');
  if (plat::WideToMb(plat::kCodePageAnsi, 0, s, -1, buf.data(), size, def) == 0) return {};
  return std::string(buf.c_str());
}

std::u16string AnsiToWide(const char* s) {
  if (!s) return {};
  int size = plat::MbToWide(plat::kCodePageAnsi, 0, s, -1, nullptr, 0);
  if (size <= 0) return {};
  std::u16string buf(static_cast<size_t>(size), u'\0');
  // The output limit is the input's byte length plus one.
  int limit = static_cast<int>(std::strlen(s) + 1);
  if (limit > size) limit = size;
  if (plat::MbToWide(plat::kCodePageAnsi, 0, s, -1, buf.data(), limit) == 0) return {};
  return std::u16string(buf.c_str());
}

std::string Utf8ToAnsi(const std::string& s) {
  std::u16string wide;
  if (!s.empty()) {
    // The conversion is written out here instead of calling Utf8ToWide, because that one throws on
    // failure and this function returns empty text.
    int size = plat::MbToWide(plat::kCodePageUtf8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (size <= 0) return {};
    wide.assign(static_cast<size_t>(size), u'\0');
    if (plat::MbToWide(plat::kCodePageUtf8, 0, s.data(), static_cast<int>(s.size()), wide.data(), size) == 0)
      return {};
  }
  // The wide text is passed as a terminated string, so anything after an embedded null is lost.
  return WideToAnsi(wide.c_str());
}

namespace {
std::atomic<plat::NormalizeStringFn> g_normalize{nullptr};
std::mutex g_normalize_bind;

plat::NormalizeStringFn BindNormalize() {
  // The usual path takes no lock. The acquire load pairs with the release store below, so a thread
  // that sees the pointer also sees the library loaded.
  plat::NormalizeStringFn fn = g_normalize.load(std::memory_order_acquire);
  if (fn) return fn;
  std::lock_guard<std::mutex> guard(g_normalize_bind);
  // Another thread may have bound the function while this one waited. The mutex already orders the
  // two, so a relaxed load is enough.
  fn = g_normalize.load(std::memory_order_relaxed);
  if (fn) return fn;
  // The library stays loaded for the rest of the process once bound; a
  // missing library or export is tried again at the next call.
  plat::ModuleHandle module = plat::LoadModule(u"Normaliz.dll");
  if (!module) return nullptr;
  fn = plat::GetProcedureAs<plat::NormalizeStringFn>(module, "NormalizeString");
  if (!fn) {
    plat::FreeModule(module);
    return nullptr;
  }
  g_normalize.store(fn, std::memory_order_release);
  return fn;
}
}  // namespace

std::u16string NormalizeToNfc(const char16_t* s, int length) {
  if (!s || length < 0) return {};
  plat::NormalizeStringFn fn = BindNormalize();
  if (!fn) return {};
  // Starts with room for the input and a terminator, and doubles only when the call reports that
  // the buffer is too small.
  size_t capacity = static_cast<size_t>(length) + 1;
  for (;;) {
    std::u16string buf(capacity, u'\0');
    int r = fn(plat::kNormalizationC, s, length, buf.data(), static_cast<int>(capacity));
    if (r > 0) {
      if (static_cast<size_t>(r) < capacity) buf[static_cast<size_t>(r)] = u'\0';
      return std::u16string(buf.c_str());
    }
    // For empty input a result of 0 is no error, so the last-error value is not consulted.
    if (length == 0) return {};
    // Stopping above 2^28 units keeps a doubled capacity at no more than 2^29, which still fits
    // the int passed to the call.
    if (plat::LastError() != plat::err::kInsufficientBuffer || capacity > (1u << 28)) return {};
    capacity *= 2;
  }
}

// ---- Percent-encoding -------------------------------------------------------------------

namespace {
inline bool PassesUnencoded(unsigned char c) {
  // Only ASCII letters and digits pass; "-", "_", "." and "~" are escaped too.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
}  // namespace

char HexDigitChar(int value) {
  value &= 0xF;
  return static_cast<char>(value < 10 ? '0' + value : 'A' + (value - 10));
}

int HexDigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= '0' && c <= '9') return c - '0';
  return 0;
}

int UrlEncodeToBuffer(const char* s, char* out) {
  if (!s) return 0;
  size_t n = 0, escaped = 0;
  for (const char* p = s; *p; ++p, ++n)
    if (!PassesUnencoded(static_cast<unsigned char>(*p))) ++escaped;
  // An escaped byte takes three characters, two more than plain. For "a b" that is 3 + 2 * 1 + 1 =
  // 6, which is "a%20b" with its terminator. Callers first pass a null out to learn this size,
  // then a buffer at least that large.
  size_t size = n + 2 * escaped + 1;
  if (out) {
    char* o = out;
    for (const char* p = s; *p; ++p) {
      // The unsigned type keeps bytes from 0x80 up positive for the range tests and the shift.
      unsigned char c = static_cast<unsigned char>(*p);
      if (PassesUnencoded(c)) {
        *o++ = static_cast<char>(c);
      } else {
        *o++ = '%';
        *o++ = HexDigitChar(c >> 4);
        *o++ = HexDigitChar(c & 0xF);
      }
    }
    *o = '\0';
  }
  return static_cast<int>(size);
}

int UrlEncode(const std::string& in, std::string& out) {
  // Empty input is a failure and leaves out untouched. UrlEncodeWide inherits this, since null or
  // empty wide text becomes an empty string.
  if (in.empty()) {
    plat::SetLastError(plat::err::kInvalidParameter);
    return 0;
  }
  int size = UrlEncodeToBuffer(in.c_str(), nullptr);
  std::string buf(static_cast<size_t>(size), '\0');
  UrlEncodeToBuffer(in.c_str(), buf.data());
  // The size counted the terminator, which must not become part of the string.
  buf.resize(static_cast<size_t>(size - 1));
  out = std::move(buf);
  return 1;
}

int UrlEncodeWide(const char16_t* in, std::string& out) { return UrlEncode(WideToUtf8(in), out); }

std::string UrlDecode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Missing digits at the end of the text count as 0, so "%41" gives 4 * 16 + 1 = 65, "A", and
      // a final "%4" gives 0x40, "@". The skip by two may pass the end, which simply ends the
      // loop.
      int first = i + 1 < s.size() ? HexDigitValue(s[i + 1]) : 0;
      int second = i + 2 < s.size() ? HexDigitValue(s[i + 2]) : 0;
      out.push_back(static_cast<char>((first * 16 + second) & 0xFF));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::u16string DecimalStringToBase62(std::u16string_view decimal) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  auto digit = [](char16_t c) -> unsigned {
    // Only decimal digits are expected; anything else counts as 0 so that the
    // alphabet is never indexed outside its bounds.
    return (c >= u'0' && c <= u'9') ? static_cast<unsigned>(c - u'0') : 0u;
  };
  std::u16string out;
  const size_t length = decimal.size();
  std::u16string work(decimal);
  // Each pass is a long division of the decimal text by 62 and emits the remainder, so the lowest
  // digit comes first and the result is not reversed. "125" leaves remainder 1 and quotient "2",
  // then remainder 2, which gives "12".
  while (!work.empty()) {
    size_t pos = 1;
    unsigned rem = digit(work[0]);
    if (work.size() >= 2) {
      unsigned two = rem * 10 + digit(work[1]);
      // Taking two digits at once when they are below 62 keeps a leading zero out of the quotient.
      // Without it "12" would leave quotient "0" and add a needless extra digit.
      if (two < 62) {
        rem = two;
        pos = 2;
      }
    }
    std::u16string quotient;
    for (; pos < work.size(); ++pos) {
      rem = rem * 10 + digit(work[pos]);
      // The remainder before this step is below 62, so it is at most 619 here and the quotient
      // digit stays within 0 to 9. At least one digit was consumed before the loop, so the
      // quotient is shorter than work and the division ends.
      quotient.push_back(static_cast<char16_t>(u'0' + rem / 62));
      rem %= 62;
    }
    out.push_back(static_cast<char16_t>(kAlphabet[rem]));
    work = std::move(quotient);
    if (out.size() > length) break;
  }
  return out;
}

// ---- String functions ----------------------------------------------------------------------

std::u16string FormatWString(const char16_t* fmt, ...) {
  if (!fmt) return {};
  va_list ap;
  va_start(ap, fmt);
  std::u16string out = plat::WFormatV(fmt, ap);
  va_end(ap);
  return out;
}

std::u16string& ReplaceAllNoCase(std::u16string& subject, std::u16string_view search,
                                 std::u16string_view replacement) {
  // An empty search text would match everywhere; the subject stays as it is.
  if (search.empty()) return subject;
  size_t pos = 0;
  while ((pos = plat::FindNoCase(subject, search, pos)) != std::u16string::npos) {
    subject.replace(pos, search.size(), replacement);
    // Searching resumes after the inserted text, so a replacement that contains the search text,
    // such as "a" to "aa", cannot loop forever.
    pos += replacement.size();
  }
  return subject;
}

size_t SplitString(std::u16string_view text, std::u16string_view separator, std::vector<std::u16string>& out) {
  // Without a separator the whole text is one part. Parts are appended to out, and the count
  // returned includes entries that were there before.
  if (separator.empty()) {
    if (!text.empty()) out.emplace_back(text);
    return out.size();
  }
  size_t start = 0;
  for (;;) {
    size_t hit = text.find(separator, start);
    if (hit == std::u16string_view::npos) break;
    // Empty parts are dropped, so "a,,b" gives "a" and "b", and positions in out do not match
    // field numbers when a field is empty.
    if (hit > start) out.emplace_back(text.substr(start, hit - start));
    start = hit + separator.size();
  }
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out.size();
}

size_t SplitString(const char16_t* text, const char16_t* separator, std::vector<std::u16string>& out) {
  if (!text) return out.size();
  return SplitString(std::u16string_view(text, WideLen(text)),
                     separator ? std::u16string_view(separator, WideLen(separator)) : std::u16string_view(),
                     out);
}

namespace {
bool IsWideSpace(char16_t c) {
  return c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
}  // namespace

int64_t ParseInt64(std::u16string_view s) {
  size_t i = 0;
  while (i < s.size() && IsWideSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
    negative = s[i] == u'-';
    ++i;
  }
  // Accumulate as a negative number so that INT64_MIN is reachable.
  int64_t value = 0;
  bool any = false;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    int d = s[i] - u'0';
    // The division rounds toward zero, which makes this the exact limit before the next digit.
    // With value -922337203685477580, digit 8 still fits and gives INT64_MIN, while digit 9
    // throws.
    if (value < (INT64_MIN + d) / 10) throw std::out_of_range("stoll argument out of range");
    value = value * 10 - d;
    any = true;
  }
  // Text without digits gives 0 instead of an error, and parsing stops at the first other
  // character, so "12abc" gives 12.
  if (!any) return 0;
  if (!negative) {
    // INT64_MIN has no positive counterpart, so negating it would overflow.
    if (value == INT64_MIN) throw std::out_of_range("stoll argument out of range");
    return -value;
  }
  return value;
}

std::string TrimTrailingPathSeparatorsA(const std::string& path) {
  if (path.size() < 2) return path;
  size_t end = path.size();
  while (end > 1 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
  // At least one character stays, so "//" becomes "/" and a root path does not turn into empty
  // text.
  return path.substr(0, end);
}

std::u16string SlashPathFromBackslashPath(std::u16string_view path) {
  size_t first = path.find(u'\\');
  // Everything before the first backslash is dropped, such as a drive: "C:\a\b" becomes "/a/b".
  // Text without a backslash is kept whole, and BackslashPathFromSlashPath works the same way in
  // the other direction without restoring the drive.
  std::u16string out(first == std::u16string_view::npos ? path : path.substr(first));
  for (auto& c : out)
    if (c == u'\\') c = u'/';
  return out;
}

std::u16string BackslashPathFromSlashPath(std::u16string_view path) {
  size_t first = path.find(u'/');
  std::u16string out(first == std::u16string_view::npos ? path : path.substr(first));
  for (auto& c : out)
    if (c == u'/') c = u'\\';
  return out;
}

bool BoundedCopy(char16_t* dst, size_t count, std::u16string_view src) {
  if (!dst || count == 0) return false;
  // The count is in units and includes the terminator, so the text must be strictly shorter to
  // fit.
  if (src.size() < count) {
    std::memcpy(dst, src.data(), src.size() * sizeof(char16_t));
    dst[src.size()] = u'\0';
    return true;
  }
  // Text that is too long is cut but still terminated: count 4 and "abcd" store "abc" and return
  // false. False also covers a null or zero-sized target, where nothing is written.
  std::memcpy(dst, src.data(), (count - 1) * sizeof(char16_t));
  dst[count - 1] = u'\0';
  return false;
}

std::u16string ToLowerCopyW(const char16_t* s) {
  if (!s) return {};
  return plat::ToLower(std::u16string_view(s));
}

std::u16string ToLowerCopyW(std::u16string_view s) { return plat::ToLower(s); }
