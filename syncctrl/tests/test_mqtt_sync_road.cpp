// The push controller and the sync push handler on the real road: a change
// at the drive service stand-in, its broker side-car, the push session, the
// handler, the sync control object's intake, the jobs queued at the active
// sync manager and the records posted to the host's main thread (the test
// thread). Personal, shared, group and public folders; each kind and
// removal type the handler makes; a share added while the whole shared root
// is synced; access restriction; a failed connect told to the main program's window in
// another process, also when that window hangs.
#include <json/json.h>

#include <functional>
#include <set>

#include "HVOSyncDLLInterface.h"
#include "MqttSyncController.h"
#include "SyncConfigManager.h"
#include "SyncCtrlRecords.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "determine_support.h"
#include "mqtt_peers.h"
#include "mqtt_test_support.h"
#include "active_intake_road.h"
#include "plat/netmap.h"
#include "plat/utf.h"
#include "plat/window.h"
#include "testing/drive_server_kit.h"
#include "testing/window_owner_process.h"

namespace {

using mqtttest::CountLines;
using mqtttest::WaitUntil;
using mqtttest::kPushHost;
using mqtttest::ParseJson;

const char* kSeed = R"JSON({
  "accounts": [
    {"userId": "kim", "userIdx": 7001, "nickname": "Kim Min", "location": 11, "locationCode": "kr1",
     "tree": [{"name": "Docs", "children": [{"name": "a.txt", "content": "hello"}]}]},
    {"userId": "Park", "userIdx": 7002, "nickname": "Park", "location": 11, "locationCode": "kr1",
     "tree": [{"name": "Pics", "children": [{"name": "Sub", "children": []}]}]},
    {"userId": "Lee", "userIdx": 7003, "nickname": "Lee Ann", "location": 11, "locationCode": "kr1",
     "tree": [{"name": "Plans", "children": []}]}],
  "drives": [{"kind": "group", "name": "Team", "collaboDriveId": "@1001", "groupId": "G_Team01", "location": 21,
              "members": [{"userId": "kim", "role": "MANAGER", "ownership": "W"}],
              "tree": [{"name": "Plans", "children": []}]},
             {"kind": "public", "name": "Company", "groupId": "C_Corp", "location": 31,
              "members": [{"userId": "kim", "ownership": "W"}],
              "tree": [{"name": "Rules", "children": []}]}],
  "shares": [{"owner": "Park", "path": "/Pics", "shareNo": 777, "members": [{"userId": "kim", "ownership": "W"}]}]
})JSON";

// Lee's share to kim, made while the test runs.
const char* kLeeShares = R"JSON({
  "shares": [{"owner": "Lee", "path": "/Plans", "shareNo": 5, "members": [{"userId": "kim", "ownership": "W"}]}]
})JSON";

constexpr char kOtherKey[] = "0A1B2C3D4E5";  // the client that makes the changes
constexpr char16_t kOwnKey[] = u"FFFFFFFFFFF";

std::u16string W(const std::string& s) { return plat::Utf8To16(s); }

