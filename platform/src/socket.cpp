// TCP sockets: lookup through the connection map, bounded connects, reads,
// writes and waits with the product's error numbers.
#include "plat/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "fault_internal.h"
#include "plat/netmap.h"
#include "plat/settings.h"
#include "plat/fault_testing.h"
#include "plat/utf.h"

namespace plat::sock {

namespace {

// The calling thread's last socket error, in the product's numbers. The functions below record it
// through Fail. Success does not clear it, so it means something only right after a call that
// reported a failure. Being per thread, it must be read on the thread that made the call.
thread_local int t_lastError = 0;

// Records the code and hands it back, so a function that returns error codes can store and return
// in one statement. Functions that return -1 or false call it for the recording alone.
int Fail(int code) {
  t_lastError = code;
  return code;
}

// "address:port" of a socket address, as the fault rules name a connection.
std::u16string AddressName(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof(text));
    port = ntohs(in->sin6_port);
  }
  return Utf8To16(std::string(text) + ":" + std::to_string(port));
}

// Asks the kernel for the peer at each call. The name is empty when there is none to tell, such as
// on a socket that is not connected.
std::u16string PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return AddressName(reinterpret_cast<const sockaddr*>(&ss));
}

// Fault state is kept by descriptor number, and the system hands numbers out again. Open and Close
// both call this so that a new socket does not inherit what was noted for an earlier one.
void ForgetSocket(int fd) { faultdetail::Forget(static_cast<uint64_t>(fd)); }

