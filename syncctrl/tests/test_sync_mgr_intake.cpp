// Change intake: the watcher's events turned into jobs (by action, self
// change, folder and destination), the filters a job passes before it is
// queued (names, places, the sync configuration, new paths, kinds and
// sides), unusable paths, and the workers' steps. Real folders, the real
// sync database and configuration, the real job queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "SelfChangeRegistry.h"
#include "determine_support.h"
#include "syncctrl_support.h"
#include "plat/file.h"
#include "plat/time.h"
#include "plat/time_testing.h"

using namespace dettest;

namespace {

std::u16string Under(const std::u16string& relative) { return std::u16string(kRoot) + relative; }

JOB Job(int32_t kind, const std::u16string& path, int folder = 0, int server = 0, const std::u16string& to = {}) {
  JOB j;
  j.kind = kind;
  j.path = path;
  j.new_path = to;
  j.folder = static_cast<uint8_t>(folder);
  j.server = server;
  return j;
}

class IntakeTest : public DetermineTest {
 protected:
  void SetUp() override {
    DetermineTest::SetUp();
    std::filesystem::remove_all(plat::HostPathOf(kRoot));
    std::filesystem::create_directories(plat::HostPathOf(Under(std::u16string(kP) + u"\\Docs")));
    mgr->m_pJobQueue = std::make_unique<CJobQueue>();
    mgr->m_bMonitoring = 1;
    mgr->m_bTreeBuilt = 1;
  }
  void TearDown() override {
    SetSyncEngineStarted(0);
    DetermineTest::TearDown();
  }
  std::vector<JOB> Drain() {
    std::vector<JOB> out;
    JOB j;
    while (mgr->m_pJobQueue->Pop(j)) out.push_back(j);
    return out;
  }
  void MakeFile(const std::u16string& relative) {
    const auto host = plat::HostPathOf(Under(relative));
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host) << "x";
  }
  void MakeFolder(const std::u16string& relative) { std::filesystem::create_directories(plat::HostPathOf(Under(relative))); }
  static std::u16string P(const std::u16string& rest) { return std::u16string(kP) + rest; }
  // A new tree, queue and Docs folder for the next case of a table.
  void NextCase() {
    Fresh();
    mgr->m_pJobQueue = std::make_unique<CJobQueue>();
    mgr->m_bMonitoring = 1;
    mgr->m_bTreeBuilt = 1;
    std::filesystem::remove_all(plat::HostPathOf(Under(P(u"\\Docs"))));
  }
  // The watcher's rename of old.txt to new.txt in Docs, read at `tick`.
  std::vector<JOB> TellRename(uint32_t tick = 0) {
    const std::u16string d = u". Personal_Root\\Docs";
    stDIR_CHANGE_EVENT e;
    e.action = 4096;
    e.old_path = d + u"\\old.txt";
    e.path = d + u"\\new.txt";
    e.tick = tick;
    mgr->OnChangeEvent(&e);
    return Drain();
  }
};

// ---- the watcher's events -----------------------------------------------------------------

struct EventCase {
  const char* name;
  uint32_t action;
  std::u16string oldPath, path;  // below the root, no leading separator
  uint32_t firstInBatch, modified;
  bool selfChange;           // the engine made the change itself
  bool destinationOnServer;  // the tree holds the new path with its server side
  int32_t kind;              // the job queued, 0 none
  int folder;
  bool sourceInTree = false;  // the tree holds a synced folder at the old path
  bool sourceOnDisk = false;  // a folder stands at the old path on the disk
  bool sourceServerOnly = false;  // the tree's item at the old path is on the server only
  bool moveRecorded = false;      // the engine recorded the move itself
};

