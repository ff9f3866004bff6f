// The topic state machine on the list itself: one table of operations with
// the states and log lines they must leave, and the map's order.
#include <algorithm>

#include "MqttTopic.h"
#include "pirrelink_test_support.h"

using namespace pltest;
using namespace pirrelink;

namespace {

// Each value stands for one call that RunCase makes on the list. The Take operations and UnsubAll
// hand topics back, so only they can give a count other than 0.
enum class Op { Sub, Unsub, TakeSub, TakeUnsub, Ack, AckRefused, Reset, UnsubAll };

// Filled by brace lists in the table. A step that leaves out the count still has 0 compared, so a
// take that should return the topic must say 1.
struct Step {
  Op op;
  int expect;  // the topic's state afterwards, 0 when it is no longer registered
  // Null means the log is not looked at in this step, not that the step must stay silent.
  const char* log;  // a line this step must write, or null
  size_t taken = 0;  // topics a take or UnsubscribeAll returns
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// All steps of a case act on this one name, so one state and a count of 0 or 1 describe the whole
// list.
const char* kT = "files/t";

// Plays one case on a list and log collector of its own, so no state passes from case to case. The
// checks are EXPECTs: a wrong step is reported under its case name and index, and the steps after
// it still run.
void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  LogCollector logs;
  MqttTopicList list;
  int subscribedCalls = 0;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    // Without this, a line written by an earlier step could satisfy the log check of a later one.
    logs.Clear();
    size_t taken = 0;
    switch (s.op) {
      case Op::Sub:
        // A new topic object each time, so a second Sub hands the list another object under a name
        // it may already hold.
        list.Subscribe(std::make_shared<MqttTopic>(kT, 1, nullptr, [&](const std::string&) { ++subscribedCalls; }));
        break;
      case Op::Unsub: list.UnSubscribe(kT); break;
      case Op::TakeSub: taken = list.TakeSubscribeBatch().size(); break;
      case Op::TakeUnsub: taken = list.TakeUnsubscribeBatch().size(); break;
      case Op::Ack: list.Subscribed(kT, 1); break;
      // 0x80 is the failure return code of an MQTT SUBACK; the 1 passed by Ack is a granted QoS.
      case Op::AckRefused: list.Subscribed(kT, 0x80); break;
      case Op::Reset: list.ResetForResubscribe(); break;
      case Op::UnsubAll: taken = list.UnsubscribeAll().size(); break;
    }
    auto found = list.Find(kT);
    EXPECT_EQ(found ? found->State() : 0, s.expect);
    // Compared after every operation; those that return no topics leave the count at 0.
    EXPECT_EQ(taken, s.taken);
    if (s.log) {
      EXPECT_TRUE(logs.Has(s.log)) << s.log;
    }
  }
  (void)subscribedCalls;
}

}  // namespace

