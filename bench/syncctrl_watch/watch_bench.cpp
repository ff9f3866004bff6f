// The directory watch as its load grows:
//   LayerBurst         100,000 files created in 100 folders: how long after the
//                      last create the change reads have delivered every file's
//                      record, beside inotifywait's count of the same burst;
//   MonitorPass        analyzed events to the sink (target checks included),
//                      beside plain open and close of the same files;
//   WriteToJob         one file write to its job pushed on CJobQueue by a sink
//                      that maps actions to kinds as the sync manager does: p50
//                      and p99 in total and above the 1,000 ms quiet window,
//                      and the change read's own write-to-completion p50;
//   MoveToSinkUnderLoad  moves between folders while other threads make 22,000
//                      file operations a second in the same root: rename to the
//                      sink's move record, p50 and p99, and how many came as moves;
//   StartOnFolders     Start on a tree of 100,000 folders (every folder watched
//                      before Start returns);
//   IdleWakeups        context switches per second of an idle watcher's threads
//                      (the design's consumer poll of 100 ms would be 10).
//
//   build/bench/bench_syncctrl_watch
//   build/bench/bench_syncctrl_watch --benchmark_filter=LayerBurst
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DirWatcher.h"
#include "JobQueue.h"
#include "bench_machine.h"
#include "plat/dirchange.h"
#include "plat/file.h"
#include "plat/ini.h"
#include "plat/path.h"
#include "plat/utf.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Measures the directory watch at two levels: LayerReader issues change reads itself and counts
// their records, while CDirWatcher runs whole and reports to a sink. The sinks stamp events under
// a mutex, and the benchmarks wait on their condition variables with a time limit. Each benchmark
// makes its tree with FreshRoot, sets up what it needs before the watch begins, causes changes and
// removes the tree at the end. The results are the counters, because the framework's own time also
// includes setup and waiting.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the vector by value, so sorting leaves the caller's order alone. The rank is rounded to
// the nearest index: of 150 samples, p99 is index 148, the second largest; of 15 samples it is the
// largest. No samples give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

// Clears what an interrupted run may have left, so that old files neither add events nor turn
// creations into modifications. The watcher gets the Windows-style path, while the benchmarks work
// on the returned host path.
fs::path FreshRoot(const std::u16string& win) {
  fs::path host = plat::HostPathOf(win);
  fs::remove_all(host);
  fs::create_directories(host);
  return host;
}

// The change reads of one folder, counted on a thread of their own.
class LayerReader {
 public:
  // The order matters: the handle is tied to the queue before the first read, so that its
  // completion arrives there, and the read is pending before the constructor returns, so changes
  // made afterwards are reported. The thread starts last because Run uses all of this.
  explicit LayerReader(const std::u16string& win) {
    dir_ = plat::OpenDirectoryHandle(win, plat::kFileListDirectory, 3, plat::fdisp::kOpenExisting,
                                     plat::fflag::kBackupSemantics | plat::fflag::kOverlapped);
    port_ = plat::CreateCompletionQueue();
    plat::AssociateWithCompletionQueue(port_, dir_, 1);
    plat::ReadDirectoryChanges(dir_, buf_, sizeof buf_, true, kWatchFilter, nullptr, &ov_);
    thread_ = std::thread([this] { Run(); });
  }
  ~LayerReader() {
    // A completion without an Overlapped is the stop signal for Run. The thread is joined before
    // the handles it uses are closed.
    plat::PostQueuedCompletion(port_, 0, 0, nullptr);
    thread_.join();
    plat::CloseKHandle(dir_);
    plat::CloseKHandle(port_);
  }
  // Atomic because the benchmark thread polls them while Run is counting.
  std::atomic<uint64_t> adds{0}, records{0}, completions{0}, overflows{0};
  // Holds raw steady-clock ticks, which callers turn back into a time point through
  // Clock::duration.
  std::atomic<int64_t> last_completion_ns{0};

