// Window classes, queues and posts, in one process and across processes.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/window.h"
#include "testing/window_owner_process.h"

namespace plat::win {
namespace {

// The queue's descriptor for another event loop: readable after a post,
// a send or a quit from anywhere, cleared by reading; timers are asked for.
TEST(Window, QueueReadyDescriptorSignalsArrivals) {
  ASSERT_TRUE(RegisterWindowClass(u"ReadyFdClass", [](Hwnd, uint32_t, uintptr_t, intptr_t) { return intptr_t{5}; }));
  const Hwnd h = CreateHiddenWindow(u"ReadyFdClass");
  ASSERT_GT(h, 0);
  ASSERT_TRUE(PostMessage(h, kWmUser, 0, 0));
  const int fd = QueueReadyDescriptor();
  ASSERT_GE(fd, 0);
  auto readable = [fd](int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  };
  auto clear = [fd] {
    uint64_t v;
    return ::read(fd, &v, sizeof v) == sizeof v;
  };
  EXPECT_TRUE(readable(0));  // queued before it was asked for
  EXPECT_TRUE(clear());
  EXPECT_FALSE(readable(0));
  Message m;
  ASSERT_TRUE(PeekMessage(&m));
  const uint32_t self = CurrentThreadId();
  std::thread([self] { PostThreadMessage(self, kWmApp + 1, 0, 0); }).join();
  EXPECT_TRUE(readable(0));
  clear();
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    intptr_t r = 0;
    sent = SendMessageTimeout(h, kWmUser + 1, 0, 0, 20000, &r) && r == 5;
  });
  EXPECT_TRUE(readable(20000));
  clear();
  while (!sent) {
    PeekMessage(&m, h);  // runs the send
    if (!sent) readable(10);
  }
  sender.join();
  EXPECT_EQ(MsUntilNextTimer(), -1);
  ASSERT_TRUE(SetTimer(h, 1, 60000));
  EXPECT_TRUE(readable(0));
  EXPECT_GT(MsUntilNextTimer(), 50000);
  KillTimer(h, 1);
  clear();
  PostQuitMessage(0);
  EXPECT_TRUE(readable(0));
  while (PeekMessage(&m)) {
  }
  DestroyWindow(h);
}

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

// The files of run/windows/ that name `pid` (its socket and queue lengths)
// or the window `h` (its record).
std::vector<std::string> FilesOf(int pid, Hwnd h) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(RunDir() / "windows", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == std::to_string(pid) + ".sock" || name == std::to_string(pid) + ".q" ||
        name == std::to_string(h) + ".w")
      out.push_back(name);
  }
  return out;
}

TEST(Window, OwnersThatEndedOrAreZombiesHaveNoLiveWindowAndLeaveNoFiles) {
  // Ended and reaped: a lookup of any class removes what it left.
  testing::WindowOwnerProcess ended("EndedOwnerClass");
  ASSERT_GT(ended.hwnd, 0);
  const int endedPid = ended.Pid();
  EXPECT_EQ(FilesOf(endedPid, ended.hwnd).size(), 3u);
  ended.Kill();
  EXPECT_EQ(FindWindow(u"SomeOtherClass"), 0);
  EXPECT_TRUE(FilesOf(endedPid, ended.hwnd).empty());

  // Ended but not yet reaped by its parent: its window is gone too.
  testing::WindowOwnerProcess zombie;
  ASSERT_GT(zombie.hwnd, 0);
  ASSERT_TRUE(IsWindow(zombie.hwnd));
  ASSERT_TRUE(zombie.KillLeavingZombie());
  EXPECT_FALSE(IsWindow(zombie.hwnd));
  EXPECT_EQ(FindWindow(u"QuenboxWndClass"), 0);
  EXPECT_FALSE(PostMessage(zombie.hwnd, 3124, 0, 0));
  EXPECT_EQ(LastError(), kErrInvalidWindowHandle);
  EXPECT_TRUE(FilesOf(zombie.Pid(), zombie.hwnd).empty());
}

