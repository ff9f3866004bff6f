#pragma once
// JSON member readers: the output first receives the default; it is then
// overwritten only when `obj` is a JSON object, the member exists and holds a
// value of the reader's kind that fits the target. They never fail.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <initializer_list>

#include <json/json.h>

#include "WebDAVRecords.h"

void JsonGetString(const Json::Value& obj, const char* name, const std::string& def, std::string& out);
void JsonGetWString(const Json::Value& obj, const char* name, const std::u16string& def, std::u16string& out);
// Copy cut to n-1 units with a terminating NUL; n 0 leaves the buffer alone,
// a negative n writes only the NUL.
void JsonGetWStringBuf(const Json::Value& obj, const char* name, const std::u16string& def, char16_t* out, int n);
void JsonGetShort(const Json::Value& obj, const char* name, int16_t def, int16_t& out);
void JsonGetInt(const Json::Value& obj, const char* name, int32_t def, int32_t& out);
void JsonGetUInt(const Json::Value& obj, const char* name, uint32_t def, uint32_t& out);
void JsonGetInt64(const Json::Value& obj, const char* name, int64_t def, int64_t& out);
void JsonGetInt64Alt(const Json::Value& obj, const char* name, uint64_t def, uint64_t& out);
// Milliseconds since 1970 to a local FILETIME (UnixMsToFileTime); the default raw.
void JsonGetFileTime(const Json::Value& obj, const char* name, FILETIME_VALUE def, FILETIME_VALUE& out);
void JsonGetBool(const Json::Value& obj, const char* name, bool def, bool& out);

// A listing entry's values, which the server's word alone decides. Each
// reads an absent or null member as 0 and sets `bad` (never clears it) for a
// value it had to mend:
// the size: a whole number from 0 to kMaxListingSize as it is, anything else
// (negative, larger, not a number) as 0;
inline constexpr int64_t kMaxListingSize = int64_t{1} << 62;
int64_t JsonGetListingSize(const Json::Value& obj, const char* name, bool& bad);
// a time in ms since 1970, as a local FILETIME held to 1970-01-01 ..
// 9999-12-31 23:59:59.999 UTC (a negative or larger number is held there, one
// that is no number counts as 0).
inline constexpr int64_t kMaxListingTimeMs = 253402300799999;
FILETIME_VALUE JsonGetListingTime(const Json::Value& obj, const char* name, bool& bad);

// The names of the members a reader takes from many objects of one form,
// found in one walk over each object instead of one search per name (the
// walk looks each member's name up in a small table of these names).
class JsonMemberNames {
 public:
  JsonMemberNames(std::initializer_list<std::string_view> names);
  size_t size() const { return m_names.size(); }
  // found[i] (size() slots) is the value of the i-th name given, or null when
  // `obj` is no object or that member is absent or null. The readers below
  // take such a value as the ones above take the member of that name.
  void Find(const Json::Value& obj, const Json::Value** found) const;

 private:
  static constexpr size_t kSlots = 64;  // more than twice the names a reader takes
  static size_t SlotOf(std::string_view name);
  std::vector<std::string_view> m_names;
  uint8_t m_slots[kSlots] = {};  // 1 + the name's place, 0 for none
};
void JsonReadWString(const Json::Value* v, const std::u16string& def, std::u16string& out);
void JsonReadInt64(const Json::Value* v, int64_t def, int64_t& out);
void JsonReadBool(const Json::Value* v, bool def, bool& out);
int64_t JsonReadListingSize(const Json::Value* v, bool& bad);
FILETIME_VALUE JsonReadListingTime(const Json::Value* v, bool& bad);

// Compact JSON text as the request bodies carry it: members in ascending
// order of their names, no blanks, a line feed at the end.
std::string WriteCompactJson(const Json::Value& value);

// stoi rules (leading blanks, sign, base 10); 0 when the text holds no number
// or the number does not fit 32 bits.
int32_t StrToIntChecked(const std::string& text);
