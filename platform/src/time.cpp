// FILETIME and calendar conversions, local time, ticks and test clocks.
#include "plat/time.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "plat/errors.h"
#include "plat/utf.h"
#include "seams.h"

namespace plat {

Clocks& TheClocks() {
  // Never deleted, so the clocks can still be read while other static objects are destroyed at
  // exit.
  static Clocks* c = new Clocks;
  return *c;
}

namespace {

FileTime RealNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return FileTimeFromUnix(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec));
}

uint64_t RealTicks() {
  struct timespec ts {};
  // The boot clock also counts time spent suspended; the monotonic one stands in where it is not
  // available.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before. 1970-01-01 becomes y = 1969, era 4, yoe 369, doy 306 and doe 135080, and the
  // result is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, and so
// 1970-01-01.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365, so that the last day of a leap year does not
  // count as the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; ValidFields checks the month before it calls this.
unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// day_of_week is not looked at, so callers may leave it unset. The year range differs by target
// format and comes from the caller.
bool ValidFields(const SystemTime& st, unsigned min_year, unsigned max_year) {
  if (st.year < min_year || st.year > max_year) return false;
  if (st.month < 1 || st.month > 12) return false;
  if (st.day < 1 || st.day > DaysInMonth(st.year, st.month)) return false;
  return st.hour < 24 && st.minute < 60 && st.second < 60 && st.milliseconds < 1000;
}

// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;

// The zone rules are read again at most once a second: reading them is a
// file check each time, and local time is taken for every log line.
// Counts the zone reloads below, so that a bias kept for the current
// second is taken again after one.
std::atomic<uint64_t> g_zoneReloads{0};

void RefreshZone() {
  static std::atomic<int64_t> last{INT64_MIN};
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t seen = last.load(std::memory_order_relaxed);
  // INT64_MIN means not loaded yet and is tested first, since subtracting it would overflow.
  if (seen != INT64_MIN && now - seen < 1000) return;
  // One thread wins the exchange and reloads; the others carry on with the rules already loaded.
  if (last.compare_exchange_strong(seen, now)) {
    ::tzset();
    g_zoneReloads.fetch_add(1, std::memory_order_release);
  }
}

// Local offset east of UTC, in seconds, for the Unix time `t`.
long OffsetEastAt(time_t t, bool* dst = nullptr) {
  struct tm tm {};
  RefreshZone();
  if (!::localtime_r(&t, &tm)) return 0;
  if (dst) *dst = tm.tm_isdst > 0;
  return tm.tm_gmtoff;
}

}  // namespace

// ---- Now ---------------------------------------------------------------------

FileTime NowFileTime() {
  Clocks& c = TheClocks();
  // The flag keeps the usual path free of the lock. `wall` is tested again under it, and runs with
  // the mutex held, so it must not call NowFileTime itself.
  if (c.wall_set.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.wall) return c.wall();
  }
  return RealNow();
}

int64_t UnixTimeNow() { return UnixSecondsFromFileTime(NowFileTime()); }

void GetSystemTimeNow(SystemTime* st) { FileTimeToSystemTime(NowFileTime(), st); }

namespace {
int32_t BiasAtSecond(int64_t now);
}  // namespace

// One reading of the clock, the bias of its second; the calendar fields of
// a local second are made once for all the calls of this thread within it
// (local time is taken for every log line).
void GetLocalTimeNow(SystemTime* st) {
  const FileTime utc = NowFileTime();
  // Bias is UTC minus local time in minutes: at UTC+9 it is -540, so the shift is +324000000000
  // units of 100 ns.
  const int64_t shift = -static_cast<int64_t>(BiasAtSecond(UnixSecondsFromFileTime(utc))) * 60 * 10000000LL;
  // Stays 0 when the shifted time is out of range, so the caller gets 1601-01-01 and the last
  // error is set.
  FileTime local = 0;
  int64_t v = 0;
  if (static_cast<uint64_t>(utc) >= 0x8000000000000000ull ||
      __builtin_add_overflow(static_cast<int64_t>(utc), shift, &v) || v < 0)
    SetLastError(err::kInvalidParameter);
  else
    local = static_cast<FileTime>(v);
  struct Kept {
    // Not a multiple of 10000000, so it matches no real second and a thread's first call computes
    // the fields.
    FileTime second = ~0ull;  // the local second's start
    SystemTime fields{};
  };
  thread_local Kept kept;
  const FileTime second = local - local % 10000000ull;
  if (kept.second == second) {
    *st = kept.fields;
    // Just the part within the second changes: a remainder of 1234567 units is 123 ms.
    st->milliseconds = static_cast<uint16_t>(local % 10000000ull / 10000);
    return;
  }
  if (FileTimeToSystemTime(local, st)) {
    kept.fields = *st;
    kept.second = second;
  }
}

