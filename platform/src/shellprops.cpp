// Apartments per thread and the item property store (plat/shellprops.h).
#include "plat/shellprops.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cloudfiles_internal.h"
#include "plat/cloudfiles.h"
#include "plat/file.h"
#include "plat/machine.h"
#include "plat/utf.h"
#include "plat/wcase.h"
#include "plat/wal_checkpoints.h"

namespace plat::com {

namespace {
struct Apartment {
  int model = -1;
  int count = 0;
};
thread_local Apartment t_apartment;
}  // namespace

HResult CoInitializeEx(uint32_t model) {
  int m = model == kMultiThreaded ? 0 : 2;
  Apartment& a = t_apartment;
  if (a.model >= 0 && a.model != m) return kChangedMode;
  ++a.count;
  if (a.model == m) return kSFalse;
  a.model = m;
  return kOk;
}

void CoUninitialize() {
  Apartment& a = t_apartment;
  if (a.count > 0 && --a.count == 0) a.model = -1;
}

}  // namespace plat::com

namespace plat::shellprop {

namespace {

constexpr com::HResult kHrNotFound = static_cast<com::HResult>(0x80070002);
constexpr com::HResult kHrAccessDenied = static_cast<com::HResult>(0x80070005);
constexpr com::HResult kHrFail = static_cast<com::HResult>(0x80004005);

// Which file an item is: a property belongs to the file it was written for,
// not to its path (a file put in the place of another reads its own).
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t born_ns = 0;  // inode numbers are used again: the birth time tells the files apart
  bool operator==(const FileId&) const = default;
};

// The identity of the item open as `f`.
bool FileIdOf(const File& f, FileId* id) {
  struct stat st;
  if (!f || ::fstat(f.fd(), &st) != 0) return false;
  id->dev = static_cast<uint64_t>(st.st_dev);
  id->ino = static_cast<uint64_t>(st.st_ino);
  id->born_ns = cfdetail::BornNs(f.fd(), {});
  return true;
}

// The item's identity; false when it cannot be opened.
bool FileIdOf(std::u16string_view path, FileId* id) {
  return FileIdOf(File::Open(path, 0, fshare::kAll, fdisp::kOpenExisting, fflag::kBackupSemantics), id);
}

// A volatile value of this process and the file it was written for: it
// holds for that file only, and only until the layer takes its data away
// (the same file dehydrated reads its own state again).
struct KeptValue {
  Value value;
  FileId file;
};
std::mutex g_mu;
// By folded path.
std::map<std::u16string, KeptValue> g_volatile;
// Its size, set under g_mu after each change and read without it: with no
// volatile value kept (the common case), a read of the availability takes
// no lock that every thread of the process shares.
std::atomic<size_t> g_volatileCount{0};
void CountVolatile() { g_volatileCount.store(g_volatile.size(), std::memory_order_release); }

bool Exists(std::u16string_view path) { return GetFileAttributes(path) != kInvalidFileAttributes; }

// The derived offline-availability state of the item open as `f`; whether
// it is a folder as `folder` says, or (nullptr) as the handle tells, in the
// one look at it that also gives its size.
Value DerivedAvailabilityOf(const File& f, std::u16string_view path, const bool* folder) {
  uint8_t buf[sizeof(cf::PlaceholderStandardInfo)] = {};
  uint32_t got = 0;
  cf::HResult hr = cf::GetPlaceholderInfoOf(f, cf::kPlaceholderInfoStandard, buf, sizeof buf, &got, false);
  if (hr != cf::kOk && hr != cf::kHrMoreData) return {};
  auto* info = reinterpret_cast<const cf::PlaceholderStandardInfo*>(buf);
  if (info->pin_state == cf::pin::kExcluded) return {kVtUi4, 4};
  struct stat st;
  bool statted = false;
  if (!folder) statted = ::fstat(f.fd(), &st) == 0;
  // A handle that cannot be looked at counts as a folder's, as its
  // attributes would then read (every bit set).
  if (folder ? *folder : !statted || S_ISDIR(st.st_mode)) {
    FindData d;
    FindHandle h = FindHandle::First(std::u16string(path) + u"\\*", &d);
    bool empty = true;
    for (bool more = h.valid(); more; more = h.Next(&d))
      if (!IsDotEntry(d.file_name)) {
        empty = false;
        break;
      }
    if (empty) return {kVtUi4, 5};
    return {kVtUi4, info->pin_state == cf::pin::kPinned ? 3u : 2u};
  }
  const int64_t size = folder ? f.Size() : S_ISREG(st.st_mode) ? st.st_size : 0;
  if (info->pin_state == cf::pin::kPinned && info->on_disk_data_size >= size) return {kVtUi4, 3};
  if (info->on_disk_data_size == 0 && size > 0) return {kVtUi4, 0};
  if (info->on_disk_data_size < size) return {kVtUi4, 1};
  return {kVtUi4, 2};
}

Value DerivedAvailability(std::u16string_view path, uint32_t attributes) {
  File f = File::Open(path, 0, fshare::kAll, fdisp::kOpenExisting, fflag::kBackupSemantics);
  if (!f) return {};
  const bool folder = (attributes & fattr::kDirectory) != 0;
  return DerivedAvailabilityOf(f, path, &folder);
}

// A volatile value of this process for the item (open as `f` when given),
// when it was written for this very file; one written for another file of
// the name is dropped.
bool VolatileValue(std::u16string_view path, Value* out, const File* f = nullptr) {
  if (g_volatileCount.load(std::memory_order_acquire) == 0) return false;
  const std::u16string key = ToLower(path);
  std::optional<KeptValue> kept;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_volatile.find(key);
    if (it == g_volatile.end()) return false;
    kept = it->second;
  }
  // Only a path with a value of its own costs the look at its file.
  FileId now;
  if (f ? FileIdOf(*f, &now) : FileIdOf(path, &now)) {
    if (kept->file == now) {
      *out = kept->value;
      return true;
    }
  }
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_volatile.find(key);
  if (it != g_volatile.end() && it->second.file == kept->file) g_volatile.erase(it);  // another file's
  CountVolatile();
  return false;
}

