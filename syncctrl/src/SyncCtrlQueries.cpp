// The item queries of the exported control object: malware, sharing link,
// download limits, the attribute record, the lock verdict and the move and
// rename limits of single items, answered from the active manager's merge
// tree, the sync-root registry and the blocked-extension list.
//
// Locks, in order: the manager reader lock (the active manager stays for
// the query's whole run), the tree lock shared (the sync thread changes no
// node meanwhile), then the records mutex and the registry's lock, which
// the item accessors and the registry take for each access alone.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "HVOSyncDLLInterface.h"
#include "HVOSyncMgr.h"
#include "LocalFileHelpers.h"  // GetRootFolderType
#include "LogManager.h"
#include "PathUtil.h"
#include "SyncRootRegistry.h"
#include "plat/process.h"
#include "plat/wcase.h"

namespace {

constexpr uint32_t kMayWrite = 4;

// The tree lock shared, unless the caller is the tree's sync thread (which
// reads its own tree without it and may hold it already).
class TreeReader {
 public:
  explicit TreeReader(CHVOSyncMgr* mgr) {
    if (mgr && mgr->m_pMergeRoot && plat::CurrentThreadId() != mgr->m_nSyncThreadId)
      m_lock = std::shared_lock<std::shared_mutex>(mgr->m_pMergeRoot->TreeLock());
  }

 private:
  std::shared_lock<std::shared_mutex> m_lock;
};

template <size_t N>
void CopyCut(char16_t (&field)[N], std::u16string_view text) {
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n * sizeof(char16_t));
  field[n] = 0;
}

// Copies at most capacity - 1 units and the terminator into a field of a
// larger array (the pipe record's root path sits in a wider field).
void CopyCutTo(char16_t* field, size_t capacity, std::u16string_view text) {
  const size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(field, text.data(), n * sizeof(char16_t));
  field[n] = 0;
}

// Every byte of the part is written: the fields, and zero after each text
// (the part is not cleared whole first and then written over).
void ToPipePart(const FileAdvancedInfo& in, std::u16string_view rootPath, PIPE_FILE_ADVANCE_INFO& out) {
  static_assert(offsetof(PIPE_FILE_ADVANCE_INFO, text1) == 44 &&
                offsetof(PIPE_FILE_ADVANCE_INFO, trailing) + sizeof out.trailing == sizeof out);
  out.value1 = static_cast<int32_t>(in.kind);
  out.value2 = in.subKind;
  std::memcpy(reinterpret_cast<uint8_t*>(&out) + 8, &in.id, 8);  // the id spans offsets 8..15
  out.value4 = in.stamp;
  out.value5 = in.extraValue;
  out.state = in.writeFlag;
  out.value7 = in.permission;
  std::memcpy(&out.owner, &in.extraValue8, 8);
  // Each text cut, then zero to the field's end (the owner name at 34
  // units, the root path at 1,023 units of its 1,027).
  CopyAgentText(out.text1, std::size(out.text1), in.ownerName.data(), in.ownerName.size());
  CopyAgentText(out.text2, std::size(out.text2), in.path.data(), in.path.size());
  CopyAgentText(out.text3, std::size(out.text3), rootPath.data(), std::min<size_t>(rootPath.size(), 1023));
  std::memcpy(out.trailing, in.groupPermission, sizeof out.trailing);
}

// The server path of the item's parent folder: cut at the last "\", "\"
// when nothing is left.
std::u16string_view ParentServerPath(std::u16string_view serverPath) {
  const size_t at = serverPath.rfind(u'\\');
  if (at == std::u16string_view::npos || at == 0) return u"\\";
  return serverPath.substr(0, at);
}

// A path cut at its last "\\" or "/": its parent folder as the move test
// compares them (empty without a separator) and its last component.
class PathCut {
 public:
  explicit PathCut(std::u16string_view path) : m_path(path), m_at(LastSeparator(path)) {}
  std::u16string_view Parent() const {
    return m_at == std::u16string_view::npos ? std::u16string_view() : m_path.substr(0, m_at);
  }
  std::u16string_view Last() const { return m_at == std::u16string_view::npos ? m_path : m_path.substr(m_at + 1); }

 private:
  // The last "\\" or "/" (a plain loop: the set search tests each unit
  // against the set through the character traits).
  static size_t LastSeparator(std::u16string_view path) {
    for (size_t i = path.size(); i-- > 0;)
      if (path[i] == u'\\' || path[i] == u'/') return i;
    return std::u16string_view::npos;
  }

