// The sync manager's construction, initialisation, suspend and resume, the
// stop sequence and destruction.
#include <algorithm>
#include <condition_variable>
#include <cwchar>
#include <mutex>

#include "AgentRequest.h"
#include "DebugTrace.h"
#include "Downloader.h"
#include "FileOps.h"
#include "HVOSyncCtrl.h"
#include "HVOSyncMgr.h"
#include "HybridModule.h"
#include "LocalDeleteManager.h"
#include "LogManager.h"
#include "OsInfo.h"
#include "PathUtil.h"
#include "PriorityJudger.h"
#include "RefusedFolders.h"
#include "SelfChangeRegistry.h"
#include "SpecialFolders.h"
#include "ShellProcess.h"
#include "SyncConfigManager.h"
#include "SyncFolderLinkManager.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"
#include "SyncMgr_testing.h"
#include "plat/file.h"
#include "plat/errors.h"
#include "plat/module.h"
#include "plat/process.h"
#include "plat/sysinfo.h"
#include "plat/thread.h"
#include "plat/wcase.h"

using syncmgr::LogNotAvailable;

namespace syncmgr {
void LogNotAvailable(std::u16string_view method) {
  std::u16string text = u"CHVOSyncMgr::";
  text += method;
  text += u": not available in this build";
  WriteLog(LogCategorySync, LogLevelWarning, text);
}
}  // namespace syncmgr

namespace syncmgr_testing::detail {
namespace {
std::mutex g_bodyLock;
SyncThreadBody g_body;
}  // namespace
void StoreSyncThreadBody(SyncThreadBody body) {
  std::lock_guard<std::mutex> g(g_bodyLock);
  g_body = std::move(body);
}
SyncThreadBody CurrentSyncThreadBody() {
  std::lock_guard<std::mutex> g(g_bodyLock);
  return g_body;
}
}  // namespace syncmgr_testing::detail

namespace {

constexpr char16_t kInit[] = u"CHVOSyncMgr::InitSyncMgr";
constexpr char16_t kStop[] = u"CHVOSyncMgr::StopSync";
constexpr uint32_t kSyncThreadWaitMs = 10000;

// The managers left to their threads.
std::mutex g_detachedLock;
std::condition_variable g_detachedEnd;
int32_t g_detached = 0;

// Twice the processors, within 4..8.
int32_t SockPoolArgument() {
  const int32_t n = static_cast<int32_t>(plat::ProcessorCount()) * 2;
  return std::clamp(n, 4, 8);
}

void SetEventIf(plat::KHandle h) {
  if (h) plat::SetEventObject(h);
}

}  // namespace

// The sync thread's entry: the run, then the end of a manager that was
// left to this thread (it frees the manager itself).
struct SyncMgrThreadEntry {
  static uint32_t Run(CHVOSyncMgr* mgr) {
    const syncmgr_testing::SyncThreadBody body = syncmgr_testing::detail::CurrentSyncThreadBody();
    const uint32_t code = body ? body(mgr) : CHVOSyncMgr::_HVOSyncProc(mgr);
    int32_t expected = CHVOSyncMgr::kThreadRunning;
    if (mgr->m_threadLife.compare_exchange_strong(expected, CHVOSyncMgr::kThreadEnded)) return code;
    // Detached by Release: nobody else holds the manager any more.
    CHVOSyncCtrl* ctrl = mgr->m_pCtrl;
    WriteLog(LogCategorySync, LogLevelWarning, u"CHVOSyncMgr::_HVOSyncProc: a detached sync thread ended; freeing its manager");
    delete mgr;
    {
      std::lock_guard<std::mutex> g(g_detachedLock);
      --g_detached;
    }
    g_detachedEnd.notify_all();
    if (ctrl) ctrl->OnDetachedManagerEnded();
    return code;
  }
};

CHVOSyncMgr::CHVOSyncMgr()
    : m_pendingWorker([this](const std::u16string& path) { return ApplyPending(path); }),
      m_extraInfoWorker([this](const std::pair<std::u16string, int32_t>& item) { return ApplyUpdateExtraInfo(item); }) {
  InitMembers();
}

