// The sync control interface as the push session uses it: the database
// lookup on a real sync database, the owner lookups over the root lists of
// the drive service stand-in, the change intake without an active manager,
// lookups the server refuses or that are never asked, and the sync
// setting's entries.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "HVOSyncDLLInterface.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "controller_fixture.h"
#include "push_road_support.h"
#include "plat/utf.h"
#include "plat/wcase.h"
#include "plat/window.h"

namespace {

class PushInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(db.OpenSyncLogMgr(u"u1", u"\\PLVSyncLog_new.db"), 1);
    ASSERT_EQ(db.SetSyncConfig(u"C:\\Sync"), 0);
  }
  void TearDown() override {
    CSyncConfigManager::Instance().SetSyncLogInfo(nullptr);
    CSyncConfigManager::Instance().ClearLists();
    db.CloseSyncLogMgr();
  }
  void Put(const std::u16string& relative, int dir, const std::u16string& key) {
    SYNC_LOG_INFO r{};
    BoundedCopy(r.file_name, 1024, u"C:\\Sync" + relative);
    BoundedCopy(r.relative_path, 1024, relative);
    r.dir_flag = dir;
    r.file_resourcekey = key;
    ASSERT_EQ(db.SetSyncInfo(r), 0);
  }
  CSyncLogInfo db;
};

TEST_F(PushInterfaceTest, DatabaseLookupTakesOnlyTheExactKey) {
  Put(u"\\. Shared_folder\\Team@x1\\plan.txt", 0, u"KeyOne");
  Put(u"\\. Group_Root\\Ops7\\Docs", 1, u"KeyTwo");
  std::u16string path;
  bool folder = true;
  ASSERT_TRUE(CHVOSyncDLLInterface::GetSyncPathFromDBByResourcekey(u"KeyOne", path, folder));
  EXPECT_EQ(plat::ToLower(path), u"\\. shared_folder\\team@x1\\plan.txt");  // as the database keeps it
  EXPECT_FALSE(folder);
  ASSERT_TRUE(CHVOSyncDLLInterface::GetSyncPathFromDBByResourcekey(u"KeyTwo", path, folder));
  EXPECT_EQ(plat::ToLower(path), u"\\. group_root\\ops7\\docs");
  EXPECT_TRUE(folder);
  path = u"unchanged";
  EXPECT_FALSE(CHVOSyncDLLInterface::GetSyncPathFromDBByResourcekey(u"keyone", path, folder));
  EXPECT_FALSE(CHVOSyncDLLInterface::GetSyncPathFromDBByResourcekey(u"Key", path, folder));
  EXPECT_FALSE(CHVOSyncDLLInterface::GetSyncPathFromDBByResourcekey(u"", path, folder));
  EXPECT_EQ(path, u"unchanged");
}

// The stand-in's root lists, answered as the test chooses them.
class PushLookupTest : public ctltest::ControllerTest {
 protected:
  void RootList(OLBRIX_FOLDERTYPE type, const std::vector<std::pair<std::string, std::string>>& roots) {
    ASSERT_TRUE(mqtttest::AnswerRootList(*server, cookie, type, roots));
  }
  void ListFails(const std::string& route) {
    ctltest::Fault f;
    f.route = route;
    f.status = 500;
    ASSERT_TRUE(server->SetFault(f));
  }
};

// One owner lookup of a table: its question and what it answered.
struct OwnerLookup {
  bool group;
  std::u16string owner, known;
  EventChangeInfo kind = kChangeUpdate;
  std::u16string text = u"before";
};

// Runs the lookups at once: each waits out its own pause before it asks.
void RunTogether(std::vector<OwnerLookup>& lookups) {
  std::vector<std::thread> threads;
  for (OwnerLookup& l : lookups)
    threads.emplace_back([&l] {
      if (l.group)
        CHVOSyncDLLInterface::GetGroupInfoByOwnerId(l.owner, l.known, l.kind, l.text);
      else
        CHVOSyncDLLInterface::GetShareInfoByOwnerId(l.owner, l.known, l.kind, l.text);
    });
  for (auto& t : threads) t.join();
}

