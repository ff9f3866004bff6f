/*
 * Runs SQL on one SQLite connection and hands the results back as rows that own their values and
 * share one list of column names. Run and Query take the same path: a cached prepared statement,
 * bound, stepped to its end, reset, then checked for a commit. A commit that may have written
 * raises a shared counter, and Snapshot compares that counter with the value it last saw to decide
 * whether a reader's open transaction is still current. Failed statements throw DbError, while
 * Open reports failure through its return value and error text.
 */
#include "db.h"

#include <cstring>

namespace drivesrv {

// Names match exactly, case included, and the first of two equal names wins. The pointer leads
// into this row's values.
const DbValue* DbRow::Find(const char* name) const {
  const auto& n = *columns;
  size_t len = std::strlen(name);
  for (size_t i = 0; i < n.size(); ++i)
    if (n[i].size() == len && std::memcmp(n[i].data(), name, len) == 0) return &values[i];
  return nullptr;
}

std::string DbRow::S(const char* name) const { return TextAt(Index(name)); }

int64_t DbRow::I(const char* name) const { return IAt(Index(name)); }

// A missing column throws, whereas a NULL value reads as "" or 0.
size_t DbRow::Index(const char* name) const {
  const DbValue* v = Find(name);
  if (!v) throw DbError(std::string("no column ") + name);
  return static_cast<size_t>(v - values.data());
}

// Text is returned in place, but an integer is written to a buffer shared by the whole thread.
// After reading 7 and then 12, both references say "12", so copy the first before reading the
// next.
const std::string& DbRow::TextAt(size_t i) const {
  static const std::string kEmpty;
  thread_local std::string number;
  const DbValue& v = values[i];
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* n = std::get_if<int64_t>(&v)) return number = std::to_string(*n);
  return kEmpty;
}

