// Window classes, message queues and posted messages; across processes
// through a socket per window-owning process and registration files in
// run/windows/.
#include "plat/window.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/time.h"
#include "plat/utf.h"
#include "plat/wcase.h"
#include "unix_socket_addr.h"

namespace plat::win {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kErrNoThreadQueue = 1444;   // ERROR_INVALID_THREAD_ID
constexpr uint32_t kCounterSlots = 8192;       // queues per process with a published length
constexpr uint32_t kFrameMagic = 0x314D5751;   // "QWM1"
constexpr uint32_t kFramePost = 1;
constexpr uint32_t kFrameSend = 2;      // a send; the reply frame follows when it has run
constexpr uint32_t kFrameCopyData = 3;  // a WM_COPYDATA send: CopyHeader and the bytes follow
constexpr uint32_t kFrameReply = 4;     // wparam 1 answered (lparam the result), 0 window gone
constexpr Hwnd kFirstHandle = 0x100;

// One posted message on the wire.
struct Frame {
  uint32_t magic = kFrameMagic;
  uint32_t kind = kFramePost;
  int32_t hwnd = 0;
  uint32_t message = 0;
  uint64_t wparam = 0;
  int64_t lparam = 0;
};
static_assert(sizeof(Frame) == 32);

struct CopyHeader {
  uint64_t dwData = 0;
  uint32_t cbData = 0;
  uint32_t unused = 0;
};
static_assert(sizeof(CopyHeader) == 16);

struct Queue;

// One send waiting for, or run by, the window's thread.
struct SentItem {
  enum : int { kWaiting, kRunning, kDone, kAbandoned };
  Message m;
  bool copyData = false;
  std::vector<uint8_t> bytes;  // the WM_COPYDATA payload, the receiver's own copy
  CopyData record;
  std::atomic<int> state{kWaiting};
  intptr_t result = 0;
  std::shared_ptr<Queue> replyTo;  // the waiting thread's queue (same process)
  int doneFd = -1;                 // eventfd of the thread serving a remote sender
};

// A window timer, kept in its window's thread's queue.
struct Timer {
  Hwnd hwnd = 0;
  uintptr_t id = 0;
  uint32_t periodMs = 0;
  uint64_t dueTick = 0;  // plat's tick clock
};

struct Queue {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Message> messages;
  std::deque<std::shared_ptr<SentItem>> sent;  // run inside the owner's message calls
  int wakeFd = -1;  // eventfd signalled with each send, made when the thread waits on another process
  int readyFd = -1;  // eventfd signalled with each post, send, quit and timer change, made when asked for
  bool quit = false;
  int quitCode = 0;
  uint32_t slot = 0;  // index of its published length
  std::vector<Timer> timers;
};

struct Window {
  std::u16string className;
  uint32_t threadId = 0;
  WindowProc proc;
  std::shared_ptr<Queue> queue;
};

struct State {
  std::mutex lock;
  std::map<std::u16string, WindowProc> classes;  // by lower-cased name
  std::map<Hwnd, Window> windows;
  std::map<uint32_t, std::shared_ptr<Queue>> queues;  // by thread id
  uint32_t nextSlot = 0;
  uint32_t* counters = nullptr;  // the published queue lengths (run/windows/<pid>.q)
  bool listening = false;
  int listenFd = -1;
  fs::path listenDir;  // a new machine root (one per test) gets a new socket
};

// Never destroyed: the reader thread may still use it while the process ends.
State& S() {
  static State* s = new State;
  return *s;
}

uint32_t ThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

fs::path WindowsDir() { return RunDir() / "windows"; }
fs::path RecordPath(Hwnd h) { return WindowsDir() / (std::to_string(h) + ".w"); }
fs::path SocketPath(uint32_t pid) { return WindowsDir() / (std::to_string(pid) + ".sock"); }
fs::path CounterPath(uint32_t pid) { return WindowsDir() / (std::to_string(pid) + ".q"); }

// Field 22 of /proc/<pid>/stat (tells a process from a later one with its
// id) and field 3, its state; 0 when there is no such process.
uint64_t StartTime(uint32_t pid, char* state = nullptr) {
  if (state) *state = 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 3 && state && !field.empty()) *state = field[0];
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

// A process that ended but was not yet reaped (a zombie) runs no message
// loop: its windows count as gone.
bool Alive(uint32_t pid, uint64_t start) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0 && errno == ESRCH) return false;
  if (fd >= 0) ::close(fd);
  char state = 0;
  return StartTime(pid, &state) == start && state != 'Z' && state != 'X';
}