TEST_F(PushLookupTest, OwnerLookupsAnswerRenamedUnchangedOrMissing) {
  RootList(OLBRIX_FOLDER_GROUP, {{"Ops", "g1"}, {"Team: New", "G2"}, {"First", "dup"}, {"Second", "dup"}});
  RootList(OLBRIX_FOLDER_PUBLIC, {{"Company", "c1"}});
  struct Case {
    bool group;
    const char16_t* owner;
    const char16_t* known;
    EventChangeInfo kind;
    const char16_t* text;
  } cases[] = {
      {true, u"g1", u"Ops", kChangeReload, u"Opsg1"},         // same name
      {true, u"g1", u"OPS", kChangeReload, u"Opsg1"},         // letter case only
      {true, u"G2", u"Team", kChangeRenamed, u"Team  NewG2"}, // renamed; the name cleaned
      {true, u"g2", u"Team", kChangeDeleted, u"before"},      // the key differs in case: missing
      {true, u"gone", u"X", kChangeDeleted, u"before"},
      {true, u"dup", u"Other", kChangeRenamed, u"Firstdup"},  // the first entry decides
      {false, u"c1", u"Old", kChangeRenamed, u"Companyc1"},
      {false, u"g1", u"Ops", kChangeDeleted, u"before"},      // the other list
  };
  std::vector<OwnerLookup> lookups;
  for (const Case& c : cases) lookups.push_back({c.group, c.owner, c.known});
  RunTogether(lookups);
  for (size_t i = 0; i < lookups.size(); ++i) {
    EXPECT_EQ(lookups[i].kind, cases[i].kind) << plat::Utf16To8(cases[i].owner);
    EXPECT_EQ(lookups[i].text, cases[i].text) << plat::Utf16To8(cases[i].owner);
  }
  // A failed list request: reload, text unchanged.
  ASSERT_TRUE(server->ClearFaults());
  ListFails("cmdCompanyGetList");
  EventChangeInfo kind = kChangeUpdate;
  std::u16string text = u"before";
  CHVOSyncDLLInterface::GetShareInfoByOwnerId(u"c1", u"Company", kind, text);
  EXPECT_EQ(kind, kChangeReload);
  EXPECT_EQ(text, u"before");
}

TEST_F(PushLookupTest, WithoutAManagerNothingIsTakenAndRefusedLookupsFail) {
  EXPECT_FALSE(CHVOSyncDLLInterface::ProcessMqttFileChangeNotify(kChangePushNotice, u"\\a", u"", u"k", true,
                                                                 OLBRIX_FOLDER_PERSONAL, DELETE_FOLDER_NONE));
  ComponentInfo info;
  EXPECT_FALSE(CHVOSyncDLLInterface::GetCompInfoByResourceKey(u"k", info, u"", nullptr));  // no such item
  ListFails("cmdShareTakerGetFolderList");
  std::vector<SharingOwnerFolderInfo> shares;
  EXPECT_FALSE(CHVOSyncDLLInterface::GetSharedInfo(shares));
  // Without the host's main thread a notice record goes nowhere.
  plat::win::Message m;
  while (plat::win::PeekMessage(&m)) {
  }
  PIPE_SYNC_NOTI_INFO record{};
  CHVOSyncDLLInterface::PostSyncNotiToProcess(record);
  EXPECT_FALSE(plat::win::PeekMessage(&m));

  // An empty key is never asked.
  ASSERT_TRUE(server->ClearRequests());
  EXPECT_FALSE(CHVOSyncDLLInterface::GetCompInfoByResourceKey(u"", info, u"", nullptr));
  EXPECT_TRUE(Served().empty());
  const std::vector<std::string> asked = {"getPropertyRequest"};
  EXPECT_TRUE(CHVOSyncDLLInterface::GetCompInfoByResourceKey(WKey("kim:/Docs"), info, u"", nullptr));
  EXPECT_EQ(Served(), asked);
}

TEST_F(PushInterfaceTest, ConfigEntriesAreTheSelectedItemsByServerPath) {
  ASSERT_EQ(db.AddLocalSyncConfig(u"\\. Shared_folder\\B", u"/. Shared_folder/B", u"kb", 1), 0);
  ASSERT_EQ(db.AddLocalSyncConfig(u"\\. Group_Root\\A", u"/. Group_Root/A", u"ka", 1), 0);
  ASSERT_EQ(db.AddLocalSyncConfig(u"\\. Shared_folder", u"/. Shared_folder", u"sharedroot", 1), 0);
  ASSERT_EQ(db.UpdateSyncLocalInfoTopic(u"kb", u"owner_7"), 0);
  CSyncConfigManager::Instance().SetSyncLogInfo(&db);
  CSyncConfigManager::Instance().ReloadSyncConfig();
  std::set<_SYNCCONFIG_INFO> entries;
  entries.insert({u"other", u"/. Group_Root/A", u"kept"});  // a path already present stays as it is
  CSyncConfigManager::Instance().CollectConfigEntries(entries);
  ASSERT_EQ(entries.size(), 3u);
  auto it = entries.begin();
  EXPECT_EQ(it->strServerPath, u"/. Group_Root/A");
  EXPECT_EQ(it->strResourceKey, u"other");
  ++it;
  EXPECT_EQ(it->strServerPath, u"/. Shared_folder");
  EXPECT_EQ(it->strResourceKey, u"sharedroot");
  ++it;
  EXPECT_EQ(it->strServerPath, u"/. Shared_folder/B");
  EXPECT_EQ(it->strResourceKey, u"kb");
  EXPECT_EQ(it->strTopic, u"owner_7");
}

}  // namespace
