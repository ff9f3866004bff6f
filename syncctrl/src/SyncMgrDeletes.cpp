// The delete actions: a file or folder deleted on the server, or locally
// into the recycle bin, with the read-only, pending and root-folder rules.
#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "DebugTrace.h"
#include "FindFile.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "LocalDeleteManager.h"
#include "LocalFileHelpers.h"
#include "OsInfo.h"
#include "PathUtil.h"
#include "SpecialFolders.h"
#include "SyncConfigManager.h"
#include "SyncMgrActionsInternal.h"
#include "SyncMgrLog.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/time.h"
#include "plat/wcase.h"

using namespace syncactions;

namespace {

bool IsRootDisplayFolder(std::u16string_view relative) {
  for (const char16_t* root : {u"\\. Personal_Root", u"\\. Shared_folder", u"\\. Group_Root", u"\\. Public_Root"})
    if (plat::EqualsNoCase(relative, root)) return true;
  return false;
}

bool IsFolderPath(const std::u16string& local) {
  const uint32_t attributes = plat::GetFileAttributes(ToShortPathName(local));
  return attributes != plat::kInvalidFileAttributes && (attributes & plat::fattr::kDirectory);
}

bool PathExists(const std::u16string& local) { return plat::PathFileExists(ToShortPathName(local)); }

bool IsRecycled(int32_t code) { return code == 0 || code == static_cast<int32_t>(plat::err::kFileNotFound); }

// What a server delete of a file or folder meets first: a read-only parent
// (booked as a failure) and the converted-delete list (its entry dropped);
// both give SYNC_RES_SHARE_READONLY. 0 when neither refuses it.
int32_t ServerDeleteRefusal(CHVOSyncMgr& mgr, CMergeBase* item, CMergeDir* parent, int32_t schedule) {
  if (mgr.IsServerReadOnlyFolder(parent)) {
    DebugTrace(u"Can't delete because server side is READ_ONLY folder");
    mgr.ActionFailBook(item, schedule, kResultReadOnlyParentDelete, 0, 0);
    return SYNC_RES_SHARE_READONLY;
  }
  if (mgr.RemoveConvertedDelete(item)) {
    DebugTrace(u"Can't delete because server side is READ_ONLY folder");
    mgr.RecordFailure(item);
    return SYNC_RES_SHARE_READONLY;
  }
  return 0;
}

}  // namespace

// The host's "Drive Delete" line of a local delete.
static void ReportDriveDelete(CHVOSyncMgr* mgr, const std::u16string& path, int32_t code) {
  plat::SystemTime now{};
  plat::GetLocalTimeNow(&now);
  // "[%02d:%02d:%02d.%03d]Drive Delete: <path> Result: %d\r\n", joined in one buffer.
  std::u16string text;
  text.reserve(path.size() + 64);
  const auto put = [&text](int64_t value, size_t width) {
    const std::u16string digits = syncmgr::Decimal(value);
    if (digits.size() < width) text.append(width - digits.size(), u'0');
    text += digits;
  };
  text += u'[';
  put(now.hour, 2);
  text += u':';
  put(now.minute, 2);
  text += u':';
  put(now.second, 2);
  text += u'.';
  put(now.milliseconds, 3);
  text += u"]Drive Delete: ";
  text += path;
  text += u" Result: ";
  put(code, 0);
  text += u"\r\n";
  mgr->ReportDeletedPath(text);
}

// ---- SyncDeleteFile ---------------------------------------------------------------------