class SyncRoadTest : public mqtttest::ActiveIntakeRoadTest {
 protected:
  SyncRoadTest() : ActiveIntakeRoadTest(kSeed) {}
  void SetUp() override {
    ActiveIntakeRoadTest::SetUp();
    if (HasFatalFailure()) return;
  }
  size_t PropertyRequests() {
    size_t n = 0;
    for (const auto& r : server->Requests()) n += r.route == "getPropertyRequest";
    return n;
  }
  qbx::drivetest::HttpAnswer As(const std::string& method, const std::string& path, const char* key = kOtherKey) {
    return server->Call(method, path,
                        {"Cookie: " + Cookie("kim"), std::string("HalvoSvcType: QTV/HVO-AXADDON Ver 0.1|") + key,
                         "Content-Type: application/json"},
                        {});
  }
  void Mkdir(int location, const std::string& parentKey, const std::string& name, const char* key = kOtherKey) {
    ASSERT_EQ(200, As("GET", "/rl/" + std::to_string(location) + "/file/mkdir.api?resourceKey=" + parentKey +
                                 "&resourceName=" + name,
                      key)
                       .status);
  }
  bool Acknowledged(const std::string& topic) {
    auto client = session.GetClient();
    return client && WaitUntil([&] { return client->IsTopicSubscribed(topic); });
  }
  // Connected as kim, with the account topics and the folder topics of a
  // shared, a group and a public folder (resolved at the stand-in).
  void ConnectWithFolders() {
    ASSERT_TRUE(controller->Connect(u"kim", u"dom300", u"ten9", kOwnKey, W(Cookie("kim"))))
        << session.GetLastErrorCode();
    ASSERT_TRUE(controller->SubscribeAccountTopics());
    ASSERT_TRUE(server->ClearRequests());
    ASSERT_TRUE(controller->SubscribeFolderTopics({{W(Key("Park:/Pics")), u"/. Shared_folder/Pics@p1", u""},
                                                   {W(Key("@1001:/Plans")), u"/. Group_Root/Team", u""},
                                                   {W(Key("Company:/Rules")), u"/. Public_Root/Company", u""},
                                                   {u"docs", u"/. Personal_Root/Docs", u""}}));
    for (const char* t : {"kim", "dom300", "ten9", "park_777", "g_team01", "c_corp"})
      ASSERT_TRUE(Acknowledged(t)) << t;
  }
  // The topics this client subscribed, as the side-car recorded them.
  std::set<std::string> SubscribedAtBroker() {
    std::set<std::string> out;
    for (auto& e : ParseJson(server->PushEvents().value_or("[]")))
      if (e["cmd"] == "subscribe" && e["client"].asString() == session.GetClientIdentifier())
        for (auto& t : e["topics"]) out.insert(t["topic"].asString());
    return out;
  }
};

TEST_F(SyncRoadTest, ChangesInEveryRootReachTheSyncManager) {
  ConnectWithFolders();
  EXPECT_EQ(PropertyRequests(), 3u);  // the personal-root folder needs no topic
  // This client's own change first: dropped by the filter.
  Mkdir(11, Key("kim:/Docs"), "Mine", "FFFFFFFFFFF");
  Mkdir(11, Key("kim:/Docs"), "New");
  Mkdir(11, Key("Park:/Pics/Sub"), "K");
  Mkdir(21, Key("@1001:/Plans"), "G");
  Mkdir(31, Key("Company:/Rules"), "P");
  ASSERT_TRUE(active->WaitFor(4) && notices->WaitFor(3)) << active->Jobs().size();
  const std::vector<JOB> jobs = active->Jobs();
  ASSERT_EQ(jobs.size(), 4u);
  struct Want {
    const char16_t* path;
    OLBRIX_FOLDERTYPE type;
    std::string key;
  } want[] = {
      {u"\\. Personal_Root\\Docs", OLBRIX_FOLDER_PERSONAL, Key("kim:/Docs")},
      {u"\\. Shared_folder\\Pics@p1\\Sub", OLBRIX_FOLDER_SHARED, Key("Park:/Pics/Sub")},
      {u"\\. Group_Root\\Team\\Plans", OLBRIX_FOLDER_GROUP, Key("@1001:/Plans")},
      {u"\\. Public_Root\\Company\\Rules", OLBRIX_FOLDER_PUBLIC, Key("Company:/Rules")},
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(jobs[i].kind, kChangePushNotice) << i;
    EXPECT_EQ(plat::Utf16To8(jobs[i].path), plat::Utf16To8(want[i].path)) << i;
    EXPECT_EQ(intaketest::HandedRootType(want[i].path), want[i].type) << i;
    EXPECT_EQ(jobs[i].third_path, W(want[i].key)) << i;
    EXPECT_EQ(jobs[i].folder, 1) << i;
    EXPECT_EQ(jobs[i].server, 1) << i;
    EXPECT_EQ(jobs[i].value3, DELETE_FOLDER_NONE) << i;
  }
  // The three folder changes outside the personal root are told to the sync program.
  auto posts = notices->Records();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(intaketest::FieldText(posts[0].actionName), u"folder_change");
  EXPECT_EQ(intaketest::FieldText(posts[0].itemName), u"Sub");
  EXPECT_EQ(intaketest::FieldText(posts[0].ownerId), u"Park");
  EXPECT_EQ(posts[1].rootCode, 1);
  EXPECT_EQ(intaketest::FieldText(posts[1].folderPath), u". Group_Root\\Team\\Plans");
  EXPECT_EQ(posts[2].rootCode, 2);
  EXPECT_EQ(CountLines("Owner noti, don't need to deal"), 1u);
  // The broker saw exactly the account and folder topics.
  EXPECT_EQ(SubscribedAtBroker(),
            (std::set<std::string>{"kim", "dom300", "ten9", "park_777", "g_team01", "c_corp"}));

  // Leaving the group folder out of the setting unsubscribes exactly its topic.
  ASSERT_TRUE(controller->SubscribeFolderTopics({{W(Key("Park:/Pics")), u"/. Shared_folder/Pics@p1", u""},
                                                 {u"companyroot", u"/. Public_Root/Company", u""}}));
  ASSERT_TRUE(WaitUntil([&] { return !session.GetClient()->IsTopicSubscribed("g_team01"); }));
  EXPECT_TRUE(session.GetClient()->IsTopicSubscribed("park_777"));
}