  std::u16string_view m_path;
  size_t m_at;
};

// The in-process form's lookup path: every "\\?\" removed, then everything
// up to the end of the first case-blind occurrence of the root cut off
// (unchanged when the root does not occur or is one character or shorter).
std::u16string RelativeForLookup(const std::u16string& path, const std::u16string& root) {
  std::u16string p = path;
  for (size_t at; (at = p.find(u"\\\\?\\")) != std::u16string::npos;) p.erase(at, 4);
  if (root.size() <= 1) return p;
  const std::u16string lower = plat::ToLower(p);
  const size_t at = lower.find(plat::ToLower(root));
  if (at == std::u16string::npos) return p;
  return p.substr(at + root.size());
}

// The permission of the node's server record; none when the record is
// empty (a node without server information skips the rules that read it).
// A missing or empty record is read from the placeholder first.
std::optional<uint32_t> ServerRights(CMergeBase* node) {
  std::optional<uint32_t> rights = node->VisitExtraInfoRecord(
      CMergeBase::kSideServer, [](const ExtraInfoRecord* r) -> std::optional<uint32_t> {
        if (!r || r->ResourceKey().empty()) return std::nullopt;
        return r->Rights();
      });
  if (rights) return rights;
  std::optional<FILE_EXTRA_INFO_EX> info = node->GetFileExtraInfo(CMergeBase::kSideServer);
  if (!info || info->resourceKey.empty()) return std::nullopt;
  return info->rights;
}

// The node's server path, up to 1,023 units, formatted in place (empty for
// a node the tree cannot place).
class ServerPath {
 public:
  explicit ServerPath(const CMergeBase* node) {
    m_text[0] = 0;
    node->FormatServerPath(m_text, std::size(m_text));
  }
  ServerPath(const ServerPath&) = delete;
  ServerPath& operator=(const ServerPath&) = delete;
  std::u16string_view view() const { return m_text; }

 private:
  char16_t m_text[1024];
};

std::u16string FormattedServerPath(const CMergeBase* node) { return std::u16string(ServerPath(node).view()); }

// The path the registry is asked for about a node: a folder's server path,
// a file's cut at its last "\" ("\" when nothing is left), as formatted up
// to 1,023 units. A file's is its folder's path when the file's whole path
// fits: formatted from the folder alone.
class LookupPath {
 public:
  explicit LookupPath(const CMergeBase* node) {
    m_text[0] = 0;
    if (TakeRelativePath(node)) return;
    if (node->IsDir()) {
      node->FormatServerPath(m_text, std::size(m_text));
      m_view = m_text;
      return;
    }
    const CMergeDir* folder = node->GetParent();
    const std::u16string& name = node->GetName();
    if (folder && folder->GetRoot() && folder->FormatServerPath(m_text, std::size(m_text))) {
      const size_t n = std::char_traits<char16_t>::length(m_text);
      const bool whole = n == folder->GetRoot()->GetServerRootPath().size() + folder->GetRelativePathField().size();
      if (whole && n + 1 + name.size() < std::size(m_text) && name.find(u'\\') == std::u16string::npos) {
        m_view = n ? std::u16string_view(m_text, n) : std::u16string_view(u"\\");
        return;
      }
    }
    m_text[0] = 0;
    node->FormatServerPath(m_text, std::size(m_text));
    m_view = ParentServerPath(m_text);
  }
  LookupPath(const LookupPath&) = delete;
  LookupPath& operator=(const LookupPath&) = delete;
  std::u16string_view view() const { return m_view; }
  // True when the path is the folder's relative path itself (not empty).
  bool IsFolderPath() const { return m_folderPath; }

  // Below a root without a server path of its own, a folder's server path
  // is its relative path: the node's folder's, when formatting would give
  // it whole but for a NUL in it (it fits, and a file's name fits after
  // it); else null.
  static const std::u16string* RelativeCandidate(const CMergeBase* node) {
    const bool dir = node->IsDir();
    const CMergeDir* folder = dir ? static_cast<const CMergeDir*>(node) : node->GetParent();
    if (!folder || !folder->GetRoot() || !folder->GetRoot()->GetServerRootPath().empty()) return nullptr;
    const std::u16string& relative = folder->GetRelativePathField();
    const std::u16string& name = node->GetName();
    const size_t room = dir ? relative.size() : relative.size() + 1 + name.size();
    if (room >= kUnits || (!dir && name.find(u'\\') != std::u16string::npos)) return nullptr;
    return &relative;
  }

