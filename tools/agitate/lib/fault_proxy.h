#pragma once
// A TCP proxy on loopback that passes bytes both ways between its clients
// and a target port, and can be told to misbehave: cut every connection,
// hold every piece of data for a while, or go down (its port refuses
// connections) and come back on the same port. One thread serves every
// connection with poll(); the control calls may come from any thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qbx::agitate {

class FaultProxy {
 public:
  FaultProxy() = default;
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // Listens on 127.0.0.1:listenPort (0: a free port) and forwards to
  // 127.0.0.1:targetPort. False when the port cannot be had.
  bool Start(uint16_t targetPort, uint16_t listenPort = 0);
  void Stop();
  uint16_t Port() const { return port_; }

  // Where new connections go from now on (a restarted server's port).
  void SetTarget(uint16_t port) { target_ = port; }
  // Drops every connection now (both ends see it closed).
  void Cut();
  // Down: every connection dropped and the port closed (connections are
  // refused); up again: the same port listens again.
  void SetDown(bool down);
  bool Down() const { return down_; }
  // Each piece of data is passed on this long after it arrived (0: at once).
  void SetDelay(int ms) { delayMs_ = ms; }

  int64_t Accepted() const { return accepted_; }
  int OpenConnections() const { return open_; }

 private:
  void Loop();
  void Wake();
  bool Listen();

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> down_{false};
  std::atomic<bool> cutAsked_{false};
  std::atomic<int> delayMs_{0};
  std::atomic<uint16_t> target_{0};
  std::atomic<int64_t> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<int> listenFd_{-1};
  uint16_t port_ = 0;
  int wake_[2] = {-1, -1};
};

}  // namespace qbx::agitate
