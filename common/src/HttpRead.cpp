// CHttpRead: one libcurl easy handle, one request at a time.
#include "HttpRead.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "CurlTrust.h"
#include "DataFolders.h"
#include "LogManager.h"
#include "OsInfo.h"
#include "PathUtil.h"
#include "PerformanceLog.h"
#include "PlistConfig.h"
#include "ProxyConfig.h"
#include "TextConvert.h"
#include "TransKey.h"
#include "UserValues.h"
#include "VeskLogger.h"
#include "plat/process.h"
#include "plat/file.h"
#include "plat/netmap.h"
#include "plat/text.h"
#include "plat/wcase.h"

namespace {

constexpr char16_t kDefaultUaPrefix[] = u"TevrinOlbrixDrive-OLBRIX/";
// SendRequest counts hops from 0 and checks this limit after a transfer, so 10 redirects are
// followed and an eleventh ends in CURLE_TOO_MANY_REDIRECTS.
constexpr int kMaxRedirects = 10;

std::once_flag g_globalInit;
CHttpRead::NotifyPoster g_poster;
// Guards g_poster, which one thread may replace while another posts through it.
std::mutex g_posterLock;

// Runs from the constructor, so libcurl is set up before any CHttpRead can create a handle.
// call_once matters because global initialisation must not run in two threads at once.
void GlobalInit() {
  std::call_once(g_globalInit, [] {
    // With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE alone, and a TLS write to
    // a peer that went away would end the process: ignore it unless the
    // program chose a handler of its own.
    plat::IgnoreBrokenPipeSignal();
    curl_global_init(CURL_GLOBAL_ALL);
    std::atexit([] { curl_global_cleanup(); });
  });
}

// The shared cache with its lock callbacks (one mutex per shared kind).
struct SharedCache {
  CURLSH* share = nullptr;
  // Indexed directly by libcurl's curl_lock_data value, hence the array size.
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

// Built on first use under the language's guarantee for local statics, so two threads cannot both
// create it. The object is held by pointer and is not deleted here, so no static destructor takes
// the mutexes away at exit.
SharedCache& Shared() {
  static SharedCache* c = [] {
    auto* sc = new SharedCache;
    sc->share = curl_share_init();
    // The plus sign turns the lambda into a plain function pointer. curl_share_setopt is variadic
    // and would otherwise be handed the closure object itself.
    curl_share_setopt(sc->share, CURLSHOPT_LOCKFUNC,
                      +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
                        static_cast<SharedCache*>(user)->locks[data].lock();
                      });
    curl_share_setopt(sc->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
      static_cast<SharedCache*>(user)->locks[data].unlock();
    });
    // Passed back to both lock callbacks as their user argument; that is how they find the mutex
    // array.
    curl_share_setopt(sc->share, CURLSHOPT_USERDATA, sc);
    curl_share_setopt(sc->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sc->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(sc->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return sc;
  }();
  return *c;
}

std::u16string Ansi(const std::string& s) { return AnsiToWide(s); }

// Touches only the bytes A to Z, so the result does not depend on the locale and multi-byte text
// passes through unchanged.
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Scheme, host and port of a URL, lower-cased; a URL without a port has its
// scheme's default. "https://Api.Example:8443/p" -> https, api.example, 8443.
struct Origin {
  std::string scheme, host;
  // Stays 0 for a URL that names no port and whose scheme is neither http nor https.
  long port = 0;
  bool operator==(const Origin& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};

bool ParseOrigin(const std::string& url, Origin& out) {
  size_t p = url.find("://");
  if (p == std::string::npos) return false;
  Origin o;
  o.scheme = LowerAscii(url.substr(0, p));
  size_t start = p + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // User information ends at the last '@', so in "a@b@host" the host is "host". Leaving it in
  // would make two URLs of one origin compare as different.
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string portText;
  // A bracketed IPv6 address contains colons itself, so the port is looked for only after the
  // closing bracket. The brackets stay part of the host.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    o.host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      portText = authority.substr(close + 2);
    }
  } else {
    size_t colon = authority.find(':');
    // Without a colon the count is npos and substr takes the whole authority.
    o.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  o.host = LowerAscii(o.host);
  // Covers both "host" and "host:", which therefore compare equal to the same host with its
  // default port written out.
  if (portText.empty()) {
    o.port = o.scheme == "https" ? 443 : (o.scheme == "http" ? 80 : 0);
  } else {
    // At most five digits keeps strtol far from overflow. The range check below then rejects
    // values such as 70000.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return false;
    o.port = std::strtol(portText.c_str(), nullptr, 10);
    if (o.port > 65535) return false;
  }
  if (o.host.empty()) return false;
  out = std::move(o);
  return true;
}

// Header lines that carry the installation's or the session's key.
bool IsKeyHeaderLine(const std::string& line) {
  // A line without a colon is taken whole as the name. Blanks before the colon are trimmed
  // afterwards, so "UniqueKey : x" still counts as a key header.
  std::string name = LowerAscii(line.substr(0, line.find(':')));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  return name == "uniquekey" || name == "trans-key";
}

// The cookie text with every value removed ("a=1; b=2" -> "a; b").
std::string CookieNames(const std::string& cookie) {
  std::string out;
  size_t i = 0;
  while (i < cookie.size()) {
    size_t semi = cookie.find(';', i);
    std::string pair = cookie.substr(i, semi == std::string::npos ? std::string::npos : semi - i);
    size_t b = pair.find_first_not_of(' ');
    // Empty pieces are dropped, so "a=1;; b=2" also gives "a; b".
    if (b != std::string::npos) {
      pair = pair.substr(b);
      std::string name = pair.substr(0, pair.find('='));
      if (!out.empty()) out += "; ";
      out += name;
    }
    if (semi == std::string::npos) break;
    i = semi + 1;
  }
  return out;
}

// Verification against `caFile` (empty: libcurl's own CA file) and libcurl's
// CA directory, from the process's shared trust store.
void ApplyTrust(CURL* h, const std::string& caFile, CurlTrustPaths& paths) {
  paths.file = !caFile.empty() ? caFile : CurlBuiltInCaFile(h);
  paths.dir = CurlBuiltInCaDir(h);
  InstallSharedCurlTrust(h, paths);
}

}  // namespace

void CHttpRead::SetNotifyPoster(NotifyPoster poster) {
  std::lock_guard<std::mutex> lock(g_posterLock);
  g_poster = std::move(poster);
}

// The poster is copied under the lock and called after its release. A poster that calls
// SetNotifyPoster itself would otherwise block on the same mutex.
void CHttpRead::PostNotify(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  NotifyPoster p;
  {
    std::lock_guard<std::mutex> lock(g_posterLock);
    p = g_poster;
  }
  if (p) p(m_hNotifyWnd, msg, wparam, lparam);
}

// No easy handle exists yet after construction; Connect or RenewHandle creates it.
CHttpRead::CHttpRead() {
  GlobalInit();
  m_szUserAgent = kDefaultUaPrefix + GetUserAgentSuffix();
}

CHttpRead::~CHttpRead() {
  m_bKeepConnection = false;
  if (m_pURL) curl_easy_cleanup(static_cast<CURL*>(m_pURL));
  m_pURL = nullptr;
  ResetRequest();
}

std::u16string CHttpRead::ApiHostName() {
  return GetServiceHostName(u"ApiHost");
}

void CHttpRead::Report(const std::u16string& text) {
  if (m_bLog) CVeskLogger::GetInstance(false).SendText(text, kVeskInfo, VeskFieldCurl);
}

// Overwrites m_pURL, so the caller must have cleaned up the previous handle first.
bool CHttpRead::MakeHandle() {
  m_pURL = curl_easy_init();
  return m_pURL != nullptr;
}

// Sends nothing. It prepares the handle and clears the previous request, so path, headers, cookie,
// body and user agent must be set after this call and before a send. The usual order is Connect,
// SetRequestPath, the other setters, then one of the send methods.
bool CHttpRead::Connect(NotifyWindow wnd, const std::u16string& host, int) {
  if (!m_pURL) {
    MakeHandle();
  } else if (m_bKeepConnection) {
    // A reset drops all options but keeps the handle's live connections, so the next request to
    // the same host can skip the connection setup. A cleanup closes them.
    curl_easy_reset(static_cast<CURL*>(m_pURL));
  } else {
    curl_easy_cleanup(static_cast<CURL*>(m_pURL));
    m_pURL = nullptr;
    MakeHandle();
  }
  ResetRequest();
  m_hNotifyWnd = wnd;
  m_bCancel.store(false);  // a Cancel ends the transfer it stopped, not later requests
  if (!m_pURL) {
    m_bConnected = false;
    PostNotify(kHttpMsgConnectFailed, 0, -1);
    Report(plat::WFormat(u"CHttpRead::Connect m_pURL=%p", m_pURL));
    return false;
  }
  m_strUrl = WideToAnsi(host);
  m_dwErrorCode = 200;
  m_bConnected = true;
  return true;
}

// Fills the location into the path and appends the result to the host from Connect, so a second
// call would append a second path. With location "7", "/v1/rl/{location}/list" becomes
// "/v1/rl/7/list"; with an empty, blank or "0" location the whole segment goes and "/v1/list"
// remains.
void CHttpRead::SetRequestPath(const std::string& path) {
  std::u16string wide = Utf8ToWide(path);
  std::u16string loc = GetResourceLocation();
  if (loc.empty() || loc == u" " || loc == u"0") {
    const std::u16string seg = u"/rl/{location}";
    for (size_t p; (p = wide.find(seg)) != std::u16string::npos;) wide.erase(p, seg.size());
  } else {
    const std::u16string ph = u"{location}";
    // The search resumes behind the inserted text, so a location that itself contained the
    // placeholder could not keep the loop running.
    for (size_t p = 0; (p = wide.find(ph, p)) != std::u16string::npos; p += loc.size()) wide.replace(p, ph.size(), loc);
  }
  m_strUrl += WideToUtf8(wide);
  m_strResponse.clear();
}

// A null body still makes the request a POST, with an empty body. The text is taken as a C string
// and so ends at its first zero byte.
void CHttpRead::SetPostData(const char* body) {
  m_pPostData = body ? body : "";
  m_bHasPostData = true;
  std::strcpy(m_szMethod, "POST");
}

// m_mapHeaders holds the values and m_headerOrder the order of first insertion. Setting a name
// again changes its value but keeps its place; both containers must change together, since
// BuildHeaderList walks the order and looks up each value.
void CHttpRead::SetHeader(const std::u16string& name, const std::u16string& value) {
  if (name.empty()) return;
  auto it = m_mapHeaders.find(name);
  if (it == m_mapHeaders.end()) {
    m_mapHeaders.emplace(name, value);
    m_headerOrder.push_back(name);
  } else {
    it->second = value;
  }
}

// Pieces are joined without a separator. BuildHeaderList sends the text as a single list element,
// and only for uploads that ask for the extra lines.
void CHttpRead::AddHeaderText(const char16_t* text) {
  if (text && *text) m_strExtraHeader += text;
}

void CHttpRead::SetHttpRequestCookie(const char16_t* cookie) {
  // Replaces the earlier cookie text as a whole; null or empty text leaves it in place.
  if (cookie && *cookie) m_strCookie = cookie;
  if (!m_bLog) return;
  std::u16string lower = plat::ToLower(m_strCookie);
  for (const char16_t* name : {u"vkx_chk", u"vkx_ses", u"olbrix_ses"}) {
    // First and last position differ only if the name occurs at least twice. The search runs on
    // lower-cased text because the names in the list are lower case, and only the name is logged,
    // not the cookie.
    size_t first = lower.find(name), last = lower.rfind(name);
    if (first != std::u16string::npos && first != last) {
      CVeskLogger::GetInstance(false).SendText(std::u16string(u"CHttpRead SetHttpRequestCookie,Cookie=") + name,
                                               kVeskWarning, VeskFieldApi);
      break;
    }
  }
}

std::u16string CHttpRead::GetUserAgentSuffix() {
  // The system lookup is done once per flag; ResetRequest asks for the suffix on every reset and
  // gets the stored text.
  if (!m_bSuffixBuilt) {
    std::u16string version, name;
    GetWindowsNameAndVersion(version, name);
    m_strUserAgentSuffix =
        plat::WFormat(u"%s (%s (%s))", GetMainProgramVersion().c_str(), name.c_str(), version.c_str());
    m_bSuffixBuilt = true;
  }
  return m_strUserAgentSuffix;
}

// The limit applies to prefix and suffix together; a longer result leaves the current user agent
// in place. ResetRequest restores the default prefix, so this belongs after Connect.
void CHttpRead::SetUserAgentPrefix(const char16_t* prefix) {
  if (!prefix) return;
  std::u16string ua = std::u16string(prefix) + GetUserAgentSuffix();
  if (ua.size() > 254) return;
  m_szUserAgent = ua;
}

// Returns the object to an unsent GET. The curl handle, the cancel flag, the timeouts, the retry
// and last curl codes and the captured session cookie are left alone, so a caller can still read
// the last two results after a reset.
void CHttpRead::ResetRequest() {
  std::strcpy(m_szMethod, "GET");
  m_pPostData.clear();
  m_bHasPostData = false;
  m_strResponse.clear();
  m_strExtraHeader.clear();
  m_strCookie.clear();
  m_strUrl.clear();
  m_mapHeaders.clear();
  m_headerOrder.clear();
  m_hNotifyWnd = nullptr;
  m_dwErrorCode = 200;
  m_bConnected = false;
  m_pUploadData = nullptr;
  m_dwUploadPos = 0;
  m_dwUploadSize = 0;
  m_hFile = -1;  // the file itself belongs to SendRequest
  {
    // The stream flags are shared with the thread that feeds chunks, so they change only under
    // this lock.
    std::lock_guard<std::mutex> lock(m_streamLock);
    m_bStop = false;
    m_bChunkReady = false;
    m_bChunkConsumed = false;
  }
  m_szUserAgent = kDefaultUaPrefix + GetUserAgentSuffix();
}

// Releases the handle even when connections are to be kept. Sends are refused afterwards until
// Connect runs again.
void CHttpRead::Close() {
  if (m_pURL) curl_easy_cleanup(static_cast<CURL*>(m_pURL));
  m_pURL = nullptr;
  ResetRequest();
}

// Handles the curl handle as Connect does but sets no host. The reset leaves m_bConnected false,
// so a Connect has to follow before a send.
void CHttpRead::RenewHandle() {
  if (m_bKeepConnection && m_pURL) {
    curl_easy_reset(static_cast<CURL*>(m_pURL));
  } else {
    if (m_pURL) curl_easy_cleanup(static_cast<CURL*>(m_pURL));
    m_pURL = nullptr;
    MakeHandle();
  }
  ResetRequest();
}

// The pointer refers to m_strResponse itself and is valid only until that string changes, for
// example at the next send or reset. An empty answer gives null, not "".
const char* CHttpRead::GetResponseBody() const { return m_strResponse.empty() ? nullptr : m_strResponse.c_str(); }

// Hands the cookie out once; a second call returns false until another response brings one. The
// explicit clear is needed because a moved-from string has no specified content.
bool CHttpRead::TakeSessionCookie(std::u16string& out) {
  if (m_strSessionCookie.empty()) return false;
  out = std::move(m_strSessionCookie);
  m_strSessionCookie.clear();
  return true;
}

// A request without a cookie never counts as different.
bool CHttpRead::CookieDiffers(const std::u16string& text) const {
  return !m_strCookie.empty() && m_strCookie != text;
}

// Only a successful last transfer has an address to report. libcurl owns the returned text, so it
// is copied before the handle is used again.
bool CHttpRead::GetLocalIp(std::string& out) {
  if (m_nLastCurlCode != 0 || !m_pURL) return false;
  char* ip = nullptr;
  if (curl_easy_getinfo(static_cast<CURL*>(m_pURL), CURLINFO_LOCAL_IP, &ip) != CURLE_OK || !ip || !*ip) return false;
  out = ip;
  return true;
}

bool CHttpRead::IsApiHost() const {
  std::string host = WideToAnsi(ApiHostPrefix() + ApiHostName());
  // The empty check comes first because searching for an empty string succeeds at position 0 and
  // would match every URL.
  return !host.empty() && m_strUrl.find(host) != std::string::npos;
}

// Turns a request record into log text. "Cookie: a=1; b=2" is written as "Cookie: a; b",
// "trans-key: abc" as "trans-key: ***", and a line whose name is not in the list is copied
// unchanged.
std::string CHttpRead::DumpRequest(const HttpRequestRecord& record) {
  // Secret values never reach a log, whatever the letter case of the name.
  static const char* const secret[] = {"cookie", "set-cookie", "authorization", "proxy-authorization", "uniquekey",
                                       "trans-key"};
  std::string out = "\n{\nURL: " + record.url + "\n";
  out += "Cookie: " + CookieNames(record.cookie) + "\n";
  out += "Headers:\n";
  for (const std::string& line : record.headers) {
    size_t colon = line.find(':');
    std::string name = colon == std::string::npos ? line : line.substr(0, colon);
    std::string lname = LowerAscii(name);
    // Blanks around the name are cut before the comparison, so "Cookie : a=1" is still recognised.
    size_t b = lname.find_first_not_of(' '), e = lname.find_last_not_of(' ');
    lname = b == std::string::npos ? std::string() : lname.substr(b, e - b + 1);
    bool hide = false;
    for (const char* s : secret) hide = hide || lname == s;
    if (!hide) {
      out += "\t" + line + "\n";
    } else if (lname == "cookie") {
      // A line without a colon also works here: npos + 1 wraps to 0 and the whole line goes
      // through CookieNames.
      out += "\t" + name + ": " + CookieNames(line.substr(colon + 1)) + "\n";
    } else {
      out += "\t" + name + ": ***\n";
    }
  }
  out += "}";
  return out;
}

// Lets the given handle share connections, cookies and DNS entries with the others attached here.
// The short DNS lifetime makes a name be looked up again after two seconds.
void CHttpRead::AttachSharedCache(void* easyHandle) {
  SharedCache& sc = Shared();
  curl_easy_setopt(static_cast<CURL*>(easyHandle), CURLOPT_SHARE, sc.share);
  curl_easy_setopt(static_cast<CURL*>(easyHandle), CURLOPT_DNS_CACHE_TIMEOUT, 2L);
}

// ---- callbacks ------------------------------------------------------------------------

size_t CHttpRead::OnWriteMemory(char* ptr, size_t size, size_t count, void* self) {
  auto* me = static_cast<CHttpRead*>(self);
  size_t n = size * count;
  // Any return value other than n makes libcurl end the transfer with a write error.
  if (!me || me->m_strResponse.size() + n >= static_cast<size_t>(INT64_MAX)) return static_cast<size_t>(-1);
  me->m_strResponse.append(ptr, n);
  return n;
}

// Writes to the file that SendRequest lends through m_hFile and m_pDownloadFile. On a failed write
// it returns the bytes stored so far, which is less than n and so stops the transfer.
size_t CHttpRead::OnWriteFile(char* ptr, size_t size, size_t count, void* self) {
  auto* me = static_cast<CHttpRead*>(self);
  size_t n = size * count;
  if (!me || me->m_hFile < 0 || !me->m_pDownloadFile) return 0;
  auto* file = static_cast<plat::File*>(me->m_pDownloadFile);
  size_t off = 0;
  while (off < n) {
    uint32_t w = 0;
    // File::Write takes a 32-bit length, so each call is capped at 1 GiB and the loop continues
    // with the rest.
    if (!file->Write(ptr + off, static_cast<uint32_t>(std::min<size_t>(n - off, 1u << 30)), &w) || w == 0) return off;
    off += w;
  }
  return n;
}

// Returning 0 tells libcurl that the body is complete. With 100000 bytes and a 65536-byte buffer
// the calls return 65536, then 34464, then 0. The data pointer and m_dwUploadPos advance together,
// so the pointer always marks the first unsent byte.
size_t CHttpRead::OnUploadRead(char* ptr, size_t size, size_t count, void* self) {
  auto* me = static_cast<CHttpRead*>(self);
  if (!me) return CURL_READFUNC_ABORT;
  uint32_t remaining = me->m_dwUploadSize - me->m_dwUploadPos;
  if (remaining == 0) return 0;
  size_t n = std::min<size_t>(remaining, size * count);
  std::memcpy(ptr, me->m_pUploadData, n);
  me->m_pUploadData += n;
  me->m_dwUploadPos += static_cast<uint32_t>(n);
  return n;
}

// Runs on the transfer's thread and waits up to three seconds for HandOverChunk or
// SignalStreamStop. A timeout or a stop returns 0, which ends the body; a stop is looked at before
// a waiting chunk.
size_t CHttpRead::OnUploadChunk(char* ptr, size_t size, size_t count, void* self) {
  auto* me = static_cast<CHttpRead*>(self);
  if (!me) return CURL_READFUNC_ABORT;
  std::unique_lock<std::mutex> lock(me->m_streamLock);
  if (!me->m_streamCv.wait_for(lock, std::chrono::milliseconds(3000),
                               [&] { return me->m_bStop || me->m_bChunkReady; }))
    return 0;
  if (me->m_bStop) return 0;
  me->m_bChunkReady = false;
  size_t n = std::min<size_t>(me->m_dwUploadSize, size * count);  // never more than libcurl offers
  std::memcpy(ptr, me->m_pUploadData, n);
  me->m_bChunkConsumed = true;
  me->m_streamCv.notify_all();
  return n;
}

// libcurl calls this regularly during a transfer. A non-zero result aborts it with
// CURLE_ABORTED_BY_CALLBACK, which the send methods report as kHttpStatusCancelled when the flag
// is set.
int CHttpRead::OnProgress(void* self, int64_t, int64_t, int64_t, int64_t) {
  auto* me = static_cast<CHttpRead*>(self);
  return me && me->m_bCancel.load() ? 1 : 0;
}

// Called once per header line and returns n on every path, because another value would fail the
// transfer. From "Set-Cookie: OLBRIX_SES=abc; Path=/" it keeps "OLBRIX_SES=abc"; a later matching
// line replaces an earlier one.
size_t CHttpRead::OnResponseHeader(char* ptr, size_t size, size_t count, void* self) {
  auto* me = static_cast<CHttpRead*>(self);
  size_t n = size * count;
  if (!me) return n;
  std::string_view view(ptr, n);
  if (view.find("OLBRIX_SES=") == std::string_view::npos) return n;
  // The URL stays the same for the whole transfer: asked once per send.
  if (me->m_nApiHost < 0) me->m_nApiHost = me->IsApiHost() ? 1 : 0;
  // m_nApiHost is -1 while unasked, 1 for the API host and 0 otherwise. SendRequest also forces 0
  // once a redirect leaves the origin.
  if (me->m_nApiHost == 0) return n;
  std::string line(view);
  size_t p = line.find("OLBRIX_SES=");
  size_t semi = line.find(';', p);
  std::string pair;
  if (semi != std::string::npos) {
    pair = line.substr(p, semi - p);
  } else {
    pair = line.substr(p);
    while (!pair.empty() && (pair.back() == '\r' || pair.back() == '\n')) pair.pop_back();
  }
  me->m_strSessionCookie = Utf8ToWide(pair);
  return n;
}

// ---- stream feeding ------------------------------------------------------------------------

bool CHttpRead::FeedChunk(const uint8_t* data, uint32_t size) {
  // Checked before the copy, since m_staging has a fixed size.
  if (size > kStagingSize) return false;
  {
    std::lock_guard<std::mutex> lock(m_streamLock);
    std::memcpy(m_staging, data, size);
    m_dwStagingLen = size;
    // Points back to the start of the buffer for each chunk; OnUploadChunk copies from here.
    m_pUploadData = m_staging;
    m_dwUploadSize = size;
  }
  // Called after the block above has released m_streamLock. HandOverChunk takes the same mutex,
  // which is not recursive.
  HandOverChunk();
  return true;
}

// The feeder's half of the exchange with OnUploadChunk. Both flags change under the lock before
// the notify, so the callback cannot see a new chunk beside an old consumed mark. The wait
// releases the lock, which lets the callback copy the data.
void CHttpRead::HandOverChunk() {
  std::unique_lock<std::mutex> lock(m_streamLock);
  m_bChunkConsumed = false;
  m_bChunkReady = true;
  m_streamCv.notify_all();
  m_streamCv.wait_for(lock, std::chrono::milliseconds(3000), [&] { return m_bChunkConsumed; });
  std::memset(m_staging, 0, sizeof m_staging);
  m_dwStagingLen = 0;
}

// Wakes a waiting OnUploadChunk, which then ends the body. The flag stays set until ResetRequest
// clears it.
void CHttpRead::SignalStreamStop() {
  std::lock_guard<std::mutex> lock(m_streamLock);
  m_bStop = true;
  m_streamCv.notify_all();
}

// ---- request building ------------------------------------------------------------------------

void* CHttpRead::BuildHeaderList(bool withContentType, bool uploadExtras, uint64_t declaredSize,
                                 std::vector<std::string>& lines) {
  // Defaults fill in only the names the caller has not set. They go through SetHeader and so
  // remain until the next reset, where a repeated send finds them and adds nothing twice. The
  // empty Expect keeps libcurl from sending its own "Expect: 100-continue" and waiting for the
  // answer.
  std::vector<std::pair<const char16_t*, const char16_t*>> defaults = {
      {u"Accept", u"*/*"}, {u"Content-Type", u"application/x-www-form-urlencoded"}, {u"charsets", u"utf-8"},
      {u"Expect", u""}};
  for (auto& [name, value] : defaults) {
    // Raw uploads get no default content type, but one set by the caller is still sent.
    if (!withContentType && std::u16string(name) == u"Content-Type") continue;
    if (!m_mapHeaders.count(name)) SetHeader(name, value);
  }
  lines.clear();
  for (const auto& name : m_headerOrder) lines.push_back(WideToAnsi(name + u": " + m_mapHeaders[name]));
  lines.push_back("User-Agent: " + WideToAnsi(m_szUserAgent));
  lines.push_back(CTransKey::GetInstance().GetHeaderLine());
  if (uploadExtras) {
    lines.push_back("Content-Length: " + std::to_string(declaredSize));
    if (!m_strExtraHeader.empty()) lines.push_back(WideToAnsi(m_strExtraHeader));
  }
  curl_slist* list = nullptr;
  // curl_slist_append copies each string, so the list does not depend on lines afterwards. The
  // caller owns the list; lines stays available for the observer and for the list without key
  // headers.
  for (auto& l : lines) list = curl_slist_append(list, l.c_str());
  return list;
}

void CHttpRead::ApplyProxy() {
  CProxyConfig& proxy = CProxyConfig::GetInstance();
  // With the proxy disabled no proxy option is set, so libcurl's own defaults apply.
  if (!proxy.IsEnabled()) return;
  ProxyServerType type = 0;
  ProxyServerInfo info;
  proxy.GetCurrent(type, info);
  CURL* h = static_cast<CURL*>(m_pURL);
  curl_easy_setopt(h, CURLOPT_PROXY, info.host.c_str());  // empty: no proxy
  curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(std::atoi(info.port.c_str())));
  // The casts matter: curl_easy_setopt is variadic and reads a long for these options. Type 2
  // selects SOCKS5 and every other value an HTTP proxy.
  curl_easy_setopt(h, CURLOPT_PROXYTYPE, type == 2 ? static_cast<long>(CURLPROXY_SOCKS5) : static_cast<long>(CURLPROXY_HTTP));
  if (!info.username.empty()) {
    // user and password as separate options: a ':' in either stays data
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, info.username.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, info.password.c_str());
  }
}

