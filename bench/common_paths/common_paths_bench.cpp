// Calls per second of the path functions every sync pass leans on, over
// 100,000 realistic paths (deep trees, long names, Hangul names), on a
// machine root of its own with part of the tree on disk.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "PathUtil.h"
#include "TextConvert.h"
#include "plat/file.h"
#include "plat/machine.h"

namespace {

// Builds one set of generated paths and runs four path and text functions over it. Each benchmark
// iteration is a pass over the whole set, so the item count is iterations times paths. Main builds
// the set before any benchmark starts, which also switches to the temporary machine root that it
// deletes at the end.
constexpr size_t kPaths = 100000;

const std::vector<std::u16string>& Words() {
  static const std::vector<std::u16string> words = {
      u"Documents", u"Projects", u"2024", u"Q3 Reports", u"Design", u"archive", u"src", u"node_modules",
      u"\uD504\uB85C\uC81D\uD2B8",                      // project
      u"\uACF5\uC720 \uBB38\uC11C",                      // shared documents
      u"\uD68C\uC758\uB85D",                             // minutes
      u"\uB514\uC790\uC778 \uC2DC\uC548 \uCD5C\uC885",   // design draft final
      u"\uC0AC\uC9C4", u"Meeting notes (final)", u"very long folder name for the quarterly planning",
      u". Personal_Root", u". Shared_folder",
  };
  return words;
}

// The three vectors run parallel: index i in each comes from the same generated path.
struct PathSet {
  std::vector<std::u16string> windows;  // C:\... paths with "\"
  std::vector<std::u16string> folders;  // a folder for each path, for IsSubPath
  std::vector<std::string> utf8;
};

// Joins depth folder names and a file name below a fixed root; about one folder in three gets a
// number from 0 to 999. Raw generator values with a modulo, not a library distribution, give the
// same sequence on every standard library, so a changed order of draws changes the whole set.
std::u16string MakePath(std::mt19937& rng, size_t depth) {
  const auto& words = Words();
  std::u16string p = u"C:\\Users\\me\\Quenbox";
  for (size_t i = 0; i < depth; ++i) {
    p += u'\\';
    p += words[rng() % words.size()];
    if (rng() % 3 == 0) p += u" " + Utf8ToWide(std::to_string(rng() % 1000));
  }
  p += u"\\";
  p += words[rng() % words.size()];
  static const char16_t* exts[] = {u".docx", u".xlsx", u".pdf", u".jpg", u".hwp", u".txt"};
  p += exts[rng() % 6];
  return p;
}

const PathSet& Paths() {
  static PathSet* set = [] {
    auto root = std::filesystem::temp_directory_path() / ("qbx-bench-paths-" + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    plat::SetMachineRoot(root);
    auto* s = new PathSet;
    std::mt19937 rng(20240302);
    for (size_t i = 0; i < kPaths; ++i) {
      // Depth 2 to 17: about one path in four is longer than 247 characters.
      std::u16string p = MakePath(rng, 2 + rng() % 16);
      s->windows.push_back(p);
      // The inner rfind locates the last backslash and the outer one the backslash before it, so
      // this is the parent of the file's folder: C:\Users\me\Quenbox\A\B\f.pdf gives
      // C:\Users\me\Quenbox\A.
      s->folders.push_back(p.substr(0, p.rfind(u'\\', p.rfind(u'\\') - 1)));
      s->utf8.push_back(WideToUtf8(p));
    }
    // Part of the tree exists, as it does under a real sync root.
    for (size_t i = 0; i < kPaths; i += 200) {
      std::u16string folder = s->windows[i].substr(0, s->windows[i].rfind(u'\\'));
      // Starting at 3 skips the backslash of "C:\", so the first part is C:\Users and parents come
      // before children. The last pass has pos at npos and takes the whole folder; the break must
      // follow it, since npos + 1 would wrap to 0.
      for (size_t pos = folder.find(u'\\', 3);; pos = folder.find(u'\\', pos + 1)) {
        std::u16string part = folder.substr(0, pos);
        if (!plat::PathFileExists(part)) plat::CreateDirectory(part);
        if (pos == std::u16string::npos) break;
      }
    }
    return s;
  }();
  return *set;
}

void BM_ToShortPathName(benchmark::State& state) {
  const auto& p = Paths();
  size_t longer = 0;
  for (auto _ : state) {
    for (const auto& path : p.windows) {
      auto r = ToShortPathName(path);
      longer += r.size() > path.size();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p.windows.size()));
  size_t over = 0;
  for (const auto& path : p.windows) over += path.size() > 247;
  state.counters["long_paths"] = static_cast<double>(over);
  // The count of lengthened results grows over all iterations, so it is divided back to one pass:
  // 100,000 after 4 iterations reads as 25,000.
  state.counters["prefixed"] = static_cast<double>(longer) / static_cast<double>(state.iterations());
}

void BM_IsSubPath(benchmark::State& state) {
  const auto& p = Paths();
  for (auto _ : state) {
    int sum = 0;
    // Stepping by 7, which shares no factor with 100,000, uses each folder once per pass but
    // mostly against a foreign path. Only i = 0 and i = 50,000 meet their own folder (350,000 %
    // 100,000 = 50,000).
    for (size_t i = 0; i < p.windows.size(); ++i) sum += IsSubPath(p.windows[i], p.folders[(i * 7) % p.folders.size()]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p.windows.size()));
}

void BM_GetParentPathBackslash(benchmark::State& state) {
  const auto& p = Paths();
  for (auto _ : state)
    for (const auto& path : p.windows) benchmark::DoNotOptimize(GetParentPathBackslash(path));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p.windows.size()));
}

void BM_Utf8ToWide(benchmark::State& state) {
  const auto& p = Paths();
  for (auto _ : state)
    for (const auto& path : p.utf8) benchmark::DoNotOptimize(Utf8ToWide(path));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p.utf8.size()));
}

BENCHMARK(BM_ToShortPathName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsSubPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetParentPathBackslash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8ToWide)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Needed even when the filter selects no benchmark: this call sets the machine root, and the
  // remove_all below deletes whatever root is then set.
  Paths();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(plat::MachineRoot(), ec);
  return 0;
}
