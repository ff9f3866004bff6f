// Building the merge tree: the full build, the selective build and the
// local and server listing of the whole tree.
#include <chrono>
#include <ctime>

#include "DebugTrace.h"
#include "HVOSyncMgr.h"
#include "ServerRecordLogger.h"
#include "SyncConfigManager.h"
#include "SyncMgrInternal.h"
#include "SyncMgrLog.h"
#include "UserValues.h"
#include "plat/time.h"

namespace {

// Builds the merge tree from the sync log database, then the local folder, then the server,
// stopping at the first load or listing that fails. The full build lists both sides from the root
// through LoadSyncDataAtLocalAndServer; the selective build lists the local root, then has the
// server side filled from the failed folders and the updated ones. The run state is read between
// the steps, so a close during a long one ends the build with BUILD_CLOSING before the next
// begins.
constexpr char16_t kFull[] = u"CHVOSyncMgr::_BuildSyncDataByFullEstimation";
constexpr char16_t kSelective[] = u"CHVOSyncMgr::_BuildSyncDataBySelectiveEstimation";
constexpr char16_t kLoad[] = u"CHVOSyncMgr::LoadSyncDataAtLocalAndServer";

void Record(const std::u16string& line) { ServerRecordLogger::Instance().AppendFileCount(line + u"\r\n"); }

// Unsigned subtraction keeps the result right when the tick counter wraps once: from 0xFFFFFFF0 to
// 0x10 it gives 0x20, 32 ms.
uint32_t Since(uint32_t start) { return plat::TickCount() - start; }

double SecondsSince(std::clock_t start) { return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC; }

}  // namespace

// Clears the stored base time, loads the log rows, then lists both sides; a result other than
// BUILD_OK from the load skips the listing and goes back to the caller unchanged.
int CHVOSyncMgr::_BuildSyncDataByFullEstimation() {
  using namespace syncmgr;
  SetFullSyncSharedFolder(0);
  LogAt(LogCategoryBuildTree, LogLevelInfo, kFull, u": _BuildSyncDataByFullEstimation begin");
  m_bFullBuildDone = 1;
  m_ftFullBuildServerTime = 0;
  // Done ahead of the load, so a build that breaks off later does not leave the earlier base time
  // in force.
  ResetUpdateBaseTime();
  int64_t serverTime = 0;
  m_spSockMgr->RequestGetServerTime(serverTime);  // a failure leaves 0: no base time is stored later
  m_ftFullBuildServerTime = serverTime;

  // 1 unless the whole drive is selected; it is handed on to the local and the server listing
  // alike.
  const int32_t selectedOnly = CSyncConfigManager::Instance().IsWholeDriveSelected() ? 0 : 1;
  const uint32_t start = plat::TickCount();
  uint32_t count = 0;
  int result = _LoadingLogFromDB(count, false);
  if (result == BUILD_OK) {
    LogAt(LogCategoryBuildTree, LogLevelInfo, kFull,
          Format(u"full sync,load db cost time:%dms, count:%d", static_cast<int>(Since(start)), static_cast<int>(count)));
    DebugTrace(u"Total count of DB Items: %d", static_cast<int>(count));
    if (m_nRunState.load() == SYNC_STATE_CLOSE) return BUILD_CLOSING;
    result = LoadSyncDataAtLocalAndServer(1, selectedOnly);
    LogAt(LogCategoryBuildTree, LogLevelInfo, kFull, Format(u": LoadSyncDataAtLocalAndServer|return:%d", result));
    if (result == BUILD_OK || result == BUILD_CLOSING)
      LogAt(LogCategoryBuildTree, LogLevelInfo, kFull, u": _BuildSyncDataByFullEstimation end");
  } else if (result != BUILD_CLOSING) {
    LogAt(LogCategoryBuildTreeLoadDB, LogLevelWarning, kFull, u": Failed to load all of sync logs from DB.");
  }
  return result;
}

