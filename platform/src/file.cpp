// Attributes, times and open files with share modes.
//
// Attributes live in the extended attribute "user.quenbox.attrib": a u32
// (little-endian) of attribute bits, optionally followed by the creation
// FILETIME (u64 LE) when one was set.
//
// Share modes: every open with data access holds shared OFD locks on marker
// bytes far above any data range (2^62 + k): one byte per access it holds
// (read, write, delete) and one per sharing it denies. A new open tests the
// markers of the others with F_OFD_GETLK under a machine-wide guard (a
// robust shared mutex), so the check and the taking of the markers are one
// step for all processes. Opens that deny all sharing also probe foreign openers with a
// write lease.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "change_count.h"
#include "cloudfiles_internal.h"
#include "file_internal.h"
#include "path_internal.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/machine.h"
#include "plat/path.h"
#include "plat/utf.h"

namespace plat {

namespace fs = std::filesystem;
using namespace filedetail;

// ---- time -------------------------------------------------------------------

FileTime FileTimeFromUnix(int64_t sec, int64_t nsec) {
  int64_t t = sec * 10000000 + nsec / 100 + static_cast<int64_t>(kFileTimeUnixEpoch);
  return t < 0 ? 0 : static_cast<FileTime>(t);
}

void UnixFromFileTime(FileTime ft, int64_t* sec, int64_t* nsec) {
  int64_t rel = static_cast<int64_t>(ft) - static_cast<int64_t>(kFileTimeUnixEpoch);
  int64_t s = rel / 10000000;
  int64_t r = rel % 10000000;
  if (r < 0) {
    r += 10000000;
    --s;
  }
  *sec = s;
  *nsec = r * 100;
}

FileTime FileTimeNow() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

namespace filedetail {

FileTime ToFileTime(const struct timespec& ts) { return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec); }

namespace {
StoredAttrib Decode(const unsigned char* b, ssize_t n) {
  StoredAttrib a;
  if (n >= 4) {
    a.has_attrs = true;
    a.attrs = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  }
  if (n >= 12) {
    a.has_creation = true;
    a.creation = 0;
    for (int i = 0; i < 8; ++i) a.creation |= static_cast<uint64_t>(b[4 + i]) << (8 * i);
  }
  return a;
}
size_t Encode(const StoredAttrib& a, unsigned char* b) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(a.attrs >> (8 * i));
  if (!a.has_creation) return 4;
  for (int i = 0; i < 8; ++i) b[4 + i] = static_cast<unsigned char>(a.creation >> (8 * i));
  return 12;
}
}  // namespace

namespace {
// Linux lets a normal user read the extended attribute only while the file is
// readable to them (for its owner: while the owner's read bit is set). A
// placeholder whose data is missing has no read bits, so an owner's regular
// file without that bit gets it for the moment of the read.
ssize_t ReadRecord(const char* host, int fd, unsigned char* b, size_t size) {
  auto get = [&] {
    return fd >= 0 ? ::fgetxattr(fd, kAttribXattr, b, size) : ::lgetxattr(host, kAttribXattr, b, size);
  };
  ssize_t n = get();
  if (n >= 0 || errno != EACCES) return n;
  uid_t me = ::geteuid();
  if (me == 0) return n;
  std::lock_guard<std::recursive_mutex> lock(ModeMutex());
  // By name, the file is held by a descriptor without data access, and the
  // bit is lent to that file and given back to it alone: another program
  // may rename another file to the name meanwhile (a save that replaces a
  // placeholder), which by the name would take the placeholder's mode.
  struct Held {
    int fd = -1;
    ~Held() {
      if (fd >= 0) ::close(fd);
    }
  } held;
  std::string self;
  if (fd < 0) {
    held.fd = ::open(host, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (held.fd < 0) {
      errno = EACCES;
      return n;
    }
    self = "/proc/self/fd/" + std::to_string(held.fd);
  }
  const auto mode = [&](mode_t m) { return fd >= 0 ? ::fchmod(fd, m) : ::chmod(self.c_str(), m); };
  const auto getHeld = [&] {
    return fd >= 0 ? ::fgetxattr(fd, kAttribXattr, b, size) : ::getxattr(self.c_str(), kAttribXattr, b, size);
  };
  struct stat st;
  if (::fstat(fd >= 0 ? fd : held.fd, &st) != 0 || st.st_uid != me || !S_ISREG(st.st_mode)) {
    errno = EACCES;
    return n;
  }
  if (st.st_mode & S_IRUSR) return getHeld();  // given back meanwhile
  mode_t was = st.st_mode & 07777;
  if (mode(was | S_IRUSR) != 0) return n;
  n = getHeld();
  int e = errno;
  mode(was);
  errno = e;
  return n;
}
}  // namespace

StoredAttrib ReadStored(const fs::path& host) { return ReadStoredOf(host.c_str()); }

StoredAttrib ReadStoredOf(const char* host) {
  unsigned char b[16];
  return Decode(b, ReadRecord(host, -1, b, sizeof b));
}

StoredAttrib ReadStoredFd(int fd) {
  unsigned char b[16];
  return Decode(b, ReadRecord("", fd, b, sizeof b));
}

namespace {
// Linux 6.13's getxattrat: an entry's attribute by its folder's descriptor,
// without a walk of the whole path. Older kernels answer ENOSYS once.
constexpr long kGetXattrAt = 464;
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};
std::atomic<bool> g_noXattrAt{false};
}  // namespace

