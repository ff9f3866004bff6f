// The directory watcher on real files: the quiet window and the unbounded
// wait after an empty pass, cancel-outs and renames through the analyzer,
// items held without read sharing by another program, folders reported
// while their files are locked, the download temporary names, a start on a
// missing folder, a stop with a sink that hangs, and the hold limit of a
// batch that notifications keep open.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "RegistryAccess.h"
#include "DirWatcher.h"
#include "plat/file.h"
#include "plat/ini.h"
#include "plat/registry.h"
#include "plat/settings.h"
#include "plat/sysinfo.h"
#include "plat/sysinfo_testing.h"
#include "plat/utf.h"
#include "syncctrl_support.h"
#include "testing/machine_fixture.h"

namespace fs = std::filesystem;
using namespace synctest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char16_t kRoot[] = u"C:\\Sync";

struct Seen {
  uint32_t action, first, replaced, modified;
  std::u16string old_path, path;
  Clock::time_point at;
  uint32_t invalid_name = 0;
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
    seen_.push_back({e->action, e->first_in_batch, e->replaced, e->modified, e->old_path, e->path, Clock::now(),
                     e->invalid_name});
    cv_.notify_all();
  }
  void OnWatchLost(const stDIR_WATCH_LOST* n) override {
    std::lock_guard<std::mutex> g(m_);
    lost_.push_back(*n);
    cv_.notify_all();
  }
  std::vector<stDIR_WATCH_LOST> Lost() {
    std::lock_guard<std::mutex> g(m_);
    return lost_;
  }
  // Waits (at most `s` seconds) until a notice of `kind` came.
  bool WaitLost(uint32_t kind, int s = 15) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(s), [&] {
      for (const auto& n : lost_)
        if (n.kind == kind) return true;
      return false;
    });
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
  std::vector<stDIR_WATCH_LOST> lost_;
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
  void TearDown() override {
    sink_.Hang(false);  // a test that failed while passes were held
    watcher_.Stop();
    if (!expect_lost_)
      for (const auto& n : sink_.Lost()) ADD_FAILURE() << "unexpected notice " << n.kind << " " << plat::Utf16To8(n.path);
  }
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
  size_t Passes() { return traces_.Count(u"Processing accumulated events"); }
  Traces traces_;
  RecordingSink sink_;
  CDirWatcher watcher_;
  bool expect_lost_ = false;
};

// The seed of a stress test: QUENBOX_TEST_SEED, or a fixed one.
uint32_t Seed() {
  const char* s = std::getenv("QUENBOX_TEST_SEED");
  return s && *s ? static_cast<uint32_t>(std::strtoul(s, nullptr, 0)) : 20240611u;
}

// The tree a sink that follows the events would hold (paths as told).
std::set<std::u16string> SinkTree(const std::vector<Seen>& events) {
  std::set<std::u16string> tree;
  auto below = [](const std::u16string& p, const std::u16string& base) {
    return p == base || (p.size() > base.size() && p.compare(0, base.size(), base) == 0 && p[base.size()] == u'\\');
  };
  auto erase = [&](const std::u16string& base) {
    for (auto it = tree.begin(); it != tree.end();) it = below(*it, base) ? tree.erase(it) : std::next(it);
  };
  for (const auto& e : events) {
    if (e.action == FILE_ACTION_ADDED || e.action == FILE_ACTION_MODIFIED) tree.insert(e.path);
    if (e.action == FILE_ACTION_REMOVED) erase(e.path);
    if (e.action == FILE_ACTION_MOVE || e.action == FILE_ACTION_RENAME) {
      std::set<std::u16string> moved;
      for (const auto& p : tree)
        if (below(p, e.old_path)) moved.insert(e.path + p.substr(e.old_path.size()));
      erase(e.old_path);
      tree.insert(moved.begin(), moved.end());
      tree.insert(e.path);
    }
  }
  return tree;
}

// What lies below `under` (and `under` itself), as the watcher names it.
std::set<std::u16string> DiskTree(const fs::path& root, const std::string& under) {
  std::set<std::u16string> names{plat::Utf8To16(under)};
  for (auto& e : fs::recursive_directory_iterator(root / under)) {
    std::string rel = fs::relative(e.path(), root).string();
    std::replace(rel.begin(), rel.end(), '/', '\\');
    names.insert(plat::Utf8To16(rel));
  }
  return names;
}

