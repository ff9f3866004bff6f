// The whole system (stand-in main program, sync program over the engine,
// drive service stand-in, broker) against a plain libcurl client on the same
// stand-in in the same run. Each case with its reference:
//
// - BM_InitialSyncDown/N: N files of 4 KiB in N/100 folders on the server,
//   an empty folder; from the sync program's start to the last file booked
//   (its row synced and its bytes on disk). BM_ReferenceDown/N: libcurl making
//   the requests the engine made (their counts per route are printed), with
//   the engine's parallelism. The sizes of --e2e_scale run too (the cost per
//   file at the largest against the one before).
// - BM_InitialSyncUp/N: the same tree in the folder before the sync program
//   starts, an account without it; to the last file booked, with the sync
//   program's CPU per file. BM_ReferenceUp/N: check-upload + PUT of each file
//   with the engine's parallelism, with the client's CPU per file.
// - BM_BigDown, BM_BigUp: one file of --e2e_big bytes; down from another
//   client's upload to the bytes in the folder, up from the file's close to
//   the server holding it (the watcher's quiet window inside). References:
//   one GET to a file, one check-upload + PUT from the file.
// - Latency, --e2e_changes each (p50, p99): a save to the server holding
//   the bytes (reference: check-upload + PUT); another client's change to
//   the local file's new bytes (reference: a GET after the upload); a
//   conflict (a local save and another client's change of the same file at
//   once) to the question shown at the stand-in main program.
// - BM_Idle/N: N synced files in N/100 folders, nothing changing: the sync
//   program's resident memory and wake-ups a second (context switches of
//   all its threads) over --e2e_idle_seconds, beside an idle `sleep`.
//
// Sizes are flags, so that a quick run is possible:
//   --e2e_files=10000 --e2e_scale=1000,10000,100000 --e2e_big=1G
//   --e2e_changes=200 --e2e_idle_files=100000 --e2e_idle_seconds=60
// Quick: --e2e_files=1000 --e2e_scale=1000 --e2e_big=64M --e2e_changes=20
//        --e2e_idle_files=1000 --e2e_idle_seconds=10
// and --benchmark_filter picks cases. The pairs and their ratios are printed
// after the table. QUENBOX_DIST names another install folder than the
// build's; QUENBOX_KEEP_TEST_ROOTS=1 keeps the machine roots (logs, databases).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_kit.h"
#include "plat/machine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- sizes ---------------------------------------------------------------------------

struct Flags {
  int files = 10000;
  std::vector<int> scale = {1000, 10000, 100000};
  int64_t big = int64_t{1} << 30;
  int changes = 200;
  int idleFiles = 100000;
  int idleSeconds = 60;
} g_flags;

int64_t ParseSize(const std::string& text) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  switch (end && *end ? *end : ' ') {
    case 'k': case 'K': v *= 1024; break;
    case 'm': case 'M': v *= 1024 * 1024; break;
    case 'g': case 'G': v *= 1024.0 * 1024 * 1024; break;
    default: break;
  }
  return static_cast<int64_t>(v);
}

// Takes the --e2e_* flags out of argv (the rest goes to Google Benchmark).
bool ParseFlags(int* argc, char** argv) {
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&](const char* name, std::string* v) {
      const std::string prefix = std::string("--") + name + "=";
      if (a.rfind(prefix, 0) != 0) return false;
      *v = a.substr(prefix.size());
      return true;
    };
    std::string v;
    if (value("e2e_files", &v)) {
      g_flags.files = std::max(1, std::atoi(v.c_str()));
    } else if (value("e2e_scale", &v)) {
      g_flags.scale.clear();
      std::stringstream s(v);
      for (std::string n; std::getline(s, n, ',');)
        if (std::atoi(n.c_str()) > 0) g_flags.scale.push_back(std::atoi(n.c_str()));
    } else if (value("e2e_big", &v)) {
      g_flags.big = std::max<int64_t>(1, ParseSize(v));
    } else if (value("e2e_changes", &v)) {
      g_flags.changes = std::max(1, std::atoi(v.c_str()));
    } else if (value("e2e_idle_files", &v)) {
      g_flags.idleFiles = std::max(1, std::atoi(v.c_str()));
    } else if (value("e2e_idle_seconds", &v)) {
      g_flags.idleSeconds = std::max(1, std::atoi(v.c_str()));
    } else if (a.rfind("--e2e_", 0) == 0) {
      std::fprintf(stderr, "unknown flag %s\n", a.c_str());
      return false;
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  return true;
}

// ---- the tree: file i is Tree/d<i/100>/f<i%100>.bin, 4 KiB -----------------------------

constexpr int kPerFolder = 100, kSize = 4096;
int Folders(int files) { return (files + kPerFolder - 1) / kPerFolder; }
std::string FolderName(int i) { return "d" + std::to_string(i / kPerFolder); }
std::string FileName(int i) { return "f" + std::to_string(i % kPerFolder) + ".bin"; }
std::string RelPath(int i) { return "Tree/" + FolderName(i) + "/" + FileName(i); }
std::string Content(int i) {
  std::string s(kSize, '.');
  const std::string tag = "file " + std::to_string(i) + "\n";
  s.replace(0, tag.size(), tag);
  return s;
}

// The seeds of the tree, one folder a call (a call's body is held in memory
// by the stand-in, which bounds it).
bool SeedTree(qbx::drivetest::DriveServer& drive, int files, bool withFiles, std::string* error) {
  for (int d = 0; d < Folders(files); ++d) {
    Json::Value folder;
    folder["name"] = FolderName(d * kPerFolder);
    folder["children"] = Json::arrayValue;
    for (int i = d * kPerFolder; withFiles && i < std::min(files, (d + 1) * kPerFolder); ++i) {
      Json::Value file;
      file["name"] = FileName(i);
      file["content"] = Content(i);
      folder["children"].append(file);
    }
    Json::Value tree;
    tree["name"] = "Tree";
    tree["children"].append(folder);
    Json::Value seed;
    seed["accounts"][0]["userId"] = "demo";
    seed["accounts"][0]["tree"].append(tree);
    if (!drive.Seed(Json::FastWriter().write(seed))) {
      *error = "the seed of " + FolderName(d * kPerFolder) + ": " + drive.LastError();
      return false;
    }
  }
  return true;
}

// ---- a fresh machine root for each run of the system ---------------------------------

fs::path g_rootParent;
fs::path g_lastRoot;
bool KeepRoots() { return std::getenv("QUENBOX_KEEP_TEST_ROOTS") != nullptr; }
void FreshMachineRoot() {
  if (g_rootParent.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "qbx-bench-e2e-XXXXXX").string();
    g_rootParent = ::mkdtemp(tmpl.data());
  }
  std::error_code ec;
  if (!g_lastRoot.empty() && !KeepRoots()) fs::remove_all(g_lastRoot, ec);  // the disk holds one case at a time
  static int n = 0;
  g_lastRoot = g_rootParent / ("m" + std::to_string(n++));
  fs::create_directories(g_lastRoot);
  plat::SetMachineRoot(g_lastRoot);
}

