// The read cache and the change counters that keep it honest. An outsider
// writes the store file directly, with or without the two counters a writer
// brackets its commit with, to show when cached reads may be served.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "plat/machine.h"
#include "plat/registry.h"

namespace plat::reg {
namespace {

class Outsider {
 public:
  Outsider() {
    std::string db = (MachineRoot() / "registry.db").string();
    EXPECT_EQ(sqlite3_open(db.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
    int fd = ::open((db + "-changes").c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    map_ = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_NE(map_, MAP_FAILED);
  }
  ~Outsider() {
    sqlite3_close(db_);
    ::munmap(map_, 4096);
  }
  // Rewrites the DWORD value named `name` behind the registry's back.
  void Set(const std::u16string& name, uint32_t v) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "UPDATE vals SET data=?1 WHERE name=?2", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_blob(st, 1, &v, 4, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, name.data(), static_cast<int>(name.size() * 2), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    EXPECT_EQ(sqlite3_changes(db_), 1);
    sqlite3_finalize(st);
  }
  void Started() { std::atomic_ref<uint64_t>(static_cast<uint64_t*>(map_)[0]).fetch_add(1); }
  void Finished() { std::atomic_ref<uint64_t>(static_cast<uint64_t*>(map_)[1]).fetch_add(1); }

 private:
  sqlite3* db_ = nullptr;
  void* map_ = nullptr;
};

uint32_t Read(std::u16string_view name) {
  RegKey k;
  EXPECT_EQ(k.Open(kCurrentUser, u"Software\\Cache"), 0u);
  uint32_t v = 0;
  EXPECT_EQ(GetDword(k, name, &v), 0u);
  return v;
}

TEST(RegistryCache, ServesOnlyWhatNoCommitHasChanged) {
  RegKey k;
  ASSERT_EQ(k.Create(kCurrentUser, u"Software\\Cache"), 0u);
  ASSERT_EQ(SetDword(k, u"n", 1), 0u);
  EXPECT_EQ(Read(u"n"), 1u);
  Outsider out;

  // A change nobody announced is not seen: reads come from the cache.
  out.Set(u"n", 2);
  EXPECT_EQ(Read(u"n"), 1u);
  // A commit announced by the counters is seen at once, also while under way.
  out.Started();
  out.Set(u"n", 3);
  EXPECT_EQ(Read(u"n"), 3u);
  out.Finished();
  EXPECT_EQ(Read(u"n"), 3u);

  // A writer that died between its two steps: no read is cached ...
  out.Started();
  out.Set(u"n", 4);
  EXPECT_EQ(Read(u"n"), 4u);
  out.Set(u"n", 5);
  EXPECT_EQ(Read(u"n"), 5u);
  // ... until the counters have stood still for a while; then caching goes
  // on at a count nobody has read at.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(Read(u"n"), 5u);
  EXPECT_EQ(Read(u"n"), 5u);
  out.Set(u"n", 6);
  EXPECT_EQ(Read(u"n"), 5u);
  // Our own writes go through the counters.
  ASSERT_EQ(SetDword(k, u"n", 7), 0u);
  EXPECT_EQ(Read(u"n"), 7u);
}

// The read stamp stands while nothing is written, and moves with every
// commit, this thread's, another thread's or an outsider's; it is not valid
// while a commit is under way.
TEST(RegistryCache, ReadStampMovesWithEveryCommit) {
  RegKey k;
  ASSERT_EQ(k.Create(kCurrentUser, u"Software\\Cache"), 0u);
  ASSERT_EQ(SetDword(k, u"n", 1), 0u);
  const ReadStamp first = CurrentReadStamp();
  ASSERT_TRUE(first.valid());
  EXPECT_EQ(Read(u"n"), 1u);
  EXPECT_EQ(CurrentReadStamp(), first);

  ASSERT_EQ(SetDword(k, u"n", 2), 0u);
  const ReadStamp own = CurrentReadStamp();
  EXPECT_TRUE(own.valid());
  EXPECT_NE(own, first);

  std::thread([] {
    RegKey other;
    ASSERT_EQ(other.Open(kCurrentUser, u"Software\\Cache", kAllAccess), 0u);
    ASSERT_EQ(SetDword(other, u"n", 3), 0u);
  }).join();
  const ReadStamp threads = CurrentReadStamp();
  EXPECT_TRUE(threads.valid());
  EXPECT_NE(threads, own);

  Outsider out;
  out.Started();
  out.Set(u"n", 4);
  EXPECT_FALSE(CurrentReadStamp().valid());
  out.Finished();
  const ReadStamp outsider = CurrentReadStamp();
  EXPECT_TRUE(outsider.valid());
  EXPECT_NE(outsider, threads);
  EXPECT_EQ(Read(u"n"), 4u);
}

}  // namespace
}  // namespace plat::reg
