// Connections of providers, fetches of missing data and transfers, the
// callback threads, and CfSim, the in-process backend that catches reads.
//
// A fetch covers a range of one file. Readers of that range wait on it; the
// provider answers with transfers of its transfer key. Every transfer wakes
// the readers, who look at the file's holes again: the file itself is the
// truth about what is on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <random>
#include <thread>

#include "cloudfiles_internal.h"
#include "fault_internal.h"
#include "seams.h"
#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/path.h"
#include "plat/settings.h"
#include "plat/sysinfo.h"
#include "plat/utf.h"

namespace plat::cfdetail {

namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
  ConnectionKey key = 0;
  fs::path root_host;
  std::map<uint32_t, CallbackFn> callbacks;
  void* context = nullptr;
  uint32_t flags = 0;
  // Under cb_mu (taken after the hub's lock, never before it): a
  // disconnected connection raises no callback, and its disconnect waits
  // for those that run (the provider may free its context once it returns).
  std::mutex cb_mu;
  bool closed = false;
  int running = 0;
  std::condition_variable idle;
};
// The connection whose callback this thread runs.
thread_local const Connection* tl_callback_of = nullptr;

// kRestarted: the provider restarted the file's hydration; its readers ask again.
enum class FetchState { kOpen, kDone, kFailed, kCancelled, kTimedOut, kDisconnected, kRestarted };

struct Fetch {
  TransferKey key = 0;
  std::shared_ptr<Connection> conn;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t offset = 0;  // the range asked for
  uint64_t length = 0;
  uint64_t file_size = 0;
  int data_fd = -1;                     // the layer's write descriptor
  std::shared_ptr<Root> root;           // the file's root and its path there, as the fetch began
  std::string rel;
  int waiters = 0;
  FetchState state = FetchState::kOpen;
  Clock::time_point deadline;
  ~Fetch() {
    if (data_fd >= 0) ::close(data_fd);
  }
};

// The layer's callback threads: several callbacks run at once.
class CallbackPool {
 public:
  explicit CallbackPool(int threads) {
    for (int i = 0; i < threads; ++i) std::thread([this] { Work(); }).detach();
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks_.push_back(std::move(task));
      queued_.store(tasks_.size(), std::memory_order_release);
    }
    cv_.notify_one();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> t;
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (tasks_.empty()) {
          // A thread that has just run a callback looks for the next one for
          // a short while, giving way to other threads, before it sleeps: a
          // program reading on raises its next fetch within microseconds,
          // and a sleeper's wake-up costs as much again.
          lock.unlock();
          const auto look_until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
          while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < look_until)
            std::this_thread::yield();
          lock.lock();
        }
        cv_.wait(lock, [this] { return !tasks_.empty(); });
        t = std::move(tasks_.front());
        tasks_.pop_front();
        queued_.store(tasks_.size(), std::memory_order_release);
      }
      t();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<size_t> queued_{0};  // tasks_.size(), for the look without the lock
};

// A rename put to the provider, waiting for its verdict.
struct RenameAsk {
  ConnectionKey conn = 0;
  bool answered = false;
  int32_t status = 0;
  std::condition_variable cv;
};

// A transfer key taken for an open placeholder (GetTransferKey).
struct HandleKey {
  std::u16string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct Hub {
  std::mutex mu;
  std::map<ConnectionKey, std::shared_ptr<Connection>> conns;
  std::map<TransferKey, std::shared_ptr<Fetch>> fetches;
  std::map<TransferKey, std::shared_ptr<RenameAsk>> renames;
  std::map<TransferKey, HandleKey> handle_keys;
  std::unordered_map<uint64_t, FileEntry*> files;  // (dev, ino) -> the file's state while it is used
  int64_t next_key = 0;
};
Hub& H() {
  static Hub* h = [] {
    auto* hub = new Hub();
    std::random_device rd;
    hub->next_key = (static_cast<int64_t>(rd() & 0x7FFF) << 32) | 0x1000;
    return hub;
  }();
  return *h;
}
CallbackPool& Pool() {
  static CallbackPool* p = new CallbackPool(4);
  return *p;
}

uint64_t FileKey(dev_t dev, ino_t ino) { return (static_cast<uint64_t>(dev) << 40) ^ static_cast<uint64_t>(ino); }

}  // namespace

// The state of one file while some thread uses it: its readers' wake-ups, the
// holds on its data, a dehydration's turn and the layer's write lock.
struct FileEntry {
  uint64_t key = 0;
  std::condition_variable cv;  // every change of the file's data or fetches
  uint64_t version = 0;        // counts those changes
  std::atomic<uint64_t> seen_version{0};  // the same, for a look without the hub's lock
  int holds = 0;
  bool dehydrating = false;
  int refs = 0;
  std::mutex write_mu;  // the layer's writes, one at a time
};

