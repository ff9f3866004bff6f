// The registry's SQLite store: schema, per-thread connections, statements.
#include "registry_store.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "plat/machine.h"
#include "plat/wcase.h"

namespace plat::reg::store {

namespace {

std::atomic<uint64_t> g_generation{1};
std::once_flag g_hook_once;

constexpr int kBusyTimeoutMs = 15000;

const char* const kStmtSql[kStmtCount] = {
    // kFindKey
    "SELECT id FROM main.keys WHERE hive=?1 AND path=?2 "
    "UNION ALL SELECT id FROM vol.keys WHERE hive=?1 AND path=?2",
    "SELECT 1 FROM main.keys WHERE id=?1",
    "SELECT 1 FROM vol.keys WHERE id=?1",
    "SELECT type, data FROM main.vals WHERE key=?1 AND fold=?2",
    "SELECT type, data FROM vol.vals WHERE key=?1 AND fold=?2",
    "INSERT INTO main.vals(key, fold, name, type, data) SELECT ?1, ?2, ?3, ?4, ?5 "
    "WHERE EXISTS (SELECT 1 FROM main.keys WHERE id=?1) "
    "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data",
    "INSERT INTO vol.vals(key, fold, name, type, data) SELECT ?1, ?2, ?3, ?4, ?5 "
    "WHERE EXISTS (SELECT 1 FROM vol.keys WHERE id=?1) "
    "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data",
    "DELETE FROM main.vals WHERE key=?1 AND fold=?2",
    "DELETE FROM vol.vals WHERE key=?1 AND fold=?2",
    // kEnumKey
    "SELECT name, fold FROM main.keys WHERE parent=?1 "
    "UNION ALL SELECT name, fold FROM vol.keys WHERE parent=?1 ORDER BY 2 LIMIT 1 OFFSET ?2",
    "SELECT name, type, data FROM main.vals WHERE key=?1 ORDER BY id LIMIT 1 OFFSET ?2",
    "SELECT name, type, data FROM vol.vals WHERE key=?1 ORDER BY id LIMIT 1 OFFSET ?2",
    // kHasChildren
    "SELECT 1 FROM main.keys WHERE parent=?1 UNION ALL SELECT 1 FROM vol.keys WHERE parent=?1 LIMIT 1",
    "INSERT INTO main.keys(parent, hive, path, fold, name) VALUES(?1, ?2, ?3, ?4, ?5)",
    "INSERT INTO vol.keys(parent, hive, path, fold, name) VALUES(?1, ?2, ?3, ?4, ?5)",
    "DELETE FROM main.keys WHERE id=?1",
    "DELETE FROM vol.keys WHERE id=?1",
    "DELETE FROM main.vals WHERE key=?1",
    "DELETE FROM vol.vals WHERE key=?1",
    // kDelTreeVals / kDelTreeKeys
    "DELETE FROM main.vals WHERE key IN (SELECT id FROM main.keys WHERE hive=?1 AND path>=?2 AND path<?3)",
    "DELETE FROM vol.vals WHERE key IN (SELECT id FROM vol.keys WHERE hive=?1 AND path>=?2 AND path<?3)",
    "DELETE FROM main.keys WHERE hive=?1 AND path>=?2 AND path<?3",
    "DELETE FROM vol.keys WHERE hive=?1 AND path>=?2 AND path<?3",
    // kChildInfo
    "SELECT count(*), max(length(name)) FROM (SELECT name FROM main.keys WHERE parent=?1 "
    "UNION ALL SELECT name FROM vol.keys WHERE parent=?1)",
    "SELECT count(*), max(length(name)), max(length(data)) FROM main.vals WHERE key=?1",
    "SELECT count(*), max(length(name)), max(length(data)) FROM vol.vals WHERE key=?1",
    // kAllChildren
    "SELECT name, fold FROM main.keys WHERE parent=?1 "
    "UNION ALL SELECT name, fold FROM vol.keys WHERE parent=?1 ORDER BY 2",
    "SELECT name, fold, type, data FROM main.vals WHERE key=?1 ORDER BY id",
    "SELECT name, fold, type, data FROM vol.vals WHERE key=?1 ORDER BY id",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
};

const char* SchemaSql(bool vol) {
  return vol ? "CREATE TABLE IF NOT EXISTS vol.meta(k TEXT PRIMARY KEY, v TEXT);"
               "CREATE TABLE IF NOT EXISTS vol.keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
               " hive INTEGER NOT NULL, path BLOB NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL);"
               "CREATE UNIQUE INDEX IF NOT EXISTS vol.keys_path ON keys(hive, path);"
               "CREATE INDEX IF NOT EXISTS vol.keys_children ON keys(parent, fold);"
               "CREATE TABLE IF NOT EXISTS vol.vals(id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL,"
               " fold BLOB NOT NULL, name BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL);"
               "CREATE UNIQUE INDEX IF NOT EXISTS vol.vals_name ON vals(key, fold);"
               "CREATE INDEX IF NOT EXISTS vol.vals_order ON vals(key, id);"
             : "CREATE TABLE IF NOT EXISTS main.meta(k TEXT PRIMARY KEY, v TEXT);"
               "CREATE TABLE IF NOT EXISTS main.keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
               " hive INTEGER NOT NULL, path BLOB NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL);"
               "CREATE UNIQUE INDEX IF NOT EXISTS main.keys_path ON keys(hive, path);"
               "CREATE INDEX IF NOT EXISTS main.keys_children ON keys(parent, fold);"
               "CREATE TABLE IF NOT EXISTS main.vals(id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL,"
               " fold BLOB NOT NULL, name BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL);"
               "CREATE UNIQUE INDEX IF NOT EXISTS main.vals_name ON vals(key, fold);"
               "CREATE INDEX IF NOT EXISTS main.vals_order ON vals(key, id);";
}

// Runs one statement that returns nothing; retries while the busy handler
// gives up on a lock another process holds for long.
int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The text of a one-row, one-column query, or empty (false) when there is no
// row or the query fails.
bool QueryText(sqlite3* db, const char* sql, std::string* out) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
  bool ok = false;
  if (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    *out = t ? reinterpret_cast<const char*>(t) : "";
    ok = true;
  }
  sqlite3_finalize(st);
  return ok;
}

std::string NewInstanceId() {
  uint64_t v[2] = {};
  if (::getrandom(v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    v[0] = static_cast<uint64_t>(::time(nullptr));
    v[1] = reinterpret_cast<uintptr_t>(&v);
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(v[0]),
                static_cast<unsigned long long>(v[1]));
  return buf;
}

int SetWal(sqlite3* db, const char* schema) {
  std::string want = std::string("PRAGMA ") + schema + ".journal_mode";
  std::string mode;
  if (QueryText(db, want.c_str(), &mode) && mode == "wal") return SQLITE_OK;
  int rc = SQLITE_BUSY;
  for (int i = 0; i < 200; ++i) {
    std::string set = want + "=WAL";
    if (QueryText(db, set.c_str(), &mode) && mode == "wal") return SQLITE_OK;
    rc = sqlite3_errcode(db);
    ::usleep(10000);
  }
  return rc;
}

// Creates the schema of the main store (and seeds it) or clears the
// volatile store of an earlier boot, under one write transaction.
int Initialise(Conn* c) {
  sqlite3* db = c->db;
  std::string main_id, vol_id;
  bool have_main = QueryText(db, "SELECT v FROM main.meta WHERE k='instance'", &main_id);
  bool have_vol = QueryText(db, "SELECT v FROM vol.meta WHERE k='instance'", &vol_id);
  if (have_main && have_vol && main_id == vol_id) return SQLITE_OK;

  int rc = Exec(db, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return rc;
  auto fail = [&](int r) {
    Exec(db, "ROLLBACK");
    return r;
  };
  if ((rc = Exec(db, SchemaSql(false))) != SQLITE_OK) return fail(rc);
  if ((rc = Exec(db, SchemaSql(true))) != SQLITE_OK) return fail(rc);
  have_main = QueryText(db, "SELECT v FROM main.meta WHERE k='instance'", &main_id);
  if (!have_main) {
    main_id = NewInstanceId();
    std::string sql =
        "INSERT OR IGNORE INTO main.keys(id, parent, hive, path, fold, name) VALUES"
        "(1, 0, 1, x'', x'', x''), (2, 0, 2, x'', x'', x''), (3, 0, 3, x'', x'', x''), (4, 0, 4, x'', x'', x'');"
        "INSERT INTO main.meta(k, v) VALUES('instance', '" + main_id + "');";
    if ((rc = Exec(db, sql.c_str())) != SQLITE_OK) return fail(rc);
  }
  have_vol = QueryText(db, "SELECT v FROM vol.meta WHERE k='instance'", &vol_id);
  if (!have_vol || vol_id != main_id) {
    // A volatile store of another registry (or of an earlier boot whose run/
    // survived): its keys belong to nobody now.
    std::string sql =
        "DELETE FROM vol.vals; DELETE FROM vol.keys; DELETE FROM vol.meta;"
        "DELETE FROM vol.sqlite_sequence WHERE name='keys';"
        "INSERT INTO vol.sqlite_sequence(name, seq) VALUES('keys', " + std::to_string(kVolatileBase) + ");"
        "INSERT INTO vol.meta(k, v) VALUES('instance', '" + main_id + "');";
    if ((rc = Exec(db, sql.c_str())) != SQLITE_OK) return fail(rc);
  }
  if (!have_main) {
    // Statements are needed by the seeding.
    for (int i = 0; i < kStmtCount; ++i) {
      if (!c->st[i] &&
          (rc = sqlite3_prepare_v3(db, kStmtSql[i], -1, SQLITE_PREPARE_PERSISTENT, &c->st[i], nullptr)) !=
              SQLITE_OK)
        return fail(rc);
    }
    SeedNewRegistry(c);
  }
  if ((rc = Exec(db, "COMMIT")) != SQLITE_OK) return fail(rc);
  return SQLITE_OK;
}

ErrorCode Open(Conn* c) {
  std::filesystem::path root = MachineRoot();
  std::filesystem::path run = RunDir();
  std::error_code ec;
  if (!std::filesystem::exists(run, ec)) {
    std::filesystem::create_directories(run, ec);
    ::chmod(run.c_str(), 0700);
  }
  std::string main_path = (root / "registry.db").string();
  std::string vol_path = (run / "registry-volatile.db").string();
  int rc = sqlite3_open_v2(main_path.c_str(), &c->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto fail = [&](int r) {
    c->Close();
    return r == SQLITE_FULL ? err::kDiskFull : err::kCantOpenKey;
  };
  if (rc != SQLITE_OK) return fail(rc);
  sqlite3_busy_timeout(c->db, kBusyTimeoutMs);
  if ((rc = SetWal(c->db, "main")) != SQLITE_OK) return fail(rc);
  Exec(c->db, "PRAGMA main.synchronous=NORMAL");
  {
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(c->db, "ATTACH DATABASE ?1 AS vol", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_text(st, 1, vol_path.c_str(), -1, SQLITE_TRANSIENT);
      rc = sqlite3_step(st);
      rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_OK) return fail(rc);
  }
  if ((rc = SetWal(c->db, "vol")) != SQLITE_OK) return fail(rc);
  Exec(c->db, "PRAGMA vol.synchronous=OFF");  // gone at the next restart anyway
  if ((rc = Initialise(c)) != SQLITE_OK) return fail(rc);
  for (int i = 0; i < kStmtCount; ++i) {
    if (c->st[i]) continue;
    rc = sqlite3_prepare_v3(c->db, kStmtSql[i], -1, SQLITE_PREPARE_PERSISTENT, &c->st[i], nullptr);
    if (rc != SQLITE_OK) return fail(rc);
  }
  return err::kSuccess;
}

thread_local Conn t_conn;

}  // namespace

Conn::~Conn() { Close(); }

void Conn::Close() {
  for (auto& s : st) {
    if (s) sqlite3_finalize(s);
    s = nullptr;
  }
  if (db) sqlite3_close_v2(db);
  db = nullptr;
  gen = 0;
}

uint64_t Generation() {
  std::call_once(g_hook_once, [] {
    OnMachineRootChange([] { g_generation.fetch_add(1, std::memory_order_acq_rel); });
  });
  return g_generation.load(std::memory_order_acquire);
}

Conn* Get(ErrorCode* err) {
  uint64_t gen = Generation();
  Conn* c = &t_conn;
  if (c->db && c->gen == gen) return c;
  c->Close();
  ErrorCode e = Open(c);
  if (e != err::kSuccess) {
    *err = e;
    return nullptr;
  }
  c->gen = gen;
  return c;
}

void AppendFold(std::string* out, std::u16string_view name) {
  size_t at = out->size();
  out->resize(at + name.size() * 2);
  char* p = out->data() + at;
  for (char16_t u : name) {
    char16_t f;
    if (u < 0x80) {
      f = (u >= u'a' && u <= u'z') ? static_cast<char16_t>(u - 32) : u;
    } else {
      f = ToUpperUnit(ToLowerUnit(u));
    }
    *p++ = static_cast<char>(f >> 8);
    *p++ = static_cast<char>(f & 0xFF);
  }
}

std::string Fold(std::u16string_view name) {
  std::string s;
  AppendFold(&s, name);
  return s;
}

std::string FoldPath(const std::vector<std::u16string>& comps, size_t count) {
  std::string s;
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += comps[i].size() + 1;
  s.reserve(total * 2);
  for (size_t i = 0; i < count; ++i) {
    if (i) s.append("\0\\", 2);
    AppendFold(&s, comps[i]);
  }
  return s;
}

ErrorCode ReadFailure(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_NOMEM: return err::kNotEnoughMemory;
    case SQLITE_PERM:
    case SQLITE_AUTH: return err::kAccessDenied;
    default: return err::kCantRead;
  }
}

ErrorCode WriteFailure(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_FULL: return err::kDiskFull;
    case SQLITE_NOMEM: return err::kNotEnoughMemory;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return err::kAccessDenied;
    default: return err::kCantWrite;
  }
}

Tx::Tx(Conn* c) : c_(c) {
  Scoped s(c, kBegin);
  begin_rc_ = s.Step();
  if (begin_rc_ == SQLITE_DONE) begin_rc_ = SQLITE_OK;
  if (begin_rc_ != SQLITE_OK) done_ = true;
}

Tx::~Tx() {
  if (!done_) {
    Scoped s(c_, kRollback);
    s.Step();
  }
}

int Tx::Commit() {
  Scoped s(c_, kCommit);
  int rc = s.Step();
  if (rc == SQLITE_DONE) {
    done_ = true;
    return SQLITE_OK;
  }
  return rc;
}

int64_t CreatePath(Conn* c, int hive, const std::vector<std::u16string>& comps, bool is_volatile) {
  int64_t parent = hive;
  for (size_t i = 1; i <= comps.size(); ++i) {
    std::string path = FoldPath(comps, i);
    int64_t id = 0;
    {
      Scoped f(c, kFindKey);
      f.Int(1, hive);
      f.Blob(2, path);
      if (f.Step() == SQLITE_ROW) id = sqlite3_column_int64(*f, 0);
    }
    if (!id) {
      bool vol = is_volatile || IsVolatileId(parent);
      Scoped ins(c, vol ? kInsertKeyVol : kInsertKeyMain);
      std::string fold = Fold(comps[i - 1]);
      ins.Int(1, parent);
      ins.Int(2, hive);
      ins.Blob(3, path);
      ins.Blob(4, fold);
      ins.Blob(5, comps[i - 1].data(), comps[i - 1].size() * 2);
      if (ins.Step() != SQLITE_DONE) return 0;
      id = sqlite3_last_insert_rowid(c->db);
    }
    parent = id;
  }
  return parent;
}

bool PutValue(Conn* c, int64_t id, std::u16string_view name, uint32_t type, const void* data, size_t size) {
  Scoped s(c, IsVolatileId(id) ? kPutValVol : kPutValMain);
  std::string fold = Fold(name);
  s.Int(1, id);
  s.Blob(2, fold);
  s.Blob(3, name.data(), name.size() * 2);
  s.Int(4, type);
  s.Blob(5, data, size);
  return s.Step() == SQLITE_DONE && sqlite3_changes(c->db) > 0;
}

}  // namespace plat::reg::store
