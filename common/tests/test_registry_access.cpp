// Registry accessors and the product registry root, on the machine root's
// real registry.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "RegistryAccess.h"
#include "plat/machine.h"
#include "plat/settings.h"

namespace reg = plat::reg;

namespace {
// Shared by many tests that do not remove it. Some expect it to be absent or without values at
// their start, so every test relies on beginning with a clean registry.
constexpr char16_t kKey[] = u"Software\\QbxTest";

// The expectations are non-fatal: if the key cannot be opened or queried, a failure is recorded
// and the answer is normally the initial false.
bool KeyIsVolatile(RegistryHive hive, std::u16string_view path) {
  reg::RegKey key;
  EXPECT_EQ(key.Open(hive, path, reg::kRead), 0u);
  bool v = false;
  EXPECT_EQ(reg::IsVolatile(key, &v), 0u);
  return v;
}
}  // namespace

TEST(ProductRoot, FallbackWithoutPrimaryKey) {
  EXPECT_EQ(std::u16string(GetProductRegistryRoot()), u"Software\\Harnwick\\Quenbox");
  // Chosen once: a key created later does not change it.
  reg::RegKey k;
  // Created after the first call above on purpose, to show that the fallback stays chosen even
  // once the primary key exists.
  ASSERT_EQ(k.Create(reg::kLocalMachine, u"Software\\QTV Corporation\\Quenbox"), 0u);
  EXPECT_EQ(std::u16string(GetProductRegistryRoot()), u"Software\\Harnwick\\Quenbox");
  EXPECT_EQ(ProductRegistryPath(u"LoginOpt"), u"Software\\Harnwick\\Quenbox\\LoginOpt");
}

TEST(ProductRoot, PrimaryKeyInThe64BitView) {
  reg::RegKey k;
  // Has to precede the first GetProductRegistryRoot call, since that call fixes the choice.
  ASSERT_EQ(k.Create(reg::kLocalMachine, u"Software\\QTV Corporation\\Quenbox"), 0u);
  EXPECT_EQ(std::u16string(GetProductRegistryRoot()), u"Software\\QTV Corporation\\Quenbox");
}

TEST(ProductRoot, PrimaryKeyOnlyInThe32BitViewDoesNotCount) {
  reg::RegKey k;
  // The flag places the key in the 32-bit view of Software, which is stored apart from the 64-bit
  // view that the lookup uses.
  ASSERT_EQ(k.Create(reg::kLocalMachine, u"Software\\QTV Corporation\\Quenbox", reg::kAllAccess | reg::kWow64_32Key),
            0u);
  EXPECT_EQ(std::u16string(GetProductRegistryRoot()), u"Software\\Harnwick\\Quenbox");
}

TEST(Hives, NamesAndHandles) {
  EXPECT_EQ(HiveFromName(u"hkey_local_machine"), reg::kLocalMachine);
  EXPECT_EQ(HiveFromName(u"HKEY_CURRENT_USER"), reg::kCurrentUser);
  EXPECT_EQ(HiveFromName(u"HKEY_CLASSES_ROOT"), reg::kClassesRoot);
  EXPECT_EQ(HiveFromName(u"HKEY_USERS"), reg::kUsers);
  EXPECT_EQ(HiveFromName(u"HKEY_CURRENT_CONFIG"), reg::kCurrentConfig);
  // Full names are accepted in any letter case, abbreviations are not.
  EXPECT_EQ(HiveFromName(u"HKLM"), nullptr);
  EXPECT_EQ(HiveName(reg::kLocalMachine), u"HKEY_LOCAL_MACHINE");
  // A valid hive without a listed name gives the same empty text as a null handle.
  EXPECT_EQ(HiveName(reg::kPerformanceData), u"");
  EXPECT_EQ(HiveName(nullptr), u"");
}

