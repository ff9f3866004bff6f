// The local delete confirmation, with a host that plays the sync program:
// it answers revert (state 1) or confirm (state 2), has no window, or holds
// the question until the test answers or stops. The quiet second runs on
// the test tick clock; the worker's passes are real.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "LocalDeleteManager.h"
#include "RegistryAccess.h"
#include "UserValues.h"
#include "log_test_support.h"
#include "plat/registry.h"
#include "plat/time.h"
#include "plat/time_testing.h"
#include "plat/utf.h"
#include "testing/machine_fixture.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Checks how deletions reported to the manager turn into questions and jobs, with no real window
// or server behind it. A test adds paths with a host as their sync manager and moves the tick
// clock past the quiet second; the manager's worker thread then calls back into the host, which
// records what it was asked and the jobs it was given. Host state is shared between the worker and
// the test thread, so it sits behind one mutex, and the Wait methods sleep on its condition
// variable. Since a job comes after the answer, a test waits for jobs first and then reads the
// questions.
class Host : public ILocalDeleteSyncMgr {
 public:
  enum Mode { kRevert, kConfirm, kNoWindow, kHold };
  struct Question {
    std::u16string text;
    // 16 is a plain delete question, 17 one asked with the logout flag, 21 the OneDrive setup
    // notice.
    int kind;  // 16, 17 or 21
  };

  explicit Host(CLocalDeleteManager& manager, Mode mode = kConfirm) : manager_(manager), mode_(mode) {}

  int PushJob(const JOB& job) override {
    std::lock_guard<std::mutex> l(mu_);
    jobs_.push_back(job);
    cv_.notify_all();
    return 1;
  }
  int AskDeleteConfirmation(const std::u16string& text, int logout) override {
    std::unique_lock<std::mutex> l(mu_);
    // Counted before the window check, so an attempt that could not be put raises attempts_ and
    // leaves questions_ alone. Tests use that difference to tell asking again from having asked.
    ++attempts_;
    cv_.notify_all();
    if (mode_ == kNoWindow) return kAnswerNotPut;
    questions_.push_back({text, logout ? 17 : 16});
    cv_.notify_all();
    if (mode_ == kHold) {
      // The wait gives up the mutex, so the test can still call Answer or Stop while the worker
      // stands here. The 30 s limit keeps a failed test from hanging; on a timeout answer_ is
      // still 0 and the result is confirm.
      cv_.wait_for(l, 30s, [&] { return answer_ != 0 || stopped_; });
      if (stopped_) return kAnswerDefault;
      return answer_ == 1 ? kAnswerRevert : kAnswerConfirm;
    }
    return mode_ == kRevert ? kAnswerRevert : kAnswerConfirm;
  }
  int AskOneDriveSetupDeleteConfirmation(const std::u16string& text) override {
    {
      // The lock ends with this block, before the call back into the manager, so the manager does
      // not run with the host's mutex held.
      std::unique_lock<std::mutex> l(mu_);
      questions_.push_back({text, 21});
      cv_.notify_all();
      if (mode_ == kHold) cv_.wait_for(l, 30s, [&] { return answer_ != 0 || stopped_; });
    }
    // Acknowledging the notice is what leaves the setup mode; the answer given by the test has no
    // part in the result here.
    return manager_.SetOneDriveSetupMode(0);
  }
  void ResetUpdateBaseTime() override {
    std::lock_guard<std::mutex> l(mu_);
    ++resets_;
  }
  void DelSyncLogByPath(const std::u16string& path) override {
    std::lock_guard<std::mutex> l(mu_);
    deleted_rows_.push_back(path);
  }
  bool IsMonitoring() override {
    std::lock_guard<std::mutex> l(mu_);
    return monitoring_;
  }

