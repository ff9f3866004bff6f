#pragma once
// Parameter and result records of the server API calls, as the REST
// controller hands them to the request classes. Every result record begins
// with stRESULT_HEADER; the request classes write only the fields they read
// from the answer, the controller fills the header afterwards.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plat/time.h"

using FILETIME_VALUE = plat::FileTime;  // 100 ns since 1601

// ---- Result header and status record -----------------------------------------------------

struct stRESULT_HEADER {
  int32_t code = 0;
  char16_t message[512] = {};
};
static_assert(sizeof(stRESULT_HEADER) == 4 + 1024);
static_assert(offsetof(stRESULT_HEADER, message) == 4);

struct stWEBDAV_ERROR_INFO {
  char16_t protocol[512] = {};
  int32_t status = 200;
  char16_t reason[512] = {};
  char16_t message[512] = {};
};
static_assert(offsetof(stWEBDAV_ERROR_INFO, status) == 1024);
static_assert(offsetof(stWEBDAV_ERROR_INFO, reason) == 1028);
static_assert(offsetof(stWEBDAV_ERROR_INFO, message) == 2052);
static_assert(sizeof(stWEBDAV_ERROR_INFO) == 3076);

// ---- Server item records ---------------------------------------------------------------------

struct _MEMBER_SHARE_INFO {
  int64_t shareNo = 0;
  int64_t permissionId = 0;
  FILETIME_VALUE shareDate = 0;
  int32_t commentCount = 0;
  int32_t shareUserCount = 0;
  bool isRoot = false;
  std::u16string ownership;
  std::u16string ownerNick;
  std::u16string ownerId;
  std::u16string groupFolderType;
};

struct _LINK_SHARE_INFO {
  int64_t shareNo = 0;
  bool isSecurity = false;
  std::u16string linkType;
};

struct stSERVER_RESOURCE_INFO {
  bool isProtected = false;
  bool isThumbnail = false;
  bool isUploaded = false;
  bool isPasswordLocked = false;
  bool isUrlLink = false;
  bool isExif = false;
  bool isLocked = false;
  int32_t number = 0;
  int64_t totalFileCount = 0;
  int64_t totalFolderCount = 0;
  int64_t size = 0;
  FILETIME_VALUE createTime = 0;
  FILETIME_VALUE updateTime = 0;
  FILETIME_VALUE accessTime = 0;
  int64_t resourceNo = 0;
  std::u16string resourceKey;
  std::u16string parentKey;
  std::u16string path;
  std::u16string resourceType;
  std::u16string virus;
  std::u16string copyright;
  std::u16string updateUser;
  std::u16string shareMark;
  std::u16string fileType;
  std::u16string folderType;
  std::shared_ptr<_MEMBER_SHARE_INFO> memberShare;
  std::shared_ptr<_LINK_SHARE_INFO> linkShare;
};

struct stENTRY_LINK_SHARE {
  int64_t shareNo = 0;
  std::u16string linkType;
};

struct stRESOURCE_ENTRY {
  std::u16string resourceKey;
  int64_t resourceNo = 0;
  std::u16string resourcePath;
  std::u16string resourceType;
  int64_t size = 0;
  FILETIME_VALUE createTime = 0;
  FILETIME_VALUE updateTime = 0;
  FILETIME_VALUE accessTime = 0;
  std::u16string virus;
  std::u16string updateUser;
  bool isUploaded = false;
  int32_t childFolderCount = 0;
  bool isLocked = false;
  std::u16string ownership;
  std::u16string permissionId;
  int64_t permissionFolderNo = 0;
  int64_t shareNo = 0;
  bool isShareRoot = false;
  std::vector<stENTRY_LINK_SHARE> linkShares;
};

