// The roads on which the sync program asks the user, every process real:
// the stand-in main program's answerer sees each question the sync program
// shows and answers it as a user would.
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e_kit.h"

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
  System sys;
};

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

}  // namespace