 private:
  void Run() {
    for (;;) {
      uint32_t bytes = 0;
      uintptr_t key = 0;
      plat::Overlapped* ov = nullptr;
      if (!plat::GetQueuedCompletion(port_, &bytes, &key, &ov, plat::kInfinite) || !ov) return;
      uint64_t a = 0, r = 0;
      // A completion without bytes means that more changed than the buffer could hold; those
      // records are lost, so the add count can stay short for good.
      if (bytes == 0) overflows++;
      // Each record gives the distance to the next, and 0 marks the last. Distances of 32 and 40
      // lead to records at 0, 32 and 72. An empty completion skips the walk.
      for (uint32_t off = 0; bytes;) {
        auto* f = reinterpret_cast<const plat::FileNotifyInformation*>(buf_ + off);
        ++r;
        if (f->action == 1) ++a;
        if (!f->next_entry_offset) break;
        off += f->next_entry_offset;
      }
      // The next read reuses the same buffer, so it may be issued only after the records have been
      // walked.
      plat::ReadDirectoryChanges(dir_, buf_, sizeof buf_, true, kWatchFilter, nullptr, &ov_);
      records += r;
      // The time first: a waiter that sees the count move reads this one's.
      last_completion_ns.store(Clock::now().time_since_epoch().count());
      completions++;
      adds += a;
    }
  }
  plat::KHandle dir_, port_;
  // The records are read in place through a cast, so the buffer has to be aligned for their
  // fields.
  alignas(8) uint8_t buf_[kWatchBufferSize];
  plat::Overlapped ov_;
  std::thread thread_;
};