// A reset as the peer would see it: the connection is torn down.
void ResetConnection(int fd) {
  // Linger on with a zero timeout makes closing drop unsent data instead of sending it in the
  // background. The descriptor itself stays open here, and its owner still has to pass it to
  // Close.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

int LastError() { return t_lastError; }
void SetLastError(int code) { t_lastError = code; }

int ErrorFromErrno(int e) {
  switch (e) {
    case 0: return 0;
    case EINTR: return kInterrupted;
    case ENOMEM: return kNoMemory;
    case EPROTO: return kProtocolError;
    case EBADF: return kBadSocket;
    case EACCES: case EPERM: return kAccessDenied;
    case EINVAL: return kInvalidArgument;
    case EMFILE: case ENFILE: return kTooManySockets;
#if EAGAIN != EWOULDBLOCK
    // Where the two names share one value, a second case label would not compile.
    case EWOULDBLOCK:
#endif
    case EAGAIN: return kWouldBlock;
    case EINPROGRESS: return kInProgress;
    case EALREADY: return kAlready;
    case ENOTSOCK: return kNotSocket;
    case EMSGSIZE: return kMessageSize;
    case EAFNOSUPPORT: case EPFNOSUPPORT: case EPROTONOSUPPORT: return kFamilyNotSupported;
    case EADDRINUSE: return kAddressInUse;
    case EADDRNOTAVAIL: return kAddressNotAvailable;
    case ENETDOWN: return kNetworkDown;
    case ENETUNREACH: return kNetworkUnreachable;
    case ECONNABORTED: return kConnectionAborted;
    // A write to a connection the peer has torn down: a reset, as Windows
    // reports it.
    case ECONNRESET: case EPIPE: return kConnectionReset;
    case ENOBUFS: return kNoBuffers;
    case EISCONN: return kIsConnected;
    case ENOTCONN: return kNotConnected;
    case ESHUTDOWN: return kShutdown;
    case ETIMEDOUT: return kTimedOut;
    case ECONNREFUSED: return kConnectionRefused;
    case EHOSTUNREACH: case EHOSTDOWN: return kHostUnreachable;
    // An errno without a mapping passes through unchanged, so a caller can also see a raw system
    // number.
    default: return e;
  }
}

int ErrorFromLookup(int gai) {
  switch (gai) {
    case 0: return 0;
    case EAI_NONAME: return kHostNotFound;
    case EAI_AGAIN: return kLookupTryAgain;
    case EAI_FAIL: return kLookupFailed;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
    case EAI_FAMILY: return kNoAddress;
    case EAI_MEMORY: return kNoMemory;
    // The real cause is in errno here, so this must run straight after getaddrinfo, before another
    // call can overwrite it.
    case EAI_SYSTEM: return ErrorFromErrno(errno);
    default: return kLookupFailed;
  }
}

std::string ErrorText(int code) {
  switch (code) {
    case 0: return "No error.";
    case kInterrupted: return "Interrupted function call.";
    case kTryAgain: case kWouldBlock: return "Resource temporarily unavailable.";
    case kNoMemory: return "Not enough memory.";
    case kProtocolError: return "Protocol error.";
    case kOperationAborted: return "The operation was cancelled.";
    case kBadSocket: return "Bad socket.";
    case kAccessDenied: return "Permission denied.";
    case kInvalidArgument: return "Invalid argument.";
    case kTooManySockets: return "Too many open sockets.";
    case kInProgress: return "Operation now in progress.";
    case kAlready: return "Operation already in progress.";
    case kNotSocket: return "Socket operation on a non-socket.";
    case kMessageSize: return "Message too long.";
    case kFamilyNotSupported: return "Address family not supported.";
    case kAddressInUse: return "Address already in use.";
    case kAddressNotAvailable: return "Cannot assign the requested address.";
    case kNetworkDown: return "The network is down.";
    case kNetworkUnreachable: return "The network is unreachable.";
    case kConnectionAborted: return "The connection was aborted.";
    case kConnectionReset: return "Connection reset by peer.";
    case kNoBuffers: return "No buffer space available.";
    case kIsConnected: return "The socket is already connected.";
    case kNotConnected: return "The socket is not connected.";
    case kShutdown: return "Cannot send after the socket was shut down.";
    case kTimedOut: return "Connection timed out.";
    case kConnectionRefused: return "Connection refused.";
    case kHostUnreachable: return "No route to host.";
    case kHostNotFound: return "Host not found.";
    case kLookupTryAgain: return "Host not found, try again.";
    case kLookupFailed: return "The name lookup failed.";
    case kNoAddress: return "The name has no address of the requested kind.";
    default: return "Unknown error " + std::to_string(code) + ".";
  }
}

// Resolves a name to the stream addresses to dial, in the resolver's order. Returns 0 with at
// least one address, or an error code that is also stored as the last error; the list is emptied
// first, so a failure leaves it empty.
int Lookup(const std::string& host, uint16_t port, bool ipv4Only, bool followMap, std::vector<Address>* out) {
  out->clear();
  std::string dialHost = host;
  uint16_t dialPort = port;
  if (followMap) {
    if (auto t = netmap::Resolve(host, port)) {
      // Either half of a map entry may be left open: an entry with an empty address and port 8443,
      // found for port 443, dials the original host at 8443.
      if (!t->address.empty()) dialHost = t->address;
      if (t->port != 0) dialPort = t->port;
    }
  }
  addrinfo hints{};
  hints.ai_family = ipv4Only ? AF_INET : AF_UNSPEC;
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(dialPort);
  int gai = ::getaddrinfo(dialHost.c_str(), portText.c_str(), &hints, &res);
  if (gai != 0) return Fail(ErrorFromLookup(gai));
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Address a;
    // An address that would not fit the storage is skipped, which keeps the copy below within
    // bounds.
    if (ai->ai_addrlen > sizeof(a.storage)) continue;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    a.family = ai->ai_family;
    out->push_back(a);
  }
  ::freeaddrinfo(res);
  if (out->empty()) return Fail(kNoAddress);
  return 0;
}

int Open(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    Fail(ErrorFromErrno(errno));
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // The number may have belonged to a descriptor that was closed without going through Close.
  ForgetSocket(fd);
  return fd;
}

