// Text conversions, encoders and string helpers.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "Locks.h"
#include "NamedMutexLock.h"
#include "TextConvert.h"
#include "plat/errors.h"
#include "plat/kobj.h"
#include "plat/settings.h"

TEST(TextConvert, Utf8AndWideRoundTripAndReplacement) {
  EXPECT_EQ(Utf8ToWide(static_cast<const char*>(nullptr)), u"");
  EXPECT_EQ(Utf8ToWide(""), u"");
  EXPECT_EQ(WideToUtf8(static_cast<const char16_t*>(nullptr)), "");
  const std::u16string hangul = u"C:\\\uB0B4 \uB4DC\uB77C\uC774\uBE0C\\\U0001F600.txt";
  EXPECT_EQ(Utf8ToWide(WideToUtf8(hangul)), hangul);
  // Invalid UTF-8 becomes U+FFFD, never an error.
  EXPECT_EQ(Utf8ToWide(std::string("a\xFF" "b")), u"a\uFFFDb");
  // A lone surrogate becomes U+FFFD in UTF-8.
  EXPECT_EQ(WideToUtf8(std::u16string(u"x\xD800y")), "x\xEF\xBF\xBDy");
}

TEST(TextConvert, AnsiCodePage) {
  // UTF-8 is the default ANSI code page.
  EXPECT_EQ(WideToAnsi(u"\uB0B4"), "\xEB\x82\xB4");
  EXPECT_EQ(AnsiToWide("\xEB\x82\xB4"), u"\uB0B4");
  EXPECT_EQ(WideToAnsi(static_cast<const char16_t*>(nullptr)), "");
  // Western code page: a character it lacks becomes "?".
  plat::SetMachineSetting("acp", "1252");
  EXPECT_EQ(WideToAnsi(u"caf\u00E9 \uB0B4"), "caf\xE9 ?");
  EXPECT_EQ(AnsiToWide("caf\xE9"), u"caf\u00E9");
  EXPECT_EQ(Utf8ToAnsi(std::string("caf\xC3\xA9\0tail", 10)), "caf\xE9");
}

// Runs before any call binds the normalisation service (bound once per process).
TEST(TextConvert, NormalizeToNfcMissingServiceGivesEmpty) {
  plat::SetMachineSetting("missing.normaliz.NormalizeString", "1");
  const char16_t text[] = u"e\u0301";
  EXPECT_EQ(NormalizeToNfc(text, 2), u"");
  // Tried again at the next call once it is there.
  plat::SetMachineSetting("missing.normaliz.NormalizeString", "");
  EXPECT_EQ(NormalizeToNfc(text, 2), u"\u00E9");
}

TEST(TextConvert, NormalizeToNfc) {
  EXPECT_EQ(NormalizeToNfc(nullptr, 3), u"");
  const char16_t decomposed[] = u"e\u0301";
  EXPECT_EQ(NormalizeToNfc(decomposed, 2), u"\u00E9");
  // Decomposed Hangul from other clients composes into syllables.
  const char16_t jamo[] = u"\u1112\u1161\u11AB";
  EXPECT_EQ(NormalizeToNfc(jamo, 3), u"\uD55C");
  // A NUL-padded field gives only the text before its first NUL.
  char16_t field[16] = u"ab";
  EXPECT_EQ(NormalizeToNfc(field, 16), u"ab");
}

TEST(TextConvert, UrlEncode) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b-c_d.e~f", "a%20b%2Dc%5Fd%2Ee%7Ef"},
      {"\xC3\xA9", "%C3%A9"},
      {"AZaz09", "AZaz09"},
      {"/?&=", "%2F%3F%26%3D"},
  };
  for (const auto& c : cases) {
    std::string out = "old";
    EXPECT_EQ(UrlEncode(c.in, out), 1) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
  EXPECT_EQ(UrlEncodeToBuffer("a b", nullptr), 6);
  char buf[6];
  EXPECT_EQ(UrlEncodeToBuffer("a b", buf), 6);
  EXPECT_STREQ(buf, "a%20b");
  EXPECT_EQ(UrlEncodeToBuffer(nullptr, nullptr), 0);
  // Encoding stops at an embedded NUL.
  std::string out;
  EXPECT_EQ(UrlEncode(std::string("a\0b", 3), out), 1);
  EXPECT_EQ(out, "a");

  plat::SetLastError(0);
  out = "kept";
  EXPECT_EQ(UrlEncode("", out), 0);
  EXPECT_EQ(plat::LastError(), plat::err::kInvalidParameter);
  EXPECT_EQ(out, "kept");

  EXPECT_EQ(UrlEncodeWide(u"\uB0B4 x", out), 1);
  EXPECT_EQ(out, "%EB%82%B4%20x");
}