TEST_F(IntakeTest, WatcherEventsByActionSelfChangeFolderAndDestination) {
  const std::u16string d = u". Personal_Root\\Docs";
  const std::vector<EventCase> cases = {
      {"file added, first of its batch", 1, u"", d + u"\\new.txt", 1, 0, false, false, kChangeAddedFirst, 0},
      {"file added after other events", 1, u"", d + u"\\new.txt", 0, 0, false, false, kChangeAdded, 0},
      {"folder added", 1, u"", d + u"\\Sub", 0, 0, false, false, kChangeAdded, 1},
      {"own folder add skipped", 1, u"", d + u"\\Sub", 0, 0, true, false, 0, 0},
      {"own add of a plain file is not skipped", 1, u"", d + u"\\new.txt", 0, 0, true, false, kChangeAdded, 0},
      {"file modified", 3, u"", d + u"\\new.txt", 0, 0, false, false, kChangeModified, 0},
      {"own folder modify skipped", 3, u"", d + u"\\Sub", 0, 0, true, false, 0, 0},
      {"own modify of a plain file is not skipped", 3, u"", d + u"\\new.txt", 0, 0, true, false,
       kChangeModified, 0},
      {"local-only file removed", 2, u"", d + u"\\gone.txt", 0, 0, false, false, kChangeDeleted, 0},
      {"removal ignores the self-change record", 2, u"", d + u"\\gone.txt", 0, 0, true, false, kChangeDeleted,
       0},
      {"rename", 4096, d + u"\\old.txt", d + u"\\new.txt", 0, 0, false, false, kChangeRenamed, 0},
      {"own rename skipped", 4096, d + u"\\old.txt", d + u"\\Sub", 0, 0, true, false, 0, 0, false, false, false, true},
      // A folder's own record is renewed by every change the engine makes
      // inside it: a rename onto its name is the engine's only by the move's
      // record.
      {"a user's folder rename onto a name the engine has just written into is queued", 4096, d + u"\\OldSub",
       d + u"\\Sub", 0, 0, true, false, kChangeRenamed, 1},
      {"an own-looking rename of an item the tree still holds at its old path is the user's", 4096,
       d + u"\\OldSub", d + u"\\Sub", 0, 0, true, false, kChangeRenamed, 1, true},
      // The engine's own renames and moves told as one from the first path,
      // where the engine has put another item since.
      {"an own chain of renames whose first path holds another item again is skipped", 4096, d + u"\\OldSub",
       d + u"\\Sub", 0, 0, true, false, 0, 0, true, true, false, true},
      {"an own chain of moves whose first path holds another item again is skipped", 4095, d + u"\\OldSub",
       d + u"\\Sub", 0, 0, true, false, 0, 0, true, true, false, true},
      {"an own rename whose old path names a new server item the disk never held is skipped", 4096,
       d + u"\\OldSub", d + u"\\Sub", 0, 0, true, false, 0, 0, true, false, true, true},
      {"a file the tree never knew renamed over a server item is queued (it replaces it)", 4096, d + u"\\old.txt",
       d + u"\\new.txt", 0, 0, false, true, kChangeRenamed, 0},
      {"move onto a server item is queued", 4095, d + u"\\old.txt", d + u"\\new.txt", 0, 0, false, true,
       kChangeMoved, 0},
      {"folder move", 4095, d + u"\\OldSub", d + u"\\Sub", 0, 0, false, false, kChangeMoved, 1},
      {"unknown action", 7, u"", d + u"\\new.txt", 0, 0, false, false, 0, 0},
      {"path outside the root", 1, u"", u"..\\x.txt", 0, 0, false, false, 0, 0},
      {"empty component", 1, u"", d + u"\\\\x.txt", 0, 0, false, false, 0, 0},
      {"rename without a destination", 4096, d + u"\\old.txt", u"", 0, 0, false, false, 0, 0},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    mgr->m_pJobQueue = std::make_unique<CJobQueue>();
    mgr->m_bMonitoring = 1;
    mgr->m_bTreeBuilt = 1;
    std::filesystem::remove_all(plat::HostPathOf(Under(P(u"\\Docs"))));
    MakeFolder(P(u"\\Docs\\Sub"));
    MakeFile(P(u"\\Docs\\new.txt"));
    File(docs, u"gone.txt", false, true, false);
    if (c.destinationOnServer) File(docs, u"new.txt", true, true, true);
    if (c.sourceInTree) Synced(docs, u"OldSub", u"koldsub")->SetExistsIn(CMergeBase::kSourceLocal, !c.sourceServerOnly);
    if (c.sourceOnDisk) MakeFolder(P(u"\\Docs\\OldSub"));
    SetSyncEngineStarted(c.selfChange ? 1 : 0);
    CSelfChangeRegistry::Remove(Under(u"\\" + c.path));
    if (c.selfChange) {
      auto item = std::make_unique<stSELF_CHANGE_ITEM>();
      const std::u16string full = Under(u"\\" + c.path);
      full.copy(item->path, 1023);
      item->is_file = 0;  // a folder record matches any event within its time
      CSelfChangeRegistry::Record(std::move(item));
    }
    // A move onto the path from nowhere replaces an earlier case's record.
    CSelfChangeRegistry::RecordMove(Under(u"\\nowhere"), Under(u"\\" + c.path));
    if (c.moveRecorded) CSelfChangeRegistry::RecordMove(Under(u"\\" + c.oldPath), Under(u"\\" + c.path));
    stDIR_CHANGE_EVENT e;
    e.action = c.action;
    e.old_path = c.oldPath;
    e.path = c.path;
    e.first_in_batch = c.firstInBatch;
    e.modified = c.modified;
    mgr->OnChangeEvent(&e);
    const std::vector<JOB> jobs = Drain();
    if (c.kind == 0) {
      EXPECT_TRUE(jobs.empty());
      continue;
    }
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].kind, c.kind);
    EXPECT_EQ(jobs[0].folder, c.folder);
    EXPECT_EQ(jobs[0].server, 0);
    if (c.oldPath.empty()) {
      EXPECT_EQ(jobs[0].path, u"\\" + c.path);
    } else {
      EXPECT_EQ(jobs[0].path, u"\\" + c.oldPath);
      EXPECT_EQ(jobs[0].new_path, u"\\" + c.path);
    }
  }
  CSelfChangeRegistry::Remove(Under(P(u"\\Docs\\Sub")));
  CSelfChangeRegistry::Remove(Under(P(u"\\Docs\\new.txt")));
  CSelfChangeRegistry::Remove(Under(P(u"\\Docs\\gone.txt")));
}

