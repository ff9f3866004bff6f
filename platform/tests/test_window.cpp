// Window classes, queues and posts, in one process and across processes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "plat/errors.h"
#include "plat/window.h"
#include "testing/window_owner_process.h"

namespace plat::win {
namespace {

TEST(Window, LocalQueueFilterDispatchAndQuit) {
  std::vector<uint32_t> seen;
  ASSERT_TRUE(RegisterWindowClass(u"LocalTestClass", [&](Hwnd, uint32_t m, uintptr_t, intptr_t) {
    seen.push_back(m);
    return intptr_t{7};
  }));
  EXPECT_FALSE(RegisterWindowClass(u"localtestclass", {}));
  EXPECT_EQ(LastError(), kErrClassAlreadyExists);
  EXPECT_EQ(CreateHiddenWindow(u"NoSuchClass"), 0);
  EXPECT_EQ(LastError(), kErrClassDoesNotExist);

  const Hwnd h = CreateHiddenWindow(u"LocalTestClass", u"title");
  ASSERT_GT(h, 0);
  EXPECT_EQ(FindWindow(u"LOCALTESTCLASS"), h);
  EXPECT_EQ(FindWindow(u"LocalTestClass", u"other"), 0);
  uint32_t pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(h, &pid), CurrentThreadId());
  EXPECT_EQ(pid, static_cast<uint32_t>(::getpid()));

  ASSERT_TRUE(PostMessage(h, kWmApp + 1, 1, -1));
  ASSERT_TRUE(PostMessage(0, kWmUser, 2, 0));  // the thread's own queue
  Message m;
  ASSERT_TRUE(PeekMessage(&m, 0, kWmUser, kWmUser, true));  // the range skips the first
  EXPECT_EQ(m.wparam, 2u);
  ASSERT_EQ(GetMessage(&m), 1);
  EXPECT_EQ(m.hwnd, h);
  EXPECT_EQ(m.lparam, -1);
  EXPECT_EQ(DispatchMessage(m), 7);
  EXPECT_EQ(seen, std::vector<uint32_t>{kWmApp + 1});

  // Another thread posts while this one waits.
  std::thread poster([h] { PostMessage(h, kWmApp + 2, 0, 0); });
  ASSERT_EQ(GetMessage(&m), 1);
  EXPECT_EQ(m.message, kWmApp + 2);
  poster.join();

  PostQuitMessage(3);
  ASSERT_EQ(GetMessage(&m), 0);
  EXPECT_EQ(m.wparam, 3u);

  // Full at 10,000 waiting messages.
  for (uint32_t i = 0; i < kPostQueueLimit; ++i) ASSERT_TRUE(PostMessage(h, kWmApp, i, 0)) << i;
  EXPECT_FALSE(PostMessage(h, kWmApp, 0, 0));
  EXPECT_EQ(LastError(), err::kNotEnoughQuota);
  while (PeekMessage(&m)) {
  }

  ASSERT_TRUE(DestroyWindow(h));
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(PostMessage(h, kWmApp, 0, 0));
  EXPECT_EQ(LastError(), kErrInvalidWindowHandle);
  EXPECT_EQ(FindWindow(u"LocalTestClass"), 0);
}

TEST(Window, PostsReachAWindowOfAnotherProcessUntilItIsGone) {
  EXPECT_EQ(FindWindow(u"QuenboxWndClass"), 0);
  testing::WindowOwnerProcess owner;
  ASSERT_GT(owner.hwnd, 0);
  EXPECT_EQ(FindWindow(u"quenboxwndclass"), owner.hwnd);
  uint32_t pid = 0;
  EXPECT_NE(GetWindowThreadProcessId(owner.hwnd, &pid), 0u);
  EXPECT_EQ(pid, static_cast<uint32_t>(owner.Pid()));

  ASSERT_TRUE(PostMessage(owner.hwnd, 3124, 0, 0));
  ASSERT_TRUE(PostMessage(owner.hwnd, 3125, 0, 1));
  ASSERT_TRUE(PostMessage(owner.hwnd, kWmApp + 5, UINTPTR_MAX, INTPTR_MIN));
  EXPECT_EQ(owner.NextLine(10000), "msg 3124 0 0");
  EXPECT_EQ(owner.NextLine(10000), "msg 3125 0 1");
  EXPECT_EQ(owner.NextLine(10000), "msg 32773 18446744073709551615 -9223372036854775808");

  // The owner stops reading: its queue fills up, and a post then fails at
  // once instead of waiting.
  ASSERT_TRUE(PostMessage(owner.hwnd, 0x8001, 0, 0));
  EXPECT_EQ(owner.NextLine(10000), "msg 32769 0 0");
  // A post fails at once with 1816 when the owner's reader is behind (its
  // backlog is full) or when 10,000 messages wait; only the second lasts.
  int accepted = 0;
  int fullAfterLimit = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fullAfterLimit < 3 && std::chrono::steady_clock::now() < deadline) {
    if (PostMessage(owner.hwnd, kWmApp, 0, 0)) {
      ++accepted;
      continue;
    }
    ASSERT_EQ(LastError(), err::kNotEnoughQuota);
    if (accepted >= static_cast<int>(kPostQueueLimit)) ++fullAfterLimit;
    std::this_thread::yield();
  }
  EXPECT_EQ(fullAfterLimit, 3);
  // Posts still waiting in the owner's backlog are not yet counted in the
  // length a sender reads: at most a backlog's worth slips past (dropped by
  // the owner).
  EXPECT_LE(accepted, static_cast<int>(kPostQueueLimit) + 4096 + 1);

  // Killed without cleaning up: the window is gone for every question.
  owner.Kill();
  EXPECT_FALSE(IsWindow(owner.hwnd));
  EXPECT_FALSE(PostMessage(owner.hwnd, 3124, 0, 0));
  EXPECT_EQ(LastError(), kErrInvalidWindowHandle);
  EXPECT_EQ(FindWindow(u"QuenboxWndClass"), 0);
}

}  // namespace
}  // namespace plat::win
