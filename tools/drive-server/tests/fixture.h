/*
 * Gives the tests a running drive server and a known set of accounts, drives and shares. The
 * server process lives as long as a test suite: SetUpTestSuite starts it, the tests of the suite
 * share it, and TearDownTestSuite ends it. Before each test SetUp empties it and seeds kSeed
 * again, then takes cookies and resource keys from the server's answer, so tests look these up
 * instead of writing them down. Get and Send then call the server with the cookie they are handed.
 */
#pragma once
// One stand-in per test program, reset and seeded before every test.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "testing/drive_server_kit.h"

namespace drivetest {

using qbx::drivetest::DriveServer;
using qbx::drivetest::Fault;
using qbx::drivetest::HttpAnswer;

// Text that does not parse comes back as a string value holding that text, not as null, because
// jsoncpp lets a null be indexed and reads its missing members as empty strings.
inline Json::Value J(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errs;
  if (!r->parse(text.data(), text.data() + text.size(), &v, &errs)) return Json::Value("<not json: " + text + ">");
  return v;
}

inline std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

// kim owns a small tree and shares /Docs with lee (read only); a group drive
// "@1001" (kim writes), a hidden group drive "@1002" and a public drive.
inline const char* kSeed = R"JSON({
  "accounts": [
    {"userId": "kim", "userIdx": 7001, "nickname": "Kim Min", "location": 11, "locationCode": "kr1",
     "quota": 1000000, "fileMaxSize": 500000,
     "tree": [
       {"name": "Docs", "children": [
         {"name": "a.txt", "content": "hello world"},
         {"name": "b.bin", "size": 10000},
         {"name": "locked.txt", "content": "x", "isLocked": true, "lockUser": "lee"},
         {"name": "Sub", "children": []}]},
       {"name": "Photos", "children": [{"name": "p.png", "size": 100}]},
       {"name": "Five", "children": [
         {"name": "e.txt", "content": "e"}, {"name": "d.txt", "content": "d"}, {"name": "F2", "children": []},
         {"name": "c.txt", "content": "c"}, {"name": "F1", "children": []}]}]},
    {"userId": "lee", "userIdx": 7002, "location": 12, "locationCode": "kr1", "tree": []}
  ],
  "drives": [
    {"kind": "group", "name": "Team", "collaboDriveId": "@1001", "type": "GROUP", "location": 21,
     "link": {"useLink": true, "office": true, "public": false, "password": true, "security": false, "maxDays": 30},
     "members": [{"userId": "kim", "role": "MANAGER"}], "tree": [{"name": "t.txt", "content": "team"}]},
    {"kind": "group", "name": "Hidden", "collaboDriveId": "@1002", "type": "ORGUNIT", "location": 22, "hidden": true,
     "members": [{"userId": "kim"}]},
    {"kind": "public", "name": "Company", "location": 31, "members": [{"userId": "kim", "ownership": "R"}],
     "tree": [{"name": "rules.txt", "content": "rules"}]}
  ],
  "shares": [{"owner": "kim", "path": "/Docs", "shareNo": 501, "members": [{"userId": "lee", "ownership": "R"}]}]
})JSON";

class DriveServerTest : public ::testing::Test {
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
    kimCookie = "Cookie: " + seed["accounts"]["kim"]["cookie"].asString();
    leeCookie = "Cookie: " + seed["accounts"]["lee"]["cookie"].asString();
  }
  // Labels have the form the seed answer uses, such as kim:/Docs/a.txt. A label that was not
  // seeded gives an empty string, since jsoncpp reads a missing member as null.
  std::string Key(const std::string& label) { return seed["items"][label].asString(); }

  HttpAnswer Get(const std::string& path, const std::string& cookie, std::vector<std::string> extra = {}) {
    extra.push_back(cookie);
    return server->Call("GET", path, extra, {}, "api.quenbox.example");
  }
  HttpAnswer Send(const std::string& method, const std::string& path, const std::string& cookie,
                  const std::string& body, std::vector<std::string> extra = {}) {
    extra.push_back(cookie);
    return server->Call(method, path, extra, body, "api.quenbox.example");
  }
  // The path and query of a URL the server handed out.
  static std::string PathOf(const std::string& url) {
    size_t s = url.find("//");
    return url.substr(url.find('/', s + 2));
  }

  Json::Value seed;
  std::string kimCookie, leeCookie;
};

// Inline lets several test files include this header without defining the member twice.
inline DriveServer* DriveServerTest::server = nullptr;

}  // namespace drivetest
