// The SQLite wrapper classes.
#include "CppSQLite3.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "TextConvert.h"
#include "plat/wcase.h"
#include "VeskLogger.h"

namespace {

// Destructors and move assignments log through this instead of throwing: they are noexcept, so an
// exception leaving one of them would end the program.
void ReportError(const std::string& text) { CVeskLogger::GetInstance().SendError(Utf8ToWide(text), false); }

// ---- Comparing without regard to case -------------------------------------------------
//
// SQLite's NOCASE and LIKE fold ASCII letters only. Paths and names compare
// with the system's own case mapping instead (plat/wcase.h, per UTF-16 unit),
// the one that lower-cases the keys of the file tables.

// The next code point of UTF-8 text, lower-cased; a byte that starts no
// valid sequence stands for itself.
char32_t NextFolded(const unsigned char*& p, const unsigned char* end) {
  // The lead byte is consumed before any test, so each early return below still moves p on by one
  // and the callers' loops end.
  char32_t c = *p++;
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // The lead byte tells how many bytes follow: 0xC3 gives 1, 0xE2 gives 2, 0xF0 gives 3. A stray
  // continuation byte (0x80 to 0xBF) gives 0 and is returned as it is.
  int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (extra == 0 || end - p < extra) return c;
  // Shifting the mask leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 1, 2 or 3
  // further bytes. For C3 84 this is 3, and the loop makes (3 << 6) | 4 = 0xC4.
  char32_t v = c & (0x3F >> extra);
  for (int i = 0; i < extra; ++i) {
    // p has not moved past the lead byte yet, so after a broken sequence the bytes behind it are
    // read again, each as a start of its own.
    if ((p[i] & 0xC0) != 0x80) return c;
    v = (v << 6) | (p[i] & 0x3F);
  }
  p += extra;
  // ToLowerUnit takes one UTF-16 unit, so code points from 0x10000 up, which would need two, keep
  // their case.
  return v < 0x10000 ? plat::ToLowerUnit(static_cast<char16_t>(v)) : v;
}

// One element per code point lets LikeMatch step by characters, so "_" takes a whole multi-byte
// letter. The reserved n is enough, since each code point uses at least one byte.
std::u32string Folded(const unsigned char* p, size_t n) {
  std::u32string out;
  out.reserve(n);
  const unsigned char* end = p + n;
  while (p < end) out.push_back(NextFolded(p, end));
  return out;
}

// SQLite calls this for COLLATE PATHNOCASE with byte lengths and no promise of a terminating zero,
// hence the end pointers. Any index built with the collation is sorted by this order, so a change
// to the folding would put such an index out of step with its lookups.
int PathNoCaseCompare(void*, int n1, const void* a, int n2, const void* b) {
  auto p = static_cast<const unsigned char*>(a), pe = p + n1;
  auto q = static_cast<const unsigned char*>(b), qe = q + n2;
  while (p < pe && q < qe) {
    char32_t x = NextFolded(p, pe), y = NextFolded(q, qe);
    if (x != y) return x < y ? -1 : 1;
  }
  // At least one side is used up here. The side with text left sorts later: "ab" against "abc"
  // gives 0 - 1 = -1, and two used-up sides give 0.
  return (p < pe) - (q < qe);
}

// LIKE: "%" any run, "_" one character, `escape` (0: none) makes the next
// pattern character literal; letters compare folded.
bool LikeMatch(const std::u32string& pat, const std::u32string& str, char32_t escape) {
  // star is the place of the last "%" met in the pattern and mark the place in the text where its
  // run currently ends. For "a%bc" against "abxbc", "b" matches, "c" fails on "x", the run grows
  // to "bx", and the rest then matches.
  size_t i = 0, j = 0, star = std::u32string::npos, mark = 0;
  while (j < str.size()) {
    // The escape character is tested before the wildcards, so it acts as an escape even if it is
    // "%" or "_" itself. With escape "/", the pattern "a/%b" matches only the text "a%b". An
    // escape at the very end of the pattern matches nothing.
    if (i < pat.size() && escape && pat[i] == escape) {
      if (i + 1 < pat.size() && pat[i + 1] == str[j]) {
        i += 2;
        ++j;
        continue;
      }
    } else if (i < pat.size() && pat[i] == U'%') {
      // The run starts empty; the text position stays put and the rest of the pattern is tried
      // first.
      star = i++;
      mark = j;
      continue;
    } else if (i < pat.size() && (pat[i] == U'_' || pat[i] == str[j])) {
      ++i;
      ++j;
      continue;
    }
    // Without an earlier "%" there is nothing to lengthen, so the mismatch is final.
    if (star == std::u32string::npos) return false;
    // Let the last "%" swallow one more character and try the pattern after it again. Only the
    // last one needs this: a longer run for an earlier "%" could not reach a match that this one
    // misses.
    i = star + 1;
    j = ++mark;
  }
  while (i < pat.size() && pat[i] == U'%') ++i;
  // The text is used up, so what is left of the pattern may only be "%": "ab%%" matches "ab", but
  // "ab_" does not.
  return i == pat.size();
}

// SQLite turns "X LIKE Y ESCAPE Z" into like(Y, X, Z), so the pattern is argument 0 and the tested
// value argument 1.
void LikeFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  for (int k = 0; k < argc; ++k)
    if (sqlite3_value_type(argv[k]) == SQLITE_NULL) return;  // NULL result
  auto text = [&](int k, size_t* n) {
    // The text is asked for before the byte count, because this call may convert the value to
    // UTF-8 and the count must be that of the converted text.
    const unsigned char* t = sqlite3_value_text(argv[k]);
    *n = static_cast<size_t>(sqlite3_value_bytes(argv[k]));
    // A null text pointer becomes an empty string, so Folded gets a valid address to work from.
    return t ? t : reinterpret_cast<const unsigned char*>("");
  };
  size_t pn = 0, sn = 0;
  const unsigned char* pattern = text(0, &pn);
  const unsigned char* value = text(1, &sn);
  char32_t escape = 0;
  if (argc == 3) {
    size_t en = 0;
    const unsigned char* e8 = text(2, &en);
    std::u32string e = Folded(e8, en);
    // The length is counted in code points, so a multi-byte character is accepted as an escape
    // while an empty or longer string is refused. It is folded like the pattern, so a letter used
    // as escape is still recognised there.
    if (e.size() != 1) {
      sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
      return;
    }
    escape = e[0];
  }
  sqlite3_result_int(ctx, LikeMatch(Folded(pattern, pn), Folded(value, sn), escape) ? 1 : 0);
}

}  // namespace

