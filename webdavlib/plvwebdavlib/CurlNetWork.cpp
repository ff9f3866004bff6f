#include "CurlNetWork.h"

#include <curl/curl.h>

#include <cstring>

#include "CurlTrust.h"
#include "PathUtil.h"
#include "ProxyConfig.h"
#include "RequestProcessor.h"
#include "plat/netmap.h"

namespace {
std::once_flag g_curlInit;
}

CurlNetWork::CurlNetWork() = default;

CurlNetWork::~CurlNetWork() {
  Close();
  JoinWorker();
  FreeExchange();
}

bool CurlNetWork::Connect(const std::string&) {
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_ALL); });
  JoinWorker();
  std::lock_guard<std::mutex> g(m_lock);
  if (void* old = m_pCurl.exchange(nullptr)) curl_easy_cleanup(static_cast<CURL*>(old));
  m_bCancel.store(false);
  m_pCurl.store(curl_easy_init());
  ApplyProxySettings();
  return m_pCurl.load() != nullptr;
}

bool CurlNetWork::IsConnected() { return m_pCurl.load() != nullptr; }

// Under m_lock.
void CurlNetWork::ApplyProxySettings() {
  CURL* h = static_cast<CURL*>(m_pCurl.load());
  if (!h) return;
  CProxyConfig& cfg = CProxyConfig::GetInstance();
  ProxyServerType type = 0;
  ProxyServerInfo info;
  if (!cfg.IsEnabled() || !cfg.GetCurrent(type, info)) return;
  m_strProxyHost = info.host;
  curl_easy_setopt(h, CURLOPT_PROXY, m_strProxyHost.c_str());
  curl_easy_setopt(h, CURLOPT_PROXYPORT, info.port.empty() ? 0L : std::strtol(info.port.c_str(), nullptr, 10));
  curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(type == kProxyTypeSocks5 ? CURLPROXY_SOCKS5 : CURLPROXY_HTTP));
  if (!info.username.empty()) {
    m_strProxyCredentials = info.username + ":" + info.password;
    curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, m_strProxyCredentials.c_str());
  }
}

void CurlNetWork::FreeExchange() {
  curl_slist_free_all(static_cast<curl_slist*>(m_pHeaderList));
  curl_slist_free_all(static_cast<curl_slist*>(m_pConnectTo));
  m_pHeaderList = nullptr;
  m_pConnectTo = nullptr;
}

void CurlNetWork::JoinWorker() {
  if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id()) m_worker.join();
}

void CurlNetWork::SendHeader(const RequestHead& head) {
  JoinWorker();
  // The handle is used and freed only under the lock: Close may come from
  // another thread at any time.
  std::lock_guard<std::mutex> g(m_lock);
  CURL* h = static_cast<CURL*>(m_pCurl.load());
  if (!h) return;
  FreeExchange();
  curl_slist* list = nullptr;
  for (auto& l : head.headerLines) {
    // libcurl drops a line "Name:" with nothing after the colon; "Name;" is
    // its way to send the header with an empty value.
    size_t colon = l.find(':');
    if (colon != std::string::npos && l.find_first_not_of(" \t", colon + 1) == std::string::npos) {
      list = curl_slist_append(list, (l.substr(0, colon) + ";").c_str());
      continue;
    }
    list = curl_slist_append(list, l.c_str());
  }
  // libcurl's own additions that the request head does not carry.
  list = curl_slist_append(list, "Expect:");
  m_pHeaderList = list;
  m_strMethod = head.method;
  m_strUrl = "https://" + head.host + head.path;
  curl_easy_setopt(h, CURLOPT_URL, m_strUrl.c_str());

  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (m_strMethod == "DELETE" || m_strMethod == "PUT" || m_strMethod == "BATCH")
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m_strMethod.c_str());
  else if (m_strMethod == "POST")
    curl_easy_setopt(h, CURLOPT_POST, 1L);

  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(head.timeoutMs > 0 ? head.timeoutMs : 0));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 60L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);

  m_downloadFile.Close();
  if (!head.downloadFilePath.empty()) {
    std::u16string p = ToShortPathName(head.downloadFilePath);
    m_downloadFile = plat::File::Open(p.empty() ? head.downloadFilePath : p, plat::faccess::kGenericWrite,
                                      plat::fshare::kNone, plat::fdisp::kCreateAlways, plat::fattr::kNormal);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWriteFile);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWriteBody);
  }
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnWriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);

  // The machine's connection map and test CA.
  curl_slist* connectTo = nullptr;
  for (auto& l : plat::netmap::ConnectToLines()) connectTo = curl_slist_append(connectTo, l.c_str());
  m_pConnectTo = connectTo;
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
  // The machine's CA bundle and libcurl's CA directory, from the process's
  // shared trust store: a new connection does not parse the bundle again.
  m_trust.file = plat::netmap::CaBundlePath();
  m_trust.dir = CurlBuiltInCaDir(h);
  InstallSharedCurlTrust(h, m_trust);

  m_nStreamTotal = head.totalStreamLength;
  m_nStreamFed = 0;
  m_bAnswerTooLarge = false;
}

