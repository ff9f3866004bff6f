// The event loop and the log: priority order, tasks that throw, line
// lengths around the 2,048-byte buffer, no formatting without a callback, no
// password in any line of a whole connect road through both proxies, two
// clients in one process, and the exported names of Pirrelink.dll.
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "MqttLog.h"
#include "PirrelinkInternal.h"
#include "pirrelink_test_support.h"
#include "pirrelink_testing.h"
#include "testing/machine_fixture.h"

using namespace pltest;
namespace tp = qbx::testpeers;

TEST(PirrelinkEventLoop, PriorityOrderAndThrowingTasks) {
  LogCollector logs;
  pirrelink::PirrelinkInternal client("loop", true, 60, nullptr, nullptr, false);
  std::atomic<bool> release{false}, running{false};
  std::mutex mu;
  std::vector<std::string> ran;
  auto record = [&](const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    ran.push_back(s);
  };
  // Keeps the loop busy while the tasks below pile up. Without it they could run as they are
  // posted, and the order would say nothing about priority.
  client.PostEvent([&] {
    running = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }, 2);
  ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
  client.PostEvent([&] { record("topic-1"); }, 2);
  // The text holds format specifiers on purpose: it must reach the log unchanged, which fails if
  // the message is ever used as a format string.
  client.PostEvent([&] { record("conn-1"); throw std::runtime_error("boom %s%n"); }, 1);
  // An int isn't a std::exception and carries no message, so it's logged as Unknown. The loop has
  // to survive both throws to reach topic-3.
  client.PostEvent([&] { record("topic-2"); throw 42; }, 2);
  client.PostEvent([&] { record("conn-2"); }, 1);
  client.PostEvent(nullptr, 1);  // an empty task is skipped
  client.PostEvent([&] { record("topic-3"); }, 2);
  release = true;
  // Flush queues its own task at the topic priority, behind topic-3, so its return means that the
  // recorded tasks have run.
  ASSERT_TRUE(Flush(client));
  std::lock_guard<std::mutex> l(mu);
  // The lower number goes first, and within one number the order of posting holds: both conn tasks
  // overtake topic-1, which was posted before them.
  EXPECT_EQ(ran, (std::vector<std::string>{"conn-1", "conn-2", "topic-1", "topic-2", "topic-3"}));
  EXPECT_EQ(logs.LevelOf("exception(boom %s%n)"), 3);
  EXPECT_EQ(logs.LevelOf("exception(Unknown)"), 3);
}

namespace {
std::atomic<size_t> g_lastLength{0};
std::atomic<int> g_lines{0};
void Measure(MQTTLogLevel, const std::string& line) {
  g_lastLength = line.size();
  // Counts only lines that still end in the x the test appends, so a line cut short is left out.
  if (!line.empty() && line.back() == 'x') ++g_lines;
}
}  // namespace

TEST(PirrelinkEventLoop, LinesAroundTheBufferArriveWholeAndLeaveNoMemory) {
  SetLog(&Measure);
  // With its terminator, a line of 2,047 characters just fills 2,048 bytes; 2,048 is the first
  // length that doesn't fit, and 4,000 is well beyond.
  for (size_t n : {2047u, 2048u, 4000u}) {
    SCOPED_TRACE(n);
    std::string text(n - 1, 'a');
    text += 'x';
    // Logged once before the first snapshot, so that one-time allocations fall outside the
    // measured span.
    pirrelink::Log(MQTT_LOG_WARNING, "%s", text.c_str());
    EXPECT_EQ(g_lastLength.load(), n);
    // Formatting into the heap buffer many times leaves nothing behind.
    struct mallinfo2 before = mallinfo2();
    for (int i = 0; i < 200; ++i) pirrelink::Log(MQTT_LOG_WARNING, "%s", text.c_str());
    struct mallinfo2 after = mallinfo2();
    // uordblks is the number of bytes malloc has handed out; equal values mean that the 200 calls
    // released what they took.
    EXPECT_EQ(after.uordblks, before.uordblks);
  }
  // Three lengths, each logged 1 + 200 times: 3 * 201 = 603.
  EXPECT_EQ(g_lines.load(), 603);
  SetLog(nullptr);
}

