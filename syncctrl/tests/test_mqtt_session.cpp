// The push session: identifier, credentials, host patterns, result codes,
// and the real road (a change at the drive service stand-in, its broker
// side-car, the session, a recording handler), directly and through proxies.
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "ClientIdentity.h"
#include "MqttMessageHanlder.h"
#include "MqttSession.h"
#include "PlistConfig.h"
#include "ProxyConfig.h"
#include "TextConvert.h"
#include "mqtt_peers.h"
#include "mqtt_test_support.h"
#include "push_road_support.h"
#include "plat/netmap.h"
#include "plat/settings.h"
#include "testing/drive_server_kit.h"
#include "testing/machine_fixture.h"
#include "testing/text_match.h"

namespace {

namespace tp = qbx::testpeers;
using mqtttest::CountLines;
using mqtttest::WaitUntil;
using mqtttest::kPushHost;
using mqtttest::ParseJson;

// ---------------------------------------------------------------- pieces

TEST(MqttCookie, PairsAndCredentials) {
  // The password and location of a refused row are placeholders: the loop compares them only when
  // ok is true.
  struct Case {
    const char* cookie;
    bool ok;
    const char* password;
    const char* location;
  } cases[] = {
      {"x=1; VKX_SES=sess; OLBRIX_RE_LOC=kr", true, "sess", "kr"},
      {"OLBRIX_RE_LOC=kr; VKX_SES=sess; x=1", true, "sess", "kr"},             // any order
      {"VKX_SES=a=b==; OLBRIX_RE_LOC=kr", true, "a=b==", "kr"},                // "=" in a value
      {"VKX_SES=first; VKX_SES=second; OLBRIX_RE_LOC=kr", true, "first", "kr"},  // the first value stays
      {"VKX_SES=; OLBRIX_RE_LOC=", true, "", ""},
      {"x=1;VKX_SES=sess;OLBRIX_RE_LOC=kr", false, "", ""},                    // ";" without a blank
      {"x=1; VKX_SES=sess;OLBRIX_RE_LOC=kr", false, "", ""},
      {"VKX_SES=sess", false, "", ""},
      {"OLBRIX_RE_LOC=kr", false, "", ""},
      {"vkx_ses=sess; OLBRIX_RE_LOC=kr", false, "", ""},                       // names are exact
      {"novalue; VKX_SES=s; OLBRIX_RE_LOC=l", true, "s", "l"},                 // a piece without "=" is skipped
      {"", false, "", ""},
      {"; ", false, "", ""},
  };
  // ParseLoginCookie is called on a session that was never given a broker, so the parsing depends
  // on nothing but its argument.
  CMqttSession session;
  for (const auto& c : cases) {
    // Both outputs start as "unchanged" so that a parse which reports success without writing them
    // fails the comparison. The row "VKX_SES=; OLBRIX_RE_LOC=" needs this most, since its right
    // answer is two empty strings.
    std::string password = "unchanged", location = "unchanged";
    EXPECT_EQ(c.ok, session.ParseLoginCookie(c.cookie, &password, &location)) << c.cookie;
    if (c.ok) {
      EXPECT_EQ(c.password, password) << c.cookie;
      EXPECT_EQ(c.location, location) << c.cookie;
    }
  }
  // The splitter's rules in one text: "c" has no "=" and is left out, "b=2=3" is cut at its first
  // "=" only, and the second "a" does not replace the value 1 already held.
  auto pairs = SplitCookiePairs("a=1; b=2=3; c; a=4");
  EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}, {"b", "2=3"}}), pairs);
}

TEST(MqttHost, Patterns) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"push.quenbox.example", true},   // searched, not matched whole: "push.quenbox.exa" is enough
      {"a.b.c", false},                 {"x10.1.2.3", false},             {"1.2.3.4.", true},
      {"push.quenbox.com", true},       {"stage-push.drive.co.kr", true}, {"a.b.cd", true},
      {"10.1.2.3", true},               {"255.255.255.255", true},        {"127.0.0.1", true},
      {"localhost", false},             {"", false},                      {"push", false},
      {"a.b.COM", false},               {"1.2.3", false},                 {"x_y.broker.io", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ok, IsValidBrokerHost(c.host)) << c.host;
  // Host names of any length give an answer (a backtracking matcher ran out
  // of stack at 30,000 characters).
  std::string longName(30000, 'a');
  // No dot at all, so neither pattern can match. The two hosts after it match only at their very
  // end, which makes the check go through all 30,000 characters.
  EXPECT_FALSE(IsValidBrokerHost(longName));
  EXPECT_TRUE(IsValidBrokerHost(longName + ".push.io"));
  EXPECT_TRUE(IsValidBrokerHost(std::string(30000, '.') + "1.2.3.4"));
}

