// Time and text conversions of the request layer, as case tables under two
// time zones (+09:00 and +01:00, both without daylight saving).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "RequestConvert.h"
#include "plat/time.h"
#include "testing/machine_fixture.h"

namespace {

// Builds file times from calendar fields and holds the converters' results against them. Ft
// applies no time zone, so an expected local time is written with the hour already shifted by the
// zone under test. Each time-zone test sets a scoped zone first and then converts, because the
// same text or millisecond count gives different local fields in another zone. The remaining
// checks cover date errors that are thrown, letter and word tables, and small text helpers.
FILETIME_VALUE Ft(int y, int mo, int d, int h, int mi, int s) {
  plat::SystemTime st{static_cast<uint16_t>(y), static_cast<uint16_t>(mo), 0, static_cast<uint16_t>(d),
                      static_cast<uint16_t>(h), static_cast<uint16_t>(mi), static_cast<uint16_t>(s), 0};
  FILETIME_VALUE ft = 0;
  EXPECT_TRUE(plat::SystemTimeToFileTime(st, &ft));
  return ft;
}

struct IsoCase {
  const char16_t* text;
  int y, mo, d, h, mi, s;  // expected local fields
  bool flagged;
};

// The flag starts false, so a flagged case passes only if the parser sets it. The ASSERT leaves
// just this helper; the caller's loop goes on with the next case.
void CheckIso(const IsoCase& c) {
  SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)).c_str());
  FILETIME_VALUE out = 0;
  bool flag = false;
  ASSERT_TRUE(ParseIsoTime(c.text, &out, &flag));
  EXPECT_EQ(out, Ft(c.y, c.mo, c.d, c.h, c.mi, c.s));
  EXPECT_EQ(flag, c.flagged);
}

TEST(ConvertTest, IsoTextsInTheNineHourZone) {
  plat::testing::ScopedTimeZone zone("JST-9");
  // A text with an offset is taken to UTC and then to the machine's zone: 10:20:30+01:00 is
  // 09:20:30 UTC and 18:20:30 here. Out-of-range fields are replaced and still succeed. February
  // 2024 has 29 days, so day 31 becomes 2 March.
  const IsoCase cases[] = {
      {u"2024-03-05T10:20:30+09:00", 2024, 3, 5, 10, 20, 30, false},
      {u"2024-03-05T10:20:30+01:00", 2024, 3, 5, 18, 20, 30, false},
      {u"2024-03-05T10:20:30Z", 2024, 3, 5, 19, 20, 30, false},
      {u"2024-13-05T10:20:30+09:00", 2024, 1, 5, 10, 20, 30, true},   // month 13
      {u"2024-00-05T10:20:30+09:00", 2024, 1, 5, 10, 20, 30, false},  // month 00
      {u"1969-03-05T10:20:30+09:00", 1971, 3, 5, 10, 20, 30, true},
      {u"2024-03-05T25:61:30+09:00", 2024, 3, 5, 1, 1, 30, true},
      {u"2024-02-31T00:00:00+09:00", 2024, 3, 2, 0, 0, 0, false},     // rolls into March
      // Fractional seconds: ".12" is read as the zone, that is 0.
      {u"2024-03-05T10:20:30.123+09:00", 2024, 3, 5, 19, 20, 30, false},
  };
  for (const auto& c : cases) CheckIso(c);

  // Starting at 7 shows that an empty text still writes the output: midnight UTC on 1 January 1971
  // is 09:00 in this zone.
  FILETIME_VALUE out = 7;
  bool flag = false;
  ASSERT_TRUE(ParseIsoTime(u"", &out, &flag));
  EXPECT_FALSE(flag);  // an empty text sets nothing
  EXPECT_EQ(out, Ft(1971, 1, 1, 9, 0, 0));  // its zone reads as 0
  // A null text or a null output is reported as false; below, a null flag is accepted.
  EXPECT_FALSE(ParseIsoTime(nullptr, &out, &flag));
  EXPECT_FALSE(ParseIsoTime(u"2024", nullptr, &flag));

  FILETIME_VALUE utc = 0;
  // The UTC variant only removes the text's own offset: 10:20:30 less nine hours is 01:20:30,
  // whatever the machine's zone.
  ASSERT_TRUE(ParseIsoTimeUtc(u"2024-03-05T10:20:30+09:00", &utc, nullptr));
  EXPECT_EQ(utc, Ft(2024, 3, 5, 1, 20, 30));
}

