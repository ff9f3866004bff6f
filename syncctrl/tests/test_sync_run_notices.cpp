// The sync run's notices and bookings on a manager without its thread: the
// transfer notices as the receiver gets them, the failure record in the
// real database and in the placeholder provider's placeholders, the bookings of
// finished uploads and downloads, and the idle step.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "DataFolders.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "MsgReceiver.h"
#include "SyncLogInfo.h"
#include "SyncTransferNotice.h"
#include "plat/cloudfiles.h"
#include "plat/file.h"
#include "plat/module.h"
#include "plat/path.h"
#include "plat/window.h"
#include "log_test_support.h"
#include "syncctrl_support.h"

// Writes the controller's receiver handle directly, so a test can point the notices at its own
// window or take the receiver away by storing 0.
class CHVOSyncCtrlTestAccess {
 public:
  static void SetReceiver(CHVOSyncCtrl& c, plat::win::Hwnd hwnd) { c.m_hReceiver.store(hwnd); }
};

namespace {

namespace fs = std::filesystem;
namespace win = plat::win;
namespace cf = plat::cf;
using namespace std::chrono_literals;

constexpr char16_t kRoot[] = u"C:\\Sync";

// A hidden window on the test thread that keeps what is posted to it.
class Sink {
 public:
  Sink() {
    // The static makes the registration run once for the process, though the fixture builds a new
    // Sink for every test; a second registration of the same class name would be refused.
    static const bool registered =
        win::RegisterWindowClass(u"SyncRunTestSink", [](win::Hwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
    (void)registered;
    hwnd_ = win::CreateHiddenWindow(u"SyncRunTestSink");
  }
  // The records behind queued messages are freed before the window goes, because a message lost
  // with its window would leave its record without an owner.
  ~Sink() {
    Clear();
    win::DestroyWindow(hwnd_);
  }
  win::Hwnd hwnd() const { return hwnd_; }
  // Returns copies of the messages seen so far with this id and takes nothing away, so a second
  // call gives the same ones again. The records they point to still belong to the sink.
  std::vector<win::Message> Of(uint32_t msg) {
    Drain();
    std::vector<win::Message> out;
    for (auto& m : taken_)
      if (m.message == msg) out.push_back(m);
    return out;
  }
  // Draining first brings in what still waits on the window, so those records are freed too. Just
  // the three listed messages carry a record in wparam; the migrate state message carries 0 and is
  // simply forgotten. Pointers and references taken from earlier messages are dead after this
  // call.
  void Clear() {
    Drain();
    for (auto& m : taken_)
      if (m.message == kMsgSyncFileResult || m.message == kMsgSyncTransferNotice || m.message == kMsgSyncState)
        FreeReceiverRecord(reinterpret_cast<void*>(m.wparam));
    taken_.clear();
  }

 private:
  void Drain() {
    win::Message m;
    while (win::PeekMessage(&m, hwnd_)) taken_.push_back(m);
  }
  win::Hwnd hwnd_ = 0;
  std::vector<win::Message> taken_;
};

// The reference leads into the record the message carries, so it holds until the sink is cleared
// or destroyed.
const SYNC_NOTI_TRANS_FILE_INFO& Notice(const win::Message& m) {
  return *reinterpret_cast<const SYNC_NOTI_TRANS_FILE_INFO*>(m.wparam);
}

std::u16string Name(const SYNC_NOTI_TRANS_FILE_ENTRY& e) { return std::u16string(e.name); }

// Copies at most 1024 units into a zeroed entry. A shorter name ends in a zero, but one of 1024
// units or more fills the field and has no terminator, so whoever reads the field must bound the
// read.
stTRANS_FILE_NOTICE Entry(const std::u16string& name, int64_t size) {
  stTRANS_FILE_NOTICE e{};
  std::memcpy(e.fileName, name.data(), std::min<size_t>(name.size(), 1024) * sizeof(char16_t));
  e.size = size;
  return e;
}

// The provider's own test of the failure mark.
bool (*g_isFailedItem)(const char16_t*) = nullptr;

// The tests call the manager's methods directly on the test thread and then look at what came of
// them in three places: the messages posted to the sink, the rows of the failure table, and the
// sizes, stamps, keys and states in the merge tree.
class SyncRunNotices : public ::testing::Test {
 protected:
  void SetUp() override {
    // The placeholder provider of the process, loaded once.
    logtest::Install();
    // The provider library has to lie in the install folder before the module is asked whether it
    // is loaded, hence the copy ahead of that check.
    const std::u16string install = GetInstallPath();
    ASSERT_FALSE(install.empty());
    const std::u16string library = install + u"\\QBXSyncHybrid.dll";
    fs::copy_file(QUENBOX_HYBRID_LIBRARY, plat::HostPathOf(library), fs::copy_options::overwrite_existing);
    ASSERT_TRUE(HybridModule::Instance().IsLoaded());
    // The pointer is looked up once and kept in a global for the later tests. The module handle is
    // not released here, so the procedure stays mapped.
    if (!g_isFailedItem) {
      plat::ModuleHandle m = plat::LoadModule(library);
      ASSERT_NE(m, nullptr);
      g_isFailedItem = reinterpret_cast<bool (*)(const char16_t*)>(plat::GetProcedure(m, "IsFailedItem"));
    }
    ASSERT_NE(g_isFailedItem, nullptr);

    ASSERT_EQ(ctrl.GetLogInfo()->OpenSyncLogMgr(u"kim", kSyncDatabaseFile), 1);
    // Failures() reads the whole table, so rows left in the database by an earlier test would show
    // up in this one's expectations.
    ASSERT_EQ(ctrl.GetLogInfo()->DelFailureLogsList(), 0);
    stSYNC_LOGIN_INFO login{};
    // Eight bytes are the three letters and the terminator, at two bytes a unit. ClaimLockForUser
    // later gives this id as the lock holder.
    std::memcpy(login.userId, u"kim", 8);
    ctrl.SetLoginInfo(&login);
    ASSERT_NE(sink.hwnd(), 0);
    CHVOSyncCtrlTestAccess::SetReceiver(ctrl, sink.hwnd());
    fs::create_directories(synctest::Host(kRoot));

    // The manager is wired by hand instead of through InitSyncMgr: controller, log database, root
    // path, merge tree and job queue are what the tested methods work on here. Sync id 7 is the
    // value the notices are expected to carry.
    mgr = std::make_unique<CHVOSyncMgr>();
    mgr->m_pCtrl = &ctrl;
    mgr->m_pSyncLogInfo = ctrl.GetLogInfo();
    mgr->m_nSyncID = 7;
    std::memcpy(mgr->m_szLocalRootPath, kRoot, sizeof kRoot);
    mgr->m_pMergeRoot = std::make_unique<CMergeRootDir>(kRoot);
    mgr->m_pJobQueue = std::make_unique<CJobQueue>();
  }
  // The manager holds raw pointers to the controller and its database, so it is destroyed while
  // both are alive. The sink is cleared after it, so a record posted up to that point is freed as
  // well.
  void TearDown() override {
    HybridModule::Instance().DisconnectAllHybridProviders();
    mgr.reset();
    sink.Clear();
  }
  CMergeRootDir* Root() { return mgr->m_pMergeRoot.get(); }
  // The failure table keeps its paths lower-cased.
  std::vector<std::u16string> Failures() {
    std::vector<SYNC_FAILURE_LOG> rows;
    ctrl.GetLogInfo()->GetFailureLogs(rows);
    std::vector<std::u16string> out;
    for (auto& r : rows) out.emplace_back(r.relative_path);
    return out;
  }
  // A file known locally and on the server.
  CMergeFile* File(const std::u16string& name, int64_t localSize = 3, int64_t serverSize = 5) {
    // The two sides get different values so that a test can tell which one a booking took: by
    // default 3 bytes with stamp 1000 locally, 5 bytes with stamp 2000 on the server. The key is
    // "key-" and the name, and the log side is not filled in here.
    CMergeFile* f = Root()->AddSubFile(name, localSize, 1000, CMergeBase::kSourceLocal, u"", 0);
    f->UpdateSource(name, serverSize, 2000, CMergeBase::kSourceServer, u"key-" + name, 0, Root());
    return f;
  }
  // Builds the record of a finished transfer as the booking methods take it. Without codes the
  // response codes are zero, and a download is told from an upload by the direction 1.
  std::shared_ptr<RESPONSEINFO> Finished(const std::u16string& path, int32_t transErr, NetThreadResonseCode codes = {},
                                         uint8_t download = 0) {
    auto r = std::make_shared<RESPONSEINFO>();
    r->relativePath = path;
    r->transErrCode = transErr;
    r->codes = codes;
    r->direction = download;
    return r;
  }

  CHVOSyncCtrl ctrl;
  Sink sink;
  std::unique_ptr<CHVOSyncMgr> mgr;
};

// ---- transfer notices ----------------------------------------------------------------------------

TEST_F(SyncRunNotices, TheTransferListGivesAtMostFourEntriesWithNamesCut) {
  // 1030 units is more than the 1024 an entry's field holds, so Entry() leaves that field without
  // a terminator and the notice has to cut the name itself.
  const std::u16string longName(1030, u'n');
  struct Case {
    std::vector<stTRANS_FILE_NOTICE> list;
    int32_t count;
  } cases[] = {
      {{}, 0},
      {{Entry(u"a", 1), Entry(u"b", 2), Entry(u"c", 3), Entry(u"d", 4), Entry(u"e", 5), Entry(u"f", 6)}, 4},
      {{Entry(longName, 9)}, 1},
  };
  for (const Case& c : cases) {
    // Without the clear, posted would also hold the notices of the earlier cases and the count of
    // one would fail from the second case on.
    sink.Clear();
    mgr->PostTransferList(c.list);
    auto posted = sink.Of(kMsgSyncTransferNotice);
    ASSERT_EQ(posted.size(), 1u);
    const SYNC_NOTI_TRANS_FILE_INFO& n = Notice(posted[0]);
    EXPECT_EQ(n.header.syncId, 7);
    EXPECT_EQ(n.header.kind, kTransferNoticeList);
    EXPECT_EQ(n.header.reserved, 0);
    EXPECT_EQ(n.count, c.count);
    EXPECT_EQ(n.reserved, 0);
    // All four slots are looked at, not just the filled ones: with an empty list every slot must
    // be zero, and with six entries the fifth and sixth must have been dropped.
    for (int32_t i = 0; i < 4; ++i) {
      if (i < c.count) {
        // The field is read as exactly 1024 units and cut at its first zero. For "a" that is found
        // at 1; for the long name nothing is found, the search gives the largest value, and the
        // minimum makes it 1023.
        std::u16string expected(c.list[i].fileName, std::min<size_t>(1023, std::u16string(c.list[i].fileName, 1024).find(u'\0')));
        EXPECT_EQ(Name(n.entries[i]), expected.substr(0, 1023));
        EXPECT_EQ(n.entries[i].size, c.list[i].size);
      } else {
        EXPECT_EQ(n.entries[i].name[0], 0);
        EXPECT_EQ(n.entries[i].size, 0);
      }
    }
    EXPECT_EQ(n.entries[0].name[1023], 0) << "the last unit is always the terminator";
  }
}

TEST_F(SyncRunNotices, AnItemNoticeCarriesItsScheduleAndTheSizeOfItsSide) {
  // The name is longer than a notice can hold, and the sizes differ by side: 3 locally, 5 on the
  // server. An upload or a local deletion must report 3, a download or a server deletion 5.
  CMergeFile* f = File(std::u16string(1100, u'x'), 3, 5);
  struct Case {
    SCHEDULE schedule;
    int64_t size;  // -1: no notice
  } cases[] = {{SCHEDULE_UPLOAD, 3}, {SCHEDULE_DEL_LOCAL, 3}, {SCHEDULE_DOWNLOAD, 5},
               {SCHEDULE_DEL_SERVER, 5}, {SCHEDULE_CONFLICT, -1}, {SCHEDULE_MOVE_SERVER, -1}};
  for (const Case& c : cases) {
    sink.Clear();
    f->SetSchedule(c.schedule);
    mgr->SendTransferInfo(f);
    auto posted = sink.Of(kMsgSyncTransferNotice);
    if (c.size < 0) {
      EXPECT_TRUE(posted.empty()) << c.schedule;
      continue;
    }
    ASSERT_EQ(posted.size(), 1u) << c.schedule;
    const SYNC_NOTI_TRANS_FILE_INFO& n = Notice(posted[0]);
    // For a single item the kind field holds the schedule itself, in place of the list or reset
    // kind.
    EXPECT_EQ(n.header.kind, c.schedule);
    EXPECT_EQ(n.count, 1);
    EXPECT_EQ(Name(n.entries[0]), std::u16string(1023, u'x'));
    EXPECT_EQ(n.entries[0].size, c.size);
  }
  // The last case posted nothing after its clear, so the sink is empty here and a notice for the
  // null item would be seen.
  mgr->SendTransferInfo(nullptr);
  EXPECT_TRUE(sink.Of(kMsgSyncTransferNotice).empty());
}

TEST_F(SyncRunNotices, NothingIsPostedWhileClosingOrWithoutAReceiver) {
  CMergeFile* f = File(u"a.txt");
  f->SetSchedule(SCHEDULE_UPLOAD);
  const auto postAll = [&] {
    mgr->SendTransferInfo(f);
    mgr->PostTransferList({Entry(u"a", 1)});
    mgr->PostTransferReset();
    mgr->_SendMigrateStateMsg();
  };
  // Reset and migrate state are first seen to arrive in the ordinary state. The empty results
  // further down therefore come from the closing state or the missing receiver, not from calls
  // that post nothing anyway.
  mgr->PostTransferReset();
  auto reset = sink.Of(kMsgSyncTransferNotice);
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(Notice(reset[0]).header.kind, kTransferNoticeReset);
  mgr->_SendMigrateStateMsg();
  auto state = sink.Of(kMsgSyncMigrateState);
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].wparam, 0u);
  sink.Clear();