  void SetMode(Mode m) {
    std::lock_guard<std::mutex> l(mu_);
    mode_ = m;
  }
  void SetMonitoring(bool on) {
    std::lock_guard<std::mutex> l(mu_);
    monitoring_ = on;
  }
  // The sync program's answer to a held question: 1 revert, 2 confirm.
  void Answer(int state) {
    std::lock_guard<std::mutex> l(mu_);
    // Stays set once given, so a later held question finds it and returns at once.
    answer_ = state;
    cv_.notify_all();
  }
  void Stop() {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // True as soon as at least n jobs have come in since the host was made, false when the limit
  // runs out. With kMoreThanAPass as the limit, a false result is how tests show that nothing more
  // happened.
  bool WaitJobs(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return jobs_.size() >= n; });
  }
  bool WaitQuestions(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return questions_.size() >= n; });
  }
  bool WaitAttempts(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return attempts_ >= n; });
  }
  std::vector<JOB> Jobs() {
    // Hands out a copy taken under the lock, since the worker may push another job while the test
    // goes through the list.
    std::lock_guard<std::mutex> l(mu_);
    return jobs_;
  }
  std::vector<Question> Questions() {
    std::lock_guard<std::mutex> l(mu_);
    return questions_;
  }
  int Attempts() {
    std::lock_guard<std::mutex> l(mu_);
    return attempts_;
  }
  int Resets() {
    std::lock_guard<std::mutex> l(mu_);
    return resets_;
  }
  std::vector<std::u16string> DeletedRows() {
    std::lock_guard<std::mutex> l(mu_);
    return deleted_rows_;
  }

 private:
  CLocalDeleteManager& manager_;
  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_;
  bool monitoring_ = true;
  int answer_ = 0;
  bool stopped_ = false;
  int attempts_ = 0;
  int resets_ = 0;
  std::vector<JOB> jobs_;
  std::vector<Question> questions_;
  std::vector<std::u16string> deleted_rows_;
};

// A worker pass is 500 ms: longer than this, and nothing happened, it did not.
constexpr auto kMoreThanAPass = 800ms;

// Polls a condition that another thread brings about, for at most 10 s.
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the final sleep, so a change made during it still counts.
  return condition();
}

std::string LogText() { return logtest::AllLogText(logtest::LogFolderOf(u"")); }

// Keeps the order in which the jobs were pushed, so comparing the result checks the order as well
// as the paths.
std::vector<std::u16string> PathsOf(const std::vector<JOB>& jobs) {
  std::vector<std::u16string> out;
  for (const auto& j : jobs) out.push_back(j.path);
  return out;
}

void ExpectKinds(const std::vector<JOB>& jobs, int32_t kind) {
  // An empty list passes without a check, so callers first wait for the number of jobs they
  // expect.
  for (const auto& j : jobs) {
    EXPECT_EQ(j.kind, kind) << plat::Utf16To8(j.path);
    EXPECT_EQ(j.server, 0);
    EXPECT_EQ(j.value3, -1);
  }
}

void SetUiLanguage(const char16_t* locale) {
  plat::reg::RegKey key;
  // A failed ASSERT leaves this helper but not the calling test, which goes on with the failure
  // recorded.
  ASSERT_EQ(0u, key.Create(plat::reg::kCurrentUser, u"Control Panel\\Desktop"));
  ASSERT_EQ(0u, plat::reg::SetMultiString(key, u"PreferredUILanguages", {locale}));
}

void SetUserValue(const char16_t* name, uint32_t value) {
  ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), name, value, 1, false,
                                 plat::reg::kAllAccess));
}

// The install folder with the product's string table, English unless a test
// says otherwise; the account "user1".
class LocalDelete : public logtest::LogTest {
 protected:
  void SetUp() override {
    logtest::LogTest::SetUp();
    // The tests compare whole question texts, so they need the real string table in place before a
    // manager asks anything.
    fs::copy_file(plat::testing::DistDir() / "strings_localized.json",
                  plat::HostPathOf(logtest::kInstall + u"\\strings_localized.json"),
                  fs::copy_options::overwrite_existing);
    SetUiLanguage(u"en-US");
    ASSERT_TRUE(WriteRegistryString(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"recent_id0", u"user1", 1,
                                    plat::reg::kAllAccess));
  }
  // The OneDrive-setup notice of three top-level items in a UI language.
  void ExpectOneDriveText(const char16_t* locale, const std::u16string& want) {
    SetUiLanguage(locale);
    CLocalDeleteManager manager;
    // The mode has to be on before the paths are added; with it off, a deletion gets the ordinary
    // question, as the end of OneDriveSetupModeAndCounter shows.
    manager.SetOneDriveSetupMode(1);
    Host host(manager, Host::kConfirm);
    // Four paths but three items: a.txt lies inside Documents and is folded into it. Documents
    // sorts first and is named, which leaves Music and Pictures as the 2 others. Each path still
    // gets its own job, hence the wait for 4.
    for (const char16_t* p : {u"\\. Personal_Root\\Pictures", u"\\. Personal_Root\\Documents\\a.txt",
                              u"\\. Personal_Root\\Documents", u"\\. Personal_Root\\Music"})
      manager.AddPaths(p, &host, 1, 0);
    clock_.AdvanceMs(1000);
    ASSERT_TRUE(host.WaitJobs(4));
    ASSERT_EQ(host.Questions().size(), 1u);
    EXPECT_EQ(host.Questions()[0].text, want);
  }

