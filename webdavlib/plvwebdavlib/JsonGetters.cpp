#include "JsonGetters.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>

#include "RequestConvert.h"
#include "TextConvert.h"

namespace {
const Json::Value* Member(const Json::Value& obj, const char* name) {
  if (!obj.isObject()) return nullptr;
  const Json::Value* v = obj.find(name, name + std::char_traits<char>::length(name));
  if (!v || v->isNull()) return nullptr;
  return v;
}
}  // namespace

void JsonGetString(const Json::Value& obj, const char* name, const std::string& def, std::string& out) {
  out = def;
  if (auto* v = Member(obj, name); v && v->isString()) out = v->asString();
}

void JsonGetWString(const Json::Value& obj, const char* name, const std::u16string& def, std::u16string& out) {
  out = def;
  if (auto* v = Member(obj, name); v && v->isString()) out = Utf8ToWide(v->asString());
}

void JsonGetWStringBuf(const Json::Value& obj, const char* name, const std::u16string& def, char16_t* out, int n) {
  if (!out || n == 0) return;
  if (n < 0) {
    out[0] = 0;
    return;
  }
  std::u16string s;
  JsonGetWString(obj, name, def, s);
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
  if (auto* v = Member(obj, name); v && v->isInt()) out = v->asInt();
}

void JsonGetUInt(const Json::Value& obj, const char* name, uint32_t def, uint32_t& out) {
  out = def;
  if (auto* v = Member(obj, name); v && v->isUInt()) out = v->asUInt();
}

void JsonGetInt64(const Json::Value& obj, const char* name, int64_t def, int64_t& out) {
  out = def;
  if (auto* v = Member(obj, name); v && v->isInt64()) out = v->asInt64();
}

void JsonGetInt64Alt(const Json::Value& obj, const char* name, uint64_t def, uint64_t& out) {
  out = def;
  if (auto* v = Member(obj, name); v && v->isUInt64()) out = v->asUInt64();
}

void JsonGetFileTime(const Json::Value& obj, const char* name, FILETIME_VALUE def, FILETIME_VALUE& out) {
  out = def;
  if (auto* v = Member(obj, name); v && v->isUInt64()) UnixMsToFileTime(v->asUInt64(), &out);
}

int64_t JsonGetListingSize(const Json::Value& obj, const char* name, bool& bad) {
  const Json::Value* v = Member(obj, name);
  if (!v) return 0;
  if (v->isInt64() && v->asInt64() >= 0 && v->asInt64() <= kMaxListingSize) return v->asInt64();
  bad = true;
  return 0;
}

FILETIME_VALUE JsonGetListingTime(const Json::Value& obj, const char* name, bool& bad) {
  const Json::Value* v = Member(obj, name);
  int64_t ms = 0;
  if (!v) {
  } else if (v->isInt64()) {
    ms = v->asInt64();
  } else if (v->isUInt64()) {
    ms = kMaxListingTimeMs + 1;  // past 2^63
  } else {
    bad = true;
  }
  if (ms < 0 || ms > kMaxListingTimeMs) {
    bad = true;
    ms = ms < 0 ? 0 : kMaxListingTimeMs;
  }
  FILETIME_VALUE ft = 0;
  UnixMsToFileTime(static_cast<uint64_t>(ms), &ft);
  return ft;
}

void JsonGetBool(const Json::Value& obj, const char* name, bool def, bool& out) {
  out = def;
  if (auto* v = Member(obj, name); v && v->isBool()) out = v->asBool();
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

int32_t StrToIntChecked(const std::string& text) {
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (end == s || errno == ERANGE || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max())
    return 0;
  return static_cast<int32_t>(v);
}
