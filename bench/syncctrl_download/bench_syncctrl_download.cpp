// Hydration through the download scheduler: 10,000 placeholders of 4 KiB in
// 100 folders read by 16 simulated programs (Arg 0), and one 1 GiB
// placeholder read by one program (BM_Hydrate1GiB), from the drive service
// stand-in through the test provider; contents checked. The references
// make the same property request and ranged GET per file with plain
// libcurl: 9 at once for the small files (the dispatcher's bound for
// ordinary requests), one for the large file.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Downloader.h"
#include "FindItemHelpers.h"
#include "HybridModule.h"
#include "LegacyServices.h"
#include "ProcessValues.h"
#include "SockMgr.h"
#include "TextConvert.h"
#include "TransFileList.h"
#include "UserValues.h"
#include "bench_machine.h"
#include "bench_standin.h"
#include "plat/module.h"
#include "plat/cfsim.h"
#include "plat/cloudfiles.h"
#include "plat/netmap.h"
#include "plat/path.h"
#include "plat/window.h"
#include "testing/drive_server_kit.h"

namespace {

namespace fs = std::filesystem;
using benchstandin::kHosts;
constexpr char16_t kRoot[] = u"C:\\Users\\kim\\QDrive";
constexpr int kFolders = 100, kPerFolder = 100, kSmall = 4096;
constexpr int64_t kLarge = 1024ll * 1024 * 1024;

char PatternByte(int64_t i) { return static_cast<char>((i * 131 + i / 4093) & 0xFF); }

struct Host : IDownloaderSyncMgr {
  bool HasEnoughFreeSpace(uint64_t) override { return true; }
  int32_t GetDownloadRestriction(const std::u16string&) override { return 0; }
  bool IsBeforeMerge() override { return false; }
  bool IsPriorityPath(const std::u16string&) override { return false; }
  bool GetItemInfo(stITEM_INFO& info) override {
    plat::FileAttributeData d;
    if (!plat::GetFileAttributesEx(info.fullPath, &d)) return false;
    info.size = d.size();
    info.lastWriteTime = d.last_write_time;
    return true;
  }
  std::u16string GetLocalRootPath() override { return kRoot; }
};
struct Sink : IUploadRunableCallback {
  void OnUploadStarted(std::shared_ptr<RESPONSE_FILESTART>) override {}
  void OnUploadFinished(std::shared_ptr<RESPONSEINFO>) override {}
};

struct World {
  qbx::drivetest::DriveServer server;
  std::string cookie;
  std::vector<std::string> smallKeys;  // d<i>/f<j>.bin
  std::string largeKey;
  Host host;
  Sink sink;
  CTransFileList list;
  std::shared_ptr<CSockMgr> sockMgr;
  std::thread window;
  std::atomic<uint32_t> windowThread{0};
  std::string propertyTarget, downloadTarget, downloadHost;  // recorded, with "{key}" for the key
  std::vector<std::pair<std::string, std::string>> propertyHeaders, downloadHeaders;
  bool ok = false;
};
World* g = nullptr;

std::string Replace(std::string s, const std::string& what, const std::string& by) {
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + by.size())) s.replace(p, what.size(), by);
  return s;
}

void Placeholder(const std::u16string& folder, const std::u16string& name, const std::string& key, int64_t size) {
  FILE_EXTRA_INFO info{};
  std::u16string w = Utf8ToWide(key);
  std::memcpy(info.resourceKey, w.data(), std::min<size_t>(w.size(), 259) * 2);
  plat::cf::PlaceholderCreateInfo e;
  e.relative_file_name = name.c_str();
  e.fs_metadata.basic_info.file_attributes = 0x80;
  e.fs_metadata.basic_info.last_write_time = 132000000000000000ull;
  e.fs_metadata.file_size = size;
  e.file_identity = &info;
  e.file_identity_length = sizeof info;
  e.flags = plat::cf::kCreateFlagMarkInSync;
  uint32_t done = 0;
  plat::cf::CreatePlaceholders(folder, &e, 1, 0, &done);
}

