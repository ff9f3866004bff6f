// The local event analyzer on raw records over real files: cancel-outs,
// moves, renames and their chains, a modified file given a new name, the
// place of a created-then-modified item, removals reported beside a move
// onto their path, the engine's own folders dropped, the give-back order.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "LocalEventAnalyzer.h"
#include "SelfChangeRegistry.h"
#include "plat/file.h"
#include "plat/time.h"
#include "plat/utf.h"
#include "syncctrl_support.h"

namespace fs = std::filesystem;
using namespace synctest;

namespace {

constexpr char16_t kRoot[] = u"C:\\Sync";

struct Folders : IWatchedFolders {
  std::u16string GetWatchedFolder(uint32_t index) const override { return index == 0 ? kRoot : u"C:\\Other"; }
};

struct Out {
  uint32_t action;
  std::u16string old_path, path;
  int flags = 0;  // 1 added, 2 modified, 4 replaced
  bool operator==(const Out& o) const {
    return action == o.action && old_path == o.old_path && path == o.path && flags == o.flags;
  }
};
std::ostream& operator<<(std::ostream& os, const Out& o) {
  return os << o.action << " " << plat::Utf16To8(o.old_path) << " -> " << plat::Utf16To8(o.path) << " f" << o.flags;
}

std::vector<Out> Outs(const std::vector<stLOCAL_EVENT>& events) {
  std::vector<Out> outs;
  for (const auto& e : events)
    outs.push_back({e.action, e.old_path, e.path, (e.added ? 1 : 0) | (e.modified ? 2 : 0) | (e.replaced ? 4 : 0)});
  return outs;
}

class Analyzer : public ::testing::Test {
 protected:
  void SetUp() override { analyzer_.SetWatcher(&folders_); }
  void Feed(std::initializer_list<std::pair<uint32_t, const char16_t*>> raws, uint32_t index = 0) {
    for (const auto& [action, path] : raws) analyzer_.AddEvent(stRAW_EVENT{action, path, index, 100});
  }
  Folders folders_;
  CLocalEventAnalyzer analyzer_;
};

TEST_F(Analyzer, BatchesToWhatTheyLeave) {
  fs::create_directories(Host(u"C:\\Sync\\d2\\folder"));
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, const char16_t*>> raws;
    std::vector<Out> want;
  } cases[] = {
      {"created then deleted", {{1, u"a"}, {3, u"a"}, {2, u"a"}}, {}},
      // The new name may have held a file before the batch (a rename replaces
      // it): its removal is told.
      {"created, renamed, deleted", {{1, u"a"}, {4, u"a"}, {5, u"b"}, {2, u"b"}}, {{2, u"", u"b"}}},
      {"saved over a name (a new file renamed onto it), then renamed: a rename",
       {{1, u"a.~tmp"}, {3, u"a.~tmp"}, {4, u"a.~tmp"}, {5, u"a"}, {4, u"a"}, {5, u"b"}},
       {{4096, u"a", u"b"}}},
      {"saved over a name, then deleted: the removal",
       {{1, u"a.~tmp"}, {4, u"a.~tmp"}, {5, u"a"}, {2, u"a"}},
       {{2, u"", u"a"}}},
      {"created then renamed", {{1, u"a"}, {4, u"a"}, {5, u"b"}}, {{1, u"", u"b", 1}}},
      {"moved: removed and added under the same name", {{2, u"d1\\a"}, {1, u"d2\\a"}}, {{4095, u"d1\\a", u"d2\\a"}}},
      {"other names stay a removal and an addition",
       {{2, u"d1\\a"}, {1, u"d2\\b"}},
       {{2, u"", u"d1\\a"}, {1, u"", u"d2\\b", 1}}},
      {"a modified file moved: removal and addition",
       {{3, u"d1\\a"}, {2, u"d1\\a"}, {1, u"d2\\a"}},
       {{2, u"", u"d1\\a", 2}, {1, u"", u"d2\\a", 1}}},
      {"a modified folder moved is still a move",
       {{3, u"d1\\folder"}, {2, u"d1\\folder"}, {1, u"d2\\folder"}},
       {{4095, u"d1\\folder", u"d2\\folder", 2}}},
      {"renamed", {{4, u"d\\a"}, {5, u"d\\b"}}, {{4096, u"d\\a", u"d\\b"}}},
      {"a folder renamed after a file was added in it: the rename is modified",
       {{1, u"d2\\old\\b.txt"}, {4, u"d2\\old"}, {5, u"d2\\folder"}},
       {{1, u"", u"d2\\old\\b.txt", 1}, {4096, u"d2\\old", u"d2\\folder", 2}}},
      {"a folder moved after a file in it changed: the move is modified",
       {{3, u"d1\\folder\\a.txt"}, {2, u"d1\\folder"}, {1, u"d2\\folder"}},
       {{3, u"", u"d1\\folder\\a.txt", 2}, {4095, u"d1\\folder", u"d2\\folder", 2}}},
      {"a change beside a renamed folder, not inside it: no mark",
       {{1, u"d2\\older.txt"}, {4, u"d2\\old"}, {5, u"d2\\folder"}},
       {{1, u"", u"d2\\older.txt", 1}, {4096, u"d2\\old", u"d2\\folder"}}},
      {"an old and a new name in two folders are no rename",
       {{4, u"d\\a"}, {5, u"e\\b"}},
       {{4, u"", u"d\\a"}, {1, u"", u"e\\b", 1}}},
      {"A to B to C is one rename", {{4, u"A"}, {5, u"B"}, {4, u"B"}, {5, u"C"}}, {{4096, u"A", u"C"}}},
      // Told from another folder: a move (a rename is carried out inside
      // the item's folder).
      {"moved and renamed keeps the first path, a move",
       {{2, u"d1\\a"}, {1, u"d2\\a"}, {4, u"d2\\a"}, {5, u"d2\\z"}},
       {{4095, u"d1\\a", u"d2\\z"}}},
      {"renamed and moved back beside the first name: a rename",
       {{4, u"d1\\a"}, {5, u"d1\\b"}, {2, u"d1\\b"}, {1, u"d2\\b"}, {2, u"d2\\b"}, {1, u"d1\\b"}},
       {{4096, u"d1\\a", u"d1\\b"}}},
      {"modified then renamed: replaced removal and an addition",
       {{3, u"a"}, {4, u"a"}, {5, u"b"}},
       {{2, u"", u"a", 2 | 4}, {1, u"", u"b", 1}}},
      {"created then modified: modified, at its creation's place",
       {{1, u"a"}, {1, u"x"}, {3, u"a"}},
       {{3, u"", u"a", 1 | 2}, {1, u"", u"x", 1}}},
      {"modified keeps moving to its latest place", {{3, u"a"}, {1, u"x"}, {3, u"a"}}, {{1, u"", u"x", 1}, {3, u"", u"a", 2}}},
      {"a removal beside the rename onto its path",
       {{2, u"b"}, {4, u"a"}, {5, u"b"}},
       {{2, u"", u"b"}, {4096, u"a", u"b"}}},
      {"a move then modified: the move, then the modification",
       {{2, u"d1\\a"}, {1, u"d2\\a"}, {3, u"d2\\a"}},
       {{4095, u"d1\\a", u"d2\\a"}, {3, u"", u"d2\\a", 2}}},
      {"a rename then saved over: the rename, then the new file",
       {{4, u"d\\a"}, {5, u"d\\b"}, {1, u"d\\b.~tmp"}, {3, u"d\\b.~tmp"}, {4, u"d\\b.~tmp"}, {5, u"d\\b"}},
       {{4096, u"d\\a", u"d\\b"}, {1, u"", u"d\\b", 1}}},
      // A file deleted and made again under its name is the same name
      // modified; taken away again within the batch, the file that stood
      // there before it is gone all the same.
      {"removed and made again: modified", {{2, u"a"}, {1, u"a"}, {3, u"a"}}, {{3, u"", u"a", 1 | 2}}},
      {"removed, made again, renamed: the removal and an addition",
       {{2, u"a"}, {1, u"a"}, {3, u"a"}, {4, u"a"}, {5, u"b"}},
       {{2, u"", u"a"}, {1, u"", u"b", 1}}},
      {"removed, made again, removed: the removal", {{2, u"a"}, {1, u"a"}, {3, u"a"}, {2, u"a"}}, {{2, u"", u"a"}}},
      {"unknown actions are dropped", {{0, u""}, {7, u"a"}, {9, u"b"}}, {}},
  };
  for (const auto& c : cases) {
    CLocalEventAnalyzer analyzer;
    analyzer.SetWatcher(&folders_);
    for (const auto& [action, path] : c.raws) analyzer.AddEvent(stRAW_EVENT{action, path, 0, 100});
    EXPECT_EQ(Outs(analyzer.TakeEvents()), c.want) << c.name;
    EXPECT_TRUE(analyzer.TakeEvents().empty()) << c.name;
  }
}

