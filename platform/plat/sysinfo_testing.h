#pragma once
// The debugger output for tests (plat/sysinfo.h's DebugOutput). In the
// library plat_testing, which only test programs link.
#include <functional>
#include <string_view>

namespace plat {

// Every debugger output line also goes to `hook` while one is installed (an
// empty function removes it); output is then on.
void SetDebugOutputHookForTesting(std::function<void(std::u16string_view)> hook);

}  // namespace plat