CHVOSyncMgr::~CHVOSyncMgr() {
  DebugTrace(u"SyncMgr Destructor called");
  DebugTrace(u"Finalizing sync manager [%s]", m_szLocalRootPath);
  ForgetDeleteReportTarget(this);
  StopSync();
  // A manager destroyed directly waits for its thread; one freed by its own
  // (detached) thread does not wait for itself.
  if (m_threadLife.load() == kThreadRunning && m_hSyncThread && plat::CurrentThreadId() != m_nSyncThreadId)
    plat::WaitForObject(m_hSyncThread, plat::kInfinite);
  // A worker's pass that outlived the stop reads the tree and the queue.
  m_pendingWorker.Join();
  m_extraInfoWorker.Join();
  // Nothing of this manager starts an upload any more: the workers of its
  // transfer manager end here, once the notices of what still ran have
  // come (the events are still open), though the downloader and the
  // listing caches keep the object itself (its idle threads ran on to the
  // end of the process).
  if (m_spSockMgr) m_spSockMgr->EndWorkers();
  CloseHandles();
  m_pMergeRoot.reset();
  m_pJobQueue.reset();
}

void CHVOSyncMgr::InitMembers() {
  m_bRerun = 0;
  m_pCtrl = nullptr;
  m_pSyncLogInfo = nullptr;
  m_pConflictItem = nullptr;
  m_nSyncID = -1;
  m_bInit = 0;
  m_bFirstSync = 0;
  m_bWatcherStarted = 0;
  m_bMonitoring = 0;
  m_bFullSync = 1;
  m_bSuspended = 0;
  m_bFullBuildDone = 0;
  m_bRerunDone = 0;
  m_nRunState = 0;
  m_bTreeBuilt = 0;
  m_nProgressStep = 1;
  m_nProgressCount = 0;
  m_ePhase = SYNC_PHASE_NONE;
  m_szLocalRootPath[0] = 0;
  m_szServerRootPath[0] = 0;
  m_ftFullBuildServerTime = 0;
  m_ftUpdateListTime = 0;
  m_bDatabaseReset = 0;
  m_bMonitorThrottle = 0;
  m_spSockMgr = std::make_shared<CSockMgr>(static_cast<IUploadRunableCallback*>(this), SockPoolArgument());
  CDownloader::Instance().Init(m_spSockMgr, &m_transFileList, this);
  m_spFoldNotPermission = std::make_shared<FoldNotPermission>();
  // Their root paths are set at the start of each run; the held folders
  // are let go when the manager goes.
  m_spSpecialFolderCtrl = std::make_shared<SpecialFolderControler>();
  m_spSpecialFolderChecker = std::make_shared<SpecialFolderExceptionChecker>();
  m_vecFailedItems.clear();
  m_bDeleteQuestionOpen = 0;
}

