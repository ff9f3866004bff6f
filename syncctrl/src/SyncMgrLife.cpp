// The sync manager's construction, initialisation, suspend and resume, the
// stop sequence and destruction.
#include "HVOSyncMgr.h"
#include "LogManager.h"
#include "SyncMgrInternal.h"

using syncmgr::LogNotAvailable;

namespace syncmgr {
void LogNotAvailable(std::u16string_view method) {
  std::u16string text = u"CHVOSyncMgr::";
  text += method;
  text += u": not available in this build";
  WriteLog(LogCategorySync, LogLevelWarning, text);
}
}  // namespace syncmgr

CHVOSyncMgr::CHVOSyncMgr()
    : m_pendingWorker([this](const std::u16string& path) { return ApplyPending(path); }),
      m_extraInfoWorker([this](const std::pair<std::u16string, int32_t>& item) { return ApplyUpdateExtraInfo(item); }) {
  InitMembers();
}

CHVOSyncMgr::~CHVOSyncMgr() { StopSync(); }

void CHVOSyncMgr::InitMembers() { LogNotAvailable(u"InitMembers"); }

int CHVOSyncMgr::InitSyncMgr(const stSYNC_MGR_SETTING*, CHVOSyncCtrl*) {
  LogNotAvailable(u"InitSyncMgr");
  return 0;
}

void CHVOSyncMgr::SuspendSync() { LogNotAvailable(u"SuspendSync"); }

void CHVOSyncMgr::ResumeSync() { LogNotAvailable(u"ResumeSync"); }

void CHVOSyncMgr::SetAutoSyncState(int) { LogNotAvailable(u"SetAutoSyncState"); }

void CHVOSyncMgr::StopSync() {
  m_nRunState.store(SYNC_STATE_CLOSE);
  m_pendingWorker.Stop();
  m_extraInfoWorker.Stop();
}

void CHVOSyncMgr::Release(CHVOSyncMgr* mgr) { delete mgr; }

int32_t CHVOSyncMgr::DetachedManagerCount() { return 0; }

bool CHVOSyncMgr::WaitDetachedManagers(uint32_t) { return true; }

void CHVOSyncMgr::UpdateLoginInfo(const stSYNC_LOGIN_INFO*) { LogNotAvailable(u"UpdateLoginInfo"); }

bool CHVOSyncMgr::WaitSyncThreadEnd() { return true; }

void CHVOSyncMgr::CloseHandles() {}
