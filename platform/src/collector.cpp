// The log and crash collection library: a process-wide queue drained by one
// worker thread into a spool file and, when a collector host is set, sent in
// JSON batches by HTTPS POST.
#include "plat/collector.h"

#include <curl/curl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "file_internal.h"
#include "plat/machine.h"
#include "plat/netmap.h"
#include "plat/settings.h"

namespace plat::collector {

// Copies of a Logger share one State through the pointer, so an attribute or user id set on one
// copy shows in the others. The mutex is needed because Post reads these fields while setters may
// write them.
struct Logger::State {
  std::mutex mu;
  Attributes attrs;
  std::string userId, host, project, version;
};

namespace {

// Enqueue drops one event before adding one at this size, so the queue holds at 20000 instead of
// growing while the worker is slow.
constexpr size_t kMaxQueued = 20000;      // beyond this the oldest events go
constexpr size_t kBatch = 200;
// Tested before a batch is appended, so a file can pass 16777216 bytes by part of a batch before
// the next write rolls it.
constexpr off_t kSpoolMax = 16 << 20;     // then the spool file rolls over once

// mu guards everything except the recorder, which has its own lock so that a slow callback does
// not hold up the worker.
struct Sink {
  std::mutex mu;
  // cv wakes the worker for events or a stop; idle wakes Flush after each batch.
  std::condition_variable cv, idle;
  std::deque<Event> queue;
  // True from the moment a batch leaves the queue until it is written and any send has ended.
  // Without it Flush would take an empty queue for finished work.
  bool busy = false;
  bool stop = false;
  std::thread worker;
  std::string spool;  // folder, with trailing '/'
  std::string host;
  std::string proxy;
  std::function<void(const Event&)> recorder;
  std::mutex recMu;
};

Sink& TheSink() {
  static Sink* s = new Sink;  // lives to process exit; the worker is detached at exit
  return *s;
}

void AppendJsonString(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendMap(std::string& out, const Attributes& m) {
  out += '{';
  bool first = true;
  for (auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, k);
    out += ':';
    AppendJsonString(out, v);
  }
  out += '}';
}

void EnsureFolder(const std::string& folder) {
  // The error code form keeps a failed creation from throwing on the worker thread; the later open
  // then fails instead.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
}

// The spool folder's bound: the oldest files go first when the folder holds
// more (a machine setting; default 64 MiB).
uint64_t SpoolFolderMax() {
  long long v = MachineSettingInt("collector.spool_max_bytes", 64ll << 20);
  // A zero or negative setting gives the default of 67108864 bytes; it does not mean unlimited.
  return v > 0 ? static_cast<uint64_t>(v) : 64ull << 20;
}

// Accepts both events-12.jsonl and the rolled events-12.jsonl.1, from whichever process wrote
// them. The crash subfolder does not match, so crash reports are neither counted nor dropped.
bool IsSpoolFile(const std::string& name) { return name.rfind("events-", 0) == 0 && name.find(".jsonl") != std::string::npos; }

// Drops the oldest spool files (never `current`) while the folder holds more
// than its bound, with one line of the layer for each.
void BoundSpoolFolder(const std::string& folder, const std::string& current) {
  namespace fs = std::filesystem;
  struct Item {
    fs::file_time_type time;
    std::string path;
    uint64_t size;
  };
  std::vector<Item> items;
  uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!IsSpoolFile(name)) continue;
    // A separate error code lets a file that vanished since the listing be skipped; using ec here
    // would end the whole scan.
    std::error_code e2;
    uint64_t size = it->file_size(e2);
    if (e2) continue;
    fs::file_time_type t = it->last_write_time(e2);
    if (e2) continue;
    total += size;
    // The current file counts towards the total but is not a candidate, so the folder can stay
    // over its bound if that file alone exceeds it. The text comparison works because both paths
    // start from the same folder string.
    if (it->path().string() != current) items.push_back({t, it->path().string(), size});
  }
  uint64_t max = SpoolFolderMax();
  if (total <= max) return;
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.time < b.time; });
  // With a 64 MiB bound, a current file of 10 and older files of 40 and 20, the total is 70: the
  // oldest goes, 30 remain and the loop stops.
  for (const Item& i : items) {
    if (total <= max) break;
    // ENOENT means the file is already gone, so its size still comes off the total. After other
    // failures the size stays counted and the next oldest file is tried.
    if (::unlink(i.path.c_str()) != 0 && errno != ENOENT) continue;
    total -= i.size;
    filedetail::LogLine("collector spool over " + std::to_string(max) + " bytes: dropped " + i.path + " (" +
                        std::to_string(i.size) + " bytes)");
  }
}

