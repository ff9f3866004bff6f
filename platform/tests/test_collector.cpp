/*
 * Follows log events from the logger call through an in-process sink to a JSON-lines file named
 * after the process id. The sink and the spool folder are reached through free functions, so a
 * test that installs a sink clears it again before its locals go away. Crash reporting and
 * trimming of old spool files are checked through child processes, because one ends in a fatal
 * signal and the other needs many separate runs.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "plat/collector.h"
#include "plat/machine.h"
#include "plat/settings.h"
#include "testing/machine_fixture.h"
#include "testing/text_match.h"

using namespace plat::collector;

TEST(Collector, DefaultLoggerDropsEvents) {
  std::atomic<int> seen{0};
  // The sink refers to a local variable, so it has to be replaced by an empty one before this test
  // returns.
  SetRecordingSink([&](const Event&) { ++seen; });
  Logger l;
  EXPECT_EQ(l.e("x", {}), 0);
  EXPECT_EQ(seen.load(), 0);
  SetRecordingSink({});
}

TEST(Collector, EventsAreSpooledAsJsonWithAttributes) {
  std::string root = (plat::MachineRoot() / "data").string() + "/";
  Logger& app = AppLoggerBuilder("", "0123456789abcdef0123456789abcdef", "5.2.0.1")
                    .setLogRootPath(root)
                    .addAttribute("ProcessName", "Quenbox.exe x64")
                    .build();
  app.addAttribute("HostName", "pc1");
  app.setUserId("u-7");
  std::vector<Event> got;
  // Guards the vector without relying on which thread the sink is called from.
  std::mutex mu;
  SetRecordingSink([&](const Event& e) { std::lock_guard<std::mutex> l(mu); got.push_back(e); });
  // many threads at once; no call blocks
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&app, t] {
      // The quotes and the newline give the JSON escaping something to do, and t from 0 to 3 keeps
      // the number to one digit for the pattern below.
      for (int i = 0; i < 50; ++i) app.w("line \"" + std::to_string(t) + "\"\n", {{"FieldCode", "Logic"}});
    });
  for (auto& t : ts) t.join();
  // The vector is read without the mutex and the file is counted from here on, so the events must
  // have gone through first.
  ASSERT_TRUE(Flush(5000));
  SetRecordingSink({});
  EXPECT_EQ(got.size(), 200u);
  EXPECT_EQ(got[0].logger.at("ProcessName"), "Quenbox.exe x64");
  EXPECT_EQ(got[0].userId, "u-7");
  EXPECT_EQ(SpoolFolder(), root + "collector/");
  std::ifstream in(SpoolFolder() + "events-" + std::to_string(::getpid()) + ".jsonl");
  int lines = 0;
  std::string line, first;
  while (std::getline(in, line)) {
    if (!lines) first = line;
    ++lines;
  }
  EXPECT_EQ(lines, 200);
  EXPECT_NE(first.find("\"severity\":\"warning\""), std::string::npos);
  // Which thread's line comes first is not fixed, hence \d. In the raw pattern \\" matches a
  // backslash and a quote as written in the file.
  EXPECT_TRUE(plat::testing::PartialMatch(first, R"("message":"line \\"\d\\"\\n")")) << first;  // escaped
  EXPECT_NE(first.find("\"FieldCode\":\"Logic\""), std::string::npos);
  Finish();
}

TEST(Collector, CrashHookWritesReport) {
  std::string root = (plat::MachineRoot() / "crashdata").string() + "/";
  pid_t pid = ::fork();
  if (pid == 0) {
    AppLoggerBuilder("", "k", "1").setLogRootPath(root).registerCrash().build();
    ::raise(SIGSEGV);
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // The hook must still let the signal end the process; a child that got as far as _exit would
  // fail here.
  EXPECT_TRUE(WIFSIGNALED(st));
  int reports = 0;
  // Without an error_code the iterator throws if the folder is missing, so a hook that wrote
  // nothing also fails the test.
  for (auto& e : std::filesystem::directory_iterator(root + "collector/crash/")) {
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("signal 11"), std::string::npos);
    ++reports;
  }
  EXPECT_EQ(reports, 1);
}

// Runs that never reach the service leave their spool files; the folder stays
// within its bound, the oldest runs' files going first.
TEST(Collector, SpoolFolderStaysBoundedAcrossRuns) {
  namespace fs = std::filesystem;
  fs::path helper = plat::testing::TestHelper("plat_helper_collector_spool");
  ASSERT_TRUE(fs::exists(helper)) << helper;
  constexpr uint64_t kMax = 60000;
  // Set before the first run starts, so the bound holds for each of them.
  plat::SetMachineSetting("collector.spool_max_bytes", std::to_string(kMax));
  std::string root = (plat::MachineRoot() / "data").string();
  std::vector<pid_t> runs;
  for (int run = 0; run < 20; ++run) {
    const char* argv[] = {helper.c_str(), root.c_str(), "20", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    // Waiting for each run before starting the next makes the order of the pids the order of age.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    runs.push_back(pid);
  }
  uint64_t total = 0;
  int files = 0;
  for (auto& e : fs::directory_iterator(root + "/collector")) {
    if (e.path().filename().string().rfind("events-", 0) != 0) continue;
    total += e.file_size();
    ++files;
  }
  EXPECT_LE(total, kMax);
  // Meeting the bound by deleting everything but the newest file would not pass.
  EXPECT_GE(files, 2);
  auto spool = [&](pid_t p) { return fs::path(root + "/collector/events-" + std::to_string(p) + ".jsonl"); };
  EXPECT_TRUE(fs::exists(spool(runs.back())));
  EXPECT_FALSE(fs::exists(spool(runs.front())));
}