bool ReadChecked(plat::cfsim::Program& p, const std::u16string& path, int64_t size, std::string& buf) {
  const int64_t piece = std::min<int64_t>(size, 16 << 20);
  buf.resize(static_cast<size_t>(piece));
  for (int64_t at = 0; at < size; at += piece) {
    uint32_t want = static_cast<uint32_t>(std::min(piece, size - at)), got = 0;
    if (!p.Read(path, static_cast<uint64_t>(at), buf.data(), want, &got) || got != want) return false;
    for (uint32_t i = 0; i < got; i += 997)
      if (buf[i] != PatternByte(at + i)) return false;
    if (buf[got - 1] != PatternByte(at + got - 1)) return false;
  }
  return true;
}

std::string g_why;
bool Fail(const char* why) {
  g_why = why;
  return false;
}

bool Setup() {
  if (g) return g->ok;
  benchmachine::Prepare();
  g = new World;
  if (!g->server.Start()) return Fail("the stand-in did not start");
  Json::Value seed;
  seed["accounts"][0]["userId"] = "kim";
  seed["accounts"][0]["quota"] = Json::Int64(100000000000);
  seed["accounts"][0]["fileMaxSize"] = Json::Int64(50000000000);
  Json::Value& tree = seed["accounts"][0]["tree"];
  for (int d = 0; d < kFolders; ++d) {
    Json::Value folder;
    folder["name"] = "d" + std::to_string(d);
    for (int f = 0; f < kPerFolder; ++f) {
      Json::Value file;
      file["name"] = "f" + std::to_string(f) + ".bin";
      file["size"] = kSmall;
      folder["children"].append(file);
    }
    tree.append(folder);
  }
  Json::Value big;
  big["name"] = "large.bin";
  big["size"] = Json::Int64(kLarge);
  tree.append(big);
  Json::StreamWriterBuilder w;
  auto seeded = g->server.Seed(Json::writeString(w, seed));
  if (!seeded) return Fail("seed");
  Json::Value v;
  std::istringstream(*seeded) >> v;
  g->cookie = v["accounts"]["kim"]["cookie"].asString();
  for (int d = 0; d < kFolders; ++d)
    for (int f = 0; f < kPerFolder; ++f)
      g->smallKeys.push_back(
          v["items"]["kim:/d" + std::to_string(d) + "/f" + std::to_string(f) + ".bin"].asString());
  g->largeKey = v["items"]["kim:/large.bin"].asString();

  benchstandin::PointServerApiAt(g->server, g->cookie);

  // The provider in the install folder.
  const std::u16string install = u"C:\\Program Files\\Quenbox";
  fs::copy_file(QUENBOX_HYBRID_LIBRARY, plat::HostPathOf(install + u"\\QBXSyncHybrid.dll"),
                fs::copy_options::overwrite_existing);
  plat::WritePrivateProfileString(u"NetworkConfig", u"FileBuffSizeDown", u"4194304",
                                       (install + u"\\plist.ini").c_str());
  fs::create_directories(plat::HostPathOf(kRoot));

  g->sockMgr = std::make_shared<CSockMgr>(&g->sink, 0);
  std::atomic<int> ready{0};
  g->window = std::thread([&ready] {
    CDownloader::Instance().Init(g->sockMgr, &g->list, &g->host);
    g->windowThread = plat::win::CurrentThreadId();
    ready = 1;
    plat::win::Message msg;
    while (plat::win::GetMessage(&msg) > 0) plat::win::DispatchMessage(msg);
  });
  while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  g->window.detach();
  CDownloader* dl = &CDownloader::Instance();
  HybridModule& hybrid = HybridModule::Instance();
  if (!hybrid.IsLoaded()) return Fail("the provider did not load");
  hybrid.SetCtrlCallback([dl](const plat::cf::CallbackInfo* i, const plat::cf::CallbackParameters* p) { dl->OnFetchData(i, p); },
                         {}, {}, {}, [dl](std::u16string path) { dl->OnCancelFetchData(path); }, {},
                         [dl](std::u16string path) { dl->OnDehydrated(path); });
  hybrid.AddHybridProvider(kRoot);
  hybrid.StartHybridProvider();
  // The placeholders, in the connected root.
  for (int d = 0; d < kFolders; ++d) {
    std::u16string folder = std::u16string(kRoot) + u"\\d" + Utf8ToWide(std::to_string(d));
    fs::create_directories(plat::HostPathOf(folder));
    for (int f = 0; f < kPerFolder; ++f)
      Placeholder(folder, u"f" + Utf8ToWide(std::to_string(f)) + u".bin", g->smallKeys[d * kPerFolder + f], kSmall);
  }
  Placeholder(kRoot, u"large.bin", g->largeKey, kLarge);

  // One download through the scheduler, to record the two requests the
  // reference repeats per file.
  g->server.ClearRequests();
  plat::cfsim::Program probe({u"C:\\Windows\\probe.exe", 1, 0});
  std::string buf;
  // The last small file is read here first; the benchmark reads it hydrated.
  if (!ReadChecked(probe, std::u16string(kRoot) + u"\\d99\\f99.bin", kSmall, buf)) return Fail("the first read");
  const std::string key = g->smallKeys.back();
  for (auto& r : g->server.Requests()) {
    if (std::getenv("QBX_BENCH_TRACE"))
      std::fprintf(stderr, "%s %s %s [%s] %s\n", r.method.c_str(), r.host.c_str(), r.target.c_str(), r.route.c_str(),
                   r.bodyHead.c_str());
    if (r.method != "GET") continue;
    if (r.target.find(key) != std::string::npos && g->propertyTarget.empty()) {
      g->propertyTarget = Replace(r.target, key, "{key}");
      g->propertyHeaders = r.headers;
    } else if (!g->propertyTarget.empty()) {
      g->downloadTarget = r.target;
      g->downloadHost = r.host;
      g->downloadHeaders = r.headers;
    }
  }
  g->ok = !g->propertyTarget.empty() && !g->downloadTarget.empty();
  return g->ok || Fail("the requests of a download were not recorded");
}