// Where a batch went in the spool, so that a sent batch can be taken back.
struct Spooled {
  std::string path;
  // Stays -1 when the size could not be read, and Unspool then leaves the file alone.
  off_t before = -1;  // the file's size before the batch
};

Spooled SpoolWrite(const std::string& folder, const std::string& text) {
  Spooled out;
  if (folder.empty()) return out;
  EnsureFolder(folder);
  // The process id in the name gives each running process its own file in a shared folder.
  std::string path = folder + "events-" + std::to_string(::getpid()) + ".jsonl";
  struct stat st {};
  // The rename replaces an earlier .1 file, so one process id has at most two spool files.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kSpoolMax) ::rename(path.c_str(), (path + ".1").c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return out;
  // Must be read after the roll and before the write: it is the point Unspool cuts back to, and 0
  // for a new file.
  if (::fstat(fd, &st) == 0) out.before = st.st_size;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  out.path = path;
  // Runs after the write so that the total includes this batch.
  BoundSpoolFolder(folder, path);
  return out;
}

// The batch reached the service: its lines leave the spool (the file with
// them when nothing else is in it).
void Unspool(const Spooled& s) {
  if (s.path.empty() || s.before < 0) return;
  if (s.before == 0) {
    ::unlink(s.path.c_str());
    return;
  }
  // Cutting works only while the batch is still the file's tail, so nothing may append between
  // SpoolWrite and this call. A 300 byte batch added to a 1000 byte file is cut back to 1000,
  // which keeps earlier unsent batches.
  if (::truncate(s.path.c_str(), s.before) != 0) return;
}

// Without a write callback libcurl prints the answer to stdout. Returning less than the full count
// would abort the transfer.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// True when the service took the batch (a 2xx answer).
bool Send(const std::string& host, const std::string& proxy, const std::string& body) {
  CURL* h = curl_easy_init();
  if (!h) return false;
  std::string url = "https://" + host + "/collector/v1/events";
  curl_slist* hdr = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_slist* connectTo = nullptr;
  for (auto& l : netmap::ConnectToLines()) connectTo = curl_slist_append(connectTo, l.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdr);
  // libcurl does not copy this buffer, so body must outlive the perform call.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 5L);
  // Caps the whole transfer, so an unresponsive host holds the worker for about 20 seconds per
  // batch.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  if (connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
  std::string ca = netmap::CaBundlePath();
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  if (!proxy.empty()) curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  // Failures are given up: the events stay in the spool.
  long status = 0;
  // A perform result of CURLE_OK only means an answer arrived; a 404 or 500 gives it too, hence
  // the status test.
  bool ok = curl_easy_perform(h) == CURLE_OK && curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
            status >= 200 && status < 300;
  curl_easy_cleanup(h);
  curl_slist_free_all(hdr);
  curl_slist_free_all(connectTo);
  return ok;
}

void WorkerLoop(Sink* s) {
  for (;;) {
    std::vector<Event> batch;
    std::string spool, host, proxy;
    {
      std::unique_lock<std::mutex> lock(s->mu);
      s->cv.wait(lock, [&] { return s->stop || !s->queue.empty(); });
      // A stop takes effect only once the queue is empty: 450 waiting events still go out as 200,
      // 200 and 50.
      if (s->queue.empty() && s->stop) return;
      while (!s->queue.empty() && batch.size() < kBatch) {
        batch.push_back(std::move(s->queue.front()));
        s->queue.pop_front();
      }
      // Set under the same lock as the pops, so Flush cannot see an empty queue with busy still
      // false. The destinations are copied here so that disk and network work runs unlocked.
      s->busy = true;
      spool = s->spool;
      host = s->host;
      proxy = s->proxy;
    }
    // The same events take two forms: one JSON object per line for the spool, one JSON array for
    // the POST body.
    std::string lines, array = "[";
    for (size_t i = 0; i < batch.size(); ++i) {
      std::string j = EventToJson(batch[i]);
      lines += j + "\n";
      if (i) array += ',';
      array += j;
    }
    array += ']';
    // The spool is written before sending, so a crash or failed send leaves the events on disk.
    Spooled spooled = SpoolWrite(spool, lines);
    if (!host.empty() && Send(host, proxy, array)) Unspool(spooled);
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->busy = false;
    }
    s->idle.notify_all();
  }
}

