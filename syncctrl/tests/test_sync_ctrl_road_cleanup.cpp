// The controller's start on the real road (the stand-in with its broker
// side-car) as far as the account clean-up goes: the first start of a user
// resets every table and marks it done, the next start resets nothing; a
// start after another account used the computer tells the host of the
// unlink (code 33, on the calling thread) and starts with empty file tables;
// a start that drops the data recycles the listed files.
#include <gtest/gtest.h>

#include <any>
#include <cstring>
#include <filesystem>

#include "HVOSyncCtrl.h"
#include "MqttSyncController.h"
#include "RegistryAccess.h"
#include "SyncNoticeRecords.h"
#include "UserValues.h"
#include "mqtt_test_support.h"
#include "plat/file.h"
#include "plat/netmap.h"
#include "plat/process.h"
#include "plat/utf.h"
#include "push_road_support.h"
#include "syncctrl_support.h"

namespace {

// The account has to be the one that the login, the recent id and the planted databases below
// name.
const char* kSeed = R"JSON({"accounts": [{"userId": "kim", "userIdx": 7001, "nickname": "Kim", "location": 11,
    "locationCode": "kr1", "tree": [{"name": "Docs", "children": [{"name": "a.txt", "content": "hello"}]}]}]})JSON";

// Copies at most N - 1 units into a zeroed field, so the text always ends in a terminator and a
// longer one is cut.
template <size_t N>
void Put(char16_t (&field)[N], const std::u16string& text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1) * sizeof(char16_t));
}

constexpr char16_t kRoot[] = u"C:\\Users\\kim\\Quenbox";

// Codes and tray states, with the thread they came on.
struct RecordingHost : CHVOSyncCallback {
  // Both lists grow together, so the same index gives a notice and the thread it came on.
  std::vector<std::pair<int32_t, int32_t>> notices;
  std::vector<plat::ThreadId> threads;
  void OnSyncNotify(int32_t code, std::any payload) override {
    const _TRAYICON_STAT* state = std::any_cast<_TRAYICON_STAT>(&payload);
    notices.emplace_back(code, state ? static_cast<int32_t>(*state) : -1);
    threads.push_back(plat::CurrentThreadId());
  }
  void OnNotifyCode(int32_t) override {}
};

class CtrlRoadCleanup : public mqtttest::PushRoadTest<mqtttest::LoggedTest> {
 protected:
  CtrlRoadCleanup() : PushRoadTest(kSeed) {}
  void SetUp() override {
    PushRoadTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be asked
    // for here before the server is used.
    if (HasFatalFailure()) return;
    for (const char* h : {"api.quenbox.example", "acl.quenbox.example", "storage.quenbox.example"})
      plat::netmap::AddMapping(h, 443, "127.0.0.1", server->Port());
    SetResourceLocation(u"11");
    ASSERT_TRUE(WriteUser(u"recent_id0", u"kim"));
    std::memset(&login, 0, sizeof login);
    Put(login.email, u"kim@example.com");
    Put(login.userId, u"kim");
    Put(login.cookie, plat::Utf8To16(Cookie("kim")));
    Put(login.domain, u"storage.quenbox.example");
    login.port = 443;
    // Keeping the data is the default of these tests; the last one turns it off before its start.
    login.keepData = 1;
  }
  void TearDown() override {
    // The push controller is a single instance that outlives each test, so its session is ended
    // before the base takes the server down.
    CMqttSyncController::Instance().Disconnect();
    PushRoadTest::TearDown();
  }
  static bool WriteUser(const std::u16string& name, const std::u16string& value) {
    return WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), name, value, 1,
                               plat::reg::kAllAccess);
  }
  // The default of 7 tells a missing value from a stored 0, which marks the first start as done.
  static uint32_t ResetFlag() {
    return ReadRegistryDword(plat::reg::kCurrentUser, GetAccountKeyPath(u"kim"), u"EnableDBReset", 7,
                             plat::reg::kRead);
  }
  // A row of the personal table, written before the engine starts.
  static void PlantRow(const std::u16string& rest, int dir) {
    // Uses a database object of its own and closes it again, so the controller finds the file
    // closed when it starts. Call it only while no controller has the database open.
    CSyncLogInfo db;
    ASSERT_EQ(db.OpenSyncLogMgr(u"kim", kSyncDatabaseFile), 1);
    // The root is stored before the row that lies below it.
    ASSERT_EQ(db.SetSyncConfig(kRoot), 0);
    SYNC_LOG_INFO row;
    row.dir_flag = dir;
    Put(row.file_name, std::u16string(kRoot) + u"\\. Personal_Root" + rest);
    Put(row.relative_path, u"\\. Personal_Root" + rest);
    ASSERT_EQ(db.SetSyncInfo(row), 0);
    db.CloseSyncLogMgr();
  }
  static bool HasRow(CHVOSyncCtrl& ctrl, const std::u16string& rest) {
    SYNC_LOG_INFO row{};
    // 0 means that the row was found.
    return ctrl.GetLogInfo()->GetSyncInfo((std::u16string(kRoot) + u"\\. Personal_Root" + rest).c_str(), row) == 0;
  }

  stSYNC_LOGIN_INFO login;
  RecordingHost host;
};