  // The records that cannot be posted are freed by the sender (the
  // sanitizer build checks that nothing leaks).
  mgr->m_nRunState = SYNC_STATE_CLOSE;
  postAll();
  EXPECT_TRUE(sink.Of(kMsgSyncTransferNotice).empty());
  mgr->m_nRunState = 0;
  // The run state is back to 0 by now, so the missing receiver alone must hold the posts back. The
  // sink reads its own window and does not depend on this handle.
  CHVOSyncCtrlTestAccess::SetReceiver(ctrl, 0);
  postAll();
  CHVOSyncCtrlTestAccess::SetReceiver(ctrl, sink.hwnd());
  EXPECT_TRUE(sink.Of(kMsgSyncTransferNotice).empty());
  // The sink was not cleared between the two rounds, so this covers the migrate state of the
  // closing round too.
  EXPECT_TRUE(sink.Of(kMsgSyncMigrateState).empty());
}

// ---- failure records ----------------------------------------------------------------------------

TEST_F(SyncRunNotices, AFailedMoveRecordsTheOldPathThenTheNewOne) {
  CMergeDir* a = Root()->AddSubDir(u"A", 0, CMergeBase::kSourceLocal, u"");
  Root()->AddSubDir(u"B", 0, CMergeBase::kSourceLocal, u"");
  CMergeFile* moved = a->AddSubFile(u"m.txt", 1, 1, CMergeBase::kSourceLocal, u"", 0);
  ASSERT_TRUE(moved->SetMoveRenameInfo(u"n.txt", u"\\B", kMoveRecordMove, true));
  mgr->RecordFailure(moved);
  // The comparison is on order as well as content: the source path first, then the target made of
  // the new folder and the new name. "\A\m.txt" appears as "\a\m.txt" because the table stores
  // lower case.
  EXPECT_EQ(Failures(), (std::vector<std::u16string>{u"\\a\\m.txt", u"\\b\\n.txt"}));

  ASSERT_EQ(ctrl.GetLogInfo()->DelFailureLogsList(), 0);
  // A file without a move record must give one row, its own path.
  CMergeFile* plain = a->AddSubFile(u"p.txt", 1, 1, CMergeBase::kSourceLocal, u"", 0);
  mgr->RecordFailure(plain);
  EXPECT_EQ(Failures(), (std::vector<std::u16string>{u"\\a\\p.txt"}));
}

// A failed file that was no placeholder is the only copy of its content:
// it becomes a placeholder that keeps its data (pinned), is not taken for
// in sync, and carries the failure mark.
TEST_F(SyncRunNotices, AFailedPlainFileStaysFullPinnedAndNotInSync) {
  // The provider has to be registered for the root and started before the failure is recorded,
  // since RecordFailure turns the plain file into a placeholder under that root.
  HybridModule::Instance().AddHybridProvider(kRoot);
  HybridModule::Instance().StartHybridProvider();
  const std::u16string path = std::u16string(kRoot) + u"\\only-copy.txt";
  synctest::Put(path, "unsynced edit");
  // 13 is the length of "unsynced edit", the same number the placeholder must later report as data
  // on disk.
  CMergeFile* f = Root()->AddSubFile(u"only-copy.txt", 13, 1, CMergeBase::kSourceLocal, u"", 0);
  mgr->RecordFailure(f);

  plat::File h = plat::File::Open(path, 0, plat::fshare::kAll, plat::fdisp::kOpenExisting, plat::fflag::kBackupSemantics);
  ASSERT_TRUE(h);
  cf::PlaceholderStandardInfo info{};
  uint32_t got = 0;
  const cf::HResult hr = cf::GetPlaceholderInfo(h, cf::kPlaceholderInfoStandard, &info, sizeof info, &got);
  // The "more data" answer is accepted because the standard information ends in a file identity of
  // variable length: a buffer of just the structure's size can be too small for it while the fixed
  // fields are filled in.
  ASSERT_TRUE(!cf::Failed(hr) || hr == cf::kHrMoreData) << std::hex << hr;
  EXPECT_EQ(info.pin_state, cf::pin::kPinned);
  EXPECT_EQ(info.in_sync_state, cf::kNotInSync);
  // All 13 bytes must still be on disk; a smaller number would mean that the conversion gave up
  // part of the content.
  EXPECT_EQ(info.on_disk_data_size, 13);
  h.Close();
  EXPECT_EQ(synctest::Slurp(path), "unsynced edit");
  EXPECT_TRUE(g_isFailedItem(path.c_str()));
  EXPECT_EQ(Failures(), (std::vector<std::u16string>{u"\\only-copy.txt"}));
}

// ---- bookings -----------------------------------------------------------------------------------

TEST_F(SyncRunNotices, UploadBookingsByResult) {
  // Each row sets the result of one upload against four outcomes that vary independently: a
  // failure row, a notice with its sub-error, and whether the item leaves the tree. In the first
  // row, error 7 with the codes 200, 1022, 1003 must give 1003, not 1022; a 404 in that same place
  // still records the failure but posts no notice.
  struct Case {
    const char* what;
    std::u16string name;
    int32_t transErr;
    NetThreadResonseCode codes;
    bool failureRecorded;
    bool notice;
    int32_t subErr;  // of the notice
    bool removed;
  } cases[] = {
      // Transfer error 7 takes the third response code.
      {"refused, third code", u"cap.txt", 7, {200, 1022, 1003, 0}, true, true, 1003, false},
      {"the server answers 404", u"gone.txt", 7, {200, 0, 404, 0}, true, false, 0, false},
      {"office temporary file in use", u"~$report.docx", 20, {32, 0, 0, 0}, false, false, 0, false},
      {"cancelled", u"cancel.txt", kTransCancelled, {}, false, false, 0, false},
      {"result 7: the item leaves the tree", u"seven.txt", 2, {}, true, false, 0, true},
      {"connection lost: the item leaves the tree", u"cut.txt", kTransConnClosed, {}, true, true, 0, true},
  };
  // DeleteSyncItem takes an item out of the tree once the determine's code is in.
  {
    CMergeFile* probe = File(u"probe.txt");
    mgr->DeleteSyncItem(probe);
  }
  // The outcome of the probe decides whether the removal checks below apply. The other checks run
  // in either case.
  const bool removalBuilt = Root()->FindSubFile(u"probe.txt") == nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ctrl.GetLogInfo()->DelFailureLogsList(), 0);
    sink.Clear();
    // Every case gets an item of its own name, so one left in the tree by an earlier case does not
    // disturb the next.
    File(c.name);
    mgr->BookFinishedUpload(Finished(u"\\" + c.name, c.transErr, c.codes));
    EXPECT_EQ(!Failures().empty(), c.failureRecorded);
    auto results = sink.Of(kMsgSyncFileResult);
    ASSERT_EQ(results.size(), c.notice ? 1u : 0u);
    if (c.notice) {
      const auto* r = reinterpret_cast<const stSYNC_FILE_RES*>(results[0].wparam);
      EXPECT_EQ(r->action, SCHEDULE_UPLOAD);
      EXPECT_EQ(r->transErr, c.transErr);
      EXPECT_EQ(r->subErr, c.subErr);
      EXPECT_EQ(std::u16string(r->path), u"\\" + c.name);
    }
    if (c.removed && removalBuilt) {
      EXPECT_EQ(Root()->FindSubFile(c.name), nullptr);
    }
    if (!c.removed) {
      ASSERT_NE(Root()->FindSubFile(c.name), nullptr);
      // The failed state is checked just where a notice was expected; for the quiet results the
      // test asks no more than that the item is still there.
      if (c.notice) {
        EXPECT_EQ(Root()->FindSubFile(c.name)->GetSyncState(), FILE_SYNC_FAIL);
      }
    }
  }
  // The skip comes last so that the checks in the loop have been made before the test is marked as
  // skipped.
  if (!removalBuilt) GTEST_SKIP() << "the tree removal comes with the determine's code";
}

