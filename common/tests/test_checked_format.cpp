// Formats from the string table against fixed arguments: every conversion
// checked for count and kind before anything is formatted.
#include <gtest/gtest.h>

#include <fstream>

#include "CheckedFormat.h"
#include "log_test_support.h"

namespace {

// Runs the checked formatter over a table of formats and arguments, then over its length limit,
// and last through the string table and the log. A format whose conversions do not match its
// arguments in count and kind comes back as it stands. The last test needs its fixture, because it
// counts warnings in a log that must start empty.
TEST(CheckedFormat, FormatsOnlyWhatFitsItsArguments) {
  const char16_t* wide = u"Docs";
  // 4886718345 in decimal, which needs more than 32 bits, so a plain %d must refuse it.
  const int64_t big = 0x123456789LL;
  struct Case {
    const char* name;
    const char16_t* format;
    std::vector<FormatArg> args;
    const char16_t* expected;
  };
  // Length prefixes cut the number as C does: 70000 as %hd is 70000 - 65536 = 4464, and 300 as
  // %hhd is 300 - 256 = 44. A negative width argument aligns to the left, so -3 with 2 gives "2"
  // and two blanks.
  const Case cases[] = {
      {"three numbers", u"code %d (%d, %d)", {1048581, 20, -5}, u"code 1048581 (20, -5)"},
      {"fewer used than given", u"failed: %d", {7, 8, 9}, u"failed: 7"},
      {"none used", u"failed", {7, 8, 9}, u"failed"},
      {"unsigned and hex", u"%u %x %X %o", {-1, 255, 255, 8}, u"4294967295 ff FF 10"},
      {"widths, flags and precision", u"[%5d|%-4d|%05d|%+d|%.3d]", {42, 7, 42, 3, 5}, u"[   42|7   |00042|+3|005]"},
      {"width from an argument", u"[%*d|%*d]", {4, 1, -3, 2}, u"[   1|2  ]"},
      {"percent signs", u"100%% of %d%%", {3}, u"100% of 3%"},
      {"wide and narrow texts", u"%s/%ls/%ws/%S/%hs", {wide, u"a", u"b", "c", "d"}, u"Docs/a/b/c/d"},
      {"a text cut by precision", u"[%.2s|%6s]", {wide, wide}, u"[Do|  Docs]"},
      {"a null text", u"%s", {static_cast<const char16_t*>(nullptr)}, u"(null)"},
      {"64-bit numbers", u"%lld %I64d %zd", {big, big, big}, u"4886718345 4886718345 4886718345"},
      {"32-bit with a length", u"%ld %I32d %hd %hhd", {70000, 70000, 70000, 300}, u"70000 70000 4464 44"},
      {"a character", u"%c%lc", {u'A', u'\u00e9'}, u"A\u00e9"},
      // Not formatted: the format as it stands.
      {"too many conversions", u"code %d (%d, %d)", {1, 2}, u"code %d (%d, %d)"},
      {"no arguments", u"%d", {}, u"%d"},
      {"a text for a number", u"%s failed", {5}, u"%s failed"},
      {"a number for a text", u"%d failed", {wide}, u"%d failed"},
      {"64 bits for 32", u"%d", {big}, u"%d"},
      {"32 bits for 64", u"%lld", {5}, u"%lld"},
      {"narrow for wide", u"%s", {"x"}, u"%s"},
      {"a width argument missing", u"%*d", {5}, u"%*d"},
      {"a width that is a text", u"%*d", {wide, 5}, u"%*d"},
      {"%n", u"%d%n", {1, 2}, u"%d%n"},
      {"%p", u"%p", {1}, u"%p"},
      {"%f", u"%f", {1}, u"%f"},
      {"a stray % at the end", u"50%", {1}, u"50%"},
      {"a stray % before a letter", u"50%q %d", {1}, u"50%q %d"},
      {"a width beyond 4,096", u"%5000d", {1}, u"%5000d"},
      {"a precision beyond 4,096", u"%.99999999999s", {wide}, u"%.99999999999s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::span<const FormatArg> args(c.args);
    EXPECT_EQ(FormatChecked("IDS_TEST", c.format, args), c.expected);
    // The expected answer is derived from the row: the arguments fit if the text changed, or if
    // the format has no percent sign at all. A new row whose correctly formatted text equals its
    // format would break this rule.
    EXPECT_EQ(FormatFitsArguments(c.format, args), std::u16string(c.expected) != c.format ||
                                                       std::u16string(c.format).find(u'%') == std::u16string::npos);
  }
}

TEST(CheckedFormat, BoundsTheTextAsItsBufferWould) {
  // The limit counts the terminator: 6 leaves room for five characters of "1234-5678", and 10
  // holds all nine.
  EXPECT_EQ(FormatChecked("K", u"%d-%d", {1234, 5678}, 6), u"1234-");
  EXPECT_EQ(FormatChecked("K", u"%d-%d", {1234, 5678}, 10), u"1234-5678");
  // Three units fit here, but the emoji takes units three and four, so it is dropped whole.
  EXPECT_EQ(FormatChecked("K", u"%s", {u"ab\U0001F600"}, 4), u"ab");  // no half of a pair
  EXPECT_EQ(FormatChecked("K", u"%s %d", {5}, 4), u"%s ");             // unformatted, cut too
  // A width argument far beyond the bound is held to it.
  EXPECT_EQ(FormatChecked("K", u"%*d", {2000000000, 1}).size(), static_cast<size_t>(kMaxFormatWidth));
  // INT32_MIN has no positive counterpart in 32 bits, so the width cannot simply be negated.
  EXPECT_EQ(FormatChecked("K", u"%*d", {INT32_MIN, 1}).size(), static_cast<size_t>(kMaxFormatWidth));
}

class CheckedFormatLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogManagerForTest();
    logtest::Install();
  }
  void TearDown() override { ResetLogManagerForTest(); }
};

TEST_F(CheckedFormatLog, OneWarningPerKeyAndTheTableTextFormatted) {
  // The stream is a temporary that closes at the end of this statement, so the table is complete
  // on disk before the first lookup.
  std::ofstream(plat::HostPathOf(logtest::kInstall + u"\\strings_localized.json"), std::ios::binary)
      << R"({"Sheet1": [{"Key": "IDS_GOOD", "English": "%d files, %d folders"},
                        {"Key": "IDS_BAD", "English": "%s files"}]})";
  EXPECT_EQ(FormatLocalized("IDS_GOOD", {3, 4}), u"3 files, 4 folders");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(FormatLocalized("IDS_BAD", {3, 4}), u"%s files");
  EXPECT_EQ(FormatLocalized("IDS_MISSING", {3}), u"");
  FormatChecked("IDS_OTHER", u"%n", {1});
  FormatChecked("IDS_OTHER", u"%n", {1});
  // An empty user name selects the Temp folder's log.
  const std::string log = logtest::AllLogText(logtest::LogFolderOf(u""));
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  // Five refused calls, three for IDS_BAD and two for IDS_OTHER, leave one warning per key. The
  // missing key adds none.
  EXPECT_EQ(count("[Warning]"), 2u) << log;
  EXPECT_EQ(count("\"IDS_BAD\" does not fit its arguments and is shown unformatted: %s files"), 1u) << log;
  EXPECT_EQ(count("\"IDS_OTHER\""), 1u) << log;
  EXPECT_EQ(count("IDS_GOOD"), 0u);
}

}  // namespace
