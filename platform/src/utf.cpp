/*
 * Converts text between UTF-8 and UTF-16, putting U+FFFD in place of malformed input instead of
 * reporting an error. Going to UTF-8 takes two passes over the same decoder, one to add up the
 * bytes and one to write them through a raw pointer. The size rule and the writing branches must
 * therefore agree on every range of code points.
 */
#include "plat/utf.h"

namespace plat {

std::u16string Utf8To16(std::string_view s) {
  std::u16string out;
  // Enough for the worst case: no input byte yields more than one UTF-16 unit, and a four-byte
  // sequence yields two.
  out.reserve(s.size());
  size_t i = 0, n = s.size();
  auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    if (c < 0x80) {
      cp = c;
      i += 1;
    } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      // E0 80 80 is an overlong zero and ED A0 80 a surrogate; their continuation bytes are well
      // formed, so only the decoded value gives them away.
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
      i += 4;
    } else {
      // Only one byte is skipped, so a valid character right after a bad lead byte survives.
      cp = 0xFFFD;
      i += 1;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

namespace {

// The code point at s[i] (an unpaired surrogate gives U+FFFD); `i` moves
// past it.
char32_t NextCodePoint(std::u16string_view s, size_t& i) {
  char32_t cp = s[i++];
  if (cp >= 0xD800 && cp <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
    cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i] - 0xDC00);
    ++i;
  } else if (cp >= 0xD800 && cp <= 0xDFFF) {
    // Only this unit is consumed; whatever follows an unpaired high surrogate is decoded on its
    // own.
    cp = 0xFFFD;
  }
  return cp;
}

size_t Utf8Units(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

}  // namespace

size_t Utf8Size(std::u16string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) n += Utf8Units(NextCodePoint(s, i));
  return n;
}

void AppendUtf16To8(std::string& out, std::u16string_view s) {
  size_t at = out.size();
  size_t ascii = 0;
  while (ascii < s.size() && s[ascii] < 0x80) ++ascii;
  // The exact size is set up front because the writes below do no bounds check.
  out.resize(at + (ascii == s.size() ? s.size() : ascii + Utf8Size(s.substr(ascii))));
  char* d = out.data() + at;
  for (size_t i = 0; i < ascii; ++i) *d++ = static_cast<char>(s[i]);
  for (size_t i = ascii; i < s.size();) {
    char32_t cp = NextCodePoint(s, i);
    if (cp < 0x80) {
      *d++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *d++ = static_cast<char>(0xC0 | (cp >> 6));
      *d++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *d++ = static_cast<char>(0xE0 | (cp >> 12));
      *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *d++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *d++ = static_cast<char>(0xF0 | (cp >> 18));
      *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *d++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
}

std::string Utf16To8(std::u16string_view s) {
  std::string out;
  AppendUtf16To8(out, s);
  return out;
}

size_t U16Len(const char16_t* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

}  // namespace plat