int CurlNetWork::Perform() {
  std::lock_guard<std::mutex> g(m_lock);
  return PerformLocked();
}

int CurlNetWork::PerformLocked() {
  CURL* h = static_cast<CURL*>(m_pCurl.load());
  if (!h || m_bCancel.load()) return CURLE_ABORTED_BY_CALLBACK;
  int rc = curl_easy_perform(h);
  // Leave no pointer to the caller's body behind on the kept handle.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
  return rc;
}

bool CurlNetWork::SendData(const uint8_t* body, uint32_t length) {
  if (!IsConnected()) return false;
  const bool streamed = m_nStreamTotal > static_cast<int64_t>(length) || m_worker.joinable();
  int rc = CURLE_OK;
  if (!streamed) {
    std::lock_guard<std::mutex> g(m_lock);
    CURL* h = static_cast<CURL*>(m_pCurl.load());
    if (!h) {
      rc = CURLE_ABORTED_BY_CALLBACK;  // closed meanwhile
    } else {
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      if (length > 0) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body));
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
      } else if (m_strMethod == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      }
      rc = PerformLocked();
    }
  } else {
    if (!m_worker.joinable()) {
      // First piece: start the transfer with the whole length (the worker
      // finds no handle when a Close came in between).
      {
        std::lock_guard<std::mutex> g(m_lock);
        CURL* h = static_cast<CURL*>(m_pCurl.load());
        if (h) {
          curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
          curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
          if (m_strMethod != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m_strMethod.c_str());
          curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(m_nStreamTotal));
          curl_easy_setopt(h, CURLOPT_READFUNCTION, OnReadStream);
          curl_easy_setopt(h, CURLOPT_READDATA, this);
        }
      }
      {
        std::lock_guard<std::mutex> g(m_streamLock);
        m_bTransferDone = false;
        m_bPieceReady = false;
      }
      m_worker = std::thread([this] {
        int r = Perform();
        std::lock_guard<std::mutex> g(m_streamLock);
        m_nLastCurlCode = r;
        m_bTransferDone = true;
        m_streamCv.notify_all();
      });
    }
    m_nStreamFed += length;
    const bool last = m_nStreamFed >= m_nStreamTotal;
    {
      std::unique_lock<std::mutex> g(m_streamLock);
      m_pPiece = body;
      m_nPieceLen = length;
      m_nPiecePos = 0;
      m_bPieceReady = length > 0;
      m_streamCv.notify_all();
      // The caller may reuse its buffer once the piece was taken.
      m_streamCv.wait(g, [&] { return !m_bPieceReady || m_bTransferDone || m_bCancel.load(); });
      m_bPieceReady = false;
      m_pPiece = nullptr;
      if (!last && !m_bTransferDone && !m_bCancel.load()) return true;
    }
    if (!last) {
      // The transfer ended (or was cancelled) before the body was complete.
      JoinWorker();
      rc = m_nLastCurlCode == CURLE_OK ? CURLE_SEND_ERROR : m_nLastCurlCode;
      if (m_bCancel.load()) rc = CURLE_ABORTED_BY_CALLBACK;
    } else {
      JoinWorker();
      rc = m_nLastCurlCode;
    }
  }
  m_nLastCurlCode = rc;
  const bool tooLarge = m_bAnswerTooLarge;
  if (tooLarge) {
    // Nothing of the dropped answer is handed on; the exchange fails with
    // the bound's own code, as on the socket transport.
    m_strHeader.clear();
    m_strBody.clear();
    if (auto* p = dynamic_cast<RequestProcessor*>(m_pCallback))
      p->GetErrorInfo().SetSocketError(kSockErrAnswerTooLarge, "ErrSocketRecvTooLarge");
  } else if (m_pCallback) {
    m_pCallback->OnHeader(m_strHeader.data(), static_cast<int32_t>(m_strHeader.size()));
    m_pCallback->OnBodyBuffer(m_strBody);
  }
  m_strHeader.clear();
  m_strBody.clear();
  if (m_downloadFile) {
    m_downloadFile.Flush();
    m_downloadFile.Close();
  }
  m_nStreamTotal = 0;
  m_nStreamFed = 0;
  return rc == CURLE_OK || tooLarge;
}

