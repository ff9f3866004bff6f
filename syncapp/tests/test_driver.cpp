// The engine driver over the engine double, a real sync database, the
// registry of the machine root and a stand-in main program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "AgentServer.h"
#include "ClickStats.h"
#include "HVOSync.h"
#include "RegistryAccess.h"
#include "SyncLogInfo.h"
#include "UserValues.h"
#include "log_test_support.h"
#include "null_sync_sink.h"
#include "plat/alert.h"
#include "syncapp_support.h"

namespace syncapptest {
namespace {

constexpr char16_t kUser[] = u"kim";
constexpr char16_t kRoot[] = u"C:\\Users\\kim\\Quenbox";
constexpr char kCookie[] = "VKX_SES=kim-secret-7f3a; OLBRIX_RE_LOC=kr1; OLBRIX_SES=kim-olbrix-91c2";

stSYNC_LOGIN_INFO LoginOf(const char16_t* user) {
  stSYNC_LOGIN_INFO login{};
  std::char_traits<char16_t>::copy(login.userId, user, std::char_traits<char16_t>::length(user));
  const std::u16string cookie = plat::Utf8To16(kCookie);
  std::memcpy(login.cookie, cookie.data(), cookie.size() * 2);
  std::memcpy(login.domain, u"api.quenbox.example", 38);
  login.port = 443;
  login.userIdx = -1;
  login.keepData = 1;
  login.externalGroupRestricted = 1;
  return login;
}

uint32_t AccountValue(const char16_t* name, uint32_t def = 0xFFFFFFFF) {
  return ReadRegistryDword(plat::reg::kCurrentUser, GetAccountKeyPath(kUser), name, def);
}

void SetAccountValue(const char16_t* name, uint32_t value) {
  ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, GetAccountKeyPath(kUser), name, value, kRegistryPersistent,
                                 false, plat::reg::kAllAccess));
}

// The sync database of the account with the sync root and two selected folders.
void StoreConfiguration() {
  CSyncLogInfo db;
  ASSERT_EQ(db.OpenSyncLogMgr(kUser, u"\\PLVSyncLog_new.db"), 1);
  ASSERT_EQ(db.SetSyncConfig(kRoot), 0);
  ASSERT_EQ(db.AddLocalSyncConfig(u"C:\\Users\\kim\\Quenbox\\A", u"/A", u"key-a", 1), 0);
  ASSERT_EQ(db.AddLocalSyncConfig(u"C:\\Users\\kim\\Quenbox\\B", u"/B", u"key-b", 1), 0);
  db.CloseSyncLogMgr();
}

// The engine calls by name, without their arguments.
std::vector<std::string> CallNames(const EngineDouble& engine) {
  std::vector<std::string> names;
  for (const std::string& call : engine.Calls()) names.push_back(call.substr(0, call.find(' ')));
  return names;
}

class DriverTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_TRUE(WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", kUser,
                                    kRegistryPersistent, plat::reg::kAllAccess));
    previousSink = plat::ui::SetAlertSink([this](const plat::ui::AlertBox& box) {
      std::lock_guard<std::mutex> g(boxLock);
      boxes.push_back(box);
      return plat::ui::kIdOk;
    });
  }
  void TearDown() override {
    DriverFixture::TearDown();
    plat::ui::SetAlertSink(previousSink);
    Czavavu::Instance().Stop();
  }
  // Codes of the direct records, and the states of the queued ones, once the
  // main thread's posts ran and the queue is empty.
  void Settle() {
    ASSERT_TRUE(PumpUntil([&] { return driver->CopyDataQueue().Count() == 0; }));
    // The queue is empty once the sender took the last record; its send
    // then ends with the stand-in's answer, which a marker state shows.
    const size_t before = main.CopyData(kCopyDataTrayState).size();
    driver->SendCopyDataToMain(kCopyDataTrayState, 99, nullptr);
    ASSERT_TRUE(main.WaitForCopyData(kCopyDataTrayState, before + 1, 30000));
  }
  std::vector<uint32_t> DirectCodes() const {
    std::vector<uint32_t> codes;
    for (const Json::Value& e : main.CopyData())
      if (e["code"].asUInt() != kCopyDataTrayState) codes.push_back(e["code"].asUInt());
    return codes;
  }
  std::vector<uint32_t> States() const {
    std::vector<uint32_t> states;
    for (const Json::Value& e : main.CopyData(kCopyDataTrayState))
      if (e["cbData"].asUInt() != 99) states.push_back(e["cbData"].asUInt());
    return states;
  }
  bool FirstLoginPosted() const {
    for (const Json::Value& e : main.Of("message"))
      if (e["message"].asUInt() == kMsgFirstLogin && e["wparam"].asUInt() == 1 && e["lparam"].asInt() == 0)
        return true;
    return false;
  }

  plat::ui::AlertSink previousSink;
  std::mutex boxLock;
  std::vector<plat::ui::AlertBox> boxes;
};

