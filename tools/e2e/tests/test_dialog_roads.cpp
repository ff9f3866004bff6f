// The roads on which the sync program asks the user, every process real:
// the stand-in main program's answerer sees each question the sync program
// shows and answers it as a user would.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e_kit.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/utf.h"

namespace {

namespace fs = std::filesystem;
using qbx::e2e::ReadAll;
using qbx::e2e::System;
using qbx::e2e::WriteAll;

class DialogRoadTest : public ::testing::Test {
 protected:
  void Up(qbx::e2e::Options options = {}) {
    options.answerDialogs = true;
    ASSERT_TRUE(sys.Start(options)) << sys.LastError();
    ASSERT_TRUE(sys.WaitForFolderApplied()) << sys.Diagnostics();
  }
  bool WaitForFirstSync() {
    return sys.WaitFor(
        [&] { return ReadAll(sys.PersonalRoot() / "Documents" / "welcome.txt") == "Welcome to the demo drive.\n"; });
  }
  // The watcher has taken in the first sync's own writes: a removal in the
  // same batch as the engine's write of that file is not seen (a known
  // fault of the change intake), so the roads below start after it.
  bool WaitForFirstSyncSettled() {
    return sys.WaitFor([] {
      const std::string log = System::LogText();
      return log.find("FILE_ACTION_ADDED path \\. Personal_Root\\readme.txt") != std::string::npos ||
             log.find("FILE_ACTION_MODIFIED path \\. Personal_Root\\readme.txt") != std::string::npos;
    });
  }
  // Both sides change files while the sync program is down: each local file
  // gets `local`, the server's copy the other client's `server` stamped
  // `serverTime`; then the next run starts.
  struct BothSides {
    const char* path;  // on the server; the folder's file is below PersonalRoot()
    const char* local;
    const char* server;
    const char* serverTime;
  };
  void EditBothSidesWhileDown(const std::vector<BothSides>& edits) {
    ASSERT_TRUE(sys.KillSync());
    for (const BothSides& e : edits) {
      const std::string path = e.path;
      const size_t slash = path.rfind('/');
      WriteAll(sys.PersonalRoot() / path.substr(1), e.local);
      ASSERT_TRUE(sys.UploadAsOtherClient(slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1), e.server,
                                          true, e.serverTime));
    }
    ASSERT_TRUE(sys.RestartMain()) << sys.LastError();
  }
  // The engine's row of the file at `path` (as the server names it) comes
  // to hold `state`, the file in the failure list or not as `failed` says.
  bool WaitForBooked(const std::string& path, int state, bool failed) {
    std::string row = "/. personal_root" + path;
    for (char& c : row) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return sys.WaitFor([&] {
      const std::optional<qbx::e2e::Booked> booked = System::ReadBooked();
      if (!booked) return false;
      for (const qbx::e2e::BookedRow& r : booked->rows)
        if (r.path == row) return r.state == state && booked->failed.count(row) == (failed ? 1u : 0u);
      return false;
    });
  }
  System sys;
};

// How many times `text` stands in the logs.
size_t CountInLog(const std::string& text) {
  const std::string log = System::LogText();
  size_t n = 0;
  for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) ++n;
  return n;
}

constexpr char kOld[] = "2024-05-06T07:08:09+09:00";     // older than any local edit
constexpr char kFuture[] = "2099-05-06T07:08:09+09:00";  // newer than any