void Close(int fd) {
  if (fd < 0) return;
  // Forgotten before the close: once closed, another thread may be given the same number, and its
  // fresh state would be wiped instead.
  ForgetSocket(fd);
  ::close(fd);
}

bool SetNonBlocking(int fd) {
  // The current flags are read first so that setting the new one keeps the others.
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    Fail(ErrorFromErrno(errno));
    return false;
  }
  return true;
}

bool Bind(int fd, const Address& address) {
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    Fail(ErrorFromErrno(errno));
    return false;
  }
  return true;
}

// Begins a connect and has three outcomes: 0 when connected at once, -1 when it is under way and
// ConnectFinish must wait for it, or the error code. The socket has to be non-blocking first, or
// the connect call itself waits. An injected fault returns its code without touching the network.
int ConnectStart(int fd, const Address& address) {
  if (faultdetail::Active()) {
    uint32_t code = 0;
    if (faultdetail::Hit(fop::kConnect, AddressName(reinterpret_cast<const sockaddr*>(&address.storage)), &code))
      return Fail(static_cast<int>(code));
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) return 0;
  int code = ErrorFromErrno(errno);
  Fail(code);
  if (code == kInProgress || code == kWouldBlock) return -1;
  return code;
}

// Waits for a connect that ConnectStart left under way. Returns 0 or an error code, and leaves the
// descriptor open in both cases. A timeout of zero or less fails with kTimedOut without polling.
int ConnectFinish(int fd, int timeoutMs, int wakeFd, const std::function<bool()>& cancelled) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    // Worked out anew on each pass, so interruptions and wakes do not extend the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fail(kTimedOut);
    pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(p, wakeFd >= 0 ? 2 : 1, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrorFromErrno(errno));
    }
    if (r == 0) continue;  // the deadline check above ends it
    if (wakeFd >= 0 && (p[1].revents & POLLIN)) {
      // Emptied before the question is asked, or the next poll would return at once for the same
      // wake. A wake without cancellation just goes on waiting.
      DrainWake(wakeFd);
      if (cancelled && cancelled()) return Fail(kOperationAborted);
    }
    if (p[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
      int err = 0;
      socklen_t len = sizeof(err);
      // Poll only tells that the attempt has ended; SO_ERROR tells how, with zero for connected.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) return 0;
      return Fail(ErrorFromErrno(err));
    }
  }
}

int ConnectTimeoutMs() {
  long long v = MachineSettingInt("net.connect_timeout_ms", 21000);
  // An out-of-range setting falls back to the default rather than to the nearest limit: 600000 is
  // kept, 600001 becomes 21000.
  if (v <= 0 || v > 600000) v = 21000;
  return static_cast<int>(v);
}

bool LocalAddressV4(int fd, std::string* address, uint16_t* port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    Fail(ErrorFromErrno(errno));
    return false;
  }
  // An IPv6 socket yields false with both outputs untouched.
  if (ss.ss_family != AF_INET) return false;
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
  *address = text;
  *port = ntohs(in->sin_port);
  return true;
}

bool ParseIpv4(const std::string& text, unsigned char out[4]) { return ::inet_pton(AF_INET, text.c_str(), out) == 1; }

bool ParseIpv6(const std::string& text, unsigned char out[16]) {
  return ::inet_pton(AF_INET6, text.c_str(), out) == 1;
}

// Returns the bytes read, 0 once the peer has ended its side, or -1 with the last error set.
long Recv(int fd, void* buffer, size_t length) {
  if (faultdetail::Active()) {
    // The length goes by pointer, so the fault rules can change how much the read below asks for.
    faultdetail::StreamCheck c = faultdetail::BeforeRead(fop::kSocketRead, static_cast<uint64_t>(fd), PeerName(fd), &length);
    if (c.reset) {
      ResetConnection(fd);
      Fail(kConnectionReset);
      return -1;
    }
    if (c.fail) {
      Fail(static_cast<int>(c.error));
      return -1;
    }
  }
  ssize_t n = ::recv(fd, buffer, length, 0);
  if (n < 0) {
    Fail(ErrorFromErrno(errno));
    return -1;
  }
  faultdetail::AfterRead(static_cast<uint64_t>(fd), n);
  return static_cast<long>(n);
}