namespace {

// Under the hub's lock.
FileEntry* PinLocked(dev_t dev, ino_t ino) {
  uint64_t k = FileKey(dev, ino);
  FileEntry*& e = H().files[k];
  if (!e) {
    e = new FileEntry();
    e->key = k;
  }
  ++e->refs;
  return e;
}
void UnpinLocked(FileEntry* e) {
  if (--e->refs == 0 && e->holds == 0 && !e->dehydrating) {
    H().files.erase(e->key);
    delete e;
  }
}
FileEntry* Pin(dev_t dev, ino_t ino) {
  std::lock_guard<std::mutex> lock(H().mu);
  return PinLocked(dev, ino);
}
void Unpin(FileEntry* e) {
  std::lock_guard<std::mutex> lock(H().mu);
  UnpinLocked(e);
}
// A change of the file: its waiters look again.
void ChangedLocked(FileEntry* e) {
  e->seen_version.store(++e->version, std::memory_order_release);
  e->cv.notify_all();
}
void NotifyAllFilesLocked() {
  for (auto& [k, e] : H().files) ChangedLocked(e);
}
bool OpenFetchOfLocked(dev_t dev, ino_t ino) {
  for (auto& [k, f] : H().fetches)
    if (f->dev == dev && f->ino == ino && f->state == FetchState::kOpen) return true;
  return false;
}

std::shared_ptr<Connection> ConnectionOfLocked(const fs::path& root_host) {
  for (auto& [k, c] : H().conns)
    if (c->root_host == root_host) return c;
  return nullptr;
}

// What one callback needs, owned for the time it runs.
struct CallbackRecord {
  std::u16string volume, rest, image, target;
  std::string identity, root_identity;
  ProcessInfo process;
  CallbackInfo info;
  CallbackParameters params;
};

std::shared_ptr<CallbackRecord> MakeRecord(const Connection& c, const Item& item, TransferKey tk,
                                           const cf::Requester* who) {
  auto r = std::make_shared<CallbackRecord>();
  WindowsFormOf(*item.root, item.rel, &r->volume, &r->rest);
  if (item.rec) r->identity = item.rec->identity;
  r->root_identity = item.root->record.identity;
  r->info.connection_key = c.key;
  r->info.callback_context = c.context;
  r->info.volume_dos_name = r->volume.c_str();
  r->info.volume_serial_number = static_cast<uint32_t>(item.st.st_dev);
  r->info.sync_root_file_id = item.root->record.file_id;
  r->info.sync_root_identity = r->root_identity.data();
  r->info.sync_root_identity_length = static_cast<uint32_t>(r->root_identity.size());
  r->info.file_id = static_cast<int64_t>(item.st.st_ino);
  r->info.file_size = item.st.st_size;
  r->info.file_identity = r->identity.data();
  r->info.file_identity_length = static_cast<uint32_t>(r->identity.size());
  r->info.normalized_path = r->rest.c_str();
  r->info.transfer_key = tk;
  if (who) {
    r->image = who->image_path;
    r->process.process_id = who->process_id;
    r->process.image_path = r->image.c_str();
    r->info.priority_hint = who->priority_hint;
    r->info.process_info = &r->process;
  }
  return r;
}

void Raise(const std::shared_ptr<Connection>& c, uint32_t type, std::shared_ptr<CallbackRecord> r) {
  auto it = c->callbacks.find(type);
  if (it == c->callbacks.end() || !it->second) return;
  CallbackFn fn = it->second;
  Pool().Post([fn, c, r] {
    {
      std::lock_guard<std::mutex> lock(c->cb_mu);
      if (c->closed) return;
      ++c->running;
    }
    tl_callback_of = c.get();
    fn(&r->info, &r->params);
    tl_callback_of = nullptr;
    std::lock_guard<std::mutex> lock(c->cb_mu);
    if (--c->running == 0) c->idle.notify_all();
  });
}

uint32_t ErrorOf(FetchState s) {
  switch (s) {
    case FetchState::kFailed: return cf::kErrorCloudFileUnsuccessful;
    case FetchState::kTimedOut: return cf::kErrorRequestTimeout;
    case FetchState::kDisconnected:
    case FetchState::kCancelled: return cf::kErrorRequestCancelled;
    default: return 0;
  }
}

long long FetchTimeoutMs() { return MachineSettingInt("cloudfiles.fetch_timeout_ms", 60000); }

// Ends an open fetch (under the hub's lock) and wakes the file's readers,
// unless the caller's layer write wakes them as it ends.
void EndLocked(const std::shared_ptr<Fetch>& f, FetchState s, bool wake = true) {
  if (f->state != FetchState::kOpen) return;
  f->state = s;
  H().fetches.erase(f->key);
  if (!wake) return;
  auto it = H().files.find(FileKey(f->dev, f->ino));
  if (it != H().files.end()) ChangedLocked(it->second);
}

}  // namespace

struct HoldAccess {
  static void Set(DataHold* h, FileEntry* e) { h->entry_ = e; }
};

void DataHold::BeginWrite() {
  if (!entry_ || writing_) return;
  entry_->write_mu.lock();
  writing_ = true;
}

void DataHold::Release() {
  if (!entry_) return;
  if (writing_) entry_->write_mu.unlock();
  writing_ = false;
  std::lock_guard<std::mutex> lock(H().mu);
  if (--entry_->holds == 0) entry_->cv.notify_all();
  UnpinLocked(entry_);
  entry_ = nullptr;
}

static void RestartFetchesOfLocked(dev_t dev, ino_t ino) {
  std::vector<std::shared_ptr<Fetch>> open;
  for (auto& [k, f] : H().fetches)
    if (f->dev == dev && f->ino == ino && f->state == FetchState::kOpen) open.push_back(f);
  for (auto& f : open) EndLocked(f, FetchState::kRestarted);
}

