// State forwarding to the main program: WM_COPYDATA records to the window
// of class QuenboxWndClass, sent at once or queued for the sender thread,
// and the tray state the driver computes.
#include <algorithm>
#include <cstring>
#include <string>

#include "SyncManager.h"
#include "plat/errors.h"
#include "plat/window.h"

bool CSyncManager::SendRecord(plat::win::Hwnd window, uint32_t code, uint32_t size, const void* data,
                              uintptr_t wparam) {
  plat::win::CopyData record;
  record.dwData = code;
  record.cbData = size;
  record.lpData = size ? data : nullptr;
  intptr_t answer = -1;
  if (!plat::win::SendMessageTimeout(window, plat::win::kWmCopyData, wparam, reinterpret_cast<intptr_t>(&record),
                                     plat::kInfinite, &answer))
    return false;
  if (answer != 0) plat::SetLastError(plat::err::kSuccess);  // answered, not handled
  return answer == 0;
}

bool CSyncManager::SendDirectToMain(uint32_t code, uint32_t size, const void* data, uintptr_t wparam) {
  const plat::win::Hwnd window = plat::win::FindWindow(kMainWindowClass);
  return window && SendRecord(window, code, size, data, wparam);
}

int32_t CSyncManager::SendCopyDataToMain(uint32_t code, uint32_t size, const void* data) {
  if (code == kCopyDataTrayState || code == kCopyDataTransfer) {
    CopyDataRecord* record = NewCopyDataRecord(code, size, data);
    if (!record) return 0;
    m_channel->queue.Push(record);
    return 1;
  }
  return SendDirectToMain(code, size, data) ? 1 : 0;
}

uint32_t CSyncManager::CopyDataSenderThread(std::shared_ptr<Channel> channel) {
  plat::win::Hwnd window = plat::win::FindWindow(kMainWindowClass);
  while (!channel->stop.load()) {
    if (channel->queue.Count() <= 0) {
      channel->queue.WaitForRecord(channel->stop);
      continue;
    }
    CopyDataRecord* record = channel->queue.Pop();
    if (!record) continue;
    if (!window) window = plat::win::FindWindow(kMainWindowClass);
    if (window && !SendRecord(window, record->code, record->size, record->data, 0) &&
        plat::LastError() == plat::win::kErrInvalidWindowHandle) {
      // The window went away (the main program made a new one): find it
      // again and send the record once more.
      window = plat::win::FindWindow(kMainWindowClass);
      if (window) SendRecord(window, record->code, record->size, record->data, 0);
    }
    FreeCopyDataRecord(record);
    channel->done.fetch_add(1);
  }
  return 0;
}

void CSyncManager::SendSyncState(int32_t requested) {
  int32_t state = requested;
  if (requested != 3 && requested != 5 && requested != 7 && requested != 8) {
    bool askEngine = false;
    bool anyError = false;
    int32_t count;
    {
      std::lock_guard<std::recursive_mutex> g(m_managerLock);
      count = m_config.count;
      const int32_t entries = std::min(count, kMaxSyncSettings);
      for (int32_t i = 0; i < entries; ++i) anyError = anyError || m_config.entries[i].result != 0;
      const stSYNC_SETTING& first = m_config.entries[0];
      askEngine = count == 1 && (first.selectType == 0 || (first.selectType == 2 && first.itemCount == 0));
    }
    if (count <= 0) {
      state = 7;
    } else {
      if (requested != 4 && m_lastState.load() == 3) return;  // a running sync ends only by an explicit state
      if (m_failLog) {
        state = m_failLog->HasNewFailures() ? 5 : 4;
      } else if (state == 1 || state == 2 || state == 6) {
        // Without the failure list there are no failures to show: the
        // requests that stand for "idle" go out as 0, since the main
        // program takes only 0 and 3 to 8.
        state = 0;
      }
      if (askEngine) {
        int kind = 0;
        std::u16string path;
        bool wholeFolder = false;
        size_t items = 0;
        m_engine.HVOGetSyncSetting(kind, path, wholeFolder, items);
        if (kind != 0 && !wholeFolder && items == 0) state = 7;
      }
      if (state != 5 && anyError) state = 6;
    }
  }
  m_lastState.store(state);
  SendCopyDataToMain(kCopyDataTrayState, static_cast<uint32_t>(state), nullptr);
}

void CSyncManager::SendSyncFolderToMain() {
  char16_t folder[1024] = {};
  const std::u16string text = LocalSyncFolder();
  std::memcpy(folder, text.data(), std::min<size_t>(text.size(), 1023) * sizeof(char16_t));
  SendCopyDataToMain(kCopyDataSyncFolder, sizeof folder, folder);
}

void CSyncManager::SendCookieToMain(const char16_t* text) {
  if (!text) return;
  const size_t units = std::char_traits<char16_t>::length(text);
  SendCopyDataToMain(kCopyDataCookie, static_cast<uint32_t>(units * sizeof(char16_t)), text);
}

void CSyncManager::ForwardSyncNotice(const void* record, uint32_t size) {
  SendCopyDataToMain(kCopyDataSyncNotice, size, record);
}