TEST_F(Analyzer, EntriesOfTwoWatchedFoldersNeverMeet) {
  Feed({{1, u"a"}}, 0);
  Feed({{2, u"a"}}, 1);
  auto outs = Outs(analyzer_.TakeEvents());
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0], (Out{1, u"", u"a", 1}));
  EXPECT_EQ(outs[1], (Out{2, u"", u"a"}));
}

TEST_F(Analyzer, TheEnginesOwnFoldersAreDroppedItsFilesPassed) {
  fs::create_directories(Host(u"C:\\Sync\\made"));
  Put(u"C:\\Sync\\file.txt", "x");
  int32_t before = SetSyncEngineStarted(1);
  auto folder = std::make_unique<stSELF_CHANGE_ITEM>();
  std::u16string path = u"C:\\Sync\\made";
  std::copy(path.begin(), path.end(), folder->path);
  CSelfChangeRegistry::Record(std::move(folder));
  analyzer_.AddEvent(stRAW_EVENT{1, u"made", 0, 0});
  analyzer_.AddEvent(stRAW_EVENT{1, u"file.txt", 0, 0});
  auto outs = Outs(analyzer_.TakeEvents());
  SetSyncEngineStarted(before);
  EXPECT_EQ(outs, (std::vector<Out>{{1, u"", u"file.txt", 1}}));
}

