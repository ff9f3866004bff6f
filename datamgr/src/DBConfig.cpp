// Sync roots and server time, failure lists, selective-sync entries,
// recently opened files, upload-check entries, bulk clearing and transactions.
#include <sqlite3.h>

#include "DBHelpers.h"
#include "DBManager.h"
#include "LogManager.h"
#include "PerformanceLog.h"
#include "SyncFolderNames.h"
#include "TextConvert.h"

namespace {

// Both codes mean that a lock was in the way, so the same work may succeed later; UpdateSyncConfig
// tries again only for these.
bool IsRetryable(int32_t code) { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }

}  // namespace

// ---- Sync roots and server time ---------------------------------------------------------------

int32_t CDBManager::SetSyncConfig(const char16_t* root) {
  m_lastError = 0;
  // A null root is passed on as an empty string, since a u16string cannot be built from a null
  // pointer.
  return InsertSyncConfIfMissing(root ? std::u16string(root) : std::u16string(), 0);
}

int32_t CDBManager::DelSyncConfig(const char16_t* root) {
  // The file tables are emptied as a whole, not only for this root. A failure here does not stop
  // the delete below; its code is returned if the delete succeeds.
  int32_t cleared = ClearFileInfoTable();
  SqlText s("DELETE FROM tb_sync_conf_info WHERE localpath = ? COLLATE PATHNOCASE;");
  // The bound value is lower-cased, and PATHNOCASE also finds a row that was stored with other
  // letter case.
  s.text(WideToUtf8(ToLowerCopyW(root)));
  LogStatement(s);
  if (!_ExecDMLQuery(s)) return m_lastError;
  return cleared;
}

// Reduces the table to a single row for keepPath. It deletes the other roots, reads the table
// again to see what is really left, and rebuilds the row if there are duplicates. Each deletion
// goes through DelSyncConfig and so empties the file tables too.
int32_t CDBManager::ClearSyncConfigWithout(const char16_t* keepPath) {
  m_lastError = 0;
  if (!m_isOpen) {
    m_lastError = kDbNotOpen;
    return kDbNotOpen;
  }
  std::u16string keep = ToLowerCopyW(keepPath);
  // The list is read to its end and the query closed before any row is deleted, so no read is open
  // on the table during the deletes. Rows are appended, hence the clear before the second call.
  auto readRoots = [&](std::vector<std::u16string>& roots) -> int32_t {
    try {
      CppSQLite3Query q = RunQuery(SqlText("SELECT localpath FROM tb_sync_conf_info;"));
      while (!q.atEnd()) {
        const char* p = q.textValue(0, "");
        roots.push_back(ToLowerCopyW(Utf8ToWide(p ? p : "")));
        q.moveNext();
      }
      return 0;
    } catch (const CppSQLite3Exception& e) {
      m_lastError = e.errorCode();
      return e.errorCode();
    }
  };
  std::vector<std::u16string> roots;
  if (int32_t rc = readRoots(roots)) return rc;
  for (const std::u16string& r : roots) {
    // Single results are not checked here, because the second read shows what remains.
    if (r != keep) DelSyncConfig(r.c_str());
  }
  roots.clear();
  // Only rows equal to keep are counted now. For the rows "a", "b", "b" and keep "b", "a" is
  // deleted and the count is 2.
  if (int32_t rc = readRoots(roots)) return rc;
  int count = 0;
  for (const std::u16string& r : roots) count += r == keep ? 1 : 0;
  if (count == 1) return 0;
  // The kept root was not in the table. The other roots have been deleted by this point.
  if (count == 0) return kDbKeepRootFailed;
  // More than one row is left: the delete removes all of them, and the insert puts one back with
  // type 2.
  if (DelSyncConfig(keep.c_str()) != 0) return kDbKeepRootFailed;
  if (InsertSyncConfIfMissing(keep, 2) != 0) return kDbKeepRootFailed;
  return 0;
}

// A failure returns 1, not the SQLite code, which is found in m_lastError.
int32_t CDBManager::GetSyncConfigList(std::vector<SYNC_CONFIG_INFO>& out) {
  try {
    if (!m_db) throw CppSQLite3Exception(kCppSQLiteError, "Database not open");
    CppSQLite3Table t = m_db->loadTable("SELECT * FROM tb_sync_conf_info;");
    int rows = t.rowCount();
    // The old content of the list is replaced, and an empty table leaves it empty. This happens
    // only after loading has worked, so a failed load leaves the caller's list alone.
    out.assign(static_cast<size_t>(rows), SYNC_CONFIG_INFO{});
    for (int r = 0; r < rows; ++r) {
      t.selectRow(r);
      ReadTableColumnText(t, "localpath", out[static_cast<size_t>(r)].localpath, 1024);
      out[static_cast<size_t>(r)].syncType = t.cellInt("syncType", 0);
    }
    return 0;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return 1;
  }
}

// A result of 0 means an empty table or a failed count; callers who must tell them apart need
// m_lastError.
int32_t CDBManager::GetSyncConfigListCount() {
  int32_t count = 0;
  if (CountRows(SqlText("SELECT count(*) FROM tb_sync_conf_info;"), count) != 0) return 0;
  return count;
}

