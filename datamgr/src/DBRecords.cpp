// Rows to records, root kinds and the shared write routines.
#include <sqlite3.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "DBManager.h"
#include "LogManager.h"
#include "PathUtil.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"
#include "VeskLogger.h"

// ---- Rows to records ---------------------------------------------------------------------

namespace {

// A column's UTF-8 text (null: empty) as UTF-16, cut at `cut` units. Plain
// ASCII, as paths and keys mostly are, widens unit for unit, sixteen bytes
// at a time where the processor has the instructions, in the pass that
// finds it plain; other text goes through Utf8ToWide.
std::u16string ColumnText(const char* text, size_t cut) {
  if (!text || !*text) return {};
  const size_t n = std::strlen(text);
  std::u16string w(n, u'\0');
  char16_t* out = w.data();
  unsigned high = 0;  // the top bits of the bytes seen
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    high |= static_cast<unsigned>(_mm_movemask_epi8(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(v, zero));
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    high |= c & 0x80u;
    out[i] = static_cast<char16_t>(c);
  }
  if (high) w = Utf8ToWide(std::string_view(text, n));
  if (w.size() > cut) w.resize(cut);
  return w;
}

}  // namespace

int32_t CDBManager::_ConvertRowToSyncLogInfo(CppSQLite3Query& query, SYNC_LOG_INFO& record) {
  record.dir_flag = query.intValue("dir_flag", 0);
  if (ReadColumnText(query, "relative_path", record.relative_path, 1024) != 0 ||
      ReadColumnText(query, "file_name", record.file_name, 1024) != 0) {
    m_lastError = kDbNoTable;
    query.release();
    return kDbRowConvert;
  }
  record.sync_state = query.intValue("sync_state", 0);
  record.file_size = query.int64Value("file_size", 0);
  const char* time = query.textValue("file_time", "");
  if (time && *time) ParseFileTimeText(time, record.file_time);
  const char* key = query.textValue("file_resourcekey", "");
  record.file_resourcekey = Utf8ToWide(key ? key : "");
  record.file_attribute = query.intValue("file_attribute", 0);
  return 0;
}

int32_t CDBManager::_ConvertRowToSyncLogInfoNoAttribute(CppSQLite3Query& query, SYNC_LOG_INFO* record) {
  if (!record) {
    query.release();
    return 0;
  }
  record->dir_flag = query.intValue("dir_flag", 0);
  m_lastError = ReadColumnText(query, "relative_path", record->relative_path, 1024);
  if (m_lastError == 0) m_lastError = ReadColumnText(query, "file_name", record->file_name, 1024);
  if (m_lastError == 0) {
    record->sync_state = query.intValue("sync_state", 0);
    record->file_size = query.int64Value("file_size", 0);
    const char* time = query.textValue("file_time", "");
    if (time && *time) ParseFileTimeText(time, record->file_time);
    char16_t key[100] = {};
    m_lastError = ReadColumnText(query, "file_resourcekey", key, 100);
    if (m_lastError == 0) record->file_resourcekey = key;
  }
  query.release();
  return m_lastError;
}

namespace {

// The rows of a table read in its stored order, kept as they came (texts in
// one buffer, NULLs apart) until they are put in the key's order: the nodes
// are then made in that order, so the caller's walk over them goes through
// memory in order too.
class RowsInKeyOrder {
 public:
  static constexpr size_t kNull = static_cast<size_t>(-1);
  enum Text { kName, kParent, kRelative, kTime, kKey, kTexts };
  struct Row {
    std::array<size_t, kTexts> text;
    int dir, state, attribute;
    int64_t size;
  };

  void Add(const std::array<const char*, kTexts>& texts, int dir, int state, int attribute, int64_t size) {
    Row r{{}, dir, state, attribute, size};
    for (size_t i = 0; i < kTexts; ++i) {
      if (!texts[i]) {
        r.text[i] = kNull;
        continue;
      }
      r.text[i] = buffer_.size();
      buffer_.append(texts[i]);
      buffer_.push_back('\0');
    }
    rows_.push_back(r);
  }

