#pragma once
// Keeps chosen items of a sync folder from being deleted, moved or renamed
// while the engine runs: each item is marked read-only and held open
// without delete sharing until the locker goes. One locker per sync
// manager, used from its sync thread only.
//
// Here the hold stops every opener of the platform layer (a delete of the
// read-only item gives 5, a move or rename 32, a write 5); programs that do
// not open through it can still delete or move the item.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "plat/file.h"

class FileLocker {
 public:
  FileLocker();
  virtual ~FileLocker();
  FileLocker(const FileLocker&) = delete;
  FileLocker& operator=(const FileLocker&) = delete;

  // 1 when the item is locked after the call (newly or already, in any
  // letter case); 0 for an empty path or an item that cannot be opened (the
  // read-only mark then stays; a later call tries again).
  int Lock(std::u16string_view path);

 private:
  struct Entry {
    std::u16string path;  // as passed
    plat::File handle;
  };
  std::unordered_map<std::u16string, Entry> m_locked;  // lower-cased path -> entry
};
