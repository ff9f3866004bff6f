// The sync engine's local hot paths as their cost grows: the job queue
// filled and drained with 100,000 jobs (beside a bare deque of the same
// records), priority pushes into a queue of 100,000, the self-change test
// for misses, folder hits and the file test (beside the plain file calls
// they make), and RecycleItem beside trash-put on the same number of files.
//
//   build/bench/bench_syncctrl_local                     all of them
//   build/bench/bench_syncctrl_local --benchmark_filter=Recycle
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "JobQueue.h"
#include "LocalFileHelpers.h"
#include "SelfChangeRegistry.h"
#include "bench_machine.h"
#include "plat/file.h"
#include "plat/path.h"
#include "plat/time.h"
#include "plat/utf.h"

namespace fs = std::filesystem;

namespace {

// Number of jobs in the queue benchmarks and also of records in the self-change registry.
constexpr int kJobs = 100000;

std::u16string Num(int i) { return plat::Utf8To16(std::to_string(i)); }

// Spreads the paths over 500 folders: job 1234 becomes folder234\file1234.docx. Each path is
// different, and none lies under the Focus folder, so FolderJudger treats them as ordinary.
JOB MakeJob(int i) {
  JOB j;
  j.path = u"\\. Personal_Root\\Projects\\folder" + Num(i % 500) + u"\\file" + Num(i) + u".docx";
  j.kind = kChangeModified;
  return j;
}

class FolderJudger : public IPriorityJudger {
 public:
  // The 9 is the length of the prefix, both backslashes included, and must change with it. A
  // shorter path simply compares unequal.
  bool IsPriorityItem(const std::u16string& path) override {
    return path.compare(0, 9, u"\\. Focus\\") == 0;
  }
};

// ---- Job queue --------------------------------------------------------------------------

// 100,000 jobs pushed; range(0): 1 with a priority judger, 0 without.

void BM_JobQueuePush100k(benchmark::State& state) {
  // Built before the loop, so the cost of making the path strings is not part of the push time.
  std::vector<JOB> jobs;
  for (int i = 0; i < kJobs; ++i) jobs.push_back(MakeJob(i));
  for (auto _ : state) {
    state.PauseTiming();
    auto q = std::make_unique<CJobQueue>();
    if (state.range(0)) q->SetPriorityJudger(std::make_shared<FolderJudger>());
    state.ResumeTiming();
    for (const auto& j : jobs) q->Push(j);
    state.PauseTiming();
    // Each iteration fills a new queue, and destroying the full one happens while the clock is
    // stopped.
    q.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_JobQueuePush100k)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// range(0): 1 with a priority judger (the related-job index is kept), 0
// without.
void BM_JobQueueDrain100k(benchmark::State& state) {
  // One queue serves all iterations. The timed loop pops until Pop returns false, so the next fill
  // starts from an empty queue.
  CJobQueue q;
  if (state.range(0)) q.SetPriorityJudger(std::make_shared<FolderJudger>());
  JOB out;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kJobs; ++i) q.Push(MakeJob(i));
    state.ResumeTiming();
    while (q.Pop(out)) benchmark::DoNotOptimize(out.kind);
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
  state.SetLabel("goal: 100 ms or less");
}
BENCHMARK(BM_JobQueueDrain100k)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The reference: the same records taken from a bare deque, no lock.
void BM_ReferenceDequeDrain100k(benchmark::State& state) {
  std::deque<JOB> q;
  JOB out;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kJobs; ++i) q.push_back(MakeJob(i));
    state.ResumeTiming();
    while (!q.empty()) {
      // Moved out rather than copied, so the string's buffer changes hands and the reference shows
      // little more than the cost of the container.
      out = std::move(q.front());
      q.pop_front();
      benchmark::DoNotOptimize(out.kind);
    }
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_ReferenceDequeDrain100k)->Unit(benchmark::kMillisecond);

