// The class wrapper over the shipped libraries: every callback reaches its
// virtual operation, refusals, multi-topic subscribe, the TLS constructor
// flag, reinitialise and the default constructor.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "gnatwirepp.h"
#include "mqtt_peers.h"
#include "plat/machine.h"
#include "plat/netmap.h"
#include "testing/machine_fixture.h"

namespace tp = qbx::testpeers;
namespace wire = qbx::testpeers::wire;

namespace {

// A machine root for the whole program, taken before the first test, into
// which the TLS test writes its trust and map (gnatwire.dll shares the
// program's one platform library, so it follows the root it is set to).
std::filesystem::path g_libraryRoot;

class LibraryMachineRoot : public ::testing::Environment {
 public:
  // Runs once before the first test. QUENBOX_MACHINE is set ahead of the first library call, so
  // the probe connect below already works in the temporary root and not in the real machine's.
  void SetUp() override {
    g_libraryRoot = plat::testing::MakeTempDir("gnatwirepp-machine");
    ::setenv("QUENBOX_MACHINE", g_libraryRoot.c_str(), 1);
    // A first connect through the library, in that root.
    gnatwire* probe = gnatwire_new("probe", true, nullptr, false, false);
    // The result is ignored: the call matters for having been made in this root, not for reaching
    // a broker on port 1.
    gnatwire_connect(probe, "127.0.0.1", 1, 1);
    gnatwire_destroy(probe);
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failed deletion there instead of throwing, so a
    // leftover directory does not fail the run.
    std::error_code ec;
    std::filesystem::remove_all(g_libraryRoot, ec);
  }
};
// The initialiser runs before main, which registers the environment ahead of the tests. GoogleTest
// owns the object and deletes it.
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new LibraryMachineRoot);

// Turns each callback into an entry of a vector, written under mu and followed by a notify. A test
// starts an operation, waits with WaitFor until the entry is there, then compares the vector with
// what it expects.
class Recording : public gnatpp::gnatwirepp {
 public:
  using gnatwirepp::gnatwirepp;
  // The loop is stopped here and not left to the base destructor, because by then mu, cv and the
  // vectors are gone and a late callback would still write to them.
  ~Recording() override { loop_stop(true); }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> connects, disconnects, publishes, unsubscribes;
  std::vector<std::string> messages;
  std::vector<std::pair<int, int>> subscribes;  // mid, count
  std::vector<std::string> logs;

  void on_connect(int rc) override { Record([&] { connects.push_back(rc); }); }
  void on_disconnect(int rc) override { Record([&] { disconnects.push_back(rc); }); }
  void on_publish(int mid) override { Record([&] { publishes.push_back(mid); }); }
  void on_message(const gnatwire_message* m) override {
    // The payload comes with a length and need not end in a zero byte, so it is copied by
    // payloadlen. Topic "files/a" with the five bytes "hello" is stored as "files/a=hello".
    Record([&] { messages.emplace_back(std::string(m->topic) + "=" + std::string(static_cast<const char*>(m->payload), m->payloadlen)); });
  }
  void on_subscribe(int mid, int count, const int*) override { Record([&] { subscribes.emplace_back(mid, count); }); }
  void on_unsubscribe(int mid) override { Record([&] { unsubscribes.push_back(mid); }); }
  void on_log(int, const char* text) override { Record([&] { logs.emplace_back(text); }); }

  // The predicate runs with mu held, so it may read the vectors directly but must not call HasLog,
  // which locks mu again. An entry recorded before the wait counts at once; on timeout the
  // predicate's last value is returned.
  bool WaitFor(const std::function<bool()>& pred, int ms = 10000) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), pred);
  }
  bool HasLog(const std::string& text) {
    std::lock_guard<std::mutex> l(mu);
    for (auto& line : logs)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  template <class F>
  void Record(F f) {
    std::lock_guard<std::mutex> l(mu);
    f();
    cv.notify_all();
  }
};

}  // namespace

