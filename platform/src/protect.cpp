// Protected data: AES-256-GCM under a per-user key of the machine root.
#include "plat/protect.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/sysinfo.h"
#include "plat/utf.h"

namespace plat {

namespace {

// Blob layout: magic in bytes 0 to 3, version in byte 4, nonce in 5 to 16, ciphertext from 17 and
// the tag in the last 16 bytes. Ten bytes of data therefore give a blob of 17 + 10 + 16 = 43.
constexpr uint8_t kMagic[4] = {'Q', 'B', 'X', 'P'};
constexpr uint8_t kVersion = 1;
constexpr size_t kNonce = 12, kTag = 16, kKey = 32;
constexpr size_t kHeader = 4 + 1 + kNonce;

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// until the buffer is full.
bool FillRandom(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

std::string UserFolder() { return (MachineRoot() / "users" / std::to_string(::getuid())).string(); }

// Reads the key; it must be ours, 32 bytes, and readable by us alone.
bool ReadKey(const std::string& path, uint8_t key[kKey], bool* missing) {
  *missing = false;
  // With O_NOFOLLOW a symbolic link as the last path part fails with ELOOP, not ENOENT, so it is
  // not reported as a missing key.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return false;
  }
  struct stat st {};
  // The checks run on the open descriptor, so they describe the same file the key is then read
  // from.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0 &&
            st.st_size == static_cast<off_t>(kKey) && ::read(fd, key, kKey) == static_cast<ssize_t>(kKey);
  ::close(fd);
  return ok;
}

// The user's key, made on first use. Two processes making it at once agree:
// the key is written to a temporary file and linked into place, and the
// loser reads the winner's key.
bool UserKey(uint8_t key[kKey]) {
  std::string dir = UserFolder();
  std::string path = dir + "/protect.key";
  bool missing = false;
  if (ReadKey(path, key, &missing)) return true;
  // A key that is there but was refused is not replaced: a new key would make the blobs sealed
  // under the old one unreadable.
  if (!missing) return false;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  uint8_t fresh[kKey];
  if (!FillRandom(fresh, kKey)) return false;
  // Process and thread id keep two threads of one process from sharing a temporary file.
  std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool wrote = ::write(fd, fresh, kKey) == static_cast<ssize_t>(kKey) && ::fsync(fd) == 0;
  ::close(fd);
  if (wrote) {
    // link fails with EEXIST when the name is taken, where rename would replace the other
    // process's key. That failure counts as success, because the final ReadKey picks up whichever
    // key is in place.
    if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) wrote = false;
  }
  ::unlink(tmp.c_str());
  OPENSSL_cleanse(fresh, kKey);
  return wrote && ReadKey(path, key, &missing);
}

// Both directions must build these bytes alike or the tag check fails. The zero after the SID
// marks where it ends, so SID text and entropy cannot run into each other.
std::vector<uint8_t> AssociatedData(std::span<const uint8_t> entropy) {
  std::vector<uint8_t> aad(kMagic, kMagic + 4);
  aad.push_back(kVersion);
  std::string sid = Utf16To8(UserSidText());
  aad.insert(aad.end(), sid.begin(), sid.end());
  aad.push_back(0);
  aad.insert(aad.end(), entropy.begin(), entropy.end());
  return aad;
}

}  // namespace

bool ProtectData(std::span<const uint8_t> data, std::span<const uint8_t> entropy, std::vector<uint8_t>* blob) {
  if (!blob) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  uint8_t key[kKey];
  if (!UserKey(key)) {
    SetLastError(err::kAccessDenied);
    return false;
  }
  std::vector<uint8_t> out(kHeader + data.size() + kTag);
  std::memcpy(out.data(), kMagic, 4);
  out[4] = kVersion;
  // GCM must not see the same nonce twice under one key, so each call draws a new one; equal data
  // gives different blobs.
  bool ok = FillRandom(out.data() + 5, kNonce);
  std::vector<uint8_t> aad = AssociatedData(entropy);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The associated data goes in with a null output pointer and before any data, as GCM requires.
  ok = ok && ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
       EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, out.data() + 5) == 1 &&
       EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && !data.empty())
    ok = EVP_EncryptUpdate(ctx, out.data() + kHeader, &len, data.data(), static_cast<int>(data.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + kHeader + data.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kHeader + data.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, kKey);
  if (!ok) {
    SetLastError(err::kNotEnoughMemory);
    return false;
  }
  *blob = std::move(out);
  return true;
}

bool UnprotectData(std::span<const uint8_t> blob, std::span<const uint8_t> entropy, std::vector<uint8_t>* data) {
  if (!data) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  // The size test comes first because the subtractions would wrap on a short blob. The upper bound
  // is there because EVP lengths are int.
  if (blob.size() < kHeader + kTag || std::memcmp(blob.data(), kMagic, 4) != 0 || blob[4] != kVersion ||
      blob.size() - kHeader - kTag > static_cast<size_t>(INT32_MAX)) {
    SetLastError(err::kInvalidData);
    return false;
  }
  uint8_t key[kKey];
  if (!UserKey(key)) {
    SetLastError(err::kInvalidData);
    return false;
  }
  size_t n = blob.size() - kHeader - kTag;
  std::vector<uint8_t> out(n);
  std::vector<uint8_t> aad = AssociatedData(entropy);
  uint8_t tag[kTag];
  std::memcpy(tag, blob.data() + kHeader + n, kTag);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, blob.data() + 5) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && n) ok = EVP_DecryptUpdate(ctx, out.data(), &len, blob.data() + kHeader, static_cast<int>(n)) == 1;
  // Final compares the tag, so it must be set before. Until then the bytes in `out` are
  // unverified, which is why a failure wipes them and leaves `*data` alone.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
       EVP_DecryptFinal_ex(ctx, out.data() + n, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, kKey);
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    SetLastError(err::kInvalidData);
    return false;
  }
  *data = std::move(out);
  return true;
}

}  // namespace plat
