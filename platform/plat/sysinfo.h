#pragma once
// System facts: who runs, on which machine and which Windows. Most facts come
// from the host and can be overridden per machine root by machine settings
// (plat/settings.h); the setting names are listed beside each call.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// ---- User and machine ---------------------------------------------------------

// The current user's name. Setting "user.name" overrides the login name of
// the real user id. Never empty.
std::u16string UserName();

// The host's user id of the current user.
uint32_t UserId();

// The computer name: setting "computer.name", else the host name cut at the
// first dot and upper-cased (at most 15 characters, as NetBIOS names are).
std::u16string ComputerName();

// The host name as gethostname reports it (setting "host.name" overrides).
std::string HostName();
// The IPv4 addresses of a host name, dotted, in the order the name service
// gives them (getaddrinfo with AF_INET, duplicates dropped); false when the
// name has no IPv4 entry. Setting "host.ipv4.<name>" (comma-separated
// addresses) answers for that name instead.
bool HostIPv4Addresses(const std::string& name, std::vector<std::string>* out);

// The current user's SID text "S-1-5-21-<a>-<b>-<c>-<uid>". The three numbers
// are made once per machine root (setting "machine.sid", "<a>-<b>-<c>").
std::u16string UserSidText();

// The same SID in its binary form: revision 1, sub-authority count, the
// 6-byte big-endian identifier authority (5), then the 32-bit little-endian
// sub-authorities (21, a, b, c, uid).
std::vector<uint8_t> UserSid();

// Binary SID -> text ("S-1-..."); false (87) when the bytes are no SID.
bool SidToText(std::span<const uint8_t> sid, std::u16string* text);

// Whether the process counts as elevated (setting "user.elevated", default 1):
// the system runs unprivileged, so this is machine policy, not the uid.
bool IsElevated();

// The debugger output of the system: the text goes to stderr when
// QUENBOX_DEBUG_OUTPUT is set in the environment, and costs one test
// otherwise.
void DebugOutput(std::u16string_view text);
// Whether DebugOutput writes anything, so that callers can skip building
// lines nobody reads.
bool DebugOutputEnabled();

// ---- Windows version record --------------------------------------------------

// The OS version record as the version queries fill it (284 bytes).
struct OsVersionRecord {
  uint32_t size;             // 284
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t platform_id;      // 2
  char16_t csd_version[128]; // service-pack text, zero-terminated
  uint16_t service_pack_major;
  uint16_t service_pack_minor;
  uint16_t suite_mask;
  uint8_t product_type;      // 1 client, 2 domain controller, 3 server
  uint8_t reserved;
};
static_assert(sizeof(OsVersionRecord) == 284);
static_assert(offsetof(OsVersionRecord, csd_version) == 20);
static_assert(offsetof(OsVersionRecord, product_type) == 282);

// The machine's Windows identity. Settings (all optional):
//   "os.version"        "missing" (no version query available), "fail" (the
//                       query reports a failure status), else unused
//   "os.major" 10, "os.minor" 0, "os.build" 19045, "os.platform" 2,
//   "os.product_type" 1, "os.ubr" 3803, "os.csd" "",
//   "os.product_name" "Windows 10 Pro", "os.edition" "Professional",
//   "os.display_version" "22H2", "os.release_id" "2009"
struct OsVersionFacts {
  bool available = true;     // false: "os.version" is "missing"
  bool fails = false;        // true: "os.version" is "fail"
  uint32_t major = 10;
  uint32_t minor = 0;
  uint32_t build = 19045;
  uint32_t platform_id = 2;
  uint8_t product_type = 1;
  uint32_t ubr = 3803;
  std::u16string csd_version;
  std::u16string product_name = u"Windows 10 Pro";
  std::u16string edition_id = u"Professional";
  std::u16string display_version = u"22H2";
  std::u16string release_id = u"2009";
};
OsVersionFacts GetOsVersionFacts();

// Fills the record from the facts (size, numbers, csd text); false with 50
// when the version query is "missing" or "fail".
bool FillOsVersionRecord(OsVersionRecord* record);

// ---- Language ------------------------------------------------------------------

// The UI language id: setting "ui.language" (a number) overrides; else from
// LC_ALL, LC_MESSAGES, LANG (first set one): ko 1042, ja 1041, zh_CN/zh_SG
// 2052, zh_TW 1028, zh_HK/zh_MO 3076, else 1033.
uint16_t UiLanguageId();

