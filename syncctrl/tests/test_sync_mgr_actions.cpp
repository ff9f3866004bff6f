// The sync actions on the local side, without the sync thread: the two
// dispatchers' frame and follow-ups, placeholder downloads through the
// real provider, local folder creation, local deletes into the recycle bin
// (a file held open by another program, root display folders, a failing
// recycle), the server-side refusals that come before any request, the
// upload's refusals and its choice between upload, copy, move and rename,
// and the folder-chain copy.
#include <gtest/gtest.h>

#include "../src/SyncMgrActionsInternal.h"
#include "LocalFileHelpers.h"
#include "PathUtil.h"
#include "SpecialFolders.h"
#include "actions_support.h"
#include "mqtt_test_support.h"
#include "plat/fault_testing.h"
#include "plat/kobj.h"
#include "plat/time.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

namespace {

using namespace acttest;

std::u16string LocalOf(CMergeBase* item) { return item->GetLocalPath(); }

// ---- the dispatchers' frame ---------------------------------------------------------------

TEST_F(ActionsTest, TheFrameBooksNothingWhenClosingOrNotScheduled) {
  CMergeFile* file = Scheduled(docs, u"a.txt", SCHEDULE_DOWNLOAD, false, true);
  CMergeDir* folder = ScheduledDir(docs, u"New", SCHEDULE_DOWNLOAD, false, true);
  mgr->Close();
  EXPECT_EQ(mgr->SyncFile(file, 3), SYNC_RES_CLOSING_MONITOR);
  EXPECT_EQ(mgr->SyncDir(folder, 3), SYNC_RES_CLOSING_MONITOR);
  EXPECT_EQ(file->GetSyncState(), FILE_SYNC_SCHEDULE);
  EXPECT_EQ(folder->GetSchedule(), SCHEDULE_DOWNLOAD);

  mgr->m_nRunState.store(1);
  mgr->UpdateFileSyncStateAndStatistics(file, FILE_SYNC_FAIL, SCHEDULE_DOWNLOAD);
  mgr->UpdateDirSyncStateAndStatistics(folder, FILE_SYNC_FAIL, SCHEDULE_DOWNLOAD);
  EXPECT_EQ(mgr->SyncFile(file, 3), SYNC_RES_DO_NOT_SCHEDULED);
  EXPECT_EQ(file->GetSchedule(), SCHEDULE_DOWNLOAD) << "a file not scheduled is left alone";
  EXPECT_EQ(mgr->SyncDir(folder, 3), SYNC_RES_UNKNOWN);
  EXPECT_EQ(folder->GetSyncState(), FILE_SYNC_FAIL);
  EXPECT_EQ(folder->GetSchedule(), SCHEDULE_NO) << "a folder keeps its state without its action";
  EXPECT_FALSE(synctest::Exists(LocalOf(file)));
  EXPECT_FALSE(synctest::Exists(LocalOf(folder)));
  EXPECT_TRUE(sink.Results().empty());
  EXPECT_TRUE(Failures().empty());
}

TEST_F(ActionsTest, AbnormalAttributesFailWithTransferError12AndNoFailureLog) {
  auto* odd = new AbnormalFile(u"odd.txt");
  ASSERT_EQ(docs->InsertChild(odd), 1);
  odd->SetSourceTimes(5, kT, kLocal);
  odd->Mark();
  Schedule(odd, SCHEDULE_UPLOAD);
  EXPECT_EQ(mgr->SyncFile(odd, 3), SYNC_RES_ABNORMAL_FILEINFO);
  EXPECT_EQ(odd->GetSyncState(), FILE_SYNC_FAIL);
  const auto results = sink.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].result, SYNC_RES_ABNORMAL_FILEINFO);
  EXPECT_EQ(results[0].transErr, 12);
  EXPECT_TRUE(Failures().empty());
  EXPECT_FALSE(mgr->m_transFileList.Contains(odd->GetRelativePath()));
}

TEST_F(ActionsTest, AnUnknownScheduleFails) {
  CMergeFile* f = Scheduled(docs, u"a.txt", static_cast<SCHEDULE>(11), true, true);
  EXPECT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SCHEDULE);
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_FAIL);
  EXPECT_EQ(f->GetSchedule(), SCHEDULE_NO);
}

// A name Windows cannot hold never reaches the disk; nor do the names that
// would stand for the folder itself or its parent.
TEST(ActionNames, ForbiddenNames) {
  for (const char16_t* bad : {u"a:b", u"a*", u"q?", u"<x", u"x>", u"a|b", u"\"q\"", u"", u".", u".."})
    EXPECT_TRUE(syncactions::HasForbiddenName(bad)) << plat::Utf16To8(bad);
  for (const char16_t* good : {u"a.txt", u"...", u".hidden", u"a b", u"\u00e9t\u00e9"})
    EXPECT_FALSE(syncactions::HasForbiddenName(good)) << plat::Utf16To8(good);
}

// ---- downloads ------------------------------------------------------------------------------

TEST_F(ActionsTest, ANewServerFileBecomesAPlaceholderWithTheServersSizeAndTime) {
  CMergeFile* f = Scheduled(docs, u"new.txt", SCHEDULE_DOWNLOAD, false, true, 1234, kT);
  const std::u16string local = LocalOf(f);
  EXPECT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
  EXPECT_TRUE(IsPlaceholder(local, true));
  plat::FileAttributeData data{};
  ASSERT_TRUE(plat::GetFileAttributesEx(ToShortPathName(local), &data));
  EXPECT_EQ((static_cast<int64_t>(data.size_high) << 32) | data.size_low, 1234);
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SUCCESS);
  EXPECT_EQ(f->GetSize(kLocal), 1234);
  EXPECT_EQ(f->GetSourceStamp(kLocal), kT);
  EXPECT_EQ(f->GetSize(kLog), 1234);
  auto identity = f->GetFileExtraInfo(CMergeBase::kSideLocal);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->text5, u"\\. Personal_Root\\Docs\\new.txt");
  EXPECT_EQ(identity->resourceKey, u"knew.txt");
  ASSERT_TRUE(RowOf(local));
  EXPECT_EQ(RowOf(local)->sync_state, 0);
  // The engine's own change: the watcher's echo of it is dropped.
  EXPECT_TRUE(CSelfChangeRegistry::IsSelfChange(Docs(), 0));
  const auto results = sink.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].result, 0);
  EXPECT_EQ(sink.CountTransferNotices(SCHEDULE_DOWNLOAD), 1);
}

