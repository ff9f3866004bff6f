// The whole system (stand-in main program, sync program over the engine,
// drive service stand-in, broker) against a plain libcurl client on the same
// stand-in in the same run:
// - a tree of 1,000 files of 4 KiB in 10 folders down into an empty folder,
//   from the start of everything to the last file's bytes on disk; the
//   reference lists the 10 folders and makes the property request and the
//   download of each file, 12 at once (the engine's download pool);
// - the same tree made in the folder, up to the server, from the first write
//   to the last file listed; the reference makes the check-upload request
//   and the upload of each file, 6 at once (the engine's transfer slots);
// - one save of a synced file to the server listing its new bytes (seconds);
//   the reference uploads the same bytes with one check-upload and PUT.
// QUENBOX_DIST names the build's dist folder.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <json/json.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_kit.h"
#include "plat/machine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kFolders = 10, kPerFolder = 100, kSize = 4096;

std::string Content(int d, int f) {
  std::string s(kSize, '.');
  const std::string tag = "d" + std::to_string(d) + "/f" + std::to_string(f) + "\n";
  s.replace(0, tag.size(), tag);
  return s;
}
std::string Name(int f) { return "f" + std::to_string(f) + ".bin"; }

// A fresh machine root for each run of the system.
fs::path g_rootParent;
void FreshMachineRoot() {
  if (g_rootParent.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "qbx-bench-e2e-XXXXXX").string();
    g_rootParent = ::mkdtemp(tmpl.data());
  }
  static int n = 0;
  const fs::path root = g_rootParent / ("m" + std::to_string(n++));
  fs::create_directories(root);
  plat::SetMachineRoot(root);
}

std::string TreeSeed() {
  Json::Value tree;
  tree["name"] = "Tree";
  for (int d = 0; d < kFolders; ++d) {
    Json::Value folder;
    folder["name"] = "d" + std::to_string(d);
    for (int f = 0; f < kPerFolder; ++f) {
      Json::Value file;
      file["name"] = Name(f);
      file["content"] = Content(d, f);
      folder["children"].append(file);
    }
    tree["children"].append(folder);
  }
  Json::Value seed;
  seed["accounts"][0]["userId"] = "demo";
  seed["accounts"][0]["tree"].append(tree);
  return Json::FastWriter().write(seed);
}

// ---- the libcurl reference -----------------------------------------------------------

size_t Keep(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// One kept connection to the stand-in with the account's cookie.
struct Client {
  CURL* h = curl_easy_init();
  curl_slist* to = nullptr;
  std::string ca, cookie;
  std::string lastFailure;  // the last call that failed: method, path, status and the answer's start
  Client(qbx::drivetest::DriveServer& drive, const std::string& cookieText) : cookie("Cookie: " + cookieText) {
    to = curl_slist_append(to, ("api.quenbox.example:443:127.0.0.1:" + std::to_string(drive.Port())).c_str());
    ca = drive.CaFile().string();
  }
  ~Client() {
    curl_slist_free_all(to);
    curl_easy_cleanup(h);
  }
  bool Call(const std::string& method, const std::string& path, const std::string& body, const std::string& type,
            std::string* answer) {
    answer->clear();
    curl_slist* hl = curl_slist_append(nullptr, cookie.c_str());
    hl = curl_slist_append(hl, ("Content-Type: " + type).c_str());
    const std::string url = "https://api.quenbox.example" + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, to);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Keep);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, answer);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(hl);
    const bool ok = rc == CURLE_OK && status / 100 == 2;
    if (!ok)
      lastFailure = method + " " + path + ": " + (rc != CURLE_OK ? curl_easy_strerror(rc) : std::to_string(status)) +
                    " " + answer->substr(0, 200);
    return ok;
  }
};

Json::Value Parse(const std::string& text) {
  Json::Value v;
  std::istringstream(text) >> v;
  return v;
}
std::string PathOfUrl(const std::string& url) {
  const size_t s = url.find("//");
  return s == std::string::npos ? url : url.substr(url.find('/', s + 2));
}

