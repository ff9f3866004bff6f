/*
 * Runs the drive server as a child process for tests and talks to it over TLS on the loopback
 * address. Start makes or reuses certificates, spawns the program, reads its port and control
 * token from its output and, on request, adds a push broker; the other calls depend on that port
 * and token. Most of them send JSON through Control, which adds the token and uses Call with the
 * object's single curl handle, while RawExchange opens its own socket so that a test decides the
 * bytes sent. Stop undoes a start and also runs from Start, the destructor and the cleanup at
 * process exit.
 */
#include "testing/drive_server_kit.h"

#include "mqtt_peers.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <vector>
#include <sstream>
#include <thread>

extern char** environ;

namespace qbx::drivetest {

namespace fs = std::filesystem;

namespace {

// Runs a program with arguments (no shell); true when it exits with 0.
bool RunQuiet(const std::vector<std::string>& args) {
  // The pointers borrow the strings of `args`, which outlive the spawn call; the list has to end
  // with a null pointer.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The spawn call returns its error number directly, and there is no child to wait for in that
  // case.
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait; trying again keeps the child from staying behind unreaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool LooksLikeIpv4(const std::string& s) {
  int dots = 0;
  for (char c : s) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

// mkdtemp fills in the X characters in place and creates the folder in one step, so parallel test
// runs get different folders. An empty path means failure.
fs::path NewTempDir(const std::string& tag) {
  std::string tmpl = (fs::temp_directory_path() / ("qbx-" + tag + "-XXXXXX")).string();
  char* made = ::mkdtemp(tmpl.data());
  return made ? fs::path(made) : fs::path();
}

// Gathers six bits per character and puts out a byte whenever eight are there. Characters outside
// the alphabet, "=" padding and line breaks included, are skipped, so decoding has no failure
// result. "TWE=" gives 19, 22 and 4: after 12 bits comes 77 ("M"), after the next six 97 ("a"),
// and the two bits left over are dropped.
std::string Base64Decode(const std::string& in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int buf = 0, bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) continue;
    buf = (buf << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

// The parser's error text is dropped; callers only learn that the text was no JSON.
bool ParseJsonText(const std::string& text, Json::Value* v) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errs;
  return r->parse(text.data(), text.data() + text.size(), v, &errs);
}

std::string CompactJson(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

// Callback for libcurl, used for bodies and header lines alike. Returning anything but the number
// of bytes offered would make libcurl abort the transfer.
size_t CollectBody(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// Looks a header up in a block of raw lines, ignoring case. The colon must sit right after the
// name, so "Content-Length" does not match "Content-Length-X: 1". `last` picks the last occurrence
// instead of the first; a missing header and an empty value both give "".
std::string HeaderValue(const std::string& block, const std::string& name, bool last) {
  std::string found;
  std::istringstream in(block);
  std::string line;
  while (std::getline(in, line)) {
    // getline splits at the line feed only, so the carriage return of an HTTP line is still there.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon != name.size()) continue;
    if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
    std::string v = line.substr(colon + 1);
    size_t b = v.find_first_not_of(" \t");
    found = b == std::string::npos ? std::string() : v.substr(b);
    if (!last) return found;
  }
  return found;
}

// libcurl's global setup has to run before the first handle is made, whichever server object comes
// first.
std::once_flag g_curlInit;

// Certificates made once per process and host list (openssl runs take time).
std::mutex g_certMu;
std::map<std::string, TestCertificates> g_certCache;

// What the kit leaves to the end of the process: the certificate folders,
// and the servers a program never stopped (a server is stopped at the end
// of its object). Made once and never destroyed, so a server object that
// is itself static may still take itself out.
struct ProcessLeftovers {
  // Guards both members below, as server objects may come and go on several threads.
  std::mutex lock;
  std::vector<fs::path> certDirs;
  // Not owned: the constructor enters the object and the destructor takes it out.
  std::set<DriveServer*> alive;
};
ProcessLeftovers& Leftovers() {
  static ProcessLeftovers* l = new ProcessLeftovers;
  return *l;
}

// When the process ends (not a forked child of it): the servers still
// running are stopped, which takes their work folders, then the
// certificate folders go, unless QUENBOX_KEEP_TEST_ROOTS keeps them.
struct CleanUpAtExit {
  pid_t owner = ::getpid();
  ~CleanUpAtExit() {
    // A forked child inherits this object and the stored process ids; without the check its exit
    // would stop the parent's servers and delete their folders.
    if (::getpid() != owner) return;
    ProcessLeftovers& l = Leftovers();
    std::vector<DriveServer*> running;
    {
      // The set is copied so that the lock is not held during Stop, which can wait seconds for
      // each server.
      std::lock_guard<std::mutex> g(l.lock);
      running.assign(l.alive.begin(), l.alive.end());
    }
    for (DriveServer* s : running) s->Stop();
    if (std::getenv("QUENBOX_KEEP_TEST_ROOTS")) return;
    std::lock_guard<std::mutex> g(l.lock);
    for (const auto& d : l.certDirs) {
      // With an error code, a folder that cannot be removed is passed over instead of throwing out
      // of a destructor.
      std::error_code ec;
      fs::remove_all(d, ec);
    }
    l.certDirs.clear();
  }
} g_cleanUpAtExit;

}  // namespace

// The first header of that name wins, ignoring case. A missing header gives "", the same as an
// empty one.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

// Values come back as sent, without percent decoding, and the first match wins. For "a=1&b&c=x=y",
// "a" gives "1", "b" gives an empty string, "c" gives "x=y" and "d" gives nullopt.
std::optional<std::string> RecordedRequest::QueryValue(const std::string& key) const {
  std::istringstream in(query);
  std::string pair;
  while (std::getline(in, pair, '&')) {
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
  }
  return std::nullopt;
}

// libcurl passes on the heads of interim answers too, such as 100 Continue, so the last occurrence
// is the one nearest to the final answer.
std::string HttpAnswer::Header(const std::string& name) const { return HeaderValue(headerText, name, true); }

// A certificate wildcard stands for a single label: "*.quenbox.example" covers neither the bare
// domain nor "a.drive.quenbox.example", hence the separate entries for them.
std::vector<std::string> DemoServiceHosts() {
  const std::string d = "quenbox.example";
  return {d, "*." + d, "*.drive." + d, "*.auth." + d, "api." + d, "auth." + d, "drive." + d, "admin." + d,
          "push." + d, "storage." + d};
}

std::vector<std::string> DefaultCertificateHosts() {
  std::vector<std::string> v{"localhost", "127.0.0.1"};
  for (auto& h : DemoServiceHosts()) v.push_back(h);
  return v;
}

// Works in three openssl runs: a self-signed authority, a server key with its signing request,
// then the server certificate signed by that authority. The first run that fails ends it with
// nullopt, and files already written stay in `dir`.
std::optional<TestCertificates> MakeTestCertificates(const fs::path& dir, const std::vector<std::string>& hostNames) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  TestCertificates c{dir / "ca.pem", dir / "ca.key", dir / "server.pem", dir / "server.key"};
  std::string san;
  for (const auto& h : hostNames) {
    if (!san.empty()) san += ",";
    san += (LooksLikeIpv4(h) ? "IP:" : "DNS:") + h;
  }
  if (san.empty()) san = "DNS:localhost";
  fs::path ext = dir / "server.ext";
  {
    // The inner block closes the stream, so the text is on file before openssl reads it.
    std::ofstream f(ext);
    f << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
      << "extendedKeyUsage=serverAuth\n";
  }
  const std::string curve = "ec_paramgen_curve:prime256v1";
  // "-nodes" leaves the key without a passphrase; otherwise openssl would ask for one, and nobody
  // is there to answer.
  if (!RunQuiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout",
                 c.caKey.string(), "-out", c.caCert.string(), "-days", "3650", "-subj", "/CN=Quenbox Test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}))
    return std::nullopt;
  fs::path csr = dir / "server.csr";
  std::string cn = hostNames.empty() ? "localhost" : hostNames.front();
  if (!RunQuiet({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout",
                 c.serverKey.string(), "-out", csr.string(), "-subj", "/CN=" + cn}))
    return std::nullopt;
  // The host names come in here through the extension file, since the signing request itself
  // carries only the common name.
  if (!RunQuiet({"openssl", "x509", "-req", "-in", csr.string(), "-CA", c.caCert.string(), "-CAkey", c.caKey.string(),
                 "-CAcreateserial", "-out", c.serverCert.string(), "-days", "825", "-sha256", "-extfile",
                 ext.string()}))
    return std::nullopt;
  return c;
}

// The member names are those of FaultRule in service.h. Every field set here goes out, defaults
// included.
std::string FaultToJson(const Fault& f) {
  Json::Value v;
  v["path"] = f.path;
  v["method"] = f.method;
  v["route"] = f.route;
  v["count"] = f.count;
  v["delayMs"] = f.delayMs;
  v["close"] = f.close;
  v["status"] = f.status;
  v["errorForm"] = f.errorForm;
  v["errorCode"] = f.errorCode;
  v["errorText"] = f.errorText;
  v["body"] = f.body;
  v["replaceBody"] = f.replaceBody;
  // The cast selects the 64-bit form, so offsets above 2147483647 stay whole.
  v["truncateAt"] = Json::Int64(f.truncateAt);
  v["noContentLength"] = f.noContentLength;
  // Made an array from the start, so that a fault without header lines sends [] and not null.
  Json::Value lines(Json::arrayValue);
  for (const auto& l : f.rawHeaderLines) lines.append(l);
  v["rawHeaderLines"] = lines;
  return CompactJson(v);
}

// ------------------------------------------------------------ DriveServer

struct DriveServer::Curl {
  // One handle per server object, used by Call and for escaping. libcurl does not allow a handle
  // to be used by two threads at once, so calls on the same object must not overlap.
  CURL* easy = nullptr;
};

DriveServer::DriveServer() {
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = new Curl;
  curl_->easy = curl_easy_init();
  // Entered before any Start; Stop checks each resource first, so an object that never ran can be
  // stopped as well.
  std::lock_guard<std::mutex> g(Leftovers().lock);
  Leftovers().alive.insert(this);
}

DriveServer::~DriveServer() {
  {
    // Taken out before the teardown, so that the cleanup at exit does not find a pointer to an
    // object being destroyed.
    std::lock_guard<std::mutex> g(Leftovers().lock);
    Leftovers().alive.erase(this);
  }
  // Has to come before the curl cleanup, because Stop replaces the handle with a new one that must
  // be freed too.
  Stop();
  if (curl_->easy) curl_easy_cleanup(curl_->easy);
  delete curl_;
}

std::string DriveServer::CaPem() const {
  std::ifstream in(certs_.caCert, std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  return pem.str();
}

// The environment variable wins over the path set at compile time, so a test run can use another
// program without a rebuild.
fs::path DriveServer::ProgramPath() {
  if (const char* e = std::getenv("QUENBOX_DRIVE_SERVER")) return e;
#ifdef QBX_DRIVE_SERVER_PATH
  return QBX_DRIVE_SERVER_PATH;
#else
  return "qbx-drive-server";
#endif
}

// Replaces whatever this object ran before, work folder included. It returns once the child has
// announced its port, or has failed or run out of time.
bool DriveServer::Start(const StartOptions& options) {
  Stop();
  error_.clear();
  workDir_ = NewTempDir("drive-server");
  if (workDir_.empty()) {
    error_ = "cannot make a temp folder";
    return false;
  }
  std::vector<std::string> hosts = DefaultCertificateHosts();
  for (const auto& h : options.hostNames) hosts.push_back(h);
  {
    // The order of the names counts: the same hosts in another order get certificates of their
    // own.
    std::string cacheKey;
    for (const auto& h : hosts) cacheKey += h + "\n";
    // Held while openssl runs, so that two servers starting together with the same hosts make one
    // set and share it.
    std::lock_guard<std::mutex> lock(g_certMu);
    auto it = g_certCache.find(cacheKey);
    // The file check covers a certificate folder that was removed after it was cached; a new set
    // is made then.
    if (it != g_certCache.end() && fs::exists(it->second.serverCert)) {
      certs_ = it->second;
    } else {
      fs::path certDir = NewTempDir("drive-certs");
      if (!certDir.empty()) {
        // Noted before openssl runs, so the folder goes at exit even when making the certificates
        // fails.
        std::lock_guard<std::mutex> g(Leftovers().lock);
        Leftovers().certDirs.push_back(certDir);
      }
      auto made = MakeTestCertificates(certDir, hosts);
      if (!made) {
        error_ = "openssl could not make the test certificates";
        return false;
      }
      certs_ = *made;
      g_certCache[cacheKey] = certs_;
    }
  }
  // The kit's own data folder lies in the work folder and goes with it at Stop. A folder named by
  // the caller is used where it is, so its data can serve a later Start.
  ownDataDir_ = options.dataDir.empty();
  dataDir_ = ownDataDir_ ? workDir_ / "data" : options.dataDir;

  // Port 0 lets the system choose a free port, so servers running side by side do not collide; the
  // chosen one is read from the output below.
  std::vector<std::string> args{ProgramPath().string(), "--listen", "127.0.0.1:0", "--cert", certs_.serverCert.string(),
                                "--key", certs_.serverKey.string(), "--data", dataDir_.string(), "--exit-with-stdin"};
  if (options.demo) args.push_back("--demo");
  if (!options.seedJson.empty()) {
    args.push_back("--seed-json");
    args.push_back(options.seedJson);
  }
  for (const auto& a : options.extraArgs) args.push_back(a);

  // `pipeFds` carries the child's output. `lifeFds` becomes its standard input, and this process
  // keeps the write end open without writing: when the process ends, even by a crash, the kernel
  // closes that end and the child's input ends, which goes with "--exit-with-stdin". O_CLOEXEC
  // matters here, since another child holding a copy of the write end would keep that input open.
  int pipeFds[2], lifeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  if (pipe2(lifeFds, O_CLOEXEC) != 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    error_ = "pipe failed";
    return false;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 lose the close-on-exec flag, so they survive into the program while
  // the original descriptors close.
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, lifeFds[0], 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipeFds[1]);
  ::close(lifeFds[0]);
  // Stored before the result is checked, so that after a failed spawn the next Stop closes it.
  lifeFd_ = lifeFds[1];
  if (rc != 0) {
    ::close(pipeFds[0]);
    error_ = "cannot start " + args[0] + ": " + std::strerror(rc);
    return false;
  }
  pid_ = pid;
  stdoutFd_ = pipeFds[0];

  // Wait for "listening HOST:PORT" (the token line comes first).
  std::string got = "\n";  // every line, the first too, follows a newline
  // The wait is cut into polls of 100 ms, so that a child that died early is noticed long before
  // the 20 seconds are over.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{stdoutFd_, POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n > 0) {
      char buf[512];
      ssize_t r = ::read(stdoutFd_, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
      // Whole lines only: "plain-listening HOST:PORT" (with --plain-listen)
      // comes before "listening HOST:PORT".
      size_t l = got.rfind("\nlistening ");
      // The closing newline must be there too: a read may end in the middle of the number, and
      // "...:41" of "...:41873" would pass for a port.
      if (l != std::string::npos && got.find('\n', l + 1) != std::string::npos) {
        auto portOf = [&](size_t from) {
          std::string line = got.substr(from, got.find('\n', from) - from);
          return static_cast<uint16_t>(std::atoi(line.substr(line.rfind(':') + 1).c_str()));
        };
        // The match begins with the newline before the word, so one is added to reach the line
        // itself.
        port_ = portOf(l + 1);
        size_t p = got.find("\nplain-listening ");
        plainPort_ = p != std::string::npos ? portOf(p + 1) : 0;
        size_t t = got.find("control-token ");
        // 14 is the length of "control-token " with its space; the token runs to the end of that
        // line.
        if (t != std::string::npos) token_ = got.substr(t + 14, got.find('\n', t) - t - 14);
        // The push side comes last because it needs the port and the token just read.
        return port_ != 0 && (!options.push || StartPush());
      }
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, so its id may be given to another process; clearing it keeps
      // Stop from signalling that one.
      pid_ = -1;
      break;
    }
  }
  error_ = "the server did not start (output: " + got + ")";
  Stop();
  return false;
}

// Goes by the stored process id without asking the system: true from the spawn until Start or Stop
// has reaped the child.
bool DriveServer::Running() const { return pid_ > 0; }

// Connects the two sides in order: the broker gets the server's push-auth address, token and
// authority, then the server gets the broker's control port and token. The server must be
// listening already. A failure stops the server as well, so Start leaves nothing half running.
bool DriveServer::StartPush() {
  broker_ = std::make_unique<qbx::testpeers::PushBroker>();
  qbx::testpeers::PushBroker::Options o;
  o.tls = qbx::testpeers::ServerCert{certs_.serverCert, certs_.serverKey};
  o.auth = qbx::testpeers::PushBroker::Options::Auth{
      "https://127.0.0.1:" + std::to_string(port_) + "/__control/push-auth", token_, certs_.caCert};
  if (!broker_->Start(o)) {
    error_ = "the broker side-car did not start";
    broker_.reset();
    Stop();
    return false;
  }
  Json::Value v;
  v["port"] = broker_->ControlPort();
  v["token"] = broker_->ControlToken();
  auto a = Control("POST", "push/broker", CompactJson(v));
  if (a.status != 200) {
    error_ = "the server did not take the side-car: " + std::to_string(a.status) + " " + a.body;
    Stop();
    return false;
  }
  return true;
}

uint16_t DriveServer::PushTlsPort() const { return broker_ ? broker_->TlsPort() : 0; }

// Keeps the TLS port before the broker object goes, since RestartBroker needs it. False when no
// broker runs.
bool DriveServer::StopBroker() {
  if (!broker_) return false;
  brokerTlsPort_ = broker_->TlsPort();
  broker_->Stop();
  broker_.reset();
  return true;
}

// Only works after StopBroker: it needs a remembered port and no live broker.
bool DriveServer::RestartBroker() {
  if (broker_ || brokerTlsPort_ == 0) return false;
  // Unlike the first start, the server stays up when the side-car does not
  // come back.
  broker_ = std::make_unique<qbx::testpeers::PushBroker>();
  qbx::testpeers::PushBroker::Options o;
  o.tls = qbx::testpeers::ServerCert{certs_.serverCert, certs_.serverKey};
  // The same port as before, so clients can reconnect to the address they already use.
  o.tlsPort = brokerTlsPort_;
  o.auth = qbx::testpeers::PushBroker::Options::Auth{
      "https://127.0.0.1:" + std::to_string(port_) + "/__control/push-auth", token_, certs_.caCert};
  if (!broker_->Start(o)) {
    error_ = "the broker side-car did not come back on port " + std::to_string(brokerTlsPort_);
    broker_.reset();
    return false;
  }
  // The new broker object has its own control port and token, so the server has to be told again.
  Json::Value v;
  v["port"] = broker_->ControlPort();
  v["token"] = broker_->ControlToken();
  auto a = Control("POST", "push/broker", CompactJson(v));
  if (a.status != 200) {
    error_ = "the server did not take the side-car back: " + std::to_string(a.status) + " " + a.body;
    return false;
  }
  return true;
}

bool DriveServer::Push(const std::vector<std::string>& topics, const std::string& payload, int qos) {
  Json::Value v;
  // Set up as an array first, so that an empty topic list goes out as [] and not as null.
  v["topics"] = Json::Value(Json::arrayValue);
  for (const auto& t : topics) v["topics"].append(t);
  v["payload"] = payload;
  v["qos"] = qos;
  auto a = Control("POST", "push", CompactJson(v));
  if (a.status != 200) error_ = "push failed: " + std::to_string(a.status) + " " + a.body;
  return a.status == 200;
}

std::optional<std::string> DriveServer::PushEvents() {
  auto a = Control("GET", "push/subscriptions");
  if (a.status != 200) return std::nullopt;
  return a.body;
}

// May be called at any time and more than once: each resource is checked before it is released and
// marked as gone afterwards. The broker goes first, as it was set up with the address of a server
// about to end.
void DriveServer::Stop() {
  broker_.reset();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    // 500 rounds of 10 ms give the server about five seconds to end by itself; after that it is
    // killed, and the wait can block because SIGKILL cannot be ignored.
    for (int i = 0; i < 500 && !gone; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) gone = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  stdoutFd_ = -1;
  if (lifeFd_ >= 0) ::close(lifeFd_);
  lifeFd_ = -1;
  port_ = 0;
  plainPort_ = 0;
  // Done after the child is gone, so that it cannot write into the folder while it is being
  // removed.
  if (!workDir_.empty() && !std::getenv("QUENBOX_KEEP_TEST_ROOTS")) {
    std::error_code ec;
    fs::remove_all(workDir_, ec);
  }
  workDir_.clear();
  // A new server gets a fresh connection.
  if (curl_ && curl_->easy) {
    curl_easy_cleanup(curl_->easy);
    curl_->easy = curl_easy_init();
  }
}

// Carries the real port, unlike the address Call builds, which stays without one.
std::string DriveServer::BaseUrl(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_);
}

// Sends one request and collects the answer. When the transfer fails, `curlCode` tells why and
// `status` keeps its initial value.
HttpAnswer DriveServer::Call(const std::string& method, const std::string& pathAndQuery,
                             const std::vector<std::string>& headerLines, const std::string& body,
                             const std::string& host) {
  HttpAnswer a;
  CURL* e = curl_->easy;
  // Clears every option of the previous call, such as its body pointer or the HEAD setting, but
  // keeps open connections for reuse.
  curl_easy_reset(e);
  std::string url = "https://" + host + pathAndQuery;
  std::string connectTo = host + ":443:127.0.0.1:" + std::to_string(port_);
  curl_slist* ct = curl_slist_append(nullptr, connectTo.c_str());
  curl_slist* hs = nullptr;
  for (const auto& h : headerLines) hs = curl_slist_append(hs, h.c_str());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, ct);
  curl_easy_setopt(e, CURLOPT_CAINFO, certs_.caCert.c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Ends a call whose answer never comes, for instance because the server holds the request.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 60000L);
  // Keeps libcurl from using signals for its timeouts, which would disturb programs with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Without this libcurl would wait for the body that the Content-Length of a HEAD answer
  // announces but that is never sent.
  if (method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  // POST and PUT go through here even when empty, so that they carry a Content-Length of 0.
  // libcurl does not copy the bytes; `body` lives until the transfer is over.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, CollectBody);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &a.headerText);
  CURLcode rc = curl_easy_perform(e);
  a.curlCode = rc;
  if (rc == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.status);
  // The lists must live through the transfer. The handle still holds pointers to them afterwards,
  // until the reset at the start of the next Call.
  curl_slist_free_all(hs);
  curl_slist_free_all(ct);
  return a;
}

// `path` has no leading slash. The content type is given because libcurl would otherwise label the
// body as form data.
HttpAnswer DriveServer::Control(const std::string& method, const std::string& path, const std::string& body) {
  return Call(method, "/__control/" + path, {"X-Control-Token: " + token_, "Content-Type: application/json"}, body);
}

std::optional<std::string> DriveServer::Seed(const std::string& seedJson) {
  auto a = Control("POST", "seed", seedJson);
  if (a.status != 200) {
    error_ = "seed failed: " + std::to_string(a.status) + " " + a.body;
    return std::nullopt;
  }
  return a.body;
}

// Reset and the three calls after it only return true or false; they leave `error_` as it was.
bool DriveServer::Reset() { return Control("POST", "reset").status == 200; }
bool DriveServer::SetFault(const Fault& fault) { return Control("POST", "faults", FaultToJson(fault)).status == 200; }
bool DriveServer::ClearFaults() { return Control("DELETE", "faults").status == 200; }
bool DriveServer::ClearRequests() { return Control("DELETE", "requests").status == 200; }

bool DriveServer::SetRestriction(const std::string& userId, const std::string& ip, const std::string& form) {
  Json::Value v;
  v["userId"] = userId;
  v["ip"] = ip;
  v["form"] = form;
  return Control("POST", "restrict", CompactJson(v)).status == 200;
}

// An empty list can mean that nothing was recorded after `sinceSeq` or that the call failed.
std::vector<RecordedRequest> DriveServer::Requests(int64_t sinceSeq) {
  std::vector<RecordedRequest> out;
  auto a = Control("GET", "requests?since=" + std::to_string(sinceSeq));
  Json::Value v;
  if (a.status != 200 || !ParseJsonText(a.body, &v)) return out;
  for (const auto& r : v["requests"]) {
    RecordedRequest q;
    q.seq = r["seq"].asInt64();
    q.method = r["method"].asString();
    q.target = r["target"].asString();
    q.path = r["path"].asString();
    q.query = r["query"].asString();
    q.host = r["host"].asString();
    q.peer = r["peer"].asString();
    q.route = r["route"].asString();
    q.status = r["status"].asInt();
    // Headers arrive as pairs in an array, which keeps their order and repeated names.
    for (const auto& h : r["headers"]) q.headers.emplace_back(h[0].asString(), h[1].asString());
    q.bodySize = r["bodySize"].asInt64();
    q.bodySha256 = r["bodySha256"].asString();
    // The start of the body travels as Base64, since arbitrary bytes would not fit into a JSON
    // string.
    q.bodyHead = Base64Decode(r["bodyHeadBase64"].asString());
    out.push_back(std::move(q));
  }
  return out;
}

// The key goes into the query unescaped, which suits the letters and digits that Service::NewKey
// produces.
std::optional<std::string> DriveServer::Item(const std::string& resourceKey) {
  auto a = Control("GET", "item?key=" + resourceKey);
  if (a.status != 200) return std::nullopt;
  return a.body;
}

std::optional<std::string> DriveServer::KeyOf(const std::string& userIdOrDrive, const std::string& path) {
  // Both values are escaped so that they cannot split the query: "/a b&c" becomes "%2Fa%20b%26c".
  // libcurl allocates the results, so they go back through curl_free once copied into `q`.
  char* o = curl_easy_escape(curl_->easy, userIdOrDrive.c_str(), static_cast<int>(userIdOrDrive.size()));
  char* p = curl_easy_escape(curl_->easy, path.c_str(), static_cast<int>(path.size()));
  std::string q = std::string("key?owner=") + o + "&path=" + p;
  curl_free(o);
  curl_free(p);
  auto a = Control("GET", q);
  Json::Value v;
  if (a.status != 200 || !ParseJsonText(a.body, &v)) return std::nullopt;
  return v["key"].asString();
}

std::optional<std::string> DriveServer::CookieOf(const std::string& userId) {
  char* u = curl_easy_escape(curl_->easy, userId.c_str(), static_cast<int>(userId.size()));
  std::string q = std::string("account?userId=") + u;
  curl_free(u);
  auto check = Control("GET", q);
  if (check.status == 200) {
    Json::Value v;
    if (ParseJsonText(check.body, &v)) return v["cookie"].asString();
  }
  return std::nullopt;
}

namespace {

// Length of one whole answer at the start of `text`, or 0 when incomplete or
// without Content-Length.
size_t WholeAnswerLength(const std::string& text, size_t from) {
  size_t end = text.find("\r\n\r\n", from);
  if (end == std::string::npos) return 0;
  std::string head = text.substr(from, end - from);
  std::string cl = HeaderValue(head, "Content-Length", false);
  if (cl.empty()) return 0;
  size_t total = end + 4 - from + static_cast<size_t>(std::strtoull(cl.c_str(), nullptr, 10));
  return text.size() - from >= total ? total : 0;
}

}  // namespace

// Sends the given pieces over a connection of its own and returns the raw bytes received. With
// `oneAnswer` it ends after the first whole final answer; without it, or when the answer has no
// Content-Length, it reads until the connection ends or nothing has come for `timeoutMs`.
// `closedByPeer` tells these two endings apart. A failed connect or handshake returns "" and sets
// `error_`.
std::string DriveServer::RawExchange(const std::vector<std::string>& writes, int timeoutMs, bool oneAnswer,
                                     bool* closedByPeer) {
  std::string out;
  if (closedByPeer) *closedByPeer = false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    error_ = "connect failed";
    return out;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, certs_.caCert.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  // The first call names the host to the server, the second sets the name the certificate must
  // carry; the check of the chain alone would accept any host.
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    error_ = "TLS handshake failed";
  } else {
    // Non-blocking from here on: TLS 1.3 session tickets make the socket
    // readable without any answer data.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Also returns true on an error or a hang-up; the next OpenSSL call then reports it.
    auto waitFor = [&](short events, int ms) {
      pollfd p{fd, events, 0};
      return ::poll(&p, 1, ms) > 0;
    };
    bool ok = true;
    for (const auto& w : writes) {
      size_t done = 0;
      while (ok && done < w.size()) {
        // After a "want" result OpenSSL expects the same data again. `done` has not moved in that
        // case, so the retry passes the same pointer and length.
        int r = SSL_write(ssl, w.data() + done, static_cast<int>(w.size() - done));
        if (r > 0) {
          done += static_cast<size_t>(r);
          continue;
        }
        int err = SSL_get_error(ssl, r);
        // A TLS write may have to read first, and a read may have to write, so the wait follows
        // what OpenSSL asks for and not the direction of the call.
        if (err == SSL_ERROR_WANT_WRITE) ok = waitFor(POLLOUT, timeoutMs);
        else if (err == SSL_ERROR_WANT_READ) ok = waitFor(POLLIN, timeoutMs);
        else ok = false;
      }
    }
    size_t answerFrom = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ok) {
      if (oneAnswer) {
        // A 100 Continue has no Content-Length: skip its head.
        if (out.compare(answerFrom, 12, "HTTP/1.1 100") == 0) {
          size_t e = out.find("\r\n\r\n", answerFrom);
          if (e != std::string::npos) {
            // Goes back to look at the bytes already here before reading: the final answer may
            // have come in the same read, and another read would then wait for nothing.
            answerFrom = e + 4;
            continue;
          }
        } else if (WholeAnswerLength(out, answerFrom)) {
          break;
        }
      }
      char buf[16384];
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r > 0) {
        out.append(buf, static_cast<size_t>(r));
        // New data renews the time limit, so it bounds the silence between reads and not the whole
        // exchange.
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        continue;
      }
      int err = SSL_get_error(ssl, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        // Only the rest of the time is waited for: a wake-up without answer data does not renew
        // the limit, so it cannot stretch the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, static_cast<int>(left.count())))
          break;
        continue;
      }
      // Any other result means that the connection is closed or broken; both count as ended by the
      // peer.
      if (closedByPeer) *closedByPeer = true;
      break;
    }
  }
  // SSL_set_fd leaves the socket to the caller, so freeing the session does not close it and it is
  // closed separately below.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

// ---- probes ----------------------------------------------------------------------------------------

std::map<std::string, RouteStats> DriveServer::Stats() {
  std::map<std::string, RouteStats> out;
  auto a = Control("GET", "stats");
  Json::Value v;
  if (a.status != 200 || !ParseJsonText(a.body, &v)) return out;
  for (const auto& name : v["routes"].getMemberNames()) {
    const Json::Value& r = v["routes"][name];
    out[name] = RouteStats{r["requests"].asInt64(), r["peak"].asInt64(), r["inFlight"].asInt64()};
  }
  return out;
}

bool DriveServer::ResetStats() { return Control("DELETE", "stats").status == 200; }

// A held request keeps its sender waiting, and each server object has a single curl handle.
// Requests meant to be held therefore have to come from another client, so that WaitHeld and
// OpenGates can still get through on this one.
bool DriveServer::AddGate(const Gate& gate) {
  Json::Value v;
  v["path"] = gate.path;
  v["method"] = gate.method;
  v["route"] = gate.route;
  v["count"] = gate.count;
  return Control("POST", "gates", CompactJson(v)).status == 200;
}

bool DriveServer::OpenGates() { return Control("POST", "gates/open").status == 200; }

// -1 marks a failed call, so that it is not taken for "none held".
int DriveServer::HeldCount() {
  auto a = Control("GET", "gates");
  Json::Value v;
  if (a.status != 200 || !ParseJsonText(a.body, &v)) return -1;
  return v["held"].asInt();
}

// Asks every 5 ms until at least `n` requests are held. The count is read before the clock, so a
// timeout of 0 still makes one check; a failed call ends the wait at once.
bool DriveServer::WaitHeld(int n, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    int held = HeldCount();
    if (held >= n) return true;
    if (held < 0 || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace qbx::drivetest
