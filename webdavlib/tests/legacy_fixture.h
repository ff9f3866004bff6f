/*
 * Ties a test to the server through the JSON that seeding returns: SetUp keeps it in seed, takes
 * kim's cookie from it, and Key() looks up item keys in it. The cookie, storage host, location and
 * root-list registry live outside the fixture object, so SetUp puts them back before each test.
 * Library calls then reach the server through the mapped hosts, and Seen() and Last() read back
 * the requests it recorded.
 */
#pragma once
// The legacy command layer against a running drive service stand-in: one
// server per test program, reset and seeded before every test; the API,
// access-control and storage hosts are mapped to it through the machine's
// connection map and its CA becomes the machine's test CA.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "CWebDAVControllerRefactor.h"
#include "LegacyServices.h"
#include "RootListCathe.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "plat/netmap.h"
#include "testing/drive_server_kit.h"
#include "webdavlib_testing.h"

namespace legacytest {

using qbx::drivetest::DriveServer;
using qbx::drivetest::Fault;
using qbx::drivetest::RecordedRequest;

inline constexpr const char* kApiHost = "api.quenbox.example";
inline constexpr const char* kAclHost = "acl.quenbox.example";
inline constexpr const char* kStorageHost = "storage.quenbox.example";

inline Json::Value J(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errs;
  // Text that does not parse comes back as a string value holding it, so a failed comparison shows
  // the bad answer.
  if (!r->parse(text.data(), text.data() + text.size(), &v, &errs)) return Json::Value("<not json: " + text + ">");
  return v;
}

// Records what the runners hand to their controller; a cookie an answer set
// becomes the process cookie as it is.
class TestController : public CWebDAVControllerRefactor {
 public:
  std::mutex lock;
  std::vector<int32_t> callbacks;
  std::vector<std::u16string> cookies;
  int32_t RaiseCallbackEvent(int32_t code) override {
    std::lock_guard<std::mutex> g(lock);
    callbacks.push_back(code);
    return 0;
  }
  int32_t UpdateCookie(const std::u16string& value) override {
    cookies.push_back(value);
    SetCookie(value);
    return 0;
  }
};

// SetUp depends on two values here: it finds the cookie under the userId "kim" and sets the same
// location, 11.
inline const char* kSeed = R"JSON({
  "accounts": [
    {"userId": "kim", "userIdx": 7001, "nickname": "Kim Min", "location": 11, "locationCode": "kr1",
     "quota": 100000000000, "fileMaxSize": 50000000000,
     "tree": [
       {"name": "Docs", "children": [
         {"name": "a.txt", "content": "hello world"},
         {"name": "b.bin", "size": 10000},
         {"name": "Sub", "children": [{"name": "Deep", "children": []}, {"name": "s.txt", "content": "s"}]}]},
       {"name": "Other", "children": [{"name": "o.txt", "content": "o"}]}]}
  ]
})JSON";

class LegacyTest : public ::testing::Test {
 protected:
  static DriveServer* server;
  // gtest runs this once per suite, so each suite starts its own server and SetUp has to read the
  // port anew.
  static void SetUpTestSuite() {
    server = new DriveServer;
    ASSERT_TRUE(server->Start()) << server->LastError();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    // A failed ASSERT leaves only SetUp; gtest then skips the test body but still runs TearDown.
    ASSERT_TRUE(server->Reset());
    auto seeded = server->Seed(kSeed);
    ASSERT_TRUE(seeded) << server->LastError();
    seed = J(*seeded);
    plat::netmap::InstallTestCa(server->CaPem());
    for (const char* h : {kApiHost, kAclHost, kStorageHost})
      plat::netmap::AddMapping(h, 443, "127.0.0.1", server->Port());
    SetStorageHostName(Utf8ToWide(std::string(kStorageHost)));
    SetResourceLocation(u"11");
    cookie = seed["accounts"]["kim"]["cookie"].asString();
    SetCookie(Utf8ToWide(cookie));
    // The registry outlives a test, so root lists cached under an earlier seed could otherwise
    // still be used.
    ResetRootListCatheRegistryForTest();
    ASSERT_TRUE(server->ClearRequests());
  }
  // Faults are held by the server, which outlasts the test, so one left set could reach the next
  // test.
  void TearDown() override { ASSERT_TRUE(server->ClearFaults()); }

  // An unknown label gives an empty string and no error: jsoncpp's operator[] yields null, which
  // asString() turns into empty text.
  std::string Key(const std::string& label) { return seed["items"][label].asString(); }
  std::u16string WKey(const std::string& label) { return Utf8ToWide(Key(label)); }
  std::vector<RecordedRequest> Seen() { return server->Requests(); }
  RecordedRequest Last() {
    auto v = Seen();
    return v.empty() ? RecordedRequest{} : v.back();
  }

  Json::Value seed;
  std::string cookie;
};

inline DriveServer* LegacyTest::server = nullptr;

}  // namespace legacytest
