// The sync manager's test hooks (SyncMgr_testing.h).
#include "SyncMgr_testing.h"

namespace syncmgr_testing {
namespace detail {
void StoreSyncThreadBody(SyncThreadBody body);
}
void SetSyncThreadBody(SyncThreadBody body) { detail::StoreSyncThreadBody(std::move(body)); }
}  // namespace syncmgr_testing
