// The sync actions of files and folders: the two dispatchers, the upload
// hand-over, placeholder downloads, folder creation on either side, the
// folder-chain copy and the removal of an item's database row.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "DebugTrace.h"
#include "FindFile.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "LocalFileHelpers.h"
#include "OsInfo.h"
#include "PathUtil.h"
#include "SelfChangeRegistry.h"
#include "SpecialFolders.h"
#include "SyncConfigManager.h"
#include "SyncLogInfo.h"
#include "SyncMgrActionsInternal.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"
#include "TestSettings.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/text.h"
#include "plat/time.h"
#include "plat/wcase.h"

using namespace syncactions;

namespace syncactions {

bool HasForbiddenName(std::u16string_view name) {
  // An empty name, "." or ".." would name the folder itself or its parent
  // once joined to a local path: refused like a forbidden character.
  if (name.empty() || name == u"." || name == u"..") return true;
  return name.find_first_of(u"\\<>:\"/|?*") != std::u16string_view::npos;
}

bool ConvertsToCalendar(int64_t fileTime) {
  plat::FileTime local = 0;
  plat::SystemTime st{};
  return plat::FileTimeToLocalFileTime(static_cast<plat::FileTime>(fileTime), &local) &&
         plat::FileTimeToSystemTime(local, &st);
}

bool IsLimitResult(int32_t result) { return (result & kResultLimitBit) != 0; }

bool IsUnansweredResult(int32_t result) {
  return result == SYNC_RES_DISCONNECT || result == SYNC_RES_SOCK_STATE || result == SYNC_RES_SERVER_IO_ERROR;
}

int32_t ServerRequestResult(int32_t transErr, int32_t subError, int32_t httpStatus) {
  const int32_t result = SyncResultFromTransfer(transErr, subError);
  if (result == SYNC_RES_UNKNOWN && transErr != 0 && httpStatus >= 500 && httpStatus <= 599)
    return SYNC_RES_SERVER_IO_ERROR;
  return result;
}

LocalKind FindLocal(const std::u16string& localPath, const FIND_FILE_OPTION& option) {
  if (option.kind == kFindLocal) {
    // Only the entry's kind is asked: its attribute record is not read, and
    // the platform's find answers it without an iterator and its record.
    plat::FindData data;
    const plat::FindHandle find = plat::FindHandle::FirstKindsSizesAndTimes(ToShortPathName(localPath), &data);
    if (!find) return LocalKind::kMissing;
    return (data.attributes & plat::fattr::kDirectory) ? LocalKind::kFolder : LocalKind::kFile;
  }
  SYNC_FIND_DATA record;
  const HVOFindHandle handle = HVOFindFirstFile(localPath.c_str(), record, option);
  if (handle == kInvalidFindHandle || !handle) return LocalKind::kMissing;
  HVOFindClose(handle);
  return (record.findData.attributes & plat::fattr::kDirectory) ? LocalKind::kFolder : LocalKind::kFile;
}

std::u16string ParentPathOf(std::u16string_view path) {
  const size_t at = path.find_last_of(u"\\/");
  return at == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, at));
}

std::u16string NameOf(std::u16string_view path) {
  const size_t at = path.find_last_of(u"\\/");
  return std::u16string(at == std::u16string_view::npos ? path : path.substr(at + 1));
}

std::unique_ptr<stSELF_CHANGE_ITEM> FolderChange(const std::u16string& path) {
  auto record = std::make_unique<stSELF_CHANGE_ITEM>();
  record->is_file = 0;
  const size_t n = std::min<size_t>(path.size(), std::size(record->path) - 1);
  std::copy_n(path.data(), n, record->path);
  return record;
}

std::unique_ptr<stSELF_CHANGE_ITEM> FileChange(const std::u16string& path, int64_t size, int64_t time) {
  auto record = FolderChange(path);
  record->is_file = 1;
  record->size = size;
  record->last_write_time = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(time));
  return record;
}

}  // namespace syncactions

namespace {

// Schedules whose success ends the file dispatcher after the transfer reset.
bool EndsOnSuccess(SCHEDULE s) {
  switch (s) {
    case SCHEDULE_DOWNLOAD:
    case SCHEDULE_DEL_SERVER:
    case SCHEDULE_DEL_LOCAL:
    case SCHEDULE_MOVE_SERVER:
    case SCHEDULE_MOVE_LOCAL:
    case SCHEDULE_RENAME_SERVER:
    case SCHEDULE_RENAME_LOCAL:
      return true;
    default:
      return false;
  }
}

constexpr uint32_t kHrInvalidName = 0x8007007Bu;      // Win32 error 123
constexpr uint32_t kHrFileNotFound = 0x80070002u;     // 2
constexpr uint32_t kHrPathNotFound = 0x80070003u;     // 3
constexpr uint32_t kHrDirectory = 0x8007010Bu;        // 267
constexpr uint32_t kHrInvalidFunction = 0x80070001u;  // 1
constexpr uint32_t kHrNotACloudFile = 0x80071129u;    // 4393
constexpr int32_t kNameLimit = 1025;                  // names and paths this long are refused
constexpr size_t kIdentityPathLimit = 1023;
constexpr uint32_t kFlagSharingLink = 0x100000;
constexpr uint32_t kAttrNormal = 128;

// The folder's name as the local disk spells it, when it differs from the
// tree's name in letter case only; else the tree's name. A folder keeps the
// name it was first entered under, and the tree's folders read back from
// the database hold their names lower-cased: the name the server takes is
// the user's.
std::u16string LocalSpellingOf(const std::u16string& local, const std::u16string& name) {
  plat::FindData entry;
  plat::FindHandle found = plat::FindHandle::First(ToShortPathName(local), &entry);
  if (!found) return name;
  const std::u16string onDisk = entry.file_name;
  return onDisk != name && plat::EqualsNoCase(onDisk, name) ? onDisk : name;
}

// The refined transfer error of a failed placeholder call: first match wins.
int32_t RefineProviderError(int32_t transErr, uint32_t hr, uint32_t lastError) {
  if (hr == kHrFileNotFound || hr == kHrPathNotFound) return 34;
  if (hr == kHrDirectory) return 35;
  if (hr == kHrInvalidFunction) return 36;
  if (lastError == 4392 || lastError == 4393 || hr == kHrNotACloudFile) return 37;
  if (lastError == plat::err::kAccessDenied) return 38;
  return transErr;
}

// The key of the folder `name` in the server folder `parentKey` when the
// server holds it empty; empty when it is not found, holds anything, or a
// listing fails.
std::u16string EmptyServerFolderKey(CSockMgr& sock, const std::u16string& parentKey, const std::u16string& name) {
  CSockMgr::ItemList items;
  if (parentKey.empty() || sock.GetFileList(parentKey, items) != 0) return {};
  for (const stSERVER_FILE_ITEM& entry : items) {
    // A folder's path ends in a separator.
    std::u16string_view path = entry.path;
    while (!path.empty() && (path.back() == u'/' || path.back() == u'\\')) path.remove_suffix(1);
    if (!entry.isFolder || !plat::EqualsNoCase(NameOf(path), name)) continue;
    CSockMgr::ItemList inside;
    if (entry.resourceKey.empty() || sock.GetFileList(entry.resourceKey, inside) != 0 || !inside.empty()) return {};
    return entry.resourceKey;
  }
  return {};
}

// Whether what the server holds at `item` would come down into another
// folder than the tree's: the user removed a synced folder above it and made
// one of the same name (and maybe folders in it) before the watcher told of
// it. The server's items of the removed folder do not go into the new one,
// where they would stand as the user's (and, as placeholders, hold no data
// once the removal takes the server's folder away); the removal, on its way,
// settles them. The folders are looked at from the item's upwards, up to the
// first that stands here as a placeholder (its identity answers for it and
// for the folders above it), below the root display folders (the engine's
// own, which the special-folder guard keeps).
// Where nothing at all stands at such a folder's path, the folder is gone
// here (the user moved or removed it, and the watcher tells of it next):
// nothing comes down into it either, and `*gone` gets the topmost such
// folder, whose move or removal settles what the server holds in it. A
// folder with another one standing at its path is gone from there as well:
// `*gone` gets it too (the user moved it away, then gave its name to
// another folder, before the watcher told of either).
bool ComesDownIntoAnotherFolder(HybridModule& hybrid, CMergeBase* item, const char16_t* method, CMergeDir** gone) {
  *gone = nullptr;
  // What the look of the folder below found standing at this one's path:
  // no placeholder there is not looked for again.
  std::optional<bool> placeholderHere;
  std::u16string lookedAt;
  for (CMergeDir* folder = item->GetParent(); folder && folder->GetParent() && folder->GetParent()->GetParent();
       folder = folder->GetParent()) {
    const std::u16string local = folder->GetLocalPath();
    const syncmgr::FolderPlaceholder there = placeholderHere == false && lookedAt == local
                                                 ? syncmgr::FolderPlaceholder{}
                                                 : syncmgr::ReadFolderPlaceholder(hybrid, local);
    placeholderHere.reset();
    // Looked at on the disk only where it decides, once.
    std::optional<bool> standing;
    const auto stands = [&] {
      if (!standing) standing = there.present || plat::PathFileExists(ToShortPathName(local));
      return *standing;
    };
    if (*gone && stands()) break;
    if (syncmgr::IsAnotherFolderAt(hybrid, folder, local, there, &placeholderHere)) {
      if (!stands()) {
        *gone = folder;
        continue;
      }
      syncmgr::Info(method, u":another folder stands at " + folder->GetRelativePath() + u", not brought down: " +
                                item->GetRelativePath());
      *gone = folder;
      return true;
    }
    if (there.present) break;
    if (placeholderHere) lookedAt = local.substr(0, local.find_last_of(u'\\'));
  }
  if (!*gone) return false;
  syncmgr::Info(method, u":the folder " + (*gone)->GetRelativePath() + u" is gone here, not brought down: " +
                            item->GetRelativePath());
  return true;
}

// Marks for a reload after its move every folder from the item's own up to
// `gone`, the topmost one gone here (none of them stands here). The move of
// `gone` alone reads too little when a folder inside it is moved out of it
// as well before the watcher tells of the first move: that reload, made
// after both moves, no longer finds the inner folder, and what its server
// copy holds that this side lacks (another client's newer version) was
// never brought down, and went back up as the old one. Marked, the inner
// folder's own move reads it at its new place.
void MarkGoneFolders(CMergeBase* item, CMergeDir* gone) {
  for (CMergeDir* folder = item->GetParent(); folder; folder = folder->GetParent()) {
    folder->SetLocalEventMark(true);
    if (folder == gone) break;
  }
}

}  // namespace

