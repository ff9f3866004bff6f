#pragma once
// The sync engine's push handler: drops the notices this client caused,
// ignores everything while the account is under an access restriction,
// resolves a notice's resource key and server path to a path below the sync
// folder, and hands a change to the sync manager and/or a notice record to
// the sync program.
//
// While the controller means the session to be up, every failure the session
// reports (any code but 0) marks the connection lost; each one but a lost
// connection (7, after which the client connects again by itself) asks for a
// reconnect. One reconnect thread makes the attempts, each after a delay
// that starts at kMqttReconnectDelayMs, doubles after every failed attempt up
// to plist.ini's [NetworkConfig] "MqttReconnectMaxDelayMs" (3 minutes by
// default) and starts again after a success; each delay is taken at random
// from its upper half. The attempts go on until one succeeds or the session
// is no longer meant to be up. The first accepted connection after a loss
// tells the controller's owner that notices may have been missed; so does a
// message refused for its bounds.
//
// Paths that come from the broker are refused when a component is empty,
// "." or "..", or holds ":", NUL or a control character: such a notice could
// aim the engine outside the sync folder.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "HVOSyncDLLInterface.h"
#include "MqttMessageHanlder.h"

class CMqttSyncController;

// Connection results: "SSL read or write error", and a lost connection.
inline constexpr int kMqttResultSslReadWrite = 19;
inline constexpr int kMqttResultConnectionLost = 7;
// The delay before the first reconnect attempt after a failure, and the
// default bound of the delays.
inline constexpr uint32_t kMqttReconnectDelayMs = 500;
inline constexpr uint32_t kDefaultMqttReconnectMaxDelayMs = 180000;

// The delay after `previous` (0 for the first attempt): kMqttReconnectDelayMs,
// then doubled, never above `maxMs` (nor below 1).
uint32_t NextMqttReconnectDelay(uint32_t previous, uint32_t maxMs);
// A delay taken from [delay - delay / 2, delay] by `draw`.
uint32_t JitteredMqttReconnectDelay(uint32_t delay, uint32_t draw);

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
  void OnConnected() override;
  void OnMessageDropped(const std::u16string& topic) override;

  // Resolves a notice to its local path (appended to `path`, which may hold
  // a root prefix already), its path below the root and the root's folder
  // type. `notiPath` comes back with "/" made "\".
  void GetItemInfo(const std::u16string& resourceKey, std::u16string& notiPath, const std::u16string& ownerId,
                   const std::u16string& topic, std::u16string& path, std::u16string& subPath, int& folderType);
  // Builds and posts the notice record of a lock, share or folder-change notice.
  void DispatchNotiAction(const NotiEvent& event, const std::u16string& subPath, int folderType,
                          const std::u16string& ownerId);

  // Ends a waiting reconnect for good and waits for a running one to return
  // (the controller ends the attempt in progress first).
  void StopReconnect();
  // Forgets the connections accepted (a new login starts clean).
  void ForgetConnections() { m_connectedOnce.store(false); }
  // True while a reconnect thread runs.
  bool IsReconnectRunning() const { return m_reconnectRunning.load(); }
  // Reconnect threads started so far, and attempts made so far.
  int ReconnectsStarted() const { return m_reconnectCount.load(); }
  int ReconnectAttempts() const { return m_reconnectAttempts.load(); }
  // The delay the last attempt waited, in milliseconds.
  uint32_t LastReconnectDelay() const { return m_lastDelay.load(); }

 private:
  void RequestReconnect();
  void ReconnectLoop();

  CMqttSyncController& m_controller;
  std::atomic<bool> m_connectedOnce{false};  // a connection accepted since the login

  std::mutex m_reconnectLock;  // guards the four below and the thread's start and join
  std::condition_variable m_reconnectCv;
  bool m_reconnectStop = false;
  bool m_reconnectWanted = false;
  std::thread m_reconnectThread;
  std::minstd_rand m_jitter{std::random_device{}()};
  std::atomic<bool> m_reconnectRunning{false};
  std::atomic<int> m_reconnectCount{0};
  std::atomic<int> m_reconnectAttempts{0};
  std::atomic<uint32_t> m_lastDelay{0};
};
