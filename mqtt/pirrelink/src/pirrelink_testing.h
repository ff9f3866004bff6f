#pragma once
// Hooks of the client library for tests, defined in the tests' support code
// (tests/pirrelink_test_support.cpp): no product binary carries them.
namespace pirrelink {

// A hook that runs inside the process-wide lock around every lib_init (true)
// and lib_cleanup (false); null removes it.
void SetLibLockHookForTesting(void (*hook)(bool init));

}  // namespace pirrelink
