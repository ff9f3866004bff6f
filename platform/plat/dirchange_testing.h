#pragma once
// For tests of the change reads: what a folder handle keeps for its next read.
#include <cstddef>

#include "plat/kobj.h"

namespace plat {

struct DirChangeState {
  size_t kept_records = 0;  // records waiting for a read
  bool overflowed = false;  // the next read completes with 0 bytes
  bool lost = false;        // the folder is gone: reads fail
};
// False (6) for a handle that is no folder handle of the change reads.
bool GetDirChangeStateForTesting(KHandle dir, DirChangeState* state);

}  // namespace plat
