// The registry on its hot path: open a key, read (or write) one value, close
// it, as every settings accessor does on each call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "plat/machine.h"
#include "plat/registry.h"
#include "plat/utf.h"

namespace {

using namespace plat::reg;

constexpr const char16_t* kAccountKey = u"Software\\Harnwick\\Quenbox\\LoginOpt\\account1";

// Fills the one key the benchmarks share with 42 values: value0 to value39, mail and SyncOff. The
// reads below rely on those last two names.
void Prepare() {
  RegKey k;
  // Without the key, the benchmarks would time failed opens and still report numbers, so the run
  // stops here.
  if (k.Create(kCurrentUser, kAccountKey) != 0) std::abort();
  for (int i = 0; i < 40; ++i)
    SetDword(k, plat::Utf8To16("value" + std::to_string(i)), static_cast<uint32_t>(i));
  SetString(k, u"mail", u"someone@example.com");
  SetDword(k, u"SyncOff", 0);
}

void BM_OpenReadDwordClose(benchmark::State& state) {
  for (auto _ : state) {
    Key k = nullptr;
    // The size goes in by pointer, in bytes, so it is set to 4 again on each pass rather than
    // carried over from the last call.
    uint32_t v = 0, size = 4;
    if (OpenKey(kCurrentUser, kAccountKey, kRead, &k) == 0) {
      QueryValue(k, u"SyncOff", nullptr, &v, &size);
      CloseKey(k);
    }
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_OpenReadDwordClose);

// The same when another process has committed since the last read (each
// iteration announces a commit as a writer does), so every read goes to the
// store file.
void BM_OpenReadDwordCloseAfterOtherCommit(benchmark::State& state) {
  // Opened without O_CREAT, so the file must already exist by the time this benchmark runs.
  std::string file = (plat::MachineRoot() / "registry.db-changes").string();
  int fd = ::open(file.c_str(), O_RDWR);
  void* m = fd >= 0 ? ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  // A mapping stays valid after its descriptor is closed, so only the munmap at the end is still
  // owed.
  if (fd >= 0) ::close(fd);
  if (m == MAP_FAILED) {
    state.SkipWithError("no change counters");
    return;
  }
  auto* counters = static_cast<uint64_t*>(m);
  for (auto _ : state) {
    // The page is shared with other users of the file, hence atomic additions. Both fall inside
    // the timed loop and count towards the result.
    std::atomic_ref<uint64_t>(counters[0]).fetch_add(1);
    std::atomic_ref<uint64_t>(counters[1]).fetch_add(1);
    Key k = nullptr;
    uint32_t v = 0, size = 4;
    if (OpenKey(kCurrentUser, kAccountKey, kRead, &k) == 0) {
      QueryValue(k, u"SyncOff", nullptr, &v, &size);
      CloseKey(k);
    }
    benchmark::DoNotOptimize(v);
  }
  ::munmap(m, 4096);
}
BENCHMARK(BM_OpenReadDwordCloseAfterOtherCommit);

void BM_OpenReadTextClose(benchmark::State& state) {
  for (auto _ : state) {
    Key k = nullptr;
    char16_t buf[1024];
    // Bytes, not characters: 1024 units of char16_t give 2048.
    uint32_t size = sizeof buf;
    if (OpenKey(kCurrentUser, kAccountKey, kRead, &k) == 0) {
      QueryValue(k, u"mail", nullptr, buf, &size);
      CloseKey(k);
    }
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_OpenReadTextClose);

void BM_OpenMissingValueClose(benchmark::State& state) {
  for (auto _ : state) {
    Key k = nullptr;
    uint32_t v = 0, size = 4;
    if (OpenKey(kCurrentUser, kAccountKey, kRead, &k) == 0) {
      // The status is the outcome of interest here, so it is what the optimiser must keep.
      benchmark::DoNotOptimize(QueryValue(k, u"NotThere", nullptr, &v, &size));
      CloseKey(k);
    }
  }
}
BENCHMARK(BM_OpenMissingValueClose);

void BM_CreateWriteDwordClose(benchmark::State& state) {
  uint32_t n = 0;
  for (auto _ : state) {
    Key k = nullptr;
    if (CreateKey(kCurrentUser, kAccountKey, kOptionNonVolatile, kAllAccess, &k) == 0) {
      // The value grows by one per write, so no write repeats the one before it.
      SetDword(k, u"Counter", ++n);
      CloseKey(k);
    }
  }
}
BENCHMARK(BM_CreateWriteDwordClose);

void BM_EnumerateValues(benchmark::State& state) {
  RegKey k;
  k.Open(kCurrentUser, kAccountKey);
  for (auto _ : state) {
    char16_t name[256];
    uint32_t i = 0;
    // One iteration is a whole walk: i rises until a call returns nonzero and then equals the
    // number of values listed.
    for (;; ++i) {
      // Counted in characters, unlike the byte sizes above, and reset for each name because the
      // call receives its address.
      uint32_t units = 256;
      if (EnumValue(k, i, name, &units, nullptr, nullptr, nullptr) != 0) break;
    }
    benchmark::DoNotOptimize(i);
  }
}
BENCHMARK(BM_EnumerateValues);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qbx-bench-registry-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real directory name afterwards.
  if (!::mkdtemp(tmpl.data())) return 1;
  // Must come before Prepare, so that the key is created under the temporary directory.
  plat::SetMachineRoot(tmpl);
  Prepare();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing; the exit code stays 0.
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