// ---- what /proc says of a process ------------------------------------------------------

std::vector<std::string> StatFields(int pid) {
  const std::string stat = qbx::e2e::ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  std::vector<std::string> f;
  if (close == std::string::npos) return f;
  std::stringstream s(stat.substr(close + 2));
  for (std::string x; s >> x;) f.push_back(x);
  return f;  // f[0] is field 3 (state)
}
double Ticks() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }
// User and system CPU seconds of all its threads.
double CpuSeconds(int pid) {
  const auto f = StatFields(pid);
  return f.size() > 12 ? (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / Ticks() : 0;
}
double BootSecondsNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}
// When the process started, in seconds since boot (10 ms steps).
double StartBootSeconds(int pid) {
  const auto f = StatFields(pid);
  return f.size() > 19 ? std::atof(f[19].c_str()) / Ticks() : 0;
}
int64_t StatusValue(const fs::path& status, const std::string& name) {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::atoll(line.c_str() + name.size() + 1);
  return -1;
}
// Context switches of all its threads (each a wake-up but for preemptions).
int64_t ContextSwitches(int pid) {
  int64_t n = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    n += std::max<int64_t>(0, StatusValue(t.path() / "status", "voluntary_ctxt_switches"));
    n += std::max<int64_t>(0, StatusValue(t.path() / "status", "nonvoluntary_ctxt_switches"));
  }
  return n;
}
double RssMiB(int pid) { return StatusValue("/proc/" + std::to_string(pid) + "/status", "VmRSS") / 1024.0; }
double ThisProcessCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// ---- the engine's database: files booked synced ------------------------------------------

// Files booked synced in the engine's database whose path below the
// personal root is `below` (lower case, "\\" between names): one file, or
// with a trailing "\\" every file under that folder; with `size`, only rows
// of that size.
class BookedCounter {
 public:
  explicit BookedCounter(std::string below, int64_t size = -1) : below_(std::move(below)), size_(size) {}
  ~BookedCounter() {
    if (st_) sqlite3_finalize(st_);
    if (db_) sqlite3_close(db_);
  }
  // -1 while the database is not there.
  int64_t Count() {
    if (!db_ && !Open()) return -1;
    int64_t n = -1;
    if (sqlite3_step(st_) == SQLITE_ROW) n = sqlite3_column_int64(st_, 0);
    sqlite3_reset(st_);
    return n;
  }

 private:
  bool Open() {
    const fs::path users = plat::MachineRoot() / "drives" / "c" / "Users";
    std::error_code ec;
    fs::path file;
    for (const auto& user : fs::directory_iterator(users, ec)) {
      const fs::path data = user.path() / "AppData" / "Local" / "Harnwick" / "Quenbox";
      for (const auto& account : fs::directory_iterator(data, ec))
        for (const auto& f : fs::directory_iterator(account.path() / "SyncLog", ec))
          if (f.path().extension() == ".db") file = f.path();
    }
    if (file.empty()) return false;
    // Read-write: the engine keeps a write-ahead log, whose index a reader writes too.
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
      return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    const std::string like = "%\\. personal_root\\" + below_ + (below_.empty() || below_.back() == '\\' ? "%" : "");
    if (sqlite3_prepare_v2(db_,
                           "SELECT COUNT(*) FROM tb_file_info_personal WHERE dir_flag = 0 AND sync_state = 0 "
                           "AND file_name LIKE ? AND (?2 < 0 OR file_size = ?2)",
                           -1, &st_, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
      return false;
    }
    sqlite3_bind_text(st_, 1, like.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st_, 2, size_);
    return true;
  }
  std::string below_;
  int64_t size_ = -1;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// Waits until `done` holds, looking again after `every`; false at the bound.
bool Poll(const std::function<bool()>& done, std::chrono::milliseconds bound,
          std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto end = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// The bound of a wait for n files: slow machines too, never for ever.
std::chrono::milliseconds BoundFor(int64_t files) { return std::chrono::milliseconds(180000 + files * 20); }

// ---- the libcurl reference -----------------------------------------------------------

size_t Keep(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}
size_t ToFile(char* p, size_t s, size_t n, void* out) { return std::fwrite(p, 1, s * n, static_cast<FILE*>(out)); }
size_t FromFile(char* p, size_t s, size_t n, void* in) { return std::fread(p, 1, s * n, static_cast<FILE*>(in)); }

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
  // A call with `body` (or the file `upload`) sent and the answer kept in
  // `answer` (or written to the file `download`).
  bool Call(const std::string& method, const std::string& path, const std::string& body, const std::string& type,
            std::string* answer, FILE* download = nullptr, FILE* upload = nullptr, int64_t uploadSize = 0) {
    answer->clear();
    curl_easy_reset(h);
    curl_slist* hl = curl_slist_append(nullptr, cookie.c_str());
    hl = curl_slist_append(hl, ("Content-Type: " + type).c_str());
    const std::string url = "https://api.quenbox.example" + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, to);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    if (upload) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, FromFile);
      curl_easy_setopt(h, CURLOPT_READDATA, upload);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(uploadSize));
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    if (download) {
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, ToFile);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, download);
    } else {
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Keep);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, answer);
    }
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
bool InParallel(qbx::drivetest::DriveServer& drive, const std::string& cookie, int parallel, int count,
                const std::function<bool(Client&, int)>& work, std::string* failure) {
  std::atomic<int> next{0}, bad{0};
  std::mutex lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t)
    threads.emplace_back([&] {
      Client c(drive, cookie);
      for (int i = next++; i < count; i = next++)
        if (!work(c, i)) {
          ++bad;
          std::lock_guard<std::mutex> l(lock);
          if (failure->empty()) *failure = c.lastFailure.empty() ? "item " + std::to_string(i) : c.lastFailure;
        }
    });
  for (auto& t : threads) t.join();
  return bad.load() == 0;
}

// One file's upload as the client makes it: check-upload, then the bytes
// (the text, or the file `from` of `size` bytes).
bool Upload(Client& c, const std::string& parentKey, const std::string& name, const std::string& bytes, bool overwrite,
            const std::string& modifiedTime = "2024-05-06T07:08:09+09:00", FILE* from = nullptr, int64_t size = -1) {
  Json::Value b;
  b["fileName"] = name;
  b["fileSize"] = Json::Int64(from ? size : static_cast<int64_t>(bytes.size()));
  b["modifiedTime"] = modifiedTime;
  b["overwrite"] = overwrite;
  std::string a, put;
  if (!c.Call("POST", "/rl/1/v1/files/" + parentKey + "?service=drive", Json::FastWriter().write(b),
              "application/json", &a))
    return false;
  const std::string target =
      PathOfUrl(Parse(a)["uploadUrl"].asString()) + (overwrite ? "&writeMode=overwrite" : "&writeMode=none");
  return c.Call("PUT", target, bytes, "application/octet-stream", &put, nullptr, from, size);
}

