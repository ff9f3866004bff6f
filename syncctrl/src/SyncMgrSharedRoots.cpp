// Shared, group and public folders: removal of a folder the server took
// away, root folder renames while logged out, and the dressing of a moved
// root folder undone.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "CWebDAVController.h"
#include "DebugTrace.h"
#include "FindItemHelpers.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "LocalFileHelpers.h"
#include "MqttSyncController.h"
#include "PathUtil.h"
#include "RootLists.h"
#include "SpecialFolders.h"
#include "SyncConfigManager.h"
#include "SyncFolderNames.h"
#include "SyncLogInfo.h"
#include "SyncMgrActionsInternal.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"
#include "SyncRootRegistry.h"
#include "TextConvert.h"
#include "plat/file.h"
#include "plat/time.h"
#include "plat/utf.h"
#include "plat/wcase.h"

using syncactions::kOriginSharedRootRemoved;
using syncactions::SetMark;

namespace {

constexpr char16_t kRemoval[] = u"CHVOSyncMgr::_DeleteShareFolderOrGroupFolder";
constexpr char16_t kRename[] = u"CHVOSyncMgr::RefreshSharedFolderInfo";
constexpr char16_t kMovedRoot[] = u"CHVOSyncMgr::CleanUpMovedRootFolder";

uint32_t AttributesOf(const std::u16string& local) { return plat::GetFileAttributes(ToShortPathName(local)); }

bool IsFolder(const std::u16string& local) {
  const uint32_t a = AttributesOf(local);
  return a != plat::kInvalidFileAttributes && (a & plat::fattr::kDirectory) != 0;
}

bool Exists(const std::u16string& local) { return AttributesOf(local) != plat::kInvalidFileAttributes; }

// The root table of a folder directly inside its container: 2 shared,
// 0 group, 1 public; -1 for any other place.
int32_t RootTableOf(std::u16string_view path) {
  // The codes double as the table argument of GetSyncFileInfoFromDb in the removal below, and -1
  // fails its table >= 0 test, so a path outside the three containers never reaches that query.
  if (IsInSharedRoot(path)) return SERVER_SYNC_FILEPATH_SHARED;
  if (IsInGroupRoot(path)) return SERVER_SYNC_FILEPATH_GROUP;
  if (IsInPublicRoot(path)) return SERVER_SYNC_FILEPATH_PUBLIC;
  return -1;
}

std::u16string Decimal(uint64_t value) { return plat::Utf8To16(std::to_string(value)); }

}  // namespace

// ---- a shared or group folder the server took away ----------------------------------------------

