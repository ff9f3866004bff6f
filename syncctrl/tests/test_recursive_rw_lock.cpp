// The recursive reader/writer lock: nested acquisitions in each mode, the
// shared-to-exclusive step and its restore, single release of a guard,
// independent lock objects, and a seeded run of readers, writers and
// upgrades (run it under ThreadSanitizer as well).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "RecursiveRWLock.h"

// What another thread could take of the lock at this moment (the mutex
// beneath, tried without waiting).
struct RecursiveRWLockProbe {
  static bool OtherCanTake(CRecursiveRWLock& lock, bool exclusive) {
    bool took = false;
    std::thread([&] {
      if (exclusive) {
        took = lock.m_lock.try_lock();
        if (took) lock.m_lock.unlock();
      } else {
        took = lock.m_lock.try_lock_shared();
        if (took) lock.m_lock.unlock_shared();
      }
    }).join();
    return took;
  }
};

namespace {

bool OtherCanRead(CRecursiveRWLock& lock) { return RecursiveRWLockProbe::OtherCanTake(lock, false); }
bool OtherCanWrite(CRecursiveRWLock& lock) { return RecursiveRWLockProbe::OtherCanTake(lock, true); }

constexpr uint32_t kNone = CRecursiveRWLock::kModeNone;
constexpr uint32_t kShared = CRecursiveRWLock::kModeShared;
constexpr uint32_t kExclusive = CRecursiveRWLock::kModeExclusive;

// A thread that waits for the lock exclusive, holds it until told to go.
class Writer {
 public:
  explicit Writer(CRecursiveRWLock& lock)
      : thread_([this, &lock] {
          started_ = true;
          auto g = lock.AcquireExclusive();
          acquired_ = true;
          std::unique_lock<std::mutex> l(m_);
          cv_.wait(l, [this] { return go_; });
        }) {
    while (!started_) std::this_thread::yield();
  }
  ~Writer() {
    {
      std::lock_guard<std::mutex> l(m_);
      go_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool Acquired() const { return acquired_; }
  // Until it holds the lock, bounded.
  bool WaitAcquired() const {
    for (int i = 0; i < 100000 && !acquired_; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    return acquired_;
  }

 private:
  std::atomic<bool> started_{false}, acquired_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool go_ = false;
  std::thread thread_;
};

TEST(RecursiveRWLock, NestedSharedTakesNothingAndDoesNotWaitForAWriter) {
  CRecursiveRWLock lock;
  auto outer = lock.AcquireShared();
  EXPECT_EQ(lock.ThreadMode(), kShared);
  Writer writer(lock);  // waits behind the shared hold
  {
    auto inner = lock.AcquireShared();
    EXPECT_EQ(lock.ThreadMode(), kShared);
  }
  // The inner guard released nothing: the writer still waits.
  EXPECT_EQ(lock.ThreadMode(), kShared);
  EXPECT_FALSE(writer.Acquired());
  EXPECT_FALSE(OtherCanWrite(lock));
  outer.Release();
  EXPECT_EQ(lock.ThreadMode(), kNone);
  EXPECT_TRUE(writer.WaitAcquired());
}

TEST(RecursiveRWLock, InsideExclusiveEveryAcquisitionTakesNothing) {
  CRecursiveRWLock lock;
  auto outer = lock.AcquireExclusive();
  EXPECT_EQ(lock.ThreadMode(), kExclusive);
  {
    auto shared = lock.AcquireShared();
    auto exclusive = lock.AcquireExclusive();
    EXPECT_EQ(lock.ThreadMode(), kExclusive);
  }
  EXPECT_EQ(lock.ThreadMode(), kExclusive);
  EXPECT_FALSE(OtherCanRead(lock));
  outer.Release();
  EXPECT_EQ(lock.ThreadMode(), kNone);
  EXPECT_TRUE(OtherCanWrite(lock));
}

TEST(RecursiveRWLock, SharedToExclusiveAndBackToShared) {
  CRecursiveRWLock lock;
  auto outer = lock.AcquireShared();
  EXPECT_TRUE(OtherCanRead(lock));
  {
    auto upgraded = lock.AcquireExclusive();
    EXPECT_EQ(lock.ThreadMode(), kExclusive);
    EXPECT_FALSE(OtherCanRead(lock));
    auto nested = lock.AcquireExclusive();  // nothing more to take
    nested.Release();
    EXPECT_FALSE(OtherCanRead(lock));
  }
  // Shared again: readers come in, writers do not.
  EXPECT_EQ(lock.ThreadMode(), kShared);
  EXPECT_TRUE(OtherCanRead(lock));
  EXPECT_FALSE(OtherCanWrite(lock));
  outer.Release();
  EXPECT_EQ(lock.ThreadMode(), kNone);
  EXPECT_TRUE(OtherCanWrite(lock));
}

TEST(RecursiveRWLock, AGuardReleasesOnceWhateverCallsItAgain) {
  CRecursiveRWLock lock;
  // A second reader holds the lock throughout: a second release of our
  // guard would let a writer in beside it.
  std::atomic<bool> holding{false}, done{false};
  std::thread other([&] {
    auto g = lock.AcquireShared();
    holding = true;
    while (!done) std::this_thread::yield();
  });
  while (!holding) std::this_thread::yield();
  {
    auto g = lock.AcquireShared();
    g.Release();
    EXPECT_EQ(lock.ThreadMode(), kNone);
    g.Release();
    CRWLockGuard moved(std::move(g));
    moved.Release();
  }  // and the destructors
  EXPECT_FALSE(OtherCanWrite(lock));
  EXPECT_TRUE(OtherCanRead(lock));
  done = true;
  other.join();
  EXPECT_TRUE(OtherCanWrite(lock));

  // A moved guard hands its release over.
  std::optional<CRWLockGuard> kept;
  {
    auto g = lock.AcquireExclusive();
    kept.emplace(std::move(g));
  }
  EXPECT_EQ(lock.ThreadMode(), kExclusive);
  EXPECT_FALSE(OtherCanRead(lock));
  kept.reset();
  EXPECT_EQ(lock.ThreadMode(), kNone);
  EXPECT_TRUE(OtherCanWrite(lock));
}

TEST(RecursiveRWLock, TwoLockObjectsKeepTheirModesApart) {
  CRecursiveRWLock a, b;
  auto sharedA = a.AcquireShared();
  {
    // Holding a says nothing about b: b is really taken, and its guard
    // releases it (no restore to shared).
    auto exclusiveB = b.AcquireExclusive();
    EXPECT_EQ(a.ThreadMode(), kShared);
    EXPECT_EQ(b.ThreadMode(), kExclusive);
    EXPECT_FALSE(OtherCanRead(b));
    EXPECT_TRUE(OtherCanRead(a));
    auto sharedB = b.AcquireShared();  // covered by b's own exclusive hold
    EXPECT_EQ(a.ThreadMode(), kShared);
  }
  EXPECT_EQ(a.ThreadMode(), kShared);
  EXPECT_EQ(b.ThreadMode(), kNone);
  EXPECT_TRUE(OtherCanWrite(b));
  EXPECT_FALSE(OtherCanWrite(a));
  sharedA.Release();
  EXPECT_TRUE(OtherCanWrite(a));

  // Many locks held at once by one thread, released in any order.
  std::vector<std::unique_ptr<CRecursiveRWLock>> many;
  std::vector<std::optional<CRWLockGuard>> guards(12);
  for (size_t i = 0; i < guards.size(); ++i) {
    many.push_back(std::make_unique<CRecursiveRWLock>());
    if (i % 2)
      guards[i].emplace(many[i]->AcquireExclusive());
    else
      guards[i].emplace(many[i]->AcquireShared());
  }
  for (size_t i : {0, 11, 5, 3, 8, 1, 10, 2, 9, 4, 7, 6}) {
    for (size_t j = 0; j < many.size(); ++j)
      EXPECT_EQ(many[j]->ThreadMode(), !guards[j] ? kNone : j % 2 ? kExclusive : kShared) << i << " " << j;
    guards[i].reset();
    EXPECT_TRUE(OtherCanWrite(*many[i])) << i;
  }

  // A lock made where an ended one lived starts with the mode at none.
  std::optional<CRecursiveRWLock> first(std::in_place);
  auto g = first->AcquireShared();
  g.Release();
  first.reset();
  first.emplace();
  EXPECT_EQ(first->ThreadMode(), kNone);
}

// Writers keep two counters equal and count their writes; readers check the
// pair under a shared hold (nested or not); upgraders read, step up and
// write, then read again after the restore. Seeded; a fixed number of
// rounds, so the run is bounded on any machine.
TEST(RecursiveRWLock, SeededReadersWritersAndUpgradersKeepTheData) {
  CRecursiveRWLock lock;
  uint64_t left = 0, right = 0;
  std::atomic<uint64_t> writes{0};
  std::atomic<int> faults{0};
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kThreads = 6, kRounds = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(seed + static_cast<uint32_t>(t));
      for (int i = 0; i < kRounds; ++i) {
        switch (rng() % 4) {
          case 0: {  // write
            auto g = lock.AcquireExclusive();
            ++left;
            ++right;
            ++writes;
            break;
          }
          case 1: {  // nested read
            auto g = lock.AcquireShared();
            auto inner = lock.AcquireShared();
            if (left != right) ++faults;
            break;
          }
          case 2: {  // read, step up, write, read again
            auto g = lock.AcquireShared();
            if (left != right) ++faults;
            {
              auto up = lock.AcquireExclusive();
              auto nested = lock.AcquireShared();
              ++left;
              ++right;
              ++writes;
            }
            if (left != right || lock.ThreadMode() != kShared) ++faults;
            break;
          }
          default: {  // write inside write
            auto g = lock.AcquireExclusive();
            auto inner = lock.AcquireExclusive();
            ++left;
            inner.Release();
            ++right;
            ++writes;
            break;
          }
        }
        if (lock.ThreadMode() != kNone) ++faults;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(left, writes.load());
  EXPECT_EQ(right, writes.load());
  EXPECT_TRUE(OtherCanWrite(lock));
}

}  // namespace