SYNC_RES CHVOSyncMgr::SyncDeleteFile(CMergeFile* item, int retry) {
  DebugTrace(u"Start");
  if (!item) return SYNC_RES_UNKNOWN;
  const SCHEDULE schedule = item->GetSchedule();
  const bool toServer = schedule == SCHEDULE_DEL_SERVER;
  const std::u16string local = item->GetLocalPath();
  const std::u16string serverPath = item->GetServerPath();
  const std::u16string& path = toServer ? serverPath : local;
  syncmgr::Info(u"CHVOSyncMgr::SyncDeleteFile", u":Start SyncDeleteFile " + path + u" job " + ScheduleName(schedule));
  CMergeDir* parent = item->GetParent();

  int32_t result = SYNC_RES_UNKNOWN;
  int32_t transErr = 0;
  int32_t sub = 0;
  if (toServer) {
    for (int count = retry, attempt = 0; count > 0; --count, ++attempt) {
      const std::u16string key = item->GetServerResourceKey();
      if (key.empty())
        syncmgr::Collect(u"Delete file resourceKey is empty,will delete by use parentkey and name,path=" + local);
      if (const int32_t refused = ServerDeleteRefusal(*this, item, parent, schedule))
        return static_cast<SYNC_RES>(refused);
      // The file came back: it is not deleted on the server.
      if (FindLocal(local, LocalFindOption(item, local)) == LocalKind::kFile) return SYNC_RES_SUCCESS;
      transErr = m_spSockMgr ? m_spSockMgr->HVODeleteFile(serverPath, key, NameOf(local), 1, attempt > 0 ? 1 : 0, 0,
                                                          0, parent ? parent->GetServerResourceKey() : u"")
                             : static_cast<int32_t>(kTransNotInitialized);
      sub = 0;
      int32_t status = 0;
      if (transErr != 0 && m_spSockMgr) {
        m_spSockMgr->GetLastResultCode(transErr, &sub);
        m_spSockMgr->GetLastResultCode(kTransHttpError, &status);  // the HTTP status of the answer
      }
      result = ServerRequestResult(transErr, sub, status);
      if (result == SYNC_RES_SUCCESS || result == SYNC_RES_NOT_EXIST || IsLimitResult(result)) break;
      DebugTrace(u"*** Failed to transfer!! [Remained Retry Cnt: %d] <%s>", count, path.c_str());
    }
    if (result == SYNC_RES_FILE_IS_LOCKED) RecordFailure(item);
  } else if (item->GetLogIconState() != 0) {
    syncmgr::Info(u"CHVOSyncMgr::SyncDeleteFile", u":Failed to delete a target file since it is not succeeded before.");
    DebugTrace(u"Failed to delete a target file since it is not succeeded before.");
    result = SYNC_RES_IMPROPER_TO_SYNC;
    RecordFailure(item);
  } else if (item->ExistsIn(CMergeBase::kSourceLog) && LocalFileChangedUnseen(item, local)) {
    return KeepUnseenEditOverDelete(item, retry);
  } else {
    SetMark(item, [&] { item->SetLocalDeleteFailedMark(0); });
    int32_t code = 0;
    if (IsFileLockedForWrite(local)) {
      code = plat::err::kAccessDenied;
      syncmgr::Info(u"CHVOSyncMgr::SyncDeleteFile", u":Failed to delete target file. File is opened by other process " + local);
      DebugTrace(u"Failed to delete target file. File is opened by other process <%s>", local.c_str());
      SetMark(item, [&] { item->SetLocalDeleteFailedMark(1); });
      result = SYNC_RES_LOCAL_ACCESS_DENIED;
    } else {
      code = RecycleItem(local);
      if (!IsRecycled(code)) {
        syncmgr::Info(u"CHVOSyncMgr::SyncDeleteFile",
                      syncmgr::Format(u":Failed to delete target file. err: %d", static_cast<int>(code)));
        DebugTrace(u"Failed to delete target file. [err: %d] <%s>", static_cast<int>(code), local.c_str());
        SetMark(item, [&] { item->SetLocalDeleteFailedMark(1); });
        result = SYNC_RES_LOCAL_ACCESS_DENIED;
      } else {
        result = SYNC_RES_SUCCESS;
      }
    }
    sub = code;
    ReportDriveDelete(this, local, code);
  }
  DebugTrace(u"Processing SyncDeleteFile: [%s] [result: %s] target = %s", ScheduleName(schedule),
             SyncResultName(result), path.c_str());
  syncmgr::Info(u"CHVOSyncMgr::SyncDeleteFile", u":Processing SyncDeleteFile " + path + u" job " +
                                                    ScheduleName(schedule) + u" Result " + SyncResultName(result));
  FILE_SYNC state = FILE_SYNC_FAIL;
  if (result == SYNC_RES_SUCCESS) {
    state = FILE_SYNC_SUCCESS;
    CSyncConfigManager::Instance().DeleteLocalConfig(item->GetRelativePath(), 0);
  } else if (result == SYNC_RES_LOCAL_ACCESS_DENIED) {
    state = FILE_SYNC_PENDING;
    SetMark(item, [&] { item->SetPendingNoticeMark(0); });
  }
  ReportItemResult(item, state, schedule, result, transErr, sub, nullptr);
  return static_cast<SYNC_RES>(result);
}