// ---- the libcurl reference -------------------------------------------------------

// Keeps the body up to a bound and counts every byte; the last byte is kept
// apart. With a file, every byte is also written to it (as curl -o does).
struct Body {
  std::string text;
  int64_t count = 0;
  char last = 0;
  int fd = -1;
};
size_t Collect(char* p, size_t s, size_t n, void* out) {
  auto* b = static_cast<Body*>(out);
  const size_t len = s * n;
  if (b->fd >= 0) {
    for (size_t done = 0; done < len;) {
      ssize_t w = ::pwrite(b->fd, p + done, len - done, static_cast<off_t>(b->count + done));
      if (w <= 0) return 0;
      done += static_cast<size_t>(w);
    }
  }
  if (b->text.size() < (1u << 20)) b->text.append(p, std::min(len, (1u << 20) - b->text.size()));
  b->count += static_cast<int64_t>(len);
  if (len) b->last = p[len - 1];
  return len;
}

struct Curl {
  CURL* h = curl_easy_init();
  curl_slist* resolve = nullptr;
  std::string ca;
  int fd = -1;  // where the body goes as well, when set
  // `ca` empty: the stand-in's own CA.
  explicit Curl(std::string caFile = {}) {
    for (const char* host : kHosts)
      resolve = curl_slist_append(resolve, (std::string(host) + ":443:127.0.0.1:" + std::to_string(g->server.Port()))
                                               .c_str());
    ca = caFile.empty() ? g->server.CaFile().string() : caFile;
  }
  ~Curl() {
    curl_slist_free_all(resolve);
    curl_easy_cleanup(h);
  }
  // GET of the target on the host with the recorded headers (and a range).
  bool Get(const std::string& host, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers, const std::string& range, Body& body) {
    body = Body{};
    body.fd = fd;
    curl_slist* hl = nullptr;
    for (auto& [k, v] : headers) {
      std::string lk = k;
      for (auto& c : lk) c = static_cast<char>(tolower(c));
      if (lk == "host" || lk == "range" || lk == "content-length") continue;
      hl = curl_slist_append(hl, (k + ": " + v).c_str());
    }
    if (!range.empty()) hl = curl_slist_append(hl, ("Range: bytes=" + range).c_str());
    std::string url = target.rfind("http", 0) == 0 ? target : "https://" + host + target;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, resolve);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(hl);
    if (std::getenv("QBX_BENCH_TRACE") && (rc != CURLE_OK || status / 100 != 2))
      std::fprintf(stderr, "reference: %s -> curl %d, HTTP %ld\n", url.c_str(), static_cast<int>(rc), status);
    return rc == CURLE_OK && status / 100 == 2;
  }
};

std::string HostOf(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (auto& [k, v] : headers)
    if (k == "Host" || k == "host") return v;
  return kHosts[0];
}

// ---- benchmarks ---------------------------------------------------------------

