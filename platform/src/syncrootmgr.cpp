// Unregistering a sync root by its id (plat/syncrootmgr.h).
#include "plat/syncrootmgr.h"

#include <string>
#include <vector>

#include "plat/cloudfiles.h"
#include "plat/registry.h"

namespace plat::syncroots {

namespace {
constexpr char16_t kManagerKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager";
}

HResult UnregisterById(std::u16string_view id) {
  // An empty id would leave the path ending at the manager key, and a backslash would reach a
  // nested key, so both count as not found.
  if (id.empty() || id.find(u'\\') != std::u16string_view::npos) return kHrNotFound;
  std::u16string key = std::u16string(kManagerKey) + u"\\" + std::u16string(id);
  reg::RegKey k;
  if (k.Open(reg::kLocalMachine, key, reg::kRead | reg::kWow64_64Key) != 0) return kHrNotFound;
  reg::RegKey users;
  // The roots are unregistered first, because the values that name them disappear with the tree
  // deleted below. An entry without this subkey is still deleted.
  if (users.Open(k, u"UserSyncRoots", reg::kRead) == 0) {
    std::vector<std::u16string> names;
    reg::ListValueNames(users, &names);
    for (auto& name : names) {
      std::u16string root;
      if (reg::GetString(users, name, &root) == 0 && !root.empty()) cf::UnregisterSyncRoot(root);
    }
  }
  users.Close();
  k.Close();
  reg::RegKey manager;
  if (manager.Open(reg::kLocalMachine, kManagerKey, reg::kAllAccess | reg::kWow64_64Key) != 0) return kHrNotFound;
  uint32_t e = reg::DeleteTree(manager, id);
  // A Win32 error goes into the low 16 bits of the result, so error 5 is returned as 0x80070005.
  return e == 0 ? 0 : static_cast<HResult>(0x80070000u | (e & 0xFFFF));
}

}  // namespace plat::syncroots