long Send(int fd, const void* data, size_t length) {
  if (faultdetail::Active()) {
    faultdetail::StreamCheck c = faultdetail::BeforeWrite(fop::kSocketWrite, static_cast<uint64_t>(fd), PeerName(fd));
    if (c.reset) {
      ResetConnection(fd);
      Fail(kConnectionReset);
      return -1;
    }
    if (c.fail) {
      Fail(static_cast<int>(c.error));
      return -1;
    }
  }
  // MSG_NOSIGNAL turns a write to a torn-down connection into EPIPE, reported as kConnectionReset,
  // instead of a signal that would end the process. The count returned may be less than length,
  // and the caller sends the rest.
  ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
  if (n < 0) {
    Fail(ErrorFromErrno(errno));
    return -1;
  }
  return static_cast<long>(n);
}

// Waits on the socket, the wake end, or both; a negative descriptor is left out. Returns 0 on
// timeout, a positive count when something is ready, and -1 on failure. A negative timeout waits
// without limit.
int Wait(int fd, bool wantWrite, int wakeFd, int timeoutMs, WaitResult* result) {
  *result = WaitResult{};
  pollfd p[2];
  nfds_t n = 0;
  int sockIndex = -1, wakeIndex = -1;
  if (fd >= 0) {
    sockIndex = static_cast<int>(n);
    p[n++] = {fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
  }
  if (wakeFd >= 0) {
    wakeIndex = static_cast<int>(n);
    p[n++] = {wakeFd, POLLIN, 0};
  }
  int r = ::poll(p, n, timeoutMs < 0 ? -1 : timeoutMs);
  if (r < 0) {
    // Unlike ConnectFinish, a signal ends this wait, with kInterrupted as the last error.
    Fail(ErrorFromErrno(errno));
    return -1;
  }
  if (sockIndex >= 0) {
    // An error or hang-up reads as readable: the read reports it.
    result->readable = (p[sockIndex].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    result->writable = wantWrite && (p[sockIndex].revents & POLLOUT) != 0;
  }
  // The wake bytes are not read here: until DrainWake takes them, each further Wait on this end
  // returns at once.
  if (wakeIndex >= 0) result->wake = (p[wakeIndex].revents & POLLIN) != 0;
  return r;
}

bool OpenWakePair(int* readEnd, int* writeEnd) {
  int sv[2];
  // Both ends are non-blocking: DrainWake relies on it to stop when nothing is left, and Wake to
  // return when the buffer is full.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
    Fail(ErrorFromErrno(errno));
    *readEnd = *writeEnd = -1;
    return false;
  }
  *readEnd = sv[0];
  *writeEnd = sv[1];
  return true;
}

void Wake(int writeEnd) {
  if (writeEnd < 0) return;
  char zero = 0;
  ssize_t r;
  do {
    // A full buffer drops the byte without harm, as the unread ones already keep the other end
    // readable.
    r = ::send(writeEnd, &zero, 1, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
}

int DrainWake(int readEnd) {
  if (readEnd < 0) return 0;
  int total = 0;
  char buf[256];
  for (;;) {
    ssize_t r = ::recv(readEnd, buf, sizeof(buf), 0);
    if (r > 0) {
      total += static_cast<int>(r);
      // A short read means the buffer was emptied: 300 waiting bytes come as 256 and 44, then the
      // loop ends. After exactly 256, one more read finds nothing and ends it.
      if (r < static_cast<ssize_t>(sizeof(buf))) break;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  return total;
}


}  // namespace plat::sock
