#pragma once
// The sync program: its entry, the application object CHVOSync (the sink of
// the sync agent server and the main thread's message filter), the main
// thread's hand-over of agent requests and the program's message boxes.
//
// No thread but the main thread touches a window: the agent server thread
// copies a request body to the heap and posts WM_APP+500 (wParam = the
// request id, lParam = the copy) to the main thread, whose filter hands it
// to _ProcessSyncMessage, which frees the copy.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "AgentReqEvent.h"
#include "SyncEngine.h"
#include "SyncManager.h"
#include "plat/alert.h"
#include "plat/kobj.h"
#include "plat/module.h"
#include "plat/window.h"

class CAgentServer;

inline constexpr uint32_t kMsgSyncRequest = plat::win::kWmApp + 500;  // 0x81F4
inline constexpr uint32_t kMbIconWarning = 0x30;
inline constexpr uint32_t kThumbnailKeepAliveMs = 5000;

// ---- message boxes --------------------------------------------------------------------

// Modal message boxes open on the main thread now; a logout that arrives
// while one is open ends the process at once.
int32_t OpenMessageBoxCount();
// A message box counted in OpenMessageBoxCount while it is open.
int ModalMessageBox(uintptr_t owner, std::u16string_view text, std::u16string_view caption, uint32_t style);
// The yes/no question "IDS_SYNC_CONFIRMSYNCSETTINGS", counted the same way.
int ConfirmSyncSettings(uintptr_t owner);

// ---- heap copies of request bodies ----------------------------------------------------

// A copy of `size` bytes of `body` (std::malloc; null when memory is short).
void* NewRequestCopy(const void* body, size_t size);
void FreeRequestCopy(void* copy);
// The copies made and not freed yet.
int64_t LiveRequestCopies();
// True for the request ids whose WM_APP+500 carries a heap copy in lParam.
bool RequestCarriesCopy(uintptr_t id);

// ---- body conversions -----------------------------------------------------------------

// PIPE_LOGIN_INFO (ids 5, 6) -> the engine's login record: texts cut to
// their fields and terminated, numbers copied, the rest zero.
stSYNC_LOGIN_INFO ConvertLoginBody(const PIPE_LOGIN_INFO& body);
// PIPE_SYNC_CONFIG_LIST (id 4) -> the driver's configuration record; a
// count outside 0..3 is clamped (with a Warning line).
stSYNC_SETTING_LIST ConvertConfigBody(const PIPE_SYNC_CONFIG_LIST& body);

// ---- the program ---------------------------------------------------------------------

// The main thread's message filter.
class CMessageFilter {
 public:
  virtual ~CMessageFilter() = default;
  // True when the message was handled and must not be dispatched.
  virtual bool PreTranslateMessage(const plat::win::Message& message) = 0;
};

// The main thread's loop, when another one than plat's runs it (a desktop
// toolkit's): it gives every message to the filter first and returns the
// exit code of the WM_QUIT that ended it. Set before SyncProgramMain.
using MainLoopRunner = std::function<int(CMessageFilter& filter)>;
void SetMainLoopRunner(MainLoopRunner runner);

class CHVOSync : public CMessageFilter, public ISyncReqEvent {
 public:
  explicit CHVOSync(ISyncEngine& engine);
  ~CHVOSync() override;
  CHVOSync(const CHVOSync&) = delete;
  CHVOSync& operator=(const CHVOSync&) = delete;

  // Makes the calling thread the main thread (it gets its message queue).
  void InitModule();
  // Start-up; true when every step succeeded.
  bool InitSyncApplication();
  // The message loop; the exit code of the WM_QUIT that ended it.
  int Run();
  // The shutdown sequence after Run.
  void Shutdown();

  bool PreTranslateMessage(const plat::win::Message& message) override;
  // Runs on the main thread for every WM_APP+500; frees the copy.
  void _ProcessSyncMessage(uintptr_t id, intptr_t lparam);

