#pragma once
// The click-statistics sender. The service behind it does not exist in this
// system yet, so this sender records its events (bounded, the oldest kept
// first) instead of sending them. The session cookie it is started with is
// held in memory only: it is never logged, recorded or sent.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

struct ClickStatsEvent {
  std::u16string texts[4];
};

class Czavavu {
 public:
  static Czavavu& Instance();

  // Takes the cookie (UTF-8) and starts the sender when it does not run yet.
  void Start(const std::string& cookie);
  // Queues an event; dropped when the queue is full or the sender is stopped.
  void Send(const std::u16string& a, const std::u16string& b, const std::u16string& c, const std::u16string& d);
  // Stops the sender; nothing when it does not run. Its queue and cookie go.
  void Stop();

  bool IsRunning() const;
  bool HasCookie() const;
  std::vector<ClickStatsEvent> Queued() const;

  static constexpr size_t kMaxQueued = 1000;

 private:
  mutable std::mutex m_lock;
  bool m_running = false;
  std::string m_cookie;
  std::vector<ClickStatsEvent> m_queue;
};
