// Threads with waitable handles: exit codes, timed waits, waits beside
// events, abandoning a thread that does not end in time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "plat/errors.h"
#include "plat/kobj.h"
#include "plat/process.h"
#include "plat/thread.h"

using namespace plat;

namespace {

TEST(Threads, ExitCodeWhileRunningAndAfterTheEnd) {
  // Holds the thread in place, so that the checks made while it runs do not depend on timing. It
  // is a manual-reset event and stays set once signalled.
  UniqueKHandle go(CreateEventObject(std::u16string_view{}, EventReset::kManual, false));
  std::atomic<ThreadId> seen{0};
  ThreadId id = 0;
  UniqueKHandle t(StartThread(
      [&]() -> uint32_t {
        seen = CurrentThreadId();
        WaitForObject(go.get(), kInfinite);
        return 42;
      },
      &id, "DeleteWorker_long_name"));
  ASSERT_TRUE(t);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(ThreadIdOf(t.get()), id);
  uint32_t code = 0;
  ASSERT_TRUE(GetThreadExitCode(t.get(), &code));
  // The call succeeds for a running thread too and gives kStillActive in place of a code.
  EXPECT_EQ(code, kStillActive);
  EXPECT_EQ(WaitForObject(t.get(), 20), kWaitTimeout);
  SetEventObject(go.get());
  EXPECT_EQ(WaitForObject(t.get(), 10000), kWaitObject0);
  // Safe to compare now, because the wait has shown that the thread is past its store.
  EXPECT_EQ(seen.load(), id);
  ASSERT_TRUE(GetThreadExitCode(t.get(), &code));
  EXPECT_EQ(code, 42u);
  // An ended thread stays signalled for every later wait.
  EXPECT_EQ(WaitForObject(t.get(), 0), kWaitObject0);
}

TEST(Threads, WaitsBesideEventsAndBadHandles) {
  UniqueKHandle ev(CreateEventObject(std::u16string_view{}, EventReset::kAuto, false));
  UniqueKHandle t(StartThread([] { return 7u; }));
  ASSERT_TRUE(t);
  KHandle both[] = {ev.get(), t.get()};
  // The event is never set, so only the thread can end this wait for any one of the two; it has
  // index 1 in the array.
  EXPECT_EQ(WaitForObjects(both, false, 10000), kWaitObject0 + 1);
  uint32_t code = 0;
  // An event is a valid handle but not a thread: asking for its exit code fails, and its thread id
  // reads as 0.
  EXPECT_FALSE(GetThreadExitCode(ev.get(), &code));
  EXPECT_EQ(LastError(), err::kInvalidHandle);
  EXPECT_FALSE(AbandonThread(KHandle{}, 0));
  EXPECT_EQ(ThreadIdOf(ev.get()), 0u);
}

TEST(Threads, AbandonedThreadRunsOnUnseen) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  UniqueKHandle t(StartThread([&]() -> uint32_t {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    finished = true;
    return 5;
  }));
  ASSERT_TRUE(t);
  EXPECT_EQ(WaitForObject(t.get(), 20), kWaitTimeout);
  // The second argument is the exit code that the handle reports from now on.
  ASSERT_TRUE(AbandonThread(t.get(), 0));
  // The handle reads as a thread ended with the given code ...
  EXPECT_EQ(WaitForObject(t.get(), 0), kWaitObject0);
  uint32_t code = 1;
  ASSERT_TRUE(GetThreadExitCode(t.get(), &code));
  EXPECT_EQ(code, 0u);
  // ... while the thread itself goes on, and its end changes nothing.
  EXPECT_FALSE(finished);
  release = true;
  // Waits up to about five seconds instead of for a fixed time. The thread holds references to
  // release and finished, so the test must not return before it is done with them.
  for (int i = 0; i < 5000 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(finished);
  ASSERT_TRUE(GetThreadExitCode(t.get(), &code));
  // Still the 0 given when it was abandoned, not the 5 that the thread returned.
  EXPECT_EQ(code, 0u);
  // Abandoning an ended thread keeps its code.
  UniqueKHandle u(StartThread([] { return 9u; }));
  ASSERT_EQ(WaitForObject(u.get(), 10000), kWaitObject0);
  // Succeeds although the thread has ended, but the 1 passed here does not replace its 9.
  EXPECT_TRUE(AbandonThread(u.get(), 1));
  ASSERT_TRUE(GetThreadExitCode(u.get(), &code));
  EXPECT_EQ(code, 9u);
}

TEST(Threads, HandleClosedWhileRunning) {
  std::atomic<bool> done{false};
  // Uses the bare handle because the test closes it by hand while the thread is still asleep.
  KHandle h = StartThread([&]() -> uint32_t {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    done = true;
    return 0;
  });
  ASSERT_TRUE(h);
  // Closing the handle only gives up the means to wait for the thread. The thread runs on and
  // still sets done.
  ASSERT_TRUE(CloseKHandle(h));
  for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done);
}

}  // namespace