 private:
  bool TakeRelativePath(const CMergeBase* node) {
    const std::u16string* relative = RelativeCandidate(node);
    if (!relative || std::find(relative->begin(), relative->end(), u'\0') != relative->end()) return false;
    m_folderPath = !relative->empty();
    m_view = m_folderPath || node->IsDir() ? std::u16string_view(*relative) : std::u16string_view(u"\\");
    return true;
  }

  static constexpr size_t kUnits = 1024;
  char16_t m_text[kUnits];
  std::u16string_view m_view;
  bool m_folderPath = false;
};

// The registry memo's stamp for a node's lookups (0 none): the change count
// of the trees and the registry, for a node whose lookup path is its
// folder's relative path whenever that path has no NUL. While the count
// stays, that path stays (its names, places and root are counted), and so
// does its having no NUL, which the lookup that left the stamp found.
uint64_t MemoStamp(const CMergeBase* node) {
  const std::u16string* relative = LookupPath::RelativeCandidate(node);
  return relative && !relative->empty() ? MergeChangeCount() : 0;
}

void LogReason(const std::u16string& text) { WriteLog(LogCategorySync, LogLevelInfo, text); }

// The registry's answer for the node: its own (a folder) or its parent
// folder's (a file), remembered with that folder. While the memo holds the
// answer for the node's stamp, the path is not made.
int FindRoot(CSyncRootRegistry* registry, const CMergeBase* node, FileAdvancedInfoWithParent& out) {
  if (!registry) return 0;
  const CMergeDir* holder = node->IsDir() ? static_cast<const CMergeDir*>(node) : node->GetParent();
  if (!holder) return registry->FindRootForPath(LookupPath(node).view(), out);
  RootLookupMemo& memo = holder->RootMemo();
  const uint64_t stamp = MemoStamp(node);
  int result = 0;
  if (registry->FindRememberedRoot(stamp, memo, out, result)) return result;
  const LookupPath looked(node);
  return registry->FindRootForPath(looked.view(), out, memo, looked.IsFolderPath() ? stamp : 0);
}

// The same for the rules that read only the item's kind and permission and
// the ancestors' kinds.
CSyncRootRegistry::RootRights FindRights(CSyncRootRegistry* registry, const CMergeBase* node) {
  if (!registry) return {};
  const CMergeDir* holder = node->IsDir() ? static_cast<const CMergeDir*>(node) : node->GetParent();
  if (!holder) {
    RootLookupMemo once;
    return registry->FindRootRights(LookupPath(node).view(), once);
  }
  // While the memo holds the answer for the stamp, the path is not made.
  RootLookupMemo& memo = holder->RootMemo();
  const uint64_t stamp = MemoStamp(node);
  CSyncRootRegistry::RootRights rights;
  if (registry->FindRememberedRights(stamp, memo, rights)) return rights;
  const LookupPath looked(node);
  return registry->FindRootRights(looked.view(), memo, looked.IsFolderPath() ? stamp : 0);
}

// Steps 2 to 6 of the attribute query on a found node: the item's name,
// server values and registry answer. `pipe` notes the failed flag and the
// stamp as the pipe form does.
int FillAttributes(CHVOSyncMgr* mgr, CMergeBase* node, FileAdvancedInfoWithParent& out, bool pipe) {
  out.isFolder = node->IsDir() ? 1 : 0;
  if (pipe) out.failed = node->GetSyncState() == FILE_SYNC_FAIL ? 1 : 0;
  out.name = node->GetName();
  // The fields alone, read in place; a missing or empty record is read from
  // the placeholder first, as every reader of it does.
  auto take = [&](const ExtraInfoRecord* server) {
    if (!server || server->ResourceKey().empty()) return false;
    out.value1 = static_cast<int64_t>(server->ResourceNo());
    out.value2 = static_cast<int64_t>(server->LinkShareNo());
    out.text = server->LinkType();
    if (pipe) out.item.stamp = static_cast<int64_t>(server->PermissionNo());
    return true;
  };
  if (!node->VisitExtraInfoRecord(CMergeBase::kSideServer, take)) {
    if (std::optional<FILE_EXTRA_INFO_EX> server = node->GetFileExtraInfo(CMergeBase::kSideServer)) {
      out.value1 = static_cast<int64_t>(server->resourceNo);
      out.value2 = static_cast<int64_t>(server->linkShareNo);
      out.text = server->linkType;
      if (pipe) out.item.stamp = static_cast<int64_t>(server->permissionNo);
    }
  }
  node->RefreshAncestorExtraInfo();
  CSyncRootRegistry* registry = GetSyncRootRegistry();
  if (!node->IsDir()) out.itemFlags = node->GetServerFlags();
  (void)mgr;
  return FindRoot(registry, node, out);
}

}  // namespace

