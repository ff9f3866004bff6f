// The job pipeline on a real sync database and real files, against the
// drive service stand-in, each beside a reference of the same run:
// - 1,000 and 10,000 modified files: each a job pushed into the job queue,
//   popped, applied by the determine step and carried out by the upload
//   action (the file handed to the transfer manager), until every upload has
//   finished; beside the same uploads through CSockMgr::StartUpload alone.
//   The per-job cost at 10,000 is to stay within 1.5x of that at 1,000.
// - the manager's share of one modify's latency: from the push to the start
//   of the action, p50 and p99 over 1,000 modifies one at a time.
// - one pass of SyncPendingPaths over 10,000 paths (each reloaded and
//   carried out; the reload and the action do no I/O), beside the set's
//   walk alone.
//
//   build/bench/bench_syncctrl_jobs
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HVOSyncMgr.h"
#include "SockMgr.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "bench_machine.h"
#include "bench_standin.h"
#include "plat/path.h"
#include "testing/drive_server_kit.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char16_t kRoot[] = u"C:\\Sync";
constexpr char16_t kDocs[] = u"\\. Personal_Root\\Docs";
constexpr int kMaxFiles = 10'000;
constexpr int kFolders = 100;
// Each run uploads into folders of its own: the names a run made stay on the
// server, and the next run would meet them.
constexpr int kRuns = 8;
constexpr int kSmall = 4096;
constexpr int64_t kOld = 133'000'000'000'000'000;  // the database's time, long before the files'

std::u16string Num(int i) { return Utf8ToWide(std::to_string(i)); }
std::u16string FolderName(int i) { return u"d" + Num(i % kFolders); }
std::u16string Relative(int i) { return std::u16string(kDocs) + u"\\" + FolderName(i) + u"\\f" + Num(i) + u".txt"; }

// Counts the finished uploads.
struct Sink : IUploadRunableCallback {
  std::mutex lock;
  std::condition_variable changed;
  int finished = 0, failed = 0;
  void OnUploadStarted(std::shared_ptr<RESPONSE_FILESTART>) override {}
  void OnUploadFinished(std::shared_ptr<RESPONSEINFO> n) override {
    std::lock_guard<std::mutex> g(lock);
    ++finished;
    failed += n->transErrCode != 0;
    changed.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> g(lock);
    finished = failed = 0;
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::minutes(10), [&] { return finished >= n; });
  }
};

// The manager with the action the pipeline reaches: a scheduled upload is
// handed to the transfer manager (the upload action's transfer); the time
// the action starts is kept. In the pending-path pass the reload is a plain
// re-determine and the action does nothing.
struct JobsMgr : CHVOSyncMgr {
  CSockMgr* sock = nullptr;
  std::shared_ptr<CSockMgr> ownSock;  // the manager's own, given back before it stops
  bool quietPass = false;
  int scheduled = 0, acted = 0;
  Clock::time_point actionStart;

  SYNC_RES SyncFile(CMergeFile* item, int) override {
    actionStart = Clock::now();
    ++acted;
    if (quietPass) return SYNC_RES_SUCCESS;
    if (item->GetSchedule() != SCHEDULE_UPLOAD) return SYNC_RES_DO_NOT_SCHEDULED;
    ++scheduled;
    const std::u16string local = item->GetLocalPath();
    sock->StartUpload(*item, local, item->GetParent()->GetServerResourceKey(),
                      static_cast<uint64_t>(item->GetSourceStamp(CMergeBase::kSourceLocal)), kSmall);
    return SYNC_RES_SUCCESS;
  }
  SYNC_RES SyncDir(CMergeDir*, int) override { return SYNC_RES_SUCCESS; }
  int ApplyChangeInfoReloading(JOB& job) override { return quietPass ? 1 : CHVOSyncMgr::ApplyChangeInfoReloading(job); }
};

struct World {
  qbx::drivetest::DriveServer server;
  Sink sink;
  std::unique_ptr<CSockMgr> sock;
  CSyncLogInfo db;
  std::unique_ptr<JobsMgr> mgr;
  std::vector<std::u16string> folderKeys;
  int runs = 0;
  bool ok = false;

