// Conflict questions: the first-sync walk, one item's question, the
// conflict action and the answer entry.
//
// The host answers on its own thread. The answer entry only queues the
// answer and wakes the sync thread; the question's wait on the sync thread
// applies it, so that every tree, counter and database write of an answer
// runs on the thread that owns the tree (each under the tree lock, as the
// state helpers take it), and no request of the answer runs on the host's
// thread.
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "DebugTrace.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "LogManager.h"
#include "MergeItemRules.h"
#include "PathUtil.h"
#include "SyncMgrActionsInternal.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"
#include "SyncMgrRecords.h"
#include "SyncNoticeRecords.h"
#include "plat/file.h"
#include "plat/time.h"
#include "plat/wcase.h"

using namespace syncactions;

namespace {

constexpr char16_t kSolve[] = u"CHVOSyncMgr::SolveSubFileConflict";
// A backstop for the question's wait: the stop sequence and every answer
// wake it at once.
constexpr auto kWaitSlice = std::chrono::milliseconds(200);
constexpr int64_t kTicksPerSecond = 10'000'000;

template <size_t N>
void PutText(char16_t (&field)[N], std::u16string_view text) {
  const size_t n = text.copy(field, N - 1);
  field[n] = 0;
}

// A UTC file time in the tree's form (local file time).
int64_t ToTreeTime(int64_t utc) {
  plat::FileTime local = 0;
  if (!plat::FileTimeToLocalFileTime(static_cast<plat::FileTime>(utc), &local)) return utc;
  return static_cast<int64_t>(local);
}

int64_t Seconds(int64_t fileTime) { return fileTime / kTicksPerSecond; }

}  // namespace

// ---- asking ------------------------------------------------------------------------------

