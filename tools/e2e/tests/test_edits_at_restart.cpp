// Edits the user makes here while the sync program is starting again after
// a crash (SIGKILL): its watcher is already up and its start's build reads
// the database, the disk and the server's update list. Each edit reaches
// the server and stands on both sides; nothing comes back at the old place
// and no older version comes down over it. Every process real.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_kit.h"

namespace {

namespace fs = std::filesystem;
using qbx::e2e::Lower;
using qbx::e2e::ReadAll;
using qbx::e2e::System;
using qbx::e2e::WriteAll;


size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The edits of one start, each on a file of its own, below the account's
// own drive: the server's "/x" is the disk's PersonalRoot() / "x".
enum class Edit { kRename, kMove, kSave, kEditorSave, kDelete };
struct Case {
  Edit edit;
  bool down;         // another client's file, brought down here (a placeholder)
  std::string from;  // the synced file
  std::string to;    // where it is after the edit (empty: deleted)
  std::string before, after;
};
const char* NameOf(Edit e) {
  switch (e) {
    case Edit::kRename: return "rename";
    case Edit::kMove: return "move";
    case Edit::kSave: return "save in place";
    case Edit::kEditorSave: return "editor's save (a new file renamed over it)";
    case Edit::kDelete: return "delete";
  }
  return "?";
}

class EditsAtRestartTest : public ::testing::Test {
 protected:
  void Up() {
    qbx::e2e::Options options;
    options.askBeforeDeletes = false;
    options.answerDialogs = true;
    // The delete question a deletion may still bring is answered with the
    // deletion, the conflict question with the user's newer file.
    options.dialogRules = {"click:2 Cancel to delete", "click:1042 Overwrite with the newer file"};
    options.restartMainArgs = {"--settings", "none"};
    // Nothing kept on the device: the restart waits at no gate of its own,
    // so that the edits can follow the start closely.
    options.keepOnDevice = false;
    ASSERT_TRUE(sys.Start(options)) << sys.LastError();
    ASSERT_TRUE(sys.WaitForPushSubscribed()) << sys.Diagnostics();
    ASSERT_TRUE(sys.WaitForFolderApplied()) << sys.Diagnostics();
    fs::create_directories(sys.PersonalRoot() / "Into");
  }

  // The row of `path` ("/a.txt") in the database, if any.
  static std::optional<qbx::e2e::BookedRow> RowOf(const std::string& path) {
    const auto booked = System::ReadBooked();
    if (!booked) return std::nullopt;
    for (const auto& row : booked->rows)
      if (row.path == "/. personal_root" + Lower(path)) return row;
    return std::nullopt;
  }

  // The files of one start, synced before the kill: each edit on a file
  // written here and on one another client wrote (here a placeholder).
  std::vector<Case> Prepare(int round) {
    const std::string n = std::to_string(round);
    std::vector<Case> cases;
    for (const bool down : {false, true}) {
      const std::string d = down ? "-d" : "";
      cases.push_back({Edit::kRename, down, "ren" + n + d + ".txt", "ren" + n + d + "-renamed.txt", "", ""});
      cases.push_back({Edit::kMove, down, "mov" + n + d + ".txt", "Into/mov" + n + d + ".txt", "", ""});
      cases.push_back({Edit::kSave, down, "sav" + n + d + ".txt", "sav" + n + d + ".txt", "", ""});
      cases.push_back({Edit::kEditorSave, down, "eds" + n + d + ".txt", "eds" + n + d + ".txt", "", ""});
      cases.push_back({Edit::kDelete, down, "del" + n + d + ".txt", "", "", ""});
    }
    for (Case& c : cases) {
      c.before = "before the crash, " + c.from + " of round " + n + "\n";
      const bool save = c.edit == Edit::kSave || c.edit == Edit::kEditorSave;
      c.after = save ? "saved at the restart, " + c.from + ", a longer text than before\n" : c.before;
      if (c.down) {
        EXPECT_TRUE(sys.UploadAsOtherClient("/", c.from, c.before, false)) << c.from;
      } else {
        WriteAll(sys.PersonalRoot() / c.from, c.before);
      }
    }
    return cases;
  }

