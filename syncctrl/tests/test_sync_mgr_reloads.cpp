// Reloads, pending rebuilds and reverts against the drive stand-in, real
// folders, the recycle bin and the real sync database: a reload of a path on
// neither side, a reload that finds a server file, the manual resync (its
// failed request, its folder mark, the monitoring flag), the push reload (a
// local record, a file, the root, a folder whose children cover each road),
// the pending rebuild (success with its origin mark, failure putting the old
// item back), the reverts (present, from the recycle bin, not restorable),
// and the failure-list entry of a failed read, which the read that goes
// through takes back.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "DataFolders.h"
#include "HybridModule.h"
#include "LocalFileHelpers.h"
#include "SyncMgr_testing.h"
#include "plat/cloudfiles.h"
#include "determine_support.h"
#include "plat/file.h"
#include "plat/time.h"
#include "sockmgr_fixture.h"

using namespace dettest;

namespace {

std::u16string Under(const std::u16string& relative) { return std::u16string(kRoot) + relative; }
std::u16string P(const std::u16string& rest) { return std::u16string(kP) + rest; }

int64_t NextSyncId() {
  static std::atomic<int64_t> n{9100};
  return ++n;
}

JOB Job(int32_t kind, const std::u16string& path, int folder, int server) {
  JOB j;
  j.kind = kind;
  j.path = path;
  j.folder = static_cast<uint8_t>(folder);
  j.server = server;
  j.pass_through = 1;
  return j;
}

class ReloadTest : public socktest::SockMgrTest {
 protected:
  void SetUp() override {
    socktest::SockMgrTest::SetUp();
    // The placeholder provider of the process, loaded at its first use.
    const std::u16string install = GetInstallPath();
    ASSERT_FALSE(install.empty());
    std::filesystem::copy_file(QUENBOX_HYBRID_LIBRARY, plat::HostPathOf(install + u"\\QBXSyncHybrid.dll"),
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(HybridModule::Instance().IsLoaded());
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
        {"name": "both.txt", "content": "both"},
        {"name": "desktop.ini", "content": "ini"},
        {"name": "New", "children": [{"name": "n.txt", "content": "n"}]}]}]}]})"))
        << server->LastError();
    std::filesystem::remove_all(plat::HostPathOf(kRoot));
    std::filesystem::create_directories(plat::HostPathOf(Under(P(u"\\Docs"))));
    Fresh();
  }
  // Every request from here on finds its connection closed unanswered.
  void ServerStopsAnswering() {
    qbx::drivetest::Fault f;
    f.close = true;
    ASSERT_TRUE(server->SetFault(f));
  }
  void TearDown() override {
    HybridModule::Instance().DisconnectAllHybridProviders();
    mgr.reset();
    ASSERT_TRUE(server->ClearFaults());
    CSyncConfigManager::Instance().SetSyncLogInfo(nullptr);
    CSyncConfigManager::Instance().ClearLists();
    sock->CancelAll();
    sock->CloseWebdav();
    db.CloseSyncLogMgr();
    socktest::SockMgrTest::TearDown();
  }
  void Fresh() {
    mgr = std::make_unique<DetermineMgr>();
    mgr->m_pSyncLogInfo = &db;
    mgr->m_spSockMgr = sock;
    mgr->m_nSyncID = NextSyncId();  // a listing cache of its own
    mgr->m_pJobQueue = std::make_unique<CJobQueue>();
    mgr->m_bMonitoring = 1;
    CopyToFixed(mgr->m_szLocalRootPath, 2048, kRoot);
    personal = mgr->Root()->AddSubDir(u". Personal_Root", 0, kLog, u"root");
    docs = personal->AddSubDir(u"Docs", 0, kLog, K("/Docs"));
    personal->SetServerResourceKey(u"root");
    docs->SetServerResourceKey(K("/Docs"));
    for (CMergeDir* d : {personal, docs}) {
      d->SetExistsIn(kLocal, true);
      d->SetExistsIn(kServer, true);
      d->SetSyncState(FILE_SYNC_SUCCESS);
    }
  }
  std::u16string K(const std::string& path) { return Utf8ToWide(server->KeyOf("kim", path).value_or("")); }
  void Put(const std::u16string& relative, const std::string& text) {
    const auto host = plat::HostPathOf(Under(relative));
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << text;
  }
  bool OnDisk(const std::u16string& relative) { return std::filesystem::exists(plat::HostPathOf(Under(relative))); }
  CMergeBase* At(const std::u16string& relative) { return mgr->GetMergeItemByPath(relative); }
  // A file known to the log and the disk with the disk's size and time.
  CMergeFile* Logged(CMergeDir* parent, const std::u16string& relative) {
    plat::FileAttributeData data;
    EXPECT_TRUE(plat::GetFileAttributesEx(Under(relative), &data));
    plat::FileTime local = 0;
    plat::FileTimeToLocalFileTime(data.last_write_time.value(), &local);
    CMergeFile* f = parent->AddSubFile(GetTextAfterLastSeparator(relative), static_cast<int64_t>(data.size()),
                                       static_cast<int64_t>(local), kLog, u"", 0);
    f->SetSourceTimes(static_cast<int64_t>(data.size()), static_cast<int64_t>(local), kLocal);
    f->SetSyncState(FILE_SYNC_SUCCESS);
    return f;
  }

  std::shared_ptr<CSockMgr> sock;
  CSyncLogInfo db;
  std::unique_ptr<DetermineMgr> mgr;
  CMergeDir* personal = nullptr;
  CMergeDir* docs = nullptr;
};

