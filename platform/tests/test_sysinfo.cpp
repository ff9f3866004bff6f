/*
 * Checks what the platform layer reports about the user, the OS version, the UI language, the
 * hardware, the firmware table, the network and new GUIDs. Most tests read a value first from its
 * default or from the host, then call SetMachineSetting and read it again, so they depend on
 * getters that look at the settings on each call. Files that a test needs go under the current
 * test machine root, and the SMBIOS tests feed the walker a small hand-built table. The SID and
 * GUID tests also start other processes or fork, because their results must hold across process
 * borders.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/module.h"
#include "plat/process.h"
#include "plat/settings.h"
#include "plat/sysinfo.h"
#include "plat/utf.h"
#include "testing/machine_fixture.h"
#include "testing/text_match.h"

namespace fs = std::filesystem;
using namespace plat;

namespace {

// Sets locale variables for one test and restores them.
class LocaleEnv {
 public:
  // Each old value is copied into a string before the variable is unset, because the pointer from
  // getenv need not stay valid afterwards. An empty optional records "was not set", which is
  // different from "was set to an empty string".
  LocaleEnv() {
    for (const char* v : kVars) {
      const char* s = std::getenv(v);
      saved_.push_back(s ? std::optional<std::string>(s) : std::nullopt);
      ::unsetenv(v);
    }
  }
  // Relies on saved_ having the same order as kVars. A variable that was unset before is unset
  // again instead of being left with an empty value.
  ~LocaleEnv() {
    for (size_t i = 0; i < 3; ++i) {
      if (saved_[i])
        ::setenv(kVars[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(kVars[i]);
    }
  }

 private:
  static constexpr const char* kVars[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> saved_;
};

// Creates the missing parent directories first, since ofstream does not. The stream is a
// temporary, so it is flushed and closed at the end of the statement and a reader can open the
// file straight away. Binary mode keeps the table's bytes unchanged.
void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A small table: type 1 with three strings, type 3 without strings, end.
std::vector<uint8_t> SampleTable() {
  // The second byte is the length of the formatted part, here 8, and the handle is 0x10. Byte 5
  // holds 2, which the walker test resolves to the second string, "Model X".
  std::vector<uint8_t> t = {1, 8, 0x10, 0, 1, 2, 3, 0};
  for (const char* s : {"Maker", "Model X", "1.2"}) {
    t.insert(t.end(), s, s + std::strlen(s));
    t.push_back(0);
  }
  // Each string has its own zero; this extra one closes the whole string list.
  t.push_back(0);
  // Six formatted bytes, then two zeros that stand for an empty string list. The 0x83 at byte 5 is
  // the chassis type that the facts test expects back unchanged.
  std::vector<uint8_t> t3 = {3, 6, 0x11, 0, 0, 0x83, 0, 0};
  t.insert(t.end(), t3.begin(), t3.end());
  // The end marker is a structure like the others, with four formatted bytes and an empty string
  // list, so the walker counts it too. The whole table comes to 27 + 8 + 6 = 41 bytes.
  std::vector<uint8_t> end = {127, 4, 0x12, 0, 0, 0};
  t.insert(t.end(), end.begin(), end.end());
  return t;
}

}  // namespace

// Each setting takes effect on the next call. The computer name is derived from host.name until
// computer.name is set, which then wins over the derived one.
TEST(UserFacts, NamesAndOverrides) {
  EXPECT_FALSE(UserName().empty());
  SetMachineSetting("user.name", "Alice");
  EXPECT_EQ(UserName(), u"Alice");
  SetMachineSetting("host.name", "workstation-with-a-long-name.example.com");
  EXPECT_EQ(HostName(), "workstation-with-a-long-name.example.com");
  EXPECT_EQ(ComputerName(), u"WORKSTATION-WIT");  // first label, 15 characters, upper case
  SetMachineSetting("computer.name", "DESKTOP-1");
  EXPECT_EQ(ComputerName(), u"DESKTOP-1");
  // With no setting the user counts as elevated; the value "0" turns that off.
  EXPECT_TRUE(IsElevated());
  SetMachineSetting("user.elevated", "0");
  EXPECT_FALSE(IsElevated());
}

TEST(UserFacts, SidIsStablePerMachineRootAndSharedWithChildren) {
  std::u16string sid = UserSidText();
  // The three middle numbers belong to the machine root, while the last one is the user id of this
  // process.
  const std::string form = "S-1-5-21-[0-9]+-[0-9]+-[0-9]+-" + std::to_string(::getuid());
  EXPECT_TRUE(plat::testing::FullMatch(Utf16To8(sid), form)) << Utf16To8(sid);
  EXPECT_EQ(UserSidText(), sid);
  std::u16string round;
  // The binary SID and the text must describe the same value.
  ASSERT_TRUE(SidToText(UserSid(), &round));
  EXPECT_EQ(round, sid);
  // Another process of the same machine root gets the same SID.
  fs::path out = plat::testing::CurrentTestMachineRoot() / "sid.txt";
  // The helper program is found relative to the test executable: up one directory from the one
  // that holds it, then into test-helpers.
  std::string helper =
      (fs::path(MainExecutableHostPath()).parent_path().parent_path() / "test-helpers" / "plat_helper_proc_child")
          .string();
  std::string cmd = helper + " sid > " + out.string();
  // std::system returns only after the shell has ended, so sid.txt is complete when it is read
  // below.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, Utf16To8(sid));
  // A fresh machine root makes its own numbers.
  fs::path other = plat::testing::MakeTempDir("sid");
  // The current root is remembered so that it can be put back before the temporary directory is
  // removed.
  fs::path mine = MachineRoot();
  SetMachineRoot(other);
  std::u16string other_sid = UserSidText();
  SetMachineRoot(mine);
  fs::remove_all(other);
  EXPECT_NE(other_sid, sid);
  // Back on the first root the first SID returns, so the value follows the root in force and is
  // not fixed once per process.
  EXPECT_EQ(UserSidText(), sid);
}

// Six children are started without waiting in between, so they may all find the SID missing at the
// same moment. Whatever the order, they must end up with one common value.
TEST(UserFacts, ProcessesStartingTogetherAgreeOnTheSid) {
  // Nothing has made the SID of this fresh machine root yet.
  ASSERT_TRUE(MachineSetting("machine.sid").empty());
  std::string helper =
      (fs::path(MainExecutableHostPath()).parent_path().parent_path() / "test-helpers" / "plat_helper_proc_child")
          .string();
  fs::path dir = plat::testing::CurrentTestMachineRoot();
  std::vector<Process> children(6);
  for (size_t i = 0; i < children.size(); ++i) {
    ProcessStartInfo info;
    // Here the helper gets the output path as an argument, one file per child (sid0 to sid5),
    // where the test above redirects its output through a shell.
    info.command_line = Utf8To16(helper + " sid " + (dir / ("sid" + std::to_string(i))).string());
    ASSERT_TRUE(Process::Start(info, &children[i]));
  }
  // All children must have ended before the parent asks for the SID. Otherwise the parent could be
  // the one to create it, and the files might not be complete.
  for (auto& c : children) ASSERT_EQ(c.Wait(10000), kWaitObject0);
  std::u16string sid = UserSidText();
  for (size_t i = 0; i < children.size(); ++i) {
    std::ifstream in(dir / ("sid" + std::to_string(i)));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, Utf16To8(sid)) << i;
  }
}

// A binary SID holds a revision, a count of sub-authorities, a six-byte authority with the high
// byte first, and then four bytes for each sub-authority with the low byte first.
TEST(UserFacts, SidTextOfBinarySids) {
  std::u16string t;
  const uint8_t system_sid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  ASSERT_TRUE(SidToText(system_sid, &t));
  EXPECT_EQ(t, u"S-1-5-18");
  // An authority that does not fit in 32 bits is written as twelve hex digits instead of decimal.
  // The count is 0, so nothing follows it.
  const uint8_t big_auth[] = {1, 0, 0x01, 0, 0, 0, 0, 0};
  ASSERT_TRUE(SidToText(big_auth, &t));
  EXPECT_EQ(t, u"S-1-0x010000000000");
  // The count says two sub-authorities, which needs 8 + 2 * 4 = 16 bytes, but only 12 are there.
  const uint8_t truncated[] = {1, 2, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0};
  EXPECT_FALSE(SidToText(truncated, &t));
  EXPECT_EQ(LastError(), err::kInvalidParameter);
}

TEST(OsFacts, DefaultsAndSettings) {
  OsVersionFacts f = GetOsVersionFacts();
  EXPECT_TRUE(f.available);
  EXPECT_EQ(f.major, 10u);
  EXPECT_EQ(f.build, 19045u);
  EXPECT_EQ(f.display_version, u"22H2");
  EXPECT_EQ(f.product_name, u"Windows 10 Pro");
  SetMachineSetting("os.build", "22000");
  SetMachineSetting("os.product_type", "3");
  SetMachineSetting("os.display_version", "21H2");
  // The facts are a copy taken at the time of the call, so they must be fetched again after the
  // settings change.
  f = GetOsVersionFacts();
  EXPECT_EQ(f.build, 22000u);
  EXPECT_EQ(f.product_type, 3);
  EXPECT_EQ(f.display_version, u"21H2");
  // The record starts zeroed, so the size checked below was written by the call itself.
  OsVersionRecord r{};
  ASSERT_TRUE(FillOsVersionRecord(&r));
  EXPECT_EQ(r.size, 284u);
  EXPECT_EQ(r.build, 22000u);
  // The value "missing" makes the version unavailable: the facts say so and filling the record
  // fails.
  SetMachineSetting("os.version", "missing");
  EXPECT_FALSE(GetOsVersionFacts().available);
  EXPECT_FALSE(FillOsVersionRecord(&r));
}

TEST(Language, UiLanguageFromTheLocale) {
  // Must come before the first setenv: it clears all three variables, so that only the ones set
  // below count, and restores them when the test ends.
  LocaleEnv env;
  // The region matters for Chinese, where CN, TW and HK each have their own id. A language alone
  // ("ko") is enough for Korean, and German falls back to 1033, the id of English.
  struct Case {
    const char* lang;
    uint16_t id;
  } cases[] = {
      {"ko_KR.UTF-8", 1042}, {"ja_JP.UTF-8", 1041}, {"zh_CN.UTF-8", 2052}, {"zh_TW.UTF-8", 1028},
      {"zh_HK.UTF-8", 3076}, {"en_US.UTF-8", 1033}, {"de_DE.UTF-8", 1033}, {"C", 1033},
      {"ko", 1042},
  };
  for (const auto& c : cases) {
    ::setenv("LANG", c.lang, 1);
    EXPECT_EQ(UiLanguageId(), c.id) << c.lang;
  }
  // LC_MESSAGES before LANG, LC_ALL before both.
  ::setenv("LANG", "en_US.UTF-8", 1);
  ::setenv("LC_MESSAGES", "ja_JP.UTF-8", 1);
  EXPECT_EQ(UiLanguageId(), 1041);
  ::setenv("LC_ALL", "ko_KR.UTF-8", 1);
  EXPECT_EQ(UiLanguageId(), 1042);
  EXPECT_EQ(UserLocaleName(), u"ko-KR");
  // The setting wins over the environment: LC_ALL still names Korean here.
  SetMachineSetting("ui.language", "3076");
  EXPECT_EQ(UiLanguageId(), 3076);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LANG");
  // ui.language is still 3076 at this point, so the locale name comes from the environment alone
  // and falls back to en-US.
  EXPECT_EQ(UserLocaleName(), u"en-US");
}

TEST(Hardware, ProcessorsAndMemory) {
  EXPECT_GE(ProcessorCount(), 1u);
  SetMachineSetting("cpu.count", "1");
  EXPECT_EQ(ProcessorCount(), 1u);
  MemoryFacts m;
  ASSERT_TRUE(GetMemoryFacts(&m));
  EXPECT_GT(m.total_physical, 0u);
  // Only relations are checked, because the real amounts depend on the host.
  EXPECT_LE(m.available_physical, m.total_physical);
  EXPECT_LE(m.load_percent, 100u);
}

TEST(Smbios, WalkerReadsStructuresAndStrings) {
  auto t = SampleTable();
  std::vector<std::pair<int, std::vector<std::string>>> seen;
  // The visitor returns true to go on to the next structure, and the walk returns how many
  // structures it visited.
  size_t n = WalkSmbiosTable(t, [&](const SmbiosStructure& s) {
    std::vector<std::string> strs(s.strings.begin(), s.strings.end());
    seen.emplace_back(s.type, strs);
    if (s.type == 1) {
      // String numbers start at 1. Number 0 means "no string", and a number past the last string,
      // such as 9 of 3, also gives an empty text.
      EXPECT_EQ(s.String(s.formatted[5]), "Model X");
      EXPECT_EQ(s.String(0), "");
      EXPECT_EQ(s.String(9), "");
      EXPECT_EQ(s.handle, 0x10);
    }
    return true;
  });
  // The end marker is included in the count. This has to be an ASSERT because the lines below
  // index seen.
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(seen[0].second, (std::vector<std::string>{"Maker", "Model X", "1.2"}));
  EXPECT_EQ(seen[1].first, 3);
  EXPECT_TRUE(seen[1].second.empty());
  EXPECT_EQ(seen[2].first, 127);
}

TEST(Smbios, WalkerStopsAtDamagedStructures) {
  auto t = SampleTable();
  // Every cut of the table ends the walk cleanly before the cut.
  for (size_t cut = 0; cut < t.size(); ++cut) {
    // A separate vector of exactly cut bytes, so that its end is the limit the visitor compares
    // with.
    std::vector<uint8_t> part(t.begin(), t.begin() + static_cast<long>(cut));
    size_t n = WalkSmbiosTable(part, [&](const SmbiosStructure& s) {
      EXPECT_LE(s.formatted.data() + s.formatted.size(), part.data() + part.size());
      return true;
    });
    // How many structures survive depends on the cut, so only the upper bound is checked.
    EXPECT_LE(n, 3u);
  }
  // A formatted length below 4 or past the end is refused.
  std::vector<uint8_t> bad = {1, 2, 0, 0, 0, 0};
  // The second byte is the length: 2 is shorter than the header itself, and the 200 tried next
  // reaches far beyond the six bytes given.
  EXPECT_EQ(WalkSmbiosTable(bad, [](const SmbiosStructure&) { return true; }), 0u);
  bad = {1, 200, 0, 0, 0, 0};
  EXPECT_EQ(WalkSmbiosTable(bad, [](const SmbiosStructure&) { return true; }), 0u);
  // The visitor can stop the walk.
  EXPECT_EQ(WalkSmbiosTable(t, [](const SmbiosStructure&) { return false; }), 1u);
}

// Adds the sources from weakest to strongest and reads the facts after each step: settings, then
// attribute files, then the raw table. Each new source has to win over those already there.
TEST(Smbios, FirmwareTableThenDmiAttributesThenSettings) {
  fs::path sys = plat::testing::CurrentTestMachineRoot() / "sys";
  // Points the lookup at a directory that does not exist yet, so the hardware of the real host
  // cannot influence the result.
  SetMachineSetting("smbios.sysfs_root", sys.string());
  // Nothing on the host: the settings' facts.
  SetMachineSetting("smbios.system_manufacturer", "Set Maker");
  SetMachineSetting("smbios.chassis_type", "9");
  SmbiosFacts f = GetSmbiosFacts();
  EXPECT_EQ(f.system_manufacturer, "Set Maker");
  EXPECT_EQ(f.chassis_type, 9);

  // The kernel's DMI attributes.
  WriteFile(sys / "class/dmi/id/sys_vendor", "Attr Maker\n");
  WriteFile(sys / "class/dmi/id/product_name", "Attr Model\n");
  WriteFile(sys / "class/dmi/id/board_vendor", "Board Co\n");
  WriteFile(sys / "class/dmi/id/chassis_type", "10\n");
  // The files end in a newline, which must not show up in the values, and the chassis type is
  // decimal text.
  f = GetSmbiosFacts();
  EXPECT_EQ(f.system_manufacturer, "Attr Maker");
  EXPECT_EQ(f.system_product, "Attr Model");
  EXPECT_EQ(f.board_manufacturer, "Board Co");
  EXPECT_EQ(f.chassis_type, 10);

  // The firmware's raw table, with the version of its entry point.
  auto t = SampleTable();
  WriteFile(sys / "firmware/dmi/tables/DMI", std::string(t.begin(), t.end()));
  std::string entry = "_SM3_";
  // Built from a list of characters because the first one is zero: appending a string literal
  // would stop there. The 3 and the 4 are the version that must come back in raw[1] and raw[2].
  entry += std::string{'\x00', '\x18', '\x03', '\x04', '\x01'};
  WriteFile(sys / "firmware/dmi/tables/smbios_entry_point", entry);
  std::vector<uint8_t> raw = RawSmbiosData();
  // The raw data is an 8-byte header followed by the table. The header holds the table's length
  // from byte 4 on, low byte first: 41 gives raw[4] = 41 and raw[5] = 0.
  ASSERT_EQ(raw.size(), 8 + t.size());
  EXPECT_EQ(raw[1], 3);
  EXPECT_EQ(raw[2], 4);
  EXPECT_EQ(raw[4] | (raw[5] << 8), static_cast<int>(t.size()));
  f = GetSmbiosFacts();
  EXPECT_EQ(f.system_manufacturer, "Maker");
  EXPECT_EQ(f.system_version, "1.2");
  EXPECT_EQ(f.chassis_type, 0x83);

  // "settings" skips the host.
  SetMachineSetting("smbios.source", "settings");
  EXPECT_EQ(GetSmbiosFacts().system_manufacturer, "Set Maker");
}

TEST(Network, AdaptersFromTheHost) {
  auto adapters = NetworkAdapters();
  bool loopback = false;
  for (const auto& a : adapters) {
    EXPECT_FALSE(a.name.empty());
    // Addresses and masks are parallel lists, matched by index.
    EXPECT_EQ(a.ipv4.size(), a.masks.size());
    if (a.type == kAdapterTypeLoopback) {
      loopback = true;
      EXPECT_TRUE(a.mac.empty());
    }
    if (!a.mac.empty()) {
      EXPECT_EQ(a.mac.size(), 6u) << a.name;
    }
  }
  // Needs a host, or container, that has a loopback interface.
  EXPECT_TRUE(loopback);
  DefaultRoute r;
  // A host without a default route is accepted, and the checks on the route are then skipped.
  if (GetDefaultRoute(&r)) {
    EXPECT_FALSE(r.interface_name.empty());
    // The route's interface is one of the adapters and lists the gateway.
    bool found = false;
    for (const auto& a : adapters)
      if (a.name == r.interface_name && r.gateway != "0.0.0.0")
        found = std::find(a.gateways.begin(), a.gateways.end(), r.gateway) != a.gateways.end();
    EXPECT_TRUE(found || r.gateway == "0.0.0.0");
  }
}

TEST(Network, AdaptersFromATestFile) {
  fs::path file = plat::testing::CurrentTestMachineRoot() / "adapters.txt";
  WriteFile(file,
            "# name|type|mac|addresses|gateways\n"
            "wlan0|71|00:1a:2b:3c:4d:5e|192.168.1.20/255.255.255.0|\n"
            "eth1|6|0a:0b:0c:0d:0e:0f|10.0.0.5/255.0.0.0,10.0.0.6|10.0.0.1\n"
            "lo|24||127.0.0.1/255.0.0.0|\n");
  SetMachineSetting("net.adapters.file", file.string());
  // The file replaces the host's adapters and its order is kept. Empty fields are allowed: wlan0
  // has no gateway and lo has neither a MAC nor a gateway.
  auto a = NetworkAdapters();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].type, kAdapterTypeWifi);
  EXPECT_EQ(MacText(a[0].mac), "00-1A-2B-3C-4D-5E");
  EXPECT_TRUE(a[0].gateways.empty());
  EXPECT_EQ(a[1].ipv4, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  EXPECT_EQ(a[1].masks[1], "255.255.255.0");
  EXPECT_EQ(a[1].gateways, (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_TRUE(a[2].mac.empty());
  DefaultRoute r;
  ASSERT_TRUE(GetDefaultRoute(&r));
  // wlan0 comes first but has no gateway, so the route goes through eth1, with that adapter's
  // first address as the local one.
  EXPECT_EQ(r.interface_name, "eth1");
  EXPECT_EQ(r.gateway, "10.0.0.1");
  EXPECT_EQ(r.local_address, "10.0.0.5");
  // Lists the addresses of all adapters in file order, without the loopback address.
  EXPECT_EQ(HostIpv4Addresses(), (std::vector<std::string>{"192.168.1.20", "10.0.0.5", "10.0.0.6"}));
}

// GUIDs of many threads, and of a forked child beside its parent, are all
// different: a child does not hand out the random bytes its parent's thread
// held.
TEST(Guids, ThreadsAndForkedChildrenNeverShareOne) {
  Guid first;
  ASSERT_TRUE(NewGuid(&first));  // this thread holds bytes for more
  std::set<std::u16string> seen{GuidToString(first)};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The fork comes after the parent's first GUID, so the child starts with a copy of whatever the
  // parent's thread holds. The child leaves through _exit, so it does not run the rest of the test
  // program.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Guid mine[4];
    for (Guid& m : mine)
      if (!NewGuid(&m)) ::_exit(1);
    ::_exit(::write(fds[1], mine, sizeof mine) == static_cast<ssize_t>(sizeof mine) ? 0 : 1);
  }
  ::close(fds[1]);
  Guid theirs[4];
  // The child sends its four GUIDs in a single write, and the parent expects to read them in one
  // piece.
  ASSERT_EQ(::read(fds[0], theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const Guid& t : theirs) seen.insert(GuidToString(t));
  for (int i = 0; i < 4; ++i) {
    Guid g;
    ASSERT_TRUE(NewGuid(&g));
    seen.insert(GuidToString(g));
  }
  // One GUID from before the fork, four from the child and four from the parent after it. A
  // repeated one would make the set smaller.
  EXPECT_EQ(seen.size(), 9u);
  std::vector<std::thread> threads;
  std::mutex lock;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        Guid g;
        ASSERT_TRUE(NewGuid(&g));
        // The lock protects only the set. NewGuid runs outside it, so the threads really do make
        // GUIDs at the same time.
        std::lock_guard<std::mutex> hold(lock);
        seen.insert(GuidToString(g));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 9u + 160u);
}

TEST(Guids, RandomVersionFourAndBracedText) {
  std::set<std::u16string> seen;
  // The fixed 4 is the version digit, and [89AB] is the variant, whose top two bits are 10.
  const char* form = "\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}";
  for (int i = 0; i < 100; ++i) {
    Guid g;
    ASSERT_TRUE(NewGuid(&g));
    std::u16string t = GuidToString(g);
    // 32 digits, 4 hyphens and 2 braces.
    ASSERT_EQ(t.size(), 38u);
    EXPECT_TRUE(plat::testing::FullMatch(Utf16To8(t), form)) << Utf16To8(t);
    Guid back;
    ASSERT_TRUE(ParseGuid(t, &back));
    EXPECT_EQ(back, g);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
  Guid g;
  // Parsing takes lower case and does without braces, while the text written back is always upper
  // case in braces.
  ASSERT_TRUE(ParseGuid(u"645ff040-5081-101b-9f08-00aa002f954e", &g));
  EXPECT_EQ(GuidToString(g), u"{645FF040-5081-101B-9F08-00AA002F954E}");
  // In order: empty, an opening brace without a closing one, one digit short, a wrong separator,
  // and a character that is not a hex digit.
  for (const char16_t* bad : {u"", u"{645FF040-5081-101B-9F08-00AA002F954E", u"645FF040-5081-101B-9F08-00AA002F954",
                              u"645FF040x5081-101B-9F08-00AA002F954E", u"645FF040-5081-101B-9F08-00AA002F954G"})
    EXPECT_FALSE(ParseGuid(bad, &g)) << Utf16To8(bad);
}