TEST_F(ActionsTest, AnExistingOnlineOnlyPlaceholderIsUpdated) {
  CMergeFile* f = Scheduled(docs, u"doc.txt", SCHEDULE_DOWNLOAD, false, true, 10, kT);
  ASSERT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
  // The server's copy grew.
  f->SetSourceTimes(20, kT + 10'000'000, kServer);
  Schedule(f, SCHEDULE_DOWNLOAD);
  if (HybridModule::Instance().IsOfflineAvailability(LocalOf(f)))
    GTEST_SKIP() << "the provider takes a fresh placeholder for available offline";
  EXPECT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
  plat::FileAttributeData data{};
  ASSERT_TRUE(plat::GetFileAttributesEx(ToShortPathName(LocalOf(f)), &data));
  EXPECT_EQ(data.size_low, 20u);
  EXPECT_EQ(f->GetSize(kLocal), 20);
}

TEST_F(ActionsTest, AWritableFileInUseGoesPendingUntouched) {
  CMergeFile* f = Scheduled(docs, u"open.txt", SCHEDULE_DOWNLOAD, true, true, 10, kT);
  f->SetSourceTimes(4, kT - 10'000'000, kLocal);
  const std::u16string local = LocalOf(f);
  synctest::Put(local, "mine");
  synctest::HeldByOtherProgram held(local, plat::fshare::kRead);
  ASSERT_TRUE(held.held());
  ASSERT_TRUE(HybridModule::Instance().IsOfflineAvailability(local));
  EXPECT_EQ(mgr->SyncFile(f, 3), SYNC_RES_LOCAL_ACCESS_DENIED);
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_PENDING);
  EXPECT_EQ(synctest::Slurp(local), "mine");
  EXPECT_EQ(mgr->m_pendingWorker.QueuedCount(), 1u);
  // Not taken for a server change while it waits.
  EXPECT_EQ(f->GetSize(kServer), 4);
  EXPECT_EQ(f->GetSourceStamp(kServer), kT - 10'000'000);
  EXPECT_TRUE(sink.Results().empty()) << "pending bookings report nothing";
}

TEST_F(ActionsTest, MalwareIsRefusedAndMarkedFailed) {
  CMergeFile* f = Scheduled(docs, u"bad.exe", SCHEDULE_DOWNLOAD, false, true);
  f->SetServerFlags(kItemFlagMalware);
  EXPECT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SYNCMALWAREFILEFAILED);
  EXPECT_FALSE(synctest::Exists(LocalOf(f)));
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_FAIL);
  EXPECT_EQ(Failures(), (std::vector<std::u16string>{u"\\. personal_root\\docs\\bad.exe"}));
  EXPECT_EQ(f->GetParent(), docs) << "a malware file stays in the tree";
}

// Refusals that never call the provider: each gives its result, the item
// fails and leaves the tree; nothing is made on disk.
TEST_F(ActionsTest, DownloadRefusals) {
  struct Case {
    std::u16string name;
    int64_t time;
    CMergeDir* (*folder)(ActionsTest*);
    int32_t result;
  };
  const auto inDocs = [](ActionsTest* t) { return t->docs; };
  const auto deep = [](ActionsTest* t) {
    // A path of 1,025 characters with a short name.
    CMergeDir* d = t->docs;
    for (int i = 0; i < 7; ++i) d = t->Synced(d, std::u16string(160, u'a' + i), u"kd" + std::u16string(1, u'a' + i));
    return d;
  };
  const auto missing = [](ActionsTest* t) { return t->Synced(t->docs, u"NotOnDisk", u"knod"); };
  const Case cases[] = {
      {u"a:b.txt", kT, inDocs, 0x80011},
      {u"late.txt", -1, inDocs, SYNC_RES_UNKNOWN},
      {std::u16string(1025, u'n'), kT, inDocs, SYNC_RES_LEN_FILENAME},
      {u"f.txt", kT, deep, SYNC_RES_LEN_FULLPATH},
      // The provider fails with path-not-found: the refined error 34.
      {u"p.txt", kT, missing, 0x80018},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16To8(c.name.substr(0, 20)));
    CMergeDir* folder = c.folder(this);
    CMergeFile* f = Scheduled(folder, c.name, SCHEDULE_DOWNLOAD, false, true, 10, kT);
    f->SetSourceStamp(c.time, kServer);
    const std::u16string local = LocalOf(f);
    EXPECT_EQ(mgr->SyncFile(f, 3), c.result);
    EXPECT_FALSE(synctest::Exists(local));
    EXPECT_EQ(folder->FindChild(c.name), nullptr) << "a failed download leaves the tree";
    const auto results = sink.Results();
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back().result, c.result);
    sink.Clear();
  }
}

// ---- local folder creation ------------------------------------------------------------------

TEST_F(ActionsTest, AServerFolderIsMadeLocallyAsAPlaceholder) {
  CMergeDir* d = ScheduledDir(docs, u"Made", SCHEDULE_DOWNLOAD, false, true);
  const std::u16string local = LocalOf(d);
  EXPECT_EQ(mgr->SyncDir(d, 3), SYNC_RES_SUCCESS);
  EXPECT_TRUE(IsPlaceholder(local, false));
  EXPECT_TRUE(d->ExistsIn(kLocal));
  EXPECT_TRUE(d->ExistsIn(kLog));
  EXPECT_EQ(d->GetSyncState(), FILE_SYNC_SUCCESS);
  EXPECT_EQ(d->GetSchedule(), SCHEDULE_NO);
  ASSERT_TRUE(RowOf(local));
  EXPECT_TRUE(CSelfChangeRegistry::IsSelfChange(local, 0));

  // One already there keeps result 0 and becomes a placeholder.
  fs::create_directories(synctest::Host(Docs() + u"\\Had"));
  synctest::Put(Docs() + u"\\Had\\keep.txt", "kept");
  CMergeDir* had = ScheduledDir(docs, u"Had", SCHEDULE_DOWNLOAD, false, true);
  EXPECT_EQ(mgr->SyncDir(had, 3), SYNC_RES_SUCCESS);
  EXPECT_TRUE(IsPlaceholder(Docs() + u"\\Had", false));
  EXPECT_EQ(synctest::Slurp(Docs() + u"\\Had\\keep.txt"), "kept");

  // A file of that name is left as it is: the folder fails and leaves the tree.
  synctest::Put(Docs() + u"\\Taken", "file");
  CMergeDir* taken = ScheduledDir(docs, u"Taken", SCHEDULE_DOWNLOAD, false, true);
  EXPECT_EQ(mgr->SyncDir(taken, 3), SYNC_RES_LOCAL_IO_ERROR);
  EXPECT_EQ(synctest::Slurp(Docs() + u"\\Taken"), "file");
  EXPECT_EQ(docs->FindChild(u"Taken"), nullptr);
}

