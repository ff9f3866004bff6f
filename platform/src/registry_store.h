#pragma once
// Internal: the registry's SQLite store. One connection per thread, with its
// prepared statements, to <root>/registry.db.
//
// Volatile keys live in the same file, marked with the boot they were made
// in. A boot is the life of run/: its marker run/registry-boot holds a random
// token made when run/ is new. The first connection of a new boot removes
// the volatile keys of earlier boots (one file, so an open and a read each
// take one read transaction: the hot path pays for one lock, not two).
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "plat/errors.h"

namespace plat::reg::store {

// Stored hives; their root keys have these ids in the main store.
enum Hive : int { kHiveNone = 0, kHiveMachine = 1, kHiveUser = 2, kHiveUsers = 3, kHiveConfig = 4 };

// Folded form of a name for lookup and ordering: each unit lower-cased then
// upper-cased, as big-endian UTF-16 bytes (byte order = unit order).
void AppendFold(std::string* out, std::u16string_view name);
std::string Fold(std::u16string_view name);
// Folded path: folded components joined by "\".
std::string FoldPath(const std::vector<std::u16string>& comps, size_t count);

enum Stmt {
  kFindKey,        // ?1 hive ?2 path -> id, vol
  kKeyExists,      // ?1 id
  kGetVal,         // ?1 key ?2 fold -> type, data
  kPutVal,         // ?1 key ?2 fold ?3 name ?4 type ?5 data (only when the key exists)
  kDelVal,         // ?1 key ?2 fold
  kHasChildren,    // ?1 parent -> 1
  kInsertKey,      // ?1 parent ?2 hive ?3 path ?4 fold ?5 name ?6 vol
  kDelKey,         // ?1 id
  kDelKeyVals,     // ?1 id
  kDelTreeVals,    // ?1 hive ?2 lo ?3 hi (paths in [lo, hi))
  kDelTreeKeys,
  kAllChildren,    // ?1 parent -> name, fold (ordered by fold)
  kAllVals,        // ?1 key -> name, fold, type, data (creation order)
  kBegin,          // BEGIN IMMEDIATE
  kCommit,
  kRollback,
  kStmtCount
};
// One sub-key or value of a listing.
struct CacheItem {
  std::u16string name;
  std::string fold;
  uint32_t type = 0;
  std::string data;
};

// What a read found, kept by the read cache.
struct CacheEntry {
  bool found = false;
  int64_t id = 0;     // key lookups
  bool vol = false;
  uint32_t type = 0;  // value lookups
  std::string data;
  std::vector<CacheItem> items;  // listings
};

// Read cache of one thread's connection. Every write brackets its commit
// with two counters in <root>/registry.db-changes (shared memory of all
// processes): "started" before COMMIT, "finished" after it. While they are
// equal no commit is under way, and what was read from the store at that
// count stays true until "started" moves; so a cached read is as fresh as a
// read of the file, and is made without a lock or a system call.
struct ReadCache {
  uint64_t tag = 0;    // the count the entries were read at (0: none)
  std::unordered_map<std::string, CacheEntry> entries;
  // A count left unequal by a writer that died between its two steps.
  uint64_t stuck_started = 0, stuck_finished = 0;
  std::chrono::steady_clock::time_point stuck_since;
};

struct Conn {
  sqlite3* db = nullptr;
  uint64_t gen = 0;
  uint64_t forks = 0;
  sqlite3_stmt* st[kStmtCount] = {};
  uint64_t* started = nullptr;   // in the shared mapping
  uint64_t* finished = nullptr;
  void* map = nullptr;
  bool in_tx = false;
  ReadCache cache;
  ~Conn();
  void Close();
};

// Whether reads may use the cache now; drops entries of an older count.
// Returns the count to tag new entries with (0: do not cache).
uint64_t CacheBegin(Conn* c);
// The cached entry of `key`, or null.
const CacheEntry* CacheFind(Conn* c, const std::string& key);
// Keeps `e` under `key` when nothing was committed since CacheBegin gave `tag`.
void CacheStore(Conn* c, uint64_t tag, std::string key, CacheEntry e);
// The two steps of a write around its COMMIT.
void WriteStarted(Conn* c);
void WriteFinished(Conn* c);

// The calling thread's connection to the current machine root's registry;
// null with *err set when it cannot be opened.
Conn* Get(ErrorCode* err);

// The machine-root generation: handles opened under another one are stale.
uint64_t Generation();

// A statement reset and ready for binding; reset again by the Scoped holder.
class Scoped {
 public:
  Scoped(Conn* c, Stmt s) : st_(c->st[s]) {}
  ~Scoped() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  sqlite3_stmt* operator*() const { return st_; }
  void Int(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void Blob(int i, const void* p, size_t n) {
    static const char kEmpty = 0;
    sqlite3_bind_blob(st_, i, n ? p : &kEmpty, static_cast<int>(n), SQLITE_STATIC);
  }
  void Blob(int i, const std::string& s) { Blob(i, s.data(), s.size()); }
  int Step() { return sqlite3_step(st_); }

 private:
  sqlite3_stmt* st_;
};

// Result code of an SQLite failure while reading or writing.
ErrorCode ReadFailure(int rc);
ErrorCode WriteFailure(int rc);

// Transaction helper: BEGIN IMMEDIATE on construction, rolled back unless
// Commit() succeeded.
class Tx {
 public:
  explicit Tx(Conn* c);
  ~Tx();
  int begin_rc() const { return begin_rc_; }
  int Commit();

 private:
  Conn* c_;
  int begin_rc_;
  bool done_ = false;
};

// Seeds a new registry (inside the creating transaction): the hives' usual
// top keys and the machine facts the system reads.
void SeedNewRegistry(Conn* c);

// Creates the key path `comps` below root `hive` (missing keys volatile when
// `is_volatile` or below a volatile key); returns the id of the last key (0
// on failure).
int64_t CreatePath(Conn* c, int hive, const std::vector<std::u16string>& comps, bool is_volatile);
// Sets a value on key `id` (1 on success).
bool PutValue(Conn* c, int64_t id, std::u16string_view name, uint32_t type, const void* data, size_t size);

}  // namespace plat::reg::store