// A file or folder the engine has just brought down (its creation in the
// batch, its record in the registry) and the user takes away before the
// batch ends: no cancel-out, the user's change comes out as if the engine's
// creation had been seen on its own. Without a record both still cancel.
TEST_F(Analyzer, TheEnginesOwnCreationTakenAwayInTheBatchIsTheUsersChange) {
  int32_t before = SetSyncEngineStarted(1);
  for (const char16_t* name : {u"got.txt", u"got2.txt", u"got3.txt", u"gotdir"}) {
    auto item = std::make_unique<stSELF_CHANGE_ITEM>();
    item->is_file = name[3] != u'd';
    item->size = 3;
    const std::u16string path = std::u16string(kRoot) + u"\\" + name;
    std::copy(path.begin(), path.end(), item->path);
    CSelfChangeRegistry::Record(std::move(item));
  }
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, const char16_t*>> raws;
    std::vector<Out> want;
  } cases[] = {
      {"downloaded, hydrated, deleted", {{1, u"got.txt"}, {3, u"got.txt"}, {2, u"got.txt"}}, {{2, u"", u"got.txt"}}},
      {"downloaded, renamed", {{1, u"got2.txt"}, {4, u"got2.txt"}, {5, u"mine.txt"}}, {{4096, u"got2.txt", u"mine.txt"}}},
      {"downloaded, moved", {{1, u"got3.txt"}, {2, u"got3.txt"}, {1, u"d\\got3.txt"}},
       {{4095, u"got3.txt", u"d\\got3.txt"}}},
      {"a folder made, deleted", {{1, u"gotdir"}, {2, u"gotdir"}}, {{2, u"", u"gotdir"}}},
      {"not the engine's: cancelled", {{1, u"temp.txt"}, {2, u"temp.txt"}}, {}},
  };
  for (const auto& c : cases) {
    CLocalEventAnalyzer analyzer;
    analyzer.SetWatcher(&folders_);
    for (const auto& [action, path] : c.raws) analyzer.AddEvent(stRAW_EVENT{action, path, 0, 100});
    EXPECT_EQ(Outs(analyzer.TakeEvents()), c.want) << c.name;
  }
  SetSyncEngineStarted(before);
}

namespace {

// The engine's file record of a path, with the size and time of the file
// that stands there now (as a booking records what it reads there).
void RecordFileAsEngines(const std::u16string& full) {
  plat::FileAttributeData disk;
  ASSERT_TRUE(plat::GetFileAttributesEx(full, &disk));
  plat::FileTime local = 0;
  ASSERT_TRUE(plat::FileTimeToLocalFileTime(disk.last_write_time.value(), &local));
  auto item = std::make_unique<stSELF_CHANGE_ITEM>();
  item->is_file = 1;
  item->size = static_cast<int64_t>(disk.size());
  item->last_write_time = plat::FileTimeRecord::Of(local);
  std::copy(full.begin(), full.end(), item->path);
  CSelfChangeRegistry::Record(std::move(item));
}

}  // namespace