// ---- Conversions ---------------------------------------------------------------

FileTime FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
  return static_cast<FileTime>(static_cast<int64_t>(kUnixEpochFileTime) + seconds * 10000000LL +
                               nanoseconds / 100);
}

int64_t UnixSecondsFromFileTime(FileTime ft) {
  // One unit before the epoch gives -1 and not 0: (1 + 9999999) / 10000000 is 1, then negated.
  int64_t v = static_cast<int64_t>(ft) - static_cast<int64_t>(kUnixEpochFileTime);
  // floor division, so times before 1970 round down
  return v >= 0 ? v / 10000000LL : -((-v + 9999999LL) / 10000000LL);
}

bool FileTimeToSystemTime(FileTime ft, SystemTime* st) {
  // Values with the top bit set are refused, and `st` is then left untouched.
  if (ft >= 0x8000000000000000ull) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  // What is finer than a millisecond is dropped here. A remainder of 45296789 ms in the day comes
  // out as 12:34:56.789.
  uint64_t ms_total = ft / kFileTimePerMs;
  uint64_t days = ms_total / 86400000ull;
  uint64_t ms_of_day = ms_total % 86400000ull;
  int64_t y;
  unsigned m, d;
  CivilFromDays(static_cast<int64_t>(days) - kDays1601To1970, &y, &m, &d);
  st->year = static_cast<uint16_t>(y);
  st->month = static_cast<uint16_t>(m);
  st->day = static_cast<uint16_t>(d);
  st->day_of_week = static_cast<uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
  st->hour = static_cast<uint16_t>(ms_of_day / 3600000u);
  st->minute = static_cast<uint16_t>(ms_of_day / 60000u % 60);
  st->second = static_cast<uint16_t>(ms_of_day / 1000u % 60);
  st->milliseconds = static_cast<uint16_t>(ms_of_day % 1000u);
  return true;
}

bool SystemTimeToFileTime(const SystemTime& st, FileTime* ft) {
  // A signed 64-bit count of 100 ns units from 1601 runs out during 30828, so 30827 is the last
  // full year.
  if (!ValidFields(st, 1601, 30827)) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  int64_t days = DaysFromCivil(st.year, st.month, st.day) + kDays1601To1970;
  uint64_t ms = static_cast<uint64_t>(days) * 86400000ull + st.hour * 3600000ull + st.minute * 60000ull +
                st.second * 1000ull + st.milliseconds;
  *ft = ms * kFileTimePerMs;
  return true;
}

// The bias is the same for every call within one second of the clock and
// the same zone (as the C library's last zone load left it: its names and
// offsets, which every load sets): each thread keeps the last one it found,
// so that a conversion per listed file no longer takes the C library's zone
// lock.
namespace {
int32_t BiasAtSecond(int64_t now) {
  struct Kept {
    int64_t second = INT64_MIN;
    uint64_t reloads = 0;
    const char* names[2] = {nullptr, nullptr};
    long zone = 0;
    int daylight = 0;
    int32_t bias = 0;
  };
  thread_local Kept kept;
  const uint64_t reloads = g_zoneReloads.load(std::memory_order_acquire);
  // A hit returns without calling the C library's zone functions; the name pointers are compared,
  // not the text they point to.
  if (kept.second == now && kept.reloads == reloads && kept.names[0] == ::tzname[0] && kept.names[1] == ::tzname[1] &&
      kept.zone == ::timezone && kept.daylight == ::daylight)
    return kept.bias;
  const int32_t bias = static_cast<int32_t>(-OffsetEastAt(static_cast<time_t>(now)) / 60);
  kept.second = now;
  // Read again, as OffsetEastAt may have just reloaded the zone; the older count would make the
  // next call miss.
  kept.reloads = g_zoneReloads.load(std::memory_order_acquire);
  kept.names[0] = ::tzname[0];
  kept.names[1] = ::tzname[1];
  kept.zone = ::timezone;
  kept.daylight = ::daylight;
  kept.bias = bias;
  return bias;
}
}  // namespace