// openFile registers the collation under this name on each connection; a statement that says
// COLLATE PATHNOCASE can be prepared only on a connection that has it.
const char* const kPathNoCase = "PATHNOCASE";

// ---- Kept statements ------------------------------------------------------------------

class CppSQLite3StatementCache {
 public:
  // Bounds: texts with an entry, and reset statements kept per text (one
  // per thread that runs the text at the same time, as a rule).
  static constexpr size_t kMaxTexts = 128;
  // A fifth statement of the same text given back while four are idle is finalized in Give.
  static constexpr size_t kMaxIdle = 4;
  // Leases hold the address of a Slot as a void pointer. That works because unordered_map keeps
  // its elements in place when it grows, and entries are removed only in Close.
  struct Slot {
    std::vector<sqlite3_stmt*> idle;
  };

  // A kept statement of the text (null: none kept, prepare one) and the
  // text's entry (null: the statement will not be kept).
  sqlite3_stmt* Take(const std::string& sql, void** slot) {
    std::lock_guard<std::mutex> lock(m_lock);
    *slot = nullptr;
    if (m_closed) return nullptr;
    auto it = m_slots.find(sql);
    if (it == m_slots.end()) {
      // A full table admits no new text and drops no old one: the first 128 texts keep their
      // entries until Close, and later ones are prepared anew on each use.
      if (m_slots.size() >= kMaxTexts) return nullptr;
      it = m_slots.emplace(sql, Slot{}).first;
    }
    *slot = &it->second;
    // The text is new or its kept statements are all in use. The slot is already set, so the
    // statement the caller now prepares will be kept when it is released.
    if (it->second.idle.empty()) return nullptr;
    sqlite3_stmt* stmt = it->second.idle.back();
    // Taking the statement out of the list makes it the caller's alone, so two threads cannot step
    // the same one.
    it->second.idle.pop_back();
    return stmt;
  }

  // Keeps a reset statement, or finalizes it when the connection closed or
  // the text has enough kept.
  void Give(void* slot, sqlite3_stmt* stmt) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // m_closed must be tested before the slot is touched: Close has cleared m_slots, and a slot
      // pointer from before that points to nothing.
      if (!m_closed && slot) {
        auto* s = static_cast<Slot*>(slot);
        if (s->idle.size() < kMaxIdle) {
          s->idle.push_back(stmt);
          return;
        }
      }
    }
    // Reached with the lock already dropped. For a closed connection this finalize may be the one
    // that lets the deferred close finish.
    sqlite3_finalize(stmt);
  }

  // Before the connection closes: every kept statement is finalized; those
  // still in use are finalized when they are given back.
  void Close() {
    std::lock_guard<std::mutex> lock(m_lock);
    // Set under the same lock as the clearing, so a Give that comes later sees the flag and does
    // not use its old slot.
    m_closed = true;
    for (auto& [sql, slot] : m_slots)
      for (sqlite3_stmt* stmt : slot.idle) sqlite3_finalize(stmt);
    m_slots.clear();
  }

 private:
  // Guards the flag, the map and the idle lists, as statements may be taken and given back on
  // different threads.
  std::mutex m_lock;
  bool m_closed = false;
  std::unordered_map<std::string, Slot> m_slots;
};

