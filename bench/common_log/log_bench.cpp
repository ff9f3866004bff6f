// Log lines per second and per-line latency with 1, 4 and 16 threads, in one
// process and with two more processes writing into the same files.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "../bench_machine.h"
#include "LogManager.h"

namespace {

std::vector<pid_t> g_kids;

void StartWriters(const benchmark::State& state) {
  for (int i = 1; i < state.range(0); ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("QBX_BENCH_WRITER", "1", 1);
      ::execl("/proc/self/exe", "log-writer", nullptr);
      ::_exit(127);
    }
    g_kids.push_back(pid);
  }
  ::usleep(100000);  // let them start writing
}

void StopWriters(const benchmark::State&) {
  for (pid_t p : g_kids) ::kill(p, SIGKILL);
  for (pid_t p : g_kids) ::waitpid(p, nullptr, 0);
  g_kids.clear();
}

void BM_LogLine(benchmark::State& state) {
  std::u16string text = u"benchmark line of a typical length, with a number 12345 and a path C:\\Users\\u\\Docs";
  for (auto _ : state) WriteLog(LogCategoryGeneral, LogLevelInfo, text);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LogLine)->Setup(StartWriters)->Teardown(StopWriters)->ArgName("processes")->Arg(1)->Arg(3)
    ->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmachine::Prepare();
  if (std::getenv("QBX_BENCH_WRITER")) {  // a second process: writes until it is ended
    for (;;) WriteLog(LogCategoryGeneral, LogLevelInfo, u"other process line");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