// The local side goes first, and the server is not listed when it fails. _LoadSubFileList answers
// an item count or a negative error: 250 on both sides ends in BUILD_OK, 0 is an empty side and no
// failure, -1 ends in BUILD_LISTING_FAILED.
int CHVOSyncMgr::LoadSyncDataAtLocalAndServer(int32_t listingMode, int32_t selectedOnly) {
  using namespace syncmgr;
  Info(kLoad, u": LoadSyncDataAtLocalAndServer begin");
  m_ePhase = SYNC_PHASE_BUILD;
  if (!m_pMergeRoot) return BUILD_LISTING_FAILED;
  uint32_t start = plat::TickCount();
  int r = _LoadSubFileList(m_pMergeRoot.get(), m_pMergeRoot->GetLocalRootPath(), CMergeBase::kSideLocal, 1,
                           listingMode, 1, selectedOnly);
  if (r < 0) {
    DebugTrace(u"Failed to _LoadSubFileList() [errcode: %d]", r);
    Warn(kLoad, Format(u": _LoadSubFileList load local list fail|error%d", r));
    // Error -4 gets a result of its own only on the local side; the server listing below turns the
    // same -4 into BUILD_LISTING_FAILED.
    return r == -4 ? BUILD_LOCAL_BELOW_ROOT : BUILD_LISTING_FAILED;
  }
  RefreshRootSpecialFolders();
  LogAt(LogCategoryBuildTreeLocalList, LogLevelInfo, kLoad,
        Format(u"load local data cost time:%dms", static_cast<int>(Since(start))));
  DebugTrace(u"Total count of LOCAL _LoadSubFileList: %d", r);
  LogAt(LogCategoryBuildTreeLocalList, LogLevelInfo, kLoad, Format(u": _LoadSubFileList total count|cnt:%d", r));
  // The state may have changed during the listing, so it is read again even after a good count;
  // otherwise a closing manager would go on to the server listing.
  if (m_nRunState.load() == SYNC_STATE_CLOSE) {
    Info(kLoad, u": sync state closed, Stop load file list");
    return BUILD_CLOSING;
  }

  start = plat::TickCount();
  r = _LoadSubFileList(m_pMergeRoot.get(), m_pMergeRoot->GetServerRootPath(), CMergeBase::kSideServer, 1, listingMode,
                       1, selectedOnly);
  // Logged ahead of the error check, so a failed server listing leaves its duration too.
  LogAt(LogCategoryBuildTreeServerList, LogLevelInfo, kLoad,
        Format(u"load server data cost time:%dms", static_cast<int>(Since(start))));
  if (r < 0) {
    DebugTrace(u"Failed to _LoadSubFileList() [errcode: %d]", r);
    Warn(kLoad, Format(u": _LoadSubFileList load server list fail|error%d", r));
    return BUILD_LISTING_FAILED;
  }
  DebugTrace(u"Total count of SERVER _LoadSubFileList: %d", r);
  LogAt(LogCategoryBuildTreeServerList, LogLevelInfo, kLoad, Format(u": _LoadSubFileList total count|cnt:%d", r));
  if (m_nRunState.load() == SYNC_STATE_CLOSE) {
    Info(kLoad, u": sync state closed, Stop load file list");
    return BUILD_CLOSING;
  }
  Info(kLoad, u": LoadSyncDataAtLocalAndServer end");
  return BUILD_OK;
}

