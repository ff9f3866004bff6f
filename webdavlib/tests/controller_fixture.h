#pragma once
// The controller with its real handlers against a running drive service
// stand-in: one server per test program, reset and seeded before every test;
// the API, storage and access-control hosts are mapped to it through the
// machine's connection map, its CA becomes the machine's test CA, the
// account "kim" is the current one with its session cookie in the process
// store and location 11 in the registry.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CWebDAVController.h"
#include "LegacyServices.h"
#include "RegistryAccess.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "log_test_support.h"
#include "plat/netmap.h"
#include "testing/drive_server_kit.h"

namespace ctltest {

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
  if (!r->parse(text.data(), text.data() + text.size(), &v, &errs)) return Json::Value("<not json: " + text + ">");
  return v;
}

inline const char* kSeed = R"JSON({
  "accounts": [
    {"userId": "kim", "userIdx": 7001, "nickname": "Kim Min", "location": 11, "locationCode": "kr1",
     "quota": 100000000000, "fileMaxSize": 50000000000,
     "tree": [
       {"name": "Docs", "children": [
         {"name": "a.txt", "content": "hello world"},
         {"name": "b.bin", "size": 10000},
         {"name": "Sub", "children": []}]},
       {"name": "Other", "children": [{"name": "o.txt", "content": "o"}]}]}
  ],
  "drives": [
    {"kind": "group", "name": "Team", "collaboDriveId": "@1001", "type": "GROUP", "location": 21,
     "link": {"useLink": true, "office": true, "public": false, "password": true, "security": false, "maxDays": 30},
     "members": [{"userId": "kim", "role": "MANAGER"}], "tree": [{"name": "t.txt", "content": "team"}]}
  ]
})JSON";

class ControllerTest : public ::testing::Test {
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
    ResetLogManagerForTest();
    logtest::Install(PlistValues());
    ASSERT_TRUE(server->Reset());
    auto seeded = server->Seed(kSeed);
    ASSERT_TRUE(seeded) << server->LastError();
    seed = J(*seeded);
    std::ifstream ca(server->CaFile());
    std::stringstream pem;
    pem << ca.rdbuf();
    plat::netmap::InstallTestCa(pem.str());
    for (const char* h : {kApiHost, kAclHost, kStorageHost})
      plat::netmap::AddMapping(h, 443, "127.0.0.1", server->Port());
    ASSERT_TRUE(WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", u"kim", 1,
                                    plat::reg::kAllAccess));
    SetStorageHostName(Utf8ToWide(std::string(kStorageHost)));
    SetResourceLocation(u"11");
    cookie = seed["accounts"]["kim"]["cookie"].asString();
    SetCookie(Utf8ToWide(cookie));
    SetRootLocationLookup({});
    ASSERT_TRUE(server->ClearRequests());
  }
  void TearDown() override {
    ASSERT_TRUE(server->ClearFaults());
    ResetLogManagerForTest();
  }
  virtual std::map<std::string, std::u16string> PlistValues() { return {}; }

  std::string Key(const std::string& label) { return seed["items"][label].asString(); }
  std::u16string WKey(const std::string& label) { return Utf8ToWide(Key(label)); }
  std::vector<RecordedRequest> Seen() { return server->Requests(); }
  RecordedRequest Last() {
    auto v = Seen();
    return v.empty() ? RecordedRequest{} : v.back();
  }
  // The route names of the requests the server saw since the last clear.
  std::vector<std::string> Served() {
    std::vector<std::string> out;
    for (auto& r : Seen()) out.push_back(r.route);
    return out;
  }
  Json::Value ItemAt(const std::string& path) {
    auto key = server->KeyOf("kim", path);
    return key ? J(server->Item(*key).value_or("{}")) : Json::Value();
  }
  // Removes every log file of the data folders.
  static void ClearLogs() {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (auto it = std::filesystem::recursive_directory_iterator(plat::HostPathOf(logtest::DataRoot()), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".log") files.push_back(it->path());
    for (auto& f : files) std::filesystem::remove(f, ec);
  }
  // Every log file of the data folders, as text.
  static std::string AllLogs() {
    std::string all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(plat::HostPathOf(logtest::DataRoot()), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".log") all += logtest::ReadLogText(it->path());
    return all;
  }

  Json::Value seed;
  std::string cookie;
};

inline DriveServer* ControllerTest::server = nullptr;

// A host callback that records what it is told.
struct RecordingCallback : IWebDAVCallback {
  std::mutex lock;
  std::vector<std::pair<uint64_t, int32_t>> errors;
  std::vector<std::u16string> notices;
  void OnRequestError(uint64_t context, int32_t* code) override {
    std::lock_guard<std::mutex> g(lock);
    errors.emplace_back(context, code ? *code : 0);
  }
  void OnRequestNotice(const char16_t* text) override {
    std::lock_guard<std::mutex> g(lock);
    notices.emplace_back(text ? text : u"");
  }
};

}  // namespace ctltest
