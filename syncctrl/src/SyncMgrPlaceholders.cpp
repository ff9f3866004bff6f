// The manager's placeholder hook-up, branch state, the permission walks and
// the local clean-up of removed folders.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "Downloader.h"
#include "FindItemHelpers.h"
#include "FileOps.h"
#include "FolderIcon.h"
#include "HVOSyncDLLInterface.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "PathUtil.h"
#include "PriorityJudger.h"
#include "RefusedFolders.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"
#include "SyncRootRegistry.h"
#include "UiLanguage.h"
#include "plat/file.h"

namespace {

// The manager that receives the provider's delete reports: the one
// initialised last, until it goes. The provider keeps the callback past
// the manager's life, so the callback reaches the manager only through
// this slot, which the manager empties before it is freed.
std::mutex g_deleteReportLock;
CHVOSyncMgr* g_deleteReportTarget = nullptr;

void DeliverDeleteReport(const std::u16string& line) {
  std::lock_guard<std::mutex> lock(g_deleteReportLock);
  if (g_deleteReportTarget) g_deleteReportTarget->ReportDeletedPath(line);
}

bool IsLocalOnly(const CMergeBase* item) {
  return item->ExistsIn(CMergeBase::kSourceLocal) && !item->ExistsIn(CMergeBase::kSourceServer) &&
         !item->ExistsIn(CMergeBase::kSourceLog);
}

std::u16string ServerKeyOf(CMergeBase* item) {
  std::optional<FILE_EXTRA_INFO_EX> server = item->GetFileExtraInfo(CMergeBase::kSideServer);
  return server ? server->resourceKey : std::u16string();
}

FILE_EXTRA_INFO Flat(const FILE_EXTRA_INFO_EX& record) {
  FILE_EXTRA_INFO flat{};
  CopyItemAttributes(flat, record);
  return flat;
}

std::u16string FormattedLocalPath(const CMergeBase* item) {
  char16_t buffer[1024];
  item->FormatLocalPath(buffer, 1024);
  return buffer;
}

}  // namespace

namespace syncmgr {
std::vector<CMergeBase*> ChildrenOf(const CMergeDir* folder) {
  std::vector<CMergeBase*> children;
  children.reserve(folder->ChildCount());
  folder->ForEachChild([&](CMergeBase* c) { children.push_back(c); });
  return children;
}
}  // namespace syncmgr

using syncmgr::ChildrenOf;

void ForgetDeleteReportTarget(CHVOSyncMgr* mgr) {
  std::lock_guard<std::mutex> lock(g_deleteReportLock);
  if (g_deleteReportTarget == mgr) g_deleteReportTarget = nullptr;
}

void CHVOSyncMgr::_InitHybridModule() {
  syncmgr::Info(u"CHVOSyncMgr::_InitHybridModule", u": Vedora module initialize(tooltip and set callback)");
  HybridModule& hybrid = m_pMergeRoot ? m_pMergeRoot->Hybrid() : HybridModule::Instance();
  const char* const kTexts[] = {"IDS_LOCK_FAIL_LOCK_TITLE", "IDS_SHLEXT_SUBMENU_link_share", "IDS_BLOCKED_FILE_TITLE",
                                "IDS_MALWARE_FILE_TITLE"};
  for (int kind = 1; kind <= 4; ++kind) {
    std::u16string text;
    LoadLocalizedString(text, kTexts[kind - 1]);
    hybrid.SetItemStateValue(text, kind);
  }
  {
    std::lock_guard<std::mutex> lock(g_deleteReportLock);
    g_deleteReportTarget = this;
  }
  hybrid.SetCtrlCallback(
      [](const plat::cf::CallbackInfo* info, const plat::cf::CallbackParameters* params) {
        CDownloader::Instance().OnFetchData(info, params);
      },
      [](std::u16string path, bool asked) {
        return CSingleton<CHVOSyncDLLInterface>::GetInstance().HDGetFileRestrictedAttribute(std::move(path), asked);
      },
      [](std::u16string source, std::u16string target, int*) {
        return CSingleton<CHVOSyncDLLInterface>::GetInstance().HDIsLimitRenameOrMove(std::move(source),
                                                                                     std::move(target), false) != 0;
      },
      [](std::u16string line) { DeliverDeleteReport(line); },
      [](std::u16string path) { CDownloader::Instance().OnCancelFetchData(path); },
      [](std::u16string root) { CheckItemByRegisterSyncFolder::After(root); },
      [](std::u16string path) { CDownloader::Instance().OnDehydrated(path); });
  // The judger goes with the callback: it outlives this manager while the
  // provider keeps the callback.
  std::shared_ptr<PriorityJudger> judger = m_spPriorityJudger;
  hybrid.SetFileOpenCallback([judger](std::u16string path) {
    if (judger) judger->OnFileOpen(path);
  });
}

