// Sync root folder names, the marker, virtual folders and file-name rules.
#include <gtest/gtest.h>

#include <vector>

#include "RegistryAccess.h"
#include "SyncFolderNames.h"
#include "UiLanguage.h"
#include "UserValues.h"
#include "plat/file.h"
#include "plat/ini.h"
#include "plat/utf.h"

namespace reg = plat::reg;

// Most of these tests compare letter case exactly, unlike the name lookups in the next test. A
// caller with a path of unknown case has to convert it first.
TEST(SyncFolderNames, RootPaths) {
  EXPECT_EQ(GetRootFolderPath(0), u"/. Personal_Root");
  EXPECT_EQ(GetRootFolderPath(1), u"/. Shared_folder");
  EXPECT_EQ(GetRootFolderPath(2), u"/. Group_Root");
  // Any index other than 0, 1 or 2, negative ones included, gives the plain root.
  EXPECT_EQ(GetRootFolderPath(3), u"/");
  EXPECT_EQ(GetRootFolderPath(-1), u"/");
  EXPECT_TRUE(ContainsPublicRoot(u"C:\\s\\. Public_Root\\x"));
  EXPECT_FALSE(ContainsPublicRoot(u"C:\\s\\. public_root\\x"));  // case-sensitive
  EXPECT_FALSE(ContainsPublicRoot(u""));
  EXPECT_TRUE(ContainsGroupRoot(u"/. Group_Root/a"));
  EXPECT_TRUE(IsSharingFolderRootPath(u"/. S_folder/. Sharing_folder"));
  EXPECT_TRUE(IsSharingFolderRootPath(u"/. S_folder/. Shared_folder"));
  // The sharing root has to end the path, so even a trailing slash makes it a different path.
  EXPECT_FALSE(IsSharingFolderRootPath(u"/. S_folder/. Shared_folder/"));
  EXPECT_TRUE(IsSharedFolderPath(u"c:\\s\\. shared_folder\\a"));
  // The group drive's folder name counts as shared too, not only the shared root name.
  EXPECT_TRUE(IsSharedFolderPath(u"c:\\s\\tevrin olbrix drive - group\\a"));
  EXPECT_FALSE(IsSharedFolderPath(u"c:\\s\\. Shared_folder\\a"));  // the caller lower-cases
}

// Each function looks for its own root name in any letter case and returns the component after it.
// If that root is not in the path, the first component is returned, here "C:", so a caller can't
// take a non-empty result as proof of a match. A leading "\\?\" is dropped before the split.
TEST(SyncFolderNames, FolderNamesBelowRoots) {
  struct Case {
    std::u16string path, shared, group, pub;
  } cases[] = {
      {u"C:\\Sync\\. Group_Root\\Team A\\doc.txt", u"C:", u"Team A", u"C:"},
      {u"C:\\Sync\\. group_root\\Team A", u"C:", u"Team A", u"C:"},
      {u"C:\\Sync\\x", u"C:", u"C:", u"C:"},
      {u"\\\\?\\C:\\S\\. Shared_folder\\Mine\\a", u"Mine", u"C:", u"C:"},
      {u"C:\\S\\. Public_Root\\Acme", u"C:", u"C:", u"Acme"},
      {u"", u"", u"", u""},
  };
  for (const auto& c : cases) {
    // The label narrows each character for the failure message, which is enough because these
    // paths are plain ASCII.
    std::string label(c.path.begin(), c.path.end());
    EXPECT_EQ(GetSharedFolderName(c.path), c.shared) << label;
    EXPECT_EQ(GetGroupFolderName(c.path), c.group) << label;
    EXPECT_EQ(GetPublicFolderName(c.path), c.pub) << label;
  }
}

// Depth is the number of components after the root name that is found first in the fixed order. In
// the path with two roots only "b" follows the shared root, giving 1; counting from the public
// root would give 3.
TEST(SyncFolderNames, PathBelowRootAndDepth) {
  // The root is matched without regard to case, while the rest keeps its own spelling.
  EXPECT_EQ(GetPathBelowRoot(u"C:\\Sync\\a\\b", u"c:\\sync"), u"\\a\\b");
  // A root that does not match still costs the path its "\\?\" prefix, but a root of one
  // character, as in the next line, returns the path untouched.
  EXPECT_EQ(GetPathBelowRoot(u"\\\\?\\C:\\Sync\\a", u"D:\\x"), u"C:\\Sync\\a");
  EXPECT_EQ(GetPathBelowRoot(u"\\\\?\\C:\\Sync\\a", u"C"), u"\\\\?\\C:\\Sync\\a");
  EXPECT_EQ(GetDepthBelowRootFolder(u"c:\\s\\. Personal_Root\\a\\b"), 2);
  // Names are tried in a fixed order, not by position.
  EXPECT_EQ(GetDepthBelowRootFolder(u"c:\\. Public_Root\\a\\. Shared_folder\\b"), 1);
  EXPECT_EQ(GetDepthBelowRootFolder(u"c:\\plain\\a"), 0);
}