void StartWorker(Sink& s) {
  // caller holds s.mu
  if (s.worker.joinable()) return;
  s.stop = false;
  // The worker can be started again after Finish, but curl's global setup must run once, before a
  // worker uses it.
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_ALL); });
  s.worker = std::thread(WorkerLoop, &s);
}

std::string DefaultSpool() { return (MachineRoot() / "collector-spool").string() + "/"; }

std::string SpoolUnder(std::string root) {
  // root must not be empty, since back() is undefined then; both callers check. "/data" and
  // "/data/" both give "/data/collector/".
  if (root.back() != '/') root += '/';
  return root + "collector/";
}

// Crash hook: the path is made at registration so the handler only writes.
char g_crashPrefix[4096];
volatile sig_atomic_t g_crashArmed = 0;

// Formats by hand because printf-style calls are not async-signal-safe. Digits fill the buffer
// from its end: 42 lands in buf[21] and buf[22], and 23 - 21 = 2 bytes are written. The do loop
// makes zero print as "0".
void WriteNumber(int fd, unsigned long v) {
  char buf[24];
  int i = 23;
  buf[i] = 0;
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && i > 0);
  ssize_t r = ::write(fd, buf + i, 23 - i);
  (void)r;
}

// Builds its path in stack buffers, without the heap. Armed or not, it ends by restoring the
// default action and raising the signal again, so the process still dies of the original signal.
void CrashHandler(int sig) {
  if (g_crashArmed) {
    // Room for a prefix of up to 4095 characters, 20 digits and the suffix.
    char path[4200];
    size_t n = std::strlen(g_crashPrefix);
    std::memcpy(path, g_crashPrefix, n);
    unsigned long t = static_cast<unsigned long>(::time(nullptr));
    char digits[24];
    int i = 23;
    digits[i] = 0;
    do { digits[--i] = static_cast<char>('0' + t % 10); t /= 10; } while (t && i > 0);
    std::memcpy(path + n, digits + i, 23 - i);
    n += 23 - i;
    // Five bytes, so the terminating null is copied along with the suffix.
    std::memcpy(path + n, ".txt", 5);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const char head[] = "crash report\nsignal ";
      ssize_t r = ::write(fd, head, sizeof head - 1);
      (void)r;
      WriteNumber(fd, static_cast<unsigned long>(sig));
      r = ::write(fd, "\npid ", 5);
      WriteNumber(fd, static_cast<unsigned long>(::getpid()));
      r = ::write(fd, "\nstack:\n", 8);
      void* frames[64];
      int count = ::backtrace(frames, 64);
      ::backtrace_symbols_fd(frames, count, fd);
      ::close(fd);
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void ArmCrashHook(const std::string& folder) {
  EnsureFolder(folder);
  std::string prefix = folder + "crash-" + std::to_string(::getpid()) + "-";
  // A prefix that does not fit leaves the hook uninstalled.
  if (prefix.size() >= sizeof g_crashPrefix) return;
  std::memcpy(g_crashPrefix, prefix.c_str(), prefix.size() + 1);
  void* frames[2];
  ::backtrace(frames, 2);  // loads the unwinder before any crash
  struct sigaction sa {};
  sa.sa_handler = CrashHandler;
  // The action resets on entry, so a repeat of the same signal does not enter the handler again.
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
  // Set last, when the prefix is complete, because the handler reads the prefix only if this is
  // set.
  g_crashArmed = 1;
}

void Enqueue(Event ev) {
  Sink& s = TheSink();
  {
    std::lock_guard<std::mutex> lock(s.recMu);
    // Runs on the posting thread with recMu held, so the recorder must not log or call
    // SetRecordingSink itself. It also sees events that the queue later drops.
    if (s.recorder) s.recorder(ev);
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.spool.empty()) s.spool = DefaultSpool();
    // The worker starts with the first event, and again with the first one after Finish.
    StartWorker(s);
    if (s.queue.size() >= kMaxQueued) s.queue.pop_front();
    s.queue.push_back(std::move(ev));
  }
  s.cv.notify_one();
}

}  // namespace