// Runs four steps in order: log rows, local listing, failed folders, updated folders. Each may end
// the build, and a BUILD_CLOSING result is tested apart from the other results so that a close is
// not recorded as a failure.
int CHVOSyncMgr::_BuildSyncDataBySelectiveEstimation() {
  using namespace syncmgr;
  const auto closed = [this] {
    if (m_nRunState.load() != SYNC_STATE_CLOSE) return false;
    Info(kSelective, u": sync state closed.");
    return true;
  };
  Info(kSelective, u": _BuildSyncDataBySelectiveEstimation begin");
  Record(u"***Begin to load update folder list from database***");
  uint32_t start = plat::TickCount();
  uint32_t count = 0;
  int r = _LoadingLogFromDB(count, true);
  if (r == BUILD_CLOSING) return r;
  if (r != BUILD_OK) {
    Record(u"***Failed to load all of sync logs from DB.***");
    LogAt(LogCategoryBuildTreeLoadDB, LogLevelWarning, kSelective, u": _LoadingLogFromDB fail.");
    return r;
  }
  LogAt(LogCategoryBuildTree, LogLevelInfo, kSelective,
        Format(u"selected sync,load db cost time:%dms, count:%d", static_cast<int>(Since(start)),
               static_cast<int>(count)));
  DebugTrace(u"Total count of DB Items: %d", static_cast<int>(count));
  m_ePhase = SYNC_PHASE_BUILD;
  Record(u"***Success to load update folder list from database***");
  if (closed()) return BUILD_CLOSING;

  Record(u"***Begin to load update folder list from local folder***");
  start = plat::TickCount();
  std::clock_t clockStart = std::clock();
  if (!m_pMergeRoot) return BUILD_LISTING_FAILED;
  RefreshRootSpecialFolders();
  // Listing mode and selectedOnly are both 0 here, where the full build passes mode 1 and a
  // selectedOnly taken from the configuration.
  r = _LoadSubFileList(m_pMergeRoot.get(), m_pMergeRoot->GetLocalRootPath(), CMergeBase::kSideLocal, 1, 0, 1, 0);
  if (r < 0) {
    LogAt(LogCategoryBuildTreeLocalList, LogLevelWarning, kSelective, Format(u": _LoadSubFileList failed|error:%d", r));
    Record(u"***Failed to load update folder list from local folder***");
    return r == -4 ? BUILD_LOCAL_BELOW_ROOT : BUILD_LISTING_FAILED;
  }
  LogAt(LogCategoryBuildTreeLocalList, LogLevelInfo, kSelective,
        Format(u"selected sync,load local data cost time:%dms", static_cast<int>(Since(start))));
  DebugTrace(u"Total count of LOCAL _LoadSubFileList: %d", r);
  LogAt(LogCategoryBuildTreeLocalList, LogLevelInfo, kSelective, Format(u": _LoadSubFileList total count|cnt:%d", r));
  Record(Format(u"***Success to load update folder list from local folder,total cost time: %lf senconds ***",
                SecondsSince(clockStart)));
  if (closed()) return BUILD_CLOSING;

  // The failed folders again from the server; with FullSyncSharedFolder set,
  // the selected shared folders in full first.
  Record(u"***Begin to load update folder list from unsucceededList***");
  start = plat::TickCount();
  clockStart = std::clock();
  if (GetFullSyncSharedFolder()) {
    // The same arguments as the full build's server listing of a partly selected drive: mode 1,
    // selectedOnly 1.
    r = _LoadSubFileList(m_pMergeRoot.get(), m_pMergeRoot->GetServerRootPath(), CMergeBase::kSideServer, 1, 1, 1, 1);
    if (r < 0) {
      DebugTrace(u"Failed to _LoadSubFileList() [errcode: %d]", r);
      Warn(kSelective, Format(u": full sync shared folder _LoadSubFileList load server list fail|error%d", r));
      return BUILD_LISTING_FAILED;
    }
    RefreshRootSpecialFolder(u". Shared_folder");
    if (closed()) return BUILD_CLOSING;
  }
  // Answers a BUILD_ code rather than a count, so it is compared with BUILD_OK and returned as it
  // is, not tested for a negative value like the listings.
  r = _ReloadServerSideUnsucceededList();
  if (r == BUILD_CLOSING) return r;
  if (r != BUILD_OK) {
    LogAt(LogCategoryBuildTreeUnsuccessList, LogLevelWarning, kSelective, u": _ReloadServerSideUnsucceededList failed");
    Record(u"***Failed to update folder list from unsucceededList.***");
    return r;
  }
  Record(Format(u"***Success to load update folder list from unsucceededList,total cost time: %lf senconds ***",
                SecondsSince(clockStart)));
  LogAt(LogCategoryBuildTree, LogLevelInfo, kSelective,
        Format(u"selected sync,load last fail data cost time:%dms", static_cast<int>(Since(start))));
  if (closed()) return BUILD_CLOSING;

  Record(u"***Begin to load update folder list from server***");
  start = plat::TickCount();
  clockStart = std::clock();
  r = _LoadingServerSideUpdateFolderListV2();
  if (r == BUILD_CLOSING) return r;
  if (r != BUILD_OK) {
    LogAt(LogCategoryBuildTreeUpdateList, LogLevelWarning, kSelective, u": _LoadingServerSideUpdateFolderListV2 failed");
    Record(u"***Failed to update folder list from server side.***");
    return r;
  }
  LogAt(LogCategoryBuildTree, LogLevelInfo, kSelective,
        Format(u"selected sync,load last fail data cost time:%d", static_cast<int>(Since(start))));
  Record(Format(u"***Success to load update folder list from server,total cost time: %lf senconds ***",
                SecondsSince(clockStart)));
  Info(kSelective, u": _BuildSyncDataBySelectiveEstimation end");
  // A close during the last step still turns a good result into BUILD_CLOSING, so the caller does
  // not take the build for a completed one.
  return closed() ? BUILD_CLOSING : BUILD_OK;
}

// Writes a default-made time for this local root; without a sync log object the call does nothing.
void CHVOSyncMgr::ResetUpdateBaseTime() {
  if (!m_pSyncLogInfo) return;
  m_pSyncLogInfo->SetServerTimeToSyncConfig(m_szLocalRootPath, SyncFileTime{});
}
