// Operating-system information: kinds from version records (pure and via
// the machine's version setting), names, display texts, build tests,
// version numbers and probes.
#include <gtest/gtest.h>

#include "OsInfo.h"
#include "RegistryAccess.h"
#include "plat/file.h"
#include "plat/ini.h"
#include "plat/registry.h"
#include "plat/settings.h"

namespace {

// Copies csd up to its terminator or 127 characters, whichever comes first. The terminator itself
// is not copied, so the record's initial contents have to end the text.
OsVersionRecord Rec(uint32_t platform, uint32_t major, uint32_t minor, uint32_t build, uint8_t product,
                    const char16_t* csd = u"") {
  OsVersionRecord r;
  r.platformId = platform;
  r.majorVersion = major;
  r.minorVersion = minor;
  r.buildNumber = build;
  r.productType = product;
  for (size_t i = 0; csd[i] && i < 127; ++i) r.csdVersion[i] = csd[i];
  return r;
}

// The machine's Windows, set before anything reads the registry (which is
// seeded from the same facts).
void SetMachineOs(uint32_t major, uint32_t minor, uint32_t build, uint8_t product = 1) {
  // The settings go in before the reset, so the next query after ResetOsInfoCaches works from the
  // new version. Tests that change the machine halfway, such as the build test, depend on this
  // order.
  plat::SetMachineSetting("os.major", std::to_string(major));
  plat::SetMachineSetting("os.minor", std::to_string(minor));
  plat::SetMachineSetting("os.build", std::to_string(build));
  plat::SetMachineSetting("os.product_type", std::to_string(product));
  ResetOsInfoCaches();
}

const std::u16string kCurrentVersion = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Takes type and byte count as given, which lets tests store values that a string writer would not
// produce: unterminated text, odd sizes, wrong types. A failed ASSERT here leaves only this
// helper; the calling test goes on.
void SetCurrentVersionRaw(const char16_t* name, const void* data, uint32_t size, uint32_t type) {
  plat::reg::RegKey key;
  ASSERT_EQ(0u, key.Create(plat::reg::kLocalMachine, kCurrentVersion));
  ASSERT_EQ(0u, plat::reg::SetValue(key, name, type, data, size));
}

// The result of DeleteValue is ignored, so a value that is already absent does not fail the test.
void DeleteCurrentVersionValue(const char16_t* name) {
  plat::reg::RegKey key;
  ASSERT_EQ(0u, key.Create(plat::reg::kLocalMachine, kCurrentVersion));
  plat::reg::DeleteValue(key, name);
}

}  // namespace

// Rows sit on the edges of the classification. Platform 1 tells 98 from 98SE by the " A" service
// pack text. On platform 2, product type 1 selects the client kind, while the server rows use 2 or
// 3. For 10.0 clients the build decides: 21999 is still Windows 10, 22000 is Windows 11. Servers
// at 10.0 give kWinServer2016 for build 14393 and build 26100 alike. Unlisted platforms or minor
// versions give 0.
TEST(OsInfo, KindTable) {
  struct Case {
    OsVersionRecord rec;
    int kind;
  } cases[] = {
      {Rec(0, 10, 0, 19045, 1), 0},
      {Rec(1, 4, 0, 0, 1), kWin95},
      {Rec(1, 4, 10, 0, 1), kWin98},
      {Rec(1, 4, 10, 0, 1, u" A"), kWin98SE},
      {Rec(1, 4, 90, 0, 1), kWinMe},
      {Rec(2, 4, 0, 0, 1), kWinNT4},
      {Rec(2, 5, 0, 0, 1), kWin2000},
      {Rec(2, 5, 1, 0, 1), kWinXP},
      {Rec(2, 5, 2, 0, 1), kWinXP64},
      {Rec(2, 5, 2, 0, 3), kWinServer2003},
      {Rec(2, 6, 0, 0, 1), kWinVista},
      {Rec(2, 6, 0, 0, 3), kWinServer2008},
      {Rec(2, 6, 1, 7601, 1), kWin7},
      {Rec(2, 6, 1, 7601, 2), kWinServer2008R2},
      {Rec(2, 6, 2, 0, 1), kWin8},
      {Rec(2, 6, 2, 0, 3), kWinServer2012},
      {Rec(2, 6, 3, 0, 1), kWin81},
      {Rec(2, 6, 3, 0, 3), kWinServer2012R2},
      {Rec(2, 10, 0, 21999, 1), kWin10},
      {Rec(2, 10, 0, 22000, 1), kWin11},
      {Rec(2, 10, 0, 26100, 3), kWinServer2016},
      {Rec(2, 10, 0, 14393, 2), kWinServer2016},
      {Rec(2, 10, 1, 19045, 1), 0},
      {Rec(2, 7, 0, 0, 1), 0},
      {Rec(2, 6, 4, 0, 1), 0},
      {Rec(2, 5, 3, 0, 1), 0},
      {Rec(2, 11, 0, 0, 1), 0},
      {Rec(3, 10, 0, 19045, 1), 0},
  };
  // The whole record is printed on a mismatch, since the loop has no other sign of which row
  // failed. The product type is cast to int because a uint8_t would be streamed as a character.
  for (const auto& c : cases)
    EXPECT_EQ(c.kind, ClassifyWindowsVersion(c.rec))
        << c.rec.platformId << " " << c.rec.majorVersion << "." << c.rec.minorVersion << " build "
        << c.rec.buildNumber << " type " << int(c.rec.productType);
}

