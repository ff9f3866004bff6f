// Change reads on real folders: scripted operations of real programs (sh,
// mv, cp, tar, git, vim) to the records they must give, inotifywait beside
// the layer as an independent record of the kernel's events, the completion
// queue's four results, splitting and pairs, overflow, the watched folder
// lost, and the placeholder layer's unreported writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plat/cf_testing.h"
#include "plat/cloudfiles.h"
#include "plat/dirchange.h"
#include "plat/dirchange_testing.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/path.h"
#include "plat/settings.h"
#include "plat/utf.h"
#include "testing/machine_fixture.h"

namespace fs = std::filesystem;

namespace {

struct R {
  uint32_t action;
  std::string name;  // UTF-8, "\" separated
  bool operator==(const R& o) const { return action == o.action && name == o.name; }
};
std::ostream& operator<<(std::ostream& os, const R& r) { return os << r.action << ":" << r.name; }

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

int Sh(const std::string& cmd) { return std::system(("set -e; " + cmd).c_str()); }

// One folder handle read over and over, every completion checked for a
// well-formed chain with an honest byte count.
class Reader {
 public:
  explicit Reader(const std::u16string& win, uint32_t buffer_size = 1600) : buf_(buffer_size) {
    dir_ = plat::OpenDirectoryHandle(win, plat::kFileListDirectory, plat::fshare::kRead | plat::fshare::kWrite,
                                     plat::fdisp::kOpenExisting,
                                     plat::fflag::kBackupSemantics | plat::fflag::kOverlapped);
    EXPECT_TRUE(dir_) << plat::LastError();
    port_ = plat::CreateCompletionQueue();
    EXPECT_TRUE(plat::AssociateWithCompletionQueue(port_, dir_, 77));
    uint32_t bytes = 1;
    armed_ = plat::ReadDirectoryChanges(dir_, buf_.data(), buf_.size(), true, 0x1B, &bytes, &ov_);
    EXPECT_TRUE(armed_) << plat::LastError();
    EXPECT_EQ(bytes, 0u);
  }
  ~Reader() {
    plat::CloseKHandle(dir_);
    plat::CloseKHandle(port_);
  }
  // Takes completions until `done` holds of what came (or 10 s pass).
  template <class Pred>
  bool CollectUntil(Pred done, bool rearm = true) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done(records)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!TakeOne(static_cast<uint32_t>(left.count()))) return false;
      if (rearm && !Rearm()) return false;
    }
    return true;
  }
  bool TakeOne(uint32_t ms) {
    uint32_t bytes = 0;
    uintptr_t key = 0;
    plat::Overlapped* ov = nullptr;
    bool ok = plat::GetQueuedCompletion(port_, &bytes, &key, &ov, ms);
    last_error = plat::LastError();
    last_ok = ok;
    if (!ok) {
      if (ov) {
        EXPECT_EQ(ov, &ov_);
      }
      return false;
    }
    EXPECT_EQ(key, 77u);
    EXPECT_EQ(ov, &ov_);
    ++completions;
    if (bytes == 0) {
      ++overflows;
      for (int i = 0; i < 12; ++i) EXPECT_EQ(buf_[i], 0) << "a stale record after an overflow";
      return true;
    }
    std::vector<R> mine;
    uint32_t off = 0, end = 0;
    for (;;) {
      EXPECT_LE(off + 12, bytes);
      auto* f = reinterpret_cast<const plat::FileNotifyInformation*>(buf_.data() + off);
      EXPECT_EQ(off % 4, 0u);
      std::u16string name(f->file_name, f->file_name_length / 2);
      mine.push_back({f->action, plat::Utf16To8(name)});
      end = off + 12 + f->file_name_length;
      if (f->next_entry_offset == 0) break;
      off += f->next_entry_offset;
    }
    EXPECT_EQ(end, bytes) << "the byte count ends at the last record";
    if (!mine.empty() && (mine.back().action == 4)) ADD_FAILURE() << "a rename pair split over completions";
    for (size_t i = 1; i < mine.size(); ++i)
      if (mine[i].action == 3 && mine[i] == mine[i - 1]) ADD_FAILURE() << "told twice in one completion: " << mine[i];
    per_completion.push_back(mine);
    records.insert(records.end(), mine.begin(), mine.end());
    return true;
  }
  bool Rearm() {
    uint32_t bytes = 0;
    bool ok = plat::ReadDirectoryChanges(dir_, buf_.data(), buf_.size(), true, 0x1B, &bytes, &ov_);
    last_error = plat::LastError();
    return ok;
  }
  plat::DirChangeState State() {
    plat::DirChangeState s;
    EXPECT_TRUE(plat::GetDirChangeStateForTesting(dir_, &s));
    return s;
  }

  plat::KHandle dir_, port_;
  std::vector<uint8_t> buf_;
  plat::Overlapped ov_;
  bool armed_ = false;
  bool last_ok = true;
  uint32_t last_error = 0;
  int completions = 0, overflows = 0;
  std::vector<R> records;
  std::vector<std::vector<R>> per_completion;
};

bool Has(const std::vector<R>& rs, const R& r) { return std::find(rs.begin(), rs.end(), r) != rs.end(); }

// Every record up to (not including) the sentinel's, and the sentinel's
// records dropped.
std::vector<R> Before(const std::vector<R>& rs, const std::string& sentinel) {
  std::vector<R> out;
  for (const auto& r : rs) {
    if (r.name == sentinel) break;
    if (r.name.rfind("zz-sentinel-", 0) == 0) continue;  // an earlier sentinel's last record
    out.push_back(r);
  }
  return out;
}

