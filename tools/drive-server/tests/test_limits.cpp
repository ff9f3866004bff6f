// What no client may do to the stand-in: malformed requests are answered and
// the connection ends, the server goes on; silent and slow connections are
// dropped at their bounds; a body on its way holds up nobody else; memory
// does not grow with the size of what is moved.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "fixture.h"
#include "service.h"

namespace drivetest {
namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/<pid>/status ("Threads", "VmHWM" in kB ...).
long ProcStatus(int pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // Matching the name together with its colon at position 0 rules out longer names with the same
  // beginning. strtol skips the tab and padding and stops at the unit, so "VmHWM:   51200 kB"
  // gives 51200.
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  // Reached for an absent field and also for a file that did not open, since getline then fails at
  // once.
  return -1;
}

// A plain TCP connection to the server that sends nothing; returns how long
// until the server closed it (or `limit` when it did not).
std::chrono::milliseconds SilentTcpLifetime(uint16_t port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto t0 = Clock::now();
  // A failed connect returns 0 ms, which falls under the caller's lower bound and fails the test
  // there, rather than passing for a quick drop.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    return std::chrono::milliseconds(0);
  }
  pollfd p{fd, POLLIN, 0};
  // A close by the peer makes the socket readable, so poll wakes for it. On timeout poll returns
  // 0, recv is not called, and the function returns `limit`.
  int n = ::poll(&p, 1, static_cast<int>(limit.count()));
  char b;
  // recv gives 0 for an orderly close and -1 for a reset, and both count as closed. A byte of data
  // gives 1, so a server that talks instead of closing also yields `limit`.
  bool closed = n > 0 && ::recv(fd, &b, 1, 0) <= 0;
  ::close(fd);
  return closed ? std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0) : limit;
}

// The JSON that announces an upload. The answer to it carries the `uploadUrl` for the bytes and,
// where the tests read it, the `fileId` of the item to come.
std::string CheckBody(const std::string& name, int64_t size) {
  Json::Value v;
  v["addonKey"] = "K";
  v["fileName"] = name;
  v["fileSize"] = Json::Int64(size);
  v["modifiedTime"] = "2024-01-02T03:04:05+09:00";
  v["overwrite"] = false;
  return Compact(v);
}

// Helpers for tests that mistreat the server and then check it from outside. They need the seeded
// /Docs/a.txt and kim's session to stay usable, because ExpectServing reads that file's properties
// after the rough input.
class LimitsTest : public DriveServerTest {
 protected:
  // Sent with kim's cookie this gives 200. Sent without one it gives 401, which shows that the
  // request head itself was accepted.
  std::string PropPath() { return "/service/rl/11/file/get?resourceKey=" + Key("kim:/Docs/a.txt") + "&service=drive"; }
  // The stand-in still serves a fresh connection.
  void ExpectServing() {
    std::string ok = server->RawExchange(
        {"GET " + PropPath() + " HTTP/1.1\r\nHost: api.quenbox.example\r\n" + kimCookie + "\r\n\r\n"});
    // rfind with start 0 can only match at the beginning, so this is a prefix test. An empty
    // answer fails it too.
    EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
  }
  // An upload URL for `size` bytes into kim's /Docs.
  std::string UploadPath(const std::string& name, int64_t size) {
    // First step of an upload: announce name and size, then keep only the path of the returned
    // URL. The appended "&writeMode=none" relies on that URL already having a query part.
    auto chk = Send("POST", "/rl/11/v1/files/" + Key("kim:/Docs") + "?service=drive", kimCookie, CheckBody(name, size),
                    {"Content-Type: application/json"});
    EXPECT_EQ(chk.status, 200) << chk.body;
    return PathOf(J(chk.body)["uploadUrl"].asString()) + "&writeMode=none";
  }
};

