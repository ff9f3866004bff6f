// The placeholder layer's hot paths: transfers into a placeholder against
// plain pwrite of the same chunks into a sparse file, the round trip of a
// read of missing data, and placeholder creation with queries.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/cfsim.h"
#include "plat/cloudfiles.h"
#include "plat/file.h"
#include "plat/machine.h"
#include "plat/path.h"

namespace {

namespace fs = std::filesystem;
using namespace plat;
using namespace plat::cf;

constexpr char16_t kRoot[] = u"C:\\Users\\bench\\Drive";
// 1 GiB in chunks of 4 MiB is 256 transfers a pass, with no partial chunk at the end.
constexpr uint64_t kBig = 1ull << 30;
constexpr uint64_t kChunk = 4ull << 20;

fs::path g_machine;

// Each benchmark calls this first, and only the first call works. The machine root is set before
// the sync root's path is mapped and registered, so both end up below the temporary folder.
void Prepare() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string tmpl = (fs::temp_directory_path() / "qbx-cfbench-XXXXXX").string();
  g_machine = ::mkdtemp(tmpl.data());
  SetMachineRoot(g_machine);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_machine, ec);
  });
  fs::create_directories(HostPathOf(kRoot));
  SyncRegistration reg;
  reg.provider_name = u"Bench";
  SyncPolicies pol;
  pol.hydration_primary = kHydrationPolicyFull;
  RegisterSyncRoot(kRoot, reg, pol, 0);
}

std::u16string In(const std::u16string& rel) { return std::u16string(kRoot) + u"\\" + rel; }

void CreateFile(const std::u16string& name, int64_t size) {
  // The entry holds plain pointers to `name` and `id`, so both must live until
  // `CreatePlaceholders` returns. The length given below equals the size of `id`.
  std::string id(3736, 'i');
  PlaceholderCreateInfo e;
  e.relative_file_name = name.c_str();
  e.fs_metadata.basic_info.last_write_time = 132000000000000000ull;
  e.fs_metadata.file_size = size;
  e.file_identity = id.data();
  e.file_identity_length = 3736;
  e.flags = kCreateFlagMarkInSync;
  CreatePlaceholders(kRoot, &e, 1, 0, nullptr);
}

// The provider of the benchmarks: remembers the last fetch, or answers it at
// once with `answer` bytes.
struct Provider {
  std::mutex mu;
  std::condition_variable cv;
  // 0 means that no fetch has been remembered since the last reset. Guarded by `mu`, with `cv`
  // signalled on a change.
  TransferKey transfer = 0;
  ConnectionKey key = 0;
  // Selects the mode: above 0, `OnFetch` answers at once; at 0, it only stores the transfer key.
  // It must not exceed the size of `block`, because the answer is read from there.
  std::atomic<int64_t> answer{0};
  std::string block = std::string(4096, 'b');
  // One shared instance, because `OnFetch` is a static function and is registered without a
  // context pointer.
  static Provider& Get() {
    static Provider p;
    return p;
  }
  static void OnFetch(const CallbackInfo* info, const CallbackParameters* p) {
    Provider& self = Get();
    if (self.answer.load() > 0) {
      OperationInfo oi;
      oi.type = operation_type::kTransferData;
      oi.connection_key = info->connection_key;
      oi.transfer_key = info->transfer_key;
      OperationParameters op;
      op.transfer_data.buffer = self.block.data();
      op.transfer_data.offset = p->fetch_data.required_file_offset;
      // Never more than was asked for: with `answer` at 4096, a request for 4096 bytes is met in
      // full and a longer one only in its first 4096.
      op.transfer_data.length = std::min<int64_t>(self.answer.load(), p->fetch_data.required_length);
      Execute(oi, op);
      return;
    }
    // The callback returns with the fetch still open. The benchmark thread picks up the key and
    // delivers the data itself.
    std::lock_guard<std::mutex> lock(self.mu);
    self.transfer = info->transfer_key;
    self.cv.notify_all();
  }
  void Connect() {
    // A non-zero key means already connected, so a second benchmark reuses the connection.
    if (key) return;
    static const CallbackRegistration table[] = {{callback_type::kFetchData, &OnFetch}, {callback_type::kNone, nullptr}};
    ConnectSyncRoot(kRoot, table, nullptr, 14, &key);
  }
};