void CHVOSyncMgr::SolveSubFileConflict(CMergeFile* item) {
  if (!item || item->GetSyncState() != FILE_SYNC_SCHEDULE || item->GetSchedule() != SCHEDULE_CONFLICT) return;
  const std::u16string relative = item->GetRelativePath();
  const int32_t form = item->GetPendingOriginMark() ? kConflictFormBackup : kConflictFormPlain;
  const int32_t remembered = m_pCtrl ? static_cast<int32_t>(m_pCtrl->GetRememberedSolution(form)) : 0;
  const bool autoSync = m_bFullSync.load() != 0;
  const bool mark = item->GetPendingOriginMark() != 0;
  DebugTrace(u"SolveSubFileConflict [Auto: %s] [First Sync:%s] [GetConfSolution: %d] <%s>", autoSync ? u"YES" : u"NO",
             mark ? u"YES" : u"NO", remembered, relative.c_str());
  syncmgr::Info(kSolve, u":SolveSubFileConflict " + relative + u" | " + (autoSync ? u"1" : u"0") + u" | " +
                            (mark ? u"1" : u"0") + syncmgr::Format(u" | %d", remembered));
  if (remembered != 0 || item->GetConflictSkipped()) {
    ApplyConflictSolution(item, remembered);
    return;
  }

  std::unique_ptr<stSYNC_CONFLICT> record;
  if (form == kConflictFormPlain) {
    auto plain = std::make_unique<stSYNC_FILE_CONFLICT>();
    plain->localSize = static_cast<uint64_t>(item->GetSize(CMergeBase::kSourceLocal));
    plain->serverSize = static_cast<uint64_t>(item->GetSize(CMergeBase::kSourceServer));
    plain->localTime = static_cast<uint64_t>(item->GetSourceStamp(CMergeBase::kSourceLocal));
    plain->serverTime = static_cast<uint64_t>(item->GetSourceStamp(CMergeBase::kSourceServer));
    record = std::move(plain);
  } else {
    auto backup = std::make_unique<stSYNC_CONFLICT_BACKUP_INFO>();
    PutText(backup->backupPath, FindFreeConflictBackupName(item));
    PutText(backup->modifierName, item->GetLastModifierName());
    std::u16string user;
    if (m_pCtrl) m_pCtrl->GetDriveUserName(user);
    PutText(backup->userName, user);
    backup->serverTime = static_cast<uint64_t>(item->GetSourceStamp(CMergeBase::kSourceServer));
    record = std::move(backup);
  }
  record->syncId = m_nSyncID;
  record->firstSync = m_bFirstSync;
  record->newItem = item->ExistsIn(CMergeBase::kSourceLog) ? 0 : 1;
  record->form = form;
  PutText(record->path, relative);
  item->SetWaitingConflictAnswer(true);
  m_pConflictItem.store(item);
  if (form == kConflictFormBackup && m_spSockMgr) {
    std::u16string modifier;
    if (m_spSockMgr->HVOGetPropertyDetail(item->GetServerResourceKey(), modifier) == 0 && !modifier.empty())
      PutText(static_cast<stSYNC_CONFLICT_BACKUP_INFO*>(record.get())->modifierName, modifier);
  }

  stSYNC_CONFLICT* posted = record.get();
  if (PostToReceiver(kMsgSyncConflict, reinterpret_cast<uintptr_t>(posted), 0)) {
    record.release();  // the receiver's now
    std::unique_lock<std::mutex> g(m_questionLock);
    while (item->IsWaitingConflictAnswer() && m_nRunState.load() != SYNC_STATE_CLOSE) {
      if (m_conflictAnswers.empty()) {
        m_questionWake.wait_for(g, kWaitSlice, [&] {
          return !m_conflictAnswers.empty() || !item->IsWaitingConflictAnswer() ||
                 m_nRunState.load() == SYNC_STATE_CLOSE;
        });
        continue;
      }
      auto answers = std::move(m_conflictAnswers);
      m_conflictAnswers.clear();
      g.unlock();
      for (auto& [path, answer] : answers) {
        if (m_nRunState.load() == SYNC_STATE_CLOSE) break;
        ApplyQueuedConflictAnswer(path, answer);
      }
      g.lock();
    }
    g.unlock();
    DebugTrace(u"Waiting end <%s>", relative.c_str());
  } else {
    record.reset();
    item->SetWaitingConflictAnswer(false);
    UpdateFileSyncStateAndStatistics(item, FILE_SYNC_FAIL, item->GetSchedule());
  }
  CMergeBase* expected = item;
  m_pConflictItem.compare_exchange_strong(expected, nullptr);
}

void CHVOSyncMgr::SolveConflictsOfSubItems(CMergeDir* folder) {
  if (!folder) return;
  const int32_t jobs = folder->GetStatistics().tfj;
  DebugTrace(u"Total File Job Count: %d", jobs);
  if (m_nRunState.load() == SYNC_STATE_CLOSE || jobs < 1) return;
  std::vector<CMergeBase*> children;
  folder->ForEachChild([&](CMergeBase* child) { children.push_back(child); });
  for (CMergeBase* child : children) {
    if (m_nRunState.load() == SYNC_STATE_CLOSE) return;
    if (child->IsDir())
      SolveConflictsOfSubItems(static_cast<CMergeDir*>(child));
    else
      SolveSubFileConflict(static_cast<CMergeFile*>(child));
  }
}

SYNC_RES CHVOSyncMgr::SyncConflictFile(CMergeFile* item) {
  if (!item || item->GetSchedule() != SCHEDULE_CONFLICT) return SYNC_RES_UNKNOWN;
  const std::u16string relative = item->GetRelativePath();
  DebugTrace(u"SyncConflictFile %s", relative.c_str());
  syncmgr::Info(u"CHVOSyncMgr::SyncConflictFile", u":Start SyncConflictFile." + relative);
  SolveSubFileConflict(item);
  return SyncFile(item, 3);
}

// ---- answering ---------------------------------------------------------------------------