void BM_LayerBurst(benchmark::State& state) {
  const int folders = 100, files = static_cast<int>(state.range(0));
  const std::u16string win = u"C:\\BurstRoot";
  for (auto _ : state) {
    fs::path host = FreshRoot(win);
    // The folders exist before either watcher starts, so the burst consists of file creations
    // only.
    for (int d = 0; d < folders; ++d) fs::create_directories(host / ("d" + std::to_string(d)));
    // inotifywait beside us on the same tree, counting the same burst.
    fs::path out = host.parent_path() / "inotifywait.count";
    // The shell puts inotifywait in the background and prints its process id, which is all the
    // pipe carries. The output file gets one short line per creation, so counting lines counts
    // creations.
    std::string cmd = "inotifywait -m -r -q -e create --format x '" + host.string() + "' > '" + out.string() +
                      "' 2>/dev/null & echo $!";
    int pid = -1;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      if (::fscanf(p, "%d", &pid) != 1) pid = -1;
      ::pclose(p);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its watches
    LayerReader reader(win);
    auto start = Clock::now();
    for (int i = 0; i < files; ++i) {
      fs::path f = host / ("d" + std::to_string(i % folders)) / ("f" + std::to_string(i));
      int fd = ::open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    auto last_create = Clock::now();
    // Every file and every folder-change record: wait (bounded) for the file adds.
    auto limit = last_create + std::chrono::seconds(60);
    // An overflow ends the wait early, since the lost records would never complete the count. The
    // polling step does not add to the lag, because the delivery time comes from the reader's own
    // stamp.
    while (reader.adds.load() < static_cast<uint64_t>(files) && reader.overflows.load() == 0 && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto delivered = Clock::time_point(Clock::duration(reader.last_completion_ns.load()));
    // Gives inotifywait time to write its remaining lines before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The test matters: a process id that could not be read is -1, and kill with -1 would signal
    // every process this one may signal.
    if (pid > 0) ::kill(pid, SIGTERM);
    uint64_t kernel = 0;
    {
      std::ifstream in(out);
      std::string line;
      while (std::getline(in, line)) ++kernel;
    }
    state.counters["creates_ms"] = Ms(last_create - start);
    state.counters["lag_after_last_create_ms"] = Ms(delivered - last_create);
    state.counters["file_adds_reported"] = static_cast<double>(reader.adds.load());
    state.counters["records"] = static_cast<double>(reader.records.load());
    state.counters["completions"] = static_cast<double>(reader.completions.load());
    state.counters["overflows"] = static_cast<double>(reader.overflows.load());
    state.counters["inotifywait_creates"] = static_cast<double>(kernel);
    fs::remove_all(host);
    fs::remove(out);
  }
}
BENCHMARK(BM_LayerBurst)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the monitor's pass -------------------------------------------------------------------

class TimedSink : public IDirChangeEvent {
 public:
  void OnChangeEvent(const stDIR_CHANGE_EVENT*) override {
    auto now = Clock::now();
    std::lock_guard<std::mutex> g(m);
    // The first and last times enclose the pass itself and leave out the quiet time before the
    // first event.
    if (count++ == 0) first = now;
    last = now;
    // Waiters are woken only from the target on, so a burst of thousands of events does not wake
    // them for each.
    if (count >= target) cv.notify_all();
  }
  void OnWatchLost(const stDIR_WATCH_LOST*) override { ++lost; }
  std::atomic<int> lost{0};
  // The target is set under the lock before waiting, so OnChangeEvent cannot compare with an
  // older, higher one and skip the wake-up. Events that came earlier count as well; false means
  // the time ran out.
  bool WaitCount(size_t n, int s) {
    std::unique_lock<std::mutex> g(m);
    target = n;
    return cv.wait_for(g, std::chrono::seconds(s), [&] { return count >= n; });
  }
  size_t target = 1;
  std::mutex m;
  std::condition_variable cv;
  size_t count = 0;
  Clock::time_point first, last;
};

// plist.ini [NetworkConfig] "MaxEventHoldMs" for the watchers started meanwhile.
class HoldLimit {
 public:
  // The key is written on construction and removed on destruction, as a null value deletes it. A
  // value that stood there before is not restored.
  explicit HoldLimit(const char16_t* ms) { Write(ms); }
  ~HoldLimit() { Write(nullptr); }

 private:
  static void Write(const char16_t* ms) {
    plat::WritePrivateProfileString(u"NetworkConfig", u"MaxEventHoldMs", ms,
                                    u"C:\\Program Files\\Quenbox\\plist.ini");
  }
};

void BM_MonitorPass(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const std::u16string win = u"C:\\PassRoot";
  HoldLimit onePass(u"600000");  // the whole burst in one pass
  for (auto _ : state) {
    fs::path host = FreshRoot(win);
    for (int d = 0; d < 50; ++d) fs::create_directories(host / ("d" + std::to_string(d)));
    // Declared before the watcher, so the watcher, which holds the sink's address, is destroyed
    // first.
    TimedSink sink;
    CDirWatcher watcher;
    watcher.Init({win}, &sink);
    if (!watcher.Start()) {
      state.SkipWithError("watcher did not start");
      return;
    }
    std::vector<std::u16string> paths;
    {
      std::lock_guard<std::mutex> g(sink.m);
      sink.target = files;
    }
    for (int i = 0; i < files; ++i) {
      std::string rel = "d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt";
      std::ofstream(host / rel) << "x";
      paths.push_back(win + u"\\" + plat::Utf8To16(rel));
    }
    bool all = sink.WaitCount(files, 120);
    double pass_ms = Ms(sink.last - sink.first);
    watcher.Stop();
    // The cost floor of the target check: plain opens and closes of the same files.
    auto t0 = Clock::now();
    for (const auto& p : paths) {
      plat::File f = plat::File::Open(p, plat::faccess::kGenericRead, 7, plat::fdisp::kOpenExisting);
    }
    double plain_ms = Ms(Clock::now() - t0);
    if (!all) state.SkipWithError("not every event reached the sink");
    state.counters["events"] = static_cast<double>(sink.count);
    // Events are counted by the gaps between them: 20,000 events within 500 ms are 19,999 gaps, or
    // 39,998 a second. One event or none gives 0.
    state.counters["pass_events_per_s"] = pass_ms > 0 ? (sink.count - 1) / (pass_ms / 1000.0) : 0;
    state.counters["plain_open_close_per_s"] = plain_ms > 0 ? files / (plain_ms / 1000.0) : 0;
    fs::remove_all(host);
  }
}
BENCHMARK(BM_MonitorPass)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- one write to its job ---------------------------------------------------------------------

// Maps the watcher's actions to job kinds as the sync manager does and
// pushes the job.
class JobSink : public IDirChangeEvent {
 public:
  void OnChangeEvent(const stDIR_CHANGE_EVENT* e) override {
    JOB job;
    // Event paths are relative to the root and have no leading backslash; the job's path gets one.
    job.path = u"\\" + e->path;
    switch (e->action) {
      case FILE_ACTION_ADDED:
        job.kind = e->first_in_batch ? kChangeAddedFirst : kChangeAdded;
        break;
      case FILE_ACTION_REMOVED:
        job.kind = kChangeDeleted;
        break;
      case FILE_ACTION_MODIFIED:
        job.kind = kChangeModified;
        break;
      case FILE_ACTION_MOVE:
        job.kind = kChangeMoved;
        // The event's path is the new place, so it is saved before the old one replaces it. A move
        // from a\x to b\x ends with path \a\x and new_path \b\x.
        job.new_path = job.path;
        job.path = u"\\" + e->old_path;
        break;
      case FILE_ACTION_RENAME:
        job.kind = kChangeRenamed;
        job.new_path = job.path;
        job.path = u"\\" + e->old_path;
        break;
      default:
        // Other actions push no job and are not counted, so no waiter takes them for one.
        return;
    }
    // Pushed before the clock is read, so the measured time includes the queue's own work.
    queue.Push(job);
    std::lock_guard<std::mutex> g(m);
    pushed = Clock::now();
    ++count;
    cv.notify_all();
  }
  void OnWatchLost(const stDIR_WATCH_LOST*) override { ++lost; }
  std::atomic<int> lost{0};
  CJobQueue queue;
  std::mutex m;
  std::condition_variable cv;
  size_t count = 0;
  Clock::time_point pushed;
};

void BM_WriteToJob(benchmark::State& state) {
  const int samples = static_cast<int>(state.range(0));
  const std::u16string win = u"C:\\JobRoot";
  for (auto _ : state) {
    fs::path host = FreshRoot(win);
    // The file exists before the watch starts, so the timed writes are edits of a known file and
    // not creations.
    std::ofstream(host / "doc.txt") << "start";
    JobSink sink;
    CDirWatcher watcher;
    watcher.Init({win}, &sink);
    watcher.Start();
    std::vector<double> total;
    for (int i = 0; i < samples; ++i) {
      size_t before;
      {
        std::lock_guard<std::mutex> g(sink.m);
        // Read before the write, so that only a job pushed later ends the wait.
        before = sink.count;
      }
      auto t0 = Clock::now();
      std::ofstream(host / "doc.txt", std::ios::app) << "edit " << i << "\n";
      std::unique_lock<std::mutex> g(sink.m);
      // A job that does not come within 10 seconds ends the series; the "samples" counter then
      // shows fewer than were asked for. Waiting for each job before the next write also keeps two
      // edits from falling into one quiet window.
      if (!sink.cv.wait_for(g, std::chrono::seconds(10), [&] { return sink.count > before; })) break;
      total.push_back(Ms(sink.pushed - t0));
    }
    watcher.Stop();
    std::vector<double> above;
    // What remains is the watcher's own share: a total of 1,012 ms with a window of 1,000 ms
    // leaves 12 ms.
    for (double t : total) above.push_back(t - kQuietWindowMs);
    // The change read alone: write to completion.
    std::vector<double> layer;
    {
      // The watcher has been stopped by now, so only this reader follows the folder.
      LayerReader reader(win);
      for (int i = 0; i < 200; ++i) {
        uint64_t before = reader.completions.load();
        auto t0 = Clock::now();
        std::ofstream(host / "doc.txt", std::ios::app) << "x";
        while (reader.completions.load() == before) std::this_thread::yield();
        layer.push_back(Ms(Clock::time_point(Clock::duration(reader.last_completion_ns.load())) - t0));
        // One append can cause more than one record; the pause lets late ones arrive before the
        // next count is taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    state.counters["samples"] = static_cast<double>(total.size());
    state.counters["total_p50_ms"] = Percentile(total, 0.5);
    state.counters["total_p99_ms"] = Percentile(total, 0.99);
    state.counters["above_window_p50_ms"] = Percentile(above, 0.5);
    state.counters["above_window_p99_ms"] = Percentile(above, 0.99);
    state.counters["layer_write_to_completion_p50_ms"] = Percentile(layer, 0.5);
    fs::remove_all(host);
  }
}
BENCHMARK(BM_WriteToJob)->Arg(15)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- moves under load -----------------------------------------------------------------------

// Takes the time of every move record by its new path.
class MoveSink : public IDirChangeEvent {
 public:
  void OnChangeEvent(const stDIR_CHANGE_EVENT* e) override {
    auto now = Clock::now();
    std::lock_guard<std::mutex> g(m);
    ++events;
    // Only arrivals in the "to" folder count, which leaves out the load threads' own files. The
    // map is keyed by the new path, so a repeated record would replace the time and not raise the
    // number.
    if (e->action == FILE_ACTION_MOVE && e->path.rfind(u"to\\", 0) == 0) moved[e->path] = now;
    // A removal in "from" means the move was told as a deletion and not as one move.
    if (e->action == FILE_ACTION_REMOVED && e->path.rfind(u"from\\", 0) == 0) ++split;
    cv.notify_all();
  }
  void OnWatchLost(const stDIR_WATCH_LOST*) override { ++lost; }
  std::mutex m;
  std::condition_variable cv;
  std::map<std::u16string, Clock::time_point> moved;
  size_t events = 0, split = 0;
  std::atomic<int> lost{0};
};

void BM_MoveToSinkUnderLoad(benchmark::State& state) {
  const int opsPerSecond = static_cast<int>(state.range(0));
  const int kThreads = 16, kMoves = 150;
  const std::u16string win = u"C:\\MoveRoot";
  for (auto _ : state) {
    fs::path host = FreshRoot(win);
    fs::create_directories(host / "from");
    fs::create_directories(host / "to");
    // The files to be moved are in place before the watcher starts, so their creation causes no
    // events.
    for (int i = 0; i < kMoves; ++i) std::ofstream(host / "from" / ("m" + std::to_string(i))) << "m";
    for (int t = 0; t < kThreads; ++t) fs::create_directories(host / ("load" + std::to_string(t)));
    MoveSink sink;
    CDirWatcher watcher;
    watcher.Init({win}, &sink);
    if (!watcher.Start()) {
      state.SkipWithError("watcher did not start");
      return;
    }
    // The load: each thread creates, writes, renames and deletes files of
    // its own folder, its share of the rate in 10 ms slices.
    std::atomic<bool> done{false};
    std::atomic<uint64_t> ops{0};
    std::vector<std::thread> load;
    for (int t = 0; t < kThreads; ++t) {
      load.emplace_back([&, t] {
        // Fixed seeds give each thread the same sequence of names in every run.
        std::mt19937 rng(t + 1);
        fs::path dir = host / ("load" + std::to_string(t));
        // Integer division rounds down: 22,000 / 16 / 100 gives 13 operations per slice, or 20,800
        // a second over all threads. The rate actually reached is therefore reported as a counter.
        const int perSlice = std::max(1, opsPerSecond / kThreads / 100);
        auto slice = Clock::now();
        uint64_t n = 0;
        while (!done.load()) {
          for (int k = 0; k < perSlice; ++k, ++n) {
            // With 200 names per thread, an operation often meets a file that is absent. It then
            // fails quietly but still counts, so the rate is one of attempts.
            fs::path f = dir / ("f" + std::to_string(rng() % 200));
            // n runs on across slices, so the four operations keep taking turns even though 13 is
            // not a multiple of 4.
            switch (n % 4) {
              case 0: {
                int fd = ::open(f.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
                if (fd >= 0) {
                  [[maybe_unused]] ssize_t w = ::write(fd, "data", 4);
                  ::close(fd);
                }
                break;
              }
              case 1: {
                int fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                if (fd >= 0) {
                  [[maybe_unused]] ssize_t w = ::write(fd, "more", 4);
                  ::close(fd);
                }
                break;
              }
              case 2:
                ::rename(f.c_str(), (dir / ("f" + std::to_string(rng() % 200))).c_str());
                break;
              default:
                ::unlink(f.c_str());
            }
          }
          ops.fetch_add(perSlice);
          // The schedule advances in fixed steps and not from the current time, so a thread that
          // falls behind runs its next slices without sleeping until it has caught up.
          slice += std::chrono::milliseconds(10);
          std::this_thread::sleep_until(slice);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the load settles in
    std::vector<Clock::time_point> movedAt(kMoves);
    auto loadStart = Clock::now();
    uint64_t opsStart = ops.load();
    for (int i = 0; i < kMoves; ++i) {
      std::string n = "m" + std::to_string(i);
      movedAt[i] = Clock::now();
      fs::rename(host / "from" / n, host / "to" / n);
      // The spacing spreads the 150 moves over at least 6 seconds of load.
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    // Every move seen while the load goes on, or 30 s.
    {
      std::unique_lock<std::mutex> g(sink.m);
      sink.cv.wait_for(g, std::chrono::seconds(30), [&] { return sink.moved.size() >= static_cast<size_t>(kMoves); });
    }
    double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
    // Only operations since loadStart count, so the settling time does not distort the rate.
    double rate = (ops.load() - opsStart) / loadSeconds;
    // The load threads use the local names, counters and paths by reference, so they are stopped
    // and joined within this scope.
    done.store(true);
    for (auto& t : load) t.join();
    watcher.Stop();
    std::vector<double> latency;
    size_t asMoves;
    {
      std::lock_guard<std::mutex> g(sink.m);
      for (int i = 0; i < kMoves; ++i) {
        auto it = sink.moved.find(u"to\\m" + plat::Utf8To16(std::to_string(i)));
        // Moves that were not told as such have no latency and are left out, so the percentiles
        // must be read together with "told_as_moves".
        if (it != sink.moved.end()) latency.push_back(Ms(it->second - movedAt[i]));
      }
      asMoves = sink.moved.size();
      state.counters["split_moves"] = static_cast<double>(sink.split);
    }
    state.counters["load_ops_per_s"] = rate;
    state.counters["moves"] = kMoves;
    state.counters["told_as_moves"] = static_cast<double>(asMoves);
    state.counters["move_to_sink_p50_ms"] = Percentile(latency, 0.5);
    state.counters["move_to_sink_p99_ms"] = Percentile(latency, 0.99);
    state.counters["notices"] = sink.lost.load();
    fs::remove_all(host);
  }
}
BENCHMARK(BM_MoveToSinkUnderLoad)->Arg(22000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the start on a large tree ------------------------------------------------------------------

void BM_StartOnFolders(benchmark::State& state) {
  const int folders = static_cast<int>(state.range(0));
  const std::u16string win = u"C:\\ManyFolders";
  fs::path host = FreshRoot(win);
  // Each numbered parent holds up to 1,000 folders. For 100,000 that makes 100 parents, which are
  // not included in the "folders" counter.
  for (int a = 0, made = 0; made < folders; ++a)
    for (int b = 0; b < 1000 && made < folders; ++b, ++made) fs::create_directories(host / std::to_string(a) / std::to_string(b));
  TimedSink sink;
  for (auto _ : state) {
    CDirWatcher watcher;
    watcher.Init({win}, &sink);
    // Only Start lies between the two clock readings; the framework's own time also includes Init
    // and Stop.
    auto t0 = Clock::now();
    int started = watcher.Start();
    state.counters["start_ms"] = Ms(Clock::now() - t0);
    state.counters["started"] = started;
    auto t1 = Clock::now();
    watcher.Stop();
    state.counters["stop_ms"] = Ms(Clock::now() - t1);
  }
  state.counters["folders"] = folders;
  state.counters["notices"] = sink.lost.load();
  fs::remove_all(host);
}
BENCHMARK(BM_StartOnFolders)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- idle --------------------------------------------------------------------------------------

uint64_t SwitchesOfThreadsNamed(const std::string& prefix) {
  // Adds up the switches since each matching thread began, so a caller needs the difference of two
  // readings. Threads are picked by the name in their comm file, and one that has ended gives an
  // empty name and is passed over.
  uint64_t total = 0;
  for (auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      // Both kinds are added: "voluntary_ctxt_switches: 150" and "nonvoluntary_ctxt_switches: 5"
      // make 155.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

void BM_IdleWakeups(benchmark::State& state) {
  const std::u16string win = u"C:\\IdleRoot";
  for (auto _ : state) {
    fs::path host = FreshRoot(win);
    TimedSink sink;
    CDirWatcher watcher;
    watcher.Init({win}, &sink);
    watcher.Start();
    // One real change takes the watcher through a whole pass, so that the idle state measured is
    // the one after work.
    std::ofstream(host / "one") << "x";
    sink.WaitCount(1, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the empty pass, then the unbounded wait
    uint64_t before = SwitchesOfThreadsNamed("watch-");
    const int seconds = 5;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Read before Stop, because shutting down wakes the threads itself. A rise of 20 over the 5
    // seconds is reported as 4 per second.
    uint64_t after = SwitchesOfThreadsNamed("watch-");
    watcher.Stop();
    state.counters["wakeups_per_s"] = static_cast<double>(after - before) / seconds;
    state.counters["design_poll_wakeups_per_s"] = 10;
    fs::remove_all(host);
  }
}
BENCHMARK(BM_IdleWakeups)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Written out in place of BENCHMARK_MAIN so that Prepare runs before any benchmark.
  benchmachine::Prepare();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
