#pragma once
// A thin layer over SQLite's programming interface: a connection, a forward
// cursor, a whole result in memory, a prepared statement with bound values,
// and the one exception type that carries every failure (SQLite's code, or
// 1000 for the layer's own errors).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

inline constexpr int kCppSQLiteError = 1000;

// Prepared statements of a connection kept for their next use, by text: a
// statement is taken out while one user runs it and given back reset when
// that user is done (a query when it is released), so a text that runs
// again is not parsed again. Shared by the statements that came from it, so
// that one given back after the connection closed is only finalized.
class CppSQLite3StatementCache;
struct CppSQLite3Lease {
  std::shared_ptr<CppSQLite3StatementCache> cache;
  void* slot = nullptr;  // the text's entry; null: the statement is not kept
};
// Gives the statement back to its cache, or finalizes it; the code of the
// last step (SQLITE_OK when it ended well).
int ReleaseSQLiteStatement(sqlite3_stmt* stmt, CppSQLite3Lease& lease);

class CppSQLite3Exception {
 public:
  // Message "<code name>[<code>]: <text>". With `deleteText`, `text` was
  // allocated by SQLite and is freed after the message is built.
  CppSQLite3Exception(int code, const char* text, bool deleteText = false);
  CppSQLite3Exception(const CppSQLite3Exception& other);
  CppSQLite3Exception& operator=(const CppSQLite3Exception& other);
  virtual ~CppSQLite3Exception();

  int errorCode() const { return m_code; }
  const char* errorMessage() const { return m_message ? m_message : ""; }
  // "CppSQLite3Exception: " + message + " with code " + code name.
  std::string describe() const;
  static const char* codeName(int code);

 private:
  int m_code;
  char* m_message;
};

class CppSQLite3Query {
 public:
  CppSQLite3Query();
  CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool ownStatement = true, CppSQLite3Lease lease = {});
  CppSQLite3Query(CppSQLite3Query&& other) noexcept;
  // Releases the target's statement, then takes over the source's.
  CppSQLite3Query& operator=(CppSQLite3Query&& other) noexcept;
  CppSQLite3Query(const CppSQLite3Query&) = delete;
  CppSQLite3Query& operator=(const CppSQLite3Query&) = delete;
  virtual ~CppSQLite3Query();

  bool atEnd();
  void moveNext();
  void release();
  int numFields() const { return m_columns; }
  int columnIndex(const char* name);
  int columnType(int index);
  bool isNull(const char* name);
  int intValue(int index, int defaultValue = 0);
  int intValue(const char* name, int defaultValue = 0);
  int64_t int64Value(int index, int64_t defaultValue = 0);
  int64_t int64Value(const char* name, int64_t defaultValue = 0);
  // The UTF-8 text; the default (may be null) for a NULL column.
  const char* textValue(int index, const char* defaultValue = "");
  const char* textValue(const char* name, const char* defaultValue = "");
  // For a reader of many rows whose columns came from columnIndex: the
  // current row's value with no statement or index check and no type
  // query, a NULL column reading as 0 or null (what the forms above give
  // with those defaults).
  int rowInt(int index) const;
  int64_t rowInt64(int index) const;
  const char* rowText(int index) const;
  bool hasStatement() const { return m_stmt != nullptr; }

 private:
  void checkStatement();
  int checkIndex(int index);
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_stmt = nullptr;
  bool m_eof = true;
  int m_columns = 0;
  bool m_ownStatement = false;
  CppSQLite3Lease m_lease;
  // The statement's column names, read once, and the names asked for so
  // far with their columns: a row read by names asks SQLite for none.
  std::vector<std::string> m_names;
  std::vector<std::pair<const char*, int>> m_asked;
};

class CppSQLite3Table {
 public:
  CppSQLite3Table();
  CppSQLite3Table(char** results, int rows, int columns);
  CppSQLite3Table(CppSQLite3Table&& other) noexcept;
  CppSQLite3Table& operator=(CppSQLite3Table&& other) noexcept;
  CppSQLite3Table(const CppSQLite3Table&) = delete;
  CppSQLite3Table& operator=(const CppSQLite3Table&) = delete;
  virtual ~CppSQLite3Table();

  int rowCount();
  int numFields();
  void selectRow(int row);
  // The cell of the current row in the first column of that exact name; the
  // default for a null cell.
  const char* cellText(const char* name, const char* defaultValue = "");
  int cellInt(const char* name, int defaultValue = 0);
  void release();

 private:
  void checkResults();
  int m_columns = 0;
  int m_rows = 0;
  int m_current = 0;
  char** m_results = nullptr;
};

class CppSQLite3Statement {
 public:
  CppSQLite3Statement();
  CppSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt, CppSQLite3Lease lease = {});
  CppSQLite3Statement(CppSQLite3Statement&& other) noexcept;
  CppSQLite3Statement& operator=(CppSQLite3Statement&& other) noexcept;
  CppSQLite3Statement(const CppSQLite3Statement&) = delete;
  CppSQLite3Statement& operator=(const CppSQLite3Statement&) = delete;
  virtual ~CppSQLite3Statement();

  // Parameters count from 1.
  void bindInt(int index, int value);
  void bindInt64(int index, int64_t value);
  void bindText(int index, const std::string& utf8);
  void bindNull(int index);
  // Steps to the end: the changes count; the statement is reset either way.
  int runStatement();
  // Steps once; the query takes the prepared statement over.
  CppSQLite3Query runQuery();
  void finalize();

 private:
  void checkDB();
  void checkStatement();
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_stmt = nullptr;
  CppSQLite3Lease m_lease;
};

// Every connection opened by openFile has the collation PATHNOCASE and a
// LIKE that compare paths and names without regard to case, with the
// system's case mapping (SQLite's own NOCASE and LIKE fold ASCII only).
extern const char* const kPathNoCase;

class CppSQLite3DB {
 public:
  CppSQLite3DB();
  CppSQLite3DB(const CppSQLite3DB&) = delete;
  CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;
  virtual ~CppSQLite3DB();

  void openFile(const char* utf8Path);
  void closeFile();
  void setBusyWait(int milliseconds);
  int busyWait() const { return m_busyTimeoutMs; }
  int runStatement(const char* sql);
  CppSQLite3Query runQuery(const char* sql);
  int runScalar(const char* sql);
  CppSQLite3Table loadTable(const char* sql);
  CppSQLite3Statement prepareStatement(const char* sql);
  // The same, from the connection's kept statements when the text ran
  // before (bindings cleared).
  CppSQLite3Statement prepareCached(const std::string& sql);
  // runStatement for one statement without parameters, compiled once per
  // connection (the statement hook runs as there).
  int runCachedStatement(const std::string& sql);
  bool tableExists(const char* table);
  bool isOpen() const { return m_db != nullptr; }
  // Called after every statement of runStatement (the transaction
  // statements among them), with whether no transaction is open then.
  void setStatementHook(void (*hook)(void*, bool), void* context) {
    m_statementHook = hook;
    m_statementHookContext = context;
  }
  sqlite3* handle() const { return m_db; }

 private:
  void checkDB();
  sqlite3_stmt* compile(const char* sql);
  static int busyHandler(void* self, int count);
  sqlite3* m_db = nullptr;
  std::shared_ptr<CppSQLite3StatementCache> m_cache;
  void (*m_statementHook)(void*, bool) = nullptr;
  void* m_statementHookContext = nullptr;
  int m_busyTimeoutMs = 60000;
  std::chrono::steady_clock::time_point m_busySince;
};