// Query threads read the branch under the tree lock shared, so each child's
// changes are made holding it exclusive; what may read a placeholder (its
// records) is read before, the placeholder calls are made after.
void CHVOSyncMgr::SetStateOfBranch(CMergeDir* folder, int32_t direction, int32_t state, std::u16string oldPrefix,
                                   std::u16string newPrefix) {
  if (!folder) return;
  auto exclusive = [this] {
    return m_pMergeRoot ? std::unique_lock<std::shared_mutex>(m_pMergeRoot->TreeLock())
                        : std::unique_lock<std::shared_mutex>();
  };
  {
    auto tree = exclusive();
    folder->RebuildRelativePath();
  }
  // The children's placeholders are written only where they can stand: in
  // a folder the disk holds (the open of each of them, below one that is
  // not there, fails after a walk of the path). One look for the folder.
  bool onDisk = true;
  if (state == 1) {
    const uint32_t attributes = plat::GetFileAttributes(ToShortPathName(folder->GetLocalPath()));
    onDisk = attributes != plat::kInvalidFileAttributes && (attributes & plat::fattr::kDirectory) != 0;
  }
  for (CMergeBase* child : ChildrenOf(folder)) {
    if (state == 1) {
      const bool localOnly = IsLocalOnly(child);
      const bool local = child->ExistsIn(CMergeBase::kSourceLocal);
      const bool dir = child->IsDir();
      if (dir && direction == 1) {
        auto tree = exclusive();
        static_cast<CMergeDir*>(child)->RebuildRelativePath();
      }
      // The server record is read (from the placeholder when empty) before
      // the lock; its key is then stored without another read.
      const std::u16string key = direction == 1 ? ServerKeyOf(child) : std::u16string();
      // A file whose edit is not sent yet (its local version is not the one
      // last in sync: an upload refused or still to come) keeps the server's
      // and the log's versions: the server moved the version it had. Taken
      // for the edit's, the edit counted as sent, and the next look at the
      // folder brought the server's older version down over it.
      const bool unsent = !dir && direction == 1 && local && child->ExistsIn(CMergeBase::kSourceLog) &&
                          !IsSameVersion(child, CMergeBase::kSourceLog, CMergeBase::kSourceLocal);
      // A file whose server version is not the one last in sync (another
      // client's, not brought down yet: its download was put off while the
      // folder was gone here) while the disk still holds the version last in
      // sync keeps the disk's version as its local one: the server moved
      // another client's version, not this one. Taken for the server's
      // (here or at a move of a folder above before this one), the file
      // stood in sync, the next reload of the folder booked that version as
      // the row's, and the bytes here, older, then went up over it.
      bool unseen = false;
      int64_t diskSize = 0, diskStamp = 0;
      if (!dir && direction == 2 && local && child->ExistsIn(CMergeBase::kSourceLog) &&
          child->ExistsIn(CMergeBase::kSourceServer) &&
          !IsSameVersion(child, CMergeBase::kSourceLog, CMergeBase::kSourceServer))
        unseen = syncmgr::ReadLocalVersion(child->GetLocalPath(), diskSize, diskStamp) &&
                 syncmgr::HoldsVersionOf(child, CMergeBase::kSourceLog, diskSize, diskStamp);
      {
        auto tree = exclusive();
        child->SetSchedule(SCHEDULE_NO);
        child->ChangeSyncState(FILE_SYNC_SUCCESS);
        if (dir) {
          if (!localOnly) child->SetExistsIn(CMergeBase::kSourceServer, true);
          if (direction == 1) {
            if (!localOnly && local) child->SetExistsIn(CMergeBase::kSourceLog, true);
            child->StoreServerResourceKey(key);
            child->SetLogResourceKey(key);
          } else if (direction == 2) {
            child->SetExistsIn(CMergeBase::kSourceLocal, true);
          }
        } else {
          if (direction == 1) {
            // A file gone from the disk (deleted here while nobody watched,
            // its delete not told yet) has no local version to give: the
            // server's stays, so that its delete is weighed against it. Taken
            // from the empty local side, the server's version no longer
            // matched the row, and the file came back down as the server's.
            if (!localOnly && !unsent && local) {
              const int64_t size = child->GetSize(CMergeBase::kSourceLocal);
              const int64_t time = child->GetSourceStamp(CMergeBase::kSourceLocal);
              child->SetSize(CMergeBase::kSourceServer, size);
              child->SetSourceStamp(time, CMergeBase::kSourceServer);
              if (local) {
                child->SetSize(CMergeBase::kSourceLog, size);
                child->SetSourceStamp(time, CMergeBase::kSourceLog);
              }
            }
            child->StoreServerResourceKey(key);
            child->SetLogResourceKey(key);
          } else if (direction == 2 && unseen) {
            child->SetSize(CMergeBase::kSourceLocal, diskSize);
            child->SetSourceStamp(diskStamp, CMergeBase::kSourceLocal);
          } else if (direction == 2) {
            child->SetSize(CMergeBase::kSourceLocal, child->GetSize(CMergeBase::kSourceServer));
            child->SetSourceStamp(child->GetSourceStamp(CMergeBase::kSourceServer), CMergeBase::kSourceLocal);
          }
        }
        child->ReplaceLocalExtraPath(oldPrefix, newPrefix);
      }
      const int32_t mode = direction == 2 ? 2 : 3;
      if (!localOnly) {
        UpdatePlaceholderIdentity(child, 1, mode, onDisk);
      } else if (onDisk) {
        FILE_EXTRA_INFO id{};
        if (std::optional<FILE_EXTRA_INFO_EX> localRecord = child->GetFileExtraInfo(CMergeBase::kSideLocal))
          id = Flat(*localRecord);
        m_pMergeRoot->Hybrid().ConvertToPlaceholder(child->GetLocalPath(), &id, !child->IsDir(), mode);
      }
    }
    if (child->IsDir())
      SetStateOfBranch(static_cast<CMergeDir*>(child), direction, state, oldPrefix, newPrefix);
  }
}