TEST(RegistryAccess, StringReadWriteDelete) {
  EXPECT_EQ(ReadRegistryString(reg::kCurrentUser, kKey, u"v", u"def"), u"def");
  // The 1 asks for a persistent key in case the write has to create it.
  EXPECT_TRUE(WriteRegistryString(reg::kCurrentUser, kKey, u"v", u"\uB0B4 text", 1, reg::kAllAccess));
  EXPECT_EQ(ReadRegistryString(reg::kCurrentUser, kKey, u"V", u"def"), u"\uB0B4 text");
  // The empty value name is the key's default value.
  EXPECT_TRUE(WriteRegistryString(reg::kCurrentUser, kKey, u"", u"default", 1, reg::kAllAccess));
  EXPECT_EQ(ReadRegistryString(reg::kCurrentUser, kKey, u"", u"x"), u"default");
  // An empty text deletes; deleting a missing value fails but the key stays.
  EXPECT_TRUE(WriteRegistryString(reg::kCurrentUser, kKey, u"v", u"", 1, reg::kAllAccess));
  EXPECT_EQ(ReadRegistryString(reg::kCurrentUser, kKey, u"v", u"def"), u"def");
  EXPECT_FALSE(WriteRegistryString(reg::kCurrentUser, u"Software\\QbxNew", u"v", u"", 1, reg::kAllAccess));
  // The key did not exist before the failed delete: the writer creates it first and then finds no
  // value to remove.
  EXPECT_TRUE(RegistryKeyExists(reg::kCurrentUser, u"Software\\QbxNew"));
  // No hive or no sub-key: nothing is touched.
  EXPECT_FALSE(WriteRegistryString(nullptr, kKey, u"v", u"x", 1, reg::kAllAccess));
  EXPECT_FALSE(WriteRegistryString(reg::kCurrentUser, u"", u"v", u"x", 1, reg::kAllAccess));
  EXPECT_FALSE(RegistryValueExists(reg::kCurrentUser, u"", u"v"));
}

TEST(RegistryAccess, StringLimitsAndOtherTypes) {
  // The longest text that can be read back is 1023 units; with its terminator it takes 1024.
  // Writing has no such limit here, so both writes succeed.
  std::u16string t1023(1023, u'a'), t1024(1024, u'b');
  EXPECT_TRUE(WriteRegistryString(reg::kCurrentUser, kKey, u"fits", t1023, 1, reg::kAllAccess));
  EXPECT_TRUE(WriteRegistryString(reg::kCurrentUser, kKey, u"long", t1024, 1, reg::kAllAccess));
  EXPECT_EQ(ReadRegistryString(reg::kCurrentUser, kKey, u"fits", u"d"), t1023);
  EXPECT_EQ(ReadRegistryString(reg::kCurrentUser, kKey, u"long", u"d"), u"d");
  EXPECT_TRUE(RegistryValueExists(reg::kCurrentUser, kKey, u"fits"));
  // The value is stored, yet reported as missing because it is too long to read. A false answer
  // therefore does not prove that the value is absent.
  EXPECT_FALSE(RegistryValueExists(reg::kCurrentUser, kKey, u"long"));
  // A REG_DWORD read as text gives its bytes as UTF-16 units, not the default.
  EXPECT_TRUE(WriteRegistryDword(reg::kCurrentUser, kKey, u"n", 0x00420041, 1, false, reg::kAllAccess));
  // 0x00420041 is stored as the bytes 41 00 42 00, which read as the units 0x0041 and 0x0042,
  // "AB".
  EXPECT_EQ(ReadRegistryString(reg::kCurrentUser, kKey, u"n", u"d"), u"AB");
  // A one-character text read as a number gives its character code.
  EXPECT_TRUE(WriteRegistryString(reg::kCurrentUser, kKey, u"c", u"e", 1, reg::kAllAccess));
  // The text is one unit plus its terminator, bytes 65 00 00 00. That is exactly four bytes and
  // reads as 0x65.
  EXPECT_EQ(ReadRegistryDword(reg::kCurrentUser, kKey, u"c", 7), static_cast<uint32_t>(u'e'));
  // Longer than four bytes reads as the default.
  EXPECT_EQ(ReadRegistryDword(reg::kCurrentUser, kKey, u"fits", 7), 7u);
  // Shorter data leaves the upper bytes zero.
  reg::RegKey k;
  ASSERT_EQ(k.Open(reg::kCurrentUser, kKey, reg::kAllAccess), 0u);
  uint8_t two[2] = {0x34, 0x12};
  ASSERT_EQ(reg::SetBinary(k, u"short", two, 2), 0u);
  // The bytes 34 12 fill the low half in little-endian order, giving 0x00001234 instead of the
  // default 7.
  EXPECT_EQ(ReadRegistryDword(reg::kCurrentUser, kKey, u"short", 7), 0x1234u);
}

