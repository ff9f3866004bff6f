// Owner-data list costs through the Qt backend (offscreen without a
// display): a new item count, a paint and a scroll of the list at 1,000 and
// 100,000 rows (goal: 100,000 within 1.5x of 1,000); the migration failure
// log's header sort of 100,000 rows against std::sort of the same keys
// (goal: within 2x); 10,000 progress records through SetMigrateProgress to
// the real page in Qt WebEngine against the recording host (goal: per
// record within 3x; the counter last_record_ms: the page shows the last
// record within 1 s of the last call). The page benchmark needs an X server.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollBar>
#include <QTableView>
#include <QWebEngineView>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "../bench_machine.h"
#include "FailLogWindows.h"
#include "MigrateProgress.h"
#include "plat/dialog_testing.h"
#include "plat/path.h"
#include "plat/qt_dialog.h"
#include "plat/qt_dialog_testing.h"
#include "plat/qt_web.h"
#include "plat/utf.h"
#include "plat/window.h"

namespace {

// Set by Prepare, so it is read only after that call. When false, Qt runs offscreen and
// BM_ProgressRecordsPage skips itself.
bool g_web = false;  // an X server: the page can run

// The static initializer runs once, so each benchmark can call this first and they all share one
// machine root, one Qt application and one g_web.
void Prepare() {
  static const bool prepared = [] {
    benchmachine::Prepare();
    const std::filesystem::path dist = QUENBOX_BENCH_DIST;
    const std::filesystem::path install = plat::HostPathOf(u"C:\\Program Files\\Quenbox");
    // Creating Res also creates the install folder above it, which the copy of the string table
    // needs.
    std::filesystem::create_directories(install / "Res");
    std::filesystem::copy_file(dist / "strings_localized.json", install / "strings_localized.json",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(dist / "Res/migrateProgress.html", install / "Res/migrateProgress.html",
                               std::filesystem::copy_options::overwrite_existing);
    g_web = std::getenv("DISPLAY") != nullptr;
    // Qt reads this variable when the application object is constructed, so it has to be set
    // before EnsureApplication.
    if (!g_web) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (g_web) plat::qt::EnableHtmlViews();
    plat::qt::EnsureApplication();
    return true;
  }();
  (void)prepared;
}

// Empties Qt's events first, then plat's message queue. It doesn't wait for new work, so callers
// that need a result call it in a loop.
void Pump() {
  QApplication::processEvents();
  plat::win::Message m;
  while (plat::win::PeekMessage(&m)) plat::win::DispatchMessage(m);
}

// A fixed prefix of 7 characters and 24 drawn ones from 'A' (65) to 't' (116), 31 in all. The
// shared prefix makes each comparison pass 7 equal characters before it can decide. Each key takes
// exactly 24 draws, so equal seeds give equal key sequences.
std::u16string Key(std::mt19937& rng) {
  std::u16string key = u"C:\\Old\\";
  for (int i = 0; i < 24; ++i) key += static_cast<char16_t>(u'A' + rng() % 52);
  return key;
}

// ---- the list

void BM_ListCountPaintScroll(benchmark::State& state) {
  Prepare();
  plat::dlg::SetBackend(plat::qt::MakeQtBackend());
  const int rows = static_cast<int>(state.range(0));
  const plat::dlg::WindowId w = plat::dlg::CreateDialogWindow({});
  plat::dlg::ListSource source;
  // Cell texts are built on request from the row number; the control itself carries only the item
  // count. Row 5 gives "C:\Old\folder\item 5" in column 0.
  source.cellText = [](int32_t, int32_t row, int32_t column) {
    return (column == 0 ? u"C:\\Old\\folder\\item " : u"The item could not be moved. ") +
           plat::Utf8To16(std::to_string(row));
  };
  plat::dlg::SetListSource(w, source);
  plat::dlg::Scene s;
  s.size = {600, 371};
  plat::dlg::Control list;
  list.id = kIdList;
  list.kind = plat::dlg::ControlKind::kList;
  list.rect = LayoutListWindow(s.size).list;
  list.columns = {plat::dlg::ListColumn{u"Item", 200, 0, {u"Dotum", 12, false}, 0},
                  plat::dlg::ListColumn{u"Reason", 356, 0, {u"Dotum", 12, false}, 0}};
  list.itemCount = rows;
  s.controls.push_back(list);
  plat::dlg::ShowDialogWindow(w, s);
  QTableView* view = plat::qt::ListOf(w, kIdList);
  int flip = 0;
  for (auto _ : state) {
    // Alternates between rows - 1 and rows: with 1,000 rows the passes show 999, 1000, 999 and so
    // on. An unchanged count could leave the list nothing to update.
    s.controls[0].itemCount = rows - (++flip & 1);  // a new count every time
    plat::dlg::ShowDialogWindow(w, s);
    // repaint() paints before it returns, so the cost falls inside the timed pass; update() would
    // only schedule it.
    view->viewport()->repaint();
    // The offset from the middle runs 1 to 7 and then 0. It differs from the pass before, since
    // setting a scroll bar to the value it already has moves nothing.
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2 + (flip & 7));
    view->viewport()->repaint();
  }
  state.SetItemsProcessed(state.iterations());
  plat::dlg::DestroyDialogWindow(w);
  plat::dlg::SetBackend(nullptr);
}
BENCHMARK(BM_ListCountPaintScroll)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// ---- sorting: each iteration sorts the other way round, in both

constexpr int kSortRows = 100000;

void BM_SortRows(benchmark::State& state) {
  Prepare();
  plat::dlg::SetBackend(nullptr);
  CDlgMigrateFailLog log;
  log.Create();
  // The same seed as in BM_SortReference, with nothing else drawing from the generator, so both
  // sort the same 100,000 keys from the same starting order.
  std::mt19937 rng(7);
  for (int i = 0; i < kSortRows; ++i) {
    MIGRATE_FAIL_ROW row;
    row.kind = 1;
    row.path = Key(rng);
    log.AddItem(std::move(row));
  }
  for (auto _ : state) {
    plat::dlg::Event click(plat::dlg::EventKind::kHeaderClick, kIdList);
    click.column = 0;
    log.OnEvent(click);
  }
  state.SetItemsProcessed(state.iterations() * kSortRows);
}
BENCHMARK(BM_SortRows)->Unit(benchmark::kMillisecond);

void BM_SortReference(benchmark::State& state) {
  std::mt19937 rng(7);
  std::vector<std::u16string> keys;
  for (int i = 0; i < kSortRows; ++i) keys.push_back(Key(rng));
  // Flipped before each sort, so the first pass is ascending. The keys are not shuffled again:
  // only the first pass meets random order, later ones meet the previous result reversed.
  bool ascending = false;
  for (auto _ : state) {
    ascending = !ascending;
    std::sort(keys.begin(), keys.end(), [&](const std::u16string& a, const std::u16string& b) {
      // Descending is b < a, not the negation of a < b: std::sort needs equal keys to compare
      // false both ways.
      return ascending ? a < b : b < a;
    });
  }
  state.SetItemsProcessed(state.iterations() * kSortRows);
}
BENCHMARK(BM_SortReference)->Unit(benchmark::kMillisecond);

// ---- progress records

constexpr int kRecords = 10000;

// Spreads the records over 50 folders: i = 51 gives "folder 1\report 51.docx".
std::u16string ItemText(int i) {
  return u"Moving file: C:\\Old\\folder " + plat::Utf8To16(std::to_string(i % 50)) + u"\\report " +
         plat::Utf8To16(std::to_string(i)) + u".docx";
}

void BM_ProgressRecordsReference(benchmark::State& state) {
  Prepare();
  plat::dlg::SetBackend(nullptr);
  CDlgMigrateProgress progress;
  progress.OnMigrateStart(0, kRecords, u"");
  // No real page loads here, so its completion is reported by hand, with the two script functions
  // it would offer.
  plat::dlg::CurrentRecordingBackend()->CompletePage(progress.Window(), kIdProgressBrowser,
                                                     {u"SaveCppObject", u"SetMigrateProgress"});
  Pump();
  for (auto _ : state)
    for (int i = 1; i <= kRecords; ++i) progress.SetMigrateProgress(i, kRecords, ItemText(i));
  state.SetItemsProcessed(state.iterations() * kRecords);
  progress.Destroy();
}
BENCHMARK(BM_ProgressRecordsReference)->Unit(benchmark::kMillisecond);

// runJavaScript delivers its result later through the event loop, so events are processed here
// while waiting. String() turns each value into text that callers can compare, such as "true" or
// "null".
QString Js(QWebEngineView* view, const QString& expression) {
  QString result;
  bool done = false;
  view->page()->runJavaScript("String(" + expression + ")", [&](const QVariant& v) {
    result = v.toString();
    done = true;
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < end) QApplication::processEvents(QEventLoop::AllEvents, 5);
  return result;
}

void BM_ProgressRecordsPage(benchmark::State& state) {
  Prepare();
  if (!g_web) {
    state.SkipWithError("no X server: run under xvfb-run");
    return;
  }
  plat::dlg::SetBackend(plat::qt::MakeQtBackend());
  CDlgMigrateProgress progress;
  progress.OnMigrateStart(0, kRecords, u"");
  auto* view = static_cast<QWebEngineView*>(plat::qt::HtmlViewOf(progress.Window(), kIdProgressBrowser));
  const auto ready = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // typeof can be asked before the page has defined host; the bare name alone would throw.
  while (Js(view, "typeof host === 'object' && host !== null") != "true" && std::chrono::steady_clock::now() < ready)
    Pump();
  double lastMs = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    // The total changes with the round, so the awaited mark is 10000/10001, then 10000/10002, then
    // 10000/10003. With a constant total, the mark left by the previous round would end the wait
    // at once.
    for (int i = 1; i <= kRecords; ++i) progress.SetMigrateProgress(i, kRecords + round, ItemText(i));
    // The benchmark's time covers the calls alone; the page's delay in catching up is measured
    // separately.
    state.PauseTiming();
    const auto last = std::chrono::steady_clock::now();
    const QString want = QString("%1/%2").arg(kRecords).arg(kRecords + round);
    while (Js(view, "document.body.getAttribute('data-record')") != want &&
           std::chrono::steady_clock::now() - last < std::chrono::seconds(60))
      Pump();
    // Keeps the slowest round. The figure includes the script round trips used for polling.
    lastMs = std::max(lastMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - last).count());
    state.ResumeTiming();
  }
  state.counters["last_record_ms"] = lastMs;
  state.SetItemsProcessed(state.iterations() * kRecords);
  progress.Destroy();
  plat::dlg::SetBackend(nullptr);
}
BENCHMARK(BM_ProgressRecordsPage)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