SYNC_RES CHVOSyncMgr::_DeleteShareFolderOrGroupFolder(CMergeBase* item, int attempts) {
  // A null item ends here without a report. Past this point every outcome goes through
  // ReportItemResult once, after the attempts are over.
  if (!item) return SYNC_RES_UNKNOWN;
  const std::u16string relative = item->GetRelativePath();
  const SCHEDULE schedule = item->GetSchedule();
  DebugTrace(u"Start <%s>", relative.c_str());
  syncmgr::Info(kRemoval, u":Start _DeleteShareFolderOrGroupFolder " + relative + u" job is " +
                              Decimal(static_cast<uint32_t>(schedule)));
  // Both paths are formatted once, before the loop, so each attempt works on the same local
  // folder.
  char16_t localBuffer[1024] = {};
  char16_t serverBuffer[2048] = {};
  item->FormatLocalPath(localBuffer, std::size(localBuffer));
  item->FormatServerPath(serverBuffer, std::size(serverBuffer));
  const std::u16string local = localBuffer;
  const std::u16string server = serverBuffer;
  // One reading for every attempt.
  const int32_t icon = item->GetLogIconState();

  // Stays the final result when attempts is zero or negative: nothing is deleted, and the item is
  // recorded and reported as failed.
  int32_t result = SYNC_RES_UNKNOWN;
  // A pass ends the loop on success or when the item is not fit to sync; only a denied delete
  // leads to another pass, with no wait in between. With attempts at 3 and a folder that cannot be
  // deleted, three passes run and the result is SYNC_RES_LOCAL_ACCESS_DENIED.
  for (int remaining = attempts; remaining > 0; --remaining) {
    if (icon != 0) {
      DebugTrace(u"Failed to download a target file since it is not succeeded before.");
      const int32_t table = RootTableOf(relative);
      // The synced content is cleared only when all four conditions hold: icon state 1, a delete
      // that came from a removed shared root, a path directly inside one of the three containers,
      // and an open log database. In the other cases with a nonzero icon the local folder is left
      // as it is.
      if (icon == 1 && item->GetDeleteFolderType() == kOriginSharedRootRemoved && table >= 0 && m_pSyncLogInfo) {
        std::vector<std::u16string> synced;
        // A failed query is only logged; DeleteLocalPaths still runs with whatever paths the list
        // holds.
        if (m_pSyncLogInfo->GetSyncFileInfoFromDb(table, synced, relative.c_str()) != 0)
          syncmgr::Warn(kRemoval, u"Get share Failure log info failed!");
        // Files, then the folders deepest first and only when empty: what
        // was never synced stays, with the folders that hold it.
        DeleteLocalPaths(item, synced);
      }
      // Trying again cannot help, since the icon state was read once before the loop. This counts
      // as a failure further down, so the folder's configuration entry is kept.
      result = SYNC_RES_IMPROPER_TO_SYNC;
      break;
    }

    // The handle is released before the delete is tried. The answer is kept because the parent
    // container is looked at further down only if a handle for this folder was released in this
    // pass.
    const bool held = m_spSpecialFolderCtrl && m_spSpecialFolderCtrl->ReleaseHandle(local);
    int32_t attempt = SYNC_RES_SUCCESS;
    if (!Exists(local)) {
      // Already gone: what the delete is for.
      syncmgr::Info(kRemoval, u": the local folder is gone already " + local);
    } else {
      // Only a folder is deleted here. A plain file standing at this path fails this test and the
      // next one, stays on disk, and the attempt ends as access denied.
      bool removed = IsFolder(local) && DeletePathPermanently(local) != 0;
      // Second try within the same pass, made only when the long form of the path still shows a
      // folder.
      if (!removed && IsFolder(ToLongPathName(local))) {
        removed = DeletePathPermanently(local) != 0;
        if (!removed) {
          syncmgr::Info(kRemoval, syncmgr::Format(u"_DeleteShareFolderOrGroupFolder to delete target file <%s> failed.",
                                                  local.c_str()));
          syncmgr::Info(kRemoval, u":_DeleteShareFolderOrGroupFolder again failed");
        }
      }
      if (!removed) {
        DebugTrace(u"Failed to delete target file <%s>", local.c_str());
        syncmgr::Info(kRemoval, syncmgr::Format(u"Failed to delete target file <%s>", local.c_str()));
        attempt = SYNC_RES_LOCAL_ACCESS_DENIED;
      } else if (IsFolder(local)) {
        DeletePathPermanently(local);
      }
    }
    if (attempt == SYNC_RES_SUCCESS) {
      CMergeDir* parent = item->GetParent();
      if (held && parent) {
        const std::u16string parentLocal = parent->GetLocalPath();
        // Both conditions matter: a container that still holds something stays, and so does an
        // empty parent that lies outside the root containers.
        if (IsEmptyFolder(parentLocal) && IsInAnyRootFolder(parent->GetRelativePath())) {
          m_spSpecialFolderCtrl->ReleaseHandle(parentLocal);
          // The container is not deleted here. Its handle is released and a folder delete is
          // queued for its path, so the job queue decides what becomes of it.
          JOB job;
          job.path = parent->GetRelativePath();
          job.kind = kChangeDeleted;
          job.server = 1;
          job.folder = 1;
          PushJob(job);
          syncmgr::Info(kRemoval, u": the emptied container is looked at again " + job.path);
        }
      }
    }
    result = attempt;
    plat::SystemTime now{};
    plat::GetLocalTimeNow(&now);
    // Sent on every pass that tried the delete, failed ones included, so neither this text nor the
    // log line after it proves that the folder is gone.
    ReportDeletedPath(syncmgr::Format(u"[%02d:%02d:%02d.%03d]", now.hour, now.minute, now.second, now.milliseconds) +
                      u"Drive Delete: " + local + u" Result: " + u"for cancel\r\n");
    syncmgr::Info(kRemoval, syncmgr::Format(u"Delete Directory (%s)!", local.c_str()));
    if (result == SYNC_RES_SUCCESS) break;
    // The count includes the attempt that just failed: with two attempts the log shows 2, then 1.
    DebugTrace(u"*** Failed to transfer!! [Remained Retry Cnt: %d] <%s>", remaining, relative.c_str());
    syncmgr::Info(kRemoval, syncmgr::Format(u"*** Failed to transfer!! [Remained Retry Cnt: %d] <%s>", remaining,
                                            relative.c_str()));
  }

  DebugTrace(u"Delete result: %s (result: %s) <%s>", ScheduleName(schedule), SyncResultName(result), local.c_str());
  syncmgr::Info(kRemoval, u":_DeleteShareFolderOrGroupFolder " + local + u" job " + ScheduleName(schedule) +
                              u" result " + SyncResultName(result));
  FILE_SYNC state = FILE_SYNC_SUCCESS;
  if (result != SYNC_RES_SUCCESS) {
    // Covers every result but success, the unfit item included. Only access denied is then
    // reported as pending; the others are reported as failed.
    RecordFailure(item);
    if (result == SYNC_RES_LOCAL_ACCESS_DENIED) {
      SetMark(item, [&] { item->SetPendingNoticeMark(0); });
      state = FILE_SYNC_PENDING;
    } else {
      state = FILE_SYNC_FAIL;
    }
  } else {
    // The configuration entry goes only once the folder is gone, whether this call deleted it or
    // it was missing already.
    CSyncConfigManager::Instance().DeleteLocalConfig(relative, 1);
  }
  ReportItemResult(item, state, schedule, result, 0, 0, nullptr);
  return static_cast<SYNC_RES>(result);
}