  World() {
    benchmachine::Prepare();
    if (!server.Start()) return;
    auto s = server.Seed(R"({"accounts":[{"userId":"kim","location":11,"quota":1000000000000,
        "fileMaxSize":100000000000,"tree":[{"name":"Docs","generate":{"folders":800,"files":0}}]}]})");
    if (!s) return;
    Json::Value answer = benchstandin::ParseSeedAnswer(*s);
    const std::string cookie = answer["accounts"]["kim"]["cookie"].asString();
    for (int i = 0; i < kFolders * kRuns; ++i) {
      auto key = server.KeyOf("kim", "/Docs/d" + std::to_string(i));
      if (!key) return;
      folderKeys.push_back(Utf8ToWide(*key));
    }
    benchstandin::PointServerApiAt(server, cookie);
    static stSYNC_LOGIN_INFO login;
    benchstandin::FillLogin(login, cookie);
    sock = std::make_unique<CSockMgr>(&sink, 8);
    if (sock->Initialize(&login, 0, nullptr) != 1) return;

    if (db.OpenSyncLogMgr(u"kim", u"\\PLVSyncLog_new.db") != 1) return;
    db.SetSyncConfig(kRoot);
    CSyncConfigManager::Instance().SetSyncLogInfo(&db);
    db.UpdateSyncConfig(kRoot, 1, nullptr, 0);
    db.AddLocalSyncConfig(u"\\. Personal_Root", u"/. Personal_Root", u"root", 1);
    CSyncConfigManager::Instance().ReloadSyncConfig();

    std::string data(kSmall, 'x');
    for (int f = 0; f < kFolders; ++f)
      std::filesystem::create_directories(plat::HostPathOf(std::u16string(kRoot) + kDocs + u"\\" + FolderName(f)));
    for (int i = 0; i < kMaxFiles; ++i)
      std::ofstream(plat::HostPathOf(std::u16string(kRoot) + Relative(i)), std::ios::binary).write(data.data(), kSmall);
    ok = true;
  }

  // A fresh manager whose tree holds the first `n` files as synced long ago
  // (database and server at the old time): on disk each is newer, a modify.
  JobsMgr& Fresh(int n) {
    const int run = runs++ % kRuns;
    // The stop of the manager that goes would close the shared transfer
    // manager: it lets go of it first.
    if (mgr) mgr->m_spSockMgr = mgr->ownSock;
    mgr = std::make_unique<JobsMgr>();
    mgr->ownSock = mgr->m_spSockMgr;
    mgr->sock = sock.get();
    mgr->m_pSyncLogInfo = &db;
    mgr->m_spSockMgr = std::shared_ptr<CSockMgr>(sock.get(), [](CSockMgr*) {});
    mgr->m_pJobQueue = std::make_unique<CJobQueue>();
    mgr->m_pMergeRoot = std::make_unique<CMergeRootDir>(kRoot);
    mgr->m_nSyncThreadId = plat::CurrentThreadId();
    std::memcpy(mgr->m_szLocalRootPath, kRoot, sizeof kRoot);
    CMergeRootDir* root = mgr->m_pMergeRoot.get();
    auto synced = [](CMergeDir* d, const std::u16string& key) {
      d->SetExistsIn(CMergeBase::kSourceLocal, true);
      d->SetExistsIn(CMergeBase::kSourceServer, true);
      d->SetServerResourceKey(key);
      d->SetLogResourceKey(key);
      d->SetSyncState(FILE_SYNC_SUCCESS);
    };
    CMergeDir* personal = root->AddSubDir(u". Personal_Root", 0, CMergeBase::kSourceLog, u"root");
    synced(personal, u"root");
    CMergeDir* docs = personal->AddSubDir(u"Docs", 0, CMergeBase::kSourceLog, u"kdocs");
    synced(docs, Utf8ToWide(server.KeyOf("kim", "/Docs").value_or("")));
    std::vector<CMergeDir*> folders;
    for (int f = 0; f < kFolders; ++f) {
      const std::u16string& key = folderKeys[run * kFolders + f];
      CMergeDir* d = docs->AddSubDir(FolderName(f), 0, CMergeBase::kSourceLog, key);
      synced(d, key);
      folders.push_back(d);
    }
    for (int i = 0; i < n; ++i) {
      const std::u16string key = u"k" + Num(i);
      CMergeFile* file = folders[i % kFolders]->AddSubFile(u"f" + Num(i) + u".txt", kSmall, kOld,
                                                           CMergeBase::kSourceLog, key, 0);
      file->SetSourceTimes(kSmall, kOld, CMergeBase::kSourceLocal);
      file->SetSourceTimes(kSmall, kOld, CMergeBase::kSourceServer);
      file->SetServerResourceKey(key);
      file->SetLogResourceKey(key);
      file->SetSyncState(FILE_SYNC_SUCCESS);
    }
    return *mgr;
  }
};

