// The sync folder's Explorer entries on both branches: on Windows 10 the
// navigation-pane registration is only unpinned, never made; before it the
// Links shortcut follows the sync folder. The whole registration row by row,
// stopping at the first key that cannot be made, and the icon refresh.
#include <gtest/gtest.h>

#include <filesystem>

#include "RegistryAccess.h"
#include "SyncFolderLinkManager.h"
#include "log_test_support.h"
#include "plat/fault_testing.h"
#include "plat/file.h"
#include "plat/path.h"
#include "plat/registry.h"
#include "plat/settings.h"
#include "plat/shelllink.h"
#include "plat/utf.h"

namespace {

namespace reg = plat::reg;
// Each registry read here and the later tree deletion names the 64-bit view, so a 32-bit build of
// the test looks at the same keys as a 64-bit one.
constexpr uint32_t kView = reg::kAllAccess | reg::kWow64_64Key;

const std::u16string kClass = std::u16string(u"Software\\Classes\\CLSID\\") + kNavPaneClassId;

bool KeyExists(const std::u16string& key) { return RegistryKeyExists(reg::kCurrentUser, key, kView); }
// A missing value reads as 77. The numbers compared through this helper are 0, 1 and 66, so an
// absent value cannot pass for an expected one, least of all for the 0 of an unpinned folder.
uint32_t Dword(const std::u16string& key, const char16_t* name) {
  return ReadRegistryDword(reg::kCurrentUser, key, name, 77, kView);
}
std::u16string Text(const std::u16string& key, const char16_t* name) {
  return ReadRegistryString(reg::kCurrentUser, key, name, u"<none>", kView);
}
std::u16string Links() { return plat::KnownFolderPath(plat::KnownFolder::kLinks); }

class FolderLink : public ::testing::Test {
 protected:
  // The installed name decides the shortcut's file name and description. Shortcut() spells out the
  // same name, so the two must change together.
  void SetUp() override { logtest::Install({{"AppModuleInfo/LocalAppName", u"Quenbox Drive"}}); }
  // Makes RtlGetVersion look absent from ntdll. The manager then takes the branch for Windows
  // before 10, so a test must call this before its first Link.
  void OlderWindows() { plat::SetMachineSetting("missing.ntdll.RtlGetVersion", "1"); }
  std::u16string Shortcut() { return Links() + u"\\Quenbox Drive.lnk"; }
};

TEST_F(FolderLink, Windows10OnlyUnpinsARegistrationThatExists) {
  SyncFolderLinkManager().Link(u"C:\\Users\\kim\\Quenbox");
  SyncFolderLinkManager().Unlink();
  EXPECT_FALSE(KeyExists(kClass));  // never created
  EXPECT_FALSE(plat::PathFileExists(Shortcut()));

  // Link does not make the registration on Windows 10, so the test makes it directly. The value
  // must start at 1, or the 0 read after the next Link would prove nothing.
  SyncFolderLinkManager().Register(u"C:\\Users\\kim\\Quenbox", u"Quenbox Drive", u"C:\\Q\\icon.dll,0");
  ASSERT_EQ(Dword(kClass, u"System.IsPinnedToNameSpaceTree"), 1u);
  SyncFolderLinkManager().Link(u"C:\\Users\\kim\\Quenbox");
  EXPECT_EQ(Dword(kClass, u"System.IsPinnedToNameSpaceTree"), 0u);
  EXPECT_EQ(Text(kClass, u""), u"Quenbox Drive");  // the registration stays
  EXPECT_FALSE(plat::PathFileExists(Shortcut()));
  // A directory iterator equals the default-constructed one when it has nothing left. This rules
  // out a shortcut under any name, where the line before rules out one name.
  EXPECT_EQ(std::filesystem::directory_iterator(plat::HostPathOf(Links())), std::filesystem::directory_iterator());
}

TEST_F(FolderLink, RegisterWritesEveryRow) {
  SyncFolderLinkManager().Register(u"C:\\Users\\kim\\Quenbox", u"Quenbox Drive", u"%ProgramFiles%\\Q\\i.dll,-1");
  const std::u16string bag = kClass + u"\\Instance\\InitPropertyBag";
  // The type column selects what is compared: DWORD rows use number and leave text null, text rows
  // use text and leave number at 0. A text row with a null text would break the comparison below.
  struct Row {
    std::u16string key;
    const char16_t* name;
    uint32_t number;           // DWORD rows
    const char16_t* text;      // text rows
    uint32_t type;
  } rows[] = {
      {kClass, u"", 0, u"Quenbox Drive", reg::kTypeSz},
      {kClass + u"\\DefaultIcon", u"", 0, u"%ProgramFiles%\\Q\\i.dll,-1", reg::kTypeExpandSz},
      {kClass, u"System.IsPinnedToNameSpaceTree", 1, nullptr, reg::kTypeDword},
      {kClass, u"SortOrderIndex", 66, nullptr, reg::kTypeDword},
      {kClass + u"\\InProcServer32", u"", 0, u"%systemroot%\\system32\\shell32.dll", reg::kTypeExpandSz},
      {kClass + u"\\Instance", u"CLSID", 0, kNavPaneInstanceClassId, reg::kTypeSz},
      {bag, u"Attributes", 17, nullptr, reg::kTypeDword},
      {bag, u"TargetFolderPath", 0, u"C:\\Users\\kim\\Quenbox", reg::kTypeExpandSz},
      {kClass + u"\\ShellFolder", u"FolderValueFlags", 40, nullptr, reg::kTypeDword},
      {kClass + u"\\ShellFolder", u"Attributes", 0xF080004D, nullptr, reg::kTypeDword},
      {std::u16string(u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\") +
           kNavPaneClassId,
       u"", 0, u"Quenbox Drive", reg::kTypeSz},
      {u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel", kNavPaneClassId, 1,
       nullptr, reg::kTypeDword},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(plat::Utf16To8(r.key + u" " + r.name));
    reg::RegKey key;
    // An Open result other than 0 ends the whole test here, since the values of a key that is not
    // there cannot be read. The trace names the row.
    ASSERT_EQ(key.Open(reg::kCurrentUser, r.key, kView), 0u);
    if (r.type == reg::kTypeDword) {
      uint32_t v = 0;
      EXPECT_EQ(reg::GetDword(key, r.name, &v), 0u);
      EXPECT_EQ(v, r.number);
    } else {
      std::u16string v;
      uint32_t type = 0;
      // The type is read along with the text, because a path with %ProgramFiles% or %systemroot%
      // must be stored unexpanded and as REG_EXPAND_SZ. Written as REG_SZ, the same text would not
      // be expanded by its readers.
      EXPECT_EQ(reg::GetString(key, r.name, &v, &type), 0u);
      EXPECT_EQ(v, r.text);
      EXPECT_EQ(type, r.type);
    }
  }
}

TEST_F(FolderLink, RegisterStopsAtTheFirstKeyThatCannotBeMade) {
  // Registry work on paths holding "\Instance" fails with error 5, access denied. The checks below
  // therefore depend on the order of the rows: DefaultIcon, SortOrderIndex and InProcServer32 come
  // before that key, ShellFolder and the NameSpace entry after it.
  const int fault = plat::AddFileFault({u"\\Instance", plat::fop::kRegistry, 5});
  // A missing string argument skips only its value.
  SyncFolderLinkManager().Register(u"C:\\Users\\kim\\Quenbox", u"Quenbox Drive", u"");
  // The fault goes before the checks, so that KeyExists reports what is really in the registry and
  // not the injected error.
  plat::RemoveFileFault(fault);
  EXPECT_EQ(Text(kClass, u""), u"Quenbox Drive");
  EXPECT_TRUE(KeyExists(kClass + u"\\DefaultIcon"));
  EXPECT_EQ(Text(kClass + u"\\DefaultIcon", u""), u"<none>");
  EXPECT_EQ(Dword(kClass, u"SortOrderIndex"), 66u);
  EXPECT_TRUE(KeyExists(kClass + u"\\InProcServer32"));
  EXPECT_FALSE(KeyExists(kClass + u"\\Instance"));
  EXPECT_FALSE(KeyExists(kClass + u"\\ShellFolder"));  // rows after the failure: none
  const std::u16string nameSpace = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\";
  EXPECT_FALSE(KeyExists(nameSpace + kNavPaneClassId));
}

TEST_F(FolderLink, OlderWindowsKeepsALinksShortcutToTheSyncFolder) {
  OlderWindows();
  // A shortcut with another target is there first, so the checks show that Link replaces the
  // target, description and icon of an existing file and does not merely create a new one.
  ASSERT_TRUE(plat::shell::SaveShellLink(Shortcut(), {u"D:\\Old", u"old", u"", 0}));
  SyncFolderLinkManager().Link(u"C:\\Users\\kim\\Quenbox");
  plat::shell::ShellLink link;
  ASSERT_TRUE(plat::shell::LoadShellLink(Shortcut(), &link));
  EXPECT_EQ(link.target, u"C:\\Users\\kim\\Quenbox");
  EXPECT_EQ(link.description, u"Quenbox Drive");
  // rfind with start position 0 can match only at the beginning, so this tests that the icon path
  // starts with the install folder.
  EXPECT_EQ(link.iconPath.rfind(logtest::kInstall + u"\\", 0), 0u);
  EXPECT_EQ(link.iconIndex, -711);
  EXPECT_FALSE(KeyExists(kClass));

  SyncFolderLinkManager().RefreshIcon();
  ASSERT_TRUE(plat::shell::LoadShellLink(Shortcut(), &link));
  // The refresh replaces only the icon. The target checked two lines on must still be the one Link
  // wrote.
  EXPECT_EQ(link.iconPath, u"%SystemRoot%\\system32\\shell32.dll");
  EXPECT_EQ(link.iconIndex, 4);
  EXPECT_EQ(link.target, u"C:\\Users\\kim\\Quenbox");

  SyncFolderLinkManager().Unlink();
  EXPECT_FALSE(plat::PathFileExists(Shortcut()));
}

TEST_F(FolderLink, OlderWindowsWithoutANameOrAnInstallFolder) {
  OlderWindows();
  // With an empty name the shortcut's file is just ".lnk". Link and Unlink must build the same
  // name, or Unlink would leave the file behind.
  logtest::Install({{"AppModuleInfo/LocalAppName", u""}});
  SyncFolderLinkManager().Link(u"C:\\Users\\kim\\Quenbox");
  EXPECT_TRUE(plat::PathFileExists(Links() + u"\\.lnk"));
  SyncFolderLinkManager().Unlink();
  EXPECT_FALSE(plat::PathFileExists(Links() + u"\\.lnk"));

  // No install folder: no shortcut made, none deleted.
  ASSERT_TRUE(plat::shell::SaveShellLink(Links() + u"\\.lnk", {u"D:\\Kept", u"", u"", 0}));
  // Deleting the product's machine-wide key takes the install folder away. The target D:\Kept then
  // shows that Link did not overwrite the file, and its existence at the end that Unlink did not
  // delete it.
  DeleteRegistryTree(reg::kLocalMachine, GetProductRegistryRoot(), kView);
  SyncFolderLinkManager().Link(u"C:\\Users\\kim\\Other");
  plat::shell::ShellLink link;
  ASSERT_TRUE(plat::shell::LoadShellLink(Links() + u"\\.lnk", &link));
  EXPECT_EQ(link.target, u"D:\\Kept");
  SyncFolderLinkManager().Unlink();
  EXPECT_TRUE(plat::PathFileExists(Links() + u"\\.lnk"));
}

TEST_F(FolderLink, Windows10RefreshesTheIconOfARegistrationOnly) {
  // With no registration the refresh must not create the DefaultIcon key, which would leave half
  // an entry under the class.
  SyncFolderLinkManager().RefreshIcon();
  EXPECT_FALSE(KeyExists(kClass + u"\\DefaultIcon"));
  SyncFolderLinkManager().Register(u"C:\\Users\\kim\\Quenbox", u"Quenbox Drive", u"C:\\Q\\icon.dll,0");
  SyncFolderLinkManager().RefreshIcon();
  EXPECT_EQ(Text(kClass + u"\\DefaultIcon", u""), u"%SystemRoot%\\system32\\shell32.dll,-4");
}

}  // namespace