// The host check gives what the two patterns it stands for give, on short
// random texts of the characters they care about.
TEST(MqttHost, AnswersAsThePatternsOnRandomTexts) {
  const char* ipv4 =
      R"((?=(\b|\D))(((\d{1,2})|(1\d{1,2})|(2[0-4]\d)|(25[0-5]))\.){3}((\d{1,2})|(1\d{1,2})|(2[0-4]\d)|(25[0-5]))(?=(\b|\D)))";
  // Something before a dot, a label of lower-case letters or digits, then two or three lower-case
  // letters and perhaps a two-letter country part. A name with a single dot, such as "push.io",
  // therefore never matches.
  const char* domain = R"(([0-9A-Za-z\-_\.]+)\.([0-9a-z]+\.[a-z]{2,3}(\.[a-z]{2})?))";
  // Pieces the patterns care about, joined at random.
  const char* pieces[] = {"1", "25", "255", "256", "0", "199", "249", "3", ".", ".", ".", "a", "ab", "Zq", "x_", "-", " ", "io", "com", "9a"};
  // The seed is fixed, so the same 20,000 texts come up on every run and a failure can be
  // repeated.
  std::mt19937 rng(20240611);
  int trues = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string host;
    // One to nine pieces a text. The dot stands three times among the twenty pieces because a
    // match of either pattern needs several of them.
    for (int k = 1 + static_cast<int>(rng() % 9); k > 0; --k) host += pieces[rng() % std::size(pieces)];
    bool want = plat::testing::EcmaScriptMatch(host + " ", ipv4, true) || plat::testing::EcmaScriptMatch(host, domain, true);
    trues += want;
    // Stops at the first text on which the two disagree. The quotes in the message show blanks at
    // the ends, which the pieces can produce.
    ASSERT_EQ(IsValidBrokerHost(host), want) << "'" << host << "'";
  }
  EXPECT_GT(trues, 100);  // the texts reach both answers
}

// Codes from 1 to 19 are the client's own results. Those above 100 are a broker's CONNACK return
// code plus 100, so return code 4 (bad user name or password) appears as 104. Gaps such as 4, 10,
// 12 and 17, and values outside the ranges such as 106 and -1, share one text.
TEST(MqttResult, TextsAndCodes) {
  struct Case {
    int code;
    const char16_t* text;
  } cases[] = {
      {0, u"success"},
      {1, u"Out of memory"},
      {2, u"A network protocol error occurred when communicating with the broker"},
      {3, u"Invalid function arguments provided"},
      {5, u"The connection was refused"},
      {6, u"Message not found (internal error)"},
      {7, u"Connection Lost"},
      {8, u"A TLS error occurred"},
      {9, u"Payload too large"},
      {11, u"Authorisation failed"},
      {15, u"Lookup error"},
      {16, u"Proxy error"},
      {18, u"connect timeout"},
      {19, u"SSL read or write error"},
      {101, u"Connection Refused, unacceptable"},
      {102, u"Connection Refused, identifier rejected"},
      {103, u"Connection Refused, Server unavailable"},
      {104, u"Connection Refused, bad user name or password"},
      {105, u"Connection Refused, not authorized"},
      {4, u"undefined reason"},
      {10, u"undefined reason"},
      {12, u"undefined reason"},
      {17, u"undefined reason"},
      {106, u"undefined reason"},
      {-1, u"undefined reason"},
  };
  // The expected text is made a u16string so that the characters are compared and not two
  // pointers.
  for (const auto& c : cases) EXPECT_EQ(std::u16string(c.text), MqttResultText(c.code)) << c.code;
}

// An install folder, a recording collector and a session of the test's own.
class MqttSessionTest : public mqtttest::LoggedTest {
 protected:
  // The collector lives strictly inside the base fixture's span: it is made once the base is set
  // up and released before the base is torn down. A derived fixture has to keep that nesting by
  // calling these two in the same order.
  void SetUp() override {
    mqtttest::LoggedTest::SetUp();
    collector = std::make_unique<logtest::RecordingCollector>();
  }
  void TearDown() override {
    collector.reset();
    mqtttest::LoggedTest::TearDown();
  }
  // Adapters of the machine (the first with a gateway carries the default route).
  void Adapters(const std::string& lines) {
    // The stream is a temporary, so the file is written and closed at the end of its statement,
    // before the setting names it. A second call in the same test replaces the whole list of
    // adapters.
    auto file = plat::testing::CurrentTestMachineRoot() / "adapters.txt";
    std::ofstream(file) << lines;
    plat::SetMachineSetting("net.adapters.file", file.string());
  }
  // Returns copies in the order the collector recorded them, so a test can index the result while
  // further events come in.
  std::vector<plat::collector::Event> EventsOf(const std::string& severity) {
    std::vector<plat::collector::Event> out;
    for (auto& e : collector->Events())
      if (e.severity == severity) out.push_back(e);
    return out;
  }
  std::unique_ptr<logtest::RecordingCollector> collector;
};

TEST_F(MqttSessionTest, IdentifierOfThisInstallation) {
  ASSERT_TRUE(WriteUserPlistValue(u"Common", u"ClientId", u"ABC"));
  // The last field of each adapter line is its gateway. Only eth0 has one here, so its address is
  // taken and not the loopback's; the later list leaves the field empty for both, which leaves no
  // default route.
  Adapters("lo|24||127.0.0.1/255.0.0.0|\neth0|6|02:00:00:00:00:01|10.1.2.3/255.0.0.0|10.1.2.1\n");
  EXPECT_EQ("10.1.2.3", GetDefaultRouteIpv4());
  CMqttSession session;
  session.Init("push.quenbox.com", 443, false);
  EXPECT_EQ("driveWinSync-ABC:10.1.2.3", session.GetClientIdentifier());
  // Init also stores the identifier where GetOwnModulePlistValue reads it, and each later Init
  // overwrites it, as the check after the second Init shows.
  EXPECT_EQ(u"driveWinSync-ABC:10.1.2.3", GetOwnModulePlistValue());
  EXPECT_TRUE(session.GetClient());

  // No default route: the identifier ends in the colon.
  Adapters("lo|24||127.0.0.1/255.0.0.0|\neth0|6|02:00:00:00:00:01|10.1.2.3/255.0.0.0|\n");
  EXPECT_EQ("", GetDefaultRouteIpv4());
  auto first = session.GetClient();
  session.Init("push.quenbox.com", 443, true);
  EXPECT_EQ("driveWinMount-ABC:", session.GetClientIdentifier());
  EXPECT_NE(first, session.GetClient());  // a new client replaces the old one
  EXPECT_EQ(u"driveWinMount-ABC:", GetOwnModulePlistValue());

  // An empty client id is made and kept.
  ASSERT_TRUE(WriteUserPlistValue(u"Common", u"ClientId", u""));
  // InitBroker takes the mount flag first and a wide host name, and leads to the same state as
  // Init. The adapters still have no gateway, so this identifier ends in the colon too.
  session.InitBroker(false, u"push.quenbox.com", 443);
  std::string id = GetClientId();
  EXPECT_EQ(32u, id.size());
  EXPECT_EQ("driveWinSync-" + id + ":", session.GetClientIdentifier());
  EXPECT_EQ("push.quenbox.com", session.GetHost());
  EXPECT_EQ(443, session.GetPort());
}

