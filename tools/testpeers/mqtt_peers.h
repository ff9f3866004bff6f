#pragma once
// MQTT peers for tests, on 127.0.0.1 free ports, stopped when their object
// goes:
// - PushBroker: the Aedes side-car on Node.js (tools/peers/broker), with
//   users, refused topics, a record of what each client sent, publishes
//   through the broker, dropped connections, a publish loop and SIGSTOP.
// - ScriptedBroker: raw bytes over TCP in the test process, for what a real
//   broker will not do (refusals of every kind, silence, split and broken
//   packets, withheld acknowledgements).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testpeers.h"

namespace qbx::testpeers {

// One packet a client sent to the side-car, as it recorded it.
struct BrokerEvent {
  int seq = 0;
  std::string client;
  std::string cmd;  // "connect", "subscribe", "unsubscribe", "disconnect", "publish", "pingreq" ...
  // connect
  std::string protocolId;
  int protocolVersion = 0;
  bool clean = false;
  int keepalive = 0;
  std::optional<std::string> username;
  bool hasPassword = false;
  std::optional<std::string> willTopic, willPayload;
  int willQos = 0;
  bool willRetain = false;
  // subscribe, unsubscribe (qos -1 for unsubscribe), and acknowledgements
  int messageId = 0;
  std::vector<std::pair<std::string, int>> topics;
  // publish
  std::string topic;
  int qos = 0;
  bool dup = false;
  bool retain = false;
  int length = 0;
};

class PushBroker {
 public:
  struct Options {
    // With users set, a wrong password gets CONNACK 4 and a refused user 5.
    std::map<std::string, std::string> users;
    std::vector<std::string> refusedUsers;
    // Logins asked of the drive service stand-in instead (its push-auth
    // control call): 200 accepts, another answer gets CONNACK 4, none 3.
    struct Auth {
      std::string url;                // "https://127.0.0.1:<port>/__control/push-auth"
      std::string token;              // the stand-in's control token
      std::filesystem::path caFile;   // trusted for that HTTPS call
    };
    std::optional<Auth> auth;
    std::optional<ServerCert> tls;  // adds a TLS 1.2 listener
    uint16_t tlsPort = 0;           // its port; 0 = a free one
    // Further TLS 1.2 listeners by name: a certificate, or a pre-shared key
    // (identity and key in hexadecimal, no certificate); with a client CA
    // the listener asks for a client certificate signed by it.
    struct TlsListener {
      std::string name;
      std::optional<ServerCert> cert;
      std::filesystem::path clientCa;
      std::string pskIdentity;
      std::string pskKeyHex;
    };
    std::vector<TlsListener> tlsListeners;
    // Packet kinds recorded ({} for none, as the benchmark wants).
    std::vector<std::string> record = {"connect", "subscribe", "unsubscribe", "disconnect"};
  };
  PushBroker() = default;
  ~PushBroker() { Stop(); }
  PushBroker(const PushBroker&) = delete;
  PushBroker& operator=(const PushBroker&) = delete;

  bool Start() { return Start(Options{}); }
  bool Start(const Options& options);
  void Stop();
  uint16_t Port() const { return m_port; }
  uint16_t TlsPort() const { return m_tlsPort; }
  uint16_t ListenerPort(const std::string& name) const {
    auto it = m_listenerPorts.find(name);
    return it == m_listenerPorts.end() ? 0 : it->second;
  }
  pid_t Pid() const { return m_proc.Pid(); }

  bool Publish(const std::string& topic, const std::string& payload, int qos = 0, bool retain = false);
  std::vector<BrokerEvent> Events();
  std::vector<BrokerEvent> EventsOf(const std::string& clientId);
  // Waits until `pred` holds for the recorded events (bounded).
  bool WaitForEvents(const std::function<bool(const std::vector<BrokerEvent>&)>& pred, int timeoutMs = 5000);
  std::vector<std::string> Clients();
  bool Drop(const std::string& clientId);
  bool RefuseTopics(const std::vector<std::string>& topics);
  // The broker's own publish loop: `count` messages of `size` bytes; the
  // broker's milliseconds, or a negative value on failure.
  double PublishLoop(const std::string& topic, int count, int size, int qos = 0);
  // The same with a given payload in every message.
  double PublishLoopPayload(const std::string& topic, int count, const std::string& payload, int qos = 0);
  // The control endpoint (loopback HTTP, header X-Control-Token).
  uint16_t ControlPort() const { return m_controlPort; }
  const std::string& ControlToken() const { return m_token; }
  // SIGSTOP and SIGCONT of the side-car: a broker that stops answering.
  bool Pause();
  bool Resume();