DehydrationTurn::DehydrationTurn(dev_t dev, ino_t ino, bool restart) {
  // The turn may wait for the file's readers and writers.
  ForgetKeptRecord();
  std::unique_lock<std::mutex> lock(H().mu);
  entry_ = PinLocked(dev, ino);
  if (!restart && OpenFetchOfLocked(dev, ino)) return;
  entry_->cv.wait(lock, [&] { return !entry_->dehydrating; });
  entry_->dehydrating = true;
  // No fetch is raised while the flag is up: those open now are all.
  if (restart) RestartFetchesOfLocked(dev, ino);
  entry_->cv.wait(lock, [&] { return entry_->holds == 0; });
  // A reader that found a hole meanwhile may have raised a fetch.
  if (OpenFetchOfLocked(dev, ino)) {
    entry_->dehydrating = false;
    ChangedLocked(entry_);
    return;
  }
  granted_ = true;
}

DehydrationTurn::~DehydrationTurn() {
  std::lock_guard<std::mutex> lock(H().mu);
  if (granted_) {
    entry_->dehydrating = false;
    ChangedLocked(entry_);
  }
  UnpinLocked(entry_);
}

void WaitForLayerWrite(dev_t dev, ino_t ino) {
  FileEntry* e = Pin(dev, ino);
  { std::lock_guard<std::mutex> w(e->write_mu); }
  Unpin(e);
}

LayerWrite::LayerWrite(dev_t dev, ino_t ino, int fd) : dev_(dev), ino_(ino), fd_(fd) {
  entry_ = Pin(dev, ino);
  entry_->write_mu.lock();
  BeginOwnWrite(dev, ino);
}

bool StillHas(int fdesc, int64_t size, int64_t mtime_ns) {
  struct stat st;
  return ::fstat(fdesc, &st) == 0 && st.st_size == size && MtimeNs(st) == mtime_ns;
}

LayerWrite::~LayerWrite() {
  struct stat left;
  const bool as_left = fd_ >= 0 && expected_ && ::fstat(fd_, &left) == 0 && left.st_size == size_ &&
                       MtimeNs(left) == mtime_ns_;
  EndOwnWrite(dev_, ino_, false, as_left ? &left : nullptr);
  entry_->write_mu.unlock();
  // The readers are woken once the hub's lock is let go (they want it at
  // once); the entry stays pinned until then.
  {
    std::lock_guard<std::mutex> lock(H().mu);
    entry_->seen_version.store(++entry_->version, std::memory_order_release);
  }
  entry_->cv.notify_all();
  Unpin(entry_);
}

// This process's image, as the machine root names it: found once per
// machine root (a read of the link and a look at every drive), not at each
// read or hydration.
cf::Requester SelfRequester() {
  static std::mutex mu;
  static std::string machine;
  static std::u16string image;
  static bool found = false;
  cf::Requester r;
  {
    const std::string& now = MachineRoot().native();
    std::lock_guard<std::mutex> lock(mu);
    if (!found || machine != now) {
      std::error_code ec;
      fs::path exe = fs::read_symlink("/proc/self/exe", ec);
      image = ec ? u"" : WindowsPathOf(exe);
      machine = now;
      found = true;
    }
    r.image_path = image;
  }
  r.process_id = static_cast<uint32_t>(::getpid());
  return r;
}

bool IsRootConnected(const fs::path& root_host) {
  std::lock_guard<std::mutex> lock(H().mu);
  return ConnectionOfLocked(root_host) != nullptr;
}

namespace {
void DisconnectLocked(const std::shared_ptr<Connection>& conn) {
  {
    std::lock_guard<std::mutex> lock(conn->cb_mu);
    conn->closed = true;
  }
  std::vector<std::shared_ptr<Fetch>> ending;
  for (auto& [k, f] : H().fetches)
    if (f->conn == conn) ending.push_back(f);
  for (auto& f : ending) EndLocked(f, FetchState::kDisconnected);
}

// Waits for the callbacks of the closed connection that run now, but the
// one this thread may be running. Bounded by the fetch time-out, so that a
// callback that waits for the disconnecting thread delays it, no more.
// Without the hub's lock.
void WaitForCallbacks(const std::shared_ptr<Connection>& conn) {
  const int own = tl_callback_of == conn.get() ? 1 : 0;
  const auto timeout = std::chrono::milliseconds(FetchTimeoutMs());
  std::unique_lock<std::mutex> lock(conn->cb_mu);
  conn->idle.wait_for(lock, timeout, [&] { return conn->running <= own; });
}
}  // namespace

void DisconnectRootConnections(const fs::path& root_host) {
  std::unique_lock<std::mutex> lock(H().mu);
  std::vector<std::shared_ptr<Connection>> gone;
  for (auto it = H().conns.begin(); it != H().conns.end();) {
    if (it->second->root_host != root_host) {
      ++it;
      continue;
    }
    gone.push_back(it->second);
    it = H().conns.erase(it);
    DisconnectLocked(gone.back());
  }
  lock.unlock();
  for (auto& c : gone) WaitForCallbacks(c);
}

