// Worker pool throughput and download throughput of the transfer manager.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "LegacyServices.h"
#include "PoolCore.h"
#include "SockMgr.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "bench_machine.h"
#include "bench_standin.h"
#include "plat/netmap.h"
#include "testing/drive_server_kit.h"

namespace {

// Both queue benchmarks submit this many tasks in an iteration, so with two iterations the closing
// check expects exactly 2,000,000 executions.
constexpr int64_t kTasks = 1'000'000;

// The tasks only bump a counter, so the rate shows the cost of queueing and handing over. The
// benchmark argument, 7 or 15, goes to the pool's capacity setting.
void BM_FIFOPoolEmptyTasks(benchmark::State& state) {
  auto pool = Harnwick::FIFOPool::Create();
  Harnwick::CStaticCapacity<Harnwick::FIFOPool>::Init(*pool, static_cast<uint64_t>(state.range(0)));
  std::atomic<int64_t> ran{0};
  for (auto _ : state) {
    for (int64_t i = 0; i < kTasks; ++i) pool->Schedule([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
    // The wait sits inside the timed loop, so an iteration covers running the tasks as well as
    // submitting them.
    pool->WaitUntilBelow(0);
  }
  pool->Shutdown();
  if (ran.load() != kTasks * static_cast<int64_t>(state.iterations())) state.SkipWithError("tasks lost");
  state.counters["tasks/s"] =
      benchmark::Counter(static_cast<double>(kTasks * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FIFOPoolEmptyTasks)->Arg(7)->Arg(15)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// The reference of the pool: a plain queue of the same task type under one
// mutex with one condition variable, the same worker counts and the same
// wait for the queue to drain.
void BM_PlainMutexQueueEmptyTasks(benchmark::State& state) {
  // This mutex guards queue, running and stop; work wakes the workers and idle wakes the
  // submitting thread.
  std::mutex lock;
  std::condition_variable work, idle;
  std::deque<std::function<void()>> queue;
  // Tasks taken off the queue but not yet finished. An empty queue alone does not mean the work is
  // done, because a worker pops a task before running it.
  int64_t running = 0;
  bool stop = false;
  std::vector<std::thread> workers;
  for (int64_t w = 0; w < state.range(0); ++w)
    workers.emplace_back([&] {
      std::unique_lock<std::mutex> g(lock);
      for (;;) {
        work.wait(g, [&] { return stop || !queue.empty(); });
        // The wait lets a worker through with an empty queue only when stop is set. Tasks still
        // queued at that point are run first.
        if (queue.empty()) return;
        std::function<void()> task = std::move(queue.front());
        queue.pop_front();
        ++running;
        // The lock is released while the task runs so that workers can overlap, and taken again
        // before running is changed.
        g.unlock();
        task();
        g.lock();
        // Only the last active worker signals: with two running and nothing queued, the first
        // takes running from 2 to 1 and stays silent, the second reaches 0 and notifies.
        if (--running == 0 && queue.empty()) idle.notify_all();
      }
    });
  std::atomic<int64_t> ran{0};
  for (auto _ : state) {
    for (int64_t i = 0; i < kTasks; ++i) {
      std::lock_guard<std::mutex> g(lock);
      queue.emplace_back([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
      work.notify_one();
    }
    std::unique_lock<std::mutex> g(lock);
    // The condition is tested under the lock before sleeping, so a drain that ended earlier is
    // seen without a notification.
    idle.wait(g, [&] { return queue.empty() && running == 0; });
  }
  {
    std::lock_guard<std::mutex> g(lock);
    stop = true;
    work.notify_all();
  }
  // The workers use this function's locals by reference, so they must end before it returns.
  // Joining also makes their relaxed increments visible to the check below.
  for (auto& t : workers) t.join();
  if (ran.load() != kTasks * static_cast<int64_t>(state.iterations())) state.SkipWithError("tasks lost");
  state.counters["tasks/s"] =
      benchmark::Counter(static_cast<double>(kTasks * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainMutexQueueEmptyTasks)->Arg(7)->Arg(15)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// The reference: one thread started and joined per task.
void BM_ThreadPerTask(benchmark::State& state) {
  // Fewer tasks than kTasks still compare, since the counter is a rate per second.
  constexpr int64_t n = 20'000;
  std::atomic<int64_t> ran{0};
  for (auto _ : state)
    for (int64_t i = 0; i < n; ++i) std::thread([&ran] { ran.fetch_add(1); }).join();
  state.counters["tasks/s"] = benchmark::Counter(static_cast<double>(n * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ThreadPerTask)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// 1 GiB, or 1,073,741,824 bytes. It must equal the size seeded for big.bin, because both downloads
// compare their byte count with it.
constexpr int64_t kBig = int64_t{1} << 30;
// 4 MiB divides kBig into exactly 256 ranges, so the last one ends on the file's last byte.
constexpr int64_t kChunk = 4 << 20;

// Built on the first call of W(), which only the download benchmarks make. Any early return leaves
// ok false and they skip.
struct World {
  qbx::drivetest::DriveServer server;
  std::string key, cookie, url;
  bool ok = false;
  World() {
    benchmachine::Prepare();
    if (!server.Start()) return;
    auto s = server.Seed(R"({"accounts":[{"userId":"kim","location":11,"quota":100000000000,
        "fileMaxSize":100000000000,"tree":[{"name":"big.bin","size":1073741824}]}]})");
    if (!s) return;
    Json::Value seed = benchstandin::ParseSeedAnswer(*s);
    key = seed["items"]["kim:/big.bin"].asString();
    cookie = seed["accounts"]["kim"]["cookie"].asString();
    benchstandin::PointServerApiAt(server, cookie);
    // The download address, as the property answer gives it.
    CWebDAVController c;
    stRESOURCE_PARAM p{Utf8ToWide(key), u""};
    stPROPERTY_RESULT prop;
    stWEBDAV_ERROR_INFO e;
    if (c.RequestProperty(&p, &prop, &e, 20000) != 0 || prop.downloadHost.empty()) return;
    url = "https://" + prop.downloadHost + prop.downloadPath;
    ok = true;
  }
};
World& W() {
  static World w;
  return w;
}

void BM_DownloadThroughSockMgr(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  CSockMgr mgr(nullptr, 0);
  for (auto _ : state) {
    CWebDAVController session;
    bool cancel = false;
    int64_t got = 0;
    int32_t failed = 0;
    mgr.RequestDownload(session, Utf8ToWide(w.key), kBig, cancel, 0,
                        [&](const uint8_t* data, int64_t, int64_t length, long status, int64_t, int64_t,
                            const NetThreadResonseCode&, int32_t code, bool&) {
                          if (data) got += length;
                          // A nonzero status counts as a failure even when code is 0; -1 then
                          // keeps failed nonzero.
                          if (status != 0) failed = code ? code : -1;
                        });
    if (failed || got != kBig) return state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_DownloadThroughSockMgr)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// libcurl treats a return value other than the size it offered as a write error and ends the
// transfer.
size_t Sink(char*, size_t size, size_t n, void* total) {
  *static_cast<int64_t*>(total) += static_cast<int64_t>(size * n);
  return size * n;
}

// The reference: libcurl fetching the same 4 MiB ranges on one kept connection.
void BM_DownloadRawCurl(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  // Empty host and port fields match any target, so the connection goes to the local port while
  // the URL's host name stays in use for TLS and the request.
  std::string connectTo = "::127.0.0.1:" + std::to_string(w.server.Port());
  curl_slist* to = curl_slist_append(nullptr, connectTo.c_str());
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, to);
  curl_easy_setopt(h, CURLOPT_CAINFO, w.server.CaFile().c_str());
  curl_easy_setopt(h, CURLOPT_COOKIE, w.cookie.c_str());
  curl_easy_setopt(h, CURLOPT_URL, w.url.c_str());
  int64_t got = 0;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  for (auto _ : state) {
    got = 0;
    for (int64_t at = 0; at < kBig; at += kChunk) {
      // Range ends are inclusive, hence the minus one: 0-4194303 is followed by 4194304-8388607.
      std::string range = std::to_string(at) + "-" + std::to_string(at + kChunk - 1);
      curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
      if (curl_easy_perform(h) != CURLE_OK) return state.SkipWithError("curl failed");
    }
    if (got != kBig) return state.SkipWithError("short download");
  }
  // libcurl keeps a pointer to the list and does not copy it, so the handle goes first.
  curl_easy_cleanup(h);
  curl_slist_free_all(to);
  state.SetBytesProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_DownloadRawCurl)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
