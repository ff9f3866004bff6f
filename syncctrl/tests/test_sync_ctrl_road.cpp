// The sync controller on the real road: the drive service stand-in with its
// broker side-car. Start for a user (database, receiver window, push
// session, the first start's table reset), the replacement of the active
// manager when a root is set (a refused setting, a manager that cannot
// start), the one-off server queries of the controller's socket manager,
// and the end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "HVOSyncCtrl.h"
#include "HVOSyncDLLInterface.h"
#include "MqttSyncController.h"
#include "RegistryAccess.h"
#include "TextConvert.h"
#include "UserValues.h"
#include "mqtt_test_support.h"
#include "plat/netmap.h"
#include "plat/utf.h"
#include "push_road_support.h"
#include "syncctrl_support.h"

namespace {

const char* kSeed = R"JSON({
  "accounts": [
    {"userId": "kim", "userIdx": 7001, "nickname": "Kim Min", "location": 11, "locationCode": "kr1",
     "tree": [{"name": "Docs", "children": [{"name": "a.txt", "content": "hello"},
                                            {"name": "b.txt", "content": "world!"}]}]},
    {"userId": "lee", "userIdx": 7002, "nickname": "Lee", "location": 11,
     "tree": [{"name": "Shared", "children": [{"name": "x.txt", "content": "x"}]}]}],
  "shares": [{"owner": "lee", "path": "/Shared", "shareNo": 501, "members": [{"userId": "kim", "ownership": "R"}]}]
})JSON";

template <size_t N>
void Put(char16_t (&field)[N], const std::u16string& text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1) * sizeof(char16_t));
}

constexpr char16_t kRoot[] = u"C:\\Users\\kim\\Quenbox";

struct QuietHost : CHVOSyncCallback {
  void OnSyncNotify(int32_t, std::any) override {}
  void OnNotifyCode(int32_t) override {}
};

class SyncCtrlRoad : public mqtttest::PushRoadTest<mqtttest::LoggedTest> {
 protected:
  SyncCtrlRoad() : PushRoadTest(kSeed) {}
  void SetUp() override {
    PushRoadTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* h : {"api.quenbox.example", "acl.quenbox.example", "storage.quenbox.example"})
      plat::netmap::AddMapping(h, 443, "127.0.0.1", server->Port());
    SetResourceLocation(u"11");
    ASSERT_TRUE(WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", u"kim", 1,
                                    plat::reg::kAllAccess));
    std::memset(&login, 0, sizeof login);
    Put(login.email, u"kim@example.com");
    Put(login.userId, u"kim");
    Put(login.cookie, plat::Utf8To16(Cookie("kim")));
    Put(login.domain, u"storage.quenbox.example");
    login.port = 443;
    login.keepData = 1;
  }
  void TearDown() override {
    CMqttSyncController::Instance().Disconnect();
    PushRoadTest::TearDown();
  }
  // A file row of the personal root.
  static SYNC_LOG_INFO Row(const std::u16string& name) {
    SYNC_LOG_INFO row;
    Put(row.file_name, std::u16string(kRoot) + u"\\. Personal_Root\\Docs\\" + name);
    Put(row.relative_path, u"\\. Personal_Root\\Docs\\" + name);
    row.file_resourcekey = u"key-" + name;
    return row;
  }

  stSYNC_LOGIN_INFO login;
  QuietHost host;
};