// The engine's own rename or move of a file is booked in the tree when the
// watcher reads it. A step the user takes from its new name later in the
// batch is the user's own move from that name: chained onto the engine's
// (a -> b by the engine, b -> a by the user told as a -> a passing b), the
// name b would be taken for a file the chain replaced and leave the server.
// The engine's step is known by its record of the move alone: a user's
// rename onto a name the engine has just written (its record of the name
// made from the file it read there, the user's renamed one) is the user's,
// and the step after it goes on from it.
TEST_F(Analyzer, AUsersStepFromTheEnginesOwnNewNameIsToldFromThatName) {
  const auto host = [](const std::u16string& relative) { return Host(std::u16string(kRoot) + u"\\" + relative); };
  const auto full = [](const std::u16string& relative) { return std::u16string(kRoot) + u"\\" + relative; };
  struct Step {
    std::vector<std::pair<uint32_t, const char16_t*>> raws;
    const char16_t* from;
    const char16_t* to;
  };
  enum Record {
    kNone,
    kMoveBefore,  // the engine's record of the first step, made before the watcher read it
    kMoveAfter,   // made only after
    kNameOnly,    // no move recorded; the engine's record of the first step's new name, of the file there now
    kOtherMove,   // the engine moved another file onto the first step's new name just before
  };
  struct Case {
    const char* name;
    Record record;
    Step first, user;
    Out want;
    std::vector<std::u16string> via;
    bool folder = false;
  } cases[] = {
      {"renamed back by the user", kMoveBefore, {{{4, u"i.dat"}, {5, u"n2.txt"}}, u"i.dat", u"n2.txt"},
       {{{4, u"n2.txt"}, {5, u"i.dat"}}, u"n2.txt", u"i.dat"}, {4096, u"n2.txt", u"i.dat"}, {}},
      {"renamed on by the user", kMoveBefore, {{{4, u"a.txt"}, {5, u"b.txt"}}, u"a.txt", u"b.txt"},
       {{{4, u"b.txt"}, {5, u"c.txt"}}, u"b.txt", u"c.txt"}, {4096, u"b.txt", u"c.txt"}, {}},
      {"moved into a folder by the user", kMoveBefore, {{{4, u"m.txt"}, {5, u"n.txt"}}, u"m.txt", u"n.txt"},
       {{{2, u"n.txt"}, {1, u"d\\n.txt"}}, u"n.txt", u"d\\n.txt"}, {4095, u"n.txt", u"d\\n.txt"}, {}},
      {"the engine's move, renamed by the user", kMoveBefore,
       {{{2, u"e1\\f.txt"}, {1, u"e2\\f.txt"}}, u"e1\\f.txt", u"e2\\f.txt"},
       {{{4, u"e2\\f.txt"}, {5, u"e2\\g.txt"}}, u"e2\\f.txt", u"e2\\g.txt"}, {4096, u"e2\\f.txt", u"e2\\g.txt"}, {}},
      {"renamed back, the engine's record made after its step was read", kMoveAfter,
       {{{4, u"r.dat"}, {5, u"r2.txt"}}, u"r.dat", u"r2.txt"},
       {{{4, u"r2.txt"}, {5, u"r.dat"}}, u"r2.txt", u"r.dat"}, {4096, u"r2.txt", u"r.dat"}, {}},
      {"moved on, the engine's record made after its step was read", kMoveAfter,
       {{{2, u"e1\\h.txt"}, {1, u"e2\\h.txt"}}, u"e1\\h.txt", u"e2\\h.txt"},
       {{{2, u"e2\\h.txt"}, {1, u"d\\h.txt"}}, u"e2\\h.txt", u"d\\h.txt"}, {4095, u"e2\\h.txt", u"d\\h.txt"}, {}},
      {"without the engine's record both steps are the user's: one chain", kNone,
       {{{4, u"x.txt"}, {5, u"y.txt"}}, u"x.txt", u"y.txt"},
       {{{4, u"y.txt"}, {5, u"x.txt"}}, u"y.txt", u"x.txt"}, {4096, u"x.txt", u"x.txt"}, {u"y.txt"}},
      {"renamed onto a name the engine has just written, then on: one chain", kNameOnly,
       {{{4, u"f9.txt"}, {5, u"f2.txt"}}, u"f9.txt", u"f2.txt"},
       {{{4, u"f2.txt"}, {5, u"f3.txt"}}, u"f2.txt", u"f3.txt"}, {4096, u"f9.txt", u"f3.txt"}, {u"f2.txt"}},
      {"moved onto a name the engine has just written, then renamed: one chain, a move", kNameOnly,
       {{{2, u"e1\\k.txt"}, {1, u"e2\\k.txt"}}, u"e1\\k.txt", u"e2\\k.txt"},
       {{{4, u"e2\\k.txt"}, {5, u"e2\\l.txt"}}, u"e2\\k.txt", u"e2\\l.txt"}, {4095, u"e1\\k.txt", u"e2\\l.txt"},
       {u"e2\\k.txt"}},
      {"renamed onto the name the engine has just moved another file to, then on: one chain", kOtherMove,
       {{{4, u"p.txt"}, {5, u"q.txt"}}, u"p.txt", u"q.txt"},
       {{{4, u"q.txt"}, {5, u"s.txt"}}, u"q.txt", u"s.txt"}, {4096, u"p.txt", u"s.txt"}, {u"q.txt"}},
      // A folder the engine moved here as another client did, renamed by
      // the user: told from its old place, the rename was never carried.
      {"the engine's folder move, renamed by the user", kMoveBefore,
       {{{2, u"f1"}, {1, u"e1\\f1"}}, u"f1", u"e1\\f1"},
       {{{4, u"e1\\f1"}, {5, u"e1\\f2"}}, u"e1\\f1", u"e1\\f2"}, {4096, u"e1\\f1", u"e1\\f2"}, {}, true},
      {"the engine's folder move, the record made after its step was read, moved on by the user", kMoveAfter,
       {{{2, u"g1"}, {1, u"e1\\g1"}}, u"g1", u"e1\\g1"},
       {{{2, u"e1\\g1"}, {1, u"e2\\g1"}}, u"e1\\g1", u"e2\\g1"}, {4095, u"e1\\g1", u"e2\\g1"}, {}, true},
      {"a folder moved and renamed by the user: one chain", kNone,
       {{{2, u"h1"}, {1, u"e1\\h1"}}, u"h1", u"e1\\h1"},
       {{{4, u"e1\\h1"}, {5, u"e1\\h2"}}, u"e1\\h1", u"e1\\h2"}, {4095, u"h1", u"e1\\h2"}, {u"e1\\h1"},
       true},
  };
  const int32_t before = SetSyncEngineStarted(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char16_t* folder : {u"d", u"e1", u"e2"}) fs::create_directories(host(folder));
    if (c.folder)
      fs::create_directories(host(c.first.from));
    else
      Put(full(c.first.from), "first step's");
    CLocalEventAnalyzer analyzer;
    analyzer.SetWatcher(&folders_);
    const auto feed = [&](const Step& step) {
      for (const auto& [action, path] : step.raws) analyzer.AddEvent(stRAW_EVENT{action, path, 0, plat::TickCount()});
    };
    if (c.record == kMoveBefore) CSelfChangeRegistry::RecordMove(full(c.first.from), full(c.first.to));
    if (c.record == kOtherMove) CSelfChangeRegistry::RecordMove(full(u"elsewhere.txt"), full(c.first.to));
    // The first step, read while its file is at the new name.
    fs::rename(host(c.first.from), host(c.first.to));
    if (c.record == kNameOnly) RecordFileAsEngines(full(c.first.to));
    feed(c.first);
    if (c.record == kMoveAfter) CSelfChangeRegistry::RecordMove(full(c.first.from), full(c.first.to));
    // The user's step from there, read after it.
    fs::rename(host(c.user.from), host(c.user.to));
    feed(c.user);
    const std::vector<stLOCAL_EVENT> events = analyzer.TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Outs(events)[0], c.want);
    EXPECT_EQ(events[0].via, c.via);
    fs::remove_all(host(c.user.to));
  }
  SetSyncEngineStarted(before);
}

