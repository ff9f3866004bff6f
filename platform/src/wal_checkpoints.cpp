// Checkpoints of write-ahead logs on a thread of their own (plat/wal_checkpoints.h).
#include "plat/wal_checkpoints.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace plat::walcheck {

namespace {

// A file's log as its writers saw it after their last commits.
struct Log {
  std::string path;
  // The size at which the next checkpoint is asked for: a checkpoint made
  // while commits go on leaves the log as long as it was (a log begins
  // again only after one that finished before the next commit), so it is
  // asked for again only when the log has grown by another kPages.
  std::atomic<int> nextAsk{kPages};
  std::atomic<int> lastPages{0};
};

struct Checkpointer {
  std::mutex mu;
  std::condition_variable wake;
  std::map<std::string, Log> files;      // every file attached; the hooks point at these
  std::deque<const std::string*> queue;  // asked for, in order, each once
  std::set<const std::string*> queued;
  bool started = false;

  void Ask(const std::string* file) {
    std::lock_guard<std::mutex> lock(mu);
    if (!queued.insert(file).second) return;
    queue.push_back(file);
    if (!started) {
      started = true;
      // It lives as long as the process; a checkpoint that an exit cuts
      // short is one SQLite recovers from.
      std::thread([this] { Run(); }).detach();
    }
    wake.notify_one();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return !queue.empty(); });
      const std::string* file = queue.front();
      queue.pop_front();
      queued.erase(file);
      lock.unlock();
      Checkpoint(*file);
      lock.lock();
    }
  }

  // Passive: as far as the readers let it, without waiting for anyone. A
  // file that is gone (its machine root removed) is left alone.
  static void Checkpoint(const std::string& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK)
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    sqlite3_close(db);
  }
};

Checkpointer& C() {
  static Checkpointer* c = new Checkpointer();  // kept to the end of the process, with its thread
  return *c;
}

int AfterCommit(void* file, sqlite3* db, const char* name, int pages) {
  Log& log = *static_cast<Log*>(file);
  if (pages < log.lastPages.exchange(pages)) log.nextAsk.store(kPages);  // the log began again
  if (pages >= kWriterPages) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (int at = log.nextAsk.load(); pages >= at && log.nextAsk.compare_exchange_strong(at, pages + kPages)) {
    C().Ask(&log.path);
  }
  return SQLITE_OK;
}

}  // namespace

void Attach(sqlite3* db, const std::string& file) {
  if (!db) return;
  Log* log;
  {
    std::lock_guard<std::mutex> lock(C().mu);
    auto [at, made] = C().files.try_emplace(file);
    log = &at->second;
    if (made) log->path = file;
  }
  // In place of SQLite's own checkpoint after a commit.
  sqlite3_wal_hook(db, AfterCommit, log);
}

}  // namespace plat::walcheck
