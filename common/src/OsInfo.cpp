// Operating-system information: version kind, names, build tests, version
// numbers and environment probes.
#include "OsInfo.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "DataFolders.h"
#include "FileOps.h"
#include "PathUtil.h"
#include "PlistConfig.h"
#include "RegistryAccess.h"
#include "VeskLogger.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/machine.h"
#include "plat/registry.h"
#include "plat/sysinfo.h"
#include "plat/text.h"
#include "plat/wcase.h"

namespace {

constexpr const char16_t* kCurrentVersionKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// Names the EdgeUpdate client subkey whose pv value IsWebView2RuntimeInstalled reads.
constexpr const char16_t* kWebView2Guid = u"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// The parent company's web-launcher library in the install folder: a
// deployment setting of plist.ini [AppModuleInfo] "WebLauncherLibrary".
constexpr const char16_t* kDefaultWebLauncherLibrary = u"KasteloWebLauncher.dll";

// ---- RtlGetVersion, bound once per operation as the system has it ----------

plat::RtlGetVersionFn BindRtlGetVersion() {
  // A Windows process already has ntdll loaded, so a lookup is enough and there is no module to
  // free.
  plat::ModuleHandle ntdll = plat::GetLoadedModule(u"ntdll.dll");
  if (!ntdll) return nullptr;
  return plat::GetProcedureAs<plat::RtlGetVersionFn>(ntdll, "RtlGetVersion");
}

// One binding per operation (`slot`), made on first use under a lock; a
// missing address is remembered as missing. A new machine root (tests)
// drops the bindings.
std::mutex g_bindMutex;
// Kept apart from the pointers, so that a null binding can be told from one not yet looked up.
// Slots 0 to 3 belong to GetWindowsVersionKind, GetRtlOsVersionInfo, GetOsVersionText and
// IsWindows10OrLater; another user needs larger arrays.
bool g_bound[4];
plat::RtlGetVersionFn g_bindings[4];

plat::RtlGetVersionFn RtlGetVersionFor(int slot) {
  std::lock_guard<std::mutex> lock(g_bindMutex);
  if (!g_bound[slot]) {
    g_bindings[slot] = BindRtlGetVersion();
    g_bound[slot] = true;
  }
  return g_bindings[slot];
}

void DropBindings() {
  std::lock_guard<std::mutex> lock(g_bindMutex);
  // Clearing the flags is enough: an old pointer is not read again until its slot has been bound
  // anew.
  for (bool& b : g_bound) b = false;
}

// Clears the record and sets its size before the call, because RtlGetVersion requires the size to
// be filled in. If the function is missing, the caller gets false and a record that is zero apart
// from the size.
bool CallRtlGetVersion(int slot, plat::OsVersionRecord& rec) {
  plat::RtlGetVersionFn fn = RtlGetVersionFor(slot);
  rec = plat::OsVersionRecord{};
  rec.size = sizeof(plat::OsVersionRecord);
  if (!fn) return false;
  return fn(&rec) == plat::kStatusSuccess;
}

OsVersionRecord FromPlat(const plat::OsVersionRecord& r) {
  OsVersionRecord out;
  out.majorVersion = r.major;
  out.minorVersion = r.minor;
  out.buildNumber = r.build;
  out.platformId = r.platform_id;
  std::copy(std::begin(r.csd_version), std::end(r.csd_version), out.csdVersion);
  out.productType = r.product_type;
  return out;
}

int KindFromRtl(int slot) {
  plat::OsVersionRecord rec;
  // kWinUnknown means that the system could not be asked; a version that was read but has no kind
  // becomes kWinUnrecognised instead.
  if (!CallRtlGetVersion(slot, rec)) return kWinUnknown;
  return ClassifyWindowsVersion(FromPlat(rec));
}

// ---- Registry reads with the display-name rules ----------------------------

// A text value that "counts": read succeeded, type REG_SZ or REG_EXPAND_SZ,
// data of at most 2048 bytes, zero length or an even byte count whose last
// character is 0.
bool ReadTerminatedText(plat::reg::Key key, const char16_t* name, std::u16string& out) {
  uint32_t type = 0;
  uint8_t buffer[2048];
  uint32_t size = sizeof(buffer);
  // A value larger than the buffer makes the query fail, which enforces the 2048-byte limit.
  if (plat::reg::QueryValue(key, name, &type, buffer, &size) != 0) return false;
  if (type != plat::reg::kTypeSz && type != plat::reg::kTypeExpandSz) return false;
  std::vector<uint8_t> data(buffer, buffer + size);
  // Empty data is a success with empty text, so a caller that tries a second value name after a
  // failure does not go on to it.
  if (data.empty()) {
    out.clear();
    return true;
  }
  if (data.size() % 2 != 0) return false;
  size_t units = data.size() / 2;
  // Both bytes of the last UTF-16 unit must be 0. "22H2" with its terminator is 10 bytes, so units
  // is 5 and 4 characters are kept.
  if (data[data.size() - 1] != 0 || data[data.size() - 2] != 0) return false;
  out.assign(reinterpret_cast<const char16_t*>(data.data()), units - 1);
  // The data may hold further nulls before the last one; the text ends at the first.
  size_t nul = out.find(u'\0');
  if (nul != std::u16string::npos) out.resize(nul);
  return true;
}

bool OpenCurrentVersion(plat::reg::RegKey& key, uint32_t access = plat::reg::kRead) {
  return key.Open(plat::reg::kLocalMachine, kCurrentVersionKey, access) == 0;
}

std::u16string KindName(int kind) {
  switch (kind) {
    case kWinXP:
    case kWinXP64: return u"Windows XP";
    case kWinServer2003: return u"Windows Server 2003";
    case kWinVista: return u"Windows Vista";
    case kWinServer2008: return u"Windows Server 2008";
    case kWin7: return u"Windows 7";
    case kWinServer2008R2: return u"Windows Server 2008 R2";
    case kWin8: return u"Windows 8";
    case kWinServer2012: return u"Windows Server 2012";
    case kWin81: return u"Windows 8.1";
    case kWinServer2012R2: return u"Windows Server 2012 R2";
    case kWin10: return u"Windows 10";
    case kWinServer2016: return u"Windows Server 2016";
    case kWin11: return u"Windows 11";
    // Catches the kinds without a name of their own here, including kWinUnknown and
    // kWinUnrecognised.
    default: return u"Windows";
  }
}

// ---- Caches -------------------------------------------------------------------

std::mutex g_nameMutex;
// The pair counts as filled only when both are non-empty, and both are guarded by g_nameMutex.
std::u16string g_cachedName, g_cachedVersion;
std::mutex g_numbersMutex;
// An empty list means that nothing has been read successfully yet.
std::vector<uint32_t> g_cachedNumbers;
// One-shot report flags of IsOsBuildAtLeast: set until their message is sent.
bool g_reportRegistry = true, g_reportRtl = true, g_reportCorrection = true;
std::u16string g_configuredHost;

// Exists only for its initialiser, which runs at load and registers the reset. It stands below the
// caches because objects in one source file are initialised in order.
const bool g_resetHook = [] {
  plat::OnMachineRootChange([] { ResetOsInfoCaches(); });
  return true;
}();

// Fills numbers with major, minor, build and UBR, in that order. The registry is preferred, with
// RtlGetVersion as the fallback for the first three. UBR has no other source here, so without it
// the read fails at once.
bool ReadOsVersionNumbers(std::vector<uint32_t>& numbers, uint32_t& error) {
  std::u16string const key = kCurrentVersionKey;
  uint32_t access = plat::reg::kRead;
  if (!RegistryValueExists(plat::reg::kLocalMachine, key, u"UBR", access)) {
    error = plat::err::kFileNotFound;
    return false;
  }
  uint32_t ubr = ReadRegistryDword(plat::reg::kLocalMachine, key, u"UBR", 0, access);
  bool haveMajor = RegistryValueExists(plat::reg::kLocalMachine, key, u"CurrentMajorVersionNumber", access);
  bool haveMinor = RegistryValueExists(plat::reg::kLocalMachine, key, u"CurrentMinorVersionNumber", access);
  bool haveBuild = RegistryValueExists(plat::reg::kLocalMachine, key, u"CurrentBuildNumber", access);
  uint32_t major = ReadRegistryDword(plat::reg::kLocalMachine, key, u"CurrentMajorVersionNumber", 0, access);
  uint32_t minor = ReadRegistryDword(plat::reg::kLocalMachine, key, u"CurrentMinorVersionNumber", 0, access);
  // The build number is stored as text, unlike major and minor, and so has to be parsed below.
  std::u16string buildText = ReadRegistryString(plat::reg::kLocalMachine, key, u"CurrentBuildNumber", u"", access);
  bool parsed = !buildText.empty();
  uint64_t build = 0;
  for (char16_t c : buildText) {
    if (c < u'0' || c > u'9') {
      parsed = false;
      break;
    }
    build = build * 10 + static_cast<uint32_t>(c - u'0');
    // Tested after every digit, so the 64-bit value cannot wrap and the later cast to 32 bits
    // loses nothing: "22631" passes, "4294967296" does not.
    if (build > 0xFFFFFFFFull) {
      parsed = false;
      break;
    }
  }
  if (parsed && haveMajor && haveMinor && haveBuild) {
    numbers = {major, minor, static_cast<uint32_t>(build), ubr};
    return true;
  }
  // The fallback may still succeed after this, so error has a meaning only when the function
  // returns false.
  if (!(haveMajor && haveMinor && haveBuild)) error = plat::err::kFileNotFound;
  // The registry is incomplete: ask the system directly.
  plat::ModuleHandle ntdll = plat::LoadModule(u"ntdll.dll");
  if (!ntdll) {
    error = plat::LastError();
    return false;
  }
  auto fn = plat::GetProcedureAs<plat::RtlGetVersionFn>(ntdll, "RtlGetVersion");
  if (!fn) {
    // The error is fetched before FreeModule, which could replace it.
    error = plat::LastError();
    plat::FreeModule(ntdll);
    return false;
  }
  plat::OsVersionRecord rec{};
  rec.size = sizeof(rec);
  fn(&rec);
  plat::FreeModule(ntdll);
  // Mixes two sources: the version comes from the system call, UBR from the registry read above.
  numbers = {rec.major, rec.minor, rec.build, ubr};
  return true;
}

bool PvCounts(plat::reg::Key hive, const std::u16string& path) {
  std::u16string pv = ReadRegistryString(hive, path, u"pv", u"", plat::reg::kRead);
  return !pv.empty() && pv != u"0.0.0.0";
}

}  // namespace