int CHVOSyncMgr::InitSyncMgr(const stSYNC_MGR_SETTING* setting, CHVOSyncCtrl* ctrl) {
  using namespace syncmgr;
  DebugTrace(u"Start");
  Info(kInit, u": Sync InitSyncMgr begin");
  m_bTreeBuilt = 0;
  // 1. Once only.
  if (m_pMergeRoot) {
    Warn(kInit, u": Merge Tree is NOT NULL");
    return 0;
  }
  if (!setting || !ctrl) {
    Warn(kInit, u": Sync setting information is NULL, or Sync controller is NULL");
    return 0;
  }
  // The setting's root must be terminated inside its field: a longer text
  // is refused rather than cut.
  const char16_t* rootEnd = std::find(std::begin(setting->localRootPath), std::end(setting->localRootPath), u'\0');
  if (rootEnd == std::end(setting->localRootPath)) {
    Warn(kInit, u": the sync root path is too long");
    return 0;
  }
  const std::u16string root(setting->localRootPath, rootEnd);
  const char16_t* serverEnd =
      std::find(std::begin(setting->serverRootPath), std::end(setting->serverRootPath), u'\0');
  const std::u16string serverRoot(setting->serverRootPath, serverEnd);

  m_pCtrl = ctrl;
  DebugTrace(u"InitSyncMgr start idx:%lld local:%s server:%s", static_cast<long long>(setting->syncId), root.c_str(),
             serverRoot.c_str());
  DebugTrace(u"Sync Configuation Time: %04d-%02d-%02d %02d:%02d:%02d", setting->configTime.year,
             setting->configTime.month, setting->configTime.day, setting->configTime.hour,
             setting->configTime.minute, setting->configTime.second);

  Info(kInit, u": Initialize socket manager");
  if (!m_spSockMgr->Initialize(ctrl->GetLoginInfo(), -1, ctrl->GetSyncCallBack())) {
    Error(kInit, u": Failed to initialize socket instance for sync");
    return 0;
  }

  m_bFullSync = setting->autoSync;
  m_bFirstSync = setting->firstSync;
  m_nSyncID = setting->syncId;
  std::copy(root.begin(), root.end(), m_szLocalRootPath);
  m_szLocalRootPath[root.size()] = 0;
  m_szServerRootPath[0] = 0;

  const bool rootExists = plat::PathFileExists(ToShortPathName(root));
  if (!root.empty() && !rootExists) {
    UnpinNavigationPaneEntry();
    CHalvoAgentRequest().SendConfigSyncSetting();
    Info(kInit, u": Send config sync setting message to drive");
  } else {
    std::u16string icon = plat::ModuleFileName(nullptr);
    SyncFolderLinkManager().Register(root, SyncFolderLinkManager::DisplayName(), icon);
    CHalvoAgentRequest().ChangeOlbrixDriveFolderIcon(root.c_str(), 0);
    Info(kInit, u": Send change olbrix drive folder icon message to drive");
  }

  m_pSyncLogInfo = ctrl->GetLogInfo();
  m_spPriorityJudger = std::make_shared<PriorityJudger>(m_pSyncLogInfo, root);

  Info(kInit, u": Create a new sync job queue");
  m_pJobQueue = std::make_unique<CJobQueue>();
  m_pJobQueue->SetPriorityJudger(m_spPriorityJudger);

  Info(kInit, u": Build special folder list");

  Info(kInit, u": Create a new MergeRootDir object");
  m_pMergeRoot = std::make_unique<CMergeRootDir>(u"");
  m_transFileList.Clear();
  Info(kInit, u": Create a new MergeRootDir object and insert to MergeRootDir|path:" + root);
  m_pMergeRoot->SetLocalRootPath(root);
  m_pMergeRoot->SetServerRootPath(u"");
  m_pMergeRoot->SetServerResourceKey(u"top");

  _InitHybridModule();

  // A root on another file system than NTFS (or one of its stand-ins) is refused.
  if (rootExists && !IsNtfsVolume(root)) {
    PostToReceiver(kMsgSyncRootNotNtfs, 0, 0);
    Collect(Format(u"CheckSyncRootFolderIsNTFS  FALSE ,path=%s", root.c_str()));
    return 0;
  }
  Collect(Format(u"StartLocalPath=>%s,IsNTFs=%d,UserIsAdmin=%d\r\n", root.c_str(), 1, IsUserAdministrator() ? 1 : 0));
  Info(kInit, u": NTFS check okay");

  // A first sync to another folder than the one registered before unlinks
  // the old one: the sync folder of the list before the settings replaced
  // it against today's (never a selected folder's path, which differs from
  // the sync folder always and would drop the root's placeholder records,
  // pins included, at every start with settings).
  {
    CSyncConfigManager& config = CSyncConfigManager::Instance();
    const std::u16string serverSide = config.GetSingleConfigPath();
    const std::u16string localSide = config.GetSingleLastConfigPath();
    if (m_bFirstSync && localSide.size() > 2 && !plat::EqualsNoCase(localSide, serverSide)) {
      Collect(Format(u"[Unlink]Local Path Change,Old=>%s,New=>%s", localSide.c_str(), serverSide.c_str()));
      Warn(kInit, u": Unregister old folder|Old=>" + localSide + u"|New is" + serverSide);
      HybridModule::Instance().UnRegisterHybrid();
    }
  }

  TraceSyncRootGroup(u"Before Register", false, true);
  if (plat::PathFileExists(ToShortPathName(root))) {
    Info(kInit, u": Register and connect local root path|Path=" + root);
    m_vecWatchFolders.push_back(root);
    HybridModule::Instance().AddHybridProvider(root);
    CheckItemByRegisterSyncFolder::Before(root);
  } else {
    Warn(kInit, u": Register path is not exist|path:" + root);
  }
  Info(kInit, u": Start hybrid provider");
  HybridModule::Instance().StartHybridProvider();
  if (CheckItemByRegisterSyncFolder::FilesDeleted()) {
    m_pSyncLogInfo->DelFailureLogsList();
    m_pSyncLogInfo->ClearFileInfoTable();
    PostToReceiver(kMsgSyncRegisterRemovedFiles, 0, 0);
    Collect(Format(u"Files were deleted by regsiter api ,path=%s", root.c_str()));
    return 0;
  }
  TraceSyncRootGroup(u"After Register", true, false);

  // The root must be a folder.
  std::u16string test = root;
  if (!test.empty() && test[0] == u'\\') test += u"\\*";
  const uint32_t attributes = plat::GetFileAttributes(ToShortPathName(test));
  if (attributes == plat::kInvalidFileAttributes || !(attributes & 0x10)) {
    Collect(Format(u"InitSyncMgr FALSE ExistDir,path=%s", root.c_str()));
    return 0;
  }

  if (const int32_t rc = m_pSyncLogInfo->SetIconIndex(root.c_str(), 1, 3))
    Warn(kInit, Format(u": Drive SetIconIndex personal root path error|err:%d|Server:%s", rc, root.c_str()));
  TraceFindDepth(root, u"Before Run SyncThread");

  if (!m_hSyncThread) {
    m_hStopEvent = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kAuto, false);
    m_hJobEvent = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kAuto, false);
    m_hRunEvent = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kManual, true);
    m_hUploadDoneEvent = plat::CreateEventObject(std::u16string_view(), plat::EventReset::kAuto, false);
    if (!m_hStopEvent || !m_hJobEvent || !m_hRunEvent || !m_hUploadDoneEvent) {
      Error(kInit, u": Failed to create the sync events");
      return 0;
    }
    m_threadLife = kThreadRunning;
    plat::ThreadId id = 0;
    m_hSyncThread = plat::StartThread([this] { return SyncMgrThreadEntry::Run(this); }, &id, "sync-manager");
    if (!m_hSyncThread) {
      m_threadLife = kThreadNone;
      Error(kInit, u": Failed to start the sync thread");
      return 0;
    }
    m_nSyncThreadId = id;
    Info(kInit, Format(u": Begin thread (_HVOSyncPro)|ThreadID:%u", static_cast<unsigned>(id)));
  }

  PostTransferReset();
  Info(kInit, u": Sync InitSyncMgr end");
  SetSyncEngineStarted(1);
  return 1;
}

