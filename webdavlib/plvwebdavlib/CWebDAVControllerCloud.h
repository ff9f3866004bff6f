#pragma once
// The REST implementation of the controller: each server call is one request
// object (or a fixed pair) run on the controller's own request processor,
// which keeps the last error for the questions asked after the call. It also
// keeps a parallel upload resumable: the upload address the server handed out
// stays in the sync state database under the file's local path until the
// upload is completed or reset.
//
// Records of the REST calls:
//   RequestProperty                  stRESOURCE_PARAM -> stPROPERTY_RESULT
//   RequestResourceList              stRESOURCE_LIST_PARAM -> stRESOURCE_LIST_RESULT
//   RequestOlbrixGetList             stCOLLABO_DRIVE_LIST_PARAM -> stGROUP_DRIVE_LIST_RESULT
//   RequestMessageFolderDomainLinkConfig  stCOLLABO_DRIVE_PARAM -> stLINK_CONFIG_RESULT
//   RequestGetActivityResource       stACTIVITY_RESOURCE_PARAM -> std::string
//   RequestGetActivityList           stACTIVITY_LIST_PARAM -> std::string
//   RequestMove                      stMOVE_PARAM (output not read)
//   RequestDownload                  stMOVE_PARAM -> stDOWNLOAD_RESULT (may be null)
//   RequestUpload                    stMOVE_PARAM -> stFILE_ACTION_RESULT
// A null input record (or a null output record where the call fills one)
// answers -1 without a request. Only RequestResourceList is serialised; a
// controller is otherwise used by one thread at a time.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "CWebDAVControllerBase.h"
#include "HandlerImps.h"
#include "RequestProcessor.h"

class RequestData;

class CWebDAVControllerCloud : public CWebDAVControllerBase {
 public:
  CWebDAVControllerCloud();
  ~CWebDAVControllerCloud() override;
  CWebDAVControllerCloud(const CWebDAVControllerCloud&) = delete;
  CWebDAVControllerCloud& operator=(const CWebDAVControllerCloud&) = delete;

  void SetUserData(void* data) override { m_userData = data; }
  void* GetUserData() override { return m_userData; }
  void SetWebDAVCallback(IWebDAVCallback*) override {}
  int32_t InitWebDAV(IWebDAVCallback*, uint64_t, int32_t) override { return 1; }
  void UninitWebDAV() override;
  int32_t ConnectServer(const char16_t*, const char16_t*, int32_t, int32_t, int32_t, int32_t, int32_t,
                        int32_t) override {
    return 0;
  }
  void DisconnectServer() override;
  int32_t IsConnected() override { return 1; }
  int32_t AppendServiceType(const char*) override { return 0; }

  int32_t RequestProperty(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) override;
  int32_t RequestMove(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) override;
  int32_t RequestUpload(void* in, void* out, stWEBDAV_ERROR_INFO* error, void* unused, int32_t timeoutMs) override;
  int32_t RequestDownload(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) override;
  int32_t RequestResourceList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) override;
  int32_t RequestOlbrixGetList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) override;
  int32_t RequestMessageFolderDomainLinkConfig(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                               int32_t timeoutMs) override;
  int32_t RequestGetActivityResource(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) override;
  int32_t RequestGetActivityList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs) override;

  // The command-API calls: nothing is sent.
  int32_t RequestUserInfo(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestKickoutSession(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestDiskSpace(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestGetFileSize(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestCreateFolder(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestDelete(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestLockFile(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestLockFileInfo(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestGetLoginList(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestDoKickout(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestGetSyncUpdateList(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestGetServerTime(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestCheckParallelUpload(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestDoParallelUpload(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestParallelUploadRelease(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestShareTakerGetFolderList(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestCopyFileShared(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestGetFileLegacyInfo(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestCompanyGetList(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestGetAllFolder(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestGetAllFileList(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestDomainLinkConfig(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestSharedDomainLinkConfig(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestGroupDomainLinkConfig(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }
  int32_t RequestAclCheck(void*, void*, stWEBDAV_ERROR_INFO*, int32_t) override { return 0; }

  // The request id of the request run last (0 for a move, and before any).
  int32_t GetLastRequestType() override;
  void GetLastErrorCodes(int32_t& socketError, int32_t& httpStatus, int32_t& resultCode) override;
  // The socket error when one was recorded, else 7 for a result error, else
  // 24 for an HTTP status of 400 or more, else 0.
  int32_t GetLastErrorKind() override;
  void CancelRequest() override;
  // Breaks off the running request and fails every later one.
  void StopForGood() { m_processor.StopTransport(); }
  // The processor's connection may carry another caller's request.
  bool CanCarryAnother() { return m_processor.CanCarryAnother(); }
  void SetNoProgress(int32_t) override {}
  bool HasSocketSession() override { return false; }
  void CheckLocalAddressChanged(bool&) override {}
  std::string GetLocalAddress() override { return {}; }
  int32_t UpdateCookie(const std::u16string&) override { return 0; }
  virtual int32_t RaiseCallbackEvent(int32_t) { return 0; }

  // ---- file links: the outcome through GetLastErrorKind and GetLastLinkErrorKind ----
  // linkFlags bit 0 a public link, bit 1 an office link.
  int32_t RequestCreateFileLink(const std::u16string& resourceKey, const std::u16string& path, int32_t linkFlags,
                                int32_t validityPeriod, stFILE_LINK_RESULT* result, int32_t timeoutMs);
  int32_t RequestGetFileLink(const std::u16string& resourceKey, const std::u16string& path,
                             stFILE_LINK_RESULT* result, int32_t timeoutMs);
  int32_t RequestDeleteFileLink(const std::u16string& resourceKey, const std::u16string& path, int32_t timeoutMs);
  // 0 none, 1 to 8 the server's link error names.
  int32_t GetLastLinkErrorKind();

  // ---- parallel upload ----
  // Upload check, the upload address stored under the local path, then init.
  int32_t RequestParallelInit(ParallelFileInfo* info, stPARALLEL_INIT_RESULT* result, stWEBDAV_ERROR_INFO* error,
                              int32_t timeoutMs);
  int32_t RequestParallelUpload(ParallelFileInfo* info, void* result, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  // A completed upload forgets its stored address.
  int32_t RequestParallelComplete(ParallelFileInfo* info, void* result, stWEBDAV_ERROR_INFO* error,
                                  int32_t timeoutMs);
  // -980 "NoCheckUploadURL" without a stored address (nothing sent); the
  // address is forgotten after a successful reset or when the info asks to.
  int32_t RequestParallelReset(ParallelFileInfo* info, void* result, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);

  // Tests and measurements.
  RequestProcessor& GetProcessor() { return m_processor; }

 private:
  int32_t Run(const std::shared_ptr<RequestData>& request, void* result, stWEBDAV_ERROR_INFO* error);

  void* m_userData = nullptr;
  RequestProcessor m_processor;
  std::shared_ptr<NetworkMangerImp> m_networkManager;
  std::shared_ptr<HeaderInfoHandlerImp> m_headerInfo;
  std::shared_ptr<LogHandlerImp> m_log;
  std::shared_ptr<UtilHandlerImp> m_util;
  std::shared_ptr<DBHandlerImp> m_database;
  std::mutex m_listLock;  // serialises RequestResourceList
};
