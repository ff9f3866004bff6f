// The merge tree: names and letter case, lookups, sources, the folder
// counters through every change (checked against a recount of the whole
// tree), the move/rename record, bounded path formatting, refused names,
// and the tree lock with readers beside the sync thread's changes.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "MergeBase.h"
#include "plat/time.h"
#include "plat/utf.h"

namespace {

constexpr int32_t kLocal = CMergeBase::kSourceLocal;
constexpr int32_t kServer = CMergeBase::kSourceServer;
constexpr int32_t kLog = CMergeBase::kSourceLog;

std::u16string N(int i) { return plat::Utf8To16(std::to_string(i)); }

// A scheduled or a pending item is one job of its folders.
int32_t JobOf(const CMergeBase* c) {
  return c->GetSyncState() == FILE_SYNC_SCHEDULE || c->GetSyncState() == FILE_SYNC_PENDING ? 1 : 0;
}

// The counters of a folder counted afresh from its subtree.
MERGE_STATISTICS Recount(const CMergeDir& dir) {
  // sf and sd count direct children, the t fields the whole subtree. With file f in \a\b, b has sf
  // 1 and tf 1, a has sf 0, tf 1, sd 1 and td 1, and the root has tf 1 and td 2.
  MERGE_STATISTICS s;
  dir.ForEachChild([&](CMergeBase* c) {
    if (c->IsDir()) {
      MERGE_STATISTICS sub = Recount(*static_cast<CMergeDir*>(c));
      ++s.sd;
      s.tf += sub.tf;
      // The 1 is the subfolder itself, which its own counters leave out. Its job and its failure
      // are likewise added here, by the parent, so a folder's own state shows only in the folders
      // above it.
      s.td += sub.td + 1;
      s.tfj += sub.tfj;
      s.tdj += sub.tdj + JobOf(c);
      s.tff += sub.tff;
      s.tdf += sub.tdf + (c->GetSyncState() == FILE_SYNC_FAIL);
    } else {
      ++s.sf;
      ++s.tf;
      s.tfj += JobOf(c);
      s.tff += c->GetSyncState() == FILE_SYNC_FAIL;
    }
  });
  return s;
}

// Every folder's kept counters equal its recount; also checks the parent
// pointers and the keys.
void ExpectCountersWhole(const CMergeDir& dir) {
  MERGE_STATISTICS want = Recount(dir);
  const MERGE_STATISTICS& got = dir.GetStatistics();
  ASSERT_EQ(got, want) << plat::Utf16To8(dir.GetRelativePath()) << " tf " << got.tf << "/" << want.tf << " td "
                       << got.td << "/" << want.td << " sf " << got.sf << "/" << want.sf << " sd " << got.sd << "/"
                       << want.sd << " tfj " << got.tfj << "/" << want.tfj << " tdj " << got.tdj << "/" << want.tdj;
  dir.ForEachChild([&](CMergeBase* c) {
    // A failed ASSERT leaves this lambda alone, and the walk goes on with the next child. A caller
    // that has to stop must ask HasFatalFailure.
    ASSERT_EQ(c->GetParent(), &dir);
    // This looks the child up by its name, so name and key must agree. After RenameChild, which
    // moves only the key, the name has to be set before this check is run.
    ASSERT_EQ(dir.FindChild(c->GetName()), c);
    if (c->IsDir()) ExpectCountersWhole(*static_cast<CMergeDir*>(c));
  });
}

struct TreeTest : ::testing::Test {
  CMergeRootDir root{u"C:\\Users\\kim\\QDrive"};
};

TEST_F(TreeTest, RootAndPaths) {
  EXPECT_EQ(root.GetServerResourceKey(), u"top");
  EXPECT_EQ(root.GetRoot(), &root);
  CMergeDir* a = root.AddSubDir(u"A", 0, kServer, u"ka");
  CMergeDir* b = a->AddSubDir(u"B", 0, kServer, u"kb");
  CMergeFile* f = b->AddSubFile(u"c.txt", 3, 0, kLocal, u"", 0);
  EXPECT_EQ(b->GetRelativePathField(), u"\\A\\B");
  EXPECT_EQ(f->GetRelativePath(), u"\\A\\B\\c.txt");
  EXPECT_EQ(f->GetLocalPath(), u"C:\\Users\\kim\\QDrive\\A\\B\\c.txt");
  EXPECT_EQ(b->GetLocalPath(), u"C:\\Users\\kim\\QDrive\\A\\B");
  EXPECT_EQ(f->GetServerPath(), u"\\A\\B\\c.txt");  // the server root path is empty
  EXPECT_EQ(root.GetRelativePath(), u"");
  EXPECT_EQ(f->GetRoot(), &root);
  // The comparison goes by server resource key: "ka" differs from the root's "top", and giving the
  // folder the key "top" is enough to make them the same.
  EXPECT_FALSE(a->IsSameResourceAsRoot());
  a->SetServerResourceKey(u"top");
  EXPECT_TRUE(a->IsSameResourceAsRoot());
  // The server root path is put in front when a path is asked for, so a file added before this
  // call shows the new prefix too.
  root.SetServerRootPath(u"\\srv");
  EXPECT_EQ(f->GetServerPath(), u"\\srv\\A\\B\\c.txt");
}

TEST_F(TreeTest, LetterCaseOfNamesAndLookups) {
  CMergeFile* readme = root.AddSubFile(u"Readme.TXT", 1, 0, kLocal, u"", 0);
  EXPECT_EQ(root.FindSubFile(u"readme.txt"), readme);
  EXPECT_EQ(root.FindSubDir(u"readme.txt"), nullptr);
  EXPECT_EQ(root.FindChild(u"README.txt"), readme);

  CMergeDir* docs = root.AddSubDir(u"Docs", 0, kLocal, u"");
  EXPECT_EQ(root.FindSubFile(u"docs"), nullptr);
  // For a folder, a name that differs only in letter case leaves the stored name and path alone; a
  // different name, such as Papers below, replaces both.
  docs->UpdateSubDirSource(u"", u"docs", 5, kServer, u"kd", nullptr);
  EXPECT_EQ(docs->GetName(), u"Docs");
  EXPECT_EQ(docs->GetRelativePathField(), u"\\Docs");
  EXPECT_EQ(docs->GetServerResourceKey(), u"kd");
  docs->UpdateSubDirSource(u"", u"Papers", 5, kServer, u"", nullptr);
  EXPECT_EQ(docs->GetName(), u"Papers");
  EXPECT_EQ(docs->GetRelativePathField(), u"\\Papers");
  EXPECT_EQ(docs->GetServerResourceKey(), u"kd");  // an empty key leaves the server key

  CMergeFile* a = root.AddSubFile(u"a.txt", 1, 0, kLocal, u"", 0);
  // A file, unlike a folder, takes over the letter case that a source reports.
  a->UpdateSource(u"a.TXT", 1, 0, kServer, u"k", 0, nullptr);
  EXPECT_EQ(a->GetName(), u"a.TXT");
}

TEST_F(TreeTest, PathLookups) {
  CMergeDir* a = root.AddSubDir(u"a", 0, kLocal, u"");
  CMergeDir* b = a->AddSubDir(u"b", 0, kLocal, u"");
  b->AddSubFile(u"c.txt", 0, 0, kLocal, u"", 0);
  struct Row {
    const char16_t* path;
    // The folder that holds the last part of the path: \a\b gives a. For \a the holder would be
    // the root, and the result is null instead.
    CMergeDir* item;     // FindItem
    // The deepest folder reached, with found set only if folders match to the very end: \a\x\y
    // stops at a with false. If even the first part fails, as in \x\a, the result is null, whereas
    // an empty path gives the root.
    CMergeDir* nearest;  // FindNearestItem
    bool found;
    CMergeDir* dir;      // FindDir
  } rows[] = {
      {u"\\a\\b\\c.txt", b, b, false, nullptr},
      {u"\\a", nullptr, a, true, a},
      {u"\\a\\b", a, b, true, b},
      {u"\\a\\b\\", a, b, true, b},
      {u"C:\\Users\\kim\\a\\b", nullptr, nullptr, false, nullptr},  // from the first "\" on: \Users\...
      {u"\\a\\x\\y", nullptr, a, false, nullptr},
      {u"\\x\\a", nullptr, nullptr, false, nullptr},
      {u"/a/b", a, b, true, b},
      {u"\\", nullptr, &root, false, nullptr},
      {u"", nullptr, &root, false, nullptr},
      {u"\\A\\B\\c.txt", b, b, false, nullptr},
  };
  for (const Row& r : rows) {
    std::string p = plat::Utf16To8(r.path);
    EXPECT_EQ(root.FindItem(r.path), r.item) << p;
    // Starting from the opposite of the expected value makes the check fail if the call leaves the
    // flag unset.
    bool found = !r.found;
    EXPECT_EQ(root.FindNearestItem(r.path, found), r.nearest) << p;
    EXPECT_EQ(found, r.found) << p;
    EXPECT_EQ(root.FindDir(r.path), r.dir) << p;
  }
}

TEST_F(TreeTest, SourcesAndOtherSourceNumbers) {
  CMergeFile* f = root.AddSubFile(u"f", 10, 100, kServer, u"ks", 0x200000);
  EXPECT_TRUE(f->ExistsIn(kServer));
  EXPECT_FALSE(f->ExistsIn(kLocal));
  EXPECT_EQ(f->GetServerResourceKey(), u"ks");
  EXPECT_TRUE(f->IsLocked());
  // Each source keeps its own size and stamp, so the log's 20 leaves the server's 10 as it was.
  f->UpdateSource(u"f", 20, 200, kLog, u"", 0x100000, nullptr);
  EXPECT_EQ(f->GetLogResourceKey(), u"");
  EXPECT_EQ(f->GetRawLogFlags(), 0x100000u);
  EXPECT_EQ(f->GetSize(kLog), 20);
  EXPECT_EQ(f->GetSize(kServer), 10);
  EXPECT_EQ(f->GetPresence(), CMergeBase::kPresentLog | CMergeBase::kPresentServer);
  // Source numbers outside the three are ignored by the setters. Reading them gives size -1 and
  // stamp 0, and TryGetSourceStamp returns false and leaves its output at 77.
  for (int32_t bad : {-1, 3, 99}) {
    f->SetExistsIn(bad, true);
    f->SetSourceStamp(5, bad);
    f->SetSize(bad, 5);
    int64_t t = 77;
    EXPECT_FALSE(f->ExistsIn(bad));
    EXPECT_EQ(f->GetSize(bad), -1);
    EXPECT_EQ(f->GetSourceStamp(bad), 0);
    EXPECT_FALSE(f->TryGetSourceStamp(bad, t));
    EXPECT_EQ(t, 77);
    f->UpdateSource(u"f", 1, 1, bad, u"x", 0, nullptr);
  }
  EXPECT_EQ(f->GetPresence(), CMergeBase::kPresentLog | CMergeBase::kPresentServer);
  // A cleared source reads as size 0, not as the -1 of a source number that does not exist.
  f->ClearSource(kServer);
  EXPECT_FALSE(f->ExistsIn(kServer));
  EXPECT_EQ(f->GetSize(kServer), 0);
  EXPECT_EQ(f->GetSourceStamp(kServer), 0);

  CMergeDir* d = root.AddSubDir(u"d", 0, kServer, u"");
  CMergeDir* e = d->AddSubDir(u"e", 0, kServer, u"");
  CMergeFile* g = e->AddSubFile(u"g", 1, 1, kServer, u"", 0);
  d->AddSubFile(u"h", 1, 1, kLocal, u"", 0);
  // Starting both at -1 shows that the call writes them. Only direct children are counted: h is
  // local only and g lies one level deeper, so the server has 0 files and 1 folder.
  int32_t files = -1, dirs = -1;
  d->CountChildrenIn(kServer, files, dirs);
  EXPECT_EQ(files, 0);
  EXPECT_EQ(dirs, 1);
  d->CountChildrenIn(7, files, dirs);
  EXPECT_EQ(files + dirs, 0);
  d->SetSourceRecursive(kLocal, true);  // only the server source is set this way
  EXPECT_FALSE(g->ExistsIn(kLocal));
  d->SetSourceRecursive(kServer, false);
  EXPECT_FALSE(g->ExistsIn(kServer));
  EXPECT_FALSE(e->ExistsIn(kServer));
  // The presence must be set again first, because the call before took it from the whole branch.
  // The clearing that follows, not being recursive, then reaches e but not g inside it.
  d->SetSourceRecursive(kServer, true);
  d->ClearSourceRecursive(kServer, false);
  EXPECT_FALSE(e->ExistsIn(kServer));
  EXPECT_TRUE(g->ExistsIn(kServer));  // not recursive
  d->ClearSourceRecursive(kServer, true);
  EXPECT_FALSE(g->ExistsIn(kServer));
}

TEST_F(TreeTest, CountersAfterAddDestroyRenameAndStateChange) {
  CMergeDir* a = root.AddSubDir(u"a", 0, kLocal, u"");
  CMergeDir* b = a->AddSubDir(u"b", 0, kLocal, u"");
  CMergeFile* f = b->AddSubFile(u"f", 0, 0, kLocal, u"", 0);
  // The change is carried up through all parents, so b, a and the root each gain one job.
  f->ChangeSyncState(FILE_SYNC_SCHEDULE);
  for (const CMergeDir* d : {static_cast<CMergeDir*>(&root), a, b}) {
    EXPECT_EQ(d->GetStatistics().tf, 1);
    EXPECT_EQ(d->GetStatistics().tfj, 1);
  }
  EXPECT_EQ(b->GetStatistics().sf, 1);
  EXPECT_EQ(a->GetStatistics().sf, 0);
  // A failed item is no longer a job: the root's tfj falls from 1 to 0 while its tff rises to 1.
  f->ChangeSyncState(FILE_SYNC_FAIL);
  EXPECT_EQ(root.GetStatistics().tfj, 0);
  EXPECT_EQ(root.GetStatistics().tff, 1);
  b->ChangeSyncState(FILE_SYNC_SCHEDULE);
  EXPECT_EQ(root.GetStatistics().tdj, 1);
  ExpectCountersWhole(root);

  // A folder of three files destroyed.
  CMergeDir* three = a->AddSubDir(u"three", 0, kLocal, u"");
  for (int i = 0; i < 3; ++i) three->AddSubFile(u"x" + N(i), 0, 0, kLocal, u"", 0);
  // These are copies, because the tree's own counters change with the deletion and the figures
  // from before are needed for comparison.
  MERGE_STATISTICS beforeRoot = root.GetStatistics(), beforeA = a->GetStatistics();
  // Deleting a folder takes its whole branch out of the counters above: three files and one
  // folder. Only the direct parent's sd falls; the root's stays.
  EXPECT_EQ(a->DeleteChild(u"THREE"), 1);
  EXPECT_EQ(root.GetStatistics().tf, beforeRoot.tf - 3);
  EXPECT_EQ(root.GetStatistics().td, beforeRoot.td - 1);
  EXPECT_EQ(a->GetStatistics().sd, beforeA.sd - 1);
  EXPECT_EQ(root.GetStatistics().sd, beforeRoot.sd);
  EXPECT_EQ(a->DeleteChild(u"three"), 0);
  ExpectCountersWhole(root);

  // Rename x onto the existing folder y: y's children end up under x.
  CMergeDir* x = root.AddSubDir(u"x", 0, kLocal, u"");
  x->AddSubFile(u"own", 0, 0, kLocal, u"", 0);
  CMergeDir* y = root.AddSubDir(u"y", 0, kLocal, u"");
  y->AddSubFile(u"y1", 0, 0, kLocal, u"", 0);
  y->AddSubDir(u"ysub", 0, kLocal, u"")->AddSubFile(u"y2", 0, 0, kLocal, u"", 0);
  MERGE_STATISTICS before = root.GetStatistics();
  // Two folders become one. The root's td goes from 5 (a, b, x, y, ysub) to 4 and its sd from 3 to
  // 2, while tf stays, since y's files are kept under x.
  EXPECT_EQ(root.RenameChild(u"x", u"Y"), 1);
  EXPECT_EQ(root.FindChild(u"x"), nullptr);
  EXPECT_EQ(root.FindChild(u"y"), x);
  EXPECT_NE(x->FindSubFile(u"y1"), nullptr);
  EXPECT_NE(x->FindSubDir(u"ysub"), nullptr);
  EXPECT_NE(x->FindSubFile(u"own"), nullptr);
  EXPECT_EQ(root.GetStatistics().td, before.td - 1);
  EXPECT_EQ(root.GetStatistics().sd, before.sd - 1);
  EXPECT_EQ(root.GetStatistics().tf, before.tf);
  // RenameChild has moved only the key. The name is set here, and the path field is then rebuilt
  // from it.
  x->SetName(u"Y");
  x->RebuildRelativePath();
  EXPECT_EQ(x->GetRelativePathField(), u"\\Y");
  ExpectCountersWhole(root);

  // Detach and attach elsewhere.
  CMergeBase* moved = root.DetachChild(u"y");
  ASSERT_EQ(moved, x);
  EXPECT_EQ(moved->GetParent(), nullptr);
  ExpectCountersWhole(root);
  EXPECT_TRUE(a->AttachChild(u"Y", moved));
  EXPECT_FALSE(a->AttachChild(u"y", moved));  // key taken
  ExpectCountersWhole(root);

  root.ClearChildren();
  EXPECT_EQ(root.GetStatistics(), MERGE_STATISTICS{});
  EXPECT_EQ(root.ChildCount(), 0u);
}

TEST_F(TreeTest, CollisionsOfNameAndKind) {
  CMergeDir* d = root.AddSubDir(u"Name", 0, kLocal, u"");
  d->AddSubFile(u"inner", 0, 0, kLocal, u"", 0);
  // A folder displaced by a folder gives it its children.
  CMergeDir* d2 = root.AddSubDir(u"NAME", 0, kServer, u"");
  EXPECT_EQ(root.FindChild(u"name"), d2);
  EXPECT_NE(d2->FindSubFile(u"inner"), nullptr);
  ExpectCountersWhole(root);
  // A file displaced by a folder is destroyed.
  root.AddSubFile(u"clash", 0, 0, kLocal, u"", 0);
  CMergeDir* c = root.AddSubDir(u"Clash", 0, kLocal, u"");
  EXPECT_EQ(root.FindChild(u"clash"), c);
  ExpectCountersWhole(root);
  // A file cannot take a folder's key; a folder takes a file's.
  CMergeFile* f = root.AddSubFile(u"file", 0, 0, kLocal, u"", 0);
  // The refused rename returns 0 and changes nothing: both items stay under their old keys. The
  // other way round, a folder renamed onto the file's key displaces the file.
  EXPECT_EQ(root.RenameChild(u"file", u"clash"), 0);
  EXPECT_EQ(root.FindChild(u"file"), f);
  EXPECT_EQ(root.FindChild(u"clash"), c);
  EXPECT_EQ(root.RenameChild(u"clash", u"FILE"), 1);
  EXPECT_EQ(root.FindChild(u"file"), c);
  c->SetName(u"FILE");  // the caller names the item
  c->RebuildRelativePath();
  EXPECT_EQ(root.RenameChild(u"absent", u"x"), 0);
  ExpectCountersWhole(root);
  // A file onto a file replaces it.
  root.AddSubFile(u"f1", 0, 0, kLocal, u"", 0);
  CMergeFile* f2 = root.AddSubFile(u"f2", 0, 0, kLocal, u"", 0);
  // As with folders, the item renamed is the one that survives: f2 now answers to f1, and the file
  // that held that key is gone.
  EXPECT_EQ(root.RenameChild(u"f2", u"f1"), 1);
  EXPECT_EQ(root.FindChild(u"f1"), f2);
  f2->SetName(u"f1");
  EXPECT_EQ(root.FindChild(u"f2"), nullptr);
  ExpectCountersWhole(root);
}

TEST_F(TreeTest, RefusedNames) {
  root.AddSubFile(u"keep", 0, 0, kLocal, u"", 0);
  // The names with a zero unit are given an explicit length. Without it the string would end at
  // the zero, and u"a\0b" would become the permitted name a.
  for (std::u16string bad : {std::u16string(), std::u16string(u"."), std::u16string(u".."), std::u16string(u"a\\b"),
                             std::u16string(u"a/b"), std::u16string(u"..\\..\\x"), std::u16string(u"a\0b", 3),
                             std::u16string(u"\\a"), std::u16string(u"a/"), std::u16string(u"a\0", 2)}) {
    EXPECT_EQ(root.AddSubDir(bad, 0, kLocal, u""), nullptr);
    EXPECT_EQ(root.AddSubFile(bad, 0, 0, kLocal, u"", 0), nullptr);
    EXPECT_EQ(root.RenameChild(u"keep", bad), 0);
    EXPECT_NE(root.FindChild(u"keep"), nullptr);
    EXPECT_FALSE(root.FindChild(u"keep")->SetName(bad));
  }
  // The count is still 1, so none of the refused calls left an item behind.
  EXPECT_EQ(root.ChildCount(), 1u);
  EXPECT_EQ(root.FindChild(u"keep")->GetName(), u"keep");
  // Dots are refused only as the whole name.
  for (const char16_t* good : {u"...", u".a", u"a..", u"a.b"}) EXPECT_NE(root.AddSubFile(good, 0, 0, kLocal, u"", 0), nullptr);
  EXPECT_EQ(root.ChildCount(), 5u);
  // A source reported under a refused name keeps the stored one.
  CMergeFile* f = root.FindSubFile(u"keep");
  f->UpdateSource(u"..", 1, 1, kServer, u"", 0, nullptr);
  EXPECT_EQ(f->GetName(), u"keep");
}

TEST_F(TreeTest, FormattingIsBoundedAndFailsWhenCut) {
  // The names are sized against the capacity of 1024. The file's relative path alone takes 2 * 601
  // = 1202 units and is cut, while the folder's full local path takes 19 + 601 = 620 and fits.
  CMergeDir* d = root.AddSubDir(std::u16string(600, u'd'), 0, kLocal, u"");
  CMergeFile* f = d->AddSubFile(std::u16string(600, u'f'), 0, 0, kLocal, u"", 0);
  // The eight units beyond the capacity passed to the calls stay filled with "#", so a write past
  // the end would show.
  char16_t buf[1024 + 8];
  for (auto& c : buf) c = u'#';
  EXPECT_FALSE(f->FormatLocalPath(buf, 1024));
  // Even when the path is cut and the call fails, the last unit within the capacity is the
  // terminator.
  EXPECT_EQ(buf[1023], 0);
  EXPECT_EQ(buf[1024], u'#');  // nothing written past the capacity
  EXPECT_FALSE(f->FormatServerPath(buf, 1024));
  EXPECT_FALSE(f->FormatRelativePath(buf, 1024));
  EXPECT_EQ(buf[1024], u'#');
  EXPECT_TRUE(d->FormatLocalPath(buf, 1024));
  EXPECT_EQ(std::u16string(buf), d->GetLocalPath());
  CMergeFile* small = root.AddSubFile(u"s.txt", 0, 0, kLocal, u"", 0);
  EXPECT_TRUE(small->FormatLocalPath(buf, 1024));
  EXPECT_EQ(std::u16string(buf), u"C:\\Users\\kim\\QDrive\\s.txt");
  EXPECT_TRUE(small->FormatRelativePath(buf, 1024));
  EXPECT_EQ(std::u16string(buf), u"\\s.txt");
  // With a capacity of 0 there is no room even for the terminator, so the call can only fail.
  EXPECT_FALSE(small->FormatLocalPath(buf, 0));
  // A file outside any tree has no root to build a path from: formatting fails and the path
  // getters give empty strings.
  CMergeFile detached(u"alone");
  EXPECT_FALSE(detached.FormatLocalPath(buf, 1024));
  EXPECT_EQ(detached.GetLocalPath(), u"");
  EXPECT_EQ(detached.GetRelativePath(), u"");
}

TEST_F(TreeTest, MoveRecordStaleBitAndAbnormalMark) {
  CMergeFile* f = root.AddSubFile(u"f", 5, 0, kLocal, u"", 0);
  EXPECT_TRUE(f->SetMoveRenameInfo(u"g", u"\\dest", kMoveRecordRename, true));
  // While a record exists a second one is refused and the first stays whole, so the new name is
  // still g.
  EXPECT_FALSE(f->SetMoveRenameInfo(u"h", u"\\other", kMoveRecordMove, false));
  ASSERT_NE(f->GetMoveRenameInfo(), nullptr);
  EXPECT_EQ(f->GetMoveRenameInfo()->newName, u"g");
  EXPECT_EQ(f->GetMoveRenameInfo()->destination, u"");  // only a move keeps the destination
  f->ReleaseMoveRenameInfo();
  EXPECT_TRUE(f->SetMoveRenameInfo(u"h", u"\\other", kMoveRecordMove, false));
  EXPECT_EQ(f->GetMoveRenameInfo()->destination, u"\\other");

  CMergeDir* d = root.AddSubDir(u"d", 0, kLog, u"");
  d->SetLogFlags(0x20000);
  EXPECT_EQ(d->GetLogFlags(), 0x20000u);
  // The stale mark is kept apart from the stored log flags: GetLogFlags adds it to the result, and
  // GetRawLogFlags still gives 0x20000 alone.
  d->SetChildListStale(true);
  EXPECT_EQ(d->GetLogFlags(), 0x20000u | kItemFlagChildrenNotListed);
  EXPECT_EQ(d->GetRawLogFlags(), 0x20000u);

  // A time that converts to zero with a size unlike the other side's is abnormal.
  int64_t zeroTime = -static_cast<int64_t>(plat::CurrentBiasMinutes()) * 600000000LL;
  CMergeFile* g = root.AddSubFile(u"g", 7, 0, kServer, u"", 0);  // server size 7
  g->UpdateSource(u"g", 9, zeroTime, kLocal, u"", 0, nullptr);
  EXPECT_EQ(g->GetAbnormalMark(), 1);
  // The mark is worked out afresh at each update and needs both conditions. Here the sizes still
  // differ (9 against 7), but an ordinary time clears it.
  g->UpdateSource(u"g", 9, 133000000000000000LL, kLocal, u"", 0, nullptr);
  EXPECT_EQ(g->GetAbnormalMark(), 0);
  g->UpdateSource(u"g", 7, zeroTime, kLocal, u"", 0, nullptr);  // same size as the server's
  EXPECT_EQ(g->GetAbnormalMark(), 0);
  // Setting size and time directly judges the mark too: 8 differs from the server's 7 and the time
  // converts to zero.
  g->SetSourceTimes(8, zeroTime, kLocal);
  EXPECT_EQ(g->GetAbnormalMark(), 1);
  EXPECT_EQ(g->GetSize(kLocal), 8);
}

TEST_F(TreeTest, DefaultsOfANewItem) {
  CMergeFile* f = root.AddSubFile(u"f", 0, 0, kLocal, u"", 0);
  // Not all defaults are zero: here -1 stands for no value, as it does for the log icon state, and
  // the notice mark starts at 1.
  EXPECT_EQ(f->GetDeleteFolderType(), -1);
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_UNDETERMINED);
  EXPECT_EQ(f->GetSchedule(), SCHEDULE_NO);
  EXPECT_EQ(f->GetLastResult(), SYNC_RES_UNKNOWN);
  EXPECT_EQ(f->GetLogIconState(), -1);
  EXPECT_EQ(f->GetPendingNoticeMark(), 1);
  EXPECT_EQ(f->GetPendingOriginMark(), 0);
  EXPECT_FALSE(f->NeedsStateRefresh());
  EXPECT_FALSE(f->GetLockHolderName().has_value());
  EXPECT_EQ(f->GetLockOwner(), u"");
  f->SetLockOwner(u"Lee");
  EXPECT_EQ(f->GetLockOwner(), u"Lee");
  EXPECT_FALSE(f->IsWaitingConflictAnswer());
  CMergeDir* d = root.AddSubDir(u"d", 0, kLocal, u"");
  // A folder accepts the call but keeps no owner: the name reads back empty and the folder does
  // not count as locked.
  d->SetLockOwner(u"Lee");
  EXPECT_EQ(d->GetLockOwner(), u"");
  EXPECT_FALSE(d->IsLocked());
  EXPECT_EQ(d->GetSize(kLocal), 0);
}