void Touch(const fs::path& p) {
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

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

TEST_F(DirWatcherTest, InitAgainStartsFromNoFolders) {
  Start();
  watcher_.Stop();
  Start();  // Init and Start once more, as the next sync run does
  std::ofstream(H(u"once")) << "x";
  ASSERT_TRUE(sink_.WaitFor(u"once"));
  std::ofstream(H(u"after")) << "x";
  ASSERT_TRUE(sink_.WaitFor(u"after"));
  size_t n = 0;
  for (const auto& e : sink_.Events()) n += e.path == u"once";
  EXPECT_EQ(n, 1u) << "one change told once per watched folder";
}

// Names Windows cannot hold are told flagged, their creation as their
// removal; names it can hold are not flagged.
TEST_F(DirWatcherTest, NamesWindowsCannotHoldAreToldFlaggedBothWays) {
  Start();
  const std::vector<std::string> bad = {"a:b", "dot.", "space ", "CON.txt", "q?"};
  for (const auto& n : bad) std::ofstream(Host(kRoot) / n) << "x";
  std::ofstream(H(u"fine")) << "x";
  ASSERT_TRUE(sink_.WaitFor(u"fine"));
  for (const auto& n : bad) fs::remove(Host(kRoot) / n);
  std::ofstream(H(u"fine2")) << "x";
  ASSERT_TRUE(sink_.WaitFor(u"fine2"));
  for (const auto& n : bad) {
    std::u16string w = plat::Utf8To16(n);
    bool made = false, removed = false;
    for (const auto& e : sink_.Events()) {
      if (e.path != w) continue;
      EXPECT_EQ(e.invalid_name, 1u) << n;
      made |= e.action == FILE_ACTION_ADDED || e.action == FILE_ACTION_MODIFIED;
      removed |= e.action == FILE_ACTION_REMOVED;
    }
    EXPECT_TRUE(made) << n;
    EXPECT_TRUE(removed) << n;
  }
  for (const auto& e : sink_.Events()) {
    if (e.path == u"fine" || e.path == u"fine2") {
      EXPECT_EQ(e.invalid_name, 0u);
    }
  }
}

TEST_F(DirWatcherTest, AFolderMovedInAndFilledAtOnceLosesNothing) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  fs::path outside = plat::testing::MakeTempDir("watch-outside");
  Start();
  for (int k = 0; k < 5; ++k) {
    std::string name = "in" + std::to_string(k);
    fs::create_directories(outside / name);
    fs::rename(outside / name, Host(kRoot) / name);
    for (int j = 0; j < 300; ++j) {
      fs::path f = Host(kRoot) / name / ("f" + std::to_string(j));
      Touch(f);
      if (rng() % 3 == 0) fs::remove(f);
    }
  }
  std::ofstream(H(u"last")) << "l";
  ASSERT_TRUE(sink_.WaitFor(u"last", 60));
  std::set<std::u16string> told = SinkTree(sink_.Events());
  for (int k = 0; k < 5; ++k) {
    std::string name = "in" + std::to_string(k);
    std::set<std::u16string> disk = DiskTree(Host(kRoot), name), mine;
    for (const auto& p : told)
      if (p.rfind(plat::Utf8To16(name), 0) == 0) mine.insert(p);
    EXPECT_EQ(mine.size(), disk.size()) << name;
    EXPECT_TRUE(mine == disk) << name;
  }
  fs::remove_all(outside);
}

