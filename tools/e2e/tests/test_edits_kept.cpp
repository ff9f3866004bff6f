// A user's edits of a file another client keeps changing, every process
// real: each round another client uploads a new version of one file, and
// the user, a seeded moment before or after (while the engine brings that
// version down, or just after), writes the file or deletes it. Once both sides
// agree again, the user's write is somewhere: the file, a backup copy beside
// it, or the server; and a deletion that came after the download left the
// server as well.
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
using qbx::e2e::WriteAll;

constexpr char kName[] = "race.md";

std::string NowStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  return text;
}

std::string Content(const char* who, int round, std::mt19937_64& rng) {
  std::string text = std::string(who) + " " + std::to_string(round) + " " + std::to_string(rng()) + "\n";
  const size_t size = 64 + rng() % 4000;
  while (text.size() < size) text += static_cast<char>('a' + rng() % 26);
  return text;
}

// The user's content of a round, of another size than the other client's:
// two versions of one size written within the same second are one version
// to the engine (it compares sizes and times to the second), so a save of
// the other version's size just after it would go unseen by design.
std::string MineBeside(const std::string& theirs, int round, std::mt19937_64& rng) {
  std::string mine = Content("mine", round, rng);
  if (mine.size() == theirs.size()) mine += '\n';
  return mine;
}

// The files of /Documents on each side (name -> bytes); a local copy named
// as a backup of the file may be local only.
struct Sides {
  std::map<std::string, std::string> local, server;
  bool Agree() const {
    for (const auto& [name, bytes] : local) {
      auto it = server.find(name);
      if (it == server.end() ? name == kName || name.find(kName) == std::string::npos : it->second != bytes)
        return false;
    }
    for (const auto& [name, bytes] : server)
      if (!local.count(name)) return false;
    return true;
  }
  // Each side's names with their sizes, and what differs.
  std::string Describe() const {
    std::string text;
    for (const auto* side : {&local, &server}) {
      text += side == &local ? "local:" : "server:";
      for (const auto& [name, bytes] : *side) text += " " + name + " (" + std::to_string(bytes.size()) + ")";
      text += "\n";
    }
    for (const auto& [name, bytes] : local) {
      auto it = server.find(name);
      if (it == server.end())
        text += "only local: " + name + "\n";
      else if (it->second != bytes)
        text += "differs: " + name + " (local " + std::to_string(bytes.size()) + ", server " +
                std::to_string(it->second.size()) + ")\n";
    }
    for (const auto& [name, bytes] : server)
      if (!local.count(name)) text += "only on the server: " + name + "\n";
    return text;
  }
  bool Holds(const std::string& bytes) const {
    for (const auto* side : {&local, &server})
      for (const auto& [name, b] : *side)
        if (b == bytes && name.find(kName) != std::string::npos) return true;
    return false;
  }
};

bool Read(System& sys, Sides* sides) {
  sides->local.clear();
  sides->server.clear();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sys.PersonalRoot() / "Documents", ec))
    if (entry.is_regular_file(ec)) sides->local[entry.path().filename().string()] = ReadAll(entry.path());
  if (ec) return false;
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
  if (!sys.ServerTree(&files, &folders)) return false;
  const std::string prefix = "/Documents/";
  for (const auto& [path, bytes] : files)
    if (path.rfind(prefix, 0) == 0 && path.find('/', prefix.size()) == std::string::npos)
      sides->server[path.substr(prefix.size())] = bytes;
  return true;
}

// Both sides agree three reads in a row.
bool WaitForQuiet(System& sys, Sides* sides) {
  int inARow = 0;
  return System::WaitFor(
      [&] {
        inARow = Read(sys, sides) && sides->Agree() ? inARow + 1 : 0;
        if (inARow < 3) std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return inARow >= 3;
      },
      std::chrono::seconds(90));
}

// The run's seed: QBX_EDITS_SEED, else `fallback`; printed.
uint64_t SeedFromEnv(uint64_t fallback) {
  const char* seedText = std::getenv("QBX_EDITS_SEED");
  const uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : fallback;
  std::cout << "seed " << seed << " (QBX_EDITS_SEED)\n";
  return seed;
}

// The system up, deletions carried without a question, the folder applied.
void StartWithoutDeleteQuestions(System& sys) {
  qbx::e2e::Options options;
  options.askBeforeDeletes = false;
  ASSERT_TRUE(sys.Start(options)) << sys.LastError();
  ASSERT_TRUE(sys.WaitForPushSubscribed()) << sys.Diagnostics();
  ASSERT_TRUE(sys.WaitForFolderApplied()) << sys.Diagnostics();
}