int ReleaseSQLiteStatement(sqlite3_stmt* stmt, CppSQLite3Lease& lease) {
  // The lease is moved out and the caller's copy emptied on each path, so a second release cannot
  // give the statement back twice. The local copy also keeps the cache alive until Give has
  // returned, even if the database object has dropped it.
  CppSQLite3Lease held = std::move(lease);
  lease = {};
  if (!stmt) return SQLITE_OK;
  // Without a cache entry the statement simply ends here; sqlite3_finalize returns the error of
  // its last step, if that failed.
  if (!held.cache || !held.slot) return sqlite3_finalize(stmt);
  int rc = sqlite3_reset(stmt);
  if (rc != SQLITE_OK) return sqlite3_finalize(stmt);  // a failed statement is not kept
  // A reset keeps the bound values. They are cleared so that the next user of this text starts
  // with NULL parameters and not with values of the last run.
  sqlite3_clear_bindings(stmt);
  held.cache->Give(held.slot, stmt);
  return SQLITE_OK;
}

// ---- CppSQLite3Exception ---------------------------------------------------------

CppSQLite3Exception::CppSQLite3Exception(int code, const char* text, bool deleteText) : m_code(code) {
  // Gives, for instance, "SQLITE_BUSY[5]: database is locked". The text is copied here, which must
  // happen before the next line may free it.
  m_message = sqlite3_mprintf("%s[%d]: %s", codeName(code), code, text ? text : "");
  // Set for messages that SQLite itself allocated, as from sqlite3_exec; literals and
  // sqlite3_errmsg texts must not be freed.
  if (deleteText && text) sqlite3_free(const_cast<char*>(text));
}

CppSQLite3Exception::CppSQLite3Exception(const CppSQLite3Exception& other) : m_code(other.m_code) {
  // Each exception owns its message because the destructor frees it. The "%s" format keeps percent
  // signs in the message from being read as format codes.
  m_message = other.m_message ? sqlite3_mprintf("%s", other.m_message) : nullptr;
}

CppSQLite3Exception& CppSQLite3Exception::operator=(const CppSQLite3Exception& other) {
  if (this != &other) {
    // The copy is made before the old message is freed, and the self-assignment test keeps the
    // source alive.
    char* copy = other.m_message ? sqlite3_mprintf("%s", other.m_message) : nullptr;
    sqlite3_free(m_message);
    m_message = copy;
    m_code = other.m_code;
  }
  return *this;
}

CppSQLite3Exception::~CppSQLite3Exception() { sqlite3_free(m_message); }

std::string CppSQLite3Exception::describe() const {
  return std::string("CppSQLite3Exception: ") + errorMessage() + " with code " + codeName(m_code);
}

// Compares whole values, so an extended result code, which carries further bits, comes out as
// UNKNOWN_ERROR. The results are literals and need no freeing.
const char* CppSQLite3Exception::codeName(int code) {
  switch (code) {
    case SQLITE_OK: return "SQLITE_OK";
    case SQLITE_ERROR: return "SQLITE_ERROR";
    case SQLITE_INTERNAL: return "SQLITE_INTERNAL";
    case SQLITE_PERM: return "SQLITE_PERM";
    case SQLITE_ABORT: return "SQLITE_ABORT";
    case SQLITE_BUSY: return "SQLITE_BUSY";
    case SQLITE_LOCKED: return "SQLITE_LOCKED";
    case SQLITE_NOMEM: return "SQLITE_NOMEM";
    case SQLITE_READONLY: return "SQLITE_READONLY";
    case SQLITE_INTERRUPT: return "SQLITE_INTERRUPT";
    case SQLITE_IOERR: return "SQLITE_IOERR";
    case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND: return "SQLITE_NOTFOUND";
    case SQLITE_FULL: return "SQLITE_FULL";
    case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL: return "SQLITE_PROTOCOL";
    case SQLITE_EMPTY: return "SQLITE_EMPTY";
    case SQLITE_SCHEMA: return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG: return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
    case SQLITE_MISUSE: return "SQLITE_MISUSE";
    case SQLITE_NOLFS: return "SQLITE_NOLFS";
    case SQLITE_AUTH: return "SQLITE_AUTH";
    case SQLITE_FORMAT: return "SQLITE_FORMAT";
    case SQLITE_RANGE: return "SQLITE_RANGE";
    case SQLITE_ROW: return "SQLITE_ROW";
    case SQLITE_DONE: return "SQLITE_DONE";
    case kCppSQLiteError: return "CPPSQLITE_ERROR";
    default: return "UNKNOWN_ERROR";
  }
}