// A missing row, an empty text and a text that cannot be parsed give kDbRowConvert; a database
// error gives kDbServerTimeFailed.
int32_t CDBManager::GetServerTimeFromSyncConfig(const char16_t* root, SyncFileTime& time) {
  try {
    CppSQLite3Query q =
        RunQuery(SqlText("SELECT update_base_time FROM tb_sync_conf_info WHERE localpath = ? COLLATE PATHNOCASE;")
                     .text(WideToUtf8(ToLowerCopyW(root))));
    if (q.atEnd()) return kDbRowConvert;
    const char* text = q.textValue(0, "");
    // Parsed into a local first, so the caller's time changes only on success.
    SyncFileTime t{};
    if (!text || !*text || !ParseFileTimeText(text, t)) return kDbRowConvert;
    time = t;
    return 0;
  } catch (const CppSQLite3Exception&) {
    m_lastError = kDbServerTimeFailed;
    return kDbServerTimeFailed;
  }
}

// The time is stored as text in the form that ParseFileTimeText reads back in
// GetServerTimeFromSyncConfig.
int32_t CDBManager::SetServerTimeToSyncConfig(const char16_t* root, SyncFileTime time) {
  SqlText s("UPDATE tb_sync_conf_info SET update_base_time = ? WHERE localpath = ? COLLATE PATHNOCASE;");
  s.text(FileTimeToText(time)).text(WideToUtf8(ToLowerCopyW(root)));
  LogStatement(s);
  return _ExecDMLQuery(s) ? 0 : kDbServerTimeFailed;
}

// Type 1 needs no selective entries, so they are deleted, whatever root they were made for. The
// two statements are not joined here; UpdateSyncConfig puts a savepoint around them.
int32_t CDBManager::SetSyncTypeSelectAll(const char16_t* root) {
  std::string key = WideToUtf8(ToLowerCopyW(root));
  if (!m_isOpen) {
    m_lastError = kDbNotOpen;
    return kDbNotOpen;
  }
  SqlText s("UPDATE tb_sync_conf_info SET syncType = 1 WHERE localpath = ? COLLATE PATHNOCASE;");
  s.text(key);
  LogStatement(s);
  if (!_ExecDMLQuery(s)) return m_lastError;
  SqlText d("DELETE FROM tb_sync_conf_local_info;");
  LogStatement(d);
  return _ExecDMLQuery(d) ? 0 : m_lastError;
}

// Ensures the root's row, applies the choice and updates the failure list as one change. Kind 1
// selects everything, kind 2 stores the given entries, and another kind changes neither. The whole
// change is tried up to three times while locks are in the way.
int32_t CDBManager::UpdateSyncConfig(const char16_t* root, int32_t kind, stSYNC_SETTING_FILTER* items, int32_t count) {
  Scope scope(u"CDBManager::UpdateSyncConfig");
  int32_t last = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!m_isOpen || !m_db) {
      m_lastError = kDbNotOpen;
      return kDbNotOpen;
    }
    // Twenty seconds for each wait on a lock. The setting belongs to the connection and stays in
    // force after this method returns.
    m_db->setBusyWait(20000);
    try {
      // A savepoint: a transaction of its own, or a nested one inside the
      // caller's; every failure undoes the whole change.
      m_db->runStatement("SAVEPOINT update_sync_config;");
    } catch (const CppSQLite3Exception& e) {
      m_lastError = last = e.errorCode();
      // The savepoint was not opened, so there is nothing to undo before the next try.
      if (IsRetryable(last)) continue;
      return last;
    }
    auto rollback = [&](int32_t code) {
      try {
        // ROLLBACK TO undoes the work but leaves the savepoint open. The RELEASE after it removes
        // it; without that, the transaction would stay open and the next try would nest inside it.
        m_db->runStatement("ROLLBACK TO update_sync_config;");
        m_db->runStatement("RELEASE update_sync_config;");
      } catch (const CppSQLite3Exception&) {
      }
      // Set last, so that the caller finds the cause of the failure here.
      m_lastError = code;
      return code;
    };
    int32_t rc = InsertSyncConfIfMissing(root ? std::u16string(root) : std::u16string(), 0);
    if (rc == 0) {
      m_lastError = 0;
      if (kind == 1) {
        rc = SetSyncTypeSelectAll(root);
      } else if (kind == 2) {
        rc = InsertSyncLocalInfo(root, items, count);
      }
    }
    // Part of the same savepoint, so the failure list and the configuration change together or not
    // at all.
    if (rc == 0) rc = _UpdateFailureList(2);
    if (rc == 0) {
      try {
        // If this savepoint is the outermost one, its release is the commit and can itself meet a
        // lock. The error then takes the same path as the others: roll back, and try again if it
        // is retryable.
        m_db->runStatement("RELEASE update_sync_config;");
        m_lastError = 0;
        return 0;
      } catch (const CppSQLite3Exception& e) {
        rc = e.errorCode();
      }
    }
    last = rollback(rc);
    if (!IsRetryable(rc)) return rc;
  }
  // Reached only when the third try also met a lock; the code of that try is returned.
  return last;
}

// ---- Failure lists -------------------------------------------------------------------------------

int32_t CDBManager::SetFailureLog(const char16_t* path) {
  // The count and the write that follows belong together. The lock keeps another thread that uses
  // these methods from adding the same path in between, which would leave two rows.
  std::lock_guard<std::recursive_mutex> lock(m_failureListLock);
  // This table is searched with a plain "=", so paths are lower-cased both when stored and when
  // looked up.
  std::string key = WideToUtf8(ToLowerCopyW(path));
  int32_t count = 0;
  if (int32_t rc = CountRows(SqlText("SELECT count(*) FROM tb_sync_failure_list WHERE relative_path = ?;").text(key),
                             count))
    return rc;
  // Both texts have exactly one parameter, the path, so the single bind below fits either. A path
  // already listed gets its check_flag set back to 0 and no second row.
  SqlText s(count == 0 ? "INSERT INTO tb_sync_failure_list (relative_path, check_flag) VALUES (?, 0);"
                       : "UPDATE tb_sync_failure_list SET check_flag = 0 WHERE relative_path = ?;");
  s.text(key);
  LogStatement(s);
  return _ExecDMLQuery(s) ? 0 : m_lastError;
}