// The session's callbacks are called by hand, without a broker. A failure code is reported as
// 20000 plus the code (7 becomes 20007), while 0 stays 0, so callers can test the error code for
// zero.
TEST_F(MqttSessionTest, ResultsCodesAndTheirCollectorLines) {
  CMqttSession session;
  // The callbacks run on the test's own thread here, so the vector needs no lock; RecordingHandler
  // below does need one.
  struct Recorder : CMqttSessionObserver {
    void OnMessage(const std::shared_ptr<CMqttBaseMsg>&) override {}
    void OnConnectResult(int code) override { codes.push_back(code); }
    std::vector<int> codes;
  } observer;
  session.SetObserver(&observer);
  EXPECT_EQ(0, session.GetLastErrorCode());
  session.OnDisconnected(7);
  EXPECT_EQ(20007, session.GetLastErrorCode());
  EXPECT_EQ(u"Connection Lost", session.GetResultText());
  // A connection clears the last error and sets the connected state, but the observer is not
  // called for it: the codes it holds at the end are 7, 104 and 0.
  session.OnConnected();
  EXPECT_EQ(0, session.GetLastErrorCode());
  EXPECT_TRUE(session.IsConnected());
  session.OnDisconnected(104);
  EXPECT_FALSE(session.IsConnected());
  EXPECT_EQ(20104, session.GetLastErrorCode());
  session.OnDisconnected(0);
  EXPECT_EQ(0, session.GetLastErrorCode());
  EXPECT_EQ((std::vector<int>{7, 104, 0}), observer.codes);
  // The severity follows the code: the lost connection (7) is a warning, the refusal by the broker
  // (104) an error, and the clean end (0) leaves no collector line.
  auto warnings = EventsOf("warning"), errors = EventsOf("error");
  ASSERT_EQ(1u, warnings.size());
  EXPECT_NE(std::string::npos, warnings[0].message.find("Connect MQTT failed after retry,client id: "));
  EXPECT_NE(std::string::npos, warnings[0].message.find(" code:7 reason:Connection Lost"));
  ASSERT_EQ(1u, errors.size());
  EXPECT_NE(std::string::npos, errors[0].message.find(" code:104 reason:Connection Refused, bad user name or password"));
}

// Without a connection each call returns false, but only some leave a trace. The count of
// collector events is checked after each group, so a new line in one of the silent cases fails the
// test.
TEST_F(MqttSessionTest, NothingWithoutAConnection) {
  CMqttSession session;
  session.Init("push.quenbox.com", 443, false);
  EXPECT_FALSE(session.Subscribe(u"kim"));
  EXPECT_FALSE(session.SubscribeTopics({u"kim"}));
  EXPECT_FALSE(session.Unsubscribe(u"kim"));
  EXPECT_FALSE(session.UnsubscribeTopics({u"kim"}));
  EXPECT_TRUE(collector->Events().empty());
  // An empty topic is reported even without a connection, unlike the valid topics above, so it is
  // checked before the connection is.
  EXPECT_FALSE(session.Subscribe(u""));
  ASSERT_EQ(1u, collector->Events().size());
  EXPECT_EQ("[MQTT_LOG] Subscribe find empty topic string.", collector->Events()[0].message);
  // A cookie without the session or the location: false before any network traffic.
  EXPECT_FALSE(session.Connect(u"kim", u"x=1;VKX_SES=s;OLBRIX_RE_LOC=kr"));
  EXPECT_FALSE(session.Connect(u"kim", u""));
  // A cookie that cannot be parsed leaves the last error at 0, so the caller learns of it from the
  // return value alone.
  EXPECT_EQ(0, session.GetLastErrorCode());
  EXPECT_EQ(1u, collector->Events().size());
  // A host that matches neither pattern: false, one warning.
  session.Init("localhost", 443, false);
  // The cookie is a good one this time, so the refusal comes from the host: "localhost" has no dot
  // and is no address.
  EXPECT_FALSE(session.Connect(u"kim", u"VKX_SES=s; OLBRIX_RE_LOC=kr"));
  ASSERT_EQ(2u, collector->Events().size());
  EXPECT_EQ("Connect MQTT failed", collector->Events()[1].message);
  // Disconnect succeeds although nothing was ever connected, so it can be called without asking
  // first.
  EXPECT_TRUE(session.Disconnect());
}

// ---------------------------------------------------------------- the real road

