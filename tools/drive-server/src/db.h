#pragma once
// Small SQLite wrapper of the stand-in: one connection, statements cached by
// their text. The database is in WAL mode: one writer connection (its lock
// taken by whoever writes) and read-only connections, one per server thread,
// that read beside it.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <unordered_map>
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
  // By position, for the many rows of one query: Index() finds a column once
  // (throws if there is none); the readers below answer as those above.
  size_t Index(const char* name) const;
  // S()'s answer, without a copy when the value is text (a number's decimal
  // lives in a per-thread buffer until the next such call).
  const std::string& TextAt(size_t i) const;
  int64_t IAt(size_t i) const;
  bool NullAt(size_t i) const { return std::holds_alternative<std::nullptr_t>(values[i]); }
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

  void Exec(const std::string& sql);  // several statements, no binds (parsed each time)
  int64_t Run(const std::string& sql, const std::vector<DbValue>& binds = {});  // returns changes()
  std::vector<DbRow> Query(const std::string& sql, const std::vector<DbValue>& binds = {});
  std::optional<DbRow> One(const std::string& sql, const std::vector<DbValue>& binds = {});
  int64_t LastInsertId();

  // Writer: counts, in `commits`, every transaction that changed something,
  // once it has committed (or rolled back), so that readers can tell whether
  // their snapshot still shows the latest data.
  void CountCommitsIn(std::atomic<uint64_t>* commits) { commits_ = commits; }
  // Reader: opens a read transaction, or keeps the open one while the
  // writer has counted no commit since it began (a read transaction begun and
  // ended per call takes the database's process-wide locks each time, which
  // the server threads queue on).
  void Snapshot(const std::atomic<uint64_t>& commits);
  // Reader: ends the read transaction, if one is open.
  void EndSnapshot();

 private:
  struct Cached {
    sqlite3_stmt* st = nullptr;
    std::shared_ptr<const std::vector<std::string>> columns;  // its column names, read once
  };
  Cached& Prepare(const std::string& sql);
  void Bind(sqlite3_stmt* st, const std::vector<DbValue>& binds);
  sqlite3* db_ = nullptr;
  std::recursive_mutex mu_;
  std::unordered_map<std::string, Cached> cache_;
  void AfterStatement(sqlite3_stmt* st);
  std::atomic<uint64_t>* commits_ = nullptr;  // writer: where its commits are counted
  int64_t countedChanges_ = 0;                // writer: total changes when last counted
  bool dirty_ = false;                        // writer: something changed since then
  bool snapshot_ = false;                     // reader: a read transaction is open
  uint64_t snapshotAt_ = 0;                   // reader: the commit count when it began
};

}  // namespace drivesrv
