// Sync-root registry scan: ids, provider names, registered folders and the
// test of a folder that is to become a sync root.
#include <gtest/gtest.h>

#include <filesystem>

#include "RegistryAccess.h"
#include "SyncRootScan.h"
#include "plat/path.h"
#include "plat/registry.h"
#include "plat/settings.h"
#include "plat/sysinfo.h"

namespace {

// Takes the whole id and the SID from the caller, so that roots of other providers and of other
// users can be registered too.
void Register(const std::u16string& id, const std::u16string& sid, const std::u16string& folder) {
  std::u16string key = std::u16string(kSyncRootManagerKey) + u"\\" + id + u"\\UserSyncRoots";
  ASSERT_TRUE(WriteRegistryString(plat::reg::kLocalMachine, key, sid, folder, 1,
                                  plat::reg::kAllAccess | plat::reg::kWow64_64Key));
}

}  // namespace

TEST(SyncRootScan, UserIdentity) {
  plat::SetMachineSetting("user.name", "tester");
  EXPECT_EQ(u"tester", GetCurrentUserName());
  std::u16string sid = GetCurrentUserSidText();
  // A find result of 0 means that the text begins with this prefix.
  EXPECT_EQ(0u, sid.find(u"S-1-5-21-"));
  EXPECT_EQ(plat::UserSidText(), sid);
  auto user = GetCurrentTokenUser();
  ASSERT_TRUE(user);
  EXPECT_EQ(sid, SidToText(*user));
  TokenUserInfo bad;
  // Two bytes are too short to form a SID, so the conversion must fail with an empty text.
  bad.sid = {9, 9};
  EXPECT_EQ(u"", SidToText(bad));

  // The id is provider, SID and user name joined by "!". The provider comes from the folder text,
  // which is why a blank gives the main one.
  EXPECT_EQ(u"Quenbox!" + sid + u"!tester", BuildSyncRootId(u" "));
  EXPECT_EQ(u"QuenboxGroup!" + sid + u"!tester", BuildSyncRootId(u"\\OLBRIX Drive - Group"));

  // Without the conversion function the SID text is empty.
  plat::SetMachineSetting("missing.advapi32.ConvertSidToStringSidW", "1");
  // Placed last, because everything above needs a working conversion.
  EXPECT_EQ(u"", GetCurrentUserSidText());
}

// Only the last component decides, after trailing separators are cut, and "group" may stand
// anywhere in it in any case. "D:\Group\Docs" therefore belongs to the main provider.
TEST(SyncRootScan, ProviderNames) {
  struct {
    const char16_t* root;
    const char16_t* provider;
  } cases[] = {{u"D:\\Team GROUP\\", u"QuenboxGroup"}, {u"D:/x/Groups Archive//", u"QuenboxGroup"},
               {u"D:\\Group\\Docs", u"Quenbox"},       {u" ", u"Quenbox"},
               {u"group", u"QuenboxGroup"},            {u"", u"Quenbox"}};
  for (auto& c : cases) EXPECT_EQ(c.provider, GetSyncRootProviderName(c.root));
  EXPECT_EQ(u"Docs", GetTrimmedLastPathComponent(u"C:\\a/Docs\\\\"));
  EXPECT_EQ(u"Docs", GetTrimmedLastPathComponent(u"Docs"));
}

TEST(SyncRootScan, RegisteredFolders) {
  EXPECT_EQ(u"", GetRegisteredSyncRootPath(true));
  const std::u16string sid = GetCurrentUserSidText();
  Register(BuildSyncRootId(u" "), sid, u"C:\\Users\\me\\Quenbox");
  Register(BuildSyncRootId(u"\\OLBRIX Drive - Group"), sid, u"C:\\Users\\me\\Group");
  EXPECT_EQ(u"C:\\Users\\me\\Quenbox", GetRegisteredSyncRootPath(true));
  EXPECT_EQ(u"C:\\Users\\me\\Group", GetRegisteredSyncRootPath(false));
  // Only the 64-bit view counts in this 64-bit build.
  std::u16string key = std::u16string(kSyncRootManagerKey) + u"\\" + BuildSyncRootId(u" ") + u"\\UserSyncRoots";
  ASSERT_EQ(0u, DeleteRegistryTree(plat::reg::kLocalMachine, std::u16string(kSyncRootManagerKey),
                                   plat::reg::kAllAccess | plat::reg::kWow64_64Key));
  // The 64-bit entries are gone now, so a reader that fell back to the 32-bit view would return
  // this folder instead of an empty text.
  ASSERT_TRUE(WriteRegistryString(plat::reg::kLocalMachine, key, sid, u"C:\\32", 1,
                                  plat::reg::kAllAccess | plat::reg::kWow64_32Key));
  EXPECT_EQ(u"", GetRegisteredSyncRootPath(true));
}

TEST(SyncRootScan, FolderOutsideUserSyncRoots) {
  // A null path is answered with false, so it is never accepted as a new root.
  EXPECT_FALSE(IsPathOutsideUserSyncRoots(nullptr));
  EXPECT_TRUE(IsPathOutsideUserSyncRoots(u"C:\\Anything"));  // nothing registered
  // This folder name is refused as a whole component in any letter case, even with nothing
  // registered; "OneDrive2" is a different name and passes.
  EXPECT_FALSE(IsPathOutsideUserSyncRoots(u"C:\\Users\\me\\OneDrive\\x"));
  EXPECT_FALSE(IsPathOutsideUserSyncRoots(u"C:\\Users\\me\\ONEDRIVE"));
  EXPECT_TRUE(IsPathOutsideUserSyncRoots(u"C:\\Users\\me\\OneDrive2"));

  const std::u16string sid = GetCurrentUserSidText();
  // The folder has to exist on disk, because a registered root blocks its own path only while its
  // folder is there, as the end of the test shows.
  std::filesystem::create_directories(plat::HostPathOf(u"C:\\Data\\Sync"));
  Register(u"Other!" + sid + u"!me", sid, u"C:\\Data\\Sync");
  Register(u"Another!S-1-5-21-9-9-9-1000!them", u"S-1-5-21-9-9-9-1000", u"C:\\Theirs");
  EXPECT_FALSE(IsPathOutsideUserSyncRoots(u"C:\\Data\\Sync"));        // the root itself, still there
  EXPECT_FALSE(IsPathOutsideUserSyncRoots(u"c:\\data\\SYNC\\inner"));  // inside it
  // "Sync2" begins with the root's text, so the comparison has to end at a separator.
  EXPECT_TRUE(IsPathOutsideUserSyncRoots(u"C:\\Data\\Sync2"));         // beside it
  EXPECT_TRUE(IsPathOutsideUserSyncRoots(u"C:\\Theirs\\x"));           // another user's root
  EXPECT_TRUE(IsPathOutsideUserSyncRoots(u"\\\\server\\share"));        // roots without our folder hold nothing
  std::filesystem::remove_all(plat::HostPathOf(u"C:\\Data\\Sync"));
  // The registration remains, but without its folder the path is free again, in whatever case it
  // is written.
  EXPECT_TRUE(IsPathOutsideUserSyncRoots(u"C:\\DATA\\sync"));  // the root's folder is gone
}
