// The connection policy against the side-car over TLS and the scripted
// broker: accepted connections, refusals answered by one own retry, a lost
// link, a silent broker, a slow CONNACK, proxies, superseded notices and the
// client's stop.
#include <memory>

#include "PirrelinkInternal.h"
#include "pirrelink_test_support.h"
#include "plat/time.h"
#include "plat/time_testing.h"

using namespace pltest;
namespace tp = qbx::testpeers;
namespace wire = qbx::testpeers::wire;

namespace {

// The monitor is passed by address, so callers declare it before the client, which is then
// destroyed first.
std::unique_ptr<Pirrelink> NewClient(RecordingMonitor& monitor, const char* id = "policy-client") {
  auto client = std::make_unique<Pirrelink>(id, true, 60, nullptr, nullptr, false, true);
  client->SetMonitor(&monitor);
  return client;
}

}  // namespace

TEST(PirrelinkConnection, AcceptedSubscribesAndDeliversThroughTheSideCar) {
  LogCollector logs;
  tp::PushBroker broker;
  ASSERT_TRUE(StartSideCar(broker)) << "run scripts/setup";
  RecordingMonitor monitor;
  auto client = NewClient(monitor);
  // Filled by the topic's callbacks while the test thread polls them, hence the mutex around each
  // access.
  std::vector<std::string> topicPayloads, subscribedNames;
  std::mutex mu;
  // Asked for before any connection exists, so the topic has to wait; the log check further down
  // sees it leave WaitSubscribe once the broker has accepted.
  client->SubscribeMessage("files/changed", 1,
                           [&](const std::string& p) { std::lock_guard<std::mutex> l(mu); topicPayloads.push_back(p); },
                           [&](const std::string& t) { std::lock_guard<std::mutex> l(mu); subscribedNames.push_back(t); });
  client->Connect(kBrokerHost, kBrokerPort);
  ASSERT_TRUE(monitor.WaitFor([&] { return monitor.Connects() == 1; }));
  EXPECT_TRUE(client->IsConnected());
  ASSERT_TRUE(WaitUntil([&] { return client->IsTopicSubscribed("files/changed"); }));
  // The lookup goes by the exact name: neither a wildcard that would match the topic nor a
  // trailing space counts.
  EXPECT_FALSE(client->IsTopicSubscribed("files/+"));
  EXPECT_FALSE(client->IsTopicSubscribed("files/changed "));

  auto connects = EventsOfKind(broker, "policy-client", "connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].keepalive, 60);
  EXPECT_EQ(connects[0].protocolId, "MQIsdp");

  // The length is given because building from the bare literal would stop at the zero byte. All
  // three bytes must arrive, so no step on the way may treat the payload as a C string.
  std::string payload("a\0b", 3);
  ASSERT_TRUE(broker.Publish("files/changed", payload, 1));
  ASSERT_TRUE(monitor.WaitFor([&] { return monitor.Messages().size() == 1; }));
  EXPECT_EQ(monitor.Messages()[0], std::make_pair(std::string("files/changed"), payload));
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard<std::mutex> l(mu); return topicPayloads.size() == 1; }));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(topicPayloads[0], payload);
    EXPECT_EQ(subscribedNames, std::vector<std::string>{"files/changed"});
  }
  // LevelOf gives -1 when nothing matches, so each of these checks proves the line's presence as
  // well as its level.
  EXPECT_EQ(logs.LevelOf("connect to mqtt server broker.quenbox.test : 443"), 1);
  EXPECT_EQ(logs.LevelOf("Pirrelink - on connected(rc = 0)"), 2);
  EXPECT_EQ(logs.LevelOf("Pirrelink - server is reachable, mqtt_loop started and wait for connect notification"), 2);
  EXPECT_EQ(logs.LevelOf("Topic files/changed state WaitSubscribe -> Subscribing"), 3);

  client->Disconnect();
  ASSERT_TRUE(broker.WaitForEvents([](const std::vector<tp::BrokerEvent>& ev) {
    for (auto& e : ev)
      if (e.cmd == "disconnect") return true;
    return false;
  }));
  ASSERT_TRUE(WaitUntil([&] { return !client->IsConnected(); }));
  // A disconnect that the host asked for isn't reported to the monitor.
  EXPECT_TRUE(monitor.Disconnects().empty());
  client.reset();
  EXPECT_TRUE(logs.Has("Pirrelink - policy-client - destruct"));
}

