#pragma once
// The sync engine's push handler: drops the notices this client caused,
// ignores everything while the account is under an access restriction,
// resolves a notice's resource key and server path to a path below the sync
// folder, and hands a change to the sync manager and/or a notice record to
// the sync program. A TLS read or write failure of the connection starts a
// delayed reconnect, at most one per 60 s.
//
// Paths that come from the broker are refused when a component is empty,
// "." or "..", or holds ":", NUL or a control character: such a notice could
// aim the engine outside the sync folder.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "HVOSyncDLLInterface.h"
#include "MqttMessageHanlder.h"

class CMqttSyncController;

// The connection result that asks for a reconnect ("SSL read or write error").
inline constexpr int kMqttResultSslReadWrite = 19;
// One reconnect per this many milliseconds, started this long after the failure.
inline constexpr uint32_t kMqttReconnectWindowMs = 60000;
inline constexpr uint32_t kMqttReconnectDelayMs = 500;

// True when every component of the path (split at "\" and "/"; one leading
// separator allowed) is a plain name: not empty, "." or "..", without ":",
// NUL or a control character. An empty path and "\" alone pass.
bool IsSafeNoticePath(const std::u16string& path);

class CMqttMessageSyncHandler : public CMqttMessageHanlder {
 public:
  explicit CMqttMessageSyncHandler(CMqttSyncController& controller);
  // Ends the handler thread and the reconnect thread, waiting for both.
  ~CMqttMessageSyncHandler() override;

  void FilterNotiEvent(NotiEvent& event) override;
  void HandlerNotiEvent(NotiEvent& event) override;
  void OnSessionError(int code) override;
  void OnUpdateMessage(const std::shared_ptr<CMqttUpdateMsg>&) override {}

  // Resolves a notice to its local path (appended to `path`, which may hold
  // a root prefix already), its path below the root and the root's folder
  // type. `notiPath` comes back with "/" made "\".
  void GetItemInfo(const std::u16string& resourceKey, std::u16string& notiPath, const std::u16string& ownerId,
                   const std::u16string& topic, std::u16string& path, std::u16string& subPath, int& folderType);
  // Builds and posts the notice record of a lock, share or folder-change notice.
  void DispatchNotiAction(const NotiEvent& event, const std::u16string& subPath, int folderType,
                          const std::u16string& ownerId);

  // Ends a waiting reconnect and waits for a running one to return.
  void StopReconnect();
  // True while a reconnect thread runs.
  bool IsReconnectRunning() const { return m_reconnectRunning.load(); }
  // Reconnect threads started so far.
  int ReconnectsStarted() const { return m_reconnectCount.load(); }

 private:
  void StartReconnect();

  CMqttSyncController& m_controller;
  // The reconnect window, on the tick clock.
  bool m_windowStarted = false;
  uint32_t m_windowStart = 0;
  bool m_reconnectStarted = false;

  std::mutex m_reconnectLock;
  std::condition_variable m_reconnectCv;
  bool m_reconnectStop = false;
  std::atomic<bool> m_reconnectRunning{false};
  std::atomic<int> m_reconnectCount{0};
  std::thread m_reconnectThread;
};
