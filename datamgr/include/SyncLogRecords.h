#pragma once
// Records and enumerations that cross the interface of the sync state
// database library (QBXDataMgr.dll). Fixed arrays hold zero-terminated UTF-16
// text (longer text is cut to n - 1 units); the standard containers and wide
// strings are shared with the modules that link the library.
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "plat/file.h"

// FILETIME as its two 32-bit halves (low first).
using SyncFileTime = plat::FileTimeRecord;

// Root kinds: each names a folder directly below the sync folder and a file
// table. Any other value names no file table (0: not known).
enum OLBRIX_FOLDERTYPE : int32_t {
  OLBRIX_FOLDER_UNKNOWN = 0,
  OLBRIX_FOLDER_PERSONAL = 1,
  OLBRIX_FOLDER_SHARED = 2,
  OLBRIX_FOLDER_GROUP = 3,
  OLBRIX_FOLDER_PUBLIC = 4,
};

// 0 group root, 1 public root, any other value shared root.
enum SERVER_SYNC_FILEPATH_TYPE : int32_t {
  SERVER_SYNC_FILEPATH_GROUP = 0,
  SERVER_SYNC_FILEPATH_PUBLIC = 1,
  SERVER_SYNC_FILEPATH_SHARED = 2,
};

// How a root's folders were chosen; stored unchanged in `syncType`. The
// values belong to the sync configuration (1 the whole root, 2 selected
// folders have effects here).
using SyncPathSelectedType = int32_t;

// Result codes of the library.
inline constexpr int32_t kDbOk = 0;
inline constexpr int32_t kDbNotOpen = 1000;        // also the wrapper's own error code
inline constexpr int32_t kDbNoTable = 1001;        // no root / no table / column text missing
inline constexpr int32_t kDbNoRow = 1002;
inline constexpr int32_t kDbKeepRootFailed = 1003;
inline constexpr int32_t kDbEmptyPath = 1004;
inline constexpr int32_t kDbRowConvert = 1005;
inline constexpr int32_t kDbServerTimeFailed = 1006;
inline constexpr int32_t kDbKeyNotFound = 12;

// One file or folder row of a file table.
struct SYNC_LOG_INFO {
  void* link = nullptr;  // not used by the library
  int32_t dir_flag = 0;  // 1 folder, 0 file
  char16_t file_name[1024] = {};      // full local path (key; lower-cased in the table)
  char16_t relative_path[1024] = {};  // "\<root folder>\..." below the sync folder
  int32_t sync_state = 0;             // overlay icon index
  int64_t file_size = 0;
  SyncFileTime file_time{};
  std::u16string file_resourcekey;
  int32_t file_attribute = 0;
};

// Node of a LogInfoResultSet: the same row with owned strings.
struct SYNC_LOG_INFO_EX {
  SYNC_LOG_INFO_EX* link = nullptr;
  int32_t dir_flag = 0;
  std::u16string file_name;
  std::u16string relative_path;
  int32_t sync_state = 0;
  int64_t file_size = 0;
  SyncFileTime file_time{};
  std::u16string file_resourcekey;
  int32_t file_attribute = 0;
};

// One tb_sync_conf_info row.
struct SYNC_CONFIG_INFO {
  char16_t localpath[1024] = {};
  int32_t syncType = 0;
};

// One tb_sync_failure_list row (check_flag is not carried).
struct SYNC_FAILURE_LOG {
  char16_t relative_path[2048] = {};
};

// One tb_owed_move row: a move or rename made here that the server has not
// answered yet, kept so that a start carries it out. The requests are the
// sync manager's own text.
struct OWED_MOVE_LOG {
  std::u16string item_key, old_relative, new_relative, requests;
  int32_t dir_flag = 0;
  int32_t config_follows = 1;
};

// One tb_file_info_migratefailed row.
struct SYNC_MIGRATE_FAILURE_LOG {
  char16_t localpath[2048] = {};
  int32_t errorcode = 0;
};

// One selected folder of a selective sync (tb_sync_conf_local_info row).
struct stSYNC_SETTING_FILTER {
  char16_t localpath[1024] = {};
  char16_t server_path[1024] = {};
  char16_t file_resourcekey[520] = {};
  uint8_t reserved[16] = {};  // filled by other modules; not used here
  char16_t tb_fail_folder_info[520] = {};
  int32_t is_folder = 0;
  char16_t topic[128] = {};
};
static_assert(offsetof(stSYNC_SETTING_FILTER, server_path) == 2048);
static_assert(offsetof(stSYNC_SETTING_FILTER, file_resourcekey) == 4096);
static_assert(offsetof(stSYNC_SETTING_FILTER, reserved) == 5136);
static_assert(offsetof(stSYNC_SETTING_FILTER, tb_fail_folder_info) == 5152);
static_assert(offsetof(stSYNC_SETTING_FILTER, is_folder) == 6192);
static_assert(offsetof(stSYNC_SETTING_FILTER, topic) == 6196);
static_assert(sizeof(stSYNC_SETTING_FILTER) == 6452);
static_assert(sizeof(SYNC_CONFIG_INFO) == 2052);
static_assert(sizeof(SYNC_FAILURE_LOG) == 4096);
static_assert(sizeof(SYNC_MIGRATE_FAILURE_LOG) == 4100);

// One entry of GetSyncSharedFileInfo.
struct stSYNC_SHARED_INFO {
  std::u16string file_name;
  int32_t dir_flag = 0;
};

// One change of UpdateSharedFolderSyncConfig; the resource key selects the row.
struct _UPDATE_SHARE_FOLDER_LOCAL_COFING {
  std::u16string localpath;
  std::u16string server_path;
  std::u16string file_resourcekey;
};

using SyncLogInfoMap = std::unordered_map<std::u16string, SYNC_LOG_INFO>;
using SyncSharedInfoList = std::list<stSYNC_SHARED_INFO>;
