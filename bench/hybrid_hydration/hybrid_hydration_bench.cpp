// 1,000 and 10,000 pinned 4 KiB placeholders hydrated through PinTree and
// the provider's queue, against a plain loop of hydrations on 20 threads
// (both answered by the same 20 answering threads, as the downloader
// would); the same files unpinned and dehydrated through hydrate-or-
// dehydrate against plain dehydrations; a folder's pin written down to its
// files alone; and the wake-ups of the provider's threads over a second with
// nothing queued.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Callbacks.h"
#include "HybridProviders.h"
#include "HydrationQueue.h"
#include "Placeholder.h"
#include "plat/cloudfiles.h"
#include "plat/file.h"
#include "plat/machine.h"
#include "plat/path.h"
#include "plat/utf.h"

namespace {

namespace fs = std::filesystem;
namespace cf = plat::cf;

// Each file's size and the length of g_data alike, so a fetch can be answered straight from g_data
// at its own file offset. This holds only while offset plus length stays within 4096.
constexpr int64_t kSize = 4096;
fs::path g_machine;
// NewRoot repeats the length 3736 as a literal, so the two numbers must change together.
const std::vector<uint8_t> g_identity(3736, 7);
const std::string g_data(kSize, 'd');

// The engine's side: fetches queued to 20 answering threads.
struct Answerers {
  struct Request {
    cf::ConnectionKey ck;
    cf::TransferKey tk;
    int64_t off, len;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Request> q;
  std::vector<std::thread> threads;
  // The 20 loops have no exit and use this object's mutex, condition variable and queue, so an
  // Answerers must never be destroyed once built. Prepare therefore allocates it with new and
  // keeps it for the life of the process.
  Answerers() {
    for (int i = 0; i < 20; ++i)
      threads.emplace_back([this] {
        for (;;) {
          Request r;
          {
            // The inner scope drops the lock before the transfer. Holding it any longer would make
            // the 20 threads answer one at a time.
            std::unique_lock<std::mutex> l(mu);
            // The predicate covers spurious wake-ups and requests queued while no thread was
            // waiting.
            cv.wait(l, [&] { return !q.empty(); });
            r = q.front();
            q.pop_front();
          }
          hybrid::TransDataToPlaceholder(r.ck, r.tk, 0, g_data.data() + r.off, r.len, r.off);
        }
      });
    // Joining would hang because the loops never return, and destroying a joinable std::thread
    // ends the program.
    for (auto& t : threads) t.detach();
  }
  void Add(const Request& r) {
    {
      std::lock_guard<std::mutex> l(mu);
      q.push_back(r);
    }
    // One request needs one thread; notifying after the lock is released keeps the woken thread
    // from blocking on it at once.
    cv.notify_one();
  }
};

// Does its work on the first call only. It must come before any path is mapped or any placeholder
// is hydrated, since it sets the machine root and installs the fetch callback. The flag has no
// lock: the calls come from the benchmark bodies, not from the threads they start.
void Prepare() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string tmpl = (fs::temp_directory_path() / "qbx-hydrationbench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, which is why tmpl is a mutable string.
  g_machine = ::mkdtemp(tmpl.data());
  plat::SetMachineRoot(g_machine);
  // Registered after g_machine was constructed, so it runs before that path is destroyed. The
  // error_code overload keeps a failed removal from throwing during exit.
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_machine, ec);
  });
  static Answerers* answer = new Answerers();
  // The callback only queues the required range and returns; the data is sent later from an
  // answering thread.
  hybrid::SetCtrlCallback(
      [](const cf::CallbackInfo* i, const cf::CallbackParameters* p) {
        answer->Add({i->connection_key, i->transfer_key, p->fetch_data.required_file_offset,
                     p->fetch_data.required_length});
      },
      {}, {}, {}, {}, {}, {});
}

std::u16string Name(int64_t i) { return u"f" + plat::Utf8To16(std::to_string(i)) + u".bin"; }

