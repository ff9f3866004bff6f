// Renames onto a name the folder already holds, every process real: rename(2)
// replaces the file at the new name and the watcher tells only the rename,
// so the server must end with the new name holding the renamed file's bytes
// and nothing at the old name; no other file may lose its bytes on the way.
// And renames of files whose bytes changed within the same batch of the
// watcher: the new name ends on the server with the new bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_kit.h"

namespace {

namespace fs = std::filesystem;
using qbx::e2e::ReadAll;
using qbx::e2e::System;
using qbx::e2e::WriteAll;

class RenameOntoTest : public ::testing::Test {
 protected:
  void Up() {
    qbx::e2e::Options options;
    options.askBeforeDeletes = false;
    ASSERT_TRUE(sys.StartSettled(options)) << sys.LastError() << "\n" << sys.Diagnostics();
  }
  // The files of the server folder `folder` ("/Box"), by name.
  std::map<std::string, std::string> ServerFiles(const std::string& folder) { return sys.ServerFilesIn(folder, true); }
  static std::map<std::string, std::string> LocalFiles(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) out[e.path().filename().string()] = ReadAll(e.path());
    return out;
  }
  static std::string Names(const std::map<std::string, std::string>& files) {
    std::string out;
    for (const auto& [name, bytes] : files) out += name + "(" + std::to_string(bytes.size()) + ") ";
    return out;
  }
  // Writes the files, waits until the server holds each with its bytes.
  bool SeedSynced(const fs::path& dir, const std::string& folder, const std::map<std::string, std::string>& files) {
    fs::create_directories(dir);
    for (const auto& [name, bytes] : files) WriteAll(dir / name, bytes);
    return sys.WaitFor([&] { return ServerFiles(folder) == files; });
  }

  System sys;
};

