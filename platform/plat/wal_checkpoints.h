#pragma once
// Checkpoints of SQLite files in write-ahead-log mode (the layer's stores,
// the sync log), off the threads that write them.
//
// SQLite checkpoints a log of 1000 pages on the thread whose commit passed
// that size, and with synchronous=NORMAL a checkpoint syncs the log and the
// database: a writer of many small transactions (the placeholder store
// writes a few for every file the engine books, the sync log a row) then
// waits for two syncs of the disk every few dozen files. Attach() hands a connection's checkpoints
// to one thread of the process, which makes them (passive: they never hold
// up a reader or a writer) on a connection of its own, one for every kPages
// the log grows. A log begins again only after a checkpoint that finished
// between two commits, which a busy writer seldom leaves room for: at
// kWriterPages the writer checkpoints itself, as SQLite does at kPages, and
// finds most of the log written already.
#include <string>

struct sqlite3;

namespace plat::walcheck {

// The pages a log holds before its checkpoint is asked for.
inline constexpr int kPages = 1000;
// The pages at which the writer checkpoints itself.
inline constexpr int kWriterPages = 8 * kPages;

// `db` is an open connection to `file` in write-ahead-log mode.
void Attach(sqlite3* db, const std::string& file);

}  // namespace plat::walcheck