// ---- CppSQLite3Query -------------------------------------------------------------

CppSQLite3Query::CppSQLite3Query() = default;

// The statement has already been stepped once by the caller: eof false means that the first row is
// ready to read, so a loop reads first and calls moveNext after. With ownStatement false, release
// leaves the statement alone.
CppSQLite3Query::CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool ownStatement, CppSQLite3Lease lease)
    : m_db(db),
      m_stmt(stmt),
      m_eof(eof),
      m_columns(sqlite3_column_count(stmt)),
      m_ownStatement(ownStatement),
      m_lease(std::move(lease)) {}

CppSQLite3Query::CppSQLite3Query(CppSQLite3Query&& other) noexcept
    : m_db(other.m_db), m_stmt(other.m_stmt), m_eof(other.m_eof), m_columns(other.m_columns),
      m_ownStatement(other.m_ownStatement), m_lease(std::move(other.m_lease)), m_names(std::move(other.m_names)),
      m_asked(std::move(other.m_asked)) {
  other.m_names.clear();
  other.m_asked.clear();
  // A null statement makes the source's destructor do nothing; otherwise both objects would
  // release the same statement.
  other.m_stmt = nullptr;
  other.m_eof = true;
  other.m_columns = 0;
  other.m_ownStatement = false;
}

CppSQLite3Query& CppSQLite3Query::operator=(CppSQLite3Query&& other) noexcept {
  if (this == &other) return *this;
  try {
    // The old statement is released before its pointer is overwritten, or it would leak. Errors
    // are only logged, since this operator must not throw.
    release();
  } catch (const CppSQLite3Exception& e) {
    ReportError(e.describe() + " occured in CppSQLite3Query::operator=");
  } catch (...) {
    ReportError("Unexpected error occured in CppSQLite3Query::operator=");
  }
  m_stmt = nullptr;
  m_db = other.m_db;
  m_stmt = other.m_stmt;
  m_eof = other.m_eof;
  m_columns = other.m_columns;
  m_ownStatement = other.m_ownStatement;
  m_lease = std::move(other.m_lease);
  other.m_lease = {};
  m_names = std::move(other.m_names);
  m_asked = std::move(other.m_asked);
  other.m_names.clear();
  other.m_asked.clear();
  other.m_stmt = nullptr;
  other.m_eof = true;
  other.m_columns = 0;
  other.m_ownStatement = false;
  return *this;
}

CppSQLite3Query::~CppSQLite3Query() {
  try {
    release();
  } catch (const CppSQLite3Exception& e) {
    ReportError(e.describe() + " occured in CppSQLite3Query::~CppSQLite3Query");
  } catch (...) {
    ReportError("Unexpected error occured in CppSQLite3Query::~CppSQLite3Query");
  }
}

// The pointer is null in a default-built or moved-from query, after release and after a failed
// moveNext.
void CppSQLite3Query::checkStatement() {
  if (!m_stmt) throw CppSQLite3Exception(kCppSQLiteError, "Null Virtual Machine pointer");
}

// Columns count from 0. SQLite leaves the result for a column out of range undefined, so the bad
// index is stopped here; a good one is returned for use within a call.
int CppSQLite3Query::checkIndex(int index) {
  checkStatement();
  if (index < 0 || index >= m_columns) throw CppSQLite3Exception(kCppSQLiteError, "Invalid field index requested");
  return index;
}

bool CppSQLite3Query::atEnd() {
  checkStatement();
  return m_eof;
}

// Text pointers read from the previous row become invalid here. Test atEnd before each call: by
// default SQLite restarts a finished statement when it is stepped again.
void CppSQLite3Query::moveNext() {
  checkStatement();
  int rc = sqlite3_step(m_stmt);
  if (rc == SQLITE_DONE) {
    m_eof = true;
  } else if (rc == SQLITE_ROW) {
    m_eof = false;
  } else {
    rc = ReleaseSQLiteStatement(m_stmt, m_lease);
    // A failed step ends the query: its statement is gone, so later calls throw and the destructor
    // has nothing left to release.
    m_stmt = nullptr;
    throw CppSQLite3Exception(rc, m_db ? sqlite3_errmsg(m_db) : "");
  }
}

// May be called more than once; the second call finds no statement. Calling it early ends the read
// before the object goes out of scope.
void CppSQLite3Query::release() {
  if (m_stmt && m_ownStatement) {
    int rc = ReleaseSQLiteStatement(m_stmt, m_lease);
    // Cleared before the throw, so that the destructor does not release the statement a second
    // time.
    m_stmt = nullptr;
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, m_db ? sqlite3_errmsg(m_db) : "");
  }
  m_stmt = nullptr;
  m_lease = {};
  m_names.clear();
  m_asked.clear();
}

