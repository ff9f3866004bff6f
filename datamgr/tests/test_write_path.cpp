// The write road of the database: statements kept prepared per connection,
// upserts that would change nothing, the statement lines of a transaction,
// and what a writer killed in the middle of a transaction leaves behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../common/tests/log_test_support.h"
#include "DataFolders.h"
#include "TextConvert.h"
#include "db_test_support.h"
#include "plat/path.h"
#include "testing/machine_fixture.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string TempDb() { return (plat::testing::CurrentTestMachineRoot() / "kept.db").string(); }

int64_t Changes() { return sqlite3_total_changes(GlobalDBManager().Db()->handle()); }

}  // namespace

// ---- Kept statements ---------------------------------------------------------------------

TEST(KeptStatements, OverlappingUsersOfOneTextEachHaveTheirOwnStatement) {
  CppSQLite3DB db;
  db.openFile(TempDb().c_str());
  db.runStatement("create table t (a INTEGER);");
  for (int i = 1; i <= 3; ++i) db.runStatement(("insert into t values (" + std::to_string(i) + ");").c_str());
  const std::string text = "select a from t where a >= ? order by a;";
  CppSQLite3Statement first = db.prepareCached(text);
  first.bindInt(1, 1);
  CppSQLite3Query outer = first.runQuery();
  // While the first query is open the same text runs again, with another
  // value: it must neither reset the first cursor nor see its binding.
  for (int round = 0; round < 3; ++round) {
    CppSQLite3Statement again = db.prepareCached(text);
    again.bindInt(1, 3);
    CppSQLite3Query inner = again.runQuery();
    ASSERT_FALSE(inner.atEnd());
    EXPECT_EQ(inner.intValue(0), 3);
  }
  std::vector<int> seen;
  for (; !outer.atEnd(); outer.moveNext()) seen.push_back(outer.intValue(0));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  outer.release();
  // A statement given back carries no binding into its next use.
  CppSQLite3Statement unbound = db.prepareCached(text);
  EXPECT_TRUE(unbound.runQuery().atEnd());  // a >= NULL holds for no row
}

TEST(KeptStatements, AFailedStatementAndTheConnectionsEndLeaveNothingBehind) {
  CppSQLite3DB db;
  db.openFile(TempDb().c_str());
  db.runStatement("create table t (a INTEGER PRIMARY KEY);");
  const std::string insert = "insert into t values (?);";
  for (int round = 0; round < 2; ++round) {
    CppSQLite3Statement s = db.prepareCached(insert);
    s.bindInt(1, 7);
    if (round == 0) {
      EXPECT_EQ(s.runStatement(), 1);
    } else {
      EXPECT_THROW(s.runStatement(), CppSQLite3Exception);  // the key is taken
    }
  }
  CppSQLite3Statement s = db.prepareCached(insert);
  s.bindInt(1, 8);
  EXPECT_EQ(s.runStatement(), 1);

  // A query still open when the connection closes is finalized when it is
  // released; the file opens again with every row.
  CppSQLite3Query open = db.prepareCached("select a from t order by a;").runQuery();
  s.finalize();
  db.closeFile();
  ASSERT_FALSE(open.atEnd());
  EXPECT_EQ(open.intValue(0), 7);
  open.release();
  db.openFile(TempDb().c_str());
  EXPECT_EQ(db.runScalar("select count(*) from t;"), 2);
}

// ---- Upserts that change nothing --------------------------------------------------------

class UnchangedRows : public DbTest {};

