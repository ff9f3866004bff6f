// The database manager: opening and closing the file with its tables, the
// statement runner and the shared read routines.
#include "DBManager.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DBHelpers.h"
#include "DataFolders.h"
#include "LogManager.h"
#include "PerformanceLog.h"
#include "TextConvert.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/path.h"
#include "plat/wal_checkpoints.h"
#include "plat/wcase.h"

// ---- Small helpers -------------------------------------------------------------------

const RootKindInfo kRootKinds[4] = {
    {1, u". Personal_Root", "tb_file_info_personal"},
    {2, u". Shared_folder", "tb_file_info_shared"},
    {3, u". Group_Root", "tb_file_info_group"},
    {4, u". Public_Root", "tb_file_info_public"},
};

std::string FileTimeToText(const SyncFileTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%d:%d", static_cast<int32_t>(t.low), static_cast<int32_t>(t.high));
  return buf;
}

namespace {

// The number in [text, end) in the form FileTimeToText writes: an optional
// "-" and 1 to 18 digits (no overflow). False for any other form, which
// strtol reads instead.
bool ParsePlainNumber(const char* text, const char* end, long& value) {
  const bool negative = text < end && *text == '-';
  if (negative) ++text;
  if (text == end || end - text > 18) return false;
  uint64_t v = 0;
  for (; text < end; ++text) {
    const unsigned digit = static_cast<unsigned>(*text - '0');
    if (digit > 9) return false;
    v = v * 10 + digit;
  }
  value = negative ? -static_cast<long>(v) : static_cast<long>(v);
  return true;
}

}  // namespace

bool ParseFileTimeText(const char* text, SyncFileTime& t) {
  if (!text) return false;
  const char* colon = std::strchr(text, ':');
  if (!colon) return false;
  long low = 0, high = 0;
  if (!ParsePlainNumber(text, colon, low)) low = std::strtol(std::string(text, colon).c_str(), nullptr, 10);
  // strtol of the second half stops at the first character that is no digit.
  const char* stop = colon + 1 + (colon[1] == '-');
  while (*stop >= '0' && *stop <= '9') ++stop;
  if (!ParsePlainNumber(colon + 1, stop, high)) high = std::strtol(colon + 1, nullptr, 10);
  t.low = static_cast<uint32_t>(static_cast<int32_t>(low));
  t.high = static_cast<uint32_t>(static_cast<int32_t>(high));
  return true;
}

void CopyToFixed(char16_t* dst, size_t n, std::u16string_view src) {
  if (!dst || n == 0) return;
  size_t len = std::min(src.size(), n - 1);
  std::copy(src.begin(), src.begin() + len, dst);
  dst[len] = 0;
}

std::string SqlText::Describe() const {
  std::string out = sql;
  if (!values.empty()) {
    out += " [";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out += ", ";
      const Value& v = values[i];
      if (v.kind == Value::kText) {
        out += "'" + v.text + "'";
      } else if (v.kind == Value::kInt) {
        out += std::to_string(v.number);
      } else {
        out += "NULL";
      }
    }
    out += "]";
  }
  return out;
}

CppSQLite3Statement SqlText::Prepare(CppSQLite3DB& db) const {
  CppSQLite3Statement stmt = db.prepareCached(sql);
  for (size_t i = 0; i < values.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    const Value& v = values[i];
    if (v.kind == Value::kText) {
      stmt.bindText(index, v.text);
    } else if (v.kind == Value::kInt) {
      stmt.bindInt64(index, v.number);
    } else {
      stmt.bindNull(index);
    }
  }
  return stmt;
}

namespace {

void Log(int32_t category, int32_t level, const std::u16string& text) { WriteLog(category, level, text); }

std::string FileTableSql(const char* table) {
  return std::string("CREATE TABLE ") + table +
         " (file_name TEXT, dir_flag INTEGER, sync_state INTERGER, file_time TEXT, file_size INTEGER, "
         "relative_path TEXT, parent_path TEXT, file_resourcekey TEXT, file_attribute INTERGER, "
         "PRIMARY KEY (file_name, parent_path));";
}

}  // namespace

