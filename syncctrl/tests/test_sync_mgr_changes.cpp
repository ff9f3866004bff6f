// Change records applied to the merge tree: adds (the parent cut, kind 5's
// retry upwards, the root-kind folders, pending items, kind 5's children),
// deletes, renames and moves (loopback, an unknown or failed source, a move
// into a folder the tree does not hold), updates, records with unusable
// paths, and the request-folder list. Real folders, the real sync database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "HVOSyncCtrl.h"
#include "MsgReceiver.h"
#include "determine_support.h"
#include "JobQueue.h"
#include "plat/desktop.h"
#include "plat/fault_testing.h"
#include "plat/file.h"
#include "plat/settings.h"
#include "plat/utf.h"
#include "plat/window.h"
#include "sockmgr_fixture.h"
#include "syncctrl_support.h"

class CHVOSyncCtrlTestAccess {
 public:
  static void SetReceiver(CHVOSyncCtrl& c, plat::win::Hwnd hwnd) { c.m_hReceiver.store(hwnd); }
};

using namespace dettest;

namespace {

namespace win = plat::win;

std::u16string Under(const std::u16string& relative) { return std::u16string(kRoot) + relative; }

JOB Record(int32_t kind, const std::u16string& path, int folder = 0, int server = 0) {
  JOB j;
  j.kind = kind;
  j.path = path;
  j.folder = static_cast<uint8_t>(folder);
  j.server = server;
  return j;
}

JOB Move(int32_t kind, const std::u16string& from, const std::u16string& to, int folder = 0) {
  JOB j = Record(kind, from, folder);
  j.new_path = to;
  return j;
}

class ChangeRecordTest : public DetermineTest {
 protected:
  void SetUp() override {
    DetermineTest::SetUp();
    std::filesystem::remove_all(plat::HostPathOf(kRoot));
    std::filesystem::create_directories(plat::HostPathOf(Under(std::u16string(kP) + u"\\Docs")));
  }
  CMergeBase* At(const std::u16string& relative) { return mgr->GetMergeItemByPath(relative); }
  // The number of items in the tree.
  size_t Count() {
    size_t n = 0;
    std::function<void(CMergeBase*)> walk = [&](CMergeBase* item) {
      ++n;
      if (item->IsDir()) static_cast<CMergeDir*>(item)->ForEachChild(walk);
    };
    mgr->Root()->ForEachChild(walk);
    return n;
  }
  const std::u16string docsPath = std::u16string(kP) + u"\\Docs";
};

// ---- adds ------------------------------------------------------------------------------------

TEST_F(ChangeRecordTest, ALocalAddOfANewFileIsInsertedAndScheduled) {
  synctest::Put(Under(docsPath + u"\\a.txt"), "hello");
  JOB j = Record(kChangeAdded, docsPath + u"\\a.txt");
  EXPECT_EQ(mgr->ApplyChangeInfoAdd(j), 1);
  CMergeBase* a = At(docsPath + u"\\a.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->ExistsIn(kLocal));
  EXPECT_EQ(a->GetSize(kLocal), 5);
  EXPECT_EQ(a->GetSyncState(), FILE_SYNC_SCHEDULE);
  EXPECT_EQ(a->GetSchedule(), SCHEDULE_UPLOAD);
  EXPECT_EQ(Filed(), std::vector<std::u16string>{docsPath + u"\\a.txt"});
  // A file that is not on the disk: nothing is added.
  JOB missing = Record(kChangeAdded, docsPath + u"\\gone.txt");
  EXPECT_EQ(mgr->ApplyChangeInfoAdd(missing), 0);
  EXPECT_EQ(At(docsPath + u"\\gone.txt"), nullptr);
}

// The watcher's record (not read through) as well: the folder is read with
// what it holds, so the file the record named is sent after it.
TEST_F(ChangeRecordTest, AnAddBelowMissingFoldersAddsTheTopmostMissingFolder) {
  synctest::Put(Under(std::u16string(kP) + u"\\New\\Sub\\f.txt"), "f");
  for (const uint8_t through : {uint8_t{1}, uint8_t{0}}) {
    SCOPED_TRACE(through ? "read through" : "the watcher's record");
    Fresh();
    JOB j = Record(kChangeAdded, std::u16string(kP) + u"\\New\\Sub\\f.txt");
    j.pass_through = through;
    EXPECT_EQ(mgr->ApplyChangeInfoAdd(j), 1);
    EXPECT_EQ(j.path, std::u16string(kP) + u"\\New");  // the record names the folder now
    EXPECT_EQ(j.folder, 1);
    EXPECT_EQ(j.pass_through, 1);  // the action runs through it
    CMergeBase* fresh = At(std::u16string(kP) + u"\\New");
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh->IsDir());
    EXPECT_EQ(fresh->GetSchedule(), SCHEDULE_UPLOAD);
    ASSERT_NE(At(std::u16string(kP) + u"\\New\\Sub\\f.txt"), nullptr);
    EXPECT_EQ(At(std::u16string(kP) + u"\\New\\Sub\\f.txt")->GetSchedule(), SCHEDULE_UPLOAD);
  }
}

// A folder made and moved into place within one batch of the watcher is
// told as a change of the folder at its new path (its files' records name
// the path it was made at): a folder the tree does not hold is read with
// what it holds, or its files would never be sent.
TEST_F(ChangeRecordTest, AChangedFolderTheTreeDoesNotHoldIsReadWithWhatItHolds) {
  synctest::Put(Under(docsPath + u"\\Made\\d.bin"), "d");
  synctest::Put(Under(docsPath + u"\\Made\\Inner\\e.txt"), "e");
  JOB j = Record(kChangeModified, docsPath + u"\\Made", 1);
  EXPECT_EQ(mgr->ApplyChangeInfoAdd(j), 1);
  EXPECT_EQ(j.pass_through, 1);  // the action runs through it
  for (const char16_t* name : {u"\\Made", u"\\Made\\d.bin", u"\\Made\\Inner", u"\\Made\\Inner\\e.txt"}) {
    CMergeBase* item = At(docsPath + name);
    ASSERT_NE(item, nullptr) << plat::Utf16To8(name);
    EXPECT_EQ(item->GetSchedule(), SCHEDULE_UPLOAD) << plat::Utf16To8(name);
  }
  // A change of a folder the tree holds stays a change of that folder alone.
  synctest::Put(Under(docsPath + u"\\Made\\late.txt"), "l");
  JOB again = Record(kChangeModified, docsPath + u"\\Made", 1);
  EXPECT_EQ(mgr->ApplyChangeInfoAdd(again), 1);
  EXPECT_EQ(again.pass_through, 0);
  EXPECT_EQ(At(docsPath + u"\\Made\\late.txt"), nullptr);
}

TEST_F(ChangeRecordTest, AFirstAddUnderAnUnknownRootFolderRetriesUpwards) {
  synctest::Put(Under(u"\\. Group_Root\\G\\f.txt"), "g");
  JOB first = Record(kChangeAddedFirst, u"\\. Group_Root\\G\\f.txt");
  first.pass_through = 1;
  mgr->ApplyChangeInfoAdd(first);
  EXPECT_EQ(first.path, u"\\. Group_Root");
  EXPECT_EQ(first.folder, 1);
  ASSERT_NE(At(u"\\. Group_Root"), nullptr);
  EXPECT_TRUE(At(u"\\. Group_Root")->IsDir());
  // Any other kind keeps its path and finds no parent to insert under.
  Fresh();
  JOB plain = Record(kChangeAdded, u"\\. Group_Root\\G\\f.txt");
  EXPECT_EQ(mgr->ApplyChangeInfoAdd(plain), 0);
  EXPECT_EQ(plain.path, u"\\. Group_Root\\G\\f.txt");
  EXPECT_EQ(At(u"\\. Group_Root"), nullptr);
}

TEST_F(ChangeRecordTest, ALocalAddDirectlyInAShareRootFolderIsNotAdded) {
  for (const char16_t* rootKey : {u"sharedroot", u"grouproot", u"publicroot"}) {
    SCOPED_TRACE(plat::Utf16To8(rootKey));
    FreshWithRecordingProvider();
    Synced(mgr->Root(), u". Shared_folder", rootKey);
    synctest::Put(Under(u"\\. Shared_folder\\mine.txt"), "m");
    JOB j = Record(kChangeAdded, u"\\. Shared_folder\\mine.txt");
    EXPECT_EQ(mgr->ApplyChangeInfoAdd(j), 0);
    EXPECT_EQ(At(u"\\. Shared_folder\\mine.txt"), nullptr);
    // A folder there: excepted with what lies below it.
    std::filesystem::create_directories(plat::HostPathOf(Under(u"\\. Shared_folder\\Mine")));
    JOB d = Record(kChangeAdded, u"\\. Shared_folder\\Mine", 1);
    EXPECT_EQ(mgr->ApplyChangeInfoAdd(d), 0);
    EXPECT_EQ(At(u"\\. Shared_folder\\Mine"), nullptr);
    EXPECT_EQ(recording->TakeExcepted(),
              Under(u"\\. Shared_folder\\mine.txt") + u"*1|" + Under(u"\\. Shared_folder\\Mine") + u"*0|");
    std::filesystem::remove_all(plat::HostPathOf(Under(u"\\. Shared_folder\\Mine")));
  }
  // The root keys are compared exactly.
  Fresh();
  Synced(mgr->Root(), u". Shared_folder", u"SharedRoot");
  JOB j = Record(kChangeAdded, u"\\. Shared_folder\\mine.txt");
  EXPECT_EQ(mgr->ApplyChangeInfoAdd(j), 1);
}

TEST_F(ChangeRecordTest, APendingItemIsNotifiedOnce) {
  CHVOSyncCtrl ctrl;
  stSYNC_LOGIN_INFO login{};
  std::memcpy(login.userId, u"kim", 8);
  ctrl.SetLoginInfo(&login);
  static const bool registered = win::RegisterWindowClass(
      u"ChangeRecordSink", [](win::Hwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
  (void)registered;
  const win::Hwnd sink = win::CreateHiddenWindow(u"ChangeRecordSink");
  CHVOSyncCtrlTestAccess::SetReceiver(ctrl, sink);
  mgr->m_pCtrl = &ctrl;
  synctest::Put(Under(docsPath + u"\\p.txt"), "p");
  CMergeFile* p = File(docs, u"p.txt", true, true, true, 1);
  p->SetSyncState(FILE_SYNC_PENDING);
  for (int i = 0; i < 2; ++i) {
    JOB j = Record(kChangeModified, docsPath + u"\\p.txt");
    EXPECT_EQ(mgr->ApplyChangeInfoAdd(j), 0);
  }
  EXPECT_EQ(p->GetPendingNotifiedMark(), 1);
  int notices = 0;
  win::Message m;
  while (win::PeekMessage(&m, sink)) notices += m.message == kMsgSyncPendingNotice;
  EXPECT_EQ(notices, 1);
  // A server-side record is never notified.
  p->SetPendingNotifiedMark(0);
  JOB server = Record(kChangeModified, docsPath + u"\\p.txt", 0, 1);
  mgr->ApplyChangeInfoAdd(server);
  EXPECT_EQ(p->GetPendingNotifiedMark(), 0);
  mgr->m_pCtrl = nullptr;
  win::DestroyWindow(sink);
}

TEST_F(ChangeRecordTest, AFirstAddOfAKnownFolderWithNewChildrenSchedulesTheFolder) {
  CMergeDir* d = Synced(docs, u"D", u"kd");
  std::filesystem::create_directories(plat::HostPathOf(Under(docsPath + u"\\D")));
  synctest::Put(Under(docsPath + u"\\D\\new.txt"), "n");
  JOB j = Record(kChangeAddedFirst, docsPath + u"\\D", 1);
  j.pass_through = 1;
  EXPECT_EQ(mgr->ApplyChangeInfoAdd(j), 1);
  EXPECT_EQ(d->GetSyncState(), FILE_SYNC_SCHEDULE);
  EXPECT_EQ(d->GetSchedule(), SCHEDULE_DOWNLOAD);
  EXPECT_EQ(docs->GetStatistics().tdj, 1);  // through the state transition
  ASSERT_NE(d->FindChild(u"new.txt"), nullptr);
  EXPECT_EQ(d->FindChild(u"new.txt")->GetSchedule(), SCHEDULE_UPLOAD);
  // A kind 1 add of the same kind of folder leaves the folder alone.
  Fresh();
  CMergeDir* e = Synced(docs, u"D", u"kd");
  JOB plain = Record(kChangeAdded, docsPath + u"\\D", 1);
  plain.pass_through = 1;
  EXPECT_EQ(mgr->ApplyChangeInfoAdd(plain), 1);
  EXPECT_EQ(e->GetSchedule(), SCHEDULE_NO);
  EXPECT_EQ(e->GetSyncState(), FILE_SYNC_SUCCESS);
}

TEST_F(ChangeRecordTest, ALocalAddOfAKnownFolderKeepsItsServerIdentity) {
  CMergeDir* d = Synced(docs, u"RO", u"kro");
  ReadOnly(d);
  std::filesystem::create_directories(plat::HostPathOf(Under(docsPath + u"\\RO")));
  JOB j = Record(kChangeAdded, docsPath + u"\\RO", 1);
  EXPECT_EQ(mgr->ApplyChangeInfoAdd(j), 1);
  auto server = d->GetFileExtraInfo(CMergeBase::kSideServer);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->resourceKey, u"kro");
  EXPECT_EQ(server->rights, 1u);  // a conflict below still becomes an upload
}

// The roads on which an add ends with "Return False at #n". #4 and #6 (the
// first decision of a new item removes it) have no road: a new item holds
// the record's source and no move record.
TEST_F(ChangeRecordTest, TheAddsReturnFalseRoads) {
  struct Case {
    const char* what;
    int road;
    bool folder;
    bool known;        // the tree holds the item
    bool renamed;      // it carries a rename record (onto a name not on the disk)
    bool listingFails; // the listing of its children fails
    bool kept;         // the item is still in the tree afterwards
  } cases[] = {
      {"a known folder renamed here meanwhile", 1, true, true, true, false, false},
      {"a known folder whose children cannot be listed", 2, true, true, false, true, true},
      {"a known file renamed here meanwhile", 3, false, true, true, false, false},
      {"a new folder whose children cannot be listed", 5, true, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    const std::u16string name = c.folder ? u"D" : u"f.txt";
    const std::u16string path = docsPath + u"\\" + name;
    std::filesystem::remove_all(plat::HostPathOf(Under(path)));
    if (c.folder)
      std::filesystem::create_directories(plat::HostPathOf(Under(path)));
    else
      synctest::Put(Under(path), "f");
    if (c.known) {
      CMergeBase* item = c.folder ? static_cast<CMergeBase*>(Synced(docs, name, u"kd"))
                                  : static_cast<CMergeBase*>(File(docs, name, true, true, true));
      if (c.renamed) {
        // Known here only, not yet synced, renamed to a name gone again.
        item->SetExistsIn(kLog, false);
        item->SetExistsIn(kServer, false);
        item->SetSyncState(FILE_SYNC_UNDETERMINED);
        ASSERT_TRUE(item->SetMoveRenameInfo(c.folder ? u"E" : u"g.txt", u"", kMoveRecordRename, false));
      }
    }
    const int fault = c.listingFails
                          ? plat::AddFileFault({.path_contains = u"\\" + name + u"\\*", .operations = plat::fop::kFind})
                          : 0;
    const std::string line = "ApplyChangeInfoAdd Return False at #" + std::to_string(c.road);
    const size_t before = CountLines(line);
    // A renamed item is first added under its new name (which fails here).
    const std::string added = "NEW PATH: " + plat::Utf16To8(docsPath + (c.folder ? u"\\E" : u"\\g.txt"));
    const size_t addedBefore = CountLines(added);
    JOB j = Record(c.folder ? kChangeAdded : kChangeModified, path, c.folder ? 1 : 0);
    j.pass_through = c.folder ? 1 : 0;
    EXPECT_EQ(mgr->ApplyChangeInfoAdd(j), 0);
    if (fault) plat::RemoveFileFault(fault);
    EXPECT_EQ(CountLines(line), before + 1) << line;
    EXPECT_EQ(CountLines(added), addedBefore + (c.renamed ? 1 : 0)) << added;
    EXPECT_EQ(At(path) != nullptr, c.kept);
    if (!c.kept) {
      EXPECT_FALSE(HasRow(path));
    }
  }
}

// A record of a root folder itself has the root for its parent: it is
// applied to the folder, never taken for an add directly inside a share
// root (which would except the whole root from the placeholder provider).
TEST_F(ChangeRecordTest, ARecordOfARootFolderItselfHasTheRootForItsParent) {
  struct Case {
    const char16_t* folder;
    const char16_t* key;
  } cases[] = {{u". Shared_folder", u"sharedroot"}, {u". Group_Root", u"grouproot"}, {u". Public_Root", u"publicroot"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16To8(c.folder));
    FreshWithRecordingProvider();
    CMergeDir* root = Synced(mgr->Root(), c.folder, c.key);
    const std::u16string path = u"\\" + std::u16string(c.folder);
    std::filesystem::create_directories(plat::HostPathOf(Under(path)));
    JOB j = Record(kChangeModified, path, 1);
    EXPECT_EQ(mgr->ApplyChangeInfoAdd(j), 1);
    EXPECT_EQ(j.path, path);  // never cut
    EXPECT_EQ(At(path), root);
    EXPECT_EQ(root->GetSyncState(), FILE_SYNC_SUCCESS);
    EXPECT_EQ(recording->TakeExcepted(), u"");
  }
}

// ---- deletes ---------------------------------------------------------------------------------

TEST_F(ChangeRecordTest, Deletes) {
  struct Case {
    const char* what;
    int server;
    bool onDisk;         // the local path still exists
    bool inTree = true;
    int want;
    SCHEDULE wantAction = SCHEDULE_NO;
    bool pending = false;
    bool leftForUpload = false;  // an edit's upload found the file gone and left it scheduled
  } cases[] = {
      {"a local delete", 0, false, true, 1, SCHEDULE_DEL_SERVER},
      {"a local delete of a file an upload left scheduled", 0, false, true, 1, SCHEDULE_DEL_SERVER, false, true},
      {"a local delete of a path still there", 0, true, true, 0},
      {"a server delete", 1, true, true, 1, SCHEDULE_DEL_LOCAL},
      {"a local delete of an unknown path", 0, false, false, 0},
      {"a server delete of a pending item", 1, true, true, 0, SCHEDULE_NO, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    const std::u16string path = docsPath + u"\\f.txt";
    if (c.inTree) File(docs, u"f.txt", true, true, true)->SetSyncState(c.pending ? FILE_SYNC_PENDING : FILE_SYNC_SUCCESS);
    if (c.leftForUpload) {
      auto* f = static_cast<CMergeFile*>(At(path));
      f->SetSourceTimes(25, kT + 1, kLocal);  // the edit the upload was for
      f->SetSyncState(FILE_SYNC_SCHEDULE);
      f->SetSchedule(SCHEDULE_UPLOAD);
    }
    if (c.onDisk)
      synctest::Put(Under(path), "x");
    else
      plat::DeleteFile(Under(path));
    JOB j = Record(kChangeDeleted, path, 0, c.server);
    j.value3 = 7;
    EXPECT_EQ(mgr->ApplyChangeInfoDel(j), c.want);
    CMergeBase* f = At(path);
    if (!c.inTree) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->GetDeleteFolderType(), 7);
    EXPECT_EQ(f->GetDeleteDetermineMark(), 0);
    if (c.want) {
      EXPECT_EQ(f->GetSchedule(), c.wantAction);
      EXPECT_FALSE(f->ExistsIn(c.server ? kServer : kLocal));
    } else {
      EXPECT_TRUE(f->ExistsIn(kLocal));
      EXPECT_TRUE(f->ExistsIn(kServer));
    }
  }
}

TEST_F(ChangeRecordTest, AFolderDeleteForgetsTheSideBelowAndALockedFileInsideADeleteIsNotFetched) {
  CMergeDir* d = Synced(docs, u"D", u"kd");
  CMergeFile* locked = File(d, u"l.txt", true, true, true);
  locked->SetServerFlags(kItemFlagLocked);
  CMergeDir* sub = Synced(d, u"S", u"ks");
  JOB j = Record(kChangeDeleted, docsPath + u"\\D", 1);
  EXPECT_EQ(mgr->ApplyChangeInfoDel(j), 1);
  EXPECT_EQ(d->GetSchedule(), SCHEDULE_DEL_SERVER);
  EXPECT_FALSE(locked->ExistsIn(kLocal));
  EXPECT_FALSE(sub->ExistsIn(kLocal));
  EXPECT_TRUE(locked->ExistsIn(kServer));
  // The locked file itself deleted here: inside the delete record it goes
  // to the server as a delete, not fetched again.
  JOB f = Record(kChangeDeleted, docsPath + u"\\D\\l.txt");
  Fresh();
  CMergeFile* again = File(docs, u"l.txt", true, true, true);
  again->SetServerFlags(kItemFlagLocked);
  JOB g = Record(kChangeDeleted, docsPath + u"\\l.txt");
  EXPECT_EQ(mgr->ApplyChangeInfoDel(g), 1);
  EXPECT_EQ(again->GetSchedule(), SCHEDULE_DEL_SERVER);
}

// ---- renames and moves ------------------------------------------------------------------------

TEST_F(ChangeRecordTest, RenamesAndMoves) {
  const std::u16string a = docsPath + u"\\a.txt";
  {
    SCOPED_TRACE("loopback");
    JOB j = Move(kChangeRenamed, a, a);
    File(docs, u"a.txt", true, true, true);
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(j, 1), 0);
    EXPECT_EQ(At(a)->GetMoveRenameInfo(), nullptr);
    // Only an exact match is a loopback.
    JOB c = Move(kChangeRenamed, a, docsPath + u"\\A.txt");
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(c, 1), 1);
    ASSERT_NE(At(a)->GetMoveRenameInfo(), nullptr);
  }
  {
    SCOPED_TRACE("a local rename of a synced file");
    Fresh();
    CMergeFile* f = File(docs, u"a.txt", true, true, true);
    JOB j = Move(kChangeRenamed, a, docsPath + u"\\b.txt");
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(j, 1), 1);
    EXPECT_EQ(f->GetSchedule(), SCHEDULE_RENAME_SERVER);
    ASSERT_NE(f->GetMoveRenameInfo(), nullptr);
    EXPECT_EQ(f->GetMoveRenameInfo()->newName, u"b.txt");
    // A second record while the first is attached is refused.
    JOB again = Move(kChangeRenamed, a, docsPath + u"\\c.txt");
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(again, 1), 0);
    EXPECT_EQ(f->GetMoveRenameInfo()->newName, u"b.txt");
    // A record left on the item once it is settled again is spent: the next
    // record takes its place.
    f->SetSyncState(FILE_SYNC_SUCCESS);
    f->SetSchedule(SCHEDULE_NO);
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(again, 1), 1);
    EXPECT_EQ(f->GetMoveRenameInfo()->newName, u"c.txt");
    EXPECT_EQ(f->GetSchedule(), SCHEDULE_RENAME_SERVER);
  }
  {
    // The item stands where its record leads (its move was carried out) and
    // was changed again since: the record is spent all the same. Refused,
    // the user's next move was dropped, the file went up as new at its new
    // place and its server copy stayed at the old one.
    SCOPED_TRACE("a record whose move was carried out, on an item changed since");
    Fresh();
    CMergeFile* f = File(docs, u"b.txt", true, true, true);
    ASSERT_TRUE(f->SetMoveRenameInfo(u"b.txt", u"", kMoveRecordRename, true));
    f->SetSyncState(FILE_SYNC_SCHEDULE);
    f->SetSchedule(SCHEDULE_UPLOAD);
    Synced(personal, u"Other", u"ko");
    JOB j = Move(kChangeMoved, docsPath + u"\\b.txt", std::u16string(kP) + u"\\Other\\b.txt");
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(j, 2), 1);
    ASSERT_NE(f->GetMoveRenameInfo(), nullptr);
    EXPECT_EQ(f->GetMoveRenameInfo()->kind, kMoveRecordMove);
    EXPECT_EQ(f->GetMoveRenameInfo()->destination, std::u16string(kP) + u"\\Other");
    // A record still to be carried out (the item stands at its old name) is
    // not replaced.
    JOB again = Move(kChangeRenamed, docsPath + u"\\b.txt", docsPath + u"\\c.txt");
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(again, 1), 0);
    EXPECT_EQ(f->GetMoveRenameInfo()->destination, std::u16string(kP) + u"\\Other");
  }
  {
    // The listing of the new folder found the moved file by its identity
    // first and gave the item this very move: the watcher's record of it is
    // the same move, not a second one.
    SCOPED_TRACE("a record of the same move, set by the identity found at the new place");
    Fresh();
    CMergeFile* f = File(docs, u"b.txt", true, true, true);
    Synced(personal, u"Other", u"ko");
    ASSERT_TRUE(f->SetMoveRenameInfo(u"b.txt", std::u16string(kP) + u"\\Other", kMoveRecordMove, false));
    f->SetSyncState(FILE_SYNC_SCHEDULE);
    f->SetSchedule(SCHEDULE_MOVE_SERVER);
    JOB j = Move(kChangeMoved, docsPath + u"\\b.txt", std::u16string(kP) + u"\\Other\\b.txt");
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(j, 2), 1);
    ASSERT_NE(f->GetMoveRenameInfo(), nullptr);
    EXPECT_EQ(f->GetMoveRenameInfo()->destination, std::u16string(kP) + u"\\Other");
    EXPECT_EQ(f->GetSchedule(), SCHEDULE_MOVE_SERVER);
  }
  {
    // The tree names the sync root in lower case, the watcher as the disk
    // does: the identity's record is the same move all the same. Refused,
    // the watcher's move was dropped, the server copy stayed at the old name
    // and the moved file was never sent.
    SCOPED_TRACE("a record of the same move whose root differs in letter case");
    Fresh();
    CMergeFile* f = File(docs, u"b.txt", true, true, true);
    Synced(personal, u"Other", u"ko");
    ASSERT_TRUE(f->SetMoveRenameInfo(u"b.txt", u"\\. personal_root\\Other", kMoveRecordMove, false));
    f->SetSyncState(FILE_SYNC_SCHEDULE);
    f->SetSchedule(SCHEDULE_MOVE_SERVER);
    JOB j = Move(kChangeMoved, docsPath + u"\\b.txt", std::u16string(kP) + u"\\Other\\b.txt");
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(j, 2), 1);
    ASSERT_NE(f->GetMoveRenameInfo(), nullptr);
    EXPECT_EQ(f->GetMoveRenameInfo()->destination, std::u16string(kP) + u"\\Other");
  }
  {
    SCOPED_TRACE("a server move into a known folder");
    Fresh();
    CMergeFile* f = File(docs, u"a.txt", true, true, true);
    Synced(personal, u"Other", u"ko");
    JOB j = Move(kChangeMoved, a, std::u16string(kP) + u"\\Other\\a.txt");
    j.server = 1;
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(j, 2), 1);
    EXPECT_EQ(f->GetSchedule(), SCHEDULE_MOVE_LOCAL);
    EXPECT_EQ(f->GetMoveRenameInfo()->destination, std::u16string(kP) + u"\\Other");
  }
  {
    SCOPED_TRACE("a move into a folder the tree does not hold is a delete");
    Fresh();
    CMergeFile* f = File(docs, u"a.txt", true, true, true);
    JOB j = Move(kChangeMoved, a, std::u16string(kP) + u"\\Nowhere\\a.txt");
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(j, 2), 1);
    EXPECT_EQ(f->GetSchedule(), SCHEDULE_DEL_SERVER);
    EXPECT_EQ(f->GetMoveRenameInfo(), nullptr);
  }
  {
    SCOPED_TRACE("a rename of an item the tree does not hold adds the destination");
    Fresh();
    mgr->m_pJobQueue = std::make_unique<CJobQueue>();
    synctest::Put(Under(docsPath + u"\\b.txt"), "b");
    JOB j = Move(kChangeRenamed, a, docsPath + u"\\b.txt");
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(j, 1), 1);
    ASSERT_NE(At(docsPath + u"\\b.txt"), nullptr);
    EXPECT_EQ(At(docsPath + u"\\b.txt")->GetSchedule(), SCHEDULE_UPLOAD);
    // The old name is compared with the server again.
    JOB check;
    ASSERT_TRUE(mgr->m_pJobQueue->Pop(check));
    EXPECT_EQ(check.kind, kChangeAdded);
    EXPECT_EQ(check.server, 1);
    EXPECT_EQ(check.path, a);
    EXPECT_EQ(check.pass_through, 1);
    EXPECT_EQ(check.value3, -1);
    EXPECT_FALSE(mgr->m_pJobQueue->Pop(check));
    // A move of an unknown item adds the destination and asks nothing more.
    Fresh();
    mgr->m_pJobQueue = std::make_unique<CJobQueue>();
    JOB m = Move(kChangeMoved, a, docsPath + u"\\b.txt");
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(m, 2), 1);
    EXPECT_NE(At(docsPath + u"\\b.txt"), nullptr);
    EXPECT_FALSE(mgr->m_pJobQueue->Pop(check));
  }
  {
    // A new file whose upload failed: the server holds nothing to rename.
    SCOPED_TRACE("a rename of a failed item drops it and adds the destination");
    Fresh();
    CMergeFile* f = File(docs, u"a.txt", false, true, false);
    f->SetServerResourceKey(u"");
    f->SetSyncState(FILE_SYNC_FAIL);
    f->SetLogIconState(1);
    Row(a, 0, u"");
    synctest::Put(Under(docsPath + u"\\b.txt"), "b");
    JOB j = Move(kChangeRenamed, a, docsPath + u"\\b.txt");
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(j, 1), 1);
    EXPECT_EQ(At(a), nullptr);
    EXPECT_FALSE(HasRow(a));
    EXPECT_NE(At(docsPath + u"\\b.txt"), nullptr);
  }
  {
    // A synced file whose last upload failed (a save refused): the server
    // holds it under its key with the row's version. Dropped and added at
    // its new place, it left that copy at the old name, which came back
    // down. With a file at the old name again, it is dropped as before.
    SCOPED_TRACE("a synced file whose upload failed is moved on the server");
    for (const int32_t kind : {kChangeMoved, kChangeRenamed}) {
      for (const bool madeAgain : {false, true}) {
        SCOPED_TRACE(madeAgain ? "a file at the old name again" : "the old name empty");
        Fresh();
        CMergeFile* f = File(docs, u"a.txt", true, true, true);
        f->SetSourceTimes(20, kT + 50'000'000, kLocal);  // the refused save
        f->SetSyncState(FILE_SYNC_FAIL);
        f->SetLogIconState(1);
        Row(a, 0, u"ka.txt");
        Synced(personal, u"Other", u"ko");
        const std::u16string to =
            kind == kChangeMoved ? std::u16string(kP) + u"\\Other\\a.txt" : docsPath + u"\\b.txt";
        std::filesystem::create_directories(plat::HostPathOf(Under(std::u16string(kP) + u"\\Other")));
        synctest::Put(Under(to), "the refused save");
        if (madeAgain) synctest::Put(Under(a), "another file");
        JOB j = Move(kind, a, to);
        EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(j, kind == kChangeMoved ? 2 : 1), 1);
        if (madeAgain) {
          EXPECT_FALSE(HasRow(a));
          EXPECT_NE(At(to), nullptr);
          std::filesystem::remove(plat::HostPathOf(Under(a)));
          continue;
        }
        EXPECT_EQ(At(a), f);
        EXPECT_TRUE(HasRow(a));
        EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SCHEDULE);
        EXPECT_EQ(f->GetSchedule(), kind == kChangeMoved ? SCHEDULE_MOVE_SERVER : SCHEDULE_RENAME_SERVER);
      }
    }
  }
  {
    // The folder's failure (another file's upload refused) marked every file
    // in it failed; a synced file moved away then is moved on the server.
    // Dropped and added at its new place, its server copy stayed at the old
    // name and came back down where the user had taken it away.
    SCOPED_TRACE("a synced file carrying its folder's failed mark is moved, not dropped");
    for (const int32_t kind : {kChangeMoved, kChangeRenamed}) {
      Fresh();
      CMergeFile* f = File(docs, u"a.txt", true, true, true);
      f->SetLogIconState(1);
      Row(a, 0, u"ka.txt");
      Synced(personal, u"Other", u"ko");
      const std::u16string to = kind == kChangeMoved ? std::u16string(kP) + u"\\Other\\a.txt" : docsPath + u"\\b.txt";
      std::filesystem::create_directories(plat::HostPathOf(Under(std::u16string(kP) + u"\\Other")));
      synctest::Put(Under(to), "moved");
      JOB j = Move(kind, a, to);
      EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(j, kind == kChangeMoved ? 2 : 1), 1);
      EXPECT_EQ(At(a), f);
      EXPECT_TRUE(HasRow(a));
      EXPECT_EQ(f->GetSchedule(), kind == kChangeMoved ? SCHEDULE_MOVE_SERVER : SCHEDULE_RENAME_SERVER);
    }
  }
  {
    SCOPED_TRACE("a synced folder showing failures below it is renamed, not dropped");
    Fresh();
    CMergeDir* d = Synced(docs, u"D", u"kd");
    d->SetLogIconState(1);
    CMergeFile* inside = File(d, u"x.txt", false, true, false);
    inside->SetSyncState(FILE_SYNC_FAIL);
    JOB j = Move(kChangeRenamed, docsPath + u"\\D", docsPath + u"\\E", 1);
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(j, 1), 1);
    EXPECT_EQ(At(docsPath + u"\\D"), d);
    EXPECT_EQ(d->GetSchedule(), SCHEDULE_RENAME_SERVER);
  }
  {
    SCOPED_TRACE("a failed rename onto an existing name is renamed again");
    Fresh();
    CMergeFile* f = File(docs, u"a.txt", true, true, true);
    f->SetLogIconState(1);
    f->SetLastResult(SYNC_RES_SAME_NAME_AT_TARGET);
    JOB j = Move(kChangeRenamed, a, docsPath + u"\\b.txt");
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(j, 1), 1);
    EXPECT_EQ(At(a), f);
    EXPECT_EQ(f->GetSchedule(), SCHEDULE_RENAME_SERVER);
  }
  {
    // The user moved a.txt into Other and made a new a.txt, whose bytes the
    // item took before the record was applied: both files go up, the item at
    // the old name keeps its place.
    SCOPED_TRACE("a local move whose old name holds the item's version by now");
    const auto stampFrom = [](CMergeFile* f, const std::u16string& win) {
      int64_t size = 0, time = 0;
      ASSERT_TRUE(synctest::LocalStamp(win, &size, &time));
      f->SetSourceTimes(size, time, kLocal);
    };
    for (const int32_t kind : {kChangeMoved, kChangeRenamed}) {
      Fresh();
      mgr->m_pJobQueue = std::make_unique<CJobQueue>();
      CMergeFile* f = File(docs, u"a.txt", true, true, true);
      Synced(personal, u"Other", u"ko");
      const std::u16string to = kind == kChangeMoved ? std::u16string(kP) + u"\\Other\\a.txt" : docsPath + u"\\b.txt";
      std::filesystem::create_directories(plat::HostPathOf(Under(std::u16string(kP) + u"\\Other")));
      synctest::Put(Under(to), "the moved file");
      synctest::Put(Under(a), "a new file under the old name");
      stampFrom(f, Under(a));
      JOB j = Move(kind, a, to);
      EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(j, kind == kChangeMoved ? 2 : 1), 1);
      EXPECT_EQ(j.path, to);  // the pass runs the added item's upload
      EXPECT_EQ(At(a), f);
      EXPECT_EQ(f->GetMoveRenameInfo(), nullptr);
      ASSERT_NE(At(to), nullptr);
      EXPECT_EQ(At(to)->GetSchedule(), SCHEDULE_UPLOAD);
      JOB check;
      ASSERT_TRUE(mgr->m_pJobQueue->Pop(check));
      EXPECT_EQ(check.kind, kChangeModified);
      EXPECT_EQ(check.server, 0);
      EXPECT_EQ(check.path, a);
      std::error_code ec;
      std::filesystem::remove(plat::HostPathOf(Under(a)), ec);
      std::filesystem::remove(plat::HostPathOf(Under(to)), ec);
    }
    // Another file took the old name (a rename onto it), or the old name is
    // empty: the item's own rename.
    for (const bool oldNameTaken : {true, false}) {
      Fresh();
      CMergeFile* f = File(docs, u"a.txt", true, true, true);
      synctest::Put(Under(docsPath + u"\\b.txt"), "renamed");
      if (oldNameTaken) synctest::Put(Under(a), "another file renamed onto the old name");
      JOB j = Move(kChangeRenamed, a, docsPath + u"\\b.txt");
      EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(j, 1), 1);
      EXPECT_EQ(f->GetSchedule(), SCHEDULE_RENAME_SERVER) << oldNameTaken;
      std::error_code ec;
      std::filesystem::remove(plat::HostPathOf(Under(a)), ec);
    }
  }
  {
    SCOPED_TRACE("an unknown mode");
    Fresh();
    CMergeFile* f = File(docs, u"a.txt", true, true, true);
    JOB j = Move(kChangeRenamed, a, docsPath + u"\\b.txt");
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(j, 7), 0);
    EXPECT_EQ(f->GetMoveRenameInfo(), nullptr);
  }
  {
    SCOPED_TRACE("a pending item is left alone");
    Fresh();
    CMergeFile* f = File(docs, u"a.txt", true, true, true);
    f->SetSyncState(FILE_SYNC_PENDING);
    JOB j = Move(kChangeRenamed, a, docsPath + u"\\b.txt");
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(j, 1), 0);
    EXPECT_EQ(f->GetMoveRenameInfo(), nullptr);
  }
}