// ---- reloads ---------------------------------------------------------------------------------

TEST_F(ReloadTest, APathOnNeitherSideIsAppliedWithoutAnItem) {
  JOB j = Job(kChangeReload, P(u"\\Docs\\nowhere.txt"), 0, 1);
  EXPECT_EQ(mgr->ApplyChangeInfoReloading(j), 1);
  EXPECT_EQ(At(P(u"\\Docs\\nowhere.txt")), nullptr);
}

TEST_F(ReloadTest, AReloadFindsTheServerFileAndSchedulesItsDownload) {
  JOB j = Job(kChangeReload, P(u"\\Docs\\s.txt"), 0, 1);
  ASSERT_EQ(mgr->ApplyChangeInfoReloading(j), 1);
  CMergeBase* s = At(P(u"\\Docs\\s.txt"));
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->ExistsIn(kServer));
  EXPECT_FALSE(s->ExistsIn(kLocal));
  EXPECT_EQ(s->GetServerResourceKey(), K("/Docs/s.txt"));
  EXPECT_EQ(s->GetSchedule(), SCHEDULE_DOWNLOAD);
}

TEST_F(ReloadTest, AReloadOfAFolderForgetsWhatIsGoneAndTakesWhatIsNew) {
  // The tree knows a local file that is no longer on the disk, and not the
  // server's files.
  CMergeFile* gone = docs->AddSubFile(u"gone.txt", 3, kT, kLocal, u"", 0);
  (void)gone;
  Put(P(u"\\Docs\\here.txt"), "here");
  JOB j = Job(kChangeReload, P(u"\\Docs"), 1, 1);
  ASSERT_EQ(mgr->ApplyChangeInfoReloading(j), 1);
  CMergeBase* g = At(P(u"\\Docs\\gone.txt"));
  EXPECT_TRUE(g == nullptr || !g->ExistsIn(kLocal));
  ASSERT_NE(At(P(u"\\Docs\\here.txt")), nullptr);
  EXPECT_EQ(At(P(u"\\Docs\\here.txt"))->GetSchedule(), SCHEDULE_UPLOAD);
  ASSERT_NE(At(P(u"\\Docs\\s.txt")), nullptr);
  EXPECT_EQ(At(P(u"\\Docs\\s.txt"))->GetSchedule(), SCHEDULE_DOWNLOAD);
  ASSERT_NE(At(P(u"\\Docs\\New\\n.txt")), nullptr);
}

TEST_F(ReloadTest, AManualResyncMarksTheFolderAndGivesTheMonitoringFlagBack) {
  JOB j = Job(kChangeManualReload, P(u"\\Docs"), 1, 1);
  ASSERT_EQ(mgr->ApplyChangeInfoManualReloading(j), 1);
  EXPECT_EQ(docs->GetSchedule(), SCHEDULE_MANUAL_RESYNC_DIR);
  EXPECT_EQ(mgr->m_bMonitoring.load(), 1);
  ASSERT_NE(At(P(u"\\Docs\\s.txt")), nullptr);
}

