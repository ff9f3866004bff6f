// Topics on the wire: batches of 10 paced by SUBACK in map order, the
// disconnect's UNSUBSCRIBE packets before DISCONNECT, a refused topic, a
// withheld SUBACK, a SUBACK with an unknown packet id, and messages routed
// to the monitor first.
#include <algorithm>
#include <set>

#include "PirrelinkInternal.h"
#include "pirrelink_test_support.h"

using namespace pltest;
namespace tp = qbx::testpeers;
namespace wire = qbx::testpeers::wire;

namespace {

std::vector<std::string> Names(const tp::BrokerEvent& e) {
  std::vector<std::string> out;
  for (auto& t : e.topics) out.push_back(t.first);
  return out;
}

std::vector<std::string> TwentyFive() {
  std::vector<std::string> names;
  for (int i = 0; i < 25; ++i) names.push_back((i % 4 == 0 ? "w" : "files/") + std::to_string(200 - i * 7));
  return names;
}

}  // namespace

TEST(PirrelinkTopics, TwentyFiveTopicsInBatchesThenUnsubscribedBeforeDisconnect) {
  LogCollector logs;
  tp::PushBroker broker;
  ASSERT_TRUE(StartSideCar(broker));
  RecordingMonitor monitor;
  auto client = std::make_unique<Pirrelink>("batches", true, 60, nullptr, nullptr, false, true);
  client->SetMonitor(&monitor);
  auto names = TwentyFive();
  for (auto& n : names) client->SubscribeMessage(n, 1, nullptr, nullptr);
  std::sort(names.begin(), names.end(), pirrelink::LessTopicName());
  client->Connect(kBrokerHost, kBrokerPort);
  ASSERT_TRUE(WaitUntil([&] {
    return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return client->IsTopicSubscribed(n); });
  }));
  auto subs = EventsOfKind(broker, "batches", "subscribe");
  ASSERT_EQ(subs.size(), 3u);
  std::vector<std::string> sent;
  for (auto& s : subs) {
    auto n = Names(s);
    sent.insert(sent.end(), n.begin(), n.end());
    for (auto& t : s.topics) EXPECT_EQ(t.second, 1);
  }
  EXPECT_EQ(subs[0].topics.size(), 10u);
  EXPECT_EQ(subs[1].topics.size(), 10u);
  EXPECT_EQ(subs[2].topics.size(), 5u);
  EXPECT_EQ(sent, names);
  EXPECT_NE(subs[0].messageId, subs[1].messageId);

  client->Disconnect();
  ASSERT_TRUE(broker.WaitForEvents([](const std::vector<tp::BrokerEvent>& ev) {
    return std::any_of(ev.begin(), ev.end(), [](const tp::BrokerEvent& e) { return e.cmd == "disconnect"; });
  }));
  std::vector<std::string> order;
  std::vector<size_t> sizes;
  for (auto& e : broker.EventsOf("batches")) {
    if (e.cmd == "unsubscribe") sizes.push_back(e.topics.size());
    if (e.cmd == "unsubscribe" || e.cmd == "disconnect") order.push_back(e.cmd);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
  EXPECT_EQ(order, (std::vector<std::string>{"unsubscribe", "unsubscribe", "unsubscribe", "disconnect"}));
  EXPECT_TRUE(monitor.Disconnects().empty());
  EXPECT_TRUE(logs.Has("topic [" + names[0] + "] state is WaitSubscribe, should unscribe before Disconnect."));
  ASSERT_TRUE(WaitUntil([&] { return !client->IsConnected(); }));
  EXPECT_FALSE(client->IsTopicSubscribed(names[0]));

  // Still registered: subscribed again on the next connection.
  client->Connect(kBrokerHost, kBrokerPort);
  ASSERT_TRUE(WaitUntil([&] {
    return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return client->IsTopicSubscribed(n); });
  }));
  EXPECT_EQ(EventsOfKind(broker, "batches", "subscribe").size(), 6u);
}

TEST(PirrelinkTopics, RefusedTopicIsNotSubscribedAndGoesOutAgainAfterTheNextConnection) {
  LogCollector logs;
  tp::PushBroker broker;
  ASSERT_TRUE(StartSideCar(broker));
  ASSERT_TRUE(broker.RefuseTopics({"files/denied"}));
  RecordingMonitor monitor;
  auto client = std::make_unique<Pirrelink>("refusing", true, 60, nullptr, nullptr, false, true);
  client->SetMonitor(&monitor);
  std::atomic<int> subscribedCalls{0};
  for (const char* n : {"files/a", "files/denied", "files/z"})
    client->SubscribeMessage(n, 1, nullptr, [&](const std::string&) { ++subscribedCalls; });
  client->Connect(kBrokerHost, kBrokerPort);
  ASSERT_TRUE(WaitUntil([&] { return client->IsTopicSubscribed("files/a") && client->IsTopicSubscribed("files/z"); }));
  ASSERT_TRUE(logs.WaitFor("MqttTopicList::Subscribed topic 'files/denied' refused by the broker"));
  EXPECT_FALSE(client->IsTopicSubscribed("files/denied"));
  EXPECT_EQ(subscribedCalls.load(), 2);
  EXPECT_EQ(EventsOfKind(broker, "refusing", "subscribe").size(), 1u);  // not sent again in a loop
  ASSERT_TRUE(broker.Drop("refusing"));
  ASSERT_TRUE(monitor.WaitFor([&] { return monitor.Connects() == 2; }, 20000));
  ASSERT_TRUE(WaitUntil([&] { return EventsOfKind(broker, "refusing", "subscribe").size() == 2; }));
  auto again = EventsOfKind(broker, "refusing", "subscribe")[1];
  EXPECT_EQ(Names(again), (std::vector<std::string>{"files/a", "files/denied", "files/z"}));
}