// The path is edited in place: the group root and personal folder parts vanish, while the shared
// folder and the group drive name take their standard spelling. The last row needs three of these
// steps at once, and each must work in any letter case.
TEST(SyncFolderNames, DisplayPaths) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"\\. Group_Root\\Tevrin Olbrix Drive - Group\\x", u"\\Tevrin Olbrix Drive - Group\\x"},
      {u"\\. Personal_folder\\a", u"\\a"},
      {u"\\. SHARED_FOLDER\\a", u"\\. Shared_folder\\a"},
      {u"\\. group_root\\tevrin olbrix drive - group\\. personal_folder\\x", u"\\Tevrin Olbrix Drive - Group\\x"},
  };
  for (const auto& c : cases) {
    std::u16string p = c.in;
    NormalizeGroupDisplayPath(p);
    EXPECT_EQ(p, c.out);
  }
}

// The suffix goes to the first component, not to the end: "/Acme/Docs/a" with "_7" becomes
// "Acme_7/Docs/a" below the public root. Backslashes are turned into slashes on the way.
TEST(SyncFolderNames, PublicRootEntryPath) {
  std::u16string p = u"/Acme/Docs/a";
  EXPECT_TRUE(MakePublicRootEntryPath(u"_7", p));
  EXPECT_EQ(p, u". Public_Root/Acme_7/Docs/a");
  p = u"\\Acme\\\\\\Docs";
  EXPECT_TRUE(MakePublicRootEntryPath(u"_1", p));
  EXPECT_EQ(p, u". Public_Root/Acme_1//Docs");  // three slashes end as two
  p = u"/Acme";
  // With a single component there is no separator after the name where the suffix could go in, so
  // the call fails and leaves the path as it was.
  EXPECT_FALSE(MakePublicRootEntryPath(u"_7", p));
  EXPECT_EQ(p, u"/Acme");
  p = u"/x";
  // This helper simply appends at the end, so one component is enough.
  EXPECT_TRUE(AppendPathSuffix(u"_2", p));
  EXPECT_EQ(p, u"/x_2");
}

TEST(SyncFolderNames, Marker) {
  // Each marker goes together with the slash before it, so no empty component or trailing slash
  // stays behind.
  EXPECT_EQ(RemoveFileNotInFoldMarker(u"/a/<FileNotInFold>/b/<FileNotInFold>"), u"/a/b");
  EXPECT_EQ(RemoveFileNotInFoldMarker(u""), u"");
  EXPECT_TRUE(HasFileNotInFoldMarker(u"C:\\a\\<FileNotInFold>"));
  // Only the form with a backslash before the marker is recognised here, although the removal
  // above handles the slash form.
  EXPECT_FALSE(HasFileNotInFoldMarker(u"/a/<FileNotInFold>"));
  // The marker is taken off the configured path first; what is left, "/a", is then compared with
  // the start of the file path, ignoring case.
  EXPECT_TRUE(MatchesSyncConfigPath(u"/A/b.txt", u"/a/<FileNotInFold>"));
  EXPECT_FALSE(MatchesSyncConfigPath(u"/c/b.txt", u"/a/<FileNotInFold>"));
  EXPECT_TRUE(MatchesSyncConfigPath(u"/Docs/Sub/x", u"/docs"));
  // An empty configured path is a prefix of everything, so it matches any file.
  EXPECT_TRUE(MatchesSyncConfigPath(u"/anything", u""));
  EXPECT_FALSE(MatchesSyncConfigPath(u"/x", u"/docs"));
}