StoredAttrib ReadStoredAt(int dirFd, const char* name, const fs::path& dir) {
  if (!g_noXattrAt.load(std::memory_order_relaxed)) {
    unsigned char b[16];
    XattrArgs args{reinterpret_cast<uintptr_t>(b), sizeof b, 0};
    long n = ::syscall(kGetXattrAt, dirFd, name, AT_SYMLINK_NOFOLLOW, kAttribXattr, &args, sizeof args);
    if (n >= 0 || errno == ENODATA || errno == ENOTSUP || errno == ERANGE) return Decode(b, n);
    if (errno == ENOSYS) g_noXattrAt.store(true, std::memory_order_relaxed);
    // EACCES and the rest: the path's road, which lends a read bit.
  }
  // The entry's host path as text (a filesystem path would split it into
  // its components for nothing): the folder, a separator, the name.
  const std::string& folder = dir.native();
  std::string host;
  host.reserve(folder.size() + 1 + std::strlen(name));
  host = folder;
  if (!host.empty() && host.back() != '/') host += '/';
  host += name;
  return ReadStoredOf(host.c_str());
}

namespace {
// Linux 6.13's setxattrat, beside getxattrat.
constexpr long kSetXattrAt = 463;
}  // namespace

bool ReadStoredRecordAt(int dirFd, const char* name, StoredAttrib* out) {
  if (g_noXattrAt.load(std::memory_order_relaxed)) return false;
  unsigned char b[16];
  XattrArgs args{reinterpret_cast<uintptr_t>(b), sizeof b, 0};
  long n = ::syscall(kGetXattrAt, dirFd, name, AT_SYMLINK_NOFOLLOW, kAttribXattr, &args, sizeof args);
  if (n < 0) {
    if (errno == ENOSYS) g_noXattrAt.store(true, std::memory_order_relaxed);
    return false;
  }
  *out = Decode(b, n);
  return out->has_attrs;
}

bool WriteStoredAt(int dirFd, const char* name, const StoredAttrib& a) {
  if (g_noXattrAt.load(std::memory_order_relaxed)) return false;
  unsigned char b[16];
  const size_t n = Encode(a, b);
  XattrArgs args{reinterpret_cast<uintptr_t>(b), static_cast<uint32_t>(n), 0};
  if (::syscall(kSetXattrAt, dirFd, name, AT_SYMLINK_NOFOLLOW, kAttribXattr, &args, sizeof args) == 0) return true;
  if (errno == ENOSYS) g_noXattrAt.store(true, std::memory_order_relaxed);
  return false;
}

bool WriteStored(const fs::path& host, const StoredAttrib& a) {
  unsigned char b[16];
  size_t n = Encode(a, b);
  return ::lsetxattr(host.c_str(), kAttribXattr, b, n, 0) == 0;
}

bool WriteStoredFd(int fd, const StoredAttrib& a) {
  unsigned char b[16];
  size_t n = Encode(a, b);
  return ::fsetxattr(fd, kAttribXattr, b, n, 0) == 0;
}

uint32_t ReportedAttributes(const struct stat& st, const StoredAttrib& a) {
  if (S_ISLNK(st.st_mode)) return fattr::kReparsePoint | fattr::kArchive;
  uint32_t v;
  if (a.has_attrs) {
    v = a.attrs & ~(fattr::kDirectory | fattr::kNormal | fattr::kReparsePoint);
  } else {
    v = S_ISDIR(st.st_mode) ? 0 : fattr::kArchive;
    if (!S_ISDIR(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) v |= fattr::kReadOnly;
  }
  if (S_ISDIR(st.st_mode)) v |= fattr::kDirectory;
  if (v == 0) v = fattr::kNormal;
  return v;
}

FileTime CreationTime(const fs::path& host, int fd, const struct stat& st, const StoredAttrib& a) {
  return CreationTimeOf(host.c_str(), fd, st, a);
}

FileTime CreationFrom(const StoredAttrib& a, const struct timespec* birth, const struct stat& st) {
  if (a.has_creation) return a.creation;
  if (birth) return ToFileTime(*birth);
  return ToFileTime(st.st_mtim);
}

FileTime CreationTimeOf(const char* host, int fd, const struct stat& st, const StoredAttrib& a) {
  if (a.has_creation) return a.creation;
  struct statx sx;
  int r = fd >= 0 ? ::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx)
                  : ::statx(AT_FDCWD, host, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx);
  if (r == 0 && (sx.stx_mask & STATX_BTIME)) {
    const struct timespec birth{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
    return CreationFrom(a, &birth, st);
  }
  return CreationFrom(a, nullptr, st);
}

bool Host(std::u16string_view win, fs::path* host) { return ToHostPath(win, *host); }

void SetNotFound(const std::string& host) {
  std::string_view s = host;
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  // The folder it would be in: the text before its last separator ("/"
  // for an entry of the root, none for a name without one).
  const size_t cut = s.find_last_of('/');
  const std::string parent(cut == std::string_view::npos ? std::string_view() : s.substr(0, cut == 0 ? 1 : cut));
  struct stat st;
  if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    SetLastError(err::kFileNotFound);
  else
    SetLastError(err::kPathNotFound);
}

void SetErrorFor(int e, const std::string& host) {
  if (e == ENOENT) {
    SetNotFound(host);
  } else {
    SetLastError(ErrorFromErrno(e));
  }
}

bool IsReadOnly(const fs::path& host) {
  StoredAttrib a = ReadStored(host);
  if (a.has_attrs) return (a.attrs & fattr::kReadOnly) != 0;
  return false;
}

void LogLine(const std::string& text) { std::fprintf(stderr, "[plat] %s\n", text.c_str()); }

}  // namespace filedetail

// ---- attributes by path ------------------------------------------------------

namespace {

// The status of `host` (not followed when a symbolic link) right after the
// lookup that made it: what that lookup found, when it found the entry as
// written or found it missing, else a look of its own. False, with 2 or 3
// (or the system's error) set, when there is no entry. The host path is
// text: a filesystem::path would split it into its components for nothing.
bool LstatAfterLookup(const std::string& host, struct stat* st) {
  if (TakeResolvedStat(host, st)) return true;
  bool folderExists = false;
  if (TakeResolvedMissing(host, &folderExists)) {
    SetLastError(folderExists ? err::kFileNotFound : err::kPathNotFound);
    return false;
  }
  if (::lstat(host.c_str(), st) == 0) return true;
  SetErrorFor(errno, host);
  return false;
}

}  // namespace