const char* kSeed = R"JSON({
  "accounts": [
    {"userId": "kim", "userIdx": 7001, "nickname": "Kim Min", "location": 11, "locationCode": "kr1",
     "tree": [{"name": "Docs", "children": [{"name": "a.txt", "content": "hello"}, {"name": "Sub", "children": []}]},
              {"name": "Other", "children": []}]},
    {"userId": "Park", "userIdx": 7002, "nickname": "Park", "location": 11, "locationCode": "kr1",
     "tree": [{"name": "Pics", "children": [{"name": "Sub", "children": [{"name": "p.txt", "content": "p"}]}]}]}],
  "drives": [{"kind": "group", "name": "Team", "collaboDriveId": "@1001", "groupId": "G_Team01", "location": 21,
              "members": [{"userId": "kim", "role": "MANAGER", "ownership": "W"}],
              "tree": [{"name": "Plans", "children": [{"name": "t.txt", "content": "t"}]}]}],
  "shares": [{"owner": "Park", "path": "/Pics", "shareNo": 777, "members": [{"userId": "kim", "ownership": "W"}]}]
})JSON";

constexpr char kOtherKey[] = "0A1B2C3D4E5";  // the process key of the client that makes the changes
// Given to the handler as its own process key. It differs from kOtherKey, so the notices checked
// below come from changes by another client.
constexpr char kOwnKey[] = "FFFFFFFFFFF";

// Records every notice (the filter passes them all).
class RecordingHandler : public CMqttMessageHanlder {
 public:
  // The stop has to happen in this destructor. Once it has run, the mutex and the vectors are
  // destroyed and virtual calls no longer reach this class, so a notice still being handled would
  // touch dead members if the stop were left to the base.
  ~RecordingHandler() override { StopAndJoin(); }
  void FilterNotiEvent(NotiEvent& e) override { e.filterResult = kNotiFilterChangeAndAction; }
  // Notices are delivered beside the test's thread, hence the lock here and in the getters, which
  // hand out copies.
  void HandlerNotiEvent(NotiEvent& e) override {
    std::lock_guard<std::mutex> l(mu);
    notices.push_back(e);
  }
  // Receives the plain result code, for example 104, and not the 20104 that GetLastErrorCode
  // gives.
  void OnSessionError(int code) override {
    std::lock_guard<std::mutex> l(mu);
    results.push_back(code);
  }
  void OnUpdateMessage(const std::shared_ptr<CMqttUpdateMsg>&) override {}
  std::vector<NotiEvent> Notices() {
    std::lock_guard<std::mutex> l(mu);
    return notices;
  }
  std::vector<int> Results() {
    std::lock_guard<std::mutex> l(mu);
    return results;
  }
  // Counts all notices since the handler was made, not the ones after this call; a test that waits
  // twice has to pass the running total. More than n also ends the wait, so tests that care check
  // the exact size afterwards.
  bool WaitFor(size_t n) {
    return WaitUntil([&] { return Notices().size() >= n; }, 15000);
  }
  std::mutex mu;
  std::vector<NotiEvent> notices;
  std::vector<int> results;
};

std::u16string W(const std::string& s) { return Utf8ToWide(s); }

class MqttRoadTest : public mqtttest::PushRoadTest<MqttSessionTest> {
 protected:
  MqttRoadTest() : PushRoadTest(kSeed) {}
  void SetUp() override {
    PushRoadTest::SetUp();
    // A fatal failure in the base's SetUp only returns from that function, so without this check
    // the rest would go on with a half-made fixture.
    if (HasFatalFailure()) return;
    handler.SetIdentity(W(kOwnKey), u"kim");
    session = std::make_unique<CMqttSession>();
    session->SetObserver(&handler);
  }
  void TearDown() override {
    // The session goes first, because it calls into the handler as its observer and talks to the
    // server that the base takes down.
    session.reset();
    // The proxy configuration is one object for the whole process; left enabled, it would send the
    // next test's connections through a proxy that is gone.
    CProxyConfig::GetInstance().SetEnabled(false);
    PushRoadTest::TearDown();
  }
  std::string SessionOf(const std::string& user) {
    std::string c = Cookie(user);
    // 8 is the length of "VKX_SES=", so the value runs from there up to the next ";". The name
    // must be in the cookie, since a failed search is not checked for.
    size_t at = c.find("VKX_SES=") + 8;
    return c.substr(at, c.find(';', at) - at);
  }
  // A connected session of `user` with `topics` acknowledged.
  void ConnectAndSubscribe(const std::string& user, const std::vector<std::string>& topics) {
    // The assertions in this helper leave only the helper itself; the calling test goes on after a
    // failure and will fail at its own checks.
    session->Init(kPushHost, 443, false);
    ASSERT_TRUE(session->Connect(W(user), W(Cookie(user)))) << session->GetLastErrorCode();
    std::vector<std::u16string> wide;
    for (auto& t : topics) wide.push_back(W(t));
    ASSERT_TRUE(session->SubscribeTopics(wide));
    // SubscribeTopics returns once the request is made, not when the broker has confirmed it. A
    // message on an unconfirmed topic is dropped, so a change made before this wait ends could be
    // missed.
    auto client = session->GetClient();
    for (auto& t : topics) ASSERT_TRUE(WaitUntil([&] { return client->IsTopicSubscribed(t); })) << t;
  }
  // A call as another client of `user` (its process key in HalvoSvcType).
  qbx::drivetest::HttpAnswer As(const std::string& user, const std::string& method, const std::string& path,
                                const std::string& body = {}) {
    // The part after "|" in HalvoSvcType is the process key that comes back as clientKey in the
    // notice, which tells a receiver which client caused the change.
    return server->Call(method, path,
                        {"Cookie: " + Cookie(user), std::string("HalvoSvcType: QTV/HVO-AXADDON Ver 0.1|") + kOtherKey,
                         "Content-Type: application/json"},
                        body);
  }
  // Declared before the session, so that it is destroyed after it even without TearDown's reset.
  RecordingHandler handler;
  std::unique_ptr<CMqttSession> session;
};

