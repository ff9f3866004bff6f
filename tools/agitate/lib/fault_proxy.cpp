/*
 * Relays TCP connections on the loopback address to a target port, holding the bytes back for a
 * set delay, and can drop all connections at once or stop listening for a while. One thread runs
 * Loop(), which owns the connections. The other methods leave a request in a flag and write to a
 * pipe that ends the thread's poll. Each turn applies the flags, waits, accepts, reads into the
 * queues and writes what is due. The port found at the first Listen() is kept, so the listener can
 * close and come back under the same number.
 */
#include "fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <list>
#include <string>
#include <vector>

namespace qbx::agitate {

namespace {

using Clock = std::chrono::steady_clock;

// The due time is fixed when the bytes are read, so a changed delay affects later pieces only.
// Only the front piece is ever sent, which keeps the byte order.
struct Piece {
  Clock::time_point due;
  std::string bytes;
};

// One direction of a connection: bytes read from `from` wait in `queue`
// until they are due and are written to `to`.
struct Direction {
  std::deque<Piece> queue;
  // Sum of the bytes in `queue`: ReadInto adds to it, WriteOut subtracts what was really sent.
  size_t queued = 0;
  bool eof = false;       // `from` said it is done
  bool shutDown = false;  // and that was passed on
};

struct Pair {
  int client = -1;
  int server = -1;
  Direction up;    // client -> server
  Direction down;  // server -> client
};

// 4194304 bytes per direction. At the limit reading stops, the kernel's buffers fill and the
// sender is slowed. The check comes before a read of up to 65536 bytes, so a queue can pass the
// limit by less than that.
constexpr size_t kMaxQueued = 4 << 20;

void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void Close(Pair& p) {
  if (p.client >= 0) ::close(p.client);
  if (p.server >= 0) ::close(p.server);
  // With -1 in place a second call closes nothing.
  p.client = p.server = -1;
}

// A connection dropped hard: RST rather than FIN, as a cut line looks.
void Reset(int fd) {
  if (fd < 0) return;
  // This only arms the socket: the RST goes out at close, so a close must follow.
  struct linger l = {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int ConnectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Sends small pieces at once, so that the configured delay sets the timing.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Only after connect, which thereby returns a final result instead of "in progress".
  NonBlocking(fd);
  return fd;
}

// Reads what `fd` has into `d`; false when the connection failed.
bool ReadInto(int fd, Direction& d, int delayMs) {
  char buf[65536];
  for (;;) {
    if (d.queued >= kMaxQueued) return true;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      d.queue.push_back({Clock::now() + std::chrono::milliseconds(delayMs), std::string(buf, static_cast<size_t>(n))});
      d.queued += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      // The peer has finished sending, which is no failure: queued bytes still go out and the
      // other direction carries on.
      d.eof = true;
      return true;
    }
    // Nothing more to read for now counts as success, and poll will report the next bytes.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
}

// Writes what is due; false when the connection failed.
bool WriteOut(int fd, Direction& d) {
  const auto now = Clock::now();
  while (!d.queue.empty() && d.queue.front().due <= now) {
    Piece& p = d.queue.front();
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and could end the
    // process.
    const ssize_t n = ::send(fd, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    d.queued -= static_cast<size_t>(n);
    // If 600 of 1000 bytes were taken, the other 400 stay at the front, already due, and go when
    // the socket is writable again.
    if (static_cast<size_t>(n) < p.bytes.size()) {
      p.bytes.erase(0, static_cast<size_t>(n));
      return true;
    }
    d.queue.pop_front();
  }
  // The end is passed on only once the queue is empty, or delayed bytes would be cut off.
  if (d.queue.empty() && d.eof && !d.shutDown) {
    ::shutdown(fd, SHUT_WR);
    d.shutDown = true;
  }
  return true;
}

}  // namespace

// A std::thread destroyed while still joinable would terminate the program.
FaultProxy::~FaultProxy() { Stop(); }

bool FaultProxy::Listen() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return false;
  }
  // With port 0 the system picks a free one, so the real number is read back and used for later
  // listens.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Lets the accept loop in Loop() end when no client is waiting.
  NonBlocking(fd);
  listenFd_ = fd;
  return true;
}

bool FaultProxy::Start(uint16_t targetPort, uint16_t listenPort) {
  if (thread_.joinable()) return false;
  target_ = targetPort;
  port_ = listenPort;
  if (!Listen()) return false;
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void FaultProxy::Stop() {
  if (!thread_.joinable()) return;
  // The flag comes before the wake-up, so the woken thread sees it. The pipe is closed only after
  // the join, because the thread polls it until then.
  stop_ = true;
  Wake();
  thread_.join();
  for (int& fd : wake_) {
    ::close(fd);
    fd = -1;
  }
}

void FaultProxy::Wake() {
  if (wake_[1] >= 0) {
    const char c = 1;
    // The result can be ignored: if the pipe is full, the unread bytes already wake the thread.
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
  }
}

void FaultProxy::Cut() {
  // Several requests before the next turn merge into one cut.
  cutAsked_ = true;
  Wake();
}

void FaultProxy::SetDown(bool down) {
  down_ = down;
  Wake();
}

void FaultProxy::Loop() {
  std::list<Pair> pairs;
  auto dropAll = [&] {
    for (Pair& p : pairs) {
      // Reset has to precede Close, which sends the RST. Bytes still queued are lost.
      Reset(p.client);
      Reset(p.server);
      Close(p);
    }
    pairs.clear();
  };
  while (!stop_) {
    if (cutAsked_.exchange(false)) dropAll();
    if (down_ && listenFd_ >= 0) {
      dropAll();
      ::close(listenFd_);
      listenFd_ = -1;
    } else if (!down_ && listenFd_ < 0) {
      Listen();  // the same port; tried again next turn when it is not free yet
    }
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
    // Index of the first connection's entry: 2 with a listener, 1 without.
    const size_t first = fds.size();
    auto next = Clock::time_point::max();
    for (Pair& p : pairs) {
      // After the end of input a socket stays readable, so asking for POLLIN again would make poll
      // return at once every time.
      short cIn = (!p.up.eof && p.up.queued < kMaxQueued) ? POLLIN : 0;
      short sIn = (!p.down.eof && p.down.queued < kMaxQueued) ? POLLIN : 0;
      short cOut = 0, sOut = 0;
      if (!p.down.queue.empty()) {
        // Writing is asked for only when a piece is due, since an idle socket is nearly always
        // writable. Otherwise the due time limits the wait.
        if (p.down.queue.front().due <= Clock::now()) cOut = POLLOUT;
        else next = std::min(next, p.down.queue.front().due);
      }
      if (!p.up.queue.empty()) {
        if (p.up.queue.front().due <= Clock::now()) sOut = POLLOUT;
        else next = std::min(next, p.up.queue.front().due);
      }
      fds.push_back({p.client, static_cast<short>(cIn | cOut), 0});
      fds.push_back({p.server, static_cast<short>(sIn | sOut), 0});
    }
    // 50 ms is the retry pace while the port cannot be reopened; -1 waits for an event.
    int timeout = listenFd_ < 0 && !down_ ? 50 : -1;
    if (next != Clock::time_point::max()) {
      // The cast rounds down, so 1 is added: 4.7 ms gives 5, and the thread does not wake just
      // before the piece is due.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
      timeout = timeout < 0 ? static_cast<int>(std::max<int64_t>(ms, 0)) : std::min<int>(timeout, static_cast<int>(ms));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      char buf[64];
      // Emptied completely, or poll would keep returning for old wake-ups.
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (listenFd_ >= 0 && fds.size() > 1 && fds[1].fd == listenFd_ && (fds[1].revents & POLLIN)) {
      for (;;) {
        const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) break;
        ++accepted_;
        const int s = ConnectTo(target_);
        // With the target unreachable the client sees a reset, though accepted_ has counted it.
        if (s < 0) {
          Reset(c);
          ::close(c);
          continue;
        }
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        pairs.push_back({c, s, {}, {}});
      }
    }
    size_t i = first;
    for (auto it = pairs.begin(); it != pairs.end();) {
      Pair& p = *it;
      bool ok = true;
      // Connections accepted in this turn lie behind the polled ones and have no entry in fds, so
      // they are not read until the next turn.
      if (i + 1 < fds.size() && fds[i].fd == p.client) {
        const short cr = fds[i].revents, sr = fds[i + 1].revents;
        // poll reports POLLHUP and POLLERR unasked; the read turns them into an end or an error.
        if (cr & (POLLIN | POLLHUP | POLLERR)) ok = ok && ReadInto(p.client, p.up, delayMs_);
        if (sr & (POLLIN | POLLHUP | POLLERR)) ok = ok && ReadInto(p.server, p.down, delayMs_);
        i += 2;
      }
      ok = ok && WriteOut(p.server, p.up) && WriteOut(p.client, p.down);
      // Both ends have been passed on, so a plain close is enough; a failed connection is reset on
      // both sides.
      const bool done = p.up.shutDown && p.down.shutDown;
      if (!ok || done) {
        if (!ok) {
          Reset(p.client);
          Reset(p.server);
        }
        Close(p);
        it = pairs.erase(it);
      } else {
        ++it;
      }
    }
    open_ = static_cast<int>(pairs.size());
  }
  dropAll();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  open_ = 0;
}

}  // namespace qbx::agitate