TEST_F(UnchangedRows, AreNotWrittenWhileEveryColumnThatDiffersIs) {
  const std::u16string path = std::u16string(kPersonal) + u"\\Docs\\A.txt";
  struct Case {
    const char* what;
    bool full;
    void (*change)(SYNC_LOG_INFO&);
    bool written;
  };
  const Case cases[] = {
      {"same values", true, [](SYNC_LOG_INFO&) {}, false},
      {"sync state", true, [](SYNC_LOG_INFO& r) { r.sync_state = 1; }, true},
      {"time", true, [](SYNC_LOG_INFO& r) { r.file_time.low += 1; }, true},
      {"size", true, [](SYNC_LOG_INFO& r) { r.file_size = 11; }, true},
      {"resource key", true, [](SYNC_LOG_INFO& r) { r.file_resourcekey = u"k2"; }, true},
      {"attribute", true, [](SYNC_LOG_INFO& r) { r.file_attribute = 4; }, true},
      {"dir flag", true, [](SYNC_LOG_INFO& r) { r.dir_flag = 1; }, true},
      {"relative path case", true, [](SYNC_LOG_INFO& r) { r.relative_path[3] = u'p'; }, false},
      {"relative path", true, [](SYNC_LOG_INFO& r) { CopyToFixed(r.relative_path, 1024, u"\\other"); }, true},
      // The partial update writes the state and the paths only.
      {"partial, time only", false, [](SYNC_LOG_INFO& r) { r.file_time.low += 1; }, false},
      {"partial, state", false, [](SYNC_LOG_INFO& r) { r.sync_state = 2; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exec("DELETE FROM tb_file_info_personal;");
    SYNC_LOG_INFO base = MakeRecord(path, 0, 0, u"k1", 10, 2);
    ASSERT_EQ(db.SetSyncInfo(base), 0);
    SYNC_LOG_INFO next = base;
    c.change(next);
    const int64_t before = Changes();
    bool existed = false;
    ASSERT_EQ(c.full ? db.SetSyncInfo(next) : db.UpdateSyncInfo(next, existed), 0);
    EXPECT_EQ(Changes() - before, c.written ? 1 : 0);
    if (!c.full) {
      EXPECT_TRUE(existed);
    }
    SYNC_LOG_INFO stored{};
    ASSERT_EQ(db.GetSyncInfo(path.c_str(), stored), 0);
    if (c.written) {
      EXPECT_EQ(stored.sync_state, next.sync_state);
    }
    if (c.full && c.written) {
      EXPECT_EQ(stored.file_size, next.file_size);
      EXPECT_EQ(stored.file_time.low, next.file_time.low);
      EXPECT_EQ(stored.file_resourcekey, next.file_resourcekey);
      EXPECT_EQ(stored.dir_flag, next.dir_flag);
      EXPECT_EQ(Scalar("SELECT file_attribute FROM tb_file_info_personal;"), next.file_attribute);
    }
  }
}

TEST_F(UnchangedRows, ARowUnderAnotherParentTextGetsTheRightOne) {
  const std::u16string path = std::u16string(kPersonal) + u"\\Docs\\B.txt";
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "partial");
    Exec("DELETE FROM tb_file_info_personal;");
    SYNC_LOG_INFO r = MakeRecord(path, 0, 0, u"k", 10);
    ASSERT_EQ(db.SetSyncInfo(r), 0);
    Exec("UPDATE tb_file_info_personal SET parent_path = 'elsewhere';");
    bool existed = false;
    ASSERT_EQ(full ? db.SetSyncInfo(r) : db.UpdateSyncInfo(r, existed), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM tb_file_info_personal WHERE parent_path = "
                     "'c:\\sync\\. personal_root\\docs';"),
              1);
  }
}

// ---- Sync roots read once in a transaction ------------------------------------------------

TEST_F(DbTest, RootsChangedInsideATransactionAreSeenByTheNextLookup) {
  const std::u16string other = u"D:\\Other";
  const std::u16string file = other + u"\\. Personal_Root\\x.txt";
  db.BeginSyncTransaction();
  ASSERT_EQ(Put(std::u16string(kPersonal) + u"\\a", 0), 0);  // the roots are read now
  SYNC_LOG_INFO before = MakeRecord(file, 0);
  EXPECT_EQ(db.SetSyncInfo(before), kDbNoTable);
  ASSERT_EQ(db.SetSyncConfig(other.c_str()), 0);
  SYNC_LOG_INFO r = MakeRecord(file, 0);
  EXPECT_EQ(db.SetSyncInfo(r), 0);
  // A savepoint that removes the root and is rolled back brings it back; a
  // removal of every root row (no row hook) is seen too.
  Exec("SAVEPOINT s; DELETE FROM tb_sync_conf_info WHERE localpath = 'D:\\Other';");
  SYNC_LOG_INFO gone = MakeRecord(file, 0);
  EXPECT_EQ(db.GetSyncInfo(file.c_str(), gone), kDbNoTable);
  Exec("ROLLBACK TO s; RELEASE s;");
  EXPECT_EQ(db.GetSyncInfo(file.c_str(), gone), 0);
  db.BeginSyncTransaction();  // refused: one is open
  GlobalDBManager().DeleteAllRows("tb_sync_conf_info");
  EXPECT_EQ(db.GetSyncInfo(file.c_str(), gone), kDbNoTable);
  db.EndSyncTransaction();
}

