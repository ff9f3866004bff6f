// The determine phase and the merge pass: the decision tables of folders
// and files, the steps after them, the move hooks and the local delete
// gates.
#include "HVOSyncMgr.h"
#include "SyncMgrInternal.h"

using syncmgr::LogNotAvailable;

// Without the decision tables nothing is decided: the item keeps its row
// and nothing is scheduled.
EXIST_JOB CHVOSyncMgr::DetermineDirSyncJob(CMergeDir*, FILE_SYNC& state, SCHEDULE& schedule) {
  LogNotAvailable(u"DetermineDirSyncJob");
  state = FILE_SYNC_UNDETERMINED;
  schedule = SCHEDULE_NO;
  return EXIST_JOB_NOTHING;
}

EXIST_JOB CHVOSyncMgr::DetermineFileSyncJob(CMergeFile*, FILE_SYNC& state, SCHEDULE& schedule) {
  LogNotAvailable(u"DetermineFileSyncJob");
  state = FILE_SYNC_UNDETERMINED;
  schedule = SCHEDULE_NO;
  return EXIST_JOB_NOTHING;
}

// 1: the item stays in the tree with its row (never a deletion).
int CHVOSyncMgr::DetermineDirState(CMergeDir*, int, int) {
  LogNotAvailable(u"DetermineDirState");
  return 1;
}

int CHVOSyncMgr::DetermineFileState(CMergeFile*) {
  LogNotAvailable(u"DetermineFileState");
  return 1;
}

int CHVOSyncMgr::DetermineItemState(CMergeBase*, int) {
  LogNotAvailable(u"DetermineItemState");
  return 1;
}

void CHVOSyncMgr::DetermineSyncStateOfSubItems(CMergeDir*, int) { LogNotAvailable(u"DetermineSyncStateOfSubItems"); }

void CHVOSyncMgr::DoMergeSync() { LogNotAvailable(u"DoMergeSync"); }

int CHVOSyncMgr::ConvertCrossRootMove(SCHEDULE, CMergeBase*) {
  LogNotAvailable(u"ConvertCrossRootMove");
  return 0;
}

int CHVOSyncMgr::DetectMoveByIdentity(SCHEDULE, CMergeBase*) {
  LogNotAvailable(u"DetectMoveByIdentity");
  return 0;
}

void CHVOSyncMgr::ForgetSourceBelow(CMergeDir*, int32_t) { LogNotAvailable(u"ForgetSourceBelow"); }

void CHVOSyncMgr::DeleteSyncItem(CMergeBase*) { LogNotAvailable(u"DeleteSyncItem"); }

// 1: the local delete waits (is not carried to the server).
int CHVOSyncMgr::ConfirmLocalDeleteOfChange(const JOB&) {
  LogNotAvailable(u"ConfirmLocalDeleteOfChange");
  return 1;
}

int CHVOSyncMgr::ConfirmLocalDeleteOfItem(CMergeBase*) {
  LogNotAvailable(u"ConfirmLocalDeleteOfItem");
  return 1;
}

int CHVOSyncMgr::IsSameVersion(CMergeBase*, int32_t, int32_t) {
  LogNotAvailable(u"IsSameVersion");
  return 0;
}

// 1: the item's merge job is skipped.
int CHVOSyncMgr::IsJobToSkip(CMergeBase*) {
  LogNotAvailable(u"IsJobToSkip");
  return 1;
}

int CHVOSyncMgr::IsMoveLimited(SCHEDULE, CMergeBase*) {
  LogNotAvailable(u"IsMoveLimited");
  return 0;
}
