// The sync push handler and the push controller's tables, the notices handed
// to the handler by hand (no broker traffic): folder selection, topic
// entries, account topics, path resolution per road and root (server lookups
// at the drive service stand-in), every kind and detail action into the job
// the sync control object queues at the active sync manager and the record
// it posts to the host's main thread (read by byte offset), refused paths,
// the filter, access restriction, the reconnect delays and a session not
// meant to be up.
#include <gtest/gtest.h>

#include <cstring>
#include <json/json.h>
#include <map>
#include <optional>
#include <set>

#include "MqttSyncController.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "determine_support.h"
#include "mqtt_test_support.h"
#include "active_intake_road.h"
#include "plat/time.h"
#include "plat/wcase.h"
#include "plat/utf.h"

namespace {

using mqtttest::WaitUntil;

// The text fields of the record by byte offset and width in units.
const std::map<std::string, std::pair<size_t, size_t>> kFields = {
    {"shareOwner", {48, 260}},   {"target", {568, 260}},     {"action", {1088, 32}},
    {"notiPath", {1152, 1024}},  {"itemName", {3200, 1024}}, {"folderPath", {5248, 1024}},
    {"acceptUser", {7296, 1024}}, {"lockUser", {13440, 1024}}, {"lockPath", {16528, 1024}},
    {"ownerId", {18576, 260}},   {"shareKey", {19096, 260}},
};

std::u16string TextAt(const PIPE_SYNC_NOTI_INFO& r, size_t offset, size_t units) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
  std::u16string out;
  for (size_t i = 0; i < units; ++i) {
    char16_t c;
    std::memcpy(&c, bytes + offset + 2 * i, 2);
    if (!c) break;
    out += c;
  }
  return out;
}

template <class T>
T ValueAt(const PIPE_SYNC_NOTI_INFO& r, size_t offset) {
  T v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&r) + offset, sizeof v);
  return v;
}

struct ExpectedPost {
  int32_t type;
  int64_t code;
  int32_t root;
  std::map<std::string, std::u16string> texts;  // every other text field is empty
};

void CheckPost(const PIPE_SYNC_NOTI_INFO& r, const ExpectedPost& e, const std::string& what) {
  EXPECT_EQ(ValueAt<int32_t>(r, 32), e.type) << what;
  EXPECT_EQ(ValueAt<int64_t>(r, 40), e.code) << what;
  EXPECT_EQ(ValueAt<int32_t>(r, 19616), e.root) << what;
  for (const auto& [name, where] : kFields) {
    auto it = e.texts.find(name);
    EXPECT_EQ(plat::Utf16To8(TextAt(r, where.first, where.second)),
              it == e.texts.end() ? "" : plat::Utf16To8(it->second))
        << what << " field " << name;
  }
  // Bytes no notice sets stay zero.
  const auto* b = reinterpret_cast<const uint8_t*>(&r);
  for (auto [from, to] : {std::pair<size_t, size_t>{0, 32}, {36, 40}, {9344, 13440}, {15488, 16528}, {19620, 19624}})
    for (size_t i = from; i < to; ++i) ASSERT_EQ(b[i], 0) << what << " byte " << i;
}

// The accounts, drives and shares the server lookups find: kim's own
// folders, two shares to kim (two more made later), two group drives (the first renamed "Ops" on
// the server, the local folder still "Team") and a company drive.
const char* kSeed = R"JSON({
  "accounts": [
    {"userId": "kim", "userIdx": 7001, "location": 11, "locationCode": "kr1",
     "tree": [{"name": "a", "children": [{"name": "b", "children": []}]}]},
    {"userId": "Lee", "location": 11, "locationCode": "kr1",
     "tree": [{"name": "Share", "children": [{"name": "c", "children": []}]}]},
    {"userId": "Park", "location": 11, "locationCode": "kr1", "tree": [{"name": "Park", "children": []}]},
    {"userId": "Kang", "location": 11, "locationCode": "kr1", "tree": [{"name": "New", "children": []}]},
    {"userId": "Cho", "location": 11, "locationCode": "kr1", "tree": [{"name": "Err", "children": []}]}],
  "drives": [
    {"kind": "group", "name": "Ops", "collaboDriveId": "grp1", "location": 21,
     "members": [{"userId": "kim", "role": "MANAGER", "ownership": "W"}],
     "tree": [{"name": "d", "children": [{"name": "e", "children": []}]}]},
    {"kind": "group", "name": "Nine", "collaboDriveId": "GRP9", "location": 21,
     "members": [{"userId": "kim", "role": "MANAGER", "ownership": "W"}], "tree": [{"name": "o", "children": []}]},
    {"kind": "public", "name": "Co", "collaboDriveId": "co1", "location": 31,
     "members": [{"userId": "kim", "ownership": "W"}], "tree": [{"name": "p", "children": []}]}],
  "shares": [{"owner": "Lee", "path": "/Share", "shareNo": 42, "members": [{"userId": "kim", "ownership": "W"}]},
             {"owner": "Park", "path": "/Park", "shareNo": 3, "members": [{"userId": "kim", "ownership": "W"}]}]
})JSON";