// ---- shared steps -----------------------------------------------------------------------

void CHVOSyncMgr::ActionIconRefresh(CMergeBase* item) { RefreshItemIcon(item, 1, nullptr); }

void CHVOSyncMgr::ActionFailBook(CMergeBase* item, int32_t schedule, int32_t result, int32_t transErr,
                                 int32_t subErr) {
  RecordFailure(item);
  ReportItemResult(item, FILE_SYNC_FAIL, schedule, result, transErr, subErr, nullptr);
}

bool CHVOSyncMgr::IsActionParentUsable(CMergeDir* parent) {
  if (!parent) return false;
  if (parent->GetServerResourceKey().empty()) return false;
  return parent == m_pMergeRoot.get() || parent->GetSyncState() == FILE_SYNC_SUCCESS;
}

FIND_FILE_OPTION CHVOSyncMgr::LocalFindOption(CMergeBase* item, const std::u16string& local) {
  FIND_FILE_OPTION option;
  if (IsDriveModePath(local.c_str())) {
    option.kind = kFindServer;
    option.ownerKey = static_cast<uint64_t>(m_nSyncID);
    option.socketManager = m_spSockMgr;
    if (item->GetParent()) option.resourceKey = item->GetParent()->GetServerResourceKey();
  }
  return option;
}

// ---- SyncFile ---------------------------------------------------------------------------

SYNC_RES CHVOSyncMgr::CarryScheduledMove(CMergeBase* item, int retry) {
  const SYNC_RES result = SyncMoveFileAndDir(item, retry);
  std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
  item->ReleaseMoveRenameInfo();
  return result;
}

