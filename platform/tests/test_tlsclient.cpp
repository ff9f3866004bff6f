// The TLS client against real peers on loopback: an HTTPS/1.1 server,
// tinyproxy (HTTP CONNECT with basic auth), microsocks (SOCKS5 with user and
// password), a refusing port and a listener that never answers.
#include "plat/tlsclient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "plat/fault_testing.h"
#include "plat/netmap.h"
#include "plat/tlsclient_testing.h"
#include "testing/machine_fixture.h"
#include "testpeers.h"

namespace tls = plat::tls;
namespace tp = qbx::testpeers;

namespace {

constexpr const char* kHost = "api.tls-test.example";

// The client calls the listener from its I/O thread while the test waits on its own, so the
// callbacks change the fields under mu and then notify cv. Nothing here resets a field: a test
// that reuses one recorder for a second connection has to clear the flag it waits for.
struct Recorder : tls::ClientListener {
  std::mutex mu;
  std::condition_variable cv;
  bool handshake = false;
  bool closed = false;
  tls::SocketOperation op{};
  int code = -1;
  int closeCount = 0;
  std::string received;
  uint64_t id = 0;

  int OnHandshake(tls::Client&, uint64_t connId) override {
    std::lock_guard<std::mutex> l(mu);
    handshake = true;
    id = connId;
    cv.notify_all();
    return 1;
  }
  int OnReceive(tls::Client&, uint64_t, const uint8_t* data, int length) override {
    std::lock_guard<std::mutex> l(mu);
    received.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    cv.notify_all();
    return 1;
  }
  int OnClose(tls::Client&, uint64_t, tls::SocketOperation o, int c) override {
    std::lock_guard<std::mutex> l(mu);
    closed = true;
    op = o;
    code = c;
    ++closeCount;
    cv.notify_all();
    return 1;
  }
  // The predicate runs with mu held, so it may read the fields directly but must not lock mu,
  // which is not recursive. A condition already met returns at once; on time-out the result is
  // that of a last check of the predicate, so a caller has to test it.
  template <class P>
  bool WaitFor(P pred, int ms = 5000) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return pred(*this); });
  }
};

class TlsClientTest : public ::testing::Test {
 protected:
  // The order matters: the certificate needs the CA to sign it, and the port for the mapping is
  // known only once the server has started.
  void SetUp() override {
    dir = plat::testing::MakeTempDir("tls");
    ca = tp::MakeTestCa(dir / "ca");
    cert = tp::MakeServerCert(ca, {kHost});
    plat::netmap::InstallTestCa(ca.certPem);
    ASSERT_TRUE(server.Start(cert, [this](const tp::HttpRequest& r) {
      tp::HttpResponse resp;
      resp.body = "size=" + std::to_string(r.body.size()) + " path=" + r.path;
      // The three paths share closeAfter; the two flags below then choose the manner: /close sets
      // neither, /eof leaves out the close_notify, /reset aborts the connection.
      resp.closeAfter = r.path == "/close" || r.path == "/eof" || r.path == "/reset";
      resp.withoutCloseNotify = r.path == "/eof";
      resp.resetAfter = r.path == "/reset";
      return resp;
    }));
    // Tests dial port 443 of the name while the connection goes to the server's own port on
    // loopback; the name asked for is still the one checked against the certificate.
    plat::netmap::AddMapping(kHost, 443, "127.0.0.1", server.Port());
  }

