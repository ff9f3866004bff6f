#pragma once
// Test support for the kernel objects: what a test needs to see of an object
// that product code never asks.
#include <cstdint>

#include "plat/kobj.h"

namespace plat::kobj_testing {

// Threads of any process that are about to sleep, or asleep, on the mutex or
// event behind the handle (0 for other handles).
uint32_t WaitersOf(KHandle h);

}  // namespace plat::kobj_testing
