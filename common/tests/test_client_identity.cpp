// Client identity: the stored client id, user agent, product names, the
// machine description from SMBIOS (bounded writes and walks), MAC address,
// GUID texts and the small helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "ClientIdentity.h"
#include "OsInfo.h"
#include "PlistConfig.h"
#include "RegistryAccess.h"
#include "UserValues.h"
#include "plat/errors.h"
#include "plat/registry.h"
#include "plat/settings.h"
#include "testing/machine_fixture.h"

namespace {

// One SMBIOS structure: type, formatted bytes after the 4-byte header, and
// its strings.
struct Structure {
  // The helpers below use 1 for the system, 2 for the baseboard and 3 for the chassis; 127 ends
  // the table.
  uint8_t type;
  // Index 0 is offset 4 of the structure. A byte that names a string holds its number counted from
  // 1, and 0 names none.
  std::vector<uint8_t> formatted;  // from offset 4
  std::vector<std::string> strings;
};

// Lays the structures end to end as firmware does: header, formatted bytes, then the strings.
// Without the end marker the data just stops after the last structure, which the truncation test
// needs.
std::vector<uint8_t> Table(const std::vector<Structure>& structures, bool endMarker = true) {
  std::vector<uint8_t> t;
  uint16_t handle = 0;
  auto add = [&](const Structure& s) {
    t.push_back(s.type);
    // The length covers the header and the formatted bytes but not the strings, so four formatted
    // bytes give 8. It is one byte wide, which limits `formatted` to 251 bytes.
    t.push_back(static_cast<uint8_t>(4 + s.formatted.size()));
    t.push_back(static_cast<uint8_t>(handle));
    // The handle advances only here, after its low byte has been written, so both bytes belong to
    // the same number.
    t.push_back(static_cast<uint8_t>(handle++ >> 8));
    t.insert(t.end(), s.formatted.begin(), s.formatted.end());
    // A structure without strings still ends in two zero bytes. Otherwise each string brings its
    // own zero and one more closes the set.
    if (s.strings.empty()) {
      t.push_back(0);
      t.push_back(0);
    } else {
      for (const auto& str : s.strings) {
        t.insert(t.end(), str.begin(), str.end());
        t.push_back(0);
      }
      t.push_back(0);
    }
  };
  for (const auto& s : structures) add(s);
  if (endMarker) add({127, {}, {}});
  return t;
}

// The registry value: four version bytes, the table length, the table.
std::vector<uint8_t> Raw(const std::vector<uint8_t>& table) {
  std::vector<uint8_t> raw = {0, 3, 4, 0};
  uint32_t n = static_cast<uint32_t>(table.size());
  // Lowest byte first, at offsets 4 to 7: a table of 300 bytes gives 2C 01 00 00.
  for (int i = 0; i < 4; ++i) raw.push_back(static_cast<uint8_t>(n >> (8 * i)));
  raw.insert(raw.end(), table.begin(), table.end());
  return raw;
}

// The three numbers select which strings serve as maker, product and version, at offsets 4 to 6.
// The fixed 4 behind them points at a fourth string, such as a serial number, which must not show
// up in the description.
Structure System(std::vector<std::string> strings, uint8_t m = 1, uint8_t p = 2, uint8_t v = 3) {
  return {1, {m, p, v, 4}, std::move(strings)};
}
Structure Board(std::vector<std::string> strings) { return {2, {1, 2, 3, 0}, std::move(strings)}; }
// The kind sits at offset 5. The maker string is there to show that a chassis adds only its word,
// not its strings.
Structure Chassis(uint8_t kind) { return {3, {1, kind, 0, 0}, {"Maker"}}; }

// Describes into a buffer of `size` bytes followed by a guard area that must
// stay untouched.
std::string Describe(const std::vector<uint8_t>& raw, size_t size) {
  // The 64 bytes behind the buffer are filled with 0x7F, so a write past `size` changes one of
  // them. The part in front is zeroed because the function under test appends to the text already
  // there.
  std::vector<char> buffer(size + 64, '\x7F');
  std::fill(buffer.begin(), buffer.begin() + size, '\0');
  AppendMachineTypeFromSmbios(raw.data(), raw.size(), buffer.data(), size);
  for (size_t i = size; i < buffer.size(); ++i) EXPECT_EQ('\x7F', buffer[i]) << "written past the buffer at " << i;
  // The search for the end is held to `size`, so a missing terminator cannot carry the read into
  // the guard area.
  return size ? std::string(buffer.data(), strnlen(buffer.data(), size)) : std::string();
}

// Returns void because the ASSERT macros need it. The registry type is a parameter so that a test
// can store a value of the wrong kind.
void WriteSmbiosValue(const void* data, uint32_t size, uint32_t type) {
  plat::reg::RegKey key;
  ASSERT_EQ(0u, key.Create(plat::reg::kLocalMachine, u"SYSTEM\\CurrentControlSet\\Services\\mssmbios\\Data"));
  ASSERT_EQ(0u, plat::reg::SetValue(key, u"SMBiosData", type, data, size));
}

}  // namespace