// Names are compared with case, and with equal column names the first one wins. A null or unknown
// name throws.
int CppSQLite3Query::columnIndex(const char* name) {
  checkStatement();
  if (name) {
    // The same text at the same place is the same name (checked: a caller's
    // buffer may hold another name by now).
    for (const auto& [text, index] : m_asked)
      if (text == name && m_names[static_cast<size_t>(index)] == name) return index;
    // The names are copied from SQLite once, on the first lookup, and serve the remaining rows.
    if (m_names.empty()) {
      m_names.reserve(static_cast<size_t>(m_columns));
      for (int i = 0; i < m_columns; ++i) {
        const char* n = sqlite3_column_name(m_stmt, i);
        m_names.emplace_back(n ? n : "");
      }
    }
    for (int i = 0; i < m_columns; ++i) {
      if (m_names[static_cast<size_t>(i)] == name) {
        // Only the caller's pointer is stored, and it is compared but not read through later, so
        // the buffer may be gone by then. The limit keeps the linear search short when callers
        // pass ever new addresses.
        if (m_asked.size() < 32) m_asked.emplace_back(name, i);
        return i;
      }
    }
  }
  throw CppSQLite3Exception(kCppSQLiteError, "Invalid field name requested");
}

// Ask for the type before fetching the value: SQLite does not define the type any more once a
// fetch has converted the column.
int CppSQLite3Query::columnType(int index) { return sqlite3_column_type(m_stmt, checkIndex(index)); }

bool CppSQLite3Query::isNull(const char* name) { return columnType(columnIndex(name)) == SQLITE_NULL; }

// The default stands in for NULL only. Other values are converted by SQLite, so text without a
// leading number gives 0.
int CppSQLite3Query::intValue(int index, int defaultValue) {
  if (columnType(index) == SQLITE_NULL) return defaultValue;
  return sqlite3_column_int(m_stmt, index);
}

int CppSQLite3Query::intValue(const char* name, int defaultValue) { return intValue(columnIndex(name), defaultValue); }

int64_t CppSQLite3Query::int64Value(int index, int64_t defaultValue) {
  if (columnType(index) == SQLITE_NULL) return defaultValue;
  return sqlite3_column_int64(m_stmt, index);
}

int64_t CppSQLite3Query::int64Value(const char* name, int64_t defaultValue) {
  return int64Value(columnIndex(name), defaultValue);
}

// The pointer belongs to SQLite and lasts until the next moveNext or release, so copy what must
// live longer. Callers still test for null, which SQLite returns when it runs out of memory.
const char* CppSQLite3Query::textValue(int index, const char* defaultValue) {
  if (columnType(index) == SQLITE_NULL) return defaultValue;
  return reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
}

const char* CppSQLite3Query::textValue(const char* name, const char* defaultValue) {
  return textValue(columnIndex(name), defaultValue);
}

// The row readers skip all checks for speed in loops: the query must stand on a row and the index
// must be valid. A NULL column reads as 0, and as a null pointer in rowText.
int CppSQLite3Query::rowInt(int index) const { return sqlite3_column_int(m_stmt, index); }

int64_t CppSQLite3Query::rowInt64(int index) const { return sqlite3_column_int64(m_stmt, index); }

const char* CppSQLite3Query::rowText(int index) const {
  return reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
}

// ---- CppSQLite3Table -------------------------------------------------------------

CppSQLite3Table::CppSQLite3Table() = default;

// Takes over the array of sqlite3_get_table: the column names come first, then the cells row by
// row. The first row is selected from the start.
CppSQLite3Table::CppSQLite3Table(char** results, int rows, int columns)
    : m_columns(columns), m_rows(rows), m_current(0), m_results(results) {}

CppSQLite3Table::CppSQLite3Table(CppSQLite3Table&& other) noexcept
    : m_columns(other.m_columns), m_rows(other.m_rows), m_current(other.m_current), m_results(other.m_results) {
  // The source gives up the array, which may be freed only once.
  other.m_results = nullptr;
  other.m_rows = other.m_columns = other.m_current = 0;
}

CppSQLite3Table& CppSQLite3Table::operator=(CppSQLite3Table&& other) noexcept {
  if (this == &other) return *this;
  try {
    release();
  } catch (...) {
    ReportError("Unexpected error occured in CppSQLite3Table::operator=");
  }
  m_columns = other.m_columns;
  m_rows = other.m_rows;
  m_current = other.m_current;
  m_results = other.m_results;
  other.m_results = nullptr;
  other.m_rows = other.m_columns = other.m_current = 0;
  return *this;
}

CppSQLite3Table::~CppSQLite3Table() {
  try {
    release();
  } catch (...) {
    ReportError("Unexpected error occured in CppSQLite3Table::~CppSQLite3Table");
  }
}

