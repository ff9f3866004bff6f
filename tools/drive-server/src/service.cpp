/*
 * Serves the calls of a drive HTTP server from an SQLite database and a folder of content files.
 * PlanBody matches a route and decides where the body goes; Dispatch sends control calls to
 * HandleControl and the rest through RunFilters to Serve. Serve runs a writing handler in a
 * transaction on the shared writer, a reading one in a snapshot on the thread's own reader, then
 * records the call and runs the change hooks. The thread-local t_current tells db() which
 * connection to use. Open comes first, and routes, filters and hooks are registered before
 * serving, since they are read without a lock.
 */
#include "service.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace drivesrv {

namespace fs = std::filesystem;

namespace {

// Open runs this whole script at each start, so every statement must bear being repeated on a
// filled database. Items form a tree through parent_key; a drive's root has NULL there. SQLite
// treats NULLs as distinct in a unique index, so items_name lets many nameless roots coexist while
// it refuses two siblings whose names differ just in ASCII case. The contents of files are not in
// the tables: they lie on disk under the item's key.
const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS accounts(
  id INTEGER PRIMARY KEY, user_id TEXT UNIQUE NOT NULL, user_idx INTEGER, domain_id INTEGER,
  tenant_id TEXT, email TEXT, nickname TEXT, vkx_ses TEXT UNIQUE, olbrix_ses TEXT,
  location_code TEXT, resource_location INTEGER, quota INTEGER, file_max_size INTEGER,
  restrict_ip TEXT DEFAULT '', restrict_form TEXT DEFAULT 'description');
CREATE TABLE IF NOT EXISTS drives(
  id INTEGER PRIMARY KEY, kind TEXT NOT NULL, name TEXT, owner_account INTEGER, location INTEGER,
  root_key TEXT, collabo_id TEXT, group_id TEXT, domain_id INTEGER, type TEXT, storage TEXT,
  hidden INTEGER DEFAULT 0, created_ms INTEGER, use_link INTEGER DEFAULT 1, link_office INTEGER DEFAULT 1,
  link_public INTEGER DEFAULT 1, link_password INTEGER DEFAULT 1, link_security INTEGER DEFAULT 0,
  max_link_days INTEGER DEFAULT 30);
CREATE TABLE IF NOT EXISTS drive_members(
  drive_id INTEGER, account_id INTEGER, role TEXT, ownership TEXT, PRIMARY KEY(drive_id, account_id));
CREATE TABLE IF NOT EXISTS items(
  key TEXT PRIMARY KEY, no INTEGER UNIQUE, drive_id INTEGER, parent_key TEXT, name TEXT, type TEXT,
  size INTEGER DEFAULT 0, created_ms INTEGER, updated_ms INTEGER, accessed_ms INTEGER, update_user TEXT,
  is_uploaded INTEGER DEFAULT 1, lock_user TEXT DEFAULT '', lock_date INTEGER DEFAULT 0,
  virus TEXT DEFAULT '', copyright TEXT DEFAULT 'N', sha256 TEXT DEFAULT '', thumbnail INTEGER DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS items_name ON items(parent_key, name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS items_listing ON items(parent_key, type DESC, name COLLATE NOCASE, key);
CREATE TABLE IF NOT EXISTS shares(
  share_no INTEGER PRIMARY KEY, root_key TEXT, owner_account INTEGER, created_ms INTEGER);
CREATE INDEX IF NOT EXISTS shares_root ON shares(root_key);
CREATE TABLE IF NOT EXISTS share_members(
  share_no INTEGER, account_id INTEGER, ownership TEXT, invite_ms INTEGER, PRIMARY KEY(share_no, account_id));
CREATE TABLE IF NOT EXISTS uploads(
  id TEXT PRIMARY KEY, account_id INTEGER, drive_id INTEGER, parent_key TEXT, name TEXT, size INTEGER,
  modified TEXT, overwrite INTEGER, addon_key TEXT, file_key TEXT, created_ms INTEGER, done INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS parallel(
  pkey TEXT PRIMARY KEY, upload_id TEXT, size INTEGER, part_size INTEGER, part_count INTEGER,
  received TEXT, overwrite INTEGER, state TEXT DEFAULT 'open');
CREATE TABLE IF NOT EXISTS links(
  item_key TEXT PRIMARY KEY, link_type TEXT, period INTEGER, permission TEXT, url TEXT, created_ms INTEGER,
  share_no INTEGER);
CREATE TABLE IF NOT EXISTS activities(
  no INTEGER PRIMARY KEY AUTOINCREMENT, drive_id INTEGER, item_key TEXT, item_no INTEGER, action TEXT,
  user_id TEXT, time_ms INTEGER, path TEXT, resource_type TEXT, detail TEXT);
CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER);
-- The recycle bin: every file deleted (or replaced by a move over it), with
-- the path it last had; its bytes are kept as bin/<no>.
CREATE TABLE IF NOT EXISTS bin(
  no INTEGER PRIMARY KEY AUTOINCREMENT, item_key TEXT, drive_id INTEGER, path TEXT, size INTEGER, deleted_ms INTEGER);
-- Bytes held by each drive, kept by the triggers below whatever changes an
-- item's size or drive (a quota check is then one row, not a sum over every
-- item of the drive).
CREATE TABLE IF NOT EXISTS drive_usage(drive_id INTEGER PRIMARY KEY, used INTEGER NOT NULL DEFAULT 0);
CREATE TRIGGER IF NOT EXISTS drive_usage_insert AFTER INSERT ON items WHEN IFNULL(NEW.size,0)<>0 BEGIN
  INSERT OR IGNORE INTO drive_usage(drive_id,used) VALUES(NEW.drive_id,0);
  UPDATE drive_usage SET used=used+NEW.size WHERE drive_id=NEW.drive_id;
END;
CREATE TRIGGER IF NOT EXISTS drive_usage_delete AFTER DELETE ON items WHEN IFNULL(OLD.size,0)<>0 BEGIN
  UPDATE drive_usage SET used=used-OLD.size WHERE drive_id=OLD.drive_id;
END;
CREATE TRIGGER IF NOT EXISTS drive_usage_update AFTER UPDATE OF size, drive_id ON items
WHEN IFNULL(OLD.size,0)<>IFNULL(NEW.size,0) OR OLD.drive_id IS NOT NEW.drive_id BEGIN
  UPDATE drive_usage SET used=used-IFNULL(OLD.size,0) WHERE drive_id=OLD.drive_id;
  INSERT OR IGNORE INTO drive_usage(drive_id,used) VALUES(NEW.drive_id,0);
  UPDATE drive_usage SET used=used+IFNULL(NEW.size,0) WHERE drive_id=NEW.drive_id;
END;
-- Counted afresh when the server opens its database (a file of an older
-- server has items the triggers never saw).
DELETE FROM drive_usage;
INSERT INTO drive_usage(drive_id,used) SELECT drive_id, SUM(IFNULL(size,0)) FROM items
  WHERE drive_id IS NOT NULL GROUP BY drive_id;
)SQL";

// PlanBody and Dispatch both test this prefix. They must agree, because PlanBody leaves a control
// call without a route and Dispatch must then keep it away from the route handling.
constexpr const char* kControlPrefix = "/__control/";

// Maps each random byte onto the 62 letters and digits by remainder, so byte 0 gives 'A', 61 gives
// '9' and 62 gives 'A' again. The result satisfies IsPlainKey for lengths from 1 to 64, which
// NewKey relies on.
std::string RandomAlnum(size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(n, 'A');
  std::vector<unsigned char> bytes(n);
  RAND_bytes(bytes.data(), static_cast<int>(n));
  for (size_t i = 0; i < n; ++i) out[i] = kAlphabet[bytes[i] % 62];
  return out;
}

// Bytes of a seeded file that gives only a size: a repeating, position-
// dependent pattern, so ranged reads can be checked.
char PatternByte(int64_t i) { return static_cast<char>((i * 131 + i / 4093) & 0xFF); }

// Returns an empty string for malformed input, which a caller cannot tell from an encoded empty
// string. The buffer is one block larger than needed, so its data pointer is usable even for empty
// input.
std::string Base64Decode(const std::string& in) {
  std::string out((in.size() / 4 + 1) * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the padding as zero bytes, so they are cut off here: "QQ==" decodes to
  // 3 bytes, has two padding signs, and leaves the 1 byte "A".
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(n - pad);
  return out;
}

std::string Base64Encode(const std::string& in) {
  // The extra byte is for the terminating NUL that EVP_EncodeBlock writes behind its output. One
  // input byte needs 4 characters plus that NUL, and the resize below drops the NUL again.
  std::string out(((in.size() + 2) / 3) * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

// Resource keys name content files on disk: letters and digits only.
bool IsPlainKey(const std::string& key) {
  // The key becomes a file name in BlobPath, so a dot or a slash in it could name a file outside
  // the blobs folder. The limit of 64 also keeps it well within file name limits.
  if (key.empty() || key.size() > 64) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// Looks at every byte pair whatever it finds, so the time taken does not tell how many leading
// characters of a guess were right. Differences are gathered in d, which stays 0 only when all the
// pairs are equal. Strings of different length are refused at once.
bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, Sha256Md(), nullptr);
  return HexLower(md, len);
}

// Hashes the file in pieces of 1 MiB, so its size does not matter for memory. An empty result
// means that opening or reading failed; an empty file gives the regular hash of no bytes with
// *size 0. After a read error *size holds the bytes read up to then, so test the returned string
// first.
std::string Sha256File(const fs::path& path, uint64_t* size) {
  *size = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, Sha256Md(), nullptr);
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
    *size += static_cast<uint64_t>(n);
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  // The loop ends with n equal to 0 at the end of the file and below 0 on an error, so n still
  // tells here whether the hash covers the whole file.
  return n < 0 ? std::string() : HexLower(out, len);
}

// Puts the request body into an open file at the given offset, whether the body is held in memory
// or in a file of its own. Positions are passed explicitly and the descriptor's own file position
// is not used, so parts at different offsets can go through one descriptor. On false, some of the
// bytes may already have been written.
bool WriteBodyAt(const Request& req, int fd, int64_t offset) {
  if (!req.bodyFile) {
    size_t done = 0;
    while (done < req.body.size()) {
      // pwrite may take fewer bytes than offered, so the loop goes on from where it stopped. A
      // return of 0 counts as failure, since otherwise the loop could spin without progress.
      ssize_t n = ::pwrite(fd, req.body.data() + done, req.body.size() - done, offset + static_cast<off_t>(done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  int in = ::open(req.bodyFile->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // The kernel copies; a plain read and write where it cannot.
  uint64_t left = req.bodyFile->size;
  // copy_file_range moves both offsets forward itself. When it stops working halfway, the fallback
  // loop below therefore goes on exactly behind the bytes already copied.
  loff_t from = 0, to = offset;
  bool ok = true;
  while (ok && left > 0) {
    ssize_t n = ::copy_file_range(in, &from, fd, &to, left, 0);
    if (n > 0) {
      left -= static_cast<uint64_t>(n);
      continue;
    }
    // Reached when the kernel copy returns an error or 0. This loop finishes the rest by itself:
    // it leaves with either left at 0 or ok false, and both end the outer loop too. A body file
    // shorter than its stated size shows up as a read of 0 and makes the call fail.
    std::vector<char> buf(1 << 20);
    while (left > 0) {
      ssize_t r = ::pread(in, buf.data(), std::min<uint64_t>(buf.size(), left), from);
      if (r <= 0 || ::pwrite(fd, buf.data(), static_cast<size_t>(r), to) != r) {
        ok = false;
        break;
      }
      from += r;
      to += r;
      left -= static_cast<uint64_t>(r);
    }
  }
  ::close(in);
  return ok;
}

// Writes what must stand before a value: a comma unless it is the first in its container, then the
// member name if there is one. first_ is a stack with one flag per open object or array; it is
// empty at the top level, where no comma is due. Pass a null key for array elements and for the
// outermost value.
void JsonWriter::Next(const char* key) {
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
  if (key) {
    out_ += '"';
    out_ += key;  // our own member names: nothing to escape
    out_ += "\":";
  }
}

void JsonWriter::Quote(const std::string& text) {
  static const char* hex = "0123456789abcdef";
  out_ += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      default:
        if (c < 0x20) {
          out_ += "\\u00";
          out_ += hex[c >> 4];
          out_ += hex[c & 15];
        } else {
          out_ += static_cast<char>(c);
        }
    }
  }
  out_ += '"';
}

// Next runs before the new flag is pushed, because the comma belongs to the enclosing container.
// The closing sign goes onto closers_, so End needs no argument; first_ and closers_ must grow and
// shrink together.
JsonWriter& JsonWriter::Object(const char* key) {
  Next(key);
  out_ += '{';
  first_.push_back(true);
  closers_ += '}';
  return *this;
}

JsonWriter& JsonWriter::Array(const char* key) {
  Next(key);
  out_ += '[';
  first_.push_back(true);
  closers_ += ']';
  return *this;
}

// Closes the innermost open container. There must be one: calling End more often than Object and
// Array together would pop from an empty stack.
JsonWriter& JsonWriter::End() {
  out_ += closers_.back();
  closers_.pop_back();
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Str(const char* key, const std::string& value) {
  Next(key);
  Quote(value);
  return *this;
}

JsonWriter& JsonWriter::Int(const char* key, int64_t value) {
  Next(key);
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::UInt(const char* key, uint64_t value) {
  Next(key);
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(const char* key, bool value) {
  Next(key);
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null(const char* key) {
  Next(key);
  out_ += "null";
  return *this;
}

// Formats in UTC and drops the milliseconds: 1500 becomes "1970-01-01T00:00:01+00:00". gmtime_r is
// used because the static buffer of gmtime would be shared between threads.
std::string IsoTime(int64_t ms) {
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tmv;
  gmtime_r(&t, &tmv);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tmv);
  return buf;
}

bool ParseJson(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errs;
  // Input too deeply nested makes the reader throw: that is not JSON we take.
  try {
    return r->parse(text.data(), text.data() + text.size(), out, &errs);
  } catch (const std::exception&) {
    return false;
  }
}

// Refuses path separators, control characters, the signs Windows does not allow in file names, and
// the two dot names. Bytes from 0x80 up pass, so UTF-8 names are accepted without a check of their
// encoding, and length is not limited here.
bool ValidName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
        c == '>' || c == '|')
      return false;
  return true;
}

// Keeps just ASCII letters and digits and writes every other byte as %XX, including '-', '.' and
// '/': "a b/c" becomes "a%20b%2Fc". Text in UTF-8 is encoded byte by byte.
std::string UrlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// ---------------------------------------------------------------- service

namespace {
// The connection of the call running on this thread (null: the writer).
thread_local Db* t_current = nullptr;
// What the call running on this thread changed (null: not a writing call).
thread_local std::vector<ChangedItem>* t_changes = nullptr;

// Makes db() mean the given connection on this thread for as long as the object lives. The earlier
// value is restored, also when an exception passes through, so a nested use does not lose the
// outer one.
struct CurrentDb {
  explicit CurrentDb(Db* db) : saved(t_current) { t_current = db; }
  ~CurrentDb() { t_current = saved; }
  Db* saved;
};
}  // namespace

Service::Service(ServiceOptions options) : opt_(std::move(options)) {
  static std::atomic<uint64_t> serials{0};
  // Serials start at 1, so the initial 0 of t_readerOwner and t_endAsked matches no service.
  serial_ = ++serials;
  // Fault rules are the first stage before the handlers.
  AddFilter([this](Exchange& ex, const Route* route, std::function<void()>) {
    // anyFault_ is checked first so that calls need not take faultMu_ while no rules are set. A
    // rule that only sets a delay or another transport detail leaves skip false, and the handler
    // then still runs.
    if (!anyFault_) return FilterVerdict::Continue;
    bool skip = false;
    ApplyFault(ex.req, route ? route->name : std::string(), ex.ans, &skip);
    return skip ? FilterVerdict::Answered : FilterVerdict::Continue;
  });
}

Service::~Service() {
  std::lock_guard<std::mutex> lock(readersMu_);
  readers_.clear();
}

// Without a CurrentDb on the stack this is the writer, which is the case for control calls,
// seeding and Open. Such code has to hold db_.Lock() itself.
Db& Service::db() { return t_current ? *t_current : db_; }

namespace {
// This thread's reader, kept for the life of the service. Keyed by the
// service's serial number: a later service may live at the address of an earlier one.
thread_local uint64_t t_readerOwner = 0;
// A plain pointer; the connection belongs to readers_ of the service. It dangles once that service
// is gone, so it may be used only after t_readerOwner has been compared with the serial.
thread_local Db* t_reader = nullptr;
}  // namespace

// Opens a connection on the first reading call of a thread and finds it again through the
// thread-locals afterwards. A failed open throws before they are set, so the next call on this
// thread tries again. The mutex guards only the list: the connection itself is used by the one
// thread that opened it.
Db& Service::Reader() {
  uint64_t& owner = t_readerOwner;
  Db*& reader = t_reader;
  if (owner == serial_ && reader) return *reader;
  auto db = std::make_unique<Db>();
  std::string error;
  if (!db->Open((opt_.dataDir / "drive.db").string(), &error, true)) throw DbError(error);
  std::lock_guard<std::mutex> lock(readersMu_);
  readers_.push_back(std::move(db));
  owner = serial_;
  reader = readers_.back().get();
  return *reader;
}

// Does nothing on a thread that has no reader for this service. It ends the snapshot of the
// calling thread alone, so it has to run on the thread whose snapshot is meant.
void Service::EndReadSnapshot() {
  if (t_readerOwner == serial_ && t_reader) t_reader->EndSnapshot();
}

namespace {
thread_local uint64_t t_endAsked = 0;  // serial of the service whose snapshot end is asked for on this thread
}  // namespace

// Called after a reading call has succeeded. Ending the snapshot is handed to RunSoonOnThisThread,
// and t_endAsked keeps a thread from asking again while a request is pending; the callback clears
// it so that a later call can ask anew. When the request is refused, the snapshot ends here.
void Service::KeepOrEndSnapshot(Db& reader) {
  // A serving thread keeps it until it has been quiet a while, or until
  // something is written; another thread ends it now.
  if (t_endAsked == serial_) return;
  if (!RunSoonOnThisThread([this] {
        t_endAsked = 0;
        EndReadSnapshot();
      })) {
    reader.EndSnapshot();
    return;
  }
  t_endAsked = serial_;
}

// Prepares the data folder and the database; false comes with a text in *error. The incoming
// folder is emptied because a body file there belongs to a request of an earlier run, while blobs
// and parts keep their contents.
bool Service::Open(std::string* error) {
  std::error_code ec;
  fs::create_directories(opt_.dataDir / "blobs", ec);
  fs::create_directories(opt_.dataDir / "parts", ec);
  // Bodies being received; what a stopped server left there is dropped.
  fs::remove_all(opt_.dataDir / "incoming", ec);
  fs::create_directories(opt_.dataDir / "incoming", ec);
  if (ec) {
    *error = "cannot create " + opt_.dataDir.string() + ": " + ec.message();
    return false;
  }
  if (!db_.Open((opt_.dataDir / "drive.db").string(), error)) return false;
  db_.CountCommitsIn(&commits_);
  try {
    // The schema script writes, also on an existing database, since it recounts drive_usage. It
    // therefore runs on the writer with its lock held; db() is the writer here because no call is
    // running on this thread.
    auto lock = db_.Lock();
    db().Exec(kSchema);
  } catch (const DbError& e) {
    *error = e.what();
    return false;
  }
  return true;
}

// Every route needs its counters before it is served, as Serve dereferences them unchecked. The
// order of adding counts: PlanBody takes the first route that fits path and method, so a specific
// pattern must come before a general one that also matches. Exchanges hold indexes into routes_,
// and RunFilters holds a pointer.
void Service::Add(Route route) {
  route.counters = std::make_shared<RouteCounters>();
  routes_.push_back(std::move(route));
}

// Filters run in the order they were added, behind the fault filter that the constructor puts
// first. RunFilters resumes by index, so the list must not change while exchanges are under way.
void Service::AddFilter(RequestFilter filter) { filters_.push_back(std::move(filter)); }

void Service::OnChange(ChangeHook hook) { changeHooks_.push_back(std::move(hook)); }

void Service::AddControl(ControlHandler handler) { controls_.push_back(std::move(handler)); }

int64_t Service::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

fs::path Service::BlobPath(const std::string& key) const { return opt_.dataDir / "blobs" / key; }

// Draws until the key is not among the items. The key is not reserved by this, so the insert
// should follow in the same transaction.
std::string Service::NewKey() {
  for (;;) {
    std::string k = RandomAlnum(20);
    if (!db().One("SELECT 1 FROM items WHERE key=?", {k})) return k;
  }
}

// Starts at 100000 and counts up by one. Inside a transaction a rollback takes the step back as
// well. ResetAll leaves the counters table alone, so numbers go on after a reset and do not name a
// second item.
int64_t Service::NewResourceNo() {
  db().Run("INSERT INTO counters(name,value) VALUES('resource_no',100000) ON CONFLICT(name) DO UPDATE SET value=value+1");
  return db().One("SELECT value FROM counters WHERE name='resource_no'")->I("value");
}

// Compares pattern and path sign by sign. {name} takes everything up to the next slash and {*name}
// takes the rest, slashes included, so it has to stand last. "/drive/{key}/items" on
// "/drive/ab/items" sets key to "ab". A parameter may be empty, and it swallows its whole segment,
// so a literal directly behind it, as in "{key}.txt", cannot match. Parameters may be filled even
// when the result is false.
bool Service::MatchRoute(const Route& r, const std::string& path, std::map<std::string, std::string>* params) const {
  size_t pi = 0, ti = 0;
  const std::string& pat = r.pattern;
  while (pi < pat.size()) {
    if (pat[pi] == '{') {
      size_t close = pat.find('}', pi);
      std::string name = pat.substr(pi + 1, close - pi - 1);
      pi = close + 1;
      if (!name.empty() && name[0] == '*') {
        (*params)[name.substr(1)] = path.substr(ti);
        return pi == pat.size();
      }
      size_t end = path.find('/', ti);
      if (end == std::string::npos) end = path.size();
      (*params)[name] = path.substr(ti, end - ti);
      ti = end;
      continue;
    }
    if (ti >= path.size() || path[ti] != pat[pi]) return false;
    ++pi;
    ++ti;
  }
  return ti == path.size();
}

std::optional<DbRow> Service::AccountBySession(const Request& req) {
  std::string ses = req.Cookie("VKX_SES");
  // Stops before the query, so that a request without the cookie cannot meet an account whose
  // stored session is an empty string.
  if (ses.empty()) return std::nullopt;
  return db().One("SELECT * FROM accounts WHERE vkx_ses=?", {ses});
}

std::optional<DbRow> Service::AccountByUserId(const std::string& userId) {
  return db().One("SELECT * FROM accounts WHERE user_id=?", {userId});
}

std::optional<DbRow> Service::Item(const std::string& key) { return db().One("SELECT * FROM items WHERE key=?", {key}); }

std::optional<DbRow> Service::Drive(int64_t driveId) { return db().One("SELECT * FROM drives WHERE id=?", {driveId}); }

// NOCASE makes the lookup agree with the unique index items_name, so at most one row can match;
// SQLite folds only ASCII letters. An empty parentKey does not find drive roots, because their
// parent is NULL and NULL equals nothing in SQL.
std::optional<DbRow> Service::ChildByName(const std::string& parentKey, const std::string& name) {
  return db().One("SELECT * FROM items WHERE parent_key=? AND name=? COLLATE NOCASE", {parentKey, name});
}

// Returns the account's right on an item, or "" for none. The personal drive's owner gets "W"; a
// drive member gets the stored right, with "W" for a blank one. Without such a right the item and
// then its ancestors are searched for a share naming the account, where blank means "R". shareNo
// and shareRoot may be null. Example: folder A is shared as "R" and the item is A/B/f; the walk
// goes f, B, A and yields "R" with shareRoot false.
std::string Service::Ownership(const DbRow& account, const DbRow& item, int64_t* shareNo, bool* shareRoot) {
  if (shareNo) *shareNo = 0;
  if (shareRoot) *shareRoot = false;
  auto drive = Drive(item.I("drive_id"));
  if (!drive) return "";
  std::string result;
  int64_t acc = account.I("id");
  std::string kind = drive->S("kind");
  if (kind == "personal" && drive->I("owner_account") == acc) {
    result = "W";
  } else if (kind != "personal") {
    if (auto m = db().One("SELECT ownership FROM drive_members WHERE drive_id=? AND account_id=?", {drive->I("id"), acc}))
      result = m->S("ownership").empty() ? "W" : m->S("ownership");
  }
  // Shares: the nearest shared ancestor that names this account (or any, for the owner).
  std::string key = item.S("key");
  bool first = true;
  // The limit ends the walk should parent keys ever form a loop. Items nested deeper than 512
  // levels do not see shares above that.
  for (int depth = 0; depth < 512 && !key.empty(); ++depth) {
    for (auto& sh : db().Query("SELECT share_no, owner_account FROM shares WHERE root_key=?", {key})) {
      if (result.empty()) {
        if (auto m = db().One("SELECT ownership FROM share_members WHERE share_no=? AND account_id=?",
                             {sh.I("share_no"), acc})) {
          result = m->S("ownership").empty() ? "R" : m->S("ownership");
          if (shareNo) *shareNo = sh.I("share_no");
          if (shareRoot) *shareRoot = first;
          return result;
        }
      } else if (first) {
        // The account already has a right through the drive, so a share on the item itself is just
        // reported and does not change the result. Shares further up are not looked for in this
        // case.
        if (shareNo) *shareNo = sh.I("share_no");
        if (shareRoot) *shareRoot = true;
      }
    }
    if (!result.empty()) return result;
    auto row = db().One("SELECT parent_key FROM items WHERE key=?", {key});
    if (!row || row->Null("parent_key")) break;
    key = row->S("parent_key");
    first = false;
  }
  return result;
}

// Builds the path from the item's row and the names of its ancestors. The root adds no name: a
// file gives "/Documents/welcome.txt", a folder "/Documents/" with a closing slash, the root "/".
// Name and parent come from the row passed in, the ancestors from the database, so call it while
// those folders still exist. A missing ancestor ends the walk and leaves a shorter path.
std::string Service::ItemPath(const DbRow& item) {
  std::vector<std::string> parts;
  bool folder = item.S("type") == "folder";
  if (!item.Null("parent_key")) {
    parts.push_back(item.S("name"));
    std::string key = item.S("parent_key");
    for (int depth = 0; depth < 512; ++depth) {
      auto row = db().One("SELECT name, parent_key FROM items WHERE key=?", {key});
      if (!row || row->Null("parent_key")) break;
      parts.push_back(row->S("name"));
      key = row->S("parent_key");
    }
  }
  std::string out = "/";
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    out += *it;
    if (it + 1 != parts.rend()) out += "/";
  }
  if (folder && out.size() > 1) out += "/";
  return out;
}

// Walks down from the drive's root by name, ignoring ASCII case as ChildByName does. Empty parts
// are skipped, so "", "/" and "//" all give the root key, and "/a//b/" equals "a/b". "." and ".."
// have no special meaning. The result is "" when the drive or a step is missing.
std::string Service::KeyAtPath(int64_t driveId, const std::string& path) {
  auto drive = Drive(driveId);
  if (!drive) return "";
  std::string key = drive->S("root_key");
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    auto child = ChildByName(key, part);
    if (!child) return "";
    key = child->S("key");
  }
  return key;
}

// Translates "root" and the empty key into the root of the account's personal drive, or "" when
// there is none. Other keys come back unchanged, with no check that the item exists or that the
// account may see it.
std::string Service::ResolveKey(const DbRow& account, const std::string& key) {
  if (key == "root" || key.empty()) {
    auto d = db().One("SELECT root_key FROM drives WHERE kind='personal' AND owner_account=?", {account.I("id")});
    return d ? d->S("root_key") : std::string();
  }
  return key;
}

// Writes under a temporary name first and then renames, so whoever opens the blob meanwhile finds
// the old content and not a half-written file. The inner block closes the stream before the
// rename. The item's row, with its size and hash, is the caller's business.
void Service::WriteContent(const std::string& key, const std::string& content) {
  fs::path p = BlobPath(key);
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) throw DbError("cannot write content of " + key);
  }
  fs::rename(tmp, p);
}

// Creates a seeded file of the given size and returns its SHA-256, computed in the same pass so
// that the file need not be read again. Pieces of 1 MiB bound the memory used. PatternByte gets
// the position in the whole file (at + i), so the content does not depend on the piece size.
std::string Service::WritePattern(const std::string& key, int64_t size) {
  fs::path p = BlobPath(key);
  fs::path tmp = p;
  tmp += ".tmp";
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, Sha256Md(), nullptr);
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    std::string piece;
    for (int64_t at = 0; at < size;) {
      int64_t n = std::min<int64_t>(size - at, 1 << 20);
      piece.resize(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) piece[i] = PatternByte(at + i);
      EVP_DigestUpdate(md, piece.data(), piece.size());
      f.write(piece.data(), static_cast<std::streamsize>(n));
      at += n;
    }
    if (!f) {
      EVP_MD_CTX_free(md);
      throw DbError("cannot write content of " + key);
    }
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  fs::rename(tmp, p);
  return HexLower(out, len);
}

// ftruncate extends the empty file without writing, and Linux reads the gap as zeros. On a file
// system with sparse files this takes next to no disk space, whatever the size.
void Service::WriteHole(const std::string& key, int64_t size) {
  fs::path p = BlobPath(key);
  fs::path tmp = p;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  const bool made = fd >= 0 && ::ftruncate(fd, size) == 0;
  if (fd >= 0) ::close(fd);
  if (!made) throw DbError("cannot make the content of " + key);
  fs::rename(tmp, p);
}

// Takes over a body file by renaming it, without copying. False means that the body is in memory,
// was taken before, or could not be renamed, as happens across file systems; the body file then
// stays with the request. Folders under dataDir suit as targets, since incoming lies there too.
bool Service::MoveBodyTo(const Request& req, const fs::path& dest) {
  if (!req.bodyFile || req.bodyFile->path.empty()) return false;
  std::error_code ec;
  fs::rename(req.bodyFile->path, dest, ec);
  if (ec) return false;
  req.bodyFile->path.clear();  // no longer ours to remove
  return true;
}

// Stores the bytes only. A body file can be stored once, because MoveBodyTo takes it away from the
// request; a second call throws. Size and hash in the items row have to be set separately.
void Service::StoreBody(const std::string& key, const Request& req) {
  if (!req.bodyFile) {
    WriteContent(key, req.body);
    return;
  }
  if (!MoveBodyTo(req, BlobPath(key))) throw DbError("cannot store the content of " + key);
}

// Adds one row and, for a file, its content. An empty parentKey makes a drive root, an empty
// wantedKey draws a random key, and content is ignored for folders. With writeContent false and no
// content there is a row but no blob. The caller provides the transaction, and usually checks the
// name first, since the name is not validated here.
std::string Service::CreateItem(int64_t driveId, const std::string& parentKey, const std::string& name, bool folder,
                                const std::string& content, const std::string& updateUser, int64_t timeMs,
                                const std::string& wantedKey, bool writeContent) {
  if (!wantedKey.empty() && !IsPlainKey(wantedKey)) throw DbError("resource keys are letters and digits: " + wantedKey);
  std::string key = wantedKey.empty() ? NewKey() : wantedKey;
  int64_t no = NewResourceNo();
  // A root must be stored with NULL and not with "": ItemPath and Ownership recognise the top of
  // the tree by it, and the unique name index would otherwise allow just one root.
  DbValue parent = parentKey.empty() ? DbValue(nullptr) : DbValue(parentKey);
  db().Run(
      "INSERT INTO items(key,no,drive_id,parent_key,name,type,size,created_ms,updated_ms,accessed_ms,update_user,"
      "is_uploaded,sha256) VALUES(?,?,?,?,?,?,?,?,?,?,?,1,?)",
      {key, no, driveId, parent, name, std::string(folder ? "folder" : "file"),
       static_cast<int64_t>(folder ? 0 : content.size()), timeMs, timeMs, timeMs, updateUser,
       folder ? std::string() : Sha256Hex(content)});
  // The row goes in first, so a refused insert, for instance because of a duplicate name or key,
  // leaves no content file and does not overwrite an existing one.
  if (!folder && (writeContent || !content.empty())) WriteContent(key, content);
  return key;
}

// Deletes an item and everything below it, children first. The folders above a file are therefore
// still present when ItemPath builds the path for the bin. Uploaded files move to the bin; folders
// and unfinished files just go. The drive_usage triggers take the sizes off the drive.
void Service::DeleteTree(const std::string& key) {
  for (auto& c : db().Query("SELECT key FROM items WHERE parent_key=?", {key})) DeleteTree(c.S("key"));
  std::error_code ec;
  auto item = Item(key);
  if (item && item->S("type") == "file" && item->I("is_uploaded") != 0) {
    // Into the recycle bin, with the path it had (its folders are still there).
    db().Run("INSERT INTO bin(item_key,drive_id,path,size,deleted_ms) VALUES(?,?,?,?,?)",
             {key, item->I("drive_id"), ItemPath(*item), item->I("size"), NowMs()});
    fs::create_directories(opt_.dataDir / "bin", ec);
    // The bin file is named after the row just inserted, so no other insert may come between. A
    // file without content on disk, such as a generated one, keeps its bin row; the failed rename
    // is ignored.
    fs::rename(BlobPath(key), opt_.dataDir / "bin" / std::to_string(db().LastInsertId()), ec);
  }
  // Clears the content of a file whose upload was not finished. For a folder, or after the move
  // above, there is nothing left under this name and the call has no effect.
  fs::remove(BlobPath(key), ec);
  db().Run("DELETE FROM items WHERE key=?", {key});
  db().Run("DELETE FROM links WHERE item_key=?", {key});
}

void Service::TouchFolder(const std::string& key) {
  db().Run("UPDATE items SET updated_ms=? WHERE key=? AND type='folder'", {NowMs(), key});
}

// Logs an action with the path as it is now, so later renames do not change old entries. Call it
// before the item's folders are removed. It also reports the change through NoteChange, so a
// handler that calls both for one action reports it twice.
void Service::AddActivity(const DbRow& item, const std::string& action, const std::string& userId,
                          const std::string& detail) {
  db().Run(
      "INSERT INTO activities(drive_id,item_key,item_no,action,user_id,time_ms,path,resource_type,detail) "
      "VALUES(?,?,?,?,?,?,?,?,?)",
      {item.I("drive_id"), item.S("key"), item.I("no"), action, userId, NowMs(), ItemPath(item), item.S("type"),
       detail});
  NoteChange(item, action, userId, detail);
}

// Collects a change for the hooks and marks the parent folder as updated. t_changes is set only
// while Serve runs a writing handler; in seeding and control calls this does nothing. The path is
// taken at once, because the hooks run after the transaction, when the item may be gone.
void Service::NoteChange(const DbRow& item, const std::string& action, const std::string& userId,
                         const std::string& detail) {
  // A folder changes with what it holds: the sync update list names it.
  if (t_changes && !item.Null("parent_key")) TouchFolder(item.S("parent_key"));
  if (t_changes) t_changes->push_back({item.I("drive_id"), item.S("key"), action, userId, ItemPath(item), detail});
}

// Sums the usage rows of the account's personal drives; content in group and public drives does
// not count. A drive that never held any bytes may have no usage row, and COALESCE turns the
// missing sum into 0.
int64_t Service::UsedQuota(const DbRow& account) {
  auto r = db().One(
      "SELECT COALESCE(SUM(u.used),0) AS used FROM drive_usage u JOIN drives d ON d.id=u.drive_id "
      "WHERE d.kind='personal' AND d.owner_account=?",
      {account.I("id")});
  return r ? r->I("used") : 0;
}

// ---------------------------------------------------------------- answers

std::string Service::Compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

std::string Service::Indented(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "  ";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

// Sets code and message after the caller's members, so members with these names are overwritten. A
// null body becomes an object through the assignments.
void Service::Ok(Answer& ans, Json::Value body, int status) {
  body["code"] = "0";
  body["message"] = "success";
  ans.Json(status, Compact(body));
}

void Service::Plain(Answer& ans, const Json::Value& body, int status) { ans.Json(status, Compact(body)); }

// One of two error forms, with the text under "description"; ErrCode puts it under "message".
// Headers set before the failure belong to the answer being replaced, so they are cleared before
// the error body is set.
void Service::ErrName(Answer& ans, int status, const std::string& name, const std::string& description) {
  Json::Value v;
  v["code"] = name;
  v["description"] = description;
  ans.headers.clear();
  ans.Json(status, Compact(v));
}

void Service::ErrCode(Answer& ans, int status, const std::string& code, const std::string& message) {
  Json::Value v;
  v["code"] = code;
  v["message"] = message;
  ans.headers.clear();
  ans.Json(status, Compact(v));
}

// The scheme is fixed to https whatever the connection was. The override wins over the Host
// header, and "localhost" is used when neither gives a name.
std::string Service::UrlBase(const std::string& overrideHost, const Request& req) {
  std::string host = overrideHost.empty() ? req.Header("Host") : overrideHost;
  if (host.empty()) host = "localhost";
  return "https://" + host;
}

// ---------------------------------------------------------------- dispatch

BodyPlan Service::PlanBody(Exchange& ex) {
  BodyPlan plan;
  plan.limit = opt_.memoryBodyLimit;
  ex.route = -1;
  if (ex.req.path.rfind(kControlPrefix, 0) == 0) return plan;
  for (size_t i = 0; i < routes_.size(); ++i) {
    // A fresh map for each candidate, because MatchRoute may leave parameters behind when it
    // fails.
    std::map<std::string, std::string> p;
    if (!MatchRoute(routes_[i], ex.req.path, &p)) continue;
    if (routes_[i].method != "*" && routes_[i].method != ex.req.method) {
      // The search goes on, since a later route may have the same path with the right method. With
      // PUT /a added before GET /a, a GET passes through -2 and ends with the index of the second
      // route.
      ex.route = -2;  // the path is known, the method is not
      continue;
    }
    ex.route = static_cast<int>(i);
    ex.params = std::move(p);
    break;
  }
  if (ex.route >= 0 && routes_[ex.route].streamBody) {
    plan.toFile = true;
    plan.dir = opt_.dataDir / "incoming";
    plan.limit = opt_.bodyLimit;
  } else if (ex.route < 0) {
    // Not a call of ours: the body is read and dropped, then answered 404 or 405.
    plan.discard = true;
    plan.limit = opt_.bodyLimit;
  }
  return plan;
}

// Control calls skip the filters, the counters and the recording, so a fault rule cannot block the
// call that removes it. done is called once the answer is complete, which may be later than the
// return of this function when a filter holds the exchange.
void Service::Dispatch(const std::shared_ptr<Exchange>& ex, std::function<void()> done) {
  if (ex->req.path.rfind(kControlPrefix, 0) == 0) {
    HandleControl(ex->req, ex->ans);
    done();
    return;
  }
  RunFilters(ex, 0, done);
}

// Runs the filters from the given index, then the handler. A filter that returns Held must call
// its continuation later, exactly once; that starts again at the next filter. One that returns
// Continue or Answered must not call it, or the exchange would be served twice. The continuation
// shares ownership of the exchange, so it stays alive while held.
void Service::RunFilters(const std::shared_ptr<Exchange>& ex, size_t from, const std::function<void()>& done) {
  const Route* route = ex->route >= 0 ? &routes_[ex->route] : nullptr;
  for (size_t i = from; i < filters_.size(); ++i) {
    FilterVerdict v = FilterVerdict::Continue;
    try {
      v = filters_[i](*ex, route, [this, ex, i, done] { RunFilters(ex, i + 1, done); });
    } catch (const std::exception& e) {
      // A filter that throws may have filled part of the answer, so it starts afresh. Treating it
      // as Answered makes sure the 500 is counted, recorded and sent.
      ex->ans = Answer{};
      ErrName(ex->ans, 500, "INTERNAL_ERROR", e.what());
      v = FilterVerdict::Answered;
    }
    if (v == FilterVerdict::Held) return;
    if (v == FilterVerdict::Answered) {
      // The handler is skipped, but Serve still has to count and record the answer.
      Serve(*ex, true);
      done();
      return;
    }
  }
  Serve(*ex, false);
  done();
}

// Runs the handler, or with handlerSkipped true just the bookkeeping for an answer a filter made.
// Exceptions from handlers become error answers here. The hooks run before it returns, and
// RunFilters calls done afterwards, so a slow hook delays the client's answer.
void Service::Serve(Exchange& ex, bool handlerSkipped) {
  const Request& req = ex.req;
  Answer& ans = ex.ans;
  const Route* found = ex.route >= 0 ? &routes_[ex.route] : nullptr;
  RouteCounters& counters = found ? *found->counters : unrouted_;
  // The clock starts before the writer's lock is taken, so busyMicros includes the wait for other
  // writing calls, but not the time spent in filters.
  auto t0 = std::chrono::steady_clock::now();
  std::vector<ChangedItem> changes;
  std::optional<DbRow> account;
  bool changed = false;
  if (!handlerSkipped) {
    if (!found) {
      if (ex.route == -2)
        ErrName(ans, 405, "INVALID_PARAMETER", "method " + req.method + " not allowed here");
      else
        ErrName(ans, 404, "NOT_FOUND", "no such call: " + req.path);
    } else {
      Ctx ctx{*this, req, ans, ex.params, std::nullopt};
      // Writing calls run alone on the writer, each in one transaction; the
      // others read one snapshot on this thread's reader, which a serving
      // thread keeps from call to call until something is written (or the
      // engine says the thread has gone quiet).
      std::unique_lock<std::recursive_mutex> lock;
      Db* conn = nullptr;
      try {
        if (found->writes) {
          lock = db_.Lock();
          conn = &db_;
        } else {
          conn = &Reader();
        }
        CurrentDb current(conn);
        // Prepared once per connection (Exec would parse it on every call).
        if (found->writes) conn->Run("BEGIN IMMEDIATE");
        else conn->Snapshot(commits_);
        t_changes = found->writes ? &changes : nullptr;
        try {
          bool ok = true;
          if (found->session) {
            ctx.account = AccountBySession(req);
            if (!ctx.account) {
              ErrName(ans, 401, "UNAUTHORIZED", "no valid session");
              ok = false;
            }
          }
          // This check needs an account, so it has no effect on routes that do not ask for a
          // session. restrict_form picks which of the two error forms the client gets.
          if (ok && found->restricted && ctx.account && !ctx.account->S("restrict_ip").empty()) {
            std::string text = "Access from this address is restricted: " + ctx.account->S("restrict_ip");
            if (ctx.account->S("restrict_form") == "message")
              ErrCode(ans, 403, "5202", text);
            else
              ErrName(ans, 403, "IP_ADDRESS_RESTRICTED", text);
            ok = false;
          }
          if (ok) found->fn(ctx);
          // t_changes points at a local variable, so it has to be reset on this path and in the
          // catch block before Serve returns.
          t_changes = nullptr;
          // Reached also when the handler answered an error: its changes are committed all the
          // same. A handler that wants them undone has to throw.
          if (found->writes) conn->Run("COMMIT");
          else KeepOrEndSnapshot(*conn);
          // Set after the commit, so the hooks see nothing that could still be rolled back, and
          // they are left out when the answer is an error.
          changed = found->writes && ans.status < 400;
          account = std::move(ctx.account);
        } catch (...) {
          // Undoes the transaction or snapshot and passes the first exception on. A failure of the
          // rollback itself is swallowed, as it would hide the actual cause.
          t_changes = nullptr;
          try {
            if (found->writes) conn->Exec("ROLLBACK");
            else conn->EndSnapshot();
          } catch (const std::exception&) {
          }
          throw;
        }
      } catch (const Json::Exception& e) {
        // A member of the wrong type in the caller's JSON.
        ans = Answer{};
        ErrName(ans, 400, "INVALID_PARAMETER", std::string("wrong input: ") + e.what());
      } catch (const std::exception& e) {
        ans = Answer{};
        ErrName(ans, 500, "INTERNAL_ERROR", e.what());
      }
    }
  }
  ++counters.calls;
  if (ans.status >= 400) ++counters.errors;
  counters.busyMicros += static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
  Record(req, found ? found->name : std::string(), ans);
  if (changed) {
    // changed is set only on the branch with a route, so found is not null here. The data is
    // already committed and the answer ready; a failing hook is therefore logged, the remaining
    // hooks still run, and the client's answer stays as it is.
    Change change{*found, req, ans, account, std::move(changes)};
    for (const auto& hook : changeHooks_) {
      try {
        hook(change);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "qbx-drive-server: change hook failed: %s\n", e.what());
      }
    }
  }
}

// Applies the first rule that fits; later ones are not looked at. Empty fields of a rule match
// everything, path matches as a part of the request path, and method and route must be equal. A
// call without a route has an empty route name, so a rule with a route does not fit it. The return
// value says whether a rule applied, *skipHandler whether the handler is to be left out.
bool Service::ApplyFault(const Request& req, const std::string& routeName, Answer& ans, bool* skipHandler) {
  FaultRule rule;
  {
    std::lock_guard<std::mutex> lock(faultMu_);
    auto it = faults_.begin();
    for (; it != faults_.end(); ++it) {
      if (!it->method.empty() && it->method != req.method) continue;
      if (!it->path.empty() && req.path.find(it->path) == std::string::npos) continue;
      if (!it->route.empty() && it->route != routeName) continue;
      break;
    }
    if (it == faults_.end()) return false;
    // Copied before the count goes down, as the rule may be erased. With count 2 it applies to two
    // calls and is removed by the second; a count of 0 or less is not counted down and applies
    // until the rules are cleared.
    rule = *it;
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    anyFault_ = !faults_.empty();
  }
  ans.delayMs = rule.delayMs;
  ans.truncateAt = rule.truncateAt;
  ans.noContentLength = rule.noContentLength;
  ans.rawLines = rule.rawHeaderLines;
  // The forms exclude one another in this order: closing the connection, an error body, a replaced
  // body, a status alone. The delay and other transport settings above apply in each case. Without
  // a status, an error gets 400 and a replaced body 200; replaceBody is what allows an empty body.
  if (rule.close) {
    ans.closeWithoutAnswer = true;
    *skipHandler = true;
  } else if (!rule.errorForm.empty()) {
    int st = rule.status ? rule.status : 400;
    if (rule.errorForm == "message")
      ErrCode(ans, st, rule.errorCode, rule.errorText);
    else
      ErrName(ans, st, rule.errorCode, rule.errorText);
    *skipHandler = true;
  } else if (rule.replaceBody || !rule.body.empty()) {
    ans.status = rule.status ? rule.status : 200;
    ans.body = rule.body;
    *skipHandler = true;
  } else if (rule.status) {
    ans.status = rule.status;
    *skipHandler = true;
  }
  // Handler answers keep the fault's transport settings: the handler only fills status, headers, body.
  return true;
}

// Keeps a copy of the request for RecordedSince. A status of 0 stands for a connection closed
// without an answer. Bodies in files bring their hash and first bytes along; those in memory are
// hashed here, before the lock is taken, so that other threads do not wait for it.
void Service::Record(const Request& req, const std::string& routeName, const Answer& ans) {
  Recorded r;
  r.method = req.method;
  r.target = req.target;
  r.path = req.path;
  r.query = req.query;
  r.host = req.Header("Host");
  r.route = routeName;
  r.peer = req.peer;
  r.status = ans.closeWithoutAnswer ? 0 : ans.status;
  r.headers = req.headers;
  if (req.bodyFile) {
    r.bodySize = static_cast<int64_t>(req.bodyFile->size);
    r.bodySha256 = req.bodyFile->sha256;
    r.bodyHead = req.bodyFile->head;
  } else {
    r.bodySize = static_cast<int64_t>(req.body.size());
    static const std::string kEmptySha256 = Sha256Hex(std::string());
    r.bodySha256 = req.body.empty() ? kEmptySha256 : Sha256Hex(req.body);
    r.bodyHead = req.body.substr(0, 1024);
  }
  std::optional<Recorded> dropped;  // let go of outside the lock
  std::lock_guard<std::mutex> lock(recMu_);
  // Numbered under the same lock as the append, so recorded_ stays in rising order. The number
  // does not start over in ClearRecorded, so a client may go on using the last one it saw.
  r.seq = nextSeq_++;
  recorded_.push_back(std::move(r));
  while (recorded_.size() > opt_.recordLimit) {
    dropped = std::move(recorded_.front());
    recorded_.pop_front();
  }
}

void Service::AddFault(FaultRule rule) {
  std::lock_guard<std::mutex> lock(faultMu_);
  faults_.push_back(std::move(rule));
  anyFault_ = true;
}

void Service::ClearFaults() {
  std::lock_guard<std::mutex> lock(faultMu_);
  faults_.clear();
  anyFault_ = false;
}

// Returns the requests with a number above seq, so passing the last number seen gives just the new
// ones. Headers are listed as pairs in an array, which keeps their order and repeated names. The
// body's start goes out in base64, since it may be arbitrary bytes that JSON cannot hold.
Json::Value Service::RecordedSince(int64_t seq) {
  Json::Value arr(Json::arrayValue);
  std::lock_guard<std::mutex> lock(recMu_);
  for (const auto& r : recorded_) {
    if (r.seq <= seq) continue;
    Json::Value v;
    v["seq"] = Json::Int64(r.seq);
    v["method"] = r.method;
    v["target"] = r.target;
    v["path"] = r.path;
    v["query"] = r.query;
    v["host"] = r.host;
    v["route"] = r.route;
    v["peer"] = r.peer;
    v["status"] = r.status;
    Json::Value hs(Json::arrayValue);
    for (const auto& [k, val] : r.headers) {
      Json::Value h(Json::arrayValue);
      h.append(k);
      h.append(val);
      hs.append(h);
    }
    v["headers"] = hs;
    v["bodySize"] = Json::Int64(r.bodySize);
    v["bodySha256"] = r.bodySha256;
    v["bodyHeadBase64"] = Base64Encode(r.bodyHead);
    arr.append(v);
  }
  return arr;
}

void Service::ClearRecorded() {
  std::lock_guard<std::mutex> lock(recMu_);
  recorded_.clear();
}

// ---------------------------------------------------------------- control

void Service::HandleControl(const Request& req, Answer& ans) {
  if (!opt_.controlToken.empty() && !ConstantTimeEquals(req.Header("X-Control-Token"), opt_.controlToken)) {
    ErrName(ans, 403, "ACCESS_DENIED", "control token missing or wrong");
    return;
  }
  std::string what = req.path.substr(std::strlen(kControlPrefix));
  // Stays null when no body was sent. JsonCpp's get then returns the defaults, so a POST without a
  // body works like one with an empty object.
  Json::Value body;
  if (!req.body.empty() && !ParseJson(req.body, &body)) {
    ErrName(ans, 400, "INVALID_PARAMETER", "body is not JSON");
    return;
  }
  try {
    // Added handlers are asked first and can replace a built-in call of the same name. Returning
    // true means that the answer has been filled in.
    for (const auto& control : controls_)
      if (control(what, req, body, ans)) return;
    if (what == "faults" && req.method == "POST") {
      FaultRule f;
      f.path = body.get("path", "").asString();
      f.method = body.get("method", "").asString();
      f.route = body.get("route", "").asString();
      f.count = body.get("count", -1).asInt();
      f.delayMs = body.get("delayMs", 0).asInt();
      f.close = body.get("close", false).asBool();
      f.status = body.get("status", 0).asInt();
      f.errorForm = body.get("errorForm", "").asString();
      f.errorCode = body.get("errorCode", "").asString();
      f.errorText = body.get("errorText", "").asString();
      f.body = body.get("body", "").asString();
      f.replaceBody = body.get("replaceBody", false).asBool();
      f.truncateAt = body.get("truncateAt", -1).asInt64();
      f.noContentLength = body.get("noContentLength", false).asBool();
      for (const auto& l : body["rawHeaderLines"]) f.rawHeaderLines.push_back(l.asString());
      // ApplyFault counts down only positive numbers, so 0 and -1 both mean without limit; they
      // are stored as one value.
      if (f.count == 0) f.count = -1;
      AddFault(std::move(f));
      Plain(ans, Json::Value(Json::objectValue));
    } else if (what == "faults" && req.method == "DELETE") {
      ClearFaults();
      Plain(ans, Json::Value(Json::objectValue));
    } else if (what == "requests" && req.method == "GET") {
      // A missing or unreadable number reads as 0.
      int64_t since = std::strtoll(req.Query("since").c_str(), nullptr, 10);
      Json::Value v;
      v["requests"] = RecordedSince(since);
      Plain(ans, v);
    } else if (what == "requests" && req.method == "DELETE") {
      ClearRecorded();
      Plain(ans, Json::Value(Json::objectValue));
    } else if (what == "seed" && req.method == "POST") {
      auto lock = db_.Lock();
      Plain(ans, Seed(body));
    } else if (what == "reset" && req.method == "POST") {
      auto lock = db_.Lock();
      ResetAll();
      ClearFaults();
      ClearRecorded();
      Plain(ans, Json::Value(Json::objectValue));
    } else if (what == "restrict" && req.method == "POST") {
      auto lock = db_.Lock();
      // An empty ip lifts the restriction, as Serve refuses calls only for a non-empty one. The
      // number of changed rows tells whether the account exists.
      int64_t n = db().Run("UPDATE accounts SET restrict_ip=?, restrict_form=? WHERE user_id=?",
                          {body.get("ip", "").asString(), body.get("form", "description").asString(),
                           body.get("userId", "").asString()});
      if (n == 0)
        ErrName(ans, 404, "NOT_FOUND", "no such account");
      else
        Plain(ans, Json::Value(Json::objectValue));
    } else if (what == "item" && req.method == "GET") {
      auto lock = db_.Lock();
      auto item = Item(req.Query("key"));
      if (!item) {
        ErrName(ans, 404, "NOT_FOUND", "no such item");
        return;
      }
      Json::Value v;
      const auto& names = item->names();
      // Gives out every column of the row under its own name, so a column added to items appears
      // without a change here. Values that are neither integer nor text become null.
      for (size_t i = 0; i < names.size(); ++i) {
        const auto& val = item->values[i];
        if (auto* n = std::get_if<int64_t>(&val))
          v[names[i]] = Json::Int64(*n);
        else if (auto* s = std::get_if<std::string>(&val))
          v[names[i]] = *s;
        else
          v[names[i]] = Json::Value();
      }
      v["path"] = ItemPath(*item);
      v["link"] = Json::Value();
      if (auto l = db().One("SELECT * FROM links WHERE item_key=?", {item->S("key")})) v["link"] = l->S("url");
      Plain(ans, v);
    } else if (what == "account" && req.method == "GET") {
      auto lock = db_.Lock();
      auto acc = AccountByUserId(req.Query("userId"));
      if (!acc) {
        ErrName(ans, 404, "NOT_FOUND", "no such account");
        return;
      }
      auto drive = db().One("SELECT root_key FROM drives WHERE kind='personal' AND owner_account=?", {acc->I("id")});
      Json::Value v;
      v["userId"] = acc->S("user_id");
      v["cookie"] = "VKX_SES=" + acc->S("vkx_ses") + "; OLBRIX_RE_LOC=" + acc->S("location_code") +
                    "; OLBRIX_SES=" + acc->S("olbrix_ses");
      v["rootKey"] = drive ? drive->S("root_key") : std::string();
      v["userIdx"] = Json::Int64(acc->I("user_idx"));
      v["location"] = Json::Int64(acc->I("resource_location"));
      Plain(ans, v);
    } else if (what == "key" && req.method == "GET") {
      auto lock = db_.Lock();
      std::string owner = req.Query("owner");
      std::optional<DbRow> drive;
      // An owner is first taken as a user id, meaning the personal drive, and then as a
      // collaboDriveId or drive name. When several drives fit, the order puts the one with the
      // lowest id first.
      if (auto acc = AccountByUserId(owner))
        drive = db().One("SELECT * FROM drives WHERE kind='personal' AND owner_account=?", {acc->I("id")});
      if (!drive) drive = db().One("SELECT * FROM drives WHERE collabo_id=? OR name=? ORDER BY id", {owner, owner});
      std::string key = drive ? KeyAtPath(drive->I("id"), req.Query("path")) : std::string();
      if (key.empty()) {
        ErrName(ans, 404, "NOT_FOUND", "no such item");
        return;
      }
      Json::Value v;
      v["key"] = key;
      Plain(ans, v);
    } else if (what == "bin" && req.method == "GET") {
      // The recycle bin, oldest first: no, key, path, size, deletedMs.
      auto lock = db_.Lock();
      Json::Value v;
      v["items"] = Json::arrayValue;
      for (auto& r : db().Query("SELECT * FROM bin ORDER BY no", {})) {
        Json::Value e;
        e["no"] = Json::Int64(r.I("no"));
        e["key"] = r.S("item_key");
        e["path"] = r.S("path");
        e["size"] = Json::Int64(r.I("size"));
        e["deletedMs"] = Json::Int64(r.I("deleted_ms"));
        v["items"].append(e);
      }
      Plain(ans, v);
    } else if (what == "bincontent" && req.method == "GET") {
      // The number is parsed and printed again, so text from the query does not get into the path:
      // "../x" turns into 0, and bin numbers start at 1.
      const fs::path file = opt_.dataDir / "bin" / std::to_string(std::atoll(req.Query("no").c_str()));
      std::error_code ec;
      const uint64_t size = fs::file_size(file, ec);
      ans.status = 200;
      // ec is tested first because file_size returns no usable size after an error. ErrName then
      // replaces the status 200 set above.
      if (ec || !ans.SendFile(file, 0, size)) {
        ErrName(ans, 404, "NOT_FOUND", "no such item in the bin");
        return;
      }
      ans.headers.emplace_back("Content-Type", "application/octet-stream");
    } else if (what == "content" && req.method == "GET") {
      auto lock = db_.Lock();
      auto item = Item(req.Query("key"));
      if (!item || item->S("type") != "file") {
        ErrName(ans, 404, "NOT_FOUND", "no such file");
        return;
      }
      ans.status = 200;
      std::error_code ec;
      uint64_t size = fs::file_size(BlobPath(item->S("key")), ec);
      // A row may have no content file, as with files made by "generate"; this answers 404
      // although the item exists.
      if (ec || !ans.SendFile(BlobPath(item->S("key")), 0, size)) {
        ErrName(ans, 404, "NOT_FOUND", "no content file");
        return;
      }
      ans.headers.emplace_back("Content-Type", "application/octet-stream");
    } else if (what == "routes" && req.method == "GET") {
      Json::Value arr(Json::arrayValue);
      for (const auto& r : routes_) {
        Json::Value v;
        v["name"] = r.name;
        v["id"] = r.id;
        v["method"] = r.method;
        v["pattern"] = r.pattern;
        arr.append(v);
      }
      Json::Value v;
      v["routes"] = arr;
      Plain(ans, v);
    } else {
      ErrName(ans, 404, "NOT_FOUND", "no such control call");
    }
  } catch (const std::exception& e) {
    ErrName(ans, 400, "INVALID_PARAMETER", e.what());
  }
}

// ---------------------------------------------------------------- seeding

namespace {

struct SeedCtx {
  Service& svc;
  Json::Value& out;
};

// Creates the nodes below one folder and calls itself for their children. A name that is already
// there keeps its key and content, while the flags further down are applied to it again, so a seed
// can extend an existing tree. items collects the keys as "label:path", for example
// "demo:/Documents/welcome.txt".
void SeedTree(Service& svc, int64_t driveId, const std::string& parentKey, const std::string& parentPath,
              const Json::Value& nodes, const std::string& label, const std::string& user, Json::Value& items) {
  for (const auto& n : nodes) {
    std::string name = n.get("name", "").asString();
    // "rawName": a name that a real service may hold and this stand-in's
    // own checks refuse (empty, "..", a slash, a control character ...),
    // for the clients' bad-input tests.
    if (!ValidName(name) && !n.get("rawName", false).asBool())
      throw DbError("bad item name in seed: \"" + name + "\"");
    // A node counts as a folder when it has children or generate, even if they are empty. Content
    // or a size given along with them is not used.
    bool folder = n.isMember("children") || n.isMember("generate") || n.get("type", "").asString() == "folder";
    std::string content;
    int64_t patternSize = -1;  // a size alone: pattern bytes, written in pieces
    // The first of content, contentBase64 and size wins. A negative size is raised to 0, which
    // gives an ordinary empty file.
    if (n.isMember("content"))
      content = n["content"].asString();
    else if (n.isMember("contentBase64"))
      content = Base64Decode(n["contentBase64"].asString());
    else if (n.isMember("size"))
      patternSize = std::max<int64_t>(0, n["size"].asInt64());
    int64_t t = n.get("updateDate", Json::Int64(Service::NowMs())).asInt64();
    std::string path = parentPath + "/" + name;
    std::string key;
    if (auto existing = svc.ChildByName(parentKey, name)) {
      key = existing->S("key");
    } else {
      // For a file given by size this writes an empty blob and a row of size 0. The steps below
      // put the real content in its place and set the size, and the update trigger then corrects
      // the drive's usage.
      key = svc.CreateItem(driveId, parentKey, name, folder, content, n.get("updateUser", user).asString(), t,
                           n.get("key", "").asString());
      // "sparse": zeros that take no disk (a hole of that size), not hashed:
      // files larger than the disk would hold.
      if (!folder && patternSize > 0 && n.get("sparse", false).asBool()) {
        svc.WriteHole(key, patternSize);
        svc.db().Run("UPDATE items SET size=?, sha256='' WHERE key=?", {patternSize, key});
      } else if (!folder && patternSize > 0) {
        svc.db().Run("UPDATE items SET size=?, sha256=? WHERE key=?",
                     {patternSize, svc.WritePattern(key, patternSize), key});
      }
    }
    auto& db = svc.db();
    if (n.get("isLocked", false).asBool())
      db.Run("UPDATE items SET lock_user=?, lock_date=? WHERE key=?",
             {n.get("lockUser", user).asString(), t, key});
    if (n.isMember("virus")) db.Run("UPDATE items SET virus=? WHERE key=?", {n["virus"].asString(), key});
    if (n.isMember("copyright")) db.Run("UPDATE items SET copyright=? WHERE key=?", {n["copyright"].asString(), key});
    if (n.isMember("thumbnail"))
      db.Run("UPDATE items SET thumbnail=? WHERE key=?", {static_cast<int64_t>(n["thumbnail"].asBool()), key});
    if (n.isMember("isUploaded"))
      db.Run("UPDATE items SET is_uploaded=? WHERE key=?", {static_cast<int64_t>(n["isUploaded"].asBool()), key});
    items[label + ":" + path] = key;
    if (folder) SeedTree(svc, driveId, key, path, n["children"], label, user, items);
    // {"generate": {"folders": N, "files": M}}: N folders "d<i>" in this
    // folder with M empty files "f<j>.txt" each (rows only, no content
    // files), not spelled out in the answer.
    if (folder && n.isMember("generate")) {
      const Json::Value& g = n["generate"];
      int64_t folders = std::max<int64_t>(0, g.get("folders", 0).asInt64());
      int64_t files = std::max<int64_t>(0, g.get("files", 0).asInt64());
      for (int64_t i = 0; i < folders; ++i) {
        std::string sub = svc.CreateItem(driveId, key, "d" + std::to_string(i), true, "", user, t, "");
        for (int64_t j = 0; j < files; ++j)
          svc.CreateItem(driveId, sub, "f" + std::to_string(j) + ".txt", false, "", user, t, "", false);
      }
    }
  }
}

}  // namespace

// Fills the database from a JSON description and returns the keys, cookies and numbers it gave
// out. Accounts come first, then drives, then shares, because members and owners are looked up
// among the accounts made before. Whatever exists already is kept and added to. It starts its own
// transaction, so the caller holds the writer's lock and has none open.
Json::Value Service::Seed(const Json::Value& seed) {
  Json::Value out;
  out["accounts"] = Json::Value(Json::objectValue);
  out["drives"] = Json::Value(Json::objectValue);
  out["items"] = Json::Value(Json::objectValue);
  int64_t now = NowMs();
  db().Exec("BEGIN");
  try {
    for (const auto& a : seed["accounts"]) {
      std::string userId = a.get("userId", "").asString();
      if (userId.empty()) throw DbError("account without userId");
      auto acc = AccountByUserId(userId);
      if (!acc) {
        // Without userIdx the number comes from the time, between 10000 and 109999.
        int64_t idx = a.get("userIdx", Json::Int64(10000 + now % 100000)).asInt64();
        db().Run(
            "INSERT INTO accounts(user_id,user_idx,domain_id,tenant_id,email,nickname,vkx_ses,olbrix_ses,"
            "location_code,resource_location,quota,file_max_size) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
            {userId, idx, a.get("domainId", 300).asInt64(), a.get("tenantId", "").asString(),
             a.get("email", userId).asString(), a.get("nickname", userId).asString(),
             a.get("vkxSes", RandomAlnum(32)).asString(), a.get("olbrixSes", RandomAlnum(32)).asString(),
             a.get("locationCode", "kr1").asString(), a.get("location", 1).asInt64(),
             a.get("quota", Json::Int64(10737418240LL)).asInt64(),
             a.get("fileMaxSize", Json::Int64(4294967296LL)).asInt64()});
        // Read back so that the code below sees the same row, defaults included, for a new account
        // as for an existing one.
        acc = AccountByUserId(userId);
        int64_t loc = acc->I("resource_location");
        db().Run("INSERT INTO drives(kind,name,owner_account,location,created_ms,type,storage) VALUES('personal',?,?,?,?,'MY','TPFS')",
                {userId, acc->I("id"), loc, now});
        // Must be read before CreateItem, which inserts rows of its own. Drive and root refer to
        // each other: the root needs the drive's id, so the drive is inserted without root_key and
        // completed afterwards.
        int64_t driveId = db().LastInsertId();
        std::string root = CreateItem(driveId, "", "", true, "", userId, now, a.get("rootKey", "").asString());
        db().Run("UPDATE drives SET root_key=? WHERE id=?", {root, driveId});
      }
      auto drive = db().One("SELECT * FROM drives WHERE kind='personal' AND owner_account=?", {acc->I("id")});
      SeedTree(*this, drive->I("id"), drive->S("root_key"), "", a["tree"], userId, userId, out["items"]);
      Json::Value info;
      info["cookie"] = "VKX_SES=" + acc->S("vkx_ses") + "; OLBRIX_RE_LOC=" + acc->S("location_code") +
                       "; OLBRIX_SES=" + acc->S("olbrix_ses");
      info["rootKey"] = drive->S("root_key");
      info["userIdx"] = Json::Int64(acc->I("user_idx"));
      info["location"] = Json::Int64(acc->I("resource_location"));
      out["accounts"][userId] = info;
    }
    for (const auto& d : seed["drives"]) {
      std::string kind = d.get("kind", "group").asString();
      if (kind != "group" && kind != "public") throw DbError("drive kind must be group or public: " + kind);
      std::string name = d.get("name", "").asString();
      std::string collabo = d.get("collaboDriveId", "").asString();
      // Resource number 100007 gives "@1007". The number differs from one seeding to the next, so
      // give collaboDriveId if a second seed is to meet the same group drive again.
      if (collabo.empty() && kind == "group") collabo = "@" + std::to_string(1000 + NewResourceNo() % 100000);
      std::optional<DbRow> drive = db().One("SELECT * FROM drives WHERE kind=? AND name=? AND COALESCE(collabo_id,'')=?",
                                           {kind, name, collabo});
      if (!drive) {
        // Without "link" this is null, and get on it returns the defaults below.
        const Json::Value& link = d["link"];
        db().Run(
            "INSERT INTO drives(kind,name,location,collabo_id,group_id,domain_id,type,storage,hidden,created_ms,"
            "use_link,link_office,link_public,link_password,link_security,max_link_days) "
            "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
            {kind, name, d.get("location", kind == "group" ? 2 : 3).asInt64(), collabo,
             d.get("groupId", collabo).asString(), d.get("domainId", 300).asInt64(),
             d.get("type", kind == "group" ? "GROUP" : "PUBLIC").asString(), d.get("storage", "TPFS").asString(),
             static_cast<int64_t>(d.get("hidden", false).asBool()), d.get("createdTime", Json::Int64(now)).asInt64(),
             static_cast<int64_t>(link.get("useLink", true).asBool()),
             static_cast<int64_t>(link.get("office", true).asBool()),
             static_cast<int64_t>(link.get("public", true).asBool()),
             static_cast<int64_t>(link.get("password", true).asBool()),
             static_cast<int64_t>(link.get("security", false).asBool()), link.get("maxDays", 30).asInt64()});
        int64_t driveId = db().LastInsertId();
        std::string root = CreateItem(driveId, "", "", true, "", "", now, d.get("rootKey", "").asString());
        db().Run("UPDATE drives SET root_key=? WHERE id=?", {root, driveId});
        drive = Drive(driveId);
      }
      for (const auto& m : d["members"]) {
        auto acc = AccountByUserId(m.get("userId", "").asString());
        if (!acc) throw DbError("drive member without account: " + m.get("userId", "").asString());
        // REPLACE lets a second seed change the role or right of a member. Members not named in it
        // stay.
        db().Run("INSERT OR REPLACE INTO drive_members(drive_id,account_id,role,ownership) VALUES(?,?,?,?)",
                {drive->I("id"), acc->I("id"), m.get("role", "MEMBER").asString(), m.get("ownership", "W").asString()});
      }
      std::string label = collabo.empty() ? name : collabo;
      SeedTree(*this, drive->I("id"), drive->S("root_key"), "", d["tree"], label, "", out["items"]);
      Json::Value info;
      info["rootKey"] = drive->S("root_key");
      info["collaboDriveId"] = collabo;
      info["driveId"] = Json::Int64(drive->I("id"));
      out["drives"][label] = info;
    }
    for (const auto& s : seed["shares"]) {
      auto owner = AccountByUserId(s.get("owner", "").asString());
      if (!owner) throw DbError("share without owner account");
      auto drive = db().One("SELECT * FROM drives WHERE kind='personal' AND owner_account=?", {owner->I("id")});
      // A path that does not exist gives "", for which Item finds nothing, so both cases end in
      // the error below. The drive's root is refused as well: it is the item without a parent.
      std::string key = KeyAtPath(drive->I("id"), s.get("path", "").asString());
      auto item = Item(key);
      if (!item || item->S("type") != "folder" || item->Null("parent_key"))
        throw DbError("share path is not a folder: " + s.get("path", "").asString());
      // NewResourceNo is evaluated as an argument, so a number is used up even when the seed names
      // its own shareNo.
      int64_t shareNo = s.get("shareNo", Json::Int64(NewResourceNo())).asInt64();
      db().Run("INSERT OR REPLACE INTO shares(share_no,root_key,owner_account,created_ms) VALUES(?,?,?,?)",
              {shareNo, key, owner->I("id"), now});
      for (const auto& m : s["members"]) {
        auto acc = AccountByUserId(m.get("userId", "").asString());
        if (!acc) throw DbError("share member without account: " + m.get("userId", "").asString());
        db().Run("INSERT OR REPLACE INTO share_members(share_no,account_id,ownership,invite_ms) VALUES(?,?,?,?)",
                {shareNo, acc->I("id"), m.get("ownership", "R").asString(), now});
      }
      out["shares"][s.get("path", "").asString()] = Json::Int64(shareNo);
    }
    db().Exec("COMMIT");
  } catch (...) {
    // A failed seed leaves no rows behind. The exception goes on to the caller; HandleControl
    // turns it into a 400 with its text.
    db().Exec("ROLLBACK");
    throw;
  }
  return out;
}

// Empties the tables and the content folders while the server keeps running; the caller holds the
// writer's lock. The counters stay, so resource numbers are not given out twice. The incoming
// folder is left alone, since bodies of other calls may be arriving there.
void Service::ResetAll() {
  db().Exec(
      "DELETE FROM accounts; DELETE FROM drives; DELETE FROM drive_members; DELETE FROM items; DELETE FROM shares;"
      "DELETE FROM share_members; DELETE FROM uploads; DELETE FROM parallel; DELETE FROM links;"
      "DELETE FROM activities; DELETE FROM drive_usage; DELETE FROM bin;");
  std::error_code ec;
  fs::remove_all(opt_.dataDir / "bin", ec);
  fs::remove_all(opt_.dataDir / "blobs", ec);
  fs::remove_all(opt_.dataDir / "parts", ec);
  // These two are needed at once, as writing content does not create its folder. The bin folder is
  // made by DeleteTree when it is first needed.
  fs::create_directories(opt_.dataDir / "blobs", ec);
  fs::create_directories(opt_.dataDir / "parts", ec);
}

// Returns a description in the form Seed takes and changes nothing itself. It shows each kind of
// access: "demo" has its own drive, writes in the group drive, and reads the public drive and a
// folder shared by "colleague". sample.png has just a size, so it holds pattern bytes and is no
// real picture.
Json::Value Service::DemoSeed() const {
  const char* text = R"JSON({
  "accounts": [
    {"userId": "demo", "userIdx": 100001, "domainId": 300, "tenantId": "T300", "email": "demo@quenbox.example",
     "nickname": "Demo User", "location": 1, "locationCode": "kr1",
     "vkxSes": "demo-vkx-session", "olbrixSes": "demo-olbrix-session",
     "tree": [
       {"name": "Documents", "children": [
         {"name": "welcome.txt", "content": "Welcome to the demo drive.\n"},
         {"name": "notes.md", "content": "# Notes\n\n- first\n- second\n"}]},
       {"name": "Pictures", "children": [{"name": "sample.png", "size": 2048, "thumbnail": true}]},
       {"name": "Shared with team", "children": [{"name": "plan.txt", "content": "plan\n"}]},
       {"name": "readme.txt", "content": "A small tree for the demo.\n"}]},
    {"userId": "colleague", "userIdx": 100002, "domainId": 300, "location": 1, "locationCode": "kr1",
     "vkxSes": "colleague-vkx-session", "olbrixSes": "colleague-olbrix-session",
     "tree": [{"name": "Reports", "children": [{"name": "q1.txt", "content": "Q1\n"}]}]}
  ],
  "drives": [
    {"kind": "group", "name": "Team Drive", "collaboDriveId": "@1001", "type": "GROUP", "location": 2,
     "members": [{"userId": "demo", "role": "MANAGER"}, {"userId": "colleague"}],
     "tree": [{"name": "Shared docs", "children": [{"name": "agenda.txt", "content": "agenda\n"}]}]},
    {"kind": "public", "name": "Company", "location": 3,
     "members": [{"userId": "demo", "ownership": "R"}],
     "tree": [{"name": "Handbook.txt", "content": "handbook\n"}]}
  ],
  "shares": [
    {"owner": "colleague", "path": "/Reports", "shareNo": 501, "members": [{"userId": "demo", "ownership": "R"}]}
  ]
})JSON";
  Json::Value v;
  ParseJson(text, &v);
  return v;
}

}  // namespace drivesrv
