// printf-style formatting with the Windows C runtime's rules (see plat/text.h).
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "plat/errors.h"
#include "plat/text.h"
#include "plat/utf.h"

namespace plat {

namespace {

// Output sinks for the two character widths.
struct WideOut {
  std::u16string s;
  void PutAscii(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<unsigned char>(p[i]));
  }
  void PutChar(char16_t c) { s.push_back(c); }
  void PutWide(const char16_t* p, size_t n) { s.append(p, n); }
  // Narrow text is decoded from the ANSI code page, so one byte in need not mean one unit out;
  // PutStringArg therefore settles the padding before calling this.
  void PutNarrow(const char* p, size_t n) { s += MbToWideString(kCodePageAnsi, std::string_view(p, n)); }
  void PutLiteral(char16_t c) { s.push_back(c); }
};

struct NarrowOut {
  std::string s;
  void PutAscii(const char* p, size_t n) { s.append(p, n); }
  void PutChar(char c) { s.push_back(c); }
  void PutWide(const char16_t* p, size_t n) { s += WideToMbString(kCodePageAnsi, std::u16string_view(p, n)); }
  void PutNarrow(const char* p, size_t n) { s.append(p, n); }
  void PutLiteral(char c) { s.push_back(c); }
};

// One parsed conversion. A width or precision of -1 means none was given, which differs from a
// precision of 0: %.0s prints nothing.
struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = -1;
  int precision = -1;
  enum Len { kNone, kHH, kH, kL, kLL, kBigL, kSize, kI32, kW } len = kNone;
  char conv = 0;
};

std::string FlagText(const Spec& sp) {
  std::string f;
  if (sp.left) f += '-';
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  if (sp.alt) f += '#';
  if (sp.zero) f += '0';
  return f;
}

template <typename Out>
void Pad(Out& out, int n, bool zero) {
  for (int i = 0; i < n; ++i) out.PutLiteral(zero ? '0' : ' ');
}

// Appends a string argument with width and precision counted in units of
// the argument's own text, padded in the output.
template <typename Out>
void PutStringArg(Out& out, const Spec& sp, const char16_t* w, const char* n) {
  static const char16_t kNullW[] = u"(null)";
  static const char kNullN[] = "(null)";
  size_t len;
  // Callers pass the text in one pointer and null in the other; with both null the text is (null).
  // A precision shortens `len` and never lengthens it: %.2s of abc gives ab.
  if (w || !n) {
    if (!w && !n) w = kNullW;
    len = U16Len(w);
    if (sp.precision >= 0 && static_cast<size_t>(sp.precision) < len) len = sp.precision;
  } else {
    len = std::strlen(n);
    if (sp.precision >= 0 && static_cast<size_t>(sp.precision) < len) len = sp.precision;
  }
  (void)kNullN;
  // Padding counts the argument's units, not those written: a two-unit wide argument with width 6
  // gets 4 pads, even where a narrow output then takes 6 bytes for the text.
  int pad = sp.width > static_cast<int>(len) ? sp.width - static_cast<int>(len) : 0;
  if (!sp.left) Pad(out, pad, sp.zero);
  if (w)
    out.PutWide(w, len);
  else
    out.PutNarrow(n, len);
  if (sp.left) Pad(out, pad, false);
}