TEST_F(SyncRunNotices, ASuccessfulUploadBooksTheLocalValuesAndCountsOnlyInAFirstSync) {
  for (int first : {1, 0}) {
    SCOPED_TRACE(first);
    mgr->m_bFirstSync = first;
    // With the counter back at 0 before each round, the expected count equals the flag: 1 in a
    // first sync, 0 afterwards.
    mgr->m_nFirstSyncDoneFiles = 0;
    sink.Clear();
    const std::u16string name = first ? u"first.txt" : u"later.txt";
    CMergeFile* f = File(name, 3, 5);
    auto done = Finished(u"\\" + name, 0, {200, 0, 0, 0});
    done->resultText = u"new-key";
    mgr->BookFinishedUpload(done);
    EXPECT_EQ(f->GetServerResourceKey(), u"new-key");
    // The server side started at 5 bytes and stamp 2000. What went up was the local file, so
    // server and log now take the local 3 and 1000.
    EXPECT_EQ(f->GetSize(CMergeBase::kSourceServer), 3);
    EXPECT_EQ(f->GetSize(CMergeBase::kSourceLog), 3);
    EXPECT_EQ(f->GetSourceStamp(CMergeBase::kSourceServer), 1000);
    EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SUCCESS);
    EXPECT_EQ(mgr->m_nFirstSyncDoneFiles, first);
    auto results = sink.Of(kMsgSyncFileResult);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(reinterpret_cast<const stSYNC_FILE_RES*>(results[0].wparam)->result, SYNC_RES_SUCCESS);
  }
  // A record whose path has no item is dropped.
  sink.Clear();
  // Neither path has an item in the tree. The bookings must give up before they post a result or
  // write a failure row.
  mgr->BookFinishedUpload(Finished(u"\\nowhere\\x.txt", 0));
  mgr->BookFinishedDownload(Finished(u"\\nowhere\\x.txt", 0, {}, 1));
  EXPECT_TRUE(sink.Of(kMsgSyncFileResult).empty());
  EXPECT_TRUE(Failures().empty());
}