TEST(GnatwirePP, LibraryFunctions) {
  int major = 0, minor = 0, revision = 0;
  // The return value packs 1.4.3 as 1 * 1000000 + 4 * 1000 + 3. The next check uses other weights
  // on the three outputs: 10000 + 400 + 3 = 10403.
  EXPECT_EQ(gnatpp::lib_version(&major, &minor, &revision), 1004003);
  EXPECT_EQ(major * 10000 + minor * 100 + revision, 10403);
  EXPECT_EQ(gnatpp::lib_version(nullptr, nullptr, nullptr), 1004003);
  EXPECT_EQ(gnatpp::lib_init(), 0);
  EXPECT_STREQ(gnatpp::strerror(105), "Connection Refused, not authorized.");
  EXPECT_STREQ(gnatpp::connack_string(4), "Connection Refused: bad user name or password.");
  bool match = false;
  // The return value is just the error code; the answer to the match is in the last argument.
  EXPECT_EQ(gnatpp::topic_matches_sub("a/+", "a/b", &match), 0);
  EXPECT_TRUE(match);
  EXPECT_EQ(gnatpp::sub_topic_check("+/a/#"), 0);
  EXPECT_NE(gnatpp::sub_topic_check("a/#/b"), 0);
  char** tokens = nullptr;
  int count = 0;
  EXPECT_EQ(gnatpp::sub_topic_tokenise("a//b", &tokens, &count), 0);
  // The empty level between the two slashes counts as a token of its own, so "a//b" gives three.
  EXPECT_EQ(count, 3);
  EXPECT_EQ(gnatpp::sub_topic_tokens_free(&tokens, count), 0);
  EXPECT_EQ(gnatpp::lib_cleanup(), 0);
}

TEST(GnatwirePP, EveryCallbackThroughTheSideCar) {
  tp::PushBroker broker;
  ASSERT_TRUE(broker.Start()) << "run scripts/setup";
  gnatpp::lib_init();
  {
    // The inner block destroys the client before lib_cleanup runs.
    Recording client("wrapper-client");
    client.reconnect_delay_set(0, 12, false);
    ASSERT_EQ(client.connect_async("127.0.0.1", broker.Port(), 60), 0);
    ASSERT_EQ(client.loop_start(), 0);
    // A second start is refused while the first loop is running, and the client goes on working
    // with that one.
    EXPECT_EQ(client.loop_start(), GNAT_ERR_INVAL);
    ASSERT_TRUE(client.WaitFor([&] { return !client.connects.empty(); }));
    EXPECT_EQ(client.connects, std::vector<int>{0});

    // The topics form a linked list. The tail is declared first because the head stores its
    // address, and passing the head hands over both.
    gnatwire_topic second{"files/b", 0, nullptr};
    gnatwire_topic first{"files/a", 1, &second};
    int mid = 0;
    ASSERT_EQ(client.subscribe_ex(&mid, &first), 0);
    ASSERT_TRUE(client.WaitFor([&] { return !client.subscribes.empty(); }));
    // Both topics went out in one request, so there is a single entry with its mid and a count of
    // 2, not two entries.
    EXPECT_EQ(client.subscribes, (std::vector<std::pair<int, int>>{{mid, 2}}));

    int pubMid = 0;
    ASSERT_EQ(client.publish(&pubMid, "files/a", 5, "hello", 1, false), 0);
    // The client is subscribed to the topic it publishes, so it gets its own message back. The
    // acknowledgement and the message may arrive in either order, hence the wait for both.
    ASSERT_TRUE(client.WaitFor([&] { return !client.publishes.empty() && !client.messages.empty(); }));
    EXPECT_EQ(client.publishes, std::vector<int>{pubMid});
    EXPECT_EQ(client.messages, std::vector<std::string>{"files/a=hello"});

    ASSERT_EQ(client.unsubscribe_ex(&mid, &first), 0);
    ASSERT_TRUE(client.WaitFor([&] { return !client.unsubscribes.empty(); }));
    EXPECT_EQ(client.unsubscribes, std::vector<int>{mid});
    EXPECT_TRUE(client.HasLog("Client wrapper-client sending CONNECT"));

    ASSERT_EQ(client.disconnect(), 0);
    ASSERT_TRUE(client.WaitFor([&] { return !client.disconnects.empty(); }));
    EXPECT_EQ(client.disconnects, std::vector<int>{0});
    // The disconnect has already been reported, so the loop can end without force. The second call
    // finds no running loop and is refused; the destructor's later call is such a repeat, with its
    // result ignored.
    EXPECT_EQ(client.loop_stop(false), 0);
    EXPECT_EQ(client.loop_stop(false), GNAT_ERR_INVAL);
  }
  gnatpp::lib_cleanup();
}