namespace {

// The shared body of the permission walks. `withFolderInfo` is the form
// that also clears a snapshot's folder flag 4 and refreshes a folder's
// icon; `filesOnly` changes the direct files alone.
struct PermissionWalk {
  CHVOSyncMgr* mgr;
  int32_t permission;
  bool filesOnly;
  bool withFolderInfo;

  void Run(CMergeDir* folder) {
    for (CMergeBase* child : ChildrenOf(folder)) {
      if (mgr->m_nRunState.load() == SYNC_STATE_CLOSE) return;
      const bool dir = child->IsDir();
      if (filesOnly && dir) continue;
      std::optional<FILE_EXTRA_INFO_EX> local = child->GetFileExtraInfo(CMergeBase::kSideLocal);
      FILE_EXTRA_INFO snapshot = local ? Flat(*local) : FILE_EXTRA_INFO{};
      const bool flagged = withFolderInfo && (snapshot.folderShareBits & 0x4) != 0;
      const bool differs = static_cast<int32_t>(snapshot.rights) != permission;
      if (child->ExistsIn(CMergeBase::kSourceLocal) && (differs || flagged)) {
        child->SetExtraInfoState(permission, mgr->IsLockedByOtherUser(child));
        if (std::optional<FILE_EXTRA_INFO_EX> after = child->GetFileExtraInfo(CMergeBase::kSideLocal))
          snapshot.rights = after->rights;
        if (flagged) {
          snapshot.folderShareBits = 0;
          child->UpdateFileExtraInfo(CMergeBase::kSideServer,
                                     [](FILE_EXTRA_INFO_EX& server) { server.folderShareBits = 0; });
        }
        const std::u16string path = FormattedLocalPath(child);
        if (!dir) mgr->SetReadOnlyByPermission(path, snapshot.rights == 1 ? 1 : 0);
        mgr->m_pMergeRoot->Hybrid().ConvertToPlaceholder(path, &snapshot, !dir, 0);
        if (dir && !filesOnly) Run(static_cast<CMergeDir*>(child));
      }
      if (withFolderInfo && dir && child->HasDesktopIni()) RefreshFolderInfo(static_cast<CMergeDir*>(child));
    }
  }

