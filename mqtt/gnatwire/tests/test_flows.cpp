// Message flows against the Aedes side-car: QoS 0, 1 and 2 both ways, the
// in-flight window, the reconnect reset, refused topics and users, the
// record of what the client sent, and keep-alive against a stopped broker.
#include <map>
#include <set>

#include "gnatwire_test_support.h"

using namespace gwtest;
using qbx::testpeers::BrokerEvent;
using qbx::testpeers::PushBroker;

namespace {

using Clock = std::chrono::steady_clock;

// A threaded client connected to the side-car (CONNACK seen).
gnatwire* Online(Recorder* rec, PushBroker& broker, const char* id, int keepalive = 60) {
  gnatwire* gw = NewClient(rec, id);
  gnatwire_reconnect_delay_set(gw, 0, 12, false);
  EXPECT_EQ(gnatwire_connect_async(gw, "127.0.0.1", broker.Port(), keepalive), GNAT_ERR_SUCCESS);
  EXPECT_EQ(gnatwire_loop_start(gw), GNAT_ERR_SUCCESS);
  EXPECT_TRUE(rec->WaitFor([&] { return !rec->connects.empty(); }, 10000));
  return gw;
}

// Destroys a client left behind by a failed assertion (which stops its thread).
struct Guard {
  gnatwire*& gw;
  ~Guard() {
    if (gw) gnatwire_destroy(gw);
  }
};

void Offline(gnatwire*& gw) {
  gnatwire_disconnect(gw);
  gnatwire_loop_stop(gw, false);
  gnatwire_destroy(gw);
  gw = nullptr;
}

bool Subscribed(Recorder& rec, size_t count) {
  return rec.WaitFor([&] { return rec.subacks.size() >= count; });
}

}  // namespace

TEST(GnatwireFlows, EveryQosBothWays) {
  PushBroker broker;
  ASSERT_TRUE(broker.Start()) << "the broker side-car (scripts/setup installs it)";
  Recorder subRec, pubRec;
  gnatwire* sub = Online(&subRec, broker, "flows-sub");
  Guard subGuard{sub};
  gnatwire* pub = Online(&pubRec, broker, "flows-pub");
  Guard pubGuard{pub};
  gnatwire_topic t2{"f/2", 2, nullptr};
  gnatwire_topic t1{"f/1", 1, &t2};
  gnatwire_topic t0{"f/0", 0, &t1};
  ASSERT_EQ(gnatwire_subscribe_ex(sub, nullptr, &t0), GNAT_ERR_SUCCESS);
  ASSERT_TRUE(Subscribed(subRec, 1));
  {
    std::lock_guard<std::mutex> l(subRec.mu);
    EXPECT_EQ(subRec.subacks[0].second, (std::vector<int>{0, 1, 2}));
  }
  int mids[3];
  for (int q = 0; q < 3; q++) {
    std::string topic = "f/" + std::to_string(q);
    std::string payload = "payload " + std::to_string(q);
    ASSERT_EQ(gnatwire_publish(pub, &mids[q], topic.c_str(), static_cast<int>(payload.size()), payload.data(), q,
                               false),
              GNAT_ERR_SUCCESS);
  }
  ASSERT_TRUE(broker.Publish("f/2", "from the broker", 2));
  ASSERT_TRUE(subRec.WaitFor([&] { return subRec.messages.size() == 4; }));
  // Every publish completed: QoS 0 written, PUBACK, PUBCOMP.
  ASSERT_TRUE(pubRec.WaitFor([&] { return pubRec.publishes.size() == 3; }));
  {
    std::lock_guard<std::mutex> l(pubRec.mu);
    EXPECT_EQ(pubRec.publishes, (std::vector<int>{mids[0], mids[1], mids[2]}));
  }
  std::vector<Message> got = subRec.Messages();
  std::map<std::string, Message> byPayload;
  for (const auto& m : got) byPayload[m.payload] = m;
  ASSERT_EQ(byPayload.size(), 4u);
  EXPECT_EQ(byPayload["payload 0"].qos, 0);
  EXPECT_EQ(byPayload["payload 1"].qos, 1);
  EXPECT_EQ(byPayload["payload 2"].qos, 2);
  EXPECT_EQ(byPayload["from the broker"].topic, "f/2");
  EXPECT_EQ(sub->in_queue_len, 0);
  EXPECT_EQ(pub->out_queue_len, 0);

  // What the side-car recorded of the subscriber, in order.
  Offline(sub);
  ASSERT_TRUE(broker.WaitForEvents([](const std::vector<BrokerEvent>& ev) {
    for (const auto& e : ev) {
      if (e.client == "flows-sub" && e.cmd == "disconnect") return true;
    }
    return false;
  }));
  std::vector<BrokerEvent> ev = broker.EventsOf("flows-sub");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].cmd, "connect");
  EXPECT_EQ(ev[0].protocolId, "MQIsdp");
  EXPECT_EQ(ev[0].protocolVersion, 3);
  EXPECT_TRUE(ev[0].clean);
  EXPECT_EQ(ev[0].keepalive, 60);
  EXPECT_EQ(ev[1].cmd, "subscribe");
  EXPECT_EQ(ev[1].topics, (std::vector<std::pair<std::string, int>>{{"f/0", 0}, {"f/1", 1}, {"f/2", 2}}));
  EXPECT_EQ(ev[2].cmd, "disconnect");
  Offline(pub);
}