struct stGROUP_DRIVE_INFO {
  int32_t marker1 = 0;
  int32_t domainId = 0;
  int64_t resourceNo = 0;
  int64_t shareNo = 0;
  int64_t marker2 = 0;
  int32_t marker3 = 0;
  int32_t resourceLocation = 0;
  FILETIME_VALUE createdTime = 0;
  std::u16string id;
  std::u16string name;
  std::u16string resourceKey;
  std::u16string resourceType;
  std::u16string departmentCode;
  std::u16string domainType;
  std::u16string ownership;
  std::u16string role;
  std::u16string iconType;
  std::u16string iconUploadPath;
  std::u16string folderKind;
  std::u16string storage;
};
void CopyGroupDriveInfo(stGROUP_DRIVE_INFO& dst, const stGROUP_DRIVE_INFO& src);
// Numbers copied, the twelve strings taken over (the source's become empty).
void MoveGroupDriveInfo(stGROUP_DRIVE_INFO& dst, stGROUP_DRIVE_INFO& src);
void FreeGroupDriveInfo(stGROUP_DRIVE_INFO& info);

// ---- Parameter records ------------------------------------------------------------------------

// The general file-operation parameter record (upload, download, delete,
// move, upload check).
struct stMOVE_PARAM {
  int32_t overwrite = 0;
  int32_t forceDelete = 0;
  int32_t partRequest = 0;
  int32_t resume = 0;
  int32_t requestHead = 0;
  int32_t waitForReply = 0;
  int32_t isFolder = 0;
  int32_t notifyMode = 0;
  int32_t deleteKind = 0;
  int32_t partLength = 0;        // piece length of this call (upload)
  const uint8_t* partData = nullptr;
  FILETIME_VALUE modifiedTime = 0;  // local time
  // 0 while the caller holds no upload address for the file: an upload then
  // starts with the upload check.
  uint64_t uploadMarker = 0;
  int64_t offset = 0;            // start offset (upload piece / download range)
  int64_t rangeEnd = 0;          // last byte of a download range
  int64_t fileSize = 0;
  char16_t targetPath[1024] = {};
  std::u16string lockToken, resourceKey, parentKey, name, locationPath;
  std::string storedRequestHead;
  std::u16string lastSendTime;
  bool lockFree = false;
  // read by the REST requests
  int32_t thumbnail = 0;
  std::u16string currentPath;      // the item's server path (move / rename)
  std::u16string fileId;
  std::u16string parentFileId;     // upload check: the folder that receives the upload
  std::u16string targetParentFileId;
  std::u16string fileName;         // upload check: the file's name; move: the new name
  std::u16string folderPath;       // server path of the receiving folder
  std::string urlPath;             // upload or download path, query included
  std::string host;                // upload or download host
  // Upload: called once the upload check is through, just before this
  // call's piece of the body goes; false: the piece is not sent, and the
  // call fails without a request.
  std::function<bool()> beforeBody;
};

struct stRESOURCE_LIST_PARAM {
  std::u16string resourceKey;
  std::u16string resourcePath;
  std::u16string cursor;
  int32_t limit = 0;
};

struct stRESOURCE_PARAM {
  std::u16string resourceKey;
  std::u16string resourcePath;
  std::u16string optFields{};  // property: extra answer fields, sent as a query item of its own
};

struct stLINK_ACTION_PARAM {
  int32_t action = 0;  // 1 create, 0 get, other: delete
  std::u16string fileId;
  std::u16string resourcePath;
  int32_t linkFlags = 0;
  int32_t validityPeriod = 0;
  stWEBDAV_ERROR_INFO errorInfo;  // the call's own error record
};

struct stCOLLABO_DRIVE_PARAM {
  std::u16string driveId;
  std::u16string resourcePath;
};

struct stCOLLABO_DRIVE_LIST_PARAM {
  int32_t word = 0;
  std::vector<std::string> driveIds;
};

struct stACTIVITY_LIST_PARAM {
  std::u16string resourceKey;
  std::u16string pageKey;
  int32_t limit = 0;
};

struct stACTIVITY_RESOURCE_PARAM {
  std::string ownerId;
  std::string resourceType;
  std::string location;
  int64_t resourceNo = 0;
};

struct stPARALLEL_PART {
  uint64_t partNo = 0;
  uint64_t startOffset = 0;
  uint64_t endOffset = 0;
  uint64_t sizeToWrite = 0;
};

inline constexpr int32_t kParallelPartDataMax = 4'194'304;