int64_t DbRow::IAt(size_t i) const {
  const DbValue& v = values[i];
  if (auto* n = std::get_if<int64_t>(&v)) return *n;
  if (auto* s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

// A missing column counts as null here instead of throwing.
bool DbRow::Null(const char* name) const {
  const DbValue* v = Find(name);
  return !v || std::holds_alternative<std::nullptr_t>(*v);
}

Db::~Db() { Close(); }

namespace {

// Before the library's first use: no global statistics of its allocations
// (they take one process-wide lock per allocation, which every server thread
// would queue on).
void ConfigureSqliteOnce() {
  // SQLite accepts this setting only before it is initialised, so Open calls this first; the
  // static makes it run once even when several threads open together.
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

bool Db::Open(const std::string& file, std::string* error, bool reader) {
  ConfigureSqliteOnce();
  // Without SQLite's own mutex, two threads must not use this connection at once. Readers get the
  // same flags; query_only is what keeps them from writing.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    *error = "cannot open " + file + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  try {
    // The server is the only user of its database; WAL lets the readers go on
    // while the writer writes.
    if (reader)
      Exec("PRAGMA query_only=1; PRAGMA mmap_size=268435456;");
    else
      Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA foreign_keys=OFF; PRAGMA mmap_size=268435456;");
  } catch (const DbError& e) {
    *error = e.what();
    return false;
  }
  return true;
}

void Db::Close() {
  // Statements go first, because sqlite3_close refuses while any of them is left.
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.st);
  cache_.clear();
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

void Db::Exec(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  // Done before the error check: in a script of several statements, the early ones may have
  // committed before a later one failed.
  if (commits_) {
    dirty_ = true;  // any of them may have written
    AfterStatement(nullptr);
  }
  if (rc != SQLITE_OK) {
    std::string m = msg ? msg : "error";
    sqlite3_free(msg);
    throw DbError(m + " in: " + sql.substr(0, 200));
  }
}

// The dirty mark lasts through a transaction. With BEGIN, INSERT, COMMIT, the INSERT sets it, and
// COMMIT, which brings autocommit back, raises the counter once. A rollback after a write raises
// it too, costing readers only a needless renewal.
void Db::AfterStatement(sqlite3_stmt* st) {
  if (!commits_) return;
  int64_t changes = sqlite3_total_changes64(db_);
  // Schema statements change no rows; transaction statements count as read-only.
  if (changes != countedChanges_ || (st && !sqlite3_stmt_readonly(st))) dirty_ = true;
  if (dirty_ && sqlite3_get_autocommit(db_)) {
    countedChanges_ = changes;
    dirty_ = false;
    commits_->fetch_add(1, std::memory_order_acq_rel);
  }
}

void Db::Snapshot(const std::atomic<uint64_t>& commits) {
  // Read before the transaction begins: a commit in between makes the snapshot newer than its
  // number, which leads to one extra renewal and not to stale data.
  uint64_t now = commits.load(std::memory_order_acquire);
  // The autocommit test catches a transaction that has ended by other means.
  if (snapshot_ && now == snapshotAt_ && !sqlite3_get_autocommit(db_)) return;
  EndSnapshot();
  // Deferred: the snapshot is taken by the first read, after `now` was read.
  Run("BEGIN");
  snapshot_ = true;
  snapshotAt_ = now;
}

void Db::EndSnapshot() {
  if (!snapshot_) return;
  snapshot_ = false;
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Db::Cached& Db::Prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    // Bindings survive a reset, so without the clearing a shorter list of values would leave old
    // ones in place.
    sqlite3_reset(it->second.st);
    sqlite3_clear_bindings(it->second.st);
    return it->second;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw DbError(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
  Cached c;
  c.st = st;
  auto names = std::make_shared<std::vector<std::string>>();
  for (int i = 0, n = sqlite3_column_count(st); i < n; ++i) names->emplace_back(sqlite3_column_name(st, i));
  c.columns = std::move(names);
  return cache_[sql] = std::move(c);
}

void Db::Bind(sqlite3_stmt* st, const std::vector<DbValue>& binds) {
  for (size_t i = 0; i < binds.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    if (auto* n = std::get_if<int64_t>(&binds[i]))
      sqlite3_bind_int64(st, idx, *n);
    else if (auto* s = std::get_if<std::string>(&binds[i]))
      sqlite3_bind_text(st, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(st, idx);
  }
}

// The result counts the rows of the latest INSERT, UPDATE or DELETE, so after a statement such as
// BEGIN it is still the earlier number.
int64_t Db::Run(const std::string& sql, const std::vector<DbValue>& binds) {
  sqlite3_stmt* st = Prepare(sql).st;
  Bind(st, binds);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  // Reset comes before the throw, so a failed statement does not stay active in the cache.
  sqlite3_reset(st);
  AfterStatement(st);
  if (rc != SQLITE_DONE) throw DbError(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
  return sqlite3_changes(db_);
}

std::vector<DbRow> Db::Query(const std::string& sql, const std::vector<DbValue>& binds) {
  Cached& c = Prepare(sql);
  sqlite3_stmt* st = c.st;
  Bind(st, binds);
  std::vector<DbRow> rows;
  int n = sqlite3_column_count(st);
  // The names are those of the statement as prepared; a statement SQLite
  // prepared again (the schema changed) may have other ones.
  if (static_cast<size_t>(n) != c.columns->size()) {
    // A new list, not a change in place: rows handed out earlier still share the old one.
    auto names = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(st, i));
    c.columns = std::move(names);
  }
  const auto& names = c.columns;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    DbRow row;
    row.columns = names;
    row.values.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: row.values.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st, i))); break;
        case SQLITE_NULL: row.values.emplace_back(nullptr); break;
        default: {
          // Reals and blobs arrive as text too. The length is asked for after the conversion, so
          // it fits the converted text and keeps embedded zero bytes.
          const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
          row.values.emplace_back(std::string(t ? t : "", sqlite3_column_bytes(st, i)));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_reset(st);
  AfterStatement(st);
  if (rc != SQLITE_DONE) throw DbError(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
  return rows;
}

// The whole result is read and all but the first row dropped.
std::optional<DbRow> Db::One(const std::string& sql, const std::vector<DbValue>& binds) {
  auto rows = Query(sql, binds);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

int64_t Db::LastInsertId() { return sqlite3_last_insert_rowid(db_); }

}  // namespace drivesrv