// ---- updates -----------------------------------------------------------------------------------

TEST_F(ChangeRecordTest, UpdatesDetermineTheItemOrPassWhenItIsMissing) {
  synctest::Put(Under(docsPath + u"\\u.txt"), "updated");
  CMergeFile* u = File(docs, u"u.txt", true, true, true, 7);
  plat::SetMachineSetting("desktop.record", "1");
  JOB j = Record(kChangeUpdate, docsPath + u"\\u.txt");
  EXPECT_EQ(mgr->ApplyChangeInfoUpdate(j), 1);
  EXPECT_EQ(u->GetSyncState(), FILE_SYNC_SUCCESS);
  // The shell is told that the item's folder view changed (files too).
  const auto actions = plat::desktop::RecordedActions();
  EXPECT_NE(std::find(actions.begin(), actions.end(), u"notify 0x1000 " + Under(docsPath + u"\\u.txt")), actions.end())
      << (actions.empty() ? std::string("none") : plat::Utf16To8(actions.back()));
  // Not in the tree: nothing to update, and no failure.
  synctest::Put(Under(docsPath + u"\\v.txt"), "v");
  JOB v = Record(kChangeUpdate, docsPath + u"\\v.txt");
  EXPECT_EQ(mgr->ApplyChangeInfoUpdate(v), 1);
  EXPECT_EQ(At(docsPath + u"\\v.txt"), nullptr);
  // Below a folder the tree does not hold: the record is cut to the folder.
  synctest::Put(Under(std::u16string(kP) + u"\\Missing\\w.txt"), "w");
  JOB w = Record(kChangeUpdate, std::u16string(kP) + u"\\Missing\\w.txt");
  EXPECT_EQ(mgr->ApplyChangeInfoUpdate(w), 1);
  EXPECT_EQ(w.path, std::u16string(kP) + u"\\Missing");
  // Gone from the disk: it fails.
  JOB gone = Record(kChangeUpdate, docsPath + u"\\none.txt");
  EXPECT_EQ(mgr->ApplyChangeInfoUpdate(gone), 0);
}