void CHVOSyncMgr::QueueServerReload(const std::u16string& path, bool folder) {
  JOB job;
  job.path = path;
  job.kind = kChangeReload;
  job.folder = folder ? 1 : 0;
  job.server = 1;
  if (m_pJobQueue && m_pJobQueue->Push(job)) plat::SetEventObject(m_hJobEvent);
}

bool CHVOSyncMgr::ServerHoldsUnseenVersion(CMergeFile* item) {
  if (!item || !m_spSockMgr) return false;
  const std::u16string key = item->GetServerResourceKey();
  if (key.empty() || !item->ExistsIn(CMergeBase::kSourceLog)) return false;
  // An item other than the one the row was synced with stands at the name
  // (another client made a file there once the synced one had gone): it is
  // not the file the user removed.
  const std::u16string& synced = item->GetLogResourceKey();
  if (!synced.empty() && synced != key) return true;
  stSERVER_RESOURCE_INFO property;
  // Not answered, or gone: the delete itself tells.
  if (m_spSockMgr->HVOGetProperty(item->GetServerPath(), key, property) != 0) return false;
  // Both times are local file times, as the listings give them.
  const plat::FileTimeRecord now = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(property.updateTime));
  // The version the user removed is the row's, the last one synced: the
  // delete is decided only while the server side holds that one. The
  // tree's server side says nothing more: a listing after the decision (a
  // notice's reload while the delete question was open) puts another
  // client's newer version there without deciding again, and taken for
  // known, that version went to the bin.
  // A row without its time leaves the tree's server side to tell.
  int64_t time = 0;
  int32_t source = CMergeBase::kSourceLog;
  if (!item->TryGetSourceStamp(source, time)) {
    source = CMergeBase::kSourceServer;
    if (!item->ExistsIn(source) || !item->TryGetSourceStamp(source, time)) return true;
  }
  const plat::FileTimeRecord known = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(time));
  return property.size != item->GetSize(source) || CompareFileTimeToSecond(&now, &known) != 0;
}

// The local file went away (deleted, or moved where the engine took it for
// a new file) while another client wrote a newer version on the server that
// no listing or notice had told of: the user removed the version they had,
// not that one. It stays on the server and comes down again at its name
// once the folder is listed; the item and its row go, as after a delete, so
// that the listing takes it for the new file it is here.
SYNC_RES CHVOSyncMgr::KeepUnseenServerVersionOverDelete(CMergeFile* item) {
  syncmgr::Warn(u"CHVOSyncMgr::SyncFile",
                u": the server holds a version the delete did not see, it is kept and comes down: " +
                    item->GetRelativePath());
  if (CMergeDir* parent = item->GetParent()) {
    QueueServerReload(parent->GetRelativePath(), true);
  }
  return static_cast<SYNC_RES>(kResultNothingToDo);
}

namespace {

// The name of a listing's entry (a folder's path ends in a separator).
std::u16string EntryName(const stSERVER_FILE_ITEM& entry) {
  std::u16string_view path = entry.path;
  while (!path.empty() && (path.back() == u'/' || path.back() == u'\\')) path.remove_suffix(1);
  return NameOf(path);
}

// Whether the listed file is the version the item's row holds: the one the
// user had here in sync, and so the one the user deleted. The listing's time
// is taken as the tree build takes it (a local file time).
bool ListsSyncedVersion(CMergeFile* file, const stSERVER_FILE_ITEM& entry) {
  int64_t stamp = 0;
  if (!file->ExistsIn(CMergeBase::kSourceLog) || !file->TryGetSourceStamp(CMergeBase::kSourceLog, stamp)) return false;
  const plat::FileTime written = static_cast<plat::FileTime>(entry.modifyTime);
  plat::FileTime local = written;
  if (!plat::FileTimeToLocalFileTime(written, &local)) local = written;
  const plat::FileTimeRecord listed = plat::FileTimeRecord::Of(local);
  const plat::FileTimeRecord known = plat::FileTimeRecord::Of(static_cast<plat::FileTime>(stamp));
  return static_cast<int64_t>(entry.size) == file->GetSize(CMergeBase::kSourceLog) &&
         CompareFileTimeToSecond(&listed, &known) == 0;
}

// The files below `folder` that have a row, by the key the row names.
void CollectSyncedFilesByKey(CMergeDir* folder, std::map<std::u16string, CMergeFile*>& out) {
  folder->ForEachChild([&](CMergeBase* child) {
    if (child->IsDir()) {
      CollectSyncedFilesByKey(static_cast<CMergeDir*>(child), out);
      return;
    }
    if (child->ExistsIn(CMergeBase::kSourceLog) && !child->GetLogResourceKey().empty())
      out.emplace(child->GetLogResourceKey(), static_cast<CMergeFile*>(child));
  });
}

}  // namespace