// A new connected root of `n` dehydrated placeholders (a repetition gets a
// root of its own).
std::u16string NewRoot(const std::string& tag, int64_t n) {
  Prepare();
  static std::map<std::string, int> made;
  const std::string name = tag + std::to_string(n);
  // The first root for a name gets run 0 and no suffix, the next gets 1: queue1000, then
  // queue1000_1.
  const int run = made[name]++;
  std::u16string root = u"C:\\Users\\bench\\" + plat::Utf8To16(name) +
                        (run ? u"_" + plat::Utf8To16(std::to_string(run)) : std::u16string());
  fs::create_directories(plat::HostPathOf(root));
  cf::SyncRegistration reg;
  reg.provider_name = u"Bench";
  cf::SyncPolicies pol;
  pol.hydration_primary = cf::kHydrationPolicyFull;
  cf::RegisterSyncRoot(root, reg, pol, cf::kRegisterFlagUpdate);
  std::vector<std::u16string> names;
  std::vector<cf::PlaceholderCreateInfo> batch;
  for (int64_t i = 0; i < n; i += 500) {
    names.clear();
    batch.clear();
    // All names of the batch are in place before any pointer is taken below. Adding a name after
    // that could reallocate the vector and leave relative_file_name dangling.
    for (int64_t j = i; j < std::min<int64_t>(n, i + 500); ++j) names.push_back(Name(j));
    for (auto& nm : names) {
      cf::PlaceholderCreateInfo e;
      e.relative_file_name = nm.c_str();
      e.fs_metadata.basic_info.last_write_time = 132000000000000000ull;
      e.fs_metadata.basic_info.file_attributes = plat::fattr::kNormal;
      e.fs_metadata.file_size = kSize;
      e.file_identity = g_identity.data();
      e.file_identity_length = 3736;
      e.flags = cf::kCreateFlagMarkInSync;
      batch.push_back(e);
    }
    // A root with fewer than n files would falsify the per-item rates, so a failed batch ends the
    // run.
    if (cf::Failed(cf::CreatePlaceholders(root, batch.data(), static_cast<uint32_t>(batch.size()), 0, nullptr)))
      std::abort();
  }
  CHybridProvidersManager::GetInstance().Add(root);
  CHybridProvidersManager::GetInstance().StartAll();
  // Connecting unpins the root; the files start neither pinned nor unpinned.
  plat::SetFileAttributes(root, plat::GetFileAttributes(root) & ~plat::fattr::kUnpinned);
  return root;
}

// The hydrated roots each form leaves for the dehydration benchmarks.
std::map<std::string, std::u16string> g_hydrated;

// Samples about 50 files spread over the root: a step of 20 for 1,000 files, 200 for 10,000, and
// never below 1 for a small n. A mismatch aborts, so no time is reported for work that was not
// done.
void Check(const std::u16string& root, int64_t n, int64_t want) {
  for (int64_t i = 0; i < n; i += std::max<int64_t>(1, n / 50)) {
    plat::File f = plat::File::Open(root + u"\\" + Name(i), 0, plat::fshare::kAll, plat::fdisp::kOpenExisting);
    // Room for the fixed leading fields, not for the 3736-byte identity that follows them; only
    // on_disk_data_size is read.
    uint8_t buf[64];
    uint32_t got = 0;
    cf::GetPlaceholderInfo(f, cf::kPlaceholderInfoStandard, buf, sizeof buf, &got);
    if (reinterpret_cast<cf::PlaceholderStandardInfo*>(buf)->on_disk_data_size != want) std::abort();
  }
}

