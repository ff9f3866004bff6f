// The two roads as a user meets them, every process real: the stand-in main
// program signs in and starts the sync program over the engine on a real
// folder; a local edit reaches the server, a change another client makes on
// the server reaches the folder through a push notice.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e_kit.h"

namespace {

namespace fs = std::filesystem;
using qbx::e2e::ReadAll;
using qbx::e2e::System;
using qbx::e2e::WriteAll;

// Roads whose engine side is not built yet are skipped with what is missing;
// QUENBOX_E2E_PENDING=1 runs them anyway (to see whether it has landed).
#define E2E_NEEDS(what)                                                                     \
  do {                                                                                      \
    if (!std::getenv("QUENBOX_E2E_PENDING")) GTEST_SKIP() << "needs " << (what);           \
  } while (0)

class RoadTest : public ::testing::Test {
 protected:
  // Starts everything (called after a test's skip, so that a skipped road
  // costs no start).
  void Up(const qbx::e2e::Options& options = {}) {
    ASSERT_TRUE(sys.Start(options)) << sys.LastError();
    ASSERT_TRUE(sys.WaitForPushSubscribed()) << sys.Diagnostics();
    ASSERT_TRUE(sys.WaitForFolderApplied()) << sys.Diagnostics();
  }
  // The demo tree's first sync down: a file of it in the folder with its bytes.
  bool WaitForFirstSync() {
    return sys.WaitFor([&] { return ReadAll(sys.PersonalRoot() / "Documents" / "welcome.txt") == "Welcome to the demo drive.\n"; });
  }

