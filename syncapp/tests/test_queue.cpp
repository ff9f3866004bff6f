// The locked record queue and the work window's counters.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "DlgSyncManager.h"
#include "LockedQueue.h"

namespace {

// Copies the bytes out because data is a raw block with no promised alignment for a uint64_t. The
// record must hold at least eight bytes.
uint64_t ValueOf(const CopyDataRecord* record) {
  uint64_t v = 0;
  std::memcpy(&v, record->data, sizeof v);
  return v;
}

// Pop hands the record over to the caller, who frees it with FreeCopyDataRecord, while records
// still queued belong to the queue. A refused null leaves the count at 0, and popping an empty
// queue gives null without waiting.
TEST(LockedQueue, KeepsOrderRefusesNullAndIsEmptyAfterClear) {
  LockedQueue queue;
  EXPECT_FALSE(queue.Push(nullptr));
  EXPECT_EQ(queue.Count(), 0);
  EXPECT_EQ(queue.Pop(), nullptr);
  for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(queue.Push(NewCopyDataRecord(19, sizeof i, &i)));
  EXPECT_EQ(queue.Count(), 3);
  CopyDataRecord* first = queue.Pop();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ValueOf(first), 1u);
  FreeCopyDataRecord(first);
  EXPECT_EQ(queue.Count(), 2);
  queue.Clear();  // frees both (the sanitizer build finds a leak otherwise)
  EXPECT_EQ(queue.Count(), 0);
  EXPECT_EQ(queue.Pop(), nullptr);
  // Records left queued go with the queue.
  ASSERT_TRUE(queue.Push(NewCopyDataRecord(17, 4, nullptr)));
}

TEST(LockedQueue, RecordBlocksAreCopiesOrZeros) {
  // sizeof counts the terminator, so seven bytes are copied and compared.
  const char text[] = "abcdef";
  CopyDataRecord* copied = NewCopyDataRecord(19, sizeof text, text);
  CopyDataRecord* zeros = NewCopyDataRecord(17, 5, nullptr);
  // A size of 0 still gives a record, but one whose data is null.
  CopyDataRecord* none = NewCopyDataRecord(17, 0, nullptr);
  ASSERT_TRUE(copied && zeros && none);
  EXPECT_NE(copied->data, static_cast<const void*>(text));
  EXPECT_EQ(std::memcmp(copied->data, text, sizeof text), 0);
  EXPECT_EQ(zeros->size, 5u);
  EXPECT_EQ(std::memcmp(zeros->data, "\0\0\0\0\0", 5), 0);
  EXPECT_EQ(none->data, nullptr);
  EXPECT_EQ(none->size, 0u);
  FreeCopyDataRecord(copied);
  FreeCopyDataRecord(zeros);
  FreeCopyDataRecord(none);
  FreeCopyDataRecord(nullptr);
}

// Four producers and the one consumer as the sender runs it: nothing lost,
// each producer's records in its order.
TEST(LockedQueue, ProducersAndOneWaitingConsumerLoseNothing) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kProducers = 4;
  constexpr uint64_t kEach = 5000;
  LockedQueue queue;
  std::atomic<bool> stop{false};
  // next and ordered are plain variables: the consumer alone touches them while it runs, and the
  // test reads ordered after the join.
  std::vector<uint64_t> next(kProducers, 0);
  std::atomic<uint64_t> received{0};
  bool ordered = true;
  std::thread consumer([&] {
    while (!stop.load()) {
      // An empty queue leads to a wait and then back to the loop's test of stop, so a wake-up
      // without a record is harmless here.
      if (queue.Count() <= 0) {
        queue.WaitForRecord(stop);
        continue;
      }
      CopyDataRecord* record = queue.Pop();
      if (!record) continue;
      const uint64_t v = ValueOf(record);
      // The upper 32 bits hold the producer and the lower 32 its running number: record 7 of
      // producer 2 is 0x0000000200000007. Comparing the number with next[producer] finds gaps,
      // repeats and swaps within one producer, while the mix between producers is left open.
      const size_t producer = v >> 32;
      ordered = ordered && (v & 0xffffffffu) == next[producer];
      ++next[producer];
      FreeCopyDataRecord(record);
      received.fetch_add(1);
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      std::mt19937 rng(seed + p);
      for (uint64_t i = 0; i < kEach; ++i) {
        const uint64_t v = (static_cast<uint64_t>(p) << 32) | i;
        ASSERT_TRUE(queue.Push(NewCopyDataRecord(19, sizeof v, &v)));
        ASSERT_GE(queue.Count(), 0);
        // Gives up the processor about once in 64 pushes, to vary how the threads interleave. The
        // generator starts from the traced seed plus p, so each producer yields at different
        // places.
        if (rng() % 64 == 0) std::this_thread::yield();
      }
    });
  for (std::thread& t : producers) t.join();
  // The limit turns a lost record into a failed count instead of an endless wait for all 20000.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received.load() < kProducers * kEach && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // stop is set before the wake, so that the woken consumer finds it true. In the other order it
  // could see false and go back to waiting.
  stop.store(true);
  queue.Wake();
  consumer.join();
  EXPECT_EQ(received.load(), kProducers * kEach);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(queue.Count(), 0);
}

// The thread may reach WaitForRecord before or after stop is set, and the wait has to end in both
// cases. IdleWakeups stays 0, so ending on stop does not count as an idle wake-up.
TEST(LockedQueue, WaitEndsOnStopWithoutRecords) {
  LockedQueue queue;
  std::atomic<bool> stop{false};
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    queue.WaitForRecord(stop);
    returned.store(true);
  });
  stop.store(true);
  queue.Wake();
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(queue.IdleWakeups(), 0u);
}

TEST(WorkWindowCounts, DoneRaisesTheTotalAndReadersSeeWholeValues) {
  CDlgSyncManager window;
  int32_t total = -1, done = -1;
  // The total starts at 2 and the third finished item would pass it, so it is raised to 3 along
  // with done.
  window.SetTotalCount(2);
  for (int i = 0; i < 3; ++i) window.CountDone();
  window.GetCounts(&total, &done);
  EXPECT_EQ(total, 3);
  EXPECT_EQ(done, 3);
  window.SetTotalCount(1);  // below done: stays there until the next item
  window.GetCounts(&total, &done);
  EXPECT_EQ(total, 1);
  // done goes from 3 to 4, and the total jumps from 1 straight to 4 rather than growing by one.
  window.CountDone();
  window.GetCounts(&total, &done);
  EXPECT_EQ(total, 4);
  EXPECT_EQ(done, 4);
  window.ResetCounts();
  window.GetCounts(&total, &done);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(done, 0);

  // Counted from two threads at once (the counters are atomic): no count
  // is lost and the total follows.
  constexpr int kItems = 20000;
  std::vector<std::thread> counters;
  for (int c = 0; c < 2; ++c)
    counters.emplace_back([&] {
      // Each of the two threads counts 10000 items, starting from the reset counters.
      for (int i = 0; i < kItems / 2; ++i) window.CountDone();
    });
  for (std::thread& t : counters) t.join();
  window.GetCounts(&total, &done);
  EXPECT_EQ(done, kItems);
  EXPECT_EQ(total, kItems);
}

}  // namespace