// Table: a renamed file takes the place of a synced file at the new name,
// whatever came before at that name; each row starts from the folder the
// row before left.
TEST_F(RenameOntoTest, ARenameOntoASyncedFileReplacesItOnTheServer) {
  ASSERT_NO_FATAL_FAILURE(Up());
  const fs::path box = sys.PersonalRoot() / "Box";
  ASSERT_TRUE(SeedSynced(box, "/Box", {{"a.txt", "bytes of a\n"}, {"b.txt", "bytes of b\n"}, {"d.bin", "old d\n"}}))
      << sys.Diagnostics();
  struct Step {
    const char* name;
    std::function<void()> act;
  };
  const std::vector<Step> steps = {
      {"a synced file renamed onto another", [&] { fs::rename(box / "a.txt", box / "d.bin"); }},
      {"a file synced under a temporary name renamed onto a synced one",
       [&] {
         WriteAll(box / "b.txt.part", "b saved again\n");
         ASSERT_TRUE(sys.WaitFor([&] { return ServerFiles("/Box").count("b.txt.part") == 1; })) << sys.Diagnostics();
         fs::rename(box / "b.txt.part", box / "b.txt");
       }},
      {"the new name's file moved away first, then another renamed onto its name",
       [&] {
         fs::rename(box / "d.bin", box / "e.txt");
         fs::rename(box / "b.txt", box / "d.bin");
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::map<std::string, std::string> before = LocalFiles(box);
    ASSERT_NO_FATAL_FAILURE(step.act());
    const std::map<std::string, std::string> local = LocalFiles(box);
    EXPECT_TRUE(sys.WaitFor([&] { return ServerFiles("/Box") == local; }))
        << "local " << local.size() << " files, server " << ServerFiles("/Box").size() << "\n"
        << sys.Diagnostics();
    EXPECT_EQ(LocalFiles(box), local);  // the engine changed nothing back
  }
  const std::map<std::string, std::string> expected = {{"d.bin", "b saved again\n"}, {"e.txt", "bytes of a\n"}};
  EXPECT_EQ(ServerFiles("/Box"), expected);
  if (HasFailure()) std::cout << "logs kept in " << sys.KeepLogs("renames-onto").string() << "\n";
}

// Table: a file's bytes changed and the file renamed or moved right after,
// within one batch of the watcher (the way editors save, then a rename by
// hand), or files changed in a folder that is renamed right after; each row
// on files of its own. The server must end with the new bytes under the new
// names and nothing under the old ones.
TEST_F(RenameOntoTest, EditsInTheBatchOfARenameReachTheServerUnderTheNewName) {
  ASSERT_NO_FATAL_FAILURE(Up());
  const fs::path box = sys.PersonalRoot() / "Edits";
  fs::create_directories(box / "Sub");
  fs::create_directories(box / "Dir");
  // The files below /Edits by relative path, on either side.
  const auto local = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(box))
      if (e.is_regular_file()) out[e.path().lexically_relative(box).generic_string()] = ReadAll(e.path());
    return out;
  };
  const auto server = [&] {
    std::map<std::string, std::string> files, out;
    std::set<std::string> folders;
    if (!sys.ServerTree(&files, &folders)) return std::map<std::string, std::string>{{"<listing failed>", ""}};
    for (const auto& [path, bytes] : files)
      if (path.rfind("/Edits/", 0) == 0) out[path.substr(7)] = bytes;
    return out;
  };
  const std::map<std::string, std::string> seeded = {
      {"a1.txt", "first bytes of a1\n"}, {"a2.txt", "first bytes of a2\n"},     {"a3.txt", "first bytes of a3\n"},
      {"a4.txt", "first bytes of a4\n"}, {"c4.txt", "bytes of c4\n"},           {"Dir/x.txt", "first bytes of x\n"}};
  for (const auto& [path, bytes] : seeded) WriteAll(box / path, bytes);
  ASSERT_TRUE(sys.WaitFor([&] { return server() == seeded; })) << sys.Diagnostics();
  struct Row {
    const char* name;
    std::function<void()> act;
  };
  const std::vector<Row> rows = {
      {"saved by an editor, then renamed",
       [&] {
         WriteAll(box / "a1.txt", "a1 saved by an editor\n", true);
         fs::rename(box / "a1.txt", box / "b1.txt");
       }},
      {"written in place, then renamed", [&] {
         WriteAll(box / "a2.txt", "a2 written again, longer than before\n");
         fs::rename(box / "a2.txt", box / "b2.txt");
       }},
      {"saved by an editor, then moved into a folder",
       [&] {
         WriteAll(box / "a3.txt", "a3 saved by an editor\n", true);
         fs::rename(box / "a3.txt", box / "Sub" / "a3.txt");
       }},
      {"saved by an editor, then renamed onto a synced name",
       [&] {
         WriteAll(box / "a4.txt", "a4 saved by an editor\n", true);
         fs::rename(box / "a4.txt", box / "c4.txt");
       }},
      {"a file written and one added in a folder, then the folder renamed",
       [&] {
         WriteAll(box / "Dir" / "x.txt", "x written in its folder\n");
         WriteAll(box / "Dir" / "y.txt", "y added in its folder\n");
         fs::rename(box / "Dir", box / "Dir2");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(row.act());
  }
  const std::map<std::string, std::string> expected = {{"b1.txt", "a1 saved by an editor\n"},
                                                       {"b2.txt", "a2 written again, longer than before\n"},
                                                       {"Sub/a3.txt", "a3 saved by an editor\n"},
                                                       {"c4.txt", "a4 saved by an editor\n"},
                                                       {"Dir2/x.txt", "x written in its folder\n"},
                                                       {"Dir2/y.txt", "y added in its folder\n"}};
  EXPECT_EQ(local(), expected);
  EXPECT_TRUE(sys.WaitFor([&] { return server() == expected; }))
      << "server: " << Names(server()) << "\n" << sys.Diagnostics();
  EXPECT_EQ(local(), expected);  // nothing came back
  if (HasFailure()) std::cout << "logs kept in " << sys.KeepLogs("renames-edits").string() << "\n";
}

// Seeded: renames of synced files onto each other's names, and onto names
// just freed, at random short gaps, then the server must equal the folder
// and the folder must hold what the renames left (nothing lost, nothing
// back). QBX_RENAME_SEED picks another seed; the run is bounded by its
// count of renames and the kit's waits.
TEST_F(RenameOntoTest, SeededRenamesOntoExistingNamesConverge) {
  ASSERT_NO_FATAL_FAILURE(Up());
  const char* seedText = std::getenv("QBX_RENAME_SEED");
  const uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : 1;
  std::mt19937_64 rng(seed);
  const fs::path box = sys.PersonalRoot() / "Box";
  std::map<std::string, std::string> model;
  // Sizes differ: two files of one size written within one tick of the file
  // system's clock look alike to the engine's own-change records.
  for (int i = 0; i < 10; ++i)
    model["f" + std::to_string(i) + ".txt"] = "content " + std::to_string(i) + std::string(i * 7, 'x') + "\n";
  ASSERT_TRUE(SeedSynced(box, "/Box", model)) << sys.Diagnostics();
  std::string trace;
  for (int op = 0; op < 12 && model.size() > 1; ++op) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : model) names.push_back(name);
    const std::string from = names[rng() % names.size()];
    std::string to;
    if (rng() % 3 == 0) {
      to = "n" + std::to_string(op) + ".txt";  // a fresh name now and then
    } else {
      do to = names[rng() % names.size()];
      while (to == from);
    }
    fs::rename(box / from, box / to);
    model[to] = model[from];
    model.erase(from);
    trace += from + " -> " + to + "\n";
    // A pause of 0 to 400 ms, drawn: some renames fall in one batch of the
    // watcher, some meet the engine's work on the one before.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
  }
  EXPECT_EQ(LocalFiles(box), model) << "seed " << seed << "\n" << trace;
  EXPECT_TRUE(sys.WaitFor([&] { return ServerFiles("/Box") == model; }))
      << "seed " << seed << "\n" << trace << "server: " << Names(ServerFiles("/Box")) << "\nlocal:  "
      << Names(model) << "\n" << sys.Diagnostics();
  EXPECT_EQ(LocalFiles(box), model) << "seed " << seed << "\n" << trace;
  if (HasFailure()) std::cout << "logs kept in " << sys.KeepLogs("renames-seeded").string() << "\n";
}

}  // namespace
