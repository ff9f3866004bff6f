/*
 * Declares a controller that owns both executors by value, together with the state they write back
 * into it: the last command, three error values, the callback and its context. A request returns
 * through its `out` struct, while the reason for a failure is left in the error values, to be read
 * afterwards with GetLastErrorCodes. Two locks split the work: one serialises whole runs, the
 * other covers only the command pointer, so a look at the last command need not wait for the
 * network.
 */
#pragma once
// The command-API implementation of the controller: each server call is one
// legacy command run by the HTTP executor or the socket executor, under one
// recursive lock held for the whole run (network wait included). The
// executors record the last command and its codes here, hand the session
// cookie an answer set to UpdateCookie, and session-end codes to
// RaiseCallbackEvent.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "CWebDAVControllerBase.h"
#include "HttpWrapper.h"
#include "SocketWrapper.h"

class HttpCommandGenerator;

class CWebDAVControllerRefactor : public CWebDAVControllerBase {
 public:
  CWebDAVControllerRefactor();
  ~CWebDAVControllerRefactor() override;
  // Copies are ruled out because a second controller would have its own lock and error values
  // while sharing the same callback and user data.
  CWebDAVControllerRefactor(const CWebDAVControllerRefactor&) = delete;
  CWebDAVControllerRefactor& operator=(const CWebDAVControllerRefactor&) = delete;

  // A bare pointer stored with no lock or atomic, so a set must not overlap a GetUserData on
  // another thread.
  void SetUserData(void* data) override { m_userData = data; }
  void* GetUserData() override { return m_userData; }
  // Swaps the pointer without taking m_lock, so it does not wait for a running command. The
  // previous callback object must therefore outlive any run still in progress.
  void SetWebDAVCallback(IWebDAVCallback* callback) override { m_callback.store(callback); }
  int32_t InitWebDAV(IWebDAVCallback* callback, uint64_t context, int32_t moduleKind) override;
  void UninitWebDAV() override;
  int32_t ConnectServer(const char16_t* host, const char16_t* second, int32_t attempts, int32_t mark,
                        int32_t value1, int32_t value2, int32_t value3, int32_t value4) override;
  void DisconnectServer() override;
  int32_t IsConnected() override;
  int32_t AppendServiceType(const char* text) override;

  // `in` and `out` are untyped throughout these slots, so a wrong struct compiles without
  // complaint. Check the exact pair a request expects before adding or changing a call.
  int32_t RequestUserInfo(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestKickoutSession(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestDiskSpace(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestGetFileSize(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestProperty(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestCreateFolder(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestMove(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestDelete(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  // The one slot with an extra pointer, placed before `value`; keep the order when forwarding,
  // since the others take four arguments.
  int32_t RequestUpload(void* in, void* out, stWEBDAV_ERROR_INFO* error, void* unused, int32_t value) override;
  int32_t RequestDownload(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestLockFile(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestLockFileInfo(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestGetLoginList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestDoKickout(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestGetSyncUpdateList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestGetServerTime(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestCheckParallelUpload(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestDoParallelUpload(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestParallelUploadRelease(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestShareTakerGetFolderList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestResourceList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestCopyFileShared(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestGetFileLegacyInfo(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestOlbrixGetList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestCompanyGetList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestGetAllFolder(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestGetAllFileList(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestDomainLinkConfig(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestSharedDomainLinkConfig(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestGroupDomainLinkConfig(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;
  int32_t RequestAclCheck(void* in, void* out, stWEBDAV_ERROR_INFO* error, int32_t value) override;

  int32_t GetLastRequestType() override;
  // Read the triple before another run starts: each value is atomic by itself, the three together
  // are not.
  void GetLastErrorCodes(int32_t& socketError, int32_t& httpStatus, int32_t& resultCode) override;
  void CancelRequest() override;
  void SetNoProgress(int32_t flag) override;
  bool HasSocketSession() override;
  void CheckLocalAddressChanged(bool& changed) override;
  std::string GetLocalAddress() override;
  int32_t UpdateCookie(const std::u16string& cookie) override;
  virtual int32_t RaiseCallbackEvent(int32_t code);

  // ---- written by the executors at every command run --------------------------------------
  void SetCurrentCommand(std::shared_ptr<HttpCommandGenerator> command);
  void SetLastErrorCodes(int32_t socketError, int32_t httpStatus, int32_t resultCode);

  // The executors (tests and settings of the owner).
  HttpWrapper& GetHttpWrapper() { return m_httpWrapper; }
  // Like the getter above, this hands out the member itself. The reference ends with the
  // controller, and a call made through it does not pass through RunLocked first.
  SocketWrapper& GetSocketWrapper() { return m_socketWrapper; }

 private:
  // The command slots: trace scope (when `trace`), lock, run, unlock, scope end.
  template <class Run>
  int32_t RunLocked(const char16_t* name, bool trace, Run&& run);

  // Members are built in this order and destroyed in reverse, so the locks, error values and
  // command pointer do not exist yet when the executors are constructed and are gone when they are
  // destroyed. An executor's constructor or destructor must not call back into the controller.
  HttpWrapper m_httpWrapper;
  SocketWrapper m_socketWrapper;
  // Recursive, so that a request entered again on the same thread, for instance from a callback,
  // does not deadlock. Such a nested run replaces the last command and codes of the outer one.
  std::recursive_mutex m_lock;
  void* m_userData = nullptr;
  std::atomic<IWebDAVCallback*> m_callback{nullptr};
  // SetWebDAVCallback leaves this value alone, so a callback installed that way keeps the context
  // stored before it.
  std::atomic<uint64_t> m_callbackContext{0};
  // Plain values written by the run that holds the lock; readers take no lock.
  std::atomic<uint32_t> m_lastResultCode{0};
  // Starts at -1 so that a controller that has run nothing does not look successful:
  // ErrorTripleToWin32(-1, 0, 0) gives 65, where three zeros would give 0.
  std::atomic<int32_t> m_lastSocketError{-1};
  std::atomic<uint32_t> m_lastHttpStatus{0};
  std::mutex m_commandLock;  // guards only the pointer below
  // Shared ownership lets a reader copy the pointer under m_commandLock and go on using the
  // command after the next run has replaced it.
  std::shared_ptr<HttpCommandGenerator> m_lastCommand;
};