// Whether the server's folder holds a file anywhere below it (kHoldsUnseen),
// or folders only (kAllSeen).
CHVOSyncMgr::ServerFolderSurvey CHVOSyncMgr::ServerFolderHoldsFile(const std::u16string& key) {
  CSockMgr::ItemList entries;
  if (!m_spSockMgr || key.empty() || m_spSockMgr->GetFileList(key, entries) != 0) return ServerFolderSurvey::kFailed;
  for (const stSERVER_FILE_ITEM& entry : entries)
    if (!entry.isFolder) return ServerFolderSurvey::kHoldsUnseen;
  for (const stSERVER_FILE_ITEM& entry : entries) {
    const ServerFolderSurvey below = ServerFolderHoldsFile(entry.resourceKey);
    if (below != ServerFolderSurvey::kAllSeen) return below;
  }
  return ServerFolderSurvey::kAllSeen;
}

// What the server's folder holds, entry by entry, against the tree: a file
// whose listed version is its row's, and a folder with a row that holds
// nothing else, were in sync here and go with the user's delete (`synced`
// gets them, a folder whole); so does a file this manager is sending (or
// sent, not yet booked): the user's own. So too a file another client
// renamed or moved within the deleted folder: listed under another name, it
// bears the key of a row of the folder (`deleted`), and its listed version
// is that row's: the user deleted it under the name they had. A file with
// no item, or no row (never here), or another version than the row's
// (another client's, written since), and a folder never here that holds a
// file, were never seen by the user and make the folder hold something
// unseen. A synced folder is listed in turn only to find that out. A
// listing that fails settles nothing.
CHVOSyncMgr::ServerFolderSurvey CHVOSyncMgr::SurveyServerFolder(CMergeDir* folder, const std::u16string& key,
                                                                const SyncedFilesByKey& deleted,
                                                                std::vector<ServerDeleteTarget>& synced) {
  CSockMgr::ItemList entries;
  if (!m_spSockMgr || key.empty() || m_spSockMgr->GetFileList(key, entries) != 0) return ServerFolderSurvey::kFailed;
  bool unseen = false;
  std::vector<ServerDeleteTarget> here;
  const auto target = [&](const stSERVER_FILE_ITEM& entry, const std::u16string& name) {
    return ServerDeleteTarget{folder->GetServerPath() + u"\\" + name, entry.resourceKey, name, key,
                              folder->GetRelativePath() + u"\\" + name, entry.isFolder != 0};
  };
  for (const stSERVER_FILE_ITEM& entry : entries) {
    const std::u16string name = EntryName(entry);
    if (entry.isFolder) {
      CMergeDir* sub = folder->FindSubDir(name);
      if (!sub || !sub->ExistsIn(CMergeBase::kSourceLog)) {
        // A folder never here counts by the files it holds: empty, it is
        // no edit to keep the folder for (it stays when the folder does,
        // and goes with it whole).
        switch (ServerFolderHoldsFile(entry.resourceKey)) {
          case ServerFolderSurvey::kFailed: return ServerFolderSurvey::kFailed;
          case ServerFolderSurvey::kHoldsUnseen: unseen = true; break;
          case ServerFolderSurvey::kAllSeen: break;
        }
        continue;
      }
      std::vector<ServerDeleteTarget> below;
      switch (SurveyServerFolder(sub, entry.resourceKey, deleted, below)) {
        case ServerFolderSurvey::kFailed: return ServerFolderSurvey::kFailed;
        case ServerFolderSurvey::kAllSeen: here.push_back(target(entry, name)); break;
        case ServerFolderSurvey::kHoldsUnseen:
          unseen = true;
          here.insert(here.end(), below.begin(), below.end());
          break;
      }
    } else {
      CMergeFile* file = folder->FindSubFile(name);
      const auto moved = deleted.find(entry.resourceKey);
      if ((file && ListsSyncedVersion(file, entry)) ||
          m_transFileList.UploadsOf(folder->GetRelativePath() + u"\\" + name) > 0 ||
          (moved != deleted.end() && ListsSyncedVersion(moved->second, entry)))
        here.push_back(target(entry, name));
      else
        unseen = true;
    }
  }
  synced.insert(synced.end(), here.begin(), here.end());
  return unseen ? ServerFolderSurvey::kHoldsUnseen : ServerFolderSurvey::kAllSeen;
}

