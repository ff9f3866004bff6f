#pragma once
// For tests of the change reads: what a folder handle keeps for its next
// read, and a reader made to fall behind or to fail.
#include <cstddef>
#include <cstdint>

#include "plat/kobj.h"

namespace plat {

struct DirChangeState {
  size_t kept_records = 0;      // records waiting for a read
  bool overflowed = false;      // the next read completes with 0 bytes
  bool lost = false;            // the folder is gone: reads fail
  size_t unwatched_folders = 0; // folders left unwatched (the limit of watches)
};
// False (6) for a handle that is no folder handle of the change reads.
bool GetDirChangeStateForTesting(KHandle dir, DirChangeState* state);
// While paused, the handle's reader takes nothing from the system's queue,
// which fills up (and overflows) as changes go on. A pause holds for every
// change made after the call.
bool PauseDirChangeReaderForTesting(KHandle dir, bool paused);
// The reader fails as a failed read of the system's queue does: what was
// kept is dropped, and this read and every later one fail with `error` (not 0).
bool FailDirChangeReaderForTesting(KHandle dir, uint32_t error);

}  // namespace plat
