// Restarts and a vanished folder, every process real: the sync program
// killed in the middle of a download and the drive stand-in restarted under
// a running engine; the sync folder removed while the engine syncs it.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e_kit.h"
#include "plat/fault_testing.h"

namespace {

namespace fs = std::filesystem;
using qbx::e2e::ReadAll;
using qbx::e2e::System;
using qbx::e2e::WriteAll;

constexpr int kFolders = 10;
constexpr int kFiles = 100;  // per folder
std::string FileName(int folder, int file) { return "f" + std::to_string(folder) + "_" + std::to_string(file) + ".txt"; }
// Each file's bytes differ from every other's, in content and in size.
std::string Bytes(int folder, int file) {
  return FileName(folder, file) + std::string(static_cast<size_t>(folder * kFiles + file) % 97, '.') + "\n";
}

// The tree's paths as the server names them.
const std::set<std::string>& TreeFiles() {
  static const std::set<std::string> paths = [] {
    std::set<std::string> p;
    for (int d = 0; d < kFolders; ++d)
      for (int f = 0; f < kFiles; ++f) p.insert("/Tree/d" + std::to_string(d) + "/" + FileName(d, f));
    return p;
  }();
  return paths;
}
const std::set<std::string>& TreeFolders() {
  static const std::set<std::string> paths = [] {
    std::set<std::string> p;
    for (int d = 0; d < kFolders; ++d) p.insert("/Tree/d" + std::to_string(d));
    return p;
  }();
  return paths;
}

// The seed of a tree /Tree/d<i>/f<i>_<j>.txt of the demo account.
std::string TreeSeed() {
  Json::Value tree;
  tree["name"] = "Tree";
  for (int d = 0; d < kFolders; ++d) {
    Json::Value folder;
    folder["name"] = "d" + std::to_string(d);
    for (int f = 0; f < kFiles; ++f) {
      Json::Value file;
      file["name"] = FileName(d, f);
      file["content"] = Bytes(d, f);
      folder["children"].append(file);
    }
    tree["children"].append(folder);
  }
  Json::Value seed;
  seed["accounts"][0]["userId"] = "demo";
  seed["accounts"][0]["tree"].append(tree);
  return Json::FastWriter().write(seed);
}

// The tree's files as the folder holds them: with the server's bytes on
// disk, or placeholders of the server's size whose bytes are not on disk
// yet (zeros where the data would be); `other` gets every file below the
// tree that is neither (a wrong size or bytes, a copy, a stray name).
struct LocalTree {
  int right = 0, placeholders = 0;
  std::vector<std::string> other;
};
LocalTree ReadLocalTree(const fs::path& top) {
  LocalTree t;
  std::set<std::string> expected;
  for (int d = 0; d < kFolders; ++d)
    for (int f = 0; f < kFiles; ++f) {
      const fs::path file = top / ("d" + std::to_string(d)) / FileName(d, f);
      expected.insert(file.string());
      const std::string bytes = ReadAll(file), want = Bytes(d, f);
      if (bytes == want)
        ++t.right;
      else if (fs::exists(file) && bytes == std::string(want.size(), '\0'))
        ++t.placeholders;
      else
        t.other.push_back(file.string() + (fs::exists(file) ? " (other bytes)" : " (missing)"));
    }
  std::error_code ec;
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && !expected.count(it->path().string())) t.other.push_back(it->path().string());
  return t;
}

// A call that changes the server: what a download must never make.
bool Writes(const qbx::drivetest::RecordedRequest& call) {
  for (const char* word : {"pload", "Copy", "CreateFolder", "Delete", "Move", "Rename", "mkdir"})
    if (call.route.find(word) != std::string::npos) return true;
  return false;
}