class DirChange : public ::testing::Test {
 protected:
  void SetUp() override {
    win_ = u"C:\\W";
    ASSERT_TRUE(plat::CreateDirectory(win_));
    host_ = plat::HostPathOf(win_);
    outside_ = plat::testing::MakeTempDir("dirchange-outside");
  }
  void TearDown() override { fs::remove_all(outside_); }
  // Runs `cmd` in the root, then a sentinel, and returns the records before it.
  std::vector<R> Run(Reader& reader, const std::string& cmd) {
    std::string sentinel = "zz-sentinel-" + std::to_string(++sentinels_);
    EXPECT_EQ(Sh("cd " + Quote(host_) + " && " + cmd), 0) << cmd;
    std::ofstream(host_ / sentinel) << "x";
    EXPECT_TRUE(reader.CollectUntil([&](const std::vector<R>& rs) { return Has(rs, R{1, sentinel}); })) << cmd;
    std::vector<R> got = Before(std::vector<R>(reader.records.begin() + consumed_, reader.records.end()), sentinel);
    consumed_ = reader.records.size();
    // A file written on after its record went out is told again in a later
    // completion (never twice in one, which TakeOne checks): counted once here.
    got.erase(std::unique(got.begin(), got.end(), [](const R& a, const R& b) { return a == b && a.action == 3; }),
              got.end());
    return got;
  }
  // The folder a sync root of a test provider (files hydrated whole).
  void RegisterRoot() {
    plat::cf::SyncRegistration reg;
    reg.provider_name = u"TestProvider";
    reg.provider_version = u"1.0";
    plat::cf::SyncPolicies pol;
    pol.hydration_primary = plat::cf::kHydrationPolicyFull;
    ASSERT_EQ(plat::cf::RegisterSyncRoot(win_, reg, pol, 0), plat::cf::kOk);
  }
  // ph.bin of 20,000 bytes in that root, made a placeholder in sync, open.
  void MakeInSyncPlaceholder(plat::File* f) {
    ASSERT_NO_FATAL_FAILURE(RegisterRoot());
    std::ofstream(host_ / "ph.bin") << std::string(20000, 'd');
    *f = plat::File::Open(u"C:\\W\\ph.bin", 0, plat::fshare::kAll, plat::fdisp::kOpenExisting);
    ASSERT_TRUE(*f);
    int64_t usn = 0;
    ASSERT_EQ(plat::cf::ConvertToPlaceholder(*f, "id", 2, plat::cf::kConvertFlagMarkInSync, &usn), plat::cf::kOk);
  }
  std::u16string win_;
  fs::path host_, outside_;
  int sentinels_ = 0;
  size_t consumed_ = 0;
};

TEST(CompletionQueue, PostedTimedOutAndNull) {
  plat::KHandle q = plat::CreateCompletionQueue();
  ASSERT_TRUE(q);
  uint32_t bytes = 9;
  uintptr_t key = 9;
  plat::Overlapped ov, *got = &ov;
  EXPECT_FALSE(plat::GetQueuedCompletion(q, &bytes, &key, &got, 20));
  EXPECT_EQ(plat::LastError(), plat::kWaitTimeout);
  EXPECT_EQ(got, nullptr);
  ASSERT_TRUE(plat::PostQueuedCompletion(q, 42, 7, &ov));
  ASSERT_TRUE(plat::PostQueuedCompletion(q, 0, 0, nullptr));
  EXPECT_TRUE(plat::GetQueuedCompletion(q, &bytes, &key, &got, plat::kInfinite));
  EXPECT_EQ(bytes, 42u);
  EXPECT_EQ(key, 7u);
  EXPECT_EQ(got, &ov);
  EXPECT_TRUE(plat::GetQueuedCompletion(q, &bytes, &key, &got, 1000));
  EXPECT_EQ(got, nullptr);
  // A wait ended by a post from another thread.
  std::thread poster([&] { plat::PostQueuedCompletion(q, 1, 2, &ov); });
  EXPECT_TRUE(plat::GetQueuedCompletion(q, &bytes, &key, &got, plat::kInfinite));
  poster.join();
  plat::CloseKHandle(q);
  EXPECT_FALSE(plat::GetQueuedCompletion(q, &bytes, &key, &got, 0));
  EXPECT_EQ(plat::LastError(), plat::err::kInvalidHandle);
}

