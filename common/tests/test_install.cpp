// Installing a machine root, in process and through qbx-machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "DataFolders.h"
#include "PlistConfig.h"
#include "RegistryAccess.h"
#include "TestInstall.h"
#include "plat/file.h"
#include "plat/machine.h"
#include "plat/path.h"
#include "testing/machine_fixture.h"

namespace fs = std::filesystem;

// Installs the dist folder into a machine root and checks the result as the product sees it:
// through Windows paths, the registry and plist.ini. The install folder is a link to dist, so
// installing copies no files, repeating it replaces the link, and uninstalling leaves dist alone.
// The last test does the same through the command-line program.
TEST(Install, InstallsTheDistFolder) {
  fs::path dist = plat::testing::DistDir();
  ASSERT_FALSE(dist.empty());
  std::string error;
  ASSERT_TRUE(InstallMachineRoot(dist, &error)) << error;
  EXPECT_EQ(GetInstallPath(), u"C:\\Program Files\\Quenbox");
  EXPECT_EQ(ReadRegistryString(plat::reg::kLocalMachine, GetProductRegistryRoot(), u"Version", u"",
                               plat::reg::kRead | plat::reg::kWow64_64Key),
            u"5.2.0.0");
  // The install folder shows dist/: its plist.ini is the installation's.
  EXPECT_TRUE(PlistExists());
  EXPECT_EQ(ReadPlistValue(u"CommAgent", u"SyncAppPipe", u""), u"\\\\.\\Pipe\\QBXSync");
  EXPECT_EQ(ReadPlistValue(u"CommAgent", u"MainAppPipe", u""), u"\\\\.\\Pipe\\Quenbox");
  EXPECT_EQ(ReadPlistValue(u"DBManager", u"ModuleName", u""), u"QBXDataMgr.dll");
  EXPECT_EQ(ReadPlistValue(u"AppModuleInfo", u"Appname", u""), u"Quenbox");
  EXPECT_TRUE(plat::PathFileExists(u"C:\\Program Files\\Quenbox\\strings_localized.json"));
  // Host paths under dist/ map back into the install folder.
  EXPECT_EQ(plat::WindowsPathOf(dist / "plist.ini"), u"C:\\Program Files\\Quenbox\\plist.ini");
  // Installing again replaces the link.
  EXPECT_TRUE(InstallMachineRoot(dist, &error)) << error;
}

// Puts a real directory where the link would go. Installing must then fail and say so, not replace
// a folder that may hold files.
TEST(Install, RefusesWhatIsNotALink) {
  fs::path dist = plat::testing::DistDir();
  ASSERT_TRUE(plat::CreateDirectory(plat::KnownFolderPath(plat::KnownFolder::kProgramFiles) + u"\\Quenbox"));
  std::string error;
  EXPECT_FALSE(InstallMachineRoot(dist, &error));
  EXPECT_NE(error.find("no link"), std::string::npos);
  EXPECT_FALSE(InstallMachineRoot(dist / "no-such-folder", &error));
}

TEST(Install, Uninstall) {
  ASSERT_TRUE(InstallMachineRoot(plat::testing::DistDir()));
  ASSERT_TRUE(UninstallMachineRoot());
  EXPECT_EQ(GetInstallPath(), u"");
  EXPECT_FALSE(plat::PathFileExists(u"C:\\Program Files\\Quenbox"));
  EXPECT_TRUE(fs::exists(plat::testing::DistDir() / "plist.ini"));  // dist/ itself stays
  // Uninstalling when nothing is installed also succeeds.
  EXPECT_TRUE(UninstallMachineRoot());
}

// Runs the setup in another process, then reads the machine root it left behind from this one.
TEST(Install, QbxMachineProgram) {
  fs::path tool = plat::testing::DistDir().parent_path() / "tools" / "qbx-machine";
  if (!fs::exists(tool)) GTEST_SKIP() << "qbx-machine not built";
  fs::path root = plat::testing::MakeTempDir("qbxm");
  // The variable before the command applies to that command only, and the quotes keep paths with
  // spaces whole.
  std::string cmd = "QUENBOX_MACHINE='" + root.string() + "' '" + tool.string() + "' setup --dist '" +
                    plat::testing::DistDir().string() + "' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  plat::SetMachineRoot(root);
  EXPECT_EQ(GetInstallPath(), u"C:\\Program Files\\Quenbox");
  EXPECT_TRUE(PlistExists());
  // Goes back to the test's own root before the temporary one is deleted.
  plat::SetMachineRoot(plat::testing::CurrentTestMachineRoot());
  // Without --dist, setup must end with a non-zero exit code.
  EXPECT_NE(std::system(("'" + tool.string() + "' setup >/dev/null 2>&1").c_str()), 0);
  fs::remove_all(root);
}
