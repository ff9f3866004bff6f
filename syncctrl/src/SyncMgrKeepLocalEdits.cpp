// A download never replaces a local edit the engine has not seen, and an
// upload never a server version it has not seen.
//
// The decision to download is taken from the tree, whose local side is only
// as new as the last listing or watcher event. The watcher holds a batch
// while changes keep coming, so a user's save can sit there while the
// engine brings another client's version of the same file down: without a
// look at the disk just before the replacement, the save is gone, and its
// event, when it finally comes out, finds the engine's file in its place.
// The other way round, another client's version can reach the server while
// the engine's upload of the user's edit waits (for a slot, for the
// network, or with the notice of that version not yet heard): the upload
// goes up only over the version its decision saw, or, for a file it saw
// nowhere on the server, without replacing one (SockMgrUpload.cpp).
#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "HVOSyncMgr.h"
#include "JobQueue.h"
#include "HybridModule.h"
#include "LocalFileHelpers.h"
#include "MergeItemRules.h"
#include "PathUtil.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"
#include "SyncResults.h"
#include "plat/file.h"
#include "plat/kobj.h"
#include "plat/time.h"

namespace {

// The same size and the same time to the second (the determine step's
// version test).
bool SameVersion(int64_t size, int64_t stamp, int64_t otherSize, int64_t otherStamp) {
  const plat::FileTimeRecord a = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(stamp));
  const plat::FileTimeRecord b = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(otherStamp));
  return size == otherSize && CompareFileTimeToSecond(&a, &b) == 0;
}

}  // namespace

bool syncmgr::ReadLocalVersion(const std::u16string& local, int64_t& size, int64_t& stamp, uint32_t* attributes) {
  plat::FileAttributeData data{};
  if (!plat::GetFileAttributesEx(ToShortPathName(local), &data)) return false;
  if (attributes) *attributes = data.attributes;
  size = static_cast<int64_t>(data.size());
  plat::FileTime written = data.last_write_time.value();
  if (!plat::FileTimeToLocalFileTime(data.last_write_time.value(), &written)) written = data.last_write_time.value();
  stamp = static_cast<int64_t>(written);
  return true;
}

bool syncmgr::HoldsVersionOf(const CMergeBase* item, int32_t source, int64_t size, int64_t stamp) {
  int64_t time = 0;
  return item && item->ExistsIn(source) && item->TryGetSourceStamp(source, time) &&
         SameVersion(size, stamp, item->GetSize(source), time);
}

bool syncmgr::PredatesVersionOf(const CMergeBase* item, const std::u16string& local) {
  int64_t size = 0, stamp = 0;
  if (!item || item->IsDir() || !ReadLocalVersion(local, size, stamp)) return false;
  int64_t newest = 0;
  bool booked = false;
  for (const int32_t source : {CMergeBase::kSourceLog, CMergeBase::kSourceLocal}) {
    int64_t time = 0;
    if (!item->ExistsIn(source) || !item->TryGetSourceStamp(source, time)) continue;
    if (HoldsVersionOf(item, source, size, stamp)) return false;
    newest = booked ? std::max(newest, time) : time;
    booked = true;
  }
  constexpr int64_t kSecond = 10'000'000;
  return booked && stamp / kSecond < newest / kSecond;
}

int CHVOSyncMgr::LocalFileChangedUnseen(CMergeFile* item, const std::u16string& local) {
  if (!item) return 0;
  plat::FileAttributeData data{};
  if (!plat::GetFileAttributesEx(ToShortPathName(local), &data)) return 0;  // nothing there to lose
  if (data.attributes & plat::fattr::kDirectory) return 0;
  // A placeholder with none of its data on disk holds no byte of the
  // user's, whatever the tree booked of it (a download that failed after
  // the placeholder took the new version's size and time): a write puts
  // what it writes on disk. Its in-sync mark alone does not tell: the
  // booking of an upload marks in sync the file as it then is.
  HybridModule& hybrid = Hybrid();
  const bool placeholder = hybrid.IsPlaceHolder(local, true);
  if (placeholder) {
    plat::File f = plat::File::Open(ToShortPathName(local), 0, plat::fshare::kAll, plat::fdisp::kOpenExisting);
    int64_t onDisk = -1, validated = 0;
    if (f && hybrid.GetFileDiskAndValidatedSize(&f, &onDisk, &validated) && onDisk == 0) return 0;
  }
  const int64_t size = static_cast<int64_t>((static_cast<uint64_t>(data.size_high) << 32) | data.size_low);
  plat::FileTime stamp = data.last_write_time.value();
  if (!plat::FileTimeToLocalFileTime(data.last_write_time.value(), &stamp)) stamp = data.last_write_time.value();
  const auto matches = [&](int32_t source) {
    return syncmgr::HoldsVersionOf(item, source, size, static_cast<int64_t>(stamp));
  };
  // Unchanged since the last sync, or the very file the decision looked at
  // (a conflict answered for the server's version).
  if (matches(CMergeBase::kSourceLog) || matches(CMergeBase::kSourceLocal)) return 0;
  syncmgr::Info(u"CHVOSyncMgr::LocalFileChangedUnseen",
                syncmgr::Format(u": %s (%lld bytes) differs from its row (%lld) and the tree (%lld)%s",
                                local.c_str(), static_cast<long long>(size),
                                static_cast<long long>(item->GetSize(CMergeBase::kSourceLog)),
                                static_cast<long long>(item->GetSize(CMergeBase::kSourceLocal)),
                                placeholder ? u", a placeholder with data on disk" : u""));
  return 1;
}

