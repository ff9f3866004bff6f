#pragma once
// The push controller against the Aedes side-car without the drive service
// stand-in: users with passwords, the push host mapped to the broker's TLS
// listener (or to a second listener whose certificate names another host),
// the broker stopped and started again on new ports, a sync manager taking
// the notices' jobs as the active manager of the sync control object, and a
// recording owner of the controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MqttSyncController.h"
#include "SyncLogInfo.h"
#include "determine_support.h"
#include "mqtt_peers.h"
#include "mqtt_test_support.h"
#include "push_intake_support.h"
#include "plat/netmap.h"
#include "plat/utf.h"

namespace pushtest {

namespace tp = qbx::testpeers;
using mqtttest::WaitUntil;

// The built-in push host of the install folder's settings.
inline constexpr char kBrokerHost[] = "push.quenbox.example";
inline constexpr char16_t kOwnKey[] = u"FFFFFFFFFFF";

// Records what the controller tells its owner.
class RecordingOwner : public IMqttPushOwner {
 public:
  void OnPushNoticesMayBeMissed(Reason reason) override {
    std::lock_guard<std::mutex> l(m_mu);
    m_told.push_back(reason);
    m_cv.notify_all();
  }
  std::vector<int> Told() {
    std::lock_guard<std::mutex> l(m_mu);
    return m_told;
  }
  bool WaitTold(size_t n, int ms) {
    std::unique_lock<std::mutex> l(m_mu);
    return m_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return m_told.size() >= n; });
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::vector<int> m_told;
};

struct Certs {
  std::filesystem::path dir;
  tp::TestCa ca;
  tp::ServerCert good;   // names the push host
  tp::ServerCert other;  // names another host only
};

inline const Certs& TheCerts() {
  static Certs* certs = [] {
    auto* c = new Certs;
    std::string tmpl = (std::filesystem::temp_directory_path() / "qbx-push-outage-XXXXXX").string();
    c->dir = ::mkdtemp(tmpl.data());
    c->ca = tp::MakeTestCa(c->dir);
    c->good = tp::MakeServerCert(c->ca, {kBrokerHost}, "good");
    c->other = tp::MakeServerCert(c->ca, {"other.quenbox.example"}, "other");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(TheCerts().dir, ec);
    });
    return c;
  }();
  return *certs;
}

class PushOutageTest : public dettest::DetermineTest {
 protected:
  void SetUp() override {
    dettest::DetermineTest::SetUp();
    RootTypes({OLBRIX_FOLDER_GROUP, OLBRIX_FOLDER_PUBLIC});
    active = std::make_unique<intaketest::ActiveManager>(*mgr);
    plat::netmap::InstallTestCa(TheCerts().ca.certPem);
    ASSERT_TRUE(StartBroker()) << "run scripts/setup";
    controller = std::make_unique<CMqttSyncController>(session);
    controller->SetOwner(&owner);
  }
  void TearDown() override {
    controller.reset();
    active.reset();
    dettest::DetermineTest::TearDown();
  }
  std::map<std::string, std::u16string> Settings() override {
    return {{"NetworkConfig/MqttConnectWaitMs", u"20000"}, {"NetworkConfig/MqttReconnectMaxDelayMs", u"2000"}};
  }
  // Starts the broker (again: on new ports) and maps the push host to it.
  bool StartBroker() {
    tp::PushBroker::Options o;
    o.users = {{"olbrix.kr.kim", "secret-kim"}, {"olbrix.kr.lee", "secret-lee"}};
    o.tls = TheCerts().good;
    tp::PushBroker::Options::TlsListener other;
    other.name = "other";
    other.cert = TheCerts().other;
    o.tlsListeners.push_back(other);
    if (!broker.Start(o)) return false;
    MapTo(broker.TlsPort());
    return true;
  }
  void MapTo(uint16_t port) { plat::netmap::AddMapping(kBrokerHost, 443, "127.0.0.1", port); }
  static std::u16string Cookie(const std::string& user) {
    return plat::Utf8To16("VKX_SES=secret-" + user + "; OLBRIX_RE_LOC=kr");
  }
  // Connected as kim with the account topics and two folder topics.
  void ConnectKim(const std::set<_SYNCCONFIG_INFO>& folders = Folders({"g_team", "c_co"})) {
    ASSERT_TRUE(controller->Connect(u"kim", u"dom300", u"ten9", kOwnKey, Cookie("kim")))
        << session.GetLastErrorCode();
    controller->SubscribeAccountTopics();
    controller->SubscribeFolderTopics(folders);
  }
  // Folder entries with their stored topics: "g_*" a group, "c_*" a public
  // folder, each named after its topic.
  static std::set<_SYNCCONFIG_INFO> Folders(const std::vector<std::string>& topics) {
    std::set<_SYNCCONFIG_INFO> out;
    for (const auto& t : topics) {
      const std::u16string w = plat::Utf8To16(t);
      const std::u16string root = t[0] == 'g' ? u"/. Group_Root/" : u"/. Public_Root/";
      out.insert({u"key_" + w, root + w, w});
    }
    return out;
  }
  // The topics the broker saw this client subscribe (and not unsubscribe)
  // since its last CONNECT.
  std::set<std::string> SubscribedSinceLastConnect() {
    std::vector<tp::BrokerEvent> events = broker.EventsOf(session.GetClientIdentifier());
    std::set<std::string> out;
    for (const auto& e : events) {
      if (e.cmd == "connect") out.clear();
      for (const auto& [topic, qos] : e.topics) {
        if (e.cmd == "subscribe") out.insert(topic);
        if (e.cmd == "unsubscribe") out.erase(topic);
      }
    }
    return out;
  }
  // Connected, the broker holding exactly `topics` for this client, and the
  // client seeing each acknowledged.
  bool WaitSubscribedExactly(const std::set<std::string>& topics, int ms) {
    return WaitUntil(
        [&] {
          if (!session.IsConnected() || SubscribedSinceLastConnect() != topics) return false;
          auto client = session.GetClient();
          return client && std::all_of(topics.begin(), topics.end(),
                                       [&](const std::string& t) { return client->IsTopicSubscribed(t); });
        },
        ms);
  }
  // A change notice on a folder topic becomes a job of the active manager.
  void ExpectANoticeThrough(const std::string& topic, const std::string& below) {
    active->Clear();
    ASSERT_TRUE(broker.Publish(topic, R"({"action":"ADDON_NOTI_update_sync","target":["K"],"targetPath":["/)" +
                                          below + R"(/"]})",
                               1));
    ASSERT_TRUE(active->WaitFor(1, 10000)) << topic;
    const JOB job = active->Jobs()[0];
    EXPECT_NE(std::u16string::npos, job.path.find(plat::Utf8To16(below))) << topic;
    EXPECT_EQ(job.third_path, u"K") << topic;
  }
  // Waits `ms` and returns how many calls the owner had then.
  size_t ToldAfter(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return owner.Told().size();
  }

  std::unique_ptr<intaketest::ActiveManager> active;
  tp::PushBroker broker;
  CMqttSession session;
  RecordingOwner owner;
  std::unique_ptr<CMqttSyncController> controller;
};

// The account topics of kim's login.
inline std::set<std::string> KimTopics(std::set<std::string> folders) {
  folders.insert({"kim", "dom300", "ten9"});
  return folders;
}

using Clock = std::chrono::steady_clock;
inline double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace pushtest