TEST(GnatwireFlows, InflightWindowAndReconnectReset) {
  PushBroker::Options options;
  options.record = {"connect", "publish", "disconnect"};
  PushBroker broker;
  ASSERT_TRUE(broker.Start(options));
  Recorder subRec, pubRec;
  gnatwire* sub = Online(&subRec, broker, "reset-sub");
  Guard subGuard{sub};
  ASSERT_EQ(gnatwire_subscribe(sub, nullptr, "w/#", 2), GNAT_ERR_SUCCESS);
  ASSERT_TRUE(Subscribed(subRec, 1));

  // A window of 2: the third message waits in the client until an
  // acknowledgement arrives, then everything is delivered in order.
  gnatwire* pub = Online(&pubRec, broker, "reset-pub");
  Guard pubGuard{pub};
  gnatwire_max_inflight_messages_set(pub, 2);
  for (int i = 0; i < 3; i++) {
    std::string payload = "w" + std::to_string(i);
    ASSERT_EQ(gnatwire_publish(pub, nullptr, "w/a", 2, payload.data(), 1, false), GNAT_ERR_SUCCESS);
  }
  ASSERT_TRUE(subRec.WaitFor([&] { return subRec.messages.size() == 3; }));
  ASSERT_TRUE(pubRec.WaitFor([&] { return pubRec.publishes.size() == 3; }));
  std::vector<Message> got = subRec.Messages();
  for (int i = 0; i < 3; i++) EXPECT_EQ(got[i].payload, "w" + std::to_string(i));

  // Messages published while the connection is down are kept and go out
  // again (with dup) after the reconnect, QoS 1 and 2 alike.
  ASSERT_TRUE(broker.Drop("reset-pub"));
  ASSERT_TRUE(pubRec.WaitFor([&] { return !pubRec.disconnects.empty(); }));
  EXPECT_EQ(gnatwire_publish(pub, nullptr, "w/b", 2, "q1", 1, false), GNAT_ERR_NO_CONN);
  EXPECT_EQ(gnatwire_publish(pub, nullptr, "w/b", 2, "q2", 2, false), GNAT_ERR_NO_CONN);
  ASSERT_TRUE(subRec.WaitFor([&] { return subRec.messages.size() == 5; }, 10000));
  ASSERT_TRUE(pubRec.WaitFor([&] { return pubRec.publishes.size() == 5; }, 5000));
  EXPECT_EQ(pubRec.connects.size(), 2u);
  got = subRec.Messages();
  std::set<std::string> late{got[3].payload, got[4].payload};
  EXPECT_EQ(late, (std::set<std::string>{"q1", "q2"}));
  int dups = 0;
  for (const auto& e : broker.EventsOf("reset-pub")) dups += e.cmd == "publish" && e.dup;
  EXPECT_EQ(dups, 2);
  EXPECT_EQ(pub->out_queue_len, 0);
  EXPECT_EQ(pub->inflight_messages, 0);
  Offline(pub);
  Offline(sub);
}

