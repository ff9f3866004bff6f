// The storage provider's view of items: folder and item lookups and the
// custom states a set replaces asynchronously, refused on read-only items.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "plat/file.h"
#include "plat/machine.h"
#include "plat/path.h"
#include "plat/shellprops.h"
#include "plat/utf.h"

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

// The property store under a writer of many small commits (the engine sets
// a property or two for every file it books): every value reads back, from
// another thread's connection too, and the store's log is checkpointed along
// the way, so it stays bounded however many commits come (its checkpoints
// run on a thread of their own; the writer steps in only for a log far
// past their size).
TEST(ItemProperties, ManySmallSetsAllReadBackAndTheLogStaysBounded) {
  namespace sp = plat::shellprop;
  constexpr int kSets = 16000;
  const std::u16string item = kDir + u"\\f.bin";
  MakeFile(item);
  const std::filesystem::path log = plat::MachineRoot() / "shellprops.db-wal";
  uintmax_t largest = 0;
  for (int i = 0; i < kSets; ++i) {
    ASSERT_EQ(sp::SetItemProperty(item, 1000 + i, sp::kStoreReadWrite, {sp::kVtUi4, static_cast<uint32_t>(i)}), 0);
    if (i % 250 == 0) {
      std::error_code ec;
      largest = std::max(largest, std::filesystem::file_size(log, ec) * !ec);
    }
  }
  std::thread([&] {
    for (int i = 0; i < kSets; i += 97) {
      sp::Value v;
      ASSERT_EQ(sp::GetItemProperty(item, 1000 + i, 0, &v), 0);
      EXPECT_EQ(v.ul, static_cast<uint32_t>(i)) << i;
    }
  }).join();
  // Every commit writes a page or more: without checkpoints the log would
  // hold them all.
  EXPECT_GT(largest, 0u);
  EXPECT_LT(largest, uintmax_t{10000} * 4096);
}

// The items below a folder with a stored value of a property, read in one
// go: each later question about an item is answered from that read, unless
// this process has stored a value of the property since.
TEST(ItemProperties, TheValuesBelowAFolderAreReadOnceAndALaterStoreIsSeen) {
  namespace sp = plat::shellprop;
  constexpr uint32_t kPid = 107, kOther = 103;
  const std::u16string marked = kDir + u"\\Marked.bin", deep = kDir + u"\\sub\\deep.bin",
                       plain = kDir + u"\\plain.bin", other = kDir + u"\\other.bin",
                       sibling = kDir + u"2\\x.bin";  // beside the folder, its name begins with the folder's
  std::filesystem::create_directories(plat::HostPathOf(kDir + u"\\sub"));
  std::filesystem::create_directories(plat::HostPathOf(kDir + u"2"));
  for (const auto& p : {marked, deep, plain, other, sibling}) MakeFile(p);
  const sp::Value v{sp::kVtUi4, 58};
  for (const auto& p : {marked, deep, sibling, kDir})
    ASSERT_EQ(0, sp::SetItemProperty(p, kPid, sp::kStoreReadWrite, v));
  ASSERT_EQ(0, sp::SetItemProperty(other, kOther, sp::kStoreReadWrite, v));

  for (const std::u16string& folder : {kDir, kDir + u"\\", std::u16string(u"c:\\users\\ME\\items")}) {
    SCOPED_TRACE(plat::Utf16To8(folder));
    const sp::StoredValuesUnder r = sp::StoredValuesUnder::Read(folder, kPid);
    struct Case {
      std::u16string path;
      bool may;
    };
    for (const Case& c : {Case{marked, true}, Case{u"\\\\?\\" + marked, true}, Case{deep, true},
                          Case{plain, false}, Case{u"C:\\USERS\\ME\\ITEMS\\PLAIN.BIN", false},
                          Case{u"\\\\?\\" + plain, false}, Case{other, false},  // another property's value
                          Case{kDir, true}, Case{sibling, true}, Case{kDir + u"2\\none", true}})  // not below
      EXPECT_EQ(c.may, r.MayHaveValue(c.path)) << plat::Utf16To8(c.path);
  }

  const sp::StoredValuesUnder r = sp::StoredValuesUnder::Read(kDir, kPid);
  // A removal, or a value of another property, changes no answer.
  ASSERT_EQ(0, sp::SetItemProperty(marked, kPid, sp::kStoreReadWrite, {}));
  ASSERT_EQ(0, sp::SetItemProperty(plain, kOther, sp::kStoreReadWrite, v));
  EXPECT_FALSE(r.MayHaveValue(plain));
  // A value of the property stored by another thread since: every item is
  // to be read again.
  std::thread([&] { ASSERT_EQ(0, sp::SetItemProperty(plain, kPid, sp::kStoreReadWrite, v)); }).join();
  EXPECT_TRUE(r.MayHaveValue(plain));
  EXPECT_TRUE(r.MayHaveValue(other));
  // No read, or one that could not be made, answers nothing.
  EXPECT_TRUE(sp::StoredValuesUnder().MayHaveValue(plain));
  EXPECT_TRUE(sp::StoredValuesUnder::Read(u"", kPid).MayHaveValue(plain));
}