// Formats one numeric conversion through the C library with the resolved
// width and precision.
// The usual integer conversions (decimal or hex, no sign or alternate
// flag, no precision; a width padded with spaces, or zeros after the sign)
// written directly: the same text the C library gives, without building a
// format and calling it for every number of every log line.
template <typename Out, typename T>
bool PutPlainInteger(Out& out, const Spec& sp, T value) {
  // Floating-point arguments go straight to snprintf; the constexpr test also keeps the to_chars
  // call with a number base from being compiled for them.
  if constexpr (!std::is_integral_v<T>) {
    return false;
  } else {
    // These need the C library's own rules, such as %.0d printing nothing for 0.
    if (sp.plus || sp.space || sp.alt || sp.precision >= 0) return false;
    const bool hex = sp.conv == 'x' || sp.conv == 'X';
    if (!hex && sp.conv != 'd' && sp.conv != 'i' && sp.conv != 'u') return false;
    // A 64-bit value needs at most 20 characters here, the sign included, so to_chars cannot run
    // out of room.
    char buf[32];
    char* end = std::to_chars(buf, buf + sizeof buf, value, hex ? 16 : 10).ptr;
    if (sp.conv == 'X')
      for (char* c = buf; c != end; ++c)
        if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
    const int n = static_cast<int>(end - buf);
    const int pad = sp.width > n ? sp.width - n : 0;
    if (sp.left) {
      out.PutAscii(buf, n);
      Pad(out, pad, false);
    } else if (sp.zero) {
      // Zeros belong between the sign and the digits: -42 with %06d has n = 3 and pad = 3, and
      // prints -00042.
      const int sign = buf[0] == '-' ? 1 : 0;
      out.PutAscii(buf, sign);
      Pad(out, pad, true);
      out.PutAscii(buf + sign, n - sign);
    } else {
      Pad(out, pad, false);
      out.PutAscii(buf, n);
    }
    return true;
  }
}

// Rebuilds a format for snprintf from the parsed fields: width 8, precision 3 and the plus flag on
// a signed integer give %+8.3lld. `lenmod` must match the C type of `value`, since snprintf reads
// the argument by it.
template <typename Out, typename T>
void PutNumber(Out& out, const Spec& sp, const char* lenmod, T value) {
  if (PutPlainInteger(out, sp, value)) return;
  std::string f = "%" + FlagText(sp);
  if (sp.width >= 0) f += std::to_string(sp.width);
  if (sp.precision >= 0) f += "." + std::to_string(sp.precision);
  f += lenmod;
  f += sp.conv;
  char small[128];
  int n = std::snprintf(small, sizeof small, f.c_str(), value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.PutAscii(small, n);
    return;
  }
  // snprintf returned the full length, so a second pass into n + 1 bytes fits. This happens for
  // something like %f of 1e300, which needs 308 characters.
  std::string big(n + 1, '\0');
  std::snprintf(big.data(), big.size(), f.c_str(), value);
  out.PutAscii(big.data(), n);
}