// Whether the server delete of a folder gone here meets what its server
// copy holds unseen (`synced` then gets what goes around it). Not where the
// delete is refused (a read-only folder or parent, a converted delete): it
// refuses as before.
bool CHVOSyncMgr::ServerFolderHoldsUnseen(CMergeDir* item, std::vector<ServerDeleteTarget>& synced) {
  const std::u16string key = item->GetServerResourceKey();
  if (key.empty() || IsServerReadOnlyFolder(item) || IsServerReadOnlyFolder(item->GetParent())) return false;
  const std::u16string relative = item->GetRelativePath();
  for (const std::u16string& converted : m_vecConvertedDeletes)
    if (plat::EqualsNoCase(converted, relative)) return false;
  SyncedFilesByKey deleted;
  CollectSyncedFilesByKey(item, deleted);
  return SurveyServerFolder(item, key, deleted, synced) == ServerFolderSurvey::kHoldsUnseen;
}

// One synced item of a folder deleted here, deleted on the server with the
// request, the attempts and the results of its own delete; nothing booked
// (its folder leaves the tree).
int32_t CHVOSyncMgr::DeleteSyncedItemOnServer(const ServerDeleteTarget& item, int retry) {
  int32_t result = SYNC_RES_UNKNOWN;
  for (int count = retry, attempt = 0; count > 0; --count, ++attempt) {
    int32_t transErr = static_cast<int32_t>(kTransNotInitialized);
    if (m_spSockMgr) {
      transErr = item.folder ? m_spSockMgr->HVODeleteFile(item.serverPath, item.key, u"", 1, attempt > 0 ? 1 : 0, 1, 0)
                             : m_spSockMgr->HVODeleteFile(item.serverPath, item.key, item.name, 1,
                                                          attempt > 0 ? 1 : 0, 0, 0, item.parentKey);
    }
    int32_t sub = 0;
    int32_t status = 0;
    if (transErr != 0 && m_spSockMgr) {
      m_spSockMgr->GetLastResultCode(transErr, &sub);
      m_spSockMgr->GetLastResultCode(kTransHttpError, &status);
    }
    result = ServerRequestResult(transErr, sub, status);
    if (result == SYNC_RES_SUCCESS || result == SYNC_RES_NOT_EXIST || IsLimitResult(result)) break;
  }
  if (result == SYNC_RES_SUCCESS) CSyncConfigManager::Instance().DeleteLocalConfig(item.relative, item.folder ? 1 : 0);
  syncmgr::Info(u"CHVOSyncMgr::SyncDeleteDir", u": deleted on the server one by one " + item.relative + u" result " +
                                                   SyncResultName(result));
  return result;
}

CHVOSyncMgr::ServerFolderSurvey CHVOSyncMgr::SurveyFolderRemovedHere(CMergeDir* item,
                                                                     std::vector<ServerDeleteTarget>& synced) {
  if (!item || !item->ExistsIn(CMergeBase::kSourceLog)) return ServerFolderSurvey::kFailed;
  const std::u16string relative = item->GetRelativePath();
  const bool told = CLocalDeleteManager::Instance().IsPathHeld(relative) ||
                    (m_pJobQueue && m_pJobQueue->HasQueuedLocalDelete(relative));
  if (!told || PathExists(item->GetLocalPath())) return ServerFolderSurvey::kFailed;
  const std::u16string key = item->GetServerResourceKey();
  if (key.empty() || IsServerReadOnlyFolder(item) || IsServerReadOnlyFolder(item->GetParent()))
    return ServerFolderSurvey::kFailed;
  for (const std::u16string& converted : m_vecConvertedDeletes)
    if (plat::EqualsNoCase(converted, relative)) return ServerFolderSurvey::kFailed;
  SyncedFilesByKey deleted;
  CollectSyncedFilesByKey(item, deleted);
  return SurveyServerFolder(item, key, deleted, synced);
}

