// The main thread's loop: 100,000 thread messages posted by another thread
// (as the agent server posts its requests) taken through the filter by
// plat's own loop, and by Qt's loop pumping plat's queue; and 10,000 file
// conflicts of one question mode answered by the remembered answer (each
// one a show message through the loop) against the same EventConfSolution
// calls made in a plain loop.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>
#include <thread>

#include "../bench_machine.h"
#include "FieldText.h"
#include "SyncDialogs.h"
#include "engine_double.h"
#include "plat/dialog.h"
#include "plat/qt_dialog.h"
#include "plat/window.h"

namespace {

constexpr int kMessages = 100000;
constexpr int kConflicts = 10000;
constexpr uint32_t kMsg = plat::win::kWmApp + 500;

void Setup() {
  static bool done = [] {
    benchmachine::Prepare();
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!plat::qt::EnsureApplication()) std::abort();
    return true;
  }();
  (void)done;
}

// Posts kMessages thread messages to `thread`, then a quit; a full queue
// makes it wait for the loop.
void Produce(uint32_t thread) {
  for (int i = 0; i < kMessages;) {
    if (plat::win::PostThreadMessage(thread, kMsg, static_cast<uintptr_t>(i), 0))
      ++i;
    else
      std::this_thread::yield();
  }
  while (!plat::win::PostThreadMessage(thread, plat::win::kWmQuit, 0, 0)) std::this_thread::yield();
}

void BM_ReferencePlatLoop(benchmark::State& state) {
  Setup();
  const uint32_t self = plat::win::CurrentThreadId();
  for (auto _ : state) {
    int seen = 0;
    std::thread producer(Produce, self);
    plat::win::Message m;
    while (plat::win::GetMessage(&m) != 0) {
      if (m.hwnd == 0 && m.message == plat::win::kWmQuit) break;
      if (m.message == kMsg) ++seen;
      else plat::win::DispatchMessage(m);
    }
    producer.join();
    if (seen != kMessages) state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ReferencePlatLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QtPumpedLoop(benchmark::State& state) {
  Setup();
  const uint32_t self = plat::win::CurrentThreadId();
  for (auto _ : state) {
    int seen = 0;
    std::thread producer(Produce, self);
    plat::qt::RunQueueLoop([&](const plat::win::Message& m) {
      if (m.message != kMsg) return false;
      ++seen;
      return true;
    });
    producer.join();
    if (seen != kMessages) state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_QtPumpedLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// The driver's part of an answer: the engine hears it for the front record,
// the record goes, the next one is put up.
class Owner final : public IConflictOwner {
 public:
  explicit Owner(syncapptest::EngineDouble& engine) : m_engine(engine) {}
  const stSYNC_CONFLICT* PeekConflict(size_t* count) override { return queue.PeekConflict(count); }
  void AnswerConflict(ConflictSolution solution, int applyToAll) override {
    size_t count = 0;
    auto* front = const_cast<stSYNC_CONFLICT*>(queue.PeekConflict(&count));
    if (!front) return;
    m_engine.EventConfSolution(front, solution, applyToAll);
    ++answered;
    if (queue.PopConflict() > 0 && dialogs) dialogs->ShowNextConflict();
  }
  std::u16string LocalSyncRootText() override { return u"C:\\Sync"; }
  CConflictQueue queue;
  CSyncDialogs* dialogs = nullptr;
  int answered = 0;

 private:
  syncapptest::EngineDouble& m_engine;
};

stSYNC_FILE_CONFLICT Conflict(int i) {
  stSYNC_FILE_CONFLICT c;
  CopyFieldText(c.path, u"\\f" + std::u16string(u"0123456789").substr(0, 1 + i % 9) + u".txt");
  return c;
}

void BM_ReferenceConflictCalls(benchmark::State& state) {
  Setup();
  plat::dlg::SetBackend(nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    syncapptest::EngineDouble engine;
    std::vector<stSYNC_FILE_CONFLICT> records;
    for (int i = 0; i < kConflicts; ++i) records.push_back(Conflict(i));
    state.ResumeTiming();
    for (auto& r : records) engine.EventConfSolution(&r, CONFLICT_SOLUTION_SKIP, 1);
  }
  state.SetItemsProcessed(state.iterations() * kConflicts);
}
BENCHMARK(BM_ReferenceConflictCalls)->Unit(benchmark::kMillisecond);

void BM_ConflictsByRememberedAnswer(benchmark::State& state) {
  Setup();
  plat::dlg::SetBackend(nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    syncapptest::EngineDouble engine;
    Owner owner(engine);
    CSyncDialogs dialogs({}, &owner, [](const std::string&) { return std::u16string(); });
    dialogs.Create();
    owner.dialogs = &dialogs;
    // The first answer ticks apply-to-all: the mode remembers skip.
    owner.queue.AddConflict(Conflict(0));
    dialogs.Conflicts().Ask().OnShowMessage();
    dialogs.Conflicts().Ask().SetApplyAll(true);
    dialogs.Conflicts().Ask().OnCommand(kIdSkip);
    plat::win::Message m;
    while (plat::win::PeekMessage(&m)) plat::win::DispatchMessage(m);
    owner.answered = 0;
    for (int i = 0; i < kConflicts; ++i) owner.queue.AddConflict(Conflict(i));
    state.ResumeTiming();
    dialogs.ShowNextConflict();
    while (owner.answered < kConflicts && plat::win::GetMessage(&m) != 0) plat::win::DispatchMessage(m);
    state.PauseTiming();
    if (owner.answered != kConflicts) state.SkipWithError("conflicts left");
    dialogs.Destroy();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kConflicts);
}
BENCHMARK(BM_ConflictsByRememberedAnswer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