struct LoginCase {
  const char* name;
  bool key;          // the account's LoginOpt key exists
  bool logined;      // Logined = 1
  int syncOff;       // -1: absent
  bool configured;   // the database holds a sync root
  EngineAnswers answers;
  std::vector<std::string> calls;  // engine calls after SetProcessMainThreadID
  std::vector<uint32_t> direct;    // direct codes in order; 38 and 51 as 380/381 and 513
  std::vector<uint32_t> states;
  bool firstLoginPost;
  bool versionFlag;  // PersonalSyncPathVersionFlag = 2
  bool markers;      // SharedFolderMigrateFlag 5 and MigrateFinsh 1
};

EngineAnswers DataMigration(int selected, bool shared) {
  EngineAnswers a;
  a.needDataMigrate = true;
  a.selectConfigCount = selected;
  a.needSharedMigrate = shared;
  return a;
}

TEST_F(DriverTest, LoginFollowsTheAccountsState) {
  EngineAnswers shared;
  shared.needSharedMigrate = true;
  const LoginCase cases[] = {
      // The state 0 at the end of an apply does not go out: a running sync
      // (3) ends only by an explicit state from the engine.
      {"new account, configured", false, false, -1, true, {},
       {"ReadSyncConfig", "CheckMigrateFailedItem", "SetAutoSyncList"}, {22, 14}, {3}, true, true, true},
      {"known account, nothing configured", true, true, -1, false, {},
       {"IsNeedDataMigrate", "IsNeedSharedFolderMigrate", "ReadSyncConfig"}, {380}, {7}, false, true, true},
      {"sync off", true, true, 1, true, {}, {}, {380}, {8}, false, true, true},
      {"key without Logined, sync on", true, false, 0, true, {},
       {"ReadSyncConfig", "CheckMigrateFailedItem", "SetAutoSyncList"}, {22, 14}, {3}, true, false, true},
      {"data migration due", true, true, 0, true, DataMigration(1, false),
       {"IsNeedDataMigrate", "IsSelectConfigListCount", "DataMigrate"}, {380, 381, 513}, {}, false, false, false},
      {"data migration without a selected list, shared due", true, true, 0, true, DataMigration(0, true),
       {"IsNeedDataMigrate", "IsSelectConfigListCount", "IsNeedSharedFolderMigrate", "SharedFolderMigrate"},
       {380, 381, 513}, {}, false, false, false},
      {"shared-folder migration due", true, true, 0, true, shared,
       {"IsNeedDataMigrate", "IsNeedSharedFolderMigrate", "SharedFolderMigrate"}, {380, 381, 513}, {}, false, false,
       false},
  };
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh account, database, driver and main window for each row.
    DeleteRegistryTree(plat::reg::kCurrentUser, GetAccountKeyPath(kUser));
    WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"ChangAccountFlag", u"",
                        kRegistryPersistent, plat::reg::kAllAccess);
    if (c.key) SetAccountValue(u"Probe", 1);
    if (c.logined) SetAccountValue(u"Logined", 1);
    if (c.syncOff >= 0) SetAccountValue(u"SyncOff", static_cast<uint32_t>(c.syncOff));
    {
      CSyncLogInfo db;
      ASSERT_EQ(db.OpenSyncLogMgr(kUser, u"\\PLVSyncLog_new.db"), 1);
      db.ClearSyncConfigWithout(u"");
      db.CloseSyncLogMgr();
    }
    if (c.configured) StoreConfiguration();
    driver->Uninit();
    main.Kill();
    ASSERT_TRUE(main.Start({"--no-login", "--no-sync"}));
    engine.SetAnswers(c.answers);
    const size_t callsBefore = engine.Calls().size();
    driver = std::make_unique<CSyncManager>(engine, plat::win::CurrentThreadId());
    ASSERT_TRUE(driver->Load());

    driver->SetLoginInfo(LoginOf(kUser));
    Settle();

    std::vector<std::string> calls = CallNames(engine);
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(callsBefore));
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "InitSyncCtrl");
    EXPECT_EQ(calls[1], "SetProcessMainThreadID");
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()), c.calls);
    std::vector<uint32_t> direct;
    for (const Json::Value& e : main.CopyData()) {
      const uint32_t code = e["code"].asUInt();
      if (code == kCopyDataTrayState) continue;
      if (code == kCopyDataMigrating) direct.push_back(e["head"].asString() == "01" ? 381 : 380);
      else if (code == kCopyDataMigrateState) direct.push_back(e["head"].asString() == "03000000" ? 513 : 510);
      else direct.push_back(code);
    }
    EXPECT_EQ(direct, c.direct);
    EXPECT_EQ(States(), c.states);
    EXPECT_EQ(FirstLoginPosted(), c.firstLoginPost);
    EXPECT_TRUE(driver->IsLoggedIn());
    EXPECT_EQ(AccountValue(u"Logined"), 1u);
    EXPECT_NE(AccountValue(u"SyncCfgKey", 0), 0u);
    EXPECT_EQ(AccountValue(u"PersonalSyncPathVersionFlag") == 2, c.versionFlag);
    EXPECT_EQ(IsMigrateFinished() == 1 && GetSharedFolderMigrateFlag() == 5, c.markers);
    const bool changeRecorded = ReadRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(),
                                                   u"ChangAccountFlag", u"") == kUser;
    EXPECT_EQ(changeRecorded, !c.configured && c.syncOff != 1 && c.answers.init && !c.answers.needDataMigrate &&
                                  !c.answers.needSharedMigrate);
    EXPECT_TRUE(Czavavu::Instance().IsRunning());
  }
}

