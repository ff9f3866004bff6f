// The item queries the placeholder layer and the shell make, on a tree of
// 100,000 files in 1,000 folders: HDIsMailware, HDGetHvoFileAdvancedAttributes
// and HDIsLimitRenameOrMove, each timed call by call (counters p50_us and
// p99_us), idle (churn 0) and while a sync thread inserts, renames and sets
// states under the tree lock (churn 1; counter sync_max_wait_us: the sync
// thread's longest wait for the lock). The reference is a same-run plain
// lookup of the same node (GetMergeItemByPath under the shared tree lock).
//
//   build/bench/bench_syncctrl_queries
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "../bench_machine.h"
#include "HVOSyncDLLInterface.h"
#include "HVOSyncMgr.h"
#include "SyncRootRegistry.h"
#include "plat/utf.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char16_t kRoot[] = u"C:\\Sync";
constexpr int kFolders = 1000;
// With kCalls at 20,000 and one target path per folder, a run goes round the 1,000 targets 20
// times.
constexpr int kFilesPerFolder = 100;
constexpr int kCalls = 20000;

std::u16string Num(int i) { return plat::Utf8To16(std::to_string(i)); }

// The setup shared by all the benchmarks: an interface object whose controller is handed a manager
// filled in by hand, with no sync run started. The manager stays owned here; the controller is
// only lent the pointer.
struct World {
  World() {
    benchmachine::Prepare();
    iface = std::make_unique<CHVOSyncDLLInterface>();
    mgr = std::make_unique<CHVOSyncMgr>();
    mgr->m_pMergeRoot = std::make_unique<CMergeRootDir>(kRoot);
    // Copies the 7 characters of the root path. copy() writes no terminator, so the array has to
    // hold a zero after them already.
    std::u16string(kRoot).copy(mgr->m_szLocalRootPath, 7);
    mgr->m_bMonitoring = 1;
    CMergeRootDir* root = mgr->m_pMergeRoot.get();
    personal = root->AddSubDir(u". Personal_Root", 0, CMergeBase::kSourceServer, u"root");
    FILE_EXTRA_INFO r{};
    r.rights = 7;
    r.state = -1;
    for (int d = 0; d < kFolders; ++d) {
      CMergeDir* dir = personal->AddSubDir(u"F" + Num(d), 0, CMergeBase::kSourceServer, u"kd");
      std::u16string key = u"kd" + Num(d);
      key.copy(r.resourceKey, key.size());
      // copy() adds no terminator, and r is reused for every folder, so the end is set by hand.
      // For d = 7 the key becomes "kd7", and that folder's f50.txt is given the same record.
      r.resourceKey[key.size()] = 0;
      dir->SetFileExtraInfo(r, CMergeBase::kSideLocal);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        CMergeFile* file = dir->AddSubFile(u"f" + Num(f) + u".txt", 1, 0, CMergeBase::kSourceServer, u"kf", 0);
        file->SetExistsIn(CMergeBase::kSourceLocal, true);
        // One file in each folder carries the local extra info, and exactly these files become the
        // timed paths.
        if (f == 50) {
          file->SetFileExtraInfo(r, CMergeBase::kSideLocal);
          targets.push_back(std::u16string(kRoot) + u"\\. Personal_Root\\F" + Num(d) + u"\\f50.txt");
        }
      }
    }
    iface->Controller().ExchangeActiveSyncMgrForTesting(mgr.get());
  }
  // Members are destroyed in reverse order, the manager before the interface. The controller must
  // let go of the pointer first, or it would be left holding a dead manager.
  ~World() { iface->Controller().ExchangeActiveSyncMgrForTesting(nullptr); }

  std::unique_ptr<CHVOSyncDLLInterface> iface;
  std::unique_ptr<CHVOSyncMgr> mgr;
  CMergeDir* personal = nullptr;
  std::vector<std::u16string> targets;
};

// Built by the first benchmark that asks and kept until the process ends, so all of them share one
// tree. Sync states set by a churn run therefore carry over to later runs.
World& TheWorld() {
  static World w;
  return w;
}

// The sync thread's churn: one change per lock hold, a short pause between.
class Churn {
 public:
  explicit Churn(World& w) : m_world(w) {
    m_thread = std::thread([this] { Run(); });
  }
  // The flag has to be set before the join, or Run would never leave its loop. By the time the
  // join returns, Run has also deleted the files it added.
  ~Churn() {
    m_stop = true;
    m_thread.join();
  }
  double MaxWaitUs() const { return m_maxWaitNs.load() / 1000.0; }