TEST(ConvertTest, IsoTextsInTheOneHourZone) {
  plat::testing::ScopedTimeZone zone("CET-1");
  // With -05:00 the hours are added: 10:20:30 is 15:20:30 UTC, and 16:20:30 in this zone.
  const IsoCase cases[] = {
      {u"2024-03-05T10:20:30+09:00", 2024, 3, 5, 2, 20, 30, false},
      {u"2024-03-05T10:20:30+01:00", 2024, 3, 5, 10, 20, 30, false},
      {u"2024-03-05T10:20:30-05:00", 2024, 3, 5, 16, 20, 30, false},
  };
  for (const auto& c : cases) CheckIso(c);
}

TEST(ConvertTest, UnixMillisecondsAndFileTimes) {
  for (const char* tz : {"JST-9", "CET-1"}) {
    plat::testing::ScopedTimeZone zone(tz);
    SCOPED_TRACE(tz);
    const int offset = std::string(tz) == "JST-9" ? 9 : 1;
    FILETIME_VALUE ft = 0;
    UnixMsToFileTime(0, &ft);
    EXPECT_EQ(ft, Ft(1970, 1, 1, offset, 0, 0));
    // The 999 milliseconds are cut off, not rounded, or the seconds would read 31.
    UnixMsToFileTime(1709601630999ull, &ft);  // 2024-03-05 01:20:30.999 UTC
    EXPECT_EQ(ft, Ft(2024, 3, 5, 1 + offset, 20, 30));
    UnixMsToUtcFileTime(1709601630000ull, &ft);
    EXPECT_EQ(ft, Ft(2024, 3, 5, 1, 20, 30));
    // A non-zero start shows that the failed conversion clears the output.
    ft = 5;
    UnixMsToFileTime(~0ull, &ft);  // beyond any calendar: the conversion fails
    EXPECT_EQ(ft, 0u);

    int64_t ms = 0;
    EXPECT_EQ(FileTimeToUnixMs(Ft(2024, 3, 5, 1 + offset, 20, 30), &ms), 1);
    EXPECT_EQ(ms, 1709601630000ll);
    // Before the epoch: the epoch's local fields, so 0.
    EXPECT_EQ(FileTimeToUnixMs(Ft(1960, 1, 1, 0, 0, 0), &ms), 1);
    // The previous call left 1709601630000 here, so the zero must have been written.
    EXPECT_EQ(ms, 0);

    // The fields are read as local time, so the hour equal to the offset is the epoch itself.
    EXPECT_EQ(MakeUnixTime(1970, 1, 1, offset, 0, 0, -1), 0);
    EXPECT_TRUE(TimeToLocalFileTime(3600, &ft));
    EXPECT_EQ(ft, Ft(1970, 1, 1, 1 + offset, 0, 0));
  }
  struct Bad {
    int y, mo, d, h, mi, s;
  };
  // Each row puts one field just outside its range, such as hour 24 or second 60, and must throw
  // instead of rolling over.
  for (const Bad& b : {Bad{1969, 1, 1, 0, 0, 0}, Bad{2024, 13, 1, 0, 0, 0}, Bad{2024, 1, 32, 0, 0, 0},
                       Bad{2024, 1, 1, 24, 0, 0}, Bad{2024, 1, 1, 0, 60, 0}, Bad{2024, 1, 1, 0, 0, 60}}) {
    try {
      MakeUnixTime(b.y, b.mo, b.d, b.h, b.mi, b.s, -1);
      ADD_FAILURE() << "no error for " << b.y << "-" << b.mo << "-" << b.d;
    } catch (const ConvertError& e) {
      EXPECT_EQ(e.Code(), kE_FAIL);
    }
  }
}

