// Uploads through the transfer manager against the drive service stand-in.
// - 10,000 files of 4 KiB in 100 folders through CSockMgr::StartUpload and
//   its pool; the reference: plain libcurl sending the same check and PUT
//   pairs with as many connections as the pool has workers (the loopback
//   bound). Both report the stand-in's CPU time per request.
// - One 1 GiB file through the parallel path, with peak memory; the
//   reference: curl's PUT of the same file to the same stand-in.
// Sizes: QBX_UPLOAD_BENCH_FILES (default 10000), QBX_UPLOAD_BENCH_BIG_MIB
// (default 1024) may make them smaller.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <json/json.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "LegacyServices.h"
#include "MergeBase.h"
#include "SockMgr.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "bench_machine.h"
#include "bench_standin.h"
#include "plat/netmap.h"
#include "plat/path.h"
#include "testing/drive_server_kit.h"

namespace {

// Times many small uploads and one large upload through CSockMgr, beside plain libcurl sending the
// same kinds of requests to the same local server. The four benchmarks share one World, which W()
// builds on first use and which holds the server, the seeded folder keys, the manager, the merge
// tree and the local files. The manager reports each end of an upload to Sink, so a benchmark must
// clear the counts, start its uploads and then block in WaitFor. The references go through
// CurlClient::Send instead and need no Sink. CPU and memory figures come from getrusage and /proc.
int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : def;
}
// EnvInt takes only a positive atoi result, so an unset, non-numeric, zero or negative value
// leaves 10,000; "500" gives 500 files, five to a folder.
const int kFiles = EnvInt("QBX_UPLOAD_BENCH_FILES", 10'000);
constexpr int kFolders = 100;
constexpr int kSmall = 4096;
// The value is widened before the shift: 1024 becomes 1,073,741,824 bytes, and 2048 would no
// longer fit an int.
const int64_t kBig = int64_t{EnvInt("QBX_UPLOAD_BENCH_BIG_MIB", 1024)} << 20;
using benchstandin::kHosts;
const std::u16string kLocal = u"C:\\Users\\kim\\Sync";

// This is the high-water mark of the whole process and does not fall again, so a reading includes
// whatever earlier benchmarks used.
int64_t PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// utime + stime of this process (every thread), in seconds.
double OwnCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process, in seconds.
double ProcessCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The command name stands in parentheses and may itself hold spaces or a ')', so the fields are
  // counted from the last one. A process that is gone gives empty text and a result of 0.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // The first field after the name is field 3 of the stat line; 14 and 15 are user and system time
  // in clock ticks. With 100 ticks a second, 200 + 50 ticks give 2.5 seconds.
  for (int i = 3; rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    if (i == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Counts the finished notices.
struct Sink : IUploadRunableCallback {
  // Guards both counts, which the notices change while a benchmark resets them or waits on them.
  std::mutex lock;
  std::condition_variable changed;
  int finished = 0, failed = 0;
  void OnUploadStarted(std::shared_ptr<RESPONSE_FILESTART>) override {}
  void OnUploadFinished(std::shared_ptr<RESPONSEINFO> n) override {
    std::lock_guard<std::mutex> g(lock);
    // Failed uploads count as finished too, so a wait ends even when some fail; the benchmarks
    // look at the failed count afterwards.
    ++finished;
    failed += n->transErrCode != 0;
    changed.notify_all();
  }
  // The count runs on between calls, so it has to be set back to 0 before the uploads it should
  // cover. Returns false after 30 minutes.
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::minutes(30), [&] { return finished >= n; });
  }
};

// The sink is declared before the manager that gets its address, so the manager is destroyed
// first. Likewise root has to stand before personal, which refers into it.
struct World {
  qbx::drivetest::DriveServer server;
  std::vector<std::string> folderKeys;
  std::string docsKey, cookie;
  Sink sink;
  std::unique_ptr<CSockMgr> mgr;
  CMergeRootDir root{u"C:\\Sync"};
  CMergeDir& personal = *root.AddSubDir(u". Personal_Root", 0, CMergeBase::kSourceLocal, u"");
  std::vector<CMergeDir*> folders;
  std::vector<CMergeFile*> items;
  int poolBase = 8;
  // Set only as the constructor's last step; each early return leaves it false, and the benchmarks
  // then skip with an error.
  bool ok = false;

  World() {
    benchmachine::Prepare();
    if (!server.Start()) return;
    // The seed must generate at least kFolders folders under Up: the loop below asks for d0 to d99
    // and gives up at the first one without a key.
    auto s = server.Seed(R"({"accounts":[{"userId":"kim","location":11,"quota":1000000000000,
        "fileMaxSize":100000000000,"tree":[{"name":"Up","generate":{"folders":100,"files":0}},
        {"name":"Docs","children":[]}]}]})");
    if (!s) return;
    Json::Value answer = benchstandin::ParseSeedAnswer(*s);
    for (int i = 0; i < kFolders; ++i) {
      auto key = server.KeyOf("kim", "/Up/d" + std::to_string(i));
      if (!key) return;
      folderKeys.push_back(*key);
    }
    docsKey = answer["items"]["kim:/Docs"].asString();
    cookie = answer["accounts"]["kim"]["cookie"].asString();
    benchstandin::PointServerApiAt(server, cookie);
    // Static, so the record outlives the constructor; Initialize is handed its address.
    static stSYNC_LOGIN_INFO login;
    benchstandin::FillLogin(login, cookie);
    // As the sync manager sizes it: twice the processors, 4 to 8.
    unsigned cores = std::thread::hardware_concurrency();
    // One processor gives 4, three give 6 and sixteen give 8. An unknown count, which the library
    // reports as 0, also gives 4.
    poolBase = static_cast<int>(std::clamp(2 * cores, 4u, 8u));
    mgr = std::make_unique<CSockMgr>(&sink, poolBase);
    if (mgr->Initialize(&login, 0, nullptr) != 1) return;
    // The local files: 100 folders of 4 KiB files.
    std::string data(kSmall, 'x');
    for (int f = 0; f < kFolders; ++f) {
      std::u16string dir = kLocal + u"\\d" + Utf8ToWide(std::to_string(f));
      std::filesystem::create_directories(plat::HostPathOf(dir));
      folders.push_back(personal.AddSubDir(u"d" + Utf8ToWide(std::to_string(f)), 0, CMergeBase::kSourceLocal, u""));
    }
    for (int i = 0; i < kFiles; ++i) {
      // File 250 goes to folder d50 as f250.txt. LocalPath and the folder keys used by the
      // benchmarks follow the same remainder rule, so they must change together.
      int f = i % kFolders;
      std::u16string name = u"f" + Utf8ToWide(std::to_string(i)) + u".txt";
      // The temporary stream closes at the end of the statement, so the content is written out
      // before an upload can read it.
      std::ofstream(plat::HostPathOf(LocalPath(i)), std::ios::binary).write(data.data(), kSmall);
      items.push_back(folders[f]->AddSubFile(name, kSmall, 0, CMergeBase::kSourceLocal, u"", 0));
    }
    ok = true;
  }
  std::u16string LocalPath(int i) const {
    return kLocal + u"\\d" + Utf8ToWide(std::to_string(i % kFolders)) + u"\\f" + Utf8ToWide(std::to_string(i)) +
           u".txt";
  }
  int Requests(const std::string& route) { return static_cast<int>(server.Stats()[route].requests); }
};
// Built once and kept until the process ends. The first benchmark to call it pays for the setup
// before its timed loop, and a failed setup is not tried again.
World& W() {
  static World w;
  return w;
}