// ---- Construction, open and close ----------------------------------------------------------

CDBManager::CDBManager(bool previousGeneration) : m_previousGeneration(previousGeneration) {}

CDBManager::~CDBManager() {
  if (m_db) m_db->closeFile();
  m_db.reset();
  FlushStatementLines();
}

int32_t CDBManager::OpenSyncLogMgr(const char16_t* folder, const char16_t* file) {
  if (!folder || !file) return 0;
  std::lock_guard<std::mutex> lock(m_openLock);
  // The same names are the same database only while they still name the
  // open file: once the data folder maps elsewhere, the open file is
  // another account's state (a sync would decide deletes from its rows).
  if (m_isOpen && m_folder == folder && m_fileName == file && HostPathFor(folder, file) == m_hostPath) return 1;
  if (m_isOpen) CloseSyncLogMgr();
  if (!OpenSQLiteDB(folder, file)) return 0;
  m_folder = folder;
  m_fileName = file;
  return 1;
}

std::string CDBManager::HostPathFor(const char16_t* folder, const char16_t* file) {
  char16_t root[1025] = {};
  if (!CopyDataRootFolder(root, 1025)) return {};
  return plat::HostPathOf(std::u16string(root) + u"\\" + folder + u"\\SyncLog" + file).string();
}

void CDBManager::CloseSyncLogMgr() {
  m_ready = false;
  if (!m_db) return;
  m_db->closeFile();
  FlushStatementLines();
  m_db.reset();
  m_isOpen = 0;
  m_hostPath.clear();
  // The performance recorder stays: it is the process's, and other threads
  // may be inside its scopes.
}

bool CDBManager::CreateFileInfoTable(const char* table) {
  std::string sql = FileTableSql(table);
  Log(LogCategoryGeneral, LogLevelInfo, Utf8ToWide(sql));
  return _ExecDMLQuery(sql.c_str());
}

