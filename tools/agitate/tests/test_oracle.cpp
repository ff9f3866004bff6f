// The checks against recorded histories and end states made by hand: each
// case is a small story of a run, and the checks must pass it or fail it
// with the right finding, the path, and the path's history in the report.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "observe.h"
#include "oracle.h"

namespace {

using namespace qbx::agitate;
using What = Event::What;

Event W(int64_t t, Side side, const std::string& path, const std::string& hash,
        std::map<std::string, std::string> saw = {}) {
  Event e;
  e.tMs = t;
  e.op = static_cast<int>(t);
  e.side = side;
  e.what = What::kWrite;
  e.path = path;
  e.hash = hash;
  e.size = static_cast<int64_t>(hash.size());
  e.saw = std::move(saw);
  return e;
}
Event Del(int64_t t, Side side, const std::string& path, std::map<std::string, std::string> saw = {}) {
  Event e;
  e.tMs = t;
  e.op = static_cast<int>(t);
  e.side = side;
  e.what = What::kDelete;
  e.path = path;
  e.saw = std::move(saw);
  return e;
}
// A folder's delete whose side listed the folders it took (`folders`).
Event DelListed(int64_t t, Side side, const std::string& path, std::map<std::string, std::string> saw,
                std::set<std::string> folders) {
  Event e = Del(t, side, path, std::move(saw));
  e.sawFolders = std::move(folders);
  e.foldersKnown = true;
  return e;
}
Event Mv(int64_t t, Side side, const std::string& from, const std::string& to,
         std::map<std::string, std::string> saw = {}) {
  Event e;
  e.saw = std::move(saw);
  e.tMs = t;
  e.op = static_cast<int>(t);
  e.side = side;
  e.what = What::kMove;
  e.path = from;
  e.to = to;
  return e;
}
// A local move whose own listing named every file it took (`moved`).
Event MvListed(int64_t t, Side side, const std::string& from, const std::string& to,
               std::map<std::string, std::string> saw, std::set<std::string> moved) {
  Event e = Mv(t, side, from, to, std::move(saw));
  e.moved = std::move(moved);
  e.movedKnown = true;
  return e;
}
// A local move of a folder whose listing at the new place named the
// folders it took as well (`folders`, by their old paths).
Event MvFolders(int64_t t, Side side, const std::string& from, const std::string& to,
                std::map<std::string, std::string> saw, std::set<std::string> moved, std::set<std::string> folders) {
  Event e = MvListed(t, side, from, to, std::move(saw), std::move(moved));
  e.sawFolders = std::move(folders);
  e.foldersKnown = true;
  return e;
}
// The user answered the engine's conflict question on `path` with
// "overwrite with the newer file" (the engine names it in lower case).
Event Newer(int64_t t, const std::string& path) {
  Event e;
  e.tMs = t;
  e.what = What::kNewerWins;
  e.path = path;
  return e;
}
Event Dir(int64_t t, Side side, const std::string& path) {
  Event e;
  e.tMs = t;
  e.op = static_cast<int>(t);
  e.side = side;
  e.what = What::kMakeFolder;
  e.path = path;
  return e;
}

constexpr Side L = Side::kLocal;
constexpr Side R = Side::kRemote;

// Both trees the same, with a synced database row for every item.
Outcome Same(const std::map<std::string, std::string>& files, const std::set<std::string>& folders = {}) {
  Outcome o;
  o.dbRead = true;
  for (const auto& [p, h] : files) {
    o.local.files[p] = {h, static_cast<int64_t>(h.size())};
    o.server.files[p] = {h, static_cast<int64_t>(h.size())};
    o.db.push_back({p, false, static_cast<int64_t>(h.size()), true, "synced"});
  }
  for (const auto& f : folders) {
    o.local.folders.insert(f);
    o.server.folders.insert(f);
    o.db.push_back({f, true, 0, true, "synced"});
  }
  return o;
}

struct Case {
  const char* name;
  std::vector<Event> events;
  std::function<Outcome()> outcome;
  std::vector<std::string> failed;  // the checks that must fail (empty: the run passes)
  std::string path;                 // the path the first finding names
  std::string inHistory;            // a text the report's history must hold
};

class OracleTest : public ::testing::TestWithParam<Case> {};

TEST_P(OracleTest, JudgesTheRun) {
  const Case& c = GetParam();
  History h;
  for (const Event& e : c.events) h.Add(e);
  const Report report = Check(h, c.outcome());
  const std::string text = report.Text(h);
  std::set<std::string> got;
  for (const Finding& f : report.findings) got.insert(f.check);
  EXPECT_EQ(got, std::set<std::string>(c.failed.begin(), c.failed.end())) << text;
  if (!c.failed.empty()) {
    ASSERT_FALSE(report.findings.empty());
    EXPECT_EQ(report.findings.front().path, c.path) << text;
    EXPECT_NE(text.find("FAILED checks:"), std::string::npos);
    if (!c.inHistory.empty()) {
      EXPECT_NE(text.find(c.inHistory), std::string::npos) << text;
    }
  } else {
    EXPECT_EQ(text, "every check passed\n");
  }
}

const std::string kB = "Conflict backup_";

INSTANTIATE_TEST_SUITE_P(
    Stories, OracleTest,
    ::testing::Values(
        Case{"NothingHappened", {}, [] { return Same({}); }, {}, "", ""},
        Case{"AnEditReachedBothSides", {W(1, L, "/a.txt", "h1")}, [] { return Same({{"/a.txt", "h1"}}); }, {}, "", ""},
        Case{"AnEditThatIsNowhere",
             {W(1, L, "/a.txt", "h1")},
             [] { return Same({}); },
             {"no lost edit"},
             "/a.txt",
             "local write /a.txt h1"},
        Case{"AnEditLeftOnlyLocally",
             {W(1, L, "/a.txt", "h1")},
             [] {
               Outcome o = Same({});
               o.local.files["/a.txt"] = {"h1", 2};
               return o;
             },
             {"convergence"},
             "/a.txt",
             ""},
        // The local side replaced what it saw: the old content may go.
        Case{"AnOverwriteOfWhatTheWriterSaw",
             {W(1, R, "/a.txt", "h1"), W(2, L, "/a.txt", "h2", {{"/a.txt", "h1"}})},
             [] { return Same({{"/a.txt", "h2"}}); },
             {},
             "",
             ""},
        // Both sides changed the file from h1: one at its path, one in a backup copy.
        Case{"AConflictKeepsBoth",
             {W(1, R, "/d/a.txt", "h1"), W(2, L, "/d/a.txt", "h2", {{"/d/a.txt", "h1"}}),
              W(3, R, "/d/a.txt", "h3", {{"/d/a.txt", "h1"}})},
             [] {
               Outcome o = Same({{"/d/a.txt", "h3"}}, {"/d"});
               o.local.files["/d/" + kB + "a.txt"] = {"h2", 2};
               return o;
             },
             {},
             "",
             ""},
        // The local side won a conflict it never saw: the server's edit is gone.
        Case{"AConflictThatDroppedTheOtherEdit",
             {W(1, R, "/a.txt", "h1"), W(2, L, "/a.txt", "h2", {{"/a.txt", "h1"}}),
              W(3, R, "/a.txt", "h3", {{"/a.txt", "h1"}})},
             [] { return Same({{"/a.txt", "h2"}}); },
             {"no lost edit"},
             "/a.txt",
             "remote write /a.txt h3"},
        // The user was asked and chose the newer side: the other one goes by that choice.
        Case{"AConflictTheUserAnsweredWithTheNewer",
             {W(1, R, "/D/a.txt", "h1"), W(2, L, "/D/a.txt", "h2", {{"/D/a.txt", "h1"}}),
              W(3, R, "/D/a.txt", "h3", {{"/D/a.txt", "h1"}}), Newer(4, "/d/a.txt")},
             [] { return Same({{"/D/a.txt", "h3"}}, {"/D"}); },
             {},
             "",
             ""},
        // The two sides of a conflict, the local one moved with its folder
        // before the question came: the question names the moved path.
        Case{"AConflictAnsweredAtThePathAMoveGaveIt",
             {W(1, L, "/S/e.txt", "h1"), W(2, R, "/S/e.txt", "h2", {{"/S/e.txt", "h1"}}),
              W(3, L, "/S/e.txt", "h3", {{"/S/e.txt", "h1"}}), Mv(4, L, "/S", "/T"), Newer(5, "/t/e.txt")},
             [] { return Same({{"/T/e.txt", "h3"}}, {"/T"}); },
             {},
             "",
             ""},
        // The local side saved twice more over its conflicting save (each
        // save seeing the one before) before the move and the question.
        Case{"AConflictAnsweredAfterTheSameSideSavedAgain",
             {W(1, L, "/S/e.txt", "h1"), W(2, R, "/S/e.txt", "h2", {{"/S/e.txt", "h1"}}),
              W(3, L, "/S/e.txt", "h3", {{"/S/e.txt", "h1"}}), W(4, L, "/S/e.txt", "h4", {{"/S/e.txt", "h3"}}),
              W(5, L, "/S/e.txt", "h5", {{"/S/e.txt", "h4"}}), Mv(6, L, "/S", "/T"), Newer(7, "/t/e.txt")},
             [] { return Same({{"/T/e.txt", "h5"}}, {"/T"}); },
             {},
             "",
             ""},
        Case{"AConflictNobodyAnsweredAfterTheMove",
             {W(1, L, "/S/e.txt", "h1"), W(2, R, "/S/e.txt", "h2", {{"/S/e.txt", "h1"}}),
              W(3, L, "/S/e.txt", "h3", {{"/S/e.txt", "h1"}}), Mv(4, L, "/S", "/T"), Newer(5, "/t/f.txt")},
             [] { return Same({{"/T/e.txt", "h3"}}, {"/T"}); },
             {"no lost edit"},
             "/S/e.txt",
             ""},
        // The user renamed a synced file while the engine was away; another
        // client, on whose side the file still stood at its old name, wrote
        // over it there (one item on the server), and the user saved again
        // at the new name: the two sides of one file, asked at the new name.
        Case{"AWriteOverAFileTheOtherSideMovedAnsweredAtItsNewName",
             {W(1, R, "/D/g.txt", "h1"), Mv(2, L, "/D/g.txt", "/D/a.txt", {{"/D/g.txt", "h1"}}),
              W(3, R, "/D/g.txt", "h2", {{"/D/g.txt", "h1"}}), W(4, L, "/D/a.txt", "h3", {{"/D/a.txt", "h1"}}),
              Newer(5, "/d/a.txt")},
             [] { return Same({{"/D/a.txt", "h3"}}, {"/D"}); },
             {},
             "",
             ""},
        // The same without the question, or with one asked before the write
        // or at another name: the other client's write is lost.
        Case{"AWriteOverAFileTheOtherSideMovedNotAnswered",
             {W(1, R, "/D/g.txt", "h1"), Mv(2, L, "/D/g.txt", "/D/a.txt", {{"/D/g.txt", "h1"}}),
              W(3, R, "/D/g.txt", "h2", {{"/D/g.txt", "h1"}}), W(4, L, "/D/a.txt", "h3", {{"/D/a.txt", "h1"}}),
              Newer(2, "/d/a.txt"), Newer(5, "/d/b.txt")},
             [] { return Same({{"/D/a.txt", "h3"}}, {"/D"}); },
             {"no lost edit"},
             "/D/g.txt",
             "remote write /D/g.txt h2"},
        // The same, the name reused here after the move (another file renamed
        // onto it, then deleted) before the other client's write: the server
        // still held the moved file there, and the write went over it.
        Case{"AWriteOverAMovedFileAfterTheNameWasReusedAnsweredAtItsNewName",
             {W(1, R, "/D/g.txt", "h1"), W(1, R, "/D/b.txt", "h5"),
              Mv(2, L, "/D/g.txt", "/D/a.txt", {{"/D/g.txt", "h1"}}),
              Mv(3, L, "/D/b.txt", "/D/g.txt", {{"/D/b.txt", "h5"}}), Del(4, L, "/D/g.txt", {{"/D/g.txt", "h5"}}),
              W(5, R, "/D/g.txt", "h2", {{"/D/g.txt", "h1"}}), W(6, L, "/D/a.txt", "h3", {{"/D/a.txt", "h1"}}),
              Newer(7, "/d/a.txt")},
             [] { return Same({{"/D/a.txt", "h3"}}, {"/D"}); },
             {},
             "",
             ""},
        Case{"AWriteOverAMovedFileAfterTheNameWasReusedNotAnswered",
             {W(1, R, "/D/g.txt", "h1"), W(1, R, "/D/b.txt", "h5"),
              Mv(2, L, "/D/g.txt", "/D/a.txt", {{"/D/g.txt", "h1"}}),
              Mv(3, L, "/D/b.txt", "/D/g.txt", {{"/D/b.txt", "h5"}}), Del(4, L, "/D/g.txt", {{"/D/g.txt", "h5"}}),
              W(5, R, "/D/g.txt", "h2", {{"/D/g.txt", "h1"}}), W(6, L, "/D/a.txt", "h3", {{"/D/a.txt", "h1"}}),
              Newer(7, "/d/c.txt")},
             [] { return Same({{"/D/a.txt", "h3"}}, {"/D"}); },
             {"no lost edit"},
             "/D/g.txt",
             "remote write /D/g.txt h2"},
        // A write at a name the other side's move left, of a file it never
        // saw there: a new file, which no question at the moved name covers.
        Case{"ANewFileAtANameAMoveLeftIsNotTheMovedFilesSide",
             {W(1, R, "/D/g.txt", "h1"), Mv(2, L, "/D/g.txt", "/D/a.txt", {{"/D/g.txt", "h1"}}),
              W(3, R, "/D/g.txt", "h2"), W(4, L, "/D/a.txt", "h3", {{"/D/a.txt", "h1"}}), Newer(5, "/d/a.txt")},
             [] { return Same({{"/D/a.txt", "h3"}}, {"/D"}); },
             {"no lost edit"},
             "/D/g.txt",
             "remote write /D/g.txt h2"},
        // Another client deleted the file without seeing the local edit; the
        // engine kept the edit, and the other client's move of the folder
        // carried it along. At its new path a newer file of the other client
        // met it, and the user chose the newer.
        Case{"AnEditKeptOverADeleteMovedWithItsFolderAndAnsweredThere",
             {W(1, L, "/S/f.log", "h1"), W(2, L, "/S/f.log", "h2", {{"/S/f.log", "h1"}}),
              Del(3, R, "/S/f.log", {{"/S/f.log", "h1"}}), Mv(4, R, "/S", "/T"), W(5, R, "/T/f.log", "h3"),
              Newer(6, "/t/f.log")},
             [] { return Same({{"/T/f.log", "h3"}}, {"/T"}); },
             {},
             "",
             ""},
        Case{"AnEditKeptOverADeleteMovedWithItsFolderAndNotAnswered",
             {W(1, L, "/S/f.log", "h1"), W(2, L, "/S/f.log", "h2", {{"/S/f.log", "h1"}}),
              Del(3, R, "/S/f.log", {{"/S/f.log", "h1"}}), Mv(4, R, "/S", "/T"), W(5, R, "/T/f.log", "h3")},
             [] { return Same({{"/T/f.log", "h3"}}, {"/T"}); },
             {"no lost edit"},
             "/S/f.log",
             ""},
        // The answer covers what the path held when it was given, not a later edit.
        Case{"AnEditAfterTheAnswerIsStillKept",
             {W(1, R, "/a.txt", "h1"), Newer(2, "/a.txt"), W(3, L, "/a.txt", "h2", {{"/a.txt", "h9"}}),
              W(4, R, "/a.txt", "h3", {{"/a.txt", "h1"}})},
             [] { return Same({{"/a.txt", "h3"}}); },
             {"no lost edit"},
             "/a.txt",
             "answered \"overwrite with the newer file\" for /a.txt"},
        // The server deleted what it saw; the local edit it never saw went to the Trash.
        Case{"ADeleteThatWonSendsTheEditToTheTrash",
             {W(1, L, "/a.txt", "h1"), Del(2, R, "/a.txt", {{"/a.txt", "h1"}}), W(3, L, "/a.txt", "h2", {{"/a.txt", "h1"}})},
             [] {
               Outcome o = Same({});
               o.localTrash["a.txt"] = {"h2", 2};
               return o;
             },
             {},
             "",
             ""},
        Case{"ContentInTheTrashThatNoDeleteTouched",
             {W(1, L, "/a.txt", "h1")},
             [] {
               Outcome o = Same({});
               o.localTrash["a.txt"] = {"h1", 2};
               return o;
             },
             {"no lost edit"},
             "/a.txt",
             "local write /a.txt h1"},
        Case{"ADeletedFileBackWithWhatWasDeleted",
             {W(1, L, "/a.txt", "h1"), Del(2, L, "/a.txt", {{"/a.txt", "h1"}})},
             [] { return Same({{"/a.txt", "h1"}}); },
             {"no resurrection"},
             "/a.txt",
             "local delete /a.txt"},
        // The server's edit the deleter never saw wins over the delete.
        Case{"AnUnseenEditOfTheOtherSideOutlivesADelete",
             {W(1, L, "/a.txt", "h1"), W(2, R, "/a.txt", "h2", {{"/a.txt", "h1"}}), Del(3, L, "/a.txt", {{"/a.txt", "h1"}})},
             [] { return Same({{"/a.txt", "h2"}}); },
             {},
             "",
             ""},
        // The server made a file in a folder the user had renamed onto a
        // name the server had moved away: the rename, carried, took the
        // file there. What the server's move took stays away.
        Case{"AFileMadeInAFolderTheOtherSideMovedOntoAMovedAwayNameIsNoResurrection",
             {Dir(1, L, "/d"), Dir(1, L, "/d/sub"), W(1, L, "/d/sub/g.txt", "h0"), Dir(1, L, "/d/d1"),
              Mv(3, R, "/d/sub", "/d/n1", {{"/d/sub/g.txt", "h0"}}), Mv(4, L, "/d/d1", "/d/sub"),
              W(5, R, "/d/d1/g.txt", "h1")},
             [] { return Same({{"/d/n1/g.txt", "h0"}, {"/d/sub/g.txt", "h1"}}, {"/d", "/d/n1", "/d/sub"}); },
             {},
             "",
             ""},
        Case{"WhatTheOtherSidesMoveTookBackUnderAFolderMovedOntoItsName",
             {Dir(1, L, "/d"), Dir(1, L, "/d/sub"), W(1, L, "/d/sub/g.txt", "h0"), Dir(1, L, "/d/d1"),
              Mv(3, R, "/d/sub", "/d/n1", {{"/d/sub/g.txt", "h0"}}), Mv(4, L, "/d/d1", "/d/sub"),
              W(5, R, "/d/d1/k.txt", "h1")},
             [] {
               return Same({{"/d/n1/g.txt", "h0"}, {"/d/sub/g.txt", "h0"}, {"/d/sub/k.txt", "h1"}},
                           {"/d", "/d/n1", "/d/sub"});
             },
             {"no resurrection"},
             "/d/sub/g.txt",
             "remote move /d/sub -> /d/n1"},
        Case{"ADeletedFolderBackEmpty",
             {Dir(1, L, "/d"), W(2, L, "/d/x.txt", "h1"), Del(3, R, "/d", {{"/d/x.txt", "h1"}})},
             [] { return Same({}, {"/d"}); },
             {"no resurrection"},
             "/d",
             "remote delete /d"},
        // A folder this side made in a folder the other side then deleted,
        // before it reached the other side: the delete never took it.
        Case{"AFolderTheDeleteNeverSawOutlivesIt",
             {Dir(1, R, "/d"), W(2, L, "/d/x.txt", "h1"), Dir(2, L, "/d/e"), DelListed(3, R, "/d", {}, {"/d"})},
             [] { return Same({{"/d/x.txt", "h1"}}, {"/d", "/d/e"}); },
             {},
             "",
             ""},
        Case{"AFolderTheDeleteSawIsBackEmpty",
             {Dir(1, R, "/d"), W(2, L, "/d/x.txt", "h1"), Dir(2, L, "/d/e"),
              DelListed(3, R, "/d", {}, {"/d", "/d/e"})},
             [] { return Same({{"/d/x.txt", "h1"}}, {"/d", "/d/e"}); },
             {"no resurrection"},
             "/d/e",
             "remote delete /d"},
        // Without the delete's listing nothing tells that it missed the folder.
        Case{"AFolderBackEmptyAfterADeleteThatListedNothing",
             {Dir(1, R, "/d"), W(2, L, "/d/x.txt", "h1"), Dir(2, L, "/d/e"), Del(3, R, "/d")},
             [] { return Same({{"/d/x.txt", "h1"}}, {"/d", "/d/e"}); },
             {"no resurrection"},
             "/d/e",
             "remote delete /d"},
        // A folder the deleter's own side made and the delete did not list
        // (made after the listing): taken away with its parent all the same.
        Case{"AFolderOfTheDeletersSideBackEmpty",
             {Dir(1, R, "/d"), W(2, L, "/d/x.txt", "h1"), Dir(2, R, "/d/e"), DelListed(3, R, "/d", {}, {"/d"})},
             [] { return Same({{"/d/x.txt", "h1"}}, {"/d", "/d/e"}); },
             {"no resurrection"},
             "/d/e",
             "remote delete /d"},
        // The other side renamed an empty folder of this side's just before
        // this side deleted its parent, not seeing the new name (its listing
        // held the old one): the delete did not take the renamed folder, which
        // may stay with the other side's edit beside it.
        Case{"AFolderTheOtherSideRenamedThatTheDeleteNeverSawOutlivesIt",
             {Dir(1, L, "/d"), Dir(1, L, "/d/e"), Mv(2, R, "/d/e", "/d/s"), W(3, R, "/d/x.txt", "h1"),
              DelListed(4, L, "/d", {}, {"/d", "/d/e"})},
             [] { return Same({{"/d/x.txt", "h1"}}, {"/d", "/d/s"}); },
             {},
             "",
             ""},
        Case{"AFolderTheOtherSideRenamedThatTheDeleteSawIsBackEmpty",
             {Dir(1, L, "/d"), Dir(1, L, "/d/e"), Mv(2, R, "/d/e", "/d/s"), W(3, R, "/d/x.txt", "h1"),
              DelListed(4, L, "/d", {}, {"/d", "/d/s"})},
             [] { return Same({{"/d/x.txt", "h1"}}, {"/d", "/d/s"}); },
             {"no resurrection"},
             "/d/s",
             "local delete /d"},
        // Renamed by the deleter's own side: taken away with its parent.
        Case{"AFolderTheDeletersSideRenamedIsBackEmpty",
             {Dir(1, L, "/d"), Dir(1, L, "/d/e"), Mv(2, L, "/d/e", "/d/s"), W(3, R, "/d/x.txt", "h1"),
              DelListed(4, L, "/d", {}, {"/d", "/d/e"})},
             [] { return Same({{"/d/x.txt", "h1"}}, {"/d", "/d/s"}); },
             {"no resurrection"},
             "/d/s",
             "local delete /d"},
        // The user moved a folder in just before the other side deleted the
        // folder without seeing it (its listing held none of it): the moved
        // files were not taken away by that delete and may stay.
        Case{"AFileMovedInThatTheDeleteNeverSawOutlivesIt",
             {Dir(1, R, "/d"), W(2, R, "/e/x.txt", "h1"), Mv(3, L, "/e", "/d/e"), DelListed(4, R, "/d", {}, {"/d"})},
             [] { return Same({{"/d/e/x.txt", "h1"}}, {"/d", "/d/e"}); },
             {},
             "",
             ""},
        // The other side moved the server's copy of a file the user had just
        // renamed away (the replay holds another file at that name by then):
        // what that move carried counts, not what the replay had there.
        Case{"AFileTheOtherSideMovedInFromUnderARenameOutlivesTheDelete",
             {W(1, L, "/d/f.log", "h1"), W(2, L, "/d/g.txt", "h2"), Dir(2, L, "/e"), Mv(3, L, "/d/f.log", "/d/b.txt"),
              Mv(4, L, "/d/g.txt", "/d/f.log"), Mv(5, R, "/d/f.log", "/e/f.log", {{"/d/f.log", "h1"}}),
              DelListed(6, L, "/e", {}, {"/e"})},
             [] { return Same({{"/d/b.txt", "h1"}, {"/d/f.log", "h2"}, {"/e/f.log", "h1"}}, {"/d", "/e"}); },
             {},
             "",
             ""},
        // The same delete having listed the moved file took it away.
        Case{"AFileMovedInThatTheDeleteSawIsBack",
             {Dir(1, R, "/d"), W(2, R, "/e/x.txt", "h1"), Mv(3, L, "/e", "/d/e"),
              DelListed(4, R, "/d", {{"/d/e/x.txt", "h1"}}, {"/d", "/d/e"})},
             [] { return Same({{"/d/e/x.txt", "h1"}}, {"/d", "/d/e"}); },
             {"no resurrection"},
             "/d",
             "/d/e/x.txt: deleted by #4 remote and back in the local folder with h1, what it took away"},
        // Moved in by the deleter's own side: taken away with the folder.
        Case{"AFileTheDeletersSideMovedInIsBack",
             {Dir(1, R, "/d"), W(2, R, "/e/x.txt", "h1"), Mv(3, R, "/e", "/d/e"), DelListed(4, R, "/d", {}, {"/d"})},
             [] { return Same({{"/d/e/x.txt", "h1"}}, {"/d", "/d/e"}); },
             {"no resurrection"},
             "/d",
             "/d/e/x.txt: deleted by #4 remote and back in the local folder with h1\n"},
        // The other client moved a folder away: its listing named what the
        // server held; a file written here and not sent yet stayed at the
        // old place, as an edit the move never saw.
        Case{"AFileTheOtherSidesMoveDidNotListStaysAtTheOldPlace",
             {Dir(1, L, "/d"), W(2, L, "/d/a.txt", "h1"), W(3, L, "/d/b.txt", "h2"),
              MvListed(4, R, "/d", "/s", {{"/d/a.txt", "h1"}}, {"/d/a.txt"})},
             [] { return Same({{"/s/a.txt", "h1"}, {"/d/b.txt", "h2"}}, {"/d", "/s"}); },
             {},
             "",
             ""},
        // The same move having listed that file took it away.
        Case{"AFileTheOtherSidesMoveListedIsBackAtTheOldPlace",
             {Dir(1, L, "/d"), W(2, L, "/d/a.txt", "h1"), W(3, L, "/d/b.txt", "h2"),
              MvListed(4, R, "/d", "/s", {{"/d/a.txt", "h1"}, {"/d/b.txt", "h2"}}, {"/d/a.txt", "/d/b.txt"})},
             [] { return Same({{"/s/a.txt", "h1"}, {"/s/b.txt", "h2"}, {"/d/b.txt", "h2"}}, {"/d", "/s"}); },
             {"no resurrection"},
             "/d/b.txt",
             "moved away by #4 remote and back in the local folder with h2, what it took away"},
        // The user renamed a folder onto a name the other client had just
        // given its own folder on the server: the server refuses the rename,
        // the moved folder goes up into the server's one of that name, and
        // the source the server kept comes down again.
        Case{"ALocalMoveOntoANameTheServerHeldLeavesItsSourceThere",
             {Dir(1, L, "/d3"), W(2, L, "/d3/a.txt", "h1"), Dir(3, R, "/d2"), Mv(4, R, "/d2", "/Docs"),
              MvListed(5, L, "/d3", "/Docs", {{"/d3/a.txt", "h1"}}, {"/d3/a.txt"})},
             [] { return Same({{"/Docs/a.txt", "h1"}, {"/d3/a.txt", "h1"}}, {"/Docs", "/d3"}); },
             {},
             "",
             ""},
        // Onto a free name the rename is carried: the source coming back is
        // a resurrection.
        Case{"ALocalMoveOntoAFreeNameIsBackAtItsSource",
             {Dir(1, L, "/d3"), W(2, L, "/d3/a.txt", "h1"), Dir(3, R, "/d2"),
              MvListed(5, L, "/d3", "/Docs", {{"/d3/a.txt", "h1"}}, {"/d3/a.txt"})},
             [] { return Same({{"/Docs/a.txt", "h1"}, {"/d3/a.txt", "h1"}}, {"/Docs", "/d2", "/d3"}); },
             {"no resurrection"},
             "/d3",
             "moved away by #5 local and back in the local folder with h1, what it took away"},
        Case{"ARenameArrived",
             {W(1, L, "/a.txt", "h1"), Mv(2, L, "/a.txt", "/b.txt")},
             [] { return Same({{"/b.txt", "h1"}}); },
             {},
             "",
             ""},
        // Moved away yet both trees hold it at the old name as well.
        Case{"AMoveThatLeftTheOldName",
             {Dir(1, L, "/d"), W(1, L, "/a.txt", "h1"), Mv(2, L, "/a.txt", "/d/a.txt")},
             [] { return Same({{"/a.txt", "h1"}, {"/d/a.txt", "h1"}}, {"/d"}); },
             {"no resurrection"},
             "/a.txt",
             "local move /a.txt -> /d/a.txt"},
        // The other side's edit had not come when this side moved the file:
        // the move took this side's bytes, the edit stays at the old name.
        Case{"AMoveBesideAnEditOfTheOtherSideNotYetHere",
             {W(1, L, "/d.bin", "h1"), W(2, R, "/d.bin", "h2", {{"/d.bin", "h1"}}),
              Mv(3, L, "/d.bin", "/c.md", {{"/d.bin", "h1"}})},
             [] { return Same({{"/d.bin", "h2"}, {"/c.md", "h1"}}); },
             {},
             "",
             ""},
        Case{"AMovedEditBackAtTheOldName",
             {W(1, L, "/d.bin", "h1"), W(2, R, "/d.bin", "h2", {{"/d.bin", "h1"}}),
              Mv(3, L, "/d.bin", "/c.md", {{"/d.bin", "h2"}})},
             [] { return Same({{"/d.bin", "h2"}, {"/c.md", "h2"}}); },
             {"no resurrection"},
             "/d.bin",
             "local move /d.bin -> /c.md saw /d.bin=h2"},
        // Another client's file put into /d a moment before the user moved /d
        // here: the move did not take it (not in the folder yet), so it may
        // stay at the old place; a file the move's listing names may not.
        Case{"AnEditOfTheOtherSideTheMoveDidNotTakeStaysBehind",
             {Dir(1, L, "/d"), W(1, L, "/d/a.txt", "h1"), W(2, R, "/d/x.txt", "h2"),
              MvListed(3, L, "/d", "/e", {{"/d/a.txt", "h1"}}, {"/d/a.txt"})},
             [] { return Same({{"/e/a.txt", "h1"}, {"/d/x.txt", "h2"}}, {"/d", "/e"}); },
             {},
             "",
             ""},
        // Another client made /d/n a moment before the user moved /d away
        // here, and it had not come down: the move did not take it, so it
        // may stay at the old place (with /d around it), as an edit of the
        // other side the move did not take does; one the move's listing
        // held it took away.
        Case{"AFolderOfTheOtherSideTheMoveDidNotTakeStaysBehind",
             {Dir(1, L, "/d"), W(1, L, "/d/a.txt", "h1"), Dir(2, R, "/d/n"),
              MvFolders(3, L, "/d", "/e", {{"/d/a.txt", "h1"}}, {"/d/a.txt"}, {"/d"})},
             [] { return Same({{"/e/a.txt", "h1"}}, {"/d", "/d/n", "/e"}); },
             {},
             "",
             ""},
        Case{"AFolderOfTheOtherSideTheMoveTookIsBack",
             {Dir(1, L, "/d"), W(1, L, "/d/a.txt", "h1"), Dir(2, R, "/d/n"),
              MvFolders(3, L, "/d", "/e", {{"/d/a.txt", "h1"}}, {"/d/a.txt"}, {"/d", "/d/n"})},
             [] { return Same({{"/e/a.txt", "h1"}}, {"/d", "/d/n", "/e", "/e/n"}); },
             {"no resurrection"},
             "/d",
             "/d/n: folder moved away by #3 local is back"},
        // That folder, left behind and since come down here, the user moved
        // on to a name an earlier move had emptied: it stands there by that
        // move, not back from the earlier one.
        Case{"AFolderLeftBehindThenMovedOnToAnEmptiedName",
             {Dir(1, L, "/s"), Dir(2, R, "/s/n"), MvFolders(3, L, "/s", "/t", {}, {}, {"/s"}), Dir(4, L, "/e"),
              Dir(4, L, "/e/n"), MvFolders(5, L, "/e", "/x", {}, {}, {"/e", "/e/n"}),
              MvFolders(7, L, "/s", "/e", {}, {}, {"/s", "/s/n"})},
             [] { return Same({}, {"/e", "/e/n", "/t", "/x", "/x/n"}); },
             {},
             "",
             ""},
        // The user's own folder, not the other side's, is back all the same.
        Case{"AFolderOfTheMoversSideIsBackThoughTheListingMissedIt",
             {Dir(1, L, "/d"), W(1, L, "/d/a.txt", "h1"), Dir(2, L, "/d/n"),
              MvFolders(3, L, "/d", "/e", {{"/d/a.txt", "h1"}}, {"/d/a.txt"}, {"/d"})},
             [] { return Same({{"/e/a.txt", "h1"}}, {"/d", "/d/n", "/e", "/e/n"}); },
             {"no resurrection"},
             "/d",
             "/d/n: folder moved away by #3 local is back"},
        // The user moved /p away and made /p/c/n anew before the server had
        // that move; another client then renamed /p/c, the folder the server
        // still held there (the one the user had moved away): the user's new
        // folder was not that one and stays at its path.
        Case{"AFolderMadeAgainWhereItsSidesMoveTookOneAwayStaysThroughTheOtherSidesMove",
             {Dir(1, R, "/p"), Dir(1, R, "/p/c"), W(1, R, "/p/c/a.txt", "h1"), Mv(2, L, "/p", "/q", {{"/p/c/a.txt", "h1"}}),
              Dir(3, L, "/p"), Dir(3, L, "/p/c"), Dir(3, L, "/p/c/n"), Mv(4, R, "/p/c", "/p/d", {{"/p/c/a.txt", "h1"}})},
             [] { return Same({{"/q/d/a.txt", "h1"}}, {"/p", "/p/c", "/p/c/n", "/q", "/q/d"}); },
             {},
             "",
             ""},
        // Made in the folder the other client renamed, with no move of the
        // user's before: the rename took it along, and at the old path it is
        // back.
        Case{"AFolderMadeInAFolderTheOtherSideThenMovedIsBackAtTheOldPath",
             {Dir(1, R, "/p"), Dir(1, R, "/p/c"), W(1, R, "/p/c/a.txt", "h1"), Dir(3, L, "/p/c/n"),
              Mv(4, R, "/p/c", "/p/d", {{"/p/c/a.txt", "h1"}})},
             [] { return Same({{"/p/d/a.txt", "h1"}}, {"/p", "/p/c", "/p/c/n", "/p/d", "/p/d/n"}); },
             {"no resurrection"},
             "/p/c",
             "/p/c/n: folder moved away by #4 remote is back"},
        // The user renamed /s/d1 to /s/d2; before that rename went up,
        // another client moved its /d2 to /s/d2 (a free name on the server
        // then) and back. The user's folder was never on the server under
        // that name: it stays at /s/d2.
        Case{"ThisSidesFolderStaysWhereTheOtherSideMovedOneInAndOutBeforeItWentUp",
             {Dir(1, R, "/s"), Dir(1, R, "/s/d1"), Dir(1, L, "/d2"), W(1, L, "/d2/a.txt", "h1"),
              Mv(2, L, "/s/d1", "/s/d2"), Mv(3, R, "/d2", "/s/d2", {{"/d2/a.txt", "h1"}}),
              Mv(4, R, "/s/d2", "/d2", {{"/s/d2/a.txt", "h1"}})},
             [] { return Same({{"/d2/a.txt", "h1"}}, {"/s", "/s/d2", "/d2"}); },
             {},
             "",
             ""},
        // Without the user's folder there, the one moved in and out is back.
        Case{"AFolderTheOtherSideMovedInAndOutIsBack",
             {Dir(1, R, "/s"), Dir(1, L, "/d2"), W(1, L, "/d2/a.txt", "h1"),
              Mv(3, R, "/d2", "/s/d2", {{"/d2/a.txt", "h1"}}), Mv(4, R, "/s/d2", "/d2", {{"/s/d2/a.txt", "h1"}})},
             [] { return Same({{"/d2/a.txt", "h1"}}, {"/s", "/s/d2", "/d2"}); },
             {"no resurrection"},
             "/s/d2",
             "/s/d2: folder moved away by #4 remote is back"},
        // The other side deleted /s/x.txt before this side had the delete;
        // this side moved /s (x.txt in it) to /d, a name an earlier delete
        // here had taken away: /d/x.txt is what the move put there, not a
        // return of what that delete took.
        Case{"AFileTheOtherSideDeletedThatAMovePutAtAnEmptiedName",
             {Dir(1, L, "/d"), W(1, L, "/d/x.txt", "h1"), Dir(1, L, "/s"), W(1, L, "/s/x.txt", "h2"),
              DelListed(2, L, "/d", {{"/d/x.txt", "h1"}}, {"/d"}), Del(3, R, "/s/x.txt", {{"/s/x.txt", "h2"}}),
              MvListed(4, L, "/s", "/d", {{"/s/x.txt", "h2"}}, {"/s/x.txt"})},
             [] { return Same({{"/d/x.txt", "h2"}}, {"/d"}); },
             {},
             "",
             ""},
        // Moved there by the deleter's own side after its delete: back.
        Case{"AFileItsOwnSideDeletedBackThroughItsMove",
             {Dir(1, L, "/d"), W(1, L, "/d/x.txt", "h1"), Dir(1, L, "/s"), W(1, L, "/s/x.txt", "h2"),
              DelListed(2, L, "/d", {{"/d/x.txt", "h1"}}, {"/d"}), Del(3, L, "/s/x.txt", {{"/s/x.txt", "h2"}}),
              MvListed(4, L, "/s", "/d", {{"/s/x.txt", "h2"}}, {"/s/x.txt"})},
             [] { return Same({{"/d/x.txt", "h2"}}, {"/d"}); },
             {"no resurrection"},
             "/d/x.txt",
             "deleted by #2 local and back in the local folder with h2"},
        Case{"AFileTheMovesListingNamedBackAtTheOldPlace",
             {Dir(1, L, "/d"), W(1, L, "/d/a.txt", "h1"), W(2, R, "/d/x.txt", "h2"),
              MvListed(3, L, "/d", "/e", {{"/d/a.txt", "h1"}}, {"/d/a.txt", "/d/x.txt"})},
             [] { return Same({{"/e/a.txt", "h1"}, {"/e/x.txt", "h2"}, {"/d/x.txt", "h2"}}, {"/d", "/e"}); },
             {"no resurrection"},
             "/d/x.txt",
             "local move /d -> /e"},
        // The server deleted /d/x.txt as it knew it; the local edit it had not
        // seen outlived the delete, and the server's folder rename took it to
        // /e, a name the local side had moved away earlier.
        Case{"AnEditThatOutlivedADeleteMovesWithItsFolder",
             {Dir(1, R, "/d"), W(1, R, "/d/x.txt", "h1"), Dir(1, L, "/e"), W(1, L, "/e/x.txt", "h9"),
              Mv(2, L, "/e", "/f", {{"/e/x.txt", "h9"}}), W(3, L, "/d/x.txt", "h2", {{"/d/x.txt", "h1"}}),
              Del(4, R, "/d/x.txt", {{"/d/x.txt", "h1"}}), Mv(5, R, "/d", "/e", {{"/d/x.txt", "h2"}})},
             [] { return Same({{"/e/x.txt", "h2"}, {"/f/x.txt", "h9"}}, {"/e", "/f"}); },
             {},
             "",
             ""},
        // The same, but the delete saw the edit: the move brings back what it took.
        Case{"AnEditADeleteSawBackThroughAMove",
             {Dir(1, R, "/d"), W(1, R, "/d/x.txt", "h1"), Dir(1, L, "/e"), W(1, L, "/e/x.txt", "h9"),
              Mv(2, L, "/e", "/f", {{"/e/x.txt", "h9"}}), W(3, L, "/d/x.txt", "h2", {{"/d/x.txt", "h1"}}),
              Del(4, R, "/d/x.txt", {{"/d/x.txt", "h2"}}), Mv(5, R, "/d", "/e", {{"/d/x.txt", "h2"}})},
             [] { return Same({{"/e/x.txt", "h2"}, {"/f/x.txt", "h9"}}, {"/e", "/f"}); },
             {"no resurrection"},
             "/e/x.txt",
             "remote move /d -> /e saw /d/x.txt=h2"},
        // The server's file in a folder the local side deleted without seeing
        // it outlived the delete, and the server's rename of that folder took
        // it, and its folder, to a name the server had moved away before.
        Case{"AnEditThatOutlivedAFolderDeleteBringsItsFolderAlong",
             {Dir(1, L, "/d"), Dir(1, L, "/e/s"), Mv(2, R, "/e", "/n"), W(3, R, "/d/s/x.txt", "h1"),
              DelListed(4, L, "/d", {}, {"/d"}), Mv(5, R, "/d", "/e", {{"/d/s/x.txt", "h1"}})},
             [] { return Same({{"/e/s/x.txt", "h1"}}, {"/e", "/e/s", "/n", "/n/s"}); },
             {},
             "",
             ""},
        // A folder renamed on one side while a file in it changed on the other.
        Case{"AFolderRenameBesideAnEditInIt",
             {Dir(1, R, "/d"), W(1, R, "/d/x.txt", "h1"), Mv(2, R, "/d", "/e"),
              W(3, L, "/d/x.txt", "h2", {{"/d/x.txt", "h1"}})},
             [] { return Same({{"/e/x.txt", "h2"}}, {"/e"}); },
             {},
             "",
             ""},
        Case{"BytesThatDiffer",
             {W(1, L, "/a.txt", "h1")},
             [] {
               Outcome o = Same({{"/a.txt", "h1"}});
               o.server.files["/a.txt"] = {"h9", 2};
               return o;
             },
             {"convergence"},
             "/a.txt",
             ""},
        Case{"AFolderOnlyOnTheServer",
             {Dir(1, R, "/d")},
             [] {
               Outcome o = Same({});
               o.server.folders.insert("/d");
               return o;
             },
             {"convergence"},
             "/d",
             ""},
        Case{"ARowForAnItemGoneFromBoth",
             {},
             [] {
               Outcome o = Same({});
               o.db.push_back({"/gone.txt", false, 3, true, "synced"});
               return o;
             },
             {"database"},
             "/gone.txt",
             ""},
        Case{"ABookedSizeThatIsWrong",
             {W(1, L, "/a.txt", "h1")},
             [] {
               Outcome o = Same({{"/a.txt", "h1"}});
               o.db[0].size = 99;
               return o;
             },
             {"database"},
             "/a.txt",
             ""},
        // The booked time is the server copy's, met to the second on both
        // sides; a row booked with another time is a finding.
        Case{"ABookedTimeMetToTheSecond",
             {W(1, L, "/a.txt", "h1")},
             [] {
               Outcome o = Same({{"/a.txt", "h1"}});
               o.server.files["/a.txt"].timeMs = 1797579888000;
               o.local.files["/a.txt"].timeMs = 1797579888731;
               o.db[0].time = (1797579888 + 11644473600LL) * 10000000;
               return o;
             },
             {},
             "",
             ""},
        Case{"ABookedTimeThatIsWrong",
             {W(1, L, "/a.txt", "h1")},
             [] {
               Outcome o = Same({{"/a.txt", "h1"}});
               o.server.files["/a.txt"].timeMs = 1797579888000;
               o.local.files["/a.txt"].timeMs = 1797579888000;
               o.db[0].time = (1797579887 + 11644473600LL) * 10000000;
               return o;
             },
             {"database"},
             "/a.txt",
             ""},
        Case{"AFileWithoutARow",
             {W(1, L, "/a.txt", "h1")},
             [] {
               Outcome o = Same({{"/a.txt", "h1"}});
               o.db.clear();
               return o;
             },
             {"database"},
             "/a.txt",
             ""},
        Case{"ADatabaseThatCannotBeRead",
             {},
             [] {
               Outcome o = Same({});
               o.dbRead = false;
               return o;
             },
             {"database"},
             "",
             ""},
        Case{"SomethingStuckAndACrash",
             {},
             [] {
               Outcome o = Same({});
               o.stuck.push_back("a transfer still running: /a.txt");
               o.crashes.push_back("QBXSync ended by signal 11");
               return o;
             },
             {"nothing stuck", "no crash"},
             "",
             ""},
        // A failed operation is history, not a change.
        Case{"AnOperationThatDidNotApply",
             {[] {
               Event e = W(1, R, "/a.txt", "h1");
               e.applied = false;
               e.note = "server said 507";
               return e;
             }()},
             [] { return Same({}); },
             {},
             "",
             ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(BackupNames, OnlyTheBackupFormsNameTheirOriginal) {
  const std::pair<const char*, const char*> cases[] = {
      {"Conflict backup_a.txt", "a.txt"},   {"Conflict backup(2)_a.txt", "a.txt"},
      {"Conflict backup(13)_x_y", "x_y"},   {"Conflict backup_", ""},
      {"Conflict backup()_a", ""},          {"Conflict backup(2a)_a", ""},
      {"Conflict backupa.txt", ""},         {"a.txt", ""},
  };
  for (const auto& [name, original] : cases) EXPECT_EQ(BackupOriginal(name, "Conflict backup"), original) << name;
}

// A database row after the quiet phase: settled when in sync or named by
// the failure list; a folder's failed mark also stands for a failure below
// it (the folder shows the error of what it holds), never for a sibling
// whose name begins alike.
TEST(UnsettledRows, AFailedMarkMustBeNamedByAFailureAtOrBelowAFolder) {
  const std::set<std::string> failed = {"/d1/sub/a.txt", "/docs"};
  const struct {
    const char* path;
    bool folder;
    int state;
    std::optional<std::string> want;
  } cases[] = {
      {"/x.txt", false, 0, std::nullopt},
      {"/x.txt", false, 2, "still syncing"},
      {"/d1", true, 4, "still pending"},
      {"/D1/Sub/A.txt", false, 1, std::nullopt},
      {"/docs", true, 1, std::nullopt},
      {"/d1", true, 1, std::nullopt},
      {"/d1/sub", true, 1, std::nullopt},
      {"/d1/sub/b.txt", false, 1, "failed and no failure booked for it"},
      {"/d1/su", true, 1, "failed and no failure booked for it"},
      {"/d1/sub/a.txt", true, 1, std::nullopt},
      {"/d", true, 1, "failed and no failure booked for it"},
      {"/d1", false, 1, "failed and no failure booked for it"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UnsettledRow(c.path, c.folder, c.state, failed), c.want) << c.path << " " << c.folder;
}


// Before the next build of a run with a full-drive fault: an item that
// stands only here or differs is named when its row is marked failed, or
// it or a folder above it is in the failure list (met without case, never
// by a sibling whose name begins alike); a row synced, a missing row, and
// once the engine settled a row still syncing, name nothing (before, such
// a row is left to the later checks).
TEST(RefusalsNamingNoFailure, ARefusedItemNamesItsFailure) {
  const std::map<std::string, int> states = {{"/a.txt", 1},      {"/b.txt", 0},   {"/docs", 0},
                                             {"/docs/c.txt", 0}, {"/d2/e.txt", 2}, {"/d", 0},
                                             {"/d/f.txt", 0}};
  const std::set<std::string> failed = {"/docs", "/d2/x.txt", "/g.txt"};
  const struct {
    const char* path;
    bool settled;
    bool reported;
  } cases[] = {
      {"/a.txt", true, false},      {"/A.txt", true, false},       {"/b.txt", true, true},
      {"/Docs/c.txt", true, false}, {"/Docs/new.txt", true, false}, {"/G.txt", true, false},
      {"/d2/e.txt", true, true},    {"/d2/e.txt", false, false},   {"/d/f.txt", true, true},
      {"/docsx/h.txt", true, true}, {"/none.txt", false, true},
  };
  for (const auto& c : cases) {
    const auto out = RefusalsNamingNoFailure({c.path}, states, failed, c.settled);
    EXPECT_EQ(!out.empty(), c.reported) << c.path << " settled " << c.settled;
    if (!out.empty()) {
      EXPECT_EQ(out[0].rfind(std::string(c.path) + ": ", 0), 0u) << out[0];
    }
  }
}

}  // namespace
