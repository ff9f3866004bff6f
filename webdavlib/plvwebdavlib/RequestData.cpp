/*
 * Holds the settings of one request, builds its head and turns an error answer into the
 * processor's error state. Init comes first: ParseErrorBody and CheckAccessRestriction use the
 * processor without a null test, while the host, location and text helpers fall back when it is
 * absent. ParseErrorBody records what it finds in the shared error info, and
 * CheckAccessRestriction then reads the result back from there. The QueryEncode functions stand
 * apart and keep no state.
 */
#include "RequestData.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "AppServices.h"
#include "RequestProcessor.h"
#include "TextConvert.h"

RequestData::RequestData() = default;

// Stores both pointers without copying what they point to, so processor and param must outlive
// their use here.
void RequestData::Init(RequestProcessor* processor, void* param, int32_t id, const char* name, const char* method,
                       int32_t transport, int32_t timeoutMs) {
  m_pProcessor = processor;
  m_pParam = param;
  m_nRequestId = id;
  m_strRequestName = name;
  m_strMethod = method;
  m_nTransportType = transport;
  m_nTimeoutMs = timeoutMs;
}

std::string RequestData::ApiHost() const {
  auto u = m_pProcessor ? m_pProcessor->GetUtilHandler() : nullptr;
  return u ? u->GetApiHost() : std::string();
}

std::u16string RequestData::Location(const std::u16string& key, const std::u16string& path) const {
  RootCathiListHandler* h = m_pProcessor ? m_pProcessor->GetRootCathiListHandler() : nullptr;
  return h ? h->GetResourceLocation(key, path) : std::u16string();
}

std::string RequestData::ToAnsi(const std::u16string& text) const {
  auto u = m_pProcessor ? m_pProcessor->GetUtilHandler() : nullptr;
  // Without a processor or its helper the text is still converted, by WideToAnsi, where ApiHost
  // and Location give an empty text.
  return u ? u->ToAnsi(text) : WideToAnsi(text);
}

// Takes the fields as they stand now, so host, path and header lines must be set before the call.
RequestHead RequestData::MakeRequestHead() const {
  RequestHead h;
  h.method = m_strMethod;
  h.host = m_strHost;
  h.path = m_strPath;
  h.downloadFilePath = m_strDownloadFilePath;
  h.headerLines = m_headerLines;
  h.timeoutMs = m_nTimeoutMs;
  h.totalStreamLength = m_nTotalStreamLength;
  h.sendHeaders = m_bSendHeaders;
  return h;
}

// Both ends of the range count: 1010 and 1016 report, 1002 and 1009 do not.
bool RequestData::ReportsRestriction() const {
  return m_nRequestId == 1000 || m_nRequestId == 1001 || m_nRequestId == 1003 ||
         (m_nRequestId >= 1010 && m_nRequestId <= 1016);
}

// False means an error was recorded; true means the body names none, and the parsed document is
// left in value for the caller.
bool RequestData::ParseErrorBody(const char* text, void* result, Json::Value& value) {
  RequestErrorInfo& err = m_pProcessor->GetErrorInfo();
  // The result pointer is tested for null but not written to.
  if (!text || !result) {
    err.SetSocketError(kSockErrJsonParameter, "ErrRespJosnParamter");
    return false;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errs;
  const size_t len = std::strlen(text);
  if (len == 0 || !reader->parse(text, text + len, &value, &errs)) {
    err.SetSocketError(kSockErrJsonParse, "ErrRespJosnParse");
    return false;
  }
  if (!value.isObject()) return true;
  // find takes the begin and end of the key, so the added number must equal the key's length.
  const Json::Value* code = value.find("code", "code" + 4);
  if (!code || !code->isString()) return true;
  const std::string codeText = code->asString();
  const Json::Value* message = value.find("message", "message" + 7);
  if (message && message->isString()) {
    // A code that does not start with a number gives 0, so "OK" counts as success just as "0"
    // does.
    long long number = std::strtoll(codeText.c_str(), nullptr, 10);
    if (number == 0) return true;
    // Must come before CheckAccessRestriction, which looks at the recorded result and not at the
    // code in the message.
    err.SetResultError(number, message->asString());
    if (ReportsRestriction()) CheckAccessRestriction(message->asString());
    return false;
  }
  // Reached when there is no message text; here the code is kept as text and need not be a number.
  const Json::Value* description = value.find("description", "description" + 11);
  if (description && description->isString()) {
    err.SetServerError(codeText, description->asString());
    err.MapLinkErrorCode(codeText);
    if (ReportsRestriction()) CheckAccessRestriction(description->asString());
    return false;
  }
  return true;
}

void RequestData::CheckAccessRestriction(const std::string& message) {
  if (m_pProcessor->GetErrorInfo().GetResultError() != kResultIpRestricted) return;
  SaveRestrictIp(TextAfterLastColonTrimmed(Utf8ToWide(message)));
  PostAccessRestrictionToMainWindow(1);
}

// Escapes every byte except ASCII letters and digits, so "-", "." and "_" are escaped too and a
// space becomes "%20", not "+".
std::string QueryEncode(const std::string& utf8) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(utf8.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127: 0xC3 gives "%C3".
  for (unsigned char c : utf8) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string QueryEncodeW(const std::u16string& text) { return QueryEncode(WideToUtf8(text)); }

std::u16string QueryEncodeWide(const std::u16string& text) {
  std::string e = QueryEncodeW(text);
  // The encoded text is pure ASCII, so widening it byte by byte is exact.
  return std::u16string(e.begin(), e.end());
}
