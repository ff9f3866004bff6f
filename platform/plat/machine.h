#pragma once
// The machine root: the host folder that every process of one installation
// shares (drives, registry, run/ for what a reboot clears). Named by
// QUENBOX_MACHINE, default $XDG_DATA_HOME/quenbox/machine.
#include <filesystem>
#include <functional>

namespace plat {

// The current machine root (created on first use).
const std::filesystem::path& MachineRoot();

// Points this process (and the processes it starts, through the
// environment) at another machine root. Modules that cache state of the
// machine root register a reset hook and drop it here. Used by tests.
void SetMachineRoot(const std::filesystem::path& root);

// Called after the machine root changed; `hook` must be cheap and must not
// call SetMachineRoot.
void OnMachineRootChange(std::function<void()> hook);

// <root>/run: what dies with a reboot (volatile keys, pipes, named objects).
std::filesystem::path RunDir();
// The same path as text, for callers on a hot path.
std::string RunDirText();

}  // namespace plat
