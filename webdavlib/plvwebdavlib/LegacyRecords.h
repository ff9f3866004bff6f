#pragma once
// Result records of the older command API's replies that the REST side does
// not already have. Each begins with stRESULT_HEADER (the access check's
// excepted); the readers fill only the fields they name, the caller the rest.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ServerItems.h"
#include "WebDAVRecords.h"

// Type 12: the new folder's key.
struct stCREATE_FOLDER_RESULT {
  stRESULT_HEADER header;
  std::u16string resourceKey;
};

// Types 13, 17, 18 use stFILE_ACTION_RESULT (its fileId holds the key).

// Type 302: the part result with the file key of the finished upload.
struct stDO_PARALLEL_RESULT : stPARALLEL_PART_RESULT {
  std::u16string resourceKey;
};

// Type 301: the parts the server assigns (stPARALLEL_PART_INFO, ServerItems.h).

struct stPARALLEL_CHECK_RESULT {
  stRESULT_HEADER header;
  std::u16string serverAddress;
  std::u16string parallelKey;
  std::vector<stPARALLEL_PART_INFO> parts;  // appended to
};

// Type 76.
struct stFILE_SIZE_RESULT {
  stRESULT_HEADER header;
  int64_t totalSize = 0;
};

// Type 36.
struct stSERVER_TIME_RESULT {
  stRESULT_HEADER header;
  FILETIME_VALUE serverTime = 0;  // local time
};

// Type 405.
struct stCOPY_FILE_RESULT {
  stRESULT_HEADER header;
  int64_t shareNo = 0;
  int64_t resourceNo = 0;
  std::u16string resourceKey;
};

// Type 307.
struct stLOCK_INFO_RESULT {
  stRESULT_HEADER header;
  int32_t locked = 0;
  char16_t fileName[1024] = {};
  FILETIME_VALUE lockTime = 0;
  char16_t lockUserId[64] = {};
};

// Type 19: the downloaded bytes, in a heap buffer the record owns.
struct stLEGACY_DOWNLOAD_RESULT {
  stRESULT_HEADER header;
  int32_t dataLength = 0;
  uint8_t* data = nullptr;  // std::malloc'ed; freed by the destructor

  stLEGACY_DOWNLOAD_RESULT() = default;
  stLEGACY_DOWNLOAD_RESULT(const stLEGACY_DOWNLOAD_RESULT&) = delete;
  stLEGACY_DOWNLOAD_RESULT& operator=(const stLEGACY_DOWNLOAD_RESULT&) = delete;
  ~stLEGACY_DOWNLOAD_RESULT() { std::free(data); }
};

// Type 460 (no result header).
struct stACL_CHECK_RESULT {
  bool checkResult = false;
  std::string macAddress;
  std::string domainAclYn;
  std::string userIp;
};

// Types 403 and 404.
struct stSERVER_RESOURCE_LIST_RESULT {
  stRESULT_HEADER header;
  std::vector<stSERVER_RESOURCE_INFO> list;
};

// Type 131: one change.
struct stSYNC_UPDATE_ENTRY {
  FILETIME_VALUE createTime = 0;
  FILETIME_VALUE updateTime = 0;
  std::u16string resourceKey;
  std::u16string resourceName;
};

struct stSYNC_UPDATE_LIST_RESULT {
  stRESULT_HEADER header;
  int64_t serverBaseTime = 0;  // milliseconds as received
  std::vector<stSYNC_UPDATE_ENTRY> list;
};

// Type 50: stSERVER_FOLDER_ITEM (ServerItems.h), one folder shared with the user.

struct stSERVER_FOLDER_LIST_RESULT {
  stRESULT_HEADER header;
  std::vector<stSERVER_FOLDER_ITEM> list;
};

// Types 177 and 178 use stGROUP_DRIVE_LIST_RESULT.

// Type 410: the other logged-in clients.
struct stLOGIN_ENTRY {
  std::u16string clientKey;
  std::u16string clientIp;
  FILETIME_VALUE loginTime = 0;
  int64_t reserved1 = 0;
  int32_t reserved2 = 0;
};

inline constexpr int32_t kLoginListEntries = 3;

struct stLOGIN_LIST_RESULT {
  stRESULT_HEADER header;
  int32_t count = 0;  // entries filled, at most kLoginListEntries
  stLOGIN_ENTRY entries[kLoginListEntries];
};

// Type 4.
struct stUSER_INFO_RESULT {
  stRESULT_HEADER header;
  char16_t userId[64] = {};
  uint32_t userIdx = 0;
  uint32_t reserved = 0;
  char16_t cmsDomain[260] = {};
  int32_t usePrivateFolder = 0;
  int32_t isReadOnly = 0;
  int32_t useDocIndex = 0;
  int32_t useDocViewer = 0;
  int32_t useMobileDownload = 0;
  int32_t isDormant = 0;
  int32_t isPaidUser = 0;
  int32_t useService = 0;
  int32_t useOneApp = 0;
  int32_t isShareAgreed = 0;
  int32_t useVersion = 0;
  int32_t useExtGroupFileTransfer = 0;
  uint32_t maxShareFolderCount = 0;
  uint32_t maxShareUrlCount = 0;
  uint32_t maxShareUserCount = 0;
  uint8_t useMailWeb = 0;
  int32_t isCloudStorage = 0;
  char16_t resourceLocation[64] = {};
};

// Type 8.
struct stDISK_SPACE_RESULT {
  stRESULT_HEADER header;
  int64_t totalQuota = 0;
  int64_t usedQuota = 0;
  int64_t unusedQuota = 0;
  int64_t fileMaxSize = 0;
  int64_t expandableSpace = 0;
  int32_t cycle = 0;
  int64_t cycleSize = 0;
  int64_t dataHomeUsedQuota = 0;
  int32_t hasDataHomeQuota = 0;
  int64_t familyShareQuota = 0;
  int64_t familyUsedQuota = 0;
  int64_t familyUnusedQuota = 0;
  int32_t hasFamilyQuota = 0;
};

// Type 304.
struct stDATA_HOME_RESULT {
  stRESULT_HEADER header;
  int32_t valid = 0;
  int32_t expired = 0;
  std::u16string homeId;
  std::u16string gotoUrl;
};

// Type 176.
struct stCOMPANY_PROPERTY_RESULT {
  stRESULT_HEADER header;
  bool membersOnly = false;
  bool linkPermitted = false;
  bool visible = false;
  int32_t domainId = 0;
  uint64_t createDate = 0;  // milliseconds as received
  std::u16string groupId;
  std::u16string name;
  std::u16string resourceKey;
  std::u16string resourceNo;
  std::u16string status;
};

// Type 75.
struct stFILE_LEGACY_INFO_RESULT {
  stRESULT_HEADER header;
  int32_t folderType = 0;  // 0 my, 1 shared, 2 group
  char16_t subPath[1024] = {};
  char16_t resourcePath[1024] = {};
  uint32_t ownerIdx = 0;
  uint32_t ownerIdc = 0;
  uint64_t shareNo = 0;
};

// Types 400 and 402 use stLINK_CONFIG_RESULT; 401 this one.
struct stSHARED_LINK_CONFIG_RESULT : stLINK_CONFIG_RESULT {
  bool useVersion = true;
};
