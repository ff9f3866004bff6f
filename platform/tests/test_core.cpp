/*
 * Checks the base helpers other code builds on: UTF conversion, the per-thread error value, errno
 * translation, machine settings and case mapping. The settings tests write through one process and
 * read through another, forking a child and waiting for it before comparing. They begin with unset
 * keys, which works because each test has a machine root of its own.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/utf.h"
#include "testing/machine_fixture.h"

namespace plat {
namespace {

TEST(Utf, RoundTripsAndReplacesInvalidInput) {
  struct Case {
    // Literals are split after some hex escapes because a following c would be read as one more
    // hex digit.
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xED\x95\x9C\xEA\xB8\x80", u"\uD55C\uAE00"},    // Hangul
      {"\xF0\x9F\x98\x80", u"\U0001F600"},              // outside the BMP
      {"ab\xC3\xA9" "c", u"ab\u00E9c"},                   // ASCII first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8To16(c.utf8), c.utf16);
    EXPECT_EQ(Utf16To8(c.utf16), c.utf8);
  }
  // UTF-16 with lone surrogates: their replacement is counted and appended.
  struct Out {
    std::u16string utf16;
    std::string utf8;
  } outs[] = {
      {u"ab\xDC00" u"c", "ab\xEF\xBF\xBD" "c"},
      {u"\xD800\U0001F600", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {u"\U0001F600\u00E9", "\xF0\x9F\x98\x80\xC3\xA9"},
  };
  // In the first case the lone unit becomes three bytes, so the size is 2 + 3 + 1 = 6. In the
  // second a lone high surrogate stands before a valid pair, which must survive: 3 + 4 = 7.
  for (const auto& o : outs) {
    EXPECT_EQ(Utf16To8(o.utf16), o.utf8);
    EXPECT_EQ(Utf8Size(o.utf16), o.utf8.size());
    std::string appended = "x/";
    AppendUtf16To8(appended, o.utf16);
    EXPECT_EQ(appended, "x/" + o.utf8);
  }
  EXPECT_EQ(Utf8To16("a\xFF" "b"), u"a\uFFFDb");
  // These two bytes would decode to a slash if overlong forms were accepted; each is replaced
  // separately.
  EXPECT_EQ(Utf8To16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
  EXPECT_EQ(Utf16To8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");  // lone surrogate
}

TEST(Errors, LastErrorIsPerThread) {
  SetLastError(err::kAccessDenied);
  std::thread([] {
    EXPECT_EQ(LastError(), 0u);
    SetLastError(err::kFileNotFound);
  }).join();
  // The join comes first, so the other thread has already set its own value and still left this
  // one alone.
  EXPECT_EQ(LastError(), err::kAccessDenied);
}

// The expected numbers are Windows error codes. The second argument turns ENOTDIR from 3 into 267,
// the third turns EEXIST from 183 into 80.
TEST(Errors, ErrnoMap) {
  EXPECT_EQ(ErrorFromErrno(ENOENT), 2u);
  EXPECT_EQ(ErrorFromErrno(ENOTDIR), 3u);
  EXPECT_EQ(ErrorFromErrno(ENOTDIR, true), 267u);
  EXPECT_EQ(ErrorFromErrno(EEXIST), 183u);
  EXPECT_EQ(ErrorFromErrno(EEXIST, false, true), 80u);
  EXPECT_EQ(ErrorFromErrno(ENOTEMPTY), 145u);
  // A Win32 code goes into the low 16 bits under the failure bit and facility 7, so 5 gives
  // 0x80070005.
  EXPECT_EQ(HResultFromError(5), static_cast<int32_t>(0x80070005u));
}

TEST(Machine, EachTestHasItsOwnRoot) {
  EXPECT_EQ(MachineRoot(), testing::CurrentTestMachineRoot());
  EXPECT_TRUE(std::filesystem::is_directory(RunDir()));
  EXPECT_TRUE(std::filesystem::is_directory(MachineRoot() / "drives" / "c"));
}

}  // namespace
}  // namespace plat

#include "plat/settings.h"
#include "plat/wcase.h"

namespace plat {
namespace {

TEST(MachineSettings, SetReadAndRemove) {
  EXPECT_EQ(MachineSetting("acp", "65001"), "65001");
  SetMachineSetting("acp", "949");
  EXPECT_EQ(MachineSetting("acp"), "949");
  EXPECT_EQ(MachineSettingInt("acp", 0), 949);
  // An empty value removes the key, so the next read falls back to its caller's default.
  SetMachineSetting("acp", "");
  EXPECT_EQ(MachineSettingInt("acp", 65001), 65001);
}

TEST(CaseMapping, PerUnitFromOneTable) {
  EXPECT_EQ(ToLower(u"ABC\u00C4\u0391\u0410Z"), u"abc\u00E4\u03B1\u0430z");
  EXPECT_EQ(ToUpper(u"abc\u00E4\u03B1\u0430"), u"ABC\u00C4\u0391\u0410");
  EXPECT_EQ(ToLower(u"\uD55C\uAE00"), u"\uD55C\uAE00");  // Hangul has no case
  // Full Unicode upper-casing gives two letters, which a function returning one unit cannot
  // express.
  EXPECT_EQ(ToUpperUnit(u'\u00DF'), u'\u00DF');  // sharp s stays one unit
  EXPECT_EQ(CompareNoCase(u"Personal", u"PERSONAL"), 0);
  EXPECT_LT(CompareNoCase(u"abc", u"ABD"), 0);
  EXPECT_GT(CompareNoCase(u"abcd", u"ABC"), 0);
  EXPECT_EQ(CompareNoCaseN(u"abcX", u"ABCy", 3), 0);
  // The match starts after the three units of the drive prefix, and the index counts from zero.
  EXPECT_EQ(FindNoCase(u"C:\\Users\\Kim", u"users"), 3u);
  EXPECT_TRUE(EndsWithNoCase(u"file.DOCX", u".docx"));
}

}  // namespace
}  // namespace plat

#include <sys/wait.h>
#include <unistd.h>

namespace plat {
namespace {

TEST(MachineSettings, TwoProcessesWritingDifferentKeysLoseNothing) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int i = 0; i < 40; ++i) SetMachineSetting("child." + std::to_string(i), "1");
    ::_exit(0);
  }
  // Runs while the child is writing, not after it, so a writer that saved a stale copy of the
  // settings would drop the other's keys.
  for (int i = 0; i < 40; ++i) SetMachineSetting("parent." + std::to_string(i), "1");
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(MachineSetting("child." + std::to_string(i)), "1") << i;
    EXPECT_EQ(MachineSetting("parent." + std::to_string(i)), "1") << i;
  }
}

// A process that has read the settings sees another one's change at its
// next read (each read skips the file while nobody has written it).
TEST(MachineSettings, AnotherProcessesChangeIsSeenAtTheNextRead) {
  SetMachineSetting("acp", "949");
  // This read comes before the fork so that the parent already holds the old value and has to
  // notice the change.
  EXPECT_EQ(MachineSetting("acp"), "949");
  // 932 is as long as 949, so a change in file size alone would not reveal it; the empty value
  // then tests removal, where the default 65001 comes back.
  for (const char* value : {"932", ""}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      SetMachineSetting("acp", value);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(MachineSetting("acp", "65001"), *value ? value : "65001");
  }
}

}  // namespace
}  // namespace plat
