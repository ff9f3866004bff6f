#pragma once
// The HTTP path of the older command API: one runner per controller call
// builds its command and sends it through one of three CHttpRead readers
// (the general one keeps its connections between exchanges);
// the answer is read by the reply dispatcher and the outcome recorded in the
// controller (error kind, HTTP status, result code, session ends, cookie).
// Runners answer 0, -1 or -997.
#include <cstdint>
#include <memory>
#include <string>

#include "HttpRead.h"
#include "LegacyParams.h"
#include "WdHttpCommands.h"

class CWebDAVControllerRefactor;

class HttpWrapper {
 public:
  HttpWrapper();
  ~HttpWrapper();
  HttpWrapper(const HttpWrapper&) = delete;
  HttpWrapper& operator=(const HttpWrapper&) = delete;

  void SetController(CWebDAVControllerRefactor* controller) { m_pController = controller; }
  // Cancels the running transfers; the next exchange of each reader starts clear.
  void StopAll();
  void SetNoProgress(bool flag);
  void SetLastError(int32_t kind, int32_t httpStatus, int32_t resultCode);
  int32_t GetLastResultCode() const { return m_nLastResultCode; }
  void SetAccount(uint32_t userIndex, const std::string& userId) {
    m_dwUserIndex = userIndex;
    m_strUserId = userId;
  }

  // One exchange; `result` begins with stRESULT_HEADER except for type 460.
  int32_t _ProcessProtocolbyHttp(const std::shared_ptr<HttpCommandGenerator>& command, void* params, void* result,
                                 stWEBDAV_ERROR_INFO* error, int32_t timeoutMs, bool keepConnection);
  // The exchange with one retry after -1.
  int32_t ProcessProtocolbyHttp(const std::shared_ptr<HttpCommandGenerator>& command, void* params, void* result,
                                stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);

  // ---- runners ----
  int32_t RunUserInfo(void* callerValue, void* result, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RunKickoutSession(stKICKOUT_SESSION_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error,
                            int32_t timeoutMs);
  int32_t RunDiskSpace(const int32_t* spaceKind, void* result, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RunProperty(void* param, void* result, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RunDownload(stDOWNLOAD_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RunLockFile(stLEGACY_KEY_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RunLockFileInfo(stLEGACY_KEY_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RunGetLoginList(void* callerRecord, void* result, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RunDoKickout(stDO_KICKOUT_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RunGetSyncUpdateList(stSYNC_UPDATE_LIST_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error,
                               int32_t timeoutMs);
  int32_t RunGetServerTime(void* callerRecord, void* result, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RunShareTakerGetFolderList(stSHARED_FOLDER_LIST_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error,
                                     int32_t timeoutMs);
  int32_t RunCopyFileShared(stCOPY_FILE_SHARED_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error,
                            int32_t timeoutMs);
  int32_t RunGetFileLegacyInfo(stLEGACY_KEY_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error,
                               int32_t timeoutMs);
  int32_t RunOlbrixGetList(void* callerValue, void* result, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RunCompanyGetList(void* callerValue, void* result, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RunGetAllFolder(stGET_ALL_FOLDER_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error,
                          int32_t timeoutMs);
  int32_t RunGetAllFileList(stGET_ALL_FILE_LIST_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error,
                            int32_t timeoutMs);
  int32_t RunDomainLinkConfig(void* callerValue, void* result, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);
  int32_t RunSharedDomainLinkConfig(stLEGACY_KEY_PARAM* param, void* result, stWEBDAV_ERROR_INFO* error,
                                    int32_t timeoutMs);
  int32_t RunGroupDomainLinkConfig(const std::u16string* groupId, void* result, stWEBDAV_ERROR_INFO* error,
                                   int32_t timeoutMs);
  int32_t RunAclCheck(const std::string* macAddress, void* result, stWEBDAV_ERROR_INFO* error, int32_t timeoutMs);

  // The readers (tests and the controller's own settings).
  CHttpRead& GeneralReader() { return m_general; }
  CHttpRead& TransferReader() { return m_transfer; }
  CHttpRead& ListReader() { return m_list; }

 private:
  int32_t RunOnce(const std::shared_ptr<WdHttpCommand>& command, void* params, void* result,
                  stWEBDAV_ERROR_INFO* error, int32_t timeoutMs, bool withRetry);

  int32_t m_nLastResultCode = 0;
  bool m_bLastCancelled = false;  // the last exchange was stopped by StopAll
  bool m_bFreshTry = false;       // the retry's second try runs: the general reader takes a new handle
  CHttpRead m_general;
  CHttpRead m_transfer;
  CHttpRead m_list;
  uint32_t m_dwUserIndex = 0;
  std::string m_strUserId;
  CWebDAVControllerRefactor* m_pController = nullptr;
};
