#pragma once
// What the download scheduler asks of the sync manager that binds it. The
// sync manager (CHVOSyncMgr) implements it; tests give a host of their own.
#include <cstdint>
#include <string>

#include "FindItemHelpers.h"
#include "plat/file.h"

// The item-information record: one item as the local disk (kind 1) or the
// server (kind 2) reports it. A new record is zero-filled with the last
// 32-bit value -1.
struct stITEM_INFO {
  char16_t fullPath[1024] = {};
  char16_t relativePath[1024] = {};
  int32_t isFolder = 0;
  int32_t kind = 0;  // 1 local, 2 server
  int32_t itemFlags = 0;
  uint64_t size = 0;
  plat::FileTimeRecord lastWriteTime;  // local time
  char16_t name[1040] = {};
  int32_t lookupFlag = 0;
  int32_t itemValue = 0;
  FILE_EXTRA_INFO extraInfo = {};
  // Kind 2: on input the key of the parent folder the server lists, on
  // output the item's own key.
  char16_t resourceKey[520] = {};
  int32_t last = -1;
  uint8_t lookupSet = 0;
  // Kind 2: the server could not be asked (not: the item is not there).
  uint8_t requestFailed = 0;
};

class IDownloaderSyncMgr {
 public:
  virtual ~IDownloaderSyncMgr() = default;
  // True only when the sync root's drive has more than 100 MiB free for the
  // user and, less 100 MiB, at least `needed` bytes.
  virtual bool HasEnoughFreeSpace(uint64_t needed) = 0;
  // 4 while downloads are refused now; for a file item 1 malware, 2 a
  // blocked extension; else 0.
  virtual int32_t GetDownloadRestriction(const std::u16string& localPath) = 0;
  // True while the sync phase is before the merge.
  virtual bool IsBeforeMerge() = 0;
  // True when the path (below the root) lies in a priority folder.
  virtual bool IsPriorityPath(const std::u16string& relativePath) = 0;
  // Fills the record from the local disk (kind 1) or the server (kind 2).
  virtual bool GetItemInfo(stITEM_INFO& info) = 0;
  virtual std::u16string GetLocalRootPath() = 0;
};