void BM_SmallFilesThroughStartUpload(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  double cpu = 0, own = 0;
  int requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The counts are cleared before the first StartUpload; clearing them later could drop
      // notices, and WaitFor would then not reach its number.
      std::lock_guard<std::mutex> g(w.sink.lock);
      w.sink.finished = w.sink.failed = 0;
    }
    w.server.ResetStats();
    const double cpu0 = ProcessCpuSeconds(w.server.Pid());
    const double own0 = OwnCpuSeconds();
    state.ResumeTiming();
    for (int i = 0; i < kFiles; ++i)
      w.mgr->StartUpload(*w.items[i], w.LocalPath(i), Utf8ToWide(w.folderKeys[i % kFolders]), 0, kSmall);
    // The clock runs until the last finished notice, so the time covers queueing, the check and
    // the PUT of each file.
    if (!w.sink.WaitFor(kFiles)) return state.SkipWithError("uploads did not finish");
    state.PauseTiming();
    own += OwnCpuSeconds() - own0;
    cpu += ProcessCpuSeconds(w.server.Pid()) - cpu0;
    requests += w.Requests("checkUploadRequest") + w.Requests("UploadRequest");
    if (w.sink.failed) return state.SkipWithError("an upload failed");
    state.ResumeTiming();
  }
  w.mgr->WaitForAllTransfers();
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(kFiles) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  state.counters["workers"] = w.mgr->SlotCapacity();
  // 2 CPU seconds over 20,000 requests give 100 microseconds; without requests the figure is 0
  // rather than a division by zero.
  state.counters["server CPU us/request"] = requests ? cpu * 1e6 / requests : 0;
  state.counters["client CPU us/file"] = own * 1e6 / (static_cast<double>(kFiles) * state.iterations());
}
// Wall time is used because the uploads run on the pool while this thread mostly waits, so its own
// CPU time would say little.
BENCHMARK(BM_SmallFilesThroughStartUpload)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// libcurl may hand over the answer in several pieces, and it aborts the transfer if fewer bytes
// are reported as taken than it gave.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A body comes either from memory or from a file; when file is set, data and left are not used and
// data may be null.
struct Upload {
  const char* data;
  size_t left;
  FILE* file = nullptr;
};
// Returning 0 ends the body. A 4,096-byte body and a larger buffer take one call that copies
// everything and then, if asked again, one that returns 0.
size_t Feed(char* buf, size_t size, size_t n, void* arg) {
  auto* u = static_cast<Upload*>(arg);
  if (u->file) return std::fread(buf, 1, size * n, u->file);
  size_t k = std::min(size * n, u->left);
  std::memcpy(buf, u->data, k);
  u->data += k;
  u->left -= k;
  return k;
}

