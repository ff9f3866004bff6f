// A changed sync configuration carried to the local folder: the selected
// folders moved to a new root, deselected folders removed.
//
// Selection paths come from the server and the host: one with an empty,
// "." or ".." component or a NUL is left alone (Warning line), so that no
// removal or move reaches outside the roots. A moved folder whose files did
// not all arrive (same size at the target) keeps its source, and so does the
// previous root while it holds such files.
#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "DebugTrace.h"
#include "HVOSyncMgr.h"
#include "LocalFileHelpers.h"
#include "LogManager.h"
#include "PathUtil.h"
#include "SyncConfigManager.h"
#include "SyncFolderNames.h"
#include "SyncLogInfo.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"
#include "plat/file.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace {

// As the last component of a selection path, this stands for the files lying directly in a folder,
// without its subfolders. "/a" covers the whole tree, "/a/<FileNotInFold>" the loose files of "/a"
// alone.
constexpr char16_t kMarker[] = u"<FileNotInFold>";
constexpr char16_t kSharedRootEntry[] = u"/. Shared_folder";
constexpr char16_t kSharedRootName[] = u". Shared_folder";
constexpr char16_t kLongPrefix[] = u"\\\\?\\";

// What one apply run noted on the sync thread: the previous root (the
// stop of the walk up from emptied folders) and whether a move left files
// behind.
thread_local std::u16string t_stopRoot;
thread_local bool t_moveLeftFiles = false;

std::u16string Backslashed(std::u16string path) {
  std::replace(path.begin(), path.end(), u'/', u'\\');
  return path;
}

// std::size counts the closing NUL, hence the - 1. The length test comes first so that the start
// position passed to substr cannot wrap below zero.
bool EndsWithMarker(std::u16string_view path) {
  return path.size() >= std::size(kMarker) - 1 &&
         plat::EqualsNoCase(path.substr(path.size() - (std::size(kMarker) - 1)), kMarker);
}

// The local folder of a selection path joined to a root: "\" separators,
// the marker removed.
std::u16string LocalFolderOf(const std::u16string& path) {
  // The trimming after this takes off a separator left behind by the marker, but a lone "\" stays.
  // Root "C:\Sync" with "/a/<FileNotInFold>" gives "C:\Sync\a".
  std::u16string local = Backslashed(RemoveFileNotInFoldMarker(path));
  while (local.size() > 1 && local.back() == u'\\') local.pop_back();
  return local;
}

// A path that already has the prefix comes back unchanged, so callers may pass one through twice.
std::u16string Long(const std::u16string& path) {
  return path.rfind(kLongPrefix, 0) == 0 ? path : kLongPrefix + path;
}

uint32_t AttributesOf(const std::u16string& path) { return plat::GetFileAttributes(ToShortPathName(path)); }
bool IsFolder(const std::u16string& path) {
  const uint32_t a = AttributesOf(path);
  return a != plat::kInvalidFileAttributes && (a & plat::fattr::kDirectory) != 0;
}
bool Exists(const std::u16string& path) { return AttributesOf(path) != plat::kInvalidFileAttributes; }

bool IsDesktopIni(std::u16string_view name) { return plat::EqualsNoCase(name, u"desktop.ini"); }

struct Entry {
  std::u16string name;
  bool folder = false;
  uint64_t size = 0;
};

// The list is complete before it is returned, so callers can move or remove the entries while they
// loop over it. A folder that cannot be opened gives an empty list.
std::vector<Entry> List(const std::u16string& folder) {
  std::vector<Entry> out;
  plat::FindData data;
  plat::FindHandle find = plat::FindHandle::First(Long(folder) + u"\\*", &data);
  if (!find) return out;
  do {
    std::u16string name = data.file_name;
    if (name == u"." || name == u"..") continue;
    out.push_back({name, (data.attributes & plat::fattr::kDirectory) != 0,
                   (static_cast<uint64_t>(data.size_high) << 32) | data.size_low});
  } while (find.Next(&data));
  return out;
}

// Files below `source` (desktop.ini aside) without a same-size file at the
// same place below `target`.
bool LeftBehind(const std::u16string& source, const std::u16string& target) {
  if (!IsFolder(source)) {
    if (!Exists(source)) return false;
    plat::FileAttributeData a{}, b{};
    if (!plat::GetFileAttributesEx(Long(source), &a)) return false;
    // Only the size is compared, not the content. A folder standing where the file belongs counts
    // as a missing file.
    return !plat::GetFileAttributesEx(Long(target), &b) || a.size() != b.size() ||
           (b.attributes & plat::fattr::kDirectory) != 0;
  }
  // Goes down folder by folder and stops at the first file left. A tree that holds nothing but
  // empty folders leaves nothing behind.
  for (const Entry& e : List(source)) {
    if (!e.folder && IsDesktopIni(e.name)) continue;
    if (LeftBehind(source + u"\\" + e.name, target + u"\\" + e.name)) return true;
  }
  return false;
}

