/*
 * Turns the numeric codes of sync work into one result vocabulary and into the text the logs
 * print. A finished transfer's error and sub-error become a SYNC_RES, with the server's own codes
 * decoded in a second step, and a move record becomes the schedule that carries it out. The name
 * functions go the other way, from a number to its identifier, by scanning constant tables.
 * Nothing here keeps state or takes a lock, so calls may come in any order and from any thread.
 */
#include "SyncResults.h"

namespace {

// Shared answer for a value without a row. Since it is real text and not null, a caller can hand
// the result straight to a %s, as the <RESULT> trace of RetryUnansweredPaths does.
constexpr char16_t kNotDefined[] = u"not defined";

// The value is a plain number, not the enumerator, so the compiler does not tie a row to its enum:
// renumbering an enum means editing its table by hand.
struct NamedValue {
  int32_t value;
  const char16_t* name;
};

// Linear scan where the first matching row wins, so a duplicated value would hide the later row. N
// is deduced from the array, so a new row needs no count changed, and the rows need no order. The
// pointer returned is to a literal and must not be freed.
template <size_t N>
const char16_t* Lookup(const NamedValue (&table)[N], int32_t value) {
  for (const NamedValue& e : table)
    if (e.value == value) return e.name;
  return kNotDefined;
}

// Only these carry a name in the logs; the values named by identifier alone
// print "not defined".
constexpr NamedValue kScheduleNames[] = {
    {0, u"SCHEDULE_NO"},
    {1, u"SCHEDULE_UPLOAD"},
    {2, u"SCHEDULE_DOWNLOAD"},
    {3, u"SCHEDULE_UPLOAD_DST"},
    {4, u"SCHEDULE_DEL_SERVER"},
    {5, u"SCHEDULE_DEL_LOCAL"},
    {6, u"SCHEDULE_MOVE_SERVER"},
    {7, u"SCHEDULE_MOVE_LOCAL"},
    {8, u"SCHEDULE_RENAME_SERVER"},
    {9, u"SCHEDULE_RENAME_LOCAL"},
    {10, u"SCHEDULE_CONFLICT"},
    {12, u"SCHEDULE_MOVE_TO_COPY"},
    {13, u"SCHEDULE_MOVE_TO_COPYDELETE"},
    {14, u"SCHEDULE_MOVE_TO_UPLOADDELETE"},
};

constexpr NamedValue kFileSyncNames[] = {
    {0, u"FILE_SYNC_UNDETERMINED"}, {1, u"FILE_SYNC_SUCCESS"}, {2, u"FILE_SYNC_FAIL"},
    {3, u"FILE_SYNC_SCHEDULE"},     {4, u"FILE_SYNC_PENDING"},
};

constexpr NamedValue kExistJobNames[] = {
    {0, u"EXIST_JOB_NOTHING"},
    {1, u"EXIST_JOB_ADD_LOG"},
    {2, u"EXIST_JOB_UPDATE_LOG"},
    {3, u"EXIST_JOB_DEL_SYNCINFO"},
};

// The numbering has gaps that fall through to the default text: 20 and 25 have rows, while 21
// prints "not defined".
constexpr NamedValue kSyncResNames[] = {
    {0, u"SYNC_RES_SUCCESS"},
    {1, u"SYNC_RES_UNKNOWN"},
    {2, u"SYNC_RES_CLOSING_MONITOR"},
    {3, u"SYNC_RES_DO_NOT_SCHEDULED"},
    {4, u"SYNC_RES_PARENT_NOT_EXIST"},
    {5, u"SYNC_RES_CONF_SKIP"},
    {6, u"SYNC_RES_CONF_CANCEL"},
    {7, u"SYNC_RES_NOT_EXIST"},
    {8, u"SYNC_RES_ALREADY_EXIST"},
    {9, u"SYNC_RES_FILE_DIR"},
    {10, u"SYNC_RES_FILE_DEL"},
    {11, u"SYNC_RES_DIR_ADD"},
    {12, u"SYNC_RES_SCHEDULE"},
    {13, u"SYNC_RES_ABNORMAL_FILEINFO"},
    {14, u"SYNC_RES_FAIL_MOVE"},
    {15, u"SYNC_RES_LOCAL_IO_ERROR"},
    {16, u"SYNC_RES_SERVER_IO_ERROR"},
    {17, u"SYNC_RES_LOCAL_ACCESS_DENIED"},
    {18, u"SYNC_RES_INCONSISTENT_FILE_SIZE"},
    {19, u"SYNC_RES_IMPROPER_TO_SYNC"},
    {20, u"SYNC_RES_LOCAL_NOT_ENOUGHSPACE"},
    {25, u"SYNC_RES_SYNCMALWAREFILEFAILED"},
    {0x40001, u"SYNC_RES_DISCONNECT"},
    {0x40002, u"SYNC_RES_SOCK_STATE"},
    {0x80001, u"SYNC_RES_LEN_FILENAME"},
    {0x80002, u"SYNC_RES_LEN_FULLPATH"},
    {0x80003, u"SYNC_RES_LEN_FOLDERNAME"},
    {0x80004, u"SYNC_RES_BIG_CAPACITY"},
    {0x80005, u"SYNC_RES_TOTAL_CAPACITY"},
    {0x80006, u"SYNC_RES_BIG_FILE"},
    {0x80007, u"SYNC_RES_SHARE_READONLY"},
    {0x80008, u"SYNC_RES_MULTIMEDIA_UP"},
    {0x80009, u"SYNC_RES_MULTIMEDIA_DOWN"},
    {0x8000A, u"SYNC_RES_MALWARE"},
    {0x8000B, u"SYNC_RES_NOT_ALLOWED_NAME"},
    {0x8000C, u"SYNC_RES_EXCEPTION_NAME"},
    {0x8000F, u"SYNC_RES_SYNCLIMITEDFILEFAILED4UPLOAD"},
    {0x80010, u"SYNC_RES_SYNCLIMITEDFILEFAILED4DOWNLOAD"},
    {0x80013, u"SYNC_RES_FILE_IS_LOCKED"},
};

// Decodes the code the server itself sent, reached only through transfer error 7. These numbers
// are a separate space from the transfer errors: 36 here is SYNC_RES_NOT_EXIST, but as a transfer
// error it is SYNC_RES_OS_UPDATED, so the two switches cannot be merged.
SYNC_RES FromServerCode(int32_t code) {
  switch (code) {
    case 23: return SYNC_RES_BIG_CAPACITY;
    case 36:
    case 37: return SYNC_RES_NOT_EXIST;
    case 69:
    case 1069: return SYNC_RES_MULTIMEDIA_UP;
    case 71: return SYNC_RES_MALWARE;
    case 1001: return SYNC_RES_PARENT_NOT_EXIST;
    case 1003: return SYNC_RES_TOTAL_CAPACITY;
    case 1008:
    case 1009: return SYNC_RES_ALREADY_EXIST;
    case 1010: return SYNC_RES_LEN_FOLDERNAME;
    case 1011: return SYNC_RES_DELETED_ON_SERVER;
    case 1015: return SYNC_RES_SAME_NAME_AT_TARGET;
    case 1016: return SYNC_RES_NOT_ALLOWED_NAME;
    case 1022: return SYNC_RES_BIG_FILE;
    case 1042: return SYNC_RES_LEN_FULLPATH;
    case 1058:
    case 1059: return SYNC_RES_SERVER_IO_ERROR;
    case 1063: return SYNC_RES_LEN_FILENAME;
    case 1076: return SYNC_RES_SYNCLIMITEDFILEFAILED4UPLOAD;
    case 1078: return SYNC_RES_FILE_IS_LOCKED;
    case 1089: return SYNC_RES_IN_TRASH;
    case 1206: return SYNC_RES_INVALID_SHARE;
    case 1210: return SYNC_RES_SHARE_READONLY;
    case 1236: return SYNC_RES_NO_WRITE_PERMISSION;
    case 1998:
    case 2001:
    case 2002:
    case 2003: return SYNC_RES_SESSION_ENDED;
    case 2200: return SYNC_RES_EXTERNAL_LIMIT;
    case 3306: return SYNC_RES_FILE_IN_UPLOAD;
    // A server code without a case still counts as a failure, but its number is lost here; a
    // caller that needs it must keep the sub-error.
    default: return SYNC_RES_UNKNOWN;
  }
}

}  // namespace

