#pragma once
// The interface both implementations of the server API controller derive
// from: the command-API one (CWebDAVControllerRefactor) and the REST one
// (CWebDAVControllerCloud). The slots are declared in their fixed order;
// CWebDAVController routes each call to one of the two.
//
// Every server call (RequestUserInfo to RequestGetActivityList) takes an
// input (a value or a parameter record), an output record, the caller's
// error record and a 32-bit integer (the REST time-out in ms; the legacy side
// tells its use per command), and returns a signed 32-bit result. The records
// are the ones of the implementation that serves the call.
#include <cstdint>
#include <string>

#include "WebDAVRecords.h"

// The host's callback object, told about session events and cookie changes
// by the legacy implementation. Never owned by the controller.
class IWebDAVCallback {
 public:
  virtual ~IWebDAVCallback() = default;
  // A session-end code (1998, 2001, 2002, 2003); the pointer is valid only
  // during the call.
  virtual void OnRequestError(uint64_t context, int32_t* code) = 0;
  // The whole session cookie text after it changed.
  virtual void OnRequestNotice(const char16_t* text) = 0;
};

class CWebDAVControllerBase {
 public:
  virtual ~CWebDAVControllerBase() = default;                                   // 0
  virtual void SetUserData(void* data) = 0;                                     // 1
  virtual void* GetUserData() = 0;                                              // 2
  virtual void SetWebDAVCallback(IWebDAVCallback* callback) = 0;                // 3
  virtual int32_t InitWebDAV(IWebDAVCallback* callback, uint64_t context, int32_t moduleKind) = 0;  // 4
  virtual void UninitWebDAV() = 0;                                              // 5
  // host and second must not be null.
  virtual int32_t ConnectServer(const char16_t* host, const char16_t* second, int32_t attempts, int32_t mark,
                                int32_t value1, int32_t value2, int32_t value3, int32_t value4) = 0;  // 6
  virtual void DisconnectServer() = 0;                                          // 7
  virtual int32_t IsConnected() = 0;                                            // 8
  virtual int32_t AppendServiceType(const char* text) = 0;                      // 9

  virtual int32_t RequestUserInfo(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;        // 10
  virtual int32_t RequestKickoutSession(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;  // 11
  virtual int32_t RequestDiskSpace(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;       // 12
  virtual int32_t RequestGetFileSize(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;     // 13
  virtual int32_t RequestProperty(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;        // 14
  virtual int32_t RequestCreateFolder(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;    // 15
  virtual int32_t RequestMove(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;            // 16
  virtual int32_t RequestDelete(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;          // 17
  // `unused` is read by neither implementation.
  virtual int32_t RequestUpload(void* in, void* out, stWEBDAV_ERROR_INFO* error, void* unused,
                                int32_t value) = 0;                                                           // 18
  virtual int32_t RequestDownload(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;        // 19
  virtual int32_t RequestLockFile(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;        // 20
  virtual int32_t RequestLockFileInfo(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;    // 21
  virtual int32_t RequestGetLoginList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;    // 22
  virtual int32_t RequestDoKickout(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;       // 23
  virtual int32_t RequestGetSyncUpdateList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;  // 24
  virtual int32_t RequestGetServerTime(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;   // 25
  virtual int32_t RequestCheckParallelUpload(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                             int32_t value) = 0;                                              // 26
  virtual int32_t RequestDoParallelUpload(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;  // 27
  virtual int32_t RequestParallelUploadRelease(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                               int32_t value) = 0;                                            // 28
  virtual int32_t RequestShareTakerGetFolderList(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                 int32_t value) = 0;                                          // 29
  virtual int32_t RequestResourceList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;    // 30
  virtual int32_t RequestCopyFileShared(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;  // 31
  virtual int32_t RequestGetFileLegacyInfo(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;  // 32
  virtual int32_t RequestOlbrixGetList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;   // 33
  virtual int32_t RequestCompanyGetList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;  // 34
  virtual int32_t RequestGetAllFolder(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;    // 35
  virtual int32_t RequestGetAllFileList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;  // 36
  virtual int32_t RequestDomainLinkConfig(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;  // 37
  virtual int32_t RequestSharedDomainLinkConfig(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                int32_t value) = 0;                                           // 38
  virtual int32_t RequestGroupDomainLinkConfig(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                               int32_t value) = 0;                                            // 39
  virtual int32_t RequestMessageFolderDomainLinkConfig(void* in, void* out, stWEBDAV_ERROR_INFO* error,
                                                       int32_t value) {
    return 0;
  }  // 40
  virtual int32_t RequestAclCheck(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) = 0;        // 41
  virtual int32_t RequestGetActivityResource(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
    return 0;
  }  // 42
  virtual int32_t RequestGetActivityList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) {
    return 0;
  }  // 43

  virtual int32_t GetLastRequestType() = 0;                                     // 44
  // Socket error, HTTP status, result code of the last call.
  virtual void GetLastErrorCodes(int32_t& socketError, int32_t& httpStatus, int32_t& resultCode) = 0;  // 45
  virtual int32_t GetLastErrorKind() { return 0; }                              // 46
  virtual void CancelRequest() = 0;                                             // 47
  virtual void SetNoProgress(int32_t flag) = 0;                                 // 48
  virtual bool HasSocketSession() = 0;                                          // 49
  virtual void CheckLocalAddressChanged(bool& changed) = 0;                     // 50
  virtual std::string GetLocalAddress() = 0;                                    // 51
  virtual int32_t UpdateCookie(const std::u16string& cookie) = 0;               // 52
};
