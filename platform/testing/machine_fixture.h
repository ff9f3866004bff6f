#pragma once
// Test support shared by every test program.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace plat::testing {

// The machine root of the running test (fresh per test).
std::filesystem::path CurrentTestMachineRoot();

// A new empty folder under the temp folder, removed with everything in it
// when the test program's tests have run (kept with QUENBOX_KEEP_TEST_ROOTS);
// the caller may remove it sooner.
std::filesystem::path MakeTempDir(const std::string& tag);

// The build's install folder (dist/) and the source tree, as ctest passes them.
std::filesystem::path DistDir();
std::filesystem::path SourceDir();

// A helper program of the tests (build/test-helpers/<name>).
std::filesystem::path TestHelper(const std::string& name);

// Pins the process's time zone (TZ) for a scope, e.g. ScopedTimeZone
// seoul("KST-9").
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace plat::testing