TEST_F(ReloadTest, AManualResyncWhoseServerRequestFailsLeavesTheTreeAlone) {
  ASSERT_NO_FATAL_FAILURE(ServerStopsAnswering());
  Put(P(u"\\Docs\\local.txt"), "l");
  JOB j = Job(kChangeManualReload, P(u"\\Docs\\local.txt"), 0, 1);
  EXPECT_EQ(mgr->ApplyChangeInfoManualReloading(j), 0);
  EXPECT_EQ(At(P(u"\\Docs\\local.txt")), nullptr);
  EXPECT_EQ(mgr->m_bMonitoring.load(), 1);
}

// A reload of a synced folder while the server does not answer: the folder
// is not taken as deleted on the server (the pass would delete it and the
// user's files in it from the disk).
TEST_F(ReloadTest, AReloadWhoseServerRequestFailsKeepsTheSyncedFolder) {
  Put(P(u"\\Docs\\mine.txt"), "edit");
  Logged(docs, P(u"\\Docs\\mine.txt"));
  ASSERT_NO_FATAL_FAILURE(ServerStopsAnswering());
  JOB j = Job(kChangeReload, P(u"\\Docs"), 1, 1);
  EXPECT_EQ(mgr->ApplyChangeInfoReloading(j), 0);
  ASSERT_EQ(At(P(u"\\Docs")), docs);
  EXPECT_TRUE(docs->ExistsIn(kServer));
  EXPECT_EQ(docs->GetSchedule(), SCHEDULE_NO);
  ASSERT_NE(At(P(u"\\Docs\\mine.txt")), nullptr);
  EXPECT_TRUE(At(P(u"\\Docs\\mine.txt"))->ExistsIn(kLocal));
}

// ---- push reloads ------------------------------------------------------------------------------

TEST_F(ReloadTest, APushReloadFailsForALocalRecordAFileAndTheRoot) {
  Put(P(u"\\Docs\\f.txt"), "f");
  Logged(docs, P(u"\\Docs\\f.txt"));
  JOB local = Job(kChangePushNotice, P(u"\\Docs"), 1, 0);
  EXPECT_EQ(mgr->ApplyChangeInfoReloadingForMqtt(local), 0);
  EXPECT_EQ(docs->GetSchedule(), SCHEDULE_NO);
  JOB file = Job(kChangePushNotice, P(u"\\Docs\\f.txt"), 0, 1);
  EXPECT_EQ(mgr->ApplyChangeInfoReloadingForMqtt(file), 0);
  EXPECT_EQ(docs->ChildCount(), 1u);
  JOB root = Job(kChangePushNotice, u"\\", 1, 1);
  EXPECT_EQ(mgr->ApplyChangeInfoReloadingForMqtt(root), 0);
  EXPECT_EQ(mgr->Root()->GetSchedule(), SCHEDULE_PENDING_DIR);
  EXPECT_EQ(personal->ChildCount(), 1u);
}

TEST_F(ReloadTest, APushReloadWalksTheFolderOneLevelDown) {
  // Children for each road: both sides (determined), server only (a
  // download), a folder new on the server (its children read), an excepted
  // name (taken out), a local file the server no longer holds (an upload).
  Put(P(u"\\Docs\\both.txt"), "both");
  Logged(docs, P(u"\\Docs\\both.txt"))->SetSourceTimes(4, kT, kServer);
  Put(P(u"\\Docs\\mine.txt"), "mine");
  docs->AddSubFile(u"mine.txt", 4, kT, kLocal, u"", 0)->SetSourceTimes(4, kT, kServer);
  JOB j = Job(kChangePushNotice, P(u"\\Docs\\missing"), 1, 1);  // the nearest folder is taken
  ASSERT_EQ(mgr->ApplyChangeInfoReloadingForMqtt(j), 1);
  EXPECT_EQ(docs->GetSchedule(), SCHEDULE_PENDING_DIR);
  ASSERT_NE(At(P(u"\\Docs\\s.txt")), nullptr);
  EXPECT_EQ(At(P(u"\\Docs\\s.txt"))->GetSchedule(), SCHEDULE_DOWNLOAD);
  EXPECT_EQ(At(P(u"\\Docs\\desktop.ini")), nullptr);
  CMergeBase* mine = At(P(u"\\Docs\\mine.txt"));
  ASSERT_NE(mine, nullptr);
  EXPECT_FALSE(mine->ExistsIn(kServer));
  ASSERT_NE(At(P(u"\\Docs\\both.txt")), nullptr);
  EXPECT_TRUE(At(P(u"\\Docs\\both.txt"))->ExistsIn(kServer));
  ASSERT_NE(At(P(u"\\Docs\\New")), nullptr);
  EXPECT_NE(At(P(u"\\Docs\\New\\n.txt")), nullptr);
}