void CppSQLite3Table::checkResults() {
  if (!m_results) throw CppSQLite3Exception(kCppSQLiteError, "Null Results pointer");
}

int CppSQLite3Table::rowCount() {
  checkResults();
  return m_rows;
}

int CppSQLite3Table::numFields() {
  checkResults();
  return m_columns;
}

void CppSQLite3Table::selectRow(int row) {
  checkResults();
  // With no rows the upper bound is -1, so each index is refused.
  if (row < 0 || row > m_rows - 1) throw CppSQLite3Exception(kCppSQLiteError, "Invalid row index requested");
  m_current = row;
}

const char* CppSQLite3Table::cellText(const char* name, const char* defaultValue) {
  checkResults();
  if (name) {
    for (int c = 0; c < m_columns; ++c) {
      if (m_results[c] && std::strcmp(m_results[c], name) == 0) {
        // The + 1 skips the row of names. With 3 columns, row 1 and column 2 the cell is (1 + 1) *
        // 3 + 2 = 8. A NULL in the database is a null pointer here.
        const char* cell = m_results[(m_current + 1) * m_columns + c];
        return cell ? cell : defaultValue;
      }
    }
  }
  throw CppSQLite3Exception(kCppSQLiteError, "Invalid field name requested");
}

int CppSQLite3Table::cellInt(const char* name, int defaultValue) {
  // Passing null as the default tells a NULL cell from a real text; "12abc" then gives 12 and
  // "abc" gives 0.
  const char* cell = cellText(name, nullptr);
  if (!cell) return defaultValue;
  return static_cast<int>(std::strtol(cell, nullptr, 10));
}

void CppSQLite3Table::release() {
  if (m_results) {
    // The array and its texts are one set of allocations that only sqlite3_free_table can free,
    // given the original pointer.
    sqlite3_free_table(m_results);
    m_results = nullptr;
  }
}

// ---- CppSQLite3Statement -----------------------------------------------------------

CppSQLite3Statement::CppSQLite3Statement() = default;

CppSQLite3Statement::CppSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt, CppSQLite3Lease lease)
    : m_db(db), m_stmt(stmt), m_lease(std::move(lease)) {}

CppSQLite3Statement::CppSQLite3Statement(CppSQLite3Statement&& other) noexcept
    : m_db(other.m_db), m_stmt(other.m_stmt), m_lease(std::move(other.m_lease)) {
  other.m_stmt = nullptr;
  other.m_lease = {};
}

CppSQLite3Statement& CppSQLite3Statement::operator=(CppSQLite3Statement&& other) noexcept {
  if (this != &other) {
    // The old statement goes back under its own lease before both are replaced; the result is
    // dropped because this operator must not throw.
    if (m_stmt) ReleaseSQLiteStatement(m_stmt, m_lease);
    m_db = other.m_db;
    m_stmt = other.m_stmt;
    m_lease = std::move(other.m_lease);
    other.m_stmt = nullptr;
    other.m_lease = {};
  }
  return *this;
}

CppSQLite3Statement::~CppSQLite3Statement() {
  try {
    finalize();
  } catch (const CppSQLite3Exception& e) {
    ReportError(e.describe() + " occured in CppSQLite3Statement::~CppSQLite3Statement");
  } catch (...) {
    ReportError("Unexpected error occured in CppSQLite3Statement::~CppSQLite3Statement");
  }
}

void CppSQLite3Statement::checkDB() {
  if (!m_db) throw CppSQLite3Exception(kCppSQLiteError, "Database not open");
}

// The pointer is also null after runQuery, which hands the statement on, and after finalize.
void CppSQLite3Statement::checkStatement() {
  if (!m_stmt) throw CppSQLite3Exception(kCppSQLiteError, "Null Virtual Machine pointer");
}

// Parameters count from 1, unlike columns. SQLite refuses to bind while a statement is in the
// middle of a run; runStatement resets it, so new values can follow at once.
void CppSQLite3Statement::bindInt(int index, int value) {
  checkStatement();
  int rc = sqlite3_bind_int(m_stmt, index, value);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding int param");
}

void CppSQLite3Statement::bindInt64(int index, int64_t value) {
  checkStatement();
  int rc = sqlite3_bind_int64(m_stmt, index, value);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding int param");
}