// Walks the format once, copying plain text and turning each % sequence into a Spec and its
// arguments. Arguments are taken in format order with the type that length and conversion name, so
// reading one with the wrong type can spoil those after it. Returns false for a null format or one
// that ends inside a conversion; the callers then drop what was already put out.
template <typename Ch, typename Out>
bool FormatCore(const Ch* fmt, va_list ap, Out& out, bool wide_format) {
  if (!fmt) return false;
  const Ch* p = fmt;
  while (*p) {
    if (*p != '%') {
      out.PutLiteral(*p++);
      continue;
    }
    ++p;
    if (*p == '%') {
      out.PutLiteral(*p++);
      continue;
    }
    Spec sp;
    // Zeros are read as flags first, so %08d has the zero flag and width 8.
    for (;; ++p) {
      if (*p == '-') sp.left = true;
      else if (*p == '+') sp.plus = true;
      else if (*p == ' ') sp.space = true;
      else if (*p == '#') sp.alt = true;
      else if (*p == '0') sp.zero = true;
      else break;
    }
    if (*p == '*') {
      int w = va_arg(ap, int);
      // A negative width argument means left alignment: -8 acts as the - flag with width 8.
      if (w < 0) {
        sp.left = true;
        w = -w;
      }
      sp.width = w;
      ++p;
    } else if (*p >= '0' && *p <= '9') {
      sp.width = 0;
      while (*p >= '0' && *p <= '9') sp.width = sp.width * 10 + (*p++ - '0');
    }
    if (*p == '.') {
      ++p;
      sp.precision = 0;
      if (*p == '*') {
        sp.precision = va_arg(ap, int);
        if (sp.precision < 0) sp.precision = -1;
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') sp.precision = sp.precision * 10 + (*p++ - '0');
      }
    }
    // length modifiers
    if (p[0] == 'h' && p[1] == 'h') { sp.len = Spec::kHH; p += 2; }
    else if (p[0] == 'h') { sp.len = Spec::kH; p += 1; }
    else if (p[0] == 'l' && p[1] == 'l') { sp.len = Spec::kLL; p += 2; }
    else if (p[0] == 'l') { sp.len = Spec::kL; p += 1; }
    else if (p[0] == 'L') { sp.len = Spec::kBigL; p += 1; }
    else if (p[0] == 'w') { sp.len = Spec::kW; p += 1; }
    else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') { sp.len = Spec::kLL; p += 3; }
    else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') { sp.len = Spec::kI32; p += 3; }
    else if (p[0] == 'I' || p[0] == 'z' || p[0] == 't' || p[0] == 'j') {
      // A lone I, z or t means pointer size, since I64 and I32 were matched above; j is read as
      // long long.
      sp.len = p[0] == 'j' ? Spec::kLL : Spec::kSize;
      p += 1;
    }
    // The format ended inside a conversion, as in "50%".
    if (!*p) return false;
    Ch c = *p++;
    sp.conv = static_cast<char>(c);
    switch (c) {
      case 'd':
      case 'i': {
        long long v;
        switch (sp.len) {
          // A char or short reaches a variadic function as int, so it is read as int and then cut
          // down: %hhd of 300 prints 44.
          case Spec::kHH: v = static_cast<signed char>(va_arg(ap, int)); break;
          case Spec::kH: v = static_cast<short>(va_arg(ap, int)); break;
          case Spec::kL: v = va_arg(ap, long); break;
          case Spec::kLL: v = va_arg(ap, long long); break;
          case Spec::kSize: v = va_arg(ap, ptrdiff_t); break;
          default: v = va_arg(ap, int); break;
        }
        PutNumber(out, sp, "ll", v);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        unsigned long long v;
        switch (sp.len) {
          case Spec::kHH: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
          case Spec::kH: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
          case Spec::kL: v = va_arg(ap, unsigned long); break;
          case Spec::kLL: v = va_arg(ap, unsigned long long); break;
          case Spec::kSize: v = va_arg(ap, size_t); break;
          default: v = va_arg(ap, unsigned); break;
        }
        PutNumber(out, sp, "ll", v);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (sp.len == Spec::kBigL)
          PutNumber(out, sp, "L", va_arg(ap, long double));
        else
          PutNumber(out, sp, "", va_arg(ap, double));
        break;
      case 'p': {
        // 16 upper-case hex digits, as the 64-bit runtime prints pointers.
        void* v = va_arg(ap, void*);
        char buf[32];
        // The text is 16 digits long, so a width matters from 17 on; precision and the zero flag
        // have no effect.
        int n = std::snprintf(buf, sizeof buf, "%016llX",
                              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v)));
        int pad = sp.width > n ? sp.width - n : 0;
        if (!sp.left) Pad(out, pad, false);
        out.PutAscii(buf, n);
        if (sp.left) Pad(out, pad, false);
        break;
      }
      case 'c':
      case 'C': {
        // An h, l or w modifier settles the argument's type; otherwise c follows the format's own
        // width and C the other one, so in a wide format %c is wide and %C narrow.
        bool wide_arg;
        if (sp.len == Spec::kH || sp.len == Spec::kHH) wide_arg = false;
        else if (sp.len == Spec::kL || sp.len == Spec::kW) wide_arg = true;
        else wide_arg = (c == 'c') == wide_format;
        int v = va_arg(ap, int);
        int pad = sp.width > 1 ? sp.width - 1 : 0;
        if (!sp.left) Pad(out, pad, sp.zero);
        if (wide_arg) {
          char16_t w = static_cast<char16_t>(v);
          out.PutWide(&w, 1);
        } else {
          char n = static_cast<char>(v);
          out.PutNarrow(&n, 1);
        }
        if (sp.left) Pad(out, pad, false);
        break;
      }
      case 's':
      case 'S':
      case 'Z': {
        // Same rule as for c: in a wide format %s takes wide text and %S narrow, in a narrow
        // format the reverse. %Z follows %S.
        bool wide_arg;
        if (sp.len == Spec::kH || sp.len == Spec::kHH) wide_arg = false;
        else if (sp.len == Spec::kL || sp.len == Spec::kW) wide_arg = true;
        else wide_arg = (c == 's') == wide_format;
        if (wide_arg) {
          const char16_t* v = va_arg(ap, const char16_t*);
          PutStringArg(out, sp, v ? v : u"(null)", nullptr);
        } else {
          const char* v = va_arg(ap, const char*);
          if (v)
            PutStringArg(out, sp, nullptr, v);
          else
            PutStringArg(out, sp, u"(null)", nullptr);
        }
        break;
      }
      // The argument is still taken, so that those after it stay in step.
      case 'n':
        (void)va_arg(ap, void*);  // refused: writing through a pointer
        break;
      default:
        // Unknown conversion: keep it as text.
        out.PutLiteral('%');
        out.PutLiteral(c);
        break;
    }
  }
  return true;
}

}  // namespace