// The stand-in's data folder, kept across its restart, gone with the test.
class ServerData {
 public:
  ServerData() {
    std::string tmpl = (fs::temp_directory_path() / "qbx-e2e-server-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ServerData() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// What the engine sent the server that changes it, one call a line.
std::string WritesIn(const std::vector<qbx::drivetest::RecordedRequest>& calls) {
  std::string writes;
  for (const auto& call : calls)
    if (Writes(call)) writes += call.method + " " + call.path + " (" + call.route + ")\n";
  return writes;
}

std::string Describe(const LocalTree& tree) {
  return std::to_string(tree.right) + " files with the server's bytes, " + std::to_string(tree.placeholders) +
         " placeholders without them, " + std::to_string(tree.other.size()) + " other files" +
         (tree.other.empty() ? std::string() : " (the first " + tree.other.front() + ")");
}

class RestartRoadTest : public ::testing::Test {
 protected:
  // The system with the tree on the server (or not), its stand-in on data
  // kept across a restart of its own.
  void Up(bool seedTree, bool answerDialogs = false) {
    ASSERT_FALSE(data.path().empty());
    options.seedJson = seedTree ? TreeSeed() : "";
    options.serverDataDir = data.path();
    options.answerDialogs = answerDialogs;
    ASSERT_TRUE(sys.Start(options)) << sys.LastError();
    ASSERT_TRUE(sys.WaitForFolderApplied()) << sys.Diagnostics();
    top = sys.PersonalRoot() / "Tree";
  }
  // Every file of the tree on disk with the server's bytes, and nothing else.
  bool WaitForTheWholeTree(LocalTree* tree, int seconds = 180) {
    return System::WaitFor([&] { return (*tree = ReadLocalTree(top)).right == kAll && tree->other.empty(); },
                           std::chrono::seconds(seconds));
  }
  // The engine carries changes both ways: a file another client adds comes
  // down through a push notice, a local edit goes up.
  void StillSyncsBothWays() {
    ASSERT_TRUE(sys.WaitForPushSubscribed()) << sys.Diagnostics();
    ASSERT_TRUE(sys.UploadAsOtherClient("/Tree", "after.txt", "after the restart\n", false));
    EXPECT_TRUE(sys.WaitFor([&] { return ReadAll(top / "after.txt") == "after the restart\n"; })) << sys.Diagnostics();
    WriteAll(top / "d0" / FileName(0, 0), "changed here\n");
    EXPECT_TRUE(sys.WaitFor([&] { return sys.ServerContent("/Tree/d0/" + FileName(0, 0)) == std::string("changed here\n"); }))
        << sys.Diagnostics();
  }
  static constexpr int kAll = kFolders * kFiles;
  ServerData data;
  System sys;
  qbx::e2e::Options options;
  fs::path top;
};

// A sync program killed (SIGKILL) while it brings a tree of 1,000 files
// down into a folder kept on this device, then started again: the folder
// ends with every file as the server has it and no copy or stray name
// beside them, nothing was sent to the server, and the engine still
// carries changes both ways (the local edit is one of a file the new run
// found alike on both sides without a row: the killed run's last rows
// were not committed). A file whose hydration the kill cut off may stay
// a placeholder (nothing hydrates it at the next start); a program's read
// brings its bytes.
TEST_F(RestartRoadTest, AKillDuringADownloadConverges) {
  ASSERT_NO_FATAL_FAILURE(Up(true, true));
  ASSERT_TRUE(System::WaitFor([&] { return ReadLocalTree(top).right >= 50; }, std::chrono::seconds(120)))
      << sys.Diagnostics();
  ASSERT_TRUE(sys.KillSync());
  const LocalTree atKill = ReadLocalTree(top);
  ASSERT_LT(atKill.right, kAll) << "the download was over before the kill";
  ASSERT_TRUE(sys.RestartMain()) << sys.LastError();
  LocalTree tree;
  EXPECT_TRUE(System::WaitFor(
      [&] {
        tree = ReadLocalTree(top);
        return tree.right + tree.placeholders == kAll && tree.other.empty();
      },
      std::chrono::seconds(180)))
      << Describe(tree) << " (at the kill: " << Describe(atKill) << ")\n" << sys.Diagnostics();
  RecordProperty("placeholders_after_the_restart", tree.placeholders);
  for (int d = 0; d < kFolders; ++d)
    for (int f = 0; f < kFiles; ++f)
      if (ReadAll(top / ("d" + std::to_string(d)) / FileName(d, f)) != Bytes(d, f)) {
        EXPECT_EQ(sys.ReadAsAProgram(options.syncFolder + "\\. Personal_Root\\Tree\\d" + std::to_string(d) + "\\" +
                                     FileName(d, f)),
                  Bytes(d, f).size());
      }
  EXPECT_TRUE(WaitForTheWholeTree(&tree, 60)) << Describe(tree);
  EXPECT_EQ(WritesIn(sys.Drive().Requests()), "");
  ASSERT_NO_FATAL_FAILURE(StillSyncsBothWays());
}

// The sync program killed (SIGKILL) inside a hydration's write: another
// client's new version of a file kept on this device comes down while the
// sync program is away, and the next run hydrates it; its transfer has put
// the server's bytes into the file (given the time of the write) and not
// yet its time back (held there by a stall rule of the layer's test road)
// when the kill comes. The run after that finds the file as the server has
// it: no conflict question, nothing sent to the server (the old run sent
// the server's bytes back as a local edit), the file booked in sync, on
// disk with the new bytes and the server's time.
TEST_F(RestartRoadTest, AKillInsideAHydrationsWriteAsksNothingAtTheNextStart) {
  const std::string first = std::string(9000, 'h') + "\n", second = std::string(12000, 'v') + "\n";
  Json::Value file, folder, seed;
  file["name"] = "held.bin";
  file["content"] = first;
  folder["name"] = "Held";
  folder["children"].append(file);
  seed["accounts"][0]["userId"] = "demo";
  seed["accounts"][0]["tree"].append(folder);
  options.seedJson = Json::FastWriter().write(seed);
  options.serverDataDir = data.path();
  options.answerDialogs = true;
  ASSERT_TRUE(sys.Start(options)) << sys.LastError();
  ASSERT_TRUE(sys.WaitForFolderApplied()) << sys.Diagnostics();
  const fs::path held = sys.PersonalRoot() / "Held" / "held.bin";
  const auto bookedInSync = [&](int64_t second, std::string* differs) {
    const std::optional<qbx::e2e::Booked> booked = System::ReadBooked(differs);
    if (!booked) return false;
    *differs = "no row of held.bin";
    for (const qbx::e2e::BookedRow& r : booked->rows)
      if (r.path == "/. personal_root/held/held.bin")
        *differs = r.state == 0 && r.time == second ? ""
                                                    : "held.bin: state " + std::to_string(r.state) + ", time " +
                                                          std::to_string(r.time) + " (the server's " +
                                                          std::to_string(second) + ")";
    return differs->empty();
  };
  // The server's time of the file, to the second (the engine books seconds).
  const auto serverSecond = [&] {
    std::map<std::string, std::string> files;
    std::set<std::string> folders;
    std::map<std::string, int64_t> updateMs;
    if (!sys.ServerTree(&files, &folders, &updateMs) || !updateMs.count("/Held/held.bin")) return int64_t{0};
    const int64_t t = qbx::e2e::FileTimeOfUnixMs(updateMs["/Held/held.bin"]);
    return t - t % 10000000;
  };
  std::string differs;
  ASSERT_TRUE(sys.WaitFor([&] { return ReadAll(held) == first && bookedInSync(serverSecond(), &differs); }))
      << differs << "\n" << sys.Diagnostics();

  // Away: another client's version, and the stall for the next run.
  ASSERT_TRUE(sys.KillSync());
  ASSERT_TRUE(sys.UploadAsOtherClient("/Held", "held.bin", second, true, "2025-01-02T03:04:05+00:00"));
  const int64_t secondTime = serverSecond();
  ASSERT_NE(secondTime, 0);
  plat::FileFault stall;
  stall.path_contains = u"held.bin";
  stall.operations = plat::fop::kLayerWrite;
  stall.error = 0;
  stall.delay_ms = 120000;
  stall.process = u"QBXSync";
  plat::AddMachineFault(stall);
  ASSERT_TRUE(sys.RestartMain()) << sys.LastError();
  // The new version's data is down and the file has the time of that write
  // (now: neither version's time, which the placeholder's update gives).
  // Its bytes are the new version's: the placeholder's update drops the
  // old ones before it gives the file the new size and time, and a kill
  // inside that update is not the one this road is about. (A file whose
  // data is still coming lets no reader in but its owner's privilege: a
  // normal user sees the new version's write under way by that.)
  struct stat st {};
  ASSERT_TRUE(sys.WaitFor([&] {
    return ::stat(held.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(second.size()) && st.st_blocks > 0 &&
           std::llabs(static_cast<long long>(st.st_mtim.tv_sec) - static_cast<long long>(::time(nullptr))) < 120 &&
           (::access(held.c_str(), R_OK) != 0 || ReadAll(held) == second);
  })) << sys.Diagnostics();
  ASSERT_TRUE(sys.KillSync());
  plat::ClearMachineFaults();
  const std::vector<qbx::drivetest::RecordedRequest> before = sys.Drive().Requests();
  const int64_t seen = before.empty() ? 0 : before.back().seq;
  ASSERT_TRUE(sys.RestartMain()) << sys.LastError();

  EXPECT_TRUE(sys.WaitFor([&] { return bookedInSync(secondTime, &differs); })) << differs << "\n" << sys.Diagnostics();
  // Another client's file comes down after it: the run went past held.bin.
  const int64_t uploading = sys.Drive().Requests().back().seq;
  ASSERT_TRUE(sys.UploadAsOtherClient("/Held", "after.txt", "after\n", false));
  const int64_t uploaded = sys.Drive().Requests().back().seq;
  EXPECT_TRUE(sys.WaitFor([&] { return ReadAll(sys.PersonalRoot() / "Held" / "after.txt") == "after\n"; }))
      << sys.Diagnostics();
  // What the engine sent since the kill (the other client's calls left out).
  std::vector<qbx::drivetest::RecordedRequest> engine;
  for (const auto& call : sys.Drive().Requests(seen))
    if (call.seq <= uploading || call.seq > uploaded) engine.push_back(call);
  EXPECT_EQ(WritesIn(engine), "");
  for (const Json::Value& show : sys.Dialogs("show"))
    EXPECT_EQ(System::DialogText(show).find("held.bin"), std::string::npos) << System::DialogText(show);
  EXPECT_EQ(ReadAll(held), second);
  ASSERT_EQ(::stat(held.c_str(), &st), 0);
  const int64_t localTime =
      (static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) / 100 + 116444736000000000ll;
  EXPECT_EQ(localTime, secondTime);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sys.PersonalRoot() / "Held", ec))
    EXPECT_TRUE(e.path().filename() == "held.bin" || e.path().filename() == "after.txt") << e.path();
}

// The drive stand-in restarted on its own data while the engine uploads a
// tree of 1,000 files: each file is then on the server or booked in the
// failure list (an upload or a folder the outage failed is not tried
// again in that run), nothing else; after the sync program's next start
// every file is on the server once with its bytes, the folder is as it
// was, and the engine carries changes both ways through the restarted
// stand-in and its push side-car.
TEST_F(RestartRoadTest, AServerRestartDuringAnUploadConverges) {
  ASSERT_NO_FATAL_FAILURE(Up(false));
  for (int d = 0; d < kFolders; ++d) {
    fs::create_directories(top / ("d" + std::to_string(d)));
    for (int f = 0; f < kFiles; ++f) WriteAll(top / ("d" + std::to_string(d)) / FileName(d, f), Bytes(d, f));
  }
  const auto onServer = [&] {
    int n = 0;
    for (int d = 0; d < kFolders; ++d)
      if (const auto names = sys.ListAsOtherClient("/Tree/d" + std::to_string(d))) n += static_cast<int>(names->size());
    return n;
  };
  int up = 0;
  ASSERT_TRUE(System::WaitFor([&] { return (up = onServer()) >= 50; }, std::chrono::seconds(120))) << sys.Diagnostics();
  ASSERT_TRUE(sys.RestartDriveService()) << sys.LastError();
  RecordProperty("files_up_at_the_restart", up);

  // The server's files below /Tree with the right bytes, and what is
  // neither there nor booked as failed.
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
  size_t right = 0;
  std::string neither;
  const auto read = [&] {
    files.clear();
    right = 0;
    neither.clear();
    if (!sys.ServerTree(&files, &folders)) return false;
    std::string error;
    const std::optional<qbx::e2e::Booked> booked = System::ReadBooked(&error);
    if (!booked) return false;
    for (int d = 0; d < kFolders; ++d)
      for (int f = 0; f < kFiles; ++f) {
        const std::string path = "/Tree/d" + std::to_string(d) + "/" + FileName(d, f);
        const auto it = files.find(path);
        if (it != files.end() && it->second == Bytes(d, f)) {
          ++right;
        } else if (!booked->failed.count("/. personal_root/tree/d" + std::to_string(d) + "/" + FileName(d, f))) {
          neither += path + (it == files.end() ? " (not on the server)\n" : " (other bytes)\n");
        }
      }
    return true;
  };
  EXPECT_TRUE(System::WaitFor([&] { return read() && neither.empty(); }, std::chrono::seconds(180)))
      << right << " files on the server, the first files neither there nor failed:\n"
      << neither.substr(0, 400) << sys.Diagnostics();
  RecordProperty("files_failed_by_the_outage", kAll - static_cast<int>(right));

  // The next start syncs what the outage failed.
  ASSERT_TRUE(sys.RestartMain()) << sys.LastError();
  size_t below = 0;
  std::string extra;
  EXPECT_TRUE(System::WaitFor(
      [&] {
        if (!read()) return false;
        below = 0;
        extra.clear();
        for (const auto& [path, bytes] : files) {
          if (path.rfind("/Tree/", 0) != 0) continue;
          ++below;
          if (!TreeFiles().count(path))
            extra += path + " (" + std::to_string(bytes.size()) + " bytes, beginning " + bytes.substr(0, 16) + ")\n";
        }
        for (const std::string& folder : folders)
          if (folder.rfind("/Tree/", 0) == 0 && !TreeFolders().count(folder)) extra += folder + "/ (a folder)\n";
        return right == static_cast<size_t>(kAll) && below == static_cast<size_t>(kAll);
      },
      std::chrono::seconds(180)))
      << right << " of " << kAll << " files on the server with their bytes, " << below
      << " files below /Tree; what the tree does not hold:\n"
      << extra << sys.Diagnostics();
  if (HasFailure()) std::cout << "logs kept in " << sys.KeepLogs("restart-upload").string() << "\n";
  LocalTree tree = ReadLocalTree(top);
  EXPECT_EQ(tree.right, kAll) << Describe(tree);
  EXPECT_TRUE(tree.other.empty()) << Describe(tree);
  ASSERT_NO_FATAL_FAILURE(StillSyncsBothWays());
}

// The sync folder removed (as another program would, or an unmount) while
// the engine uploads into it, for a user who told the delete question not
// to ask: the watch ends and says so, the engine's rebuild finds no folder
// and ends the root's run, and no deletion reaches the server: the demo
// tree and every file that was up stay there.
TEST_F(RestartRoadTest, TheSyncFolderRemovedWhileSyncingDeletesNothingOnTheServer) {
  options.askBeforeDeletes = false;
  ASSERT_NO_FATAL_FAILURE(Up(false));
  ASSERT_TRUE(sys.WaitFor([&] { return ReadAll(sys.PersonalRoot() / "readme.txt") == "A small tree for the demo.\n"; }))
      << sys.Diagnostics();
  for (int f = 0; f < kFiles; ++f) {
    fs::create_directories(top / "d0");
    WriteAll(top / "d0" / FileName(0, f), Bytes(0, f));
  }
  std::optional<std::vector<std::string>> up;
  ASSERT_TRUE(System::WaitFor([&] { return (up = sys.ListAsOtherClient("/Tree/d0")) && up->size() >= 10; },
                              std::chrono::seconds(120)))
      << sys.Diagnostics();
  std::error_code ec;
  fs::remove_all(sys.Folder(), ec);
  ASSERT_FALSE(ec) << ec.message();
  // The watch's end is told, the engine's rebuild after it finds no folder
  // to list and the root's run ends there.
  ASSERT_TRUE(sys.WaitFor([&] {
    const std::string log = System::LogText();
    const size_t told = log.find("may have gone unseen (kind 5, ended 1");
    const size_t rebuild = log.find("Rebuild the tree for changes that may have gone unseen", told);
    return told != std::string::npos && rebuild != std::string::npos &&
           log.find("Failed to run sync procedure", rebuild) != std::string::npos;
  })) << sys.Diagnostics();
  // What was on the server before is there still.
  const std::optional<std::vector<std::string>> after = sys.ListAsOtherClient("/Tree/d0");
  ASSERT_TRUE(after);
  EXPECT_GE(after->size(), up->size());
  for (const char* path : {"/readme.txt", "/Documents/welcome.txt", "/Documents/notes.md"})
    EXPECT_TRUE(sys.ServerContent(path)) << path;
  EXPECT_EQ(WritesIn(sys.Drive().Requests()).find("Delete"), std::string::npos) << WritesIn(sys.Drive().Requests());
  EXPECT_FALSE(System::ProcessEnded(sys.SyncPid())) << sys.Diagnostics();
}

// The drive stand-in restarted while the engine hydrates a tree coming
// down into a folder kept on this device: every file still ends on disk
// with the server's bytes in the same run. The fetches that begin while it
// is down fail, and the engine books each as a failure and marks the file
// failed: the provider's retry queue tries those files again all the same,
// and their data comes once the stand-in answers.
TEST_F(RestartRoadTest, AServerRestartDuringHydrationsConverges) {
  ASSERT_NO_FATAL_FAILURE(Up(true));
  ASSERT_TRUE(System::WaitFor([&] { return ReadLocalTree(top).right >= 50; }, std::chrono::seconds(120)))
      << sys.Diagnostics();
  ASSERT_TRUE(sys.RestartDriveService()) << sys.LastError();
  LocalTree tree;
  EXPECT_TRUE(WaitForTheWholeTree(&tree, 120)) << Describe(tree) << "\n" << sys.Diagnostics();
  EXPECT_EQ(WritesIn(sys.Drive().Requests()), "");
}

}  // namespace
