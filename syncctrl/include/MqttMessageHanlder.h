#pragma once
// The base of the push handlers. As the session's observer it takes every
// parsed message on the MQTT client's event-loop thread, queues drive
// messages and works them off on a thread of its own: each message becomes
// one or more notices (NotiEvent), each notice is filtered, and the notices
// that pass are handled. Filtering, handling and the reaction to connection
// results belong to the derived class.
//
// A drive message that carries the same notice as the last message of its
// topic still queued (CMqttMessage::SameNotice) is not queued again: a burst
// of one repeated notice is handed over once, and what follows it waits
// for one message, not for the whole burst.
//
// A derived class ends the handler thread in its own destructor
// (StopAndJoin), before the parts the thread calls into are gone.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MqttProtocol.h"
#include "MqttSession.h"

// Values of NotiEvent::filterResult.
enum NotiFilterResult : int32_t {
  kNotiFilterDrop = 0,
  kNotiFilterChange = 1,
  kNotiFilterAction = 2,
  kNotiFilterChangeAndAction = 3,
};

// One translated notice.
struct NotiEvent {
  int32_t kind = kNotiUntranslated;
  std::u16string topic;
  std::u16string target;         // one resource key of "target"
  std::u16string notiPath;       // one server path of "targetPath"
  std::u16string clientKey;
  std::u16string ownerId;
  int32_t detailAction = kDetailNone;
  std::u16string userName;
  std::u16string resourceName;
  std::u16string targetSrc;
  std::u16string targetDst;
  std::u16string autoLogin;
  std::u16string data;
  int32_t filterResult = kNotiFilterDrop;
  int32_t kickoutCode = 0;
  std::u16string kickoutReason;
};

class CMqttMessageHanlder : public CMqttSessionObserver {
 public:
  CMqttMessageHanlder();

  // CMqttSessionObserver (the MQTT client's event-loop thread).
  void OnMessage(const std::shared_ptr<CMqttBaseMsg>& msg) override;
  void OnConnectResult(int code) override;
  ~CMqttMessageHanlder() override;

  // Asks the handler thread to end, waits up to 2 s for it and empties the
  // queue. A thread still busy with a notice ends after it by itself.
  virtual void Stop();
  // May be called while the handler thread reads the identity.
  virtual void SetIdentity(const std::u16string& clientKey, const std::u16string& userId);
  virtual bool TranslateMsgToNotiEvent(const std::shared_ptr<CMqttMessage>& msg, std::list<NotiEvent>& out);
  // True for an empty list, else when one id equals the user id exactly.
  virtual bool IsNoticeForMe(const std::vector<std::u16string>& targetIds);
  virtual void FilterNotiEvent(NotiEvent& event) = 0;
  virtual void HandlerNotiEvent(NotiEvent& event) = 0;
  virtual void OnSessionError(int code) = 0;
  virtual void OnUpdateMessage(const std::shared_ptr<CMqttUpdateMsg>& msg) = 0;

  // Stop, then waits for the handler thread without a limit.
  void StopAndJoin();
  // True while a handler thread runs.
  bool IsThreadRunning() const { return m_threadRunning.load(); }
  size_t QueuedCount();

  // Copies of the identity, taken under its lock.
  std::u16string GetClientKey() const;
  std::u16string GetUserId() const;
  void SetAccessRestricted(int restricted) { m_accessRestricted.store(restricted); }
  int GetAccessRestricted() const { return m_accessRestricted.load(); }

 protected:
  void _HandlerMqttMessageThread();

  std::mutex m_lock;  // guards m_queue and m_lastQueued
  std::thread m_thread;
  std::atomic<bool> m_bStop{true};
  std::list<std::shared_ptr<CMqttMessage>> m_queue;
  // The last message of each topic still in m_queue.
  std::map<std::u16string, std::shared_ptr<CMqttMessage>> m_lastQueued;
  mutable std::mutex m_identityLock;  // guards m_clientKey and m_userId
  std::u16string m_clientKey;
  std::u16string m_userId;
  std::atomic<int> m_accessRestricted{0};

 private:
  std::mutex m_threadLock;             // guards m_thread: its start and its join
  std::condition_variable m_queueCv;   // a message was queued, or stop
  std::mutex m_endLock;                // with m_endCv: the end of the thread
  std::condition_variable m_endCv;
  std::atomic<bool> m_threadRunning{false};
};