TEST(RegistryAccess, DwordWriteAndDelete) {
  EXPECT_EQ(ReadRegistryDword(reg::kCurrentUser, kKey, u"n", 9), 9u);
  EXPECT_TRUE(WriteRegistryDword(reg::kCurrentUser, kKey, u"n", 0xFFFFFFFFu, 1, false, reg::kAllAccess));
  // All bits set is an ordinary value and not a marker for a missing one.
  EXPECT_EQ(ReadRegistryDword(reg::kCurrentUser, kKey, u"n", 9), 0xFFFFFFFFu);
  // With true the call deletes, and the number passed is not stored: the next read gives the
  // default 9, not 0.
  EXPECT_TRUE(WriteRegistryDword(reg::kCurrentUser, kKey, u"n", 0, 1, true, reg::kAllAccess));
  EXPECT_EQ(ReadRegistryDword(reg::kCurrentUser, kKey, u"n", 9), 9u);
  // Deleting a value that is not there still succeeds.
  EXPECT_TRUE(WriteRegistryDword(reg::kCurrentUser, kKey, u"n", 0, 1, true, reg::kAllAccess));
  // An empty name is refused here, whereas WriteRegistryString takes it as the key's default
  // value.
  EXPECT_FALSE(WriteRegistryDword(reg::kCurrentUser, kKey, u"", 1, 1, false, reg::kAllAccess));
  EXPECT_FALSE(WriteRegistryDword(nullptr, kKey, u"n", 1, 1, false, reg::kAllAccess));
}

TEST(RegistryAccess, ExpandStringAndAnsiWriter) {
  EXPECT_TRUE(WriteRegistryExpandString(reg::kCurrentUser, kKey, u"p", u"%LOCALAPPDATA%\\x", reg::kAllAccess));
  uint32_t type = 0;
  reg::RegKey k;
  ASSERT_EQ(k.Open(reg::kCurrentUser, kKey), 0u);
  std::u16string text;
  // Read through the plain registry layer, because the test needs the stored type and the raw
  // text.
  ASSERT_EQ(reg::GetString(k, u"p", &text, &type), 0u);
  EXPECT_EQ(type, reg::kTypeExpandSz);
  EXPECT_EQ(text, u"%LOCALAPPDATA%\\x");  // stored unexpanded
  EXPECT_TRUE(WriteRegistryExpandString(reg::kCurrentUser, kKey, u"p", u"", reg::kAllAccess));
  // Repeating the delete still succeeds, as with the number writer; WriteRegistryString reports
  // failure for a missing value.
  EXPECT_TRUE(WriteRegistryExpandString(reg::kCurrentUser, kKey, u"p", u"", reg::kAllAccess));
  EXPECT_FALSE(RegistryValueExists(reg::kCurrentUser, kKey, u"p"));
  // This writer takes no persistence flag; the key it created is persistent.
  EXPECT_FALSE(KeyIsVolatile(reg::kCurrentUser, kKey));

  // Key, name and text are all narrow here, and the text is decoded as UTF-8.
  EXPECT_TRUE(WriteRegistryStringA(reg::kCurrentUser, "Software\\QbxAnsi", "name", "\xEB\x82\xB4", 1, reg::kAllAccess));
  EXPECT_EQ(ReadRegistryString(reg::kCurrentUser, u"Software\\QbxAnsi", u"name", u""), u"\uB0B4");
}

TEST(RegistryAccess, PersistenceFlagOnlyForCreatedKeys) {
  EXPECT_TRUE(WriteRegistryStringAllAccess(reg::kCurrentUser, u"Software\\QbxVolatile", u"v", u"x"));
  // The all-access writer takes no flag either, but a key it has to create is volatile and so does
  // not outlive the loaded hive.
  EXPECT_TRUE(KeyIsVolatile(reg::kCurrentUser, u"Software\\QbxVolatile"));
  // An existing key keeps its kind.
  EXPECT_TRUE(WriteRegistryString(reg::kCurrentUser, kKey, u"a", u"1", 1, reg::kAllAccess));
  // The same writer on a key that already exists as persistent adds the value and leaves the key's
  // kind alone.
  EXPECT_TRUE(WriteRegistryStringAllAccess(reg::kCurrentUser, kKey, u"b", u"2"));
  EXPECT_FALSE(KeyIsVolatile(reg::kCurrentUser, kKey));
}