TEST_F(DirChange, OpeningAndArmingRules) {
  // Missing folder, a file, no backup semantics, no queue, a second read.
  EXPECT_FALSE(plat::OpenDirectoryHandle(u"C:\\W\\missing", 1, 3, 3, plat::fflag::kBackupSemantics));
  EXPECT_EQ(plat::LastError(), plat::err::kFileNotFound);
  std::ofstream(host_ / "file") << "x";
  EXPECT_FALSE(plat::OpenDirectoryHandle(u"C:\\W\\file", 1, 3, 3, plat::fflag::kBackupSemantics));
  EXPECT_FALSE(plat::OpenDirectoryHandle(win_, 1, 3, 3, 0));
  EXPECT_EQ(plat::LastError(), plat::err::kAccessDenied);
  plat::KHandle d = plat::OpenDirectoryHandle(win_, 1, 3, 3, plat::fflag::kBackupSemantics);
  ASSERT_TRUE(d);
  std::vector<uint8_t> buf(1600);
  plat::Overlapped ov;
  EXPECT_FALSE(plat::ReadDirectoryChanges(d, buf.data(), 1600, true, 0x1B, nullptr, &ov));
  EXPECT_EQ(plat::LastError(), plat::err::kInvalidParameter);
  plat::KHandle q = plat::CreateCompletionQueue();
  ASSERT_TRUE(plat::AssociateWithCompletionQueue(q, d, 1));
  EXPECT_FALSE(plat::AssociateWithCompletionQueue(q, d, 1));
  ASSERT_TRUE(plat::ReadDirectoryChanges(d, buf.data(), 1600, true, 0x1B, nullptr, &ov));
  EXPECT_FALSE(plat::ReadDirectoryChanges(d, buf.data(), 1600, true, 0x1B, nullptr, &ov));
  EXPECT_EQ(plat::LastError(), plat::err::kInvalidParameter);
  // Without delete sharing, plat's own delete of the watched folder is refused.
  EXPECT_FALSE(plat::RemoveDirectory(win_));
  plat::CloseKHandle(d);
  // Closing with a read armed aborts it.
  uint32_t bytes;
  uintptr_t key;
  plat::Overlapped* got = nullptr;
  EXPECT_FALSE(plat::GetQueuedCompletion(q, &bytes, &key, &got, 5000));
  EXPECT_EQ(plat::LastError(), plat::err::kOperationAborted);
  EXPECT_EQ(got, &ov);
  plat::CloseKHandle(q);
}

// Scripted operations of real programs to the records they give.
TEST_F(DirChange, ScriptedOperations) {
  Sh("cd " + Quote(host_) + " && mkdir d d1 d2 && echo a > old.txt && echo a > d/a && echo a > d1/a");
  Sh("mkdir -p " + Quote(outside_ / "in/sub") + " && echo x > " + Quote(outside_ / "in/sub/f"));
  Sh("mkdir -p " + Quote(outside_ / "tree/sub") + " && echo y > " + Quote(outside_ / "tree/sub/f2") +
     " && echo z > " + Quote(outside_ / "tree/f1"));
  Reader reader(win_);
  ASSERT_TRUE(reader.armed_);
  struct Case {
    const char* cmd;
    std::vector<R> want;
  } exact[] = {
      {"echo hi > new.txt", {{1, "new.txt"}, {3, "new.txt"}}},
      {"echo more >> old.txt", {{3, "old.txt"}}},
      {"truncate -s 0 old.txt", {{3, "old.txt"}}},
      {"touch -m old.txt", {{3, "old.txt"}}},
      {"chmod 600 old.txt", {}},
      // Opened for writing and closed unwritten: one seen written, one not.
      {"exec 3>>old.txt && exec 3>&- && exec 4>>d1/a && exec 4>&-", {}},
      {"mv d/a d/b", {{4, "d\\a"}, {5, "d\\b"}, {3, "d"}}},
      {"mv d1/a d2/a", {{2, "d1\\a"}, {1, "d2\\a"}, {3, "d1"}, {3, "d2"}}},
      {"echo new > .old.txt.swp && mv -f .old.txt.swp old.txt",
       {{1, ".old.txt.swp"}, {3, ".old.txt.swp"}, {4, ".old.txt.swp"}, {5, "old.txt"}}},
      {"rm new.txt", {{2, "new.txt"}}},
  };
  for (const auto& c : exact) EXPECT_EQ(Run(reader, c.cmd), c.want) << c.cmd;

  // A folder made with its files at once: each reported, parents first.
  auto made = Run(reader, "mkdir -p x/y && echo 1 > x/y/f && echo 2 > x/g");
  for (const char* n : {"x", "x\\y", "x\\y\\f", "x\\g"}) EXPECT_TRUE(Has(made, R{1, n})) << n;
  // cp -r in: the whole tree as additions.
  auto copied = Run(reader, "cp -r " + Quote(outside_ / "tree") + " copy");
  for (const char* n : {"copy", "copy\\sub", "copy\\sub\\f2", "copy\\f1"}) EXPECT_TRUE(Has(copied, R{1, n})) << n;
  // mv in: the folder, then what a search of it finds once it is watched.
  EXPECT_EQ(Run(reader, "mv " + Quote(outside_ / "in") + " in"),
            (std::vector<R>{{1, "in"}, {1, "in\\sub"}, {1, "in\\sub\\f"}}));
  EXPECT_EQ(Run(reader, "echo 3 > in/sub/f"), (std::vector<R>{{3, "in\\sub\\f"}}));
  // mv out: one removal, and nothing more from the folder.
  EXPECT_EQ(Run(reader, "mv in " + Quote(outside_ / "gone")), (std::vector<R>{{2, "in"}}));
  EXPECT_EQ(Run(reader, "echo 4 > " + Quote(outside_ / "gone/sub/f") + " && mkdir " + Quote(outside_ / "gone/new")),
            std::vector<R>{});
  // Renamed folders keep their watches under the new names.
  EXPECT_EQ(Run(reader, "mv x xx && echo 5 > xx/y/f"),
            (std::vector<R>{{4, "x"}, {5, "xx"}, {3, "xx\\y\\f"}}));
  // rm -rf of a folder: every item removed.
  auto removed = Run(reader, "rm -rf copy");
  for (const char* n : {"copy\\sub\\f2", "copy\\sub", "copy\\f1", "copy"}) EXPECT_TRUE(Has(removed, R{2, n})) << n;
  // A link is an entry, never followed.
  Sh("mkdir -p " + Quote(outside_ / "linked"));
  EXPECT_EQ(Run(reader, "ln -s " + Quote(outside_ / "linked") + " link"), (std::vector<R>{{1, "link"}}));
  EXPECT_EQ(Run(reader, "echo 6 > " + Quote(outside_ / "linked/f")), std::vector<R>{});
}