// Each kind and removal type the handler makes of a notice, one notice each
// through the broker: changes made at the stand-in by another client (a
// rename, a move, a lock) and notices of the service's own (a share removed,
// a shared folder renamed by its owner, group and company drive updates).
// The removals and drive updates bypass the change filters; each queues
// exactly the job below.
TEST_F(SyncRoadTest, EachKindAndRemovalTypeReachesTheSyncManagerAsItsJob) {
  ConnectWithFolders();
  Mkdir(11, Key("kim:/Docs"), "Box");
  ASSERT_TRUE(active->WaitFor(1));
  const std::string a = Key("kim:/Docs/a.txt"), docs = Key("kim:/Docs"), pics = Key("Park:/Pics");
  const std::string box = server->KeyOf("kim", "/Docs/Box").value_or("");
  ASSERT_FALSE(box.empty());
  const auto move = [&](const std::string& to, const std::string& name) {
    const auto answer =
        As("GET", "/rl/11/file/move.api?resourceKey=" + a + "&toParentKey=" + to + "&resourceName=" + name);
    ASSERT_NE(answer.body.find(R"("code":"0")"), std::string::npos) << answer.body;
  };
  const auto push = [&](const std::string& topic, const std::string& payload) {
    ASSERT_TRUE(server->Push({topic}, payload));
  };
  struct Row {
    const char* what;
    std::function<void()> cause;
    EventChangeInfo kind;
    std::u16string path, newPath;
    std::string key;
    int folder;
    int32_t removal;
  };
  const std::u16string personal = u"\\. Personal_Root\\Docs";
  const std::vector<Row> rows = {
      {"rename", [&] { move(docs, "b.txt"); }, kChangeRenamed, personal + u"\\a.txt", personal + u"\\b.txt", a, 0,
       DELETE_FOLDER_NONE},
      {"move", [&] { move(box, "b.txt"); }, kChangeMoved, personal + u"\\b.txt", personal + u"\\Box\\b.txt", a, 0,
       DELETE_FOLDER_NONE},
      {"lock", [&] { ASSERT_EQ(As("GET", "/service/rl/11/file/lock?resourceKey=" + a).status, 200); },
       kChangeUpdate, personal + u"\\Box\\b.txt", u"", a, 0, DELETE_FOLDER_NONE},
      {"shared folder renamed by its owner",
       [&] {
         push("park_777", R"({"action":"ADDON_NOTI_resource_sync","ownerId":"Park","target":[")" + pics +
                              R"("],"detail":{"actionName":"sharedRootRename","targetSrc":"/",)"
                              R"("resourceName":"Photos"}})");
       },
       kChangeRenamed, u"\\. Shared_folder\\Pics@p1", u"\\. Shared_folder\\Photos@p1", pics, 1,
       DELETE_FOLDER_RENAMED},
      {"share removed",
       [&] {
         // The share is gone: the member's property lookup of it is refused.
         qbx::drivetest::Fault refused;
         refused.route = "getPropertyRequest";
         refused.errorForm = "message";
         refused.errorCode = "1046";
         refused.errorText = "no such resource";
         refused.count = 1;
         ASSERT_TRUE(server->SetFault(refused));
         push("kim", R"({"action":"ADDON_NOTI_remove_share_folder","ownerId":"Park","target":[")" + pics +
                         R"("],"detail":{"actionName":"cancelShared","resourceName":"Photos@p1"}})");
       },
       kChangeDeleted, u"\\. Shared_folder\\Photos@p1", u"", pics, 1, DELETE_FOLDER_SHARED_REMOVED},
      {"group drive update",
       [&] { push("g_team01", R"({"action":"ADDON_NOTI_group_update","target":["gk"]})"); }, kChangePushNotice,
       u"\\. Group_Root", u"", "gk", 1, DELETE_FOLDER_GROUP_UPDATE},
      {"company drive update",
       [&] { push("c_corp", R"({"action":"ADDON_NOTI_public_group_update","target":["pk"]})"); },
       kChangePushNotice, u"\\. Public_Root", u"", "pk", 1, DELETE_FOLDER_PUBLIC_UPDATE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    active->Clear();
    r.cause();
    ASSERT_TRUE(active->WaitFor(1, 10000));
    const std::vector<JOB> jobs = active->Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].kind, r.kind);
    EXPECT_EQ(plat::Utf16To8(jobs[0].path), plat::Utf16To8(r.path));
    EXPECT_EQ(plat::Utf16To8(jobs[0].new_path), plat::Utf16To8(r.newPath));
    EXPECT_EQ(jobs[0].third_path, W(r.key));
    EXPECT_EQ(jobs[0].folder, r.folder);
    EXPECT_EQ(jobs[0].server, 1);
    EXPECT_EQ(jobs[0].value3, r.removal);
  }
  // The removed share took its topic along.
  EXPECT_TRUE(WaitUntil([&] { return !session.GetClient()->IsTopicSubscribed("park_777"); }));
}