 private:
  bool Control(const std::string& method, const std::string& path, const std::string& body, std::string* reply,
               int timeoutMs = 10000);
  // `what`: a JSON object with the payload's member ("size" or "payload").
  double RunPublishLoop(const std::string& topic, int count, int qos, const std::string& what);
  ChildProcess m_proc;
  std::filesystem::path m_dir;
  std::string m_token;
  uint16_t m_port = 0;
  uint16_t m_tlsPort = 0;
  uint16_t m_controlPort = 0;
  std::map<std::string, uint16_t> m_listenerPorts;
  bool m_paused = false;
};

// MQTT wire helpers for scripted peers.
namespace wire {
std::string RemainingLength(uint32_t length);
std::string Packet(uint8_t command, const std::string& body);
std::string Text(const std::string& s);  // 16-bit length and the bytes
std::string U16(uint16_t v);
std::string Connack(int returnCode, int flags = 0);
std::string Suback(uint16_t mid, const std::vector<int>& granted);
std::string Unsuback(uint16_t mid);
std::string Publish(const std::string& topic, const std::string& payload, int qos = 0, uint16_t mid = 0,
                    bool dup = false, bool retain = false);
std::string Ack(uint8_t command, uint16_t mid);  // PUBACK 0x40, PUBREC 0x50, PUBREL 0x62, PUBCOMP 0x70
}  // namespace wire

// A broker played by the test: one connection at a time.
class ScriptedBroker {
 public:
  struct Packet {
    uint8_t command = 0;
    std::string body;
    uint16_t Mid() const { return body.size() >= 2 ? static_cast<uint16_t>((uint8_t(body[0]) << 8) | uint8_t(body[1])) : 0; }
  };
  ScriptedBroker() = default;
  ~ScriptedBroker() { Stop(); }
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  bool Start();
  // Every accepted connection runs a TLS 1.2 handshake with this certificate
  // first (Accept fails when it does not complete).
  bool StartTls(const ServerCert& cert);
  void Stop();
  uint16_t Port() const { return m_port; }
  int Accepted() const { return m_accepted; }

  // Takes the next connection (the previous one is closed).
  bool Accept(int timeoutMs = 5000);
  // Accept, read the CONNECT and answer it.
  bool AcceptAndConnack(int returnCode = 0, Packet* connect = nullptr, int timeoutMs = 5000);
  bool ReadPacket(Packet* packet, int timeoutMs = 5000);
  // Reads packets until one whose command's upper four bits are `type`.
  bool ReadUntil(uint8_t type, Packet* packet, int timeoutMs = 5000);
  bool Send(const std::string& bytes);
  bool SendSplit(const std::string& bytes, int gapMs = 1);  // one byte a write
  // Bytes on the TCP connection itself, past TLS.
  bool SendRaw(const std::string& bytes);
  bool ReadBytes(std::string* out, size_t n, int timeoutMs = 5000);
  // Reads an HTTP request head up to and including its blank line.
  bool ReadHttpHead(std::string* head, int timeoutMs = 5000);
  // True when nothing arrives for `ms`.
  bool Silent(int ms);
  // True once the client has closed the connection (within timeoutMs).
  bool WaitClosed(int timeoutMs = 5000);
  void CloseConnection();

 private:
  bool ReadExact(void* buf, size_t n, int timeoutMs);
  bool WriteAll(const char* data, size_t n);
  void* m_ctx = nullptr;  // server TLS context
  void* m_ssl = nullptr;  // the connection's TLS session
  int m_fd = -1;
  int m_conn = -1;
  uint16_t m_port = 0;
  int m_accepted = 0;
};

// The next free-port listener whose accept queue is full: connects to it
// stay pending (for the bounded connect).
class FullListener {
 public:
  ~FullListener() { Stop(); }
  bool Start();
  void Stop();
  uint16_t Port() const { return m_port; }

 private:
  int m_fd = -1;
  std::vector<int> m_fillers;
  uint16_t m_port = 0;
};

}  // namespace qbx::testpeers