// A folder the user moved or renamed here onto a name another folder holds
// on the server (another client made it before the listing told of it): the
// server refused the move, and the folder goes up anew at its new place, into
// the folder of that name. Its copy at the old place is the one the user
// moved away: left there, with no row any more, it came down again beside the
// copy, everything in it with it. It goes from the server as a folder deleted
// here does: what was in sync goes, whole when that is all it holds; what
// another client put there unseen stays and comes down. Only while the server
// still lists the folder at its old place under its key (a move made before
// an answer that refused it would otherwise delete the folder at its new
// place), and not where a delete is refused (a read-only folder or parent, a
// converted delete). A listing that fails leaves it as it is.
bool CHVOSyncMgr::RemoveFolderLeftByRefusedMove(CMergeDir* item, const std::u16string& key,
                                                const std::u16string& parentKey, int retry) {
  if (!item || !m_spSockMgr || key.empty() || parentKey.empty()) return false;
  if (IsServerReadOnlyFolder(item) || IsServerReadOnlyFolder(item->GetParent())) return false;
  const std::u16string relative = item->GetRelativePath();
  for (const std::u16string& converted : m_vecConvertedDeletes)
    if (plat::EqualsNoCase(converted, relative)) return false;
  CSockMgr::ItemList entries;
  if (m_spSockMgr->GetFileList(parentKey, entries) != 0) return false;
  const bool stillThere = std::any_of(entries.begin(), entries.end(), [&](const stSERVER_FILE_ITEM& entry) {
    return entry.isFolder && entry.resourceKey == key && plat::EqualsNoCase(EntryName(entry), item->GetName());
  });
  if (!stillThere) return false;
  SyncedFilesByKey deleted;
  CollectSyncedFilesByKey(item, deleted);
  std::vector<ServerDeleteTarget> synced;
  switch (SurveyServerFolder(item, key, deleted, synced)) {
    case ServerFolderSurvey::kFailed: return false;
    case ServerFolderSurvey::kAllSeen: {
      syncmgr::Info(u"CHVOSyncMgr::SyncMoveFileAndDir",
                    u": the server refused the folder's move onto a name it holds; its copy left at the old place "
                    u"goes " + relative);
      const ServerDeleteTarget whole{item->GetServerPath(), key, item->GetName(), parentKey, relative, true};
      return DeleteSyncedItemOnServer(whole, retry) == SYNC_RES_SUCCESS;
    }
    case ServerFolderSurvey::kHoldsUnseen:
      syncmgr::Info(u"CHVOSyncMgr::SyncMoveFileAndDir",
                    u": the server refused the folder's move onto a name it holds; its copy left at the old place "
                    u"holds what was never seen here, kept; what was in sync goes one by one " + relative);
      for (const ServerDeleteTarget& each : synced)
        if (IsUnansweredResult(DeleteSyncedItemOnServer(each, retry))) break;
      if (CMergeDir* parent = item->GetParent()) QueueServerReload(parent->GetRelativePath(), true);
      return false;
  }
  return false;
}

// The folder went away here while another client put into its server copy
// what no listing or notice had told of (a file, a newer version, a folder
// holding a file): the user deleted the folder they had, not that. What was
// in sync goes, item by item; the rest stays on the server, in the folder,
// which is not deleted and comes down again with it once its parent is
// listed. The item and its rows go, so that the listing takes the folder
// for the new one it is here. A delete the server did not answer stops
// there: the folder is owed, and decided again (and listed again) later.
SYNC_RES CHVOSyncMgr::KeepUnseenServerEntriesOverFolderDelete(CMergeDir* item,
                                                              const std::vector<ServerDeleteTarget>& synced,
                                                              int retry) {
  syncmgr::Warn(u"CHVOSyncMgr::SyncDeleteDir",
                u": the server's folder holds what the delete did not see, it is kept and comes down; what was in "
                u"sync goes one by one: " +
                    item->GetRelativePath());
  for (const ServerDeleteTarget& each : synced) {
    const int32_t result = DeleteSyncedItemOnServer(each, retry);
    if (IsUnansweredResult(result)) return static_cast<SYNC_RES>(result);
  }
  if (CMergeDir* parent = item->GetParent()) QueueServerReload(parent->GetRelativePath(), true);
  return static_cast<SYNC_RES>(kResultNothingToDo);
}

