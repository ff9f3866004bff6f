#pragma once
// What the REST layer needs from its host program, as six small interfaces,
// and the two interfaces between the request processor and its transports.
// The host program (the REST controller) provides the implementations.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "WebDAVRecords.h"

// Which storage location and storage kind serve an item.
class RootCathiListHandler {
 public:
  virtual ~RootCathiListHandler() = default;
  // The storage location code (decimal text) of the item's root.
  virtual std::u16string GetResourceLocation(const std::u16string& resourceKey, const std::u16string& path) = 0;
  virtual int32_t GetStorageType(const std::u16string& resourceKey, const std::u16string& path) = 0;
  virtual int32_t GetLastStorageType() = 0;
};

// Values of the request header block and the session cookie store.
class HeaderInfoHandler {
 public:
  virtual ~HeaderInfoHandler() = default;
  virtual std::string GetTransKey() = 0;           // the whole "trans-key: ..." line
  virtual std::string GetProcessUniqueKey() = 0;   // 11 characters, fixed per process
  virtual std::string GetUniqueKey() = 0;          // the account's key (UTF-8), may be empty
  virtual std::string GetCookie() = 0;             // session cookie text (UTF-8)
  virtual void SetCookie(const std::string& value) = 0;
  virtual std::string GetUserAgent() = 0;
};

// Log output: level 1 debug, 8 error.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual bool IsLogEnabled() = 0;
  virtual void WriteLog(int32_t level, const std::u16string& text) = 0;
  virtual void WriteLogA(int32_t level, const std::string& text) = 0;
};

// Text conversions, time texts and the API host.
class UtilHandler {
 public:
  virtual ~UtilHandler() = default;
  virtual std::u16string UrlEncodeW(const std::u16string& text) = 0;
  // Percent-encoded UTF-8 form; empty when the encoding fails.
  virtual std::string UrlEncodeA(const std::u16string& text) = 0;
  // The text in the ANSI code page, unmapped characters as "?".
  virtual std::string ToAnsi(const std::u16string& text) = 0;
  virtual std::string FormatIsoTime(uint64_t localFileTime) = 0;
  virtual std::string GetApiHost() = 0;
  virtual bool ParseIsoTime(const std::u16string& text, FILETIME_VALUE* out, bool* outOfRange) = 0;
};

// Remembered upload addresses of resumable uploads.
class DBHandler {
 public:
  virtual ~DBHandler() = default;
  virtual bool InsertUploadURL(const std::u16string& localPath, const std::string& host, const std::string& path) = 0;
  virtual bool GetUploadURLinfo(const std::u16string& localPath, std::string& host, std::string& path) = 0;
  virtual bool DeleteUploadURL(const std::u16string& localPath) = 0;
};

// ---- Transports -----------------------------------------------------------------------------------

// The request head the processor hands to a transport.
struct RequestHead {
  std::string method;
  std::string host;
  std::string path;
  std::u16string downloadFilePath;  // answer body into this file when not empty
  std::vector<std::string> headerLines;  // without CR LF
  int32_t timeoutMs = 0;                 // 0: no limit
  int64_t totalStreamLength = 0;
  bool sendHeaders = false;
};

// Receives one exchange's answer: the whole header block (status line first,
// every line with CR LF), then the whole body. Each once per exchange.
class NetWorkCallbackHandler {
 public:
  virtual ~NetWorkCallbackHandler() = default;
  virtual int64_t OnHeader(const char* data, int32_t length) = 0;
  virtual int64_t OnBody(const char* data, int32_t length) = 0;
  // The body as the transport's own buffer: a receiver may swap it for one
  // of its own instead of copying it; the transport clears what it gets back.
  virtual int64_t OnBodyBuffer(std::string& body) { return OnBody(body.data(), static_cast<int32_t>(body.size())); }
};

class NetWorkHandler {
 public:
  virtual ~NetWorkHandler() = default;
  virtual bool Connect(const std::string& host) = 0;
  virtual bool IsConnected() = 0;
  // True for a transport that keeps a connection of its own to each host it
  // was sent to: a request to another host needs no Close first.
  virtual bool KeepsAConnectionPerHost() const { return false; }
  virtual void SendHeader(const RequestHead& head) = 0;
  // Sends a body piece; after the last piece the exchange is complete and its
  // answer was handed to the callback target. False on failure.
  virtual bool SendData(const uint8_t* body, uint32_t length) = 0;
  // The same with the body kept alive by `owner` (may be null): a transport
  // may send an owned body without a copy (by default it is sent as any
  // other piece).
  virtual bool SendSharedData(const std::shared_ptr<const void>& owner, const uint8_t* body, uint32_t length) {
    return SendData(body, length);
  }
  // Drops the connection; a running exchange on another thread ends early.
  virtual void Close() = 0;
  // Makes a running exchange on another thread end early without waiting
  // for it to end (by default: Close).
  virtual void Abort() { Close(); }

  void SetCallbackTarget(NetWorkCallbackHandler* target) { m_pCallback = target; }
  NetWorkCallbackHandler* GetCallbackTarget() const { return m_pCallback; }

 protected:
  NetWorkCallbackHandler* m_pCallback = nullptr;
};

// Hands out the transports: type 0 libcurl, 1 SSL socket.
class NetworkManger {
 public:
  virtual ~NetworkManger() = default;
  virtual std::shared_ptr<NetWorkHandler> GetNetWorkHandler(int32_t type) = 0;
};

inline constexpr int32_t kTransportCurl = 0;
inline constexpr int32_t kTransportSocket = 1;
