#pragma once
// The sync engine's connection to the push broker: one Pirrelink client with
// this installation's identifier, the user's proxy, the broker credentials
// taken from the login cookie, subscriptions, and every message of an
// acknowledged topic parsed and handed to one observer.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "MqttProtocol.h"
#include "Pirrelink.h"

// One process-wide instance of T, made on first use.
template <class T>
class CSingleton {
 public:
  static T& GetInstance() {
    static T instance;
    return instance;
  }
  static T& Instance() { return GetInstance(); }

 protected:
  CSingleton() = default;
  ~CSingleton() = default;
};

// Receives the session's messages and connection results (on the MQTT
// client's event-loop thread: it must not block it for long).
class CMqttSessionObserver {
 public:
  virtual void OnMessage(const std::shared_ptr<CMqttBaseMsg>& msg) = 0;
  virtual void OnConnectResult(int code) = 0;
  virtual ~CMqttSessionObserver() = default;
  // A connection was accepted (the first of a connect, or one the client
  // made again by itself after it lost the last).
  virtual void OnConnected() {}
  // A message of an acknowledged topic was refused for one of the bounds of
  // a message (kMaxPushPayloadBytes ...): its notice is lost.
  virtual void OnMessageDropped(const std::u16string& /*topic*/) {}
};

// The push broker's port and the plist.ini setting that bounds the wait of
// a connect ([NetworkConfig] "MqttConnectWaitMs").
inline constexpr int kMqttBrokerPort = 443;
inline constexpr int kDefaultMqttConnectWaitMs = 150000;
// Last result of a connect that did not end within that wait.
inline constexpr int kMqttResultConnectTimeout = 18;

// A time in milliseconds from plist.ini's [NetworkConfig] `name`: decimal
// digits only, above 0, at most a day; else `defaultMs`.
int MqttSettingMs(const std::u16string& name, int defaultMs);

// Pieces of a cookie text split at every "; ", each at its first "="; pieces
// without "=" are skipped, a repeated name keeps its first value.
std::map<std::string, std::string> SplitCookiePairs(const std::string& cookie);
// The broker host must contain an IPv4 address or a domain name (the two
// patterns of the session).
bool IsValidBrokerHost(const std::string& host);
// The text of a connection result code.
std::u16string MqttResultText(int code);

class CMqttSession : public CSingleton<CMqttSession>, public IMQTTMonitor {
 public:
  // Tests make their own; the engine uses GetInstance().
  CMqttSession();
  virtual ~CMqttSession();
  CMqttSession(const CMqttSession&) = delete;
  CMqttSession& operator=(const CMqttSession&) = delete;

  // IMQTTMonitor (the client's event-loop thread).
  void OnConnected() override;
  void OnDisconnected(int code) override;
  void OnMessage(const std::string& topic, const std::string& payload) override;

  void SetObserver(CMqttSessionObserver* observer);
  // host := the push-host prefix of the server phase + `host`.
  void InitBroker(bool mount, const std::u16string& host, int port);
  // Stores host and port, builds the identifier, makes the client, sets the proxy.
  void Init(const std::string& host, int port, bool mount);
  // Credentials from the login cookie ("VKX_SES", "OLBRIX_RE_LOC"), then
  // ConnectWithCredentials. Blocks until the outcome (bounded by the wait
  // setting).
  bool Connect(const std::u16string& userId, const std::u16string& cookie);
  bool ConnectWithCredentials(const std::string& userId, const std::string& password, const std::string& location);
  // The same, unless a Disconnect came after `generation` was read
  // (Generation()): then false at once, without an attempt. A Disconnect
  // that comes later ends the attempt as usual.
  bool Connect(const std::u16string& userId, const std::u16string& cookie, uint64_t generation);
  // Counts the calls of Disconnect.
  uint64_t Generation();
  // Ends a connection, or an attempt in progress; always true.
  bool Disconnect();
  bool IsConnected() const { return m_connected.load(); }

  // A topic subscribed (or unsubscribed) is registered with the client, if
  // there is one, also while not connected: the client sends it after its
  // next accepted connection. False when not connected.
  bool Subscribe(const std::u16string& topic);
  bool SubscribeTopics(const std::vector<std::u16string>& topics);
  bool Unsubscribe(const std::u16string& topic);
  bool UnsubscribeTopics(const std::vector<std::u16string>& topics);

  // 0 when there is no last result, else 20000 + the last result.
  int GetLastErrorCode() const;
  int GetLastResult() const { return m_lastResult.load(); }
  std::u16string GetResultText();

  const std::string& GetClientIdentifier() const { return m_clientId; }
  const std::string& GetHost() const { return m_host; }
  int GetPort() const { return m_port; }
  // The client (empty before Init).
  std::shared_ptr<Pirrelink> GetClient() const;

  // Derives password and location from the cookie; false when the session
  // is stopping or either name is missing.
  bool ParseLoginCookie(const std::string& cookie, std::string* password, std::string* location);

 private:
  // Counts a monitor call for its length (see RetireClient).
  class CallbackScope;
  // Lets a client go that is no longer m_client: its monitor calls end first,
  // so that the last reference (whose release ends the client's event loop)
  // is dropped here, never on that loop's own thread while the loop still runs
  // in the client or in this session.
  void RetireClient(std::shared_ptr<Pirrelink> client);
  void SetProxy(Pirrelink& client);
  int ConnectWaitMs() const;
  template <class F>
  void CallObserver(F call);
  bool ConnectCookie(const std::u16string& userId, const std::u16string& cookie, const uint64_t* generation);
  bool ConnectChecked(const std::string& userId, const std::string& password, const std::string& location,
                      const uint64_t* generation);

  int m_port = kMqttBrokerPort;
  std::string m_host;
  std::string m_clientId;
  std::string m_localIp;
  std::string m_reserved1;
  std::string m_reserved2;
  std::atomic<int> m_lastResult{0};
  std::u16string m_resultText;
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_connecting{false};
  std::atomic<CMqttSessionObserver*> m_observer{nullptr};
  std::shared_mutex m_observerLock;  // held (shared) during each observer call
  std::shared_ptr<Pirrelink> m_client;

  mutable std::mutex m_clientLock;  // guards m_client, m_host, m_port, m_clientId
  std::mutex m_waitLock;            // with m_waitCv: the end of a connect wait
  std::condition_variable m_waitCv;
  bool m_abandoned = false;         // the last attempt was ended here: its late reports are ignored
  uint64_t m_generation = 0;        // calls of Disconnect (guarded by m_waitLock)
  std::shared_mutex m_callbackLock;  // held (shared) during each monitor call
};