  // A fixture member, so it exists before a test body makes its manager and is still there when
  // that manager is destroyed.
  plat::ManualClock clock_;
};

TEST_F(LocalDelete, FolderOfFiveHundredFilesIsOneItem) {
  CLocalDeleteManager manager;
  Host host(manager, Host::kConfirm);
  const std::u16string folder = u"\\. Personal_Root\\Big";
  // The files go in from f499 down to f0 and the folder last, so the folder standing first among
  // the jobs comes from sorting and not from arrival.
  for (int i = 499; i >= 0; --i)
    manager.AddPaths(folder + u"\\f" + plat::Utf8To16(std::to_string(i)) + u".txt", &host, 1, 0);
  manager.AddPaths(folder, &host, 1, 0);
  // The pending lookup ignores case.
  EXPECT_TRUE(manager.IsPathPending(u"\\. personal_root\\BIG\\F7.TXT"));
  clock_.AdvanceMs(1000);
  // 500 files and the folder itself: folding them into one item shortens the question, not the
  // list of jobs.
  ASSERT_TRUE(host.WaitJobs(501));
  auto questions = host.Questions();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].kind, 16);
  EXPECT_EQ(questions[0].text, u"\"Big\" was deleted from the sync folder. Choose OK to restore it from the drive, or Cancel to delete it from the drive as well.");
  auto jobs = host.Jobs();
  EXPECT_EQ(jobs.front().path, folder);
  ExpectKinds(jobs, kChangeDeleted);
  EXPECT_FALSE(manager.IsPathPending(folder));
  EXPECT_TRUE(LogText().find("[Info][General]del alert, click ok button") != std::string::npos);
}

TEST_F(LocalDelete, BurstUnderASecondIsOneQuestion) {
  CLocalDeleteManager manager;
  Host host(manager, Host::kConfirm);
  manager.AddPaths(u"\\P\\c.txt", &host, 1, 0);
  // Each new path starts the quiet second again: 900 + 900 + 999 ms pass in all, yet no gap
  // reaches 1000, so nothing is asked until the last millisecond is added.
  clock_.AdvanceMs(900);
  manager.AddPaths(u"\\P\\a.txt", &host, 1, 0);
  clock_.AdvanceMs(900);
  manager.AddPaths(u"\\P\\b.txt", &host, 1, 0);
  clock_.AdvanceMs(999);
  // A real wait, long enough for the worker to make a pass and ask if it took 999 ms for enough.
  EXPECT_FALSE(host.WaitQuestions(1, kMoreThanAPass));
  clock_.AdvanceMs(1);
  ASSERT_TRUE(host.WaitJobs(3));
  auto questions = host.Questions();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].text,
            u"\"a.txt\" and 2 other items were deleted from the sync folder. Choose OK to restore them from the drive, or Cancel to delete them from the drive as well.");
  // Added as c, a, b and sent sorted; the same order makes a.txt the name in the question.
  EXPECT_EQ(PathsOf(host.Jobs()), (std::vector<std::u16string>{u"\\P\\a.txt", u"\\P\\b.txt", u"\\P\\c.txt"}));
}

