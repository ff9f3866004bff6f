// CHttpRead requests per second on one kept connection to a local nginx
// (HTTPS, HTTP/2).
#include <benchmark/benchmark.h>

#include "../bench_machine.h"
#include "HttpRead.h"
#include "plat/netmap.h"
#include "testpeers.h"

namespace {

qbx::testpeers::Nginx* g_nginx = nullptr;

void StartServer(const benchmark::State&) {
  if (g_nginx) return;
  auto ca = qbx::testpeers::MakeTestCa(benchmachine::g_root / "pki");
  auto cert = qbx::testpeers::MakeServerCert(ca, {"api.olbrixdrive.com"});
  plat::netmap::InstallTestCa(ca.certPem);
  g_nginx = new qbx::testpeers::Nginx;
  qbx::testpeers::Nginx::Options o;
  o.cert = cert;
  o.locations = "location = /small { return 200 \"ok\"; }";
  if (!g_nginx->Start(o)) std::abort();
  plat::netmap::AddMapping("api.olbrixdrive.com", 443, "127.0.0.1", g_nginx->Port());
}

void BM_KeptConnection(benchmark::State& state) {
  CHttpRead h;
  h.SetKeepConnection(true);
  for (auto _ : state) {
    h.Connect(nullptr, u"api.olbrixdrive.com", 443);
    h.SetRequestPath("/small");
    if (!h.SendRequest(2, nullptr, true) || h.GetStatusCode() != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeptConnection)->Setup(StartServer)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmachine::Prepare();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_nginx;
  return 0;
}
