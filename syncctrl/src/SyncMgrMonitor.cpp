// The monitoring pass: the queued jobs of a root worked off one at a time on
// its sync thread (or, while the manager is paused, only recorded), with
// transfers held back while the socket manager has too few free slots.
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "DebugTrace.h"
#include "Downloader.h"
#include "HVOSyncMgr.h"
#include "LogManager.h"
#include "PathUtil.h"
#include "PerformanceLog.h"
#include "SyncLogInfo.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"
#include "SyncMgr_testing.h"
#include "plat/file.h"
#include "plat/kobj.h"
#include "plat/process.h"
#include "plat/wcase.h"

namespace {

constexpr char16_t kPass[] = u"CHVOSyncMgr::DoMonitoringSync";
constexpr int32_t kThrottleFreeSlots = 6;
constexpr uint32_t kThrottleWaitMs = 10;

bool IsTransferSchedule(int32_t s) { return s == SCHEDULE_UPLOAD || s == SCHEDULE_DOWNLOAD; }
bool IsCopyAndDeleteMove(int32_t s) {
  return s == SCHEDULE_MOVE_TO_COPY || s == SCHEDULE_MOVE_TO_COPYDELETE || s == SCHEDULE_MOVE_LOCKED_SOURCE;
}
bool AsksServerTime(int32_t s) {
  return s == SCHEDULE_DOWNLOAD || s == SCHEDULE_DEL_LOCAL || s == SCHEDULE_MOVE_LOCAL ||
         s == SCHEDULE_RENAME_LOCAL || s == SCHEDULE_PENDING_DIR;
}

// The folder of a path: the text before the last separator; the path itself
// when it has at most 3 characters; empty without a separator.
std::u16string ParentOfJobPath(const std::u16string& path) {
  if (path.size() <= 3) return path;
  const size_t at = path.find_last_of(u"\\/");
  if (at == std::u16string::npos) return std::u16string();
  return path.substr(0, at);
}

// The local file's size and last-write time as the tree records them.
bool ReadLocalSizeAndTime(const std::u16string& path, int64_t& size, int64_t& time) {
  plat::FileAttributeData data;
  if (!plat::GetFileAttributesEx(ToShortPathName(path), &data)) return false;
  size = static_cast<int64_t>(data.size());
  time = static_cast<int64_t>(data.last_write_time.value());
  return true;
}

using syncmgr::Decimal;

// The tests' stand-ins for the job's determine step and action.
std::atomic<bool> g_hooked{false};
std::mutex g_hookLock;
syncmgr_testing::DetermineHook g_determine;
syncmgr_testing::ActionHook g_action;

}  // namespace

namespace syncmgr_testing::detail {
void StoreMonitorPipeline(DetermineHook determine, ActionHook action) {
  std::lock_guard<std::mutex> g(g_hookLock);
  g_determine = std::move(determine);
  g_action = std::move(action);
  g_hooked.store(g_determine || g_action);
}
}  // namespace syncmgr_testing::detail

std::shared_lock<std::shared_mutex> CHVOSyncMgr::LockTreeShared() {
  if (!m_pMergeRoot || plat::CurrentThreadId() == m_nSyncThreadId) return {};
  return std::shared_lock<std::shared_mutex>(m_pMergeRoot->TreeLock());
}

void CHVOSyncMgr::MonitorLine(const std::u16string& text) { MonitorLine({std::u16string_view(text)}); }

void CHVOSyncMgr::MonitorLine(std::initializer_list<std::u16string_view> pieces) {
  thread_local std::u16string line;  // "CHVOSyncMgr::" and the pieces
  size_t size = 13;
  for (const std::u16string_view piece : pieces) size += piece.size();
  line.clear();
  line.reserve(size + 2);
  line.append(kPass, 13);
  for (const std::u16string_view piece : pieces) line.append(piece);
  {
    std::lock_guard<std::mutex> g(m_monitorFlowLock);
    if (!m_strMonitorFlow.empty() &&
        CLogManager::GetInstance().WriteFlowLog(LogCategoryMonitor, m_strMonitorFlow, line, LogLevelInfo))
      return;
  }
  WriteLog(LogCategoryMonitor, LogLevelInfo, line);
}

