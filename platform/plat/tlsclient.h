#pragma once
// A TLS client connection on OpenSSL with its own I/O thread.
//
// Start() connects synchronously (directly, or through an HTTP CONNECT or
// SOCKS5 proxy, with user and password when set), following the machine's
// connection map for the final destination while the host name stays the one
// used for SNI and the certificate check. The TLS handshake then runs on the
// connection's I/O thread; the listener hears of it (OnHandshake), of every
// received block (OnReceive) and of the end of the connection (OnClose, with
// the operation and an error code). Send() queues the bytes and returns at
// once; PendingBytes() tells how many still wait to go out.
//
// Error codes of a failed start (LastErrorCode):
//   kErrSocketCreate 3     no socket, or the name did not resolve
//   kErrConnectServer 11   TCP connect to the server or proxy failed
//   kErrProxyProtocol 201  the proxy did not speak its protocol, or closed
//   kErrProxyAuth 202      the proxy refused the user and password
//   kErrProxyTunnel 203    the proxy could not open the tunnel (or in time)
//   kErrIllegalState 1, kErrInvalidParam 2, kErrSslEnvNotReady 101
// Close error codes: 0 for an orderly end (peer's close or Stop), 10054 for a
// reset by the peer, 134 (EPROTO) for a TLS failure, otherwise the errno.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace plat::tls {

inline constexpr int kErrOk = 0;
inline constexpr int kErrIllegalState = 1;
inline constexpr int kErrInvalidParam = 2;
inline constexpr int kErrSocketCreate = 3;
inline constexpr int kErrConnectServer = 11;
inline constexpr int kErrNetwork = 12;
inline constexpr int kErrDataSend = 14;
inline constexpr int kErrSslEnvNotReady = 101;
inline constexpr int kErrProxyProtocol = 201;
inline constexpr int kErrProxyAuth = 202;
inline constexpr int kErrProxyTunnel = 203;

inline constexpr int kCloseReset = 10054;
inline constexpr int kCloseTlsFailure = 134;

// What the connection was doing when it ended.
enum class SocketOperation : int { Unknown = 0, Connect = 2, Send = 3, Receive = 4, Close = 5 };

enum class ProxyKind : int { None = 0, Http = 1, Socks5 = 2 };

// Certificate checks of the client context.
enum class VerifyMode : int { None = 0, Peer = 1 };

class Client;

// Events, called on the connection's I/O thread. Return values are kept for
// the callers' own bookkeeping (1: ignored, 0: handled) and not acted on.
// Each default returns 1. The destructor is the class's key function: its
// virtual table and type information live in the layer alone.
class ClientListener {
 public:
  virtual ~ClientListener();
  virtual int OnPrepareConnect(Client& client, uint64_t connId);
  virtual int OnConnect(Client& client, uint64_t connId);
  virtual int OnHandshake(Client& client, uint64_t connId);
  virtual int OnSend(Client& client, uint64_t connId, const uint8_t* data, int length);
  virtual int OnReceive(Client& client, uint64_t connId, const uint8_t* data, int length);
  virtual int OnClose(Client& client, uint64_t connId, SocketOperation op, int errorCode);
};

class Client {
 public:
  explicit Client(ClientListener* listener);
  ~Client();  // stops (without an OnClose to a listener being destroyed is the caller's care)
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Client context: verification mode, own certificate and key (may be empty),
  // the key's password, and a CA file or folder (empty: the machine's bundle,
  // that is the system store plus the machine root's test CA).
  bool SetupSslContext(VerifyMode mode, const std::string& certFile = {}, const std::string& keyFile = {},
                       const std::string& keyPassword = {}, const std::string& caFileOrDir = {});
  void CleanupSslContext();

  // Proxy used by StartViaProxy: the destination the proxy connects to, and
  // the kind with user and password (empty user: no authentication).
  void SetProxyDestination(const std::string& host, uint16_t port);
  void SetProxyKind(ProxyKind kind, const std::string& user, const std::string& password);

  // Time limit of the connect (and proxy negotiation) of a start, in ms.
  void SetConnectTimeout(int ms);

  // Synchronous starts; false with LastErrorCode set. The handshake follows
  // on the I/O thread (OnHandshake or OnClose).
  bool Start(const std::string& host, uint16_t port);
  bool StartViaProxy(const std::string& proxyHost, uint16_t proxyPort);

  // Ends the connection; OnClose(Close, 0) follows when one was up. Safe from
  // any thread, also from inside a listener event.
  bool Stop();

  // Queues bytes for sending (a copy is kept). False when not connected.
  bool Send(const uint8_t* data, int length);
  // Queues bytes that `owner` keeps alive, without a copy: the connection
  // holds the owner until the bytes are written (or it ends) and lets go of
  // it on its I/O thread. The bytes must not change meanwhile. Without an
  // owner, as Send.
  bool SendShared(std::shared_ptr<const void> owner, const uint8_t* data, int length);

  int LastErrorCode() const { return m_lastError.load(); }
  std::string LastErrorDesc() const;
  // Last TLS error text (empty when none).
  std::string LastSslErrorText() const;
  uint64_t ConnectionId() const { return m_connId.load(); }
  bool GetLocalAddress(std::string& address, uint16_t& port) const;
  int64_t PendingBytes() const { return m_pending.load(); }
  // Waits at most ms until fewer than `mark` bytes are pending or the
  // connection has ended; true when below the mark.
  bool WaitPendingBelow(int64_t mark, int ms) const;
  bool IsHandshaken() const { return m_handshaken.load(); }
  // True when the last handshake resumed a session of an earlier connection.
  // Clients whose context has no own certificate share it with the clients
  // of the same settings, and keep the sessions servers hand out (a few per
  // context, server name and address, each used once); a session is only
  // kept from a handshake that passed the context's checks.
  bool SessionResumed() const;

  // errno of the last failing system call of this thread's last start or send.
  static int LastSystemError();

 private:
  struct Impl;
  bool StartCommon(const std::string& connectHost, uint16_t connectPort, bool viaProxy);
  void SetError(int code, const std::string& desc);

  ClientListener* m_listener;
  std::unique_ptr<Impl> m_impl;
  std::atomic<int> m_lastError{0};
  std::atomic<uint64_t> m_connId{0};
  std::atomic<int64_t> m_pending{0};
  std::atomic<bool> m_handshaken{false};
};

}  // namespace plat::tls
