// The exported control object's own calls: the manager lock around the calls
// that use or replace the active sync manager, the performance trace, and
// the forwarding to the controller.
#include "HVOSyncDLLInterface.h"
#include "LogManager.h"
#include "MqttSyncController.h"
#include "PerformanceLog.h"
#include "SyncCtrlManagerCalls.h"
#include "SyncCtrlPushIntake.h"

template <>
CHVOSyncDLLInterface& CSingleton<CHVOSyncDLLInterface>::GetInstance() {
  static CHVOSyncDLLInterface instance;
  return instance;
}

CHVOSyncDLLInterface::CHVOSyncDLLInterface() { PublishSyncRootRegistry(&m_registry); }

CHVOSyncDLLInterface::~CHVOSyncDLLInterface() {
  pushintake::EndPauses(true);
  // The controller goes first (its own destructor), then the registry, then
  // the lock; the lock is torn down first so that no call starts meanwhile.
  m_lock.Teardown();
  m_ctrl.FinalizeSyncCtrl();
  PublishSyncRootRegistry(nullptr);
}

CHVOSyncMgrAutoLocker CHVOSyncDLLInterface::LockReader() { return CHVOSyncMgrAutoLocker(&m_lock, false); }

CHVOSyncMgrAutoLocker CHVOSyncDLLInterface::LockWriter() { return CHVOSyncMgrAutoLocker(&m_lock, true); }

// ---- Life cycle ----

int CHVOSyncDLLInterface::InitSyncCtrl(stSYNC_LOGIN_INFO* login, CHVOSyncCallback* callback) {
  // The process's trace, made once (under its own mutex); it flushes on a
  // thread of its own while it is switched on.
  PerformanceLog::CreateInstance(1);
  const int rc = m_ctrl.InitSyncCtrl(login, callback);
  pushintake::InstallPushOwner(true);
  return rc;
}

void CHVOSyncDLLInterface::FinalizeSyncCtrl() {
  pushintake::InstallPushOwner(false);
  m_ctrl.FinalizeSyncCtrl();
  PerformanceLog::DestroyInstance();
}

void CHVOSyncDLLInterface::SetLoginInfo(stSYNC_LOGIN_INFO* login) { m_ctrl.SetLoginInfo(login); }

void CHVOSyncDLLInterface::SetProcessMainThreadID(uint32_t threadId) { m_ctrl.SetProcessMainThreadID(threadId); }

CSyncLogInfo* CHVOSyncDLLInterface::GetLogInfo() { return m_ctrl.GetLogInfo(); }

// ---- Writer lock ----

int CHVOSyncDLLInterface::SetAutoSyncList(stSYNC_SETTING* settings, int count) {
  CHVOSyncMgrAutoLocker lock = LockWriter();
  if (!lock) return 0;
  return m_ctrl.SetAutoSyncList(settings, count);
}

int CHVOSyncDLLInterface::DelAutoSync(int deleteConfig) {
  CHVOSyncMgrAutoLocker lock = LockWriter();
  if (!lock) return 0;
  m_ctrl.DelAutoSync(deleteConfig);
  return 1;
}

void CHVOSyncDLLInterface::HVOSetSyncOff(int unused) {
  CHVOSyncMgrAutoLocker lock = LockWriter();
  if (lock) m_ctrl.HVOSetSyncOff(unused);
}

void CHVOSyncDLLInterface::SyncAccessRestrictStatus(bool restricted) {
  CMqttSyncController::Instance().SetAccessRestricted(restricted ? 1 : 0);
  if (!restricted) return;
  CHVOSyncMgrAutoLocker lock = LockWriter();
  if (lock) m_ctrl.SuspendSyncWhenIpRestrict();
}

// ---- Reader lock ----

void CHVOSyncDLLInterface::HVOOperCurrentSync() {
  CHVOSyncMgrAutoLocker lock = LockReader();
  if (lock) m_ctrl.HVOOperCurrentSync();
}

int CHVOSyncDLLInterface::GetReadyCount(int64_t index) {
  CHVOSyncMgrAutoLocker lock = LockReader();
  if (!lock) return 0;
  return m_ctrl.GetReadyCount(index);
}

void CHVOSyncDLLInterface::DeleteSyncFolderLink() {
  if (!LockReader()) return;  // the guard releases at once
  m_ctrl.DeleteSyncFolderLink();
}

// ---- The active manager's state and pause ----
// These reach into the active manager, which a writer may free at any
// moment: they hold the reader lock too, and without it answer as without
// a manager (0, the output untouched, nothing done).