TEST(RegistryAccess, KeyTestsAndAccess) {
  EXPECT_FALSE(RegistryKeyExists(reg::kCurrentUser, kKey));
  EXPECT_TRUE(WriteRegistryString(reg::kCurrentUser, kKey, u"v", u"x", 1, reg::kAllAccess));
  EXPECT_TRUE(RegistryKeyExists(reg::kCurrentUser, kKey));
  EXPECT_TRUE(RegistryKeyExists(reg::kCurrentUser, u"software\\qbxtest"));
  // A write through read access fails.
  EXPECT_FALSE(WriteRegistryString(reg::kCurrentUser, kKey, u"v", u"y", 1, reg::kRead));
  // The refused write has left the old value in place.
  EXPECT_EQ(ReadRegistryString(reg::kCurrentUser, kKey, u"v", u""), u"x");
}

TEST(RegistryAccess, DeleteTree) {
  // One write creates the missing parents as well. The three writes give branches of different
  // depth, so the delete has to work down through nested keys and siblings.
  EXPECT_TRUE(WriteRegistryString(reg::kCurrentUser, u"Software\\QbxTree\\A\\B\\C", u"v", u"x", 1, reg::kAllAccess));
  EXPECT_TRUE(WriteRegistryString(reg::kCurrentUser, u"Software\\QbxTree\\A\\B2", u"v", u"x", 1, reg::kAllAccess));
  EXPECT_TRUE(WriteRegistryString(reg::kCurrentUser, u"Software\\QbxTree\\Z", u"v", u"x", 1, reg::kAllAccess));
  EXPECT_EQ(DeleteRegistryTree(reg::kCurrentUser, u"Software\\QbxTree", reg::kAllAccess), 0u);
  EXPECT_FALSE(RegistryKeyExists(reg::kCurrentUser, u"Software\\QbxTree"));
  EXPECT_TRUE(RegistryKeyExists(reg::kCurrentUser, u"Software"));
  // Deleting a tree that is already gone is reported as an error, so callers that do not mind must
  // accept this code.
  EXPECT_EQ(DeleteRegistryTree(reg::kCurrentUser, u"Software\\QbxTree", reg::kAllAccess), plat::err::kFileNotFound);
  // An empty path would mean the hive itself, so it is refused rather than emptied.
  EXPECT_EQ(DeleteRegistryTree(reg::kCurrentUser, u"", reg::kAllAccess), plat::err::kBadKey);
}

TEST(RegistryAccess, ListValueNames) {
  // The old entry shows that the list is cleared even when the key does not exist.
  std::vector<std::u16string> names = {u"stale"};
  ListRegistryValueNames(reg::kCurrentUser, kKey, names);
  EXPECT_TRUE(names.empty());
  for (const char16_t* n : {u"zeta", u"Alpha", u"mid"})
    EXPECT_TRUE(WriteRegistryString(reg::kCurrentUser, kKey, n, u"x", 1, reg::kAllAccess));
  ListRegistryValueNames(reg::kCurrentUser, kKey, names);
  // The names come in the order they were written, not sorted.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"zeta", u"Alpha", u"mid"}));
  // A name of 1024 units or more ends the listing there.
  EXPECT_TRUE(WriteRegistryString(reg::kCurrentUser, kKey, std::u16string(1024, u'n'), u"x", 1, reg::kAllAccess));
  EXPECT_TRUE(WriteRegistryString(reg::kCurrentUser, kKey, u"after", u"x", 1, reg::kAllAccess));
  ListRegistryValueNames(reg::kCurrentUser, kKey, names);
  // "after" was written behind the overlong name, so the listing stops before reaching it and
  // holds 3 of the 5 names.
  EXPECT_EQ(names.size(), 3u);
}
