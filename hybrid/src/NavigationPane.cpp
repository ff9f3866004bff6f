// The navigation-pane clean-up after each connection: stale classes and
// entries that carry the root's display name or id are removed, the root's
// own class is pinned and pointed at the current folder, and its NameSpace
// entry is written again, in the 32-bit and the 64-bit view.
#include <string>
#include <vector>

#include "OsInfo.h"
#include "RegistryAccess.h"
#include "SyncRootRegistration.h"
#include "plat/registry.h"
#include "plat/wcase.h"

namespace reg = plat::reg;

namespace hybrid {

namespace {

constexpr uint32_t kMaxSubKeyUnits = 1024;

bool SameText(std::u16string_view a, std::u16string_view b) { return plat::ToLower(a) == plat::ToLower(b); }

// The sub-keys present now: a deletion during the walk does not make the
// walk skip the one after it. The walk ends at the first enumeration error.
std::vector<std::u16string> SubKeys(reg::Key key) {
  std::vector<std::u16string> out;
  for (uint32_t i = 0;; ++i) {
    char16_t name[kMaxSubKeyUnits + 1];
    uint32_t units = kMaxSubKeyUnits + 1;
    if (reg::EnumKey(key, i, name, &units) != 0) break;
    out.emplace_back(name, units);
  }
  return out;
}

std::u16string DefaultText(reg::Key parent, const std::u16string& sub, uint32_t view) {
  reg::RegKey k;
  if (k.Open(parent, sub, reg::kRead | view) != 0) return {};
  std::u16string text;
  if (reg::GetString(k, u"", &text) != 0) return {};
  return text;
}

void SetPinned(reg::Key clsid, const std::u16string& sub, uint32_t view, uint32_t value) {
  reg::RegKey k;
  if (k.Create(clsid, sub, reg::kAllAccess | view, reg::kOptionNonVolatile) == 0) reg::SetDword(k, kPinnedValue, value);
}

}  // namespace

void RefreshNavigationPaneFolder(std::u16string_view path) {
  RefreshNavigationPaneView(path, 0);
  if (Is64BitBuild()) RefreshNavigationPaneView(path, 1);
}

void RefreshNavigationPaneView(std::u16string_view path, int view) {
  std::u16string display = MakeSyncRootDisplayName(path);
  std::u16string id = MakeSyncRootId(path);
  if (id.empty()) return;
  std::u16string ns = ReadNamespaceClsid(path);
  if (ns.empty()) return;
  const uint32_t viewFlag = view == 0 ? reg::kWow64_32Key : reg::kWow64_64Key;

  reg::RegKey clsid;
  if (clsid.Open(reg::kClassesRoot, u"CLSID", reg::kAllAccess | viewFlag) == 0) {
    bool ownFound = false;
    for (const std::u16string& k : SubKeys(clsid)) {
      if (!SameText(DefaultText(clsid, k, viewFlag), display)) continue;
      if (!SameText(k, ns)) {
        SetPinned(clsid, k, viewFlag, 0);
        reg::DeleteTree(clsid, k);
      } else {
        SetPinned(clsid, k, viewFlag, 1);
        reg::RegKey bag;
        if (bag.Create(clsid, k + u"\\Instance\\InitPropertyBag", reg::kAllAccess | viewFlag,
                       reg::kOptionNonVolatile) == 0)
          reg::SetString(bag, u"TargetFolderPath", path);
        ownFound = true;
      }
    }
    if (!ownFound && view == 0) RegisterNavigationPaneFolder(path, 1);
    clsid.Close();
  }

  reg::RegKey names;
  if (names.Open(reg::kCurrentUser, kNameSpaceKey, reg::kAllAccess | viewFlag) == 0) {
    for (const std::u16string& k : SubKeys(names)) {
      std::u16string value = DefaultText(names, k, viewFlag);
      if ((SameText(value, id) && !SameText(k, ns)) || SameText(value, display)) reg::DeleteTree(names, k);
    }
    reg::RegKey own;
    if (own.Create(names, ns, reg::kAllAccess | viewFlag, reg::kOptionNonVolatile) == 0) reg::SetString(own, u"", id);
  }
}

void DeleteSyncFolderQuickAccessByFolder(std::u16string_view path) {
  std::u16string id = MakeSyncRootId(path);
  if (!id.empty()) RemoveNavigationPaneFolder(id);
}

}  // namespace hybrid
