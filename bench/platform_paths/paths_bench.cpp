// Case-insensitive lookups as folders grow: a present name as written (the
// reference), a missing name and a name in other case, in folders of 10,
// 1,000 and 50,000 files. The goal: missing and other-case lookups at most
// three times a present one at every size.
//
// The find of one exact name (a search without a wildcard), present as
// written, in other case and missing, in folders of 10 and 1,000 files,
// beside the attribute lookup of the present name (the reference: the same
// facts by one lookup). The goal: the find's cost the same at both sizes and
// within twice the reference's.
//
// Filling one folder: n files created one by one through the layer (each
// create looks its name up ignoring case first), n = 1,000 and 50,000,
// against plain open(O_CREAT|O_EXCL) of the same names. The goal: the cost
// per create at 50,000 within 1.5 times that at 1,000, and within three
// times the plain create's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "plat/file.h"
#include "plat/machine.h"
#include "plat/path.h"
#include "plat/utf.h"

namespace fs = std::filesystem;

namespace {

fs::path g_root;

// C:\b<n>\File<i>.txt, made once per size.
std::u16string Folder(int n) {
  std::u16string win = u"C:\\b" + plat::Utf8To16(std::to_string(n));
  fs::path host = plat::HostPathOf(win);
  if (!fs::exists(host / "File0.txt")) {
    fs::create_directories(host);
    for (int i = 0; i < n; ++i) {
      int fd = ::open((host / ("File" + std::to_string(i) + ".txt")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  }
  return win;
}

void Lookup(benchmark::State& state, const char16_t* name) {
  std::u16string path = Folder(static_cast<int>(state.range(0))) + u"\\" + name;
  bool expect = std::u16string(name).find(u"Missing") == std::u16string::npos;
  for (auto _ : state) {
    bool found = plat::GetFileAttributes(path) != plat::kInvalidFileAttributes;
    if (found != expect) {
      state.SkipWithError("unexpected lookup result");
      break;
    }
    benchmark::DoNotOptimize(found);
  }
}

void BM_Present(benchmark::State& s) { Lookup(s, u"File7.txt"); }
void BM_Missing(benchmark::State& s) { Lookup(s, u"Missing.txt"); }
void BM_OtherCase(benchmark::State& s) { Lookup(s, u"FILE7.TXT"); }

void FindOne(benchmark::State& state, const char16_t* name) {
  std::u16string path = Folder(static_cast<int>(state.range(0))) + u"\\" + name;
  bool expect = std::u16string(name).find(u"Missing") == std::u16string::npos;
  for (auto _ : state) {
    plat::FindData d;
    plat::FindHandle h = plat::FindHandle::First(path, &d);
    if (static_cast<bool>(h) != expect || (expect && std::u16string(d.file_name) != u"File7.txt")) {
      state.SkipWithError("unexpected find result");
      break;
    }
    benchmark::DoNotOptimize(d);
  }
}

void BM_FindOnePresent(benchmark::State& s) { FindOne(s, u"File7.txt"); }
void BM_FindOneOtherCase(benchmark::State& s) { FindOne(s, u"FILE7.TXT"); }
void BM_FindOneMissing(benchmark::State& s) { FindOne(s, u"Missing.txt"); }

void BM_ReferenceAttributesOfName(benchmark::State& state) {
  std::u16string path = Folder(static_cast<int>(state.range(0))) + u"\\File7.txt";
  for (auto _ : state) {
    plat::FileAttributeData d;
    if (!plat::GetFileAttributesEx(path, &d)) {
      state.SkipWithError("attribute lookup failed");
      break;
    }
    benchmark::DoNotOptimize(d);
  }
}

// A fresh empty folder per run.
std::u16string FreshFolder(int* serial) {
  std::u16string win = u"C:\\fill" + plat::Utf8To16(std::to_string(++*serial));
  fs::create_directories(plat::HostPathOf(win));
  return win;
}

std::u16string FileName(int i) { return u"Item " + plat::Utf8To16(std::to_string(i)) + u".dat"; }

void BM_FillThroughLayer(benchmark::State& state) {
  static int serial = 0;
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::u16string dir = FreshFolder(&serial) + u"\\";
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      plat::File f = plat::File::Open(dir + FileName(i), plat::faccess::kGenericWrite, 0, plat::fdisp::kCreateNew);
      if (!f) {
        state.SkipWithError("create failed");
        return;
      }
    }
    state.PauseTiming();
    fs::remove_all(plat::HostPathOf(dir));
    state.ResumeTiming();
  }
  state.counters["per_create"] = benchmark::Counter(static_cast<double>(n) * state.iterations(),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReferenceFillPlainOpen(benchmark::State& state) {
  static int serial = 1000000;
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = plat::HostPathOf(FreshFolder(&serial)).string() + "/";
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      int fd = ::open((dir + plat::Utf16To8(FileName(i))).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
      if (fd < 0) {
        state.SkipWithError("create failed");
        return;
      }
      ::close(fd);
    }
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["per_create"] = benchmark::Counter(static_cast<double>(n) * state.iterations(),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_FillThroughLayer)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ReferenceFillPlainOpen)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

BENCHMARK(BM_Present)->Arg(10)->Arg(1000)->Arg(50000);
BENCHMARK(BM_Missing)->Arg(10)->Arg(1000)->Arg(50000);
BENCHMARK(BM_OtherCase)->Arg(10)->Arg(1000)->Arg(50000);
BENCHMARK(BM_FindOnePresent)->Arg(10)->Arg(1000);
BENCHMARK(BM_FindOneOtherCase)->Arg(10)->Arg(1000);
BENCHMARK(BM_FindOneMissing)->Arg(10)->Arg(1000);
BENCHMARK(BM_ReferenceAttributesOfName)->Arg(10)->Arg(1000);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (fs::temp_directory_path() / "qbx-bench-XXXXXX").string();
  g_root = ::mkdtemp(tmpl.data());
  plat::SetMachineRoot(g_root);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
