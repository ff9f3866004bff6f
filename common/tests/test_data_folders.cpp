// Data folders and install locations on a machine root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "DataFolders.h"
#include "PlistConfig.h"
#include "RegistryAccess.h"
#include "TestInstall.h"
#include "UiLanguage.h"
#include "plat/file.h"
#include "plat/ini.h"
#include "plat/path.h"
#include "testing/machine_fixture.h"

namespace reg = plat::reg;

namespace {

constexpr char16_t kInstall[] = u"C:\\QbxInstall";

void Install(const char16_t* appname = u"Quenbox") {
  ASSERT_TRUE(plat::CreateDirectory(kInstall));
  reg::RegKey k;
  ASSERT_EQ(k.Create(reg::kLocalMachine, GetProductRegistryRoot()), 0u);
  ASSERT_EQ(reg::SetString(k, u"InstallPath", kInstall), 0u);
  if (appname) {
    ASSERT_TRUE(plat::WritePrivateProfileString(u"AppModuleInfo", u"Appname", appname, u"C:\\QbxInstall\\plist.ini"));
  }
}

std::u16string LocalAppData() { return plat::KnownFolderPath(plat::KnownFolder::kLocalAppData); }

}  // namespace

TEST(DataFolders, HarnwickFolderIsCreated) {
  Install();
  std::u16string expected = LocalAppData() + u"\\Harnwick\\Quenbox";
  EXPECT_FALSE(plat::PathFileExists(expected));
  EXPECT_EQ(GetDataRootFolder(), expected);
  EXPECT_TRUE(plat::PathFileExists(expected));
  EXPECT_EQ(GetDataRootFolderPath(), expected);
}

TEST(DataFolders, KasteloFolderWins) {
  Install();
  std::u16string kastelo = LocalAppData() + u"\\Kastelo\\Quenbox";
  ASSERT_TRUE(plat::CreateDirectory(LocalAppData() + u"\\Kastelo"));
  ASSERT_TRUE(plat::CreateDirectory(kastelo));
  ASSERT_TRUE(plat::CreateDirectory(LocalAppData() + u"\\Harnwick"));
  ASSERT_TRUE(plat::CreateDirectory(LocalAppData() + u"\\Harnwick\\Quenbox"));
  EXPECT_EQ(GetDataRootFolder(), kastelo);
}

TEST(DataFolders, EmptyAppnameKeepsTheSeparator) {
  Install(nullptr);
  EXPECT_EQ(GetDataRootFolder(), LocalAppData() + u"\\Harnwick\\");
}

TEST(DataFolders, CopiesIntoBuffers) {
  Install();
  std::u16string root = GetDataRootFolder();
  std::vector<char16_t> buf(root.size() + 2);
  EXPECT_TRUE(CopyDataRootFolder(buf.data(), root.size() + 1));
  EXPECT_EQ(std::u16string(buf.data()), root);
  EXPECT_FALSE(CopyDataRootFolderWithSlash(buf.data(), root.size() + 1));
  EXPECT_TRUE(CopyDataRootFolderWithSlash(buf.data(), root.size() + 2));
  EXPECT_EQ(std::u16string(buf.data()), root + u"\\");
  EXPECT_FALSE(CopyDataRootFolder(buf.data(), root.size()));
}

TEST(DataFolders, TempAndBackupFolders) {
  Install();
  char16_t buf[260];
  ASSERT_TRUE(GetTempFolder(buf, 260));
  std::u16string temp = GetDataRootFolder() + u"\\Temp";
  EXPECT_EQ(std::u16string(buf), temp);
  EXPECT_TRUE(plat::PathFileExists(temp));
  EXPECT_TRUE(GetTempFolder(buf, 260));  // an existing folder is fine
  std::u16string out;
  EXPECT_TRUE(GetTempFolderPath(out));
  EXPECT_EQ(out, temp);
  EXPECT_EQ(GetBackupFolder(-3), temp + u"\\Backup-3");
  EXPECT_EQ(GetBackupFolder(0), temp + u"\\Backup0");
  EXPECT_FALSE(plat::PathFileExists(temp + u"\\Backup0"));
}

TEST(DataFolders, LongDataRootFailsTheBufferForms) {
  // An Appname that makes the data root 260 characters or longer.
  std::u16string local = LocalAppData() + u"\\Harnwick\\";
  std::u16string name(270 - local.size(), u'n');
  Install(name.c_str());
  std::u16string root = GetDataRootFolder();
  ASSERT_GE(root.size(), 260u);
  char16_t buf[1024];
  EXPECT_FALSE(GetTempFolder(buf, 1024));
  EXPECT_EQ(GetBackupFolder(1), u"");
  std::u16string out;
  EXPECT_TRUE(GetTempFolderPath(out));
  EXPECT_EQ(out, root + u"\\Temp");
}

TEST(DataFolders, DataRootThatCannotBeCreated) {
  Install();
  std::ofstream(plat::HostPathOf(LocalAppData() + u"\\Harnwick")) << "a file in the way";
  EXPECT_EQ(GetDataRootFolder(), u"");
  char16_t buf[260];
  EXPECT_FALSE(GetTempFolder(buf, 260));
  EXPECT_EQ(GetBackupFolder(1), u"");
}

TEST(DataFolders, DocumentsSubfolder) {
  Install();
  std::u16string docs = plat::KnownFolderPath(plat::KnownFolder::kDocuments);
  EXPECT_EQ(GetDocumentsSubfolderPath(u"Quenbox Files"), docs + u"\\Quenbox Files");
  EXPECT_FALSE(plat::PathFileExists(docs + u"\\Quenbox Files"));
  EXPECT_EQ(CreateDocumentsSubfolder(u"Quenbox Files\\Sub"), docs + u"\\Quenbox Files\\Sub");
  EXPECT_TRUE(plat::PathFileExists(docs + u"\\Quenbox Files\\Sub"));
}