TEST_F(LimitsTest, MalformedRequestsAreAnsweredAndTheServerGoesOn) {
  std::string checkUpload = "/rl/11/v1/files/" + Key("kim:/Docs") + "?service=drive";
  // Made once, ahead of the table, and used by two rows. Both of them expect a refusal, so no
  // bytes are meant to be stored under this name.
  std::string upload = UploadPath("never.bin", 10);
  // The rows bracket the limits. Header values of 100 and 250 KiB pass and end in 401 for want of
  // a cookie, while 300 KiB gives 431. The two 413 rows announce 2147483648 bytes (2 GiB) and
  // 67108864 bytes (64 MiB) but send no body, so the refusal has to come from Content-Length
  // alone.
  struct Case {
    const char* what;
    std::string request;
    int status;      // answered status
    bool closes;     // the connection ends after it
  } cases[] = {
      // First the input that used to end the process: one long header value, no session.
      {"100 KiB header value", "GET " + PropPath() + " HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(100 << 10, 'v') +
                                   "\r\n\r\n", 401, false},
      {"250 KiB header value", "GET " + PropPath() + " HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(250 << 10, 'v') +
                                   "\r\n\r\n", 401, false},
      {"head over the limit", "GET " + PropPath() + " HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(300 << 10, 'v') +
                                  "\r\n\r\n", 431, true},
      {"upload over the body limit", "PUT " + upload + " HTTP/1.1\r\nHost: x\r\n" + kimCookie +
                                         "\r\nContent-Length: 2147483648\r\n\r\n", 413, true},
      {"JSON body over the memory limit", "POST " + checkUpload + " HTTP/1.1\r\nHost: x\r\n" + kimCookie +
                                              "\r\nContent-Length: 67108864\r\n\r\n", 413, true},
      {"non-numeric Content-Length", "POST " + checkUpload + " HTTP/1.1\r\nHost: x\r\nContent-Length: ten\r\n\r\n",
       400, true},
      {"repeated Content-Length", "POST " + checkUpload +
                                      " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       400, true},
      {"Content-Length beside chunked", "POST " + checkUpload +
                                            " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: "
                                            "2\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400, true},
      {"garbage request line", "\x16\x03\x01 hello there\r\n\r\n", 400, true},
      {"unknown HTTP version", "GET / HTTP/7.1\r\nHost: x\r\n\r\n", 400, true},
      {"bad chunk size", "PUT " + upload + " HTTP/1.1\r\nHost: x\r\n" + kimCookie +
                             "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool closed = false;
    // Where a close is expected, the third argument is false and reading goes on until the server
    // closes, up to 3000 ms. That is what lets `closed` be observed.
    std::string ans = server->RawExchange({c.request}, 3000, !c.closes, &closed);
    // The space after the number makes the whole status code match, as in "HTTP/1.1 413 ".
    ASSERT_EQ(ans.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << ans.substr(0, 300);
    EXPECT_EQ(ans.substr(0, ans.find("\r\n")).find(" Status"), std::string::npos) << "the status's own reason text";
    // Checked in both directions: a 401 must leave the connection open just as a 400 must end it.
    EXPECT_EQ(closed, c.closes);
    // The body is the service's error form the client's readers take.
    auto v = J(ans.substr(ans.find("\r\n\r\n") + 4));
    EXPECT_TRUE(v["code"].isString() && !v["code"].asString().empty()) << ans.substr(0, 300);
    // Run after each row, inside its trace, so that a server that stopped serving is reported
    // against the input that caused it.
    ExpectServing();
  }
}

TEST_F(LimitsTest, WrongInputInABodyIs400) {
  std::string checkUpload = "/rl/11/v1/files/" + Key("kim:/Docs") + "?service=drive";
  std::string rename = "/rl/11/v1/files/" + Key("kim:/Docs/a.txt") + "/rename";
  std::string move = "/rl/11/v1/files/" + Key("kim:/Docs/a.txt") + "/move";
  // Mostly valid JSON with a wrong type in one field. The bracket row is well formed too, but
  // 100,000 levels deep, so a parser that recurses without a bound would run out of stack on it.
  struct Case {
    std::string path, body;
  } cases[] = {
      {checkUpload, R"({"fileName":{"a":1},"fileSize":1})"},
      {checkUpload, R"({"fileName":"x.txt","fileSize":1,"overwrite":"maybe"})"},
      {checkUpload, std::string(100000, '[') + std::string(100000, ']')},
      {rename, R"({"fileName":["a"]})"},
      {move, R"({"toParentFileId":{"k":"v"}})"},
      {"/rl/11/v1/files/" + Key("kim:/Docs/a.txt") + "/link", R"({"linkType":[1,2]})"},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters because the nested row alone is 200,000 long.
    SCOPED_TRACE(c.body.substr(0, 60));
    auto a = Send("POST", c.path, kimCookie, c.body, {"Content-Type: application/json"});
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_TRUE(J(a.body)["code"].isString()) << a.body;
  }
  // Nothing was changed by them.
  EXPECT_EQ(J(*server->Item(Key("kim:/Docs/a.txt")))["path"].asString(), "/Docs/a.txt");
  ExpectServing();
}

TEST_F(LimitsTest, IdleConnectionsCostNoThreadsAndLargeTransfersLittleMemory) {
  int pid = server->Pid();
  // Taken before the connections are opened, as the baseline for the equality check further down.
  long threads = ProcStatus(pid, "Threads");
  ASSERT_GT(threads, 0);
  // 200 kept connections, each after its handshake, none sending.
  auto descriptors = [pid] {
    // Each entry of /proc/<pid>/fd is one open descriptor of the server. An accepted connection
    // adds one, so 200 held connections must raise the count by at least 200.
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
  };
  size_t fds = descriptors();
  std::vector<std::pair<SSL*, int>> held;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server->Port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    SSL* ssl = SSL_new(ctx);
    // SSL_set_fd does not hand over the descriptor, and SSL_free will not close it. That is why
    // `held` keeps both halves of the pair.
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1) << i;
    held.emplace_back(ssl, fd);
  }
  // The count is read from outside the server process, so it is polled for up to 5 s instead of
  // being trusted at the first look.
  auto until = Clock::now() + std::chrono::seconds(5);
  while (descriptors() < fds + 200 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(descriptors(), fds + 200);
  EXPECT_EQ(ProcStatus(pid, "Threads"), threads);
  // They are still served.
  for (auto [ssl, fd] : {held.front(), held.back()}) {
    std::string req = "GET /__control/routes HTTP/1.1\r\nHost: x\r\nX-Control-Token: " + server->ControlToken() +
                      "\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl, req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
    // Zero-filled and read to one byte less than its size, so the text stays terminated. 63 bytes
    // are enough for the status line.
    char buf[64] = {};
    ASSERT_GT(SSL_read(ssl, buf, sizeof buf - 1), 0);
    EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 200", 0), 0u) << buf;
  }
  for (auto [ssl, fd] : held) {
    SSL_free(ssl);
    ::close(fd);
  }
  SSL_CTX_free(ctx);

  // 64 MiB up and down: the server's peak memory grows by far less.
  long before = ProcStatus(pid, "VmHWM");
  std::string cookie = kimCookie;
  std::string folder = seed["accounts"]["lee"]["rootKey"].asString();
  cookie = leeCookie;
  const int64_t size = 64 << 20;
  std::string data(static_cast<size_t>(size), 'x');
  auto chk = J(server->Call("POST", "/rl/12/v1/files/" + folder, {cookie, "Content-Type: application/json"},
                            CheckBody("big.bin", size)).body);
  std::string url = chk["uploadUrl"].asString();
  auto put = server->Call("PUT", url.substr(url.find('/', url.find("//") + 2)) + "&writeMode=none", {cookie}, data);
  ASSERT_EQ(put.status, 200) << put.body;
  // This frees the test's own 64 MiB before the download brings in as much again. The server's
  // figure is unaffected, being read from its own process.
  data.clear();
  data.shrink_to_fit();
  auto prop = J(server->Call("GET", "/service/rl/12/file/get?resourceKey=" + chk["fileId"].asString(), {cookie}).body);
  std::string durl = prop["downloadUrl"].asString();
  auto got = server->Call("GET", durl.substr(durl.find('/', durl.find("//") + 2)), {cookie});
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body.size(), static_cast<size_t>(size));
  // VmHWM is a high-water mark that does not drop when memory is freed, so one reading at the end
  // still shows a peak reached in the middle of either transfer.
  long after = ProcStatus(pid, "VmHWM");
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed blocks for a while (TLS record buffers come and
  // go with every record): its peak says nothing about what is held.
  (void)after;
#else
  // Both readings are in kB, so the bound is 24 MiB against 128 MiB moved. Holding either body
  // whole would add about 64 MiB.
  EXPECT_LT(after - before, 24 * 1024) << "peak resident grew from " << before << " kB to " << after << " kB";
#endif
}

// A server of its own with short bounds (and one thread: the bounds must not
// need one thread per connection).
class BoundsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new DriveServer;
    qbx::drivetest::StartOptions o;
    o.demo = true;
    // The bounds lie far apart so that the time of a drop tells which one acted: 400 ms for
    // handshake and head, 3000 ms for idle.
    o.extraArgs = {"--threads", "1", "--handshake-timeout-ms", "400", "--header-timeout-ms", "400",
                   "--idle-timeout-ms", "3000"};
    ASSERT_TRUE(server->Start(o)) << server->LastError();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // Static because googletest builds a new fixture object for each test while the server lasts for
  // the suite. It also lets the captureless lambdas below use it.
  static DriveServer* server;
};
DriveServer* BoundsTest::server = nullptr;

TEST_F(BoundsTest, SilentAndSlowConnectionsAreDroppedAtTheirBounds) {
  using std::chrono::milliseconds;
  // Times one exchange and requires that it ended by the server's close. The time includes
  // connecting, so the upper limits below are generous.
  auto lifetime = [](auto&& run) {
    auto t0 = Clock::now();
    bool closed = false;
    run(&closed);
    EXPECT_TRUE(closed);
    return std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
  };
  // No TLS handshake: the handshake bound.
  auto hs = SilentTcpLifetime(server->Port(), milliseconds(8000));
  // The lower limit leaves 100 ms of slack under the 400 ms bound. The upper one stays below 3000
  // ms, so a drop by the idle bound cannot pass for this one.
  EXPECT_GE(hs, milliseconds(300));
  EXPECT_LT(hs, milliseconds(2500));
  // Half a request head: the head bound, well before the idle bound.
  auto head = lifetime([](bool* c) { server->RawExchange({"GET /x HTTP/1.1\r\nHost: a\r\n"}, 8000, false, c); });
  EXPECT_GE(head, milliseconds(300));
  EXPECT_LT(head, milliseconds(2500));
  // A kept connection without a request, and a body that stops: the idle bound.
  auto idle = lifetime([](bool* c) { server->RawExchange({}, 8000, false, c); });
  // 2800 ms is well past the 400 ms bounds, so a connection dropped by the head bound would fail
  // here.
  EXPECT_GE(idle, milliseconds(2800));
  EXPECT_LT(idle, milliseconds(7000));
  // The head is complete and 10 of the promised 100 bytes follow, so the wait is for the body and
  // no longer for the head.
  auto body = lifetime([](bool* c) {
    server->RawExchange({"PUT /no/such HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789"}, 8000, false, c);
  });
  EXPECT_GE(body, milliseconds(2800));
  EXPECT_LT(body, milliseconds(7000));

  // A connection in use outlives the idle bound: it counts from the last answer.
  std::string cookie = "Cookie: " + *server->CookieOf("demo");
  std::string key = *server->KeyOf("demo", "/readme.txt");
  server->ClearRequests();
  // Eight pauses of 450 ms make 3600 ms, longer than the idle bound, though each single pause is
  // far shorter. Each also exceeds the 400 ms head bound, which therefore must not run between
  // requests.
  for (int i = 0; i < 8; ++i) {
    auto a = server->Call("GET", "/service/rl/1/file/get?resourceKey=" + key, {cookie});
    ASSERT_EQ(a.status, 200);
    std::this_thread::sleep_for(milliseconds(450));
  }
  // A reconnect in the middle would show up as a second peer, so a single entry means that all the
  // requests shared one connection.
  std::set<std::string> peers;
  for (const auto& r : server->Requests())
    if (r.route == "getPropertyRequest") peers.insert(r.peer);
  EXPECT_EQ(peers.size(), 1u);
}

TEST_F(BoundsTest, ABodyOnItsWayHoldsUpNobody) {
  // One upload stops half way; meanwhile other connections list the folder it
  // goes to and read properties, on the server's only thread.
  std::string cookie = "Cookie: " + *server->CookieOf("demo");
  std::string folder = *server->KeyOf("demo", "/Documents");
  const int64_t size = 4 << 20;
  auto chk = server->Call("POST", "/rl/1/v1/files/" + folder, {cookie, "Content-Type: application/json"},
                          CheckBody("half.bin", size), "api.quenbox.example");
  ASSERT_EQ(chk.status, 200) << chk.body;
  auto v = J(chk.body);
  std::string url = v["uploadUrl"].asString();

  // `mu` guards `goOn`, and `cv` wakes the upload once it is set. The main thread holds the upload
  // at its midpoint with these three.
  std::mutex mu;
  std::condition_variable cv;
  bool goOn = false;
  // State of the read callback. `sent` is touched only by the upload thread, while `halfway` is
  // atomic because the main thread polls it without the lock. The pointers refer to locals of the
  // test, which must outlive the transfer.
  struct Feed {
    int64_t sent = 0, size = 0;
    std::mutex* mu;
    std::condition_variable* cv;
    bool* goOn;
    std::atomic<bool> halfway{false};
  } feed{0, size, &mu, &cv, &goOn};
  long uploadStatus = 0;
  std::string uploadBody;
  // curl_easy_perform blocks, and the callback parks inside it, so the upload needs a thread and a
  // curl handle of its own.
  std::thread uploader([&] {
    CURL* e = curl_easy_init();
    // Sends connections for the service's name and port 443 to the local port. The URL keeps the
    // real name, which curl uses for the certificate check and the Host header.
    std::string connectTo = "api.quenbox.example:443:127.0.0.1:" + std::to_string(server->Port());
    curl_slist* ct = curl_slist_append(nullptr, connectTo.c_str());
    curl_slist* hs = curl_slist_append(nullptr, cookie.c_str());
    // A header name with nothing after the colon removes curl's own Expect header, so the body
    // does not wait for a 100 Continue.
    hs = curl_slist_append(hs, "Expect:");
    // Rebuilt without the port the URL may carry, because the connect-to entry applies to port 443
    // only.
    std::string target = url.substr(0, url.find("//") + 2) + "api.quenbox.example" +
                         url.substr(url.find('/', url.find("//") + 2)) + "&writeMode=none";
    curl_easy_setopt(e, CURLOPT_URL, target.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, ct);
    curl_easy_setopt(e, CURLOPT_CAINFO, server->CaFile().c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(e, CURLOPT_READDATA, &feed);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, +[](char* to, size_t s, size_t n, void* ud) -> size_t {
      auto* f = static_cast<Feed*>(ud);
      // With 4 MiB to send, this stops once, at the first call after 2097152 bytes or more were
      // handed over. `halfway` is set before the wait so the main thread can go on. The wait ends
      // after 10 s at the latest, so a failed test cannot park the upload for good.
      if (f->sent >= f->size / 2 && !f->halfway) {
        f->halfway = true;
        std::unique_lock<std::mutex> lock(*f->mu);
        f->cv->wait_for(lock, std::chrono::seconds(10), [&] { return *f->goOn; });
      }
      // Once everything is sent k is 0, which tells curl that the body has ended.
      size_t k = std::min<size_t>(s * n, static_cast<size_t>(f->size - f->sent));
      // Each byte follows from its offset: offset 4096 gives 80. Since 251 is prime, the pattern
      // does not line up with power-of-two blocks, and a lost or swapped block changes the
      // content.
      for (size_t i = 0; i < k; ++i) to[i] = static_cast<char>((f->sent + i) % 251);
      f->sent += static_cast<int64_t>(k);
      return k;
    });
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &uploadBody);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
      static_cast<std::string*>(ud)->append(p, s * n);
      return s * n;
    });
    // The result code is not needed: if no answer came, `uploadStatus` is 0 and the check for 200
    // fails.
    curl_easy_perform(e);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &uploadStatus);
    curl_slist_free_all(hs);
    curl_slist_free_all(ct);
    curl_easy_cleanup(e);
  });
  auto until = Clock::now() + std::chrono::seconds(10);
  while (!feed.halfway && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(feed.halfway);
  std::string list = "/service/rl/1/sync/resource/list?resourceKey=" + folder + "&cursor=&limit=100";
  for (int i = 0; i < 5; ++i) {
    // The upload is parked during these calls. If the server's one thread were waiting for that
    // body, the listing would overrun the 2 s.
    auto t0 = Clock::now();
    auto a = server->Call("GET", list, {cookie});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.find("half.bin"), std::string::npos);  // not there before its last byte
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  }
  {
    // Set under the mutex, so the change cannot fall between the waiter's look at `goOn` and its
    // going to sleep, where the wake-up would be lost.
    std::lock_guard<std::mutex> lock(mu);
    goOn = true;
  }
  cv.notify_all();
  // `uploadStatus` and `uploadBody` are written by the thread without a lock, so they may be read
  // only after the join.
  uploader.join();
  ASSERT_EQ(uploadStatus, 200) << uploadBody;
  auto after = server->Call("GET", list, {cookie});
  EXPECT_NE(after.body.find("half.bin"), std::string::npos);
  // Stored as sent, with the hash of what was sent.
  std::string expect(static_cast<size_t>(size), '\0');
  // The same formula as in the read callback. The two must be changed together.
  for (int64_t i = 0; i < size; ++i) expect[i] = static_cast<char>(i % 251);
  auto item = J(*server->Item(v["fileId"].asString()));
  EXPECT_EQ(item["size"].asInt64(), size);
  EXPECT_EQ(item["sha256"].asString(), drivesrv::Sha256Hex(expect));
  // The size and hash above are what the server reports about the item. This compares the stored
  // bytes themselves.
  auto content = server->Control("GET", "content?key=" + v["fileId"].asString());
  EXPECT_TRUE(content.body == expect);
}

}  // namespace
}  // namespace drivetest