// 1,000 moves between folders beside 20 writer threads in a tree of 50,000
// files: every move reaches the sink as one move.
TEST_F(DirWatcherTest, CrossFolderMovesStayMovesBesideTwentyWriters) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  const int kMoves = 1000, kWriters = 20;
  for (int d = 0; d < 100; ++d) {
    fs::path dir = Host(kRoot) / ("t" + std::to_string(d));
    fs::create_directories(dir);
    for (int i = 0; i < 500; ++i) Touch(dir / ("f" + std::to_string(i)));
  }
  for (int d = 0; d < 10; ++d) {
    fs::create_directories(Host(kRoot) / ("m" + std::to_string(d)));
    fs::create_directories(Host(kRoot) / ("n" + std::to_string(d)));
  }
  for (int i = 0; i < kMoves; ++i) Touch(Host(kRoot) / ("m" + std::to_string(i % 10)) / ("x" + std::to_string(i)));
  for (int w = 0; w < kWriters; ++w) fs::create_directories(Host(kRoot) / ("w" + std::to_string(w)));
  Start();
  std::atomic<bool> done{false};
  std::atomic<int> writes{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 rng(seed + w);
      std::vector<int> fds;
      for (int f = 0; f < 5; ++f)
        fds.push_back(::open((Host(kRoot) / ("w" + std::to_string(w)) / ("f" + std::to_string(f))).c_str(),
                             O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644));
      while (!done.load()) {
        [[maybe_unused]] ssize_t n = ::write(fds[rng() % fds.size()], "x", 1);
        writes.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 500));
      }
      for (int fd : fds) ::close(fd);
    });
  }
  while (writes.load() < kWriters * 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::mt19937 rng(seed);
  for (int i = 0; i < kMoves; ++i) {
    std::string x = "x" + std::to_string(i);
    fs::rename(Host(kRoot) / ("m" + std::to_string(i % 10)) / x, Host(kRoot) / ("n" + std::to_string(rng() % 10)) / x);
    if (rng() % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
  }
  done.store(true);
  for (auto& t : writers) t.join();
  std::ofstream(H(u"last")) << "l";
  ASSERT_TRUE(sink_.WaitFor(u"last", 120));
  for (const auto& n : sink_.Lost())
    if (n.kind == kDirWatchOverflow) GTEST_SKIP() << "notifications overflowed under this machine's load";
  std::set<std::u16string> moved;
  size_t split = 0;
  for (const auto& e : sink_.Events()) {
    if (e.action == FILE_ACTION_MOVE && e.old_path.size() > 3 && e.old_path[0] == u'm') moved.insert(e.path);
    if (e.action == FILE_ACTION_REMOVED && e.path[0] == u'm') ++split;
  }
  EXPECT_EQ(moved.size(), static_cast<size_t>(kMoves));
  EXPECT_EQ(split, 0u) << "moves told as a removal and an addition, beside " << writes.load() << " writes";
}

// An overflow (the layer's queue kept to one record for the test, so that a
// change in a subfolder, its record and its folder's, overflows it) is one
// notice for the whole folder however often it comes in a batch, and
// watching goes on.
TEST_F(DirWatcherTest, AnOverflowIsOneNoticeAndWatchingGoesOn) {
  expect_lost_ = true;
  fs::create_directories(H(u"sub"));
  plat::SetMachineSetting("dirwatch.max_pending", "1");
  Start();
  // Files made with one record each (created, closed unwritten) where one
  // must come through; the monitor held in the sink meanwhile.
  sink_.Hang(true);
  Touch(H(u"hold"));
  ASSERT_TRUE(sink_.WaitHung());
  for (int i = 0; i < 20; ++i) Touch(H(u"sub\\f" + plat::Utf8To16(std::to_string(i))));
  Touch(H(u"last"));
  ASSERT_TRUE(traces_.WaitCount(u"<action: FILE_ACTION_ADDED> <last>", 1));
  sink_.Hang(false);
  ASSERT_TRUE(sink_.WaitLost(kDirWatchOverflow));
  Touch(H(u"after"));
  ASSERT_TRUE(sink_.WaitFor(u"after"));
  auto lost = sink_.Lost();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].kind, kDirWatchOverflow);
  EXPECT_EQ(lost[0].path, u"");
  EXPECT_EQ(lost[0].ended, 0u);
  EXPECT_FALSE(watcher_.HasWatchEnded());
}

// The watch limit (the layer's setting, as a test sets it): a folder left
// unwatched is one notice with its subtree, and one more once it is watched.
TEST_F(DirWatcherTest, AWatchGapIsOneNoticeWithItsSubtreeAndOneWhenItCloses) {
  expect_lost_ = true;
  fs::create_directories(H(u"a\\inner"));
  plat::SetMachineSetting("dirwatch.max_watches", "4");  // the root, a, a\inner and c; c\sub finds none
  Start();
  fs::create_directories(H(u"c\\sub"));
  ASSERT_TRUE(sink_.WaitLost(kDirWatchGap));
  std::ofstream(H(u"c\\sub\\unseen")) << "x";
  std::ofstream(H(u"mark")) << "m";
  ASSERT_TRUE(sink_.WaitFor(u"mark"));
  fs::remove_all(H(u"a"));
  ASSERT_TRUE(sink_.WaitLost(kDirWatchGapClosed));
  std::ofstream(H(u"c\\sub\\seen")) << "x";
  ASSERT_TRUE(sink_.WaitFor(u"c\\sub\\seen"));
  auto lost = sink_.Lost();
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].kind, kDirWatchGap);
  EXPECT_EQ(lost[0].path, u"c\\sub");
  EXPECT_EQ(lost[1].kind, kDirWatchGapClosed);
  EXPECT_EQ(lost[1].path, u"c\\sub");
  for (const auto& n : lost) EXPECT_EQ(n.ended, 0u);
  for (const auto& e : sink_.Events()) EXPECT_NE(e.path, u"c\\sub\\unseen");
  EXPECT_FALSE(watcher_.HasWatchEnded());
}