namespace {

size_t CountKind(tp::PushBroker& broker, const std::string& client, const std::string& cmd) {
  return EventsOfKind(broker, client, cmd).size();
}

}  // namespace

// The refusals and the alternation of the policy: the first fatal code is
// answered by one own attempt with a new protocol object, the second reaches
// the monitor once, and no attempt follows.
TEST(PirrelinkConnection, RefusalsAnsweredByOneRetryThenTheMonitor) {
  // The code is what the monitor receives: 100 plus the return code of the CONNACK. For the first
  // row the broker answers 4, the monitor gets 104, and the "Impossible to connect" line shows 104
  // - 100 = 4.
  struct Row {
    const char* name;
    const char* user;
    const char* password;
    int code;
  };
  const Row rows[] = {
      {"bad user name or password", "sync", "wrong", 104},
      {"not authorised", "banned", "pw", 105},
  };
  tp::PushBroker broker;
  tp::PushBroker::Options o;
  o.users = {{"sync", "right"}, {"banned", "pw"}};
  // This user's password is correct, but the name is on the refused list, which is what separates
  // 105 from 104.
  o.refusedUsers = {"banned"};
  ASSERT_TRUE(StartSideCar(broker, o));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCollector logs;
    RecordingMonitor monitor;
    // Both rows share one broker, so each needs its own client id (refused-104, refused-105) to
    // keep their CONNECT counts apart.
    std::string id = std::string("refused-") + std::to_string(row.code);
    pirrelink::PirrelinkInternal client(id.c_str(), true, 60, row.user, row.password, false);
    client.SetMonitor(&monitor);
    client.Connect(kBrokerHost, kBrokerPort);
    ASSERT_TRUE(monitor.WaitFor([&] { return !monitor.Disconnects().empty(); }));
    // Drains the loop after the first notice, so that a second notice already queued by then would
    // show up in the checks below.
    ASSERT_TRUE(Flush(client));
    EXPECT_EQ(monitor.Disconnects(), std::vector<int>{row.code});
    EXPECT_EQ(monitor.Connects(), 0);
    EXPECT_EQ(client.State(), pirrelink::kDisconnected);
    EXPECT_EQ(client.CurrentObject(), 0u);
    // One CONNECT for the host's call and one for the policy's retry; a third would mean that the
    // second refusal was answered as well.
    EXPECT_EQ(CountKind(broker, id, "connect"), 2u);
    EXPECT_EQ(logs.Count("reconnect to mqtt server"), 1u);
    EXPECT_EQ(logs.LevelOf("Pirrelink - disconnected(rc = " + std::to_string(row.code) + "-"), 3);
    EXPECT_EQ(logs.LevelOf(">> Pirrelink - Impossible to connect with server(" + std::to_string(row.code - 100) + ")"), 1);
    EXPECT_TRUE(logs.Has("MQTT state Disconnected"));
    // The host's own attempt starts the alternation again.
    ASSERT_TRUE(client.Reconnect());
    ASSERT_TRUE(monitor.WaitFor([&] { return monitor.Disconnects().size() == 2; }));
    // Reconnect is again refused, retried once and refused, so the total is 2 + 2 = 4 when the
    // second notice arrives.
    EXPECT_EQ(CountKind(broker, id, "connect"), 4u);
  }
}