uint32_t GetFileAttributes(std::u16string_view path) {
  std::string host;
  if (!ToHostPathString(path, &host)) return kInvalidFileAttributes;
  struct stat st;
  if (!LstatAfterLookup(host, &st)) return kInvalidFileAttributes;
  return ReportedAttributes(st, ReadStoredOf(host.c_str()));
}

bool SetFileAttributes(std::u16string_view path, uint32_t attributes) {
  if (InjectFault(fop::kSetAttributes, path)) return false;
  fs::path host;
  if (!Host(path, &host)) return false;
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) {
    SetErrorFor(errno, host);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    SetLastError(err::kAccessDenied);
    return false;
  }
  uint32_t before = ReportedAttributes(st, ReadStored(host));
  if (!WriteStoredAttributes(host, attributes)) return false;
  // Setting PINNED or UNPINNED on a placeholder sets its pin, also when it
  // shows that pin already through its folder's; clearing both clears it.
  constexpr uint32_t kPins = fattr::kPinned | fattr::kUnpinned;
  if (((before ^ attributes) | attributes) & kPins && cfdetail::InRoot(host))
    cfdetail::NoteAttributes(host, before, attributes);
  return true;
}

bool ReadStoredAttributes(const fs::path& host, uint32_t* attributes) {
  StoredAttrib a = ReadStored(host);
  if (a.has_attrs && attributes) *attributes = a.attrs;
  return a.has_attrs;
}

bool IsDotEntry(std::u16string_view name) { return name == u"." || name == u".."; }

namespace {
bool SetMode(const fs::path& host, int fd, mode_t mode) {
  return (fd >= 0 ? ::fchmod(fd, mode) : ::chmod(host.c_str(), mode)) == 0;
}
}  // namespace

std::recursive_mutex& filedetail::ModeMutex() {
  static std::recursive_mutex* mu = new std::recursive_mutex();
  return *mu;
}

namespace {
// The write of WriteStoredWithMode under the mode lock, `st` the file's
// stat as it is now and `mode` the bits it is to have.
bool WriteStoredLocked(const fs::path& host, int fd, const struct stat& st, const StoredAttrib& a,
                       const StoredAttrib& old, mode_t mode) {
  mode_t was = st.st_mode & 07777;
  mode_t now = was;
  // Only a file its owner cannot write asks whose process this is.
  if (!S_ISDIR(st.st_mode) && !(was & S_IWUSR)) {
    const uid_t me = ::geteuid();
    if (me != 0 && st.st_uid == me) {
      if (!SetMode(host, fd, was | S_IWUSR)) return false;
      now = was | S_IWUSR;
    }
  }
  if (!(fd >= 0 ? WriteStoredFd(fd, a) : WriteStored(host, a))) {
    int e = errno;
    if (now != was) SetMode(host, fd, was);
    errno = e;
    return false;
  }
  if (mode != now && !SetMode(host, fd, mode)) {
    int e = errno;
    if (old.has_attrs || old.has_creation) {
      if (fd >= 0) WriteStoredFd(fd, old);
      else WriteStored(host, old);
    } else if (fd >= 0) {
      ::fremovexattr(fd, kAttribXattr);
    } else {
      ::lremovexattr(host.c_str(), kAttribXattr);
    }
    if (now != was) SetMode(host, fd, was);
    errno = e;
    return false;
  }
  return true;
}
}  // namespace

bool filedetail::WriteStoredWithMode(const fs::path& host, int fd, const struct stat& seen, const StoredAttrib& a,
                                     const StoredAttrib& old, mode_t mode) {
  std::lock_guard<std::recursive_mutex> lock(ModeMutex());
  // The bits as they are now: the caller's change applies to them (another
  // thread may have changed other bits since the caller's stat).
  struct stat st = seen;
  if ((fd >= 0 ? ::fstat(fd, &st) : ::lstat(host.c_str(), &st)) != 0) st = seen;
  const mode_t meant = (seen.st_mode & 07777) ^ mode;
  mode = ((st.st_mode & 07777) & ~meant) | (mode & meant);
  return WriteStoredLocked(host, fd, st, a, old, mode);
}

bool filedetail::WriteStoredKeepingMode(int fd, const StoredAttrib& a, const StoredAttrib& old) {
  std::lock_guard<std::recursive_mutex> lock(ModeMutex());
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return WriteStoredLocked(fs::path(), fd, st, a, old, st.st_mode & 07777);
}

bool WriteStoredAttributes(const fs::path& host, uint32_t attributes) {
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) {
    SetErrorFor(errno, host);
    return false;
  }
  StoredAttrib old = ReadStored(host);
  StoredAttrib a = old;
  a.has_attrs = true;
  a.attrs = attributes & ~(fattr::kDirectory | fattr::kNormal | fattr::kReparsePoint);
  // READONLY is mirrored into the write bits of files.
  mode_t m = st.st_mode & 07777;
  mode_t nm = m;
  if (!S_ISDIR(st.st_mode))
    nm = (a.attrs & fattr::kReadOnly) ? (m & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (m | S_IWUSR);
  if (!WriteStoredWithMode(host, -1, st, a, old, nm)) {
    SetLastError(errno == ENOTSUP ? err::kNotSupported : ErrorFromErrno(errno));
    return false;
  }
  SetLastError(err::kSuccess);
  return true;
}

