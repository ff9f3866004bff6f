// TLS to the broker: the certificate and host-name check against the
// side-car's listeners (by name through the connection map, by IPv4
// literal, through tinyproxy and microsocks), PSK and client certificates,
// the setters' checks, and a TLS failure ending the loop.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "gnatwire_test_support.h"
#include "plat/netmap.h"
#include "plat/path.h"
#include "testing/machine_fixture.h"

using namespace gwtest;
namespace tp = qbx::testpeers;
namespace wire = qbx::testpeers::wire;

namespace {

constexpr uint16_t kBrokerPort = 8883;  // the deployment's port, mapped to the listeners
// Shared by the psk listener and the client in PreSharedKey; both ends must use the same identity
// and key for the handshake to succeed.
constexpr char kPskIdentity[] = "sync-engine";
// Hex text, not raw bytes: 32 digits give a 16-byte key.
constexpr char kPskKey[] = "00112233445566778899aabbccddeeff";

// One side-car for the suite, with a listener per certificate case.
struct Peers {
  // Holds both CAs and the certificates made below them; removed when the suite ends.
  std::filesystem::path dir;
  // SetUp installs ca as the machine's trust. otherCa signs only the "untrusted" listener's
  // certificate, and serves as the changed CA in OneContextPerConfigurationUntilItsCaChanges.
  tp::TestCa ca, otherCa;
  tp::ServerCert clientCert;
  tp::PushBroker broker;
  tp::TinyProxy tinyproxy;
  tp::Socks5Proxy microsocks;
  // True only if the broker and both proxies started; SetUp checks it, so a test stops there
  // instead of failing on a connection.
  bool ok = false;
};
// Set for the time between SetUpTestSuite and TearDownTestSuite. The suite hooks are static, so
// the peers can't be members of the fixture object, which is new for each test.
Peers* g_peers = nullptr;

class GnatwireTls : public ::testing::Test {
 protected:
  // Starting the side-car and making certificates happens once, before the first test. Tests share
  // the listeners and tell them apart by name through ListenerPort.
  static void SetUpTestSuite() {
    g_peers = new Peers;
    Peers& p = *g_peers;
    p.dir = plat::testing::MakeTempDir("gnatwire-tls");
    p.ca = tp::MakeTestCa(p.dir / "ca");
    p.otherCa = tp::MakeTestCa(p.dir / "other-ca");
    // Signs with the trusted CA unless another is passed. The spec lists DNS names, IP addresses
    // and the common name, then two flags: the first is set for the expired certificate, the
    // second for the client's.
    auto cert = [&](const std::string& stem, tp::CertSpec spec, const tp::TestCa* ca = nullptr) {
      return tp::MakeCert(ca ? *ca : p.ca, spec, stem);
    };
    tp::PushBroker::Options o;
    // The name given here is the key the tests pass to ListenerPort, so renaming a listener means
    // changing the case tables too.
    auto add = [&](const std::string& name, tp::ServerCert c) {
      tp::PushBroker::Options::TlsListener l;
      l.name = name;
      l.cert = c;
      o.tlsListeners.push_back(l);
    };
    add("exact", cert("exact", {{"broker.quenbox.test"}, {}, "broker.quenbox.test"}));
    add("wild2", cert("wild2", {{"*.quenbox.test"}, {}, ""}));
    add("wild3", cert("wild3", {{"*.push.quenbox.test"}, {}, ""}));
    add("wild-tld", cert("wild-tld", {{"*.test"}, {}, ""}));
    add("ip", cert("ip", {{}, {"127.0.0.1"}, ""}));
    // No DNS or IP entry at all, so only the common name is left to match the host.
    add("cn", cert("cn", {{}, {}, "cn.quenbox.test"}));
    add("dns-and-cn", cert("dns-and-cn", {{"other.quenbox.test"}, {}, "broker.quenbox.test"}));
    add("wrong", cert("wrong", {{"other.example.test"}, {}, "other.example.test"}));
    // The name is right and only the issuer is wrong, so a refusal can come from the chain check
    // alone.
    add("untrusted", cert("untrusted", {{"broker.quenbox.test"}, {}, ""}, &p.otherCa));
    // Trusted CA and matching name; only the validity period is at fault.
    add("expired", cert("expired", {{"broker.quenbox.test"}, {}, "", true}));
    // This listener gets no certificate, just the identity and key.
    tp::PushBroker::Options::TlsListener psk;
    psk.name = "psk";
    psk.pskIdentity = kPskIdentity;
    psk.pskKeyHex = kPskKey;
    o.tlsListeners.push_back(psk);
    tp::PushBroker::Options::TlsListener mutual;
    mutual.name = "client-cert";
    mutual.cert = cert("mutual", {{"broker.quenbox.test"}, {}, ""});
    // Makes the listener ask for a client certificate and accept those signed by the same CA as
    // clientCert.
    mutual.clientCa = p.ca.certFile;
    o.tlsListeners.push_back(mutual);
    p.clientCert = cert("client", {{}, {}, "sync-client", false, true});
    // The chain of && stops at the first peer that fails to start, which leaves ok false.
    p.ok = p.broker.Start(o) && p.tinyproxy.Start() && p.microsocks.Start();
  }
  static void TearDownTestSuite() {
    // The error_code overload does not throw, so a file that can't be removed does not disturb the
    // end of the suite.
    std::error_code ec;
    std::filesystem::remove_all(g_peers->dir, ec);
    delete g_peers;
    g_peers = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(g_peers->ok) << "side-car or proxies did not start (run scripts/setup)";
    // Done before each test, not once for the suite, because one test swaps the machine's CA and
    // the next must start from the trusted one again.
    plat::netmap::InstallTestCa(g_peers->ca.certPem);
  }
};

enum class Route { Direct, Tinyproxy, Microsocks };
const char* RouteName(Route r) {
  return r == Route::Direct ? "direct" : r == Route::Tinyproxy ? "tinyproxy" : "microsocks";
}

// The broker's address: a host name goes through the connection map to the
// listener, an address literal straight to the listener's port.
int BrokerPortFor(const std::string& host, uint16_t listenerPort) {
  if (host == "127.0.0.1") return listenerPort;
  plat::netmap::AddMapping(host, kBrokerPort, "127.0.0.1", listenerPort);
  return kBrokerPort;
}

// Direct leaves the client as it is. The proxy must be set before RunConnect, which starts the
// connection; both proxies are used without a user name or password.
void SetRoute(gnatwire* gw, Route route) {
  if (route == Route::Tinyproxy) gnatwire_http_proxy_set(gw, "127.0.0.1", g_peers->tinyproxy.Port(), nullptr, nullptr);
  if (route == Route::Microsocks) gnatwire_socks5_set(gw, "127.0.0.1", g_peers->microsocks.Port(), nullptr, nullptr);
}

// Connects with the blocking loop: 0 once the broker accepted and answered
// a SUBSCRIBE over the connection, else the loop's result.
int RunConnect(gnatwire* gw, Recorder& rec, const std::string& host, int port) {
  // -2 marks a connect call that was refused before the loop ran, and -3 below a connection that
  // was accepted but got no SUBACK, so neither is mistaken for the loop's own result.
  if (gnatwire_connect_async(gw, host.c_str(), port, 60) != GNAT_ERR_SUCCESS) return -2;
  gnatwire_threaded_set(gw, true);  // calls from this thread only queue their packets
  ForeverThread loop(gw, 1000);
  // Waits for either outcome, so a refused handshake is noticed at once instead of after the full
  // ten seconds.
  bool connected = rec.WaitFor([&] { return !rec.connects.empty() || !rec.disconnects.empty(); }, 10000);
  // The second wait has a zero timeout: it only asks which of the two events came. A disconnect
  // alone gives false, as does a CONNACK code other than 0.
  bool accepted = connected && rec.WaitFor([&] { return !rec.connects.empty(); }, 0) && rec.connects[0] == 0;
  if (accepted) {
    int mid = 0;
    gnatwire_subscribe(gw, &mid, "files/changed", 1);
    bool subacked = rec.WaitFor([&] { return !rec.subacks.empty(); });
    // Ends the loop thread, so it must come before Join; the loop then returns success because the
    // client asked for the end.
    gnatwire_disconnect(gw);
    EXPECT_TRUE(loop.Join());
    EXPECT_EQ(loop.Result(), GNAT_ERR_SUCCESS);
    return subacked ? 0 : -3;
  }
  // No disconnect is sent on this path: the loop has to stop by itself and leave the socket
  // closed.
  EXPECT_TRUE(loop.Join()) << "the loop goes on after a failed handshake";
  EXPECT_EQ(gnatwire_socket(gw), -1);
  return loop.Result();
}

// The last argument turns TLS on with no CA file named, so the broker is checked against the
// machine's trust that SetUp installed. Clients from NewClient get their TLS settings from a
// setter instead.
gnatwire* NewTlsClient(Recorder* rec) {
  gnatwire* gw = gnatwire_new("tls-client", true, rec, false, true);
  if (gw) Attach(gw, rec);
  return gw;
}

}  // namespace