// True when no running process has the id (none at all, or a zombie): what
// the process left in run/windows/ is nobody's.
bool NoProcessWithId(uint32_t pid) {
  char state = 0;
  return StartTime(pid, &state) == 0 || state == 'Z' || state == 'X';
}

struct Record {
  Hwnd hwnd = 0;
  uint32_t pid = 0;
  uint64_t start = 0;
  uint32_t threadId = 0;
  uint32_t slot = 0;
  std::u16string className;
  std::u16string title;
};

bool ReadRecord(Hwnd h, Record& r) {
  const fs::path file = RecordPath(h);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;  // another user's
  std::ifstream in(file);
  std::string head, cls, title;
  if (!std::getline(in, head) || !std::getline(in, cls)) return false;
  std::getline(in, title);
  std::istringstream h1(head);
  if (!(h1 >> r.pid >> r.start >> r.threadId >> r.slot)) return false;
  r.hwnd = h;
  r.className = Utf8To16(cls);
  r.title = Utf8To16(title);
  return true;
}

// A live window's record. The record of a process that is gone is removed,
// and with it that process's socket and queue lengths once no running
// process has its id (a later process with the id keeps its own).
bool LiveRecord(Hwnd h, Record& r) {
  if (!ReadRecord(h, r)) return false;
  if (r.pid == static_cast<uint32_t>(::getpid())) {
    std::lock_guard<std::mutex> g(S().lock);
    return S().windows.count(h) != 0;
  }
  if (Alive(r.pid, r.start)) return true;
  std::error_code ec;
  fs::remove(RecordPath(h), ec);
  if (NoProcessWithId(r.pid)) {
    fs::remove(SocketPath(r.pid), ec);
    fs::remove(CounterPath(r.pid), ec);
  }
  return false;
}

Hwnd NextHandle() {
  const fs::path file = WindowsDir() / "next";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  ::flock(fd, LOCK_EX);
  int32_t value = 0;
  if (::pread(fd, &value, sizeof value, 0) != sizeof value || value < kFirstHandle) value = kFirstHandle;
  const int32_t next = value + 1;
  const bool ok = ::pwrite(fd, &next, sizeof next, 0) == sizeof next;
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return ok ? value : 0;
}

void Publish(Queue& q) {
  State& s = S();
  if (s.counters) __atomic_store_n(&s.counters[q.slot], static_cast<uint32_t>(q.messages.size()), __ATOMIC_RELEASE);
}

std::shared_ptr<Queue> QueueOf(uint32_t tid, bool make) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.queues.find(tid);
  if (it != s.queues.end()) return it->second;
  if (!make) return nullptr;
  auto q = std::make_shared<Queue>();
  q->slot = s.nextSlot < kCounterSlots ? s.nextSlot++ : kCounterSlots - 1;
  s.queues.emplace(tid, q);
  return q;
}

void Signal(int fd);

// Into a queue of this process; 1816 when it is full.
bool Enqueue(Queue& q, const Message& m) {
  std::lock_guard<std::mutex> g(q.lock);
  if (q.messages.size() >= kPostQueueLimit) {
    SetLastError(err::kNotEnoughQuota);
    return false;
  }
  q.messages.push_back(m);
  Publish(q);
  q.wake.notify_all();
  Signal(q.readyFd);
  return true;
}

bool PostLocal(Hwnd h, const Message& m) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().windows.find(h);
    if (it == S().windows.end()) {
      SetLastError(kErrInvalidWindowHandle);
      return false;
    }
    q = it->second.queue;
  }
  return Enqueue(*q, m);
}

