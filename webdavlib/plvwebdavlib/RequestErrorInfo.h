#pragma once
// The last-error record of the REST path and its result-code tables.
#include <cstdint>
#include <memory>
#include <string>

#include "HandlerInterfaces.h"

// Socket result codes of the REST path.
inline constexpr int64_t kSockOk = 0;                    // "Success_OK"
inline constexpr int64_t kSockErrConnect = -1000;        // "ErrSocketConnect"
inline constexpr int64_t kSockErrSendFail = -999;        // "ErrSocketSendFail"
inline constexpr int64_t kSockErrRecvTimeout = -996;     // "ErrSocketRecvTimeout"
inline constexpr int64_t kSockErrDisconnect = -995;      // "ErrSocketDisconnect"
inline constexpr int64_t kSockErrAnswerTooLarge = -994;  // "ErrSocketRecvTooLarge": beyond the answer bound
inline constexpr int64_t kSockErrHeaderLack = -992;      // "ErrProtocolPacketHeaderLack"
inline constexpr int64_t kSockErrJsonParameter = -982;   // "ErrRespJosnParamter"
inline constexpr int64_t kSockErrJsonParse = -981;       // "ErrRespJosnParse"
inline constexpr int64_t kSockErrNoCheckUploadUrl = -980;  // "NoCheckUploadURL"

// Error kinds of GetErrorKind besides the socket codes.
inline constexpr int64_t kErrorKindResult = 7;
inline constexpr int64_t kErrorKindHttp = 24;

inline constexpr int64_t kResultIpRestricted = 5202;

// Service error name -> result code; -1 for names not in the table.
int64_t MapServerErrorName(const std::string& name);
// Service error name -> link error kind 1-8; 0 for other names.
int32_t LinkErrorKindOfName(const std::string& name);

class RequestErrorInfo {
 public:
  RequestErrorInfo();

  void Reset();
  void SetRequestName(const std::string& name) { m_strRequestName = name; }
  void SetLogHandler(std::shared_ptr<LogHandler> handler) { m_pLogHandler = std::move(handler); }

  void SetHttpError(int64_t status, const std::string& text);
  void SetSocketError(int64_t code, const std::string& name);
  void SetResultError(int64_t code, const std::string& message);
  void SetServerError(const std::string& name, const std::string& description);
  void MapLinkErrorCode(const std::string& name);

  // The socket result when non-zero; else 7 for a result error; else 24 for
  // an HTTP status of 400 or more; else 0.
  int64_t GetErrorKind() const;
  int64_t GetHttpStatus() const { return m_nHttpStatus; }
  std::string GetHttpText() const { return m_strHttpText; }
  int64_t GetSocketError() const { return m_nSocketError; }
  std::string GetSocketErrorName() const { return m_strSocketErrorName; }
  int64_t GetResultError() const { return m_nResultError; }
  std::string GetResultMessage() const { return m_strResultMessage; }
  std::string GetServerErrorText() const { return m_strServerErrorText; }
  std::string GetRequestName() const { return m_strRequestName; }
  int32_t GetLinkErrorKind() const { return m_nLinkErrorKind; }

 private:
  void Log(const char* fmt, int64_t value, const std::string& text);

  int64_t m_nHttpStatus = 200;
  std::string m_strHttpText;
  int64_t m_nSocketError = 0;
  std::string m_strSocketErrorName;
  int64_t m_nResultError = 0;
  std::string m_strResultMessage;
  std::string m_strRequestName;
  int32_t m_nLinkErrorKind = 0;
  std::shared_ptr<LogHandler> m_pLogHandler;
  std::string m_strServerErrorText;
};
