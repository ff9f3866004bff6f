#pragma once
// "CfSim", the in-process backend of the placeholder layer: it plays the
// programs that open files in a sync root. A read of data that is not on
// disk raises a fetch at the root's provider on behalf of the requester
// and waits for the data, a failure, an interrupt or the time-out (machine
// setting "cloudfiles.fetch_timeout_ms", default 60,000).
//
// plat's own reads (File::Read ...) go through the same road with this
// process as the requester; they fail with 5 when this process connected
// the root with kBlockSelfImplicitHydration.
//
// It is the process's default backend of the layer (plat/cfbackend.h): its
// programs read through the layer's ReadRange with their own cancel token,
// and the backing folder of a root is the root's folder itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "plat/cfbackend.h"

namespace plat::cfsim {

using Requester = cf::Requester;

// One program reading files. Read blocks until the range is on disk;
// Interrupt, from any thread, makes a waiting Read give up (the provider
// gets a cancel when no other reader waits for that fetch).
class Program {
 public:
  explicit Program(Requester who) : who_(std::move(who)) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Reads up to `len` bytes at `offset` of the file; true with the count, or
  // false with plat::LastError: 2/3 missing, 362 no provider connected,
  // 389 the provider failed the fetch, 398 interrupted or disconnected,
  // 426 timed out.
  bool Read(std::u16string_view path, uint64_t offset, void* buf, uint32_t len, uint32_t* got);
  // Opens the item and closes it again: the root's provider is told of the
  // open of a placeholder (file-open completion). 2/3 when it is missing.
  bool Open(std::u16string_view path);
  // Deletes the file or empty folder; the provider is told once it is gone
  // (delete completion). Errors as plat's DeleteFile / RemoveDirectory.
  bool Delete(std::u16string_view path);
  // Renames an item. A placeholder's rename is put to the provider first
  // (rename notice) and waits for its verdict: refused, false with 5; no
  // verdict within the fetch time-out, false with 426; an interrupt, 398.
  // Otherwise errors as plat's MoveFile.
  bool Rename(std::u16string_view from, std::u16string_view to);
  // Moves an item to the Recycle Bin (the trash on disk). A placeholder's
  // provider is asked first, with the target
  // "<volume>\$Recycle.Bin\<SID>\<name>" as the system names it; errors as
  // Rename, then as RecycleItem.
  bool Recycle(std::u16string_view path);
  void Interrupt();
  const Requester& requester() const { return who_; }

 private:
  // The rename notice and its verdict (true when the rename may go on).
  bool AskRename(std::u16string_view from, std::u16string_view to);
  Requester who_;
  cf::CancelToken token_;
};

}  // namespace plat::cfsim