// Seeded random changes on the sync thread's side of the tree: after each
// batch every folder's counters equal a recount.
TEST_F(TreeTest, CountersStayWholeUnderRandomChanges) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    // All seeds share the fixture's root, so each one starts by emptying it.
    root.ClearChildren();
    std::vector<CMergeDir*> dirs{&root};
    // Detached items are no longer the tree's to destroy. They are collected here and deleted once
    // the seed's steps are done.
    std::vector<CMergeBase*> detached;
    auto pickDir = [&] { return dirs[rng() % dirs.size()]; };
    for (int step = 0; step < 3000; ++step) {
      CMergeDir* d = pickDir();
      // Only twelve names are in use, so adds and renames often meet a key that is already taken.
      std::u16string name = u"n" + N(static_cast<int>(rng() % 12));
      switch (rng() % 8) {
        case 0:
        case 1:
          if (CMergeDir* nd = d->AddSubDir(name, 0, kLocal, u"")) dirs.push_back(nd);
          break;
        case 2:
        case 3:
          if (auto* f = d->AddSubFile(name, 0, 0, kLocal, u"", 0)) f->ChangeSyncState(FILE_SYNC(rng() % 5));
          break;
        case 4: {
          std::u16string to = u"n" + N(static_cast<int>(rng() % 12));
          // The renamed item must get the matching name, and a folder its path, or
          // ExpectCountersWhole could not find it by name.
          if (d->RenameChild(name, to)) {
            CMergeBase* c = d->FindChild(to);
            c->SetName(to);
            if (c->IsDir()) static_cast<CMergeDir*>(c)->RebuildRelativePath();
          }
          break;
        }
        case 5:
          d->DeleteChild(name);
          break;
        case 6:
          // A detached folder keeps its branch. Rebuilding the list below drops those folders from
          // it, so later steps do not touch them.
          if (CMergeBase* c = d->DetachChild(name)) detached.push_back(c);
          break;
        case 7:
          if (CMergeBase* c = d->FindChild(name)) c->ChangeSyncState(FILE_SYNC(rng() % 5));
          break;
      }
      // Folders destroyed by a change leave the list: rebuild it from the tree.
      {
        dirs.clear();
        std::function<void(CMergeDir*)> collect = [&](CMergeDir* x) {
          dirs.push_back(x);
          x->ForEachChild([&](CMergeBase* c) {
            if (c->IsDir()) collect(static_cast<CMergeDir*>(c));
          });
        };
        collect(&root);
      }
      // The check recounts the subtree of each folder in turn, which is too much work for every
      // step.
      if (step % 500 == 0) {
        ExpectCountersWhole(root);
        if (HasFatalFailure()) return;
      }
    }
    ExpectCountersWhole(root);
    for (CMergeBase* c : detached) delete c;
  }
}