bool RecvAll(int fd, void* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, static_cast<char*>(data) + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool SendAll(int fd, const void* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, static_cast<const char*>(data) + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void Signal(int fd) {
  if (fd < 0) return;
  const uint64_t one = 1;
  ssize_t n;
  do n = ::write(fd, &one, sizeof one);
  while (n < 0 && errno == EINTR);
}

void Drain(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

void Finish(SentItem& item, intptr_t result) {
  item.result = result;
  item.state.store(SentItem::kDone, std::memory_order_release);
  if (item.replyTo) {
    std::lock_guard<std::mutex> g(item.replyTo->lock);
    item.replyTo->wake.notify_all();
  }
  Signal(item.doneFd);
}

// On the window's thread: runs a send unless its sender gave up first.
void RunSent(SentItem& item) {
  int expected = SentItem::kWaiting;
  if (!item.state.compare_exchange_strong(expected, SentItem::kRunning)) return;
  WindowProc proc;
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().windows.find(item.m.hwnd);
    if (it != S().windows.end()) proc = it->second.proc;
  }
  const intptr_t lparam = item.copyData ? reinterpret_cast<intptr_t>(&item.record) : item.m.lparam;
  Finish(item, proc ? proc(item.m.hwnd, item.m.message, item.m.wparam, lparam) : 0);
}

// Runs the sends waiting for the calling thread; `g` holds q.lock before and after.
void RunSends(Queue& q, std::unique_lock<std::mutex>& g) {
  while (!q.sent.empty()) {
    std::shared_ptr<SentItem> item = q.sent.front();
    q.sent.pop_front();
    g.unlock();
    RunSent(*item);
    g.lock();
  }
}

void QueueSend(Queue& q, std::shared_ptr<SentItem> item) {
  std::lock_guard<std::mutex> g(q.lock);
  q.sent.push_back(std::move(item));
  q.wake.notify_all();
  Signal(q.wakeFd);
  Signal(q.readyFd);
}

std::shared_ptr<Queue> WindowQueue(Hwnd h) {
  std::lock_guard<std::mutex> g(S().lock);
  auto it = S().windows.find(h);
  return it == S().windows.end() ? nullptr : it->second.queue;
}

// A remote sender's send, on a thread of its own: queued to the window's
// thread, answered when it has run; dropped unrun when the sender hangs up
// first (it timed out or ended).
void ServeSend(int fd, std::shared_ptr<SentItem> item) {
  Frame reply;
  reply.kind = kFrameReply;
  std::shared_ptr<Queue> q = WindowQueue(item->m.hwnd);
  const int done = q ? ::eventfd(0, EFD_CLOEXEC) : -1;
  if (!q || done < 0) {
    SendAll(fd, &reply, sizeof reply);  // wparam 0: no such window
    ::close(fd);
    return;
  }
  item->doneFd = done;
  QueueSend(*q, item);
  pollfd p[2] = {{fd, POLLIN | POLLRDHUP, 0}, {done, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // A send the window's thread has taken ends with one signal of `done`, the
  // last thing it does with it: wait for that even when the sender hung up
  // or the result is in, so the descriptor is never closed (and its number
  // reused by another file) before that write.
  int expected = SentItem::kWaiting;
  if (!item->state.compare_exchange_strong(expected, SentItem::kAbandoned)) Drain(done);
  if (item->state.load(std::memory_order_acquire) == SentItem::kDone) {
    reply.wparam = 1;
    reply.lparam = static_cast<int64_t>(item->result);
    SendAll(fd, &reply, sizeof reply);
  }
  ::close(done);
  ::close(fd);
}

// True when the connection was handed to a send's thread.
bool ServeConnection(int fd) {
  if (!PeerIsSameUser(fd)) return false;
  timeval tv{1, 0};  // a sender writes its frame before it closes: never long
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    Frame f;
    if (!RecvAll(fd, &f, sizeof f) || f.magic != kFrameMagic) return false;
    if (f.kind == kFrameSend || f.kind == kFrameCopyData) {
      auto item = std::make_shared<SentItem>();
      item->m = Message{f.hwnd, f.message, static_cast<uintptr_t>(f.wparam), static_cast<intptr_t>(f.lparam)};
      if (f.kind == kFrameCopyData) {
        CopyHeader h;
        if (!RecvAll(fd, &h, sizeof h) || h.cbData > kMaxCopyDataBytes) return false;
        item->bytes.resize(h.cbData);
        if (h.cbData && !RecvAll(fd, item->bytes.data(), h.cbData)) return false;
        item->copyData = true;
        item->record.dwData = static_cast<uintptr_t>(h.dwData);
        item->record.cbData = h.cbData;
        item->record.lpData = h.cbData ? item->bytes.data() : nullptr;
        item->m.lparam = 0;
      }
      std::thread(ServeSend, fd, std::move(item)).detach();
      return true;
    }
    if (f.kind != kFramePost) return false;
    Message m{f.hwnd, f.message, static_cast<uintptr_t>(f.wparam), static_cast<intptr_t>(f.lparam)};
    PostLocal(f.hwnd, m);  // a window gone meanwhile: the post is dropped
  }
}

void ReaderLoop(int listenFd) {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (!ServeConnection(fd)) ::close(fd);
  }
}

// The socket and the published queue lengths of this process; made with its
// first window. Caller holds S().lock.
bool StartListening() {
  State& s = S();
  if (s.listening && s.listenDir == WindowsDir()) return true;
  std::error_code ec;
  fs::create_directories(WindowsDir(), ec);
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  const int cfd = ::open(CounterPath(pid).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (cfd < 0 || ::ftruncate(cfd, kCounterSlots * sizeof(uint32_t)) != 0) {
    if (cfd >= 0) ::close(cfd);
    SetLastErrorFromErrno(errno);
    return false;
  }
  void* map = ::mmap(nullptr, kCounterSlots * sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, cfd, 0);
  ::close(cfd);
  if (map == MAP_FAILED) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  s.counters = static_cast<uint32_t*>(map);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SockAddr sa;
  fs::remove(SocketPath(pid), ec);  // a socket file of an earlier process with this id
  if (fd < 0 || !sa.Set(SocketPath(pid)) || ::bind(fd, reinterpret_cast<sockaddr*>(&sa.addr), sa.len) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    SetLastErrorFromErrno(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::chmod(SocketPath(pid).c_str(), 0600);
  s.listenFd = fd;
  s.listening = true;
  s.listenDir = WindowsDir();
  std::thread(ReaderLoop, fd).detach();
  return true;
}

bool PostRemote(const Record& r, const Message& m) {
  // The target's queue length as its process publishes it.
  const int cfd = ::open(CounterPath(r.pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (cfd >= 0) {
    uint32_t waiting = 0;
    const bool read = ::pread(cfd, &waiting, sizeof waiting, static_cast<off_t>(r.slot) * sizeof waiting) ==
                      sizeof waiting;
    ::close(cfd);
    if (read && waiting >= kPostQueueLimit) {
      SetLastError(err::kNotEnoughQuota);
      return false;
    }
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  SockAddr sa;
  bool ok = sa.Set(SocketPath(r.pid)) && ::connect(fd, reinterpret_cast<sockaddr*>(&sa.addr), sa.len) == 0;
  if (!ok) {
    // A full backlog: the reader is behind, as with a full queue.
    SetLastError(errno == EAGAIN ? err::kNotEnoughQuota : kErrInvalidWindowHandle);
    ::close(fd);
    return false;
  }
  Frame f;
  f.hwnd = r.hwnd;
  f.message = m.message;
  f.wparam = static_cast<uint64_t>(m.wparam);
  f.lparam = static_cast<int64_t>(m.lparam);
  // A fresh connection's buffer is empty: the frame goes whole or not at all.
  ok = ::send(fd, &f, sizeof f, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof f);
  ::close(fd);
  if (!ok) SetLastError(kErrInvalidWindowHandle);
  return ok;
}

bool Matches(const Message& m, Hwnd hwnd, uint32_t minMsg, uint32_t maxMsg) {
  if (hwnd == kWindowMessagesOnly) {
    if (m.hwnd == 0) return false;
  } else if (hwnd != 0 && m.hwnd != hwnd) {
    return false;
  }
  if (minMsg == 0 && maxMsg == 0) return true;
  return m.message >= minMsg && m.message <= maxMsg;
}

// The first matching message (taken out when `remove`); a pending quit when
// nothing else matches.
bool TakeTimer(Queue& q, Message* out, Hwnd hwnd, uint32_t minMsg, uint32_t maxMsg, bool remove);

bool Take(Queue& q, Message* out, Hwnd hwnd, uint32_t minMsg, uint32_t maxMsg, bool remove) {
  for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
    if (!Matches(*it, hwnd, minMsg, maxMsg)) continue;
    if (out) *out = *it;
    if (remove) {
      q.messages.erase(it);
      Publish(q);
    }
    return true;
  }
  if (q.quit && hwnd != kWindowMessagesOnly) {
    if (out) *out = Message{0, kWmQuit, static_cast<uintptr_t>(q.quitCode), 0};
    if (remove) q.quit = false;
    return true;
  }
  return TakeTimer(q, out, hwnd, minMsg, maxMsg, remove);
}

// ---- Window timers ----
// A timer is due when the tick clock reaches its due tick; taking its
// WM_TIMER starts its next period from the time it was taken.

bool TakeTimer(Queue& q, Message* out, Hwnd hwnd, uint32_t minMsg, uint32_t maxMsg, bool remove) {
  if (q.timers.empty()) return false;
  const uint64_t now = TickCount64();
  Timer* best = nullptr;
  for (Timer& t : q.timers) {
    if (t.dueTick > now || !Matches(Message{t.hwnd, kWmTimer, t.id, 0}, hwnd, minMsg, maxMsg)) continue;
    if (!best || t.dueTick < best->dueTick) best = &t;
  }
  if (!best) return false;
  if (out) *out = Message{best->hwnd, kWmTimer, best->id, 0};
  if (remove) best->dueTick = now + best->periodMs;
  return true;
}

// Milliseconds until the first matching timer is due (0 when one is); -1
// without one.
int64_t NextTimerMs(Queue& q, Hwnd hwnd, uint32_t minMsg, uint32_t maxMsg) {
  const uint64_t now = TickCount64();
  int64_t best = -1;
  for (const Timer& t : q.timers) {
    if (!Matches(Message{t.hwnd, kWmTimer, t.id, 0}, hwnd, minMsg, maxMsg)) continue;
    const int64_t ms = t.dueTick > now ? static_cast<int64_t>(t.dueTick - now) : 0;
    if (best < 0 || ms < best) best = ms;
  }
  return best;
}

void DropTimers(Queue& q, Hwnd hwnd) {
  std::lock_guard<std::mutex> g(q.lock);
  std::erase_if(q.timers, [&](const Timer& t) { return t.hwnd == hwnd; });
}

using Clock = std::chrono::steady_clock;

// The send's own copy of a WM_COPYDATA record and its bytes.
void CopyPayload(SentItem& item, intptr_t lparam) {
  const auto* cd = reinterpret_cast<const CopyData*>(lparam);
  item.copyData = true;
  if (cd) {
    item.record.dwData = cd->dwData;
    if (cd->cbData && cd->lpData) {
      const auto* b = static_cast<const uint8_t*>(cd->lpData);
      item.bytes.assign(b, b + cd->cbData);
    }
  }
  item.record.cbData = static_cast<uint32_t>(item.bytes.size());
  item.record.lpData = item.bytes.empty() ? nullptr : item.bytes.data();
}

// To a window of another thread of this process. timeoutMs < 0 waits for ever.
bool SendLocal(const std::shared_ptr<Queue>& target, const Message& m, int64_t timeoutMs, intptr_t* result) {
  auto item = std::make_shared<SentItem>();
  item->m = m;
  if (m.message == kWmCopyData) CopyPayload(*item, m.lparam);
  std::shared_ptr<Queue> own = QueueOf(ThreadId(), true);
  item->replyTo = own;
  QueueSend(*target, item);
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(timeoutMs, 0));
  std::unique_lock<std::mutex> g(own->lock);
  for (;;) {
    RunSends(*own, g);
    if (item->state.load(std::memory_order_acquire) == SentItem::kDone) {
      if (result) *result = item->result;
      return true;
    }
    auto ready = [&] { return item->state.load(std::memory_order_acquire) == SentItem::kDone || !own->sent.empty(); };
    if (timeoutMs < 0) {
      own->wake.wait(g, ready);
    } else if (!own->wake.wait_until(g, deadline, ready)) {
      int expected = SentItem::kWaiting;
      item->state.compare_exchange_strong(expected, SentItem::kAbandoned);
      SetLastError(kErrTimeout);
      return false;
    }
  }
}

// The calling thread's eventfd that sends to its windows signal.
int OwnWakeFd(Queue& q) {
  std::lock_guard<std::mutex> g(q.lock);
  if (q.wakeFd < 0) q.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return q.wakeFd;
}

bool SendRemote(const Record& r, const Message& m, int64_t timeoutMs, intptr_t* result) {
  const auto start = Clock::now();
  auto left = [&]() -> int {
    if (timeoutMs < 0) return -1;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return static_cast<int>(std::max<int64_t>(timeoutMs - spent, 0));
  };
  std::vector<uint8_t> wire(sizeof(Frame));
  Frame f;
  f.kind = m.message == kWmCopyData ? kFrameCopyData : kFrameSend;
  f.hwnd = r.hwnd;
  f.message = m.message;
  f.wparam = static_cast<uint64_t>(m.wparam);
  if (m.message == kWmCopyData) {
    const auto* cd = reinterpret_cast<const CopyData*>(m.lparam);
    CopyHeader h;
    if (cd) {
      h.dwData = static_cast<uint64_t>(cd->dwData);
      h.cbData = cd->lpData ? cd->cbData : 0;
    }
    if (h.cbData > kMaxCopyDataBytes) {
      SetLastError(err::kInvalidParameter);
      return false;
    }
    const auto* hb = reinterpret_cast<const uint8_t*>(&h);
    wire.insert(wire.end(), hb, hb + sizeof h);
    if (h.cbData) {
      const auto* b = static_cast<const uint8_t*>(cd->lpData);
      wire.insert(wire.end(), b, b + h.cbData);
    }
  } else {
    f.lparam = static_cast<int64_t>(m.lparam);
  }
  std::memcpy(wire.data(), &f, sizeof f);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // The send time-out bounds the connect too: an owner that stopped with a
  // full backlog would hold a plain connect for ever.
  auto boundSends = [&] {
    if (timeoutMs < 0) return;
    const int ms = std::max(left(), 1);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  };
  boundSends();
  SockAddr sa;
  if (!sa.Set(SocketPath(r.pid)) || ::connect(fd, reinterpret_cast<sockaddr*>(&sa.addr), sa.len) != 0) {
    const bool timedOut = timeoutMs >= 0 && (errno == EAGAIN || errno == EINPROGRESS || errno == ETIMEDOUT);
    ::close(fd);
    SetLastError(timedOut ? kErrTimeout : kErrInvalidWindowHandle);
    return false;
  }
  boundSends();
  if (!SendAll(fd, wire.data(), wire.size())) {
    const bool timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
    ::close(fd);
    SetLastError(timedOut ? kErrTimeout : kErrInvalidWindowHandle);
    return false;
  }
  std::shared_ptr<Queue> own = QueueOf(ThreadId(), true);
  const int wake = OwnWakeFd(*own);
  Frame reply;
  size_t got = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(own->lock);
      RunSends(*own, g);
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(p, wake >= 0 ? 2 : 1, left());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      ::close(fd);  // the owner drops the send unless it runs it already
      SetLastError(kErrTimeout);
      return false;
    }
    if (n < 0) break;
    if (wake >= 0 && (p[1].revents & POLLIN)) Drain(wake);
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t k = ::recv(fd, reinterpret_cast<char*>(&reply) + got, sizeof reply - got, MSG_DONTWAIT);
      if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (k <= 0) break;  // the owner ended
      got += static_cast<size_t>(k);
      if (got == sizeof reply) break;
    }
  }
  ::close(fd);
  if (got != sizeof reply || reply.magic != kFrameMagic || reply.kind != kFrameReply || reply.wparam != 1) {
    if (result) *result = 0;
    SetLastError(kErrInvalidWindowHandle);
    return false;
  }
  if (result) *result = static_cast<intptr_t>(reply.lparam);
  return true;
}

bool Send(Hwnd hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam, int64_t timeoutMs, intptr_t* result) {
  if (result) *result = 0;
  const Message m{hwnd, msg, wparam, lparam};
  WindowProc proc;
  std::shared_ptr<Queue> queue;
  bool own = false;
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().windows.find(hwnd);
    if (it != S().windows.end()) {
      own = it->second.threadId == ThreadId();
      proc = it->second.proc;
      queue = it->second.queue;
    }
  }
  if (own) {
    const intptr_t r = proc ? proc(hwnd, msg, wparam, lparam) : 0;
    if (result) *result = r;
    return true;
  }
  if (queue) return SendLocal(queue, m, timeoutMs, result);
  Record r;
  if (hwnd <= 0 || !LiveRecord(hwnd, r)) {
    SetLastError(kErrInvalidWindowHandle);
    return false;
  }
  return SendRemote(r, m, timeoutMs, result);
}

}  // namespace

uint32_t CurrentThreadId() { return ThreadId(); }

bool RegisterWindowClass(std::u16string_view className, WindowProc proc) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.classes.emplace(ToLower(className), std::move(proc)).second) {
    SetLastError(kErrClassAlreadyExists);
    return false;
  }
  return true;
}