int32_t CDBManager::OpenSQLiteDB(const char16_t* folder, const char16_t* file) {
  static const std::u16string kFn = u"CDBManager::OpenSQLiteDB";
  PerformanceLog::CreateInstance(1);  // the process's recorder, made once
  char16_t root[1025] = {};
  if (!CopyDataRootFolder(root, 1025)) {
    Log(LogCategorySync, LogLevelWarning, kFn + u": Failed get data root folder" + root);
    return 0;
  }
  // The data root and the database hold every file name, resource key and
  // upload address: they are the user's alone. This also tightens what an
  // earlier run left.
  plat::RestrictToOwner(root);
  std::u16string path = std::u16string(root) + u"\\" + folder;
  plat::CreateDirectory(path);
  path += u"\\SyncLog";
  plat::CreateDirectory(path);
  plat::RestrictToOwner(path);
  path += file;

  m_db = std::make_unique<CppSQLite3DB>();
  // SQLite works on the host file that the Windows path names.
  std::string hostPath = plat::HostPathOf(path).string();
  try {
    if (hostPath.empty()) throw CppSQLite3Exception(SQLITE_CANTOPEN, "path cannot be mapped");
    m_db->openFile(hostPath.c_str());
    RegisterMoveRowFunctions(m_db->handle());
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    m_db.reset();
    Log(LogCategorySync, LogLevelWarning, kFn + u": open error" + path);
    return 0;
  }
  // The file exists now (empty when new): nothing is in it before it is the
  // user's alone. The journal files SQLite makes take the file's mode.
  for (const char16_t* suffix : {u"", u"-wal", u"-shm", u"-journal"}) plat::RestrictToOwner(path + suffix);
  m_hostPath = hostPath;
  m_isOpen = 1;
  if (!m_previousGeneration) {
    // Write-ahead log: readers (the shell extension's icon reads) never wait
    // for a writer's transaction; writers still wait for each other within
    // the busy time-out. The previous generations' files are only read and
    // keep their journal.
    //
    // In that mode a commit is complete once its pages are in the log file
    // (the system's cache), without waiting for the disk: an ended or killed
    // process loses nothing committed. After a power loss the file opens at
    // an earlier commit, never a torn one: every row is then as it was
    // before some of the last bookings, never ahead of what happened, since
    // each booking is written after its action; the next run determines
    // those items again.
    try {
      CppSQLite3Query mode = m_db->runQuery("PRAGMA journal_mode=WAL;");
      const char* now = mode.atEnd() ? "" : mode.textValue(0, "");
      const bool wal = now && std::strcmp(now, "wal") == 0;
      mode.release();
      if (wal) {
        m_db->runStatement("PRAGMA synchronous=NORMAL;");
        // Its checkpoints (two syncs of the disk each) off the thread that
        // books the items.
        plat::walcheck::Attach(m_db->handle(), hostPath);
      }
    } catch (const CppSQLite3Exception&) {
      Log(LogCategorySync, LogLevelWarning, kFn + u": journal mode not changed" + path);
    }
  }
  // The held statement lines of a transaction go to the log right before
  // it ends.
  auto flush = [](void* self) {
    static_cast<CDBManager*>(self)->KeptRootsChanged();
    static_cast<CDBManager*>(self)->FlushStatementLines();
    return 0;
  };
  sqlite3_commit_hook(m_db->handle(), flush, this);
  sqlite3_rollback_hook(m_db->handle(),
                        [](void* self) {
                          static_cast<CDBManager*>(self)->KeptRootsChanged();
                          static_cast<CDBManager*>(self)->FlushStatementLines();
                        },
                        this);
  // Every transaction statement (a savepoint rolled back and released ends
  // with neither hook); the held lines once no transaction is open.
  m_db->setStatementHook(
      [](void* self, bool autocommit) {
        static_cast<CDBManager*>(self)->KeptRootsChanged();
        if (autocommit) static_cast<CDBManager*>(self)->FlushStatementLines();
      },
      this);
  // A row of the root table changed on this connection.
  sqlite3_update_hook(
      m_db->handle(),
      [](void* self, int, const char*, const char* table, sqlite3_int64) {
        if (table && std::strcmp(table, "tb_sync_conf_info") == 0) static_cast<CDBManager*>(self)->KeptRootsChanged();
      },
      this);

  struct Table {
    const char* name;
    std::string sql;
    int kind;  // which failure lines to write
  };
  const Table tables[] = {
      {"tb_sync_conf_info",
       "CREATE TABLE tb_sync_conf_info (localpath TEXT PRIMARY KEY, update_base_time TEXT DEFAULT '0:0', "
       "sync_state INTEGER, syncType int NOT NULL DEFAULT(0));",
       0},
      {"tb_sync_conf_local_info",
       "CREATE TABLE tb_sync_conf_local_info (id integer primary key autoincrement, localpath TEXT, "
       "server_path TEXT, last_sync_time double, tb_fail_folder_info TEXT, is_folder int NOT NULL DEFAULT(1), "
       "file_resourcekey TEXT, topic TEXT);",
       0},
      {"tb_sync_failure_list",
       "CREATE TABLE tb_sync_failure_list (relative_path TEXT PRIMARY KEY, check_flag INTEGER NOT NULL "
       "DEFAULT(0));",
       1},
      {"tb_file_info_personal", "", 2},
      {"tb_file_info_shared", "", 2},
      {"tb_file_info_group", "", 2},
      {"tb_file_info_public", "", 2},
      {"tb_file_info_migratefailed",
       "CREATE TABLE tb_file_info_migratefailed (localpath TEXT PRIMARY KEY, errorcode INTEGER NOT NULL "
       "DEFAULT(0));",
       3},
      {"tb_file_open_info",
       "CREATE TABLE tb_file_open_info (id integer primary key autoincrement,relative_path TEXT,ts TIMESTAMP "
       "DEFAULT CURRENT_TIMESTAMP);",
       3},
      {"tb_sync_check_upload_info",
       "CREATE TABLE tb_sync_check_upload_info (localpath TEXT, domin TEXT, action TEXT);", 4},
  };
  auto fail = [&]() {
    m_db->closeFile();
    m_db.reset();
    m_isOpen = 0;
    m_hostPath.clear();
    return 0;
  };
  try {
    for (const Table& t : tables) {
      if (m_db->tableExists(t.name)) continue;
      bool ok;
      if (t.kind == 2) {
        ok = CreateFileInfoTable(t.name);
      } else {
        if (t.kind != 4) Log(LogCategoryGeneral, LogLevelInfo, Utf8ToWide(t.sql));
        ok = _ExecDMLQuery(t.sql.c_str());
      }
      if (ok) continue;
      switch (t.kind) {
        case 0:
          Log(LogCategorySync, LogLevelWarning, kFn + u": execute error->" + Utf8ToWide(t.sql));
          break;
        case 1:
          Log(LogCategoryGeneral, LogLevelInfo, u"Failed to create failure list table.");
          Log(LogCategorySync, LogLevelWarning, kFn + u": execute error->" + Utf8ToWide(t.sql));
          break;
        case 2:
          Log(LogCategorySync, LogLevelError, kFn + u": execute error->" + Utf8ToWide(t.name));
          break;
        case 3:
          Log(LogCategorySync, LogLevelError, kFn + u": execute error->" + Utf8ToWide(t.sql));
          break;
        default:
          Log(LogCategoryGeneral, LogLevelError, u"Failed to create upload list table.");
          break;
      }
      return fail();
    }
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    Log(LogCategorySync, LogLevelError, kFn + u": DB exception" + path);
    return fail();
  }
  // A row is found by its resource key (a request naming only the key, a
  // push notice) without reading the whole table: one index per file table,
  // made once (on an older file, the first time it is opened here). Without
  // it the lookups still work, row by row.
  for (const RootKindInfo& k : kRootKinds) {
    const std::string sql = std::string("CREATE INDEX IF NOT EXISTS ") + k.table + "_resourcekey ON " + k.table +
                            " (file_resourcekey);";
    try {
      m_db->runStatement(sql.c_str());
    } catch (const CppSQLite3Exception& e) {
      Log(LogCategorySync, LogLevelWarning, kFn + u": the resource key index was not made->" + Utf8ToWide(sql));
    }
  }
  // The moves made here that the server has not answered yet, kept for a
  // start. Without the table the owed moves live in the running manager
  // alone.
  try {
    m_db->runStatement(
        "CREATE TABLE IF NOT EXISTS tb_owed_move (root TEXT, seq INTEGER, item_key TEXT, old_relative TEXT, "
        "new_relative TEXT, dir_flag INTEGER, config_follows INTEGER, requests TEXT);");
  } catch (const CppSQLite3Exception& e) {
    Log(LogCategorySync, LogLevelWarning, kFn + u": the owed move table was not made");
  }
  m_isOpen = 1;
  m_ready = true;
  return 1;
}

