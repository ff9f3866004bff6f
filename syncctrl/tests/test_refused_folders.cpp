// Refused folders and the count of a sync folder's items around its
// registration as a sync root, on real folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "OsInfo.h"
#include "RefusedFolders.h"
#include "RegistryAccess.h"
#include "plat/path.h"
#include "plat/settings.h"
#include "plat/utf.h"

namespace {

namespace fs = std::filesystem;

TEST(FoldNotPermission, KeysTextsAndReasons) {
  FoldNotPermission refused;
  EXPECT_FALSE(refused.Add(u"", u"4101"));
  EXPECT_TRUE(refused.Add(u"\\Team\\Docs", u"4101"));
  EXPECT_TRUE(refused.Add(u"\\team\\docs", u"3101"));  // one entry: the first text stays
  EXPECT_TRUE(refused.Add(u"\\Other", u"3101"));
  EXPECT_TRUE(refused.Add(u"\\Plain", u"9999"));
  struct Row {
    const char16_t* path;
    bool found;
    int32_t reason;  // from -1
  } rows[] = {
      {u"\\TEAM\\DOCS", true, 29},
      {u"\\Other", true, 30},
      {u"\\Plain", true, -1},          // found, reason as the caller set it
      {u"\\Team\\Docs\\Sub", false, -1},  // exact: nothing below a remembered folder
      {u"\\Team", false, -1},
      {u"", false, -1},
  };
  for (const Row& r : rows) {
    int32_t reason = -1;
    EXPECT_EQ(refused.Check(r.path, reason), r.found) << plat::Utf16To8(r.path);
    EXPECT_EQ(reason, r.reason) << plat::Utf16To8(r.path);
  }
}

void Files(const std::u16string& folder, int from, int to) {
  fs::create_directories(plat::HostPathOf(folder));
  for (int i = from; i < to; ++i) std::ofstream(plat::HostPathOf(folder) / ("f" + std::to_string(i)));
}
void Remove(const std::u16string& folder, int from, int to) {
  for (int i = from; i < to; ++i) fs::remove(plat::HostPathOf(folder) / ("f" + std::to_string(i)));
}

TEST(CheckItemByRegisterSyncFolder, ItemsLostByTheRegistration) {
  const std::u16string root = u"C:\\Users\\kim\\QDrive";
  CheckItemByRegisterSyncFolder::Before(u"");  // nothing for an empty path
  CheckItemByRegisterSyncFolder::After(u"");
  EXPECT_FALSE(CheckItemByRegisterSyncFolder::FilesDeleted());

  Files(root, 0, 150);
  CheckItemByRegisterSyncFolder::Before(root);
  Remove(root, 40, 150);  // 150 before, 40 after
  CheckItemByRegisterSyncFolder::After(root);
  EXPECT_TRUE(CheckItemByRegisterSyncFolder::FilesDeleted());

  Files(root, 40, 150);
  CheckItemByRegisterSyncFolder::Before(root);  // a new measurement
  EXPECT_FALSE(CheckItemByRegisterSyncFolder::FilesDeleted());
  Remove(root, 60, 150);  // 150 and 60
  CheckItemByRegisterSyncFolder::After(root);
  EXPECT_FALSE(CheckItemByRegisterSyncFolder::FilesDeleted());
  // The threshold is the registry value.
  ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"RegisterDeleteCount", 90, 1,
                                 false, plat::reg::kAllAccess));
  EXPECT_TRUE(CheckItemByRegisterSyncFolder::FilesDeleted());
  ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"RegisterDeleteCount", 100, 1,
                                 false, plat::reg::kAllAccess));

  // Nothing before: false whatever comes after.
  const std::u16string empty = u"C:\\Users\\kim\\Empty";
  fs::create_directories(plat::HostPathOf(empty));
  CheckItemByRegisterSyncFolder::Before(empty);
  Files(empty, 0, 300);
  CheckItemByRegisterSyncFolder::After(empty);
  EXPECT_FALSE(CheckItemByRegisterSyncFolder::FilesDeleted());

  // Before Windows 10 every count is 0.
  plat::SetMachineSetting("os.major", "6");
  plat::SetMachineSetting("os.minor", "3");
  ResetOsInfoCaches();
  Files(root, 60, 150);
  CheckItemByRegisterSyncFolder::Before(root);
  Remove(root, 0, 150);
  CheckItemByRegisterSyncFolder::After(root);
  EXPECT_FALSE(CheckItemByRegisterSyncFolder::FilesDeleted());
  plat::SetMachineSetting("os.major", "10");
  plat::SetMachineSetting("os.minor", "0");
  ResetOsInfoCaches();
}

}  // namespace
