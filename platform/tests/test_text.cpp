/*
 * Checks printf-style formatting into wide and narrow strings, conversion between code pages,
 * ASCII case folding and Unicode composition. The formatting tests compare either with fixed texts
 * or with what snprintf writes for the same conversion. Failing calls are checked by their return
 * value and, in many cases, by LastError right afterwards. Narrow formatting and the ANSI
 * conversions both follow the machine setting "acp", so tests change it midway to see the result
 * change.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "plat/errors.h"
#include "plat/settings.h"
#include "plat/text.h"

namespace plat {
namespace {

TEST(WideFormat, WindowsRuntimeRules) {
  const char16_t* w = u"\uD55C\uAE00";
  // In a wide format plain %s takes wide text and %S narrow text, the opposite of the narrow
  // format below. The prefixes h, l and w fix the width regardless of that.
  EXPECT_EQ(WFormat(u"%s|%S|%hs|%ls|%ws", w, "narrow", "h", u"l", u"w"), u"\uD55C\uAE00|narrow|h|l|w");
  EXPECT_EQ(WFormat(u"[%5s][%-5s][%.2s]", u"ab", u"ab", u"abcd"), u"[   ab][ab   ][ab]");
  EXPECT_EQ(WFormat(u"%c%C%lc%hc", u'\uAC00', 'n', u'L', 'h'), u"\uAC00nLh");
  EXPECT_EQ(WFormat(u"%4d.%02d.%02d %02d:%02d:%02d.%03d", 2026, 1, 2, 3, 4, 5, 6), u"2026.01.02 03:04:05.006");
  // %I64d and %I64u are the Windows spellings of %lld and %llu. The extreme values show that no
  // digit is lost.
  EXPECT_EQ(WFormat(u"%lld %I64d %I64u %llu", LLONG_MIN, 42LL, ULLONG_MAX, 7ULL),
            u"-9223372036854775808 42 18446744073709551615 7");
  EXPECT_EQ(WFormat(u"%u %ul", 5u, 6u), u"5 6l");  // %ul is %u and a literal l
  EXPECT_EQ(WFormat(u"%08x %08X %.2X %x", 0xabcu, 0xabcu, 0xfu, 255u), u"00000abc 00000ABC 0F ff");
  // Pointers come out as 16 upper-case digits without a 0x prefix.
  EXPECT_EQ(WFormat(u"%p", reinterpret_cast<void*>(0x12ab)), u"00000000000012AB");
  // The double nearest to 1.005 lies slightly below it, so two decimals give 1.00 and not 1.01.
  EXPECT_EQ(WFormat(u"%.2f %0.2f %lf", 1.005, 2.5, 0.25), u"1.00 2.50 0.250000");
  // Here %ld and %lu take the platform's 64-bit long: neither value would survive being cut to a
  // signed 32-bit number.
  EXPECT_EQ(WFormat(u"%ld %lu", 3000000000L, 4000000000UL), u"3000000000 4000000000");
  // A star takes the width or the precision from the arguments, ahead of the value: 4 and 7 give "
  // 7", and 3 and 8 give "8  " when left aligned.
  EXPECT_EQ(WFormat(u"%*d|%-*d|%.*s", 4, 7, 3, 8, 1, u"xyz"), u"   7|8  |x");
  EXPECT_EQ(WFormat(u"100%%"), u"100%");
  EXPECT_EQ(WFormat(u"%s %S", static_cast<const char16_t*>(nullptr), static_cast<const char*>(nullptr)),
            u"(null) (null)");
  EXPECT_EQ(WFormat(u"%d\t%s\t%lld.%09lld\t\n", 1, u"f", 3LL, 12LL), u"1\tf\t3.000000012\t\n");
}

// Integers written without the C library (plain decimal and hex, widths
// with spaces or zeros, left alignment) against what the C library writes
// for the same conversion, and the flags that still go through it.
TEST(WideFormat, IntegersMatchTheCRuntime) {
  // Covers zero, changes in the number of digits, both signs and the limits. The smallest values
  // matter because they have no positive counterpart in the same type.
  const long long values[] = {0, 1, -1, 9, 10, -10, 42, -42, 65535, INT_MIN, INT_MAX, LLONG_MIN, LLONG_MAX};
  const char* const specs[] = {"%lld", "%lli", "%5lld", "%-5lld", "%05lld", "%-05lld", "%1lld", "%+lld",
                               "% lld", "%.3lld", "%08.3lld", "%20lld"};
  for (const char* spec : specs) {
    for (long long v : values) {
      char c[64];
      std::snprintf(c, sizeof c, spec, v);
      // The specs are plain ASCII, so widening them character by character gives the same format.
      const std::u16string wideSpec(spec, spec + std::strlen(spec));
      EXPECT_EQ(WFormat(wideSpec.c_str(), v), std::u16string(c, c + std::strlen(c))) << spec << " " << v;
      EXPECT_EQ(Format(spec, v), c) << spec << " " << v;
    }
  }
  const unsigned long long unsignedValues[] = {0, 1, 10, 0xabc, 0xdeadbeef, ULLONG_MAX};
  const char* const unsignedSpecs[] = {"%llu", "%llx", "%llX", "%08llX", "%-8llx|", "%3llX", "%#llx", "%.6llx", "%llo"};
  for (const char* spec : unsignedSpecs) {
    for (unsigned long long v : unsignedValues) {
      char c[64];
      std::snprintf(c, sizeof c, spec, v);
      const std::u16string wideSpec(spec, spec + std::strlen(spec));
      EXPECT_EQ(WFormat(wideSpec.c_str(), v), std::u16string(c, c + std::strlen(c))) << spec << " " << v;
    }
  }
  // Short length prefixes cut the value first: 70000 - 65536 = 4464, 300 - 256 = 44, and 0x12345
  // keeps its low 16 bits, 2345.
  EXPECT_EQ(WFormat(u"%hd %hhu %hx %zu", 70000, 300, 0x12345, static_cast<size_t>(77)), u"4464 44 2345 77");
}

TEST(WideFormat, BrokenFormatGivesEmptyResult) {
  // A lone % at the end discards the whole result, including the "abc " in front of it.
  EXPECT_EQ(WFormat(u"abc %"), u"");
  EXPECT_EQ(LastError(), err::kInvalidParameter);
  EXPECT_EQ(WFormat(static_cast<const char16_t*>(nullptr)), u"");
}

TEST(NarrowFormat, WideArgumentsConvertThroughTheAnsiCodePage) {
  EXPECT_EQ(Format("%s %S %u %s", "a", u"\uD55C", 7u, "b"), "a \xED\x95\x9C 7 b");
  SetMachineSetting("acp", "949");
  // The same argument gives three UTF-8 bytes under the default code page and two bytes once the
  // setting is 949.
  EXPECT_EQ(Format("%S", u"\uD55C"), "\xC7\xD1");  // CP949
}

TEST(FormatTo, TruncatesAndTerminates) {
  char16_t buf[6];
  // Six units hold five characters and the terminator. The return value is the length without the
  // terminator, or -1 when text was cut off; the buffer is terminated in both cases.
  EXPECT_EQ(WFormatTo(buf, 6, u"%s", u"abcde"), 5);
  EXPECT_EQ(std::u16string(buf), u"abcde");
  EXPECT_EQ(WFormatTo(buf, 6, u"%s", u"abcdef"), -1);
  EXPECT_EQ(std::u16string(buf), u"abcde");
  char nb[4];
  EXPECT_EQ(FormatTo(nb, 4, "%d", 12345), -1);
  EXPECT_STREQ(nb, "123");
}

TEST(CodePage, SizeRules) {
  // -1 counts the terminator; no buffer asks for the size
  EXPECT_EQ(MbToWide(kCodePageUtf8, 0, "abc", -1, nullptr, 0), 4);
  // With an explicit length no terminator is counted, so the result is 3 instead of 4.
  EXPECT_EQ(MbToWide(kCodePageUtf8, 0, "abc", 3, nullptr, 0), 3);
  char16_t small[2];
  // A buffer that is too small gives 0 and an error, not the number of characters that would have
  // fitted.
  EXPECT_EQ(MbToWide(kCodePageUtf8, 0, "abc", 3, small, 2), 0);
  EXPECT_EQ(LastError(), err::kInsufficientBuffer);
  EXPECT_EQ(MbToWide(kCodePageUtf8, 0, "abc", 0, nullptr, 0), 0);
  EXPECT_EQ(LastError(), err::kInvalidParameter);
  EXPECT_EQ(MbToWide(12345, 0, "abc", 3, nullptr, 0), 0);
  EXPECT_EQ(LastError(), err::kInvalidParameter);
  char out[8];
  // One Korean letter takes three bytes in UTF-8, and the length of -1 adds the terminator.
  EXPECT_EQ(WideToMb(kCodePageUtf8, 0, u"\uD55C", -1, out, 8), 4);
  EXPECT_STREQ(out, "\xED\x95\x9C");
  EXPECT_EQ(WideToMb(kCodePageUtf8, 0, u"\uD55C", 1, out, 2), 0);
  EXPECT_EQ(LastError(), err::kInsufficientBuffer);
}

TEST(CodePage, InvalidInput) {
  std::u16string w(4, u'\0');
  // The byte FF cannot occur in UTF-8. Without the flag it becomes U+FFFD and the call succeeds;
  // with the flag the whole conversion fails.
  int n = MbToWide(kCodePageUtf8, 0, "a\xFF", 2, w.data(), 4);
  EXPECT_EQ(std::u16string(w.data(), n), u"a\uFFFD");
  EXPECT_EQ(MbToWide(kCodePageUtf8, kMbErrInvalidChars, "a\xFF", 2, w.data(), 4), 0);
  EXPECT_EQ(LastError(), err::kNoUnicodeTranslation);
  // a real U+FFFD in the input is not an error
  EXPECT_EQ(MbToWide(kCodePageUtf8, kMbErrInvalidChars, "\xEF\xBF\xBD", 3, w.data(), 4), 1);
}

TEST(CodePage, KoreanAndTheMachineSetting) {
  EXPECT_EQ(AnsiCodePage(), kCodePageUtf8);
  EXPECT_EQ(MbToWideString(kCodePageKorean, "\xC7\xD1\xB1\xDB"), u"\uD55C\uAE00");
  // The literal is split before the A because a hex escape would otherwise take it in as one more
  // digit.
  EXPECT_EQ(WideToMbString(kCodePageKorean, u"\uD55C\uAE00A"), "\xC7\xD1\xB1\xDB" "A");
  bool used = false;
  char out[8];
  // A character the code page lacks is written as "?" and reported through the last argument; the
  // x after it still converts.
  int n = WideToMb(kCodePageKorean, 0, u"\u0E01x", 2, out, 8, nullptr, &used);  // Thai letter: not in CP949
  EXPECT_EQ(std::string(out, n), "?x");
  EXPECT_TRUE(used);
  SetMachineSetting("acp", "949");
  EXPECT_EQ(AnsiCodePage(), 949u);
  EXPECT_EQ(AnsiToWideString("\xC7\xD1"), u"\uD55C");
  SetMachineSetting("acp", "777");  // unknown: back to UTF-8
  EXPECT_EQ(AnsiCodePage(), kCodePageUtf8);
}

// Only A-Z fold: the neighbours of the letters ('@', '[', '`', '{') and
// letters outside ASCII stay themselves, as do NUL bytes inside the text.
TEST(NoCaseAscii, OnlyAsciiLettersFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Cookie", "cOOKIE", true},  {"", "", true},         {"a", "", false},     {"ab", "a", false},
      {"@", "`", false},           {"[", "{", false},      {"Z", "z", true},     {"A", "a", true},
      {"\xC3\x89", "\xC3\xA9", false},  // É, é in UTF-8
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
      {std::string_view("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualsNoCaseAscii(c.a, c.b), c.equal);
    // Swapping the arguments must not change the answer, which matters most for pairs of different
    // length.
    EXPECT_EQ(EqualsNoCaseAscii(c.b, c.a), c.equal);
  }
  EXPECT_TRUE(EqualsNoCaseAscii(u"ORGUNIT", u"orgUnit"));
  EXPECT_FALSE(EqualsNoCaseAscii(u"\u00C9", u"\u00E9"));
  EXPECT_FALSE(EqualsNoCaseAscii(u"GROUP", u"EXT_GROUP"));
}

TEST(Normalize, ComposesDecomposedHangul) {
  // Three separate jamo must combine into one syllable, just as e and a combining accent become
  // one letter. Plain ASCII already counts as normalized.
  std::u16string decomposed = u"\u1112\u1161\u11AB";  // jamo of U+D55C
  EXPECT_FALSE(IsNormalizedNfc(decomposed));
  EXPECT_EQ(NormalizeNfc(decomposed), u"\uD55C");
  EXPECT_EQ(NormalizeNfc(u"e\u0301"), u"\u00E9");
  EXPECT_TRUE(IsNormalizedNfc(u"plain"));
}

}  // namespace
}  // namespace plat