// ---- Statement execution -------------------------------------------------------------------

namespace {

// Held lines are written once this many wait, so that a long transaction
// neither holds much memory nor keeps its lines from the log for long.
constexpr int32_t kMaxHeldLines = 100;
constexpr size_t kMaxHeldUnits = 32 * 1024;
// What a batch of held lines starts with.
constexpr size_t kHeldLinesRoom = 2048;

// Plain ASCII widens unit for unit (in one pass that also tells whether it
// was plain); other text through the converter.
void AppendWide(std::u16string& out, std::string_view utf8) {
  const size_t at = out.size();
  out.resize(at + utf8.size());
  char16_t* to = out.data() + at;
  unsigned char seen = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    seen |= c;
    to[i] = c;
  }
  if (seen < 0x80) return;
  out.resize(at);
  out += Utf8ToWide(utf8);
}

// SqlText::Describe's text, widened onto `out` as it is made.
void AppendDescription(std::u16string& out, const SqlText& statement) {
  AppendWide(out, statement.sql);
  if (statement.values.empty()) return;
  out += u" [";
  for (size_t i = 0; i < statement.values.size(); ++i) {
    if (i) out += u", ";
    const SqlText::Value& v = statement.values[i];
    if (v.kind == SqlText::Value::kText) {
      out += u'\'';
      AppendWide(out, v.text);
      out += u'\'';
    } else if (v.kind == SqlText::Value::kInt) {
      char digits[24];
      char* end = std::to_chars(digits, digits + sizeof(digits), v.number).ptr;
      out.append(digits, end);
    } else {
      out += u"NULL";
    }
  }
  out += u']';
}

}  // namespace

