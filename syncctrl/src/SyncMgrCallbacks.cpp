// What other threads hand the sync manager: jobs, the upload pool's start
// and end notices, and the delete questions of the local delete
// confirmation.
#include "HVOSyncMgr.h"
#include "SyncMgrInternal.h"

using syncmgr::LogNotAvailable;

int CHVOSyncMgr::PushJob(const JOB&) {
  LogNotAvailable(u"PushJob");
  return 0;
}

void CHVOSyncMgr::OnUploadStarted(std::shared_ptr<RESPONSE_FILESTART>) { LogNotAvailable(u"OnUploadStarted"); }

void CHVOSyncMgr::OnUploadFinished(std::shared_ptr<RESPONSEINFO> notice) { m_finishedUploads.Push(std::move(notice)); }

int CHVOSyncMgr::AskDeleteConfirmation(const std::u16string&, int) {
  LogNotAvailable(u"AskDeleteConfirmation");
  return kAnswerNotPut;
}

int CHVOSyncMgr::AskOneDriveSetupDeleteConfirmation(const std::u16string&) {
  LogNotAvailable(u"AskOneDriveSetupDeleteConfirmation");
  return 0;
}