TEST(PirrelinkEventLoop, NothingIsFormattedWithoutACallback) {
  SetLog(nullptr);
  // The counter runs on across tests, so its change is compared and not its value.
  unsigned long before = pirrelink::FormattedLineCount();
  {
    Pirrelink client("quiet", true, 60, nullptr, nullptr, false, true);
    client.SubscribeMessage("files/a", 1, nullptr, nullptr);
    client.UnsubscribeMessage("files/b");
    // Port 0 takes the client through its connect path without a connection attempt.
    client.Connect(kBrokerHost, 0);
    client.Reconnect();
    client.Disconnect();
    client.UnInit();
  }
  EXPECT_EQ(pirrelink::FormattedLineCount(), before);
  LogCollector logs;
  { Pirrelink client("loud", true, 60, nullptr, nullptr, false, true); }
  // Shows that the counter does move once a callback is installed; otherwise the equality above
  // would prove nothing.
  EXPECT_GT(pirrelink::FormattedLineCount(), before);
  EXPECT_TRUE(logs.Has("Pirrelink - loud - destruct"));
}

// A whole connect road through tinyproxy and microsocks with user names and
// passwords: every line the library writes is collected, none holds a
// password (nor the proxy's basic credentials).
TEST(PirrelinkEventLoop, NoLineHoldsAPasswordThroughEitherProxy) {
  const std::string mqttPw = "mqtt-Secret-1", proxyPw = "proxy-Secret-2";
  tp::PushBroker broker;
  tp::PushBroker::Options o;
  o.users = {{"sync", mqttPw}};
  ASSERT_TRUE(StartSideCar(broker, o));
  tp::TinyProxy tinyproxy;
  tp::Socks5Proxy microsocks;
  ASSERT_TRUE(tinyproxy.Start("puser", proxyPw));
  ASSERT_TRUE(microsocks.Start("puser", proxyPw));
  for (bool http : {true, false}) {
    SCOPED_TRACE(http ? "http" : "socks5");
    LogCollector logs;
    RecordingMonitor monitor;
    auto client = std::make_unique<Pirrelink>("proxied", true, 60, nullptr, nullptr, false, true);
    client->SetMonitor(&monitor);
    client->SetUserAndPassword("sync", mqttPw.c_str());
    // A refused setting leaves the earlier one in force.
    ASSERT_TRUE(client->SetSockProxy("127.0.0.1", 1, "x", "y"));
    if (http) {
      EXPECT_FALSE(client->SetHttpProxy(nullptr, tinyproxy.Port(), "puser", proxyPw.c_str()));
      EXPECT_FALSE(client->SetHttpProxy("127.0.0.1", 0, "puser", proxyPw.c_str()));
      ASSERT_TRUE(client->SetHttpProxy("127.0.0.1", tinyproxy.Port(), "puser", proxyPw.c_str()));
    } else {
      // The extra 0x10000 leaves the low 16 bits alone, so the proxy is reached only if the port
      // is cut to 16 bits. A port of 1080 would be passed as 66616, and 66616 - 65536 is 1080
      // again.
      ASSERT_TRUE(client->SetSockProxy("127.0.0.1", microsocks.Port() + 0x10000, "puser", proxyPw.c_str()));
    }
    client->SubscribeMessage("files/a", 1, nullptr, nullptr);
    client->Connect(kBrokerHost, kBrokerPort);
    ASSERT_TRUE(WaitUntil([&] { return client->IsTopicSubscribed("files/a"); }));
    ASSERT_TRUE(broker.Publish("files/a", "hi", 1));
    ASSERT_TRUE(monitor.WaitFor([&] { return monitor.Messages().size() == 1; }));
    client->Disconnect();
    // Destroyed before the lines are copied, so that those of the destructor are searched too.
    client.reset();
    auto lines = logs.Lines();
    // A nearly empty log would pass the search below without proving anything.
    EXPECT_GT(lines.size(), 20u);
    for (auto& l : lines) {
      EXPECT_EQ(l.text.find(mqttPw), std::string::npos) << l.text;
      EXPECT_EQ(l.text.find(proxyPw), std::string::npos) << l.text;
      // The six bytes of "puser:" fill exactly eight base64 characters, so this prefix is the same
      // whatever password follows it.
      EXPECT_EQ(l.text.find("cHVzZXI6"), std::string::npos) << l.text;  // base64 of "puser:"
    }
  }
  // Cleared: the next attempt goes direct.
  RecordingMonitor monitor;
  Pirrelink client("direct", true, 60, nullptr, nullptr, false, true);
  client.SetMonitor(&monitor);
  client.SetUserAndPassword("sync", mqttPw.c_str());
  // If ClearProxyInfo left this in force, the attempt below would go to port 1 and not straight to
  // the broker.
  client.SetHttpProxy("127.0.0.1", 1, "", "");
  client.ClearProxyInfo();
  client.Connect(kBrokerHost, kBrokerPort);
  ASSERT_TRUE(monitor.WaitFor([&] { return monitor.Connects() == 1; }));
}