// A priority job pushed (and taken again) while `range(0)` ordinary jobs
// wait: the push looks through all of them for a related one.
void BM_PriorityPush(benchmark::State& state) {
  CJobQueue q;
  q.SetPriorityJudger(std::make_shared<FolderJudger>());
  // Filled once. Each iteration pushes one job and takes one back, so the number waiting stays at
  // range(0) however many iterations run.
  for (int i = 0; i < state.range(0); ++i) q.Push(MakeJob(i));
  JOB focus;
  focus.path = u"\\. Focus\\open\\report.docx";
  focus.kind = kChangeModified;
  JOB out;
  for (auto _ : state) {
    q.Push(focus);
    q.Pop(out);
  }
  // Looks at the last job taken. Had the push not gone to the front, Pop would have returned an
  // ordinary job with another path.
  if (out.priority != 1 || out.path != focus.path) state.SkipWithError("the priority job was not at the front");
}
BENCHMARK(BM_PriorityPush)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// ---- Self-change test -------------------------------------------------------------------

void FillRegistry() {
  // Several benchmarks call this, and the library may run a benchmark function more than once
  // while it settles the iteration count. The flag keeps the records from being added again.
  static bool done = false;
  if (done) return;
  done = true;
  benchmachine::Prepare();
  for (int i = 0; i < kJobs; ++i) {
    auto item = std::make_unique<stSELF_CHANGE_ITEM>();
    item->is_file = 1;
    std::u16string p = u"C:\\Sync\\Down\\file" + Num(i) + u".bin";
    // Copies the characters without a terminator, so the end of the text comes from the zeroed
    // rest of the new item. The path must fit the fixed array.
    std::copy(p.begin(), p.end(), item->path);
    item->size = i;
    CSelfChangeRegistry::Record(std::move(item));
  }
}

void BM_IsSelfChangeMiss(benchmark::State& state) {
  FillRegistry();
  std::vector<std::u16string> paths;
  // None of these paths was recorded, so each lookup is a miss. Cycling through 1,000 of them
  // avoids timing the same string over and over.
  for (int i = 0; i < 1000; ++i) paths.push_back(u"C:\\Sync\\Other\\Folder\\item" + Num(i) + u".txt");
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(CSelfChangeRegistry::IsSelfChange(paths[i++ % paths.size()], 0));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("100,000 records held");
}
BENCHMARK(BM_IsSelfChangeMiss);

void BM_IsSelfChangeFolderHit(benchmark::State& state) {
  FillRegistry();
  const std::u16string folder = u"C:\\Sync\\Made\\Folder";
  // The folder must really exist, because a hit also reads its attributes.
  fs::create_directories(plat::HostPathOf(folder));
  auto item = std::make_unique<stSELF_CHANGE_ITEM>();
  std::copy(folder.begin(), folder.end(), item->path);
  CSelfChangeRegistry::Record(std::move(item));
  uint32_t tick = plat::TickCount();
  for (auto _ : state)
    if (!CSelfChangeRegistry::IsSelfChange(folder, tick)) state.SkipWithError("folder not recognised");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsSelfChangeFolderHit);

// The reference of the folder hit: the layer's attribute read it makes.
void BM_ReferenceGetFileAttributes(benchmark::State& state) {
  FillRegistry();
  const std::u16string folder = u"C:\\Sync\\Made\\Folder";
  // Made here as well, so that this benchmark works when a filter runs it alone.
  fs::create_directories(plat::HostPathOf(folder));
  for (auto _ : state) benchmark::DoNotOptimize(plat::GetFileAttributes(folder));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceGetFileAttributes);

// The lambda runs once, on the first call: it writes the file, reads back its time and size and
// records them. The file must not be changed afterwards, or it would no longer agree with its
// record.
const std::u16string& RecordedFile() {
  static const std::u16string file = [] {
    FillRegistry();
    std::u16string f = u"C:\\Sync\\Down\\report.docx";
    fs::create_directories(plat::HostPathOf(u"C:\\Sync\\Down"));
    // The temporary stream is closed at the end of this statement, so the 4,096 bytes are written
    // before the attributes are read below.
    std::ofstream(plat::HostPathOf(f)) << std::string(4096, 'r');
    auto item = std::make_unique<stSELF_CHANGE_ITEM>();
    item->is_file = 1;
    std::copy(f.begin(), f.end(), item->path);
    plat::FileAttributeData d;
    plat::GetFileAttributesEx(f, &d);
    // The record holds the write time as local file time, so the value read from the disk is
    // converted before it is stored.
    plat::FileTime local = 0;
    plat::FileTimeToLocalFileTime(d.last_write_time.value(), &local);
    item->last_write_time = plat::FileTimeRecord::Of(local);
    item->size = static_cast<int64_t>(d.size());
    CSelfChangeRegistry::Record(std::move(item));
    return f;
  }();
  return file;
}