TEST_F(ActionsTest, ALocalFolderNeedsMoreThan100MiBFree) {
  constexpr uint64_t k100MiB = 100ull << 20;
  EXPECT_FALSE(CHVOSyncMgr::FreeSpaceSuffices(k100MiB, 0));
  EXPECT_TRUE(CHVOSyncMgr::FreeSpaceSuffices(k100MiB + 1, 0));
  for (uint64_t free : {k100MiB, k100MiB + 1}) {
    mgr->freeSpace = free;
    CMergeDir* d = ScheduledDir(docs, u"F" + plat::Utf8To16(std::to_string(free)), SCHEDULE_DOWNLOAD, false, true);
    const std::u16string name = d->GetName();
    const std::u16string local = LocalOf(d);
    const SYNC_RES got = mgr->SyncDir(d, 3);
    if (free == k100MiB) {
      EXPECT_EQ(got, SYNC_RES_LOCAL_NOT_ENOUGHSPACE);
      EXPECT_FALSE(synctest::Exists(local));
      EXPECT_EQ(docs->FindChild(name), nullptr);
      EXPECT_EQ(Failures().size(), 1u);
    } else {
      EXPECT_EQ(got, SYNC_RES_SUCCESS);
      EXPECT_TRUE(synctest::Exists(local));
    }
  }
}

// Folder creations on the server that end before any request.
TEST_F(ActionsTest, ServerFolderRefusals) {
  // The shared root's own level and the personal root folder: nothing to do, the item leaves the tree.
  CMergeDir* shared = Synced(mgr->Root(), u". Shared_folder", u"sharedroot");
  CMergeDir* top = ScheduledDir(shared, u"Top", SCHEDULE_UPLOAD, true, false);
  EXPECT_EQ(mgr->SyncDir(top, 3), 26);
  EXPECT_EQ(shared->FindChild(u"Top"), nullptr);
  personal->SetSyncState(FILE_SYNC_SCHEDULE);
  personal->SetSchedule(SCHEDULE_UPLOAD);
  EXPECT_EQ(mgr->SyncCreateDir(personal, 3), 26);

  // A read-only parent.
  CMergeDir* ro = Synced(docs, u"RO", u"kro");
  ReadOnly(ro);
  CMergeDir* inRo = ScheduledDir(ro, u"Sub", SCHEDULE_UPLOAD, true, false);
  EXPECT_EQ(mgr->SyncDir(inRo, 3), SYNC_RES_SHARE_READONLY);
  EXPECT_EQ(inRo->GetSyncState(), FILE_SYNC_FAIL);

  // A parent not synced: everything below fails with it; nothing is booked on the folder.
  CMergeDir* failed = Synced(docs, u"Failed", u"");
  failed->SetSyncState(FILE_SYNC_FAIL);
  CMergeDir* child = ScheduledDir(failed, u"Child", SCHEDULE_UPLOAD, true, false);
  CMergeFile* grandchild = Scheduled(child, u"g.txt", SCHEDULE_UPLOAD, true, false);
  sink.Clear();
  EXPECT_EQ(mgr->SyncDir(child, 3), SYNC_RES_PARENT_NOT_EXIST);
  EXPECT_EQ(child->GetSyncState(), FILE_SYNC_SCHEDULE);
  EXPECT_EQ(grandchild->GetSyncState(), FILE_SYNC_FAIL);
  const auto results = sink.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].result, SYNC_RES_PARENT_NOT_EXIST);
  EXPECT_EQ(std::u16string(results[0].path), grandchild->GetRelativePath());

  // A special folder's name: excluded, not booked.
  mgr->m_spSpecialFolderCtrl = std::make_shared<SpecialFolderControler>();
  mgr->m_spSpecialFolderCtrl->SetRootPath(kRoot);
  personal->SetSyncState(FILE_SYNC_SCHEDULE);
  personal->SetSchedule(SCHEDULE_UPLOAD);
  int32_t type = 0;
  ASSERT_TRUE(mgr->m_spSpecialFolderCtrl->IsSpecialFolder(LocalOf(personal), type));
  EXPECT_EQ(mgr->SyncCreateDir(personal, 3), 24);
  EXPECT_EQ(personal->GetSyncState(), FILE_SYNC_SCHEDULE);
}

// ---- CreateDirNotExsit ----------------------------------------------------------------------

TEST_F(ActionsTest, CreateDirNotExsitCases) {
  const std::u16string src = std::u16string(kRoot) + u"\\Src";
  const std::u16string dst = std::u16string(kRoot) + u"\\Dst";
  fs::create_directories(synctest::Host(src + u"\\a\\b\\c"));
  fs::create_directories(synctest::Host(dst));
  ASSERT_TRUE(plat::SetFileAttributes(ToShortPathName(src + u"\\a"), plat::fattr::kHidden));
  // The target is there: nothing to do.
  EXPECT_EQ(mgr->CreateDirNotExsit(src, src + u"\\a", dst, dst, 1), 1);
  // The source is missing.
  EXPECT_EQ(mgr->CreateDirNotExsit(src, src + u"\\none", dst, dst + u"\\none", 1), 0);
  EXPECT_FALSE(synctest::Exists(dst + u"\\none"));
  // Equal parts below both roots: nothing to make.
  EXPECT_EQ(mgr->CreateDirNotExsit(src, src + u"\\a\\b\\c", dst, dst + u"\\a\\b\\c", 1), 1);
  EXPECT_FALSE(synctest::Exists(dst + u"\\a"));
  // The flag clear: all but the last component, with the source's attributes.
  EXPECT_EQ(mgr->CreateDirNotExsit(src, src + u"\\a\\b\\c", dst, dst + u"\\a\\b\\n", 0), 1);
  EXPECT_TRUE(synctest::Exists(dst + u"\\a\\b"));
  EXPECT_FALSE(synctest::Exists(dst + u"\\a\\b\\n"));
  EXPECT_NE(plat::GetFileAttributes(ToShortPathName(dst + u"\\a")) & plat::fattr::kHidden, 0u);
  // The flag set: the whole chain.
  EXPECT_EQ(mgr->CreateDirNotExsit(src, src + u"\\a\\b\\c", dst, dst + u"\\a\\b\\n", 1), 1);
  EXPECT_TRUE(synctest::Exists(dst + u"\\a\\b\\n"));
  // A creation that fails twice.
  const int fault = plat::AddFileFault({.path_contains = u"\\Dst\\x", .operations = plat::fop::kCreateDirectory,
                                        .error = 5});
  EXPECT_EQ(mgr->CreateDirNotExsit(src, src + u"\\a", dst, dst + u"\\x", 1), 0);
  plat::RemoveFileFault(fault);
}

// ---- local deletes --------------------------------------------------------------------------