// temp_or_lock is the widest of the three: it is set in every row where one of the others is. It
// also accepts names starting with "~" or "$" and the laccdb extension. office_temp needs a tmp
// extension, or "~$" with at least one more character and an office extension at the very end.
TEST(SyncFolderNames, OfficeTempFiles) {
  struct Case {
    std::u16string path;
    bool office_temp, temp_or_lock, tmp_ext;
  } cases[] = {
      {u"C:\\d\\~$Report.docx", true, true, false},
      {u"~$a.XLS", true, true, false},
      {u"A1B2.TMP", true, true, true},
      {u"C:\\d\\notes.tmp", true, true, true},
      {u"~$.docx", false, true, false},
      {u"report.docx", false, false, false},
      {u"db.laccdb", false, true, false},
      {u"x.TMP", true, true, true},
      {u"~notes.txt", false, true, false},
      {u"$x", false, true, false},
      {u"a.tmpx", false, false, false},
      {u"tmp", true, true, true},  // no dot: the whole name is the extension
      {u"a-b.tmp", true, true, true},   // extension rule
      {u"~$x.pptx.bak", false, true, false},
      {u"", false, false, false},
  };
  for (const auto& c : cases) {
    std::string label(c.path.begin(), c.path.end());
    EXPECT_EQ(IsOfficeTempFileName(c.path), c.office_temp) << label;
    EXPECT_EQ(IsTempOrLockFileExtension(c.path), c.temp_or_lock) << label;
    EXPECT_EQ(HasTmpExtension(c.path), c.tmp_ext) << label;
  }
  // The pattern is stricter than the extension rule: a hyphen or an empty stem fails it, although
  // the table above accepts "a-b.tmp" by its extension.
  EXPECT_TRUE(MatchesTmpNamePattern(u"abc123.tmp"));
  EXPECT_FALSE(MatchesTmpNamePattern(u"a-b.tmp"));
  EXPECT_FALSE(MatchesTmpNamePattern(u".tmp"));
  // The stem may hold characters outside ASCII and the extension may be in any case, but a line
  // break in the stem breaks the match.
  EXPECT_TRUE(MatchesOfficeLockNamePattern(u"~$\uBCF4\uACE0\uC11C.Docx"));
  EXPECT_FALSE(MatchesOfficeLockNamePattern(u"~$a\nb.doc"));
}

TEST(SyncFolderNames, NameRules) {
  // Only the last component counts, so "a.git" is no dot file even though it contains ".git".
  EXPECT_TRUE(IsDotFileName(u"C:\\x\\.git"));
  EXPECT_FALSE(IsDotFileName(u"C:\\x\\a.git"));
  EXPECT_FALSE(IsDotFileName(u""));
  EXPECT_TRUE(IsTildeDollarFileName(u"/a/~$b"));
  // One character is shorter than the two-character prefix and must give false without reading
  // further.
  EXPECT_FALSE(IsTildeDollarFileName(u"~"));
  EXPECT_FALSE(IsTildeDollarFileName(u"$~x"));
  EXPECT_TRUE(HasInvalidFileNameChar(u"a:b"));
  // Both separators' role matters here: a slash is itself invalid, so the function expects a bare
  // name and not a path.
  EXPECT_TRUE(HasInvalidFileNameChar(u"a/b"));
  EXPECT_TRUE(HasInvalidFileNameChar(u"a*"));
  EXPECT_FALSE(HasInvalidFileNameChar(u"a.b"));
}

TEST(SyncFolderNames, HybridRootIconIndex) {
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\Hyb"));
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\Hyb\\A"));
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\Hyb\\B"));
  // Has to come before the lookups, which take paths relative to this root and read Desktop.ini in
  // the folder found there.
  SetHybridRoot(u"C:\\Hyb");
  ASSERT_TRUE(plat::WritePrivateProfileString(u".ShellClassInfo", u"IconResource", u"C:\\x\\icons.dll,-5",
                                              u"C:\\Hyb\\A\\Desktop.ini"));
  ASSERT_TRUE(plat::WritePrivateProfileString(u".ShellClassInfo", u"IconResource", u"icons.dll",
                                              u"C:\\Hyb\\B\\Desktop.ini"));
  EXPECT_EQ(GetHybridRootIconIndex(u"\\A"), -5);
  // A resource without a comma has no index, and 0 is returned, the same as for the missing folder
  // below.
  EXPECT_EQ(GetHybridRootIconIndex(u"\\B"), 0);
  EXPECT_EQ(GetHybridRootIconIndex(u"\\None"), 0);
  ASSERT_TRUE(plat::WritePrivateProfileString(u".ShellClassInfo", u"IconResource", u"i.dll,99999999999999999999",
                                              u"C:\\Hyb\\B\\Desktop.ini"));
  EXPECT_EQ(GetHybridRootIconIndex(u"\\B"), 0);  // out of range: no index
  // Within 64 bits but not 32: no index either, never a wrapped one.
  struct Case {
    const char16_t* value;
    int expected;
  } cases[] = {{u"i.dll,3000000000", 0},   {u"i.dll,-3000000000", 0}, {u"i.dll,2147483647", 2147483647},
               {u"i.dll,-2147483648", INT32_MIN}, {u"i.dll,2147483648", 0}};
  // Each round replaces the one value in B. Cut to 32 bits, 3000000000 would turn into
  // -1294967296, a believable but wrong index, so such numbers must give 0. Both 32-bit limits
  // themselves still pass.
  for (const Case& c : cases) {
    ASSERT_TRUE(plat::WritePrivateProfileString(u".ShellClassInfo", u"IconResource", c.value, u"C:\\Hyb\\B\\Desktop.ini"));
    EXPECT_EQ(GetHybridRootIconIndex(u"\\B"), c.expected) << plat::Utf16To8(c.value);
  }
}

