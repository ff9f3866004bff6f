// Time helpers.
#include "TimeUtil.h"

#include <cmath>
#include <ctime>

namespace {

// The date lies before the epoch when its seconds, read as local standard
// time, are negative.
bool OleDateBeforeEpoch(double d) {
  plat::TimeZoneFacts facts;
  plat::GetTimeZoneFacts(&facts);
  double t = static_cast<double>(facts.bias) * 60.0 + (d - 25569.0) * 86400.0 + 0.5;
  if (!(t == t)) return true;  // NaN
  if (t >= 9.2e18) return false;
  if (t <= -9.2e18) return true;
  // Rounded to the nearest second (floor of t): truncating toward zero would
  // round the last second before the epoch up to 0 and let it through.
  return static_cast<int64_t>(std::floor(t)) < 0;
}

}  // namespace

std::u16string ZeroPadNumber(int value, int width) {
  std::u16string digits;
  long long v = value;
  bool negative = v < 0;
  unsigned long long u = negative ? static_cast<unsigned long long>(-v) : static_cast<unsigned long long>(v);
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + u % 10));
    u /= 10;
  } while (u);
  if (negative) digits.insert(digits.begin(), u'-');
  // Stream fill pads in front of the whole text, sign included.
  if (width > 0 && digits.size() < static_cast<size_t>(width))
    digits.insert(digits.begin(), static_cast<size_t>(width) - digits.size(), u'0');
  return digits;
}

std::u16string GetLocalTimeText(int kind) {
  if (kind < 0 || kind > 2) return {};
  plat::SystemTime st{};
  plat::GetLocalTimeNow(&st);
  std::u16string date = ZeroPadNumber(st.year, 4) + u"/" + ZeroPadNumber(st.month, 2) + u"/" +
                        ZeroPadNumber(st.day, 2);
  std::u16string time = ZeroPadNumber(st.hour, 2) + u":" + ZeroPadNumber(st.minute, 2) + u":" +
                        ZeroPadNumber(st.second, 2) + u"." + ZeroPadNumber(st.milliseconds, 3);
  if (kind == 0) return date + u" " + time;
  if (kind == 1) return date;
  return time;
}

int64_t GetCurrentTime64() { return plat::UnixTimeNow(); }

int CompareOleDateWithEpoch(double ole_date) { return OleDateBeforeEpoch(ole_date) ? -1 : 0; }

void ClampSystemTimeToEpoch(plat::SystemTime* st, int64_t* time_value) {
  if (!st) {
    if (time_value && *time_value < 0) *time_value = 0;
    return;
  }
  double date = 0.0;
  plat::SystemTimeToVariantTime(*st, &date);  // an unconvertible time stays 0.0: before the epoch
  if (!OleDateBeforeEpoch(date)) return;
  plat::SystemTime epoch{};
  if (plat::LocalTimeOfUnix(0, &epoch)) {
    st->year = epoch.year;
    st->month = epoch.month;
    st->day = epoch.day;
    st->hour = epoch.hour;
    st->minute = epoch.minute;
    st->second = epoch.second;
  } else {
    st->year = st->month = st->day = 0;
    st->hour = st->minute = st->second = 0xFFFF;
  }
  if (time_value) *time_value = 0;
}

bool ClampFileTimeToEpoch(plat::FileTime& ft, int64_t* time_value) {
  plat::SystemTime st{};
  plat::FileTimeToSystemTime(ft, &st);
  ClampSystemTimeToEpoch(&st, time_value);
  return plat::SystemTimeToFileTime(st, &ft);
}

int ClampDatePartsToEpoch(int& year, int& month, int& day, int& hour, int& minute, int& second,
                          int64_t* time_value) {
  plat::SystemTime st{};
  st.year = static_cast<uint16_t>(year);
  st.month = static_cast<uint16_t>(month);
  st.day = static_cast<uint16_t>(day);
  st.hour = static_cast<uint16_t>(hour);
  st.minute = static_cast<uint16_t>(minute);
  st.second = static_cast<uint16_t>(second);
  ClampSystemTimeToEpoch(&st, time_value);
  year = st.year;
  month = st.month;
  day = st.day;
  hour = st.hour;
  minute = st.minute;
  second = st.second;
  return second;
}