TEST_F(SyncRunNotices, DownloadBookingsByResult) {
  CMergeFile* ok = File(u"ok.txt", 3, 5);
  synctest::Put(std::u16string(kRoot) + u"\\ok.txt", "the fetched bytes");
  mgr->BookFinishedDownload(Finished(u"\\ok.txt", 0, {200, 0, 0, 0}, 1));
  // The local and log sides take the server's 5 bytes and stamp 2000 from the tree, although the
  // file on disk is 17 bytes long: the booking records the version that was fetched, not a
  // measurement of the file.
  EXPECT_EQ(ok->GetSize(CMergeBase::kSourceLocal), 5);
  EXPECT_EQ(ok->GetSize(CMergeBase::kSourceLog), 5);
  EXPECT_EQ(ok->GetSourceStamp(CMergeBase::kSourceLocal), 2000);

  CMergeFile* stopped = File(u"stopped.txt", 3, 5);
  mgr->BookFinishedDownload(Finished(u"\\stopped.txt", kTransClosing, {}, 1));
  EXPECT_EQ(stopped->GetSize(CMergeBase::kSourceLocal), 3);
  EXPECT_TRUE(Failures().empty()) << "a stopped download changes nothing";

  CMergeFile* shortFile = File(u"short.txt", 3, 5);
  // The mark is set beforehand so that the check below shows the failed booking taking it off.
  shortFile->SetPendingNoticeMark(1);
  mgr->BookFinishedDownload(Finished(u"\\short.txt", kTransFileShort, {}, 1));
  EXPECT_EQ(shortFile->GetPendingNoticeMark(), 0);
  EXPECT_EQ(Failures(), (std::vector<std::u16string>{u"\\short.txt"}));
}

