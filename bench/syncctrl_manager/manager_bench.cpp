// The sync manager's bookkeeping on a real sync database, each beside a
// reference of the same run:
// - LogResult of a file at depth 3 and 10 (the file's row and one row per
//   folder above it) beside depth + 1 plain upserts of the same rows;
// - 100,000 AddSuccessSyncLog rows (100 files in each of 1,000 folders, in
//   1,000-row transactions) beside plain inserts of the same rows in
//   1,000-row transactions;
// - result posts to a receiver window, 1,000 per iteration and drained,
//   beside plain PostMessage of the same records.
//
//   build/bench/bench_syncctrl_manager
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "MsgReceiver.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "bench_machine.h"
#include "plat/utf.h"
#include "plat/window.h"

class CHVOSyncCtrlTestAccess {
 public:
  static void SetReceiver(CHVOSyncCtrl& c, plat::win::Hwnd hwnd) { c.m_hReceiver.store(hwnd); }
};

namespace {

std::u16string Num(int64_t i) { return plat::Utf8To16(std::to_string(i)); }

CSyncLogInfo& Db() {
  static CSyncLogInfo* db = [] {
    benchmachine::Prepare();
    auto* d = new CSyncLogInfo;
    d->OpenSyncLogMgr(u"bench", u"\\PLVSyncLog_new.db");
    d->SetSyncConfig(u"C:\\Sync");
    // The whole drive is selected: a synced item is covered and adds no
    // selected item of its own.
    CSyncConfigManager::Instance().SetSyncLogInfo(d);
    stSYNC_SETTING whole{};
    BoundedCopy(whole.localRootPath, 1024, u"C:\\Sync");
    whole.selectType = 1;
    CSyncConfigManager::Instance().ReUpdateSyncConfig(&whole);
    return d;
  }();
  return *db;
}

// A manager over the database with a tree at C:\Sync (no thread, no events).
std::unique_ptr<CHVOSyncMgr> Manager() {
  auto mgr = std::make_unique<CHVOSyncMgr>();
  mgr->m_pSyncLogInfo = &Db();
  mgr->m_pMergeRoot = std::make_unique<CMergeRootDir>(u"C:\\Sync");
  std::u16string root = u"C:\\Sync";
  std::copy(root.begin(), root.end(), mgr->m_szLocalRootPath);
  return mgr;
}

// A chain of `depth` folders below the root with a file at its end.
CMergeFile* Chain(CHVOSyncMgr& mgr, int depth) {
  CMergeDir* d = mgr.m_pMergeRoot->AddSubDir(u". Personal_Root", 0, CMergeBase::kSourceLocal, u"kp");
  d->SetSyncState(FILE_SYNC_SUCCESS);
  for (int i = 1; i < depth; ++i) {
    d = d->AddSubDir(u"F" + Num(i), 0, CMergeBase::kSourceLocal, u"k" + Num(i));
    d->SetSyncState(FILE_SYNC_SUCCESS);
  }
  CMergeFile* f = d->AddSubFile(u"file.txt", 10, 0, CMergeBase::kSourceLocal, u"kf", 0);
  f->SetSyncState(FILE_SYNC_SUCCESS);
  return f;
}

SYNC_LOG_INFO RowOf(const CMergeBase* item, int32_t icon) {
  SYNC_LOG_INFO row;
  row.dir_flag = item->IsDir() ? 1 : 0;
  BoundedCopy(row.file_name, 1024, item->GetLocalPath());
  BoundedCopy(row.relative_path, 1024, item->GetRelativePath());
  row.sync_state = icon;
  row.file_resourcekey = item->GetServerResourceKey();
  return row;
}

void BM_LogResultDepth(benchmark::State& state) {
  auto mgr = Manager();
  CMergeFile* f = Chain(*mgr, static_cast<int>(state.range(0)));
  for (auto _ : state) mgr->LogResult(f, 0, 1, nullptr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogResultDepth)->Arg(3)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_ReferenceUpsertsDepthPlusOne(benchmark::State& state) {
  auto mgr = Manager();
  CMergeFile* f = Chain(*mgr, static_cast<int>(state.range(0)));
  std::vector<SYNC_LOG_INFO> rows;
  for (CMergeBase* i = f; i && !i->IsSameResourceAsRoot(); i = i->GetParent()) rows.push_back(RowOf(i, 0));
  for (auto _ : state)
    for (SYNC_LOG_INFO& r : rows) Db().SetSyncInfo(r);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceUpsertsDepthPlusOne)->Arg(3)->Arg(10)->Unit(benchmark::kMicrosecond);

// 100,000 files, 100 in each of 1,000 folders.
std::vector<CMergeFile*> Wide(CHVOSyncMgr& mgr) {
  std::vector<CMergeFile*> files;
  files.reserve(100000);
  CMergeDir* p = mgr.m_pMergeRoot->AddSubDir(u". Personal_Root", 0, CMergeBase::kSourceLocal, u"kp");
  p->SetSyncState(FILE_SYNC_SUCCESS);
  for (int d = 0; d < 1000; ++d) {
    CMergeDir* folder = p->AddSubDir(u"D" + Num(d), 0, CMergeBase::kSourceLocal, u"kd" + Num(d));
    folder->SetSyncState(FILE_SYNC_SUCCESS);
    for (int i = 0; i < 100; ++i) {
      CMergeFile* f = folder->AddSubFile(u"f" + Num(i) + u".txt", 10, 0, CMergeBase::kSourceLocal,
                                         u"k" + Num(d) + u"_" + Num(i), 0);
      f->SetSyncState(FILE_SYNC_SUCCESS);
      files.push_back(f);
    }
  }
  return files;
}

void BM_AddSuccessSyncLog100k(benchmark::State& state) {
  auto mgr = Manager();
  std::vector<CMergeFile*> files = Wide(*mgr);
  for (auto _ : state) {
    mgr->m_spDetermineTxn = std::make_shared<AddSuccessSyncLogTransaction>(&Db());
    for (CMergeFile* f : files) mgr->AddSuccessSyncLog(f);
    mgr->EndSuccessSyncLogBatch();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}
BENCHMARK(BM_AddSuccessSyncLog100k)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ReferenceInserts100kIn1000RowTransactions(benchmark::State& state) {
  auto mgr = Manager();
  std::vector<CMergeFile*> files = Wide(*mgr);
  std::vector<SYNC_LOG_INFO> rows;
  rows.reserve(files.size());
  for (CMergeFile* f : files) rows.push_back(RowOf(f, 0));
  for (auto _ : state) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i % 1000 == 0) Db().BeginSyncTransaction();
      Db().SetSyncInfo(rows[i]);
      if (i % 1000 == 999) Db().EndSyncTransaction();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
}
BENCHMARK(BM_ReferenceInserts100kIn1000RowTransactions)->Unit(benchmark::kMillisecond)->Iterations(2);

// A receiver window on this thread and a controller that names it.
struct Receiver {
  Receiver() {
    plat::win::RegisterWindowClass(u"BenchSink", [](plat::win::Hwnd, uint32_t, uintptr_t, intptr_t) -> intptr_t {
      return 0;
    });
    hwnd = plat::win::CreateHiddenWindow(u"BenchSink");
    CHVOSyncCtrlTestAccess::SetReceiver(ctrl, hwnd);
  }
  ~Receiver() { plat::win::DestroyWindow(hwnd); }
  void Drain() {
    plat::win::Message m;
    while (plat::win::PeekMessage(&m, hwnd)) FreeReceiverRecord(reinterpret_cast<void*>(m.wparam));
  }
  CHVOSyncCtrl ctrl;
  plat::win::Hwnd hwnd = 0;
};

constexpr int kPostBatch = 1000;

void BM_ReportSyncResult(benchmark::State& state) {
  Db();
  Receiver receiver;
  CHVOSyncMgr mgr;
  mgr.m_pCtrl = &receiver.ctrl;
  const std::u16string path = u"\\. Personal_Root\\Folder\\file.txt";
  for (auto _ : state) {
    for (int i = 0; i < kPostBatch; ++i)
      mgr.ReportSyncResult(path, 0, SCHEDULE_UPLOAD, SYNC_RES_SUCCESS, 0, 0, nullptr);
    receiver.Drain();
  }
  mgr.m_pCtrl = nullptr;
  state.SetItemsProcessed(state.iterations() * kPostBatch);
}
BENCHMARK(BM_ReportSyncResult)->Unit(benchmark::kMillisecond);

void BM_ReferencePostMessage(benchmark::State& state) {
  Db();
  Receiver receiver;
  const std::u16string path = u"\\. Personal_Root\\Folder\\file.txt";
  for (auto _ : state) {
    for (int i = 0; i < kPostBatch; ++i) {
      auto* r = static_cast<stSYNC_FILE_RES*>(NewReceiverRecord(sizeof(stSYNC_FILE_RES)));
      r->syncId = 1;
      BoundedCopy(r->path, 1024, path);
      r->action = SCHEDULE_UPLOAD;
      plat::win::PostMessage(receiver.hwnd, kMsgSyncFileResult, reinterpret_cast<uintptr_t>(r), 0);
    }
    receiver.Drain();
  }
  state.SetItemsProcessed(state.iterations() * kPostBatch);
}
BENCHMARK(BM_ReferencePostMessage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
