// The server listing cache: a whole-tree fill of 10,000 folders and 200,000
// files from the stand-in against the list readers alone over the same
// pages, one folder of 50,000 files, and a find walk over 100,000 cached
// records against the platform's find over 100,000 real files.
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "FindCache.h"
#include "FindFile.h"
#include "LegacyServices.h"
#include "SockMgr.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "bench_machine.h"
#include "bench_standin.h"
#include "plat/file.h"
#include "plat/netmap.h"
#include "testing/drive_server_kit.h"

namespace {

// Sizes: QBX_FIND_BENCH_FOLDERS and QBX_FIND_BENCH_WIDE may make them smaller.
int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : def;
}
const int kFolders = EnvInt("QBX_FIND_BENCH_FOLDERS", 10'000);
constexpr int kFilesEach = 20;
const int kWideFiles = EnvInt("QBX_FIND_BENCH_WIDE", 50'000);


int64_t PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
int64_t StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string head = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(head, 0) == 0) return std::atoll(line.c_str() + head.size());
  return 0;
}

// The resident set now, with the peak reset to it (what the setup freed
// given back first), so that a later VmHWM is the peak of what ran since.
int64_t ResetPeakKiB() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusKiB("VmRSS");
}

// The bytes of an entry's names and values: its texts as held (UTF-16) and
// its numbers at their widths (attributes, three times, size, state bits,
// the extra information's numbers, two flags).
int64_t NamesAndValuesBytes(const SERVER_FIND_DATA& r) {
  const SERVER_FIND_TEXTS& t = r.Texts();
  const size_t units = r.findData.file_name.size() + r.resourceKey.size() + r.updateUser.size() +
                       t.lockUser.size() + t.errorText.size() + t.linkType.size() + t.shareOwnerId.size() +
                       t.text4.size() + t.text5.size();
  constexpr size_t numbers =
      4 + 3 * 8 + 8 + 4 + (sizeof(FILE_EXTRA_INFO) - offsetof(FILE_EXTRA_INFO, fileStateBits)) + 2;
  return static_cast<int64_t>(units * 2 + numbers);
}

// Every listing below `top` (each taken with a hold); their entries' bytes.
int64_t ListingBytes(CHVOFindCache& cache, const FindListing* top, int* holds) {
  int64_t bytes = 0;
  std::vector<const FindListing*> todo{top};
  while (!todo.empty()) {
    const FindListing* l = todo.back();
    todo.pop_back();
    for (const SERVER_FIND_DATA& r : *l) {
      if (r.findData.file_name == u"." || r.findData.file_name == u"..") continue;
      bytes += NamesAndValuesBytes(r);
      const FindListing* sub = nullptr;
      if ((r.findData.attributes & 0x10) && cache.GetList(u"", r.resourceKey, false, &sub) == 0) {
        ++*holds;
        if (sub) todo.push_back(sub);
      }
    }
  }
  return bytes;
}

struct World {
  qbx::drivetest::DriveServer server;
  std::string treeKey, wideKey;
  std::shared_ptr<CSockMgr> mgr;
  bool ok = false;
  World() {
    benchmachine::Prepare();
    if (!server.Start()) return;
    std::string seed = R"({"accounts":[{"userId":"kim","location":11,"tree":[
        {"name":"Tree","generate":{"folders":)" + std::to_string(kFolders) + R"(,"files":)" +
                       std::to_string(kFilesEach) + R"(}},
        {"name":"Wide","generate":{"folders":1,"files":)" + std::to_string(kWideFiles) + R"(}}]}]})";
    auto s = server.Seed(seed);
    if (!s) return;
    Json::Value answer = benchstandin::ParseSeedAnswer(*s);
    treeKey = answer["items"]["kim:/Tree"].asString();
    auto wide = server.KeyOf("kim", "/Wide/d0");
    if (!wide) return;
    wideKey = *wide;
    std::string cookie = answer["accounts"]["kim"]["cookie"].asString();
    benchstandin::PointServerApiAt(server, cookie);
    static stSYNC_LOGIN_INFO login;
    benchstandin::FillLogin(login, cookie);
    mgr = std::make_shared<CSockMgr>(nullptr, 0);
    ok = mgr->Initialize(&login, 0, nullptr) == 1;
  }
  int Requests(const std::string& route) {
    int n = 0;
    for (auto& q : server.Requests()) n += q.route == route;
    return n;
  }
};
World& W() {
  static World w;
  return w;
}

