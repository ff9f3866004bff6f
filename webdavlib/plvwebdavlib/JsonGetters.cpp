/*
 * Turns members of parsed JSON objects into typed values, falling back to a default or a mended
 * value where the input does not fit. The readers that take a name share one lookup, and several
 * of them pass its pointer on to a twin that takes the value itself. JsonMemberNames fills an
 * array of such pointers in one walk, so code that reads many objects can call the twins directly.
 * The listing readers report through a flag owned by the caller, which can gather the outcome of
 * many fields. Two helpers write compact JSON and parse integers from text.
 */
#include "JsonGetters.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>

#include "RequestConvert.h"
#include "TextConvert.h"

namespace {
// Gives null for a missing member, an explicit null and a non-object alike, so the readers need
// one test. The isObject test comes first because jsoncpp's find rejects other kinds of value,
// such as arrays.
const Json::Value* Member(const Json::Value& obj, const char* name) {
  if (!obj.isObject()) return nullptr;
  const Json::Value* v = obj.find(name, name + std::char_traits<char>::length(name));
  if (!v || v->isNull()) return nullptr;
  return v;
}
}  // namespace

void JsonGetString(const Json::Value& obj, const char* name, const std::string& def, std::string& out) {
  out = def;
  // Without the isString test asString would turn numbers and booleans into text instead of
  // leaving the default.
  if (auto* v = Member(obj, name); v && v->isString()) out = v->asString();
}

void JsonGetWString(const Json::Value& obj, const char* name, const std::u16string& def, std::u16string& out) {
  JsonReadWString(Member(obj, name), def, out);
}

void JsonReadWString(const Json::Value* v, const std::u16string& def, std::u16string& out) {
  out = def;
  if (!v || !v->isString()) return;
  // The text where the value holds it: no copy of it on the way.
  const char* begin = nullptr;
  const char* end = nullptr;
  // The length comes from the two pointers, so text with a NUL inside is converted whole.
  if (v->getString(&begin, &end)) out = Utf8ToWide(std::string_view(begin, static_cast<size_t>(end - begin)));
}

// Hashes length, first and last byte only: "size" gives 4*131 + 115*7 + 101 = 1430, and 1430 % 64
// is slot 22. An empty name has no first byte to read, hence slot 0.
size_t JsonMemberNames::SlotOf(std::string_view name) {
  if (name.empty()) return 0;
  const auto first = static_cast<unsigned char>(name.front());
  const auto last = static_cast<unsigned char>(name.back());
  return (name.size() * 131 + first * 7 + last) % kSlots;
}

// Only views of the names are kept, so their text must outlive this object. Names must differ:
// Find stops at the first match, and the entry of a repeated name would stay null.
JsonMemberNames::JsonMemberNames(std::initializer_list<std::string_view> names) : m_names(names) {
  // Half the table stays empty at most: a name not among them ends its probe soon.
  if (m_names.size() * 2 > kSlots) std::abort();
  for (size_t i = 0; i < m_names.size(); ++i) {
    // A taken slot sends the name on to the next free one, from slot 63 round to 0. Find has to
    // probe in the same order.
    size_t slot = SlotOf(m_names[i]);
    while (m_slots[slot] != 0) slot = (slot + 1) % kSlots;
    m_slots[slot] = static_cast<uint8_t>(i + 1);
  }
}

void JsonMemberNames::Find(const Json::Value& obj, const Json::Value** found) const {
  for (size_t i = 0; i < m_names.size(); ++i) found[i] = nullptr;
  if (!obj.isObject()) return;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const char* end = nullptr;
    const char* begin = it.memberName(&end);
    if (!begin) continue;
    const std::string_view name(begin, static_cast<size_t>(end - begin));
    // An empty slot proves that the name is not in the table, and the constructor's size limit
    // guarantees that there is one.
    for (size_t slot = SlotOf(name); m_slots[slot] != 0; slot = (slot + 1) % kSlots) {
      const size_t at = m_slots[slot] - 1u;
      if (m_names[at] != name) continue;
      if (!it->isNull()) found[at] = &*it;
      break;
    }
  }
}

void JsonGetWStringBuf(const Json::Value& obj, const char* name, const std::u16string& def, char16_t* out, int n) {
  if (!out || n == 0) return;
  if (n < 0) {
    out[0] = 0;
    return;
  }
  std::u16string s;
  JsonGetWString(obj, name, def, s);
  // One unit is held back for the NUL: with n 5, "abcdefg" is stored as "abcd".
  size_t len = std::min(s.size(), static_cast<size_t>(n - 1));
  s.copy(out, len);
  out[len] = 0;
}

