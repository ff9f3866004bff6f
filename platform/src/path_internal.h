#pragma once
// Shared by path.cpp and file*.cpp: a parsed Windows path.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

struct ParsedPath {
  bool unc = false;
  char16_t drive = 0;                // upper-case letter unless unc
  std::vector<std::u16string> parts; // components below the root (for unc: server, share, ...)
  bool trailing_separator = false;
};

// Full path name, prefixes stripped, components validated (last error set).
bool ParseWindowsPath(std::u16string_view win, ParsedPath* out, bool allow_wildcards);
// Host path of a parsed path (case-insensitive lookup). `last_is_pattern`
// leaves the last component as given.
bool ParsedToHost(const ParsedPath& parsed, std::filesystem::path* host, bool last_is_pattern);
// The same as plain text, for callers that only need the text (building a
// filesystem::path splits it into components).
bool ParsedToHostString(const ParsedPath& parsed, std::string* host, bool last_is_pattern);
bool ToHostPathString(std::u16string_view win, std::string* host, bool allow_wildcards = false);
std::string DriveHostRootString(char16_t letter);

// The status of `host` when this thread's last path lookup found it as
// written, and it is no symbolic link (so that it is also what stat gives):
// the caller that asks next for the same path spares a second lookup.
// Taken once; any further lookup forgets it.
bool TakeResolvedStat(const std::string& host, struct stat* st);

}  // namespace plat
