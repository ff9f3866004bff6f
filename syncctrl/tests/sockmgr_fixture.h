#pragma once
// The transfer manager against a running drive service stand-in: the
// controller fixture's server, hosts and cookie, and a login record for "kim".
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "SockMgr.h"
#include "TextConvert.h"
#include "controller_fixture.h"

namespace socktest {

inline void PutText(char16_t* field, size_t width, const std::u16string& text) {
  std::memset(field, 0, width * sizeof(char16_t));
  std::memcpy(field, text.data(), std::min(text.size(), width - 1) * sizeof(char16_t));
}

// The host's callback: records what it is told.
struct RecordingHost : CHVOSyncCallback {
  std::mutex lock;
  std::vector<int32_t> codes;
  std::vector<std::pair<int32_t, std::u16string>> notices;
  void OnSyncNotify(int32_t code, std::any payload) override {
    std::lock_guard<std::mutex> g(lock);
    const char16_t* const* text = std::any_cast<const char16_t*>(&payload);
    notices.emplace_back(code, text && *text ? *text : u"");
  }
  void OnNotifyCode(int32_t code) override {
    std::lock_guard<std::mutex> g(lock);
    codes.push_back(code);
  }
};

inline std::string Sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

class SockMgrTest : public ctltest::ControllerTest {
 protected:
  void SetUp() override {
    ctltest::ControllerTest::SetUp();
    std::memset(&login, 0, sizeof login);
    PutText(login.email, 64, u"kim@example.com");
    PutText(login.userId, 64, u"kim");
    PutText(login.cookie, 3072, Utf8ToWide(cookie));
    PutText(login.domain, 64, Utf8ToWide(std::string(ctltest::kStorageHost)));
    login.port = 443;
  }
  stSYNC_LOGIN_INFO login;
};

}  // namespace socktest
