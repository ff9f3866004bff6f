#pragma once
// The process-wide record of the changes the engine made itself in the sync
// folders, so that the watcher's echo of them is recognised and dropped.
// A folder record keeps the tick of the change; a file record keeps the
// size and local last-write time the engine left, so that a later edit by
// the user is not taken for an echo.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plat/file.h"

// One change to record; the registry takes it over.
struct stSELF_CHANGE_ITEM {
  int32_t is_file = 0;                  // 1 a file, 0 a folder
  char16_t path[1024] = {};             // full local path, null-terminated
  plat::FileTimeRecord last_write_time;  // files: local file time
  int64_t size = 0;                     // files: bytes
};

class CSelfChangeRegistry {
 public:
  // Stores the record of every non-null item (a later record of a path
  // replaces the earlier one); the items are freed.
  static void Record(std::vector<std::unique_ptr<stSELF_CHANGE_ITEM>> items);
  static void Record(std::unique_ptr<stSELF_CHANGE_ITEM> item);
  static void Remove(std::u16string_view path);
  // The path's record text; false when there is none.
  static bool GetRecord(std::u16string_view path, std::u16string& text);
  // True when the current state of the path is the engine's own: a folder
  // event within 2000 ms of the folder record (tick 0: now), or a file whose
  // size, local last-write time and path (case ignored) are those recorded.
  static bool IsSelfChange(std::u16string_view path, uint32_t tick);
  // The size a file record of the path holds; false for none or a folder's.
  static bool GetRecordedFileSize(std::u16string_view path, int64_t* size);
  // True when the file now at `now` is the one the engine recorded at
  // `recorded` (a file record of that path with the file's size and local
  // last-write time): the engine's file, moved on from there since.
  static bool IsSelfChangeMovedTo(std::u16string_view recorded, std::u16string_view now);
  // The engine's own move or rename of a file or folder from `from` to
  // `to`, recorded as it makes it. The watcher may tell it long after (a
  // batch held while changes keep coming, a queue behind it), when the
  // path's own record no longer matches: the engine may have changed or
  // removed the item there since.
  static void RecordMove(std::u16string_view from, std::u16string_view to);
  // True when the engine recorded a move from `from` to `to` (case ignored),
  // or a chain of moves from one to the other, each within 2000 ms of
  // `tick`, the moment the watcher read the event (0: now): the event is
  // that move's echo.
  static bool IsOwnMoveEcho(std::u16string_view from, std::u16string_view to, uint32_t tick);
  // Copies a file record to a new path (the old one stays). Always false.
  static bool CopyRecordToPath(std::u16string_view path, std::u16string_view newPath);
  // Rewrites a file record with the path as now spelled. Always false.
  static bool RefreshRecordPath(std::u16string_view path);
};

// The engine-started flag: set by the first sync manager at the end of its
// initialisation; nothing is recorded or tested before.
bool IsSyncEngineStarted();
// Sets the flag (1 for non-zero, else 0) and returns its previous value.
int32_t SetSyncEngineStarted(int32_t flag);

// The decimal number at the start of the text (leading blanks and a sign
// allowed) as a 32-bit integer; 0 when there is none.
int32_t WStringToInt(std::u16string_view text);
