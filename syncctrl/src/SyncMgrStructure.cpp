// Structural changes: folder moves of a configuration reset and the database
// and tree upkeep after moves, renames and folder deletes.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "DebugTrace.h"
#include "HVOSyncMgr.h"
#include "LocalFileHelpers.h"
#include "PathUtil.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/wcase.h"

namespace {

constexpr char16_t kMoveFolder[] = u"CHVOSyncMgr::_MoveFolder";
constexpr char16_t kPostMove[] = u"CHVOSyncMgr::_PostProcessMove";

// Lower-cased, "\" made "/", framed by a leading and a trailing "/".
std::u16string SlashFramed(std::u16string_view path) {
  std::u16string p = plat::ToLower(path);
  std::replace(p.begin(), p.end(), u'\\', u'/');
  if (p.empty() || p.front() != u'/') p.insert(p.begin(), u'/');
  if (p.back() != u'/') p.push_back(u'/');
  return p;
}

bool IsFolderPath(const std::u16string& path) {
  const uint32_t attributes = plat::GetFileAttributes(ToShortPathName(path));
  return attributes != plat::kInvalidFileAttributes && (attributes & plat::fattr::kDirectory) != 0;
}

// Creates every missing folder of `target`, from the nearest existing
// ancestor on; true when the target folder exists afterwards.
bool CreateFolderChain(const std::u16string& target) {
  if (IsFolderPath(target)) return true;
  for (size_t at = target.find(u'\\', 3); at != std::u16string::npos; at = target.find(u'\\', at + 1)) {
    const std::u16string path = target.substr(0, at);
    if (!IsFolderPath(path)) plat::CreateDirectory(ToShortPathName(path));
  }
  plat::CreateDirectory(ToShortPathName(target));
  return IsFolderPath(target);
}

}  // namespace

// ---- folder moves ------------------------------------------------------------------------

void CHVOSyncMgr::_MoveFolder(const std::u16string& previousRoot, const std::u16string& currentRoot, int sameDrive,
                              const SyncConfigSet& previous, const SyncConfigSet& current) {
  _MoveFolder(previousRoot, previousRoot, currentRoot, currentRoot, sameDrive, previous, current);
}

void CHVOSyncMgr::_MoveFolder(const std::u16string& sourceTop, const std::u16string& sourceFolder,
                              const std::u16string& targetTop, const std::u16string& targetFolder, int sameDrive,
                              const SyncConfigSet& excluded, const SyncConfigSet& kept) {
  if (!CreateDirNotExsit(sourceTop, sourceFolder, targetTop, targetFolder, 1)) return;
  // The chain helper takes a target whose path below its top equals the
  // source's as already there; the walk needs the folder itself.
  if (!CreateFolderChain(targetFolder)) {
    syncmgr::Warn(kMoveFolder, u": the target folder cannot be created, " + sourceFolder + u" stays: " + targetFolder);
    return;
  }
  // A close stops the file move in progress; the walk goes on, and what a
  // stopped move leaves is copied, because the caller deletes the source
  // tree afterwards.
  {
    // Of each entry only its name and whether it is a folder are used.
    plat::FindData fd;
    plat::FindHandle find = plat::FindHandle::FirstNamesAndFolders(ToShortPathName(sourceFolder + u"\\*.*"), &fd);
    if (find) {
      do {
        const std::u16string name = fd.file_name;
        if (plat::IsDotEntry(name)) continue;
        const std::u16string sourceChild = sourceFolder + u"\\" + name;
        const std::u16string targetChild = targetFolder + u"\\" + name;
        if (fd.attributes & plat::fattr::kDirectory) {
          if (_IsExcludedFromMove(sourceTop, sourceChild, excluded)) continue;
          _MoveFolder(sourceTop, sourceChild, targetTop, targetChild, sameDrive, excluded, kept);
          continue;
        }
        if (MoveItemWithProgress(sourceChild, targetChild, sameDrive != 0, &m_nRunState)) continue;
        if (!plat::CopyFile(ToShortPathName(sourceChild), ToShortPathName(targetChild), false))
          syncmgr::Info(kMoveFolder, u"_MoveFolder," + sourceChild + u" copy to " + targetChild +
                                         syncmgr::Format(u"fails, error code:%d",
                                                         static_cast<int>(plat::LastError())));
      } while (find.Next(&fd));
    }
  }
  if (!plat::EqualsNoCase(targetFolder, GetSyncRootPath()) && _HasOnlyDesktopIni(targetFolder) &&
      !_IsOnConfiguredPath(targetFolder, kept, targetTop))
    RecycleItem(targetFolder);
}

