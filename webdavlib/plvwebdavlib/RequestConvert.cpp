/*
 * Converts between server time texts, Unix times and local FILETIME values, and maps the letters
 * and words of answers to numbers. ParseIsoTime and UnixMsToFileTime both end in
 * TimeToLocalFileTime, and their UTC variants add one more step from local to UTC. MakeUnixTime
 * goes the other way and reports failure by throwing ConvertError, which FileTimeToUnixMs lets
 * through and ParseIsoTime turns into false. The letter tables ignore ASCII case through
 * LookupNoCase, whereas ParseShareKind and ParseRootKind compare exactly.
 */
#include "RequestConvert.h"

#include <cstring>
#include <ctime>

#include "PlistConfig.h"
#include "TextConvert.h"
#include "TimeUtil.h"
#include "plat/time.h"

namespace {

size_t Len(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// A field of the text by fixed position, read as wcstol does (leading
// blanks, a sign, digits up to the first other character; none gives 0).
long Field(const char16_t* text, size_t len, size_t pos, size_t count) {
  // A text that ends before the field gives 0, so a bare date such as "2024-05-06" reads as hour,
  // minute and second 0.
  if (pos >= len) return 0;
  size_t end = std::min(len, pos + count);
  size_t i = pos;
  while (i < end && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool neg = false;
  // The sign counts towards the field's width: three characters "-05" give -5.
  if (i < end && (text[i] == u'+' || text[i] == u'-')) neg = text[i++] == u'-';
  long v = 0;
  while (i < end && text[i] >= u'0' && text[i] <= u'9') v = v * 10 + (text[i++] - u'0');
  return neg ? -v : v;
}

// Folds just A to Z; other bytes of the UTF-8 form must match exactly. The length test first keeps
// the loop inside both texts.
bool EqualsNoCase(const std::u16string& text, const char* ascii) {
  std::string u = WideToUtf8(text);
  if (u.size() != std::strlen(ascii)) return false;
  for (size_t i = 0; i < u.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(u[i]), b = static_cast<unsigned char>(ascii[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

struct Row {
  const char* text;
  int32_t value;
};

// N is deduced from the array, so a table can grow without a separate count. A row whose value is
// 0 cannot be told from a text that is not listed.
template <size_t N>
int32_t LookupNoCase(const std::u16string& text, const Row (&rows)[N]) {
  for (auto& r : rows)
    if (EqualsNoCase(text, r.text)) return r.value;
  return 0;
}

}  // namespace

// ---- Times ----------------------------------------------------------------------------------------

int64_t MakeUnixTime(int year, int month, int day, int hour, int minute, int second, int dst) {
  // The day is not checked against its month: 31 April passes here and is left to
  // plat::UnixOfLocalTime to judge.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    throw ConvertError(kE_FAIL);
  plat::SystemTime local{};
  local.year = static_cast<uint16_t>(year);
  local.month = static_cast<uint16_t>(month);
  local.day = static_cast<uint16_t>(day);
  local.hour = static_cast<uint16_t>(hour);
  local.minute = static_cast<uint16_t>(minute);
  local.second = static_cast<uint16_t>(second);
  int64_t t = 0;
  if (!plat::UnixOfLocalTime(local, dst, &t)) throw ConvertError(kE_INVALIDARG);
  return t;
}

// On a failed conversion the output is set to 0, which UnixMsToUtcFileTime relies on to notice the
// failure.
bool TimeToLocalFileTime(int64_t seconds, FILETIME_VALUE* out) {
  if (!out) return false;
  plat::SystemTime st{};
  if (!plat::LocalTimeOfUnix(seconds, &st)) {
    *out = 0;
    return false;
  }
  st.day_of_week = 0;
  FILETIME_VALUE ft = 0;
  if (!plat::SystemTimeToFileTime(st, &ft)) {
    *out = 0;
    return false;
  }
  *out = ft;
  return true;
}

// Reads fixed positions of "YYYY-MM-DDThh:mm:ss+hh" without checking the separators. A field out
// of range is replaced, not refused. The optional outOfRange is set to true but not cleared here,
// so the caller must start it at false.
bool ParseIsoTime(const char16_t* text, FILETIME_VALUE* out, bool* outOfRange) {
  if (!text || !out) return false;
  const size_t len = Len(text);
  // Texts shorter than two characters are not reported, so an empty text quietly yields the start
  // of 1971, UTC.
  auto report = [&] {
    if (outOfRange && len >= 2) *outOfRange = true;
  };
  // The 16-bit cast turns a negative field into a large one: "-123" becomes 65413 and is clamped
  // to 2999. The fields below rely on the same cast, so they need no test for negative values.
  int year = static_cast<uint16_t>(Field(text, len, 0, 4));
  if (year < 1971) {
    report();
    year = 1971;
  } else if (year > 2999) {
    report();
    year = 2999;
  }
  int month = static_cast<uint16_t>(Field(text, len, 5, 2));
  // A zero or missing month becomes 1 without a report, while 13 becomes 1 with one. The day is
  // treated the same way.
  if (month <= 1) {
    month = 1;
  } else if (month > 12) {
    report();
    month = 1;
  }
  int day = static_cast<uint16_t>(Field(text, len, 8, 2));
  if (day <= 1) {
    day = 1;
  } else if (day > 31) {
    report();
    day = 1;
  }
  int hour = static_cast<uint16_t>(Field(text, len, 11, 2));
  // An hour, minute or second too large is replaced by 1, not by 0 or the maximum.
  if (hour > 23) {
    report();
    hour = 1;
  }
  int minute = static_cast<uint16_t>(Field(text, len, 14, 2));
  if (minute > 59) {
    report();
    minute = 1;
  }
  int second = static_cast<uint16_t>(Field(text, len, 17, 2));
  if (second > 59) {
    report();
    second = 1;
  }
  // Signed hours of the text's zone: "+09" gives 9, while "Z" or nothing gives 0, which counts as
  // UTC.
  const long textZone = Field(text, len, 19, 3);
  int64_t t = 0;
  try {
    // Takes the fields as local clock time for now; the zone difference is corrected below.
    t = MakeUnixTime(year, month, day, hour, minute, second, -1);
  } catch (const ConvertError&) {
    return false;
  }
  // Used when the local offset cannot be read; that case is also reported.
  long localZone = 9;
  plat::SystemTime unused{};
  int32_t offsetMinutes = 0;
  if (plat::LocalTimeOfUnix(t, &unused, &offsetMinutes)) {
    localZone = offsetMinutes / 60;  // the hours of the offset, as "+hh" reads
  } else {
    report();
  }
  // For 12:00+09 on a machine at +02, t first stands for 10:00 UTC; taking off (9 - 2) * 3600
  // seconds gives 03:00 UTC, the moment meant.
  t -= static_cast<int64_t>(textZone - localZone) * 3600;
  return TimeToLocalFileTime(t, out);
}

bool ParseIsoTimeUtc(const char16_t* text, FILETIME_VALUE* out, bool* outOfRange) {
  FILETIME_VALUE local = 0;
  if (!out || !ParseIsoTime(text, &local, outOfRange)) return false;
  FILETIME_VALUE utc = 0;
  // The caller's value is written just when both steps succeed; until then it keeps its old
  // content.
  if (!plat::LocalFileTimeToFileTime(local, &utc)) return false;
  *out = utc;
  return true;
}

int FileTimeToUnixMs(uint64_t localFileTime, int64_t* outMs) {
  plat::SystemTime st{};
  if (!plat::FileTimeToSystemTime(localFileTime, &st)) throw ConvertError(kE_FAIL);
  // Clamping comes before the range test, so the test sees the adjusted fields.
  ClampSystemTimeToEpoch(&st, nullptr);
  if (st.year < 1970 || st.month < 1 || st.month > 12 || st.day < 1 || st.day > 31 || st.hour > 23 ||
      st.minute > 59 || st.second > 59)
    throw ConvertError(kE_FAIL);
  int64_t t = MakeUnixTime(st.year, st.month, st.day, st.hour, st.minute, st.second, -1);
  // MakeUnixTime works in whole seconds, so the result ends in 000 and any fraction of the file
  // time is lost. A null outMs still runs the conversion and its exceptions.
  if (outMs) *outMs = t * 1000;
  return 1;
}

void UnixMsToFileTime(uint64_t ms, FILETIME_VALUE* out) {
  if (!out) return;
  // Whole seconds, rounded down: 1999 ms gives 1.
  int64_t s = static_cast<int64_t>(ms / 1000);
  ClampSystemTimeToEpoch(nullptr, &s);
  TimeToLocalFileTime(s, out);
}

void UnixMsToUtcFileTime(uint64_t ms, FILETIME_VALUE* out) {
  if (!out) return;
  FILETIME_VALUE local = 0;
  UnixMsToFileTime(ms, &local);
  FILETIME_VALUE utc = 0;
  // A local value of 0 marks a failed conversion and must stay 0, not be shifted by the zone.
  if (local == 0 || !plat::LocalFileTimeToFileTime(local, &utc)) utc = 0;
  *out = utc;
}

// ---- Texts ----------------------------------------------------------------------------------------

bool GetParentFolderName(const std::u16string& path, std::u16string& name) {
  // Yields the last component, and only "/" separates: "/a/b" gives "b", and so does "/a/b/".
  size_t last = path.rfind(u'/');
  if (last == std::u16string::npos) return false;
  if (last + 1 < path.size()) {
    name = path.substr(last + 1);
    return true;
  }
  // For "/" alone the name is left as it was. Without this exit, last - 1 would wrap round to the
  // largest size_t.
  if (last == 0) return true;
  size_t prev = path.rfind(u'/', last - 1);
  // With no earlier slash, as in "a/", the name stays unchanged though the result is true.
  if (prev != std::u16string::npos) name = path.substr(prev + 1, last - prev - 1);
  return true;
}

bool HasNoSlash(const std::u16string& text) { return text.find_first_of(u"\\/") == std::u16string::npos; }

// Exactly 1 counts as true here and in OverwriteModeText; 2 gives "false" and "none".
const char* BoolToText(int value) { return value == 1 ? "true" : "false"; }
const char* OverwriteModeText(int value) { return value == 1 ? "overwrite" : "none"; }
const char* SyncStateText(int value) { return value == 1 ? "complete" : value == 2 ? "waste" : "normal"; }

std::string ServiceFilterText(int kind) {
  if (kind == 1 || kind == 2) {
    std::u16string v = ReadPlistValue(u"AppModuleInfo", kind == 1 ? u"ServiceFilter1" : u"ServiceFilter2", u"");
    // A missing or empty setting falls through to "all".
    if (!v.empty()) return WideToUtf8(v);
  }
  return "all";
}

// Sets but does not clear, so repeated calls on one flag act as a logical OR.
void SetFlagIfTrue(uint8_t* flag, uint8_t value) {
  if (flag && value) *flag = 1;
}

// ---- Tables -----------------------------------------------------------------------------------------

int32_t ParseSharedFlag(const std::u16string& t) {
  // These values, those of ParseVirusState and the two FileState bits below are distinct single
  // bits, so they can be combined in one number.
  static const Row rows[] = {{"Y", 0x40000}, {"B", 0x80000}};
  return LookupNoCase(t, rows);
}
int32_t ParseVirusState(const std::u16string& t) {
  static const Row rows[] = {{"detected", 0x20000}, {"checking", 0x10000}};
  return LookupNoCase(t, rows);
}
int32_t ParsePermissionLetter(const std::u16string& t) {
  // "N" has its own value 8, which keeps it apart from the 0 of an unknown letter;
  // ParseAccessLetter gives 0 for it.
  static const Row rows[] = {{"W", 7}, {"R", 1}, {"N", 8}};
  return LookupNoCase(t, rows);
}
int32_t ParseAccessLetter(const std::u16string& t) {
  static const Row rows[] = {{"W", 7}, {"R", 1}};
  return LookupNoCase(t, rows);
}
int32_t ParseLinkTypeLetter(const std::u16string& t) {
  // "F" maps to 0, the same result as an unlisted letter.
  static const Row rows[] = {{"F", 0}, {"N", 4}, {"U", 8}, {"X", 12}, {"S", 32}};
  return LookupNoCase(t, rows);
}
int32_t ParseDomainTypeCode(const std::u16string& t) {
  static const Row rows[] = {{"S", 3}, {"U", 2}, {"M", 1}};
  return LookupNoCase(t, rows);
}
int32_t ParseIconTypeCode(const std::u16string& t) {
  static const Row rows[] = {{"1", 1}, {"2", 2}, {"3", 3}};
  return LookupNoCase(t, rows);
}
int32_t ParseRoleCode(const std::u16string& t) {
  static const Row rows[] = {{"M", 1}, {"ADMIN", 1}, {"S", 2}};
  return LookupNoCase(t, rows);
}
// Everything but "R" or "r" counts as writable, an empty text included.
int32_t IsWritableOwnership(const std::u16string& t) { return EqualsNoCase(t, "R") ? 0 : 1; }

int32_t ParseShareKind(const std::u16string& t) {
  if (t == u"M") return 1;
  if (t == u"S") return 2;
  if (t == u"G") return 3;
  if (t == u"P") return 4;
  return 0;
}

int32_t ParseRootKind(const std::u16string& kind, const std::u16string& subKind) {
  if (kind == u"my") return 1;
  if (kind == u"shared") return 2;
  // The sub-kind matters for groups alone, and a lower-case "o" gives 3.
  if (kind == u"group") return subKind == u"O" ? 4 : 3;
  return 0;
}

std::u16string ResourceTypeToKindText(const std::u16string& type) {
  if (EqualsNoCase(type, "folder")) return u"collection";
  if (EqualsNoCase(type, "file")) return u"property";
  return {};
}

int32_t FileStateBitIfSet(uint8_t value) { return value ? 0x100000 : 0; }
int32_t FileStateHighBitIfSet(uint8_t value) { return value ? 0x200000 : 0; }
// The first flag wins: (1, 1) gives 2, (0, 1) gives 1.
int32_t BoolToFlag2(uint8_t first, uint8_t second) { return first ? 2 : second ? 1 : 0; }