void CppSQLite3Statement::bindText(int index, const std::string& utf8) {
  checkStatement();
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so callers may pass a temporary string.
  // The explicit length makes a terminating zero unnecessary.
  int rc = sqlite3_bind_text(m_stmt, index, utf8.data(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding string param");
}

void CppSQLite3Statement::bindNull(int index) {
  checkStatement();
  int rc = sqlite3_bind_null(m_stmt, index);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "Error binding NULL param");
}

// For statements that yield no rows; a returned row ends in the exception too. The bindings
// survive the reset, so the statement can be run again with only the changed values bound.
int CppSQLite3Statement::runStatement() {
  checkDB();
  checkStatement();
  int rc = sqlite3_step(m_stmt);
  if (rc == SQLITE_DONE) {
    int changes = sqlite3_changes(m_db);
    sqlite3_reset(m_stmt);
    return changes;
  }
  // The reset yields the error code of the failed step and leaves the statement ready for another
  // try.
  rc = sqlite3_reset(m_stmt);
  throw CppSQLite3Exception(rc, sqlite3_errmsg(m_db));
}

CppSQLite3Query CppSQLite3Statement::runQuery() {
  checkDB();
  checkStatement();
  // Statement and lease leave this object before the first step, so exactly one owner is left
  // whatever the step returns. To run the query again, prepare a new statement.
  sqlite3_stmt* stmt = m_stmt;
  m_stmt = nullptr;
  CppSQLite3Lease lease = std::move(m_lease);
  m_lease = {};
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return CppSQLite3Query(m_db, stmt, true, true, std::move(lease));
  if (rc == SQLITE_ROW) return CppSQLite3Query(m_db, stmt, false, true, std::move(lease));
  rc = ReleaseSQLiteStatement(stmt, lease);
  throw CppSQLite3Exception(rc, sqlite3_errmsg(m_db));
}

void CppSQLite3Statement::finalize() {
  if (m_stmt) {
    int rc = ReleaseSQLiteStatement(m_stmt, m_lease);
    // Cleared before a possible throw, so the destructor does not release it again.
    m_stmt = nullptr;
    if (rc != SQLITE_OK && m_db) throw CppSQLite3Exception(rc, sqlite3_errmsg(m_db));
  }
}

// ---- CppSQLite3DB ------------------------------------------------------------------

CppSQLite3DB::CppSQLite3DB() = default;

CppSQLite3DB::~CppSQLite3DB() { closeFile(); }

void CppSQLite3DB::checkDB() {
  if (!m_db) throw CppSQLite3Exception(kCppSQLiteError, "Database not open");
}

void CppSQLite3DB::openFile(const char* utf8Path) {
  closeFile();
  int rc = sqlite3_open_v2(utf8Path, &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // The exception copies the message first, because the text belongs to the handle that is
    // closed next. SQLite usually hands out a handle even when opening fails, and it must be
    // closed.
    CppSQLite3Exception e(rc, m_db ? sqlite3_errmsg(m_db) : "");
    if (m_db) sqlite3_close(m_db);
    m_db = nullptr;
    throw e;
  }
  // Each connection gets a cache of its own, as a prepared statement works only on the connection
  // that compiled it.
  m_cache = std::make_shared<CppSQLite3StatementCache>();
  sqlite3_create_collation_v2(m_db, kPathNoCase, SQLITE_UTF8, nullptr, &PathNoCaseCompare, nullptr);
  // Both forms of LIKE, without and with ESCAPE, must be replaced, or they would fold letters
  // differently. SQLite does not use an index for LIKE once the function is overridden.
  for (int args : {2, 3})
    sqlite3_create_function_v2(m_db, "like", args, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &LikeFunction,
                               nullptr, nullptr, nullptr);
  // The handler belongs to the connection, so the remembered time-out is set again after each
  // open.
  setBusyWait(m_busyTimeoutMs);
}

void CppSQLite3DB::closeFile() {
  if (m_cache) {
    // The kept statements go first. Those in use keep the cache alive through their leases and are
    // finalized when given back, as the closed flag says.
    m_cache->Close();
    m_cache.reset();
  }
  if (m_db) {
    // Statements still alive are finalized by their owners; close_v2 defers
    // the close until then.
    sqlite3_close_v2(m_db);
    m_db = nullptr;
  }
}

// The busy wait: a locked file is tried again every few hundred
// microseconds until the time-out has passed. SQLite's own busy timeout
// backs off to sleeps of 100 ms, which keeps a reader waiting long after a
// writer's commit has ended; the total wait is the same.
int CppSQLite3DB::busyHandler(void* self, int count) {
  auto* db = static_cast<CppSQLite3DB*>(self);
  auto now = std::chrono::steady_clock::now();
  // SQLite counts from 0 for each new wait on a lock, so the clock starts anew here.
  if (count == 0) db->m_busySince = now;
  // Returning 0 makes SQLite stop trying and report SQLITE_BUSY to the caller.
  if (now - db->m_busySince >= std::chrono::milliseconds(db->m_busyTimeoutMs)) return 0;
  // The first ten tries come 100 microseconds apart, about 1 ms in all, for short commits; later
  // ones wait 500 to spare the processor.
  std::this_thread::sleep_for(std::chrono::microseconds(count < 10 ? 100 : 500));
  return 1;
}

void CppSQLite3DB::setBusyWait(int milliseconds) {
  m_busyTimeoutMs = milliseconds;
  if (m_db) {
    if (milliseconds > 0) {
      // The connection keeps this object's address, so the object must stay in place while the
      // connection is open. Zero or less removes the handler, and a locked file then fails at
      // once.
      sqlite3_busy_handler(m_db, &CppSQLite3DB::busyHandler, this);
    } else {
      sqlite3_busy_handler(m_db, nullptr, nullptr);
    }
  }
}

// The text may hold several statements, which run in turn up to the first failure. The returned
// count is that of the latest insert, update or delete, so after SAVEPOINT or similar it still
// shows an earlier one.
int CppSQLite3DB::runStatement(const char* sql) {
  checkDB();
  char* error = nullptr;
  int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &error);
  // The hook is told whether the connection is outside a transaction. It runs before the error
  // test because a failed statement may also have ended one.
  if (m_statementHook) m_statementHook(m_statementHookContext, sqlite3_get_autocommit(m_db) != 0);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, error, true);
  return sqlite3_changes(m_db);
}

