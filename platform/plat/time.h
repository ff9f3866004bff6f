#pragma once
// Time: FILETIME values (100 ns since 1601-01-01 UTC), calendar records,
// local time with the current bias (TZ honoured), tick counts, and clocks
// that tests can replace.
#include <cstdint>
#include <functional>
#include <string>

namespace plat {

using FileTime = uint64_t;

inline constexpr FileTime kFileTimePerSecond = 10'000'000ull;
inline constexpr FileTime kFileTimePerMs = 10'000ull;
// FILETIME of 1970-01-01 00:00:00 UTC.
inline constexpr FileTime kUnixEpochFileTime = 116444736000000000ull;

inline uint32_t FileTimeLow(FileTime t) { return static_cast<uint32_t>(t); }
inline uint32_t FileTimeHigh(FileTime t) { return static_cast<uint32_t>(t >> 32); }
inline FileTime MakeFileTime(uint32_t high, uint32_t low) {
  return (static_cast<FileTime>(high) << 32) | low;
}

// A calendar time as the product's records carry it (16 bytes).
struct SystemTime {
  uint16_t year;          // 1601..30827
  uint16_t month;         // 1..12
  uint16_t day_of_week;   // 0 Sunday .. 6 (ignored on input)
  uint16_t day;           // 1..31
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
};
static_assert(sizeof(SystemTime) == 16);

// ---- Now -------------------------------------------------------------------------

// The current UTC time (the wall clock, replaceable by tests).
FileTime NowFileTime();
void GetSystemTimeNow(SystemTime* st);
void GetLocalTimeNow(SystemTime* st);
// Seconds since 1970 of the wall clock.
int64_t UnixTimeNow();

// ---- Conversions -------------------------------------------------------------------

// False (87) for fields out of range (month 13, 31 April, 29 February of a
// common year, hour 24, ms 1000, year before 1601) and FILETIMEs at or past
// 0x8000000000000000.
bool FileTimeToSystemTime(FileTime ft, SystemTime* st);
bool SystemTimeToFileTime(const SystemTime& st, FileTime* ft);

// UTC <-> local with the bias in force now (daylight saving included), never
// the bias of that date, so local times compare stably to the second.
bool FileTimeToLocalFileTime(FileTime utc, FileTime* local);
bool LocalFileTimeToFileTime(FileTime local, FileTime* utc);

// The current bias in minutes: UTC = local + bias (west of Greenwich positive).
int32_t CurrentBiasMinutes();

// Calendar conversions under the zone rules of the date itself (as the C
// library's local time does). The local time of Unix seconds, with the
// offset east of UTC in minutes; false when it cannot be represented.
bool LocalTimeOfUnix(int64_t seconds, SystemTime* local, int32_t* offset_east_minutes = nullptr);
// Unix seconds of a local calendar time (the fields may be out of range and
// are normalised); `dst` 1 daylight, 0 standard, -1 as the zone rules say.
bool UnixOfLocalTime(const SystemTime& local, int dst, int64_t* seconds);

struct TimeZoneFacts {
  int32_t bias = 0;            // standard bias, minutes
  int32_t standard_bias = 0;   // 0
  int32_t daylight_bias = 0;   // usually -60 where daylight saving exists
  std::u16string standard_name, daylight_name;
};
// 0 no daylight saving, 1 standard time now, 2 daylight time now.
uint32_t GetTimeZoneFacts(TimeZoneFacts* facts);

// Unix seconds/nanoseconds <-> FILETIME.
FileTime FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds = 0);
int64_t UnixSecondsFromFileTime(FileTime ft);

// The OLE automation date (days since 1899-12-30, fraction the time of day);
// false for invalid fields.
bool SystemTimeToVariantTime(const SystemTime& st, double* vt);
bool VariantTimeToSystemTime(double vt, SystemTime* st);

// ---- Ticks -------------------------------------------------------------------------

// Milliseconds since boot counting suspend (CLOCK_BOOTTIME), the same in
// every process; the 32-bit form wraps (compare by unsigned difference).
uint64_t TickCount64();
uint32_t TickCount();

// The steady high-resolution counter and its frequency (counts a second).
int64_t PerformanceCounter();
int64_t PerformanceFrequency();

// What the Windows C runtime's clock() answers: wall milliseconds since the
// process started (not processor time). While a test tick clock is
// installed, that clock's milliseconds.
int64_t ProcessClockMs();

}  // namespace plat