// A push reload whose listing fails says nothing of the folder's children:
// those the tree knew on the server stay there (taken as gone, a local move
// of one was carried out as a local delete and its new name never sent).
TEST_F(ReloadTest, APushReloadWhoseListingFailsKeepsWhatTheTreeKnewOnTheServer) {
  Put(P(u"\\Docs\\both.txt"), "both");
  CMergeFile* both = Logged(docs, P(u"\\Docs\\both.txt"));
  both->SetSourceTimes(4, kT, kServer);
  CMergeFile* mine = docs->AddSubFile(u"mine.txt", 4, kT, kLocal, u"", 0);
  ASSERT_NO_FATAL_FAILURE(ServerStopsAnswering());
  JOB j = Job(kChangePushNotice, P(u"\\Docs"), 1, 1);
  EXPECT_EQ(mgr->ApplyChangeInfoReloadingForMqtt(j), 0);
  ASSERT_EQ(At(P(u"\\Docs\\both.txt")), both);
  EXPECT_TRUE(both->ExistsIn(kServer));
  ASSERT_EQ(At(P(u"\\Docs\\mine.txt")), mine);
  EXPECT_FALSE(mine->ExistsIn(kServer));
}

// ---- the failure list's entries of reads -------------------------------------------------------

// A reload whose server read failed books its path in the failure list; a
// later read of that path that goes through takes the entry back. The entry
// of any other failure of the path, booked before or after the read's,
// stays for the list's own sweep, and so does the entry of a read that
// failed before a restart (the build reads the list again).
TEST_F(ReloadTest, AReadThatGoesThroughTakesBackTheEntryOfItsOwnFailedReadAlone) {
  enum Other { kNone, kOtherBefore, kOtherAfter, kRestart };
  const struct {
    const char* name;
    int32_t kind;
    std::u16string path;
    Other other;
    bool stays;
  } cases[] = {
      {"push reload", kChangePushNotice, P(u"\\Docs"), kNone, false},
      {"reload of a path the tree lacks", kChangeReload, P(u"\\Docs\\New"), kNone, false},
      {"manual resync", kChangeManualReload, P(u"\\Docs"), kNone, false},
      {"another failure before the read's", kChangePushNotice, P(u"\\Docs"), kOtherBefore, true},
      {"another failure after the read's", kChangePushNotice, P(u"\\Docs"), kOtherAfter, true},
      {"a restart between", kChangePushNotice, P(u"\\Docs"), kRestart, true},
  };
  const auto listed = [&](const std::u16string& path) {
    bool in = false;
    EXPECT_EQ(db.HasFailureLog(path.c_str(), in), 0);
    return in;
  };
  // A manager of its own for each case (and after a restart); the one that
  // goes stops a socket manager of its own, not the shared one.
  const auto restart = [&] {
    mgr->m_spSockMgr = std::make_shared<CSockMgr>(nullptr, 0);
    Fresh();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(db.DelFailureLogsList(), 0);
    restart();
    if (c.other == kOtherBefore) mgr->BookFailurePath(c.path);
    qbx::drivetest::Fault error;
    error.status = 500;
    ASSERT_TRUE(server->SetFault(error));
    JOB failing = Job(c.kind, c.path, 1, 1);
    EXPECT_EQ(mgr->_DetermineSyncing(failing), nullptr);
    ASSERT_TRUE(server->ClearFaults());
    ASSERT_TRUE(listed(c.path));
    if (c.other == kOtherAfter) mgr->BookFailurePath(c.path);
    if (c.other == kRestart) restart();
    JOB through = Job(c.kind, c.path, 1, 1);
    EXPECT_NE(mgr->_DetermineSyncing(through), nullptr);
    EXPECT_EQ(listed(c.path), c.stays);
  }
}

