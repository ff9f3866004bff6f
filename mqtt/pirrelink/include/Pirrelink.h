// Pirrelink: the MQTT client library. One Pirrelink object per broker
// connection: it connects over TLS (directly or through an HTTP or SOCKS5
// proxy), keeps the connection up, subscribes its topics in batches and hands
// every incoming message to the monitor. All work runs on the client's own
// event-loop thread; the exported operations only post tasks there.
#ifndef PIRRELINK_H
#define PIRRELINK_H

#include <cstdint>
#include <functional>
#include <string>

#if defined(PIRRELINK_BUILDING)
#define PIRRELINK_API __attribute__((visibility("default")))
#else
#define PIRRELINK_API
#endif

// Levels of the log callback.
enum MQTTLogLevel {
  MQTT_LOG_DETAIL = 1,   // calls into the client, connection state changes, the library's debug lines
  MQTT_LOG_INFO = 2,     // connection milestones, destruction, the library's other lines
  MQTT_LOG_WARNING = 3,  // unexpected states, exceptions, handled disconnects, topic state changes
};

// One callback serves every client of the process; it is called from several
// threads at once.
typedef void (*MqttLogCallback)(MQTTLogLevel level, const std::string& line);

// Installs the process-wide log callback; null switches logging off.
PIRRELINK_API void SetLog(MqttLogCallback callback);

// The settings of a client. Passwords live in memory only.
struct PIRRELINK_API MqttConnConfig {
  std::string clientId;
  std::string user;
  std::string password;
  std::string host;
  uint16_t port = 0;
  std::string proxyType;  // "http", "socks5" or empty (no proxy)
  std::string proxyHost;
  uint16_t proxyPort = 0;
  std::string proxyUser;
  std::string proxyPassword;

  MqttConnConfig();
  MqttConnConfig(const MqttConnConfig& other);
  MqttConnConfig(MqttConnConfig&& other) noexcept;
  MqttConnConfig& operator=(const MqttConnConfig& other);
  MqttConnConfig& operator=(MqttConnConfig&& other) noexcept;
  ~MqttConnConfig();

  void SetProxy(const std::string& type, const std::string& host, uint16_t port, const std::string& user,
                const std::string& password);
  void ClearProxy();
};

// The host's observer. Called on the client's event-loop thread with no lock
// of the library held; it may call the client back, except UnInit and the
// destructor. The client never deletes it.
class PIRRELINK_API IMQTTMonitor {
 public:
  IMQTTMonitor();
  IMQTTMonitor(const IMQTTMonitor& other);
  IMQTTMonitor(IMQTTMonitor&& other) noexcept;
  IMQTTMonitor& operator=(const IMQTTMonitor& other);
  IMQTTMonitor& operator=(IMQTTMonitor&& other) noexcept;

  virtual void OnConnected() = 0;
  virtual void OnDisconnected(int code) = 0;
  virtual void OnMessage(const std::string& topic, const std::string& payload) = 0;

 protected:
  ~IMQTTMonitor() = default;
};

namespace pirrelink {
class PirrelinkInternal;
}

class PIRRELINK_API Pirrelink {
 public:
  using MessageCallback = std::function<void(const std::string& payload)>;
  using SubscribedCallback = std::function<void(const std::string& topic)>;

  // Starts the client's event-loop thread. clientId must not be null; a null
  // user or password leaves it empty. Every connection uses a keep-alive of
  // 60 seconds; `reserved` has no effect.
  Pirrelink(const char* clientId, bool cleanSession, int keepAlive, const char* user, const char* password,
            bool pingStatusExt, bool reserved);
  virtual ~Pirrelink();
  Pirrelink(const Pirrelink&) = delete;
  Pirrelink& operator=(const Pirrelink&) = delete;

  void SetMonitor(IMQTTMonitor* monitor);
  void SetUserAndPassword(const char* user, const char* password);
  void UnInit();
  bool SetHttpProxy(const char* host, int port, const char* user, const char* password);
  bool SetSockProxy(const char* host, int port, const char* user, const char* password);
  void ClearProxyInfo();
  void Connect(const char* host, int port);
  bool IsConnected();
  bool Reconnect();
  void Disconnect();
  bool SubscribeMessage(const std::string& topic, int qos, MessageCallback onMessage,
                        SubscribedCallback onSubscribed);
  bool UnsubscribeMessage(const std::string& topic);
  void SetPingStatus(char status);
  bool IsTopicSubscribed(const std::string& topic) const;

 private:
  pirrelink::PirrelinkInternal* m_internal;
};

#endif  // PIRRELINK_H
