// plist.ini, userplist.ini, the login-flag event and the server phase.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DataFolders.h"
#include "PlistConfig.h"
#include "RegistryAccess.h"
#include "plat/file.h"
#include "plat/ini.h"
#include "plat/kobj.h"
#include "plat/machine.h"
#include "plat/module.h"
#include "plat/path.h"
#include "testing/machine_fixture.h"

namespace reg = plat::reg;

namespace {

// SetPlist and several expectations spell this folder out again in their own literals, so a change
// here has to be made there too.
constexpr char16_t kInstall[] = u"C:\\QbxInstall";

// An install folder with its own plist.ini, registered as InstallPath.
void Install() {
  ASSERT_TRUE(plat::CreateDirectory(kInstall));
  reg::RegKey k;
  // The key goes under whichever root GetProductRegistryRoot chose, so the helper holds for both
  // product roots that the registry tests cover.
  ASSERT_EQ(k.Create(reg::kLocalMachine, GetProductRegistryRoot()), 0u);
  ASSERT_EQ(reg::SetString(k, u"InstallPath", kInstall), 0u);
}

void SetPlist(const char16_t* section, const char16_t* key, const char16_t* value) {
  ASSERT_TRUE(plat::WritePrivateProfileString(section, key, value, u"C:\\QbxInstall\\plist.ini"));
}

void SetUserPlist(const char16_t* section, const char16_t* key, const char16_t* value) {
  ASSERT_TRUE(WriteUserPlistValue(section, key, value));
}

// Both CurrentPrefixes and the rows of HostConfigTable fill this by position. All five members
// have the same type, so a reordering would compile and silently compare the wrong prefixes.
struct Prefixes {
  std::u16string api, web, admin, push, click;
};

// Call after LoadHostConfig, which is what sets the values gathered here.
Prefixes CurrentPrefixes() {
  return {ApiHostPrefix(), WebHostPrefix(), AdminHostPrefix(), PushHostPrefix(), ClickStatsHostPrefix()};
}

}  // namespace

TEST(PlistConfig, Paths) {
  Install();
  EXPECT_EQ(GetPlistPath(), u"C:\\QbxInstall\\plist.ini");
  // Install makes the folder and the registry value but no plist.ini; the first SetPlist creates
  // the file.
  EXPECT_FALSE(PlistExists());
  SetPlist(u"AppModuleInfo", u"Appname", u"Quenbox");
  EXPECT_TRUE(PlistExists());
  std::u16string user = GetUserPlistPath();
  EXPECT_EQ(user, GetDataRootFolder() + u"\\userplist.ini");
  // Searched for rather than compared whole, because the part before AppData depends on the user
  // profile.
  EXPECT_NE(user.find(u"\\AppData\\Local\\Harnwick\\Quenbox\\userplist.ini"), std::u16string::npos);
  EXPECT_FALSE(UserPlistExists());
  SetUserPlist(u"Common", u"ClientId", u"abc");
  EXPECT_TRUE(UserPlistExists());
  // Written as Common/ClientId and found as common/clientid: section and key names ignore letter
  // case.
  EXPECT_EQ(ReadUserPlistValue(u"common", u"clientid", u""), u"abc");
}

TEST(PlistConfig, ReadersAnswerDefaults) {
  Install();
  EXPECT_EQ(ReadPlistValue(u"AppModuleInfo", u"Missing", u"def"), u"def");
  SetPlist(u"AppModuleInfo", u"Key", u"value");
  EXPECT_EQ(ReadPlistValue(u"AppModuleInfo", u"Key", u"def"), u"value");
  EXPECT_EQ(ReadPlistValue(u"AppModuleInfo", u"Other", u"def"), u"def");
  // A value of more than 511 units is cut to 511.
  std::u16string big(600, u'x');
  SetPlist(u"AppModuleInfo", u"Big", big.c_str());
  EXPECT_EQ(ReadPlistValue(u"AppModuleInfo", u"Big", u""), big.substr(0, 511));
}