TEST_F(ActionsTest, ALocalFileDeleteGoesToTheRecycleBinAndIsReported) {
  CMergeFile* f = Scheduled(docs, u"gone.txt", SCHEDULE_DEL_LOCAL, true, false);
  f->SetLogIconState(0);
  const std::u16string local = LocalOf(f);
  synctest::Put(local, "old");
  EXPECT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
  EXPECT_FALSE(synctest::Exists(local));
  EXPECT_EQ(docs->FindChild(u"gone.txt"), nullptr);
  bool inBin = false;
  for (const auto& item : plat::ListRecycleBin())
    if (item.original_path == local) inBin = true;
  EXPECT_TRUE(inBin) << "recycled, not removed";
  const auto reports = sink.DeleteReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(u"Drive Delete: " + local + u" Result: 0\r\n"), std::u16string::npos);
  EXPECT_TRUE(CSelfChangeRegistry::IsSelfChange(Docs(), 0));
}

TEST_F(ActionsTest, ALocalFileIsDeletedOnlyAtIconState0AndNeverWhileOpen) {
  CMergeFile* unsynced = Scheduled(docs, u"unsynced.txt", SCHEDULE_DEL_LOCAL, true, false);
  unsynced->SetLogIconState(1);
  synctest::Put(LocalOf(unsynced), "edit");
  EXPECT_EQ(mgr->SyncFile(unsynced, 3), SYNC_RES_IMPROPER_TO_SYNC);
  EXPECT_EQ(synctest::Slurp(LocalOf(unsynced)), "edit");
  EXPECT_EQ(unsynced->GetSyncState(), FILE_SYNC_FAIL);

  CMergeFile* open = Scheduled(docs, u"open.txt", SCHEDULE_DEL_LOCAL, true, false);
  open->SetLogIconState(0);
  synctest::Put(LocalOf(open), "open");
  synctest::HeldByOtherProgram held(LocalOf(open), plat::fshare::kRead | plat::fshare::kWrite | plat::fshare::kDelete);
  ASSERT_TRUE(held.held());
  sink.Clear();
  EXPECT_EQ(mgr->SyncFile(open, 3), SYNC_RES_LOCAL_ACCESS_DENIED);
  EXPECT_EQ(synctest::Slurp(LocalOf(open)), "open");
  EXPECT_EQ(open->GetSyncState(), FILE_SYNC_PENDING);
  EXPECT_EQ(open->GetLocalDeleteFailedMark(), 1);
  EXPECT_EQ(open->GetPendingNoticeMark(), 0);
  EXPECT_EQ(mgr->m_pendingWorker.QueuedCount(), 1u);
  EXPECT_TRUE(sink.Results().empty());
}

TEST_F(ActionsTest, ARecycleFailureOfAFileLeavesItPending) {
  CMergeFile* f = Scheduled(docs, u"stuck.txt", SCHEDULE_DEL_LOCAL, true, false);
  f->SetLogIconState(0);
  synctest::Put(LocalOf(f), "x");
  const int fault = plat::AddFileFault({.path_contains = u"stuck.txt", .operations = plat::fop::kDelete, .error = 5});
  const SYNC_RES got = mgr->SyncFile(f, 3);
  plat::RemoveFileFault(fault);
  EXPECT_EQ(got, SYNC_RES_LOCAL_ACCESS_DENIED);
  EXPECT_TRUE(synctest::Exists(LocalOf(f)));
  EXPECT_EQ(f->GetLocalDeleteFailedMark(), 1);
}

TEST_F(ActionsTest, ALocalFolderDeleteFallsBackWhenTheRecycleFails) {
  CMergeDir* d = ScheduledDir(docs, u"Old", SCHEDULE_DEL_LOCAL, true, false);
  d->SetLogIconState(0);
  SyncedFile(d, u"in.txt", "x");
  // The folder itself cannot be recycled; its entries one by one can.
  const int fault = plat::AddFileFault({.path_contains = u"\\Docs\\Old", .operations = plat::fop::kDelete,
                                        .error = 5, .count = 1});
  const SYNC_RES got = mgr->SyncDir(d, 3);
  plat::RemoveFileFault(fault);
  EXPECT_EQ(got, SYNC_RES_SUCCESS);
  EXPECT_FALSE(synctest::Exists(Docs() + u"\\Old"));
  EXPECT_EQ(docs->FindChild(u"Old"), nullptr);
}

TEST_F(ActionsTest, ARootDisplayFolderGoesOnlyWhenItHoldsNothingButDesktopIni) {
  CMergeDir* shared = ScheduledDir(mgr->Root(), u". Shared_folder", SCHEDULE_DEL_LOCAL, true, false);
  shared->SetLogIconState(0);
  const std::u16string local = LocalOf(shared);
  synctest::Put(local + u"\\desktop.ini", "[x]");
  synctest::Put(local + u"\\Team\\a.txt", "keep");
  EXPECT_EQ(mgr->SyncDeleteDir(shared, 3), SYNC_RES_SUCCESS) << "counts as done";
  EXPECT_EQ(synctest::Slurp(local + u"\\Team\\a.txt"), "keep");
  EXPECT_TRUE(sink.DeleteReports().empty());

  fs::remove_all(synctest::Host(local + u"\\Team"));
  Schedule(shared, SCHEDULE_DEL_LOCAL);
  EXPECT_EQ(mgr->SyncDeleteDir(shared, 3), SYNC_RES_SUCCESS);
  EXPECT_FALSE(synctest::Exists(local));
  EXPECT_EQ(sink.DeleteReports().size(), 1u);
}

TEST_F(ActionsTest, TheEmptiedRootDisplayParentIsQueued) {
  mgr->m_spSpecialFolderCtrl = std::make_shared<SpecialFolderControler>();
  mgr->m_spSpecialFolderCtrl->SetRootPath(kRoot);
  CMergeDir* shared = Synced(mgr->Root(), u". Shared_folder", u"sharedroot");
  CMergeDir* team = ScheduledDir(shared, u"Team", SCHEDULE_DEL_LOCAL, true, false);
  team->SetLogIconState(0);
  synctest::Put(LocalOf(shared) + u"\\desktop.ini", "[x]");
  SyncedFile(team, u"a.txt", "x");
  ASSERT_TRUE(mgr->m_spSpecialFolderCtrl->HoldHandle(LocalOf(team)));
  EXPECT_EQ(mgr->SyncDir(team, 3), SYNC_RES_SUCCESS);
  EXPECT_FALSE(synctest::Exists(LocalOf(shared) + u"\\Team"));
  EXPECT_FALSE(mgr->m_spSpecialFolderCtrl->IsHeld(LocalOf(shared) + u"\\Team"));
  JOB job;
  ASSERT_TRUE(mgr->m_pJobQueue->Pop(job));
  EXPECT_EQ(job.path, u"\\. Shared_folder");
  EXPECT_EQ(job.folder, 1);
}

