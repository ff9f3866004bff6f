/*
 * Keeps the topics a client wants and how far the broker has been told, so that requests can go
 * out in batches. Subscribe enters a topic as WaitSubscribe, TakeSubscribeBatch moves it to
 * Subscribing, and Subscribed completes it once granted. UnSubscribe marks a topic that was
 * already sent, and TakeUnsubscribeBatch later removes it. The list's mutex guards the map, a
 * topic's own mutex its state and callbacks.
 */
#include "MqttTopic.h"

#include <cstring>
#include <exception>

#include "MqttLog.h"

namespace pirrelink {

const char* TopicStateName(int state) {
  switch (state) {
    case kWaitSubscribe: return "WaitSubscribe";
    case kSubscribing: return "Subscribing";
    case kSubscribingWaitUnsubscribe: return "SubscribingWaitUnsubscribe";
    case kSubscribed: return "Subscribed";
    case kWaitUnsubscribe: return "WaitUnsubscribe";
    default: return "Unknown";
  }
}

MqttTopic::MqttTopic(std::string topicName, int topicQos, std::function<void(const std::string&)> message,
                     std::function<void(const std::string&)> subscribed)
    : name(std::move(topicName)), qos(topicQos), onMessage(std::move(message)), onSubscribed(std::move(subscribed)) {}

int MqttTopic::State() {
  std::lock_guard<std::mutex> lock(mutex);
  return state;
}

void MqttTopic::SetState(int newState) {
  std::lock_guard<std::mutex> lock(mutex);
  if (newState == state) return;
  Log(MQTT_LOG_WARNING, "Topic %s state %s -> %s", name.c_str(), TopicStateName(state), TopicStateName(newState));
  state = newState;
}

// The mutex stays held during the callback, so UnSubscribe cannot clear onMessage while it runs. A
// callback that throws is logged and still counts as delivered: the result is true.
bool MqttTopic::Deliver(const std::string& payload) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!onMessage) return false;
  try {
    onMessage(payload);
  } catch (const std::exception& e) {
    if (LogEnabled()) LogText(MQTT_LOG_WARNING, std::string("exception(") + e.what() + "), payload\"" + payload + "\"");
  } catch (...) {
    if (LogEnabled()) LogText(MQTT_LOG_WARNING, "exception(Unknown), payload\"" + payload + "\"");
  }
  return true;
}

// Batches are filled in this order, so names starting with 'w' are sent first: "wz" comes before
// "a", and "ab" before "abc". The comparison of n bytes is skipped when one name is empty.
bool LessTopicName::operator()(const std::string& a, const std::string& b) const {
  bool aw = !a.empty() && a[0] == 'w';
  bool bw = !b.empty() && b[0] == 'w';
  if (aw != bw) return aw;
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

void MqttTopicList::Subscribe(const MqttTopicPtr& topic) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_topics.find(topic->name);
  if (it != m_topics.end()) {
    // The new object replaces the old one but takes over its progress, which cancels a pending
    // unsubscribe. From WaitUnsubscribe it becomes Subscribed: the broker still has the
    // subscription, so no new SUBSCRIBE is needed.
    int s = it->second->State();
    int carried = s;
    if (s == kSubscribingWaitUnsubscribe) {
      carried = kSubscribing;
    } else if (s == kWaitUnsubscribe) {
      carried = kSubscribed;
    } else {
      Log(MQTT_LOG_WARNING, "MqttTopicList::Subscribe a subscribed topic '%s', state is %s", topic->name.c_str(),
          TopicStateName(s));
    }
    topic->SetState(carried);
    it->second = topic;
    return;
  }
  m_topics.emplace(topic->name, topic);
}

void MqttTopicList::UnSubscribe(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_topics.find(name);
  if (it == m_topics.end()) {
    Log(MQTT_LOG_WARNING, "MqttTopicList::UnSubscribe a unsubscribed topic '%s'", name.c_str());
    return;
  }
  MqttTopicPtr topic = it->second;
  int s = topic->State();
  // The broker was not yet asked for this topic, so the entry can simply go.
  if (s == kWaitSubscribe) {
    m_topics.erase(it);
    return;
  }
  // Both tests use the state read above, so one call makes one step. A topic still Subscribing has
  // to wait for its SUBACK before it can be unsubscribed.
  if (s == kSubscribing) topic->SetState(kSubscribingWaitUnsubscribe);
  if (s == kSubscribed) topic->SetState(kWaitUnsubscribe);
  // Taken only now because State and SetState lock the same non-recursive mutex; holding it
  // earlier would deadlock.
  std::lock_guard<std::mutex> topicLock(topic->mutex);
  topic->onMessage = nullptr;
  topic->onSubscribed = nullptr;
}

