/*
 * Drives a real RequestProcessor over libcurl, with test doubles as the handlers it asks for
 * location, headers, text conversion, logging and transports. SetUp seeds the server, copies kim's
 * cookie into the header double and hands the doubles over before the first request. Run() then
 * builds a request and executes it; a test can check the returned value, Err(), what the doubles
 * recorded and, through Seen(), what reached the server. The fixture keeps its own shared_ptr to
 * each double, so a test can change a field between two requests.
 */
#pragma once
// The REST layer against a running drive service stand-in: one server per
// test program, reset and seeded before every test; the API host
// (api.quenbox.example:443) is mapped to it through the machine's connection
// map and its CA becomes the machine's test CA.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "CurlNetWork.h"
#include "FileOps.h"
#include "RequestConvert.h"
#include "RequestProcessor.h"
#include "RestRequests.h"
#include "TextConvert.h"
#include "plat/netmap.h"
#include "testing/drive_server_kit.h"

namespace resttest {

using qbx::drivetest::DriveServer;
using qbx::drivetest::Fault;
using qbx::drivetest::RecordedRequest;

inline constexpr const char* kApiHost = "api.quenbox.example";

// 2024-03-05 10:20:30 local time.
inline FILETIME_VALUE Ft2024() {
  // The fields follow the Windows SYSTEMTIME order, where the weekday stands between month and
  // day: 3 is March, 0 fills the weekday, 5 is the day, then 10:20:30 and 0 milliseconds.
  plat::SystemTime st{2024, 3, 0, 5, 10, 20, 30, 0};
  FILETIME_VALUE ft = 0;
  plat::SystemTimeToFileTime(st, &ft);
  return ft;
}

inline Json::Value J(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errs;
  if (!r->parse(text.data(), text.data() + text.size(), &v, &errs)) return Json::Value("<not json: " + text + ">");
  return v;
}

// Answers with whatever location holds at that moment and notes each key and path asked for, so a
// test can switch locations and check the lookups. Both storage type calls answer 0.
class TestRootList : public RootCathiListHandler {
 public:
  std::u16string location = u"11";
  std::vector<std::pair<std::u16string, std::u16string>> asked;
  std::u16string GetResourceLocation(const std::u16string& key, const std::u16string& path) override {
    asked.emplace_back(key, path);
    return location;
  }
  int32_t GetStorageType(const std::u16string&, const std::u16string&) override { return 0; }
  int32_t GetLastStorageType() override { return 0; }
};

class TestHeaderInfo : public HeaderInfoHandler {
 public:
  std::string cookie, uniqueKey = "UK1234567890ABCD", userAgent = "TevrinOlbrixDrive-OLBRIX/5.2.0 (Windows 10 (10.0))";
  std::vector<std::string> cookiesSet;
  std::string GetTransKey() override { return "trans-key: test"; }
  std::string GetProcessUniqueKey() override { return "A1B2C3D4E5F"; }
  std::string GetUniqueKey() override { return uniqueKey; }
  std::string GetCookie() override { return cookie; }
  // Only records the value: cookie stays as it was, so GetCookie() keeps returning the seeded
  // cookie until the test assigns another.
  void SetCookie(const std::string& value) override { cookiesSet.push_back(value); }
  std::string GetUserAgent() override { return userAgent; }
};

class TestLog : public LogHandler {
 public:
  // Only what IsLogEnabled() reports; a line written while this is false is still stored.
  bool enabled = false;
  std::mutex lock;
  std::vector<std::pair<int, std::string>> lines;
  bool IsLogEnabled() override { return enabled; }
  // Leaves the locking to WriteLogA: std::mutex is not recursive, so holding the lock across this
  // call would block the thread on itself.
  void WriteLog(int32_t level, const std::u16string& text) override { WriteLogA(level, WideToUtf8(text)); }
  void WriteLogA(int32_t level, const std::string& text) override {
    std::lock_guard<std::mutex> g(lock);
    lines.emplace_back(level, text);
  }
  bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> g(lock);
    for (auto& [l, t] : lines)
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
};

// Forwards to the library's own converters, so requests carry really encoded text; only the API
// host is a fixed value, the one SetUp maps to the server.
class TestUtil : public UtilHandler {
 public:
  std::u16string UrlEncodeW(const std::u16string& t) override { return QueryEncodeWide(t); }
  std::string UrlEncodeA(const std::u16string& t) override { return QueryEncodeW(t); }
  std::string ToAnsi(const std::u16string& t) override { return WideToAnsi(t); }
  std::string FormatIsoTime(uint64_t ft) override { return FileTimeToIsoText(ft); }
  std::string GetApiHost() override { return kApiHost; }
  bool ParseIsoTime(const std::u16string& t, FILETIME_VALUE* out, bool* flag) override {
    // The leading :: selects the free function. Without it the name would find this member,
    // c_str() would convert back to a u16string, and the call would recurse without end.
    return ::ParseIsoTime(t.c_str(), out, flag);
  }
};

// Both transport types over libcurl (the socket transport is separate work),
// counting the connects.
class CountingCurl : public CurlNetWork {
 public:
  int connects = 0;
  bool Connect(const std::string& host) override {
    // Counted before the attempt, so a connect that fails is included.
    ++connects;
    return CurlNetWork::Connect(host);
  }
};

// Asked from the exchange's thread and from a thread that closes its
// transport at once, as the library's own manager is: under a lock.
class TestNetworkManager : public NetworkManger {
 public:
  std::map<int32_t, std::shared_ptr<CountingCurl>> transports;
  std::shared_ptr<NetWorkHandler> GetNetWorkHandler(int32_t type) override {
    if (type != 0 && type != 1) return nullptr;
    std::lock_guard<std::mutex> lock(mu);
    // operator[] adds an empty pointer on the first request for a type, and the next line fills
    // it. Later calls get the same object, so connects adds up per type: two calls with 1 share
    // one transport, while a call with 0 makes a second.
    auto& t = transports[type];
    if (!t) t = std::make_shared<CountingCurl>();
    return t;
  }

