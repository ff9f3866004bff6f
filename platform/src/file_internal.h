#pragma once
// Shared by the file*.cpp sources.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "plat/fault_testing.h"
#include "plat/file.h"

// Internal to the platform library: not exported.
#pragma GCC visibility push(hidden)
namespace plat::filedetail {

inline constexpr const char* kAttribXattr = "user.quenbox.attrib";

// Every change plat makes to a file's permission bits runs under this lock:
// the placeholder layer's read bits, and the moments an owner's read or write
// bit is lent for an open or an attribute access and then taken back. A lent
// bit's return puts back the bits seen under the same hold, so it never undoes
// another thread's change (a hydration's read bits, a dehydration's removal),
// nor does another thread's return take away a bit an open still needs.
std::recursive_mutex& ModeMutex();

// The stored attribute record of a host path (symbolic links not followed).
// The reads give an owner's regular file without the owner's read bit that
// bit for the moment of the read (Linux refuses the read to a normal user).
struct StoredAttrib {
  bool has_attrs = false;
  uint32_t attrs = 0;
  bool has_creation = false;
  FileTime creation = 0;
};
StoredAttrib ReadStored(const std::filesystem::path& host);
StoredAttrib ReadStoredOf(const char* host);  // the same by the path's text
StoredAttrib ReadStoredFd(int fd);
// The record of the entry `name` of the open folder `dirFd` (the folder
// `dir`, for the roads that need a path).
StoredAttrib ReadStoredAt(int dirFd, const char* name, const std::filesystem::path& dir);
// The record of the entry `name` of the open folder `dirFd` by that folder
// alone, and its write: no open of the entry, no road that lends a
// permission bit. False when the kernel has no such calls or refuses (a
// normal user's file without the read or write bit, a link), so that the
// caller takes the road through an open of its own; a read that finds no
// record is false too.
bool ReadStoredRecordAt(int dirFd, const char* name, StoredAttrib* out);
bool WriteStoredAt(int dirFd, const char* name, const StoredAttrib& a);
bool WriteStored(const std::filesystem::path& host, const StoredAttrib& a);
bool WriteStoredFd(int fd, const StoredAttrib& a);
// Writes the attribute record `a` of a file or folder whose record was `old`
// (by `fd` when it is >= 0, else by `host`; `st` is its stat), then gives it
// the permission bits `mode`. Linux lets a normal user write the extended
// attribute only while the file is writable to them (for its owner: while the
// owner's write bit is set), so an owner's file without that bit gets it back
// before the write. On a failure the file is left as it was (errno set).
bool WriteStoredWithMode(const std::filesystem::path& host, int fd, const struct stat& st, const StoredAttrib& a,
                         const StoredAttrib& old, mode_t mode);
// The same for the file open as `fd`, its permission bits kept as they are
// at the write (one look at the file); false when it cannot be looked at.
bool WriteStoredKeepingMode(int fd, const StoredAttrib& a, const StoredAttrib& old);

// The attributes a listing or GetFileAttributes reports for an lstat result.
uint32_t ReportedAttributes(const struct stat& st, const StoredAttrib& a);
// Creation time: stored value, else birth time, else last write.
FileTime CreationTime(const std::filesystem::path& host, int fd, const struct stat& st, const StoredAttrib& a);
// The same rule when the birth time is already read (`birth` null: none kept).
FileTime CreationFrom(const StoredAttrib& a, const struct timespec* birth, const struct stat& st);
FileTime CreationTimeOf(const char* host, int fd, const struct stat& st, const StoredAttrib& a);
FileTime ToFileTime(const struct timespec& ts);

// Host path of a Windows path; false with the last error set.
bool Host(std::u16string_view win, std::filesystem::path* host);
// Sets 2 or 3 after ENOENT on `host` (3 when its parent is missing too).
// Both take the host path's text (a filesystem::path converts to it).
void SetNotFound(const std::string& host);
// Sets the last error from errno after an operation on `host`.
void SetErrorFor(int e, const std::string& host);

// True when the stored attributes of `host` hold READONLY.
bool IsReadOnly(const std::filesystem::path& host);

// Share-mode checks by path for operations that need delete access
// (delete, rename): 32 when an open plat handle denies delete sharing.
// `opened`: when allowed, the read-only descriptor the check opened (-1 when
// it could not open the path), for the caller to read and close.
bool DeleteSharingAllowed(const std::string& host, int* opened = nullptr);

// True (last error set) when a test fault rule makes `op` on `path` fail;
// sleeps first when the rule delays.
bool InjectFault(uint32_t op, std::u16string_view path);

// Logs one line of the layer (stderr).
void LogLine(const std::string& text);

}  // namespace plat::filedetail
#pragma GCC visibility pop