// A push reload the server failed, then one that went through (the road
// on which the fault was met). The next start trusts the rows below the folder again: a
// folder and a file on the disk whose rows show a failure below them keep
// their rows (dropped, every row not in sync below the folder was weighed
// again from the disk and the server, and a folder deleted here came back).
TEST_F(ReloadTest, AfterAFailedPushReloadWentThroughTheStartKeepsTheRowsBelowTheFolder) {
  qbx::drivetest::Fault error;
  error.status = 500;
  ASSERT_TRUE(server->SetFault(error));
  JOB failing = Job(kChangePushNotice, P(u"\\Docs"), 1, 1);
  ASSERT_EQ(mgr->_DetermineSyncing(failing), nullptr);
  ASSERT_TRUE(server->ClearFaults());
  JOB through = Job(kChangePushNotice, P(u"\\Docs"), 1, 1);
  ASSERT_NE(mgr->_DetermineSyncing(through), nullptr);

  Put(P(u"\\Docs\\kept.txt"), "k");
  std::filesystem::create_directories(plat::HostPathOf(Under(P(u"\\Docs\\Sub"))));
  const struct {
    std::u16string path;
    int32_t dir;
  } rows[] = {{kP, 1}, {P(u"\\Docs"), 1}, {P(u"\\Docs\\kept.txt"), 0}, {P(u"\\Docs\\Sub"), 1}};
  for (const auto& r : rows) {
    SYNC_LOG_INFO row{};
    CopyToFixed(row.file_name, 1024, Under(r.path));
    CopyToFixed(row.relative_path, 1024, r.path);
    row.dir_flag = r.dir;
    row.sync_state = 1;  // a failure below, or its own
    row.file_resourcekey = u"k" + r.path;
    ASSERT_EQ(db.SetSyncInfo(row), 0);
  }
  mgr.reset();
  DetermineMgr start;
  start.m_pSyncLogInfo = &db;
  CopyToFixed(start.m_szLocalRootPath, 2048, kRoot);
  uint32_t count = 0;
  ASSERT_EQ(start._LoadingLogFromDB(count, false), BUILD_OK);
  for (const auto& r : rows) {
    SCOPED_TRACE(WideToUtf8(r.path));
    SYNC_LOG_INFO row{};
    EXPECT_EQ(db.GetSyncInfo(Under(r.path).c_str(), row), 0);
    CMergeBase* item = start.GetMergeItemByPath(r.path);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->ExistsIn(kLog));
  }
}

// ---- pending rebuilds ------------------------------------------------------------------------

TEST_F(ReloadTest, APendingRebuildReplacesTheItemAndMarksItsOrigin) {
  Put(P(u"\\Docs\\both.txt"), "both");
  CMergeFile* old = Logged(docs, P(u"\\Docs\\both.txt"));
  old->SetLocalDeleteFailedMark(1);
  old->SetSyncState(FILE_SYNC_PENDING);
  JOB j = Job(kChangePending, P(u"\\Docs\\both.txt"), 0, 0);
  EXPECT_NE(mgr->ApplyChangeInfoOfPending(j), 0);
  CMergeBase* fresh = At(P(u"\\Docs\\both.txt"));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->GetPendingOriginMark(), 1);
  EXPECT_EQ(fresh->GetLocalDeleteFailedMark(), 1);
  EXPECT_TRUE(fresh->ExistsIn(kServer));
  EXPECT_TRUE(fresh->ExistsIn(kLocal));
  EXPECT_EQ(docs->ChildCount(), 1u);
}

TEST_F(ReloadTest, AFailedPendingRebuildPutsTheOldItemBack) {
  CMergeFile* old = docs->AddSubFile(u"lost.txt", 3, kT, kLog, u"k", 0);
  old->SetSyncState(FILE_SYNC_PENDING);
  const MERGE_STATISTICS before = docs->GetStatistics();
  JOB j = Job(kChangePending, P(u"\\Docs\\lost.txt"), 0, 0);
  EXPECT_EQ(mgr->ApplyChangeInfoOfPending(j), 0);
  EXPECT_EQ(At(P(u"\\Docs\\lost.txt")), old);
  EXPECT_EQ(old->GetParent(), docs);
  EXPECT_EQ(docs->GetStatistics(), before);
}

