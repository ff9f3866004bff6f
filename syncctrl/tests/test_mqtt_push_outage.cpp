// Push that comes back: the controller against the Aedes side-car through a
// broker restart (a short outage the client rides out by itself), an outage
// long enough that the client gives up (its waits shortened) and the
// controller's back-off takes over, a TLS failure while reconnecting, topics
// added and removed while away and while the connection keeps dropping,
// logout and login in one process, a refused notice told to the owner, and
// the controller's end while a reconnect waits for a broker that never
// answers. The long outages are in test_mqtt_push_outage_slow.cpp.
#include <future>
#include <random>

#include "fault_proxy.h"
#include "gnatwire_testing.h"
#include "push_outage_support.h"

namespace {

using namespace pushtest;

TEST_F(PushOutageTest, ABrokerRestartIsRiddenOutWithTheTopicsChangedMeanwhile) {
  ConnectKim();
  ASSERT_TRUE(WaitSubscribedExactly(KimTopics({"g_team", "c_co"}), 15000));
  ASSERT_TRUE(owner.WaitTold(1, 1000));
  EXPECT_EQ(owner.Told(), std::vector<int>{IMqttPushOwner::kLoggedIn});

  const auto down = Clock::now();
  broker.Stop();
  ASSERT_TRUE(WaitUntil([&] { return !session.IsConnected(); }));
  // While away: one folder added, one removed (the engine's folder list changed).
  controller->SubscribeFolderTopics(Folders({"g_team", "g_new"}));
  std::this_thread::sleep_until(down + std::chrono::seconds(3));
  ASSERT_TRUE(StartBroker());
  const auto up = Clock::now();
  // The client's own reconnect waits at most 12 s between its attempts.
  ASSERT_TRUE(WaitSubscribedExactly(KimTopics({"g_team", "g_new"}), 20000))
      << SecondsSince(up) << " s; connected " << session.IsConnected();
  EXPECT_LT(SecondsSince(up), 15.0);
  ASSERT_TRUE(owner.WaitTold(2, 5000));
  ExpectANoticeThrough("g_new", "fresh");
  ExpectANoticeThrough("g_team", "kept");
  EXPECT_EQ(ToldAfter(300), 2u);  // told once
  EXPECT_EQ(owner.Told(), (std::vector<int>{IMqttPushOwner::kLoggedIn, IMqttPushOwner::kReconnected}));
  EXPECT_EQ(controller->FolderTopics().count(u"c_co"), 0u);
}

// The line reset under the client (a proxy in front of the broker resets
// both sides of every connection: a cut line, a restarted load balancer):
// the client connects again by itself, and the owner hears that notices may
// have been missed meanwhile (whatever error the failed read gave).
TEST_F(PushOutageTest, ALineResetUnderTheClientIsToldAsAReconnection) {
  qbx::agitate::FaultProxy proxy;
  ASSERT_TRUE(proxy.Start(broker.TlsPort()));
  MapTo(proxy.Port());
  ConnectKim();
  ASSERT_TRUE(WaitSubscribedExactly(KimTopics({"g_team", "c_co"}), 15000));
  ASSERT_TRUE(owner.WaitTold(1, 1000));
  proxy.Cut();
  ASSERT_TRUE(owner.WaitTold(2, 20000)) << "no reconnection told";
  EXPECT_EQ(owner.Told(), (std::vector<int>{IMqttPushOwner::kLoggedIn, IMqttPushOwner::kReconnected}));
  ASSERT_TRUE(WaitSubscribedExactly(KimTopics({"g_team", "c_co"}), 15000));
  ExpectANoticeThrough("g_team", "after the reset");
}

// The client's reconnect sleeps shortened: it gives up within moments, and
// the same code that takes over after an outage of minutes does so here.
class GivingUpTest : public PushOutageTest {
 protected:
  void SetUp() override {
    gnatwire_testing::SetReconnectSleepHook(
        [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms / 100)); });
    PushOutageTest::SetUp();
  }
  void TearDown() override {
    PushOutageTest::TearDown();
    gnatwire_testing::ResetHooks();
  }
};

