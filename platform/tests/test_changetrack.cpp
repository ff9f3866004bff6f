// The storage change tracker on real folders: each change type from real
// file operations, the baseline kept until accepted, baselines that cannot
// be trusted (truncated, hand-edited, another folder's, missing, left
// incomplete by a spent budget), too many changes, and folders that cannot
// be opened.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "plat/changetrack.h"
#include "plat/path.h"
#include "plat/settings.h"
#include "plat/utf.h"
#include "testing/machine_fixture.h"

namespace fs = std::filesystem;
namespace ct = plat::changetrack;

namespace {

// Runs a tracker against a small real tree and compares what it reports with expected text lines.
// The fixture builds the tree and opens trackers for one folder and account, and those trackers
// share state only through the baseline on disk. A test takes a baseline with Reset or Enable,
// alters the tree, the baseline or a machine setting, then calls ReadBatch. AcceptChanges makes
// the state last read the new baseline, so it has to follow a successful read.
constexpr char16_t kFolder[] = u"C:\\Users\\kim\\Sync";

class ChangeTrack : public ::testing::Test {
 public:
  // Also called by hand for each case of the first test, after the tree is wiped, so it must be
  // able to rebuild everything from nothing.
  void SetUp() override {
    host = plat::HostPathOf(kFolder);
    fs::create_directories(host);
    Write("a.txt", "alpha");
    Write("docs/b.txt", "beta");
    Write("docs/deep/c.txt", "gamma");
    fs::create_directories(host / "empty");
  }
  // The stream is a temporary that closes at the end of its statement, so the bytes are in the
  // file before the caller goes on. An existing file is truncated in place and stays the same
  // file, unlike a save that renames another file over it.
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((host / rel).parent_path());
    std::ofstream(host / rel, std::ios::binary | std::ios::trunc) << text;
  }
  std::unique_ptr<ct::Tracker> Open() { return ct::Tracker::Open(kFolder, u"kim"); }
  // Gives the path in the form the tracker reports: "docs/b.txt" becomes
  // C:\Users\kim\Sync\docs\b.txt.
  static std::u16string P(const std::string& rel) {
    std::u16string r = plat::Utf8To16(rel);
    for (auto& c : r)
      if (c == u'/') c = u'\\';
    return std::u16string(kFolder) + u"\\" + r;
  }
  // "type path [<- previous]" lines of one read.
  static std::vector<std::string> Lines(const std::vector<ct::Change>& changes) {
    std::vector<std::string> out;
    for (const ct::Change& c : changes) {
      std::string line = std::to_string(c.type) + " " + plat::Utf16To8(c.path);
      if (!c.previousPath.empty()) line += " <- " + plat::Utf16To8(c.previousPath);
      out.push_back(line);
    }
    return out;
  }
  // Must build exactly the text that Lines builds, since the tests compare the two as strings.
  static std::string L(int type, const std::string& rel, const std::string& prev = {}) {
    std::string line = std::to_string(type) + " " + plat::Utf16To8(P(rel));
    if (!prev.empty()) line += " <- " + plat::Utf16To8(P(prev));
    return line;
  }
  // Sets a path's modification time to a fixed second, so that a change is
  // seen however coarse the file system's clock.
  void Touch(const std::string& rel, time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // A failed ASSERT leaves only this helper; the calling test runs on. The no-follow flag sets
    // the time of a link itself, not of its target.
    ASSERT_EQ(::utimensat(AT_FDCWD, (host / rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  fs::path host;
};

TEST_F(ChangeTrack, EachFileOperationGivesItsChangeType) {
  struct Case {
    const char* name;
    std::function<void(ChangeTrack&)> act;
    std::function<std::vector<std::string>()> expect;
  };
  // Creating or deleting a file directly in the tracked folder changes that folder's own time too,
  // yet no line is expected for the folder itself.
  const std::vector<Case> cases = {
      {"created", [](ChangeTrack& t) { t.Write("new.txt", "n"); }, [] { return std::vector{L(0, "new.txt")}; }},
      {"deleted", [](ChangeTrack& t) { fs::remove(t.host / "a.txt"); }, [] { return std::vector{L(1, "a.txt")}; }},
      {"renamed in its folder",
       [](ChangeTrack& t) {
         // The rename also changes the time of "docs". Touch moves it from the baseline's 500 to
         // 1000, so the extra type 3 line for the folder is certain.
         fs::rename(t.host / "docs/b.txt", t.host / "docs/b2.txt");
         t.Touch("docs", 1000);
       },
       [] { return std::vector{L(3, "docs"), L(2, "docs/b2.txt", "docs/b.txt")}; }},
      {"truncated",
       [](ChangeTrack& t) {
         fs::resize_file(t.host / "a.txt", 1);
         t.Touch("a.txt", 1000);
       },
       [] { return std::vector{L(3, "a.txt")}; }},
      {"touched", [](ChangeTrack& t) { t.Touch("a.txt", 1000); }, [] { return std::vector{L(3, "a.txt")}; }},
      {"replaced by rename (an editor's save)",
       [](ChangeTrack& t) {
         // The temporary file comes and goes between two reads, so it gives no line. Only the file
         // now standing at a.txt counts, as a single type 6.
         t.Write("a.txt.swp", "alpha 2");
         fs::rename(t.host / "a.txt.swp", t.host / "a.txt");
       },
       [] { return std::vector{L(6, "a.txt")}; }},
      {"folder removed with what it held",
       [](ChangeTrack& t) {
         // One line for the top folder stands for b.txt, deep and deep/c.txt as well.
         fs::remove_all(t.host / "docs");
       },
       [] { return std::vector<std::string>{L(1, "docs")}; }},
      {"folder moved with what it held",
       [](ChangeTrack& t) {
         fs::rename(t.host / "docs", t.host / "empty/docs");
         t.Touch("empty", 1000);
       },
       [] { return std::vector{L(3, "empty"), L(2, "empty/docs", "docs")}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(host);
    SetUp();
    auto tracker = Open();
    ASSERT_TRUE(tracker);
    ASSERT_EQ(tracker->Reset(), 0u);
    // Folder times the set-up left behind are not part of the case.
    Touch("docs", 500);
    Touch("empty", 500);
    // Takes the times of 500 into the baseline; otherwise both folders would show up as type 3 in
    // every case.
    ASSERT_EQ(tracker->Reset(), 0u);
    c.act(*this);
    std::vector<ct::Change> changes;
    ASSERT_EQ(tracker->ReadBatch(&changes), 0u);
    std::vector<std::string> got = Lines(changes);
    std::vector<std::string> want = c.expect();
    // The order of changes within a batch is not part of what is checked.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(ChangeTrack, ChangesStayUntilAcceptedAndEnableKeepsTheBaseline) {
  auto tracker = Open();
  ASSERT_TRUE(tracker);
  ASSERT_EQ(tracker->Enable(), 0u);
  Write("new.txt", "n");
  ASSERT_EQ(tracker->Enable(), 0u);  // an existing baseline is kept: the new file still counts
  std::vector<ct::Change> changes;
  ASSERT_EQ(tracker->ReadBatch(&changes), 0u);
  EXPECT_EQ(Lines(changes), std::vector<std::string>{L(0, "new.txt")});
  // Read again without accepting: the same change.
  auto again = Open();
  ASSERT_EQ(again->ReadBatch(&changes), 0u);
  // The vector still held the first read's line, so finding exactly one also shows that ReadBatch
  // replaces the contents instead of adding to them.
  EXPECT_EQ(Lines(changes), std::vector<std::string>{L(0, "new.txt")});
  ASSERT_EQ(again->AcceptChanges(), 0u);
  EXPECT_EQ(again->AcceptChanges(), 1168u);  // nothing walked since
  // A new tracker is used, so the accepted state must have come from the disk and not from the
  // memory of the one that accepted it.
  ASSERT_EQ(Open()->ReadBatch(&changes), 0u);
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(changes.empty()) << Lines(changes).front();
  // The baseline lives in the machine root, not in the folder, with the
  // owner's rights only.
  const fs::path baseline = tracker->BaselinePath();
  EXPECT_TRUE(fs::exists(baseline));
  EXPECT_EQ(baseline.string().find(host.string()), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(baseline.c_str(), &st), 0);
  // The mask covers the group's and others' bits: 0600 passes, 0644 would leave 044.
  EXPECT_EQ(st.st_mode & 077, 0u);
  // Another account's tracker of the same folder has a baseline of its own.
  EXPECT_NE(ct::Tracker::Open(kFolder, u"lee")->BaselinePath(), baseline);
}

TEST_F(ChangeTrack, BaselinesThatCannotBeTrustedLoseTheTracking) {
  // Writes a good baseline, lets the case spoil it, and expects the read to succeed with the loss
  // as its single change, not as an error code.
  auto lost = [&](const char* name, const std::function<void(const fs::path&)>& spoil) {
    SCOPED_TRACE(name);
    auto tracker = Open();
    ASSERT_EQ(tracker->Reset(), 0u);
    spoil(tracker->BaselinePath());
    std::vector<ct::Change> changes;
    ASSERT_EQ(tracker->ReadBatch(&changes), 0u);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].type, ct::kChangeTrackingLost);
    EXPECT_EQ(tracker->AcceptChanges(), 1168u);  // nothing to accept after a loss
    // The limit set by the "oversized" case must be gone before the reset and the read below,
    // which need a baseline that is accepted.
    plat::SetMachineSetting("changetrack.max_baseline_bytes", "");
    // A reset trusts the tree again.
    ASSERT_EQ(tracker->Reset(), 0u);
    ASSERT_EQ(tracker->ReadBatch(&changes), 0u);
    EXPECT_TRUE(changes.empty());
  };
  lost("missing", [](const fs::path& b) { fs::remove(b); });
  lost("truncated", [](const fs::path& b) { fs::resize_file(b, fs::file_size(b) / 2); });
  lost("empty", [](const fs::path& b) { fs::resize_file(b, 0); });
  // Overwrites the third byte from the end and keeps the length, so a check of the size alone
  // would not notice.
  lost("hand-edited", [](const fs::path& b) {
    std::fstream f(b, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(b) - 3));
    f.put('\x7f');
  });
  // This baseline is whole and belongs to the same account; only the folder it was made for
  // differs.
  lost("another folder's", [&](const fs::path& b) {
    fs::create_directories(plat::HostPathOf(u"C:\\Other"));
    auto other = ct::Tracker::Open(u"C:\\Other", u"kim");
    ASSERT_EQ(other->Reset(), 0u);
    fs::copy_file(other->BaselinePath(), b, fs::copy_options::overwrite_existing);
  });
  lost("oversized", [](const fs::path&) { plat::SetMachineSetting("changetrack.max_baseline_bytes", "40"); });
}

TEST_F(ChangeTrack, ASpentBudgetLeavesTheBaselineIncomplete) {
  auto tracker = Open();
  ASSERT_EQ(tracker->Reset(), 0u);
  plat::SetMachineSetting("changetrack.budget_ms", "0");
  std::vector<ct::Change> changes;
  EXPECT_EQ(tracker->ReadBatch(&changes), plat::err::kTimeout);
  // A reset that runs out of time must not leave a baseline that later reads believe: with the
  // budget back, the next read reports a loss.
  EXPECT_EQ(tracker->Reset(), plat::err::kTimeout);
  plat::SetMachineSetting("changetrack.budget_ms", "");
  ASSERT_EQ(tracker->ReadBatch(&changes), 0u);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].type, ct::kChangeTrackingLost);
  // With no baseline at all, a spent Enable leaves one marked incomplete.
  fs::remove(tracker->BaselinePath());
  plat::SetMachineSetting("changetrack.budget_ms", "0");
  EXPECT_EQ(tracker->Enable(), plat::err::kTimeout);
  plat::SetMachineSetting("changetrack.budget_ms", "");
  // Had this call walked the tree again, the read below would find no changes instead of a loss.
  EXPECT_EQ(tracker->Enable(), 0u);  // kept as it is
  ASSERT_EQ(tracker->ReadBatch(&changes), 0u);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].type, ct::kChangeTrackingLost);
}