void CHVOSyncDLLInterface::CancelSync(int64_t index) {
  if (CHVOSyncMgrAutoLocker lock = LockReader()) m_ctrl.CancelSync(index);
}
void CHVOSyncDLLInterface::SuspendSync(int64_t index) {
  if (CHVOSyncMgrAutoLocker lock = LockReader()) m_ctrl.SuspendSync(index);
}
void CHVOSyncDLLInterface::ResumeSync(int64_t index) {
  if (CHVOSyncMgrAutoLocker lock = LockReader()) m_ctrl.ResumeSync(index);
}
int CHVOSyncDLLInterface::HVOGetCurrentSyncState(int64_t& syncId) {
  CHVOSyncMgrAutoLocker lock = LockReader();
  return lock ? m_ctrl.HVOGetCurrentSyncState(syncId) : 0;
}
int CHVOSyncDLLInterface::IsInSynchronization() {
  CHVOSyncMgrAutoLocker lock = LockReader();
  return lock ? m_ctrl.HVOIsInSynchronizationState() : 0;
}
int CHVOSyncDLLInterface::IsSyncBuildFinish() {
  CHVOSyncMgrAutoLocker lock = LockReader();
  return lock ? m_ctrl.IsSyncBuildFinish() : 0;
}
int CHVOSyncDLLInterface::IsSyncConfigValid() {
  CHVOSyncMgrAutoLocker lock = LockReader();
  return lock ? m_ctrl.IsSyncConfigValid() : 0;
}

// ---- No lock ----

int64_t CHVOSyncDLLInterface::HVOGetFileSize(const std::u16string& serverPath) {
  return m_ctrl.HVOGetFileSize(serverPath);
}
int CHVOSyncDLLInterface::HVOGetSharedRootFolderList(std::vector<SharingOwnerFolderInfo>* folders) {
  return m_ctrl.HVOGetSharedRootFolderList(folders);
}
void CHVOSyncDLLInterface::EventConfSolution(stSYNC_CONFLICT* conflict, ConflictSolution solution, int applyToAll) {
  // The answer goes to the active manager: held as a reader like the calls above.
  if (CHVOSyncMgrAutoLocker lock = LockReader()) m_ctrl.EventConfSolution(conflict, solution, applyToAll);
}
void CHVOSyncDLLInterface::SetDelDlgState(int state) { m_ctrl.SetDelDlgState(state); }
bool CHVOSyncDLLInterface::IsUnLinkAnotherUserHybridFolder() { return m_ctrl.IsUnLinkAnotherUserHybridFolder(); }
void CHVOSyncDLLInterface::HVOGetSyncSetting(int& kind, std::u16string* path, bool* allFolders,
                                             std::set<_SYNCCONFIG_INFO>* entries) {
  m_ctrl.HVOGetSyncSetting(kind, path, allFolders, entries);
}
void CHVOSyncDLLInterface::HVOGetSyncSetting(PIPE_BODY_SYNC_SETTING*& body, uint32_t* size) {
  m_ctrl.HVOGetSyncSetting(body, size);
}
void CHVOSyncDLLInterface::HVOReadSyncSettingOnce() { m_ctrl.HVOReadSyncSettingOnce(); }
bool CHVOSyncDLLInterface::IsNeedDataMigrate() { return m_ctrl.IsNeedDataMigrate(); }
bool CHVOSyncDLLInterface::IsNeedSharedFolderMigrate() { return m_ctrl.IsNeedSharedFolderMigrate(); }
int CHVOSyncDLLInterface::IsSelectConfigListCount() { return m_ctrl.IsSelectConfigListCount(); }
int CHVOSyncDLLInterface::IsSelectedLocalConfig() { return m_ctrl.IsSelectLocalConfig(); }
void CHVOSyncDLLInterface::DataMigrate() { m_ctrl.DataMigrate(); }
void CHVOSyncDLLInterface::SharedFolderMigrate() { m_ctrl.SharedFolderMigrate(); }
void CHVOSyncDLLInterface::StopDataMigrate() { m_ctrl.StopDataMigrate(); }
void CHVOSyncDLLInterface::CheckMigrateFailedItem() { m_ctrl.CheckMigrateFailedItem(); }
bool CHVOSyncDLLInterface::HasMigrateFailedItem() { return m_ctrl.HasMigrateFailedItem(); }
void CHVOSyncDLLInterface::QuitMqtt() {
  pushintake::EndPauses(false);
  CMqttSyncController::Instance().Disconnect();
}

void CHVOSyncDLLInterface::SendCopyDataMsg(int message, int wParam) {
  const plat::win::Hwnd h = m_ctrl.GetReceiverHwnd();
  if (h) plat::win::PostMessage(h, static_cast<uint32_t>(message), static_cast<uintptr_t>(wParam), 0);
}

// ---- Through the active manager ----

int32_t CHVOSyncDLLInterface::IsSyncFolderHasUploading(const std::u16string& folder,
                                                       std::vector<std::u16string>& paths) {
  CHVOSyncMgrAutoLocker lock = LockReader();
  if (!lock) return 0;
  return syncctrl_mgr::UploadState(m_ctrl.GetActiveSyncMgr(), folder, paths);
}

std::u16string CHVOSyncDLLInterface::FindFolderPathLocalPath(std::u16string& serverPath, int folderType) {
  CHVOSyncMgrAutoLocker lock = LockReader();
  if (!lock) return {};
  return syncctrl_mgr::LocalPathOfServerFolder(m_ctrl.GetActiveSyncMgr(), serverPath, folderType);
}

bool CHVOSyncDLLInterface::ProcessManualResync(const std::u16string& path) {
  return pushintake::ProcessManualResync(path);
}
