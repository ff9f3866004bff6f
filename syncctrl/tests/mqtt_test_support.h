#pragma once
// Shared pieces of the push session's tests: an install folder with a
// plist.ini, the log lines of the session read back, and a bounded wait.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "LogManager.h"
#include "log_test_support.h"

namespace mqtttest {

// Waits (bounded) until pred() holds.
inline bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Every log line of the data folders.
inline std::vector<std::string> LogLines() {
  std::string all;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(plat::HostPathOf(logtest::DataRoot()), ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == ".log") all += logtest::ReadLogText(it->path());
  return logtest::SplitLines(all);
}

inline size_t CountLines(const std::string& part) {
  size_t n = 0;
  for (auto& l : LogLines())
    if (l.find(part) != std::string::npos) ++n;
  return n;
}

// A fresh log manager and an install folder with `Settings()` in plist.ini.
class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogManagerForTest();
    logtest::Install(Settings());
  }
  void TearDown() override { ResetLogManagerForTest(); }
  virtual std::map<std::string, std::u16string> Settings() { return {}; }
};

}  // namespace mqtttest