// The file was written after the decision to delete it here (its server
// copy deleted or moved away by another client): the user's edit wins over
// the delete, and the file goes up as the new file it now is.
SYNC_RES CHVOSyncMgr::KeepUnseenEditOverDelete(CMergeFile* item, int retry) {
  const std::u16string local = item->GetLocalPath();
  syncmgr::Warn(u"CHVOSyncMgr::SyncDeleteFile",
                u": a local change not yet synced is kept, the file goes up again instead of being deleted: " + local);
  plat::FileAttributeData data{};
  const bool read = plat::GetFileAttributesEx(ToShortPathName(local), &data);
  const plat::FileTime written = data.last_write_time.value();
  plat::FileTime stamp = written;
  if (read && !plat::FileTimeToLocalFileTime(written, &stamp)) stamp = written;
  {
    std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
    item->ClearSource(CMergeBase::kSourceLog);
    item->ClearSource(CMergeBase::kSourceServer);
    item->SetServerResourceKey(u"");
    if (read)
      item->SetSourceTimes(static_cast<int64_t>(data.size()), static_cast<int64_t>(stamp), CMergeBase::kSourceLocal);
  }
  UpdateFileSyncStateAndStatistics(item, FILE_SYNC_SCHEDULE, SCHEDULE_UPLOAD);
  SyncFile(item, retry);
  // The delete had nothing to do: the item stays, its upload under way.
  return static_cast<SYNC_RES>(kResultNothingToDo);
}

// ---- SyncDeleteDir ----------------------------------------------------------------------

int32_t CHVOSyncMgr::DeleteLocalFolderOnce(CMergeDir* item, const std::u16string& local, int32_t& code) {
  const std::u16string relative = item->GetRelativePath();
  if (IsRootDisplayFolder(relative)) {
    // A root display folder goes only when nothing but desktop.ini is left
    // in it; otherwise its delete counts as done and it stays.
    if (!IsFolderEmptyExceptDesktopIni(local)) return SYNC_RES_SUCCESS;
    if (m_spSpecialFolderCtrl) m_spSpecialFolderCtrl->ReleaseHandle(local);
    code = RecycleItem(local);
    int32_t result = SYNC_RES_SUCCESS;
    if (!IsRecycled(code)) {
      DebugTrace(u"Failed to delete target file. [err: %d] <%s>", static_cast<int>(code), local.c_str());
      result = SYNC_RES_LOCAL_ACCESS_DENIED;
    }
    ReportDriveDelete(this, local, code);
    return result;
  }
  const bool held = m_spSpecialFolderCtrl && m_spSpecialFolderCtrl->ReleaseHandle(local);
  int32_t result = SYNC_RES_SUCCESS;
  code = RecycleItem(local);
  if (!IsRecycled(code) && IsFolderPath(local)) {
    code = DeleteDirectoryRecursive(local.c_str());
    syncmgr::Collect(
        syncmgr::Format(u"SHRemoveFileRecursive  to delete target file. [err: %d] <%s>", static_cast<int>(code),
                        local.c_str()));
    syncmgr::Info(u"CHVOSyncMgr::SyncDeleteDir",
                  u"SHRemoveFileRecursive  to delete target dir" + local + syncmgr::Format(u"nSubError%d", code));
    if (!IsRecycled(code)) {
      DebugTrace(u"Failed to delete target file. [err: %d] <%s>", static_cast<int>(code), local.c_str());
      syncmgr::Collect(syncmgr::Format(u"Failed to again delete target file. [err: %d] <%s>", static_cast<int>(code),
                                       local.c_str()));
      syncmgr::Info(u"CHVOSyncMgr::SyncDeleteDir", u"SHRemoveFileRecursive  to delete target file failed again " +
                                                       local + syncmgr::Format(u"nSubError%d", code));
      result = SYNC_RES_LOCAL_ACCESS_DENIED;
    }
  }
  if (result == SYNC_RES_SUCCESS) {
    if (PathExists(local)) {
      syncmgr::Info(u"CHVOSyncMgr::SyncDeleteDir", u"DeleteFolderAnyWay again " + local);
      FolderDelete(local);
      if (PathExists(local)) {
        syncmgr::Info(u"CHVOSyncMgr::SyncDeleteDir", u"SHRemoveFileRecursive again " + local);
        DeleteDirectoryRecursive(local.c_str());
      }
    }
    CMergeDir* parent = item->GetParent();
    if (held && parent && IsRootDisplayFolder(parent->GetRelativePath())) {
      const std::u16string parentLocal = parent->GetLocalPath();
      if (IsFolderEmptyExceptDesktopIni(parentLocal)) {
        m_spSpecialFolderCtrl->ReleaseHandle(parentLocal);
        // The emptied root display folder is looked at again.
        JOB job;
        job.path = parent->GetRelativePath();
        job.kind = kChangeDeleted;
        job.folder = 1;
        job.server = 1;
        PushJob(job);
        syncmgr::Info(u"CHVOSyncMgr::SyncDeleteDir", u"Need delete shared or group folder " + job.path);
      }
    }
  }
  ReportDriveDelete(this, local, code);
  syncmgr::Collect(syncmgr::Format(u"Delete Directory (%s) ret(%d)!", local.c_str(), static_cast<int>(code)));
  return result;
}