// The table fixes two separate rules. Without the logout flag the warning setting alone decides:
// 12 counted paths are asked about when it is shown and not when it is hidden. With the flag the
// count alone decides: 10 paths ask even with the warning hidden, 9 do not even with it shown.
TEST_F(LocalDelete, ThresholdsWarningAndLogoutFlag) {
  struct Case {
    const char* name;
    int paths;
    int uncounted, logout;
    uint32_t hide_warning;
    uint32_t logout_delete_count;  // 0: the default 10
    int asked_kind;                // 0 when not asked
  } cases[] = {
      {"watcher deletes ask", 3, 1, 0, 0, 0, 16},
      {"hidden warning, watcher deletes", 3, 1, 0, 1, 0, 0},
      {"logout deletes at the count ask", 10, 0, 1, 1, 0, 17},
      {"logout deletes under the count", 9, 0, 1, 1, 0, 0},
      {"under the count with the warning", 9, 0, 1, 0, 0, 0},
      {"a count of 3", 3, 0, 1, 1, 3, 17},
      {"counted without the logout flag, hidden", 12, 0, 0, 1, 0, 0},
      {"counted without the logout flag", 12, 0, 0, 0, 0, 16},
  };
  for (const auto& c : cases) {
    // The registry outlasts one turn of the loop, so both settings are written for each case;
    // otherwise the count of 3 would carry over into the two cases after it.
    SetNotShowDeleteWarning(c.hide_warning);
    if (c.logout_delete_count)
      SetUserValue(u"LogoutDeleteCount", c.logout_delete_count);
    else
      WriteRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"LogoutDeleteCount", 0, 1, true,
                         plat::reg::kAllAccess);
    CLocalDeleteManager manager;
    // The host would answer revert, so a job of kind kChangeDeleted can come only from the default
    // taken without asking.
    Host host(manager, Host::kRevert);
    for (int i = 0; i < c.paths; ++i)
      manager.AddPaths(u"\\P\\d" + plat::Utf8To16(std::to_string(i)), &host, c.uncounted, c.logout);
    clock_.AdvanceMs(1000);
    ASSERT_TRUE(host.WaitJobs(c.paths)) << c.name;
    auto questions = host.Questions();
    if (c.asked_kind) {
      ASSERT_EQ(questions.size(), 1u) << c.name;
      EXPECT_EQ(questions[0].kind, c.asked_kind) << c.name;
      if (c.logout) {
        EXPECT_EQ(questions[0].text, u"Items were deleted from the sync folder while you were signed out. Choose OK to "
                                     u"restore them from the drive, or Cancel to delete them from the drive as well.")
            << c.name;
      }
      ExpectKinds(host.Jobs(), kChangeRevert);
    } else {
      EXPECT_TRUE(questions.empty()) << c.name;
      ExpectKinds(host.Jobs(), kChangeDeleted);
    }
  }
  // The log gathers the lines of all the cases, so it is searched once for both outcomes after the
  // loop.
  EXPECT_TRUE(LogText().find("del alert, default") != std::string::npos);
  EXPECT_TRUE(LogText().find("del alert, click revert button") != std::string::npos);
}

TEST_F(LocalDelete, RevertGoesParentsFirst) {
  CLocalDeleteManager manager;
  Host host(manager, Host::kRevert);
  // x.txt goes in before its folder b. The sorted order sends a folder ahead of what was in it, so
  // the folder is back before its contents are restored.
  for (const char16_t* p : {u"\\P\\b\\x.txt", u"\\P\\a", u"\\P\\b", u"\\P\\a\\y.txt"}) manager.AddPaths(p, &host, 1, 0);
  clock_.AdvanceMs(1000);
  ASSERT_TRUE(host.WaitJobs(4));
  EXPECT_EQ(PathsOf(host.Jobs()),
            (std::vector<std::u16string>{u"\\P\\a", u"\\P\\a\\y.txt", u"\\P\\b", u"\\P\\b\\x.txt"}));
  ExpectKinds(host.Jobs(), kChangeRevert);
  // Four jobs but two items: y.txt belongs to a and x.txt to b, so the text names a and counts 1
  // other.
  EXPECT_EQ(host.Questions().at(0).text,
            u"\"a\" and 1 other items were deleted from the sync folder. Choose OK to restore them from the drive, or Cancel to delete them from the drive as well.");
}