TEST(DataFolders, ModuleAndExecutableFolders) {
  std::u16string module = GetModuleFolder();
  EXPECT_FALSE(module.empty());
  EXPECT_NE(module.back(), u'\\');
  char16_t buf[1024];
  ASSERT_TRUE(GetExecutablePath(buf, 1024, false));
  std::u16string exe(buf);
  ASSERT_TRUE(GetExecutablePath(buf, 1024, true));
  std::u16string folder(buf);
  EXPECT_EQ(exe.substr(0, folder.size()), folder);
  EXPECT_EQ(exe[folder.size()], u'\\');
  EXPECT_EQ(module, folder);  // the test program holds this code
  std::u16string test = GetTestDataFolder();
  EXPECT_EQ(test.substr(test.size() - 5), u"Test\\");
}

TEST(DataFolders, InstallPath) {
  EXPECT_EQ(GetInstallPath(), u"");
  EXPECT_EQ(GetInstallPathOrModuleFolder(), GetModuleFolder());
  // An existing but empty value is used as it is.
  reg::RegKey k;
  ASSERT_EQ(k.Create(reg::kLocalMachine, GetProductRegistryRoot()), 0u);
  ASSERT_EQ(reg::SetString(k, u"InstallPath", u""), 0u);
  EXPECT_EQ(GetInstallPathOrModuleFolder(), u"");
  ASSERT_EQ(reg::SetString(k, u"InstallPath", kInstall), 0u);
  EXPECT_EQ(GetInstallPath(), kInstall);
  EXPECT_EQ(GetInstallPathOrModuleFolder(), kInstall);
  // Only the 64-bit view counts.
  reg::RegKey k32;
  ASSERT_EQ(k32.Create(reg::kLocalMachine, GetProductRegistryRoot(), reg::kAllAccess | reg::kWow64_32Key), 0u);
  ASSERT_EQ(reg::SetString(k32, u"InstallPath", u"C:\\Wrong"), 0u);
  EXPECT_EQ(GetInstallPath(), kInstall);
}

TEST(DataFolders, ResourceDllPathBeforeAndAfterChoice) {
  Install();
  std::u16string chosen = GetChosenResourceDllName();
  EXPECT_EQ(GetResourceDllPath(), std::u16string(kInstall) + u"\\" + chosen);
  GetResourceDllNameForLocale(u"ko-KR");
  EXPECT_EQ(GetResourceDllPath(), std::u16string(kInstall) + u"\\QBXRes949.dll");
}

TEST(DataFolders, VersionsOfInstalledPrograms) {
  Install();
  ASSERT_TRUE(plat::WritePrivateProfileString(u"AppModuleInfo", u"FILENAME_MAIN", u"Quenbox.exe",
                                              u"C:\\QbxInstall\\plist.ini"));
  // Missing main program, then one without a version record.
  EXPECT_EQ(GetMainProgramVersion(), u"");
  std::filesystem::path exe = plat::HostPathOf(u"C:\\QbxInstall\\Quenbox.exe");
  std::filesystem::copy_file("/proc/self/exe", exe);
  EXPECT_EQ(GetMainProgramVersion(), u"");
  uint16_t a = 9;
  EXPECT_FALSE(GetFileVersionNumbers(u"C:\\QbxInstall\\Quenbox.exe", nullptr, 0, &a, nullptr, nullptr, nullptr));
  EXPECT_EQ(a, 9);

  // The same program with a version record stamped in.
  std::filesystem::path text = exe.parent_path() / "version.txt";
  std::ofstream(text) << "QBXVERSION1\nFileVersion=5.2.17.40213\nProductName=Quenbox\n";
  std::string cmd = "objcopy --add-section .qbx_version=" + text.string() + " " + exe.string() + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "objcopy not available";
  EXPECT_EQ(GetMainProgramVersion(), u"5.2.17.40213");
  uint16_t v[4] = {};
  char16_t buf[32];
  ASSERT_TRUE(GetFileVersionNumbers(u"C:\\QbxInstall\\Quenbox.exe", buf, 32, &v[0], &v[1], &v[2], &v[3]));
  EXPECT_EQ(std::u16string(buf), u"5.2.17.40213");
  EXPECT_EQ(v[2], 17);
  EXPECT_EQ(v[3], 40213);
  // A text buffer too small keeps what fits.
  char16_t small[4];
  EXPECT_TRUE(GetFileVersionNumbers(u"C:\\QbxInstall\\Quenbox.exe", small, 4, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::u16string(small), u"5.2");
}

TEST(DataFolders, ProductDiskDrive) {
  Install();
  // Every mapped drive matches while no device name is configured.
  EXPECT_TRUE(IsProductDiskDrive(u'C'));
  EXPECT_FALSE(IsProductDiskDrive(u'Q'));  // no such drive
  std::u16string target;
  ASSERT_TRUE(plat::QueryDosDevice(u"C:", target));
  std::u16string prefix = target.substr(0, 8);
  for (auto& c : prefix) c = (c >= u'A' && c <= u'Z') ? c + 32 : c;
  ASSERT_TRUE(plat::WritePrivateProfileString(u"FILESYSTEM", u"DiskDeviceName", prefix.c_str(), u"C:\\QbxInstall\\plist.ini"));
  EXPECT_TRUE(IsProductDiskDrive(u'c'));
  ASSERT_TRUE(plat::WritePrivateProfileString(u"FILESYSTEM", u"DiskDeviceName", u"\\Device\\QbxDisk", u"C:\\QbxInstall\\plist.ini"));
  EXPECT_FALSE(IsProductDiskDrive(u'C'));
}
