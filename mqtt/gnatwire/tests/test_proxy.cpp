// Proxies: the HTTP CONNECT request byte for byte and its logged form, the
// reply forms (scripted), SOCKS5 states, reply codes and address types
// (scripted), and tinyproxy, microsocks and dante-server as real peers.
#include <future>

#include "gnatwire_test_support.h"
#include "plat/netmap.h"
#include "testing/machine_fixture.h"

using namespace gwtest;
namespace tp = qbx::testpeers;
namespace wire = qbx::testpeers::wire;

namespace {

// The header order and the missing spaces after most colons are part of the expected bytes. The
// text stops after "Basic " so that the credentials can be appended directly.
const std::string kConnectHead =
    "Accept:*/*\r\nContent-Type:*\r\nProxy-Connection:Keep-Alive\r\nProxy-Authorization: Basic ";

// With empty credentials the authorization line stays in place and ends after "Basic ". That is
// both the request sent without a user and the form in which each request is logged.
std::string ExpectedRequest(const std::string& target, const std::string& credentials) {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + kConnectHead + credentials +
         "\r\nContent-Length:0\r\n\r\n";
}

// An empty secret would be found in any line and make the result false as soon as something was
// logged, so callers must pass a non-empty one.
bool AllLogsFree(Recorder& rec, const std::string& secret) {
  std::lock_guard<std::mutex> l(rec.mu);
  for (const auto& [level, line] : rec.logs) {
    if (line.find(secret) != std::string::npos) return false;
  }
  return true;
}

// Drives the loop on this thread until `done` holds or a pass fails; the
// failing result, or 0.
int LoopUntil(gnatwire* gw, const std::function<bool()>& done, int passes = 200) {
  // Running out of passes also returns 0, so callers still have to check the state they were
  // waiting for.
  for (int i = 0; i < passes && !done(); i++) {
    int rc = gnatwire_loop(gw, 20, 1);
    if (rc) return rc;
  }
  return 0;
}

}  // namespace

TEST(GnatwireProxy, ConnectRequestBytesCredentialsAndLog) {
  // The credentials are the Base64 of user and password joined by a colon: "u" and "p" become
  // "u:p" and then "dTpw". Null for both gives no value at all, unlike two empty strings, which
  // still encode the colon.
  struct Case {
    const char* user;
    const char* password;
    std::string credentials;
    bool mapped;
  };
  const Case cases[] = {
      {"u", "p", "dTpw", false},
      {"", "", "Og==", false},  // the Base64 of a lone colon
      {nullptr, nullptr, "", false},
      {"sync user", "pässwörd", "c3luYyB1c2VyOnDDpHNzd8O2cmQ=", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credentials);
    tp::ScriptedBroker proxy;
    ASSERT_TRUE(proxy.Start());
    // Mappings outlive a single client, so they are cleared in each round to keep one case, or an
    // earlier test, from redirecting the next.
    plat::netmap::ClearMappings();
    if (c.mapped) plat::netmap::AddMapping("broker.quenbox.test", 443, "127.0.0.1", 4443);
    Recorder rec;
    gnatwire* gw = NewClient(&rec);
    ASSERT_EQ(gnatwire_http_proxy_set(gw, "127.0.0.1", proxy.Port(), c.user, c.password), GNAT_ERR_SUCCESS);
    // With an HTTP proxy the connect call blocks until the proxy has answered. It runs on its own
    // thread so that this one can play the proxy, and its result may only be collected after the
    // reply has been sent.
    auto connected = std::async(std::launch::async, [&] { return gnatwire_connect(gw, "broker.quenbox.test", 443, 60); });
    std::string head;
    ASSERT_TRUE(proxy.Accept());
    ASSERT_TRUE(proxy.ReadHttpHead(&head));
    // Through the connection map the tunnel leads to the mapped address.
    EXPECT_EQ(head, ExpectedRequest(c.mapped ? "127.0.0.1:4443" : "broker.quenbox.test:443", c.credentials));
    ASSERT_TRUE(proxy.SendSplit("HTTP/1.1 200 Connection established\r\n\r\n"));  // a byte at a time
    EXPECT_EQ(connected.get(), GNAT_ERR_SUCCESS);
    tp::ScriptedBroker::Packet packet;
    ASSERT_TRUE(proxy.ReadPacket(&packet));  // the MQTT CONNECT through the tunnel
    EXPECT_EQ(packet.command, 0x10);
    // The log must show the request as sent but with the credentials left out; the check below
    // then makes sure that they appear in no other line either.
    EXPECT_TRUE(rec.HasLog(ExpectedRequest(c.mapped ? "127.0.0.1:4443" : "broker.quenbox.test:443", "")));
    EXPECT_EQ(rec.LogLevel("gnatwire start connect to httpproxy server"), GNAT_LOG_INFO);
    if (!c.credentials.empty()) {
      EXPECT_TRUE(AllLogsFree(rec, c.credentials));
    }
    gnatwire_destroy(gw);
  }
}