// The user's default locale name from the same variables ("ko-KR", "en-US" ...;
// "en-US" for C/POSIX).
std::u16string UserLocaleName();

// ---- Hardware ------------------------------------------------------------------

// Online processors (at least 1). Setting "cpu.count" overrides.
unsigned ProcessorCount();

struct MemoryFacts {
  uint32_t load_percent = 0;
  uint64_t total_physical = 0;
  uint64_t available_physical = 0;
  uint64_t total_page_file = 0;
  uint64_t available_page_file = 0;
};
bool GetMemoryFacts(MemoryFacts* facts);

// ---- SMBIOS --------------------------------------------------------------------

// The raw SMBIOS data as Windows keeps it: byte 0 "calling method", bytes 1-3
// major, minor and DMI revision, a 32-bit little-endian table length at
// offset 4, the table from offset 8. From /sys/firmware/dmi/tables/DMI (with
// its entry point), else built from /sys/class/dmi/id, else from settings
// "smbios.<field>" (the fields of SmbiosFacts). Setting "smbios.source"
// "settings" skips the host. Empty when nothing can be had.
std::vector<uint8_t> RawSmbiosData();

// One structure of a table walk: type, handle, the formatted part (byte 0 is
// the type) and its strings (numbered from 1 in order).
struct SmbiosStructure {
  uint8_t type = 0;
  uint16_t handle = 0;
  std::span<const uint8_t> formatted;
  std::vector<std::string_view> strings;
  // String number `n` (1-based) or empty for 0 and numbers past the set.
  std::string_view String(uint8_t n) const;
};

// Walks a table (without the 8-byte header) in order until type 127 or the
// end; each structure is bounds-checked, a truncated one ends the walk. The
// visitor returns false to stop. Returns the number of structures visited.
size_t WalkSmbiosTable(std::span<const uint8_t> table,
                       const std::function<bool(const SmbiosStructure&)>& visit);

struct SmbiosFacts {
  std::string bios_vendor, bios_version, bios_date;
  std::string system_manufacturer, system_product, system_version, system_serial;
  std::string board_manufacturer, board_product, board_version, board_serial;
  uint8_t chassis_type = 0;  // the whole byte (lock bit included)
};
// The facts of RawSmbiosData() (types 0, 1, 2, 3).
SmbiosFacts GetSmbiosFacts();

// ---- Network adapters ------------------------------------------------------------

inline constexpr uint32_t kAdapterTypeOther = 1;
inline constexpr uint32_t kAdapterTypeEthernet = 6;
inline constexpr uint32_t kAdapterTypeLoopback = 24;
inline constexpr uint32_t kAdapterTypeWifi = 71;

struct NetAdapter {
  std::string name;                 // interface name ("eth0")
  uint32_t index = 0;               // interface index
  uint32_t type = kAdapterTypeOther;
  std::vector<uint8_t> mac;         // 6 bytes, empty for loopback and tunnels
  bool up = false;
  std::vector<std::string> ipv4;    // dotted addresses
  std::vector<std::string> masks;   // one per address
  std::vector<std::string> gateways;  // default-route gateways of the interface
};

// The host's IPv4 adapters in interface-index order. Setting
// "net.adapters.file" names a file of test adapters instead, one a line:
// "name|type|aa:bb:cc:dd:ee:ff|addr/mask,...|gw,..." (empty fields allowed).
std::vector<NetAdapter> NetworkAdapters();

// The lowest-metric 0.0.0.0/0 route (first on a tie): interface, gateway and
// the interface's first address. False when there is none.
struct DefaultRoute {
  std::string interface_name;
  std::string gateway;
  std::string local_address;
  uint32_t metric = 0;
};
bool GetDefaultRoute(DefaultRoute* route);

// The host's IPv4 addresses (loopback excluded).
std::vector<std::string> HostIpv4Addresses();

// "%.2X-%.2X-..." of a MAC (empty for an empty MAC).
std::string MacText(std::span<const uint8_t> mac);

// ---- GUIDs -----------------------------------------------------------------------

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  bool operator==(const Guid&) const = default;
};
static_assert(sizeof(Guid) == 16);

// A random (version 4) GUID; false only when no random bytes can be had.
bool NewGuid(Guid* guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters, upper case).
std::u16string GuidToString(const Guid& guid);
// Parses the braced or bare form, either case; false (87) otherwise.
bool ParseGuid(std::u16string_view text, Guid* guid);

}  // namespace plat