  bool Synced(const std::vector<Case>& cases) {
    return sys.WaitFor([&] {
      for (const Case& c : cases) {
        if (sys.ServerContent("/" + c.from) != c.before) return false;
        const auto row = RowOf("/" + c.from);
        if (!row || row->state != 0) return false;
        if (!fs::exists(sys.PersonalRoot() / c.from)) return false;
      }
      return true;
    });
  }

  void Apply(const Case& c) {
    const fs::path root = sys.PersonalRoot();
    switch (c.edit) {
      case Edit::kRename:
      case Edit::kMove: fs::rename(root / c.from, root / c.to); break;
      case Edit::kSave: WriteAll(root / c.from, c.after); break;
      case Edit::kEditorSave:
        WriteAll(root / ("." + c.from + ".~save"), c.after);
        fs::rename(root / ("." + c.from + ".~save"), root / c.from);
        break;
      case Edit::kDelete: fs::remove(root / c.from); break;
    }
  }

  // What differs from the edit standing on both sides; empty when it stands.
  // A placeholder left as one (renamed or moved) is read through the
  // placeholder layer only in the last look (`read`), as a program would:
  // until then its size tells.
  std::string Differs(const Case& c, bool read = false) {
    const fs::path root = sys.PersonalRoot();
    std::string out;
    if (c.to != c.from) {
      if (fs::exists(root / c.from)) out += " back here at " + c.from + ";";
      if (sys.KeyOf("/" + c.from)) out += " still on the server at " + c.from + ";";
    }
    if (!c.to.empty()) {
      const bool placeholder = c.down && c.to != c.from;
      if (placeholder && read) {
        std::string windows = qbx::e2e::Options().syncFolder + "\\. Personal_Root\\" + c.to;
        for (char& ch : windows)
          if (ch == '/') ch = '\\';
        const auto size = sys.ReadAsAProgram(windows);
        if (size != c.after.size()) out += " a program reads " + std::to_string(size.value_or(0)) + " bytes of " + c.to + ";";
      }
      std::error_code ec;
      if (placeholder && !read) {
        const auto size = fs::file_size(root / c.to, ec);
        if (ec || size != c.after.size()) out += " here " + c.to + " is missing or of another size;";
      } else {
        const std::string here = ReadAll(root / c.to);
        if (here != c.after) out += " here " + c.to + " holds \"" + here + "\";";
      }
      const auto there = sys.ServerContent("/" + c.to);
      if (there != c.after) out += " the server's " + c.to + " holds \"" + there.value_or("(nothing)") + "\";";
    }
    return out;
  }

  // The database books the outcome: the new path in sync, nothing at the
  // old one (a save keeps its path).
  static bool BookedSettled(const Case& c) {
    if (c.to != c.from && RowOf("/" + c.from)) return false;
    if (c.to.empty()) return true;
    const auto row = RowOf("/" + c.to);
    return row && row->state == 0 && row->size == static_cast<int64_t>(c.after.size());
  }