uint32_t EnsureOnDisk(int fdesc, const fs::path& host, uint64_t offset, uint64_t len, const cf::Requester& who,
                      bool self, bool explicit_hydration, const cf::CancelToken* token, DataHold* hold) {
  struct stat st;
  if (::fstat(fdesc, &st) != 0) return ErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return 0;
  const dev_t dev = st.st_dev;
  const ino_t ino = st.st_ino;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t end = std::min(size, offset + len);
  const uint64_t seen_interrupts = token ? token->interrupts() : 0;
  Hub& h = H();
  FileEntry* e = Pin(dev, ino);
  struct Unpinner {
    FileEntry* e;
    ~Unpinner() { Unpin(e); }
  } unpin{e};
  // Looked up at the first hole: plain files of a root (no record) have
  // holes of their own, which no one fetches.
  std::optional<Item> item;
  // The fetch this read last waited on. Woken by a transfer into the file,
  // the read looks again; if that fetch failed meanwhile, the read fails
  // with it, as a read that was still waiting does. Asking anew would give
  // the provider a second fetch of a download it has just given up.
  std::shared_ptr<Fetch> waited;
  for (;;) {
    uint64_t v;
    {
      std::unique_lock<std::mutex> lock(h.mu);
      if (e->dehydrating) ForgetKeptRecord();  // it waits for the dehydration
      e->cv.wait(lock, [&] { return !e->dehydrating; });
      ++e->holds;
      ++e->refs;
      v = e->version;
    }
    DataHold taken;
    HoldAccess::Set(&taken, e);
    // The size as it is under the hold (a restart of the hydration may have
    // changed it).
    if (::fstat(fdesc, &st) == 0) {
      size = static_cast<uint64_t>(st.st_size);
      end = std::min(size, offset + len);
    }
    std::vector<Range> holes;
    if (offset < end && !(item && !item->rec)) holes = Holes(fdesc, offset, end);
    // On disk, and the layer's write that brought the data has settled the
    // file (times, read bits, OFFLINE).
    bool settling = holes.empty() && item && item->rec && (OwnWriteCount(dev, ino) & 1);
    if (holes.empty() && !settling) {
      if (hold) {
        hold->Release();
        HoldAccess::Set(hold, e);
        HoldAccess::Set(&taken, nullptr);
      }
      return 0;
    }
    taken.Release();
    if (settling) {  // the write's end changes the file's version
      std::unique_lock<std::mutex> lock(h.mu);
      e->cv.wait(lock, [&] { return e->version != v; });
      continue;
    }
    if (!item) {
      item.emplace();
      if (!Lookup(fdesc, host, &*item) || !item->rec || !S_ISREG(item->st.st_mode)) item->rec.reset();
      if (!item->rec) continue;  // a plain file: its holes are its own
    }
    // The range a new fetch asks for, found before the lock is taken.
    uint64_t from = holes.front().offset / cf::kTransferAlignment * cf::kTransferAlignment;
    uint64_t to = holes.back().offset + holes.back().length;
    // A root that hydrates whole files asks for all that is missing from
    // the first hole on.
    if (item->root->record.policies.hydration_primary >= cf::kHydrationPolicyFull) {
      std::vector<Range> rest = Holes(fdesc, holes.back().offset, size);
      if (!rest.empty()) to = rest.back().offset + rest.back().length;
    }
    to = std::min(size, (to + cf::kTransferAlignment - 1) / cf::kTransferAlignment * cf::kTransferAlignment);
    // What a new fetch needs, taken before the hub's lock: its write
    // descriptor and its time-out.
    int data_fd = ReopenWritable(fdesc);
    if (data_fd < 0) return ErrorFromErrno(errno);
    struct FdCloser {
      int& fd;
      ~FdCloser() {
        if (fd >= 0) ::close(fd);
      }
    } close_unused{data_fd};
    const auto timeout = std::chrono::milliseconds(FetchTimeoutMs());

    std::unique_lock<std::mutex> lock(h.mu);
    auto conn = ConnectionOfLocked(item->root->host);
    if (!conn) return cf::kErrorProviderNotRunning;
    if (self && !explicit_hydration && (conn->flags & cf::connect_flag::kBlockSelfImplicitHydration))
      return err::kAccessDenied;
    // Changed since the look (a transfer, a dehydration): look again.
    if (e->dehydrating || e->version != v) continue;
    if (waited && waited->state != FetchState::kOpen && waited->state != FetchState::kDone &&
        waited->state != FetchState::kRestarted)
      return ErrorOf(waited->state);
    // Join a fetch of this file that covers the first missing range.
    std::shared_ptr<Fetch> f;
    for (auto& [k, x] : h.fetches)
      if (x->ino == ino && x->dev == dev && x->conn == conn && x->offset <= holes[0].offset &&
          x->offset + x->length >= holes[0].offset + holes[0].length) {
        f = x;
        break;
      }
    if (!f) {
      f = std::make_shared<Fetch>();
      f->key = ++h.next_key;
      f->conn = conn;
      f->dev = dev;
      f->ino = ino;
      f->file_size = size;
      f->offset = from;
      f->length = to - from;
      f->data_fd = data_fd;
      data_fd = -1;
      f->root = item->root;
      f->rel = item->rel;
      f->deadline = Clock::now() + timeout;
      h.fetches[f->key] = f;
      auto rec = MakeRecord(*conn, *item, f->key, &who);
      rec->params.fetch_data.required_file_offset = static_cast<int64_t>(f->offset);
      rec->params.fetch_data.required_length = static_cast<int64_t>(f->length);
      rec->params.fetch_data.optional_file_offset = static_cast<int64_t>(f->offset);
      rec->params.fetch_data.optional_length = static_cast<int64_t>(size - f->offset);
      // Raised without the hub's lock, which the callback thread may want at
      // once; what the fetch has come to is looked at once it is taken again.
      ++f->waiters;
      lock.unlock();
      Raise(conn, cf::callback_type::kFetchData, rec);
      // A provider often answers within a few tens of microseconds: a short
      // look before sleeping spares the reader a wake-up that costs as much.
      // It gives way to any other thread that wants the processor.
      const auto look_until = Clock::now() + std::chrono::microseconds(100);
      while (e->seen_version.load(std::memory_order_acquire) == v && Clock::now() < look_until &&
             !(token && token->interrupts() != seen_interrupts))
        std::this_thread::yield();
      lock.lock();
    } else {
      ++f->waiters;
    }
    bool interrupted = false;
    for (;;) {
      if (f->state != FetchState::kOpen || e->version != v) break;
      if (token && token->interrupts() != seen_interrupts) {
        interrupted = true;
        break;
      }
      if (e->cv.wait_until(lock, f->deadline) == std::cv_status::timeout && Clock::now() >= f->deadline &&
          f->state == FetchState::kOpen) {
        EndLocked(f, FetchState::kTimedOut);
        auto rec = MakeRecord(*f->conn, *item, f->key, &who);
        rec->params.cancel.flags = cf::kCancelFlagTimeout;
        rec->params.cancel.file_offset = static_cast<int64_t>(f->offset);
        rec->params.cancel.length = static_cast<int64_t>(f->length);
        Raise(f->conn, cf::callback_type::kCancelFetchData, rec);
      }
    }
    --f->waiters;
    if (interrupted) {
      if (f->waiters == 0 && f->state == FetchState::kOpen) {
        EndLocked(f, FetchState::kCancelled);
        auto rec = MakeRecord(*f->conn, *item, f->key, &who);
        rec->params.cancel.file_offset = static_cast<int64_t>(f->offset);
        rec->params.cancel.length = static_cast<int64_t>(f->length);
        Raise(f->conn, cf::callback_type::kCancelFetchData, rec);
      }
      return cf::kErrorRequestCancelled;
    }
    FetchState ended = f->state;
    waited = f;
    lock.unlock();
    if (ended != FetchState::kOpen && ended != FetchState::kDone && ended != FetchState::kRestarted) {
      // The data may still have come in full before the failure.
      if (!Holes(fdesc, offset, end).empty()) return ErrorOf(ended);
    }
  }
}

