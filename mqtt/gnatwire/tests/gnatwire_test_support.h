#pragma once
// Shared pieces of the protocol library's tests: a recorder of every
// callback, clients wired to it, and a thread that drives the blocking loop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gnatwire.h"
#include "gnatwire_internal.h"
#include "gnatwire_testing.h"
#include "mqtt_peers.h"

namespace gwtest {

struct Message {
  int mid;
  std::string topic;
  std::string payload;
  int qos;
  bool retain;
};

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> connects;
  std::vector<int> disconnects;
  std::vector<int> publishes;
  std::vector<int> unsubscribes;
  std::vector<Message> messages;
  std::vector<std::pair<int, std::vector<int>>> subacks;
  std::vector<std::pair<int, std::string>> logs;

  // Waits (bounded) until pred() holds; pred runs under the lock.
  bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 5000);
  bool HasLog(const std::string& text);
  int LogLevel(const std::string& text);  // level of the first line containing text, -1 when none
  size_t CountLogs(const std::string& text);
  std::vector<int> Disconnects();
  std::vector<Message> Messages();
};

// Sets every callback of `gw` to record into `rec` (the user data).
void Attach(gnatwire* gw, Recorder* rec);
gnatwire* NewClient(Recorder* rec, const char* id = "test-client", bool clean = true, bool pingExt = false);

// Runs gnatwire_loop_forever on its own thread; Join() waits for its result.
class ForeverThread {
 public:
  ForeverThread(gnatwire* gw, int timeout, int maxPackets = 1);
  ~ForeverThread();
  // Waits for the loop to return (bounded); false when it did not.
  bool Join(int timeoutMs = 10000);
  int Result() const { return m_result; }
  bool Done() const { return m_done.load(); }

 private:
  std::thread m_thread;
  std::atomic<bool> m_done{false};
  int m_result = -100;
};

// The number of threads of this process.
int ThreadCount();
// Waits until the thread count is at most `count` (bounded).
bool WaitForThreadCount(int count, int timeoutMs = 5000);

// Hooks reset at the end of each test.
struct HookReset {
  ~HookReset() { gnatwire_testing::ResetHooks(); }
};

}  // namespace gwtest
