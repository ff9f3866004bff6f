// The sync state database: icon-index reads through the plain export with
// 100,000 file rows (alone, with a writer process committing single rows,
// and with one committing transactions of 10,000 rows), file-row writes per
// second inside and outside a transaction, a row looked up by its resource
// key among the 100,000, and the move of a folder with
// 10,000 descendants (goal: under 1 s), beside the same move in a process
// whose log lines are formatted as usual but not written: the difference is
// the cost of writing them.
//
//   build/bench/bench_datamgr --benchmark_filter=GetIconIndex
//   build/bench/bench_datamgr --benchmark_filter=Move
//   QBX_BENCH_NO_LOG=1 build/bench/bench_datamgr   (every benchmark without log lines)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "DBManager.h"
#include "LogManager.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "bench_machine.h"

extern char** environ;

namespace {

constexpr char16_t kUser[] = u"bench";
constexpr char16_t kRoot[] = u"C:\\Sync";
constexpr int kRows = 100000;

std::u16string RowPath(int i) {
  return u"C:\\Sync\\. Personal_Root\\folder" + Utf8ToWide(std::to_string(i % 100)) + u"\\File " +
         Utf8ToWide(std::to_string(i)) + u".docx";
}

SYNC_LOG_INFO Record(const std::u16string& path, int32_t dir, int32_t state) {
  SYNC_LOG_INFO r{};
  CopyToFixed(r.file_name, 1024, path);
  CopyToFixed(r.relative_path, 1024, path.substr(7));
  r.dir_flag = dir;
  r.sync_state = state;
  r.file_size = 1234;
  r.file_resourcekey = u"RK" + Utf8ToWide(std::to_string(path.size()));
  return r;
}

// The shared database with 100,000 rows, made once per process.
CSyncLogInfo& Database() {
  static CSyncLogInfo* db = [] {
    auto* d = new CSyncLogInfo;
    d->OpenSyncLogMgr(kUser, u"\\PLVSyncLog_new.db");
    int32_t n = 0;
    if (d->GetSyncLogCount(n) == 0 && n >= kRows) return d;
    d->SetSyncConfig(kRoot);
    d->BeginSyncTransaction();
    for (int i = 0; i < kRows; ++i) {
      SYNC_LOG_INFO r = Record(RowPath(i), 0, i % 4);
      d->SetSyncInfo(r);
    }
    d->EndSyncTransaction();
    return d;
  }();
  return *db;
}

// A second process that keeps writing single-row updates, each its own
// commit, until it is stopped.
int RunWriter() {
  CSyncLogInfo db;
  if (db.OpenSyncLogMgr(kUser, u"\\PLVSyncLog_new.db") != 1) return 1;
  std::mt19937 rng(7);
  for (int i = 0;; ++i) {
    std::u16string p = RowPath(static_cast<int>(rng() % kRows));
    db.SetIconIndex(p.c_str(), 0, i % 4);
  }
}

// A second process that commits transactions of 10,000 row writes, one
// after the other, until it is stopped.
int RunBulkWriter() {
  CSyncLogInfo db;
  if (db.OpenSyncLogMgr(kUser, u"\\PLVSyncLog_new.db") != 1) return 1;
  for (int round = 0;; ++round) {
    db.BeginSyncTransaction();
    for (int i = 0; i < 10000; ++i) {
      SYNC_LOG_INFO r = Record(u"C:\\Sync\\. Shared_folder\\bulk\\row" + Utf8ToWide(std::to_string(i)), 0, round % 4);
      db.SetSyncInfo(r);
    }
    db.EndSyncTransaction();
  }
}

pid_t StartWriter(const char* mode = "--writer") {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return -1;
  self[n] = 0;
  std::string arg = mode;
  char* argv[] = {self, arg.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

void StopWriter(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void IconIndexLatency(benchmark::State& state, const char* writerMode) {
  CSyncLogInfo& db = Database();
  pid_t writer = writerMode ? StartWriter(writerMode) : -1;
  if (writer > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::mt19937 rng(3);
  std::vector<std::u16string> paths;
  for (int i = 0; i < 1000; ++i) paths.push_back(RowPath(static_cast<int>(rng() % kRows)));
  std::vector<double> us;
  size_t i = 0;
  int failures = 0;
  for (auto _ : state) {
    int32_t s = -1;
    auto t0 = std::chrono::steady_clock::now();
    int32_t rc = HVODATA_GetIconIndex(&db, paths[i++ % paths.size()].c_str(), 0, &s);
    auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) ++failures;
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  StopWriter(writer);
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  state.counters["failures"] = failures;
}

void BM_GetIconIndex(benchmark::State& state) { IconIndexLatency(state, nullptr); }
void BM_GetIconIndexWithWriter(benchmark::State& state) { IconIndexLatency(state, "--writer"); }
void BM_GetIconIndexWithBulkWriter(benchmark::State& state) { IconIndexLatency(state, "--bulk-writer"); }

void SetSyncInfoRows(benchmark::State& state, bool transaction) {
  CSyncLogInfo& db = Database();
  static int serial = 0;
  for (auto _ : state) {
    if (transaction) db.BeginSyncTransaction();
    for (int i = 0; i < state.range(0); ++i) {
      SYNC_LOG_INFO r = Record(u"C:\\Sync\\. Group_Root\\w\\row" + Utf8ToWide(std::to_string(serial++)), 0, 1);
      db.SetSyncInfo(r);
    }
    if (transaction) db.EndSyncTransaction();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A row found by its resource key among the 100,000 (as a request that
// names only a key finds its path), and a key that no row holds.
void BM_GetSyncInfoByResourceKey(benchmark::State& state) {
  CSyncLogInfo& db = Database();
  const std::u16string key = state.range(0) ? Record(RowPath(kRows / 2), 0, 0).file_resourcekey : u"no such key";
  int found = 0;
  for (auto _ : state) {
    SYNC_LOG_INFO r;
    found += db.GetSyncInfoByResourceKey(key.c_str(), r) == 0;
  }
  if (found != (state.range(0) ? static_cast<int>(state.iterations()) : 0)) state.SkipWithError("wrong answer");
  state.SetLabel(state.range(0) ? "found" : "absent");
}

void BM_SetSyncInfoInTransaction(benchmark::State& state) { SetSyncInfoRows(state, true); }
void BM_SetSyncInfoOwnCommits(benchmark::State& state) { SetSyncInfoRows(state, false); }

// Log lines formatted but never written: output mode 0. The record that
// setting publishes for other processes is withdrawn at once, so that each
// line looks for shared settings as it does in a process where none were
// published (a record with output mode 0 reads as none written: its
// publisher would look it up again at every line, and open and map it).
void StopLogOutput() {
  CLogManager& logs = CLogManager::GetInstance();
  logs.SetLogSettings(0, 2, u"", u"");
  logs.CloseSharedMapping();
}

std::u16string MoveTreePath(const std::u16string& name, int at) {
  return u"C:\\Sync\\. Public_Root\\" + name + Utf8ToWide(std::to_string(at));
}

// <name>0 with 10,000 descendants in 50 sub-folders.
void MakeMoveTree(const std::u16string& name) {
  CSyncLogInfo& db = Database();
  db.BeginSyncTransaction();
  SYNC_LOG_INFO top = Record(MoveTreePath(name, 0), 1, 0);
  db.SetSyncInfo(top);
  for (int i = 0; i < 10000; ++i) {
    SYNC_LOG_INFO r = Record(MoveTreePath(name, 0) + u"\\sub" + Utf8ToWide(std::to_string(i % 50)) + u"\\f" +
                                 Utf8ToWide(std::to_string(i)),
                             0, 0);
    db.SetSyncInfo(r);
  }
  db.EndSyncTransaction();
}

// Moves <name><at> to <name><at + 1>: the seconds it took, negative when it failed.
double MoveOnce(const std::u16string& name, int at) {
  std::u16string from = MoveTreePath(name, at);
  SYNC_LOG_INFO r = Record(MoveTreePath(name, at + 1), 1, 0);
  auto t0 = std::chrono::steady_clock::now();
  int32_t rc = Database().MoveSyncInfo(from.c_str(), kRoot, r);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return rc == 0 ? s : -1;
}

void BM_MoveFolderWith10000Descendants(benchmark::State& state) {
  static bool made = false;
  if (!made) MakeMoveTree(u"Big");
  made = true;
  static int at = 0;
  bool failed = false;
  for (auto _ : state) {
    double s = MoveOnce(u"Big", at++);
    failed |= s < 0;
    state.SetIterationTime(s < 0 ? 0 : s);
  }
  state.counters["failures"] = failed;
}

// The reference's child: its own tree, moved `count` times without log
// lines; prints the seconds of each move, one a line.
int RunMovesWithoutLogLines(int count) {
  StopLogOutput();
  MakeMoveTree(u"Quiet");
  for (int i = 0; i < count; ++i) std::printf("%.9f\n", MoveOnce(u"Quiet", i));
  return 0;
}

// The same moves in a process of its own (the log manager is one per
// process) that writes no log line.
void BM_ReferenceMoveWithoutLogLines(benchmark::State& state) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  int out[2];
  if (n <= 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    state.SkipWithError("cannot start the child");
    return;
  }
  self[n] = 0;
  std::string count = std::to_string(state.max_iterations);
  char mode[] = "--moves-without-log-lines";
  char* argv[] = {self, mode, count.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::vector<double> seconds;
  if (FILE* lines = ::fdopen(out[0], "r")) {
    double s = 0;
    while (spawned == 0 && std::fscanf(lines, "%lf", &s) == 1) seconds.push_back(s);
    std::fclose(lines);
  } else {
    ::close(out[0]);
  }
  int status = 0;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  if (seconds.size() != static_cast<size_t>(state.max_iterations) ||
      std::any_of(seconds.begin(), seconds.end(), [](double v) { return v < 0; })) {
    state.SkipWithError("the child's moves failed");
    return;
  }
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(seconds[i++]);
}

}  // namespace

BENCHMARK(BM_GetIconIndex)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetIconIndexWithWriter)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetIconIndexWithBulkWriter)->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetSyncInfoByResourceKey)->Arg(1)->Arg(0)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetSyncInfoInTransaction)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetSyncInfoOwnCommits)->Arg(50)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoveFolderWith10000Descendants)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceMoveWithoutLogLines)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmachine::Prepare();
  if (std::getenv("QBX_BENCH_NO_LOG")) StopLogOutput();
  if (argc > 1 && std::strcmp(argv[1], "--writer") == 0) return RunWriter();
  if (argc > 2 && std::strcmp(argv[1], "--moves-without-log-lines") == 0) return RunMovesWithoutLogLines(std::atoi(argv[2]));
  if (argc > 1 && std::strcmp(argv[1], "--bulk-writer") == 0) return RunBulkWriter();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
