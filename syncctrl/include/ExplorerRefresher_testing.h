#pragma once
// Test hooks of the Explorer refresher: the refresh it runs and the wait on
// its wake event (the clock of its delay). Empty functions restore the
// refresher's own. Set them before a refresher starts its worker.
#include <cstdint>
#include <functional>
#include <string>

#include "plat/kobj.h"

namespace explorer_testing {
using RefreshFunction = std::function<void(const std::u16string& rootPath)>;
// Returns as plat::WaitForObject does.
using WaitFunction = std::function<uint32_t(plat::KHandle wake, uint32_t ms)>;
void SetRefreshFunction(RefreshFunction refresh);
void SetWaitFunction(WaitFunction wait);

namespace detail {
RefreshFunction CurrentRefreshFunction();
WaitFunction CurrentWaitFunction();
}  // namespace detail
}  // namespace explorer_testing
