#pragma once
// Shared pieces of the process, module and system-facts sources.
#include <string>
#include <string_view>

namespace plat::internal {

// Windows path ("C:\x\y", "\\?\C:\x") -> host path on the machine root's
// drives, existing components matched ignoring case; host paths (starting
// with "/") pass unchanged. Empty for text that is neither.
std::string WindowsToHostPath(std::u16string_view path);

// Host path -> Windows path when it lies on a drive of the machine root, else
// the host path with "\" separators.
std::u16string HostToWindowsPath(std::string_view host);

// Reads a whole small file (a /proc or /sys entry); false when unreadable.
bool ReadSmallFile(const std::string& path, std::string* out, size_t limit = 1 << 20);

// Trims blanks and line ends at both ends.
std::string Trim(std::string_view s);

}  // namespace plat::internal
