#pragma once
// The libcurl transport: one easy handle reused for every exchange until
// Close, so the TLS connection to each host it was sent to stays alive. Follows the machine's
// connection map and trusts its test CA; peer and host verification on.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "CurlTrust.h"
#include "plat/file.h"

#include "HandlerInterfaces.h"

class CurlNetWork : public NetWorkHandler {
 public:
  CurlNetWork();
  ~CurlNetWork() override;
  CurlNetWork(const CurlNetWork&) = delete;
  CurlNetWork& operator=(const CurlNetWork&) = delete;

  bool Connect(const std::string& host) override;
  bool IsConnected() override;
  // The handle's connection cache keeps a connection to each host.
  bool KeepsAConnectionPerHost() const override { return true; }
  void SendHeader(const RequestHead& head) override;
  bool SendData(const uint8_t* body, uint32_t length) override;
  void Close() override;
  void Abort() override;

  // libcurl's result of the last transfer (0 success).
  int LastCurlCode() const { return m_nLastCurlCode; }

  // Largest answer body kept in memory, as the socket readers' bound: an
  // answer announced or grown past it is dropped, the transfer broken off,
  // and the exchange fails with -994 ("ErrSocketRecvTooLarge"). A body
  // written to a download file has no bound.
  static constexpr int64_t kMaxAnswerBytes = 64 * 1024 * 1024;

 private:
  void ApplyProxySettings();
  void FreeExchange();
  static size_t OnWriteBody(char* ptr, size_t size, size_t count, void* self);
  static size_t OnWriteFile(char* ptr, size_t size, size_t count, void* self);
  static size_t OnWriteHeader(char* ptr, size_t size, size_t count, void* self);
  static int OnProgress(void* self, int64_t, int64_t, int64_t, int64_t);

  static size_t OnReadStream(char* ptr, size_t size, size_t count, void* self);
  int Perform();
  int PerformLocked();
  void JoinWorker();

  plat::File m_downloadFile;
  std::string m_strBody;
  std::string m_strHeader;
  std::string m_strMethod;
  // Set and freed under m_lock, used only under it; IsConnected reads it
  // without the lock (a running transfer holds the lock).
  std::atomic<void*> m_pCurl{nullptr};
  std::atomic<bool> m_bCancel{false};
  std::mutex m_lock;
  // exchange state kept until the transfer ends
  void* m_pHeaderList = nullptr;
  void* m_pConnectTo = nullptr;
  std::string m_strUrl;
  CurlTrustPaths m_trust;  // read by the TLS context callback during a transfer
  std::string m_strProxyHost, m_strProxyCredentials;
  int m_nLastCurlCode = 0;
  bool m_bAnswerTooLarge = false;  // the last answer went past kMaxAnswerBytes
  // A body longer than its first piece (a streamed upload) is sent by a
  // transfer on a worker thread that takes each piece as SendData brings it.
  int64_t m_nStreamTotal = 0;
  int64_t m_nStreamFed = 0;
  std::thread m_worker;
  std::mutex m_streamLock;
  std::condition_variable m_streamCv;
  const uint8_t* m_pPiece = nullptr;
  size_t m_nPieceLen = 0, m_nPiecePos = 0;
  bool m_bPieceReady = false;
  bool m_bTransferDone = false;
};
