// The sync-root registry's lookup as the placeholder queries make it: an
// item five levels below the root, 1,000 registered group folders, beside a
// same-run plain std::map of the same lower-cased keys walked the same way
// (the exact path, then each cut at the last "\").
//
//   build/bench/bench_syncctrl_registry
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "SyncRootRegistry.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace {

constexpr int kFolders = 1000;

std::u16string Num(int i) { return plat::Utf8To16(std::to_string(i)); }

// Items at depth 5: \. Group_Root\Team<n>\Docs\Year\File<n>.txt
std::vector<std::u16string> Items() {
  std::vector<std::u16string> items;
  for (int i = 0; i < kFolders; ++i)
    items.push_back(u"\\. Group_Root\\Team" + Num(i) + u"\\Docs\\Year\\File" + Num(i) + u".txt");
  return items;
}

void BM_FindRootForPath(benchmark::State& state) {
  CSyncRootRegistry reg;
  const uint64_t block[3] = {7, 4, 0};
  for (int i = 0; i < kFolders; ++i)
    reg.RegisterRoot(u"\\. group_root\\team" + Num(i), 512, u"owner", 0, i + 1, 0, 7, 0, block, -1, 0);
  auto items = Items();
  size_t n = 0;
  for (auto _ : state) {
    FileAdvancedInfoWithParent out;
    benchmark::DoNotOptimize(reg.FindRootForPath(items[n++ % items.size()], out));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindRootForPath);

void BM_ReferenceStdMapWalk(benchmark::State& state) {
  std::map<std::u16string, FileAdvancedInfo, std::less<>> map;
  for (auto p : {u"\\", u"\\. personal_root", u"\\. shared_folder", u"\\. group_root", u"\\. public_root"})
    map[p].path = p;
  for (int i = 0; i < kFolders; ++i) map[u"\\. group_root\\team" + Num(i)].id = i + 1;
  auto items = Items();
  size_t n = 0;
  for (auto _ : state) {
    std::u16string key = plat::ToLower(items[n++ % items.size()]);
    int found = map.find(key) != map.end();
    std::u16string_view rest = key;
    while (!rest.empty()) {
      size_t pos = rest.rfind(u'\\');
      rest = pos == std::u16string_view::npos ? std::u16string_view{} : rest.substr(0, pos);
      found += map.find(rest.empty() ? std::u16string_view(u"\\") : rest) != map.end();
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceStdMapWalk);

}  // namespace

BENCHMARK_MAIN();