TEST_F(DriverTest, AppliedConfigurationReachesTheEngineAndTheMainProgram) {
  StoreConfiguration();
  SetAccountValue(u"Logined", 1);
  SetAccountValue(u"SyncOff", 0);
  driver->SetLoginInfo(LoginOf(kUser));
  Settle();

  // The engine got one setting: the stored root, kind 0, sync id 1 and the
  // two selected folders.
  const std::vector<stSYNC_SETTING> settings = engine.LastAutoSyncList();
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(std::u16string(settings[0].localRootPath), kRoot);
  EXPECT_EQ(settings[0].selectType, 0);
  EXPECT_EQ(settings[0].syncId, 1);
  EXPECT_EQ(settings[0].itemCount, 2u);
  EXPECT_EQ(engine.LastAutoSyncItems(),
            (std::vector<std::u16string>{u"C:\\Users\\kim\\Quenbox\\A", u"C:\\Users\\kim\\Quenbox\\B"}));
  // The login record the engine started with: the texts and the six
  // numbers, no e-mail.
  const stSYNC_LOGIN_INFO init = engine.LastInitLogin();
  EXPECT_EQ(std::u16string(init.userId), kUser);
  EXPECT_EQ(plat::Utf16To8(init.cookie), kCookie);
  EXPECT_EQ(std::u16string(init.email), u"");
  EXPECT_EQ(init.port, 443);
  EXPECT_EQ(init.userIdx, -1);
  EXPECT_EQ(init.keepData, 1);
  EXPECT_EQ(init.externalGroupRestricted, 1);

  // The main program: code 22 with the count, code 14 with the folder.
  const standin::Events applied = main.CopyData(kCopyDataConfigApplied);
  ASSERT_EQ(applied.size(), 1u);
  const int32_t one = 1;
  EXPECT_EQ(applied[0]["sha256"].asString(), DigestOf(&one, 4));
  const standin::Events folder = main.CopyData(kCopyDataSyncFolder);
  ASSERT_EQ(folder.size(), 1u);
  char16_t expected[1024] = {};
  std::char_traits<char16_t>::copy(expected, kRoot, std::char_traits<char16_t>::length(kRoot));
  EXPECT_EQ(folder[0]["sha256"].asString(), DigestOf(expected, sizeof expected));
  EXPECT_EQ(driver->LocalSyncFolder(), kRoot);
  EXPECT_EQ(GetHybridRoot(), kRoot);
  driver->WaitLogoutChangeJob();
  driver->WaitLogoutChangeJob();  // once only: the second returns at once

  // The log lines of the login and the apply.
  const std::string log = logtest::AllLogText(logtest::LogFolderOf(u""));
  EXPECT_NE(log.find(": SyncManager get register key|Logined:0|Syncoff:0"), std::string::npos);
  EXPECT_NE(log.find(": Request sync config from db"), std::string::npos);
  EXPECT_NE(log.find(": sync SetSyncInfoList begin"), std::string::npos);
  EXPECT_NE(log.find("\tConfigured Auto Sync Count :  1"), std::string::npos);
  EXPECT_NE(log.find(": sync SetSyncInfoList end"), std::string::npos);
  // The cookie went to the click-statistics sender and nowhere else.
  EXPECT_TRUE(Czavavu::Instance().HasCookie());
  EXPECT_EQ(log.find("kim-secret-7f3a"), std::string::npos);
  EXPECT_EQ(log.find("kim-olbrix-91c2"), std::string::npos);

  // A failing engine answer is only logged; the folder stays.
  engine.SetAnswers([] {
    EngineAnswers a;
    a.autoSyncResult = 4;
    return a;
  }());
  stSYNC_SETTING_LIST list;
  list.count = 1;
  std::memcpy(list.entries[0].localRootPath, u"C:\\Other", 16);
  driver->SetSyncInfoList(list);
  EXPECT_EQ(driver->LocalSyncFolder(), u"C:\\Other");
  EXPECT_NE(logtest::AllLogText(logtest::LogFolderOf(u""))
                .find("CSyncManager::SetSyncInfoList: sync Configured Auto Sync Operating Failed! |errcode:4"),
            std::string::npos);
}