// ---- Checkpoints ----------------------------------------------------------------------------

// Bookings of one row each, as the sync actions make them: every one is
// read back on a connection of another thread, and the write-ahead log is
// checkpointed on the way (every commit writes a page or more: without
// checkpoints the log would hold them all).
TEST_F(DbTest, ManySingleBookingsAllReadBackAndTheLogStaysBounded) {
  constexpr int kRows = 20000;
  const std::string file = sqlite3_db_filename(GlobalDBManager().Db()->handle(), "main");
  uintmax_t largest = 0;
  for (int i = 0; i < kRows; ++i) {
    ASSERT_EQ(Put(std::u16string(kPersonal) + u"\\b" + Utf8ToWide(std::to_string(i)), 0), 0) << i;
    if (i % 250 == 0) {
      std::error_code ec;
      largest = std::max(largest, fs::file_size(file + "-wal", ec) * !ec);
    }
  }
  int rows = -1;
  std::thread([&] {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other,
                                 "SELECT count(*) FROM tb_file_info_personal WHERE file_name >= "
                                 "'c:\\sync\\. personal_root\\b' AND file_name < 'c:\\sync\\. personal_root\\c';",
                                 -1, &q, nullptr),
              SQLITE_OK);
    if (sqlite3_step(q) == SQLITE_ROW) rows = sqlite3_column_int(q, 0);
    sqlite3_finalize(q);
    sqlite3_close(other);
  }).join();
  EXPECT_EQ(rows, kRows);
  EXPECT_GT(largest, 0u);
  EXPECT_LT(largest, uintmax_t{10000} * 4096);
}

// ---- Statement lines --------------------------------------------------------------------

TEST_F(DbTest, TheStatementLinesOfATransactionReachTheLogInOrderByItsEnd) {
  ResetLogManagerForTest();  // its folder in this test's machine root
  const std::u16string folder = logtest::LogFolderOf(u"");
  auto count = [&](const std::string& needle) {
    const std::string text = logtest::AllLogText(folder);
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  // Committed, rolled back (a move onto a table with a planted fault), and
  // still open when the database closes.
  db.BeginSyncTransaction();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Put(std::u16string(kPersonal) + u"\\c" + Utf8ToWide(std::to_string(i)), 0), 0);
  db.EndSyncTransaction();
  ASSERT_NE(sqlite3_get_autocommit(GlobalDBManager().Db()->handle()), 0);
  const std::string text = logtest::AllLogText(folder);
  const size_t c0 = text.find("c:\\sync\\. personal_root\\c0"), c2 = text.find("c:\\sync\\. personal_root\\c2");
  ASSERT_NE(c0, std::string::npos);
  ASSERT_NE(c2, std::string::npos);
  EXPECT_LT(c0, c2);

  ASSERT_EQ(Put(std::u16string(kPersonal) + u"\\m", 0), 0);
  FailOn("INSERT", "tb_file_info_personal", "NEW.file_name LIKE '%moved%'");
  SYNC_LOG_INFO moved = MakeRecord(std::u16string(kPersonal) + u"\\moved", 0);
  EXPECT_NE(db.MoveSyncInfo((std::u16string(kPersonal) + u"\\m").c_str(), kRoot, moved), 0);
  DropFaults();
  EXPECT_EQ(count("DELETE FROM tb_file_info_personal WHERE file_name = ?; ['c:\\sync\\. personal_root\\m']"), 1u);

  db.BeginSyncTransaction();
  ASSERT_EQ(Put(std::u16string(kPersonal) + u"\\open", 0), 0);
  db.CloseSyncLogMgr();
  EXPECT_EQ(count("['c:\\sync\\. personal_root\\open',"), 1u);
}