SYNC_RES CHVOSyncMgr::SyncFile(CMergeFile* item, int retry) {
  if (!item) return SYNC_RES_UNKNOWN;
  const std::u16string relative = item->GetRelativePath();
  const std::u16string key = item->GetServerResourceKey();
  CMergeDir* parent = item->GetParent();
  const std::u16string parentKey = parent ? parent->GetServerResourceKey() : std::u16string();
  DebugTrace(u"Start <%s>", relative.c_str());
  if (m_nRunState.load() == SYNC_STATE_CLOSE) return SYNC_RES_CLOSING_MONITOR;
  if (item->GetSyncState() != FILE_SYNC_SCHEDULE) return SYNC_RES_DO_NOT_SCHEDULED;
  const SCHEDULE schedule = item->GetSchedule();
  const std::u16string local = item->GetLocalPath();
  syncmgr::Info(u"CHVOSyncMgr::SyncFile", {u":Start SyncFile path ", local, u" job ", ScheduleName(schedule)});

  enum class Next { kItemRefresh, kParentRefresh, kResultLine };
  Next next = Next::kResultLine;
  int32_t result = SYNC_RES_UNKNOWN;
  if (item->GetAbnormalMark()) {
    DebugTrace(u"--- Find a file who has abnormal file attributes!! <%s> ---", relative.c_str());
    syncmgr::Info(u"CHVOSyncMgr::SyncFile", u":--- Find a file who has abnormal file attributes!! path " + relative);
    result = SYNC_RES_ABNORMAL_FILEINFO;
    ReportItemResult(item, FILE_SYNC_FAIL, schedule, result, kTransAbnormalFile, 0, nullptr);
  } else {
    switch (schedule) {
      case SCHEDULE_UPLOAD:
        if (TestSkipsUpload(item->GetName())) {
          // Booked as sent, never sent (a test's broken build).
          LogResult(item, 0, 1, nullptr);
          ReportItemResult(item, FILE_SYNC_SUCCESS, SCHEDULE_UPLOAD, SYNC_RES_SUCCESS, 0, 0, nullptr);
          return SYNC_RES_SUCCESS;
        }
        result = SyncCopyFile(item);
        if (result == SYNC_RES_SUCCESS) return SYNC_RES_SUCCESS;
        if (result == kResultNothingToDo) DeleteSyncItem(item);
        next = Next::kResultLine;
        break;
      case SCHEDULE_DOWNLOAD:
        SendTransferInfo(item);
        if (m_transFileList.Contains(relative)) {
          result = SYNC_RES_UNKNOWN;
        } else {
          result = SyncDownloadFile(item);
        }
        if (result == SYNC_RES_SUCCESS || result == SYNC_RES_LOCAL_ACCESS_DENIED ||
            result == SYNC_RES_LOCAL_NOT_ENOUGHSPACE || result == SYNC_RES_SYNCMALWAREFILEFAILED) {
          next = Next::kItemRefresh;
        } else if (result == SYNC_RES_PARENT_NOT_EXIST && item->GetSyncState() == FILE_SYNC_SUCCESS &&
                   item->ExistsIn(CMergeBase::kSourceLog)) {
          // A synced file whose folder is gone here stays as it was synced,
          // for the folder's move or removal to settle.
          next = Next::kItemRefresh;
        } else {
          DeleteSyncItem(item);
          next = Next::kParentRefresh;
        }
        break;
      case SCHEDULE_DEL_SERVER:
        SendTransferInfo(item);
        // A file gone here whose server copy another client rewrote since:
        // that copy is not the one the user removed.
        if (!plat::PathFileExists(ToShortPathName(local)) && ServerHoldsUnseenVersion(item))
          result = KeepUnseenServerVersionOverDelete(item);
        else
          result = SyncDeleteFile(item, retry);
        // A delete the server never answered stays to do: booked as failed,
        // the item then stands as it was synced, with its row, and is owed:
        // once the server answers again (or at a rebuild or a restart) the
        // delete is decided again (or, when the server's copy changed
        // meanwhile, that is brought down). Dropped here, or left failed (a
        // failed item's row counts for nothing), the server's copy came back
        // down as new.
        if (IsUnansweredResult(result)) {
          UpdateFileSyncStateAndStatistics(item, FILE_SYNC_SUCCESS, SCHEDULE_NO);
          OweToServer(item);
        } else {
          DeleteSyncItem(item);
        }
        next = Next::kParentRefresh;
        break;
      case SCHEDULE_DEL_LOCAL:
        SendTransferInfo(item);
        result = SyncDeleteFile(item, retry);
        if (result != SYNC_RES_SUCCESS) {
          next = Next::kItemRefresh;
        } else {
          DeleteSyncItem(item);
          if (IsSyncEngineStarted()) CSelfChangeRegistry::Record(FolderChange(ParentPathOf(local)));
          next = Next::kParentRefresh;
        }
        break;
      case SCHEDULE_MOVE_SERVER:
      case SCHEDULE_MOVE_LOCAL:
      case SCHEDULE_RENAME_SERVER:
      case SCHEDULE_RENAME_LOCAL:
        SendTransferInfo(item);
        result = CarryScheduledMove(item, retry);
        if (result == kResultNothingToDo) {
          DeleteSyncItem(item);
          next = Next::kParentRefresh;
        } else {
          next = Next::kItemRefresh;
        }
        break;
      case SCHEDULE_CONFLICT:
        SendTransferInfo(item);
        PostTransferReset();
        return SyncConflictFile(item);
      default:
        SendTransferInfo(item);
        result = SYNC_RES_SCHEDULE;
        ReportItemResult(item, FILE_SYNC_FAIL, schedule, result, 0, 0, nullptr);
        next = Next::kItemRefresh;
        break;
    }

    if (next == Next::kItemRefresh) {
      ActionIconRefresh(item);
      if (item->GetSyncState() == FILE_SYNC_PENDING) {
        {
          // A pending file is not taken for a server change.
          std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
          item->SetSize(CMergeBase::kSourceServer, item->GetSize(CMergeBase::kSourceLocal));
          item->SetSourceStamp(item->GetSourceStamp(CMergeBase::kSourceLocal), CMergeBase::kSourceServer);
        }
        m_pendingWorker.Add(relative);
        syncmgr::Info(u"CHVOSyncMgr::SyncFile", u":register pending path " + relative);
      } else {
        std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
        item->SetPendingOriginMark(0);
        item->SetPendingNotifiedMark(0);
      }
    } else if (next == Next::kParentRefresh) {
      ActionIconRefresh(parent);
    }
    if (next != Next::kResultLine) {
      PostTransferReset();
      if (EndsOnSuccess(schedule) && result == SYNC_RES_SUCCESS) return SYNC_RES_SUCCESS;
    }
  }
  syncmgr::LogAt(LogCategoryMonitor, result == SYNC_RES_SUCCESS ? LogLevelInfo : LogLevelWarning,
                 u"CHVOSyncMgr::SyncFile",
                 syncmgr::Format(u"SynFile Result <%s,%s> path: %s , key: %s , parentKey: %s", SyncResultName(result),
                                 ScheduleName(schedule), relative.c_str(), key.c_str(), parentKey.c_str()));
  return static_cast<SYNC_RES>(result);
}

// ---- SyncDir ----------------------------------------------------------------------------

