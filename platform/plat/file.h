#pragma once
// Files and folders with the rules the product's code was written against:
// Windows paths (plat/path.h), share modes among all our openers in all
// processes, attributes (read-only, hidden, system ...) kept in an extended
// attribute, creation times, file ids, searches with wildcards, copy, move,
// replace and delete, the Recycle Bin (the freedesktop Trash) and volume
// facts. Every call sets plat::LastError on failure with the codes of
// plat/errors.h.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Codes of this module beyond plat/errors.h.
inline constexpr uint32_t kErrorNegativeSeek = 131;
inline constexpr uint32_t kErrorRequestAborted = 1235;

// 100-ns intervals since 1601-01-01 UTC.
using FileTime = uint64_t;
// Seconds between 1601-01-01 and 1970-01-01.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
FileTime FileTimeFromUnix(int64_t sec, int64_t nsec);
// Host time of a FileTime (seconds and nanoseconds since 1970).
void UnixFromFileTime(FileTime ft, int64_t* sec, int64_t* nsec);
FileTime FileTimeNow();

// FILETIME as two 32-bit halves, for records laid out as on the original.
struct FileTimeRecord {
  uint32_t low = 0;
  uint32_t high = 0;
  FileTime value() const { return (static_cast<uint64_t>(high) << 32) | low; }
  static FileTimeRecord Of(FileTime t) { return {static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32)}; }
};
static_assert(sizeof(FileTimeRecord) == 8);

// ---- Attributes -------------------------------------------------------------
namespace fattr {
inline constexpr uint32_t kReadOnly = 0x1;
inline constexpr uint32_t kHidden = 0x2;
inline constexpr uint32_t kSystem = 0x4;
inline constexpr uint32_t kDirectory = 0x10;  // from the inode, never stored
inline constexpr uint32_t kArchive = 0x20;
inline constexpr uint32_t kDevice = 0x40;
inline constexpr uint32_t kNormal = 0x80;  // alone: no other bit
inline constexpr uint32_t kTemporary = 0x100;
inline constexpr uint32_t kSparseFile = 0x200;
inline constexpr uint32_t kReparsePoint = 0x400;  // symbolic links (from the inode)
inline constexpr uint32_t kCompressed = 0x800;
inline constexpr uint32_t kOffline = 0x1000;
inline constexpr uint32_t kNotContentIndexed = 0x2000;
inline constexpr uint32_t kEncrypted = 0x4000;
inline constexpr uint32_t kIntegrityStream = 0x8000;
inline constexpr uint32_t kVirtual = 0x10000;
inline constexpr uint32_t kNoScrubData = 0x20000;
inline constexpr uint32_t kRecallOnOpen = 0x40000;
inline constexpr uint32_t kPinned = 0x80000;
inline constexpr uint32_t kUnpinned = 0x100000;
inline constexpr uint32_t kRecallOnDataAccess = 0x400000;
}  // namespace fattr
inline constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;

// The attributes of a file or folder: the stored bits, plus 0x10 for
// folders and 0x400 for symbolic links (not followed); a file without
// stored attributes reports ARCHIVE (0x20), or READONLY|ARCHIVE when it has
// no write bit; a file whose stored attributes are empty reports NORMAL
// (0x80). kInvalidFileAttributes with 2 or 3 when missing.
uint32_t GetFileAttributes(std::u16string_view path);
// Stores the attributes (0x10 and 0x80 are not stored). READONLY is
// mirrored into the host write bits. False with 2/3 when missing.
bool SetFileAttributes(std::u16string_view path, uint32_t attributes);

// GetFileAttributesExW (standard information).
struct FileAttributeData {
  uint32_t attributes = 0;
  FileTimeRecord creation_time;
  FileTimeRecord last_access_time;
  FileTimeRecord last_write_time;
  uint32_t size_high = 0;
  uint32_t size_low = 0;
  uint64_t size() const { return (static_cast<uint64_t>(size_high) << 32) | size_low; }
};
static_assert(sizeof(FileAttributeData) == 36);
bool GetFileAttributesEx(std::u16string_view path, FileAttributeData* out);

// What changes whenever a folder's entries change (an entry made, removed or
// renamed): the folder's identity and its modification and change times. A
// listing made while the folder is not `settled` (its last change within a
// clock tick or so of `taken`) may miss a change that leaves the times as
// they were; callers keep no such listing past its first use.
struct FolderStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  int64_t taken_ns = 0;  // the clock when the stamp was taken
  bool SameFolderState(const FolderStamp& o) const {
    return device == o.device && inode == o.inode && modified_ns == o.modified_ns && changed_ns == o.changed_ns;
  }
  bool Settled() const;
};
// False (last error set) when the path is no folder.
bool GetFolderStamp(std::u16string_view path, FolderStamp* out);

