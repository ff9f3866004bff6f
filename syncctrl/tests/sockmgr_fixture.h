#pragma once
// The transfer manager against a running drive service stand-in: the
// controller fixture's server, hosts and cookie, and a login record for "kim".
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <filesystem>
#include <fstream>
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

inline std::string HexOf(const unsigned char* d, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

inline std::string Sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return HexOf(d, sizeof d);
}

// The SHA-256 of a file read in 4 MiB blocks ("" when it cannot be read);
// `size` gets the bytes read.
inline std::string Sha256FileHex(const std::filesystem::path& path, int64_t* size) {
  std::ifstream in(path, std::ios::binary);
  *size = 0;
  if (!in) return {};
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  std::string block(1 << 22, '\0');
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(sha, block.data(), static_cast<size_t>(in.gcount()));
    *size += in.gcount();
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(sha, d, &n);
  EVP_MD_CTX_free(sha);
  return HexOf(d, n);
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