TEST_F(ChangeTrack, TooManyChangesAreOneLoss) {
  auto tracker = Open();
  ASSERT_EQ(tracker->Reset(), 0u);
  // The loop includes its upper bound, so it makes one file more than the limit. Each stream
  // closes at once, so no descriptors pile up.
  for (size_t i = 0; i <= ct::kMaxChanges; ++i) std::ofstream(host / ("f" + std::to_string(i)));
  std::vector<ct::Change> changes;
  ASSERT_EQ(tracker->ReadBatch(&changes), 0u);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].type, ct::kChangeTrackingLost);
}

TEST_F(ChangeTrack, FoldersThatCannotBeOpened) {
  EXPECT_FALSE(ct::Tracker::Open(u"C:\\Users\\kim\\Missing", u"kim"));
  EXPECT_TRUE(plat::LastError() == 2 || plat::LastError() == 3) << plat::LastError();
  EXPECT_FALSE(ct::Tracker::Open(u"", u"kim"));
  EXPECT_FALSE(ct::Tracker::Open(P("a.txt"), u"kim"));
  EXPECT_EQ(plat::LastError(), 267u);
  // The folder removed after the tracker was opened.
  auto tracker = Open();
  ASSERT_TRUE(tracker);
  ASSERT_EQ(tracker->Reset(), 0u);
  fs::remove_all(host);
  std::vector<ct::Change> changes;
  // The baseline lies outside the folder and outlives it, but a vanished folder must give an
  // error, not a list of deletions.
  EXPECT_NE(tracker->ReadBatch(&changes), 0u);
  EXPECT_NE(tracker->Reset(), 0u);
}

TEST_F(ChangeTrack, AnUnreadableFolderIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "an unreadable folder needs a normal user (root reads every folder)";
  ::chmod(host.c_str(), 0);
  // EXPECT and not ASSERT, so that a failure still reaches the chmod that gives the folder its
  // rights back.
  EXPECT_FALSE(Open());
  EXPECT_EQ(plat::LastError(), 5u);
  ::chmod(host.c_str(), 0700);
}

}  // namespace