int32_t CHVOSyncMgr::KeepUnseenLocalEdit(CMergeFile* item, const std::u16string& local,
                                         const std::function<void()>& look) {
  // The version the engine accounts for, read before it decides: the one
  // the download may replace.
  int64_t size = 0, stamp = 0;
  if (!syncmgr::ReadLocalVersion(local, size, stamp)) {  // nothing there to lose
    if (look) look();
    return SYNC_RES_SUCCESS;
  }
  if (LocalFileChangedUnseen(item, local)) {
    // Both versions are kept, as the backup answer to a conflict keeps them:
    // the local file under a free backup name beside it (a new file, which
    // the intake then uploads), the server's under the item's own name.
    const std::u16string backup = ::FindFreeConflictBackupName(*item);
    if (backup.empty() || !::CopyToConflictBackup(*item)) {
      syncmgr::Warn(u"CHVOSyncMgr::SyncDownloadFile",
                    u": a local change not yet synced could not be backed up, the download waits: " + local);
      return SYNC_RES_FAIL_MOVE;
    }
    syncmgr::Warn(u"CHVOSyncMgr::SyncDownloadFile",
                  u": a local change not yet synced is kept as <" + backup + u"> before the download of " + local);
  }
  if (!ReleaseLocalForReplacement(local, size, stamp, look)) {
    syncmgr::Warn(u"CHVOSyncMgr::SyncDownloadFile",
                  u": the local file changed again before the download, the download waits: " + local);
    return SYNC_RES_FAIL_MOVE;
  }
  return SYNC_RES_SUCCESS;
}

// The placeholder layer never lets a download replace data another program
// wrote since the file was last in sync (the user's save may land at any
// moment before the replacement). The engine hands over the file it has
// accounted for (unchanged since its last sync, the version a conflict
// answer chose, or the one just copied to a backup): found still as it was
// read, it is marked in sync, so that only a write that comes after this
// look keeps the file from the replacement. False when the file changed
// since that read.
bool CHVOSyncMgr::ReleaseLocalForReplacement(const std::u16string& local, int64_t size, int64_t stamp,
                                             const std::function<void()>& look) {
  int64_t nowSize = 0, nowStamp = 0;
  uint32_t attributes = 0;
  if (!syncmgr::ReadLocalVersion(local, nowSize, nowStamp, &attributes)) {  // gone: made anew
    if (look) look();
    return true;
  }
  if (nowSize != size || nowStamp != stamp) return false;
  // Only a placeholder out of sync needs the mark (a plain file answers no).
  HybridModule& hybrid = Hybrid();
  const bool mark = hybrid.IsPlaceholderInNotSync(local, true);
  // The mark keeps the file's pin: a file kept on this device stays so.
  if (mark && (attributes & plat::fattr::kPinned))
    hybrid.SetItemPined(local, true);
  else if (mark)
    hybrid.SetItemInSync(local, true, 1);
  // What the download looks at to choose its road, on the file handed over.
  if (look) look();
  // The mark takes the file as it finds it: a save that landed since the
  // read above (while the engine asked the layer) would be marked in sync,
  // as the provider's version, and dropped by the replacement; and the
  // download's look may have seen it half-written. Read again: a file that
  // changed meanwhile is not handed over, and the mark goes.
  if (!syncmgr::ReadLocalVersion(local, nowSize, nowStamp)) return true;
  if (nowSize == size && nowStamp == stamp) return true;
  if (mark) hybrid.SetItemInSync(local, true, 0);
  return false;
}

bool CHVOSyncMgr::KeepLocalBesideUnseenServerVersion(CMergeFile* item) {
  if (!item) return false;
  // Both versions are kept, as the backup answer to a conflict keeps them:
  // the local file goes on under a free backup name beside it (a new file,
  // which the intake uploads), the server's comes down under the item's
  // own name once its folder is listed again.
  const std::u16string local = item->GetLocalPath();
  const std::u16string backup = ::FindFreeConflictBackupName(*item);
  if (backup.empty() || !::CopyToConflictBackup(*item)) {
    syncmgr::Warn(u"CHVOSyncMgr::BookFinishedUpload",
                  u": the server holds a version the upload did not see, and the local file could not be backed "
                  u"up: " + local);
    return false;
  }
  syncmgr::Warn(u"CHVOSyncMgr::BookFinishedUpload",
                u": the server holds a version the upload did not see; the local change is kept as <" + backup +
                    u"> and the server's comes down: " + local);
  // The local version is taken care of: the server's is the one change left.
  {
    std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
    item->SetExistsIn(CMergeBase::kSourceLog, true);
    item->SetSourceTimes(item->GetSize(CMergeBase::kSourceLocal), item->GetSourceStamp(CMergeBase::kSourceLocal),
                         CMergeBase::kSourceLog);
  }
  UpdateFileSyncStateAndStatistics(item, FILE_SYNC_SUCCESS, SCHEDULE_NO);
  if (CMergeDir* parent = item->GetParent()) {
    QueueServerReload(parent->GetRelativePath(), true);
  }
  return true;
}
