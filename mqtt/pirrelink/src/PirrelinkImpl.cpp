/*
 * Wraps one protocol connection from creation to teardown. Create builds the object, makes the
 * lib_init call and sets the credentials; a proxy and the callback are set before Connect, which
 * starts the network thread. That thread enters the on_ methods, which forward to whatever
 * callback is set at that moment. The destructor stops the thread and makes the lib_cleanup that
 * pairs with Create's lib_init.
 */
#include "PirrelinkImpl.h"

#include <mutex>

#include <openssl/crypto.h>

namespace pirrelink {
namespace {

std::mutex g_libMutex;

void LockedLibCall(bool init) {
  // The hook runs with the lock held, so it must not create or delete a protocol object:
  // std::mutex is not recursive.
  std::lock_guard<std::mutex> lock(g_libMutex);
  if (auto hook = g_libHook.load()) hook(init);
  if (init) {
    gnatpp::lib_init();
  } else {
    gnatpp::lib_cleanup();
  }
}

void Wipe(std::string& s) {
  // clear() alone would leave the characters in the buffer, and a plain memset could be optimised
  // away.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

std::atomic<void (*)(bool)> g_libHook{nullptr};

PirrelinkImpl::PirrelinkImpl(const char* clientId, bool cleanSession, bool pingStatusExt, bool forceTls)
    : gnatwirepp(clientId, cleanSession, pingStatusExt, forceTls) {}

PirrelinkImpl::~PirrelinkImpl() {
  // The thread calls virtual methods of this object, so it has to end before the members go.
  loop_stop(true);
  LockedLibCall(false);
  Wipe(m_proxyPassword);
}

void PirrelinkImpl::Connect(const char* host, int port) {
  // Only the low 16 bits count: 67419 becomes 1883, while 65536 becomes 0 and is ignored like a
  // null host.
  uint16_t low = static_cast<uint16_t>(port & 0xFFFF);
  if (!host || low == 0) return;
  m_host = host;
  m_port = low;
  reconnect_delay_set(0, 12, false);
  connect_async(host, low, 60);
  loop_start();
}

int PirrelinkImpl::Disconnect() { return disconnect(); }

bool PirrelinkImpl::SetProxy(const char* type, const char* host, int port, const char* user,
                             const char* password) {
  if (!type || !host) return false;
  m_proxyHost = host;
  m_proxyPort = static_cast<uint16_t>(port & 0xFFFF);
  m_proxyUser = user ? user : "";
  m_proxyPassword = password ? password : "";
  m_proxyType = type;
  int rc;
  // The match is exact and case-sensitive; another type returns false, although the fields above
  // have already been replaced.
  if (m_proxyType == "http") {
    rc = http_proxy_set(host, m_proxyPort, user, password);
  } else if (m_proxyType == "socks5") {
    rc = socks5_set(host, m_proxyPort, user, password);
  } else {
    return false;
  }
  return rc == 0;
}

int PirrelinkImpl::SubscribeEx(int* mid, gnatwire_topic* topics) { return subscribe_ex(mid, topics); }
int PirrelinkImpl::UnsubscribeEx(int* mid, gnatwire_topic* topics) { return unsubscribe_ex(mid, topics); }
int PirrelinkImpl::LoopStop(bool force) { return loop_stop(force); }
void PirrelinkImpl::SetPingStatus(char status) { set_ping_status(status); }

void PirrelinkImpl::on_connect(int rc) {
  // The pointer is loaded once, so the test and the call agree even if SetCallback(nullptr) comes
  // between them. A call already past the load still reaches the old callback.
  if (auto* cb = m_callback.load()) cb->on_connect(rc);
}
void PirrelinkImpl::on_disconnect(int rc) {
  if (auto* cb = m_callback.load()) cb->on_disconnect(rc);
}
void PirrelinkImpl::on_publish(int mid) {
  if (auto* cb = m_callback.load()) cb->on_publish(mid);
}
void PirrelinkImpl::on_message(const gnatwire_message* message) {
  if (auto* cb = m_callback.load()) cb->on_message(message);
}
void PirrelinkImpl::on_subscribe(int mid, int count, const int* granted) {
  if (auto* cb = m_callback.load()) cb->on_subscribe(mid, count, granted);
}
void PirrelinkImpl::on_unsubscribe(int mid) {
  if (auto* cb = m_callback.load()) cb->on_unsubscribe(mid);
}
void PirrelinkImpl::on_log(int level, const char* text) {
  if (auto* cb = m_callback.load()) cb->on_log(level, text);
}

IPirrelinkImpl* PirrelinkImplFactory::Create(const char* clientId, bool cleanSession, int /*keepAlive*/,
                                             const char* user, const char* password, bool pingStatusExt,
                                             bool forceTls) {
  auto* impl = new PirrelinkImpl(clientId, cleanSession, pingStatusExt, forceTls);
  LockedLibCall(true);
  if (user && password) impl->username_pw_set(user, password);
  return impl;
}

}  // namespace pirrelink
