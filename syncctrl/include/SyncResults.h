#pragma once
// The four values the sync manager talks in for every item of the merge
// tree: its sync state (FILE_SYNC), its planned action (SCHEDULE), the
// result of its last action (SYNC_RES) and the follow-up its database row
// needs (EXIST_JOB), with the names the log lines print; how a finished
// transfer's error becomes a SYNC_RES; how a move/rename record becomes a
// SCHEDULE.
#include <cstdint>
#include <string>

enum FILE_SYNC : int32_t {
  FILE_SYNC_UNDETERMINED = 0,
  FILE_SYNC_SUCCESS = 1,
  FILE_SYNC_FAIL = 2,
  FILE_SYNC_SCHEDULE = 3,
  FILE_SYNC_PENDING = 4,
};

enum SCHEDULE : int32_t {
  SCHEDULE_NO = 0,
  SCHEDULE_UPLOAD = 1,
  SCHEDULE_DOWNLOAD = 2,
  SCHEDULE_UPLOAD_DST = 3,
  SCHEDULE_DEL_SERVER = 4,
  SCHEDULE_DEL_LOCAL = 5,
  SCHEDULE_MOVE_SERVER = 6,
  SCHEDULE_MOVE_LOCAL = 7,
  SCHEDULE_RENAME_SERVER = 8,
  SCHEDULE_RENAME_LOCAL = 9,
  SCHEDULE_CONFLICT = 10,
  // 11, 15 and 16 have no name in the logs.
  SCHEDULE_MANUAL_RESYNC_DIR = 11,  // a folder of a user-requested resync, after its reload
  SCHEDULE_MOVE_TO_COPY = 12,
  SCHEDULE_MOVE_TO_COPYDELETE = 13,
  SCHEDULE_MOVE_TO_UPLOADDELETE = 14,
  SCHEDULE_PENDING_DIR = 15,        // a pending folder, executed with its scheduled children
  SCHEDULE_MOVE_LOCKED_SOURCE = 16, // a server move whose source is locked by another user
};

enum EXIST_JOB : int32_t {
  EXIST_JOB_NOTHING = 0,
  EXIST_JOB_ADD_LOG = 1,
  EXIST_JOB_UPDATE_LOG = 2,
  EXIST_JOB_DEL_SYNCINFO = 3,
};