// True when the path names an existing file or folder (PathFileExistsW).
bool PathFileExists(std::u16string_view path);

// Times of a path (creation: statx birth time unless one was stored, else
// the last write time). A null pointer leaves that time unchanged.
bool GetFileTimes(std::u16string_view path, FileTime* creation, FileTime* last_access, FileTime* last_write);
bool SetFileTimes(std::u16string_view path, const FileTime* creation, const FileTime* last_access,
                  const FileTime* last_write);

// ---- Handles ------------------------------------------------------------------
namespace faccess {
inline constexpr uint32_t kReadData = 0x1;
inline constexpr uint32_t kWriteData = 0x2;
inline constexpr uint32_t kAppendData = 0x4;
inline constexpr uint32_t kReadAttributes = 0x80;
inline constexpr uint32_t kWriteAttributes = 0x100;
inline constexpr uint32_t kDelete = 0x10000;
inline constexpr uint32_t kSynchronize = 0x100000;
inline constexpr uint32_t kGenericAll = 0x10000000;
inline constexpr uint32_t kGenericExecute = 0x20000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericRead = 0x80000000u;
}  // namespace faccess
namespace fshare {
inline constexpr uint32_t kNone = 0;
inline constexpr uint32_t kRead = 1;
inline constexpr uint32_t kWrite = 2;
inline constexpr uint32_t kDelete = 4;
inline constexpr uint32_t kAll = 7;
}  // namespace fshare
namespace fdisp {
inline constexpr uint32_t kCreateNew = 1;
inline constexpr uint32_t kCreateAlways = 2;
inline constexpr uint32_t kOpenExisting = 3;
inline constexpr uint32_t kOpenAlways = 4;
inline constexpr uint32_t kTruncateExisting = 5;
}  // namespace fdisp
namespace fflag {  // the flags half of CreateFileW's "flags and attributes"
inline constexpr uint32_t kWriteThrough = 0x80000000u;
inline constexpr uint32_t kOverlapped = 0x40000000;
inline constexpr uint32_t kNoBuffering = 0x20000000;
inline constexpr uint32_t kRandomAccess = 0x10000000;
inline constexpr uint32_t kSequentialScan = 0x08000000;
inline constexpr uint32_t kDeleteOnClose = 0x04000000;
inline constexpr uint32_t kBackupSemantics = 0x02000000;  // needed to open folders
inline constexpr uint32_t kOpenReparsePoint = 0x00200000;
}  // namespace fflag
namespace fseek {
inline constexpr uint32_t kBegin = 0;
inline constexpr uint32_t kCurrent = 1;
inline constexpr uint32_t kEnd = 2;
}  // namespace fseek
namespace frlock {  // LockFileEx flags (file range locks)
inline constexpr uint32_t kFailImmediately = 1;
inline constexpr uint32_t kExclusive = 2;
}  // namespace frlock

// GetFileInformationByHandle.
struct FileInformation {
  uint32_t attributes = 0;
  FileTime creation_time = 0;
  FileTime last_access_time = 0;
  FileTime last_write_time = 0;
  uint32_t volume_serial = 0;  // from st_dev
  uint64_t size = 0;
  uint32_t link_count = 0;
  uint64_t file_index = 0;  // st_ino: stable across renames
};

// An open file or folder. Share modes hold among all plat opens in all
// processes of the machine (32 on conflict); an open that denies all sharing
// also sees foreign programs that hold the file open. Move-only; closes on
// destruction.
class File {
 public:
  File() = default;
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // CreateFileW. `access` 0 opens for attributes only. Folders need
  // fflag::kBackupSemantics. CREATE_NEW on an existing file gives 80;
  // CREATE_ALWAYS and OPEN_ALWAYS succeed with last error 183 when the file
  // existed (0 otherwise). A write open of a READONLY file gives 5; a
  // conflicting share mode 32. `attributes` (the attributes half) are stored
  // on a newly created file (ARCHIVE added as Windows does).
  static File Open(std::u16string_view path, uint32_t access, uint32_t share, uint32_t disposition,
                   uint32_t flags_and_attributes = fattr::kNormal);

  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  void Close();