bool GetFileAttributesEx(std::u16string_view path, FileAttributeData* out) {
  // The host path as text, and the entry's status and birth time as its
  // lookup read them: no second look for the birth time.
  std::string host;
  if (!ToHostPathString(path, &host)) return false;
  struct stat st;
  bool hasBirth = false;
  struct timespec birth {};
  if (!TakeResolvedStat(host, &st, &hasBirth, &birth) && !LstatAfterLookup(host, &st)) return false;
  StoredAttrib a = ReadStoredOf(host.c_str());
  FileAttributeData d;
  d.attributes = ReportedAttributes(st, a);
  d.creation_time =
      FileTimeRecord::Of(hasBirth ? CreationFrom(a, &birth, st) : CreationTimeOf(host.c_str(), -1, st, a));
  d.last_access_time = FileTimeRecord::Of(ToFileTime(st.st_atim));
  d.last_write_time = FileTimeRecord::Of(ToFileTime(st.st_mtim));
  uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  d.size_high = static_cast<uint32_t>(size >> 32);
  d.size_low = static_cast<uint32_t>(size);
  if (out) *out = d;
  return true;
}

bool PathFileExists(std::u16string_view path) {
  std::string host;
  if (!ToHostPathString(path, &host)) return false;
  struct stat st;
  return LstatAfterLookup(host, &st);
}

bool GetFileTimes(std::u16string_view path, FileTime* creation, FileTime* last_access, FileTime* last_write) {
  fs::path host;
  if (!Host(path, &host)) return false;
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) {
    SetErrorFor(errno, host);
    return false;
  }
  StoredAttrib a = ReadStored(host);
  if (creation) *creation = CreationTime(host, -1, st, a);
  if (last_access) *last_access = ToFileTime(st.st_atim);
  if (last_write) *last_write = ToFileTime(st.st_mtim);
  return true;
}

namespace {
bool SetTimesOn(const fs::path& host, int fd, const FileTime* creation, const FileTime* last_access,
                const FileTime* last_write) {
  struct timespec ts[2];
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_nsec = UTIME_OMIT;
  int64_t s, ns;
  if (last_access && *last_access) {
    UnixFromFileTime(*last_access, &s, &ns);
    ts[0].tv_sec = s;
    ts[0].tv_nsec = ns;
  }
  if (last_write && *last_write) {
    UnixFromFileTime(*last_write, &s, &ns);
    ts[1].tv_sec = s;
    ts[1].tv_nsec = ns;
  }
  if (ts[0].tv_nsec != UTIME_OMIT || ts[1].tv_nsec != UTIME_OMIT) {
    int r = fd >= 0 ? ::futimens(fd, ts) : ::utimensat(AT_FDCWD, host.c_str(), ts, 0);
    if (r != 0) {
      SetErrorFor(errno, host);
      return false;
    }
  }
  if (creation && *creation) {
    StoredAttrib old = fd >= 0 ? ReadStoredFd(fd) : ReadStored(host);
    StoredAttrib a = old;
    struct stat st;
    if ((fd >= 0 ? ::fstat(fd, &st) : ::lstat(host.c_str(), &st)) != 0) {
      SetErrorFor(errno, host);
      return false;
    }
    if (!a.has_attrs) {
      // Keep what the file reports today when no attributes were stored.
      a.attrs = ReportedAttributes(st, a) & ~(fattr::kDirectory | fattr::kNormal);
      a.has_attrs = true;
    }
    a.has_creation = true;
    a.creation = *creation;
    if (!WriteStoredWithMode(host, fd, st, a, old, st.st_mode & 07777)) {
      SetLastError(ErrorFromErrno(errno));
      return false;
    }
  }
  return true;
}
}  // namespace

bool SetFileTimes(std::u16string_view path, const FileTime* creation, const FileTime* last_access,
                  const FileTime* last_write) {
  if (InjectFault(fop::kSetAttributes, path)) return false;
  fs::path host;
  if (!Host(path, &host)) return false;
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) {
    SetErrorFor(errno, host);
    return false;
  }
  if (!SetTimesOn(host, -1, creation, last_access, last_write)) return false;
  if (S_ISREG(st.st_mode) && cfdetail::InRoot(host)) cfdetail::NoteUserChange(-1, host, false);
  return true;
}

// ---- share modes -------------------------------------------------------------

