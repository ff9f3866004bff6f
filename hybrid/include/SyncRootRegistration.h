#pragma once
// A sync folder as the shell and the placeholder layer know it: its id,
// display name, namespace class and icon; its registration with the layer
// and its registry record under HKLM SyncRootManager; its navigation-pane
// entry under HKCU in both registry views; the thumbnail handler.
#include <string>
#include <string_view>

namespace hybrid {

inline constexpr char16_t kSyncRootManagerKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager";
inline constexpr char16_t kThumbnailClsid[] = u"{3083761F-713A-4778-B16A-7A999A97B701}";
inline constexpr char16_t kPersonalClsid[] = u"{BB0BFCFF-E684-4480-BD46-6D3CB617CF5F}";
inline constexpr char16_t kGroupClsid[] = u"{B7147CC0-EF89-4F69-ABC0-FDAAC6A099C3}";
inline constexpr char16_t kNameSpaceKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace";
inline constexpr char16_t kNewStartPanelKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel";
inline constexpr char16_t kPinnedValue[] = u"System.IsPinnedToNameSpaceTree";

// The last component of a root path (trailing separators dropped).
std::u16string RootFolderName(std::u16string_view path);

std::u16string MakeSyncRootId(std::u16string_view path);
std::u16string MakeSyncRootDisplayName(std::u16string_view path);
std::u16string SelectNamespaceClsid(std::u16string_view path);
std::u16string ReadNamespaceClsid(std::u16string_view path);
std::u16string GetProviderModulePath();
std::u16string GetResourceLibraryPath();
std::u16string MakeIconResource();

bool IsUserSyncRootRegistered(std::u16string_view path);
bool IsSyncRootFolder(std::u16string_view path);
bool WriteSyncRootManagerKey(std::u16string_view path);
bool RegisterSyncRoot(const char16_t* path);
bool EnsureSyncRootRegistered(std::u16string_view path);
// view 0: the native (64-bit) view; 1: the 32-bit view.
void RegisterNavigationPaneFolder(std::u16string_view path, int view);
void RegisterThumbnailProvider(std::u16string_view path);
bool UnregisterSyncRoot(std::u16string_view path);
void RemoveNavigationPaneFolder(std::u16string_view id);

// After every connection: the root's own navigation-pane class and entry,
// stale ones of the same name removed. view 0: the 32-bit view; 1: 64-bit.
void RefreshNavigationPaneFolder(std::u16string_view path);
void RefreshNavigationPaneView(std::u16string_view path, int view);
void DeleteSyncFolderQuickAccessByFolder(std::u16string_view path);

}  // namespace hybrid
