// Named pipes over Unix stream sockets in <machine root>/run/pipe/.
//
// Wire format on the socket: every message is a 4-byte little-endian length
// followed by its bytes; a length with the top bit set is an acknowledgement
// that the peer consumed one whole message (what Flush waits for). When a
// server instance accepts a connection it sends a one-byte grant; the client
// answers 'C' to claim the instance or 'R' to release it (a wait for a free
// instance). A client that finds no grant within a short time reports the
// pipe busy; its queued connection is dropped by the server later.
#include "plat/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>
#include <thread>

#include "fault_internal.h"
#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/wcase.h"
#include "unix_socket_addr.h"

namespace plat {

namespace {

constexpr uint32_t kAckBit = 0x80000000u;
constexpr uint32_t kMaxMessage = 64u << 20;  // refuse anything larger
constexpr int kGrantWaitOpenMs = 250;        // Open: how long an idle server may take to grant
constexpr int kClaimWaitMs = 2000;           // server: how long a granted client may take to answer
constexpr char kGrant = 'G', kClaim = 'C', kRelease = 'R';

constexpr std::u16string_view kPrefix = u"\\\\.\\pipe\\";

std::filesystem::path PipeDir() {
  std::filesystem::path d = RunDir() / "pipe";
  std::error_code ec;
  if (std::filesystem::create_directories(d, ec)) ::chmod(d.c_str(), 0700);
  return d;
}

std::string NameHash(std::u16string_view name) {
  std::u16string key = ToLower(name.substr(kPrefix.size()));
  uint64_t h = 1469598103934665603ull;
  for (char16_t c : key) {
    h ^= static_cast<uint8_t>(c & 0xFF);
    h *= 1099511628211ull;
    h ^= static_cast<uint8_t>(c >> 8);
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// When set, the time by which a blocking transfer must be done.
struct Deadline {
  bool set = false;
  std::chrono::steady_clock::time_point at;
};

// Waits until `fd` is ready for `events`: 1 ready (or in error, which the
// transfer then reports), 0 when the deadline passed. Without a deadline it
// returns 1 at once and the transfer blocks.
int WaitReady(int fd, short events, const Deadline& d) {
  if (!d.set) return 1;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d.at - std::chrono::steady_clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return 1;
    if (r == 0) return 0;
    return 1;
  }
}

constexpr int kTimedOut = -2;

// 1 sent, -1 error, kTimedOut.
int SendAll(int fd, const void* data, size_t n, const Deadline& d = {}) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    if (!WaitReady(fd, POLLOUT, d)) return kTimedOut;
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | (d.set ? MSG_DONTWAIT : 0));
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 1;
}

// 1 read, 0 end of stream, -1 error, kTimedOut.
int RecvAll(int fd, void* data, size_t n, const Deadline& d = {}) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    if (!WaitReady(fd, POLLIN, d)) return kTimedOut;
    ssize_t r = ::recv(fd, p, n, d.set ? MSG_DONTWAIT : 0);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (r == 0) return 0;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 1;
}