  System sys;
};

// Where the start's build is when the edits land: running free (the edits
// `delayMs` after the main program told the sync program's start, its
// watcher perhaps not up yet, or after its watcher started), or held at one of its asks of the
// server (the disk is listed by then), the hold let go right after the
// edits or once the watcher has told them (its quiet window is a second).
enum class Phase { kStarted, kFree, kUpdateList, kFolderList };
struct Round {
  Phase phase;
  int delayMs;     // after the watcher's start, or after the hold began
  int releaseMs;   // how long the hold stays after the edits
  bool unsettled;  // each file written again just before the kill: never uploaded
};
const char* NameOf(Phase p) {
  switch (p) {
    case Phase::kStarted: return "once the sync program's start is told";
    case Phase::kFree: return "running free";
    case Phase::kUpdateList: return "held at the server's update list";
    case Phase::kFolderList: return "held at a folder's server listing";
  }
  return "?";
}
const char* RouteOf(Phase p) { return p == Phase::kUpdateList ? "cmdGetSyncUpdateList" : "resourceListRequest"; }

// The rounds of one seed (T_SEED replays another): every phase, the delays
// drawn over the first second.
std::vector<Round> RoundsOf(uint32_t seed) {
  std::mt19937 draw(seed);
  std::vector<Round> rounds;
  for (Phase p : {Phase::kStarted, Phase::kFree, Phase::kFree, Phase::kUpdateList, Phase::kFolderList}) {
    Round r{p, static_cast<int>(draw() % 1001), 0, false};
    if (p == Phase::kStarted) r.delayMs %= 300;
    if (p == Phase::kUpdateList || p == Phase::kFolderList) {
      r.delayMs %= 200;
      r.releaseMs = draw() % 2 ? 1500 : 0;
    }
    rounds.push_back(r);
    r.unsettled = true;
    r.delayMs = static_cast<int>(draw() % (p == Phase::kFree ? 1001 : p == Phase::kStarted ? 300 : 200));
    rounds.push_back(r);
  }
  std::shuffle(rounds.begin(), rounds.end(), draw);
  return rounds;
}

// Kills the sync program, starts it again and makes the edits while its
// start's build runs; then waits for the sides to agree and checks each
// edit stands and nothing came back.
TEST_F(EditsAtRestartTest, EditsRightAfterARestartStandOnBothSides) {
  uint32_t seed = 20261221;
  if (const char* s = std::getenv("T_SEED")) seed = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  std::cerr << "seed " << seed << " (T_SEED replays it)\n";
  ASSERT_NO_FATAL_FAILURE(Up());
  int round = 0;
  for (const Round& r : RoundsOf(seed)) {
    ++round;
    const std::string what = std::string("round ") + std::to_string(round) + ": edits " + NameOf(r.phase) + ", " +
                             std::to_string(r.delayMs) + " ms in, let go " + std::to_string(r.releaseMs) +
                             " ms after" + (r.unsettled ? ", the files' last writes not yet uploaded" : "") +
                             " (seed " + std::to_string(seed) + ")";
    SCOPED_TRACE(what);
    std::vector<Case> cases = Prepare(round);
    ASSERT_TRUE(Synced(cases)) << sys.Diagnostics();
    if (r.unsettled) {
      // The crash comes within the watcher's quiet window: the engine has
      // not heard of these writes, the restart's build finds them.
      for (Case& c : cases) {
        c.before = "written just before the crash, " + c.from + " of round " + std::to_string(round) + "\n";
        if (c.edit != Edit::kSave && c.edit != Edit::kEditorSave) c.after = c.before;
        WriteAll(sys.PersonalRoot() / c.from, c.before);
      }
    }

    ASSERT_TRUE(sys.KillSync());
    const bool held = r.phase == Phase::kUpdateList || r.phase == Phase::kFolderList;
    if (held) {
      ASSERT_TRUE(sys.Drive().AddGate({"", "", RouteOf(r.phase), 1}));
    }
    const size_t starts = Count(System::LogText(), "Start dir watcher");
    std::atomic<bool> back{false};
    std::atomic<bool> told{false};
    std::thread restart([&] {
      back = sys.RestartMain();
      told = true;
    });
    const bool reached =
        r.phase == Phase::kStarted ? System::WaitFor([&] { return told.load(); }, std::chrono::seconds(120))
        : held ? sys.Drive().WaitHeld(1, 60000)
             : System::WaitFor([&] { return Count(System::LogText(), "Start dir watcher") > starts; },
                               std::chrono::seconds(60));
    if (reached) {
      std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
      for (const Case& c : cases) Apply(c);
      std::this_thread::sleep_for(std::chrono::milliseconds(r.releaseMs));
    }
    if (held) sys.Drive().OpenGates();
    restart.join();
    ASSERT_TRUE(back) << sys.LastError();
    ASSERT_TRUE(reached) << (held ? "the build did not ask the server as awaited\n" : "") << sys.Diagnostics();

    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(NameOf(c.edit)) + " of " + c.from);
      std::string differs;
      EXPECT_TRUE(sys.WaitFor([&] { return (differs = Differs(c)).empty() && BookedSettled(c); }))
          << differs << "\n"
          << sys.Diagnostics();
    }
    // Settled: once the engine has booked every outcome, nothing comes back
    // later (a job of the start still queued would show by now).
    for (const Case& c : cases) EXPECT_EQ(Differs(c, true), "") << NameOf(c.edit) << " of " << c.from;
    if (HasFailure()) {
      std::cerr << what << ": logs kept in " << sys.KeepLogs("edits-at-restart-" + std::to_string(round)) << "\n";
      return;
    }
  }
}


