// Time helpers: text forms and the clamps before 1970.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "TimeUtil.h"
#include "plat/time.h"
#include "plat/time_testing.h"
#include "testing/machine_fixture.h"

namespace {

// The zero between month and day is the weekday, the last one the milliseconds. A failed
// conversion is reported but does not stop the calling test.
double OleDate(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s) {
  plat::SystemTime st{y, mo, 0, d, h, mi, s, 0};
  double v = 0;
  EXPECT_TRUE(plat::SystemTimeToVariantTime(st, &v));
  return v;
}

}  // namespace

// The width is a minimum: 12345 keeps its five digits at width 4, and width 0 still prints the 5.
TEST(TimeUtil, ZeroPadNumber) {
  EXPECT_EQ(ZeroPadNumber(7, 3), u"007");
  EXPECT_EQ(ZeroPadNumber(12345, 4), u"12345");
  EXPECT_EQ(ZeroPadNumber(0, 2), u"00");
  EXPECT_EQ(ZeroPadNumber(5, 0), u"5");
}

TEST(TimeUtil, LocalTimeText) {
  plat::testing::ScopedTimeZone zone("UTC0");
  // 2024-03-02 09:05:03.007 UTC
  plat::FileTime t = plat::FileTimeFromUnix(1709370303, 7'000'000);
  // The clock stands at t, whose 7'000'000 nanoseconds come out as .007 in the text.
  plat::ManualClock clock(t);
  EXPECT_EQ(GetLocalTimeText(0), u"2024/03/02 09:05:03.007");
  EXPECT_EQ(GetLocalTimeText(1), u"2024/03/02");
  EXPECT_EQ(GetLocalTimeText(2), u"09:05:03.007");
  EXPECT_EQ(GetLocalTimeText(3), u"");
  EXPECT_EQ(GetLocalTimeText(-1), u"");
  EXPECT_EQ(GetCurrentTime64(), 1709370303);
}

TEST(TimeUtil, EpochTestUsesTheStandardBias) {
  plat::testing::ScopedTimeZone zone("KST-9");  // nine hours ahead of UTC, bias -540
  // UTC is local time plus the bias: 08:59:59 less 540 minutes is 23:59:59 on 1969-12-31, so -1.
  // The 2024 date gives 0 like the epoch itself, so 0 means "not before".
  EXPECT_EQ(CompareOleDateWithEpoch(OleDate(1970, 1, 1, 8, 59, 59)), -1);
  EXPECT_EQ(CompareOleDateWithEpoch(OleDate(1970, 1, 1, 9, 0, 0)), 0);
  EXPECT_EQ(CompareOleDateWithEpoch(OleDate(2024, 3, 2, 10, 0, 0)), 0);
}

TEST(TimeUtil, ClampDatePartsToEpoch) {
  plat::testing::ScopedTimeZone zone("KST-9");
  int y = 1601, mo = 1, d = 1, h = 0, mi = 0, s = 0;
  int64_t value = -12345;
  // The result is the seconds part after the clamp: 0 here, 30 in the next case. The epoch is
  // written back in local time, hence hour 9.
  EXPECT_EQ(ClampDatePartsToEpoch(y, mo, d, h, mi, s, &value), 0);
  EXPECT_EQ(y, 1970);
  EXPECT_EQ(mo, 1);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(h, 9);
  EXPECT_EQ(mi, 0);
  EXPECT_EQ(value, 0);

  y = 2024, mo = 3, d = 2, h = 10, mi = 0, s = 30;
  value = 777;
  EXPECT_EQ(ClampDatePartsToEpoch(y, mo, d, h, mi, s, &value), 30);
  EXPECT_EQ(y, 2024);
  EXPECT_EQ(h, 10);
  EXPECT_EQ(value, 777);

  // A month of 13 cannot be converted and counts as before the epoch.
  y = 2024, mo = 13, d = 1, h = 0, mi = 0, s = 0;
  ClampDatePartsToEpoch(y, mo, d, h, mi, s, nullptr);
  EXPECT_EQ(y, 1970);
  EXPECT_EQ(mo, 1);
}

TEST(TimeUtil, ClampSystemTimeWithoutRecord) {
  int64_t value = -5;
  // Without a record the value is still clamped: -5 rises to 0 and 5 stays.
  ClampSystemTimeToEpoch(nullptr, &value);
  EXPECT_EQ(value, 0);
  value = 5;
  ClampSystemTimeToEpoch(nullptr, &value);
  EXPECT_EQ(value, 5);
  ClampSystemTimeToEpoch(nullptr, nullptr);
}

TEST(TimeUtil, ClampFileTimeToEpoch) {
  plat::testing::ScopedTimeZone zone("UTC0");
  plat::FileTime before = plat::FileTimeFromUnix(-86400);  // 1969-12-31
  int64_t value = -86400;
  EXPECT_TRUE(ClampFileTimeToEpoch(before, &value));
  EXPECT_EQ(before, plat::kUnixEpochFileTime);
  EXPECT_EQ(value, 0);
  plat::FileTime after = plat::FileTimeFromUnix(1709370303);
  plat::FileTime copy = after;
  // An unchanged time returns true just as a clamped one does, so the result does not tell them
  // apart.
  EXPECT_TRUE(ClampFileTimeToEpoch(copy, nullptr));
  EXPECT_EQ(copy, after);
}