// Seven changes on one topic, each of which must give exactly one notice in the order it was made.
// The file's key is read once at the start and stays valid through its rename and its move.
TEST_F(MqttRoadTest, ChangesArriveInOrderWithTheCausingClientsKey) {
  ConnectAndSubscribe("kim", {"kim"});
  EXPECT_EQ(0, session->GetLastErrorCode());
  std::string a = Key("kim:/Docs/a.txt"), docs = Key("kim:/Docs"), other = Key("kim:/Other");
  ASSERT_EQ(204, As("kim", "POST", "/rl/11/v1/files/" + a + "/rename", R"({"fileName":"b.txt"})").status);
  // The pieces join to {"toParentFileId":"<key of /Other>"}: the raw string ends with the opening
  // quote of the value, and the last literal closes it.
  ASSERT_EQ(204, As("kim", "POST", "/rl/11/v1/files/" + a + "/move", R"({"toParentFileId":")" + other + "\"}").status);
  ASSERT_EQ(200, As("kim", "GET", "/service/rl/11/file/lock?resourceKey=" + a + "&service=drive").status);
  ASSERT_EQ(200, As("kim", "GET", "/service/rl/11/file/unlock?resourceKey=" + a).status);
  ASSERT_EQ(200, As("kim", "GET", "/rl/11/file/mkdir.api?resourceKey=" + docs + "&resourceName=New").status);
  // A REST upload without the header: the upload's addonKey names the client.
  auto check = server->Call("POST", "/rl/11/v1/files/" + docs,
                            {"Cookie: " + Cookie("kim"), "Content-Type: application/json"},
                            R"({"fileName":"u.txt","fileSize":5,"addonKey":"ADDON000001"})");
  ASSERT_EQ(200, check.status) << check.body;
  // An upload takes two steps: the POST announces the file and answers with a URL, the PUT sends
  // the five bytes there. Only the path from "/rl/" on is kept, because Call takes a path and not
  // a whole URL.
  std::string url = ParseJson(check.body)["uploadUrl"].asString();
  std::string path = url.substr(url.find("/rl/"));
  ASSERT_EQ(200, server->Call("PUT", path, {"Cookie: " + Cookie("kim")}, "hello").status);
  ASSERT_EQ(200, As("kim", "GET", "/rl/11/file/delete.api?resourceKey=" + Key("kim:/Docs/Sub")).status);

  ASSERT_TRUE(handler.WaitFor(7)) << handler.Notices().size();
  auto n = handler.Notices();
  // The exact count shows that the announcing POST gave no notice of its own: rename, move, lock,
  // unlock, new folder, upload and deletion make seven.
  ASSERT_EQ(7u, n.size());
  // Rename: kind 3 with the old and the new path.
  EXPECT_EQ(kNotiResourceSync, n[0].kind);
  EXPECT_EQ(kDetailRename, n[0].detailAction);
  EXPECT_EQ(W(a), n[0].target);
  EXPECT_EQ(u"/Docs/a.txt", n[0].targetSrc);
  EXPECT_EQ(u"/Docs/b.txt", n[0].targetDst);
  // Move: kind 0 with detail "move".
  EXPECT_EQ(kNotiUpdateSync, n[1].kind);
  EXPECT_EQ(kDetailMove, n[1].detailAction);
  EXPECT_EQ(u"/Docs/b.txt", n[1].targetSrc);
  // After a move notiPath is the new place and targetSrc the old one; the old path already has the
  // name b.txt from the rename.
  EXPECT_EQ(u"/Other/b.txt", n[1].notiPath);
  // Lock and unlock: kind 3 with the user's name.
  EXPECT_EQ(kNotiResourceSync, n[2].kind);
  EXPECT_EQ(kDetailFileLock, n[2].detailAction);
  EXPECT_EQ(u"Kim Min", n[2].userName);
  EXPECT_EQ(u"/Other/b.txt", n[2].notiPath);
  EXPECT_EQ(kDetailFileUnLock, n[3].detailAction);
  // A new folder, an upload and a deletion: the changed folder, kind 0.
  for (size_t i : {4u, 5u, 6u}) {
    EXPECT_EQ(kNotiUpdateSync, n[i].kind) << i;
    EXPECT_EQ(kDetailNone, n[i].detailAction) << i;
    // For these three the target is the containing folder /Docs and not the new or deleted item,
    // so a receiver has to look into the folder again to find what changed.
    EXPECT_EQ(W(docs), n[i].target) << i;
    EXPECT_EQ(u"/Docs/", n[i].notiPath) << i;
  }
  for (size_t i = 0; i < n.size(); ++i) {
    EXPECT_EQ(u"kim", n[i].topic) << i;
    EXPECT_EQ(u"kim", n[i].ownerId) << i;
    // Index 5 is the upload, sent without the header; its key is the addonKey of the announcing
    // POST.
    EXPECT_EQ(i == 5 ? u"ADDON000001" : W(kOtherKey), n[i].clientKey) << i;
  }
  // A list with one empty topic: one warning, nothing failed.
  EXPECT_TRUE(session->SubscribeTopics({u""}));
  auto messages = collector->Messages();
  EXPECT_EQ(1, std::count(messages.begin(), messages.end(), "[MQTT_LOG] multi subscribe find empty topic."));
  // A list without entries is refused, while the list whose only entry is an empty topic was
  // accepted with a warning.
  EXPECT_FALSE(session->SubscribeTopics({}));
}