// A local deletion is put to the user; each answer does what its button
// says, on disk and on the server: OK restores the file from the drive
// (its bytes back, the server's copy kept), Cancel deletes it from the
// drive as well. The question names the file, and nothing else is touched.
TEST_F(DialogRoadTest, TheDeleteQuestionIsAskedAndEachAnswerHolds) {
  ASSERT_NO_FATAL_FAILURE(Up());
  ASSERT_TRUE(WaitForFirstSync()) << sys.Diagnostics();
  ASSERT_TRUE(WaitForFirstSyncSettled()) << sys.Diagnostics();
  const fs::path root = sys.PersonalRoot();
  const struct {
    const char* answer;
    int button;
    const char* name;
    const char* bytes;
    bool restored;
  } cases[] = {
      {"OK: restore it", 1, "notes.md", "# Notes\n\n- first\n- second\n", true},
      {"Cancel: delete it from the drive as well", 2, "welcome.txt", "Welcome to the demo drive.\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::string server = std::string("/Documents/") + c.name;
    const fs::path local = root / "Documents" / c.name;
    ASSERT_EQ(ReadAll(local), c.bytes);
    const size_t shown = sys.Dialogs("show").size();
    ASSERT_TRUE(sys.AnswerDialogs("click:" + std::to_string(c.button) + " \"" + c.name + "\" was deleted"));
    fs::remove(local);
    const Json::Value question = sys.WaitForDialog(std::string("\"") + c.name + "\" was deleted", shown);
    ASSERT_FALSE(question.isNull()) << sys.Diagnostics();
    // The question's second button is the one that deletes from the drive.
    EXPECT_NE(System::DialogText(question).find("Cancel to delete it from the drive as well"), std::string::npos)
        << System::DialogText(question);
    if (c.restored) {
      EXPECT_TRUE(sys.WaitFor([&] { return ReadAll(local) == c.bytes; })) << sys.Diagnostics();
      EXPECT_EQ(sys.ServerContent(server), std::string(c.bytes));
    } else {
      EXPECT_TRUE(sys.WaitFor([&] { return !sys.KeyOf(server); })) << sys.Diagnostics();
      EXPECT_FALSE(fs::exists(local));
    }
    // The question went away with its answer.
    EXPECT_TRUE(sys.WaitFor([&] {
      for (const Json::Value& h : sys.Dialogs("hide"))
        if (h["window"] == question["window"]) return true;
      return false;
    }));
  }
  EXPECT_EQ(sys.ServerContent("/readme.txt"), std::string("A small tree for the demo.\n"));
  EXPECT_EQ(ReadAll(root / "readme.txt"), "A small tree for the demo.\n");
}

// A delete question nobody answers holds the deletion: the server keeps
// the file while the question is open (the engine waits), and an answer
// given later, by hand, still does what it says.
TEST_F(DialogRoadTest, AnOpenDeleteQuestionHoldsTheDeletionUntilAnswered) {
  qbx::e2e::Options options;
  options.dialogRules = {"leave was deleted"};
  ASSERT_NO_FATAL_FAILURE(Up(options));
  ASSERT_TRUE(WaitForFirstSync()) << sys.Diagnostics();
  ASSERT_TRUE(WaitForFirstSyncSettled()) << sys.Diagnostics();
  const fs::path local = sys.PersonalRoot() / "readme.txt";
  fs::remove(local);
  const Json::Value question = sys.WaitForDialog("\"readme.txt\" was deleted");
  ASSERT_FALSE(question.isNull()) << sys.Diagnostics();
  EXPECT_EQ(sys.ServerContent("/readme.txt"), std::string("A small tree for the demo.\n"));
  EXPECT_FALSE(fs::exists(local));
  // A command for another question of that window is refused; the right one is taken.
  const std::string W = question["window"].asString(), Q = question["question"].asString();
  ASSERT_TRUE(sys.Main().Command("dialog click " + W + " 2 " + std::to_string(question["question"].asUInt64() + 1)));
  ASSERT_TRUE(sys.Main().Command("dialog click " + W + " 1 " + Q));
  EXPECT_TRUE(sys.WaitFor([&] { return ReadAll(local) == "A small tree for the demo.\n"; })) << sys.Diagnostics();
  EXPECT_EQ(sys.ServerContent("/readme.txt"), std::string("A small tree for the demo.\n"));
  std::vector<bool> replies;
  for (const Json::Value& r : sys.Dialogs("reply"))
    if (r["command"].asString().rfind("click " + W, 0) == 0) replies.push_back(r["ok"].asBool());
  EXPECT_EQ(replies, (std::vector<bool>{false, true}));
}

// The user removed synced files while the sync program was down; its
// start decides their server deletes and puts them to the user. While the
// question is open another client writes each anew on the server: one over
// the synced file (its key kept), one as a new file of its own key after
// deleting the synced one, of the same size and time as the version the
// user had. The notices bring the folder's listing in. The deletes were
// decided on the versions the user had and removed: once answered, they
// take neither of the other client's files to the bin; each stays on the
// server and comes down here.
TEST_F(DialogRoadTest, FilesWrittenElsewhereWhileTheDeleteQuestionIsOpenAreKept) {
  qbx::e2e::Options options;
  options.dialogRules = {"leave was deleted"};
  ASSERT_NO_FATAL_FAILURE(Up(options));
  ASSERT_TRUE(WaitForFirstSync()) << sys.Diagnostics();
  ASSERT_TRUE(WaitForFirstSyncSettled()) << sys.Diagnostics();
  const fs::path docs = sys.PersonalRoot() / "Documents";
  constexpr char kStamp[] = "2030-01-02T03:04:05+09:00";
  struct Case {
    const char* name;
    bool replaced;  // deleted and made again under another key
    std::string before, theirs;
  };
  const std::vector<Case> cases = {
      {"over.md", false, "the version both sides had\n", "the other client's version, written over it\n"},
      {"replaced.md", true, "the version both sides had\n", "THE OTHER CLIENT'S NEW ONE\n"},
  };
  ASSERT_EQ(cases[1].before.size(), cases[1].theirs.size());
  for (const Case& c : cases) ASSERT_TRUE(sys.UploadAsOtherClient("/Documents", c.name, c.before, false, kStamp));
  // Enough removals that the start puts them to the user.
  const fs::path old = sys.PersonalRoot() / "Old";
  fs::create_directories(old);
  for (int i = 0; i < 10; ++i) WriteAll(old / ("f" + std::to_string(i) + ".txt"), "old file " + std::to_string(i) + "\n");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(WaitForBooked("/Old/f" + std::to_string(i) + ".txt", 0, false));
  for (const Case& c : cases) {
    ASSERT_TRUE(WaitForBooked(std::string("/Documents/") + c.name, 0, false)) << sys.Diagnostics();
    ASSERT_TRUE(sys.WaitFor([&] { return ReadAll(docs / c.name) == c.before; })) << c.name;
  }

  ASSERT_TRUE(sys.KillSync());
  for (const Case& c : cases) fs::remove(docs / c.name);
  fs::remove_all(old);
  const size_t shown = sys.Dialogs("show").size();
  ASSERT_TRUE(sys.RestartMain()) << sys.LastError();
  const Json::Value question = sys.WaitForDialog("were deleted", shown);
  ASSERT_FALSE(question.isNull()) << sys.Diagnostics();

  const char kListed[] = "_LoadSubFileList|path:\\. personal_root\\documents end";
  for (const Case& c : cases) {
    const std::string path = std::string("/Documents/") + c.name;
    const std::optional<std::string> key = sys.KeyOf(path);
    ASSERT_TRUE(key);
    if (c.replaced) ASSERT_TRUE(sys.DeleteAsOtherClient(path));
    const size_t listings = CountInLog(kListed);
    ASSERT_TRUE(sys.UploadAsOtherClient("/Documents", c.name, c.theirs, !c.replaced, kStamp));
    EXPECT_EQ(sys.KeyOf(path) == key, !c.replaced) << c.name;
    // The notice's reload has taken the new version into the tree.
    ASSERT_TRUE(sys.WaitFor([&] { return CountInLog(kListed) > listings; })) << sys.Diagnostics();
  }
  // Cancel: delete them from the drive as well.
  ASSERT_TRUE(sys.Main().Command("dialog click " + question["window"].asString() + " 2 " +
                                 question["question"].asString()));
  ASSERT_TRUE(sys.WaitForLog("del alert, click ok button")) << sys.Diagnostics();
  EXPECT_TRUE(sys.WaitFor([&] { return !sys.KeyOf("/Old"); })) << "the user's removals reach the server";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(sys.WaitFor([&] { return ReadAll(docs / c.name) == c.theirs; }))
        << "here: " << (fs::exists(docs / c.name) ? ReadAll(docs / c.name) : std::string("(nothing)")) << "\n"
        << sys.Diagnostics();
    EXPECT_EQ(sys.ServerContent(std::string("/Documents/") + c.name), c.theirs);
  }
}

