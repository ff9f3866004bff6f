// The storage change tracker over a tree of 10,000 or 100,000 files in 1,000
// folders: writing a baseline (Enable with none, Reset), reading a batch with
// nothing changed, and one with 1% of the files touched, against a plain walk
// that lstats every entry of the same tree in the same run. Counters: the
// cost per file, the baseline's size and the resident memory after the
// operation. Another size by hand (1,000,000): QBX_CHANGETRACK_FILES=1000000.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "plat/changetrack.h"
#include "plat/machine.h"
#include "plat/path.h"
#include "plat/settings.h"
#include "plat/utf.h"

namespace {

namespace fs = std::filesystem;
using plat::changetrack::Change;
using plat::changetrack::Tracker;

// File number f lies in folder f % kFolders, a rule that `TreeOf` and the 1% benchmark must share
// to name the same files.
constexpr int kFolders = 1000;
fs::path g_root;

// Does its work once, with a non-empty `g_root` as the mark. It must run before a path is mapped
// to the host, so that the tree lands below the temporary root.
void UseTempRoot() {
  if (!g_root.empty()) return;
  std::string tmpl = (fs::temp_directory_path() / "qbx-bench-changetrack-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  g_root = tmpl;
  plat::SetMachineRoot(g_root);
  // 3,600,000 ms is one hour.
  plat::SetMachineSetting("changetrack.budget_ms", "3600000");
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  });
}

// The tree of `files` files, made once per size: "C:\Bench\<files>".
std::u16string TreeOf(int files) {
  // Returns the Windows-style path; callers that touch the files directly map it with
  // `HostPathOf`.
  UseTempRoot();
  static std::map<int, std::u16string> made;
  auto it = made.find(files);
  if (it != made.end()) return it->second;
  const std::u16string folder = u"C:\\Bench\\" + plat::Utf8To16(std::to_string(files));
  const fs::path host = plat::HostPathOf(folder);
  for (int d = 0; d < kFolders; ++d) {
    const fs::path dir = host / ("d" + std::to_string(d / 100)) / ("f" + std::to_string(d));
    fs::create_directories(dir);
    // Starting at d and stepping by the folder count gives every number below `files` exactly one
    // place. File 12345 goes to d3/f345/file12345.txt, and 10,000 files make ten per folder.
    for (int f = d; f < files; f += kFolders) std::ofstream(dir / ("file" + std::to_string(f) + ".txt")) << f;
  }
  made[files] = folder;
  return folder;
}

// The VmRSS line gives kilobytes: 51200 becomes 50. The number covers the whole process, including
// what earlier benchmarks left allocated.
double ResidentMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

void Report(benchmark::State& state, int files, const Tracker* tracker) {
  // The library multiplies `files` by the iterations, divides by the time and inverts the result.
  // For 10,000 files, 20 iterations and 4 s, that is 20 us per file.
  state.counters["per_file"] =
      benchmark::Counter(files, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["rss_mb"] = ResidentMb();
  if (tracker) {
    std::error_code ec;
    state.counters["baseline_mb"] = static_cast<double>(fs::file_size(tracker->BaselinePath(), ec)) / 1048576.0;
  }
}

void BM_PlainWalk(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const fs::path host = plat::HostPathOf(TreeOf(files));
  for (auto _ : state) {
    size_t seen = 0;
    struct stat st;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(host)) {
      if (::lstat(e.path().c_str(), &st) == 0) ++seen;
    }
    // Folders are counted as well, so a full tree of 10,000 files gives 11,010 entries; fewer than
    // `files` means that the walk missed some.
    if (seen < static_cast<size_t>(files)) std::abort();
  }
  Report(state, files, nullptr);
}

void BM_EnableWithoutBaseline(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  auto tracker = Tracker::Open(TreeOf(files), u"bench-enable");
  if (!tracker) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    // The baseline of the previous iteration has to go, or `Enable` would find one and the case
    // without a baseline would not be measured. The removal is untimed.
    fs::remove(tracker->BaselinePath(), ec);
    state.ResumeTiming();
    if (tracker->Enable() != 0) std::abort();
  }
  Report(state, files, tracker.get());
}

void BM_Reset(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  auto tracker = Tracker::Open(TreeOf(files), u"bench-reset");
  if (!tracker) std::abort();
  for (auto _ : state)
    if (tracker->Reset() != 0) std::abort();
  Report(state, files, tracker.get());
}

void BM_ReadBatchNothingChanged(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  auto tracker = Tracker::Open(TreeOf(files), u"bench-read");
  // Starts from a baseline that matches the tree as it is now, since another benchmark may have
  // rewritten files of this shared tree.
  if (!tracker || tracker->Reset() != 0) std::abort();
  std::vector<Change> changes;
  for (auto _ : state) {
    changes.clear();
    // The list is cleared before each read, so the check concerns this read alone. A single
    // reported change aborts the run.
    if (tracker->ReadBatch(&changes) != 0 || !changes.empty()) std::abort();
  }
  Report(state, files, tracker.get());
}

// 1% of the files get new contents (a size change) after the baseline.
void BM_ReadBatchOnePercentChanged(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const std::u16string folder = TreeOf(files);
  auto tracker = Tracker::Open(folder, u"bench-read-changed");
  if (!tracker || tracker->Reset() != 0) std::abort();
  const fs::path host = plat::HostPathOf(folder);
  // Every hundredth file is rewritten, 100 of 10,000. Their folder numbers are multiples of 100,
  // so the changes sit in just ten folders: file 12300 is d3/f300/file12300.txt.
  for (int f = 0; f < files; f += 100) {
    const int d = f % kFolders;
    std::ofstream(host / ("d" + std::to_string(d / 100)) / ("f" + std::to_string(d)) /
                  ("file" + std::to_string(f) + ".txt"))
        << "changed contents " << f;
  }
  std::vector<Change> changes;
  for (auto _ : state) {
    changes.clear();
    // The baseline is not reset between iterations, so the same changes have to be reported on
    // every read; an empty batch would mean that an earlier read had used them up.
    if (tracker->ReadBatch(&changes) != 0 || changes.empty()) std::abort();
  }
  state.counters["changes"] = static_cast<double>(changes.size());
  Report(state, files, tracker.get());
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10000)->Arg(100000);
  if (const char* more = std::getenv("QBX_CHANGETRACK_FILES")) b->Arg(std::atoi(more));
  // Real time is used because waiting for the disk does not appear in processor time.
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_PlainWalk)->Apply(Sizes);
BENCHMARK(BM_EnableWithoutBaseline)->Apply(Sizes);
BENCHMARK(BM_Reset)->Apply(Sizes);
BENCHMARK(BM_ReadBatchNothingChanged)->Apply(Sizes);
BENCHMARK(BM_ReadBatchOnePercentChanged)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