namespace {

constexpr off_t kMarkerBase = static_cast<off_t>(1) << 62;
// Ordered so that the usual open (reading and writing, sharing both, not
// delete) takes one run of markers and tests one run.
enum Marker { kAccRead = 0, kAccWrite = 1, kDenyDelete = 2, kDenyRead = 3, kDenyWrite = 4, kAccDelete = 5 };

constexpr uint32_t kReadMask = faccess::kGenericRead | faccess::kReadData | faccess::kGenericAll |
                               faccess::kGenericExecute;
constexpr uint32_t kWriteMask =
    faccess::kGenericWrite | faccess::kWriteData | faccess::kAppendData | faccess::kGenericAll;
constexpr uint32_t kDeleteMask = faccess::kDelete | faccess::kGenericAll;

// FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end of
// the file in one step (O_APPEND), whatever another handle has written
// meanwhile; an offset given to WriteAt only places the range-lock test.
bool AppendOnly(uint32_t access) {
  return (access & faccess::kAppendData) &&
         !(access & (faccess::kGenericWrite | faccess::kWriteData | faccess::kGenericAll));
}

// Whether another handle holds one of the markers in `set` (a bit per
// marker) within [lo, hi]: one lock test over the range, split only around a
// lock found on a marker outside the set.
bool AnyMarkerHeld(int fd, unsigned set, int lo, int hi) {
  while (lo <= hi && !(set & (1u << lo))) ++lo;
  while (hi >= lo && !(set & (1u << hi))) --hi;
  if (lo > hi) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kMarkerBase + lo;
  fl.l_len = hi - lo + 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return false;
  long long first = static_cast<long long>(fl.l_start - kMarkerBase);
  long long end = fl.l_len == 0 ? hi + 1 : first + static_cast<long long>(fl.l_len);  // past the lock
  for (long long b = std::max<long long>(first, lo); b < std::min<long long>(end, hi + 1); ++b)
    if (set & (1u << b)) return true;
  return AnyMarkerHeld(fd, set, lo, static_cast<int>(first) - 1) || AnyMarkerHeld(fd, set, static_cast<int>(end), hi);
}

bool MarkerHeld(int fd, int marker) { return AnyMarkerHeld(fd, 1u << marker, marker, marker); }

// Takes the markers in `set`: one lock per run of adjacent markers.
void TakeMarkers(int fd, unsigned set) {
  for (int b = 0; b < 6;) {
    if (!(set & (1u << b))) {
      ++b;
      continue;
    }
    int e = b;
    while (e + 1 < 6 && (set & (1u << (e + 1)))) ++e;
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kMarkerBase + b;
    fl.l_len = e - b + 1;
    ::fcntl(fd, F_OFD_SETLK, &fl);
    b = e + 1;
  }
}

// The machine-wide guard around check-and-take: a robust process-shared
// mutex in run/share.lock, mapped once per process and machine root. Taken
// and released without a system call while nobody else holds it; a holder
// that dies leaves it to the next one.
struct GuardRecord {
  pthread_mutex_t mutex;
  uint32_t magic;
};
constexpr uint32_t kGuardMagic = 0x51534731;  // written once the mutex is made

struct GuardMap {
  std::mutex mu;
  std::string dir;                // the run folder it belongs to
  GuardRecord* record = nullptr;  // never unmapped: a thread's robust list may point into it
};
GuardMap& TheGuardMap() {
  static GuardMap* g = new GuardMap;
  return *g;
}

GuardRecord* MapGuard(const fs::path& dir) {
  fs::path p = dir / "share.lock";
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  GuardRecord* r = nullptr;
  // Made once, by the first process, under an flock of the file.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_size >= static_cast<off_t>(sizeof(GuardRecord)) ||
                                ::ftruncate(fd, sizeof(GuardRecord)) == 0)) {
    void* m = ::mmap(nullptr, sizeof(GuardRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m != MAP_FAILED) {
      r = static_cast<GuardRecord*>(m);
      if (__atomic_load_n(&r->magic, __ATOMIC_ACQUIRE) != kGuardMagic) {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&r->mutex, &a);
        pthread_mutexattr_destroy(&a);
        __atomic_store_n(&r->magic, kGuardMagic, __ATOMIC_RELEASE);
      }
    }
  }
  // Unlocked by hand: the mapping keeps the open file, and with it an flock,
  // past the close.
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return r;
}

class ShareGuard {
 public:
  ShareGuard() {
    GuardMap& g = TheGuardMap();
    {
      std::string dir = RunDirText();
      std::lock_guard<std::mutex> lock(g.mu);
      if (!g.record || g.dir != dir) {
        if (GuardRecord* r = MapGuard(dir)) {
          g.record = r;
          g.dir = dir;
        }
      }
      record_ = g.dir == dir ? g.record : nullptr;
    }
    if (!record_) return;  // no guard (run/ not writable): as unguarded as before
    int rc = pthread_mutex_lock(&record_->mutex);
    if (rc == EOWNERDEAD) {
      pthread_mutex_consistent(&record_->mutex);  // the markers died with the holder's handles
      rc = 0;
    }
    if (rc != 0) record_ = nullptr;
  }
  ~ShareGuard() {
    if (record_) pthread_mutex_unlock(&record_->mutex);
  }
  ShareGuard(const ShareGuard&) = delete;
  ShareGuard& operator=(const ShareGuard&) = delete;

 private:
  GuardRecord* record_ = nullptr;
};

// Checks the others' markers and takes ours. False (32) on conflict.
bool AcquireShare(int fd, uint32_t access, uint32_t share, bool regular) {
  bool r = access & kReadMask, w = access & kWriteMask, d = (access & kDeleteMask) != 0;
  if (!r && !w && !d) return true;  // attribute-only opens share with everyone
  // The others' markers that conflict with this open, and the ones it takes.
  unsigned check = (r ? 1u << kDenyRead : 0) | (w ? 1u << kDenyWrite : 0) | (d ? 1u << kDenyDelete : 0) |
                   (!(share & fshare::kRead) ? 1u << kAccRead : 0) | (!(share & fshare::kWrite) ? 1u << kAccWrite : 0) |
                   (!(share & fshare::kDelete) ? 1u << kAccDelete : 0);
  unsigned take = (r ? 1u << kAccRead : 0) | (w ? 1u << kAccWrite : 0) | (d ? 1u << kAccDelete : 0) |
                  (!(share & fshare::kRead) ? 1u << kDenyRead : 0) | (!(share & fshare::kWrite) ? 1u << kDenyWrite : 0) |
                  (!(share & fshare::kDelete) ? 1u << kDenyDelete : 0);
  ShareGuard guard;
  if (AnyMarkerHeld(fd, check, 0, 5)) {
    SetLastError(err::kSharingViolation);
    return false;
  }
  // Denying all sharing: foreign programs holding the file open count too.
  if (regular && share == 0) {
    // A foreign open during the probe breaks the lease and signals us: use
    // SIGURG, which is ignored by default, instead of the fatal SIGIO.
    ::fcntl(fd, F_SETSIG, SIGURG);
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
    } else if (errno == EAGAIN) {
      SetLastError(err::kSharingViolation);
      return false;
    }
  }
  TakeMarkers(fd, take);
  return true;
}

}  // namespace

