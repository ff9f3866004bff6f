#pragma once
// Small statement and trace helpers shared by the manager's source files.
#include <string>

#include "DBManager.h"
#include "PerformanceLog.h"

// A table name read from a previous-generation file, as a quoted identifier
// (the name comes from the file, so it never reaches the statement as bare
// text).
inline std::string QuoteIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The SQL functions of the sub-tree moves (parent_of_key, moved_key_text)
// on a connection of the manager.
struct sqlite3;
void RegisterMoveRowFunctions(sqlite3* db);

// The LIKE pattern (escape "/") of every key below the folder key.
inline std::string LikeBelow(const std::string& key) { return CDBManager::EscapeLikePattern(key) + "\\%"; }

// Ends a performance-log scope when it goes out of scope: one begun by the
// caller (its text), or one begun here with the operation's name.
struct Scope {
  explicit Scope(std::u16string begun) : text(std::move(begun)) {}
  explicit Scope(const char16_t* name) : text(PerformanceLog::BeginScope(u"%s", name)) {}
  ~Scope() { PerformanceLog::EndScope(std::move(text)); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  std::u16string text;
};