TEST_F(LocalDelete, NoWindowKeepsTheQuestionUntilOneAppears) {
  CLocalDeleteManager manager;
  Host host(manager, Host::kNoWindow);
  manager.AddPaths(u"\\P\\one.txt", &host, 1, 0);
  clock_.AdvanceMs(1000);
  ASSERT_TRUE(host.WaitAttempts(2));  // asked again at the next pass
  EXPECT_TRUE(host.Jobs().empty());
  // Between two attempts the path is pending again.
  EXPECT_TRUE(Eventually([&] { return manager.IsPathPending(u"\\P\\one.txt"); }));
  // A deletion meanwhile joins the same question.
  manager.AddPaths(u"\\P\\two.txt", &host, 1, 0);
  // The new path started the quiet second again, so the clock has to move once more before both
  // can be asked about.
  clock_.AdvanceMs(1000);
  host.SetMode(Host::kConfirm);
  ASSERT_TRUE(host.WaitJobs(2));
  // Attempts without a window were not recorded as questions, so the single one here is the one
  // that covered both paths.
  ASSERT_EQ(host.Questions().size(), 1u);
  EXPECT_EQ(PathsOf(host.Jobs()), (std::vector<std::u16string>{u"\\P\\one.txt", u"\\P\\two.txt"}));
  ExpectKinds(host.Jobs(), kChangeDeleted);
  // A stop discards a question that could not be put: nothing reaches the server.
  host.SetMode(Host::kNoWindow);
  // The counter runs on from the earlier attempts, so the wait below is for one more than it shows
  // now.
  int before = host.Attempts();
  manager.AddPaths(u"\\P\\three.txt", &host, 1, 0);
  clock_.AdvanceMs(1000);
  ASSERT_TRUE(host.WaitAttempts(before + 1));
  manager.ClearAll();
  EXPECT_FALSE(manager.IsPathPending(u"\\P\\three.txt"));
  // A window is available again: had three.txt outlived the stop, it would be asked about and come
  // in as the third job.
  host.SetMode(Host::kConfirm);
  EXPECT_FALSE(host.WaitJobs(3, kMoreThanAPass));
}