void BM_Hydrate10000Small(benchmark::State& state) {
  if (!Setup()) {
    state.SkipWithError(("set-up failed: " + g_why).c_str());
    return;
  }
  for (auto _ : state) {
    std::atomic<int> next{0}, bad{0};
    std::vector<std::thread> programs;
    for (int t = 0; t < 16; ++t)
      programs.emplace_back([&, t] {
        plat::cfsim::Program p({u"C:\\Windows\\program" + Utf8ToWide(std::to_string(t)) + u".exe",
                                static_cast<uint32_t>(100 + t), 0});
        std::string buf;
        for (int i = next++; i < kFolders * kPerFolder; i = next++) {
          std::u16string path = std::u16string(kRoot) + u"\\d" + Utf8ToWide(std::to_string(i / kPerFolder)) +
                                u"\\f" + Utf8ToWide(std::to_string(i % kPerFolder)) + u".bin";
          if (!ReadChecked(p, path, kSmall, buf)) ++bad;
        }
      });
    for (auto& t : programs) t.join();
    if (bad.load()) state.SkipWithError("a file read wrong");
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kPerFolder);
  state.SetLabel("files/s through the downloader, 16 programs");
}
BENCHMARK(BM_Hydrate10000Small)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A file's download address as the client takes it: the address the
// property answer gives, else the download route's own; empty when the
// property request failed.
std::string DownloadTarget(Curl& c, const std::string& key) {
  Body body;
  if (!c.Get(HostOf(g->propertyHeaders), Replace(g->propertyTarget, "{key}", key), g->propertyHeaders, "", body))
    return {};
  Json::Value v;
  std::istringstream(body.text) >> v;
  std::string target = v.isObject() && v.isMember("downloadPath") ? v["downloadPath"].asString() : "";
  return target.empty() ? Replace(g->downloadTarget, g->smallKeys.back(), key) : target;
}