TEST(GnatwirePP, RefusalGivesRawCodeThenResult) {
  tp::ScriptedBroker broker;
  ASSERT_TRUE(broker.Start());
  Recording client("refused");
  ASSERT_EQ(client.connect_async("127.0.0.1", broker.Port(), 60), 0);
  ASSERT_EQ(client.loop_start(), 0);
  ASSERT_TRUE(broker.AcceptAndConnack(5));
  // Code 5 reaches on_connect unchanged, while on_disconnect gets it as 100 + 5 = 105, twice.
  // Waiting for the second entry keeps the comparison from running too early.
  ASSERT_TRUE(client.WaitFor([&] { return client.disconnects.size() == 2; }));
  EXPECT_EQ(client.connects, std::vector<int>{5});
  EXPECT_EQ(client.disconnects, (std::vector<int>{105, 105}));
}

TEST(GnatwirePP, DefaultConstructorAndReinitialise) {
  tp::ScriptedBroker broker;
  ASSERT_TRUE(broker.Start());
  Recording client;  // generated id, clean session, no ping-status byte, no TLS
  // No loop is started here: the test calls loop itself, so callbacks run on its own thread. The
  // listening socket lets connect return before Accept is called, so one thread can play both
  // sides.
  ASSERT_EQ(client.connect("127.0.0.1", broker.Port(), 30), 0);
  tp::ScriptedBroker::Packet connect;
  ASSERT_TRUE(broker.Accept());
  ASSERT_TRUE(broker.ReadPacket(&connect));
  ASSERT_EQ(connect.command, 0x10);
  // MQTT 3.1: "MQIsdp", level 3, flags, keep-alive, then the id.
  EXPECT_EQ(connect.body.substr(0, 9), wire::Text("MQIsdp") + "\x03");
  EXPECT_EQ(static_cast<uint8_t>(connect.body[9]), 0x02);  // clean session only
  // Offsets in the body: 2 length bytes, 6 of name and 1 level make 9, the flags are byte 9, the
  // keep-alive 10 and 11, the id's length 12 and 13, and the id starts at 14.
  std::string id = connect.body.substr(14);
  EXPECT_EQ(connect.body.substr(12, 2), wire::U16(23));
  EXPECT_EQ(id.rfind("gnat/", 0), 0u);
  // The generated id fills the 23 characters MQTT 3.1 allows: 5 for "gnat/" and 18 more.
  EXPECT_EQ(id.size(), 23u);

  // A PINGREQ after CONNACK is the plain two bytes without the extension.
  ASSERT_TRUE(broker.Send(wire::Connack(0)));
  // Gives the client at most 50 rounds to handle the CONNACK. No loop call follows before the read
  // below, so the PINGREQ has to leave during these rounds, well before the keep-alive of 30
  // seconds.
  for (int i = 0; i < 50 && client.connects.empty(); i++) client.loop(20, 1);
  tp::ScriptedBroker::Packet ping;
  ASSERT_TRUE(broker.ReadPacket(&ping));
  EXPECT_EQ(ping.command, 0xC0);
  EXPECT_TRUE(ping.body.empty());

  // Without an id the client cannot ask for a lasting session, so null together with a false clean
  // session is refused.
  EXPECT_EQ(client.reinitialise(nullptr, false), GNAT_ERR_INVAL);
  ASSERT_EQ(client.reinitialise("renewed", true), 0);
  EXPECT_EQ(client.socket(), -1);
  ASSERT_EQ(client.connect("127.0.0.1", broker.Port(), 30), 0);
  ASSERT_TRUE(broker.Accept());
  ASSERT_TRUE(broker.ReadPacket(&connect));
  EXPECT_EQ(connect.body.substr(14), "renewed");
  EXPECT_TRUE(client.HasLog("Client renewed sending CONNECT"));  // callbacks installed again
}