Hwnd CreateHiddenWindow(std::u16string_view className, std::u16string_view title) {
  State& s = S();
  const uint32_t tid = ThreadId();
  std::shared_ptr<Queue> queue = QueueOf(tid, true);
  std::lock_guard<std::mutex> g(s.lock);
  auto cls = s.classes.find(ToLower(className));
  if (cls == s.classes.end()) {
    SetLastError(kErrClassDoesNotExist);
    return 0;
  }
  if (!StartListening()) return 0;
  // The machine root may have changed since the process began listening
  // (tests): the handle and the record come from the current one, and a
  // handle this process still holds from an earlier root is not given twice.
  std::error_code dirError;
  fs::create_directories(WindowsDir(), dirError);
  Hwnd h = NextHandle();
  while (h != 0 && s.windows.count(h) != 0) h = NextHandle();
  if (h == 0) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  const fs::path tmp = WindowsDir() / (std::to_string(h) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << pid << ' ' << StartTime(pid) << ' ' << tid << ' ' << queue->slot << '\n'
        << Utf16To8(className) << '\n'
        << Utf16To8(title) << '\n';
    if (!out) {
      SetLastError(err::kAccessDenied);
      return 0;
    }
  }
  ::chmod(tmp.c_str(), 0600);
  std::error_code ec;
  fs::rename(tmp, RecordPath(h), ec);
  if (ec) {
    SetLastErrorFromErrno(ec.value());
    return 0;
  }
  s.windows.emplace(h, Window{std::u16string(className), tid, cls->second, queue});
  return h;
}