// The shares made while the whole shared root is synced.
const char* kLaterShares = R"JSON({
  "shares": [{"owner": "Kang", "path": "/New", "shareNo": 8, "members": [{"userId": "kim", "ownership": "W"}]},
             {"owner": "Cho", "path": "/Err", "shareNo": 4, "members": [{"userId": "kim", "ownership": "W"}]}]
})JSON";

class SyncHandlerTest : public mqtttest::ActiveIntakeRoadTest {
 protected:
  SyncHandlerTest() : ActiveIntakeRoadTest(kSeed) {}
  void SetUp() override {
    ActiveIntakeRoadTest::SetUp();
    if (HasFatalFailure()) return;
    // No cookie: the connect fails before any traffic, the identity stays.
    EXPECT_FALSE(controller->Connect(u"kim", u"dom", u"ten", u"KEY01", u"none"));
    controller->SubscribeAccountTopics();
    controller->SubscribeFolderTopics({{u"ks", u"/. Shared_folder/Docs@abc", u"own_5"},
                                       {u"kg", u"/. Group_Root/Team", u"grp1"},
                                       {u"kp", u"/. Public_Root/Co", u"co1"}});
  }
  void Put(const std::u16string& relative, int dir, const std::u16string& key) { Row(relative, dir, key); }
  CMqttMessageSyncHandler& handler() { return controller->Handler(); }
  // Filter, then handle, as the handler thread does.
  void Run(NotiEvent e) {
    handler().FilterNotiEvent(e);
    if (e.filterResult != kNotiFilterDrop || e.kind == kNotiLct) handler().HandlerNotiEvent(e);
  }
  std::u16string WKey(const std::string& label) { return plat::Utf8To16(Key(label)); }
  // The number the stand-in gave the item (a shared folder's suffix is made of it).
  std::u16string NumberOf(const std::string& label) {
    return plat::Utf8To16(std::to_string(mqtttest::ParseJson(server->Item(Key(label)).value_or("{}"))["no"].asInt64()));
  }
};

NotiEvent Notice(int kind, const std::u16string& topic, const std::u16string& target, const std::u16string& path,
                 int detail = kDetailNone) {
  NotiEvent e;
  e.kind = kind;
  e.topic = topic;
  e.target = target;
  e.notiPath = path;
  e.detailAction = detail;
  return e;
}

NotiEvent with_(NotiEvent e, const std::u16string& src, const std::u16string& dst,
               const std::u16string& resourceName = u"") {
  e.targetSrc = src;
  e.targetDst = dst;
  e.resourceName = resourceName;
  return e;
}

TEST(PushController, FolderSelectionAndTopicEntries) {
  struct Sel {
    std::set<_SYNCCONFIG_INFO> entries;
    std::vector<std::u16string> keys;
  } sels[] = {
      // Two folders under one shared folder: the first (in path order) only.
      {{{u"x", u"/. Shared_folder/A/x", u""}, {u"y", u"/. Shared_folder/A/y", u""}}, {u"x"}},
      // Personal-root items get none; the personal root itself is too short to be cut.
      {{{u"p", u"/. Personal_Root/Docs", u""}, {u"P2", u"/. PERSONAL_ROOT/x", u""}, {u"r", u"/. Personal_Root", u""}},
       {}},
      // "sharedroot" always; a path with one more "/" stays whole; short paths are skipped.
      {{{u"SharedRoot", u"/. Shared_folder", u""},
        {u"g", u"/. Group_Root/Team", u""},
        {u"g2", u"/. Group_Root/Team/sub", u""},
        {u"s", u"/", u""},
        {u"e", u"", u""}},
       {u"g", u"g2", u"SharedRoot"}},  // set order; "/. Group_Root/Team" and ".../Team/" differ
  };
  for (const Sel& s : sels) {
    std::vector<std::u16string> got;
    for (const auto& e : CMqttSyncController::CollectFolderKeys(s.entries)) got.push_back(e.strResourceKey);
    EXPECT_EQ(got, s.keys);
  }

  struct Entry {
    const char16_t* path;
    const char16_t* name;
    int type;
  } entries[] = {
      {u"/. Shared_folder/Docs@x1/sub", u"Docs@x1", 2},
      {u"/. shared_folder/Docs", u"Docs", 2},
      {u"/. Group_Root/Team/a/b", u"Team", 3},
      {u"/. Public_Root/Co", u"Co", 4},
      {u"/. Personal_Root/a", u"/. Personal_Root/a", 0},
  };
  for (const Entry& e : entries) {
    MqttTopicEntry out;
    ASSERT_TRUE(CMqttSyncController::MakeTopicEntry(e.path, u"t", out));
    EXPECT_EQ(out.topic, u"t");
    EXPECT_EQ(out.name, e.name);
    EXPECT_EQ(out.type, e.type);
  }
  MqttTopicEntry out;
  EXPECT_FALSE(CMqttSyncController::MakeTopicEntry(u"", u"t", out));
  EXPECT_FALSE(CMqttSyncController::MakeTopicEntry(u"/. Group_Root/T", u"", out));
}