TEST(PirrelinkConnection, UserAndPasswordGoToTheBroker) {
  tp::PushBroker broker;
  tp::PushBroker::Options o;
  o.users = {{"sync", "right"}};
  ASSERT_TRUE(StartSideCar(broker, o));
  RecordingMonitor monitor;
  auto client = NewClient(monitor, "with-user");
  client->SetUserAndPassword("sync", "right");
  client->Connect(kBrokerHost, kBrokerPort);
  ASSERT_TRUE(monitor.WaitFor([&] { return monitor.Connects() == 1; }));
  auto connects = EventsOfKind(broker, "with-user", "connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].username.value_or(""), "sync");
  // Only the password's presence is compared here; that its value arrived intact follows from the
  // broker having accepted the login.
  EXPECT_TRUE(connects[0].hasPassword);
}

// A dropped link: 7 reaches the monitor at once and the client still counts
// as connected; over TLS the loop then ends with 19, the policy connects a
// new protocol object, and every topic is subscribed anew.
TEST(PirrelinkConnection, DroppedConnectionResubscribesEveryTopic) {
  LogCollector logs;
  tp::PushBroker broker;
  ASSERT_TRUE(StartSideCar(broker));
  RecordingMonitor monitor;
  auto client = NewClient(monitor, "dropped");
  client->SubscribeMessage("files/a", 1, nullptr, nullptr);
  client->SubscribeMessage("files/b", 1, nullptr, nullptr);
  client->Connect(kBrokerHost, kBrokerPort);
  ASSERT_TRUE(WaitUntil([&] { return client->IsTopicSubscribed("files/a") && client->IsTopicSubscribed("files/b"); }));
  // Sampled inside the hook, because the policy may already have moved on by the time the test
  // thread could look. Atomic, since the two threads share it.
  std::atomic<bool> connectedOnLoss{false};
  monitor.onDisconnected = [&](int code) {
    if (code == 7) connectedOnLoss = client->IsConnected();
  };
  ASSERT_TRUE(broker.Drop("dropped"));
  // The second connect is the replacement being accepted. It takes the end of the old loop and a
  // new TLS connection, hence twice the usual limit.
  ASSERT_TRUE(monitor.WaitFor([&] { return monitor.Connects() == 2; }, 20000));
  std::vector<int> codes = monitor.Disconnects();
  ASSERT_FALSE(codes.empty());
  // Just the 7: the 19 that ends the old loop leads to the new attempt instead of a second notice.
  EXPECT_EQ(codes, std::vector<int>{7});
  EXPECT_TRUE(connectedOnLoss.load());
  ASSERT_TRUE(WaitUntil([&] { return client->IsTopicSubscribed("files/a") && client->IsTopicSubscribed("files/b"); }));
  auto subs = EventsOfKind(broker, "dropped", "subscribe");
  // One SUBSCRIBE packet per connection, so both topics travel together, and the second packet has
  // to repeat the first one's list.
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[1].topics, subs[0].topics);
  EXPECT_TRUE(logs.Has("on disconnect to mqtt server(7)"));
  EXPECT_TRUE(logs.Has("Pirrelink - disconnected(rc = 7-"));
}

