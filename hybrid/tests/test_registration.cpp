// Sync-root registration against the real registry emulation and the
// placeholder layer: naming, the HKLM record and its volatile keys across a
// simulated restart, the navigation-pane keys in both views, the thumbnail
// handler, unregistration by id, and the navigation-pane clean-up.
#include <gtest/gtest.h>

#include <filesystem>

#include "RegistryAccess.h"
#include "SyncRootRegistration.h"
#include "hybrid_test_support.h"
#include "plat/machine.h"
#include "plat/registry.h"
#include "plat/sysinfo.h"
#include "plat/wcase.h"

namespace {

using namespace hybridtest;
namespace reg = plat::reg;

// The " - Group" ending gives this root another id and another class than kRoot, so both can be
// registered side by side without sharing a key.
const std::u16string kGroupRoot = u"C:\\Users\\me\\Tevrin Olbrix Drive - Group";

// The id depends on the kind of folder and the user, not on the full path. Two personal folders of
// one user therefore share one key, and only the path stored under UserSyncRoots tells them apart.
std::u16string ManagerKey(const std::u16string& root) {
  return std::u16string(hybrid::kSyncRootManagerKey) + u"\\" + hybrid::MakeSyncRootId(root);
}
std::u16string Hklm(const std::u16string& key, const std::u16string& name) {
  return ReadRegistryString(reg::kLocalMachine, key, name, u"<none>", reg::kRead);
}
// False also covers a key that is missing or cannot be queried, so a false result means
// "persistent" only where the key is known to exist.
bool Volatile(reg::Key hive, const std::u16string& key) {
  reg::RegKey k;
  bool v = false;
  return k.Open(hive, key, reg::kRead) == 0 && reg::IsVolatile(k, &v) == 0 && v;
}
// The view flag is added to the access rights and picks the 64-bit or the 32-bit side of the
// registry. 0 leaves the default view.
std::u16string Hkcu(const std::u16string& key, const std::u16string& name, uint32_t view) {
  return ReadRegistryString(reg::kCurrentUser, key, name, u"<none>", reg::kRead | view);
}
// 0xDEAD stands for a missing value, so it must not be a number the code under test writes.
uint32_t HkcuDword(const std::u16string& key, const std::u16string& name, uint32_t view) {
  return ReadRegistryDword(reg::kCurrentUser, key, name, 0xDEAD, reg::kRead | view);
}
// Simulates a restart: the run directory is removed, then the same machine root is set again.
// Volatile keys are gone afterwards. The root's path is copied first, before anything is torn
// down.
void Reboot() {
  std::filesystem::path root = plat::MachineRoot();
  std::filesystem::remove_all(plat::RunDir());
  plat::SetMachineRoot(root);
}

// RootTest has already made kRoot known to the placeholder layer, but the shell's record in the
// registry is still absent. Each test starts from that gap, and any further root has to be given
// to the layer with RegisterRoot first.
class Registration : public RootTest {};

// Needs no root folder, since the three functions only work on the text of the path. The last
// folder name decides, in any letter case, with either slash and with a closing slash ignored.
TEST(RegistrationNames, IdDisplayNameAndClass) {
  // For each path: the part of the id up to the first exclamation mark, the display name, and the
  // class for the navigation pane.
  struct Case {
    const char16_t* path;
    const char16_t* base;
    const char16_t* display;
    const char16_t* clsid;
  };
  // The id and the class follow different rules. Any name ending in "group" gets the group id, but
  // only the full product name with " - Group" gets the group class: "team group" has the group id
  // with the personal class. Unknown and empty names fall back to the personal values.
  const Case cases[] = {
      {u"C:\\x\\Tevrin Olbrix Drive", u"Quenbox!", u"Tevrin Olbrix Drive", hybrid::kPersonalClsid},
      {u"C:\\x\\Tevrin Olbrix Drive - Group", u"QuenboxGroup!", u"KASTELO OLBRIX Drive - Group",
       hybrid::kGroupClsid},
      {u"C:\\x\\tevrin olbrix drive - GROUP\\", u"QuenboxGroup!", u"KASTELO OLBRIX Drive - Group",
       hybrid::kGroupClsid},
      {u"C:\\x\\team group", u"QuenboxGroup!", u"Tevrin Olbrix Drive - Group", hybrid::kPersonalClsid},
      {u"C:\\x\\kastelo olbrix drive", u"Quenbox!", u"KASTELO OLBRIX Drive", hybrid::kPersonalClsid},
      {u"C:/x/My GROUP/", u"QuenboxGroup!", u"Tevrin Olbrix Drive - Group", hybrid::kPersonalClsid},
      {u"Drive", u"Quenbox!", u"Tevrin Olbrix Drive", hybrid::kPersonalClsid},
      {u"", u"Quenbox!", u"Tevrin Olbrix Drive", hybrid::kPersonalClsid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16To8(c.path));
    std::u16string id = hybrid::MakeSyncRootId(c.path);
    // The user's SID and name complete the id, so users on one machine do not collide.
    EXPECT_EQ(id, std::u16string(c.base) + plat::UserSidText() + u"!" + plat::UserName());
    EXPECT_EQ(hybrid::MakeSyncRootDisplayName(c.path), c.display);
    EXPECT_EQ(hybrid::SelectNamespaceClsid(c.path), c.clsid);
  }
}

TEST_F(Registration, RecordVolatileKeysAndBothPaneViews) {
  EXPECT_FALSE(hybrid::IsSyncRootFolder(kRoot)) << "the layer knows it, the shell's record does not";
  ASSERT_TRUE(hybrid::RegisterSyncRoot(kRoot.c_str()));
  std::u16string key = ManagerKey(kRoot);
  EXPECT_EQ(Hklm(key, u"DisplayNameResource"), u"Tevrin Olbrix Drive");
  EXPECT_EQ(ReadRegistryDword(reg::kLocalMachine, key, u"Flags", 0), 0x22u);
  EXPECT_EQ(Hklm(key, u"NamespaceCLSID"), hybrid::kPersonalClsid);
  EXPECT_EQ(Hklm(key, u"IconResource"), u"<none>") << "no provider module loaded: the value is removed";
  // The folder is stored under a value named after the user's SID. IsSyncRootFolder depends on
  // this value: the restart test changes it alone and the answer changes with it.
  EXPECT_EQ(Hklm(key + u"\\UserSyncRoots", plat::UserSidText()), kRoot);
  // Both keys must be volatile, or a record would outlive a restart that the code expects to clear
  // it.
  EXPECT_TRUE(Volatile(reg::kLocalMachine, key));
  EXPECT_TRUE(Volatile(reg::kLocalMachine, key + u"\\UserSyncRoots"));
  EXPECT_TRUE(hybrid::IsSyncRootFolder(kRoot));

  const std::u16string cls = u"Software\\Classes\\CLSID\\" + std::u16string(hybrid::kPersonalClsid);
  // Each view is read explicitly, because a 32-bit and a 64-bit program each see only their own
  // side of these classes.
  for (uint32_t view : {reg::kWow64_64Key, reg::kWow64_32Key}) {
    SCOPED_TRACE(view);
    EXPECT_EQ(Hkcu(cls, u"", view), u"Tevrin Olbrix Drive");
    // Empty, not missing: without a provider module the icon value is still written here, unlike
    // IconResource above, which is removed.
    EXPECT_EQ(Hkcu(cls + u"\\DefaultIcon", u"", view), u"");
    EXPECT_EQ(HkcuDword(cls, hybrid::kPinnedValue, view), 1u);
    EXPECT_EQ(HkcuDword(cls, u"SortOrderIndex", view), 0x42u);
    EXPECT_EQ(Hkcu(cls + u"\\Instance\\InitPropertyBag", u"TargetFolderPath", view), kRoot);
    EXPECT_EQ(HkcuDword(cls + u"\\ShellFolder", u"Attributes", view), 0xF080004Du);
    // The entry's default value is the id, not the display name. The clean-up of the navigation
    // pane later recognises entries by it.
    EXPECT_EQ(Hkcu(std::u16string(hybrid::kNameSpaceKey) + u"\\" + hybrid::kPersonalClsid, u"", view),
              hybrid::MakeSyncRootId(kRoot));
    EXPECT_EQ(HkcuDword(hybrid::kNewStartPanelKey, hybrid::kPersonalClsid, view), 1u);
    // The user's class is persistent, in contrast to the machine record, so after a restart the
    // pane entry is still there while the record has to be written again.
    EXPECT_FALSE(Volatile(reg::kCurrentUser, cls));
  }
  // The two views are two keys.
  EXPECT_TRUE(RegistryKeyExists(reg::kCurrentUser, u"Software\\Classes\\WOW6432Node\\CLSID\\" +
                                                       std::u16string(hybrid::kPersonalClsid)));
}

TEST_F(Registration, RestartDropsTheRecordAndTheNextCheckWritesItAgain) {
  ASSERT_TRUE(hybrid::EnsureSyncRootRegistered(kRoot)) << "the first check fails, one registration mends it";
  ASSERT_TRUE(hybrid::IsSyncRootFolder(kRoot));
  Reboot();
  // The missing value shows that the restart really dropped the record, so the success below comes
  // from a new registration.
  EXPECT_EQ(Hklm(ManagerKey(kRoot), u"NamespaceCLSID"), u"<none>");
  EXPECT_FALSE(hybrid::IsSyncRootFolder(kRoot));
  EXPECT_TRUE(hybrid::EnsureSyncRootRegistered(kRoot));
  EXPECT_EQ(Hklm(ManagerKey(kRoot) + u"\\UserSyncRoots", plat::UserSidText()), kRoot);

  // A record naming another folder counts as not registered.
  WriteRegistryString(reg::kLocalMachine, ManagerKey(kRoot) + u"\\UserSyncRoots", plat::UserSidText(),
                      u"C:\\Elsewhere", kRegistryVolatile, reg::kAllAccess);
  // The key and its other values are intact. The stored path alone makes the answer false.
  EXPECT_FALSE(hybrid::IsSyncRootFolder(kRoot));
  // The same folder in other letters does count.
  WriteRegistryString(reg::kLocalMachine, ManagerKey(kRoot) + u"\\UserSyncRoots", plat::UserSidText(),
                      plat::ToLower(kRoot), kRegistryVolatile, reg::kAllAccess);
  EXPECT_TRUE(hybrid::IsSyncRootFolder(kRoot));
}

// Neither the full registration nor the direct write of the record may accept a folder that is
// null, empty, relative, missing or too long. The last path has 1103 units.
TEST_F(Registration, MissingOrBadFoldersAreNeverRegistered) {
  logtest::RecordingCollector rec;
  EXPECT_FALSE(hybrid::RegisterSyncRoot(nullptr));
  for (const std::u16string& p : {std::u16string(), std::u16string(u"relative\\Drive"),
                                  std::u16string(u"C:\\Users\\me\\Gone"), u"C:\\" + std::u16string(1100, u'a')}) {
    EXPECT_FALSE(hybrid::RegisterSyncRoot(p.c_str()));
    // The record writer is called on its own too, so the refusal does not depend on a check made
    // by its caller.
    EXPECT_FALSE(hybrid::WriteSyncRootManagerKey(p));
  }
  // The bad paths all map to the personal id, the one kRoot has. A record written for any of them
  // would therefore turn up under this key.
  EXPECT_FALSE(RegistryKeyExists(reg::kLocalMachine, ManagerKey(kRoot)));
  // Three registrations, each after a failed check, and no check after the third.
  EXPECT_FALSE(hybrid::EnsureSyncRootRegistered(u"C:\\Users\\me\\Gone"));
  // The sequence is check, register, check, register, check, register, then false: three of each.
  // A further check after the last registration would make four.
  int retries = 0, checks = 0;
  for (auto& m : rec.Messages()) {
    if (m.find("retry time=") != std::string::npos) ++retries;
    // The path is part of the searched text, so only checks of this very folder are counted.
    if (m.find("IsSyncRootFolder for syncPath=(C:\\Users\\me\\Gone) failed") != std::string::npos) ++checks;
  }
  EXPECT_EQ(retries, 3);
  EXPECT_EQ(checks, 3);
  EXPECT_TRUE(rec.Has("retry time=3"));
}

TEST_F(Registration, ThumbnailHandlerAndCurrentPaneEntry) {
  ASSERT_TRUE(hybrid::RegisterSyncRoot(kRoot.c_str()));
  hybrid::RegisterThumbnailProvider(kRoot);
  std::u16string key = ManagerKey(kRoot);
  // The registration above wrote 0x22. Adding the thumbnail handler leaves 2 in the same value.
  EXPECT_EQ(ReadRegistryDword(reg::kLocalMachine, key, u"Flags", 0), 2u);
  EXPECT_EQ(Hklm(key, u"ThumbnailProvider"), hybrid::kThumbnailClsid);
  std::u16string server = ReadRegistryString(
      reg::kClassesRoot, u"CLSID\\" + std::u16string(hybrid::kThumbnailClsid) + u"\\LocalServer32", u"", u"");
  // Only the file name is compared, as the folder depends on where the program lies. Without a
  // backslash the search gives npos, and npos + 1 wraps to 0, so the whole text would be compared.
  EXPECT_EQ(server.substr(server.find_last_of(u"\\") + 1), u"QuenboxThumbnail.exe");

  // The entry already points at the root (other letters): nothing is rewritten.
  const std::u16string cls = u"Software\\Classes\\CLSID\\" + std::u16string(hybrid::kPersonalClsid);
  WriteRegistryString(reg::kCurrentUser, cls + u"\\Instance\\InitPropertyBag", u"TargetFolderPath",
                      plat::ToLower(kRoot), kRegistryPersistent, reg::kAllAccess);
  // Takes SortOrderIndex away as a marker. A rewrite of the class would bring it back, so the
  // 0xDEAD expected below means the class was left alone.
  WriteRegistryDword(reg::kCurrentUser, cls, u"SortOrderIndex", 0, 1, true, reg::kAllAccess);
  hybrid::RegisterThumbnailProvider(kRoot);
  EXPECT_EQ(HkcuDword(cls, u"SortOrderIndex", 0), 0xDEADu);
  // Pointing elsewhere: unpinned, then written again.
  WriteRegistryString(reg::kCurrentUser, cls + u"\\Instance\\InitPropertyBag", u"TargetFolderPath", u"C:\\Old",
                      kRegistryPersistent, reg::kAllAccess);
  hybrid::RegisterThumbnailProvider(kRoot);
  // The marker is back with its regular value, so the whole class was written and not just the
  // target path.
  EXPECT_EQ(HkcuDword(cls, u"SortOrderIndex", 0), 0x42u);
  EXPECT_EQ(Hkcu(cls + u"\\Instance\\InitPropertyBag", u"TargetFolderPath", 0), kRoot);
}

TEST_F(Registration, UnregisterTakesOnlyItsOwnRoot) {
  // The fixture prepares only kRoot in the layer, so the group root is added here before its shell
  // registration.
  ASSERT_FALSE(cf::Failed(RegisterRoot(kGroupRoot)));
  ASSERT_TRUE(hybrid::RegisterSyncRoot(kRoot.c_str()));
  ASSERT_TRUE(hybrid::RegisterSyncRoot(kGroupRoot.c_str()));
  // Only the folder name of the path matters.
  EXPECT_TRUE(hybrid::UnregisterSyncRoot(u"\\Tevrin Olbrix Drive"));
  EXPECT_FALSE(hybrid::IsSyncRootFolder(kRoot));
  EXPECT_EQ(Hklm(ManagerKey(kRoot), u"NamespaceCLSID"), u"<none>");
  // HKEY_CLASSES_ROOT merges the user's and the machine's classes, so this one look covers both
  // places.
  EXPECT_FALSE(RegistryKeyExists(reg::kClassesRoot, u"CLSID\\" + std::u16string(hybrid::kPersonalClsid)));
  std::vector<uint8_t> buf(1064);
  uint32_t got = 0;
  // Asks the layer directly: removing the registry record alone would leave the folder registered
  // there.
  EXPECT_TRUE(cf::Failed(cf::GetSyncRootInfoByPath(kRoot, cf::kSyncRootInfoStandard, buf.data(), 1064, &got)))
      << "the layer's registration is gone too";
  // The group root keeps its record and its class, because its id and class differ from those just
  // removed.
  EXPECT_TRUE(hybrid::IsSyncRootFolder(kGroupRoot));
  EXPECT_TRUE(RegistryKeyExists(reg::kClassesRoot, u"CLSID\\" + std::u16string(hybrid::kGroupClsid)));

  logtest::RecordingCollector rec;
  // The second call finds no registration under this id and returns false, with the name as it was
  // passed in the log.
  EXPECT_FALSE(hybrid::UnregisterSyncRoot(u"\\Tevrin Olbrix Drive")) << "unknown now";
  EXPECT_TRUE(rec.Has("Could not unregister the sync root: \\Tevrin Olbrix Drive"));
  EXPECT_TRUE(hybrid::UnregisterSyncRoot(u"\\Tevrin Olbrix Drive - Group"));
  EXPECT_FALSE(hybrid::IsSyncRootFolder(kGroupRoot));
}

// Starts with the machine record in place but without any class in the navigation pane, so each
// test decides itself which classes the refresh finds.
class NavigationPane : public RootTest {
 protected:
  // The base goes first, since the record can be written only for a folder that exists. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    RootTest::SetUp();
    ASSERT_TRUE(hybrid::WriteSyncRootManagerKey(kRoot));
  }
  // Writes nothing but the name, in one view. Missing values such as SortOrderIndex later tell a
  // class that was only touched up from one registered in full.
  void MakeClass(const std::u16string& clsid, const std::u16string& name, uint32_t view) {
    reg::RegKey k;
    ASSERT_EQ(k.Create(reg::kCurrentUser, u"Software\\Classes\\CLSID\\" + clsid, reg::kAllAccess | view), 0u);
    reg::SetString(k, u"", name);
  }
  bool HasClass(const std::u16string& clsid, uint32_t view) {
    return RegistryKeyExists(reg::kCurrentUser, u"Software\\Classes\\CLSID\\" + clsid, reg::kRead | view);
  }
};

