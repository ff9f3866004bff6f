// The sync run of one root: the thread's body (watcher, tree build,
// determine, merge, then the monitoring loop until the manager closes), the
// merge loop over the job dispatcher, and the phase and missing-folder
// notices.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "DebugTrace.h"
#include "ExplorerRefresher.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "LocalFileHelpers.h"
#include "LogManager.h"
#include "MsgReceiver.h"
#include "PathUtil.h"
#include "ServerRecordLogger.h"
#include "SpecialFolders.h"
#include "SyncLogInfo.h"
#include "SyncMgrLog.h"
#include "UserValues.h"
#include "VeskLogger.h"
#include "plat/file.h"
#include "plat/kobj.h"
#include "plat/thread.h"
#include "plat/time.h"
#include "plat/utf.h"

namespace {

constexpr char16_t kRun[] = u"CHVOSyncMgr::_RunSync";
constexpr char16_t kProc[] = u"CHVOSyncMgr::_HVOSyncProc";
constexpr int32_t kActionBuildTree = 11;
constexpr int32_t kResultBuildFailed = 22;
constexpr int32_t kResultInaccessibleItems = 28;
constexpr int32_t kNotifyCodeMergePhase = 7;
constexpr int32_t kNotifyCodeMissingFolders = 10;
constexpr char16_t kSharedFolderName[] = u". Shared_folder";

enum SyncType : int32_t { kSyncTypeFull = 1, kSyncTypeSelective = 2, kSyncTypeFallback = 3 };

void SendEvent(const char* name, VeskAttributes attributes) {
  CVeskLogger::GetInstance().SendInfoWithAttributes(name, std::move(attributes));
}

std::string Decimal(const char* format, ...) {
  char buffer[64];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  return buffer;
}

uint32_t Since(uint32_t tick) { return plat::TickCount() - tick; }

void Record(const std::u16string& text) { ServerRecordLogger::Instance().AppendFileCount(text); }

// What _RunSync leaves behind on every way out, an exception included:
// the refresher stopped, the list of missing folders freed.
struct RunLeave {
  std::unique_ptr<ExplorerRefresher> refresher;
  std::vector<std::u16string> missingFolders;
  ~RunLeave() {
    missingFolders.clear();
    if (refresher) refresher->Stop();
  }
};

}  // namespace

uint32_t CHVOSyncMgr::_HVOSyncProc(CHVOSyncMgr* mgr) {
  if (!mgr) return 1;
  plat::SystemTime now{};
  plat::GetLocalTimeNow(&now);
  const bool timeKnown = now.year != 0;
  const int h = timeKnown ? now.hour : -1;
  const int m = timeKnown ? now.minute : -1;
  const int s = timeKnown ? now.second : -1;
  // The kernel keeps 15 bytes of a thread name: the log line has the whole text.
  const std::u16string name = syncmgr::Format(u"RunSync_%02d:%02d:%02d", h, m, s);
  plat::SetCurrentThreadName(Decimal("RunSync_%02d%02d%02d", h, m, s));
  DebugTrace(u"Thread Procedure Start");
  syncmgr::Info(kProc, u": Thread _RunSync procedure start|" + name);
  int result = 1;
  try {
    result = mgr->_RunSync();
  } catch (...) {
    syncmgr::Error(kProc, u": the sync run ended through an exception");
    result = 1;
  }
  if (result != 0 && result != 6) {
    syncmgr::Warn(kProc, syncmgr::Format(u": Failed to run sync procedure. |errcode:%d", result));
    return 1;
  }
  DebugTrace(u"Thread Procedure End");
  syncmgr::Info(kProc, u": Thread _RunSync procedure end");
  return 0;
}