// ---- reverts ---------------------------------------------------------------------------------

TEST_F(ReloadTest, ARevertOfAPathThatExistsLocallyButNotInTheTreeChangesNothing) {
  Put(P(u"\\Docs\\kept.txt"), "kept");
  JOB j = Job(kChangeRevert, P(u"\\Docs\\kept.txt"), 0, 0);
  EXPECT_EQ(mgr->ApplyChangeInfoRevert(j), 1);
  EXPECT_EQ(At(P(u"\\Docs\\kept.txt")), nullptr);
  JOB server = Job(kChangeRevert, P(u"\\Docs\\kept.txt"), 0, 1);
  EXPECT_EQ(mgr->ApplyChangeInfoRevert(server), 0);
}

TEST_F(ReloadTest, ARevertRestoresTheFileFromTheRecycleBin) {
  Put(P(u"\\Docs\\both.txt"), "mine, not the server's");
  CMergeFile* f = Logged(docs, P(u"\\Docs\\both.txt"));
  f->SetSourceTimes(4, kT, kServer);
  ASSERT_EQ(RecycleItem(Under(P(u"\\Docs\\both.txt"))), 0);
  ASSERT_FALSE(OnDisk(P(u"\\Docs\\both.txt")));
  f->SetSyncState(FILE_SYNC_SCHEDULE);
  f->SetSchedule(SCHEDULE_DEL_SERVER);
  JOB j = Job(kChangeRevert, P(u"\\Docs\\both.txt"), 0, 0);
  EXPECT_EQ(mgr->ApplyChangeInfoRevert(j), 1);
  ASSERT_TRUE(OnDisk(P(u"\\Docs\\both.txt")));
  std::ifstream in(plat::HostPathOf(Under(P(u"\\Docs\\both.txt"))));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "mine, not the server's");
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SUCCESS);
  EXPECT_EQ(f->GetSchedule(), SCHEDULE_NO);
}

TEST_F(ReloadTest, ARevertThatCannotRestoreReloadsTheParentFromBothSides) {
  // Gone from the disk and from the recycle bin, no placeholder identity: the
  // file forgets its local side and the folder is read again, so the server's
  // copy comes back as a download.
  CMergeFile* f = docs->AddSubFile(u"both.txt", 4, kT, kLog, u"", 0);
  f->SetSourceTimes(4, kT, kLocal);
  f->SetSyncState(FILE_SYNC_SCHEDULE);
  f->SetSchedule(SCHEDULE_DEL_SERVER);
  JOB j = Job(kChangeRevert, P(u"\\Docs\\both.txt"), 0, 0);
  EXPECT_EQ(mgr->ApplyChangeInfoRevert(j), 1);
  CMergeBase* back = At(P(u"\\Docs\\both.txt"));
  ASSERT_NE(back, nullptr);
  EXPECT_FALSE(back->ExistsIn(kLocal));
  EXPECT_TRUE(back->ExistsIn(kServer));
  EXPECT_EQ(back->GetSchedule(), SCHEDULE_DOWNLOAD);
}