// Maps a version record to a kind. Client and server releases share version numbers, so
// productType has to separate them: 6.1 is Windows 7 for a client and Server 2008 R2 otherwise.
// Platform 1 is the Windows 9x line and 2 the NT line.
int ClassifyWindowsVersion(const OsVersionRecord& r) {
  const uint32_t major = r.majorVersion, minor = r.minorVersion;
  const bool client = r.productType == 1;
  switch (r.platformId) {
    case 0: return kWinUnrecognised;
    case 1:
      if (major == 4 && minor == 0) return kWin95;
      // Only the second character is tested, as the text starts with a blank: " A" gives kWin98SE.
      if (major == 4 && minor == 10) return r.csdVersion[1] == u'A' ? kWin98SE : kWin98;
      return kWinMe;
    case 2:
      if (major <= 4) return kWinNT4;
      if (major == 5) {
        if (minor == 0) return kWin2000;
        if (minor == 1) return kWinXP;
        if (minor == 2) return client ? kWinXP64 : kWinServer2003;
        return kWinUnrecognised;
      }
      if (major == 6) {
        if (minor == 0) return client ? kWinVista : kWinServer2008;
        if (minor == 1) return client ? kWin7 : kWinServer2008R2;
        if (minor == 2) return client ? kWin8 : kWinServer2012;
        if (minor == 3) return client ? kWin81 : kWinServer2012R2;
        return kWinUnrecognised;
      }
      if (major == 10 && minor == 0) {
        // Every server that reports 10.0 gets this kind, whatever its build.
        if (!client) return kWinServer2016;
        // Windows 11 still reports version 10.0, so only the build tells them apart: 19045 gives
        // kWin10 and 22631 gives kWin11.
        return r.buildNumber >= 22000 ? kWin11 : kWin10;
      }
      return kWinUnrecognised;
    default: return kWinUnrecognised;
  }
}