TEST(SyncFolderNames, VirtualFolders) {
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\V"));
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\V\\Shared"));
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\V\\Plain"));
  // Resource 739 of any module is the shared virtual folder.
  ASSERT_TRUE(plat::WritePrivateProfileString(u".ShellClassInfo", u"LocalizedResourceName", u"@C:\\any\\mod.dll,-739",
                                              u"C:\\V\\Shared\\desktop.ini"));
  EXPECT_TRUE(IsSharedVirtualFolder(u"C:\\V\\Shared"));
  // The same folder is put to the other three tests as well, since a folder may belong to one kind
  // only.
  EXPECT_FALSE(IsPersonalVirtualFolder(u"C:\\V\\Shared"));
  EXPECT_FALSE(IsPublicVirtualFolder(u"C:\\V\\Shared"));
  EXPECT_FALSE(IsOlbrixVirtualFolder(u"C:\\V\\Shared"));
  // A folder without a localized name matches only while the string table
  // lacks the display name (both texts empty).
  std::u16string text;
  bool have = LoadLocalizedString(text, "IDS_SHARE_VIRTUAL_FOLDER_NAME");
  // The expected value is worked out at run time, so the test holds with and without a loaded
  // string table.
  EXPECT_EQ(IsSharedVirtualFolder(u"C:\\V\\Plain"), !have || text.empty());
}

TEST(SyncFolderNames, ClearLocalizedNameCache) {
  constexpr char16_t key[] = u"Software\\Microsoft\\Windows\\Shell\\LocalizedResourceName";
  ClearLocalizedNameCache();  // no key: nothing happens
  // Clearing must not create the key as a side effect of opening it.
  EXPECT_FALSE(RegistryKeyExists(reg::kCurrentUser, key));
  ASSERT_TRUE(WriteRegistryString(reg::kCurrentUser, key, u"@C:\\P\\HVORes949.dll,-739", u"x", 1, reg::kAllAccess));
  ASSERT_TRUE(WriteRegistryString(reg::kCurrentUser, key, u"@C:\\W\\shell32.dll,-21770", u"y", 1, reg::kAllAccess));
  // Same module as the first value but another resource number. It has to survive, so the module
  // name alone must not decide what is removed.
  ASSERT_TRUE(WriteRegistryString(reg::kCurrentUser, key, u"@C:\\P\\hvores949.dll,-740", u"z", 1, reg::kAllAccess));
  ClearLocalizedNameCache();
  std::vector<std::u16string> names;
  ListRegistryValueNames(reg::kCurrentUser, key, names);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"@C:\\W\\shell32.dll,-21770", u"@C:\\P\\hvores949.dll,-740"}));
}

TEST(SyncFolderNames, NormalizeAdvancedInfoPaths) {
  struct Part {
    std::u16string path, owner;
  };
  // A type local to the test is accepted because the function is a template that works on the
  // members it finds.
  struct Info {
    Part item, parent;
  } info{{u"\\. Group_Root\\Tevrin Olbrix Drive - Group\\a", u"\\. Personal_folder"},
         {u"\\. Personal_folder\\b", u""}};
  NormalizeAdvancedInfoPaths(info);
  EXPECT_EQ(info.item.path, u"\\Tevrin Olbrix Drive - Group\\a");
  EXPECT_EQ(info.parent.path, u"\\b");
  // The owner holds text that would be removed from a path, so its survival proves that it was not
  // touched.
  EXPECT_EQ(info.item.owner, u"\\. Personal_folder");  // only the paths change
}