// Each thread keeps its connection to the machine root's store open (one
// open and schema check per thread, not per call); it is opened again when
// the machine root changes and closed when the thread ends.
struct ThreadConnection {
  std::string machine;  // the machine root it is of
  sqlite3* db = nullptr;
  bool states = false;  // the custom-states table is known to exist
  sqlite3_stmt* select = nullptr;  // the property read, prepared once
  sqlite3_stmt* statesSize = nullptr;  // the custom states' size, prepared once
  sqlite3_stmt* upsert = nullptr;  // the property writes, prepared once
  sqlite3_stmt* remove = nullptr;
  sqlite3_stmt* under = nullptr;  // the items below a folder with a value, prepared once
  void Close() {
    if (under) sqlite3_finalize(under);
    under = nullptr;
    if (select) sqlite3_finalize(select);
    select = nullptr;
    if (upsert) sqlite3_finalize(upsert);
    upsert = nullptr;
    if (remove) sqlite3_finalize(remove);
    remove = nullptr;
    if (statesSize) sqlite3_finalize(statesSize);
    statesSize = nullptr;
    if (db) sqlite3_close(db);
    db = nullptr;
    states = false;
  }
  ~ThreadConnection() { Close(); }
};
thread_local ThreadConnection t_connection;

// A borrowed view of the calling thread's connection.
struct Db {
  sqlite3* db = nullptr;
};

