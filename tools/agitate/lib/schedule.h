#pragma once
// A seeded schedule of edits on both sides of the sync and of faults.
//
// Draw() is a pure function of (seed, seconds, mix): it simulates the tree
// the harness believes in while it draws, so every operation names its
// paths and sizes up front, and the printed schedule is the whole run. A
// replay with the same seed runs the same operations in the same order at
// the same offsets; what the real system has done by then (a rename not yet
// synced, a file still uploading) may make an operation find its path gone,
// which the run records as "not applied".
#include <cstdint>
#include <string>
#include <vector>

namespace qbx::agitate {

enum class Kind {
  // local, in the sync folder
  kLocalCreate,
  kLocalOverwrite,
  kLocalAppend,
  kLocalTruncate,
  kLocalEditorSave,       // temporary file, then renamed over the file
  kLocalBigThenChange,    // a large write, changed again while it uploads
  kLocalRename,           // file or folder, same folder
  kLocalMove,             // file or folder, into another folder
  kLocalDelete,           // file
  kLocalDeleteFolder,     // folder with everything in it
  kLocalMakeTree,         // folders and files in one go
  // remote, another client of the account through the REST API
  kRemoteCreate,
  kRemoteOverwrite,
  kRemoteBigThenChange,   // a large upload, overwritten again while the engine may download it
  kRemoteRename,
  kRemoteMove,
  kRemoteDelete,          // file or folder
  kRemoteMakeFolder,
  // faults (each lasts durationMs; a zero duration is a one-off)
  kFaultCut,              // the proxy drops every connection and refuses new ones
  kFaultDelay,            // the proxy holds every piece of data for delayMs
  kFaultServerError,      // the stand-in answers 5xx
  kFaultQuota,            // the stand-in answers uploads 507
  kFaultBrokerDown,       // the broker's port refuses connections
  kFaultKillSync,         // SIGKILL of the sync program, then started again
  kFaultRestartServer,    // the stand-in (and its broker) stopped and started again on the same data
  kKindCount
};

const char* KindName(Kind kind);
bool IsLocal(Kind kind);
bool IsRemote(Kind kind);
bool IsFault(Kind kind);

struct Write {
  std::string path;   // "/d1/a.txt"; a folder when size < 0
  int64_t size = 0;
};

struct Op {
  int index = 0;
  int64_t atMs = 0;          // offset from the start of the busy phase
  Kind kind = Kind::kLocalCreate;
  std::string path;          // the item it works on
  std::string to;            // rename / move target (whole path)
  int64_t size = 0;          // bytes written (new size for a truncate, appended bytes for an append)
  int64_t secondSize = 0;    // the change after a big write
  int64_t secondAfterMs = 0; // how long after the big write
  std::vector<Write> tree;   // kLocalMakeTree: folders (size -1) and files in order
  int64_t durationMs = 0;    // faults
  int status = 0;            // kFaultServerError: the status
  int64_t delayMs = 0;       // kFaultDelay

  // One line: "#12 +1530ms local-rename /d1/a.txt -> /d1/c.txt".
  std::string Describe() const;
};

struct Mix {
  std::string name;
  int weights[static_cast<int>(Kind::kKindCount)] = {};
  int64_t meanGapMs = 250;   // mean time between operations
  bool seedTree = false;     // start from a small tree on the server (needs the first sync down)
};

// The mixes by name: "none", "local", "remote", "both", "faults", "crash", "all".
bool MixByName(const std::string& name, Mix* out);
std::vector<std::string> MixNames();

struct Schedule {
  uint64_t seed = 0;
  int64_t seconds = 0;
  std::string mix;
  std::vector<Write> initial;  // the tree seeded on the server first
  std::vector<Op> ops;
  std::string Describe() const;  // header line, the initial tree, then one line per op
};

Schedule Draw(uint64_t seed, int64_t seconds, const Mix& mix);

// The bytes of one write: a header naming seed, op and part, then
// printable filler to `size` bytes (the header whole when `size` is
// smaller; nothing for 0). Distinct (seed, op, part) give distinct contents
// but for the empty one.
std::string Content(uint64_t seed, int opIndex, int part, int64_t size);

// 64-bit FNV-1a of the bytes, 16 hex digits (names contents in reports).
std::string HashOf(const std::string& bytes);

}  // namespace qbx::agitate