SYNC_RES CHVOSyncMgr::SyncDir(CMergeDir* item, int retry) {
  if (!item) return SYNC_RES_UNKNOWN;
  const std::u16string relative = item->GetRelativePath();
  const std::u16string key = item->GetServerResourceKey();
  CMergeDir* parent = item->GetParent();
  const std::u16string parentKey = parent ? parent->GetServerResourceKey() : std::u16string();
  DebugTrace(u"Start <%s>", relative.c_str());
  if (m_nRunState.load() == SYNC_STATE_CLOSE) {
    DebugTrace(u"[SYNC_STATE_CLOSE]");
    return SYNC_RES_CLOSING_MONITOR;
  }
  const FILE_SYNC startState = item->GetSyncState();
  const SCHEDULE schedule = item->GetSchedule();
  const std::u16string local = item->GetLocalPath();
  syncmgr::Info(u"CHVOSyncMgr::SyncDir",
                u":Start sync dir " + relative + u"schedule of " + FileSyncStateName(startState));

  enum class Next { kSuccessStep, kFolderRefresh, kParentRefresh };
  Next next = Next::kFolderRefresh;
  int32_t result = SYNC_RES_UNKNOWN;
  if (startState != FILE_SYNC_SCHEDULE) {
    UpdateDirSyncStateAndStatistics(item, startState, SCHEDULE_NO);
  } else {
    switch (schedule) {
      case SCHEDULE_UPLOAD:
        result = SyncCreateDir(item, retry);
        if (result == SYNC_RES_NOT_EXIST || result == kResultNothingToDo) {
          DeleteSyncItem(item);
          next = Next::kParentRefresh;
        } else if (result == SYNC_RES_PARENT_NOT_EXIST) {
          MarkChildrenFailed(item);
          next = Next::kFolderRefresh;
        } else {
          // Made once the server answers again, with what the folder holds.
          if (IsUnansweredResult(result)) OweToServer(item);
          if (result == SYNC_RES_SUCCESS) RetryChildrenOfCreatedFolder(item);
          next = Next::kSuccessStep;
        }
        break;
      case SCHEDULE_DOWNLOAD:
        result = SyncCreateDir(item, retry);
        if (result == SYNC_RES_SUCCESS) {
          if (IsSyncEngineStarted()) {
            std::vector<std::unique_ptr<stSELF_CHANGE_ITEM>> changes;
            changes.push_back(FolderChange(local));
            changes.push_back(FolderChange(ParentPathOf(local)));
            CSelfChangeRegistry::Record(std::move(changes));
          }
          next = Next::kFolderRefresh;
        } else {
          DeleteSyncItem(item);
          next = Next::kParentRefresh;
        }
        break;
      case SCHEDULE_DEL_SERVER: {
        // A folder gone here whose server copy holds what the tree never had
        // in sync: deleted whole, it took that to the bin.
        std::vector<ServerDeleteTarget> synced;
        if (!plat::PathFileExists(ToShortPathName(local)) && ServerFolderHoldsUnseen(item, synced))
          result = KeepUnseenServerEntriesOverFolderDelete(item, synced, retry);
        else
          result = SyncDeleteDir(item, retry);
        // As for a file: a delete the server never answered leaves the folder
        // as it was synced, with its rows, owed for the next decision.
        if (IsUnansweredResult(result)) {
          UpdateDirSyncStateAndStatistics(item, FILE_SYNC_SUCCESS, SCHEDULE_NO);
          OweToServer(item);
        } else {
          DeleteSyncItem(item);
        }
        next = Next::kParentRefresh;
        break;
      }
      case SCHEDULE_DEL_LOCAL: {
        // Decided on the folder as the tree then held it: a file the user
        // wrote in it since (the watcher not heard yet) went to the Trash
        // with it, and nowhere else. Such a folder stays, as the decision
        // keeps one it sees holding unsent work, and is taken for a local
        // folder the server lacks as that one is (left in sync by its rows,
        // it stood here alone until the next build).
        if (item->GetDeleteFolderType() != kOriginSharedRootRemoved && HoldsWorkWrittenSince(item)) {
          syncmgr::Info(u"CHVOSyncMgr::SyncDir",
                        u":CRITICAL CASE: the folder holds what was written in it since its delete was decided; "
                        u"not deleted " + relative);
          UpdateDirSyncStateAndStatistics(item, FILE_SYNC_SUCCESS, SCHEDULE_NO);
          // Kept for what it holds, while another client moved it: it follows
          // that move here, as the decision's keep does. Taken for a local
          // folder, it was made again at its old place with all it holds,
          // and the save in it went up there, while the move's notice took
          // the folder here to the new place.
          // The move is carried out at once: nothing else runs it where its
          // notice never comes.
          if (FollowServerMoveOfKeptFolder(item)) {
            DetermineItemState(item, 0);
            const SCHEDULE follow = item->GetSchedule();
            result = SYNC_RES_SUCCESS;
            next = Next::kFolderRefresh;
            if (item->GetSyncState() == FILE_SYNC_SCHEDULE &&
                (follow == SCHEDULE_MOVE_LOCAL || follow == SCHEDULE_RENAME_LOCAL)) {
              result = CarryScheduledMove(item, retry);
              if (result == kResultNothingToDo) {
                DeleteSyncItem(item);
                next = Next::kParentRefresh;
              }
            }
            break;
          }
          TakeKeptFolderAsLocal(item);
          result = SYNC_RES_SUCCESS;
          next = Next::kFolderRefresh;
          break;
        }
        // What lies below is not taken for present on the server while the
        // folder goes; a failure gives it back.
        {
          std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
          item->SetSourceRecursive(CMergeBase::kSourceServer, false);
        }
        if (item->GetDeleteFolderType() == kOriginSharedRootRemoved)
          result = _DeleteShareFolderOrGroupFolder(item, retry);
        else
          result = SyncDeleteDir(item, retry);
        if (result != SYNC_RES_SUCCESS) {
          {
            std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
            item->SetSourceRecursive(CMergeBase::kSourceServer, true);
          }
          next = result == SYNC_RES_NOT_EXIST ? Next::kParentRefresh : Next::kFolderRefresh;
        } else {
          DeleteSyncItem(item);
          if (IsSyncEngineStarted()) CSelfChangeRegistry::Record(FolderChange(ParentPathOf(local)));
          next = Next::kParentRefresh;
        }
        break;
      }
      case SCHEDULE_MOVE_SERVER:
      case SCHEDULE_MOVE_LOCAL:
      case SCHEDULE_RENAME_SERVER:
      case SCHEDULE_RENAME_LOCAL:
        result = CarryScheduledMove(item, retry);
        if (result == kResultNothingToDo) {
          DeleteSyncItem(item);
          next = Next::kParentRefresh;
        } else if (result == SYNC_RES_SUCCESS) {
          // The controller keeps only the special ones (root display folders).
          if (m_spSpecialFolderCtrl) {
            uint32_t kind = 0;
            if (auto server = item->GetFileExtraInfo(CMergeBase::kSideServer)) kind = server->number17;
            m_spSpecialFolderCtrl->AddSpecialFolder(item->GetLocalPath(), kind);
          }
          next = Next::kFolderRefresh;
        } else if (result == SYNC_RES_NOT_EXIST) {
          next = Next::kParentRefresh;
        } else {
          next = Next::kFolderRefresh;
        }
        break;
      default:
        result = SYNC_RES_UNKNOWN;
        next = Next::kSuccessStep;
        break;
    }
  }

  if (next == Next::kSuccessStep) {
    if (result == SYNC_RES_SUCCESS) {
      Hybrid().SetItemSyncSuccess(local, false);
      if (schedule == SCHEDULE_UPLOAD) Hybrid().SetItemFull(local);
    }
    next = Next::kFolderRefresh;
  }
  if (next == Next::kFolderRefresh) {
    ActionIconRefresh(item);
    if (startState == FILE_SYNC_SCHEDULE && GetIconState(item) == 1) LogResult(item, 1, 0, nullptr);
    if (item->GetSyncState() == FILE_SYNC_PENDING) {
      syncmgr::Info(u"CHVOSyncMgr::SyncDir", u":sync dir is registered to pending list");
      m_pendingWorker.Add(relative);
    }
  } else {
    ActionIconRefresh(parent);
  }
  if (result != SYNC_RES_SUCCESS)
    syncmgr::LogAt(LogCategoryMonitor, LogLevelWarning, u"CHVOSyncMgr::SyncDir",
                   syncmgr::Format(u"SynDir Result <%s,%s> path: %s , key: %s , parentKey: %s",
                                   SyncResultName(result), ScheduleName(schedule), relative.c_str(), key.c_str(),
                                   parentKey.c_str()));
  return static_cast<SYNC_RES>(result);
}

// ---- SyncCopyFile -----------------------------------------------------------------------

