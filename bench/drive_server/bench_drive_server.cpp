// The drive service stand-in against nginx on the same cores, over kept-alive
// HTTPS on loopback:
//   BM_Rate/<kind>/<connections>  requests per second (h2load, HTTP/1.1), the
//                                 stand-in and nginx serving a static file of
//                                 the same size, and their ratio;
//   BM_RateH2/<kind>/<connections> the same over HTTP/2 (one stream at a time
//                                 per connection, as over HTTP/1.1);
//   BM_Transfer/<up|down>          one large file through libcurl, the stand-in
//                                 against nginx (PUT by its DAV module / GET);
//   BM_ManyTransfers/<up|down>     64 connections at once: the stand-in's peak
//                                 resident memory;
//   BM_IdleConnections             1,000 kept TLS connections: the stand-in's
//                                 threads and memory before and after.
// The servers run on the cores of QBX_BENCH_SERVER_CPUS (default 0-3), the
// load generators on QBX_BENCH_LOAD_CPUS (default 4-7); QBX_BENCH_BIG_MIB
// (default 1024) is the size of the large file, QBX_BENCH_MANY_DOWN_MIB (default
// the large file's) how much of it each of the 64 downloads takes,
// QBX_BENCH_MANY_UP_MIB (default 64) the size of each of the 64 uploads. Every
// figure carries the load average seen when it was taken.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <json/json.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/drive_server_kit.h"
#include "testpeers.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A variable set to nothing counts as unset, so the fallback applies in both cases.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Takes a comma-separated list of single cores and inclusive ranges: "0-3,6" sets cores 0, 1, 2, 3
// and 6. A reversed range such as "3-0" adds nothing, because the loop below does not run.
cpu_set_t ParseCpus(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ',')) {
    size_t dash = part.find('-');
    // atoi stops at the dash, so for "0-3" this reads 0 and the next line reads the 3 after the
    // dash.
    int a = std::atoi(part.c_str());
    int b = dash == std::string::npos ? a : std::atoi(part.c_str() + dash + 1);
    for (int c = a; c <= b; ++c) CPU_SET(c, &set);
  }
  return set;
}

// Every thread of `pid` and of its descendants onto `cpus`.
void PinTree(int pid, const cpu_set_t& cpus) {
  std::error_code ec;
  fs::path task = "/proc/" + std::to_string(pid) + "/task";
  // With the error code passed in, a process that has already gone opens as an empty range instead
  // of throwing.
  for (auto& t : fs::directory_iterator(task, ec)) {
    // Linux keeps affinity per thread, so each thread id under task is set on its own. Threads and
    // children started later inherit the mask of their creator.
    sched_setaffinity(std::atoi(t.path().filename().c_str()), sizeof cpus, &cpus);
    // This file lists the child pids of one thread, separated by spaces, so every thread's list
    // has to be read to reach the whole tree.
    std::ifstream children(t.path() / "children");
    int child;
    while (children >> child) PinTree(child, cpus);
  }
}

