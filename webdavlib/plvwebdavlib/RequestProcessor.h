#pragma once
// Runs one REST request at a time: adds the fixed header lines, picks the
// transport, keeps one connection per transport while the host stays the
// same (the libcurl transport keeps one per host), receives the answer, hands it to the request's reader, records the
// outcome and writes one log entry per exchange. Not thread-safe except
// CloseTransport, which may cancel a running exchange from another thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "HandlerInterfaces.h"
#include "RequestErrorInfo.h"

class RequestData;

// 0 no content type, 1 text (utf-8 or json), 2 binary.
int32_t IsJsonContentType(const std::string& line);

class RequestProcessor : public NetWorkCallbackHandler {
 public:
  explicit RequestProcessor(std::shared_ptr<RootCathiListHandler> rootList);

  void SetNetworkManager(std::shared_ptr<NetworkManger> manager) { m_pNetworkManager = std::move(manager); }
  void SetHeaderInfoHandler(std::shared_ptr<HeaderInfoHandler> h) { m_pHeaderInfoHandler = std::move(h); }
  void SetUtilHandler(std::shared_ptr<UtilHandler> h) { m_pUtilHandler = std::move(h); }
  void SetLogHandler(std::shared_ptr<LogHandler> h);

  // Returns the socket result code (0 on success).
  int64_t Execute(std::shared_ptr<RequestData> request, void* context, stWEBDAV_ERROR_INFO* errorInfo);
  void CloseTransport();
  // For good: the running exchange is broken off (without waiting for it)
  // and every later one fails before it is sent.
  void StopTransport();
  bool IsStopped() const { return m_bStopped.load(); }
  // True when the connection may carry a request of another caller: not
  // stopped, no request body begun and not ended, the last exchange without
  // any error, and its transport still connected. Not while an exchange runs.
  bool CanCarryAnother();

  int64_t OnHeader(const char* data, int32_t length) override;
  int64_t OnBody(const char* data, int32_t length) override;
  int64_t OnBodyBuffer(std::string& body) override;

  RequestErrorInfo& GetErrorInfo() { return m_errorInfo; }
  std::shared_ptr<RequestData> GetCurrentRequest() const;
  std::shared_ptr<HeaderInfoHandler> GetHeaderInfoHandler() const { return m_pHeaderInfoHandler; }
  std::shared_ptr<LogHandler> GetLogHandler() const { return m_pLogHandler; }
  std::shared_ptr<UtilHandler> GetUtilHandler() const { return m_pUtilHandler; }
  RootCathiListHandler* GetRootCathiListHandler() const { return m_pRootList.get(); }
  void GetErrorCodes(int32_t& socketResult, int32_t& httpStatus, int32_t& resultError) const;

  // The answer as the transport delivered it (for tests and diagnostics).
  const std::string& GetResponseHeaderText() const { return m_strHeaderText; }
  const std::string& GetResponseBody() const { return m_strBody; }
  // The host the current request's transport is connected to ("" when none).
  std::string GetConnectedHost() const;

 private:
  void SendRequest();
  void MakeHeaderText();
  void ParseHeaderLine(const std::string& line, bool statusLine);
  void WriteExchangeLog();
  // The host each transport type is connected to: a controller may hold a
  // connection of each type, to different hosts.
  void SetConnectedHost(int32_t type, std::string host);
  std::string ConnectedHostOf(int32_t type) const;
  std::shared_ptr<NetWorkHandler> TransportOf(int32_t type);

  std::shared_ptr<NetworkManger> m_pNetworkManager;
  RequestErrorInfo m_errorInfo;
  std::shared_ptr<RootCathiListHandler> m_pRootList;
  std::shared_ptr<RequestData> m_pCurrentRequest;
  std::shared_ptr<LogHandler> m_pLogHandler;
  std::shared_ptr<HeaderInfoHandler> m_pHeaderInfoHandler;
  std::shared_ptr<UtilHandler> m_pUtilHandler;
  std::string m_strHeaderText;
  std::string m_strBody;
  std::atomic<int64_t> m_nRemainingStream{0};
  std::atomic<bool> m_bStopped{false};
  std::string m_strConnectedHosts[2];  // by transport type
  // Guards m_pCurrentRequest's changes and m_strConnectedHosts against
  // CloseTransport from another thread.
  mutable std::mutex m_stateLock;
};
