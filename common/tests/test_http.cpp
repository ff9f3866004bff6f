// CHttpRead against real peers on loopback: the in-process HTTPS server,
// nginx (HTTP/2, ranges), tinyproxy and microsocks, a listener that never
// answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <curl/curl.h>

#include "HttpRead.h"
#include "ProxyConfig.h"
#include "TransKey.h"
#include "http_test_support.h"

using namespace logtest;
using namespace httptest;
using qbx::testpeers::HttpRequest;
using qbx::testpeers::HttpResponse;

namespace {

// Runs CHttpRead through whole transfers against peers on loopback and checks both ends: the
// status, body and curl code on the client, and the headers that arrived at the server. The
// fixture starts two HTTPS servers that share one handler, which records a request and then picks
// the reply by its path. Host names are mapped to the servers' ports, so a test uses ordinary
// names and port 443. A transfer goes in the order Connect, request settings, Send; a handle can
// be used again by starting over at Connect. Trust, host mappings and proxy settings live outside
// the fixture, and setup puts them in place before a test sends anything.
class Http : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    TrustTestCa();
    CProxyConfig::GetInstance().Reload();
    ASSERT_TRUE(server.Start(ThePki().cert, [this](const HttpRequest& r) { return Handle(r); }));
    // The port is known only once the server has started, so mapping comes after Start. Both names
    // lead to the same server, and only the Host header tells them apart.
    MapHost(kApiHost, server.Port());
    MapHost(kOtherHost, server.Port());
    // The API host on another port is another server.
    ASSERT_TRUE(otherPort.Start(ThePki().cert, [this](const HttpRequest& r) { return Handle(r); }));
    plat::netmap::AddMapping(kApiHost, kOtherPort, "127.0.0.1", otherPort.Port());
  }
  void TearDown() override {
    // Members are destroyed in reverse order, requests and mu before the servers. Stopping here
    // ends the serving while what Handle uses still exists.
    server.Stop();
    otherPort.Stop();
    LogTest::TearDown();
  }

  // Records the request before choosing a reply, so a test can inspect it even when the client
  // gives up on the answer. The lock covers only the copy into requests, because the test thread
  // reads that vector too.
  HttpResponse Handle(const HttpRequest& r) {
    {
      std::lock_guard<std::mutex> l(mu);
      requests.push_back(r);
    }
    HttpResponse resp;
    std::string host = r.Header("host");
    if (r.path == "/get") {
      resp.body = "hello from " + host;
    } else if (r.path == "/echo") {
      resp.body = r.method + ":" + r.body;
    } else if (r.path == "/cookie") {
      resp.headers.push_back({"Set-Cookie", "OLBRIX_SES=abc123"});
      resp.body = "c";
    } else if (r.path == "/slow") {
      // The tests that end this request early allow 2500 and 2800 ms. Both limits lie below this
      // delay, so meeting them proves that the client did not wait for the reply.
      resp.delayMs = 3000;
      resp.body = "late";
    } else if (r.path == "/to-other") {
      resp.status = 302;
      resp.headers.push_back({"Location", std::string("https://") + kOtherHost + "/get"});
    } else if (r.path == "/to-same") {
      resp.status = 302;
      resp.headers.push_back({"Location", std::string("https://") + kApiHost + "/get"});
    } else if (r.path == "/to-http") {
      resp.status = 302;
      resp.headers.push_back({"Location", std::string("http://") + kApiHost + "/get"});
    } else if (r.path == "/to-port") {
      resp.status = 302;
      resp.headers.push_back({"Location", std::string("https://") + kApiHost + ":" + std::to_string(kOtherPort) + "/get"});
    } else if (r.path == "/to-default-port") {
      resp.status = 301;
      // The same origin in another spelling: capital letters in the host and the default port
      // written out. Comparing the text of the URLs would wrongly take it for another server.
      resp.headers.push_back({"Location", std::string("https://") + "API.quenbox.example:443/get"});
    } else if (r.path == "/to-other-cookie") {
      resp.status = 302;
      resp.headers.push_back({"Location", std::string("https://") + kOtherHost + "/cookie"});
    } else {
      resp.status = 404;
      resp.body = "missing";
    }
    return resp;
  }
  // Returns a copy, so the caller holds no reference into a vector that a server may still extend.
  // At least one request must have arrived, since back() on an empty vector is undefined.
  HttpRequest Last() {
    std::lock_guard<std::mutex> l(mu);
    return requests.back();
  }

  // Connects anew on each call, which lets a test reuse one handle for several hosts. False means
  // that the connect step or the transfer failed; an HTTP error such as 404 still gives true.
  bool Get(CHttpRead& h, const std::string& path, const char* host = kApiHost) {
    if (!h.Connect(nullptr, plat::Utf8To16(host), 443)) return false;
    h.SetRequestPath(path);
    return h.SendRequest(2, nullptr, true);
  }

  // The port written in URLs, not the one listened on: the mapping in SetUp leads it to the actual
  // port of otherPort.
  static constexpr uint16_t kOtherPort = 8443;
  qbx::testpeers::TestHttpsServer server, otherPort;
  std::mutex mu;
  std::vector<HttpRequest> requests;
};

