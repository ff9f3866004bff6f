#pragma once
// The records the engine hands its host with a notice (CHVOSyncCallback's
// OnSyncNotify): their layouts are what the host reads. Integers are
// little-endian; texts are UTF-16, zero-terminated inside their width.
#include <cstddef>
#include <cstdint>

// A sync state record (code 7, posted): 24 bytes.
struct stSYNC_STATE {
  int64_t syncId;
  int32_t state;
  int32_t result;  // 1 unless the writer clears it
  int32_t count;
  int32_t readyCount;  // state 8 only
};
static_assert(sizeof(stSYNC_STATE) == 24);
static_assert(offsetof(stSYNC_STATE, state) == 8);
static_assert(offsetof(stSYNC_STATE, result) == 12);
static_assert(offsetof(stSYNC_STATE, count) == 16);
static_assert(offsetof(stSYNC_STATE, readyCount) == 20);

// The result of one item (codes 1 and 11, posted): 3,104 bytes.
struct stSYNC_FILE_RES {
  int64_t syncId;
  char16_t path[1024];
  int32_t isFolder;
  int32_t action;
  int32_t result;
  int32_t transErr;
  int32_t subErr;
  char16_t text[512];  // at most 510 characters are written
  uint32_t unused;
};
static_assert(sizeof(stSYNC_FILE_RES) == 3104);
static_assert(offsetof(stSYNC_FILE_RES, path) == 8);
static_assert(offsetof(stSYNC_FILE_RES, isFolder) == 2056);
static_assert(offsetof(stSYNC_FILE_RES, action) == 2060);
static_assert(offsetof(stSYNC_FILE_RES, result) == 2064);
static_assert(offsetof(stSYNC_FILE_RES, transErr) == 2068);
static_assert(offsetof(stSYNC_FILE_RES, subErr) == 2072);
static_assert(offsetof(stSYNC_FILE_RES, text) == 2076);

// The progress value (code 4): 0 syncing, 1 idle, 2 initial sync not finished.
struct stSYNC_PROGRESS_INFO {
  uint16_t value;
};
inline constexpr uint16_t kSyncProgressSyncing = 0;
inline constexpr uint16_t kSyncProgressIdle = 1;
inline constexpr uint16_t kSyncProgressInitialSync = 2;

// The user's answer to a conflict.
enum ConflictSolution : int32_t {
  CONFLICT_SOLUTION_NONE = 0,
  CONFLICT_SOLUTION_SKIP = 1,
  CONFLICT_SOLUTION_KEEP_NEWER = 2,
  CONFLICT_SOLUTION_CANCEL = 3,  // stop syncing; never remembered
  CONFLICT_SOLUTION_BACKUP = 4,  // back up the local copy, then download
};

// A conflict to put to the user (code 2, posted): polymorphic, deleted
// through its virtual destructor by the side that receives it.
struct stSYNC_CONFLICT {
  virtual ~stSYNC_CONFLICT() = default;
  int64_t syncId = 0;
  int32_t firstSync = 0;  // the manager's first-sync flag
  int32_t newItem = 0;    // 1 when the item is not in the database log
  int32_t form = 0;       // 0 plain (stSYNC_FILE_CONFLICT), 1 backup (stSYNC_CONFLICT_BACKUP_INFO)
  char16_t path[1024] = {};  // below the sync root, with a leading "\"
};
inline constexpr int32_t kConflictFormPlain = 0;
inline constexpr int32_t kConflictFormBackup = 1;

struct stSYNC_FILE_CONFLICT : stSYNC_CONFLICT {
  uint64_t localSize = 0;
  uint64_t serverSize = 0;
  uint64_t localTime = 0;   // FILETIME
  uint64_t serverTime = 0;  // FILETIME
};

struct stSYNC_CONFLICT_BACKUP_INFO : stSYNC_CONFLICT {
  char16_t backupPath[1024] = {};
  char16_t userName[64] = {};
  char16_t modifierName[64] = {};
  uint64_t serverTime = 0;  // FILETIME
};

// The conflict records carry a virtual destructor; their fields' places are
// still what the host reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(stSYNC_CONFLICT, syncId) == 8);
static_assert(offsetof(stSYNC_CONFLICT, firstSync) == 16);
static_assert(offsetof(stSYNC_CONFLICT, newItem) == 20);
static_assert(offsetof(stSYNC_CONFLICT, form) == 24);
static_assert(offsetof(stSYNC_CONFLICT, path) == 28);
static_assert(sizeof(stSYNC_FILE_CONFLICT) == 2112);
static_assert(sizeof(stSYNC_CONFLICT_BACKUP_INFO) == 4392);
#pragma GCC diagnostic pop

// The paths of a setting the engine added (code 13, direct).
struct stSYNC_ADDSYNCSETTING_PATH {
  char16_t path[1024];
  char16_t resourceKey[520];
};

// The tray state the engine asks for while another user's placeholder root
// is unlinked (code 33, direct).
enum _TRAYICON_STAT : int32_t { TRAYICON_STAT_UNLINKING = 3 };

// The notice codes of OnSyncNotify.
enum SyncNotifyCode : int32_t {
  kNotifySyncResult = 1,
  kNotifyConflict = 2,
  kNotifyProgress = 4,
  kNotifyTransferInfo = 5,
  kNotifyPendingToUser = 6,
  kNotifySyncState = 7,
  kNotifyServerError8 = 8,
  kNotifyServerError9 = 9,
  kNotifyMissingSyncFolders = 10,
  kNotifyRootFolderName = 11,
  kNotifyCookieChanged = 12,
  kNotifyAddSyncSettingPath = 13,
  kNotifyNotNtfs = 15,
  kNotifyDeleteConfirm = 16,
  kNotifyDeleteConfirmOther = 17,
  kNotifyRegistrationRemovedFiles = 19,
  kNotifySyncStopped = 20,
  kNotifyDeleteConfirmSetup = 21,
  kNotifyDataMigrateResult = 22,
  kNotifyDataMigrateStart = 23,
  kNotifyDataMigrateItem = 24,
  kNotifyDataMigrateEnd = 25,
  kNotifyMigrateFailedItem = 26,
  kNotifyMigrateFailedState = 27,
  kNotifySharedMigrateResult = 28,
  kNotifySharedMigrateStart = 29,
  kNotifySharedMigrateItem = 30,
  kNotifySharedMigrateEnd = 31,
  kNotifyIsItemSyncFailed = 32,
  kNotifyTrayState = 33,
};
