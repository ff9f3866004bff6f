// The manager lock: readers beside readers, readers and a second writer
// refused within their waits while a writer holds it, a writer that fails
// and opens the gate again while readers stay inside, guards that release
// once, teardown; and a seeded run of readers beside a replacing writer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "HVOSyncMgrLock.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

TEST(SyncMgrLock, ReadersShareAWriterShutsThemOutWithinTheirWaits) {
  CHVOSyncMgrLock lock;
  {
    CHVOSyncMgrAutoLocker a(&lock, false), b(&lock, false);
    EXPECT_TRUE(a.IsLocked());
    EXPECT_TRUE(b.IsLocked());
    EXPECT_EQ(lock.ReaderCount(), 2);
  }
  EXPECT_EQ(lock.ReaderCount(), 0);

  CHVOSyncMgrAutoLocker writer(&lock, true);
  ASSERT_TRUE(writer.IsLocked());
  EXPECT_FALSE(lock.IsGateOpen());
  // A reader on another thread gives up after about 100 ms, a second writer
  // after about 3,000 ms; neither changes the lock.
  std::thread other([&] {
    auto t0 = Clock::now();
    CHVOSyncMgrAutoLocker r(&lock, false);
    EXPECT_FALSE(r.IsLocked());
    EXPECT_GE(MsSince(t0), 95);
    t0 = Clock::now();
    CHVOSyncMgrAutoLocker w(&lock, true);
    EXPECT_FALSE(w.IsLocked());
    EXPECT_GE(MsSince(t0), 2990);
  });
  other.join();
  EXPECT_EQ(lock.ReaderCount(), 0);
  EXPECT_FALSE(lock.IsGateOpen());
  writer.Release();
  writer.Release();  // once only
  EXPECT_TRUE(lock.IsGateOpen());
  CHVOSyncMgrAutoLocker again(&lock, false);
  EXPECT_TRUE(again.IsLocked());
}

TEST(SyncMgrLock, WriterFailsAndReopensWhileReadersStayInside) {
  CHVOSyncMgrLock lock;
  CHVOSyncMgrAutoLocker reader(&lock, false);
  ASSERT_TRUE(reader.IsLocked());
  std::atomic<bool> writerDone{false};
  std::atomic<bool> newReaderInWhileWriterWaited{false};
  std::thread w([&] {
    const auto t0 = Clock::now();
    CHVOSyncMgrAutoLocker writer(&lock, true);
    EXPECT_FALSE(writer.IsLocked());  // never granted under a reader
    EXPECT_GE(MsSince(t0), 990);
    writerDone = true;
  });
  // While the writer drains, the gate is closed to new readers.
  while (lock.IsGateOpen() && !writerDone) std::this_thread::yield();
  if (!writerDone) {
    CHVOSyncMgrAutoLocker late(&lock, false);
    newReaderInWhileWriterWaited = late.IsLocked() && !writerDone;
  }
  w.join();
  EXPECT_FALSE(newReaderInWhileWriterWaited);
  EXPECT_TRUE(lock.IsGateOpen());
  EXPECT_EQ(lock.ReaderCount(), 1);
  reader.Release();
  CHVOSyncMgrAutoLocker writer(&lock, true);
  EXPECT_TRUE(writer.IsLocked());
}

TEST(SyncMgrLock, FailedGuardsReleaseNothingAndMovedGuardsReleaseOnce) {
  CHVOSyncMgrLock lock;
  {
    CHVOSyncMgrAutoLocker writer(&lock, true);
    std::thread([&] {
      CHVOSyncMgrAutoLocker failed(&lock, false);
      EXPECT_FALSE(failed.IsLocked());
    }).join();
    EXPECT_FALSE(lock.IsGateOpen());  // the failed guard opened nothing
  }
  CHVOSyncMgrAutoLocker a(&lock, false);
  CHVOSyncMgrAutoLocker b(std::move(a));
  EXPECT_FALSE(a.IsLocked());
  EXPECT_TRUE(b.IsLocked());
  a.Release();
  EXPECT_EQ(lock.ReaderCount(), 1);
  CHVOSyncMgrAutoLocker c;
  c = std::move(b);
  EXPECT_EQ(lock.ReaderCount(), 1);
  c.Release();
  EXPECT_EQ(lock.ReaderCount(), 0);
  lock.ReleaseReader();  // at 0: nothing
  EXPECT_EQ(lock.ReaderCount(), 0);
  CHVOSyncMgrAutoLocker none;  // no lock: nothing to release
  EXPECT_FALSE(none.IsLocked());
}

TEST(SyncMgrLock, AfterTeardownEveryAcquireFailsAtOnce) {
  CHVOSyncMgrLock lock;
  lock.Teardown();
  EXPECT_TRUE(lock.IsGone());
  const auto t0 = Clock::now();
  EXPECT_FALSE(CHVOSyncMgrAutoLocker(&lock, false).IsLocked());
  EXPECT_FALSE(CHVOSyncMgrAutoLocker(&lock, true).IsLocked());
  EXPECT_LT(MsSince(t0), 50);
  lock.ReleaseWriter();  // does nothing once gone
  EXPECT_TRUE(lock.IsGone());
  lock.Teardown();
}

// Readers check that the object they read is never replaced under them,
// while a writer replaces it as often as it gets the lock.
TEST(SyncMgrLock, SeededReadersBesideAReplacingWriter) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  CHVOSyncMgrLock lock;
  std::atomic<int> version{0};
  std::atomic<int> broken{0}, reads{0}, replaced{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      std::mt19937 rng(seed + i);
      while (!stop) {
        CHVOSyncMgrAutoLocker r(&lock, false);
        if (!r) continue;
        const int v = version.load();
        for (int k = static_cast<int>(rng() % 50); k > 0; --k) std::this_thread::yield();
        if (version.load() != v) ++broken;
        ++reads;
      }
    });
  }
  std::mt19937 rng(seed);
  const auto t0 = Clock::now();
  while ((replaced < 200 || reads < 2000) && MsSince(t0) < 20000) {
    CHVOSyncMgrAutoLocker w(&lock, true);
    if (!w) continue;
    ++version;
    for (int k = static_cast<int>(rng() % 20); k > 0; --k) std::this_thread::yield();
    ++version;
    ++replaced;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_GT(replaced.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(lock.ReaderCount(), 0);
  EXPECT_TRUE(lock.IsGateOpen());
}

}  // namespace