TEST_F(IntakeTest, ARemovalTakesTheTreeItemsFolderFlagAndTheReplacedMark) {
  CMergeDir* sub = Synced(docs, u"Sub", u"ksub");
  sub->SetExistsIn(kServer, false);
  stDIR_CHANGE_EVENT e;
  e.action = 2;
  e.path = u". Personal_Root\\Docs\\Sub";
  e.replaced = 1;
  mgr->OnChangeEvent(&e);
  const std::vector<JOB> jobs = Drain();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].folder, 1);
  EXPECT_EQ(jobs[0].replaced, 1);
}

TEST_F(IntakeTest, AModifiedFolderRenameMarksTheOldItem) {
  CMergeDir* old = Synced(docs, u"OldSub", u"kold");
  MakeFolder(P(u"\\Docs\\Sub"));
  stDIR_CHANGE_EVENT e;
  e.action = 4096;
  e.old_path = u". Personal_Root\\Docs\\OldSub";
  e.path = u". Personal_Root\\Docs\\Sub";
  e.modified = 1;
  mgr->OnChangeEvent(&e);
  EXPECT_TRUE(old->GetLocalEventMark());
  ASSERT_EQ(Drain().size(), 1u);
}

TEST_F(IntakeTest, ANameTheDriveCannotHoldIsDroppedUnlessARenameCrossesIt) {
  const std::u16string d = u". Personal_Root\\Docs";
  struct Case {
    const char* name;
    uint32_t action;
    std::u16string oldPath, path;
    int32_t kind;  // 0 none
    std::u16string queued;
  };
  const std::vector<Case> cases = {
      {"add under such a name", 1, u"", d + u"\\a:b.txt", 0, u""},
      {"rename out of such a name adds the new one", 4096, d + u"\\a:b.txt", d + u"\\new.txt", kChangeAdded,
       d + u"\\new.txt"},
      {"move into such a name deletes the old one", 4095, d + u"\\gone.txt", d + u"\\CON.txt", kChangeDeleted,
       d + u"\\gone.txt"},
      {"rename between two such names", 4096, d + u"\\a:b.txt", d + u"\\c?d.txt", 0, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    mgr->m_pJobQueue = std::make_unique<CJobQueue>();
    mgr->m_bMonitoring = 1;
    mgr->m_bTreeBuilt = 1;
    MakeFile(P(u"\\Docs\\new.txt"));
    File(docs, u"gone.txt", false, true, false);
    stDIR_CHANGE_EVENT e;
    e.action = c.action;
    e.old_path = c.oldPath;
    e.path = c.path;
    e.invalid_name = 1;
    mgr->OnChangeEvent(&e);
    const std::vector<JOB> jobs = Drain();
    if (c.kind == 0) {
      EXPECT_TRUE(jobs.empty());
      continue;
    }
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].kind, c.kind);
    EXPECT_EQ(jobs[0].path, u"\\" + c.queued);
    EXPECT_EQ(jobs[0].folder, 0);
  }
}