TEST_F(SyncRoadTest, AShareAddedWhileTheSharedRootIsSyncedSubscribesItsTopic) {
  ASSERT_TRUE(controller->Connect(u"kim", u"kim", u"kim", kOwnKey, W(Cookie("kim"))));
  ASSERT_TRUE(controller->SubscribeAccountTopics());
  ASSERT_TRUE(controller->SubscribeFolderTopics({{u"sharedroot", u"/. Shared_folder", u""}}));
  ASSERT_TRUE(Acknowledged("Park_777"));  // the share list's topic keeps its case
  // Lee shares a folder with kim, and the service tells kim.
  ASSERT_TRUE(server->Seed(kLeeShares)) << server->LastError();
  const std::string plans = Key("Lee:/Plans");
  ASSERT_TRUE(server->Push({"kim"}, R"({"action":"ADDON_NOTI_update_share_folder","ownerId":"Lee",)"
                                    R"("target":[")" + plans + R"("],"detail":{"actionName":"sharedFolder",)"
                                    R"("resourceName":"Plans","userName":"Lee Ann"}})"));
  ASSERT_TRUE(active->WaitFor(1) && notices->WaitFor(1));
  ASSERT_TRUE(Acknowledged("lee_5"));
  EXPECT_EQ(SubscribedAtBroker(), (std::set<std::string>{"kim", "Park_777", "lee_5"}));
  const JOB change = active->Jobs()[0];
  EXPECT_EQ(change.path, u"\\. Shared_folder");
  EXPECT_EQ(change.third_path, W(plans));
  EXPECT_EQ(intaketest::HandedRootType(u"\\. Shared_folder"), OLBRIX_FOLDER_SHARED);
  auto post = notices->Records()[0];
  EXPECT_EQ(intaketest::FieldText(post.actionName), u"auto_accept");
  EXPECT_EQ(intaketest::FieldText(post.acceptUser), u"Lee Ann");
  EXPECT_EQ(intaketest::FieldText(post.shareKey), W(plans));
  // A change in the new share now reaches the handler by its topic entry.
  ASSERT_TRUE(server->Push({"lee_5"}, R"({"action":"ADDON_NOTI_update_sync","target":["n1"],"targetPath":["/x/"]})"));
  ASSERT_TRUE(active->WaitFor(2));
  const std::u16string number =
      W(std::to_string(mqtttest::ParseJson(server->Item(plans).value_or("{}"))["no"].asInt64()));
  EXPECT_EQ(active->Jobs()[1].path, u"\\. Shared_folder\\Plans@" + DecimalStringToBase62(u"Lee" + number) + u"\\x");
}

