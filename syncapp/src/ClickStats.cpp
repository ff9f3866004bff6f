/*
 * Keeps click events in a bounded queue between Start and Stop, with one lock around the queue,
 * the cookie and the running flag.
 */
#include "ClickStats.h"

Czavavu& Czavavu::Instance() {
  static Czavavu* sender = new Czavavu;  // used until the process ends
  return *sender;
}

void Czavavu::Start(const std::string& cookie) {
  std::lock_guard<std::mutex> g(m_lock);
  m_cookie = cookie;
  m_running = true;
}

void Czavavu::Send(const std::u16string& a, const std::u16string& b, const std::u16string& c,
                   const std::u16string& d) {
  std::lock_guard<std::mutex> g(m_lock);
  // Outside a Start/Stop span, or with the queue full, the new event is dropped and the caller is
  // not told.
  if (!m_running || m_queue.size() >= kMaxQueued) return;
  m_queue.push_back(ClickStatsEvent{{a, b, c, d}});
}

void Czavavu::Stop() {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_running) return;
  m_running = false;
  m_queue.clear();
  // Zeros go in first because clear() alone leaves the old characters in the buffer.
  m_cookie.assign(m_cookie.size(), '\0');
  m_cookie.clear();
}

bool Czavavu::IsRunning() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_running;
}

bool Czavavu::HasCookie() const {
  std::lock_guard<std::mutex> g(m_lock);
  return !m_cookie.empty();
}

std::vector<ClickStatsEvent> Czavavu::Queued() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_queue;
}
