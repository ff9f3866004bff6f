// The client's event loop: one thread taking tasks from a priority queue
// (lowest value first, equal values in posting order).
#pragma once
#include <atomic>
#include <functional>

#include <Poco/Notification.h>
#include <Poco/PriorityNotificationQueue.h>
#include <Poco/RunnableAdapter.h>
#include <Poco/Thread.h>

namespace pirrelink {

enum MqttPriority { kPriorityStop = 0, kPriorityConnection = 1, kPriorityTopic = 2 };

class MqttEvent : public Poco::Notification {
 public:
  MqttEvent(std::function<void()> task, int priority) : m_task(std::move(task)), m_priority(priority) {}
  std::function<void()> m_task;
  int m_priority;
};

class MqttStopEvent : public Poco::Notification {};

class MQTTEventLoop {
 public:
  // `stopped` is the client's flag, set first thing by Stop.
  explicit MQTTEventLoop(std::atomic<bool>& stopped);
  ~MQTTEventLoop();
  MQTTEventLoop(const MQTTEventLoop&) = delete;
  MQTTEventLoop& operator=(const MQTTEventLoop&) = delete;

  void Start();
  // Queues a task; false (the task dropped) once the loop was stopped.
  bool Post(std::function<void()> task, int priority);
  // Ends the loop: a running task finishes, queued ones are dropped. Joins
  // the thread, so never call it on the loop's own thread.
  void Stop();
  bool OnLoopThread() const;

  void Run();

 private:
  std::atomic<bool>& m_stopped;
  Poco::PriorityNotificationQueue m_queue;
  Poco::RunnableAdapter<MQTTEventLoop> m_adapter;
  Poco::Thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_joined{false};
};

}  // namespace pirrelink
