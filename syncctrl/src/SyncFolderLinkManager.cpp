// The sync folder's Explorer entries: the navigation-pane registration under
// the drive's class id, its pin flag and icon, and the Links shortcut of
// systems before Windows 10. Every failure ends an operation quietly.
#include "SyncFolderLinkManager.h"

#include <cstdint>

#include "DataFolders.h"
#include "OsInfo.h"
#include "PathUtil.h"
#include "PlistConfig.h"
#include "plat/file.h"
#include "plat/path.h"
#include "plat/registry.h"
#include "plat/shelllink.h"

namespace {

namespace reg = plat::reg;

// The 64-bit view is asked for explicitly, so a 32-bit build reaches the same class keys as 64-bit
// Explorer instead of the redirected ones.
constexpr uint32_t kKeyAccess = reg::kAllAccess | reg::kWow64_64Key;
constexpr char16_t kPinnedValue[] = u"System.IsPinnedToNameSpaceTree";
constexpr char16_t kShell32Icon[] = u"%SystemRoot%\\system32\\shell32.dll";

std::u16string ClassKey() { return std::u16string(u"Software\\Classes\\CLSID\\") + kNavPaneClassId; }

// The Links known folder; empty when it cannot be found.
std::u16string LinksFolder() { return plat::KnownFolderPath(plat::KnownFolder::kLinks); }

// One value of the namespace registration.
struct RegisterRow {
  // Path below the current-user root; several rows may name the same key, each writing another
  // value of it.
  std::u16string key;
  // An empty name addresses the key's default value.
  const char16_t* name;
  uint32_t type;
  std::u16string text;  // string rows; empty: the value is skipped
  uint32_t number;      // DWORD rows
};

}  // namespace

std::u16string SyncFolderLinkManager::DisplayName() {
  return ReadPlistValue(u"AppModuleInfo", u"LocalAppName", u"");
}

// Gives an empty path when the Links folder is unknown. Otherwise a display name "Drive" becomes
// "<Links>\Drive.lnk", so creation, deletion and the icon update meet at the same file only while
// the name stays the same.
std::u16string SyncFolderLinkManager::ShortcutPath(const std::u16string& displayName) {
  const std::u16string links = LinksFolder();
  if (links.empty()) return {};
  return links + u"\\" + displayName + u".lnk";
}

void SyncFolderLinkManager::Link(const std::u16string& syncFolder) {
  const std::u16string name = DisplayName();
  if (IsWindows10OrLater())
    Unpin();
  else
    CreateLinksShortcut(syncFolder, name);
}

void SyncFolderLinkManager::Unlink() {
  if (IsWindows10OrLater())
    Unpin();
  else
    DeleteLinksShortcut();
}

void SyncFolderLinkManager::Unpin() {
  reg::RegKey key;
  // Opened, not created: where no registration exists, clearing the pin must not leave behind a
  // class key holding nothing but the flag.
  if (key.Open(reg::kCurrentUser, ClassKey(), kKeyAccess) != 0) return;  // never created here
  reg::SetDword(key, kPinnedValue, 0);
}