// ---- root folder renames while logged out ---------------------------------------------------------

namespace {

// A name a rename inside a container may take: not empty, not "." or "..",
// without "\", "/", ":", NUL or a control character.
bool IsSoundRootName(std::u16string_view name) {
  // The name comes from the server and becomes the last part of a local path. A separator in it
  // would turn one name into several path parts, and ".." would point at the container's parent.
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c < 0x20 || c == 0x7f || c == u'\\' || c == u'/' || c == u':') return false;
  return true;
}

// One server record as the check reads it.
struct RootRecord {
  // Finds the root's stored relative path in the log database; a record whose key has no row there
  // is skipped.
  std::u16string resourceKey;
  std::u16string expectedName;
  std::u16string topicKey;
  // Read for public roots only. Shared records leave it at -1, and group records fill it without
  // it being used.
  int32_t writeFlag = -1;
};

// Selects the database query, the last argument of the queued rename, and whether the write flag
// is compared.
enum class RootKindCheck { kShared, kPublic, kGroup };

}  // namespace

// The three checks are independent: one that has no configuration or cannot get its list returns
// by itself, and the next still runs.
void CHVOSyncMgr::RefreshSharedFolderInfo() {
  _CheckSharedRootRename();
  _CheckPublicRootRename();
  _CheckGroupRootRename();
}