namespace {
std::atomic<int> g_inside{0};
std::atomic<int> g_maxInside{0};
std::atomic<int> g_calls{0};
// Counts itself in, records the highest number seen inside, yields to give the other thread a
// chance to enter, and counts itself out. Overlapping calls would raise the maximum to 2.
void LibHook(bool) {
  int now = ++g_inside;
  int seen = g_maxInside.load();
  // A failed exchange reloads seen, so the loop ends when the new maximum is stored or another
  // thread has stored one at least as high.
  while (now > seen && !g_maxInside.compare_exchange_weak(seen, now)) {
  }
  ++g_calls;
  std::this_thread::yield();
  --g_inside;
}
}  // namespace

// Two clients make and drop protocol objects at once; their lib_init and
// lib_cleanup calls never overlap.
TEST(PirrelinkEventLoop, TwoClientsNeverInitialiseAtOnce) {
  pirrelink::SetLibLockHookForTesting(&LibHook);
  {
    pirrelink::PirrelinkInternal a("one", true, 60, nullptr, nullptr, false);
    pirrelink::PirrelinkInternal b("two", true, 60, nullptr, nullptr, false);
    std::thread ta([&] {
      for (int i = 0; i < 50; ++i) {
        // Port 0 still makes a protocol object but no network connection, so the rounds consist
        // mainly of the calls under test.
        a.Connect(kBrokerHost, 0);
        a.Disconnect();
      }
    });
    for (int i = 0; i < 50; ++i) {
      b.Connect(kBrokerHost, 0);
      b.Disconnect();
    }
    ta.join();
    ASSERT_TRUE(Flush(a));
    ASSERT_TRUE(Flush(b));
  }
  // The inner scope has destroyed both clients by now, so no call of theirs can be missed by the
  // counts below.
  pirrelink::SetLibLockHookForTesting(nullptr);
  // Two clients, 50 rounds each, with one init and one cleanup per round: 2 * 50 * 2 = 200.
  EXPECT_EQ(g_calls.load(), 200);
  EXPECT_EQ(g_maxInside.load(), 1);
}

