// The registry's SQLite store: schema, per-thread connections, statements.
#include "registry_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "plat/machine.h"
#include "plat/wcase.h"

namespace plat::reg::store {

namespace {

// Keeps registry keys and values in one SQLite database that several processes and threads share.
// Get hands each thread its own connection and reopens it after a fork or a change of machine
// root; opening also creates the schema, seeds a new database and drops volatile keys of an
// earlier boot. Names are folded to case-blind byte strings before they reach SQL. Two counters in
// a shared mapping bracket the commits made here, and each connection's read cache is valid only
// while they stand still. Writers therefore have to commit through Tx, or call WriteStarted and
// WriteFinished around their own COMMIT.
std::atomic<uint64_t> g_generation{1};
// Raised in the child after each fork; a connection whose own count differs was inherited from the
// parent.
std::atomic<uint64_t> g_forks{0};
std::once_flag g_hook_once;

constexpr int kBusyTimeoutMs = 15000;

// Entry i is prepared into Conn::st[i], so the order must match the statement constants passed to
// Scoped. The value insert checks that the key still exists, so writing to a deleted key changes
// no row instead of leaving an orphan. Its update branch keeps the row's id, and with it the
// value's place in the listing ordered by id.
const char* const kStmtSql[kStmtCount] = {
    "SELECT id, vol FROM keys WHERE hive=?1 AND path=?2",
    "SELECT 1 FROM keys WHERE id=?1",
    "SELECT type, data FROM vals WHERE key=?1 AND fold=?2",
    "INSERT INTO vals(key, fold, name, type, data) SELECT ?1, ?2, ?3, ?4, ?5 "
    "WHERE EXISTS (SELECT 1 FROM keys WHERE id=?1) "
    "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data",
    "DELETE FROM vals WHERE key=?1 AND fold=?2",
    "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1",
    "INSERT INTO keys(parent, hive, path, fold, name, vol) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
    "DELETE FROM keys WHERE id=?1",
    "DELETE FROM vals WHERE key=?1",
    "DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE hive=?1 AND path>=?2 AND path<?3)",
    "DELETE FROM keys WHERE hive=?1 AND path>=?2 AND path<?3",
    "SELECT name, fold FROM keys WHERE parent=?1 ORDER BY fold",
    "SELECT name, fold, type, data FROM vals WHERE key=?1 ORDER BY id",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
};

// AUTOINCREMENT keeps ids from being reused, so an id held for a deleted key cannot reach a newer
// key. The unique indexes on folded bytes are what make names case-blind, and vals_name is also
// the conflict target of the value upsert.
constexpr const char* kSchemaSql =
    "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT);"
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
    " hive INTEGER NOT NULL, path BLOB NOT NULL, fold BLOB NOT NULL, name BLOB NOT NULL,"
    " vol INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_path ON keys(hive, path);"
    "CREATE INDEX IF NOT EXISTS keys_children ON keys(parent, fold);"
    "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL,"
    " fold BLOB NOT NULL, name BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS vals_name ON vals(key, fold);"
    "CREATE INDEX IF NOT EXISTS vals_order ON vals(key, id);";

// Runs one statement that returns nothing; retries while the busy handler
// gives up on a lock another process holds for long.
int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The text of a one-row, one-column query, or empty (false) when there is no
// row or the query fails.
bool QueryText(sqlite3* db, const char* sql, std::string* out) {
  sqlite3_stmt* st = nullptr;
  // A missing table fails here and gives false, which Initialise relies on when the database is
  // still empty.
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

// Gives 128 bits as 32 hex digits. If the random source fails, the time and a stack address take
// its place.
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

int SetWal(sqlite3* db) {
  std::string want = "PRAGMA journal_mode";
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

// Maps the shared change counters (two 64-bit numbers at the start of a
// page-sized file beside the database).
bool MapCounters(Conn* c, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  // Growing the file fills it with zeros, so both counters start equal, which means no write is
  // under way. A file that is already long enough keeps its counts.
  bool ok = ::fstat(fd, &st) == 0 && (st.st_size >= 4096 || ::ftruncate(fd, 4096) == 0);
  // MAP_SHARED lets every process that maps the file see the same counters; the mapping outlives
  // the descriptor closed next.
  void* m = ok ? ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  ::close(fd);
  if (m == MAP_FAILED) return false;
  c->map = m;
  c->started = static_cast<uint64_t*>(m);
  c->finished = static_cast<uint64_t*>(m) + 1;
  return true;
}

// The token of the current boot: run/registry-boot, made (atomically) by the
// first process that finds run/ without it.
std::string BootToken(const std::filesystem::path& run) {
  std::filesystem::path marker = run / "registry-boot";
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (FILE* f = std::fopen(marker.c_str(), "re")) {
      char buf[64] = {};
      size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      std::string t(buf, n);
      if (!t.empty()) return t;
    }
    std::string token = NewInstanceId();
    // The token is written to a file of its own first, so the marker appears under its final name
    // with its text already in it.
    std::filesystem::path tmp = run / ("registry-boot." + token);
    if (FILE* f = std::fopen(tmp.c_str(), "we")) {
      std::fputs(token.c_str(), f);
      std::fclose(f);
      // link fails if the marker exists, so one process wins; a loser goes round again and reads
      // the winner's token.
      int rc = ::link(tmp.c_str(), marker.c_str());
      ::unlink(tmp.c_str());
      if (rc == 0) return token;
    }
  }
  return "unknown";
}

int SetMeta(sqlite3* db, const char* key, const std::string& value) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO meta(k, v) VALUES(?1, ?2)", -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  rc = sqlite3_step(st);
  sqlite3_finalize(st);
  // Callers compare with SQLITE_OK, so the SQLITE_DONE of a finished insert is turned into it.
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Creates and seeds a new registry, and removes the volatile keys of an
// earlier boot, under one write transaction.
int Initialise(Conn* c, const std::string& boot) {
  sqlite3* db = c->db;
  std::string have_boot;
  // The usual case ends here without taking the write lock.
  if (QueryText(db, "SELECT v FROM meta WHERE k='boot'", &have_boot) && have_boot == boot) return SQLITE_OK;

  // Takes the write lock at once. Another process may have done the same work while this one
  // waited, so the checks are repeated below.
  int rc = Exec(db, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return rc;
  auto fail = [&](int r) {
    Exec(db, "ROLLBACK");
    return r;
  };
  if ((rc = Exec(db, kSchemaSql)) != SQLITE_OK) return fail(rc);
  std::string instance;
  bool is_new = !QueryText(db, "SELECT v FROM meta WHERE k='instance'", &instance);
  if (is_new) {
    // The root rows get ids 1 to 4, equal to their hive numbers; CreatePath depends on this when
    // it uses the hive as the first parent.
    const char* sql =
        "INSERT OR IGNORE INTO keys(id, parent, hive, path, fold, name) VALUES"
        "(1, 0, 1, x'', x'', x''), (2, 0, 2, x'', x'', x''), (3, 0, 3, x'', x'', x''), (4, 0, 4, x'', x'', x'');";
    if ((rc = Exec(db, sql)) != SQLITE_OK) return fail(rc);
    if ((rc = SetMeta(db, "instance", NewInstanceId())) != SQLITE_OK) return fail(rc);
  }
  if (!QueryText(db, "SELECT v FROM meta WHERE k='boot'", &have_boot) || have_boot != boot) {
    // Volatile keys of an earlier boot belong to nobody now.
    const char* sql =
        "DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE vol<>0);"
        "DELETE FROM keys WHERE vol<>0;";
    // Values go before keys, because the volatile key rows are needed to find them.
    if ((rc = Exec(db, sql)) != SQLITE_OK) return fail(rc);
    if ((rc = SetMeta(db, "boot", boot)) != SQLITE_OK) return fail(rc);
  }
  if (is_new) {
    // Seeding runs through CreatePath and PutValue, which use the prepared statements. They can be
    // prepared now that the tables exist, and Open skips those already made.
    for (int i = 0; i < kStmtCount; ++i) {
      if (!c->st[i] &&
          (rc = sqlite3_prepare_v3(db, kStmtSql[i], -1, SQLITE_PREPARE_PERSISTENT, &c->st[i], nullptr)) !=
              SQLITE_OK)
        return fail(rc);
    }
    SeedNewRegistry(c);
  }
  // The counters bracket the commit so that other connections drop what they cached. WriteFinished
  // runs even if the commit fails, or the counts would stay unequal and hold up caching.
  WriteStarted(c);
  rc = Exec(db, "COMMIT");
  WriteFinished(c);
  if (rc != SQLITE_OK) return fail(rc);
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
  std::string boot = BootToken(run);
  std::string main_path = (root / "registry.db").string();
  if (!MapCounters(c, main_path + "-changes")) return err::kCantOpenKey;
  // The registry holds secrets (the accounts' keys): its owner's alone. The
  // database library gives its -wal and -shm files the mode of the main file.
  // No descriptor of a database file that exists is opened here: the locks on
  // a file belong to the process, and closing any descriptor of it ends them
  // all, the locks of this process's other connections among them. Without
  // them another program's last close took the write-ahead log away from
  // under those connections: what they wrote after went where no other
  // program looked, and a program started then could not read keys that had
  // long been there.
  int rc;
  {
    // A missing file is made here (0600); a connection of another thread
    // opens it only after that, so the close below ends no lock of it.
    static std::mutex creating;
    std::lock_guard<std::mutex> g(creating);
    // With O_EXCL a file that exists is not opened at all, so this yields a descriptor only for a
    // file made right here.
    int made = ::open(main_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (made >= 0) ::close(made);
    for (const char* side : {"", "-wal", "-shm"}) {
      const std::string file = main_path + side;
      struct stat st {};
      // Works by path, without opening the file. A mode of 0644 gives 0644 & 077 = 044, so it is
      // narrowed to 0600; links and files of other users are left alone.
      if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) && st.st_uid == ::geteuid())
        ::chmod(file.c_str(), 0600);
    }
    // SQLite's own mutex can be left out because the connection belongs to one thread.
    rc = sqlite3_open_v2(main_path.c_str(), &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                         nullptr);
  }
  // Close also drops the counter mapping and any statements made so far, so the next Get starts
  // afresh.
  auto fail = [&](int r) {
    c->Close();
    return (r & 0xFF) == SQLITE_FULL ? err::kDiskFull : err::kCantOpenKey;
  };
  if (rc != SQLITE_OK) return fail(rc);
  // Set before SetWal and Initialise, since both can meet locks of other processes.
  sqlite3_busy_timeout(c->db, kBusyTimeoutMs);
  if ((rc = SetWal(c->db)) != SQLITE_OK) return fail(rc);
  // In WAL mode this spares a sync at each commit; a power cut may lose the latest commits but
  // leaves the database consistent.
  Exec(c->db, "PRAGMA synchronous=NORMAL");
  if ((rc = Initialise(c, boot)) != SQLITE_OK) return fail(rc);
  for (int i = 0; i < kStmtCount; ++i) {
    if (c->st[i]) continue;
    rc = sqlite3_prepare_v3(c->db, kStmtSql[i], -1, SQLITE_PREPARE_PERSISTENT, &c->st[i], nullptr);
    if (rc != SQLITE_OK) return fail(rc);
  }
  return err::kSuccess;
}

// One connection per thread, closed by its destructor when the thread ends.
thread_local Conn t_conn;

}  // namespace

Conn::~Conn() { Close(); }

// Returns the object to its unopened state, so Get can open it again. Calling it twice, or on a
// connection that was never opened, does nothing harmful because each handle is checked and then
// nulled.
void Conn::Close() {
  for (auto& s : st) {
    if (s) sqlite3_finalize(s);
    s = nullptr;
  }
  if (db) sqlite3_close_v2(db);
  db = nullptr;
  gen = 0;
  if (map) ::munmap(map, 4096);
  map = nullptr;
  started = finished = nullptr;
  in_tx = false;
  cache.entries.clear();
  cache.tag = 0;
}

namespace {
// The counters live in memory shared between processes, so every access has to be atomic.
inline std::atomic_ref<uint64_t> Counter(uint64_t* p) { return std::atomic_ref<uint64_t>(*p); }
constexpr size_t kMaxCacheEntries = 4096;
constexpr auto kStuckWriterTime = std::chrono::seconds(2);
}  // namespace

// Call this before reading the database and pass the result to CacheStore. It returns 0 when the
// cache must not be used: inside a transaction, whose uncommitted data others cannot see, without
// counters, or while a commit is under way.
uint64_t CacheBegin(Conn* c) {
  if (c->in_tx || !c->started) return 0;
  ReadCache& rc = c->cache;
  uint64_t s = Counter(c->started).load(std::memory_order_acquire);
  uint64_t f = Counter(c->finished).load(std::memory_order_acquire);
  if (s != f) {
    // A write is under way, or its writer died between the two steps. After
    // a while without change, move on to a count nobody has read at.
    auto now = std::chrono::steady_clock::now();
    if (rc.stuck_started != s || rc.stuck_finished != f) {
      rc.stuck_started = s;
      rc.stuck_finished = f;
      rc.stuck_since = now;
    } else if (now - rc.stuck_since > kStuckWriterTime) {
      // Say started is 8 and finished has stayed at 7 for over two seconds. Started becomes 9 and
      // finished is moved from 7 to 9, so caching can resume at a new count. The exchange does
      // nothing if finished has moved in the meantime.
      uint64_t fresh = Counter(c->started).fetch_add(1, std::memory_order_seq_cst) + 1;
      Counter(c->finished).compare_exchange_strong(f, fresh, std::memory_order_seq_cst);
      rc.stuck_started = rc.stuck_finished = 0;
    }
    if (rc.tag) {
      rc.entries.clear();
      rc.tag = 0;
    }
    return 0;
  }
  // Adding one keeps 0 free for "no caching": counters of 0 and 0 give tag 1.
  uint64_t tag = s + 1;
  // A commit since the last call changed the count, so everything cached before it may be stale.
  if (rc.tag != tag) {
    rc.entries.clear();
    rc.tag = tag;
  }
  return tag;
}

// Does not check the tag itself, so use it only after CacheBegin returned non-zero. The pointer is
// good until the cache is next cleared or that entry replaced.
const CacheEntry* CacheFind(Conn* c, const std::string& key) {
  auto it = c->cache.entries.find(key);
  return it == c->cache.entries.end() ? nullptr : &it->second;
}

void CacheStore(Conn* c, uint64_t tag, std::string key, CacheEntry e) {
  if (!tag || c->cache.tag != tag || c->in_tx) return;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // For data read under tag 6 started was 5; a commit since then makes it 6, and 6 + 1 is not 6,
  // so the possibly stale entry is dropped.
  if (Counter(c->started).load(std::memory_order_acquire) + 1 != tag) return;  // a commit began meanwhile
  // A full cache is emptied whole rather than entry by entry.
  if (c->cache.entries.size() >= kMaxCacheEntries) c->cache.entries.clear();
  c->cache.entries.insert_or_assign(std::move(key), std::move(e));
}

// Has to come before the COMMIT: a reader that could see the new data must already find the count
// changed.
void WriteStarted(Conn* c) {
  if (c->started) Counter(c->started).fetch_add(1, std::memory_order_seq_cst);
}

void WriteFinished(Conn* c) {
  if (c->finished) Counter(c->finished).fetch_add(1, std::memory_order_seq_cst);
}

// The hooks are installed on the first call, before any connection is opened, since Get calls this
// first.
uint64_t Generation() {
  std::call_once(g_hook_once, [] {
    OnMachineRootChange([] { g_generation.fetch_add(1, std::memory_order_acq_rel); });
    // A child made by fork must not use its parent's connection.
    ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
  });
  return g_generation.load(std::memory_order_acquire);
}

// Returns the thread's connection, opening it if needed. On failure it returns null and sets *err;
// on success *err is not touched.
Conn* Get(ErrorCode* err) {
  uint64_t gen = Generation();
  Conn* c = &t_conn;
  uint64_t forks = g_forks.load(std::memory_order_relaxed);
  if (c->db && c->forks != forks) {
    // The parent's connection, copied by fork: leave it alone.
    c->db = nullptr;
    // With the statements nulled too, the Close below makes no SQLite call on inherited handles
    // and only unmaps and resets the child's own copy.
    for (auto& st : c->st) st = nullptr;
  }
  if (c->db && c->gen == gen) return c;
  c->Close();
  c->forks = forks;
  ErrorCode e = Open(c);
  if (e != err::kSuccess) {
    *err = e;
    return nullptr;
  }
  // The generation was read before opening, so a root change during Open makes the next Get open
  // again.
  c->gen = gen;
  return c;
}

// Writes each unit high byte first, so SQLite's bytewise blob order equals the order of the units:
// "a" (0x61) folds to 0x41 and is stored as 00 41.
void AppendFold(std::string* out, std::u16string_view name) {
  size_t at = out->size();
  out->resize(at + name.size() * 2);
  char* p = out->data() + at;
  for (char16_t u : name) {
    char16_t f;
    if (u < 0x80) {
      f = (u >= u'a' && u <= u'z') ? static_cast<char16_t>(u - 32) : u;
    } else {
      // Lowering first brings units that share a lower-case form to the same upper-case one.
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

// Joins the first count components with a backslash unit: "a" and "b" give 00 41 00 5C 00 42. A
// count of 0 gives the empty path, which is how the hive roots are stored.
std::string FoldPath(const std::vector<std::u16string>& comps, size_t count) {
  std::string s;
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += comps[i].size() + 1;
  s.reserve(total * 2);
  for (size_t i = 0; i < count; ++i) {
    // The length is given because the separator begins with a zero byte.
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
  // The low byte is the primary code; an extended code such as 264 gives 8, SQLITE_READONLY.
  switch (rc & 0xFF) {
    case SQLITE_FULL: return err::kDiskFull;
    case SQLITE_NOMEM: return err::kNotEnoughMemory;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return err::kAccessDenied;
    default: return err::kCantWrite;
  }
}

// Takes the write lock at once, waiting up to the busy timeout. If that fails, done_ is set so
// that the destructor does not roll back a transaction that never began.
Tx::Tx(Conn* c) : c_(c) {
  Scoped s(c, kBegin);
  begin_rc_ = s.Step();
  if (begin_rc_ == SQLITE_DONE) begin_rc_ = SQLITE_OK;
  if (begin_rc_ != SQLITE_OK) {
    done_ = true;
  } else {
    // Turns the read cache off for this connection until the transaction ends.
    c->in_tx = true;
  }
}

Tx::~Tx() {
  if (!done_) {
    Scoped s(c_, kRollback);
    s.Step();
  }
  c_->in_tx = false;
}

// On failure done_ stays false, so the destructor still rolls back.
int Tx::Commit() {
  WriteStarted(c_);
  int rc;
  {
    Scoped s(c_, kCommit);
    rc = s.Step();
  }
  WriteFinished(c_);
  if (rc == SQLITE_DONE) {
    done_ = true;
    c_->in_tx = false;
    return SQLITE_OK;
  }
  return rc;
}

// Walks down from the hive root, reusing keys that exist and inserting those that don't, and
// returns the last key's id. No components gives the root itself. On failure it returns 0 and
// leaves any ancestors it made to the caller's transaction.
int64_t CreatePath(Conn* c, int hive, const std::vector<std::u16string>& comps, bool is_volatile) {
  int64_t parent = hive;
  bool parent_vol = false;
  for (size_t i = 1; i <= comps.size(); ++i) {
    std::string path = FoldPath(comps, i);
    int64_t id = 0;
    bool vol = false;
    {
      Scoped f(c, kFindKey);
      f.Int(1, hive);
      f.Blob(2, path);
      if (f.Step() == SQLITE_ROW) {
        id = sqlite3_column_int64(*f, 0);
        vol = sqlite3_column_int64(*f, 1) != 0;
      }
    }
    if (!id) {
      // A new key below a volatile one is volatile too; otherwise it would lose its parent at the
      // next boot. Existing keys keep their flag.
      vol = is_volatile || parent_vol;
      Scoped ins(c, kInsertKey);
      std::string fold = Fold(comps[i - 1]);
      ins.Int(1, parent);
      ins.Int(2, hive);
      ins.Blob(3, path);
      ins.Blob(4, fold);
      ins.Blob(5, comps[i - 1].data(), comps[i - 1].size() * 2);
      ins.Int(6, vol ? 1 : 0);
      if (ins.Step() != SQLITE_DONE) return 0;
      // The last row id is kept per connection, so inserts by other threads or processes cannot
      // disturb it.
      id = sqlite3_last_insert_rowid(c->db);
    }
    parent = id;
    parent_vol = vol;
  }
  return parent;
}

// Adds the value, or replaces the type and data of one whose name differs at most in case; the
// first spelling of the name is kept.
bool PutValue(Conn* c, int64_t id, std::u16string_view name, uint32_t type, const void* data, size_t size) {
  Scoped s(c, kPutVal);
  std::string fold = Fold(name);
  s.Int(1, id);
  s.Blob(2, fold);
  s.Blob(3, name.data(), name.size() * 2);
  s.Int(4, type);
  s.Blob(5, data, size);
  // If the key has been deleted the statement still ends with SQLITE_DONE but changes no row, so
  // the count is what reveals it.
  return s.Step() == SQLITE_DONE && sqlite3_changes(c->db) > 0;
}

}  // namespace plat::reg::store