// Runs 18 cases over 3 routes, 54 connections in all. The expectations are the same for each route
// because the certificate is matched against the broker's host, not the proxy's address.
TEST_F(GnatwireTls, CertificateCasesByHostFormAndRoute) {
  struct Case {
    const char* listener;
    const char* host;
    bool accepted;
  };
  const Case cases[] = {
      {"exact", "broker.quenbox.test", true},
      {"exact", "BROKER.Quenbox.Test", true},
      {"exact", "127.0.0.1", false},  // DNS names only: no IP entry, the common name is not read
      {"wild2", "mq.quenbox.test", true},
      {"wild2", "a.mq.quenbox.test", false},  // one label only
      {"wild2", "quenbox.test", false},       // never the domain itself
      {"wild3", "eu.push.quenbox.test", true},
      {"wild3", "push.quenbox.test", false},
      {"wild-tld", "quenbox.test", false},  // "*.test" names no domain
      {"ip", "127.0.0.1", true},
      {"ip", "broker.quenbox.test", false},
      {"cn", "cn.quenbox.test", true},
      {"cn", "other.quenbox.test", false},
      {"dns-and-cn", "broker.quenbox.test", false},  // a DNS entry present: the common name does not count
      {"dns-and-cn", "other.quenbox.test", true},
      {"wrong", "broker.quenbox.test", false},
      {"untrusted", "broker.quenbox.test", false},
      {"expired", "broker.quenbox.test", false},
  };
  for (Route route : {Route::Direct, Route::Tinyproxy, Route::Microsocks}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.listener) + " " + c.host + " " + RouteName(route));
      Recorder rec;
      gnatwire* gw = NewTlsClient(&rec);
      SetRoute(gw, route);
      // The mapping must exist before RunConnect starts the loop that opens the connection.
      int port = BrokerPortFor(c.host, g_peers->broker.ListenerPort(c.listener));
      int rc = RunConnect(gw, rec, c.host, port);
      if (c.accepted) {
        EXPECT_EQ(rc, 0);
      } else {
        EXPECT_EQ(rc, GNAT_ERR_TLS);
        // Through SOCKS5 the handshake may fail inside the read of the
        // proxy's reply, which reports it once itself before the loop does.
        std::vector<int> reported = rec.Disconnects();
        EXPECT_EQ(reported.front(), GNAT_ERR_TLS);
        // Only this route may report twice: two entries are cut to one before the comparison,
        // while a second report on another route still fails it.
        if (route == Route::Microsocks && reported.size() == 2) reported.pop_back();
        EXPECT_EQ(reported, std::vector<int>{GNAT_ERR_TLS});
        std::lock_guard<std::mutex> l(rec.mu);
        // No connect callback at all, so the failure came before any CONNACK was handled.
        EXPECT_TRUE(rec.connects.empty());
      }
      gnatwire_destroy(gw);
    }
  }
}