// One kept connection per thread, as the transfer manager's uploads have.
struct CurlClient {
  CURL* h = nullptr;
  curl_slist* to = nullptr;
  std::string cookie;
  explicit CurlClient(World& w) {
    h = curl_easy_init();
    // The two empty leading fields match every host and port, so connections go to the local
    // server while the URL keeps its host name for the certificate check.
    std::string connect = "::127.0.0.1:" + std::to_string(w.server.Port());
    to = curl_slist_append(nullptr, connect.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, to);
    curl_easy_setopt(h, CURLOPT_CAINFO, w.server.CaFile().c_str());
    cookie = w.cookie;
    curl_easy_setopt(h, CURLOPT_COOKIE, cookie.c_str());
  }
  ~CurlClient() {
    // The handle refers to the connect list, so the handle goes first.
    curl_easy_cleanup(h);
    curl_slist_free_all(to);
  }
  // The check, then the PUT of the body to the upload address it gave.
  bool Send(const std::string& parentKey, const std::string& name, const char* data, int64_t size, FILE* file) {
    std::string url = std::string("https://") + kHosts[0] + "/rl/11/v1/files/" + parentKey + "?service=drive";
    // The name enters the JSON unescaped and so must hold no quotes or backslashes; callers pass
    // names such as f12.txt.
    std::string body = R"({"fileName":")" + name + R"(","fileSize":)" + std::to_string(size) +
                       R"(,"modifiedTime":"2024-01-01T00:00:00+00:00","overwrite":true})";
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json;charset=UTF-8");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // The handle still has the previous Send's PUT settings, so upload mode is switched off before
    // POST is chosen.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so body has to live until the request is done.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    bool ok = curl_easy_perform(h) == CURLE_OK;
    curl_slist_free_all(headers);
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    if (!ok || !r->parse(answer.data(), answer.data() + answer.size(), &v, nullptr)) return false;
    std::string put = v["uploadUrl"].asString() + "&writeMode=overwrite";
    Upload u{data, static_cast<size_t>(size), file};
    // Collect appends to the same string, so the check's answer is emptied before the PUT writes
    // its own.
    answer.clear();
    headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
    curl_easy_setopt(h, CURLOPT_URL, put.c_str());
    // Turning POST off resets the request type, so it has to come before upload mode selects PUT.
    curl_easy_setopt(h, CURLOPT_POST, 0L);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, Feed);
    curl_easy_setopt(h, CURLOPT_READDATA, &u);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    ok = curl_easy_perform(h) == CURLE_OK;
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // libcurl also reports success for an HTTP error answer here, so the status is tested as well.
    return ok && status == 200;
  }
};

