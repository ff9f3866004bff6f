// Push through outages of minutes, with the client's own reconnect waits as
// they are (it gives up after about a minute of attempts, tries once more
// by itself, and then the controller's back-off takes over): 65 s and 130 s.
// Labelled "slow": scripts/test runs them when asked (QUENBOX_SLOW=1).
// test_mqtt_push_outage.cpp reaches the same code in seconds (GivingUpTest).
#include "push_outage_support.h"

namespace {

using namespace pushtest;

// The back-off's bound lowered to 30 s, so that the test's wait after the
// broker returns is bounded by it and not by the 3-minute default.
class LongOutageTest : public PushOutageTest, public ::testing::WithParamInterface<int> {
 protected:
  std::map<std::string, std::u16string> Settings() override {
    return {{"NetworkConfig/MqttConnectWaitMs", u"20000"}, {"NetworkConfig/MqttReconnectMaxDelayMs", u"30000"}};
  }
};

TEST_P(LongOutageTest, TheClientIsBackWithinTheBoundWithEveryTopic) {
  const int outageSeconds = GetParam();
  ConnectKim();
  ASSERT_TRUE(WaitSubscribedExactly(KimTopics({"g_team", "c_co"}), 15000));
  const auto down = Clock::now();
  broker.Stop();
  ASSERT_TRUE(WaitUntil([&] { return !session.IsConnected(); }));
  std::this_thread::sleep_until(down + std::chrono::seconds(outageSeconds / 2));
  controller->SubscribeFolderTopics(Folders({"g_team", "g_new"}));  // one added, one removed
  std::this_thread::sleep_until(down + std::chrono::seconds(outageSeconds));
  ASSERT_TRUE(StartBroker());
  const auto up = Clock::now();
  // Within the bound (30 s), plus the client's own longest wait (12 s)
  // when its attempt is the one that finds the broker, plus a margin.
  ASSERT_TRUE(WaitSubscribedExactly(KimTopics({"g_team", "g_new"}), 60000)) << SecondsSince(up);
  EXPECT_LT(SecondsSince(up), 30.0 + 12.0 + 5.0);
  ASSERT_TRUE(owner.WaitTold(2, 5000));
  ExpectANoticeThrough("g_new", "fresh");
  EXPECT_EQ(ToldAfter(500), 2u);
  EXPECT_EQ(owner.Told()[1], IMqttPushOwner::kReconnected);
}

INSTANTIATE_TEST_SUITE_P(Outages, LongOutageTest, ::testing::Values(65, 130),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "s"; });

}  // namespace