// A failed local folder delete gives back what it took from the server side.
TEST_F(ActionsTest, AFailedLocalFolderDeleteRestoresTheServerPresenceBelow) {
  CMergeDir* d = ScheduledDir(docs, u"Keep", SCHEDULE_DEL_LOCAL, true, true);
  d->SetLogIconState(1);
  CMergeFile* in = d->AddSubFile(u"in.txt", 1, kT, kServer, u"kin", 0);
  fs::create_directories(synctest::Host(LocalOf(d)));
  EXPECT_EQ(mgr->SyncDir(d, 3), SYNC_RES_IMPROPER_TO_SYNC);
  EXPECT_TRUE(synctest::Exists(LocalOf(d)));
  EXPECT_TRUE(in->ExistsIn(kServer));
  EXPECT_EQ(d->GetSyncState(), FILE_SYNC_FAIL);
}

// ---- server deletes that end before any request ---------------------------------------------

TEST_F(ActionsTest, ServerDeleteRefusals) {
  // The file came back locally: not deleted, not booked.
  CMergeFile* back = Scheduled(docs, u"back.txt", SCHEDULE_DEL_SERVER, false, true);
  synctest::Put(LocalOf(back), "back");
  EXPECT_EQ(mgr->SyncDeleteFile(back, 3), SYNC_RES_SUCCESS);
  EXPECT_EQ(back->GetSyncState(), FILE_SYNC_SCHEDULE);
  EXPECT_TRUE(sink.Results().empty());

  // A read-only parent: booked with 0x80015, SHARE_READONLY returned.
  CMergeDir* ro = Synced(docs, u"RO", u"kro");
  ReadOnly(ro);
  CMergeFile* inRo = Scheduled(ro, u"r.txt", SCHEDULE_DEL_SERVER, false, true);
  EXPECT_EQ(mgr->SyncDeleteFile(inRo, 3), SYNC_RES_SHARE_READONLY);
  auto results = sink.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].result, 0x80015);
  EXPECT_EQ(inRo->GetSyncState(), FILE_SYNC_FAIL);

  // A folder read-only itself.
  CMergeDir* roFolder = ScheduledDir(docs, u"ROF", SCHEDULE_DEL_SERVER, false, true);
  ReadOnly(roFolder);
  EXPECT_EQ(mgr->SyncDeleteDir(roFolder, 3), 0x8001f);
  EXPECT_EQ(roFolder->GetSyncState(), FILE_SYNC_FAIL);

  // A delete the move filter converted: refused once, its entry dropped.
  CMergeFile* converted = Scheduled(docs, u"conv.txt", SCHEDULE_DEL_SERVER, false, true);
  mgr->m_vecConvertedDeletes.push_back(u"\\. PERSONAL_ROOT\\Docs\\conv.txt");
  sink.Clear();
  EXPECT_EQ(mgr->SyncDeleteFile(converted, 3), SYNC_RES_SHARE_READONLY);
  EXPECT_TRUE(mgr->m_vecConvertedDeletes.empty());
  EXPECT_EQ(converted->GetSyncState(), FILE_SYNC_SCHEDULE);
  EXPECT_TRUE(sink.Results().empty());
  const auto failures = Failures();
  EXPECT_NE(std::find(failures.begin(), failures.end(), u"\\. personal_root\\docs\\conv.txt"), failures.end());
}

// ---- uploads ---------------------------------------------------------------------------------

TEST_F(ActionsTest, UploadRefusals) {
  struct Case {
    std::u16string name;
    int64_t time;
    bool onDisk;
    int32_t result;
    bool booked;
  } cases[] = {
      {u"late.txt", -1, true, SYNC_RES_UNKNOWN, true},
      {u"a|b.txt", kT, false, 0x80011, true},
      {u"missing.txt", kT, false, SYNC_RES_NOT_EXIST, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16To8(c.name));
    CMergeFile* f = Scheduled(docs, c.name, SCHEDULE_UPLOAD, true, false, 3, kT);
    f->SetSourceStamp(c.time, kLocal);
    if (c.onDisk) synctest::Put(LocalOf(f), "new");
    EXPECT_EQ(mgr->SyncFile(f, 3), c.result);
    EXPECT_EQ(f->GetSyncState(), c.booked ? FILE_SYNC_FAIL : FILE_SYNC_SCHEDULE);
    EXPECT_FALSE(mgr->m_transFileList.Contains(f->GetRelativePath()));
  }

  // A read-only parent: the local read-only bit is cleared, the upload refused.
  CMergeDir* ro = Synced(docs, u"RO", u"kro");
  ReadOnly(ro);
  CMergeFile* inRo = Scheduled(ro, u"r.txt", SCHEDULE_UPLOAD, true, false);
  synctest::Put(LocalOf(inRo), "r");
  ASSERT_TRUE(plat::SetFileAttributes(ToShortPathName(LocalOf(inRo)), plat::fattr::kReadOnly));
  EXPECT_EQ(mgr->SyncFile(inRo, 3), SYNC_RES_SHARE_READONLY);
  EXPECT_EQ(plat::GetFileAttributes(ToShortPathName(LocalOf(inRo))) & plat::fattr::kReadOnly, 0u);
  EXPECT_EQ(inRo->GetSyncState(), FILE_SYNC_FAIL);

  // A parent not synced: failure log only.
  CMergeDir* failed = Synced(docs, u"Failed", u"kfailed");
  failed->SetSyncState(FILE_SYNC_FAIL);
  CMergeFile* inFailed = Scheduled(failed, u"x.txt", SCHEDULE_UPLOAD, true, false);
  synctest::Put(LocalOf(inFailed), "x");
  EXPECT_EQ(mgr->SyncFile(inFailed, 3), SYNC_RES_PARENT_NOT_EXIST);
  EXPECT_EQ(inFailed->GetSyncState(), FILE_SYNC_SCHEDULE);

  // Directly in the shared root: nothing to do, the item leaves the tree.
  CMergeDir* shared = Synced(mgr->Root(), u". Shared_folder", u"sharedroot");
  CMergeFile* top = Scheduled(shared, u"t.txt", SCHEDULE_UPLOAD, true, false);
  synctest::Put(LocalOf(top), "t");
  EXPECT_EQ(mgr->SyncFile(top, 3), 26);
  EXPECT_EQ(shared->FindChild(u"t.txt"), nullptr);
}