void RestartFetchesOf(dev_t dev, ino_t ino) {
  std::lock_guard<std::mutex> lock(H().mu);
  RestartFetchesOfLocked(dev, ino);
}

void WakeFetchWaiters(dev_t dev, ino_t ino) {
  std::lock_guard<std::mutex> lock(H().mu);
  auto it = H().files.find(FileKey(dev, ino));
  if (it != H().files.end()) ChangedLocked(it->second);
}

void NotifyDehydrated(const Item& item) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard<std::mutex> lock(H().mu);
    conn = ConnectionOfLocked(item.root->host);
  }
  if (!conn) return;
  auto rec = MakeRecord(*conn, item, 0, nullptr);
  rec->params.dehydrate.flags = 0;
  rec->params.dehydrate.reason = 1;  // asked for by the provider or the user
  Raise(conn, cf::callback_type::kNotifyDehydrateCompletion, rec);
}

}  // namespace plat::cfdetail

namespace plat::cf {

using namespace cfdetail;

TransferGate& TheTransferGate() {
  static TransferGate gate;
  return gate;
}

HResult ConnectSyncRoot(std::u16string_view path, const CallbackRegistration* callbacks, void* context,
                        uint32_t flags, ConnectionKey* key) {
  if (!key) return kHrInvalidArg;
  if (TheTransferGate().active.load(std::memory_order_acquire)) {
    TransferGate& g = TheTransferGate();
    std::lock_guard<std::mutex> lock(g.mu);
    if (g.connect_failures > 0) {
      --g.connect_failures;
      return g.connect_hr;
    }
  }
  HResult hr;
  fs::path host = CanonicalHost(path, &hr);
  if (Failed(hr)) return kHrNotRegistered;
  auto root = RootAt(host);
  if (!root) return kHrNotRegistered;
  auto conn = std::make_shared<Connection>();
  conn->root_host = root->host;
  conn->context = context;
  conn->flags = flags;
  for (const CallbackRegistration* r = callbacks; r && r->type != callback_type::kNone; ++r)
    conn->callbacks[r->type] = r->callback;
  Pool();
  std::lock_guard<std::mutex> lock(H().mu);
  if (ConnectionOfLocked(root->host)) return kHrAlreadyConnected;
  conn->key = ++H().next_key;
  H().conns[conn->key] = conn;
  *key = conn->key;
  return kOk;
}

HResult DisconnectSyncRoot(ConnectionKey key) {
  std::unique_lock<std::mutex> lock(H().mu);
  auto it = H().conns.find(key);
  if (it == H().conns.end()) return kHrInvalidArg;
  auto conn = it->second;
  H().conns.erase(it);
  DisconnectLocked(conn);
  lock.unlock();
  WaitForCallbacks(conn);
  return kOk;
}

namespace {

// The test gate (seams.h): held, refused and counted transfers.
bool GateRefuses(int32_t status) {
  TransferGate& g = TheTransferGate();
  std::unique_lock<std::mutex> lock(g.mu);
  if (status != 0) return false;
  if (g.hold) {
    ++g.held;
    g.peak_held = std::max(g.peak_held, g.held);
    g.cv.notify_all();
    g.cv.wait(lock, [&] { return !g.hold || g.tokens > 0; });
    if (g.hold) --g.tokens;
    --g.held;
    g.cv.notify_all();
  }
  if (g.refuse > 0) {
    --g.refuse;
    return true;
  }
  ++g.transfers;
  return false;
}

HResult Transfer(const OperationInfo& info, const OperationParameters& p) {
  const auto& t = p.transfer_data;
  if (TheTransferGate().active.load(std::memory_order_acquire) && GateRefuses(t.completion_status))
    return kHrCancelled;
  std::shared_ptr<Fetch> f;
  {
    std::lock_guard<std::mutex> lock(H().mu);
    auto it = H().fetches.find(info.transfer_key);
    if (it == H().fetches.end() || it->second->state != FetchState::kOpen ||
        it->second->conn->key != info.connection_key) {
      bool known_conn = H().conns.count(info.connection_key) != 0;
      return known_conn || it != H().fetches.end() ? kHrCancelled : kHrInvalidArg;
    }
    f = it->second;
    if (t.completion_status < 0) {
      EndLocked(f, FetchState::kFailed);
      return kOk;
    }
  }
  uint64_t size = f->file_size;
  if (t.offset < 0 || t.length < 0 || static_cast<uint64_t>(t.offset) % kTransferAlignment ||
      static_cast<uint64_t>(t.offset) + static_cast<uint64_t>(t.length) > size)
    return kHrInvalidArg;
  uint64_t end = static_cast<uint64_t>(t.offset + t.length);
  if (end % kTransferAlignment && end != size) return kHrInvalidArg;
  if (t.length > 0 && !t.buffer) return kHrInvalidArg;
  HResult hr = kOk;
  bool complete = false;
  {
    LayerWrite w(f->dev, f->ino, f->data_fd);
    {
      // Ended while this transfer waited for the file (a restart): its
      // bytes are no longer wanted.
      std::lock_guard<std::mutex> lock(H().mu);
      if (f->state != FetchState::kOpen) return kHrCancelled;
    }
    // As on the original, a transfer keeps the last-write time: the one the
    // file has before this write (the layer's writes to it run one at a time).
    struct stat before;
    bool stamped = ::fstat(f->data_fd, &before) == 0;
    // Only into what is missing: a range on disk may hold what a program
    // wrote since it came, which server bytes must not replace. Missing
    // data lies within the file's size (a placeholder keeps its size
    // without its data): past the end there is nothing missing, only a
    // file that a program cut short (a save in place empties the file
    // first), which server bytes must not lengthen again.
    const uint64_t within = stamped ? std::min(end, static_cast<uint64_t>(std::max<off_t>(before.st_size, 0))) : end;
    const char* b = static_cast<const char*>(t.buffer);
    const std::vector<Range> holes = Holes(f->data_fd, static_cast<uint64_t>(t.offset), within);
    // Until the time is back, a note on disk tells a process that ends in
    // between (killed) from another program's write, at the next look.
    std::optional<LandingNote> note;
    if (stamped && !holes.empty() && f->root) note.emplace(*f->root, f->rel, before);
    // Looked at again just before the bytes go in: a save in place that
    // emptied or rewrote the file since the look above (its ranges may no
    // longer be missing, or lie past its end) gets no server byte.
    const bool foreign = stamped && !holes.empty() && !StillHas(f->data_fd, before.st_size, MtimeNs(before));
    for (const Range& r : foreign ? std::vector<Range>() : holes) {
      uint64_t done = 0;
      while (done < r.length) {
        uint64_t at = r.offset + done;
        ssize_t n = ::pwrite(f->data_fd, b + (at - static_cast<uint64_t>(t.offset)), r.length - done,
                             static_cast<off_t>(at));
        if (n < 0) {
          if (errno == EINTR) continue;
          hr = HResultFromError(ErrorFromErrno(errno));
          break;
        }
        done += static_cast<uint64_t>(n);
      }
      if (Failed(hr)) break;
    }
    if (!holes.empty() && faultdetail::Active() && f->root) {
      // A test's stall between the data and the time put back.
      uint32_t ignored = 0;
      faultdetail::Hit(fop::kLayerWrite, Utf8To16((f->root->host / f->rel).string()), &ignored);
    }
    if (stamped && !foreign && !holes.empty()) {
      struct timespec ts[2] = {before.st_atim, before.st_mtim};
      ::futimens(f->data_fd, ts);
    }
    note.reset();
    struct stat after;
    const uint64_t wanted = f->offset + f->length;
    const bool looked = ::fstat(f->data_fd, &after) == 0;
    const uint64_t present = looked ? std::min(wanted, static_cast<uint64_t>(std::max<off_t>(after.st_size, 0))) : wanted;
    // A transfer keeps the file's size and last-write time: a file that
    // held another size than the fetched version's when it began, or holds
    // another size or time now, was written by another program (a save in
    // place while its version came down), whose change the end of this
    // write must not take for the layer's.
    if (stamped && looked &&
        (foreign || before.st_size != static_cast<off_t>(size) || after.st_size != before.st_size ||
         MtimeNs(after) != MtimeNs(before)))
      w.FoundForeignWrite();
    else if (stamped)
      w.Expect(before.st_size, MtimeNs(before));
    complete = f->offset >= present || Holes(f->data_fd, f->offset, present).empty();
    if (complete) RefreshPresence(f->data_fd);
    // Ended before the write is: a reader that finds the data settled finds
    // no fetch of the file open either.
    std::lock_guard<std::mutex> lock(H().mu);
    if (complete) EndLocked(f, FetchState::kDone, false);  // ~LayerWrite wakes the readers
    else f->deadline = Clock::now() + std::chrono::milliseconds(FetchTimeoutMs());
  }
  TellBackend(f->dev, f->ino, file_change::kData | (complete ? file_change::kMetadata : 0));
  return hr;
}

HResult AckRename(const OperationInfo& info, const OperationParameters& p) {
  std::lock_guard<std::mutex> lock(H().mu);
  auto it = H().renames.find(info.transfer_key);
  if (it == H().renames.end() || it->second->conn != info.connection_key || it->second->answered)
    return kHrInvalidArg;
  it->second->answered = true;
  it->second->status = p.ack_rename.completion_status;
  it->second->cv.notify_all();
  return kOk;
}

HResult Restart(const OperationInfo& info, const OperationParameters& p) {
  HandleKey hk;
  std::shared_ptr<Root> root;
  fs::path host;
  {
    std::lock_guard<std::mutex> lock(H().mu);
    auto it = H().handle_keys.find(info.transfer_key);
    auto c = H().conns.find(info.connection_key);
    if (it == H().handle_keys.end() || c == H().conns.end()) return kHrInvalidArg;
    hk = it->second;
    HResult hr;
    host = CanonicalHost(hk.path, &hr);
    root = Failed(hr) ? nullptr : RootOf(host);
    if (!root || root->host != c->second->root_host) return kHrInvalidArg;
  }
  // The layer's own open, through the root's backing folder.
  std::string rel = RelOf(*root, host);
  int fdesc = OpenInRoot(*root, rel, O_RDONLY | O_NOFOLLOW);
  if (fdesc < 0 && errno == EACCES) fdesc = OpenWithoutReadBits(host, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fdesc < 0) return HResultFromError(ErrorFromErrno(errno));
  struct stat st;
  HResult hr = kHrNotACloudFile;
  if (::fstat(fdesc, &st) == 0 && st.st_dev == hk.dev && st.st_ino == hk.ino) {
    const auto& r = p.restart_hydration;
    hr = RestartHydrationOf(fdesc, host, r.fs_metadata, r.file_identity, r.file_identity_length,
                            (r.flags & kRestartHydrationFlagMarkInSync) != 0);
  }
  ::close(fdesc);
  return hr;
}

}  // namespace

HResult Execute(const OperationInfo& info, const OperationParameters& params) {
  switch (info.type) {
    case operation_type::kTransferData: return Transfer(info, params);
    case operation_type::kAckRename: return AckRename(info, params);
    case operation_type::kRestartHydration: return Restart(info, params);
    default: return kHrNotSupported;
  }
}

HResult GetTransferKey(const File& f, TransferKey* key) {
  if (!key) return kHrInvalidArg;
  *key = 0;
  if (!f.valid()) return kHrInvalidArg;
  Item item;
  if (!Lookup(f.fd(), f.host_path(), &item) || !item.rec) return kHrNotACloudFile;
  std::lock_guard<std::mutex> lock(H().mu);
  *key = ++H().next_key;
  H().handle_keys[*key] = HandleKey{f.path(), item.st.st_dev, item.st.st_ino};
  return kOk;
}

void ReleaseTransferKey(const File& f, TransferKey* key) {
  (void)f;
  if (!key) return;
  std::lock_guard<std::mutex> lock(H().mu);
  H().handle_keys.erase(*key);
  *key = 0;
}

HResult HydratePlaceholder(const File& f, int64_t offset, int64_t length, uint32_t flags) {
  (void)flags;
  if (!f.valid() || offset < 0) return kHrInvalidArg;
  Item item;
  if (!Lookup(f.fd(), f.host_path(), &item) || !item.rec) return kHrNotACloudFile;
  if (!S_ISREG(item.st.st_mode)) return kOk;
  uint64_t size = static_cast<uint64_t>(item.st.st_size);
  uint64_t len = (length < 0 || length == INT64_MAX) ? size : static_cast<uint64_t>(length);
  uint32_t e = EnsureOnDisk(f.fd(), f.host_path(), static_cast<uint64_t>(offset), len, SelfRequester(), true, true,
                            nullptr);
  if (e == kErrorRequestTimeout) return kHrTimedOut;
  if (e == kErrorRequestCancelled) return kHrCancelled;
  return HResultFromError(e);
}

}  // namespace plat::cf