int CHVOSyncMgr::_RunSync() {
  using namespace syncmgr;
  // The run state moves on only while the manager is not closing.
  const auto setRunState = [this](int32_t value) {
    int32_t state = m_nRunState.load();
    while (state != SYNC_STATE_CLOSE && !m_nRunState.compare_exchange_weak(state, value)) {
    }
  };
  const auto closing = [this] { return m_nRunState.load() == SYNC_STATE_CLOSE; };
  const std::u16string root = GetSyncRootPath();

  // 1-2.
  const uint32_t runStart = plat::TickCount();
  DebugTrace(u"Start [SyncID is %lld]", static_cast<long long>(m_nSyncID));
  Info(kRun, u": Start _RunSync procedure");
  m_bInit = 1;
  m_bFullBuildDone = 0;
  m_bRerunDone = 0;
  m_ftUpdateListTime = 0;
  m_bTreeBuilt = 0;
  ReadFileListFlag();
  setRunState(1);
  SyncStateChanged();
  m_bInit = 0;

  // 3.
  Info(kRun, u": Move and delete file when reset sync");
  ApplyChangedSyncConfig();

  // 4-5.
  m_dirWatcher.Init(m_vecWatchFolders.empty() ? std::vector<std::u16string>{root} : m_vecWatchFolders, this);
  m_bWatcherStarted = m_dirWatcher.Start();
  Info(kRun, Format(u": Start dir watcher|return=%d", m_bWatcherStarted));
  if (m_spSpecialFolderCtrl) m_spSpecialFolderCtrl->SetRootPath(root);
  if (!m_bWatcherStarted) {
    DebugTrace(u"Failed to create watcher thread");
    CVeskLogger::GetInstance().SendError(u"Failed to create watcher thread", false);
    m_ePhase = SYNC_PHASE_FAILED;
    SyncStateChanged();
    ReportSyncResult(u"", 1, kActionBuildTree, kResultBuildFailed, 0, 0, nullptr);
    SendEvent("OLBRIXDRIVESTATISTICS-BuildTree", {{"HRWDSyncResult", "1"}, {"HRWDSyncType", "0"}});
    return 1;
  }

  // 6.
  if (auto* started = static_cast<stSYNC_STATE*>(NewReceiverRecord(sizeof(stSYNC_STATE)))) {
    *started = stSYNC_STATE{m_nSyncID, 1, 1, 0, 0};
    if (!PostToReceiver(kMsgSyncState, reinterpret_cast<uintptr_t>(started), 0)) FreeReceiverRecord(started);
  }

  // 7.
  RunLeave leave;
  leave.refresher = std::make_unique<ExplorerRefresher>(root);

  // 8.
  const std::clock_t buildClock = std::clock();
  const uint32_t buildTick = plat::TickCount();
  ServerRecordLogger::Instance().StartFileCount();
  // The moves the server had not answered before this start are owed
  // again: the build knows their items at their new places.
  TakeBackOwedMoves();
  Info(kRun, u": Build tree begin");
  std::u16string flow;
  CLogManager& logs = CLogManager::GetInstance();
  const bool flowOpen = logs.StartFlow(LogCategoryBuildTree, flow);
  if (flowOpen) logs.WriteFlowLog(LogCategoryBuildTree, flow, std::u16string(kRun) + u": Build tree begin", LogLevelInfo);

  // 9-10. The account is recorded before the build: when the file tables are
  // cleared, the fetch time goes with them, so that every start builds in
  // full until a merge has completed and stored a new time.
  const bool upgrade = GetUpgradHybridSyncFrist() != 0;
  const bool accountChanged = IsAccountChanged();
  m_bAccountChanged = accountChanged ? 1 : 0;
  const bool resetTables = accountChanged || IsUnregisterHybirding();
  SetChangeAccountFlag();
  SetUnregisterHybirding(0);
  if (resetTables && m_pSyncLogInfo) {
    Info(kRun, u": Clear file info table");
    m_pSyncLogInfo->ClearFileInfoTable();
    ResetUpdateBaseTime();
  }

  // 11.
  if (upgrade) {
    Info(kRun, u": Set all folder local icon when upgrade");
    PinTopLevelItems(root);
    ClearUpgradHybridSyncFrist();
  }

  // 12.
  const bool full = m_bFirstSync || upgrade || resetTables || GetFirstCheckNTFSDisk() != 0;
  int buildResult = 0;
  int32_t syncType = kSyncTypeFull;
  bool fullBuild = full;
  if (full) {
    Record(u"The time is full sync\r\n");
    buildResult = _BuildSyncDataByFullEstimation();
    Info(kRun, Format(u": _BuildSyncDataByFullEstimation|return:%d", buildResult));
  } else {
    Record(u"The time is selected sync\r\n");
    buildResult = _BuildSyncDataBySelectiveEstimation();
    syncType = kSyncTypeSelective;
    Info(kRun, Format(u": _BuildSyncDataBySelectiveEstimation|return:%d", buildResult));
    if (buildResult != BUILD_OK && buildResult != BUILD_CLOSING && m_pMergeRoot) {
      Record(u"selected sync is failed, start full sync\r\n");
      Warn(kRun, Format(u": Build data tree by select sync fail|error:%d", buildResult));
      {
        std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
        m_pMergeRoot->ClearChildren();
      }
      Info(kRun, u": Build data tree by select sync fail try to full sync begin");
      buildResult = _BuildSyncDataByFullEstimation();
      syncType = kSyncTypeFallback;
      fullBuild = true;
      Info(kRun, Format(u": Build data tree by select sync fail try to full sync end|return:%d", buildResult));
    }
  }

  // A first build whose listing the server did not answer (a cut, a failure
  // of its own while it answers the ask of its time) is made again, in full,
  // once the server answers: ended, the run synced nothing more until the
  // next start. One that failed for another reason ends the run.
  while (buildResult == BUILD_LISTING_FAILED && !closing()) {
    const bool serversOwn = ListingFailedByTheServer();
    bool away = false;
    if (!WaitUntilTheServerAnswers(&away) || (!away && serversOwn && !WaitOnePaceOfTries())) {
      buildResult = BUILD_CLOSING;
      break;
    }
    if (!away && !serversOwn) break;
    Warn(kRun, u": Build data tree again, the server answers");
    {
      std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
      m_pMergeRoot->ClearChildren();
    }
    buildResult = _BuildSyncDataByFullEstimation();
    syncType = kSyncTypeFallback;
    fullBuild = true;
  }

  // 13-14.
  const double buildSeconds = static_cast<double>(std::clock() - buildClock) / CLOCKS_PER_SEC;
  Record(Format(u"[%s]The cost time of Building sync tree:%lf senconds", m_strFileListLabel.c_str(), buildSeconds));
  ServerRecordLogger::Instance().FlushFileCount(true);
  if (flowOpen) {
    logs.WriteFlowLog(LogCategoryBuildTree, flow, std::u16string(kRun) + u": Build tree end", LogLevelInfo);
    logs.EndFlow(LogCategoryBuildTree, flow, LogLevelInfo);
  }
  Info(kRun, u": Build tree end");
  m_bTreeBuilt = 1;
  Info(kRun, Format(u"bulid tree cost time:%lu ms", static_cast<unsigned long>(Since(runStart))));

  // 15.
  SendSyncState(2, buildResult);
  {
    const unsigned long seconds = Since(buildTick) / 1000;
    const MERGE_STATISTICS stats = m_pMergeRoot ? m_pMergeRoot->GetStatistics() : MERGE_STATISTICS{};
    const unsigned count = static_cast<unsigned>(stats.tf + stats.td);
    VeskAttributes attributes{{"HRWDBuildTreeTime", Decimal("%lu", seconds)},
                              {"HRWDFolderNum", Decimal("%u", count)},
                              {"HRWDSyncResult", Decimal("%d", buildResult)},
                              {"HRWDSyncType", Decimal("%d", syncType)}};
    if (count != 0) attributes["HRWDBuildTreeAverageTime"] = Decimal("%f", static_cast<double>(seconds) / count);
    SendEvent("OLBRIXDRIVESTATISTICS-BuildTree", std::move(attributes));
  }

  // 16-17.
  if (buildResult != BUILD_OK && buildResult != BUILD_CLOSING) {
    m_ePhase = SYNC_PHASE_FAILED;
    SyncStateChanged();
    _SendMigrateStateMsg();
    ReportSyncResult(u"", 1, kActionBuildTree,
                     buildResult == BUILD_LOCAL_BELOW_ROOT ? kResultInaccessibleItems : kResultBuildFailed, 0, 0,
                     nullptr);
    return buildResult;
  }
  if (closing()) {
    SyncStateChanged();
    return 0;
  }

  // 18.
  bool missing = false;
  if (m_spSpecialFolderChecker) {
    m_spSpecialFolderChecker->SetRootPath(root);
    m_spSpecialFolderChecker->SetDatabase(m_pSyncLogInfo);
    missing = m_spSpecialFolderChecker->CheckRemovedConfigFolders(leave.missingFolders);
  }
  if (missing) {
    ReportMissingSyncFolders(leave.missingFolders);
    if (m_bSuspended.load()) ResumeSync();
    const std::u16string shared = root + u"\\" + kSharedFolderName;
    if (plat::PathFileExists(ToShortPathName(shared)) && IsFolderEmptyExceptDesktopIni(shared)) {
      if (m_spSpecialFolderCtrl) m_spSpecialFolderCtrl->ReleaseHandle(shared);
      RecycleItem(shared);
    }
  }

  // 19.
  Info(kRun, Format(u"Before determine, total cost time:%lu ms", static_cast<unsigned long>(Since(runStart))));
  m_bRerun = 0;
  m_bInit = 1;

  for (;;) {
    // 20.
    if (closing()) {
      SyncStateChanged();
      return 0;
    }
    SyncStateChanged();
    ServerRecordLogger::Instance().Finish();
    m_ePhase = SYNC_PHASE_DETERMINE;
    const uint32_t determineTick = plat::TickCount();
    const auto batch = std::make_shared<AddSuccessSyncLogTransaction>(m_pSyncLogInfo);
    m_spDetermineTxn.store(batch);
    DetermineSyncStateOfSubItems(m_pMergeRoot.get(), 1);
    batch->Finish();
    m_spDetermineTxn.store(nullptr);
    m_bAccountChanged = 0;
    const uint32_t determineMs = Since(determineTick);
    Info(kRun, Format(u"Determine cost time :%lu ms", static_cast<unsigned long>(determineMs)));
    SendEvent("OLBRIXDRIVESTATISTICS-Determine", {{"HRWDDetermineTime", Decimal("%lu", determineMs / 1000ul)}});
    DebugTrace(u"[vvv]DetermineSyncStateOfSubItems cost time <%u>", determineMs);

    ReportMergePhase();
    ServerRecordLogger::Instance().WriteRecord(u"Determine", true);
    Info(kRun, u"Start Merge Sync");
    if (closing()) return 0;

    const uint32_t mergeTick = plat::TickCount();
    SendSyncState(4, 0);
    m_ePhase = SYNC_PHASE_MERGE;
    if (m_bFirstSync) {
      const MERGE_STATISTICS& stats = m_pMergeRoot->GetStatistics();
      m_nFirstSyncFileJobs = stats.tfj;
      m_nFirstSyncDirJobs = stats.tdj;
      SolveConflictsOfSubItems(m_pMergeRoot.get());
      if (closing()) return 0;
    }
    DoMergeSync();
    // A merge cut short by the stop is not a completed merge: nothing of
    // it is stored as done (the flags, the fetch time), so the next start
    // looks again.
    if (closing()) return 0;
    m_ePhase = SYNC_PHASE_MERGED;
    Info(kRun, u"End Merge Sync");
    ClearFirstCheckNTFSDisk();
    ClearUpgradHybridSyncFrist();
    SendSyncState(5, 0);
    SetFullSyncSharedFolder(0);
    const uint32_t mergeMs = Since(mergeTick);
    Info(kRun, Format(u"Merge cost time :%lu ms", static_cast<unsigned long>(mergeMs)));
    SendEvent("OLBRIXDRIVESTATISTICS-MergeSync", {{"HRWDMergeSyncTime", Decimal("%lu", mergeMs / 1000ul)}});
    Info(kRun, Format(u"END,sync total cost time:%lu ms", static_cast<unsigned long>(Since(runStart))));

    if (!m_bFullSync.load()) SendSyncState(8, 0);
    SyncStateChanged();
    m_mergeDispatcher.SetEnabled(false);
    _UpdateServerFetchDataTimeOnDB();
    if (!fullBuild) RefreshSharedFolderInfo();
    m_bMonitoring = 1;
    setRunState(0);

    // 21. The monitoring loop.
    bool finishedSent = false;
    bool rerun = false;
    bool rebuild = false;
    const plat::KHandle events[] = {m_hJobEvent, m_hUploadDoneEvent, m_hStopEvent};
    for (;;) {
      if (closing()) break;
      // A paused manager leaves its renames queued (the pass put them
      // back): they wait for the resume, which sets the event.
      if (m_pJobQueue && m_pJobQueue->GetSize() != 0 && m_bFullSync.load()) {
        plat::SetEventObject(m_hJobEvent);
      } else if (!finishedSent) {
        _SendMigrateStateMsg();
        leave.refresher->Signal();
        CVeskLogger::GetInstance().SendText(u"sync finish", kVeskInfo, 0);
        finishedSent = true;
      }
      // Without a limit unless a request the server did not answer is owed.
      const uint32_t r = plat::WaitForObjects(events, false, UnansweredRetryWaitMs());
      ++m_nMonitorWakeups;
      if (r == plat::kWaitObject0) {
        if (closing()) break;
        DoMonitoringSync();
      } else if (r == plat::kWaitTimeout) {
        if (closing()) break;
        // A pass only once the server answers: none while it is still away.
        if (UnansweredRetryReady()) {
          m_bUnansweredReady = 1;
          DoMonitoringSync();
        }
      } else if (r == plat::kWaitObject0 + 1) {
        if (closing()) break;
        ProcessFinishedUploads();
      } else {
        m_nRunState.store(SYNC_STATE_CLOSE);
        break;
      }
      leave.refresher->Signal();
      if (closing()) break;
      if (m_bRebuildRequested.exchange(0)) {
        rebuild = true;
        break;
      }
      if (m_bRerun.load()) {
        m_bRerunDone = 1;
        m_bRerun = 0;
        m_bInit = 1;
        rerun = true;
        break;
      }
    }
    if (rerun) continue;
    if (rebuild && !closing()) {
      // The one road for missed changes: the tree is built again from the
      // log, the disk and the server's update list, so that what the
      // rebuild finds gone passes the merge's delete question.
      m_bMonitoring = 0;
      m_bTreeBuilt = 0;
      {
        std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
        m_pMergeRoot->ClearChildren();
      }
      Info(kRun, u": Rebuild the tree for changes that may have gone unseen");
      m_bFullBuildDone = 0;
      m_ftUpdateListTime = 0;
      // A rebuild whose listing failed while the server did not answer (a
      // cut, the broker back before the drive service, a failure of the
      // server's own) is made again once the server answers: ended, the run
      // would sync nothing more until a restart. One that fails again while
      // the server answers, for another reason than a failure of its own,
      // ends the run.
      bool retried = false;
      for (;;) {
        buildResult = _BuildSyncDataBySelectiveEstimation();
        fullBuild = false;
        if (buildResult != BUILD_OK && buildResult != BUILD_CLOSING) {
          Warn(kRun, Format(u": Rebuild by select sync fail|error:%d", buildResult));
          {
            std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
            m_pMergeRoot->ClearChildren();
          }
          buildResult = _BuildSyncDataByFullEstimation();
          fullBuild = true;
        }
        if (buildResult != BUILD_LISTING_FAILED || closing()) break;
        // The server answers the ask of its time while its listings fail
        // (a 5xx of the listing service alone): still away for the build.
        const bool serversOwn = ListingFailedByTheServer();
        bool away = false;
        if (!WaitUntilTheServerAnswers(&away)) {
          buildResult = BUILD_CLOSING;
          break;
        }
        if (!away && retried && !serversOwn) break;
        if (!away && retried && !WaitOnePaceOfTries()) {
          buildResult = BUILD_CLOSING;
          break;
        }
        retried = true;
        Warn(kRun, u": Rebuild again, the server answers");
        {
          std::unique_lock<std::shared_mutex> tree(m_pMergeRoot->TreeLock());
          m_pMergeRoot->ClearChildren();
        }
      }
      if (buildResult == BUILD_CLOSING) {
        m_bTreeBuilt = 0;
        SyncStateChanged();
        return 0;
      }
      if (buildResult != BUILD_OK && buildResult != BUILD_CLOSING) {
        // A tree without its server side must not be merged: the run ends
        // as a failed build does.
        m_ePhase = SYNC_PHASE_FAILED;
        SyncStateChanged();
        _SendMigrateStateMsg();
        ReportSyncResult(u"", 1, kActionBuildTree,
                         buildResult == BUILD_LOCAL_BELOW_ROOT ? kResultInaccessibleItems : kResultBuildFailed, 0, 0,
                         nullptr);
        return buildResult;
      }
      m_bTreeBuilt = 1;
      m_mergeDispatcher.SetEnabled(true);
      m_bInit = 1;
      continue;
    }
    // Every way out of the loop leaves the tree unbuilt and the monitoring off.
    m_bTreeBuilt = 0;
    SyncStateChanged();
    m_bMonitoring = 0;
    return 0;
  }
}