// A folder's children by key against a model, with enough children to grow
// the table and wrap its runs: adds in mixed letter case (an item displaced
// by one of the same key), deletions, renames (the key moves, the name
// stays until the caller sets it), items detached and attached under other
// names, and names changed under a kept key. After every step each key
// finds its item in any letter case, the kinds are told apart and a name
// that is no key finds nothing.
TEST_F(TreeTest, ChildKeysAgainstAModel) {
  // Folding the ASCII letters is enough here, as the names consist of the letters of Item and
  // digits.
  auto lower = [](std::u16string s) {
    for (auto& c : s) c = static_cast<char16_t>(c >= u'A' && c <= u'Z' ? c + 32 : c);
    return s;
  };
  for (uint32_t seed : {7u, 8u}) {
    std::mt19937 rng(seed);
    root.ClearChildren();
    std::map<std::u16string, CMergeBase*> model;  // key -> item
    std::vector<CMergeBase*> detached;
    auto name = [&] {
      std::u16string n = u"Item" + N(static_cast<int>(rng() % 300));
      for (auto& c : n)
        if (rng() % 2 && c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
      return n;
    };
    // The key is returned by value because callers go on to erase the map entry it came from. With
    // an empty model it gives a key that is absent, so the calls are tried on missing items as
    // well.
    auto randomKey = [&]() -> std::u16string {
      if (model.empty()) return u"item0";
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      return it->first;
    };
    for (int step = 0; step < 2500; ++step) {
      switch (rng() % 9) {
        case 0:
        case 1: {
          std::u16string n = name();
          // Adding replaces whatever holds the key, even a folder by a file, so the model simply
          // overwrites its entry. Only RenameChild refuses to put a file in a folder's place.
          model[lower(n)] = root.AddSubFile(n, 0, 0, kLocal, u"", 0);
          break;
        }
        case 2: {
          std::u16string n = name();
          model[lower(n)] = root.AddSubDir(n, 0, kLocal, u"");
          break;
        }
        case 3: {
          std::u16string k = randomKey();
          EXPECT_EQ(root.DeleteChild(k), model.erase(k) ? 1 : 0);
          break;
        }
        case 4:
        case 5: {
          std::u16string from = randomKey(), to = name(), toKey = lower(to);
          auto kept = model.find(from);
          auto held = model.find(toKey);
          // A rename fails if the source key is absent, or if a file would displace a different
          // item that is a folder. Renaming an item to its own key succeeds.
          int want = 1;
          if (kept == model.end())
            want = 0;
          else if (held != model.end() && held->second != kept->second && held->second->IsDir() &&
                   !kept->second->IsDir())
            want = 0;
          ASSERT_EQ(root.RenameChild(from, to), want);
          // A free key takes the item and the old key goes. A key held by another item drops that
          // item from the model. If the item already holds the key, nothing changes.
          if (want && held == model.end()) {
            model[toKey] = kept->second;
            model.erase(from);
          } else if (want && held->second != kept->second) {
            held->second = kept->second;
            model.erase(from);
          }
          // The caller names the item as the key, as another, or not at all.
          if (want) {
            // About a third of the renamed items get the name of their new key and two ninths some
            // other name; the rest keep the old one, so keys and names drift apart.
            if (rng() % 3 == 0) model[toKey]->SetName(to);
            else if (rng() % 3 == 0) model[toKey]->SetName(name());
          }
          break;
        }
        case 6: {
          std::u16string k = randomKey(), to = name();
          CMergeBase* c = root.DetachChild(k);
          ASSERT_EQ(c, model.count(k) ? model[k] : nullptr);
          if (!c) break;
          model.erase(k);
          if (model.count(lower(to))) {
            // A refused attach leaves the item with the caller, so it goes on the list of those to
            // delete at the end.
            EXPECT_FALSE(root.AttachChild(to, c));
            detached.push_back(c);
          } else {
            EXPECT_TRUE(root.AttachChild(to, c));
            model[lower(to)] = c;
          }
          break;
        }
        case 7:
        case 8: {
          std::u16string k = randomKey();
          if (model.count(k)) {
            // SetName changes only the name. The model's key stays as it is, and lookups must go
            // on finding the item under it.
            EXPECT_TRUE(model[k]->SetName(rng() % 2 ? name() : k));
          }
          break;
        }
      }
      ASSERT_EQ(root.ChildCount(), model.size()) << "seed " << seed << " step " << step;
      int32_t files = 0, dirs = 0;
      for (auto& [key, item] : model) {
        std::u16string upper = key;
        for (auto& c : upper) c = static_cast<char16_t>(c >= u'a' && c <= u'z' ? c - 32 : c);
        ASSERT_EQ(root.FindChild(key), item) << plat::Utf16To8(key) << " step " << step;
        ASSERT_EQ(root.FindChild(upper), item);
        ASSERT_EQ(root.FindSubDir(key), item->IsDir() ? item : nullptr);
        ASSERT_EQ(root.FindSubFile(key), item->IsDir() ? nullptr : item);
        ++(item->IsDir() ? dirs : files);
        // The name is tried only if no item holds it as a key; otherwise the lookup would rightly
        // find that other item.
        if (!model.count(lower(item->GetName()))) {
          ASSERT_EQ(root.FindChild(item->GetName()), nullptr);
        }
      }
      size_t visited = 0;
      root.ForEachChild([&](CMergeBase* c) {
        ++visited;
        EXPECT_TRUE(std::any_of(model.begin(), model.end(), [&](auto& e) { return e.second == c; }));
      });
      ASSERT_EQ(visited, model.size());
      // All items here are direct children of the root, so sf and sd must equal the two kinds
      // counted above. ExpectCountersWhole cannot be used, since it looks children up by name.
      ASSERT_EQ(root.GetStatistics().sf, files);
      ASSERT_EQ(root.GetStatistics().sd, dirs);
    }
    for (CMergeBase* c : detached) delete c;
  }
}

// The tree lock: the sync thread restructures a 10,000-item tree under it
// held exclusive while readers look items up under it held shared and
// create and re-store extra information through the accessors (run under
// ThreadSanitizer by hand).
TEST_F(TreeTest, ReadersBesideTheSyncThread) {
  // The changes below add, delete and rename files only, so these folder pointers stay valid for
  // the whole test.
  std::vector<CMergeDir*> folders;
  {
    std::unique_lock<std::shared_mutex> lock(root.TreeLock());
    for (int d = 0; d < 100; ++d) {
      CMergeDir* dir = root.AddSubDir(u"d" + N(d), 0, kServer, u"kd" + N(d));
      folders.push_back(dir);
      for (int f = 0; f < 100; ++f) dir->AddSubFile(u"f" + N(f), f, 0, kServer, u"kf" + N(f), 0);
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      while (!stop.load()) {
        std::shared_lock<std::shared_mutex> lock(root.TreeLock());
        // File numbers run to 119 but only 0 to 99 exist at the start, so some lookups miss.
        // Leaving the round early also releases the lock, through its destructor.
        std::u16string path = u"\\d" + N(static_cast<int>(rng() % 100)) + u"\\f" + N(static_cast<int>(rng() % 120));
        CMergeDir* dir = root.FindItem(path);
        if (!dir) continue;
        CMergeFile* f = dir->FindSubFile(path.substr(path.rfind(u'\\') + 1));
        if (!f) continue;
        auto server = f->GetFileExtraInfo(CMergeBase::kSideServer);
        ASSERT_TRUE(server.has_value());
        FILE_EXTRA_INFO flat;
        CopyItemAttributes(flat, *server);
        std::u16string key = u"k" + N(t);
        // copy writes no terminator, so the next line has to add it.
        key.copy(flat.resourceKey, key.size());
        flat.resourceKey[key.size()] = 0;
        // This writes while the tree lock is held only shared, and several readers may reach the
        // same file at once. The lock does not keep them apart; the accessors have to guard the
        // record themselves.
        f->SetFileExtraInfo(flat, CMergeBase::kSideLocal);
        f->VisitFileExtraInfo(CMergeBase::kSideLocal, [](const FILE_EXTRA_INFO_EX* r) { return r && r->rights; });
        (void)f->GetRelativePath();
        (void)dir->GetStatistics().tf;
        ++reads;
        // The lock is released before the yield, so that the sync thread has a chance to take it
        // exclusive.
        lock.unlock();
        std::this_thread::yield();
      }
    });
  }
  std::mt19937 rng(9);
  long rounds = 0;
  for (; rounds < 200000; ++rounds) {
    {
      std::unique_lock<std::shared_mutex> lock(root.TreeLock());
      CMergeDir* dir = folders[rng() % folders.size()];
      std::u16string name = u"f" + N(static_cast<int>(rng() % 120));
      switch (rng() % 4) {
        case 0: dir->DeleteChild(name); break;
        case 1: dir->AddSubFile(name, 1, 0, kServer, u"k", 0); break;
        case 2: {
          std::u16string to = u"f" + N(static_cast<int>(rng() % 120));
          // The name is set under the same exclusive lock, so no reader sees the key moved without
          // it, and the final check can look the file up by name.
          if (dir->RenameChild(name, to)) dir->FindChild(to)->SetName(to);
          break;
        }
        case 3:
          if (CMergeBase* c = dir->FindChild(name)) c->ChangeSyncState(FILE_SYNC(rng() % 5));
          break;
      }
    }
    // The loop ends once both sides have done enough work, more than 2000 rounds and 1000 reads.
    // The limit of 200000 rounds ends it even if the readers get little done.
    if (rounds > 2000 && reads.load() > 1000) break;
  }
  // The readers use the root and the counters by reference, so they must have ended before the
  // test returns and the fixture is destroyed.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  std::unique_lock<std::shared_mutex> lock(root.TreeLock());
  ExpectCountersWhole(root);
}

}  // namespace
