// The sync program's answers on its agent server's thread: requests 13
// (configuration), 20 (sync state), 22 (error log count), 25 (file link) and
// 29 (synchronization state) in turn from 8 concurrent clients, each a pipe
// connection of its own, against request 1 (the process id, answered by the
// server without the application) from as many clients in the same run.
// Counters: p50 and p99 of one exchange in microseconds (averaged over the
// client threads). The application runs over the engine double with a
// stand-in main program; its main thread takes no messages meanwhile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "../bench_machine.h"
#include "AgentRequest.h"
#include "HVOSync.h"
#include "engine_double.h"
#include "main_standin_kit.h"
#include "plat/ini.h"

namespace {

using syncapptest::EngineDouble;

constexpr int kClients = 8;

standin::MainStandin* g_main = nullptr;
CHVOSync* g_app = nullptr;

void Start() {
  static bool done = [] {
    benchmachine::Prepare();
    const std::u16string ini = u"C:\\Program Files\\Quenbox\\plist.ini";
    plat::WritePrivateProfileString(u"CommAgent", u"MainAppPipe", u"\\\\.\\Pipe\\Quenbox", ini.c_str());
    plat::WritePrivateProfileString(u"CommAgent", u"SyncAppPipe", u"\\\\.\\Pipe\\QBXSync", ini.c_str());
    g_main = new standin::MainStandin;
    if (!g_main->Start({"--no-login", "--no-sync"})) std::abort();
    static EngineDouble* engine = new EngineDouble;
    g_app = new CHVOSync(*engine);
    g_app->InitModule();
    if (!g_app->InitSyncApplication()) std::abort();
    return true;
  }();
  (void)done;
}

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
}

template <typename Exchange>
void Run(benchmark::State& state, Exchange exchange) {
  if (state.thread_index() == 0) Start();
  std::vector<double> us;
  us.reserve(100000);
  int turn = state.thread_index();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!exchange(turn++)) {
      state.SkipWithError("exchange failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  Percentiles(state, us);
}

void BM_ReferenceProcessId(benchmark::State& state) {
  Run(state, [](int) {
    uint32_t pid = 0;
    return CHVOSyncAgentRequest().GetPid(&pid) == 0 && pid != 0;
  });
}

void BM_QuestionsOfTheMainProgram(benchmark::State& state) {
  Run(state, [](int turn) {
    CHVOHybridAgentRequest request;
    switch (turn % 5) {
      case 0: {
        std::vector<PIPE_SYNC_CONFIG_ENTRY> entries;
        return request.GetSyncConfig(&entries) == 0;
      }
      case 1: {
        int32_t state = 0, total = 0, done = 0;
        return request.GetCurrentSyncState(&state, &total, &done) == 0;
      }
      case 2:
        request.GetErrorlogCount();  // 0 on failure as on success
        return true;
      case 3: {
        int32_t link = 0;
        return request.SendRequestFileLinkInfo(u"C:\\Users\\kim\\Drive\\a.txt", &link) == 0;
      }
      default: {
        int32_t state = 0;
        return request.GetSynchronizationState(&state) == 0;
      }
    }
  });
}

// The same threads for both, the reference first.
BENCHMARK(BM_ReferenceProcessId)->Threads(kClients)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuestionsOfTheMainProgram)->Threads(kClients)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// The application ends before the process does (not from an exit handler:
// its shutdown still writes to the registry and the collector).
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_app) g_app->Shutdown();
  if (g_main) g_main->Quit();
  return 0;
}
