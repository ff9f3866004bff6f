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
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
  // mv in: the folder alone; its children are watched from now on.
  EXPECT_EQ(Run(reader, "mv " + Quote(outside_ / "in") + " in"), (std::vector<R>{{1, "in"}}));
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
  cf::SyncRegistration reg;
  reg.provider_name = u"TestProvider";
  reg.provider_version = u"1.0";
  cf::SyncPolicies pol;
  pol.hydration_primary = cf::kHydrationPolicyFull;
  ASSERT_EQ(cf::RegisterSyncRoot(win_, reg, pol, 0), cf::kOk);
  std::ofstream(host_ / "ph.bin") << std::string(20000, 'd');
  plat::File f = plat::File::Open(u"C:\\W\\ph.bin", 0, plat::fshare::kAll, plat::fdisp::kOpenExisting);
  ASSERT_TRUE(f);
  int64_t usn = 0;
  ASSERT_EQ(cf::ConvertToPlaceholder(f, "id", 2, cf::kConvertFlagMarkInSync, &usn), cf::kOk);
  Reader reader(win_);
  ASSERT_EQ(cf::DehydratePlaceholder(f, 0, -1, 0), cf::kOk);
  std::ofstream(host_ / "mark1") << "x";
  ASSERT_TRUE(reader.CollectUntil([](const std::vector<R>& rs) { return Has(rs, R{1, "mark1"}); }));
  EXPECT_FALSE(Has(reader.records, R{3, "ph.bin"}));
  // Another program's write afterwards is reported.
  plat::File w = plat::File::Open(u"C:\\W\\ph.bin", plat::faccess::kGenericWrite, plat::fshare::kAll,
                                  plat::fdisp::kOpenExisting);
  uint32_t written = 0;
  ASSERT_TRUE(w && w.WriteAt(0, "user", 4, &written));
  ASSERT_TRUE(reader.CollectUntil([](const std::vector<R>& rs) { return Has(rs, R{3, "ph.bin"}); }));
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

}  // namespace
