// The sync run's hot paths on a real sync database, each beside a
// reference of the same run:
// - 100,000 transfer-list notices (four entries each) posted to a receiver
//   window and drained, beside plain PostMessage of the same records;
// - 10,000 finished uploads booked (one transaction), beside the SQLite
//   upserts those bookings cause (the rows of the file and its folders), in one
//   transaction;
// - the merge loop over 10,000 and 100,000 popped jobs with a no-op action
//   (paths without an item), beside the dispatcher's pops alone;
// - an idle monitoring root for 60 s: the wake-ups of its sync thread.
//
//   build/bench/bench_syncctrl_run
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "MsgReceiver.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "SyncTransferNotice.h"
#include "TextConvert.h"
#include "bench_machine.h"
#include "plat/file.h"
#include "plat/utf.h"
#include "plat/window.h"

// Puts the window handle straight into the controller's receiver field, which lets Receiver below
// wire up a controller without any login or start. It stands outside the unnamed namespace, where
// the same name would denote a different class.
class CHVOSyncCtrlTestAccess {
 public:
  static void SetReceiver(CHVOSyncCtrl& c, plat::win::Hwnd hwnd) { c.m_hReceiver.store(hwnd); }
};

namespace {

constexpr char16_t kRoot[] = u"C:\\Sync";

std::u16string Num(int64_t i) { return plat::Utf8To16(std::to_string(i)); }

// Opens the database and registers the root on the first call; later calls return the same object.
// The benchmarks call it before their loops so that this setup is not timed.
CSyncLogInfo& Db() {
  static CSyncLogInfo* db = [] {
    benchmachine::Prepare();
    // Never deleted, so the pointer handed to the configuration singleton stays valid until the
    // process ends, whatever the order of static destruction.
    auto* d = new CSyncLogInfo;
    d->OpenSyncLogMgr(u"bench", u"\\PLVSyncLog_new.db");
    d->SetSyncConfig(kRoot);
    CSyncConfigManager::Instance().SetSyncLogInfo(d);
    stSYNC_SETTING whole{};
    BoundedCopy(whole.localRootPath, 1024, kRoot);
    whole.selectType = 1;
    CSyncConfigManager::Instance().ReUpdateSyncConfig(&whole);
    return d;
  }();
  return *db;
}

// A receiver window on this thread and a controller that names it.
struct Receiver {
  Receiver() {
    // The window procedure does nothing, because Drain takes the messages off the queue itself and
    // never dispatches them.
    plat::win::RegisterWindowClass(u"RunBenchSink", [](plat::win::Hwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t {
      return 0;
    });
    hwnd = plat::win::CreateHiddenWindow(u"RunBenchSink");
    CHVOSyncCtrlTestAccess::SetReceiver(ctrl, hwnd);
  }
  // Records in messages still queued are not freed here, so the benchmarks drain before the
  // receiver goes away.
  ~Receiver() { plat::win::DestroyWindow(hwnd); }
  // Empties the window's queue. Each message carries its record in wparam and the receiving side
  // owns it, so it is freed here; a message with a zero wparam is simply dropped.
  void Drain() {
    plat::win::Message m;
    while (plat::win::PeekMessage(&m, hwnd))
      if (m.wparam) FreeReceiverRecord(reinterpret_cast<void*>(m.wparam));
  }
  CHVOSyncCtrl ctrl;
  plat::win::Hwnd hwnd = 0;
};

// Makes a manager with an empty tree and its fields set by hand, without starting a run. The
// controller and the database are borrowed and must outlive it; the controller may be null, as in
// the booking and merge loop benchmarks.
std::unique_ptr<CHVOSyncMgr> Manager(CHVOSyncCtrl* ctrl) {
  auto mgr = std::make_unique<CHVOSyncMgr>();
  mgr->m_pCtrl = ctrl;
  mgr->m_pSyncLogInfo = &Db();
  mgr->m_nSyncID = 1;
  mgr->m_pMergeRoot = std::make_unique<CMergeRootDir>(kRoot);
  // sizeof counts the terminator too: 8 characters, 16 bytes.
  std::memcpy(mgr->m_szLocalRootPath, kRoot, sizeof kRoot);
  return mgr;
}

// ---- transfer notices ----------------------------------------------------------------------------

constexpr int kNotices = 100000;
// Keeps the queue short: draining happens at i = 999, 1,999 and so on, 100 times per iteration.
// The last one falls on i = 99,999, so the drain after the loop only matters if the two counts
// stop dividing evenly.
constexpr int kDrainEvery = 1000;

// The entries start zeroed, so each name is terminated although only its characters are copied.
// The sizes are 0, 1000, 2000 and 3000.
std::vector<stTRANS_FILE_NOTICE> FourEntries() {
  std::vector<stTRANS_FILE_NOTICE> list(4);
  for (int i = 0; i < 4; ++i) {
    const std::u16string name = u"a fairly ordinary file name " + Num(i) + u".docx";
    std::memcpy(list[i].fileName, name.data(), name.size() * sizeof(char16_t));
    list[i].size = 1000 * i;
  }
  return list;
}

void BM_TransferNotices100k(benchmark::State& state) {
  Db();
  Receiver receiver;
  auto mgr = Manager(&receiver.ctrl);
  const std::vector<stTRANS_FILE_NOTICE> list = FourEntries();
  for (auto _ : state) {
    for (int i = 0; i < kNotices; ++i) {
      mgr->PostTransferList(list);
      if (i % kDrainEvery == kDrainEvery - 1) receiver.Drain();
    }
    receiver.Drain();
  }
  // The manager is destroyed before the receiver, and clearing the pointer first leaves its
  // destructor no controller to call.
  mgr->m_pCtrl = nullptr;
  // Counts notices, not their entries: three iterations make 300,000 items.
  state.SetItemsProcessed(state.iterations() * kNotices);
}
BENCHMARK(BM_TransferNotices100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// Does by hand what a notice needs at the least: allocate a record, fill in four entries, post it.
// The drain rhythm is the same as in the measured benchmark, so the difference is the manager's
// own share.
void BM_ReferencePostMessageNotices100k(benchmark::State& state) {
  Db();
  Receiver receiver;
  const std::vector<stTRANS_FILE_NOTICE> list = FourEntries();
  for (auto _ : state) {
    for (int i = 0; i < kNotices; ++i) {
      // Has to come from NewReceiverRecord, because Drain hands it to FreeReceiverRecord. Once
      // posted, the record belongs to the message.
      auto* r = static_cast<SYNC_NOTI_TRANS_FILE_INFO*>(NewReceiverRecord(sizeof(SYNC_NOTI_TRANS_FILE_INFO)));
      r->header.syncId = 1;
      r->header.kind = kTransferNoticeList;
      for (int e = 0; e < 4; ++e) {
        // Copies the whole destination array, terminator included, so the source field must be at
        // least as long.
        std::memcpy(r->entries[e].name, list[e].fileName, sizeof r->entries[e].name);
        r->entries[e].size = list[e].size;
      }
      r->count = 4;
      plat::win::PostMessage(receiver.hwnd, kMsgSyncTransferNotice, reinterpret_cast<uintptr_t>(r), 0);
      if (i % kDrainEvery == kDrainEvery - 1) receiver.Drain();
    }
    receiver.Drain();
  }
  state.SetItemsProcessed(state.iterations() * kNotices);
}
BENCHMARK(BM_ReferencePostMessageNotices100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- upload bookings ----------------------------------------------------------------------------

constexpr int kUploads = 10000;

// 10,000 files, 100 in each of 100 folders below the personal root.
std::vector<CMergeFile*> Uploaded(CHVOSyncMgr& mgr) {
  // Borrowed pointers: the tree inside the manager owns the files, so the list is of no use once
  // that manager is gone.
  std::vector<CMergeFile*> files;
  CMergeDir* p = mgr.m_pMergeRoot->AddSubDir(u". Personal_Root", 0, CMergeBase::kSourceLocal, u"kp");
  p->SetSyncState(FILE_SYNC_SUCCESS);
  for (int d = 0; d < kUploads / 100; ++d) {
    CMergeDir* folder = p->AddSubDir(u"D" + Num(d), 0, CMergeBase::kSourceLocal, u"kd" + Num(d));
    folder->SetSyncState(FILE_SYNC_SUCCESS);
    for (int i = 0; i < 100; ++i) {
      CMergeFile* f = folder->AddSubFile(u"f" + Num(i) + u".txt", 10, 5, CMergeBase::kSourceLocal, u"", 0);
      // Folders are already marked successful while each file still waits for its upload and has
      // no resource key. Every booking therefore has a state to change.
      f->SetSyncState(FILE_SYNC_SCHEDULE);
      f->SetSchedule(SCHEDULE_UPLOAD);
      files.push_back(f);
    }
  }
  return files;
}

// Each iteration builds a fresh manager, tree and result queue, since booking empties the queue
// and changes the files. Building and tearing down happen with the timer paused.
void BM_BookFinishedUploads10k(benchmark::State& state) {
  Db();
  for (auto _ : state) {
    state.PauseTiming();
    auto mgr = Manager(nullptr);
    std::vector<CMergeFile*> files = Uploaded(*mgr);
    for (size_t i = 0; i < files.size(); ++i) {
      auto r = std::make_shared<RESPONSEINFO>();
      // The path ties the result to its file in the tree. Size 10 and time 5 repeat the values the
      // file was created with, so the result describes the same content.
      r->relativePath = files[i]->GetRelativePath();
      r->resultText = u"key" + Num(static_cast<int64_t>(i));
      r->codes.httpStatus = 200;
      r->size = 10;
      r->modifiedTime = 5;
      mgr->m_finishedUploads.Push(std::move(r));
    }
    state.ResumeTiming();
    // Both ends of the transaction are inside the timed part, so the cost of committing counts, as
    // it does in the reference below.
    Db().BeginSyncTransaction();
    mgr->ProcessFinishedUploads();
    Db().EndSyncTransaction();
    state.PauseTiming();
    // Destroyed while the timer is paused; otherwise freeing a tree of 10,000 files would be added
    // to the bookings.
    mgr.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kUploads);
}
BENCHMARK(BM_BookFinishedUploads10k)->Unit(benchmark::kMillisecond)->Iterations(3);

// Builds the database row for a tree item, with the caller's icon as its sync state. The size is a
// fixed 10, for folders as well.
SYNC_LOG_INFO RowOf(const CMergeBase* item, int32_t icon) {
  SYNC_LOG_INFO row;
  row.dir_flag = item->IsDir() ? 1 : 0;
  BoundedCopy(row.file_name, 1024, item->GetLocalPath());
  BoundedCopy(row.relative_path, 1024, item->GetRelativePath());
  row.sync_state = icon;
  row.file_size = 10;
  row.file_resourcekey = item->GetServerResourceKey();
  return row;
}

// Per booked upload the rows the icon spread writes: the file's, its
// folder's and the personal root's.
void BM_ReferenceBookingUpserts10k(benchmark::State& state) {
  Db();
  auto mgr = Manager(nullptr);
  std::vector<CMergeFile*> files = Uploaded(*mgr);
  // Three rows per file give 30,000 upserts but only 10,101 different rows: 10,000 files, 100
  // folders written 100 times each, and the personal root written 10,000 times. The repeats are
  // kept on purpose, and the rows are built before the loop so that only the upserts are timed.
  std::vector<SYNC_LOG_INFO> rows;
  for (CMergeFile* f : files) {
    rows.push_back(RowOf(f, 0));
    rows.push_back(RowOf(f->GetParent(), 0));
    rows.push_back(RowOf(f->GetParent()->GetParent(), 0));
  }
  for (auto _ : state) {
    Db().BeginSyncTransaction();
    for (SYNC_LOG_INFO& r : rows) Db().SetSyncInfo(r);
    Db().EndSyncTransaction();
  }
  state.SetItemsProcessed(state.iterations() * kUploads);
}
BENCHMARK(BM_ReferenceBookingUpserts10k)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- the merge loop -----------------------------------------------------------------------------

void FillDispatcher(CHVOSyncMgr& mgr, int64_t n) {
  // The manager's tree holds nothing below its root, so no path matches an item, and the numbering
  // keeps every path distinct.
  for (int64_t i = 0; i < n; ++i) mgr.m_mergeDispatcher.AddJob(u"\\none\\item" + Num(i), SCHEDULE_UPLOAD);
}

void BM_SelectiveSyncPopped(benchmark::State& state) {
  Db();
  auto mgr = Manager(nullptr);
  // The run event is manual-reset and starts signalled, so waiting on it does not use it up and
  // the loop is not held back. The stop event starts unsignalled, so nothing asks the loop to end
  // early.
  mgr->m_hRunEvent = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kManual, true);
  mgr->m_hStopEvent = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kAuto, false);
  for (auto _ : state) {
    state.PauseTiming();
    // Refilled for each iteration, because the merge loop takes the jobs out; filling is not
    // timed.
    FillDispatcher(*mgr, state.range(0));
    state.ResumeTiming();
    mgr->_SelectiveSync();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SelectiveSyncPopped)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Fills the dispatcher with the same jobs and only takes them out again, checking the count before
// each pop. What the merge loop needs beyond this is its own overhead per job.
void BM_ReferenceDispatcherPops(benchmark::State& state) {
  Db();
  auto mgr = Manager(nullptr);
  std::u16string path;
  for (auto _ : state) {
    state.PauseTiming();
    FillDispatcher(*mgr, state.range(0));
    state.ResumeTiming();
    while (mgr->m_mergeDispatcher.GetJobCount() > 0 && mgr->m_mergeDispatcher.PopJob(path)) benchmark::DoNotOptimize(path);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReferenceDispatcherPops)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- an idle monitoring root --------------------------------------------------------------------

// The listings answer at once: the run reaches the monitoring loop without a server.
class QuietMgr : public CHVOSyncMgr {
 public:
  // Reports an empty log, so the run begins with no stored rows.
  int _LoadingLogFromDB(uint32_t& count, bool) override {
    count = 0;
    return 0;
  }
  // Leaves the folder untouched, so no listing adds items to the tree.
  int _LoadSubFileList(CMergeDir*, const std::u16string&, int32_t, int32_t, int32_t, int32_t, int32_t) override {
    return 0;
  }
};

// Starts a real manager, waits until it is monitoring, lets it settle, then compares its wake-up
// counter before and after 60 quiet seconds. The result is in the counters; the reported time
// consists mostly of the fixed sleeps.
void BM_IdleMonitoringRoot60s(benchmark::State& state) {
  Db();
  Receiver receiver;
  plat::CreateDirectory(kRoot);
  stSYNC_LOGIN_INFO login{};
  BoundedCopy(login.userId, 64, u"bench");
  receiver.ctrl.SetLoginInfo(&login);
  // The controller's database is the one the run reads.
  receiver.ctrl.GetLogInfo()->OpenSyncLogMgr(u"bench", u"\\PLVSyncLog_run.db");
  // This database file is separate from the one Db() opened, so rows written by the other
  // benchmarks do not reach this run.
  receiver.ctrl.GetLogInfo()->SetSyncConfig(kRoot);
  for (auto _ : state) {
    auto* mgr = new QuietMgr;
    stSYNC_MGR_SETTING s{};
    s.syncId = 1;
    s.autoSync = 1;
    BoundedCopy(s.localRootPath, 1024, kRoot);
    if (!mgr->InitSyncMgr(&s, &receiver.ctrl)) {
      // The loop has to be left after SkipWithError, and the manager is given back through Release
      // on this path too.
      state.SkipWithError("the manager did not start");
      CHVOSyncMgr::Release(mgr);
      break;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Gives up after 60 s without failing. Draining meanwhile frees the records the starting run
    // posts to the window.
    while (mgr->m_bMonitoring.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      receiver.Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Settle: the pass that entered the loop may still wake once for work
    // queued before it (the finished notice, a posted state).
    std::this_thread::sleep_for(std::chrono::seconds(1));
    receiver.Drain();
    // Only the difference counts, so wake-ups from the start are left out: 12 before and 15 after
    // would give 3.
    const uint64_t before = mgr->m_nMonitorWakeups.load();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const uint64_t wakeups = mgr->m_nMonitorWakeups.load() - before;
    state.counters["wakeups"] = static_cast<double>(wakeups);
    // Tells whether the figure is valid: 0 here means that the root was not monitoring at the end,
    // for instance because the wait above ran out.
    state.counters["monitoring"] = mgr->m_bMonitoring.load();
    receiver.Drain();
    CHVOSyncMgr::Release(mgr);
    // Drains once more after the release, since records posted up to that point are freed only by
    // taking their messages.
    receiver.Drain();
  }
}
BENCHMARK(BM_IdleMonitoringRoot60s)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