TEST_F(DriverTest, RefusedLoginShowsOneBoxAndKeepsTheDriverLoggedOut) {
  engine.SetAnswers([] {
    EngineAnswers a;
    a.init = 0;
    return a;
  }());
  driver->SetLoginInfo(LoginOf(kUser));
  EXPECT_FALSE(driver->IsLoggedIn());
  {
    std::lock_guard<std::mutex> g(boxLock);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Fail to load HVOSyncCtrl.dll");
    EXPECT_EQ(boxes[0].caption, driver->AppName());
    EXPECT_EQ(boxes[0].style, plat::ui::kMbOk);
  }
  EXPECT_EQ(OpenMessageBoxCount(), 0);
  EXPECT_EQ(CallNames(engine), (std::vector<std::string>{"InitSyncCtrl"}));
  EXPECT_EQ(AccountValue(u"Logined"), 0xFFFFFFFFu);
  // A configuration while logged out changes nothing.
  stSYNC_SETTING_LIST list;
  list.count = 1;
  std::memcpy(list.entries[0].localRootPath, u"C:\\S", 8);
  driver->SetSyncInfoList(list);
  EXPECT_EQ(engine.CountOf("SetAutoSyncList"), 0u);
  EXPECT_EQ(driver->LocalSyncFolder(), u"");
  driver->ShowSyncFailLog();
  Settle();
  EXPECT_TRUE(States().empty());
  EXPECT_NE(logtest::AllLogText(logtest::LogFolderOf(u""))
                .find("CSyncManager::SetLoginInfo: SyncManager load HVOSyncCtrl.dll fail."),
            std::string::npos);
}