// ---- unusable paths ------------------------------------------------------------------------------

TEST_F(ChangeRecordTest, RecordsWithUnusablePathsAreRefusedWithoutATrace) {
  const std::u16string nul = docsPath + std::u16string(u"\\a") + u'\0' + u"b.txt";
  const std::u16string longName(1100, u'n');
  const std::u16string bad[] = {
      docsPath + u"\\..\\x.txt", docsPath + u"\\.\\x.txt", std::u16string(kP) + u"\\\\x.txt", docsPath + u"\\",
      u"", u"\\", u"relative\\x.txt", nul, docsPath + u"\\" + longName,
  };
  File(docs, u"a.txt", true, true, true);
  synctest::Put(Under(docsPath + u"\\a.txt"), "a");
  const size_t before = Count();
  const std::string refused = "refused a change record with an unusable path";
  for (const std::u16string& path : bad) {
    SCOPED_TRACE(plat::Utf16To8(path));
    const size_t lines = CountLines(refused);
    JOB add = Record(kChangeAdded, path, 1);
    add.pass_through = 1;
    EXPECT_EQ(mgr->ApplyChangeInfoAdd(add), 0);
    JOB first = Record(kChangeAddedFirst, path, 1);
    EXPECT_EQ(mgr->ApplyChangeInfoAdd(first), 0);
    JOB del = Record(kChangeDeleted, path);
    EXPECT_EQ(mgr->ApplyChangeInfoDel(del), 0);
    JOB upd = Record(kChangeUpdate, path);
    EXPECT_EQ(mgr->ApplyChangeInfoUpdate(upd), 0);
    JOB from = Move(kChangeRenamed, path, docsPath + u"\\b.txt");
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(from, 1), 0);
    JOB to = Move(kChangeMoved, docsPath + u"\\a.txt", path);
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(to, 2), 0);
    EXPECT_EQ(add.path, path);  // never cut
    EXPECT_EQ(Count(), before);
    EXPECT_EQ(CountLines(refused), lines + 6);  // each refusal says so
  }
  EXPECT_EQ(At(docsPath + u"\\a.txt")->GetMoveRenameInfo(), nullptr);
  EXPECT_EQ(At(docsPath + u"\\a.txt")->GetSchedule(), SCHEDULE_NO);
}

