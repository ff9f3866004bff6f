/*
 * Runs the life of a client by turning host calls and network-thread callbacks into tasks of one
 * event loop, where connecting, disconnecting and subscribing are carried out. Every connection
 * attempt gets a new protocol object with its own serial, and connect and disconnect notices carry
 * that serial so that late ones from an earlier object are ignored. Topics are recorded first and
 * sent in batches once connected, each SUBACK setting off the next batch. Settings are shared
 * under m_configMutex and the object pointer under m_implMutex; the event loop must be stopped
 * before the client is torn down.
 */
#include "PirrelinkInternal.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include "MqttLog.h"
#include "plat/time.h"

namespace pirrelink {
namespace {

// Selects the codes that make HandleDisconnect throw the protocol object away: 1 to 19 except 4, 7
// and 14, plus 101 to 105. Code 7 has its own branch there, and the rest, such as 0, keep the
// object.
bool FatalCode(int rc) {
  switch (rc) {
    case 1: case 2: case 3: case 5: case 6: case 8: case 9: case 10: case 11: case 12: case 13:
    case 15: case 16: case 17: case 18: case 19:
      return true;
    default:
      return rc >= 101 && rc <= 105;
  }
}

constexpr int kConnectionLost = 7;

// The packet list of one SUBSCRIBE or UNSUBSCRIBE, in batch order; it owns
// a copy of every name.
class TopicList {
 public:
  explicit TopicList(const std::vector<MqttTopicPtr>& batch) {
    // The nodes keep c_str() pointers into m_names, so that vector must not reallocate while it is
    // filled: moving a short string moves its characters too. For the same reason a TopicList must
    // not be copied, as the copy's nodes would point into the original.
    m_names.reserve(batch.size());
    m_nodes.resize(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      m_names.push_back(batch[i]->name);
      m_nodes[i].topic = m_names[i].c_str();
      m_nodes[i].qos = batch[i]->qos;
      // Sizing m_nodes beforehand keeps these addresses stable. Three topics give 0 -> 1 -> 2 ->
      // null.
      m_nodes[i].next = i + 1 < batch.size() ? &m_nodes[i + 1] : nullptr;
    }
  }
  gnatwire_topic* Head() { return m_nodes.empty() ? nullptr : &m_nodes[0]; }