void BM_ReferenceCurl10000Small(benchmark::State& state) {
  if (!Setup()) {
    state.SkipWithError(("set-up failed: " + g_why).c_str());
    return;
  }
  for (auto _ : state) {
    std::atomic<int> next{0}, bad{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 9; ++t)
      clients.emplace_back([&] {
        Curl c;
        Body body;
        for (int i = next++; i < kFolders * kPerFolder; i = next++) {
          const std::string& key = g->smallKeys[i];
          const std::string path = DownloadTarget(c, key);
          if (path.empty()) {
            ++bad;
            continue;
          }
          if (!c.Get(g->downloadHost, path, g->downloadHeaders, "0-" + std::to_string(kSmall - 1), body) ||
              body.count != kSmall || body.last != PatternByte(kSmall - 1))
            ++bad;
        }
      });
    for (auto& t : clients) t.join();
    if (bad.load()) state.SkipWithError("a reference request failed");
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kPerFolder);
  state.SetLabel("files/s, libcurl, 9 at once");
}
BENCHMARK(BM_ReferenceCurl10000Small)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the client's connection pattern costs in plain libcurl: a new
// connection for each request (the engine makes a controller per download,
// and its property and download requests go to two hosts), verified against
// the CA bundle the engine's libcurl transport is given. 500 files.
void BM_ReferenceCurlNewConnections500Small(benchmark::State& state) {
  if (!Setup()) {
    state.SkipWithError(("set-up failed: " + g_why).c_str());
    return;
  }
  constexpr int kFiles = 500;
  const std::string bundle = plat::netmap::CaBundlePath();
  for (auto _ : state) {
    std::atomic<int> next{0}, bad{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 9; ++t)
      clients.emplace_back([&] {
        Body body;
        for (int i = next++; i < kFiles; i = next++) {
          const std::string& key = g->smallKeys[i];
          std::string path;
          {
            Curl c(bundle);
            path = DownloadTarget(c, key);
          }
          if (path.empty()) {
            ++bad;
            continue;
          }
          Curl c(bundle);
          if (!c.Get(g->downloadHost, path, g->downloadHeaders, "0-" + std::to_string(kSmall - 1), body) ||
              body.count != kSmall)
            ++bad;
        }
      });
    for (auto& t : clients) t.join();
    if (bad.load()) state.SkipWithError("a reference request failed");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.SetLabel("files/s, libcurl, a new connection per request, the engine's CA bundle, 9 at once");
}
BENCHMARK(BM_ReferenceCurlNewConnections500Small)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg: untimed passes first. The first gigabyte a process writes after the
// machine's memory has been idle can cost much more than the ones after it
// (on a virtual machine whose host took back the free pages, each page's
// first touch is slow), for a plain pwrite as much as for the hydration:
// Arg 0 shows that first pass, Arg 1 the steady rate.
// The reader's buffer lives as long as the benchmark: 16 MiB filled for the
// first time cost some 50 ms here, as much as 3% of a pass.
bool HydrateOnce(const std::u16string& path, std::string& buf) {
  plat::cfsim::Program p({u"C:\\Windows\\reader.exe", 77, 0});
  return ReadChecked(p, path, kLarge, buf);
}
void Dehydrate(const std::u16string& path) {
  plat::File f = plat::File::Open(path, 0, plat::fshare::kAll, plat::fdisp::kOpenExisting, 0);
  plat::cf::DehydratePlaceholder(f, 0, -1, 0);
}

void BM_Hydrate1GiB(benchmark::State& state) {
  if (!Setup()) {
    state.SkipWithError(("set-up failed: " + g_why).c_str());
    return;
  }
  std::u16string path = std::u16string(kRoot) + u"\\large.bin";
  std::string buf(16 << 20, '\0');
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (!HydrateOnce(path, buf)) state.SkipWithError("the large file read wrong");
    Dehydrate(path);
  }
  for (auto _ : state) {
    if (!HydrateOnce(path, buf)) state.SkipWithError("the large file read wrong");
    state.PauseTiming();
    Dehydrate(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kLarge);
  state.SetLabel("one task through the downloader");
}
BENCHMARK(BM_Hydrate1GiB)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The machine's own cost of the writes: 1 GiB in 4 MiB pwrites to a new
// file beside the placeholder, the file removed after each pass.
void BM_ReferencePwrite1GiB(benchmark::State& state) {
  if (!Setup()) {
    state.SkipWithError(("set-up failed: " + g_why).c_str());
    return;
  }
  const fs::path file = plat::HostPathOf(u"C:\\Users\\kim\\reference-large.bin");
  const std::string chunk(4 << 20, 'x');
  auto pass = [&] {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (int64_t at = 0; ok && at < kLarge; at += static_cast<int64_t>(chunk.size()))
      ok = ::pwrite(fd, chunk.data(), chunk.size(), at) == static_cast<ssize_t>(chunk.size());
    if (fd >= 0) ::close(fd);
    return ok;
  };
  auto remove = [&] {
    std::error_code ec;
    fs::remove(file, ec);
  };
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (!pass()) state.SkipWithError("the writes failed");
    remove();
  }
  for (auto _ : state) {
    if (!pass()) state.SkipWithError("the writes failed");
    state.PauseTiming();
    remove();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kLarge);
  state.SetLabel("plain pwrite, 4 MiB at a time");
}
BENCHMARK(BM_ReferencePwrite1GiB)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// One GET of the whole large file, checked by its size and last byte.
bool CurlGetLarge(Curl& c, const std::string& target) {
  Body body;
  return c.Get(g->downloadHost, target, g->downloadHeaders, "0-" + std::to_string(kLarge - 1), body) &&
         body.count == kLarge && body.last == PatternByte(kLarge - 1);
}