namespace {
// Keeps what libcurl uses during one transfer. It does not copy the lists it is given, so they
// must live until the transfer is over; the destructor frees them on every return path, and
// freeing a null list does nothing.
struct RequestScratch {
  curl_slist* headers = nullptr;
  curl_slist* headersWithoutKeys = nullptr;  // for hops that leave the request's origin
  curl_slist* connectTo = nullptr;
  std::string url, cookie, ca;
  CurlTrustPaths trust;  // read by the TLS context callback during the transfer
  ~RequestScratch() {
    curl_slist_free_all(headers);
    curl_slist_free_all(headersWithoutKeys);
    curl_slist_free_all(connectTo);
  }
};
}  // namespace

// Settings shared by plain requests and uploads. The value 2 for VERIFYHOST requires the
// certificate to match the host name, and NOSIGNAL keeps name lookup timeouts from using signals,
// which threads need. HTTP/2 is a request only: libcurl falls back to 1.1 if the server lacks it.
void CHttpRead::ApplyCommonOptions() {
  CURL* h = static_cast<CURL*>(m_pURL);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(m_nConnectTimeout));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_0));
  ApplyProxy();
}

// ---- SendRequest -----------------------------------------------------------------------------

bool CHttpRead::SendRequest(int readMode, const char16_t* filePath, bool https) {
  std::u16string scope = PerformanceLog::BeginScope(u"%s", u"CHttpRead::SendRequest");
  // Ends the performance scope on every return path, the early ones included.
  struct ScopeEnd {
    std::u16string& s;
    ~ScopeEnd() { PerformanceLog::EndScope(std::move(s)); }
  } scopeEnd{scope};
  // A cookie from an earlier response must not pass for this one's, and the host question has to
  // be asked again for the current URL.
  m_strSessionCookie.clear();
  m_nApiHost = -1;
  CURL* h = static_cast<CURL*>(m_pURL);
  if (!m_bConnected || !h) {
    Report(plat::WFormat(u"CHttpRead::SendRequest m_pURL=%p, m_szUserAgent=%p", m_pURL, m_szUserAgent.c_str()));
    return false;
  }
  RequestScratch rs;
  rs.url = std::string(https ? "https://" : "http://") + m_strUrl;
  CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, rs.url.c_str());
  if (rc != CURLE_OK) {
    Report(plat::WFormat(u"CHttpRead::SendRequest retCode != CURLE_OK retCode=%d", static_cast<int>(rc)));
    return false;
  }
  plat::File file;
  // Mode 4 writes the answer to filePath; other modes collect it in m_strResponse. The file is
  // opened before anything is sent, so an unusable path costs no request.
  if (readMode == 4) {
    if (filePath) {
      std::u16string p = ToShortPathName(filePath);
      // Falls back to the path as given when no short form is available. kCreateAlways discards
      // the content of an existing file.
      file = plat::File::Open(p.empty() ? std::u16string(filePath) : p, plat::faccess::kGenericWrite,
                              plat::fshare::kNone, plat::fdisp::kCreateAlways, plat::fattr::kNormal);
    }
    if (!file) {
      Report(plat::WFormat(u"CHttpRead::SendRequest hFile == INVALID_HANDLE_VALUE m_dwErrorCode=%ul",
                           m_dwErrorCode));
      return false;
    }
    // Both members only borrow the local file. They are cleared after the transfer, before the
    // object goes out of scope.
    m_hFile = file.fd();
    m_pDownloadFile = &file;
  } else {
    m_strResponse.clear();
  }
  std::vector<std::string> lines;
  rs.headers = static_cast<curl_slist*>(BuildHeaderList(true, false, 0, lines));
  for (auto& l : plat::netmap::ConnectToLines()) rs.connectTo = curl_slist_append(rs.connectTo, l.c_str());
  rs.cookie = WideToAnsi(m_strCookie);
  rs.ca = plat::netmap::CaBundlePath();
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, rs.headers);
  // Null clears a cookie that an earlier send may have left on the same handle.
  curl_easy_setopt(h, CURLOPT_COOKIE, rs.cookie.empty() ? nullptr : rs.cookie.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(m_nTimeout));
  // A stalled server ends the request long before its total time.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, m_lLowSpeedLimit);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, m_lLowSpeedTime);
  // Cancelling works through OnProgress, so a request with m_bNoProgress set does not notice
  // m_bCancel.
  if (!m_bNoProgress) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  }
  // Redirects are followed hop by hop below, so that secrets stay with the
  // request's own origin.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (rs.connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, rs.connectTo);
  ApplyTrust(h, rs.ca, rs.trust);
  if (std::strcmp(m_szMethod, "POST") == 0) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so m_pPostData must not change until the
    // transfer and its redirects are over.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, m_pPostData.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(m_pPostData.c_str())));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, readMode == 4 ? OnWriteFile : OnWriteMemory);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnResponseHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  ApplyCommonOptions();
  // The record holds the real cookie and key headers; DumpRequest is the step that masks them for
  // a log.
  if (m_fnObserver) m_fnObserver(HttpRequestRecord{rs.url, rs.cookie, lines});

  // Hops: an https hop to the request's own origin (scheme, host and port)
  // keeps everything. Any other http(s) hop is not followed when the request
  // carries a cookie, and is followed without the key headers (UniqueKey,
  // trans-key) otherwise; from there on the answer is no longer the API
  // host's, so no session cookie is taken from it.
  Origin origin;
  // If the own URL cannot be parsed, every hop counts as foreign and takes the stricter path.
  const bool haveOrigin = ParseOrigin(rs.url, origin);
  const bool withCookie = !rs.cookie.empty();
  std::string hopUrl;
  for (int hop = 0;; ++hop) {
    std::u16string inner = PerformanceLog::BeginScope(u"%s", u"curl_easy_perform");
    rc = curl_easy_perform(h);
    PerformanceLog::EndScope(std::move(inner));
    if (rc != CURLE_OK) break;
    long code = 0;
    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // With following switched off, libcurl reports here the absolute URL it would have gone to. A
    // 3xx without one, such as a 304, is a final answer and leaves the loop.
    if (code < 300 || code > 399 || curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next) break;
    Origin to;
    // Leaving the loop here keeps rc at CURLE_OK, so the caller receives the 3xx status as the
    // result.
    if (!ParseOrigin(next, to) || (to.scheme != "https" && to.scheme != "http")) break;  // not followed
    const bool sameOrigin = haveOrigin && to.scheme == "https" && to == origin;
    if (!sameOrigin) {
      if (withCookie) break;
      // Built on the first foreign hop only. The full list is not put back, so even a later hop to
      // the original host goes out without the key headers.
      if (!rs.headersWithoutKeys) {
        for (const std::string& l : lines)
          if (!IsKeyHeaderLine(l)) rs.headersWithoutKeys = curl_slist_append(rs.headersWithoutKeys, l.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, rs.headersWithoutKeys);
      }
      m_nApiHost = 0;
    }
    if (hop >= kMaxRedirects) {
      rc = CURLE_TOO_MANY_REDIRECTS;
      break;
    }
    // next points into memory owned by the handle, so the URL is copied before the handle is
    // changed.
    hopUrl = next;
    // A 303, or a 301 or 302 after a POST, continues as a GET without a body, as browsers do. A
    // 307 or 308 repeats the same method and body.
    if (code == 303 || ((code == 301 || code == 302) && std::strcmp(m_szMethod, "POST") == 0))
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_URL, hopUrl.c_str());
    // the redirect's own body is not part of the answer
    if (readMode == 4) {
      file.Truncate(0);
      // Moves back to the start so that the next hop's body begins at byte 0 of the emptied file.
      file.Seek(0, plat::fseek::kBegin);
    } else {
      m_strResponse.clear();
    }
  }
  m_nLastCurlCode = static_cast<int>(rc);
  long httpVersion = 0;
  if (curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &httpVersion) == CURLE_OK && httpVersion == CURL_HTTP_VERSION_2_0)
    WriteLog(LogCategoryGeneral, LogLevelInfo, u"http 2.0 use", 3);

  bool result = false;
  std::u16string url = Ansi(m_strUrl);
  // Tested first and sets no retry code, so SendRequestWithRetry does not repeat a cancelled
  // request.
  if (rc == CURLE_ABORTED_BY_CALLBACK && m_bCancel.load()) {
    m_dwErrorCode = kHttpStatusCancelled;
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    // The value of CURLE_OPERATION_TIMEDOUT. A non-zero m_nRetryCode is how SendRequestWithRetry
    // learns that another attempt is worthwhile.
    m_nRetryCode = 28;
    Report(plat::WFormat(u"curl_easy_perform receive time out,CULcode=%s", url.c_str()));
  } else if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_SSL_CONNECT_ERROR) {
    m_nRetryCode = static_cast<int>(rc);
    Report(plat::WFormat(u"curl_easy_perform return value error,CULcode=%d", static_cast<int>(rc)));
  } else if (rc != CURLE_OK) {
    Report(plat::WFormat(u"curl_easy_perform return value error,CULcode=%d", static_cast<int>(rc)));
  } else {
    long code = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code <= 0) {
      m_dwErrorCode = 0;
      Report(plat::WFormat(u"curl_easy_getinfo receive error code,host=%s, httpCode=%ld", url.c_str(), code));
    } else {
      m_dwErrorCode = static_cast<uint32_t>(code);
      if (code >= 300)
        Report(plat::WFormat(u"curl_easy_getinfo receive error code,host=%s, httpCode=%ld", url.c_str(), code));
      // True means that an HTTP status arrived, whichever it is. A 404 also returns true, with 404
      // in m_dwErrorCode.
      result = true;
    }
  }
  if (file) {
    file.Flush();
    file.Close();
    m_hFile = -1;
    m_pDownloadFile = nullptr;
  }
  // The lists are freed when rs goes out of scope, while the handle may live on; it must not keep
  // pointers to them.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
  return result;
}

