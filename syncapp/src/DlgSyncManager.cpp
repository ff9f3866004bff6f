/*
 * Runs posted work through a hidden window: a text or a sync folder request is queued as a
 * message, and OnMessage hands it to the owner when the message is dispatched. A map from window
 * handle to object, under one lock, tells the window procedure whose message it has. Each text is
 * a heap array that belongs to its message, and whoever takes the message out must free it. The
 * done and total counts work apart from the messages.
 */
#include "DlgSyncManager.h"

#include <map>
#include <mutex>

#include "SyncManager.h"

namespace {

constexpr char16_t kWorkWindowClass[] = u"CDlgSyncManager";

std::mutex g_windowsLock;
std::map<plat::win::Hwnd, CDlgSyncManager*>& Windows() {
  // Never deleted, so a message that arrives while static objects are being destroyed still finds
  // a map.
  static auto* windows = new std::map<plat::win::Hwnd, CDlgSyncManager*>;
  return *windows;
}

intptr_t WorkWindowProc(plat::win::Hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  CDlgSyncManager* window = nullptr;
  {
    std::lock_guard<std::mutex> g(g_windowsLock);
    auto it = Windows().find(hwnd);
    if (it != Windows().end()) window = it->second;
  }
  // The object is already gone, but the message still owns its text. The lock is released by now,
  // so a handler may call Destroy without locking itself out.
  if (!window) {
    if (message == kMsgSendCookie) delete[] reinterpret_cast<char16_t*>(wparam);
    return 0;
  }
  return window->OnMessage(message, wparam, lparam);
}

bool RegisterOnce() {
  // The outcome is kept for the whole run, a failure too: registration is not tried again.
  static const bool registered = [] {
    return plat::win::RegisterWindowClass(kWorkWindowClass, WorkWindowProc) ||
           plat::LastError() == plat::win::kErrClassAlreadyExists;
  }();
  return registered;
}

}  // namespace

CDlgSyncManager::~CDlgSyncManager() { Destroy(); }

bool CDlgSyncManager::Create() {
  if (m_hwnd || !RegisterOnce()) return m_hwnd != 0;
  // Held until the handle is in the map, so a lookup from another thread cannot fall between the
  // two steps.
  std::lock_guard<std::mutex> g(g_windowsLock);
  m_hwnd = plat::win::CreateHiddenWindow(kWorkWindowClass);
  if (m_hwnd) Windows()[m_hwnd] = this;
  return m_hwnd != 0;
}

void CDlgSyncManager::Destroy() {
  if (!m_hwnd) return;
  {
    std::lock_guard<std::mutex> g(g_windowsLock);
    Windows().erase(m_hwnd);
  }
  // Texts still queued for the window are freed by the program's shutdown,
  // which empties the thread's queue (FreeQueuedWorkText).
  plat::win::DestroyWindow(m_hwnd);
  m_hwnd = 0;
}

bool CDlgSyncManager::PostText(const std::u16string& text) {
  auto* copy = new char16_t[text.size() + 1];
  std::char_traits<char16_t>::copy(copy, text.data(), text.size());
  copy[text.size()] = u'\0';
  // A successful post gives the copy to the message; only a failed one leaves it to be freed here.
  if (m_hwnd && plat::win::PostMessage(m_hwnd, kMsgSendCookie, reinterpret_cast<uintptr_t>(copy), 0)) return true;
  delete[] copy;
  return false;
}

bool CDlgSyncManager::PostSyncFolder() { return m_hwnd && plat::win::PostMessage(m_hwnd, kMsgSendSyncFolder, 0, 0); }

void CDlgSyncManager::ResetCounts() {
  m_total.store(0);
  m_done.store(0);
}

void CDlgSyncManager::CountDone() {
  const int32_t done = m_done.fetch_add(1) + 1;
  int32_t total = m_total.load();
  // Raises the total when more items finish than were announced: with total 0 the first done item
  // makes it 1. A failed exchange reloads total, so a larger value set meanwhile is kept.
  while (total < done && !m_total.compare_exchange_weak(total, done)) {
  }
}

// Two separate reads: a count changing in between can make the pair belong to different moments.
void CDlgSyncManager::GetCounts(int32_t* total, int32_t* done) const {
  if (total) *total = m_total.load();
  if (done) *done = m_done.load();
}

void FreeQueuedWorkText(const plat::win::Message& message) {
  if (message.message == kMsgSendCookie) delete[] reinterpret_cast<char16_t*>(message.wparam);
}

intptr_t CDlgSyncManager::OnMessage(uint32_t message, uintptr_t wparam, intptr_t) {
  switch (message) {
    case kMsgSendCookie: {
      auto* text = reinterpret_cast<char16_t*>(wparam);
      if (text && m_owner) m_owner->SendCookieToMain(text);
      delete[] text;
      return 1;
    }
    case kMsgSendSyncFolder:
      if (m_owner) m_owner->SendSyncFolderToMain();
      return 1;
    default:
      return 0;
  }
}