// Three clients against two bad certificates: insecure forgives the foreign name of "wrong" but
// not the foreign CA of "untrusted", and verify mode 0 lets "untrusted" through as well.
TEST_F(GnatwireTls, InsecureSkipsOnlyTheNameAndVerifyModeZeroSkipsAll) {
  Recorder rec;
  gnatwire* gw = NewTlsClient(&rec);
  gnatwire_tls_insecure_set(gw, true);
  EXPECT_EQ(RunConnect(gw, rec, "broker.quenbox.test",
                       BrokerPortFor("broker.quenbox.test", g_peers->broker.ListenerPort("wrong"))),
            0);
  gnatwire_destroy(gw);

  Recorder rec2;
  gw = NewTlsClient(&rec2);
  gnatwire_tls_insecure_set(gw, true);  // the chain is still checked
  EXPECT_EQ(RunConnect(gw, rec2, "broker.quenbox.test",
                       BrokerPortFor("broker.quenbox.test", g_peers->broker.ListenerPort("untrusted"))),
            GNAT_ERR_TLS);
  gnatwire_destroy(gw);

  Recorder rec3;
  gw = NewTlsClient(&rec3);
  // The first argument is the verify mode. The listener is the one that failed just above, so the
  // different result comes from this call.
  ASSERT_EQ(gnatwire_tls_opts_set(gw, 0, nullptr, nullptr), GNAT_ERR_SUCCESS);
  EXPECT_EQ(RunConnect(gw, rec3, "broker.quenbox.test",
                       BrokerPortFor("broker.quenbox.test", g_peers->broker.ListenerPort("untrusted"))),
            0);
  gnatwire_destroy(gw);
}