  // ReadFile / WriteFile at the current position. A range another handle
  // has locked gives 33.
  bool Read(void* buf, uint32_t len, uint32_t* got);
  bool Write(const void* buf, uint32_t len, uint32_t* written);
  // At an offset, position unchanged (pread/pwrite).
  bool ReadAt(uint64_t offset, void* buf, uint32_t len, uint32_t* got);
  bool WriteAt(uint64_t offset, const void* buf, uint32_t len, uint32_t* written);
  // SetFilePointerEx: method fseek::*; a negative result position gives 131.
  bool Seek(int64_t distance, uint32_t method, int64_t* new_position = nullptr);
  int64_t Position() const;
  // GetFileSizeEx; -1 on failure.
  int64_t Size() const;
  // The size the open found (0 for a file it made or emptied), without a
  // system call: exact only while nobody else writes to the file (a caller
  // that holds a lock all its writers take); -1 when unknown.
  int64_t SizeWhenOpened() const { return size_when_opened_; }
  // SetEndOfFile at the current position / at `size`.
  bool SetEnd();
  bool Truncate(uint64_t size);
  // FlushFileBuffers (fsync).
  bool Flush();

  bool GetTimes(FileTime* creation, FileTime* last_access, FileTime* last_write) const;
  bool SetTimes(const FileTime* creation, const FileTime* last_access, const FileTime* last_write);
  bool GetInformation(FileInformation* out) const;
  uint32_t Attributes() const;

  // LockFileEx / UnlockFileEx over a byte range (OFD locks); flags frlock::*.
  // 33 on conflict with fail-immediately, else waits. An exclusive lock
  // needs a handle with write access (5 otherwise).
  bool Lock(uint64_t offset, uint64_t length, uint32_t flags);
  bool Unlock(uint64_t offset, uint64_t length);

  // The Windows path it was opened with, its host path, the descriptor.
  const std::u16string& path() const { return path_; }
  const std::filesystem::path& host_path() const { return host_; }
  int fd() const { return fd_; }
  uint32_t access() const { return access_; }

 private:
  int fd_ = -1;
  uint32_t access_ = 0;
  uint32_t share_ = 0;
  uint32_t flags_ = 0;
  bool in_sync_root_ = false;  // the placeholder layer sees its reads and writes
  int64_t size_when_opened_ = -1;
  std::u16string path_;
  std::filesystem::path host_;
  // The ranges this handle has locked and not unlocked, each counted in the
  // machine's count of range locks held (of the count page it names).
  struct LockedRange {
    uint64_t offset, length, page;
  };
  std::vector<LockedRange> locked_;
  void ForgetLocks();
};

// _wfopen: modes "r", "w", "a", each with an optional "+", "b" or "t"
// (no newline translation), and ", ccs=UTF-16LE" (or "UNICODE") or
// ", ccs=UTF-8": a file created or emptied for writing in a ccs mode gets
// its byte-order mark (FF FE, EF BB BF); reading skips a mark at the start.
// Shares with everyone; write modes on a READONLY file give 5. Null with the
// last error set (87 for a bad mode).
FILE* OpenCFile(std::u16string_view path, std::u16string_view mode);

// ---- Searches ---------------------------------------------------------------

// WIN32_FIND_DATAW as laid out on the original.
struct FindData {
  uint32_t attributes = 0;
  FileTimeRecord creation_time;
  FileTimeRecord last_access_time;
  FileTimeRecord last_write_time;
  uint32_t size_high = 0;
  uint32_t size_low = 0;
  uint32_t reserved0 = 0;
  uint32_t reserved1 = 0;
  char16_t file_name[260] = {};
  char16_t alternate_file_name[14] = {};  // always empty: no 8.3 names
  uint64_t size() const { return (static_cast<uint64_t>(size_high) << 32) | size_low; }
};
static_assert(sizeof(FindData) == 592);
static_assert(offsetof(FindData, file_name) == 44);
static_assert(offsetof(FindData, alternate_file_name) == 564);

// FindFirstFileW / FindNextFileW. The pattern's last component may hold "*"
// and "?" ("*" and "*.*" match every name, dot-less ones too), matched
// ignoring case; "." and ".." come first except at a drive root; a pattern
// ending in a separator finds nothing (2). Errors 2, 3, 5; FindNext gives 18
// at the end. Symbolic links are listed as themselves (0x400), never
// followed. Host names that hold "\" or invalid UTF-8 are skipped.
// "." or "..": the entries of a listing that name the folder itself and its
// parent.
bool IsDotEntry(std::u16string_view name);

class FindHandle {
 public:
  // Made and ended inside the library: no code of the layer is compiled
  // into the programs and libraries that use it.
  FindHandle();
  FindHandle(FindHandle&&) noexcept;
  FindHandle& operator=(FindHandle&&) noexcept;
  ~FindHandle();