bool filedetail::DeleteSharingAllowed(const std::string& host, int* opened) {
  if (opened) *opened = -1;
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return true;  // links, unreadable files: nobody of ours holds them
  bool ok;
  {
    ShareGuard guard;
    ok = !MarkerHeld(fd, kDenyDelete);
  }
  if (ok && opened) {
    *opened = fd;
    return true;
  }
  ::close(fd);
  if (!ok) SetLastError(err::kSharingViolation);
  return ok;
}

// ---- File ------------------------------------------------------------------

File::~File() { Close(); }

File::File(File&& o) noexcept
    : fd_(o.fd_), access_(o.access_), share_(o.share_), flags_(o.flags_), in_sync_root_(o.in_sync_root_),
      size_when_opened_(o.size_when_opened_),
      path_(std::move(o.path_)),
      host_(std::move(o.host_)),
      locked_(std::move(o.locked_)) {
  o.fd_ = -1;
  o.locked_.clear();
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    access_ = o.access_;
    share_ = o.share_;
    flags_ = o.flags_;
    in_sync_root_ = o.in_sync_root_;
    size_when_opened_ = o.size_when_opened_;
    path_ = std::move(o.path_);
    host_ = std::move(o.host_);
    locked_ = std::move(o.locked_);
    o.fd_ = -1;
    o.locked_.clear();
  }
  return *this;
}

void File::Close() {
  if (fd_ < 0) return;
  if (flags_ & fflag::kDeleteOnClose) {
    struct stat st;
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode))
      ::rmdir(host_.c_str());
    else
      ::unlink(host_.c_str());
  }
  ::close(fd_);  // drops the OFD marker and range locks
  fd_ = -1;
  ForgetLocks();
}

// The close let go of every range lock of the handle.
void File::ForgetLocks() {
  for (const LockedRange& r : locked_) changecount::Lower(changecount::kRangeLocksHeld, r.page);
  locked_.clear();
}

File File::Open(std::u16string_view path, uint32_t access, uint32_t share, uint32_t disposition,
                uint32_t flags_and_attributes) {
  File f;
  if (InjectFault(fop::kOpen, path)) return f;
  if (disposition < fdisp::kCreateNew || disposition > fdisp::kTruncateExisting) {
    SetLastError(err::kInvalidParameter);
    return f;
  }
  fs::path host;
  if (!ToHostPath(path, host)) return f;
  bool want_write = (access & kWriteMask) != 0;
  bool backup = (flags_and_attributes & fflag::kBackupSemantics) != 0;
  uint32_t attrs = flags_and_attributes & 0x0007FFFF & ~(fattr::kDirectory | fattr::kNormal);
  if (disposition == fdisp::kTruncateExisting && !want_write) {
    SetLastError(err::kInvalidParameter);
    return f;
  }
  struct stat st;
  // Found missing by the lookup: no entry to stat (a symbolic link would
  // have been an entry).
  bool folderExists = false;
  bool exists = TakeResolvedStat(host.native(), &st);
  const bool knownMissing = !exists && TakeResolvedMissing(host.native(), &folderExists);
  if (!exists && !knownMissing) exists = ::stat(host.c_str(), &st) == 0;
  int64_t size_found = exists && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
  int stat_errno = exists ? 0 : knownMissing ? ENOENT : errno;
  if (!exists && stat_errno != ENOENT) {
    SetErrorFor(stat_errno, host);
    return f;
  }
  if (!exists && host.native().back() == '/') {
    SetNotFound(host);
    return f;
  }
  bool is_dir = exists && S_ISDIR(st.st_mode);
  if (exists) {
    if (disposition == fdisp::kCreateNew) {
      SetLastError(err::kFileExists);
      return f;
    }
    if (is_dir) {
      if (!backup || want_write || disposition == fdisp::kCreateAlways || disposition == fdisp::kTruncateExisting) {
        SetLastError(err::kAccessDenied);
        return f;
      }
    } else {
      bool truncating = disposition == fdisp::kCreateAlways || disposition == fdisp::kTruncateExisting;
      if ((want_write || truncating || (flags_and_attributes & fflag::kDeleteOnClose)) && IsReadOnly(host)) {
        SetLastError(err::kAccessDenied);
        return f;
      }
    }
  } else if (disposition == fdisp::kOpenExisting || disposition == fdisp::kTruncateExisting) {
    if (knownMissing)
      SetLastError(folderExists ? err::kFileNotFound : err::kPathNotFound);
    else
      SetNotFound(host);
    return f;
  }

  int oflags = O_CLOEXEC;
  if (is_dir) {
    oflags |= O_RDONLY | O_DIRECTORY;
  } else {
    oflags |= want_write ? O_RDWR : O_RDONLY;
    if (AppendOnly(access)) oflags |= O_APPEND;
    if (!exists) oflags |= O_CREAT | O_EXCL;
    if (flags_and_attributes & fflag::kWriteThrough) oflags |= O_DSYNC;
  }
  std::optional<FolderEntryChange> made;
  if (!exists) made.emplace(host.native());
  int fd = ::open(host.c_str(), oflags, 0666);
  if (fd >= 0 && made) made->Added();
  if (fd < 0 && !exists && errno == EEXIST) {
    // Created by someone else meanwhile.
    if (disposition == fdisp::kCreateNew) {
      SetLastError(err::kFileExists);
      return f;
    }
    exists = true;
    size_found = -1;  // not what the lookup saw
    fd = ::open(host.c_str(), oflags & ~(O_CREAT | O_EXCL), 0666);
  }
  if (fd < 0 && want_write && errno == EACCES && !(access & kReadMask) && !is_dir) {
    fd = ::open(host.c_str(), (oflags & ~O_RDWR) | O_WRONLY, 0666);
  }
  if (fd < 0 && errno == EACCES && exists && !is_dir) {
    // A placeholder whose data is not all on disk has no read bits.
    fd = cfdetail::OpenWithoutReadBits(host, oflags & ~(O_CREAT | O_EXCL));
    if (fd < 0) errno = EACCES;
  }
  if (fd < 0) {
    SetErrorFor(errno, host);
    return f;
  }
  bool regular = !is_dir;
  if (!AcquireShare(fd, access, share, regular)) {
    ::close(fd);
    if (!exists) {
      FolderEntryChange gone(host.native());
      if (::unlink(host.c_str()) == 0) gone.Removed();
    }
    return f;
  }
  bool created = !exists;
  if (exists && !is_dir &&
      (disposition == fdisp::kCreateAlways || disposition == fdisp::kTruncateExisting)) {
    if (::ftruncate(fd, 0) != 0) {
      SetErrorFor(errno, host);
      ::close(fd);
      return f;
    }
  }
  if (created || (exists && !is_dir && disposition == fdisp::kCreateAlways)) {
    // A file this call made (O_EXCL) has no stored record yet.
    StoredAttrib a = created ? StoredAttrib{} : ReadStoredFd(fd);
    a.has_attrs = true;
    a.attrs = attrs | fattr::kArchive;
    if (created) a.has_creation = false;
    WriteStoredFd(fd, a);
    if (a.attrs & fattr::kReadOnly) ::fchmod(fd, 0444);
  }
  f.fd_ = fd;
  if (!exists)
    f.size_when_opened_ = 0;
  else if (disposition == fdisp::kCreateAlways || disposition == fdisp::kTruncateExisting)
    f.size_when_opened_ = is_dir ? -1 : 0;
  else
    f.size_when_opened_ = size_found;
  f.access_ = access;
  f.share_ = share;
  f.flags_ = flags_and_attributes & 0xFFF00000u;
  f.in_sync_root_ = !is_dir && cfdetail::InRoot(host);
  if (f.in_sync_root_ && exists && (disposition == fdisp::kCreateAlways || disposition == fdisp::kTruncateExisting))
    cfdetail::NoteUserChange(fd, host, true);
  f.path_ = std::u16string(path);
  f.host_ = std::move(host);
  bool existed_report = exists && (disposition == fdisp::kCreateAlways || disposition == fdisp::kOpenAlways);
  SetLastError(existed_report ? err::kAlreadyExists : err::kSuccess);
  return f;
}