namespace {

// The check's common steps over the records of one list.
void CheckRootRenames(CHVOSyncMgr* mgr, RootKindCheck kind, const std::vector<RootRecord>& records) {
  // The stored path of each root is compared with the name the server now gives it. A difference
  // only queues a rename; nothing on disk is renamed here.
  CSyncLogInfo* db = mgr->m_pSyncLogInfo;
  if (!db) return;
  for (const RootRecord& record : records) {
    std::u16string relative;
    const int32_t rc =
        kind == RootKindCheck::kShared   ? db->QuerySharedRelativePathByResourceKey(record.resourceKey.c_str(), relative)
        : kind == RootKindCheck::kPublic ? db->QueryPublicRelativePathByResourceKey(record.resourceKey.c_str(), relative)
                                         : db->QueryGroupRelativePathByResourceKey(record.resourceKey.c_str(), relative);
    if (rc != 0 || relative.empty()) continue;
    // Only the last part is compared: \Top\Old gives Old, which is then held against the expected
    // name.
    const size_t separator = relative.find_last_of(u"\\/");
    const std::u16string last = separator == std::u16string::npos ? relative : relative.substr(separator + 1);
    // Names that differ only in case count as equal and cause no rename.
    if (!plat::EqualsNoCase(last, record.expectedName)) {
      if (!IsSoundRootName(record.expectedName)) {
        syncmgr::Warn(kRename, u": the server's name of " + relative + u" (resource key " + record.resourceKey +
                                   u") cannot be a folder name, no rename: \"" + record.expectedName + u"\"");
      } else if (separator == std::u16string::npos) {
        syncmgr::Warn(kRename, u": a root path without a separator is never renamed: " + relative);
      } else {
        // The topic entry gets the new name before the rename is queued.
        CMqttSyncController::Instance().UpdateTopicEntry(record.topicKey, record.expectedName);
        mgr->QueueRootFolderRename(relative, record.expectedName, record.resourceKey,
                                   kind == RootKindCheck::kShared ? 14 : -1);
      }
    }
    if (kind != RootKindCheck::kPublic) continue;
    // Looked up by the old path, which still applies because the rename above was only queued.
    CMergeBase* item = mgr->GetMergeItemByPath(relative);
    if (!item || !item->IsDir()) continue;
    // Remains -1 when a side has no record, so a missing record differs from a flag of 0 or 1 and
    // leads to the update.
    int32_t localFlag = -1;
    int32_t serverFlag = -1;
    item->VisitFileExtraInfo(CMergeBase::kSideLocal, [&](const FILE_EXTRA_INFO_EX* r) {
      if (r) localFlag = r->state;
    });
    item->VisitFileExtraInfo(CMergeBase::kSideServer, [&](const FILE_EXTRA_INFO_EX* r) {
      if (r) serverFlag = r->state;
    });
    if (localFlag == record.writeFlag && serverFlag == record.writeFlag) continue;
    syncmgr::Info(kRename, syncmgr::Format(u"RootShip changed. path=%s old=%d new=%d", relative.c_str(),
                                           static_cast<int>(localFlag), static_cast<int>(record.writeFlag)));
    {
      // Both sides change under one exclusive lock, so a reader holding the tree lock cannot see
      // them disagree. The lock is released before the placeholder is converted.
      std::unique_lock<std::shared_mutex> tree(item->GetRoot()->TreeLock());
      item->UpdateFileExtraInfo(CMergeBase::kSideLocal, [&](FILE_EXTRA_INFO_EX& r) { r.state = record.writeFlag; });
      item->UpdateFileExtraInfo(CMergeBase::kSideServer, [&](FILE_EXTRA_INFO_EX& r) { r.state = record.writeFlag; });
    }
    static_cast<CMergeDir*>(item)->ConvertToPlaceholder();
  }
}

}  // namespace

void CHVOSyncMgr::_CheckSharedRootRename() {
  // Without a configured shared root the server is not asked at all.
  if (!CSyncConfigManager::Instance().HasSharedRootConfig()) return;
  std::vector<SharingOwnerFolderInfo> list;
  {
    auto controller = std::make_unique<CWebDAVController>();
    // A failed listing ends the check with nothing changed; it is not taken to mean that the roots
    // are gone.
    if (CmGetSharedRootList(controller.get(), nullptr, list) != 0) return;
  }
  std::vector<RootRecord> records;
  records.reserve(list.size());
  for (const SharingOwnerFolderInfo& f : list) {
    RootRecord& r = records.emplace_back();
    r.resourceKey = f.resourceKey;
    // Owner id and resource number are joined as text, not added: owner 12 and resource 34 give
    // 1234, which is then converted to base 62 and put after the "@". A local folder name formed
    // in another way would be queued for renaming.
    r.expectedName = f.name + u"@" + DecimalStringToBase62(f.ownerId + Decimal(f.resourceNo));
    r.topicKey = f.ownerId + u"_" + Decimal(f.shareNo);
  }
  CheckRootRenames(this, RootKindCheck::kShared, records);
}

