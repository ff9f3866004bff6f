/*
 * Converts, compares and searches UTF-16 text without regard to case, one code unit at a time, so
 * a converted string keeps its length and surrogate pairs pass through unchanged. ASCII units are
 * converted by arithmetic; the rest are looked up in tables filled from ICU's one-to-one mappings.
 * Comparisons and searches lower both sides as they go and make no converted copy.
 */
#include "plat/wcase.h"

#include <unicode/uchar.h>

#include <array>
#include <memory>

namespace plat {

namespace {

struct CaseTables {
  std::array<char16_t, 65536> lower;
  std::array<char16_t, 65536> upper;
  CaseTables() {
    // The counter is wider than char16_t, which would wrap after 65535 and never end the loop.
    for (uint32_t c = 0; c < 65536; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) {
        lower[c] = upper[c] = static_cast<char16_t>(c);
        continue;
      }
      UChar32 l = u_tolower(static_cast<UChar32>(c));
      UChar32 u = u_toupper(static_cast<UChar32>(c));
      // A mapping beyond 0xFFFF does not fit one unit, so the unit stays as it is.
      lower[c] = l < 0x10000 ? static_cast<char16_t>(l) : static_cast<char16_t>(c);
      upper[c] = u < 0x10000 ? static_cast<char16_t>(u) : static_cast<char16_t>(c);
    }
  }
};

// Built on the first non-ASCII lookup and never freed, so lookups still work while the process
// exits.
const CaseTables& Tables() {
  static const CaseTables* t = new CaseTables;
  return *t;
}

}  // namespace

char16_t ToLowerUnit(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  return Tables().lower[c];
}

char16_t ToUpperUnit(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  return Tables().upper[c];
}

std::u16string ToLower(std::u16string_view s) {
  std::u16string r(s);
  ToLowerInPlace(r);
  return r;
}

std::u16string ToUpper(std::u16string_view s) {
  std::u16string r(s);
  ToUpperInPlace(r);
  return r;
}

void ToLowerInPlace(std::u16string& s) {
  for (auto& c : s) c = ToLowerUnit(c);
}

void ToUpperInPlace(std::u16string& s) {
  for (auto& c : s) c = ToUpperUnit(c);
}

// Orders by lowered unit values, not by locale; if the common part is equal, the shorter is less.
// "ab" against "ABC" gives -1 for n = 3 but 0 for n = 2.
int CompareNoCaseN(std::u16string_view a, std::u16string_view b, size_t n) {
  size_t la = std::min(a.size(), n), lb = std::min(b.size(), n);
  size_t m = std::min(la, lb);
  for (size_t i = 0; i < m; ++i) {
    char16_t x = ToLowerUnit(a[i]), y = ToLowerUnit(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (la == lb) return 0;
  return la < lb ? -1 : 1;
}

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  return CompareNoCaseN(a, b, std::u16string_view::npos);
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  // Lowering never changes a length, so unequal sizes settle it.
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && CompareNoCase(s.substr(0, prefix.size()), prefix) == 0;
}

bool EndsWithNoCase(std::u16string_view s, std::u16string_view suffix) {
  return s.size() >= suffix.size() && CompareNoCase(s.substr(s.size() - suffix.size()), suffix) == 0;
}

size_t FindNoCase(std::u16string_view hay, std::u16string_view needle, size_t from) {
  // An empty needle matches at from itself, even at the very end of hay.
  if (needle.empty()) return from <= hay.size() ? from : std::u16string_view::npos;
  if (needle.size() > hay.size()) return std::u16string_view::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && ToLowerUnit(hay[i + k]) == ToLowerUnit(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::u16string_view::npos;
}

}  // namespace plat
