// The directory watcher on real files: the quiet window and the unbounded
// wait after an empty pass, cancel-outs and renames through the analyzer,
// items held without read sharing by another program, folders reported
// while their files are locked, the download temporary names, a start on a
// missing folder, a stop with a sink that hangs, and the hold limit of a
// batch that notifications keep open.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "RegistryAccess.h"
#include "DirWatcher.h"
#include "plat/file.h"
#include "plat/ini.h"
#include "plat/registry.h"
#include "plat/sysinfo.h"
#include "plat/sysinfo_testing.h"
#include "plat/utf.h"
#include "syncctrl_support.h"

namespace fs = std::filesystem;
using namespace synctest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char16_t kRoot[] = u"C:\\Sync";

struct Seen {
  uint32_t action, first, replaced, modified;
  std::u16string old_path, path;
  Clock::time_point at;
};

class RecordingSink : public IDirChangeEvent {
 public:
  void OnChangeEvent(const stDIR_CHANGE_EVENT* e) override {
    std::unique_lock<std::mutex> g(m_);
    if (hang_) {
      ++hung_;
      cv_.notify_all();
      cv_.wait(g, [&] { return !hang_; });
      --hung_;
    }
    seen_.push_back({e->action, e->first_in_batch, e->replaced, e->modified, e->old_path, e->path, Clock::now()});
    cv_.notify_all();
  }
  // Waits (at most `s` seconds) until an event for `path` came.
  bool WaitFor(const std::u16string& path, int s = 15) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(s), [&] { return FindLocked(path) != nullptr; });
  }
  std::vector<Seen> Events() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }
  const Seen* FindLocked(const std::u16string& path) {
    for (const auto& s : seen_)
      if (s.path == path) return &s;
    return nullptr;
  }
  void Hang(bool on) {
    std::lock_guard<std::mutex> g(m_);
    hang_ = on;
    cv_.notify_all();
  }
  // Waits until the monitor is held in the sink.
  bool WaitHung(int s = 15) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(s), [&] { return hung_ > 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  bool hang_ = false;
  int hung_ = 0;
};

// The debugger output of the process while the object lives.
class Traces {
 public:
  Traces() {
    plat::SetDebugOutputHookForTesting([this](std::u16string_view line) {
      std::lock_guard<std::mutex> g(m_);
      lines_.push_back({std::u16string(line), Clock::now()});
      cv_.notify_all();
    });
  }
  ~Traces() { plat::SetDebugOutputHookForTesting(nullptr); }
  size_t Count(std::u16string_view text) {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.text.find(text) != std::u16string::npos;
    return n;
  }
  bool WaitCount(std::u16string_view text, size_t n, int s = 15) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(s), [&] {
      size_t c = 0;
      for (const auto& l : lines_) c += l.text.find(text) != std::u16string::npos;
      return c >= n;
    });
  }
  Clock::time_point LastAt(std::u16string_view text) {
    std::lock_guard<std::mutex> g(m_);
    Clock::time_point at{};
    for (const auto& l : lines_)
      if (l.text.find(text) != std::u16string::npos) at = l.at;
    return at;
  }

 private:
  struct Line {
    std::u16string text;
    Clock::time_point at;
  };
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

size_t ThreadCount() {
  size_t n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory();
  return n;
}

class DirWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(Host(kRoot)); }
  void Start() {
    watcher_.Init({kRoot}, &sink_);
    ASSERT_EQ(watcher_.Start(), 1);
  }
  fs::path H(const std::u16string& rel) { return Host(std::u16string(kRoot) + u"\\" + rel); }
  // Changes made between HoldPasses and ReleasePasses go into one batch
  // however slowly this machine makes them: the monitor is held in the sink
  // by an earlier batch until the consumer has decoded `last`'s creation.
  void HoldPasses() {
    sink_.Hang(true);
    std::ofstream(H(u"hold")) << "h";
    ASSERT_TRUE(sink_.WaitHung());
  }
  void ReleasePasses(const std::u16string& last) {
    ASSERT_TRUE(traces_.WaitCount(u"<action: FILE_ACTION_ADDED> <" + last + u">", 1));
    sink_.Hang(false);
  }
  // Sets plist.ini [NetworkConfig] "MaxEventHoldMs" for the next Start.
  void SetMaxEventHold(const char16_t* ms) {
    ASSERT_TRUE(plat::CreateDirectory(u"C:\\QbxInstall"));
    plat::reg::RegKey k;
    ASSERT_EQ(k.Create(plat::reg::kLocalMachine, GetProductRegistryRoot()), 0u);
    ASSERT_EQ(plat::reg::SetString(k, u"InstallPath", u"C:\\QbxInstall"), 0u);
    ASSERT_TRUE(plat::WritePrivateProfileString(u"NetworkConfig", u"MaxEventHoldMs", ms, u"C:\\QbxInstall\\plist.ini"));
  }
  Traces traces_;
  RecordingSink sink_;
  CDirWatcher watcher_;
};

