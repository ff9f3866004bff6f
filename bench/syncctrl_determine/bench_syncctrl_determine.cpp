// The post-build determine pass (DetermineSyncStateOfSubItems on the merge
// root inside the success-log transaction) over 10,000 and 100,000 items,
// 100 files a folder below the personal root, in four cases:
// - all in sync: every item in the log, local and on the server, same
//   version (no row may be written and no job filed);
// - all new on the server (every file a download);
// - all new locally (every file an upload);
// - first sync: local and server alike, no log row (every item ADD_LOG).
// References in the same run: a plain recursive walk of the same tree, and
// plain SQLite inserts of the same rows in 1,000-row transactions.
// Each run reports items/s, ns/item, the database statements per item
// (sqlite3_step calls counted in this program) and the jobs filed.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "DBManager.h"
#include "HVOSyncMgr.h"
#include "RegistryAccess.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "bench_machine.h"
#include "plat/file.h"
#include "plat/path.h"

// Every statement the program runs passes here.
static std::atomic<int64_t> g_steps{0};
extern "C" int sqlite3_step(sqlite3_stmt* statement) {
  using Step = int (*)(sqlite3_stmt*);
  static Step real = reinterpret_cast<Step>(dlsym(RTLD_NEXT, "sqlite3_step"));
  ++g_steps;
  return real(statement);
}

namespace {

constexpr char16_t kP[] = u"\\. Personal_Root";
constexpr int64_t kT = 133'000'000'000'000'000;

enum Case : int64_t { kInSync = 0, kNewOnServer = 1, kNewLocally = 2, kFirstSync = 3 };
const char* const kCaseNames[] = {"all in sync", "all new on the server", "all new locally", "first sync (ADD_LOG)"};

std::u16string Num(int64_t n) { return Utf8ToWide(std::to_string(n)); }

struct Mgr : CHVOSyncMgr {
  explicit Mgr(const std::u16string& root) {
    m_pMergeRoot = std::make_unique<CMergeRootDir>(root);
    CopyToFixed(m_szLocalRootPath, 2048, root);
    // The identity refresh worker is the placeholder binding's: left out.
    m_extraInfoWorker.Stop();
  }
  CMergeRootDir* Root() { return m_pMergeRoot.get(); }
};

struct World {
  CSyncLogInfo db;
  std::unique_ptr<Mgr> mgr;
  std::vector<CMergeBase*> items;
  bool ok = false;
};

void ForEachItem(CMergeDir* folder, const std::function<void(CMergeBase*)>& visit) {
  folder->ForEachChild([&](CMergeBase* child) {
    visit(child);
    if (child->IsDir()) ForEachItem(static_cast<CMergeDir*>(child), visit);
  });
}

// The sources of a case, set again before every run.
void Prime(World& w, Case c) {
  for (CMergeBase* item : w.items) {
    const bool log = c == kInSync, local = c != kNewOnServer, server = c != kNewLocally;
    if (item->IsDir()) {
      item->SetExistsIn(CMergeBase::kSourceLog, log || item->GetName() == u". Personal_Root");
      item->SetExistsIn(CMergeBase::kSourceLocal, true);
      item->SetExistsIn(CMergeBase::kSourceServer, true);
      item->SetSyncState(FILE_SYNC_SUCCESS);
    } else {
      auto* f = static_cast<CMergeFile*>(item);
      if (log) f->SetSourceTimes(10, kT, CMergeBase::kSourceLog); else f->ClearSource(CMergeBase::kSourceLog);
      if (local) f->SetSourceTimes(10, kT, CMergeBase::kSourceLocal); else f->ClearSource(CMergeBase::kSourceLocal);
      if (server) f->SetSourceTimes(10, kT, CMergeBase::kSourceServer); else f->ClearSource(CMergeBase::kSourceServer);
      f->SetSyncState(log ? FILE_SYNC_SUCCESS : FILE_SYNC_UNDETERMINED);
    }
    item->SetSchedule(SCHEDULE_NO);
  }
}

World& Tree(int64_t items) {
  // Never destroyed: the machine root goes at exit before static objects would.
  static auto* worlds = new std::map<int64_t, std::unique_ptr<World>>();
  auto& slot = (*worlds)[items];
  if (slot) return *slot;
  benchmachine::Prepare();
  slot = std::make_unique<World>();
  World& w = *slot;
  const std::u16string user = u"det" + Num(items);
  const std::u16string root = u"C:\\Det" + Num(items);
  WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", user, 1,
                      plat::reg::kAllAccess);
  if (w.db.OpenSyncLogMgr(user.c_str(), u"\\PLVSyncLog_new.db") != 1) return w;
  w.db.SetSyncConfig(root.c_str());
  w.db.UpdateSyncConfig(root.c_str(), 1, nullptr, 0);
  w.db.AddLocalSyncConfig(kP, u"/. Personal_Root", u"root", 1);
  w.mgr = std::make_unique<Mgr>(root);
  w.mgr->m_pSyncLogInfo = &w.db;
  CMergeDir* personal = w.mgr->Root()->AddSubDir(u". Personal_Root", 0, CMergeBase::kSourceLog, u"root");
  personal->SetServerResourceKey(u"root");
  personal->SetLogResourceKey(u"root");
  const int64_t folders = items / 100;
  for (int64_t d = 0; d < folders; ++d) {
    CMergeDir* folder = personal->AddSubDir(u"d" + Num(d), 0, CMergeBase::kSourceLog, u"");
    folder->SetServerResourceKey(u"kd" + Num(d));
    folder->SetLogResourceKey(u"kd" + Num(d));
    for (int64_t f = 0; f < 99; ++f) {
      CMergeFile* file = folder->AddSubFile(u"f" + Num(f) + u".txt", 10, kT, CMergeBase::kSourceLog, u"", 0);
      file->SetServerResourceKey(u"kf" + Num(d) + u"_" + Num(f));
      file->SetLogResourceKey(file->GetServerResourceKey());
    }
  }
  ForEachItem(w.mgr->Root(), [&](CMergeBase* item) { w.items.push_back(item); });
  w.ok = static_cast<int64_t>(w.items.size()) == items + 1;  // and the personal root
  return w;
}