// `work(client, i)` for i in [0, count), `parallel` clients at once; the
// first failed call's text goes to `failure`.
std::mutex g_failureLock;
std::string g_failure;
bool InParallel(qbx::drivetest::DriveServer& drive, const std::string& cookie, int parallel, int count,
                const std::function<bool(Client&, int)>& work) {
  std::atomic<int> next{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t)
    threads.emplace_back([&] {
      Client c(drive, cookie);
      for (int i = next++; i < count; i = next++)
        if (!work(c, i)) {
          ++bad;
          std::lock_guard<std::mutex> l(g_failureLock);
          if (g_failure.empty()) g_failure = c.lastFailure.empty() ? "item " + std::to_string(i) : c.lastFailure;
        }
    });
  for (auto& t : threads) t.join();
  return bad.load() == 0;
}

// ---- benchmarks ---------------------------------------------------------------------

void BM_TreeDownThroughTheSystem(benchmark::State& state) {
  for (auto _ : state) {
    FreshMachineRoot();
    qbx::e2e::System sys;
    qbx::e2e::Options options;
    options.seedJson = TreeSeed();
    const auto t0 = Clock::now();
    if (!sys.Start(options)) {
      state.SkipWithError(sys.LastError().c_str());
      return;
    }
    const fs::path top = sys.PersonalRoot() / "Tree";
    int next = 0;  // files are looked at in order; one found stays found
    const bool whole = qbx::e2e::System::WaitFor(
        [&] {
          for (; next < kFolders * kPerFolder; ++next) {
            const int d = next / kPerFolder, f = next % kPerFolder;
            if (qbx::e2e::ReadAll(top / ("d" + std::to_string(d)) / Name(f)) != Content(d, f)) return false;
          }
          return true;
        },
        std::chrono::seconds(240));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!whole) state.SkipWithError("the tree did not come down whole");
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kPerFolder);
  state.SetLabel("files/s, start of everything to the last file on disk");
}
BENCHMARK(BM_TreeDownThroughTheSystem)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_TreeDownReferenceCurl(benchmark::State& state) {
  for (auto _ : state) {
    FreshMachineRoot();
    qbx::drivetest::DriveServer drive;
    qbx::drivetest::StartOptions so;
    so.demo = true;
    if (!drive.Start(so) || !drive.Seed(TreeSeed())) {  // a seed this size is too long for an argument
      state.SkipWithError(drive.LastError().c_str());
      return;
    }
    const std::string cookie = drive.CookieOf("demo").value_or("");
    std::vector<std::string> folderKeys;
    for (int d = 0; d < kFolders; ++d) folderKeys.push_back(drive.KeyOf("demo", "/Tree/d" + std::to_string(d)).value_or(""));
    const fs::path out = g_rootParent / ("ref-down-" + std::to_string(Clock::now().time_since_epoch().count()));
    for (int d = 0; d < kFolders; ++d) fs::create_directories(out / ("d" + std::to_string(d)));
    const auto t0 = Clock::now();
    // The listings, then each file's property and bytes.
    std::vector<std::vector<std::pair<std::string, std::string>>> files(kFolders);  // name, key
    bool ok = InParallel(drive, cookie, kFolders, kFolders, [&](Client& c, int d) {
      std::string a;
      if (!c.Call("GET", "/service/rl/1/sync/resource/list?resourceKey=" + folderKeys[d] + "&cursor=&limit=2000&service=drive",
                  "", "application/json", &a))
        return false;
      // Held here: a range over a member of the temporary would outlive it.
      const Json::Value listing = Parse(a);
      for (const auto& r : listing["result"]["resources"]) {
        const std::string p = r["resourcePath"].asString();
        files[d].emplace_back(p.substr(p.rfind('/') + 1), r["resourceKey"].asString());
      }
      if (files[d].empty()) c.lastFailure = "the listing of d" + std::to_string(d) + " (" + folderKeys[d] + ") holds nothing: " + a.substr(0, 300);
      return !files[d].empty();
    });
    std::vector<std::pair<fs::path, std::string>> all;
    for (int d = 0; d < kFolders; ++d)
      for (auto& [name, key] : files[d]) all.emplace_back(out / ("d" + std::to_string(d)) / name, key);
    ok = ok && all.size() == static_cast<size_t>(kFolders * kPerFolder) &&
         InParallel(drive, cookie, 12, static_cast<int>(all.size()), [&](Client& c, int i) {
           std::string a, bytes;
           if (!c.Call("GET", "/service/rl/1/file/get?resourceKey=" + all[i].second + "&service=drive", "",
                       "application/json", &a))
             return false;
           const Json::Value v = Parse(a);
           std::string target = v["downloadUrl"].asString();
           target = target.empty() ? "/rl/1/file/download.api?resourceKey=" + all[i].second + "&service=drive"
                                   : PathOfUrl(target);
           if (!c.Call("GET", target, "", "application/octet-stream", &bytes) || bytes.size() != kSize) return false;
           qbx::e2e::WriteAll(all[i].first, bytes);
           return true;
         });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!ok)
      state.SkipWithError(("a reference request failed, " + std::to_string(all.size()) + " files listed: " + g_failure).c_str());
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kPerFolder);
  state.SetLabel("files/s, 10 listings then property + GET, 12 at once");
}
BENCHMARK(BM_TreeDownReferenceCurl)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_TreeUpThroughTheSystem(benchmark::State& state) {
  for (auto _ : state) {
    FreshMachineRoot();
    qbx::e2e::System sys;
    if (!sys.Start() || !sys.WaitFor([&] { return fs::exists(sys.PersonalRoot() / "readme.txt"); })) {
      state.SkipWithError(("the system did not come up: " + sys.LastError()).c_str());
      return;
    }
    const fs::path top = sys.PersonalRoot() / "Tree";
    const auto t0 = Clock::now();
    for (int d = 0; d < kFolders; ++d) {
      fs::create_directories(top / ("d" + std::to_string(d)));
      for (int f = 0; f < kPerFolder; ++f) qbx::e2e::WriteAll(top / ("d" + std::to_string(d)) / Name(f), Content(d, f));
    }
    int d = 0;
    const bool whole = qbx::e2e::System::WaitFor(
        [&] {
          for (; d < kFolders; ++d) {
            const auto names = sys.ListAsOtherClient("/Tree/d" + std::to_string(d));
            if (!names || names->size() < static_cast<size_t>(kPerFolder)) return false;
          }
          return true;
        },
        std::chrono::seconds(240));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!whole) state.SkipWithError("the tree did not go up whole");
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kPerFolder);
  state.SetLabel("files/s, first write to the last file listed on the server");
}
BENCHMARK(BM_TreeUpThroughTheSystem)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// One file's upload as the client makes it: check-upload, then the bytes.
bool Upload(Client& c, const std::string& parentKey, const std::string& name, const std::string& bytes, bool overwrite) {
  Json::Value b;
  b["fileName"] = name;
  b["fileSize"] = Json::Int64(bytes.size());
  b["modifiedTime"] = "2024-05-06T07:08:09+09:00";
  b["overwrite"] = overwrite;
  std::string a, put;
  if (!c.Call("POST", "/rl/1/v1/files/" + parentKey + "?service=drive", Json::FastWriter().write(b),
              "application/json", &a))
    return false;
  return c.Call("PUT", PathOfUrl(Parse(a)["uploadUrl"].asString()) + (overwrite ? "&writeMode=overwrite" : "&writeMode=none"),
                bytes, "application/octet-stream", &put);
}