int32_t CDBManager::DelFailureLog(const char16_t* path) {
  std::lock_guard<std::recursive_mutex> lock(m_failureListLock);
  SqlText s("DELETE FROM tb_sync_failure_list WHERE relative_path = ?;");
  s.text(WideToUtf8(ToLowerCopyW(path)));
  LogStatement(s);
  return _ExecDMLQuery(s) ? 0 : m_lastError;
}

int32_t CDBManager::HasFailureLog(const char16_t* path, bool& listed) {
  std::lock_guard<std::recursive_mutex> lock(m_failureListLock);
  // Set before the query, so that a failed count leaves the answer at false and the return value
  // tells of the error.
  listed = false;
  int32_t count = 0;
  const std::string key = WideToUtf8(ToLowerCopyW(path));
  if (int32_t rc = CountRows(SqlText("SELECT count(*) FROM tb_sync_failure_list WHERE relative_path = ?;").text(key),
                             count))
    return rc;
  listed = count > 0;
  return 0;
}

int32_t CDBManager::GetFailureLogs(std::vector<SYNC_FAILURE_LOG>& out) {
  std::lock_guard<std::recursive_mutex> lock(m_failureListLock);
  try {
    if (!m_db) throw CppSQLite3Exception(kCppSQLiteError, "Database not open");
    CppSQLite3Table t = m_db->loadTable("SELECT * FROM tb_sync_failure_list;");
    int rows = t.rowCount();
    // The list is sized at once and filled by index; its former content is lost only after the
    // load has succeeded.
    out.assign(static_cast<size_t>(rows), SYNC_FAILURE_LOG{});
    for (int r = 0; r < rows; ++r) {
      t.selectRow(r);
      ReadTableColumnText(t, "relative_path", out[static_cast<size_t>(r)].relative_path, 2048);
    }
    return 0;
  } catch (const CppSQLite3Exception& e) {
    WriteLog(LogCategorySync, LogLevelError,
             u"CDBManager::GetFailureLogs: SQLite3Exception error_code=" + Utf8ToWide(std::to_string(e.errorCode())) +
                 u" error_msg=" + Utf8ToWide(e.errorMessage()));
    m_lastError = e.errorCode();
    return e.errorCode();
  }
}

int32_t CDBManager::GetFailureLogCount(int32_t& count) {
  WriteLog(LogCategoryGeneral, LogLevelInfo, u"Start GetFailureLogCount");
  std::lock_guard<std::recursive_mutex> lock(m_failureListLock);
  return CountRows(SqlText("SELECT count(*) FROM tb_sync_failure_list;"), count);
}

// ---- Owed moves -----------------------------------------------------------------------------------

int32_t CDBManager::SetOwedMoves(const char16_t* root, const std::vector<OWED_MOVE_LOG>& moves) {
  // The owed moves share the lock of the failure lists, so a reader on another thread does not see
  // the list between the delete and the last insert.
  std::lock_guard<std::recursive_mutex> lock(m_failureListLock);
  // A null root is stored as an empty text, and GetOwedMoves maps it the same way, so both use the
  // same key.
  const std::string folder = WideToUtf8(ToLowerCopyW(root ? root : u""));
  // The new list replaces the old one for this root, so an empty list just clears it. No
  // transaction is opened here; a caller that needs all or nothing must hold one.
  SqlText clear("DELETE FROM tb_owed_move WHERE root = ?;");
  clear.text(folder);
  if (!_ExecDMLQuery(clear)) return m_lastError;
  // The position in the list is stored as seq, starting at 0. GetOwedMoves sorts by it, so the
  // moves come back in the order given.
  int32_t order = 0;
  for (const OWED_MOVE_LOG& m : moves) {
    SqlText s(
        "INSERT INTO tb_owed_move (root, seq, item_key, old_relative, new_relative, dir_flag, config_follows, "
        "requests) VALUES (?, ?, ?, ?, ?, ?, ?, ?);");
    // The values are bound in the order of the columns in the text above; a new column must be
    // added at the same place in both.
    s.text(folder)
        .num(order++)
        .text(WideToUtf8(m.item_key))
        .text(WideToUtf8(m.old_relative))
        .text(WideToUtf8(m.new_relative))
        .num(m.dir_flag)
        .num(m.config_follows)
        .text(WideToUtf8(m.requests));
    LogStatement(s);
    if (!_ExecDMLQuery(s)) return m_lastError;
  }
  return 0;
}

