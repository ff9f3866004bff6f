// The two roads as a user meets them, every process real: the stand-in main
// program signs in and starts the sync program over the engine on a real
// folder; a local edit reaches the server, a change another client makes on
// the server reaches the folder through a push notice.
#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e2e_kit.h"
#include "plat/desktop.h"
#include "plat/settings.h"

namespace {

namespace fs = std::filesystem;
using qbx::e2e::ReadAll;
using qbx::e2e::System;
using qbx::e2e::WriteAll;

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

// The engine's row of a server path ("/Documents/a.txt" is booked as
// "/. personal_root/documents/a.txt").
std::string RowPath(const std::string& serverPath) {
  std::string row = "/. personal_root" + serverPath;
  for (char& c : row) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return row;
}

// Seconds since 1970 of a local file's last write; -1 when it cannot be read.
int64_t LocalWriteSeconds(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : -1;
}

// What the database must say once a step has reached the server: a file
// the server holds has its row, in sync (the overlay's mark 0), with the
// file's size, the server item's key and the local file's time (to the
// second), and every folder above it is in sync too; a path the server no
// longer holds has no row, file or folder. Empty when it does, else what
// differs.
std::string RowsDiffer(System& sys, const fs::path& personalRoot,
                       const std::vector<std::pair<std::string, std::optional<std::string>>>& expect) {
  std::string error;
  const std::optional<qbx::e2e::Booked> booked = System::ReadBooked(&error);
  if (!booked) return "the database cannot be read: " + error;
  std::map<std::string, const qbx::e2e::BookedRow*> rows;
  for (const qbx::e2e::BookedRow& r : booked->rows) rows[r.path] = &r;
  std::string differs;
  for (const auto& [path, bytes] : expect) {
    const auto it = rows.find(RowPath(path));
    if (!bytes) {
      if (it != rows.end()) differs += path + ": a row (state " + std::to_string(it->second->state) + ") is left\n";
      continue;
    }
    if (it == rows.end()) {
      differs += path + ": no row\n";
      continue;
    }
    const qbx::e2e::BookedRow& r = *it->second;
    const std::optional<std::string> key = sys.KeyOf(path);
    const int64_t seconds = r.time / 10000000 - 11644473600;
    const int64_t local = LocalWriteSeconds(personalRoot / path.substr(1));
    if (r.folder || r.state != 0 || r.size != static_cast<int64_t>(bytes->size()) || !key || r.key != *key ||
        seconds != local)
      differs += path + ": folder " + std::to_string(r.folder) + ", state " + std::to_string(r.state) + ", size " +
                 std::to_string(r.size) + " (the file's " + std::to_string(bytes->size()) + "), key " + r.key +
                 " (the server's " + key.value_or("none") + "), time " + std::to_string(seconds) +
                 " s (the file's " + std::to_string(local) + " s)\n";
    for (std::string up = path.substr(0, path.rfind('/')); !up.empty(); up = up.substr(0, up.rfind('/'))) {
      const auto folder = rows.find(RowPath(up));
      if (folder == rows.end() || !folder->second->folder || folder->second->state != 0)
        differs += up + ": the folder's row is " +
                   (folder == rows.end() ? std::string("missing")
                                         : "state " + std::to_string(folder->second->state)) + "\n";
    }
  }
  return differs;
}

void RunLocalSteps(System& sys, const std::vector<LocalStep>& steps) {
  for (const LocalStep& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    for (const auto& [path, bytes] : step.expect)
      EXPECT_TRUE(sys.WaitFor([&] { return sys.ServerContent(path) == bytes; })) << path << "\n" << sys.Diagnostics();
    // The rows follow the server's answer.
    std::string differs;
    EXPECT_TRUE(sys.WaitFor([&] { return (differs = RowsDiffer(sys, sys.PersonalRoot(), step.expect)).empty(); }))
        << differs;
  }
}

// Local to server: a new file, an empty one, a change in place and a save
// through a temporary name reach the server with their bytes, and the
// engine books each as the overlay shows it (the rows above).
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

// The engine's notices of a sync as the main program and the shell hear
// them, for an account whose drive takes files of 100 bytes at most: the
// first sync's transfer lists (main code 19) and its states, syncing (3)
// then idle (4); an upload's result tells the shell of the item; a file the
// server refuses fails: main code 21, and the state of new failures (5)
// once the engine is idle again.
TEST_F(RoadTest, TheEnginesNoticesReachTheMainProgramAndTheShell) {
  Json::Value seed;
  seed["accounts"][0]["userId"] = "lim";
  seed["accounts"][0]["fileMaxSize"] = 100;
  seed["accounts"][0]["tree"][0]["name"] = "Docs";
  seed["accounts"][0]["tree"][0]["children"][0]["name"] = "small.txt";
  seed["accounts"][0]["tree"][0]["children"][0]["content"] = "small\n";
  qbx::e2e::Options options;
  options.account = "lim";
  options.syncFolder = "C:\\Users\\lim\\TEVRIN OLBRIX Drive";
  options.seedJson = Json::FastWriter().write(seed);
  options.beforeMainProgram = [](System&, std::string*) {
    plat::SetMachineSetting("desktop.record", "1");
    return true;
  };
  ASSERT_NO_FATAL_FAILURE(Up(options));
  ASSERT_TRUE(sys.WaitFor([&] { return ReadAll(sys.PersonalRoot() / "Docs" / "small.txt") == "small\n"; }))
      << sys.Diagnostics();
  auto states = [&] {
    std::vector<uint32_t> all;
    for (const Json::Value& e : sys.Main().CopyData(17)) all.push_back(e["cbData"].asUInt());
    return all;
  };
  EXPECT_TRUE(sys.WaitFor([&] {
    const std::vector<uint32_t> all = states();
    const auto syncing = std::find(all.begin(), all.end(), 3u);
    return syncing != all.end() && std::find(syncing, all.end(), 4u) != all.end();
  })) << sys.Diagnostics();
  EXPECT_FALSE(sys.Main().CopyData(19).empty());

  WriteAll(sys.PersonalRoot() / "Docs" / "noticed.txt", "noticed\n");
  ASSERT_TRUE(sys.WaitFor([&] { return sys.ServerContent("/Docs/noticed.txt") == std::string("noticed\n"); }))
      << sys.Diagnostics();
  EXPECT_TRUE(sys.WaitFor([] {
    for (const std::u16string& action : plat::desktop::RecordedActions())
      if (action.starts_with(u"notify 0x2000 ") && action.ends_with(u"\\noticed.txt")) return true;
    return false;
  }));

  const size_t failedBefore = sys.Main().CopyData(21).size();
  WriteAll(sys.PersonalRoot() / "Docs" / "large.txt", std::string(200, 'x'));
  EXPECT_TRUE(sys.WaitFor([&] { return sys.Main().CopyData(21).size() > failedBefore; })) << sys.Diagnostics();
  EXPECT_TRUE(sys.WaitFor([&] {
    const std::vector<uint32_t> all = states();
    return !all.empty() && all.back() == 5u;
  })) << sys.Diagnostics();
}

// Local to server: a change in place keeps the item, a rename carries it
// (the same server item, nothing left at the old name), a move across
// folders and a deletion reach the server; after each, the rows as above.
TEST_F(RoadTest, LocalRenamesMovesAndDeletesReachTheServer) {
  qbx::e2e::Options options;
  options.askBeforeDeletes = false;
  ASSERT_NO_FATAL_FAILURE(Up(options));
  ASSERT_TRUE(WaitForFirstSync()) << sys.Diagnostics();
  const fs::path docs = sys.PersonalRoot() / "Documents";
  const std::string bytes = "created locally, then changed\n";
  RunLocalSteps(sys, {
      {"create", [&] { WriteAll(docs / "new.txt", "created locally\n"); },
       {{"/Documents/new.txt", "created locally\n"}}},
      {"modify", [&] { WriteAll(docs / "new.txt", bytes); }, {{"/Documents/new.txt", bytes}}},
  });
  const std::optional<std::string> key = sys.KeyOf("/Documents/new.txt");
  ASSERT_TRUE(key);
  RunLocalSteps(sys, {
      {"rename", [&] { fs::rename(docs / "new.txt", docs / "renamed.txt"); },
       {{"/Documents/new.txt", std::nullopt}, {"/Documents/renamed.txt", bytes}}},
  });
  EXPECT_EQ(sys.KeyOf("/Documents/renamed.txt"), key) << "the rename was carried as a new item";
  RunLocalSteps(sys, {
      {"move across folders", [&] { fs::rename(docs / "renamed.txt", sys.PersonalRoot() / "Pictures" / "moved.txt"); },
       {{"/Documents/renamed.txt", std::nullopt}, {"/Pictures/moved.txt", bytes}}},
      {"delete", [&] { fs::remove(docs / "welcome.txt"); }, {{"/Documents/welcome.txt", std::nullopt}}},
  });
  EXPECT_EQ(sys.ServerContent("/readme.txt"), std::string("A small tree for the demo.\n"));
}

// Local to server: a file moved to another folder stays the same server
// item (its key, and so its links and history), as a rename does.
TEST_F(RoadTest, ALocalMoveAcrossFoldersKeepsTheServerItem) {
  qbx::e2e::Options options;
  options.askBeforeDeletes = false;  // the move's removal half is not put to the user
  ASSERT_NO_FATAL_FAILURE(Up(options));
  ASSERT_TRUE(WaitForFirstSync()) << sys.Diagnostics();
  const fs::path docs = sys.PersonalRoot() / "Documents";
  RunLocalSteps(sys, {{"create", [&] { WriteAll(docs / "new.txt", "to be moved\n"); },
                       {{"/Documents/new.txt", "to be moved\n"}}}});
  const std::optional<std::string> key = sys.KeyOf("/Documents/new.txt");
  ASSERT_TRUE(key);
  RunLocalSteps(sys, {{"move across folders",
                       [&] { fs::rename(docs / "new.txt", sys.PersonalRoot() / "Pictures" / "moved.txt"); },
                       {{"/Documents/new.txt", std::nullopt}, {"/Pictures/moved.txt", "to be moved\n"}}}});
  EXPECT_EQ(sys.KeyOf("/Pictures/moved.txt"), key) << "the move was carried as a new item";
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
  // Every file's bytes, and nothing more below the tree.
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
  ASSERT_TRUE(sys.ServerTree(&files, &folders));
  size_t below = 0, wrong = 0;
  for (const auto& [path, bytes] : files) {
    if (path.rfind("/Tree/", 0) != 0) continue;
    ++below;
    if (bytes != fs::path(path).filename().string()) ++wrong;
  }
  EXPECT_EQ(below, static_cast<size_t>(kTreeFolders * kTreeFiles));
  EXPECT_EQ(wrong, 0u);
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