// Returns the number after "field:" in the status file, or -1 when the file cannot be read or has
// no such field. strtol skips the blanks and stops at the unit, so "VmRSS:  20480 kB" gives 20480.
// It serves for "Threads" too, where the result is a plain count and not kilobytes.
long ProcStatusKb(int pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// The one-minute load average; it stays 0 if the system cannot supply it.
double Load1() {
  double l[1] = {0};
  getloadavg(l, 1);
  return l[0];
}

struct World {
  qbx::drivetest::DriveServer server;
  qbx::testpeers::Nginx nginx;
  fs::path dir, www;
  // The cookie is a complete header line, ready for curl, for h2load's -H and for a hand-written
  // request. cpusLoad stays text because taskset takes the same list syntax.
  std::string cookie, cpusServer, cpusLoad;
  int serverCores = 4;
  std::map<std::string, std::string> standinPath;  // kind -> path and query on the stand-in
  std::string bigFile;                               // the large file on disk
  // In bytes, and a whole number of MiB, which EnsureBigFile relies on to write exactly this many.
  uint64_t bigSize = 0;
  // Set by StandinUploadUrl when it is asked for "big.bin". The download benchmarks take an empty
  // key as the sign that they must upload the file first.
  std::string bigKey;                                // its key on the stand-in, once uploaded
  std::string uploadFolder;
};

// atexit accepts only a plain function, which cannot capture the pointer, so the exit handler
// finds the World here.
World* g_world = nullptr;

World* TheWorld() {
  static World* w = [] {
    auto* w = new World;
    // Set before the handler is registered and before any step that can exit, so a half-finished
    // setup is cleaned up too.
    g_world = w;
    // The servers stop and the files go when the program ends.
    std::atexit([] {
      // The path is copied out because delete destroys the World that holds it. The delete comes
      // before the removal so that the files are not taken from under running servers.
      fs::path dir = g_world->dir;
      delete g_world;
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
    w->cpusServer = Env("QBX_BENCH_SERVER_CPUS", "0-3");
    w->cpusLoad = Env("QBX_BENCH_LOAD_CPUS", "4-7");
    cpu_set_t server = ParseCpus(w->cpusServer), load = ParseCpus(w->cpusLoad);
    w->serverCores = CPU_COUNT(&server);
    // This process (libcurl, the TLS clients) and its h2load children run on the load cores.
    sched_setaffinity(0, sizeof load, &load);
    // mkdtemp writes the final name over the X's, so it needs this string's own writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "qbx-bench-drive-XXXXXX").string();
    w->dir = ::mkdtemp(tmpl.data());
    w->www = w->dir / "www";
    // "up" is where nginx stores PUT bodies, through the /up/ location configured below.
    fs::create_directories(w->www / "up");

    // A 10-entry folder, a 2,000-entry folder, a folder for uploads.
    Json::Value seed;
    Json::Value acc;
    acc["userId"] = "bench";
    acc["location"] = 1;
    // 2^42 and 2^40 do not fit in an int, so the shifts start from a long long and the JSON type
    // is named explicitly.
    acc["quota"] = Json::Int64(1ll << 42);
    acc["fileMaxSize"] = Json::Int64(1ll << 40);
    Json::Value ten, big, up;
    ten["name"] = "Ten";
    big["name"] = "Big";
    up["name"] = "Up";
    // An explicit empty array, so that this folder also has a "children" list like the two others.
    up["children"] = Json::arrayValue;
    for (int i = 0; i < 10; ++i) {
      Json::Value f;
      // Names run from report-1000.txt to report-1009.txt; the first is looked up by path below,
      // so the two must change together.
      f["name"] = "report-" + std::to_string(1000 + i) + ".txt";
      f["content"] = "x";
      ten["children"].append(f);
    }
    for (int i = 0; i < 2000; ++i) {
      Json::Value f;
      // Starting at 10000 keeps all 2,000 numbers five digits long (10000 to 11999), so sorting by
      // name equals sorting by number.
      f["name"] = "report-" + std::to_string(10000 + i) + ".txt";
      f["content"] = "x";
      big["children"].append(f);
    }
    acc["tree"].append(ten);
    acc["tree"].append(big);
    acc["tree"].append(up);
    seed["accounts"].append(acc);
    Json::StreamWriterBuilder wb;
    wb["indentation"] = "";
    qbx::drivetest::StartOptions o;
    o.seedJson = Json::writeString(wb, seed);
    // 8 << 30 is 8,589,934,592, so a QBX_BENCH_BIG_MIB above 8192 would make a large file bigger
    // than the limit passed here.
    o.extraArgs = {"--threads", std::to_string(w->serverCores), "--body-limit", std::to_string(8ull << 30),
                   "--http2"};
    o.dataDir = w->dir / "data";
    if (!w->server.Start(o)) {
      std::fprintf(stderr, "drive server: %s\n", w->server.LastError().c_str());
      std::exit(1);
    }
    // This process has moved itself to the load cores and its children inherit that, so the server
    // has to be moved explicitly.
    PinTree(w->server.Pid(), server);
    // The lookups from here on dereference their results directly, so the account id and paths
    // must match the seed above.
    w->cookie = "Cookie: " + *w->server.CookieOf("bench");
    std::string tenKey = *w->server.KeyOf("bench", "/Ten");
    std::string bigKey = *w->server.KeyOf("bench", "/Big");
    w->uploadFolder = *w->server.KeyOf("bench", "/Up");
    std::string fileKey = *w->server.KeyOf("bench", "/Ten/report-1000.txt");
    w->standinPath["property"] = "/service/rl/1/file/get?resourceKey=" + fileKey + "&service=drive";
    // The limit of 2000 is far above the folder's ten entries; the next request asks for just 10
    // out of 2,000, so the two differ mainly in the size of the folder behind the page.
    w->standinPath["list10"] =
        "/service/rl/1/sync/resource/list?resourceKey=" + tenKey + "&cursor=&limit=2000&service=drive";
    w->standinPath["page10of2000"] =
        "/service/rl/1/sync/resource/list?resourceKey=" + bigKey + "&cursor=&limit=10&service=drive";
    // nginx serves files of the same sizes as the stand-in's answers.
    for (const auto& [kind, path] : w->standinPath) {
      // One real request per kind proves that the path works and gives the answer's size.
      auto a = w->server.Call("GET", path, {w->cookie});
      if (a.status != 200) {
        std::fprintf(stderr, "%s answered %ld\n", kind.c_str(), a.status);
        std::exit(1);
      }
      // Only the length has to match, so the body is filler. Rate builds nginx's URL from the same
      // kind, as "/<kind>.json".
      std::ofstream(w->www / (kind + ".json")) << std::string(a.body.size(), 'j');
      std::fprintf(stderr, "%s: %zu bytes\n", kind.c_str(), a.body.size());
    }
    // MiB to bytes: 1024 << 20 is 1,073,741,824. The file itself is not written until
    // EnsureBigFile is called.
    w->bigSize = std::stoull(Env("QBX_BENCH_BIG_MIB", "1024")) << 20;
    w->bigFile = (w->dir / "big.bin").string();
    qbx::testpeers::Nginx::Options no;
    // Both servers use the same certificate and key, so the handshake work is comparable and Easy
    // can name one CA file for both.
    no.cert = {w->server.Certificates().serverCert, w->server.Certificates().serverKey};
    no.docRoot = w->www;
    no.http2 = true;  // offered by ALPN; the HTTP/1.1 runs ask for http/1.1 only
    no.workers = w->serverCores;
    no.workerConnections = 4096;
    // A size of 0 turns off nginx's limit on request bodies, which is 1 MB by default and would
    // refuse the large PUT.
    no.httpExtra = "  client_max_body_size 0;\n  sendfile on;\n";
    no.locations = "    location /up/ { dav_methods PUT; create_full_put_path on; }\n";
    if (!w->nginx.Start(no)) {
      std::fprintf(stderr, "nginx did not start\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its workers
    // PinTree sees only the processes that exist when it runs, hence the wait before it.
    PinTree(w->nginx.Pid(), server);
    return w;
  }();
  return w;
}

// ---------------------------------------------------------------- request rates

struct LoadResult {
  // Stays 0 when no rate could be read, which the ratio in Rate checks for.
  double rps = 0;
  long ok = 0, failed = 0;
};

// One h2load run of `requests` requests (count-based: its timed mode can wait
// for ever for a client that did not connect).
LoadResult H2loadOnce(const World& w, const std::string& url, int connections, long requests, bool withCookie,
                      bool h2) {
  // h2load does not accept more threads than connections: 1 connection gets 1 thread, 64 get 4.
  int threads = std::min(connections, 4);
  // -m 1 keeps HTTP/2 to one stream per connection, and --h1 forces HTTP/1.1 although both servers
  // are set up for HTTP/2 too. A typical command starts "taskset -c 4-7 h2load --h1 -c 64 -t 4 -n
  // 2000".
  std::string cmd = "taskset -c " + w.cpusLoad + (h2 ? " h2load -m 1" : " h2load --h1") + " -c " +
                    std::to_string(connections) + " -t " + std::to_string(threads) + " -n " + std::to_string(requests);
  if (withCookie) cmd += " -H '" + w.cookie + "'";
  // The quotes keep the shell from acting on the ? and & in the URL. Error output is merged in so
  // that it shows up in the message printed below.
  cmd += " '" + url + "' 2>&1";
  LoadResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  std::smatch m;
  // From "finished in 4.02s, 25000.50 req/s" this takes 25000.5; the optional m also accepts times
  // in milliseconds. A line that does not match leaves its field at 0.
  if (std::regex_search(out, m, std::regex(R"(finished in [0-9.]+m?s, ([0-9.]+) req/s)"))) r.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(status codes: ([0-9]+) 2xx)"))) r.ok = std::stol(m[1]);
  if (std::regex_search(out, m, std::regex(R"(requests: [0-9]+ total, [0-9]+ started, [0-9]+ done, [0-9]+ succeeded, ([0-9]+) failed)")))
    r.failed = std::stol(m[1]);
  if (r.rps == 0) std::fprintf(stderr, "h2load said:\n%s\n", out.c_str());
  return r;
}

// A short run to learn the rate, then one of about four seconds.
LoadResult H2load(const World& w, const std::string& url, int connections, bool withCookie, bool h2) {
  // 64 connections would give 1,280, so the floor of 2,000 applies; 256 give 5,120.
  long first = std::max<long>(2000, 20L * connections);
  LoadResult probe = H2loadOnce(w, url, connections, first, withCookie, h2);
  // A probe at 30,000 requests per second leads to 120,000 requests. If the probe failed, its rate
  // is 0 and the first count is used again.
  long requests = std::max<long>(first, static_cast<long>(probe.rps * 4));
  return H2loadOnce(w, url, connections, requests, withCookie, h2);
}

void Rate(benchmark::State& state, const std::string& kind, bool h2) {
  World* w = TheWorld();
  int conns = static_cast<int>(state.range(0));
  LoadResult standin, nginx;
  double load = 0;
  for (auto _ : state) {
    load = Load1();
    standin =
        H2load(*w, "https://127.0.0.1:" + std::to_string(w->server.Port()) + w->standinPath[kind], conns, true, h2);
    nginx = H2load(*w, "https://127.0.0.1:" + std::to_string(w->nginx.Port()) + "/" + kind + ".json", conns, false, h2);
  }
  state.counters["standin_rps"] = standin.rps;
  state.counters["nginx_rps"] = nginx.rps;
  state.counters["ratio"] = nginx.rps > 0 ? standin.rps / nginx.rps : 0;
  state.counters["standin_failed"] = static_cast<double>(standin.failed);
  state.counters["load1"] = load;
}

void BM_Rate(benchmark::State& state, const std::string& kind) { Rate(state, kind, false); }
void BM_RateH2(benchmark::State& state, const std::string& kind) { Rate(state, kind, true); }

// ---------------------------------------------------------------- large transfers

// The large file on disk, nginx's copy a hard link to it (made when first needed).
void EnsureBigFile(World& w) {
  // Several benchmarks call this; the first one writes the file and the others reuse it. Returning
  // here also keeps the hard link below from being made twice, which would throw.
  if (fs::exists(w.bigFile)) return;
  std::ofstream f(w.bigFile, std::ios::binary);
  std::string piece(1 << 20, '\0');
  for (uint64_t at = 0; at < w.bigSize; at += piece.size()) {
    // A fixed, non-constant pattern, the same on every run. At offset 1000, 131000 >> 7 is 1023,
    // and the cast keeps its low eight bits, 255.
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(((at + i) * 131) >> 7);
    f.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  // Closing flushes the stream, so the file is complete before nginx can serve it through the
  // link.
  f.close();
  // A hard link needs both names on one file system, which holds because www lies inside the same
  // directory. It avoids a second copy of the data.
  fs::create_hard_link(w.bigFile, w.www / "big.bin");
}

// A libcurl write callback that counts bytes and drops them. `count` must point to a uint64_t.
size_t Discard(char*, size_t s, size_t n, void* count) {
  *static_cast<uint64_t*>(count) += s * n;
  // Returning anything other than the size offered makes libcurl abort the transfer; the same goes
  // for Keep.
  return s * n;
}
size_t Keep(char* p, size_t s, size_t n, void* to) {
  static_cast<std::string*>(to)->append(p, s * n);
  return s * n;
}

// Settings common to uploads and downloads. The caller owns the handle and must clean it up.
// libcurl copies string options, so the URL may be a temporary.
CURL* Easy(const World& w, const std::string& url) {
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CAINFO, w.server.CaFile().c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Needed because BM_ManyTransfers uses handles in many threads at once, where libcurl must not
  // rely on signals.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  return e;
}

// GET of the file (its first `size` bytes when given); returns bytes per second (0 on failure).
double Download(const World& w, const std::string& url, bool withCookie, uint64_t size = 0) {
  CURL* e = Easy(w, url);
  uint64_t got = 0;
  uint64_t want = size ? size : w.bigSize;
  curl_slist* hs = withCookie ? curl_slist_append(nullptr, w.cookie.c_str()) : nullptr;
  // Both ends of a range are inclusive, hence the minus one: 64 MiB is bytes 0 to 67108863.
  std::string range = "Range: bytes=0-" + std::to_string(want - 1);
  if (size) hs = curl_slist_append(hs, range.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
  // Each call has a fresh handle, so the time includes the TCP and TLS handshakes as well as the
  // data.
  auto t0 = Clock::now();
  CURLcode rc = curl_easy_perform(e);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(e);
  // A full GET answers 200 and a range 206. The byte count is checked as well, so a short body, or
  // a whole file sent in reply to a smaller range, counts as a failure.
  if (rc != CURLE_OK || (status != 200 && status != 206) || got != want) {
    std::fprintf(stderr, "download %s: curl %d, status %ld, %llu bytes\n", url.c_str(), rc, status,
                 static_cast<unsigned long long>(got));
    return 0;
  }
  return static_cast<double>(got) / secs;
}

// PUT of `size` bytes of the large file; returns bytes per second (0 on failure).
double Upload(const World& w, const std::string& url, uint64_t size, bool withCookie, std::string* answer) {
  CURL* e = Easy(w, url);
  FILE* in = std::fopen(w.bigFile.c_str(), "rb");
  // An empty Expect header stops libcurl from sending "Expect: 100-continue" and pausing for the
  // server's go-ahead, which would be counted in the time.
  curl_slist* hs = curl_slist_append(nullptr, "Expect:");
  if (withCookie) hs = curl_slist_append(hs, w.cookie.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  // With no read callback set, libcurl reads this FILE* with fread.
  curl_easy_setopt(e, CURLOPT_READDATA, in);
  // The option reads a curl_off_t from a variable argument list, so the cast must give exactly
  // that type.
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  // 2 MiB is the largest upload buffer libcurl accepts.
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 2L << 20);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Keep);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, answer);
  auto t0 = Clock::now();
  CURLcode rc = curl_easy_perform(e);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(e);
  std::fclose(in);
  // nginx answers a PUT with 201 for a new file and 204 for a replaced one, so anything below 300
  // passes.
  if (rc != CURLE_OK || status >= 300) {
    std::fprintf(stderr, "upload %s: curl %d, status %ld %s\n", url.c_str(), rc, status, answer->c_str());
    return 0;
  }
  return static_cast<double>(size) / secs;
}

// The upload URL of the stand-in for a file of `size` bytes named `name` (replaced when it exists).
std::string StandinUploadUrl(World& w, const std::string& name, uint64_t size) {
  // An upload takes two steps: this POST announces the file and returns a URL, and the PUT by
  // Upload then goes there.
  Json::Value b;
  b["addonKey"] = "K";
  b["fileName"] = name;
  b["fileSize"] = Json::UInt64(size);
  b["modifiedTime"] = "2024-01-02T03:04:05+09:00";
  b["overwrite"] = true;
  Json::StreamWriterBuilder wb;
  wb["indentation"] = "";
  auto a = w.server.Call("POST", "/rl/1/v1/files/" + w.uploadFolder, {w.cookie, "Content-Type: application/json"},
                         Json::writeString(wb, b));
  Json::Value v;
  Json::CharReaderBuilder rb;
  std::unique_ptr<Json::CharReader> r(rb.newCharReader());
  std::string errs;
  r->parse(a.body.data(), a.body.data() + a.body.size(), &v, &errs);
  std::string url = v["uploadUrl"].asString();
  std::string path = url.substr(url.find('/', url.find("//") + 2));
  // Only the large file's id is kept; the "many-" uploads must not replace it, since downloads
  // read this key.
  if (name == "big.bin") w.bigKey = v["fileId"].asString();
  return "https://127.0.0.1:" + std::to_string(w.server.Port()) + path + "&writeMode=overwrite";
}

// Valid only once bigKey is set, so callers upload the large file first.
std::string StandinDownloadUrl(const World& w) {
  return "https://127.0.0.1:" + std::to_string(w.server.Port()) + "/rl/1/file/download.api?resourceKey=" + w.bigKey +
         "&service=drive";
}

void BM_TransferUp(benchmark::State& state) {
  World* w = TheWorld();
  EnsureBigFile(*w);
  double standin = 0, nginx = 0, load = 0;
  for (auto _ : state) {
    load = Load1();
    std::string answer;
    nginx = Upload(*w, "https://127.0.0.1:" + std::to_string(w->nginx.Port()) + "/up/big.bin", w->bigSize, false,
                   &answer);
    answer.clear();
    // The URL is an argument, so its POST is finished before Upload starts its clock.
    standin = Upload(*w, StandinUploadUrl(*w, "big.bin", w->bigSize), w->bigSize, true, &answer);
  }
  // Megabytes of 10^6 bytes, unlike the MiB used for sizes.
  state.counters["standin_MBps"] = standin / 1e6;
  state.counters["nginx_MBps"] = nginx / 1e6;
  state.counters["ratio"] = nginx > 0 ? standin / nginx : 0;
  state.counters["load1"] = load;
}

void BM_TransferDown(benchmark::State& state) {
  World* w = TheWorld();
  EnsureBigFile(*w);
  // BM_TransferUp normally leaves the key behind; this covers a run where a filter skipped it. The
  // upload is outside the measured loop.
  if (w->bigKey.empty()) {
    std::string answer;
    Upload(*w, StandinUploadUrl(*w, "big.bin", w->bigSize), w->bigSize, true, &answer);
  }
  double standin = 0, nginx = 0, load = 0;
  for (auto _ : state) {
    load = Load1();
    nginx = Download(*w, "https://127.0.0.1:" + std::to_string(w->nginx.Port()) + "/big.bin", false);
    standin = Download(*w, StandinDownloadUrl(*w), true);
  }
  state.counters["standin_MBps"] = standin / 1e6;
  state.counters["nginx_MBps"] = nginx / 1e6;
  state.counters["ratio"] = nginx > 0 ? standin / nginx : 0;
  state.counters["load1"] = load;
}

// 64 transfers at once; the stand-in's peak resident memory while they run.
void BM_ManyTransfers(benchmark::State& state, bool up) {
  World* w = TheWorld();
  EnsureBigFile(*w);
  if (w->bigKey.empty()) {
    std::string answer;
    Upload(*w, StandinUploadUrl(*w, "big.bin", w->bigSize), w->bigSize, true, &answer);
  }
  const int kConnections = 64;
  // Uploads default to 64 MiB each. Downloads fall back first to QBX_BENCH_BIG_MIB and then to
  // 1024, which is the whole large file.
  uint64_t each = up ? std::stoull(Env("QBX_BENCH_MANY_UP_MIB", "64")) << 20
                     : std::stoull(Env("QBX_BENCH_MANY_DOWN_MIB", Env("QBX_BENCH_BIG_MIB", "1024").c_str())) << 20;
  // The large file is the source in both directions, so no transfer can ask for more than it
  // holds.
  each = std::min(each, w->bigSize);
  // All URLs are made before the threads start, because StandinUploadUrl may write to the World;
  // the threads then only read it.
  std::vector<std::string> urls;
  for (int i = 0; i < kConnections; ++i)
    urls.push_back(up ? StandinUploadUrl(*w, "many-" + std::to_string(i) + ".bin", each) : StandinDownloadUrl(*w));
  double load = 0, secs = 0;
  long peakKb = 0, baseKb = 0;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    load = Load1();
    baseKb = ProcStatusKb(w->server.Pid(), "VmRSS");
    // The temporary stream closes at the end of this statement, so the reset has been written
    // before the clock starts.
    std::ofstream("/proc/" + std::to_string(w->server.Pid()) + "/clear_refs") << "5";  // resets the peak
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < kConnections; ++i)
      ts.emplace_back([&, i] {
        std::string answer;
        double r = up ? Upload(*w, urls[i], each, true, &answer) : Download(*w, urls[i], true, each);
        // Upload and Download both return 0 on failure. The counter is atomic because the threads
        // share it.
        if (r == 0) ++failures;
      });
    for (auto& t : ts) t.join();
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // VmHWM is a high-water mark, so one reading after the joins covers the whole period since the
    // reset.
    peakKb = ProcStatusKb(w->server.Pid(), "VmHWM");
  }
  state.counters["each_MiB"] = static_cast<double>(each >> 20);
  // Every transfer is counted at full size, so this figure should be read together with
  // "failures". 64 transfers of 64 MiB in 4 seconds give about 1,074.
  state.counters["total_MBps"] = static_cast<double>(each) * kConnections / secs / 1e6;
  state.counters["rss_before_MiB"] = baseKb / 1024.0;
  state.counters["peak_rss_MiB"] = peakKb / 1024.0;
  state.counters["failures"] = failures.load();
  state.counters["load1"] = load;
}

// ---------------------------------------------------------------- idle connections

void BM_IdleConnections(benchmark::State& state) {
  World* w = TheWorld();
  const int kConnections = static_cast<int>(state.range(0));
  int pid = w->server.Pid();
  long threadsBefore = 0, threadsAfter = 0, rssBefore = 0, rssAfter = 0;
  bool served = false;
  double load = 0;
  for (auto _ : state) {
    load = Load1();
    threadsBefore = ProcStatusKb(pid, "Threads");
    rssBefore = ProcStatusKb(pid, "VmRSS");
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    std::vector<std::pair<SSL*, int>> held;
    // Stops at the first connection that fails, for example at a low limit on open descriptors;
    // "held" then reports how many were reached.
    for (int i = 0; i < kConnections; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(w->server.Port());
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        break;
      }
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        break;
      }
      held.emplace_back(ssl, fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    threadsAfter = ProcStatusKb(pid, "Threads");
    rssAfter = ProcStatusKb(pid, "VmRSS");
    // The last one still gets an answer.
    if (!held.empty()) {
      std::string req = "GET " + w->standinPath["property"] + " HTTP/1.1\r\nHost: x\r\n" + w->cookie + "\r\n\r\n";
      SSL_write(held.back().first, req.data(), static_cast<int>(req.size()));
      char buf[32] = {};
      // Reads at most 31 bytes, so the zeroed buffer stays terminated. That is enough for the 12
      // characters of the status line that are compared.
      served = SSL_read(held.back().first, buf, sizeof buf - 1) > 0 && std::string(buf).rfind("HTTP/1.1 200", 0) == 0;
    }
    state.counters["held"] = static_cast<double>(held.size());
    for (auto [ssl, fd] : held) {
      // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL does not close it and
      // the close must follow.
      SSL_free(ssl);
      ::close(fd);
    }
    SSL_CTX_free(ctx);
  }
  state.counters["threads_before"] = static_cast<double>(threadsBefore);
  state.counters["threads_after"] = static_cast<double>(threadsAfter);
  state.counters["rss_before_MiB"] = rssBefore / 1024.0;
  state.counters["rss_after_MiB"] = rssAfter / 1024.0;
  state.counters["served"] = served;
  state.counters["load1"] = load;
}

}  // namespace

// One iteration is enough because H2load already sizes its run to about four seconds; otherwise
// the library would choose the repeat count itself.
BENCHMARK_CAPTURE(BM_Rate, property, std::string("property"))
    ->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Arg(256)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Rate, list10, std::string("list10"))
    ->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Arg(256)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Rate, page10of2000, std::string("page10of2000"))
    ->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Arg(256)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_RateH2, property, std::string("property"))
    ->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_RateH2, list10, std::string("list10"))
    ->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleConnections)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);
// Benchmarks run in the order they are registered, so this one comes before the downloads and
// leaves them the large file's key.
BENCHMARK(BM_TransferUp)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TransferDown)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ManyTransfers, down, false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ManyTransfers, up, true)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  // Must come before the first curl handle and before the transfer threads. The servers start only
  // when the first selected benchmark calls TheWorld.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