void BM_IsSelfChangeFileTest(benchmark::State& state) {
  const std::u16string& file = RecordedFile();
  for (auto _ : state)
    if (!CSelfChangeRegistry::IsSelfChange(file, 0)) state.SkipWithError("file not recognised");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsSelfChangeFileTest);

// The reference of the file test: the layer's open, size and times of the file.
void BM_ReferenceOpenSizeTimes(benchmark::State& state) {
  const std::u16string& file = RecordedFile();
  for (auto _ : state) {
    plat::File f = plat::File::Open(file, plat::faccess::kGenericRead, plat::fshare::kRead | plat::fshare::kWrite,
                                    plat::fdisp::kOpenExisting);
    plat::FileTime w = 0;
    benchmark::DoNotOptimize(f.Size());
    f.GetTimes(nullptr, nullptr, &w);
    benchmark::DoNotOptimize(w);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceOpenSizeTimes);

// ---- Recycle Bin ------------------------------------------------------------------------

constexpr int kRecycleBatch = 200;

// Each round needs a number of its own, since the number names the folder. The files are written
// in full before the function returns.
std::vector<std::u16string> MakeFiles(int round) {
  std::vector<std::u16string> files;
  std::u16string folder = u"C:\\Sync\\Bin" + Num(round);
  fs::create_directories(plat::HostPathOf(folder));
  for (int i = 0; i < kRecycleBatch; ++i) {
    files.push_back(folder + u"\\doc" + Num(i) + u".txt");
    std::ofstream(plat::HostPathOf(files.back())) << "contents of a small document";
  }
  return files;
}

void EmptyTrash() {
  // The error code overload does not throw, and a trash folder that does not exist yet is not an
  // error.
  std::error_code ec;
  fs::remove_all(benchmachine::g_root / "Trash", ec);
}

void BM_RecycleItem(benchmark::State& state) {
  benchmachine::Prepare();
  // Static, so the numbering goes on when the library calls the function again. The trash-put
  // benchmark counts from 1000 to use other folder names.
  static int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto files = MakeFiles(++round);
    state.ResumeTiming();
    for (const auto& f : files)
      if (RecycleItem(f) != 0) state.SkipWithError("recycle failed");
    state.PauseTiming();
    // Emptied after each round outside the timing, because every round brings the same file names,
    // doc0.txt and so on, and the trash would otherwise keep growing.
    EmptyTrash();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecycleBatch);
}
BENCHMARK(BM_RecycleItem)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: trash-put of the same number of files in one run.
void BM_ReferenceTrashPut(benchmark::State& state) {
  benchmachine::Prepare();
  // The shell returns 0 only when it finds the command. Without it the benchmark is skipped
  // instead of timing a failing call.
  if (std::system("command -v trash-put >/dev/null 2>&1") != 0) {
    state.SkipWithError("trash-put missing (trash-cli)");
    return;
  }
  static int round = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    auto files = MakeFiles(++round);
    // trash-put uses the Trash folder below XDG_DATA_HOME, so the files land where EmptyTrash
    // removes them. All 200 paths go into one command, which spreads the cost of starting the
    // process over the batch.
    std::string command = "XDG_DATA_HOME='" + benchmachine::g_root.string() + "' trash-put";
    for (const auto& f : files) command += " '" + plat::HostPathOf(f).string() + "'";
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("trash-put failed");
    state.PauseTiming();
    EmptyTrash();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecycleBatch);
}
// The work is done in a child process, whose CPU time is not in this thread's figure, so wall time
// is the one to compare.
BENCHMARK(BM_ReferenceTrashPut)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
