// The connection policy against the side-car over TLS and the scripted
// broker: accepted connections, refusals answered by one own retry, a lost
// link, a silent broker, a slow CONNACK, proxies, superseded notices and the
// client's stop.
#include <memory>

#include "PirrelinkInternal.h"
#include "pirrelink_test_support.h"
#include "plat/time.h"

using namespace pltest;
namespace tp = qbx::testpeers;
namespace wire = qbx::testpeers::wire;

namespace {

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
  std::vector<std::string> topicPayloads, subscribedNames;
  std::mutex mu;
  client->SubscribeMessage("files/changed", 1,
                           [&](const std::string& p) { std::lock_guard<std::mutex> l(mu); topicPayloads.push_back(p); },
                           [&](const std::string& t) { std::lock_guard<std::mutex> l(mu); subscribedNames.push_back(t); });
  client->Connect(kBrokerHost, kBrokerPort);
  ASSERT_TRUE(monitor.WaitFor([&] { return monitor.Connects() == 1; }));
  EXPECT_TRUE(client->IsConnected());
  ASSERT_TRUE(WaitUntil([&] { return client->IsTopicSubscribed("files/changed"); }));
  EXPECT_FALSE(client->IsTopicSubscribed("files/+"));
  EXPECT_FALSE(client->IsTopicSubscribed("files/changed "));

  auto connects = EventsOfKind(broker, "policy-client", "connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].keepalive, 60);
  EXPECT_EQ(connects[0].protocolId, "MQIsdp");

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
  EXPECT_TRUE(monitor.Disconnects().empty());
  client.reset();
  EXPECT_TRUE(logs.Has("Pirrelink - policy-client - destruct"));
}
