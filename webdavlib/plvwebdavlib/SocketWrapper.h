#pragma once
// The socket session of the older command API: one CHPSocket connection, its
// request builder and wait event, the receive path that turns a delivered
// answer into the caller's result record, and the runners of the file
// commands (create folder, delete, move, upload check and upload, file size,
// parallel upload) with their waits and retries.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "HPSocket.h"
#include "LegacyParams.h"
#include "WdSocketCommands.h"
#include "WebDAVProtocol.h"

class CWebDAVControllerRefactor;

// Auto-reset event between the socket's receive thread and the waiting caller.

class LegacyWaitEvent {
 public:
  void Set();
  void Reset();
  // 0 signalled, 1 timed out (ms 0xFFFFFFFF: no limit).
  int Wait(uint32_t ms);

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_bSet = false;
};

class SocketWrapper : public CSocketCallback {
 public:
  // Longest wait for an upload answer (types 18 and 302), per wait round.
  static constexpr uint32_t kUploadReplyWaitMs = 600000;

  SocketWrapper();
  ~SocketWrapper() override;
  SocketWrapper(const SocketWrapper&) = delete;
  SocketWrapper& operator=(const SocketWrapper&) = delete;

  void SetController(CWebDAVControllerRefactor* controller) { m_pController = controller; }
  virtual int InitSocket(int kind);
  int AppendServiceType(const std::string& text);
  int ConnectServer(const std::u16string& host, int count, int noBodyFlag);
  void DisconnectServer();
  void Release() { ReleaseSession(); }
  void ReleaseSession();
  bool IsConnected() const;
  bool HasSession() const;
  std::string GetLocalAddress() const;
  void CheckLocalAddressChanged(bool& changed);
  static const char16_t* GetCommandName(int32_t type);
  // Ends a running wait (also an upload's): the exchange answers -995.
  void CancelWait();

  void OnClose(int32_t code) override;
  void OnReceive(const char* answer, int32_t length) override;

  // ---- runners ----
  int32_t RunCreateFolder(stCREATE_FOLDER_PARAM* p, stRESULT_HEADER* r, stWEBDAV_ERROR_INFO* s, int32_t timeoutMs);
  int32_t RunDelete(stMOVE_PARAM* p, stRESULT_HEADER* r, stWEBDAV_ERROR_INFO* s, int32_t timeoutMs);
  int32_t RunMove(stMOVE_PARAM* p, stRESULT_HEADER* r, stWEBDAV_ERROR_INFO* s, int32_t timeoutMs);
  int32_t RunGetFileSize(stFILE_SIZE_PARAM* p, stRESULT_HEADER* r, stWEBDAV_ERROR_INFO* s, int32_t timeoutMs);
  int32_t RunCheckParallelUpload(stPARALLEL_CHECK_PARAM* p, stRESULT_HEADER* r, stWEBDAV_ERROR_INFO* s,
                                 int32_t timeoutMs);
  // r: a stPARALLEL_PART_RESULT (its header first).
  int32_t RunDoParallelUpload(stPARALLEL_PART_PARAM* p, stRESULT_HEADER* r, stWEBDAV_ERROR_INFO* s,
                              int32_t timeoutMs);
  int32_t RunParallelUploadRelease(stPARALLEL_RELEASE_PARAM* p, stRESULT_HEADER* r, stWEBDAV_ERROR_INFO* s,
                                   int32_t timeoutMs);
  // r: a stFILE_ACTION_RESULT (its header first).
  int32_t RunUpload(stMOVE_PARAM* p, stRESULT_HEADER* r, stWEBDAV_ERROR_INFO* s, int32_t timeoutMs = 20000);

  int32_t ProcessWithRetry(const std::shared_ptr<HttpCommandGenerator>& command, void* record, stRESULT_HEADER* r,
                           stWEBDAV_ERROR_INFO* s, int32_t timeoutMs, int wait);
  int32_t _ProcessProtocol(const std::shared_ptr<HttpCommandGenerator>& command, void* record, stRESULT_HEADER* r,
                           stWEBDAV_ERROR_INFO* s, int32_t timeoutMs, int wait);
  int32_t _RequestProtocol(const std::shared_ptr<HttpCommandGenerator>& command, void* record, std::string& action);

  int32_t GetLastResultCode() const { return m_nLastResultCode; }
  // A NOTIFY delivery is a notice of the server, not the answer of the
  // waiting exchange: it is kept here and the wait goes on.
  bool WasKickedOut() const { return m_bKickedOut.load(); }
  std::u16string LastNoticePath();
  bool IsSessionClosePending() const { return m_nSessionClose.load() != 0; }
  CHPSocket* Socket() { return TakeSession().socket.get(); }
  CWebDAVProtocol* Protocol() { return TakeSession().protocol.get(); }

 private:
  // The session's parts as one exchange uses them: read under m_lock, kept
  // alive by the copies while ReleaseSession (from any thread) drops them.
  struct Session {
    std::shared_ptr<CWebDAVProtocol> protocol;
    std::shared_ptr<CHPSocket> socket;
    std::shared_ptr<LegacyWaitEvent> event;
  };
  Session TakeSession() const;
  uint32_t SendCount() const;
  static bool IsRetryType(int32_t type);
  void StopAndReset();

  std::shared_ptr<HttpCommandGenerator> m_pCommand;
  stRESULT_HEADER* m_pResult = nullptr;
  stWEBDAV_ERROR_INFO m_status;
  int32_t m_nLastResultCode = 0;
  std::shared_ptr<CWebDAVProtocol> m_pProtocol;
  std::shared_ptr<CHPSocket> m_pSocket;
  std::shared_ptr<LegacyWaitEvent> m_pEvent;
  mutable std::recursive_mutex m_lock;
  // The code of the socket's last close: -994 when it dropped an answer
  // beyond its bound, else -995; 0 when none came during the exchange.
  std::atomic<int32_t> m_nCloseCode{0};
  std::atomic<int32_t> m_nSessionClose{0};
  CWebDAVControllerRefactor* m_pController = nullptr;
  std::atomic<int16_t> m_nNoWait{1};
  std::atomic<int16_t> m_nReplyReceived{0};
  std::atomic<bool> m_bCancel{false};
  uint8_t m_bUploadStart = 0;
  std::atomic<bool> m_bKickedOut{false};
  std::u16string m_strNoticePath;
};
