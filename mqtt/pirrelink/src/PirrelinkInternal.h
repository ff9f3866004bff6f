// What stands behind a Pirrelink client: its settings, the monitor, the
// event loop, the topic list and the current protocol object, with the
// connection policy that decides what each disconnect code means.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MQTTEventLoop.h"
#include "MqttTopic.h"
#include "Pirrelink.h"
#include "PirrelinkImpl.h"

namespace pirrelink {

enum MqttConnState { kDisconnected = 0, kConnecting = 1, kConnected = 2 };

class PirrelinkInternal : public IMqttCallback {
 public:
  PirrelinkInternal(const char* clientId, bool cleanSession, int keepAlive, const char* user, const char* password,
                    bool pingStatusExt, std::shared_ptr<IClientImplFactory> factory = nullptr);
  ~PirrelinkInternal() override;
  PirrelinkInternal(const PirrelinkInternal&) = delete;
  PirrelinkInternal& operator=(const PirrelinkInternal&) = delete;

  static const char* StateName(int state);

  // The exported operations.
  void SetMonitor(IMQTTMonitor* monitor) { m_monitor.store(monitor); }
  void SetUserAndPassword(const char* user, const char* password);
  void UnInit();
  bool SetProxy(const char* type, const char* host, int port, const char* user, const char* password);
  void ClearProxy();
  void Connect(const char* host, int port);
  bool IsConnected() const { return m_state.load() == kConnected; }
  bool Reconnect();
  void Disconnect();
  bool SubscribeMessage(const std::string& topic, int qos, Pirrelink::MessageCallback onMessage,
                        Pirrelink::SubscribedCallback onSubscribed);
  bool UnsubscribeMessage(const std::string& topic);
  void SetPingStatus(char status);
  bool IsTopicSubscribed(const std::string& topic) const;

  // The protocol object's callbacks (network thread).
  void on_connect(int rc) override;
  void on_disconnect(int rc) override;
  void on_publish(int mid) override;
  void on_message(const gnatwire_message* message) override;
  void on_subscribe(int mid, int count, const int* granted) override;
  void on_unsubscribe(int mid) override;
  void on_log(int level, const char* text) override;

  // Queues a task unless the loop was stopped.
  bool PostEvent(std::function<void()> task, int priority);

  // For tests.
  int State() const { return m_state.load(); }
  uint64_t CurrentObject() const { return m_implSerial.load(); }
  void PostConnectNotice(int rc, uint64_t object);
  void PostDisconnectNotice(int rc, uint64_t object);
  void PostSubackNotice(int mid, std::vector<int> granted);
  size_t PendingAcks();  // event-loop thread, or while the loop is idle
  const MqttTopicList& Topics() const { return m_topics; }

 private:
  void _DoConnect();
  void _DoDisconnect();
  void OnConnectMqtt(int rc, uint64_t object);
  void OnDisConnect(int rc, uint64_t object);
  void HandleDisconnect(int rc);
  void _DoSubscribe();
  void _DoUnsubscribe();
  void _SendUnsubscribe(const std::vector<MqttTopicPtr>& batch);
  // The topics of a batch the protocol library takes (valid filter, QoS
  // 0..2 when subscribing); each other one is logged.
  std::vector<MqttTopicPtr> Sendable(const std::vector<MqttTopicPtr>& batch, bool subscribe);
  void OnSubscribeMqtt(int mid, const std::vector<int>& granted);
  void OnMessageMqtt(const std::string& topic, const std::string& payload);
  void OnLibraryLog(int level, const char* text);
  void SetStateLogged(int state);
  // Stops, deletes and forgets the current protocol object.
  void DropImpl(bool clearCallback);
  template <class F>
  void CallMonitor(F call);

  int m_keepAlive;
  bool m_cleanSession;
  bool m_retried = false;
  bool m_pingStatusExt;
  std::atomic<bool> m_stopped{false};
  std::atomic<int> m_state{kDisconnected};
  std::mutex m_configMutex;  // the settings the host's threads write
  MqttConnConfig m_config;
  std::atomic<IMQTTMonitor*> m_monitor{nullptr};
  MQTTEventLoop m_eventLoop;
  MqttTopicList m_topics;
  std::multimap<int, std::string> m_pendingAcks;
  std::mutex m_implMutex;  // every replacement of m_impl, and SetPingStatus
  std::unique_ptr<IPirrelinkImpl> m_impl;
  // Names the current protocol object in notices (0: none); never reused.
  std::atomic<uint64_t> m_implSerial{0};
  uint64_t m_lastSerial = 0;
  std::atomic<char> m_pingStatus{0};
  std::atomic<int64_t> m_connectTime{0};
  std::atomic<int64_t> m_connAckTime{0};
  std::shared_ptr<IClientImplFactory> m_factory;
};

}  // namespace pirrelink