// ---- the request-folder list ------------------------------------------------------------------------

TEST(ChangeRecordRequests, AFolderCoveredByAnotherIsNotAskedForTwice) {
  CHVOSyncMgr mgr;
  RequestFolderList list;
  mgr.AddRequestFolder(list, {u"\\. Shared_folder\\A\\B", u"kb"});
  mgr.AddRequestFolder(list, {u"\\. Shared_folder\\C", u"kc"});
  mgr.AddRequestFolder(list, {u"\\. Shared_folder\\A", u"ka"});       // covers B: B goes
  mgr.AddRequestFolder(list, {u"\\. shared_folder\\a\\D", u"kd"});    // under A: nothing
  mgr.AddRequestFolder(list, {u"\\. Shared_folder\\C", u"kc2"});      // the same: nothing
  mgr.AddRequestFolder(list, {u"\\. Shared_folder\\AB", u"kab"});     // a sibling with a longer name
  using Entries = std::vector<std::pair<std::u16string, std::u16string>>;
  const Entries want = {
      {u"\\. Shared_folder\\C", u"kc"}, {u"\\. Shared_folder\\A", u"ka"}, {u"\\. Shared_folder\\AB", u"kab"}};
  EXPECT_EQ(Entries(list.begin(), list.end()), want);
}

