// Symbolic links as themselves, and the access check of a path.
#include "plat/fileaccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "plat/errors.h"
#include "plat/file.h"
#include "plat/path.h"

namespace plat {

// Inspects and recreates symbolic links without following them, and checks whether a path permits
// the requested access. The link functions use lstat so that they see the link, while the access
// check uses stat and so judges the target. A failure to examine the path makes IsSymbolicLink
// answer false.
bool IsSymbolicLink(std::u16string_view path) {
  std::filesystem::path host;
  if (!ToHostPath(path, host)) return false;
  struct stat st;
  if (lstat(host.c_str(), &st) != 0) return false;
  return S_ISLNK(st.st_mode);
}

bool CopySymbolicLink(std::u16string_view from, std::u16string_view to) {
  std::filesystem::path src, dst;
  if (!ToHostPath(from, src) || !ToHostPath(to, dst)) return false;
  struct stat st;
  if (lstat(src.c_str(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (!S_ISLNK(st.st_mode)) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  // One byte more than the reported length, so a completely filled buffer means possible
  // truncation: a 10-byte target gets 11 bytes and readlink returns 10. A reported size of 0
  // starts at 257.
  std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
  ssize_t n;
  while ((n = readlink(src.c_str(), target.data(), target.size())) == static_cast<ssize_t>(target.size()))
    target.resize(target.size() * 2);
  if (n < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // readlink writes no terminator; its return value is the only length.
  target.resize(static_cast<size_t>(n));
  struct stat existing;
  if (lstat(dst.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) {
      SetLastError(err::kAccessDenied);
      return false;
    }
    // symlink never overwrites, so an existing file or link must go first.
    if (unlink(dst.c_str()) != 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
  }
  if (symlink(target.c_str(), dst.c_str()) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool CheckFileAccess(std::u16string_view path, bool read, bool write, bool execute) {
  std::filesystem::path host;
  if (!ToHostPath(path, host)) return false;
  struct stat st;
  if (stat(host.c_str(), &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  // With no access requested the mode is 0 and the call only tests existence.
  int mode = (read ? R_OK : 0) | (write ? W_OK : 0) | (execute ? X_OK : 0);
  // AT_EACCESS checks the effective user and group, as a real open would.
  if (mode != 0 && faccessat(AT_FDCWD, host.c_str(), mode, AT_EACCESS) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  // The stored read-only attribute denies writing even where the mode bits allow it, but it does
  // not apply to folders.
  if (write && !S_ISDIR(st.st_mode)) {
    uint32_t attributes = 0;
    if (ReadStoredAttributes(host, &attributes) && (attributes & fattr::kReadOnly)) {
      SetLastError(err::kAccessDenied);
      return false;
    }
  }
  return true;
}

}  // namespace plat
