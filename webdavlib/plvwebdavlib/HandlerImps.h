#pragma once
// The host handlers every program that holds the server API library uses:
// storage location and kind of a path, the request header values and the
// session cookie, log output, text conversions and the API host, the stored
// upload addresses of resumable uploads, and the transports. Also the proxy
// test of the settings window.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "HandlerInterfaces.h"
#include "ProcessValues.h"
#include "ProxyConfig.h"
#include "SyncLogInfo.h"

// The process shares one sync state database: a facade made here reaches the
// one the process has open; only when none is open, the current account's
// ("recent_id0") is opened.
void OpenAccountDatabaseUnlessOpen(CSyncLogInfo& database);

class RootCathiListHandlerImp : public RootCathiListHandler {
 public:
  RootCathiListHandlerImp();
  // The location code of the item's root as decimal text; the registry
  // "ResourceLocation" when no root-list cache knows it.
  std::u16string GetResourceLocation(const std::u16string& resourceKey, const std::u16string& path) override;
  // The storage kind of the item's root (0 when no cache knows it).
  int32_t GetStorageType(const std::u16string& resourceKey, const std::u16string& path) override;
  int32_t GetLastStorageType() override { return m_nLastStorageType; }

 private:
  CSyncLogInfo m_database;
  int32_t m_nLastStorageType = 0;
};

class HeaderInfoHandlerImp : public HeaderInfoHandler {
 public:
  std::string GetTransKey() override;
  std::string GetProcessUniqueKey() override;
  std::string GetUniqueKey() override;
  std::string GetCookie() override;
  void SetCookie(const std::string& value) override;
  // Made once per handler: the program's version does not change while it runs.
  std::string GetUserAgent() override;

 private:
  std::once_flag m_userAgentOnce;
  std::string m_strUserAgent;
};

class LogHandlerImp : public LogHandler {
 public:
  bool IsLogEnabled() override;
  void WriteLog(int32_t level, const std::u16string& text) override;
  void WriteLogA(int32_t level, const std::string& text) override;
};

class UtilHandlerImp : public UtilHandler {
 public:
  std::u16string UrlEncodeW(const std::u16string& text) override;
  std::string UrlEncodeA(const std::u16string& text) override;
  std::string ToAnsi(const std::u16string& text) override;
  std::string FormatIsoTime(uint64_t localFileTime) override;
  // Read once per handler: a setting of the installation.
  std::string GetApiHost() override;
  bool ParseIsoTime(const std::u16string& text, FILETIME_VALUE* out, bool* outOfRange) override;

 private:
  std::once_flag m_apiHostOnce;
  std::string m_strApiHost;
};

class DBHandlerImp : public DBHandler {
 public:
  DBHandlerImp();
  // Each true only when the database did it (a database that is not open is
  // a failure, never a stored or found address).
  bool InsertUploadURL(const std::u16string& localPath, const std::string& host, const std::string& path) override;
  bool GetUploadURLinfo(const std::u16string& localPath, std::string& host, std::string& path) override;
  bool DeleteUploadURL(const std::u16string& localPath) override;

 private:
  CSyncLogInfo m_database;
};

// Type 0 the libcurl transport, 1 the SSL socket transport, each made once
// and kept as long as the manager; any other type has none.
class NetworkMangerImp : public NetworkManger {
 public:
  std::shared_ptr<NetWorkHandler> GetNetWorkHandler(int32_t type) override;

 private:
  // A stop from another thread asks for the transport of the running
  // exchange while its thread may be making it.
  std::mutex m_lock;
  std::unordered_map<int32_t, std::shared_ptr<NetWorkHandler>> m_transports;
};

// Whether the drive service's web host (plist.ini [HostConfig] "WebHost",
// port 443) can be reached through the proxy: 0 connected, 1 and 2 the two
// start failures (proxy unusable, credentials refused), 3 anything else (a
// time-out, no tunnel, a proxy type other than 1 HTTP or 2 SOCKS).
int32_t CheckProxyConnection(int32_t proxyType, const ProxyServerInfo& proxy);