void CHVOSyncMgr::DoMonitoringSync() {
  PerformanceScope scope(kPass);
  const auto closing = [this] { return m_nRunState.load() == SYNC_STATE_CLOSE; };
  DebugTrace(u"Start");
  CLogManager& logs = CLogManager::GetInstance();
  {
    std::u16string flow;
    const bool open = logs.StartFlow(LogCategoryMonitor, flow);
    std::lock_guard<std::mutex> g(m_monitorFlowLock);
    m_strMonitorFlow = open ? flow : std::u16string();
  }
  const auto endFlow = [&] {
    std::u16string flow;
    {
      std::lock_guard<std::mutex> g(m_monitorFlowLock);
      flow.swap(m_strMonitorFlow);
    }
    if (!flow.empty()) logs.EndFlow(LogCategoryMonitor, flow, LogLevelInfo);
  };
  if (!m_pJobQueue) {
    endFlow();
    return;
  }

  // ---- paused: record only ----
  if (!m_bFullSync.load()) {
    MonitorLine(u":=====================>Restart sync ");
    bool hadPending;
    {
      std::lock_guard<std::mutex> g(m_onDemandLock);
      hadPending = !m_onDemandPaths.empty();
    }
    int32_t recorded = 0;
    std::deque<JOB> aside;
    JOB job;
    for (;;) {
      if (closing()) {
        DebugTrace(u"meet a SYNC_STATE_CLOSE");
        break;
      }
      if (!m_pJobQueue->Pop(job)) break;
      MonitorLine(u":Restart Jobqueue pop up data " + job.path + u",action " + Decimal(job.kind));
      if (job.kind == kChangeModified && IsUnchangedOnAllSides(job.path)) continue;
      if (job.kind == kChangeRenamed || job.kind == kChangeMoved) {
        aside.push_back(job);
        continue;
      }
      bool removed = false;
      {
        std::lock_guard<std::mutex> g(m_onDemandLock);
        if (job.kind == kChangeDeleted) removed = m_onDemandPaths.erase(job.path) != 0;
        if (!removed) m_onDemandPaths.emplace(job.path, job.folder);
      }
      if (removed) continue;
      ++recorded;
      BookFailurePath(job.path);
    }
    // Put back without the job event: a paused manager does not spin on them.
    if (!closing())
      for (const JOB& j : aside) m_pJobQueue->Push(j);
    if (hadPending || recorded) SendSyncState(8, 0);
    MonitorLine(u":=====================>Restart sync end");
    endFlow();
    return;
  }

  // ---- running ----
  {
    int32_t state = m_nRunState.load();
    while (state != SYNC_STATE_CLOSE && !m_nRunState.compare_exchange_weak(state, 2)) {
    }
  }
  SyncStateChanged();
  SendSyncState(6, 0);
  WorkOffPendingPaths();
  // What the server did not answer before, once it answers again.
  const bool retryOwed = m_bUnansweredReady != 0 || UnansweredRetryReady();
  m_bUnansweredReady = 0;
  if (retryOwed && !closing()) RetryUnansweredPaths();

  MonitorLine({u":=====================> Start DoMonitoringSync"});
  bool queryTime = false;
  const plat::KHandle runOrStop[] = {m_hRunEvent, m_hStopEvent};
  while (m_pJobQueue->GetSize() != 0) {
    if (closing()) {
      DebugTrace(u"meet a SYNC_STATE_CLOSE");
      break;
    }
    ProcessFinishedUploads();
    JOB job;
    if (!m_pJobQueue->Pop(job)) break;
    MonitorLine({u":Jobqueue pop up data ", job.path, u",action ", Decimal(job.kind)});
    m_identityMove = {};
    // A folder reloaded from both sides (after a move of it that left its
    // contents to the reload, after a revert, for a shared root) has what
    // its determine schedules below it filed with the merge dispatcher, as
    // the merge step's determine has: when the folder itself stays in sync,
    // nothing of the pass below reaches those items, and they are carried
    // the merge step's way (transfers first, deletions last and through the
    // delete question). What the pass carries itself is dropped again.
    const bool carry = job.kind == kChangeReload && !m_mergeDispatcher.IsEnabled();
    if (carry) m_mergeDispatcher.SetEnabled(true);
    struct CarryEnd {
      CMergeJobDispatcher* dispatcher;
      ~CarryEnd() {
        if (!dispatcher) return;
        std::u16string left;
        while (dispatcher->PopJob(left)) {
        }
        dispatcher->SetEnabled(false);
      }
    } carryEnd{carry ? &m_mergeDispatcher : nullptr};
    CMergeBase* item = DetermineJob(job);
    // An upload the determine turned into another item's move or rename
    // (found through the placeholder identity) is that item's job now: no
    // merge pass runs in this stage, and the old path's own event, when it
    // comes, may find the name taken by another file.
    if (item && item->GetSchedule() == SCHEDULE_NO)
      if (CMergeBase* source = IdentityMoveSourceOf(item)) {
        MonitorLine(u":Upload of " + job.path + u" is the move of " + source->GetRelativePath());
        item = source;
      }
    bool waitRun = true;
    // The watcher tells a folder's rename without its folder flag when
    // neither path holds the folder any more (moved on, or deleted, before
    // the record was read): the tree's item at the old path is a folder all
    // the same. Taken out as a file's, it went with the rows of everything
    // below it, and the delete or move owed for it with them: the server's
    // copies, then without rows, came back as new. It is read again as a
    // move the tree could not take.
    CMergeBase* renamedFile = nullptr;
    const bool fileRename = !item && job.folder == 0 && job.kind == kChangeRenamed && job.new_path != job.path;
    if (fileRename) renamedFile = GetMergeItemByPath(job.path);
    const bool folderItem = renamedFile && renamedFile->IsDir();
    if (!item) {
      if (fileRename && !folderItem) {
        MonitorLine(u":Schedule Of file " + job.path + u" is rename ");
        if (CMergeBase* old = renamedFile) {
          if (m_pSyncLogInfo) m_pSyncLogInfo->DelSyncInfo(old->GetLocalPath().c_str(), old->IsDir() ? 1 : 0);
          DeleteSyncItem(old);
        }
        SyncPathAndLog(ParentOfJobPath(job.path));
      } else if (!job.server && (job.kind == kChangeMoved || job.kind == kChangeRenamed) &&
                 !job.new_path.empty() && !plat::EqualsNoCase(job.new_path, job.path) && !closing()) {
        // A local move, or a folder's rename, the tree could not take (the
        // item's earlier move still waiting, its source gone meanwhile):
        // what now stands at the new path is read from the disk, as the
        // watcher would have told it, or it reached the server never.
        RetellMovedItem(job.new_path);
      }
    } else if (item->GetSchedule() == SCHEDULE_NO) {
      MonitorLine({u":Schedule Of Item ", job.path, u" is Nothing "});
      RefreshItemIcon(item, 0, nullptr);
      if (carry && item->IsDir() && m_mergeDispatcher.GetJobCount() > 0) {
        MonitorLine(u":carry what the reload scheduled below " + job.path + u", jobs " +
                    Decimal(m_mergeDispatcher.GetJobCount()));
        _SelectiveSync();
      } else if (!carry && job.pass_through && item->IsDir()) {
        // A folder read again through the job (an addition walked through)
        // that is in sync itself may have found work below it (the changes
        // inside a folder renamed or moved, read at its new path): no merge
        // pass runs in this stage, so the work runs here.
        const MERGE_STATISTICS& below = static_cast<CMergeDir*>(item)->GetStatistics();
        if (below.tfj > 0 || below.tdj > 0) {
          MonitorLine(u":Jobs below " + job.path + u" begain to _DoingSync");
          const SYNC_RES result = RunJobAction(item, SCHEDULE_NO, true);
          MonitorLine(u":--<RESULT>-- [res: " + std::u16string(SyncResultName(result)) + u"] <" + job.path + u">");
        }
      }
    } else {
      const int32_t schedule = item->GetSchedule();
      MonitorLine({u":PopUp data detemin result ", Decimal(schedule)});
      const bool transfer = IsTransferSchedule(schedule);
      if (transfer) {
        if (job.priority) {
          m_bMonitorThrottle = 1;
        } else if (m_spSockMgr && m_spSockMgr->GetFreeTransferSlots() < kThrottleFreeSlots) {
          // Held back, never dropped: it goes first again once a slot frees
          // (or after the Part's 10 ms).
          m_pJobQueue->PushFront(job);
          const int32_t busy = std::max(0, m_spSockMgr->SlotCapacity() - kThrottleFreeSlots);
          m_spSockMgr->Pool().WaitUntilBelowFor(static_cast<uint64_t>(busy), kThrottleWaitMs);
          continue;
        }
      }
      const std::u16string itemPath = item->GetRelativePath();
      if (m_bMonitorThrottle && !(job.priority && transfer)) {
        _WaitForTransFileFinished();
        m_bMonitorThrottle = 0;
      }
      if (!transfer) {
        if (job.priority)
          CDownloader::Instance().WaitForPriorityDownloads();
        else
          _WaitForTransFileFinished();
      }
      if (!IsStillTheItemAt(item, itemPath)) {
        // An upload of it that ended meanwhile took it out of the tree: the
        // job is decided again from what stands there now.
        MonitorLine(u":" + itemPath + u" left the tree while the transfers ended, decided again");
        m_pJobQueue->PushFront(job);
        continue;
      }
      bool run = true;
      if (IsCopyAndDeleteMove(schedule)) {
        MonitorLine(u":schedule move transfer to copy and delete start");
        const SYNC_RES moved = item->IsDir() ? SyncMoveLimitationDir(static_cast<CMergeDir*>(item), 3)
                                             : SyncMoveLimitationFile(static_cast<CMergeFile*>(item), 3);
        if (moved != SYNC_RES_SUCCESS) {
          MonitorLine(u":schedule move transfer to copy and delete failed " + job.path);
          run = false;
          waitRun = false;
        }
      }
      if (run) {
        if (AsksServerTime(schedule)) queryTime = true;
        MonitorLine({u":begain to _DoingSync"});
        const SYNC_RES result = RunJobAction(item, schedule, job.pass_through != 0);
        MonitorLine({u":--<RESULT>-- [res: ", SyncResultName(result), u"] <", job.path, u">"});
      }
    }
    if (waitRun && m_hRunEvent &&
        plat::WaitForObjects(runOrStop, false, plat::kInfinite) == plat::kWaitObject0 + 1) {
      // A stop while suspended: passed on to the monitoring loop's wait.
      plat::SetEventObject(m_hStopEvent);
      break;
    }
  }

  if (queryTime && !closing() && m_spSockMgr) {
    int64_t serverTime = 0;
    const int32_t error = m_spSockMgr->RequestGetServerTime(serverTime);
    if (error != 0) {
      int32_t sub = 0;
      m_spSockMgr->GetLastResultCode(error, &sub);
      DebugTrace(u"Failed to query [TransErr: %d] [subErr: %d]", error, sub);
    }
  }
  _SendMigrateStateMsg();
  _OnTransfersIdle();
  MonitorLine({u":=====================>End DoMonitoringSync"});
  endFlow();
}

