#pragma once
// The records in which server entries and roots reach the library's callers,
// copied by value: one file or folder of a listing (stSERVER_FILE_ITEM), a
// shared-with-me root (SharingOwnerFolderInfo), a group or company root
// (stGROUP_ROOT_INFO), link settings (stLINK_CONFIG), the answer of a
// parallel-upload check (stPARALLEL_UPLOAD_INFO) and the legacy folder-list
// entry (stSERVER_FOLDER_ITEM). Field order, widths and defaults are fixed:
// other programs of the system copy the records whole.
//
// Times are FILETIME values in UTC, except the legacy folder entry's (local).
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "WebDAVRecords.h"

// One file or folder of the server.
struct stSERVER_FILE_ITEM {
  uint32_t uploadState = 0;       // 2 password-locked, 1 upload complete, 0 otherwise
  uint64_t shareNo = 0;
  int64_t permissionNo = 0;
  uint32_t childFolderCount = 0;
  uint32_t rights = 0;            // 7 full, 1 read, 8 none, 0 other
  int32_t folderShareBits = 0;    // folders: 4 share root, 8 link share, 32 security link
  int32_t fileStateBits = 0;      // files: link, lock, virus and copyright bits
  uint32_t spare8 = 0;
  FILETIME_VALUE createTime = 0;
  FILETIME_VALUE accessTime = 0;
  FILETIME_VALUE modifyTime = 0;
  uint64_t size = 0;
  uint64_t resourceNo = 0;
  std::u16string resourceType;
  std::u16string path;
  std::u16string resourceKey;
  std::u16string parentKey;
  std::u16string updateUser;
  std::u16string ownerId;
  std::u16string spareText;
  std::u16string errorText;       // attached by the listing cache
  int32_t state = -1;             // -1: not yet processed
  uint32_t resourceLocation = 0;
  uint32_t isUploaded = 0;
  uint64_t linkShareNo = 0;
  std::u16string linkType;
  std::u16string shareOwnerId;
  // Carried for the sync engine's use.
  uint32_t word28 = 0;
  uint32_t word29 = 0;
  uint32_t word30 = 0;
  uint32_t word31 = 0;
  uint32_t word32 = 1;
  uint32_t word33 = 0;
  uint64_t word34 = 0;
  std::u16string text35;
  uint32_t word36 = 0;
  uint32_t word37 = 0;
  uint32_t word38 = 3;
  uint32_t rootKind = 0;          // 1 personal, 2 shared, 3 group, 4 company, 0 other
  uint32_t isFolder = 1;
  std::u16string lockUser;
};

// One shared-with-me root.
struct SharingOwnerFolderInfo {
  uint64_t resourceNo = 0;
  uint32_t subFolderCount = 0;
  uint64_t shareNo = 0;
  uint32_t ownerIdx = 0;
  uint32_t ownerIdc = 0;
  uint64_t totalSpace = 0;
  uint64_t freeSpace = 0;
  uint32_t rights = 0;            // 1 read, 7 full
  FILETIME_VALUE modifyTime = 0;
  FILETIME_VALUE inviteTime = 0;
  std::u16string ownerId;
  std::u16string name;
  std::u16string ownerNickname;
  uint32_t spare14 = 0;
  uint32_t resourceLocation = 0;
  uint32_t isCloudStorage = 0;
  std::u16string resourceKey;
  std::u16string resourceType;
  uint32_t word19 = 0;
  uint32_t word20 = 0;
  uint32_t word21 = 0;
};

// One group, collaboration-drive or company root.
struct stGROUP_ROOT_INFO {
  uint32_t groupNo = 0;
  uint32_t entryKind = 0;
  uint32_t role = 0;              // 1 manager, 2 "S", 0 other
  FILETIME_VALUE createTime = 0;
  uint64_t shareNo = 0;
  uint64_t spareNo = 0;
  uint64_t resourceNo = 0;
  uint32_t listKind = 0;
  uint32_t iconType = 0;
  uint32_t domainId = 0;
  uint32_t resourceLocation = 0;
  uint32_t isCloudStorage = 0;
  uint64_t spare13 = 0;
  uint32_t domainType = 0;
  uint32_t spare15 = 0;
  uint32_t driveKind = 0;         // "M" 0, "O" 1, "G" 2, "D" 3, "E" 4, "MESSAGE" 5
  std::u16string name;
  std::u16string spareText;
  std::u16string driveId;
  std::u16string rootFileId;
  std::u16string deptCode;
  uint32_t writable = 0;
  std::u16string resourceType;
};