  CSyncManager* SyncManager() { return m_pSyncManager.get(); }
  uint32_t MainThreadId() const { return m_mainThreadId; }
  bool AgentServerRunning() const { return m_hAgentServer != nullptr; }

  // ---- ISyncReqEvent (the agent server's thread)
  void OnSyncManual(uint32_t id, uint32_t sender, const PIPE_SYNC_REQ* body) override;
  void OnSyncAuto(uint32_t id, uint32_t sender, const PIPE_SYNC_REQ* body) override;
  void OnSyncConfig(uint32_t id, uint32_t sender, const PIPE_SYNC_CONFIG_LIST* body) override;
  void OnSyncLoginInfo(uint32_t id, uint32_t sender, const PIPE_LOGIN_INFO* body) override;
  void OnSyncFailLog(uint32_t id) override;
  void OnSyncLogoutEvent(uint32_t id) override;
  void OnSyncOperCurrentSync(uint32_t id) override;
  void OnSyncError(uint32_t id, uint32_t sender, const PIPE_SYNC_ERROR* body) override;
  void OnSyncNotiInfo(uint32_t id, uint32_t sender, const PIPE_SYNC_NOTI_INFO* body) override;
  void OnSyncDiskSpace(uint32_t id, uint32_t sender, const PIPE_SYNC_DISK_SPACE* body) override;
  void OnGetSyncConfig(uint32_t id, uint32_t sender, PIPE_SYNC_CONFIG_LIST* body) override;
  void OnGetSyncSetting(uint32_t id, uint32_t sender, uint8_t** body, uint32_t* length) override;
  void OnSetSyncSetting(uint32_t id, uint32_t sender, const uint8_t* body, uint32_t length) override;
  void OnIsSyncFolderUnCheck(uint32_t id, uint32_t sender, uint8_t* body, uint32_t length) override;
  void OnGetCurrentSyncState(uint32_t id, uint32_t sender, PIPE_SYNC_STATE* body) override;
  void OnGetSynchronizationState(uint32_t id, uint32_t sender, int32_t* body) override;
  void OnGetErrorlogCount(uint32_t id, uint32_t sender, int32_t* body) override;
  void OnRequestValue(uint32_t id, int32_t value) override;
  void OnShowMigrateFailedItem(uint32_t id) override;
  void OnGetFileAdvancedAttributes(const std::u16string& path, PIPE_FILE_ADVANCE_INFO_WITH_PARENT* out) override;
  int32_t OnHasFileLink(const std::u16string& path) override;
  int32_t OnIsMalware(const std::u16string& path) override;
  void OnGetHybridSyncInfo(HYBRID_SYNC_INFO_DATA* out) override;
  void OnCheckLockInfo(const PIPE_LOCK_QUERY* query, PIPE_RES_LOCK_INFO* out) override;
  void OnAccessRestrictStatus(bool flag) override;

  // The posting operations of the sink.
  void PostRequestCopy(uint32_t id, const void* body, size_t size);
  void PostRequestId(uint32_t id);
  void PostRequestValue(uint32_t id, int32_t value);

 private:
  // Requests 18 and 27 on the main thread (the copy stays the caller's).
  void HandleSetSyncSetting(const uint8_t* copy);
  void HandleSyncNotice(PIPE_SYNC_NOTI_INFO* notice);
  bool CheckSingleInstance();
  bool CheckElevation();
  bool StartMainProgramWatch();
  bool StartKeepAlive();
  void FreeQueuedMessages();

  ISyncEngine& m_engine;
  uint32_t m_mainThreadId = 0;
  std::unique_ptr<CSyncManager> m_pSyncManager;
  std::atomic<CAgentServer*> m_hAgentServer{nullptr};
  plat::KHandle m_hKeepAliveThread;
  plat::KHandle m_hSingleInstanceEvent;
  plat::ModuleHandle m_hResourceModule = nullptr;
};

// The program entry's steps around the application object: start-up, the
// loop and the shutdown; the exit code (0 when start-up failed).
int SyncProgramMain(ISyncEngine& engine);