// Both sides change one file while the sync program is down: at its next
// start the engine puts each conflict to the user, and each answer is kept
// with nothing lost: Skip leaves both versions where they are (the local
// one in the folder, the other client's on the server); "Overwrite with
// the newer file" carries the newer one to the other side.
TEST_F(DialogRoadTest, AConflictIsAskedAndEachAnswerKeepsWhatItSays) {
  ASSERT_NO_FATAL_FAILURE(Up());
  ASSERT_TRUE(WaitForFirstSync()) << sys.Diagnostics();
  ASSERT_TRUE(WaitForFirstSyncSettled()) << sys.Diagnostics();
  const struct {
    const char* answer;
    const char* rule;
    BothSides edit;
    const char* expectLocal;
    const char* expectServer;
  } cases[] = {
      {"Skip: both stay", "click:1043 notes.md", {"/Documents/notes.md", "edited here\n", "edited elsewhere\n", kOld},
       "edited here\n", "edited elsewhere\n"},
      {"Newer wins, the local one", "click:1042 welcome.txt",
       {"/Documents/welcome.txt", "edited here\n", "edited elsewhere\n", kOld}, "edited here\n", "edited here\n"},
      {"Newer wins, the server's", "click:1042 readme.txt",
       {"/readme.txt", "edited here\n", "edited elsewhere\n", kFuture}, "edited elsewhere\n", "edited elsewhere\n"},
  };
  std::vector<BothSides> edits;
  for (const auto& c : cases) {
    ASSERT_TRUE(sys.AnswerDialogs(c.rule));
    edits.push_back(c.edit);
  }
  ASSERT_NO_FATAL_FAILURE(EditBothSidesWhileDown(edits));
  const auto holds = [&](const auto& c) {
    return ReadAll(sys.PersonalRoot() / (c.edit.path + 1)) == c.expectLocal &&
           sys.ServerContent(c.edit.path) == std::string(c.expectServer);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const Json::Value question = sys.WaitForDialog(fs::path(c.edit.path).filename().string());
    ASSERT_FALSE(question.isNull()) << sys.Diagnostics();
    EXPECT_TRUE(sys.WaitFor([&] { return holds(c); }))
        << ReadAll(sys.PersonalRoot() / (c.edit.path + 1)) << " / "
        << sys.ServerContent(c.edit.path).value_or("(none)") << "\n" << sys.Diagnostics();
  }
  // Each file was asked once, and every outcome still holds once all are
  // done (a skipped file is not carried either way later).
  EXPECT_EQ(sys.DialogAnswers().size(), std::size(cases));
  for (const auto& c : cases) EXPECT_TRUE(holds(c)) << c.answer;
}