TEST_F(GnatwireTls, OlderVersionsFailAtTheHandshake) {
  // The setter accepts both names, whatever their letter case, so the refusal shows only when the
  // connection is made.
  for (const char* version : {"tlsv1", "TLSv1.1"}) {
    SCOPED_TRACE(version);
    Recorder rec;
    gnatwire* gw = NewTlsClient(&rec);
    ASSERT_EQ(gnatwire_tls_opts_set(gw, 1, version, nullptr), GNAT_ERR_SUCCESS);
    EXPECT_EQ(RunConnect(gw, rec, "broker.quenbox.test",
                         BrokerPortFor("broker.quenbox.test", g_peers->broker.ListenerPort("exact"))),
              GNAT_ERR_TLS);
    gnatwire_destroy(gw);
  }
}

// The same literal and port are tried with and without TLS. The TLS client must give up at address
// resolution; the plain one need only get past it, so any result other than GNAT_ERR_EAI passes.
TEST_F(GnatwireTls, IPv4OnlyUnderTls) {
  Recorder rec;
  gnatwire* gw = NewTlsClient(&rec);
  EXPECT_EQ(gnatwire_connect(gw, "::1", g_peers->broker.ListenerPort("exact"), 60), GNAT_ERR_EAI);
  gnatwire_destroy(gw);
  gw = NewClient(&rec);  // plain TCP tries the IPv6 literal
  EXPECT_NE(gnatwire_connect(gw, "::1", g_peers->broker.ListenerPort("exact"), 60), GNAT_ERR_EAI);
  gnatwire_destroy(gw);
}

TEST_F(GnatwireTls, PreSharedKey) {
  // The second key differs in its last digit only ("ff" against "fe"), with equal length and the
  // same identity, so nothing but the key's value can cause the failure.
  for (const char* key : {kPskKey, "00112233445566778899aabbccddeefe"}) {
    // Compares the text, not the pointers.
    bool right = std::string(key) == kPskKey;
    SCOPED_TRACE(right ? "right key" : "wrong key");
    Recorder rec;
    // Created without TLS: gnatwire_tls_psk_set alone has to turn it on.
    gnatwire* gw = NewClient(&rec);
    ASSERT_EQ(gnatwire_tls_psk_set(gw, key, kPskIdentity, nullptr), GNAT_ERR_SUCCESS);
    EXPECT_EQ(RunConnect(gw, rec, "127.0.0.1", g_peers->broker.ListenerPort("psk")), right ? 0 : GNAT_ERR_TLS);
    gnatwire_destroy(gw);
  }
}

