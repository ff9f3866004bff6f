// Path lookups in the merge tree and the small per-item answers built on
// them.
#include <mutex>
#include <shared_mutex>

#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "SyncConfigManager.h"
#include "SyncFolderLinkManager.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"
#include "plat/process.h"
#include "plat/wcase.h"

namespace {

// "/" as "\", without trailing separators (a lone "\" stays).
std::u16string NormalizeTreePath(std::u16string_view path) {
  std::u16string p(path);
  for (char16_t& c : p)
    if (c == u'/') c = u'\\';
  while (p.size() > 1 && p.back() == u'\\') p.pop_back();
  return p;
}

// The same form for a walk that only reads the tree: a path without "/"
// is taken as it stands, less its trailing separators; another is
// rewritten into `held`.
std::u16string_view TreePathView(std::u16string_view path, std::u16string& held) {
  if (path.find(u'/') != std::u16string_view::npos) {
    held = NormalizeTreePath(path);
    return held;
  }
  while (path.size() > 1 && path.back() == u'\\') path.remove_suffix(1);
  return path;
}

// The text after the last separator of a path in that form.
std::u16string_view LastComponent(std::u16string_view path) {
  const size_t at = path.find_last_of(u"/\\");
  return at == std::u16string_view::npos ? path : path.substr(at + 1);
}

// The path below the root: the local root prefix dropped when the path
// lies in the root (the prefix followed by a separator or the end).
std::u16string_view BelowRoot(std::u16string_view path, const std::u16string& root) {
  if (root.empty() || path.size() < root.size()) return path;
  if (!plat::StartsWithNoCase(path, root)) return path;
  if (path.size() > root.size() && path[root.size()] != u'\\') return path;
  return path.substr(root.size());
}

}  // namespace

CMergeDir* CHVOSyncMgr::FindMergeItem(std::u16string_view path, int create, int32_t source) {
  if (!m_pMergeRoot) return nullptr;
  // A walk that may add folders holds its own copy of the path (the caller's
  // text may be an item's, which the additions touch).
  std::u16string normalized;
  const std::u16string_view walked =
      create == 1 ? std::u16string_view(normalized = NormalizeTreePath(path)) : TreePathView(path, normalized);
  std::u16string_view rest = BelowRoot(walked, m_pMergeRoot->GetLocalRootPath());
  if (!rest.empty()) rest.remove_prefix(1);  // the leading separator
  CMergeDir* current = m_pMergeRoot.get();
  for (;;) {
    const size_t at = rest.find(u'\\');
    if (at == std::u16string_view::npos) break;  // the last component stays
    const std::u16string_view name = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    CMergeDir* sub = current->FindSubDir(name);
    if (!sub) {
      if (create != 1) return nullptr;
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      sub = current->AddSubDir(name, 0, source, u"");
      if (!sub) return nullptr;
    } else if (create == 1) {
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      current->UpdateSubDirSource(current->GetRelativePath(), name, current->GetSourceStamp(source), source,
                                  sub->GetServerResourceKey(), m_pMergeRoot.get());
    }
    current = sub;
  }
  return current;
}

CMergeBase* CHVOSyncMgr::GetMergeItemByPath(std::u16string_view path) {
  CMergeDir* folder = FindMergeItem(path, 0, CMergeBase::kSourceServer);
  if (!folder) return nullptr;
  std::u16string held;
  const std::u16string_view last = LastComponent(TreePathView(path, held));
  if (last.empty()) return folder;
  return folder->FindChild(last);
}

CMergeBase* CHVOSyncMgr::GetMergeItemByPathNear(std::u16string_view path, const CMergeBase* known,
                                                std::u16string_view knownPath) {
  // Only paths that are their own normalized form (no "/", no trailing
  // separator), and that agree up to the root's cut and the character after
  // it (so both lose the same beginning), take the shortcut. One pass finds
  // the shared beginning and looks for "/" in both.
  if (!m_pMergeRoot || !known || path.size() < 2 || knownPath.size() < 2 || path.back() == u'\\' ||
      knownPath.back() == u'\\')
    return GetMergeItemByPath(path);
  const size_t n = std::min(path.size(), knownPath.size());
  size_t shared = 0;
  for (; shared < n && path[shared] == knownPath[shared]; ++shared)
    if (path[shared] == u'/') return GetMergeItemByPath(path);
  for (size_t i = shared; i < path.size(); ++i)
    if (path[i] == u'/') return GetMergeItemByPath(path);
  for (size_t i = shared; i < knownPath.size(); ++i)
    if (knownPath[i] == u'/') return GetMergeItemByPath(path);
  if (shared <= m_pMergeRoot->GetLocalRootPath().size()) return GetMergeItemByPath(path);
  // The known path's walk went down one folder per separator after the
  // root's cut, its last component being the node: those separators are
  // the path's last (depth - 1), the j-th from the end closing the
  // component of the known node's j-th parent. The nearest one inside the
  // shared beginning names the folder both walks reach.
  size_t depth = 0;
  for (const CMergeBase* at = known; at != m_pMergeRoot.get(); at = at->GetParent())
    if (!at || ++depth > 4096) return GetMergeItemByPath(path);
  CMergeDir* folder = nullptr;
  size_t at = knownPath.size();
  const CMergeBase* below = known;
  for (size_t j = 1; j < depth; ++j) {
    at = knownPath.rfind(u'\\', at - 1);
    if (at == std::u16string_view::npos || at == 0) break;
    below = folder = below->GetParent();
    if (at < shared) break;
    folder = nullptr;
  }
  if (!folder) return GetMergeItemByPath(path);  // no folder below the root shared
  // The rest of the path as FindMergeItem and GetMergeItemByPath walk it.
  CMergeDir* current = folder;
  std::u16string_view rest = path.substr(at + 1);
  for (size_t cut; (cut = rest.find(u'\\')) != std::u16string_view::npos;) {
    current = current->FindSubDir(rest.substr(0, cut));
    if (!current) return nullptr;
    rest.remove_prefix(cut + 1);
  }
  return current->FindChild(rest);
}

