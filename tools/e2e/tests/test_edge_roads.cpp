// Roads at the edges, every process real: names from the server that are
// not safe on this side.
#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e_kit.h"

namespace {

namespace fs = std::filesystem;
using qbx::e2e::ReadAll;
using qbx::e2e::System;
using qbx::e2e::WriteAll;

Json::Value File(const std::string& name, const std::string& content, bool raw = true) {
  Json::Value f;
  f["name"] = name;
  f["content"] = content;
  if (raw) f["rawName"] = true;
  return f;
}

// Every file under `top`, as paths relative to it.
std::vector<std::string> FilesBelow(const fs::path& top) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) found.push_back(fs::relative(it->path(), top, ec).string());
  return found;
}

// The server holds names a folder here must not take: "." and "..", one
// that climbs out through backslashes, control characters, a name of
// 1,000 characters (reported in the failure list), and a name with a
// slash. None of them is written anywhere outside its folder or over
// another file, the sync program goes on, the good files beside them come
// down with their bytes, and a local edit still reaches the server.
// (The listings name items by path, so "a/b.txt" comes down as its last
// part, "b.txt", unless a file of that name came first in the listing: the
// first record of a name wins, and neither server copy is touched.)
TEST(EdgeRoadTest, UnsafeNamesFromTheServerAreRefusedAndTheRestSyncs) {
  Json::Value edge;
  edge["name"] = "Edge";
  Json::Value dotdot;
  dotdot["name"] = "..";
  dotdot["rawName"] = true;
  dotdot["children"].append(File("climbed.txt", "from a folder named ..\n", false));
  edge["children"].append(dotdot);
  for (const Json::Value& f :
       {File(".", "dot\n"), File("a/b.txt", "slash\n"), File("..\\..\\..\\outside.txt", "climbing\n"),
        File("ctl\x01name.txt", "control\n"), File("tab\tname.txt", "tab\n"),
        File(std::string(1000, 'n') + ".txt", "long\n"), File("fine.txt", "fine\n", false),
        File("also fine.txt", "also fine\n", false), File("b.txt", "real b\n", false)})
    edge["children"].append(f);
  Json::Value seed;
  seed["accounts"][0]["userId"] = "demo";
  seed["accounts"][0]["tree"].append(edge);
  qbx::e2e::Options options;
  options.seedJson = Json::FastWriter().write(seed);
  System sys;
  ASSERT_TRUE(sys.Start(options)) << sys.LastError();
  ASSERT_TRUE(sys.WaitForFolderApplied()) << sys.Diagnostics();
  const fs::path root = sys.PersonalRoot();
  ASSERT_TRUE(sys.WaitFor([&] {
    return ReadAll(root / "Edge" / "fine.txt") == "fine\n" && ReadAll(root / "Edge" / "also fine.txt") == "also fine\n";
  })) << sys.Diagnostics();
  // The rest of the demo tree came down beside them.
  EXPECT_TRUE(sys.WaitFor([&] { return ReadAll(root / "readme.txt") == "A small tree for the demo.\n"; }));
  // A local edit still goes up: the engine is not stuck on the bad names.
  WriteAll(root / "Edge" / "after.txt", "after\n");
  EXPECT_TRUE(sys.WaitFor([&] { return sys.ServerContent("/Edge/after.txt") == std::string("after\n"); }))
      << sys.Diagnostics();
  EXPECT_FALSE(System::ProcessEnded(sys.SyncPid())) << sys.Diagnostics();

  // Nothing of the bad names was written: below the machine's drive only
  // the demo tree, the good files and the local one.
  std::vector<std::string> edgeFiles = FilesBelow(root / "Edge");
  std::sort(edgeFiles.begin(), edgeFiles.end());
  EXPECT_EQ(edgeFiles, (std::vector<std::string>{"after.txt", "also fine.txt", "b.txt", "fine.txt"}));
  const std::string b = ReadAll(root / "Edge" / "b.txt");
  EXPECT_TRUE(b == "real b\n" || b == "slash\n") << b;
  EXPECT_EQ(sys.ServerContent("/Edge/b.txt"), std::string("real b\n"));
  // The name too long for this file system is a failure of its own.
  EXPECT_TRUE(sys.WaitFor([] {
    return System::LogText().find("INSERT INTO tb_sync_failure_list (relative_path, check_flag) VALUES (?, 0); "
                                  "['\\. personal_root\\edge\\nnnnnnnnnn") != std::string::npos;
  }));
  for (const std::string& f : FilesBelow(sys.Folder().parent_path().parent_path())) {
    EXPECT_EQ(f.find("outside"), std::string::npos) << f;
    EXPECT_EQ(f.find("climbed"), std::string::npos) << f;
  }
  EXPECT_FALSE(fs::exists(root / "climbed.txt"));
  // The other client's files are untouched on the server.
  EXPECT_EQ(sys.ServerContent("/readme.txt"), std::string("A small tree for the demo.\n"));
}

