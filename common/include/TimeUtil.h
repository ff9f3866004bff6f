#pragma once
// Time helpers: local time as text, the current time in seconds, and the
// clamps that keep dates from falling before 1970-01-01 00:00:00 UTC.
#include <cstdint>
#include <string>

#include "plat/time.h"

// The value in decimal, left-padded with "0" to `width` (never cut).
std::u16string ZeroPadNumber(int value, int width);
// Local time now: kind 0 "YYYY/MM/DD HH:MM:SS.mmm", 1 "YYYY/MM/DD",
// 2 "HH:MM:SS.mmm"; empty for other kinds.
std::u16string GetLocalTimeText(int kind);
// Seconds since 1970-01-01 UTC.
int64_t GetCurrentTime64();
// -1 when the OLE date, read as local standard time, lies before the epoch;
// else 0.
int CompareOleDateWithEpoch(double ole_date);
// Moves a calendar time before the epoch to the epoch's local time and sets
// the time value to 0. Either argument may be null.
void ClampSystemTimeToEpoch(plat::SystemTime* st, int64_t* time_value);
// FILETIME -> calendar, clamp, back; returns the result of the last conversion.
bool ClampFileTimeToEpoch(plat::FileTime& ft, int64_t* time_value);
// Clamp of six separate fields (low 16 bits of each used); returns the second.
int ClampDatePartsToEpoch(int& year, int& month, int& day, int& hour, int& minute, int& second,
                          int64_t* time_value);