bool CHVOSyncMgr::_IsExcludedFromMove(const std::u16string& sourceTop, const std::u16string& subFolder,
                                      const SyncConfigSet& excluded) {
  if (subFolder.size() <= sourceTop.size()) return false;
  const std::u16string relative = SlashFramed(std::u16string_view(subFolder).substr(sourceTop.size()));
  for (const _SYNCCONFIG_INFO& entry : excluded)
    if (relative.find(SlashFramed(entry.strServerPath)) != std::u16string::npos) return true;
  return false;
}

bool CHVOSyncMgr::_HasOnlyDesktopIni(const std::u16string& folder) {
  // Only the names are read: the entries themselves are not looked at.
  std::vector<std::u16string> names;
  if (!plat::FindHandle::Names(ToShortPathName(folder + u"\\*.*"), &names)) return false;
  for (const std::u16string& name : names)
    if (!plat::IsDotEntry(name) && name != u"desktop.ini") return false;
  return true;
}

bool CHVOSyncMgr::_IsOnConfiguredPath(const std::u16string& targetFolder, const SyncConfigSet& kept,
                                      const std::u16string& targetTop) {
  const std::u16string folder = plat::ToLower(targetFolder);
  for (const _SYNCCONFIG_INFO& entry : kept) {
    std::u16string path = targetTop + entry.strServerPath;
    std::replace(path.begin(), path.end(), u'/', u'\\');
    if (plat::ToLower(path).find(folder) != std::u16string::npos) return true;
  }
  return false;
}

// ---- log upkeep after moves and deletes ------------------------------------------------------