TEST_F(GivingUpTest, AfterTheClientGivesUpTheControllerReconnectsWithinItsBound) {
  ConnectKim();
  ASSERT_TRUE(WaitSubscribedExactly(KimTopics({"g_team", "c_co"}), 15000));
  broker.Stop();
  // The client gives up twice (its own retry), then the controller's attempts
  // fail and their delays grow to the bound of the settings (2 s).
  ASSERT_TRUE(WaitUntil([&] { return controller->Handler().ReconnectAttempts() >= 4; }, 30000))
      << controller->Handler().ReconnectAttempts();
  EXPECT_GE(controller->Handler().LastReconnectDelay(), 1000u);
  EXPECT_LE(controller->Handler().LastReconnectDelay(), 2000u);
  EXPECT_EQ(controller->Handler().ReconnectsStarted(), 1);  // one thread makes them all
  controller->SubscribeFolderTopics(Folders({"c_co", "c_new"}));
  ASSERT_TRUE(StartBroker());
  const auto up = Clock::now();
  ASSERT_TRUE(WaitSubscribedExactly(KimTopics({"c_co", "c_new"}), 15000)) << SecondsSince(up);
  EXPECT_LT(SecondsSince(up), 2.0 + 3.0);  // the bound, and an attempt's own time
  ASSERT_TRUE(owner.WaitTold(2, 5000));
  ExpectANoticeThrough("c_new", "back");
  EXPECT_EQ(ToldAfter(300), 2u);
  EXPECT_EQ(owner.Told()[1], IMqttPushOwner::kReconnected);
  EXPECT_FALSE(controller->Handler().IsReconnectRunning());
}

TEST_F(PushOutageTest, ATlsFailureWhileReconnectingIsRetriedUntilTheBrokerIsRight) {
  ConnectKim();
  ASSERT_TRUE(WaitSubscribedExactly(KimTopics({"g_team", "c_co"}), 15000));
  // The push host now leads to a listener whose certificate names another host.
  MapTo(broker.ListenerPort("other"));
  ASSERT_TRUE(broker.Drop(session.GetClientIdentifier()));
  ASSERT_TRUE(WaitUntil([&] { return controller->Handler().ReconnectAttempts() >= 2; }, 30000));
  EXPECT_EQ(session.GetLastResult(), 8);  // "A TLS error occurred"
  EXPECT_FALSE(session.IsConnected());
  MapTo(broker.TlsPort());
  const auto right = Clock::now();
  ASSERT_TRUE(WaitSubscribedExactly(KimTopics({"g_team", "c_co"}), 15000)) << SecondsSince(right);
  EXPECT_LT(SecondsSince(right), 2.0 + 3.0);
  ASSERT_TRUE(owner.WaitTold(2, 5000));
  ExpectANoticeThrough("c_co", "after");
  EXPECT_EQ(ToldAfter(300), 2u);
}

TEST_F(PushOutageTest, TopicsChangedWhileTheConnectionKeepsDroppingEndAsLastAsked) {
  // Seeded and bounded: folder lists changed at random beside dropped
  // connections; the last list is what the broker holds in the end.
  std::mt19937 rng(39);
  const std::vector<std::string> pool = {"g_a", "g_b", "g_c", "c_d", "c_e", "c_f"};
  auto pick = [&] {
    std::vector<std::string> out;
    for (const auto& t : pool)
      if (rng() % 2) out.push_back(t);
    return out;
  };
  std::vector<std::string> last = {"g_a"};
  ConnectKim(Folders(last));
  ASSERT_TRUE(WaitSubscribedExactly(KimTopics({"g_a"}), 15000));
  const auto until = Clock::now() + std::chrono::seconds(6);
  int drops = 0, whileAway = 0;
  while (Clock::now() < until) {
    if (rng() % 3 == 0 && session.IsConnected() && broker.Drop(session.GetClientIdentifier())) {
      ++drops;
      WaitUntil([&] { return !session.IsConnected(); }, 2000);
    }
    whileAway += !session.IsConnected();
    last = pick();
    controller->SubscribeFolderTopics(Folders(last));
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 400));
  }
  // The last list is given while away.
  ASSERT_TRUE(WaitUntil([&] { return session.IsConnected(); }, 20000));
  ASSERT_TRUE(broker.Drop(session.GetClientIdentifier()));
  ++drops;
  ASSERT_TRUE(WaitUntil([&] { return !session.IsConnected(); }, 2000));
  last = pick();
  controller->SubscribeFolderTopics(Folders(last));
  EXPECT_GT(whileAway, 1);
  ASSERT_TRUE(WaitSubscribedExactly(KimTopics({last.begin(), last.end()}), 30000))
      << "broker holds " << SubscribedSinceLastConnect().size() << " topics";
  if (!last.empty()) ExpectANoticeThrough(last.front(), "end");
  auto client = session.GetClient();
  for (const auto& t : pool) {
    if (std::find(last.begin(), last.end(), t) == last.end()) {
      EXPECT_FALSE(client->IsTopicSubscribed(t)) << t;
    }
  }
  // Each drop (a lost connection the client made good) was told once.
  EXPECT_TRUE(owner.WaitTold(1 + drops, 5000));
  EXPECT_EQ(ToldAfter(300), 1u + static_cast<size_t>(drops));
  EXPECT_EQ(owner.Told().front(), IMqttPushOwner::kLoggedIn);
}