// A rename onto a name whose item the server holds: dropped only when the
// tree has booked it already (nothing at the old name, the new name's bytes
// the booked ones); otherwise it replaces that item and is queued.
TEST_F(IntakeTest, ARenameOntoAServerItemIsDroppedOnlyWhenTheTreeHasBookedIt) {
  const std::u16string d = u". Personal_Root\\Docs";
  struct Case {
    const char* name;
    bool sourceInTree;     // old.txt is a synced item of the tree
    bool bookedAsOnDisk;   // new.txt's log size and time are the file's on disk
    bool caseOnly;         // the old name is the new one in other case
    bool folder;           // both are folders
    bool queued;
  };
  const std::vector<Case> cases = {
      {"the engine's own rename, booked already", false, true, false, false, false},
      {"a file the tree never knew, other bytes", false, false, false, false, true},
      {"a synced file renamed over another", true, true, false, false, true},
      {"a change of case of the same item", false, true, true, false, false},
      // The engine's own folder moves are known by their records; the tree
      // may not have taken the user's earlier rename of this folder yet.
      {"a folder the tree does not hold at the old path onto a held folder", false, true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    mgr->m_pJobQueue = std::make_unique<CJobQueue>();
    mgr->m_bMonitoring = 1;
    mgr->m_bTreeBuilt = 1;
    std::filesystem::remove_all(plat::HostPathOf(Under(P(u"\\Docs"))));
    if (c.folder) {
      MakeFolder(P(u"\\Docs\\new.txt"));
      Synced(docs, u"new.txt", u"knew");
    } else {
      MakeFile(P(u"\\Docs\\new.txt"));
      plat::FileAttributeData disk;
      ASSERT_TRUE(plat::GetFileAttributesEx(Under(P(u"\\Docs\\new.txt")), &disk));
      plat::FileTime local = 0;
      ASSERT_TRUE(plat::FileTimeToLocalFileTime(disk.last_write_time.value(), &local));
      if (c.bookedAsOnDisk)
        File(docs, u"new.txt", true, true, true, static_cast<int64_t>(disk.size()), static_cast<int64_t>(local));
      else
        File(docs, u"new.txt", true, true, true, 10, kT);
    }
    if (c.sourceInTree) File(docs, u"old.txt", true, true, true);
    stDIR_CHANGE_EVENT e;
    e.action = 4096;
    e.old_path = d + (c.caseOnly ? u"\\NEW.txt" : u"\\old.txt");
    e.path = d + u"\\new.txt";
    mgr->OnChangeEvent(&e);
    const std::vector<JOB> jobs = Drain();
    ASSERT_EQ(jobs.size(), c.queued ? 1u : 0u);
    if (c.queued) {
      EXPECT_EQ(jobs[0].kind, kChangeRenamed);
    }
  }
}

// The engine's own rename told late, after the engine removed the file at
// its new name (a server rename carried out here, then a server delete) and
// brought a new server file down under the old name: known by the move's
// record and the tick the watcher read it at, it queues nothing (taken for
// the user's, it renamed the new file on the server and then deleted it
// there). Not the engine's: another source, or read long after the move.
TEST_F(IntakeTest, TheEnginesOwnRenameToldLateIsKnownByItsMoveRecord) {
  const std::u16string folder = Under(P(u"\\Docs"));
  struct Case {
    const char* name;
    const char16_t* recordedFrom;  // the engine's move onto new.txt came from here
    uint32_t readAfterMs;          // when the watcher read the rename, after the record
    bool queued;
  };
  const std::vector<Case> cases = {
      {"the echo, handed on late", u"\\old.txt", 30, false},
      {"the echo, read just before the record", u"\\old.txt", static_cast<uint32_t>(-1500), false},
      {"another source", u"\\other.txt", 30, true},
      {"a rename of the same names long after", u"\\old.txt", 9000, true},
  };
  plat::ManualClock clock(plat::kUnixEpochFileTime, 3'000'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    // The new server file under the old name, on disk; nothing at new.txt.
    MakeFile(P(u"\\Docs\\old.txt"));
    File(docs, u"old.txt", true, true, true);
    SetSyncEngineStarted(1);
    clock.AdvanceMs(10'000);
    const uint32_t recorded = static_cast<uint32_t>(plat::TickCount());
    CSelfChangeRegistry::RecordMove(folder + c.recordedFrom, folder + u"\\new.txt");
    clock.AdvanceMs(5000);  // the intake meets it seconds later
    const std::vector<JOB> jobs = TellRename(recorded + c.readAfterMs);
    ASSERT_EQ(jobs.size(), c.queued ? 1u : 0u);
    if (c.queued) {
      EXPECT_EQ(jobs[0].kind, kChangeRenamed);
    }
  }
}

// The user's rename from a name the engine has filled again since (another
// client's new file of that name brought down before the watcher told the
// rename): the file at the old path is not the one renamed, so the renamed
// file goes up as new at its new path (moved on the server, the new server
// file took the user's bytes and left the old name). A file of the user's
// own at the old path (an editor's save: the original renamed aside, the new
// version renamed in) keeps the rename.
TEST_F(IntakeTest, AUserRenameFromANameTheEngineFilledAgainIsAnAddition) {
  for (const bool enginesFile : {true, false}) {
    SCOPED_TRACE(enginesFile ? "the engine's file at the old path" : "the user's file at the old path");
    NextCase();
    MakeFile(P(u"\\Docs\\old.txt"));
    MakeFile(P(u"\\Docs\\new.txt"));
    File(docs, u"old.txt", true, true, true);
    SetSyncEngineStarted(1);
    const std::u16string oldLocal = Under(P(u"\\Docs\\old.txt"));
    CSelfChangeRegistry::Remove(oldLocal);
    CSelfChangeRegistry::Remove(Under(P(u"\\Docs\\new.txt")));
    if (enginesFile) CSelfChangeRegistry::Record(synctest::EngineFileRecord(oldLocal));
    const std::vector<JOB> jobs = TellRename();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].kind, enginesFile ? kChangeAdded : kChangeRenamed);
    EXPECT_EQ(jobs[0].path, P(enginesFile ? u"\\Docs\\new.txt" : u"\\Docs\\old.txt"));
    CSelfChangeRegistry::Remove(oldLocal);
  }
}