TEST_F(SyncCtrlRoad, StartsForAUserAndEndsWithTheDatabaseClosed) {
  {
    CHVOSyncCtrl ctrl;
    ASSERT_EQ(ctrl.InitSyncCtrl(&login, &host), 1);
    EXPECT_TRUE(ctrl.IsInitialized());
    EXPECT_NE(ctrl.GetReceiverHwnd(), 0u);
    EXPECT_TRUE(ctrl.GetLogInfo()->IsOpen());
    EXPECT_TRUE(CMqttSyncController::Instance().IsMeantUp());
    // A row written now is there at the next start.
    ASSERT_EQ(ctrl.GetLogInfo()->SetSyncConfig(kRoot), 0);
    SYNC_LOG_INFO row = Row(u"kept.txt");
    ASSERT_EQ(ctrl.GetLogInfo()->SetSyncInfo(row), 0);
    ctrl.FinalizeSyncCtrl();
    EXPECT_FALSE(ctrl.GetLogInfo()->IsOpen());
    EXPECT_EQ(ctrl.GetReceiverHwnd(), 0u);
  }
  CMqttSyncController::Instance().Disconnect();
  CHVOSyncCtrl again;
  ASSERT_EQ(again.InitSyncCtrl(&login, &host), 1);
  SYNC_LOG_INFO row{};
  EXPECT_EQ(again.GetLogInfo()->GetSyncInfo(Row(u"kept.txt").file_name, row), 0);
  again.FinalizeSyncCtrl();
}

TEST_F(SyncCtrlRoad, ARootThatCannotStartLeavesNoManagerAndAnEmptyFileTable) {
  CHVOSyncCtrl ctrl;
  ASSERT_EQ(ctrl.InitSyncCtrl(&login, &host), 1);
  ASSERT_EQ(ctrl.GetLogInfo()->SetSyncConfig(kRoot), 0);
  SYNC_LOG_INFO row = Row(u"a.txt");
  ASSERT_EQ(ctrl.GetLogInfo()->SetSyncInfo(row), 0);

  // A setting the configuration manager refuses (a count without items):
  // result 1, nothing else changes.
  stSYNC_SETTING refused{};
  Put(refused.localRootPath, kRoot);
  refused.selectType = 1;
  refused.itemCount = 2;
  EXPECT_EQ(ctrl.SetAutoSyncList(&refused, 1), 0);
  EXPECT_EQ(refused.result, 1);
  EXPECT_EQ(ctrl.GetActiveSyncMgr(), nullptr);
  EXPECT_EQ(ctrl.GetLogInfo()->GetSyncInfo(Row(u"a.txt").file_name, row), 0);

  // The root is a file, not a folder: its manager cannot start.
  synctest::Put(kRoot, "x");
  stSYNC_SETTING setting{};
  setting.syncId = 3;
  Put(setting.localRootPath, kRoot);
  Put(setting.serverRootPath, u"/");
  EXPECT_EQ(ctrl.SetAutoSyncList(&setting, 1), 0);
  EXPECT_EQ(setting.result, 2);
  EXPECT_EQ(ctrl.GetActiveSyncMgr(), nullptr);
  EXPECT_NE(ctrl.GetLogInfo()->GetSyncInfo(Row(u"a.txt").file_name, row), 0);  // the file table cleared
  EXPECT_EQ(ctrl.IsSyncProgress(), 0);
  ctrl.FinalizeSyncCtrl();
}

TEST_F(SyncCtrlRoad, OneOffServerQueries) {
  CHVOSyncCtrl ctrl;
  ASSERT_EQ(ctrl.InitSyncCtrl(&login, &host), 1);
  EXPECT_EQ(ctrl.HVOGetFileSize(plat::Utf8To16(Key("kim:/Docs"))), 11);  // "hello" and "world!"
  EXPECT_EQ(ctrl.HVOGetFileSize(u"no-such-key"), -2);
  std::vector<SharingOwnerFolderInfo> roots;
  EXPECT_EQ(ctrl.HVOGetSharedRootFolderList(&roots), 1);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].name, u"Shared");
  ctrl.FinalizeSyncCtrl();
}

TEST_F(SyncCtrlRoad, ALoginWithoutAWorkingSessionIsNotInitialized) {
  Put(login.cookie, u"VKX_SES=wrong");
  CHVOSyncCtrl ctrl;
  EXPECT_EQ(ctrl.InitSyncCtrl(&login, &host), 0);
  EXPECT_FALSE(ctrl.IsInitialized());
  EXPECT_TRUE(ctrl.GetLogInfo()->IsOpen());  // what was done stays done
  stSYNC_SETTING setting{};
  EXPECT_EQ(ctrl.SetAutoSyncList(&setting, 1), 1);
  ctrl.FinalizeSyncCtrl();
}

}  // namespace
