// Another client writes a file several times in a row while the user renames
// its folder here, every process real: a big version, a small one half a
// second later, and a last one just after it; a seeded moment around that
// last write, the user renames the folder (reading the file as a program
// does, so that its bytes stand on the disk). The engine may bring a version
// down just before the rename, and find the folder gone when the next one is
// told; the fetch of the one before may end after the rename. Whatever came
// down, the last version is not lost: once both sides agree, the server
// holds it, alone, at the new path, and this side a file of its size there
// (the older bytes here, nobody's edit, never went up over it).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "e2e_kit.h"

namespace {

namespace fs = std::filesystem;
using qbx::e2e::ReadAll;
using qbx::e2e::System;

std::string StampIn(int seconds) {
  const std::time_t at = std::time(nullptr) + seconds;
  std::tm utc{};
  gmtime_r(&at, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  return text;
}

std::string Content(const std::string& tag, size_t size, std::mt19937_64& rng) {
  std::string text = tag + " " + std::to_string(rng()) + "\n";
  while (text.size() < size) text += static_cast<char>('a' + rng() % 26);
  return text;
}

// The path a program here names the file by.
std::string WindowsPath(const std::string& relative) {
  std::string windows = qbx::e2e::Options().syncFolder + "\\. Personal_Root\\" + relative;
  for (char& ch : windows)
    if (ch == '/') ch = '\\';
  return windows;
}

std::map<std::string, std::string> LocalFiles(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) out[it->path().filename().string()] = ReadAll(it->path());
  return out;
}

std::string Names(const std::map<std::string, std::string>& files) {
  std::string out;
  for (const auto& [name, bytes] : files) out += name + "(" + std::to_string(bytes.size()) + ") ";
  return out;
}

TEST(VersionsBesideFolderRename, TheLastVersionReachesTheNewPathOnBothSides) {
  const char* seedText = std::getenv("QBX_VERSIONS_RENAME_SEED");
  const uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : 4;
  std::cout << "seed " << seed << " (QBX_VERSIONS_RENAME_SEED)\n";
  std::mt19937_64 rng(seed);
  System sys;
  qbx::e2e::Options options;
  options.askBeforeDeletes = false;
  options.answerDialogs = true;  // its channel reads files as a program does
  ASSERT_TRUE(sys.StartSettled(options)) << sys.LastError() << "\n" << sys.Diagnostics();
  // A conflict question is answered as a user who keeps the newer file.
  ASSERT_TRUE(sys.AnswerDialogs("click:1042 Overwrite with the newer file")) << sys.Diagnostics();
  const fs::path root = sys.PersonalRoot();

  for (int round = 0; round < 12; ++round) {
    // The rename from 20 ms before the last write to 30 ms after it.
    const int renameAfterMs = static_cast<int>(rng() % 50) - 20;
    const std::string from = "V" + std::to_string(round);
    const std::string to = "W" + std::to_string(round);
    SCOPED_TRACE("round " + std::to_string(round) + ": renamed " + std::to_string(renameAfterMs) +
                 " ms after the last write");
    const std::string synced = Content("synced", 799, rng);
    ASSERT_TRUE(sys.MakeFolderAsOtherClient("/", from)) << sys.Diagnostics();
    ASSERT_TRUE(sys.UploadAsOtherClient("/" + from, "c.md", synced, false, StampIn(-60))) << sys.Diagnostics();
    ASSERT_TRUE(sys.WaitFor([&] { return fs::exists(root / from / "c.md"); })) << sys.Diagnostics();
    ASSERT_TRUE(sys.WaitFor([&] { return sys.ReadAsAProgram(WindowsPath(from + "/c.md")) == synced.size(); }))
        << sys.ReadAsAProgram(WindowsPath(from + "/c.md")).value_or(0) << " bytes read\n" << sys.Diagnostics();
    ASSERT_EQ(ReadAll(root / from / "c.md"), synced);

    const std::string big = Content("big", 1821927, rng);
    const std::string small = Content("small", 2444, rng);
    const std::string last = Content("last", 3833, rng);
    ASSERT_TRUE(sys.UploadAsOtherClient("/" + from, "c.md", big, true, StampIn(0))) << sys.Diagnostics();
    std::this_thread::sleep_for(std::chrono::milliseconds(490));
    ASSERT_TRUE(sys.UploadAsOtherClient("/" + from, "c.md", small, true, StampIn(1))) << sys.Diagnostics();
    const auto renameHere = [&] {
      std::error_code ec;
      fs::rename(root / from, root / to, ec);
      ASSERT_FALSE(ec) << ec.message();
      sys.ReadAsAProgram(WindowsPath(to + "/c.md"));
    };
    if (renameAfterMs < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(-renameAfterMs));
      ASSERT_NO_FATAL_FAILURE(renameHere());
      ASSERT_TRUE(sys.UploadAsOtherClient("/" + from, "c.md", last, true, StampIn(2))) << sys.Diagnostics();
    } else {
      ASSERT_TRUE(sys.UploadAsOtherClient("/" + from, "c.md", last, true, StampIn(2))) << sys.Diagnostics();
      std::this_thread::sleep_for(std::chrono::milliseconds(renameAfterMs));
      ASSERT_NO_FATAL_FAILURE(renameHere());
    }

    const auto agreed = [&] {
      const std::map<std::string, std::string> server = sys.ServerFilesIn("/" + to, true);
      const auto it = server.find("c.md");
      if (it == server.end() || it->second != last || server.size() != 1) return false;
      const std::map<std::string, std::string> local = LocalFiles(root / to);
      const auto mine = local.find("c.md");
      return mine != local.end() && mine->second.size() == last.size() && !fs::exists(root / from);
    };
    EXPECT_TRUE(sys.WaitFor(agreed)) << "server: " << Names(sys.ServerFilesIn("/" + to, true))
                                     << " old path: " << Names(sys.ServerFilesIn("/" + from, true))
                                     << "\nlocal: " << Names(LocalFiles(root / to)) << "\n"
                                     << sys.Diagnostics();
    if (HasFailure()) {
      std::cerr << "logs kept in " << sys.KeepLogs("versions-rename-" + std::to_string(round)) << "\n";
      return;
    }
  }
}

}  // namespace
