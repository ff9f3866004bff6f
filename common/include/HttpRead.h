#pragma once
// The HTTP(S) client object of the common library: one libcurl easy handle,
// the state of one request at a time. Every request carries the product
// User-Agent and the shared "trans-key" header, goes through the user's proxy
// when it is on, asks for HTTP/2, follows the machine's connection map and
// trusts its test CA besides the system store.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct HttpRequestRecord {
  std::string url;      // scheme included
  std::string cookie;   // as sent
  std::vector<std::string> headers;
};

// Notification messages posted to the notify window.
inline constexpr uint32_t kHttpMsgConnectFailed = 32868;  // WM_APP+100
inline constexpr uint32_t kHttpMsgUploadDone = 32869;     // WM_APP+101

// Status after a transfer stopped by Cancel (the result is then false).
inline constexpr uint32_t kHttpStatusCancelled = 50;
// m_nLastCurlCode before the first transfer: no libcurl result is negative.
inline constexpr int kHttpNoTransferYet = -1;

class CHttpRead {
 public:
  using NotifyWindow = void*;  // a plat window handle, or null: the thread's queue
  // Where notifications go when a window is given (set by the window layer;
  // unset: they are dropped).
  using NotifyPoster = std::function<void(NotifyWindow, uint32_t msg, uintptr_t wparam, intptr_t lparam)>;
  static void SetNotifyPoster(NotifyPoster poster);

  CHttpRead();
  ~CHttpRead();
  CHttpRead(const CHttpRead&) = delete;
  CHttpRead& operator=(const CHttpRead&) = delete;

  bool Connect(NotifyWindow wnd, const std::u16string& host, int port);
  void SetRequestPath(const std::string& path);
  void SetPostData(const char* body);
  void SetHeader(const std::u16string& name, const std::u16string& value);
  void AddHeaderText(const char16_t* text);
  void SetHttpRequestCookie(const char16_t* cookie);
  void SetUserAgentPrefix(const char16_t* prefix);
  std::u16string GetUserAgentSuffix();
  void SetTimeout(int seconds) { m_nTimeout = static_cast<uint32_t>(seconds); }
  void SetConnectTimeout(int seconds) { m_nConnectTimeout = static_cast<uint32_t>(seconds); }
  // Every transfer aborts (as a time-out) when fewer than `bytesPerSec` flow
  // for `seconds` (default 1 byte/s over 60 s); downloads keep their total
  // time besides, uploads have none.
  void SetLowSpeedLimit(long bytesPerSec, long seconds) { m_lLowSpeedLimit = bytesPerSec; m_lLowSpeedTime = seconds; }
  void SetLogEnabled(bool on) { m_bLog = on; }
  void SetProgressDisabled(bool on) { m_bNoProgress = on; }
  void SetKeepConnection(bool on) { m_bKeepConnection = on; }
  void SetRequestObserver(std::function<void(const HttpRequestRecord&)> observer) {
    m_fnObserver = std::move(observer);
  }

  // readMode 4: body into the file; other values: into memory.
  bool SendRequest(int readMode, const char16_t* filePath, bool https);
  bool SendRequestWithRetry(int readMode, const char16_t* filePath, bool https);
  bool SendUploadRequest(const uint8_t* data, uint32_t size);
  bool SendRawUploadRequest(const uint8_t* data, uint32_t size);
  bool SendStreamUploadRequest();
  void HandOverChunk();

  // Stream upload feeding: the declared total, and one chunk (at most
  // kStagingSize bytes) handed over by the feeder thread; SignalStreamStop
  // ends the body.
  static constexpr uint32_t kStagingSize = 16384;
  void SetStreamSize(uint32_t total) { m_dwStreamSize = total; }
  bool FeedChunk(const uint8_t* data, uint32_t size);
  void SignalStreamStop();