 private:
  void Run() {
    // The fixed seed gives the same series of picks in every run.
    std::mt19937 rng(7);
    CMergeRootDir* root = m_world.mgr->m_pMergeRoot.get();
    int n = 0;
    // The folder pointers stay valid because the churn creates and deletes files only.
    std::vector<std::pair<CMergeDir*, std::u16string>> added;
    while (!m_stop.load()) {
      const auto asked = Clock::now();
      std::unique_lock<std::shared_mutex> tree(root->TreeLock());
      const int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - asked).count();
      // This thread is the only writer, so a separate load and store cannot lose a larger value.
      if (waited > m_maxWaitNs.load()) m_maxWaitNs = waited;
      CMergeDir* dir = m_world.personal->FindSubDir(u"F" + Num(static_cast<int>(rng() % kFolders)));
      // Rotates insert, rename and state change. n is already raised when the name is built, so
      // the inserts are called new1.txt, new4.txt, new7.txt and never collide.
      switch (n++ % 3) {
        case 0: {
          std::u16string name = u"new" + Num(n) + u".txt";
          if (dir->AddSubFile(name, 1, 0, CMergeBase::kSourceServer, u"kn", 0)) added.emplace_back(dir, name);
          break;
        }
        case 1:
          if (!added.empty()) {
            auto& [d, name] = added.back();
            const std::u16string to = name + u"r";
            // The item is looked up under its new name, so SetName can only follow a successful
            // rename. The list entry changes with it, because the clean-up at the end deletes by
            // that name.
            if (d->RenameChild(name, to) == 1) {
              d->FindChild(to)->SetName(to);
              name = to;
            }
          }
          break;
        default:
          if (CMergeBase* c = dir->FindChild(u"f" + Num(static_cast<int>(rng() % kFilesPerFolder)) + u".txt"))
            c->ChangeSyncState(rng() % 2 ? FILE_SYNC_SCHEDULE : FILE_SYNC_SUCCESS);
      }
      // Released before the pause; otherwise the readers would be shut out while this thread
      // sleeps.
      tree.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    std::unique_lock<std::shared_mutex> tree(root->TreeLock());
    for (auto& [d, name] : added) d->DeleteChild(name);
  }

  World& m_world;
  std::atomic<bool> m_stop{false};
  std::atomic<int64_t> m_maxWaitNs{0};
  std::thread m_thread;
};

// Builds the tree before the churn starts and before the loop, then times each call with its own
// pair of clock reads. Time spent waiting for the tree lock inside the call is part of the sample.
template <class Call>
void Timed(benchmark::State& state, Call call) {
  World& w = TheWorld();
  std::unique_ptr<Churn> churn;
  if (state.range(0)) churn = std::make_unique<Churn>(w);
  std::vector<double> us;
  us.reserve(kCalls);
  size_t n = 0;
  for (auto _ : state) {
    const std::u16string& path = w.targets[n++ % w.targets.size()];
    const auto start = Clock::now();
    call(w, path);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  // Of 20,000 sorted samples, p50 is the one at index 10,000 and p99 the one at index 19,800.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  // Read while the churn thread is still running, which the atomic allows; the thread is stopped
  // when churn goes out of scope.
  if (churn) state.counters["sync_max_wait_us"] = churn->MaxWaitUs();
}

void BM_PlainLookup(benchmark::State& state) {
  Timed(state, [](World& w, const std::u16string& path) {
    std::shared_lock<std::shared_mutex> tree(w.mgr->m_pMergeRoot->TreeLock());
    benchmark::DoNotOptimize(w.mgr->GetMergeItemByPath(path));
  });
}
void BM_HDIsMailware(benchmark::State& state) {
  Timed(state, [](World& w, const std::u16string& path) { benchmark::DoNotOptimize(w.iface->HDIsMailware(path)); });
}
void BM_HDGetHvoFileAdvancedAttributes(benchmark::State& state) {
  // Allocated once outside the loop, so the samples hold no allocation of the record.
  auto rec = std::make_unique<PIPE_FILE_ADVANCE_INFO_WITH_PARENT>();
  Timed(state, [&](World& w, const std::u16string& path) {
    benchmark::DoNotOptimize(w.iface->HDGetHvoFileAdvancedAttributes(path, *rec));
  });
}
void BM_HDIsLimitRenameOrMove(benchmark::State& state) {
  // The target lies in F0, so 999 of the 1,000 paths ask about a move to another folder and only
  // F0's own file about a rename in place.
  const std::u16string target = std::u16string(kRoot) + u"\\. Personal_Root\\F0\\moved.txt";
  Timed(state, [&](World& w, const std::u16string& path) {
    benchmark::DoNotOptimize(w.iface->HDIsLimitRenameOrMove(path, target, false));
  });
}

// The fixed iteration count matches the space reserved for samples, so the vector does not grow
// during a run. Wall time is used because waiting for a lock costs no CPU time.
BENCHMARK(BM_PlainLookup)->ArgName("churn")->Arg(0)->Arg(1)->Iterations(kCalls)->UseRealTime();
BENCHMARK(BM_HDIsMailware)->ArgName("churn")->Arg(0)->Arg(1)->Iterations(kCalls)->UseRealTime();
BENCHMARK(BM_HDGetHvoFileAdvancedAttributes)->ArgName("churn")->Arg(0)->Arg(1)->Iterations(kCalls)->UseRealTime();
BENCHMARK(BM_HDIsLimitRenameOrMove)->ArgName("churn")->Arg(0)->Arg(1)->Iterations(kCalls)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