TEST_F(DirWatcherTest, OneBatchAfterTheQuietWindowThenOneEmptyPassThenNoWakeUp) {
  Start();
  // The first wait after the start times out into an empty pass.
  ASSERT_TRUE(traces_.WaitCount(u"MONITOR_TIMEOUT_INFINITE", 1));
  size_t passes = traces_.Count(u"Processing accumulated events");
  for (int i = 0; i < 5; ++i) std::ofstream(H(u"burst" + plat::Utf8To16(std::to_string(i)))) << i;
  auto lastWrite = Clock::now();
  ASSERT_TRUE(sink_.WaitFor(u"burst4"));
  auto events = sink_.Events();
  ASSERT_EQ(events.size(), 5u);
  for (const auto& e : events) {
    EXPECT_EQ(e.action, FILE_ACTION_MODIFIED) << "created then written: modified, at its creation's place";
    EXPECT_GE(e.at - lastWrite, std::chrono::milliseconds(kQuietWindowMs));
  }
  // One more pass 1000 ms later finds nothing and the wait becomes unbounded.
  ASSERT_TRUE(traces_.WaitCount(u"MONITOR_TIMEOUT_INFINITE", 2));
  EXPECT_EQ(traces_.Count(u"Processing accumulated events"), passes + 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(traces_.Count(u"Processing accumulated events"), passes + 2) << "an idle watcher woke up";
}

TEST_F(DirWatcherTest, TheAnalyzersBatchReachesTheSink) {
  Put(u"C:\\Sync\\A", "a");
  Put(u"C:\\Sync\\M", "m");
  Put(u"C:\\Sync\\d1\\f", "f");
  fs::create_directories(H(u"d2"));
  Start();
  HoldPasses();
  std::ofstream(H(u"gone")) << "x";
  fs::remove(H(u"gone"));
  fs::rename(H(u"A"), H(u"B"));
  fs::rename(H(u"B"), H(u"C"));
  std::ofstream(H(u"M"), std::ios::app) << "more";
  fs::rename(H(u"M"), H(u"N"));
  fs::rename(H(u"d1\\f"), H(u"d2\\f"));
  std::ofstream(H(u"new")) << "n";
  std::ofstream(H(u"~hvosynctmp0123abcd")) << "t";
  auto written = Clock::now();
  ReleasePasses(u"~hvosynctmp0123abcd");
  ASSERT_TRUE(sink_.WaitFor(u"new"));
  EXPECT_GE(Clock::now() - written, std::chrono::milliseconds(kQuietWindowMs));
  std::vector<std::u16string> got;
  for (const auto& e : sink_.Events()) {
    EXPECT_NE(e.path, u"gone");
    EXPECT_EQ(e.path.find(u"hvosynctmp"), std::u16string::npos);
    if (e.action == FILE_ACTION_RENAME && e.path == u"C") {
      EXPECT_EQ(e.old_path, u"A");
    }
    if (e.action == FILE_ACTION_MOVE) {
      EXPECT_EQ(e.old_path, u"d1\\f");
      EXPECT_EQ(e.path, u"d2\\f");
    }
    if (e.path == u"M") {
      EXPECT_EQ(e.action, FILE_ACTION_REMOVED);
      EXPECT_EQ(e.replaced, 1u);
    }
    if (e.path == u"N") {
      EXPECT_EQ(e.action, FILE_ACTION_ADDED);
      EXPECT_EQ(e.first, 1u);
    }
    got.push_back(plat::Utf8To16(std::to_string(e.action)) + u":" + e.path);
  }
  for (const char16_t* want : {u"4096:C", u"2:M", u"1:N", u"4095:d2\\f", u"3:new"})
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << plat::Utf16To8(want);
}

TEST_F(DirWatcherTest, AFileHeldWithoutReadSharingWaitsUntilItIsClosed) {
  Start();
  fs::create_directories(H(u"D"));
  {
    // Made by the program that holds it: no pass finds it unheld.
    HeldByOtherProgram holder(u"C:\\Sync\\D\\locked.docx", plat::fshare::kNone,
                              HeldByOtherProgram::How::kCreate);
    ASSERT_TRUE(holder.held());
    // The folder is reported while its file is locked; the file waits,
    // traced at each pass.
    ASSERT_TRUE(sink_.WaitFor(u"D"));
    ASSERT_TRUE(traces_.WaitCount(u"event pending for <D\\locked.docx>", 2));
    for (const auto& e : sink_.Events()) EXPECT_NE(e.path, u"D\\locked.docx");
  }
  ASSERT_TRUE(sink_.WaitFor(u"D\\locked.docx"));
}

TEST_F(DirWatcherTest, StartOnAMissingFolderLeavesNothingRunning) {
  size_t before = ThreadCount();
  CDirWatcher watcher;
  watcher.Init({u"C:\\Sync\\missing"}, &sink_);
  EXPECT_EQ(watcher.Start(), 0);
  CDirWatcher empty;
  empty.Init({}, &sink_);
  EXPECT_EQ(empty.Start(), 0);
  EXPECT_EQ(ThreadCount(), before);
  watcher.Stop();
  watcher.Stop();
}

TEST_F(DirWatcherTest, StopWithAHangingSinkReturnsAndTheThreadEndsLater) {
  Start();
  sink_.Hang(true);
  std::ofstream(H(u"stuck")) << "x";
  ASSERT_TRUE(traces_.WaitCount(u"raise event", 1));
  ASSERT_TRUE(traces_.WaitCount(u"final queue size = 1", 1));
  auto began = Clock::now();
  watcher_.Stop();
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(12));
  // The monitor runs on in the sink; what it uses outlives the watcher's stop.
  sink_.Hang(false);
  ASSERT_TRUE(sink_.WaitFor(u"stuck"));
}