// Gone from the disk and from the recycle bin, but the server's identity is
// known: the file comes back as a placeholder of the server's copy, read-only
// when the identity says the user may only read it.
TEST_F(ReloadTest, ARevertWithoutTheRecycleBinRecreatesAReadOnlyPlaceholder) {
  HybridModule::Instance().AddHybridProvider(kRoot);
  HybridModule::Instance().StartHybridProvider();
  CMergeFile* f = docs->AddSubFile(u"both.txt", 4, kT, kLog, u"", 0);
  f->SetSourceTimes(4, kT, kLocal);
  f->SetSourceTimes(4, kT, kServer);
  f->SetServerResourceKey(K("/Docs/both.txt"));
  f->UpdateFileExtraInfo(CMergeBase::kSideServer, [&](FILE_EXTRA_INFO_EX& r) {
    r.resourceKey = K("/Docs/both.txt");
    r.rights = 1;
  });
  f->SetSyncState(FILE_SYNC_SCHEDULE);
  f->SetSchedule(SCHEDULE_DEL_SERVER);
  JOB j = Job(kChangeRevert, P(u"\\Docs\\both.txt"), 0, 0);
  EXPECT_EQ(mgr->ApplyChangeInfoRevert(j), 1);
  const std::u16string path = Under(P(u"\\Docs\\both.txt"));
  ASSERT_TRUE(OnDisk(P(u"\\Docs\\both.txt")));
  uint32_t attributes = plat::GetFileAttributes(path);
  EXPECT_NE(attributes & plat::fattr::kReadOnly, 0u);
  plat::File h =
      plat::File::Open(path, 0, plat::fshare::kAll, plat::fdisp::kOpenExisting, plat::fflag::kBackupSemantics);
  ASSERT_TRUE(h);
  plat::cf::PlaceholderStandardInfo info{};
  uint32_t got = 0;
  const plat::cf::HResult hr =
      plat::cf::GetPlaceholderInfo(h, plat::cf::kPlaceholderInfoStandard, &info, sizeof info, &got);
  EXPECT_TRUE(!plat::cf::Failed(hr) || hr == plat::cf::kHrMoreData) << std::hex << hr;
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SUCCESS);
  EXPECT_EQ(At(P(u"\\Docs\\both.txt")), f);
}

// The revert after OneDrive setup never takes from the recycle bin: a file
// there stays there, and the file itself is read again from both sides.
TEST_F(ReloadTest, TheSetupRevertLeavesTheRecycleBinAloneAndReloadsTheFile) {
  Put(P(u"\\Docs\\both.txt"), "mine");
  JOB present = Job(kChangeRevertOneDriveSetup, P(u"\\Docs\\both.txt"), 0, 0);
  EXPECT_EQ(mgr->ApplyChangeInfoRevertForOneDriveSetup(present), 1);  // there: nothing to do
  EXPECT_EQ(At(P(u"\\Docs\\both.txt")), nullptr);
  CMergeFile* f = Logged(docs, P(u"\\Docs\\both.txt"));
  f->SetSourceTimes(4, kT, kServer);
  ASSERT_EQ(RecycleItem(Under(P(u"\\Docs\\both.txt"))), 0);
  JOB j = Job(kChangeRevertOneDriveSetup, P(u"\\Docs\\both.txt"), 0, 0);
  EXPECT_EQ(mgr->ApplyChangeInfoRevertForOneDriveSetup(j), 1);
  EXPECT_FALSE(OnDisk(P(u"\\Docs\\both.txt")));
  CMergeBase* back = At(P(u"\\Docs\\both.txt"));
  ASSERT_NE(back, nullptr);
  EXPECT_FALSE(back->ExistsIn(kLocal));
  EXPECT_EQ(back->GetSchedule(), SCHEDULE_DOWNLOAD);
}

// ---- the monitoring pass's server time query ----------------------------------------------

// A pass that ran a download (schedules 2, 5, 7, 9, 15) asks the server for
// its time at its end; one that only uploaded does not.
TEST_F(ReloadTest, APassThatDownloadedAsksTheServerForItsTime) {
  CMergeFile* f = docs->AddSubFile(u"s.txt", 6, kT, kServer, K("/Docs/s.txt"), 0);
  for (const SCHEDULE schedule : {SCHEDULE_UPLOAD, SCHEDULE_DOWNLOAD}) {
    SCOPED_TRACE(static_cast<int>(schedule));
    syncmgr_testing::SetMonitorPipeline(
        [&](CHVOSyncMgr*, JOB&) -> CMergeBase* {
          mgr->SetScheduleOf(f, schedule);
          return f;
        },
        [](CHVOSyncMgr*, CMergeBase*, bool) { return SYNC_RES_SUCCESS; });
    ASSERT_TRUE(server->ClearRequests());
    JOB j = Job(kChangeModified, P(u"\\Docs\\s.txt"), 0, 0);
    mgr->m_pJobQueue->Push(j);
    mgr->DoMonitoringSync();
    syncmgr_testing::SetMonitorPipeline(nullptr, nullptr);
    int asked = 0;
    for (const auto& r : server->Requests()) asked += r.route == "cmdGetServerTime";
    EXPECT_EQ(asked, schedule == SCHEDULE_DOWNLOAD ? 1 : 0);
  }
}

}  // namespace