// A broker that accepts and then stays silent: the PINGREQ that follows the
// CONNACK goes unanswered for a keep-alive period, the library ends the link
// with 1, and the policy makes its own attempt with a new protocol object
// (the clock is moved by hand; a SUBSCRIBE wakes the network thread). The
// clock moves once, after the PINGREQ was written and before the link ends:
// a later move would land in the connect phase of the policy's attempt and
// end that one by its own keep-alive check.
TEST(PirrelinkConnection, SilentBrokerEndsByKeepAliveThenOwnRetry) {
  // Declared first so that it's destroyed last, after the client and broker that run under it.
  plat::ManualClock clock(plat::NowFileTime(), plat::TickCount64());  // certificates stay valid
  LogCollector logs;
  tp::ScriptedBroker broker;
  ASSERT_TRUE(StartScripted(broker));
  RecordingMonitor monitor;
  pirrelink::PirrelinkInternal client("silent", true, 60, nullptr, nullptr, false);
  client.SetMonitor(&monitor);
  client.Connect(kBrokerHost, kBrokerPort);
  tp::ScriptedBroker::Packet connect;
  ASSERT_TRUE(broker.AcceptAndConnack(0, &connect));
  ASSERT_TRUE(monitor.WaitFor([&] { return monitor.Connects() == 1; }));
  // CurrentObject identifies the protocol object in use, with 0 for none; this value is kept to
  // prove the replacement later.
  uint64_t first = client.CurrentObject();
  tp::ScriptedBroker::Packet p;
  // 0xC0 is the first byte of a PINGREQ in MQTT, as 0x10 below is that of a CONNECT.
  ASSERT_TRUE(broker.ReadUntil(0xC0, &p));  // the PINGREQ after CONNACK, never answered
  // The keep-alive is 60 seconds, so 61,000 ms puts the unanswered ping one second past it.
  clock.AdvanceMs(61000);
  client.SubscribeMessage("wake", 1, nullptr, nullptr);
  // The hyphen ends the number: without it the search would also accept a line for code 19.
  ASSERT_TRUE(logs.WaitFor("Pirrelink - disconnected(rc = 1-"));
  ASSERT_TRUE(broker.Accept(10000));  // the policy's own attempt
  // Once the new CONNECT has been read the replacement is sure to exist, so the object comparisons
  // below don't race with the policy.
  ASSERT_TRUE(broker.ReadUntil(0x10, &p));
  // Code 1 was answered by the client's own attempt, so at this point the monitor has heard
  // nothing of the loss.
  EXPECT_TRUE(monitor.Disconnects().empty());
  EXPECT_TRUE(logs.Has("Pirrelink - disconnected(rc = 1-"));
  EXPECT_NE(client.CurrentObject(), first);
  EXPECT_NE(client.CurrentObject(), 0u);
  ASSERT_TRUE(broker.Send(wire::Connack(0)));
  ASSERT_TRUE(monitor.WaitFor([&] { return monitor.Connects() == 2; }));
  EXPECT_TRUE(client.IsConnected());
}

// The slow-CONNACK line comes at 4 seconds between the connect-phase line
// and the CONNACK, not at 3.
TEST(PirrelinkConnection, SlowConnackLineAtFourSeconds) {
  // Stands on both sides of the limit: 3,000 ms must stay quiet and 4,000 ms must log, so a
  // comparison that left out 4 itself would fail too.
  for (int seconds : {3, 4}) {
    SCOPED_TRACE(seconds);
    plat::ManualClock clock(plat::NowFileTime(), plat::TickCount64());  // certificates stay valid
    LogCollector logs;
    tp::ScriptedBroker broker;
    ASSERT_TRUE(StartScripted(broker));
    RecordingMonitor monitor;
    pirrelink::PirrelinkInternal client("slow", true, 60, nullptr, nullptr, false);
    client.SetMonitor(&monitor);
    client.Connect(kBrokerHost, kBrokerPort);
    tp::ScriptedBroker::Packet connect;
    ASSERT_TRUE(broker.Accept());
    ASSERT_TRUE(broker.ReadUntil(0x10, &connect));
    // Moved only after the CONNECT was read and before the CONNACK is sent, so the whole step
    // falls into the interval being measured. Moving it earlier could shift the start of that
    // interval as well.
    clock.AdvanceMs(seconds * 1000);
    ASSERT_TRUE(broker.Send(wire::Connack(0)));
    ASSERT_TRUE(monitor.WaitFor([&] { return monitor.Connects() == 1; }));
    // The monitor may be told before the connect task has finished; draining the loop makes the
    // missing line at 3 seconds a real result and not just an early look.
    ASSERT_TRUE(Flush(client));
    EXPECT_EQ(logs.Has("MQTT Conn ts = "), seconds == 4);
    if (seconds == 4) {
      EXPECT_EQ(logs.LevelOf("MQTT Conn ts = "), 2);
      EXPECT_TRUE(logs.Has(",Cost 4 seconds"));
    }
  }
}