int32_t CDBManager::GetOwedMoves(const char16_t* root, std::vector<OWED_MOVE_LOG>& out) {
  std::lock_guard<std::recursive_mutex> lock(m_failureListLock);
  // Cleared before the query, so after an error the list is empty or holds the rows read up to
  // then.
  out.clear();
  try {
    if (!m_db) throw CppSQLite3Exception(kCppSQLiteError, "Database not open");
    CppSQLite3Query q = RunQuery(
        SqlText("SELECT item_key, old_relative, new_relative, dir_flag, config_follows, requests FROM tb_owed_move "
                "WHERE root = ? ORDER BY seq;")
            .text(WideToUtf8(ToLowerCopyW(root ? root : u""))));
    // Converts the text of the current row at once, because the pointer ends with the next
    // moveNext. NULL becomes an empty string.
    const auto text = [&](int column) {
      const char* t = q.textValue(column, "");
      return Utf8ToWide(t ? t : "");
    };
    while (!q.atEnd()) {
      OWED_MOVE_LOG m;
      m.item_key = text(0);
      m.old_relative = text(1);
      m.new_relative = text(2);
      m.dir_flag = q.intValue(3, 0);
      // A NULL here counts as 1, while a NULL dir_flag counts as 0.
      m.config_follows = q.intValue(4, 1);
      m.requests = text(5);
      out.push_back(std::move(m));
      q.moveNext();
    }
    return 0;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
}

// Returns 1 on success and 0 on failure, the reverse of the other failure-list methods.
int32_t CDBManager::UpdateFailureTableForSFMigrate() {
  SqlText s("DELETE FROM tb_sync_failure_list WHERE relative_path LIKE ?;");
  // Without an ESCAPE clause the backslashes are plain characters, so this finds paths that start
  // with the folder and its separator. The "_" still stands for any one character, the underscore
  // included.
  s.text("\\. shared_folder\\%");
  LogStatement(s);
  return _ExecDMLQuery(s) ? 1 : 0;
}

int32_t CDBManager::SetMigrateFailureLog(const char16_t* path, uint32_t code) {
  std::lock_guard<std::recursive_mutex> lock(m_failureListLock);
  SqlText s("INSERT INTO tb_file_info_migratefailed (localpath, errorcode) VALUES (?, ?);");
  // The code is stored as a signed number with the same 32 bits: 0xFFFFFFFF becomes -1. The reader
  // gets the same signed value back through cellInt.
  s.text(WideToUtf8(ToLowerCopyW(path))).num(static_cast<int32_t>(code));
  LogStatement(s);
  return _ExecDMLQuery(s) ? 0 : m_lastError;
}

int32_t CDBManager::GetMigrateFailureLogs(std::vector<SYNC_MIGRATE_FAILURE_LOG>& out) {
  std::lock_guard<std::recursive_mutex> lock(m_failureListLock);
  try {
    if (!m_db) throw CppSQLite3Exception(kCppSQLiteError, "Database not open");
    CppSQLite3Table t = m_db->loadTable("SELECT * FROM tb_file_info_migratefailed;");
    int rows = t.rowCount();
    out.assign(static_cast<size_t>(rows), SYNC_MIGRATE_FAILURE_LOG{});
    for (int r = 0; r < rows; ++r) {
      t.selectRow(r);
      ReadTableColumnText(t, "localpath", out[static_cast<size_t>(r)].localpath, 2048);
      // A missing error code reads as 0.
      out[static_cast<size_t>(r)].errorcode = t.cellInt("errorcode", 0);
    }
    return 0;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
}

// Removes each row with this path. SetMigrateFailureLog inserts without looking for an older
// entry, so there may be several.
int32_t CDBManager::DelMigrateFailureLog(const char16_t* path) {
  SqlText s("DELETE FROM tb_file_info_migratefailed WHERE localpath = ?;");
  s.text(WideToUtf8(ToLowerCopyW(path)));
  LogStatement(s);
  return _ExecDMLQuery(s) ? 0 : m_lastError;
}

// ---- Selective-sync entries -------------------------------------------------------------------

int32_t CDBManager::InsertSyncLocalInfo(const char16_t* root, stSYNC_SETTING_FILTER* items, int32_t count) {
  Scope scope(u"CDBManager::InsertSyncLocalInfo");
  if (!root || !*root) return kDbEmptyPath;
  if (!m_isOpen || !m_db) {
    m_lastError = kDbNotOpen;
    return kDbNotOpen;
  }
  // Type 2 marks the root as selectively synchronized, the counterpart of type 1 in
  // SetSyncTypeSelectAll. The entries below replace the whole table, whatever root they were for.
  SqlText u("UPDATE tb_sync_conf_info SET syncType = 2 WHERE localpath = ? COLLATE PATHNOCASE;");
  u.text(WideToUtf8(ToLowerCopyW(root)));
  LogStatement(u);
  if (!_ExecDMLQuery(u)) return m_lastError;
  SqlText d("DELETE FROM tb_sync_conf_local_info;");
  LogStatement(d);
  if (!_ExecDMLQuery(d)) return m_lastError;
  // With a null list the count is ignored: the old entries are gone and none are added.
  if (!items) count = 0;
  bool failed = false;
  try {
    // Prepared once for all items; runStatement resets it after success and failure alike, so the
    // next item can be bound straight away.
    CppSQLite3Statement stmt = m_db->prepareStatement(
        "INSERT INTO tb_sync_conf_local_info (localpath, server_path, last_sync_time, tb_fail_folder_info, "
        "is_folder, file_resourcekey) VALUES (?, ?, ?, ?, ?, ?);");
    for (int32_t i = 0; i < count; ++i) {
      const stSYNC_SETTING_FILTER& it = items[i];
      // A failed item does not stop the ones after it. The failure is remembered and returned at
      // the end, which makes UpdateSyncConfig roll the whole change back.
      try {
        stmt.bindText(1, WideToUtf8(it.localpath));
        stmt.bindText(2, WideToUtf8(it.server_path));
        stmt.bindInt(3, 0);
        stmt.bindText(4, "");
        stmt.bindInt(5, it.is_folder);
        stmt.bindText(6, WideToUtf8(it.file_resourcekey));
        stmt.runStatement();
      } catch (const CppSQLite3Exception& e) {
        m_lastError = e.errorCode();
        failed = true;
      }
    }
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
  // With several failures this is the code of the last one.
  return failed ? m_lastError : 0;
}

int32_t CDBManager::DeleteLocalSyncConfig(const char16_t* local) {
  if (!local || !*local) return kDbEmptyPath;
  std::string p = WideToUtf8(local);
  // Most deleted items have no entry of their own nor below them: then no
  // row would change, and no statement is run or logged.
  int32_t found = 0;
  // The inner LIMIT 1 ends the search at the first hit, so the count is 0 or 1. If the count
  // itself fails, the delete below still runs and reports the error.
  if (CountRows(SqlText("SELECT count(*) FROM (SELECT 1 FROM tb_sync_conf_local_info WHERE localpath = ? COLLATE "
                        "PATHNOCASE OR localpath LIKE ? ESCAPE '/' LIMIT 1);")
                    .text(p)
                    .text(LikeBelow(p)),
                found) == 0 &&
      found == 0) {
    m_lastError = 0;
    return 0;
  }
  // The equality finds the item itself and the LIKE what lies below it. LikeBelow must escape with
  // "/", the character named in the ESCAPE clause.
  SqlText s("DELETE FROM tb_sync_conf_local_info WHERE localpath = ? COLLATE PATHNOCASE OR localpath LIKE ? ESCAPE '/';");
  s.text(p).text(LikeBelow(p));
  LogStatement(s);
  return _ExecDMLQuery(s) ? 0 : m_lastError;
}

int32_t CDBManager::GetSyncLocalConfigList(std::vector<stSYNC_SETTING_FILTER>& out) {
  Scope scope(u"CDBManager::GetSyncLocalConfigList");
  try {
    if (!m_db) throw CppSQLite3Exception(kCppSQLiteError, "Database not open");
    CppSQLite3Table t = m_db->loadTable("SELECT * FROM tb_sync_conf_local_info;");
    // The loaded table no longer depends on an open statement, so the conversion can go through it
    // freely.
    return _ConvertRowToSyncLocalConfigInfo(t, out);
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return 1;
  }
}

int32_t CDBManager::GetSyncLocalConfigListCount() {
  Scope scope(u"CDBManager::GetSyncLocalConfigListCount");
  int32_t count = 0;
  // A failed count also reads as 0.
  if (CountRows(SqlText("SELECT count(*) FROM tb_sync_conf_local_info;"), count) != 0) return 0;
  return count;
}

// Moves an entry and those below it to a new path. Only the leading part is exchanged, and the
// server path is built anew from the local one, with the marker put back where the old server path
// had it.
int32_t CDBManager::UpdateLocalSyncConfig(const char16_t* oldPrefix, const char16_t* newPrefix) {
  Scope scope(u"CDBManager::UpdateLocalSyncConfig");
  if (!oldPrefix || !newPrefix) return kDbEmptyPath;
  std::string oldP = WideToUtf8(oldPrefix);
  std::string newP = WideToUtf8(newPrefix);
  // The matching rows are collected first, so the query is closed before the table it reads is
  // updated.
  struct Row {
    int64_t id;
    std::string local, server;
  };
  std::vector<Row> rows;
  try {
    CppSQLite3Query q = RunQuery(SqlText("SELECT id, localpath, server_path FROM tb_sync_conf_local_info WHERE "
                                         "localpath = ? COLLATE PATHNOCASE OR localpath LIKE ? ESCAPE '/';")
                                     .text(oldP)
                                     .text(LikeBelow(oldP)));
    while (!q.atEnd()) {
      const char* l = q.textValue(1, "");
      const char* s = q.textValue(2, "");
      rows.push_back({q.int64Value(0, 0), l ? l : "", s ? s : ""});
      q.moveNext();
    }
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
  static const std::string kMarker = "<FileNotInFold>";
  for (const Row& r : rows) {
    // The match ignores case, and letters that differ in case can differ in UTF-8 length, so a
    // matching path may be shorter than the old prefix. Without this test substr could throw.
    if (r.local.size() < oldP.size()) continue;
    // The rest keeps its own spelling: with "\A" renamed to "\B", the row "\a\x.txt" becomes
    // "\B\x.txt".
    std::string local = newP + r.local.substr(oldP.size());
    // The server path has the same parts as the local path, with "/" in place of the backslash.
    std::string slash = local;
    for (char& c : slash)
      if (c == '\\') c = '/';
    std::string server;
    size_t marker = r.server.find(kMarker);
    if (marker == std::string::npos) {
      server = slash;
    } else if (r.server.size() >= kMarker.size() &&
               r.server.compare(r.server.size() - kMarker.size(), kMarker.size(), kMarker) == 0) {
      server = slash + "/" + kMarker;
    } else {
      // The marker stood further forward, so it goes before the last part: "/B/x.txt" becomes
      // "/B/<FileNotInFold>/x.txt". A path without any "/" gets it at the front.
      size_t last = slash.rfind('/');
      if (last == std::string::npos) {
        server = kMarker + "/" + slash;
      } else {
        server = slash.substr(0, last) + "/" + kMarker + "/" + slash.substr(last + 1);
      }
    }
    // Rows are addressed by id, because the path that found them is the value being changed.
    SqlText s("UPDATE tb_sync_conf_local_info SET localpath = ?, server_path = ? WHERE id = ?;");
    s.text(local).text(server).num(r.id);
    LogStatement(s);
    // The first failure ends the loop. Rows changed before it stay changed unless the caller holds
    // a transaction and rolls it back.
    if (!_ExecDMLQuery(s)) return m_lastError;
  }
  return 0;
}

int32_t CDBManager::UpdateSharedFolderSyncConfig(const std::vector<_UPDATE_SHARE_FOLDER_LOCAL_COFING>& changes) {
  if (!m_isOpen || !m_db) {
    m_lastError = kDbNotOpen;
    return kDbNotOpen;
  }
  try {
    // The list is applied as a whole: an error in one change undoes those before it. Inside a
    // caller's transaction the savepoint nests and leaves the caller's earlier work alone.
    m_db->runStatement("SAVEPOINT update_shared_folder;");
    for (const auto& c : changes) {
      // Rows are found by resource key. A key that is not in the table changes nothing and is not
      // an error.
      SqlText s("UPDATE tb_sync_conf_local_info SET localpath = ?, server_path = ? WHERE file_resourcekey = ?;");
      s.text(WideToUtf8(c.localpath)).text(WideToUtf8(c.server_path)).text(WideToUtf8(c.file_resourcekey));
      CppSQLite3Statement stmt = s.Prepare(*m_db);
      stmt.runStatement();
    }
    m_db->runStatement("RELEASE update_shared_folder;");
    return 0;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    // If opening the savepoint was what failed, there is none to roll back to, and this attempt
    // throws as well. That error is dropped so that the first one is returned.
    try {
      m_db->runStatement("ROLLBACK TO update_shared_folder;");
      m_db->runStatement("RELEASE update_shared_folder;");
    } catch (const CppSQLite3Exception&) {
    }
    return m_lastError;
  }
}

// Brings resource keys and paths together in two steps. A row with the item's server path gets the
// item's key; if there is none, a row with that key gets the item's paths. An item that matches
// neither way is passed over.
int32_t CDBManager::UpdateSyncLocalInfoResoureKey(stSYNC_SETTING_FILTER* items, int32_t count) {
  Scope scope(u"CDBManager::UpdateSyncLocalInfoResoureKey");
  if (!items) return kDbEmptyPath;
  for (int32_t i = 0; i < count; ++i) {
    const stSYNC_SETTING_FILTER& it = items[i];
    std::string key = WideToUtf8(it.file_resourcekey);
    std::string server = WideToUtf8(it.server_path);
    // Items with exactly this key text are left out, so it is not written into any row here.
    if (key == "filenotinfold") continue;
    std::u16string serverW = it.server_path;
    if (serverW.size() > 14 && serverW.find(kFileNotInFoldMarker) != std::u16string::npos)
      serverW = RemoveFileNotInFoldMarker(serverW);
    // The local path comes from the server path with the marker taken out and the slashes turned
    // round. It is used only when a row is found by its key.
    std::string local = WideToUtf8(BackslashPathFromSlashPath(serverW));
    try {
      CppSQLite3Query q = RunQuery(
          SqlText("SELECT id FROM tb_sync_conf_local_info WHERE server_path = ? COLLATE PATHNOCASE ORDER BY id LIMIT 1;")
              .text(server));
      // Only a placeholder; each branch below that reaches the update assigns the real statement.
      SqlText s("");
      if (!q.atEnd()) {
        s = SqlText("UPDATE tb_sync_conf_local_info SET file_resourcekey = ? WHERE id = ?;");
        s.text(key).num(q.int64Value(0, 0));
      } else {
        CppSQLite3Query k = RunQuery(SqlText("SELECT id FROM tb_sync_conf_local_info WHERE file_resourcekey = ? "
                                             "COLLATE PATHNOCASE ORDER BY id LIMIT 1;")
                                         .text(key));
        // Neither path nor key is known, so there is no row to correct, and none is inserted.
        if (k.atEnd()) continue;
        s = SqlText("UPDATE tb_sync_conf_local_info SET file_resourcekey = ?, server_path = ?, localpath = ? WHERE id = ?;");
        s.text(key).text(server).text(local).num(k.int64Value(0, 0));
      }
      // Ends the read before the write; an open query on the same table could otherwise still hold
      // its lock while the update runs.
      q.release();
      LogStatement(s);
      if (!_ExecDMLQuery(s)) return m_lastError;
    } catch (const CppSQLite3Exception& e) {
      m_lastError = e.errorCode();
      return e.errorCode();
    }
  }
  return 0;
}

int32_t CDBManager::UpdateSyncLocalInfoTopic(const char16_t* resourceKey, const char16_t* topic) {
  SqlText s("UPDATE tb_sync_conf_local_info SET topic = ? WHERE file_resourcekey = ?;");
  s.text(WideToUtf8(topic)).text(WideToUtf8(resourceKey));
  LogStatement(s);
  return _ExecDMLQuery(s) ? 0 : m_lastError;
}

// Finds the text anywhere in a server path, so "/a" also matches "/ab/c". Wildcards in the
// argument are escaped and count as plain characters. A failed count gives 0, the same as no
// match.
int32_t CDBManager::Is_conf_local_infoExist(const char* serverPath) {
  if (!m_isOpen || !serverPath) return 0;
  int32_t count = 0;
  if (CountRows(SqlText("SELECT count(*) FROM tb_sync_conf_local_info WHERE server_path LIKE ? ESCAPE '/';")
                    .text("%" + EscapeLikePattern(serverPath) + "%"),
                count) != 0)
    return 0;
  return count > 0 ? 1 : 0;
}

// ---- Recently opened files and upload-check entries ---------------------------------------------

int32_t CDBManager::InsertOpenFileInfo(std::u16string& relativePath, int32_t& id) {
  SqlText s("INSERT INTO tb_file_open_info (relative_path) VALUES (?);");
  s.text(WideToUtf8(relativePath));
  LogStatement(s);
  _ExecDMLQuery(s);
  try {
    CppSQLite3Query q = RunQuery(SqlText("SELECT max(id) FROM tb_file_open_info;"));
    // max over an empty table still yields one row, holding NULL, which reads as 0.
    if (!q.atEnd()) id = q.intValue(0, 0);
    return 0;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
}

// The highest ids come first, so the latest entries lead the list. Paths are added to what the
// list already holds, and SQLite takes a negative n as no limit.
int32_t CDBManager::GetRecentOpenFileInfo(int32_t n, std::vector<std::u16string>& out) {
  try {
    CppSQLite3Query q =
        RunQuery(SqlText("SELECT relative_path FROM tb_file_open_info ORDER BY id DESC LIMIT ?;").num(n));
    while (!q.atEnd()) {
      char16_t path[1024];
      // The buffer is refilled for each row, and the string built from it is a copy.
      ReadColumnText(q, "relative_path", path, 1024);
      out.emplace_back(path);
      q.moveNext();
    }
    return 0;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
}

int32_t CDBManager::GetOpenFileInfoCount(int32_t& count) {
  return CountRows(SqlText("SELECT count(*) FROM tb_file_open_info;"), count);
}

// Deletes the given entry and all with a lower id, which trims the older end of the list. The
// result is 0 in each case; an error shows only in m_lastError.
int32_t CDBManager::DeleteOpenFileInfo(int32_t id) {
  if (!m_isOpen || !m_db) return 0;
  try {
    CppSQLite3Statement stmt = SqlText("DELETE FROM tb_file_open_info WHERE id <= ?;").num(id).Prepare(*m_db);
    stmt.runStatement();
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
  }
  return 0;
}

// Returns 1 when stored and 0 when not, the convention of the upload-check methods. The strings
// are UTF-8 already, so they are bound without conversion.
int32_t CDBManager::InsertUploadURL(const std::string& local, const std::string& domain, const std::string& action) {
  if (local.empty() || domain.empty() || action.empty()) return 0;
  SqlText s("INSERT INTO tb_sync_check_upload_info (localpath, domin, action) VALUES (?, ?, ?);");
  s.text(local).text(domain).text(action);
  LogStatement(s);
  return _ExecDMLQuery(s) ? 1 : 0;
}

// Returns 1 only if both values are present. If the action is empty the result is 0, although
// domain has been set by then, so look at the result before using either.
int32_t CDBManager::GetUploadURLinfo(const std::string& local, std::string& domain, std::string& action) {
  if (local.empty() || !m_isOpen) return 0;
  try {
    CppSQLite3Query q = RunQuery(
        SqlText("SELECT domin, action FROM tb_sync_check_upload_info WHERE localpath = ? COLLATE PATHNOCASE LIMIT 1;")
            .text(local));
    if (q.atEnd()) return 0;
    // Both pointers belong to the current row and stay valid together, as the query is not moved
    // before they are copied.
    const char* d = q.textValue(0, "");
    const char* a = q.textValue(1, "");
    if (!d || !*d) return 0;
    domain = d;
    if (!a || !*a) return 0;
    action = a;
    return 1;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return 0;
  }
}

// Paths are appended to the caller's list. If the read breaks off with 0, those read so far remain
// in it.
int32_t CDBManager::GetUploadUrlPathList(std::vector<std::u16string>& out) {
  if (!m_isOpen) return 0;
  try {
    CppSQLite3Query q = RunQuery(SqlText("SELECT localpath FROM tb_sync_check_upload_info;"));
    while (!q.atEnd()) {
      const char* p = q.textValue(0, "");
      out.push_back(Utf8ToWide(p ? p : ""));
      q.moveNext();
    }
    return 1;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return 0;
  }
}

int32_t CDBManager::DeleteUploadURL(const std::string& local) {
  if (local.empty()) return 0;
  // The same comparison as the lookup of GetUploadURLinfo, so that an entry
  // found there can be removed.
  SqlText s("DELETE FROM tb_sync_check_upload_info WHERE localpath = ? COLLATE PATHNOCASE;");
  s.text(local);
  LogStatement(s);
  return _ExecDMLQuery(s) ? 1 : 0;
}

// ---- Bulk clearing and transactions ---------------------------------------------------------------

int32_t CDBManager::BeginSyncTransaction() {
  try {
    if (!m_db) throw CppSQLite3Exception(kCppSQLiteError, "Database not open");
    // SQLite does not nest plain transactions, so this fails while another is open on the
    // connection; the savepoints used in other methods do nest.
    return m_db->runStatement("begin transaction;");
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
}

int32_t CDBManager::EndSyncTransaction() {
  try {
    if (!m_db) throw CppSQLite3Exception(kCppSQLiteError, "Database not open");
    // A commit that fails on a lock leaves the transaction open, so it can be tried again.
    return m_db->runStatement("commit transaction;");
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
}

// Goes through the whole list even after a failure, so one locked table does not keep the others
// from being emptied.
int32_t CDBManager::EmptyTables(std::initializer_list<const char*> tables) {
  int32_t first = 0;
  for (const char* t : tables) {
    DeleteAllRows(t);
    // This relies on DeleteAllRows setting m_lastError for its own run, 0 included; a value left
    // from an earlier call would count as a failure here.
    if (m_lastError != 0 && first == 0) first = m_lastError;
  }
  // A later table that was emptied without trouble has overwritten the code, so the first error is
  // put back.
  if (first != 0) m_lastError = first;
  return first;
}

// DelSyncConfig calls this whenever a root is removed. The list of opened files goes along with
// the four file tables.
int32_t CDBManager::ClearFileInfoTable() {
  return EmptyTables(
      {"tb_file_info_personal", "tb_file_info_shared", "tb_file_info_group", "tb_file_info_public", "tb_file_open_info"});
}

int32_t CDBManager::ClearFileInfoTableExceptShared() {
  return EmptyTables({"tb_file_info_personal", "tb_file_info_group", "tb_file_info_public", "tb_file_open_info"});
}

int32_t CDBManager::ClearSharedFolderTable() { return EmptyTables({"tb_file_info_shared"}); }

// Leaves the four file tables and the failure list alone, unlike ResetAllTables.
int32_t CDBManager::ClearLocInfoTab() {
  return EmptyTables({"tb_file_info_migratefailed", "tb_sync_conf_info", "tb_sync_conf_local_info", "tb_file_open_info"});
}

int32_t CDBManager::ResetAllTables() {
  return EmptyTables({"tb_sync_conf_info", "tb_sync_conf_local_info", "tb_sync_failure_list",
                      "tb_file_info_migratefailed", "tb_file_info_personal", "tb_file_info_shared",
                      "tb_file_info_group", "tb_file_info_public", "tb_file_open_info"});
}

// The tables to empty are named by the rows of the configuration table. The names are collected
// first, so the query is closed before the deletes begin.
int32_t CDBManager::ClearFileInfoTable_BK() {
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
  int32_t first = 0;
  for (const std::string& t : tables) {
    // The name comes from stored data, so it is quoted as an identifier; a blank or quote in it
    // would otherwise break the statement.
    DeleteAllRows(QuoteIdentifier(t).c_str());
    if (m_lastError != 0 && first == 0) first = m_lastError;
  }
  return first;
}

int32_t CDBManager::ClearDB_PersonAndShared() {
  if (!m_isOpen || !m_db) {
    m_lastError = kDbNotOpen;
    return kDbNotOpen;
  }
  // As in UpdateSyncConfig, the wait of 20 seconds stays set on the connection afterwards.
  m_db->setBusyWait(20000);
  try {
    // The deletes below are kept together or undone together. A failure to open the savepoint
    // returns -1, with the SQLite code in m_lastError.
    m_db->runStatement("SAVEPOINT clear_person_and_shared;");
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return -1;
  }
  DeleteAllRows("tb_file_info_personal");
  // Skipped after a failure of the first, so the code taken over below is still that of the first
  // error.
  if (m_lastError == 0) DeleteAllRows("tb_file_info_shared");
  int32_t r = m_lastError;
  int32_t a = 0;
  for (const char16_t* name : {kPersonalRootName, kSharedFolderRootName}) {
    SqlText s("DELETE FROM tb_sync_conf_local_info WHERE localpath LIKE ? ESCAPE '/';");
    // The name is escaped and may be followed by anything, so the folder's own entry and those
    // below it are removed, along with names that merely begin the same way. The backslash in
    // front ties the match to the start of the path.
    s.text("\\" + EscapeLikePattern(WideToUtf8(ToLowerCopyW(name))) + "%");
    LogStatement(s);
    try {
      CppSQLite3Statement stmt = s.Prepare(*m_db);
      stmt.runStatement();
    } catch (const CppSQLite3Exception& e) {
      m_lastError = e.errorCode();
      // A flag rather than the code: the second folder is still tried, and the sum below only has
      // to differ from 0.
      a = 1;
    }
  }
  int32_t b = 0;
  {
    // NOT LIKE turns the test round: only rows whose path contains the text survive, and the rest
    // are deleted.
    SqlText s("DELETE FROM tb_sync_failure_list WHERE relative_path NOT LIKE ?;");
    s.text("%OLBRIX Drive - Group%");
    LogStatement(s);
    try {
      CppSQLite3Statement stmt = s.Prepare(*m_db);
      stmt.runStatement();
    } catch (const CppSQLite3Exception& e) {
      m_lastError = e.errorCode();
      b = 1;
    }
  }
  // Zero only if each step worked. The sum is not a SQLite code: error 5 from the tables and one
  // failed folder delete give 6, so callers should test it only against 0.
  r = r + a + b;
  try {
    if (r != 0) {
      m_db->runStatement("ROLLBACK TO clear_person_and_shared;");
      // The rollback leaves the savepoint open; releasing it ends the transaction that it started.
      m_db->runStatement("RELEASE clear_person_and_shared;");
      return r;
    }
    // As the outermost savepoint this is the commit and may still fail. The handler below then
    // rolls everything back and returns -1.
    m_db->runStatement("RELEASE clear_person_and_shared;");
    return 0;
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    try {
      m_db->runStatement("ROLLBACK TO clear_person_and_shared;");
      m_db->runStatement("RELEASE clear_person_and_shared;");
    } catch (const CppSQLite3Exception&) {
    }
    return -1;
  }
}