bool DestroyWindow(Hwnd hwnd) {
  State& s = S();
  WindowProc proc;
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end()) {
      SetLastError(kErrInvalidWindowHandle);
      return false;
    }
    if (it->second.threadId != ThreadId()) {
      SetLastError(err::kAccessDenied);
      return false;
    }
    proc = it->second.proc;
  }
  if (proc) proc(hwnd, kWmDestroy, 0, 0);
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.windows.find(hwnd);
    if (it != s.windows.end()) queue = it->second.queue;
    s.windows.erase(hwnd);
  }
  if (queue) DropTimers(*queue, hwnd);
  std::error_code ec;
  fs::remove(RecordPath(hwnd), ec);
  return true;
}

bool IsWindow(Hwnd hwnd) {
  Record r;
  return hwnd > 0 && LiveRecord(hwnd, r);
}

Hwnd FindWindow(std::u16string_view className, std::u16string_view title) {
  std::vector<Hwnd> handles;
  std::error_code ec;
  for (fs::directory_iterator it(WindowsDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".w") continue;
    const long v = std::strtol(p.stem().c_str(), nullptr, 10);
    if (v > 0) handles.push_back(static_cast<Hwnd>(v));
  }
  std::sort(handles.begin(), handles.end());
  // Every record is checked, so that those of processes that ended are
  // removed whatever their class.
  Hwnd found = 0;
  for (Hwnd h : handles) {
    Record r;
    if (!LiveRecord(h, r) || found) continue;
    if (!EqualsNoCase(r.className, className)) continue;
    if (!title.empty() && r.title != title) continue;
    found = h;
  }
  return found;
}

