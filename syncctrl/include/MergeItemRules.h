#pragma once
// Small rules of the sync manager over merge items: the old and new paths
// of an item that carries a move/rename record, the conflict backup copy
// and its free name, the tests of an item's extra information that decide
// how its placeholder is refreshed, and the server side of a moved branch
// forgotten. The sync manager's methods of the same names call these.
//
// Output buffers are the caller's fixed-size arrays: texts are cut to fit,
// always terminated.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CMergeBase;

// Current and target path of an item's move (kind 2) or rename (any other
// kind). Without a move/rename record the target is left untouched (and,
// for the server paths, the current path too, with an error line).
void GetMoveLocalPaths(const CMergeBase& item, int32_t kind, char16_t* current, size_t currentSize, char16_t* target,
                       size_t targetSize);
void GetMoveServerPaths(const CMergeBase& item, int32_t kind, char16_t* current, size_t currentSize,
                        char16_t* target, size_t targetSize);
void GetMoveRelativePaths(const CMergeBase& item, int32_t kind, char16_t* current, size_t currentSize,
                          char16_t* target, size_t targetSize);
// The pair for the item's schedule (7, 9 local; 6, 13, 16, 8, 12 server);
// nothing written for any other schedule.
void GetMovePathsBySchedule(const CMergeBase& item, char16_t* current, size_t currentSize, char16_t* target,
                            size_t targetSize);

// Attempt n's backup name of a local path: its folder (up to the last "\"),
// the localized prefix "IDS_SYNC_CONFLICT_BACKUP_PREFIX", "(n+1)" when n is
// above 0, "_", then the file name.
std::u16string MakeConflictBackupName(std::u16string_view path, int32_t attempt);
// The full local path of the first backup name that does not exist; empty
// when the item's path cannot be formatted or every attempt up to the
// bound is taken.
std::u16string FindFreeConflictBackupName(const CMergeBase& item);
inline constexpr int32_t kMaxConflictBackupAttempts = 10000;
// Copies the item's local file to its first free backup name, never over an
// existing file. Nonzero when the copy was made.
int CopyToConflictBackup(const CMergeBase& item);

// The server record has folder flag 0x4 and the local one does not.
bool IsNewlySharedOnServer(CMergeBase& item);
// Both permission words have bit 0x1 and they differ in bit 0x4.
bool IsWritePermissionChanged(CMergeBase& item);
// The path's last component (after its last "\" or "/") differs from the
// name in length or, letter case ignored, in content; false without a
// separator.
bool IsNameChanged(std::u16string_view path, std::u16string_view name);

// A folder loses its server presence bit, and so does everything below it;
// a file forgets its server source (bit, size and time). The second value
// is passed down and not read.
void ClearServerPresenceRecursive(CMergeBase* item, int32_t unused = 0);