void CHVOSyncMgr::OnConflictSolution(const char16_t* path, int32_t answer) {
  const std::u16string text = path ? std::u16string(path) : std::u16string();
  DebugTrace(u"Solution Code:%d <%s>", answer, text.c_str());
  {
    std::lock_guard<std::mutex> g(m_questionLock);
    m_conflictAnswers.emplace_back(text, answer);
  }
  m_questionWake.notify_all();
}

void CHVOSyncMgr::ApplyQueuedConflictAnswer(const std::u16string& path, int32_t answer) {
  CMergeFile* item = nullptr;
  if (CMergeBase* current = m_pConflictItem.load();
      current && !current->IsDir() && plat::EqualsNoCase(current->GetRelativePath(), path))
    item = static_cast<CMergeFile*>(current);
  if (!item) item = FindMergeFile(path, 0, CMergeBase::kSourceServer);
  // Only an item whose question is open, or still waits for one, takes an
  // answer: a late answer never turns a settled item into a transfer.
  if (!item || (!item->IsWaitingConflictAnswer() &&
                (item->GetSyncState() != FILE_SYNC_SCHEDULE || item->GetSchedule() != SCHEDULE_CONFLICT))) {
    DebugTrace(u"Can't find the item. %s", path.c_str());
    return;
  }
  ApplyConflictSolution(item, answer);
  SetMark(item, [&] {
    if (answer == CONFLICT_SOLUTION_SKIP) item->SetConflictSkipped(1);
  });
  item->SetWaitingConflictAnswer(false);
}

// ---- applying ----------------------------------------------------------------------------

