/*
 * Checks conversions between calendar fields, FILETIME values, Unix seconds and OLE dates, and the
 * clocks that report the current time. A FILETIME counts 100-nanosecond steps from the start of
 * 1601. Tests that depend on "now" first fix the time zone with ScopedTimeZone and then the time
 * with ManualClock; both act for their scope only, so the real clocks return when it closes. Local
 * conversions use the bias in force at the clock's time, which is why several tests move the clock
 * between calls.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>

#include "plat/errors.h"
#include "plat/time.h"
#include "plat/time_testing.h"
#include "testing/machine_fixture.h"

using namespace plat;

namespace {

// The fields are stored without any check, so a test can also build invalid dates such as month
// 13. day_of_week stays 0.
SystemTime St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  SystemTime st{};
  st.year = static_cast<uint16_t>(y);
  st.month = static_cast<uint16_t>(mo);
  st.day = static_cast<uint16_t>(d);
  st.hour = static_cast<uint16_t>(h);
  st.minute = static_cast<uint16_t>(mi);
  st.second = static_cast<uint16_t>(s);
  st.milliseconds = static_cast<uint16_t>(ms);
  return st;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the result is 0.
FileTime Ft(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  FileTime ft = 0;
  EXPECT_TRUE(SystemTimeToFileTime(St(y, mo, d, h, mi, s, ms), &ft));
  return ft;
}

// In these zone strings the number is what must be added to local time to get UTC, so "KST-9" is
// nine hours ahead of it.
constexpr const char* kSeoul = "KST-9";
// Five hours behind UTC, with daylight time from the second Sunday in March to the first Sunday in
// November.
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

}  // namespace

TEST(FileTimes, CalendarConversions) {
  // The day of the week counts from Sunday as 0, so 1 for the first row means that 1601 began on a
  // Monday.
  struct Case {
    SystemTime st;
    FileTime ft;
    uint16_t dow;
  } cases[] = {
      {St(1601, 1, 1), 0, 1},
      {St(1970, 1, 1), kUnixEpochFileTime, 4},
      {St(2024, 2, 29, 23, 59, 59, 999), 133537247999990000ull, 4},
      {St(2000, 3, 1, 12), 125963856000000000ull, 3},
      {St(30827, 12, 31, 23, 59, 59, 999), 0x7FFF35F4F06C58F0ull, 5},
  };
  for (const auto& c : cases) {
    // Starts at 1 because the first case must give 0, and a call that wrote nothing would
    // otherwise go unnoticed.
    FileTime ft = 1;
    ASSERT_TRUE(SystemTimeToFileTime(c.st, &ft)) << c.st.year;
    EXPECT_EQ(ft, c.ft) << c.st.year;
    SystemTime back{};
    ASSERT_TRUE(FileTimeToSystemTime(ft, &back));
    EXPECT_EQ(back.year, c.st.year);
    EXPECT_EQ(back.month, c.st.month);
    EXPECT_EQ(back.day, c.st.day);
    EXPECT_EQ(back.hour, c.st.hour);
    EXPECT_EQ(back.second, c.st.second);
    EXPECT_EQ(back.milliseconds, c.st.milliseconds);
    EXPECT_EQ(back.day_of_week, c.dow) << c.st.year;
  }
  EXPECT_EQ(FileTimeFromUnix(0), kUnixEpochFileTime);
  // The part below one second, here 999999999 nanoseconds, is dropped and not rounded up.
  EXPECT_EQ(UnixSecondsFromFileTime(FileTimeFromUnix(1700000000, 999999999)), 1700000000);
  EXPECT_EQ(UnixSecondsFromFileTime(kUnixEpochFileTime - 1), -1);  // rounds down before 1970
  EXPECT_EQ(MakeFileTime(FileTimeHigh(0x0123456789ABCDEFull), FileTimeLow(0x0123456789ABCDEFull)),
            0x0123456789ABCDEFull);
}

TEST(FileTimes, InvalidFieldsFail) {
  // Each entry breaks one rule. 1900 is not a leap year although it divides by 4, while 2000,
  // checked at the end, is one. 1600 lies before the first FILETIME.
  SystemTime bad[] = {St(2023, 2, 29), St(2024, 4, 31), St(2024, 13, 1), St(2024, 0, 1), St(2024, 1, 0),
                      St(2024, 1, 1, 24), St(2024, 1, 1, 0, 60), St(2024, 1, 1, 0, 0, 60),
                      St(2024, 1, 1, 0, 0, 0, 1000), St(1600, 12, 31), St(1900, 2, 29)};
  for (const auto& st : bad) {
    FileTime ft = 7;
    EXPECT_FALSE(SystemTimeToFileTime(st, &ft)) << st.year << "-" << st.month << "-" << st.day;
    EXPECT_EQ(LastError(), err::kInvalidParameter);
    // A failed conversion leaves the output as it was.
    EXPECT_EQ(ft, 7u);
  }
  SystemTime st{};
  // Values with the top bit set are outside the accepted range.
  EXPECT_FALSE(FileTimeToSystemTime(0x8000000000000000ull, &st));
  FileTime ok = 0;
  EXPECT_TRUE(SystemTimeToFileTime(St(2000, 2, 29), &ok));
}

TEST(LocalTime, UsesTheBiasInForceNow) {
  {
    plat::testing::ScopedTimeZone tz(kSeoul);
    ManualClock clock(Ft(2024, 3, 2, 0, 5, 3, 7));
    // The bias is UTC minus local time in minutes, so it is negative east of Greenwich: nine hours
    // ahead gives -540.
    EXPECT_EQ(CurrentBiasMinutes(), -540);
    FileTime local = 0;
    ASSERT_TRUE(FileTimeToLocalFileTime(Ft(2024, 3, 2), &local));
    EXPECT_EQ(local, Ft(2024, 3, 2, 9));
    FileTime utc = 0;
    ASSERT_TRUE(LocalFileTimeToFileTime(local, &utc));
    EXPECT_EQ(utc, Ft(2024, 3, 2));
    SystemTime now{};
    GetLocalTimeNow(&now);
    EXPECT_EQ(now.hour, 9);
    EXPECT_EQ(now.minute, 5);
    EXPECT_EQ(now.milliseconds, 7);
    TimeZoneFacts f;
    // The return value tells the state of the zone: 0 without daylight time, 1 for standard time
    // and 2 for daylight time, as the New York part shows.
    EXPECT_EQ(GetTimeZoneFacts(&f), 0u);
    EXPECT_EQ(f.bias, -540);
  }
  {
    plat::testing::ScopedTimeZone tz(kNewYork);
    ManualClock clock(Ft(2024, 7, 1, 12));  // daylight time now
    // The standard bias of 300 plus the daylight bias of -60.
    EXPECT_EQ(CurrentBiasMinutes(), 240);
    // A January time is shifted by today's bias, not by its own (300).
    FileTime local = 0;
    ASSERT_TRUE(FileTimeToLocalFileTime(Ft(2024, 1, 15, 12), &local));
    EXPECT_EQ(local, Ft(2024, 1, 15, 8));
    TimeZoneFacts f;
    EXPECT_EQ(GetTimeZoneFacts(&f), 2u);
    EXPECT_EQ(f.bias, 300);
    EXPECT_EQ(f.daylight_bias, -60);
    clock.SetWall(Ft(2024, 12, 1, 12));  // standard time now
    EXPECT_EQ(CurrentBiasMinutes(), 300);
    // The same rule the other way round: a July time is shifted by the five hours of December, so
    // 12:00 becomes 07:00.
    ASSERT_TRUE(FileTimeToLocalFileTime(Ft(2024, 7, 1, 12), &local));
    EXPECT_EQ(local, Ft(2024, 7, 1, 7));
    EXPECT_EQ(GetTimeZoneFacts(&f), 1u);
  }
  // Shifts that leave the FILETIME range fail instead of wrapping.
  plat::testing::ScopedTimeZone tz(kNewYork);
  // The bias is 300 here, so going to local time subtracts five hours, which falls below 0, and
  // going to UTC adds five hours, which exceeds the largest value.
  ManualClock clock(Ft(2024, 12, 1));
  FileTime out = 5;
  EXPECT_FALSE(FileTimeToLocalFileTime(0, &out));  // before 1601 locally
  EXPECT_FALSE(LocalFileTimeToFileTime(0x7FFFFFFFFFFFFFFFull, &out));
  EXPECT_EQ(out, 5u);
  EXPECT_EQ(LastError(), err::kInvalidParameter);
}

// The local time of now, call after call as the clock moves: within a
// second, into the next one (a new day, a new year), back, and across both
// daylight changes.
TEST(LocalTime, NowFollowsTheClock) {
  plat::testing::ScopedTimeZone tz(kNewYork);
  ManualClock clock(Ft(2024, 1, 1));
  struct Case {
    FileTime utc;
    SystemTime local;
  };
  // Midnight in New York is 05:00 UTC in winter. On 10 March 07:00 UTC reads 03:00, because the
  // hour from 2 to 3 is skipped. On 3 November both 05:00 and 06:00 UTC read 01:00. The order
  // matters, since each call follows one made at the time of the row above.
  const Case cases[] = {
      {Ft(2025, 1, 1, 4, 59, 59, 0), St(2024, 12, 31, 23, 59, 59, 0)},
      {Ft(2025, 1, 1, 4, 59, 59, 998), St(2024, 12, 31, 23, 59, 59, 998)},
      {Ft(2025, 1, 1, 5, 0, 0, 0), St(2025, 1, 1, 0, 0, 0, 0)},
      {Ft(2025, 1, 1, 5, 0, 0, 1), St(2025, 1, 1, 0, 0, 0, 1)},
      {Ft(2025, 1, 1, 4, 59, 59, 1), St(2024, 12, 31, 23, 59, 59, 1)},  // back
      {Ft(2024, 3, 10, 6, 59, 59, 500), St(2024, 3, 10, 1, 59, 59, 500)},
      {Ft(2024, 3, 10, 7, 0, 0, 500), St(2024, 3, 10, 3, 0, 0, 500)},  // daylight time
      {Ft(2024, 11, 3, 5, 0, 0, 200), St(2024, 11, 3, 1, 0, 0, 200)},
      {Ft(2024, 11, 3, 6, 0, 0, 700), St(2024, 11, 3, 1, 0, 0, 700)},  // standard time again
      {Ft(2024, 11, 3, 6, 0, 1, 0), St(2024, 11, 3, 1, 0, 1, 0)},
  };
  for (const Case& c : cases) {
    clock.SetWall(c.utc);
    SystemTime now{};
    GetLocalTimeNow(&now);
    SystemTime want = c.local;
    FileTime ft = 0;
    // St leaves the day of the week at 0, so the expected value goes through a FILETIME and back
    // to have it filled in. No time zone is involved in this.
    ASSERT_TRUE(SystemTimeToFileTime(want, &ft));
    ASSERT_TRUE(FileTimeToSystemTime(ft, &want));  // with its day of the week
    EXPECT_EQ(std::tie(now.year, now.month, now.day, now.day_of_week, now.hour, now.minute, now.second,
                       now.milliseconds),
              std::tie(want.year, want.month, want.day, want.day_of_week, want.hour, want.minute, want.second,
                       want.milliseconds))
        << c.utc;
  }
}

TEST(VariantTime, OleDates) {
  double vt = 0;
  ASSERT_TRUE(SystemTimeToVariantTime(St(1970, 1, 1), &vt));
  // OLE dates count days from 30 December 1899, and 1 January 1970 is day 25569.
  EXPECT_DOUBLE_EQ(vt, 25569.0);
  ASSERT_TRUE(SystemTimeToVariantTime(St(1899, 12, 29, 6), &vt));
  // Before day 0 the whole part is negative, but the fraction still counts forward within the day:
  // -1.25 is one day earlier, the 29th, at 06:00, and not 18:00 on the 28th.
  EXPECT_DOUBLE_EQ(vt, -1.25);
  ASSERT_TRUE(SystemTimeToVariantTime(St(1899, 12, 30, 12, 0, 0, 999), &vt));
  EXPECT_DOUBLE_EQ(vt, 0.5);  // milliseconds are not carried
  SystemTime back{};
  ASSERT_TRUE(VariantTimeToSystemTime(-1.25, &back));
  EXPECT_EQ(back.year, 1899);
  EXPECT_EQ(back.day, 29);
  EXPECT_EQ(back.hour, 6);
  // 09:05:03 is no exact binary fraction of a day, so the way back must round to the nearest
  // second to return 3 and not 2.
  ASSERT_TRUE(SystemTimeToVariantTime(St(2024, 3, 2, 9, 5, 3), &vt));
  ASSERT_TRUE(VariantTimeToSystemTime(vt, &back));
  EXPECT_EQ(back.minute, 5);
  EXPECT_EQ(back.second, 3);
  EXPECT_FALSE(SystemTimeToVariantTime(St(2024, 13, 1), &vt));
}

TEST(Ticks, WrapAndInjectedClocks) {
  uint64_t real = TickCount64();
  EXPECT_GT(real, 0u);
  {
    // Starts 16 ms before the 32-bit counter overflows. Adding 0x20 gives 0x100000010, of which
    // TickCount keeps the low 32 bits, 0x10.
    ManualClock clock(kUnixEpochFileTime, 0xFFFFFFF0ull);
    uint32_t before = TickCount();
    clock.AdvanceMs(0x20);
    uint32_t after = TickCount();
    EXPECT_LT(after, before);             // wrapped
    EXPECT_EQ(after - before, 0x20u);     // unsigned difference still right
    EXPECT_EQ(TickCount64(), 0x100000010ull);
    // Advancing the clock moves the wall time along with the ticks. 32 ms after the epoch is still
    // second 0.
    EXPECT_EQ(NowFileTime(), kUnixEpochFileTime + 0x20 * kFileTimePerMs);
    EXPECT_EQ(UnixTimeNow(), 0);
    // The runtime's clock() follows the injected tick clock.
    int64_t c0 = ProcessClockMs();
    clock.AdvanceMs(1500);
    // Only the difference is compared, so the starting value of ProcessClockMs does not matter.
    EXPECT_EQ(ProcessClockMs() - c0, 1500);
  }
  // The real clocks are back.
  EXPECT_GE(TickCount64(), real);
  EXPECT_GT(UnixTimeNow(), 1700000000);
  int64_t a = PerformanceCounter();
  // Two readings may be equal, but the second must never be smaller.
  EXPECT_GE(PerformanceCounter(), a);
  EXPECT_EQ(PerformanceFrequency(), 1000000000);
  // The runtime's clock(): wall time since this process started.
  int64_t since_start = ProcessClockMs();
  EXPECT_GE(since_start, 0);
  // A generous upper limit that assumes the test process has been running for less than ten
  // minutes.
  EXPECT_LT(since_start, 10 * 60 * 1000);
  EXPECT_GE(ProcessClockMs(), since_start);
}