// A file's property, then its bytes (to `out`, or kept in `bytes`).
bool Download(Client& c, const std::string& key, std::string* bytes, FILE* out = nullptr) {
  std::string a;
  if (!c.Call("GET", "/service/rl/1/file/get?resourceKey=" + key + "&service=drive", "", "application/json", &a))
    return false;
  std::string target = Parse(a)["downloadUrl"].asString();
  target = target.empty() ? "/rl/1/file/download.api?resourceKey=" + key + "&service=drive" : PathOfUrl(target);
  return c.Call("GET", target, "", "application/octet-stream", bytes, out);
}

// ---- what the runs found, for the pairs printed at the end ------------------------------

struct Figure {
  double value = 0;
  std::string unit;
};
std::map<std::string, Figure> g_figures;  // "case" -> figure
std::vector<std::string> g_notes;          // requests per route and other facts, printed at the end
void Note(const std::string& text) { g_notes.push_back(text); }

std::string Routes(const std::map<std::string, qbx::drivetest::RouteStats>& stats, int64_t files) {
  std::string out;
  for (const auto& [name, s] : stats) {
    if (s.requests == 0 || name.rfind("__", 0) == 0 || name.empty()) continue;
    char buf[200];
    std::snprintf(buf, sizeof buf, " %s %lld (%.2f a file, peak %lld)", name.c_str(),
                  static_cast<long long>(s.requests), files ? static_cast<double>(s.requests) / files : 0.0,
                  static_cast<long long>(s.peak));
    out += buf;
  }
  return out;
}
// The connections the calls came on (one peer address each), of the calls
// the stand-in's record still holds (its last ones).
std::string Connections(qbx::drivetest::DriveServer& drive) {
  std::set<std::string> peers;
  size_t calls = 0;
  for (const auto& r : drive.Requests()) {
    if (r.path.rfind("/__", 0) == 0) continue;
    peers.insert(r.peer);
    ++calls;
  }
  return "; the last " + std::to_string(calls) + " calls recorded came on " + std::to_string(peers.size()) +
         " connections";
}
int64_t Peak(const std::map<std::string, qbx::drivetest::RouteStats>& stats, const std::string& route) {
  auto it = stats.find(route);
  return it == stats.end() ? 0 : it->second.peak;
}
// The engine's parallelism: its downloader's workers and its upload slots
// (the most check-uploads its runs had in flight; it may not keep them all
// busy, the reference does).
constexpr int g_downParallel = 12;
int g_upParallel = 12;

// ---- initial sync down -----------------------------------------------------------------

// Every file's bytes on disk, looked at in order (one found stays found).
struct BytesCheck {
  fs::path top;
  int files = 0, next = 0;
  bool Done() {
    for (; next < files; ++next)
      if (qbx::e2e::ReadAll(top / RelPath(next)) != Content(next)) return false;
    return true;
  }
};

void BM_InitialSyncDown(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  for (auto _ : state) {
    FreshMachineRoot();
    qbx::e2e::System sys;
    qbx::e2e::Options options;
    options.beforeMainProgram = [&](qbx::e2e::System& s, std::string* error) {
      return SeedTree(s.Drive(), files, true, error) && s.Drive().ResetStats() && s.Drive().ClearRequests();
    };
    if (!sys.Start(options)) {
      state.SkipWithError(sys.LastError().c_str());
      return;
    }
    const int pid = sys.SyncPid();
    const double started = StartBootSeconds(pid);
    BookedCounter booked("tree\\");
    BytesCheck bytes{sys.PersonalRoot(), files};
    double end = 0;
    const bool whole = Poll([&] {
      if (booked.Count() < files || !bytes.Done()) return false;
      end = BootSecondsNow();
      return true;
    }, BoundFor(files), std::chrono::milliseconds(files >= 50000 ? 100 : 20));
    const double cpu = CpuSeconds(pid);
    const auto stats = sys.Drive().Stats();
    if (!whole) {
      state.SkipWithError(("the tree did not come down whole: " + std::to_string(booked.Count()) +
                           " booked, bytes of " + std::to_string(bytes.next) + " files")
                              .c_str());
      return;
    }
    const double seconds = end - started;
    state.SetIterationTime(seconds);
    state.counters["cpu_ms_per_file"] = cpu * 1000 / files;
    state.counters["seconds"] = seconds;
    g_figures["down/" + std::to_string(files)] = {files / seconds, "files/s"};
    g_figures["down-cost/" + std::to_string(files)] = {seconds / files * 1e6, "us/file"};
    state.counters["downloads_at_once"] = static_cast<double>(Peak(stats, "downloadRequest"));
    Note("engine down " + std::to_string(files) + ":" + Routes(stats, files) + Connections(sys.Drive()));
  }
  state.SetItemsProcessed(state.iterations() * files);
  state.SetLabel("files/s, sync program start to the last file booked, bytes on disk");
}