TEST_F(SyncHandlerTest, AccountTopicsFolderTopicsAndTheirResolution) {
  auto account = controller->AccountTopics();
  ASSERT_EQ(account.size(), 3u);
  EXPECT_EQ(account[u"kim"].type, 1);
  EXPECT_EQ(account[u"dom"].type, 0);
  auto folders = controller->FolderTopics();
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[u"own_5"].name, u"Docs@abc");

  // Topics resolved by key at the server: shared, group (lower-cased) and
  // one that does not resolve; the resolved ones are stored for the folder.
  RootTypes({});  // the configuration holds the one folder below
  const std::u16string k1 = WKey("Lee:/Share"), k2 = WKey("GRP9:/o");
  ASSERT_EQ(db.AddLocalSyncConfig(u"\\. Shared_folder\\Share@q", u"/. Shared_folder/Share@q", k1.c_str(), 1), 0);
  controller->SubscribeFolderTopics({{k1, u"/. Shared_folder/Share@q", u""},
                                     {k2, u"/. Group_Root/Ops", u""},
                                     {u"k3", u"/. Public_Root/Gone", u""}});
  folders = controller->FolderTopics();
  ASSERT_EQ(folders.size(), 2u);  // the three earlier ones went
  EXPECT_EQ(folders[u"lee_42"].name, u"Share@q");
  EXPECT_EQ(folders[u"lee_42"].type, 2);
  EXPECT_EQ(folders[u"grp9"].type, 3);
  std::vector<stSYNC_SETTING_FILTER> stored;
  ASSERT_EQ(db.GetSyncLocalConfigList(stored), 0);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(std::u16string(stored[0].topic), u"lee_42");

  // The whole shared root: one topic per share, case kept, named with the suffix.
  controller->SubscribeFolderTopics({{u"sharedroot", u"/. Shared_folder", u""}});
  folders = controller->FolderTopics();
  ASSERT_EQ(folders.size(), 2u);
  const std::u16string share = u"Share@" + DecimalStringToBase62(u"Lee" + NumberOf("Lee:/Share"));
  EXPECT_EQ(folders[u"Lee_42"].name, share);
  EXPECT_TRUE(folders.count(u"Park_3"));
  EXPECT_TRUE(controller->IsSharedRootSynced());

  // A share added while the shared root is synced is entered in both maps
  // (the subscription itself fails here: no connection).
  ASSERT_TRUE(server->Seed(kLaterShares)) << server->LastError();
  EXPECT_FALSE(controller->AddSharedFolderTopic(WKey("Kang:/New"), u"New"));
  EXPECT_EQ(controller->AccountTopics()[u"kang_8"].name, u"New@" + DecimalStringToBase62(u"Kang" + NumberOf("Kang:/New")));
  // A key that is not a shared folder, or shares synced one by one: nothing.
  EXPECT_TRUE(controller->AddSharedFolderTopic(k2, u"Ops"));
  EXPECT_FALSE(controller->AccountTopics().count(u"grp9"));
  controller->RemoveFolderTopic(plat::ToUpper(share));  // case ignored
  EXPECT_FALSE(controller->FolderTopics().count(u"Lee_42"));
  controller->UpdateTopicEntry(u"park_3", u"Renamed");
  EXPECT_EQ(controller->FolderTopics()[u"Park_3"].name, u"Renamed");
}