// The length test turns away a bare "/", which would select the root itself and so expose it to
// removal as a whole.
bool SoundEntry(const std::u16string& path) {
  return path.size() >= 2 && path[0] == u'/' && syncmgr::HasSoundComponents(path, 1);
}

// The entries whose paths are sound; a Warning line for each other one.
SyncConfigSet SoundEntries(const SyncConfigSet& entries) {
  SyncConfigSet out;
  for (const _SYNCCONFIG_INFO& e : entries) {
    if (SoundEntry(e.strServerPath))
      out.insert(e);
    else
      WriteLog(LogCategorySync, LogLevelWarning, u"A selection path that is not sound is left alone: " + e.strServerPath);
  }
  return out;
}

// Creates missing parents first by calling itself on the path cut at the last separator: for
// "C:\New\a\b" it settles "C:\New\a" before creating "b". The second IsFolder covers a folder that
// came into being between the first test and the create call.
bool MakeFolders(const std::u16string& folder) {
  if (folder.empty() || IsFolder(folder)) return true;
  const size_t at = folder.find_last_of(u'\\');
  if (at != std::u16string::npos && at > 0 && !MakeFolders(folder.substr(0, at))) return false;
  return plat::CreateDirectory(Long(folder)) || IsFolder(folder);
}

// Moves one file, or copies it when the move fails.
void MoveOrCopy(const std::u16string& from, const std::u16string& to, bool sameDrive, const SyncStateWord* stop) {
  // After the fallback copy the source file is still there. MoveSelectedFolders removes it later,
  // once LeftBehind has found the copy at the target.
  if (MoveItemWithProgress(Long(from), Long(to), sameDrive, stop)) return;
  if (!plat::CopyFile(Long(from), Long(to), false))
    WriteLog(LogCategorySync, LogLevelWarning, u"Neither moved nor copied: " + from);
}

}  // namespace

// Runs only when both the present and the last configuration have a single selection, since the
// roots read below are the single ones.
void CHVOSyncMgr::ApplyChangedSyncConfig() {
  CSyncConfigManager& config = CSyncConfigManager::Instance();
  if (!config.HasSingleSelectedConfig() || !config.HasSingleSelectedLastConfig()) return;
  SyncConfigSet previous, current;
  config.CollectLastConfigEntries(previous);
  config.CollectConfigEntries(current);
  ApplyChangedSyncConfigPaths(config.GetSingleLastConfigPath(), config.GetSingleConfigPath(), previous, current);
}

void CHVOSyncMgr::ApplyChangedSyncConfigPaths(const std::u16string& previousRoot, const std::u16string& currentRoot,
                                              const SyncConfigSet& previous, const SyncConfigSet& current) {
  // From here on only checked entries are used, as their paths are appended to the roots to form
  // the names that get moved or deleted.
  const SyncConfigSet prev = SoundEntries(previous);
  const SyncConfigSet cur = SoundEntries(current);
  t_stopRoot = previousRoot;
  t_moveLeftFiles = false;
  // Roots that differ only in case count as the same folder. Moving one onto the other and then
  // deleting the previous root would hit the same files.
  if (!previousRoot.empty() && !currentRoot.empty() && plat::ToLower(previousRoot) != plat::ToLower(currentRoot)) {
    MoveSelectedFolders(previousRoot, currentRoot, prev, cur);
    // Comes after the selected folders and takes the full selections again. The deletion of the
    // previous root must stay last, because it rests on what both moves brought over.
    MoveRootFolder(previousRoot, currentRoot, prev, cur);
    if (IsFolder(previousRoot)) {
      // A failure noted by MoveSelectedFolders is enough to keep the root; otherwise the whole
      // tree is compared, so that one file missing at the new root prevents the deletion.
      if (t_moveLeftFiles || LeftBehind(previousRoot, currentRoot))
        WriteLog(LogCategorySync, LogLevelWarning,
                 u"The previous sync folder is kept: some of its files are not at the new one: " + previousRoot);
      else
        DeleteDirectoryRecursive(ToShortPathName(previousRoot).c_str());
    }
  } else if (!previousRoot.empty()) {
    RemoveDeselectedFolders(previousRoot, prev, cur);
  }
  // Cleared so that a later call on this thread does not stop at the root of this run;
  // RemoveEmptyFolderChain then asks the configuration instead.
  t_stopRoot.clear();
}