TEST(GnatwireProxy, ConnectReplyForms) {
  HookReset reset;
  // In the silence case the proxy neither answers nor closes, so only this limit ends the connect.
  // A short value keeps that case quick.
  gnatwire_testing::SetProxyReplyTimeout(300);
  // For the successful rows the body length must be honoured: "hello, world" is exactly the 12
  // bytes announced. The header name also has to be found in lower case and without a space after
  // its colon. In "closed in body" only 5 of the 12 bytes come, which must fail although the
  // status was 200.
  struct Case {
    const char* name;
    std::string reply;  // empty: silence
    bool closeAfter;
    int rc;
  };
  const Case cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", false, GNAT_ERR_PROXY},
      {"body", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhello, world", false, 0},
      {"lower-case length", "HTTP/1.0 200 OK\r\ncontent-length:3\r\n\r\nabc", false, 0},
      {"closed", "HTTP/1.1 200 OK\r\n", true, GNAT_ERR_PROXY},
      {"closed in body", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhello", true, GNAT_ERR_PROXY},
      {"silence", "", false, GNAT_ERR_PROXY},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", false, GNAT_ERR_PROXY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tp::ScriptedBroker proxy;
    ASSERT_TRUE(proxy.Start());
    Recorder rec;
    gnatwire* gw = NewClient(&rec);
    gnatwire_http_proxy_set(gw, "127.0.0.1", proxy.Port(), nullptr, nullptr);
    // On its own thread for the same reason as above: the call does not return before the scripted
    // reply or the timeout.
    auto connected = std::async(std::launch::async, [&] { return gnatwire_connect(gw, "127.0.0.1", 1883, 60); });
    std::string head;
    ASSERT_TRUE(proxy.Accept());
    ASSERT_TRUE(proxy.ReadHttpHead(&head));
    // The reply, and at once in the same segment the broker's CONNACK: the
    // body is read exactly, so the CONNACK is left for MQTT.
    if (!c.reply.empty()) proxy.Send(c.reply + (c.rc == 0 ? wire::Connack(0) : ""));
    // Closing after the send lets the client read the partial reply first and then meet the end of
    // the stream.
    if (c.closeAfter) proxy.CloseConnection();
    EXPECT_EQ(connected.get(), c.rc);
    if (c.rc == 0) {
      tp::ScriptedBroker::Packet packet;
      ASSERT_TRUE(proxy.ReadPacket(&packet));
      EXPECT_EQ(packet.command, 0x10);
      // A timeout of 0 makes WaitFor a single look, since the loop on this same thread is what
      // brings the callback. Had the client swallowed the CONNACK along with the proxy's body, the
      // passes would run out and the check of rec.connects would fail.
      EXPECT_EQ(LoopUntil(gw, [&] { return rec.WaitFor([&] { return !rec.connects.empty(); }, 0); }), 0);
      EXPECT_EQ(rec.connects, std::vector<int>{0});
    } else {
      EXPECT_EQ(gnatwire_socket(gw), -1);  // nothing kept half-open
    }
    gnatwire_destroy(gw);
  }
}

TEST(GnatwireProxy, SettersKeepOrClear) {
  Recorder rec;
  gnatwire* gw = NewClient(&rec);
  EXPECT_EQ(gnatwire_http_proxy_set(nullptr, "h", 1, nullptr, nullptr), GNAT_ERR_INVAL);
  ASSERT_EQ(gnatwire_http_proxy_set(gw, "proxy.example", 3128, "u", "p"), GNAT_ERR_SUCCESS);
  // Two kinds of refusal share one result code but differ in effect. A port outside 1 to 65535
  // leaves the earlier settings untouched, while a host of more than 256 characters wipes host,
  // user and port.
  EXPECT_EQ(gnatwire_http_proxy_set(gw, "other", 0, nullptr, nullptr), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_http_proxy_set(gw, "other", 65536, nullptr, nullptr), GNAT_ERR_INVAL);
  EXPECT_STREQ(gw->http_proxy_host, "proxy.example");
  EXPECT_STREQ(gw->http_proxy_password, "p");
  EXPECT_EQ(gnatwire_http_proxy_set(gw, std::string(257, 'h').c_str(), 3128, nullptr, nullptr), GNAT_ERR_INVAL);
  EXPECT_EQ(gw->http_proxy_host, nullptr);
  EXPECT_EQ(gw->http_proxy_username, nullptr);
  EXPECT_EQ(gw->http_proxy_port, 0);
  EXPECT_EQ(gnatwire_http_proxy_set(gw, std::string(256, 'h').c_str(), 3128, nullptr, nullptr), GNAT_ERR_SUCCESS);

  // SOCKS5 carries user name and password with one-byte lengths.
  ASSERT_EQ(gnatwire_socks5_set(gw, "socks.example", 1080, "u", "p"), GNAT_ERR_SUCCESS);
  // One more than a length byte can express. Unlike the over-long HTTP host, a refused SOCKS5
  // setting keeps the earlier host, port and user.
  std::string longText(256, 'x');
  EXPECT_EQ(gnatwire_socks5_set(gw, "other", 1081, longText.c_str(), "p"), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_socks5_set(gw, "other", 1081, "u", longText.c_str()), GNAT_ERR_INVAL);
  EXPECT_STREQ(gw->socks5_host, "socks.example");
  EXPECT_EQ(gw->socks5_port, 1080);
  EXPECT_STREQ(gw->socks5_username, "u");
  // substr(1) leaves 255 characters, the longest that fits. The call has to succeed for the next
  // check too, since that connect fails only because it would go through SOCKS5 with a
  // 256-character host name.
  EXPECT_EQ(gnatwire_socks5_set(gw, "other", 1081, longText.substr(1).c_str(), longText.substr(1).c_str()),
            GNAT_ERR_SUCCESS);
  // A broker host that a SOCKS5 request cannot name fails the connect.
  EXPECT_EQ(gnatwire_connect(gw, longText.c_str(), 1883, 60), GNAT_ERR_INVAL);
  gnatwire_destroy(gw);
}

TEST(GnatwireProxy, Socks5ExchangeAddressTypesAndReplyCodes) {
  // Version 5, command 1 (connect), a reserved 0, address type 3 (a name), then 0x13 = 19 for the
  // length of the broker's name. The port follows high byte first: 01 BB is 443.
  const std::string request = std::string("\x05\x01\x00\x03\x13", 5) + "broker.quenbox.test" + "\x01\xbb";
  struct Case {
    const char* name;
    std::string reply;
    int rc;  // 0: the tunnel opens and CONNECT follows
  };
  // A successful reply's length depends on its address type: 4 + 4 + 2 = 10 bytes for IPv4, 4 + 16
  // + 2 = 22 for IPv6 and 5 + 9 + 2 = 16 for the name. The client has to work out the right one,
  // or it would leave bytes behind for MQTT or wait for more than will come.
  const std::string ok4 = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x00", 10);
  const std::string ok6 = std::string("\x05\x00\x00\x04", 4) + std::string(16, '\0') + std::string("\x04\x00", 2);
  const std::string okName = std::string("\x05\x00\x00\x03\x09", 5) + "proxy.lan" + std::string("\x04\x00", 2);
  std::vector<Case> cases = {{"IPv4", ok4, 0}, {"IPv6", ok6, 0}, {"9-byte domain", okName, 0},
                             {"type 9", std::string("\x05\x00\x00\x09\x00", 5), GNAT_ERR_PROTOCOL},
                             {"version 4", std::string("\x04\x00\x00\x01", 4) + std::string(6, '\0'), GNAT_ERR_PROXY}};
  // Reply codes: 2 refused by rule, 3 to 5 unreachable or refused, 1 and 6
  // to 8 failures, above 8 unknown.
  const int mapped[] = {0, 16, 11, 4, 4, 4, 16, 16, 16, 3};
  // The table is indexed by the reply code, so its entry 0 is never used. Each reply is the full
  // IPv4 form with only the second byte changed: code 2 must give 11 and code 9 must give 3.
  for (int code = 1; code <= 9; code++) {
    std::string reply = ok4;
    reply[1] = static_cast<char>(code);
    cases.push_back({"code", reply, mapped[code]});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<uint8_t>(c.reply[1])));
    tp::ScriptedBroker proxy;
    ASSERT_TRUE(proxy.Start());
    Recorder rec;
    gnatwire* gw = NewClient(&rec);
    gnatwire_socks5_set(gw, "127.0.0.1", proxy.Port(), nullptr, nullptr);
    // With SOCKS5 the connect call returns before the exchange has taken place, and the loop
    // drives the rest. Client and scripted proxy can therefore take turns on one thread, unlike in
    // the HTTP tests.
    ASSERT_EQ(gnatwire_connect(gw, "broker.quenbox.test", 443, 60), GNAT_ERR_SUCCESS);
    ASSERT_TRUE(proxy.Accept());
    std::string got;
    ASSERT_TRUE(proxy.ReadBytes(&got, 3));
    // Without a user name the client offers a single method, 0 (no authentication).
    EXPECT_EQ(got, std::string("\x05\x01\x00", 3));
    ASSERT_TRUE(proxy.Send(std::string("\x05\x00", 2)));
    ASSERT_EQ(LoopUntil(gw, [&] { return gnat_state_get(gw) == gnat_cs_socks5_request; }), 0);
    ASSERT_TRUE(proxy.ReadBytes(&got, request.size()));
    EXPECT_EQ(got, request);  // the broker named by its text (type 3)
    // All but the last byte: the tunnel is not open yet.
    ASSERT_TRUE(proxy.Send(c.reply.substr(0, c.reply.size() - 1)));
    // Five passes with the last byte held back must neither fail nor move on. That holds for the
    // bad replies too: the unknown address type is already in the fourth byte, but the refusal
    // comes only with the fifth.
    int rc = LoopUntil(gw, [] { return false; }, 5);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(gnat_state_get(gw), gnat_cs_socks5_request);
    // Nothing may be waiting to be written at this point, because a CONNECT sent now would go to
    // the proxy before the tunnel exists.
    EXPECT_FALSE(gnatwire_want_write(gw));
    ASSERT_TRUE(proxy.Send(c.reply.substr(c.reply.size() - 1)));
    // An opened tunnel puts the state to gnat_cs_new, from which the MQTT CONNECT goes out. On a
    // refusal the loop ends with the failing pass's result instead.
    rc = LoopUntil(gw, [&] { return gnat_state_get(gw) == gnat_cs_new; });
    EXPECT_EQ(rc, c.rc);
    if (c.rc == 0) {
      tp::ScriptedBroker::Packet packet;
      ASSERT_TRUE(proxy.ReadPacket(&packet));
      EXPECT_EQ(packet.command, 0x10);
    } else {
      // A refusal must close the socket and reach the disconnect callback once, with the same code
      // that the loop returned.
      EXPECT_EQ(gnatwire_socket(gw), -1);
      EXPECT_EQ(rec.Disconnects(), std::vector<int>{c.rc});
    }
    gnatwire_destroy(gw);
  }
}