namespace {
// Whether any handle of the machine may hold a range lock: the machine's
// count of them is not 0, or cannot be read. While none is held, a read or a
// write needs no lock test, and no position for it.
bool RangeLocksMayBeHeld() {
  changecount::Stamp held;
  return !changecount::Read(changecount::kRangeLocksHeld, &held) || held.count != 0;
}

// 33 when another handle holds a conflicting range lock.
bool RangeFree(int fd, off_t start, off_t len, bool write) {
  if (len <= 0) return true;
  struct flock fl {};
  fl.l_type = write ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
  if (fl.l_type == F_UNLCK) return true;
  SetLastError(err::kLockViolation);
  return false;
}
}  // namespace

bool File::Read(void* buf, uint32_t len, uint32_t* got) {
  if (got) *got = 0;
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (!(access_ & kReadMask)) {
    SetLastError(err::kAccessDenied);
    return false;
  }
  if (InjectFault(fop::kRead, path_)) return false;
  const bool locks = RangeLocksMayBeHeld();
  off_t pos = locks || in_sync_root_ ? ::lseek(fd_, 0, SEEK_CUR) : 0;
  if (locks && !RangeFree(fd_, pos, len, false)) return false;
  cfdetail::DataHold hold;
  if (in_sync_root_) {
    if (ErrorCode e = cfdetail::BeforeRead(fd_, host_, static_cast<uint64_t>(pos), len, &hold)) {
      SetLastError(e);
      return false;
    }
  }
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::read(fd_, static_cast<char*>(buf) + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(ErrorFromErrno(errno));
      if (got) *got = static_cast<uint32_t>(done);
      return false;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (got) *got = static_cast<uint32_t>(done);
  return true;
}

bool File::Write(const void* buf, uint32_t len, uint32_t* written) {
  if (written) *written = 0;
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (!(access_ & kWriteMask)) {
    SetLastError(err::kAccessDenied);
    return false;
  }
  if (InjectFault(fop::kWrite, path_)) return false;
  const bool locks = RangeLocksMayBeHeld();
  off_t pos = locks || in_sync_root_ ? ::lseek(fd_, 0, AppendOnly(access_) ? SEEK_END : SEEK_CUR) : 0;
  if (locks && !RangeFree(fd_, pos, len, true)) return false;
  cfdetail::DataHold hold;
  if (in_sync_root_) {
    if (ErrorCode e = cfdetail::BeforeWrite(fd_, host_, static_cast<uint64_t>(pos), len, &hold)) {
      SetLastError(e);
      return false;
    }
  }
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd_, static_cast<const char*>(buf) + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(ErrorFromErrno(errno));
      if (written) *written = static_cast<uint32_t>(done);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (in_sync_root_ && done) cfdetail::NoteUserChange(fd_, host_, true);
  if (written) *written = static_cast<uint32_t>(done);
  return true;
}

bool File::ReadAt(uint64_t offset, void* buf, uint32_t len, uint32_t* got) {
  if (got) *got = 0;
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (!(access_ & kReadMask)) {
    SetLastError(err::kAccessDenied);
    return false;
  }
  if (InjectFault(fop::kRead, path_)) return false;
  if (RangeLocksMayBeHeld() && !RangeFree(fd_, static_cast<off_t>(offset), len, false)) return false;
  cfdetail::DataHold hold;
  if (in_sync_root_) {
    if (ErrorCode e = cfdetail::BeforeRead(fd_, host_, offset, len, &hold)) {
      SetLastError(e);
      return false;
    }
  }
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd_, static_cast<char*>(buf) + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(ErrorFromErrno(errno));
      return false;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (got) *got = static_cast<uint32_t>(done);
  return true;
}

bool File::WriteAt(uint64_t offset, const void* buf, uint32_t len, uint32_t* written) {
  if (written) *written = 0;
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (!(access_ & kWriteMask)) {
    SetLastError(err::kAccessDenied);
    return false;
  }
  if (InjectFault(fop::kWrite, path_)) return false;
  if (RangeLocksMayBeHeld() && !RangeFree(fd_, static_cast<off_t>(offset), len, true)) return false;
  cfdetail::DataHold hold;
  if (in_sync_root_) {
    if (ErrorCode e = cfdetail::BeforeWrite(fd_, host_, offset, len, &hold)) {
      SetLastError(e);
      return false;
    }
  }
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd_, static_cast<const char*>(buf) + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(ErrorFromErrno(errno));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (in_sync_root_ && done) cfdetail::NoteUserChange(fd_, host_, true);
  if (written) *written = static_cast<uint32_t>(done);
  return true;
}

bool File::Seek(int64_t distance, uint32_t method, int64_t* new_position) {
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  int whence;
  if (method == fseek::kBegin) {
    whence = SEEK_SET;
  } else if (method == fseek::kCurrent) {
    whence = SEEK_CUR;
  } else if (method == fseek::kEnd) {
    whence = SEEK_END;
  } else {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  if (whence == SEEK_SET && distance < 0) {
    SetLastError(kErrorNegativeSeek);
    return false;
  }
  // One call: the kernel refuses a position before the start (EINVAL) and
  // leaves the old one.
  off_t target = ::lseek(fd_, static_cast<off_t>(distance), whence);
  if (target < 0) {
    SetLastError(errno == EINVAL ? kErrorNegativeSeek : ErrorFromErrno(errno));
    return false;
  }
  if (new_position) *new_position = target;
  return true;
}

int64_t File::Position() const { return fd_ < 0 ? -1 : ::lseek(fd_, 0, SEEK_CUR); }

int64_t File::Size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    SetLastError(err::kInvalidHandle);
    return -1;
  }
  return S_ISREG(st.st_mode) ? st.st_size : 0;
}