namespace {

std::vector<RootRecord> GroupRecords(const std::vector<stGROUP_ROOT_INFO>& list) {
  std::vector<RootRecord> records;
  records.reserve(list.size());
  for (const stGROUP_ROOT_INFO& g : list) {
    RootRecord& r = records.emplace_back();
    r.resourceKey = g.rootFileId;
    // Name and drive id are joined without a separator, so Team with drive id 77 expects a folder
    // called Team77.
    r.expectedName = g.name + g.driveId;
    r.topicKey = g.driveId;
    r.writeFlag = static_cast<int32_t>(g.writable);
  }
  return records;
}

}  // namespace

void CHVOSyncMgr::_CheckPublicRootRename() {
  if (!CSyncConfigManager::Instance().HasPublicRootConfig()) return;
  std::vector<stGROUP_ROOT_INFO> list;
  {
    auto controller = std::make_unique<CWebDAVController>();
    if (CmGetCompanyList(controller.get(), 1, list) != 0) return;
  }
  CheckRootRenames(this, RootKindCheck::kPublic, GroupRecords(list));
}

void CHVOSyncMgr::_CheckGroupRootRename() {
  if (!CSyncConfigManager::Instance().HasGroupRootConfig()) return;
  std::vector<stGROUP_ROOT_INFO> list;
  {
    auto controller = std::make_unique<CWebDAVController>();
    if (GetOlbrixList(controller.get(), 1, list) != 0) return;
  }
  CheckRootRenames(this, RootKindCheck::kGroup, GroupRecords(list));
}

// ---- a moved root folder ----------------------------------------------------------------------------

void CHVOSyncMgr::CleanUpMovedRootFolder(CMergeBase* item) {
  // Must be called without the tree lock: the lock is taken below, and std::shared_mutex cannot be
  // locked again by the thread that owns it.
  if (!item || !item->IsDir()) return;
  auto* folder = static_cast<CMergeDir*>(item);
  uint32_t localFlags = 0;
  folder->VisitFileExtraInfo(CMergeBase::kSideLocal, [&](const FILE_EXTRA_INFO_EX* r) {
    if (r) localFlags = r->folderShareBits;
  });
  // Without a local record the bits stay 0 and this folder is left alone, though its subfolders
  // are still visited. As the bit is cleared below, a second call skips the block.
  if (localFlags & 0x4) {
    // Clears this one bit and keeps the others: 0x7 becomes 0x3.
    const uint32_t flags = localFlags & ~0x4u;
    FILE_EXTRA_INFO identity{};
    {
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      folder->UpdateFileExtraInfo(CMergeBase::kSideLocal, [&](FILE_EXTRA_INFO_EX& r) { r.folderShareBits = flags; });
      folder->UpdateFileExtraInfo(CMergeBase::kSideServer, [&](FILE_EXTRA_INFO_EX& r) {
        r.folderShareBits = flags;
        r.rights = 7;
        // Comes last so that it reads the server record with the new bits and rights already in
        // it.
        CopyItemAttributes(identity, r);
      });
    }
    char16_t localBuffer[1024] = {};
    folder->FormatLocalPath(localBuffer, std::size(localBuffer));
    const std::u16string local = localBuffer;
    m_pMergeRoot->Hybrid().ConvertToPlaceholder(local, &identity, false, 2);
    const std::u16string ini = local + u"\\Desktop.ini";
    // The root is unregistered only when Desktop.ini is present, and before that file is deleted.
    if (plat::PathFileExists(ToShortPathName(ini))) {
      if (CSyncRootRegistry* registry = GetSyncRootRegistry()) {
        char16_t serverBuffer[2048] = {};
        folder->FormatServerPath(serverBuffer, std::size(serverBuffer));
        registry->UnregisterRoot(serverBuffer);
      }
      plat::DeleteFile(ToShortPathName(ini));
      // The folder's custom view settings have no store on this platform
      // yet; with Desktop.ini gone the folder shows as a plain folder.
      syncmgr::Info(kMovedRoot, u": the folder settings of " + local + u" are reset (view, template, class)");
    }
  }
  // Runs whether or not this folder carried the bit, so a marked folder below an unmarked one is
  // reached too. The lock above is released by now, which the nested calls need in order to take
  // it themselves.
  for (CMergeBase* child : syncmgr::ChildrenOf(folder))
    if (child->IsDir()) CleanUpMovedRootFolder(child);
}
