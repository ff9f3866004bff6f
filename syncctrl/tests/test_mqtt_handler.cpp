// The push handler base: queue, handler thread, translation into notices,
// the target-id filter and Stop.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "MqttMessageHanlder.h"
#include "mqtt_test_support.h"

namespace {

using mqtttest::WaitUntil;

// Records the notices it is handed; the filter passes every notice with
// `pass` (kind 10 is handled whatever the filter says).
class RecordingHandler : public CMqttMessageHanlder {
 public:
  ~RecordingHandler() override { StopAndJoin(); }
  void FilterNotiEvent(NotiEvent& e) override { e.filterResult = pass ? kNotiFilterChangeAndAction : kNotiFilterDrop; }
  void HandlerNotiEvent(NotiEvent& e) override {
    std::unique_lock<std::mutex> l(mu);
    if (hold) {
      busy = true;
      cv.notify_all();
      cv.wait(l, [this] { return !hold; });
    }
    handled.push_back(e);
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  void OnSessionError(int code) override {
    std::lock_guard<std::mutex> l(mu);
    errors.push_back(code);
  }
  void OnUpdateMessage(const std::shared_ptr<CMqttUpdateMsg>&) override { ++updates; }

  std::vector<NotiEvent> Handled() {
    std::lock_guard<std::mutex> l(mu);
    return handled;
  }
  bool WaitHandled(size_t n) {
    return WaitUntil([&] { return Handled().size() >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    hold = false;
    cv.notify_all();
  }

  std::atomic<bool> pass{true};
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool busy = false;
  std::vector<NotiEvent> handled;
  std::vector<std::thread::id> threads;
  std::vector<int> errors;
  std::atomic<int> updates{0};
};

std::shared_ptr<CMqttMessage> Parse(const std::string& payload, const std::string& topic = "kim") {
  std::shared_ptr<CMqttBaseMsg> out;
  EXPECT_TRUE(CMqttProtocol().ParseMessage(topic, payload, out)) << payload;
  return std::dynamic_pointer_cast<CMqttMessage>(out);
}

class MqttHandlerTest : public mqtttest::LoggedTest {};

TEST_F(MqttHandlerTest, TranslationPairsTargetsWithPaths) {
  RecordingHandler h;
  h.SetIdentity(u"KEY01", u"kim");
  struct Case {
    const char* payload;
    std::vector<std::pair<std::u16string, std::u16string>> notices;  // target, notiPath
  } cases[] = {
      {R"({"target":["A","B","C"],"targetPath":["/p/"]})", {{u"A", u"/p/"}, {u"B", u""}, {u"C", u""}}},
      {R"({"target":["A"],"targetPath":["/p/","/q/"]})", {{u"A", u"/p/"}, {u"", u"/q/"}}},
      {R"({"target":["A","B"]})", {{u"A", u""}, {u"B", u""}}},
      {R"({"targetPath":["/only/"]})", {{u"", u"/only/"}}},
  };
  for (const auto& c : cases) {
    auto msg = Parse(std::string(R"({"action":"ADDON_NOTI_resource_sync","ownerId":"own","clientKey":"CK",
        "detail":{"actionName":"rename","userName":"Kim","resourceName":"r","targetSrc":"/s","targetDst":"/d",
                  "auto-login":"on","kickoutCode":4},)") + (c.payload + 1));
    ASSERT_TRUE(msg);
    std::list<NotiEvent> out;
    ASSERT_TRUE(h.TranslateMsgToNotiEvent(msg, out)) << c.payload;
    ASSERT_EQ(c.notices.size(), out.size()) << c.payload;
    size_t i = 0;
    for (const auto& e : out) {
      EXPECT_EQ(c.notices[i].first, e.target) << c.payload << " #" << i;
      EXPECT_EQ(c.notices[i].second, e.notiPath) << c.payload << " #" << i;
      EXPECT_EQ(kNotiResourceSync, e.kind);
      EXPECT_EQ(u"kim", e.topic);
      EXPECT_EQ(u"CK", e.clientKey);
      EXPECT_EQ(u"own", e.ownerId);
      EXPECT_EQ(kDetailRename, e.detailAction);
      EXPECT_EQ(u"Kim", e.userName);
      EXPECT_EQ(u"r", e.resourceName);
      EXPECT_EQ(u"/s", e.targetSrc);
      EXPECT_EQ(u"/d", e.targetDst);
      EXPECT_EQ(u"on", e.autoLogin);
      EXPECT_EQ(0, e.kickoutCode);  // only the no-target form carries the kick-out fields
      EXPECT_EQ(kNotiFilterDrop, e.filterResult);
      ++i;
    }
  }
}

TEST_F(MqttHandlerTest, NoTargetFormCarriesKickoutFields) {
  RecordingHandler h;
  h.SetIdentity(u"KEY01", u"kim");
  auto msg = Parse(R"({"action":"ADDON_NOTI_kickout","ownerId":"o","clientKey":"C1","data":"dd",
                       "detail":{"kickoutCode":3,"kickoutReason":"elsewhere","auto-login":"off","actionName":"move",
                                 "userName":"u"}})");
  std::list<NotiEvent> out;
  ASSERT_TRUE(h.TranslateMsgToNotiEvent(msg, out));
  ASSERT_EQ(1u, out.size());
  const NotiEvent& e = out.front();
  EXPECT_EQ(kNotiKickout, e.kind);
  EXPECT_EQ(3, e.kickoutCode);
  EXPECT_EQ(u"elsewhere", e.kickoutReason);
  EXPECT_EQ(u"off", e.autoLogin);
  EXPECT_EQ(u"dd", e.data);
  EXPECT_EQ(u"C1", e.clientKey);
  EXPECT_EQ(u"o", e.ownerId);
  EXPECT_EQ(kDetailNone, e.detailAction);  // stays 0 in this form
  EXPECT_EQ(u"", e.userName);
  // Without a detail: the initial values.
  out.clear();
  ASSERT_TRUE(h.TranslateMsgToNotiEvent(Parse(R"({"action":"nothing known"})"), out));
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(kNotiUpdateSync, out.front().kind);
  EXPECT_EQ(0, out.front().kickoutCode);
}

TEST_F(MqttHandlerTest, TargetIdsAreComparedExactly) {
  RecordingHandler h;
  h.SetIdentity(u"KEY01", u"kim");
  struct Case {
    const char* ids;
    bool forMe;
  } cases[] = {{"[]", true}, {"[\"kim\"]", true}, {"[\"lee\",\"kim\"]", true},
               {"[\"Kim\"]", false}, {"[\"lee\"]", false}, {"[\"kim \"]", false}};
  for (const auto& c : cases) {
    std::list<NotiEvent> out;
    bool ok = h.TranslateMsgToNotiEvent(Parse(std::string(R"({"target":["A"],"targetId":)") + c.ids + "}"), out);
    EXPECT_EQ(c.forMe, ok) << c.ids;
    EXPECT_EQ(c.forMe ? 1u : 0u, out.size()) << c.ids;
  }
  EXPECT_EQ(3u, mqtttest::CountLines(
                    "CMqttMessageHanlder::TranslateMsgToNotiEvent:Client don't need translate this mqtt noti"));
}

TEST_F(MqttHandlerTest, QueuedMessagesAreHandledInOrderOnOneThread) {
  RecordingHandler h;
  h.SetIdentity(u"KEY01", u"kim");
  EXPECT_FALSE(h.IsThreadRunning());
  for (int i = 0; i < 50; ++i)
    h.OnMessage(Parse(R"({"target":["K)" + std::to_string(i) + R"("],"targetPath":["/p/"]})"));
  // A message for someone else and an update message give no notice.
  h.OnMessage(Parse(R"({"target":["X"],"targetId":["lee"]})"));
  std::shared_ptr<CMqttBaseMsg> update;
  ASSERT_TRUE(CMqttProtocol().ParseMessage("drive.win.did.1", "{}", update));
  h.OnMessage(update);
  EXPECT_EQ(1, h.updates.load());
  h.OnMessage(Parse(R"({"target":["LAST"]})"));
  ASSERT_TRUE(h.WaitHandled(51));
  auto got = h.Handled();
  ASSERT_EQ(51u, got.size());
  for (int i = 0; i < 50; ++i) {
    std::string k = "K" + std::to_string(i);
    EXPECT_EQ(std::u16string(k.begin(), k.end()), got[i].target);
  }
  EXPECT_EQ(u"LAST", got[50].target);
  EXPECT_TRUE(h.IsThreadRunning());
  std::lock_guard<std::mutex> l(h.mu);
  for (auto& t : h.threads) {
    EXPECT_EQ(h.threads.front(), t);
    EXPECT_NE(std::this_thread::get_id(), t);
  }
}

TEST_F(MqttHandlerTest, IdenticalNoticesStillQueuedForATopicAreHandedOverOnce) {
  RecordingHandler h;
  {
    std::lock_guard<std::mutex> l(h.mu);
    h.hold = true;
  }
  const std::string same = R"({"action":"ADDON_NOTI_update_sync","target":["A"],"targetPath":["/p/"]})";
  const std::string other = R"({"action":"ADDON_NOTI_update_sync","target":["A"],"targetPath":["/q/"]})";
  h.OnMessage(Parse(same));  // taken at once: the thread holds on it
  {
    std::unique_lock<std::mutex> l(h.mu);
    ASSERT_TRUE(h.cv.wait_for(l, std::chrono::seconds(10), [&] { return h.busy; }));
  }
  struct Step {
    std::string topic, payload;
    int times;
  } steps[] = {
      {"kim", same, 1000},  // one queued, like the one being handled (no longer queued)
      {"lee", same, 3},     // another topic: its own one
      {"kim", other, 1},    // another notice on the same topic
      {"kim", same, 2},     // after it: queued again once, to keep the order
  };
  for (const auto& s : steps)
    for (int i = 0; i < s.times; ++i) h.OnMessage(Parse(s.payload, s.topic));
  EXPECT_EQ(4u, h.QueuedCount());
  h.Release();
  ASSERT_TRUE(h.WaitHandled(5));
  ASSERT_TRUE(WaitUntil([&] { return h.QueuedCount() == 0; }));
  // Handed over: a notice like one already taken is queued again.
  h.OnMessage(Parse(same));
  ASSERT_TRUE(h.WaitHandled(6));
  h.StopAndJoin();
  auto got = h.Handled();
  std::vector<std::pair<std::u16string, std::u16string>> seen;  // topic, path
  for (const auto& e : got) seen.emplace_back(e.topic, e.notiPath);
  EXPECT_EQ((std::vector<std::pair<std::u16string, std::u16string>>{{u"kim", u"/p/"},
                                                                     {u"kim", u"/p/"},
                                                                     {u"lee", u"/p/"},
                                                                     {u"kim", u"/q/"},
                                                                     {u"kim", u"/p/"},
                                                                     {u"kim", u"/p/"}}),
            seen);
}

TEST_F(MqttHandlerTest, IdentityChangesWhileTheHandlerThreadReadsIt) {
  // Seeded and bounded: a writer switches between names of one length (an
  // unguarded copy beside it comes out torn) and a longer one (the buffer is
  // replaced under an unguarded copy), while the handler thread filters
  // notices by the user id and a reader takes copies.
  RecordingHandler h;
  const std::u16string kim(40, u'k'), lee(40, u'l'), park(200, u'p');
  const std::string kimId(40, 'k');
  // The first identity is in place before the reader starts: an empty one
  // is not a torn read.
  h.SetIdentity(u"KEY01", kim);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::mt19937 rng(39);
    while (!done.load()) {
      const uint32_t r = rng() % 5;
      h.SetIdentity(r == 0 ? u"KEY02" : u"KEY01", r == 0 ? park : r % 2 ? kim : lee);
    }
  });
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::u16string id = h.GetUserId(), key = h.GetClientKey();
      torn += !(id == kim || id == lee || id == park) || !(key == u"KEY01" || key == u"KEY02");
    }
  });
  const int kSent = 400;
  for (int i = 0; i < kSent; ++i)
    h.OnMessage(Parse(R"({"target":["T)" + std::to_string(i) + R"("],"targetId":[")" + kimId + R"("]})"));
  const std::string dropped = "CMqttMessageHanlder::TranslateMsgToNotiEvent:Client don't need translate this mqtt noti";
  bool all = WaitUntil([&] { return h.Handled().size() + mqtttest::CountLines(dropped) >= size_t(kSent); }, 60000);
  done = true;
  writer.join();
  reader.join();
  EXPECT_TRUE(all);
  EXPECT_EQ(size_t(kSent), h.Handled().size() + mqtttest::CountLines(dropped));
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(MqttHandlerTest, DroppedByTheFilterUnlessKindTen) {
  RecordingHandler h;
  h.pass = false;
  h.OnMessage(Parse(R"({"action":"ADDON_NOTI_update_sync","target":["A"]})"));
  h.OnMessage(Parse(R"({"action":"ADDON_NOTI_lct","target":["B"]})"));
  h.OnMessage(Parse(R"({"action":"ADDON_NOTI_kickout"})"));
  h.OnMessage(Parse(R"({"action":"ADDON_NOTI_lct"})"));
  ASSERT_TRUE(h.WaitHandled(2));
  h.StopAndJoin();  // everything queued before has been worked off or dropped
  auto got = h.Handled();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(u"B", got[0].target);
  EXPECT_EQ(kNotiLct, got[1].kind);
  EXPECT_EQ(kNotiFilterDrop, got[0].filterResult);
}