TEST_F(GnatwireTls, ClientCertificateFromMachinePathsWithVariables) {
  // The files on the machine's C: drive, named through %SystemDrive%.
  std::filesystem::path dir = plat::HostPathOf(u"C:\\certs");
  std::filesystem::create_directories(dir);
  // Without options copy_file throws if the target exists, so the test needs a C: drive with no
  // certs\ca.pem left on it.
  std::filesystem::copy_file(g_peers->ca.certFile, dir / "ca.pem");
  std::filesystem::copy_file(g_peers->clientCert.certFile, dir / "client.pem");
  std::filesystem::copy_file(g_peers->clientCert.keyFile, dir / "client.key");
  const char* ca = "%SystemDrive%\\certs\\ca.pem";
  uint16_t port = g_peers->broker.ListenerPort("client-cert");

  Recorder rec;
  gnatwire* gw = NewClient(&rec);
  ASSERT_EQ(gnatwire_tls_set(gw, ca, nullptr, "%SystemDrive%\\certs\\client.pem", "%SystemDrive%\\certs\\client.key",
                             nullptr),
            GNAT_ERR_SUCCESS);
  EXPECT_EQ(RunConnect(gw, rec, "broker.quenbox.test", BrokerPortFor("broker.quenbox.test", port)), 0);
  gnatwire_destroy(gw);

  // Without a client certificate the listener refuses the handshake.
  Recorder rec2;
  // Same CA and same listener as before, so the missing client certificate is the only difference.
  gw = NewClient(&rec2);
  ASSERT_EQ(gnatwire_tls_set(gw, ca, nullptr, nullptr, nullptr, nullptr), GNAT_ERR_SUCCESS);
  EXPECT_EQ(RunConnect(gw, rec2, "broker.quenbox.test", BrokerPortFor("broker.quenbox.test", port)), GNAT_ERR_TLS);
  gnatwire_destroy(gw);

  // A key that is not the certificate's fails the set-up (OpenSSL finds the
  // mismatch as the key is loaded).
  std::filesystem::copy_file(g_peers->ca.keyFile, dir / "other.key");
  Recorder rec3;
  gw = NewClient(&rec3);
  // Still succeeds: the setter checks that the files open, not that they fit together. The
  // mismatch comes out at connect.
  ASSERT_EQ(gnatwire_tls_set(gw, ca, nullptr, "%SystemDrive%\\certs\\client.pem", "%SystemDrive%\\certs\\other.key",
                             nullptr),
            GNAT_ERR_SUCCESS);
  // The blocking connect returns the set-up error itself, so no loop is needed here.
  EXPECT_EQ(gnatwire_connect(gw, "broker.quenbox.test", BrokerPortFor("broker.quenbox.test", port), 60),
            GNAT_ERR_TLS);
  // The log names the path as the caller gave it, with the variable not expanded.
  EXPECT_TRUE(rec3.HasLog("Error: Unable to load client key file \"%SystemDrive%\\certs\\other.key\"."));
  EXPECT_EQ(gnatwire_socket(gw), -1);
  gnatwire_destroy(gw);
}

// Connections of one configuration take one context; a CA that changed
// between connections (the machine's trust or a CA file) makes a new one and
// is the one checked.
TEST_F(GnatwireTls, OneContextPerConfigurationUntilItsCaChanges) {
  const int exact = BrokerPortFor("broker.quenbox.test", g_peers->broker.ListenerPort("exact"));
  // A null cafile means the machine's trust. Each call makes and destroys its own client, so a
  // context reused by the next step must have outlived the client it was built for.
  auto connect = [&](const char* cafile) {
    Recorder rec;
    gnatwire* gw = cafile ? NewClient(&rec) : NewTlsClient(&rec);
    if (cafile) {
      EXPECT_EQ(gnatwire_tls_set(gw, cafile, nullptr, nullptr, nullptr, nullptr), GNAT_ERR_SUCCESS);
    }
    int rc = RunConnect(gw, rec, "broker.quenbox.test", exact);
    gnatwire_destroy(gw);
    return rc;
  };
  struct Step {
    const char* what;
    const tp::TestCa* machine;  // installed before the step; null: unchanged
    const tp::TestCa* file;     // written to the CA file before the step; null: unchanged
    bool withFile;
    int rc;
    // Counts even when the handshake fails: a refused connection has built its context first.
    unsigned long made;  // contexts built by the step
  };
  std::filesystem::path dir = plat::HostPathOf(u"C:\\certs");
  std::filesystem::create_directories(dir);
  // One sequence, not independent cases: each step starts from the CA and file the earlier ones
  // left. Going back to the first machine CA builds a context again, so the old one is not picked
  // up. The CA file holds the same CA as the machine's trust at that point, yet counts as a
  // configuration of its own.
  const Step steps[] = {
      {"machine trust", nullptr, nullptr, false, 0, 1},
      {"machine trust again", nullptr, nullptr, false, 0, 0},
      {"and again", nullptr, nullptr, false, 0, 0},
      {"another machine CA", &g_peers->otherCa, nullptr, false, GNAT_ERR_TLS, 1},
      {"the right one back", &g_peers->ca, nullptr, false, 0, 1},
      {"a CA file", nullptr, &g_peers->ca, true, 0, 1},
      {"the same file", nullptr, nullptr, true, 0, 0},
      {"the file now names another CA", nullptr, &g_peers->otherCa, true, GNAT_ERR_TLS, 1},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    if (st.machine) plat::netmap::InstallTestCa(st.machine->certPem);
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before the step connects.
    if (st.file) std::ofstream(dir / "ca.pem", std::ios::trunc) << st.file->certPem;
    // The counter runs on across tests, so only the difference says what this step built.
    const unsigned long before = gnat_tls_contexts_made();
    EXPECT_EQ(connect(st.withFile ? "C:\\certs\\ca.pem" : nullptr), st.rc);
    EXPECT_EQ(gnat_tls_contexts_made() - before, st.made);
  }
}