  System sys;
};

// The system comes up as the demo does: the engine signs in with the
// stand-in main program's login, subscribes the account's push topic and is
// handed the sync folder; the sync program's start is what the main program
// recorded. It ends with the main program.
TEST_F(RoadTest, TheSystemComesUpAndTheEngineGetsTheFolder) {
  ASSERT_NO_FATAL_FAILURE(Up());
  EXPECT_GT(sys.SyncPid(), 0);
  EXPECT_EQ(sys.LogText().find("SyncManager load HVOSyncCtrl.dll fail."), std::string::npos);
  EXPECT_FALSE(sys.Main().Of("request").empty());
  // The sync program ends by itself when the main program does.
  const int pid = sys.SyncPid();
  EXPECT_EQ(sys.Main().Quit(), 0);
  EXPECT_TRUE(System::WaitFor([&] { return System::ProcessEnded(pid); }, std::chrono::seconds(30)));
}

// Local to server, table of steps: each runs after the one before and names
// what the server must then hold (bytes, or nothing at the path).
struct LocalStep {
  const char* name;
  std::function<void()> act;
  std::vector<std::pair<std::string, std::optional<std::string>>> expect;
};

void RunLocalSteps(System& sys, const std::vector<LocalStep>& steps) {
  for (const LocalStep& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    for (const auto& [path, bytes] : step.expect)
      EXPECT_TRUE(sys.WaitFor([&] { return sys.ServerContent(path) == bytes; })) << path << "\n" << sys.Diagnostics();
  }
}

// Local to server: a new file, an empty one, a change in place and a save
// through a temporary name reach the server with their bytes.
TEST_F(RoadTest, LocalEditsReachTheServer) {
  ASSERT_NO_FATAL_FAILURE(Up());
  ASSERT_TRUE(WaitForFirstSync()) << sys.Diagnostics();
  const fs::path docs = sys.PersonalRoot() / "Documents";
  RunLocalSteps(sys, {
      {"create", [&] { WriteAll(docs / "new.txt", "created locally\n"); },
       {{"/Documents/new.txt", "created locally\n"}}},
      {"create an empty file", [&] { WriteAll(docs / "empty.txt", ""); }, {{"/Documents/empty.txt", ""}}},
      {"modify in place", [&] { WriteAll(docs / "notes.md", "# Notes\n\nrewritten\n"); },
       {{"/Documents/notes.md", "# Notes\n\nrewritten\n"}}},
      {"save by rename", [&] { WriteAll(docs / "new.txt", "saved again\n", true); },
       {{"/Documents/new.txt", "saved again\n"}}},
  });
  // Nothing else of the demo tree was touched on the way.
  EXPECT_EQ(sys.ServerContent("/readme.txt"), std::string("A small tree for the demo.\n"));
  EXPECT_EQ(sys.ServerContent("/Documents/welcome.txt"), std::string("Welcome to the demo drive.\n"));
  // Every call named the account's resource location (a real service has
  // no route for an empty one).
  for (const auto& call : sys.Drive().Requests()) EXPECT_EQ(call.path.find("/rl//"), std::string::npos) << call.path;
}

// Local to server: a rename or move leaves nothing at the old path, a
// deletion takes the file off the server.
TEST_F(RoadTest, LocalRenamesMovesAndDeletesReachTheServer) {
  qbx::e2e::Options options;
  options.askBeforeDeletes = false;
  ASSERT_NO_FATAL_FAILURE(Up(options));
  ASSERT_TRUE(WaitForFirstSync()) << sys.Diagnostics();
  const fs::path docs = sys.PersonalRoot() / "Documents";
  RunLocalSteps(sys, {
      {"create", [&] { WriteAll(docs / "new.txt", "created locally\n"); },
       {{"/Documents/new.txt", "created locally\n"}}},
      {"rename", [&] { fs::rename(docs / "new.txt", docs / "renamed.txt"); },
       {{"/Documents/new.txt", std::nullopt}, {"/Documents/renamed.txt", "created locally\n"}}},
      {"move across folders", [&] { fs::rename(docs / "renamed.txt", sys.PersonalRoot() / "Pictures" / "moved.txt"); },
       {{"/Documents/renamed.txt", std::nullopt}, {"/Pictures/moved.txt", "created locally\n"}}},
      {"delete", [&] { fs::remove(docs / "welcome.txt"); }, {{"/Documents/welcome.txt", std::nullopt}}},
  });
  EXPECT_EQ(sys.ServerContent("/readme.txt"), std::string("A small tree for the demo.\n"));
}

// Server to local, table of steps as another client makes them: each names
// what the folder must then hold (bytes, or nothing at the path).
struct ServerStep {
  const char* name;
  std::function<bool()> act;
  std::vector<std::pair<fs::path, std::optional<std::string>>> expect;
};

void RunServerSteps(System& sys, const std::vector<ServerStep>& steps) {
  for (const ServerStep& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.act());
    for (const auto& [file, bytes] : step.expect)
      EXPECT_TRUE(sys.WaitFor([&] {
        return bytes ? fs::exists(file) && ReadAll(file) == *bytes : !fs::exists(file);
      })) << file << "\n" << sys.Diagnostics();
  }
}

// Server to local: another client uploads a new file and new bytes over an
// existing one; each arrives in the folder through the push notice the
// stand-in publishes, and is not sent back.
TEST_F(RoadTest, ServerChangesArriveThroughPushNotices) {
  ASSERT_NO_FATAL_FAILURE(Up());
  ASSERT_TRUE(WaitForFirstSync()) << sys.Diagnostics();
  const fs::path docs = sys.PersonalRoot() / "Documents";
  RunServerSteps(sys, {
      {"create", [&] { return sys.UploadAsOtherClient("/Documents", "from-server.txt", "made elsewhere\n", false).has_value(); },
       {{docs / "from-server.txt", "made elsewhere\n"}}},
      {"modify", [&] { return sys.UploadAsOtherClient("/Documents", "notes.md", "changed on the server\n", true).has_value(); },
       {{docs / "notes.md", "changed on the server\n"}}},
  });
  // The server's copies are what the other client sent, not an upload back.
  EXPECT_EQ(sys.ServerContent("/Documents/notes.md"), std::string("changed on the server\n"));
  EXPECT_EQ(sys.ServerContent("/Documents/from-server.txt"), std::string("made elsewhere\n"));
}

