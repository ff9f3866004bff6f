// Small requests per second against the drive service stand-in: every
// benchmark thread keeps one HTTPS connection (libcurl, HTTP/1.1 keep-alive)
// and asks for one item's properties, or one page of a small folder, again
// and again.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <json/json.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>

#include "testing/drive_server_kit.h"

namespace {

struct Shared {
  qbx::drivetest::DriveServer server;
  std::string cookie, fileKey, folderKey;
};

Shared* TheServer() {
  static std::once_flag once;
  static Shared* shared = nullptr;
  std::call_once(once, [] {
    shared = new Shared;
    qbx::drivetest::StartOptions options;
    options.demo = true;
    if (!shared->server.Start(options)) {
      std::fprintf(stderr, "drive server: %s\n", shared->server.LastError().c_str());
      std::exit(1);
    }
    shared->cookie = "Cookie: " + *shared->server.CookieOf("demo");
    shared->fileKey = *shared->server.KeyOf("demo", "/Documents/welcome.txt");
    shared->folderKey = *shared->server.KeyOf("demo", "/Documents");
  });
  return shared;
}

// CPU time (user + system) the server process has used, in microseconds.
double ServerCpuMicros(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t Sink(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

void RunRequests(benchmark::State& state, const std::string& path) {
  Shared* sh = TheServer();
  CURL* e = curl_easy_init();
  std::string url = "https://api.quenbox.example" + path;
  std::string connectTo = "api.quenbox.example:443:127.0.0.1:" + std::to_string(sh->server.Port());
  curl_slist* ct = curl_slist_append(nullptr, connectTo.c_str());
  curl_slist* hs = curl_slist_append(nullptr, sh->cookie.c_str());
  hs = curl_slist_append(hs, "Connection: Keep-Alive");
  std::string body;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, ct);
  curl_easy_setopt(e, CURLOPT_CAINFO, sh->server.CaFile().c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Sink);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  int64_t failures = 0;
  double cpu0 = state.thread_index() == 0 ? ServerCpuMicros(sh->server.Pid()) : 0;
  for (auto _ : state) {
    body.clear();
    long status = 0;
    if (curl_easy_perform(e) != CURLE_OK) ++failures;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) ++failures;
    benchmark::DoNotOptimize(body.data());
  }
  long connects = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  state.counters["failures"] = static_cast<double>(failures);
  if (state.thread_index() == 0) {
    // Server CPU per request over all threads' requests: 1e6 / this is what
    // one core of the server can serve.
    double used = ServerCpuMicros(sh->server.Pid()) - cpu0;
    state.counters["server_cpu_us_per_req"] =
        benchmark::Counter(used / static_cast<double>(state.iterations()) / state.threads());
  }
  state.SetItemsProcessed(state.iterations());
  curl_slist_free_all(hs);
  curl_slist_free_all(ct);
  curl_easy_cleanup(e);
}

void BM_Property(benchmark::State& state) {
  RunRequests(state, "/service/rl/1/file/get?resourceKey=" + TheServer()->fileKey + "&service=drive");
}

void BM_FolderPage(benchmark::State& state) {
  RunRequests(state, "/service/rl/1/sync/resource/list?resourceKey=" + TheServer()->folderKey +
                         "&cursor=&limit=2000&service=drive");
}

}  // namespace

BENCHMARK(BM_Property)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FolderPage)->Threads(4)->UseRealTime()->MinTime(1.0);

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