  // An invalid handle on failure (last error set).
  static FindHandle First(std::u16string_view pattern, FindData* out);
  // First, for a walk that needs only each entry's name and whether it is a
  // folder: the entries' attributes are kDirectory for a folder (a link is
  // none) and 0 otherwise, their times and sizes 0; a folder's listing reads
  // them from its entries where the file system tells their kinds, without a
  // look at each. The same entries in the same order as First; Next goes on.
  static FindHandle FirstNamesAndFolders(std::u16string_view pattern, FindData* out);
  // First, with "." and ".." given by their names and the folder attribute
  // alone (nothing else of them read: no times, no attribute record), for a
  // caller that passes over them; the other entries as First gives them.
  static FindHandle FirstWithBareDots(std::u16string_view pattern, FindData* out);
  // FirstWithBareDots, for a walk that takes of each entry its name, kind,
  // size and times alone: no entry's attribute record is read, so each is
  // given as an entry without one (attributes from its kind and mode, the
  // creation time the birth time); the same entries in the same order, with
  // the same kinds, sizes, write and access times.
  static FindHandle FirstKindsSizesAndTimes(std::u16string_view pattern, FindData* out);
  bool Next(FindData* out);
  bool valid() const { return valid_; }
  explicit operator bool() const { return valid_; }
  void Close();
  // The names First and Next give for `pattern`, in their order, without
  // a look at each entry (no attributes, times or sizes); false (last error
  // set) when First fails.
  static bool Names(std::u16string_view pattern, std::vector<std::u16string>* names);
  // Whether First finds an entry for `pattern` (the last error as First
  // leaves it), without a look at the entries it finds.
  static bool Exists(std::u16string_view pattern);

 private:
  // The i-th entry of the listing.
  const FindData& At(size_t i) const { return entries_[order_.empty() ? i : order_[i]]; }

  // What a listing reads of each entry: all First gives, all but the
  // attribute record, the names alone, or the names and the folder bit.
  enum class Detail { kAll, kNoRecord, kNames, kFolders };
  // `bareDots`: "." and ".." by name and folder bit whatever the detail.
  static FindHandle Open(std::u16string_view pattern, FindData* out, Detail detail, bool bareDots = false);
  bool valid_ = false;
  size_t pos_ = 0;
  std::vector<FindData> entries_;  // as read
  std::vector<uint32_t> order_;    // the listing's order of entries_ (empty: as read)
  std::u16string pattern_;  // what First was asked, for the fault rules of Next
};

// ---- Copy, move, delete -------------------------------------------------------

// CopyFileW: data, attributes and times; 80 with fail-if-exists; a READONLY
// target gives 5.
bool CopyFile(std::u16string_view from, std::u16string_view to, bool fail_if_exists);

namespace fmove {
inline constexpr uint32_t kReplaceExisting = 1;
inline constexpr uint32_t kCopyAllowed = 2;
inline constexpr uint32_t kDelayUntilReboot = 4;
inline constexpr uint32_t kWriteThrough = 8;
inline constexpr uint32_t kFailIfNotTrackable = 0x20;
}  // namespace fmove
// Progress answers.
inline constexpr uint32_t kProgressContinue = 0;
inline constexpr uint32_t kProgressCancel = 1;
inline constexpr uint32_t kProgressStop = 2;
inline constexpr uint32_t kProgressQuiet = 3;
// (total size, bytes moved so far) -> kProgress*.
using MoveProgress = std::function<uint32_t(uint64_t total, uint64_t transferred)>;

// MoveFileW: no replacing (183 when the target exists).
bool MoveFile(std::u16string_view from, std::u16string_view to);
// MoveFileExW. Across volumes only with kCopyAllowed (else 17). An empty
// `to` with kDelayUntilReboot schedules a delete. kWriteThrough syncs.
bool MoveFileEx(std::u16string_view from, std::u16string_view to, uint32_t flags);
// MoveFileWithProgressW: the progress routine is called from the chunked
// copy of a cross-volume move (never for a same-volume rename); kCancel and
// kStop end the move with 1235 and remove the partial target.
bool MoveFileWithProgress(std::u16string_view from, std::u16string_view to, const MoveProgress& progress,
                          uint32_t flags);

// ReplaceFileW: `replacement` takes the place of `replaced` (keeping the
// replaced file's attributes and creation time); the replaced file goes to
// `backup` when given. Errors 2/3 when either file is missing, 32 when an
// open handle denies delete sharing, 1175 when the replaced file is READONLY
// or cannot be moved to the backup (nothing changed), 1176 when the
// replacement could not be moved (the backup, if made, is put back).
inline constexpr uint32_t kErrorUnableToRemoveReplaced = 1175;
inline constexpr uint32_t kErrorUnableToMoveReplacement = 1176;
inline constexpr uint32_t kErrorUnableToMoveReplacement2 = 1177;
bool ReplaceFile(std::u16string_view replaced, std::u16string_view replacement, std::u16string_view backup);

