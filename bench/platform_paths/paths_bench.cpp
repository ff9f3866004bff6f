// Case-insensitive lookups as folders grow: a present name as written (the
// reference), a missing name and a name in other case, in folders of 10,
// 1,000 and 50,000 files. The goal: missing and other-case lookups at most
// three times a present one at every size.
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

BENCHMARK(BM_Present)->Arg(10)->Arg(1000)->Arg(50000);
BENCHMARK(BM_Missing)->Arg(10)->Arg(1000)->Arg(50000);
BENCHMARK(BM_OtherCase)->Arg(10)->Arg(1000)->Arg(50000);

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