// The session goes while a message's call is still in the observer, on the
// client's event-loop thread: the destruction waits for that call (the
// client, and the session the loop calls into, are not freed under it).
TEST_F(MqttRoadTest, TheSessionGoesOnlyAfterTheMessageCallRunningOnTheLoop) {
  // Only the first message sleeps; exchange makes later ones return at once. "inside" tells the
  // test that the call has begun, and "done" is set as its last act, so done being true proves the
  // call ran to its end.
  struct SlowObserver : CMqttSessionObserver {
    std::atomic<bool> inside{false}, done{false};
    void OnMessage(const std::shared_ptr<CMqttBaseMsg>&) override {
      if (inside.exchange(true)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      done = true;
    }
    void OnConnectResult(int) override {}
  } slow;
  ConnectAndSubscribe("kim", {"kim"});
  // The observer is changed only after the subscription is confirmed and before the rename, so the
  // rename's notice goes to the slow one.
  session->SetObserver(&slow);
  const std::string a = Key("kim:/Docs/a.txt");
  ASSERT_EQ(204, As("kim", "POST", "/rl/11/v1/files/" + a + "/rename", R"({"fileName":"b.txt"})").status);
  // Without this wait the session could be gone before the message arrived, and the test would no
  // longer cover a call in progress.
  ASSERT_TRUE(WaitUntil([&] { return slow.inside.load(); }));
  session.reset();
  EXPECT_TRUE(slow.done.load()) << "the session was destroyed under the observer's call";
}

// One change is published on each topic that covers its folder. The new folder in Park's share
// reaches four subscribed topics (the owner's and the share's, each in two spellings), the one in
// the group drive reaches one, which makes five. The acting user's own topic gets none.
TEST_F(MqttRoadTest, EveryTopicThatCoversTheFolder) {
  ConnectAndSubscribe("kim", {"Park", "park", "Park_777", "park_777", "g_team01", "kim"});
  // A missing key becomes an empty string here and is caught by the assertions below, before it
  // could be put into a request.
  std::string sub = Key("Park:/Pics/Sub"), plans = server->KeyOf("@1001", "/Plans").value_or("");
  ASSERT_FALSE(sub.empty());
  ASSERT_FALSE(plans.empty());
  // kim works in Park's shared folder and in the group drive.
  ASSERT_EQ(200, As("kim", "GET", "/rl/11/file/mkdir.api?resourceKey=" + sub + "&resourceName=K").status);
  ASSERT_EQ(200, As("kim", "GET", "/rl/21/file/mkdir.api?resourceKey=" + plans + "&resourceName=G").status);
  ASSERT_TRUE(handler.WaitFor(5)) << handler.Notices().size();
  auto n = handler.Notices();
  ASSERT_EQ(5u, n.size());
  // A map by topic, since nothing is said about the order among the four notices of one change.
  // The size check above comes first because a topic delivered twice would merge into one entry
  // here.
  std::map<std::u16string, std::u16string> pathOf;
  for (auto& e : n) {
    EXPECT_EQ(kNotiUpdateSync, e.kind);
    pathOf[e.topic] = e.notiPath;
  }
  EXPECT_EQ(u"/Pics/Sub/", pathOf[u"Park"]);
  EXPECT_EQ(u"/Pics/Sub/", pathOf[u"park"]);
  EXPECT_EQ(u"/Sub/", pathOf[u"Park_777"]);  // relative to the shared folder
  EXPECT_EQ(u"/Sub/", pathOf[u"park_777"]);
  EXPECT_EQ(u"/Plans/", pathOf[u"g_team01"]);
  // The topic is in lower case (g_team01) while ownerId keeps the group's own spelling. The last
  // notice belongs to the group because that change was made second.
  EXPECT_EQ(u"G_Team01", n.back().ownerId);
  EXPECT_EQ(u"Park", n.front().ownerId);
  EXPECT_EQ(0u, pathOf.count(u"kim"));
}

TEST_F(MqttRoadTest, GivenPublishesAndUnacknowledgedTopics) {
  ConnectAndSubscribe("kim", {"kim"});
  // Crafted payloads through the control call: a refused one never reaches the handler.
  ASSERT_TRUE(server->Push({"kim"}, "[\"not an object\"]"));
  ASSERT_TRUE(server->Push({"kim"}, R"({"action":"ADDON_NOTI_kickout","detail":{"kickoutCode":3}})"));
  ASSERT_TRUE(handler.WaitFor(1));
  // The side-car's record of what the client subscribed.
  auto events = ParseJson(server->PushEvents().value_or("[]"));
  // Looks for a subscribe event of this session's own identifier, so that another client's
  // subscription to the same topic does not count.
  bool subscribed = false;
  for (auto& e : events)
    if (e["cmd"] == "subscribe" && e["client"].asString() == session->GetClientIdentifier())
      for (auto& t : e["topics"]) subscribed = subscribed || t["topic"] == "kim";
  EXPECT_TRUE(subscribed);
  // A topic registered while the broker does not answer stays unacknowledged:
  // what arrives on it is dropped; "kim" still passes.
  ASSERT_TRUE(server->Broker()->Pause());
  // True means only that the topic was registered and the request handed over; the paused broker
  // cannot confirm it.
  EXPECT_TRUE(session->Subscribe(u"later"));
  // OnMessage is called directly, as the client would for an arriving message. "later" is
  // registered but unconfirmed and "never" was not asked for, so both are dropped; "kim" was
  // confirmed before the pause and passes.
  session->OnMessage("later", R"({"target":["L"]})");
  session->OnMessage("never", R"({"target":["N"]})");
  session->OnMessage("kim", R"({"target":["K"]})");
  ASSERT_TRUE(server->Broker()->Resume());
  ASSERT_TRUE(handler.WaitFor(2));
  auto n = handler.Notices();
  ASSERT_EQ(2u, n.size());
  EXPECT_EQ(kNotiKickout, n[0].kind);
  EXPECT_EQ(3, n[0].kickoutCode);
  EXPECT_EQ(u"K", n[1].target);
  // The JSON array published first is the one payload that fails to parse. The messages dropped
  // for their topic leave no such line.
  EXPECT_EQ(1u, CountLines("CMqttProtocol::ParseMqttDriveMessage:Parse mqtt msg failed"));
}

// A refused login is tried twice but reported once: two CONNECTs reach the broker, while the
// observer gets a single 104 and the collector a single error line.
TEST_F(MqttRoadTest, RefusedLogin) {
  std::string wrong = "VKX_SES=NotTheSession123; OLBRIX_RE_LOC=kr1";
  session->Init(kPushHost, 443, false);
  EXPECT_FALSE(session->Connect(u"kim", W(wrong)));
  EXPECT_EQ(20104, session->GetLastErrorCode());
  EXPECT_EQ(u"Connection Refused, bad user name or password", session->GetResultText());
  EXPECT_EQ((std::vector<int>{104}), handler.Results());
  auto errors = EventsOf("error");
  ASSERT_EQ(1u, errors.size());
  EXPECT_NE(std::string::npos, errors[0].message.find("Connect MQTT failed after retry,client id: driveWinSync-"));
  EXPECT_NE(std::string::npos, errors[0].message.find("code:104"));
  // Two CONNECTs with the user name the client builds; the password never shows.
  auto connects = server->Broker()->EventsOf(session->GetClientIdentifier());
  int n = 0;
  for (auto& e : connects)
    if (e.cmd == "connect") {
      ++n;
      // The user name is made of a fixed first part, the location from the cookie and the user,
      // joined by dots. A wrong location therefore changes the login even when the session value
      // is right.
      EXPECT_EQ("olbrix.kr1.kim", e.username.value_or(""));
      EXPECT_TRUE(e.hasPassword);
    }
  EXPECT_EQ(2, n);
  // Neither the session value nor the built user name may appear in a collector line; the log
  // lines are searched for the session value as well. Any new message about a failed login has to
  // keep to this.
  for (auto& e : collector->Events()) {
    EXPECT_EQ(std::string::npos, e.message.find("NotTheSession123")) << e.message;
    EXPECT_EQ(std::string::npos, e.message.find("olbrix.kr1")) << e.message;
  }
  for (auto& l : mqtttest::LogLines()) EXPECT_EQ(std::string::npos, l.find("NotTheSession123")) << l;
  // The right session of the wrong location is refused as well.
  EXPECT_FALSE(session->Connect(u"kim", W("VKX_SES=" + SessionOf("kim") + "; OLBRIX_RE_LOC=jp1")));
  EXPECT_EQ(20104, session->GetLastErrorCode());
  // A refusal leaves nothing behind that blocks the session: the same object connects with the
  // right cookie, and its error code returns to 0.
  EXPECT_TRUE(session->Connect(u"kim", W(Cookie("kim"))));
  EXPECT_EQ(0, session->GetLastErrorCode());
}

TEST_F(MqttRoadTest, BuiltInBrokerHost) {
  // No Init: the built-in endpoint (plist.ini [HostConfig] PushHost, port 443) with the mount identifier.
  ASSERT_TRUE(session->Connect(u"kim", W(Cookie("kim"))));
  EXPECT_EQ(kPushHost, session->GetHost());
  EXPECT_EQ(443, session->GetPort());
  // rfind with position 0 looks only at the start of the text, so this is a test for the prefix.
  EXPECT_EQ(0u, session->GetClientIdentifier().rfind("driveWinMount-", 0));
  EXPECT_TRUE(session->IsConnected());
  EXPECT_TRUE(session->Disconnect());
  EXPECT_FALSE(session->IsConnected());
  // After Disconnect the session refuses topics again, just as one that never connected does.
  EXPECT_FALSE(session->Subscribe(u"kim"));
}

// The same road through an HTTP and then a SOCKS5 proxy, both asking for a user and password. The
// collector line with the proxy's port shows that the configured proxy was taken up.
TEST_F(MqttRoadTest, ThroughEitherProxy) {
  const std::string proxyPw = "Proxy-Secret-9";
  tp::TinyProxy tinyproxy;
  tp::Socks5Proxy microsocks;
  ASSERT_TRUE(tinyproxy.Start("puser", proxyPw));
  ASSERT_TRUE(microsocks.Start("puser", proxyPw));
  CProxyConfig& cfg = CProxyConfig::GetInstance();
  cfg.SetEnabled(true);
  struct Case {
    int type;
    uint16_t port;
    const char* line;
  } cases[] = {{kProxyTypeHttp, tinyproxy.Port(), "MqttClent Set HTTP ProxyServer Addr: 127.0.0.1 Port:"},
               {kProxyTypeSocks5, microsocks.Port(), "MqttClent Set SOCKET5 ProxyServer Addr: 127.0.0.1 Port:"}};
  // The handler is kept for both rounds and its notices add up, so the first round waits for one
  // and the second for two.
  size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(cfg.SetProxy(c.type, {"127.0.0.1", std::to_string(c.port), "puser", proxyPw}));
    // A new session for each round, made after the proxy is set. The assignment frees the previous
    // one, so the old connection is gone before the new session connects.
    session = std::make_unique<CMqttSession>();
    session->SetObserver(&handler);
    ConnectAndSubscribe("kim", {"kim"});
    EXPECT_TRUE(collector->Has(c.line + std::to_string(c.port)));
    // The proxy type is part of the folder's name, which keeps the second round from asking for a
    // folder that already exists.
    ASSERT_EQ(200, As("kim", "GET", "/rl/11/file/mkdir.api?resourceKey=" + Key("kim:/Docs") + "&resourceName=P" +
                                        std::to_string(c.type)).status);
    ASSERT_TRUE(handler.WaitFor(++expected));
    EXPECT_EQ(u"/Docs/", handler.Notices().back().notiPath);
  }
  for (auto& e : collector->Events()) EXPECT_EQ(std::string::npos, e.message.find(proxyPw)) << e.message;
  for (auto& l : mqtttest::LogLines()) EXPECT_EQ(std::string::npos, l.find(proxyPw)) << l;
}

