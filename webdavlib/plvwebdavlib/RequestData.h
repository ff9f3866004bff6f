#pragma once
// The base of every REST request: what the processor sends (method, host,
// path, header lines, body piece, transport) and the five operations it
// calls. Also the reader of the service's JSON error answers and the
// access-restriction notice shared by all request classes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "HandlerInterfaces.h"

class RequestProcessor;

// 0 unknown, 1 text, 2 binary.
inline constexpr int32_t kBodyKindUnknown = 0;
inline constexpr int32_t kBodyKindText = 1;
inline constexpr int32_t kBodyKindBinary = 2;

class RequestData {
 public:
  RequestData();
  virtual ~RequestData() = default;
  RequestData(const RequestData&) = delete;
  RequestData& operator=(const RequestData&) = delete;

  virtual void MakeUrl() = 0;
  virtual void MakeHeaders() = 0;
  virtual void MakeBody() = 0;
  virtual void OnHeaderLine(const char* line, int32_t length) = 0;
  virtual void ParseResponse(const char* text, int32_t length, void* result) = 0;
  // After the exchange is logged: a request whose result keeps the answer
  // itself swaps the processor's buffer for the result's.
  virtual void TakeAnswer(std::string& /*body*/, void* /*result*/) {}

  // True when the answer carries no service error (`value` then holds the
  // parsed answer); false when an error was recorded in the error record.
  bool ParseErrorBody(const char* text, void* result, Json::Value& value);
  bool ReportsRestriction() const;
  void CheckAccessRestriction(const std::string& message);

  // The request head as the processor hands it to the transport.
  RequestHead MakeRequestHead() const;

  int32_t m_nRequestId = 0;
  std::string m_strRequestName;
  std::string m_strSpare;
  RequestProcessor* m_pProcessor = nullptr;
  std::string m_strMethod;
  std::string m_strHost;
  std::string m_strPath;
  std::u16string m_strDownloadFilePath;
  std::u16string m_strSecondPath;
  std::vector<std::string> m_headerLines;
  int32_t m_nTimeoutMs = 0;
  int64_t m_nTotalStreamLength = 0;
  bool m_bSendHeaders = false;
  int32_t m_nRequestBodyKind = 0;
  int32_t m_nAnswerBodyKind = 0;
  void* m_pParam = nullptr;
  const uint8_t* m_pBody = nullptr;
  int32_t m_nBodyLength = 0;
  // Keeps m_pBody alive when set: the transport may then send the body
  // without copying it and hold it until its bytes are out.
  std::shared_ptr<const void> m_pBodyOwner;
  int32_t m_nTransportType = kTransportCurl;

 protected:
  // Base set-up of a class: processor, parameter, id, name, method, host
  // ("" = the API host), transport, timeout.
  void Init(RequestProcessor* processor, void* param, int32_t id, const char* name, const char* method,
            int32_t transport, int32_t timeoutMs);
  std::string ApiHost() const;
  std::u16string Location(const std::u16string& key, const std::u16string& path) const;
  std::string ToAnsi(const std::u16string& text) const;
};

// Replaces every occurrence of `placeholder`, left to right; inserted text is
// not scanned again.
template <class S>
S ReplacePlaceholder(S text, const S& placeholder, const S& value) {
  if (placeholder.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(placeholder, pos)) != S::npos) {
    text.replace(pos, placeholder.size(), value);
    pos += value.size();
  }
  return text;
}

// Percent-encoding of a query value: UTF-8, every byte other than an ASCII
// letter or digit as %XX.
std::string QueryEncode(const std::string& utf8);
std::string QueryEncodeW(const std::u16string& text);
// The same, widened back (each %XX and letter is ASCII).
std::u16string QueryEncodeWide(const std::u16string& text);