TEST_F(CtrlRoadCleanup, TheFirstStartResetsTheTablesAndTheNextStartResetsNothing) {
  // The row is there before the first start, so its absence afterwards is the work of the reset.
  // The flag goes from missing, read as 7, to 0 in the same start.
  PlantRow(u"\\Docs\\old.txt", 0);
  ASSERT_EQ(ResetFlag(), 7u) << "no value yet";
  {
    CHVOSyncCtrl ctrl;
    ASSERT_EQ(ctrl.InitSyncCtrl(&login, &host), 1);
    EXPECT_FALSE(HasRow(ctrl, u"\\Docs\\old.txt")) << "a user's first start begins with empty tables";
    EXPECT_EQ(ResetFlag(), 0u);
    ASSERT_EQ(ctrl.GetLogInfo()->SetSyncConfig(kRoot), 0);
    ctrl.FinalizeSyncCtrl();
  }
  // Finalizing the controller does not replace this step: the push session belongs to the single
  // instance and would otherwise meet the second start.
  CMqttSyncController::Instance().Disconnect();
  // Planted after the first controller has closed the database. With the flag at 0 the second
  // start must leave the row alone.
  PlantRow(u"\\Docs\\kept.txt", 0);
  CHVOSyncCtrl again;
  ASSERT_EQ(again.InitSyncCtrl(&login, &host), 1);
  EXPECT_TRUE(HasRow(again, u"\\Docs\\kept.txt"));
  EXPECT_EQ(ResetFlag(), 0u);
  again.FinalizeSyncCtrl();
}

TEST_F(CtrlRoadCleanup, AStartAfterAnotherAccountTellsTheHostOfTheUnlink) {
  // Marks the first start as done. Otherwise the first start's reset would empty the tables too,
  // and the missing row would say nothing about the unlink.
  ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, GetAccountKeyPath(u"kim"), u"EnableDBReset", 0,
                                 kRegistryPersistent, false, plat::reg::kAllAccess));
  PlantRow(u"\\Docs\\theirs.txt", 0);
  // The flag names lee while the login is kim's, which is what makes the start treat the root as
  // another account's.
  ASSERT_TRUE(WriteUser(u"ChangAccountFlag", u"lee"));
  CHVOSyncCtrl ctrl;
  ASSERT_EQ(ctrl.InitSyncCtrl(&login, &host), 1);
  ASSERT_EQ(host.notices.size(), 1u);
  EXPECT_EQ(host.notices[0], (std::pair<int32_t, int32_t>{kNotifyTrayState, TRAYICON_STAT_UNLINKING}));
  // The start runs on this thread, so the same thread id shows that the host was told from within
  // the call.
  EXPECT_EQ(host.threads[0], plat::CurrentThreadId()) << "called directly, not posted";
  EXPECT_FALSE(HasRow(ctrl, u"\\Docs\\theirs.txt"));
  EXPECT_FALSE(IsUnregisterHybirding());
  ctrl.FinalizeSyncCtrl();
}

TEST_F(CtrlRoadCleanup, AStartThatDropsTheDataRecyclesTheListedFiles) {
  // Again the first start is marked as done, so that the rows are still there to name the files
  // when the start drops the data.
  ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, GetAccountKeyPath(u"kim"), u"EnableDBReset", 0,
                                 kRegistryPersistent, false, plat::reg::kAllAccess));
  const std::u16string docs = std::u16string(kRoot) + u"\\. Personal_Root\\Docs";
  synctest::Put(docs + u"\\listed.txt", "l");
  // No row is planted for this file. It has to survive, and the Docs folder with it although that
  // folder is listed.
  synctest::Put(docs + u"\\stray.txt", "s");
  PlantRow(u"\\Docs", 1);
  PlantRow(u"\\Docs\\listed.txt", 0);
  // Has to be set before the start, as it is the start that drops the data.
  login.keepData = 0;
  CHVOSyncCtrl ctrl;
  ASSERT_EQ(ctrl.InitSyncCtrl(&login, &host), 1);
  EXPECT_FALSE(synctest::Exists(docs + u"\\listed.txt"));
  EXPECT_TRUE(synctest::Exists(docs + u"\\stray.txt"));
  EXPECT_FALSE(HasRow(ctrl, u"\\Docs\\listed.txt"));
  ctrl.FinalizeSyncCtrl();
}

}  // namespace
