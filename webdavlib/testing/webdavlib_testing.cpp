// The test hooks of webdavlib_testing.h.
#include "webdavlib_testing.h"

#include "RootListCathe.h"
#include "WebdavModuleState.h"

void ResetRootListCatheRegistryForTest() {
  std::lock_guard<std::mutex> g(webdav_state::RootListRegistryLock());
  // The slot is returned by reference, so reset() destroys the registry itself and leaves null for
  // the next use.
  webdav_state::RootListRegistrySlot().reset();
}

void ResetRememberCounterForTest() { webdav_state::g_rememberCounter.store(1); }