// A topic the protocol library cannot send (a bad filter, QoS 3) in a batch:
// every other topic of that batch and of the next ones is subscribed, the
// bad ones are logged, and the same happens after the next connection.
TEST(PirrelinkTopics, OneBadTopicInABatchLeavesTheOthersSubscribed) {
  LogCollector logs;
  tp::PushBroker broker;
  ASSERT_TRUE(StartSideCar(broker));
  RecordingMonitor monitor;
  auto client = std::make_unique<Pirrelink>("badtopic", true, 60, nullptr, nullptr, false, true);
  client->SetMonitor(&monitor);
  std::vector<std::string> good;
  for (int i = 0; i < 14; ++i) good.push_back("files/" + std::to_string(10 + i));
  for (auto& n : good) client->SubscribeMessage(n, 1, nullptr, nullptr);
  client->SubscribeMessage("files/11/#/x", 1, nullptr, nullptr);  // among the first ten in map order
  client->SubscribeMessage("files/12b", 3, nullptr, nullptr);
  auto allGood = [&] {
    return std::all_of(good.begin(), good.end(), [&](const std::string& n) { return client->IsTopicSubscribed(n); });
  };
  auto sentToBroker = [&] {
    std::set<std::string> sent;
    for (auto& e : EventsOfKind(broker, "badtopic", "subscribe"))
      for (auto& t : e.topics) sent.insert(t.first);
    return sent;
  };
  client->Connect(kBrokerHost, kBrokerPort);
  ASSERT_TRUE(WaitUntil(allGood));
  EXPECT_EQ(sentToBroker(), std::set<std::string>(good.begin(), good.end()));
  EXPECT_EQ(logs.Count("topic 'files/11/#/x' (QoS 1) refused: not a valid subscription"), 1u);
  EXPECT_EQ(logs.Count("topic 'files/12b' (QoS 3) refused: not a valid subscription"), 1u);
  EXPECT_FALSE(client->IsTopicSubscribed("files/12b"));

  // After the next connection: the same again.
  const size_t before = EventsOfKind(broker, "badtopic", "subscribe").size();
  ASSERT_TRUE(broker.Drop("badtopic"));
  ASSERT_TRUE(monitor.WaitFor([&] { return monitor.Connects() == 2; }, 20000));
  ASSERT_TRUE(WaitUntil([&] { return EventsOfKind(broker, "badtopic", "subscribe").size() == 2 * before; }));
  ASSERT_TRUE(WaitUntil(allGood));
  EXPECT_EQ(logs.Count("topic 'files/11/#/x' (QoS 1) refused: not a valid subscription"), 2u);
  EXPECT_EQ(logs.Count("topic 'files/12b' (QoS 3) refused: not a valid subscription"), 2u);
}

// The scripted broker withholds the first SUBACK: the next batch waits, and
// an acknowledgement with an unknown packet id releases it without marking
// any topic.
TEST(PirrelinkTopics, WithheldSubackAndUnknownPacketId) {
  LogCollector logs;
  tp::ScriptedBroker broker;
  ASSERT_TRUE(StartScripted(broker));
  RecordingMonitor monitor;
  pirrelink::PirrelinkInternal client("withheld", true, 60, nullptr, nullptr, false);
  client.SetMonitor(&monitor);
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("t/" + std::to_string(10 + i));
  for (auto& n : names) client.SubscribeMessage(n, 1, nullptr, nullptr);
  client.Connect(kBrokerHost, kBrokerPort);
  ASSERT_TRUE(broker.AcceptAndConnack(0));
  tp::ScriptedBroker::Packet first, second;
  ASSERT_TRUE(broker.ReadUntil(0x80, &first));
  ASSERT_TRUE(Flush(client));
  EXPECT_EQ(client.PendingAcks(), 10u);
  EXPECT_FALSE(client.IsTopicSubscribed(names[0]));
  EXPECT_EQ(client.Topics().Find(names[0])->State(), pirrelink::kSubscribing);
  EXPECT_EQ(client.Topics().Find(names[11])->State(), pirrelink::kWaitSubscribe);

  // Unsubscribing a topic still waiting for its SUBACK sends nothing yet.
  client.UnsubscribeMessage(names[1]);
  ASSERT_TRUE(Flush(client));
  EXPECT_EQ(client.Topics().Find(names[1])->State(), pirrelink::kSubscribingWaitUnsubscribe);

  client.PostSubackNotice(first.Mid() + 100, {1});
  ASSERT_TRUE(broker.ReadUntil(0x80, &second));  // the next batch
  EXPECT_NE(second.body.find("t/21"), std::string::npos);
  ASSERT_TRUE(Flush(client));
  EXPECT_EQ(client.Topics().Find(names[0])->State(), pirrelink::kSubscribing);

  // The withheld SUBACK arrives: its topics become Subscribed, the one
  // waiting to leave is unsubscribed now.
  std::vector<int> granted(10, 1);
  ASSERT_TRUE(broker.Send(wire::Suback(first.Mid(), granted)));
  tp::ScriptedBroker::Packet unsub;
  ASSERT_TRUE(broker.ReadUntil(0xA0, &unsub));
  EXPECT_NE(unsub.body.find(names[1]), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return client.IsTopicSubscribed(names[0]); }));
  EXPECT_FALSE(client.Topics().Find(names[1]));
  EXPECT_FALSE(client.IsTopicSubscribed(names[11]));  // its SUBACK never came
}