std::u16string WFormatV(const char16_t* fmt, va_list ap) {
  WideOut out;
  va_list cp;
  // Works on a copy, so the caller's `ap` is not advanced by the parsing.
  va_copy(cp, ap);
  bool ok = FormatCore(fmt, cp, out, true);
  va_end(cp);
  if (!ok) {
    SetLastError(err::kInvalidParameter);
    return {};
  }
  // The move is written out because a member of a local is not moved by itself on return.
  return std::move(out.s);
}

std::u16string WFormat(const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::u16string r = WFormatV(fmt, ap);
  va_end(ap);
  return r;
}

std::string FormatV(const char* fmt, va_list ap) {
  NarrowOut out;
  va_list cp;
  va_copy(cp, ap);
  bool ok = FormatCore(fmt, cp, out, false);
  va_end(cp);
  if (!ok) {
    SetLastError(err::kInvalidParameter);
    return {};
  }
  return std::move(out.s);
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string r = FormatV(fmt, ap);
  va_end(ap);
  return r;
}

// Returns the length without the terminator, or -1 when the text was cut to count - 1 units; the
// buffer is terminated in both cases. A refused format gives an empty string and 0, so the last
// error is what tells it from empty output.
int WFormatToV(char16_t* buf, size_t count, const char16_t* fmt, va_list ap) {
  if (!buf || count == 0) return -1;
  std::u16string s = WFormatV(fmt, ap);
  if (s.size() < count) {
    std::memcpy(buf, s.data(), s.size() * sizeof(char16_t));
    buf[s.size()] = 0;
    return static_cast<int>(s.size());
  }
  std::memcpy(buf, s.data(), (count - 1) * sizeof(char16_t));
  buf[count - 1] = 0;
  return -1;
}

int WFormatTo(char16_t* buf, size_t count, const char16_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = WFormatToV(buf, count, fmt, ap);
  va_end(ap);
  return r;
}

// Keeps the rules of WFormatToV, with `count` in bytes, the terminator included.
int FormatTo(char* buf, size_t count, const char* fmt, ...) {
  if (!buf || count == 0) return -1;
  va_list ap;
  va_start(ap, fmt);
  std::string s = FormatV(fmt, ap);
  va_end(ap);
  if (s.size() < count) {
    std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = 0;
    return static_cast<int>(s.size());
  }
  std::memcpy(buf, s.data(), count - 1);
  buf[count - 1] = 0;
  return -1;
}

}  // namespace plat
