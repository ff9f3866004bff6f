#pragma once
// Shell links: the ".lnk" files of the desktop shell, kept as files of our
// own small format in the machine root (what a link leads to, its
// description and its icon). Paths are Windows paths.
#include <cstdint>
#include <string>
#include <string_view>

namespace plat::shell {

struct ShellLink {
  std::u16string target;       // the file or folder the link leads to
  std::u16string description;
  std::u16string iconPath;     // the icon's module; empty for the target's own
  int32_t iconIndex = 0;       // a negative index names a resource id

  ~ShellLink();  // in the layer, so that its users carry no copy
};

// Writes the link, replacing a file of that name; the file appears whole or
// not at all. False (with the last error set) when it cannot be written.
bool SaveShellLink(std::u16string_view linkPath, const ShellLink& link);
// Reads a link; false when the file is missing (last error 2) or is not a
// link of this format (last error 13).
bool LoadShellLink(std::u16string_view linkPath, ShellLink* link);

}  // namespace plat::shell
