// The registry: keys, values, sizes, enumeration, deletion, volatile keys,
// access rights, views, the merged classes hive, and the seeded machine facts.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plat/machine.h"
#include "plat/registry.h"
#include "plat/settings.h"
#include "plat/sysinfo.h"
#include "plat/utf.h"
#include "testing/machine_fixture.h"

namespace plat::reg {
namespace {

// A failed read marks the test as failed but does not stop it; the caller still gets a string to
// compare.
std::u16string Str(Key k, std::u16string_view name) {
  std::u16string s;
  EXPECT_EQ(GetString(k, name, &s), 0u) << Utf16To8(name);
  return s;
}

// True only if the key opens with the rights asked for, so a refused access counts as absent just
// like a missing key.
bool Exists(Key parent, std::u16string_view path, uint32_t access = kRead) {
  RegKey k;
  return k.Open(parent, path, access) == 0;
}

TEST(Registry, TypedValuesRoundTripAndNamesIgnoreCase) {
  RegKey k;
  uint32_t disp = 0;
  // One call makes the missing levels Acme and Deep as well as Key.
  ASSERT_EQ(k.Create(kCurrentUser, u"Software\\Acme\\Deep\\Key", kAllAccess, kOptionNonVolatile, &disp), 0u);
  EXPECT_EQ(disp, kCreatedNewKey);
  ASSERT_EQ(SetString(k, u"Text", u"hello \uD55C\uAE00"), 0u);
  ASSERT_EQ(SetString(k, u"Expand", u"%SystemRoot%\\x", kTypeExpandSz), 0u);
  ASSERT_EQ(SetDword(k, u"Dword", 0xDEADBEEF), 0u);
  ASSERT_EQ(SetQword(k, u"Qword", 0x0123456789ABCDEFull), 0u);
  // The leading zero byte would cut the data short if it were handled as text.
  const uint8_t bin[] = {0, 1, 2, 0xFF};
  ASSERT_EQ(SetBinary(k, u"Bin", bin, sizeof bin), 0u);
  ASSERT_EQ(SetMultiString(k, u"Multi", {u"one", u"two"}), 0u);
  // The empty name is the key's default value.
  ASSERT_EQ(SetString(k, u"", u"default"), 0u);

  RegKey r;
  // A second handle with the path in another case: what was written through k must be visible here
  // without closing k.
  ASSERT_EQ(r.Open(kCurrentUser, u"SOFTWARE\\acme\\DEEP\\key"), 0u);
  uint32_t type = 0;
  std::u16string s;
  EXPECT_EQ(GetString(r, u"TEXT", &s, &type), 0u);
  EXPECT_EQ(s, u"hello \uD55C\uAE00");
  EXPECT_EQ(type, kTypeSz);
  EXPECT_EQ(GetString(r, u"expand", &s, &type), 0u);
  EXPECT_EQ(s, u"%SystemRoot%\\x");  // stored unexpanded
  EXPECT_EQ(type, kTypeExpandSz);
  uint32_t d = 0;
  uint64_t q = 0;
  EXPECT_EQ(GetDword(r, u"dword", &d), 0u);
  EXPECT_EQ(d, 0xDEADBEEFu);
  EXPECT_EQ(GetQword(r, u"QWORD", &q), 0u);
  EXPECT_EQ(q, 0x0123456789ABCDEFull);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(GetBytes(r, u"bin", &bytes, &type), 0u);
  EXPECT_EQ(bytes, std::vector<uint8_t>(bin, bin + 4));
  EXPECT_EQ(type, kTypeBinary);
  std::vector<std::u16string> multi;
  EXPECT_EQ(GetMultiString(r, u"multi", &multi), 0u);
  EXPECT_EQ(multi, (std::vector<std::u16string>{u"one", u"two"}));
  EXPECT_EQ(Str(r, u""), u"default");
  // A typed read of another type is refused, not misread.
  EXPECT_EQ(GetDword(r, u"Qword", &d), err::kInvalidData);
  EXPECT_EQ(GetString(r, u"Dword", &s), err::kInvalidData);

  // Names keep the case they were created with; a rewrite in another case
  // replaces the value in place.
  ASSERT_EQ(SetDword(k, u"DWORD", 7), 0u);
  std::vector<std::u16string> names;
  ASSERT_EQ(ListValueNames(r, &names), 0u);
  // Dword is still third and still spelled as first written, although it was just rewritten as
  // DWORD. The default value is last because it was set last.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Text", u"Expand", u"Dword", u"Qword", u"Bin", u"Multi", u""}));
  // The null pointer stands where the opened key would be returned, and the call is refused
  // although the key exists.
  ASSERT_EQ(CreateKey(kCurrentUser, u"software\\ACME", kOptionNonVolatile, kRead, nullptr, &disp),
            err::kInvalidParameter);
  RegKey again;
  ASSERT_EQ(again.Create(kCurrentUser, u"software\\ACME", kAllAccess, kOptionNonVolatile, &disp), 0u);
  EXPECT_EQ(disp, kOpenedExistingKey);
  std::vector<std::u16string> kids;
  ASSERT_EQ(ListSubKeys(again, &kids), 0u);
  // The listing shows Deep as created, not the DEEP that a later open used.
  EXPECT_EQ(kids, std::vector<std::u16string>{u"Deep"});
}

TEST(Registry, QueryValueFollowsTheBufferRules) {
  RegKey k;
  ASSERT_EQ(k.Create(kCurrentUser, u"Software\\Sizes"), 0u);
  ASSERT_EQ(SetString(k, u"abc", u"abc"), 0u);  // 8 bytes with the terminator
  uint32_t type = 0, size = 0;
  EXPECT_EQ(QueryValue(k, u"abc", &type, nullptr, &size), 0u);  // null buffer: the size needed
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(type, kTypeSz);
  // The x characters are markers that show whether a failed read touches the buffer.
  char16_t buf[8] = {u'x', u'x', u'x', u'x', u'x'};
  size = 6;
  // Six bytes are offered for a value of eight: the call fails, and size changes from 6 to the 8
  // needed, so a caller can enlarge the buffer and try again.
  EXPECT_EQ(QueryValue(k, u"abc", &type, buf, &size), err::kMoreData);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(buf[0], u'x');  // nothing copied
  size = sizeof buf;
  EXPECT_EQ(QueryValue(k, u"abc", nullptr, buf, &size), 0u);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::u16string(buf), u"abc");
  // A buffer without a size is refused, since the call could not know how much room there is.
  EXPECT_EQ(QueryValue(k, u"abc", nullptr, buf, nullptr), err::kInvalidParameter);
  EXPECT_EQ(QueryValue(k, u"missing", nullptr, nullptr, &size), err::kFileNotFound);

