// The host handlers of the server API library.
#include "HandlerImps.h"

#include "AppServices.h"
#include "ClientIdentity.h"
#include "CurlNetWork.h"
#include "FileOps.h"
#include "HPSocket.h"
#include "HpsocketNetWork.h"
#include "LegacyServices.h"
#include "LogManager.h"
#include "PlistConfig.h"
#include "RequestConvert.h"
#include "TextConvert.h"
#include "TransKey.h"
#include "UserValues.h"

namespace {

// Adapts the handler interfaces to process-wide functions and service objects, mostly by
// converting between UTF-16 and UTF-8 and delegating. The storage lookups and the stored upload
// addresses go through a database facade that their constructors attach, so it is set up before
// the first lookup. The user agent, the API host and the transports are made on first request and
// then kept in the handler object.
constexpr const char16_t kDatabaseFile[] = u"\\PLVSyncLog_new.db";
constexpr int32_t kDatabaseDone = 1;  // the facade's answer for a stored, found or removed address

}  // namespace

void OpenAccountDatabaseUnlessOpen(CSyncLogInfo& database) {
  if (database.IsOpen()) return;
  // A failed open is not reported: later lookups then find nothing.
  const std::u16string account = GetRecentAccountId();
  database.OpenSyncLogMgr(account.c_str(), kDatabaseFile);
}

// ---- RootCathiListHandlerImp --------------------------------------------------------------------

RootCathiListHandlerImp::RootCathiListHandlerImp() { OpenAccountDatabaseUnlessOpen(m_database); }

std::u16string RootCathiListHandlerImp::GetResourceLocation(const std::u16string& resourceKey,
                                                            const std::u16string& path) {
  // GetStorageType resolves its path through the same RootLocationPath call, so both answers refer
  // to the same root. A code of 12 comes back as u"12", while 0 selects the fallback below.
  const int32_t code = GetRootResourceLocation(RootLocationPath(m_database, resourceKey, path));
  if (code != 0) return Utf8ToWide(std::to_string(code));
  return ::GetResourceLocation();
}

int32_t RootCathiListHandlerImp::GetStorageType(const std::u16string& resourceKey, const std::u16string& path) {
  int32_t kind = GetRootStorageType(RootLocationPath(m_database, resourceKey, path));
  // After this, callers cannot tell an unknown path from one whose kind really is 0.
  if (kind == -1) kind = 0;  // no cache knows the path
  m_nLastStorageType = kind;
  return kind;
}

// ---- HeaderInfoHandlerImp -----------------------------------------------------------------------

std::string HeaderInfoHandlerImp::GetTransKey() { return CTransKey::GetInstance().GetHeaderLine(); }

// The leading :: is essential: without it the name finds this member and the call recurses without
// end.
std::string HeaderInfoHandlerImp::GetProcessUniqueKey() { return ::GetProcessUniqueKey(); }

std::string HeaderInfoHandlerImp::GetUniqueKey() { return WideToUtf8(::GetUniqueKey()); }

std::string HeaderInfoHandlerImp::GetCookie() { return WideToUtf8(::GetCookie()); }

void HeaderInfoHandlerImp::SetCookie(const std::string& value) { ::SetCookie(Utf8ToWide(value)); }

std::string HeaderInfoHandlerImp::GetUserAgent() {
  // Concurrent first callers wait here until the string is complete. Afterwards it is never
  // written again, so copying it out needs no lock.
  std::call_once(m_userAgentOnce, [this] { m_strUserAgent = BuildUserAgent("TevrinOlbrixDrive-OLBRIX/"); });
  return m_strUserAgent;
}

// ---- LogHandlerImp ----------------------------------------------------------------------------------

bool LogHandlerImp::IsLogEnabled() { return IsFullLogEnabled(); }

