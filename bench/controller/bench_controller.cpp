// The server API controller against the drive service stand-in over HTTPS
// through the connection map, with the library's own handlers.
//
//   build/bench/bench_controller                         # all
//   build/bench/bench_controller --benchmark_filter=Property
//
// BM_Property/{Processor,Controller}: one REST property request on one kept
// connection, on a bare RequestProcessor with the same handlers and through
// CWebDAVController. BM_LockFileInfo/{Runner,Controller}: the legacy lock
// information through HttpWrapper's runner and through the controller, the
// account database open on both roads.
// BM_PropertyThreads: each thread its own controller.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "../bench_machine.h"
#include "CWebDAVController.h"
#include "HandlerImps.h"
#include "HttpWrapper.h"
#include "LegacyRecords.h"
#include "LegacyServices.h"
#include "RegistryAccess.h"
#include "RestRequests.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "plat/netmap.h"
#include "testing/drive_server_kit.h"

namespace {

constexpr const char* kHosts[] = {"api.quenbox.example", "storage.quenbox.example"};

struct World {
  qbx::drivetest::DriveServer server;
  std::u16string fileKey;
  bool ok = false;

  World() {
    benchmachine::Prepare();
    if (!server.Start()) return;
    auto s = server.Seed(R"({"accounts":[{"userId":"kim","location":11,"tree":[{"name":"Docs","children":[
        {"name":"a.txt","content":"hello world"}]}]}]})");
    if (!s) return;
    Json::Value seed;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    r->parse(s->data(), s->data() + s->size(), &seed, nullptr);
    fileKey = Utf8ToWide(seed["items"]["kim:/Docs/a.txt"].asString());
    plat::netmap::InstallTestCa(server.CaPem());
    for (const char* h : kHosts) plat::netmap::AddMapping(h, 443, "127.0.0.1", server.Port());
    WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", u"kim", 1,
                        plat::reg::kAllAccess);
    SetResourceLocation(u"11");
    SetStorageHostName(u"storage.quenbox.example");
    SetCookie(Utf8ToWide(seed["accounts"]["kim"]["cookie"].asString()));
    ok = true;
  }
};

World& W() {
  static World w;
  return w;
}

void Rate(benchmark::State& state) {
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Property(benchmark::State& state, bool controller) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  stRESOURCE_PARAM p{w.fileKey, u"/Docs/a.txt"};  // with its path, as the engine asks
  stWEBDAV_ERROR_INFO err;
  if (controller) {
    CWebDAVController c;
    for (auto _ : state) {
      stPROPERTY_RESULT r;
      if (c.RequestProperty(&p, &r, &err, 20000) != 0 || c.GetLastErrorKind() != 0)
        return state.SkipWithError("property failed");
    }
  } else {
    // A processor set up as the REST controller sets up its own, without the controller.
    RequestProcessor processor(std::make_shared<RootCathiListHandlerImp>());
    processor.SetNetworkManager(std::make_shared<NetworkMangerImp>());
    processor.SetHeaderInfoHandler(std::make_shared<HeaderInfoHandlerImp>());
    processor.SetLogHandler(std::make_shared<LogHandlerImp>());
    processor.SetUtilHandler(std::make_shared<UtilHandlerImp>());
    for (auto _ : state) {
      stPROPERTY_RESULT r;
      if (processor.Execute(std::make_shared<GetPropertyRequest>(&processor, &p, 20000), &r, &err) != 0 ||
          processor.GetErrorInfo().GetErrorKind() != 0)
        return state.SkipWithError("property failed");
    }
  }
  Rate(state);
}
BENCHMARK_CAPTURE(BM_Property, Processor, false)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_Property, Controller, true)->UseRealTime()->MinTime(3.0);

void BM_LockFileInfo(benchmark::State& state, bool controller) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  stLEGACY_KEY_PARAM p{w.fileKey, u""};
  stWEBDAV_ERROR_INFO err;
  // One exchange before the timed ones: the process's first pays its TLS
  // library's set-up and the trust store's first read.
  if (controller) {
    CWebDAVController c;
    stLOCK_INFO_RESULT first;
    if (c.RequestLockFileInfo(&p, &first, &err, 20000) != 0) return state.SkipWithError("lock info failed");
    for (auto _ : state) {
      stLOCK_INFO_RESULT r;
      if (c.RequestLockFileInfo(&p, &r, &err, 20000) != 0) return state.SkipWithError("lock info failed");
    }
  } else {
    // The process's database open, as the controller's handlers hold it
    // open (and as in the sync program): the command looks its root up there
    // on either road.
    CSyncLogInfo database;
    OpenAccountDatabaseUnlessOpen(database);
    if (!database.IsOpen()) return state.SkipWithError("no database");
    HttpWrapper runner;
    stLOCK_INFO_RESULT first;
    if (runner.RunLockFileInfo(&p, &first, &err, 20000) != 0) return state.SkipWithError("lock info failed");
    for (auto _ : state) {
      stLOCK_INFO_RESULT r;
      if (runner.RunLockFileInfo(&p, &r, &err, 20000) != 0) return state.SkipWithError("lock info failed");
    }
  }
  Rate(state);
}
BENCHMARK_CAPTURE(BM_LockFileInfo, Runner, false)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_LockFileInfo, Controller, true)->UseRealTime()->MinTime(3.0);

void BM_PropertyThreads(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  stRESOURCE_PARAM p{w.fileKey, u"/Docs/a.txt"};  // with its path, as the engine asks
  stWEBDAV_ERROR_INFO err;
  CWebDAVController c;  // this thread's own
  for (auto _ : state) {
    stPROPERTY_RESULT r;
    if (c.RequestProperty(&p, &r, &err, 20000) != 0 || c.GetLastErrorKind() != 0)
      return state.SkipWithError("property failed");
  }
  Rate(state);
}
BENCHMARK(BM_PropertyThreads)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
