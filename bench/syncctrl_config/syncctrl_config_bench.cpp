// The sync configuration's questions as the selection grows: the coverage
// of a local path and the listing's per-item test with 10, 100 and 1,000
// selected items (every item compared: the path lies in none of them),
// beside a plain loop of IsPathUnder over the same entries; and the
// recursive lock's shared acquisition beside a bare std::shared_mutex.
//
//   build/bench/bench_syncctrl_config
//   build/bench/bench_syncctrl_config --benchmark_filter=Lock
#include <benchmark/benchmark.h>

#include <shared_mutex>
#include <string>
#include <vector>

#include "LocalFileHelpers.h"
#include "RecursiveRWLock.h"
#include "SyncConfigManager.h"
#include "SyncCtrlRecords.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "bench_machine.h"
#include "plat/utf.h"

namespace {

std::u16string Num(int64_t i) { return plat::Utf8To16(std::to_string(i)); }

std::u16string LocalOf(int i) { return u"\\. Personal_Root\\Projects\\Folder" + Num(i) + u"\\Sub"; }

// The manager holds `n` selected folders (select type 2), stored in a real
// sync database.
bool Select(int n) {
  static CSyncLogInfo* db = [] {
    benchmachine::Prepare();
    auto* d = new CSyncLogInfo;
    d->OpenSyncLogMgr(u"bench", u"\\PLVSyncLog_new.db");
    CSyncConfigManager::Instance().SetSyncLogInfo(d);
    return d;
  }();
  static int current = -1;
  if (current == n) return true;
  std::vector<stSYNC_SETTING_FILTER> items(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    BoundedCopy(items[i].localpath, 1024, LocalOf(i));
    BoundedCopy(items[i].server_path, 1024, SlashPathFromBackslashPath(LocalOf(i)));
    BoundedCopy(items[i].file_resourcekey, 520, u"key" + Num(i));
  }
  stSYNC_SETTING s{};
  BoundedCopy(s.localRootPath, 1024, u"C:\\Sync");
  s.selectType = 2;
  s.itemCount = static_cast<uint32_t>(n);
  s.items = items.data();
  if (!db || CSyncConfigManager::Instance().ReUpdateSyncConfig(&s) != 1) return false;
  current = n;
  return true;
}

void BM_CheckPathInSyncConfig(benchmark::State& state) {
  if (!Select(static_cast<int>(state.range(0)))) return state.SkipWithError("the selection was not stored");
  auto& config = CSyncConfigManager::Instance();
  const std::u16string path = u"\\. Personal_Root\\Elsewhere\\Item\\file.txt";
  for (auto _ : state) {
    int relation = 0;
    benchmark::DoNotOptimize(config.CheckPathInSyncConfig(path, 0, &relation));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckPathInSyncConfig)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_CheckResourceKeyOrPathChanged(benchmark::State& state) {
  if (!Select(static_cast<int>(state.range(0)))) return state.SkipWithError("the selection was not stored");
  auto& config = CSyncConfigManager::Instance();
  const std::u16string path = u"/. Personal_Root/Elsewhere/Item/file.txt";
  for (auto _ : state) {
    int flag = -1;
    benchmark::DoNotOptimize(config.CheckResourceKeyOrPathChanged(path, false, u"no such key", &flag));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckResourceKeyOrPathChanged)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same comparisons as a plain loop: the relation of the path to each
// selected item's server path, nothing else.
void BM_ReferenceIsPathUnderLoop(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::u16string> entries;
  for (int i = 0; i < n; ++i) entries.push_back(SlashPathFromBackslashPath(LocalOf(i)));
  const std::u16string path = u"/. Personal_Root/Elsewhere/Item/<FileNotInFold>/file.txt";
  for (auto _ : state) {
    int hits = 0;
    for (const auto& e : entries) hits += IsPathUnder(path, e) != kPathUnrelated;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceIsPathUnderLoop)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// ---- The lock ---------------------------------------------------------------------------

void BM_RecursiveLockShared(benchmark::State& state) {
  static CRecursiveRWLock lock;
  for (auto _ : state) {
    auto g = lock.AcquireShared();
    benchmark::DoNotOptimize(&g);
  }
}
BENCHMARK(BM_RecursiveLockShared)->Threads(1)->Threads(4);

void BM_ReferenceSharedMutex(benchmark::State& state) {
  static std::shared_mutex lock;
  for (auto _ : state) {
    std::shared_lock<std::shared_mutex> g(lock);
    benchmark::DoNotOptimize(&g);
  }
}
BENCHMARK(BM_ReferenceSharedMutex)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