// Left to the process's end: the manager and the transfer manager are not
// torn down under the static destructors of the engine's singletons.
World& W() {
  static World* w = new World;
  return *w;
}

JOB Modify(int i) {
  JOB j;
  j.kind = kChangeModified;
  j.path = Relative(i);
  return j;
}

// One job from the queue to its action, as the monitoring loop takes it.
void RunOne(JobsMgr& m) {
  JOB job;
  if (!m.m_pJobQueue->Pop(job)) return;
  if (CMergeBase* item = m._DetermineSyncing(job)) m._DoingSync(item, job.pass_through != 0);
}

void BM_ModifiedFilesThroughThePipeline(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  const int n = static_cast<int>(state.range(0));
  JobsMgr* m = nullptr;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    m = &w.Fresh(n);
    w.sink.Reset();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) m->m_pJobQueue->Push(Modify(i));
    for (int i = 0; i < n; ++i) RunOne(*m);
    if (!w.sink.WaitFor(m->scheduled)) return state.SkipWithError("uploads did not finish");
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  if (m->scheduled != n) return state.SkipWithError("not every modify was scheduled for upload");
  if (w.sink.failed) return state.SkipWithError("an upload failed");
  state.counters["jobs/s"] = benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["us/job"] = seconds * 1e6 / (static_cast<double>(n) * state.iterations());
}
BENCHMARK(BM_ModifiedFilesThroughThePipeline)->Arg(1000)->Arg(10000)->UseRealTime()->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_ReferenceUploadsAlone(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  const int n = static_cast<int>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The items as the pipeline hands them to the action: determined.
    JobsMgr& m = w.Fresh(n);
    std::vector<CMergeFile*> files;
    for (int i = 0; i < n; ++i) {
      JOB job = Modify(i);
      m._DetermineSyncing(job);
      files.push_back(m.FindMergeFile(Relative(i), 0, CMergeBase::kSourceServer));
    }
    w.sink.Reset();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
      w.sock->StartUpload(*files[i], files[i]->GetLocalPath(), files[i]->GetParent()->GetServerResourceKey(),
                          static_cast<uint64_t>(files[i]->GetSourceStamp(CMergeBase::kSourceLocal)), kSmall);
    if (!w.sink.WaitFor(n)) return state.SkipWithError("uploads did not finish");
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  if (w.sink.failed) return state.SkipWithError("an upload failed");
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(n) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  state.counters["us/file"] = seconds * 1e6 / (static_cast<double>(n) * state.iterations());
}
BENCHMARK(BM_ReferenceUploadsAlone)->Arg(1000)->Arg(10000)->UseRealTime()->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_ModifyLatencyToActionStart(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  constexpr int n = 1000;
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    JobsMgr& m = w.Fresh(n);
    w.sink.Reset();
    us.clear();
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      m.m_pJobQueue->Push(Modify(i));
      RunOne(m);
      us.push_back(std::chrono::duration<double, std::micro>(m.actionStart - t0).count());
    }
    state.PauseTiming();
    w.sink.WaitFor(m.scheduled);
    state.ResumeTiming();
  }
  std::sort(us.begin(), us.end());
  state.counters["p50 us"] = us[us.size() / 2];
  state.counters["p99 us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_ModifyLatencyToActionStart)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PendingPathsPass10k(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  JobsMgr& m = w.Fresh(kMaxFiles);
  m.quietPass = true;
  m.m_hRunEvent = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kManual, true);
  for (auto _ : state) {
    state.PauseTiming();
    PendingPathSet set;
    for (int i = 0; i < kMaxFiles; ++i) set[Relative(i)] = 0;
    m.acted = 0;
    state.ResumeTiming();
    m.SyncPendingPaths(set);
    state.PauseTiming();
    if (m.acted != kMaxFiles || !set.empty()) return state.SkipWithError("a path was not worked");
    state.ResumeTiming();
  }
  plat::CloseKHandle(m.m_hRunEvent);
  m.m_hRunEvent = {};
  state.SetItemsProcessed(state.iterations() * kMaxFiles);
}
BENCHMARK(BM_PendingPathsPass10k)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ReferencePendingSetWalk10k(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  for (auto _ : state) {
    state.PauseTiming();
    PendingPathSet set;
    for (int i = 0; i < kMaxFiles; ++i) set[Relative(i)] = 0;
    state.ResumeTiming();
    size_t n = 0;
    for (auto it = set.begin(); it != set.end();) {
      n += it->first.size();
      it = set.erase(it);
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kMaxFiles);
}
BENCHMARK(BM_ReferencePendingSetWalk10k)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