void CDBManager::LogStatement(const SqlText& statement) {
  // Each line costs an open of the day's log file; the lines of a
  // transaction are one write.
  sqlite3* handle = m_db ? m_db->handle() : nullptr;
  if (handle && sqlite3_get_autocommit(handle) == 0) {
    std::lock_guard<std::mutex> lock(m_heldLinesLock);
    if (!m_heldLines.empty())
      m_heldLines += u"\r\n";
    else
      m_heldLines.reserve(kHeldLinesRoom);  // a transaction's few lines grow it once
    AppendDescription(m_heldLines, statement);
    if (++m_heldLineCount < kMaxHeldLines && m_heldLines.size() < kMaxHeldUnits) return;
  } else {
    std::u16string line;
    AppendDescription(line, statement);
    // Lines held earlier go first.
    FlushStatementLines();
    Log(LogCategoryGeneral, LogLevelInfo, line);
    return;
  }
  FlushStatementLines();
}

void CDBManager::FlushStatementLines() {
  std::u16string block;
  {
    std::lock_guard<std::mutex> lock(m_heldLinesLock);
    if (m_heldLines.empty()) return;
    block.swap(m_heldLines);
    m_heldLineCount = 0;
  }
  Log(LogCategoryGeneral, LogLevelInfo, block);
}

static bool ReportDmlError(int32_t& lastError, const std::string& text, const CppSQLite3Exception& e) {
  char buf[1024];
  std::snprintf(buf, sizeof(buf), "SQLite3Exception[sQuery = %s] [error_code=%d],[error_msg=%s]\n", text.c_str(),
                e.errorCode(), e.errorMessage());
  WriteLog(LogCategorySync, LogLevelError, u"CDBManager::_ExecDMLQuery: execute DML sql error->" + Utf8ToWide(buf));
  lastError = e.errorCode();
  return false;
}

bool CDBManager::_ExecDMLQuery(const SqlText& statement) {
  if (!m_isOpen || !m_db) {
    Log(LogCategorySync, LogLevelError, u"CDBManager::_ExecDMLQuery: DB not connected");
    m_lastError = kDbNotOpen;
    return false;
  }
  // A delete of every row of a table calls no update hook.
  if (statement.sql.find("tb_sync_conf_info") != std::string::npos) KeptRootsChanged();
  try {
    CppSQLite3Statement stmt = statement.Prepare(*m_db);
    stmt.runStatement();
    m_lastError = 0;
    return true;
  } catch (const CppSQLite3Exception& e) {
    return ReportDmlError(m_lastError, statement.Describe(), e);
  }
}

bool CDBManager::_ExecDMLQuery(const char* statement) {
  if (!m_isOpen || !m_db) {
    Log(LogCategorySync, LogLevelError, u"CDBManager::_ExecDMLQuery: DB not connected");
    m_lastError = kDbNotOpen;
    return false;
  }
  try {
    m_db->runStatement(statement);
    m_lastError = 0;
    return true;
  } catch (const CppSQLite3Exception& e) {
    return ReportDmlError(m_lastError, statement, e);
  }
}

CppSQLite3Query CDBManager::RunQuery(const SqlText& statement) {
  if (!m_db) throw CppSQLite3Exception(kCppSQLiteError, "Database not open");
  CppSQLite3Statement stmt = statement.Prepare(*m_db);
  return stmt.runQuery();
}

void CDBManager::DeleteAllRows(const char* table) {
  SqlText s(std::string("DELETE FROM ") + table + ";");
  LogStatement(s);
  _ExecDMLQuery(s);
}

std::string CDBManager::EscapeLikePattern(const std::string& value) {
  if (value.empty()) return {};
  // The escape character itself first, so that the escapes added for the
  // other characters are not doubled.
  static const char kSpecial[] = "/[]%&_()'";
  std::string out;
  out.reserve(value.size() * 2);
  for (char c : value) {
    if (std::strchr(kSpecial, c) && c != 0) out += '/';
    out += c;
  }
  return out;
}