TEST(TextConvert, UrlDecodeAndHexDigits) {
  EXPECT_EQ(UrlDecode("a+b%41%4a"), "a bAJ");
  EXPECT_EQ(UrlDecode("%zz"), "S");  // 35 * 16 + 35 = 595, modulo 256 = 83
  EXPECT_EQ(UrlDecode("%4"), std::string("\x40"));
  EXPECT_EQ(UrlDecode("%"), std::string(1, '\0'));
  EXPECT_EQ(UrlDecode("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(HexDigitChar(0), '0');
  EXPECT_EQ(HexDigitChar(15), 'F');
  EXPECT_EQ(HexDigitValue('z'), 35);
  EXPECT_EQ(HexDigitValue('Z'), 35);
  EXPECT_EQ(HexDigitValue('7'), 7);
  EXPECT_EQ(HexDigitValue('%'), 0);
}

TEST(TextConvert, DecimalStringToBase62) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"0", u"0"},   {u"61", u"Z"},  {u"62", u"01"}, {u"100", u"C1"},
      {u"1000", u"8g"}, {u"00", u"0"}, {u"", u""},
      // 2^64 - 1 written least significant digit first.
      {u"18446744073709551615", u"fyha61AhGYl"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecimalStringToBase62(c.in), c.out) << std::string(c.in.begin(), c.in.end());
  // Other characters never index outside the alphabet.
  EXPECT_FALSE(DecimalStringToBase62(u"9x:\uFFFF").empty());
}

TEST(TextConvert, FormatWString) {
  EXPECT_EQ(FormatWString(u"%s=%d", u"n", 42), u"n=42");
  EXPECT_EQ(FormatWString(u"%hs|%C", "narrow", 'c'), u"narrow|c");
  std::u16string big(5000, u'x');
  EXPECT_EQ(FormatWString(u"[%s]", big.c_str()).size(), 5002u);
}

TEST(TextConvert, ReplaceAllNoCase) {
  struct Case {
    std::u16string subject, search, replacement, out;
  } cases[] = {
      {u"ABCabc", u"b", u"xx", u"AxxCaxxc"},
      {u"ABCabc", u"b", u"", u"ACac"},
      // An empty search text leaves the subject as it is.
      {u"ABCabc", u"", u"x", u"ABCabc"},
      // The search goes on after the inserted text: no endless growth.
      {u"aaa", u"a", u"aa", u"aaaaaa"},
      {u"\\. GROUP_ROOT\\x", u"\\. Group_Root", u"", u"\\x"},
  };
  for (auto& c : cases) {
    std::u16string s = c.subject;
    EXPECT_EQ(&ReplaceAllNoCase(s, c.search, c.replacement), &s);
    EXPECT_EQ(s, c.out);
  }
}

TEST(TextConvert, SplitString) {
  std::vector<std::u16string> v;
  EXPECT_EQ(SplitString(u"|a||b|", u"|", v), 2u);
  EXPECT_EQ(v, (std::vector<std::u16string>{u"a", u"b"}));
  std::vector<std::u16string> w = {u"1", u"2", u"3"};
  EXPECT_EQ(SplitString(u"|a||b|", u"|", w), 5u);
  std::vector<std::u16string> m;
  EXPECT_EQ(SplitString(u"xSRCySRCSRCz", u"SRC", m), 3u);
  EXPECT_EQ(m[2], u"z");
  // Outside the contract, but never a loop.
  std::vector<std::u16string> e;
  EXPECT_EQ(SplitString(u"abc", u"", e), 1u);
  EXPECT_EQ(SplitString(static_cast<const char16_t*>(nullptr), u"|", e), 1u);
}