// Writes the registration row by row for the current user. There is no rollback: when a key cannot
// be created, the rows before it stay written and the later ones are left out. Results of the
// value writes are not looked at.
void SyncFolderLinkManager::Register(const std::u16string& targetFolder, const std::u16string& displayName,
                                     const std::u16string& icon) {
  const std::u16string cls = ClassKey();
  const std::u16string instance = cls + u"\\Instance";
  const std::u16string bag = instance + u"\\InitPropertyBag";
  const std::u16string folder = cls + u"\\ShellFolder";
  // The desktop namespace row makes Explorer list the class, and the last row, whose value name is
  // the class id itself, keeps its icon off the desktop.
  const RegisterRow rows[] = {
      {cls, u"", reg::kTypeSz, displayName, 0},
      {cls + u"\\DefaultIcon", u"", reg::kTypeExpandSz, icon, 0},
      {cls, kPinnedValue, reg::kTypeDword, {}, 1},
      {cls, u"SortOrderIndex", reg::kTypeDword, {}, 0x42},
      {cls + u"\\InProcServer32", u"", reg::kTypeExpandSz, u"%systemroot%\\system32\\shell32.dll", 0},
      {instance, u"CLSID", reg::kTypeSz, kNavPaneInstanceClassId, 0},
      {bag, u"Attributes", reg::kTypeDword, {}, 0x11},
      {bag, u"TargetFolderPath", reg::kTypeExpandSz, targetFolder, 0},
      {folder, u"FolderValueFlags", reg::kTypeDword, {}, 0x28},
      {folder, u"Attributes", reg::kTypeDword, {}, 0xF080004D},
      {std::u16string(u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\") +
           kNavPaneClassId,
       u"", reg::kTypeSz, displayName, 0},
      {u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel", kNavPaneClassId,
       reg::kTypeDword, {}, 1},
  };
  for (const RegisterRow& row : rows) {
    reg::RegKey key;
    // The key is made before the row's text is looked at: with an empty icon, DefaultIcon still
    // comes into being, only without its default value.
    if (key.Create(reg::kCurrentUser, row.key, kKeyAccess) != 0) return;  // stop at the first failure
    if (row.type == reg::kTypeDword)
      reg::SetDword(key, row.name, row.number);
    else if (!row.text.empty())
      reg::SetString(key, row.name, row.text, row.type);
  }
}

void SyncFolderLinkManager::RefreshIcon() {
  if (IsWindows10OrLater())
    SetDefaultIcon();
  else
    UpdateShortcutIcon();
}

void SyncFolderLinkManager::CreateLinksShortcut(const std::u16string& targetFolder,
                                                const std::u16string& displayName) {
  if (LinksFolder().empty()) return;
  if (GetInstallPath().empty()) return;
  const std::u16string path = ShortcutPath(displayName);
  const std::u16string shortPath = ToShortPathName(path);
  // An older shortcut of the same name is removed first, so the new one starts from nothing but
  // the fields set below.
  if (plat::PathFileExists(shortPath)) plat::DeleteFile(shortPath);
  plat::shell::ShellLink link;
  link.target = targetFolder;
  link.description = displayName;
  link.iconPath = GetResourceDllPath();
  // A negative index selects an icon by resource id, here 711, not by its position in the DLL.
  link.iconIndex = -711;
  plat::shell::SaveShellLink(shortPath, link);
}

void SyncFolderLinkManager::DeleteLinksShortcut() {
  if (LinksFolder().empty()) return;
  if (GetInstallPath().empty()) return;
  // The path is rebuilt from the current display name; a shortcut made under another name is not
  // found and stays.
  const std::u16string path = ToShortPathName(ShortcutPath(DisplayName()));
  if (plat::PathFileExists(path)) plat::DeleteFile(path);
}

void SyncFolderLinkManager::SetDefaultIcon() {
  reg::RegKey key;
  // Only an entry already registered gets the icon; a missing key ends the call.
  if (key.Open(reg::kCurrentUser, ClassKey() + u"\\DefaultIcon", kKeyAccess) != 0) return;
  // Stores "%SystemRoot%\system32\shell32.dll,-4". The expandable string type is needed for the
  // variable in it to be resolved by readers.
  reg::SetString(key, u"", std::u16string(kShell32Icon) + u",-4", reg::kTypeExpandSz);
}

void SyncFolderLinkManager::UpdateShortcutIcon() {
  if (LinksFolder().empty()) return;
  const std::u16string path = ShortcutPath(DisplayName());
  plat::shell::ShellLink link;
  // The existing link is loaded first so that its target and description survive the save; only
  // the icon fields change. Without a readable shortcut nothing is created.
  if (!plat::shell::LoadShellLink(path, &link)) return;
  link.iconPath = kShell32Icon;
  link.iconIndex = 4;
  plat::shell::SaveShellLink(path, link);
}