// Waits for one byte; returns it, or -1 on time-out, end or error. `wake_fd`
// (if >= 0) ends the wait early.
int WaitByte(int fd, int timeout_ms, int wake_fd = -1) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left < 0) left = 0;
    int r = ::poll(p, wake_fd >= 0 ? 2 : 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    if (wake_fd >= 0 && (p[1].revents & POLLIN)) return -1;
    unsigned char b;
    ssize_t n = ::recv(fd, &b, 1, 0);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

// The fault rules on a read (`length` set: may be shortened, for a short
// read) or a write of one pipe connection (`stream`): true when the call
// fails, with the rule's code or, once the connection is cut, 109.
bool PipeFault(uint32_t op, uint64_t stream, std::u16string_view name, uint32_t* length = nullptr) {
  if (!faultdetail::Active()) return false;
  faultdetail::StreamCheck c;
  if (length) {
    size_t n = *length;
    c = faultdetail::BeforeRead(op, stream, name, &n);
    *length = static_cast<uint32_t>(n);
  } else {
    c = faultdetail::BeforeWrite(op, stream, name);
  }
  if (c.reset) {
    SetLastError(err::kBrokenPipe);
    return true;
  }
  if (c.fail) {
    SetLastError(c.error);
    return true;
  }
  return false;
}

// Connections count their bytes for the fault rules by a number of their
// own, apart from the sockets' descriptors.
uint64_t NextStreamId() {
  static std::atomic<uint64_t> next{1};
  return (1ull << 63) | next.fetch_add(1);
}

void PutLe32(unsigned char* p, uint32_t v) {
  p[0] = v & 0xFF;
  p[1] = (v >> 8) & 0xFF;
  p[2] = (v >> 16) & 0xFF;
  p[3] = (v >> 24) & 0xFF;
}

uint32_t GetLe32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Serialises creation and removal of socket files between processes.
class PipeDirLock {
 public:
  PipeDirLock() {
    fd_ = ::open((PipeDir() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~PipeDirLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

}  // namespace

// One connected end: message framing, acknowledgements, buffered messages.
// A transfer cut by the deadline leaves the stream in the middle of a unit,
// so the connection counts as broken afterwards.
class PipeConnection {
 public:
  explicit PipeConnection(int fd) : fd_(fd) {}
  ~PipeConnection() {
    CloseFd();
    faultdetail::Forget(stream_);
  }
  // The connection's number for the fault rules.
  uint64_t stream() const { return stream_; }

  void Shutdown() {
    std::lock_guard<std::mutex> l(fd_mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  void CloseFd() {
    std::lock_guard<std::mutex> l(fd_mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  // 1 readable (a unit, the peer's close or an error), 0 not within `ms`.
  int WaitReadable(uint32_t ms) {
    if (!frames_.empty()) return 1;
    Deadline d;
    d.set = ms != kInfinite;
    d.at = std::chrono::steady_clock::now() + std::chrono::milliseconds(d.set ? ms : 0);
    if (!d.set) {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        return 1;
      }
    }
    return WaitReady(fd_, POLLIN, d);
  }
  bool PeerPending() {
    std::lock_guard<std::mutex> l(fd_mu_);
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
  }

  void SetTimeout(uint32_t ms) {
    deadline_.set = ms != kInfinite;
    deadline_.at = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms == kInfinite ? 0 : ms);
  }

  bool ReadMessage(void* buf, uint32_t len, uint32_t* got) {
    if (got) *got = 0;
    while (frames_.empty()) {
      if (!ReceiveOne()) return FailRead();
    }
    std::vector<unsigned char>& f = frames_.front();
    size_t left = f.size() - offset_;
    size_t n = std::min<size_t>(left, len);
    if (n) std::memcpy(buf, f.data() + offset_, n);
    if (got) *got = static_cast<uint32_t>(n);
    if (n < left) {
      offset_ += n;
      SetLastError(err::kMoreData);
      return false;
    }
    PopFront();
    return true;
  }

  bool ReadBytes(void* buf, uint32_t len, uint32_t* got) {
    if (got) *got = 0;
    if (len == 0) return true;
    while (frames_.empty()) {
      if (!ReceiveOne()) return FailRead();
    }
    unsigned char* out = static_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < len && !frames_.empty()) {
      std::vector<unsigned char>& f = frames_.front();
      size_t n = std::min<size_t>(f.size() - offset_, len - done);
      std::memcpy(out + done, f.data() + offset_, n);
      done += n;
      offset_ += n;
      if (offset_ == f.size()) PopFront();
      // take more only while it is already there
      if (done < len && frames_.empty() && Readable()) ReceiveOne();
    }
    if (got) *got = static_cast<uint32_t>(done);
    return true;
  }

  bool WriteMessage(const void* buf, uint32_t len) {
    if (len > kMaxMessage) {
      SetLastError(err::kInvalidParameter);
      return false;
    }
    unsigned char hdr[4];
    PutLe32(hdr, len);
    int r = broken_ || fd_ < 0 ? -1 : SendAll(fd_, hdr, 4, deadline_);
    if (r == 1 && len) r = SendAll(fd_, buf, len, deadline_);
    if (r != 1) {
      if (r == kTimedOut) timed_out_ = true;
      broken_ = true;
      SetLastError(timed_out_ ? err::kSemTimeout : err::kNoData);
      return false;
    }
    ++unacked_;
    return true;
  }

  bool Flush() {
    while (unacked_ > 0) {
      if (!ReceiveOne()) return FailRead();
    }
    return true;
  }

 private:
  bool FailRead() {
    SetLastError(timed_out_ ? err::kSemTimeout : err::kBrokenPipe);
    return false;
  }

  bool Readable() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
  }

  // Receives one unit from the socket: a message (queued) or an ack.
  bool ReceiveOne() {
    if (eof_ || fd_ < 0) return false;
    auto fail = [this](int r) {
      if (r == kTimedOut) timed_out_ = true;
      eof_ = true;
      return false;
    };
    unsigned char hdr[4];
    int r = RecvAll(fd_, hdr, 4, deadline_);
    if (r != 1) return fail(r);
    uint32_t v = GetLe32(hdr);
    if (v & kAckBit) {
      uint32_t count = v & ~kAckBit;
      unacked_ = count > unacked_ ? 0 : unacked_ - count;
      return true;
    }
    if (v > kMaxMessage) return fail(-1);
    std::vector<unsigned char> f(v);
    if (v && (r = RecvAll(fd_, f.data(), v, deadline_)) != 1) return fail(r);
    frames_.push_back(std::move(f));
    return true;
  }

  void PopFront() {
    frames_.pop_front();
    offset_ = 0;
    unsigned char ack[4];
    PutLe32(ack, kAckBit | 1);
    if (fd_ >= 0 && !broken_ && SendAll(fd_, ack, 4, deadline_) == kTimedOut) broken_ = true;
  }

  std::mutex fd_mu_;
  int fd_;
  const uint64_t stream_ = NextStreamId();
  std::deque<std::vector<unsigned char>> frames_;
  size_t offset_ = 0;
  uint64_t unacked_ = 0;
  bool eof_ = false;
  bool broken_ = false;     // a write was cut: the stream cannot go on
  bool timed_out_ = false;  // the deadline ended a transfer
  Deadline deadline_;
};

// ---------------------------------------------------------------------------
// Server

namespace {

// The listening socket of one name, shared by the instances of this process.
struct Listener {
  int fd = -1;
  uint32_t instances = 0;
  uint32_t max_instances = 0;
  std::filesystem::path file;
  ino_t ino = 0;
};

std::mutex g_listeners_mu;
std::map<std::string, Listener>& Listeners() {
  static auto* m = new std::map<std::string, Listener>;
  return *m;
}

}  // namespace

struct PipeServer::Impl {
  std::u16string name;
  std::string key;  // socket file path
  int listen_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> closed{false};
  std::unique_ptr<PipeConnection> conn;
  std::mutex conn_mu;  // guards conn's lifetime against Close()
  PipeServerOptions options;
};

bool IsPipeName(std::u16string_view name) {
  return name.size() > kPrefix.size() && StartsWithNoCase(name, kPrefix);
}

std::unique_ptr<PipeServer> PipeServer::Create(std::u16string_view name, const PipeServerOptions& options) {
  if (!IsPipeName(name)) {
    SetLastError(err::kInvalidName);
    return nullptr;
  }
  std::filesystem::path file = PipeDir() / NameHash(name);
  std::string key = file.string();
  std::lock_guard<std::mutex> g(g_listeners_mu);
  auto& listeners = Listeners();
  auto it = listeners.find(key);
  int listen_fd;
  if (it != listeners.end()) {
    if (it->second.instances >= it->second.max_instances) {
      SetLastError(err::kPipeBusy);
      return nullptr;
    }
    ++it->second.instances;
    listen_fd = it->second.fd;
  } else {
    PipeDirLock lock;
    SockAddr sa;
    if (!sa.Set(file)) {
      SetLastError(err::kFilenameExcedRange);
      return nullptr;
    }
    // A live server of another process owns the name; a dead one left a file.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe >= 0) {
      int r = ::connect(probe, reinterpret_cast<sockaddr*>(&sa.addr), sa.len);
      bool live = r == 0 || errno == EAGAIN || errno == EINPROGRESS;
      ::close(probe);
      if (live) {
        SetLastError(err::kAccessDenied);
        return nullptr;
      }
    }
    ::unlink(file.c_str());
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
    ::fchmod(listen_fd, 0600);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&sa.addr), sa.len) != 0 || ::listen(listen_fd, 128) != 0) {
      int e = errno;
      ::close(listen_fd);
      SetLastError(e == EADDRINUSE ? err::kAccessDenied : ErrorFromErrno(e));
      return nullptr;
    }
    ::chmod(file.c_str(), 0600);
    struct stat st {};
    ::stat(file.c_str(), &st);
    Listener l;
    l.fd = listen_fd;
    l.instances = 1;
    l.max_instances = options.max_instances ? options.max_instances : 255;
    l.file = file;
    l.ino = st.st_ino;
    listeners[key] = l;
  }
  auto impl = std::make_unique<Impl>();
  impl->name = std::u16string(name);
  impl->key = key;
  impl->listen_fd = listen_fd;
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->options = options;
  SetLastError(0);
  return std::unique_ptr<PipeServer>(new PipeServer(std::move(impl)));
}

