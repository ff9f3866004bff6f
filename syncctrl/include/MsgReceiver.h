#pragma once
// The sync controller's message receiver: a hidden, disabled window made on
// the thread that starts the engine (the host's main thread). Engine threads
// post private messages with heap records to it; its window procedure turns
// each into one call of the host's callback on that thread and frees the
// record. It also gathers the texts of local delete actions and sends them
// to the log collector in batches (timer 101).
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "plat/window.h"

class CHVOSyncCtrl;

// The receiver's messages.
inline constexpr uint32_t kMsgConflict = plat::win::kWmApp + 1002;          // stSYNC_CONFLICT*, deleted
inline constexpr uint32_t kMsgSyncResult = plat::win::kWmApp + 1004;        // stSYNC_FILE_RES* (malloc)
inline constexpr uint32_t kMsgSyncProgress = plat::win::kWmApp + 1006;      // the 16-bit progress value
inline constexpr uint32_t kMsgTransferInfo = plat::win::kWmApp + 1007;      // transfer notice (malloc)
inline constexpr uint32_t kMsgPendingToUser = plat::win::kWmApp + 1008;
inline constexpr uint32_t kMsgSyncState = plat::win::kWmApp + 1009;         // stSYNC_STATE* (malloc)
inline constexpr uint32_t kMsgRootFolderName = plat::win::kWmApp + 1010;    // stSYNC_FILE_RES* (malloc)
inline constexpr uint32_t kMsgNotNtfs = plat::win::kWmApp + 1012;
inline constexpr uint32_t kMsgDeleteAction = plat::win::kWmApp + 1013;      // char16_t* (malloc)
inline constexpr uint32_t kMsgNotifyCode = plat::win::kWmApp + 1014;        // the code
inline constexpr uint32_t kMsgRegistrationRemoved = plat::win::kWmApp + 1015;
inline constexpr uint32_t kMsgDeleteConfirm = plat::win::kWmApp + 1016;     // char16_t* (malloc), lParam the code
inline constexpr uint32_t kMsgRenameAlert = plat::win::kWmApp + 1018;
inline constexpr uint32_t kMsgDataMigrateProgress = plat::win::kWmApp + 1019;  // MIGRATE_PROGRESS* (new)
inline constexpr uint32_t kMsgDataMigrateResult = plat::win::kWmApp + 1020;    // MigrateResult
inline constexpr uint32_t kMsgMigrateFailedItem = plat::win::kWmApp + 1021;    // MIGRATE_FAILED_ITEM*, the host's
inline constexpr uint32_t kMsgMigrateFailedState = plat::win::kWmApp + 1022;   // 1 or 0
inline constexpr uint32_t kMsgSharedMigrateResult = plat::win::kWmApp + 1023;  // MigrateResult
inline constexpr uint32_t kMsgSharedMigrateProgress = plat::win::kWmApp + 1024;  // MIGRATE_PROGRESS* (new)

inline constexpr uintptr_t kDeleteActionTimerId = 101;
inline constexpr uint32_t kDeleteActionFlushMs = 20000;
inline constexpr size_t kDeleteActionForceFlushUnits = 100000;
// The window class of the receiver.
inline constexpr char16_t kMsgReceiverClassName[] = u"QuenboxSyncMsgReceiver";
// MB_ICONWARNING | MB_TOPMOST.
inline constexpr uint32_t kRenameAlertStyle = 0x40030;

// Records for the receiver: texts (delete actions, delete questions) and
// byte records (results, states, transfer notices) are made with these and
// freed by the receiver; conflicts and migration progress records are made
// with new. A sender whose post fails frees its record the same way.
char16_t* NewReceiverText(std::u16string_view text);
void* NewReceiverRecord(size_t bytes);  // zeroed
void FreeReceiverRecord(void* record);

class CMsgReceiver {
 public:
  CMsgReceiver();
  // Sends text still buffered to the collector.
  virtual ~CMsgReceiver();
  CMsgReceiver(const CMsgReceiver&) = delete;
  CMsgReceiver& operator=(const CMsgReceiver&) = delete;

  // Registers the window class (once per process) and makes the window on
  // the calling thread; false when either fails.
  bool Create();
  // Destroys the window (on its thread); messages still queued are not
  // delivered.
  void DestroyWindow();
  // Stores the controller and starts timer 101 at 20,000 ms.
  void Attach(CHVOSyncCtrl* controller);
  plat::win::Hwnd GetHwnd() const { return m_hWnd; }

  // The message map: true (with the result in `result`) for the messages it
  // handles, false for those left to the default procedure.
  virtual bool ProcessWindowMessage(plat::win::Hwnd hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam,
                                    intptr_t& result);

  // The delete-action texts waiting for the next flush (for diagnostics).
  std::u16string BufferedDeleteActions();

 private:
  void OnDeleteAction(uintptr_t wParam);
  void OnFlushTimer();
  // Sends the buffer to the log collector and empties it (m_bufferLock held).
  void FlushLocked();

  plat::win::Hwnd m_hWnd = 0;
  CHVOSyncCtrl* m_pController = nullptr;
  std::mutex m_bufferLock;
  std::u16string m_deleteActions;
  uint32_t m_nTimerMs = kDeleteActionFlushMs;  // timer 101's period (m_bufferLock)
};