// A monitor that calls back into its client from every notification.
TEST(PirrelinkEventLoop, MonitorCallsBackIntoItsClient) {
  tp::PushBroker broker;
  ASSERT_TRUE(StartSideCar(broker));
  RecordingMonitor monitor;
  auto client = std::make_unique<Pirrelink>("reentrant", true, 60, nullptr, nullptr, false, true);
  monitor.onConnected = [&] {
    client->SubscribeMessage("files/late", 1, nullptr, nullptr);
    client->SetPingStatus(0);
    EXPECT_TRUE(client->IsConnected());
  };
  // Runs on the client's event loop, so neither call may wait for another task of that loop; it
  // would wait for itself.
  monitor.onMessage = [&](const std::string&, const std::string&) {
    client->UnsubscribeMessage("files/late");
    client->Disconnect();
  };
  client->SetMonitor(&monitor);
  client->Connect(kBrokerHost, kBrokerPort);
  ASSERT_TRUE(WaitUntil([&] { return client->IsTopicSubscribed("files/late"); }));
  ASSERT_TRUE(broker.Publish("files/late", "x", 1));
  ASSERT_TRUE(WaitUntil([&] { return !client->IsConnected(); }));
  // The unsubscribe was requested before the disconnect in the same hook, so its packet has to
  // leave while the link is still up.
  EXPECT_EQ(EventsOfKind(broker, "reentrant", "unsubscribe").size(), 1u);
}

TEST(PirrelinkEventLoop, TheLibraryExportsOnlyItsInterface) {
  std::string path = (plat::testing::DistDir() / "Pirrelink.dll").string();
  // -D reads the dynamic symbols, -C demangles them, and --defined-only drops those the library
  // merely imports.
  std::string cmd = "nm -D -C --defined-only '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  std::vector<std::string> names;
  while (fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    // Finds the second space, since a line reads address, type, name, and a demangled name may
    // hold spaces itself. The 2 taken off covers that space and the newline: for "1f T f()" plus
    // newline, 9 - 4 - 2 = 3 characters, "f()".
    auto space = line.find(' ', line.find(' ') + 1);
    names.push_back(line.substr(space + 1, line.size() - space - 2));
  }
  // A failing nm, for instance when the library isn't there, is caught here and not mistaken for a
  // short list.
  ASSERT_EQ(pclose(p), 0);
  ASSERT_FALSE(names.empty());
  bool connect = false;
  for (auto& n : names) {
    // rfind with position 0 tests for a prefix. The " for " searches admit names such as "vtable
    // for Pirrelink", which don't begin with the class.
    bool ours = n.rfind("Pirrelink::", 0) == 0 || n.rfind("IMQTTMonitor::", 0) == 0 ||
                n.rfind("MqttConnConfig::", 0) == 0 || n.rfind("SetLog(", 0) == 0 ||
                n.find(" for Pirrelink") != std::string::npos || n.find(" for IMQTTMonitor") != std::string::npos;
    EXPECT_TRUE(ours) << n;
    connect = connect || n == "Pirrelink::Connect(char const*, int)";
  }
  EXPECT_TRUE(connect);
}

TEST(PirrelinkEventLoop, ConfigRecordCopiesAndMoves) {
  MqttConnConfig a;
  EXPECT_EQ(a.port, 0);
  EXPECT_EQ(a.proxyPort, 0);
  a.clientId = "id";
  a.password = "pw";
  a.SetProxy("http", "proxy", 8080, "u", "p");
  // Copied before the move below empties the strings of a, so b keeps the full record for the
  // ClearProxy checks.
  MqttConnConfig b(a);
  EXPECT_EQ(b.proxyType, "http");
  EXPECT_EQ(b.proxyPort, 8080);
  MqttConnConfig c(std::move(a));
  EXPECT_EQ(c.password, "pw");
  EXPECT_TRUE(a.password.empty());
  EXPECT_TRUE(a.proxyHost.empty());
  EXPECT_EQ(a.proxyPort, 8080);  // ports are copied
  b.ClearProxy();
  EXPECT_TRUE(b.proxyType.empty());
  EXPECT_TRUE(b.proxyPassword.empty());
  EXPECT_EQ(b.proxyPort, 0);
  // Clearing the proxy leaves the other settings alone.
  EXPECT_EQ(b.clientId, "id");
}
