/*
 * Takes MQTT notices on the caller's thread and handles them one by one on a worker thread.
 * OnMessage queues a notice and starts the worker if m_bStop is set; the worker translates each
 * notice into events, filters them and passes them to HandlerNotiEvent. m_lock guards the queue
 * and the last notice queued per topic, m_threadLock guards the thread object, and m_endLock pairs
 * with the signal that the worker has ended. Stop waits a limited time for that signal, while
 * StopAndJoin, which the destructor uses, waits until the thread is done.
 */
#include "MqttMessageHanlder.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "LogManager.h"

namespace {

void InfoLine(std::u16string_view text) { WriteLog(kMqttLogCategory, LogLevelInfo, text); }

}  // namespace

CMqttMessageHanlder::CMqttMessageHanlder() = default;

CMqttMessageHanlder::~CMqttMessageHanlder() { StopAndJoin(); }

void CMqttMessageHanlder::OnMessage(const std::shared_ptr<CMqttBaseMsg>& msg) {
  if (auto drive = std::dynamic_pointer_cast<CMqttMessage>(msg)) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // A notice is compared just with the last one still queued on its topic: A, A queues one,
      // but A, B, A queues three. A new topic gets an empty entry here, filled below.
      std::shared_ptr<CMqttMessage>& last = m_lastQueued[drive->GetTopic()];
      if (last && last->SameNotice(*drive)) return;  // handed over with the one queued
      last = drive;
      m_queue.push_back(drive);
    }
    m_queueCv.notify_one();
    // The flag is read again under m_threadLock, so that two callers who both saw it set do not
    // both start a worker.
    if (!m_bStop.load()) return;
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (!m_bStop.load()) return;
    // A thread told to stop ends after its current notice: it is joined
    // before the next one starts.
    if (m_thread.joinable()) m_thread.join();
    // Both flags are set before the thread exists: the worker would leave its loop at once on a
    // set m_bStop, and a Stop that comes right after must already see a running thread.
    m_bStop.store(false);
    m_threadRunning.store(true);
    try {
      m_thread = std::thread([this] { _HandlerMqttMessageThread(); });
    } catch (const std::system_error&) {
      // The message stays queued; the next one tries again.
      m_threadRunning.store(false);
      m_bStop.store(true);
    }
    return;
  }
  if (auto update = std::dynamic_pointer_cast<CMqttUpdateMsg>(msg)) OnUpdateMessage(update);
}

void CMqttMessageHanlder::OnConnectResult(int code) { OnSessionError(code); }

void CMqttMessageHanlder::_HandlerMqttMessageThread() {
  std::chrono::steady_clock::time_point slot{};
  while (!m_bStop.load()) {
    std::shared_ptr<CMqttMessage> msg;
    {
      std::unique_lock<std::mutex> lock(m_lock);
      if (m_queue.empty()) {
        // Idle: wait for the next message (or the stop) instead of polling.
        m_queueCv.wait(lock, [this] { return m_bStop.load() || !m_queue.empty(); });
        // Goes back to the loop condition, so that a stop is seen before another message is taken.
        continue;
      }
      msg = std::move(m_queue.front());
      m_queue.pop_front();
      auto last = m_lastQueued.find(msg->GetTopic());
      // From here on an equal notice is queued again, since this one may already be half handled.
      // If a newer notice holds the topic's entry, it stays.
      if (last != m_lastQueued.end() && last->second == msg) m_lastQueued.erase(last);
    }
    // The yield after each message keeps to one message a millisecond: each
    // message has its own 1 ms slot, and a sleep that overran its slot is
    // made up by the next few (at most 5 ms of slots are made up).
    const auto started = std::chrono::steady_clock::now();
    // After an idle spell that ends at 200 ms the slot becomes 196, so five quick messages pass
    // without a wait and the sixth sleeps until 201.
    slot = std::max(slot, started - std::chrono::milliseconds(5)) + std::chrono::milliseconds(1);
    std::list<NotiEvent> events;
    try {
      if (TranslateMsgToNotiEvent(msg, events)) {
        for (NotiEvent& event : events) {
          FilterNotiEvent(event);
          // An event of kind kNotiLct is handled even when the filter says drop.
          if (event.filterResult != kNotiFilterDrop || event.kind == kNotiLct) HandlerNotiEvent(event);
        }
      }
    } catch (const std::exception&) {
      // An exception that left the thread function would end the process. Caught here, it costs
      // the remaining events of this notice, and the worker goes on.
      WriteLog(kMqttLogCategory, LogLevelError, u"CMqttMessageHanlder::_HandlerMqttMessageThread:notice failed");
    }
    std::this_thread::sleep_until(slot);
  }
  InfoLine(u"CMqttMessageHanlder::_HandlerMqttMessageThreadgo to pHandler->m_bStop");
  {
    // The flag changes under m_endLock so that Stop cannot miss the signal between its check and
    // its wait.
    std::lock_guard<std::mutex> lock(m_endLock);
    m_threadRunning.store(false);
  }
  m_endCv.notify_all();
}