TEST(GnatwirePP, TlsFlagAndReinitialiseDropsTlsOptions) {
  std::filesystem::path dir = plat::testing::MakeTempDir("gnatwirepp-tls");
  tp::TestCa ca = tp::MakeTestCa(dir / "ca");
  tp::TestCa other = tp::MakeTestCa(dir / "other");
  tp::PushBroker broker;
  tp::PushBroker::Options o;
  o.tls = tp::MakeCert(ca, {{"push.quenbox.test"}, {}, ""}, "good");
  tp::PushBroker::Options::TlsListener untrusted;
  untrusted.name = "untrusted";
  // This certificate is made for push.quenbox.test by a CA that is not installed below, while
  // clients reach it as untrusted.quenbox.test. A connection succeeds there just when verification
  // is off.
  untrusted.cert = tp::MakeCert(other, {{"push.quenbox.test"}, {}, ""}, "untrusted");
  o.tlsListeners.push_back(untrusted);
  ASSERT_TRUE(broker.Start(o)) << "run scripts/setup";
  // The root is set before the CA and the mappings are written, so that they land where the
  // library looks. The mappings need the broker's ports and so come after Start.
  plat::SetMachineRoot(g_libraryRoot);
  plat::netmap::InstallTestCa(ca.certPem);
  plat::netmap::AddMapping("push.quenbox.test", 8883, "127.0.0.1", broker.TlsPort());
  plat::netmap::AddMapping("untrusted.quenbox.test", 8883, "127.0.0.1", broker.ListenerPort("untrusted"));

  // Returns the first connect code, else the first disconnect code, else -1 when neither came in
  // time. Only 0 means an accepted connection. The client is disconnected and its loop stopped
  // before the result is returned.
  auto run = [](Recording& client, const char* host) {
    client.reconnect_delay_set(0, 0, false);
    client.connect_async(host, 8883, 60);
    client.loop_start();
    bool heard = client.WaitFor([&] { return !client.connects.empty() || !client.disconnects.empty(); });
    int rc = heard ? (client.connects.empty() ? client.disconnects.front() : client.connects.front()) : -1;
    client.disconnect();
    client.loop_stop(false);
    return rc;
  };
  {
    Recording tls("tls-on", true, false, true);
    EXPECT_EQ(run(tls, "push.quenbox.test"), 0);  // TLS 1.2, verified against the machine's trust
  }
  {
    Recording plain("tls-off");
    EXPECT_NE(run(plain, "push.quenbox.test"), 0);  // plain MQTT on a TLS listener never gets a CONNACK
  }
  {
    Recording tls("tls-on", true, true, true);
    ASSERT_EQ(tls.tls_opts_set(0, "tlsv1.2", nullptr), 0);  // verify nothing
    EXPECT_EQ(run(tls, "untrusted.quenbox.test"), 0);
  }
  {
    // Reinitialise keeps force TLS, drops the options: verification is back.
    Recording tls("tls-on", true, true, true);
    ASSERT_EQ(tls.tls_opts_set(0, "tlsv1.2", nullptr), 0);
    ASSERT_EQ(tls.reinitialise("tls-again", true), 0);
    EXPECT_EQ(run(tls, "untrusted.quenbox.test"), GNAT_ERR_TLS);
    // The same steps against the trusted listener succeed, which shows that the TLS flag survived:
    // a plain client fails there, as above. The error before it therefore comes from the
    // certificate.
    Recording again("tls-on", true, true, true);
    ASSERT_EQ(again.reinitialise("tls-again", true), 0);
    EXPECT_EQ(run(again, "push.quenbox.test"), 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(GnatwirePP, PingStatusExtensionSurvivesReinitialise) {
  tp::ScriptedBroker broker;
  ASSERT_TRUE(broker.Start());
  Recording client("ext", true, true, false);
  // Reinitialise takes just an id and the clean-session flag, so the extension chosen in the
  // constructor has to be kept by the object itself.
  ASSERT_EQ(client.reinitialise("ext2", true), 0);
  ASSERT_EQ(client.connect("127.0.0.1", broker.Port(), 30), 0);
  ASSERT_TRUE(broker.Accept());
  tp::ScriptedBroker::Packet p;
  ASSERT_TRUE(broker.ReadPacket(&p));
  ASSERT_TRUE(broker.Send(wire::Connack(0)));
  for (int i = 0; i < 50 && client.connects.empty(); i++) client.loop(20, 1);
  ASSERT_TRUE(broker.ReadPacket(&p));
  EXPECT_EQ(p.command, 0xC0);
  // No status was set, so the byte is 0. The count constructor is needed because a literal "\0"
  // would give an empty string.
  EXPECT_EQ(p.body, std::string(1, '\0'));  // the status byte rides along
}