void JsonGetShort(const Json::Value& obj, const char* name, int16_t def, int16_t& out) {
  out = def;
  if (auto* v = Member(obj, name); v && v->isInt()) out = static_cast<int16_t>(v->asInt());
}

void JsonGetInt(const Json::Value& obj, const char* name, int32_t def, int32_t& out) {
  out = def;
  // jsoncpp's isInt also accepts a real without a fraction, so 3.0 gives 3, while 3.5 and
  // 3000000000 leave the default.
  if (auto* v = Member(obj, name); v && v->isInt()) out = v->asInt();
}

void JsonGetUInt(const Json::Value& obj, const char* name, uint32_t def, uint32_t& out) {
  out = def;
  if (auto* v = Member(obj, name); v && v->isUInt()) out = v->asUInt();
}

void JsonGetInt64(const Json::Value& obj, const char* name, int64_t def, int64_t& out) {
  JsonReadInt64(Member(obj, name), def, out);
}

void JsonReadInt64(const Json::Value* v, int64_t def, int64_t& out) {
  out = def;
  if (v && v->isInt64()) out = v->asInt64();
}

// Unsigned, unlike JsonGetInt64: values from 2^63 up are accepted and negative ones leave the
// default.
void JsonGetInt64Alt(const Json::Value& obj, const char* name, uint64_t def, uint64_t& out) {
  out = def;
  if (auto* v = Member(obj, name); v && v->isUInt64()) out = v->asUInt64();
}

void JsonGetFileTime(const Json::Value& obj, const char* name, FILETIME_VALUE def, FILETIME_VALUE& out) {
  out = def;
  if (auto* v = Member(obj, name); v && v->isUInt64()) UnixMsToFileTime(v->asUInt64(), &out);
}

int64_t JsonGetListingSize(const Json::Value& obj, const char* name, bool& bad) {
  return JsonReadListingSize(Member(obj, name), bad);
}

int64_t JsonReadListingSize(const Json::Value* v, bool& bad) {
  if (!v) return 0;
  // isInt64 must come first, as asInt64 throws on a value it cannot convert. For example, -5 gives
  // 0 and sets bad, while an absent member gives 0 and leaves bad alone.
  if (v->isInt64() && v->asInt64() >= 0 && v->asInt64() <= kMaxListingSize) return v->asInt64();
  bad = true;
  return 0;
}

FILETIME_VALUE JsonGetListingTime(const Json::Value& obj, const char* name, bool& bad) {
  return JsonReadListingTime(Member(obj, name), bad);
}

FILETIME_VALUE JsonReadListingTime(const Json::Value* v, bool& bad) {
  int64_t ms = 0;
  if (!v) {
  } else if (v->isInt64()) {
    ms = v->asInt64();
  } else if (v->isUInt64()) {
    // Stands in for a number too large for int64_t, so that the range check below sets bad and
    // holds it at the maximum.
    ms = kMaxListingTimeMs + 1;  // past 2^63
  } else {
    bad = true;
  }
  // Has to precede the unsigned cast below, which would turn -1 into a huge time.
  if (ms < 0 || ms > kMaxListingTimeMs) {
    bad = true;
    ms = ms < 0 ? 0 : kMaxListingTimeMs;
  }
  FILETIME_VALUE ft = 0;
  UnixMsToFileTime(static_cast<uint64_t>(ms), &ft);
  return ft;
}

void JsonGetBool(const Json::Value& obj, const char* name, bool def, bool& out) {
  JsonReadBool(Member(obj, name), def, out);
}

void JsonReadBool(const Json::Value* v, bool def, bool& out) {
  out = def;
  if (v && v->isBool()) out = v->asBool();
}

std::string WriteCompactJson(const Json::Value& value) {
  // Made once: a builder fills a settings object of its own when made, and
  // a writer only reads it (threads share it).
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return b;
  }();
  // A writer of its own per thread, made once: making one reads the
  // builder's settings again, and a writer keeps its state only while it
  // writes one value.
  thread_local const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  std::ostringstream out;
  writer->write(value, &out);
  out << '\n';
  return std::move(out).str();
}

// Parsing in 64 bits lets the 32-bit limits be tested afterwards: "12abc" gives 12, "3000000000"
// gives 0. A 0 may thus mean a real zero or a failure.
int32_t StrToIntChecked(const std::string& text) {
  const char* s = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would spoil
  // the test.
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (end == s || errno == ERANGE || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max())
    return 0;
  return static_cast<int32_t>(v);
}
