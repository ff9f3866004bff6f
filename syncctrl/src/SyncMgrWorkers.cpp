// The manager's background workers (the retry lists) and its queue of
// finished uploads.
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "DebugTrace.h"
#include "HVOSyncMgr.h"

template <class Item>
struct CQueuedWorker<Item>::State {
  explicit State(Callback cb) : callback(std::move(cb)) {}
  Callback callback;
  std::list<Item> queue;
  std::mutex lock;  // the queue and the thread
  std::thread thread;
  std::atomic<uint8_t> idle{1};
  std::atomic<uint8_t> stop{0};
  // The pause between passes (Stop ends it at once) and the end of the
  // thread's procedure (Stop waits for it a bounded time).
  std::mutex pauseLock;
  std::condition_variable wake;
  bool ended = true;
};

namespace {

constexpr uint32_t kWorkerPauseMs = 3000;
constexpr uint32_t kWorkerStopWaitMs = 3000;

// RetryListWorkerProc: one pass after another while items wait. A pass
// offers each item, in order, to the callback and then drops those it
// answered true for. The callbacks run outside the worker's lock, on a
// snapshot of the queue: they read the merge tree under its lock while the
// sync thread adds items holding that lock, so calling them under the
// worker's lock would order the two locks both ways. An item added during
// a pass is offered at the next one. The thread ends once the queue is
// empty (marking the worker idle under its lock, so that an addition
// either sees the running worker or starts a new one) or when it finds the
// worker marked idle (the stop).
template <class State>
void RetryListWorkerProc(const std::shared_ptr<State>& state) {
  using Entry = typename decltype(state->queue)::iterator;
  std::vector<std::pair<Entry, typename decltype(state->queue)::value_type>> snapshot;
  std::vector<Entry> done;
  for (;;) {
    if (state->idle.load()) break;
    snapshot.clear();
    {
      std::lock_guard<std::mutex> g(state->lock);
      if (state->queue.empty()) {
        state->idle.store(1);
        break;
      }
      // List iterators stay valid while additions go to the back; only
      // this thread removes items.
      for (auto it = state->queue.begin(); it != state->queue.end(); ++it) snapshot.emplace_back(it, *it);
    }
    done.clear();
    for (auto& [entry, item] : snapshot) {
      if (state->idle.load()) break;
      if (state->callback(item)) done.push_back(entry);
    }
    {
      std::lock_guard<std::mutex> g(state->lock);
      for (const Entry& e : done) state->queue.erase(e);
    }
    if (state->idle.load()) break;
    std::unique_lock<std::mutex> pause(state->pauseLock);
    state->wake.wait_for(pause, std::chrono::milliseconds(kWorkerPauseMs),
                         [&] { return state->stop.load() != 0 || state->idle.load() != 0; });
  }
  std::lock_guard<std::mutex> g(state->pauseLock);
  state->ended = true;
  state->wake.notify_all();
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
  std::thread thread;
  {
    std::lock_guard<std::mutex> g(m_state->lock);
    thread = std::move(m_state->thread);
  }
  if (thread.joinable()) thread.join();
}

template <class Item>
void CQueuedWorker<Item>::Add(Item item) {
  State& s = *m_state;
  if (s.stop.load()) return;
  DebugTrace(u"Start");
  std::lock_guard<std::mutex> g(s.lock);
  if (s.stop.load()) return;
  s.queue.push_back(std::move(item));
  if (!s.idle.load()) return;
  // The worker that ended before has marked itself idle under this lock
  // and takes it no more: it is joined before the next one starts.
  if (s.thread.joinable()) s.thread.join();
  {
    std::lock_guard<std::mutex> p(s.pauseLock);
    s.ended = false;
  }
  s.idle.store(0);
  std::shared_ptr<State> keep = m_state;
  try {
    s.thread = std::thread([keep] { RetryListWorkerProc(keep); });
  } catch (const std::system_error&) {
    s.idle.store(1);
    std::lock_guard<std::mutex> p(s.pauseLock);
    s.ended = true;
    return;
  }
  DebugTrace(u"==> Start Pending Thread.");
}

template <class Item>
void CQueuedWorker<Item>::Stop() {
  State& s = *m_state;
  s.stop.store(1);
  s.idle.store(1);
  // Ends the pause at once and waits, outside the worker's lock (a pass in
  // progress takes it), for the thread's procedure to end.
  std::unique_lock<std::mutex> pause(s.pauseLock);
  s.wake.notify_all();
  if (!s.wake.wait_for(pause, std::chrono::milliseconds(kWorkerStopWaitMs), [&] { return s.ended; })) return;
  pause.unlock();
  Join();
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