// "Apply to all files" with Skip answers the conflicts after it unseen:
// one question for two conflicting files, both left as they are on both
// sides.
TEST_F(DialogRoadTest, ASkipForAllFilesAnswersTheNextConflictUnseen) {
  qbx::e2e::Options options;
  options.dialogRules = {"check:1044,click:1043 Overwrite with the newer file"};
  ASSERT_NO_FATAL_FAILURE(Up(options));
  ASSERT_TRUE(WaitForFirstSync()) << sys.Diagnostics();
  ASSERT_TRUE(WaitForFirstSyncSettled()) << sys.Diagnostics();
  ASSERT_NO_FATAL_FAILURE(EditBothSidesWhileDown({{"/Documents/notes.md", "mine 1\n", "theirs 1\n", kOld},
                                                  {"/Documents/welcome.txt", "mine 2\n", "theirs 2\n", kOld}}));
  ASSERT_FALSE(sys.WaitForDialog("Overwrite with the newer file").isNull()) << sys.Diagnostics();
  // Both answered: the engine booked both skips.
  EXPECT_TRUE(sys.WaitFor([] {
    const std::string log = System::LogText();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("SYNC_RES_CONF_SKIP", at)) != std::string::npos; ++at) ++n;
    return n >= 2;
  })) << sys.Diagnostics();
  std::set<std::string> questions;  // a show is also an update of one (the box ticked)
  for (const Json::Value& show : sys.Dialogs("show")) questions.insert(show["question"].asString());
  EXPECT_EQ(questions.size(), 1u);
  const fs::path docs = sys.PersonalRoot() / "Documents";
  EXPECT_EQ(ReadAll(docs / "notes.md"), "mine 1\n");
  EXPECT_EQ(ReadAll(docs / "welcome.txt"), "mine 2\n");
  EXPECT_EQ(sys.ServerContent("/Documents/notes.md"), std::string("theirs 1\n"));
  EXPECT_EQ(sys.ServerContent("/Documents/welcome.txt"), std::string("theirs 2\n"));
}