TEST_F(Http, GetCarriesProductHeadersAndTransKey) {
  CHttpRead h;
  ASSERT_TRUE(Get(h, "/get"));
  EXPECT_EQ(h.GetStatusCode(), 200);
  EXPECT_STREQ(h.GetResponseBody(), "hello from api.quenbox.example");
  HttpRequest r = Last();
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // version after the slash open.
  EXPECT_EQ(r.Header("user-agent").rfind("TevrinOlbrixDrive-OLBRIX/", 0), 0u) << r.Header("user-agent");
  EXPECT_EQ(r.Header("accept"), "*/*");
  EXPECT_EQ(r.Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.Header("charsets"), "utf-8");
  // libcurl can add "Expect: 100-continue" on its own to requests with a body; the server must not
  // see such a line.
  EXPECT_EQ(r.Header("expect"), "");
  std::string key = r.Header("trans-key");
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key, CTransKey::GetInstance().GetValue()) << "one value for the session";
  std::string ip;
  EXPECT_TRUE(h.GetLocalIp(ip));
  EXPECT_EQ(ip, "127.0.0.1");
}

// One handle makes five transfers in a row, so this also checks that post data, headers and
// cookies of one request do not disturb the next.
TEST_F(Http, StatusesCookiesAndHeaders) {
  CHttpRead h;
  ASSERT_TRUE(Get(h, "/nothing"));
  EXPECT_EQ(h.GetStatusCode(), 404) << "a 404 is a result, not a failure";
  // POST with a body, an empty POST, a header in another case beside the default
  ASSERT_TRUE(h.Connect(nullptr, plat::Utf8To16(kApiHost), 443));
  h.SetRequestPath("/echo");
  h.SetPostData("a=1&b=2");
  h.SetHeader(u"content-type", u"text/plain");
  h.SetHttpRequestCookie(u"x=1; OLBRIX_SES=s1");
  ASSERT_TRUE(h.SendRequest(2, nullptr, true));
  EXPECT_STREQ(h.GetResponseBody(), "POST:a=1&b=2");
  HttpRequest r = Last();
  EXPECT_EQ(r.Header("cookie"), "x=1; OLBRIX_SES=s1");
  int contentTypes = 0;
  // Walks the raw list because a lookup by name would give one value and hide the second line. The
  // default Content-Type and the added content-type count one each, which makes 2.
  for (auto& [n, v] : r.headerList) contentTypes += (n == "Content-Type" || n == "content-type");
  EXPECT_EQ(contentTypes, 2) << "names compare exactly: both lines go";
  ASSERT_TRUE(h.Connect(nullptr, plat::Utf8To16(kApiHost), 443));
  h.SetRequestPath("/echo");
  // An empty string still selects POST. The echo is method, colon and body, so "POST:" shows both
  // the method and the empty body.
  h.SetPostData("");
  ASSERT_TRUE(h.SendRequest(2, nullptr, true));
  EXPECT_STREQ(h.GetResponseBody(), "POST:");
  // session cookie capture only from the API host
  ASSERT_TRUE(Get(h, "/cookie"));
  std::u16string ses;
  // Taking the cookie also clears it: the first call hands it over, and the second returns false
  // until another reply sets one.
  ASSERT_TRUE(h.TakeSessionCookie(ses));
  EXPECT_EQ(ses, u"OLBRIX_SES=abc123");
  EXPECT_FALSE(h.TakeSessionCookie(ses));
  ASSERT_TRUE(Get(h, "/cookie", kOtherHost));
  EXPECT_FALSE(h.TakeSessionCookie(ses));
}