TEST(GnatwireProxy, Socks5MethodsAndUserPassword) {
  // A proxy that accepts no method (FF) and one that asks for a password nobody supplied both give
  // GNAT_ERR_AUTH. A wrong version byte gives GNAT_ERR_PROXY, and the password reply has a version
  // of its own: it must be 1, so 05 00 is refused despite its status of 0.
  struct Case {
    const char* user;
    std::string method;
    std::string status;  // empty: no user/password exchange
    int rc;
  };
  const Case cases[] = {
      {nullptr, std::string("\x05\xff", 2), "", GNAT_ERR_AUTH},
      {nullptr, std::string("\x05\x02", 2), "", GNAT_ERR_AUTH},  // no user name to offer
      {nullptr, std::string("\x04\x00", 2), "", GNAT_ERR_PROXY},
      {"sync", std::string("\x05\x02", 2), std::string("\x01\x00", 2), 0},
      {"sync", std::string("\x05\x02", 2), std::string("\x01\x01", 2), GNAT_ERR_PROXY},
      {"sync", std::string("\x05\x02", 2), std::string("\x05\x00", 2), GNAT_ERR_PROXY},
      {"sync", std::string("\x05\x00", 2), "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<uint8_t>(c.method[1])) + " " + std::to_string(c.rc));
    tp::ScriptedBroker proxy;
    ASSERT_TRUE(proxy.Start());
    Recorder rec;
    gnatwire* gw = NewClient(&rec);
    gnatwire_socks5_set(gw, "127.0.0.1", proxy.Port(), c.user, c.user ? "secret" : nullptr);
    ASSERT_EQ(gnatwire_connect(gw, "127.0.0.1", 1883, 60), GNAT_ERR_SUCCESS);
    ASSERT_TRUE(proxy.Accept());
    std::string got;
    ASSERT_TRUE(proxy.ReadBytes(&got, c.user ? 4 : 3));
    // With a user name set two methods are offered, 0 and 2, and the proxy chooses. The last row
    // picks 0, and then the password must not be sent at all.
    EXPECT_EQ(got, c.user ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3));
    ASSERT_TRUE(proxy.Send(c.method));
    int rc;
    if (!c.status.empty()) {
      ASSERT_EQ(LoopUntil(gw, [&] { return gnat_state_get(gw) == gnat_cs_socks5_userpass_reply; }), 0);
      // 13 bytes: the version, a length and the 4 of "sync", a length and the 6 of "secret".
      ASSERT_TRUE(proxy.ReadBytes(&got, 13));
      EXPECT_EQ(got, std::string("\x01\x04sync\x06secret", 13));
      ASSERT_TRUE(proxy.Send(c.status));
    }
    rc = LoopUntil(gw, [&] { return gnat_state_get(gw) == gnat_cs_socks5_request; });
    EXPECT_EQ(rc, c.rc);
    if (c.rc == 0) {
      ASSERT_TRUE(proxy.ReadBytes(&got, 7 + 9));  // the connect request for 127.0.0.1:1883
      EXPECT_EQ(got.substr(0, 5), std::string("\x05\x01\x00\x03\x09", 5));
    }
    gnatwire_destroy(gw);
  }
}

