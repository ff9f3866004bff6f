// The engine's build of the server API library: inside a process whose image
// is the sync program's file name, the socket path's requests carry module
// kind 3 whatever kind the caller gave; in another program the caller's.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "WebDAVProtocol.h"
#include "testing/machine_fixture.h"

namespace {

namespace fs = std::filesystem;

// Starts the program through a shell with the kind as its only argument and gives back what it
// printed, read in pieces until end of file. The result is empty when nothing was printed or the
// pipe could not be opened; the exit status is not looked at.
std::string RunProgram(const fs::path& program, int kind) {
  // The quotes keep a path with spaces in one piece, so the path must not hold a single quote
  // itself. Error output is dropped to keep it out of the compared text.
  std::string line = "'" + program.string() + "' " + std::to_string(kind) + " 2>/dev/null";
  std::string out;
  if (FILE* f = ::popen(line.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(EngineBuild, ServiceTypeFollowsTheImageName) {
  const fs::path helper = plat::testing::TestHelper("syncctrl_helper_engine_service_type");
  const fs::path dir = plat::testing::CurrentTestMachineRoot() / "programs";
  fs::create_directories(dir);
  // Without an overwrite option copy_file throws if the target exists, so the folder must not hold
  // these names yet.
  fs::copy_file(helper, dir / "QBXSync.exe");
  // Unlike a symbolic link, a hard link has no target to resolve to. The two names can stand side
  // by side only where the host tells letter case apart.
  fs::create_hard_link(dir / "QBXSync.exe", dir / "qbxsync.EXE");
  fs::copy_file(helper, dir / "QBXMain.exe");
  fs::copy_file(helper, dir / "Sync.exe");
  // The link needs a folder of its own because its name is already taken in the one above.
  fs::create_directories(dir / "l");
  fs::create_symlink(dir / "QBXMain.exe", dir / "l" / "QBXSync.exe");
  const std::string sync = LegacyServiceTypeText(3), main = LegacyServiceTypeText(1);
  struct Case {
    fs::path program;
    int kind;
    std::string expected;
    const char* why;
  } cases[] = {
      {dir / "QBXSync.exe", 1, sync, "the sync program: kind 3 whatever was passed"},
      {dir / "QBXSync.exe", 7, sync, "also for another valid kind"},
      {dir / "QBXSync.exe", 9, sync, "even a kind the builder would refuse"},
      {dir / "qbxsync.EXE", 1, sync, "a hard link in other letter case still counts"},
      {dir / "QBXMain.exe", 1, main, "another program keeps its caller's kind"},
      {dir / "QBXMain.exe", 5, LegacyServiceTypeText(5), "any kind of the table"},
      {dir / "QBXMain.exe", 9, "", "a kind outside the table is refused"},
      {dir / "Sync.exe", 1, main, "shorter than the sync program's name"},
      {dir / "l" / "QBXSync.exe", 1, main, "a symbolic link resolves to its target's name"},
  };
  // Each case is a new process, as the image name is fixed when a program starts. For example,
  // QBXMain.exe with 5 must print the text for kind 5.
  for (const auto& c : cases) EXPECT_EQ(RunProgram(c.program, c.kind), c.expected) << c.why;
}

}  // namespace