TEST(PlistConfig, VolumeNameIsTheLocalizedDriveName) {
  Install();
  SetPlist(u"Any", u"VolumeName", u"from file");
  // Key lookup ignores case, so this addresses the same entry as the line above.
  SetPlist(u"Any", u"volumename", u"from file");
  // This exact spelling bypasses the file. The checks pin only what the answer is not, since the
  // localized text itself can differ between systems.
  std::u16string localized = ReadPlistValue(u"Any", u"VolumeName", u"def");
  EXPECT_NE(localized, u"from file");
  EXPECT_NE(localized, u"def");
  // Another letter case is read from the file as usual.
  EXPECT_EQ(ReadPlistValue(u"Any", u"VOLUMENAME", u"def"), u"from file");
}

TEST(PlistConfig, WithoutDataRootTheUserFileIsUnknown) {
  Install();
  // A data root that cannot be created: a file where the company folder goes.
  std::u16string local = plat::KnownFolderPath(plat::KnownFolder::kLocalAppData);
  // The temporary stream is closed at the end of this statement, so the blocking file is on disk
  // before the next call tries to use the folder.
  std::ofstream(plat::HostPathOf(local + u"\\Harnwick")) << "x";
  EXPECT_EQ(GetUserPlistPath(), u"");
  // The passed default is not used when there is no user file path; the answer is empty.
  // ReadPlistValue, by contrast, gives the default for a missing key.
  EXPECT_EQ(ReadUserPlistValue(u"AppModuleInfo", u"HostConfig", u"default"), u"");
  EXPECT_FALSE(WriteUserPlistValue(u"AppModuleInfo", u"HostConfig", u"stage"));
  EXPECT_FALSE(UserPlistExists());
  SetOwnModulePlistValue("x");  // writes nothing, raises nothing
  EXPECT_EQ(GetOwnModulePlistValue(), u"");
  LoadHostConfig();
  // The empty HostConfig read gives empty prefixes, as the empty-value row of HostConfigTable
  // does.
  EXPECT_EQ(ApiHostPrefix(), u"");
}

TEST(PlistConfig, AppModuleSwitches) {
  Install();
  // With no AppName the name part is empty and the bare suffix remains. The name is built again on
  // each call here, so the AppName written next shows up at once.
  EXPECT_EQ(GetLoginFlagEventName(), u"_APP_LOGIN_FLAG");
  SetPlist(u"AppModuleInfo", u"AppName", u"Quenbox");
  EXPECT_EQ(GetLoginFlagEventName(), u"Quenbox_APP_LOGIN_FLAG");
  EXPECT_FALSE(IsLoginFlagEventPresent());
  {
    // The check is for existence, not for a signal. The handle is the only one to this event, so
    // closing it at the end of the scope removes the named object and the check after the scope
    // turns false.
    plat::UniqueKHandle ev(plat::CreateEventObject(u"Quenbox_APP_LOGIN_FLAG", plat::EventReset::kAuto, false));
    ASSERT_TRUE(ev);
    EXPECT_TRUE(IsLoginFlagEventPresent());
  }
  EXPECT_FALSE(IsLoginFlagEventPresent());

  SetPlist(u"AppModuleInfo", u"FILENAME_DRIVESERVICE", u"QBXSync.exe");
  // The plist holds a bare file name; the install folder is put in front of it.
  EXPECT_EQ(GetDriveServicePath(), u"C:\\QbxInstall\\QBXSync.exe");
}

TEST(PlistConfig, FullLogIsReadOncePerProcess) {
  Install();
  SetPlist(u"AppModuleInfo", u"FullLog", u"ON");
  EXPECT_TRUE(IsFullLogEnabled());
  SetPlist(u"AppModuleInfo", u"FullLog", u"off");
  // The file now says off, but the first answer is kept. FullLogValues therefore needs a fresh
  // machine root for each case.
  EXPECT_TRUE(IsFullLogEnabled());
}

