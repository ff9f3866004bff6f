// Building the merge tree: the full build, the selective build and the
// local and server listing of the whole tree.
#include "HVOSyncMgr.h"
#include "SyncMgrInternal.h"

using syncmgr::LogNotAvailable;

int CHVOSyncMgr::_BuildSyncDataByFullEstimation() {
  LogNotAvailable(u"_BuildSyncDataByFullEstimation");
  return BUILD_LISTING_FAILED;
}

int CHVOSyncMgr::_BuildSyncDataBySelectiveEstimation() {
  LogNotAvailable(u"_BuildSyncDataBySelectiveEstimation");
  return BUILD_LISTING_FAILED;
}

int CHVOSyncMgr::LoadSyncDataAtLocalAndServer(int32_t, int32_t) {
  LogNotAvailable(u"LoadSyncDataAtLocalAndServer");
  return BUILD_LISTING_FAILED;
}

void CHVOSyncMgr::ResetUpdateBaseTime() { LogNotAvailable(u"ResetUpdateBaseTime"); }