bool CMqttMessageHanlder::TranslateMsgToNotiEvent(const std::shared_ptr<CMqttMessage>& msg,
                                                  std::list<NotiEvent>& out) {
  if (!msg) return false;
  if (!IsNoticeForMe(msg->GetTargetIds())) {
    InfoLine(u"CMqttMessageHanlder::TranslateMsgToNotiEvent:Client don't need translate this mqtt noti");
    return false;
  }
  out.clear();
  const int32_t kind = LookupNotiKind(msg->GetAction());
  const std::shared_ptr<Detail>& detail = msg->GetDetail();
  if (msg->HasTarget() || msg->HasTargetPath()) {
    // Runs until targets and paths are both used up, so the longer list sets the number of events:
    // three targets and two paths give three. The pops empty the message itself, so it can be
    // translated this way just once.
    while (msg->HasTarget() || msg->HasTargetPath()) {
      NotiEvent e;
      e.kind = kind;
      e.topic = msg->GetTopic();
      e.target = msg->PopTarget();
      e.notiPath = msg->PopTargetPath();
      e.clientKey = msg->GetClientKey();
      e.ownerId = msg->GetOwnerId();
      if (detail) {
        e.detailAction = LookupDetailAction(detail->actionName);
        e.userName = detail->userName;
        e.resourceName = detail->resourceName;
        e.targetSrc = detail->targetSrc;
        e.targetDst = detail->targetDst;
        e.autoLogin = detail->autoLogin;
      }
      out.push_back(std::move(e));
    }
    return true;
  }
  // A notice without targets becomes a single event, which carries the data and kickout fields
  // that the events above leave unset.
  NotiEvent e;
  e.kind = kind;
  e.topic = msg->GetTopic();
  e.clientKey = msg->GetClientKey();
  e.ownerId = msg->GetOwnerId();
  e.data = msg->GetData();
  if (detail) {
    e.kickoutCode = detail->kickoutCode;
    e.autoLogin = detail->autoLogin;
    e.kickoutReason = detail->kickoutReason;
  }
  out.push_back(std::move(e));
  return true;
}

bool CMqttMessageHanlder::IsNoticeForMe(const std::vector<std::u16string>& targetIds) {
  // A notice that names no one is meant for everyone.
  if (targetIds.empty()) return true;
  const std::u16string userId = GetUserId();
  for (const auto& id : targetIds)
    if (id == userId) return true;
  return false;
}

void CMqttMessageHanlder::SetIdentity(const std::u16string& clientKey, const std::u16string& userId) {
  std::lock_guard<std::mutex> lock(m_identityLock);
  m_clientKey = clientKey;
  m_userId = userId;
}

std::u16string CMqttMessageHanlder::GetClientKey() const {
  std::lock_guard<std::mutex> lock(m_identityLock);
  // Returns a copy, so the caller's string stays valid when SetIdentity changes the member.
  return m_clientKey;
}

std::u16string CMqttMessageHanlder::GetUserId() const {
  std::lock_guard<std::mutex> lock(m_identityLock);
  return m_userId;
}

void CMqttMessageHanlder::Stop() {
  InfoLine(u"CMqttMessageHanlder::Stopm_bStop = true ");
  m_bStop.store(true);
  {
    // The empty lock closes a gap: a worker that has just found m_bStop clear holds m_lock until
    // it waits, so the notify below reaches it.
    std::lock_guard<std::mutex> lock(m_lock);
  }
  m_queueCv.notify_all();
  {
    std::unique_lock<std::mutex> lock(m_endLock);
    // Gives up after two seconds if a handler is still busy; the queue is then cleared all the
    // same.
    m_endCv.wait_for(lock, std::chrono::milliseconds(2000), [this] { return !m_threadRunning.load(); });
  }
  {
    std::lock_guard<std::mutex> lock(m_threadLock);
    // A thread still busy is joined later (at the next start or at the end).
    if (!m_threadRunning.load() && m_thread.joinable()) m_thread.join();
  }
  std::lock_guard<std::mutex> lock(m_lock);
  m_queue.clear();
  // Must be cleared along with the queue: a leftover entry would make OnMessage drop an equal
  // notice as already queued.
  m_lastQueued.clear();
}

void CMqttMessageHanlder::StopAndJoin() {
  m_bStop.store(true);
  {
    std::lock_guard<std::mutex> lock(m_lock);
  }
  m_queueCv.notify_all();
  {
    std::lock_guard<std::mutex> lock(m_threadLock);
    // No time limit here: the worker uses this object through its captured pointer and must end
    // before the members are destroyed.
    if (m_thread.joinable()) m_thread.join();
  }
  std::lock_guard<std::mutex> lock(m_lock);
  m_queue.clear();
  m_lastQueued.clear();
}

// The notice being handled is already off the queue and does not count.
size_t CMqttMessageHanlder::QueuedCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_queue.size();
}
