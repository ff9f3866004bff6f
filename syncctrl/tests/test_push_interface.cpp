// The sync control interface as the push session uses it: the database
// lookup on a real sync database, the owner lookups over the back end's root
// lists, the change intake without a back end, and the sync setting's
// entries.
#include <gtest/gtest.h>

#include <set>

#include "HVOSyncDLLInterface.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "plat/utf.h"
#include "plat/wcase.h"
#include "sync_backend_double.h"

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

TEST(PushInterface, OwnerLookupsAnswerRenamedUnchangedOrMissing) {
  RecordingSyncBackend backend;
  backend.ownerLists[OLBRIX_FOLDER_GROUP] = {{u"Ops", u"g1"}, {u"Team: New", u"G2"}, {u"First", u"dup"},
                                             {u"Second", u"dup"}};
  backend.ownerLists[OLBRIX_FOLDER_PUBLIC] = {{u"Company", u"c1"}};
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
  for (const Case& c : cases) {
    EventChangeInfo kind = kChangeUpdate;
    std::u16string text = u"before";
    if (c.group)
      CHVOSyncDLLInterface::GetGroupInfoByOwnerId(c.owner, c.known, kind, text);
    else
      CHVOSyncDLLInterface::GetShareInfoByOwnerId(c.owner, c.known, kind, text);
    EXPECT_EQ(kind, c.kind) << plat::Utf16To8(c.owner);
    EXPECT_EQ(text, c.text) << plat::Utf16To8(c.owner);
  }
  // A failed list request: reload, text unchanged.
  backend.ownerLists.erase(OLBRIX_FOLDER_PUBLIC);
  EventChangeInfo kind = kChangeUpdate;
  std::u16string text = u"before";
  CHVOSyncDLLInterface::GetShareInfoByOwnerId(u"c1", u"Company", kind, text);
  EXPECT_EQ(kind, kChangeReload);
  EXPECT_EQ(text, u"before");
}

TEST(PushInterface, WithoutBackEndNothingIsTakenAndLookupsFail) {
  EXPECT_FALSE(CHVOSyncDLLInterface::ProcessMqttFileChangeNotify(kChangePushNotice, u"\\a", u"", u"k", true,
                                                                 OLBRIX_FOLDER_PERSONAL, DELETE_FOLDER_NONE));
  ComponentInfo info;
  EXPECT_FALSE(CHVOSyncDLLInterface::GetCompInfoByResourceKey(u"k", info, u"", nullptr));
  std::vector<SharingOwnerFolderInfo> shares;
  EXPECT_FALSE(CHVOSyncDLLInterface::GetSharedInfo(shares));
  PIPE_SYNC_NOTI_INFO record{};
  CHVOSyncDLLInterface::PostSyncNotiToProcess(record);  // dropped

  RecordingSyncBackend backend;
  EXPECT_FALSE(CHVOSyncDLLInterface::ProcessMqttFileChangeNotify(kChangePushNotice, u"", u"\\b", u"k", true,
                                                                 OLBRIX_FOLDER_PERSONAL, DELETE_FOLDER_NONE));
  backend.AddComponent(u"", 1, u"/x", u"o");
  EXPECT_FALSE(CHVOSyncDLLInterface::GetCompInfoByResourceKey(u"", info, u"", nullptr));  // never asked
  EXPECT_EQ(backend.PropertyCalls(), 0);
  EXPECT_TRUE(backend.Changes().empty());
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