// A move or rename of a file is the engine's own by the engine's record of
// that move alone, made before the watcher read it or within the window
// after; not by the engine's record of the new name.
TEST_F(Analyzer, AFileMoveIsTheEnginesOwnByItsRecordOfThatMove) {
  const auto full = [](const std::u16string& relative) { return std::u16string(kRoot) + u"\\" + relative; };
  struct Case {
    const char* name;
    const char16_t* from;
    const char16_t* to;
    std::function<void()> record;  // what the engine recorded before the watcher read the move
    bool own;
  } cases[] = {
      {"the engine's rename", u"o1.txt", u"o2.txt",
       [&] { CSelfChangeRegistry::RecordMove(full(u"o1.txt"), full(u"o2.txt")); }, true},
      {"the engine's move, told from the first of two", u"o3.txt", u"d\\o3.txt",
       [&] {
         CSelfChangeRegistry::RecordMove(full(u"o3.txt"), full(u"o4.txt"));
         CSelfChangeRegistry::RecordMove(full(u"o4.txt"), full(u"d\\o3.txt"));
       },
       true},
      {"the user's rename onto a name the engine has just written", u"u1.txt", u"u2.txt",
       [&] { RecordFileAsEngines(full(u"u2.txt")); }, false},
      {"the user's rename onto the name the engine has just moved another file to", u"u3.txt", u"u4.txt",
       [&] { CSelfChangeRegistry::RecordMove(full(u"u5.txt"), full(u"u4.txt")); }, false},
  };
  const int32_t before = SetSyncEngineStarted(1);
  fs::create_directories(Host(full(u"d")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(full(c.from), c.name);
    fs::rename(Host(full(c.from)), Host(full(c.to)));
    c.record();
    CLocalEventAnalyzer analyzer;
    analyzer.SetWatcher(&folders_);
    const bool rename = std::u16string_view(c.to).find(u'\\') == std::u16string_view::npos;
    analyzer.AddEvent(stRAW_EVENT{rename ? 4u : 2u, c.from, 0, plat::TickCount()});
    analyzer.AddEvent(stRAW_EVENT{rename ? 5u : 1u, c.to, 0, plat::TickCount()});
    const std::vector<stLOCAL_EVENT> events = analyzer.TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Outs(events)[0], (Out{rename ? FILE_ACTION_RENAME : FILE_ACTION_MOVE, c.from, c.to}));
    EXPECT_EQ(events[0].own, c.own ? 1 : 0);
  }
  SetSyncEngineStarted(before);
}