// ---- A writer killed in the middle of a transaction ---------------------------------------

namespace {

// The batch writer with its stdout on a pipe; it inherits the machine root.
class Writer {
 public:
  Writer(const std::string& user, int batch) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string prog = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "test-helpers" /
                        "datamgr_helper_batch_writer")
                           .string();
    std::string b = std::to_string(batch);
    std::string u = user;
    std::vector<char*> argv{prog.data(), u.data(), b.data(), nullptr};
    std::vector<std::string> env{"QUENBOX_MACHINE=" + plat::testing::CurrentTestMachineRoot().string()};
    std::vector<char*> envp{env[0].data()};
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("QUENBOX_MACHINE=", 0) != 0) envp.push_back(*e);
    envp.push_back(nullptr);
    if (posix_spawn(&m_pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    m_out = out[0];
  }
  ~Writer() {
    if (m_pid > 0 && !m_reaped) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) ::close(m_out);
  }
  bool started() const { return m_pid > 0; }
  // The next line, or "" at the writer's end or after a generous wait.
  std::string ReadLine() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      size_t nl = m_buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = m_buf.substr(0, nl);
        m_buf.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      ssize_t n = ::read(m_out, chunk, sizeof chunk);
      if (n <= 0) return "";
      m_buf.append(chunk, static_cast<size_t>(n));
    }
  }
  // Kills it; the signal that ended it.
  int Kill() {
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_reaped = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  bool m_reaped = false;
  std::string m_buf;
};

int NumberAfter(const std::string& line, const std::string& word) {
  return line.rfind(word, 0) == 0 ? std::atoi(line.c_str() + word.size()) : -1;
}

}  // namespace

TEST(KilledWriter, LeavesAFileThatOpensWithTheCommittedTransactionsOnly) {
  constexpr int kBatch = 200;
  std::mt19937 random(20261218);
  int committed = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Writer writer("u1", kBatch);
    ASSERT_TRUE(writer.started());
    // Let a seeded number of transactions commit, then kill the writer as
    // soon as it has begun the next one.
    const int commits = 1 + static_cast<int>(random() % 4);
    int seenCommits = 0;
    for (;;) {
      const std::string line = writer.ReadLine();
      ASSERT_FALSE(line.empty()) << "the writer ended";
      if (int n = NumberAfter(line, "committed "); n >= 0) {
        committed = n;
        ++seenCommits;
      } else if (NumberAfter(line, "begin ") >= 0 && seenCommits >= commits) {
        break;
      }
    }
    ASSERT_EQ(writer.Kill(), SIGKILL);
    // The writer may have run ahead of what was read: what it printed before
    // it died is still in the pipe.
    for (std::string line = writer.ReadLine(); !line.empty(); line = writer.ReadLine())
      if (int n = NumberAfter(line, "committed "); n >= 0) committed = n;

    CSyncLogInfo db;
    ASSERT_EQ(db.OpenSyncLogMgr(u"u1", u"\\PLVSyncLog_new.db"), 1);
    CppSQLite3DB* c = GlobalDBManager().Db();
    CppSQLite3Query check = c->runQuery("PRAGMA integrity_check;");
    ASSERT_FALSE(check.atEnd());
    EXPECT_STREQ(check.textValue(0, ""), "ok");
    check.release();
    // Whole transactions only, every one that was reported committed, and
    // the rows are r0 .. r(n-1): a prefix of what the writer booked.
    const int rows = c->runScalar("SELECT count(*) FROM tb_file_info_personal;");
    EXPECT_EQ(rows % kBatch, 0);
    EXPECT_GE(rows, committed);
    EXPECT_LE(rows, committed + kBatch);
    const std::string prefix = "SELECT count(*) FROM tb_file_info_personal WHERE file_size >= 0 AND file_size < " +
                               std::to_string(rows) + " AND file_name = 'c:\\sync\\. personal_root\\r' || file_size;";
    EXPECT_EQ(c->runScalar(prefix.c_str()), rows);
    committed = rows;
    db.CloseSyncLogMgr();
  }
}