// A slow rm -rf of the watched folder itself: batches are released at the
// hold limit while it runs, yet no removal reaches the sink; the watch ends
// and says so.
TEST_F(DirWatcherTest, ASlowRemovalOfTheWatchedFolderTellsNoRemoval) {
  expect_lost_ = true;
  for (int d = 0; d < 50; ++d) {
    fs::path dir = Host(kRoot) / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int i = 0; i < 200; ++i) Touch(dir / ("f" + std::to_string(i)));
  }
  SetMaxEventHold(u"200");
  Start();
  ASSERT_TRUE(traces_.WaitCount(u"MONITOR_TIMEOUT_INFINITE", 1));
  const size_t before = Passes();
  const std::string root = Host(kRoot).string();
  ASSERT_EQ(std::system(("cd '" + root + "' && for d in d*; do rm -rf \"$d\"; sleep 0.02; done && cd / && rm -rf '" +
                         root + "'").c_str()),
            0);
  ASSERT_TRUE(sink_.WaitLost(kDirWatchRootGone));
  EXPECT_GE(Passes() - before, 2u) << "no batch was released while the folder was being removed";
  for (const auto& e : sink_.Events()) EXPECT_NE(e.action, FILE_ACTION_REMOVED) << plat::Utf16To8(e.path);
  auto lost = sink_.Lost();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].ended, 1u);
  EXPECT_TRUE(watcher_.HasWatchEnded());
  watcher_.Stop();
  EXPECT_FALSE(watcher_.HasWatchEnded());
}

TEST_F(DirWatcherTest, TheWatchedFolderMovedAwayEndsTheWatchWithOneNotice) {
  expect_lost_ = true;
  Put(u"C:\\Sync\\a\\f", "f");
  Start();
  fs::path away = plat::testing::MakeTempDir("watch-away") / "moved";
  fs::rename(Host(kRoot), away);
  ASSERT_TRUE(sink_.WaitLost(kDirWatchRootGone));
  std::ofstream(away / "later") << "x";
  fs::create_directories(Host(kRoot));
  std::ofstream(H(u"new")) << "x";  // another folder now stands there
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(sink_.Events().empty());
  ASSERT_EQ(sink_.Lost().size(), 1u);
  EXPECT_EQ(sink_.Lost()[0].ended, 1u);
  EXPECT_TRUE(watcher_.HasWatchEnded());
  fs::remove_all(away.parent_path());
}

// Removals held back at the hold limit, and what touches their paths with
// them, go out once the tree is quiet, in the order of the changes: the
// file made again after its removal stays.
TEST_F(DirWatcherTest, RemovalsWaitForAQuietTreeAndKeepTheirOrder) {
  SetMaxEventHold(u"200");
  std::ofstream(H(u"doc.txt")) << "v0";
  fs::create_directories(H(u"dir"));
  Start();
  ASSERT_TRUE(traces_.WaitCount(u"MONITOR_TIMEOUT_INFINITE", 1));
  const size_t before = Passes();
  Clock::time_point lastChange;
  for (int i = 0; i < 60; ++i) {  // 1.2 s of changes at least: several hold-limit batches
    fs::remove(H(u"doc.txt"));
    std::ofstream(H(u"doc.txt")) << "v" << i;
    fs::remove_all(H(u"dir"));
    fs::create_directories(H(u"dir"));
    std::ofstream(H(u"dir\\in")) << i;
    std::ofstream(H(u"log.txt"), std::ios::app) << "line\n";
    lastChange = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ofstream(H(u"last")) << "l";
  ASSERT_TRUE(sink_.WaitFor(u"last"));
  ASSERT_TRUE(traces_.WaitCount(u"MONITOR_TIMEOUT_INFINITE", 2));
  EXPECT_GE(Passes() - before, 3u);
  std::set<std::u16string> tree = SinkTree(sink_.Events());
  for (const char16_t* p : {u"doc.txt", u"dir", u"dir\\in", u"log.txt"}) EXPECT_TRUE(tree.count(p)) << plat::Utf16To8(p);
  for (const auto& e : sink_.Events()) {
    if (e.action == FILE_ACTION_REMOVED) {
      EXPECT_GE(e.at - lastChange, std::chrono::milliseconds(kQuietWindowMs));
    }
  }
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