// Runs a table of redirects with and without a cookie, then looks at what each recorded hop
// carried. A redirect that is not followed is no failure: SendRequest returns true and the status
// stays 302.
TEST_F(Http, RedirectsKeepCookieAndKeysWithTheirOrigin) {
  // Origin: https, the API host, port 443. A hop elsewhere is not followed
  // with a cookie, and is followed without UniqueKey and trans-key without one.
  const std::string apiOnOtherPort = std::string(kApiHost) + ":" + std::to_string(kOtherPort);
  struct Case {
    const char* path;
    bool cookie;
    int status;
    // Null skips the check. The body repeats the Host header, whose spelling after
    // /to-default-port is not the point of that case.
    const char* body;
    const char* landedOn;  // Host header of the last request, when followed
  } cases[] = {
      {"/to-same", true, 200, "hello from api.quenbox.example", kApiHost},
      {"/to-same", false, 200, "hello from api.quenbox.example", kApiHost},
      {"/to-default-port", true, 200, nullptr, nullptr},
      {"/to-other", true, 302, nullptr, nullptr},
      {"/to-http", true, 302, nullptr, nullptr},
      {"/to-port", true, 302, nullptr, nullptr},
      {"/to-other", false, 200, "hello from other.test", kOtherHost},
      {"/to-port", false, 200, nullptr, apiOnOtherPort.c_str()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.cookie ? " with cookie" : " without cookie"));
    {
      std::lock_guard<std::mutex> l(mu);
      // Emptied for each case, so that the size below counts only this case's hops: 2 for a
      // followed redirect (the 302 or 301 and its target), 1 for one left alone.
      requests.clear();
    }
    CHttpRead h;
    ASSERT_TRUE(h.Connect(nullptr, plat::Utf8To16(kApiHost), 443));
    h.SetRequestPath(c.path);
    h.SetHeader(u"UniqueKey", u"install-secret");
    if (c.cookie) h.SetHttpRequestCookie(u"OLBRIX_SES=secret");
    ASSERT_TRUE(h.SendRequest(2, nullptr, true));
    EXPECT_EQ(h.GetStatusCode(), c.status);
    if (c.body) {
      EXPECT_STREQ(h.GetResponseBody(), c.body);
    }
    // Held to the end of the loop body. Last() takes the same non-recursive mutex and must not be
    // called from here on.
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(requests.size(), c.status == 200 ? 2u : 1u) << "one hop or none";
    if (c.landedOn) {
      EXPECT_EQ(requests.back().Header("host"), c.landedOn);
    }
    for (auto& r : requests) {
      std::string host = r.Header("host");
      // The hop from /to-default-port may arrive as "API.quenbox.example", so case is folded
      // before comparing. The cast to unsigned char is needed because tolower is undefined for
      // negative values.
      for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // The port stays in the comparison: "api.quenbox.example:8443" is not equal to kApiHost, so
      // on /to-port without a cookie the second request must carry neither UniqueKey nor
      // trans-key.
      bool home = host == kApiHost;
      EXPECT_EQ(r.Header("cookie").empty(), !(home && c.cookie)) << r.Header("host");
      EXPECT_EQ(r.Header("uniquekey").empty(), !home) << r.Header("host");
      EXPECT_EQ(r.Header("trans-key").empty(), !home) << r.Header("host");
    }
  }
  // A session cookie set after a hop to another host is not the API host's.
  CHttpRead h;
  // The request starts at the API host but the cookie comes from the host it lands on, so the
  // capture has to go by the final host and not by the one given to Connect.
  ASSERT_TRUE(Get(h, "/to-other-cookie"));
  EXPECT_EQ(h.GetStatusCode(), 200);
  std::u16string ses;
  EXPECT_FALSE(h.TakeSessionCookie(ses));
}

