// The merge tree and the merge job dispatcher as their cost grows:
// - build and lookup per item with 10,000 and 100,000 items in 100 and
//   1,000 folders, beside a same-run std::unordered_map of the same
//   lower-cased paths;
// - the heap bytes per 100,000 items beside the bytes their names, keys and
//   values need (counters "ratio", "bytes_per_item");
// - a statistics update at depth 3 and 10;
// - the dispatcher's AddJob then PopJob of 1,000 and 100,000 paths, beside a
//   plain std::priority_queue of the same strings;
// - an uncontended exclusive and shared pair of the tree lock.
//
//   build/bench/bench_syncctrl_tree
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "MergeBase.h"
#include "MergeJobDispatcher.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace {

std::u16string Num(int i) { return plat::Utf8To16(std::to_string(i)); }

struct Layout {
  std::vector<std::u16string> folders;  // "Folder<n>"
  std::vector<int> folderOf;            // per item
  std::vector<std::u16string> names;    // "Document <n>.docx"
  std::vector<std::u16string> paths;    // "\. Personal_Root\Folder<n>\Document <i>.docx"
};

Layout MakeLayout(int items, int folders) {
  Layout l;
  for (int f = 0; f < folders; ++f) l.folders.push_back(u"Folder" + Num(f));
  for (int i = 0; i < items; ++i) {
    int f = i % folders;
    l.folderOf.push_back(f);
    l.names.push_back(u"Document " + Num(i) + u".docx");
    l.paths.push_back(u"\\. Personal_Root\\" + l.folders[f] + u"\\" + l.names.back());
  }
  return l;
}

std::unique_ptr<CMergeRootDir> Build(const Layout& l) {
  auto root = std::make_unique<CMergeRootDir>(u"C:\\Users\\kim\\QDrive");
  CMergeDir* personal = root->AddSubDir(u". Personal_Root", 0, CMergeBase::kSourceServer, u"root");
  std::vector<CMergeDir*> dirs;
  for (auto& f : l.folders) dirs.push_back(personal->AddSubDir(f, 1, CMergeBase::kSourceServer, u"key-" + f));
  for (size_t i = 0; i < l.names.size(); ++i)
    dirs[l.folderOf[i]]->AddSubFile(l.names[i], 4096, 133000000000000000LL, CMergeBase::kSourceServer,
                                    u"resource-key-" + Num(static_cast<int>(i)), 0);
  return root;
}