SYNC_RES CHVOSyncMgr::SyncDeleteDir(CMergeDir* item, int retry) {
  DebugTrace(u"Start");
  if (!item) return SYNC_RES_UNKNOWN;
  const SCHEDULE schedule = item->GetSchedule();
  const bool toServer = schedule == SCHEDULE_DEL_SERVER;
  const std::u16string relative = item->GetRelativePath();
  const std::u16string local = item->GetLocalPath();
  syncmgr::Info(u"CHVOSyncMgr::SyncDeleteDir",
                syncmgr::Format(u":Start delete dir %s job is %d", relative.c_str(), static_cast<int>(schedule)));
  CMergeDir* parent = item->GetParent();

  int32_t result = SYNC_RES_UNKNOWN;
  int32_t transErr = 0;
  int32_t sub = 0;
  for (int count = retry, attempt = 0; count > 0; --count, ++attempt) {
    transErr = 0;
    sub = 0;
    if (!toServer) {
      if (item->GetLogIconState() != 0) {
        DebugTrace(u"Failed to download a delete a target dir it is not succeeded before.");
        syncmgr::Info(u"CHVOSyncMgr::SyncDeleteDir", u":Failed to delete a target dir since it is not succeeded before.");
        result = SYNC_RES_IMPROPER_TO_SYNC;
      } else {
        int32_t code = 0;
        result = DeleteLocalFolderOnce(item, local, code);
        sub = code;
      }
    } else {
      const std::u16string key = item->GetServerResourceKey();
      int32_t status = 0;
      if (!key.empty()) {
        if (IsServerReadOnlyFolder(item)) {
          ActionFailBook(item, schedule, kResultReadOnlyFolder, 0, 0);
          return static_cast<SYNC_RES>(kResultReadOnlyFolder);
        }
        if (const int32_t refused = ServerDeleteRefusal(*this, item, parent, schedule))
          return static_cast<SYNC_RES>(refused);
        transErr = m_spSockMgr ? m_spSockMgr->HVODeleteFile(item->GetServerPath(), key, u"", 1, attempt > 0 ? 1 : 0,
                                                            1, 0)
                               : static_cast<int32_t>(kTransNotInitialized);
        if (transErr != 0 && m_spSockMgr) {
          m_spSockMgr->GetLastResultCode(transErr, &sub);
          m_spSockMgr->GetLastResultCode(kTransHttpError, &status);  // the HTTP status of the answer
        }
      } else {
        syncmgr::Collect(u"Have no resourcekey when delete dir,path=" + local);
      }
      if (transErr != 0)
        DebugTrace(u"Failed to delete target file in server. [trans err: %d] <%s>", transErr, local.c_str());
      result = ServerRequestResult(transErr, sub, status);
    }
    if (result == SYNC_RES_SUCCESS || result == SYNC_RES_NOT_EXIST || result == SYNC_RES_IMPROPER_TO_SYNC ||
        IsLimitResult(result))
      break;
    DebugTrace(u"*** Failed to transfer!! [Remained Retry Cnt: %d] <%s>", count, relative.c_str());
  }
  DebugTrace(u"Delete result: %s (result: %s) <%s>", ScheduleName(schedule), SyncResultName(result), local.c_str());
  syncmgr::Info(u"CHVOSyncMgr::SyncDeleteDir", u":SyncDeleteDir " + local + u" job " + ScheduleName(schedule) +
                                                   u" result " + SyncResultName(result));
  FILE_SYNC state = FILE_SYNC_SUCCESS;
  if (result != SYNC_RES_SUCCESS) {
    RecordFailure(item);
    if (result == SYNC_RES_LOCAL_ACCESS_DENIED) {
      SetMark(item, [&] { item->SetPendingNoticeMark(0); });
      state = FILE_SYNC_PENDING;
    } else {
      state = FILE_SYNC_FAIL;
    }
  } else {
    CSyncConfigManager::Instance().DeleteLocalConfig(relative, 1);
    _DeleteDirLogWithEmptyParents(item);
  }
  ReportItemResult(item, state, schedule, result, transErr, sub, nullptr);
  return static_cast<SYNC_RES>(result);
}