TEST_F(Http, UploadsFromMemoryAndFromAStream) {
  CHttpRead h;
  std::string data(200000, '\0');
  // 7 is odd, so the pattern runs through all 256 byte values before it repeats, starting with a
  // zero byte. That is why the echo is compared through GetResponse and not as a C string.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(h.Connect(nullptr, plat::Utf8To16(kApiHost), 443));
  h.SetRequestPath("/echo");
  h.AddHeaderText(u"Content-Range: bytes 0-199999/200000");
  ASSERT_TRUE(h.SendUploadRequest(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size())));
  EXPECT_EQ(h.GetStatusCode(), 200);
  EXPECT_EQ(h.GetResponse(), "PUT:" + data);
  EXPECT_EQ(Last().Header("content-range"), "bytes 0-199999/200000");
  EXPECT_EQ(Last().Header("content-length"), "200000");
  // an upload whose reply is 500 still reports all bytes sent
  ASSERT_TRUE(h.Connect(nullptr, plat::Utf8To16(kApiHost), 443));
  h.SetRequestPath("/nothing");
  // True although the path is answered with 404: the result speaks of the transfer, and the status
  // is read separately.
  EXPECT_TRUE(h.SendRawUploadRequest(reinterpret_cast<const uint8_t*>(data.data()), 1000));
  EXPECT_EQ(h.GetStatusCode(), 404);
  // stream: chunks handed over by a feeder thread
  ASSERT_TRUE(h.Connect(nullptr, plat::Utf8To16(kApiHost), 443));
  h.SetRequestPath("/echo");
  const uint32_t total = 100000;
  // The total is announced before the feeder starts; the chunks must add up to exactly this
  // number.
  h.SetStreamSize(total);
  // FeedChunk runs on its own thread because SendStreamUploadRequest occupies this one until the
  // upload ends. A chunk holds at most kStagingSize bytes, and the last one holds what remains.
  std::thread feeder([&] {
    for (uint32_t off = 0; off < total; off += CHttpRead::kStagingSize) {
      uint32_t n = std::min<uint32_t>(CHttpRead::kStagingSize, total - off);
      h.FeedChunk(reinterpret_cast<const uint8_t*>(data.data()) + off, n);
    }
  });
  bool ok = h.SendStreamUploadRequest();
  // Joined before the assertion: a failing ASSERT returns at once, and destroying a thread that is
  // still joinable terminates the process.
  feeder.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(h.GetResponse(), "PUT:" + data.substr(0, total));
}

