#pragma once
// The hidden work window of the sync program's main thread. Other threads
// post it two messages, which it turns into WM_COPYDATA records to the main
// program through the engine driver; it also keeps the item counters of the
// current sync pass, which the agent server thread reads.
#include <atomic>
#include <cstdint>
#include <string>

#include "plat/window.h"

class CSyncManager;

// wParam: a NUL-terminated text from NewWorkWindowText, owned by the window
// from the post on; sent to the main program as the new login cookie.
inline constexpr uint32_t kMsgSendCookie = 0xB00;
// No parameters: the local sync folder goes to the main program.
inline constexpr uint32_t kMsgSendSyncFolder = 0xB01;

// Frees the text of a 0xB00 message that was taken from the queue without
// being dispatched.
void FreeQueuedWorkText(const plat::win::Message& message);

class CDlgSyncManager {
 public:
  CDlgSyncManager() = default;
  ~CDlgSyncManager();
  CDlgSyncManager(const CDlgSyncManager&) = delete;
  CDlgSyncManager& operator=(const CDlgSyncManager&) = delete;

  // Creates the hidden window on the calling thread; false when it cannot.
  bool Create();
  void Destroy();  // on the window's thread
  plat::win::Hwnd Hwnd() const { return m_hwnd; }
  void SetOwner(CSyncManager* owner) { m_owner = owner; }

  // Posts `text` as a 0xB00 message (a copy the window frees); the copy is
  // freed at once when the post fails.
  bool PostText(const std::u16string& text);
  bool PostSyncFolder();

  void SetTotalCount(int32_t n) { m_total.store(n); }
  void ResetCounts();
  void CountDone();
  void GetCounts(int32_t* total, int32_t* done) const;

  intptr_t OnMessage(uint32_t message, uintptr_t wparam, intptr_t lparam);

 private:
  plat::win::Hwnd m_hwnd = 0;
  CSyncManager* m_owner = nullptr;
  std::atomic<int32_t> m_total{0};
  std::atomic<int32_t> m_done{0};
};
