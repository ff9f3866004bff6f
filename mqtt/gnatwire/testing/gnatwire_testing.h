#pragma once
// Test hooks of the protocol library (for tests that link its objects
// statically): the random draw of the reconnect delay and generated ids, and
// the reconnect sleep; the HTTP proxy's reply time. An empty function restores the real one.
#include <functional>

namespace gnatwire_testing {

void SetRandomHook(std::function<int()> draw);
// Called instead of sleeping with the delay in milliseconds (a test may move
// plat's tick clock on there).
void SetReconnectSleepHook(std::function<void(int ms)> sleep);
void ResetHooks();
// The time an HTTP proxy has to answer CONNECT (10 s; 0 restores that).
void SetProxyReplyTimeout(int ms);

}  // namespace gnatwire_testing