TEST(PlistConfig, FullLogValues) {
  struct Case {
    // Null leaves the key out, which reads as off. The quoted case has a blank after "on" and must
    // not count as on.
    const char16_t* value;
    bool on;
  } cases[] = {{u"on", true}, {u"On", true}, {u"off", false}, {u"\"on \"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    auto root = plat::testing::MakeTempDir("plist");
    // Must come before Install, which writes its folder and registry value into the current root.
    plat::SetMachineRoot(root);  // a fresh process state
    Install();
    if (c.value) SetPlist(u"AppModuleInfo", u"FullLog", c.value);
    // The label copies exactly two units of the value, so a new row needs a value of at least two
    // characters.
    EXPECT_EQ(IsFullLogEnabled(), c.on) << (c.value ? std::string(c.value, c.value + 2) : "missing");
    std::filesystem::remove_all(root);
  }
  // The last case's root has been deleted by now, so the process is pointed back at the test's own
  // root.
  plat::SetMachineRoot(plat::testing::CurrentTestMachineRoot());
}

TEST(PlistConfig, OwnModuleValue) {
  Install();
  // The bytes EB 82 B4 are UTF-8 for U+B0B4. The blank before the 1 also ends the hex escape;
  // without it the 1 would be read as a further hex digit.
  SetOwnModulePlistValue("\xEB\x82\xB4 1");
  EXPECT_EQ(GetOwnModulePlistValue(), u"\uB0B4 1");
  std::u16string exe = plat::MainExecutablePath();
  // The key is the executable's file name, extension included. If there were no backslash, npos +
  // 1 wraps to 0 and the whole string is taken.
  std::u16string name = exe.substr(exe.find_last_of(u'\\') + 1);
  EXPECT_EQ(ReadUserPlistValue(u"AppModuleInfo", name, u""), u"\uB0B4 1");
  std::string long_text(300, 'a');
  SetOwnModulePlistValue(long_text);
  // 300 characters go in and 259 come back. The check does not tell whether the write or the read
  // cuts the text.
  EXPECT_EQ(GetOwnModulePlistValue().size(), 259u);
}

TEST(PlistConfig, RevertTestPath) {
  Install();
  EXPECT_FALSE(IsRevertTestPath(u"C:\\x"));
  // After C++ unescaping the file holds c:\\revert\\.*\.txt, a regular expression in which each
  // double backslash stands for one and \. for a literal dot. Matching ignores case, so
  // C:\Revert\a\b.TXT fits.
  SetPlist(u"RevertTestConfig", u"Path", u"c:\\\\revert\\\\.*\\.txt");
  EXPECT_TRUE(IsRevertTestPath(u"C:\\Revert\\a\\b.TXT"));
  EXPECT_FALSE(IsRevertTestPath(u"D:\\x\\C:\\Revert\\a.txt"));  // whole path only
  EXPECT_FALSE(IsRevertTestPath(u"C:\\Revert\\a.txt.bak"));
  // The longest paths the system knows (32767 units) are matched as any
  // other, without ending the process.
  EXPECT_TRUE(IsRevertTestPath(u"C:\\Revert\\" + std::u16string(32767 - 14, u'a') + u".txt"));
  // Differs from the path above in the last unit alone, so the failure shows up only at the far
  // end of the long name.
  EXPECT_FALSE(IsRevertTestPath(u"C:\\Revert\\" + std::u16string(32767 - 14, u'a') + u".txs"));
  SetPlist(u"RevertTestConfig", u"Path", u"([unclosed");
  // A pattern that does not compile matches nothing, not even its own text, and raises nothing. It
  // also shows that the pattern is read anew after a change.
  EXPECT_FALSE(IsRevertTestPath(u"([unclosed"));
}

TEST(PlistConfig, HostConfigTable) {
  struct Case {
    const char16_t* value;  // null: no key
    // Given as api, web, admin, push, click. The prefixes do not simply repeat the value: kr and
    // de become kr1 and de1, and jp2-stage gives jp1 everywhere but in push, which keeps jp2. An
    // unlisted region such as xxx-real falls to ob1-, while ob1-real itself gives empty prefixes.
    Prefixes p;
  } cases[] = {
      {nullptr, {u"", u"", u"", u"", u""}},
      {u"", {u"", u"", u"", u"", u""}},
      {u"REAL", {u"", u"", u"", u"", u""}},
      {u"Stage", {u"stage-", u"stage.", u"stage-", u"stage-", u""}},
      {u"alpha", {u"alpha-", u"alpha.", u"alpha-", u"alpha-", u"alpha-"}},
      {u"kr-alpha", {u"kr1-alpha-", u"kr1-alpha.", u"alpha-", u"alpha-", u""}},
      {u"jp1-alpha", {u"jp1-alpha-", u"jp1-alpha.", u"alpha-", u"alpha-", u""}},
      {u"de-alpha", {u"de1-alpha-", u"de1-alpha.", u"alpha-", u"alpha-", u""}},
      {u"kr1-stage", {u"kr1-stage-", u"kr1-stage.", u"kr1-stage-", u"stage-", u""}},
      {u"jp-stage", {u"jp1-stage-", u"jp1-stage.", u"jp1-stage-", u"stage-jp1-", u""}},
      {u"jp1-stage", {u"jp1-stage-", u"jp1-stage.", u"jp1-stage-", u"stage-jp1-", u""}},
      {u"jp2-stage", {u"jp1-stage-", u"jp1-stage.", u"jp1-stage-", u"stage-jp2-", u""}},
      {u"de-stage", {u"de1-stage-", u"de1-stage.", u"stage-", u"stage-", u""}},
      {u"kr-real", {u"kr1-", u"kr1-", u"", u"", u""}},
      {u"jp1-real", {u"jp1-", u"jp1-", u"", u"", u""}},
      {u"de-real", {u"de1-", u"de1-", u"", u"", u""}},
      {u"xxx-real", {u"ob1-", u"ob1-", u"", u"", u""}},
      {u"ob1-real", {u"", u"", u"", u"", u""}},
      {u"\"stage \"", {u"", u"", u"", u"", u""}},  // a trailing blank matches no row
      {u"stage-", {u"", u"", u"", u"", u""}},
  };
  for (const auto& c : cases) {
    auto root = plat::testing::MakeTempDir("host");
    // LoadHostConfig keeps its first result for the process, so each row needs a fresh root or it
    // would see the prefixes of the first.
    plat::SetMachineRoot(root);
    Install();
    // The null row writes no key, while the empty row writes a key without text; both must end in
    // empty prefixes.
    if (c.value) SetUserPlist(u"AppModuleInfo", u"HostConfig", c.value);
    LoadHostConfig();
    Prefixes p = CurrentPrefixes();
    std::string label = c.value ? std::string(c.value, c.value + std::char_traits<char16_t>::length(c.value)) : "(none)";
    EXPECT_EQ(p.api, c.p.api) << label;
    EXPECT_EQ(p.web, c.p.web) << label;
    EXPECT_EQ(p.admin, c.p.admin) << label;
    EXPECT_EQ(p.push, c.p.push) << label;
    EXPECT_EQ(p.click, c.p.click) << label;
    // The prefixes are plain ASCII, so copying unit by unit gives the same text as the narrow
    // accessor.
    EXPECT_EQ(ApiHostPrefixA(), std::string(p.api.begin(), p.api.end())) << label;
    std::filesystem::remove_all(root);
  }
  plat::SetMachineRoot(plat::testing::CurrentTestMachineRoot());
}

TEST(PlistConfig, HostConfigIsFixedAfterTheFirstLoad) {
  Install();
  SetUserPlist(u"AppModuleInfo", u"HostConfig", u"stage");
  LoadHostConfig();
  EXPECT_EQ(ApiHostPrefix(), u"stage-");
  SetUserPlist(u"AppModuleInfo", u"HostConfig", u"alpha");
  LoadHostConfig();
  EXPECT_EQ(ApiHostPrefix(), u"stage-");
}

TEST(PlistConfig, ServiceHostNamesComeFromTheHostSectionWithInstalledDefaults) {
  Install();
  // Nothing has been written to the HostConfig section yet, so this is the built-in default.
  EXPECT_EQ(GetServiceHostName(u"ApiHost"), u"api.quenbox.example");
  EXPECT_EQ(GetServiceHostName(u"storagehost"), u"storage.quenbox.example");
  EXPECT_EQ(GetServiceHostName(u"NoSuchHost"), u"");
  // This is the HostConfig section of plist.ini, not the HostConfig key in the user file that
  // LoadHostConfig reads. The override takes effect without a reload and leaves the other hosts at
  // their defaults.
  SetPlist(u"HostConfig", u"ApiHost", u"api.other.example");
  EXPECT_EQ(GetServiceHostName(u"ApiHost"), u"api.other.example");
  EXPECT_EQ(GetServiceHostName(u"StorageHost"), u"storage.quenbox.example");
}
