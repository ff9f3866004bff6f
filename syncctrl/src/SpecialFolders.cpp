// The special folders of a sync root: held open while the engine runs,
// given their icons, and checked at the start of a run for folders that
// vanished while the engine was stopped.
#include "SpecialFolders.h"

#include <algorithm>
#include <set>

#include "AgentRequest.h"
#include "PathUtil.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "plat/wcase.h"

namespace {

// Each root begins with its separator, so it compares directly with the remainder RelativeToRoot
// leaves and can be appended to m_rootPath as it stands. Code that works on single components has
// to drop that first character.
constexpr std::u16string_view kPersonalRoot = u"\\. Personal_Root";
constexpr std::u16string_view kSharedRoot = u"\\. Shared_folder";
constexpr std::u16string_view kGroupRoot = u"\\. Group_Root";
constexpr std::u16string_view kPublicRoot = u"\\. Public_Root";

// The rest of the path after the root, when the path lies in the root (the
// root followed by a separator or the end); nullopt-like false otherwise.
bool RelativeToRoot(std::u16string_view path, std::u16string_view root, std::u16string_view& rest) {
  if (root.empty() || path.size() < root.size() || !plat::StartsWithNoCase(path, root)) return false;
  rest = path.substr(root.size());
  // Matching the prefix is not enough: with root "C:\Sync", the path "C:\Sync2" leaves "2" and is
  // refused, while "C:\Sync\a" leaves "\a" and passes. rest has already been written when this
  // test fails, so callers use it only on true.
  return rest.empty() || rest.front() == u'\\';
}

// True when the relative path is the display folder followed by exactly one
// more non-empty component.
bool IsOneBelow(std::u16string_view relative, std::u16string_view display) {
  // The length must exceed the display folder plus its separator, which also keeps the index on
  // the next line in range.
  if (relative.size() <= display.size() + 1 || !plat::StartsWithNoCase(relative, display)) return false;
  if (relative[display.size()] != u'\\') return false;
  std::u16string_view name = relative.substr(display.size() + 1);
  return !name.empty() && name.find(u'\\') == std::u16string_view::npos;
}

// The path up to, not including, its n-th separator (counting from 1); the
// whole path when it has fewer.
std::u16string_view UpToSeparator(std::u16string_view path, int n) {
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    // The search resumes one past the last hit. For "\A\B\C" the separators are at 0, 2 and 4, so
    // n = 2 gives "\A" and n = 3 gives "\A\B"; a leading separator counts as the first.
    at = path.find(u'\\', i == 0 ? 0 : at + 1);
    if (at == std::u16string_view::npos) return path;
  }
  return path.substr(0, at);
}

}  // namespace

// Paths that differ only in case are one key in the maps ordered by this, both for held handles
// and for the per-root counts.
bool NoCasePathLess::operator()(const std::u16string& a, const std::u16string& b) const {
  return plat::CompareNoCase(a, b) < 0;
}

SpecialFolderType ClassifySpecialFolder(std::u16string_view relative) {
  if (plat::EqualsNoCase(relative, kPersonalRoot)) return kSpecialPersonalRoot;
  if (plat::EqualsNoCase(relative, kSharedRoot)) return kSpecialSharedRoot;
  if (plat::EqualsNoCase(relative, kPublicRoot)) return kSpecialPublicRoot;
  if (plat::EqualsNoCase(relative, kGroupRoot)) return kSpecialGroupRoot;
  // Only direct children of these three roots are special. Anything deeper, and anything below the
  // personal root, ends as kSpecialNone.
  if (IsOneBelow(relative, kSharedRoot)) return kSpecialSharedFolder;
  if (IsOneBelow(relative, kGroupRoot)) return kSpecialGroupFolder;
  if (IsOneBelow(relative, kPublicRoot)) return kSpecialPublicFolder;
  return kSpecialNone;
}

// ---- SpecialFolderControler ----

SpecialFolderControler::~SpecialFolderControler() { ReleaseAll(); }

void SpecialFolderControler::SetRootPath(std::u16string_view path) { m_rootPath.assign(path); }

bool SpecialFolderControler::IsSpecialFolder(std::u16string_view path, int32_t& type) {
  // Set before the first check so that a failed call still leaves a defined type. The sync root
  // itself is not special, and a path must also pass the sync configuration check before it is
  // classified.
  type = kSpecialNone;
  std::u16string_view relative;
  if (path.empty() || !RelativeToRoot(path, m_rootPath, relative) || relative.empty()) return false;
  int relation = 0;
  if (!CSyncConfigManager::Instance().CheckPathInSyncConfig(relative, 1, &relation)) return false;
  type = ClassifySpecialFolder(relative);
  return type != kSpecialNone;
}

