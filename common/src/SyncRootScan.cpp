// Sync-root registry scan and user identity.
#include "SyncRootScan.h"

#include <cstdio>

#include "OsInfo.h"
#include "PathUtil.h"
#include "RegistryAccess.h"
#include "plat/file.h"
#include "plat/module.h"
#include "plat/registry.h"
#include "plat/sysinfo.h"
#include "plat/wcase.h"

namespace {

// Finds the folder registered for the current user's sync root and tells whether a path lies
// outside the registered roots. The user's SID text is used twice, as part of the root id that
// names the registry key and as the value name below its UserSyncRoots key. Registry access here
// uses the view that fits the build's bitness. Nothing is cached, so a call asks the system again.
constexpr const char16_t* kMainRootName = u" ";
constexpr const char16_t* kGroupRootName = u"\\OLBRIX Drive - Group";

uint32_t ViewFlag() { return Is64BitBuild() ? plat::reg::kWow64_64Key : plat::reg::kWow64_32Key; }

std::u16string SyncRootManagerPath() { return std::u16string(kSyncRootManagerKey) + u"\\"; }

}  // namespace

std::unique_ptr<TokenUserInfo> GetCurrentTokenUser() {
  std::vector<uint8_t> sid = plat::UserSid();
  if (sid.empty()) {
    std::fputs("GetTokenInformation failed\n", stdout);
    return nullptr;
  }
  auto user = std::make_unique<TokenUserInfo>();
  user->sid.assign(sid.begin(), sid.end());
  return user;
}

std::u16string SidToText(const TokenUserInfo& user) {
  plat::ModuleHandle advapi = plat::LoadModule(u"Advapi32.dll");
  if (!advapi) return {};
  std::u16string text;
  auto fn = plat::GetProcedureAs<plat::ConvertSidToStringSidFn>(advapi, "ConvertSidToStringSidW");
  // A missing export or a failed conversion leaves the text empty, and the module is released on
  // both outcomes.
  if (!fn || !fn(user.sid.data(), &text)) text.clear();
  plat::FreeModule(advapi);
  return text;
}

std::u16string GetCurrentUserSidText() {
  auto user = GetCurrentTokenUser();
  return user ? SidToText(*user) : std::u16string();
}

std::u16string GetCurrentUserName() {
  std::u16string name = plat::UserName();
  if (name.size() > 256) name.resize(256);
  return name;
}

std::u16string GetTrimmedLastPathComponent(const std::u16string& path) {
  // Trimming comes first, since a trailing separator would otherwise leave an empty last
  // component.
  std::u16string trimmed = TrimTrailingPathSeparators(path);
  size_t sep = trimmed.find_last_of(u"/\\");
  return sep == std::u16string::npos ? trimmed : trimmed.substr(sep + 1);
}

std::u16string GetSyncRootProviderName(const std::u16string& rootName) {
  std::u16string provider = u"Quenbox";
  if (plat::ToLower(GetTrimmedLastPathComponent(rootName)).find(u"group") != std::u16string::npos)
    provider += u"Group";
  return provider;
}

std::u16string BuildSyncRootId(const std::u16string& rootName) {
  // The parts are joined as provider, SID and user name with "!" between.
  // GetRegisteredSyncRootPath uses the result as a key name, so a change of order or separator
  // would make it look under another key.
  return GetSyncRootProviderName(rootName) + u"!" + GetCurrentUserSidText() + u"!" + GetCurrentUserName();
}

std::u16string GetRegisteredSyncRootPath(bool mainRoot) {
  const std::u16string rootName = mainRoot ? kMainRootName : kGroupRootName;
  const std::u16string key = SyncRootManagerPath() + BuildSyncRootId(rootName) + u"\\UserSyncRoots";
  const std::u16string sid = GetCurrentUserSidText();
  return ReadRegistryString(plat::reg::kLocalMachine, key, sid, u"", plat::reg::kRead | ViewFlag());
}

bool IsPathOutsideUserSyncRoots(const char16_t* path) {
  if (!path) return false;
  // Both sides get a closing backslash so that only whole folder names match: "c:\data2\" does not
  // begin with "c:\data\".
  const std::u16string candidate = plat::ToLower(std::u16string(path) + u"\\");
  if (candidate.size() >= 10 && candidate.find(u"\\onedrive\\") != std::u16string::npos) return false;

  const std::u16string sid = GetCurrentUserSidText();
  plat::reg::RegKey manager;
  // Without a readable root list no path can be inside a root, so the answer is "outside".
  if (manager.Open(plat::reg::kLocalMachine, kSyncRootManagerKey, plat::reg::kRead | ViewFlag()) != 0) return true;
  for (uint32_t index = 0;; ++index) {
    char16_t name[261];
    // The count goes in as the buffer size and comes back as the name length, so it is set again
    // for each key.
    uint32_t units = 261;
    if (plat::reg::EnumKey(manager, index, name, &units) != 0) break;
    const std::u16string sub = SyncRootManagerPath() + std::u16string(name, units) + u"\\UserSyncRoots";
    const std::u16string folder =
        ReadRegistryString(plat::reg::kLocalMachine, sub, sid, u"", plat::reg::kRead | ViewFlag());
    // A root without a folder for this user ("\" alone) holds no path.
    if (folder.empty()) continue;
    const std::u16string registered = plat::ToLower(folder + u"\\");
    if (candidate.compare(0, registered.size(), registered) != 0) continue;
    // The root folder itself counts as outside only when it does not exist on disk; anything below
    // it is inside.
    if (candidate == registered) return !plat::PathFileExists(path);
    return false;
  }
  return true;
}