void CHVOSyncMgr::RetellMovedItem(const std::u16string& relative) {
  const std::u16string local = std::u16string(m_szLocalRootPath) + relative;
  const uint32_t attributes = plat::GetFileAttributes(ToShortPathName(local));
  if (attributes == plat::kInvalidFileAttributes) return;  // gone again: its own change is told
  const bool isFolder = (attributes & plat::fattr::kDirectory) != 0;
  CMergeBase* item = GetMergeItemByPath(relative);
  JOB job;
  job.path = relative;
  job.server = 0;
  job.folder = isFolder ? 1 : 0;
  if (!item || !item->ExistsIn(CMergeBase::kSourceLocal) || item->IsDir() != isFolder) {
    job.kind = kChangeAdded;
  } else if (isFolder) {
    RetellChangesBelowMovedFolder(static_cast<CMergeDir*>(item), relative, local);
    return;
  } else if (LocalFileChangedUnseen(static_cast<CMergeFile*>(item), local)) {
    job.kind = kChangeModified;
  } else {
    return;
  }
  MonitorLine(u":a move the tree could not take, its new path read again " + relative);
  AddChangeInfo(&job);
}

bool CHVOSyncMgr::IsUnchangedOnAllSides(const std::u16string& path) {
  CMergeBase* item = GetMergeItemByPath(path);
  if (!item || !item->ExistsIn(CMergeBase::kSourceLog) || !item->ExistsIn(CMergeBase::kSourceLocal) ||
      !item->ExistsIn(CMergeBase::kSourceServer))
    return false;
  if (item->IsDir()) return true;
  // A file edited while paused is recorded: the tree's local size and time
  // would let the rerun after the resume take it for synced.
  const std::u16string local = std::u16string(m_szLocalRootPath) + path;
  int64_t size = 0, time = 0;
  if (!ReadLocalSizeAndTime(local, size, time)) return false;
  const auto* file = static_cast<CMergeFile*>(item);
  return file->GetSize(CMergeBase::kSourceLocal) == size && file->GetSourceStamp(CMergeBase::kSourceLocal) == time;
}