struct stPARALLEL_PART_BUFFER {
  int64_t partNo = 0;
  int64_t offset = 0;   // the caller's own bookkeeping
  int64_t size = 0;
  uint8_t data[kParallelPartDataMax];
  int32_t dataLength = 0;
};

// The caller's token of one upload (its stop flag stops the parts); the
// server API only carries it.
struct CancelToken;

// One parallel upload, kept by the caller between its steps and copied into
// each of its tasks (copies share the three shared references).
struct ParallelFileInfo {
  std::string parentKey;     // the parent folder's resource key (UTF-8)
  std::string resultText;    // not read by the REST requests
  std::string parallelKey;   // from the init answer
  std::string uploadHost;
  std::string uploadUrl;     // path with query
  std::u16string localPath;  // the file; the key of its stored upload address
  std::u16string fileName;
  FILETIME_VALUE modifiedTime = 0;
  int64_t fileSize = 0;
  bool overwrite = false;
  // A reset drops the stored upload address even when the reset fails.
  bool forgetAddress = false;
  int64_t partSize = 0;
  std::vector<stPARALLEL_PART> parts;
  // The part a part task carries (empty in the upload's own copy): the part
  // upload sends its data from here, and a transport may keep the reference
  // until the bytes are out. The last release gives the buffer back.
  std::shared_ptr<stPARALLEL_PART_BUFFER> partBuffer;
  std::shared_ptr<CancelToken> source;
  // The status word: 0, a failed part's error kind, or -996 (out of time).
  std::shared_ptr<std::atomic<int32_t>> errorSlot;
};

// The answer of the parallel-upload init.
struct stPARALLEL_INIT_RESULT {
  std::string fileId;        // from the upload check (UTF-8)
  std::string parallelKey;
  std::vector<stPARALLEL_PART> parts;  // part number, start, end, size to write
};

// ---- Result records ------------------------------------------------------------------------------

struct stRESOURCE_LIST_RESULT {
  stRESULT_HEADER header;
  std::u16string nextCursor;
  std::u16string groupId;
  std::u16string ownerId;
  std::u16string ownerType;
  std::u16string groupFolderType;
  std::u16string resourceLocation;
  std::u16string folderResourceKey;  // written by the caller
  std::vector<stRESOURCE_ENTRY> entries;
};

struct stPROPERTY_RESULT {
  stRESULT_HEADER header;
  stSERVER_RESOURCE_INFO info;
  std::string downloadHost;
  std::string downloadPath;
};

struct stFILE_ACTION_RESULT {
  stRESULT_HEADER header;
  int64_t marker = 0;     // set by the caller
  int64_t offset = 0;
  std::u16string fileId;
  std::string uploadPath;
  std::string uploadHost;
  std::string requestHead;
  std::u16string lastSendTime;
};

struct stPARALLEL_PART_RESULT {
  stRESULT_HEADER header;
  std::string requestHead;
  std::u16string lastSendTime;
};

struct stDOWNLOAD_RESULT {
  stRESULT_HEADER header;
  int32_t bodyLength = 0;
  const char* body = nullptr;  // the processor's answer buffer: valid until its next exchange
  // When set, the body is swapped into this buffer (and `body` points into
  // it), which then holds it for as long as its owner wants; the owner's
  // earlier contents go to the processor, to be cleared and filled again.
  std::string* answer = nullptr;
};

struct stFILE_LINK_RESULT {
  std::u16string fileName;
  std::u16string resourceKey;   // set by the caller
  std::string linkType;
  std::u16string linkUrl;
  std::u16string resourcePath;  // set by the caller
  bool useDownload = true;
  std::string permissionType;
  std::string createdTime;
  std::string expireTime;
};

struct stGROUP_DRIVE_LIST_RESULT {
  stRESULT_HEADER header;
  std::vector<stGROUP_DRIVE_INFO> drives;
};

struct stLINK_CONFIG_RESULT {
  stRESULT_HEADER header;
  bool officeLink = false;
  bool publicLink = false;
  bool passwordLink = false;
  bool securityLink = false;
  int32_t maxValidityPeriod = -1;
};
