// The storage provider's view of items: folder and item lookups and the
// custom states a set replaces asynchronously, refused on read-only items.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "plat/file.h"
#include "plat/path.h"
#include "plat/shellprops.h"

namespace st = plat::storage;

namespace {

const std::u16string kDir = u"C:\\Users\\me\\Items";

void MakeFile(const std::u16string& path) {
  std::filesystem::create_directories(plat::HostPathOf(kDir));
  std::ofstream(plat::HostPathOf(path)) << "x";
}

std::vector<st::ItemProperty> Read(const std::u16string& item) {
  std::vector<st::ItemProperty> v;
  EXPECT_EQ(0, st::GetItemProperties(item, &v));
  return v;
}

}  // namespace

TEST(ItemStates, LookupsFindExistingFoldersAndItemsOnly) {
  MakeFile(kDir + u"\\a.txt");
  EXPECT_EQ(kDir, st::GetFolderFromPath(kDir).value_or(u"-"));
  EXPECT_FALSE(st::GetFolderFromPath(kDir + u"\\a.txt"));  // a file is no folder
  EXPECT_FALSE(st::GetFolderFromPath(kDir + u"\\none"));
  EXPECT_TRUE(st::TryGetItem(kDir, u"A.TXT"));  // names are matched without regard to case
  EXPECT_FALSE(st::TryGetItem(kDir, u"missing.txt"));
  EXPECT_FALSE(st::TryGetItem(kDir, u"..\\Items\\a.txt"));  // one name, never a path
}

TEST(ItemStates, ASetReplacesTheListInOrderAndAnEmptyOneClearsIt) {
  const std::u16string item = kDir + u"\\a.txt";
  MakeFile(item);
  std::vector<st::ItemProperty> two = {{1, u"Locked", u"C:\\p.dll,-102"}, {2, u"Shared", u"C:\\p.dll,-101"}};
  // Sets made one after the other complete in that order.
  st::SetOperation first = st::SetItemPropertiesAsync(item, {{9, u"old", u""}});
  st::SetOperation second = st::SetItemPropertiesAsync(item, two);
  ASSERT_TRUE(second.Wait(10000));
  EXPECT_TRUE(first.Wait(0));
  EXPECT_EQ(0, second.Result());
  EXPECT_EQ(two, Read(item));
  // Another letter case names the same item.
  EXPECT_EQ(two, Read(kDir + u"\\A.TXT"));
  // Their size, as the placeholder layer reports it, under every name of the item.
  const int64_t size = (4 + 2 * 7 + 2 * 14) + (4 + 2 * 7 + 2 * 14);
  EXPECT_EQ(size, st::ItemPropertiesSize(item));
  EXPECT_EQ(size, st::ItemPropertiesSize(u"\\\\?\\" + kDir + u"\\A.TXT"));

  st::SetOperation clear = st::SetItemPropertiesAsync(item, {});
  ASSERT_TRUE(clear.Wait(10000));
  EXPECT_EQ(0, clear.Result());
  EXPECT_TRUE(Read(item).empty());
  EXPECT_EQ(0, st::ItemPropertiesSize(item));
}

TEST(ItemStates, ReadOnlyAndMissingItemsRefuseTheSet) {
  const std::u16string item = kDir + u"\\ro.txt";
  MakeFile(item);
  ASSERT_TRUE(st::SetItemPropertiesAsync(item, {{1, u"Locked", u""}}).Wait(10000));
  ASSERT_TRUE(plat::SetFileAttributes(item, plat::fattr::kReadOnly));
  st::SetOperation denied = st::SetItemPropertiesAsync(item, {});
  ASSERT_TRUE(denied.Wait(10000));
  EXPECT_EQ(static_cast<int32_t>(0x80070005), denied.Result());
  EXPECT_EQ(1u, Read(item).size());  // the earlier list stays

  st::SetOperation gone = st::SetItemPropertiesAsync(kDir + u"\\gone.txt", {{1, u"x", u""}});
  ASSERT_TRUE(gone.Wait(10000));
  EXPECT_EQ(static_cast<int32_t>(0x80070002), gone.Result());
}