 private:
  std::mutex mu;
};

// "Five" mixes files and folders in no name order (e.txt, d.txt, F2, c.txt, F1), so a sorted list
// differs from the seed's order. The drives sit at locations 21 and 22, apart from the account's
// 11, and only @1001 has link settings and a role for kim.
inline const char* kSeed = R"JSON({
  "accounts": [
    {"userId": "kim", "userIdx": 7001, "nickname": "Kim Min", "location": 11, "locationCode": "kr1",
     "quota": 100000000000, "fileMaxSize": 50000000000,
     "tree": [
       {"name": "Docs", "children": [
         {"name": "a.txt", "content": "hello world"},
         {"name": "b.bin", "size": 10000},
         {"name": "Sub", "children": []}]},
       {"name": "Five", "children": [
         {"name": "e.txt", "content": "e"}, {"name": "d.txt", "content": "d"}, {"name": "F2", "children": []},
         {"name": "c.txt", "content": "c"}, {"name": "F1", "children": []}]}]}
  ],
  "drives": [
    {"kind": "group", "name": "Team", "collaboDriveId": "@1001", "type": "GROUP", "location": 21,
     "link": {"useLink": true, "office": true, "public": false, "password": true, "security": false, "maxDays": 30},
     "members": [{"userId": "kim", "role": "MANAGER"}], "tree": [{"name": "t.txt", "content": "team"}]},
    {"kind": "group", "name": "Org", "collaboDriveId": "@1002", "type": "ORGUNIT", "location": 22,
     "members": [{"userId": "kim"}]}
  ]
})JSON";

class RestTest : public ::testing::Test {
 protected:
  static DriveServer* server;
  static void SetUpTestSuite() {
    server = new DriveServer;
    ASSERT_TRUE(server->Start()) << server->LastError();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server->Reset());
    auto seeded = server->Seed(kSeed);
    ASSERT_TRUE(seeded) << server->LastError();
    seed = J(*seeded);
    plat::netmap::InstallTestCa(server->CaPem());
    plat::netmap::AddMapping(kApiHost, 443, "127.0.0.1", server->Port());
    rootList = std::make_shared<TestRootList>();
    header = std::make_shared<TestHeaderInfo>();
    header->cookie = seed["accounts"]["kim"]["cookie"].asString();
    log = std::make_shared<TestLog>();
    util = std::make_shared<TestUtil>();
    net = std::make_shared<TestNetworkManager>();
    processor = std::make_unique<RequestProcessor>(rootList);
    processor->SetNetworkManager(net);
    processor->SetHeaderInfoHandler(header);
    processor->SetUtilHandler(util);
    processor->SetLogHandler(log);
    // Comes last, so Seen() starts empty for the test body whatever the setup steps caused.
    ASSERT_TRUE(server->ClearRequests());
  }
  // Ends the processor while the handlers it was given and the server still exist.
  void TearDown() override { processor.reset(); }

  std::string Key(const std::string& label) { return seed["items"][label].asString(); }
  std::u16string WKey(const std::string& label) { return Utf8ToWide(Key(label)); }
  RequestErrorInfo& Err() { return processor->GetErrorInfo(); }

  // Name only the request class, as in Run<R>(&param, &result); P is deduced. The result goes
  // through as void*, so the compiler cannot check that it is the record type R fills. The request
  // is given the raw param pointer, so the record must stay alive while the request uses it. The
  // default timeout of 20000 ms is 20 seconds.
  template <class R, class P>
  int64_t Run(P* param, void* result, stWEBDAV_ERROR_INFO* info = nullptr, int timeoutMs = 20000) {
    return processor->Execute(std::make_shared<R>(processor.get(), param, timeoutMs), result, info);
  }
  // The requests the server saw since the test began (control calls excluded).
  std::vector<RecordedRequest> Seen() { return server->Requests(); }
  RecordedRequest Last() {
    auto v = Seen();
    return v.empty() ? RecordedRequest{} : v.back();
  }

  Json::Value seed;
  std::shared_ptr<TestRootList> rootList;
  std::shared_ptr<TestHeaderInfo> header;
  std::shared_ptr<TestLog> log;
  std::shared_ptr<TestUtil> util;
  std::shared_ptr<TestNetworkManager> net;
  // Declared last, so it is destroyed before the handlers above even if TearDown did not reset it.
  std::unique_ptr<RequestProcessor> processor;
};

// Being inline, this definition can be included by several source files of one test program
// without a duplicate symbol.
inline DriveServer* RestTest::server = nullptr;

}  // namespace resttest
