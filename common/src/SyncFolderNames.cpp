// Sync root folder names, the "<FileNotInFold>" marker, the virtual folder
// tests and the file-name rules of temporary and lock files.
#include "SyncFolderNames.h"

#include <stdexcept>
#include <vector>

#include "PathUtil.h"
#include "RegistryAccess.h"
#include "TextConvert.h"
#include "UiLanguage.h"
#include "UserValues.h"
#include "plat/ini.h"
#include "plat/wcase.h"

namespace {

// Sorts paths and file names by text matching: which root a path lies under, whether it carries
// the marker, and whether a name looks temporary or locked. The path helpers cut or rewrite text
// around a root name and do not look at the disk, while the virtual-folder tests read the folder's
// desktop.ini and compare it with a localized string or a resource id. Separators and letter case
// matter, since some tests expect backslashes or lower-case input and others expect slashes.
// Results come straight from the arguments; ClearLocalizedNameCache is the one that writes to the
// registry.
constexpr char16_t kLocalizedNameCacheKey[] = u"Software\\Microsoft\\Windows\\Shell\\LocalizedResourceName";

bool Contains(std::u16string_view text, std::u16string_view part) {
  return text.find(part) != std::u16string_view::npos;
}

std::u16string Join(std::u16string_view a, std::u16string_view b, std::u16string_view c = {}) {
  std::u16string s;
  s.reserve(a.size() + b.size() + c.size());
  s.append(a).append(b).append(c);
  return s;
}

// The folder name below a root folder: the text after "\<root>\" up to the
// next "\"; without the root, the "\\?\"-free path up to its first "\".
std::u16string FolderNameBelow(std::u16string_view path, std::u16string_view root_name) {
  std::u16string text(path);
  StripPathThrough(Join(u"\\", root_name, u"\\"), text);
  // With "A\b.txt" left, cut is 1 and "A" remains. Text without a backslash is kept whole, and
  // text that starts with one gives an empty name.
  size_t cut = text.find(u'\\');
  if (cut != std::u16string::npos) text.resize(cut);
  return text;
}

// The name part of a path: after its last "\" or "/".
std::u16string_view NameOf(std::u16string_view path) {
  // A path that ends in a separator gives an empty name, so callers test for empty before they
  // read name[0]. The result is a view into the caller's text and must not outlive it.
  size_t pos = path.find_last_of(u"\\/");
  return pos == std::u16string_view::npos ? path : path.substr(pos + 1);
}

// The extension: after the last "." of the name, or the whole name.
std::u16string_view ExtensionOf(std::u16string_view name) {
  // A name without a dot is its own extension, so a file called just "tmp" is treated like "a.tmp"
  // by the tests below.
  size_t pos = name.rfind(u'.');
  return pos == std::u16string_view::npos ? name : name.substr(pos + 1);
}

bool IsAsciiAlnum(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

// Characters the regular-expression "." does not match.
bool IsLineTerminator(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029; }

// The folder's localized name as the shell keeps it: desktop.ini
// [.ShellClassInfo] LocalizedResourceName "@<module>,-<id>". False when the
// folder has none.
bool GetFolderLocalizedName(std::u16string_view folder, std::u16string& module, int& id) {
  std::u16string ini = Join(folder, u"\\desktop.ini");
  std::u16string value;
  if (!plat::ReadProfileValue(u".ShellClassInfo", u"LocalizedResourceName", ini, &value)) return false;
  if (!value.empty() && value[0] == u'@') value.erase(0, 1);
  // The last comma is taken because the module path may hold commas itself: "@C:\a,b.dll,-101"
  // gives module "C:\a,b.dll" and id 101.
  size_t comma = value.rfind(u',');
  if (comma == std::u16string::npos) return false;
  module = value.substr(0, comma);
  int64_t n = 0;
  try {
    // Text without digits parses as 0 and does not throw, so the folder still counts as having a
    // name, with id 0. Only a number outside 64 bits ends in the catch.
    n = ParseInt64(std::u16string_view(value).substr(comma + 1));
  } catch (const std::out_of_range&) {
    return false;
  }
  // The id is stored with a minus sign in front, which is dropped here so that it compares with
  // the positive resource ids.
  id = static_cast<int>(n < 0 ? -n : n);
  return true;
}

bool IsVirtualFolder(std::u16string_view folder, const char* display_id, uint32_t res_id) {
  std::u16string module;
  int id = 0;
  if (!GetFolderLocalizedName(folder, module, id)) {
    // A failed lookup can already have filled module, when the id after the comma was out of
    // range, so both values are reset before the comparison.
    module.clear();
    id = 0;
  }
  if (module.size() > 255) module.resize(255);
  std::u16string text;
  LoadLocalizedString(text, display_id);
  // Either match is enough: the name text equal to the localized string, or the id equal to the
  // resource id. The module is not checked when the id matches.
  return text == module || static_cast<uint32_t>(id) == res_id;
}

}  // namespace

// ---- Root names and paths --------------------------------------------------------------

std::u16string GetRootFolderPath(int root_type) {
  switch (root_type) {
    case kRootPersonal: return Join(u"/", kPersonalRootName);
    case kRootShared: return Join(u"/", kSharedFolderRootName);
    case kRootGroup: return Join(u"/", kGroupRootName);
    default: return u"/";
  }
}

// The root name may stand anywhere in the path, and letter case must match exactly.
bool ContainsPublicRoot(std::u16string_view path) { return !path.empty() && Contains(path, kPublicRootName); }
bool ContainsGroupRoot(std::u16string_view path) { return !path.empty() && Contains(path, kGroupRootName); }

bool IsSharingFolderRootPath(std::u16string_view path) {
  // Both names are compared whole and with exact case, so a folder below them or a backslash form
  // does not match.
  return path == u"/. S_folder/. Sharing_folder" || path == u"/. S_folder/. Shared_folder";
}

bool IsSharedFolderPath(std::u16string_view lower_path) {
  if (lower_path.empty()) return false;
  // The search texts are lowered once, at the first call, but the path is not. The caller must
  // pass it in lower case with backslashes, or a root spelled with capitals is missed.
  static const std::u16string shared = plat::ToLower(Join(u"\\", kSharedFolderRootName));
  static const std::u16string group = plat::ToLower(Join(u"\\", kOlbrixGroupFolderName));
  return Contains(lower_path, shared) || Contains(lower_path, group);
}

std::u16string GetSharedFolderName(std::u16string_view path) {
  if (path.empty()) return {};
  return FolderNameBelow(path, kSharedFolderRootName);
}
std::u16string GetGroupFolderName(std::u16string_view path) {
  if (path.empty()) return {};
  return FolderNameBelow(path, kGroupRootName);
}
std::u16string GetPublicFolderName(std::u16string_view path) {
  if (path.empty()) return {};
  return FolderNameBelow(path, kPublicRootName);
}

std::u16string GetPathBelowRoot(std::u16string_view path, std::u16string_view root) {
  // A root of fewer than two units, such as "/" alone, names no folder to cut at, so the path is
  // returned unchanged.
  if (root.size() < 2) return std::u16string(path);
  std::u16string text(path);
  StripPathThrough(root, text);
  return text;
}

int GetDepthBelowRootFolder(std::u16string_view path) {
  std::u16string lower(path);
  for (auto& c : lower)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  // The list order decides, not the position in the path: the first name found ends the search.
  // Backslashes are counted from that name on, so "\. Shared_folder\A\b.txt" gives 2, and the root
  // itself gives 0, as does a path with no root name.
  for (const char16_t* name : {u". shared_folder", u". group_root", u". public_root", u". personal_root"}) {
    size_t pos = lower.find(name);
    if (pos == std::u16string::npos) continue;
    int count = 0;
    for (size_t i = pos; i < lower.size(); ++i)
      if (lower[i] == u'\\') ++count;
    return count;
  }
  return 0;
}

void NormalizeGroupDisplayPath(std::u16string& path) {
  // The group folder is lifted out of its root first, so the path shows it directly at the top.
  ReplaceAllNoCase(path, Join(Join(u"\\", kGroupRootName, u"\\"), kOlbrixGroupFolderName),
                   Join(u"\\", kOlbrixGroupFolderName));
  ReplaceAllNoCase(path, Join(u"\\", kPersonalFolderName), u"");
  // Replacing the name with itself is not idle: the search ignores case, so any spelling is
  // brought to the constant's own capitals.
  ReplaceAllNoCase(path, kSharedFolderRootName, kSharedFolderRootName);
}

bool MakePublicRootEntryPath(std::u16string_view suffix, std::u16string& path) {
  // Separators are unified before the split below, which looks for slashes alone. The caller's
  // path is changed here even when the function later returns false.
  for (auto& c : path)
    if (c == u'\\') c = u'/';
  size_t pos = 0;
  while ((pos = path.find(u"//", pos)) != std::u16string::npos) {
    path.replace(pos, 2, u"/");
    pos += 1;
  }
  if (path.size() < 2) return false;
  size_t slash = path.find(u'/', 1);
  if (slash == std::u16string::npos) return false;
  // The suffix goes on the first folder only. With suffix "_x", "\Team\docs\a.txt" has first
  // "Team" and rest "/docs/a.txt", and becomes the public root name followed by
  // "/Team_x/docs/a.txt". A path with nothing below its first folder was refused above.
  std::u16string first = path.substr(1, slash - 1);
  std::u16string rest = path.substr(slash);
  path = Join(kPublicRootName, u"/") + first + std::u16string(suffix) + rest;
  return true;
}

bool AppendPathSuffix(std::u16string_view suffix, std::u16string& path) {
  path.append(suffix);
  return true;
}

// ---- Marker, virtual folders and shell data --------------------------------------------

std::u16string RemoveFileNotInFoldMarker(std::u16string_view path) {
  std::u16string text(path);
  // The marker goes together with the slash before it, so "/a/<FileNotInFold>" becomes "/a" and
  // keeps no trailing separator.
  const std::u16string marker = Join(u"/", kFileNotInFoldMarker);
  size_t pos = 0;
  while ((pos = text.find(marker, pos)) != std::u16string::npos) text.erase(pos, marker.size());
  return text;
}

bool HasFileNotInFoldMarker(std::u16string_view path) {
  // This looks for the backslash form, whereas RemoveFileNotInFoldMarker strips the slash form; a
  // path must be in the matching style for each.
  return !path.empty() && Contains(path, Join(u"\\", kFileNotInFoldMarker));
}

bool MatchesSyncConfigPath(std::u16string_view path, std::u16string_view configured) {
  // A configured path with the marker stands for the files directly in its folder, so the parent
  // folders are compared. Otherwise the configured text may occur anywhere in the path. Both ways
  // ignore case.
  if (configured.size() >= 15 && Contains(configured, kFileNotInFoldMarker))
    return plat::ToLower(GetParentPathSlash(path)) == plat::ToLower(GetParentPathSlash(configured));
  return Contains(plat::ToLower(path), plat::ToLower(configured));
}

bool IsPersonalVirtualFolder(std::u16string_view folder) {
  return IsVirtualFolder(folder, "IDS_PERSON_VIRTUAL_FOLDER_NAME", kPersonalVirtualFolderResId);
}
bool IsSharedVirtualFolder(std::u16string_view folder) {
  return IsVirtualFolder(folder, "IDS_SHARE_VIRTUAL_FOLDER_NAME", kSharedVirtualFolderResId);
}
bool IsOlbrixVirtualFolder(std::u16string_view folder) {
  return IsVirtualFolder(folder, "IDS_OLBRIX_VIRTUAL_FOLDER_NAME", kOlbrixVirtualFolderResId);
}
bool IsPublicVirtualFolder(std::u16string_view folder) {
  return IsVirtualFolder(folder, "IDS_PUBLIC_VIRTUAL_FOLDER_NAME", kPublicVirtualFolderResId);
}

void ClearLocalizedNameCache() {
  if (!RegistryKeyExists(plat::reg::kCurrentUser, kLocalizedNameCacheKey, plat::reg::kRead)) return;
  std::vector<std::u16string> names;
  // The names are collected before anything is written, so the listing is finished when values
  // change. Matching values are emptied, not deleted.
  ListRegistryValueNames(plat::reg::kCurrentUser, kLocalizedNameCacheKey, names, plat::reg::kRead);
  for (const auto& name : names)
    if (Contains(name, u"HVORes"))
      WriteRegistryStringAllAccess(plat::reg::kCurrentUser, kLocalizedNameCacheKey, name, u"");
}

int GetHybridRootIconIndex(std::u16string_view relative) {
  std::u16string file = GetHybridRoot() + std::u16string(relative) + u"\\Desktop.ini";
  char16_t buffer[512] = {};
  plat::GetPrivateProfileString(u".ShellClassInfo", u"IconResource", u"", buffer, 512, file.c_str());
  std::vector<std::u16string> parts;
  SplitString(buffer, u",", parts);
  // SplitString drops empty parts, so a missing value or one without an index yields fewer than
  // two parts. The result 0 therefore means either index 0 or no usable index, and callers cannot
  // tell them apart.
  if (parts.size() < 2) return 0;
  try {
    // An index the 32-bit result cannot hold is no index.
    int64_t index = ParseInt64(parts[1]);
    if (index < INT32_MIN || index > INT32_MAX) return 0;
    return static_cast<int>(index);
  } catch (const std::out_of_range&) {
    return 0;
  }
}

// ---- File-name rules --------------------------------------------------------------------

bool MatchesTmpNamePattern(std::u16string_view text) {
  // [a-zA-Z0-9]+\.tmp, the whole text, letters in any case.
  if (text.size() < 5) return false;
  // The length test leaves at least one unit before this four-unit tail, so "a.tmp" can pass and
  // ".tmp" alone cannot.
  std::u16string_view tail = text.substr(text.size() - 4);
  if (!plat::EqualsNoCase(tail, u".tmp")) return false;
  for (size_t i = 0; i + 4 < text.size(); ++i)
    if (!IsAsciiAlnum(text[i])) return false;
  return true;
}

bool MatchesOfficeLockNamePattern(std::u16string_view text) {
  // ~\$.+\.(doc|xls|ppt)x?, the whole text, letters in any case.
  if (text.size() < 2 || text[0] != u'~' || text[1] != u'$') return false;
  auto middle_ok = [&](size_t suffix_len) {
    // Two units for "~$", at least one for the middle, then the suffix: "~$a.doc" has 7 units and
    // just passes with a suffix of 4, while "~$.doc" is too short.
    if (text.size() < 2 + 1 + suffix_len) return false;
    std::u16string_view suffix = text.substr(text.size() - suffix_len);
    if (suffix[0] != u'.') return false;
    std::u16string_view kind = suffix.substr(1, 3);
    if (!plat::EqualsNoCase(kind, u"doc") && !plat::EqualsNoCase(kind, u"xls") && !plat::EqualsNoCase(kind, u"ppt"))
      return false;
    // The five-unit form is valid only with a final "x", as in ".docx"; the four-unit form has no
    // such unit to read.
    if (suffix_len == 5 && suffix[4] != u'x' && suffix[4] != u'X') return false;
    for (size_t i = 2; i < text.size() - suffix_len; ++i)
      if (IsLineTerminator(text[i])) return false;
    return true;
  };
  return middle_ok(5) || middle_ok(4);
}

bool IsOfficeTempFileName(std::u16string_view path) {
  if (path.empty()) return false;
  std::u16string_view name = NameOf(path);
  // The last test is wider than the first and accepts names such as "a-b.tmp", which the
  // letters-and-digits pattern refuses.
  return MatchesTmpNamePattern(name) || MatchesOfficeLockNamePattern(name) || HasTmpExtension(path);
}

bool IsTempOrLockFileExtension(std::u16string_view path) {
  if (path.empty()) return false;
  std::u16string_view name = NameOf(path);
  std::u16string ext = plat::ToLower(ExtensionOf(name));
  if (ext == u"tmp" || ext == u"laccdb") return true;
  // One leading "~" or "$" is enough here, unlike IsTildeDollarFileName, which needs both in that
  // order.
  return !name.empty() && (name[0] == u'~' || name[0] == u'$');
}

bool HasTmpExtension(std::u16string_view path) {
  if (path.empty()) return false;
  return plat::ToLower(ExtensionOf(NameOf(path))) == u"tmp";
}

bool IsDotFileName(std::u16string_view path) {
  std::u16string_view name = NameOf(path);
  return !name.empty() && name[0] == u'.';
}

bool IsTildeDollarFileName(std::u16string_view path) {
  std::u16string_view name = NameOf(path);
  return name.size() >= 2 && name[0] == u'~' && name[1] == u'$';
}

bool HasInvalidFileNameChar(std::u16string_view text) {
  // Separators and the colon count as invalid, so pass a single name: a full path such as "C:\a"
  // is reported as having a bad character.
  return text.find_first_of(u"\\<>:\"/|?*") != std::u16string_view::npos;
}