TEST_F(SyncRoadTest, UnderAccessRestrictionEverythingIsIgnored) {
  ConnectWithFolders();
  controller->SetAccessRestricted(1);
  Mkdir(11, Key("kim:/Docs"), "A");
  Mkdir(21, Key("@1001:/Plans"), "B");
  ASSERT_TRUE(WaitUntil([] { return CountLines("Sync mqtt ignore handle, because access restriction") >= 2; }));
  controller->SetAccessRestricted(0);
  Mkdir(11, Key("kim:/Docs"), "C");
  ASSERT_TRUE(active->WaitFor(1));
  EXPECT_EQ(active->Jobs().size(), 1u);  // only the one after the restriction ended
  EXPECT_TRUE(notices->Records().empty());
}

TEST_F(SyncRoadTest, TheSyncControlObjectDrivesTheEnginesPushController) {
  stSYNC_LOGIN_INFO login{};
  BoundedCopy(login.userId, 64, u"kim");
  BoundedCopy(login.cookie, 3072, W(Cookie("kim")));
  login.keepData = 1;
  struct NoCallback : CHVOSyncCallback {
    void OnSyncNotify(int32_t, std::any) override {}
    void OnNotifyCode(int32_t) override {}
  } callback;
  CHVOSyncDLLInterface engine;
  EXPECT_EQ(engine.InitSyncCtrl(nullptr, &callback), 0);
  ASSERT_EQ(engine.InitSyncCtrl(&login, &callback), 1);
  CMqttSession& process = CMqttSession::GetInstance();
  ASSERT_TRUE(WaitUntil([&] { return process.GetClient() && process.GetClient()->IsTopicSubscribed("kim"); }));
  // The restriction flag reaches the handler in both directions, the
  // suspension under the writer lock only when restricted.
  engine.SyncAccessRestrictStatus(true);
  EXPECT_EQ(CMqttSyncController::Instance().Handler().GetAccessRestricted(), 1);
  {
    CHVOSyncMgrAutoLocker writer = engine.LockWriter();
    ASSERT_TRUE(writer.IsLocked());
    engine.SyncAccessRestrictStatus(false);  // takes no lock: does not wait for the writer
    EXPECT_EQ(CMqttSyncController::Instance().Handler().GetAccessRestricted(), 0);
  }
  engine.QuitMqtt();
  EXPECT_FALSE(process.IsConnected());
  engine.FinalizeSyncCtrl();
}

TEST_F(SyncRoadTest, AFailedConnectIsToldToTheMainWindowOfAnotherProcess) {
  plat::testing::WindowOwnerProcess main;
  ASSERT_GT(main.hwnd, 0);
  // A refused password: 20000 + 104.
  std::string cookie = Cookie("kim");
  const size_t at = cookie.find("VKX_SES=") + 8;
  cookie.replace(at, cookie.find(';', at) - at, "wrong");
  EXPECT_FALSE(controller->Connect(u"kim", u"kim", u"kim", kOwnKey, W(cookie)));
  EXPECT_EQ(main.NextLine(10000), "copydata 20104 50 0 ");
  // A cookie without the session value fails before the broker answers: the last result stays.
  CMqttSession fresh;
  CMqttSyncController other(fresh);
  EXPECT_FALSE(other.Connect(u"kim", u"kim", u"kim", kOwnKey, u"x=1"));
  EXPECT_EQ(main.NextLine(10000), "copydata 0 50 0 ");

  // A main window that hangs: the notice gives up after its time-out and
  // the start goes on.
  ASSERT_TRUE(plat::win::PostMessage(main.hwnd, 0x8001, 0, 0));
  EXPECT_EQ(main.NextLine(10000), "msg 32769 0 0");
  EXPECT_FALSE(controller->Connect(u"kim", u"kim", u"kim", kOwnKey, W(cookie)));
  EXPECT_EQ(CountLines("did not take the connect failure notice, code:20104"), 1u);
}

}  // namespace