TEST(GnatwireProxy, RealProxiesToTheSideCar) {
  tp::PushBroker broker;
  ASSERT_TRUE(broker.Start()) << "run scripts/setup";
  tp::TinyProxy tiny, tinyOpen;
  ASSERT_TRUE(tiny.Start("proxyuser", "proxypass"));
  ASSERT_TRUE(tinyOpen.Start());
  tp::Socks5Proxy socks, socksOpen;
  ASSERT_TRUE(socks.Start("socksuser", "sockspass"));
  ASSERT_TRUE(socksOpen.Start());
  tp::DanteProxy dante;
  // Dante is started with this port as the one to refuse, and a host name of its own is mapped to
  // it below. The refusal thus comes from the proxy's rule, while the same proxy lets the broker's
  // port through.
  uint16_t refused = tp::FreePort();
  ASSERT_TRUE(dante.Start({refused}));
  plat::netmap::AddMapping("push.quenbox.test", 1883, "127.0.0.1", broker.Port());
  plat::netmap::AddMapping("refused.quenbox.test", 1883, "127.0.0.1", refused);

  struct Case {
    const char* name;
    bool http;
    uint16_t port;
    const char* user;
    const char* password;
    const char* host;
    int rc;  // 0 connected; else the first disconnect reason
  };
  const Case cases[] = {
      {"tinyproxy with credentials", true, tiny.Port(), "proxyuser", "proxypass", "push.quenbox.test", 0},
      {"tinyproxy wrong password", true, tiny.Port(), "proxyuser", "wrong", "push.quenbox.test", GNAT_ERR_PROXY},
      {"tinyproxy takes the empty value", true, tinyOpen.Port(), nullptr, nullptr, "push.quenbox.test", 0},
      {"microsocks with credentials", false, socks.Port(), "socksuser", "sockspass", "push.quenbox.test", 0},
      {"microsocks wrong password", false, socks.Port(), "socksuser", "wrong", "push.quenbox.test", GNAT_ERR_AUTH},
      {"microsocks without credentials", false, socksOpen.Port(), nullptr, nullptr, "push.quenbox.test", 0},
      {"dante", false, dante.Port(), nullptr, nullptr, "push.quenbox.test", 0},
      {"dante refuses by rule", false, dante.Port(), nullptr, nullptr, "refused.quenbox.test", GNAT_ERR_AUTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    gnatwire* gw = NewClient(&rec);
    if (c.http) {
      gnatwire_http_proxy_set(gw, "127.0.0.1", c.port, c.user, c.password);
    } else {
      gnatwire_socks5_set(gw, "127.0.0.1", c.port, c.user, c.password);
    }
    gnatwire_reconnect_delay_set(gw, 0, 0, false);  // no reconnecting
    ASSERT_EQ(gnatwire_connect_async(gw, c.host, 1883, 60), GNAT_ERR_SUCCESS);
    // Set before the loop's thread starts, since from then on the client is used from two threads.
    gnatwire_threaded_set(gw, true);
    ForeverThread loop(gw, 1000);
    // Waiting for either outcome lets a case that goes the wrong way fail at once instead of after
    // ten seconds.
    ASSERT_TRUE(rec.WaitFor([&] { return !rec.connects.empty() || !rec.disconnects.empty(); }, 10000));
    if (c.rc == 0) {
      // The loop is still running on its own thread and may call back at any moment, so the list
      // is read under the recorder's lock.
      std::lock_guard<std::mutex> l(rec.mu);
      EXPECT_EQ(rec.connects, std::vector<int>{0});
    } else {
      EXPECT_EQ(rec.Disconnects().front(), c.rc);
    }
    // The order matters: the disconnect lets the loop end, Join waits for its thread, and only
    // then may the client that the thread was using be destroyed.
    gnatwire_disconnect(gw);
    EXPECT_TRUE(loop.Join());
    gnatwire_destroy(gw);
  }
}

TEST(GnatwireProxy, BothSetUsesSocks5Only) {
  tp::PushBroker broker;
  ASSERT_TRUE(broker.Start()) << "run scripts/setup";
  tp::Socks5Proxy socks;
  ASSERT_TRUE(socks.Start());
  // A listener that merely waits takes the HTTP proxy's place, so that a wrongly made connection
  // would show up in the Accept at the end.
  tp::ScriptedBroker http;
  ASSERT_TRUE(http.Start());
  Recorder rec;
  gnatwire* gw = NewClient(&rec);
  gnatwire_http_proxy_set(gw, "127.0.0.1", http.Port(), "u", "p");
  gnatwire_socks5_set(gw, "127.0.0.1", socks.Port(), nullptr, nullptr);
  ASSERT_EQ(gnatwire_connect(gw, "127.0.0.1", broker.Port(), 60), GNAT_ERR_SUCCESS);
  // Success here means that the broker's CONNACK came back through the SOCKS5 proxy, so the
  // settings did not merely avoid HTTP but led to a working session.
  EXPECT_EQ(LoopUntil(gw, [&] { return rec.WaitFor([&] { return !rec.connects.empty(); }, 0); }), 0);
  EXPECT_EQ(rec.connects, std::vector<int>{0});
  EXPECT_TRUE(rec.HasLog("gnatwrie connect to socket5 proxy ret[0]"));
  EXPECT_FALSE(http.Accept(50));  // no connection, no request
  gnatwire_destroy(gw);
}