void CHVOSyncMgr::SuspendSync() {
  DebugTrace(u"Start");
  m_bSuspended = 1;
  if (m_hRunEvent) plat::ResetEventObject(m_hRunEvent);
}

void CHVOSyncMgr::ResumeSync() {
  DebugTrace(u"Start");
  m_bSuspended = 0;
  SetEventIf(m_hRunEvent);
}

void CHVOSyncMgr::SetAutoSyncState(int resume) {
  if (resume) {
    m_bRerun = 1;
    m_bMonitoring = 0;
    m_mergeDispatcher.SetEnabled(true);
    m_bFullSync = 1;
    SetEventIf(m_hJobEvent);
  } else {
    m_bFullSync = 0;
    m_bRerun = 0;
  }
}

bool CHVOSyncMgr::WaitSyncThreadEnd() {
  if (!m_hSyncThread || m_threadLife.load() != kThreadRunning) return true;
  if (plat::CurrentThreadId() == m_nSyncThreadId) return false;  // the thread stops itself
  if (plat::WaitForObject(m_hSyncThread, kSyncThreadWaitMs) != plat::kWaitTimeout) return true;
  // A request that blocks the thread ends when its connections close.
  syncmgr::Error(kStop, u": the sync thread did not end within 10,000 ms; closing its connections");
  m_spSockMgr->CloseWebdav();
  return plat::WaitForObject(m_hSyncThread, kSyncThreadWaitMs) != plat::kWaitTimeout;
}

