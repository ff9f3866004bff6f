// Conflict questions: the first-sync walk, one item's question, the
// conflict action and the answer entry.
#include "HVOSyncMgr.h"
#include "SyncMgrInternal.h"

using syncmgr::LogNotAvailable;

void CHVOSyncMgr::SolveSubFileConflict(CMergeFile*) { LogNotAvailable(u"SolveSubFileConflict"); }

void CHVOSyncMgr::SolveConflictsOfSubItems(CMergeDir*) { LogNotAvailable(u"SolveConflictsOfSubItems"); }

SYNC_RES CHVOSyncMgr::SyncConflictFile(CMergeFile*) {
  LogNotAvailable(u"SyncConflictFile");
  return SYNC_RES_UNKNOWN;
}

void CHVOSyncMgr::ApplyConflictSolution(CMergeBase*, int32_t) { LogNotAvailable(u"ApplyConflictSolution"); }

void CHVOSyncMgr::OnConflictSolution(const char16_t*, int32_t) { LogNotAvailable(u"OnConflictSolution"); }