uint32_t GetWindowThreadProcessId(Hwnd hwnd, uint32_t* pid) {
  Record r;
  if (!LiveRecord(hwnd, r)) {
    SetLastError(kErrInvalidWindowHandle);
    return 0;
  }
  if (pid) *pid = r.pid;
  return r.threadId;
}

bool PostMessage(Hwnd hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  const Message m{hwnd, msg, wparam, lparam};
  if (hwnd == 0) return Enqueue(*QueueOf(ThreadId(), true), m);
  bool local = false;
  {
    std::lock_guard<std::mutex> g(S().lock);
    local = S().windows.count(hwnd) != 0;
  }
  if (local) return PostLocal(hwnd, m);
  Record r;
  if (hwnd < 0 || !LiveRecord(hwnd, r)) {
    SetLastError(kErrInvalidWindowHandle);
    return false;
  }
  return PostRemote(r, m);
}

bool PostThreadMessage(uint32_t threadId, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  std::shared_ptr<Queue> q = QueueOf(threadId, false);
  if (!q) {
    SetLastError(kErrNoThreadQueue);
    return false;
  }
  return Enqueue(*q, Message{0, msg, wparam, lparam});
}

void PostQuitMessage(int exitCode) {
  std::shared_ptr<Queue> q = QueueOf(ThreadId(), true);
  std::lock_guard<std::mutex> g(q->lock);
  q->quit = true;
  q->quitCode = exitCode;
  q->wake.notify_all();
  Signal(q->readyFd);
}