TEST_F(SyncHandlerTest, GetItemInfoByTopicDatabaseAndServer) {
  Put(u"\\. Personal_Root\\a\\b.txt", 0, u"dbP");
  Put(u"\\. Shared_folder\\X@y\\f", 0, u"dbS");
  Put(u"\\. Shared_folder", 1, u"dbSR");  // the root folder itself
  Put(u"\\. Group_Root\\Teamgrp1\\f", 0, u"dbG");
  Put(u"\\. Public_Root\\Coco1\\f", 0, u"dbU");
  Put(u"\\. Personal_Root\\. Shared_folder\\x", 1, u"dbDeep");  // a marker deeper in: personal
  const std::u16string apiP = WKey("kim:/a/b"), apiS = WKey("Lee:/Share/c"), apiG = WKey("grp1:/d/e"),
                       apiU = WKey("co1:/p");
  struct Case {
    std::u16string key;
    const char16_t* notiPath;
    const char16_t* owner;
    const char16_t* topic;
    const char16_t* path;
    const char16_t* sub;
    int type;
  };
  const std::vector<Case> cases = {
      // By topic entry.
      {u"k", u"/a/b/", u"", u"kim", u"\\. Personal_Root\\a\\b", u"\\. Personal_Root\\a\\b", 1},
      {u"k", u"/s/", u"", u"own_5", u"\\. Shared_folder\\Docs@abc\\s", u"\\. Shared_folder\\Docs@abc\\s", 2},
      {u"k", u"//g/", u"", u"grp1", u"\\. Group_Root\\Team\\g", u"\\. Group_Root\\Team\\g", 3},
      {u"k", u"/p", u"", u"co1", u"\\. Public_Root\\Co\\p", u"\\. Public_Root\\Co\\p", 4},
      {u"k", u"/d/", u"", u"dom", u"\\d", u"\\d", 0},
      // From the sync database (paths as the database keeps them).
      {u"dbP", u"", u"", u"", u"\\. personal_root\\a\\b.txt", u"\\. personal_root\\a\\b.txt", 1},
      {u"dbS", u"/x", u"", u"unknown", u"\\. shared_folder\\x@y\\f", u"x@y\\f", 2},
      {u"dbSR", u"", u"", u"", u"\\. shared_folder", u"", 2},
      {u"dbG", u"", u"grp1", u"", u"\\. group_root\\teamgrp1\\f", u"team\\f", 3},
      {u"dbG", u"", u"", u"", u"\\. group_root\\teamgrp1\\f", u"teamgrp1\\f", 3},  // empty owner: nothing removed
      {u"dbU", u"", u"co1", u"", u"\\. public_root\\coco1\\f", u"co\\f", 4},
      {u"dbDeep", u"", u"", u"", u"\\. personal_root\\. shared_folder\\x", u"\\. personal_root\\. shared_folder\\x", 1},
      // From the server.
      {apiP, u"", u"", u"", u"\\. Personal_Root\\a\\b", u"a\\b", 1},
      {apiS, u"", u"", u"", u"\\. Shared_folder\\Share\\c", u"Share\\c", 2},
      {apiG, u"", u"", u"", u"\\. Group_Root\\Opsgrp1\\d\\e", u"Ops\\d\\e", 3},
      {apiU, u"", u"", u"", u"\\. Public_Root\\Coco1\\p", u"Co\\p", 4},
      // Nothing anywhere.
      {u"none", u"", u"", u"", u"", u"", -1},
      {u"", u"", u"", u"", u"", u"", -1},
  };
  for (const Case& c : cases) {
    std::u16string notiPath = c.notiPath, path, sub;
    int type = -1;
    handler().GetItemInfo(c.key, notiPath, c.owner, c.topic, path, sub, type);
    const std::string what = plat::Utf16To8(c.key) + " " + plat::Utf16To8(c.notiPath);
    EXPECT_EQ(plat::Utf16To8(path), plat::Utf16To8(c.path)) << what;
    EXPECT_EQ(plat::Utf16To8(sub), plat::Utf16To8(c.sub)) << what;
    EXPECT_EQ(type, c.type) << what;
  }
  EXPECT_EQ(mqtttest::CountLines("GetItemInfo:notiPath and resourcekey are empty"), 1u);
}

// What the engine queued for a notice: the job's kind, its path (the former
// path of a rename or move, the removed folder of a removal), its new path,
// its third text (the notice's resource key), its folder flag and its removal
// type; and the root type the handler gave (its log line).
struct Queued {
  EventChangeInfo kind;
  std::u16string path, newPath, key;
  bool isFolder;
  OLBRIX_FOLDERTYPE type;
  int32_t removal;
};