// The four wrappers take int32_t, so an enum value or a raw number from elsewhere can be passed
// without a range check.
const char16_t* ScheduleName(int32_t value) { return Lookup(kScheduleNames, value); }
const char16_t* SyncResultName(int32_t value) { return Lookup(kSyncResNames, value); }
const char16_t* FileSyncStateName(int32_t value) { return Lookup(kFileSyncNames, value); }
const char16_t* ExistJobName(int32_t value) { return Lookup(kExistJobNames, value); }

// The transfer error picks the result; subError is read only for 6, 7 and 24 and ignored
// otherwise. A transfer error is not itself a SYNC_RES: 5 gives SYNC_RES_LOCAL_ACCESS_DENIED,
// whereas SyncResultName(5) would print SYNC_RES_CONF_SKIP, so convert before logging.
SYNC_RES SyncResultFromTransfer(int32_t transferError, int32_t subError) {
  switch (transferError) {
    case 0: return SYNC_RES_SUCCESS;
    case 0x40001: return SYNC_RES_DISCONNECT;
    case 0x40002: return SYNC_RES_SOCK_STATE;
    case 2: return SYNC_RES_NOT_EXIST;
    // For example, (7, 1003) ends as SYNC_RES_TOTAL_CAPACITY and (7, 5) as SYNC_RES_UNKNOWN.
    case 7: return FromServerCode(subError);
    case 5:
    case 20: return SYNC_RES_LOCAL_ACCESS_DENIED;
    case 8: return SYNC_RES_INCONSISTENT_FILE_SIZE;
    case 24:
      if (subError == 404) return SYNC_RES_NOT_EXIST;
      if (subError == 422) return SYNC_RES_FILE_ENCRYPTED;
      return SYNC_RES_UNKNOWN;
    case 26: return SYNC_RES_TRANSFER_STOPPED;
    case 16: return SYNC_RES_LOCAL_PATH_NOT_FOUND;
    case 27: return SYNC_RES_LEN_FILENAME;
    case 28: return SYNC_RES_LEN_FULLPATH;
    // Shares sub-error 422 with case 24 but differs in its fallback: (6, 500) is
    // SYNC_RES_SERVER_IO_ERROR, while (24, 500) is SYNC_RES_UNKNOWN.
    case 6:
      if (subError == 415) return SYNC_RES_SYNCLIMITEDFILEFAILED4DOWNLOAD;
      if (subError == 422) return SYNC_RES_FILE_ENCRYPTED;
      return SYNC_RES_SERVER_IO_ERROR;
    case 34: return SYNC_RES_UNMATCHED_FOLDER;
    case 35: return SYNC_RES_UNMATCHED_RENAME;
    case 36: return SYNC_RES_OS_UPDATED;
    case 37: return SYNC_RES_DATA_CORRUPTION;
    case 38: return SYNC_RES_UNMATCHED_FILE;
    default: return SYNC_RES_UNKNOWN;
  }
}

// A null record or a kind other than rename and move gives SCHEDULE_NO, so an item without a move
// record can be passed as it is.
SCHEDULE ScheduleForMoveRecord(const SYNC_MOVE_ADDITIONAL_INFO* record) {
  if (!record) return SCHEDULE_NO;
  // A nonzero localSide selects the _LOCAL schedule and zero the _SERVER one; a rename record with
  // localSide 0 gives SCHEDULE_RENAME_SERVER.
  if (record->kind == kMoveRecordRename) return record->localSide ? SCHEDULE_RENAME_LOCAL : SCHEDULE_RENAME_SERVER;
  if (record->kind == kMoveRecordMove) return record->localSide ? SCHEDULE_MOVE_LOCAL : SCHEDULE_MOVE_SERVER;
  return SCHEDULE_NO;
}