// A SUBACK left from an earlier connection must not mark topics of the new
// one: the pending acknowledgements go with the connection.
TEST(PirrelinkTopics, PendingAcksClearedWhenAConnectionIsAccepted) {
  tp::ScriptedBroker broker;
  ASSERT_TRUE(StartScripted(broker));
  RecordingMonitor monitor;
  pirrelink::PirrelinkInternal client("stale-acks", true, 60, nullptr, nullptr, false);
  client.SetMonitor(&monitor);
  client.SubscribeMessage("t/a", 1, nullptr, nullptr);
  client.Connect(kBrokerHost, kBrokerPort);
  ASSERT_TRUE(broker.AcceptAndConnack(0));
  tp::ScriptedBroker::Packet sub;
  ASSERT_TRUE(broker.ReadUntil(0x80, &sub));
  client.Disconnect();
  ASSERT_TRUE(Flush(client));
  EXPECT_EQ(client.PendingAcks(), 0u);
  client.Connect(kBrokerHost, kBrokerPort);
  ASSERT_TRUE(broker.AcceptAndConnack(0));
  ASSERT_TRUE(broker.ReadUntil(0x80, &sub));
  ASSERT_TRUE(Flush(client));
  // The old packet's id, handed in again, finds nothing of the old one.
  EXPECT_EQ(client.PendingAcks(), 1u);
  EXPECT_FALSE(client.IsTopicSubscribed("t/a"));
  ASSERT_TRUE(broker.Send(wire::Suback(sub.Mid(), {1})));
  ASSERT_TRUE(WaitUntil([&] { return client.IsTopicSubscribed("t/a"); }));
}

TEST(PirrelinkTopics, MessagesReachTheMonitorFirstThenTheExactTopic) {
  tp::PushBroker broker;
  ASSERT_TRUE(StartSideCar(broker));
  RecordingMonitor monitor;
  auto client = std::make_unique<Pirrelink>("routing", true, 60, nullptr, nullptr, false, true);
  client->SetMonitor(&monitor);
  std::mutex mu;
  std::vector<std::string> order;
  monitor.onMessage = [&](const std::string& topic, const std::string&) {
    // The monitor may call back into its client.
    bool subscribed = client->IsTopicSubscribed(topic);
    std::lock_guard<std::mutex> l(mu);
    order.push_back("monitor:" + topic + (subscribed ? "+" : "-"));
  };
  client->SubscribeMessage("files/#", 1, [&](const std::string& p) {
    std::lock_guard<std::mutex> l(mu);
    order.push_back("wild:" + p);
  }, nullptr);
  client->SubscribeMessage("files/x", 1, [&](const std::string& p) {
    std::lock_guard<std::mutex> l(mu);
    order.push_back("exact:" + p);
  }, nullptr);
  client->Connect(kBrokerHost, kBrokerPort);
  ASSERT_TRUE(WaitUntil([&] { return client->IsTopicSubscribed("files/#") && client->IsTopicSubscribed("files/x"); }));
  ASSERT_TRUE(broker.Publish("files/y", "one", 1));
  ASSERT_TRUE(monitor.WaitFor([&] { return monitor.Messages().size() >= 1; }));
  ASSERT_TRUE(broker.Publish("files/x", "two", 1));
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard<std::mutex> l(mu); return order.size() >= 3; }));
  std::lock_guard<std::mutex> l(mu);
  // files/x matches both filters: the broker may send it once or twice.
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "monitor:files/y-");  // no topic of that exact name
  EXPECT_EQ(order[1], "monitor:files/x+");
  EXPECT_EQ(order[2], "exact:two");
  EXPECT_EQ(std::count_if(order.begin(), order.end(), [](const std::string& s) { return s.rfind("wild:", 0) == 0; }), 0);
}
