// The registered topics of a client, each with its five-state life cycle.
// Lock order: the list lock first, then a topic's lock.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pirrelink {

enum MqttTopicState {
  kWaitSubscribe = 1,
  kSubscribing = 2,
  kSubscribingWaitUnsubscribe = 3,
  kSubscribed = 4,
  kWaitUnsubscribe = 5,
};
const char* TopicStateName(int state);

struct MqttTopic {
  MqttTopic(std::string topicName, int topicQos, std::function<void(const std::string&)> message,
            std::function<void(const std::string&)> subscribed);

  const std::string name;
  const int qos;

  int State();
  // Logs "Topic %s state %s -> %s" when the state changes.
  void SetState(int newState);
  // Calls onMessage under the topic's lock; false when it is empty.
  bool Deliver(const std::string& payload);

 private:
  friend class MqttTopicList;
  std::function<void(const std::string&)> onMessage;
  std::function<void(const std::string&)> onSubscribed;
  int state = kWaitSubscribe;
  std::mutex mutex;
};
using MqttTopicPtr = std::shared_ptr<MqttTopic>;

// 'w' names first, then byte order (the shorter name first on a common start).
struct LessTopicName {
  bool operator()(const std::string& a, const std::string& b) const;
};

class MqttTopicList {
 public:
  static constexpr size_t kBatch = 10;

  void Subscribe(const MqttTopicPtr& topic);
  void UnSubscribe(const std::string& name);
  MqttTopicPtr Find(const std::string& name) const;
  std::vector<MqttTopicPtr> TakeSubscribeBatch();
  std::vector<MqttTopicPtr> TakeUnsubscribeBatch();
  // A SUBACK for `name`: granted is its value in the packet, or -1 when the
  // packet had none for it. A refused topic (0x80, above 2, no value) stays
  // Subscribing and is sent again after the next accepted connection.
  void Subscribed(const std::string& name, int granted);
  void ResetForResubscribe();
  std::vector<MqttTopicPtr> UnsubscribeAll();
  size_t Size() const;

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, MqttTopicPtr, LessTopicName> m_topics;
};

}  // namespace pirrelink