TEST(ClientIdentity, MachineDescriptionFromSmbios) {
  // Words follow the table order; strings not named by offsets 4-6 are left out.
  auto raw = Raw(Table({System({"LENOVO", "20XW", "ThinkPad X1", "SERIAL-1"}), Chassis(10)}));
  EXPECT_EQ("LENOVO 20XW ThinkPad X1 (Notebook) ", Describe(raw, 128));

  // A placeholder maker hands over to the baseboard.
  raw = Raw(Table({System({"System manufacturer", "System Product Name", "System Version"}),
                   Board({"ASUSTeK COMPUTER INC.", "PRIME B450M-A", "Rev X.0x"}), Chassis(3)}));
  // The placeholder drops all three system strings, not just the maker, and the baseboard's three
  // take their place.
  EXPECT_EQ("ASUSTeK COMPUTER INC. PRIME B450M-A Rev X.0x (Desktop) ", Describe(raw, 128));

  // Without the placeholder the baseboard is not named.
  raw = Raw(Table({System({"Dell Inc.", "XPS 13", ""}, 1, 2, 0), Board({"Dell", "0ABC", "A00"}), Chassis(9)}));
  EXPECT_EQ("Dell Inc. XPS 13 (Laptop) ", Describe(raw, 128));
}

TEST(ClientIdentity, ChassisWords) {
  struct {
    uint8_t byte;
    const char* word;
  } cases[] = {{2, "(Unknown) "}, {3, "(Desktop) "},  {4, "(Low Profile Desktop) "}, {6, "(Mini Tower) "},
               {7, "(Tower) "},   {8, "(Portable) "}, {9, "(Laptop) "},             {10, "(Notebook) "},
               {14, "(Sub Notebook) "}, {0x83, "(Other) "}, {1, "(Other) "},       {5, "(Other) "}};
  // 0x83 is the desktop value 3 with the top bit set, and it gives "(Other)", so the whole byte
  // picks the word.
  for (auto& c : cases) EXPECT_EQ(c.word, Describe(Raw(Table({Chassis(c.byte)})), 128)) << int(c.byte);
  // Once per structure, also without strings.
  EXPECT_EQ("(Tower) (Laptop) ", Describe(Raw(Table({{3, {1, 7, 0, 0}, {}}, Chassis(9)})), 128));
}

TEST(ClientIdentity, WordsThatDoNotFitStillUseTheirRoom) {
  // "ABCDEFGHIJ" (10) fits into 16 (16 > 12) and leaves 5; "XYZ" needs more
  // than 5 and is left out, leaving 1; "Q" does not fit into 1.
  auto raw = Raw(Table({System({"ABCDEFGHIJ", "XYZ", "Q"})}));
  EXPECT_EQ("ABCDEFGHIJ ", Describe(raw, 16));
  // A first word as long as the buffer is left out; the size left drops to
  // nothing instead of wrapping, so no later word is written either.
  raw = Raw(Table({System({std::string(20, 'A'), "B", "C"}), Chassis(3)}));
  EXPECT_EQ("", Describe(raw, 20));
  // No text is compared here: the guard check inside Describe is the test, down to size 0, where
  // nothing at all may be written.
  for (size_t size : {0, 1, 2, 3, 4, 5, 8, 12}) Describe(Raw(Table({System({"Maker", "Model", "V"}), Chassis(9)})), size);
}