void BM_TreeUpReferenceCurl(benchmark::State& state) {
  for (auto _ : state) {
    FreshMachineRoot();
    qbx::drivetest::DriveServer drive;
    qbx::drivetest::StartOptions so;
    so.demo = true;
    Json::Value tree;
    tree["name"] = "Tree";
    for (int d = 0; d < kFolders; ++d) {
      Json::Value folder;
      folder["name"] = "d" + std::to_string(d);
      folder["children"] = Json::arrayValue;
      tree["children"].append(folder);
    }
    Json::Value seed;
    seed["accounts"][0]["userId"] = "demo";
    seed["accounts"][0]["tree"].append(tree);
    so.seedJson = Json::FastWriter().write(seed);
    if (!drive.Start(so)) {
      state.SkipWithError(drive.LastError().c_str());
      return;
    }
    const std::string cookie = drive.CookieOf("demo").value_or("");
    std::vector<std::string> keys;
    for (int d = 0; d < kFolders; ++d) keys.push_back(drive.KeyOf("demo", "/Tree/d" + std::to_string(d)).value_or(""));
    const auto t0 = Clock::now();
    const bool ok = InParallel(drive, cookie, 6, kFolders * kPerFolder, [&](Client& c, int i) {
      const int d = i / kPerFolder, f = i % kPerFolder;
      return Upload(c, keys[d], Name(f), Content(d, f), false);
    });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!ok) state.SkipWithError("a reference upload failed");
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kPerFolder);
  state.SetLabel("files/s, check-upload + PUT, 6 at once");
}
BENCHMARK(BM_TreeUpReferenceCurl)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// A save: new bytes written over a synced file, until the server holds them.
constexpr int kSaves = 5;
void BM_SaveToServerThroughTheSystem(benchmark::State& state) {
  for (auto _ : state) {
    FreshMachineRoot();
    qbx::e2e::System sys;
    if (!sys.Start() ||
        !sys.WaitFor([&] { return qbx::e2e::ReadAll(sys.PersonalRoot() / "readme.txt") == "A small tree for the demo.\n"; })) {
      state.SkipWithError(("the system did not come up: " + sys.LastError()).c_str());
      return;
    }
    double seconds = 0;
    for (int i = 0; i < kSaves; ++i) {
      const std::string bytes = "save " + std::to_string(i) + "\n";
      const auto t0 = Clock::now();
      qbx::e2e::WriteAll(sys.PersonalRoot() / "readme.txt", bytes);
      if (!qbx::e2e::System::WaitFor([&] { return sys.ServerContent("/readme.txt") == bytes; }, std::chrono::seconds(60))) {
        state.SkipWithError("a save did not reach the server");
        return;
      }
      seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    state.SetIterationTime(seconds / kSaves);
  }
  state.SetLabel("seconds a save, write to the server holding the bytes (mean of 5)");
}
BENCHMARK(BM_SaveToServerThroughTheSystem)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_SaveToServerReferenceCurl(benchmark::State& state) {
  for (auto _ : state) {
    FreshMachineRoot();
    qbx::drivetest::DriveServer drive;
    qbx::drivetest::StartOptions so;
    so.demo = true;
    if (!drive.Start(so)) {
      state.SkipWithError(drive.LastError().c_str());
      return;
    }
    Client c(drive, drive.CookieOf("demo").value_or(""));
    const std::string root = drive.KeyOf("demo", "/").value_or("");
    double seconds = 0;
    for (int i = 0; i < kSaves; ++i) {
      const auto t0 = Clock::now();
      if (!Upload(c, root, "readme.txt", "save " + std::to_string(i) + "\n", true)) {
        state.SkipWithError("a reference upload failed");
        return;
      }
      seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    state.SetIterationTime(seconds / kSaves);
  }
  state.SetLabel("seconds a save, check-upload + PUT (mean of 5)");
}
BENCHMARK(BM_SaveToServerReferenceCurl)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (!g_rootParent.empty()) fs::remove_all(g_rootParent, ec);
  return 0;
}