PipeServer::PipeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeServer::~PipeServer() {
  Close();
  {
    std::lock_guard<std::mutex> l(impl_->conn_mu);
    impl_->conn.reset();
  }
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
  std::lock_guard<std::mutex> g(g_listeners_mu);
  auto& listeners = Listeners();
  auto it = listeners.find(impl_->key);
  if (it != listeners.end() && --it->second.instances == 0) {
    PipeDirLock lock;
    struct stat st {};
    if (::stat(it->second.file.c_str(), &st) == 0 && st.st_ino == it->second.ino) ::unlink(it->second.file.c_str());
    ::close(it->second.fd);
    listeners.erase(it);
  }
}

bool PipeServer::Connect() {
  Impl& m = *impl_;
  if (m.conn) {
    SetLastError(err::kPipeConnected);
    return true;
  }
  for (;;) {
    if (m.closed) {
      SetLastError(err::kOperationAborted);
      return false;
    }
    pollfd p[2] = {{m.listen_fd, POLLIN, 0}, {m.wake_fd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno(errno);
      return false;
    }
    if (m.closed || (p[1].revents & POLLIN)) {
      SetLastError(err::kOperationAborted);
      return false;
    }
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(m.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;  // another instance took it
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (!PeerIsSameUser(fd) || SendAll(fd, &kGrant, 1) != 1) {
      ::close(fd);
      continue;
    }
    int answer = WaitByte(fd, kClaimWaitMs, m.wake_fd);
    if (answer != kClaim) {
      ::close(fd);
      continue;
    }
    std::lock_guard<std::mutex> l(m.conn_mu);
    m.conn = std::make_unique<PipeConnection>(fd);
    SetLastError(0);
    return true;
  }
}

bool PipeServer::Read(void* buf, uint32_t len, uint32_t* got) {
  if (got) *got = 0;
  if (!impl_->conn) {
    SetLastError(err::kPipeNotConnected);
    return false;
  }
  if (PipeFault(fop::kPipeRead, impl_->conn->stream(), impl_->name, &len)) return false;
  uint32_t n = 0;
  bool ok = impl_->conn->ReadMessage(buf, len, &n);
  faultdetail::AfterRead(impl_->conn->stream(), n);
  if (got) *got = n;
  return ok;
}

bool PipeServer::Write(const void* buf, uint32_t len, uint32_t* written) {
  if (written) *written = 0;
  if (!impl_->conn) {
    SetLastError(err::kPipeNotConnected);
    return false;
  }
  if (PipeFault(fop::kPipeWrite, impl_->conn->stream(), impl_->name)) return false;
  if (!impl_->conn->WriteMessage(buf, len)) return false;
  if (written) *written = len;
  return true;
}

bool PipeServer::SetTimeout(uint32_t ms) {
  if (!impl_->conn) {
    SetLastError(err::kPipeNotConnected);
    return false;
  }
  impl_->conn->SetTimeout(ms);
  return true;
}

bool PipeServer::Flush() {
  if (!impl_->conn) {
    SetLastError(err::kPipeNotConnected);
    return false;
  }
  return impl_->conn->Flush();
}

bool PipeServer::WaitForData(uint32_t ms) {
  if (!impl_->conn) {
    SetLastError(err::kPipeNotConnected);
    return false;
  }
  if (impl_->conn->WaitReadable(ms)) return true;
  SetLastError(err::kSemTimeout);
  return false;
}

bool PipeServer::PeerDataPending() const {
  std::lock_guard<std::mutex> l(impl_->conn_mu);
  return impl_->conn && impl_->conn->PeerPending();
}

bool PipeServer::Disconnect() {
  std::lock_guard<std::mutex> l(impl_->conn_mu);
  if (!impl_->conn) {
    SetLastError(err::kPipeNotConnected);
    return false;
  }
  impl_->conn.reset();
  return true;
}

void PipeServer::Close() {
  Impl& m = *impl_;
  m.closed = true;
  if (m.wake_fd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(m.wake_fd, &one, sizeof one);
  }
  std::lock_guard<std::mutex> l(m.conn_mu);
  if (m.conn) m.conn->Shutdown();
}

bool PipeServer::IsConnected() const { return impl_->conn != nullptr; }
const std::u16string& PipeServer::Name() const { return impl_->name; }

// ---------------------------------------------------------------------------
// Client

namespace {

// Connects to the pipe's socket and waits up to `wait_ms` for a grant.
// Returns the socket, or -1 with the last error set (2, 5, 231 or 121);
// `*queue_full` tells a connection refused because the server's queue of
// waiting clients is full.
int ConnectAndWaitGrant(std::u16string_view name, int wait_ms, ErrorCode busy_code, bool* queue_full = nullptr) {
  if (queue_full) *queue_full = false;
  if (!IsPipeName(name)) {
    SetLastError(err::kInvalidName);
    return -1;
  }
  std::filesystem::path file = PipeDir() / NameHash(name);
  SockAddr sa;
  if (!sa.Set(file)) {
    SetLastError(err::kFilenameExcedRange);
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa.addr), sa.len) != 0) {
    int e = errno;
    ::close(fd);
    if (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR)
      SetLastError(err::kFileNotFound);
    else if (e == EACCES || e == EPERM)
      SetLastError(err::kAccessDenied);
    else if (e == EAGAIN) {
      SetLastError(busy_code);  // backlog full
      if (queue_full) *queue_full = true;
    }
    else
      SetLastErrorFromErrno(e);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (!PeerIsSameUser(fd)) {
    ::close(fd);
    SetLastError(err::kAccessDenied);
    return -1;
  }
  int b = WaitByte(fd, wait_ms);
  if (b != kGrant) {
    ::close(fd);
    SetLastError(busy_code);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<PipeClient> PipeClient::Open(std::u16string_view name) {
  int fd = ConnectAndWaitGrant(name, kGrantWaitOpenMs, err::kPipeBusy);
  if (fd < 0) return nullptr;
  if (SendAll(fd, &kClaim, 1) != 1) {
    ::close(fd);
    SetLastError(err::kPipeBusy);
    return nullptr;
  }
  SetLastError(0);
  auto client = std::unique_ptr<PipeClient>(new PipeClient(std::make_unique<PipeConnection>(fd)));
  client->name_ = name;
  return client;
}

bool PipeClient::WaitForPipe(std::u16string_view name, uint32_t timeout_ms) {
  int wait = timeout_ms == 0 ? 3000 : (timeout_ms == kInfinite ? -1 : static_cast<int>(timeout_ms));
  if (wait < 0) wait = 24 * 3600 * 1000;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
  int fd;
  for (;;) {
    bool queue_full = false;
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    fd = ConnectAndWaitGrant(name, std::max(left, 0), err::kSemTimeout, &queue_full);
    if (fd >= 0 || !queue_full) break;
    // The queue of waiting clients is full: nothing tells when a place
    // frees, so try again shortly, until the time-out.
    if (left <= 0) {
      SetLastError(err::kSemTimeout);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
  }
  if (fd < 0) return false;
  SendAll(fd, &kRelease, 1);
  ::close(fd);
  SetLastError(0);
  return true;
}

PipeClient::PipeClient(std::unique_ptr<PipeConnection> conn) : conn_(std::move(conn)) {}
PipeClient::~PipeClient() = default;

bool PipeClient::Read(void* buf, uint32_t len, uint32_t* got) {
  if (!conn_) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (PipeFault(fop::kPipeRead, conn_->stream(), name_, &len)) {
    if (got) *got = 0;
    return false;
  }
  uint32_t n = 0;
  bool ok = message_mode_ ? conn_->ReadMessage(buf, len, &n) : conn_->ReadBytes(buf, len, &n);
  faultdetail::AfterRead(conn_->stream(), n);
  if (got) *got = n;
  return ok;
}

bool PipeClient::Write(const void* buf, uint32_t len, uint32_t* written) {
  if (written) *written = 0;
  if (!conn_) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (PipeFault(fop::kPipeWrite, conn_->stream(), name_)) return false;
  if (!conn_->WriteMessage(buf, len)) return false;
  if (written) *written = len;
  return true;
}

bool PipeClient::Flush() {
  if (!conn_) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  return conn_->Flush();
}

void PipeClient::SetMessageMode(bool on) { message_mode_ = on; }
void PipeClient::Close() { conn_.reset(); }

}  // namespace plat