  void HandOver(LogInfoResultSet& set) {
    std::vector<uint32_t> order(rows_.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // The key's columns compared as the table's key compares them: NULL
    // before any text, texts byte by byte; equal keys in stored order.
    auto less = [this](size_t a, size_t b) {
      if (a == kNull || b == kNull) return a == kNull && b != kNull;
      return std::strcmp(buffer_.data() + a, buffer_.data() + b) < 0;
    };
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
      const Row &a = rows_[x], &b = rows_[y];
      if (less(a.text[kName], b.text[kName])) return true;
      if (less(b.text[kName], a.text[kName])) return false;
      return less(a.text[kParent], b.text[kParent]);
    });
    for (uint32_t i : order) {
      const Row& r = rows_[i];
      auto row = std::make_unique<SYNC_LOG_INFO_EX>();
      row->dir_flag = r.dir;
      row->relative_path = ColumnText(At(r.text[kRelative]), 1023);
      row->file_name = ColumnText(At(r.text[kName]), 1023);
      row->sync_state = r.state;
      row->file_size = r.size;
      const char* t = At(r.text[kTime]);
      if (t && *t) ParseFileTimeText(t, row->file_time);
      row->file_resourcekey = ColumnText(At(r.text[kKey]), std::u16string::npos);
      row->file_attribute = r.attribute;
      set._pushNode(row.release());
    }
  }

 private:
  const char* At(size_t at) const { return at == kNull ? nullptr : buffer_.data() + at; }
  std::string buffer_;
  std::vector<Row> rows_;
};

}  // namespace

int32_t CDBManager::ReadRowsInKeyOrder(CppSQLite3Query& q, LogInfoResultSet& set) {
  const int dir = q.columnIndex("dir_flag"), relative = q.columnIndex("relative_path"),
            name = q.columnIndex("file_name"), state = q.columnIndex("sync_state"), size = q.columnIndex("file_size"),
            time = q.columnIndex("file_time"), key = q.columnIndex("file_resourcekey"),
            attribute = q.columnIndex("file_attribute"), parent = q.columnIndex("parent_path");
  RowsInKeyOrder rows;
  while (!q.atEnd()) {
    rows.Add({q.rowText(name), q.rowText(parent), q.rowText(relative), q.rowText(time), q.rowText(key)}, q.rowInt(dir),
             q.rowInt(state), q.rowInt(attribute), q.rowInt64(size));
    q.moveNext();
  }
  q.release();
  rows.HandOver(set);
  return 0;
}