intptr_t SendMessage(Hwnd hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  intptr_t result = 0;
  Send(hwnd, msg, wparam, lparam, -1, &result);
  return result;
}

bool SendMessageTimeout(Hwnd hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam, uint32_t timeoutMs,
                        intptr_t* result) {
  return Send(hwnd, msg, wparam, lparam, timeoutMs, result);
}

int GetMessage(Message* msg, Hwnd hwnd, uint32_t minMsg, uint32_t maxMsg) {
  std::shared_ptr<Queue> q = QueueOf(ThreadId(), true);
  std::unique_lock<std::mutex> g(q->lock);
  Message m;
  for (;;) {
    RunSends(*q, g);
    if (Take(*q, &m, hwnd, minMsg, maxMsg, true)) break;
    // One wait, then everything is checked again: a post, a send or a
    // timer set meanwhile (which may be due sooner) all notify.
    const int64_t timerMs = NextTimerMs(*q, hwnd, minMsg, maxMsg);
    if (timerMs < 0)
      q->wake.wait(g);
    else
      q->wake.wait_for(g, std::chrono::milliseconds(timerMs));
  }
  if (msg) *msg = m;
  return m.message == kWmQuit && m.hwnd == 0 ? 0 : 1;
}

bool PeekMessage(Message* msg, Hwnd hwnd, uint32_t minMsg, uint32_t maxMsg, bool remove) {
  std::shared_ptr<Queue> q = QueueOf(ThreadId(), true);
  std::unique_lock<std::mutex> g(q->lock);
  RunSends(*q, g);
  return Take(*q, msg, hwnd, minMsg, maxMsg, remove);
}