// The user's ways out of the conflict question, its close box and the
// Cancel button (which stays hidden, so no click reaches it), answer Skip:
// no answer of the sync program stops the run. The file whose question was
// closed keeps both versions (the local one in the folder, the other
// client's on the server), and the run goes on to the next conflict, which
// is asked and carried ("Overwrite with the newer file": the local one).
TEST_F(DialogRoadTest, ClosingTheConflictQuestionSkipsTheFileAndTheRunGoesOn) {
  qbx::e2e::Options options;
  options.dialogRules = {"leave Sync conflict"};
  ASSERT_NO_FATAL_FAILURE(Up(options));
  ASSERT_TRUE(WaitForFirstSync()) << sys.Diagnostics();
  ASSERT_TRUE(WaitForFirstSyncSettled()) << sys.Diagnostics();
  ASSERT_NO_FATAL_FAILURE(EditBothSidesWhileDown({{"/Documents/notes.md", "mine 1\n", "theirs 1\n", kOld},
                                                  {"/Documents/welcome.txt", "mine 2\n", "theirs 2\n", kOld}}));
  // The first question, whichever file it names, is closed.
  const Json::Value first = sys.WaitForDialog("Sync conflict");
  ASSERT_FALSE(first.isNull()) << sys.Diagnostics();
  const bool notesFirst = System::DialogText(first).find("notes.md") != std::string::npos;
  const std::string closed = notesFirst ? "notes.md" : "welcome.txt", carried = notesFirst ? "welcome.txt" : "notes.md";
  bool cancelHidden = false;
  for (const Json::Value& c : first["controls"])
    if (c["id"].asInt() == 2) cancelHidden = !c["visible"].asBool();
  EXPECT_TRUE(cancelHidden) << System::DialogText(first);
  const std::string W = first["window"].asString(), Q = first["question"].asString();
  const size_t shown = sys.Dialogs("show").size();
  ASSERT_TRUE(sys.Main().Command("dialog click " + W + " 2 " + Q));
  ASSERT_TRUE(sys.Main().Command("dialog close " + W + " " + Q));
  const std::string click = "click " + W + " 2 " + Q, close = "close " + W + " " + Q;
  std::vector<Json::Value> replies;
  EXPECT_TRUE(sys.WaitFor([&] {
    replies.clear();
    for (const Json::Value& r : sys.Dialogs("reply"))
      if (r["command"].asString() == click || r["command"].asString() == close) replies.push_back(r);
    return replies.size() >= 2;
  })) << sys.Diagnostics();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_FALSE(replies[0]["ok"].asBool());
  EXPECT_EQ(replies[0]["reason"].asString(), "the control is hidden");
  EXPECT_TRUE(replies[1]["ok"].asBool());
  // The run goes on: the next file is asked, and its answer carried.
  const Json::Value second = sys.WaitForDialog(carried, shown);
  ASSERT_FALSE(second.isNull()) << sys.Diagnostics();
  ASSERT_TRUE(sys.Main().Command("dialog click " + second["window"].asString() + " 1042 " +
                                 second["question"].asString()));
  const std::string mine = notesFirst ? "mine 2\n" : "mine 1\n";
  EXPECT_TRUE(sys.WaitFor([&] { return sys.ServerContent("/Documents/" + carried) == mine; })) << sys.Diagnostics();
  EXPECT_EQ(CountInLog("SYNC_RES_CONF_SKIP"), 1u);
  EXPECT_EQ(CountInLog("SYNC_RES_CONF_CANCEL"), 0u);
  const fs::path docs = sys.PersonalRoot() / "Documents";
  EXPECT_EQ(ReadAll(docs / carried), mine);
  EXPECT_EQ(ReadAll(docs / closed), notesFirst ? "mine 1\n" : "mine 2\n");
  EXPECT_EQ(sys.ServerContent("/Documents/" + closed), std::string(notesFirst ? "theirs 1\n" : "theirs 2\n"));
  // The closed one is booked failed, the carried one in sync.
  EXPECT_TRUE(WaitForBooked("/Documents/" + closed, 1, true)) << closed;
  EXPECT_TRUE(WaitForBooked("/Documents/" + carried, 0, false)) << carried;
  // Two questions, one for each file.
  std::set<std::string> questions;
  for (const Json::Value& show : sys.Dialogs("show")) questions.insert(show["question"].asString());
  EXPECT_EQ(questions.size(), 2u);
}