// The names a chain of renames passed through: a file the tree holds there
// that is gone from the folder leaves the server (a removal standing for a
// replaced file, asked nothing), before the chain's own job; a name whose
// file is there, that the tree does not hold, or that is a folder, nothing.
TEST_F(IntakeTest, TheNamesAChainPassedThroughTakeAReplacedFileOffTheServer) {
  const std::u16string d = u". Personal_Root\\Docs";
  File(docs, u"replaced.txt", true, true, true);       // gone from the folder
  File(docs, u"back.txt", true, true, true);           // there again
  MakeFile(P(u"\\Docs\\back.txt"));
  Synced(docs, u"Folder", u"kfolder");                 // a folder of the tree, gone
  File(docs, u"local-only.txt", false, true, false);   // never synced, gone
  MakeFile(P(u"\\Docs\\c.txt"));
  stDIR_CHANGE_EVENT e;
  e.action = 4096;
  e.old_path = d + u"\\a.txt";
  e.path = d + u"\\c.txt";
  e.via_paths = {d + u"\\replaced.txt", d + u"\\back.txt", d + u"\\Folder", d + u"\\local-only.txt",
                 d + u"\\unknown.txt", u"..\\outside.txt"};
  mgr->OnChangeEvent(&e);
  const std::vector<JOB> jobs = Drain();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].kind, kChangeDeleted);
  EXPECT_EQ(jobs[0].path, u"\\" + d + u"\\replaced.txt");
  EXPECT_EQ(jobs[0].replaced, 1);
  EXPECT_EQ(jobs[0].folder, 0);
  EXPECT_EQ(jobs[1].kind, kChangeRenamed);
  EXPECT_EQ(jobs[1].new_path, u"\\" + d + u"\\c.txt");
}

// ---- the filters ---------------------------------------------------------------------------

struct FilterCase {
  const char* name;
  JOB job;
  bool selected;        // select type 2 with \. Personal_Root\A\Sel and \. Personal_Root\B\Sel2
  int32_t queuedKind;   // the job queued, 0 none
  std::u16string queuedPath;
};