// ---- a root folder renamed while logged out ------------------------------------------------------

TEST_F(ChangeRecordTest, ARootFolderRenamedWhileLoggedOutIsQueuedAsAServerRename) {
  // The intake queues what lies in the configuration (the whole drive here).
  mgr->m_pJobQueue = std::make_unique<CJobQueue>();
  struct Case {
    std::u16string oldPath, newName;
    bool queued;
    std::u16string newPath;
  } cases[] = {
      {docsPath + u"\\Team", u"Crew", true, docsPath + u"\\Crew"},
      {docsPath + u"/G", u"H", true, docsPath + u"/H"},
      {u"Team", u"Crew", false, u""},  // no separator: nothing to rename
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16To8(c.oldPath));
    const std::string line = "when logout, root folder:" + plat::Utf16To8(c.oldPath) + " Rename => " +
                             plat::Utf16To8(c.newName);
    const size_t before = CountLines(line);
    mgr->QueueRootFolderRename(c.oldPath, c.newName, u"kteam", 10);
    EXPECT_EQ(CountLines(line), before + 1);
    JOB j;
    ASSERT_EQ(mgr->m_pJobQueue->Pop(j), c.queued);
    if (!c.queued) continue;
    EXPECT_EQ(j.kind, kChangeRenamed);
    EXPECT_EQ(j.server, 1);
    EXPECT_EQ(j.folder, 1);
    EXPECT_EQ(j.pass_through, 0);
    EXPECT_EQ(j.path, c.oldPath);
    EXPECT_EQ(j.new_path, c.newPath);
    EXPECT_EQ(j.third_path, u"kteam");
    EXPECT_EQ(j.value3, 10);
  }
}