  // A folder with a Desktop.ini: its server identity becomes its local one,
  // its status and icon are set again and it is converted with it.
  void RefreshFolderInfo(CMergeDir* child) {
    std::optional<FILE_EXTRA_INFO_EX> server = child->GetFileExtraInfo(CMergeBase::kSideServer);
    FILE_EXTRA_INFO copy = server ? Flat(*server) : FILE_EXTRA_INFO{};
    if (!copy.resourceKey[0]) {
      const std::u16string& key = child->GetServerResourceKey();
      const size_t n = std::min<size_t>(key.size(), 259);
      std::memcpy(copy.resourceKey, key.data(), n * sizeof(char16_t));
      copy.resourceKey[n] = 0;
      copy.fileStateBits = child->GetServerFlags();
    }
    const std::u16string relative = child->GetRelativePath();
    const size_t n = std::min<size_t>(relative.size(), 511);
    std::memcpy(copy.text5, relative.data(), n * sizeof(char16_t));
    copy.text5[n] = 0;
    child->SetFileExtraInfo(copy, CMergeBase::kSideLocal);
    const std::u16string local = FormattedLocalPath(child);
    char16_t serverPath[2048];
    child->FormatServerPath(serverPath, 2048);
    HybridModule& hybrid = mgr->m_pMergeRoot->Hybrid();
    if (child->NeedsStateRefresh()) {
      // A folder: the is-file byte is 0.
      hybrid.SetItemState(local, serverPath, &copy, false);
      child->ClearStateRefresh();
    }
    hybrid.UpdateFolderIcon(local, serverPath, copy);
    std::optional<FILE_EXTRA_INFO_EX> now = child->GetFileExtraInfo(CMergeBase::kSideLocal);
    FILE_EXTRA_INFO identity = now ? Flat(*now) : copy;
    hybrid.ConvertToPlaceholder(local, &identity, false, 0);
  }
};

}  // namespace

void CHVOSyncMgr::ApplyPermissionToBranch(CMergeDir* folder, int32_t permission) {
  if (folder) PermissionWalk{this, permission, false, false}.Run(folder);
}

void CHVOSyncMgr::ApplyPermissionToFiles(CMergeDir* folder, int32_t permission) {
  if (folder) PermissionWalk{this, permission, true, false}.Run(folder);
}

void CHVOSyncMgr::ApplyPermissionWithFolderInfo(CMergeDir* folder, int32_t permission) {
  if (folder) PermissionWalk{this, permission, false, true}.Run(folder);
}

void CHVOSyncMgr::SetReadOnlyByPermission(const std::u16string& localPath, int readOnly) {
  const std::u16string path = ToShortPathName(localPath);
  const uint32_t attributes = plat::GetFileAttributes(path);
  if (attributes == plat::kInvalidFileAttributes) return;
  const bool has = (attributes & plat::fattr::kReadOnly) != 0;
  if (readOnly && !has) plat::SetFileAttributes(path, attributes | plat::fattr::kReadOnly);
  if (!readOnly && has) {
    uint32_t rest = attributes & ~plat::fattr::kReadOnly & ~plat::fattr::kDirectory;
    plat::SetFileAttributes(path, rest ? rest : plat::fattr::kNormal);
  }
}

void CHVOSyncMgr::UnregisterMovedRoots(CMergeDir* folder) {
  if (!folder) return;
  bool registered = false;
  folder->VisitFileExtraInfo(CMergeBase::kSideLocal, [&](const FILE_EXTRA_INFO_EX* local) {
    registered = local && local->folderShareBits == 4;
  });
  if (registered) {
    char16_t serverPath[1024];
    folder->FormatServerPath(serverPath, 1024);
    if (CSyncRootRegistry* registry = GetSyncRootRegistry()) registry->UnregisterRoot(serverPath);
  }
  for (CMergeBase* child : ChildrenOf(folder))
    if (child->IsDir()) UnregisterMovedRoots(static_cast<CMergeDir*>(child));
}

namespace {

// Removes a file or a whole tree without the Recycle Bin, read-only
// attributes included; true when nothing is left.
bool DeleteTreeNow(const std::u16string& path) {
  const uint32_t attributes = plat::GetFileAttributes(path);
  if (attributes == plat::kInvalidFileAttributes) return false;
  if (attributes & plat::fattr::kReadOnly)
    plat::SetFileAttributes(path, (attributes & ~plat::fattr::kReadOnly & ~plat::fattr::kDirectory) | 0);
  if (!(attributes & plat::fattr::kDirectory) || (attributes & plat::fattr::kReparsePoint))
    return plat::DeleteFile(path) || plat::RemoveDirectory(path);
  plat::FindData fd;
  if (plat::FindHandle find = plat::FindHandle::First(path + u"\\*", &fd)) {
    do {
      if (plat::IsDotEntry(fd.file_name)) continue;
      DeleteTreeNow(path + u"\\" + fd.file_name);
    } while (find.Next(&fd));
  }
  return plat::RemoveDirectory(path);
}

}  // namespace

int CHVOSyncMgr::DeletePathPermanently(const std::u16string& localPath) {
  if (localPath.empty()) return 0;
  return DeleteTreeNow(ToShortPathName(localPath)) ? 1 : 0;
}