void Select(World& w) {
  CSyncConfigManager::Instance().SetSyncLogInfo(&w.db);
  CSyncConfigManager::Instance().ReloadSyncConfig();
}

void Report(benchmark::State& state, int64_t items, int64_t steps, int64_t jobs) {
  const double runs = static_cast<double>(state.iterations());
  state.counters["items/s"] = benchmark::Counter(static_cast<double>(items) * runs, benchmark::Counter::kIsRate);
  state.counters["ns/item"] = benchmark::Counter(
      static_cast<double>(items) * runs / 1e9,
      static_cast<benchmark::Counter::Flags>(benchmark::Counter::kIsRate | benchmark::Counter::kInvert));
  state.counters["statements/item"] = static_cast<double>(steps) / (static_cast<double>(items) * runs);
  state.counters["jobs/run"] = static_cast<double>(jobs);
}

void BM_DeterminePass(benchmark::State& state) {
  const int64_t items = state.range(0);
  const auto c = static_cast<Case>(state.range(1));
  state.SetLabel(kCaseNames[c]);
  World& w = Tree(items);
  if (!w.ok) return state.SkipWithError("tree not built");
  Select(w);
  int64_t steps = 0, jobs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Prime(w, c);
    std::u16string drained;
    while (w.mgr->m_mergeDispatcher.PopJob(drained)) {
    }
    // A first sync starts from a database without file rows (else every run
    // after the first finds its rows written already).
    if (c == kFirstSync) GlobalDBManager().DeleteAllRows("tb_file_info_personal");
    const int64_t before = g_steps.load();
    state.ResumeTiming();
    w.mgr->m_spDetermineTxn = std::make_shared<AddSuccessSyncLogTransaction>(&w.db);
    w.mgr->DetermineSyncStateOfSubItems(w.mgr->Root(), 0);
    w.mgr->EndSuccessSyncLogBatch();
    w.mgr->m_spDetermineTxn.store(nullptr);
    state.PauseTiming();
    steps += g_steps.load() - before;
    jobs = w.mgr->m_mergeDispatcher.GetJobCount();
    state.ResumeTiming();
  }
  if (c == kInSync && (steps != 0 || jobs != 0)) return state.SkipWithError("the in-sync pass wrote or filed");
  Report(state, items, steps, jobs);
}

// The reference: the same tree walked, each item's sources read.
void BM_ReferencePlainWalk(benchmark::State& state) {
  const int64_t items = state.range(0);
  World& w = Tree(items);
  if (!w.ok) return state.SkipWithError("tree not built");
  int64_t seen = 0;
  for (auto _ : state) {
    seen = 0;
    ForEachItem(w.mgr->Root(), [&](CMergeBase* item) { seen += item->GetPresence() != 0 ? 1 : 0; });
    benchmark::DoNotOptimize(seen);
  }
  Report(state, items, 0, 0);
}

// The reference of the first sync: the same rows inserted with plain SQLite
// in 1,000-row transactions.
void BM_ReferencePlainInserts(benchmark::State& state) {
  const int64_t items = state.range(0);
  World& w = Tree(items);
  if (!w.ok) return state.SkipWithError("tree not built");
  const std::string path = plat::HostPathOf(u"C:\\plain" + Num(items) + u".db").string();
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return state.SkipWithError("open failed");
  sqlite3_exec(db,
               "CREATE TABLE rows (file_name TEXT PRIMARY KEY, dir_flag INTEGER, sync_state INTEGER, "
               "file_time TEXT, file_size INTEGER, relative_path TEXT, parent_path TEXT, file_resourcekey TEXT, "
               "file_attribute INTEGER);",
               nullptr, nullptr, nullptr);
  std::vector<std::string> names, relatives, parents, keys;
  for (CMergeBase* item : w.items) {
    names.push_back(WideToUtf8(item->GetLocalPath()));
    relatives.push_back(WideToUtf8(item->GetRelativePath()));
    parents.push_back(item->GetParent() ? WideToUtf8(item->GetParent()->GetRelativePath()) : "");
    keys.push_back(WideToUtf8(item->GetServerResourceKey()));
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO rows VALUES (?, ?, 0, ?, ?, ?, ?, ?, 0);", -1, &insert, nullptr);
  int64_t steps = 0;
  for (auto _ : state) {
    const int64_t before = g_steps.load();
    for (size_t i = 0; i < w.items.size(); ++i) {
      if (i % 1000 == 0) sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
      sqlite3_bind_text(insert, 1, names[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int(insert, 2, w.items[i]->IsDir() ? 1 : 0);
      sqlite3_bind_text(insert, 3, "133000000000000000", -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 4, 10);
      sqlite3_bind_text(insert, 5, relatives[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 6, parents[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 7, keys[i].c_str(), -1, SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      if (i % 1000 == 999 || i + 1 == w.items.size()) sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    }
    steps += g_steps.load() - before;
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  Report(state, items, steps, 0);
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {10'000, 100'000})
    for (int64_t c : {kInSync, kNewOnServer, kNewLocally, kFirstSync}) b->Args({n, c});
}

}  // namespace

BENCHMARK(BM_DeterminePass)->Apply(Shapes)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ReferencePlainWalk)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ReferencePlainInserts)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK_MAIN();