void CHVOSyncMgr::MoveSelectedFolders(const std::u16string& previousRoot, const std::u16string& currentRoot,
                                      const SyncConfigSet& previous, const SyncConfigSet& current) {
  // Compares the first two characters, the drive part: "C:\Old" and "D:\New" give 0.
  const int sameDrive = previousRoot.substr(0, 2) == currentRoot.substr(0, 2) ? 1 : 0;
  // A working copy, as matched entries are erased from it while the caller still needs the full
  // set for MoveRootFolder.
  SyncConfigSet cur = current;
  for (const _SYNCCONFIG_INFO& p : previous) {
    std::u16string moved;  // the selection path moved for this entry
    for (auto it = cur.begin(); it != cur.end(); ++it) {
      // As used here, IsSubPath gives 2 for the same path and 0 when the first lies inside the
      // second. With "/a/b" selected before and "/a" now, the result is 0 and "/a/b" moves. "/a"
      // then stays in the set, since other previous entries may lie below it too.
      const int rel = IsSubPath(p.strServerPath, it->strServerPath);
      if (rel == 2 || rel == 0) {
        moved = p.strServerPath;
        MoveSelectedFolder(previousRoot + moved, currentRoot + moved, sameDrive);
        if (rel == 2) cur.erase(it);
        break;
      }
      if (IsSubPath(it->strServerPath, p.strServerPath) == 0) {
        moved = it->strServerPath;
        MoveSelectedFolder(previousRoot + moved, currentRoot + moved, sameDrive);
        cur.erase(it);
        break;
      }
    }
    // The marker is left in on purpose of the test below: "<" cannot occur in a Windows file name,
    // so such a source is no folder and is not deleted. Without the marker the path would name the
    // real folder, and its subfolders would go with it.
    const std::u16string source = Backslashed(previousRoot + p.strServerPath);
    if (!moved.empty() && LeftBehind(LocalFolderOf(previousRoot + moved), LocalFolderOf(currentRoot + moved))) {
      t_moveLeftFiles = true;
      WriteLog(LogCategorySync, LogLevelWarning, u"Kept, some of its files did not reach the new folder: " + source);
      continue;
    }
    // An entry that matched nothing in the current selection arrives here with `moved` empty, so
    // it is deselected and its folder is deleted without a comparison.
    if (IsFolder(source)) DeleteDirectoryRecursive(ToShortPathName(source).c_str());
  }
}

void CHVOSyncMgr::MoveSelectedFolder(const std::u16string& source, const std::u16string& target, int sameDrive) {
  const std::u16string from = LocalFolderOf(source);
  const std::u16string to = LocalFolderOf(target);
  // Tested on the path as passed in, because LocalFolderOf has already taken the marker out of
  // `from` and `to`. Subfolders stay where they are.
  if (EndsWithMarker(source)) {
    if (!IsFolder(from)) return;
    MakeFolders(to);
    for (const Entry& e : List(from))
      if (!e.folder) MoveOrCopy(from + u"\\" + e.name, to + u"\\" + e.name, sameDrive != 0, &m_nRunState);
    return;
  }
  if (IsFolder(from)) {
    // Only the parent of the target is created; the target folder itself is left to the tree move.
    // For "C:\New\a\b" that is "C:\New\a".
    const size_t at = to.find_last_of(u'\\');
    if (at != std::u16string::npos) MakeFolders(to.substr(0, at));
    MoveSyncFolderTree(Long(from), Long(to), sameDrive != 0, &m_nRunState);
  } else if (Exists(from)) {
    const size_t at = to.find_last_of(u'\\');
    if (at != std::u16string::npos) MakeFolders(to.substr(0, at));
    MoveOrCopy(from, to, sameDrive != 0, &m_nRunState);
  }
}

void CHVOSyncMgr::MoveRootFolder(const std::u16string& previousRoot, const std::u16string& currentRoot,
                                 const SyncConfigSet& previous, const SyncConfigSet& current) {
  const int sameDrive = previousRoot.substr(0, 2) == currentRoot.substr(0, 2) ? 1 : 0;
  _MoveFolder(previousRoot, currentRoot, sameDrive, previous, current);
}

