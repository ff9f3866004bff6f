// The push road into the active sync manager with the interface's own
// intake: a change made by another client at the
// drive service stand-in, its broker side-car, the push session, the sync
// push handler, the intake, the manager's change intake.
#include <json/json.h>

#include <mutex>

#include "HVOSyncDLLInterface.h"
#include "HVOSyncMgr.h"
#include "MqttSyncController.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "mqtt_test_support.h"
#include "push_road_support.h"
#include "plat/utf.h"
#include "testing/drive_server_kit.h"

namespace {

using mqtttest::WaitUntil;

// Follows one folder change end to end: an mkdir request sent under another client's key has to
// reach a recording sync manager as a single job. The fixture fills the sync log database, loads
// the config singleton from it, makes the recorder the active manager and builds the controller
// over the session. The test then connects, subscribes, makes the change and polls the recorder,
// whose list is guarded by a mutex because jobs may arrive while the test reads it.
const char* kSeed = R"JSON({
  "accounts": [
    {"userId": "kim", "userIdx": 7001, "nickname": "Kim Min", "location": 11, "locationCode": "kr1",
     "tree": [{"name": "Docs", "children": [{"name": "a.txt", "content": "hello"}]}]}]
})JSON";

constexpr char kOtherKey[] = "0A1B2C3D4E5";  // the client that makes the changes
// Differs from the key that Mkdir sends in its header, so the change arrives as another client's
// and not as an echo of this session.
constexpr char16_t kOwnKey[] = u"FFFFFFFFFFF";

// The manager's change intake, recorded.
struct IntakeMgr : CHVOSyncMgr {
  std::mutex lock;
  std::vector<std::pair<std::string, JOB>> jobs;
  int PushJob(const JOB& job) override {
    std::lock_guard<std::mutex> g(lock);
    jobs.emplace_back("PushJob", job);
    return 1;
  }
  void AddChangeInfo(const JOB* job) override {
    std::lock_guard<std::mutex> g(lock);
    jobs.emplace_back("AddChangeInfo", *job);
  }
  // Returns a copy made under the lock, so the caller can walk its snapshot while further jobs are
  // recorded.
  std::vector<std::pair<std::string, JOB>> Jobs() {
    std::lock_guard<std::mutex> g(lock);
    return jobs;
  }
};

class IntakeRoadTest : public mqtttest::PushRoadTest<mqtttest::LoggedTest> {
 protected:
  IntakeRoadTest() : PushRoadTest(kSeed) {}
  void SetUp() override {
    PushRoadTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function; without this check the steps
    // below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_EQ(db.OpenSyncLogMgr(u"kim", u"\\PLVSyncLog_new.db"), 1);
    ASSERT_EQ(db.SetSyncConfig(u"C:\\Sync"), 0);
    CSyncConfigManager::Instance().ClearLists();
    CSyncConfigManager::Instance().SetSyncLogInfo(&db);
    ASSERT_EQ(db.UpdateSyncConfig(u"C:\\Sync", 1, nullptr, 0), 0);
    ASSERT_EQ(db.AddLocalSyncConfig(u"\\. Personal_Root", u"/. Personal_Root", u"root", 1), 0);
    // Must follow the two rows written above, since the lists were cleared before those rows
    // existed.
    CSyncConfigManager::Instance().ReloadSyncConfig();
    mgr = std::make_unique<IntakeMgr>();
    Iface().Controller().ExchangeActiveSyncMgrForTesting(mgr.get());
    controller = std::make_unique<CMqttSyncController>(session);
  }
  void TearDown() override {
    controller.reset();
    // The interface lets go of the manager before it is destroyed, and the config singleton lets
    // go of the database before it closes; otherwise both would keep pointers into a finished
    // test.
    Iface().Controller().ExchangeActiveSyncMgrForTesting(nullptr);
    mgr.reset();
    CSyncConfigManager::Instance().SetSyncLogInfo(nullptr);
    CSyncConfigManager::Instance().ClearLists();
    db.CloseSyncLogMgr();
    PushRoadTest::TearDown();
  }
  static CHVOSyncDLLInterface& Iface() { return CSingleton<CHVOSyncDLLInterface>::GetInstance(); }
  void Mkdir(const std::string& parentKey, const std::string& name) {
    ASSERT_EQ(200, server
                       ->Call("GET", "/rl/11/file/mkdir.api?resourceKey=" + parentKey + "&resourceName=" + name,
                              {"Cookie: " + Cookie("kim"),
                               std::string("HalvoSvcType: QTV/HVO-AXADDON Ver 0.1|") + kOtherKey,
                               "Content-Type: application/json"},
                              {})
                       .status);
  }

  CSyncLogInfo db;
  CMqttSession session;
  std::unique_ptr<CMqttSyncController> controller;
  std::unique_ptr<IntakeMgr> mgr;
};

TEST_F(IntakeRoadTest, APersonalFolderChangeBecomesAJobOfTheActiveManager) {
  ASSERT_TRUE(controller->Connect(u"kim", u"dom300", u"ten9", kOwnKey, plat::Utf8To16(Cookie("kim"))))
      << session.GetLastErrorCode();
  ASSERT_TRUE(controller->SubscribeAccountTopics());
  auto client = session.GetClient();
  // The change waits for the confirmed subscription, because a notice published earlier could find
  // nobody listening.
  ASSERT_TRUE(client && WaitUntil([&] { return client->IsTopicSubscribed("kim"); }));
  Mkdir(Key("kim:/Docs"), "New");
  ASSERT_TRUE(WaitUntil([&] { return !mgr->Jobs().empty(); }));
  const auto jobs = mgr->Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const auto& [road, job] = jobs[0];
  EXPECT_EQ(road, "AddChangeInfo");
  EXPECT_EQ(job.kind, kChangePushNotice);
  // The job names the parent whose content changed, Docs, and not the created folder New.
  EXPECT_EQ(WideToUtf8(job.path), WideToUtf8(u"\\. Personal_Root\\Docs"));
  EXPECT_EQ(job.server, 1);
  EXPECT_EQ(job.folder, 1);
  EXPECT_EQ(job.value3, DELETE_FOLDER_NONE);
}

}  // namespace