SYNC_RES CHVOSyncMgr::SyncCopyFile(CMergeFile* item) {
  if (!item) return SYNC_RES_UNKNOWN;
  const std::u16string relative = item->GetRelativePath();
  DebugTrace(u"Start <%s>", relative.c_str());
  const std::u16string local = item->GetLocalPath();
  const std::u16string serverPath = item->GetServerPath();
  const int64_t size = item->GetSize(CMergeBase::kSourceLocal);
  const int64_t time = item->GetSourceStamp(CMergeBase::kSourceLocal);
  const SCHEDULE schedule = item->GetSchedule();
  syncmgr::Info(u"CHVOSyncMgr::SyncCopyFile", {u":Start SyncCopyFile path ", relative, u" job ", ScheduleName(schedule)});

  // End A: fail-booked as an upload, icon refresh.
  const auto endA = [&](int32_t result) {
    ActionFailBook(item, SCHEDULE_UPLOAD, result, 0, 0);
    ActionIconRefresh(item);
    return static_cast<SYNC_RES>(result);
  };
  if (!ConvertsToCalendar(time)) {
    DebugTrace(u"Invalid FileTime:(High:%u,Low:%u)", plat::FileTimeHigh(static_cast<plat::FileTime>(time)),
               plat::FileTimeLow(static_cast<plat::FileTime>(time)));
    return endA(SYNC_RES_UNKNOWN);
  }
  if (m_pCtrl && m_pCtrl->CheckTheExtension(serverPath)) {
    DebugTrace(u"Can't upload and download because the extension is not allowed");
    ActionFailBook(item, SCHEDULE_UPLOAD, SYNC_RES_SYNCLIMITEDFILEFAILED4UPLOAD, 0, 0);
    ActionIconRefresh(item);
    return SYNC_RES_SYNCLIMITEDFILEFAILED4UPLOAD;
  }
  if (HasForbiddenName(item->GetName())) {
    DebugTrace(u"Can't Sync because the file started with Special Character");
    return endA(kResultForbiddenName);
  }
  CMergeDir* parent = item->GetParent();
  if (parent && IsServerReadOnlyFolder(parent)) {
    const std::u16string shortPath = ToShortPathName(local);
    const uint32_t attributes = plat::GetFileAttributes(shortPath);
    if (attributes != plat::kInvalidFileAttributes && (attributes & plat::fattr::kReadOnly))
      plat::SetFileAttributes(shortPath, attributes & ~plat::fattr::kReadOnly);
    DebugTrace(u"Can't upload because server side is READ_ONLY folder");
    ActionFailBook(item, SCHEDULE_UPLOAD, SYNC_RES_SHARE_READONLY, 0, 0);
    return SYNC_RES_SHARE_READONLY;
  }
  if (FindLocal(local, LocalFindOption(item, local)) != LocalKind::kFile) {
    DebugTrace(u"Target does not exist. [%s] <%s>", ScheduleName(schedule), local.c_str());
    syncmgr::Info(u"CHVOSyncMgr::SyncCopyFile", u":SyncCopyFile Target does not exist. ");
    return SYNC_RES_NOT_EXIST;
  }
  if (m_nRunState.load() == SYNC_STATE_CLOSE) return SYNC_RES_UNKNOWN;

  // What the local file needs: its contents sent, a copy made on the
  // server, or (a placeholder moved or renamed locally) a move or rename.
  bool upload = true;
  if (Hybrid().IsPlaceHolder(local, true) && !Hybrid().IsOfflineAvailability(local)) upload = false;
  bool copy = false;
  const std::optional<FILE_EXTRA_INFO_EX> identity = item->GetFileExtraInfo(CMergeBase::kSideLocal);
  if (identity && !identity->resourceKey.empty()) {
    const std::u16string identityPath = plat::ToLower(identity->text5);
    const std::u16string ownPath = plat::ToLower(relative);
    if (IsCrossRootMove(identityPath, ownPath) || identityPath == ownPath) {
      copy = true;
    } else if (!upload) {
      CMergeBase* old = GetMergeItemByPath(identity->text5);
      if (old && !old->IsDir() && !old->IsLocked()) {
        const bool sameParent = plat::EqualsNoCase(ParentPathOf(identity->text5), ParentPathOf(relative));
        {
          std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
          old->ReleaseMoveRenameInfo();
          old->SetMoveRenameInfo(item->GetName(), sameParent ? std::u16string() : ParentPathOf(relative),
                                 sameParent ? 1 : 2, false);
        }
        UpdateFileSyncStateAndStatistics(static_cast<CMergeFile*>(old), FILE_SYNC_SUCCESS, SCHEDULE_NO);
        DetermineItemState(old, 0);
        if (old->GetSyncState() == FILE_SYNC_SCHEDULE) {
          syncmgr::Info(u"CHVOSyncMgr::SyncCopyFile", u":Ingore upload,action to be move or rename " + relative);
          return static_cast<SYNC_RES>(kResultNothingToDo);
        }
        DeleteSyncItem(old);
      } else {
        copy = true;
      }
    } else {
      copy = true;
    }
  }
  if (parent && parent->GetServerResourceKey() == u"sharedroot") return static_cast<SYNC_RES>(kResultNothingToDo);
  if (!IsActionParentUsable(parent)) {
    DebugTrace(u"Parent Dir is not synced successfully");
    RecordFailure(item);
    return SYNC_RES_PARENT_NOT_EXIST;
  }
  // A file whose own move or rename the server has not taken yet stands here
  // at its new name while its server copy keeps the old one: sent now, its
  // bytes went up as a new file at the new name, the owed move was then
  // refused (the name was taken) and the server's copy came back down at
  // the old name. The upload waits for the move: the file is owed, and
  // decided again once the server answers, after the owed moves.
  if (upload && OwesMoveOf(item)) {
    syncmgr::Info(u"CHVOSyncMgr::SyncCopyFile", u":its move is owed to the server, the upload waits for it " + relative);
    OweToServer(item);
    return SYNC_RES_DISCONNECT;
  }
  syncmgr::Info(u"CHVOSyncMgr::SyncCopyFile",
                syncmgr::Join(u":SyncCopyFile upload flag ", upload ? 1 : 0, u" Copy flag ", copy ? 1 : 0));
  int32_t transErr = 0;
  if (upload) {
    m_transFileList.AddItem(*item);
    if (m_spSockMgr)
      m_spSockMgr->StartUpload(*item, local, parent->GetServerResourceKey(), static_cast<uint64_t>(time), size);
  } else if (copy) {
    int32_t copyResult = SYNC_RES_UNKNOWN;
    int32_t copySub = 0;
    transErr = _DispatchCopyFileEvent(item, copyResult, copySub);
    if (transErr != 0) {
      syncmgr::Info(u"CHVOSyncMgr::SyncCopyFile",
                    syncmgr::Format(u" SyncCopyFile Copy failed:%s TransErrCode: %d enSyncResult: %d nSubErrCode: %d",
                                    serverPath.c_str(), transErr, copyResult, copySub));
      return static_cast<SYNC_RES>(copyResult);
    }
  }
  int32_t sub = 0;
  if (transErr != 0 && m_spSockMgr) m_spSockMgr->GetLastResultCode(transErr, &sub);
  const SYNC_RES result = SyncResultFromTransfer(transErr, sub);
  DebugTrace(u"ACTION RESULT:[action: %s] [%s] [TransErr: %d] [SubErr: %d] <%s>", u"UPLOAD", SyncResultName(result),
             transErr, sub, relative.c_str());
  syncmgr::Info(u"CHVOSyncMgr::SyncCopyFile",
                syncmgr::Join(u":SyncCopyFile ", relative, u" job ", ScheduleName(schedule), u" result ",
                              SyncResultName(result), u" TransErrCode ", transErr, u"nSubErrCode", sub));
  return result;
}

bool CHVOSyncMgr::IsServerReadOnlyFolder(CMergeDir* parent) {
  if (!parent) return false;
  return parent->VisitFileExtraInfo(CMergeBase::kSideServer,
                                    [](const FILE_EXTRA_INFO_EX* r) { return r && r->rights == 1; });
}

// ---- SyncDownloadFile -------------------------------------------------------------------