TEST(ConvertTest, LetterAndWordTables) {
  struct Row {
    int32_t (*fn)(const std::u16string&);
    const char16_t* text;
    int32_t want;
  };
  // A letter's value depends on its table: N is 8 as a permission and 0 as an access letter.
  const Row rows[] = {
      {ParseSharedFlag, u"y", 0x40000},       {ParseSharedFlag, u"B", 0x80000},    {ParseSharedFlag, u"N", 0},
      {ParseVirusState, u"Detected", 0x20000}, {ParseVirusState, u"checking", 0x10000},
      {ParsePermissionLetter, u"w", 7},       {ParsePermissionLetter, u"N", 8},    {ParseAccessLetter, u"N", 0},
      {ParseLinkTypeLetter, u"x", 12},        {ParseLinkTypeLetter, u"S", 32},     {ParseDomainTypeCode, u"u", 2},
      {ParseIconTypeCode, u"3", 3},           {ParseRoleCode, u"admin", 1},        {ParseRoleCode, u"s", 2},
      {IsWritableOwnership, u"r", 0},         {IsWritableOwnership, u"Q", 1},      {ParseShareKind, u"G", 3},
      {ParseShareKind, u"m", 0},  // exact
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.text, r.text + std::char_traits<char16_t>::length(r.text)).c_str());
    EXPECT_EQ(r.fn(r.text), r.want);
  }
  // Both texts are compared with their case: a capital O raises the group kind from 3 to 4, and
  // "Group" is not recognised.
  EXPECT_EQ(ParseRootKind(u"group", u"O"), 4);
  EXPECT_EQ(ParseRootKind(u"group", u"o"), 3);
  EXPECT_EQ(ParseRootKind(u"Group", u"O"), 0);
  EXPECT_EQ(ParseRootKind(u"shared", u""), 2);
  EXPECT_EQ(ResourceTypeToKindText(u"FOLDER"), u"collection");
  EXPECT_EQ(ResourceTypeToKindText(u"file"), u"property");
  EXPECT_EQ(ResourceTypeToKindText(u"link"), u"");

  // The result is the last non-empty component. The preset "keep" shows that "b/" returns true
  // without writing a name, so true alone doesn't mean the name was set.
  std::u16string name = u"keep";
  EXPECT_TRUE(GetParentFolderName(u"a/b/c.txt", name));
  EXPECT_EQ(name, u"c.txt");
  EXPECT_TRUE(GetParentFolderName(u"a/b/", name));
  EXPECT_EQ(name, u"b");
  name = u"keep";
  EXPECT_TRUE(GetParentFolderName(u"b/", name));
  EXPECT_EQ(name, u"keep");
  EXPECT_FALSE(GetParentFolderName(u"abc", name));
  EXPECT_TRUE(HasNoSlash(u"abc"));
  EXPECT_FALSE(HasNoSlash(u"a\\b"));
  EXPECT_STREQ(BoolToText(1), "true");
  // Only the value 1 is tested as true; 2 already gives "false".
  EXPECT_STREQ(BoolToText(2), "false");
  EXPECT_STREQ(OverwriteModeText(1), "overwrite");
  EXPECT_STREQ(SyncStateText(2), "waste");
  EXPECT_EQ(ServiceFilterText(0), "all");
  uint8_t flag = 0;
  // A zero leaves the flag as it was, and a non-zero 5 is stored as 1. A null flag pointer is
  // accepted.
  SetFlagIfTrue(&flag, 0);
  EXPECT_EQ(flag, 0);
  SetFlagIfTrue(&flag, 5);
  EXPECT_EQ(flag, 1);
  SetFlagIfTrue(nullptr, 1);
  EXPECT_EQ(FileStateBitIfSet(1) | FileStateHighBitIfSet(1), 0x300000);
  EXPECT_EQ(BoolToFlag2(0, 1), 1);
  EXPECT_EQ(BoolToFlag2(1, 1), 2);
}

}  // namespace