  // Builds a POST, whatever its name says; Content-Length is taken from the body and is 0 for an
  // empty one.
  static std::string Get(const std::string& path, const std::string& body = {}) {
    return "POST " + path + " HTTP/1.1\r\nHost: " + kHost + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  // Callers hand in temporaries that die at the end of the statement, even when bytes are still
  // queued, so the tests rely on Send not needing the pointer after it returns. The length goes
  // through int, which limits a text to INT_MAX bytes.
  static bool SendText(tls::Client& c, const std::string& text) {
    return c.Send(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
  }

  std::filesystem::path dir;
  tp::TestCa ca;
  tp::ServerCert cert;
  tp::TestHttpsServer server;
};

TEST_F(TlsClientTest, DirectConnectFollowsTheMapVerifiesAndExchanges) {
  Recorder rec;
  tls::Client c(&rec);
  ASSERT_TRUE(c.SetupSslContext(tls::VerifyMode::Peer));
  ASSERT_TRUE(c.Start(kHost, 443)) << c.LastErrorDesc();
  ASSERT_TRUE(rec.WaitFor([](Recorder& r) { return r.handshake || r.closed; }));
  ASSERT_TRUE(rec.handshake) << c.LastSslErrorText();
  EXPECT_EQ(rec.id, c.ConnectionId());
  std::string addr;
  uint16_t port = 0;
  ASSERT_TRUE(c.GetLocalAddress(addr, port));
  EXPECT_EQ(addr, "127.0.0.1");
  EXPECT_NE(port, 0);

  ASSERT_TRUE(SendText(c, Get("/a", "hello")));
  ASSERT_TRUE(rec.WaitFor([](Recorder& r) { return r.received.find("size=5 path=/a") != std::string::npos; }));
  EXPECT_EQ(rec.received.compare(0, 15, "HTTP/1.1 200 OK"), 0) << rec.received;

  // A large body is queued at once and drains; the server sees every byte.
  // Larger than what the loopback's socket buffers take in (some 10 MiB),
  // so that some is still queued however soon the sending thread runs.
  std::string big(48 * 1024 * 1024, 'x');
  ASSERT_TRUE(SendText(c, Get("/big", big)));
  EXPECT_GT(c.PendingBytes(), 0);
  // 48 * 1024 * 1024 is 50331648, the size the server must report. The first answer is still in
  // received, so the search names the path as well.
  ASSERT_TRUE(rec.WaitFor([&](Recorder& r) { return r.received.find("size=50331648 path=/big") != std::string::npos; },
                          60000));
  EXPECT_EQ(c.PendingBytes(), 0);

  uint64_t firstId = c.ConnectionId();
  c.Stop();
  // Read without waiting: Stop has to deliver OnClose before it returns. A stop asked for by this
  // side is reported as Close with code 0.
  EXPECT_TRUE(rec.closed);
  EXPECT_EQ(rec.op, tls::SocketOperation::Close);
  EXPECT_EQ(rec.code, 0);
  EXPECT_FALSE(SendText(c, "x"));

  // Started again: a new connection id.
  rec.handshake = false;
  // The flag was cleared above because the wait would otherwise end at once on the first
  // connection's handshake.
  ASSERT_TRUE(c.Start(kHost, 443));
  ASSERT_TRUE(rec.WaitFor([](Recorder& r) { return r.handshake; }));
  EXPECT_GT(c.ConnectionId(), firstId);
  c.Stop();
  EXPECT_EQ(rec.closeCount, 2);
}

TEST_F(TlsClientTest, HostNameOrCaMismatchFailsTheHandshake) {
  // A name the certificate lacks, mapped to the same server.
  plat::netmap::AddMapping("other.tls-test.example", 443, "127.0.0.1", server.Port());
  Recorder rec;
  tls::Client c(&rec);
  ASSERT_TRUE(c.SetupSslContext(tls::VerifyMode::Peer));
  // Start succeeds since the TCP connection itself works; the certificate failure comes later
  // through OnClose, with Connect as the operation because the handshake never finished.
  ASSERT_TRUE(c.Start("other.tls-test.example", 443));
  ASSERT_TRUE(rec.WaitFor([](Recorder& r) { return r.closed; }));
  EXPECT_FALSE(rec.handshake);
  EXPECT_EQ(rec.op, tls::SocketOperation::Connect);
  EXPECT_EQ(rec.code, tls::kCloseTlsFailure);
  EXPECT_FALSE(c.LastSslErrorText().empty());

  // The right name but a CA file that does not hold the server's issuer.
  tp::TestCa other = tp::MakeTestCa(dir / "other-ca");
  Recorder rec2;
  tls::Client c2(&rec2);
  // The fifth argument names a CA file that is used instead of the installed test CA; were it
  // merely added to that one, this handshake would succeed.
  ASSERT_TRUE(c2.SetupSslContext(tls::VerifyMode::Peer, {}, {}, {}, other.certFile.string()));
  ASSERT_TRUE(c2.Start(kHost, 443));
  ASSERT_TRUE(rec2.WaitFor([](Recorder& r) { return r.closed; }));
  EXPECT_FALSE(rec2.handshake);
  EXPECT_EQ(rec2.code, tls::kCloseTlsFailure);
}

// The fault layer's TLS roads, named by the host asked for: a refused
// connect, reads cut after some bytes, short reads, a failing write.
TEST_F(TlsClientTest, FaultRulesReachTheTlsRoads) {
  // A failed ASSERT leaves the test function early and skips RemoveFileFault, so the destructor
  // clears what remains before another test can run into it.
  struct FaultCleanup {
    ~FaultCleanup() { plat::ClearFileFaults(); }
  } cleanup;
  auto rule = [](uint32_t ops, uint32_t error) {
    plat::FileFault f;
    f.operations = ops;
    f.path_contains = u"api.tls-test.example:443";
    f.error = error;
    return f;
  };
  {
    int id = plat::AddFileFault(rule(plat::fop::kConnect, 10061));
    tls::Client c(nullptr);
    ASSERT_TRUE(c.SetupSslContext(tls::VerifyMode::Peer));
    EXPECT_FALSE(c.Start(kHost, 443));
    EXPECT_EQ(c.LastErrorCode(), tls::kErrConnectServer);
    plat::RemoveFileFault(id);
  }
  {
    plat::FileFault cut = rule(plat::fop::kSocketRead | plat::fop::kSocketWrite, 0);
    // The limit counts decrypted answer bytes: the handshake passes untouched, and what arrives
    // before the reset is "HTTP/1.1 2", exactly ten characters.
    cut.reset_after_bytes = 10;
    int id = plat::AddFileFault(cut);
    Recorder rec;
    tls::Client c(&rec);
    ASSERT_TRUE(c.SetupSslContext(tls::VerifyMode::Peer));
    ASSERT_TRUE(c.Start(kHost, 443));
    ASSERT_TRUE(rec.WaitFor([](Recorder& r) { return r.handshake; }));
    ASSERT_TRUE(SendText(c, Get("/a")));
    ASSERT_TRUE(rec.WaitFor([](Recorder& r) { return r.closed; }));
    EXPECT_EQ(rec.op, tls::SocketOperation::Receive);
    EXPECT_EQ(rec.code, tls::kCloseReset);
    EXPECT_EQ(rec.received, "HTTP/1.1 2");
    plat::RemoveFileFault(id);
  }
  {
    plat::FileFault shorten = rule(plat::fop::kSocketRead, 0);
    shorten.max_read_bytes = 3;
    int id = plat::AddFileFault(shorten);
    struct Chunks : Recorder {
      int largest = 0;
      int OnReceive(tls::Client& c, uint64_t id, const uint8_t* data, int length) override {
        {
          // The inner scope frees mu before Recorder::OnReceive locks it again; holding it across
          // that call would deadlock.
          std::lock_guard<std::mutex> l(mu);
          largest = std::max(largest, length);
        }
        return Recorder::OnReceive(c, id, data, length);
      }
    } rec;
    tls::Client c(&rec);
    ASSERT_TRUE(c.SetupSslContext(tls::VerifyMode::Peer));
    ASSERT_TRUE(c.Start(kHost, 443));
    ASSERT_TRUE(rec.WaitFor([](Recorder& r) { return r.handshake; }));
    ASSERT_TRUE(SendText(c, Get("/short", "hello")));
    ASSERT_TRUE(rec.WaitFor([](Recorder& r) { return r.received.find("size=5 path=/short") != std::string::npos; }));
    EXPECT_LE(rec.largest, 3);
    c.Stop();
    plat::RemoveFileFault(id);
  }
  {
    // The handshake still completes, so the rule strikes the first application data. SendText
    // returns true all the same, as the failure shows up later in OnClose, where the rule's error
    // number arrives unchanged as the close code.
    int id = plat::AddFileFault(rule(plat::fop::kSocketWrite, 10053));
    Recorder rec;
    tls::Client c(&rec);
    ASSERT_TRUE(c.SetupSslContext(tls::VerifyMode::Peer));
    ASSERT_TRUE(c.Start(kHost, 443));
    ASSERT_TRUE(rec.WaitFor([](Recorder& r) { return r.handshake; }));
    ASSERT_TRUE(SendText(c, Get("/w")));
    ASSERT_TRUE(rec.WaitFor([](Recorder& r) { return r.closed; }));
    EXPECT_EQ(rec.op, tls::SocketOperation::Send);
    EXPECT_EQ(rec.code, 10053);
    plat::RemoveFileFault(id);
  }
}

TEST_F(TlsClientTest, PeerCloseAndStartFailures) {
  // The peer ends the connection after its answer: close_notify and a plain
  // EOF are orderly ends (0), a reset is 10054.
  struct Case {
    const char* path;
    int code;
  } cases[] = {{"/close", 0}, {"/eof", 0}, {"/reset", tls::kCloseReset}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    Recorder rec;
    tls::Client c(&rec);
    ASSERT_TRUE(c.SetupSslContext(tls::VerifyMode::Peer));
    ASSERT_TRUE(c.Start(kHost, 443));
    ASSERT_TRUE(rec.WaitFor([](Recorder& r) { return r.handshake; }));
    ASSERT_TRUE(SendText(c, Get(k.path)));
    ASSERT_TRUE(rec.WaitFor([](Recorder& r) { return r.closed; }));
    EXPECT_EQ(rec.op, tls::SocketOperation::Receive);
    EXPECT_EQ(rec.code, k.code);
    // A reset may throw away data that this side has not read yet, so the answer is checked only
    // after the orderly ends.
    if (k.code == 0) {
      EXPECT_NE(rec.received.find(std::string("path=") + k.path), std::string::npos);
    }
  }

  // Nothing listens: a connect failure, reported synchronously.
  tls::Client c2(nullptr);
  ASSERT_TRUE(c2.SetupSslContext(tls::VerifyMode::Peer));
  EXPECT_FALSE(c2.Start("127.0.0.1", tp::FreePort()));
  EXPECT_EQ(c2.LastErrorCode(), tls::kErrConnectServer);
  // An unknown name.
  EXPECT_FALSE(c2.Start("no-such-host.invalid", 443));
  EXPECT_EQ(c2.LastErrorCode(), tls::kErrSocketCreate);
  // No context.
  tls::Client c3(nullptr);
  EXPECT_FALSE(c3.Start(kHost, 443));
  EXPECT_EQ(c3.LastErrorCode(), tls::kErrSslEnvNotReady);
}

// One row of the proxy table. Here auth picks the demanding or the open proxy, while user and
// password are what the client offers, so the two can disagree: auth with empty strings tests a
// client without credentials.
struct ProxyCase {
  const char* name;
  tls::ProxyKind kind;
  bool auth;            // proxy demands user and password
  const char* user;
  const char* password;
  int expectCode;       // 0: tunnel and handshake work
};

TEST_F(TlsClientTest, ThroughRealProxies) {
  tp::TinyProxy http, httpAuth;
  tp::Socks5Proxy socks, socksAuth;
  ASSERT_TRUE(http.Start());
  ASSERT_TRUE(httpAuth.Start("kim", "s3cret"));
  ASSERT_TRUE(socks.Start());
  ASSERT_TRUE(socksAuth.Start("kim", "s3cret"));
  const ProxyCase cases[] = {
      {"http open", tls::ProxyKind::Http, false, "", "", 0},
      {"http basic", tls::ProxyKind::Http, true, "kim", "s3cret", 0},
      {"http wrong password", tls::ProxyKind::Http, true, "kim", "nope", tls::kErrProxyAuth},
      {"http no credentials", tls::ProxyKind::Http, true, "", "", tls::kErrProxyAuth},
      {"socks open", tls::ProxyKind::Socks5, false, "", "", 0},
      {"socks user", tls::ProxyKind::Socks5, true, "kim", "s3cret", 0},
      {"socks wrong password", tls::ProxyKind::Socks5, true, "kim", "nope", tls::kErrProxyAuth},
      {"socks no credentials", tls::ProxyKind::Socks5, true, "", "", tls::kErrProxyAuth},
  };
  for (const ProxyCase& pc : cases) {
    SCOPED_TRACE(pc.name);
    uint16_t port = pc.kind == tls::ProxyKind::Http ? (pc.auth ? httpAuth.Port() : http.Port())
                                                    : (pc.auth ? socksAuth.Port() : socks.Port());
    Recorder rec;
    tls::Client c(&rec);
    ASSERT_TRUE(c.SetupSslContext(tls::VerifyMode::Peer));
    // The destination is set apart from the proxy's address, and it is the destination's name that
    // the certificate has to match once the tunnel stands.
    c.SetProxyDestination(kHost, 443);
    c.SetProxyKind(pc.kind, pc.user, pc.password);
    bool started = c.StartViaProxy("127.0.0.1", port);
    // Talking to the proxy is part of StartViaProxy, so a refused login shows in its result and no
    // listener event is awaited. The TLS handshake runs after it and is reported through the
    // recorder.
    if (pc.expectCode != 0) {
      EXPECT_FALSE(started);
      EXPECT_EQ(c.LastErrorCode(), pc.expectCode) << c.LastErrorDesc();
      continue;
    }
    ASSERT_TRUE(started) << c.LastErrorCode() << " " << c.LastErrorDesc();
    ASSERT_TRUE(rec.WaitFor([](Recorder& r) { return r.handshake || r.closed; }));
    ASSERT_TRUE(rec.handshake) << c.LastSslErrorText();
    ASSERT_TRUE(SendText(c, Get("/via")));
    EXPECT_TRUE(rec.WaitFor([](Recorder& r) { return r.received.find("path=/via") != std::string::npos; }));
  }
}

TEST_F(TlsClientTest, ProxyThatRefusesOrNeverAnswers) {
  // Nothing on the proxy port.
  tls::Client c(nullptr);
  ASSERT_TRUE(c.SetupSslContext(tls::VerifyMode::Peer));
  c.SetProxyDestination(kHost, 443);
  c.SetProxyKind(tls::ProxyKind::Http, "", "");
  EXPECT_FALSE(c.StartViaProxy("127.0.0.1", tp::FreePort()));
  EXPECT_EQ(c.LastErrorCode(), tls::kErrConnectServer);

  // A proxy that takes the connection and never answers: bounded.
  tp::SilentListener silent;
  ASSERT_TRUE(silent.Start());
  // The limit also covers the wait for the proxy's reply, not just the TCP connect, which succeeds
  // here. The 3 seconds allowed below are ten times as long, which leaves room for a slow machine.
  c.SetConnectTimeout(300);
  for (tls::ProxyKind kind : {tls::ProxyKind::Http, tls::ProxyKind::Socks5}) {
    c.SetProxyKind(kind, "kim", "pw");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.StartViaProxy("127.0.0.1", silent.Port()));
    EXPECT_EQ(c.LastErrorCode(), tls::kErrProxyTunnel);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  }

  // Something that is no proxy answers in another protocol.
  {
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    socklen_t len = sizeof(a);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread peer([lfd] {
      // Two rounds match the two proxy kinds tried below. If one of them did not connect, accept
      // would block and so would the join.
      for (int i = 0; i < 2; ++i) {
        int fd = ::accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        const char banner[] = "SSH-2.0-other\r\n";
        // sizeof counts the terminating zero, so one is taken off and 15 bytes go out.
        // MSG_NOSIGNAL keeps a peer that has already gone from ending the test program with
        // SIGPIPE.
        ssize_t n = ::send(fd, banner, sizeof(banner) - 1, MSG_NOSIGNAL);
        (void)n;
        ::close(fd);
      }
    });
    c.SetConnectTimeout(3000);
    for (tls::ProxyKind kind : {tls::ProxyKind::Http, tls::ProxyKind::Socks5}) {
      c.SetProxyKind(kind, "", "");
      EXPECT_FALSE(c.StartViaProxy("127.0.0.1", ntohs(a.sin_port)));
      EXPECT_EQ(c.LastErrorCode(), tls::kErrProxyProtocol);
    }
    peer.join();
    ::close(lfd);
  }

  // tinyproxy whose target has nothing listening: the tunnel fails.
  tp::TinyProxy http;
  ASSERT_TRUE(http.Start());
  c.SetConnectTimeout(5000);
  // The name leads to a port without a listener, so the proxy itself works and the failure lies
  // behind it: kErrProxyTunnel, not kErrConnectServer as for a dead proxy port.
  plat::netmap::AddMapping("down.tls-test.example", 443, "127.0.0.1", tp::FreePort());
  c.SetProxyDestination("down.tls-test.example", 443);
  EXPECT_FALSE(c.StartViaProxy("127.0.0.1", http.Port()));
  EXPECT_EQ(c.LastErrorCode(), tls::kErrProxyTunnel);
}

TEST_F(TlsClientTest, StopFromInsideAnEventAndSplitReceives) {
  struct Stopper : Recorder {
    int OnReceive(tls::Client& c, uint64_t id, const uint8_t* d, int n) override {
      // The base call locks mu and lets it go before Stop runs. Stop leads to OnClose, which takes
      // mu as well, so calling it under the lock would hang.
      Recorder::OnReceive(c, id, d, n);
      ++blocks;
      c.Stop();  // must not deadlock on its own I/O thread
      return 1;
    }
    int blocks = 0;
  } rec;
  // Received data is now handed over in pieces of at most seven bytes, so the answer needs many
  // calls. One block and seven bytes at the end prove that nothing is delivered after Stop.
  tls::SetReceiveSplitForTest(7);
  tls::Client c(&rec);
  ASSERT_TRUE(c.SetupSslContext(tls::VerifyMode::Peer));
  ASSERT_TRUE(c.Start(kHost, 443));
  ASSERT_TRUE(rec.WaitFor([](Recorder& r) { return r.handshake; }));
  ASSERT_TRUE(SendText(c, Get("/x")));
  ASSERT_TRUE(rec.WaitFor([](Recorder& r) { return r.closed; }));
  // The split is set by a free function rather than on the client, so it is put back to 0 for the
  // tests that follow.
  tls::SetReceiveSplitForTest(0);
  EXPECT_EQ(rec.blocks, 1);
  EXPECT_EQ(rec.received.size(), 7u);
  EXPECT_EQ(rec.op, tls::SocketOperation::Close);
  c.Stop();
  EXPECT_EQ(rec.closeCount, 1);
}

// One exchange on a fresh client; what the handshake did.
struct Exchange {
  bool handshake = false;
  bool resumed = false;
  bool answered = false;
};

TEST_F(TlsClientTest, SessionsResumeOnlyForTheSameTrustNameAndAddress) {
  plat::netmap::AddMapping("other.tls-test.example", 443, "127.0.0.1", server.Port());
  // Makes a new client and recorder per call, so a resumed session can come only from state kept
  // outside the client.
  auto once = [&](const std::string& host, tls::VerifyMode mode, const std::string& caFile = {}) {
    Recorder rec;
    tls::Client c(&rec);
    Exchange out;
    EXPECT_TRUE(c.SetupSslContext(mode, {}, {}, {}, caFile));
    if (!c.Start(host, 443)) return out;
    rec.WaitFor([](Recorder& r) { return r.handshake || r.closed; });
    out.handshake = rec.handshake;
    out.resumed = c.SessionResumed();
    // In TLS 1.3 session tickets follow the handshake, so reading an answer before Stop gives the
    // client a chance to take them in.
    if (out.handshake && SendText(c, Get("/s")))
      out.answered = rec.WaitFor([](Recorder& r) { return r.received.find("path=/s") != std::string::npos; });
    c.Stop();
    return out;
  };
  Exchange first = once(kHost, tls::VerifyMode::Peer);
  ASSERT_TRUE(first.answered);
  EXPECT_FALSE(first.resumed);
  Exchange second = once(kHost, tls::VerifyMode::Peer);
  EXPECT_TRUE(second.answered);
  EXPECT_TRUE(second.resumed) << "the first connection's session";

  // An unchecked connection's session never lets a checked one skip its
  // checks: the name the certificate lacks still fails.
  Exchange unchecked = once("other.tls-test.example", tls::VerifyMode::None);
  EXPECT_TRUE(unchecked.answered);
  EXPECT_TRUE(once("other.tls-test.example", tls::VerifyMode::None).resumed) << "its sessions are kept";
  EXPECT_FALSE(once("other.tls-test.example", tls::VerifyMode::Peer).handshake);
  // Nor does a CA file without the server's issuer, while the machine's
  // bundle holds sessions of that server.
  tp::TestCa other = tp::MakeTestCa(dir / "other-ca");
  EXPECT_FALSE(once(kHost, tls::VerifyMode::Peer, other.certFile.string()).handshake);
  // A new version of the bundle starts over with a full handshake.
  plat::netmap::InstallTestCa(ca.certPem + "\n");
  Exchange renewed = once(kHost, tls::VerifyMode::Peer);
  EXPECT_TRUE(renewed.answered);
  EXPECT_FALSE(renewed.resumed);
  EXPECT_TRUE(once(kHost, tls::VerifyMode::Peer).resumed);
}

TEST_F(TlsClientTest, SharedBytesGoOutFromTheOwnersBufferAndAreLetGo) {
  Recorder rec;
  tls::Client c(&rec);
  ASSERT_TRUE(c.SetupSslContext(tls::VerifyMode::Peer));
  ASSERT_TRUE(c.Start(kHost, 443));
  ASSERT_TRUE(rec.WaitFor([](Recorder& r) { return r.handshake; }));
  // The body is shared so that its use count shows whether the client still holds it: 1 means the
  // test is the sole owner.
  auto body = std::make_shared<std::string>(Get("/shared", std::string(6 * 1024 * 1024, 'z')));
  ASSERT_TRUE(c.SendShared(body, reinterpret_cast<const uint8_t*>(body->data()), static_cast<int>(body->size())));
  ASSERT_TRUE(rec.WaitFor([](Recorder& r) { return r.received.find("size=6291456 path=/shared") != std::string::npos; },
                          20000));
  EXPECT_EQ(body.use_count(), 1) << "held only until written";
  // Bytes still queued when the connection stops are let go of with it.
  auto big = std::make_shared<std::string>(Get("/big", std::string(64 * 1024 * 1024, 'q')));
  ASSERT_TRUE(c.SendShared(big, reinterpret_cast<const uint8_t*>(big->data()), static_cast<int>(big->size())));
  c.Stop();
  EXPECT_EQ(big.use_count(), 1);
  EXPECT_FALSE(c.SendShared(big, reinterpret_cast<const uint8_t*>(big->data()), 1));
  EXPECT_EQ(big.use_count(), 1);
}

}  // namespace