int GetWindowsVersionKind() { return KindFromRtl(0); }

// The record is overwritten even on failure, then with zeros, so the return value has to be
// checked first.
bool GetRtlOsVersionInfo(OsVersionRecord& record) {
  plat::OsVersionRecord rec;
  bool ok = CallRtlGetVersion(1, rec);
  record = FromPlat(rec);
  return ok;
}

// Gives "10.0.19045" for Windows 10, but for major version 6 the third number is always 1, so
// 6.1.7601 reads "6.1.1". The text is empty when the system cannot be asked.
std::u16string GetOsVersionText() {
  plat::OsVersionRecord rec;
  if (!CallRtlGetVersion(2, rec)) return {};
  uint32_t third = rec.major == 6 ? 1 : rec.build;
  return plat::WFormat(u"%d.%d.%d", static_cast<int>(rec.major), static_cast<int>(rec.minor),
                       static_cast<int>(third));
}

bool IsWindows10OrLater() {
  plat::OsVersionRecord rec;
  if (!CallRtlGetVersion(3, rec)) return false;
  // Version 6.3 is Windows 8.1, so anything above it counts. A failed query has already answered
  // false.
  return rec.major > 6 || (rec.major == 6 && rec.minor > 3);
}

// Meant for a log line: a value that cannot be read shows as empty text or 0 and does not stop the
// rest.
std::u16string GetOsRegistryDiagnosticText() {
  const std::u16string key = kCurrentVersionKey;
  const plat::reg::Key hklm = plat::reg::kLocalMachine;
  const uint32_t access = plat::reg::kRead;
  auto text = [&](const char16_t* name) { return ReadRegistryString(hklm, key, name, u"", access); };
  auto number = [&](const char16_t* name) {
    return plat::WFormat(u"%u", ReadRegistryDword(hklm, key, name, 0, access));
  };
  return u"currentBuild:" + text(u"CurrentBuild") + u" currentBuildNumber:" + text(u"CurrentBuildNumber") +
         u" currentMajorVersionNumber:" + number(u"CurrentMajorVersionNumber") +
         u" currentMinorVersionNumber:" + number(u"CurrentMinorVersionNumber") + u" displayVersion:" +
         text(u"DisplayVersion") + u" productName:" + text(u"ProductName") + u" releaseId:" +
         text(u"ReleaseId") + u" UBR:" + number(u"UBR");
}