TEST(OsInfo, Windows11NamesItselfWindows10InTheUserAgentPair) {
  SetMachineOs(10, 0, 22631);
  // Set before the first registry read, because the display name takes its release text from the
  // registry, which is seeded from these settings.
  plat::SetMachineSetting("os.display_version", "23H2");
  EXPECT_EQ(kWin11, GetWindowsVersionKind());
  EXPECT_EQ(u"Windows 11 23H2", GetWindowsDisplayName());
  std::u16string version, name;
  ASSERT_TRUE(GetWindowsNameAndVersion(version, name));
  EXPECT_EQ(u"Windows 10", name);
  EXPECT_EQ(u"10.0", version);
  // The same variables are filled a second time. This lookup goes by the kind and gives the real
  // name, whereas GetWindowsNameAndVersion reports Windows 11 as "Windows 10" with "10.0".
  ASSERT_TRUE(LookupWindowsKindNames(version, name));
  EXPECT_EQ(u"Windows 11", name);
  EXPECT_EQ(u"10.0.22631", GetOsVersionText());
  EXPECT_TRUE(IsWindows10OrLater());
}

TEST(OsInfo, Windows7VersionTextAndNames) {
  SetMachineOs(6, 1, 7601);
  EXPECT_EQ(kWin7, GetWindowsVersionKind());
  // The third part is not the build here: 6.1 build 7601 reads "6.1.1", while the Windows 11 case
  // above ends in its build number, "10.0.22631".
  EXPECT_EQ(u"6.1.1", GetOsVersionText());
  EXPECT_FALSE(IsWindows10OrLater());
  std::u16string version, name;
  ASSERT_TRUE(GetWindowsNameAndVersion(version, name));
  EXPECT_EQ(u"Windows 7", name);
  EXPECT_EQ(u"6.1", version);
}

TEST(OsInfo, ServerKindIsNotInTheKindTableForKind9) {
  SetMachineOs(5, 2, 3790, 3);
  EXPECT_EQ(kWinServer2003, GetWindowsVersionKind());
  // The "keep" marks show that a failed lookup leaves both outputs untouched.
  // GetWindowsNameAndVersion still knows a name for this kind, so callers cannot take one
  // function's failure for the other's.
  std::u16string version = u"keep", name = u"keep";
  EXPECT_FALSE(LookupWindowsKindNames(version, name));
  EXPECT_EQ(u"keep", version);
  EXPECT_EQ(u"keep", name);
  ASSERT_TRUE(GetWindowsNameAndVersion(version, name));
  EXPECT_EQ(u"Windows Server 2003", name);
}

TEST(OsInfo, MissingOrFailingVersionQuery) {
  for (const char* mode : {"missing", "fail"}) {
    plat::SetMachineSetting("os.version", mode);
    // Without the reset, the second mode could be answered from what the first one left in the
    // cache.
    ResetOsInfoCaches();
    EXPECT_EQ(kWinUnknown, GetWindowsVersionKind()) << mode;
    EXPECT_EQ(u"", GetOsVersionText()) << mode;
    EXPECT_FALSE(IsWindows10OrLater()) << mode;
    std::u16string version, name;
    // Unlike LookupWindowsKindNames, this function fills its outputs even when it returns false:
    // callers get the placeholders "Windows" and "0.0".
    EXPECT_FALSE(GetWindowsNameAndVersion(version, name)) << mode;
    EXPECT_EQ(u"Windows", name);
    EXPECT_EQ(u"0.0", version);
  }
}