void BM_TreeFill(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  size_t records = 0;
  int64_t before = 0, peak = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.server.ClearRequests();
    if (!before) before = ResetPeakKiB();
    state.ResumeTiming();
    CHVOFindCache cache(w.mgr);
    const FindListing* top = nullptr;
    if (cache.GetList(u"\\. Personal_Root\\Tree", Utf8ToWide(w.treeKey), true, &top) != 0 || !top)
      return state.SkipWithError("fill failed");
    records = top->size();
    state.PauseTiming();
    if (!peak) {
      peak = StatusKiB("VmHWM") - before;
      int holds = 0;
      bytes = ListingBytes(cache, top, &holds);
      while (holds-- > 0) cache.ReleaseHold();
    }
    state.ResumeTiming();
    cache.ReleaseHold();
  }
  // One folder-tree list (pages of 3,000) and one file request per 100 keys
  // (the 10,000 folders and the tree's own).
  int folderPages = w.Requests("cmdGetAllFolder"), fileRequests = w.Requests("cmdGetAllFileList");
  if (folderPages != (kFolders + 2999) / 3000 || fileRequests != (kFolders + 1 + 99) / 100)
    return state.SkipWithError("unexpected request count");
  if (records != static_cast<size_t>(kFolders) + 2) return state.SkipWithError("folders missing");
  state.counters["folder pages"] = folderPages;
  state.counters["file requests"] = fileRequests;
  state.counters["peak RSS MiB"] = static_cast<double>(PeakRssKiB()) / 1024.0;
  // The fill's own peak (above the resident set before it) and the bytes of
  // the entries' names and values, each per 100,000 entries.
  const double per100k = 100'000.0 / static_cast<double>(kFolders * (kFilesEach + 1));
  state.counters["fill peak MiB/100k"] = static_cast<double>(peak) / 1024.0 * per100k;
  state.counters["names+values MiB/100k"] = static_cast<double>(bytes) / 1048576.0 * per100k;
}
BENCHMARK(BM_TreeFill)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// The reference: the same list requests and readers, nothing cached.
void BM_TreeReadersOnly(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  size_t files = 0;
  for (auto _ : state) {
    CSockMgr::ItemList folders, all;
    if (w.mgr->GetTotalFolderList(Utf8ToWide(w.treeKey), u"\\. Personal_Root\\Tree", folders) != 0)
      return state.SkipWithError("folder list failed");
    std::vector<std::u16string> keys{Utf8ToWide(w.treeKey)};
    for (auto& f : folders) {
      keys.push_back(f.resourceKey);
      if (keys.size() == 100) {
        if (w.mgr->GetAllFileList(keys, all, u"") != 0) return state.SkipWithError("file list failed");
        keys.clear();
      }
    }
    if (!keys.empty() && w.mgr->GetAllFileList(keys, all, u"\\. Personal_Root\\Tree") != 0)
      return state.SkipWithError("file list failed");
    files = all.size();
  }
  if (files != static_cast<size_t>(kFolders) * kFilesEach) return state.SkipWithError("files missing");
}
BENCHMARK(BM_TreeReadersOnly)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_OneFolder50000Files(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  size_t records = 0;
  for (auto _ : state) {
    CHVOFindCache cache(w.mgr);
    const FindListing* l = nullptr;
    if (cache.GetList(u"\\. Personal_Root\\Wide\\d0", Utf8ToWide(w.wideKey), false, &l) != 0 || !l)
      return state.SkipWithError("listing failed");
    records = l->size();
    cache.ReleaseHold();
  }
  if (records != static_cast<size_t>(kWideFiles) + 2) return state.SkipWithError("files missing");
  state.counters["peak RSS MiB"] = static_cast<double>(PeakRssKiB()) / 1024.0;
}
BENCHMARK(BM_OneFolder50000Files)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// 100,000 cached records: 5,000 folders of the tree, 20 files each.
void BM_FindWalkCached(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  FIND_FILE_OPTION o;
  o.ownerKey = 77;
  o.kind = kFindServer;
  o.socketManager = w.mgr;
  o.resourceKey = Utf8ToWide(w.treeKey);
  o.fullTree = true;
  SYNC_FIND_DATA r;
  // This walk's first find fills the cache; it stays open so the cache stays.
  HVOFindHandle top = HVOFindFirstFile(u"\\. Personal_Root\\Tree\\*.*", r, o);
  if (top == kInvalidFindHandle) return state.SkipWithError("fill failed");
  std::vector<std::pair<std::u16string, std::u16string>> folders;  // search path, key
  while (HVOFindNextFile(top, r))
    if ((r.findData.attributes & 0x10) && folders.size() < 5000 && r.findData.file_name[0] != u'.')
      folders.emplace_back(u"\\. Personal_Root\\Tree\\" + std::u16string(r.findData.file_name) + u"\\*.*",
                           r.resourceKey);
  int64_t seen = 0;
  for (auto _ : state) {
    seen = 0;
    for (auto& [search, key] : folders) {
      o.resourceKey = key;
      HVOFindHandle h = HVOFindFirstFile(search.c_str(), r, o);
      if (h == kInvalidFindHandle) continue;
      do ++seen;
      while (HVOFindNextFile(h, r));
      HVOFindClose(h);
    }
  }
  HVOFindClose(top);
  if (seen != static_cast<int64_t>(folders.size()) * (kFilesEach + 2)) return state.SkipWithError("records missing");
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(seen * state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FindWalkCached)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The reference: the platform's find over 100,000 real files (100 folders of 1,000).
void BM_FindWalkLocal(benchmark::State& state) {
  World& w = W();
  (void)w;
  static bool made = [] {
    for (int d = 0; d < 100; ++d) {
      std::u16string folder = u"C:\\walk\\d" + Utf8ToWide(std::to_string(d));
      plat::CreateDirectory(u"C:\\walk");
      plat::CreateDirectory(folder);
      for (int f = 0; f < 1000; ++f) {
        FILE* fp = plat::OpenCFile(folder + u"\\f" + Utf8ToWide(std::to_string(f)) + u".txt", u"wb");
        if (!fp) return false;
        std::fclose(fp);
      }
    }
    return true;
  }();
  if (!made) return state.SkipWithError("could not make the files");
  int64_t seen = 0;
  for (auto _ : state) {
    seen = 0;
    for (int d = 0; d < 100; ++d) {
      plat::FindData fd;
      auto h = plat::FindHandle::First(u"C:\\walk\\d" + Utf8ToWide(std::to_string(d)) + u"\\*", &fd);
      if (!h) continue;
      do ++seen;
      while (h.Next(&fd));
    }
  }
  if (seen < 100'000) return state.SkipWithError("files missing");
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(seen * state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FindWalkLocal)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
