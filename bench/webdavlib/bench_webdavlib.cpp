// The REST request layer against the drive service stand-in over HTTPS
// through the connection map.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "../bench_machine.h"
#include "bench_handlers.h"
#include "FileOps.h"
#include "RequestConvert.h"
#include "RequestProcessor.h"
#include "RestRequests.h"
#include "CurlNetWork.h"
#include "TextConvert.h"
#include "plat/netmap.h"
#include "testing/drive_server_kit.h"

namespace {

using namespace restbench;


// Measures listing, upload, ranged download and answer parsing through one RequestProcessor that
// talks to a local server. World starts and seeds that server, maps the API host to it and wires
// the processor; W() shares the result between the benchmarks. Each benchmark checks ok before it
// touches the processor, which stays null when the setup stops early. The download reads a file
// that the upload leaves on the server, so the upload has to run first.
struct World {
  qbx::drivetest::DriveServer server;
  Json::Value seed;
  std::unique_ptr<RequestProcessor> processor;
  std::string docsKey, smallKey, bigKey;
  bool ok = false;

  World() {
    benchmachine::Prepare();
    if (!server.Start()) return;
    // Location 11 matches the u"11" that Root answers for every path. The line break inside the
    // raw string falls between two JSON members, where whitespace is allowed.
    std::string tree = R"({"accounts":[{"userId":"kim","location":11,"quota":100000000000,
        "fileMaxSize":100000000000,"tree":[{"name":"Docs","children":[)";
    // The comma goes before every entry but the first, giving f0.txt to f1999.txt with no trailing
    // comma.
    for (int i = 0; i < 2000; ++i) tree += (i ? "," : "") + std::string("{\"name\":\"f") + std::to_string(i) + ".txt\",\"size\":10}";
    tree += "]},{\"name\":\"Small\",\"children\":[{\"name\":\"a.txt\",\"size\":1},{\"name\":\"b.txt\",\"size\":2}]}]}]}";
    auto s = server.Seed(tree);
    if (!s) return;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    r->parse(s->data(), s->data() + s->size(), &seed, nullptr);
    docsKey = seed["items"]["kim:/Docs"].asString();
    smallKey = seed["items"]["kim:/Small"].asString();
    plat::netmap::InstallTestCa(server.CaPem());
    // Requests keep naming kApiHost on port 443; the mapping leads them to the port the server got
    // on this machine.
    plat::netmap::AddMapping(kApiHost, 443, "127.0.0.1", server.Port());
    auto header = std::make_shared<Header>();
    header->cookie = seed["accounts"]["kim"]["cookie"].asString();
    processor = std::make_unique<RequestProcessor>(std::make_shared<Root>());
    processor->SetNetworkManager(std::make_shared<Net>());
    processor->SetHeaderInfoHandler(header);
    processor->SetUtilHandler(std::make_shared<Util>());
    processor->SetLogHandler(std::make_shared<Log>());
    // Set last, so every early return above leaves it false.
    ok = true;
  }
};

// Built on the first call, so the server is started and seeded once, and files uploaded by one
// benchmark are still there for the next.
World& W() {
  static World w;
  return w;
}

void BM_ListingRequestsKeptConnection(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  // range 0: a two-entry folder; 1: the first 10 entries of a 2,000-entry folder
  stRESOURCE_LIST_PARAM p{Utf8ToWide(state.range(0) ? w.docsKey : w.smallKey), u"", u"", 10};
  const size_t want = state.range(0) ? 10 : 2;
  for (auto _ : state) {
    stRESOURCE_LIST_RESULT res;
    int64_t rc = w.processor->Execute(std::make_shared<ResourceListRequest>(w.processor.get(), &p, 20000), &res, nullptr);
    if (rc != 0 || res.entries.size() != want) return state.SkipWithError("listing failed");
  }
  // kIsRate divides the count by the elapsed time, which UseRealTime makes wall time, so waiting
  // for the server counts.
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListingRequestsKeptConnection)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

constexpr int64_t kBig = 256ll << 20;
// Must divide kBig evenly, because every piece is sent with this full length: 256 MiB in 4 MiB
// pieces makes 64 uploads.
constexpr int32_t kPiece = 4 << 20;

void BM_Upload256MiB(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  std::string piece(kPiece, 'u');
  int round = 0;
  for (auto _ : state) {
    stMOVE_PARAM m;
    m.parentFileId = Utf8ToWide(w.docsKey);
    m.folderPath = u"/Docs";
    // Counts from 0 in each run, so two iterations create big0.bin and big1.bin; the download
    // benchmark looks for big0.bin by name.
    m.fileName = u"big" + Utf8ToWide(std::to_string(round++)) + u".bin";
    m.fileSize = kBig;
    stFILE_ACTION_RESULT check;
    if (w.processor->Execute(std::make_shared<CheckUploadRequest>(w.processor.get(), &m, 20000), &check, nullptr) != 0)
      return state.SkipWithError("check failed");
    // The check's answer says where the pieces go, so it has to come before the first upload.
    m.host = check.uploadHost;
    m.urlPath = check.uploadPath;
    for (int64_t at = 0; at < kBig; at += kPiece) {
      m.offset = at;
      m.partData = reinterpret_cast<const uint8_t*>(piece.data());
      m.partLength = kPiece;
      if (w.processor->Execute(std::make_shared<UploadRequest>(w.processor.get(), &m, 600000), &check, nullptr) != 0)
        return state.SkipWithError("upload failed");
    }
    // A zero return from Execute is not enough here; the recorded error kind must be zero too.
    if (w.processor->GetErrorInfo().GetErrorKind() != 0) return state.SkipWithError("upload answer failed");
    if (w.bigKey.empty()) w.bigKey = WideToUtf8(check.fileId);
  }
  state.SetBytesProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_Upload256MiB)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_RangedDownload256MiB(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  auto key = w.server.KeyOf("kim", "/Docs/big0.bin");
  if (!key) return state.SkipWithError("run the upload benchmark first");
  stRESOURCE_PARAM rp{Utf8ToWide(*key), u""};
  stPROPERTY_RESULT prop;
  // Asked for once, ahead of the timed loop, so the loop measures only the ranged reads from the
  // host and path returned here.
  w.processor->Execute(std::make_shared<GetPropertyRequest>(w.processor.get(), &rp, 20000), &prop, nullptr);
  const int64_t range = state.range(0);
  for (auto _ : state) {
    for (int64_t at = 0; at < kBig; at += range) {
      stMOVE_PARAM m;
      m.host = prop.downloadHost;
      m.urlPath = prop.downloadPath;
      m.offset = at;
      // The end is inclusive: with 4 MiB ranges the first request covers bytes 0 to 4194303 and
      // the next starts at 4194304.
      m.rangeEnd = at + range - 1;
      stDOWNLOAD_RESULT d;
      if (w.processor->Execute(std::make_shared<DownloadRequest>(w.processor.get(), &m, 600000), &d, nullptr) != 0 ||
          d.bodyLength != range)
        return state.SkipWithError("download failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kBig);
}
// Both sizes divide kBig, giving 64 or 8 requests per iteration, so no range runs past the end of
// the file.
BENCHMARK(BM_RangedDownload256MiB)->Arg(4 << 20)->Arg(32 << 20)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_ParseListingPage2000(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  // One real 2,000-entry answer of the stand-in, then parsed again and again.
  stRESOURCE_LIST_PARAM p{Utf8ToWide(w.docsKey), u"", u"", 2000};
  stRESOURCE_LIST_RESULT first;
  w.processor->Execute(std::make_shared<ResourceListRequest>(w.processor.get(), &p, 20000), &first, nullptr);
  // Copied out before the loop, so the timed part parses the same bytes each time and sends no
  // request.
  const std::string body = w.processor->GetResponseBody();
  if (first.entries.size() != 2000) return state.SkipWithError("listing page is not 2000 entries");
  ResourceListRequest reader(w.processor.get(), &p, 20000);
  for (auto _ : state) {
    stRESOURCE_LIST_RESULT res;
    reader.ParseResponse(body.c_str(), static_cast<int32_t>(body.size()), &res);
    // Keeps the compiler from discarding the parse, as nothing else reads the result.
    benchmark::DoNotOptimize(res.entries.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseListingPage2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