void BM_HydrateThroughQueue(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    std::u16string root = NewRoot("queue", n);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    CPlaceholder::PinTree(root, plat::GetFileAttributes(root));
    // Time of the PinTree call alone, whereas the benchmark's own time also includes draining the
    // queue.
    state.counters["pintree_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!HydrationQueue::Instance().WaitIdleFor(600000)) std::abort();
    state.PauseTiming();
    Check(root, n, kSize);
    g_hydrated["queue" + std::to_string(n)] = root;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_HydratePlain20Threads(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    std::u16string root = NewRoot("plain", n);
    state.ResumeTiming();
    // Shared by the 20 threads: next++ hands each index to exactly one of them, and a thread stops
    // at the first value that reaches n.
    std::atomic<int64_t> next{0};
    std::vector<std::thread> t;
    for (int k = 0; k < 20; ++k)
      t.emplace_back([&] {
        for (int64_t i; (i = next++) < n;) {
          plat::File f = plat::File::Open(root + u"\\" + Name(i), 0, plat::fshare::kRead, plat::fdisp::kOpenExisting, 0);
          // The length is the largest int64, so the range covers the whole file whatever its size.
          cf::HydratePlaceholder(f, 0, 0x7FFFFFFFFFFFFFFFll, 0);
        }
      });
    for (auto& th : t) th.join();
    state.PauseTiming();
    Check(root, n, kSize);
    g_hydrated["plain" + std::to_string(n)] = root;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Changes the two pin bits of each file and keeps its other attributes; the root's own attributes
// are not touched.
void Unpin(const std::u16string& root, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    std::u16string p = root + u"\\" + Name(i);
    uint32_t a = plat::GetFileAttributes(p);
    plat::SetFileAttributes(p, (a & ~plat::fattr::kPinned) | plat::fattr::kUnpinned);
  }
}

void BM_DehydrateProvider(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    std::u16string root = g_hydrated["queue" + std::to_string(n)];
    // The lookup yields an empty string if the hydrating benchmark for this n has not run, for
    // example when a filter selects this one alone.
    if (root.empty()) std::abort();
    Unpin(root, n);
    state.ResumeTiming();
    // Check follows with no wait in between, so the sampled files must have nothing left on disk
    // when this loop ends.
    for (int64_t i = 0; i < n; ++i)
      CPlaceholder::HydrateOrDehydratePlaceholderAsync((root + u"\\" + Name(i)).c_str());
    state.PauseTiming();
    Check(root, n, 0);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_DehydratePlain(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    std::u16string root = g_hydrated["plain" + std::to_string(n)];
    if (root.empty()) std::abort();
    Unpin(root, n);
    state.ResumeTiming();
    for (int64_t i = 0; i < n; ++i) {
      plat::File f = plat::File::Open(root + u"\\" + Name(i), 0, plat::fshare::kRead, plat::fdisp::kOpenExisting,
                                      plat::fflag::kOverlapped);
      // The pin state is reset only after a successful dehydration, clearing the unpinned mark
      // that Unpin set.
      if (!cf::Failed(cf::DehydratePlaceholder(f, 0, 0x7FFFFFFFFFFFFFFFll, 0)))
        cf::SetPinState(f, cf::pin::kUnspecified, cf::kSetPinFlagRecurse);
    }
    state.PauseTiming();
    Check(root, n, 0);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The folder's own part of PinTree alone: its pin, which the layer writes
// down to every file it holds (no hydration follows: the files stay as they
// are). Before it nothing is queued.
void BM_PinFolder(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    std::u16string root = NewRoot("pin", n);
    const uint32_t a = plat::GetFileAttributes(root);
    state.ResumeTiming();
    plat::SetFileAttributes(root, (a & ~plat::fattr::kUnpinned) | plat::fattr::kPinned);
    state.PauseTiming();
    // Looks at the last file only, f999.bin for 1,000 files, as the sign that the folder's pin
    // reached them.
    if (!(plat::GetFileAttributes(root + u"\\" + Name(n - 1)) & plat::fattr::kPinned)) std::abort();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Wake-ups of the dispatcher and the retry worker over one idle second.
void BM_IdleWakeups(benchmark::State& state) {
  Prepare();
  HydrationQueue::Instance().Push(u"");  // a dispatcher that has run and now waits
  HydrationQueue::Instance().WaitIdleFor(10000);
  // Lets wake-ups caused by the push die down before the first count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto _ : state) {
    uint64_t before = HydrationQueue::Instance().WakeupCount() + DehydrationRetryQueue::Instance().WakeupCount();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    uint64_t after = HydrationQueue::Instance().WakeupCount() + DehydrationRetryQueue::Instance().WakeupCount();
    // The counts are taken one second apart, so their difference is already a rate per second.
    state.counters["wakeups_per_s"] = static_cast<double>(after - before);
  }
}

}  // namespace

// Benchmarks run in the order registered, so the hydrating pair must stay ahead of the dehydrating
// pair, with the same Args to match the g_hydrated keys. One iteration each, because a second
// dehydration would find the files already emptied. Real time is used because much of the work
// happens on other threads, which the main thread's CPU time would miss.
BENCHMARK(BM_HydrateThroughQueue)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HydratePlain20Threads)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DehydrateProvider)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DehydratePlain)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PinFolder)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleWakeups)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