TEST(PirrelinkTopicList, StateMachine) {
  // Sending an unsubscribe removes the topic at the take, with no acknowledgement awaited: in the
  // third case Ack turns SubscribingWaitUnsubscribe into WaitUnsubscribe, then TakeUnsub returns 1
  // and the state reads 0. UnsubAll depends on the state: WaitSubscribe returns 0 and stays,
  // Subscribed returns 1 and goes back to WaitSubscribe, WaitUnsubscribe returns 1 and is removed.
  const std::vector<Case> cases = {
      {"subscribe, send, acknowledge",
       {{Op::Sub, kWaitSubscribe, nullptr},
        {Op::TakeSub, kSubscribing, "Topic files/t state WaitSubscribe -> Subscribing", 1},
        {Op::Ack, kSubscribed, "Topic files/t state Subscribing -> Subscribed"}}},
      {"unsubscribe while waiting removes it, nothing to send",
       {{Op::Sub, kWaitSubscribe, nullptr}, {Op::Unsub, 0, nullptr}, {Op::TakeUnsub, 0, nullptr, 0}}},
      {"unsubscribe while subscribing waits for the acknowledgement",
       {{Op::Sub, kWaitSubscribe, nullptr},
        {Op::TakeSub, kSubscribing, nullptr, 1},
        {Op::Unsub, kSubscribingWaitUnsubscribe, "Subscribing -> SubscribingWaitUnsubscribe"},
        {Op::TakeUnsub, kSubscribingWaitUnsubscribe, nullptr, 0},
        {Op::Ack, kWaitUnsubscribe, "SubscribingWaitUnsubscribe -> WaitUnsubscribe"},
        {Op::TakeUnsub, 0, nullptr, 1}}},
      {"subscribe again while waiting to unsubscribe keeps it subscribed",
       {{Op::Sub, kWaitSubscribe, nullptr},
        {Op::TakeSub, kSubscribing, nullptr, 1},
        {Op::Ack, kSubscribed, nullptr},
        {Op::Unsub, kWaitUnsubscribe, "Subscribed -> WaitUnsubscribe"},
        {Op::Sub, kSubscribed, nullptr},
        {Op::TakeUnsub, kSubscribed, nullptr, 0}}},
      {"subscribe again while subscribing-wait-unsubscribe",
       {{Op::Sub, kWaitSubscribe, nullptr},
        {Op::TakeSub, kSubscribing, nullptr, 1},
        {Op::Unsub, kSubscribingWaitUnsubscribe, nullptr},
        {Op::Sub, kSubscribing, nullptr},
        {Op::Ack, kSubscribed, nullptr}}},
      {"subscribe again a subscribed topic warns and keeps it",
       {{Op::Sub, kWaitSubscribe, nullptr},
        {Op::TakeSub, kSubscribing, nullptr, 1},
        {Op::Ack, kSubscribed, nullptr},
        {Op::Sub, kSubscribed, "MqttTopicList::Subscribe a subscribed topic 'files/t', state is Subscribed"}}},
      {"unknown names",
       {{Op::Unsub, 0, "MqttTopicList::UnSubscribe a unsubscribed topic 'files/t'"},
        {Op::Ack, 0, "MqttTopicList::Subscribed a unsubscribe topic 'files/t'"}}},
      {"acknowledgement in an unexpected state",
       {{Op::Sub, kWaitSubscribe, nullptr},
        {Op::Ack, kWaitSubscribe, "MqttTopicList::Subscribed topic 'files/t', but state is WaitSubscribe"}}},
      {"a refused topic stays subscribing and goes out again after a connection",
       {{Op::Sub, kWaitSubscribe, nullptr},
        {Op::TakeSub, kSubscribing, nullptr, 1},
        {Op::AckRefused, kSubscribing, "refused by the broker"},
        {Op::TakeSub, kSubscribing, nullptr, 0},
        {Op::Reset, kWaitSubscribe, "Subscribing -> WaitSubscribe"},
        {Op::TakeSub, kSubscribing, nullptr, 1}}},
      {"a new connection resets sent topics and drops those leaving",
       {{Op::Sub, kWaitSubscribe, nullptr},
        {Op::Reset, kWaitSubscribe, nullptr},
        {Op::TakeSub, kSubscribing, nullptr, 1},
        {Op::Ack, kSubscribed, nullptr},
        {Op::Reset, kWaitSubscribe, "Subscribed -> WaitSubscribe"},
        {Op::TakeSub, kSubscribing, nullptr, 1},
        {Op::Unsub, kSubscribingWaitUnsubscribe, nullptr},
        {Op::Reset, 0, nullptr}}},
      {"disconnect collects subscribed topics and keeps them registered",
       {{Op::Sub, kWaitSubscribe, nullptr},
        {Op::UnsubAll, kWaitSubscribe, "MqttTopicList::UnsubscribeAll", 0},
        {Op::TakeSub, kSubscribing, nullptr, 1},
        {Op::Ack, kSubscribed, nullptr},
        {Op::UnsubAll, kWaitSubscribe, "topic [files/t] state is WaitSubscribe, should unscribe before Disconnect.", 1}}},
      {"disconnect collects and removes topics waiting to be unsubscribed",
       {{Op::Sub, kWaitSubscribe, nullptr},
        {Op::TakeSub, kSubscribing, nullptr, 1},
        {Op::Ack, kSubscribed, nullptr},
        {Op::Unsub, kWaitUnsubscribe, nullptr},
        {Op::UnsubAll, 0, nullptr, 1}}},
  };
  for (auto& c : cases) RunCase(c);
}