// Server to local: another client deletes a file and a folder with what it
// holds; both leave the folder, the rest stays.
TEST_F(RoadTest, ServerDeletesReachTheFolder) {
  ASSERT_NO_FATAL_FAILURE(Up());
  ASSERT_TRUE(WaitForFirstSync()) << sys.Diagnostics();
  const fs::path root = sys.PersonalRoot();
  RunServerSteps(sys, {
      {"delete a file", [&] { return sys.DeleteAsOtherClient("/Documents/notes.md"); },
       {{root / "Documents" / "notes.md", std::nullopt}}},
      {"delete a folder", [&] { return sys.DeleteAsOtherClient("/Pictures"); },
       {{root / "Pictures" / "sample.png", std::nullopt}, {root / "Pictures", std::nullopt}}},
  });
  EXPECT_EQ(ReadAll(root / "Documents" / "welcome.txt"), "Welcome to the demo drive.\n");
  EXPECT_EQ(ReadAll(root / "readme.txt"), "A small tree for the demo.\n");
}

// Local to server: a deleted file and a deleted folder leave the server,
// for a user who told the delete question not to ask again.
TEST_F(RoadTest, LocalDeletesReachTheServer) {
  qbx::e2e::Options options;
  options.askBeforeDeletes = false;
  ASSERT_NO_FATAL_FAILURE(Up(options));
  ASSERT_TRUE(WaitForFirstSync()) << sys.Diagnostics();
  const fs::path root = sys.PersonalRoot();
  // The watcher has taken in the first sync's own writes (a deletion in the
  // same batch is lost: see the road below). The last file written comes in
  // as an add, or as a change when its creation and its bytes fall into one
  // batch (a slow machine).
  ASSERT_TRUE(sys.WaitFor([] {
    const std::string log = qbx::e2e::System::LogText();
    return log.find("FILE_ACTION_ADDED path \\. Personal_Root\\readme.txt") != std::string::npos ||
           log.find("FILE_ACTION_MODIFIED path \\. Personal_Root\\readme.txt") != std::string::npos;
  })) << sys.Diagnostics();
  RunLocalSteps(sys, {
      {"delete a file", [&] { fs::remove(root / "Documents" / "notes.md"); }, {{"/Documents/notes.md", std::nullopt}}},
      {"delete a folder", [&] { fs::remove_all(root / "Pictures"); },
       {{"/Pictures/sample.png", std::nullopt}, {"/Pictures", std::nullopt}}},
  });
  EXPECT_EQ(sys.ServerContent("/Documents/welcome.txt"), std::string("Welcome to the demo drive.\n"));
}

// A file the user deletes right after it came down (before the watcher has
// taken in the engine's own writes) still leaves the server: the engine's
// "added" and the user's "removed" share the watcher's batch, and the
// removal of the engine's own new file is not folded away with it.
TEST_F(RoadTest, ADeletionRightAfterTheDownloadReachesTheServer) {
  qbx::e2e::Options options;
  options.askBeforeDeletes = false;
  ASSERT_NO_FATAL_FAILURE(Up(options));
  ASSERT_TRUE(WaitForFirstSync()) << sys.Diagnostics();
  fs::remove(sys.PersonalRoot() / "Documents" / "notes.md");
  EXPECT_TRUE(sys.WaitFor([&] { return !sys.ServerContent("/Documents/notes.md"); })) << sys.Diagnostics();
}