TEST_F(MqttHandlerTest, ConnectResultsGoToTheDerivedClass) {
  RecordingHandler h;
  h.OnConnectResult(104);
  h.OnConnectResult(0);
  EXPECT_EQ((std::vector<int>{104, 0}), h.errors);
}

TEST_F(MqttHandlerTest, StopWhileIdleAndWhileBusy) {
  RecordingHandler h;
  // Idle: the thread ends at once, the queue is empty, no thread is left.
  h.OnMessage(Parse(R"({"target":["A"]})"));
  ASSERT_TRUE(h.WaitHandled(1));
  ASSERT_TRUE(WaitUntil([&] { return h.QueuedCount() == 0; }));
  h.Stop();
  EXPECT_FALSE(h.IsThreadRunning());
  EXPECT_EQ(0u, h.QueuedCount());
  EXPECT_EQ(1u, mqtttest::CountLines("CMqttMessageHanlder::_HandlerMqttMessageThreadgo to pHandler->m_bStop"));
  EXPECT_EQ(1u, mqtttest::CountLines("CMqttMessageHanlder::Stopm_bStop = true "));

  // A new message starts a new thread.
  {
    std::lock_guard<std::mutex> l(h.mu);
    h.hold = true;
  }
  h.OnMessage(Parse(R"({"target":["B"]})"));
  h.OnMessage(Parse(R"({"target":["C"]})"));
  {
    std::unique_lock<std::mutex> l(h.mu);
    ASSERT_TRUE(h.cv.wait_for(l, std::chrono::seconds(10), [&] { return h.busy; }));
  }
  // Busy: Stop gives up after its wait, empties the queue and leaves the
  // thread to end after its current notice.
  h.Stop();
  EXPECT_TRUE(h.IsThreadRunning());
  EXPECT_EQ(0u, h.QueuedCount());
  h.Release();
  ASSERT_TRUE(WaitUntil([&] { return !h.IsThreadRunning(); }));
  auto got = h.Handled();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(u"B", got[1].target);  // C was dropped by Stop
  // The next message joins the ended thread and starts another.
  h.OnMessage(Parse(R"({"target":["D"]})"));
  ASSERT_TRUE(h.WaitHandled(3));
  EXPECT_EQ(u"D", h.Handled()[2].target);
}

}  // namespace
