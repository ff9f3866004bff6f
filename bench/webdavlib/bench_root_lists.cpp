// The root-list caches and the paged folder listing over the controller.
//
// BM_RootLocationLookup: GetRootResourceLocation hits over shared and group
// roots (two shared for one group) at random positions, as the caches grow;
// the goal is 500,000 lookups/s or more on one thread. Every path is served,
// so no lookup refills a cache from a server.
//
// BM_CmGetResourceList against BM_BareResourceListPaging: a 10,000-entry
// folder (five pages of 2,000) from the drive service stand-in over HTTPS,
// once through the controller with the conversion into server file items
// and once as the bare ResourceListRequest over the same pages, in the same
// run; the goal is that the conversion adds less than 15%.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <fstream>
#include <list>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../bench_machine.h"
#include "bench_handlers.h"
#include "CWebDAVController.h"
#include "CurlNetWork.h"
#include "FileOperations.h"
#include "FileOps.h"
#include "LegacyServices.h"
#include "RequestConvert.h"
#include "RequestProcessor.h"
#include "RestRequests.h"
#include "RootListCathe.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "plat/netmap.h"
#include "testing/drive_server_kit.h"
#include "webdavlib_testing.h"

namespace {

using namespace restbench;

// ---- the cache lookup -------------------------------------------------------------------------

struct Lookups {
  std::vector<std::u16string> paths;  // lower case, every one served
  std::vector<int32_t> want;
};

// Fills the registry's shared and group caches with `roots` roots in a
// shuffled order and returns 4096 paths under random roots.
Lookups FillCaches(int roots) {
  ResetRootListCatheRegistryForTest();
  RootListCatheRegistry& r = GetRootListCatheRegistry();
  std::mt19937 rng(20261217);
  const int shared = roots * 2 / 3, group = roots - shared;
  std::vector<SharingOwnerFolderInfo> s(shared);
  for (int i = 0; i < shared; ++i) {
    s[i].name = u"Share" + Utf8ToWide(std::to_string(i));  // "Share1" is the start of "Share10"
    s[i].resourceLocation = 1000 + i;
  }
  std::vector<stGROUP_ROOT_INFO> g(group);
  for (int i = 0; i < group; ++i) {
    g[i].name = u"Team " + Utf8ToWide(std::to_string(i));
    g[i].resourceLocation = 5000 + i;
  }
  std::shuffle(s.begin(), s.end(), rng);
  std::shuffle(g.begin(), g.end(), rng);
  Lookups out;
  std::uniform_int_distribution<int> pick(0, roots - 1);
  for (int n = 0; n < 4096; ++n) {
    int i = pick(rng);
    if (i < shared) {
      out.paths.push_back(u"c:\\users\\kim\\quenbox\\. shared_folder\\share" + Utf8ToWide(std::to_string(i)) +
                          u"\\reports\\2026\\q4.xlsx");
      out.want.push_back(1000 + i);
    } else {
      out.paths.push_back(u"c:\\users\\kim\\quenbox\\. group_root\\team " + Utf8ToWide(std::to_string(i - shared)) +
                          u"\\minutes.docx");
      out.want.push_back(5000 + i - shared);
    }
  }
  SharedRootCathe(r).SetEntries(std::move(s));
  GroupRootCathe(r).SetEntries(std::move(g));
  return out;
}

Lookups g_lookups;

void BM_RootLocationLookup(benchmark::State& state) {
  if (state.thread_index() == 0) {
    benchmachine::Prepare();
    g_lookups = FillCaches(static_cast<int>(state.range(0)));
  }
  // Threads start the loop together: the fill above is done before any lookup.
  RootListCatheRegistry* r = nullptr;
  size_t at = static_cast<size_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    if (!r) r = &GetRootListCatheRegistry();
    const size_t i = at++ & 4095;
    if (GetRootResourceLocation(*r, g_lookups.paths[i]) != g_lookups.want[i])
      return state.SkipWithError("a lookup answered another root");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RootLocationLookup)->ArgName("roots")->Arg(30)->Arg(300)->Arg(3000)->Threads(1)->Threads(8)->UseRealTime();

// ---- the paged listing -------------------------------------------------------------------------

constexpr const char* kAclHost = "acl.quenbox.example";
constexpr const char* kStorageHost = "storage.quenbox.example";
// The listed folders by entry count: "Big" of 10,000 (five full pages) and
// "Small" of 100 (one short page, an answer below 64 KiB).
constexpr int kEntries = 10000;
constexpr int kSmallEntries = 100;


Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  r->parse(text.data(), text.data() + text.size(), &v, nullptr);
  return v;
}

struct World {
  qbx::drivetest::DriveServer server;
  std::unique_ptr<RequestProcessor> processor;
  std::u16string bigKey, smallKey;
  std::string error;
  std::u16string KeyOf(int64_t entries) const { return entries == kEntries ? bigKey : smallKey; }
  const char16_t* PathOf(int64_t entries) const { return entries == kEntries ? u"/Big" : u"/Small"; }