TEST_F(ActionsTest, APlainFileIsHandedToTheTransferList) {
  CMergeFile* f = Scheduled(docs, u"up.txt", SCHEDULE_UPLOAD, true, false);
  synctest::Put(LocalOf(f), "0123456789");
  EXPECT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
  EXPECT_TRUE(mgr->m_transFileList.Contains(f->GetRelativePath()));
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SCHEDULE) << "the upload's callbacks book it";
  // The action's Sync lines, each told once and whole: the file's start,
  // its copy's start and what the copy does.
  const std::string job = plat::Utf16To8(ScheduleName(SCHEDULE_UPLOAD));
  for (const std::string& text :
       {"[Sync]CHVOSyncMgr::SyncFile:Start SyncFile path " + plat::Utf16To8(LocalOf(f)) + " job " + job,
        "[Sync]CHVOSyncMgr::SyncCopyFile:Start SyncCopyFile path " + plat::Utf16To8(f->GetRelativePath()) + " job " +
            job,
        std::string("[Sync]CHVOSyncMgr::SyncCopyFile:SyncCopyFile upload flag 1 Copy flag 0")}) {
    SCOPED_TRACE(text);
    size_t told = 0;
    for (const std::string& line : mqtttest::LogLines())
      told += line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
    EXPECT_EQ(told, 1u);
  }
}

// A placeholder made for another path and not available offline carries
// no contents: the local change is a rename or move of the item it was
// made for, in the same parent or another folder.
TEST_F(ActionsTest, AnOnlineOnlyPlaceholderMadeForAnotherPathTurnsIntoARenameOrMove) {
  CMergeDir* other = Synced(personal, u"Other", u"kother");
  fs::create_directories(synctest::Host(LocalOf(other)));
  struct Case {
    CMergeDir* newParent;
    int32_t kind;
  } cases[] = {{docs, 1}, {other, 2}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::u16string oldName = u"orig" + plat::Utf8To16(std::to_string(n)) + u".txt";
    const std::u16string newName = u"renamed" + plat::Utf8To16(std::to_string(n++)) + u".txt";
    // The original, made by a download: an online-only placeholder.
    CMergeFile* old = Scheduled(docs, oldName, SCHEDULE_DOWNLOAD, false, true, 10, kT);
    ASSERT_EQ(mgr->SyncFile(old, 3), SYNC_RES_SUCCESS);
    if (HybridModule::Instance().IsOfflineAvailability(LocalOf(old)))
      GTEST_SKIP() << "the provider takes a fresh placeholder for available offline";
    // Moved locally under a new name (the log and the server still know the old one).
    const std::u16string moved = LocalOf(c.newParent) + u"\\" + newName;
    ASSERT_TRUE(plat::MoveFile(ToShortPathName(LocalOf(old)), ToShortPathName(moved)));
    {
      std::unique_lock<std::shared_mutex> tree(mgr->Root()->TreeLock());
      old->ClearSource(kLocal);
    }
    CMergeFile* f = Scheduled(c.newParent, newName, SCHEDULE_UPLOAD, true, false, 10, kT);
    f->UpdateFileExtraInfo(CMergeBase::kSideLocal, [&](FILE_EXTRA_INFO_EX& r) {
      r.resourceKey = old->GetServerResourceKey();
      r.text5 = old->GetRelativePath();
    });
    const SYNC_RES got = mgr->SyncFile(f, 3);
    EXPECT_EQ(got, 26);
    EXPECT_EQ(c.newParent->FindChild(newName), nullptr) << "the new item is not uploaded";
    ASSERT_NE(old->GetMoveRenameInfo(), nullptr);
    EXPECT_EQ(old->GetMoveRenameInfo()->kind, c.kind);
    EXPECT_EQ(old->GetMoveRenameInfo()->newName, newName);
    EXPECT_EQ(old->GetSyncState(), FILE_SYNC_SCHEDULE);
    EXPECT_FALSE(mgr->m_transFileList.Contains(c.newParent->GetRelativePath() + u"\\" + newName));
  }
}

// Without an identity key an online-only placeholder is neither uploaded nor copied.
TEST_F(ActionsTest, AnOnlineOnlyPlaceholderWithoutIdentityKeyIsLeftAlone) {
  FILE_EXTRA_INFO none{};
  int32_t hr = 0;
  const plat::FileTime now = plat::NowFileTime();
  ASSERT_TRUE(HybridModule::Instance().CreatePlaceholder(Docs(), u"ph.txt", &none, 128, now, now, now, 10, &hr));
  if (HybridModule::Instance().IsOfflineAvailability(Docs() + u"\\ph.txt"))
    GTEST_SKIP() << "the provider takes a fresh placeholder for available offline";
  CMergeFile* f = Scheduled(docs, u"ph.txt", SCHEDULE_UPLOAD, true, false, 10, kT);
  EXPECT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
  EXPECT_FALSE(mgr->m_transFileList.Contains(f->GetRelativePath()));
}

}  // namespace