namespace plat::cf {

void CancelToken::Interrupt() {
  count_.fetch_add(1);
  std::lock_guard<std::mutex> lock(cfdetail::H().mu);
  cfdetail::NotifyAllFilesLocked();
  for (auto& [k, ask] : cfdetail::H().renames) ask->cv.notify_all();
}

bool ReadRange(int fdesc, const std::filesystem::path& host, uint64_t offset, void* buf, uint32_t len, uint32_t* got,
               const Requester& who, CancelToken* token) {
  if (got) *got = 0;
  cfdetail::DataHold hold;
  uint32_t e = cfdetail::EnsureOnDisk(fdesc, host, offset, len, who, false, false, token, &hold);
  if (e) {
    SetLastError(e);
    return false;
  }
  ssize_t n = ::pread(fdesc, buf, len, static_cast<off_t>(offset));
  int er = errno;
  hold.Release();
  if (n < 0) {
    SetLastError(ErrorFromErrno(er));
    return false;
  }
  if (got) *got = static_cast<uint32_t>(n);
  return true;
}

namespace {
// The item at `host` when it is a placeholder of a connected root, with that
// connection.
bool PlaceholderWithConnection(const std::filesystem::path& host, cfdetail::Item* item,
                               std::shared_ptr<cfdetail::Connection>* conn) {
  if (!cfdetail::Lookup(-1, host, item) || !item->rec) return false;
  std::lock_guard<std::mutex> lock(cfdetail::H().mu);
  *conn = cfdetail::ConnectionOfLocked(item->root->host);
  return *conn != nullptr;
}
}  // namespace

void NoteOpened(const std::filesystem::path& host, const Requester& who) {
  cfdetail::Item item;
  std::shared_ptr<cfdetail::Connection> conn;
  if (PlaceholderWithConnection(host, &item, &conn))
    cfdetail::Raise(conn, callback_type::kNotifyFileOpenCompletion, cfdetail::MakeRecord(*conn, item, 0, &who));
}

struct __attribute__((visibility("hidden"))) DeleteNotice::State {
  cfdetail::Item item;
  std::shared_ptr<cfdetail::Connection> conn;
  Requester who;
};

DeleteNotice::DeleteNotice(const std::filesystem::path& host, const Requester& who) {
  auto s = std::make_unique<State>();
  if (!PlaceholderWithConnection(host, &s->item, &s->conn)) return;
  s->who = who;
  state_ = s.release();
}

DeleteNotice::~DeleteNotice() { delete state_; }

void DeleteNotice::Deleted() {
  if (!state_) return;
  cfdetail::Raise(state_->conn, callback_type::kNotifyDeleteCompletion,
                  cfdetail::MakeRecord(*state_->conn, state_->item, 0, &state_->who));
  delete state_;
  state_ = nullptr;
}

bool AskRename(const std::filesystem::path& host, std::u16string_view to, const Requester& who, CancelToken* token) {
  cfdetail::Item item;
  std::shared_ptr<cfdetail::Connection> conn;
  if (!PlaceholderWithConnection(host, &item, &conn) || !conn->callbacks.count(callback_type::kNotifyRename))
    return true;
  auto& h = cfdetail::H();
  const uint64_t seen_interrupts = token ? token->interrupts() : 0;
  auto ask = std::make_shared<cfdetail::RenameAsk>();
  ask->conn = conn->key;
  TransferKey key;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    key = ++h.next_key;
    h.renames[key] = ask;
  }
  auto rec = cfdetail::MakeRecord(*conn, item, key, &who);
  // The target as the callbacks name items: its volume, then the rest.
  bool drive = to.size() >= 2 && to[1] == u':';
  rec->target = std::u16string(drive ? to.substr(2) : to);
  rec->params.rename.flags = 0;
  rec->params.rename.target_path = rec->target.c_str();
  cfdetail::Raise(conn, callback_type::kNotifyRename, rec);
  const long long timeout_ms = cfdetail::FetchTimeoutMs();
  std::unique_lock<std::mutex> lock(h.mu);
  auto deadline = cfdetail::Clock::now() + std::chrono::milliseconds(timeout_ms);
  bool interrupted = false;
  while (!ask->answered && !interrupted) {
    if (ask->cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
    interrupted = token && token->interrupts() != seen_interrupts;
  }
  h.renames.erase(key);
  if (!ask->answered) {
    SetLastError(interrupted ? kErrorRequestCancelled : kErrorRequestTimeout);
    return false;
  }
  if (ask->status < 0) {
    SetLastError(err::kAccessDenied);
    return false;
  }
  return true;
}

}  // namespace plat::cf