void CHVOSyncMgr::WorkOffPendingPaths() {
  // Worked on a copy, so that the host's ready count reads the set meanwhile;
  // paths added during the work stay for the next pass.
  PendingPathSet work;
  {
    std::lock_guard<std::mutex> g(m_onDemandLock);
    if (m_onDemandPaths.empty()) return;
    work = m_onDemandPaths;
  }
  const PendingPathSet before = work;
  SyncPendingPaths(work);
  std::lock_guard<std::mutex> g(m_onDemandLock);
  for (const auto& [path, value] : before)
    if (work.find(path) == work.end()) m_onDemandPaths.erase(path);
}

CMergeBase* CHVOSyncMgr::DetermineJob(JOB& job) {
  if (g_hooked.load(std::memory_order_acquire)) {
    syncmgr_testing::DetermineHook hook;
    {
      std::lock_guard<std::mutex> g(g_hookLock);
      hook = g_determine;
    }
    if (hook) return hook(this, job);
  }
  return _DetermineSyncing(job);
}

SYNC_RES CHVOSyncMgr::RunJobAction(CMergeBase* item, int32_t schedule, bool recurse) {
  if (g_hooked.load(std::memory_order_acquire)) {
    syncmgr_testing::ActionHook hook;
    {
      std::lock_guard<std::mutex> g(g_hookLock);
      hook = g_action;
    }
    if (hook) return hook(this, item, recurse);
  }
  return schedule == SCHEDULE_PENDING_DIR ? DoingSyncForPendingDir(item) : _DoingSync(item, recurse);
}
