// The REST layer's handlers as the benchmarks against the stand-in set them:
// fixed keys, no log, the stand-in's API host.
#pragma once

#include <memory>
#include <string>

#include "CurlNetWork.h"
#include "FileOps.h"
#include "RequestConvert.h"
#include "RequestData.h"
#include "RequestProcessor.h"
#include "TextConvert.h"

namespace restbench {

// Gives a RequestProcessor handlers with fixed answers, so that a benchmark depends on no user
// settings. The benchmark writes its session cookie into Header and passes one object of each kind
// to the processor. Util and Net hand their work to the library's own conversions and to
// CurlNetWork, which keeps that work in the measured path, while Root answers with constants and
// Log does nothing.
inline constexpr const char* kApiHost = "api.quenbox.example";

struct Root : RootCathiListHandler {
  std::u16string GetResourceLocation(const std::u16string&, const std::u16string&) override { return u"11"; }
  int32_t GetStorageType(const std::u16string&, const std::u16string&) override { return 0; }
  int32_t GetLastStorageType() override { return 0; }
};
struct Header : HeaderInfoHandler {
  std::string cookie;
  std::string GetTransKey() override { return {}; }
  std::string GetProcessUniqueKey() override { return "A1B2C3D4E5F"; }
  std::string GetUniqueKey() override { return {}; }
  std::string GetCookie() override { return cookie; }
  // Drops the value, so a cookie passed in here can't replace the one the benchmark stored.
  void SetCookie(const std::string&) override {}
  std::string GetUserAgent() override { return "bench"; }
};
struct Log : LogHandler {
  bool IsLogEnabled() override { return false; }
  void WriteLog(int32_t, const std::u16string&) override {}
  void WriteLogA(int32_t, const std::string&) override {}
};
struct Util : UtilHandler {
  std::u16string UrlEncodeW(const std::u16string& t) override { return QueryEncodeWide(t); }
  std::string UrlEncodeA(const std::u16string& t) override { return QueryEncodeW(t); }
  std::string ToAnsi(const std::u16string& t) override { return WideToAnsi(t); }
  std::string FormatIsoTime(uint64_t ft) override { return FileTimeToIsoText(ft); }
  std::string GetApiHost() override { return kApiHost; }
  bool ParseIsoTime(const std::u16string& t, FILETIME_VALUE* o, bool* f) override {
    // The leading :: picks the free function; the plain name would find this member instead.
    return ::ParseIsoTime(t.c_str(), o, f);
  }
};
struct Net : NetworkManger {
  std::shared_ptr<CurlNetWork> t[2];
  std::shared_ptr<NetWorkHandler> GetNetWorkHandler(int32_t type) override {
    // Guards the index into the two slots of t; other types get a null handler.
    if (type != 0 && type != 1) return nullptr;
    // Made on first use and kept, so later requests of that type share one CurlNetWork.
    if (!t[type]) t[type] = std::make_shared<CurlNetWork>();
    return t[type];
  }
};

}  // namespace restbench