 private:
  std::vector<std::string> m_names;
  std::vector<gnatwire_topic> m_nodes;
};

}  // namespace

const char* PirrelinkInternal::StateName(int state) {
  switch (state) {
    case kDisconnected: return "Disconnected";
    case kConnecting: return "Connecting";
    case kConnected: return "Connected";
    default: return "Unknown";
  }
}

PirrelinkInternal::PirrelinkInternal(const char* clientId, bool cleanSession, int keepAlive, const char* user,
                                     const char* password, bool pingStatusExt,
                                     std::shared_ptr<IClientImplFactory> factory)
    : m_keepAlive(keepAlive),
      m_cleanSession(cleanSession),
      m_pingStatusExt(pingStatusExt),
      m_eventLoop(m_stopped),
      m_factory(factory ? std::move(factory) : std::make_shared<PirrelinkImplFactory>()) {
  m_config.clientId = clientId ? clientId : "";
  if (user) m_config.user = user;
  if (password) m_config.password = password;
  // Started last, in the body, because tasks use members declared after m_eventLoop, such as the
  // topic list and the factory.
  m_eventLoop.Start();
}

PirrelinkInternal::~PirrelinkInternal() {
  Log(MQTT_LOG_INFO, "Pirrelink - %s - destruct", m_config.clientId.c_str());
  // With the loop stopped first, no task can be using m_impl when it is taken away below. UnInit
  // may already have stopped it.
  if (!m_stopped.load()) m_eventLoop.Stop();
  // Deleting through a local ends the network thread while all members still exist; its callbacks
  // read m_implSerial, which the member destructors would destroy before m_impl. It also keeps the
  // join outside the lock.
  std::unique_ptr<IPirrelinkImpl> impl;
  {
    std::lock_guard<std::mutex> lock(m_implMutex);
    impl = std::move(m_impl);
    m_implSerial.store(0);
  }
  impl.reset();  // stops the network thread with force; no DISCONNECT is sent
}

void PirrelinkInternal::SetUserAndPassword(const char* user, const char* password) {
  // New credentials do not touch a running connection; _DoConnect copies the settings for the next
  // one.
  std::lock_guard<std::mutex> lock(m_configMutex);
  m_config.user = user ? user : "";
  m_config.password = password ? password : "";
}

bool PirrelinkInternal::SetProxy(const char* type, const char* host, int port, const char* user,
                                 const char* password) {
  // A refused call leaves the earlier proxy in place. True means only that the settings were
  // stored: the type is looked at in _DoConnect, which applies just "http" and "socks5".
  if (!host || (port & 0xFFFF) == 0) return false;
  std::lock_guard<std::mutex> lock(m_configMutex);
  m_config.SetProxy(type, host, static_cast<uint16_t>(port & 0xFFFF), user ? user : "", password ? password : "");
  return true;
}

void PirrelinkInternal::ClearProxy() {
  std::lock_guard<std::mutex> lock(m_configMutex);
  m_config.ClearProxy();
}

bool PirrelinkInternal::PostEvent(std::function<void()> task, int priority) {
  return m_eventLoop.Post(std::move(task), priority);
}

void PirrelinkInternal::UnInit() {
  if (m_stopped.load()) return;
  // Queued before the stop, since a stopped loop takes no more tasks.
  Disconnect();
  m_eventLoop.Stop();
}

void PirrelinkInternal::Connect(const char* host, int port) {
  Log(MQTT_LOG_DETAIL, "connect to mqtt server %s : %d", host ? host : "", port);
  if (m_stopped.load()) return;
  {
    // Stored before the task is queued, so the task sees this host. If a connection already
    // exists, _DoConnect declines and the new address waits for the next attempt.
    std::lock_guard<std::mutex> lock(m_configMutex);
    m_config.host = host ? host : "";
    m_config.port = static_cast<uint16_t>(port & 0xFFFF);
  }
  PostEvent([this] { _DoConnect(); }, kPriorityConnection);
}

bool PirrelinkInternal::Reconnect() {
  if (m_stopped.load()) return false;
  Log(MQTT_LOG_DETAIL, "reconnect to mqtt server");
  PostEvent([this] { _DoConnect(); }, kPriorityConnection);
  // True says that the attempt was queued, not that it succeeded.
  return true;
}

void PirrelinkInternal::Disconnect() {
  Log(MQTT_LOG_DETAIL, "Disconnect to mqtt server.");
  PostEvent([this] { _DoDisconnect(); }, kPriorityConnection);
}

bool PirrelinkInternal::SubscribeMessage(const std::string& topic, int qos, Pirrelink::MessageCallback onMessage,
                                         Pirrelink::SubscribedCallback onSubscribed) {
  auto entry = std::make_shared<MqttTopic>(topic, qos, std::move(onMessage), std::move(onSubscribed));
  Log(MQTT_LOG_DETAIL, "Subscribe topic %s", topic.c_str());
  // Recorded before the task is queued and whatever the connection state. Without a connection
  // _DoSubscribe does nothing, and the topic goes out after the next accepted connection.
  m_topics.Subscribe(entry);
  PostEvent([this] { _DoSubscribe(); }, kPriorityTopic);
  return true;
}

bool PirrelinkInternal::UnsubscribeMessage(const std::string& topic) {
  Log(MQTT_LOG_DETAIL, "unscribe topic %s", topic.c_str());
  if (m_stopped.load()) return false;
  m_topics.UnSubscribe(topic);
  PostEvent([this] { _DoUnsubscribe(); }, kPriorityTopic);
  return true;
}

void PirrelinkInternal::SetPingStatus(char status) {
  std::lock_guard<std::mutex> lock(m_implMutex);
  // Stored before the state is tested, while OnConnectMqtt sets the state before it reads the
  // value. So a status set during the handshake is sent by one side or the other and is not lost.
  m_pingStatus.store(status);
  if (m_state.load() == kConnected && m_impl) m_impl->SetPingStatus(status);
}

bool PirrelinkInternal::IsTopicSubscribed(const std::string& topic) const {
  MqttTopicPtr entry = m_topics.Find(topic);
  return entry && entry->State() == kSubscribed;
}

// ---- callbacks of the protocol object (network thread) ----

void PirrelinkInternal::on_connect(int rc) {
  Log(MQTT_LOG_DETAIL, "connect to mqtt server(%d)", rc);
  // The serial is taken now, on the network thread, and not when the task runs: by then another
  // object may be current. A notice from object 3 is thus ignored once object 4 has replaced it.
  PostConnectNotice(rc, m_implSerial.load());
}

void PirrelinkInternal::on_disconnect(int rc) {
  Log(MQTT_LOG_DETAIL, "on disconnect to mqtt server(%d)", rc);
  PostDisconnectNotice(rc, m_implSerial.load());
}

void PirrelinkInternal::on_publish(int) {}

void PirrelinkInternal::on_message(const gnatwire_message* message) {
  if (m_stopped.load() || !message) return;
  // The task runs later on another thread, so it gets its own copies. The payload is copied by
  // length and may contain zero bytes.
  std::string topic = message->topic ? message->topic : "";
  std::string payload;
  if (message->payload && message->payloadlen > 0)
    payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  PostEvent([this, topic = std::move(topic), payload = std::move(payload)] { OnMessageMqtt(topic, payload); },
            kPriorityTopic);
}

void PirrelinkInternal::on_subscribe(int mid, int count, const int* granted) {
  std::vector<int> values;
  // A missing or empty list becomes an empty vector, which OnSubscribeMqtt reads as -1 for each
  // topic.
  if (granted && count > 0) values.assign(granted, granted + count);
  PostSubackNotice(mid, std::move(values));
}

void PirrelinkInternal::on_unsubscribe(int) {}

void PirrelinkInternal::on_log(int level, const char* text) { OnLibraryLog(level, text); }

void PirrelinkInternal::PostConnectNotice(int rc, uint64_t object) {
  PostEvent([this, rc, object] { OnConnectMqtt(rc, object); }, kPriorityConnection);
}

void PirrelinkInternal::PostDisconnectNotice(int rc, uint64_t object) {
  PostEvent([this, rc, object] { OnDisConnect(rc, object); }, kPriorityConnection);
}

void PirrelinkInternal::PostSubackNotice(int mid, std::vector<int> granted) {
  PostEvent([this, mid, granted = std::move(granted)] { OnSubscribeMqtt(mid, granted); }, kPriorityTopic);
}

size_t PirrelinkInternal::PendingAcks() { return m_pendingAcks.size(); }

void PirrelinkInternal::OnLibraryLog(int level, const char* text) {
  // The level is tested as a bit mask, and the library's log lines serve as the clock for the
  // handshake. A CONNECT at 100 and a CONNACK at 104 are reported as 4 seconds; at 103 nothing is
  // logged.
  if (level & GNAT_LOG_CONNECT) m_connectTime.store(plat::UnixTimeNow());
  if (level & GNAT_LOG_CONNACK) {
    int64_t ack = plat::UnixTimeNow();
    m_connAckTime.store(ack);
    int64_t connect = m_connectTime.load();
    if (ack - connect >= 4)
      Log(MQTT_LOG_INFO, "MQTT Conn ts = %lld, MQTT ConnAck ts = %lld,Cost %lld seconds",
          static_cast<long long>(connect), static_cast<long long>(ack), static_cast<long long>(ack - connect));
  }
  if (text && LogEnabled()) LogText((level & GNAT_LOG_DEBUG) ? MQTT_LOG_DETAIL : MQTT_LOG_INFO, text);
}

// ---- tasks of the event loop ----

template <class F>
void PirrelinkInternal::CallMonitor(F call) {
  IMQTTMonitor* monitor = m_monitor.load();
  if (!monitor) return;
  // An exception from the host's monitor ends here, so the rest of the calling task still runs,
  // for example the resubscription after OnConnected.
  try {
    call(monitor);
  } catch (const std::exception& e) {
    if (LogEnabled()) LogText(MQTT_LOG_WARNING, std::string("exception(") + e.what() + ")");
  } catch (...) {
    Log(MQTT_LOG_WARNING, "exception(Unknown)");
  }
}

void PirrelinkInternal::SetStateLogged(int state) {
  Log(MQTT_LOG_DETAIL, "MQTT state %s", StateName(m_state.load()));
  m_state.store(state);
  Log(MQTT_LOG_DETAIL, "MQTT state %s", StateName(m_state.load()));
}

// Runs on the event loop thread, which is why the raw pointer stays valid between the two locked
// blocks. The stop waits for the network thread, so it is done without the lock that SetPingStatus
// needs.
void PirrelinkInternal::DropImpl(bool clearCallback) {
  IPirrelinkImpl* current;
  {
    std::lock_guard<std::mutex> lock(m_implMutex);
    current = m_impl.get();
  }
  if (!current) return;
  if (clearCallback) current->SetCallback(nullptr);
  // Stopped before it is forgotten: a notice posted meanwhile still names it
  // and is recognised as superseded.
  current->LoopStop(true);
  // Declared outside the block so that the object is deleted after the lock is released.
  std::unique_ptr<IPirrelinkImpl> old;
  {
    std::lock_guard<std::mutex> lock(m_implMutex);
    old = std::move(m_impl);
    m_implSerial.store(0);
  }
}

void PirrelinkInternal::_DoConnect() {
  int state = m_state.load();
  // Only a disconnected client may start an attempt, so of two queued connects the second is
  // dropped with a warning.
  if (state != kDisconnected) {
    Log(MQTT_LOG_WARNING, "Pirrelink::_DoConnect current status is %s", StateName(state));
    return;
  }
  m_state.store(kConnecting);
  // Working on a copy keeps the lock short and gives the attempt one consistent set of settings.
  MqttConnConfig config;
  {
    std::lock_guard<std::mutex> lock(m_configMutex);
    config = m_config;
  }
  std::unique_ptr<IPirrelinkImpl> impl(m_factory->Create(config.clientId.c_str(), m_cleanSession, m_keepAlive,
                                                         config.user.c_str(), config.password.c_str(),
                                                         m_pingStatusExt, true));
  if (config.proxyType == "http" || config.proxyType == "socks5")
    impl->SetProxy(config.proxyType.c_str(), config.proxyHost.c_str(), config.proxyPort, config.proxyUser.c_str(),
                   config.proxyPassword.c_str());
  // The callback and the serial are both in place before Connect starts the network thread;
  // otherwise an early event would be lost or carry the wrong serial.
  impl->SetCallback(this);
  IPirrelinkImpl* raw = impl.get();
  {
    std::lock_guard<std::mutex> lock(m_implMutex);
    m_impl = std::move(impl);
    // Incremented before use, so the first object is 1 and 0 stays free to mean none.
    m_implSerial.store(++m_lastSerial);
  }
  // An empty host, like port 0, starts nothing.
  raw->Connect(config.host.empty() ? nullptr : config.host.c_str(), config.port);
  Log(MQTT_LOG_INFO, "Pirrelink - server is reachable, mqtt_loop started and wait for connect notification");
}

void PirrelinkInternal::OnConnectMqtt(int rc, uint64_t object) {
  // The test for 0 is needed on its own: a notice posted while no object exists carries 0, which
  // would equal m_implSerial when there is still none.
  if (object == 0 || object != m_implSerial.load()) {
    Log(MQTT_LOG_DETAIL, "Pirrelink::OnConnectMqtt Ignore because it's last connection");
    return;
  }
  Log(MQTT_LOG_INFO, "Pirrelink - on connected(rc = %d)", rc);
  // A refusal is only logged here; the state changes for failures are made in HandleDisconnect.
  if (rc != 0) {
    Log(MQTT_LOG_DETAIL, ">> Pirrelink - Impossible to connect with server(%d)", rc);
    return;
  }
  // An accepted connection earns the next fatal disconnect a fresh silent retry.
  m_retried = false;
  SetStateLogged(kConnected);
  if (!m_stopped.load()) CallMonitor([](IMQTTMonitor* m) { m->OnConnected(); });
  {
    std::lock_guard<std::mutex> lock(m_implMutex);
    if (m_impl) m_impl->SetPingStatus(m_pingStatus.load());
  }
  m_topics.ResetForResubscribe();
  // Acknowledgements still awaited belong to the connection that ended; the
  // new object numbers its packets from 1 again.
  m_pendingAcks.clear();
  PostEvent([this] { _DoSubscribe(); }, kPriorityTopic);
}

void PirrelinkInternal::OnDisConnect(int rc, uint64_t object) {
  if (object == 0 || object != m_implSerial.load()) {
    Log(MQTT_LOG_DETAIL, "Pirrelink::OnDisConnect Ignore because it's last connection");
    return;
  }
  HandleDisconnect(rc);
}

// Decides by code. The first fatal code drops the object and reconnects without telling the
// monitor; a second one with no accepted connection between them is reported and not retried. For
// example, 5 then 5 gives one new attempt, then OnDisconnected(5). Codes that are neither fatal
// nor 7 keep the object and its serial, so a later connect notice from it is still accepted.
void PirrelinkInternal::HandleDisconnect(int rc) {
  int error = errno;
  if (m_stopped.load()) return;
  if (FatalCode(rc)) {
    if (!m_monitor.load()) return;
    DropImpl(true);
    // Needed before Reconnect's task runs, because _DoConnect acts only in this state.
    SetStateLogged(kDisconnected);
    if (m_retried) {
      CallMonitor([rc](IMQTTMonitor* m) { m->OnDisconnected(rc); });
      m_retried = false;
    } else {
      m_retried = true;
      Reconnect();
    }
  } else if (rc == kConnectionLost) {
    CallMonitor([rc](IMQTTMonitor* m) { m->OnDisconnected(rc); });
  } else {
    SetStateLogged(kConnecting);
  }
  if (LogEnabled()) {
    char buffer[256];
    // This is the GNU form of strerror_r: the text is at the returned pointer, which need not be
    // the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    std::string line = "Pirrelink - disconnected(rc = " + std::to_string(rc) + "-" + std::string(text).substr(0, 255) + ")";
    LogText(MQTT_LOG_WARNING, line);
  }
}

void PirrelinkInternal::_DoDisconnect() {
  int state = m_state.load();
  IPirrelinkImpl* impl;
  {
    std::lock_guard<std::mutex> lock(m_implMutex);
    impl = m_impl.get();
  }
  if (state == kConnected) {
    std::vector<MqttTopicPtr> all = m_topics.UnsubscribeAll();
    // Splits the list into packets of at most kBatch topics, the last one shorter; if kBatch were
    // 10, 25 topics would go as 10, 10 and 5. They are handed over before the DISCONNECT, after
    // which nothing more may be sent.
    for (size_t i = 0; i < all.size(); i += MqttTopicList::kBatch) {
      size_t end = std::min(all.size(), i + MqttTopicList::kBatch);
      _SendUnsubscribe(std::vector<MqttTopicPtr>(all.begin() + static_cast<long>(i), all.begin() + static_cast<long>(end)));
    }
    if (impl) impl->Disconnect();
  } else if (state == kConnecting) {
    if (impl) impl->Disconnect();
  }
  // The library's stop writes a DISCONNECT still queued before it ends.
  DropImpl(false);
  m_pendingAcks.clear();
  m_state.store(kDisconnected);
}

// Keeps the order of the batch. QoS matters only when subscribing, so a topic with QoS 3 is
// refused there but can still be unsubscribed.
std::vector<MqttTopicPtr> PirrelinkInternal::Sendable(const std::vector<MqttTopicPtr>& batch, bool subscribe) {
  std::vector<MqttTopicPtr> out;
  out.reserve(batch.size());
  for (const MqttTopicPtr& topic : batch) {
    const bool qosOk = !subscribe || (topic->qos >= 0 && topic->qos <= 2);
    if (qosOk && gnatpp::sub_topic_check(topic->name.c_str()) == 0) {
      out.push_back(topic);
      continue;
    }
    Log(MQTT_LOG_WARNING, "Pirrelink - topic '%s' (QoS %d) refused: not a valid subscription", topic->name.c_str(),
        topic->qos);
  }
  return out;
}

void PirrelinkInternal::_DoSubscribe() {
  if (m_state.load() != kConnected) return;
  std::vector<MqttTopicPtr> batch = m_topics.TakeSubscribeBatch();
  // An empty batch is what ends the chain of tasks that keep calling this method.
  if (batch.empty()) return;
  // The protocol library refuses a whole packet for one bad filter or QoS:
  // such a topic is left out (it stays Subscribing, and is tried and logged
  // again after the next accepted connection), the others go.
  std::vector<MqttTopicPtr> valid = Sendable(batch, true);
  // Stays an error if every topic was refused, so that the code below moves on to the next batch.
  int rc = GNAT_ERR_INVAL;
  int mid = 0;
  if (!valid.empty()) {
    TopicList list(valid);
    IPirrelinkImpl* impl = m_impl.get();  // replaced on this thread only
    rc = impl ? impl->SubscribeEx(&mid, list.Head()) : GNAT_ERR_NO_CONN;
    if (rc != GNAT_ERR_SUCCESS) Log(MQTT_LOG_WARNING, "Pirrelink - SUBSCRIBE not sent (%d)", rc);
  }
  if (rc == GNAT_ERR_SUCCESS) {
    // All names share the packet's id, and a multimap keeps equal keys in insertion order, which
    // lets OnSubscribeMqtt match result codes by position. A quick SUBACK cannot overtake this:
    // its notice is a task that runs after this one.
    for (auto& topic : valid) m_pendingAcks.emplace(mid, topic->name);
    return;  // its SUBACK sends the next batch
  }
  // No SUBACK comes for this batch: the next one goes at once. The topics
  // left Subscribing are sent again after the next accepted connection.
  PostEvent([this] { _DoSubscribe(); }, kPriorityTopic);
}

void PirrelinkInternal::_DoUnsubscribe() {
  if (m_state.load() != kConnected) return;
  std::vector<MqttTopicPtr> batch = m_topics.TakeUnsubscribeBatch();
  if (!batch.empty()) _SendUnsubscribe(batch);
}

void PirrelinkInternal::_SendUnsubscribe(const std::vector<MqttTopicPtr>& batch) {
  std::vector<MqttTopicPtr> valid = Sendable(batch, false);
  if (valid.empty()) return;
  TopicList list(valid);
  // The id is not kept, because on_unsubscribe does nothing with the acknowledgement.
  int mid = 0;
  if (IPirrelinkImpl* impl = m_impl.get()) impl->UnsubscribeEx(&mid, list.Head());
}

void PirrelinkInternal::OnSubscribeMqtt(int mid, const std::vector<int>& granted) {
  // An unknown id gives an empty range; no topic changes, but the next batches are still queued.
  auto range = m_pendingAcks.equal_range(mid);
  size_t index = 0;
  for (auto it = range.first; it != range.second; ++index) {
    // Pairs names and codes by position. If a, b and c were sent and granted holds {1, 128}, a
    // gets 1, b gets 128 and c gets -1.
    int value = index < granted.size() ? granted[index] : -1;
    m_topics.Subscribed(it->second, value);
    // erase returns the following entry, so the loop header advances only the index.
    it = m_pendingAcks.erase(it);
  }
  PostEvent([this] { _DoSubscribe(); }, kPriorityTopic);
  PostEvent([this] { _DoUnsubscribe(); }, kPriorityTopic);
}

void PirrelinkInternal::OnMessageMqtt(const std::string& topic, const std::string& payload) {
  CallMonitor([&](IMQTTMonitor* m) { m->OnMessage(topic, payload); });
  // The monitor hears of every message first, then the topic's own callback if the name is in the
  // list. The shared pointer keeps the entry alive even if the host unsubscribes during delivery.
  if (MqttTopicPtr entry = m_topics.Find(topic)) entry->Deliver(payload);
}

}  // namespace pirrelink