TEST(ClientIdentity, HostileTablesStayInBounds) {
  // Lengths that claim more than there is, structures and strings cut off.
  std::vector<uint8_t> table = Table({System({"Maker", "Model", "Version"}), Chassis(3)}, false);
  // Cuts the table after each possible byte, from nothing to all of it. With the stated length
  // raised to 65535, only the real size of the data can stop the walk.
  for (size_t cut = 0; cut <= table.size(); ++cut) {
    std::vector<uint8_t> part(table.begin(), table.begin() + cut);
    std::vector<uint8_t> raw = Raw(part);
    raw[4] = 0xFF;  // the stated length runs past the data
    raw[5] = 0xFF;
    Describe(raw, 128);
  }
  // The structure claims 255 bytes where the table holds 7.
  std::vector<uint8_t> bad = Raw({1, 0xFF, 0, 0, 1, 2, 3});  // formatted length past the end
  EXPECT_EQ("", Describe(bad, 128));
  // The formatted part is complete at 8 bytes, but "abc" runs to the end of the data without a
  // zero, so no word may be taken from it.
  bad = Raw({1, 8, 0, 0, 1, 2, 3, 0, 'a', 'b', 'c'});  // unterminated strings
  EXPECT_EQ("", Describe(bad, 128));
  EXPECT_EQ("", Describe({1, 2, 3}, 128));  // shorter than the header

  // The fixed seed repeats the same inputs on each run, so a failing round can be reproduced.
  std::mt19937 random(1234);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> raw(8 + random() % 96);
    // About a quarter of the bytes are drawn from 0 to 7, so that plausible types, string numbers
    // and terminators turn up often enough to lead the walk past the first checks.
    for (auto& b : raw) b = static_cast<uint8_t>(random() % 4 == 0 ? random() % 8 : random());
    Describe(raw, 1 + random() % 40);
  }
}

TEST(ClientIdentity, MachineTypeTextFromTheRegistry) {
  plat::reg::RegKey key;
  auto raw = Raw(Table({System({"Maker", "Model", "1.0"}), Chassis(3)}));
  WriteSmbiosValue(raw.data(), static_cast<uint32_t>(raw.size()), plat::reg::kTypeBinary);
  char buffer[128] = {};
  EXPECT_TRUE(GetMachineTypeText(buffer, sizeof(buffer)));
  EXPECT_STREQ("Maker Model 1.0 (Desktop) ", buffer);
  EXPECT_EQ(0u, plat::LastError());

  char text[128] = {};
  // Four bytes are one UTF-16 character and its terminator. The value exists but is not binary:
  // the call still returns true, leaves the text empty and reports the problem through the last
  // error. True therefore does not mean that a description was written.
  WriteSmbiosValue(u"x", 4, plat::reg::kTypeSz);
  EXPECT_TRUE(GetMachineTypeText(text, sizeof(text)));
  EXPECT_STREQ("", text);
  EXPECT_EQ(plat::err::kBadKey, plat::LastError());

  // With the key gone the result is false, which sets a missing value apart from one of the wrong
  // type.
  ASSERT_EQ(0u, DeleteRegistryTree(plat::reg::kLocalMachine, u"SYSTEM\\CurrentControlSet\\Services\\mssmbios"));
  EXPECT_FALSE(GetMachineTypeText(text, sizeof(text)));
  EXPECT_EQ(plat::err::kFileNotFound, plat::LastError());
}

TEST(ClientIdentity, MacAddressOfTheActiveAdapter) {
  auto file = plat::testing::CurrentTestMachineRoot() / "adapters.txt";
  std::ofstream(file) << "lo|24||127.0.0.1/255.0.0.0|\n"
                         "tun0|6|aa:bb:cc:dd:ee:ff:00:11|10.0.0.2|10.0.0.1\n"
                         "wlan0|71|02:00:00:00:00:01|192.168.1.5|\n"
                         "eth1|6|02:00:00:00:00:02|0.0.0.0|192.168.1.1\n"
                         "vpn|1|02:00:00:00:00:03|10.1.0.2|10.1.0.1\n"
                         "eth0|6|02:00:00:00:00:0a|192.168.1.7|0.0.0.0,192.168.1.1\n"
                         "wlan1|71|02:00:00:00:00:0b|192.168.2.7|192.168.2.1\n";
  plat::SetMachineSetting("net.adapters.file", file.string());
  EXPECT_EQ("02-00-00-00-00-0A", GetMacAddressText());
  // Opening the file again empties it first. The lone adapter left has no gateway, and the empty
  // result also shows that the earlier answer was not kept.
  std::ofstream(file) << "wlan0|71|02:00:00:00:00:01|192.168.1.5|\n";
  EXPECT_EQ("", GetMacAddressText());
}