CMergeDir* CHVOSyncMgr::FindMergeDir(std::u16string_view path, int create, int32_t source) {
  if (path == u"/" || path == u"\\") return m_pMergeRoot.get();
  CMergeDir* folder = FindMergeItem(path, create, source);
  if (!folder) return nullptr;
  std::u16string held;
  const std::u16string_view last = LastComponent(TreePathView(path, held));
  if (last.empty()) return folder;
  return folder->FindSubDir(last);
}

CMergeFile* CHVOSyncMgr::FindMergeFile(std::u16string_view path, int create, int32_t source) {
  CMergeDir* folder = FindMergeItem(path, create, source);
  if (!folder) return nullptr;
  std::u16string held;
  const std::u16string_view last = LastComponent(TreePathView(path, held));
  if (last.empty()) return nullptr;
  return folder->FindSubFile(last);
}

std::u16string CHVOSyncMgr::GetLocalPathIfSynced(const std::u16string& path, int isFolder) {
  std::u16string p = path;
  if (p.empty() || p[0] != u'\\') p.insert(p.begin(), u'\\');
  // No component may step out of the root.
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find_first_of(u"\\/", start);
    if (end == std::u16string::npos) end = p.size();
    const std::u16string_view part(p.data() + start, end - start);
    if (part == u"." || part == u"..") return {};
    start = end + 1;
  }
  int relation = 0;
  if (!CSyncConfigManager::Instance().CheckPathInSyncConfig(p, isFolder, &relation)) return {};
  return std::u16string(m_szLocalRootPath) + p;
}

int32_t CHVOSyncMgr::GetIconState(CMergeBase* item) {
  if (!item) return -1;
  switch (item->GetSyncState()) {
    case FILE_SYNC_FAIL:
      return 1;
    case FILE_SYNC_UNDETERMINED:
    case FILE_SYNC_SCHEDULE:
      return 2;
    case FILE_SYNC_PENDING:
      return 4;
    case FILE_SYNC_SUCCESS: {
      if (OwesMoveOf(item)) return 1;
      if (!item->IsDir()) return 0;
      const MERGE_STATISTICS& s = static_cast<CMergeDir*>(item)->GetStatistics();
      if (s.tfj > 0 || s.tdj > 0) return 2;
      if (s.tff + s.tdf > 0) return 1;
      return 0;
    }
    default:
      return -1;
  }
}

int32_t CHVOSyncMgr::GetDownloadRestriction(const std::u16string& localPath) {
  const bool monitoring = m_bMonitoring.load() != 0;
  if ((monitoring && m_bFullSync.load() == 0) || (!monitoring && m_bSuspended.load() != 0)) return 4;
  if (!m_pMergeRoot) return 0;
  // The download scheduler asks from its own threads: it reads under the tree lock.
  std::shared_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock(), std::defer_lock);
  if (plat::CurrentThreadId() != m_nSyncThreadId) tree.lock();
  CMergeBase* item = GetMergeItemByPath(localPath);
  if (!item || item->IsDir()) return 0;
  if (item->GetServerFlags() & kItemFlagMalware) return 1;
  if (m_pCtrl && m_pCtrl->CheckTheExtension(item->GetName())) return 2;
  return 0;
}

void CHVOSyncMgr::DelSyncLogByPath(const std::u16string& path) {
  CMergeBase* item = GetMergeItemByPath(path);
  if (!item || !m_pSyncLogInfo) return;
  m_pSyncLogInfo->DelSyncInfo(item->GetLocalPath().c_str(), item->IsDir() ? 1 : 0);
}

void CHVOSyncMgr::UnpinNavigationPaneEntry() { SyncFolderLinkManager().Unpin(); }
