#pragma once
// File and folder operations shared by every program: directory tests, tree
// copy and delete (one General Warning log record per failure), folder path
// creation, file tests, listings and sizes, free space, the volume's file
// system, the ISO text of a file time, restoring from the Recycle Bin and
// preparing a text file for UTF-16 profile writes.
//
// Paths are Windows paths (drive letter, backslashes) in UTF-16. Tree walkers
// never follow symbolic links: a link is handled as the entry itself (copied
// as a link, deleted as a link, counted by its own size), never as the folder
// or file it points to.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "plat/file.h"
#include "plat/time.h"

// Generic access rights for HasFileAccess.
inline constexpr uint32_t kGenericRead = 0x80000000u;
inline constexpr uint32_t kGenericWrite = 0x40000000u;
inline constexpr uint32_t kGenericExecute = 0x20000000u;
inline constexpr uint32_t kGenericAll = 0x10000000u;

// ---- Directory tests --------------------------------------------------------
// True when the path's attributes can be read and include the directory bit
// (also for a drive root or a folder written with a trailing backslash).
bool IsDirectoryPath(const std::u16string& path);
// True when a search for the path itself finds a folder entry; false for a
// drive root or a path ending with a separator.
bool IsExistingDirectory(const std::u16string& path);

// ---- Trees ------------------------------------------------------------------
// Creates the destination (with its parents) when missing, then copies.
bool CopyDirectory(const std::u16string& source, const std::u16string& destination, bool recursive);
// Copies the files of `source` into `destination` (created one level deep
// when missing); with `recursive` also the sub-folders. Stops at the first
// failure; what was copied stays.
bool CopyDirectoryContents(const std::u16string& source, const std::u16string& destination,
                           bool recursive);
// Deletes the folder's files (with `recursive` its sub-folders too) and the
// folder. Stops at the first file that cannot be deleted.
bool DeleteDirectoryTree(const std::u16string& folder, bool recursive);
// Removes a file or a whole tree whatever its attributes; what cannot be
// removed now is registered for removal at the next system start.
bool ForceDeletePath(const std::u16string& path);

// ---- Folder paths -------------------------------------------------------------
// Creates every missing folder of the path. False only for an empty (or
// null) path.
bool CreatePathTree(const char16_t* path);
// As CreatePathTree, but 0 when some folder could not be created (other than
// because it exists), 1 otherwise (also for an empty path).
int CreateDirectoryTree(const char16_t* path);

// ---- File tests ---------------------------------------------------------------
// 1 unless the file or a folder on its path is missing (then 0). A denied
// open or a sharing violation counts as existing.
int FileExists(const std::u16string& path);
// True when the file exists but cannot be opened for writing without sharing
// (held open by someone, read-only, access denied). A missing file: false.
bool IsFileInUse(const std::u16string& path);
// True when this process may access the path with `desired` (generic rights
// allowed: kGenericRead | kGenericWrite ...).
bool HasFileAccess(const std::u16string& path, uint32_t desired);
// Size in bytes, -1 on failure.
int64_t GetFileSize64(const std::u16string& path);
// Free bytes of the path's drive (its first two characters, such as C:);
// 0 for an empty path or on failure.
uint64_t GetDiskFreeBytes(const std::u16string& path);
// True when the path's drive reports the file system "NTFS"; false for a path
// of two characters or fewer.
bool IsNtfsVolume(const std::u16string& path);

// ---- Listings and sizes ---------------------------------------------------------
// Appends every entry of `folder` except "." and ".." to `list` (not cleared).
// 0 on success, else the error that kept the search from starting.
uint32_t ListDirectory(const std::u16string& folder, std::vector<plat::FindData>& list);
// Total size of all files below the folder (links counted by their own size,
// never followed); 0 when the folder cannot be searched.
int64_t GetFolderSize(const std::u16string& folder);
// As GetFolderSize; 0 as soon as `*cancel` is (or becomes) true.
int64_t GetFolderSizeCancellable(const std::u16string& folder, const std::atomic<bool>* cancel);
// Sum of GetFolderSize over the list.
int64_t GetFoldersSize(std::vector<std::u16string> folders);

// ---- Times ------------------------------------------------------------------------
// The instant of a local file time written in the UTC+09:00 zone,
// "2024-03-01T18:20:30+09:00"; instants before 1970 are written as
// 1970-01-01T09:00:00+09:00; empty when the time cannot be broken into fields.
std::string FileTimeToIsoText(const plat::FileTime& localFileTime);

// ---- Recycle Bin --------------------------------------------------------------------
// Moves the recycled item that was deleted from `path` back. Unless `isFolder`,
// the item must also match `size` and the local modification time to the
// second. True when an item was moved back.
bool RestoreFromRecycleBin(const std::u16string& path, const plat::FileTime& localModified,
                           uint64_t size, bool isFolder);
// Tells the desktop to refresh the Recycle Bin icon, when it offers that.
void UpdateRecycleBinIcon();

// ---- Text files ----------------------------------------------------------------------
// Clears the file's attributes and makes sure it begins with the UTF-16LE
// byte-order mark FF FE. A missing or empty file becomes FF FE; a file
// without the mark keeps its content, re-encoded as UTF-16LE behind it
// (UTF-8 with or without its mark, else the ANSI code page).
void EnsureUnicodeTextFile(const std::u16string& path);