MqttTopicPtr MqttTopicList::Find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_topics.find(name);
  return it == m_topics.end() ? nullptr : it->second;
}

std::vector<MqttTopicPtr> MqttTopicList::TakeSubscribeBatch() {
  std::vector<MqttTopicPtr> batch;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& [name, topic] : m_topics) {
    if (topic->State() != kWaitSubscribe) continue;
    // The state changes under the list's lock, so the next call skips this topic. With 25 waiting
    // topics, successive calls return 10, 10 and 5, then an empty batch.
    topic->SetState(kSubscribing);
    batch.push_back(topic);
    if (batch.size() == kBatch) break;
  }
  return batch;
}

std::vector<MqttTopicPtr> MqttTopicList::TakeUnsubscribeBatch() {
  std::vector<MqttTopicPtr> batch;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_topics.begin(); it != m_topics.end() && batch.size() < kBatch;) {
    if (it->second->State() == kWaitUnsubscribe) {
      batch.push_back(it->second);
      // The entry leaves the list as it is handed out, and the batch keeps the object alive. A
      // later Subscribe of the same name starts afresh as WaitSubscribe.
      it = m_topics.erase(it);
    } else {
      ++it;
    }
  }
  return batch;
}

void MqttTopicList::Subscribed(const std::string& name, int granted) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_topics.find(name);
  if (it == m_topics.end()) {
    Log(MQTT_LOG_WARNING, "MqttTopicList::Subscribed a unsubscribe topic '%s'", name.c_str());
    return;
  }
  MqttTopicPtr topic = it->second;
  int s = topic->State();
  bool refused = granted < 0 || granted > 2;
  if (s == kSubscribing) {
    if (refused) {
      Log(MQTT_LOG_WARNING, "MqttTopicList::Subscribed topic '%s' refused by the broker (%d), state is %s",
          name.c_str(), granted, TopicStateName(s));
      return;
    }
    topic->SetState(kSubscribed);
    std::function<void(const std::string&)> onSubscribed;
    {
      // The callback is copied under the topic's mutex and called after that is released, with the
      // list's mutex still held.
      std::lock_guard<std::mutex> topicLock(topic->mutex);
      onSubscribed = topic->onSubscribed;
    }
    if (onSubscribed) onSubscribed(topic->name);
    return;
  }
  if (s == kSubscribingWaitUnsubscribe) {
    // Refused or not, the host no longer wants it: the UNSUBSCRIBE is harmless.
    topic->SetState(kWaitUnsubscribe);
    return;
  }
  Log(MQTT_LOG_WARNING, "MqttTopicList::Subscribed topic '%s', but state is %s", name.c_str(), TopicStateName(s));
}

void MqttTopicList::ResetForResubscribe() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_topics.begin(); it != m_topics.end();) {
    int s = it->second->State();
    // Topics sent or granted before go back to waiting, so the next batches send them again. Those
    // whose unsubscribe was pending are dropped below without an UNSUBSCRIBE, and waiting ones
    // stay as they are.
    if (s == kSubscribing || s == kSubscribed) {
      it->second->SetState(kWaitSubscribe);
      ++it;
    } else if (s == kSubscribingWaitUnsubscribe || s == kWaitUnsubscribe) {
      it = m_topics.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<MqttTopicPtr> MqttTopicList::UnsubscribeAll() {
  Log(MQTT_LOG_DETAIL, "MqttTopicList::UnsubscribeAll");
  std::vector<MqttTopicPtr> result;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_topics.begin(); it != m_topics.end();) {
    MqttTopicPtr topic = it->second;
    int s = topic->State();
    // The result holds the topics the broker may know. Wanted ones also stay in the list as
    // WaitSubscribe, ready for another connection; unwanted ones are removed. Topics that were
    // still waiting were not sent and are left out.
    if (s == kSubscribing || s == kSubscribed) {
      topic->SetState(kWaitSubscribe);
      result.push_back(topic);
      Log(MQTT_LOG_WARNING, "topic [%s] state is %s, should unscribe before Disconnect.", topic->name.c_str(),
          TopicStateName(topic->State()));
      ++it;
    } else if (s == kSubscribingWaitUnsubscribe || s == kWaitUnsubscribe) {
      result.push_back(topic);
      it = m_topics.erase(it);
    } else {
      ++it;
    }
  }
  return result;
}

size_t MqttTopicList::Size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_topics.size();
}

}  // namespace pirrelink