TEST(ClientIdentity, ClientIdIsMadeOnceAndKept) {
  // The id is stored in the user's plist, so without a path for that file the rest of the test
  // would mean nothing.
  ASSERT_FALSE(GetUserPlistPath().empty());
  std::string id = GetClientId();
  ASSERT_EQ(32u, id.size());
  for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id;
  EXPECT_EQ(id, GetClientId());
  std::u16string stored = ReadUserPlistValue(u"Common", u"ClientId", u"");
  EXPECT_EQ(id, std::string(stored.begin(), stored.end()));
  // A stored value is returned as it is, without a check that it has 32 hex digits.
  ASSERT_TRUE(WriteUserPlistValue(u"Common", u"ClientId", u"hand-edited"));
  EXPECT_EQ("hand-edited", GetClientId());
}

TEST(ClientIdentity, UserAgentAndProductNames) {
  // No main program version can be read here: the version part is empty.
  EXPECT_EQ("TevrinOlbrixDrive-OLBRIX/ (Windows 10 (10.0))", BuildUserAgent("TevrinOlbrixDrive-OLBRIX/"));
  EXPECT_EQ("Harnwick_Drive_TevrinOlbrix/ (Windows 10 (10.0))", GetDefaultUserAgent());
  EXPECT_EQ(u"TEVRIN OLBRIX Drive", GetProductDisplayName());
  EXPECT_EQ(u"\\TEVRIN OLBRIX Drive", GetProductDisplayNameWithBackslash());

  EXPECT_EQ(u"", GetProductFolderName());  // no current account
  EXPECT_EQ(u"", GetProductFolderNameWithBackslash());
  // Makes acc1 the current account; the folder name follows that account's version flag, and stays
  // empty while there is none.
  ASSERT_TRUE(WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", u"acc1", 1,
                                  plat::reg::kAllAccess));
  ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, GetAccountKeyPath(u"acc1"), u"SyncOff", 0, 1, false,
                                 plat::reg::kAllAccess));
  // Indexed by the flag itself. Slot 0 only fills the place, since the loop starts at 1, and flag
  // 4 stands for a value without a name.
  const char16_t* names[] = {u"", u"OlbrixDrive", u"TEVRIN OLBRIX Drive", u"KASTELO OLBRIX Drive", u""};
  for (uint32_t flag : {1u, 2u, 3u, 4u}) {
    SetPersonalSyncPathVersionFlag(u"acc1", flag);
    EXPECT_EQ(names[flag], GetProductFolderName()) << flag;
  }
  // The loop ended on flag 4, which has no name, so a named one is set again before the backslash
  // form is checked.
  SetPersonalSyncPathVersionFlag(u"acc1", 3);
  EXPECT_EQ(u"\\KASTELO OLBRIX Drive", GetProductFolderNameWithBackslash());
}

