/*
 * Checks that ProtectData and UnprotectData give back the same bytes, and that a blob opens only
 * with the same key, the same entropy and unchanged contents. The key is a file below the machine
 * root that exists once data has been protected, so tests that change its mode or switch the root
 * put the old state back before going on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/protect.h"
#include "testing/machine_fixture.h"

namespace fs = std::filesystem;
using namespace plat;

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Built anew on each call from the current machine root and the user's uid, so it follows a later
// SetMachineRoot.
fs::path KeyFile() { return MachineRoot() / "users" / std::to_string(::getuid()) / "protect.key"; }

}  // namespace

TEST(Protect, RoundTripWithoutTheSecretInTheBlob) {
  const std::string secret = "proxy-password-123";
  std::vector<uint8_t> blob, back;
  ASSERT_TRUE(ProtectData(Bytes(secret), {}, &blob)) << LastError();
  // The blob grows by a fixed amount: the 18 bytes of this secret become 18 + kProtectOverhead.
  EXPECT_EQ(blob.size(), secret.size() + kProtectOverhead);
  // search returns the end iterator when the secret's bytes appear nowhere in the blob.
  EXPECT_EQ(std::search(blob.begin(), blob.end(), secret.begin(), secret.end()), blob.end());
  ASSERT_TRUE(UnprotectData(blob, {}, &back));
  EXPECT_EQ(back, Bytes(secret));
  // Each blob has its own nonce.
  std::vector<uint8_t> blob2;
  ASSERT_TRUE(ProtectData(Bytes(secret), {}, &blob2));
  EXPECT_NE(blob, blob2);
  // Empty data works too.
  ASSERT_TRUE(ProtectData({}, {}, &blob));
  ASSERT_TRUE(UnprotectData(blob, {}, &back));
  EXPECT_TRUE(back.empty());
}

TEST(Protect, KeyIsTheUsersAloneAndKeptInTheMachineRoot) {
  std::vector<uint8_t> blob;
  ASSERT_TRUE(ProtectData(Bytes("x"), {}, &blob));
  struct stat st {};
  ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // A key file that others may read is not trusted.
  ::chmod(KeyFile().c_str(), 0644);
  std::vector<uint8_t> back;
  EXPECT_FALSE(UnprotectData(blob, {}, &back));
  EXPECT_FALSE(ProtectData(Bytes("y"), {}, &back));
  ::chmod(KeyFile().c_str(), 0600);
  EXPECT_TRUE(UnprotectData(blob, {}, &back));
}

TEST(Protect, ChangedBlobsAndOtherEntropyFail) {
  std::vector<uint8_t> entropy = Bytes("salt");
  std::vector<uint8_t> blob, back;
  ASSERT_TRUE(ProtectData(Bytes("secret text"), entropy, &blob));
  ASSERT_TRUE(UnprotectData(blob, entropy, &back));
  EXPECT_FALSE(UnprotectData(blob, {}, &back));
  EXPECT_EQ(LastError(), err::kInvalidData);
  // "salT" and "salt" differ in a single bit, so entropy is compared exactly, case included.
  EXPECT_FALSE(UnprotectData(blob, Bytes("salT"), &back));
  // One flipped bit anywhere: magic, version, nonce, ciphertext, tag.
  for (size_t i = 0; i < blob.size(); ++i) {
    // A fresh copy for each round, so that just one byte differs from the good blob.
    std::vector<uint8_t> bad = blob;
    bad[i] ^= 0x01;
    EXPECT_FALSE(UnprotectData(bad, entropy, &back)) << i;
  }
  // The first three lengths are shorter than a blob of empty data; the last cuts off a single byte
  // at the end.
  for (size_t keep : {size_t(0), size_t(5), kProtectOverhead - 1, blob.size() - 1}) {
    std::vector<uint8_t> cut(blob.begin(), blob.begin() + static_cast<long>(keep));
    EXPECT_FALSE(UnprotectData(cut, entropy, &back)) << keep;
  }
  // Plain text that was never protected (an old stored password).
  EXPECT_FALSE(UnprotectData(Bytes("plain old password text!!!!!!!!!!!!!"), {}, &back));
}

TEST(Protect, AnotherMachineRootCannotOpenTheBlob) {
  std::vector<uint8_t> blob, back;
  ASSERT_TRUE(ProtectData(Bytes("secret"), {}, &blob));
  fs::path mine = MachineRoot();
  fs::path other = plat::testing::MakeTempDir("protect");
  SetMachineRoot(other);
  bool opened = UnprotectData(blob, {}, &back);
  // The root is restored before the result is checked, so a failure here leaves no foreign root
  // behind.
  SetMachineRoot(mine);
  fs::remove_all(other);
  EXPECT_FALSE(opened);
  EXPECT_TRUE(UnprotectData(blob, {}, &back));
}