// One entry of a legacy folder list (the folders shared with the user).
struct stSERVER_FOLDER_ITEM {
  uint32_t resourceLocation = 0;
  uint64_t shareNo = 0;
  uint64_t resourceNo = 0;
  uint32_t subFolderCount = 0;
  uint32_t ownership = 0;         // 1 read, 7 full, 0 other
  uint32_t ownerIdx = 0;
  uint32_t ownerIdc = 0;
  FILETIME_VALUE modifyTime = 0;  // local
  FILETIME_VALUE inviteTime = 0;  // local
  char16_t ownerId[64] = {};
  char16_t name[1024] = {};
  char16_t ownerNickname[64] = {};
  uint64_t totalSpace = 0;
  uint64_t usedSpace = 0;
  std::u16string resourceKey;
  std::u16string resourceType;
  std::u16string storage;
  uint32_t word1 = 0;
  uint32_t word2 = 0;
  uint32_t word3 = 0;
};

struct stLINK_CONFIG {
  bool useOfficeLink = false;
  bool useShareLink = false;
  bool usePasswordLink = false;
  bool useSecurityLink = false;
  int32_t maxLinkExpiredDays = 0;  // 7, or -1 for no limit offered
  int32_t spare6 = 0;
  int32_t spare7 = 0;
};

// The answer of a parallel-upload check: one part per instance the server
// assigned (stPARALLEL_PART_INFO: instance id, start offset, size to write).
struct stPARALLEL_PART_INFO {
  int32_t instanceId = 0;
  int64_t startOffset = 0;
  int64_t sizeToWrite = 0;
};

struct stPARALLEL_UPLOAD_INFO {
  std::u16string serverAddress;
  std::u16string parallelKey;
  std::vector<stPARALLEL_PART_INFO> parts;
};

// ---- record operations -----------------------------------------------------------------------

void InitServerFileItem(stSERVER_FILE_ITEM& item);
void CopyServerFileItem(stSERVER_FILE_ITEM& dst, const stSERVER_FILE_ITEM& src);
// Scalars assigned, strings taken over (the source's become empty); nothing
// when both are the same record.
void MoveAssignServerFileItem(stSERVER_FILE_ITEM& dst, stSERVER_FILE_ITEM& src);
void FreeServerFileItem(stSERVER_FILE_ITEM& item);

void CopyServerFolderItem(stSERVER_FOLDER_ITEM& dst, const stSERVER_FOLDER_ITEM& src);
// Moves [first, last) into the storage at `dst` (strings taken over, arrays
// copied); returns the end of the destination range.
stSERVER_FOLDER_ITEM* CopyServerFolderItemRange(stSERVER_FOLDER_ITEM* first, stSERVER_FOLDER_ITEM* last,
                                                stSERVER_FOLDER_ITEM* dst);
void FreeSharedRootInfo(SharingOwnerFolderInfo& info);
void DestroyGroupRootInfos(stGROUP_ROOT_INFO* first, stGROUP_ROOT_INFO* last);

// ---- conversions -------------------------------------------------------------------------------

// Appends one record per entry of a REST resource-list page, in answer order.
// The answer's folderResourceKey becomes each record's parentKey.
void ResourceItemToFileItems(const stRESOURCE_LIST_RESULT& answer, std::list<stSERVER_FILE_ITEM>& list);
// The record from the resource part of a REST property answer.
void PropertyToFileItem(stSERVER_FILE_ITEM& item, const stSERVER_RESOURCE_INFO& resource);
// The same record, the texts it takes whole moved out of a resource the
// caller drops.
void PropertyToFileItem(stSERVER_FILE_ITEM& item, stSERVER_RESOURCE_INFO&& resource);

// Decimal text (leading white space and a sign allowed, reading stops at the
// first non-digit) to a number; 0 when there is none or it does not fit.
int64_t WStrToInt64Or0(const std::u16string& text);
int32_t WStrToInt32Or0(const std::u16string& text);
// A local FILETIME as UTC; 0 stays 0 (and so does a time outside the calendar).
FILETIME_VALUE LocalToUtcFileTime(FILETIME_VALUE local);