int32_t CurrentBiasMinutes() { return BiasAtSecond(UnixTimeNow()); }

// Uses the bias in force now, not the one at `utc`, so a January time converted in July is shifted
// by the summer offset. LocalFileTimeToFileTime does the same, and the two undo each other as long
// as the bias stays the same.
bool FileTimeToLocalFileTime(FileTime utc, FileTime* local) {
  int64_t shift = -static_cast<int64_t>(CurrentBiasMinutes()) * 60 * 10000000LL;
  int64_t v = 0;
  // The first test keeps the signed cast from turning negative; the last refuses results before
  // 1601.
  if (static_cast<uint64_t>(utc) >= 0x8000000000000000ull ||
      __builtin_add_overflow(static_cast<int64_t>(utc), shift, &v) || v < 0) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  *local = static_cast<FileTime>(v);
  return true;
}

bool LocalFileTimeToFileTime(FileTime local, FileTime* utc) {
  int64_t shift = static_cast<int64_t>(CurrentBiasMinutes()) * 60 * 10000000LL;
  int64_t v = 0;
  if (static_cast<uint64_t>(local) >= 0x8000000000000000ull ||
      __builtin_add_overflow(static_cast<int64_t>(local), shift, &v) || v < 0) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  *utc = static_cast<FileTime>(v);
  return true;
}

// Takes the offset in force at `seconds` itself, unlike FileTimeToLocalFileTime. Milliseconds come
// out as 0.
bool LocalTimeOfUnix(int64_t seconds, SystemTime* local, int32_t* offset_east_minutes) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  RefreshZone();
  if (!::localtime_r(&t, &tm)) return false;
  *local = {};
  local->year = static_cast<uint16_t>(tm.tm_year + 1900);
  local->month = static_cast<uint16_t>(tm.tm_mon + 1);
  local->day_of_week = static_cast<uint16_t>(tm.tm_wday);
  local->day = static_cast<uint16_t>(tm.tm_mday);
  local->hour = static_cast<uint16_t>(tm.tm_hour);
  local->minute = static_cast<uint16_t>(tm.tm_min);
  local->second = static_cast<uint16_t>(tm.tm_sec);
  if (offset_east_minutes) *offset_east_minutes = static_cast<int32_t>(tm.tm_gmtoff / 60);
  return true;
}

