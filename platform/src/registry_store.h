#pragma once
// Internal: the registry's SQLite store. One connection per thread, with its
// prepared statements, to <root>/registry.db with the volatile store
// <root>/run/registry-volatile.db attached as "vol".
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plat/errors.h"

namespace plat::reg::store {

// Stored hives; their root keys have these ids in the main store.
enum Hive : int { kHiveNone = 0, kHiveMachine = 1, kHiveUser = 2, kHiveUsers = 3, kHiveConfig = 4 };

// Ids of volatile keys start here, so an id tells its store.
inline constexpr int64_t kVolatileBase = int64_t{1} << 48;
inline bool IsVolatileId(int64_t id) { return id >= kVolatileBase; }

// Folded form of a name for lookup and ordering: each unit lower-cased then
// upper-cased, as big-endian UTF-16 bytes (byte order = unit order).
void AppendFold(std::string* out, std::u16string_view name);
std::string Fold(std::u16string_view name);
// Folded path: folded components joined by "\".
std::string FoldPath(const std::vector<std::u16string>& comps, size_t count);

enum Stmt {
  kFindKey,            // ?1 hive ?2 path -> id
  kKeyExistsMain,      // ?1 id
  kKeyExistsVol,
  kGetValMain,         // ?1 key ?2 fold -> type, data
  kGetValVol,
  kPutValMain,         // ?1 key ?2 fold ?3 name ?4 type ?5 data (only when key exists)
  kPutValVol,
  kDelValMain,         // ?1 key ?2 fold
  kDelValVol,
  kEnumKey,            // ?1 parent ?2 offset -> name
  kEnumValMain,        // ?1 key ?2 offset -> name, type, data
  kEnumValVol,
  kHasChildren,        // ?1 parent -> 1
  kInsertKeyMain,      // ?1 parent ?2 hive ?3 path ?4 fold ?5 name
  kInsertKeyVol,
  kDelKeyMain,         // ?1 id
  kDelKeyVol,
  kDelKeyValsMain,     // ?1 id
  kDelKeyValsVol,
  kDelTreeValsMain,    // ?1 hive ?2 lo ?3 hi (paths strictly inside the range)
  kDelTreeValsVol,
  kDelTreeKeysMain,
  kDelTreeKeysVol,
  kChildInfo,          // ?1 parent -> count, max name units
  kValInfoMain,        // ?1 key -> count, max name units, max data bytes
  kValInfoVol,
  kAllChildren,        // ?1 parent -> name, fold (ordered by fold)
  kAllValsMain,        // ?1 key -> name, fold, type, data (creation order)
  kAllValsVol,
  kBegin,              // BEGIN IMMEDIATE
  kCommit,
  kRollback,
  kStmtCount
};

struct Conn {
  sqlite3* db = nullptr;
  uint64_t gen = 0;
  sqlite3_stmt* st[kStmtCount] = {};
  ~Conn();
  void Close();
};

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

// Creates the key path `comps` below root `hive` (each missing key in the
// store of `is_volatile`); returns the id of the last key (0 on failure).
int64_t CreatePath(Conn* c, int hive, const std::vector<std::u16string>& comps, bool is_volatile);
// Sets a value on key `id` (1 on success).
bool PutValue(Conn* c, int64_t id, std::u16string_view name, uint32_t type, const void* data, size_t size);

}  // namespace plat::reg::store
