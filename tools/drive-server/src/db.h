#pragma once
// Small SQLite wrapper of the stand-in: one connection, statements cached by
// their text. The database is in WAL mode: one writer connection (its lock
// taken by whoever writes) and read-only connections, one per server thread,
// that read beside it.
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace drivesrv {

using DbValue = std::variant<std::nullptr_t, int64_t, std::string>;

struct DbRow {
  std::shared_ptr<const std::vector<std::string>> columns;  // shared by the rows of one query
  const std::vector<std::string>& names() const { return *columns; }
  std::vector<DbValue> values;
  const DbValue* Find(const char* name) const;
  std::string S(const char* name) const;   // text ("" for NULL; numbers as decimal)
  int64_t I(const char* name) const;       // number (0 for NULL; text parsed)
  bool Null(const char* name) const;
};

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Db {
 public:
  Db() = default;
  ~Db();
  // A reader refuses every statement that would write.
  bool Open(const std::string& file, std::string* error, bool reader = false);
  void Close();

  // On the writer, every call below expects the caller to hold Lock(); a
  // reader belongs to one thread.
  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock<std::recursive_mutex>(mu_); }

  void Exec(const std::string& sql);  // several statements, no binds
  int64_t Run(const std::string& sql, const std::vector<DbValue>& binds = {});  // returns changes()
  std::vector<DbRow> Query(const std::string& sql, const std::vector<DbValue>& binds = {});
  std::optional<DbRow> One(const std::string& sql, const std::vector<DbValue>& binds = {});
  int64_t LastInsertId();

 private:
  sqlite3_stmt* Prepare(const std::string& sql);
  void Bind(sqlite3_stmt* st, const std::vector<DbValue>& binds);
  sqlite3* db_ = nullptr;
  std::recursive_mutex mu_;
  std::map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace drivesrv
