// A synced folder the user deletes and makes again under the same name,
// every process real, while another client adds to the folder as the server
// still holds it: a file, or a folder with a file in it, comes down by push
// notice before the watcher has told the engine of the user's delete. What
// the other client added belongs to the folder the user deleted, not to the
// new one: it is not brought down into the new folder (where it would stand
// as the user's, a placeholder of a server item that the user's delete then
// takes away, with no data here and none to fetch). Once both sides agree,
// the new folder holds the user's file on both sides, and every byte the
// other client wrote is on both sides or in the server's bin with the
// deleted folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_kit.h"

namespace {

namespace fs = std::filesystem;
using qbx::e2e::ReadAll;
using qbx::e2e::System;
using qbx::e2e::WriteAll;

// The files below `dir` by relative path, with their bytes.
std::map<std::string, std::string> LocalFiles(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out[it->path().lexically_relative(dir).generic_string()] = ReadAll(it->path());
  return out;
}

std::string Names(const std::map<std::string, std::string>& files) {
  std::string out;
  for (const auto& [name, bytes] : files) out += name + "(" + std::to_string(bytes.size()) + ") ";
  return out;
}

TEST(ReplacedFolders, WhatAnotherClientAddsToAFolderTheUserReplacedIsNotTakenForTheUsers) {
  qbx::e2e::Options options;
  options.askBeforeDeletes = false;
  System sys;
  ASSERT_TRUE(sys.StartSettled(options)) << sys.LastError() << "\n" << sys.Diagnostics();
  const fs::path root = sys.PersonalRoot();
  struct Row {
    const char* name;
    // The folder the user replaces, and the folder in it that the other
    // client adds to ("" for the replaced folder itself).
    std::string replaced, inside;
    // What the other client adds: a file, or a folder with a file in it.
    bool addsAFolder;
  };
  const std::vector<Row> rows = {{"a file added", "Box1", "", false},
                                 {"a folder with a file added", "Box2", "", true},
                                 {"a file added to a folder inside", "Box3", "In", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path replaced = root / row.replaced;
    const fs::path folder = row.inside.empty() ? replaced : replaced / row.inside;
    const std::string top = "/" + row.replaced + (row.inside.empty() ? "" : "/" + row.inside);
    // The folders come from the server, so that their placeholders here
    // hold their server keys.
    ASSERT_TRUE(sys.MakeFolderAsOtherClient("/", row.replaced)) << sys.Diagnostics();
    if (!row.inside.empty()) {
      ASSERT_TRUE(sys.MakeFolderAsOtherClient("/" + row.replaced, row.inside)) << sys.Diagnostics();
    }
    ASSERT_TRUE(sys.UploadAsOtherClient(top, "old.txt", "in the folder before\n", false)) << sys.Diagnostics();
    ASSERT_TRUE(sys.WaitFor([&] { return ReadAll(folder / "old.txt") == "in the folder before\n"; }))
        << sys.Diagnostics();

    // The user's delete and new folder (with the folder inside made again),
    // then at once the other client's addition to the folder the server
    // still holds.
    fs::remove_all(replaced);
    fs::create_directories(folder);
    WriteAll(folder / "mine.txt", "the user's new file\n");
    std::string added = "e.txt";
    if (row.addsAFolder) {
      ASSERT_TRUE(sys.MakeFolderAsOtherClient(top, "Sub")) << sys.Diagnostics();
      ASSERT_TRUE(sys.UploadAsOtherClient(top + "/Sub", "e.txt", "the other client's e\n", false))
          << sys.Diagnostics();
      added = "Sub/e.txt";
    } else {
      ASSERT_TRUE(sys.UploadAsOtherClient(top, "e.txt", "the other client's e\n", false)) << sys.Diagnostics();
    }

    const auto serverFiles = [&] { return sys.ServerFilesIn(top, false); };
    EXPECT_TRUE(sys.WaitFor([&] {
      const auto local = LocalFiles(folder);
      return local.count("mine.txt") == 1 && local == serverFiles();
    })) << "local: " << Names(LocalFiles(folder)) << "\nserver: " << Names(serverFiles()) << "\n"
        << sys.Diagnostics();
    const auto local = LocalFiles(folder);
    EXPECT_EQ(local.at("mine.txt"), "the user's new file\n");
    // The other client's bytes are on both sides, or in the bin with the
    // folder the user deleted.
    if (local.count(added) == 0) {
      std::vector<std::pair<std::string, std::string>> bin;
      ASSERT_TRUE(sys.ServerBin(&bin));
      bool inBin = false;
      for (const auto& [path, bytes] : bin) inBin = inBin || bytes == "the other client's e\n";
      EXPECT_TRUE(inBin) << "the other client's " << added << " is nowhere";
    } else {
      EXPECT_EQ(local.at(added), "the other client's e\n");
    }
    if (HasFailure()) {
      std::cout << "logs kept in " << sys.KeepLogs("replaced-folders").string() << "\n";
      return;
    }
  }
}

}  // namespace

// The other side of the line: a folder the user made here, which the engine
// has just made on the server, is the tree's own folder, and what another
// client adds to it at once comes down into it.
TEST(ReplacedFolders, WhatAnotherClientAddsToAFolderJustMadeHereComesDown) {
  qbx::e2e::Options options;
  options.askBeforeDeletes = false;
  System sys;
  ASSERT_TRUE(sys.StartSettled(options)) << sys.LastError() << "\n" << sys.Diagnostics();
  const fs::path root = sys.PersonalRoot();
  for (int round = 0; round < 3; ++round) {
    const std::string folder = "New" + std::to_string(round);
    SCOPED_TRACE(folder);
    fs::create_directory(root / folder);
    WriteAll(root / folder / "mine.txt", "the user's file\n");
    ASSERT_TRUE(sys.WaitFor([&] { return sys.KeyOf("/" + folder).has_value(); })) << sys.Diagnostics();
    ASSERT_TRUE(sys.UploadAsOtherClient("/" + folder, "theirs.txt", "the other client's file\n", false))
        << sys.Diagnostics();
    const std::map<std::string, std::string> expected = {{"mine.txt", "the user's file\n"},
                                                         {"theirs.txt", "the other client's file\n"}};
    EXPECT_TRUE(sys.WaitFor([&] {
      return LocalFiles(root / folder) == expected && sys.ServerFilesIn("/" + folder, false) == expected;
    })) << "local: " << Names(LocalFiles(root / folder)) << "\nserver: " << Names(sys.ServerFilesIn("/" + folder, false))
        << "\n" << sys.Diagnostics();
    if (HasFailure()) return;
  }
}

// A synced folder the user moves here while another client writes a newer
// version of a file in it and adds a file, the server still holding the
// folder at its old place: the push notices come before the watcher tells
// of the move, and nothing stands at the folder's old path. What the other
// client wrote belongs to the moved folder: once the move is carried, both
// come down at the new place, and the synced file the move took along is
// not sent over the other client's newer version as a new file.
TEST(ReplacedFolders, WhatAnotherClientWritesIntoAFolderTheUserJustMovedComesDownAtTheNewPlace) {
  qbx::e2e::Options options;
  options.askBeforeDeletes = false;
  System sys;
  ASSERT_TRUE(sys.StartSettled(options)) << sys.LastError() << "\n" << sys.Diagnostics();
  const fs::path root = sys.PersonalRoot();
  for (int round = 0; round < 3; ++round) {
    const std::string from = "Moving" + std::to_string(round), to = "Moved" + std::to_string(round);
    SCOPED_TRACE(from);
    ASSERT_TRUE(sys.MakeFolderAsOtherClient("/", from)) << sys.Diagnostics();
    ASSERT_TRUE(sys.UploadAsOtherClient("/" + from, "old.txt", "the first version\n", false)) << sys.Diagnostics();
    ASSERT_TRUE(sys.WaitFor([&] { return ReadAll(root / from / "old.txt") == "the first version\n"; }))
        << sys.Diagnostics();

    fs::rename(root / from, root / to);
    ASSERT_TRUE(sys.UploadAsOtherClient("/" + from, "old.txt", "the other client's second version\n", true))
        << sys.Diagnostics();
    ASSERT_TRUE(sys.UploadAsOtherClient("/" + from, "e.txt", "the other client's new file\n", false))
        << sys.Diagnostics();

    const std::map<std::string, std::string> expected = {{"old.txt", "the other client's second version\n"},
                                                         {"e.txt", "the other client's new file\n"}};
    EXPECT_TRUE(sys.WaitFor([&] {
      return LocalFiles(root / to) == expected && sys.ServerFilesIn("/" + to, false) == expected &&
             !fs::exists(root / from) && !sys.KeyOf("/" + from).has_value();
    })) << "local: " << Names(LocalFiles(root / to)) << "\nserver: " << Names(sys.ServerFilesIn("/" + to, false))
        << "\n" << sys.Diagnostics();
    if (HasFailure()) {
      std::cout << "logs kept in " << sys.KeepLogs("moved-folders").string() << "\n";
      return;
    }
  }
}

// A synced folder the user deletes while the server answers nothing (every
// connection cut), and another synced folder renamed onto its name at once,
// as one batch of the watcher: the delete and the rename are both owed. Once
// the server answers (the sync program running on, or started again before
// it answers), the deleted folder goes from the server before the renamed
// one takes its name there. Sent alone, the rename met the deleted folder
// still standing at that name and was refused: the renamed folder's files
// went up into the deleted one (which kept what the user had deleted), and
// the renamed folder's server copy stayed under its old name and came back
// down here.
TEST(ReplacedFolders, AFolderRenamedOntoTheNameOfOneDeletedWhileTheServerIsCutTakesItsPlaceThere) {
  qbx::e2e::Options options;
  options.askBeforeDeletes = false;
  System sys;
  ASSERT_TRUE(sys.StartSettled(options)) << sys.LastError() << "\n" << sys.Diagnostics();
  const fs::path root = sys.PersonalRoot();
  struct Row {
    const char* name;
    bool restarted;  // the sync program killed and started again before the server answers
  };
  const std::vector<Row> rows = {{"answered while running", false}, {"answered after a restart", true}};
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string gone = "Gone" + std::to_string(i), moved = "Moved" + std::to_string(i);
    fs::create_directories(root / gone);
    fs::create_directories(root / moved);
    WriteAll(root / gone / "old.txt", "deleted with its folder\n");
    WriteAll(root / moved / "new.txt", "renamed with its folder\n");
    ASSERT_TRUE(sys.WaitFor([&] {
      return sys.ServerContent("/" + gone + "/old.txt") == std::string("deleted with its folder\n") &&
             sys.ServerContent("/" + moved + "/new.txt") == std::string("renamed with its folder\n");
    })) << sys.Diagnostics();
    // Settled as synced placeholders before the cut.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto movedKey = sys.KeyOf("/" + moved);
    ASSERT_TRUE(movedKey);

    qbx::drivetest::Fault cut;
    cut.close = true;
    ASSERT_TRUE(sys.Drive().SetFault(cut));
    fs::remove_all(root / gone);
    fs::rename(root / moved, root / gone);
    ASSERT_TRUE(sys.WaitForLog("the server did not answer the move; sent again once it answers \\. Personal_Root\\" +
                               moved))
        << sys.Diagnostics();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (row.restarted) ASSERT_TRUE(sys.KillSync());
    ASSERT_TRUE(sys.Drive().ClearFaults());
    if (row.restarted) ASSERT_TRUE(sys.RestartMain()) << sys.LastError();

    const auto stands = [&] {
      std::string out;
      if (sys.KeyOf("/" + gone) != movedKey) out += " /" + gone + " on the server is not the renamed folder;";
      if (sys.KeyOf("/" + moved)) out += " /" + moved + " still on the server;";
      if (sys.KeyOf("/" + gone + "/old.txt")) out += " the deleted old.txt on the server;";
      if (sys.ServerContent("/" + gone + "/new.txt") != std::string("renamed with its folder\n"))
        out += " the server's new.txt differs;";
      if (fs::exists(root / moved)) out += " " + moved + " back here;";
      if (fs::exists(root / gone / "old.txt")) out += " the deleted old.txt back here;";
      if (ReadAll(root / gone / "new.txt") != "renamed with its folder\n") out += " here new.txt differs;";
      return out;
    };
    std::string differs;
    EXPECT_TRUE(sys.WaitFor([&] { return (differs = stands()).empty(); })) << differs << "\n" << sys.Diagnostics();
    // Settled: nothing comes back later.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(stands(), "");
    if (HasFailure()) {
      std::cout << "logs kept in " << sys.KeepLogs("renamed-onto-deleted").string() << "\n";
      return;
    }
  }
}
