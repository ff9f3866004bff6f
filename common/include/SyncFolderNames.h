#pragma once
// The sync root's virtual top folders, paths that contain them, the marker
// of a file outside every synced folder, and the file-name rules of office
// temporary and lock files.
#include <cstdint>
#include <string>
#include <string_view>

// Root folder names (exact texts).
inline constexpr char16_t kPersonalRootName[] = u". Personal_Root";
inline constexpr char16_t kSharedFolderRootName[] = u". Shared_folder";
inline constexpr char16_t kGroupRootName[] = u". Group_Root";
inline constexpr char16_t kPublicRootName[] = u". Public_Root";
inline constexpr char16_t kPersonalFolderName[] = u". Personal_folder";
inline constexpr char16_t kOlbrixGroupFolderName[] = u"Tevrin Olbrix Drive - Group";
inline constexpr char16_t kFileNotInFoldMarker[] = u"<FileNotInFold>";

// Resource string ids of the virtual folders' display names.
inline constexpr uint32_t kSharedVirtualFolderResId = 739;
inline constexpr uint32_t kPersonalVirtualFolderResId = 41619;
inline constexpr uint32_t kOlbrixVirtualFolderResId = 740;
inline constexpr uint32_t kPublicVirtualFolderResId = 41618;

// Root types of GetRootFolderPath.
enum RootFolderType : int { kRootPersonal = 0, kRootShared = 1, kRootGroup = 2 };

// ---- Root names and paths --------------------------------------------------------------------
// "/" + the root name of the type; "/" alone for other types.
std::u16string GetRootFolderPath(int root_type);
bool ContainsPublicRoot(std::u16string_view path);
bool ContainsGroupRoot(std::u16string_view path);
bool IsSharingFolderRootPath(std::u16string_view path);
// `lower_path` must be lower-cased by the caller.
bool IsSharedFolderPath(std::u16string_view lower_path);
std::u16string GetSharedFolderName(std::u16string_view path);
std::u16string GetGroupFolderName(std::u16string_view path);
std::u16string GetPublicFolderName(std::u16string_view path);
// The part after the root (case ignored), or the path when the root has fewer
// than 2 characters.
std::u16string GetPathBelowRoot(std::u16string_view path, std::u16string_view root);
// The part after the hybrid sync root that the sync program reports, or the
// path. Asks the sync program over its pipe (starting it when its pipe is
// absent), so it may block for up to about a minute.
std::u16string GetPathBelowHybridSyncRoot(std::u16string_view path);
int GetDepthBelowRootFolder(std::u16string_view path);
void NormalizeGroupDisplayPath(std::u16string& path);
bool MakePublicRootEntryPath(std::u16string_view suffix, std::u16string& path);
bool AppendPathSuffix(std::u16string_view suffix, std::u16string& path);
// NormalizeGroupDisplayPath on the path text of the item part and of the
// parent part of the sync engine's attribute answer
// (FileAdvancedInfoWithParent, whose parts carry the text as `path`).
template <typename AdvancedInfoWithParent>
void NormalizeAdvancedInfoPaths(AdvancedInfoWithParent& info) {
  NormalizeGroupDisplayPath(info.item.path);
  NormalizeGroupDisplayPath(info.parent.path);
}

// ---- Marker, virtual folders, shell data ----------------------------------------------------
std::u16string RemoveFileNotInFoldMarker(std::u16string_view path);
bool HasFileNotInFoldMarker(std::u16string_view path);
bool MatchesSyncConfigPath(std::u16string_view path, std::u16string_view configured);
bool IsPersonalVirtualFolder(std::u16string_view folder);
bool IsSharedVirtualFolder(std::u16string_view folder);
bool IsOlbrixVirtualFolder(std::u16string_view folder);
bool IsPublicVirtualFolder(std::u16string_view folder);
// Deletes Explorer's cached names of the product's resource library (values
// containing "HVORes" under HKCU ...\Shell\LocalizedResourceName).
void ClearLocalizedNameCache();
// Icon index of <hybrid root><relative>\Desktop.ini, 0 when none.
int GetHybridRootIconIndex(std::u16string_view relative);

// ---- File-name rules ---------------------------------------------------------------------------
bool MatchesTmpNamePattern(std::u16string_view text);
bool MatchesOfficeLockNamePattern(std::u16string_view text);
bool IsOfficeTempFileName(std::u16string_view path);
bool IsTempOrLockFileExtension(std::u16string_view path);
bool HasTmpExtension(std::u16string_view path);
bool IsDotFileName(std::u16string_view path);
bool IsTildeDollarFileName(std::u16string_view path);
bool HasInvalidFileNameChar(std::u16string_view text);
