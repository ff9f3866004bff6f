#include "CheckedFormat.h"

#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "LogManager.h"
#include "UiLanguage.h"
#include "plat/text.h"
#include "plat/utf.h"

namespace {

// What one conversion takes.
enum class Want { kInt32, kInt64, kWideText, kNarrowText };

// One piece of a parsed format: literal text, or a conversion with its
// spec text (flags, fixed width and precision, length) and its argument.
struct Piece {
  std::u16string literal;
  bool conversion = false;
  std::u16string flags;
  int width = -1;       // -1: none
  bool widthArg = false;
  int precision = -1;   // -1: none
  bool precisionArg = false;
  std::u16string length;
  char16_t conv = 0;
  Want want = Want::kInt32;
};

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Reads a decimal number of at most kMaxFormatWidth; nullopt beyond it.
std::optional<int> ReadNumber(std::u16string_view f, size_t& i) {
  long value = 0;
  while (i < f.size() && IsDigit(f[i])) {
    value = value * 10 + (f[i++] - u'0');
    if (value > kMaxFormatWidth) return std::nullopt;
  }
  return static_cast<int>(value);
}

// The pieces of `format`; nullopt when a conversion is malformed or one no
// argument kind can fill.
std::optional<std::vector<Piece>> Parse(std::u16string_view f) {
  std::vector<Piece> pieces;
  Piece text;
  size_t i = 0;
  while (i < f.size()) {
    if (f[i] != u'%') {
      text.literal.push_back(f[i++]);
      continue;
    }
    ++i;
    if (i < f.size() && f[i] == u'%') {
      text.literal.push_back(u'%');
      ++i;
      continue;
    }
    Piece c;
    c.conversion = true;
    while (i < f.size() && std::u16string_view(u"-+ #0").find(f[i]) != std::u16string_view::npos) c.flags.push_back(f[i++]);
    if (i < f.size() && f[i] == u'*') {
      c.widthArg = true;
      ++i;
    } else if (i < f.size() && IsDigit(f[i])) {
      std::optional<int> n = ReadNumber(f, i);
      if (!n) return std::nullopt;
      c.width = *n;
    }
    if (i < f.size() && f[i] == u'.') {
      ++i;
      if (i < f.size() && f[i] == u'*') {
        c.precisionArg = true;
        ++i;
      } else {
        std::optional<int> n = ReadNumber(f, i);
        if (!n) return std::nullopt;
        c.precision = *n;
      }
    }
    for (std::u16string_view len : {u"I64", u"I32", u"hh", u"ll", u"h", u"l", u"w", u"I", u"z", u"t", u"j", u"L"}) {
      if (f.substr(i, len.size()) == len) {
        c.length = len;
        i += len.size();
        break;
      }
    }
    if (i >= f.size()) return std::nullopt;  // a stray "%" at the end
    c.conv = f[i++];
    const std::u16string& l = c.length;
    switch (c.conv) {
      case u'd':
      case u'i':
      case u'u':
      case u'o':
      case u'x':
      case u'X':
        if (l.empty() || l == u"h" || l == u"hh" || l == u"l" || l == u"I32")
          c.want = Want::kInt32;
        else if (l == u"ll" || l == u"I64" || l == u"I" || l == u"z" || l == u"t" || l == u"j")
          c.want = Want::kInt64;
        else
          return std::nullopt;
        break;
      case u'c':
      case u'C':
        if (!(l.empty() || l == u"h" || l == u"l" || l == u"w")) return std::nullopt;
        c.want = Want::kInt32;
        break;
      case u's':
      case u'S': {
        bool wide;
        if (l == u"h")
          wide = false;
        else if (l == u"l" || l == u"w")
          wide = true;
        else if (l.empty())
          wide = c.conv == u's';  // a wide format: %s is wide, %S narrow
        else
          return std::nullopt;
        c.want = wide ? Want::kWideText : Want::kNarrowText;
        break;
      }
      default:
        // %n writes through a pointer, %p %f %e %g %a take what no caller
        // gives, anything else is no conversion at all.
        return std::nullopt;
    }
    if (!text.literal.empty()) pieces.push_back(std::move(text));
    text = Piece();
    pieces.push_back(std::move(c));
  }
  if (!text.literal.empty()) pieces.push_back(std::move(text));
  return pieces;
}

bool Fits(Want want, const FormatArg& arg) {
  switch (want) {
    case Want::kInt32: return arg.kind() == FormatArg::Kind::kInt32;
    case Want::kInt64: return arg.kind() == FormatArg::Kind::kInt64;
    case Want::kWideText: return arg.kind() == FormatArg::Kind::kWideText;
    case Want::kNarrowText: return arg.kind() == FormatArg::Kind::kNarrowText;
  }
  return false;
}

// Checks the pieces against the arguments in order.
bool Check(const std::vector<Piece>& pieces, std::span<const FormatArg> args) {
  size_t next = 0;
  auto take = [&](Want want) { return next < args.size() && Fits(want, args[next++]); };
  for (const Piece& p : pieces) {
    if (!p.conversion) continue;
    if (p.widthArg && !take(Want::kInt32)) return false;
    if (p.precisionArg && !take(Want::kInt32)) return false;
    if (!take(p.want)) return false;
  }
  return true;
}

int32_t Int32Of(const FormatArg& arg) { return static_cast<int32_t>(static_cast<uint32_t>(arg.bits())); }

// Formats checked pieces, one conversion at a time through the platform's
// formatter with an argument of exactly the type its spec reads.
std::u16string Render(const std::vector<Piece>& pieces, std::span<const FormatArg> args) {
  std::u16string out;
  size_t next = 0;
  for (const Piece& p : pieces) {
    if (!p.conversion) {
      out += p.literal;
      continue;
    }
    std::u16string flags = p.flags;
    int width = p.width;
    int precision = p.precision;
    if (p.widthArg) {
      const int32_t w = Int32Of(args[next++]);
      if (w < 0) flags += u'-';
      // A width from an argument is bounded like a written one.
      width = w < 0 ? (w == INT32_MIN ? kMaxFormatWidth : -w) : w;
      if (width > kMaxFormatWidth) width = kMaxFormatWidth;
    }
    if (p.precisionArg) {
      const int32_t v = Int32Of(args[next++]);
      precision = v < 0 ? -1 : (v > kMaxFormatWidth ? kMaxFormatWidth : v);
    }
    std::u16string spec = u"%" + flags;
    if (width >= 0) spec += plat::Utf8To16(std::to_string(width));
    if (precision >= 0) spec += u"." + plat::Utf8To16(std::to_string(precision));
    // The length as the platform's formatter reads it: a 32-bit number
    // without one (its "l" is 64 bits wide here), a 64-bit one with "ll".
    const bool number = p.conv != u'c' && p.conv != u'C' && p.conv != u's' && p.conv != u'S';
    if (!number)
      spec += p.length;
    else if (p.want == Want::kInt64)
      spec += u"ll";
    else if (p.length == u"h" || p.length == u"hh")
      spec += p.length;
    spec += p.conv;
    const FormatArg& arg = args[next++];
    switch (p.want) {
      case Want::kInt32:
        out += plat::WFormat(spec.c_str(), Int32Of(arg));
        break;
      case Want::kInt64:
        out += plat::WFormat(spec.c_str(), static_cast<long long>(arg.bits()));
        break;
      case Want::kWideText:
        out += plat::WFormat(spec.c_str(), arg.wide());
        break;
      case Want::kNarrowText:
        out += plat::WFormat(spec.c_str(), arg.narrow());
        break;
    }
  }
  return out;
}

void Bound(std::u16string& text, size_t capacity) {
  if (capacity == 0 || text.size() < capacity) return;
  text.resize(capacity - 1);
  // Never half a surrogate pair at the cut.
  if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
}

void WarnOnce(std::string_view key, std::u16string_view format) {
  static std::mutex lock;
  static auto* warned = new std::set<std::string, std::less<>>;
  {
    std::lock_guard<std::mutex> g(lock);
    if (!warned->emplace(key).second) return;
  }
  CLogRecord(LogCategoryGeneral, false, LogLevelWarning)
      .AppendText(u"The text \"")
      .AppendText(plat::Utf8To16(std::string(key)))
      .AppendText(u"\" does not fit its arguments and is shown unformatted: ")
      .AppendText(format);
}

}  // namespace

bool FormatFitsArguments(std::u16string_view format, std::span<const FormatArg> args) {
  const std::optional<std::vector<Piece>> pieces = Parse(format);
  return pieces && Check(*pieces, args);
}

std::u16string FormatChecked(std::string_view key, std::u16string_view format, std::span<const FormatArg> args,
                             size_t capacity) {
  const std::optional<std::vector<Piece>> pieces = Parse(format);
  std::u16string text;
  if (pieces && Check(*pieces, args)) {
    text = Render(*pieces, args);
  } else {
    WarnOnce(key, format);
    text = format;
  }
  Bound(text, capacity);
  return text;
}

std::u16string FormatLocalized(const std::string& key, std::initializer_list<FormatArg> args, size_t capacity) {
  std::u16string format;
  LoadLocalizedString(format, key);
  return FormatChecked(key, format, args, capacity);
}
