#pragma once
// The one object through which a program talks to the drive service. Each
// server call is bound to one of two implementations: the command API
// (CWebDAVControllerRefactor) or the REST API (CWebDAVControllerCloud). A
// routed call first notes which one it goes to (the route flag: 1 legacy, 0
// REST; 1 at the start), so that GetLastErrorCodes and CancelRequest reach
// the implementation that did the last routed call. GetLastErrorKind always
// asks the REST side, GetLastRequestType always the legacy side.
// UninitWebDAV and DisconnectServer go to both. Arguments and results pass
// through unchanged.
//
// No lock: a controller serves one thread at a time (the legacy side
// serialises its own calls; CancelRequest may come from another thread).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "CWebDAVControllerCloud.h"
#include "CWebDAVControllerRefactor.h"
#include "HandlerImps.h"

// The error triple of the last routed call.
struct stLAST_ERROR_INFO {
  int32_t socketError = 0;
  int32_t httpStatus = 0;
  int32_t resultCode = 0;
};

class CWebDAVController {
 public:
  CWebDAVController();
  virtual ~CWebDAVController();
  CWebDAVController(const CWebDAVController&) = delete;
  CWebDAVController& operator=(const CWebDAVController&) = delete;

  virtual int32_t InitWebDAV(IWebDAVCallback* callback, uint64_t context, int32_t moduleKind);
  virtual int32_t UpdateCookie(const std::u16string& cookie);

  // ---- legacy only ----
  void SetUserData(void* data);
  void* GetUserData();
  void SetWebDAVCallback(IWebDAVCallback* callback);
  int32_t ConnectServer(const char16_t* host, const char16_t* second, int32_t attempts, int32_t mark,
                        int32_t value1 = 0, int32_t value2 = 0, int32_t value3 = 0, int32_t value4 = 1);
  int32_t IsConnected();
  int32_t AppendServiceType(const char* text);
  int32_t GetLastRequestType();
  void SetNoProgress(int32_t flag);
  bool HasSocketSession();
  void CheckLocalAddressChanged(bool& changed);
  std::string GetLocalAddress();

  // ---- both ----
  void UninitWebDAV();
  void DisconnectServer();

  // ---- the implementation of the last routed call ----
  void GetLastErrorCodes(int32_t& socketError, int32_t& httpStatus, int32_t& resultCode);
  // The texts belonging to the last routed call's HTTP status and result
  // code (the REST side records them; the command side gives none).
  void GetLastErrorTexts(std::u16string& httpText, std::u16string& resultText);
  void CancelRequest();
  // For a controller that carries one transfer: breaks off its running REST
  // request without waiting for it, and fails every later one (a controller
  // stopped so is not used again).
  void StopForGood();
  // For a controller that carries transfers (REST calls only): its
  // connection is sound and idle, and may carry the next transfer.
  bool CanCarryAnother() { return m_pRest->CanCarryAnother(); }
  // The last routed call's outcome as one Win32 code (0 success): the socket
  // result first, then the server result code, then the HTTP status. Belongs
  // right after the call it reports on, on the same thread.
  int32_t HvoErrorToWin32();
  // The triple zeroed, then filled; copied to `out` when given.
  stLAST_ERROR_INFO GetLastErrorInfo(stLAST_ERROR_INFO* out = nullptr);
  // ---- REST always ----
  int32_t GetLastErrorKind();

  // ---- legacy server calls (route flag 1) ----
  int32_t RequestUserInfo(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestKickoutSession(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestDiskSpace(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestGetFileSize(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestCreateFolder(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestDelete(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestLockFile(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestLockFileInfo(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestGetLoginList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestDoKickout(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestGetSyncUpdateList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestGetServerTime(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestCheckParallelUpload(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestDoParallelUpload(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestParallelUploadRelease(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestShareTakerGetFolderList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestCopyFileShared(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestGetFileLegacyInfo(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestCompanyGetList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestGetAllFolder(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestGetAllFileList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestDomainLinkConfig(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestSharedDomainLinkConfig(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestGroupDomainLinkConfig(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);
  int32_t RequestAclCheck(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value);

  // ---- REST server calls (route flag 0); the integer is the time-out in ms ----
  int32_t RequestProperty(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RequestMove(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RequestUpload(void* in, void* out, stWEBDAV_ERROR_INFO* error, void* unused, int32_t timeoutMs);
  int32_t RequestDownload(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RequestResourceList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RequestOlbrixGetList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RequestMessageFolderDomainLinkConfig(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RequestGetActivityResource(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RequestGetActivityList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RequestCreateFileLink(const std::u16string& resourceKey, const std::u16string& path, int32_t linkFlags,
                                int32_t validityPeriod, stFILE_LINK_RESULT* result, int32_t timeoutMs);
  int32_t RequestGetFileLink(const std::u16string& resourceKey, const std::u16string& path,
                             stFILE_LINK_RESULT* result, int32_t timeoutMs);
  int32_t RequestDeleteFileLink(const std::u16string& resourceKey, const std::u16string& path, int32_t timeoutMs);
  int32_t GetLastLinkErrorKind();
  int32_t RequestParallelInit(ParallelFileInfo* info, stPARALLEL_INIT_RESULT* result, stWEBDAV_ERROR_INFO* error,
                              int32_t timeoutMs);
  int32_t RequestParallelUpload(ParallelFileInfo* info, void* result, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RequestParallelComplete(ParallelFileInfo* info, void* result, stWEBDAV_ERROR_INFO* error,
                                  int32_t timeoutMs);
  int32_t RequestParallelReset(ParallelFileInfo* info, void* result, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);

  // ---- process-wide values ----
  static std::u16string GetCookie();
  static void SetCookie(const std::u16string& cookie);
  static const char* GetProcessUniqueKey();

  // 1 when the last routed call went to the legacy implementation.
  uint8_t GetRouteFlag() const { return m_bRouteLegacy.load(); }
  // The implementations themselves (tests, measurements).
  CWebDAVControllerRefactor* Legacy() { return m_pLegacy.get(); }
  CWebDAVControllerCloud* Rest() { return m_pRest.get(); }

 private:
  CWebDAVControllerRefactor* ToLegacy() {
    m_bRouteLegacy.store(1);
    return m_pLegacy.get();
  }
  CWebDAVControllerCloud* ToRest() {
    m_bRouteLegacy.store(0);
    return m_pRest.get();
  }
  CWebDAVControllerBase* LastRouted() {
    return m_bRouteLegacy.load() ? static_cast<CWebDAVControllerBase*>(m_pLegacy.get()) : m_pRest.get();
  }

  std::unique_ptr<CWebDAVControllerRefactor> m_pLegacy;
  std::unique_ptr<CWebDAVControllerCloud> m_pRest;
  std::atomic<uint8_t> m_bRouteLegacy{1};
  std::unique_ptr<RootCathiListHandlerImp> m_pRootList;
};