namespace {

using namespace acttest;

// The provider's callbacks read the tree from their own threads (under the
// tree's shared lock) while the sync thread's actions add, download,
// delete and remove items. Seeded rounds, bounded in time; ASan sees a read
// of a removed item.
TEST_F(ActionsTest, ReadersBesideDownloadsAndDeletes) {
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::u16string> paths;
  for (int i = 0; i < 8; ++i) paths.push_back(Docs() + u"\\s" + plat::Utf8To16(std::to_string(i)) + u".txt");
  const auto read = [&](unsigned seed) {
    std::mt19937 rng(seed);
    while (!stop.load()) {
      mgr->GetDownloadRestriction(paths[rng() % paths.size()]);
      ++reads;
    }
  };
  std::thread reader(read, 11), reader2(read, 13);
  std::mt19937 rng(29);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int rounds = 0;
  for (; rounds < 600 && std::chrono::steady_clock::now() < until; ++rounds) {
    const std::u16string name = u"s" + plat::Utf8To16(std::to_string(rng() % paths.size())) + u".txt";
    CMergeBase* existing = docs->FindChild(name);
    if (!existing) {
      // As the change records add it: under the tree lock.
      CMergeFile* f = nullptr;
      {
        std::unique_lock<std::shared_mutex> tree(mgr->Root()->TreeLock());
        f = docs->AddSubFile(name, 7, kT, kServer, u"k" + name, 0);
      }
      ASSERT_NE(f, nullptr);
      f->SetServerResourceKey(u"k" + name);
      Schedule(f, SCHEDULE_DOWNLOAD);
      ASSERT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
    } else {
      auto* f = static_cast<CMergeFile*>(existing);
      f->SetLogIconState(0);
      Schedule(f, SCHEDULE_DEL_LOCAL);
      ASSERT_EQ(mgr->SyncFile(f, 3), SYNC_RES_SUCCESS);
      ASSERT_EQ(docs->FindChild(name), nullptr);
    }
    sink.Clear();
  }
  stop = true;
  reader.join();
  reader2.join();
  EXPECT_GT(rounds, 20);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace

namespace {

using namespace acttest;

// What the file dispatcher does after each action, by schedule: whether the
// item stays in the tree, and the transfer-reset notice after the action.
TEST_F(ActionsTest, FileDispatcherFollowUpsBySchedule) {
  struct Case {
    SCHEDULE schedule;
    bool onDisk;
    bool stays;
    int resets;
  } cases[] = {
      // A failed server delete (no transfer manager here) still leaves the tree.
      {SCHEDULE_DEL_SERVER, false, false, 1},
      // A move the move action does not carry out: item refresh, record freed.
      {SCHEDULE_RENAME_SERVER, true, true, 1},
      // A conflict: the reset before the question, nothing after.
      {SCHEDULE_CONFLICT, true, true, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.schedule));
    const std::u16string name = u"f" + plat::Utf8To16(std::to_string(n++)) + u".txt";
    CMergeFile* f = Scheduled(docs, name, c.schedule, c.onDisk, true);
    if (c.onDisk) synctest::Put(f->GetLocalPath(), "x");
    if (c.schedule == SCHEDULE_RENAME_SERVER) {
      ASSERT_TRUE(f->SetMoveRenameInfo(u"g.txt", u"", 1, false));
    }
    // Answered before (skipped): applied without a question nobody here would answer.
    if (c.schedule == SCHEDULE_CONFLICT) f->SetConflictSkipped(1);
    sink.Clear();
    mgr->SyncFile(f, 3);
    // A staying item may carry its new name: the move's post-processing renames it.
    if (c.stays)
      EXPECT_EQ(docs->FindChild(f->GetName()), f);
    else
      EXPECT_EQ(docs->FindChild(name), nullptr);
    if (c.stays) {
      EXPECT_EQ(f->GetMoveRenameInfo(), nullptr);
    }
    EXPECT_EQ(sink.CountTransferNotices(kTransferNoticeReset), c.resets);
  }
}

}  // namespace

namespace {
// Makes the folder at `path` a placeholder of the server key `key`.
void ConvertFolder(const std::u16string& path, const std::u16string& key) {
  FILE_EXTRA_INFO info;
  std::memset(&info, 0, sizeof info);
  key.copy(info.resourceKey, 259);
  info.rights = 7;
  HybridModule::Instance().ConvertToPlaceholder(path, &info, false, 0);
  ASSERT_TRUE(HybridModule::Instance().IsPlaceHolder(path, false)) << plat::Utf16To8(path);
}
}  // namespace

// A synced folder's removal told while a folder stands at its path again (the
// watcher holds removals until the tree is quiet; the user has made another
// folder there, or moved one there, meanwhile): kept when that folder is
// another one, a placeholder of another key or a plain folder inside a
// placeholder folder; dropped when it is the item's own placeholder, or
// when no placeholder tells.
TEST_F(ActionsTest, AFolderRemovalIsKeptWhenAnotherFolderStandsAtItsPath) {
  ASSERT_NO_FATAL_FAILURE(ConvertFolder(Docs(), u"kdocs"));
  CMergeDir* plainParent = Synced(personal, u"Plain", u"kplain");
  fs::create_directories(synctest::Host(plainParent->GetLocalPath()));
  enum There { kSame, kOtherKey, kPlain };
  struct Case {
    const char* what;
    CMergeDir* parent;
    There there;
    int want;
  } cases[] = {
      {"its own placeholder", docs, kSame, 0},
      {"a placeholder of another key", docs, kOtherKey, 1},
      {"a plain folder made again in a placeholder folder", docs, kPlain, 1},
      {"a plain folder where no placeholder tells", plainParent, kPlain, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMergeDir* d = Synced(c.parent, u"D", u"kd");
    const std::u16string local = d->GetLocalPath();
    fs::remove_all(synctest::Host(local));
    fs::create_directories(synctest::Host(local));
    if (c.there == kSame) {
      ASSERT_NO_FATAL_FAILURE(ConvertFolder(local, u"kd"));
    }
    if (c.there == kOtherKey) {
      ASSERT_NO_FATAL_FAILURE(ConvertFolder(local, u"kmoved"));
    }
    JOB j;
    j.kind = kChangeDeleted;
    j.path = local.substr(std::u16string(kRoot).size());
    j.folder = 1;
    EXPECT_EQ(mgr->ApplyChangeInfoDel(j), c.want);
    CMergeBase* item = mgr->GetMergeItemByPath(j.path);
    ASSERT_EQ(item, d);
    EXPECT_EQ(d->ExistsIn(kLocal), c.want == 0);
    if (c.want) {
      EXPECT_EQ(d->GetSchedule(), SCHEDULE_DEL_SERVER);
    }
    c.parent->DeleteChild(u"D");
    fs::remove_all(synctest::Host(local));
  }
}

// A folder made again at the old path of a folder the user moved away, and
// listed before the watcher told the move: the tree's item is the new folder
// (sent to the server from the old path, its placeholder holding the item's
// key). The move named another folder: the moved one is added at its new
// path, the item stays where it stands. Moving the item took the new
// folder's server copy away from the path the new folder stands at.
TEST_F(ActionsTest, AMoveFromAPathTheItemItselfStandsAtAgainAddsTheMovedFolder) {
  ASSERT_NO_FATAL_FAILURE(ConvertFolder(Docs(), u"kdocs"));
  for (const bool itemStandsThere : {true, false}) {
    SCOPED_TRACE(itemStandsThere ? "the item stands at the old path" : "nothing at the old path");
    CMergeDir* d = Synced(docs, u"D", u"kd");
    const std::u16string local = d->GetLocalPath();
    const std::u16string moved = Docs() + u"\\E";
    fs::remove_all(synctest::Host(local));
    fs::create_directories(synctest::Host(moved));
    synctest::Put(moved + u"\\f.txt", "moved");
    if (itemStandsThere) {
      fs::create_directories(synctest::Host(local));
      ASSERT_NO_FATAL_FAILURE(ConvertFolder(local, u"kd"));
    }
    JOB j;
    j.kind = kChangeRenamed;
    j.path = local.substr(std::u16string(kRoot).size());
    j.new_path = moved.substr(std::u16string(kRoot).size());
    j.folder = 1;
    EXPECT_EQ(mgr->ApplyChangeInfoRenameOrMove(j, 1), 1);
    ASSERT_EQ(mgr->GetMergeItemByPath(local.substr(std::u16string(kRoot).size())), d);
    CMergeBase* added = mgr->GetMergeItemByPath(moved.substr(std::u16string(kRoot).size()));
    if (itemStandsThere) {
      EXPECT_EQ(d->GetMoveRenameInfo(), nullptr);
      ASSERT_NE(added, nullptr);
      EXPECT_NE(added, d);
      EXPECT_EQ(added->GetSchedule(), SCHEDULE_UPLOAD);
      CMergeBase* file = mgr->GetMergeItemByPath(moved.substr(std::u16string(kRoot).size()) + u"\\f.txt");
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->GetSchedule(), SCHEDULE_UPLOAD);
    } else {
      ASSERT_NE(d->GetMoveRenameInfo(), nullptr);
      EXPECT_EQ(d->GetMoveRenameInfo()->newName, u"E");
    }
    docs->DeleteChild(u"D");
    docs->DeleteChild(u"E");
    fs::remove_all(synctest::Host(local));
    fs::remove_all(synctest::Host(moved));
  }
}

// A listing finds a folder with no row whose placeholder names a synced
// folder's path (the user moved that folder here before the watcher told
// it): it is that folder's move unless the old path holds the folder itself
// (this one then a copy). A folder made anew at the old path (a plain one
// inside a placeholder folder, or a placeholder of another key) does not
// hold it, whatever the synced folder's state; taken for one that did, the
// moved folder went up anew and the server's copy stayed at the old path.
TEST_F(ActionsTest, AFolderFoundByItsPlaceholderIsAMoveUnlessItsOldPathHoldsIt) {
  ASSERT_NO_FATAL_FAILURE(ConvertFolder(Docs(), u"kdocs"));
  enum There { kNothing, kPlain, kOtherKey, kItself };
  struct Case {
    const char* what;
    There there;                 // what stands at the synced folder's path
    const char16_t* movedKey;    // the key the moved folder's placeholder holds
    bool oldScheduled;           // the synced folder waits for a download
    bool move;
  } cases[] = {
      {"nothing at the old path", kNothing, u"kd", false, true},
      {"a folder made anew at the old path", kPlain, u"kd", false, true},
      {"a folder made anew there, the synced one scheduled", kPlain, u"kd", true, true},
      {"a placeholder of another key at the old path", kOtherKey, u"kd", false, true},
      {"the synced folder itself at the old path", kItself, u"kd", false, false},
      {"the found folder holds another key", kPlain, u"kother", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMergeDir* d = Synced(docs, u"D", u"kd");
    if (c.oldScheduled) {
      d->SetSyncState(FILE_SYNC_SCHEDULE);
      d->SetSchedule(SCHEDULE_DOWNLOAD);
    }
    const std::u16string local = d->GetLocalPath();
    fs::remove_all(synctest::Host(local));
    if (c.there != kNothing) fs::create_directories(synctest::Host(local));
    if (c.there == kOtherKey) ASSERT_NO_FATAL_FAILURE(ConvertFolder(local, u"knew"));
    if (c.there == kItself) ASSERT_NO_FATAL_FAILURE(ConvertFolder(local, u"kd"));
    CMergeDir* moved = docs->AddSubDir(u"E", 0, kLocal, u"");
    ASSERT_NE(moved, nullptr);
    fs::create_directories(synctest::Host(moved->GetLocalPath()));
    ASSERT_NO_FATAL_FAILURE(ConvertFolder(moved->GetLocalPath(), c.movedKey));
    const std::u16string oldPath = d->GetRelativePath();
    moved->UpdateFileExtraInfo(CMergeBase::kSideLocal, [&](FILE_EXTRA_INFO_EX& r) {
      r.resourceKey = c.movedKey;
      r.text5 = oldPath;
    });
    FILE_SYNC state;
    SCHEDULE action;
    mgr->DetermineDirSyncJob(moved, state, action);
    if (c.move) {
      EXPECT_EQ(action, SCHEDULE_NO);
      EXPECT_EQ(d->GetSchedule(), SCHEDULE_RENAME_SERVER);
      EXPECT_NE(d->GetMoveRenameInfo(), nullptr);
      if (d->GetMoveRenameInfo()) EXPECT_EQ(d->GetMoveRenameInfo()->newName, u"E");
    } else {
      EXPECT_EQ(action, SCHEDULE_UPLOAD) << "taken for the synced folder's move";
      EXPECT_EQ(d->GetMoveRenameInfo(), nullptr);
    }
    docs->DeleteChild(u"D");
    docs->DeleteChild(u"E");
    fs::remove_all(synctest::Host(local));
    fs::remove_all(synctest::Host(std::u16string(Docs()) + u"\\E"));
  }
}

// A folder move the watcher tells after a rebuild has listed and sent the
// moved folder as it stands at its new path (its own item, its placeholder
// holding that item's key) and a folder made anew at the old path: the move
// is taken in already and leaves the item at the old path where it is.
TEST_F(ActionsTest, AFolderMoveTheTreeHoldsAtItsNewPathAlreadyIsTakenIn) {
  ASSERT_NO_FATAL_FAILURE(ConvertFolder(Docs(), u"kdocs"));
  struct Case {
    const char* what;
    const char16_t* keyThere;  // the key the new path's placeholder holds
    bool takenIn;
  } cases[] = {
      {"the new path holds the tree's folder there", u"ke", true},
      {"the new path holds the item's own folder", u"kd", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMergeDir* d = Synced(docs, u"D", u"kd");
    CMergeDir* e = Synced(docs, u"E", u"ke");
    const std::u16string local = d->GetLocalPath();
    const std::u16string moved = e->GetLocalPath();
    fs::remove_all(synctest::Host(local));
    fs::create_directories(synctest::Host(moved));
    ASSERT_NO_FATAL_FAILURE(ConvertFolder(moved, c.keyThere));
    JOB j;
    j.kind = kChangeRenamed;
    j.path = local.substr(std::u16string(kRoot).size());
    j.new_path = moved.substr(std::u16string(kRoot).size());
    j.folder = 1;
    const int result = mgr->ApplyChangeInfoRenameOrMove(j, 1);
    EXPECT_EQ(mgr->GetMergeItemByPath(j.new_path), e);
    if (c.takenIn) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(mgr->GetMergeItemByPath(j.path), d);
      EXPECT_EQ(d->GetMoveRenameInfo(), nullptr);
      EXPECT_EQ(d->GetSchedule(), SCHEDULE_NO);
    } else {
      EXPECT_TRUE(d->GetMoveRenameInfo() != nullptr || mgr->GetMergeItemByPath(j.path) != d)
          << "the item's own move was not carried on";
    }
    docs->DeleteChild(u"D");
    docs->DeleteChild(u"E");
    fs::remove_all(synctest::Host(local));
    fs::remove_all(synctest::Host(moved));
  }
}