TEST(OsInfo, UnrecognisedVersionsGiveKind0) {
  // Major 10 with minor 1 matches no known kind even though the build is a real Windows 10 one.
  // The display text then uses the bare name "Windows" but still appends the release.
  SetMachineOs(10, 1, 19045);
  EXPECT_EQ(kWinUnrecognised, GetWindowsVersionKind());
  EXPECT_EQ(u"Windows 22H2", GetWindowsDisplayName());
}

TEST(OsInfo, DisplayVersionWithoutTerminatorFallsBackToReleaseId) {
  SetMachineOs(10, 0, 18363);
  // A brace-initialised array has no closing zero, unlike a string literal, so exactly 8 bytes of
  // text are stored. The reader rejects such a value instead of using its four characters, and
  // ReleaseId is taken.
  const char16_t unterminated[] = {u'1', u'9', u'H', u'2'};
  SetCurrentVersionRaw(u"DisplayVersion", unterminated, sizeof(unterminated), plat::reg::kTypeSz);
  plat::reg::RegKey key;
  ASSERT_EQ(0u, key.Create(plat::reg::kLocalMachine, kCurrentVersion));
  ASSERT_EQ(0u, plat::reg::SetString(key, u"ReleaseId", u"1909"));
  EXPECT_EQ(u"Windows 10 1909", GetWindowsDisplayName());

  // A DWORD is no text, and an odd byte count is not properly ended either.
  uint32_t number = 5;
  // DisplayVersion is still unterminated at this point, so with ReleaseId unusable too, no release
  // is left and the name stands alone without a trailing blank.
  SetCurrentVersionRaw(u"ReleaseId", &number, 4, plat::reg::kTypeDword);
  EXPECT_EQ(u"Windows 10", GetWindowsDisplayName());
  // Three bytes hold one full UTF-16 unit, '2', and only half of a terminator.
  const char odd[] = {'2', 0, 0};
  SetCurrentVersionRaw(u"ReleaseId", odd, 3, plat::reg::kTypeSz);
  EXPECT_EQ(u"Windows 10", GetWindowsDisplayName());
  // An empty value counts and leaves a trailing blank.
  SetCurrentVersionRaw(u"DisplayVersion", nullptr, 0, plat::reg::kTypeSz);
  // Zero bytes are accepted as an empty text, unlike the unterminated value before. The blank is
  // added before the release whenever a release was found, even an empty one.
  EXPECT_EQ(u"Windows 10 ", GetWindowsDisplayName());
}

TEST(OsInfo, ReleaseTest) {
  SetMachineOs(10, 0, 19045);
  plat::SetMachineSetting("os.display_version", "22H2");
  // The kind is compared first, and the release text matters only when the kinds are equal. That
  // is why "21H2" changes nothing in these two lines, although the machine's own release is 22H2.
  EXPECT_TRUE(IsWindowsReleaseBelow(kWin11, u"21H2"));   // kind below
  EXPECT_FALSE(IsWindowsReleaseBelow(kWin81, u"21H2"));  // kind above
  // With equal kinds, a null release counts as "below".
  EXPECT_TRUE(IsWindowsReleaseBelow(kWin10, nullptr));
  // "22H2" against "23h2" is settled at the second digit, 2 before 3, so the small h plays no part
  // here. Equal releases, as in the next line, are not below.
  EXPECT_TRUE(IsWindowsReleaseBelow(kWin10, u"23h2"));
  EXPECT_FALSE(IsWindowsReleaseBelow(kWin10, u"22H2"));
  EXPECT_FALSE(IsWindowsReleaseBelow(kWin10, u"21H2"));
  // Both values have to go, because ReleaseId is the fallback for DisplayVersion. With no release
  // text at all the answer is false, even for a later release.
  DeleteCurrentVersionValue(u"DisplayVersion");
  DeleteCurrentVersionValue(u"ReleaseId");
  EXPECT_FALSE(IsWindowsReleaseBelow(kWin10, u"23H2"));
}