enum SYNC_RES : int32_t {
  SYNC_RES_SUCCESS = 0,
  SYNC_RES_UNKNOWN = 1,
  SYNC_RES_CLOSING_MONITOR = 2,
  SYNC_RES_DO_NOT_SCHEDULED = 3,
  SYNC_RES_PARENT_NOT_EXIST = 4,
  SYNC_RES_CONF_SKIP = 5,
  SYNC_RES_CONF_CANCEL = 6,
  SYNC_RES_NOT_EXIST = 7,
  SYNC_RES_ALREADY_EXIST = 8,
  SYNC_RES_FILE_DIR = 9,
  SYNC_RES_FILE_DEL = 10,
  SYNC_RES_DIR_ADD = 11,
  SYNC_RES_SCHEDULE = 12,
  SYNC_RES_ABNORMAL_FILEINFO = 13,
  SYNC_RES_FAIL_MOVE = 14,
  SYNC_RES_LOCAL_IO_ERROR = 15,
  SYNC_RES_SERVER_IO_ERROR = 16,
  SYNC_RES_LOCAL_ACCESS_DENIED = 17,
  SYNC_RES_INCONSISTENT_FILE_SIZE = 18,
  SYNC_RES_IMPROPER_TO_SYNC = 19,
  SYNC_RES_LOCAL_NOT_ENOUGHSPACE = 20,
  SYNC_RES_TRANSFER_STOPPED = 21,
  SYNC_RES_LOCAL_PATH_NOT_FOUND = 23,
  SYNC_RES_SYNCMALWAREFILEFAILED = 25,
  SYNC_RES_FILE_ENCRYPTED = 27,
  SYNC_RES_DISCONNECT = 0x40001,
  SYNC_RES_SOCK_STATE = 0x40002,
  SYNC_RES_LEN_FILENAME = 0x80001,
  SYNC_RES_LEN_FULLPATH = 0x80002,
  SYNC_RES_LEN_FOLDERNAME = 0x80003,
  SYNC_RES_BIG_CAPACITY = 0x80004,
  SYNC_RES_TOTAL_CAPACITY = 0x80005,
  SYNC_RES_BIG_FILE = 0x80006,
  SYNC_RES_SHARE_READONLY = 0x80007,
  SYNC_RES_MULTIMEDIA_UP = 0x80008,
  SYNC_RES_MULTIMEDIA_DOWN = 0x80009,
  SYNC_RES_MALWARE = 0x8000A,
  SYNC_RES_NOT_ALLOWED_NAME = 0x8000B,
  SYNC_RES_EXCEPTION_NAME = 0x8000C,
  SYNC_RES_SESSION_ENDED = 0x8000D,
  SYNC_RES_SYNCLIMITEDFILEFAILED4UPLOAD = 0x8000F,
  SYNC_RES_SYNCLIMITEDFILEFAILED4DOWNLOAD = 0x80010,
  SYNC_RES_SPECIAL_CHARACTER = 0x80011,
  SYNC_RES_SAME_NAME_AT_TARGET = 0x80012,
  SYNC_RES_FILE_IS_LOCKED = 0x80013,
  SYNC_RES_SAME_FOLDER_AT_TARGET = 0x80014,
  SYNC_RES_READONLY_PARENT = 0x80015,
  SYNC_RES_EXTERNAL_LIMIT = 0x80016,
  SYNC_RES_DELETED_ON_SERVER = 0x80017,
  SYNC_RES_UNMATCHED_FOLDER = 0x80018,
  SYNC_RES_CHILD_MOVE_BLOCKED = 0x80019,
  SYNC_RES_INVALID_SHARE = 0x8001A,
  SYNC_RES_UNMATCHED_RENAME = 0x8001B,
  SYNC_RES_OS_UPDATED = 0x8001C,
  SYNC_RES_FILE_IN_UPLOAD = 0x8001E,
  SYNC_RES_READONLY_FOLDER = 0x8001F,
  SYNC_RES_NO_WRITE_PERMISSION = 0x80020,
  SYNC_RES_SETTLED = 0x100001,
  // Produced by no operation; the actions treat it like SYNC_RES_SESSION_ENDED.
  SYNC_RES_SESSION_ENDED_OTHER = 0x100002,
  SYNC_RES_IN_TRASH = 0x100003,
  SYNC_RES_UNMATCHED_FILE = 0x100004,
  SYNC_RES_DATA_CORRUPTION = 0x100006,
};
// A limit of the service: an action with this bit is never retried.
inline constexpr int32_t kSyncResLimitBit = 0x80000;

// The move/rename record an item carries while a rename or move is applied
// to it; at most one at a time.
struct SYNC_MOVE_ADDITIONAL_INFO {
  int32_t kind = 0;           // 1 rename, 2 move
  uint8_t localSide = 0;      // set: the local item is moved or renamed; clear: the server item
  std::u16string newName;
  std::u16string destination; // kind 2: the destination folder's relative path
};
inline constexpr int32_t kMoveRecordRename = 1;
inline constexpr int32_t kMoveRecordMove = 2;

// The names the logs print; "not defined" for a value without a name.
// Constant texts, no allocation.
const char16_t* ScheduleName(int32_t value);
const char16_t* SyncResultName(int32_t value);
const char16_t* FileSyncStateName(int32_t value);
const char16_t* ExistJobName(int32_t value);

// The result of a finished transfer or server request: the sub-error is an
// HTTP status for transfer errors 6 and 24 and the server's own error code
// for 7.
SYNC_RES SyncResultFromTransfer(int32_t transferError, int32_t subError);
// 9 local rename, 8 server rename, 7 local move, 6 server move, else 0
// (also for a null record).
SCHEDULE ScheduleForMoveRecord(const SYNC_MOVE_ADDITIONAL_INFO* record);