TEST_F(IntakeTest, FiltersByNamePlaceConfigurationNewPathKindAndSide) {
  const std::vector<FilterCase> cases = {
      {"local add in the personal root (whole drive)", Job(1, P(u"\\Docs\\a.txt")), false, 1, P(u"\\Docs\\a.txt")},
      {"local modify", Job(7, P(u"\\Docs\\a.txt")), false, 7, P(u"\\Docs\\a.txt")},
      {"office temporary name", Job(1, P(u"\\Docs\\~$report.docx")), false, 0, u""},
      {"tmp extension", Job(1, P(u"\\Docs\\data.tmp")), false, 0, u""},
      {"lock-file extension", Job(7, P(u"\\Docs\\db.laccdb")), false, 0, u""},
      {"a root display folder itself", Job(7, P(u""), 1), false, 0, u""},
      {"the shared root itself, server add", Job(1, u"\\. Shared_folder", 1, 1), false, 0, u""},
      {"outside every root folder", Job(1, u"\\Other\\x.txt"), false, 0, u""},
      {"shared folder not configured", Job(1, u"\\. Shared_folder\\S\\x.txt"), false, 0, u""},
      {"server add outside the configuration", Job(1, u"\\Other\\x.txt", 0, 1), false, 0, u""},
      {"server add inside", Job(1, P(u"\\Docs\\a.txt"), 0, 1), false, 1, P(u"\\Docs\\a.txt")},
      {"local add in a root no selected item shares", Job(1, u"\\. Group_Root\\G\\x.txt"), true, 0, u""},
      {"local add in a selected folder", Job(1, P(u"\\A\\Sel\\x.txt")), true, 1, P(u"\\A\\Sel\\x.txt")},
      {"rename inside", Job(3, P(u"\\Docs\\a.txt"), 0, 0, P(u"\\Docs\\b.txt")), false, 3, P(u"\\Docs\\a.txt")},
      {"rename into the configuration", Job(3, P(u"\\X"), 1, 0, P(u"\\A\\Sel")), true, 3, P(u"\\X")},
      {"rename out of the configuration", Job(3, P(u"\\A\\Sel"), 1, 0, P(u"\\A\\Other")), true, 3, P(u"\\A\\Sel")},
      {"local move out to another root", Job(4, P(u"\\Docs\\a.txt"), 0, 0, u"\\Other\\a.txt"), false, 0, u""},
      {"server move out becomes a delete", Job(4, P(u"\\Docs\\a.txt"), 0, 1, u"\\Other\\a.txt"), false, 2,
       P(u"\\Docs\\a.txt")},
      {"local folder move between containing folders becomes an add", Job(4, P(u"\\A"), 1, 0, P(u"\\B")), true, 1,
       P(u"\\B")},
      {"local move inside a selected item", Job(4, P(u"\\A\\Sel\\x"), 0, 0, P(u"\\A\\Sel\\y\\x")), true, 4,
       P(u"\\A\\Sel\\x")},
      {"host job with a dot-dot component", Job(15, P(u"\\..\\Docs"), 1, 1), false, 0, u""},
      {"host job too long for the root", Job(15, P(u"\\") + std::u16string(1020, u'a'), 1, 1), false, 0, u""},
      {"manual resync of a folder", Job(15, P(u"\\Docs"), 1, 1), false, 15, P(u"\\Docs")},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.selected) {
      Selected({{P(u"\\A\\Sel"), u"ksel"}, {P(u"\\B\\Sel2"), u"ksel2"}});
    } else {
      WholeDrive();
    }
    Fresh();
    mgr->m_pJobQueue = std::make_unique<CJobQueue>();
    mgr->m_bMonitoring = 1;
    mgr->m_bTreeBuilt = 1;
    mgr->AddChangeInfo(&c.job);
    const std::vector<JOB> jobs = Drain();
    if (c.queuedKind == 0) {
      EXPECT_TRUE(jobs.empty()) << (jobs.empty() ? 0 : jobs[0].kind);
      continue;
    }
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].kind, c.queuedKind);
    EXPECT_EQ(jobs[0].path, c.queuedPath);
  }
}

TEST_F(IntakeTest, ARenameOutOfTheConfigurationMovesTheConfiguredItem) {
  Selected({{P(u"\\A\\Sel"), u"ksel"}});
  int relation = 0;
  const JOB rename = Job(3, P(u"\\A\\Sel"), 1, 0, P(u"\\A\\Renamed"));
  mgr->AddChangeInfo(&rename);
  ASSERT_EQ(Drain().size(), 1u);
  EXPECT_TRUE(config().CheckPathInSyncConfig(P(u"\\A\\Renamed"), 1, &relation));
  EXPECT_FALSE(config().CheckPathInSyncConfig(P(u"\\A\\Sel"), 1, &relation));
}

