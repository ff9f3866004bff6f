#pragma once
// Local file-system helpers of the sync engine: path relations, root kinds,
// times to the second, the download temporary name, deletion through the
// Recycle Bin with its fallbacks, moves of files and folder trees with a
// stop switch, and the waits for worker threads.
//
// Paths are Windows paths in UTF-16. Every path handed to the file system
// goes through ToShortPathName first. No function throws.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "SyncState.h"
#include "plat/file.h"
#include "plat/kobj.h"

// ---- Threads ------------------------------------------------------------------------
// 1 for a null handle. A thread still running (exit code 259) is waited for
// up to `ms`; one that does not end in that time is given up (abandoned: it
// runs on, its handle reads as ended with code 0) and the result is that of
// giving it up (1). 1 in every other case. The handle stays open.
int WaitThreadOrTerminate(plat::KHandle thread, uint32_t ms);
// 1 for a null handle. Waits up to `ms`; on a time-out the thread is given
// up and the result is 0, else the result is the wait's. The handle is
// closed in both cases.
uint32_t WaitThreadAndClose(plat::KHandle thread, uint32_t ms);

// ---- Path tests -------------------------------------------------------------------
// Relation of two paths, "\" and "/" alike, case ignored: 0 unrelated,
// 1 the same, 2 `base` lies under `path`, 3 `path` lies under `base`.
enum PathRelation : int { kPathUnrelated = 0, kPathSame = 1, kPathBaseUnder = 2, kPathUnderBase = 3 };
int IsPathUnder(std::u16string_view path, std::u16string_view base);
// The form IsPathUnder compares: "/" made "\", a final "\" added to a
// non-empty path, lower-cased; and the relation of two paths in that form.
std::u16string PathRelationForm(std::u16string_view path);
int RelationOfPathForms(std::u16string_view path, std::u16string_view base);
// -1, 0 or 1 as `a` is earlier than, within the same second as, or later
// than `b`; 0 when either is null.
int CompareFileTimeToSecond(const plat::FileTimeRecord* a, const plat::FileTimeRecord* b);
// The item flag letters of a server record ("VMS"): 1 for 'V' first, 2 for
// 'M' second, 4 for 'S' third; 0 unless the text has exactly 3 characters.
int ParseItemFlagLetters(std::u16string_view text);

// Root kinds of a server-relative path: 0 personal, 1 shared, 2 group,
// 3 public, 4 an empty path, 5 none of the four roots.
enum RootKind : int {
  kRootKindPersonal = 0,
  kRootKindShared = 1,
  kRootKindGroup = 2,
  kRootKindPublic = 3,
  kRootKindEmpty = 4,
  kRootKindOther = 5,
};
int GetRootFolderType(std::u16string_view path);
// The path without "\<FileNotInFold>" and "\<filenotinfold>".
std::u16string StripFileNotInFoldMarker(std::u16string_view path);
// True when the text holds a download temporary name ("~hvosynctmp" and
// eight characters of a-f, 0-9 or "|").
bool IsDownloadTempName(std::u16string_view text);
// True when the folder holds nothing but "desktop.ini"; false when it cannot
// be listed.
bool IsFolderEmptyExceptDesktopIni(std::u16string_view folder);
// Calls `take` with the name of every entry of the folder but "desktop.ini"
// until it returns true; true when it did. False when the folder cannot be
// listed.
bool AnyEntryOfFolder(std::u16string_view folder, const std::function<bool(std::u16string_view)>& take);
// True when a search for exactly this path finds an entry.
bool PathExistsByFind(std::u16string_view path);
// True when both paths are found and have the same size.
bool IsSameFileSize(std::u16string_view a, std::u16string_view b);
// True when a move between the two server-relative paths crosses a root or
// a top folder of the shared, group or public roots.
bool IsCrossRootMove(std::u16string_view from, std::u16string_view to);
// True when the path begins with "\" or with the recorded drive letter.
bool IsDriveModePath(const char16_t* path);
// True when a name of the path (a part between "\") is one Windows cannot
// hold: one with a character of /:*?"<>| or a control character, one that
// ends in a dot or a space, or a device name (CON, PRN, AUX, NUL, COM1 to
// COM9, LPT1 to LPT9, in any case, alone or before an extension).
bool HasNameWindowsCannotHold(std::u16string_view path);

// ---- Moves --------------------------------------------------------------------------
// The stop switch of the moves is the owner's run state; SYNC_STATE_CLOSE
// stops every move in progress. Null: never stops.
uint32_t MoveProgressRoutine(const SyncStateWord* stop);
// Nonzero on success: 0 when the source is not found; 1 when the
// destination exists with the same size (the source is recycled instead);
// else the result of the move (replacing an existing destination; unless
// `sameVolume`, copying across volumes, the copy written through before the
// source goes).
int MoveItemWithProgress(std::u16string_view from, std::u16string_view to, bool sameVolume,
                         const SyncStateWord* stop);
// Moves a folder tree item by item (whole at once first when `sameVolume`
// and the destination is missing). Always 1: callers judge by the file
// system. The emptied source folder is recycled unless the move was stopped
// or something in it could not be moved.
int MoveFolderTree(std::u16string_view from, std::u16string_view to, bool sameVolume, const SyncStateWord* stop);
// The same for a whole sync folder moved to a new place: created folders
// get their source's attributes, a file that cannot be moved is copied,
// and the emptied source is recycled only when it is the product's own
// sync folder ("OlbrixDrive", "Tevrin Olbrix Drive").
int MoveSyncFolderTree(std::u16string_view from, std::u16string_view to, bool sameVolume,
                       const SyncStateWord* stop);

// ---- Deletion ------------------------------------------------------------------------
// Moves the item to the Recycle Bin: 0 on success and for an item that
// cannot be found; else the HRESULT of the failure (a failed trash is never
// turned into a delete).
int32_t RecycleItem(std::u16string_view path);
// The second and third try for a folder still there after a delete said it
// was gone, reported to the log collector as one error record.
void FolderDelete(std::u16string_view folder);
// Recycles a tree: the entries of a folder one by one (all but
// desktop.ini), then the folder. 0 on success, else the folder's own
// failure or the last failure below it.
int32_t DeleteDirectoryRecursive(const char16_t* path);
// Recycles everything in the folder but desktop.ini; the folder stays.
void EmptyFolderContents(const char16_t* folder);
