#pragma once
// The real road of the push tests: the drive service stand-in with its
// broker side-car, started once for a suite, reset and seeded for each
// test, its CA trusted and the push host mapped to the side-car.
#include <json/json.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CWebDAVController.h"
#include "HVOSyncDLLInterface.h"
#include "LegacyServices.h"
#include "TextConvert.h"
#include "legacy_fixture.h"
#include "mqtt_test_support.h"
#include "plat/netmap.h"
#include "testing/drive_server_kit.h"
#include "webdavlib_testing.h"

namespace mqtttest {

inline constexpr char kPushHost[] = "push.quenbox.example";

// The value of a JSON text (null when it does not parse).
inline Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errs;
  if (!r->parse(text.data(), text.data() + text.size(), &v, &errs)) return Json::Value();
  return v;
}

// The stand-in answers the next `count` calls of `route` (all of them: -1)
// with `body`, or with a success envelope around `result` (JSON texts): for
// answers whose content the test chooses.
inline bool AnswerBody(qbx::drivetest::DriveServer& server, const std::string& route, const std::string& body,
                       int count = -1) {
  qbx::drivetest::Fault f;
  f.route = route;
  f.count = count;
  f.body = body;
  f.replaceBody = true;
  return server.SetFault(f);
}
inline bool Answer(qbx::drivetest::DriveServer& server, const std::string& route, const std::string& result,
                   int count = -1) {
  return AnswerBody(server, route, R"({"code":"0","message":"success","result":)" + result + "}", count);
}

// The group (type 3) or company (type 4) root list of the next requests,
// entries of a name and an owner key, each otherwise as the stand-in lists
// its drives to the account of `cookie` (which must see one group drive).
inline bool AnswerRootList(qbx::drivetest::DriveServer& server, const std::string& cookie, OLBRIX_FOLDERTYPE type,
                           const std::vector<std::pair<std::string, std::string>>& roots) {
  if (type == OLBRIX_FOLDER_PUBLIC) {
    Json::Value list(Json::arrayValue);
    for (const auto& [name, key] : roots) {
      Json::Value e;
      e["groupId"] = key;
      e["groupFolderType"] = "O";
      e["name"] = name;
      e["resourceLocation"] = 31;
      list.append(e);
    }
    return Answer(server, "cmdCompanyGetList", Json::FastWriter().write(list));
  }
  const auto listed = server.Call("GET", "/v1/collabo-drives", {"Cookie: " + cookie}, {}, legacytest::kApiHost);
  Json::Value body = ParseJson(listed.body);
  if (body["collaboDrives"].size() != 1) return false;
  const Json::Value drive = body["collaboDrives"][0];
  body["collaboDrives"] = Json::Value(Json::arrayValue);
  for (const auto& [name, key] : roots) {
    Json::Value e = drive;
    e["collaboDriveId"] = key;
    e["collaboDriveName"] = name;
    body["collaboDrives"].append(e);
  }
  return AnswerBody(server, "messageFolderGetListRequest", Json::FastWriter().write(body));
}

// A fixture on the road, over `Base` (a LoggedTest); every test starts from
// `seedJson`, whose answer (cookies, item keys) is kept in `seed`.
template <class Base>
class PushRoadTest : public Base {
 protected:
  explicit PushRoadTest(const char* seedJson) : m_seedJson(seedJson) {}
  static void SetUpTestSuite() {
    server = new qbx::drivetest::DriveServer;
    qbx::drivetest::StartOptions o;
    o.push = true;
    ASSERT_TRUE(server->Start(o)) << server->LastError();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    Base::SetUp();
    ASSERT_TRUE(server->Reset());
    auto seeded = server->Seed(m_seedJson);
    ASSERT_TRUE(seeded) << server->LastError();
    seed = ParseJson(*seeded);
    plat::netmap::InstallTestCa(server->CaPem());
    plat::netmap::AddMapping(kPushHost, 443, "127.0.0.1", server->PushTlsPort());
  }
  // A failed road ends its connect in bounded time.
  std::map<std::string, std::u16string> Settings() override {
    return {{"NetworkConfig/MqttConnectWaitMs", u"20000"}};
  }
  // The engine's server calls (properties, share and root lists) to the
  // stand-in, as `user`, as the legacy fixture points them.
  void PointServerApiAt(const std::string& user) {
    for (const char* h : {legacytest::kApiHost, legacytest::kAclHost, legacytest::kStorageHost})
      plat::netmap::AddMapping(h, 443, "127.0.0.1", server->Port());
    SetStorageHostName(Utf8ToWide(std::string(legacytest::kStorageHost)));
    SetResourceLocation(u"11");
    CWebDAVController::SetCookie(Utf8ToWide(Cookie(user)));
    ResetRootListCatheRegistryForTest();
  }
  std::string Cookie(const std::string& user) { return seed["accounts"][user]["cookie"].asString(); }
  std::string Key(const std::string& label) { return seed["items"][label].asString(); }

  static inline qbx::drivetest::DriveServer* server = nullptr;
  Json::Value seed;

 private:
  const char* m_seedJson;
};

}  // namespace mqtttest
