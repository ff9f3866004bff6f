#pragma once
// The library's process-wide state that the test library's resets
// (webdavlib_testing.h) reach; defined beside the code that uses it.
#include <atomic>
#include <memory>
#include <mutex>

struct RootListCatheRegistry;

namespace webdav_state {

// RootListCathe.cpp: the registry of root-list caches, made at first use.
std::unique_ptr<RootListCatheRegistry>& RootListRegistrySlot();
std::mutex& RootListRegistryLock();

// HPSocketNew.cpp: only the first successful connect of the process (the
// counter at 1) remembers its local address.
extern std::atomic<int> g_rememberCounter;

}  // namespace webdav_state
