#pragma once
// Test support shared by every test program.
#include <filesystem>
#include <string>

namespace plat::testing {

// The machine root of the running test (fresh per test).
std::filesystem::path CurrentTestMachineRoot();

// A new empty folder under the temp folder; the caller removes it.
std::filesystem::path MakeTempDir(const std::string& tag);

// The build's install folder (dist/) and the source tree, as ctest passes them.
std::filesystem::path DistDir();
std::filesystem::path SourceDir();

// A helper program of the tests (build/test-helpers/<name>).
std::filesystem::path TestHelper(const std::string& name);

}  // namespace plat::testing
