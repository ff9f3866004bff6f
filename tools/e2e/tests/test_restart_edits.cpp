// What the user changes while the sync program is down (it was killed, as a
// crash ends it), or what the server never took while it could not be
// reached, reaches the server once it is started again: the restart's
// rebuild finds it, every process real. The main program starts the sync
// program again and signs in; the settings are the sync program's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e_kit.h"

namespace {

namespace fs = std::filesystem;
using qbx::e2e::Lower;
using qbx::e2e::ReadAll;
using qbx::e2e::System;
using qbx::e2e::WriteAll;


class RestartEditsTest : public ::testing::Test {
 protected:
  void Up() {
    qbx::e2e::Options options;
    options.askBeforeDeletes = false;
    // A deletion the rebuild finds is put to the user: it goes to the drive.
    options.answerDialogs = true;
    options.dialogRules = {"click:2 Cancel to delete"};
    options.restartMainArgs = {"--settings", "none"};
    ASSERT_TRUE(sys.Start(options)) << sys.LastError();
    ASSERT_TRUE(sys.WaitForPushSubscribed()) << sys.Diagnostics();
    ASSERT_TRUE(sys.WaitForFolderApplied()) << sys.Diagnostics();
    ASSERT_TRUE(sys.WaitFor([&] {
      return ReadAll(sys.PersonalRoot() / "Documents" / "welcome.txt") == "Welcome to the demo drive.\n";
    })) << sys.Diagnostics();
  }
  // The engine has booked the file as in sync (its row says so).
  bool Booked(const std::string& path) {
    return sys.WaitFor([&] {
      const auto booked = System::ReadBooked();
      if (!booked) return false;
      for (const auto& row : booked->rows)
        if (row.path == "/. personal_root" + path && row.state == 0) return true;
      return false;
    });
  }
  System sys;
};

// A folder renamed while the sync program was down, with changes inside it
// made then too (a file renamed, one deleted, one written, one added): the
// rebuild carries the rename as a rename (the folder's identity names its
// old path) and what changed inside it as well.
TEST_F(RestartEditsTest, AFolderRenamedWhileDownCarriesTheChangesInside) {
  ASSERT_NO_FATAL_FAILURE(Up());
  const fs::path box = sys.PersonalRoot() / "Box";
  fs::create_directories(box);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) WriteAll(box / name, std::string("first ") + name + "\n");
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    ASSERT_TRUE(sys.WaitFor([&] { return sys.ServerContent(std::string("/Box/") + name) == std::string("first ") + name + "\n"; }))
        << sys.Diagnostics();
    ASSERT_TRUE(Booked(std::string("/box/") + name)) << name;
  }
  ASSERT_TRUE(sys.KillSync());
  const fs::path moved = sys.PersonalRoot() / "Box2";
  fs::rename(box, moved);
  fs::rename(moved / "a.txt", moved / "a2.txt");
  fs::remove(moved / "b.txt");
  WriteAll(moved / "c.txt", "second c.txt\n");
  WriteAll(moved / "d.txt", "new d.txt\n");
  ASSERT_TRUE(sys.RestartMain()) << sys.LastError();

  EXPECT_TRUE(sys.WaitFor([&] {
    return sys.ServerContent("/Box2/a2.txt") == std::string("first a.txt\n") &&
           sys.ServerContent("/Box2/c.txt") == std::string("second c.txt\n") &&
           sys.ServerContent("/Box2/d.txt") == std::string("new d.txt\n") && !sys.KeyOf("/Box2/b.txt") &&
           !sys.KeyOf("/Box2/a.txt") && !sys.KeyOf("/Box");
  })) << "a2 " << sys.ServerContent("/Box2/a2.txt").value_or("(none)") << ", c "
      << sys.ServerContent("/Box2/c.txt").value_or("(none)") << ", d "
      << sys.ServerContent("/Box2/d.txt").value_or("(none)") << ", b " << (sys.KeyOf("/Box2/b.txt") ? "kept" : "gone")
      << ", a " << (sys.KeyOf("/Box2/a.txt") ? "kept" : "gone") << ", /Box " << (sys.KeyOf("/Box") ? "kept" : "gone")
      << "\n"
      << sys.Diagnostics();
  // The folder went up as the renamed one, not as a copy beside the old.
  EXPECT_FALSE(sys.KeyOf("/Box"));
  EXPECT_EQ(ReadAll(moved / "a2.txt"), "first a.txt\n");
  EXPECT_FALSE(fs::exists(moved / "b.txt"));
}

