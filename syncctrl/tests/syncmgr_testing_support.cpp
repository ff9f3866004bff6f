// The sync manager's test hooks (SyncMgr_testing.h).
#include "SyncMgr_testing.h"

namespace syncmgr_testing {
namespace detail {
void StoreSyncThreadBody(SyncThreadBody body);
}
void SetSyncThreadBody(SyncThreadBody body) { detail::StoreSyncThreadBody(std::move(body)); }
void SetMonitorPipeline(DetermineHook determine, ActionHook action) {
  detail::StoreMonitorPipeline(std::move(determine), std::move(action));
}
}  // namespace syncmgr_testing

// The Explorer refresher's test hooks (ExplorerRefresher_testing.h).
#include "ExplorerRefresher_testing.h"

namespace explorer_testing {
namespace detail {
void StoreRefreshFunction(RefreshFunction refresh);
void StoreWaitFunction(WaitFunction wait);
}  // namespace detail
void SetRefreshFunction(RefreshFunction refresh) { detail::StoreRefreshFunction(std::move(refresh)); }
void SetWaitFunction(WaitFunction wait) { detail::StoreWaitFunction(std::move(wait)); }
}  // namespace explorer_testing