void BM_ReferenceDown(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  for (auto _ : state) {
    FreshMachineRoot();
    qbx::drivetest::DriveServer drive;
    qbx::drivetest::StartOptions so;
    so.demo = true;
    std::string error;
    if (!drive.Start(so) || !SeedTree(drive, files, true, &error)) {
      state.SkipWithError((drive.LastError() + " " + error).c_str());
      return;
    }
    const std::string cookie = drive.CookieOf("demo").value_or("");
    const std::string root = drive.KeyOf("demo", "/").value_or("");
    const fs::path out = g_lastRoot / "ref-down";
    drive.ResetStats();
    drive.ClearRequests();
    const double cpu0 = ThisProcessCpu();
    const auto t0 = Clock::now();
    // As the engine lists: every folder in one call, then the files of
    // them all in one; then each file's property and bytes.
    std::vector<std::pair<fs::path, std::string>> all;  // where, key
    bool ok = InParallel(drive, cookie, 1, 1, [&](Client& c, int) {
      std::string a;
      if (!c.Call("GET", "/service/rl/1/sync/folder/list?resourceKey=" + root, "", "application/x-www-form-urlencoded", &a))
        return false;
      const Json::Value folders = Parse(a);  // held: a range over a member of a temporary outlives it
      std::map<std::string, fs::path> where;  // folder key -> local folder
      std::string body;
      for (const auto& f : folders["result"]["folderList"]) {
        const std::string p = f["resourcePath"].asString();
        if (p.rfind("/Tree/", 0) != 0) continue;
        where[f["resourceKey"].asString()] = out / p.substr(1);
        fs::create_directories(out / p.substr(1));
        body += (body.empty() ? "" : "&") + std::string("resourceKey=") + f["resourceKey"].asString();
      }
      if (!c.Call("POST", "/service/rl/1/sync/file/list", body, "application/x-www-form-urlencoded", &a)) return false;
      const Json::Value listed = Parse(a);
      for (const auto& f : listed["result"]["fileList"])
        all.emplace_back(where[f["parentResourceKey"].asString()] / f["resourceName"].asString(), f["resourceKey"].asString());
      if (all.size() != static_cast<size_t>(files))
        c.lastFailure = "the listing holds " + std::to_string(all.size()) + " files: " + a.substr(0, 300);
      return all.size() == static_cast<size_t>(files);
    }, &error);
    ok = ok && InParallel(drive, cookie, g_downParallel, files, [&](Client& c, int i) {
           std::string bytes;
           if (!Download(c, all[i].second, &bytes) || bytes.size() != kSize) return false;
           qbx::e2e::WriteAll(all[i].first, bytes);
           return true;
         }, &error);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = ThisProcessCpu() - cpu0;
    if (!ok) {
      state.SkipWithError(("a reference request failed, " + std::to_string(all.size()) + " files listed: " + error).c_str());
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["cpu_ms_per_file"] = cpu * 1000 / files;
    state.counters["parallel"] = g_downParallel;
    g_figures["ref-down/" + std::to_string(files)] = {files / seconds, "files/s"};
    Note("reference down " + std::to_string(files) + ":" + Routes(drive.Stats(), files) + Connections(drive));
  }
  state.SetItemsProcessed(state.iterations() * files);
  state.SetLabel("files/s, the folder and file listings, then property + GET, the engine's downloads at once");
}

// ---- initial sync up -------------------------------------------------------------------

void BM_InitialSyncUp(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  for (auto _ : state) {
    FreshMachineRoot();
    qbx::e2e::System sys;
    qbx::e2e::Options options;
    options.beforeMainProgram = [&](qbx::e2e::System& s, std::string* error) {
      std::error_code ec;
      for (int i = 0; i < files; ++i) {
        const fs::path file = s.PersonalRoot() / RelPath(i);
        if (i % kPerFolder == 0) fs::create_directories(file.parent_path(), ec);
        qbx::e2e::WriteAll(file, Content(i));
      }
      if (ec) *error = "the local tree: " + ec.message();
      return !ec && s.Drive().ResetStats() && s.Drive().ClearRequests();
    };
    if (!sys.Start(options)) {
      state.SkipWithError(sys.LastError().c_str());
      return;
    }
    const int pid = sys.SyncPid();
    const double started = StartBootSeconds(pid);
    BookedCounter booked("tree\\");
    double end = 0;
    const bool whole = Poll([&] {
      if (booked.Count() < files) return false;
      end = BootSecondsNow();
      return true;
    }, BoundFor(files), std::chrono::milliseconds(files >= 50000 ? 100 : 20));
    const double cpu = CpuSeconds(pid);
    const auto stats = sys.Drive().Stats();
    if (!whole) {
      state.SkipWithError(("the tree did not go up whole: " + std::to_string(booked.Count()) + " booked").c_str());
      return;
    }
    // Every file on the server with its bytes.
    std::map<std::string, std::string> server;
    std::set<std::string> folders;
    if (!sys.ServerTree(&server, &folders)) {
      state.SkipWithError("the server's tree cannot be listed");
      return;
    }
    for (int i = 0; i < files; ++i)
      if (server["/" + RelPath(i)] != Content(i)) {
        state.SkipWithError(("booked but not on the server with its bytes: " + RelPath(i)).c_str());
        return;
      }
    const double seconds = end - started;
    state.SetIterationTime(seconds);
    state.counters["cpu_ms_per_file"] = cpu * 1000 / files;
    g_figures["up/" + std::to_string(files)] = {files / seconds, "files/s"};
    g_figures["up-cpu/" + std::to_string(files)] = {cpu * 1000 / files, "ms CPU/file"};
    g_upParallel = static_cast<int>(std::max<int64_t>(1, Peak(stats, "checkUploadRequest")));
    state.counters["uploads_at_once"] = static_cast<double>(Peak(stats, "UploadRequest"));
    Note("engine up " + std::to_string(files) + ":" + Routes(stats, files) + Connections(sys.Drive()));
  }
  state.SetItemsProcessed(state.iterations() * files);
  state.SetLabel("files/s, sync program start (full folder) to the last file booked");
}

void BM_ReferenceUp(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  for (auto _ : state) {
    FreshMachineRoot();
    qbx::drivetest::DriveServer drive;
    qbx::drivetest::StartOptions so;
    so.demo = true;
    std::string error;
    if (!drive.Start(so) || !SeedTree(drive, files, false, &error)) {
      state.SkipWithError((drive.LastError() + " " + error).c_str());
      return;
    }
    const std::string cookie = drive.CookieOf("demo").value_or("");
    std::vector<std::string> keys;
    for (int d = 0; d < Folders(files); ++d) keys.push_back(drive.KeyOf("demo", "/Tree/" + FolderName(d * kPerFolder)).value_or(""));
    // The files on disk, as the engine's are.
    const fs::path from = g_lastRoot / "ref-up";
    for (int i = 0; i < files; ++i) {
      if (i % kPerFolder == 0) fs::create_directories((from / RelPath(i)).parent_path());
      qbx::e2e::WriteAll(from / RelPath(i), Content(i));
    }
    drive.ResetStats();
    drive.ClearRequests();
    const double cpu0 = ThisProcessCpu();
    const auto t0 = Clock::now();
    const bool ok = InParallel(drive, cookie, g_upParallel, files, [&](Client& c, int i) {
      return Upload(c, keys[i / kPerFolder], FileName(i), qbx::e2e::ReadAll(from / RelPath(i)), false);
    }, &error);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = ThisProcessCpu() - cpu0;
    if (!ok) {
      state.SkipWithError(("a reference upload failed: " + error).c_str());
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["cpu_ms_per_file"] = cpu * 1000 / files;
    state.counters["parallel"] = g_upParallel;
    g_figures["ref-up/" + std::to_string(files)] = {files / seconds, "files/s"};
    g_figures["ref-up-cpu/" + std::to_string(files)] = {cpu * 1000 / files, "ms CPU/file"};
    Note("reference up " + std::to_string(files) + ":" + Routes(drive.Stats(), files) + Connections(drive));
  }
  state.SetItemsProcessed(state.iterations() * files);
  state.SetLabel("files/s, read + check-upload + PUT, the engine's uploads at once");
}

// ---- one big file ----------------------------------------------------------------------

// `size` bytes that do not repeat within a MiB.
bool WriteBigFile(const fs::path& file, int64_t size) {
  std::string block(1 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : block) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return false;
  for (int64_t left = size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    if (std::fwrite(block.data(), 1, n, f) != n) break;
    left -= static_cast<int64_t>(n);
  }
  return std::fclose(f) == 0 && fs::file_size(file) == static_cast<uintmax_t>(size);
}
std::string Sha256OfFile(const fs::path& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) EVP_DigestUpdate(ctx, buf.data(), n);
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::fclose(f);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; ++i) std::snprintf(b, sizeof b, "%02x", md[i]), hex += b;
  return hex;
}
std::optional<Json::Value> ItemOf(qbx::drivetest::DriveServer& drive, const std::string& path) {
  const auto key = drive.KeyOf("demo", path);
  if (!key) return std::nullopt;
  const auto item = drive.Item(*key);
  if (!item) return std::nullopt;
  return qbx::e2e::ParseJson(*item);
}
bool SystemUp(qbx::e2e::System& sys, benchmark::State& state, const qbx::e2e::Options& options = {}) {
  if (!sys.Start(options) ||
      !sys.WaitFor([&] { return qbx::e2e::ReadAll(sys.PersonalRoot() / "readme.txt") == "A small tree for the demo.\n"; })) {
    state.SkipWithError(("the system did not come up: " + sys.LastError()).c_str());
    return false;
  }
  return true;
}