TEST_F(GnatwireTls, SetterChecks) {
  std::filesystem::path dir = plat::HostPathOf(u"C:\\certs");
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ca.pem") << g_peers->ca.certPem;
  // Not a certificate, and the "x" below is not a key, yet the call with both files further down
  // succeeds: the setter checks only that they can be opened.
  std::ofstream(dir / "c.pem") << "x";
  std::ofstream(dir / "k.pem") << "x";
  Recorder rec;
  gnatwire* gw = NewClient(&rec);
  const char* ca = "C:\\certs\\ca.pem";
  EXPECT_EQ(gnatwire_tls_set(nullptr, ca, nullptr, nullptr, nullptr, nullptr), GNAT_ERR_INVAL);
  // With neither a CA file nor a CA directory there is nothing to verify against.
  EXPECT_EQ(gnatwire_tls_set(gw, nullptr, nullptr, nullptr, nullptr, nullptr), GNAT_ERR_INVAL);
  // Certificate and key go together; one without the other is refused, here and in the next call.
  EXPECT_EQ(gnatwire_tls_set(gw, ca, nullptr, "C:\\certs\\c.pem", nullptr, nullptr), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_tls_set(gw, ca, nullptr, nullptr, "C:\\certs\\k.pem", nullptr), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_tls_set(gw, "C:\\certs\\none.pem", nullptr, nullptr, nullptr, nullptr), GNAT_ERR_INVAL);
  EXPECT_EQ(gw->tls_cafile, nullptr);  // nothing stored
  // An unopenable certificate clears the CA; an unopenable key also the certificate.
  EXPECT_EQ(gnatwire_tls_set(gw, ca, "C:\\certs", "C:\\certs\\none.pem", "C:\\certs\\k.pem", nullptr), GNAT_ERR_INVAL);
  EXPECT_EQ(gw->tls_cafile, nullptr);
  EXPECT_EQ(gw->tls_capath, nullptr);
  EXPECT_EQ(gnatwire_tls_set(gw, ca, nullptr, "C:\\certs\\c.pem", "C:\\certs\\none.key", nullptr), GNAT_ERR_INVAL);
  EXPECT_EQ(gw->tls_cafile, nullptr);
  EXPECT_EQ(gw->tls_certfile, nullptr);
  EXPECT_EQ(gnatwire_tls_set(gw, ca, nullptr, "C:\\certs\\c.pem", "C:\\certs\\k.pem", nullptr), GNAT_ERR_SUCCESS);
  EXPECT_STREQ(gw->tls_certfile, "C:\\certs\\c.pem");
  // 3 + 4100 = 4103 characters; refused with the same code as a missing file.
  std::string longName = "C:\\" + std::string(4100, 'a');
  EXPECT_EQ(gnatwire_tls_set(gw, longName.c_str(), nullptr, nullptr, nullptr, nullptr), GNAT_ERR_INVAL);

  struct Version {
    const char* name;
    int rc;
  };
  // The whole name must match, in any letter case: "tlsv1." is refused although it begins like a
  // valid one. Null is accepted, an empty string is not.
  for (Version v : {Version{nullptr, 0}, {"tlsv1.2", 0}, {"TLSV1.1", 0}, {"TlsV1", 0}, {"tlsv1.3", 3},
                    {"sslv3", 3}, {"", 3}, {"tlsv1.", 3}}) {
    SCOPED_TRACE(v.name ? v.name : "NULL");
    EXPECT_EQ(gnatwire_tls_opts_set(gw, 1, v.name, nullptr), v.rc);
  }
  EXPECT_EQ(gnatwire_tls_opts_set(nullptr, 1, nullptr, nullptr), GNAT_ERR_INVAL);

  struct Psk {
    const char* key;
    const char* identity;
    int rc;
  };
  // Hex digits of both cases are accepted, even mixed in one key; a letter past f, a space, a
  // missing key and a missing identity are each refused.
  for (Psk p : {Psk{"0123456789abcdefABCDEF", "id", 0}, {"12g4", "id", 3}, {"12 4", "id", 3}, {nullptr, "id", 3},
                {"1234", nullptr, 3}}) {
    SCOPED_TRACE(p.key ? p.key : "NULL");
    EXPECT_EQ(gnatwire_tls_psk_set(gw, p.key, p.identity, nullptr), p.rc);
  }
  EXPECT_EQ(gnatwire_tls_insecure_set(nullptr, true), GNAT_ERR_INVAL);

  // An unknown cipher list fails the set-up with 8 and its line.
  Recorder rec2;
  // A fresh client, as gw already carries certificate and key settings from the checks above.
  gnatwire* tls = NewTlsClient(&rec2);
  ASSERT_EQ(gnatwire_tls_opts_set(tls, 1, nullptr, "NO-SUCH-CIPHER"), GNAT_ERR_SUCCESS);
  // The "ip" listener's certificate fits this address, so the refusal can't come from the host
  // check.
  EXPECT_EQ(gnatwire_connect(tls, "127.0.0.1", g_peers->broker.ListenerPort("ip"), 60), GNAT_ERR_TLS);
  EXPECT_TRUE(rec2.HasLog("Error: Unable to set TLS ciphers. Check cipher list \"NO-SUCH-CIPHER\"."));
  gnatwire_destroy(tls);
  gnatwire_destroy(gw);
}