// A store and a removal as the store of values answers them: a removal of a
// value never stored, or already removed, answers success and changes
// nothing; one of a value stored under another spelling of the path removes
// it; neither takes an item that is not there, and a value belongs to the
// file it was stored for, not to a file put at its path later.
TEST(ItemProperties, StoresAndRemovalsAnswerAsTheStoreHoldsThem) {
  namespace sp = plat::shellprop;
  constexpr uint32_t kPid = 107;
  constexpr int32_t kNotFound = static_cast<int32_t>(0x80070002);
  const std::u16string item = kDir + u"\\Removals.bin", missing = kDir + u"\\none.bin";
  MakeFile(item);
  const auto read = [](const std::u16string& path) {
    sp::Value v;
    EXPECT_EQ(0, sp::GetItemProperty(path, kPid, 0, &v));
    return v;
  };
  const sp::Value v{sp::kVtUi4, 41};

  EXPECT_EQ(0, sp::SetItemProperty(item, kPid, sp::kStoreReadWrite, {}));  // none stored
  EXPECT_EQ(sp::kVtEmpty, read(item).vt);
  for (const std::u16string& spelling : {item, u"\\\\?\\" + item, std::u16string(u"C:\\USERS\\ME\\ITEMS\\REMOVALS.BIN")}) {
    SCOPED_TRACE(plat::Utf16To8(spelling));
    ASSERT_EQ(0, sp::SetItemProperty(item, kPid, sp::kStoreReadWrite, v));
    ASSERT_EQ(41u, read(item).ul);
    EXPECT_EQ(0, sp::SetItemProperty(spelling, kPid, sp::kStoreReadWrite, {}));
    EXPECT_EQ(sp::kVtEmpty, read(item).vt);
    EXPECT_EQ(0, sp::SetItemProperty(spelling, kPid, sp::kStoreReadWrite, {}));  // removed already
  }

  EXPECT_EQ(kNotFound, sp::SetItemProperty(missing, kPid, sp::kStoreReadWrite, v));
  EXPECT_EQ(kNotFound, sp::SetItemProperty(missing, kPid, sp::kStoreReadWrite, {}));
  MakeFile(missing);
  EXPECT_EQ(sp::kVtEmpty, read(missing).vt);

  // Another file put at the path does not read the value stored for the first.
  ASSERT_EQ(0, sp::SetItemProperty(item, kPid, sp::kStoreReadWrite, v));
  std::filesystem::remove(plat::HostPathOf(item));
  std::ofstream(plat::HostPathOf(kDir + u"\\filler.bin")) << "y";  // the first file's inode stays taken
  MakeFile(item);
  EXPECT_EQ(sp::kVtEmpty, read(item).vt);
}