TEST_F(LocalDelete, AQuestionThatCannotBePutIsLoggedOnceAMinute) {
  CLocalDeleteManager manager;
  Host host(manager, Host::kNoWindow);
  manager.AddPaths(u"\\P\\one.txt", &host, 1, 0);
  clock_.AdvanceMs(1000);
  ASSERT_TRUE(host.WaitAttempts(4));  // asked at every pass
  auto lines = [] {
    std::string log = LogText();
    size_t n = 0;
    // Starts each search one character after the last hit, so every occurrence is counted.
    for (size_t at = log.find("del alert, not shown"); at != std::string::npos; at = log.find("del alert, not shown", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(lines(), 1u);
  // The minute is measured on the test clock, so no real minute has to pass.
  clock_.AdvanceMs(60000);
  int before = host.Attempts();
  // Two more attempts, because the host counts one before the manager has its answer. When the
  // second is counted, the first has been dealt with and its log line written.
  ASSERT_TRUE(host.WaitAttempts(before + 2));
  EXPECT_EQ(lines(), 2u);
  // Drops the question that would otherwise be put again at each pass; the host, declared after
  // the manager, is destroyed before it.
  manager.ClearAll();
}

// Two roots' deletions at once: each root's question holds its own paths
// and its jobs go to its own sync manager; a root that does not monitor yet
// holds back only its own.
TEST_F(LocalDelete, EachRootsDeletionsStayWithItsRoot) {
  CLocalDeleteManager manager;
  Host a(manager, Host::kConfirm), b(manager, Host::kConfirm);
  a.SetMonitoring(false);
  manager.AddPaths(u"\\A\\one.txt", &a, 1, 0);
  manager.AddPaths(u"\\B\\two.txt", &b, 1, 0);
  // Comes after the path of b, so the grouping has to go by sync manager and not by runs of
  // neighbouring paths.
  manager.AddPaths(u"\\A\\three.txt", &a, 1, 0);
  clock_.AdvanceMs(1000);
  ASSERT_TRUE(b.WaitJobs(1));
  EXPECT_EQ(PathsOf(b.Jobs()), (std::vector<std::u16string>{u"\\B\\two.txt"}));
  EXPECT_TRUE(a.Jobs().empty());
  a.SetMonitoring(true);
  // The clock is not moved again: the quiet second is long over and monitoring was all that was
  // missing.
  ASSERT_TRUE(a.WaitJobs(2));
  EXPECT_EQ(PathsOf(a.Jobs()), (std::vector<std::u16string>{u"\\A\\one.txt", u"\\A\\three.txt"}));
  // Shows that none of a's paths went to b once a was released.
  EXPECT_FALSE(b.WaitJobs(2, kMoreThanAPass));
  ASSERT_EQ(a.Questions().size(), 1u);
  ASSERT_EQ(b.Questions().size(), 1u);
  EXPECT_NE(b.Questions()[0].text.find(u"two.txt"), std::u16string::npos);
}

TEST_F(LocalDelete, StopDuringTheQuestionTakesTheDefault) {
  CLocalDeleteManager manager;
  Host host(manager, Host::kHold);
  manager.AddPaths(u"\\P\\asked.txt", &host, 1, 0);
  clock_.AdvanceMs(1000);
  // The host records a held question before it waits, so from here on the worker is known to be
  // inside the call.
  ASSERT_TRUE(host.WaitQuestions(1));
  EXPECT_FALSE(manager.IsPathPending(u"\\P\\asked.txt"));  // executing, no longer pending
  // Deletions while the question is open start a new action, which the stop discards.
  manager.AddPaths(u"\\P\\later.txt", &host, 1, 0);
  EXPECT_TRUE(manager.IsPathPending(u"\\P\\later.txt"));
  // Called while the question is still held and before the host lets go, so it must return without
  // waiting for the worker to finish that question.
  manager.ClearAll();
  host.Stop();
  ASSERT_TRUE(host.WaitJobs(1));
  EXPECT_FALSE(host.WaitJobs(2, kMoreThanAPass));
  EXPECT_EQ(host.Jobs()[0].path, u"\\P\\asked.txt");
  // The default answer counts as confirming: the path already asked about is still deleted on the
  // server.
  EXPECT_EQ(host.Jobs()[0].kind, kChangeDeleted);
}

TEST_F(LocalDelete, RenameMovesPendingPaths) {
  CLocalDeleteManager manager;
  Host host(manager, Host::kConfirm);
  host.SetMonitoring(false);  // not ready until the manager monitors
  for (const char16_t* p : {u"\\A\\x", u"\\AB\\y", u"\\A", u"\\A\\y\\A", u"\\a\\z"}) manager.AddPaths(p, &host, 1, 0);
  // An empty old or new name changes nothing; all five paths are still there for the real rename
  // below.
  manager.RenamePendingPaths(u"\\A", u"");
  manager.RenamePendingPaths(u"", u"\\B");
  // Matches whole leading path parts and respects case. \A and \A\x become \B and \B\x, and in
  // \A\y\A only the first part changes. \AB\y merely begins with the same letters and \a\z differs
  // in case, so both stay.
  manager.RenamePendingPaths(u"\\A", u"\\B");
  EXPECT_TRUE(manager.IsPathPending(u"\\b\\X"));
  EXPECT_FALSE(manager.IsPathPending(u"\\A\\x"));
  clock_.AdvanceMs(1000);
  EXPECT_FALSE(host.WaitQuestions(1, kMoreThanAPass));
  host.SetMonitoring(true);
  ASSERT_TRUE(host.WaitJobs(5));
  // The order is by character code, capitals before small letters, which puts \a\z last.
  EXPECT_EQ(PathsOf(host.Jobs()),
            (std::vector<std::u16string>{u"\\AB\\y", u"\\B", u"\\B\\x", u"\\B\\y\\A", u"\\a\\z"}));
}

TEST_F(LocalDelete, NewWorkerAfterTheLastOneEnded) {
  CLocalDeleteManager manager;
  Host host(manager, Host::kConfirm);
  EXPECT_FALSE(manager.IsWorkerRunning());
  // An empty path and a null sync manager are both turned away before a worker is started.
  manager.AddPaths(u"", &host, 1, 0);
  manager.AddPaths(u"\\P\\x", nullptr, 1, 0);
  EXPECT_FALSE(manager.IsWorkerRunning());
  EXPECT_FALSE(manager.IsPathPending(u""));
  for (int round = 0; round < 3; ++round) {
    manager.AddPaths(u"\\P\\r" + plat::Utf8To16(std::to_string(round)), &host, 1, 0);
    // Free of a race: the clock stands still after the path is added, so the worker cannot finish
    // before this check.
    EXPECT_TRUE(manager.IsWorkerRunning());
    clock_.AdvanceMs(1000);
    ASSERT_TRUE(host.WaitJobs(round + 1));
    // The worker ends a little after its last job, hence the polling. The next round then has to
    // start a new one.
    EXPECT_TRUE(Eventually([&] { return !manager.IsWorkerRunning(); }));
  }
}

TEST_F(LocalDelete, OneDriveSetupModeAndCounter) {
  CLocalDeleteManager manager;
  EXPECT_EQ(manager.SetOneDriveSetupMode(0), 0);  // leaving while off
  // Returns 0, so the extra leave above did not take the counter below zero.
  EXPECT_EQ(manager.SetOneDriveSetupMode(1), 0);  // the old counter
  EXPECT_EQ(manager.SetOneDriveSetupMode(1), 1);  // on already
  Host host(manager, Host::kHold);
  manager.AddPaths(u"\\. Personal_Root\\Documents", &host, 1, 0);
  manager.AddPaths(u"\\. Personal_Root\\Pictures", &host, 1, 0);
  // One reset for the action and not one for each path, while the log rows are deleted path by
  // path. Both happen inside AddPaths, so there is nothing to wait for.
  EXPECT_EQ(host.Resets(), 1);
  EXPECT_EQ(host.DeletedRows(), (std::vector<std::u16string>{u"\\. Personal_Root\\Documents", u"\\. Personal_Root\\Pictures"}));
  clock_.AdvanceMs(1000);
  ASSERT_TRUE(host.WaitQuestions(1));
  // A second notice while the first is open: a second OneDrive-setup action.
  manager.AddPaths(u"\\. Personal_Root\\Desktop", &host, 1, 0);
  EXPECT_EQ(host.Resets(), 2);
  clock_.AdvanceMs(1000);
  // Serves both notices: the answer stays set, so the second one returns without being held.
  host.Answer(2);
  ASSERT_TRUE(host.WaitJobs(3));
  // Both notices put the items back even though the answer was 2, since this notice gives no
  // choice.
  ExpectKinds(host.Jobs(), kChangeRevertOneDriveSetup);
  auto questions = host.Questions();
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0].kind, 21);
  EXPECT_EQ(questions[1].text, u"OneDrive setup moved \"Desktop\" out of the sync folder. It will be put back.");
  // Both notices acknowledged: the mode is off, and deletions are asked about again.
  EXPECT_EQ(manager.SetOneDriveSetupMode(0), 0);
  host.SetMode(Host::kConfirm);
  manager.AddPaths(u"\\. Personal_Root\\plain.txt", &host, 1, 0);
  clock_.AdvanceMs(1000);
  ASSERT_TRUE(host.WaitJobs(4));
  EXPECT_EQ(host.Jobs()[3].kind, kChangeDeleted);
  EXPECT_EQ(host.Questions().back().kind, 16);
}

TEST_F(LocalDelete, OneDriveSetupNoticeInEnglish) {
  // The count comes before the name here and after it in the Korean text, so the two tests
  // together check that each language sets its own order.
  ExpectOneDriveText(u"en-US",
                     u"OneDrive setup moved 2 other items and \"Documents\" out of the sync folder. They will be put back.");
}

TEST_F(LocalDelete, OneDriveSetupNoticeInKorean) {
  ExpectOneDriveText(u"ko-KR",
                     u"OneDrive 설정이 \"Documents\" 외 2개 항목을 동기화 폴더 밖으로 옮겼습니다. 원래 위치로 되돌립니다.");
}

}  // namespace