void BM_TreeBuild(benchmark::State& state) {
  Layout l = MakeLayout(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto root = Build(l);
    benchmark::DoNotOptimize(root.get());
    state.PauseTiming();
    root.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TreeBuild)->Args({10000, 100})->Args({10000, 1000})->Args({100000, 1000})->Args({100000, 100})->Unit(benchmark::kMillisecond);

void BM_ReferenceUnorderedMapBuild(benchmark::State& state) {
  Layout l = MakeLayout(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    std::unordered_map<std::u16string, int64_t> map;
    for (size_t i = 0; i < l.paths.size(); ++i) map.emplace(plat::ToLower(l.paths[i]), static_cast<int64_t>(i));
    benchmark::DoNotOptimize(map.size());
    state.PauseTiming();
    map.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReferenceUnorderedMapBuild)
    ->Args({10000, 100})
    ->Args({10000, 1000})
    ->Args({100000, 1000})
    ->Args({100000, 100})
    ->Unit(benchmark::kMillisecond);

// One lookup: the folder of the path, then the file in it.
void BM_TreeLookup(benchmark::State& state) {
  Layout l = MakeLayout(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto root = Build(l);
  size_t n = 0;
  for (auto _ : state) {
    size_t i = n++ % l.paths.size();
    CMergeDir* dir = root->FindItem(l.paths[i]);
    benchmark::DoNotOptimize(dir ? dir->FindSubFile(l.names[i]) : nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TreeLookup)->Args({10000, 100})->Args({10000, 1000})->Args({100000, 1000})->Args({100000, 100});

void BM_ReferenceUnorderedMapLookup(benchmark::State& state) {
  Layout l = MakeLayout(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::unordered_map<std::u16string, int64_t> map;
  for (size_t i = 0; i < l.paths.size(); ++i) map.emplace(plat::ToLower(l.paths[i]), static_cast<int64_t>(i));
  size_t n = 0;
  for (auto _ : state) {
    auto it = map.find(plat::ToLower(l.paths[n++ % l.paths.size()]));
    benchmark::DoNotOptimize(it);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceUnorderedMapLookup)->Args({10000, 100})->Args({10000, 1000})->Args({100000, 1000})->Args({100000, 100});

// Heap bytes of a 100,000-item tree beside what its texts and values need:
// per item its name, its key (the lower-cased name) and its server key as
// UTF-16, and the values a file holds (three times, three sizes, flags,
// state, schedule and marks: 112 bytes); per folder its relative path and
// its counters. range(1) 1: every file also holds its two extra-information
// records (the server's, with the resource key; the local one empty), as
// after a listing: their texts and their 112 bytes of values each.
void BM_TreeMemory(benchmark::State& state) {
  Layout l = MakeLayout(100000, static_cast<int>(state.range(0)));
  const bool records = state.range(1) != 0;
  double ratio = 0, perItem = 0;
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    auto root = Build(l);
    if (records) {
      root->FindSubDir(u". Personal_Root")->ForEachChild([](CMergeBase* dir) {
        static_cast<CMergeDir*>(dir)->ForEachChild([](CMergeBase* f) {
          FILE_EXTRA_INFO flat{};
          flat.rights = 7;
          flat.state = -1;
          const std::u16string& key = f->GetServerResourceKey();
          key.copy(flat.resourceKey, key.size());
          f->SetFileExtraInfo(flat, CMergeBase::kSideServer);
        });
      });
    }
    size_t used = mallinfo2().uordblks - before;
    size_t need = 0;
    for (size_t i = 0; i < l.names.size(); ++i) {
      size_t key = std::u16string_view(u"resource-key-").size() + Num(static_cast<int>(i)).size();
      need += 2 * (2 * l.names[i].size() + key) + 112;
      if (records) need += 2 * key + 2 * 112;
    }
    for (auto& f : l.folders)
      need += 2 * (2 * f.size() + std::u16string_view(u"\\. Personal_Root\\").size() + f.size() + 4 + f.size()) +
              32 + 112;
    ratio = static_cast<double>(used) / static_cast<double>(need);
    perItem = static_cast<double>(used) / 100000.0;
    benchmark::DoNotOptimize(root.get());
  }
  state.counters["ratio"] = ratio;
  state.counters["bytes_per_item"] = perItem;
}
BENCHMARK(BM_TreeMemory)->Args({100, 0})->Args({1000, 0})->Args({100, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

// A file's state change at depth d: its job count moves in every ancestor.
void BM_StatisticsUpdate(benchmark::State& state) {
  CMergeRootDir root(u"C:\\Users\\kim\\QDrive");
  CMergeDir* dir = &root;
  for (int d = 1; d < state.range(0); ++d) dir = dir->AddSubDir(u"level" + Num(d), 0, CMergeBase::kSourceLocal, u"");
  CMergeFile* f = dir->AddSubFile(u"f.txt", 1, 0, CMergeBase::kSourceLocal, u"", 0);
  bool on = false;
  for (auto _ : state) {
    on = !on;
    f->ChangeSyncState(on ? FILE_SYNC_SCHEDULE : FILE_SYNC_SUCCESS);
  }
  benchmark::DoNotOptimize(root.GetStatistics().tfj);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatisticsUpdate)->Arg(3)->Arg(10);

std::vector<std::u16string> DispatcherPaths(int n) {
  std::vector<std::u16string> paths;
  for (int i = 0; i < n; ++i)
    paths.push_back(u"\\. Personal_Root\\Folder" + Num((i * 7919) % 1000) + u"\\Document " + Num(i) + u".docx");
  return paths;
}

// n paths added (uploads, renames and deletions by turns), then all popped;
// the time per operation.
void BM_DispatcherAddThenPop(benchmark::State& state) {
  auto paths = DispatcherPaths(static_cast<int>(state.range(0)));
  const int32_t schedules[] = {SCHEDULE_UPLOAD, SCHEDULE_RENAME_SERVER, SCHEDULE_DOWNLOAD};
  for (auto _ : state) {
    CMergeJobDispatcher d;
    for (size_t i = 0; i < paths.size(); ++i) d.AddJob(paths[i], schedules[i % 3]);
    std::u16string out;
    while (d.PopJob(out)) benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_DispatcherAddThenPop)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_ReferencePriorityQueue(benchmark::State& state) {
  auto paths = DispatcherPaths(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::priority_queue<std::u16string, std::vector<std::u16string>, std::greater<std::u16string>> q;
    for (auto& p : paths) q.push(p);
    std::u16string out;
    while (!q.empty()) {
      out = q.top();
      q.pop();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_ReferencePriorityQueue)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_TreeLockExclusivePair(benchmark::State& state) {
  CMergeRootDir root(u"C:\\Users\\kim\\QDrive");
  for (auto _ : state) {
    std::unique_lock<std::shared_mutex> lock(root.TreeLock());
    benchmark::DoNotOptimize(&lock);
  }
}
BENCHMARK(BM_TreeLockExclusivePair);

void BM_TreeLockSharedPair(benchmark::State& state) {
  CMergeRootDir root(u"C:\\Users\\kim\\QDrive");
  for (auto _ : state) {
    std::shared_lock<std::shared_mutex> lock(root.TreeLock());
    benchmark::DoNotOptimize(&lock);
  }
}
BENCHMARK(BM_TreeLockSharedPair);

}  // namespace

BENCHMARK_MAIN();