void BM_BigDown(benchmark::State& state) {
  const int64_t size = state.range(0);
  for (auto _ : state) {
    FreshMachineRoot();
    qbx::e2e::System sys;
    if (!SystemUp(sys, state)) return;
    const fs::path source = g_lastRoot / "big.bin";
    if (!WriteBigFile(source, size)) {
      state.SkipWithError("the big file cannot be written");
      return;
    }
    const std::string sha = Sha256OfFile(source);
    Client c(sys.Drive(), sys.Drive().CookieOf("demo").value_or(""));
    FILE* in = std::fopen(source.c_str(), "rb");
    const bool put = in && Upload(c, sys.KeyOf("/").value_or(""), "big.bin", "", false, "2024-05-06T07:08:09+09:00", in, size);
    if (in) std::fclose(in);
    fs::remove(source);
    if (!put) {
      state.SkipWithError(("another client's upload failed: " + c.lastFailure).c_str());
      return;
    }
    const auto t0 = Clock::now();
    const fs::path local = sys.PersonalRoot() / "big.bin";
    BookedCounter booked("big.bin");
    std::error_code ec;
    const bool whole = Poll([&] {
      return fs::file_size(local, ec) == static_cast<uintmax_t>(size) && !ec && booked.Count() >= 1 &&
             Sha256OfFile(local) == sha;
    }, std::chrono::milliseconds(120000 + size / 1000), std::chrono::milliseconds(20));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!whole) {
      state.SkipWithError("the big file did not come down");
      return;
    }
    state.SetIterationTime(seconds);
    g_figures["big-down"] = {size / seconds / (1 << 20), "MiB/s"};
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.SetLabel("another client's upload to the bytes in the folder");
}

void BM_ReferenceBigDown(benchmark::State& state) {
  const int64_t size = state.range(0);
  for (auto _ : state) {
    FreshMachineRoot();
    qbx::drivetest::DriveServer drive;
    qbx::drivetest::StartOptions so;
    so.demo = true;
    const fs::path source = g_lastRoot / "big.bin", copy = g_lastRoot / "copy.bin";
    if (!drive.Start(so) || !WriteBigFile(source, size)) {
      state.SkipWithError(drive.LastError().c_str());
      return;
    }
    Client c(drive, drive.CookieOf("demo").value_or(""));
    FILE* in = std::fopen(source.c_str(), "rb");
    const bool put = in && Upload(c, drive.KeyOf("demo", "/").value_or(""), "big.bin", "", false,
                                  "2024-05-06T07:08:09+09:00", in, size);
    if (in) std::fclose(in);
    const std::string sha = Sha256OfFile(source);
    fs::remove(source);
    const auto key = drive.KeyOf("demo", "/big.bin");
    const auto t0 = Clock::now();
    FILE* out = std::fopen(copy.c_str(), "wb");
    std::string ignored;
    const bool got = put && key && out && Download(c, *key, &ignored, out);
    if (out) std::fclose(out);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!got || Sha256OfFile(copy) != sha) {
      state.SkipWithError(("the reference download failed: " + c.lastFailure).c_str());
      return;
    }
    state.SetIterationTime(seconds);
    g_figures["ref-big-down"] = {size / seconds / (1 << 20), "MiB/s"};
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.SetLabel("property + one GET to a file");
}