SYNC_RES CHVOSyncMgr::SyncDownloadFile(CMergeFile* item) {
  if (!item) return SYNC_RES_UNKNOWN;
  const std::u16string relative = item->GetRelativePath();
  DebugTrace(u"Start <%s>", relative.c_str());
  const std::u16string local = item->GetLocalPath();
  const int64_t size = item->GetSize(CMergeBase::kSourceServer);
  const int64_t time = item->GetSourceStamp(CMergeBase::kSourceServer);
  const SCHEDULE schedule = item->GetSchedule();
  HybridModule& hybrid = Hybrid();

  const auto endB = [&](int32_t result) {
    ActionFailBook(item, schedule, result, 0, 0);
    ActionIconRefresh(item);
    return static_cast<SYNC_RES>(result);
  };
  if (!ConvertsToCalendar(time)) {
    DebugTrace(u"Invalid FileTime:(High:%u,Low:%u)", plat::FileTimeHigh(static_cast<plat::FileTime>(time)),
               plat::FileTimeLow(static_cast<plat::FileTime>(time)));
    return endB(SYNC_RES_UNKNOWN);
  }
  if (HasForbiddenName(item->GetName())) {
    DebugTrace(u"Can't Sync because the file started with Special Character");
    return endB(kResultForbiddenName);
  }
  if (item->GetServerFlags() & kItemFlagMalware) {
    DebugTrace(u"Can't download because there is MalwareFile in local PC");
    RecordFailure(item);
    hybrid.SetItemSyncFailed(local);
    ReportItemResult(item, FILE_SYNC_FAIL, schedule, SYNC_RES_SYNCMALWAREFILEFAILED, 0, 0, nullptr);
    LogResult(item, 1, 1, nullptr);
    return SYNC_RES_SYNCMALWAREFILEFAILED;
  }

  CMergeDir* gone = nullptr;
  if (ComesDownIntoAnotherFolder(hybrid, item, u"CHVOSyncMgr::SyncDownloadFile", &gone)) {
    if (gone) {
      // The folder's move, once carried, reads the server's copy again: what
      // it holds then comes down at the new place. A file synced here keeps
      // its row and stands as synced meanwhile: dropped, the file the move
      // took along was new to the tree, and its next upload went over the
      // server's newer version unseen (so too where another folder took the
      // moved one's name: the move booked the server's version as the one
      // synced, and the user's older copy went up over it).
      MarkGoneFolders(item, gone);
      if (item->ExistsIn(CMergeBase::kSourceLog)) UpdateFileSyncStateAndStatistics(item, FILE_SYNC_SUCCESS, SCHEDULE_NO);
    }
    return SYNC_RES_PARENT_NOT_EXIST;
  }

  int32_t transErr = 0;
  if (static_cast<int32_t>(item->GetName().size()) >= kNameLimit)
    transErr = kTransNameTooLong;
  else if (static_cast<int32_t>(local.size()) >= kNameLimit)
    transErr = kTransPathTooLong;

  // The identity the placeholder carries: the server's, with the lock and
  // the path the item was made for.
  FILE_EXTRA_INFO_EX identity = item->GetFileExtraInfo(CMergeBase::kSideServer).value_or(FILE_EXTRA_INFO_EX{});
  if (identity.resourceKey.empty()) identity.resourceKey = item->GetServerResourceKey();
  if (item->IsLocked()) identity.fileStateBits |= kItemFlagLocked;
  identity.text5 = relative.substr(0, kIdentityPathLimit);
  const auto storeIdentity = [&] {
    item->UpdateFileExtraInfo(CMergeBase::kSideLocal, [&](FILE_EXTRA_INFO_EX& r) { r = identity; });
  };

  if (transErr == 0) {
    storeIdentity();
    FILE_EXTRA_INFO flat{};
    CopyItemAttributes(flat, identity);
    plat::FileTime modified = 0;
    if (!plat::LocalFileTimeToFileTime(static_cast<plat::FileTime>(time), &modified))
      modified = static_cast<plat::FileTime>(time);
    const plat::FileTime now = plat::NowFileTime();
    const std::u16string shortPath = ToShortPathName(local);
    const uint32_t attributes = plat::GetFileAttributes(shortPath);
    int32_t hr = 0;
    uint32_t lastError = 0;
    bool done = false;
    if (attributes == plat::kInvalidFileAttributes) {
      if (identity.fileStateBits & (kItemFlagLocked | kFlagSharingLink)) item->SetStateRefresh(true);
      const uint32_t create = identity.rights == 1 ? plat::fattr::kReadOnly : kAttrNormal;
      done = hybrid.CreatePlaceholder(ParentPathOf(local), item->GetName(), &flat, create, now, modified, modified,
                                      size, &hr);
      if (!done) {
        lastError = plat::LastError();
        if (static_cast<uint32_t>(hr) == kHrInvalidName) {
          ActionFailBook(item, schedule, kResultForbiddenName, 0, 0);
          ActionIconRefresh(item);
          return static_cast<SYNC_RES>(kResultForbiddenName);
        }
        syncmgr::Info(u"CHVOSyncMgr::SyncDownloadFile", u":Create Placeholder failed path " + local);
        transErr = kTransCreatePlaceholderFailed;
      }
    } else {
      // A writable file another program holds open is not rehydrated.
      const auto inUse = [&](uint32_t attrs) {
        return !(attrs & plat::fattr::kReadOnly) && IsFileLockedForWrite(local);
      };
      if (hybrid.IsOfflineAvailability(local) && inUse(attributes)) {
        transErr = kTransFileInUse;
      } else {
        // The road is taken from the file as it is handed over (the
        // hand-over's last read covers this look), not as it was before: a
        // save that landed meanwhile (kept as a backup copy now) may have
        // been read half-written, as holding no data, and an update of a
        // file with data on disk keeps its bytes, only cut or padded to the
        // new size, and marks them in sync as the server's.
        bool offline = false, busy = false;
        // The version of the file handed over, as the look found it.
        bool handed = false;
        int64_t handedSize = 0, handedStamp = 0;
        const auto look = [&] {
          const uint32_t current = plat::GetFileAttributes(shortPath);
          offline = hybrid.IsOfflineAvailability(local);
          busy = offline && current != plat::kInvalidFileAttributes && inUse(current);
          handed = syncmgr::ReadLocalVersion(local, handedSize, handedStamp);
        };
        // Still the file handed over: another program may rename its save
        // over it at any moment (a new file at the name).
        const auto stillHanded = [&] {
          int64_t nowSize = 0, nowStamp = 0;
          return handed && syncmgr::ReadLocalVersion(local, nowSize, nowStamp) && nowSize == handedSize &&
                 nowStamp == handedStamp;
        };
        // The new version's road for a file with data on disk: its data is
        // dropped and the new version fetched.
        const auto restart = [&] {
          done = hybrid.RestartHydrateFile(local, &flat, &modified, &now, size, &hr);
          if (done) return;
          lastError = plat::LastError();
          syncmgr::Collect(u"ReHydrate Placeholder failed: <" + local + u">");
          syncmgr::Info(u"CHVOSyncMgr::SyncDownloadFile", u":ReHydrate Placeholder failed path " + local);
          transErr = kTransRehydrateFailed;
        };
        if (const int32_t kept = KeepUnseenLocalEdit(item, local, look); kept != SYNC_RES_SUCCESS) return endB(kept);
        if (busy) {
          transErr = kTransFileInUse;
        } else if (offline) {
          if (!hybrid.IsPlaceHolder(local, true)) {
            // The conversion marks the file in sync as it finds it, and the
            // restart below drops the data of a file in sync: only the file
            // handed over may take them. A save renamed over it since then
            // is not converted, or loses the mark the conversion gave it,
            // and the download waits (the save's event takes it up).
            const bool converted = stillHanded();
            if (converted) UpdatePlaceholderIdentity(item, 1, 0);
            if (!converted || !stillHanded()) {
              if (converted) hybrid.SetItemInSync(local, true, 0);
              syncmgr::Warn(u"CHVOSyncMgr::SyncDownloadFile",
                            u": the local file changed again before the download, the download waits: " + local);
              return endB(SYNC_RES_FAIL_MOVE);
            }
          }
          restart();
        } else {
          done = hybrid.UpdatePlaceholder(local, &flat, &modified, &now, size, &hr);
          if (!done) {
            lastError = plat::LastError();
            syncmgr::Collect(u"Update Placeholder failed: <" + local + u">");
            syncmgr::Info(u"CHVOSyncMgr::SyncDownloadFile", u":Update Placeholder failed path " + local);
            transErr = kTransUpdatePlaceholderFailed;
          } else if (hybrid.IsOfflineAvailability(local)) {
            // The update keeps what data the file holds, cut or padded to the
            // new size and marked in sync: a fetch of the version before that
            // ended after the look above left its bytes there, which would
            // pass for the new version's. They go, and the new version comes
            // as it does for a file with data on disk.
            restart();
          }
        }
      }
    }
    if (done) {
      storeIdentity();
      if (item->NeedsStateRefresh()) {
        const bool blocked = m_pCtrl && m_pCtrl->CheckTheExtension(local);
        hybrid.SetItemState(local, u"", &flat, blocked);
        item->ClearStateRefresh();
      }
    } else if (transErr != kTransFileInUse) {
      transErr = RefineProviderError(transErr, static_cast<uint32_t>(hr), lastError);
    }
  }

  // The socket manager made no request here: its last code belongs to some
  // other request and is read only to explain a failure.
  int32_t sub = 0;
  if (transErr != 0 && m_spSockMgr) m_spSockMgr->GetLastResultCode(transErr, &sub);
  int32_t result = SyncResultFromTransfer(transErr, sub);
  if (result == SYNC_RES_MULTIMEDIA_UP) result = SYNC_RES_MULTIMEDIA_DOWN;

  FILE_SYNC state = FILE_SYNC_SUCCESS;
  if (result == SYNC_RES_SUCCESS) {
    {
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      item->SetSourceTimes(size, time, CMergeBase::kSourceLocal);
      item->SetSourceTimes(size, time, CMergeBase::kSourceLog);
    }
    storeIdentity();
    item->SetServerResourceKey(std::u16string(item->GetServerResourceKey()));
    if (IsSyncEngineStarted()) {
      auto file = std::make_unique<stSELF_CHANGE_ITEM>();
      file->is_file = 1;
      file->size = size;
      file->last_write_time = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(time));
      const size_t n = std::min<size_t>(local.size(), std::size(file->path) - 1);
      std::copy_n(local.data(), n, file->path);
      std::vector<std::unique_ptr<stSELF_CHANGE_ITEM>> changes;
      changes.push_back(std::move(file));
      changes.push_back(FolderChange(ParentPathOf(local)));
      CSelfChangeRegistry::Record(std::move(changes));
    }
  } else if (result == SYNC_RES_LOCAL_ACCESS_DENIED) {
    state = FILE_SYNC_PENDING;
  } else if (result == SYNC_RES_INCONSISTENT_FILE_SIZE) {
    RecordFailure(item);
    SetMark(item, [&] { item->SetPendingNoticeMark(0); });
    state = FILE_SYNC_PENDING;
  } else if (result == SYNC_RES_NOT_EXIST) {
    RecordFailure(item);
    return SYNC_RES_NOT_EXIST;
  } else {
    RecordFailure(item);
    state = FILE_SYNC_FAIL;
  }
  if (result != SYNC_RES_SUCCESS)
    syncmgr::Warn(u"CHVOSyncMgr::SyncDownloadFile",
                  syncmgr::Format(u": %s not brought down: result %d, transfer error %d, sub-error %d", local.c_str(),
                                  static_cast<int>(result), static_cast<int>(transErr), static_cast<int>(sub)));
  if (result == SYNC_RES_SUCCESS || sub != kSubErrorNotFound)
    ReportItemResult(item, state, schedule, result, transErr, sub, nullptr);
  return static_cast<SYNC_RES>(result);
}