int CHVOSyncMgr::_SelectiveSync() {
  DebugTrace(u"+-------------------------------------------+");
  DebugTrace(u"|                 START                     |");
  DebugTrace(u"+-------------------------------------------+");
  const auto closing = [this] { return m_nRunState.load() == SYNC_STATE_CLOSE; };
  if (closing()) return 1;

  const int32_t pending = m_mergeDispatcher.GetJobCount();
  if (pending >= 1) m_nMergeBatch = pending <= 100 ? 1 : pending <= 1000 ? 10 : 100;
  const int32_t batch = m_nMergeBatch;
  CSyncLogInfo* db = m_pSyncLogInfo;
  const auto begin = [&] {
    if (batch > 1 && db) db->BeginSyncTransaction();
  };
  const auto commit = [&] {
    if (batch > 1 && db) db->EndSyncTransaction();
  };
  begin();
  m_nMergeBatchCount = 0;
  const plat::KHandle runOrStop[] = {m_hRunEvent, m_hStopEvent};

  std::u16string path;
  while (m_mergeDispatcher.GetJobCount() > 0 && !closing()) {
    ProcessFinishedUploads();
    if (!m_mergeDispatcher.PopJob(path)) {
      DebugTrace(u"-<< no more sync job in the dispatcher>>-");
      break;
    }
    if (!m_bFullSync.load()) {
      std::lock_guard<std::mutex> g(m_onDemandLock);
      m_onDemandPaths.emplace(path, 0);
      continue;
    }
    if (CMergeBase* item = GetMergeItemByPath(path)) {
      FilterMoveConvertDeleteEvent(item);
      const SCHEDULE schedule = item->GetSchedule();
      if (schedule != SCHEDULE_UPLOAD && schedule != SCHEDULE_DOWNLOAD) {
        _WaitForTransFileFinished();
        if (!IsStillTheItemAt(item, path)) continue;  // an upload that ended took it out of the tree
      }
      if (IsJobToSkip(item)) continue;
      if (IsMoveLimited(schedule, item)) {
        if (item->IsDir()) {
          commit();
          SyncMoveLimitationDir(static_cast<CMergeDir*>(item), 3);
          begin();
        } else {
          SyncMoveLimitationFile(static_cast<CMergeFile*>(item), 3);
        }
        _WaitForTransFileFinished();
      } else if (item->IsDir()) {
        const bool moveOrRename = schedule >= SCHEDULE_MOVE_SERVER && schedule <= SCHEDULE_RENAME_LOCAL;
        if (moveOrRename) commit();
        SyncDir(static_cast<CMergeDir*>(item), 3);
        if (moveOrRename) begin();
      } else {
        SyncFile(static_cast<CMergeFile*>(item), 3);
      }
    }
    if (batch != 1) {
      ++m_nMergeBatchCount;
      if (batch > 1 && m_nMergeBatchCount % batch == 0) {
        commit();
        begin();
      }
    }
    // A suspended manager holds here; the stop ends the hold (and is
    // passed on to the monitoring loop's wait). The suspend flag is set
    // before the run event is reset, so a manager that is not suspended
    // needs no wait.
    if (m_bSuspended.load() && plat::WaitForObjects(runOrStop, false, plat::kInfinite) == plat::kWaitObject0 + 1)
      plat::SetEventObject(m_hStopEvent);
  }
  commit();
  _WaitForTransFileFinished();
  if (!m_bFullSync.load()) {
    std::lock_guard<std::mutex> g(m_onDemandLock);
    DebugTrace(u"** The Total Count Of Items Need To be Synced for On-Demand : %d **",
               static_cast<int>(m_onDemandPaths.size()));
  }
  plat::GetLocalTimeNow(&m_tmMergeEnd);
  DebugTrace(u"+-------------------------------------------+");
  DebugTrace(u"|                  END                      |");
  DebugTrace(u"+-------------------------------------------+");
  return 1;
}

void CHVOSyncMgr::RequestRebuild() {
  m_bRebuildRequested = 1;
  if (m_hJobEvent) plat::SetEventObject(m_hJobEvent);
}

void CHVOSyncMgr::ReportMergePhase() {
  if (m_pCtrl) m_pCtrl->SendCallbackMsg(kNotifyCodeMergePhase, SYNC_PHASE_MERGE);
}

void CHVOSyncMgr::ReportMissingSyncFolders(const std::vector<std::u16string>& paths) {
  if (m_pCtrl) m_pCtrl->SendCallbackMsg(kNotifyCodeMissingFolders, &paths);
}