// The tray state the driver computes from a request.
TEST_F(DriverTest, TrayStateRules) {
  struct Case {
    const char* name;
    bool configured;
    int engineKind;  // what HVOGetSyncSetting answers (whole folder off, no items when not 0)
    std::vector<int32_t> requests;
    std::vector<uint32_t> sent;
  };
  const Case cases[] = {
      {"explicit states go as they are", false, 0, {3, 5, 7, 8}, {3, 5, 7, 8}},
      {"no configuration", false, 0, {0, 4, 2}, {7, 7, 7}},
      // With the failure list the idle requests become 4 (no new failures).
      {"idle requests", true, 0, {0, 1, 2, 6}, {4, 4, 4, 4}},
      {"after 3 only 4 or an explicit state", true, 0, {3, 0, 6, 4, 3, 8}, {3, 4, 3, 8}},
      {"selective sync with nothing selected", true, 2, {0, 4}, {7, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteRegistryTree(plat::reg::kCurrentUser, GetAccountKeyPath(kUser));
    {
      CSyncLogInfo db;
      ASSERT_EQ(db.OpenSyncLogMgr(kUser, u"\\PLVSyncLog_new.db"), 1);
      db.ClearSyncConfigWithout(u"");
      db.CloseSyncLogMgr();
    }
    if (c.configured) StoreConfiguration();
    SetAccountValue(u"Logined", 1);
    SetAccountValue(u"SyncOff", 0);
    driver->Uninit();
    driver = std::make_unique<CSyncManager>(engine, plat::win::CurrentThreadId());
    ASSERT_TRUE(driver->Load());
    engine.SetAnswers({});
    driver->SetLoginInfo(LoginOf(kUser));
    driver->SendSyncState(8);  // a known last state, not 3
    Settle();
    const size_t before = States().size();
    EngineAnswers a;
    a.settingKind = c.engineKind;
    a.wholeFolder = c.engineKind == 0;
    engine.SetAnswers(a);
    for (int32_t r : c.requests) driver->SendSyncState(r);
    Settle();
    const std::vector<uint32_t> all = States();
    EXPECT_EQ(std::vector<uint32_t>(all.begin() + static_cast<long>(before), all.end()), c.sent);
    EXPECT_EQ(driver->LastStateSent(), static_cast<int32_t>(c.sent.back()));
  }
}

// The driver's other roads: a changed login, a full restart, a manual
// resync below the placeholder root, and the engine's codes sent back.
class HybridInfoSink final : public NullSyncSink {
 public:
  void OnGetHybridSyncInfo(HYBRID_SYNC_INFO_DATA* out) override {
    const std::u16string root = u"C:\\Users\\kim\\Quenbox";
    std::memcpy(out->rootPath, root.data(), root.size() * 2);
  }
};

TEST_F(DriverTest, ChangedLoginRestartAndManualResync) {
  SetAccountValue(u"Logined", 1);
  SetAccountValue(u"SyncOff", 1);
  driver->SetLoginInfo(LoginOf(kUser));
  ASSERT_EQ(engine.CountOf("InitSyncCtrl"), 1u);

  // A changed login goes to the engine; the stored record stays.
  driver->ChangeLoginInfo(LoginOf(u"lee"));
  EXPECT_EQ(engine.CountOf("SetLoginInfo lee"), 1u);
  EXPECT_EQ(std::u16string(driver->LoginRecord().userId), kUser);

  // A full restart starts the engine again with the stored record.
  ClearUpgradV30SyncFrist();
  driver->ResyncAll();
  EXPECT_EQ(engine.CountOf("InitSyncCtrl kim"), 2u);
  EXPECT_EQ(GetUpgradV30SyncFrist(), 1u);

  // Below the placeholder root only the part after it goes to the engine;
  // a path elsewhere goes unchanged; a null path does nothing.
  HybridInfoSink sink;
  CAgentServer* server = StartAgentServer(kAgentServerSync, 1, &sink);
  ASSERT_NE(server, nullptr);
  driver->ManualResync(u"\\\\?\\c:\\users\\KIM\\Quenbox\\Docs\\a.txt");
  EXPECT_EQ(engine.LastManualResync(), u"\\Docs\\a.txt");
  driver->ManualResync(u"D:\\Elsewhere\\b.txt");
  EXPECT_EQ(engine.LastManualResync(), u"D:\\Elsewhere\\b.txt");
  driver->ManualResync(nullptr);
  EXPECT_EQ(engine.CountOf("ProcessManualResync"), 2u);
  StopAgentServer(server);

  // A bare code from a transfer thread comes back on the receiver's thread
  // as a notice with an empty payload.
  std::thread transfer([&] { driver->OnNotifyCode(8); });
  transfer.join();
  ASSERT_TRUE(PumpUntil([&] { return !engine.DeliveredNotices().empty(); }));
  const EngineDouble::Delivered notice = engine.DeliveredNotices().front();
  EXPECT_EQ(notice.code, 8);
  EXPECT_EQ(notice.thread, plat::win::CurrentThreadId());
  EXPECT_TRUE(notice.emptyPayload);
}

TEST_F(DriverTest, UninitStopsTheEngineAndDropsTheQueue) {
  driver->SetLoginInfo(LoginOf(kUser));
  ASSERT_TRUE(main.WaitForCopyData(kCopyDataTrayState, 1, 30000));  // the login's state 7
  ASSERT_TRUE(main.Command("hold"));
  // Records queued behind a held one are dropped by Uninit, not sent.
  for (int i = 0; i < 5; ++i) driver->SendCopyDataToMain(kCopyDataTrayState, 4, nullptr);
  ASSERT_TRUE(main.WaitForEvent("held", 30000));
  const size_t callsBefore = engine.Calls().size();
  driver->Uninit();  // waits at most 500 ms for the sender, which is held
  std::vector<std::string> calls = CallNames(engine);
  calls.erase(calls.begin(), calls.begin() + static_cast<long>(callsBefore));
  EXPECT_EQ(calls, (std::vector<std::string>{"StopDataMigrate", "FinalizeSyncCtrl"}));
  EXPECT_EQ(driver->CopyDataQueue().Count(), 0);
  EXPECT_EQ(driver->WorkWindow(), nullptr);
  EXPECT_FALSE(Czavavu::Instance().IsRunning());
  EXPECT_FALSE(Czavavu::Instance().HasCookie());
  // The held record is answered after the driver let its sender go; the
  // sender then stops.
  ASSERT_TRUE(main.Command("release"));
  ASSERT_TRUE(main.WaitForCopyData(kCopyDataTrayState, 2, 30000));
  driver.reset();
  EXPECT_EQ(main.CopyData(kCopyDataTrayState).size(), 2u);
}

}  // namespace
}  // namespace syncapptest
