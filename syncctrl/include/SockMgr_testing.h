#pragma once
// Test hook of the transfer manager's ranged downloads: called on the
// download's thread before each exchange after a download's first (the
// moment between two of its exchanges). An empty function removes it.
#include <functional>

namespace sockmgr_testing {
void SetBeforeNextDownloadExchange(std::function<void()> hook);
}  // namespace sockmgr_testing
