#pragma once
// The transfer notice a sync manager posts to the receiver window
// (kMsgSyncTransferNotice): a 16-byte header, or the header with four
// entries and their count (8,248 bytes). The host copies it as bytes and
// tells the two forms apart by the kind: kind 6 (the reset) is the header
// alone. The sender allocates the record (NewReceiverRecord), the receiver
// frees it; a record that is not posted is freed by the sender.
#include <cstddef>
#include <cstdint>

struct SYNC_NOTI_TRANS_FILE_HEADER {
  int64_t syncId;
  int32_t kind;
  int32_t reserved;  // 0
};
static_assert(sizeof(SYNC_NOTI_TRANS_FILE_HEADER) == 16);
static_assert(offsetof(SYNC_NOTI_TRANS_FILE_HEADER, kind) == 8);

struct SYNC_NOTI_TRANS_FILE_ENTRY {
  char16_t name[1024];  // zero-terminated, at most 1,023 characters
  int64_t size;
};
static_assert(sizeof(SYNC_NOTI_TRANS_FILE_ENTRY) == 2056);

struct SYNC_NOTI_TRANS_FILE_INFO {
  SYNC_NOTI_TRANS_FILE_HEADER header;
  SYNC_NOTI_TRANS_FILE_ENTRY entries[4];
  int32_t count;  // 0 to 4
  int32_t reserved;
};
static_assert(sizeof(SYNC_NOTI_TRANS_FILE_INFO) == 8248);
static_assert(offsetof(SYNC_NOTI_TRANS_FILE_INFO, entries) == 16);
static_assert(offsetof(SYNC_NOTI_TRANS_FILE_INFO, count) == 8240);

// Kinds: 1 an upload or the transfer list, 2 a download, 4 a server-side
// delete, 5 a local delete (the schedules of those actions), 6 the reset.
inline constexpr int32_t kTransferNoticeList = 1;
inline constexpr int32_t kTransferNoticeReset = 6;
inline constexpr int32_t kTransferNoticeEntries = 4;