TEST(OsInfo, BuildTestUsesTheRegistryOnlyAsCorrection) {
  SetMachineOs(10, 0, 19045);
  EXPECT_TRUE(IsOsBuildAtLeast(19041));

  // The version query reports an older build; the registry's CurrentBuild
  // corrects it, and the correction is reported once.
  SetMachineOs(10, 0, 18363);
  plat::reg::RegKey key;
  ASSERT_EQ(0u, key.Create(plat::reg::kLocalMachine, kCurrentVersion));
  ASSERT_EQ(0u, plat::reg::SetString(key, u"CurrentBuild", u"19041"));
  // Reported build 18363 is too low, but CurrentBuild 19041 meets the minimum. The repeated call
  // checks that the answer stays the same after the correction has been reported.
  EXPECT_TRUE(IsOsBuildAtLeast(19041));
  EXPECT_TRUE(IsOsBuildAtLeast(19041));
  EXPECT_FALSE(IsOsBuildAtLeast(19042));
  // A build text must be a number to its end. "19041x" reads as 0 rather than 19041, so only the
  // reported 18363 remains and the test for 19041 fails.
  ASSERT_EQ(0u, plat::reg::SetString(key, u"CurrentBuild", u"19041x"));
  EXPECT_EQ(0, GetRegistryCurrentBuild());
  EXPECT_FALSE(IsOsBuildAtLeast(19041));
}

TEST(OsInfo, DiagnosticTextAndVersionNumbers) {
  SetMachineOs(10, 0, 19045);
  plat::SetMachineSetting("os.ubr", "3803");
  std::u16string text = GetOsRegistryDiagnosticText();
  // Position 0 pins the order and spelling of the leading fields. The display version's value is
  // left open, and UBR is therefore looked up separately.
  EXPECT_EQ(0u, text.find(u"currentBuild:19045 currentBuildNumber:19045 currentMajorVersionNumber:10 "
                          u"currentMinorVersionNumber:0 displayVersion:"));
  EXPECT_NE(std::u16string::npos, text.find(u" UBR:3803"));

  std::vector<uint32_t> numbers;
  uint32_t error = 0;
  ASSERT_TRUE(GetOsVersionNumbers(numbers, error));
  // The order is major, minor, build, UBR.
  EXPECT_EQ((std::vector<uint32_t>{10, 0, 19045, 3803}), numbers);
}

TEST(OsInfo, VersionNumbersWithoutUbrFailAndRetry) {
  SetMachineOs(10, 0, 19045);
  DeleteCurrentVersionValue(u"UBR");
  std::vector<uint32_t> numbers;
  uint32_t error = 0;
  EXPECT_FALSE(GetOsVersionNumbers(numbers, error));
  // Error 2 is the Windows code for "file not found", here for the missing UBR value. The call
  // fails as a whole instead of returning three numbers.
  EXPECT_EQ(2u, error);
  // Nothing was cached: once the value is there the next call succeeds.
  uint32_t ubr = 7;
  SetCurrentVersionRaw(u"UBR", &ubr, 4, plat::reg::kTypeDword);
  // A build text that is no number takes the numbers from the system.
  plat::reg::RegKey key;
  ASSERT_EQ(0u, key.Create(plat::reg::kLocalMachine, kCurrentVersion));
  ASSERT_EQ(0u, plat::reg::SetString(key, u"CurrentBuildNumber", u"abc"));
  ASSERT_TRUE(GetOsVersionNumbers(numbers, error));
  // With "abc" as build text, 19045 comes from the version query while the 7 still comes from the
  // registry.
  EXPECT_EQ((std::vector<uint32_t>{10, 0, 19045, 7}), numbers);
}

TEST(OsInfo, WebView2RuntimeProbe) {
  const std::u16string guid = u"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  const std::u16string wow = u"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\" + guid;
  const std::u16string plain = u"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\" + guid;
  EXPECT_FALSE(IsWebView2RuntimeInstalled());
  for (auto hive : {plat::reg::kLocalMachine, plat::reg::kCurrentUser})
    for (const auto& path : {wow, plain})
      ASSERT_TRUE(WriteRegistryString(hive, path, u"pv", u"0.0.0.0", 1, plat::reg::kAllAccess));
  EXPECT_FALSE(IsWebView2RuntimeInstalled());
  ASSERT_TRUE(WriteRegistryString(plat::reg::kCurrentUser, plain, u"pv", u"0.0.0.1", 1, plat::reg::kAllAccess));
  EXPECT_TRUE(IsWebView2RuntimeInstalled());
}