TEST_F(SyncHandlerTest, EveryKindAndDetailIntoTheQueuedJobAndRecord) {
  Put(u"\\. Group_Root\\Teamgrp1", 1, u"gk");
  Put(u"\\. Shared_folder\\Old@abc", 1, u"srk");
  // The group list names grp1 "Ops"; the company list request fails.
  qbx::drivetest::Fault companyListFails;
  companyListFails.route = "cmdCompanyGetList";
  companyListFails.status = 500;
  ASSERT_TRUE(server->SetFault(companyListFails));
  struct Case {
    std::string what;
    NotiEvent e;
    std::optional<Queued> change;
    std::optional<ExpectedPost> post;
  };
  auto with = [](NotiEvent e, auto f) {
    f(e);
    return e;
  };
  std::vector<Case> cases = {
      {"personal change", with(Notice(0, u"kim", u"T", u"/a/b/"), [](NotiEvent&) {}),
       Queued{kChangePushNotice, u"\\. Personal_Root\\a\\b", u"", u"T", true, OLBRIX_FOLDER_PERSONAL,
                      DELETE_FOLDER_NONE},
       std::nullopt},
      {"shared folder change", with(Notice(0, u"own_5", u"T", u"/"), [](NotiEvent& e) {
         e.userName = u"lee";
         e.ownerId = u"own";
       }),
       Queued{kChangePushNotice, u"\\. Shared_folder\\Docs@abc", u"", u"T", true, OLBRIX_FOLDER_SHARED,
                      DELETE_FOLDER_NONE},
       ExpectedPost{2, 100, 0,
                    {{"action", u"folder_change"}, {"target", u"lee"}, {"ownerId", u"own"}, {"itemName", u"Docs"},
                     {"folderPath", u"\\. Shared_folder\\Docs@abc"}}}},
      {"group folder change", with(Notice(0, u"grp1", u"T", u"/sub/"), [](NotiEvent& e) { e.ownerId = u"GRP1"; }),
       Queued{kChangePushNotice, u"\\. Group_Root\\Team\\sub", u"", u"T", true, OLBRIX_FOLDER_GROUP,
                      DELETE_FOLDER_NONE},
       ExpectedPost{2, 100, 1,
                    {{"action", u"folder_change"}, {"ownerId", u"GRP1"}, {"itemName", u"sub"},
                     {"folderPath", u". Group_Root\\Team\\sub"}}}},
      {"move", with(Notice(0, u"kim", u"T", u"/new/x/", kDetailMove), [](NotiEvent& e) { e.targetSrc = u"/old/x/"; }),
       Queued{kChangeMoved, u"\\. Personal_Root\\old\\x", u"\\. Personal_Root\\new\\x", u"T", true,
                      OLBRIX_FOLDER_PERSONAL, DELETE_FOLDER_NONE},
       std::nullopt},
      {"rename", with(Notice(3, u"kim", u"T", u"/b.txt", kDetailRename), [](NotiEvent& e) {
         e.targetSrc = u"/a.txt";
         e.targetDst = u"/b.txt";
       }),
       Queued{kChangeRenamed, u"\\. Personal_Root\\a.txt", u"\\. Personal_Root\\b.txt", u"T", false,
                      OLBRIX_FOLDER_PERSONAL, DELETE_FOLDER_NONE},
       std::nullopt},
      {"lock personal", with(Notice(3, u"kim", u"T", u"/f.txt", kDetailFileLock), [](NotiEvent& e) {
         e.userName = u"lee";
         e.ownerId = u"kim";
       }),
       Queued{kChangeUpdate, u"\\. Personal_Root\\f.txt", u"", u"T", false, OLBRIX_FOLDER_PERSONAL,
                      DELETE_FOLDER_NONE},
       ExpectedPost{3, 5, 0,
                    {{"action", u"filelock"}, {"lockUser", u"lee"}, {"lockPath", u"\\. Personal_Root\\f.txt"}}}},
      {"unlock group", with(Notice(3, u"grp1", u"T", u"/d/f.txt", kDetailFileUnLock), [](NotiEvent& e) {
         e.userName = u"lee";
         e.ownerId = u"grp1";
       }),
       Queued{kChangeUpdate, u"\\. Group_Root\\Team\\d\\f.txt", u"", u"T", false, OLBRIX_FOLDER_GROUP,
                      DELETE_FOLDER_NONE},
       ExpectedPost{3, 101, 1,
                    {{"action", u"fileunlock"}, {"lockUser", u"lee"}, {"ownerId", u"grp1"},
                     {"lockPath", u". Group_Root\\Team\\d\\f.txt"}}}},
      {"lock shared", with(Notice(3, u"own_5", u"T", u"/f", kDetailFileLock), [](NotiEvent& e) { e.ownerId = u"own"; }),
       Queued{kChangeUpdate, u"\\. Shared_folder\\Docs@abc\\f", u"", u"T", false, OLBRIX_FOLDER_SHARED,
                      DELETE_FOLDER_NONE},
       ExpectedPost{3, 101, 0,
                    {{"action", u"filelock"}, {"ownerId", u"own"}, {"lockPath", u"\\. Shared_folder\\Docs@abc\\f"}}}},
      {"other resource change: the parent", Notice(3, u"kim", u"T", u"/d/f.txt"),
       Queued{kChangePushNotice, u"\\. Personal_Root\\d", u"", u"T", true, OLBRIX_FOLDER_PERSONAL,
                      DELETE_FOLDER_NONE},
       std::nullopt},
      {"share added", with(Notice(1, u"kim", u"sk1", u"", kDetailSharedFolder), [](NotiEvent& e) {
         e.resourceName = u"NewShare";
         e.userName = u"lee";
         e.ownerId = u"lee";
       }),
       Queued{kChangePushNotice, u"\\. Shared_folder", u"", u"sk1", true, OLBRIX_FOLDER_SHARED,
                      DELETE_FOLDER_NONE},
       ExpectedPost{1, 101, 0,
                    {{"action", u"auto_accept"}, {"acceptUser", u"lee"}, {"shareOwner", u"lee"}, {"target", u"lee"},
                     {"itemName", u"NewShare"}, {"notiPath", u"NewShare"}, {"ownerId", u"lee"},
                     {"shareKey", u"sk1"}}}},
      {"permission changed", with(Notice(1, u"kim", u"sk1", u"", kDetailChangeAuth), [](NotiEvent& e) {
         e.resourceName = u"Docs@abc";
         e.ownerId = u"own";
       }),
       Queued{kChangePushNotice, u"\\. Shared_folder", u"", u"sk1", true, OLBRIX_FOLDER_SHARED,
                      DELETE_FOLDER_NONE},
       ExpectedPost{1, 101, 0,
                    {{"action", u"change_auth"}, {"shareOwner", u"own"}, {"target", u"own"}, {"itemName", u"Docs"},
                     {"notiPath", u"Docs@abc"}, {"ownerId", u"own"}, {"shareKey", u"sk1"}}}},
      {"share removed", with(Notice(2, u"kim", u"gone", u"", kDetailCancelShared), [](NotiEvent& e) {
         e.resourceName = u"Docs@abc";
         e.ownerId = u"own";
       }),
       Queued{kChangeDeleted, u"\\. Shared_folder\\Docs@abc", u"", u"gone", true,
                      OLBRIX_FOLDER_SHARED, DELETE_FOLDER_SHARED_REMOVED},
       ExpectedPost{1, 101, 0,
                    {{"action", u"cancel_shared"}, {"shareOwner", u"own"}, {"target", u"own"}, {"itemName", u"Docs"},
                     {"notiPath", u"Docs@abc"}, {"ownerId", u"own"}, {"shareKey", u"gone"}}}},
      {"shared root renamed", with(Notice(3, u"zz", u"srk", u"", kDetailSharedRootRename), [](NotiEvent& e) {
         e.targetSrc = u"/Old/";
         e.resourceName = u"New";
       }),
       Queued{kChangeRenamed, u"\\. shared_folder\\old@abc", u"\\. Shared_folder\\New@abc", u"srk", true,
                      OLBRIX_FOLDER_SHARED, DELETE_FOLDER_RENAMED},
       std::nullopt},
      {"group renamed", with(Notice(4, u"grp1", u"gk", u""), [](NotiEvent& e) { e.ownerId = u"grp1"; }),
       Queued{kChangeRenamed, u"\\. group_root\\teamgrp1", u"\\. Group_Root\\Opsgrp1", u"gk", true,
                      OLBRIX_FOLDER_GROUP, DELETE_FOLDER_NONE},
       std::nullopt},
      {"group update without owner", Notice(4, u"grp1", u"gk", u""),
       Queued{kChangePushNotice, u"\\. Group_Root", u"", u"gk", true, OLBRIX_FOLDER_GROUP,
                      DELETE_FOLDER_GROUP_UPDATE},
       std::nullopt},
      {"public update, list failed", with(Notice(5, u"co1", u"pk", u""), [](NotiEvent& e) { e.ownerId = u"co1"; }),
       // nothing resolves the key: no owner lookup, the whole root is reloaded
       Queued{kChangePushNotice, u"\\. Public_Root", u"", u"pk", true, OLBRIX_FOLDER_PUBLIC,
                      DELETE_FOLDER_PUBLIC_UPDATE},
       std::nullopt},
      {"quota", Notice(6, u"kim", u"T", u"/a/"), std::nullopt, std::nullopt},
      {"kick-out", Notice(7, u"kim", u"", u""), std::nullopt, std::nullopt},
      {"lct", Notice(10, u"kim", u"T", u"/a/"), std::nullopt, std::nullopt},
      {"own notice", with(Notice(0, u"kim", u"T", u"/a/"), [](NotiEvent& e) { e.clientKey = u"KEY01"; }),
       std::nullopt, std::nullopt},
      {"another client's notice",
       with(Notice(0, u"kim", u"T", u"/a/"), [](NotiEvent& e) { e.clientKey = u"key01"; }),
       Queued{kChangePushNotice, u"\\. Personal_Root\\a", u"", u"T", true, OLBRIX_FOLDER_PERSONAL,
                      DELETE_FOLDER_NONE},
       std::nullopt},
      {"error topic", with(Notice(1, u"@x", u"sk1", u"", kDetailSharedFolder), [](NotiEvent& e) {
         e.resourceName = u"N";
       }),
       std::nullopt, std::nullopt},
  };
  // Public update: a key the database knows, the list request fails.
  Put(u"\\. Public_Root\\Coco1", 1, u"pk2");
  cases.push_back({"public update, list failed, known key",
                   with(Notice(5, u"co1", u"pk2", u""), [](NotiEvent& e) { e.ownerId = u"co1"; }),
                   Queued{kChangeReload, u"\\. Public_Root", u"", u"pk2", true,
                                  OLBRIX_FOLDER_PUBLIC, DELETE_FOLDER_PUBLIC_UPDATE},
                   std::nullopt});
  for (const Case& c : cases) {
    active->Clear();
    notices->Clear();
    Run(c.e);
    const std::vector<JOB> jobs = active->Jobs();
    const auto posts = notices->Records();
    ASSERT_EQ(jobs.size(), c.change ? 1u : 0u) << c.what;
    if (c.change) {
      const JOB& j = jobs[0];
      EXPECT_EQ(j.kind, c.change->kind) << c.what;
      EXPECT_EQ(plat::Utf16To8(j.path), plat::Utf16To8(c.change->path)) << c.what;
      EXPECT_EQ(plat::Utf16To8(j.new_path), plat::Utf16To8(c.change->newPath)) << c.what;
      EXPECT_EQ(j.third_path, c.change->key) << c.what;
      EXPECT_EQ(j.folder, c.change->isFolder ? 1 : 0) << c.what;
      EXPECT_EQ(j.server, 1) << c.what;
      EXPECT_EQ(j.value3, c.change->removal) << c.what;
      EXPECT_EQ(intaketest::LastHandedRootType(), c.change->type) << c.what;
    }
    ASSERT_EQ(posts.size(), c.post ? 1u : 0u) << c.what;
    if (c.post) CheckPost(posts[0], *c.post, c.what);
  }
  // The group rename renamed the topic entry; the removed share took its topic along.
  EXPECT_EQ(controller->FolderTopics()[u"grp1"].name, u"Opsgrp1");
  EXPECT_FALSE(controller->FolderTopics().count(u"own_5"));
  EXPECT_EQ(mqtttest::CountLines("Owner noti, don't need to deal"), 1u);
  EXPECT_EQ(mqtttest::CountLines("HandlerNotiEvent:Error noti!!!!"), 1u);
}