// Repeats a request after a timeout (28), a TLS connect error (35) or a failed name lookup (6).
// The three checks run in that order and read the code left by the latest attempt: a timeout, then
// 35, then 6 leads to four sends in all, whereas a timeout after a 35 is not repeated.
bool CHttpRead::SendRequestWithRetry(int readMode, const char16_t* filePath, bool https) {
  m_nRetryCode = 0;
  bool ok = SendRequest(readMode, filePath, https);
  // Failures without a retry code return at once.
  if (ok || m_nRetryCode == 0) return ok;
  auto repeatText = [&](const char16_t* fmt) {
    if (m_bLog)
      CVeskLogger::GetInstance(false).InfoF(VeskFieldCurl, fmt, Ansi(m_strUrl).c_str(), m_szUserAgent.c_str());
  };
  if (m_nRetryCode == 28) {
    ok = SendRequest(readMode, filePath, https);
    if (ok) repeatText(u"SendRequst timeout 2 time URL=%s, m_szUserAgent=%s");
  }
  if (m_nRetryCode == 35) {
    ok = SendRequest(readMode, filePath, https);
    if (ok) repeatText(u"SendRequst SSL Connect error 2 time URL=%s, m_szUserAgent=%s");
  }
  if (m_nRetryCode == 6) {
    ok = SendRequest(readMode, filePath, https);
    if (ok) repeatText(u"SendRequst Could not resolve host 2 time URL=%s, m_szUserAgent=%s");
  }
  return ok;
}