// Notices of a protocol object that was replaced change nothing.
TEST(PirrelinkConnection, NoticesOfSupersededObjectsAreIgnored) {
  LogCollector logs;
  tp::PushBroker broker;
  ASSERT_TRUE(StartSideCar(broker));
  RecordingMonitor monitor;
  pirrelink::PirrelinkInternal client("superseded", true, 60, nullptr, nullptr, false);
  client.SetMonitor(&monitor);
  client.Connect(kBrokerHost, kBrokerPort);
  ASSERT_TRUE(monitor.WaitFor([&] { return monitor.Connects() == 1; }));
  uint64_t old = client.CurrentObject();
  // Disconnect drops the first object and Connect makes another, which leaves the number in old
  // without a current owner.
  client.Disconnect();
  client.Connect(kBrokerHost, kBrokerPort);
  ASSERT_TRUE(monitor.WaitFor([&] { return monitor.Connects() == 2; }));
  ASSERT_NE(client.CurrentObject(), old);
  // The end of the first object may already have logged this line, so the check below looks at the
  // increase and not at the total.
  size_t before = logs.Count("Pirrelink::OnDisConnect Ignore because it's last connection");
  client.PostDisconnectNotice(19, old);
  // 0 names no object, so while a connection is up it is as stale as the old number.
  client.PostDisconnectNotice(7, 0);
  client.PostConnectNotice(0, old);
  ASSERT_TRUE(Flush(client));
  // Two of the three notices are disconnects, hence + 2; the connect notice has a line of its own,
  // checked next.
  EXPECT_EQ(logs.Count("Pirrelink::OnDisConnect Ignore because it's last connection"), before + 2);
  EXPECT_EQ(logs.LevelOf("Pirrelink::OnConnectMqtt Ignore because it's last connection"), 1);
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(monitor.Connects(), 2);
  EXPECT_TRUE(monitor.Disconnects().empty());
}

TEST(PirrelinkConnection, TwoConnectsInARowMakeOneObject) {
  LogCollector logs;
  tp::PushBroker broker;
  ASSERT_TRUE(StartSideCar(broker));
  RecordingMonitor monitor;
  pirrelink::PirrelinkInternal client("twice", true, 60, nullptr, nullptr, false);
  client.SetMonitor(&monitor);
  client.Connect(kBrokerHost, kBrokerPort);
  // The second call finds the state already at Connecting, logs that and makes no new object, so a
  // single CONNECT leaves the client.
  client.Connect(kBrokerHost, kBrokerPort);
  ASSERT_TRUE(monitor.WaitFor([&] { return monitor.Connects() == 1; }));
  // Makes sure the second Connect has been handled before anything is counted; otherwise a late
  // extra attempt could be missed.
  ASSERT_TRUE(Flush(client));
  EXPECT_EQ(logs.LevelOf("Pirrelink::_DoConnect current status is Connecting"), 3);
  EXPECT_EQ(CountKind(broker, "twice", "connect"), 1u);
  EXPECT_EQ(logs.Count("Pirrelink - server is reachable"), 1u);
}

