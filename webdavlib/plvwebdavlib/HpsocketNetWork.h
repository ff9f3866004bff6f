#pragma once
// Transport type 1: REST requests as HTTP/1.1 text (absolute-form request
// line) over a CHPSocketNew TLS connection; the body goes out in pieces and
// the last piece waits for the answer (or the request's time-out: -996). A
// close before the answer was complete gives -995, an answer beyond the
// reader's bound -994; a close after a complete answer is no error. The
// error record is written on the caller's thread only.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "plat/file.h"

#include "HPSocketNew.h"
#include "HandlerInterfaces.h"

class HpsocketNetWork : public NetWorkHandler, public CSocketCallbackNew {
 public:
  HpsocketNetWork();
  ~HpsocketNetWork() override;
  HpsocketNetWork(const HpsocketNetWork&) = delete;
  HpsocketNetWork& operator=(const HpsocketNetWork&) = delete;

  bool Connect(const std::string& host) override;
  bool IsConnected() override;
  void SendHeader(const RequestHead& head) override;
  bool SendData(const uint8_t* body, uint32_t length) override;
  // The body goes out from the owner's memory, which the socket holds until
  // sent (without an owner, from a copy).
  bool SendSharedData(const std::shared_ptr<const void>& owner, const uint8_t* body, uint32_t length) override;
  void Close() override;
  // For good: a wait for an answer ends at once, the connection is stopped,
  // and every later connect, header or body fails before anything is sent.
  // The mark is taken under the exchange's lock, so an exchange that begins
  // just after the call still sees it.
  void Abort() override;

  void OnClose(int32_t errorCode) override { OnSocketClose(errorCode); }
  void OnHeader(const char* data, int32_t length) override { OnSocketHeader(data, length); }
  void OnBody(const char* data, int32_t length) override { OnSocketBody(data, length); }

  void OnSocketClose(int32_t code);
  void OnSocketHeader(const char* data, int32_t length);
  void OnSocketBody(const char* data, int32_t length);

  CHPSocketNew& Socket() { return m_socket; }

 private:
  CHPSocketNew m_socket;
  // Serialises the socket's client being made anew (Connect) with a stop
  // from another thread (Close, Abort); never taken on the I/O thread.
  std::mutex m_socketLock;
  bool m_bWriteToFile = false;
  int32_t m_nAnswerTimeout = 0;
  bool m_bAnswered = false;     // an answer body or a close has arrived: the wait ends
  bool m_bBodyDone = false;     // the answer's body arrived
  bool m_bClosedEarly = false;  // the connection closed before it
  int32_t m_nCloseCode = 0;     // that close's code
  int64_t m_nRemaining = 0;
  bool m_bAborted = false;      // Abort was called: nothing more is sent
  uint64_t m_nCloses = 0;       // Close calls so far
  uint64_t m_nClosesAtHeader = 0;
  bool m_bNoConnection = false;  // the exchange found no connection at its header
  // Under m_lock.
  bool AnswerWaitOver() const {
    return m_bAnswered || m_bAborted || m_bNoConnection || m_nCloses != m_nClosesAtHeader;
  }
  std::condition_variable m_cvAnswer;
  std::mutex m_lock;
  // Held by the I/O thread while it hands an answer to the callback target;
  // the exchange's thread takes it once its wait is over and closes the
  // delivery, so that a late answer (after a stop, a time-out or a close)
  // never reaches the processor while its thread goes on. Taken before
  // m_lock, never with it held.
  std::mutex m_deliverLock;
  bool m_bDeliver = false;  // under m_deliverLock: the running exchange takes answers
  plat::File m_downloadFile;
};
