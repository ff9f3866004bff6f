#pragma once
// What a run did (its history) and what it left (the outcome), and the
// checks between them: convergence, no lost edit, no resurrection, the
// database against the disk and the server, nothing stuck, no crash.
//
// Every write records the content it made and what it replaced as its side
// saw it; a content that no later write or delete saw and replaced is an
// edit nobody meant to drop, and must be found at the end in either tree
// (a conflict backup copy counts), or in the local Trash or the server's bin
// when a delete touched one of its names. The history replayed in the
// harness's time order gives the paths that were deleted or moved away: such
// a path must not come back with what its deleter saw. A conflict the
// engine put to the user and that the user answered "overwrite with the
// newer file" replaced, by the user's choice, whatever that path held on
// either side before the answer.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qbx::agitate {

enum class Side { kLocal, kRemote };
const char* SideName(Side side);

struct Event {
  // kNewerWins: the user answered the engine's conflict question on `path`
  // with "overwrite with the newer file".
  enum class What { kWrite, kMakeFolder, kDelete, kMove, kNewerWins };
  int64_t tMs = 0;       // from the start of the busy phase
  int op = 0;            // the schedule's op index (0: the initial tree)
  Side side = Side::kLocal;
  What what = What::kWrite;
  std::string path;      // "/d1/a.txt"
  std::string to;        // kMove
  std::string hash;      // kWrite: the whole content the file then held
  int64_t size = 0;      // kWrite
  // kWrite, kDelete: what that side saw there at that moment and replaced
  // (path -> hash): the file, or every file of a deleted folder. kMove: what
  // that side moved, as it saw it (a path it does not name: not known).
  std::map<std::string, std::string> saw;
  // kDelete of a folder: the folders at and below `path` that side held
  // then (foldersKnown: listed; a delete that could not list them tells
  // nothing of them). kMove of a folder on the local side: the same, read at
  // the new place and named by their old paths.
  std::set<std::string> sawFolders;
  bool foldersKnown = false;
  // kMove of the local side: every file the move took (placeholders whose data
  // is not here included), read at the new place; of the other side: the
  // files its listing named at the old place; a path it does not name was
  // not there (movedKnown).
  std::set<std::string> moved;
  bool movedKnown = false;
  bool applied = true;   // false: the operation failed (why in `note`), left out of the replay
  std::string note;

  std::string Describe() const;
};

struct History {
  std::vector<Event> events;
  Event& Add(Event e) {
    events.push_back(std::move(e));
    return events.back();
  }
};

struct FileState {
  std::string hash;
  int64_t size = 0;
  int64_t timeMs = -1;  // its modification time, milliseconds since 1970 (-1: not known)
  // Local: a placeholder whose data is not all on disk (its bytes as read
  // here are not the file's); -1 when it is not one, else the bytes on disk.
  int64_t placeholderOnDisk = -1;
};

struct Tree {
  std::map<std::string, FileState> files;  // "/d1/a.txt"
  std::set<std::string> folders;           // "/d1" (the root is not listed)
};

// One row of the engine's database, its path in the harness's form.
struct DbRow {
  std::string path;
  bool folder = false;
  int64_t size = 0;
  bool synced = false;   // the row says the item is in sync
  std::string state;     // the row's state as text, for reports
  int64_t time = 0;      // the booked time, 100 ns units since 1601 (0: none)
};

struct Outcome {
  Tree local;
  Tree server;
  std::map<std::string, FileState> localTrash;  // name in the Trash -> content
  std::map<std::string, FileState> serverBin;   // the server's recycle bin ("<n>:<last path>" -> content)
  bool dbRead = false;                          // false: the database could not be read (a finding)
  std::vector<DbRow> db;
  std::vector<std::string> stuck;               // jobs or transfers left, items neither synced nor failed
  std::vector<std::string> crashes;             // processes that died, sanitizer reports
};

struct Rules {
  // The conflict backup copy's name prefix (the localized text).
  std::string backupPrefix = "Conflict backup";
  // Names the engine leaves alone by its own rules (never compared).
  std::function<bool(const std::string& name)> excluded;
};

// "Conflict backup_a.txt", "Conflict backup(2)_a.txt" for "a.txt": the
// name it copies, empty when `name` is not a backup copy.
std::string BackupOriginal(const std::string& name, const std::string& prefix);

struct Finding {
  std::string check;    // "convergence", "no lost edit", "no resurrection", "database", "nothing stuck", "no crash"
  std::string path;
  std::string text;
};

struct Report {
  std::vector<Finding> findings;
  bool Passed() const { return findings.empty(); }
  bool Failed(const std::string& check) const;
  // Each finding, with the history of its path (every event that named it,
  // a folder above it, or a name its content had).
  std::string Text(const History& history) const;
};

Report Check(const History& history, const Outcome& outcome, const Rules& rules = {});

}  // namespace qbx::agitate
