// File records: lookups by path, parent, resource key and relative path,
// counts, deletes, the readers of the previous generation's layout and the
// icon index (moves of a record sub-tree: DBMoveRows.cpp).
#include <sqlite3.h>

#include <cstdlib>

#include "DBHelpers.h"
#include "DBManager.h"
#include "LogManager.h"
#include "PathUtil.h"
#include "PerformanceLog.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"

// Finds one record by its full path. The lower-cased path does two jobs: it selects the file table
// and is then compared with file_name. Only the table name is joined into the statement, since SQL
// cannot bind an identifier; the path itself is bound. A found row returns the converter's own
// result code.
int32_t CDBManager::GetSyncInfo(const char16_t* path, SYNC_LOG_INFO& record) {
  std::u16string lower = ToLowerCopyW(path);
  std::string table;
  if (!FindFileTableByPath(lower, table)) return kDbNoTable;
  try {
    CppSQLite3Query q = RunQuery(SqlText("SELECT * FROM " + table + " WHERE file_name = ?;").text(WideToUtf8(lower)));
    if (q.atEnd()) {
      m_lastError = kDbNoRow;
      return kDbNoRow;
    }
    return _ConvertRowToSyncLogInfoNoAttribute(q, &record);
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
}

// Deletes the row of path and, when recursive is non-zero, everything beneath it as well: direct
// children match by parent_path, deeper levels by the LIKE pattern over parent_path.
int32_t CDBManager::DelSyncInfo(const char16_t* path, int32_t recursive) {
  std::u16string lower = ToLowerCopyW(path);
  std::string table;
  if (!FindFileTableByPath(lower, table)) return kDbNoTable;
  std::string key = WideToUtf8(lower);
  SqlText s(recursive ? "DELETE FROM " + table + " WHERE file_name = ? OR parent_path = ? OR parent_path LIKE ? ESCAPE '/';"
                      : "DELETE FROM " + table + " WHERE file_name = ?;");
  s.text(key);
  // The recursive statement has three placeholders and the plain one a single placeholder, so this
  // test must stay in step with the one that chose the SQL.
  if (recursive) s.text(key).text(LikeBelow(key));
  LogStatement(s);
  // A failure is reported through m_lastError, so nothing that could change it may come between
  // the statement and this return.
  return _ExecDMLQuery(s) ? 0 : m_lastError;
}

// The path serves only to pick the table; the DELETE has no WHERE clause, so every row of that
// table goes, not just those at or below path.
int32_t CDBManager::DelFilelogInfo(const char16_t* path) {
  std::string table;
  if (!FindFileTableByPath(ToLowerCopyW(path), table)) return kDbNoTable;
  SqlText s("DELETE FROM " + table + ";");
  LogStatement(s);
  return _ExecDMLQuery(s) ? 0 : m_lastError;
}

// Collects the direct children of parent, keyed by file_name. The map is not cleared first:
// entries already there stay unless a row has the same name. A parent without children gives
// kDbNoRow, not an empty success.
int32_t CDBManager::GetSyncInfoByParentPath(const char16_t* parent, SyncLogInfoMap& out) {
  std::u16string lower = ToLowerCopyW(parent);
  std::string table;
  if (!FindFileTableByPath(lower, table)) return kDbNoTable;
  try {
    CppSQLite3Query q =
        RunQuery(SqlText("SELECT * FROM " + table + " WHERE parent_path = ?;").text(WideToUtf8(lower)));
    if (q.atEnd()) {
      m_lastError = kDbNoRow;
      return kDbNoRow;
    }
    while (!q.atEnd()) {
      SYNC_LOG_INFO row{};
      // Stops at the first row that does not convert; rows read before it remain in out.
      if (_ConvertRowToSyncLogInfo(q, row) != 0) return kDbRowConvert;
      out[row.file_name] = row;
      q.moveNext();
    }
    return 0;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
}

int32_t CDBManager::GetSyncInfoByResourceKey(const std::u16string& key, SYNC_LOG_INFO& record) {
  std::string k = WideToUtf8(key);
  // One statement over the root tables in their order (a compound of UNION
  // ALL yields its parts left to right): the first table that holds the key
  // answers, as when each was asked in turn, for one read of the database
  // instead of four (the controller's commands look their root up here).
  static const std::string kStatement = [] {
    std::string sql;
    for (const RootKindInfo& kind : kRootKinds) {
      if (!sql.empty()) sql += " UNION ALL ";
      // The numbered parameter ?1 lets one bound key serve every part of the compound; a plain ?
      // would need one bind per table. SELECT * in a UNION ALL also requires the root tables to
      // have the same number of columns, and the result takes its column names from the first.
      sql += std::string("SELECT * FROM ") + kind.table + " WHERE file_resourcekey = ?1";
    }
    return sql + " LIMIT 1;";
  }();
  try {
    CppSQLite3Query q = RunQuery(SqlText(kStatement).text(k));
    if (!q.atEnd()) return _ConvertRowToSyncLogInfoNoAttribute(q, &record);
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
  return kDbKeyNotFound;
}

// Lists the names of records with sync_state 0 at or below folder, which is matched against
// relative_path and so is not a full path as in the other lookups.
int32_t CDBManager::GetSyncFileInfoFromDb(int32_t kind, std::vector<std::u16string>& out, const char16_t* folder) {
  std::lock_guard<std::recursive_mutex> lock(m_failureListLock);
  // Any kind other than 0 or 1 falls through to the shared table; there is no error for an unknown
  // kind.
  const char* table = kind == 0 ? "tb_file_info_group" : kind == 1 ? "tb_file_info_public" : "tb_file_info_shared";
  std::string f = WideToUtf8(ToLowerCopyW(folder));
  try {
    // PATHNOCASE is not one of SQLite's built-in collations, so it must be registered on the
    // connection before this statement can be prepared.
    CppSQLite3Query q = RunQuery(SqlText(std::string("SELECT file_name FROM ") + table +
                                         " WHERE sync_state = 0 AND (relative_path = ? COLLATE PATHNOCASE OR "
                                         "relative_path LIKE ? ESCAPE '/');")
                                     .text(f)
                                     .text(LikeBelow(f)));
    // Cleared only once the query has been run, so a statement that fails there leaves the
    // caller's list as it was.
    out.clear();
    while (!q.atEnd()) {
      char16_t name[1024];
      ReadColumnText(q, "file_name", name, 1024);
      out.emplace_back(name);
      q.moveNext();
    }
    return 0;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
}

int32_t CDBManager::GetSyncLogInfoRecursively(int32_t kind, LogInfoResultSet& set) {
  Scope scope(PerformanceLog::BeginScope(u"%s_old:%d", u"CDBManager::GetSyncLogInfoRecursively", kind));
  std::string table;
  if (!TableNameOfRootKind(kind, table)) return kDbNoTable;
  // The columns the result nodes hold, and parent_path for the order. The
  // table is read in its stored order and the rows put in the key's order
  // here: the key's index walk would look each row up in the table, page by
  // page in no order, which grows faster than the table once it outgrows
  // the connection's cache.
  return ReadRowsIntoResultSet(SqlText("SELECT file_name, dir_flag, sync_state, file_time, file_size, relative_path, "
                                       "file_resourcekey, file_attribute, parent_path FROM " +
                                       table + ";"),
                               set, true);
}

// Appends name and folder flag of each row in the kind's table, ordered by name. An empty table
// returns 0, and only m_lastError, set to kDbNoRow, tells it apart from a filled one.
int32_t CDBManager::GetSyncSharedFileInfo(int32_t kind, SyncSharedInfoList& out) {
  std::string table;
  if (!TableNameOfRootKind(kind, table)) return kDbNoTable;
  try {
    CppSQLite3Query q = RunQuery(SqlText("SELECT file_name, dir_flag FROM " + table + " ORDER BY file_name ASC;"));
    if (q.atEnd()) {
      m_lastError = kDbNoRow;
      return 0;
    }
    while (!q.atEnd()) {
      char16_t name[1024];
      if (ReadColumnText(q, "file_name", name, 1024) != 0) {
        m_lastError = kDbNoTable;
        return kDbRowConvert;
      }
      out.push_back({name, q.intValue("dir_flag", 0)});
      m_lastError = 0;
      q.moveNext();
    }
    return 0;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
}

int32_t CDBManager::GetSharedFolderTableCount(int32_t& count) {
  return CountRows(SqlText("SELECT count(*) FROM tb_file_info_shared;"), count);
}

int32_t CDBManager::GetSyncLogCount(int32_t& count) {
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"Start GetSyncLogCount");
  return CountFileTableRows(count, false);
}

int32_t CDBManager::GetSyncFileCount(int32_t& count) { return CountFileTableRows(count, true); }

// Counts the records below folder; its own row is not included, as that would take a separate
// equality test. With ESCAPE '/', the pattern text /_ means a literal underscore, so a folder a_b
// does not also count the contents of axb. The pattern helper and this clause must agree on the
// escape character.
int32_t CDBManager::GetSyncLogCountRecursively(const char16_t* folder, int32_t& count) {
  std::u16string lower = ToLowerCopyW(folder);
  std::string table;
  if (!FindFileTableByPath(lower, table)) return kDbNoTable;
  return CountRows(
      SqlText("SELECT count(*) FROM " + table + " WHERE file_name LIKE ? ESCAPE '/';").text(LikeBelow(WideToUtf8(lower))),
      count);
}

// Returns 1 or 0, never an error code: a closed database, a null path, no matching table and a
// failed count all give 0. The escaped path has no wildcards left, so LIKE compares the whole
// name, by default ignoring the case of ASCII letters, which is why the path is not lower-cased
// here.
int32_t CDBManager::IsSyncLogExist(const char* path) {
  if (!m_isOpen || !path) return 0;
  std::string table;
  if (!FindFileTableByPath(Utf8ToWide(path), table)) return 0;
  int32_t count = 0;
  if (CountRows(SqlText("SELECT count(*) FROM " + table + " WHERE file_name LIKE ? ESCAPE '/';")
                    .text(EscapeLikePattern(path)),
                count) != 0)
    return 0;
  return count > 0 ? 1 : 0;
}

// Reads one record from the previous layout, where the table name is itself looked up by path and
// therefore quoted before it is put into the statement.
int32_t CDBManager::GetFileLogInfo_Old(const char16_t* path, SYNC_LOG_INFO& record) {
  std::string key = WideToUtf8(ToLowerCopyW(path));
  std::string table;
  if (!FindOldFileTableByPath(key, table) || table.empty()) return kDbNoTable;
  try {
    CppSQLite3Query q =
        RunQuery(SqlText("SELECT * FROM " + QuoteIdentifier(table) + " WHERE file_name = ?;").text(key));
    // A missing row also returns 0 and leaves record untouched, so the caller has to initialise
    // record and inspect it to know whether anything was found.
    if (q.atEnd()) return 0;
    // Every column is fetched as text, with null turned into an empty string; the number
    // conversions below then yield 0 for it.
    auto text = [&](const char* column) {
      const char* t = q.textValue(column, "");
      return std::string(t ? t : "");
    };
    std::string time = text("file_time");
    // An empty time keeps whatever file_time the caller had in record, unlike the numeric fields,
    // which are overwritten with 0.
    if (!time.empty()) ParseFileTimeText(time.c_str(), record.file_time);
    CopyToFixed(record.file_name, 1024, Utf8ToWide(text("file_name")));
    record.dir_flag = static_cast<int32_t>(std::strtol(text("dir_flag").c_str(), nullptr, 10));
    record.sync_state = static_cast<int32_t>(std::strtol(text("sync_state").c_str(), nullptr, 10));
    // Sizes need the 64-bit conversion: where long has 32 bits, strtol would cap 3221225472 (3 GB)
    // at 2147483647.
    record.file_size = std::strtoll(text("file_size").c_str(), nullptr, 10);
    record.file_resourcekey = Utf8ToWide(text("file_resourcekey"));
    CopyToFixed(record.relative_path, 1024, Utf8ToWide(text("relative_path")));
    record.file_attribute = static_cast<int32_t>(std::strtol(text("file_attribute").c_str(), nullptr, 10));
    return 0;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
}

int32_t CDBManager::GetSyncLogInfoRecursively_Old(const char16_t* folder, LogInfoResultSet& set) {
  Scope scope(PerformanceLog::BeginScope(u"%s_old:%s", u"CDBManager::GetSyncLogInfoRecursively", folder));
  std::string key = WideToUtf8(ToLowerCopyW(folder));
  std::string table;
  if (!FindOldFileTableByPath(key, table) || table.empty()) return kDbNoTable;
  // The statement sorts the rows itself, so the extra argument that GetSyncLogInfoRecursively
  // passes for its unsorted read is left out.
  return ReadRowsIntoResultSet(
      SqlText("SELECT * FROM " + QuoteIdentifier(table) + " WHERE file_name LIKE ? ESCAPE '/' ORDER BY file_name ASC;")
          .text(LikeBelow(key)),
      set);
}

// Totals the rows of all tables named in tb_sync_conf_info. The names are gathered first, so that
// query is finished before the counting starts.
int32_t CDBManager::GetSyncLogCount_Old(int32_t& count) {
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"Start GetSyncLogCount_Old");
  count = 0;
  std::vector<std::string> tables;
  try {
    CppSQLite3Query q = RunQuery(SqlText("SELECT tb_file_info FROM tb_sync_conf_info;"));
    while (!q.atEnd()) {
      const char* t = q.textValue(0, "");
      if (t && *t) tables.emplace_back(t);
      q.moveNext();
    }
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
  for (const std::string& t : tables) {
    int32_t n = 0;
    // A table that cannot be counted is skipped and the call still returns 0: with counts of 10, a
    // failure and 5, the result is 15.
    if (CountRows(SqlText("SELECT count(*) FROM " + QuoteIdentifier(t) + ";"), n) == 0) count += n;
  }
  return 0;
}

// ---- Icon index ---------------------------------------------------------------------------

int32_t CDBManager::GetIconIndex(const char16_t* path, int32_t dirFlag, int32_t& state) {
  std::u16string lower = ToLowerCopyW(path);
  std::string key = WideToUtf8(lower);
  if (!m_isOpen) {
    WriteLog(LogCategoryGeneral, LogLevelWarning, u"No connection to SQLite Database");
    m_lastError = kDbNotOpen;
    return kDbNotOpen;
  }
  int32_t rootState = 0;
  if (GetRootSyncState(key, rootState)) {
    state = rootState;
    return 0;
  }
  std::string table;
  if (!FindFileTableByPath(lower, table)) return kDbNoTable;
  try {
    CppSQLite3Query q = RunQuery(
        SqlText("SELECT sync_state, file_attribute FROM " + table + " WHERE file_name = ? AND dir_flag = ?;")
            .text(key)
            .num(dirFlag));
    if (q.atEnd()) return kDbNoRow;
    int32_t s = q.intValue(0, 0);
    int32_t attribute = q.intValue(1, 0);
    // The attribute bit changes only a state of 0: attribute 0x200020 with state 0 reports 5,
    // while with state 2 it still reports 2. The stored row is not altered, so a 0 written by
    // SetIconIndex can be read back as 5.
    if ((attribute & 0x200000) && s == 0) s = 5;
    state = s;
    return 0;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
}

// Writes the state in the same order as GetIconIndex reads it, root first and then file table, so
// both address the same place for a given path.
int32_t CDBManager::SetIconIndex(const char16_t* path, int32_t dirFlag, int32_t state) {
  std::u16string lower = ToLowerCopyW(path);
  std::string key = WideToUtf8(lower);
  if (!m_isOpen) {
    m_lastError = kDbNotOpen;
    return kDbNotOpen;
  }
  if (SetRootSyncState(key, state)) return 0;
  std::string table;
  if (!FindFileTableByPath(lower, table)) return kDbNoTable;
  // An UPDATE that matches no row still succeeds in SQL, so the row is looked up first; without
  // this a missing record would be reported as 0.
  try {
    CppSQLite3Query q =
        RunQuery(SqlText("SELECT sync_state FROM " + table + " WHERE file_name = ? AND dir_flag = ?;").text(key).num(dirFlag));
    if (q.atEnd()) {
      m_lastError = kDbNoRow;
      return kDbNoRow;
    }
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
  SqlText s("UPDATE " + table + " SET sync_state = ? WHERE file_name = ? AND dir_flag = ?;");
  // Values bind in placeholder order, so state comes before the key and the flag.
  s.num(state).text(key).num(dirFlag);
  LogStatement(s);
  return _ExecDMLQuery(s) ? 0 : m_lastError;
}
