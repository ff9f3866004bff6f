#pragma once
// Directory change notification: completion queues, folder handles and the
// change reads that fill FILE_NOTIFY_INFORMATION records for a whole folder
// tree, as the watcher of the sync engine expects them.
//
// Completion queue
//   Results of overlapped reads of the handles associated with a queue, and
//   completions posted by hand, taken in order by GetQueuedCompletion:
//     a read's result       true,  bytes, key, its Overlapped;
//     a posted completion   true,  bytes, key, the posted Overlapped (may be null);
//     a failed read         false, key, its Overlapped, last error = its error;
//     nothing in time       false, Overlapped null, last error 258.
//
// Change reads
//   One armed read per folder handle. Changes that come while no read is
//   armed are kept and complete the next read at once. Each completion is
//   one chain of records from offset 0 (the last with next offset 0), names
//   relative to the watched folder with "\", an honest byte count; a batch
//   larger than the buffer goes on over the next completions, never cut in a
//   record, and a rename's two records always travel in one completion.
//   Actions: 1 added, 2 removed, 3 modified, 4 old name, 5 new name.
//   - A file's data written (or its size or last-write time changed) gives 3,
//     once per name in a completion; a folder whose entries change gives 3
//     for it once per completion (the watched folder itself excepted).
//   - A rename inside one folder gives 4 then 5; a move between two watched
//     folders 2 then 1, however many other changes come between the two
//     halves the system reports; an item moved out 2, one moved in 1.
//   - A new folder, and a folder moved in, is watched, then searched, and
//     what it already holds is reported as added, down its tree (so what is
//     made in it before its watch holds is not missed); one moved out is no
//     longer watched.
//   - A file opened for writing and closed unwritten gives no record.
//   - Links are never followed and no other file system is entered.
//   - Overflow (the system's queue, this layer's cap, the setting
//     "dirwatch.max_pending" records, default 262144, or a record larger
//     than the caller's buffer): the read completes with 0 bytes and its
//     buffer starts with a zeroed record; what was kept is dropped (but for
//     the records below).
//   - A folder that finds no watch left (the system's limit of watches, or
//     this layer's, the setting "dirwatch.max_watches", default 0: none)
//     is reported as kUnwatched: nothing below it is seen. It is tried again
//     when watches are freed and every few seconds; once watched (down its
//     tree, as far as watches go) it is reported as kWatchedAgain. What
//     changed below it meanwhile is not reported. Only the watched folder
//     itself finding no watch fails the first read (1816).
//   - The watched folder deleted, moved or its volume unmounted: what was
//     kept is dropped and the read fails with 2, as does every later read.
//     A failure to read the system's queue ends the reads the same way,
//     with its own error.
//   - Names that cannot be told in the system's own path form (a "\" in a
//     host name, invalid UTF-8) are not reported: a log line says so.
//   - The placeholder layer's own writes (transfers, dehydrations) are not
//     reported (plat::cf::IsPlaceholderLayerChange).
#include <cstdint>
#include <string_view>

#include "plat/kobj.h"

namespace plat {

// OVERLAPPED of the original: the caller's per-read record. Only its
// address matters to this layer.
struct Overlapped {
  uintptr_t internal = 0;
  uintptr_t internal_high = 0;
  uint32_t offset = 0;
  uint32_t offset_high = 0;
  KHandle event;
};

// FILE_NOTIFY_INFORMATION (12 bytes and the name, 4-byte aligned).
struct FileNotifyInformation {
  uint32_t next_entry_offset;
  uint32_t action;
  uint32_t file_name_length;  // bytes
  char16_t file_name[1];
};

namespace faction {
inline constexpr uint32_t kAdded = 1;
inline constexpr uint32_t kRemoved = 2;
inline constexpr uint32_t kModified = 3;
inline constexpr uint32_t kRenamedOldName = 4;
inline constexpr uint32_t kRenamedNewName = 5;
// This layer's own records (the name is the folder's, relative to the
// watched folder), beyond the system's; they come whatever the filter.
inline constexpr uint32_t kUnwatched = 0x8001;     // the folder's subtree is not watched
inline constexpr uint32_t kWatchedAgain = 0x8002;  // the folder's subtree is watched again
}  // namespace faction

// The change filter (FILE_NOTIFY_CHANGE_*). Attribute, access, creation and
// security changes are never reported.
namespace fnotify {
inline constexpr uint32_t kFileName = 0x1;
inline constexpr uint32_t kDirName = 0x2;
inline constexpr uint32_t kSize = 0x8;
inline constexpr uint32_t kLastWrite = 0x10;
}  // namespace fnotify

// FILE_LIST_DIRECTORY, the access a folder handle for change reads needs.
inline constexpr uint32_t kFileListDirectory = 0x1;

// ---- Completion queues --------------------------------------------------------

// A new, empty queue (closed with CloseKHandle).
KHandle CreateCompletionQueue();
// Completions of `object`'s reads go to `queue` with `key`. A handle is
// associated once (87 the second time).
bool AssociateWithCompletionQueue(KHandle queue, KHandle object, uintptr_t key);
bool PostQueuedCompletion(KHandle queue, uint32_t bytes, uintptr_t key, Overlapped* overlapped);
// Waits up to `ms` (kInfinite: no limit) for the next completion.
bool GetQueuedCompletion(KHandle queue, uint32_t* bytes, uintptr_t* key, Overlapped** overlapped, uint32_t ms);

// ---- Folder handles and change reads ---------------------------------------------

// CreateFileW of a folder for change reads: `access` must hold
// kFileListDirectory, `flags` fflag::kBackupSemantics (else 5), and
// `disposition` be fdisp::kOpenExisting. Share modes hold against the
// plat openers of the folder. Null with 2/3 when missing, 267 for a file.
KHandle OpenDirectoryHandle(std::u16string_view path, uint32_t access, uint32_t share, uint32_t disposition,
                            uint32_t flags);

// ReadDirectoryChangesW, overlapped: arms the handle's read, which completes
// on its completion queue (a handle without one gives 87). True when armed
// (`bytes_returned` then 0); false with 2 after the folder was lost (or the
// error of a failed read), 1816 when the folder itself finds no watch at the
// first read, 87 for a second read while one is armed or a buffer under 16
// bytes.
bool ReadDirectoryChanges(KHandle dir, void* buffer, uint32_t length, bool watch_subtree, uint32_t filter,
                          uint32_t* bytes_returned, Overlapped* overlapped);

}  // namespace plat