int32_t CDBManager::ReadColumnText(CppSQLite3Query& query, const char* column, char16_t* buffer, size_t n) {
  const char* text = query.textValue(column, "");
  if (!text) return kDbNoTable;
  CopyToFixed(buffer, n, Utf8ToWide(text));
  return 0;
}

int32_t CDBManager::ReadTableColumnText(CppSQLite3Table& table, const char* column, char16_t* buffer, size_t n) {
  const char* text = table.cellText(column, "");
  if (!text) return kDbNoTable;
  CopyToFixed(buffer, n, Utf8ToWide(text));
  return 0;
}

bool CDBManager::QuerySyncConfRows(CppSQLite3Query& query) {
  if (!m_isOpen || !m_db) {
    m_lastError = kDbNotOpen;
    return false;
  }
  try {
    query = RunQuery(SqlText("SELECT * FROM tb_sync_conf_info;"));
    return true;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return false;
  }
}

bool CDBManager::GetRootSyncState(const std::string& path, int32_t& state) {
  if (!m_isOpen || !m_db) {
    m_lastError = kDbNotOpen;
    return false;
  }
  try {
    CppSQLite3Query q =
        RunQuery(SqlText("SELECT sync_state FROM tb_sync_conf_info WHERE localpath = ? COLLATE PATHNOCASE;").text(path));
    if (q.atEnd()) return false;
    state = q.intValue(0, 0);
    q.release();
    return true;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return false;
  }
}

bool CDBManager::ListFileTables(std::vector<std::string>& tables) {
  tables.clear();
  for (const RootKindInfo& k : kRootKinds) tables.push_back(k.table);
  return true;
}

int32_t CDBManager::CountFileTableRows(int32_t& count, bool filesOnly) {
  if (!m_isOpen || !m_db) {
    m_lastError = kDbNotOpen;
    return kDbNotOpen;
  }
  count = 0;
  std::vector<std::string> tables;
  ListFileTables(tables);
  for (const std::string& t : tables) {
    std::string sql = "SELECT count(*) FROM " + t + (filesOnly ? " WHERE dir_flag = 0;" : ";");
    try {
      CppSQLite3Query q = RunQuery(SqlText(sql));
      if (!q.atEnd()) count += q.intValue(0, 0);
    } catch (const CppSQLite3Exception& e) {
      m_lastError = e.errorCode();
    }
  }
  return 0;
}

int32_t CDBManager::CountRows(const SqlText& statement, int32_t& count) {
  try {
    CppSQLite3Query q = RunQuery(statement);
    count = q.atEnd() ? 0 : q.intValue(0, 0);
    return 0;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
}

int32_t CDBManager::QueryRelativePathByResourceKey(const char16_t* key, std::u16string& path, const char* table) {
  if (!m_isOpen || !m_db) {
    m_lastError = kDbNotOpen;
    return kDbNotOpen;
  }
  try {
    CppSQLite3Query q = RunQuery(SqlText(std::string("SELECT relative_path FROM ") + table +
                                         " WHERE file_resourcekey = ?;")
                                     .text(WideToUtf8(key)));
    if (q.atEnd()) {
      q.release();
      m_lastError = kDbNoRow;
      return 0;
    }
    path = Utf8ToWide(q.textValue(0, ""));
    q.release();
    return 0;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
}

bool CDBManager::FindOldFileTableByPath(const std::string& path, std::string& table) {
  CppSQLite3Query q;
  if (!QuerySyncConfRows(q)) return false;
  std::string withSep = path + "\\";
  try {
    while (!q.atEnd()) {
      const char* t = q.textValue("tb_file_info", "");
      table = t ? t : "";
      const char* root = q.textValue("localpath", "");
      std::string rootSep = std::string(root ? root : "") + "\\";
      if (withSep.compare(0, rootSep.size(), rootSep) == 0) return true;
      q.moveNext();
    }
    q.release();
    return false;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return false;
  }
}

// ---- The process-wide manager ----------------------------------------------------------------

CDBManager& GlobalDBManager() {
  static CDBManager manager;
  return manager;
}