// ---- SyncCreateDir ----------------------------------------------------------------------

SYNC_RES CHVOSyncMgr::SyncCreateDir(CMergeDir* item, int retry) {
  if (!item) return SYNC_RES_UNKNOWN;
  const std::u16string relative = item->GetRelativePath();
  DebugTrace(u"Start <%s>", relative.c_str());
  const SCHEDULE schedule = item->GetSchedule();
  syncmgr::Info(u"CHVOSyncMgr::SyncCreateDir",
                syncmgr::Join(u":Start create dir ", relative, u" job is ", static_cast<int64_t>(schedule)));
  const bool toServer = schedule == SCHEDULE_UPLOAD;
  const std::u16string local = item->GetLocalPath();
  const std::u16string name = toServer ? LocalSpellingOf(local, item->GetName()) : item->GetName();
  const std::u16string serverPath =
      name == item->GetName() ? item->GetServerPath() : ParentPathOf(item->GetServerPath()) + u"\\" + name;
  CMergeDir* parent = item->GetParent();

  if (!toServer) {
    const std::u16string root = m_pMergeRoot->GetLocalRootPath();
    if (!plat::PathFileExists(ToShortPathName(root)) || !HasEnoughFreeSpace(0)) {
      DebugTrace(u"Can't download because there is not enough space in local PC");
      ActionFailBook(item, SCHEDULE_DOWNLOAD, SYNC_RES_LOCAL_NOT_ENOUGHSPACE, 0, 0);
      return SYNC_RES_LOCAL_NOT_ENOUGHSPACE;
    }
  } else {
    int32_t type = 0;
    // A special folder of a configuration, or a folder in the special area
    // that no configuration covers, is not created on the server.
    const bool special = m_spSpecialFolderCtrl && m_spSpecialFolderCtrl->IsSpecialFolder(local, type) &&
                         FindLocal(local, FIND_FILE_OPTION{}) == LocalKind::kFolder;
    if (special || (m_spSpecialFolderChecker && m_spSpecialFolderChecker->IsReservedFolderName(local))) {
      DebugTrace(u"Can't create folder because the name is specail folder");
      Hybrid().ExceptItemToProvider(local, false);
      return static_cast<SYNC_RES>(kResultSpecialFolder);
    }
    if (IsServerReadOnlyFolder(parent)) {
      DebugTrace(u"Can't upload because server side is READ_ONLY folder");
      ActionFailBook(item, schedule, SYNC_RES_SHARE_READONLY, 0, 0);
      return SYNC_RES_SHARE_READONLY;
    }
  }
  if (HasForbiddenName(item->GetName())) {
    DebugTrace(u"Can't Sync because the file started with Special Character");
    ActionFailBook(item, schedule, kResultForbiddenName, 0, 0);
    ActionIconRefresh(item);
    return static_cast<SYNC_RES>(kResultForbiddenName);
  }
  CMergeDir* gone = nullptr;
  if (!toServer && ComesDownIntoAnotherFolder(Hybrid(), item, u"CHVOSyncMgr::SyncCreateDir", &gone)) {
    // Read again on the server once the gone folder's move is carried.
    if (gone) MarkGoneFolders(item, gone);
    return SYNC_RES_PARENT_NOT_EXIST;
  }

  int32_t result = SYNC_RES_UNKNOWN;
  int32_t transErr = 0;
  int32_t sub = 0;
  // A folder made on the server is no placeholder until its identity's
  // update at the end: the store of its new key and that update's looks at
  // its records would each read its placeholder anew. It is read once; the
  // update ends the read before it converts the folder.
  CMergeBase::IdentityReadScope readOnce(toServer ? item : nullptr);
  for (int count = retry; count > 0 && m_nRunState.load() != SYNC_STATE_CLOSE; --count) {
    transErr = 0;
    sub = 0;
    if (toServer) {
      if ((parent && parent->GetServerResourceKey() == u"sharedroot") ||
          plat::EqualsNoCase(relative, u"\\. Personal_Root"))
        return static_cast<SYNC_RES>(kResultNothingToDo);
      if (!IsActionParentUsable(parent)) {
        DebugTrace(u"Parent Dir is not synced successfully");
        syncmgr::Info(u"CHVOSyncMgr::SyncCreateDir", u":Parent Dir is not synced successfully");
        RecordFailure(item);
        return SYNC_RES_PARENT_NOT_EXIST;
      }
      std::u16string newKey;
      transErr = m_spSockMgr ? m_spSockMgr->CreateDirectory(serverPath, parent->GetServerResourceKey(), newKey)
                             : static_cast<int32_t>(kTransNotInitialized);
      int32_t status = 0;
      if (transErr != 0 && m_spSockMgr) {
        m_spSockMgr->GetLastResultCode(transErr, &sub);
        m_spSockMgr->GetLastResultCode(kTransHttpError, &status);
      }
      result = ServerRequestResult(transErr, sub, status);
      if (transErr == 0 || (transErr == kTransResultError && !newKey.empty())) {
        if (CSyncConfigManager::Instance().AddLocalConfig(relative, newKey, 1))
          NotifyAddSyncSettingPath(relative, newKey);
        if (!newKey.empty()) item->SetServerResourceKey(newKey);
      } else {
        DebugTrace(u"Failed to create folder to server [TransErr: %d] <%s>", transErr, relative.c_str());
        syncmgr::Info(u"CHVOSyncMgr::SyncCreateDir",
                      syncmgr::Format(u":Failed to create folder to server, errorcode %d path ", transErr) + serverPath);
      }
    } else {
      FILE_EXTRA_INFO_EX identity =
          item->GetFileExtraInfo(CMergeBase::kSideServer).value_or(FILE_EXTRA_INFO_EX{});
      if (identity.resourceKey.empty()) identity.resourceKey = item->GetServerResourceKey();
      identity.text5 = relative.substr(0, kIdentityPathLimit);
      item->UpdateFileExtraInfo(CMergeBase::kSideLocal, [&](FILE_EXTRA_INFO_EX& r) { r = identity; });
      FILE_EXTRA_INFO flat{};
      CopyItemAttributes(flat, identity);
      // The creation is tried first: a name already taken makes it fail,
      // so the look for a folder there is made only then.
      const plat::FileTime now = plat::NowFileTime();
      int32_t hr = 0;
      if (Hybrid().CreatePlaceholder(ParentPathOf(local), item->GetName(), &flat, plat::fattr::kDirectory, now, now,
                                     now, 0, &hr)) {
        result = SYNC_RES_SUCCESS;
      } else {
        const uint32_t error = plat::LastError();
        if (FindLocal(local, FIND_FILE_OPTION{}) == LocalKind::kFolder) {
          // A folder already there is kept; it becomes a placeholder when it is none yet.
          if (m_spSpecialFolderCtrl) m_spSpecialFolderCtrl->AddSpecialFolder(local, identity.number17);
          if (!Hybrid().IsPlaceHolder(local, false)) Hybrid().ConvertToPlaceholder(local, &flat, false, 0);
          result = SYNC_RES_SUCCESS;
        } else {
          DebugTrace(u"Failed to create folder to local [err: %d] <%s>", static_cast<int>(error), local.c_str());
          syncmgr::Info(u"CHVOSyncMgr::SyncCreateDir",
                        syncmgr::Format(u":Failed to create folder to local, error %d|", static_cast<int>(error)) +
                            local);
          result = SYNC_RES_LOCAL_IO_ERROR;
        }
      }
    }
    if (result == SYNC_RES_SUCCESS || result == SYNC_RES_ALREADY_EXIST || IsLimitResult(result)) break;
    DebugTrace(u"*** Failed to transfer!! [Remained Retry Cnt: %d] <%s>", count, relative.c_str());
    if (toServer && result == SYNC_RES_SERVER_IO_ERROR && m_spSockMgr) {
      DebugTrace(u"==== Raise Error: [code: %d] ====", sub);
      DebugTrace(u"Try to delete a dir progressed <%s>", serverPath.c_str());
      syncmgr::Info(u"CHVOSyncMgr::SyncCreateDir",
                    syncmgr::Format(u":==== Raise Error: error %d|", sub) + serverPath);
      // A half-made folder does not stay. The server answers an existing
      // name the same way, so only a folder the server holds empty goes:
      // one with contents may hold what others put there.
      const std::u16string halfMade = EmptyServerFolderKey(*m_spSockMgr, parent->GetServerResourceKey(), name);
      if (!halfMade.empty()) m_spSockMgr->HVODeleteFile(serverPath, halfMade, u"", 1, 1, 1, 0);
    }
  }
  DebugTrace(u"SyncDir [%s] [result: %s] <%s>", ScheduleName(schedule), SyncResultName(result), relative.c_str());
  syncmgr::Info(u"CHVOSyncMgr::SyncCreateDir", u"SyncDir " + relative + u" job " + ScheduleName(schedule) +
                                                   u" result " + SyncResultName(result));
  FILE_SYNC state = FILE_SYNC_SUCCESS;
  if (result != SYNC_RES_SUCCESS) {
    readOnce.End();
    RecordFailure(item);
    state = FILE_SYNC_FAIL;
  } else {
    LogResult(item, 0, 0, nullptr);
    {
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      item->SetExistsIn(toServer ? CMergeBase::kSourceServer : CMergeBase::kSourceLocal, true);
      item->SetExistsIn(CMergeBase::kSourceLog, true);
    }
    item->SetServerResourceKey(std::u16string(item->GetServerResourceKey()));
    if (toServer)
      UpdatePlaceholderIdentity(item, 0, 0);
    else
      RefreshPlaceholderState(item, 0);
    readOnce.End();
  }
  ReportItemResult(item, state, schedule, result, transErr, sub, nullptr);
  return static_cast<SYNC_RES>(result);
}

