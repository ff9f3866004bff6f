// One protocol connection: the class wrapper with the owner's callback
// interface, and the factory that makes a fresh one for every connection
// attempt. lib_init and lib_cleanup run under one process-wide lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "gnatwirepp.h"

namespace pirrelink {

// The owner's side of a protocol object's callbacks (network thread).
class IMqttCallback {
 public:
  virtual ~IMqttCallback() = default;
  virtual void on_connect(int rc) = 0;
  virtual void on_disconnect(int rc) = 0;
  virtual void on_publish(int mid) = 0;
  virtual void on_message(const gnatwire_message* message) = 0;
  virtual void on_subscribe(int mid, int count, const int* granted) = 0;
  virtual void on_unsubscribe(int mid) = 0;
  virtual void on_log(int level, const char* text) = 0;
};

class IPirrelinkImpl {
 public:
  virtual ~IPirrelinkImpl() = default;
  virtual void Connect(const char* host, int port) = 0;
  virtual int Disconnect() = 0;
  virtual bool SetProxy(const char* type, const char* host, int port, const char* user, const char* password) = 0;
  virtual int SubscribeEx(int* mid, gnatwire_topic* topics) = 0;
  virtual int UnsubscribeEx(int* mid, gnatwire_topic* topics) = 0;
  virtual int LoopStop(bool force) = 0;
  virtual void SetPingStatus(char status) = 0;
  // Where the callbacks go; null stops the forwarding.
  virtual void SetCallback(IMqttCallback* callback) = 0;
};

class PirrelinkImpl : public gnatpp::gnatwirepp, public IPirrelinkImpl {
 public:
  PirrelinkImpl(const char* clientId, bool cleanSession, bool pingStatusExt, bool forceTls);
  ~PirrelinkImpl() override;

  void Connect(const char* host, int port) override;
  int Disconnect() override;
  bool SetProxy(const char* type, const char* host, int port, const char* user, const char* password) override;
  int SubscribeEx(int* mid, gnatwire_topic* topics) override;
  int UnsubscribeEx(int* mid, gnatwire_topic* topics) override;
  int LoopStop(bool force) override;
  void SetPingStatus(char status) override;
  void SetCallback(IMqttCallback* callback) override { m_callback.store(callback); }

  void on_connect(int rc) override;
  void on_disconnect(int rc) override;
  void on_publish(int mid) override;
  void on_message(const gnatwire_message* message) override;
  void on_subscribe(int mid, int count, const int* granted) override;
  void on_unsubscribe(int mid) override;
  void on_log(int level, const char* text) override;
  void on_error() override {}

 private:
  std::atomic<IMqttCallback*> m_callback{nullptr};
  std::string m_host;
  uint16_t m_port = 0;
  std::string m_proxyType;
  std::string m_proxyHost;
  uint16_t m_proxyPort = 0;
  std::string m_proxyUser;
  std::string m_proxyPassword;
};

class IClientImplFactory {
 public:
  virtual ~IClientImplFactory() = default;
  virtual IPirrelinkImpl* Create(const char* clientId, bool cleanSession, int keepAlive, const char* user,
                                 const char* password, bool pingStatusExt, bool forceTls) = 0;
};

class PirrelinkImplFactory : public IClientImplFactory {
 public:
  IPirrelinkImpl* Create(const char* clientId, bool cleanSession, int keepAlive, const char* user,
                         const char* password, bool pingStatusExt, bool forceTls) override;
};

// A function that runs inside the process-wide lock around every lib_init
// (true) and lib_cleanup (false); set by tests only (pirrelink_testing.h).
extern std::atomic<void (*)(bool)> g_libHook;

}  // namespace pirrelink
