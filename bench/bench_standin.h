#pragma once
// The engine's server API pointed at a running drive service stand-in, for
// the benchmarks of the sync engine: the stand-in's CA, the three service
// hosts mapped to its port, storage host, location 11 and the account's
// cookie, and the login record the transfer manager starts with.
#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "CWebDAVController.h"
#include "LegacyServices.h"
#include "SyncCtrlRecords.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "plat/netmap.h"
#include "testing/drive_server_kit.h"

namespace benchstandin {

inline constexpr const char* kHosts[] = {"api.quenbox.example", "acl.quenbox.example", "storage.quenbox.example"};

// The stand-in's seed answer (items by "<user>:<path>", accounts with their cookies).
inline Json::Value ParseSeedAnswer(const std::string& text) {
  Json::Value answer;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  r->parse(text.data(), text.data() + text.size(), &answer, nullptr);
  return answer;
}

inline void PointServerApiAt(qbx::drivetest::DriveServer& server, const std::string& cookie) {
  plat::netmap::InstallTestCa(server.CaPem());
  for (const char* h : kHosts) plat::netmap::AddMapping(h, 443, "127.0.0.1", server.Port());
  SetStorageHostName(Utf8ToWide(std::string(kHosts[2])));
  SetResourceLocation(u"11");
  CWebDAVController::SetCookie(Utf8ToWide(cookie));
}

inline void PutField(char16_t* field, size_t width, const std::u16string& text) {
  std::memset(field, 0, width * sizeof(char16_t));
  std::memcpy(field, text.data(), std::min(text.size(), width - 1) * sizeof(char16_t));
}

// The login record of "kim" on the storage host.
inline void FillLogin(stSYNC_LOGIN_INFO& login, const std::string& cookie) {
  std::memset(&login, 0, sizeof login);
  PutField(login.userId, 64, u"kim");
  PutField(login.cookie, 3072, Utf8ToWide(cookie));
  PutField(login.domain, 64, Utf8ToWide(std::string(kHosts[2])));
  login.port = 443;
}

}  // namespace benchstandin
