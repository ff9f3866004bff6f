// What a new registry holds: the hives' usual top keys and the machine facts
// the system reads from the registry (Windows version, UI language, SMBIOS).
// Written once, when registry.db is created; tests change them afterwards
// like any other value.
#include <cstring>
#include <string>
#include <vector>

#include "plat/registry.h"
#include "plat/sysinfo.h"
#include "plat/utf.h"
#include "registry_store.h"

namespace plat::reg::store {

namespace {

std::vector<std::u16string> Split(std::u16string_view path) {
  std::vector<std::u16string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t bs = path.find(u'\\', start);
    if (bs == std::u16string_view::npos) bs = path.size();
    if (bs > start) out.emplace_back(path.substr(start, bs - start));
    start = bs + 1;
  }
  return out;
}

int64_t MakeKey(Conn* c, int hive, std::u16string_view path) { return CreatePath(c, hive, Split(path), false); }

void Text(Conn* c, int64_t id, std::u16string_view name, std::u16string_view text, uint32_t type = kTypeSz) {
  if (!id) return;
  std::u16string data(text);
  data.push_back(u'\0');
  PutValue(c, id, name, type, data.data(), data.size() * 2);
}

void Dword(Conn* c, int64_t id, std::u16string_view name, uint32_t v) {
  if (!id) return;
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 24)};
  PutValue(c, id, name, kTypeDword, b, 4);
}

std::u16string Num(uint32_t v) { return Utf8To16(std::to_string(v)); }

}  // namespace

void SeedNewRegistry(Conn* c) {
  // Keys every Windows installation has, so that what the system creates
  // below them (volatile or not) finds a stored parent, as it would there.
  for (const char16_t* k : {u"SOFTWARE\\Classes\\CLSID",
                            u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager",
                            u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
                            u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                            u"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                            u"SYSTEM\\CurrentControlSet\\Control\\Session Manager", u"HARDWARE"})
    MakeKey(c, kHiveMachine, k);
  for (const char16_t* k : {u"Software\\Classes\\CLSID",
                            u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace",
                            u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel",
                            u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", u"Control Panel\\Desktop",
                            u"Environment"})
    MakeKey(c, kHiveUser, k);
  MakeKey(c, kHiveConfig, u"Software");

  // The Windows version, as the version facts of the machine root give it.
  OsVersionFacts os = GetOsVersionFacts();
  for (const char16_t* path : {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                               u"SOFTWARE\\WOW6432Node\\Microsoft\\Windows NT\\CurrentVersion"}) {
    int64_t cv = MakeKey(c, kHiveMachine, path);
    Text(c, cv, u"CurrentBuild", Num(os.build));
    Text(c, cv, u"CurrentBuildNumber", Num(os.build));
    Text(c, cv, u"CurrentVersion", u"6.3");
    Text(c, cv, u"ProductName", os.product_name);
    Text(c, cv, u"EditionID", os.edition_id);
    Text(c, cv, u"DisplayVersion", os.display_version);
    Text(c, cv, u"ReleaseId", os.release_id);
    if (!os.csd_version.empty()) Text(c, cv, u"CSDVersion", os.csd_version);
    Dword(c, cv, u"CurrentMajorVersionNumber", os.major);
    Dword(c, cv, u"CurrentMinorVersionNumber", os.minor);
    Dword(c, cv, u"UBR", os.ubr);
  }

  // The user's UI language list.
  {
    int64_t desk = MakeKey(c, kHiveUser, u"Control Panel\\Desktop");
    std::u16string list = UserLocaleName();
    list.push_back(u'\0');
    list.push_back(u'\0');
    if (desk) PutValue(c, desk, u"PreferredUILanguages", kTypeMultiSz, list.data(), list.size() * 2);
  }

  // The SMBIOS table, as the firmware-table service keeps it.
  std::vector<uint8_t> smbios = RawSmbiosData();
  if (!smbios.empty()) {
    int64_t data = MakeKey(c, kHiveMachine, u"SYSTEM\\CurrentControlSet\\Services\\mssmbios\\Data");
    if (data) PutValue(c, data, u"SMBiosData", kTypeBinary, smbios.data(), smbios.size());
  }
}

}  // namespace plat::reg::store