void BM_BigUp(benchmark::State& state) {
  const int64_t size = state.range(0);
  for (auto _ : state) {
    FreshMachineRoot();
    qbx::e2e::System sys;
    if (!SystemUp(sys, state)) return;
    const fs::path local = sys.PersonalRoot() / "big.bin";
    if (!WriteBigFile(local, size)) {
      state.SkipWithError("the big file cannot be written");
      return;
    }
    const auto t0 = Clock::now();
    const bool whole = Poll([&] {
      const auto item = ItemOf(sys.Drive(), "/big.bin");
      return item && (*item)["size"].asInt64() == size && (*item)["is_uploaded"].asInt64() == 1 &&
             !(*item)["sha256"].asString().empty();
    }, std::chrono::milliseconds(120000 + size / 1000), std::chrono::milliseconds(20));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto item = ItemOf(sys.Drive(), "/big.bin");
    if (!whole || !item || (*item)["sha256"].asString() != Sha256OfFile(local)) {
      state.SkipWithError("the big file did not reach the server with its bytes");
      return;
    }
    state.SetIterationTime(seconds);
    g_figures["big-up"] = {size / seconds / (1 << 20), "MiB/s"};
    Note("engine big up:" + Routes(sys.Drive().Stats(), 1));
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.SetLabel("the file's close to the server holding it (the 1 s quiet window inside)");
}

void BM_ReferenceBigUp(benchmark::State& state) {
  const int64_t size = state.range(0);
  for (auto _ : state) {
    FreshMachineRoot();
    qbx::drivetest::DriveServer drive;
    qbx::drivetest::StartOptions so;
    so.demo = true;
    const fs::path source = g_lastRoot / "big.bin";
    if (!drive.Start(so) || !WriteBigFile(source, size)) {
      state.SkipWithError(drive.LastError().c_str());
      return;
    }
    Client c(drive, drive.CookieOf("demo").value_or(""));
    const auto t0 = Clock::now();
    FILE* in = std::fopen(source.c_str(), "rb");
    const bool put = in && Upload(c, drive.KeyOf("demo", "/").value_or(""), "big.bin", "", false,
                                  "2024-05-06T07:08:09+09:00", in, size);
    if (in) std::fclose(in);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto item = ItemOf(drive, "/big.bin");
    if (!put || !item || (*item)["sha256"].asString() != Sha256OfFile(source)) {
      state.SkipWithError(("the reference upload failed: " + c.lastFailure).c_str());
      return;
    }
    state.SetIterationTime(seconds);
    g_figures["ref-big-up"] = {size / seconds / (1 << 20), "MiB/s"};
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.SetLabel("check-upload + one PUT from the file");
}

// ---- latency ---------------------------------------------------------------------------

struct Percentiles {
  double p50 = 0, p99 = 0, mean = 0;
};
Percentiles Of(std::vector<double> ms) {
  Percentiles p;
  if (ms.empty()) return p;
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * (ms.size() - 1) + 0.5))]; };
  p.p50 = at(0.5);
  p.p99 = at(0.99);
  for (double v : ms) p.mean += v / ms.size();
  return p;
}
void Report(benchmark::State& state, const std::string& name, const std::vector<double>& ms) {
  const Percentiles p = Of(ms);
  state.SetIterationTime(p.p50 / 1000);
  state.counters["p50_ms"] = p.p50;
  state.counters["p99_ms"] = p.p99;
  state.counters["mean_ms"] = p.mean;
  state.counters["changes"] = static_cast<double>(ms.size());
  g_figures[name + "-p50"] = {p.p50, "ms"};
  g_figures[name + "-p99"] = {p.p99, "ms"};
}
double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
// An ISO time `i` seconds after a fixed one: each change of a file is newer
// than the one before.
std::string TimeAfter(int i) {
  char buf[40];
  const int h = 7 + i / 3600, m = (i / 60) % 60, s = i % 60;
  std::snprintf(buf, sizeof buf, "2024-05-06T%02d:%02d:%02d+09:00", h, m, s);
  return buf;
}

// Saves a user makes one after the other: the next one once the engine has
// booked the one before, so that each figure starts from an engine with
// nothing left to do.
void BM_LatencySaveToServer(benchmark::State& state) {
  const int changes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    FreshMachineRoot();
    qbx::e2e::System sys;
    if (!SystemUp(sys, state)) return;
    std::vector<double> ms;
    for (int i = 0; i < changes; ++i) {
      const std::string bytes = "save " + std::to_string(i) + "\n";
      qbx::e2e::WriteAll(sys.PersonalRoot() / "readme.txt", bytes);
      const auto t0 = Clock::now();
      if (!Poll([&] { return sys.ServerContent("/readme.txt") == bytes; }, std::chrono::seconds(60))) {
        state.SkipWithError(("save " + std::to_string(i) + " did not reach the server").c_str());
        return;
      }
      ms.push_back(MsSince(t0));
      BookedCounter booked("readme.txt", static_cast<int64_t>(bytes.size()));
      if (!Poll([&] { return booked.Count() >= 1; }, std::chrono::seconds(60))) {
        state.SkipWithError(("save " + std::to_string(i) + " was not booked").c_str());
        return;
      }
    }
    Report(state, "save", ms);
  }
  state.SetLabel("a save to the server holding its bytes (the 1 s quiet window inside), each once the last is booked");
}

void BM_ReferenceSaveToServer(benchmark::State& state) {
  const int changes = static_cast<int>(state.range(0));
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
    std::vector<double> ms;
    for (int i = 0; i < changes; ++i) {
      const auto t0 = Clock::now();
      if (!Upload(c, root, "readme.txt", "save " + std::to_string(i) + "\n", true, TimeAfter(i))) {
        state.SkipWithError(("a reference upload failed: " + c.lastFailure).c_str());
        return;
      }
      ms.push_back(MsSince(t0));
    }
    Report(state, "ref-save", ms);
  }
  state.SetLabel("check-upload + PUT");
}

void BM_LatencyServerChangeToFile(benchmark::State& state) {
  const int changes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    FreshMachineRoot();
    qbx::e2e::System sys;
    if (!SystemUp(sys, state) || !sys.WaitForPushSubscribed()) {
      state.SkipWithError("the engine's push session did not subscribe");
      return;
    }
    const fs::path local = sys.PersonalRoot() / "Documents" / "notes.md";
    std::vector<double> ms;
    for (int i = 0; i < changes; ++i) {
      const std::string bytes = "changed elsewhere " + std::to_string(i) + "\n";
      if (!sys.UploadAsOtherClient("/Documents", "notes.md", bytes, true, TimeAfter(i))) {
        state.SkipWithError("another client's upload failed");
        return;
      }
      const auto t0 = Clock::now();
      if (!Poll([&] { return qbx::e2e::ReadAll(local) == bytes; }, std::chrono::seconds(60),
                std::chrono::milliseconds(2))) {
        state.SkipWithError(("change " + std::to_string(i) + " did not reach the folder").c_str());
        return;
      }
      ms.push_back(MsSince(t0));
    }
    Report(state, "server-change", ms);
  }
  state.SetLabel("another client's change (its upload answered) to the new bytes in the folder");
}

void BM_ReferenceServerChangeToFile(benchmark::State& state) {
  const int changes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    FreshMachineRoot();
    qbx::drivetest::DriveServer drive;
    qbx::drivetest::StartOptions so;
    so.demo = true;
    if (!drive.Start(so)) {
      state.SkipWithError(drive.LastError().c_str());
      return;
    }
    Client other(drive, drive.CookieOf("demo").value_or("")), me(drive, drive.CookieOf("demo").value_or(""));
    const std::string docs = drive.KeyOf("demo", "/Documents").value_or("");
    const std::string key = drive.KeyOf("demo", "/Documents/notes.md").value_or("");
    const fs::path local = g_lastRoot / "notes.md";
    std::vector<double> ms;
    for (int i = 0; i < changes; ++i) {
      const std::string bytes = "changed elsewhere " + std::to_string(i) + "\n";
      if (!Upload(other, docs, "notes.md", bytes, true, TimeAfter(i))) {
        state.SkipWithError(("the other client's upload failed: " + other.lastFailure).c_str());
        return;
      }
      const auto t0 = Clock::now();
      std::string got;
      if (!Download(me, key, &got) || got != bytes) {
        state.SkipWithError(("the reference download failed: " + me.lastFailure).c_str());
        return;
      }
      qbx::e2e::WriteAll(local, got);
      ms.push_back(MsSince(t0));
    }
    Report(state, "ref-server-change", ms);
  }
  state.SetLabel("property + GET right after the upload, written to a file");
}

