#pragma once
// The TLS client connection of both socket paths to the drive service: port
// 443 of the API host, directly or through the configured proxy, with a
// connect wait, back-pressure on sends, the connection's local address, a
// proxy test, and (for the REST socket path) an HTTP/1.1 answer reader that
// hands each answer's header block and body to a CSocketCallbackNew.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "plat/tlsclient.h"

#include "ProxyConfig.h"

// Receives the answers of the REST socket path, on the socket's I/O thread.
class CSocketCallbackNew {
 public:
  virtual ~CSocketCallbackNew() = default;
  virtual void OnClose(int32_t errorCode) = 0;
  virtual void OnHeader(const char* data, int32_t length) = 0;
  virtual void OnBody(const char* data, int32_t length) = 0;
};

// Manual-reset event of the connect wait: set by the handshake and by a close.
class SocketConnectEvent {
 public:
  void Set();
  void Reset();
  bool Wait(uint32_t ms);  // true when set in time

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_bSet = false;
};

class CHPSocketNew : public plat::tls::ClientListener {
 public:
  CHPSocketNew();
  ~CHPSocketNew() override;
  CHPSocketNew(const CHPSocketNew&) = delete;
  CHPSocketNew& operator=(const CHPSocketNew&) = delete;

  // A fresh client (any earlier one released) with a TLS context that checks
  // the server certificate and host name; the callback may be null.
  bool CreateClient(CSocketCallbackNew* callback);
  // Port 443 of host, directly or through the configured proxy; true once
  // the TLS handshake completed within the connect wait.
  bool Connect(const std::u16string& host);
  // Empties the answer reader, then Connect.
  bool ResetAndConnect(const std::u16string& host);
  // The length sent, or -1. Waits while 10 MiB or more are pending; a
  // connection that ends meanwhile ends the wait with -1. The bytes are
  // copied, unless `owner` keeps them alive: then they are sent from the
  // buffer itself, which the connection holds until they are out.
  int32_t Send(const char* buffer, int32_t length, const std::shared_ptr<const void>& owner = nullptr);
  bool Stop();

  bool IsConnected() const { return m_nConnected.load() != 0; }
  int64_t GetConnectionId() const;
  int32_t GetLastErrorCode() const { return m_nLastError.load(); }
  uint32_t GetSendCount() const { return m_nSendCount.load(); }
  bool GetModeFlag() const { return m_nDelivering.load() == 1; }
  std::string GetLocalAddressUtf8() const;
  std::string GetRememberedLocalAddress() const;
  void RememberLocalAddressOnce();
  void PublishLocalAddress();

  // Tests the proxy entry towards target:443 (kind 1 HTTP, 2 SOCKS5):
  // 0 works, 1 proxy unusable, 2 credentials refused, 3 no tunnel or no
  // handshake in time, 4 anything else (also kinds other than 1 and 2).
  int32_t CheckProxy(const std::u16string& target, int32_t kind, const ProxyServerInfo& entry);

  // Largest answer either reader keeps (header lines, body or chunks and the
  // bytes not yet read, together): past it the answer is dropped and the
  // connection stopped.
  static constexpr int64_t kMaxAnswerBytes = 64 * 1024 * 1024;
  // True once an answer of this connection went past kMaxAnswerBytes.
  bool AnswerTooLarge() const { return m_bAnswerTooLarge.load(); }

  // Connect wait in ms (5000 by default).
  void SetConnectWait(uint32_t ms) { m_nConnectWait = ms; }
  uint32_t GetConnectWait() const { return m_nConnectWait; }

  // Port the sockets connect to (443; tests may change it only together
  // with the connection map, which keeps 443).
  static constexpr uint16_t kServicePort = 443;

 protected:
  // TLS client events.
  int OnHandshake(plat::tls::Client& client, uint64_t connId) override;
  int OnReceive(plat::tls::Client& client, uint64_t connId, const uint8_t* data, int length) override;
  int OnClose(plat::tls::Client& client, uint64_t connId, plat::tls::SocketOperation op, int errorCode) override;

  // REST answer reader.
  void ReadAnswer();
  bool ReadHeaderLine(const std::string& line);
  void ReadChunkSize(const std::string& line);
  bool AppendChunkData();
  void AppendContentBody();
  void TakeBytes(size_t n);
  void ResetReader();
  void ReleaseClient();
  // Drops the answer being read and stops the connection (from a receive event).
  void RefuseAnswer();

  std::unique_ptr<plat::tls::Client> m_pClient;
  std::unique_ptr<SocketConnectEvent> m_pConnectEvent;
  uint32_t m_nConnectWait = 5000;
  std::atomic<int16_t> m_nConnected{0};
  std::atomic<int32_t> m_nLastError{0};
  std::atomic<uint32_t> m_nSendCount{0};
  int32_t m_nContentLength = 0;
  // Both are also reset by a Stop from another thread: atomic.
  std::atomic<int32_t> m_nBodyMode{0};  // 0 none, 100 Content-Length, 101 chunked
  std::string m_strBody;
  std::string m_strChunk;
  int32_t m_nChunkSize = 0;
  std::string m_recvBuffer;
  size_t m_nRecvPos = 0;  // bytes of m_recvBuffer already read (dropped after each event)
  size_t m_nScanned = 0;  // unread bytes already searched for a line end
  std::string m_strHeader;
  std::string m_strCurLine;
  std::atomic<uint8_t> m_bSent{0};
  mutable std::mutex m_addrLock;
  std::string m_strRememberedLocal;
  std::atomic<int16_t> m_nDelivering{0};
  CSocketCallbackNew* m_pCallback = nullptr;
  std::atomic<int32_t> m_nReaderState{0};  // 0 header lines, 1 chunk-size line, 2 chunk data, 3 Content-Length body
  bool m_bSkipTrailer = false;
  std::atomic<bool> m_bAnswerTooLarge{false};
};