// ---- the server side, from the stand-in -------------------------------------------------------------

int64_t NextSyncId() {
  static std::atomic<int64_t> n{7000};
  return ++n;
}

class ServerChangeTest : public socktest::SockMgrTest {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    sock = std::make_shared<CSockMgr>(nullptr, 0);
    ASSERT_EQ(sock->Initialize(&login, 0, nullptr), 1);
    ASSERT_EQ(db.OpenSyncLogMgr(u"kim", u"\\PLVSyncLog_new.db"), 1);
    ASSERT_EQ(db.SetSyncConfig(kRoot), 0);
    CSyncConfigManager::Instance().ClearLists();
    CSyncConfigManager::Instance().SetSyncLogInfo(&db);
    ASSERT_EQ(db.UpdateSyncConfig(kRoot, 1, nullptr, 0), 0);
    ASSERT_EQ(db.AddLocalSyncConfig(kP, u"/. Personal_Root", u"root", 1), 0);
    CSyncConfigManager::Instance().ReloadSyncConfig();
    ASSERT_TRUE(server->Seed(R"({"accounts": [{"userId": "kim", "tree": [{"name": "Docs", "children": [
        {"name": "s.txt", "content": "server"},
        {"name": "l.txt", "content": "locked", "isLocked": true, "lockUser": "lee"}]}]}]})"))
        << server->LastError();
    mgr = std::make_unique<DetermineMgr>();
    mgr->m_pSyncLogInfo = &db;
    mgr->m_spSockMgr = sock;
    mgr->m_nSyncID = NextSyncId();
    CopyToFixed(mgr->m_szLocalRootPath, 2048, kRoot);
    std::filesystem::create_directories(plat::HostPathOf(Under(std::u16string(kP) + u"\\Docs")));
    CMergeDir* personal = mgr->Root()->AddSubDir(u". Personal_Root", 0, kLog, u"root");
    docs = personal->AddSubDir(u"Docs", 0, kLog, K("/Docs"));
    personal->SetServerResourceKey(u"root");
    docs->SetServerResourceKey(K("/Docs"));
    for (CMergeDir* d : {personal, docs}) {
      d->SetExistsIn(kLocal, true);
      d->SetExistsIn(kServer, true);
      d->SetSyncState(FILE_SYNC_SUCCESS);
    }
  }
  void TearDown() override {
    mgr.reset();
    CSyncConfigManager::Instance().SetSyncLogInfo(nullptr);
    CSyncConfigManager::Instance().ClearLists();
    sock->CancelAll();
    sock->CloseWebdav();
    db.CloseSyncLogMgr();
    socktest::SockMgrTest::TearDown();
  }
  std::u16string K(const std::string& path) { return Utf8ToWide(server->KeyOf("kim", path).value_or("")); }

  std::shared_ptr<CSockMgr> sock;
  CSyncLogInfo db;
  std::unique_ptr<DetermineMgr> mgr;
  CMergeDir* docs = nullptr;
  const std::u16string docsPath = std::u16string(kP) + u"\\Docs";
};

