#pragma once
// The TLS connection of the legacy command API: complete HTTP/1.1 request
// texts go out with Send; each answer comes back as one text (trimmed header
// lines with CR LF, an empty line, the body) through CSocketCallback, read by
// a buffer-based reader that runs under the socket's lock.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "HPSocketNew.h"

class CSocketCallback {
 public:
  virtual ~CSocketCallback() = default;
  virtual void OnClose(int32_t code) = 0;
  virtual void OnReceive(const char* answer, int32_t length) = 0;
};

class CHPSocket : public CHPSocketNew {
 public:
  CHPSocket();
  ~CHPSocket() override;

  // Owner (may be null), the receive buffer, then a new client without callback.
  bool Attach(CSocketCallback* owner);
  bool Connect(const std::u16string& host);
  // Changed is true when not connected, or when the local address differs
  // from the remembered one (which then becomes the current one).
  void CheckLocalAddressChanged(bool& changed);

  // Largest answer kept (64 MiB, header lines, body and unread bytes
  // together); past it, or at a declared length above it, the answer is
  // dropped, the connection stopped and the owner hears OnClose(-994).
  static constexpr int32_t kMaxBufferSize = static_cast<int32_t>(kMaxAnswerBytes);
  static constexpr int32_t kInitialBufferSize = 0x400000;

  // For tests: reader state (1 idle, 2 header lines, 3 body, 4 complete) and
  // the receive buffer's size.
  int32_t GetReaderState() const { return m_nState; }
  int32_t GetBufferSize() const { return m_nBufferSize; }

 protected:
  int OnReceive(plat::tls::Client& client, uint64_t connId, const uint8_t* data, int length) override;
  int OnClose(plat::tls::Client& client, uint64_t connId, plat::tls::SocketOperation op, int errorCode) override;

  static std::string TrimLine(const std::string& line);
  bool TakeLine(std::string& line);
  void ReadHttpResponse();
  void ReadHttpBody();
  int32_t MoveToBody(int32_t n);
  void Consume(int32_t n);
  bool EnsureBufferFor(int64_t needed);
  void DropOversizedAnswer();
  void ClearAnswer();

  CSocketCallback* m_pOwner = nullptr;
  std::recursive_mutex m_lock;
  std::vector<char> m_buffer;
  int32_t m_nFill = 0;     // unread bytes, from m_nStart on
  int32_t m_nStart = 0;
  int32_t m_nScanned = 0;  // unread bytes already searched for a line end
  int32_t m_nBufferSize = kInitialBufferSize;
  int32_t m_nState = 1;  // 1 idle, 2 header lines, 3 body, 4 complete
  int32_t m_nChunkRemaining = 0;
  std::string m_strStatusCode;
  bool m_bStatusLineRead = false;
  bool m_bLastChunk = false;  // the zero-size chunk was read; the empty line ends the answer
};