// Server to local across a broker outage: a change made while the broker is
// down (its notice goes nowhere) still reaches the folder once the broker is
// back on its port and the engine has connected again, by the catch-up its
// reconnect starts.
TEST_F(RoadTest, AServerChangeDuringABrokerOutageArrivesAfterwards) {
  ASSERT_NO_FATAL_FAILURE(Up());
  ASSERT_TRUE(WaitForFirstSync()) << sys.Diagnostics();
  ASSERT_TRUE(sys.Drive().StopBroker());
  ASSERT_TRUE(sys.UploadAsOtherClient("/Documents", "during-outage.txt", "made while the broker was down\n", false));
  ASSERT_TRUE(sys.Drive().RestartBroker()) << sys.Drive().LastError();
  EXPECT_TRUE(sys.WaitForPushSubscribed()) << "the engine did not connect again\n" << sys.Diagnostics();
  const fs::path file = sys.PersonalRoot() / "Documents" / "during-outage.txt";
  EXPECT_TRUE(System::WaitFor([&] { return ReadAll(file) == "made while the broker was down\n"; },
                              std::chrono::seconds(120)))
      << sys.Diagnostics();
}

// A tree of 1,000 files in 10 folders, each file's bytes its own name.
constexpr int kTreeFolders = 10;
constexpr int kTreeFiles = 100;  // per folder
std::string TreeFileName(int folder, int file) { return "f" + std::to_string(folder) + "_" + std::to_string(file) + ".txt"; }

// Down: a tree of 1,000 files on the server reaches the empty folder whole,
// every file with its bytes.
TEST_F(RoadTest, AThousandFileTreeComesDown) {
  Json::Value folders(Json::arrayValue);
  for (int d = 0; d < kTreeFolders; ++d) {
    Json::Value folder;
    folder["name"] = "d" + std::to_string(d);
    for (int f = 0; f < kTreeFiles; ++f) {
      Json::Value file;
      file["name"] = TreeFileName(d, f);
      file["content"] = TreeFileName(d, f);
      folder["children"].append(file);
    }
    folders.append(folder);
  }
  Json::Value tree;
  tree["name"] = "Tree";
  tree["children"] = folders;
  Json::Value seed;
  seed["accounts"][0]["userId"] = "demo";
  seed["accounts"][0]["tree"].append(tree);
  qbx::e2e::Options options;
  options.seedJson = Json::FastWriter().write(seed);
  ASSERT_NO_FATAL_FAILURE(Up(options));
  const fs::path top = sys.PersonalRoot() / "Tree";
  int missing = 0;
  const bool whole = System::WaitFor(
      [&] {
        missing = 0;
        for (int d = 0; d < kTreeFolders; ++d)
          for (int f = 0; f < kTreeFiles; ++f) {
            const fs::path file = top / ("d" + std::to_string(d)) / TreeFileName(d, f);
            if (ReadAll(file) != TreeFileName(d, f)) ++missing;
          }
        return missing == 0;
      },
      std::chrono::seconds(120));
  EXPECT_TRUE(whole) << missing << " files missing or wrong\n" << sys.Diagnostics();
}

// Up: a tree of 1,000 files made in the folder reaches the server whole.
TEST_F(RoadTest, AThousandFileTreeGoesUp) {
  ASSERT_NO_FATAL_FAILURE(Up());
  ASSERT_TRUE(WaitForFirstSync()) << sys.Diagnostics();
  const fs::path top = sys.PersonalRoot() / "Tree";
  for (int d = 0; d < kTreeFolders; ++d) {
    fs::create_directories(top / ("d" + std::to_string(d)));
    for (int f = 0; f < kTreeFiles; ++f) WriteAll(top / ("d" + std::to_string(d)) / TreeFileName(d, f), TreeFileName(d, f));
  }
  int missing = 0;
  const bool whole = System::WaitFor(
      [&] {
        missing = 0;
        for (int d = 0; d < kTreeFolders; ++d)
          for (int f = 0; f < kTreeFiles; ++f)
            if (!sys.KeyOf("/Tree/d" + std::to_string(d) + "/" + TreeFileName(d, f))) ++missing;
        return missing == 0;
      },
      std::chrono::seconds(120));
  EXPECT_TRUE(whole) << missing << " files not on the server\n" << sys.Diagnostics();
  // Their bytes, on a sample of each folder.
  for (int d = 0; d < kTreeFolders; ++d)
    EXPECT_EQ(sys.ServerContent("/Tree/d" + std::to_string(d) + "/" + TreeFileName(d, 7)), TreeFileName(d, 7));
}