sqlite3_stmt* CppSQLite3DB::compile(const char* sql) {
  checkDB();
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, "");
  return stmt;
}

// The first step happens here, so errors of execution appear now and not at the first read. The
// statement has no lease and is finalized when the query ends.
CppSQLite3Query CppSQLite3DB::runQuery(const char* sql) {
  sqlite3_stmt* stmt = compile(sql);
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return CppSQLite3Query(m_db, stmt, true);
  if (rc == SQLITE_ROW) return CppSQLite3Query(m_db, stmt, false);
  rc = sqlite3_finalize(stmt);
  throw CppSQLite3Exception(rc, sqlite3_errmsg(m_db));
}

int CppSQLite3DB::runScalar(const char* sql) {
  CppSQLite3Query q = runQuery(sql);
  if (q.atEnd() || q.numFields() < 1) throw CppSQLite3Exception(kCppSQLiteError, "Invalid scalar query");
  // A NULL result counts as 0, while a result without a row is an error.
  const char* text = q.textValue(0, "0");
  return static_cast<int>(std::strtol(text ? text : "0", nullptr, 10));
}

// The whole result is copied into memory as text, so no statement stays open and the table may be
// changed while the rows are gone through.
CppSQLite3Table CppSQLite3DB::loadTable(const char* sql) {
  checkDB();
  char** results = nullptr;
  int rows = 0, columns = 0;
  char* error = nullptr;
  int rc = sqlite3_get_table(m_db, sql, &results, &rows, &columns, &error);
  if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, error, true);
  return CppSQLite3Table(results, rows, columns);
}

CppSQLite3Statement CppSQLite3DB::prepareStatement(const char* sql) {
  sqlite3_stmt* stmt = compile(sql);
  return CppSQLite3Statement(m_db, stmt);
}

// Entries are found by the exact text, so values should be bound and not written into it;
// otherwise each value would use up one of the limited entries.
CppSQLite3Statement CppSQLite3DB::prepareCached(const std::string& sql) {
  checkDB();
  void* slot = nullptr;
  sqlite3_stmt* stmt = m_cache ? m_cache->Take(sql, &slot) : nullptr;
  if (!stmt) stmt = compile(sql.c_str());
  CppSQLite3Lease lease;
  // The lease shares ownership of the cache. Without a slot it stays empty, and the statement is
  // finalized after use.
  if (slot) lease = {m_cache, slot};
  return CppSQLite3Statement(m_db, stmt, std::move(lease));
}

int CppSQLite3DB::runCachedStatement(const std::string& sql) {
  CppSQLite3Statement stmt = prepareCached(sql);
  int changes = 0;
  try {
    changes = stmt.runStatement();
  } catch (const CppSQLite3Exception&) {
    // The hook must hear of the transaction state on failure as well, before the exception goes on
    // to the caller.
    if (m_statementHook) m_statementHook(m_statementHookContext, sqlite3_get_autocommit(m_db) != 0);
    throw;
  }
  if (m_statementHook) m_statementHook(m_statementHookContext, sqlite3_get_autocommit(m_db) != 0);
  return changes;
}

bool CppSQLite3DB::tableExists(const char* table) {
  // Table names are the schema's own fixed names; the format stays within
  // its 128-byte buffer for names of up to 62 bytes.
  char sql[128];
  // %Q puts the name in single quotes and doubles any quote inside it, so it stays one string
  // literal.
  sqlite3_snprintf(sizeof(sql), sql, "select count(*) from sqlite_master where type='table' and name=%Q", table);
  return runScalar(sql) > 0;
}