TEST_F(ServerChangeTest, AServerAddTakesTheServersKeyAndIsDownloaded) {
  JOB j = Record(kChangeAdded, docsPath + u"\\s.txt", 0, 1);
  EXPECT_EQ(mgr->ApplyChangeInfoAdd(j), 1);
  CMergeBase* s = mgr->GetMergeItemByPath(docsPath + u"\\s.txt");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->ExistsIn(kServer));
  EXPECT_FALSE(s->ExistsIn(kLocal));
  EXPECT_EQ(s->GetSize(kServer), 6);
  EXPECT_EQ(s->GetServerResourceKey(), K("/Docs/s.txt"));
  EXPECT_EQ(s->GetSchedule(), SCHEDULE_DOWNLOAD);
  // What the server does not hold is not added.
  JOB none = Record(kChangeAdded, docsPath + u"\\none.txt", 0, 1);
  EXPECT_EQ(mgr->ApplyChangeInfoAdd(none), 0);
  EXPECT_EQ(mgr->GetMergeItemByPath(docsPath + u"\\none.txt"), nullptr);
}

TEST_F(ServerChangeTest, AServerUpdateStoresTheServerTimeAndDeterminesTheItem) {
  // Known to the log and both sides with an older time than the server's.
  CMergeFile* s = docs->AddSubFile(u"s.txt", 6, kT, kLog, K("/Docs/s.txt"), 0);
  s->SetSourceTimes(6, kT, kLocal);
  s->SetSourceTimes(6, kT, kServer);
  s->SetServerResourceKey(K("/Docs/s.txt"));
  s->SetLogResourceKey(K("/Docs/s.txt"));
  s->SetSyncState(FILE_SYNC_SUCCESS);
  JOB j = Record(kChangeUpdate, docsPath + u"\\s.txt", 0, 1);
  EXPECT_EQ(mgr->ApplyChangeInfoUpdate(j), 1);
  EXPECT_NE(s->GetSourceStamp(kServer), kT);
  EXPECT_EQ(s->GetSchedule(), SCHEDULE_DOWNLOAD);
}