TEST_F(DirWatcherTest, ABatchHeldOpenByAFileWrittenAllTheTimeIsReleased) {
  // The hold limit from plist.ini, lowered for the test.
  SetMaxEventHold(u"1500");
  Start();
  std::ofstream(H(u"other.txt")) << "changed once";
  bool released = false;
  for (int i = 0; i < 60 && !released; ++i) {  // a log written every 200 ms, 12 s at most
    std::ofstream(H(u"app.log"), std::ios::app) << "line\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& e : sink_.Events()) released |= e.path == u"other.txt";
  }
  EXPECT_TRUE(released) << "a file written every 200 ms held back every change";
}

}  // namespace

TEST_F(DirWatcherTest, RenamePairsStayWholeWhenBatchesAreReleasedWhileBuffersKeepComing) {
  // Batches released every 50 ms while renames keep the consumer busy: a
  // pass taken in the middle of a buffer, or a name read while its item was
  // renamed away, would report a lone old name (dropped) and the new one as
  // added. The renames go on until three batches were released (at least
  // 640 rounds of 8; the layer reads them as they come).
  SetMaxEventHold(u"50");
  std::vector<std::u16string> a, b;
  for (int i = 0; i < 8; ++i) {
    a.push_back(u"p" + plat::Utf8To16(std::to_string(i)) + u"a");
    b.push_back(u"p" + plat::Utf8To16(std::to_string(i)) + u"b");
    Put(u"C:\\Sync\\" + a.back(), "x");
  }
  Start();
  ASSERT_TRUE(traces_.WaitCount(u"MONITOR_TIMEOUT_INFINITE", 1));
  const size_t idle = traces_.Count(u"Processing accumulated events");
  size_t released = 0;
  for (int round = 0; round < 8000; ++round) {
    if (round % 40 == 0 && round >= 640 &&
        (released = traces_.Count(u"Processing accumulated events") - idle) >= 3)
      break;
    for (int i = 0; i < 8; ++i) fs::rename(H(round % 2 ? b[i] : a[i]), H(round % 2 ? a[i] : b[i]));
  }
  EXPECT_GE(released, 3u) << "too few batches released during the renames";
  std::ofstream(H(u"last")) << "l";
  ASSERT_TRUE(sink_.WaitFor(u"last", 60));
  size_t renames = 0;
  for (const auto& e : sink_.Events()) {
    if (e.path == u"last") continue;
    EXPECT_EQ(e.action, FILE_ACTION_RENAME) << plat::Utf16To8(e.path);
    renames += e.action == FILE_ACTION_RENAME;
  }
  EXPECT_GT(renames, 0u);
  EXPECT_EQ(traces_.Count(u"Unknown action"), 0u) << "a lone old name reached the dispatch";
}

TEST_F(DirWatcherTest, AFileCreatedAndDeletedOverAndOverGivesNothing) {
  // Each creation is read while the file may already be gone again: its
  // name must still meet its removal.
  Start();
  HoldPasses();
  for (int i = 0; i < 2000; ++i) {
    std::ofstream(H(u"flicker")) << i;
    fs::remove(H(u"flicker"));
  }
  std::ofstream(H(u"last")) << "l";
  ReleasePasses(u"last");
  ASSERT_TRUE(sink_.WaitFor(u"last"));
  for (const auto& e : sink_.Events()) EXPECT_EQ(e.path.find(u"flicker"), std::u16string::npos) << plat::Utf16To8(e.path);
}