  World() {
    benchmachine::Prepare();
    if (!server.Start()) {
      error = "stand-in did not start";
      return;
    }
    // Seeded in slices (the answer names every seeded item); a folder seeded
    // again gains children.
    std::string cookie;
    auto seedSlice = [&](const std::string& folder, int from, int to) -> std::u16string {
      std::string tree = R"({"accounts":[{"userId":"kim","location":11,"tree":[{"name":")" + folder +
                         R"(","children":[)";
      for (int i = from; i < to; ++i)
        tree += (i > from ? "," : "") + std::string("{\"name\":\"file") + std::to_string(i) + ".txt\",\"size\":10}";
      tree += "]}]}]}";
      auto s = server.Seed(tree);
      if (!s) {
        error = "seeding failed: " + server.LastError();
        return {};
      }
      Json::Value seed = Parse(*s);
      cookie = seed["accounts"]["kim"]["cookie"].asString();
      return Utf8ToWide(seed["items"]["kim:/" + folder].asString());
    };
    smallKey = seedSlice("Small", 0, kSmallEntries);
    for (int from = 0; from < kEntries && error.empty(); from += 500) bigKey = seedSlice("Big", from, from + 500);
    if (!error.empty()) return;
    plat::netmap::InstallTestCa(server.CaPem());
    for (const char* h : {kApiHost, kAclHost, kStorageHost}) plat::netmap::AddMapping(h, 443, "127.0.0.1", server.Port());
    SetStorageHostName(Utf8ToWide(std::string(kStorageHost)));
    SetResourceLocation(u"11");
    CWebDAVController::SetCookie(Utf8ToWide(cookie));
    auto header = std::make_shared<Header>();
    header->cookie = cookie;
    processor = std::make_unique<RequestProcessor>(std::make_shared<Root>());
    processor->SetNetworkManager(std::make_shared<Net>());
    processor->SetHeaderInfoHandler(header);
    processor->SetUtilHandler(std::make_shared<Util>());
    processor->SetLogHandler(std::make_shared<Log>());
  }
};

World& W() {
  static World w;
  return w;
}

void BM_BareResourceListPaging(benchmark::State& state) {
  World& w = W();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const int64_t want = state.range(0);
  for (auto _ : state) {
    stRESOURCE_LIST_PARAM p{w.KeyOf(want), w.PathOf(want), u"", kResourceListLimit};
    size_t got = 0;
    for (;;) {
      stRESOURCE_LIST_RESULT res;
      if (w.processor->Execute(std::make_shared<ResourceListRequest>(w.processor.get(), &p, kFileOperationTimeoutMs),
                               &res, nullptr) != 0) {
        const RequestErrorInfo& e = w.processor->GetErrorInfo();
        const std::string why = "a page failed: socket " + std::to_string(e.GetSocketError()) + " (" +
                                e.GetSocketErrorName() + "), HTTP " + std::to_string(e.GetHttpStatus()) +
                                ", after " + std::to_string(got) + " entries, " +
                                std::to_string(w.processor->GetResponseBody().size()) + " body bytes";
        return state.SkipWithError(why.c_str());
      }
      got += res.entries.size();
      if (res.entries.size() < static_cast<size_t>(kResourceListLimit) || res.nextCursor.empty()) break;
      p.cursor = res.nextCursor;
    }
    if (got != static_cast<size_t>(want)) return state.SkipWithError("the listing is short");
  }
  state.SetItemsProcessed(state.iterations() * want);
}
BENCHMARK(BM_BareResourceListPaging)->ArgName("entries")->Arg(kSmallEntries)->Arg(kEntries)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kMillisecond);

void BM_CmGetResourceList(benchmark::State& state) {
  World& w = W();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const int64_t want = state.range(0);
  CWebDAVController controller;
  for (auto _ : state) {
    std::list<stSERVER_FILE_ITEM> items;
    if (const int32_t rc = CmGetResourceList(&controller, items, w.KeyOf(want), w.PathOf(want)); rc != 0) {
      const stLAST_ERROR_INFO e = controller.GetLastErrorInfo();
      const std::string why = "listing failed: " + std::to_string(rc) + ", socket " + std::to_string(e.socketError) +
                              ", HTTP " + std::to_string(e.httpStatus) + ", after " + std::to_string(items.size()) +
                              " entries";
      return state.SkipWithError(why.c_str());
    }
    if (items.size() != static_cast<size_t>(want)) return state.SkipWithError("the listing is short");
  }
  state.SetItemsProcessed(state.iterations() * want);
}
BENCHMARK(BM_CmGetResourceList)->ArgName("entries")->Arg(kSmallEntries)->Arg(kEntries)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