TEST(WindowSend, AStoppedOwnerWithAFullBacklogTimesOut) {
  testing::WindowOwnerProcess owner;
  ASSERT_GT(owner.hwnd, 0);
  ASSERT_TRUE(owner.Signal(SIGSTOP));
  // Posts queue up in the stopped owner's backlog until it is full (1816).
  bool full = false;
  for (int i = 0; i < 20000 && !full; ++i) {
    if (PostMessage(owner.hwnd, kWmApp, 0, 0)) continue;
    ASSERT_EQ(LastError(), err::kNotEnoughQuota);
    full = true;
  }
  ASSERT_TRUE(full);
  auto send = std::async(std::launch::async, [&] {
    intptr_t result = -1;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = SendMessageTimeout(owner.hwnd, kWmApp + 1, 0, 0, 200, &result);
    const uint32_t error = LastError();
    return std::make_tuple(ok, error, std::chrono::steady_clock::now() - t0);
  });
  const bool returned = send.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned) owner.Kill();  // ends the connect that did not time out
  ASSERT_TRUE(returned);
  auto [ok, error, took] = send.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, kErrTimeout);
  EXPECT_LT(took, std::chrono::seconds(5));
  owner.Signal(SIGCONT);
}

// A thread that owns a window of `cls` and runs its messages until told to
// stop; `hold` keeps it from reading its queue.
class OwnerThread {
 public:
  OwnerThread(std::u16string cls, WindowProc proc) {
    RegisterWindowClass(cls, std::move(proc));
    thread_ = std::thread([this, cls] {
      hwnd_ = CreateHiddenWindow(cls);
      tid_ = CurrentThreadId();
      ready_.store(true);
      Message m;
      while (GetMessage(&m) > 0) DispatchMessage(m);
      DestroyWindow(hwnd_);
    });
    while (!ready_.load()) std::this_thread::yield();
  }
  ~OwnerThread() {
    PostThreadMessage(tid_, kWmQuit, 0, 0);
    thread_.join();
  }
  Hwnd hwnd() const { return hwnd_; }

 private:
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<Hwnd> hwnd_{0};
  std::atomic<uint32_t> tid_{0};
};

TEST(WindowSend, SameThreadOtherThreadCopyDataAndNestedSends) {
  // Same thread: a plain call.
  ASSERT_TRUE(RegisterWindowClass(u"SendHere", [](Hwnd, uint32_t m, uintptr_t w, intptr_t) {
    return static_cast<intptr_t>(m + w);
  }));
  const Hwnd here = CreateHiddenWindow(u"SendHere");
  ASSERT_GT(here, 0);
  EXPECT_EQ(SendMessage(here, kWmApp, 5, 0), static_cast<intptr_t>(kWmApp + 5));

  // Another thread's window: run on that thread; WM_COPYDATA is copied.
  std::atomic<uint32_t> ranOn{0};
  std::string copied;
  std::atomic<Hwnd> back{0};
  std::atomic<bool> ranLate{false};
  std::atomic<bool> busy{false};
  std::atomic<bool> release{false};
  OwnerThread other(u"SendThere", [&](Hwnd, uint32_t m, uintptr_t w, intptr_t l) -> intptr_t {
    ranOn = CurrentThreadId();
    if (m == kWmCopyData) {
      const auto* cd = reinterpret_cast<const CopyData*>(l);
      copied.assign(static_cast<const char*>(cd->lpData), cd->cbData);
      return static_cast<intptr_t>(cd->dwData + cd->cbData + w);
    }
    if (m == kWmApp + 1) return SendMessage(back, kWmApp, 1, 0) + 1;  // back to the waiting thread
    if (m == kWmApp + 2) {  // busy until released: the sender gives up meanwhile
      busy = true;
      while (!release.load()) std::this_thread::yield();
      return 0;
    }
    if (m == kWmApp + 3) ranLate = true;
    return 77;
  });
  ASSERT_GT(other.hwnd(), 0);
  EXPECT_EQ(SendMessage(other.hwnd(), kWmUser, 0, 0), 77);
  EXPECT_NE(ranOn.load(), CurrentThreadId());
  const char bytes[] = "abc";
  CopyData cd{50, 3, bytes};
  EXPECT_EQ(SendMessage(other.hwnd(), kWmCopyData, 2, reinterpret_cast<intptr_t>(&cd)), 55);
  EXPECT_EQ(copied, "abc");
  CopyData empty{50, 0, nullptr};
  EXPECT_EQ(SendMessage(other.hwnd(), kWmCopyData, 0, reinterpret_cast<intptr_t>(&empty)), 50);
  EXPECT_EQ(copied, "");

  // The owner sends back to this thread's window while this thread waits.
  back = here;
  EXPECT_EQ(SendMessage(other.hwnd(), kWmApp + 1, 0, 0), static_cast<intptr_t>(kWmApp + 1 + 1));

  // A busy owner: the time-out ends the wait with 1460, and a send that had
  // not started when its sender gave up is never run.
  ASSERT_TRUE(PostMessage(other.hwnd(), kWmApp + 2, 0, 0));
  while (!busy.load()) std::this_thread::yield();
  intptr_t result = -1;
  EXPECT_FALSE(SendMessageTimeout(other.hwnd(), kWmApp + 3, 0, 0, 50, &result));
  EXPECT_EQ(LastError(), kErrTimeout);
  release = true;
  EXPECT_EQ(SendMessage(other.hwnd(), kWmUser, 0, 0), 77);  // after the busy one
  EXPECT_FALSE(ranLate.load());
  EXPECT_TRUE(SendMessageTimeout(other.hwnd(), kWmUser, 0, 0, 5000, &result));
  EXPECT_EQ(result, 77);

  EXPECT_FALSE(SendMessageTimeout(987654, kWmUser, 0, 0, 100, &result));
  EXPECT_EQ(LastError(), kErrInvalidWindowHandle);
  ASSERT_TRUE(DestroyWindow(here));
}

