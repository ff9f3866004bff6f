// Kernel objects on their hot paths: the log writer's wait and release of
// its named mutex around every line, opening a named object, an event
// handed between threads, and a wait on several events.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "plat/kobj.h"
#include "plat/machine.h"

namespace {

using namespace plat;

void UseTempRoot() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string tmpl = (std::filesystem::temp_directory_path() / "qbx-bench-kobj-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  // Static so that the captureless exit handler can reach it.
  static std::string root = tmpl;
  SetMachineRoot(root);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
}

void BM_NamedMutexWaitRelease(benchmark::State& state) {
  UseTempRoot();
  static KHandle m;
  // All threads share the static handle and thread 0 creates it. The others first use it inside
  // the loop, whose start the library holds back until every thread has arrived.
  if (state.thread_index() == 0) m = CreateMutexObject(u"Global\\Drive_log_file_mutex");
  for (auto _ : state) {
    if (WaitForObject(m, kInfinite) != kWaitObject0) std::abort();
    ReleaseMutexObject(m);
  }
  if (state.thread_index() == 0) state.SetLabel("per line of the log writer");
}
BENCHMARK(BM_NamedMutexWaitRelease)->Threads(1)->Threads(4)->UseRealTime();

void BM_NamedMutexCreateClose(benchmark::State& state) {
  UseTempRoot();
  // Keeps the object alive throughout, so the loop opens an existing mutex and its close never
  // removes the last handle.
  UniqueKHandle keep(CreateMutexObject(u"mutA1B78D51-3AE9-4552-8C89-F63B4A694697"));
  for (auto _ : state) {
    KHandle h = CreateMutexObject(u"mutA1B78D51-3AE9-4552-8C89-F63B4A694697");
    CloseKHandle(h);
  }
}
BENCHMARK(BM_NamedMutexCreateClose);

void BM_EventPingPong(benchmark::State& state) {
  UseTempRoot();
  // Auto-reset events: each wait consumes its signal, so the two threads strictly alternate.
  UniqueKHandle ping(CreateEventObject(u"", EventReset::kAuto, false));
  UniqueKHandle pong(CreateEventObject(u"", EventReset::kAuto, false));
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    while (WaitForObject(ping.get(), kInfinite) == kWaitObject0 && !stop) SetEventObject(pong.get());
  });
  for (auto _ : state) {
    SetEventObject(ping.get());
    WaitForObject(pong.get(), kInfinite);
  }
  // The flag is set before the last signal. In the other order the peer could miss it, answer once
  // more and wait forever, and the join would hang.
  stop = true;
  SetEventObject(ping.get());
  peer.join();
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

void BM_WaitAnyOfThree(benchmark::State& state) {
  UseTempRoot();
  UniqueKHandle a(CreateEventObject(u"", EventReset::kAuto, false));
  UniqueKHandle b(CreateEventObject(u"", EventReset::kAuto, false));
  UniqueKHandle c(CreateEventObject(u"", EventReset::kManual, false));
  KHandle hs[] = {a.get(), b.get(), c.get()};
  for (auto _ : state) {
    SetEventObject(b.get());
    // `b` is at index 1, hence the + 1. The wait resets it, so each iteration starts with all
    // three events unsignalled.
    if (WaitForObjects(hs, false, kInfinite) != kWaitObject0 + 1) std::abort();
  }
}
BENCHMARK(BM_WaitAnyOfThree);

}  // namespace

BENCHMARK_MAIN();