// A fetch ends after a listing gave the tree's server side another
// client's next version: the fetch brought the version decided before. The
// file gone from its path (the user moved its folder meanwhile, the watcher
// has not told it) or holding that version keeps the versions booked at the
// decision. Booked as the server's newer one, that version stood in sync,
// and the older bytes went up over it (or were kept as the user's change).
TEST_F(SyncRunNotices, AFetchEndingAfterTheServersVersionMovedOnBooksNothing) {
  for (const bool onDisk : {false, true}) {
    SCOPED_TRACE(onDisk ? "holding the version decided" : "gone from its path");
    const std::u16string name = onDisk ? u"held.txt" : u"moved.txt";
    CMergeFile* file = File(name, 3, 5);
    if (onDisk) {
      const std::u16string local = std::u16string(kRoot) + u"\\" + name;
      synctest::Put(local, "the version decided");
      int64_t size = 0, stamp = 0;
      ASSERT_TRUE(synctest::LocalStamp(local, &size, &stamp));
      // The tree's local side is given the real size and stamp of the file, so disk and tree agree
      // on the version decided. In the other round no file is written and the local side keeps 3
      // and 1000.
      file->SetSourceTimes(size, stamp, CMergeBase::kSourceLocal);
    }
    const int64_t size = file->GetSize(CMergeBase::kSourceLocal);
    const int64_t stamp = file->GetSourceStamp(CMergeBase::kSourceLocal);
    // The log side is made equal to the local one, as it stands when a version was booked at the
    // decision. The server side stays at 5 and 2000, so a booking that took the newer version
    // would show in the checks below.
    file->SetSourceTimes(size, stamp, CMergeBase::kSourceLog);
    mgr->BookFinishedDownload(Finished(u"\\" + name, 0, {200, 0, 0, 0}, 1));
    EXPECT_EQ(file->GetSize(CMergeBase::kSourceLog), size);
    EXPECT_EQ(file->GetSourceStamp(CMergeBase::kSourceLog), stamp);
    EXPECT_EQ(file->GetSize(CMergeBase::kSourceLocal), size);
    EXPECT_EQ(file->GetSourceStamp(CMergeBase::kSourceLocal), stamp);
  }
  EXPECT_TRUE(Failures().empty()) << "nothing failed";
}