// A file renamed while the sync program was down is renamed on the server:
// the same item under the new name (its key kept), its bytes there, nothing
// left at the old name.
TEST_F(RestartEditsTest, AFileRenamedWhileDownIsRenamedOnTheServer) {
  ASSERT_NO_FATAL_FAILURE(Up());
  const fs::path from = sys.PersonalRoot() / "r.txt";
  WriteAll(from, "renamed while down\n");
  ASSERT_TRUE(sys.WaitFor([&] { return sys.ServerContent("/r.txt") == std::string("renamed while down\n"); }))
      << sys.Diagnostics();
  ASSERT_TRUE(Booked("/r.txt"));
  const auto key = sys.KeyOf("/r.txt");
  ASSERT_TRUE(key);
  ASSERT_TRUE(sys.KillSync());
  fs::rename(from, sys.PersonalRoot() / "s.txt");
  ASSERT_TRUE(sys.RestartMain()) << sys.LastError();
  EXPECT_TRUE(sys.WaitFor([&] {
    return sys.ServerContent("/s.txt") == std::string("renamed while down\n") && !sys.KeyOf("/r.txt");
  })) << "s " << sys.ServerContent("/s.txt").value_or("(none)") << ", r " << (sys.KeyOf("/r.txt") ? "kept" : "gone")
      << "\n"
      << sys.Diagnostics();
  EXPECT_EQ(sys.KeyOf("/s.txt"), key);
  EXPECT_EQ(ReadAll(sys.PersonalRoot() / "s.txt"), "renamed while down\n");
}

// Files renamed while the sync program was down, each with a version of its
// own on one side besides the rename: one written here too, one written by
// another client on the server. Each rename reaches the server as a rename
// (the key kept), and the new version goes the way it has to: the local
// bytes up, the other client's down into the renamed file.
TEST_F(RestartEditsTest, AFileRenamedWhileDownTakesTheNewerVersionOfEitherSideAlong) {
  ASSERT_NO_FATAL_FAILURE(Up());
  const struct {
    const char* from;
    const char* to;
    const char* local;   // written here after the rename (null: untouched)
    const char* server;  // written by another client meanwhile (null: untouched)
  } cases[] = {
      {"t.txt", "u.txt", "changed here while the sync program was down\n", nullptr},
      {"v.txt", "w.txt", nullptr, "changed on the server while the sync program was down\n"},
  };
  std::map<std::string, std::optional<std::string>> keys;
  for (const auto& c : cases) {
    WriteAll(sys.PersonalRoot() / c.from, std::string("before the crash ") + c.from + "\n");
    ASSERT_TRUE(sys.WaitFor([&] {
      return sys.ServerContent(std::string("/") + c.from) == std::string("before the crash ") + c.from + "\n";
    })) << sys.Diagnostics();
    ASSERT_TRUE(Booked(std::string("/") + c.from));
    keys[c.from] = sys.KeyOf(std::string("/") + c.from);
  }
  ASSERT_TRUE(sys.KillSync());
  for (const auto& c : cases) {
    fs::rename(sys.PersonalRoot() / c.from, sys.PersonalRoot() / c.to);
    if (c.local) WriteAll(sys.PersonalRoot() / c.to, c.local);
    if (c.server) {
      ASSERT_TRUE(sys.UploadAsOtherClient("/", c.from, c.server, true, "2099-05-06T07:08:09+09:00"));
    }
  }
  ASSERT_TRUE(sys.RestartMain()) << sys.LastError();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    const std::string want = c.local ? c.local : c.server ? c.server : "";
    EXPECT_TRUE(sys.WaitFor([&] {
      return sys.ServerContent(std::string("/") + c.to) == want && ReadAll(sys.PersonalRoot() / c.to) == want &&
             !sys.KeyOf(std::string("/") + c.from);
    })) << "server " << sys.ServerContent(std::string("/") + c.to).value_or("(none)") << ", local "
        << ReadAll(sys.PersonalRoot() / c.to) << "\n"
        << sys.Diagnostics();
    EXPECT_EQ(sys.KeyOf(std::string("/") + c.to), keys[c.from]);
  }
}

