/*
 * Marks a path read-only and keeps a handle open on it until the locker is destroyed; entries are
 * keyed by lower-cased path, so locking the same path again in any case returns 1 without a second
 * handle.
 */
#include "FileLocker.h"

#include "PathUtil.h"
#include "plat/wcase.h"

FileLocker::FileLocker() {
  m_locked.max_load_factor(1.0f);
  m_locked.rehash(8);
}

// The handles close with their entries; the read-only marks stay.
FileLocker::~FileLocker() { m_locked.clear(); }

int FileLocker::Lock(std::u16string_view path) {
  if (path.empty()) return 0;
  std::u16string key = plat::ToLower(path);
  if (m_locked.count(key)) return 1;
  std::u16string target = ToShortPathName(path);
  uint32_t attributes = plat::GetFileAttributes(target);
  if (attributes == plat::kInvalidFileAttributes)
    plat::SetFileAttributes(target, plat::fattr::kReadOnly | plat::fattr::kNormal);
  else
    plat::SetFileAttributes(target, attributes | plat::fattr::kReadOnly);
  // Deletion is not shared, so the path cannot be deleted or renamed while held; backup semantics
  // allow folders as well.
  plat::File handle = plat::File::Open(target, plat::faccess::kReadData, plat::fshare::kRead | plat::fshare::kWrite,
                                       plat::fdisp::kOpenExisting,
                                       plat::fflag::kBackupSemantics | plat::fflag::kOverlapped);
  if (!handle) return 0;
  m_locked.emplace(std::move(key), Entry{std::u16string(path), std::move(handle)});
  return 1;
}
