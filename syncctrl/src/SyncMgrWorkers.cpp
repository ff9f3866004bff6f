// The manager's background workers and its queue of finished uploads.
#include <chrono>

#include "DebugTrace.h"
#include "HVOSyncMgr.h"
#include "plat/thread.h"

template <class Item>
struct CQueuedWorker<Item>::State {
  explicit State(Callback cb) : callback(std::move(cb)) {}
  Callback callback;
  std::list<Item> queue;
  std::mutex lock;  // the queue and the thread handle
  plat::KHandle thread;
  std::atomic<uint8_t> idle{1};
  std::atomic<uint8_t> stop{0};
  // The pause between passes; Stop ends it at once.
  std::mutex pauseLock;
  std::condition_variable wake;
};

namespace {

constexpr uint32_t kWorkerPauseMs = 3000;
constexpr uint32_t kWorkerStopWaitMs = 3000;

// One pass after another while items wait: the callback runs on each item in
// order under the worker's lock and the items it answers true for leave the
// queue; between passes the thread pauses. It ends once the queue is empty
// (marking the worker idle) or when it finds the worker marked idle.
template <class State>
uint32_t WorkerProc(const std::shared_ptr<State>& state) {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(state->lock);
      if (state->idle.load()) return 0;
      if (state->queue.empty()) {
        state->idle.store(1);
        return 0;
      }
      for (auto it = state->queue.begin(); it != state->queue.end();) {
        if (state->stop.load()) break;
        if (state->callback(*it))
          it = state->queue.erase(it);
        else
          ++it;
      }
    }
    std::unique_lock<std::mutex> pause(state->pauseLock);
    state->wake.wait_for(pause, std::chrono::milliseconds(kWorkerPauseMs),
                         [&] { return state->stop.load() != 0 || state->idle.load() != 0; });
  }
}

}  // namespace

template <class Item>
CQueuedWorker<Item>::CQueuedWorker(Callback callback) : m_state(std::make_shared<State>(std::move(callback))) {}

template <class Item>
CQueuedWorker<Item>::~CQueuedWorker() {
  Stop();
  Join();
}

template <class Item>
void CQueuedWorker<Item>::Join() {
  // A thread that outlived the stop's wait is inside a callback of its
  // owner: wait for that pass to end before the owner goes.
  plat::KHandle thread;
  {
    std::lock_guard<std::mutex> g(m_state->lock);
    thread = m_state->thread;
    m_state->thread = {};
  }
  if (thread) {
    plat::WaitForObject(thread, plat::kInfinite);
    plat::CloseKHandle(thread);
  }
}

template <class Item>
void CQueuedWorker<Item>::Add(Item item) {
  State& s = *m_state;
  if (s.stop.load()) return;
  DebugTrace(u"Start");
  std::lock_guard<std::mutex> g(s.lock);
  if (s.stop.load()) return;
  s.queue.push_back(std::move(item));
  if (s.idle.load()) {
    std::shared_ptr<State> keep = m_state;
    plat::KHandle thread = plat::StartThread([keep] { return WorkerProc(keep); }, nullptr, "queued-worker");
    if (thread) {
      DebugTrace(u"==> Start Pending Thread.");
      if (s.thread) plat::CloseKHandle(s.thread);
      s.thread = thread;
      s.idle.store(0);
    }
  }
}

template <class Item>
void CQueuedWorker<Item>::Stop() {
  State& s = *m_state;
  s.stop.store(1);
  s.idle.store(1);
  {
    std::lock_guard<std::mutex> g(s.pauseLock);
  }
  s.wake.notify_all();
  plat::KHandle thread;
  {
    std::lock_guard<std::mutex> g(s.lock);
    thread = s.thread;
  }
  if (!thread) return;
  // Outside the worker's lock: the pass in progress takes it.
  if (plat::WaitForObject(thread, kWorkerStopWaitMs) == plat::kWaitTimeout) return;
  std::lock_guard<std::mutex> g(s.lock);
  if (s.thread == thread) {
    plat::CloseKHandle(s.thread);
    s.thread = {};
  }
}

template <class Item>
size_t CQueuedWorker<Item>::QueuedCount() {
  std::lock_guard<std::mutex> g(m_state->lock);
  return m_state->queue.size();
}

template <class Item>
bool CQueuedWorker<Item>::IsIdle() const {
  return m_state->idle.load() != 0;
}

template <class Item>
bool CQueuedWorker<Item>::IsStopped() const {
  return m_state->stop.load() != 0;
}

template class CQueuedWorker<std::u16string>;
template class CQueuedWorker<std::pair<std::u16string, int32_t>>;

void CResponseQueue::Push(std::shared_ptr<RESPONSEINFO> response) {
  std::lock_guard<std::mutex> g(m_lock);
  m_queue.push_back(std::move(response));
  ++m_count;
}

bool CResponseQueue::Pop(std::shared_ptr<RESPONSEINFO>& out) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_queue.empty()) return false;
  out = std::move(m_queue.front());
  m_queue.pop_front();
  --m_count;
  return true;
}

size_t CResponseQueue::Count() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_count;
}