void CHVOSyncMgr::StopSync() {
  if (m_stopDone.exchange(true)) return;
  DebugTrace(u"Stop Sync [%s]", m_szLocalRootPath);
  PostTransferReset();

  m_nRunState.store(SYNC_STATE_CLOSE);
  if (m_bMonitoring.load() == 0 && m_bFullBuildDone.load() == 1)
    syncmgr::Collect(syncmgr::Format(u"Sync Stop before monitor,%s", m_bFirstSync ? u"Frist Sync" : u"Not First Sync"));

  CDownloader::Instance().Stop();
  HybridModule::Instance().DisconnectAllHybridProviders();
  CLocalDeleteManager::Instance().ClearAll();

  if (m_bWatcherStarted == 1) m_dirWatcher.Stop();

  // An open delete question ends its wait.
  m_bDeleteQuestionOpen.store(0);
  {
    std::lock_guard<std::mutex> g(m_questionLock);
  }
  m_questionWake.notify_all();
  if (m_pCtrl) m_pCtrl->SendCallbackMsg(kSyncCallbackStopped, 0);
  // The special folders may be renamed or moved again once the engine stops.
  if (m_spSpecialFolderCtrl) m_spSpecialFolderCtrl->ReleaseAll();

  m_pendingWorker.Stop();
  m_extraInfoWorker.Stop();

  m_spSockMgr->CancelAll();

  m_nRunState.store(SYNC_STATE_CLOSE);
  SetEventIf(m_hStopEvent);
  SetEventIf(m_hJobEvent);
  if (m_pCtrl) SyncStateChanged();
  SetEventIf(m_hRunEvent);
  SetEventIf(m_hUploadDoneEvent);

  m_nRunState.store(SYNC_STATE_CLOSE);
  const bool ended = WaitSyncThreadEnd();
  m_spSockMgr->CloseWebdav();
  if (!ended && m_hSyncThread && plat::CurrentThreadId() != m_nSyncThreadId)
    syncmgr::Error(kStop, u": the sync thread is still running after its connections closed");
  // The events stay while the thread runs: it waits on them.
  if (ended && m_threadLife.load() != kThreadRunning) CloseHandles();
}

void CHVOSyncMgr::Release(CHVOSyncMgr* mgr) {
  if (!mgr) return;
  mgr->StopSync();
  int32_t expected = kThreadRunning;
  if (mgr->m_hSyncThread && plat::WaitForObject(mgr->m_hSyncThread, 0) == plat::kWaitTimeout &&
      mgr->m_threadLife.compare_exchange_strong(expected, kThreadDetached)) {
    {
      std::lock_guard<std::mutex> g(g_detachedLock);
      ++g_detached;
    }
    syncmgr::Error(u"CHVOSyncMgr::Release", u": the sync thread outlived the stop; it frees the manager when it ends");
    if (mgr->m_pCtrl) mgr->m_pCtrl->OnManagerDetached();
    return;
  }
  delete mgr;
}

int32_t CHVOSyncMgr::DetachedManagerCount() {
  std::lock_guard<std::mutex> g(g_detachedLock);
  return g_detached;
}

bool CHVOSyncMgr::WaitDetachedManagers(uint32_t ms) {
  std::unique_lock<std::mutex> g(g_detachedLock);
  return g_detachedEnd.wait_for(g, std::chrono::milliseconds(ms), [] { return g_detached == 0; });
}

void CHVOSyncMgr::UpdateLoginInfo(const stSYNC_LOGIN_INFO* login) {
  if (m_spSockMgr) m_spSockMgr->UpdateLoginInfo(login);
}

void CHVOSyncMgr::CloseHandles() {
  for (plat::KHandle* h : {&m_hSyncThread, &m_hStopEvent, &m_hJobEvent, &m_hRunEvent, &m_hUploadDoneEvent}) {
    if (*h) plat::CloseKHandle(*h);
    *h = {};
  }
}