bool UnixOfLocalTime(const SystemTime& local, int dst, int64_t* seconds) {
  struct tm tm {};
  tm.tm_year = local.year - 1900;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_sec = local.second;
  // Above 0 means daylight time, 0 standard time, and below 0 leaves mktime to decide.
  tm.tm_isdst = dst;
  RefreshZone();
  // mktime brings fields that are out of range back into it, so 31 April is taken as 1 May and not
  // refused.
  time_t t = ::mktime(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  *seconds = static_cast<int64_t>(t);
  return true;
}

// Returns 0 for a zone without daylight time, 1 while standard time holds and 2 while daylight
// time does.
uint32_t GetTimeZoneFacts(TimeZoneFacts* f) {
  time_t now = static_cast<time_t>(UnixTimeNow());
  struct tm tm {};
  RefreshZone();
  ::localtime_r(&now, &tm);
  // The offsets of mid-January and mid-July tell standard from daylight time.
  struct tm probe {};
  probe.tm_year = tm.tm_year;
  probe.tm_mday = 15;
  probe.tm_hour = 12;
  probe.tm_isdst = -1;
  probe.tm_mon = 0;
  time_t jan = ::timegm(&probe);
  probe.tm_mon = 6;
  time_t jul = ::timegm(&probe);
  bool jan_dst = false, jul_dst = false;
  long off_jan = OffsetEastAt(jan, &jan_dst), off_jul = OffsetEastAt(jul, &jul_dst);
  // January is the daylight half in the southern hemisphere, so the flag decides which offset is
  // the standard one. With -18000 in January and -14400 in July the bias is 300 and the daylight
  // bias -60.
  long standard = jan_dst ? off_jul : off_jan;
  long daylight = jan_dst ? off_jan : off_jul;
  bool has_dst = jan_dst || jul_dst;
  *f = {};
  f->bias = static_cast<int32_t>(-standard / 60);
  f->standard_bias = 0;
  f->daylight_bias = has_dst ? static_cast<int32_t>(-(daylight - standard) / 60) : 0;
  f->standard_name = Utf8To16(tzname[0] ? tzname[0] : "");
  f->daylight_name = Utf8To16(tzname[1] ? tzname[1] : "");
  if (!has_dst) return 0;
  return tm.tm_isdst > 0 ? 2 : 1;
}

bool SystemTimeToVariantTime(const SystemTime& st, double* vt) {
  // As the system does, milliseconds are not carried.
  if (!ValidFields(st, 100, 9999)) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  int64_t days = DaysFromCivil(st.year, st.month, st.day) - DaysFromCivil(1899, 12, 30);
  // The fraction is the size of the time of day, even before 1899-12-30: 06:00 on 1899-12-29 is
  // day -1 with 0.25, stored as -1.25.
  double frac = (st.hour * 3600.0 + st.minute * 60.0 + st.second) / 86400.0;
  *vt = days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
  return true;
}

bool VariantTimeToSystemTime(double vt, SystemTime* st) {
  // The limits are the day numbers of 0100-01-01 and 10000-01-01. NaN would slip through both
  // comparisons, so isfinite is needed.
  if (!std::isfinite(vt) || vt < -657434.0 || vt >= 2958466.0) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  double whole = std::trunc(vt);
  double frac = std::fabs(vt - whole);
  int64_t days = static_cast<int64_t>(whole);
  int64_t secs = std::llround(frac * 86400.0);
  if (secs >= 86400) {
    secs -= 86400;
    days += vt < 0 ? -1 : 1;
  }
  int64_t y;
  unsigned m, d;
  int64_t z = days + DaysFromCivil(1899, 12, 30);
  CivilFromDays(z, &y, &m, &d);
  st->year = static_cast<uint16_t>(y);
  st->month = static_cast<uint16_t>(m);
  st->day = static_cast<uint16_t>(d);
  // z % 7 may be negative, and the added 7 corrects that: z = -1 gives 3, a Wednesday.
  st->day_of_week = static_cast<uint16_t>(((z % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  st->hour = static_cast<uint16_t>(secs / 3600);
  st->minute = static_cast<uint16_t>(secs / 60 % 60);
  st->second = static_cast<uint16_t>(secs % 60);
  st->milliseconds = 0;
  return true;
}

// ---- Ticks --------------------------------------------------------------------

uint64_t TickCount64() {
  Clocks& c = TheClocks();
  if (c.ticks_set.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.ticks) return c.ticks();
  }
  return RealTicks();
}

// Wraps to 0 after 4294967296 ms, about 49.7 days, so differences should be taken in unsigned
// arithmetic.
uint32_t TickCount() { return static_cast<uint32_t>(TickCount64()); }

int64_t PerformanceCounter() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t PerformanceFrequency() { return 1000000000LL; }

int64_t ProcessClockMs() {
  // The start time of this process in clock ticks since boot (field 22 of
  // /proc/self/stat), against the boot clock now.
  static const int64_t start_ms = [] {
    FILE* f = std::fopen("/proc/self/stat", "r");
    if (!f) return static_cast<int64_t>(RealTicks());
    char buf[2048] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The process name in parentheses may itself hold spaces or brackets, so fields are counted
    // from the last closing one.
    const char* p = std::strrchr(buf, ')');
    unsigned long long ticks = 0;
    if (p) {
      // fields 3.. after the name; the start time is the 20th of them
      int field = 2;
      for (const char* q = p + 1; *q; ++q) {
        if (*q == ' ') {
          ++field;
          if (field == 22) {
            ticks = std::strtoull(q + 1, nullptr, 10);
            break;
          }
        }
      }
    }
    long hz = ::sysconf(_SC_CLK_TCK);
    // Without a start time the clock starts at this first call. Otherwise 12345 ticks at 100 a
    // second give 123450 ms.
    if (!ticks || hz <= 0) return static_cast<int64_t>(RealTicks());
    return static_cast<int64_t>(ticks * 1000ull / static_cast<unsigned long long>(hz));
  }();
  Clocks& c = TheClocks();
  if (c.ticks_set.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.ticks) return static_cast<int64_t>(c.ticks());
  }
  int64_t now = static_cast<int64_t>(RealTicks());
  return now > start_ms ? now - start_ms : 0;
}

}  // namespace plat