TEST(WindowSend, SendsAndCopyDataReachAnotherProcess) {
  testing::WindowOwnerProcess owner;
  ASSERT_GT(owner.hwnd, 0);
  EXPECT_EQ(SendMessage(owner.hwnd, kWmApp + 7, 5, 6), 0);
  EXPECT_EQ(owner.NextLine(10000), "msg 32775 5 6");
  CopyData empty{50, 0, nullptr};
  EXPECT_EQ(SendMessage(owner.hwnd, kWmCopyData, 20104, reinterpret_cast<intptr_t>(&empty)), 1000);
  EXPECT_EQ(owner.NextLine(10000), "copydata 20104 50 0 ");
  std::vector<unsigned char> big(19624);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
  CopyData record{29, static_cast<uint32_t>(big.size()), big.data()};
  intptr_t result = 0;
  ASSERT_TRUE(SendMessageTimeout(owner.hwnd, kWmCopyData, 1, reinterpret_cast<intptr_t>(&record), 10000, &result));
  EXPECT_EQ(result, 1000 + 19624);
  const std::string line = owner.NextLine(10000);
  ASSERT_EQ(line.rfind("copydata 1 29 19624 ", 0), 0u);
  const std::string hex = line.substr(std::string("copydata 1 29 19624 ").size());
  ASSERT_EQ(hex.size(), 2 * big.size());
  for (size_t i = 0; i < big.size(); ++i)
    ASSERT_EQ(std::stoi(hex.substr(2 * i, 2), nullptr, 16), big[i]) << i;

  // A hung owner: the send with a time-out ends with 1460.
  ASSERT_TRUE(PostMessage(owner.hwnd, 0x8001, 0, 0));
  EXPECT_EQ(owner.NextLine(10000), "msg 32769 0 0");
  EXPECT_FALSE(SendMessageTimeout(owner.hwnd, kWmCopyData, 20104, reinterpret_cast<intptr_t>(&empty), 200, &result));
  EXPECT_EQ(LastError(), kErrTimeout);
  owner.Kill();

  // An owner that ends during the send: 0.
  testing::WindowOwnerProcess dying;
  ASSERT_GT(dying.hwnd, 0);
  EXPECT_EQ(SendMessage(dying.hwnd, 0x8003, 0, 0), 0);
  testing::WindowOwnerProcess dying2;
  ASSERT_GT(dying2.hwnd, 0);
  EXPECT_FALSE(SendMessageTimeout(dying2.hwnd, 0x8003, 0, 0, 10000, &result));
  EXPECT_EQ(LastError(), kErrInvalidWindowHandle);
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace plat::win