void SpecialFolderControler::AddSpecialFolder(std::u16string_view path, uint32_t groupFolderKind) {
  int32_t type = kSpecialNone;
  if (!IsSpecialFolder(path, type)) return;
  // The result is ignored, so a folder that could not be opened still goes on to the icon step.
  HoldHandle(path);
  // Folders directly below the shared root are held open but their icon is left alone.
  if (type == kSpecialSharedFolder) return;
  // A groupFolderKind of 4 overrides the classified type with 2; with any other value the type
  // itself is sent as the kind.
  const int32_t kind = groupFolderKind == 4 ? 2 : type;
  const std::u16string text(path);
  CHalvoAgentRequest().ChangeOlbrixDriveFolderIcon(text.c_str(), kind);
}

// Returns true when the path is held afterwards, whether by this call or an earlier one. The lock
// is dropped while the folder is opened, so slow file access does not block other callers.
bool SpecialFolderControler::HoldHandle(std::u16string_view path) {
  if (path.empty()) return false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (HeldLocked(path)) return true;
  }
  // Delete sharing is not granted, so on Windows the folder cannot be deleted or renamed while the
  // handle is open. Backup semantics are what allow a directory to be opened at all.
  plat::File folder = plat::File::Open(ToShortPathName(path), plat::faccess::kReadData,
                                       plat::fshare::kRead | plat::fshare::kWrite, plat::fdisp::kOpenExisting,
                                       plat::fflag::kBackupSemantics | plat::fflag::kOverlapped);
  if (!folder) return false;
  std::lock_guard<std::mutex> g(m_lock);
  // A second holder of the same path in the meantime keeps its handle; ours closes.
  m_held.emplace(std::u16string(path), std::move(folder));
  return true;
}

// The caller must already hold m_lock; std::mutex is not recursive, so locking here would deadlock
// HoldHandle and IsHeld.
bool SpecialFolderControler::HeldLocked(std::u16string_view path) const {
  return m_held.find(std::u16string(path)) != m_held.end();
}

bool SpecialFolderControler::IsHeld(std::u16string_view path) const {
  std::lock_guard<std::mutex> g(m_lock);
  return HeldLocked(path);
}

size_t SpecialFolderControler::HeldCount() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_held.size();
}

bool SpecialFolderControler::ReleaseHandle(std::u16string_view path) {
  plat::File folder;
  {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_held.find(std::u16string(path));
    if (it == m_held.end()) return false;
    // The handle is moved out under the lock and closed after it is released.
    folder = std::move(it->second);
    m_held.erase(it);
  }
  folder.Close();
  return true;
}

void SpecialFolderControler::ReleaseAll() {
  std::map<std::u16string, plat::File, NoCasePathLess> held;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Swapping empties the map in one step, so the closing runs without the lock and a folder
    // added meanwhile lands in the fresh map.
    held.swap(m_held);
  }
  for (auto& [path, folder] : held) folder.Close();
}

// ---- SpecialFolderExceptionChecker ----

void SpecialFolderExceptionChecker::SetRootPath(std::u16string_view path) { m_rootPath.assign(path); }

// Matches at any depth, the three root folders included, unlike ClassifySpecialFolder, which stops
// one level down.
bool SpecialFolderExceptionChecker::IsInSharedGroupOrPublicArea(std::u16string_view path) const {
  if (m_rootPath.empty() || !plat::StartsWithNoCase(path, m_rootPath)) return false;
  const std::u16string_view rest = path.substr(m_rootPath.size());
  return plat::StartsWithNoCase(rest, kSharedRoot) || plat::StartsWithNoCase(rest, kGroupRoot) ||
         plat::StartsWithNoCase(rest, kPublicRoot);
}

bool SpecialFolderExceptionChecker::IsInRootArea(std::u16string_view path) const {
  if (IsInSharedGroupOrPublicArea(path)) return true;
  return !m_rootPath.empty() && plat::StartsWithNoCase(path, m_rootPath + std::u16string(kPersonalRoot));
}

// With the whole drive selected every root is a configured one (the
// root-coverage test only looks at selected folders).
bool SpecialFolderExceptionChecker::IsOutsideConfiguredRoots(std::u16string_view path) const {
  CSyncConfigManager& config = CSyncConfigManager::Instance();
  return !config.IsWholeDriveSelected() && !config.SharesRootWithConfig(path);
}