// The reference: plain libcurl, the same pairs, as many connections as workers.
void BM_ReferenceCurlSmallFiles(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  const int threads = w.mgr->SlotCapacity();
  std::string data(kSmall, 'y');
  double cpu = 0, own = 0;
  int requests = 0;
  std::atomic<int> failed{0};
  for (auto _ : state) {
    state.PauseTiming();
    w.server.ResetStats();
    const double cpu0 = ProcessCpuSeconds(w.server.Pid());
    const double own0 = OwnCpuSeconds();
    state.ResumeTiming();
    // Each next++ hands out an index once, so no file is sent twice. Every thread takes one index
    // past the end before it stops: with 8 threads and 10,000 files the counter ends at 10,008.
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        CurlClient c(w);
        for (int i = next++; i < kFiles; i = next++)
          if (!c.Send(w.folderKeys[i % kFolders], "f" + std::to_string(i) + ".txt", data.data(), kSmall, nullptr))
            ++failed;
      });
    for (auto& t : pool) t.join();
    state.PauseTiming();
    own += OwnCpuSeconds() - own0;
    cpu += ProcessCpuSeconds(w.server.Pid()) - cpu0;
    requests += w.Requests("checkUploadRequest") + w.Requests("UploadRequest");
    state.ResumeTiming();
  }
  if (failed) return state.SkipWithError("a curl upload failed");
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(kFiles) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  state.counters["connections"] = threads;
  state.counters["server CPU us/request"] = requests ? cpu * 1e6 / requests : 0;
  state.counters["client CPU us/file"] = own * 1e6 / (static_cast<double>(kFiles) * state.iterations());
}
BENCHMARK(BM_ReferenceCurlSmallFiles)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The file is written on the first call only. World must exist by then, because its constructor
// creates the folder this path lies in.
const std::u16string& BigFile() {
  static const std::u16string path = [] {
    std::u16string p = kLocal + u"\\big.bin";
    std::ofstream out(plat::HostPathOf(p), std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int64_t at = 0; at < kBig; at += static_cast<int64_t>(block.size())) {
      // Every 8 bytes hold the block's offset, so blocks differ from one another: the first is all
      // zeros, the second repeats 1,048,576.
      for (size_t i = 0; i < block.size(); i += 8) std::memcpy(&block[i], &at, 8);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return p;
  }();
  return path;
}

void BM_BigFileThroughParallelUpload(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  const std::u16string& path = BigFile();
  CMergeFile& item = *w.personal.AddSubFile(u"big.bin", 0, 0, CMergeBase::kSourceLocal, u"", 0);
  item.SetExistsIn(CMergeBase::kSourceServer, true);  // each pass replaces the one before
  // The peak only grows, so the two counters are read together: equal values mean the upload
  // stayed within memory already reached earlier.
  const int64_t rssBefore = PeakRssKiB();
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard<std::mutex> g(w.sink.lock);
      w.sink.finished = w.sink.failed = 0;
    }
    state.ResumeTiming();
    w.mgr->StartUpload(item, path, Utf8ToWide(w.docsKey), 0, kBig);
    if (!w.sink.WaitFor(1) || w.sink.failed) return state.SkipWithError("the upload failed");
  }
  w.mgr->WaitForAllTransfers();
  state.SetBytesProcessed(state.iterations() * kBig);
  state.counters["peak RSS MiB"] = static_cast<double>(PeakRssKiB()) / 1024.0;
  state.counters["peak RSS before MiB"] = static_cast<double>(rssBefore) / 1024.0;
}
BENCHMARK(BM_BigFileThroughParallelUpload)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// The reference: curl's PUT of the same file (after its check), read from disk.
void BM_ReferenceCurlPutBigFile(benchmark::State& state) {
  World& w = W();
  if (!w.ok) return state.SkipWithError("stand-in did not start");
  const std::string host = plat::HostPathOf(BigFile()).string();
  CurlClient c(w);
  for (auto _ : state) {
    // Opened anew in each pass, so that reading starts at the first byte.
    FILE* f = std::fopen(host.c_str(), "rb");
    bool ok = f && c.Send(w.docsKey, "big-curl.bin", nullptr, kBig, f);
    if (f) std::fclose(f);
    if (!ok) return state.SkipWithError("curl upload failed");
  }
  state.SetBytesProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_ReferenceCurlPutBigFile)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