TEST_F(IntakeTest, AnExclusionDropsTheEnginesOwnRecordOfThePath) {
  SetSyncEngineStarted(1);
  const std::u16string full = Under(u"\\Other\\x.txt");
  auto item = std::make_unique<stSELF_CHANGE_ITEM>();
  full.copy(item->path, 1023);
  CSelfChangeRegistry::Record(std::move(item));
  std::u16string text;
  ASSERT_TRUE(CSelfChangeRegistry::GetRecord(full, text));
  const JOB job = Job(1, u"\\Other\\x.txt");
  mgr->AddChangeInfo(&job);
  EXPECT_TRUE(Drain().empty());
  EXPECT_FALSE(CSelfChangeRegistry::GetRecord(full, text));
}

TEST_F(IntakeTest, NothingIsQueuedWhileClosing) {
  mgr->Close();
  const JOB job = Job(1, P(u"\\Docs\\a.txt"));
  mgr->AddChangeInfo(&job);
  EXPECT_TRUE(Drain().empty());
}

// ---- the workers' steps ---------------------------------------------------------------------

TEST_F(IntakeTest, APendingItemIsQueuedOnlyWhenFreeAndTheQueueIsEmpty) {
  EXPECT_TRUE(mgr->ApplyPending(P(u"\\Docs\\missing.txt")));  // no item: done
  EXPECT_TRUE(Drain().empty());

  File(docs, u"busy.txt", true, true, true);
  MakeFile(P(u"\\Docs\\busy.txt"));
  {
    plat::File held = plat::File::Open(Under(P(u"\\Docs\\busy.txt")), plat::faccess::kGenericWrite, 0,
                                       plat::fdisp::kOpenExisting);
    ASSERT_TRUE(held.valid());
    EXPECT_FALSE(mgr->ApplyPending(P(u"\\Docs\\busy.txt")));  // in use: kept
  }
  const JOB other = Job(7, P(u"\\Docs\\busy.txt"));
  mgr->m_pJobQueue->Push(other);
  EXPECT_FALSE(mgr->ApplyPending(P(u"\\Docs\\busy.txt")));  // more jobs first: kept
  Drain();

  EXPECT_TRUE(mgr->ApplyPending(P(u"\\Docs")));
  const std::vector<JOB> jobs = Drain();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].kind, kChangePending);
  EXPECT_EQ(jobs[0].folder, 1);
  EXPECT_EQ(jobs[0].path, P(u"\\Docs"));
}

TEST_F(IntakeTest, ExtraInfoUpdatesWaitForTheMonitoringStageAndAnEmptyQueue) {
  const std::pair<std::u16string, int32_t> item{Under(P(u"\\Docs\\a.txt")), 1};
  mgr->m_bMonitoring = 0;
  EXPECT_FALSE(mgr->ApplyUpdateExtraInfo(item));
  mgr->m_bMonitoring = 1;
  mgr->m_nRunState.store(2);
  EXPECT_FALSE(mgr->ApplyUpdateExtraInfo(item));  // a pass runs
  mgr->m_nRunState.store(0);
  const JOB other = Job(7, P(u"\\Docs\\a.txt"));
  mgr->m_pJobQueue->Push(other);
  EXPECT_FALSE(mgr->ApplyUpdateExtraInfo(item));
  Drain();
  EXPECT_TRUE(mgr->ApplyUpdateExtraInfo(item));
}

}  // namespace