// ---- Logger ----------------------------------------------------------------

Logger::Logger() = default;
Logger::~Logger() = default;
// The state pointer is read and replaced atomically: a logger may be
// replaced by a built one while other threads send through it.
Logger::Logger(const Logger& o) : m_state(std::atomic_load(&o.m_state)) {}
Logger& Logger::operator=(const Logger& o) {
  if (this != &o) std::atomic_store(&m_state, std::atomic_load(&o.m_state));
  return *this;
}
// The source is left without a state, so it drops events until it is assigned again.
Logger::Logger(Logger&& o) noexcept : m_state(std::atomic_exchange(&o.m_state, std::shared_ptr<State>())) {}
Logger& Logger::operator=(Logger&& o) noexcept {
  if (this != &o) std::atomic_store(&m_state, std::atomic_exchange(&o.m_state, std::shared_ptr<State>()));
  return *this;
}

int Logger::Post(const char* severity, const std::string& message, const Attributes& attrs) {
  // The local pointer keeps the state alive if another thread replaces this logger during the
  // call.
  std::shared_ptr<State> st = std::atomic_load(&m_state);
  if (!st) return 0;  // a default logger drops events
  Event ev;
  ev.severity = severity;
  ev.message = message;
  ev.attributes = attrs;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    // Copied now, so later setter calls do not alter queued events. Logger attributes stay apart
    // from those of the call, so the same key can appear in both.
    ev.logger = st->attrs;
    ev.userId = st->userId;
    ev.project = st->project;
    ev.version = st->version;
  }
  ev.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
  Enqueue(std::move(ev));
  // 1 means queued, not written or delivered.
  return 1;
}

int Logger::f(const std::string& m, const Attributes& a) { return Post("fatal", m, a); }
int Logger::e(const std::string& m, const Attributes& a) { return Post("error", m, a); }
int Logger::w(const std::string& m, const Attributes& a) { return Post("warning", m, a); }
int Logger::i(const std::string& m, const Attributes& a) { return Post("info", m, a); }
int Logger::d(const std::string& m, const Attributes& a) { return Post("debug", m, a); }

int Logger::addAttribute(const std::string& key, const std::string& value) {
  std::shared_ptr<State> st = std::atomic_load(&m_state);
  if (!st) return 0;
  std::lock_guard<std::mutex> lock(st->mu);
  st->attrs[key] = value;
  return 1;
}

int Logger::setUserId(const std::string& userId) {
  std::shared_ptr<State> st = std::atomic_load(&m_state);
  if (!st) return 0;
  std::lock_guard<std::mutex> lock(st->mu);
  st->userId = userId;
  return 1;
}

// ---- Builders -------------------------------------------------------------

LoggerBuilder::LoggerBuilder(std::string host, std::string projectKey, std::string version)
    : m_host(std::move(host)), m_project(std::move(projectKey)), m_version(std::move(version)) {}

LoggerBuilder::~LoggerBuilder() = default;

LoggerBuilder& LoggerBuilder::addAttribute(const std::string& key, const std::string& value) {
  m_attrs[key] = value;
  return *this;
}

Logger LoggerBuilder::build() {
  Logger l;
  l.m_state = std::make_shared<Logger::State>();
  l.m_state->attrs = m_attrs;
  l.m_state->host = m_host;
  l.m_state->project = m_project;
  l.m_state->version = m_version;
  Sink& s = TheSink();
  std::lock_guard<std::mutex> lock(s.mu);
  // Only fills what is still empty: the first host and folder set serve all loggers, whatever
  // later calls here pass in.
  if (s.host.empty()) s.host = m_host;
  if (s.spool.empty()) s.spool = m_root.empty() ? DefaultSpool() : SpoolUnder(m_root);
  return l;
}

LoggerBuilder& LoggerBuilder::setLogRootPath(const std::string& hostFolder) {
  m_root = hostFolder;
  return *this;
}