void CHVOSyncMgr::RemoveDeselectedFolders(const std::u16string& previousRoot, const SyncConfigSet& previous,
                                          const SyncConfigSet& current) {
  // Two passes follow. The first settles unchanged, widened and deselected entries and takes them
  // out of `prev`; the second handles narrowed ones. The loop runs over `soundPrevious` because
  // erasing from the set being looped over would invalidate the position.
  const SyncConfigSet soundPrevious = SoundEntries(previous);
  SyncConfigSet prev = soundPrevious;
  SyncConfigSet cur = SoundEntries(current);
  // Set here for a call that does not come through ApplyChangedSyncConfigPaths, as the walk up
  // from emptied folders needs a stop.
  if (t_stopRoot.empty()) t_stopRoot = previousRoot;
  for (const _SYNCCONFIG_INFO& p : soundPrevious) {
    bool related = false;
    for (auto it = cur.begin(); it != cur.end(); ++it) {
      const int rel = IsSubPath(p.strServerPath, it->strServerPath);
      if (rel == 2) {
        cur.erase(it);
        prev.erase(p);
        related = true;
        break;
      }
      // The previous folder now lies within a wider selection, so nothing is removed. The current
      // entry stays, as it may cover further previous ones.
      if (rel == 0) {
        prev.erase(p);
        related = true;
        break;
      }
      if (IsSubPath(it->strServerPath, p.strServerPath) == 0) {
        related = true;  // narrowed: step 2
        break;
      }
    }
    if (related) continue;
    if (!EndsWithMarker(p.strServerPath) && !IsFolder(LocalFolderOf(previousRoot + p.strServerPath))) continue;
    if (plat::EqualsNoCase(p.strServerPath, kSharedRootEntry))
      RemoveDeselectedSharedRoot(previousRoot + p.strServerPath);
    else
      RemoveDeselectedFolder(previousRoot + p.strServerPath);
    // Must not reach the second pass, which would work on the same folder again with nothing kept.
    prev.erase(p);
  }
  for (const _SYNCCONFIG_INFO& p : prev) {
    std::set<std::u16string> kept;
    for (auto it = cur.begin(); it != cur.end();) {
      // Collects what stays, relative to the previous folder: "/a" before and "/a/b" now gives
      // "/b". The length test makes sure the remainder is not empty.
      if (IsSubPath(it->strServerPath, p.strServerPath) == 0 && it->strServerPath.size() > p.strServerPath.size()) {
        kept.insert(it->strServerPath.substr(p.strServerPath.size()));
        it = cur.erase(it);
      } else {
        ++it;
      }
    }
    RemoveFolderExceptKept(previousRoot + p.strServerPath, kept);
  }
}

// Walks one level of the folder and sorts each entry: kept, removed, or entered again when
// something deeper inside is kept. With "/b/c" kept, folder "b" is entered with "/c", while a
// sibling "d" is removed.
void CHVOSyncMgr::RemoveFolderExceptKept(const std::u16string& folder, const std::set<std::u16string>& keptIn) {
  const std::u16string local = LocalFolderOf(folder);
  if (!IsFolder(local)) return;
  const bool filesOnly = EndsWithMarker(folder);
  std::set<std::u16string> kept = keptIn;
  const std::u16string base = RemoveFileNotInFoldMarker(folder);
  std::u16string baseNoSlash = base;
  while (!baseNoSlash.empty() && baseNoSlash.back() == u'/') baseNoSlash.pop_back();
  for (const Entry& e : List(local)) {
    if (e.folder && filesOnly) continue;
    if (!e.folder && IsDesktopIni(e.name)) continue;
    // A loose file gets the marker in its relative path, so that a kept "/<FileNotInFold>" covers
    // it. "x.txt" becomes "/<FileNotInFold>/x.txt".
    const std::u16string sub = e.folder ? u"/" + e.name : std::u16string(u"/") + kMarker + u"/" + e.name;
    bool stays = false;
    std::set<std::u16string> collected;
    for (auto it = kept.begin(); it != kept.end();) {
      if (IsSubPath(sub, *it) == 2) {
        kept.erase(it);
        stays = true;
        break;
      }
      // The covering entry is not erased, since one marker entry has to protect all the loose
      // files of this folder.
      if (IsSubPath(sub, *it) == 0) {
        stays = true;
        break;
      }
      if (IsSubPath(*it, sub) == 0 && it->size() > sub.size()) {
        collected.insert(it->substr(sub.size()));
        it = kept.erase(it);
        continue;
      }
      ++it;
    }
    if (!collected.empty())
      RemoveFolderExceptKept(baseNoSlash + sub, collected);
    else if (!stays)
      RemoveDeselectedFolder(baseNoSlash + u"/" + e.name);
  }
}