// ---- uploads -----------------------------------------------------------------------------------

bool CHttpRead::SendUploadRequest(const uint8_t* data, uint32_t size) {
  // The data is not copied, so it must stay valid until the call returns. The read position starts
  // at 0 only after a reset, which makes a Connect necessary before each upload.
  m_dwUploadSize = size;
  m_pUploadData = data;
  return DoUpload(UploadKind::Memory);
}

// Sends the caller's headers without the default Content-Type, the explicit Content-Length line or
// the extra header text.
bool CHttpRead::SendRawUploadRequest(const uint8_t* data, uint32_t size) {
  m_dwUploadSize = size;
  m_pUploadData = data;
  return DoUpload(UploadKind::Raw);
}

// Blocks until the transfer ends, so chunks have to come from another thread through FeedChunk.
// m_dwStreamSize must already hold the total size.
bool CHttpRead::SendStreamUploadRequest() {
  // A chunk the feeder handed over before the transfer started is kept.
  return DoUpload(UploadKind::Stream);
}

// Common path of the three upload kinds, over https in each case. Returns true only if the server
// answered with a status and at least the declared number of bytes went out.
bool CHttpRead::DoUpload(UploadKind kind) {
  CURL* h = static_cast<CURL*>(m_pURL);
  if (!m_bConnected || !h) {
    Report(plat::WFormat(u"CHttpRead::SendUploadRequest m_pURL=%p", m_pURL));
    return false;
  }
  RequestScratch rs;
  rs.url = "https://" + m_strUrl;
  CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, rs.url.c_str());
  if (rc != CURLE_OK) {
    Report(plat::WFormat(u"CHttpRead::SendUploadRequest retCode != CURLE_OK retCode=%d", static_cast<int>(rc)));
    return false;
  }
  // Used three times: for the Content-Length line, for libcurl's expected body size and for the
  // completeness check at the end.
  const uint32_t declared = kind == UploadKind::Stream ? m_dwStreamSize : m_dwUploadSize;
  std::vector<std::string> lines;
  rs.headers = static_cast<curl_slist*>(BuildHeaderList(kind != UploadKind::Raw, kind != UploadKind::Raw, declared, lines));
  for (auto& l : plat::netmap::ConnectToLines()) rs.connectTo = curl_slist_append(rs.connectTo, l.c_str());
  rs.cookie = WideToAnsi(m_strCookie);
  rs.ca = plat::netmap::CaBundlePath();
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, rs.headers);
  curl_easy_setopt(h, CURLOPT_COOKIE, rs.cookie.empty() ? nullptr : rs.cookie.c_str());
  // No fixed total time: an upload fails only when it stalls.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kind == UploadKind::Stream ? 3600L : 0L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, m_lLowSpeedLimit);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, m_lLowSpeedTime);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  // An upload follows no redirect: its body cannot be sent again, and its
  // key headers must not reach another origin; the caller gets the 3xx.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Has to come before CURLOPT_UPLOAD, since switching POST off selects GET. The upload option
  // then makes the request a PUT, whatever m_szMethod holds.
  curl_easy_setopt(h, CURLOPT_POST, 0L);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  // Keeps a quiet connection alive: probes begin after 120 idle seconds and repeat every 60.
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 120L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 60L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 0L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, kind == UploadKind::Stream ? OnUploadChunk : OnUploadRead);
  curl_easy_setopt(h, CURLOPT_READDATA, this);
  curl_easy_setopt(h, CURLOPT_INFILESIZE, static_cast<long>(declared));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWriteMemory);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  if (rs.connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, rs.connectTo);
  ApplyTrust(h, rs.ca, rs.trust);
  ApplyCommonOptions();
  if (m_fnObserver) m_fnObserver(HttpRequestRecord{rs.url, rs.cookie, lines});
  m_strResponse.clear();
  rc = curl_easy_perform(h);
  m_nLastCurlCode = static_cast<int>(rc);
  // Detaches the lists before rs frees them, as in SendRequest.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
  if (rc == CURLE_COULDNT_RESOLVE_HOST) {
    m_nRetryCode = 6;
    Report(plat::WFormat(u"curl_easy_perform return value error,CULcode=%d", static_cast<int>(rc)));
    return false;
  }
  long httpVersion = 0;
  if (curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &httpVersion) == CURLE_OK && httpVersion == CURL_HTTP_VERSION_2_0)
    WriteLog(LogCategoryGeneral, LogLevelInfo, u"http 2.0 use", 3);
  // Tested before the general error branch, which would return without setting the cancelled
  // status.
  if (rc == CURLE_ABORTED_BY_CALLBACK && m_bCancel.load()) {
    m_dwErrorCode = kHttpStatusCancelled;
    return false;
  }
  if (rc != CURLE_OK) {
    Report(plat::WFormat(u"CHttpRead::SendUploadRequest code != CURLE_OK retCode=%d", static_cast<int>(rc)));
    return false;
  }
  long code = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code <= 0) {
    Report(plat::WFormat(u"CHttpRead::SendUploadRequest code != CURLE_OK  2 retCode=%d", static_cast<int>(rc)));
    return false;
  }
  m_dwErrorCode = static_cast<uint32_t>(code);
  curl_off_t sent = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
  // A server can answer before it has read the whole body. With 1000 bytes declared and 600 sent
  // the upload fails, while m_dwErrorCode keeps the server's status for the caller.
  if (static_cast<uint64_t>(sent) < declared) {
    Report(plat::WFormat(u"CHttpRead::SendUploadRequest dl_bytes_sent < m_dwUploadSize  m_dwUploadSize=%ul, "
                         u"dl_bytes_sent=%lf",
                         declared, static_cast<double>(sent)));
    return false;
  }
  // Posted only after a complete upload; the last argument carries the number of bytes sent, cut
  // to 32 bits.
  PostNotify(kHttpMsgUploadDone, 0, static_cast<intptr_t>(static_cast<uint32_t>(sent)));
  return true;
}
