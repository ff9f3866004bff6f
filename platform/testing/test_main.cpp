// gtest main of every test program: each test runs in a fresh machine root
// under a temporary folder, removed after the test unless
// QUENBOX_KEEP_TEST_ROOTS is set; the other folders MakeTempDir made are
// removed when the tests have run.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "plat/machine.h"
#include "testing/machine_fixture.h"

namespace plat::testing {

namespace {
std::filesystem::path g_current;

// The folders MakeTempDir made in this process (not in a forked child).
struct MadeFolders {
  std::mutex lock;
  std::vector<std::filesystem::path> paths;
  pid_t owner = ::getpid();
};
MadeFolders& Made() {
  static MadeFolders* made = new MadeFolders;  // outlives every static user
  return *made;
}

bool KeepRoots() { return std::getenv("QUENBOX_KEEP_TEST_ROOTS") != nullptr; }

// After the last test: every folder made for the tests goes, unless kept.
void RemoveMadeFolders() {
  MadeFolders& m = Made();
  std::lock_guard<std::mutex> g(m.lock);
  if (m.owner != ::getpid() || KeepRoots()) return;
  for (const auto& p : m.paths) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  }
  m.paths.clear();
}

class FreshMachineRoot : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    g_current = MakeTempDir("machine");
    SetMachineRoot(g_current);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (!KeepRoots()) {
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
  std::filesystem::path path(made);
  MadeFolders& m = Made();
  std::lock_guard<std::mutex> g(m.lock);
  if (m.owner == ::getpid()) m.paths.push_back(path);
  return path;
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
  const int result = RUN_ALL_TESTS();
  plat::testing::RemoveMadeFolders();
  return result;
}