// The running transfer sees the flag in its next progress or read call and
// ends; the handle stays for Close.
void CurlNetWork::Abort() {
  m_bCancel.store(true);
  std::lock_guard<std::mutex> g(m_streamLock);
  m_streamCv.notify_all();
}

void CurlNetWork::Close() {
  m_bCancel.store(true);
  {
    std::lock_guard<std::mutex> g(m_streamLock);
    m_streamCv.notify_all();
  }
  std::lock_guard<std::mutex> g(m_lock);
  if (void* h = m_pCurl.exchange(nullptr)) curl_easy_cleanup(static_cast<CURL*>(h));
}

size_t CurlNetWork::OnWriteBody(char* ptr, size_t size, size_t count, void* self) {
  auto* me = static_cast<CurlNetWork*>(self);
  const size_t n = size * count;
  if (me->m_strBody.empty()) {
    // Room for the announced body at once, so that a large answer is not
    // copied again each time the buffer grows; an announced length past
    // the bound ends the transfer before its body is read.
    // Only the transfer's thread uses the handle now.
    curl_off_t length = -1;
    if (CURL* h = static_cast<CURL*>(me->m_pCurl.load());
        h && curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      if (length > kMaxAnswerBytes) {
        me->m_bAnswerTooLarge = true;
        return 0;
      }
      if (static_cast<size_t>(length) > me->m_strBody.capacity()) me->m_strBody.reserve(static_cast<size_t>(length));
    }
  }
  // An answer without a length (or longer than announced) is counted as it comes.
  if (static_cast<uint64_t>(me->m_strBody.size()) + n > static_cast<uint64_t>(kMaxAnswerBytes)) {
    me->m_bAnswerTooLarge = true;
    std::string().swap(me->m_strBody);
    return 0;
  }
  me->m_strBody.append(ptr, n);
  return n;
}

size_t CurlNetWork::OnWriteFile(char* ptr, size_t size, size_t count, void* self) {
  auto* me = static_cast<CurlNetWork*>(self);
  if (!me->m_downloadFile) return 0;  // a file that could not be created fails the transfer
  uint32_t written = 0;
  if (!me->m_downloadFile.Write(ptr, static_cast<uint32_t>(size * count), &written)) return 0;
  return written;
}

size_t CurlNetWork::OnWriteHeader(char* ptr, size_t size, size_t count, void* self) {
  auto* me = static_cast<CurlNetWork*>(self);
  me->m_strHeader.append(ptr, size * count);
  return size * count;
}

size_t CurlNetWork::OnReadStream(char* ptr, size_t size, size_t count, void* self) {
  auto* me = static_cast<CurlNetWork*>(self);
  std::unique_lock<std::mutex> g(me->m_streamLock);
  me->m_streamCv.wait(g, [&] { return me->m_bPieceReady || me->m_bCancel.load(); });
  if (me->m_bCancel.load()) return CURL_READFUNC_ABORT;
  size_t n = std::min(size * count, me->m_nPieceLen - me->m_nPiecePos);
  std::memcpy(ptr, me->m_pPiece + me->m_nPiecePos, n);
  me->m_nPiecePos += n;
  if (me->m_nPiecePos >= me->m_nPieceLen) {
    me->m_bPieceReady = false;
    me->m_streamCv.notify_all();
  }
  return n;
}

int CurlNetWork::OnProgress(void* self, int64_t, int64_t, int64_t, int64_t) {
  return static_cast<CurlNetWork*>(self)->m_bCancel.load() ? 1 : 0;
}