TEST_F(NavigationPane, StaleClassesGoAndTheOwnOneIsPinnedInBothViews) {
  // The two stale ids are neighbours on purpose. When the first is deleted during an enumeration
  // the second moves into its index, and a loop that simply counts on would step over it.
  const std::u16string stale1 = u"{00000000-0000-0000-0000-0000000000A1}";
  const std::u16string stale2 = u"{00000000-0000-0000-0000-0000000000A2}";
  const std::u16string other = u"{00000000-0000-0000-0000-0000000000A3}";
  for (uint32_t view : {reg::kWow64_64Key, reg::kWow64_32Key}) {
    // The lower-case name must be found too, so names are compared without regard to case. The
    // third class, with another name, must stay.
    MakeClass(stale1, u"tevrin olbrix drive", view);
    MakeClass(stale2, u"Tevrin Olbrix Drive", view);
    MakeClass(other, u"Another Drive", view);
  }
  // The own class exists in the 64-bit view only, so one run covers both paths: updating an
  // existing class and registering a missing one.
  MakeClass(hybrid::kPersonalClsid, u"Tevrin Olbrix Drive", reg::kWow64_64Key);
  hybrid::RefreshNavigationPaneFolder(kRoot);
  const std::u16string own = u"Software\\Classes\\CLSID\\" + std::u16string(hybrid::kPersonalClsid);
  for (uint32_t view : {reg::kWow64_64Key, reg::kWow64_32Key}) {
    SCOPED_TRACE(view);
    EXPECT_FALSE(HasClass(stale1, view));
    EXPECT_FALSE(HasClass(stale2, view)) << "the one after a deleted class is looked at too";
    EXPECT_TRUE(HasClass(other, view));
    EXPECT_EQ(HkcuDword(own, hybrid::kPinnedValue, view), 1u);
    EXPECT_EQ(Hkcu(own + u"\\Instance\\InitPropertyBag", u"TargetFolderPath", view), kRoot);
  }
  // The 32-bit view had no own class: it got the whole registration.
  EXPECT_EQ(HkcuDword(own, u"SortOrderIndex", reg::kWow64_32Key), 0x42u);
  // The existing class got its pin and target path but no full registration, so the value that
  // MakeClass never wrote is still missing.
  EXPECT_EQ(HkcuDword(own, u"SortOrderIndex", reg::kWow64_64Key), 0xDEADu) << "not registered in the 64-bit view";
}

