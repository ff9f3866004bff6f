// A folder another client made and then renames or moves on the server
// while the user changes files inside it, every process real: the user
// writes a file, adds one and removes one, and a seeded moment later (the
// changes still with the watcher, or told already) the folder gets its new
// name on the server. Once both sides agree, the server holds the user's
// bytes under the new path, the removed file is gone from it, and the old
// path is gone from both sides.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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
using qbx::e2e::WriteAll;

class ServerFolderRenameTest : public ::testing::Test {
 protected:
  void Up() {
    qbx::e2e::Options options;
    options.askBeforeDeletes = false;
    ASSERT_TRUE(sys.StartSettled(options)) << sys.LastError() << "\n" << sys.Diagnostics();
  }
  // The files below the server folder `folder`, by relative path.
  std::map<std::string, std::string> ServerFiles(const std::string& folder) { return sys.ServerFilesIn(folder, false); }
  bool ServerHasFolder(const std::string& folder) {
    std::map<std::string, std::string> files;
    std::set<std::string> folders;
    return !sys.ServerTree(&files, &folders) || folders.count(folder) != 0;
  }
  static std::map<std::string, std::string> LocalFiles(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) out[it->path().lexically_relative(dir).generic_string()] = ReadAll(it->path());
    return out;
  }
  static std::string Names(const std::map<std::string, std::string>& files) {
    std::string out;
    for (const auto& [name, bytes] : files) out += name + "(" + std::to_string(bytes.size()) + ") ";
    return out;
  }

  System sys;
};

TEST_F(ServerFolderRenameTest, ChangesInsideAFolderTheServerRenamesReachItUnderTheNewPath) {
  const char* seedText = std::getenv("QBX_FOLDER_RENAME_SEED");
  const uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : 7;
  std::cout << "seed " << seed << " (QBX_FOLDER_RENAME_SEED)\n";
  std::mt19937_64 rng(seed);
  ASSERT_NO_FATAL_FAILURE(Up());
  const fs::path root = sys.PersonalRoot();
  // Gaps between the user's changes and the server's rename, from none (the
  // changes still with the watcher when the move comes down) to a while.
  for (int round = 0; round < 5; ++round) {
    const int gapMs = round == 0 ? 0 : static_cast<int>(rng() % 700);
    const bool move = round % 2 == 1;
    const std::string from = "Ren" + std::to_string(round);
    const std::string to = move ? "Documents/" + from : "Renamed" + std::to_string(round);
    SCOPED_TRACE("round " + std::to_string(round) + (move ? ": moved" : ": renamed") + " " + std::to_string(gapMs) +
                 " ms after the changes");
    const std::map<std::string, std::string> seeded = {{"keep.txt", "kept as it was\n"},
                                                       {"edit.txt", "first bytes\n"},
                                                       {"gone.txt", "removed by the user\n"},
                                                       {"Sub/inner.txt", "inner first bytes\n"}};
    // The folder comes from the server (another client made it), so that
    // only the user's changes below go up.
    ASSERT_TRUE(sys.MakeFolderAsOtherClient("/", from)) << sys.Diagnostics();
    ASSERT_TRUE(sys.MakeFolderAsOtherClient("/" + from, "Sub")) << sys.Diagnostics();
    for (const auto& [path, bytes] : seeded) {
      const size_t slash = path.rfind('/');
      const std::string parent = "/" + from + (slash == std::string::npos ? "" : "/" + path.substr(0, slash));
      ASSERT_TRUE(sys.UploadAsOtherClient(parent, path.substr(slash + 1), bytes, false)) << sys.Diagnostics();
    }
    ASSERT_TRUE(sys.WaitFor([&] { return LocalFiles(root / from) == seeded; }))
        << "local: " << Names(LocalFiles(root / from)) << "\n" << sys.Diagnostics();

    const std::string mark = std::to_string(round) + " " + std::to_string(rng()) + "\n";
    WriteAll(root / from / "edit.txt", "edited by the user " + mark, rng() % 2 == 0);
    WriteAll(root / from / "new.txt", "added by the user " + mark);
    WriteAll(root / from / "Sub" / "inner.txt", "inner edited " + mark);
    fs::remove(root / from / "gone.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    ASSERT_TRUE(move ? sys.MoveAsOtherClient("/" + from, "/Documents")
                     : sys.RenameAsOtherClient("/" + from, "Renamed" + std::to_string(round)))
        << sys.Diagnostics();

    const std::map<std::string, std::string> expected = {{"keep.txt", "kept as it was\n"},
                                                         {"edit.txt", "edited by the user " + mark},
                                                         {"new.txt", "added by the user " + mark},
                                                         {"Sub/inner.txt", "inner edited " + mark}};
    EXPECT_TRUE(sys.WaitFor([&] {
      return ServerFiles("/" + to) == expected && LocalFiles(root / to) == expected && !fs::exists(root / from) &&
             !ServerHasFolder("/" + from);
    })) << "server: " << Names(ServerFiles("/" + to)) << "\nlocal: " << Names(LocalFiles(root / to))
        << "\nold path local " << fs::exists(root / from) << ", on the server " << ServerHasFolder("/" + from)
        << "\n" << sys.Diagnostics();
    if (HasFailure()) return;
  }
}

}  // namespace