// A broker that takes the TLS connection and the CONNECT and never answers.
class SilentBrokerTest : public MqttSessionTest {
 protected:
  struct Certs {
    std::filesystem::path dir;
    tp::TestCa ca;
    tp::ServerCert cert;
  };
  // The certificates are made at the first use and shared by every test in the process. The object
  // is never deleted, so it can still be read by the exit handler that removes its directory.
  static const Certs& TheCerts() {
    static Certs* certs = [] {
      auto* c = new Certs;
      // mkdtemp replaces the X characters in place, so it needs a writable buffer of the test's
      // own and not the temporary string.
      std::string tmpl = (std::filesystem::temp_directory_path() / "qbx-mqtt-session-XXXXXX").string();
      c->dir = ::mkdtemp(tmpl.data());
      c->ca = tp::MakeTestCa(c->dir);
      c->cert = tp::MakeServerCert(c->ca, {kPushHost});
      std::atexit([] {
        // With an error code given, remove_all reports a failure instead of throwing, which would
        // end the process from within an exit handler.
        std::error_code ec;
        std::filesystem::remove_all(TheCerts().dir, ec);
      });
      return c;
    }();
    return *certs;
  }
  void SetUp() override {
    MqttSessionTest::SetUp();
    plat::netmap::InstallTestCa(TheCerts().ca.certPem);
    // The broker has to be started before the mapping is added, because its port is known only
    // then. The mapping leads the push host's port 443 to it, so the session under test uses its
    // normal host name.
    ASSERT_TRUE(broker.StartTls(TheCerts().cert));
    plat::netmap::AddMapping(kPushHost, 443, "127.0.0.1", broker.Port());
  }
  // A short wait of 1.5 s, so that the timeout itself can be tested quickly.
  std::map<std::string, std::u16string> Settings() override {
    return {{"NetworkConfig/MqttConnectWaitMs", u"1500"}};
  }
  tp::ScriptedBroker broker;
};

