#pragma once
// The icon of a synced folder: the engine decides which icon a shared,
// group, public or flagged folder carries and asks the main program to
// apply it (requests 117 and 208); an ordinary folder loses a custom icon
// left from earlier.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "AgentRecords.h"  // kFolderIconRecordSize

struct FILE_EXTRA_INFO;

#pragma pack(push, 2)
// The record of request 208 (after the folder path). Unset bytes are 0.
struct FOLDER_ICON_INFO {
  uint32_t requestKind;        // always 1
  uint32_t reserved4;
  int32_t permission;          // the folder's own
  int32_t holderPermission;    // the enclosing group or public folder's (flags case only)
  uint32_t reserved16;
  uint32_t groupFolderKind;
  char16_t reserved24[1024];
  uint32_t folderKind;
  char16_t ownerName[35];
  char16_t localPath[1024];
  uint16_t reserved4194;
};
#pragma pack(pop)
static_assert(sizeof(FOLDER_ICON_INFO) == 4196);
static_assert(sizeof(FOLDER_ICON_INFO) == kFolderIconRecordSize);
static_assert(offsetof(FOLDER_ICON_INFO, requestKind) == 0);
static_assert(offsetof(FOLDER_ICON_INFO, reserved4) == 4);
static_assert(offsetof(FOLDER_ICON_INFO, permission) == 8);
static_assert(offsetof(FOLDER_ICON_INFO, holderPermission) == 12);
static_assert(offsetof(FOLDER_ICON_INFO, reserved16) == 16);
static_assert(offsetof(FOLDER_ICON_INFO, groupFolderKind) == 20);
static_assert(offsetof(FOLDER_ICON_INFO, reserved24) == 24);
static_assert(offsetof(FOLDER_ICON_INFO, folderKind) == 2072);
static_assert(offsetof(FOLDER_ICON_INFO, ownerName) == 2076);
static_assert(offsetof(FOLDER_ICON_INFO, localPath) == 2146);
static_assert(offsetof(FOLDER_ICON_INFO, reserved4194) == 4194);

// What one folder's icon update does.
struct FolderIconDecision {
  enum Action : int32_t {
    kClearCustomIcon = 0,  // an ordinary folder: its leftover Desktop.ini goes
    kDriveIcon = 1,        // request 117 with `driveIconKind`
    kFolderIcon = 2,       // request 208 with `record`
  };
  Action action = kClearCustomIcon;
  int32_t driveIconKind = 0;
  FOLDER_ICON_INFO record{};
};

// The decision for a folder (local path, server path below the drive such
// as "\. Group_Root\Team", its identity); reads the sync-root registry for
// the flagged folders.
FolderIconDecision DecideFolderIcon(std::u16string_view localPath, std::u16string_view serverPath,
                                    const FILE_EXTRA_INFO& info);
// True for exactly one of the four root display folders (case ignored).
bool IsRootDisplayFolder(std::u16string_view serverPath);