TEST_F(Analyzer, GivenBackEventsComeFirstInTheirOldOrder) {
  Feed({{1, u"a"}, {1, u"b"}});
  auto first = analyzer_.TakeEvents();
  ASSERT_EQ(first.size(), 2u);
  Feed({{1, u"c"}});
  analyzer_.RequeueEvent(first[1]);
  analyzer_.RequeueEvent(first[0]);
  auto outs = Outs(analyzer_.TakeEvents());
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_EQ(outs[0].path, u"a");
  EXPECT_EQ(outs[1].path, u"b");
  EXPECT_EQ(outs[2].path, u"c");
  EXPECT_LT(first[0].sequence, first[1].sequence);
}

// A chain of renames or moves is told as one, with the names it passed
// through: each may have held a file that the step onto it replaced (the
// system tells a rename over a file as the rename alone). A rename or move
// that a later one, or a removal, takes the place of leaves its old name
// among them.
TEST_F(Analyzer, ChainsTellTheNamesTheyPassedThrough) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, const char16_t*>> raws;
    std::vector<std::pair<Out, std::vector<std::u16string>>> want;
  } cases[] = {
      {"a plain rename passes nothing", {{4, u"a"}, {5, u"b"}}, {{{4096, u"a", u"b"}, {}}}},
      {"A to B to C passes B", {{4, u"A"}, {5, u"B"}, {4, u"B"}, {5, u"C"}}, {{{4096, u"A", u"C"}, {u"B"}}}},
      {"away and back passes the name between",
       {{4, u"a"}, {5, u"b"}, {4, u"b"}, {5, u"a"}},
       {{{4096, u"a", u"a"}, {u"b"}}}},
      {"a rename onto the name another rename took passes the first one's old name",
       {{4, u"f2"}, {5, u"f0"}, {4, u"f4"}, {5, u"f0"}},
       {{{4096, u"f4", u"f0"}, {u"f2"}}}},
      {"four renames over each other's names, one chain",
       {{4, u"f4"}, {5, u"f3"}, {4, u"f2"}, {5, u"f0"}, {4, u"f3"}, {5, u"f0"}, {4, u"f0"}, {5, u"n7"}},
       {{{4096, u"f4", u"n7"}, {u"f2", u"f3", u"f0"}}}},
      {"renamed then removed: the removal passes the old name",
       {{4, u"a"}, {5, u"b"}, {2, u"b"}},
       {{{2, u"", u"b"}, {u"a"}}}},
      {"moved on into a third folder passes the second",
       {{2, u"d1\\a"}, {1, u"d2\\a"}, {2, u"d2\\a"}, {1, u"d3\\a"}},
       {{{4095, u"d1\\a", u"d3\\a"}, {u"d2\\a"}}}},
      {"a removal beside the rename onto its path: neither passes a name",
       {{2, u"b"}, {4, u"a"}, {5, u"b"}},
       {{{2, u"", u"b"}, {}}, {{4096, u"a", u"b"}, {}}}},
      {"renamed, modified, renamed again: the first step is told, then the modified file's new name",
       {{4, u"a"}, {5, u"b"}, {3, u"b"}, {4, u"b"}, {5, u"c"}},
       {{{4096, u"a", u"b"}, {}}, {{2, u"", u"b", 2 | 4}, {}}, {{1, u"", u"c", 1}, {}}}},
  };
  for (const auto& c : cases) {
    CLocalEventAnalyzer analyzer;
    analyzer.SetWatcher(&folders_);
    for (const auto& [action, path] : c.raws) analyzer.AddEvent(stRAW_EVENT{action, path, 0, 100});
    const std::vector<stLOCAL_EVENT> events = analyzer.TakeEvents();
    std::vector<std::pair<Out, std::vector<std::u16string>>> got;
    for (size_t i = 0; i < events.size(); ++i) got.push_back({Outs(events)[i], events[i].via});
    EXPECT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < std::min(got.size(), c.want.size()); ++i) {
      EXPECT_EQ(got[i].first, c.want[i].first) << c.name << " #" << i;
      EXPECT_EQ(got[i].second, c.want[i].second) << c.name << " #" << i;
    }
  }
}

}  // namespace