TEST_F(SyncHandlerTest, LongTextsAreCutToTheirFields) {
  std::u16string longName(2000, u'n');
  NotiEvent e = Notice(3, u"kim", u"T", u"/" + std::u16string(300, u'p'), kDetailFileLock);
  e.userName = longName;
  Run(e);
  ASSERT_EQ(notices->Records().size(), 1u);
  const PIPE_SYNC_NOTI_INFO r = notices->Records()[0];
  EXPECT_EQ(TextAt(r, 13440, 1024).size(), 1023u);
  EXPECT_EQ(TextAt(r, 16528, 1024).size(), 259u);  // the lock path: at most 259 units
  EXPECT_EQ(ValueAt<char16_t>(r, 16528 + 2 * 259), 0);
}

TEST_F(SyncHandlerTest, PathsFromTheBrokerThatLeaveTheirFolderAreRefused) {
  Put(u"\\. Shared_folder\\Old@abc", 1, u"srk");
  std::vector<NotiEvent> refused = {
      Notice(0, u"kim", u"T", u"/../../etc/"),
      Notice(0, u"kim", u"T", u"/a/./b"),
      Notice(0, u"own_5", u"T", u"/C:/Windows/"),
      Notice(0, u"kim", u"T", u"/a/..\\b/"),
      Notice(0, u"kim", u"T", std::u16string(u"/a\0b/", 5)),
      Notice(0, u"kim", u"T", u"/a\u0001b"),
      Notice(0, u"kim", u"T", u"/a/b//"),  // a trailing separator is left: an empty component
      with_(Notice(0, u"kim", u"T", u"/x/", kDetailMove), u"/../x/", u""),
      with_(Notice(3, u"kim", u"T", u"/x", kDetailRename), u"/x", u"/../y"),
      with_(Notice(3, u"zz", u"srk", u"", kDetailSharedRootRename), u"/Old/", u"", u"../x"),
      with_(Notice(1, u"kim", u"sk", u"", kDetailSharedFolder), u"", u"", u"..\\..\\x"),
      with_(Notice(2, u"kim", u"sk", u"", kDetailCancelShared), u"", u"", u"a:b"),
  };
  for (const NotiEvent& e : refused) Run(e);
  EXPECT_TRUE(active->Jobs().empty());
  EXPECT_TRUE(notices->Records().empty());
  EXPECT_EQ(mqtttest::CountLines("refused a notice"), refused.size());
  for (const char16_t* ok : {u"\\", u"", u"\\. Shared_folder\\a b.c", u"/x/y"}) EXPECT_TRUE(IsSafeNoticePath(ok));
}