// Files written into the sync folder's top by another client while the
// sync program was down: the restart's selective build hears of them
// through the update list's entry for the root itself, reloads the root's
// files and brings them down, without falling back to a full build (which
// lists every folder of the drive).
TEST_F(RestartEditsTest, FilesAddedAtTheTopWhileDownComeDownThroughTheSelectiveBuild) {
  ASSERT_NO_FATAL_FAILURE(Up());
  WriteAll(sys.PersonalRoot() / "here.txt", "written before the crash\n");
  ASSERT_TRUE(sys.WaitFor([&] { return sys.ServerContent("/here.txt") == std::string("written before the crash\n"); }))
      << sys.Diagnostics();
  ASSERT_TRUE(Booked("/here.txt"));
  ASSERT_TRUE(sys.KillSync());
  ASSERT_TRUE(sys.UploadAsOtherClient("/", "late.txt", "written while the sync program was down\n", false));
  ASSERT_TRUE(sys.Drive().ResetStats());
  ASSERT_TRUE(sys.RestartMain()) << sys.LastError();
  // Brought down as a placeholder (what the restart brings down is not kept
  // on the device here): a program's read fetches its bytes.
  ASSERT_TRUE(Booked("/late.txt")) << sys.Diagnostics();
  const std::string late = "written while the sync program was down\n";
  EXPECT_EQ(sys.ReadAsAProgram(R"(C:\Users\demo\TEVRIN OLBRIX Drive\. Personal_Root\late.txt)"), late.size());
  EXPECT_EQ(ReadAll(sys.PersonalRoot() / "late.txt"), late);
  const auto stats = sys.Drive().Stats();
  const auto full = stats.find("cmdGetAllFolder");
  EXPECT_EQ(full == stats.end() ? 0 : full->second.requests, 0) << "the restart built the tree in full";
}

// Edits whose uploads failed (the drive was full for a while) below
// folders then renamed: one by the user here, one by another client
// on the server. Their rows keep the failed state under the new paths, and
// the next start tries them again there: the edits reach the server under
// the new paths (the first start's question about the server's older
// version is answered with the newer file, the user's), not replaced by
// the server's older bytes nor left on this device only.
TEST_F(RestartEditsTest, EditsThatFailedBelowARenamedFolderGoUpUnderTheNewPathAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(Up());
  ASSERT_TRUE(sys.AnswerDialogs("click:1042 Overwrite with the newer file"));
  const struct {
    const char* from;
    const char* to;
    bool onServer;  // renamed by another client (else by the user here)
  } cases[] = {{"Mine", "Mine2", false}, {"Theirs", "Theirs2", true}};
  const fs::path root = sys.PersonalRoot();
  for (const auto& c : cases) {
    fs::create_directories(root / c.from);
    WriteAll(root / c.from / "doc.txt", std::string("first bytes in ") + c.from + "\n");
  }
  for (const auto& c : cases) {
    ASSERT_TRUE(sys.WaitFor([&] {
      return sys.ServerContent(std::string("/") + c.from + "/doc.txt") == std::string("first bytes in ") + c.from + "\n";
    })) << sys.Diagnostics();
    ASSERT_TRUE(Booked(std::string("/") + Lower(c.from) + "/doc.txt")) << c.from;
  }

  // The drive full: both edits are booked as failed.
  qbx::drivetest::Fault full;
  full.route = "checkUploadRequest";
  full.status = 507;
  full.errorForm = "description";
  full.errorCode = "EXCEED_CAPACITY";
  full.errorText = "the drive is full";
  ASSERT_TRUE(sys.Drive().SetFault(full));
  for (const auto& c : cases) WriteAll(root / c.from / "doc.txt", std::string("edited in ") + c.from + "\n");
  const auto failedAt = [&](const std::string& folder) {
    const auto booked = System::ReadBooked();
    if (!booked || !booked->failed.count("/. personal_root/" + Lower(folder) + "/doc.txt")) return false;
    for (const auto& row : booked->rows)
      if (row.path == "/. personal_root/" + Lower(folder) + "/doc.txt") return row.state == 1;
    return false;
  };
  for (const auto& c : cases) ASSERT_TRUE(sys.WaitFor([&] { return failedAt(c.from); })) << c.from << sys.Diagnostics();

  // The folders renamed, each carried to the other side (a rename is no upload).
  for (const auto& c : cases) {
    if (c.onServer) {
      ASSERT_TRUE(sys.RenameAsOtherClient(std::string("/") + c.from, c.to)) << sys.Diagnostics();
    } else {
      fs::rename(root / c.from, root / c.to);
    }
  }
  const auto rowAt = [&](const std::string& path) {
    const auto booked = System::ReadBooked();
    if (!booked) return false;
    for (const auto& row : booked->rows)
      if (row.path == "/. personal_root" + path) return true;
    return false;
  };
  for (const auto& c : cases) {
    const std::string to = std::string("/") + c.to;
    ASSERT_TRUE(sys.WaitFor([&] {
      return sys.KeyOf(to) && !sys.KeyOf(std::string("/") + c.from) && fs::exists(root / c.to / "doc.txt") &&
             rowAt(Lower(to) + "/doc.txt");
    })) << c.to << sys.Diagnostics();
  }

  ASSERT_TRUE(sys.Drive().ClearFaults());
  ASSERT_TRUE(sys.RestartMain()) << sys.LastError();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    const std::string want = std::string("edited in ") + c.from + "\n";
    const std::string path = std::string("/") + c.to + "/doc.txt";
    EXPECT_TRUE(sys.WaitFor([&] {
      return sys.ServerContent(path) == want && ReadAll(root / c.to / "doc.txt") == want;
    })) << "server " << sys.ServerContent(path).value_or("(none)") << ", local " << ReadAll(root / c.to / "doc.txt")
        << "\n"
        << sys.Diagnostics();
  }
}