TEST(OsInfo, SmallProbes) {
  // The result is a code, not the major version: "9.11.19041.0" gives 6, while "11.0" gives the
  // same 0 as a missing value.
  EXPECT_EQ(0, GetInternetExplorerVersionKind());
  ASSERT_TRUE(WriteRegistryString(plat::reg::kLocalMachine, u"SOFTWARE\\Microsoft\\Internet Explorer", u"Version",
                                  u"9.11.19041.0", 1, plat::reg::kAllAccess));
  EXPECT_EQ(6, GetInternetExplorerVersionKind());
  ASSERT_TRUE(WriteRegistryString(plat::reg::kLocalMachine, u"SOFTWARE\\Microsoft\\Internet Explorer", u"Version",
                                  u"11.0", 1, plat::reg::kAllAccess));
  EXPECT_EQ(0, GetInternetExplorerVersionKind());

  EXPECT_FALSE(HasInstalledVersion());
  ASSERT_TRUE(WriteRegistryString(plat::reg::kLocalMachine, u"SOFTWARE\\Kastelo Cloud\\TEVRIN OLBRIX Drive",
                                  u"Version", u"5.2.0.1", 1, plat::reg::kAllAccess));
  EXPECT_TRUE(HasInstalledVersion());

  EXPECT_TRUE(Is64BitBuild());
  EXPECT_FALSE(IsRunningUnderWow64());
  EXPECT_TRUE(IsProcessElevated());
  // No cache reset follows, so elevation has to be looked up again on the next call.
  plat::SetMachineSetting("user.elevated", "0");
  EXPECT_FALSE(IsProcessElevated());

  // One leading backslash is dropped before the "\\.\" prefix is added, so both spellings give the
  // same device path. An empty name yields the bare prefix.
  EXPECT_EQ(u"\\\\.\\QBXFS", MakeDevicePath(u"\\QBXFS"));
  EXPECT_EQ(u"\\\\.\\QBXFS", MakeDevicePath(u"QBXFS"));
  EXPECT_EQ(u"\\\\.\\", MakeDevicePath(u""));
  EXPECT_EQ(u"\\x", StripLeadingBackslash(u"\\\\x"));

  SetConfiguredHost(u"drive.example.com");
  // Null does not clear the host; the earlier value stays.
  SetConfiguredHost(nullptr);
  EXPECT_EQ(u"drive.example.com", GetConfiguredHost());
}

TEST(OsInfo, FileLockedForWrite) {
  const std::u16string path = u"C:\\locked.txt";
  EXPECT_FALSE(IsFileLockedForWrite(path));  // missing: error 2
  {
    // No sharing at all, so any second open is refused until the inner block ends and the handle
    // closes. The file itself remains and serves the read-sharing case below.
    plat::File f = plat::File::Open(path, plat::faccess::kGenericWrite, plat::fshare::kNone,
                                    plat::fdisp::kCreateAlways);
    ASSERT_TRUE(f);
    EXPECT_TRUE(IsFileLockedForWrite(path));
  }
  EXPECT_FALSE(IsFileLockedForWrite(path));
  {
    // Held open for reading with read sharing only: a write open is refused.
    plat::File f = plat::File::Open(path, plat::faccess::kGenericRead, plat::fshare::kRead,
                                    plat::fdisp::kOpenExisting);
    ASSERT_TRUE(f);
    EXPECT_TRUE(IsFileLockedForWrite(path));
  }
}

TEST(OsInfo, InstallFolderProbes) {
  EXPECT_EQ(nullptr, LoadWebLauncherLibrary());  // no install folder
  // The text is built as name(version), and with neither part known only the brackets remain.
  EXPECT_EQ(u"()", GetFileSystemDriverVersionText());
  const std::u16string install = u"C:\\Program Files\\Quenbox";
  ASSERT_TRUE(WriteRegistryString(plat::reg::kLocalMachine, GetProductRegistryRoot(), u"InstallPath", install, 1,
                                  plat::reg::kAllAccess));
  // Error 183 means that the folder already exists, which is as good as creating it.
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\Program Files") || plat::LastError() == 183);
  ASSERT_TRUE(plat::CreateDirectory(install) || plat::LastError() == 183);
  EXPECT_EQ(nullptr, LoadWebLauncherLibrary());  // the library is not installed
  // The two parts come from different places: the device name from plist.ini in the install
  // folder, found through InstallPath in the machine hive, and the version from the current user's
  // hive.
  ASSERT_TRUE(plat::WritePrivateProfileString(u"FILESYSTEM", u"FsDeviceName", u"QBXFS",
                                              (install + u"\\plist.ini").c_str()));
  ASSERT_TRUE(WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"DriverVersion", u"2.1.0", 1,
                                  plat::reg::kAllAccess));
  EXPECT_EQ(u"QBXFS(2.1.0)", GetFileSystemDriverVersionText());
}