// ---- flags of one node ----

int CHVOSyncDLLInterface::HDIsMailware(const std::u16string& path) {
  CHVOSyncMgrAutoLocker lock = LockReader();
  if (!lock) return 0;
  CHVOSyncMgr* mgr = m_ctrl.GetActiveSyncMgr();
  if (!mgr) return 0;
  TreeReader tree(mgr);
  CMergeBase* node = mgr->GetMergeItemByPath(path);
  return node && !node->IsDir() && (node->GetServerFlags() & kItemFlagMalware) ? 1 : 0;
}

int CHVOSyncDLLInterface::HDHasFileLink(const std::u16string& path) {
  CHVOSyncMgrAutoLocker lock = LockReader();
  if (!lock) return 0;
  CHVOSyncMgr* mgr = m_ctrl.GetActiveSyncMgr();
  if (!mgr) return 0;
  TreeReader tree(mgr);
  CMergeBase* node = mgr->GetMergeItemByPath(path);
  return node && !node->IsDir() && (node->GetServerFlags() & kItemFlagSharingLink) ? 1 : 0;
}

uint32_t CHVOSyncDLLInterface::HDIsFileLimitDownload(const std::u16string& path) {
  CHVOSyncMgrAutoLocker lock = LockReader();
  if (!lock) return 0;
  CHVOSyncMgr* mgr = m_ctrl.GetActiveSyncMgr();
  if (!mgr) return 0;
  TreeReader tree(mgr);
  CMergeBase* node = mgr->GetMergeItemByPath(path);
  if (!node || node->IsDir()) return 0;
  if (node->GetServerFlags() & kItemFlagMalware) return 1;
  if (m_ctrl.CheckTheExtension(node->GetName())) return 2;
  return 0;
}

uint32_t CHVOSyncDLLInterface::HDGetFileRestrictedAttribute(std::u16string path, bool asked) {
  return asked ? HDIsFileLimitDownload(path) : 0;
}

int CHVOSyncDLLInterface::HDIsFileLimited(const std::u16string& name) { return m_ctrl.CheckTheExtension(name); }

int CHVOSyncDLLInterface::HDGetSyncInfo(HYBRID_SYNC_INFO_DATA& info) {
  CHVOSyncMgrAutoLocker lock = LockReader();
  if (!lock) return 0;
  CHVOSyncMgr* mgr = m_ctrl.GetActiveSyncMgr();
  if (!mgr) return 0;
  CopyCutTo(info.rootPath, 512, mgr->GetSyncRootPath());
  const int32_t monitoring = mgr->m_bMonitoring.load();
  if (monitoring == 0) return 0;
  info.state = monitoring;
  return 1;
}

// ---- the attribute record ----

int CHVOSyncDLLInterface::HDGetHvoFileAdvancedAttributes(const std::u16string& path,
                                                         PIPE_FILE_ADVANCE_INFO_WITH_PARENT& info) {
  CHVOSyncMgrAutoLocker lock = LockReader();
  CHVOSyncMgr* mgr = lock ? m_ctrl.GetActiveSyncMgr() : nullptr;
  if (!mgr || mgr->m_bMonitoring.load() == 0) {
    info.found = 0;
    return 0;
  }
  // The item's root path goes from the manager straight into the record.
  FileAdvancedInfoWithParent gathered;
  int result = 0;
  {
    TreeReader tree(mgr);
    if (CMergeBase* node = mgr->GetMergeItemByPath(path)) result = FillAttributes(mgr, node, gathered, true);
  }
  if (result == 1) {
    ToPipePart(gathered.item, std::u16string_view(mgr->GetSyncRootBuffer()), info.item);
    ToPipePart(gathered.parent, gathered.parent.rootPath, info.parent);
    info.extra1 = static_cast<int32_t>(gathered.ancestorKinds);
    info.extra2 = static_cast<int32_t>(gathered.itemFlags);
    info.flag = gathered.isFolder;
    info.extra3 = gathered.failed;
    info.extra4 = gathered.value1;
    info.extra5 = gathered.value2;
    CopyCut(info.extraText1, gathered.name);
    CopyCut(info.extraText2, gathered.text);
  }
  info.found = result == 1 ? 1 : 0;
  return info.found;
}

