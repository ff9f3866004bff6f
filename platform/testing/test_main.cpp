// gtest main of every test program: each test runs in a fresh machine root
// under a temporary folder, removed after the test unless
// QUENBOX_KEEP_TEST_ROOTS is set.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "plat/machine.h"
#include "testing/machine_fixture.h"

namespace plat::testing {

namespace {
std::filesystem::path g_current;

class FreshMachineRoot : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    g_current = MakeTempDir("machine");
    SetMachineRoot(g_current);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (!std::getenv("QUENBOX_KEEP_TEST_ROOTS")) {
      std::error_code ec;
      std::filesystem::remove_all(g_current, ec);
    }
  }
};
}  // namespace

std::filesystem::path CurrentTestMachineRoot() { return g_current; }

std::filesystem::path MakeTempDir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("qbx-" + tag + "-XXXXXX")).string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) {
    std::fprintf(stderr, "cannot make the test folder %s: %s (set TMPDIR to a writable folder)\n", tmpl.c_str(),
                 std::strerror(errno));
    std::abort();
  }
  return std::filesystem::path(made);
}

std::filesystem::path DistDir() {
  const char* d = std::getenv("QUENBOX_DIST");
  return d ? std::filesystem::path(d) : std::filesystem::path();
}

std::filesystem::path SourceDir() {
  const char* d = std::getenv("QUENBOX_SOURCE");
  return d ? std::filesystem::path(d) : std::filesystem::path();
}

std::filesystem::path TestHelper(const std::string& name) {
  return DistDir().parent_path() / "test-helpers" / name;
}

}  // namespace plat::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new plat::testing::FreshMachineRoot);
  return RUN_ALL_TESTS();
}