TEST(ClientIdentity, SmallHelpers) {
  // The rows fix the limits of the trimming: blanks inside a text count, two blanks differ from
  // one, so an all-blank text is not reduced to nothing, and a carriage return in front is kept
  // although a line feed or vertical tab at the end is removed.
  struct {
    const char* a;
    const char* b;
    bool equal;
  } texts[] = {{"ko_KR", "KO_kr", true},   {" \tko_KR\n", "ko_kr", true}, {"ko_KR ", "ko_KR\v", true},
               {"ko_KR", "ko_KRx", false}, {"ko KR", "ko_KR", false},     {"  ", "  ", true},
               {"  ", " ", false},         {"", "", true},                {"\r ko_KR", "ko_KR", false}};
  for (auto& t : texts) EXPECT_EQ(t.equal, EqualsNoCaseTrimmed(t.a, t.b)) << '"' << t.a << "\" \"" << t.b << '"';

  for (uint32_t port : {443u, 10443u}) EXPECT_TRUE(IsHttpsPort(port));
  for (uint32_t port : {80u, 8443u, 10442u, 0u}) EXPECT_FALSE(IsHttpsPort(port));

  std::u16string braced = NewGuidString();
  // 36 characters of GUID text and the two braces.
  ASSERT_EQ(38u, braced.size());
  EXPECT_EQ(u'{', braced.front());
  EXPECT_EQ(u'}', braced.back());
  std::u16string bare = NewGuidText();
  EXPECT_EQ(36u, bare.size());
  EXPECT_EQ(4, std::count(bare.begin(), bare.end(), u'-'));
  EXPECT_NE(bare, NewGuidText());

  EXPECT_EQ("0A0BFF00", BytesToHexUpper({0x0A, 0x0B, 0xFF, 0x00}));
  // Each character gives one byte, its low half combined with the mask. U+0141 becomes 0x41 and
  // its high byte 0x01 is lost, so such text cannot be restored.
  auto scrambled = ScrambleStringToBytes(u"a\u0141");
  ASSERT_EQ(2u, scrambled.size());
  EXPECT_EQ(uint8_t('a' ^ kScrambleMask), scrambled[0]);
  EXPECT_EQ(uint8_t(0x41 ^ kScrambleMask), scrambled[1]);

  EXPECT_EQ(u"Access is denied.\r\n", SystemErrorText(5));
  EXPECT_EQ(u"Unknown exception", SystemErrorText(0xDEAD));

  char host[256];
  ASSERT_EQ(0, GetHostName(host, sizeof(host)));
  EXPECT_GT(std::strlen(host), 0u);
  // One byte has room for the terminator alone, so the name cannot fit and the call must report
  // failure.
  char tiny[1];
  EXPECT_NE(0, GetHostName(tiny, 1));

  EXPECT_EQ(u"", GetConfiguredHostUrl(true));
  SetConfiguredHost(u"corp.example.com");
  EXPECT_EQ(u"https://corp.example.com/", GetConfiguredHostUrl(true));
  EXPECT_EQ(u"corp.example.com", GetConfiguredHostUrl(false));

  EXPECT_FALSE(IsOneDriveSetupRegistered());
  plat::reg::RegKey key;
  // The key's presence is enough; no value is written under it.
  ASSERT_EQ(0u, key.Create(plat::reg::kCurrentUser,
                           u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OneDriveSetup.exe"));
  EXPECT_TRUE(IsOneDriveSetupRegistered());
}

TEST(ClientIdentity, HelpGuideFollowsTheLanguage) {
  plat::reg::RegKey key;
  ASSERT_EQ(0u, key.Create(plat::reg::kCurrentUser, u"Control Panel\\Desktop"));
  struct {
    const char16_t* locale;
    const char16_t* homePath;
    const char16_t* syncPath;
  } cases[] = {{u"ko-KR", u"/ko", u"/ko/use-guides/drive/explorer/sync/"},
               {u"ja-JP", u"/jp/", u"/jp/drive/drive-guide/explorer/sync/"},
               {u"zh-CN", u"/en", u"/en/use-guides/drive/explorer/sync/"}};
  for (auto& c : cases) {
    // The language is read again on each call, so one test can step through several. Chinese has
    // no guide path of its own here and gets the English one.
    ASSERT_EQ(0u, plat::reg::SetMultiString(key, u"PreferredUILanguages", {c.locale}));
    std::u16string home = GetHelpGuideUrl(true), sync = GetHelpGuideUrl(false);
    EXPECT_EQ(0u, home.find(u"https://"));
    EXPECT_TRUE(home.ends_with(c.homePath)) << std::string(home.begin(), home.end());
    EXPECT_TRUE(sync.ends_with(c.syncPath));
    // Removes each path and compares what is left, so both links must share one host without the
    // test naming it.
    EXPECT_EQ(home.substr(0, home.size() - std::u16string(c.homePath).size()),
              sync.substr(0, sync.size() - std::u16string(c.syncPath).size()));
  }
}