// Right after a restart, the server not answering its renames (the
// connection cut as the request goes): a file written into a folder and
// the folder renamed within one batch of the watcher. The folder's rename
// is owed to the server, and what changed inside it is read again at its
// new place; read from the server before the owed rename reached it, the
// folder stood there for one the server lacks. Once the server answers,
// the folder stands renamed on both sides, its files inside, nothing back
// under the old name.
TEST_F(EditsAtRestartTest, AFolderRenamedWhileItsRenameIsNotAnsweredStandsAtItsNewName) {
  ASSERT_NO_FATAL_FAILURE(Up());
  const fs::path root = sys.PersonalRoot();
  fs::create_directories(root / "Box");
  WriteAll(root / "Box" / "a.txt", "first a.txt\n");
  WriteAll(root / "Box" / "b.txt", "first b.txt\n");
  ASSERT_TRUE(sys.WaitFor([&] {
    return sys.ServerContent("/Box/a.txt") == std::string("first a.txt\n") &&
           sys.ServerContent("/Box/b.txt") == std::string("first b.txt\n") && RowOf("/Box/a.txt") &&
           RowOf("/Box/b.txt") && RowOf("/Box/a.txt")->state == 0 && RowOf("/Box/b.txt")->state == 0;
  })) << sys.Diagnostics();
  const auto key = sys.KeyOf("/Box");
  ASSERT_TRUE(key);

  ASSERT_TRUE(sys.KillSync());
  ASSERT_TRUE(sys.RestartMain()) << sys.LastError();
  qbx::drivetest::Fault cut;
  cut.route = "renameRequest";
  cut.close = true;
  ASSERT_TRUE(sys.Drive().SetFault(cut));
  WriteAll(root / "Box" / "c.txt", "new c.txt\n");
  fs::rename(root / "Box", root / "Box2");
  ASSERT_TRUE(sys.WaitForLog("the server did not answer the move; sent again once it answers")) << sys.Diagnostics();
  // The other requests are answered meanwhile, the renames not for two
  // paces of the engine's tries (3 s each): what the folder holds is read
  // again, and the engine tries the owed rename again and again.
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  ASSERT_TRUE(sys.Drive().ClearFaults());

  const auto stands = [&] {
    std::string out;
    if (fs::exists(root / "Box")) out += " Box back here;";
    if (sys.KeyOf("/Box")) out += " /Box still or again on the server;";
    if (sys.KeyOf("/Box2") != key) out += " /Box2 on the server is not the folder renamed;";
    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"a.txt", "first a.txt\n"},
                                      {"b.txt", "first b.txt\n"},
                                      {"c.txt", "new c.txt\n"}}) {
      if (ReadAll(root / "Box2" / name) != bytes) out += " here Box2/" + name + " differs;";
      if (sys.ServerContent("/Box2/" + name) != bytes) out += " the server's /Box2/" + name + " differs;";
    }
    return out;
  };
  std::string differs;
  EXPECT_TRUE(sys.WaitFor([&] { return (differs = stands()).empty(); })) << differs << "\n" << sys.Diagnostics();
  // Settled: nothing comes back later (a reload still queued would show by now).
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(stands(), "");
  if (HasFailure()) std::cerr << "logs kept in " << sys.KeepLogs("folder-rename-unanswered") << "\n";
}

}  // namespace