TEST(PirrelinkConnection, PortZeroStartsNothingUntilDisconnect) {
  // 65536 has zero in its low 16 bits, so both rows are expected to act as port 0.
  for (int port : {0, 65536}) {
    SCOPED_TRACE(port);
    LogCollector logs;
    RecordingMonitor monitor;
    pirrelink::PirrelinkInternal client("port-zero", true, 60, nullptr, nullptr, false);
    client.SetMonitor(&monitor);
    client.Connect(kBrokerHost, port);
    ASSERT_TRUE(Flush(client));
    // The client stays at Connecting although nothing was sent, and the monitor hears of no
    // failure; the Disconnect below is what brings it back.
    EXPECT_EQ(client.State(), pirrelink::kConnecting);
    EXPECT_FALSE(logs.Has("sending CONNECT"));
    // The parenthesis matters: the line that announces a Connect call has a space after "server"
    // and isn't the one ruled out here.
    EXPECT_FALSE(logs.Has("connect to mqtt server("));
    client.Disconnect();
    ASSERT_TRUE(Flush(client));
    EXPECT_EQ(client.State(), pirrelink::kDisconnected);
    EXPECT_EQ(client.CurrentObject(), 0u);
    EXPECT_TRUE(monitor.Disconnects().empty());
    EXPECT_EQ(monitor.Connects(), 0);
  }
}

// Stopping with tasks queued: a running task finishes, queued ones never
// run, and the stopped client is inert.
TEST(PirrelinkConnection, UnInitAndDestructionWithTasksQueued) {
  LogCollector logs;
  for (bool viaUnInit : {true, false}) {
    SCOPED_TRACE(viaUnInit ? "UnInit" : "destructor");
    // One collector serves both passes, and the first pass's stop lines would otherwise satisfy
    // the second pass's wait at once.
    logs.Clear();
    auto client = std::make_unique<pirrelink::PirrelinkInternal>("stopping", true, 60, nullptr, nullptr, false);
    RecordingMonitor monitor;
    client->SetMonitor(&monitor);
    std::atomic<bool> release{false}, running{false}, ranAfter{false};
    // Occupies the loop until released, so that the tasks posted next are certain to be still
    // queued when the stop begins.
    client->PostEvent([&] {
      running = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }, pirrelink::kPriorityTopic);
    ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
    // Connection priority puts this at the head of the queue, the likeliest task to slip through
    // if the loop took one more before stopping.
    client->PostEvent([&] { ranAfter = true; }, pirrelink::kPriorityConnection);
    client->Connect(kBrokerHost, 1);
    // Stopping waits for the running task, which in turn waits for release. Done on the test
    // thread, it would block before release could be set.
    std::thread stopper([&] {
      if (viaUnInit)
        client->UnInit();
      else
        client.reset();
    });
    // Releasing before the stop has begun would let the loop go on to the queued tasks, and
    // ranAfter would become true.
    ASSERT_TRUE(logs.WaitFor("MQTTEventLoop::Stop enter"));
    release = true;
    stopper.join();
    EXPECT_FALSE(ranAfter.load());
    EXPECT_TRUE(logs.Has("MQTTEventLoop::Stopp Leave"));
    EXPECT_FALSE(logs.Has("Pirrelink - server is reachable"));
    if (viaUnInit) {
      EXPECT_TRUE(logs.Has("Disconnect to mqtt server."));
      EXPECT_FALSE(client->Reconnect());
      EXPECT_FALSE(client->UnsubscribeMessage("files/a"));
      // Still returns true on a stopped client, unlike the calls around it, so the result doesn't
      // tell that a subscription will ever be sent.
      EXPECT_TRUE(client->SubscribeMessage("files/a", 1, nullptr, nullptr));
      EXPECT_FALSE(client->PostEvent([] {}, pirrelink::kPriorityTopic));
      client->UnInit();  // a second call does nothing
      logs.Clear();
      client->Connect(kBrokerHost, kBrokerPort);
      // The loop has ended, so this line has to come from the Connect call itself; it is there on
      // return, without a wait.
      EXPECT_TRUE(logs.Has("connect to mqtt server broker.quenbox.test : 443"));
      client.reset();
      EXPECT_TRUE(logs.Has("Pirrelink - stopping - destruct"));
      // UnInit has already stopped the loop, and the destructor must not stop it a second time.
      EXPECT_FALSE(logs.Has("MQTTEventLoop::Stop enter"));
    }
    EXPECT_TRUE(monitor.Disconnects().empty());
  }
}