void BM_PwriteSparseReference(benchmark::State& state) {
  Prepare();
  fs::path p = g_machine / "plain.bin";
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ::ftruncate(fd, static_cast<off_t>(kBig));
  std::string chunk(kChunk, 'x');
  for (auto _ : state) {
    for (uint64_t off = 0; off < kBig; off += kChunk)
      if (::pwrite(fd, chunk.data(), kChunk, static_cast<off_t>(off)) != static_cast<ssize_t>(kChunk)) std::abort();
    // Punching a hole frees the blocks but keeps the size, so every pass writes into a sparse file
    // again instead of overwriting allocated blocks. This is left out of the time.
    state.PauseTiming();
    ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(kBig));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
  ::close(fd);
  fs::remove(p);
}
BENCHMARK(BM_PwriteSparseReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_TransferData1GiB(benchmark::State& state) {
  Prepare();
  Provider& pr = Provider::Get();
  pr.Connect();
  // Puts the shared provider into the mode that only remembers the key. Each benchmark sets the
  // mode itself, as another may have left a different one.
  pr.answer = 0;
  CreateFile(u"big.bin", static_cast<int64_t>(kBig));
  File f = File::Open(In(u"big.bin"), 0, fshare::kAll, fdisp::kOpenExisting);
  std::string chunk(kChunk, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard<std::mutex> lock(pr.mu);
      // Cleared before the hydration starts; otherwise the wait below would pass at once with the
      // key of the previous iteration.
      pr.transfer = 0;
    }
    // Hydration runs on its own thread because this one has to supply the data it asks for.
    std::thread hydrate([&] { HydratePlaceholder(f, 0, -1, 0); });
    TransferKey tk;
    {
      std::unique_lock<std::mutex> lock(pr.mu);
      // The predicate also covers a fetch that arrived before this wait began, whose notification
      // would otherwise be missed.
      pr.cv.wait(lock, [&] { return pr.transfer != 0; });
      tk = pr.transfer;
    }
    // Only the transfer calls are timed; starting the hydration and waiting for its fetch are not.
    state.ResumeTiming();
    OperationInfo oi;
    oi.type = operation_type::kTransferData;
    oi.connection_key = pr.key;
    oi.transfer_key = tk;
    OperationParameters op;
    op.transfer_data.buffer = chunk.data();
    op.transfer_data.length = static_cast<int64_t>(kChunk);
    for (uint64_t off = 0; off < kBig; off += kChunk) {
      op.transfer_data.offset = static_cast<int64_t>(off);
      if (Execute(oi, op) != kOk) std::abort();
    }
    state.PauseTiming();
    // The hydration has to finish before the data is dropped again. Dehydrating makes the next
    // iteration fetch the whole file anew.
    hydrate.join();
    DehydratePlaceholder(f, 0, -1, 0);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_TransferData1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FetchRoundTrip(benchmark::State& state) {
  Prepare();
  Provider& pr = Provider::Get();
  pr.Connect();
  // The file is exactly as long as the answer, so `OnFetch` can complete it within the callback,
  // and no other thread has to deliver data.
  pr.answer = 4096;
  CreateFile(u"small.bin", 4096);
  File f = File::Open(In(u"small.bin"), 0, fshare::kAll, fdisp::kOpenExisting);
  // The timed reads go through this simulated program; `f` serves only to dehydrate the file.
  cfsim::Program reader{{u"C:\\Windows\\reader.exe", 1, 0}};
  std::vector<double> us;
  char buf[16];
  for (auto _ : state) {
    uint32_t got = 0;
    auto t0 = std::chrono::steady_clock::now();
    if (!reader.Read(In(u"small.bin"), 0, buf, 16, &got)) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    // Without this the next read would find the data already present and no fetch would take
    // place.
    DehydratePlaceholder(f, 0, -1, 0);
    state.ResumeTiming();
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}
BENCHMARK(BM_FetchRoundTrip)->UseRealTime()->Iterations(2000);

// One folder of 100 placeholders (identities of 3,736 bytes, as the engine
// gives), each then opened and queried.
int g_batches = 0;  // folders created in the root so far
void CreateAndQueryBatch(std::vector<uint8_t>& info) {
  static const std::string id(3736, 'i');
  int n = g_batches++;
  std::u16string folder = u"batch";
  // Writes the number as four letters in base 26, lowest digit first: 27 gives "bbaa". That is
  // enough for 456,976 different folders.
  for (int k = 0; k < 4; ++k, n /= 26) folder += static_cast<char16_t>(u'a' + n % 26);
  PlaceholderCreateInfo dir;
  dir.relative_file_name = folder.c_str();
  dir.fs_metadata.basic_info.file_attributes = fattr::kDirectory;
  dir.flags = 3;
  CreatePlaceholders(kRoot, &dir, 1, 0, nullptr);
  // Sized up front because the entries point into these strings; growing the vector later could
  // move them and leave the pointers dangling.
  std::vector<std::u16string> names(100);
  std::vector<PlaceholderCreateInfo> entries(100);
  for (int i = 0; i < 100; ++i) {
    names[i] = u"file" + std::u16string(1, u'0' + i / 10) + std::u16string(1, u'0' + i % 10) + u".txt";
    entries[i].relative_file_name = names[i].c_str();
    entries[i].fs_metadata.file_size = 100000;
    entries[i].file_identity = id.data();
    entries[i].file_identity_length = 3736;
    entries[i].flags = kCreateFlagMarkInSync;
  }
  uint32_t done = 0;
  if (Failed(CreatePlaceholders(In(folder), entries.data(), 100, 0, &done)) || done != 100) std::abort();
  for (int i = 0; i < 100; ++i) {
    File f = File::Open(In(folder) + u"\\" + names[i], 0, fshare::kAll, fdisp::kOpenExisting);
    uint32_t got;
    if (GetPlaceholderInfo(f, kPlaceholderInfoStandard, info.data(), static_cast<uint32_t>(info.size()), &got) != kOk)
      std::abort();
  }
}

// Arg: placeholders the root holds before the timed ones (created untimed
// first); each run times 1,000 more, so the rates at 1,000 and 100,000 give
// the cost per placeholder as the root grows.
void BM_CreateAndQuery(benchmark::State& state) {
  Prepare();
  // Room for the identity of 3,736 bytes and the fixed fields before it. The buffer is shared by
  // all queries, so its allocation is not timed.
  std::vector<uint8_t> info(64 + 4096);
  while (g_batches * 100 < state.range(0)) CreateAndQueryBatch(info);
  for (auto _ : state) CreateAndQueryBatch(info);
  state.SetItemsProcessed(state.iterations() * 100);
}
// The smaller size comes first because the root only grows. After the run at 1,000 it holds 2,000
// placeholders, and the next run adds 98,000 untimed ones.
BENCHMARK(BM_CreateAndQuery)->Arg(1000)->Arg(100000)->UseRealTime()->Iterations(10);

// Placeholders created one call each into one folder, as the provider
// makes them while it lists a server folder. Arg: placeholders the folder
// holds before the timed ones (made untimed, in batches of 1,000); each
// run times 500 more, so the rates at 1,000 and 10,000 give the cost of a
// create as the folder grows.
void BM_CreateOneByOneInOneFolder(benchmark::State& state) {
  Prepare();
  static const std::string id(3736, 'i');
  // Gives each run a folder of its own ("flata", then "flatb"), so the second size does not start
  // with the files of the first.
  static int folders = 0;
  std::u16string folder = u"flat" + std::u16string(1, static_cast<char16_t>(u'a' + folders++));
  PlaceholderCreateInfo dir;
  dir.relative_file_name = folder.c_str();
  dir.fs_metadata.basic_info.file_attributes = fattr::kDirectory;
  dir.flags = 3;
  CreatePlaceholders(kRoot, &dir, 1, 0, nullptr);
  int made = 0;
  // The entry points into the caller's `name`, which must therefore outlive the create call.
  // `made` runs on from the untimed to the timed files, so no name repeats.
  auto entry = [&](std::u16string& name) {
    const std::string digits = std::to_string(made++);
    name = u"item" + std::u16string(digits.begin(), digits.end()) + u".txt";
    PlaceholderCreateInfo e;
    e.relative_file_name = name.c_str();
    e.fs_metadata.file_size = 100000;
    e.file_identity = id.data();
    e.file_identity_length = 3736;
    e.flags = kCreateFlagMarkInSync;
    return e;
  };
  while (made < state.range(0)) {
    // The strings are all in place before the first entry points at one. `entries` itself may
    // grow, since that copies only the pointers.
    std::vector<std::u16string> names(1000);
    std::vector<PlaceholderCreateInfo> entries;
    for (auto& n : names) entries.push_back(entry(n));
    uint32_t done = 0;
    if (Failed(CreatePlaceholders(In(folder), entries.data(), 1000, 0, &done)) || done != 1000) std::abort();
  }
  for (auto _ : state) {
    // The folder grows during the measurement too: four iterations of 500 take it from 1,000 to
    // 3,000 files.
    for (int i = 0; i < 500; ++i) {
      std::u16string name;
      PlaceholderCreateInfo e = entry(name);
      if (Failed(CreatePlaceholders(In(folder), &e, 1, 0, nullptr))) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_CreateOneByOneInOneFolder)->Arg(1000)->Arg(10000)->UseRealTime()->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