TEST_F(Http, CancelFailsWithStatus50AndClearsAtTheNextConnect) {
  CHttpRead h;
  ASSERT_TRUE(h.Connect(nullptr, plat::Utf8To16(kApiHost), 443));
  h.SetRequestPath("/slow");
  std::thread canceller([&] {
    // Leaves time for the request to get under way, so that Cancel meets a transfer that is
    // waiting for its reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    h.Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.SendRequest(2, nullptr, true));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  // The server never gave this status; it is how a cancelled transfer shows itself to callers that
  // look only at the status.
  EXPECT_EQ(h.GetStatusCode(), 50);
  std::string ip;
  EXPECT_FALSE(h.GetLocalIp(ip)) << "no address after a failed transfer";
  ASSERT_TRUE(Get(h, "/get")) << "the cancel flag does not outlive its transfer";
  EXPECT_EQ(h.GetStatusCode(), 200);
}

// The trust store is shared by every request of the process: a replaced
// test CA is what the next request trusts, and the one it replaced is not.
TEST_F(Http, ReplacedTestCaIsTrustedAtTheNextRequestAndTheOldOneNoLonger) {
  CHttpRead h;
  ASSERT_TRUE(Get(h, "/get"));
  EXPECT_EQ(h.GetStatusCode(), 200);

  qbx::testpeers::TestCa second = qbx::testpeers::MakeTestCa(plat::testing::MakeTempDir("pki2"));
  qbx::testpeers::ServerCert secondCert = qbx::testpeers::MakeServerCert(second, {kOtherHost});
  qbx::testpeers::TestHttpsServer secondServer;
  ASSERT_TRUE(secondServer.Start(secondCert, [this](const HttpRequest& r) { return Handle(r); }));
  // Moves only this name to the second server. The API host stays on the first one, whose
  // certificate comes from the CA that is replaced below.
  MapHost(kOtherHost, secondServer.Port());

  EXPECT_FALSE(Get(h, "/get", kOtherHost)) << "the second CA is not trusted yet";
  // The exact code matters: a wrong mapping or a refused connection would also make Get fail, but
  // not with a verification error.
  EXPECT_EQ(h.LastCurlCode(), CURLE_PEER_FAILED_VERIFICATION);

  plat::netmap::InstallTestCa(second.certPem);
  ASSERT_TRUE(Get(h, "/get", kOtherHost)) << "curl code " << h.LastCurlCode();
  EXPECT_STREQ(h.GetResponseBody(), "hello from other.test");
  CHttpRead fresh;
  EXPECT_FALSE(Get(fresh, "/get")) << "the first CA is no longer trusted";
  EXPECT_EQ(fresh.LastCurlCode(), CURLE_PEER_FAILED_VERIFICATION);
  secondServer.Stop();
}

// Covers two ways of running out of time: the total limit, with one retry, and the low-speed rule.
TEST_F(Http, TimeOutsAreRetriedOnce) {
  qbx::testpeers::SilentListener silent;
  ASSERT_TRUE(silent.Start());
  MapHost(kApiHost, silent.Port());
  CHttpRead h;
  h.SetTimeout(1);
  ASSERT_TRUE(h.Connect(nullptr, plat::Utf8To16(kApiHost), 443));
  h.SetRequestPath("/get");
  EXPECT_FALSE(h.SendRequestWithRetry(2, nullptr, true));
  // 28 is libcurl's CURLE_OPERATION_TIMEDOUT. Since the status still reads 200 afterwards, a
  // caller has to check the return value or these codes to notice the time-out.
  EXPECT_EQ(h.RetryCode(), 28);
  EXPECT_EQ(h.LastCurlCode(), 28);
  EXPECT_EQ(h.GetStatusCode(), 200) << "a time-out leaves the status of Connect";
  // One connection for the first attempt and one for the retry; a third would mean that a time-out
  // is retried more than once.
  EXPECT_EQ(silent.Accepted(), 2);

  // A server that stalls ends a request by the low-speed rule, long before
  // its total time (the rule is 1 byte/s over 60 s; here over 1 s).
  MapHost(kApiHost, server.Port());
  CHttpRead stalled;
  // No byte arrives during the 3 seconds /slow waits, so the rule ends the transfer after about
  // one second, well inside the 2800 ms allowed below.
  stalled.SetLowSpeedLimit(1, 1);
  ASSERT_TRUE(stalled.Connect(nullptr, plat::Utf8To16(kApiHost), 443));
  stalled.SetRequestPath("/slow");
  auto t0 = std::chrono::steady_clock::now();
  // With 4 the body goes to the file named by the second argument, while 2 keeps it in memory. The
  // temporary path lives until the call returns, so its c_str() stays valid.
  EXPECT_FALSE(stalled.SendRequest(4, (DataRoot() + u"\\stalled.bin").c_str(), true));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2800));
  EXPECT_EQ(stalled.LastCurlCode(), 28);
  EXPECT_EQ(stalled.RetryCode(), 28);

  CHttpRead fresh;
  EXPECT_EQ(fresh.LastCurlCode(), kHttpNoTransferYet);
  EXPECT_FALSE(fresh.SendRequest(2, nullptr, true)) << "not connected";
}

