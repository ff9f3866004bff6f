// The sync control surface.
//
//   build/bench/bench_syncctrl_control
//   build/bench/bench_syncctrl_control --benchmark_filter=Reader
//
// BM_ReaderLock, BM_ReferenceSharedMutex: one reader acquire and release of
// the manager lock and of a std::shared_mutex, on 1 and 4 threads sharing
// one lock.
// BM_ReceiverResults, BM_ReferencePostDispatch: 100,000 per-item results
// (+1004, a malloc'ed record each) posted to the receiver's window and
// pumped until the host's callback has seen them all, against the same
// records posted to a plain window whose procedure hands each to the
// callback and frees it. Posts go in batches under the queue's limit.
// BM_IdleReceiverWakeups: an attached receiver's thread in GetMessage for
// 60 s from the timer's start (and 200 ms more, so the third tick is not a
// race with the end): the messages it got (timer 101 every 20 s: 3), and the
// thread's voluntary context switches (each a wake-up; the quit message
// that ends the span is one of them).
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <shared_mutex>
#include <string>
#include <thread>

#include "../bench_machine.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgrLock.h"
#include "MsgReceiver.h"
#include "SyncNoticeRecords.h"
#include "plat/window.h"

class CHVOSyncCtrlTestAccess {
 public:
  static void SetCallback(CHVOSyncCtrl& c, CHVOSyncCallback* cb) { c.m_pCallback.store(cb); }
};

namespace {

using namespace plat::win;

constexpr int kResults = 100000;
constexpr int kBatch = 5000;  // under the post queue's limit

// ---- the reader lock ----

CHVOSyncMgrLock g_mgrLock;
std::shared_mutex g_sharedMutex;

void BM_ReaderLock(benchmark::State& state) {
  for (auto _ : state) {
    if (!g_mgrLock.AcquireReader()) {
      state.SkipWithError("reader refused");
      break;
    }
    g_mgrLock.ReleaseReader();
  }
}
BENCHMARK(BM_ReaderLock)->Threads(1)->Threads(4)->UseRealTime();

void BM_ReferenceSharedMutex(benchmark::State& state) {
  for (auto _ : state) {
    g_sharedMutex.lock_shared();
    g_sharedMutex.unlock_shared();
  }
}
BENCHMARK(BM_ReferenceSharedMutex)->Threads(1)->Threads(4)->UseRealTime();

// ---- results through the receiver ----

class CountingHost : public CHVOSyncCallback {
 public:
  void OnSyncNotify(int32_t code, std::any payload) override {
    if (code != kNotifySyncResult) return;
    if (auto* r = std::any_cast<stSYNC_FILE_RES*>(&payload)) sum += (*r)->result;
    ++seen;
  }
  void OnNotifyCode(int32_t) override {}
  int seen = 0;
  int64_t sum = 0;
};

stSYNC_FILE_RES* NewResult(int i) {
  auto* r = static_cast<stSYNC_FILE_RES*>(NewReceiverRecord(sizeof(stSYNC_FILE_RES)));
  static const char16_t kPath[] = u"\\Docs\\Reports\\quarter.xlsx";
  std::memcpy(r->path, kPath, sizeof kPath);
  r->result = i & 7;
  r->syncId = i;
  return r;
}

// Posts kResults records to `hwnd` in batches, pumping each batch, until
// `host` has seen them all; false when a post fails.
bool PostAndPump(Hwnd hwnd, CountingHost& host) {
  host.seen = 0;
  for (int done = 0; done < kResults; done += kBatch) {
    for (int i = 0; i < kBatch; ++i) {
      stSYNC_FILE_RES* r = NewResult(done + i);
      if (!PostMessage(hwnd, kMsgSyncResult, reinterpret_cast<uintptr_t>(r), 0)) {
        FreeReceiverRecord(r);
        return false;
      }
    }
    Message m;
    while (PeekMessage(&m)) DispatchMessage(m);
  }
  return host.seen == kResults;
}

void BM_ReceiverResults(benchmark::State& state) {
  benchmachine::Prepare();
  CountingHost host;
  CHVOSyncCtrl ctrl;
  CHVOSyncCtrlTestAccess::SetCallback(ctrl, &host);
  CMsgReceiver receiver;
  if (!receiver.Create()) return state.SkipWithError("receiver window not made");
  receiver.Attach(&ctrl);
  for (auto _ : state) {
    if (!PostAndPump(receiver.GetHwnd(), host)) {
      state.SkipWithError("results lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kResults);
  receiver.DestroyWindow();
}
BENCHMARK(BM_ReceiverResults)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferencePostDispatch(benchmark::State& state) {
  static CountingHost* current = nullptr;
  static const bool registered = RegisterWindowClass(u"QuenboxBenchPlainWindow", [](Hwnd, uint32_t msg, uintptr_t w, intptr_t) -> intptr_t {
    if (msg == kMsgSyncResult && w && current) {
      auto* r = reinterpret_cast<stSYNC_FILE_RES*>(w);
      current->OnSyncNotify(kNotifySyncResult, r);
      FreeReceiverRecord(r);
    }
    return 0;
  });
  CountingHost host;
  current = &host;
  Hwnd hwnd = registered ? CreateHiddenWindow(u"QuenboxBenchPlainWindow") : 0;
  if (!hwnd) return state.SkipWithError("plain window not made");
  for (auto _ : state) {
    if (!PostAndPump(hwnd, host)) {
      state.SkipWithError("results lost");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kResults);
  DestroyWindow(hwnd);
  current = nullptr;
}
BENCHMARK(BM_ReferencePostDispatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- an idle receiver ----

long VoluntarySwitches(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::strtol(line.c_str() + 24, nullptr, 10);
  return -1;
}

void BM_IdleReceiverWakeups(benchmark::State& state) {
  benchmachine::Prepare();
  const auto span = std::chrono::milliseconds(60200);
  for (auto _ : state) {
    std::atomic<long> tid{0};
    std::atomic<uint32_t> threadId{0};
    std::atomic<bool> ready{false};
    std::atomic<long> messages{0}, timers{0}, switches{-1};
    std::thread pump([&] {
      CountingHost host;
      CHVOSyncCtrl ctrl;
      CHVOSyncCtrlTestAccess::SetCallback(ctrl, &host);
      CMsgReceiver receiver;
      if (!receiver.Create()) {
        ready = true;
        return;
      }
      tid = static_cast<long>(::syscall(SYS_gettid));
      threadId = CurrentThreadId();
      const long before = VoluntarySwitches(tid);
      receiver.Attach(&ctrl);
      ready = true;
      Message m;
      while (GetMessage(&m) > 0) {
        ++messages;
        if (m.message == kWmTimer && m.wparam == kDeleteActionTimerId) ++timers;
        DispatchMessage(m);
      }
      switches = VoluntarySwitches(tid) - before;
      receiver.DestroyWindow();
    });
    while (!ready) std::this_thread::yield();
    if (threadId == 0) {
      pump.join();
      state.SkipWithError("receiver window not made");
      break;
    }
    std::this_thread::sleep_for(span);  // the span measured: the receiver is left alone
    PostThreadMessage(threadId, kWmQuit, 0, 0);
    pump.join();
    state.counters["messages"] = static_cast<double>(messages.load());
    state.counters["timer101"] = static_cast<double>(timers.load());
    state.counters["wakeups"] = static_cast<double>(switches.load());
    state.counters["wakeups_expected"] = 60000.0 / kDeleteActionFlushMs + 1;  // the ticks and the quit
  }
}
BENCHMARK(BM_IdleReceiverWakeups)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