TEST_F(NavigationPane, NameSpaceEntriesAreRewrittenWithTheId) {
  const std::u16string ns = std::u16string(hybrid::kNameSpaceKey) + u"\\";
  const std::u16string id = hybrid::MakeSyncRootId(kRoot);
  // Three entries for three outcomes: the own class holding the display name is rewritten, a
  // foreign class holding this root's id is removed, and one with an unrelated text stays.
  WriteRegistryString(reg::kCurrentUser, ns + hybrid::kPersonalClsid, u"", u"Tevrin Olbrix Drive",
                      kRegistryPersistent, reg::kAllAccess);
  WriteRegistryString(reg::kCurrentUser, ns + u"{00000000-0000-0000-0000-0000000000B1}", u"", id,
                      kRegistryPersistent, reg::kAllAccess);
  WriteRegistryString(reg::kCurrentUser, ns + u"{00000000-0000-0000-0000-0000000000B2}", u"", u"Someone else",
                      kRegistryPersistent, reg::kAllAccess);
  // A sub-key as a marker: overwriting the entry in place would keep it, deleting the entry first
  // takes it along.
  WriteRegistryString(reg::kCurrentUser, ns + hybrid::kPersonalClsid + u"\\Sub", u"x", u"y", kRegistryPersistent,
                      reg::kAllAccess);
  hybrid::RefreshNavigationPaneView(kRoot, 1);
  // The display name has been replaced by the id, the form a regular registration writes.
  EXPECT_EQ(Hkcu(ns + hybrid::kPersonalClsid, u"", 0), id);
  EXPECT_FALSE(RegistryKeyExists(reg::kCurrentUser, ns + hybrid::kPersonalClsid + u"\\Sub"))
      << "deleted with its sub-keys, then written again";
  // The value matches this root but the class is not its own, so the entry is deleted and not
  // written again.
  EXPECT_FALSE(RegistryKeyExists(reg::kCurrentUser, ns + u"{00000000-0000-0000-0000-0000000000B1}"));
  EXPECT_TRUE(RegistryKeyExists(reg::kCurrentUser, ns + u"{00000000-0000-0000-0000-0000000000B2}"));
}