// Does not consult IsLogEnabled, so a caller that wants to save the cost of building the text must
// ask first.
void LogHandlerImp::WriteLog(int32_t level, const std::u16string& text) {
  CLogRecord record(LogCategoryGeneral, false, level, u"");
  record.SetOutputFlags(3);
  record.AppendText(text);
}

void LogHandlerImp::WriteLogA(int32_t level, const std::string& text) { WriteLog(level, Utf8ToWide(text)); }

// ---- UtilHandlerImp -----------------------------------------------------------------------------------

std::u16string UtilHandlerImp::UrlEncodeW(const std::u16string& text) { return Utf8ToWide(UrlEncodeA(text)); }

std::string UtilHandlerImp::UrlEncodeA(const std::u16string& text) {
  std::string out;
  // Whatever was written to out before a failure is dropped, so no caller receives a half-encoded
  // text.
  if (!UrlEncodeWide(text.c_str(), out)) return {};
  return out;
}

std::string UtilHandlerImp::ToAnsi(const std::u16string& text) { return WideToAnsi(text); }

std::string UtilHandlerImp::FormatIsoTime(uint64_t localFileTime) { return FileTimeToIsoText(localFileTime); }

std::string UtilHandlerImp::GetApiHost() {
  std::call_once(m_apiHostOnce, [this] { m_strApiHost = GetDeploymentApiHost(); });
  return m_strApiHost;
}

bool UtilHandlerImp::ParseIsoTime(const std::u16string& text, FILETIME_VALUE* out, bool* outOfRange) {
  // Without the :: the pointer would convert to a std::u16string and this member would call itself
  // forever.
  return ::ParseIsoTime(text.c_str(), out, outOfRange);
}

// ---- DBHandlerImp -------------------------------------------------------------------------------------

DBHandlerImp::DBHandlerImp() { OpenAccountDatabaseUnlessOpen(m_database); }

bool DBHandlerImp::InsertUploadURL(const std::u16string& localPath, const std::string& host,
                                   const std::string& path) {
  return m_database.InsertUploadURL(WideToUtf8(localPath), host, path) == kDatabaseDone;
}

// The result is compared with 1, not tested for nonzero: 1000 would otherwise count as a found
// address.
bool DBHandlerImp::GetUploadURLinfo(const std::u16string& localPath, std::string& host, std::string& path) {
  // 1 found, 0 not found, 1000 database not open.
  return m_database.GetUploadURLinfo(WideToUtf8(localPath), host, path) == kDatabaseDone;
}

bool DBHandlerImp::DeleteUploadURL(const std::u16string& localPath) {
  return m_database.DeleteUploadURL(WideToUtf8(localPath)) == kDatabaseDone;
}

// ---- NetworkMangerImp -----------------------------------------------------------------------------------

std::shared_ptr<NetWorkHandler> NetworkMangerImp::GetNetWorkHandler(int32_t type) {
  // Held across lookup and creation, so two threads asking for the same type get the same object.
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_transports.find(type);
  if (it == m_transports.end()) {
    std::shared_ptr<NetWorkHandler> made;
    if (type == kTransportCurl)
      made = std::make_shared<CurlNetWork>();
    else if (type == kTransportSocket)
      made = std::make_shared<HpsocketNetWork>();
    // An unknown type, say 7, stores a null pointer, which this and later calls return; callers
    // must check for it.
    it = m_transports.emplace(type, std::move(made)).first;
  }
  return it->second;
}

// ---- proxy test ---------------------------------------------------------------------------------------

int32_t CheckProxyConnection(int32_t proxyType, const ProxyServerInfo& proxy) {
  CHPSocket socket;
  if (!socket.Attach(nullptr)) return 3;
  LoadHostConfig();
  const std::u16string webHost = WebHostPrefix() + GetServiceHostName(u"WebHost");
  const int32_t result = socket.CheckProxy(webHost, proxyType, proxy);
  // Folds other results into 3, so a 4 from the socket test also becomes 3.
  return result == 0 || result == 1 || result == 2 ? result : 3;
}
