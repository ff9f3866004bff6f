#pragma once
// Installing a machine root: makes the current machine root (QUENBOX_MACHINE)
// look like a machine on which the product was installed. The install folder
// C:\Program Files\Quenbox\ becomes a link to the build's dist/ folder, and
// the registry values an installation writes are set. Used by qbx-machine
// (scripts/run) and by tests that need an installed machine in one call.
#include <filesystem>
#include <string>

// HKLM key the installation writes under (the current company's product root).
inline constexpr char16_t kInstallRegistryKey[] = u"Software\\Harnwick\\Quenbox";
// The install folder as the programs see it.
inline constexpr char16_t kInstallFolder[] = u"C:\\Program Files\\Quenbox";

struct InstallOptions {
  // Product version written as "Version" (a.b.c.d).
  std::u16string version = u"5.2.0.0";
};

// Installs the current machine root over `dist_dir` (which must exist). An
// existing install link is replaced; a real folder in its place is an error.
// False with a message in `error` on failure.
bool InstallMachineRoot(const std::filesystem::path& dist_dir, std::string* error = nullptr,
                        const InstallOptions& options = {});

// Removes the install link and the installation's registry values.
bool UninstallMachineRoot(std::string* error = nullptr);
