// The sync failure list's costs as the list grows: AddFailItem of distinct
// and of repeated items at 1,000, 10,000 and 50,000 rows (goal: the cost per
// call at 50,000 within 2x of 1,000); 100,000 successes against 10,000
// failed uploads whose files exist, against the same successes on an empty
// list (goal: within 2x); 100,000 item results posted to the engine double's
// receiver and handled by the driver, against the same notices to an empty
// handler (goal: within 2x).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "../bench_machine.h"
#include "SyncFailLog.h"
#include "SyncManager.h"
#include "engine_double.h"
#include "plat/path.h"
#include "plat/utf.h"
#include "plat/window.h"

namespace {

constexpr char16_t kFolder[] = u"C:\\Sync";
constexpr int kSuccesses = 100000;
constexpr int kUploadRows = 10000;
constexpr int kNotices = 100000;

void Prepare() {
  static const bool prepared = [] {
    benchmachine::Prepare();
    std::filesystem::create_directories(plat::HostPathOf(kFolder));
    // The string table an installation has: without it every text the
    // driver looks up opens the missing file again.
    const std::filesystem::path install = plat::HostPathOf(u"C:\\Program Files\\Quenbox");
    std::filesystem::copy_file(std::filesystem::path(QUENBOX_BENCH_DIST) / "strings_localized.json",
                               install / "strings_localized.json", std::filesystem::copy_options::overwrite_existing);
    return true;
  }();
  (void)prepared;
}

class FolderOwner final : public CFailLogOwner {
 public:
  int GetLocalSyncFolder(int64_t, char16_t* buffer, size_t size) override {
    const std::u16string folder = kFolder;
    const size_t n = std::min(folder.size(), size - 1);
    std::char_traits<char16_t>::copy(buffer, folder.c_str(), n);
    buffer[n] = u'\0';
    return 1;
  }
};

FailLogRow Row(int i, int32_t result = 5, int32_t action = kScheduleUpload) {
  FailLogRow row;
  row.syncId = 1;
  row.target = u"\\Folder" + plat::Utf8To16(std::to_string(i % 97)) + u"\\item" + plat::Utf8To16(std::to_string(i)) +
               u".txt";
  row.result = result;
  row.action = action;
  return row;
}

void Fill(CDlgSyncFailLog& list, int rows) {
  for (int i = 0; i < rows; ++i) {
    FailLogRow row = Row(i, 5, 2);
    list.AddFailItem(row);
  }
}

// Adds of new items: each call adds one row to a list of `rows`.
void AddDistinct(benchmark::State& state, int rows) {
  Prepare();
  FolderOwner owner;
  CDlgSyncFailLog list;
  list.SetOwner(&owner);
  Fill(list, rows);
  int next = rows;
  for (auto _ : state) {
    FailLogRow row = Row(next++, 5, 2);
    list.AddFailItem(row);
  }
  state.counters["rows"] = list.GetFailCount();
}

// Reports of listed items again: the update rule.
void AddRepeated(benchmark::State& state, int rows) {
  Prepare();
  FolderOwner owner;
  CDlgSyncFailLog list;
  list.SetOwner(&owner);
  Fill(list, rows);
  int next = 0;
  for (auto _ : state) {
    FailLogRow row = Row(next++ % rows, 0x80002, 2);
    list.AddFailItem(row);
  }
}

void BM_ReferenceAddDistinctAt1000(benchmark::State& state) { AddDistinct(state, 1000); }
void BM_AddDistinct(benchmark::State& state) { AddDistinct(state, static_cast<int>(state.range(0))); }
void BM_ReferenceAddRepeatedAt1000(benchmark::State& state) { AddRepeated(state, 1000); }
void BM_AddRepeated(benchmark::State& state) { AddRepeated(state, static_cast<int>(state.range(0))); }
BENCHMARK(BM_ReferenceAddDistinctAt1000)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddDistinct)->Arg(10000)->Arg(50000)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceAddRepeatedAt1000)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddRepeated)->Arg(10000)->Arg(50000)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// 100,000 successes of items that are not listed.
void Successes(benchmark::State& state, int uploadRows) {
  Prepare();
  FolderOwner owner;
  CDlgSyncFailLog list;
  list.SetOwner(&owner);
  for (int i = 0; i < uploadRows; ++i) {
    FailLogRow row = Row(i);
    const std::filesystem::path p = plat::HostPathOf(kFolder + row.target);
    std::filesystem::create_directories(p.parent_path());
    if (!std::filesystem::exists(p)) std::ofstream(p) << "x";
    list.AddFailItem(row);
  }
  for (auto _ : state) {
    for (int i = 0; i < kSuccesses; ++i) benchmark::DoNotOptimize(list.RemoveItem(Row(1000000 + i, 0)));
  }
  state.counters["rows"] = list.GetFailCount();
}
void BM_ReferenceSuccessesOnAnEmptyList(benchmark::State& state) { Successes(state, 0); }
void BM_SuccessesBesideFailedUploads(benchmark::State& state) { Successes(state, kUploadRows); }
BENCHMARK(BM_ReferenceSuccessesOnAnEmptyList)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SuccessesBesideFailedUploads)->Iterations(3)->Unit(benchmark::kMillisecond);

// Item results posted to the double's receiver on this thread, run through
// `callback`.
class EmptyHandler final : public CHVOSyncCallback {
 public:
  void OnSyncNotify(int32_t, std::any) override {}
  void OnNotifyCode(int32_t) override {}
};

void Notices(benchmark::State& state, bool toDriver) {
  Prepare();
  syncapptest::EngineDouble engine;
  CSyncManager driver(engine, plat::win::CurrentThreadId());
  driver.Load();
  EmptyHandler empty;
  stSYNC_LOGIN_INFO login{};
  login.userId[0] = u'k';
  engine.InitSyncCtrl(&login, toDriver ? static_cast<CHVOSyncCallback*>(&driver) : &empty);
  stSYNC_FILE_RES result{};
  result.syncId = 1;
  std::char_traits<char16_t>::copy(result.path, u"\\Docs\\a.txt", 11);
  result.action = 1;
  // Posted in batches below the queue's limit, each handled before the next.
  constexpr int kBatch = 1000;
  int posted = 0;
  for (auto _ : state) {
    for (int sent = 0; sent < kNotices; sent += kBatch) {
      for (int i = 0; i < kBatch; ++i) posted += engine.PostNotice(kNotifySyncResult, &result) ? 1 : 0;
      plat::win::Message message;
      while (plat::win::PeekMessage(&message, 0, 0, 0, true)) plat::win::DispatchMessage(message);
    }
  }
  const size_t delivered = engine.DeliveredNotices().size();
  if (posted != static_cast<int>(state.iterations()) * kNotices || delivered < static_cast<size_t>(posted))
    state.SkipWithError("notices were not all posted and handled");
  driver.Uninit();
}
void BM_ReferenceNoticesToAnEmptyHandler(benchmark::State& state) { Notices(state, false); }
void BM_NoticesToTheDriver(benchmark::State& state) { Notices(state, true); }
BENCHMARK(BM_ReferenceNoticesToAnEmptyHandler)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoticesToTheDriver)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