TEST_F(ServerChangeTest, AFileDeletedHereWhileLockedIsReadAgainAndFetched) {
  CMergeFile* l = docs->AddSubFile(u"l.txt", 6, kT, kLog, u"old", kItemFlagLocked);
  l->SetSourceTimes(6, kT, kServer);
  l->SetServerFlags(kItemFlagLocked);
  l->SetSyncState(FILE_SYNC_SUCCESS);
  l->UpdateFileExtraInfo(CMergeBase::kSideServer, [](FILE_EXTRA_INFO_EX& r) { r.resourceKey = u"old"; });
  FILE_SYNC state;
  SCHEDULE action;
  mgr->DetermineFileSyncJob(l, state, action);
  EXPECT_EQ(action, SCHEDULE_DOWNLOAD);
  auto server = l->GetFileExtraInfo(CMergeBase::kSideServer);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->resourceKey, K("/Docs/l.txt"));  // read again from the server
  // The re-read fails (no such file any more): the earlier information stays.
  CMergeFile* gone = docs->AddSubFile(u"gone.txt", 6, kT, kLog, u"kgone", kItemFlagLocked);
  gone->SetSourceTimes(6, kT, kServer);
  gone->SetServerFlags(kItemFlagLocked);
  gone->SetSyncState(FILE_SYNC_SUCCESS);
  gone->UpdateFileExtraInfo(CMergeBase::kSideServer, [](FILE_EXTRA_INFO_EX& r) { r.resourceKey = u"kgone"; });
  mgr->DetermineFileSyncJob(gone, state, action);
  EXPECT_EQ(action, SCHEDULE_DOWNLOAD);
  EXPECT_EQ(gone->GetFileExtraInfo(CMergeBase::kSideServer)->resourceKey, u"kgone");
}

}  // namespace