// ---- CreateDirNotExsit ------------------------------------------------------------------

int CHVOSyncMgr::CreateDirNotExsit(const std::u16string& sourceTop, const std::u16string& sourcePath,
                                   const std::u16string& targetTop, const std::u16string& targetPath,
                                   int includeLast) {
  if (plat::PathFileExists(ToShortPathName(targetPath))) return 1;
  if (!plat::PathFileExists(ToShortPathName(sourcePath))) {
    syncmgr::Info(u"CHVOSyncMgr::CreateDirNotExsit", u"CreateDirNotExsit, when" + sourcePath + u" to " + targetPath +
                                                         u"," + sourcePath + u"not exist");
    return 0;
  }
  const auto below = [](const std::u16string& path, const std::u16string& top) {
    if (path.size() >= top.size() && plat::EqualsNoCase(std::u16string_view(path).substr(0, top.size()), top))
      return path.substr(top.size());
    return path;
  };
  const std::u16string targetRelative = below(targetPath, targetTop);
  if (plat::EqualsNoCase(targetRelative, below(sourcePath, sourceTop))) return 1;

  std::vector<std::u16string> parts;
  for (size_t start = 0; start <= targetRelative.size();) {
    const size_t end = targetRelative.find(u'\\', start);
    const std::u16string part =
        targetRelative.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
    if (!part.empty()) parts.push_back(part);
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  if (!includeLast && !parts.empty()) parts.pop_back();
  std::u16string source = sourceTop;
  std::u16string target = targetTop;
  for (size_t i = 0; i < parts.size(); ++i) {
    source += u"\\" + parts[i];
    target += u"\\" + parts[i];
    const std::u16string shortTarget = ToShortPathName(target);
    if (plat::PathFileExists(shortTarget)) continue;
    if (!plat::CreateDirectory(shortTarget) && !plat::CreateDirectory(shortTarget)) {
      syncmgr::Info(u"CHVOSyncMgr::CreateDirNotExsit",
                    u"CreateDirNotExsit, create dst path fails " + targetPath +
                        syncmgr::Format(u",error code:%d", static_cast<int>(plat::LastError())));
      return 0;
    }
    if (i + 1 == parts.size() && !plat::PathFileExists(shortTarget)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint32_t attributes = plat::GetFileAttributes(ToShortPathName(source));
    if (attributes != plat::kInvalidFileAttributes)
      plat::SetFileAttributes(shortTarget, attributes & ~plat::fattr::kDirectory);
  }
  return 1;
}

// ---- DelSyncLog -------------------------------------------------------------------------

void CHVOSyncMgr::DelSyncLog(CMergeBase* item) {
  if (!item || !m_pSyncLogInfo) return;
  const std::u16string path = item->GetLocalPath();
  const int32_t rc = m_pSyncLogInfo->DelSyncInfo(path.c_str(), item->IsDir() ? 1 : 0);
  syncmgr::Info(u"CHVOSyncMgr::DelSyncLog",
                syncmgr::Join(u": DelSyncLog [rescode: ", static_cast<int64_t>(rc), u"] [", path, u"]"));
}