TEST_F(Http, ProxiesWithAndWithoutCredentials) {
  qbx::testpeers::TinyProxy open, guarded;
  qbx::testpeers::Socks5Proxy socks;
  ASSERT_TRUE(open.Start());
  ASSERT_TRUE(guarded.Start("puser", "p_ss.w-1"));
  // The password contains '@' and ':', which are separators in a proxy URL, so it only works if
  // the credentials are passed on intact.
  ASSERT_TRUE(socks.Start("suser", "s@p:ss"));
  // A port with nothing listening on it, for the case of a proxy that refuses the connection.
  uint16_t refused = qbx::testpeers::FreePort();
  struct Case {
    // 1 goes with the HTTP proxies and 2 with the SOCKS5 proxy in the rows below.
    int type;
    uint16_t port;
    const char* user;
    const char* pass;
    bool ok;
  } cases[] = {
      {1, open.Port(), "", "", true},          {1, guarded.Port(), "puser", "p_ss.w-1", true},
      {1, guarded.Port(), "puser", "bad", false}, {1, guarded.Port(), "", "", false},
      {2, socks.Port(), "suser", "s@p:ss", true}, {2, socks.Port(), "suser", "bad", false},
      {1, refused, "", "", false},
  };
  CProxyConfig& cfg = CProxyConfig::GetInstance();
  cfg.SetEnabled(true);
  for (auto& c : cases) {
    ASSERT_TRUE(cfg.SetProxy(c.type, {"127.0.0.1", std::to_string(c.port), c.user, c.pass}));
    CHttpRead h;
    bool ok = Get(h, "/get");
    // The target is https, so a proxy rejects bad credentials while the tunnel is being set up.
    // That fails the transfer instead of yielding a 407 status.
    EXPECT_EQ(ok, c.ok) << "type " << c.type << " user " << c.user << " pass " << c.pass;
    if (c.ok) {
      EXPECT_STREQ(h.GetResponseBody(), "hello from api.quenbox.example");
    }
  }
  // The configuration is one object for the process, so the proxy would otherwise stay switched on
  // after this test.
  cfg.SetEnabled(false);
}

TEST_F(Http, SharedCacheServesThreadsAtOnce) {
  // Handles attached to the process-wide cache, driven from two threads.
  std::string ca = plat::netmap::CaBundlePath();
  std::string url = std::string("https://") + kApiHost + "/get";
  std::atomic<int> ok{0};
  // Each easy handle is created, used and freed within one thread, as libcurl requires. Only the
  // cache behind AttachSharedCache is used by both threads at once.
  auto run = [&] {
    for (int i = 0; i < 40; ++i) {
      CURL* e = curl_easy_init();
      CHttpRead::AttachSharedCache(e);
      curl_slist* to = nullptr;
      // libcurl does not copy this list, so it is freed only after the handle has been cleaned up.
      for (auto& l : plat::netmap::ConnectToLines()) to = curl_slist_append(to, l.c_str());
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e, CURLOPT_CONNECT_TO, to);
      curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
      // Keeps libcurl from using signals, which are not suited to a process with several threads.
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      // The unary plus turns the lambda into a plain function pointer, needed because
      // curl_easy_setopt takes variadic arguments. Returning s * n reports the data as consumed; a
      // smaller number would abort the transfer.
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
      long code = 0;
      if (curl_easy_perform(e) == CURLE_OK && curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
          code == 200)
        ++ok;
      curl_easy_cleanup(e);
      curl_slist_free_all(to);
    }
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  // Two threads with 40 requests each. Fewer than 80 connections at the server then means that at
  // least one was reused.
  EXPECT_EQ(ok.load(), 80);
  EXPECT_LT(server.ConnectionCount(), 80) << "connections are shared through the cache";
}