bool File::SetEnd() {
  int64_t pos = Position();
  if (pos < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  return Truncate(static_cast<uint64_t>(pos));
}

bool File::Truncate(uint64_t size) {
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (!(access_ & kWriteMask)) {
    SetLastError(err::kAccessDenied);
    return false;
  }
  if (InjectFault(fop::kWrite, path_)) return false;
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  if (in_sync_root_) cfdetail::NoteUserChange(fd_, host_, true);
  return true;
}

bool File::Flush() {
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (InjectFault(fop::kWrite, path_)) return false;
  if (::fsync(fd_) != 0 && errno != EINVAL) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  return true;
}

bool File::GetTimes(FileTime* creation, FileTime* last_access, FileTime* last_write) const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (creation) *creation = CreationTime(host_, fd_, st, ReadStoredFd(fd_));
  if (last_access) *last_access = ToFileTime(st.st_atim);
  if (last_write) *last_write = ToFileTime(st.st_mtim);
  return true;
}

bool File::SetTimes(const FileTime* creation, const FileTime* last_access, const FileTime* last_write) {
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (!SetTimesOn(host_, fd_, creation, last_access, last_write)) return false;
  if (in_sync_root_) cfdetail::NoteUserChange(fd_, host_, false);
  return true;
}

bool File::GetInformation(FileInformation* out) const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  StoredAttrib a = ReadStoredFd(fd_);
  FileInformation i;
  i.attributes = ReportedAttributes(st, a);
  i.creation_time = CreationTime(host_, fd_, st, a);
  i.last_access_time = ToFileTime(st.st_atim);
  i.last_write_time = ToFileTime(st.st_mtim);
  i.volume_serial = static_cast<uint32_t>(st.st_dev ^ (st.st_dev >> 32));
  i.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  i.link_count = static_cast<uint32_t>(st.st_nlink);
  i.file_index = st.st_ino;
  if (out) *out = i;
  return true;
}

uint32_t File::Attributes() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    SetLastError(err::kInvalidHandle);
    return kInvalidFileAttributes;
  }
  return ReportedAttributes(st, ReadStoredFd(fd_));
}

bool File::Lock(uint64_t offset, uint64_t length, uint32_t flags) {
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (length == 0) return true;
  struct flock fl {};
  fl.l_type = (flags & frlock::kExclusive) ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  int cmd = (flags & frlock::kFailImmediately) ? F_OFD_SETLK : F_OFD_SETLKW;
  // Counted before it is taken: no reader finds the count at 0 while it is held.
  const uint64_t page = changecount::Raise(changecount::kRangeLocksHeld);
  while (::fcntl(fd_, cmd, &fl) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    changecount::Lower(changecount::kRangeLocksHeld, page);
    errno = e;
    if (errno == EAGAIN || errno == EACCES) {
      SetLastError(err::kLockViolation);
    } else if (errno == EBADF) {
      SetLastError(err::kAccessDenied);
    } else {
      SetLastError(ErrorFromErrno(errno));
    }
    return false;
  }
  locked_.push_back({offset, length, page});
  return true;
}

bool File::Unlock(uint64_t offset, uint64_t length) {
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (length == 0) return true;
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  if (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  // The count goes down for a range unlocked as it was locked; any other
  // unlock may leave part of a lock held, and the count stays.
  for (auto it = locked_.begin(); it != locked_.end(); ++it) {
    if (it->offset == offset && it->length == length) {
      changecount::Lower(changecount::kRangeLocksHeld, it->page);
      locked_.erase(it);
      break;
    }
  }
  return true;
}

}  // namespace plat