// Returns 0 when the value is missing, holds anything but digits or is too large, so 0 means no
// usable build. "22631" gives 22631, "22631a" gives 0.
int64_t GetRegistryCurrentBuild() {
  std::u16string text = ReadRegistryString(plat::reg::kLocalMachine, kCurrentVersionKey, u"CurrentBuild", u"",
                                           plat::reg::kRead);
  if (text.empty()) return 0;
  int64_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return 0;
    // Tested before the multiplication, which leaves room for ten times the value plus a digit of
    // 9.
    if (value > (INT64_MAX - 9) / 10) return 0;
    value = value * 10 + (c - u'0');
  }
  return value;
}

// Asks RtlGetVersion first and lets the registry only turn a no into a yes. For a minimum of
// 22000, a reported 19045 with CurrentBuild 22631 ends in true. Each of the three messages goes
// out once until ResetOsInfoCaches arms it again.
bool IsOsBuildAtLeast(uint32_t minimumBuild) {
  CVeskLogger& collector = CVeskLogger::GetInstance();
  if (g_reportRegistry) {
    g_reportRegistry = false;
    collector.SendText(u"os version info:" + GetOsRegistryDiagnosticText(), kVeskInfo, VeskFieldLogic);
  }
  OsVersionRecord rec;
  if (GetRtlOsVersionInfo(rec)) {
    if (g_reportRtl) {
      g_reportRtl = false;
      std::u16string version = plat::WFormat(u"%d.%d.%d", static_cast<int>(rec.majorVersion),
                                             static_cast<int>(rec.minorVersion), static_cast<int>(rec.buildNumber));
      collector.SendText(plat::WFormat(u"OS version: %s", version.c_str()), kVeskInfo, VeskFieldApi);
    }
    if (rec.buildNumber >= minimumBuild) return true;
  }
  // An unreadable build is 0 here, so it fails every minimum except 0.
  if (GetRegistryCurrentBuild() < static_cast<int64_t>(minimumBuild)) return false;
  if (g_reportCorrection) {
    g_reportCorrection = false;
    collector.SendText(u"judge the os version through reg correction", kVeskInfo, VeskFieldLogic);
  }
  return true;
}