TEST_F(SyncHandlerTest, ARefusedNoticeLeavesTheTopicEntriesAsTheyWere) {
  Put(u"\\. Shared_folder\\Old@abc", 1, u"srk");
  const auto before = controller->FolderTopics();
  // A shared root renamed to a name that leaves the shared folders. (A
  // group's new name comes from the server's list, made a valid file name.)
  Run(with_(Notice(3, u"own_5", u"srk", u"", kDetailSharedRootRename), u"/Old/", u"", u"../x"));
  EXPECT_EQ(mqtttest::CountLines("refused a notice"), 1u);
  auto after = controller->FolderTopics();
  ASSERT_EQ(before.size(), after.size());
  for (const auto& [topic, entry] : before) EXPECT_EQ(plat::Utf16To8(after[topic].name), plat::Utf16To8(entry.name));

  // A share added while the shared root is synced: a hostile name adds no
  // entry, a sound one does; a share on an error topic still gets its entry.
  controller->SubscribeFolderTopics({{u"sharedroot", u"/. Shared_folder", u""}});
  ASSERT_TRUE(server->Seed(kLaterShares)) << server->LastError();
  const std::u16string k5 = WKey("Kang:/New"), k6 = WKey("Cho:/Err");
  Run(with_(Notice(1, u"kim", k5, u"", kDetailSharedFolder), u"", u"", u"..\\..\\x"));
  EXPECT_FALSE(controller->AccountTopics().count(u"kang_8"));
  Run(with_(Notice(1, u"kim", k5, u"", kDetailSharedFolder), u"", u"", u"New"));
  EXPECT_EQ(controller->AccountTopics()[u"kang_8"].name, u"New@" + DecimalStringToBase62(u"Kang" + NumberOf("Kang:/New")));
  Run(with_(Notice(1, u"@x", k6, u"", kDetailSharedFolder), u"", u"", u"Err"));
  EXPECT_TRUE(controller->AccountTopics().count(u"cho_4"));
  EXPECT_EQ(mqtttest::CountLines("refused a notice"), 2u);
}