int32_t CDBManager::ReadRowsIntoResultSet(const SqlText& statement, LogInfoResultSet& set, bool keyOrder) {
  try {
    CppSQLite3Query q = RunQuery(statement);
    if (q.atEnd()) {
      q.release();
      m_lastError = kDbNoRow;
      return 0;
    }
    // The row's columns are found once; each row goes straight into its
    // node, with the texts cut as the fixed record would cut them. The
    // values are read unchecked, a NULL column giving 0 or an empty text.
    const int dir = q.columnIndex("dir_flag"), relative = q.columnIndex("relative_path"),
              name = q.columnIndex("file_name"), state = q.columnIndex("sync_state"),
              size = q.columnIndex("file_size"), time = q.columnIndex("file_time"),
              key = q.columnIndex("file_resourcekey"), attribute = q.columnIndex("file_attribute");
    if (keyOrder) return ReadRowsInKeyOrder(q, set);
    while (!q.atEnd()) {
      auto row = std::make_unique<SYNC_LOG_INFO_EX>();
      row->dir_flag = q.rowInt(dir);
      row->relative_path = ColumnText(q.rowText(relative), 1023);
      row->file_name = ColumnText(q.rowText(name), 1023);
      row->sync_state = q.rowInt(state);
      row->file_size = q.rowInt64(size);
      const char* t = q.rowText(time);
      if (t && *t) ParseFileTimeText(t, row->file_time);
      row->file_resourcekey = ColumnText(q.rowText(key), std::u16string::npos);
      row->file_attribute = q.rowInt(attribute);
      set._pushNode(row.release());
      q.moveNext();
    }
    q.release();
    return 0;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
}

int32_t CDBManager::_ConvertRowToSyncLocalConfigInfo(CppSQLite3Table& table, std::vector<stSYNC_SETTING_FILTER>& out) {
  int rows = table.rowCount();
  out.assign(static_cast<size_t>(rows), stSYNC_SETTING_FILTER{});
  for (int r = 0; r < rows; ++r) {
    try {
      table.selectRow(r);
      stSYNC_SETTING_FILTER& f = out[static_cast<size_t>(r)];
      if (ReadTableColumnText(table, "localpath", f.localpath, 1024) != 0 ||
          ReadTableColumnText(table, "server_path", f.server_path, 1024) != 0 ||
          ReadTableColumnText(table, "tb_fail_folder_info", f.tb_fail_folder_info, 520) != 0) {
        m_lastError = kDbNoTable;
        table.release();
        return kDbRowConvert;
      }
      f.is_folder = table.cellInt("is_folder", 0);
      if (ReadTableColumnText(table, "file_resourcekey", f.file_resourcekey, 520) != 0 ||
          ReadTableColumnText(table, "topic", f.topic, 128) != 0) {
        m_lastError = kDbNoTable;
        table.release();
        return kDbRowConvert;
      }
    } catch (...) {
      CVeskLogger::GetInstance().SendError(
          u"Unexpected error occured in CDBManager::_ConvertRowToSyncLocalConfigInfo v1", false);
    }
  }
  return 0;
}

// ---- Root kinds ----------------------------------------------------------------------------

bool CDBManager::TableNameOfRootKind(int32_t kind, std::string& table) {
  for (const RootKindInfo& k : kRootKinds) {
    if (k.kind == kind) {
      table = k.table;
      return true;
    }
  }
  table.clear();
  return false;
}

namespace {

// The prefix, followed by a separator or the end of the text. A sibling
// whose name only begins with the root folder name (". Personal_Root2") is
// not inside it.
bool StartsWithFolder(std::u16string_view path, std::u16string_view prefix) {
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  return path.size() == prefix.size() || path[prefix.size()] == u'\\';
}

}  // namespace

int32_t CDBManager::RootKindOfRelativePath(std::u16string_view path) {
  std::u16string lower = ToLowerCopyW(path);
  for (const RootKindInfo& k : kRootKinds) {
    std::u16string prefix = ToLowerCopyW(std::u16string(u"\\") + k.folder);
    if (lower.compare(0, prefix.size(), prefix) == 0) return k.kind;
  }
  return 0;
}

namespace {

// The lower-cased root folder paths of a sync root as stored, by root kind;
// the roots a thread met last are kept (a pure function of the text).
const std::array<std::u16string, 4>& RootFolderPrefixes(const char* root) {
  thread_local std::unordered_map<std::string, std::array<std::u16string, 4>> kept;
  auto it = kept.find(root);
  if (it != kept.end()) return it->second;
  if (kept.size() >= 16) kept.clear();
  std::array<std::u16string, 4> prefixes;
  const std::u16string rootW = Utf8ToWide(root);
  for (size_t i = 0; i < 4; ++i) prefixes[i] = ToLowerCopyW(rootW + u"\\" + kRootKinds[i].folder);
  return kept.emplace(root, std::move(prefixes)).first->second;
}

}  // namespace

bool CDBManager::FindFileTableByPath(const std::u16string& path, std::string& table) {
  table.clear();
  std::vector<std::string> roots;
  return ReadSyncRootPaths(roots) && FileTableOfPath(path, roots, table);
}

bool CDBManager::ReadSyncRootPaths(std::vector<std::string>& roots) {
  roots.clear();
  if (!m_isOpen || !m_db) {
    m_lastError = kDbNotOpen;
    return false;
  }
  // Inside a transaction the roots are read once: no other connection's
  // commit shows before it ends, and this connection's own changes of the
  // root table drop what was read (see KeptRootsChanged).
  const bool inTransaction = sqlite3_get_autocommit(m_db->handle()) == 0;
  bool kept = false;
  if (inTransaction) {
    std::lock_guard<std::mutex> lock(m_keptRootsLock);
    if (m_keptRootsValid) {
      roots = m_keptRoots;
      kept = true;
    }
  }
  if (!kept) {
    // Only the column the lookups use, by its place in the answer, in the
    // table's own order (the key's index would give them sorted).
    try {
      CppSQLite3Query q = RunQuery(SqlText("SELECT localpath FROM tb_sync_conf_info ORDER BY rowid;"));
      for (; !q.atEnd(); q.moveNext()) {
        const char* root = q.textValue(0, "");
        roots.emplace_back(root ? root : "");
      }
      q.release();
    } catch (const CppSQLite3Exception& e) {
      m_lastError = e.errorCode();
      return false;
    }
    if (inTransaction) {
      std::lock_guard<std::mutex> lock(m_keptRootsLock);
      m_keptRoots = roots;
      m_keptRootsValid = true;
    }
  }
  return true;
}

bool CDBManager::FileTableOfPath(const std::u16string& path, const std::vector<std::string>& roots,
                                 std::string& table) {
  table.clear();
  std::u16string lower = ToLowerCopyW(path);
  for (const std::string& root : roots) {
    const std::array<std::u16string, 4>& prefixes = RootFolderPrefixes(root.c_str());
    for (size_t i = 0; i < 4; ++i) {
      if (StartsWithFolder(lower, prefixes[i])) {
        table = kRootKinds[i].table;
        return true;
      }
    }
  }
  return false;
}

void CDBManager::KeptRootsChanged() {
  std::lock_guard<std::mutex> lock(m_keptRootsLock);
  m_keptRootsValid = false;
}

// ---- Shared writes ---------------------------------------------------------------------------

namespace {

bool IntColumnIs(CppSQLite3Query& q, int column, int64_t value) {
  return q.columnType(column) == SQLITE_INTEGER && q.int64Value(column, 0) == value;
}

bool TextColumnIs(CppSQLite3Query& q, int column, const std::string& value) {
  if (q.columnType(column) != SQLITE_TEXT) return false;
  const char* text = q.textValue(column, nullptr);
  return text && value == text;
}

}  // namespace

// Whether the row at the cursor (the columns of UpsertSyncLogInfo's read,
// in table order) already holds the values the upsert would write: all of
// them for a full update, else the state and the two paths.
bool CDBManager::RowHolds(CppSQLite3Query& q, const SYNC_LOG_INFO& record, bool full, const std::string& time,
                          const std::string& relative, const std::string& parent, const std::string& resourceKey) {
  if (!IntColumnIs(q, 1, record.sync_state) || !TextColumnIs(q, 4, relative) || !TextColumnIs(q, 5, parent))
    return false;
  if (!full) return true;
  return IntColumnIs(q, 0, record.dir_flag) && TextColumnIs(q, 2, time) && IntColumnIs(q, 3, record.file_size) &&
         TextColumnIs(q, 6, resourceKey) && IntColumnIs(q, 7, record.file_attribute);
}

int32_t CDBManager::UpsertSyncLogInfo(const char16_t* path, SYNC_LOG_INFO& record, bool full, bool& existed) {
  std::u16string lower = ToLowerCopyW(path);
  std::string key = WideToUtf8(lower);
  std::string parent = WideToUtf8(GetParentPathBackslash(lower));
  std::string relative = WideToUtf8(ToLowerCopyW(record.relative_path));
  std::string table;
  if (!FindFileTableByPath(lower, table)) return kDbNoTable;
  if (!m_isOpen) {
    m_lastError = kDbNotOpen;
    return kDbNotOpen;
  }
  std::string time = FileTimeToText(record.file_time);
  std::string resourceKey = WideToUtf8(record.file_resourcekey);
  // The rows of the key (two at most are read: one tells whether the write
  // would change anything).
  int32_t count = 0;
  bool same = false;
  // One row whose parent text is the one written: the update leaves the
  // key's columns alone (no index entry moves) and finds the row by its id.
  bool sameParent = false;
  int64_t rowId = 0;
  try {
    CppSQLite3Query q = RunQuery(SqlText("SELECT dir_flag, sync_state, file_time, file_size, relative_path, parent_path, "
                                         "file_resourcekey, file_attribute, rowid FROM " +
                                         table + " WHERE file_name = ? LIMIT 2;")
                                     .text(key));
    if (!q.atEnd()) {
      count = 1;
      same = RowHolds(q, record, full, time, relative, parent, resourceKey);
      sameParent = TextColumnIs(q, 5, parent);
      rowId = q.int64Value(8, 0);
      q.moveNext();
      if (!q.atEnd()) {
        count = 2;
        same = sameParent = false;
      }
    }
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
  if (count != 0) existed = true;
  // A row that already holds what the write would put there is left as it
  // is: no statement changes data, so none is run or logged.
  if (same) {
    m_lastError = 0;
    return 0;
  }
  bool ok;
  if (count != 0 && full && sameParent) {
    // The id and the key together: a row deleted meanwhile and its id
    // given to another path is not touched.
    SqlText s("UPDATE " + table +
              " SET dir_flag = ?, sync_state = ?, file_time = ?, file_size = ?, relative_path = ?, "
              "file_resourcekey = ?, file_attribute = ? WHERE rowid = ? AND file_name = ?;");
    s.num(record.dir_flag).num(record.sync_state).text(time).num(record.file_size).text(relative);
    s.text(resourceKey).num(record.file_attribute).num(rowId).text(key);
    ok = _ExecDMLQuery(s);
  } else if (count != 0 && full) {
    SqlText s("UPDATE " + table +
              " SET dir_flag = ?, sync_state = ?, file_time = ?, file_size = ?, relative_path = ?, parent_path = ?, "
              "file_resourcekey = ?, file_attribute = ? WHERE file_name = ?;");
    s.num(record.dir_flag).num(record.sync_state).text(time).num(record.file_size).text(relative).text(parent);
    s.text(resourceKey).num(record.file_attribute).text(key);
    ok = _ExecDMLQuery(s);
  } else if (count != 0 && sameParent) {
    SqlText s("UPDATE " + table + " SET sync_state = ?, relative_path = ? WHERE file_name = ?;");
    s.num(record.sync_state).text(relative).text(key);
    LogStatement(s);
    ok = _ExecDMLQuery(s);
  } else if (count != 0) {
    SqlText s("UPDATE " + table + " SET sync_state = ?, relative_path = ?, parent_path = ? WHERE file_name = ?;");
    s.num(record.sync_state).text(relative).text(parent).text(key);
    LogStatement(s);
    ok = _ExecDMLQuery(s);
  } else {
    SqlText s("INSERT INTO " + table +
              " (file_name, dir_flag, sync_state, file_time, file_size, relative_path, parent_path, "
              "file_resourcekey, file_attribute) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);");
    s.text(key).num(record.dir_flag).num(record.sync_state).text(time).num(record.file_size).text(relative);
    s.text(parent).text(resourceKey).num(record.file_attribute);
    LogStatement(s);
    ok = _ExecDMLQuery(s);
  }
  return ok ? 0 : m_lastError;
}

int32_t CDBManager::_UpdateFailureList(int32_t action) {
  std::lock_guard<std::recursive_mutex> lock(m_failureListLock);
  if (!m_isOpen) {
    m_lastError = kDbNotOpen;
    return kDbNotOpen;
  }
  const char* sql;
  switch (action) {
    case 0: sql = "UPDATE tb_sync_failure_list SET check_flag = 1;"; break;
    case 3: sql = "DELETE FROM tb_sync_failure_list WHERE check_flag = 1;"; break;
    default: sql = "DELETE FROM tb_sync_failure_list;"; break;
  }
  SqlText s(sql);
  LogStatement(s);
  return _ExecDMLQuery(s) ? 0 : m_lastError;
}

bool CDBManager::SetRootSyncState(const std::string& path, int32_t state) {
  if (!m_isOpen) {
    m_lastError = kDbNotOpen;
    return false;
  }
  try {
    CppSQLite3Query q =
        RunQuery(SqlText("SELECT localpath FROM tb_sync_conf_info WHERE localpath = ? COLLATE PATHNOCASE;").text(path));
    if (q.atEnd()) {
      m_lastError = kDbNoRow;
      return false;
    }
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return false;
  }
  SqlText s("UPDATE tb_sync_conf_info SET sync_state = ? WHERE localpath = ? COLLATE PATHNOCASE;");
  s.num(state).text(path);
  LogStatement(s);
  return _ExecDMLQuery(s);
}

int32_t CDBManager::InsertSyncConfIfMissing(const std::u16string& path, int32_t syncType) {
  m_lastError = 0;
  if (!m_isOpen) {
    m_lastError = kDbNotOpen;
    return kDbNotOpen;
  }
  std::string p = WideToUtf8(path);
  try {
    CppSQLite3Query q =
        RunQuery(SqlText("SELECT localpath FROM tb_sync_conf_info WHERE localpath = ? COLLATE PATHNOCASE;").text(p));
    if (!q.atEnd()) return 0;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
  SqlText s("INSERT INTO tb_sync_conf_info (localpath, update_base_time, sync_state, syncType) VALUES (?, ?, ?, ?);");
  s.text(p).text("0:0").num(0).num(syncType);
  LogStatement(s);
  return _ExecDMLQuery(s) ? 0 : m_lastError;
}

int32_t CDBManager::AddLocalSyncConfig(const char16_t* local, const char16_t* server, const char16_t* key,
                                       int32_t isFolder) {
  if (!local || !*local) return kDbEmptyPath;
  if (!m_isOpen) {
    m_lastError = kDbNotOpen;
    return kDbNotOpen;
  }
  SqlText s(
      "INSERT INTO tb_sync_conf_local_info (localpath, server_path, last_sync_time, tb_fail_folder_info, is_folder, "
      "file_resourcekey) VALUES (?, ?, ?, ?, ?, ?);");
  s.text(WideToUtf8(local)).text(WideToUtf8(server)).num(0).text("").num(isFolder).text(WideToUtf8(key));
  LogStatement(s);
  return _ExecDMLQuery(s) ? 0 : m_lastError;
}