// Compares kinds by number, so the order of the kind constants matters. The release is looked at
// only when the kinds are equal. In that case a null release or a key that cannot be opened gives
// true, while a missing release value gives false.
bool IsWindowsReleaseBelow(int kind, const char16_t* release) {
  int current = GetWindowsVersionKind();
  if (current < kind) return true;
  if (current > kind) return false;
  if (!release) return true;
  plat::reg::RegKey key;
  if (!OpenCurrentVersion(key)) return true;
  std::u16string value;
  if (ReadTerminatedText(key, u"DisplayVersion", value) || ReadTerminatedText(key, u"ReleaseId", value))
    return plat::CompareNoCase(release, value) > 0;
  return false;
}

// The lock is held through the whole lookup, so the two cached texts always belong together. An
// unlisted kind returns false with "0.0" and "Windows"; that pair is not cached, so the next call
// asks again.
bool GetWindowsNameAndVersion(std::u16string& version, std::u16string& name) {
  std::lock_guard<std::mutex> lock(g_nameMutex);
  if (!g_cachedName.empty() && !g_cachedVersion.empty()) {
    version = g_cachedVersion;
    name = g_cachedName;
    return true;
  }
  version = u"0.0";
  name = u"Windows";
  int kind = GetWindowsVersionKind();
  switch (kind) {
    case kWinXP: name = u"Windows XP"; version = u"5.1"; break;
    case kWinXP64: name = u"Windows XP"; version = u"5.2"; break;
    case kWinServer2003: name = u"Windows Server 2003"; version = u"5.2"; break;
    case kWinVista: name = u"Windows Vista"; version = u"6.0"; break;
    case kWinServer2008: name = u"Windows Server 2008"; version = u"6.0"; break;
    case kWin7: name = u"Windows 7"; version = u"6.1"; break;
    case kWinServer2008R2: name = u"Windows Server 2008 R2"; version = u"6.1"; break;
    case kWin8: name = u"Windows 8"; version = u"6.2"; break;
    case kWinServer2012: name = u"Windows Server 2012"; version = u"6.2"; break;
    case kWin81: name = u"Windows 8.1"; version = u"6.3"; break;
    case kWinServer2012R2: name = u"Windows Server 2012 R2"; version = u"6.3"; break;
    case kWinServer2016: name = u"Windows Server 2016"; version = u"10.0"; break;
    case kWin10:
    // Both kinds are named "Windows 10" here, while LookupWindowsKindNames and KindName give
    // "Windows 11" its own name.
    case kWin11: name = u"Windows 10"; version = u"10.0"; break;
    default: return false;
  }
  g_cachedName = name;
  g_cachedVersion = version;
  return true;
}

// Appends the release to the kind's name, as in "Windows 10 22H2". DisplayVersion is tried first,
// then ReleaseId; if neither can be read, the bare name is returned.
std::u16string GetWindowsDisplayName() {
  std::u16string name = KindName(GetWindowsVersionKind());
  plat::reg::RegKey key;
  if (!OpenCurrentVersion(key)) return name;
  std::u16string value;
  if (ReadTerminatedText(key, u"DisplayVersion", value) || ReadTerminatedText(key, u"ReleaseId", value))
    return name + u" " + value;
  return name;
}