// A folder the engine has just written in (its record renewed) is removed by
// the user, and another folder is moved onto its name: the move is the
// user's and is told as one, beside the removal. The engine's own recorded
// move of a folder, and a folder of its own made there, stay dropped.
TEST_F(Analyzer, AUsersFolderMovedOntoANameTheEngineJustWroteIsAMove) {
  fs::create_directories(Host(u"C:\\Sync\\Docs"));
  int32_t before = SetSyncEngineStarted(1);
  auto record = [](const std::u16string& path) {
    auto folder = std::make_unique<stSELF_CHANGE_ITEM>();
    std::copy(path.begin(), path.end(), folder->path);
    CSelfChangeRegistry::Record(std::move(folder));
  };
  record(u"C:\\Sync\\Docs");
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, const char16_t*>> raws;
    std::vector<Out> want;
  } cases[] = {
      {"the user's move onto the name",
       {{2, u"Docs\\a.txt"}, {2, u"Docs"}, {2, u"sub\\Docs"}, {1, u"Docs"}, {3, u"sub"}},
       {{2, u"", u"Docs\\a.txt"}, {2, u"", u"Docs"}, {4095, u"sub\\Docs", u"Docs"}, {3, u"", u"sub", 2}}},
      {"the engine's own folder there", {{1, u"Docs"}}, {}},
      {"another name's removal before it", {{2, u"sub\\Other"}, {1, u"Docs"}}, {{2, u"", u"sub\\Other"}}},
  };
  for (const auto& c : cases) {
    CLocalEventAnalyzer analyzer;
    analyzer.SetWatcher(&folders_);
    for (const auto& [action, path] : c.raws) analyzer.AddEvent(stRAW_EVENT{action, path, 0, 0});
    EXPECT_EQ(Outs(analyzer.TakeEvents()), c.want) << c.name;
  }
  CSelfChangeRegistry::RecordMove(u"C:\\Sync\\sub\\Docs", u"C:\\Sync\\Docs");
  CLocalEventAnalyzer analyzer;
  analyzer.SetWatcher(&folders_);
  for (const auto& [action, path] :
       std::vector<std::pair<uint32_t, const char16_t*>>{{2, u"sub\\Docs"}, {1, u"Docs"}})
    analyzer.AddEvent(stRAW_EVENT{action, path, 0, 0});
  EXPECT_EQ(Outs(analyzer.TakeEvents()), (std::vector<Out>{{2, u"", u"sub\\Docs"}})) << "the engine's own move";
  SetSyncEngineStarted(before);
}