void BM_ReferenceCurl1GiB(benchmark::State& state) {
  if (!Setup()) {
    state.SkipWithError(("set-up failed: " + g_why).c_str());
    return;
  }
  Curl c;
  for (auto _ : state) {
    const std::string target = DownloadTarget(c, g->largeKey);
    if (target.empty() || !CurlGetLarge(c, target)) state.SkipWithError("the reference GET failed");
  }
  state.SetBytesProcessed(state.iterations() * kLarge);
  state.SetLabel("libcurl GET of the same file");
}
BENCHMARK(BM_ReferenceCurl1GiB)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The engine's request shape with plain libcurl: one ranged GET per 4 MiB
// chunk, one after another on one kept connection, the body discarded.
void BM_ReferenceCurl1GiBInChunks(benchmark::State& state) {
  if (!Setup()) {
    state.SkipWithError(("set-up failed: " + g_why).c_str());
    return;
  }
  constexpr int64_t kChunk = 4 << 20;
  Curl c;
  for (auto _ : state) {
    const std::string target = DownloadTarget(c, g->largeKey);
    bool ok = !target.empty();
    Body body;
    for (int64_t at = 0; ok && at < kLarge; at += kChunk) {
      const int64_t end = std::min(at + kChunk, kLarge) - 1;
      ok = c.Get(g->downloadHost, target, g->downloadHeaders, std::to_string(at) + "-" + std::to_string(end), body) &&
           body.count == end - at + 1 && body.last == PatternByte(end);
    }
    if (!ok) state.SkipWithError("the reference GETs failed");
  }
  state.SetBytesProcessed(state.iterations() * kLarge);
  state.SetLabel("libcurl, one ranged GET per 4 MiB chunk on one connection");
}
BENCHMARK(BM_ReferenceCurl1GiBInChunks)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Hydrations and curl's GET by turns, each pair on the same machine state
// (its rate swings by a third from one minute to the next): one untimed
// hydration first, then pairs in alternating order. The counters are the
// medians of the two rates (MB/s) and of each pair's ratio.
void BM_Hydrate1GiBBesideCurl(benchmark::State& state) {
  if (!Setup()) {
    state.SkipWithError(("set-up failed: " + g_why).c_str());
    return;
  }
  const std::u16string path = std::u16string(kRoot) + u"\\large.bin";
  Curl c;
  const std::string target = DownloadTarget(c, g->largeKey);
  std::string buf(16 << 20, '\0');
  if (target.empty() || !HydrateOnce(path, buf)) {
    state.SkipWithError("the first pass failed");
    return;
  }
  Dehydrate(path);
  using Clock = std::chrono::steady_clock;
  auto rate = [](Clock::duration d) { return kLarge / 1e6 / std::chrono::duration<double>(d).count(); };
  std::vector<double> hydrate, get, ratio;
  for (auto _ : state) {
    double h = 0, r = 0;
    for (int turn = 0; turn < 2; ++turn) {
      auto t0 = Clock::now();
      bool ok = ((turn + hydrate.size()) % 2 == 0) ? HydrateOnce(path, buf) : CurlGetLarge(c, target);
      auto t1 = Clock::now();
      if (!ok) state.SkipWithError("a pass failed");
      ((turn + hydrate.size()) % 2 == 0 ? h : r) = rate(t1 - t0);
    }
    state.PauseTiming();
    Dehydrate(path);
    state.ResumeTiming();
    hydrate.push_back(h);
    get.push_back(r);
    ratio.push_back(h / r);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  state.counters["hydrate_MBps"] = median(hydrate);
  state.counters["curl_MBps"] = median(get);
  state.counters["ratio"] = median(ratio);
  state.counters["ratio_min"] = ratio.empty() ? 0 : *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_max"] = ratio.empty() ? 0 : *std::max_element(ratio.begin(), ratio.end());
  state.SetLabel("pairs of one hydration and one curl GET");
}
BENCHMARK(BM_Hydrate1GiBBesideCurl)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same GET with the body written to a file beside the placeholder, as
// curl -o does: the hydration writes every byte to disk, the GET above none.
void BM_ReferenceCurl1GiBToFile(benchmark::State& state) {
  if (!Setup()) {
    state.SkipWithError(("set-up failed: " + g_why).c_str());
    return;
  }
  const fs::path file = plat::HostPathOf(u"C:\\Users\\kim\\reference-large.bin");
  Curl c;
  auto pass = [&] {
    const std::string target = DownloadTarget(c, g->largeKey);
    c.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return !target.empty() && c.fd >= 0 && CurlGetLarge(c, target);
  };
  auto remove = [&] {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    std::error_code ec;
    fs::remove(file, ec);
  };
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (!pass()) state.SkipWithError("the reference GET failed");
    remove();
  }
  for (auto _ : state) {
    bool ok = pass();
    state.PauseTiming();
    remove();
    state.ResumeTiming();
    if (!ok) state.SkipWithError("the reference GET failed");
  }
  state.SetBytesProcessed(state.iterations() * kLarge);
  state.SetLabel("libcurl GET of the same file, written to a file (curl -o)");
}
BENCHMARK(BM_ReferenceCurl1GiBToFile)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The world stays up for the whole run and is never torn down (its threads
// outlive the benchmarks), but its stand-in goes at the end, and with it the
// stand-in's data folder and the 1 GiB file in it.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g) g->server.Stop();
  return 0;
}