// inotifywait beside the layer: every name it saw is reported.
class Independent {
 public:
  Independent(const fs::path& root, const fs::path& out) : out_(out) {
    fs::path err = out.string() + ".err";
    std::string cmd = "inotifywait -m -r -q -e create,delete,modify,moved_from,moved_to,close_write --format '%w%f' " +
                      Quote(root) + " > " + Quote(out) + " 2> " + Quote(err) + " & echo $!";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return;
    if (::fscanf(p, "%d", &pid_) != 1) pid_ = -1;
    ::pclose(p);
    // -q drops "Watches established"; wait until its watch sees a probe.
    fs::path probe = root / ".probe";
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      std::ofstream(probe) << "p";
      if (Slurp().find(".probe") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    fs::remove(probe);
  }
  ~Independent() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  bool running() const { return pid_ > 0; }
  std::string Slurp() const {
    std::ifstream in(out_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Relative names (with "\") it reported, once `sentinel` shows.
  std::set<std::string> NamesUntil(const fs::path& root, const std::string& sentinel) {
    std::string text;
    for (int i = 0; i < 400; ++i) {
      text = Slurp();
      if (text.find(sentinel) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::set<std::string> names;
    std::istringstream lines(text);
    std::string line, prefix = root.string() + "/";
    while (std::getline(lines, line)) {
      if (line.compare(0, prefix.size(), prefix) != 0) continue;
      std::string rel = line.substr(prefix.size());
      if (rel.empty() || rel.find(".probe") != std::string::npos || rel.find("zz-sentinel") != std::string::npos)
        continue;
      std::replace(rel.begin(), rel.end(), '/', '\\');
      while (!rel.empty() && rel.back() == '\\') rel.pop_back();  // an event of the folder itself
      names.insert(rel);
    }
    return names;
  }

 private:
  fs::path out_;
  int pid_ = -1;
};

TEST_F(DirChange, EveryNameTheKernelReportedIsReported) {
  // A git repository with two branches, a tar archive, a vim save.
  fs::path repo = host_ / "repo";
  ASSERT_EQ(Sh("git init -q -b one " + Quote(repo) + " && cd " + Quote(repo) +
               " && git config user.email t@t && git config user.name t && mkdir -p src/a && echo 1 > src/a/x.c &&"
               " echo k > keep && git add -A && git commit -qm one && git checkout -qb two && git rm -q src/a/x.c &&"
               " mkdir -p lib && echo 2 > lib/y.c && echo k2 > keep && git add -A && git commit -qm two &&"
               " git checkout -q one"),
            0);
  Sh("mkdir -p " + Quote(outside_ / "t/a/b") + " && echo 1 > " + Quote(outside_ / "t/a/b/c") + " && tar cf " +
     Quote(outside_ / "t.tar") + " -C " + Quote(outside_ / "t") + " a");
  Sh("echo text > " + Quote(host_ / "note.txt"));
  Independent kernel(host_, outside_ / "inotifywait.out");
  ASSERT_TRUE(kernel.running());
  Reader reader(win_);
  std::string script = "(cd repo && git checkout -q two) && tar xf " + Quote(outside_ / "t.tar") +
                       " && vim -u NONE -i NONE -n -es -c 'normal Aedited' -c 'wq' note.txt";
  auto ours = Run(reader, script);
  std::set<std::string> reported;
  for (const auto& r : ours) reported.insert(r.name);
  std::set<std::string> seen = kernel.NamesUntil(host_, "zz-sentinel-" + std::to_string(sentinels_));
  EXPECT_FALSE(seen.empty());
  for (const auto& n : seen) EXPECT_TRUE(reported.count(n)) << "inotifywait saw " << n;
  EXPECT_TRUE(Has(ours, R{1, "repo\\lib\\y.c"}));
  EXPECT_TRUE(Has(ours, R{2, "repo\\src\\a\\x.c"}));
  EXPECT_TRUE(Has(ours, R{1, "a\\b\\c"}));
}

TEST_F(DirChange, LargeBatchesAreSplitNeverCutAndPairsStayTogether) {
  std::string longname(150, 'n');
  Reader reader(win_);
  std::set<std::string> want;
  std::ostringstream cmd;
  for (int i = 0; i < 120; ++i) {
    std::string n = longname + std::to_string(i);
    cmd << "touch " << n << " && mv " << n << " r" << i << " && ";
    want.insert("r" + std::to_string(i));
  }
  auto got = Run(reader, cmd.str() + "true");
  EXPECT_GT(reader.completions, 10);
  EXPECT_EQ(reader.overflows, 0);
  std::set<std::string> renamed;
  for (const auto& c : reader.per_completion)
    for (size_t i = 0; i < c.size(); ++i)
      if (c[i].action == 4) {
        ASSERT_LT(i + 1, c.size());
        EXPECT_EQ(c[i + 1].action, 5u);
        renamed.insert(c[i + 1].name);
      }
  EXPECT_EQ(renamed, want);
}

TEST_F(DirChange, OverflowGivesAnEmptyCompletionWithoutStaleRecords) {
  plat::SetMachineSetting("dirwatch.max_pending", "20");
  Reader reader(win_);
  std::ofstream(host_ / "first") << "1";
  ASSERT_TRUE(reader.TakeOne(5000));  // no read armed from now on
  // 15 files give 30 records: one overflow at the 21st, and too few after it
  // for a second one.
  for (int i = 0; i < 15; ++i) std::ofstream(host_ / ("f" + std::to_string(i))) << "x";
  for (int i = 0; i < 400 && !reader.State().overflowed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(reader.State().overflowed);
  ASSERT_TRUE(reader.Rearm());
  ASSERT_TRUE(reader.TakeOne(5000));
  EXPECT_EQ(reader.overflows, 1);
  // What comes after the overflow is reported again.
  ASSERT_TRUE(reader.Rearm());
  std::ofstream(host_ / "after") << "x";
  EXPECT_TRUE(reader.CollectUntil([](const std::vector<R>& rs) { return Has(rs, R{1, "after"}); }));

  // One record larger than the caller's buffer.
  Reader small(win_, 64);
  std::ofstream(host_ / std::string(40, 'L')) << "x";
  ASSERT_TRUE(small.TakeOne(5000));
  EXPECT_EQ(small.overflows, 1);
}

TEST_F(DirChange, NamesTheSystemCannotSpellAreNotReported) {
  Reader reader(win_);
  std::ofstream(host_ / "back\\slash") << "x";
  std::ofstream(host_ / std::string("bad\xff\xfe")) << "x";
  std::ofstream(host_ / "fine") << "x";
  ASSERT_TRUE(reader.CollectUntil([](const std::vector<R>& rs) { return Has(rs, R{1, "fine"}); }));
  for (const auto& r : reader.records) EXPECT_EQ(r.name, "fine");
}

TEST_F(DirChange, ThePlaceholderLayersWritesAreNotReported) {
  // A file of a sync root made a placeholder in sync, then dehydrated by the
  // placeholder layer: holes punched, OFFLINE set, size and time kept.
  namespace cf = plat::cf;
  plat::File f;
  ASSERT_NO_FATAL_FAILURE(MakeInSyncPlaceholder(&f));
  Reader reader(win_);
  ASSERT_EQ(cf::DehydratePlaceholder(f, 0, -1, 0), cf::kOk);
  std::ofstream(host_ / "mark1") << "x";
  ASSERT_TRUE(reader.CollectUntil([](const std::vector<R>& rs) { return Has(rs, R{1, "mark1"}); }));
  EXPECT_FALSE(Has(reader.records, R{3, "ph.bin"}));
  // Another program's write afterwards is reported (plat's own would first
  // need the data, which no provider brings here).
  int wfd = ::open((host_ / "ph.bin").c_str(), O_WRONLY);
  ASSERT_GE(wfd, 0);
  ASSERT_EQ(::pwrite(wfd, "user", 4, 0), 4);
  ::close(wfd);
  ASSERT_TRUE(reader.CollectUntil([](const std::vector<R>& rs) { return Has(rs, R{3, "ph.bin"}); }));
}

// A placeholder the layer has written to (a metadata update, as a download
// makes) is written by another program, and the engine marks it in sync
// (it has just booked the version before) before the watch reads the
// write: the write is still reported, whichever way the mark is made. The
// layer's own write read only after a mark is still not.
TEST_F(DirChange, AWriteReadAfterAnInSyncMarkIsReported) {
  namespace cf = plat::cf;
  ASSERT_NO_FATAL_FAILURE(RegisterRoot());
  int64_t usn = 0;
  int64_t stamp = 133000000000000000;  // 2022, one second more at each write
  const auto layerWrite = [&](plat::File& f) {
    cf::FsMetadata md;  // the time alone (no size, no attributes)
    md.basic_info.last_write_time = stamp += 10000000;
    return cf::UpdatePlaceholder(f, &md, "id", 2, nullptr, 0, cf::update_flag::kNone, &usn);
  };
  const auto otherProgramWrites = [&](const std::string& name) {
    int wfd = ::open((host_ / name).c_str(), O_WRONLY);
    ASSERT_GE(wfd, 0);
    ASSERT_EQ(::pwrite(wfd, "user", 4, 0), 4);  // the size stays
    ::close(wfd);
  };
  struct Case {
    const char* name;
    bool otherProgram;  // else the layer's own write
    std::function<cf::HResult(plat::File&)> mark;
  } cases[] = {
      {"in-sync state", true, [&](plat::File& f) { return cf::SetInSyncState(f, cf::kInSync, 0, &usn); }},
      {"conversion", true,
       [&](plat::File& f) { return cf::ConvertToPlaceholder(f, "id", 2, cf::kConvertFlagMarkInSync, &usn); }},
      {"update", true,
       [&](plat::File& f) {
         return cf::UpdatePlaceholder(f, nullptr, "id", 2, nullptr, 0, cf::update_flag::kMarkInSync, &usn);
       }},
      {"own write", false, [&](plat::File& f) { return cf::SetInSyncState(f, cf::kInSync, 0, &usn); }},
  };
  Reader reader(win_);
  // Whether a record of `r` came since the `from`-th.
  const auto since = [&](size_t from, const R& r) {
    return std::find(reader.records.begin() + from, reader.records.end(), r) != reader.records.end();
  };
  // A file made after the records so far; the index of the next one.
  const auto mark = [&](const std::string& name) {
    std::ofstream(host_ / name) << "x";
    EXPECT_TRUE(reader.CollectUntil([&](const std::vector<R>& rs) { return Has(rs, R{1, name}); }));
    return reader.records.size();
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "ph" + std::to_string(++n) + ".txt";
    const std::u16string win = win_ + u"\\" + plat::Utf8To16(name);
    std::ofstream(host_ / name) << std::string(64, 'd');
    const size_t made = mark("made-" + name);
    plat::File f = plat::File::Open(win, 0, plat::fshare::kAll, plat::fdisp::kOpenExisting);
    ASSERT_TRUE(f);
    ASSERT_EQ(cf::ConvertToPlaceholder(f, "id", 2, cf::kConvertFlagMarkInSync, &usn), cf::kOk);
    ASSERT_EQ(layerWrite(f), cf::kOk);
    const size_t written = mark("written-" + name);
    ASSERT_FALSE(since(made, R{3, name})) << "the layer's write was reported";
    ASSERT_TRUE(plat::PauseDirChangeReaderForTesting(reader.dir_, true));
    if (c.otherProgram) {
      ASSERT_NO_FATAL_FAILURE(otherProgramWrites(name));
    } else {
      ASSERT_EQ(layerWrite(f), cf::kOk);
    }
    ASSERT_EQ(c.mark(f), cf::kOk);
    ASSERT_TRUE(plat::PauseDirChangeReaderForTesting(reader.dir_, false));
    mark("after-" + name);
    EXPECT_EQ(since(written, R{3, name}), c.otherProgram);
  }
}

// Another program writes a placeholder while the layer itself writes to it
// (here a dehydration, caught while it looks at the holes it made): the
// program's write is told once the layer's has ended, never taken for it.
TEST_F(DirChange, AProgramsWriteDuringALayerWriteIsReported) {
  namespace cf = plat::cf;
  plat::File f;
  ASSERT_NO_FATAL_FAILURE(MakeInSyncPlaceholder(&f));
  Reader reader(win_);
  std::atomic<bool> once{false};
  int wfd = -1;
  cf::SetHoleLookHookForTesting([&](int, uint64_t) {
    if (once.exchange(true)) return;
    // The program saves in place while the layer's write is under way, and
    // the watch has a look at it meanwhile (a marker after it, waited for
    // a while: a look that waits for the layer's write to end holds it up).
    wfd = ::open((host_ / "ph.bin").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(wfd, 0);
    ASSERT_EQ(::write(wfd, "the user's save", 15), 15);
    std::ofstream(host_ / "mark2") << "x";
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (!Has(reader.records, R{1, "mark2"}) && std::chrono::steady_clock::now() < until)
      if (reader.TakeOne(100)) reader.Rearm();
  });
  struct Unhook {
    ~Unhook() { plat::cf::SetHoleLookHookForTesting(nullptr); }
  } unhook;
  ASSERT_EQ(cf::DehydratePlaceholder(f, 0, -1, 0), cf::kOk);
  ASSERT_TRUE(once.load());
  // The program closes its file after the layer's write (its data on disk).
  ::close(wfd);
  EXPECT_TRUE(reader.CollectUntil([](const std::vector<R>& rs) { return Has(rs, R{3, "ph.bin"}); }));
}

TEST_F(DirChange, TheWatchedFolderLost) {
  for (const char* how : {"rm -rf", "mv"}) {
    SCOPED_TRACE(how);
    std::u16string win = plat::Utf8To16(std::string("C:\\L") + how[0]);
    ASSERT_TRUE(plat::CreateDirectory(win));
    fs::path host = plat::HostPathOf(win);
    Sh("mkdir -p " + Quote(host / "a") + " && echo 1 > " + Quote(host / "a/f"));
    Reader reader(win);
    std::string cmd = std::string(how) + " " + Quote(host) + (how[0] == 'm' ? " " + Quote(outside_ / "moved") : "");
    ASSERT_EQ(Sh(cmd), 0);
    // Reads go on until the loss fails one: the completion or the next arming.
    EXPECT_FALSE(reader.CollectUntil([](const std::vector<R>&) { return false; }));
    EXPECT_EQ(reader.last_error, plat::err::kFileNotFound);
    EXPECT_FALSE(reader.Rearm());
    EXPECT_EQ(reader.last_error, plat::err::kFileNotFound);
  }
}

TEST_F(DirChange, TheWatchedVolumeUnmountedLazily) {
  // In a mount namespace of its own (needs root, as CI runs): a tmpfs is
  // watched, then detached.
  fs::path helper = plat::testing::TestHelper("plat_helper_dirchange_unmount");
  int rc = std::system(Quote(helper).c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  if (WEXITSTATUS(rc) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(rc), 0);
}

// The seed of a stress test: QUENBOX_TEST_SEED, or a fixed one.
uint32_t Seed() {
  const char* s = std::getenv("QUENBOX_TEST_SEED");
  return s && *s ? static_cast<uint32_t>(std::strtoul(s, nullptr, 0)) : 20240611u;
}

// The tree the records describe, applied in order (names with "\").
std::set<std::string> Apply(const std::vector<R>& records) {
  std::set<std::string> tree;
  auto erase = [&](const std::string& n) {
    for (auto it = tree.lower_bound(n); it != tree.end() && it->compare(0, n.size(), n) == 0;)
      it = (it->size() == n.size() || (*it)[n.size()] == '\\') ? tree.erase(it) : std::next(it);
  };
  std::string old;
  for (const auto& r : records) {
    if (r.action == 1) tree.insert(r.name);
    if (r.action == 2) erase(r.name);
    if (r.action == 4) old = r.name;
    if (r.action == 5) {
      std::set<std::string> moved;
      for (const auto& n : tree)
        if (n == old || n.compare(0, old.size() + 1, old + "\\") == 0) moved.insert(r.name + n.substr(old.size()));
      erase(old);
      tree.insert(moved.begin(), moved.end());
    }
  }
  return tree;
}

std::set<std::string> OnDisk(const fs::path& root, const std::string& under) {
  std::set<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(root / under)) {
    std::string rel = fs::relative(e.path(), root).string();
    std::replace(rel.begin(), rel.end(), '/', '\\');
    names.insert(rel);
  }
  names.insert(under);
  return names;
}

// Moves between folders and renames in one folder while writer threads
// change other folders: the kernel's other events may come between a
// rename's two halves; each still travels as one pair in one completion.
TEST_F(DirChange, MovesStayPairsWhileWritersChangeOtherFolders) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  const int kMoves = 400, kRenames = 200, kWriters = 12;
  for (const char* d : {"src", "dst", "ren"}) fs::create_directories(host_ / d);
  for (int i = 0; i < kMoves; ++i) std::ofstream(host_ / "src" / ("m" + std::to_string(i))) << "m";
  for (int i = 0; i < kRenames; ++i) std::ofstream(host_ / "ren" / ("r" + std::to_string(i))) << "r";
  for (int w = 0; w < kWriters; ++w) fs::create_directories(host_ / ("w" + std::to_string(w)));
  Reader reader(win_);
  std::atomic<bool> done{false};
  std::atomic<int> writes{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 rng(seed + w);
      std::vector<int> fds;
      for (int f = 0; f < 8; ++f)
        fds.push_back(::open((host_ / ("w" + std::to_string(w)) / ("f" + std::to_string(f))).c_str(),
                             O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644));
      while (!done.load()) {
        [[maybe_unused]] ssize_t n = ::write(fds[rng() % fds.size()], "x", 1);
        writes.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 200));
      }
      for (int fd : fds) ::close(fd);
    });
  }
  while (writes.load() < kWriters * 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::mt19937 rng(seed);
  for (int i = 0, j = 0; i < kMoves || j < kRenames;) {
    if (i < kMoves && (j >= kRenames || rng() % 3)) {
      std::string n = "m" + std::to_string(i++);
      fs::rename(host_ / "src" / n, host_ / "dst" / n);
    } else {
      std::string n = std::to_string(j++);
      fs::rename(host_ / "ren" / ("r" + n), host_ / "ren" / ("s" + n));
    }
    if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
  }
  done.store(true);
  for (auto& t : writers) t.join();
  Run(reader, "true");
  if (reader.overflows) GTEST_SKIP() << "the system's queue overflowed under this machine's load";
  std::set<std::string> paired;
  for (const auto& c : reader.per_completion) {
    for (size_t k = 0; k + 1 < c.size(); ++k) {
      const std::string& a = c[k].name;
      const std::string& b = c[k + 1].name;
      if (c[k].action == 2 && c[k + 1].action == 1 && a.rfind("src\\", 0) == 0 && b == "dst\\" + a.substr(4))
        paired.insert(b);
      if (c[k].action == 4 && c[k + 1].action == 5 && b == "ren\\s" + a.substr(5)) paired.insert(b);
    }
  }
  int missing = 0;
  for (int i = 0; i < kMoves; ++i) missing += !paired.count("dst\\m" + std::to_string(i));
  for (int j = 0; j < kRenames; ++j) missing += !paired.count("ren\\s" + std::to_string(j));
  EXPECT_EQ(missing, 0) << "moves and renames split into a removal and an addition, of "
                        << kMoves + kRenames << " beside " << writes.load() << " writes";
}

// A folder moved in and filled at once: what is made in it before its watch
// holds is found by the search that follows the watch.
TEST_F(DirChange, AFolderMovedInAndFilledAtOnceLosesNothing) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Reader reader(win_);
  for (int k = 0; k < 10; ++k) {
    std::string name = "in" + std::to_string(k);
    fs::create_directories(outside_ / name);
    fs::rename(outside_ / name, host_ / name);
    for (int j = 0; j < 300; ++j) {
      fs::path f = host_ / name / ("f" + std::to_string(j));
      int fd = ::open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
      if (rng() % 3 == 0) fs::remove(f);
      if (j == 150) fs::create_directories(host_ / name / "sub" / "deep");
    }
  }
  Run(reader, "true");
  ASSERT_EQ(reader.overflows, 0);
  std::set<std::string> told = Apply(reader.records);
  for (int k = 0; k < 10; ++k) {
    std::string name = "in" + std::to_string(k);
    std::set<std::string> disk = OnDisk(host_, name), mine;
    for (const auto& n : told)
      if (n == name || n.rfind(name + "\\", 0) == 0) mine.insert(n);
    EXPECT_EQ(mine, disk) << name;
  }
}

// A folder removed while something still holds it open ends its watch
// only when the holder lets go: a folder made at once under its name is
// watched as itself, and what is put into it is told.
TEST_F(DirChange, AFolderMadeAgainWhileTheRemovedOneIsHeldOpenIsWatched) {
  Reader reader(win_);
  Run(reader, "mkdir D");
  const int held = ::open((host_ / "D").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  Run(reader, "rmdir D && mkdir D");
  const std::vector<R> got = Run(reader, "echo x > D/f && mkdir D/sub && echo y > D/sub/g");
  ::close(held);
  EXPECT_TRUE(Has(got, R{1, "D\\f"})) << "the new folder's file went untold";
  EXPECT_TRUE(Has(got, R{1, "D\\sub\\g"})) << "the new folder's subfolder went untold";
}

// The watch limit (this layer's setting, as a test sets it): a folder left
// unwatched is told once, its changes go unseen, and once a watch is freed
// it is watched again and told so.
TEST_F(DirChange, AFolderLeftUnwatchedIsToldOnceAndWatchedAgainWhenAWatchIsFreed) {
  // At the first read: the root and y find watches, y\inner none.
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\G"));
  fs::create_directories(plat::HostPathOf(u"C:\\G") / "y" / "inner" / "deeper");
  fs::create_directories(host_ / "a" / "inner");
  plat::SetMachineSetting("dirwatch.max_watches", "2");
  {
    Reader first(u"C:\\G");
    ASSERT_TRUE(first.CollectUntil([](const std::vector<R>& rs) { return !rs.empty(); }));
    EXPECT_EQ(first.records, (std::vector<R>{{0x8001, "y\\inner"}}));
    EXPECT_EQ(first.State().unwatched_folders, 1u);
  }
  // Later: the root, a and a\inner hold the three watches; a new folder finds none.
  plat::SetMachineSetting("dirwatch.max_watches", "3");
  Reader reader(win_);
  auto got = Run(reader, "mkdir c && echo 1 > c/f && echo 2 > a/inner/g");
  EXPECT_TRUE(Has(got, R{1, "c"}));
  EXPECT_TRUE(Has(got, R{1, "a\\inner\\g"}));
  EXPECT_FALSE(Has(got, R{1, "c\\f"})) << "a change below an unwatched folder";
  EXPECT_EQ(reader.State().unwatched_folders, 1u);
  // Deleting a watched folder frees its watches: the gap is watched again.
  got = Run(reader, "rm -r a && echo 3 > c/h");
  EXPECT_TRUE(Has(got, R{2, "a"}));
  got = Run(reader, "echo 4 > c/k");
  EXPECT_TRUE(Has(got, R{1, "c\\k"}));
  const std::vector<R>& all = reader.records;
  EXPECT_EQ(std::count(all.begin(), all.end(), R{0x8001, "c"}), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), R{0x8002, "c"}), 1);
  EXPECT_EQ(reader.State().unwatched_folders, 0u);
  // A gap that goes away is forgotten.
  Run(reader, "mkdir d e && rmdir e");
  EXPECT_EQ(reader.State().unwatched_folders, 0u) << "e's gap outlived e";
}

// An overflow drops what was kept, but not the news of a folder left
// unwatched: nothing else would tell it.
TEST_F(DirChange, AnOverflowKeepsTheNewsOfAnUnwatchedFolder) {
  plat::SetMachineSetting("dirwatch.max_pending", "20");
  plat::SetMachineSetting("dirwatch.max_watches", "1");
  Reader reader(win_);
  std::ofstream(host_ / "first") << "1";
  ASSERT_TRUE(reader.TakeOne(5000));  // no read armed from now on
  fs::create_directories(host_ / "c");
  for (int i = 0; i < 15; ++i) std::ofstream(host_ / ("f" + std::to_string(i))) << "x";
  for (int i = 0; i < 400 && !reader.State().overflowed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(reader.State().overflowed);
  ASSERT_TRUE(reader.Rearm());
  ASSERT_TRUE(reader.TakeOne(5000));
  ASSERT_EQ(reader.overflows, 1);
  ASSERT_TRUE(reader.Rearm());
  EXPECT_TRUE(reader.CollectUntil([](const std::vector<R>& rs) { return Has(rs, R{0x8001, "c"}); }))
      << "the gap was dropped with the overflow";
}

// The system's own queue overflowing while the reader is held back: one
// empty completion, then the changes that follow.
TEST_F(DirChange, TheSystemsQueueOverflowingIsOneEmptyCompletion) {
  long long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "the system's queue holds " << limit << " events";
  Reader reader(win_);
  ASSERT_TRUE(plat::PauseDirChangeReaderForTesting(reader.dir_, true));
  for (long long i = 0; i < limit / 2 + 100; ++i) {  // a creation and a close each
    int fd = ::open((host_ / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(plat::PauseDirChangeReaderForTesting(reader.dir_, false));
  // Until the queue is read again the system drops what comes: "after" is
  // made once the overflow is through.
  ASSERT_TRUE(reader.CollectUntil([&](const std::vector<R>&) { return reader.overflows > 0; }));
  std::ofstream(host_ / "after") << "x";
  ASSERT_TRUE(reader.CollectUntil([](const std::vector<R>& rs) { return Has(rs, R{1, "after"}); }))
      << reader.completions << " completions, " << reader.overflows << " overflows, " << reader.records.size()
      << " records, error " << reader.last_error;
  EXPECT_EQ(reader.overflows, 1);
}

TEST_F(DirChange, AFailedReadEndsTheReads) {
  Reader reader(win_);
  ASSERT_TRUE(plat::FailDirChangeReaderForTesting(reader.dir_, 1117));
  EXPECT_FALSE(reader.TakeOne(5000));
  EXPECT_FALSE(reader.last_ok);
  EXPECT_EQ(reader.last_error, 1117u);
  EXPECT_FALSE(reader.Rearm());
  EXPECT_EQ(reader.last_error, 1117u);
}

}  // namespace