// DeleteFileW: 5 for READONLY files and folders, 32 while a plat handle
// without delete sharing is open, 2/3 when missing.
bool DeleteFile(std::u16string_view path);
// CreateDirectoryW: 183 when it exists, 3 when the parent is missing.
bool CreateDirectory(std::u16string_view path);
// Gives the folder or file to its owner alone, as a protected access list
// that grants only the user would: group and others lose every right (a
// folder becomes 0700, a file keeps its owner's bits only). Used for data
// that other accounts of the machine must not read. False with the last
// error (2/3 when missing).
bool RestrictToOwner(std::u16string_view path);
// RemoveDirectoryW: 145 when not empty, 267 for a file, 5 when READONLY.
bool RemoveDirectory(std::u16string_view path);

// Where delayed moves and deletes (MOVEFILE_DELAY_UNTIL_REBOOT) go: the
// source and target (target empty for a delete) in the "\??\" form. By
// default the pair is appended to PendingFileRenameOperations of HKLM
// "SYSTEM\CurrentControlSet\Control\Session Manager" (needs an elevated
// process, else 5); tests may install their own sink (null restores it).
using DelayedMoveSink = std::function<bool(const std::u16string& from, const std::u16string& to)>;
void SetDelayedMoveSink(DelayedMoveSink sink);
// What a restart does with the pending-rename list: each pair in order (an
// empty target deletes the file or empty folder; otherwise the source
// replaces the target), then the value is removed. Returns the number of
// pairs that failed. Called once per (simulated) boot.
int RunPendingFileRenames();

// ---- Volumes ------------------------------------------------------------------

// GetDiskFreeSpaceExW of the volume holding `path` (any existing path or a
// drive root): free to the caller (f_bavail), total, free (f_bfree). Null
// outputs are skipped.
bool GetDiskFreeSpaceEx(std::u16string_view path, uint64_t* free_to_caller, uint64_t* total, uint64_t* total_free);

// GetVolumeInformationW of a drive root ("C:\"): the volume label (machine
// setting "volume.label.<letter>", default empty), a serial from st_dev, the
// longest component (255), flags, and the file system: "NTFS" for ext4, xfs,
// btrfs, tmpfs and overlayfs, else "FAT32", "exFAT", "NFS", "CIFS", "FUSE",
// "ZFS" or "UNKNOWN". The root must be "X:\" (123 otherwise).
struct VolumeInformation {
  std::u16string volume_name;
  uint32_t serial = 0;
  uint32_t max_component_length = 255;
  uint32_t flags = 0;
  std::u16string file_system;
};
bool GetVolumeInformation(std::u16string_view root, VolumeInformation* out);

// ---- Recycle Bin ------------------------------------------------------------
// The freedesktop Trash layout: files/ and info/<name>.trashinfo. Drives in
// the machine root use <machine root>/Trash; a mapped drive follows the host
// rules ($XDG_DATA_HOME/Trash on the home volume, else $topdir/.Trash-$uid).

struct TrashItem {
  std::u16string original_path;   // Windows path it was deleted from
  std::u16string name;            // its name there
  std::filesystem::path trashed;  // host path of the item in files/
  std::filesystem::path info;     // host path of its .trashinfo
  uint64_t size = 0;              // file size (0 for folders)
  FileTime last_write_time = 0;
  FileTime deletion_time = 0;
  bool is_folder = false;
};

// Moves a file or folder to the Recycle Bin. A clash in the trash gets a
// suffix; a failure is reported (never turned into a delete).
bool RecycleItem(std::u16string_view path);
// The items of every Recycle Bin that holds items of existing drives.
std::vector<TrashItem> ListRecycleBin();
// Moves an item back to where it was deleted from (183 when something is
// there now).
bool RestoreRecycleItem(const TrashItem& item);
// The host Trash folder that items of `path` go to.
std::filesystem::path TrashFolderFor(std::u16string_view path);

// ---- Helpers for the layer's other modules ----------------------------------
// The attribute bits stored for a host path (false when none are stored).
bool ReadStoredAttributes(const std::filesystem::path& host, uint32_t* attributes);
bool WriteStoredAttributes(const std::filesystem::path& host, uint32_t attributes);

}  // namespace plat