bool SpecialFolderExceptionChecker::IsReservedFolderName(std::u16string_view path) const {
  // The disk is probed last, only once the configuration and the area have both matched.
  return IsOutsideConfiguredRoots(path) && IsInSharedGroupOrPublicArea(path) &&
         plat::PathFileExists(ToShortPathName(path));
}

bool SpecialFolderExceptionChecker::IsRecordedAsSynced(std::u16string_view path) const {
  CSyncLogInfo db;
  CSyncLogInfo* facade = m_pSyncLogInfo ? m_pSyncLogInfo : &db;
  SYNC_LOG_INFO row;
  const std::u16string text(path);
  if (facade->GetSyncInfo(text.c_str(), row) != kDbOk) return false;
  // A row counts only with a file name, a resource key and a sync_state below 2.
  return row.file_name[0] != 0 && !row.file_resourcekey.empty() && row.sync_state < 2;
}

bool SpecialFolderExceptionChecker::WasFolderRemoved(std::u16string_view fullPath) const {
  std::u16string_view rest;
  if (!RelativeToRoot(fullPath, m_rootPath, rest) || rest.empty()) return false;
  std::vector<std::u16string_view> parts;
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find(u'\\', start);
    if (end == std::u16string_view::npos) end = rest.size();
    if (end > start) parts.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  if (parts.empty()) return false;
  // The personal root is checked alone; elsewhere the first two levels are. For "\.
  // Shared_folder\Team\Doc" that means the root and "Team", and "Doc" is never looked at.
  const size_t levels = plat::EqualsNoCase(parts[0], kPersonalRoot.substr(1)) ? 1 : std::min<size_t>(2, parts.size());
  std::u16string level = m_rootPath;
  for (size_t i = 0; i < levels; ++i) {
    level += u'\\';
    level += parts[i];
    // Absence from disk alone proves nothing, since the folder may never have been synced; the log
    // must also record it.
    if (!plat::PathFileExists(ToShortPathName(level)) && IsRecordedAsSynced(level)) return true;
  }
  return false;
}

bool SpecialFolderExceptionChecker::CheckRemovedConfigFolders(std::vector<std::u16string>& removed) {
  CSyncConfigManager& config = CSyncConfigManager::Instance();
  std::set<_SYNCCONFIG_INFO> entries;
  // The entries are copied into a local set, so deleting configuration inside the loop does not
  // disturb the iteration. The configuration copy is saved before any deletion.
  config.CollectConfigEntries(entries);
  config.SaveConfigCopy();
  CSyncLogInfo db;
  CSyncLogInfo* facade = m_pSyncLogInfo ? m_pSyncLogInfo : &db;

  struct Count {
    int entries = 0;
    int removed = 0;
  };
  std::map<std::u16string, Count, NoCasePathLess> counts;
  bool found = false;
  for (const _SYNCCONFIG_INFO& entry : entries) {
    std::u16string relative = entry.strServerPath;
    std::replace(relative.begin(), relative.end(), u'/', u'\\');
    const std::u16string full = m_rootPath + relative;
    if (!IsInRootArea(full)) continue;
    // For "\. Shared_folder\Team\Doc", top is "\. Shared_folder" and branch, further down, is "\.
    // Shared_folder\Team".
    const std::u16string top(UpToSeparator(relative, 2));
    Count& c = counts[top];
    // Counted before the removal test, so surviving entries are included in the total compared at
    // the end.
    ++c.entries;
    if (!WasFolderRemoved(full)) continue;
    config.DeleteLocalConfig(relative, 1);
    const std::u16string_view branch = UpToSeparator(relative, 3);
    if (!branch.empty()) facade->DelSyncInfo((m_rootPath + std::u16string(branch)).c_str(), 1);
    found = true;
    // Each top folder is reported once, at its first removed entry, however many follow.
    if (++c.removed == 1) removed.push_back(m_rootPath + top);
  }
  for (const auto& [top, c] : counts) {
    // The log row of the top folder goes only when all its entries were removed: with two of three
    // gone it stays, with three of three it is deleted.
    if (c.removed == 0 || c.removed != c.entries) continue;
    const std::u16string name = !top.empty() && top.front() == u'\\' ? top.substr(1) : top;
    facade->DelSyncInfo((m_rootPath + u"\\" + name).c_str(), 1);
  }
  return found;
}
