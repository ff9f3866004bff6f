// The placeholder store: one SQLite file per sync root under
// <machine root>/cloudfiles/stores/, and one marker file per root under
// cloudfiles/roots/ that holds the root's host path. The roots folder
// changes only when a root is registered or dropped, so a process knows
// whether its list of roots is current from one stat of that folder.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "change_count.h"
#include "cloudfiles_internal.h"
#include "plat/machine.h"
#include "plat/path.h"
#include "plat/utf.h"
#include "plat/wal_checkpoints.h"

namespace plat::cfdetail {

namespace {

constexpr int kBusyTimeoutMs = 10000;

const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS root(id INTEGER PRIMARY KEY CHECK(id=1), win_path TEXT, host_path TEXT,"
    " provider_name TEXT, provider_version TEXT, provider_id BLOB, identity BLOB, hydration INTEGER,"
    " hydration_mod INTEGER, population INTEGER, population_mod INTEGER, in_sync INTEGER, hard_link INTEGER,"
    " file_id INTEGER);"
    "CREATE TABLE IF NOT EXISTS items(rel TEXT PRIMARY KEY, file_id INTEGER, is_dir INTEGER, identity BLOB,"
    " pin INTEGER, in_sync INTEGER, size INTEGER, mtime INTEGER, no_population INTEGER, born INTEGER DEFAULT 0,"
    " written INTEGER DEFAULT 1);"
    "CREATE INDEX IF NOT EXISTS items_by_id ON items(file_id);";

std::string Blob(sqlite3_stmt* st, int col) {
  const void* p = sqlite3_column_blob(st, col);
  int n = sqlite3_column_bytes(st, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}
std::string Text(sqlite3_stmt* st, int col) {
  const unsigned char* p = sqlite3_column_text(st, col);
  return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

// A statement from the store's cache (prepared once per SQL text), reset
// and unbound when done. Used under the store's lock.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  Stmt(std::map<std::string, sqlite3_stmt*>& cache, sqlite3* db, const std::string& sql) {
    auto it = cache.find(sql);
    if (it != cache.end()) {
      st = it->second;
      return;
    }
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) == SQLITE_OK)
      cache[sql] = st;
    else
      st = nullptr;
  }
  ~Stmt() {
    if (st) {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  }
  bool ok() const { return st != nullptr; }
};

// The record in the columns of kItemCols from column `at` on.
ItemRecord ReadItem(sqlite3_stmt* st, int at = 0) {
  ItemRecord r;
  r.rel = Text(st, at + 0);
  r.file_id = sqlite3_column_int64(st, at + 1);
  r.is_dir = sqlite3_column_int(st, at + 2) != 0;
  r.identity = Blob(st, at + 3);
  r.pin = static_cast<uint32_t>(sqlite3_column_int(st, at + 4));
  r.in_sync = sqlite3_column_int(st, at + 5) != 0;
  r.size = sqlite3_column_int64(st, at + 6);
  r.mtime_ns = sqlite3_column_int64(st, at + 7);
  r.no_population = sqlite3_column_int(st, at + 8) != 0;
  r.born = sqlite3_column_int64(st, at + 9);
  r.written = sqlite3_column_int(st, at + 10) != 0;
  return r;
}

constexpr const char* kItemCols = "rel, file_id, is_dir, identity, pin, in_sync, size, mtime, no_population, born, written";

}  // namespace

std::shared_ptr<Store> Store::Open(const fs::path& db, bool create) {
  if (!create && ::access(db.c_str(), F_OK) != 0) return nullptr;
  auto s = std::shared_ptr<Store>(new Store());
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(db.c_str(), &s->db_, flags, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(s->db_, kBusyTimeoutMs);
  if (sqlite3_exec(s->db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return nullptr;
  // A store from before the birth times: its records are matched by file
  // id alone until they are taken again.
  sqlite3_exec(s->db_, "ALTER TABLE items ADD COLUMN born INTEGER DEFAULT 0", nullptr, nullptr, nullptr);
  // A store from before the written mark: its items count as written, so
  // that none that is not in sync reads as unchanged.
  sqlite3_exec(s->db_, "ALTER TABLE items ADD COLUMN written INTEGER DEFAULT 1", nullptr, nullptr, nullptr);
  // The paths, kinds and pins alone, in path order: the pins below a folder
  // are read without a read of each record (whose identity fills nearly a
  // page). Made once for a store from before it; a store without it (made
  // while another process held the store) reads the same, only slower.
  sqlite3_exec(s->db_, "CREATE INDEX IF NOT EXISTS items_pins ON items(rel, is_dir, pin)", nullptr, nullptr, nullptr);
  // Its log is checkpointed by the layer's checkpoint thread, not by the
  // threads that book placeholders (a checkpoint waits for two syncs).
  walcheck::Attach(s->db_, db.string());
  return s;
}

Store::~Store() {
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  if (db_) sqlite3_close_v2(db_);
}

bool Store::Begin() { return sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK; }
bool Store::Commit() { return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK; }
void Store::Rollback() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // A pin read inside the transaction may be one it wrote.
  pins_.clear();
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Store::ReadRoot(RootRecord* out) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt q(stmts_, db_,
         "SELECT win_path, host_path, provider_name, provider_version, provider_id, identity, hydration,"
         " hydration_mod, population, population_mod, in_sync, hard_link, file_id FROM root WHERE id=1");
  if (!q.ok() || sqlite3_step(q.st) != SQLITE_ROW) return false;
  out->win_path = Utf8To16(Text(q.st, 0));
  out->host_path = Text(q.st, 1);
  out->provider_name = Utf8To16(Text(q.st, 2));
  out->provider_version = Utf8To16(Text(q.st, 3));
  out->provider_id = Blob(q.st, 4);
  out->identity = Blob(q.st, 5);
  out->policies.hydration_primary = static_cast<uint16_t>(sqlite3_column_int(q.st, 6));
  out->policies.hydration_modifier = static_cast<uint16_t>(sqlite3_column_int(q.st, 7));
  out->policies.population_primary = static_cast<uint16_t>(sqlite3_column_int(q.st, 8));
  out->policies.population_modifier = static_cast<uint16_t>(sqlite3_column_int(q.st, 9));
  out->policies.in_sync = static_cast<uint32_t>(sqlite3_column_int(q.st, 10));
  out->policies.hard_link = static_cast<uint32_t>(sqlite3_column_int(q.st, 11));
  out->file_id = sqlite3_column_int64(q.st, 12);
  return true;
}

bool Store::WriteRoot(const RootRecord& r) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt q(stmts_, db_,
         "INSERT OR REPLACE INTO root(id, win_path, host_path, provider_name, provider_version, provider_id,"
         " identity, hydration, hydration_mod, population, population_mod, in_sync, hard_link, file_id)"
         " VALUES(1,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!q.ok()) return false;
  std::string win = Utf16To8(r.win_path), name = Utf16To8(r.provider_name), ver = Utf16To8(r.provider_version);
  sqlite3_bind_text(q.st, 1, win.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(q.st, 2, r.host_path.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(q.st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(q.st, 4, ver.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(q.st, 5, r.provider_id.data(), static_cast<int>(r.provider_id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(q.st, 6, r.identity.data(), static_cast<int>(r.identity.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(q.st, 7, r.policies.hydration_primary);
  sqlite3_bind_int(q.st, 8, r.policies.hydration_modifier);
  sqlite3_bind_int(q.st, 9, r.policies.population_primary);
  sqlite3_bind_int(q.st, 10, r.policies.population_modifier);
  sqlite3_bind_int64(q.st, 11, r.policies.in_sync);
  sqlite3_bind_int64(q.st, 12, r.policies.hard_link);
  sqlite3_bind_int64(q.st, 13, r.file_id);
  return sqlite3_step(q.st) == SQLITE_DONE;
}

std::optional<ItemRecord> Store::FindRel(const std::string& rel) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  std::string sql = std::string("SELECT ") + kItemCols + " FROM items WHERE rel=?";
  Stmt q(stmts_, db_, sql);
  if (!q.ok()) return std::nullopt;
  sqlite3_bind_text(q.st, 1, rel.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(q.st) != SQLITE_ROW) return std::nullopt;
  return ReadItem(q.st);
}

namespace {
// The store file's data version: it changes with every change to the file,
// this connection's or another's (those seen when a read begins).
bool DataVersion(sqlite3* db, uint32_t* out) {
  unsigned v = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &v) != SQLITE_OK) return false;
  *out = v;
  return true;
}
constexpr size_t kKeptPins = 4096;
}  // namespace

bool Store::Seen(uint64_t* changes, uint32_t* version) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!DataVersion(db_, version)) return false;
  *changes = static_cast<uint64_t>(sqlite3_total_changes64(db_));
  return true;
}

std::optional<uint32_t> Store::PinOfRel(const std::string& rel) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  uint32_t version = 0;
  if (DataVersion(db_, &version) && version == pins_version_) {
    auto it = pins_.find(rel);
    if (it != pins_.end()) return it->second;
  }
  std::optional<uint32_t> pin;
  {
    Stmt q(stmts_, db_, "SELECT pin FROM items WHERE rel=?");
    if (!q.ok()) return std::nullopt;
    sqlite3_bind_text(q.st, 1, rel.c_str(), -1, SQLITE_TRANSIENT);
    const int r = sqlite3_step(q.st);
    if (r == SQLITE_ROW)
      pin = static_cast<uint32_t>(sqlite3_column_int(q.st, 0));
    else if (r != SQLITE_DONE)
      return std::nullopt;  // not read: nothing kept
  }
  // Kept for the version the read saw.
  if (DataVersion(db_, &version)) {
    if (version != pins_version_ || pins_.size() >= kKeptPins) {
      pins_.clear();
      pins_version_ = version;
    }
    pins_[rel] = pin;
  }
  return pin;
}

namespace {
// The record names the file born at `born` (0 on either side: not known).
bool SameBirth(const ItemRecord& r, int64_t born) { return r.born == 0 || born == 0 || r.born == born; }
}  // namespace

std::optional<ItemRecord> Store::Find(const std::string& rel, int64_t file_id, int64_t born) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // The record of the path first, then (read only when that is not the
  // file's) the records of the file's inode: one statement, so that a path
  // without a record (a file or folder becoming a placeholder) costs one
  // read of the store, not two.
  std::optional<ItemRecord> r;
  std::vector<ItemRecord> same_id;
  {
    static const std::string sql = std::string("SELECT 0, ") + kItemCols +
                                   " FROM items WHERE rel=?1 UNION ALL SELECT 1, " + kItemCols +
                                   " FROM items WHERE file_id=?2";
    Stmt q(stmts_, db_, sql);
    if (!q.ok()) return std::nullopt;
    sqlite3_bind_text(q.st, 1, rel.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(q.st, 2, file_id);
    while (sqlite3_step(q.st) == SQLITE_ROW) {
      if (sqlite3_column_int(q.st, 0) == 0) {
        r = ReadItem(q.st, 1);
        if (r->file_id == file_id) break;
      } else {
        same_id.push_back(ReadItem(q.st, 1));
      }
    }
  }
  if (r && r->file_id == file_id) {
    if (SameBirth(*r, born)) return r;
    // A new file on the inode of a placeholder that is gone.
    Remove(rel);
    return std::nullopt;
  }
  // Renamed by another program: the record follows its inode.
  std::optional<ItemRecord> found;
  for (auto& x : same_id) {
    if (SameBirth(x, born) && !found) found = x;
    else if (!SameBirth(x, born)) Remove(x.rel);  // its file is gone
  }
  if (!found) return std::nullopt;
  ItemRecord moved = *found;
  std::string old_rel = moved.rel;
  bool tx = Begin();
  // The record of the file that stood here before: that file may have been
  // moved on too (two names swapped), and is found by its inode in turn.
  if (r) SetAside(r->rel, r->file_id, r->born);
  Remove(old_rel);
  moved.rel = rel;
  Put(moved);
  if (moved.is_dir && !old_rel.empty()) {
    // The folder's descendants move with it.
    Stmt u(stmts_, db_,
           "UPDATE OR REPLACE items SET rel=?2||substr(rel,length(?1)+1) WHERE rel>=?1||'/' AND rel<?1||'0'");
    if (u.ok()) {
      sqlite3_bind_text(u.st, 1, old_rel.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(u.st, 2, rel.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(u.st);
    }
  }
  if (tx) Commit();
  return moved;
}

bool Store::Put(const ItemRecord& r) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Inside a transaction the data version moves only at its commit.
  pins_.clear();
  // A record of another file at this path is that file's until it is
  // looked up where it went (a folder renamed by another program, and a new
  // file made at the old name before anyone looked at the moved one): it is
  // set aside, not overwritten.
  if (r.file_id != 0) {
    int64_t there_id = 0, there_born = 0;
    bool there = false;
    {
      Stmt q(stmts_, db_, "SELECT file_id, born FROM items WHERE rel=?");
      if (q.ok()) {
        sqlite3_bind_text(q.st, 1, r.rel.c_str(), -1, SQLITE_TRANSIENT);
        if ((there = sqlite3_step(q.st) == SQLITE_ROW)) {
          there_id = sqlite3_column_int64(q.st, 0);
          there_born = sqlite3_column_int64(q.st, 1);
        }
      }
    }
    if (there && there_id != r.file_id) SetAside(r.rel, there_id, there_born);
  }
  std::string sql = std::string("INSERT OR REPLACE INTO items(") + kItemCols + ") VALUES(?,?,?,?,?,?,?,?,?,?,?)";
  Stmt q(stmts_, db_, sql);
  if (!q.ok()) return false;
  sqlite3_bind_text(q.st, 1, r.rel.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(q.st, 2, r.file_id);
  sqlite3_bind_int(q.st, 3, r.is_dir ? 1 : 0);
  sqlite3_bind_blob(q.st, 4, r.identity.data(), static_cast<int>(r.identity.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(q.st, 5, static_cast<int>(r.pin));
  sqlite3_bind_int(q.st, 6, r.in_sync ? 1 : 0);
  sqlite3_bind_int64(q.st, 7, r.size);
  sqlite3_bind_int64(q.st, 8, r.mtime_ns);
  sqlite3_bind_int(q.st, 9, r.no_population ? 1 : 0);
  sqlite3_bind_int64(q.st, 10, r.born);
  sqlite3_bind_int(q.st, 11, r.written ? 1 : 0);
  return sqlite3_step(q.st) == SQLITE_DONE;
}

namespace {
// Set-aside records are keyed by their file, below a first character no
// name of the root can hold: no path's range of keys reaches them.
constexpr char kAsideMark = '\x01';
bool IsAside(const std::string& rel) { return !rel.empty() && rel[0] == kAsideMark; }
constexpr int kAsideKept = 1024;
}  // namespace

void Store::SetAside(const std::string& rel, int64_t file_id, int64_t born) {
  // Only a record that knows its file's birth can tell that file from a
  // later one on the same inode; any other goes, as before.
  if (born == 0 || IsAside(rel)) {
    Remove(rel);
    return;
  }
  const std::string key = std::string(1, kAsideMark) + std::to_string(file_id) + ":" + std::to_string(born);
  Stmt q(stmts_, db_, "UPDATE OR REPLACE items SET rel=?2 WHERE rel=?1");
  if (!q.ok()) return;
  sqlite3_bind_text(q.st, 1, rel.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(q.st, 2, key.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(q.st) != SQLITE_DONE) return;
  // Most set-aside records name files that are gone (deleted, or put in a
  // trash outside the root); one that is not is wanted until its file is
  // looked at, soon after. The last ones written are kept, the rest go.
  Stmt trim(stmts_, db_,
            "DELETE FROM items WHERE rowid IN (SELECT rowid FROM items WHERE rel>=char(1) AND rel<char(2)"
            " ORDER BY rowid DESC LIMIT -1 OFFSET " + std::to_string(kAsideKept) + ")");
  if (trim.ok()) sqlite3_step(trim.st);
}

bool Store::Remove(const std::string& rel) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  pins_.clear();
  Stmt q(stmts_, db_, "DELETE FROM items WHERE rel=?");
  if (!q.ok()) return false;
  sqlite3_bind_text(q.st, 1, rel.c_str(), -1, SQLITE_TRANSIENT);
  return sqlite3_step(q.st) == SQLITE_DONE;
}

std::vector<ItemRecord> Store::Under(const std::string& rel_dir) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  std::vector<ItemRecord> out;
  // The records below a folder are the keys from "<folder>/" up to, not
  // including, "<folder>0" ('0' follows '/'): a range of the key's index,
  // not a pass over every record.
  std::string sql = std::string("SELECT ") + kItemCols + " FROM items" +
                    (rel_dir.empty() ? " WHERE substr(rel,1,1)<>char(1)" : " WHERE rel>=?1||'/' AND rel<?1||'0'");
  Stmt q(stmts_, db_, sql);
  if (!q.ok()) return out;
  if (!rel_dir.empty()) sqlite3_bind_text(q.st, 1, rel_dir.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(q.st) == SQLITE_ROW) out.push_back(ReadItem(q.st));
  return out;
}

std::vector<Store::PinEntry> Store::PinsUnder(const std::string& rel_dir) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  std::vector<PinEntry> out;
  Stmt q(stmts_, db_,
         rel_dir.empty() ? "SELECT rel, is_dir, pin FROM items WHERE substr(rel,1,1)<>char(1)"
                         : "SELECT rel, is_dir, pin FROM items WHERE rel>=?1||'/' AND rel<?1||'0'");
  if (!q.ok()) return out;
  if (!rel_dir.empty()) sqlite3_bind_text(q.st, 1, rel_dir.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(q.st) == SQLITE_ROW)
    out.push_back(
        {Text(q.st, 0), sqlite3_column_int(q.st, 1) != 0, static_cast<uint32_t>(sqlite3_column_int(q.st, 2))});
  return out;
}

// ---- The roots of the machine -------------------------------------------------

namespace {

struct RootList {
  std::mutex mu;
  fs::path machine;
  int64_t dir_mtime = -1;
  ino_t dir_ino = 0;
  std::map<std::string, std::shared_ptr<Root>> by_host;  // host path -> root
  changecount::Stamp seen;  // the count of root changes when the folder was last looked at
};
RootList& Roots() {
  static RootList* r = new RootList();
  return *r;
}

fs::path RootsDir() { return MachineRoot() / "cloudfiles" / "roots"; }

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The roots folder's status (false: there is none), for the machine root
// the list is of: another machine root empties the list first. It runs at
// every file open, so it builds no filesystem::path.
bool StatRootsFolder(RootList& l, struct stat* st) {
  const std::string& machine = MachineRoot().native();
  if (l.machine.native() != machine) {
    l.machine = machine;
    l.by_host.clear();
    l.dir_mtime = -1;
  }
  std::string dir = machine;
  if (dir.empty() || dir.back() != '/') dir += '/';
  dir += "cloudfiles/roots";
  return ::stat(dir.c_str(), st) == 0;
}

// Whether the list is current without a look at the folder: no process has
// registered or dropped a root since this one last looked.
bool RootsUnchanged(RootList& l, changecount::Stamp* now) {
  bool counted = changecount::Read(changecount::kSyncRoots, now);
  return counted && l.seen.page != 0 && *now == l.seen;
}

// Rescans the markers when the folder changed; under the list's lock.
void Refresh(RootList& l) {
  changecount::Stamp now;
  if (RootsUnchanged(l, &now)) return;
  l.seen = now;  // taken before the look: a change made meanwhile counts as not seen
  struct stat st;
  if (!StatRootsFolder(l, &st)) {
    l.by_host.clear();
    l.dir_mtime = -1;
    return;
  }
  int64_t m = MtimeNs(st);
  if (m == l.dir_mtime && st.st_ino == l.dir_ino) return;
  l.dir_mtime = m;
  l.dir_ino = st.st_ino;
  fs::path dir = RootsDir();
  std::map<std::string, std::shared_ptr<Root>> next;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    std::string host = Slurp(e.path());
    if (host.empty()) continue;
    auto old = l.by_host.find(host);
    if (old != l.by_host.end() && old->second->marker == e.path()) {
      next[host] = old->second;
      continue;
    }
    fs::path db = MachineRoot() / "cloudfiles" / "stores" / (e.path().filename().string() + ".db");
    auto store = Store::Open(db, false);
    if (!store) continue;
    auto r = std::make_shared<Root>();
    if (!store->ReadRoot(&r->record)) continue;
    r->host = host;
    r->store = store;
    r->marker = e.path();
    r->landing = db.parent_path() / (e.path().filename().string() + ".landing");
    next[host] = r;
  }
  l.by_host.swap(next);
}

}  // namespace

std::shared_ptr<Root> RootOf(const fs::path& host) {
  RootList& l = Roots();
  std::shared_ptr<Root> best;
  {
    std::lock_guard<std::mutex> lock(l.mu);
    Refresh(l);
    if (l.by_host.empty()) return nullptr;
    const std::string& h = host.native();
    // The longest root that is the path or one of its folders.
    for (auto& [rp, r] : l.by_host) {
      if (h.size() < rp.size() || h.compare(0, rp.size(), rp) != 0) continue;
      if (h.size() > rp.size() && h[rp.size()] != '/') continue;
      if (!best || rp.size() > best->host.native().size()) best = r;
    }
  }
  // Before this process looks at any of its files (other threads wait).
  if (best) std::call_once(best->landings_settled, [&] { SettleLandings(*best); });
  return best;
}

std::shared_ptr<Root> RootAt(const fs::path& host) {
  auto r = RootOf(host);
  return r && r->host == host ? r : nullptr;
}

void ForgetRoots() {
  RootList& l = Roots();
  std::lock_guard<std::mutex> lock(l.mu);
  l.by_host.clear();
  l.dir_mtime = -1;
  l.seen = {};
}

bool InRoot(const fs::path& host) { return RootOf(host) != nullptr; }

std::string RelOf(const Root& r, const fs::path& host) {
  const std::string& h = host.native();
  const std::string& rp = r.host.native();
  if (h.size() <= rp.size()) return std::string();
  return h.substr(rp.size() + 1);
}

void WindowsFormOf(const Root& r, const std::string& rel, std::u16string* volume, std::u16string* rest) {
  std::u16string full = r.record.win_path;
  if (!rel.empty()) {
    std::u16string w = Utf8To16(rel);
    for (auto& c : w)
      if (c == u'/') c = u'\\';
    full += u'\\';
    full += w;
  }
  if (full.size() >= 2 && full[1] == u':') {
    *volume = full.substr(0, 2);
    *rest = full.substr(2);
  } else {
    volume->clear();
    *rest = full;
  }
}

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace plat::cfdetail
