// Per-line cost of the log writer as the log folder fills (1, 31 and 101
// files) in one process and with two more processes writing into the same
// files. "lines_per_s_all" counts the lines of every process in the run; the
// goals: at most 40 us a line in one process at every folder size, and the
// three-process total at least three times that of the writer that listed
// the folder at every line. The references: the same bytes appended with
// plain system calls (pwrite to an open file; open, append, close).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../bench_machine.h"
#include "LogManager.h"
#include "plat/path.h"

namespace {

constexpr int kMaxWriters = 8;
std::vector<pid_t> g_kids;
std::atomic<uint64_t>* g_counts = nullptr;  // one slot per writer process, shared through a file

std::atomic<uint64_t>* MapCounts() {
  std::string path = std::string(std::getenv("QBX_BENCH_ROOT")) + "/writer-counts";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, kMaxWriters * sizeof(uint64_t)) != 0) return nullptr;
  void* p = ::mmap(nullptr, kMaxWriters * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<std::atomic<uint64_t>*>(p);
}

uint64_t OthersLines() {
  uint64_t n = 0;
  for (int i = 1; i < kMaxWriters; ++i) n += g_counts[i].load(std::memory_order_relaxed);
  return n;
}

// The log folder holds `files` files: today's current file and older days'
// files (which the purge and the listing see, but not the stop rule).
void FillFolder(int files) {
  namespace fs = std::filesystem;
  fs::path folder = plat::HostPathOf(CLogManager::GetInstance().GetLogFolder());
  for (auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind("2020_", 0) == 0) fs::remove(e.path());
  for (int i = 1; i < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "2020_01_%02d_10_00_%02d_%d.log", 1 + i % 28, i % 60, i);
    std::string p = (folder / name).string();
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const char bom[2] = {'\xFF', '\xFE'};
      ssize_t w = ::write(fd, bom, 2);
      (void)w;
      ::close(fd);
    }
  }
}

void Setup(const benchmark::State& state) {
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"first line");  // the folder and today's file exist
  FillFolder(static_cast<int>(state.range(0)));
  for (int i = 1; i < state.range(1) && i < kMaxWriters; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("QBX_BENCH_WRITER", std::to_string(i).c_str(), 1);
      ::execl("/proc/self/exe", "log-writer", nullptr);
      ::_exit(127);
    }
    g_kids.push_back(pid);
  }
  // Until every writer has written.
  for (int k = 0; k < 500; ++k) {
    bool all = true;
    for (int i = 1; i < state.range(1); ++i) all = all && g_counts[i].load() > 0;
    if (all) break;
    ::usleep(10000);
  }
}

void Teardown(const benchmark::State&) {
  for (pid_t p : g_kids) ::kill(p, SIGKILL);
  for (pid_t p : g_kids) ::waitpid(p, nullptr, 0);
  g_kids.clear();
  for (int i = 1; i < kMaxWriters; ++i) g_counts[i] = 0;
}

void BM_LogLine(benchmark::State& state) {
  std::u16string text = u"benchmark line of a typical length, with a number 12345 and a path C:\\Users\\u\\Docs";
  uint64_t othersBefore = OthersLines();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) WriteLog(LogCategoryGeneral, LogLevelInfo, text);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint64_t all = state.iterations() + (OthersLines() - othersBefore);
  state.counters["lines_per_s_all"] = benchmark::Counter(static_cast<double>(all) / seconds);
  state.SetItemsProcessed(state.iterations());
}

// The same run's floor: the line's bytes (UTF-16, as the writer puts them)
// appended with plain system calls to a file beside the log folder, kept
// open (pwrite at its end), and opened, appended and closed per line.
std::string ReferenceFile() {
  namespace fs = std::filesystem;
  return (plat::HostPathOf(CLogManager::GetInstance().GetLogFolder()).parent_path() / "reference.bin").string();
}
const std::u16string kReferenceLine =
    u"WriteCostTime=0[2026.01.01 10:00:00.000][1234][5678][Info][General]benchmark line of a typical length, "
    u"with a number 12345 and a path C:\\Users\\u\\Docs\r\n";

void BM_ReferencePwrite(benchmark::State& state) {
  std::string path = ReferenceFile();
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot open the reference file");
    return;
  }
  const size_t n = kReferenceLine.size() * 2;
  off_t end = 0;
  for (auto _ : state) {
    if (::pwrite(fd, kReferenceLine.data(), n, end) != static_cast<ssize_t>(n)) break;
    end += static_cast<off_t>(n);
  }
  ::close(fd);
  ::unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferencePwrite)->UseRealTime()->MinTime(1.0);

void BM_ReferenceOpenAppendClose(benchmark::State& state) {
  std::string path = ReferenceFile();
  const size_t n = kReferenceLine.size() * 2;
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, kReferenceLine.data(), n) != static_cast<ssize_t>(n)) break;
    ::close(fd);
  }
  ::unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceOpenAppendClose)->UseRealTime()->MinTime(1.0);

BENCHMARK(BM_LogLine)
    ->Setup(Setup)
    ->Teardown(Teardown)
    ->ArgNames({"files", "processes"})
    ->ArgsProduct({{1, 31, 101}, {1, 3}})
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmachine::Prepare();
  g_counts = MapCounts();
  if (!g_counts) return 1;
  if (const char* w = std::getenv("QBX_BENCH_WRITER")) {  // another process: writes until it is ended
    int slot = std::atoi(w);
    for (;;) {
      WriteLog(LogCategoryGeneral, LogLevelInfo, u"other process line");
      g_counts[slot].fetch_add(1, std::memory_order_relaxed);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