// Needs no server: DumpRequest works on a plain record. Names stay and secret values go, so
// "OLBRIX_SES=abc; x=1" becomes "OLBRIX_SES; x".
TEST(HttpDump, MasksEverySecretValue) {
  // Header names are given in mixed case on purpose, since masking must not depend on their
  // spelling.
  HttpRequestRecord r{"https://h/p", "OLBRIX_SES=abc; x=1",
                      {"Accept: */*", "uniquekey: U-77", "TRANS-KEY: 0123", "Authorization: Basic Zm9v",
                       "cookie: a=secret1; b=secret2", "Set-Cookie: s=secret3", "User-Agent: ua"}};
  std::string d = CHttpRead::DumpRequest(r);
  for (const char* s : {"abc", "U-77", "0123", "Zm9v", "secret1", "secret2", "secret3"})
    EXPECT_EQ(d.find(s), std::string::npos) << s << " in " << d;
  EXPECT_NE(d.find("Cookie: OLBRIX_SES; x\n"), std::string::npos) << d;
  EXPECT_NE(d.find("\tcookie: a; b\n"), std::string::npos) << d;
  EXPECT_NE(d.find("\tAccept: */*\n"), std::string::npos);
  EXPECT_NE(d.find("\tUser-Agent: ua\n"), std::string::npos);
}

// nginx: HTTP/2 and ranged downloads into a file.
class HttpNginx : public LogTest {};

// Fetches a part of a file over HTTP/2 into a target that already holds longer content.
TEST_F(HttpNginx, Http2AndRangedDownloadToFile) {
  TrustTestCa();
  CProxyConfig::GetInstance().Reload();
  qbx::testpeers::Nginx nginx;
  qbx::testpeers::Nginx::Options o;
  o.cert = ThePki().cert;
  o.docRoot = plat::testing::MakeTempDir("www");
  std::string content(100000, '\0');
  // The letters repeat every 26 bytes, so byte 1000 is 'm' (1000 % 26 = 12). A range shifted by
  // one would begin with another letter and fail the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  std::ofstream(o.docRoot / "file.bin", std::ios::binary) << content;
  ASSERT_TRUE(nginx.Start(o));
  MapHost(kApiHost, nginx.Port());
  CHttpRead h;
  std::u16string target = DataRoot() + u"\\part.bin";
  std::ofstream(plat::HostPathOf(target), std::ios::binary) << std::string(500000, 'z');  // truncated by the download
  ASSERT_TRUE(h.Connect(nullptr, plat::Utf8To16(kApiHost), 443));
  h.SetRequestPath("/file.bin");
  // Both ends of an HTTP range are included: 1000-1999 is 1000 bytes, the same as substr(1000,
  // 1000).
  h.SetHeader(u"Range", u"bytes=1000-1999");
  ASSERT_TRUE(h.SendRequest(4, target.c_str(), true));
  // 206 means partial content; a 200 would mean that the range was ignored and the whole file was
  // sent.
  EXPECT_EQ(h.GetStatusCode(), 206);
  EXPECT_EQ(ReadBytes(plat::HostPathOf(target)), content.substr(1000, 1000));
  // The protocol version is checked through the log line that CHttpRead leaves behind.
  EXPECT_NE(AllLogText(LogFolderOf(u"")).find("[Info][General]http 2.0 use"), std::string::npos);
  std::filesystem::remove_all(o.docRoot);
}

}  // namespace