TEST_F(PushOutageTest, LogoutAndLoginInOneProcess) {
  ConnectKim();
  ASSERT_TRUE(WaitSubscribedExactly(KimTopics({"g_team", "c_co"}), 15000));
  ASSERT_TRUE(controller->Disconnect());
  EXPECT_FALSE(controller->IsMeantUp());
  EXPECT_FALSE(session.IsConnected());

  // The same user again: every topic on the new connection, before and after
  // the engine hands over its lists once more.
  ASSERT_TRUE(controller->Connect(u"kim", u"dom300", u"ten9", kOwnKey, Cookie("kim")));
  ASSERT_TRUE(WaitSubscribedExactly(KimTopics({"g_team", "c_co"}), 15000));
  controller->SubscribeAccountTopics();
  controller->SubscribeFolderTopics(Folders({"g_team", "c_co"}));
  ASSERT_TRUE(WaitSubscribedExactly(KimTopics({"g_team", "c_co"}), 15000));
  ExpectANoticeThrough("c_co", "again");

  // Another user: none of kim's topics.
  ASSERT_TRUE(controller->Disconnect());
  ASSERT_TRUE(controller->Connect(u"lee", u"dom300", u"ten9", kOwnKey, Cookie("lee")));
  EXPECT_TRUE(controller->FolderTopics().empty());
  controller->SubscribeAccountTopics();
  controller->SubscribeFolderTopics(Folders({"g_lee"}));
  ASSERT_TRUE(WaitSubscribedExactly({"lee", "dom300", "ten9", "g_lee"}, 15000));
  EXPECT_FALSE(controller->AccountTopics().count(u"kim"));
  EXPECT_EQ(owner.Told(), std::vector<int>(3, IMqttPushOwner::kLoggedIn));
  // A logged-out session stays down.
  ASSERT_TRUE(controller->Disconnect());
  EXPECT_EQ(ToldAfter(1000), 3u);
  EXPECT_FALSE(session.IsConnected());
  EXPECT_EQ(controller->Handler().ReconnectsStarted(), 0);
}

TEST_F(PushOutageTest, ANoticeRefusedForItsBoundsIsToldToTheOwner) {
  ConnectKim();
  ASSERT_TRUE(WaitSubscribedExactly(KimTopics({"g_team", "c_co"}), 15000));
  std::string targets;
  for (size_t i = 0; i <= kMaxPushListEntries; ++i) targets += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  ASSERT_TRUE(broker.Publish("g_team", R"({"action":"ADDON_NOTI_update_sync","target":[)" + targets + "]}", 1));
  ASSERT_TRUE(owner.WaitTold(2, 10000));
  EXPECT_EQ(owner.Told()[1], IMqttPushOwner::kNoticeDropped);
  ExpectANoticeThrough("g_team", "next");  // the next notice is handled
  EXPECT_EQ(ToldAfter(100), 2u);
}

// A broker played by the test: the controller's end while its reconnect
// waits for a broker that took the CONNECT and never answers.
class SilentReconnectTest : public PushOutageTest {
 protected:
  std::map<std::string, std::u16string> Settings() override {
    return {{"NetworkConfig/MqttConnectWaitMs", u"600000"}};
  }
};

TEST_F(SilentReconnectTest, TheControllersEndIsPromptWhileAReconnectWaits) {
  tp::ScriptedBroker scripted;
  ASSERT_TRUE(scripted.StartTls(TheCerts().good));
  MapTo(scripted.Port());
  std::promise<bool> waiting;
  std::thread driver([&] {
    // Accepted, then closed: the client connects again by itself and is
    // refused twice (its own retry); the controller's attempt is left unanswered.
    bool ok = scripted.AcceptAndConnack(0, nullptr, 10000);
    ok = ok && WaitUntil([&] { return session.IsConnected(); });
    scripted.CloseConnection();
    ok = ok && scripted.AcceptAndConnack(5, nullptr, 15000) && scripted.AcceptAndConnack(5, nullptr, 15000);
    tp::ScriptedBroker::Packet connect;
    ok = ok && scripted.Accept(15000) && scripted.ReadPacket(&connect, 10000) && (connect.command & 0xF0) == 0x10;
    waiting.set_value(ok);
  });
  auto waited = waiting.get_future();
  ASSERT_TRUE(controller->Connect(u"kim", u"dom300", u"ten9", kOwnKey, Cookie("kim")));
  const bool reached = waited.wait_for(std::chrono::seconds(60)) == std::future_status::ready && waited.get();
  driver.join();
  ASSERT_TRUE(reached);
  EXPECT_EQ(controller->Handler().ReconnectAttempts(), 1);
  EXPECT_TRUE(controller->Handler().IsReconnectRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // well inside its wait
  const auto start = Clock::now();
  controller.reset();
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_EQ(owner.Told(), std::vector<int>{IMqttPushOwner::kLoggedIn});
  EXPECT_TRUE(scripted.WaitClosed(5000));
}

}  // namespace