bool CHVOSyncMgr::_PostProcessMove(CMergeBase* item, FILE_SYNC state) {
  if (!item || !m_pMergeRoot) return false;
  const SYNC_MOVE_ADDITIONAL_INFO* move = item->GetMoveRenameInfo();
  if (!move) {
    DebugTrace(u"Failed to run post-processing for moving: no move record <%s>", item->GetRelativePath().c_str());
    return false;
  }
  const bool dir = item->IsDir();
  const int32_t kind = move->kind;
  const std::u16string newName = move->newName;
  if (!IsValidMergeItemName(newName)) {
    syncmgr::Warn(kPostMove, u": a move record's name the tree does not take, nothing moved: " + newName);
    return false;
  }
  const std::u16string oldRelative =
      dir ? static_cast<CMergeDir*>(item)->GetRelativePathField() : item->GetRelativePath();
  char16_t oldLocal[1024] = {};
  char16_t newLocal[1024] = {};
  GetMoveLocalPaths(item, kind, oldLocal, std::size(oldLocal), newLocal, std::size(newLocal));
  if (!newLocal[0]) {
    DebugTrace(u"Failed to run post-processing for moving: no target path <%s>", oldLocal);
    return false;
  }

  SYNC_LOG_INFO row;
  row.dir_flag = dir ? 1 : 0;
  std::u16string_view(newLocal).copy(row.file_name, std::size(row.file_name) - 1);
  oldRelative.copy(row.relative_path, std::size(row.relative_path) - 1);
  row.sync_state = item->GetLogIconState();
  row.file_size = dir ? 0 : item->GetSize(CMergeBase::kSourceServer);
  row.file_time = SyncFileTime::Of(static_cast<plat::FileTime>(item->GetSourceStamp(CMergeBase::kSourceServer)));
  row.file_resourcekey = item->GetLogResourceKey();
  row.file_attribute = static_cast<int32_t>(item->GetLogFlags());
  const int32_t rc =
      m_pSyncLogInfo ? m_pSyncLogInfo->MoveSyncInfo(oldLocal, m_szLocalRootPath, row) : kDbNotOpen;
  if (rc != kDbOk && rc != 19 && rc != kDbNoRow) {
    DebugTrace(u"Failed to update all of paths related to moving on DB. (errcode: %d)", rc);
    syncmgr::Warn(kPostMove, syncmgr::Format(u": the rows of %s were not moved (errcode: %d)", oldLocal, rc));
    return false;
  }
  // The entries of the failure list go where the rows went.
  if (dir) {
    char16_t fromRelative[1024] = {};
    char16_t toRelative[1024] = {};
    GetMoveRelativePaths(item, kind, fromRelative, std::size(fromRelative), toRelative, std::size(toRelative));
    if (toRelative[0]) _CarryFailureEntriesBelow(oldRelative, toRelative);
  }

  const std::u16string oldKey = GetTextAfterLastSeparator(oldLocal);
  const std::u16string newKey = GetTextAfterLastSeparator(newLocal);
  // An item of the tree at the target name (one the listing found there, a
  // folder moved or renamed while nobody watched) is the moved item's other
  // half: taken out as the move below takes it, so that the moved item
  // keeps its own children and their rows (merged under it, a child of the
  // same name would replace the moved one's and take its server side and
  // row with it); the reload after the move lists the folder again.
  const auto takeOver = [](CMergeBase* moved, CMergeBase* displaced) {
    if (displaced->IsLocked()) {
      moved->SetLockOwner(displaced->GetLockOwner());
      const uint32_t flags = moved->GetServerFlags() | kItemFlagLocked;
      moved->SetServerFlags(flags);
      moved->UpdateFileExtraInfo(CMergeBase::kSideServer,
                                 [&](FILE_EXTRA_INFO_EX& server) { server.fileStateBits = flags; });
    }
    // What only the displaced folder holds stands at the target too (a
    // folder moved into it meanwhile, found by its identity; a file the
    // listing found there): it stays, under the moved folder. Deleted with
    // the displaced one, a folder moved there would leave the tree while
    // its rows and its server side stay, and come back from the server.
    if (moved->IsDir() && displaced->IsDir()) {
      auto* into = static_cast<CMergeDir*>(moved);
      auto* from = static_cast<CMergeDir*>(displaced);
      std::vector<std::u16string> only;
      from->ForEachChild([&](CMergeBase* child) {
        if (!into->FindChild(child->GetName())) only.push_back(child->GetName());
      });
      for (const std::u16string& name : only)
        if (CMergeBase* child = from->DetachChild(name); child && !into->AttachChild(name, child)) delete child;
    }
    delete displaced;
  };
  if (kind == kMoveRecordRename) {
    std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
    CMergeDir* parent = item->GetParent();
    if (parent && !plat::EqualsNoCase(oldKey, newKey)) {
      CMergeBase* there = parent->FindChild(newKey);
      if (there && there != item) takeOver(item, parent->DetachChild(newKey));
    }
    item->SetName(newName);
    if (parent) parent->RenameChild(oldKey, newKey);
  } else {
    if (state == FILE_SYNC_SUCCESS && dir) UnregisterMovedRoots(static_cast<CMergeDir*>(item));
    CMergeDir* target = FindMergeItem(newLocal, 0, CMergeBase::kSourceServer);
    if (!target) {
      DebugTrace(u"Failed to find a parent data <%s>", newLocal);
      return false;
    }
    std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
    CMergeDir* parent = item->GetParent();
    if (parent) {
      CMergeBase* taken = parent->DetachChild(item->GetName());
      if (taken != item) {
        if (taken) parent->AttachChild(taken->GetName(), taken);
        syncmgr::Warn(kPostMove, u": the item is not under its name in its parent, the tree stays: " + oldRelative);
        return false;
      }
    }
    item->SetName(newName);
    if (CMergeBase* displaced = target->DetachChild(item->GetName())) takeOver(item, displaced);
    if (!target->AttachChild(item->GetName(), item)) {
      // The key was taken again under the lock: nothing must be lost.
      if (parent && parent->AttachChild(oldKey, item)) return false;
      delete item;
      return false;
    }
  }

  if (dir) {
    auto* folder = static_cast<CMergeDir*>(item);
    std::u16string newRelative;
    {
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      folder->RebuildRelativePath();
      folder->SetExistsIn(CMergeBase::kSourceLocal, true);
      newRelative = folder->GetRelativePathField();
    }
    SetStateOfBranch(folder, kind, state, oldRelative, newRelative);
  } else {
    std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
    static_cast<CMergeFile*>(item)->UpdateSource(item->GetName(), item->GetSize(CMergeBase::kSourceServer),
                                                 item->GetSourceStamp(CMergeBase::kSourceServer),
                                                 CMergeBase::kSourceLocal, item->GetServerResourceKey(),
                                                 item->GetServerFlags(), m_pMergeRoot.get());
  }
  // Outside the tree lock: the re-store may read the placeholder's identity.
  {
    const std::u16string key = item->GetServerResourceKey();
    item->SetServerResourceKey(key);
    item->SetServerFlags(item->GetServerFlags());
  }
  if (state == FILE_SYNC_SUCCESS) {
    if (kind == kMoveRecordRename) {
      UpdatePlaceholderIdentity(item, 1, 3);
    } else if (dir) {
      CleanUpMovedRootFolder(item);
      UpdatePlaceholderIdentity(item, 1, 2);
    } else {
      if (item->IsLocked() || (item->GetServerFlags() & kItemFlagSharingLink)) item->SetStateRefresh(true);
      UpdatePlaceholderIdentity(item, 1, 2);
    }
  }
  return true;
}

