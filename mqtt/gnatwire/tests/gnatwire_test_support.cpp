/*
 * Records what a client reports through its callbacks, so that tests can wait for events and check
 * them. Attach makes a Recorder the client's user data; each callback casts it back, appends one
 * entry under the recorder's mutex and wakes waiters. Tests block in WaitFor or take locked copies
 * and log searches. ForeverThread runs the blocking loop beside the test and publishes its result
 * through an atomic flag, and the thread counting helpers show whether threads have ended.
 */
#include "gnatwire_test_support.h"

#include <filesystem>

namespace gwtest {

namespace {

// Holds only while the client's user data is the Recorder that Attach set.
Recorder* R(void* obj) { return static_cast<Recorder*>(obj); }

void OnConnect(gnatwire*, void* obj, int rc) {
  std::lock_guard<std::mutex> l(R(obj)->mu);
  R(obj)->connects.push_back(rc);
  R(obj)->cv.notify_all();
}
void OnDisconnect(gnatwire*, void* obj, int rc) {
  std::lock_guard<std::mutex> l(R(obj)->mu);
  R(obj)->disconnects.push_back(rc);
  R(obj)->cv.notify_all();
}
void OnPublish(gnatwire*, void* obj, int mid) {
  std::lock_guard<std::mutex> l(R(obj)->mu);
  R(obj)->publishes.push_back(mid);
  R(obj)->cv.notify_all();
}
// Copies topic and payload, since the entry is read after the callback has returned. The payload
// is taken by length, so zero bytes inside it survive.
void OnMessage(gnatwire*, void* obj, const gnatwire_message* m) {
  std::lock_guard<std::mutex> l(R(obj)->mu);
  R(obj)->messages.push_back({m->mid, m->topic,
                              std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
                              m->qos, m->retain});
  R(obj)->cv.notify_all();
}
void OnSubscribe(gnatwire*, void* obj, int mid, int count, const int* granted) {
  std::lock_guard<std::mutex> l(R(obj)->mu);
  R(obj)->subacks.emplace_back(mid, std::vector<int>(granted, granted + count));
  R(obj)->cv.notify_all();
}
void OnUnsubscribe(gnatwire*, void* obj, int mid) {
  std::lock_guard<std::mutex> l(R(obj)->mu);
  R(obj)->unsubscribes.push_back(mid);
  R(obj)->cv.notify_all();
}
void OnLog(gnatwire*, void* obj, int level, const char* text) {
  std::lock_guard<std::mutex> l(R(obj)->mu);
  R(obj)->logs.emplace_back(level, text);
  R(obj)->cv.notify_all();
}

}  // namespace

bool Recorder::WaitFor(const std::function<bool()>& pred, int timeoutMs) {
  // The mutex is not recursive: pred must read the fields directly, as calling HasLog or Messages
  // from it would lock mu again.
  std::unique_lock<std::mutex> l(mu);
  return cv.wait_for(l, std::chrono::milliseconds(timeoutMs), pred);
}

bool Recorder::HasLog(const std::string& text) { return LogLevel(text) != -1; }

int Recorder::LogLevel(const std::string& text) {
  std::lock_guard<std::mutex> l(mu);
  for (const auto& [level, line] : logs) {
    if (line.find(text) != std::string::npos) return level;
  }
  return -1;
}

size_t Recorder::CountLogs(const std::string& text) {
  std::lock_guard<std::mutex> l(mu);
  size_t n = 0;
  // Adds 0 or 1 per line, so a line holding the text twice counts once.
  for (const auto& entry : logs) n += entry.second.find(text) != std::string::npos;
  return n;
}

std::vector<int> Recorder::Disconnects() {
  std::lock_guard<std::mutex> l(mu);
  return disconnects;
}

std::vector<Message> Recorder::Messages() {
  std::lock_guard<std::mutex> l(mu);
  return messages;
}

void Attach(gnatwire* gw, Recorder* rec) {
  gnatwire_user_data_set(gw, rec);
  gnatwire_connect_callback_set(gw, OnConnect);
  gnatwire_disconnect_callback_set(gw, OnDisconnect);
  gnatwire_publish_callback_set(gw, OnPublish);
  gnatwire_message_callback_set(gw, OnMessage);
  gnatwire_subscribe_callback_set(gw, OnSubscribe);
  gnatwire_unsubscribe_callback_set(gw, OnUnsubscribe);
  gnatwire_log_callback_set(gw, OnLog);
}

gnatwire* NewClient(Recorder* rec, const char* id, bool clean, bool pingExt) {
  gnatwire* gw = gnatwire_new(id, clean, rec, pingExt, false);
  if (gw) Attach(gw, rec);
  return gw;
}

// m_result is written before the atomic m_done, so whoever sees Done() return true also sees the
// final result; until then it is -100.
ForeverThread::ForeverThread(gnatwire* gw, int timeout, int maxPackets) {
  m_thread = std::thread([this, gw, timeout, maxPackets] {
    m_result = gnatwire_loop_forever(gw, timeout, maxPackets);
    m_done = true;
  });
}

// Waits without a limit, so a test must make the loop end before this object leaves scope.
ForeverThread::~ForeverThread() {
  if (m_thread.joinable()) m_thread.join();
}

bool ForeverThread::Join(int timeoutMs) {
  // std::thread has no timed join, so the flag is polled and join is called only once the loop has
  // returned. Success uses up the thread; do not call this again afterwards.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!m_done.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!m_done.load()) return false;
  m_thread.join();
  return true;
}

int ThreadCount() {
  // Linux lists one entry per thread here, the calling thread included.
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

bool WaitForThreadCount(int count, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (ThreadCount() > count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace gwtest