// Does not use the cache of GetWindowsNameAndVersion and determines the kind on each call. A kind
// outside the table, such as kWinServer2003, returns false and leaves both outputs unchanged.
bool LookupWindowsKindNames(std::u16string& version, std::u16string& name) {
  struct Entry {
    const char16_t* version;
    const char16_t* name;
  };
  static const std::map<int, Entry> table = {
      {kWinXP, {u"5.1", u"Windows XP"}},
      {kWinXP64, {u"5.2", u"Windows XP"}},
      {kWinVista, {u"6.0", u"Windows Vista"}},
      {kWinServer2008, {u"6.0", u"Windows Server 2008"}},
      {kWin7, {u"6.1", u"Windows 7"}},
      {kWinServer2008R2, {u"6.1", u"Windows Server 2008 R2"}},
      {kWin8, {u"6.2", u"Windows 8"}},
      {kWinServer2012, {u"6.2", u"Windows Server 2012"}},
      {kWin81, {u"6.3", u"Windows 8.1"}},
      {kWinServer2012R2, {u"6.3", u"Windows Server 2012 R2"}},
      {kWin10, {u"10.0", u"Windows 10"}},
      {kWinServer2016, {u"10.0", u"Windows Server 2016"}},
      {kWin11, {u"10.0", u"Windows 11"}},
  };
  auto it = table.find(GetWindowsVersionKind());
  if (it == table.end()) return false;
  version = it->second.version;
  name = it->second.name;
  return true;
}

// Only a successful read is cached; after a failure the next call reads again. error is not
// touched when the numbers come from the cache.
bool GetOsVersionNumbers(std::vector<uint32_t>& numbers, uint32_t& error) {
  std::lock_guard<std::mutex> lock(g_numbersMutex);
  if (g_cachedNumbers.empty()) {
    std::vector<uint32_t> fresh;
    if (!ReadOsVersionNumbers(fresh, error)) return false;
    g_cachedNumbers = std::move(fresh);
  }
  numbers = g_cachedNumbers;
  return true;
}

// The runtime may be registered for the machine or for the user, and in the 32-bit or the plain
// registry branch. One hit in the four places is enough.
bool IsWebView2RuntimeInstalled() {
  const std::u16string wow = std::u16string(u"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\") + kWebView2Guid;
  const std::u16string plain = std::u16string(u"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") + kWebView2Guid;
  return PvCounts(plat::reg::kLocalMachine, wow) || PvCounts(plat::reg::kCurrentUser, wow) ||
         PvCounts(plat::reg::kLocalMachine, plain) || PvCounts(plat::reg::kCurrentUser, plain);
}

// Turns the first digit of the version into 1 to 6: "4" gives 1, "8.0" gives 5 and "9" gives 6.
// Versions 10 and 11 keep a text starting with 9 in this value, so they also give 6. 0 means not
// found.
int GetInternetExplorerVersionKind() {
  plat::reg::RegKey key;
  if (key.Open(plat::reg::kLocalMachine, u"SOFTWARE\\Microsoft\\Internet Explorer", plat::reg::kQueryValue) != 0)
    return 0;
  uint32_t type = 0;
  uint8_t data[2048];
  uint32_t size = sizeof(data);
  if (plat::reg::QueryValue(key, u"Version", &type, data, &size) != 0 || size < 2) return 0;
  // Joins the two bytes of the first UTF-16 unit, low byte first; the size test above makes sure
  // both were read.
  char16_t first = static_cast<char16_t>(data[0] | (data[1] << 8));
  if (first >= u'4' && first <= u'9') return first - u'4' + 1;
  return 0;
}

// Looks only for a non-empty Version value; neither its content nor the installed files are
// checked.
bool HasInstalledVersion() {
  return !ReadRegistryString(plat::reg::kLocalMachine, u"SOFTWARE\\Kastelo Cloud\\TEVRIN OLBRIX Drive", u"Version",
                             u"", plat::reg::kRead)
              .empty();
}

bool Is64BitBuild() { return true; }

// A missing module, a missing function and a failed call all count as not running under WOW64.
bool IsRunningUnderWow64() {
  plat::ModuleHandle kernel32 = plat::GetLoadedModule(u"kernel32");
  if (!kernel32) return false;
  auto fn = plat::GetProcedureAs<plat::IsWow64ProcessFn>(kernel32, "IsWow64Process");
  if (!fn) return false;
  bool wow64 = false;
  if (!fn(0, &wow64)) return false;
  return wow64;
}

bool IsProcessElevated() { return plat::IsElevated(); }

bool IsUserAdministrator() {
  static constexpr uint8_t kNtAuthority[6] = {0, 0, 0, 0, 0, 5};
  const std::vector<uint8_t> sid = plat::UserSid();
  return sid.size() >= 8 && std::equal(std::begin(kNtAuthority), std::end(kNtAuthority), sid.begin() + 2);
}

// Puts the driver version in brackets after the device name, as in "name(1.2)"; when neither can
// be read, the result is "()".
std::u16string GetFileSystemDriverVersionText() {
  return ReadPlistValue(u"FILESYSTEM", u"FsDeviceName", u"") + u"(" +
         ReadRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"DriverVersion", u"",
                            plat::reg::kRead) +
         u")";
}

