#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <filesystem>
#include <fstream>
#include <thread>

#include "plat/collector.h"
#include "plat/machine.h"

using namespace plat::collector;

TEST(Collector, DefaultLoggerDropsEvents) {
  std::atomic<int> seen{0};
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
  std::mutex mu;
  SetRecordingSink([&](const Event& e) { std::lock_guard<std::mutex> l(mu); got.push_back(e); });
  // many threads at once; no call blocks
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&app, t] {
      for (int i = 0; i < 50; ++i) app.w("line \"" + std::to_string(t) + "\"\n", {{"FieldCode", "Logic"}});
    });
  for (auto& t : ts) t.join();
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
  EXPECT_TRUE(std::regex_search(first, std::regex(R"("message":"line \\"\d\\"\\n")"))) << first;  // escaped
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
  EXPECT_TRUE(WIFSIGNALED(st));
  int reports = 0;
  for (auto& e : std::filesystem::directory_iterator(root + "collector/crash/")) {
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("signal 11"), std::string::npos);
    ++reports;
  }
  EXPECT_EQ(reports, 1);
}
