// Create, query, update and convert through the provider's operations
// against the plain layer calls they make, in a root that already holds
// 10,000 or 100,000 placeholders (both forms in the same run, the same
// root); and a 4 KiB fetch's round trip through the provider's callbacks
// (engine slot, TransDataToPlaceholder) against a provider of the layer
// alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Callbacks.h"
#include "HybridProviders.h"
#include "Placeholder.h"
#include "plat/cfsim.h"
#include "plat/cloudfiles.h"
#include "plat/file.h"
#include "plat/machine.h"
#include "plat/path.h"
#include "plat/settings.h"
#include "plat/utf.h"

namespace {

namespace fs = std::filesystem;
namespace cf = plat::cf;

// Runs each placeholder operation in two forms, once through CPlaceholder and once as direct cf
// and plat calls, on a sync root that FilledRoot builds once per size and keeps for the whole
// process. The create benchmarks add files to that same root, so whatever runs after them works in
// a directory of more than n entries. The fetch benchmarks use roots of their own, connected on
// first use, and share RoundTrips, so only the callback path behind the read differs. Setup is
// kept in statics because one benchmark function may be entered several times in a process.
fs::path g_machine;
// The plain calls pass this length as the literal 3736, so the two numbers must change together;
// the provider calls take only the pointer.
const std::vector<uint8_t> g_identity(3736, 7);

// Must run before any HostPathOf call that creates directories, because it sets the machine root
// under a fresh temporary directory. Later calls return at once.
void Prepare() {
  static bool done = false;
  if (done) return;
  done = true;
  // Kept in a writable string because mkdtemp replaces the XXXXXX in place.
  std::string tmpl = (fs::temp_directory_path() / "qbx-hybridbench-XXXXXX").string();
  g_machine = ::mkdtemp(tmpl.data());
  plat::SetMachineRoot(g_machine);
  // The handler takes no captures, as atexit needs a plain function, and reaches the directory
  // through g_machine. The error_code overload keeps a failed removal from throwing during exit.
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_machine, ec);
  });
}

std::u16string RootOf(int64_t n) { return u"C:\\Users\\bench\\Root" + plat::Utf8To16(std::to_string(n)); }
std::u16string Name(int64_t i) { return u"f" + plat::Utf8To16(std::to_string(i)) + u".txt"; }

// The entry holds bare pointers into name and g_identity, so both must stay alive until the call
// returns. One entry is passed and no processed count is asked for, which leaves the HResult as
// the only outcome.
cf::HResult PlainCreate(const std::u16string& parent, const std::u16string& name) {
  cf::PlaceholderCreateInfo e;
  e.relative_file_name = name.c_str();
  e.fs_metadata.basic_info.last_write_time = 132000000000000000ull;
  e.fs_metadata.basic_info.change_time = 132000000000000000ull;
  e.fs_metadata.basic_info.file_attributes = plat::fattr::kNormal;
  e.fs_metadata.file_size = 4096;
  e.file_identity = g_identity.data();
  e.file_identity_length = 3736;
  e.flags = cf::kCreateFlagMarkInSync;
  return cf::CreatePlaceholders(parent, &e, 1, 0, nullptr);
}

// A root of `n` placeholders, made once per size.
const std::u16string& FilledRoot(int64_t n) {
  // Map nodes do not move when another size is inserted, so the references handed out earlier stay
  // valid.
  static std::map<int64_t, std::u16string> roots;
  auto it = roots.find(n);
  if (it != roots.end()) return it->second;
  Prepare();
  std::u16string root = RootOf(n);
  fs::create_directories(plat::HostPathOf(root));
  cf::SyncRegistration reg;
  reg.provider_name = u"Bench";
  cf::SyncPolicies pol;
  pol.hydration_primary = cf::kHydrationPolicyFull;
  // The root is registered before it is filled, because Cloud Files takes placeholders only below
  // a registered sync root.
  cf::RegisterSyncRoot(root, reg, pol, cf::kRegisterFlagUpdate);
  // Callers reach this before their timed loop, so the filling is not part of the result. A single
  // failed creation aborts, since a root with gaps would break the lookups by index.
  for (int64_t i = 0; i < n; ++i)
    if (cf::Failed(PlainCreate(root, Name(i)))) std::abort();
  return roots.emplace(n, root).first->second;
}