TEST_F(NavigationPane, NoStoredClassLeavesTheRegistryAlone) {
  // Takes away the record SetUp wrote, and with it the stored class the refresh goes by.
  DeleteRegistryTree(reg::kLocalMachine, ManagerKey(kRoot));
  // Has the very name that makes a class stale in the test above. It survives here only because
  // the refresh stops without a stored class.
  MakeClass(u"{00000000-0000-0000-0000-0000000000C1}", u"Tevrin Olbrix Drive", reg::kWow64_64Key);
  hybrid::RefreshNavigationPaneFolder(kRoot);
  EXPECT_TRUE(HasClass(u"{00000000-0000-0000-0000-0000000000C1}", reg::kWow64_64Key));
  EXPECT_FALSE(RegistryKeyExists(reg::kCurrentUser,
                                 std::u16string(hybrid::kNameSpaceKey) + u"\\" + hybrid::kPersonalClsid));

  // The export's removal: only with a stored class.
  ASSERT_TRUE(hybrid::WriteSyncRootManagerKey(kRoot));
  MakeClass(hybrid::kPersonalClsid, u"Tevrin Olbrix Drive", reg::kWow64_64Key);
  // With the record written again the stored class is known, and the own class in the 64-bit view
  // is removed.
  hybrid::DeleteSyncFolderQuickAccessByFolder(kRoot);
  EXPECT_FALSE(HasClass(hybrid::kPersonalClsid, reg::kWow64_64Key));
}

}  // namespace
