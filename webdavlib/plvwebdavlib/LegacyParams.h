/*
 * Plain data structs carry the inputs of one server command each, with no methods and no checks of
 * their own. Numbers start at zero and texts empty, so a field the caller leaves alone has a
 * defined value. The list records share a paging pair, startNum and pagingRow. Strings and vectors
 * own their contents, while the part buffer of the parallel upload is a bare pointer into the
 * caller's memory.
 */
#pragma once
// Parameter records of the older command API's calls that the REST records
// do not cover. The command borrows the caller's record for one call.
#include <cstdint>
#include <string>
#include <vector>

#include "WebDAVRecords.h"

// Lock query, lock info, shared-folder link settings, legacy file info.
struct stLEGACY_KEY_PARAM {
  std::u16string resourceKey;
  std::u16string localPath;
};

struct stGET_ALL_FOLDER_PARAM {
  std::u16string resourceKey;
  std::u16string localPath;
  int32_t startNum = 0;
  int32_t pagingRow = 0;
};

struct stGET_ALL_FILE_LIST_PARAM {
  std::vector<std::u16string> resourceKeys;  // at least one
  std::u16string localPath;
  int32_t startNum = 0;
  int32_t pagingRow = 0;
};

struct stSHARED_FOLDER_LIST_PARAM {
  int32_t startNum = 0;
  int32_t pagingRow = 0;
  std::u16string sort;
  std::u16string order;
};

struct stSYNC_UPDATE_LIST_PARAM {
  std::u16string resourceKey;
  std::u16string localPath;
  FILETIME_VALUE baseTime = 0;  // local time
  // Unsigned here, though the other list records use a signed startNum; a -1 assigned to it
  // becomes 4294967295.
  uint32_t startNum = 0;
  int32_t pagingRow = 0;
};

struct stCOPY_FILE_SHARED_PARAM {
  int32_t overwrite = 0;
  std::u16string sourceKey;
  std::u16string targetParentKey;
  std::u16string newName;
  std::u16string targetPath;
};

struct stDO_KICKOUT_PARAM {
  std::u16string targetClientKey;
  int32_t kickAll = 0;
};

struct stKICKOUT_SESSION_PARAM {
  std::u16string accountKey;  // the LoginOpt sub-key name
  int64_t sessionId = 0;
  int64_t serverId = 0;
};

struct stDOWNLOAD_PARAM {
  std::u16string resourceKey;
  std::u16string localPath;
  int64_t rangeStart = 0;
  int64_t rangeEnd = 0;
  int32_t formDownload = 0;
  int64_t resourceNo = 0;
};

// ---- Socket commands ---------------------------------------------------------------------------

struct stCREATE_FOLDER_PARAM {
  int32_t notifyMode = 0;
  std::u16string path;
  std::u16string parentKey;
  std::u16string name;
};

struct stFILE_SIZE_PARAM {
  // One joined text, unlike the vector in stGET_ALL_FILE_LIST_PARAM: the keys "a" and "b" are
  // passed as "a@b".
  std::u16string resourceKeys;  // separated by "@"
  std::u16string path;
};

struct stPARALLEL_CHECK_PARAM {
  int64_t fileSize = 0;
  int32_t concurrency = 0;
  FILETIME_VALUE modifiedTime = 0;
  std::u16string parentKey;
  std::u16string writeMode;
  std::u16string name;
  std::u16string path;
};

struct stPARALLEL_PART_PARAM {
  int32_t requestHead = 0;
  int32_t waitForReply = 0;
  int32_t overwrite = 0;
  // Borrowed bytes: the struct has no destructor, so the buffer must stay valid for the whole
  // call, and a copy of the record shares the same buffer.
  const uint8_t* partData = nullptr;
  // 32 bits wide while the file and part sizes have 64, so one buffer holds at most 2147483647
  // bytes.
  int32_t partLength = 0;
  int32_t partIndex = 0;
  int64_t fileSize = 0;
  int64_t partSize = 0;
  int64_t partOffset = 0;
  FILETIME_VALUE modifiedTime = 0;
  std::u16string parentKey;
  std::u16string name;
  std::u16string parallelKey;
  std::u16string serverAddress;
  std::string storedRequestHead;
  std::u16string lastSendTime;
  std::u16string path;
};

struct stPARALLEL_RELEASE_PARAM {
  std::u16string parallelKey;
  std::u16string path;
  std::u16string serverAddress;
};