TEST(TextConvert, ParseInt64) {
  EXPECT_EQ(ParseInt64(u""), 0);
  EXPECT_EQ(ParseInt64(u"12ab"), 12);
  EXPECT_EQ(ParseInt64(u" -7"), -7);
  EXPECT_EQ(ParseInt64(u"+5"), 5);
  EXPECT_EQ(ParseInt64(u"abc"), 0);
  EXPECT_EQ(ParseInt64(u"9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseInt64(u"-9223372036854775808"), INT64_MIN);
  EXPECT_THROW(ParseInt64(u"99999999999999999999"), std::out_of_range);
  EXPECT_THROW(ParseInt64(u"9223372036854775808"), std::out_of_range);
  try {
    ParseInt64(u"-99999999999999999999");
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "stoll argument out of range");
  }
}

TEST(TextConvert, SeparatorHelpers) {
  struct Case {
    std::string in, out;
  } trims[] = {{"/", "/"}, {"//", "/"}, {"a/b//", "a/b"}, {"\\\\\\", "\\"}, {"a", "a"}, {"", ""}, {"C:\\", "C:"}};
  for (const auto& c : trims) EXPECT_EQ(TrimTrailingPathSeparatorsA(c.in), c.out) << c.in;
  EXPECT_EQ(SlashPathFromBackslashPath(u"C:\\a\\b"), u"/a/b");
  EXPECT_EQ(SlashPathFromBackslashPath(u"abc"), u"abc");
  EXPECT_EQ(BackslashPathFromSlashPath(u"Q:/a/b"), u"\\a\\b");
  EXPECT_EQ(BackslashPathFromSlashPath(u"abc"), u"abc");
}

TEST(TextConvert, BoundedCopy) {
  char16_t buf[4];
  EXPECT_TRUE(BoundedCopy(buf, 4, u"abc"));
  EXPECT_EQ(std::u16string(buf), u"abc");
  EXPECT_FALSE(BoundedCopy(buf, 4, u"abcd"));
  EXPECT_EQ(std::u16string(buf), u"abc");  // truncated text stays
  EXPECT_FALSE(BoundedCopy(nullptr, 4, u"a"));
}

TEST(Locks, CriticalSectionIsRecursive) {
  CriticalSection cs;
  ASSERT_EQ(CriticalSectionInit(&cs), &cs);
  int counter = 0;
  CriticalSectionEnter(&cs);
  CriticalSectionEnter(&cs);
  std::thread t([&] {
    CriticalSectionEnter(&cs);
    counter = 2;
    CriticalSectionLeave(&cs);
  });
  counter = 1;
  CriticalSectionLeave(&cs);
  CriticalSectionLeave(&cs);
  t.join();
  EXPECT_EQ(counter, 2);
  CriticalSectionDelete(&cs);
}

TEST(Locks, NamedMutexLock) {
  {
    NamedMutexLock none(plat::KHandle{});
    EXPECT_FALSE(none.owned());
  }
  plat::UniqueKHandle mutex(plat::CreateMutexObject(u"Global\\qbx_test_named_lock"));
  ASSERT_TRUE(mutex);
  {
    NamedMutexLock lock(mutex.get());
    EXPECT_TRUE(lock.owned());
    // Another thread cannot take it while it is held.
    std::thread t([&] { EXPECT_EQ(plat::WaitForObject(mutex.get(), 0), plat::kWaitTimeout); });
    t.join();
    lock.Unlock();
    EXPECT_FALSE(lock.owned());
    lock.Unlock();  // a second unlock releases nothing
  }
  // Released at the end of the scope, and the handle is still open.
  std::thread t([&] {
    EXPECT_EQ(plat::WaitForObject(mutex.get(), 0), plat::kWaitObject0);
    plat::ReleaseMutexObject(mutex.get());
  });
  t.join();
}

TEST(Locks, NamedMutexLockTakesAnAbandonedMutex) {
  plat::UniqueKHandle mutex(plat::CreateMutexObject(u"qbx_test_abandoned"));
  ASSERT_TRUE(mutex);
  // A thread takes the mutex and ends without releasing it.
  std::thread t([&] { EXPECT_EQ(plat::WaitForObject(mutex.get(), 1000), plat::kWaitObject0); });
  t.join();
  NamedMutexLock lock(mutex.get());
  EXPECT_TRUE(lock.owned());
}