void CHVOSyncMgr::ApplyConflictSolution(CMergeBase* base, int32_t answer) {
  if (!base || base->IsDir()) return;
  auto* item = static_cast<CMergeFile*>(base);
  const std::u16string relative = item->GetRelativePath();
  auto toUpload = [&] {
    if (item->GetSyncState() != FILE_SYNC_SCHEDULE || item->GetSchedule() != SCHEDULE_UPLOAD) {
      syncmgr::Info(kSolve, u"UpdateFileSyncStateAndStatistics sync:[FILE_SYNC_SCHEDULE] job:[SCHEDULE_UPLOAD] [" +
                                item->GetName() + u"]");
      UpdateFileSyncStateAndStatistics(item, FILE_SYNC_SCHEDULE, SCHEDULE_UPLOAD);
    }
    if (m_bFirstSync) m_mergeDispatcher.AddJob(relative, SCHEDULE_UPLOAD);
  };
  auto settle = [&](FILE_SYNC state, SCHEDULE schedule) {
    UpdateFileSyncStateAndStatistics(item, state, schedule);
    m_mergeDispatcher.AddJob(relative, schedule);
  };
  // Answer 2 without a value to decide by: asked again later, nothing moves.
  auto undecided = [&](int32_t result, int32_t transErr, int32_t sub) {
    WriteLog(LogCategorySync, LogLevelWarning, u"Conflict kept, the versions could not be compared: " + relative);
    RecordFailure(item);
    UpdateFileSyncStateAndStatistics(item, FILE_SYNC_FAIL, SCHEDULE_CONFLICT);
    ReportSyncResult(relative, 0, SCHEDULE_CONFLICT, result, transErr, sub, nullptr);
  };

  switch (answer) {
    case CONFLICT_SOLUTION_SKIP:
      RecordFailure(item);
      UpdateFileSyncStateAndStatistics(item, FILE_SYNC_FAIL, item->GetSchedule());
      RefreshItemIcon(item, 1, nullptr);
      ReportItemResult(item, FILE_SYNC_FAIL, SCHEDULE_CONFLICT, SYNC_RES_CONF_SKIP, 0, 0, nullptr);
      return;
    case CONFLICT_SOLUTION_KEEP_NEWER: {
      plat::FileAttributeData attributes{};
      if (!plat::GetFileAttributesEx(ToShortPathName(item->GetLocalPath()), &attributes)) {
        undecided(SYNC_RES_LOCAL_IO_ERROR, 0, static_cast<int32_t>(plat::LastError()));
        return;
      }
      const int64_t localTime = ToTreeTime(static_cast<int64_t>(attributes.last_write_time.value()));
      stSERVER_RESOURCE_INFO property;
      int32_t transErr = m_spSockMgr ? m_spSockMgr->HVOGetProperty(item->GetServerPath(), item->GetServerResourceKey(),
                                                                   property)
                                     : static_cast<int32_t>(kTransNotInitialized);
      int32_t sub = 0;
      if (transErr != 0) {
        if (m_spSockMgr) m_spSockMgr->GetLastResultCode(transErr, &sub);
        undecided(SyncResultFromTransfer(transErr, sub), transErr, sub);
        return;
      }
      const int64_t serverTime = ToTreeTime(static_cast<int64_t>(property.updateTime));
      // A placeholder with none of its data on disk holds no byte of the
      // user's (a write puts what it writes on disk), only a version this
      // engine brought down, or one whose data is still coming: its time
      // tells when it came down, not when anyone wrote it. Taken for the
      // newer side, it went up over the version another client had written
      // on the server since. The server's version comes down instead. (Its
      // in-sync mark alone does not tell: the engine marks in sync files
      // that hold edits not yet sent, as a folder's move does.)
      const auto uploadUnlessNoDataHere = [&] {
        if (syncmgr::IsPlaceholderWithoutData(Hybrid(), item->GetLocalPath())) {
          syncmgr::Info(kSolve, u": the local file holds none of its data, the server's version comes down: " +
                                    relative);
          settle(FILE_SYNC_SCHEDULE, SCHEDULE_DOWNLOAD);
          return;
        }
        toUpload();
      };
      if (Seconds(localTime) > Seconds(serverTime)) {
        uploadUnlessNoDataHere();
      } else if (Seconds(localTime) < Seconds(serverTime)) {
        settle(FILE_SYNC_SCHEDULE, SCHEDULE_DOWNLOAD);
      } else {
        int64_t serverSize = 0;
        transErr = m_spSockMgr->HVOGetFolderTotalSize(item->GetServerResourceKey(), serverSize);
        if (transErr != 0) {
          m_spSockMgr->GetLastResultCode(transErr, &sub);
          undecided(SyncResultFromTransfer(transErr, sub), transErr, sub);
          return;
        }
        const int64_t localSize =
            static_cast<int64_t>((static_cast<uint64_t>(attributes.size_high) << 32) | attributes.size_low);
        if (serverSize < localSize)
          uploadUnlessNoDataHere();
        else if (serverSize > localSize)
          settle(FILE_SYNC_SCHEDULE, SCHEDULE_DOWNLOAD);
        else
          settle(FILE_SYNC_SUCCESS, SCHEDULE_NO);
      }
      return;
    }
    case CONFLICT_SOLUTION_CANCEL:
      ReportItemResult(item, FILE_SYNC_FAIL, SCHEDULE_CONFLICT, SYNC_RES_CONF_CANCEL, 0, 0, nullptr);
      m_nRunState.store(SYNC_STATE_CLOSE);
      return;
    case CONFLICT_SOLUTION_BACKUP:
      if (_CopyToConflictBackup(item)) {
        syncmgr::Info(kSolve, u"UpdateFileSyncStateAndStatistics sync:[FILE_SYNC_SCHEDULE] job:[SCHEDULE_DOWNLOAD] [" +
                                  item->GetName() + u"]");
        settle(FILE_SYNC_SCHEDULE, SCHEDULE_DOWNLOAD);
      } else {
        WriteLog(LogCategorySync, LogLevelError, u"Failed to create a backup file for  " + relative);
        ReportItemResult(item, FILE_SYNC_FAIL, SCHEDULE_CONFLICT, SYNC_RES_FAIL_MOVE, 0, 0, nullptr);
      }
      return;
    default:
      ReportItemResult(item, FILE_SYNC_FAIL, SCHEDULE_CONFLICT, SYNC_RES_UNKNOWN, 0, 0, nullptr);
      return;
  }
}