// Shared by both create benchmarks and both sizes and never reset, so a repeated run in the same
// root does not meet its own earlier names. The p and q prefixes also keep clear of the f names
// from Name.
int64_t g_created = 0;

void BM_CreateProvider(benchmark::State& state) {
  const std::u16string& root = FilledRoot(state.range(0));
  for (auto _ : state) {
    // The name is built inside the timed loop in both forms, so its cost weighs equally on each.
    std::u16string name = u"p" + plat::Utf8To16(std::to_string(g_created++));
    int32_t hr = 0;
    if (!CPlaceholder::CreatePlaceholder(root.c_str(), name.c_str(), g_identity.data(), plat::fattr::kNormal, 1, 2,
                                         132000000000000000ull, 4096, &hr))
      std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CreatePlain(benchmark::State& state) {
  const std::u16string& root = FilledRoot(state.range(0));
  for (auto _ : state) {
    std::u16string name = u"q" + plat::Utf8To16(std::to_string(g_created++));
    if (cf::Failed(PlainCreate(root, name))) std::abort();
    // The provider asks the parent's pin class after each creation.
    benchmark::DoNotOptimize(plat::GetFileAttributes(root));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QueryProvider(benchmark::State& state) {
  const std::u16string& root = FilledRoot(state.range(0));
  int64_t i = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 10,000 or 100,000, so the walk touches each of the n names once
    // before it repeats, out of creation order. With n = 10,000 the first names are f0, f7919,
    // f5838 and f3757.
    std::u16string p = root + u"\\" + Name((i++ * 7919) % state.range(0));
    if (!CPlaceholder::IsPlaceHolder(p.c_str(), true)) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QueryPlain(benchmark::State& state) {
  const std::u16string& root = FilledRoot(state.range(0));
  int64_t i = 0;
  for (auto _ : state) {
    std::u16string p = root + u"\\" + Name((i++ * 7919) % state.range(0));
    plat::File f = plat::File::Open(p, 0, plat::fshare::kRead, plat::fdisp::kOpenExisting);
    cf::AttributeTagInfo tag;
    // A state of 0 means the file is not a placeholder, which cannot be right for a name
    // FilledRoot made, so it aborts like a failed open.
    if (!f || !cf::GetFileAttributeTagInfo(f, &tag) ||
        cf::GetPlaceholderStateFromFileInfo(&tag, cf::kFileAttributeTagInfoClass) == 0)
      std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UpdateProvider(benchmark::State& state) {
  const std::u16string& root = FilledRoot(state.range(0));
  int64_t i = 0;
  // The same two times appear in the plain form, w as last write and c as creation, so both forms
  // store equal values.
  plat::FileTime w = 133000000000000000ull, c = 131000000000000000ull;
  for (auto _ : state) {
    std::u16string p = root + u"\\" + Name((i++ * 7919) % state.range(0));
    int32_t hr = 0;
    if (!CPlaceholder::UpdatePlaceholder(p.c_str(), g_identity.data(), &w, &c, 4096, &hr)) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UpdatePlain(benchmark::State& state) {
  const std::u16string& root = FilledRoot(state.range(0));
  int64_t i = 0;
  for (auto _ : state) {
    std::u16string p = root + u"\\" + Name((i++ * 7919) % state.range(0));
    plat::File f = plat::File::Open(p, 0, plat::fshare::kRead | plat::fshare::kWrite, plat::fdisp::kOpenExisting);
    // The metadata block carries attributes too, so the current ones are read first and written
    // back unchanged.
    plat::FileInformation info;
    if (!f || !f.GetInformation(&info)) std::abort();
    cf::FsMetadata m;
    m.basic_info.creation_time = 131000000000000000ull;
    m.basic_info.last_access_time = m.basic_info.last_write_time = m.basic_info.change_time = 133000000000000000ull;
    m.basic_info.file_attributes = info.attributes;
    m.file_size = 4096;
    int64_t usn = 0;
    if (cf::Failed(cf::UpdatePlaceholder(f, &m, g_identity.data(), 3736, nullptr, 0, 0x102, &usn))) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

// Converting a placeholder: the identity update, then in sync and the pin.
void BM_ConvertProvider(benchmark::State& state) {
  const std::u16string& root = FilledRoot(state.range(0));
  int64_t i = 0;
  for (auto _ : state) {
    std::u16string p = root + u"\\" + Name((i++ * 7919) % state.range(0));
    // The paths come from FilledRoot, so each one is already a placeholder and no ordinary file is
    // converted here.
    CPlaceholder::ConvertToPlaceholder(p.c_str(), g_identity.data(), true, 1);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ConvertPlain(benchmark::State& state) {
  const std::u16string& root = FilledRoot(state.range(0));
  int64_t i = 0;
  for (auto _ : state) {
    std::u16string p = root + u"\\" + Name((i++ * 7919) % state.range(0));
    // Starts at 0, which in Cloud Files asks for no USN match. The update then writes the new USN
    // here, and SetInSyncState receives that value.
    int64_t usn = 0;
    {
      // The inner scope ends this handle's life before the file is opened again for the in-sync
      // and pin steps.
      plat::File f = plat::File::Open(p, 0, plat::fshare::kWrite, plat::fdisp::kOpenExisting);
      cf::AttributeTagInfo tag;
      if (!f || !cf::GetFileAttributeTagInfo(f, &tag)) std::abort();
      // Null metadata leaves size and times alone; only the identity is replaced.
      if (cf::Failed(cf::UpdatePlaceholder(f, nullptr, g_identity.data(), 3736, nullptr, 0, 0, &usn))) std::abort();
    }
    plat::File f = plat::File::Open(p, 0, plat::fshare::kWrite, plat::fdisp::kOpenExisting);
    cf::SetInSyncState(f, cf::kInSync, 0, &usn);
    benchmark::DoNotOptimize(plat::GetFileAttributes(p));
    benchmark::DoNotOptimize(plat::GetFileAttributes(root));
    cf::SetPinState(f, cf::pin::kInherit, 0);
  }
  state.SetItemsProcessed(state.iterations());
}

// Each benchmark runs at both sizes for at least a second of wall time per size.
#define SIZES ->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0)
// Benchmarks run in registration order, so the creations come first and the later ones see a root
// enlarged by p and q files, which they never pick by name.
BENCHMARK(BM_CreateProvider) SIZES;
BENCHMARK(BM_CreatePlain) SIZES;
BENCHMARK(BM_QueryProvider) SIZES;
BENCHMARK(BM_QueryPlain) SIZES;
BENCHMARK(BM_UpdateProvider) SIZES;
BENCHMARK(BM_UpdatePlain) SIZES;
BENCHMARK(BM_ConvertProvider) SIZES;
BENCHMARK(BM_ConvertPlain) SIZES;

// ---- the fetch round trip --------------------------------------------------------

const std::string g_block(4096, 'b');

// The layer alone: the fetch answered in the callback.
void LayerOnFetch(const cf::CallbackInfo* info, const cf::CallbackParameters* p) {
  // The two keys copied from info tie the data to the waiting fetch. The buffer always starts at
  // the head of g_block whatever the offset, which works because the bytes are all alike and a
  // range within the 4096-byte small.bin is never longer than the block.
  cf::OperationInfo oi;
  oi.type = cf::operation_type::kTransferData;
  oi.connection_key = info->connection_key;
  oi.transfer_key = info->transfer_key;
  cf::OperationParameters op;
  op.param_size = 40;
  op.transfer_data.buffer = g_block.data();
  op.transfer_data.offset = p->fetch_data.required_file_offset;
  op.transfer_data.length = p->fetch_data.required_length;
  cf::Execute(oi, op);
}

void RoundTrips(benchmark::State& state, const std::u16string& root) {
  const std::u16string file = root + u"\\small.bin";
  // The result is not tested because each fetch benchmark is registered twice on the same root,
  // and the second pass finds small.bin already there.
  PlainCreate(root, u"small.bin");
  plat::File f = plat::File::Open(file, 0, plat::fshare::kAll, plat::fdisp::kOpenExisting);
  plat::cfsim::Program reader{{u"C:\\Windows\\reader.exe", 1, 0}};
  std::vector<double> us;
  char buf[16];
  for (auto _ : state) {
    uint32_t got = 0;
    // The read is timed by hand as well, so the samples behind p50_us hold neither the dehydration
    // nor the cost of pausing the timer.
    auto t0 = std::chrono::steady_clock::now();
    if (!reader.Read(file, 0, buf, 16, &got)) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    // Length -1 reaches to the end of the file. Without this step the next read would find the
    // data on disk and cause no fetch.
    cf::DehydratePlaceholder(f, 0, -1, 0);
    state.ResumeTiming();
  }
  std::sort(us.begin(), us.end());
  // With 3000 samples this is index 1500, the upper of the two middle values.
  if (!us.empty()) state.counters["p50_us"] = us[us.size() / 2];
}

void BM_FetchRoundTripLayer(benchmark::State& state) {
  Prepare();
  static std::u16string root;
  static cf::ConnectionKey key = 0;
  // A nonzero key marks the root as connected, so the second registration reuses the connection.
  if (!key) {
    root = u"C:\\Users\\bench\\LayerRoot";
    fs::create_directories(plat::HostPathOf(root));
    cf::SyncRegistration reg;
    reg.provider_name = u"Bench";
    cf::SyncPolicies pol;
    pol.hydration_primary = cf::kHydrationPolicyFull;
    cf::RegisterSyncRoot(root, reg, pol, cf::kRegisterFlagUpdate);
    // The kNone entry ends the table, which is passed without a count.
    static const cf::CallbackRegistration table[] = {{cf::callback_type::kFetchData, &LayerOnFetch},
                                                     {cf::callback_type::kNone, nullptr}};
    cf::ConnectSyncRoot(root, table, nullptr, 14, &key);
  }
  RoundTrips(state, root);
}

void BM_FetchRoundTripProvider(benchmark::State& state) {
  Prepare();
  static std::u16string root;
  if (root.empty()) {
    root = u"C:\\Users\\bench\\Tevrin Olbrix Drive";
    fs::create_directories(plat::HostPathOf(root));
    // The fetch handler is set before StartAll, so it is in place when the root begins to take
    // callbacks. It answers with the same block and range as LayerOnFetch.
    hybrid::SetCtrlCallback(
        [](const cf::CallbackInfo* info, const cf::CallbackParameters* p) {
          hybrid::TransDataToPlaceholder(info->connection_key, info->transfer_key, 0, g_block.data(),
                                         p->fetch_data.required_length, p->fetch_data.required_file_offset);
        },
        {}, {}, {}, {}, {}, {});
    CHybridProvidersManager::GetInstance().Add(root);
    CHybridProvidersManager::GetInstance().StartAll();
    // Without a connection key no fetch could reach the handler, so the run stops here instead of
    // timing failed reads.
    if (!CHybridProvidersManager::GetInstance().FindConnectionKey(root)) std::abort();
  }
  RoundTrips(state, root);
}

// The two forms alternate, so drift of the machine during the run shows up as a difference between
// two results of the same form.
BENCHMARK(BM_FetchRoundTripLayer)->UseRealTime()->Iterations(3000);
BENCHMARK(BM_FetchRoundTripProvider)->UseRealTime()->Iterations(3000);
BENCHMARK(BM_FetchRoundTripLayer)->UseRealTime()->Iterations(3000);
BENCHMARK(BM_FetchRoundTripProvider)->UseRealTime()->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