TEST_F(SilentBrokerTest, ConnectWaitsAtMostTheSetting) {
  CMqttSession session;
  session.Init(kPushHost, 443, false);
  // Connect blocks until its wait ends, so it runs on another thread while this one plays the
  // broker.
  auto result = std::async(std::launch::async, [&] { return session.Connect(u"kim", u"VKX_SES=s; OLBRIX_RE_LOC=kr1"); });
  // On a slow machine the wait may end before the CONNECT is read here.
  tp::ScriptedBroker::Packet connect;
  bool seen = broker.Accept(10000) && broker.ReadPacket(&connect, 10000);
  // The limit of 20 s is generous against the 1.5 s setting; the test asks that the wait ends, not
  // that it is exact.
  ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(20)));
  EXPECT_FALSE(result.get());
  // The timeout is a result like the others: 18 as the plain code, and 20018 with the 20000 added.
  EXPECT_EQ(18, session.GetLastResult());
  EXPECT_EQ(20018, session.GetLastErrorCode());
  EXPECT_EQ(u"connect timeout", session.GetResultText());
  // The attempt has ended: the connection is closed.
  if (seen) {
    // The upper four bits of an MQTT packet's first byte give its type, and 1 is CONNECT. The mask
    // leaves the flag bits out of the comparison.
    EXPECT_EQ(0x10, connect.command & 0xF0);
    EXPECT_TRUE(broker.WaitClosed(10000));
  }
  EXPECT_FALSE(session.IsConnected());
}

// The same broker with a wait long enough that only a disconnect ends it.
class LongWaitBrokerTest : public SilentBrokerTest {
 protected:
  // Ten minutes, far beyond the 5 s the test allows, so an attempt that ends in time can only have
  // been ended by Disconnect.
  std::map<std::string, std::u16string> Settings() override {
    return {{"NetworkConfig/MqttConnectWaitMs", u"600000"}};
  }
};

TEST_F(LongWaitBrokerTest, DisconnectEndsAnAttemptInProgress) {
  CMqttSession session;
  session.Init(kPushHost, 443, false);
  auto result = std::async(std::launch::async, [&] {
    // Takes the user, the session value and the location directly, without a cookie to parse.
    return session.ConnectWithCredentials("kim", "s", "kr1");
  });
  tp::ScriptedBroker::Packet connect;
  ASSERT_TRUE(broker.Accept(10000));
  // Once the CONNECT has been read, the attempt is known to be waiting for its answer. A
  // Disconnect before that point could come ahead of the attempt and would test something else.
  ASSERT_TRUE(broker.ReadPacket(&connect, 10000));
  EXPECT_TRUE(session.Disconnect());
  // Disconnect is called from a different thread than the waiting Connect and has to wake it;
  // Connect then returns false and its connection is closed.
  ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(broker.WaitClosed(10000));
  // A CONNACK that comes too late finds nobody waiting for it.
  broker.Send(tp::wire::Connack(0));
  EXPECT_FALSE(session.IsConnected());
}

}  // namespace