TEST(PirrelinkTopicList, CallbacksAndLevels) {
  LogCollector logs;
  MqttTopicList list;
  std::vector<std::string> got, subscribed;
  list.Subscribe(std::make_shared<MqttTopic>(
      "a", 1, [&](const std::string& p) { got.push_back(p); }, [&](const std::string& t) { subscribed.push_back(t); }));
  // The take moves the topic to Subscribing; an acknowledgement before it would find WaitSubscribe
  // and change nothing.
  ASSERT_EQ(list.TakeSubscribeBatch().size(), 1u);
  list.Subscribed("a", 0x80);
  EXPECT_TRUE(subscribed.empty());  // refused: no onSubscribed
  // A refused topic stays Subscribing and no take returns it, so the reset must put it back to
  // WaitSubscribe before the next take can yield 1.
  list.ResetForResubscribe();
  ASSERT_EQ(list.TakeSubscribeBatch().size(), 1u);
  list.Subscribed("a", 1);
  // Called once, with the topic's name, although two acknowledgements arrived.
  EXPECT_EQ(subscribed, std::vector<std::string>{"a"});
  EXPECT_EQ(logs.LevelOf("Topic a state"), 3);
  EXPECT_EQ(logs.LevelOf("refused by the broker"), 3);

  EXPECT_TRUE(list.Find("a")->Deliver("one"));
  EXPECT_EQ(got, std::vector<std::string>{"one"});
  // A callback that throws is logged with the payload; the next one runs.
  list.Subscribe(std::make_shared<MqttTopic>("a", 1, [](const std::string&) { throw std::runtime_error("bad json"); },
                                             nullptr));
  // Still true although the callback threw: the result tells that there was a callback to run, not
  // that it succeeded.
  EXPECT_TRUE(list.Find("a")->Deliver("{x"));
  EXPECT_TRUE(logs.Has("exception(bad json), payload\"{x\""));
  // An int is not a std::exception and has no message, so the log says Unknown.
  list.Subscribe(std::make_shared<MqttTopic>("a", 1, [](const std::string&) { throw 5; }, nullptr));
  // The payload holds format specifiers and must reach the log unchanged, never be taken as a
  // format string.
  EXPECT_TRUE(list.Find("a")->Deliver("%s%n"));
  EXPECT_TRUE(logs.Has("exception(Unknown), payload\"%s%n\""));
  EXPECT_EQ(logs.LevelOf("exception(Unknown), payload"), 3);
  // Unsubscribing empties the callbacks.
  list.UnSubscribe("a");
  // The topic was Subscribed, so unsubscribing leaves it registered as WaitUnsubscribe and Find
  // still returns it; with its callback gone, Deliver answers false.
  EXPECT_FALSE(list.Find("a")->Deliver("two"));
}

TEST(PirrelinkTopicList, OrderWFirstThenBytesAndBatchesOfTen) {
  LessTopicName less;
  EXPECT_TRUE(less("w", "a"));
  EXPECT_TRUE(less("wz", "a"));
  // Names starting with 'w' come even before the empty name, which otherwise sorts first.
  EXPECT_FALSE(less("", "w"));
  EXPECT_TRUE(less("", "a"));
  EXPECT_TRUE(less("ab", "abc"));
  EXPECT_TRUE(less("W", "a"));  // only a lower-case 'w' comes first
  // Bytes compare as unsigned: 0xff follows 0x01, while as a signed char it would be -1 and come
  // first.
  EXPECT_TRUE(less("a\x01", std::string("a\xff")));
  EXPECT_TRUE(less("wa", "wb"));

  MqttTopicList list;
  std::vector<std::string> names;
  // Gives 9 'w' names and 16 't' names, numbered 100 down to 76, so they are not added in map
  // order. Digits compare as bytes too: w100 sorts before w76.
  for (int i = 0; i < 25; ++i) names.push_back((i % 3 == 0 ? "w" : "t") + std::to_string(100 - i));
  for (auto& n : names) list.Subscribe(std::make_shared<MqttTopic>(n, 1, nullptr, nullptr));
  // Sorted with the list's own ordering to get the expected sending order: the first batch is the
  // nine 'w' names and then t77.
  std::sort(names.begin(), names.end(), less);
  std::vector<std::string> sent;
  std::vector<size_t> sizes;
  // Taken topics become Subscribing and are not returned again, so the loop ends at an empty
  // batch. The list does not wait for acknowledgements between takes.
  for (;;) {
    auto batch = list.TakeSubscribeBatch();
    if (batch.empty()) break;
    sizes.push_back(batch.size());
    for (auto& t : batch) sent.push_back(t->name);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
  EXPECT_EQ(sent, names);
  // The expected order comes from the same comparison, so this checks the 'w' rule without relying
  // on it.
  EXPECT_EQ(sent.front()[0], 'w');
}