// The engine keeps a local edit that meets another client's change while
// it runs (a backup copy, no question); a conflict is put to the user when
// a sync run finds both sides changed: here each file is changed on both
// sides while the sync program is down, and its next start asks about each
// in turn. A question's latency runs from when the engine could ask it (its
// start for the first, the answer to the one before for the others) to its
// arrival at the stand-in main program.
void BM_LatencyConflictToQuestion(benchmark::State& state) {
  const int changes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    FreshMachineRoot();
    qbx::e2e::System sys;
    qbx::e2e::Options options;
    options.answerDialogs = true;
    options.dialogRules = {"click:1043 conflict-"};  // Skip: both versions stay where they are
    options.beforeMainProgram = [&](qbx::e2e::System& s, std::string* error) {
      Json::Value folder;
      folder["name"] = "Conflicts";
      for (int i = 0; i < changes; ++i) {
        Json::Value file;
        file["name"] = "conflict-" + std::to_string(i) + ".txt";
        file["content"] = "first\n";
        file["updateDate"] = Json::Int64(1700000000000LL);
        folder["children"].append(file);
      }
      Json::Value seed;
      seed["accounts"][0]["userId"] = "demo";
      seed["accounts"][0]["tree"].append(folder);
      if (s.Drive().Seed(Json::FastWriter().write(seed))) return true;
      *error = s.Drive().LastError();
      return false;
    };
    if (!SystemUp(sys, state, options)) return;
    const fs::path folder = sys.PersonalRoot() / "Conflicts";
    BookedCounter booked("conflicts\\");
    if (!Poll([&] { return booked.Count() >= changes; }, BoundFor(changes))) {
      state.SkipWithError("the conflict files were not synced");
      return;
    }
    if (!sys.KillSync()) {
      state.SkipWithError("the sync program did not end");
      return;
    }
    for (int i = 0; i < changes; ++i) {
      const std::string name = "conflict-" + std::to_string(i) + ".txt";
      qbx::e2e::WriteAll(folder / name, "mine " + std::to_string(i) + "\n");
      if (!sys.UploadAsOtherClient("/Conflicts", name, "theirs " + std::to_string(i) + "\n", true, TimeAfter(i + 1))) {
        state.SkipWithError("another client's upload failed");
        return;
      }
    }
    const size_t shownBefore = sys.Dialogs("show").size(), answeredBefore = sys.DialogAnswers().size();
    if (!sys.RestartMain()) {
      state.SkipWithError(("the restart: " + sys.LastError()).c_str());
      return;
    }
    // The sync program's start on the steady clock the recording uses.
    timespec mono{}, boot{};
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const double bootMinusMono = (boot.tv_sec - mono.tv_sec) + (boot.tv_nsec - mono.tv_nsec) / 1e9;
    const double startNs = (StartBootSeconds(sys.SyncPid()) - bootMinusMono) * 1e9;
    // Each question once (a show may repeat for one question: an update of it).
    std::vector<Json::Value> questions;
    const bool all = Poll([&] {
      questions.clear();
      std::set<std::string> seen;
      const auto shows = sys.Dialogs("show");
      for (size_t i = shownBefore; i < shows.size(); ++i)
        if (qbx::e2e::System::DialogText(shows[i]).find("conflict-") != std::string::npos &&
            seen.insert(shows[i]["question"].asString()).second)
          questions.push_back(shows[i]);
      return questions.size() >= static_cast<size_t>(changes);
    }, BoundFor(changes * 20), std::chrono::milliseconds(50));
    if (!all) {
      state.SkipWithError(("only " + std::to_string(questions.size()) + " questions came\n" + sys.Diagnostics()).c_str());
      return;
    }
    const auto answers = sys.DialogAnswers();
    std::vector<double> ms;
    for (size_t k = 0; k < questions.size(); ++k) {
      double from = startNs;
      if (k > 0 && answeredBefore + k - 1 < answers.size())
        from = std::max(from, answers[answeredBefore + k - 1]["t_ns"].asDouble());
      ms.push_back((questions[k]["t_ns"].asDouble() - from) / 1e6);
    }
    Report(state, "conflict", ms);
  }
  state.SetLabel("the engine able to ask (its start, the answer before) to the question at the host");
}

// ---- idle ------------------------------------------------------------------------------