// A file that a program holds open when another client's version arrives
// is held pending (the download cannot replace it); the program saves its
// own edit and lets go, so both sides changed, and the pending file's
// question comes in its backup form. Its OK keeps the local copy beside the
// file under the backup name, brings the other client's version down to
// the file's path, and the backup, a new file of the folder, goes up as
// well: every version is on both sides. A second round, answered with
// the dialog's close box (the same answer), finds the first backup name
// taken and numbers the next one.
TEST_F(DialogRoadTest, ABackupAnswerKeepsTheLocalCopyBesideTheServersVersion) {
  qbx::e2e::Options options;
  ASSERT_NO_FATAL_FAILURE(Up(options));
  ASSERT_TRUE(WaitForFirstSync()) << sys.Diagnostics();
  ASSERT_TRUE(WaitForFirstSyncSettled()) << sys.Diagnostics();
  const fs::path docs = sys.PersonalRoot() / "Documents";
  const std::u16string file = plat::Utf8To16(options.syncFolder + "\\. Personal_Root\\Documents\\notes.md");
  // Every way out of the dialog is the same answer: OK, then the close box.
  const struct {
    const char* rule;
    const char* backup;
    const char* before;  // the file's bytes as the round begins
    const char* mine;
    const char* theirs;
  } rounds[] = {
      {"click:1030", "Conflict backup_notes.md", "# Notes\n\n- first\n- second\n", "saved while it was open\n",
       "edited elsewhere\n"},
      {"close", "Conflict backup(2)_notes.md", "edited elsewhere\n", "saved again while it was open\n",
       "edited elsewhere again\n"},
  };
  for (const auto& r : rounds) {
    SCOPED_TRACE(std::string(r.backup) + ", " + r.rule);
    ASSERT_TRUE(sys.AnswerDialogs(std::string(r.rule) + " Your changes are kept in a copy of the file."));
    const size_t shown = sys.Dialogs("show").size();
    const size_t pending = CountInLog(":register pending path ");
    plat::File held = plat::File::Open(file, plat::faccess::kGenericRead | plat::faccess::kGenericWrite,
                                       plat::fshare::kNone, plat::fdisp::kOpenExisting);
    ASSERT_TRUE(held) << plat::LastError();
    ASSERT_TRUE(sys.UploadAsOtherClient("/Documents", "notes.md", r.theirs, true));
    ASSERT_TRUE(sys.WaitFor([&] { return CountInLog(":register pending path ") > pending; })) << sys.Diagnostics();
    // Nothing came down over the open file; the program saves and lets go.
    EXPECT_EQ(ReadAll(docs / "notes.md"), r.before);
    uint32_t written = 0;
    ASSERT_TRUE(held.Truncate(0));
    ASSERT_TRUE(held.WriteAt(0, r.mine, static_cast<uint32_t>(std::strlen(r.mine)), &written));
    ASSERT_EQ(written, std::strlen(r.mine));
    held = plat::File();
    const Json::Value question = sys.WaitForDialog("Your changes are kept in a copy of the file.", shown);
    ASSERT_FALSE(question.isNull()) << sys.Diagnostics();
    // It names the file and the backup, both as the dialog shortens them.
    const std::string text = System::DialogText(question);
    EXPECT_NE(text.find("\nnotes.md"), std::string::npos) << text;
    EXPECT_NE(text.find("\nConflict back...md"), std::string::npos) << text;
    EXPECT_TRUE(sys.WaitFor([&] {
      return ReadAll(docs / r.backup) == r.mine && ReadAll(docs / "notes.md") == r.theirs;
    })) << ReadAll(docs / "notes.md") << "\n" << sys.Diagnostics();
    const std::string backupOnServer = std::string("/Documents/") + r.backup;
    EXPECT_TRUE(sys.WaitFor([&] { return sys.ServerContent(backupOnServer) == std::string(r.mine); }))
        << sys.Diagnostics();
    EXPECT_EQ(sys.ServerContent("/Documents/notes.md"), std::string(r.theirs));
  }
  // Each round asked once, answered by its rule; the first backup is as it
  // was left.
  std::vector<std::string> answeredBy;
  for (const Json::Value& a : sys.DialogAnswers()) answeredBy.push_back(a["rule"].asString().substr(0, 10));
  EXPECT_EQ(answeredBy, (std::vector<std::string>{"click:1030", "close Your"}));
  EXPECT_EQ(ReadAll(docs / rounds[0].backup), rounds[0].mine);
  EXPECT_EQ(sys.ServerContent(std::string("/Documents/") + rounds[0].backup), std::string(rounds[0].mine));
  EXPECT_EQ(CountInLog("SYNC_RES_FAIL_MOVE"), 0u);
  // The file and both backups are booked in sync.
  for (const char* name : {"notes.md", rounds[0].backup, rounds[1].backup})
    EXPECT_TRUE(WaitForBooked(std::string("/Documents/") + name, 0, false)) << name;
  // No other copy of the file was made.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(docs)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"notes.md", "welcome.txt", rounds[0].backup, rounds[1].backup}));
}

}  // namespace