// What the user did while the server could not be reached, and the server
// never took: the restart's build carries it out then. A folder deleted
// here: deleted on the server afterwards, not brought down again.
TEST_F(RestartEditsTest, AFolderDeletedWhileTheServerIsCutOffIsDeletedThereAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(Up());
  const fs::path box = sys.PersonalRoot() / "Gone";
  fs::create_directories(box);
  WriteAll(box / "g.txt", "in the folder deleted\n");
  ASSERT_TRUE(sys.WaitFor([&] { return sys.ServerContent("/Gone/g.txt") == std::string("in the folder deleted\n"); }))
      << sys.Diagnostics();
  ASSERT_TRUE(Booked("/gone/g.txt"));
  qbx::drivetest::Fault cut;
  cut.route = "cmdDelete";
  cut.close = true;
  ASSERT_TRUE(sys.Drive().SetFault(cut));
  fs::remove_all(box);
  ASSERT_TRUE(sys.WaitForLog("job SCHEDULE_DEL_SERVER result SYNC_RES_DISCONNECT")) << sys.Diagnostics();
  ASSERT_TRUE(sys.KillSync());
  ASSERT_TRUE(sys.Drive().ClearFaults());
  ASSERT_TRUE(sys.RestartMain()) << sys.LastError();
  EXPECT_TRUE(sys.WaitFor([&] { return !sys.KeyOf("/Gone"); })) << sys.Diagnostics();
  ASSERT_TRUE(sys.WaitForFolderApplied()) << sys.Diagnostics();
  EXPECT_FALSE(fs::exists(box));
}

// While the sync program was down, the user deleted the folder Old here,
// and another client moved Old away and renamed its folder Work onto Old's
// name, with an edit of its own inside. The folder the server holds under
// that name is not the one deleted here: the restart brings it down, and
// nothing of it goes to the server's bin.
TEST_F(RestartEditsTest, AFolderDeletedWhileDownLeavesAnotherFolderRenamedOntoItsName) {
  ASSERT_NO_FATAL_FAILURE(Up());
  const fs::path root = sys.PersonalRoot();
  fs::create_directories(root / "Old");
  fs::create_directories(root / "Work");
  WriteAll(root / "Old" / "o.txt", "in the folder deleted\n");
  WriteAll(root / "Work" / "w.txt", "first w.txt\n");
  ASSERT_TRUE(sys.WaitFor([&] {
    return sys.ServerContent("/Old/o.txt") == std::string("in the folder deleted\n") &&
           sys.ServerContent("/Work/w.txt") == std::string("first w.txt\n");
  })) << sys.Diagnostics();
  ASSERT_TRUE(Booked("/old/o.txt"));
  ASSERT_TRUE(Booked("/work/w.txt"));
  ASSERT_TRUE(sys.KillSync());
  fs::remove_all(root / "Old");
  ASSERT_TRUE(sys.MoveAsOtherClient("/Old", "/Documents")) << sys.Diagnostics();
  ASSERT_TRUE(sys.RenameAsOtherClient("/Work", "Old")) << sys.Diagnostics();
  ASSERT_TRUE(sys.UploadAsOtherClient("/Old", "w.txt", "their edit of w.txt\n", true)) << sys.Diagnostics();
  ASSERT_TRUE(sys.RestartMain()) << sys.LastError();

  // The folder comes down under the name its row books (in lower case).
  const auto local = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec))
      if (Lower(entry.path().filename().string()) == "old") return ReadAll(entry.path() / "w.txt");
    return std::string();
  };
  EXPECT_TRUE(sys.WaitFor([&] { return local() == "their edit of w.txt\n" && !fs::exists(root / "Work"); }))
      << "local Old/w.txt: " << local() << ", Work " << fs::exists(root / "Work") << "\n"
      << sys.Diagnostics();
  EXPECT_EQ(sys.ServerContent("/Old/w.txt"), std::string("their edit of w.txt\n"));
  std::vector<std::pair<std::string, std::string>> bin;
  ASSERT_TRUE(sys.ServerBin(&bin));
  for (const auto& [path, bytes] : bin) EXPECT_NE(bytes, "their edit of w.txt\n") << "in the bin as " << path;
}

}  // namespace