// Files first, then the folders, deepest first and only when they are
// empty: a file that was never synced, and every folder above it, stays.
int CHVOSyncMgr::DeleteLocalPaths(CMergeBase* item, const std::vector<std::u16string>& localPaths) {
  if (!item) return 0;
  std::vector<std::u16string> folders;
  for (const std::u16string& path : localPaths) {
    if (IsDirectoryPath(path)) {
      folders.push_back(path);
      continue;
    }
    plat::DeleteFile(ToShortPathName(path));
  }
  std::stable_sort(folders.begin(), folders.end(), [](const std::u16string& a, const std::u16string& b) {
    return std::count(a.begin(), a.end(), u'\\') > std::count(b.begin(), b.end(), u'\\');
  });
  for (const std::u16string& folder : folders) plat::RemoveDirectory(ToShortPathName(folder));
  return 0;
}

syncmgr::FolderPlaceholder syncmgr::ReadFolderPlaceholder(HybridModule& hybrid, const std::u16string& local) {
  FolderPlaceholder folder;
  const std::u16string at = ToShortPathName(local);
  // The identity is read first: only a placeholder has one, so where it
  // answers (a synced tree's folders) no second look is made. A placeholder
  // without one names no key.
  FILE_EXTRA_INFO identity;
  std::memset(&identity, 0, sizeof(identity));
  if (hybrid.GetFileExtraInfoFromPlaceholder(at, &identity, false)) {
    folder.present = true;
    folder.key = identity.resourceKey;
    return folder;
  }
  folder.present = hybrid.IsPlaceHolder(at, false);
  return folder;
}

bool syncmgr::AnotherFolderStandsAt(HybridModule& hybrid, const std::u16string& key, const std::u16string& local,
                                    const std::u16string& rootLocal) {
  if (key.empty() || local.empty()) return false;
  const uint32_t attributes = plat::GetFileAttributes(ToShortPathName(local));
  if (attributes == plat::kInvalidFileAttributes || (attributes & plat::fattr::kDirectory) == 0) return false;
  const FolderPlaceholder there = ReadFolderPlaceholder(hybrid, local);
  if (there.present && !there.key.empty()) return there.key != key;
  std::u16string above = local;
  for (;;) {
    const size_t cut = above.find_last_of(u'\\');
    if (cut == std::u16string::npos || cut == 0) return false;
    above.resize(cut);
    if (above.size() <= rootLocal.size()) return false;
    if (hybrid.IsPlaceHolder(ToShortPathName(above), false)) return true;
  }
}

bool syncmgr::IsPlaceholderWithoutData(HybridModule& hybrid, const std::u16string& local) {
  if (!hybrid.IsPlaceHolder(local, true)) return false;
  plat::File f = plat::File::Open(ToShortPathName(local), 0, plat::fshare::kAll, plat::fdisp::kOpenExisting);
  int64_t onDisk = -1, validated = 0;
  return f && hybrid.GetFileDiskAndValidatedSize(&f, &onDisk, &validated) && onDisk == 0;
}

std::u16string syncmgr::SyncedKeyOf(const CMergeBase& item) {
  return !item.GetServerResourceKey().empty() ? item.GetServerResourceKey() : item.GetLogResourceKey();
}

bool syncmgr::IsAnotherFolderAt(HybridModule& hybrid, CMergeBase* item, const std::u16string& local) {
  if (!item || !item->IsDir() || item->GetSyncState() != FILE_SYNC_SUCCESS ||
      !item->ExistsIn(CMergeBase::kSourceLog))
    return false;
  return IsAnotherFolderAt(hybrid, item, local, ReadFolderPlaceholder(hybrid, local));
}

bool syncmgr::IsAnotherFolderAt(HybridModule& hybrid, CMergeBase* item, const std::u16string& local,
                                const FolderPlaceholder& there, std::optional<bool>* aboveIsPlaceholder) {
  if (!item || !item->IsDir() || item->GetSyncState() != FILE_SYNC_SUCCESS ||
      !item->ExistsIn(CMergeBase::kSourceLog))
    return false;
  const std::u16string key = SyncedKeyOf(*item);
  if (key.empty()) return false;
  if (there.present) return !there.key.empty() && there.key != key;
  const size_t cut = local.find_last_of(u'\\');
  if (cut == std::u16string::npos || cut == 0) return false;
  const bool above = hybrid.IsPlaceHolder(ToShortPathName(local.substr(0, cut)), false);
  if (aboveIsPlaceholder) *aboveIsPlaceholder = above;
  return above;
}