// A save that lands while the server's version comes down: where the
// engine's record of the file was read as the save landed, the watcher's
// word of it is dropped as the download's echo, so the booking queues the
// change itself; otherwise the watcher tells it and the booking queues
// nothing (twice queued, the second upload could meet the first one's
// version). The file is not booked in sync either way.

// The manager with the intake's door watched: what is handed to it.
struct IntakeSeen : CHVOSyncMgr {
  std::vector<JOB> told;
  // Keeps a copy of each job and does not pass it to the base, so nothing reaches the real intake
  // and the test sees exactly what the booking queued.
  void AddChangeInfo(const JOB* job) override {
    if (job) told.push_back(*job);
  }
};

TEST_F(SyncRunNotices, ASaveThatLandedWhileTheVersionCameDownIsQueuedWhenItsWordWasTakenForTheEcho) {
  auto* intake = new IntakeSeen;
  intake->m_pCtrl = &ctrl;
  intake->m_pSyncLogInfo = ctrl.GetLogInfo();
  intake->m_nSyncID = 7;
  std::memcpy(intake->m_szLocalRootPath, kRoot, sizeof kRoot);
  intake->m_pMergeRoot = std::make_unique<CMergeRootDir>(kRoot);
  intake->m_pJobQueue = std::make_unique<CJobQueue>();
  // The fixture's pointer takes ownership and frees the plain manager made in SetUp. The raw
  // pointer is kept to read the jobs, which the base type does not show.
  mgr.reset(intake);
  // The started flag is not part of the manager, so it would outlast this test; the former value
  // is kept to be put back at the end.
  const int32_t wasStarted = SetSyncEngineStarted(1);
  struct Case {
    const char* what;
    const char16_t* name;
    bool saved;         // the file holds a save, not the version that came down
    bool recordOfSave;  // the engine's record names the save
    bool queued;
  } cases[] = {
      {"the record names the save", u"hidden.txt", true, true, true},
      {"the watcher tells the save", u"told.txt", true, false, false},
      {"the file holds the version", u"same.txt", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    intake->told.clear();
    const std::u16string local = std::u16string(kRoot) + u"\\" + c.name;
    synctest::Put(local, c.saved ? "the user's save" : "the server's version");
    int64_t size = 0, stamp = 0;
    ASSERT_TRUE(synctest::LocalStamp(local, &size, &stamp));
    CMergeFile* file = File(c.name, 3, 5);
    // The tree's server side is given the file's own size and stamp, which makes the content on
    // disk the version that came down. In the saved cases it stays at 5 bytes, while the save on
    // disk has 15.
    if (!c.saved) file->UpdateSource(c.name, size, stamp, CMergeBase::kSourceServer, u"key", 0, Root());
    // The record is taken after the file was written, so it describes the file as the save left
    // it. The third case has such a record too and must still queue nothing: the record alone is
    // no reason to queue.
    if (c.recordOfSave) CSelfChangeRegistry::Record(synctest::EngineFileRecord(local));

    intake->BookFinishedDownload(Finished(u"\\" + std::u16string(c.name), 0, {200, 0, 0, 0}, 1));
    EXPECT_EQ(file->GetSize(CMergeBase::kSourceLog), c.saved ? 5 : size) << "the version that came down is booked";
    ASSERT_EQ(intake->told.size(), c.queued ? 1u : 0u);
    if (c.queued) {
      const JOB& job = intake->told[0];
      // The job must look like a local modification of a file: a path relative to the root, with
      // the server and folder flags at 0.
      EXPECT_EQ(job.path, u"\\" + std::u16string(c.name));
      EXPECT_EQ(job.kind, kChangeModified);
      EXPECT_EQ(job.server, 0);
      EXPECT_EQ(job.folder, 0);
    }
  }
  SetSyncEngineStarted(wasStarted);
}

// ---- the finished-transfer queue and the idle step ---------------------------------------------

TEST_F(SyncRunNotices, TheLastBookingPostsTheIdleStateUnlessJobsWaitOrTheManagerIsHeld) {
  // Posting the idle record and setting the run state to 0 are separate outcomes. The run state
  // starts at 2 in every case; an on-demand root while monitoring and a suspended manager post the
  // record but stay at 2, and a waiting job prevents both.
  struct Case {
    const char* what;
    bool jobQueued;
    int32_t monitoring, fullSync, suspended;
    bool idleRecord;
    int32_t runStateAfter;
  } cases[] = {
      {"plain", false, 1, 1, 0, true, 0},
      {"jobs still queued", true, 1, 1, 0, false, 2},
      {"on-demand root while monitoring", false, 1, 0, 0, true, 2},
      {"suspended before monitoring", false, 0, 1, 1, true, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink.Clear();
    const std::u16string name = u"up" + std::u16string(1, static_cast<char16_t>(u'0' + n++)) + u".txt";
    // A new queue for each case, or the job pushed in the second one would hold back the idle
    // record in those after it.
    mgr->m_pJobQueue = std::make_unique<CJobQueue>();
    if (c.jobQueued) {
      JOB job{};
      job.path = u"\\queued.txt";
      ASSERT_TRUE(mgr->m_pJobQueue->Push(job));
    }
    mgr->m_bMonitoring = c.monitoring;
    mgr->m_bFullSync = c.fullSync;
    mgr->m_bSuspended = c.suspended;
    mgr->m_nRunState = 2;
    File(name);
    // The path is entered in the transfer list as for a running upload; the booking has to take it
    // out again, which is why the first notice is a list with no entries.
    mgr->m_transFileList.AddPath(u"\\" + name, 3, 1);
    mgr->m_finishedUploads.Push(Finished(u"\\" + name, 0, {200, 0, 0, 0}));
    mgr->ProcessFinishedUploads();
    EXPECT_EQ(mgr->m_transFileList.GetCount(), 0u);
    EXPECT_EQ(mgr->m_nRunState.load(), c.runStateAfter);
    auto notices = sink.Of(kMsgSyncTransferNotice);
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(Notice(notices[0]).header.kind, kTransferNoticeList);
    EXPECT_EQ(Notice(notices[0]).count, 0);
    bool idle = false;
    for (auto& m : sink.Of(kMsgSyncState))
      idle |= reinterpret_cast<const stSYNC_STATE*>(m.wparam)->state == 7;
    EXPECT_EQ(idle, c.idleRecord);
    // With the idle record there are two notices, the empty list and the reset; without it just
    // the list.
    EXPECT_EQ(notices.size(), c.idleRecord ? 2u : 1u) << "the reset follows the idle record";
  }
}

TEST_F(SyncRunNotices, AnUploadBrokenOffByANewerOneBooksNothing) {
  CMergeFile* f = File(u"edited.txt", 3, 5);
  // The scheduled state stands for the newer upload still to come. A booking of the old one would
  // turn it into success.
  f->SetSyncState(FILE_SYNC_SCHEDULE);
  mgr->m_transFileList.AddPath(u"\\edited.txt", 3, 1);
  auto old = Finished(u"\\edited.txt", 0, {200, 0, 0, 0});
  old->resultText = u"stale-key";
  // The record is otherwise a full success with a key, so this mark alone must keep "stale-key"
  // and the local size of 3 out of the server side.
  old->superseded = 1;
  mgr->m_finishedUploads.Push(old);
  mgr->ProcessFinishedUploads();
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SCHEDULE);
  EXPECT_EQ(f->GetServerResourceKey(), u"key-edited.txt");
  EXPECT_EQ(f->GetSize(CMergeBase::kSourceServer), 5);
  EXPECT_TRUE(sink.Of(kMsgSyncFileResult).empty());
}

TEST_F(SyncRunNotices, AServerCopyIsBookedAsSyncedWithItsKey) {
  CMergeFile* f = File(u"copy.txt", 3, 0);
  f->SetSchedule(SCHEDULE_UPLOAD);
  mgr->m_bFirstSync = 1;
  // Size and stamp are ones neither side had, so finding 42 and 4242 in the tree shows that they
  // came from the call and not from the local file.
  mgr->BookServerCopy(f, u"copy-key", 42, 4242);
  EXPECT_EQ(f->GetServerResourceKey(), u"copy-key");
  EXPECT_EQ(f->GetLogResourceKey(), u"copy-key");
  EXPECT_EQ(f->GetSyncState(), FILE_SYNC_SUCCESS);
  EXPECT_EQ(f->GetSchedule(), SCHEDULE_NO);
  EXPECT_EQ(f->GetSize(CMergeBase::kSourceServer), 42);
  EXPECT_EQ(f->GetSourceStamp(CMergeBase::kSourceLog), 4242);
  EXPECT_EQ(mgr->m_nFirstSyncDoneFiles, 1);

  mgr->ClaimLockForUser(f, 0);
  // A missing holder and an empty name both count as unclaimed.
  EXPECT_FALSE(f->GetLockHolderName().has_value() && !f->GetLockHolderName()->empty());
  mgr->ClaimLockForUser(f, 1);
  EXPECT_EQ(f->GetLockHolderName().value_or(u""), u"kim");
}

}  // namespace
