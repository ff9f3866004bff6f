#pragma once
// The controller with its real handlers against a running drive service
// stand-in, set up as the legacy fixture sets it up (hosts mapped, test CA,
// the session cookie in the process store, location 11), with a
// collaboration drive, "kim" as the current account and an install folder
// whose plist.ini the test may fill.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CWebDAVController.h"
#include "RegistryAccess.h"
#include "SyncLogInfo.h"
#include "UserValues.h"
#include "common_testing.h"
#include "legacy_fixture.h"
#include "log_test_support.h"

namespace ctltest {

using legacytest::J;
using legacytest::kAclHost;
using legacytest::kApiHost;
using legacytest::kStorageHost;
using qbx::drivetest::Fault;
using qbx::drivetest::RecordedRequest;

// What the legacy fixture's seed lacks: a collaboration drive.
inline const char* kDriveSeed = R"JSON({"drives": [
    {"kind": "group", "name": "Team", "collaboDriveId": "@1001", "type": "GROUP", "location": 21,
     "link": {"useLink": true, "office": true, "public": false, "password": true, "security": false, "maxDays": 30},
     "members": [{"userId": "kim", "role": "MANAGER"}], "tree": [{"name": "t.txt", "content": "team"}]}]})JSON";

class ControllerTest : public legacytest::LegacyTest {
 protected:
  void SetUp() override {
    ResetLogManagerForTest();
    logtest::Install(PlistValues());
    legacytest::LegacyTest::SetUp();
    ASSERT_TRUE(server->Seed(kDriveSeed));
    ASSERT_TRUE(WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", u"kim", 1,
                                    plat::reg::kAllAccess));
    ASSERT_TRUE(server->ClearRequests());
  }
  void TearDown() override {
    legacytest::LegacyTest::TearDown();
    ResetLogManagerForTest();
  }
  virtual std::map<std::string, std::u16string> PlistValues() { return {}; }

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
    NoteLogFilesRemovedForTest();  // a writer keeps its file open for a while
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
};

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
