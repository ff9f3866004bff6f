/*
 * Runs posted tasks one at a time on a single Poco thread. Post queues a task by priority and Run,
 * entered through Start, takes it out and calls it. Stop sets m_stop, then queues an event of the
 * lowest value, so that a Run blocked on an empty queue wakes and returns.
 */
#include "MQTTEventLoop.h"

#include <exception>
#include <string>

#include <Poco/AutoPtr.h>

#include "MqttLog.h"

namespace pirrelink {

MQTTEventLoop::MQTTEventLoop(std::atomic<bool>& stopped)
    : m_stopped(stopped), m_adapter(*this, &MQTTEventLoop::Run), m_thread("MQTTEventLoop") {}

MQTTEventLoop::~MQTTEventLoop() {
  if (m_thread.isRunning() && !OnLoopThread()) Stop();
}

void MQTTEventLoop::Start() { m_thread.start(m_adapter); }

bool MQTTEventLoop::Post(std::function<void()> task, int priority) {
  if (m_stop.load()) return false;
  m_queue.enqueueNotification(new MqttEvent(std::move(task), priority), priority);
  return true;
}

void MQTTEventLoop::Stop() {
  m_stopped.store(true);
  Log(MQTT_LOG_DETAIL, "MQTTEventLoop::Stop enter");
  m_stop.store(true);
  m_queue.enqueueNotification(new MqttStopEvent, kPriorityStop);
  // The exchange lets just one caller join. The loop's own thread is left out, as it would wait
  // for itself.
  if (!OnLoopThread() && !m_joined.exchange(true)) m_thread.join();
  Log(MQTT_LOG_DETAIL, "MQTTEventLoop::Stopp Leave");
}

bool MQTTEventLoop::OnLoopThread() const { return Poco::Thread::current() == &m_thread; }

void MQTTEventLoop::Run() {
  for (;;) {
    Poco::AutoPtr<Poco::Notification> notification(m_queue.waitDequeueNotification());
    if (!notification || m_stop.load()) return;
    auto* event = dynamic_cast<MqttEvent*>(notification.get());
    if (!event || !event->m_task) continue;
    // An exception leaving Run would end the loop, so a failing task is logged and the next one
    // runs.
    try {
      event->m_task();
    } catch (const std::exception& e) {
      if (LogEnabled()) LogText(MQTT_LOG_WARNING, std::string("exception(") + e.what() + ")");
    } catch (...) {
      Log(MQTT_LOG_WARNING, "exception(Unknown)");
    }
  }
}

}  // namespace pirrelink