bool WaitMessage(uint32_t timeoutMs) {
  std::shared_ptr<Queue> q = QueueOf(ThreadId(), true);
  std::unique_lock<std::mutex> g(q->lock);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    RunSends(*q, g);
    if (!q->messages.empty() || q->quit || TakeTimer(*q, nullptr, 0, 0, 0, false)) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    auto until = deadline;
    const int64_t timerMs = NextTimerMs(*q, 0, 0, 0);
    if (timerMs >= 0) until = std::min(until, now + std::chrono::milliseconds(timerMs));
    q->wake.wait_until(g, until);
  }
}

intptr_t DispatchMessage(const Message& msg) {
  WindowProc proc;
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().windows.find(msg.hwnd);
    if (it == S().windows.end()) return 0;
    proc = it->second.proc;
  }
  return proc ? proc(msg.hwnd, msg.message, msg.wparam, msg.lparam) : 0;
}

int QueueReadyDescriptor() {
  std::shared_ptr<Queue> q = QueueOf(ThreadId(), true);
  std::lock_guard<std::mutex> g(q->lock);
  if (q->readyFd < 0) {
    q->readyFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // What is queued already counts as arrived.
    if (!q->messages.empty() || !q->sent.empty() || q->quit) Signal(q->readyFd);
  }
  return q->readyFd;
}

int64_t MsUntilNextTimer() {
  std::shared_ptr<Queue> q = QueueOf(ThreadId(), true);
  std::lock_guard<std::mutex> g(q->lock);
  return NextTimerMs(*q, 0, 0, 0);
}

uint32_t QueuedMessageCount() {
  std::shared_ptr<Queue> q = QueueOf(ThreadId(), true);
  std::lock_guard<std::mutex> g(q->lock);
  return static_cast<uint32_t>(q->messages.size());
}

// ---- Window timers ----

bool SetTimer(Hwnd hwnd, uintptr_t id, uint32_t periodMs) {
  std::shared_ptr<Queue> q = WindowQueue(hwnd);
  if (!q) {
    SetLastError(kErrInvalidWindowHandle);
    return false;
  }
  std::lock_guard<std::mutex> g(q->lock);
  const uint64_t due = TickCount64() + periodMs;
  auto it = std::find_if(q->timers.begin(), q->timers.end(),
                         [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  if (it != q->timers.end())
    *it = Timer{hwnd, id, periodMs, due};
  else
    q->timers.push_back(Timer{hwnd, id, periodMs, due});
  q->wake.notify_all();
  Signal(q->readyFd);
  return true;
}

bool KillTimer(Hwnd hwnd, uintptr_t id) {
  std::shared_ptr<Queue> q = WindowQueue(hwnd);
  if (!q) {
    SetLastError(kErrInvalidWindowHandle);
    return false;
  }
  std::lock_guard<std::mutex> g(q->lock);
  const size_t removed =
      std::erase_if(q->timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  if (!removed) SetLastError(0);
  return removed != 0;
}

}  // namespace plat::win
