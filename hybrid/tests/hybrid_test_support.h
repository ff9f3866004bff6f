/*
 * Prepares cloud-files state for tests and reads it back. The fixture registers kRoot before each
 * test body, so placeholders can be created below it and their stored identity compared byte for
 * byte. The helpers hand back results instead of asserting, which leaves failure cases testable.
 */
#pragma once
// Shared pieces of the provider's tests: a registered sync root in the
// test's machine root, identities with recognisable bytes, and placeholders
// made through the layer itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_test_support.h"
#include "plat/cloudfiles.h"
#include "plat/file.h"

namespace hybridtest {

namespace cf = plat::cf;

inline const std::u16string kRoot = u"C:\\Users\\me\\Tevrin Olbrix Drive";
inline std::u16string In(std::u16string_view rel) { return kRoot + u"\\" + std::u16string(rel); }

inline cf::HResult RegisterRoot(const std::u16string& root) {
  // Taking an error code keeps create_directories from throwing; its failure is not reported here.
  std::error_code ec;
  std::filesystem::create_directories(plat::HostPathOf(root), ec);
  cf::SyncRegistration reg;
  reg.provider_name = u"Test";
  reg.provider_version = u"1.0.0";
  cf::SyncPolicies pol;
  pol.hydration_primary = cf::kHydrationPolicyFull;
  pol.population_primary = 3;
  return cf::RegisterSyncRoot(root, reg, pol, cf::kRegisterFlagUpdate);
}

// A record whose bytes tell their offset.
inline std::vector<uint8_t> Identity(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  // Seed 1 gives 1, 8, 15 and so on, wrapping at 256. The pattern repeats only after 256 bytes, so
  // a shifted copy shows.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// The record must already hold at + 2 * length + 2 bytes: "ab" at 8 fills bytes 8 to 13,
// terminator included.
inline void PutText(std::vector<uint8_t>& rec, size_t at, std::u16string_view text) {
  std::memcpy(rec.data() + at, text.data(), text.size() * 2);
  std::memset(rec.data() + at + text.size() * 2, 0, 2);
}

inline cf::HResult MakePlaceholder(std::u16string_view parent, const char16_t* name, const std::vector<uint8_t>& id,
                                   int64_t size = 10, uint32_t attributes = plat::fattr::kNormal) {
  cf::PlaceholderCreateInfo e;
  e.relative_file_name = name;
  e.fs_metadata.basic_info.file_attributes = attributes;
  e.fs_metadata.basic_info.last_write_time = 132000000000000000ull;
  e.fs_metadata.file_size = size;
  e.file_identity = id.empty() ? nullptr : id.data();
  e.file_identity_length = static_cast<uint32_t>(id.size());
  e.flags = cf::kCreateFlagMarkInSync;
  return cf::CreatePlaceholders(parent, &e, 1, 0, nullptr);
}

inline plat::File OpenAttr(std::u16string_view path) {
  // Access 0 requests no file data, and backup semantics lets folders be opened too.
  return plat::File::Open(path, 0, plat::fshare::kAll, plat::fdisp::kOpenExisting, plat::fflag::kBackupSemantics);
}

// On failure the result is all zero and `identity` stays untouched.
inline cf::PlaceholderStandardInfo Standard(std::u16string_view path, std::vector<uint8_t>* identity = nullptr) {
  plat::File f = OpenAttr(path);
  std::vector<uint8_t> buf(sizeof(cf::PlaceholderStandardInfo) + cf::kMaxIdentityLength);
  uint32_t got = 0;
  cf::PlaceholderStandardInfo s{};
  if (cf::Failed(cf::GetPlaceholderInfo(f, cf::kPlaceholderInfoStandard, buf.data(),
                                        static_cast<uint32_t>(buf.size()), &got)))
    return s;
  std::memcpy(&s, buf.data(), sizeof s);
  if (identity) {
    // The identity begins inside the structure, so its offset is used rather than the structure's
    // size.
    const uint8_t* at = buf.data() + offsetof(cf::PlaceholderStandardInfo, file_identity);
    identity->assign(at, at + s.file_identity_length);
  }
  return s;
}

// A fresh machine root with an install folder and a registered root.
class RootTest : public logtest::LogTest {
 protected:
  void SetUp() override {
    logtest::LogTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running without a root.
    ASSERT_FALSE(cf::Failed(RegisterRoot(kRoot)));
  }
};

}  // namespace hybridtest
