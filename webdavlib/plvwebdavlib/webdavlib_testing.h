#pragma once
// Hooks of the server API library for tests: they drop process-wide state so
// that a test starts as a new process would. In the library
// plvwebdavlib_testing, which only test programs and benchmarks link.

// Drops the root-list cache registry: the next use makes it again and reads
// the registry values and the setting anew.
void ResetRootListCatheRegistryForTest();

// Sets the process-wide "first successful connect" counter of the socket
// transport back to 1: the next successful connect remembers its local
// address again.
void ResetRememberCounterForTest();