bool OpenDb(Db* d) {
  // This runs for every property read and write: the open connection is
  // told current by the machine root's text, with nothing built.
  const std::string& machine = MachineRoot().native();
  ThreadConnection& c = t_connection;
  if (c.db && c.machine != machine) c.Close();
  if (!c.db) {
    // The store's name by text (the root is absolute), as RunDirText makes its.
    std::string file = machine;
    if (file.empty() || file.back() != '/') file += '/';
    file += "shellprops.db";
    if (sqlite3_open_v2(file.c_str(), &c.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      c.Close();
      return false;
    }
    sqlite3_busy_timeout(c.db, 10000);
    // A write-ahead log synced at its checkpoints, as the registry and the
    // placeholder store keep theirs: the sync engine writes a property or
    // two for every file it books, and a rollback journal made each of those
    // writes wait for two syncs of the disk. The mode stays with the file;
    // a process that cannot switch it now (another one holds the store)
    // works on in the mode the file has.
    sqlite3_exec(c.db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(c.db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    walcheck::Attach(c.db, file);  // its checkpoints on the layer's checkpoint thread
    // Each row names the file it was written for (dev, ino, born); a store
    // of an earlier version gains the columns, its rows holding for any file.
    if (sqlite3_exec(c.db,
                     "CREATE TABLE IF NOT EXISTS props(path TEXT NOT NULL, pid INTEGER NOT NULL, vt INTEGER, "
                     "ul INTEGER, dev INTEGER, ino INTEGER, born INTEGER, PRIMARY KEY(path, pid))",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      c.Close();
      return false;
    }
    for (const char* column : {"dev", "ino", "born"}) {
      const std::string add = std::string("ALTER TABLE props ADD COLUMN ") + column + " INTEGER";
      sqlite3_exec(c.db, add.c_str(), nullptr, nullptr, nullptr);  // fails when it is there
    }
    c.machine = machine;
  }
  d->db = c.db;
  return true;
}

// The read of an item's value, prepared once per thread's connection.
sqlite3_stmt* SelectStatement(const Db& d) {
  sqlite3_stmt*& st = t_connection.select;
  if (!st && sqlite3_prepare_v3(d.db, "SELECT vt, ul, dev, ino, born FROM props WHERE path=? AND pid=?", -1,
                                SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
    st = nullptr;
  return st;
}

// This process's stores of values (not removals), by property id folded
// into a few counters; each moves on once its store has ended, so a read of
// the items with a value made before the store sees the store or a count
// that has moved since.
std::atomic<uint64_t> g_stores[16];
std::atomic<uint64_t>& StoresOf(uint32_t pid) { return g_stores[pid & 15]; }

// The long-path prefix names the same item.
std::string Key(std::u16string_view path) {
  if (path.size() > 4 && path.substr(0, 4) == u"\\\\?\\") path.remove_prefix(4);
  // A path of ASCII alone (the common one) is folded and encoded in one pass.
  std::string key(path.size(), '\0');
  for (size_t i = 0; i < path.size(); ++i) {
    const char16_t c = path[i];
    if (c >= 0x80) return Utf16To8(ToLower(path));
    key[i] = static_cast<char>(c >= u'A' && c <= u'Z' ? c + 32 : c);
  }
  return key;
}

}  // namespace

com::HResult GetItemProperty(std::u16string_view path, uint32_t pid, uint32_t flags, Value* out) {
  if (!out) return static_cast<com::HResult>(0x80070057);
  *out = {};
  uint32_t attributes = GetFileAttributes(path);
  if (attributes == kInvalidFileAttributes) return kHrNotFound;
  if (pid == kOfflineAvailability) {
    if (!VolatileValue(path, out)) *out = DerivedAvailability(path, attributes);
    return com::kOk;
  }
  Db d;
  if (!OpenDb(&d)) return kHrFail;
  sqlite3_stmt* st = SelectStatement(d);
  if (!st) return kHrFail;
  std::string key = Key(path);
  sqlite3_bind_text(st, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, pid);
  if (sqlite3_step(st) == SQLITE_ROW) {
    // A value written for another file of that name (deleted, or moved
    // away since) is not this file's.
    bool mine = sqlite3_column_type(st, 2) == SQLITE_NULL;
    FileId now;
    if (!mine && FileIdOf(path, &now)) {
      const FileId written{static_cast<uint64_t>(sqlite3_column_int64(st, 2)),
                           static_cast<uint64_t>(sqlite3_column_int64(st, 3)), sqlite3_column_int64(st, 4)};
      mine = written == now;
    }
    if (mine) {
      out->vt = static_cast<uint16_t>(sqlite3_column_int(st, 0));
      out->ul = static_cast<uint32_t>(sqlite3_column_int64(st, 1));
    }
  }
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return com::kOk;
}

com::HResult GetItemProperty(const File& f, std::u16string_view path, uint32_t pid, uint32_t flags, Value* out) {
  if (!out) return static_cast<com::HResult>(0x80070057);
  if (pid != kOfflineAvailability || !f) return GetItemProperty(path, pid, flags, out);
  *out = {};
  if (!VolatileValue(path, out, &f)) *out = DerivedAvailabilityOf(f, path, nullptr);
  return com::kOk;
}

com::HResult SetItemProperty(std::u16string_view path, uint32_t pid, uint32_t flags, const Value& value) {
  if (!(flags & kStoreReadWrite)) return kHrAccessDenied;
  // A value is stored with the identity of its file, whose read tells that
  // the item is there: the path is looked up for the test of its existence
  // only when there is no identity to read or it could not be read.
  FileId file;
  const bool identified = value.vt != kVtEmpty && FileIdOf(path, &file);
  if (!identified && !Exists(path)) return kHrNotFound;
  if (pid == kOfflineAvailability) {
    if (!(flags & kStoreVolatileOnly)) return kHrAccessDenied;
    KeptValue kept;
    kept.value = value;
    kept.file = file;
    const bool known = identified;
    std::lock_guard<std::mutex> lock(g_mu);
    if (!known)
      g_volatile.erase(ToLower(path));
    else
      g_volatile[ToLower(path)] = kept;
    CountVolatile();
    return com::kOk;
  }
  Db d;
  if (!OpenDb(&d)) return kHrFail;
  std::string key = Key(path);
  // A removal of a value the store does not hold is a read: as a delete it
  // took the store's write lock and committed nothing (a booking's clear of
  // the failure mark, where there is none, does this for every item).
  if (value.vt == kVtEmpty) {
    sqlite3_stmt* held = SelectStatement(d);
    if (!held) return kHrFail;
    sqlite3_bind_text(held, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(held, 2, pid);
    const int found = sqlite3_step(held);
    sqlite3_reset(held);
    sqlite3_clear_bindings(held);
    if (found == SQLITE_DONE) return com::kOk;
  }
  const char* sql = value.vt == kVtEmpty
                        ? "DELETE FROM props WHERE path=? AND pid=?"
                        : "INSERT OR REPLACE INTO props(path, pid, vt, ul, dev, ino, born) VALUES(?, ?, ?, ?, ?, ?, ?)";
  sqlite3_stmt*& st = value.vt == kVtEmpty ? t_connection.remove : t_connection.upsert;
  if (!st && sqlite3_prepare_v3(d.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    st = nullptr;
    return kHrFail;
  }
  sqlite3_bind_text(st, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, pid);
  if (value.vt != kVtEmpty) {
    sqlite3_bind_int(st, 3, value.vt);
    sqlite3_bind_int64(st, 4, value.ul);
    if (identified) {
      sqlite3_bind_int64(st, 5, static_cast<int64_t>(file.dev));
      sqlite3_bind_int64(st, 6, static_cast<int64_t>(file.ino));
      sqlite3_bind_int64(st, 7, file.born_ns);
    }
  }
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (value.vt != kVtEmpty) StoresOf(pid).fetch_add(1);
  return rc == SQLITE_DONE ? com::kOk : kHrFail;
}

StoredValuesUnder StoredValuesUnder::Read(std::u16string_view folder, uint32_t pid) {
  StoredValuesUnder r;
  r.pid_ = pid;
  r.stores_ = StoresOf(pid).load();
  r.prefix_ = Key(folder);
  while (!r.prefix_.empty() && r.prefix_.back() == '\\') r.prefix_.pop_back();
  if (r.prefix_.empty()) return r;
  r.prefix_ += '\\';
  Db d;
  if (!OpenDb(&d)) return r;
  sqlite3_stmt*& st = t_connection.under;
  if (!st && sqlite3_prepare_v3(d.db, "SELECT path FROM props WHERE path>=?1 AND path<?2 AND pid=?3", -1,
                                SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    st = nullptr;
    return r;
  }
  // Every key that begins with the prefix: up to the prefix's last unit
  // (the separator) moved on by one.
  std::string past = r.prefix_;
  past.back() = static_cast<char>('\\' + 1);
  sqlite3_bind_text(st, 1, r.prefix_.c_str(), static_cast<int>(r.prefix_.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, past.c_str(), static_cast<int>(past.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 3, pid);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    if (t) r.keys_.emplace_back(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  }
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE) {
    r.keys_.clear();
    return r;
  }
  std::sort(r.keys_.begin(), r.keys_.end());
  r.read_ = true;
  return r;
}

bool StoredValuesUnder::MayHaveValue(std::u16string_view path) const {
  if (!read_ || StoresOf(pid_).load() != stores_) return true;
  const std::string key = Key(path);
  if (key.size() <= prefix_.size() || key.compare(0, prefix_.size(), prefix_) != 0) return true;
  return std::binary_search(keys_.begin(), keys_.end(), key);
}

}  // namespace plat::shellprop

namespace plat::cfdetail {
void ForgetVolatileAvailability(uint64_t dev, uint64_t ino) {
  if (shellprop::g_volatileCount.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> lock(shellprop::g_mu);
  std::erase_if(shellprop::g_volatile,
                [&](const auto& e) { return e.second.file.dev == dev && e.second.file.ino == ino; });
  shellprop::CountVolatile();
}
}  // namespace plat::cfdetail

// ---- custom states of sync-root items ---------------------------------------------

namespace plat::storage {

struct SetOperation::State {
  std::mutex mu;
  std::condition_variable done;
  bool completed = false;
  com::HResult result = kPending;
};

bool SetOperation::Wait(uint32_t ms) {
  if (!state_) return true;
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->done.wait_for(lock, std::chrono::milliseconds(ms), [&] { return state_->completed; });
}

com::HResult SetOperation::Result() {
  if (!state_) return shellprop::kHrFail;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->result;
}

namespace {

using shellprop::Db;
using shellprop::Key;
using shellprop::OpenDb;

bool OpenStatesDb(Db* d) {
  if (!OpenDb(d)) return false;
  if (shellprop::t_connection.states) return true;
  shellprop::t_connection.states =
      sqlite3_exec(d->db,
                   "CREATE TABLE IF NOT EXISTS states(path TEXT NOT NULL, idx INTEGER NOT NULL, "
                   "id INTEGER, value TEXT, icon TEXT, PRIMARY KEY(path, idx))",
                   nullptr, nullptr, nullptr) == SQLITE_OK;
  return shellprop::t_connection.states;
}

void BindText16(sqlite3_stmt* st, int at, std::u16string_view text) {
  std::string u8 = Utf16To8(text);
  sqlite3_bind_text(st, at, u8.c_str(), static_cast<int>(u8.size()), SQLITE_TRANSIENT);
}

std::u16string ColumnText16(sqlite3_stmt* st, int at) {
  const unsigned char* t = sqlite3_column_text(st, at);
  return t ? Utf8To16(reinterpret_cast<const char*>(t)) : std::u16string();
}

com::HResult Apply(const std::u16string& item, const std::vector<ItemProperty>& properties) {
  uint32_t a = GetFileAttributes(item);
  if (a == kInvalidFileAttributes) return shellprop::kHrNotFound;
  if (a & fattr::kReadOnly) return shellprop::kHrAccessDenied;
  Db d;
  if (!OpenStatesDb(&d)) return shellprop::kHrFail;
  std::string key = Key(item);
  sqlite3_exec(d.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  bool ok = true;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(d.db, "DELETE FROM states WHERE path=?", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
  } else {
    ok = false;
  }
  for (size_t i = 0; ok && i < properties.size(); ++i) {
    st = nullptr;
    if (sqlite3_prepare_v2(d.db, "INSERT INTO states(path, idx, id, value, icon) VALUES(?, ?, ?, ?, ?)", -1, &st,
                           nullptr) != SQLITE_OK) {
      ok = false;
      break;
    }
    sqlite3_bind_text(st, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, static_cast<int64_t>(i));
    sqlite3_bind_int64(st, 3, properties[i].id);
    BindText16(st, 4, properties[i].value);
    BindText16(st, 5, properties[i].icon_resource);
    ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
  }
  sqlite3_exec(d.db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
  return ok ? com::kOk : shellprop::kHrFail;
}

// The one thread that applies sets, in the order they were made.
struct Applier {
  struct Job {
    std::u16string item;
    std::vector<ItemProperty> properties;
    std::shared_ptr<SetOperation::State> state;
  };
  std::mutex mu;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool running = false;

  void Add(Job job) {
    std::lock_guard<std::mutex> lock(mu);
    jobs.push_back(std::move(job));
    if (!running) {
      running = true;
      std::thread([this] { Run(); }).detach();
    }
    wake.notify_one();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      // The thread ends when it has nothing to do.
      if (jobs.empty()) {
        running = false;
        return;
      }
      Job job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      com::HResult hr = Apply(job.item, job.properties);
      {
        std::lock_guard<std::mutex> done(job.state->mu);
        job.state->completed = true;
        job.state->result = hr;
      }
      job.state->done.notify_all();
      lock.lock();
    }
  }
};

Applier& TheApplier() {
  static Applier* a = new Applier();
  return *a;
}

}  // namespace

std::optional<std::u16string> GetFolderFromPath(std::u16string_view path) {
  uint32_t a = GetFileAttributes(path);
  if (a == kInvalidFileAttributes || !(a & fattr::kDirectory)) return std::nullopt;
  return std::u16string(path);
}

std::optional<std::u16string> TryGetItem(std::u16string_view folder, std::u16string_view name) {
  if (name.empty() || name.find_first_of(u"\\/") != std::u16string_view::npos) return std::nullopt;
  std::u16string item(folder);
  if (item.empty() || item.back() != u'\\') item += u'\\';
  item += name;
  if (GetFileAttributes(item) == kInvalidFileAttributes) return std::nullopt;
  return item;
}

SetOperation SetItemPropertiesAsync(std::u16string_view item, std::vector<ItemProperty> properties) {
  auto state = std::make_shared<SetOperation::State>();
  TheApplier().Add({std::u16string(item), std::move(properties), state});
  return SetOperation(state);
}

com::HResult GetItemProperties(std::u16string_view item, std::vector<ItemProperty>* out) {
  if (!out) return static_cast<com::HResult>(0x80070057);
  out->clear();
  if (GetFileAttributes(item) == kInvalidFileAttributes) return shellprop::kHrNotFound;
  Db d;
  if (!OpenStatesDb(&d)) return shellprop::kHrFail;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(d.db, "SELECT id, value, icon FROM states WHERE path=? ORDER BY idx", -1, &st, nullptr) !=
      SQLITE_OK)
    return shellprop::kHrFail;
  std::string key = Key(item);
  sqlite3_bind_text(st, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW)
    out->push_back({static_cast<int32_t>(sqlite3_column_int64(st, 0)), ColumnText16(st, 1), ColumnText16(st, 2)});
  sqlite3_finalize(st);
  return com::kOk;
}

int64_t ItemPropertiesSize(std::u16string_view item) {
  if (item.empty()) return 0;
  Db d;
  if (!OpenStatesDb(&d)) return 0;
  sqlite3_stmt*& st = shellprop::t_connection.statesSize;
  if (!st && sqlite3_prepare_v3(d.db,
                                "SELECT COALESCE(SUM(4 + 2 * (length(value) + 1) + 2 * (length(icon) + 1)), 0) "
                                "FROM states WHERE path=?",
                                -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    st = nullptr;
    return 0;
  }
  std::string key = Key(item);
  sqlite3_bind_text(st, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  int64_t size = 0;
  if (sqlite3_step(st) == SQLITE_ROW) size = sqlite3_column_int64(st, 0);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return size;
}

}  // namespace plat::storage
