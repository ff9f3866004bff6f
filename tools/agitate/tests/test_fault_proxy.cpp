// The fault proxy with real sockets on loopback: bytes pass both ways
// whole, a cut drops the connections that are open, down refuses new ones
// until it is up again on the same port, a delay holds data back, and a new
// target takes the next connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"

namespace {

using qbx::agitate::FaultProxy;

// An echo server on a free loopback port; each reply starts with `tag`.
class Echo {
 public:
  explicit Echo(char tag) : tag_(tag) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::vector<std::thread> conns;
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          break;
        }
        conns.emplace_back([this, c] {
          char buf[65536];
          for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
            std::string out(buf, static_cast<size_t>(n));
            for (char& ch : out) ch = ch == '?' ? tag_ : ch;
            ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
          }
          ::close(c);
        });
      }
      for (auto& t : conns) t.join();
    });
  }
  ~Echo() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  char tag_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `text` and reads until that many bytes came back; what came (short
// when the connection ended first or nothing came for 20 s).
std::string RoundTrip(int fd, const std::string& text) {
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[65536];
  while (got.size() < text.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// True when the peer ended the connection (read gives end or an error) within 20 s.
bool Ended(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 20000) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(FaultProxy, PassesBytesBothWaysWhole) {
  Echo echo('A');
  FaultProxy proxy;
  ASSERT_TRUE(proxy.Start(echo.Port()));
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  const int a = Connect(proxy.Port()), b = Connect(proxy.Port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(RoundTrip(a, "ping?"), "pingA");
  EXPECT_EQ(RoundTrip(b, big), big);  // more than the proxy queues at once
  ::close(a);
  ::close(b);
  EXPECT_TRUE(Eventually([&] { return proxy.OpenConnections() == 0; }));
}

TEST(FaultProxy, CutDropsOpenConnectionsAndLaterOnesWork) {
  Echo echo('A');
  FaultProxy proxy;
  ASSERT_TRUE(proxy.Start(echo.Port()));
  const int a = Connect(proxy.Port());
  ASSERT_EQ(RoundTrip(a, "1?"), "1A");
  proxy.Cut();
  EXPECT_TRUE(Ended(a));
  ::close(a);
  const int b = Connect(proxy.Port());
  EXPECT_EQ(RoundTrip(b, "2?"), "2A");
  ::close(b);
}

TEST(FaultProxy, DownRefusesConnectionsUntilUpOnTheSamePort) {
  Echo echo('A');
  FaultProxy proxy;
  ASSERT_TRUE(proxy.Start(echo.Port()));
  const uint16_t port = proxy.Port();
  const int a = Connect(port);
  ASSERT_EQ(RoundTrip(a, "1?"), "1A");
  proxy.SetDown(true);
  EXPECT_TRUE(Ended(a));
  ::close(a);
  EXPECT_TRUE(Eventually([&] {
    const int fd = Connect(port);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }));
  proxy.SetDown(false);
  int b = -1;
  EXPECT_TRUE(Eventually([&] { return (b = Connect(port)) >= 0; }));
  EXPECT_EQ(proxy.Port(), port);
  EXPECT_EQ(RoundTrip(b, "2?"), "2A");
  ::close(b);
}

TEST(FaultProxy, DelayHoldsDataBackAndANewTargetTakesNewConnections) {
  Echo first('A'), second('B');
  FaultProxy proxy;
  ASSERT_TRUE(proxy.Start(first.Port()));
  const int a = Connect(proxy.Port());
  ASSERT_EQ(RoundTrip(a, "1?"), "1A");
  proxy.SetDelay(300);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(RoundTrip(a, "2?"), "2A");
  // Held once each way.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(600));
  proxy.SetDelay(0);
  proxy.SetTarget(second.Port());
  const int b = Connect(proxy.Port());
  EXPECT_EQ(RoundTrip(b, "3?"), "3B");
  EXPECT_EQ(RoundTrip(a, "4?"), "4A");  // the open one stays where it was
  ::close(a);
  ::close(b);
}

}  // namespace
