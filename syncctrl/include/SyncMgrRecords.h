#pragma once
// The records a sync manager exchanges with the sync controller and its
// receiver window: the per-root setting InitSyncMgr takes, the state notice
// and the per-item result posted to the receiver, the notice of a sync
// setting the engine added itself, the window messages of the manager, and
// the manager's build phase.
#include <cstddef>
#include <cstdint>

#include "MsgReceiver.h"
#include "SyncNoticeRecords.h"
#include "plat/time.h"
#include "plat/window.h"

// The window messages a sync manager posts to the controller's receiver
// window (WM_APP + n).
inline constexpr uint32_t kMsgSyncConflict = plat::win::kWmApp + 1002;       // conflict record
inline constexpr uint32_t kMsgSyncFileResult = plat::win::kWmApp + 1004;     // stSYNC_FILE_RES*
inline constexpr uint32_t kMsgSyncTransferNotice = plat::win::kWmApp + 1007; // transfer notice
inline constexpr uint32_t kMsgSyncPendingNotice = plat::win::kWmApp + 1008;  // no parameters: an item is held pending
// kMsgSyncState (WM_APP + 1009, stSYNC_STATE*) is the receiver's (MsgReceiver.h).
inline constexpr uint32_t kMsgSyncRootFolder = plat::win::kWmApp + 1010;     // root folder report
inline constexpr uint32_t kMsgSyncRootNotNtfs = plat::win::kWmApp + 1012;    // no parameters
inline constexpr uint32_t kMsgSyncDeleteReport = plat::win::kWmApp + 1013;   // char16_t[1024], receiver frees
inline constexpr uint32_t kMsgSyncRegisterRemovedFiles = plat::win::kWmApp + 1015;  // no parameters
inline constexpr uint32_t kMsgSyncDeleteQuestion = plat::win::kWmApp + 1016;  // char16_t[1024], lParam: dialog kind
inline constexpr uint32_t kMsgSyncMigrateState = plat::win::kWmApp + 1022;

// The dialog kinds of a delete question (lParam of kMsgSyncDeleteQuestion,
// the callback code the receiver calls with the text).
inline constexpr intptr_t kDeleteDialogAsk = 16;
inline constexpr intptr_t kDeleteDialogLogout = 17;
inline constexpr intptr_t kDeleteDialogOneDriveSetup = 21;

// The delete-dialog state the host sets when the user answers.
inline constexpr int32_t kDelDlgStateNone = -1;
inline constexpr int32_t kDelDlgStateRevert = 1;
inline constexpr int32_t kDelDlgStateConfirm = 2;

// The callback codes the manager sends its host through the controller.
inline constexpr int32_t kSyncCallbackStopped = 20;           // int 0: the manager stops
inline constexpr int32_t kSyncCallbackAddSyncSetting = 13;    // stSYNC_ADDSYNCSETTING_PATH*

// The per-root setting the controller builds and hands to InitSyncMgr.
struct stSYNC_MGR_SETTING {
  int64_t syncId;
  int32_t alwaysOne;  // 1, not read
  int32_t autoSync;   // the controller passes 1
  int32_t firstSync;
  plat::SystemTime configTime;
  char16_t localRootPath[1024];
  char16_t serverRootPath[1024];  // only logged
};
static_assert(offsetof(stSYNC_MGR_SETTING, configTime) == 20);
static_assert(offsetof(stSYNC_MGR_SETTING, localRootPath) == 36);
static_assert(offsetof(stSYNC_MGR_SETTING, serverRootPath) == 2084);

// The state notice (stSYNC_STATE, posted with kMsgSyncState), the result of
// one item (stSYNC_FILE_RES, kMsgSyncFileResult) and the notice of a sync
// setting the engine added (stSYNC_ADDSYNCSETTING_PATH) are the host's
// records. State codes: 1 started, 2 tree built, 4 merge started, 5 merged,
// 6 a monitoring pass starts, 7 idle again, 8 a paused pass recorded changes.

// The manager's build phase, also sent to the sync program.
enum SyncPhase : int32_t {
  SYNC_PHASE_NONE = 0,
  SYNC_PHASE_BUILD = 1,      // listings loaded into the tree
  SYNC_PHASE_DETERMINE = 2,
  SYNC_PHASE_MERGE = 3,
  SYNC_PHASE_FAILED = 4,
  SYNC_PHASE_MERGED = 5,     // monitoring
};

// The results of the tree builds and of their loaders.
enum BuildResult : int32_t {
  BUILD_OK = 0,
  BUILD_NO_UPDATE_LIST = 3,     // the selective build cannot use the update list
  BUILD_FAILURE_LIST = 4,       // the failure list could not be read
  BUILD_LISTING_FAILED = 5,     // local root unreadable, server listing failed or cancelled
  BUILD_LOCAL_BELOW_ROOT = 7,   // the local listing failed below the root
  BUILD_CLOSING = 8,            // the manager is closing: no failure
  BUILD_NEED_FULL = 9,          // a full build is needed
};