void BM_Idle(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  for (auto _ : state) {
    FreshMachineRoot();
    qbx::e2e::System sys;
    qbx::e2e::Options options;
    // Empty files (rows only on the server's side): the engine books them as any other.
    options.beforeMainProgram = [&](qbx::e2e::System& s, std::string* error) {
      Json::Value tree;
      tree["name"] = "Tree";
      tree["generate"]["folders"] = Folders(files);
      tree["generate"]["files"] = std::min(files, kPerFolder);
      Json::Value seed;
      seed["accounts"][0]["userId"] = "demo";
      seed["accounts"][0]["tree"].append(tree);
      if (s.Drive().Seed(Json::FastWriter().write(seed))) return true;
      *error = s.Drive().LastError();
      return false;
    };
    if (!sys.Start(options)) {
      state.SkipWithError(sys.LastError().c_str());
      return;
    }
    const int pid = sys.SyncPid();
    const int64_t want = static_cast<int64_t>(Folders(files)) * std::min(files, kPerFolder);
    BookedCounter booked("tree\\");
    if (!Poll([&] { return booked.Count() >= want; }, BoundFor(want), std::chrono::milliseconds(200))) {
      state.SkipWithError(("the tree was not synced: " + std::to_string(booked.Count()) + " booked").c_str());
      return;
    }
    // Settled: the sync program's threads woke fewer than 10 times a second
    // over 2 s, twice running (its notices to the main program are still
    // being handed on a while after the last file is booked), at most 20
    // minutes; how long that took is a figure of its own.
    const auto settling = Clock::now();
    int quiet = 0;
    Poll([&] {
      const int64_t before = ContextSwitches(pid);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      quiet = ContextSwitches(pid) - before < 20 ? quiet + 1 : 0;
      return quiet >= 2;
    }, std::chrono::minutes(20), std::chrono::milliseconds(1));
    const double settled = std::chrono::duration<double>(Clock::now() - settling).count();
    // An idle `sleep` beside it, over the same seconds.
    const int seconds = g_flags.idleSeconds;
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
      ::execlp("sleep", "sleep", std::to_string(seconds + 30).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int64_t s0 = ContextSwitches(pid), z0 = ContextSwitches(sleeper);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    const int64_t s1 = ContextSwitches(pid), z1 = ContextSwitches(sleeper);
    const double rss = RssMiB(pid), sleepRss = RssMiB(sleeper);
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    state.SetIterationTime(took);
    state.counters["rss_mib"] = rss;
    state.counters["wakeups_per_s"] = (s1 - s0) / took;
    state.counters["sleep_rss_mib"] = sleepRss;
    state.counters["sleep_wakeups_per_s"] = (z1 - z0) / took;
    state.counters["settle_s"] = settled;
    g_figures["idle-rss"] = {rss, "MiB"};
    g_figures["idle-settle"] = {settled, "s"};
    g_figures["idle-wakeups"] = {(s1 - s0) / took, "/s"};
    g_figures["ref-idle-rss"] = {sleepRss, "MiB"};
    g_figures["ref-idle-wakeups"] = {(z1 - z0) / took, "/s"};
  }
  state.SetLabel("synced, nothing changing; beside it an idle sleep (sleep_* counters, the reference)");
}

// ---- the pairs -------------------------------------------------------------------------

void PrintPairs() {
  const auto line = [](const std::string& what, const std::string& a, const std::string& b, const char* goal) {
    auto ia = g_figures.find(a), ib = g_figures.find(b);
    if (ia == g_figures.end()) return;
    std::printf("  %-34s %10.4g %-12s", what.c_str(), ia->second.value, ia->second.unit.c_str());
    if (ib != g_figures.end())
      std::printf(" ref %10.4g %-12s ratio %.3g", ib->second.value, ib->second.unit.c_str(),
                  ib->second.value ? ia->second.value / ib->second.value : 0.0);
    std::printf("   %s\n", goal);
  };
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("\nPairs (load average now %.1f %.1f %.1f):\n", load[0], load[1], load[2]);
  std::set<int> sizes(g_flags.scale.begin(), g_flags.scale.end());
  sizes.insert(g_flags.files);
  for (int n : sizes) line("initial sync down " + std::to_string(n), "down/" + std::to_string(n), "ref-down/" + std::to_string(n),
                           "goal >= 2000 files/s and ratio >= 0.25");
  line("initial sync up " + std::to_string(g_flags.files), "up/" + std::to_string(g_flags.files),
       "ref-up/" + std::to_string(g_flags.files), "goal ratio >= 0.8");
  line("  CPU per file up", "up-cpu/" + std::to_string(g_flags.files), "ref-up-cpu/" + std::to_string(g_flags.files),
       "goal ratio <= 2");
  line("big file down", "big-down", "ref-big-down", "goal ratio >= 0.8");
  line("big file up", "big-up", "ref-big-up", "goal ratio >= 0.8");
  line("save to server p50", "save-p50", "ref-save-p50", "goal < 1300 ms");
  line("save to server p99", "save-p99", "ref-save-p99", "");
  line("server change to file p50", "server-change-p50", "ref-server-change-p50", "goal < 300 ms");
  line("server change to file p99", "server-change-p99", "ref-server-change-p99", "");
  line("conflict to question p50", "conflict-p50", "", "");
  line("conflict to question p99", "conflict-p99", "", "");
  line("idle resident memory", "idle-rss", "ref-idle-rss", "goal < 100 MiB");
  line("idle wake-ups", "idle-wakeups", "ref-idle-wakeups", "goal <= 1/s");
  line("  quiet after the last booking", "idle-settle", "", "");
  // The cost per file at the largest size against the size before it.
  std::vector<int> scale(sizes.begin(), sizes.end());
  for (size_t i = 1; i < scale.size(); ++i) {
    auto a = g_figures.find("down-cost/" + std::to_string(scale[i])), b = g_figures.find("down-cost/" + std::to_string(scale[i - 1]));
    if (a != g_figures.end() && b != g_figures.end())
      std::printf("  cost per file %d / %d: %.3g us / %.3g us = %.3g   goal <= 1.5 (100,000 / 10,000)\n", scale[i],
                  scale[i - 1], a->second.value, b->second.value, a->second.value / b->second.value);
  }
  if (!g_notes.empty()) std::printf("\nRequests per route:\n");
  for (const std::string& n : g_notes) std::printf("  %s\n", n.c_str());
}

void Register() {
  std::set<int> sizes(g_flags.scale.begin(), g_flags.scale.end());
  sizes.insert(g_flags.files);
  const auto timed = [](benchmark::internal::Benchmark* b) {
    b->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
  };
  for (int n : sizes) {
    timed(benchmark::RegisterBenchmark("BM_InitialSyncDown", BM_InitialSyncDown)->Arg(n));
    timed(benchmark::RegisterBenchmark("BM_ReferenceDown", BM_ReferenceDown)->Arg(n));
  }
  timed(benchmark::RegisterBenchmark("BM_InitialSyncUp", BM_InitialSyncUp)->Arg(g_flags.files));
  timed(benchmark::RegisterBenchmark("BM_ReferenceUp", BM_ReferenceUp)->Arg(g_flags.files));
  timed(benchmark::RegisterBenchmark("BM_BigDown", BM_BigDown)->Arg(g_flags.big));
  timed(benchmark::RegisterBenchmark("BM_ReferenceBigDown", BM_ReferenceBigDown)->Arg(g_flags.big));
  timed(benchmark::RegisterBenchmark("BM_BigUp", BM_BigUp)->Arg(g_flags.big));
  timed(benchmark::RegisterBenchmark("BM_ReferenceBigUp", BM_ReferenceBigUp)->Arg(g_flags.big));
  timed(benchmark::RegisterBenchmark("BM_LatencySaveToServer", BM_LatencySaveToServer)->Arg(g_flags.changes));
  timed(benchmark::RegisterBenchmark("BM_ReferenceSaveToServer", BM_ReferenceSaveToServer)->Arg(g_flags.changes));
  timed(benchmark::RegisterBenchmark("BM_LatencyServerChangeToFile", BM_LatencyServerChangeToFile)->Arg(g_flags.changes));
  timed(benchmark::RegisterBenchmark("BM_ReferenceServerChangeToFile", BM_ReferenceServerChangeToFile)->Arg(g_flags.changes));
  timed(benchmark::RegisterBenchmark("BM_LatencyConflictToQuestion", BM_LatencyConflictToQuestion)->Arg(g_flags.changes));
  timed(benchmark::RegisterBenchmark("BM_Idle", BM_Idle)->Arg(g_flags.idleFiles));
}

}  // namespace

int main(int argc, char** argv) {
  if (!ParseFlags(&argc, argv)) return 2;
  ::setenv("QUENBOX_DIST", QUENBOX_BENCH_DIST, 0);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintPairs();
  std::error_code ec;
  if (g_rootParent.empty()) return 0;
  if (KeepRoots())
    std::fprintf(stderr, "machine roots kept in %s\n", g_rootParent.c_str());
  else
    fs::remove_all(g_rootParent, ec);
  return 0;
}
