// Moving a file record and its sub-tree: the item's own row, then every row
// below it by a few set statements (one pass over the sub-tree's key range
// each), all in one savepoint.
#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "DBHelpers.h"
#include "DBManager.h"
#include "LogManager.h"
#include "PathUtil.h"
#include "SyncLogInfo.h"
#include "TextConvert.h"

namespace {

// parent_of_key(key): the key before its last "\", as the parent column of
// a row written one by one holds it.
void ParentOfKey(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const char* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int bytes = sqlite3_value_bytes(argv[0]);
  const std::string parent = GetParentPathBackslashA(std::string_view(text ? text : "", static_cast<size_t>(bytes)));
  sqlite3_result_text(ctx, parent.data(), static_cast<int>(parent.size()), SQLITE_TRANSIENT);
}

// moved_key_text(key): a descendant's resource key as a row of another
// table takes it: at most 99 UTF-16 units, "" for none.
void MovedKeyText(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const char* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  std::u16string wide = Utf8ToWide(text ? text : "");
  if (wide.size() > 99) wide.resize(99);
  const std::string out = WideToUtf8(wide);
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// True when `key` lies below `folder` ("folder\..."), bytes compared.
bool IsBelowKey(const std::string& key, const std::string& folder) {
  return key.size() > folder.size() && key[folder.size()] == '\\' && key.compare(0, folder.size(), folder) == 0;
}

}  // namespace

void RegisterMoveRowFunctions(sqlite3* db) {
  if (!db) return;
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  sqlite3_create_function_v2(db, "parent_of_key", 1, flags, nullptr, &ParentOfKey, nullptr, nullptr, nullptr);
  sqlite3_create_function_v2(db, "moved_key_text", 1, flags, nullptr, &MovedKeyText, nullptr, nullptr, nullptr);
}

int32_t CDBManager::MoveSyncInfo(const char16_t* oldPath, const char16_t* basePath, SYNC_LOG_INFO& record) {
  if (!m_isOpen || !m_db) {
    m_lastError = kDbNotOpen;
    return kDbNotOpen;
  }
  std::u16string oldLower = ToLowerCopyW(oldPath);
  std::u16string newLower = ToLowerCopyW(record.file_name);
  std::string oldKey = WideToUtf8(oldLower);
  std::string newKey = WideToUtf8(newLower);
  std::string baseKey = WideToUtf8(ToLowerCopyW(basePath));
  // The base path must lead the new path, else no relative path can be cut.
  if (newKey.compare(0, baseKey.size(), baseKey) != 0 || newKey.size() < baseKey.size()) return kDbNoTable;
  std::string oldTable, newTable;
  std::vector<std::string> roots;
  if (!ReadSyncRootPaths(roots)) return kDbNoTable;
  if (!FileTableOfPath(oldLower, roots, oldTable) || oldTable.empty()) return kDbNoTable;
  if (!FileTableOfPath(newLower, roots, newTable) || newTable.empty()) return kDbNoTable;
  const bool folder = record.dir_flag != 0;
  // A folder cannot go below itself nor onto one of its ancestors: the
  // rows of the two would be read and written as one sub-tree.
  if (folder && (IsBelowKey(newKey, oldKey) || IsBelowKey(oldKey, newKey))) {
    WriteLog(LogCategoryGeneral, LogLevelWarning,
             u"MoveSyncInfo: a folder's target lies in the folder or above it, nothing moved: " + oldLower + u" -> " +
                 newLower);
    m_lastError = kDbNoTable;
    return kDbNoTable;
  }
  std::string time = FileTimeToText(record.file_time);
  std::string resourceKey = WideToUtf8(record.file_resourcekey);
  const bool sameTable = oldTable == newTable;

  // The item and its descendants move in one transaction (a savepoint, so
  // that a transaction of the caller may be open around it): a failure
  // leaves every row where it was.
  m_db->setBusyWait(20000);
  auto run = [&](const SqlText& s) {
    LogStatement(s);
    CppSQLite3Statement stmt = s.Prepare(*m_db);
    return stmt.runStatement();
  };
  try {
    m_db->runCachedStatement("SAVEPOINT move_sync_info;");
  } catch (const CppSQLite3Exception& e) {
    m_lastError = e.errorCode();
    return e.errorCode();
  }
  auto rollback = [&](int32_t code) {
    try {
      m_db->runStatement("ROLLBACK TO move_sync_info;");
      m_db->runStatement("RELEASE move_sync_info;");
    } catch (const CppSQLite3Exception&) {
    }
    m_lastError = code;
    return code;
  };
  int32_t result = 0;
  try {
    if (!(sameTable && newKey == oldKey)) run(SqlText("DELETE FROM " + newTable + " WHERE file_name = ?;").text(newKey));
    run(SqlText("DELETE FROM " + oldTable + " WHERE file_name = ?;").text(oldKey));
    SqlText insert("INSERT INTO " + newTable +
                   " (file_name, dir_flag, sync_state, file_time, file_size, relative_path, parent_path, "
                   "file_resourcekey, file_attribute) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);");
    insert.text(newKey).num(record.dir_flag).num(record.sync_state).text(time).num(record.file_size);
    insert.text(newKey.substr(baseKey.size())).text(GetParentPathBackslashA(newKey)).text(resourceKey);
    insert.num(record.file_attribute);
    run(insert);

    if (folder) {
      // Every key below the folder: the byte range ["old\", "old]"), "]"
      // being the byte after "\" (the keys' index serves it, and no name
      // is read as a pattern).
      const std::string below = oldKey + "\\", end = oldKey + "]";
      const std::string newBelow = newKey + "\\", newEnd = newKey + "]";
      // A descendant's new key: the new key, then the old key's bytes
      // after the old folder key.
      const std::string moved =
          "(?1 || CAST(substr(CAST(file_name AS BLOB), " + std::to_string(oldKey.size() + 1) + ") AS TEXT))";
      const std::string relative =
          "CAST(substr(CAST(" + moved + " AS BLOB), " + std::to_string(baseKey.size() + 1) + ") AS TEXT)";
      const std::string range = "file_name >= ?2 AND file_name < ?3";
      // Rows already at a descendant's new key go first (a change of
      // letter case only keeps every key where it is). Most targets hold
      // nothing below them: one probe of the key range spares the delete's
      // pass over every moved row.
      const auto heldBelowTarget = [&] {
        CppSQLite3Query q = RunQuery(SqlText("SELECT 1 FROM " + newTable +
                                             " WHERE file_name >= ? AND file_name < ? LIMIT 1;")
                                         .text(newBelow)
                                         .text(newEnd));
        return !q.atEnd();
      };
      if (!(sameTable && newKey == oldKey) && heldBelowTarget())
        run(SqlText("DELETE FROM " + newTable + " WHERE file_name >= ?4 AND file_name < ?5 AND file_name IN (SELECT " +
                    moved + " FROM " + oldTable + " WHERE " + range + ");")
                .text(newKey)
                .text(below)
                .text(end)
                .text(newBelow)
                .text(newEnd));
      int changed = 0;
      if (sameTable) {
        changed = run(SqlText("UPDATE " + newTable + " SET file_name = " + moved + ", relative_path = " + relative +
                              ", parent_path = parent_of_key(" + moved + ") WHERE " + range + ";")
                          .text(newKey)
                          .text(below)
                          .text(end));
      } else {
        // Into another root's table: a row of its own for each descendant;
        // the rows in the old table stay. Of two old rows with one key the
        // later one is kept, as one by one.
        changed = run(SqlText("INSERT OR REPLACE INTO " + newTable +
                              " (file_name, dir_flag, sync_state, file_time, file_size, relative_path, parent_path, "
                              "file_resourcekey, file_attribute) SELECT " +
                              moved + ", CAST(ifnull(dir_flag, 0) AS INTEGER), CAST(ifnull(sync_state, 0) AS INTEGER), "
                              "ifnull(CAST(file_time AS TEXT), ''), CAST(ifnull(file_size, 0) AS INTEGER), " +
                              relative + ", parent_of_key(" + moved +
                              "), moved_key_text(file_resourcekey), CAST(ifnull(file_attribute, 0) AS INTEGER) FROM " +
                              oldTable + " WHERE " + range + " ORDER BY rowid;")
                          .text(newKey)
                          .text(below)
                          .text(end));
      }
      if (changed == 0) result = kDbNoRow;
    }
    m_db->runCachedStatement("RELEASE move_sync_info;");
  } catch (const CppSQLite3Exception& e) {
    return rollback(e.errorCode());
  }
  if (result == 0) m_lastError = 0;
  return result;
}
