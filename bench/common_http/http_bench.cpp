// CHttpRead requests per second on one kept connection to a local nginx
// (HTTPS, HTTP/2), beside libcurl's own loop of the same request on one
// easy handle (the bound).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "../bench_machine.h"
#include "HttpRead.h"
#include "plat/netmap.h"
#include "testpeers.h"

namespace {

// Compares two clients fetching the same tiny response from one local server, which both
// benchmarks share through this pointer. StartServer creates it on first use, and main deletes it
// after the last run. Prepare has to come first, because the certificates are written below the
// root it creates.
qbx::testpeers::Nginx* g_nginx = nullptr;

void StartServer(const benchmark::State&) {
  // The library calls a Setup hook before every run, including the trial runs that settle the
  // iteration count, so later calls must keep the server already started.
  if (g_nginx) return;
  auto ca = qbx::testpeers::MakeTestCa(benchmachine::g_root / "pki");
  auto cert = qbx::testpeers::MakeServerCert(ca, {"api.olbrixdrive.com"});
  plat::netmap::InstallTestCa(ca.certPem);
  g_nginx = new qbx::testpeers::Nginx;
  qbx::testpeers::Nginx::Options o;
  o.cert = cert;
  o.locations = "location = /small { return 200 \"ok\"; }";
  if (!g_nginx->Start(o)) std::abort();
  // Only the connection target changes: clients still ask for the host name, which is the name the
  // certificate was made for.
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

size_t Collect(char* ptr, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(ptr, size * count);
  // libcurl fails the transfer if the callback returns anything but the byte count it was given,
  // here 2 for "ok".
  return size * count;
}

void BM_CurlLoop(benchmark::State& state) {
  CURL* h = curl_easy_init();
  curl_slist* connectTo = nullptr;
  for (auto& l : plat::netmap::ConnectToLines()) connectTo = curl_slist_append(connectTo, l.c_str());
  std::string ca = plat::netmap::CaBundlePath();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, "https://api.olbrixdrive.com/small");
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_0));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    long code = 0;
    if (curl_easy_perform(h) != CURLE_OK || curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK ||
        code != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
  // The handle goes first because libcurl does not copy the connect-to list; it must stay valid
  // while the handle may use it.
  curl_easy_cleanup(h);
  curl_slist_free_all(connectTo);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CurlLoop)->Setup(StartServer)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmachine::Prepare();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_nginx;
  return 0;
}