// The engine's row of a path below the sync folder's personal root
// ("Big/five.bin"), or null.
const qbx::e2e::BookedRow* RowOf(const qbx::e2e::Booked& booked, std::string path) {
  path = "/. personal_root/" + path;
  for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const qbx::e2e::BookedRow& r : booked.rows)
    if (r.path == path) return &r;
  return nullptr;
}

// Files on demand: without "keep on this device" the first sync leaves
// placeholders (their bytes not on disk), a file of 5 GiB on the server
// among them (sparse there: no byte of it is written on either side). A
// program's read of one fetches the server's bytes through the engine and
// they stay on disk; "free up space" on it takes them off the disk again,
// the file still in sync; "keep on this device" on its folder brings every
// file of the folder down, and a file another client adds there later too.
TEST(EdgeRoadTest, PlaceholdersHydrateWhenReadOrKeptAndDehydrateWhenFreed) {
  constexpr int64_t kBig = 5LL << 30;
  Json::Value big, file, seed;
  big["name"] = "Big";
  file["name"] = "five.bin";
  file["size"] = Json::Int64(kBig);
  file["sparse"] = true;
  big["children"].append(file);
  seed["accounts"][0]["userId"] = "demo";
  seed["accounts"][0]["tree"].append(big);
  qbx::e2e::Options options;
  options.keepOnDevice = false;
  options.answerDialogs = true;
  options.seedJson = Json::FastWriter().write(seed);
  System sys;
  ASSERT_TRUE(sys.Start(options)) << sys.LastError();
  ASSERT_TRUE(sys.WaitForFolderApplied()) << sys.Diagnostics();
  const fs::path docs = sys.PersonalRoot() / "Documents";
  const std::string docsPath = options.syncFolder + "\\. Personal_Root\\Documents";
  const std::string welcome = "Welcome to the demo drive.\n", notes = "# Notes\n\n- first\n- second\n";
  ASSERT_TRUE(sys.WaitFor([&] { return fs::exists(docs / "welcome.txt") && fs::exists(docs / "notes.md"); }))
      << sys.Diagnostics();
  EXPECT_NE(ReadAll(docs / "welcome.txt"), welcome);  // a placeholder: not on disk yet

  // A read hydrates.
  const std::optional<uint64_t> size = sys.ReadAsAProgram(docsPath + "\\welcome.txt");
  ASSERT_TRUE(size) << sys.Diagnostics();
  EXPECT_EQ(*size, welcome.size());
  EXPECT_EQ(ReadAll(docs / "welcome.txt"), welcome);
  EXPECT_NE(ReadAll(docs / "notes.md"), notes);

  // Freed, it leaves the disk and stays a file in sync of its size.
  ASSERT_TRUE(sys.FreeUpSpace(docsPath + "\\welcome.txt")) << sys.Diagnostics();
  EXPECT_TRUE(sys.WaitFor([&] { return ReadAll(docs / "welcome.txt") != welcome; })) << sys.Diagnostics();
  EXPECT_EQ(fs::file_size(docs / "welcome.txt"), welcome.size());

  // Kept, the whole folder comes down, and what arrives in it later.
  ASSERT_TRUE(sys.KeepOnThisDevice(docsPath)) << sys.Diagnostics();
  EXPECT_TRUE(sys.WaitFor([&] { return ReadAll(docs / "welcome.txt") == welcome && ReadAll(docs / "notes.md") == notes; }))
      << sys.Diagnostics();
  ASSERT_TRUE(sys.UploadAsOtherClient("/Documents", "later.txt", "added later\n", false));
  EXPECT_TRUE(sys.WaitFor([&] { return ReadAll(docs / "later.txt") == "added later\n"; })) << sys.Diagnostics();

  // The 5 GiB file is a placeholder of its size, booked in sync, not a
  // failure, and no byte of it is on this disk.
  const fs::path five = sys.PersonalRoot() / "Big" / "five.bin";
  ASSERT_TRUE(sys.WaitFor([&] { return fs::exists(five); })) << sys.Diagnostics();
  struct stat st {};
  ASSERT_EQ(::stat(five.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kBig);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  std::string differs;
  EXPECT_TRUE(sys.WaitFor([&] {
    std::string error;
    const std::optional<qbx::e2e::Booked> booked = System::ReadBooked(&error);
    if (!booked) {
      differs = error;
      return false;
    }
    const qbx::e2e::BookedRow* row = RowOf(*booked, "Big/five.bin");
    const qbx::e2e::BookedRow* kept = RowOf(*booked, "Documents/welcome.txt");
    differs = std::string(row ? "" : "no row of five.bin; ") + (kept ? "" : "no row of welcome.txt; ");
    if (row && (row->state != 0 || row->size != kBig))
      differs += "five.bin: state " + std::to_string(row->state) + ", size " + std::to_string(row->size) + "; ";
    if (kept && kept->state != 0) differs += "welcome.txt: state " + std::to_string(kept->state) + "; ";
    if (booked->failed.count("/. personal_root/big/five.bin")) differs += "five.bin is in the failure list";
    return differs.empty();
  })) << differs;
  // The server's copies were read, not replaced.
  EXPECT_EQ(sys.ServerContent("/Documents/welcome.txt"), welcome);
  EXPECT_EQ(sys.ServerContent("/Documents/notes.md"), notes);
}

// Files on the way up that the server cannot take or changes meanwhile:
// a file of 5 GiB (sparse here: no disk taken) is larger than the
// account's largest file and is booked in the failure list with the
// result the server's refusal maps to (SYNC_RES_BIG_FILE), nothing of it
// sent; a file another client changes on the server while its upload is
// on the way ends as the last upload left it, on both sides alike and in
// sync; an empty file comes down empty; and the engine goes on with the
// rest (a file written after them all reaches the server).
TEST(EdgeRoadTest, BadInputOnTheWayUpIsSyncedOrBookedAndTheRestGoesOn) {
  Json::Value edge, empty, seed;
  edge["name"] = "Edge";
  empty["name"] = "empty-from-server.txt";
  empty["content"] = "";
  edge["children"].append(empty);
  seed["accounts"][0]["userId"] = "demo";
  seed["accounts"][0]["tree"].append(edge);
  qbx::e2e::Options options;
  options.seedJson = Json::FastWriter().write(seed);
  System sys;
  ASSERT_TRUE(sys.Start(options)) << sys.LastError();
  ASSERT_TRUE(sys.WaitForPushSubscribed()) << sys.Diagnostics();
  ASSERT_TRUE(sys.WaitForFolderApplied()) << sys.Diagnostics();
  const fs::path root = sys.PersonalRoot();
  const fs::path docs = root / "Documents";
  ASSERT_TRUE(sys.WaitFor([&] { return ReadAll(docs / "welcome.txt") == "Welcome to the demo drive.\n"; }))
      << sys.Diagnostics();
  // The empty server file is an empty file here.
  EXPECT_TRUE(sys.WaitFor([&] {
    std::error_code ec;
    return fs::exists(root / "Edge" / "empty-from-server.txt") && fs::file_size(root / "Edge" / "empty-from-server.txt", ec) == 0;
  })) << sys.Diagnostics();

  // 5 GiB, a hole: larger than the account's largest file (4 GiB).
  const fs::path big = root / "Edge" / "five.bin";
  {
    std::ofstream(big, std::ios::binary).close();
    fs::resize_file(big, 5LL << 30);
  }
  EXPECT_TRUE(sys.WaitFor([&] {
    std::string error;
    const std::optional<qbx::e2e::Booked> booked = System::ReadBooked(&error);
    return booked && booked->failed.count("/. personal_root/edge/five.bin") &&
           System::LogText().find("result:SYNC_RES_BIG_FILE| TransErr: 7| SubErr: 1022| dir: FALSE| target:\\. "
                                  "Personal_Root\\Edge\\five.bin") != std::string::npos;
  })) << sys.Diagnostics();
  EXPECT_FALSE(sys.KeyOf("/Edge/five.bin"));
  for (const auto& call : sys.Drive().Requests())
    EXPECT_FALSE(call.route == "UploadRequest" && call.bodySize > (1 << 20)) << call.path << " " << call.bodySize;

  // Changed by another client while the upload is held at the server.
  const std::string mine(300000, 'm'), theirs = "changed on the server meanwhile\n";
  ASSERT_TRUE(sys.Drive().AddGate({"", "", "UploadRequest", 1}));
  WriteAll(docs / "notes.md", mine);
  ASSERT_TRUE(sys.Drive().WaitHeld(1, 60000)) << sys.Diagnostics();
  ASSERT_TRUE(sys.UploadAsOtherClient("/Documents", "notes.md", theirs, true, "2030-01-02T03:04:05+09:00"));
  ASSERT_TRUE(sys.Drive().OpenGates());
  std::string local, server;
  EXPECT_TRUE(sys.WaitFor([&] {
    local = ReadAll(docs / "notes.md");
    server = sys.ServerContent("/Documents/notes.md").value_or("(none)");
    return local == server && (local == mine || local == theirs);
  })) << local.size() << " bytes here, " << server.size() << " on the server\n" << sys.Diagnostics();
  EXPECT_EQ(local, mine) << "the held upload came last";

  // The engine goes on.
  WriteAll(docs / "after.txt", "after the bad input\n");
  EXPECT_TRUE(sys.WaitFor([&] { return sys.ServerContent("/Documents/after.txt") == std::string("after the bad input\n"); }))
      << sys.Diagnostics();
  EXPECT_FALSE(System::ProcessEnded(sys.SyncPid()));
  std::string error;
  const std::optional<qbx::e2e::Booked> booked = System::ReadBooked(&error);
  ASSERT_TRUE(booked) << error;
  for (const qbx::e2e::BookedRow& r : booked->rows)
    if (r.path == "/. personal_root/documents/notes.md") {
      EXPECT_EQ(r.state, 0);
      EXPECT_EQ(r.size, static_cast<int64_t>(mine.size()));
    }
}

}  // namespace