namespace plat::cfsim {

namespace fs = std::filesystem;

bool Program::Read(std::u16string_view path, uint64_t offset, void* buf, uint32_t len, uint32_t* got) {
  if (got) *got = 0;
  fs::path host;
  if (!ToHostPath(path, host)) return false;
  int fdesc = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fdesc < 0 && errno == EACCES) fdesc = cfdetail::OpenWithoutReadBits(host, O_RDONLY | O_CLOEXEC);
  if (fdesc < 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  bool ok = cf::ReadRange(fdesc, host, offset, buf, len, got, who_, &token_);
  ::close(fdesc);
  return ok;
}

bool Program::Open(std::u16string_view path) {
  fs::path host;
  if (!ToHostPath(path, host)) return false;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  cf::NoteOpened(host, who_);
  return true;
}

bool Program::Delete(std::u16string_view path) {
  fs::path host;
  if (!ToHostPath(path, host)) return false;
  cf::DeleteNotice notice(host, who_);
  struct stat st;
  bool is_dir = ::lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  bool ok = is_dir ? RemoveDirectory(path) : DeleteFile(path);
  if (!ok) return false;
  notice.Deleted();
  return true;
}

bool Program::AskRename(std::u16string_view from, std::u16string_view to) {
  fs::path host;
  if (!ToHostPath(from, host)) return false;
  return cf::AskRename(host, to, who_, &token_);
}

bool Program::Rename(std::u16string_view from, std::u16string_view to) {
  return AskRename(from, to) && MoveFile(from, to);
}

bool Program::Recycle(std::u16string_view path) {
  // The provider hears of a move into the volume's recycle bin, as the
  // system names it; on disk the item goes to the trash.
  std::u16string p(path);
  while (p.size() > 3 && (p.back() == u'\\' || p.back() == u'/')) p.pop_back();
  size_t cut = p.find_last_of(u"\\/");
  std::u16string name = cut == std::u16string::npos ? p : p.substr(cut + 1);
  std::u16string volume = p.size() >= 2 && p[1] == u':' ? p.substr(0, 2) : std::u16string();
  std::u16string target = volume + u"\\$Recycle.Bin\\" + UserSidText() + u"\\" + name;
  return AskRename(p, target) && RecycleItem(p);
}

void Program::Interrupt() { token_.Interrupt(); }

}  // namespace plat::cfsim
