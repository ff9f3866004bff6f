#pragma once
// The sync folder's entries in Explorer: on Windows 10 and later the
// navigation-pane entry registered under a fixed class id (only unpinned
// here: the placeholder provider registers an entry of its own), before it a
// shortcut in the user's Links folder. Callers make a temporary object and
// call one operation; every failure ends the operation quietly.
#include <string>

inline constexpr char16_t kNavPaneClassId[] = u"{E8F70D57-402A-4B3E-A446-3B5C12DA4164}";
inline constexpr char16_t kNavPaneInstanceClassId[] = u"{0E5AAE11-A475-4c5b-AB00-C66DE400274E}";

class SyncFolderLinkManager {
 public:
  SyncFolderLinkManager() = default;
  virtual ~SyncFolderLinkManager() = default;

  // Windows 10 and later: Unpin; before: the Links shortcut to the folder.
  void Link(const std::u16string& syncFolder);
  // Windows 10 and later: Unpin; before: the Links shortcut deleted.
  void Unlink();
  // Clears "System.IsPinnedToNameSpaceTree" of an existing registration;
  // never creates the key.
  void Unpin();
  // The whole namespace folder registration, row by row, stopping at the
  // first key that cannot be created.
  void Register(const std::u16string& targetFolder, const std::u16string& displayName,
                const std::u16string& icon);
  void RefreshIcon();
  void CreateLinksShortcut(const std::u16string& targetFolder, const std::u16string& displayName);
  void DeleteLinksShortcut();
  void SetDefaultIcon();
  void UpdateShortcutIcon();

  // plist.ini [AppModuleInfo] "LocalAppName"; empty when absent.
  static std::u16string DisplayName();
  // The Links shortcut's path for the display name; empty without a Links folder.
  static std::u16string ShortcutPath(const std::u16string& displayName);
};