// Removes one backslash at most, so a text starting with two keeps the second.
std::u16string StripLeadingBackslash(const std::u16string& text) {
  if (!text.empty() && text[0] == u'\\') return text.substr(1);
  return text;
}

// "\Name" and "Name" both become "\\.\Name", because the prefix already ends in a backslash.
std::u16string MakeDevicePath(const std::u16string& deviceName) {
  return u"\\\\.\\" + StripLeadingBackslash(deviceName);
}

// Loads by full path from the install folder. Without an install path it returns null, so no
// library is looked for at the root of a drive.
plat::ModuleHandle LoadWebLauncherLibrary() {
  std::u16string install = GetInstallPath();
  if (install.empty()) return nullptr;
  std::u16string file = ReadPlistValue(u"AppModuleInfo", u"WebLauncherLibrary", u"");
  if (file.empty()) file = kDefaultWebLauncherLibrary;
  return plat::LoadModule(install + u"\\" + file);
}

void SetConfiguredHost(const char16_t* host) {
  // Null keeps the earlier host; an empty text replaces it.
  if (host) g_configuredHost = host;
}

std::u16string GetConfiguredHost() { return g_configuredHost; }

// Finds out by opening the existing file for writing, once with normal and once with hidden
// attributes. One success means not locked. Otherwise the last error decides, and a missing file
// counts as not locked.
bool IsFileLockedForWrite(const std::u16string& path) {
  std::u16string shortPath = ToShortPathName(path);
  for (uint32_t attributes : {plat::fattr::kNormal, plat::fattr::kHidden}) {
    plat::File file = plat::File::Open(shortPath, plat::faccess::kGenericWrite, plat::fshare::kRead,
                                       plat::fdisp::kOpenExisting, attributes);
    if (file) return false;
  }
  switch (plat::LastError()) {
    case plat::err::kAccessDenied:
    case plat::err::kSharingViolation:
    case plat::err::kLockViolation:
    case plat::err::kAlreadyExists:
    case 15105:  // MUI file not loaded
      return true;
    default: return false;
  }
}

// Takes the locks one after another, never two at once. GetWindowsNameAndVersion takes the binding
// lock while holding g_nameMutex, so nesting them here in the other order could deadlock.
void ResetOsInfoCaches() {
  {
    std::lock_guard<std::mutex> lock(g_nameMutex);
    g_cachedName.clear();
    g_cachedVersion.clear();
  }
  {
    std::lock_guard<std::mutex> lock(g_numbersMutex);
    g_cachedNumbers.clear();
  }
  g_reportRegistry = g_reportRtl = g_reportCorrection = true;
  g_configuredHost.clear();
  DropBindings();
}
