// The client object: creation, settings, CONNECT as sent, CONNACK, connect
// results and the connect-rate limit.
#include <cerrno>
#include <cstdio>
#include <set>

#include "gnatwire_test_support.h"
#include "plat/netmap.h"
#include "plat/socket.h"
#include "plat/time.h"
#include "plat/time_testing.h"
#include "testing/machine_fixture.h"

using namespace gwtest;
using qbx::testpeers::ScriptedBroker;
namespace wire = qbx::testpeers::wire;

TEST(GnatwireClient, CreationIdsAndVersion) {
  // Cleared first, so that the EINVAL below must come from the call.
  errno = 0;
  // Without an id a clean session is required; the same call with clean set to true succeeds
  // further down.
  EXPECT_EQ(gnatwire_new(nullptr, false, nullptr, false, false), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(gnatwire_new("", true, nullptr, false, false), nullptr);

  gnatwire* gw = gnatwire_new(nullptr, true, nullptr, true, true);
  ASSERT_NE(gw, nullptr);
  std::string id = gw->id;
  // "gnat/" takes 5 characters, which leaves 18 drawn ones; the loop below checks that each lies
  // between '0' and 'x'.
  EXPECT_EQ(id.size(), 23u);
  EXPECT_EQ(id.rfind("gnat/", 0), 0u);
  for (char c : id.substr(5)) EXPECT_TRUE(c >= '0' && c <= 'x') << c;
  // Drawn from a generator seeded once: the characters vary, and a second
  // client made at the same moment gets another id.
  EXPECT_GT(std::set<char>(id.begin() + 5, id.end()).size(), 1u) << id;
  gnatwire* other = gnatwire_new(nullptr, true, nullptr, false, false);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(std::string(other->id), id);
  gnatwire_destroy(other);
  EXPECT_EQ(gw->userdata.load(), gw);  // no user data: the client itself
  EXPECT_EQ(gw->keepalive.load(), 60);
  EXPECT_EQ(gw->max_inflight_messages, 20);
  EXPECT_EQ(gw->message_retry, 20u);

  // Reinitialising keeps the creation flags and takes the new id.
  gnatwire_username_pw_set(gw, "u", "p");
  EXPECT_EQ(gnatwire_reinitialise(gw, "again", false, nullptr), GNAT_ERR_SUCCESS);
  EXPECT_STREQ(gw->id, "again");
  EXPECT_TRUE(gw->ping_status_ext);
  EXPECT_TRUE(gw->force_tls);
  // The user name set just before is dropped by the reinitialise, so a caller has to set
  // credentials again.
  EXPECT_EQ(gw->username, nullptr);
  EXPECT_EQ(gnatwire_reinitialise(gw, nullptr, false, nullptr), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_reinitialise(nullptr, "x", true, nullptr), GNAT_ERR_INVAL);
  gnatwire_destroy(gw);

  int major = 0, minor = 0, revision = 0;
  // The number packs the parts as major * 1000000 + minor * 1000 + revision: 1, 4 and 3 give
  // 1004003. The next line checks the separate outputs, 100 + 40 + 3.
  EXPECT_EQ(gnatwire_lib_version(&major, &minor, &revision), 1004003);
  EXPECT_EQ(major * 100 + minor * 10 + revision, 143);
  // Each output pointer may be null when only the number is wanted.
  EXPECT_EQ(gnatwire_lib_version(nullptr, nullptr, nullptr), 1004003);
}

TEST(GnatwireClient, ResultTextsAndArgumentChecks) {
  struct Text {
    int code;
    const char* text;
  } texts[] = {{-1, "Connection pending."},
               {0, "No error."},
               {2, "A network protocol error occurred when communicating with the broker."},
               {4, "The client is not currently connected."},
               {16, "Proxy error."},
               {17, "Unknown error."},
               {18, "Unknown error."},
               {19, "Unknown error."},
               {104, "Connection Refused, bad user name or password."},
               {105, "Connection Refused, not authorized."},
               {106, "Unknown error."}};
  // Refusals by the broker appear here as 100 plus the CONNACK code, so 105 stands for code 5.
  // gnatwire_connack_string below takes the raw code instead, and its wording differs.
  for (const Text& t : texts) EXPECT_STREQ(gnatwire_strerror(t.code), t.text) << t.code;
  EXPECT_STREQ(gnatwire_connack_string(0), "Connection Accepted.");
  EXPECT_STREQ(gnatwire_connack_string(5), "Connection Refused: not authorised.");
  EXPECT_STREQ(gnatwire_connack_string(6), "Connection Refused: unknown reason.");

  Recorder rec;
  gnatwire* gw = NewClient(&rec);
  int v = 5;
  EXPECT_EQ(gnatwire_opts_set(gw, GNAT_OPT_PROTOCOL_VERSION, &v), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_opts_set(gw, GNAT_OPT_PROTOCOL_VERSION, nullptr), GNAT_ERR_INVAL);
  // A valid version again, so that the next refusal can only be due to the unknown option number.
  v = 4;
  EXPECT_EQ(gnatwire_opts_set(gw, static_cast<gnat_opt_t>(2), &v), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_opts_set(gw, GNAT_OPT_PROTOCOL_VERSION, &v), GNAT_ERR_SUCCESS);
  EXPECT_EQ(gw->protocol, gnat_p_mqtt311);

  EXPECT_EQ(gnatwire_connect(gw, nullptr, 1883, 60), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_connect(gw, "127.0.0.1", 0, 60), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_connect(nullptr, "127.0.0.1", 1883, 60), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_connect_srv(gw, "example.test", 60, nullptr), GNAT_ERR_NOT_SUPPORTED);
  EXPECT_EQ(gnatwire_reconnect(gw), GNAT_ERR_INVAL);  // no target recorded

  // Without a connection: 4, and the order to stop stays.
  EXPECT_EQ(gnatwire_disconnect(gw), GNAT_ERR_NO_CONN);
  EXPECT_EQ(gnat_state_get(gw), gnat_cs_disconnecting);
  EXPECT_EQ(gnatwire_subscribe(gw, nullptr, "a", 0), GNAT_ERR_NO_CONN);
  EXPECT_EQ(gnatwire_publish(gw, nullptr, "a", 1, "x", 0, false), GNAT_ERR_NO_CONN);
  EXPECT_EQ(gnatwire_loop(gw, 0, 1), GNAT_ERR_NO_CONN);
  // The argument check comes before the connection check: the same unconnected client gives
  // GNAT_ERR_INVAL here and GNAT_ERR_NO_CONN one line earlier.
  EXPECT_EQ(gnatwire_loop(gw, 0, 0), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_loop_misc(gw), GNAT_ERR_NO_CONN);
  EXPECT_EQ(gnatwire_socket(gw), -1);
  EXPECT_EQ(gnatwire_socket(nullptr), -1);

  // Proxy and TLS setters check their arguments; the work comes with their layers.
  std::string longHost(257, 'h');
  EXPECT_EQ(gnatwire_http_proxy_set(gw, "proxy.test", 3128, "u", "p"), GNAT_ERR_SUCCESS);
  EXPECT_EQ(gnatwire_http_proxy_set(gw, "proxy.test", 65536, nullptr, nullptr), GNAT_ERR_INVAL);
  EXPECT_STREQ(gw->http_proxy_host, "proxy.test");  // kept
  // Unlike the bad port above, which left the stored proxy alone, a host of 257 characters is
  // refused and also removes the earlier one.
  EXPECT_EQ(gnatwire_http_proxy_set(gw, longHost.c_str(), 3128, nullptr, nullptr), GNAT_ERR_INVAL);
  EXPECT_EQ(gw->http_proxy_host, nullptr);  // cleared
  EXPECT_EQ(gnatwire_socks5_set(gw, "socks.test", 0, nullptr, nullptr), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_tls_opts_set(gw, 1, "TLSV1.1", nullptr), GNAT_ERR_SUCCESS);
  EXPECT_EQ(gnatwire_tls_opts_set(gw, 1, "tlsv1.3", nullptr), GNAT_ERR_INVAL);
  // The key is hexadecimal text in either case; the 'g' in the next call makes it invalid.
  EXPECT_EQ(gnatwire_tls_psk_set(gw, "00ffAB", "id", nullptr), GNAT_ERR_SUCCESS);
  EXPECT_EQ(gnatwire_tls_psk_set(gw, "00fg", "id", nullptr), GNAT_ERR_INVAL);
  // A CA file that cannot be found is reported when it is set, not at the later connect. Giving no
  // CA at all is refused as well.
  EXPECT_EQ(gnatwire_tls_set(gw, "/no/such/ca.pem", nullptr, nullptr, nullptr, nullptr), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_tls_set(gw, nullptr, nullptr, nullptr, nullptr, nullptr), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_will_set(gw, "w/+", 0, nullptr, 0, false), GNAT_ERR_INVAL);
  // A length of 1 needs a payload pointer; a null payload goes only with length 0.
  EXPECT_EQ(gnatwire_will_set(gw, "w", 1, nullptr, 0, false), GNAT_ERR_INVAL);
  // 268435456 is 2^28, one more than the largest remaining length MQTT can encode. Only two bytes
  // stand behind "x", so the size has to be refused before the payload is copied.
  EXPECT_EQ(gnatwire_will_set(gw, "w", 268435456, "x", 0, false), GNAT_ERR_PAYLOAD_SIZE);
  EXPECT_EQ(gnatwire_will_set(gw, "w", 0, nullptr, 3, false), GNAT_ERR_INVAL);
  gnatwire_destroy(gw);
}

namespace {

// The CONNECT a client sends to the scripted broker.
ScriptedBroker::Packet ConnectAndRead(gnatwire* gw, ScriptedBroker& broker, int keepalive = 60) {
  ScriptedBroker::Packet p;
  // One thread can play both sides, because the system completes the TCP connection for a
  // listening socket before Accept is called. EXPECT is used since ASSERT cannot return from a
  // function with a result; after a failure the packet may be unfilled.
  EXPECT_EQ(gnatwire_connect(gw, "127.0.0.1", broker.Port(), keepalive), GNAT_ERR_SUCCESS);
  EXPECT_TRUE(broker.Accept());
  EXPECT_TRUE(broker.ReadPacket(&p));
  return p;
}

}  // namespace

TEST(GnatwireClient, ConnectBytesForBothProtocols) {
  ScriptedBroker broker;
  ASSERT_TRUE(broker.Start());
  struct Case {
    const char* name;
    int version;  // 3 or 4
    const char* id;
    bool clean;
    const char* user;
    const char* password;
    bool will;
    int keepalive;
    // Expected bytes after the fixed header: protocol name, level, flags, keepalive, then id, will
    // topic, will payload, user and password, as far as present. The flags add up: 0xC0 is user
    // 0x80 plus password 0x40; 0xAE is user 0x80, will retain 0x20, will QoS 1 as 0x08, will 0x04
    // and clean session 0x02.
    std::string body;
  } cases[] = {
      {"3.1 plain", 3, "c1", true, nullptr, nullptr, false, 60,
       wire::Text("MQIsdp") + "\x03\x02" + wire::U16(60) + wire::Text("c1")},
      {"3.1.1 user and password, no clean session", 4, "c2", false, "u", "p", false, 30,
       wire::Text("MQTT") + std::string("\x04\xC0", 2) + wire::U16(30) + wire::Text("c2") + wire::Text("u") +
           wire::Text("p")},
      {"3.1 will QoS 1 retained, user without password", 3, "c3", true, "u", nullptr, true, 5,
       wire::Text("MQIsdp") + std::string("\x03\xAE", 2) + wire::U16(5) + wire::Text("c3") + wire::Text("w/t") +
           wire::Text("bye") + wire::Text("u")},
      {"password alone is not sent", 4, "c4", true, nullptr, "p", false, 0,
       wire::Text("MQTT") + "\x04\x02" + wire::U16(0) + wire::Text("c4")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    gnatwire* gw = gnatwire_new(c.id, c.clean, &rec, false, false);
    Attach(gw, &rec);
    // Must come before the connect, since the protocol name and level in the CONNECT follow from
    // it. The cast is there because the option takes a non-const pointer.
    gnatwire_opts_set(gw, GNAT_OPT_PROTOCOL_VERSION, const_cast<int*>(&c.version));
    if (c.user) gnatwire_username_pw_set(gw, c.user, c.password);
    // Written straight into the field to get a password without a user name. The expected body
    // then has flags 0x02 only and no password text.
    if (!c.user && c.password) gw->password = gnat_strdup(c.password);
    if (c.will) {
      ASSERT_EQ(gnatwire_will_set(gw, "w/t", 3, "bye", 1, true), GNAT_ERR_SUCCESS);
    }
    ScriptedBroker::Packet p = ConnectAndRead(gw, broker, c.keepalive);
    EXPECT_EQ(p.command, 0x10);
    EXPECT_EQ(p.body, c.body);
    EXPECT_EQ(rec.LogLevel("sending CONNECT"), 257);
    gnatwire_destroy(gw);
  }

  // A generated id goes out as it is.
  Recorder rec;
  gnatwire* gw = NewClient(&rec, nullptr);
  ScriptedBroker::Packet p = ConnectAndRead(gw, broker);
  // The id starts at offset 12: 2 length bytes, 6 for "MQIsdp", 1 level, 1 flags and 2 keepalive.
  // This also pins 3.1 as the default protocol, because "MQTT" would put the id at offset 10.
  EXPECT_EQ(p.body.substr(12), wire::Text(gw->id));
  gnatwire_destroy(gw);
}

TEST(GnatwireClient, AsyncConnectRecordsTheTargetOnly) {
  ScriptedBroker broker;
  ASSERT_TRUE(broker.Start());
  Recorder rec;
  gnatwire* gw = NewClient(&rec);
  EXPECT_EQ(gnatwire_connect_async(gw, "127.0.0.1", broker.Port(), 60), GNAT_ERR_SUCCESS);
  EXPECT_EQ(gnat_state_get(gw), gnat_cs_connect_async);
  // Nothing may arrive within 100 ms: the call stores host and port but opens no connection.
  EXPECT_FALSE(broker.Accept(100));
  // Uses the stored target; a client that has none gets GNAT_ERR_INVAL from this call.
  EXPECT_EQ(gnatwire_reconnect(gw), GNAT_ERR_SUCCESS);
  ASSERT_TRUE(broker.Accept());
  ScriptedBroker::Packet p;
  ASSERT_TRUE(broker.ReadPacket(&p));
  EXPECT_EQ(p.command, 0x10);
  gnatwire_destroy(gw);
}

TEST(GnatwireClient, ConnackResults) {
  ScriptedBroker broker;
  ASSERT_TRUE(broker.Start());
  struct Case {
    int code;
    // What the loop returns: 0 when accepted, 100 plus the code for refusals 1 to 5, and the
    // protocol error 2 for 9, a code MQTT 3.1.1 does not define.
    int result;
  } cases[] = {{0, 0}, {1, 101}, {2, 102}, {3, 103}, {4, 104}, {5, 105}, {9, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Recorder rec;
    gnatwire* gw = NewClient(&rec);
    ConnectAndRead(gw, broker);
    ASSERT_TRUE(broker.Send(wire::Connack(c.code)));
    int rc = 0;
    // Stops at the first error or once the connect callback has run. With 50 turns of up to 100 ms
    // each, a silent broker costs about 5 seconds before the check below fails.
    for (int i = 0; i < 50 && rc == 0 && rec.connects.empty(); i++) rc = gnatwire_loop(gw, 100, 1);
    {
      std::lock_guard<std::mutex> l(rec.mu);
      ASSERT_EQ(rec.connects.size(), 1u);
      EXPECT_EQ(rec.connects[0], c.code);  // the raw code
    }
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(rec.LogLevel("received CONNACK"), 4112);
    if (c.code == 0) {
      ScriptedBroker::Packet p;
      ASSERT_TRUE(broker.ReadPacket(&p));
      EXPECT_EQ(p.command, 0xC0);  // a PINGREQ at once
      EXPECT_EQ(p.body, "");
      EXPECT_EQ(gnat_state_get(gw), gnat_cs_connected);
    } else {
      EXPECT_EQ(gnatwire_socket(gw), -1);
      // The disconnect callback gets the mapped result, for example 105, where the connect
      // callback got the raw 5.
      EXPECT_EQ(rec.Disconnects(), std::vector<int>{c.result});
    }
    gnatwire_destroy(gw);
  }
}

TEST(GnatwireClient, ConnectFollowsTheMapBindsAndReportsFailures) {
  ScriptedBroker broker;
  ASSERT_TRUE(broker.Start());
  // Leads the name and port 8883 to the scripted broker's real port, so the connect below needs no
  // DNS entry for the name.
  plat::netmap::AddMapping("broker.example.test", 8883, "127.0.0.1", broker.Port());
  Recorder rec;
  gnatwire* gw = NewClient(&rec);
  EXPECT_EQ(gnatwire_connect_bind(gw, "broker.example.test", 8883, 60, "127.0.0.1"), GNAT_ERR_SUCCESS);
  EXPECT_TRUE(broker.Accept());
  EXPECT_EQ(rec.LogLevel("INFO: 127.0.0.1:"), 257);
  EXPECT_STREQ(gw->host, "broker.example.test");  // the name stays for the certificate check

  // The .invalid domain is reserved and never resolves, which makes the lookup itself fail.
  EXPECT_EQ(gnatwire_connect(gw, "no-such-host.invalid", 1883, 60), GNAT_ERR_EAI);

  uint16_t closed;
  {
    // Borrows a port number from a broker that is gone when the block ends, so the connect below
    // finds no listener and is refused.
    ScriptedBroker gone;
    gone.Start();
    closed = gone.Port();
  }
  EXPECT_EQ(gnatwire_connect(gw, "127.0.0.1", closed, 60), GNAT_ERR_ERRNO);
  EXPECT_STREQ(gnatwire_strerror(GNAT_ERR_ERRNO), "Connection refused.");
  EXPECT_TRUE(rec.HasLog("FUNCTION[_gnatwire_try_connect]"));
  EXPECT_EQ(gnatwire_socket(gw), -1);
  gnatwire_destroy(gw);
}

TEST(GnatwireClient, ConnectRateLimitPerMinute) {
  // Time moves only through AdvanceMs, so the minute-long window is tested without waiting. The
  // clock is set up before the client connects, so the whole window is measured on it.
  plat::ManualClock clock;
  ScriptedBroker broker;
  ASSERT_TRUE(broker.Start());
  Recorder rec;
  gnatwire* gw = NewClient(&rec);
  ASSERT_EQ(gnatwire_connect(gw, "127.0.0.1", broker.Port(), 60), GNAT_ERR_SUCCESS);
  ASSERT_TRUE(broker.Accept());
  // The connect above was the first; these 19 bring the count to 20, and at 2 s apart the last
  // falls at 38 s.
  for (int i = 2; i <= 20; i++) {
    clock.AdvanceMs(2000);
    ASSERT_EQ(gnatwire_reconnect(gw), GNAT_ERR_SUCCESS) << i;
    // The connection before it was closed by the client.
    ASSERT_TRUE(broker.WaitClosed(2000)) << i;
    ASSERT_TRUE(broker.Accept()) << i;
  }
  EXPECT_EQ(gnatwire_reconnect(gw), GNAT_ERR_CONN_TOO_MANY);  // the 21st, 38 s after the first
  // The search is for a literal substring, so this text has to match what the library logs
  // character for character.
  EXPECT_EQ(rec.LogLevel("gnatwrie connect too many times in a short time"), 8);
  // 38 s plus 22 s is exactly 60 s, which still counts as inside the window; the reconnect at 61 s
  // is the first one let through.
  clock.AdvanceMs(22000);  // 60 s after the first
  EXPECT_EQ(gnatwire_reconnect(gw), GNAT_ERR_CONN_TOO_MANY);
  clock.AdvanceMs(1000);
  EXPECT_EQ(gnatwire_reconnect(gw), GNAT_ERR_SUCCESS);  // let through, uncounted
  ASSERT_TRUE(broker.Accept());
  // A new window: twenty more within the minute, the next refused.
  for (int i = 1; i <= 20; i++) {
    // The clock stands still here, so all twenty fall into the window opened by the uncounted
    // reconnect, and the one after them is refused.
    ASSERT_EQ(gnatwire_reconnect(gw), GNAT_ERR_SUCCESS) << i;
    ASSERT_TRUE(broker.Accept()) << i;
  }
  EXPECT_EQ(gnatwire_reconnect(gw), GNAT_ERR_CONN_TOO_MANY);
  gnatwire_destroy(gw);
}

// The deliverable exports exactly the library's functions; the rest stays
// inside.
TEST(GnatwireClient, LibraryExportsExactlyTheApi) {
  std::string dll = (plat::testing::DistDir() / "gnatwire.dll").string();
  // Lists the symbols the library itself defines for dynamic linking, leaving out those it
  // imports. The quotes keep a path with spaces in one piece.
  std::string cmd = "nm -D --defined-only '" + dll + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    // The symbol name is the last field of the line. Without a space find_last_of gives npos, and
    // npos + 1 wraps to 0, so the whole line is taken.
    size_t sp = s.find_last_of(' ');
    std::string name = s.substr(sp + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    names.insert(name);
  }
  // A non-zero exit status from nm, as for a library that is not there, fails here rather than as
  // a puzzling count below.
  ASSERT_EQ(pclose(p), 0);
  // Adding or removing an exported function means changing this number. Together with the prefix
  // check it catches an internal symbol that becomes visible, even one whose name starts with
  // "gnatwire_".
  EXPECT_EQ(names.size(), 60u);
  for (const std::string& n : names) EXPECT_EQ(n.rfind("gnatwire_", 0), 0u) << n;
  // Count and prefix would not notice a renamed function, so a few names are checked in full.
  for (const char* n : {"gnatwire_subscribe_ex", "gnatwire_set_ping_status", "gnatwire_loop_forever",
                        "gnatwire_sub_topic_tokens_free", "gnatwire_connect_bind_async"})
    EXPECT_TRUE(names.count(n)) << n;
}
