#pragma once
// Shared by path.cpp and file*.cpp: a parsed Windows path.
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace plat {

// The stat record of what a statx call with the basic statistics read.
void StatFromStatx(const struct statx& sx, struct stat* st);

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
// The host text of a parsed path with every component as written (no
// lookup at all); false when the drive has no folder text.
bool ParsedToWrittenHostString(const ParsedPath& parsed, std::string* host);
bool ToHostPathString(std::u16string_view win, std::string* host, bool allow_wildcards = false);
// The same for a path that must name an entry below a drive's or a share's
// root (a search for one name): false with 2 for a root itself. A plain full
// path found as written costs one lookup (TakeResolvedStat then has it).
bool EntryHostPathString(std::u16string_view win, std::string* host);
std::string DriveHostRootString(char16_t letter);

// The status of `host` when this thread's last path lookup found it as
// written, and it is no symbolic link (so that it is also what stat gives):
// the caller that asks next for the same path spares a second lookup.
// Taken once; any further lookup forgets it.
// `has_birth`/`birth`: the entry's birth time, when the lookup read one.
bool TakeResolvedStat(const std::string& host, struct stat* st, bool* has_birth = nullptr,
                      struct timespec* birth = nullptr);
// True when this thread's last path lookup found `host` missing (one of its
// entries not there, as written nor ignoring case); *folderExists tells
// whether the folder that would hold it stands (the 2 or 3 of a failed
// look). Taken once; any further lookup forgets it.
bool TakeResolvedMissing(const std::string& host, bool* folderExists);

// One entry the layer adds to a folder or removes from it, told to the
// case-insensitive lookup so that its index of the folder stays valid without
// a new listing. Made before the change (it notes the folder's state); one of
// Added, Removed or Moved once the change succeeded. A change not told, or
// one told after the folder changed otherwise, only costs a new listing.
class FolderEntryChange {
 public:
  // `entry`: the host path of the name; `replaces`: an existing entry of that
  // name is replaced (a rename over it).
  explicit FolderEntryChange(std::string_view entry, bool replaces = false);
  ~FolderEntryChange();
  FolderEntryChange(const FolderEntryChange&) = delete;
  FolderEntryChange& operator=(const FolderEntryChange&) = delete;
  void Added();
  void Removed();
  // A rename from `from`'s name to `to`'s.
  static void Moved(FolderEntryChange& from, FolderEntryChange& to);
  // Whether the folder had an index when the note was made (its times were
  // taken then).
  bool watched() const { return watched_; }

 private:
  static void Apply(std::initializer_list<std::pair<FolderEntryChange*, bool>> changes);
  void Done();  // the change has ended: a listing beside it no longer doubts it
  bool registered_ = false;
  std::string dir_, name_;
  bool replaces_ = false;
  bool watched_ = false;  // the folder had an index, and these are its times before
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  struct timespec mtime_ {}, ctime_ {};
};

}  // namespace plat