void CHVOSyncMgr::RemoveDeselectedFolder(const std::u16string& path) {
  const std::u16string lowered = plat::ToLower(path);
  // Loose files directly in the shared root are not removed. The text searched for has "/"
  // separators, so the test must use the path before it is made local.
  if (lowered.find(plat::ToLower(std::u16string(kSharedRootName) + u"/" + kMarker)) != std::u16string::npos) return;
  const std::u16string local = LocalFolderOf(path);
  if (EndsWithMarker(path)) {
    for (const Entry& e : List(local))
      if (!e.folder && !IsDesktopIni(e.name)) HVOSyncUtil::SHRemoveFile(m_pSyncLogInfo, local + u"\\" + e.name);
    RemoveEmptyFolderChain(local);
    return;
  }
  if (!Exists(local)) return;
  HVOSyncUtil::SHRemoveFile(m_pSyncLogInfo, local);
  const size_t at = local.find_last_of(u'\\');
  if (at == std::u16string::npos) return;
  const std::u16string parent = local.substr(0, at);
  // The removal may have emptied the parent, so the walk up starts there.
  RemoveEmptyFolderChain(parent);
  const size_t last = parent.find_last_of(u'\\');
  const std::u16string parentName = last == std::u16string::npos ? parent : parent.substr(last + 1);
  if (plat::EqualsNoCase(parentName, kSharedRootName) && m_pSyncLogInfo &&
      !m_pSyncLogInfo->Is_conf_local_infoExist(plat::Utf16To8(kSharedRootEntry).c_str()))
    m_pSyncLogInfo->DelSyncInfo(parent.c_str(), 1);
}

void CHVOSyncMgr::RemoveDeselectedSharedRoot(const std::u16string& path) {
  syncmgr::Info(u"CHVOSyncMgr::RemoveDeselectedSharedRoot", u"start");
  const std::u16string folder = Backslashed(path);
  for (const Entry& e : List(folder)) {
    const std::u16string full = folder + u"\\" + e.name;
    if (!e.folder) {
      if (IsDesktopIni(e.name)) RecycleItem(full);
      continue;
    }
    // Folders with a path longer than 259 characters are passed over and stay.
    if (full.size() > 259) continue;
    // Only folders known to the sync log are recycled; others stay. The lookup uses the lowercase
    // path in UTF-8.
    if (m_pSyncLogInfo && m_pSyncLogInfo->IsSyncLogExist(plat::Utf16To8(plat::ToLower(full)).c_str())) {
      RecycleItem(full);
      syncmgr::Info(u"CHVOSyncMgr::RemoveDeselectedSharedRoot", u"Remove: " + full);
    }
  }
  if (IsEmptyFolder(folder))
    RemoveEmptyFolderChain(folder);
  else if (m_pSyncLogInfo)
    m_pSyncLogInfo->DelSyncInfo(folder.c_str(), 1);
}

void CHVOSyncMgr::RemoveEmptyFolderChain(const std::u16string& start) {
  std::u16string stop = t_stopRoot.empty() ? CSyncConfigManager::Instance().GetSingleLastConfigPath() : t_stopRoot;
  // Both sides are compared in lowercase with "\" separators, and trailing ones are trimmed so
  // that exactly one can be appended below. Without a stop root nothing is removed.
  stop = plat::ToLower(Backslashed(stop));
  while (!stop.empty() && stop.back() == u'\\') stop.pop_back();
  if (stop.empty()) return;
  std::u16string folder = Backslashed(start);
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  while (!folder.empty() && IsFolder(folder) && IsEmptyFolder(folder)) {
    // The appended separator keeps siblings out: with stop "c:\sync", "c:\sync\a" passes but
    // "c:\sync2\a" does not.
    const std::u16string lowered = plat::ToLower(folder);
    // Never at or above the previous root.
    if (lowered == stop || lowered.size() <= stop.size() || lowered.compare(0, stop.size() + 1, stop + u"\\") != 0)
      return;
    HVOSyncUtil::SHRemoveFile(m_pSyncLogInfo, folder);
    const size_t at = folder.find_last_of(u'\\');
    if (at == std::u16string::npos) return;
    folder = folder.substr(0, at);
  }
}
