// The sync controller's message receiver: the hidden window's message map,
// the records it frees, and the delete-action buffer.
#include "MsgReceiver.h"

#include <any>
#include <cstdlib>
#include <cstring>
#include <map>

#include "DataMigrate.h"
#include "DebugTrace.h"
#include "HVOSyncCtrl.h"
#include "LogManager.h"
#include "SyncNoticeRecords.h"
#include "UiLanguage.h"
#include "VeskLogger.h"
#include "plat/alert.h"
#include "plat/errors.h"

namespace {

using plat::win::Hwnd;

// The receivers of this process by window (the class has one procedure).
std::mutex g_receiversLock;
// The map is allocated once and left alive to process exit, so a window message arriving during
// static destruction still finds a valid map. Callers take g_receiversLock first.
std::map<Hwnd, CMsgReceiver*>& Receivers() {
  static auto* m = new std::map<Hwnd, CMsgReceiver*>;
  return *m;
}

// Looks the receiver up under the lock but dispatches after letting it go. A handler can therefore
// enter Create or DestroyWindow, which take the same non-recursive mutex. A message for an
// unlisted window gets 0.
intptr_t ReceiverProc(Hwnd hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  CMsgReceiver* r = nullptr;
  {
    std::lock_guard<std::mutex> g(g_receiversLock);
    auto it = Receivers().find(hwnd);
    if (it != Receivers().end()) r = it->second;
  }
  intptr_t result = 0;
  if (r && r->ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return result;
  return 0;
}

// The record of a private message freed as its sender made it.
void FreeRecord(uint32_t msg, uintptr_t wParam) {
  void* p = reinterpret_cast<void*>(wParam);
  if (!p) return;
  // How a record is freed has to match how it was made: the conflict and migrate records are
  // deleted through their own type, the others go to free, like the memory from NewReceiverText
  // and NewReceiverRecord. A new message that carries a record needs a case here, or its record is
  // not freed.
  switch (msg) {
    case kMsgConflict:
      delete static_cast<stSYNC_CONFLICT*>(p);
      break;
    case kMsgDataMigrateProgress:
    case kMsgSharedMigrateProgress:
      delete static_cast<MIGRATE_PROGRESS*>(p);
      break;
    case kMsgSyncResult:
    case kMsgRootFolderName:
    case kMsgTransferInfo:
    case kMsgSyncState:
    case kMsgDeleteAction:
    case kMsgDeleteConfirm:
      std::free(p);
      break;
    default:  // no record, or the host's (kMsgMigrateFailedItem)
      break;
  }
}

// Relies on kMsgConflict being the lowest private number and kMsgSharedMigrateProgress the
// highest. DestroyWindow peeks with the same two bounds.
bool IsPrivateMessage(uint32_t msg) { return msg >= kMsgConflict && msg <= kMsgSharedMigrateProgress; }

// The trace of a per-item result; the path cut to 1,023 characters.
void TraceResult(stSYNC_FILE_RES& record) {
  // The %s below reads up to a null, so the path is ended first. This writes to the record, which
  // is why ProcessWindowMessage hands in its own copy.
  record.path[1023] = 0;
  DebugTrace(u"OnMsgSyncResult %s [result-code:%d] [DIR(boolean):%d]", record.path, record.result,
             record.isFolder);
}

// Stages 0 to 2 map to three consecutive codes from base, so stage 2 gives base + 2. Another stage
// gives 0, which the caller takes as "send no notice".
int ProgressCode(int32_t kind, int base) { return kind >= 0 && kind <= 2 ? base + kind : 0; }

}  // namespace

// Uses malloc because FreeRecord and FreeReceiverRecord release with free. Room is made for the
// closing null: "ab" takes 3 units, 6 bytes. The result is null when memory runs out.
char16_t* NewReceiverText(std::u16string_view text) {
  auto* p = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (!p) return nullptr;
  if (!text.empty()) std::memcpy(p, text.data(), text.size() * sizeof(char16_t));
  p[text.size()] = 0;
  return p;
}

// The record comes zeroed, so fields the sender leaves alone read as 0; null when memory runs out.
void* NewReceiverRecord(size_t bytes) { return std::calloc(1, bytes); }

void FreeReceiverRecord(void* record) { std::free(record); }

CMsgReceiver::CMsgReceiver() = default;

// Text still in the buffer is sent before the object goes. The map is then searched by object and
// not by window, so ReceiverProc can no longer look this receiver up.
CMsgReceiver::~CMsgReceiver() {
  {
    std::lock_guard<std::mutex> g(m_bufferLock);
    if (!m_deleteActions.empty()) {
      if (m_hWnd) plat::win::KillTimer(m_hWnd, kDeleteActionTimerId);
      FlushLocked();
    }
  }
  std::lock_guard<std::mutex> g(g_receiversLock);
  for (auto it = Receivers().begin(); it != Receivers().end();) {
    if (it->second == this)
      it = Receivers().erase(it);
    else
      ++it;
  }
}

bool CMsgReceiver::Create() {
  // The static runs the registration once per process and keeps its outcome, so a failure also
  // holds for later calls. A class that already exists counts as success.
  static const bool registered = [] {
    return plat::win::RegisterWindowClass(kMsgReceiverClassName, ReceiverProc) ||
           plat::LastError() == plat::win::kErrClassAlreadyExists;
  }();
  if (!registered) return false;
  const Hwnd h = plat::win::CreateHiddenWindow(kMsgReceiverClassName);
  if (!h) return false;
  {
    std::lock_guard<std::mutex> g(g_receiversLock);
    Receivers()[h] = this;
  }
  m_hWnd = h;
  return true;
}

void CMsgReceiver::DestroyWindow() {
  const Hwnd h = m_hWnd;
  if (!h) return;
  // What is still queued is not delivered; its records are freed, and the
  // delete-action texts still join the buffer that goes to the collector.
  plat::win::Message m;
  while (plat::win::PeekMessage(&m, h, kMsgConflict, kMsgSharedMigrateProgress, true)) {
    if (m.message == kMsgDeleteAction && m.wparam) {
      std::lock_guard<std::mutex> g(m_bufferLock);
      // The text is copied into the buffer because FreeRecord releases the record right after. The
      // destructor sends what is still buffered.
      m_deleteActions += reinterpret_cast<const char16_t*>(m.wparam);
    }
    FreeRecord(m.message, m.wparam);
  }
  plat::win::DestroyWindow(h);
  std::lock_guard<std::mutex> g(g_receiversLock);
  Receivers().erase(h);
}

// Until a controller is set, ProcessWindowMessage frees incoming records unseen and ignores flush
// ticks. The timer starts here only if Create has already made the window.
void CMsgReceiver::Attach(CHVOSyncCtrl* controller) {
  m_pController = controller;
  if (m_hWnd) plat::win::SetTimer(m_hWnd, kDeleteActionTimerId, kDeleteActionFlushMs);
}

std::u16string CMsgReceiver::BufferedDeleteActions() {
  std::lock_guard<std::mutex> g(m_bufferLock);
  return m_deleteActions;
}

// Returns true for timer ticks and private messages, false for the rest. Cases that break reach
// the FreeRecord at the end; cases that return early have dealt with their record themselves.
// Apart from the failed migrate item, pointers given to the host lead to the record or to a local,
// so they hold only until OnSyncNotify returns.
bool CMsgReceiver::ProcessWindowMessage(Hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam, intptr_t& result) {
  result = 0;
  if (msg == plat::win::kWmTimer) {
    if (wParam == kDeleteActionTimerId && m_pController) OnFlushTimer();
    return true;
  }
  if (!IsPrivateMessage(msg)) return false;
  if (!m_pController) {
    // Nobody to tell yet: the record is freed, not kept.
    FreeRecord(msg, wParam);
    return true;
  }
  CHVOSyncCallback* cb = m_pController->GetSyncCallBack();
  // Without a callback the notice is dropped, but the case runs on and the record is still freed.
  // std::any keeps the exact type passed in, so the host has to cast to that type: stSYNC_STATE*
  // for the sync state, but void* for transfer info.
  auto notify = [cb](int code, std::any payload) {
    if (cb) cb->OnSyncNotify(code, std::move(payload));
  };
  switch (msg) {
    case kMsgConflict:
      if (wParam) notify(kNotifyConflict, reinterpret_cast<stSYNC_CONFLICT*>(wParam));
      break;
    case kMsgSyncResult:
    case kMsgRootFolderName: {
      if (!wParam) break;
      stSYNC_FILE_RES local;
      // The copy lets the record be freed before the host is called, and gives TraceResult
      // something it may write to.
      std::memcpy(&local, reinterpret_cast<const void*>(wParam), sizeof local);
      FreeRecord(msg, wParam);
      TraceResult(local);
      notify(msg == kMsgSyncResult ? kNotifySyncResult : kNotifyRootFolderName, &local);
      return true;
    }
    case kMsgSyncProgress: {
      // Only the low 16 bits of wParam survive, so 65,537 would arrive as 1.
      stSYNC_PROGRESS_INFO local{static_cast<uint16_t>(wParam)};
      notify(kNotifyProgress, &local);
      break;
    }
    case kMsgTransferInfo:
      if (wParam) notify(kNotifyTransferInfo, reinterpret_cast<void*>(wParam));
      break;
    case kMsgSyncState:
      if (wParam) notify(kNotifySyncState, reinterpret_cast<stSYNC_STATE*>(wParam));
      break;
    case kMsgPendingToUser:
      notify(kNotifyPendingToUser, nullptr);
      break;
    case kMsgNotNtfs:
      notify(kNotifyNotNtfs, nullptr);
      break;
    case kMsgRegistrationRemoved:
      notify(kNotifyRegistrationRemovedFiles, nullptr);
      break;
    case kMsgNotifyCode:
      notify(static_cast<int>(wParam), nullptr);
      break;
    case kMsgDeleteAction:
      // OnDeleteAction frees the record itself; falling through to the FreeRecord below would free
      // it twice.
      OnDeleteAction(wParam);
      return true;
    case kMsgDeleteConfirm:
      // The sender chooses the notice code and passes it in lParam.
      notify(static_cast<int>(lParam), reinterpret_cast<void*>(wParam));
      break;
    case kMsgRenameAlert: {
      std::u16string text, caption;
      LoadLocalizedString(text, "rename_file_alert");
      LoadLocalizedString(caption, "IDS_APP_NAME");
      // The task captures copies of the window handle and the strings and not the receiver, so it
      // can outlast this object.
      const uintptr_t owner = static_cast<uintptr_t>(m_hWnd);
      // The receiver's thread does not wait for the user.
      plat::ui::RunBackgroundTask([owner, text, caption] {
        plat::ui::MessageBox(owner, text, caption, kRenameAlertStyle);
      });
      return true;
    }
    case kMsgDataMigrateProgress:
    case kMsgSharedMigrateProgress: {
      auto* p = reinterpret_cast<MIGRATE_PROGRESS*>(wParam);
      if (p) {
        const int code = ProgressCode(p->stage, msg == kMsgDataMigrateProgress ? kNotifyDataMigrateStart
                                                                                 : kNotifySharedMigrateStart);
        if (code) notify(code, p);
      }
      break;
    }
    case kMsgDataMigrateResult:
      notify(kNotifyDataMigrateResult, static_cast<uint64_t>(wParam));
      break;
    case kMsgSharedMigrateResult:
      notify(kNotifySharedMigrateResult, static_cast<uint64_t>(wParam));
      break;
    case kMsgMigrateFailedItem:
      notify(kNotifyMigrateFailedItem, reinterpret_cast<void*>(wParam));
      return true;  // the host frees the item
    case kMsgMigrateFailedState: {
      // The host gets a pointer to a 64-bit value whatever the width of wParam, valid for the
      // length of the call.
      uint64_t local = wParam;
      notify(kNotifyMigrateFailedState, static_cast<void*>(&local));
      break;
    }
    default:
      return true;  // an unused private message
  }
  FreeRecord(msg, wParam);
  return true;
}

// Each action restarts the timer, so a flush waits for a quiet spell: actions at 0 s and 15 s go
// out together at about 35 s. The size limit keeps a steady stream from putting the flush off for
// good.
void CMsgReceiver::OnDeleteAction(uintptr_t wParam) {
  if (m_hWnd) plat::win::KillTimer(m_hWnd, kDeleteActionTimerId);
  {
    std::lock_guard<std::mutex> g(m_bufferLock);
    if (wParam) m_deleteActions += reinterpret_cast<const char16_t*>(wParam);
    // More than 100,000 characters waiting: flushed at the next tick, at once.
    m_nTimerMs = m_deleteActions.size() > kDeleteActionForceFlushUnits ? 0 : kDeleteActionFlushMs;
    if (m_hWnd) plat::win::SetTimer(m_hWnd, kDeleteActionTimerId, m_nTimerMs);
  }
  FreeRecord(kMsgDeleteAction, wParam);
}

void CMsgReceiver::OnFlushTimer() {
  std::lock_guard<std::mutex> g(m_bufferLock);
  // The timer is periodic and also ticks with nothing buffered; an empty text is not sent.
  if (!m_deleteActions.empty()) FlushLocked();
  // A forced flush's 0 ms period would fire without pause from now on: the
  // timer goes back to its 20,000 ms.
  if (m_nTimerMs == 0 && m_hWnd) {
    m_nTimerMs = kDeleteActionFlushMs;
    // Setting a timer with an id already in use replaces its period and adds no second timer.
    plat::win::SetTimer(m_hWnd, kDeleteActionTimerId, m_nTimerMs);
  }
}

// The caller holds m_bufferLock, so no text can be added between the sending and the clearing and
// be lost.
void CMsgReceiver::FlushLocked() {
  CVeskLogger::GetInstance().SendText(m_deleteActions, kVeskInfo, VeskFieldDeleteAction);
  m_deleteActions.clear();
}