// This thread plays the broker one packet at a time while the loop runs in its own thread, which
// is needed because the TLS handshake takes both sides at once.
TEST_F(GnatwireTls, ScriptedBrokerOverTlsAndABrokenRecordEndsTheLoop) {
  tp::ScriptedBroker broker;
  ASSERT_TRUE(broker.StartTls(tp::MakeCert(g_peers->ca, {{"broker.quenbox.test"}, {}, ""}, "scripted")));
  Recorder rec;
  gnatwire* gw = NewTlsClient(&rec);
  ASSERT_EQ(gnatwire_connect_async(gw, "broker.quenbox.test", BrokerPortFor("broker.quenbox.test", broker.Port()), 60),
            GNAT_ERR_SUCCESS);
  gnatwire_threaded_set(gw, true);
  ForeverThread loop(gw, 1000);
  tp::ScriptedBroker::Packet connect;
  ASSERT_TRUE(broker.AcceptAndConnack(0, &connect));
  // 0x10 is MQTT's CONNECT, type 1 in the upper four bits; 0xC0 below is type 12, PINGREQ.
  EXPECT_EQ(connect.command, 0x10);
  tp::ScriptedBroker::Packet ping;
  ASSERT_TRUE(broker.ReadPacket(&ping));  // the PINGREQ after CONNACK, decrypted
  EXPECT_EQ(ping.command, 0xC0);
  // Bytes that are no TLS record: the read fails in TLS (134), so the loop
  // ends with 19 instead of reconnecting.
  ASSERT_TRUE(broker.SendRaw(std::string(64, '\x17')));
  ASSERT_TRUE(loop.Join());
  EXPECT_EQ(loop.Result(), GNAT_ERR_ERRNO);
  // Two reports for one failure, in this order, while the loop returns the first of the two codes.
  EXPECT_EQ(rec.Disconnects(), (std::vector<int>{GNAT_ERR_ERRNO, GNAT_ERR_LOOP_SYSTEM}));
  EXPECT_TRUE(rec.HasLog("OpenSSL Error: "));
  // Still one connection: the client did not come back after the failure.
  EXPECT_EQ(broker.Accepted(), 1);
  gnatwire_destroy(gw);
}