TEST_F(SyncHandlerTest, FilterAndAccessRestriction) {
  for (int kind = -1; kind <= 11; ++kind) {
    NotiEvent e = Notice(kind, u"kim", u"T", u"/a/");
    handler().FilterNotiEvent(e);
    EXPECT_EQ(e.filterResult, kind >= 0 && kind <= 3 ? 3 : 1) << kind;
    e.clientKey = u"KEY01";
    handler().FilterNotiEvent(e);
    EXPECT_EQ(e.filterResult, 0) << kind;
  }
  controller->SetAccessRestricted(1);
  Run(Notice(0, u"kim", u"T", u"/a/"));
  Run(Notice(3, u"kim", u"T", u"/f", kDetailFileLock));
  EXPECT_TRUE(active->Jobs().empty());
  EXPECT_TRUE(notices->Records().empty());
  EXPECT_EQ(mqtttest::CountLines("Sync mqtt ignore handle, because access restriction"), 2u);
  controller->SetAccessRestricted(0);
  Run(Notice(0, u"kim", u"T", u"/a/"));
  EXPECT_EQ(active->Jobs().size(), 1u);
}

TEST(PushReconnect, DelaysDoubleToTheirBoundAndAreTakenFromTheirUpperHalf) {
  struct Case {
    uint32_t maxMs;
    std::vector<uint32_t> delays;  // from the first attempt on
  } cases[] = {
      {180000, {500, 1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 180000, 180000}},
      {2000, {500, 1000, 2000, 2000}},
      {300, {300, 300}},
      {0, {1, 1}},
      {0xFFFFFFFFu, {500, 1000}},
  };
  for (const auto& c : cases) {
    uint32_t d = 0;
    for (size_t i = 0; i < c.delays.size(); ++i) {
      d = NextMqttReconnectDelay(d, c.maxMs);
      EXPECT_EQ(c.delays[i], d) << c.maxMs << " #" << i;
    }
  }
  EXPECT_EQ(NextMqttReconnectDelay(0x90000000u, 0xFFFFFFFFu), 0xFFFFFFFFu);  // no overflow
  struct Jitter {
    uint32_t delay, draw, want;
  } jitters[] = {{1000, 0, 500}, {1000, 500, 1000}, {1000, 501, 500}, {1001, 0, 501}, {1001, 500, 1001},
                 {1, 7, 1},      {0, 3, 0},         {180000, 0xFFFFFFFFu, 90000 + 0xFFFFFFFFu % 90001}};
  for (const auto& j : jitters) EXPECT_EQ(j.want, JitteredMqttReconnectDelay(j.delay, j.draw)) << j.delay;
}

TEST_F(SyncHandlerTest, FailuresOfASessionNotMeantToBeUpAskForNothing) {
  // The fixture's connect failed: nobody told, no reconnect.
  struct Owner : IMqttPushOwner {
    void OnPushNoticesMayBeMissed(Reason r) override { told.push_back(r); }
    std::vector<int> told;
  } owner;
  controller->SetOwner(&owner);
  EXPECT_FALSE(controller->IsMeantUp());
  for (int code : {7, 8, 18, 19, 104}) handler().OnSessionError(code);
  handler().OnConnected();
  EXPECT_EQ(handler().ReconnectsStarted(), 0);
  EXPECT_FALSE(controller->Reconnect());
  EXPECT_TRUE(owner.told.empty());
  // A message refused for its bounds is told whatever the session's state.
  handler().OnMessageDropped(u"kim");
  EXPECT_EQ(owner.told, std::vector<int>{IMqttPushOwner::kNoticeDropped});
  controller->SetOwner(nullptr);
  handler().OnMessageDropped(u"kim");
  EXPECT_EQ(owner.told.size(), 1u);
  EXPECT_EQ(mqtttest::CountLines("notices may have been missed, reason:3"), 2u);
}

}  // namespace