// A sync program killed (SIGKILL) in the middle of uploading a tree of 1,000
// files and started again converges: every file on the server with its
// bytes, and none of them twice (no second item for a file whose upload the
// kill cut off).
TEST_F(RoadTest, AKillDuringAThousandFileUploadConvergesAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(Up());
  ASSERT_TRUE(WaitForFirstSync()) << sys.Diagnostics();
  const fs::path top = sys.PersonalRoot() / "Tree";
  for (int d = 0; d < kTreeFolders; ++d) {
    fs::create_directories(top / ("d" + std::to_string(d)));
    for (int f = 0; f < kTreeFiles; ++f) WriteAll(top / ("d" + std::to_string(d)) / TreeFileName(d, f), TreeFileName(d, f));
  }
  const auto onServer = [&] {
    int n = 0;
    for (int d = 0; d < kTreeFolders; ++d)
      if (const auto names = sys.ListAsOtherClient("/Tree/d" + std::to_string(d))) n += static_cast<int>(names->size());
    return n;
  };
  // Some of it is up, not all: the kill falls in the middle.
  int up = 0;
  ASSERT_TRUE(System::WaitFor([&] { return (up = onServer()) >= 50; }, std::chrono::seconds(120))) << sys.Diagnostics();
  ASSERT_TRUE(sys.KillSync());
  const int atKill = onServer();
  RecordProperty("files_up_at_the_kill", atKill);
  ASSERT_TRUE(sys.RestartMain()) << sys.LastError();
  int missing = 0;
  const bool whole = System::WaitFor(
      [&] {
        missing = 0;
        for (int d = 0; d < kTreeFolders; ++d)
          for (int f = 0; f < kTreeFiles; ++f)
            if (sys.ServerContent("/Tree/d" + std::to_string(d) + "/" + TreeFileName(d, f)) != TreeFileName(d, f))
              ++missing;
        return missing == 0;
      },
      std::chrono::seconds(180));
  EXPECT_TRUE(whole) << missing << " files missing or wrong on the server (" << atKill << " were up at the kill)\n"
                     << sys.Diagnostics();
  for (int d = 0; d < kTreeFolders; ++d) {
    const auto names = sys.ListAsOtherClient("/Tree/d" + std::to_string(d));
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), static_cast<size_t>(kTreeFiles)) << "d" << d;
  }
  // Nothing was lost or added in the folder either.
  for (int d = 0; d < kTreeFolders; ++d) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(top / ("d" + std::to_string(d)))) n += e.is_regular_file();
    EXPECT_EQ(n, static_cast<size_t>(kTreeFiles)) << "d" << d;
  }
}

// Server to local: a rename and a move across folders by another client
// reach the folder; nothing stays at the old name.
TEST_F(RoadTest, ServerRenamesAndMovesArriveThroughPushNotices) {
  ASSERT_NO_FATAL_FAILURE(Up());
  ASSERT_TRUE(WaitForFirstSync()) << sys.Diagnostics();
  const fs::path root = sys.PersonalRoot();
  RunServerSteps(sys, {
      {"rename", [&] { return sys.RenameAsOtherClient("/Documents/welcome.txt", "renamed.txt"); },
       {{root / "Documents" / "welcome.txt", std::nullopt},
        {root / "Documents" / "renamed.txt", "Welcome to the demo drive.\n"}}},
      {"move across folders", [&] { return sys.MoveAsOtherClient("/Documents/renamed.txt", "/Pictures"); },
       {{root / "Documents" / "renamed.txt", std::nullopt},
        {root / "Pictures" / "renamed.txt", "Welcome to the demo drive.\n"}}},
  });
}

}  // namespace
