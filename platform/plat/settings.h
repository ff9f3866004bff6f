#pragma once
// Machine settings: facts a real machine would have of its own (the ANSI code
// page, the Windows version record, the computer name, elevation ...), kept
// in <machine root>/machine.conf as "key=value" lines. Tests and the demo set
// them; every process of the machine root reads the same values.
#include <string>
#include <string_view>

namespace plat {

// The setting's value, or `def` when it is not set.
std::string MachineSetting(std::string_view key, std::string_view def = {});
long long MachineSettingInt(std::string_view key, long long def);

// Sets (or, with an empty value, removes) a setting of the current machine
// root. Processes started afterwards see it; running ones see it at their
// next read.
void SetMachineSetting(std::string_view key, std::string_view value);

}  // namespace plat