  // A one-character text read into a 4-byte area is its character code.
  ASSERT_EQ(SetString(k, u"letter", u"e"), 0u);
  // One letter and its terminator are two units of two bytes, which fill this variable exactly. On
  // a little-endian machine the letter lands in the low half and the zero terminator in the high
  // half.
  uint32_t area = 0;
  size = 4;
  EXPECT_EQ(QueryValue(k, u"letter", nullptr, &area, &size), 0u);
  EXPECT_EQ(area, static_cast<uint32_t>(u'e'));
  // Text stored without its terminator comes back as stored.
  ASSERT_EQ(SetValue(k, u"raw", kTypeSz, u"ab", 4), 0u);
  size = sizeof buf;
  EXPECT_EQ(QueryValue(k, u"raw", nullptr, buf, &size), 0u);
  // Two units and no terminator. The buffer held "abc" from the earlier read, so a caller must go
  // by size and not look for a closing zero; GetString below returns just "ab".
  EXPECT_EQ(size, 4u);
  std::u16string s;
  EXPECT_EQ(GetString(k, u"raw", &s), 0u);
  EXPECT_EQ(s, u"ab");
  // An empty value is a value.
  ASSERT_EQ(SetValue(k, u"empty", kTypeBinary, nullptr, 0), 0u);
  // 99 is a marker: the call must overwrite it with 0, so that an empty value can be told from an
  // untouched size.
  size = 99;
  EXPECT_EQ(QueryValue(k, u"empty", &type, buf, &size), 0u);
  EXPECT_EQ(size, 0u);
  // Null data is accepted with size 0, as above, but not with a size that promises bytes.
  EXPECT_EQ(SetValue(k, u"bad", kTypeBinary, nullptr, 4), err::kInvalidParameter);
}

TEST(Registry, MissingKeysAndValuesAreTold) {
  RegKey k;
  EXPECT_EQ(k.Open(kCurrentUser, u"Software\\Nowhere"), err::kFileNotFound);
  EXPECT_FALSE(k.valid());
  ASSERT_EQ(k.Create(kCurrentUser, u"Software\\Here"), 0u);
  EXPECT_EQ(DeleteValue(k, u"none"), err::kFileNotFound);
  EXPECT_EQ(DeleteKey(kCurrentUser, u"Software\\Here\\Nothing"), err::kFileNotFound);
  EXPECT_EQ(DeleteTree(kCurrentUser, u"Software\\Nothing"), err::kFileNotFound);
  // A badly formed path must be told from a missing key: a leading or doubled separator gives
  // kBadPathname and a name of 256 characters gives kInvalidParameter, where a well-formed path to
  // nothing gives kFileNotFound.
  struct PathCase {
    std::u16string path;
    ErrorCode open;
  } paths[] = {
      {u"Software\\Here\\", 0},                          // one trailing separator is fine
      {u"\\Software\\Here", err::kBadPathname},
      {u"Software\\\\Here", err::kBadPathname},
      {std::u16string(256, u'a'), err::kInvalidParameter},
      {u"", 0},                                           // the key itself again
  };
  for (const auto& c : paths) {
    // Reset in each round, so that the close below runs just for a handle this round has opened.
    Key h = nullptr;
    EXPECT_EQ(OpenKey(kCurrentUser, c.path, kRead, &h), c.open) << Utf16To8(c.path);
    if (h) CloseKey(h);
  }
  Key h = nullptr;
  EXPECT_EQ(OpenKey(kPerformanceData, u"x", kRead, &h), err::kInvalidHandle);
  // Asking for both views at once is a contradiction and is refused, although the key itself
  // exists.
  EXPECT_EQ(OpenKey(kCurrentUser, u"Software", kWow64_32Key | kWow64_64Key | kRead, &h), err::kInvalidParameter);
  // Closing a predefined root reports success. A handle from OpenKey differs: its second close,
  // and a query through it afterwards, report kInvalidHandle.
  EXPECT_EQ(CloseKey(kLocalMachine), 0u);
  ASSERT_EQ(OpenKey(kCurrentUser, u"Software", kRead, &h), 0u);
  EXPECT_EQ(CloseKey(h), 0u);
  EXPECT_EQ(CloseKey(h), err::kInvalidHandle);
  uint32_t size = 0;
  EXPECT_EQ(QueryValue(h, u"", nullptr, nullptr, &size), err::kInvalidHandle);
}

TEST(Registry, EnumerationOrderEndsAndShortBuffers) {
  RegKey k;
  ASSERT_EQ(k.Create(kCurrentUser, u"Software\\Enum"), 0u);
  // Created out of order and in mixed case, so that creation order or a plain comparison of the
  // characters would give another list than the one expected.
  for (const char16_t* n : {u"beta", u"Alpha", u"gamma", u"_under", u"Zulu"}) {
    RegKey c;
    ASSERT_EQ(c.Create(k, n), 0u);
  }
  // Case-insensitive order as the names compare upper-cased ("_" after "Z").
  std::vector<std::u16string> got;
  char16_t name[32];
  for (uint32_t i = 0;; ++i) {
    // units goes in as the room in the buffer and comes out as the name's length without its
    // terminator, so it has to be set again before each call.
    uint32_t units = 32;
    ErrorCode e = EnumKey(k, i, name, &units);
    if (e == err::kNoMoreItems) break;
    ASSERT_EQ(e, 0u);
    EXPECT_EQ(units, U16Len(name));
    got.emplace_back(name);
  }
  EXPECT_EQ(got, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma", u"Zulu", u"_under"}));
  uint32_t units = 5;  // "Alpha" needs 6 with its terminator
  EXPECT_EQ(EnumKey(k, 0, name, &units), err::kMoreData);
  // Unlike QueryValue, EnumKey leaves the count as it was on kMoreData. The size to allocate comes
  // from max_sub_key_units in QueryKeyInfo, plus one for the terminator.
  EXPECT_EQ(units, 5u);

  // Values in creation order; overwriting keeps the place.
  for (const char16_t* n : {u"z", u"a", u"m"}) ASSERT_EQ(SetDword(k, n, 1), 0u);
  ASSERT_EQ(SetDword(k, u"Z", 2), 0u);
  uint32_t type = 0, size = 4, data = 0;
  units = 32;
  ASSERT_EQ(EnumValue(k, 0, name, &units, &type, &data, &size), 0u);
  // Index 0 keeps both its place and its first spelling, z, while the data is the 2 written under
  // Z.
  EXPECT_EQ(std::u16string(name), u"z");
  EXPECT_EQ(data, 2u);
  EXPECT_EQ(type, kTypeDword);
  units = 32;
  // The type, data and size pointers may be null when the name alone is wanted.
  ASSERT_EQ(EnumValue(k, 2, name, &units, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(std::u16string(name), u"m");
  units = 32;
  EXPECT_EQ(EnumValue(k, 3, name, &units, nullptr, nullptr, nullptr), err::kNoMoreItems);
  ASSERT_EQ(SetString(k, u"long", u"0123456789"), 0u);
  units = 32;
  size = 4;
  EXPECT_EQ(EnumValue(k, 3, name, &units, &type, &data, &size), err::kMoreData);
  // Ten digits and the terminator are 11 units, so 22 bytes. The four offered are too few, and
  // size reports the need.
  EXPECT_EQ(size, 22u);

  KeyInfo info;
  ASSERT_EQ(QueryKeyInfo(k, &info), 0u);
  EXPECT_EQ(info.sub_keys, 5u);
  // The longest name is "_under" with 6 units; the lengths leave out the terminator. The four
  // values are z, a, m and long, whose name gives the 4 below and whose text gives the 22 bytes.
  EXPECT_EQ(info.max_sub_key_units, 6u);
  EXPECT_EQ(info.values, 4u);
  EXPECT_EQ(info.max_value_name_units, 4u);
  EXPECT_EQ(info.max_value_bytes, 22u);

  // A walker that deletes at index 0 sees each key once.
  std::multiset<std::u16string> seen;
  // Each deletion moves the remaining keys down by one, so the index stays at 0. A rising index
  // would skip every second key.
  for (;;) {
    units = 32;
    ErrorCode e = EnumKey(k, 0, name, &units);
    if (e != 0) {
      EXPECT_EQ(e, err::kNoMoreItems);
      break;
    }
    seen.insert(name);
    ASSERT_EQ(DeleteKey(k, name), 0u);
    // Stops the loop if a deletion reports success but leaves the key in place, which would
    // otherwise run for ever.
    ASSERT_LT(seen.size(), 10u);
  }
  EXPECT_EQ(seen.size(), 5u);
  // The multiset counts repeats and the set does not, so equal sizes prove that no key came up
  // twice.
  EXPECT_EQ(std::set<std::u16string>(seen.begin(), seen.end()).size(), 5u);
}

TEST(Registry, DeletionOfKeysAndTrees) {
  // This handle stays open while its key is deleted and made again, to show what an old handle
  // reports.
  RegKey leaf;
  ASSERT_EQ(leaf.Create(kCurrentUser, u"Software\\Tree\\One\\Two\\Three"), 0u);
  ASSERT_EQ(SetDword(leaf, u"x", 1), 0u);
  RegKey side;
  ASSERT_EQ(side.Create(kCurrentUser, u"Software\\Tree2"), 0u);  // shares the prefix text only
  EXPECT_EQ(DeleteKey(kCurrentUser, u"Software\\Tree\\One"), err::kAccessDenied);  // has sub-keys
  EXPECT_EQ(DeleteKey(kCurrentUser, u""), err::kAccessDenied);                     // a hive root

  // A handle to a deleted key says so, even once the name is reused.
  ASSERT_EQ(DeleteTree(kCurrentUser, u"Software\\tree\\ONE"), 0u);
  EXPECT_FALSE(Exists(kCurrentUser, u"Software\\Tree\\One\\Two"));
  EXPECT_TRUE(Exists(kCurrentUser, u"Software\\Tree"));
  // Tree2 begins with the same letters but is a sibling, so a deletion that matched on bare path
  // text would wrongly take it too.
  EXPECT_TRUE(Exists(kCurrentUser, u"Software\\Tree2"));
  RegKey reborn;
  // The same path is created again before leaf is used. A handle that merely looked its path up
  // again would reach this new key instead of reporting kKeyDeleted.
  ASSERT_EQ(reborn.Create(kCurrentUser, u"Software\\Tree\\One\\Two\\Three"), 0u);
  uint32_t d = 0, size = 4;
  EXPECT_EQ(QueryValue(leaf, u"x", nullptr, &d, &size), err::kKeyDeleted);
  EXPECT_EQ(SetDword(leaf, u"x", 2), err::kKeyDeleted);
  EXPECT_EQ(DeleteValue(leaf, u"x"), err::kKeyDeleted);
  char16_t name[8];
  uint32_t units = 8;
  EXPECT_EQ(EnumKey(leaf, 0, name, &units), err::kKeyDeleted);
  Key h = nullptr;
  EXPECT_EQ(OpenKey(leaf, u"", kRead, &h), err::kKeyDeleted);
  EXPECT_EQ(GetDword(reborn, u"x", &d), err::kFileNotFound);  // the old values went with the key

  // An empty sub-key empties the key and keeps it.
  RegKey tree;
  // Emptying the key needs write access on the handle itself; the read-only one below is refused.
  ASSERT_EQ(tree.Open(kCurrentUser, u"Software\\Tree", kAllAccess), 0u);
  ASSERT_EQ(SetDword(tree, u"v", 1), 0u);
  ASSERT_EQ(DeleteTree(tree, u""), 0u);
  KeyInfo info;
  ASSERT_EQ(QueryKeyInfo(tree, &info), 0u);
  EXPECT_EQ(info.sub_keys + info.values, 0u);
  RegKey ro;
  ASSERT_EQ(ro.Open(kCurrentUser, u"Software\\Tree", kRead), 0u);
  EXPECT_EQ(DeleteTree(ro, u""), err::kAccessDenied);
  // Works now that the key has no sub-keys. The open handle does not hold the deletion back, but
  // reports the key as deleted from then on.
  ASSERT_EQ(DeleteKey(kCurrentUser, u"Software\\Tree"), 0u);
  EXPECT_EQ(QueryKeyInfo(tree, &info), err::kKeyDeleted);
}

TEST(Registry, VolatileKeysVanishWithRun) {
  RegKey vol;
  ASSERT_EQ(vol.Create(kCurrentUser, u"Software\\Vol", kAllAccess, kOptionVolatile), 0u);
  bool is_vol = false;
  ASSERT_EQ(IsVolatile(vol, &is_vol), 0u);
  EXPECT_TRUE(is_vol);
  ASSERT_EQ(SetString(vol, u"v", u"gone soon"), 0u);
  RegKey child;
  // A stored key below a volatile one would lose its parent at the next restart, so it is refused.
  EXPECT_EQ(child.Create(vol, u"Child", kAllAccess, kOptionNonVolatile), err::kChildMustBeVolatile);
  // Both missing levels, Child and Grand, are created as volatile by this one call.
  ASSERT_EQ(child.Create(vol, u"Child\\Grand", kAllAccess, kOptionVolatile), 0u);
  // An existing key keeps its kind.
  RegKey keep;
  ASSERT_EQ(keep.Create(kCurrentUser, u"Software\\Keep"), 0u);
  RegKey again;
  uint32_t disp = 0;
  // Asks for a volatile key where a stored one exists: the call succeeds, opens the old key and
  // ignores the option, as disp and the check below show.
  ASSERT_EQ(again.Create(kCurrentUser, u"Software\\Keep", kAllAccess, kOptionVolatile, &disp), 0u);
  EXPECT_EQ(disp, kOpenedExistingKey);
  ASSERT_EQ(IsVolatile(again, &is_vol), 0u);
  EXPECT_FALSE(is_vol);
  // Volatile and stored keys enumerate together in name order.
  std::vector<std::u16string> kids;
  RegKey soft;
  ASSERT_EQ(soft.Open(kCurrentUser, u"Software"), 0u);
  ASSERT_EQ(ListSubKeys(soft, &kids), 0u);
  // Classes and Microsoft are not made by this test; they come with a new machine root. Changing
  // what is seeded below Software changes this list.
  EXPECT_EQ(kids, (std::vector<std::u16string>{u"Classes", u"Keep", u"Microsoft", u"Vol"}));
  // Refused because Vol still has the sub-key Child.
  EXPECT_EQ(DeleteKey(kCurrentUser, u"Software\\Vol"), err::kAccessDenied);

  // A restart: run/ is cleared and every process starts again.
  vol.Close();
  child.Close();
  // The root is kept so that the same one can be set again. Doing so after run/ is removed makes
  // this process begin afresh on the stored data, as a restart would.
  std::filesystem::path root = MachineRoot();
  std::filesystem::remove_all(RunDir());
  SetMachineRoot(root);
  EXPECT_FALSE(Exists(kCurrentUser, u"Software\\Vol"));
  EXPECT_TRUE(Exists(kCurrentUser, u"Software\\Keep"));
  EXPECT_EQ(keep.Open(kCurrentUser, u"Software\\Keep"), 0u);  // old handles belong to the old boot
  RegKey fresh;
  EXPECT_EQ(fresh.Create(kCurrentUser, u"Software\\Vol", kAllAccess, kOptionVolatile), 0u);
  // The new Vol has the old path but not the old value. A missing value is reported even when no
  // output is asked for.
  EXPECT_EQ(QueryValue(fresh, u"v", nullptr, nullptr, nullptr), err::kFileNotFound);
}

TEST(Registry, AccessRightsAndMachineElevation) {
  RegKey rw;
  ASSERT_EQ(rw.Create(kCurrentUser, u"Software\\Rights"), 0u);
  ASSERT_EQ(SetDword(rw, u"n", 1), 0u);
  RegKey ro;
  ASSERT_EQ(ro.Open(kCurrentUser, u"Software\\Rights", kRead), 0u);
  EXPECT_EQ(SetDword(ro, u"n", 2), err::kAccessDenied);
  EXPECT_EQ(DeleteValue(ro, u"n"), err::kAccessDenied);
  Key h = nullptr;
  // The refusal comes from the rights of the parent handle: ro was opened for reading, so asking
  // for kAllAccess on the new key does not help.
  EXPECT_EQ(CreateKey(ro, u"New", kOptionNonVolatile, kAllAccess, &h, nullptr), err::kAccessDenied);
  RegKey q;
  // The two rights are separate: kQueryValue reads values but may not list sub-keys, and the
  // kEnumerateSubKeys handle further down may not read values.
  ASSERT_EQ(q.Open(kCurrentUser, u"Software\\Rights", kQueryValue), 0u);
  char16_t name[8];
  uint32_t units = 8, d = 0;
  EXPECT_EQ(EnumKey(q, 0, name, &units), err::kAccessDenied);
  EXPECT_EQ(GetDword(q, u"n", &d), 0u);
  RegKey enum_only;
  ASSERT_EQ(enum_only.Open(kCurrentUser, u"Software\\Rights", kEnumerateSubKeys), 0u);
  EXPECT_EQ(GetDword(enum_only, u"n", &d), err::kAccessDenied);

  // The machine hive needs an elevated process to change.
  RegKey m;
  ASSERT_EQ(m.Create(kLocalMachine, u"SOFTWARE\\Rights"), 0u);
  ASSERT_EQ(SetDword(m, u"n", 1), 0u);
  // Elevation is withdrawn after m was opened with full rights. The write through m must now fail,
  // so the right is checked at each change and not just when the key is opened.
  SetMachineSetting("user.elevated", "0");
  EXPECT_EQ(SetDword(m, u"n", 2), err::kAccessDenied);
  EXPECT_EQ(SetDword(kLocalMachine, u"n", 2), err::kAccessDenied);
  RegKey m2;
  EXPECT_EQ(m2.Open(kLocalMachine, u"SOFTWARE\\Rights", kAllAccess), err::kAccessDenied);
  EXPECT_EQ(m2.Create(kLocalMachine, u"SOFTWARE\\Other"), err::kAccessDenied);
  EXPECT_EQ(DeleteKey(kLocalMachine, u"SOFTWARE\\Rights"), err::kAccessDenied);
  // Reading stays allowed without elevation; the opens above failed because of the write rights
  // they asked for.
  ASSERT_EQ(m2.Open(kLocalMachine, u"SOFTWARE\\Rights", kRead), 0u);
  EXPECT_EQ(GetDword(m2, u"n", &d), 0u);
  // Still the first value: the refused writes left no trace.
  EXPECT_EQ(d, 1u);
  EXPECT_EQ(SetDword(rw, u"n", 3), 0u);  // the user's own hive stays writable
}

TEST(Registry, ThirtyTwoBitViewOfMachineSoftware) {
  RegKey k32;
  // The flag redirects the path: the key is really created as SOFTWARE\WOW6432Node\Vendor\App,
  // which the direct open below confirms.
  ASSERT_EQ(k32.Create(kLocalMachine, u"SOFTWARE\\Vendor\\App", kAllAccess | kWow64_32Key), 0u);
  ASSERT_EQ(SetString(k32, u"Version", u"32"), 0u);
  // Only in the 32-bit view: a 64-bit read does not see it.
  EXPECT_FALSE(Exists(kLocalMachine, u"SOFTWARE\\Vendor\\App", kRead | kWow64_64Key));
  // With no view flag the 64-bit view applies, so the answer is the same as on the line before.
  EXPECT_FALSE(Exists(kLocalMachine, u"SOFTWARE\\Vendor\\App", kRead));
  RegKey direct;
  ASSERT_EQ(direct.Open(kLocalMachine, u"Software\\WOW6432Node\\Vendor\\App"), 0u);
  EXPECT_EQ(Str(direct, u"Version"), u"32");
  // A path that already names WOW6432Node is not redirected a second time, even when the 32-bit
  // view is asked for.
  EXPECT_TRUE(Exists(kLocalMachine, u"Software\\WOW6432Node\\Vendor\\App", kRead | kWow64_32Key));

  // A key opened in one view opens its sub-keys in that view.
  RegKey soft32;
  ASSERT_EQ(soft32.Open(kLocalMachine, u"Software", kRead | kWow64_32Key), 0u);
  RegKey app;
  // No view flag is given here; the 32-bit view comes from the parent handle.
  ASSERT_EQ(app.Open(soft32, u"Vendor\\App"), 0u);
  EXPECT_EQ(Str(app, u"Version"), u"32");
  std::vector<std::u16string> kids;
  ASSERT_EQ(ListSubKeys(soft32, &kids), 0u);
  // Looks for the one name rather than comparing the whole list, so other keys in this view do not
  // matter.
  EXPECT_NE(std::find(kids.begin(), kids.end(), u"Vendor"), kids.end());

  // The user's software is shared by both views; classes are redirected.
  RegKey u32;
  ASSERT_EQ(u32.Create(kCurrentUser, u"Software\\Vendor", kAllAccess | kWow64_32Key), 0u);
  EXPECT_TRUE(Exists(kCurrentUser, u"Software\\Vendor", kRead | kWow64_64Key));
  RegKey clsid32;
  // For classes the extra level goes in below Classes: Classes\CLSID\{1} becomes
  // Classes\WOW6432Node\CLSID\{1}.
  ASSERT_EQ(clsid32.Create(kCurrentUser, u"Software\\Classes\\CLSID\\{1}", kAllAccess | kWow64_32Key), 0u);
  EXPECT_TRUE(Exists(kCurrentUser, u"Software\\Classes\\WOW6432Node\\CLSID\\{1}"));
  EXPECT_FALSE(Exists(kCurrentUser, u"Software\\Classes\\CLSID\\{1}"));
  EXPECT_TRUE(Exists(kClassesRoot, u"CLSID\\{1}", kRead | kWow64_32Key));
  // The merged root follows the same views, so without the flag the 32-bit class stays hidden.
  EXPECT_FALSE(Exists(kClassesRoot, u"CLSID\\{1}", kRead));
}

TEST(Registry, ClassesRootMergesUserOverMachine) {
  RegKey m, u;
  // {A} exists in both hives with different default texts, {B} in the machine's alone and {C} in
  // the user's alone, so each way of merging gets its case.
  ASSERT_EQ(m.Create(kLocalMachine, u"Software\\Classes\\CLSID\\{A}"), 0u);
  ASSERT_EQ(SetString(m, u"", u"machine A"), 0u);
  ASSERT_EQ(SetString(m, u"only", u"machine"), 0u);
  RegKey mb;
  ASSERT_EQ(mb.Create(kLocalMachine, u"Software\\Classes\\CLSID\\{B}"), 0u);
  ASSERT_EQ(u.Create(kCurrentUser, u"Software\\Classes\\CLSID\\{A}"), 0u);
  ASSERT_EQ(SetString(u, u"", u"user A"), 0u);
  RegKey uc;
  ASSERT_EQ(uc.Create(kCurrentUser, u"Software\\Classes\\CLSID\\{C}"), 0u);

  RegKey a;
  ASSERT_EQ(a.Open(kClassesRoot, u"CLSID\\{a}", kAllAccess), 0u);
  EXPECT_EQ(Str(a, u""), u"user A");
  EXPECT_EQ(Str(a, u"only"), u"machine");
  std::vector<std::u16string> names;
  ASSERT_EQ(ListValueNames(a, &names), 0u);
  // The default value exists on both sides but is listed once, followed by the one only the
  // machine has.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"", u"only"}));
  ASSERT_EQ(SetDword(a, u"System.IsPinnedToNameSpaceTree", 0), 0u);  // lands in the user's key
  uint32_t d = 1;
  EXPECT_EQ(GetDword(u, u"System.IsPinnedToNameSpaceTree", &d), 0u);
  EXPECT_EQ(d, 0u);
  // The machine's key must stay untouched by a write through the merged root.
  EXPECT_EQ(GetDword(m, u"System.IsPinnedToNameSpaceTree", &d), err::kFileNotFound);

  RegKey clsid;
  ASSERT_EQ(clsid.Open(kClassesRoot, u"CLSID"), 0u);
  std::vector<std::u16string> kids;
  char16_t name[64];
  for (uint32_t i = 0;; ++i) {
    uint32_t units = 64;
    // Ends on any error and not just at the end of the list; an early failure shows up as a short
    // list in the comparison below.
    if (EnumKey(clsid, i, name, &units) != 0) break;
    kids.emplace_back(name);
  }
  // {A} comes up once although both hives have it, and the result is one sorted list, not one hive
  // after the other.
  EXPECT_EQ(kids, (std::vector<std::u16string>{u"{A}", u"{B}", u"{C}"}));

  // New keys go where their parent is: the user's {C}, the machine's {B}.
  RegKey nc, nb;
  ASSERT_EQ(nc.Create(kClassesRoot, u"CLSID\\{C}\\LocalServer32", kAllAccess, kOptionVolatile), 0u);
  EXPECT_TRUE(Exists(kCurrentUser, u"Software\\Classes\\CLSID\\{C}\\LocalServer32"));
  ASSERT_EQ(nb.Create(kClassesRoot, u"CLSID\\{B}\\Sub"), 0u);
  EXPECT_TRUE(Exists(kLocalMachine, u"Software\\Classes\\CLSID\\{B}\\Sub"));
  ASSERT_EQ(DeleteTree(kClassesRoot, u"CLSID\\{A}"), 0u);  // the user's copy
  ASSERT_EQ(a.Open(kClassesRoot, u"CLSID\\{A}"), 0u);
  // With the user's copy gone the machine's {A} shows through again, so deleting through the
  // merged root can leave the key still there to open.
  EXPECT_EQ(Str(a, u""), u"machine A");
}

TEST(Registry, NewMachineRootIsSeeded) {
  RegKey cv;
  ASSERT_EQ(cv.Open(kLocalMachine, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                    kQueryValue | kWow64_64Key),
            0u);
  // The expected values come from the same facts the system layer reports, not from fixed numbers,
  // so the test goes on working when those facts change.
  OsVersionFacts os = GetOsVersionFacts();
  EXPECT_EQ(Str(cv, u"CurrentBuild"), Utf8To16(std::to_string(os.build)));
  EXPECT_EQ(Str(cv, u"DisplayVersion"), os.display_version);
  uint32_t major = 0;
  EXPECT_EQ(GetDword(cv, u"CurrentMajorVersionNumber", &major), 0u);
  EXPECT_EQ(major, os.major);
  RegKey desk;
  ASSERT_EQ(desk.Open(kCurrentUser, u"Control Panel\\Desktop"), 0u);
  std::vector<std::u16string> langs;
  ASSERT_EQ(GetMultiString(desk, u"PreferredUILanguages", &langs), 0u);
  EXPECT_EQ(langs, std::vector<std::u16string>{UserLocaleName()});
  // The keys Windows always has are stored ones: a volatile sync-root entry
  // below SyncRootManager leaves room for stored siblings.
  const std::u16string manager = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager";
  RegKey vol, stored;
  // Creates Root1 as volatile along with UserSyncRoots. Had SyncRootManager not been there
  // already, it would have become volatile too, and the stored Root2 below would fail with
  // kChildMustBeVolatile.
  ASSERT_EQ(vol.Create(kLocalMachine, manager + u"\\Root1\\UserSyncRoots", kAllAccess, kOptionVolatile), 0u);
  EXPECT_EQ(stored.Create(kLocalMachine, manager + u"\\Root2"), 0u);
  EXPECT_TRUE(std::filesystem::exists(MachineRoot() / "registry.db"));
  // This one lies in the run folder, which the restart test clears, while registry.db lies outside
  // it and survives.
  EXPECT_TRUE(std::filesystem::exists(RunDir() / "registry-boot"));
}

TEST(Registry, ThreadsShareTheRegistry) {
  RegKey k;
  ASSERT_EQ(k.Create(kCurrentUser, u"Software\\Threads"), 0u);
  std::vector<std::thread> threads;
  // Workers count their failures here, and the main thread checks the total once they have ended.
  // It is atomic because four threads may add to it at the same time.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is copied, since the loop changes it while the thread runs. failures may be captured by
    // reference because the joins below come before it goes out of scope.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 50; ++i) {
        // Each pass opens a handle of its own, so opening and closing are tried in parallel along
        // with the writes.
        RegKey w;
        std::u16string name = Utf8To16("t" + std::to_string(t) + "_" + std::to_string(i));
        // Both calls return 0 on success, so any other result counts as a failure, and a failed
        // Create skips the write.
        if (w.Create(kCurrentUser, u"Software\\Threads") || SetDword(w, name, static_cast<uint32_t>(i)))
          ++failures;
        // 99 lies outside the 0 to 49 that are written, so a read that reports success without
        // setting d is caught.
        uint32_t d = 99;
        if (GetDword(w, name, &d) || d != static_cast<uint32_t>(i)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  KeyInfo info;
  ASSERT_EQ(QueryKeyInfo(k, &info), 0u);
  // Four threads times 50 names, from t0_0 to t3_49. The names do not repeat, so a lower count
  // means a write was lost.
  EXPECT_EQ(info.values, 200u);
}

TEST(ExpandEnvironment, ExpandsKnownNamesAndKeepsTheRest) {
  ::setenv("QBX_REG_TEST", "val", 1);
  std::u16string user = UserName();
  // Unknown names stay as written, with their percent signs. In %NO_SUCH_VAR_X%QBX_REG_TEST% the
  // middle sign fails to close a known name and so opens the next one, which leaves %NO_SUCH_VAR_X
  // followed by val.
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"%SystemRoot%\\system32\\shell32.dll", u"C:\\Windows\\system32\\shell32.dll"},
      {u"%systemroot%", u"C:\\Windows"},
      {u"%USERPROFILE%\\x", u"C:\\Users\\" + user + u"\\x"},
      {u"%LOCALAPPDATA%", u"C:\\Users\\" + user + u"\\AppData\\Local"},
      {u"%APPDATA%", u"C:\\Users\\" + user + u"\\AppData\\Roaming"},
      {u"%ProgramFiles%\\Quenbox", u"C:\\Program Files\\Quenbox"},
      {u"a%QBX_REG_TEST%b", u"avalb"},
      {u"%qbx_reg_test%", u"val"},
      {u"%NO_SUCH_VAR_X%", u"%NO_SUCH_VAR_X%"},
      {u"%NO_SUCH_VAR_X%QBX_REG_TEST%", u"%NO_SUCH_VAR_Xval"},
      {u"100%", u"100%"},
      {u"%%", u"%%"},
      {u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandEnvironmentText(c.in), c.out) << Utf16To8(c.in);

  char16_t buf[8];
  // The count includes the terminator: "val" makes 4.
  EXPECT_EQ(ExpandEnvironmentText(u"%QBX_REG_TEST%", buf, 8), 4u);
  EXPECT_EQ(std::u16string(buf), u"val");
  // C:\Windows has 10 characters and a terminator, so 11 units are needed where 8 are offered. A
  // result above the size passed in tells the caller to enlarge the buffer.
  EXPECT_EQ(ExpandEnvironmentText(u"%SystemRoot%", buf, 8), 11u);  // too short: the size needed
  // 0 marks an error, which cannot be mistaken for an empty result because the terminator is
  // counted in every success.
  EXPECT_EQ(ExpandEnvironmentText(nullptr, buf, 8), 0u);
  EXPECT_EQ(LastError(), err::kInvalidParameter);
  ::unsetenv("QBX_REG_TEST");
}

}  // namespace
}  // namespace plat::reg
