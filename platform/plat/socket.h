#pragma once
// TCP sockets for the product's own protocol clients.
//
// Address lookup for stream sockets (families configured on the machine,
// IPv4 only when asked) that follows the machine's connection map, so the
// mapped address is dialled while the caller keeps the original host name for
// its certificate check; non-blocking connects and a bounded "blocking" one
// that waits together with a wake-up pair; binding; the local address; reads
// and writes that never raise SIGPIPE; one wait over a socket and a wake-up
// pair; and the wake-up pair itself.
//
// Failures leave an error number for the calling thread in the product's
// numbering (host errno values are mapped): would-block 10035, interrupted 4,
// connection reset 10054, refused 10061, timed out 10060, the TLS failure
// number 134, lookup failures 11001 to 11004 ...
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat::sock {

inline constexpr int kInterrupted = 4;
inline constexpr int kTryAgain = 11;  // the runtime's own would-block number, compared alike
inline constexpr int kNoMemory = 12;
inline constexpr int kProtocolError = 134;
inline constexpr int kOperationAborted = 995;  // a wait ended by its cancel check
inline constexpr int kBadSocket = 10009;
inline constexpr int kAccessDenied = 10013;
inline constexpr int kInvalidArgument = 10022;
inline constexpr int kTooManySockets = 10024;
inline constexpr int kWouldBlock = 10035;
inline constexpr int kInProgress = 10036;
inline constexpr int kAlready = 10037;
inline constexpr int kNotSocket = 10038;
inline constexpr int kMessageSize = 10040;
inline constexpr int kFamilyNotSupported = 10047;
inline constexpr int kAddressInUse = 10048;
inline constexpr int kAddressNotAvailable = 10049;
inline constexpr int kNetworkDown = 10050;
inline constexpr int kNetworkUnreachable = 10051;
inline constexpr int kConnectionAborted = 10053;
inline constexpr int kConnectionReset = 10054;
inline constexpr int kNoBuffers = 10055;
inline constexpr int kIsConnected = 10056;
inline constexpr int kNotConnected = 10057;
inline constexpr int kShutdown = 10058;
inline constexpr int kTimedOut = 10060;
inline constexpr int kConnectionRefused = 10061;
inline constexpr int kHostUnreachable = 10065;
inline constexpr int kHostNotFound = 11001;
inline constexpr int kLookupTryAgain = 11002;
inline constexpr int kLookupFailed = 11003;
inline constexpr int kNoAddress = 11004;

// The calling thread's last socket error number.
int LastError();
void SetLastError(int code);
// The number of a host errno value, and of a getaddrinfo result.
int ErrorFromErrno(int e);
int ErrorFromLookup(int gaiResult);
// A short English text for a number of this numbering (unknown numbers get
// "Unknown error <n>.").
std::string ErrorText(int code);

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = 0;
};

// Looks host:port up for stream sockets, asking only for the families
// configured on the machine, IPv4 only with `ipv4Only`. With `followMap` the
// machine's connection map decides the address and port dialled first.
// 0, or the error number (also left as LastError()).
int Lookup(const std::string& host, uint16_t port, bool ipv4Only, bool followMap, std::vector<Address>* out);

// A TCP socket of `family` (close-on-exec); -1 with LastError().
int Open(int family);
void Close(int fd);
bool SetNonBlocking(int fd);
bool Bind(int fd, const Address& address);

// Starts a connect on a non-blocking socket: 0 connected, -1 pending
// (LastError() kInProgress), or the error number.
int ConnectStart(int fd, const Address& address);
// Waits for a pending connect: 0 connected, else the error number (kTimedOut
// after `timeoutMs`, kOperationAborted when `cancelled` answers true once the
// wake-up read end `wakeFd` became readable; its bytes are drained). wakeFd
// may be -1 and `cancelled` empty.
int ConnectFinish(int fd, int timeoutMs, int wakeFd, const std::function<bool()>& cancelled);
// The bound of a blocking connect: machine setting "net.connect_timeout_ms",
// default 21000 (a Windows host gives up after about 21 s, Linux after about
// 127 s).
int ConnectTimeoutMs();

// The socket's local IPv4 address and port (false for other families).
bool LocalAddressV4(int fd, std::string* address, uint16_t* port);

// The bytes of an IPv4 (dotted quad) or IPv6 address literal; false when the
// text is no such literal.
bool ParseIpv4(const std::string& text, unsigned char out[4]);
bool ParseIpv6(const std::string& text, unsigned char out[16]);

// Reads and writes; -1 with LastError(), 0 from Recv when the peer closed.
// Writes never raise SIGPIPE.
long Recv(int fd, void* buffer, size_t length);
long Send(int fd, const void* data, size_t length);

// Waits for the socket (readable, and writable when asked) and the wake-up
// read end (readable), up to timeoutMs (negative: no limit). The number of
// ready descriptors, 0 after the time-out, -1 with LastError().
struct WaitResult {
  bool readable = false;
  bool writable = false;
  bool wake = false;
};
int Wait(int fd, bool wantWrite, int wakeFd, int timeoutMs, WaitResult* result);

// The wake-up pair: two connected non-blocking descriptors; a byte written
// to the write end makes the read end readable. False with LastError().
bool OpenWakePair(int* readEnd, int* writeEnd);
// Writes one zero byte (a full pair is already awake: no error).
void Wake(int writeEnd);
// Reads what is waiting on the read end; the number of bytes.
int DrainWake(int readEnd);

}  // namespace plat::sock