int CHVOSyncDLLInterface::HVOGetFileAdvancedAttributes(const std::u16string& path, FileAdvancedInfoWithParent& info) {
  CHVOSyncMgrAutoLocker lock = LockReader();
  if (!lock) return 0;
  CHVOSyncMgr* mgr = m_ctrl.GetActiveSyncMgr();
  if (!mgr || mgr->m_bMonitoring.load() == 0) return 1;
  const std::u16string root = mgr->GetSyncRootPath();
  info.item.rootPath = root;
  TreeReader tree(mgr);
  CMergeBase* node = mgr->GetMergeItemByPath(RelativeForLookup(path, root));
  if (!node) return 1;
  return FillAttributes(mgr, node, info, false);
}

void CHVOSyncDLLInterface::HDCheckLockInfo(const PIPE_REQ_ADDON_LOCK_INFO* request, PIPE_RES_LOCK_INFO* answer) {
  if (!answer) return;
  answer->value2 = 0;
  if (!request || request->count < 1) {
    answer->value1 = 1;
    answer->value3 = 0;
    return;
  }
  // Entries that do not add up to the count are not read at all.
  if (request->length < 0 ||
      static_cast<uint64_t>(request->length) != static_cast<uint64_t>(request->count) * kLockInfoEntryBytes) {
    answer->value1 = 0;
    answer->value3 = 0;
    return;
  }
  const uint8_t* entries = reinterpret_cast<const uint8_t*>(request) + sizeof(PIPE_LOCK_QUERY);
  bool allWritable = true, anyMalware = false, anyLocked = false, anyUnlocked = false;
  for (int32_t i = 0; i < request->count; ++i) {
    char16_t text[1024];
    std::memcpy(text, entries + static_cast<size_t>(i) * kLockInfoEntryBytes, sizeof text);
    text[1023] = 0;
    FileAdvancedInfoWithParent info;
    if (HVOGetFileAdvancedAttributes(ToLongPathName(text), info) == 0) break;
    if (!(info.item.permission & kMayWrite)) allWritable = false;
    if (info.itemFlags & kItemFlagMalware) anyMalware = true;
    if (info.itemFlags & kItemFlagLocked)
      anyLocked = true;
    else
      anyUnlocked = true;
  }
  answer->value1 = allWritable && !anyMalware && !anyLocked ? 1 : 0;
  answer->value3 = !anyMalware && anyLocked && !anyUnlocked ? 1 : 0;
}

// ---- move, rename and download limits ----