TEST(GnatwireFlows, RefusedTopicsAndUsers) {
  PushBroker::Options options;
  options.users = {{"alice", "secret"}, {"mallory", "x"}};
  options.refusedUsers = {"mallory"};
  PushBroker broker;
  ASSERT_TRUE(broker.Start(options));
  ASSERT_TRUE(broker.RefuseTopics({"no/entry"}));

  struct Case {
    const char* user;
    const char* password;
    int result;
  } cases[] = {{"alice", "wrong", 104}, {"mallory", "x", 105}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    Recorder rec;
    gnatwire* gw = NewClient(&rec, c.user);
    gnatwire_username_pw_set(gw, c.user, c.password);
    ASSERT_EQ(gnatwire_connect_async(gw, "127.0.0.1", broker.Port(), 60), GNAT_ERR_SUCCESS);
    ForeverThread loop(gw, 1000);
    ASSERT_TRUE(loop.Join());
    EXPECT_EQ(loop.Result(), c.result);
    EXPECT_EQ(rec.Disconnects(), (std::vector<int>{c.result, c.result}));
    gnatwire_destroy(gw);
  }

  Recorder rec;
  gnatwire* gw = NewClient(&rec, "alice-ok");
  Guard guard{gw};
  gnatwire_username_pw_set(gw, "alice", "secret");
  gnatwire_connect_async(gw, "127.0.0.1", broker.Port(), 60);
  gnatwire_loop_start(gw);
  ASSERT_TRUE(rec.WaitFor([&] { return !rec.connects.empty(); }));
  gnatwire_topic refused{"no/entry", 1, nullptr};
  gnatwire_topic ok{"yes", 1, &refused};
  ASSERT_EQ(gnatwire_subscribe_ex(gw, nullptr, &ok), GNAT_ERR_SUCCESS);
  ASSERT_TRUE(Subscribed(rec, 1));
  {
    std::lock_guard<std::mutex> l(rec.mu);
    EXPECT_EQ(rec.subacks[0].second, (std::vector<int>{1, 0x80}));
    EXPECT_EQ(rec.connects, std::vector<int>{0});
  }
  std::vector<BrokerEvent> ev = broker.EventsOf("alice-ok");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].username.value_or(""), "alice");
  EXPECT_TRUE(ev[0].hasPassword);
  Offline(gw);
}

// A broker that stops answering (SIGSTOP): after one keep-alive period a
// PINGREQ goes out, after the next the connection is given up as dead.
TEST(GnatwireFlows, KeepAliveAgainstAStoppedBroker) {
  PushBroker broker;
  ASSERT_TRUE(broker.Start());
  Recorder rec;
  gnatwire* gw = NewClient(&rec, "keepalive");
  Guard guard{gw};
  gnatwire_connect_async(gw, "127.0.0.1", broker.Port(), 60);
  ForeverThread loop(gw, 0);
  ASSERT_TRUE(rec.WaitFor([&] { return !rec.connects.empty(); }, 10000));
  ASSERT_TRUE(rec.WaitFor([&] {  // the PINGRESP to the PINGREQ after CONNACK
    for (const auto& l : rec.logs) {
      if (l.second.find("received PINGRESP") != std::string::npos) return true;
    }
    return false;
  }));
  // A one-second keep-alive from here on (the broker was told 60 s, so it
  // keeps the connection on its side).
  gw->keepalive = 1;
  ASSERT_TRUE(broker.Pause());
  auto t0 = Clock::now();
  ASSERT_TRUE(loop.Join(8000));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  ASSERT_TRUE(broker.Resume());
  EXPECT_EQ(loop.Result(), 1);
  EXPECT_EQ(rec.Disconnects(), (std::vector<int>{1, 1}));
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 5000);
  EXPECT_GE(rec.CountLogs("sending PINGREQ"), 2u);
}