// The rows below a moved folder keep their states at the new path, a
// failed item's row included. A build drops the row of a failed state only
// where the failure list names the row's path (or a folder above it), and
// then carries the item again; a row the list does not name is loaded as
// in sync. So the entries below the old path are listed under the new one
// too: left behind, the items that had failed below the folder (an upload
// refused or cut off) were never tried again; their edits stayed on this
// device, or the server's older version replaced them once a build listed
// the folder from the server. The old entries stay until the list's sweep
// removes them.
void CHVOSyncMgr::_CarryFailureEntriesBelow(const std::u16string& oldRelative, const std::u16string& newRelative) {
  if (!m_pSyncLogInfo || oldRelative.empty() || newRelative.empty()) return;
  const std::u16string oldPrefix = plat::ToLower(oldRelative) + u"\\";
  if (oldPrefix == plat::ToLower(newRelative) + u"\\") return;
  std::vector<SYNC_FAILURE_LOG> entries;
  if (m_pSyncLogInfo->GetFailureLogs(entries) != 0) {
    syncmgr::Warn(kPostMove, u": the failure list was not readable, its entries below " + oldRelative +
                                 u" stay at that path");
    return;
  }
  for (const SYNC_FAILURE_LOG& entry : entries) {
    const std::u16string path = plat::ToLower(std::u16string_view(entry.relative_path));
    if (path.size() <= oldPrefix.size() || path.compare(0, oldPrefix.size(), oldPrefix) != 0) continue;
    const std::u16string moved = newRelative + u"\\" + path.substr(oldPrefix.size());
    BookFailurePath(moved);
  }
}

bool CHVOSyncMgr::_PostProcessMoveKeepRows(CMergeBase* item, const std::u16string&, const std::u16string&,
                                           FILE_SYNC state) {
  if (!item) return true;
  if (item->IsDir()) SetStateOfBranch(static_cast<CMergeDir*>(item), kMoveRecordMove, state, u"", u"");
  // Outside the tree lock: the re-store may read the placeholder's identity.
  {
    const std::u16string key = item->GetServerResourceKey();
    item->SetServerResourceKey(key);
    item->SetServerFlags(item->GetServerFlags());
  }
  if (state == FILE_SYNC_SUCCESS) UpdatePlaceholderIdentity(item, 1, 2);
  return true;
}

void CHVOSyncMgr::_DeleteDirLogWithEmptyParents(CMergeBase* item) {
  if (!item || !m_pMergeRoot || !m_pSyncLogInfo) return;
  const std::u16string base = m_pMergeRoot->GetServerRootPath();
  CMergeBase* current = item;
  for (;;) {
    if (CSyncConfigManager::Instance().CheckPathInSyncConfig(base + current->GetRelativePath(), 1, nullptr)) break;
    CMergeDir* parent = current->GetParent();
    if (!parent || parent == m_pMergeRoot.get()) break;
    int32_t files = 0;
    int32_t dirs = 0;
    parent->CountChildrenIn(CMergeBase::kSourceLog, files, dirs);
    if (files != 0 || dirs != 1) break;
    const std::u16string local = parent->GetLocalPath();
    m_pSyncLogInfo->DelSyncInfo(local.c_str(), 1);
    current = parent;
  }
  const std::u16string local = item->GetLocalPath();
  m_pSyncLogInfo->DelSyncInfo(local.c_str(), 1);
}

std::u16string CHVOSyncMgr::BuildMoveTargetPath(const SYNC_MOVE_ADDITIONAL_INFO& record,
                                                const std::u16string& relativePath) {
  std::u16string base;
  if (record.kind == kMoveRecordRename) {
    const size_t last = relativePath.rfind(u'\\');
    base = last == std::u16string::npos ? std::u16string() : relativePath.substr(0, last);
    if (base.empty()) base = u"\\";
  } else {
    base = record.destination;
  }
  if (base != u"\\") base += u'\\';
  return base + record.newName;
}