namespace {

// The read-only rules of a found node (the locks held); `name` is the last
// component of the path.
int ReadOnlyRules(CHVOSyncMgr* mgr, CMergeBase* node, const std::u16string& path, std::u16string_view name,
                  const stSYNC_LOGIN_INFO* login) {
  CSyncRootRegistry* registry = GetSyncRootRegistry();
  const std::optional<uint32_t> serverRights = ServerRights(node);
  node->RefreshAncestorExtraInfo();
  const CSyncRootRegistry::RootRights found = FindRights(registry, node);
  if (node->IsDir()) {
    if (((found.ancestorKinds | found.kind) & kRegKindGroupFolder) && registry &&
        registry->IsParentReadOnly(LookupPath(node).view()))
      return 1;
  } else {
    if (node->GetServerFlags() & kItemFlagMalware) {
      LogReason(u"Path: " + path + u" Reason: Malware File,forbidden move or download");
      return 1;
    }
    if (mgr->IsLockedByOtherUser(node)) {
      LogReason(u"Path: " + path + u" Reason: locked by other ,forbidden move");
      return 1;
    }
    if (mgr->IsInTransfer(*node)) return 1;
    // The names' lengths are known when compiled (not counted unit by unit).
    static constexpr std::u16string_view kDesktopIni = u"desktop.ini", kAutorunInf = u"autorun.inf";
    if (plat::EqualsNoCase(name, kDesktopIni) || plat::EqualsNoCase(name, kAutorunInf)) return 1;
  }
  if (!(found.permission & kMayWrite)) {
    if (node->GetSyncState() == FILE_SYNC_FAIL && !node->ExistsIn(CMergeBase::kSourceLocal)) return 0;
    LogReason(u"Path: " + path + u" Reason: readonly ,forbidden move or download");
    return 1;
  }
  if (serverRights && !(*serverRights & kMayWrite)) {
    LogReason(u"Path: " + path + u" Reason: readonly ,forbidden move or download2");
    return 1;
  }
  const uint32_t kinds = found.ancestorKinds | found.kind;
  if ((kinds & kRegKindExternalGroupBit) && login->externalGroupRestricted != 0) {
    LogReason(u"Path: " + path + u" Reason: ExternalGroupFolder ,forbidden move or download");
    return 1;
  }
  if (kinds & kRegKindSharedFolder) return registry && registry->IsParentReadOnly(ServerPath(node).view()) ? 1 : 0;
  return 0;
}

// The move rules across folders (the locks held); `source` is the node of
// src, if any, and `dstFolder` the parent folder of dst.
int PublicMoveRules(CHVOSyncMgr* mgr, CMergeBase* source, const std::u16string& src, const std::u16string& dst,
                    std::u16string_view dstFolder) {
  if (CMergeBase* target = mgr->GetMergeItemByPathNear(dstFolder, source, src)) {
    const std::optional<uint32_t> rights = ServerRights(target);
    if (rights && *rights == 1) {
      LogReason(u"Move src" + src + u"dst " + dst + u" Reason:dest path is readonly,forbidden move");
      return 1;
    }
  }
  if (source && source->IsDir()) {
    const int kind = GetRootFolderType(FormattedServerPath(source));
    if ((kind == kRootKindGroup || kind == kRootKindPublic) && static_cast<CMergeDir*>(source)->HasMoveRestriction()) {
      LogReason(u"Move src" + src + u"dst " + dst + u" Reason:dest path is restrict ,forbidden move");
      return 1;
    }
  }
  return 0;
}

}  // namespace

int CHVOSyncDLLInterface::HDIsFileReadonly(const std::u16string& path) {
  CHVOSyncMgrAutoLocker lock = LockReader();
  if (!lock) return 0;
  CHVOSyncMgr* mgr = m_ctrl.GetActiveSyncMgr();
  if (!mgr) return 0;
  TreeReader tree(mgr);
  CMergeBase* node = mgr->GetMergeItemByPath(path);
  return node ? ReadOnlyRules(mgr, node, path, PathCut(path).Last(), m_ctrl.GetLoginInfo()) : 0;
}

int CHVOSyncDLLInterface::HDIsLimitPublicMove(const std::u16string& src, const std::u16string& dst) {
  const std::u16string_view dstFolder = PathCut(dst).Parent();
  if (dstFolder == PathCut(src).Parent()) return 0;  // a rename in place
  CHVOSyncMgrAutoLocker lock = LockReader();
  if (!lock) return 0;
  CHVOSyncMgr* mgr = m_ctrl.GetActiveSyncMgr();
  if (!mgr) return 0;
  TreeReader tree(mgr);
  return PublicMoveRules(mgr, mgr->GetMergeItemByPath(src), src, dst, dstFolder);
}

// The read-only rules, then the move rules, in one run under the locks:
// the source is looked up once.
int CHVOSyncDLLInterface::HDIsLimitRenameOrMove(std::u16string src, std::u16string dst, bool) {
  CHVOSyncMgrAutoLocker lock = LockReader();
  if (!lock) return 0;
  CHVOSyncMgr* mgr = m_ctrl.GetActiveSyncMgr();
  if (!mgr) return 0;
  TreeReader tree(mgr);
  CMergeBase* source = mgr->GetMergeItemByPath(src);
  const PathCut srcCut(src);
  if (source && ReadOnlyRules(mgr, source, src, srcCut.Last(), m_ctrl.GetLoginInfo())) return 1;
  const std::u16string_view dstFolder = PathCut(dst).Parent();
  if (dstFolder == srcCut.Parent()) return 0;  // a rename in place
  return PublicMoveRules(mgr, source, src, dst, dstFolder);
}