AppLoggerBuilder::AppLoggerBuilder(std::string host, std::string projectKey, std::string version)
    : m_host(std::move(host)), m_project(std::move(projectKey)), m_version(std::move(version)) {}

AppLoggerBuilder::~AppLoggerBuilder() = default;

AppLoggerBuilder& AppLoggerBuilder::registerCrash() {
  m_crash = true;
  return *this;
}
AppLoggerBuilder& AppLoggerBuilder::setProxy(const std::string& proxyUrl) {
  m_proxy = proxyUrl;
  return *this;
}
AppLoggerBuilder& AppLoggerBuilder::setLogRootPath(const std::string& hostFolder) {
  m_root = hostFolder;
  return *this;
}
AppLoggerBuilder& AppLoggerBuilder::addAttribute(const std::string& key, const std::string& value) {
  m_attrs[key] = value;
  return *this;
}

// Each call returns the same Logger with a new state, so references from earlier calls see the new
// settings.
Logger& AppLoggerBuilder::build() {
  static Logger* app = new Logger;
  Sink& s = TheSink();
  std::string spool;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Unlike LoggerBuilder, an explicit root replaces a folder already in use; without one the
    // existing folder stays.
    if (!m_root.empty()) {
      s.spool = SpoolUnder(m_root);
    } else if (s.spool.empty()) {
      s.spool = DefaultSpool();
    }
    // Replaces any earlier host. An empty one turns sending off, leaving events in the spool.
    s.host = m_host;
    s.proxy = m_proxy;
    spool = s.spool;
  }
  auto st = std::make_shared<Logger::State>();
  st->attrs = m_attrs;
  st->host = m_host;
  st->project = m_project;
  st->version = m_version;
  std::atomic_store(&app->m_state, st);
  if (m_crash) ArmCrashHook(spool + "crash/");
  return *app;
}

// ---- Session ----------------------------------------------------------------

bool Flush(int timeoutMs) {
  Sink& s = TheSink();
  std::unique_lock<std::mutex> lock(s.mu);
  // Returns true at once when nothing is pending and false on timeout. The wait releases mu, which
  // the worker needs to make progress.
  return s.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return s.queue.empty() && !s.busy; });
}

void Finish() {
  Sink& s = TheSink();
  // The result can be ignored, because the worker drains the queue before it obeys stop.
  Flush(2000);
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stop = true;
    // Moving the handle out leaves s.worker not joinable, which is what lets StartWorker create a
    // new one.
    t = std::move(s.worker);
  }
  s.cv.notify_all();
  // Joined without holding mu, since the worker must lock it to finish. This wait has no time
  // limit of its own.
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lock(s.mu);
  s.stop = false;
}

void SetRecordingSink(std::function<void(const Event&)> sink) {
  Sink& s = TheSink();
  std::lock_guard<std::mutex> lock(s.recMu);
  // An empty function turns recording off.
  s.recorder = std::move(sink);
}

std::string SpoolFolder() {
  Sink& s = TheSink();
  std::lock_guard<std::mutex> lock(s.mu);
  // Empty until a builder or the first event has chosen a folder.
  return s.spool;
}

std::string CrashFolder() {
  std::string sp = SpoolFolder();
  // The suffix must match the one AppLoggerBuilder::build passes to ArmCrashHook.
  return sp.empty() ? sp : sp + "crash/";
}

// The result holds no raw newline, as strings are escaped, so each event stays on one spool line.
// The time is a bare number in milliseconds.
std::string EventToJson(const Event& ev) {
  std::string out = "{\"severity\":";
  AppendJsonString(out, ev.severity);
  out += ",\"time\":" + std::to_string(ev.timeMs);
  out += ",\"project\":";
  AppendJsonString(out, ev.project);
  out += ",\"version\":";
  AppendJsonString(out, ev.version);
  out += ",\"user\":";
  AppendJsonString(out, ev.userId);
  out += ",\"message\":";
  AppendJsonString(out, ev.message);
  out += ",\"attributes\":";
  AppendMap(out, ev.attributes);
  out += ",\"logger\":";
  AppendMap(out, ev.logger);
  out += '}';
  return out;
}

}  // namespace plat::collector