namespace {

// The watcher's, push handler's and worker's lookups beside the sync thread
// restructuring the tree: a folder of files added and removed again and
// again while another thread tells renames (with the folder mark), removals
// and adds below it and asks the pending step about its files. Without the
// shared hold of the lookups a sanitizer build reports a use after free.
TEST_F(IntakeTest, LookupsFromOtherThreadsBesideTheSyncThreadsChanges) {
  MakeFolder(P(u"\\Docs\\Box"));
  MakeFolder(P(u"\\Docs\\Box2"));
  std::atomic<bool> done{false};
  std::atomic<int> asked{0};
  std::thread other([&] {
    uint32_t seed = 12345;
    const auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    while (!done.load()) {
      stDIR_CHANGE_EVENT e;
      switch (next() % 3) {
        case 0:
          e.action = 4096;
          e.old_path = u". Personal_Root\\Docs\\Box";
          e.path = u". Personal_Root\\Docs\\Box2";
          e.modified = 1;
          break;
        case 1:
          e.action = 2;
          e.path = u". Personal_Root\\Docs\\Box\\f" + std::u16string(1, static_cast<char16_t>(u'0' + next() % 10));
          break;
        default:
          e.action = 1;
          e.path = u". Personal_Root\\Docs\\Box\\g.txt";
          break;
      }
      mgr->OnChangeEvent(&e);
      mgr->ApplyPending(P(u"\\Docs\\Box\\f") + std::u16string(1, static_cast<char16_t>(u'0' + next() % 10)));
      JOB j;
      while (mgr->m_pJobQueue->Pop(j)) {
      }
      ++asked;
    }
  });
  // On a loaded machine the other thread may start late: the rounds go on
  // until it has asked often enough to overlap them.
  for (int round = 0; round < 300 || asked.load() < 50; ++round) {
    {
      std::unique_lock<std::shared_mutex> tree(mgr->Root()->TreeLock());
      CMergeDir* box = docs->AddSubDir(u"Box", 0, kLocal, u"");
      for (int i = 0; i < 10; ++i)
        box->AddSubFile(u"f" + std::u16string(1, static_cast<char16_t>(u'0' + i)), 1, kT, kLocal, u"", 0);
    }
    std::this_thread::yield();
    {
      std::unique_lock<std::shared_mutex> tree(mgr->Root()->TreeLock());
      docs->DeleteChild(u"Box");
    }
  }
  done = true;
  other.join();
  EXPECT_GT(asked.load(), 0);
}

}  // namespace

// A file's move onto a file the engine has just brought down (a removal and
// that download of a file of its name in another folder, told in one batch):
// only the old path leaves the server, whether the engine's file still
// stands at the new path or has gone on from there since (its folder
// renamed), known then by the size the engine recorded there. A file the
// engine recorded there of the old file's size, or none, is the user's move.
TEST_F(IntakeTest, AFileMovedOntoTheEnginesOwnFileRemovesOnlyTheOldPath) {
  const std::u16string d = u". Personal_Root\\Docs";
  struct Case {
    const char* name;
    bool recorded;        // the engine's record of the file it wrote at the new path
    bool goneOnFromNew;   // that file is no longer at the new path
    int64_t bookedSize;   // the old path's file as booked (the recorded file has 1 byte)
    bool newAtOld;        // a new file of the user's stands at the old path
    int32_t kind;
  };
  const std::vector<Case> cases = {
      {"the engine's file at the new path", true, false, 10, false, kChangeDeleted},
      {"the engine's file gone on from the new path", true, true, 10, false, kChangeDeleted},
      {"gone on, a new file at the old path", true, true, 10, true, kChangeDeleted},
      {"gone on, recorded of the old file's size", true, true, 1, false, kChangeMoved},
      {"no record: the user's move", false, false, 10, false, kChangeMoved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    SetSyncEngineStarted(1);
    const std::u16string to = Under(P(u"\\Docs\\Sub\\old.txt"));
    CSelfChangeRegistry::Remove(to);
    // Booked and here; not on the server, so that the removal is queued
    // without asking the user.
    File(docs, u"old.txt", true, true, false, c.bookedSize);
    MakeFile(P(u"\\Docs\\Sub\\old.txt"));
    if (c.recorded) CSelfChangeRegistry::Record(synctest::EngineFileRecord(to));
    if (c.goneOnFromNew) std::filesystem::remove(plat::HostPathOf(to));
    if (c.newAtOld) MakeFile(P(u"\\Docs\\old.txt"));
    stDIR_CHANGE_EVENT e;
    e.action = 4095;
    e.old_path = d + u"\\old.txt";
    e.path = d + u"\\Sub\\old.txt";
    mgr->OnChangeEvent(&e);
    const std::vector<JOB> jobs = Drain();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].kind, c.kind);
    EXPECT_EQ(jobs[0].path, P(u"\\Docs\\old.txt"));
    if (c.kind == kChangeDeleted) {
      EXPECT_TRUE(jobs[0].new_path.empty());
      EXPECT_EQ(jobs[0].folder, 0);
    }
    CSelfChangeRegistry::Remove(to);
  }
}
