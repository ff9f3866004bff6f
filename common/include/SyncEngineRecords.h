#pragma once
// The sync engine's records that other modules see with the same name: the
// attribute record of an item and its enclosing root (the engine's answer
// to an attribute query, and the agent client's in-process form of the same
// answer from the pipe), and the notice record the engine sends to the sync
// program (carried unchanged as a pipe body). One definition each, so no two
// layouts of one name meet in a program.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The attribute record of one registered folder (and the item and parent
// parts of a lookup's answer).
struct FileAdvancedInfo {
  uint32_t kind = 0;
  int32_t subKind = 0;
  int64_t id = 0;             // owner or share id; the id index's key
  int32_t extraValue = 0;
  int32_t writeFlag = -1;     // group and public kinds: 0 read only for the user
  int32_t permission = 0;     // 4 may write, 7 all rights, 1 read only
  int64_t extraValue8 = 0;    // carried as 8 bytes
  std::u16string ownerName;
  std::u16string path;
  std::u16string rootPath;    // not set by the registry (the attribute query fills it)
  int64_t stamp = 0;          // taken over by lookups while the receiver's is below 1
  std::vector<std::u16string> processList;  // in process only, never carried across
  uint64_t groupPermission[3] = {0, 4, 0};  // meaningful for the group and public kinds
};

// A lookup's answer.
struct FileAdvancedInfoWithParent {
  FileAdvancedInfo item;
  uint32_t ancestorKinds = 0;  // OR of the kinds of every registered ancestor
  FileAdvancedInfo parent;     // the nearest registered ancestor
  uint32_t itemFlags = 0;
  int32_t isFolder = 0;
  int32_t failed = 0;
  std::u16string name;
  int64_t value1 = 0;
  int64_t value2 = 0;
  std::u16string text;
};

// A notice for the sync program (19,624 bytes, little-endian). Texts are
// UTF-16, zero-terminated and cut to their field; unset fields are zero.
struct PIPE_SYNC_NOTI_INFO {
  uint8_t reserved0[32];
  int32_t notiType;            // 1 share action, 2 folder change, 3 lock
  uint8_t pad36[4];
  int64_t notiCode;            // 5 lock in the personal root, 100 folder change, 101 other
  char16_t shareOwner[260];    // share actions: owner id
  char16_t target[260];        // share actions: owner id; folder change: user name
  char16_t actionName[32];     // "filelock", "fileunlock", "auto_accept", ...
  char16_t notiPath[1024];     // share actions: the path below the root
  char16_t itemName[1024];     // share actions and folder change: display name
  char16_t folderPath[1024];   // folder change: the folder below its root
  char16_t acceptUser[1024];   // "auto_accept": user name
  uint8_t reserved9344[4096];
  char16_t lockUser[1024];     // lock: user name
  uint8_t reserved15488[1040];
  char16_t lockPath[1024];     // lock: the item below its root (at most 259 units and a NUL)
  char16_t ownerId[260];       // every notice except a lock in the personal root
  char16_t shareKey[260];      // share actions: the resource key
  int32_t rootCode;            // 0 shared, 1 group, 2 public
  uint8_t pad19620[4];
};
static_assert(sizeof(PIPE_SYNC_NOTI_INFO) == 19624);
static_assert(offsetof(PIPE_SYNC_NOTI_INFO, notiType) == 32);
static_assert(offsetof(PIPE_SYNC_NOTI_INFO, pad36) == 36);
static_assert(offsetof(PIPE_SYNC_NOTI_INFO, notiCode) == 40);
static_assert(offsetof(PIPE_SYNC_NOTI_INFO, shareOwner) == 48);
static_assert(offsetof(PIPE_SYNC_NOTI_INFO, target) == 568);
static_assert(offsetof(PIPE_SYNC_NOTI_INFO, actionName) == 1088);
static_assert(offsetof(PIPE_SYNC_NOTI_INFO, notiPath) == 1152);
static_assert(offsetof(PIPE_SYNC_NOTI_INFO, itemName) == 3200);
static_assert(offsetof(PIPE_SYNC_NOTI_INFO, folderPath) == 5248);
static_assert(offsetof(PIPE_SYNC_NOTI_INFO, acceptUser) == 7296);
static_assert(offsetof(PIPE_SYNC_NOTI_INFO, reserved9344) == 9344);
static_assert(offsetof(PIPE_SYNC_NOTI_INFO, lockUser) == 13440);
static_assert(offsetof(PIPE_SYNC_NOTI_INFO, reserved15488) == 15488);
static_assert(offsetof(PIPE_SYNC_NOTI_INFO, lockPath) == 16528);
static_assert(offsetof(PIPE_SYNC_NOTI_INFO, ownerId) == 18576);
static_assert(offsetof(PIPE_SYNC_NOTI_INFO, shareKey) == 19096);
static_assert(offsetof(PIPE_SYNC_NOTI_INFO, rootCode) == 19616);
static_assert(offsetof(PIPE_SYNC_NOTI_INFO, pad19620) == 19620);

