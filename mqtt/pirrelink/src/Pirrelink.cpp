// The exported surface: every operation forwards to the client's
// PirrelinkInternal.
#include "Pirrelink.h"

#include <openssl/crypto.h>

#include "PirrelinkInternal.h"

using pirrelink::PirrelinkInternal;

namespace {
// OPENSSL_cleanse is used because a plain memset on memory about to be released may be optimised
// away. The string keeps its length, now filled with zero bytes, so callers assign, clear or
// destroy it afterwards.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}
// What a move leaves in its source: every text empty, the ports as they were.
void EmptyTexts(MqttConnConfig& c) {
  for (std::string* s : {&c.clientId, &c.user, &c.password, &c.host, &c.proxyType, &c.proxyHost, &c.proxyUser,
                         &c.proxyPassword})
    s->clear();
}
}  // namespace

// ---- MqttConnConfig ----

MqttConnConfig::MqttConnConfig() = default;
MqttConnConfig::MqttConnConfig(const MqttConnConfig& other) = default;
// The ports are plain numbers, so moving copies them and the source keeps its values.
MqttConnConfig::MqttConnConfig(MqttConnConfig&& other) noexcept
    : clientId(std::move(other.clientId)),
      user(std::move(other.user)),
      password(std::move(other.password)),
      host(std::move(other.host)),
      port(other.port),
      proxyType(std::move(other.proxyType)),
      proxyHost(std::move(other.proxyHost)),
      proxyPort(other.proxyPort),
      proxyUser(std::move(other.proxyUser)),
      proxyPassword(std::move(other.proxyPassword)) {
  // The standard leaves a moved-from string valid but with unspecified content; clearing makes the
  // source definitely empty.
  EmptyTexts(other);
}
MqttConnConfig& MqttConnConfig::operator=(const MqttConnConfig& other) = default;
MqttConnConfig& MqttConnConfig::operator=(MqttConnConfig&& other) noexcept {
  // Without this test a self-move would wipe the object's own passwords and then empty its texts.
  if (this == &other) return *this;
  // The old passwords are overwritten first, since the assignments below may release or replace
  // their storage while the bytes are still in it.
  Wipe(password);
  Wipe(proxyPassword);
  clientId = std::move(other.clientId);
  user = std::move(other.user);
  password = std::move(other.password);
  host = std::move(other.host);
  port = other.port;
  proxyType = std::move(other.proxyType);
  proxyHost = std::move(other.proxyHost);
  proxyPort = other.proxyPort;
  proxyUser = std::move(other.proxyUser);
  proxyPassword = std::move(other.proxyPassword);
  EmptyTexts(other);
  return *this;
}
// The body runs before the members are destroyed, so the passwords are overwritten while their
// storage still belongs to the strings.
MqttConnConfig::~MqttConnConfig() {
  Wipe(password);
  Wipe(proxyPassword);
}

void MqttConnConfig::SetProxy(const std::string& type, const std::string& host_, uint16_t port_,
                              const std::string& user_, const std::string& password_) {
  proxyType = type;
  proxyHost = host_;
  proxyPort = port_;
  proxyUser = user_;
  // Wiped before the assignment, because a longer password can move the string to new storage and
  // free the old bytes unchanged.
  Wipe(proxyPassword);
  proxyPassword = password_;
}

void MqttConnConfig::ClearProxy() {
  // An empty type is what stands for no proxy; the other fields are reset along with it.
  proxyType.clear();
  proxyHost.clear();
  proxyUser.clear();
  // clear only sets the length to zero and would leave the characters in the buffer, so they are
  // overwritten first.
  Wipe(proxyPassword);
  proxyPassword.clear();
  proxyPort = 0;
}

// ---- IMQTTMonitor ----

IMQTTMonitor::IMQTTMonitor() = default;
// The interface holds no data, so copying, moving and assigning have nothing to carry over. A
// derived class's own copy operations still call these.
IMQTTMonitor::IMQTTMonitor(const IMQTTMonitor&) {}
IMQTTMonitor::IMQTTMonitor(IMQTTMonitor&&) noexcept {}
IMQTTMonitor& IMQTTMonitor::operator=(const IMQTTMonitor&) { return *this; }
IMQTTMonitor& IMQTTMonitor::operator=(IMQTTMonitor&&) noexcept { return *this; }

// ---- Pirrelink ----

Pirrelink::Pirrelink(const char* clientId, bool cleanSession, int keepAlive, const char* user, const char* password,
                     bool pingStatusExt, bool /*reserved*/)
    : m_internal(new PirrelinkInternal(clientId, cleanSession, keepAlive, user, password, pingStatusExt)) {}

// The constructor creates m_internal and copying is deleted, so this is its single owner and
// deletes it once.
Pirrelink::~Pirrelink() { delete m_internal; }

void Pirrelink::SetMonitor(IMQTTMonitor* monitor) { m_internal->SetMonitor(monitor); }
void Pirrelink::SetUserAndPassword(const char* user, const char* password) {
  m_internal->SetUserAndPassword(user, password);
}
void Pirrelink::UnInit() { m_internal->UnInit(); }
// Both proxy kinds go through the same internal call and differ just in the type text, "http" here
// and "socks5" below, the values the settings use for proxyType.
bool Pirrelink::SetHttpProxy(const char* host, int port, const char* user, const char* password) {
  return m_internal->SetProxy("http", host, port, user, password);
}
bool Pirrelink::SetSockProxy(const char* host, int port, const char* user, const char* password) {
  return m_internal->SetProxy("socks5", host, port, user, password);
}
void Pirrelink::ClearProxyInfo() { m_internal->ClearProxy(); }
void Pirrelink::Connect(const char* host, int port) { m_internal->Connect(host, port); }
bool Pirrelink::IsConnected() { return m_internal->IsConnected(); }
bool Pirrelink::Reconnect() { return m_internal->Reconnect(); }
void Pirrelink::Disconnect() { m_internal->Disconnect(); }
bool Pirrelink::SubscribeMessage(const std::string& topic, int qos, MessageCallback onMessage,
                                 SubscribedCallback onSubscribed) {
  // The callbacks arrive by value and are moved on, so whatever they captured is not copied again
  // here.
  return m_internal->SubscribeMessage(topic, qos, std::move(onMessage), std::move(onSubscribed));
}
bool Pirrelink::UnsubscribeMessage(const std::string& topic) { return m_internal->UnsubscribeMessage(topic); }
void Pirrelink::SetPingStatus(char status) { m_internal->SetPingStatus(status); }
bool Pirrelink::IsTopicSubscribed(const std::string& topic) const { return m_internal->IsTopicSubscribed(topic); }
