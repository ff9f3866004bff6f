// Window timers: due on the tick clock, behind posted messages, replaced by
// id, killed, and gone with their window.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "plat/errors.h"
#include "plat/time_testing.h"
#include "plat/window.h"

namespace plat::win {
namespace {

class WindowTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool registered = RegisterWindowClass(u"TimerTestClass", [](Hwnd, uint32_t, uintptr_t, intptr_t) {
      return intptr_t{0};
    });
    ASSERT_TRUE(registered);
    h_ = CreateHiddenWindow(u"TimerTestClass");
    ASSERT_GT(h_, 0);
  }
  void TearDown() override {
    if (h_) DestroyWindow(h_);
  }
  // The next message without waiting; kWmNull when there is none.
  Message Next() {
    Message m;
    if (!PeekMessage(&m)) m = Message{};
    return m;
  }
  Hwnd h_ = 0;
};

TEST_F(WindowTimer, DueOnTheTickClockBehindPostedMessages) {
  ManualClock clock;
  ASSERT_TRUE(SetTimer(h_, 101, 20000));
  EXPECT_EQ(Next().message, kWmNull);
  clock.AdvanceMs(19999);
  EXPECT_EQ(Next().message, kWmNull);
  clock.AdvanceMs(1);
  // Posted messages come first, the timer once they are taken.
  ASSERT_TRUE(PostMessage(h_, kWmApp + 1, 0, 0));
  EXPECT_EQ(Next().message, kWmApp + 1);
  Message m = Next();
  EXPECT_EQ(m.message, kWmTimer);
  EXPECT_EQ(m.hwnd, h_);
  EXPECT_EQ(m.wparam, 101u);
  // One WM_TIMER however long the thread was away; the next period starts now.
  clock.AdvanceMs(100000);
  EXPECT_EQ(Next().message, kWmTimer);
  EXPECT_EQ(Next().message, kWmNull);
  clock.AdvanceMs(20000);
  EXPECT_EQ(Next().message, kWmTimer);
  // A filter that leaves WM_TIMER out does not take it.
  clock.AdvanceMs(20000);
  EXPECT_FALSE(PeekMessage(&m, 0, kWmApp, kWmApp + 10));
  EXPECT_TRUE(PeekMessage(&m, h_, kWmTimer, kWmTimer));
}

TEST_F(WindowTimer, ResetReplacesZeroFiresAtOnceKillStops) {
  ManualClock clock;
  ASSERT_TRUE(SetTimer(h_, 101, 20000));
  ASSERT_TRUE(SetTimer(h_, 101, 0));  // replaces: due at once, one timer
  Message m = Next();
  EXPECT_EQ(m.message, kWmTimer);
  EXPECT_EQ(m.wparam, 101u);
  ASSERT_TRUE(SetTimer(h_, 101, 20000));
  clock.AdvanceMs(10000);
  EXPECT_EQ(Next().message, kWmNull);  // the 0 ms timer is gone
  ASSERT_TRUE(SetTimer(h_, 7, 5));
  clock.AdvanceMs(5);
  m = Next();
  EXPECT_EQ(m.wparam, 7u);
  EXPECT_TRUE(KillTimer(h_, 7));
  EXPECT_FALSE(KillTimer(h_, 7));
  EXPECT_TRUE(KillTimer(h_, 101));
  clock.AdvanceMs(100000);
  EXPECT_EQ(Next().message, kWmNull);
  EXPECT_FALSE(SetTimer(0, 1, 1));
  EXPECT_EQ(LastError(), kErrInvalidWindowHandle);
}

TEST_F(WindowTimer, GoneWithTheirWindow) {
  ManualClock clock;
  ASSERT_TRUE(SetTimer(h_, 101, 0));
  ASSERT_TRUE(DestroyWindow(h_));
  const Hwnd gone = h_;
  h_ = 0;
  EXPECT_EQ(Next().message, kWmNull);
  EXPECT_FALSE(KillTimer(gone, 101));
  EXPECT_EQ(LastError(), kErrInvalidWindowHandle);
}

// On the real clock: a waiting GetMessage wakes for the timer, and a timer
// set from another thread reaches the waiting owner.
TEST_F(WindowTimer, WaitingLoopWakesForTheTimer) {
  std::thread setter([h = h_] { SetTimer(h, 3, 10); });
  Message m;
  ASSERT_EQ(GetMessage(&m), 1);
  setter.join();
  EXPECT_EQ(m.message, kWmTimer);
  EXPECT_EQ(m.wparam, 3u);
  EXPECT_TRUE(KillTimer(h_, 3));
  ASSERT_TRUE(SetTimer(h_, 4, 10));
  EXPECT_TRUE(WaitMessage(60000));
  EXPECT_TRUE(PeekMessage(&m));
  EXPECT_EQ(m.wparam, 4u);
}

}  // namespace
}  // namespace plat::win