TEST(EditsKept, AUsersWritesAndDeletesBesideAnotherClientsVersions) {
  std::mt19937_64 rng(SeedFromEnv(4));
  System sys;
  ASSERT_NO_FATAL_FAILURE(StartWithoutDeleteQuestions(sys));
  const fs::path file = sys.PersonalRoot() / "Documents" / kName;
  ASSERT_TRUE(sys.WaitFor([&] {
    return ReadAll(sys.PersonalRoot() / "Documents" / "welcome.txt") == "Welcome to the demo drive.\n";
  })) << sys.Diagnostics();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  for (int round = 0; round < 8 && std::chrono::steady_clock::now() < deadline; ++round) {
    const bool deletes = rng() % 10 < 3;
    // A write comes first (its event still in the watcher's batch when the
    // other version arrives) or last; a deletion follows the download.
    const bool userFirst = !deletes && rng() % 3 != 0;
    const int delayMs = static_cast<int>(rng() % (userFirst ? 900 : 1500));
    const bool atomically = rng() % 2 == 0;
    SCOPED_TRACE("round " + std::to_string(round) + (deletes ? ": delete" : ": write") +
                 (userFirst ? " before" : " after") + " the upload, " + std::to_string(delayMs) + " ms apart");
    const std::string theirs = Content("other", round, rng);
    const std::string mine = MineBeside(theirs, round, rng);
    bool existed = false;
    const auto act = [&] {
      existed = fs::exists(file);
      if (deletes) {
        std::error_code ec;
        fs::remove(file, ec);
      } else {
        WriteAll(file, mine, atomically);
      }
    };
    // The race: the user acts while the engine hears of the new version
    // and brings it down.
    if (userFirst) act();
    if (userFirst) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ASSERT_TRUE(sys.UploadAsOtherClient("/Documents", kName, theirs, true, NowStamp())) << sys.Diagnostics();
    if (!userFirst) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (!userFirst) act();
    Sides sides;
    if (!WaitForQuiet(sys, &sides)) {
      FAIL() << "the two sides never agreed\n"
             << sides.Describe() << "logs kept in " << sys.KeepLogs("edits-kept").string() << "\n"
             << sys.Diagnostics();
    }
    if (!deletes) {
      EXPECT_TRUE(sides.Holds(mine)) << "the user's write (" << mine.size() << " bytes) is nowhere\n"
                                     << sides.Describe() << "logs kept in " << sys.KeepLogs("edits-kept").string()
                                     << "\n"
                                     << sys.Diagnostics();
    } else if (existed && !fs::exists(file)) {
      EXPECT_FALSE(sides.server.count(kName)) << "the deletion did not reach the server";
    }
    // Nothing else of the folder was touched.
    EXPECT_EQ(sides.server["welcome.txt"], "Welcome to the demo drive.\n");
  }
}

// Many saves just after another client's version, the file new on both
// sides or synced before, saved in place or atomically: a save that comes
// while the engine brings the other version down (its fetch under way, or
// just before the placeholder takes it) is kept and reaches the server; a
// save in place just before the download is kept as a backup copy, and the
// file gets the server's version whole.
TEST(EditsKept, SavesJustAfterAnotherClientsVersions) {
  std::mt19937_64 rng(SeedFromEnv(101));
  System sys;
  ASSERT_NO_FATAL_FAILURE(StartWithoutDeleteQuestions(sys));
  const fs::path docs = sys.PersonalRoot() / "Documents";
  const fs::path file = docs / kName;
  ASSERT_TRUE(sys.WaitFor([&] { return ReadAll(docs / "welcome.txt") == "Welcome to the demo drive.\n"; }))
      << sys.Diagnostics();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(6);
  for (int round = 0; round < 40 && std::chrono::steady_clock::now() < deadline; ++round) {
    const int delayMs = static_cast<int>(rng() % 40);
    const bool atomically = round % 4 == 3;
    const bool fresh = round % 4 < 2;  // the file gone from both sides first
    SCOPED_TRACE("round " + std::to_string(round) + ": a save " + std::to_string(delayMs) + " ms after the upload" +
                 (atomically ? ", atomically" : ", in place") + (fresh ? ", a new file" : ""));
    const std::string theirs = Content("other", round, rng);
    const std::string mine = MineBeside(theirs, round, rng);
    Sides sides;
    if (fresh) {
      std::error_code ec;
      fs::remove(file, ec);
      ASSERT_TRUE(WaitForQuiet(sys, &sides)) << sides.Describe();
    }
    ASSERT_TRUE(sys.UploadAsOtherClient("/Documents", kName, theirs, true, NowStamp())) << sys.Diagnostics();
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    WriteAll(file, mine, atomically);
    if (!WaitForQuiet(sys, &sides)) {
      // The one outcome the README names as lost: a save in place whose
      // truncation lands between the placeholder layer's last look at the
      // file and the new size it sets for the other version. The save's
      // bytes then stand padded with zeros to that size, which with the
      // other version's second passes for it, so the sides never agree. It
      // is told, and the file goes from both sides so that the next round
      // starts clean; any other outcome fails.
      const auto local = sides.local.find(kName);
      const bool padded = !atomically && theirs.size() > mine.size() && local != sides.local.end() &&
                          local->second == mine + std::string(theirs.size() - mine.size(), '\0');
      if (!padded)
        FAIL() << "the two sides never agreed\n" << sides.Describe() << "logs kept in " << sys.KeepLogs("saves").string();
      std::cout << "round " << round << ": a save in place padded to the other version's size by the layer's new size "
                << "(" << mine.size() << " bytes to " << theirs.size() << "), the class the README names\n";
      for (const auto& [name, bytes] : sides.local)
        if (name.find(kName) != std::string::npos) {
          std::error_code ec;
          fs::remove(docs / name, ec);
        }
      ASSERT_TRUE(WaitForQuiet(sys, &sides)) << "the padded file's removal never reached both sides\n"
                                             << sides.Describe();
      continue;
    }
    EXPECT_TRUE(sides.Holds(mine)) << "the user's save (" << mine.size() << " bytes) is nowhere\n"
                                   << sides.Describe() << "logs kept in " << sys.KeepLogs("saves").string();
    // The backup copies go (both sides), so that the next round starts
    // from the file alone.
    for (const auto& [name, bytes] : sides.local)
      if (name != kName && name.find(kName) != std::string::npos) {
        std::error_code ec;
        fs::remove(docs / name, ec);
      }
  }
}

}  // namespace
