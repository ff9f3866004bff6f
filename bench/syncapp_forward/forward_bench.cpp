// State forwarding of the sync program to the stand-in main program (a real
// process answering every WM_COPYDATA): 100,000 transfer records (code 19,
// 8,248 bytes) queued by four threads through the driver and its sender
// thread, against one thread sending the same records with plain
// SendMessage; the time from a push to the main program's handler for a
// record pushed onto an idle queue; and the sender's idle wake-ups.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "../bench_machine.h"
#include "SyncManager.h"
#include "engine_double.h"
#include "main_standin_kit.h"
#include "plat/window.h"

namespace {

constexpr int kRecords = 100000;
constexpr int kThreads = 4;

int64_t NowNs() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

standin::MainStandin& Main() {
  static standin::MainStandin* main = [] {
    benchmachine::Prepare();
    const std::u16string ini = u"C:\\Program Files\\Quenbox\\plist.ini";
    plat::WritePrivateProfileString(u"CommAgent", u"MainAppPipe", u"\\\\.\\Pipe\\Quenbox", ini.c_str());
    plat::WritePrivateProfileString(u"CommAgent", u"SyncAppPipe", u"\\\\.\\Pipe\\QBXSync", ini.c_str());
    static standin::MainStandin* m = new standin::MainStandin;
    if (!m->Start({"--no-login", "--no-sync"})) std::abort();
    // Ended before the machine root is removed (exit handlers run last first).
    std::atexit([] { m->Quit(); });
    return m;
  }();
  return *main;
}

SYNC_NOTI_TRANS_FILE_HEADER Transfer(int64_t id) {
  SYNC_NOTI_TRANS_FILE_HEADER h{};
  h.syncId = id;
  h.kind = 2;
  std::memcpy(h.entries[0].name, u"report.docx", 22);
  h.count = 1;
  return h;
}

// The number of records the stand-in has answered so far.
int64_t Answered() {
  const Json::Value last = Main().Last();
  return last["event"].asString() == "copydata" ? last["order"].asInt64() : -1;
}

void WaitAnswered(int64_t order) {
  while (Answered() < order) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int64_t g_sent = 0;  // records the stand-in has been sent in this process

void BM_ReferenceSendMessageLoop(benchmark::State& state) {
  standin::MainStandin& main = Main();
  const SYNC_NOTI_TRANS_FILE_HEADER h = Transfer(1);
  for (auto _ : state) {
    const plat::win::Hwnd window = plat::win::FindWindow(kMainWindowClass);
    for (int i = 0; i < kRecords; ++i) {
      plat::win::CopyData record;
      record.dwData = kCopyDataTransfer;
      record.cbData = sizeof h;
      record.lpData = &h;
      intptr_t answer = 0;
      plat::win::SendMessageTimeout(window, plat::win::kWmCopyData, 0, reinterpret_cast<intptr_t>(&record),
                                    plat::kInfinite, &answer);
    }
    g_sent += kRecords;
    WaitAnswered(g_sent);
  }
  (void)main;
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ReferenceSendMessageLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_QueuedFromFourThreads(benchmark::State& state) {
  Main();
  syncapptest::EngineDouble engine;
  CSyncManager driver(engine, plat::win::CurrentThreadId());
  if (!driver.Load()) std::abort();
  const SYNC_NOTI_TRANS_FILE_HEADER h = Transfer(1);
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kRecords / kThreads; ++i) driver.SendCopyDataToMain(kCopyDataTransfer, sizeof h, &h);
      });
    for (std::thread& t : threads) t.join();
    g_sent += kRecords;
    WaitAnswered(g_sent);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["idle_wakeups"] = static_cast<double>(driver.CopyDataQueue().IdleWakeups());
  // The queue holds what the pushers are ahead of the main program.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["max_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024;
  driver.Uninit();
}
BENCHMARK(BM_QueuedFromFourThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One record at a time onto an idle queue: its push time travels in the
// sync id, the stand-in's answer time is in its recording.
void BM_PushToHandlerIdleQueue(benchmark::State& state) {
  standin::MainStandin& main = Main();
  syncapptest::EngineDouble engine;
  CSyncManager driver(engine, plat::win::CurrentThreadId());
  if (!driver.Load()) std::abort();
  std::vector<double> latencies;
  for (auto _ : state) {
    const int64_t pushed = NowNs();
    const SYNC_NOTI_TRANS_FILE_HEADER h = Transfer(pushed);
    driver.SendCopyDataToMain(kCopyDataTransfer, sizeof h, &h);
    WaitAnswered(++g_sent);
    const Json::Value last = main.Last();
    latencies.push_back(static_cast<double>(last["t_ns"].asInt64() - pushed) / 1e6);
    // The queue is idle again before the next push.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_ms"] = latencies[latencies.size() / 2];
  state.counters["p90_ms"] = latencies[latencies.size() * 9 / 10];
  state.counters["idle_wakeups"] = static_cast<double>(driver.CopyDataQueue().IdleWakeups());
  driver.Uninit();
}
BENCHMARK(BM_PushToHandlerIdleQueue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