  void Cancel() { m_bCancel.store(true); }
  int GetStatusCode() const { return static_cast<int>(m_dwErrorCode); }
  const char* GetResponseBody() const;
  const std::string& GetResponse() const { return m_strResponse; }
  bool TakeSessionCookie(std::u16string& out);
  void SetSessionCookie(std::u16string value) { m_strSessionCookie = std::move(value); }
  bool CookieDiffers(const std::u16string& text) const;
  bool GetLocalIp(std::string& out);
  bool IsApiHost() const;
  void ResetRequest();
  void Close();
  void RenewHandle();
  int LastCurlCode() const { return m_nLastCurlCode; }
  int RetryCode() const { return m_nRetryCode; }
  bool IsConnected() const { return m_bConnected; }
  const std::string& Url() const { return m_strUrl; }
  std::u16string UserAgent() const { return m_szUserAgent; }

  static std::string DumpRequest(const HttpRequestRecord& record);
  static void AttachSharedCache(void* easyHandle);

  // The API host name that IsApiHost looks for behind the phase prefix
  // (plist.ini [AppModuleInfo] "ApiHost").
  static std::u16string ApiHostName();

 private:
  static size_t OnWriteMemory(char* ptr, size_t size, size_t count, void* self);
  static size_t OnWriteFile(char* ptr, size_t size, size_t count, void* self);
  static size_t OnUploadRead(char* ptr, size_t size, size_t count, void* self);
  static size_t OnUploadChunk(char* ptr, size_t size, size_t count, void* self);
  static int OnProgress(void* self, int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow);
  static size_t OnResponseHeader(char* ptr, size_t size, size_t count, void* self);

  enum class UploadKind { Memory, Raw, Stream };
  bool DoUpload(UploadKind kind);
  void* BuildHeaderList(bool withContentType, bool uploadExtras, uint64_t declaredSize,
                        std::vector<std::string>& lines);
  void ApplyCommonOptions();
  void ApplyProxy();
  void Report(const std::u16string& text);
  void PostNotify(uint32_t msg, uintptr_t wparam, intptr_t lparam);
  bool MakeHandle();

  int m_hFile = -1;                  // the download file is open (>= 0)
  void* m_pDownloadFile = nullptr;   // the plat::File of a read-mode-4 request
  char m_szMethod[20] = "GET";
  std::u16string m_strUserAgentSuffix;
  bool m_bSuffixBuilt = false;
  std::u16string m_strExtraHeader;
  std::unordered_map<std::u16string, std::u16string> m_mapHeaders;
  std::vector<std::u16string> m_headerOrder;  // iteration order of m_mapHeaders
  std::u16string m_strCookie;
  std::u16string m_strSessionCookie;
  std::u16string m_szUserAgent;
  std::string m_pPostData;
  bool m_bHasPostData = false;
  std::string m_strResponse;
  uint32_t m_dwErrorCode = 200;
  NotifyWindow m_hNotifyWnd = nullptr;
  bool m_bConnected = false;
  void* m_pURL = nullptr;
  const uint8_t* m_pUploadData = nullptr;
  uint32_t m_dwUploadPos = 0;
  uint32_t m_dwUploadSize = 0;
  uint32_t m_dwStreamSize = 0;
  std::string m_strUrl;
  std::atomic<bool> m_bCancel{false};
  bool m_bNoProgress = false;
  bool m_bKeepConnection = false;
  // stream upload hand-over
  std::mutex m_streamLock;
  std::condition_variable m_streamCv;
  bool m_bChunkReady = false, m_bChunkConsumed = false, m_bStop = false;
  uint8_t m_staging[kStagingSize] = {};
  uint32_t m_dwStagingLen = 0;
  int m_nRetryCode = 0;
  uint32_t m_nConnectTimeout = 5;
  uint32_t m_nTimeout = 600;
  long m_lLowSpeedLimit = 1;
  long m_lLowSpeedTime = 60;
  bool m_bLog = true;
  // IsApiHost of the running send: decided once, when a session cookie line
  // first needs it (-1: not yet).
  int8_t m_nApiHost = -1;
  int m_nLastCurlCode = kHttpNoTransferYet;
  std::function<void(const HttpRequestRecord&)> m_fnObserver;
  void* m_pHeaderList = nullptr;
};
