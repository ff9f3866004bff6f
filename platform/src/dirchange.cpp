// Directory change notification on inotify. Each folder handle that is read
// gets its own inotify instance and one reader thread: the thread turns the
// kernel's events into the records of the original (one watch per folder of
// the tree, rename pairs, folder last-write records, new folders searched),
// keeps them, and completes the armed read on the handle's completion queue.
#include "plat/dirchange.h"
#include "plat/dirchange_testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "file_internal.h"
#include "seams.h"
#include "plat/cloudfiles.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/kobj_object.h"
#include "plat/settings.h"
#include "plat/utf.h"

namespace fs = std::filesystem;

namespace plat {

namespace {

constexpr uint32_t kQueueAllAccess = 0x001F0003;
constexpr uint32_t kDirAllAccess = 0x001F01FF;
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;
constexpr int kPartnerWaitMs = 20;             // how long a lone MOVED_FROM waits for its MOVED_TO ...
constexpr uint64_t kPartnerMaxEvents = 4096;   // ... or how many other events may pass it
constexpr long long kGapRetryMs = 5000;        // unwatched folders are tried again this often
constexpr size_t kMaxStatCache = 200000;  // sizes and times kept to judge attribute events

// ---- completion queue ----------------------------------------------------------

struct Completion {
  uint32_t bytes = 0;
  uintptr_t key = 0;
  Overlapped* overlapped = nullptr;
  bool ok = true;
  uint32_t error = 0;
};

class CompletionQueue : public KObject {
 public:
  void Post(const Completion& c) {
    {
      std::lock_guard<std::mutex> g(m_);
      q_.push_back(c);
    }
    cv_.notify_one();
  }
  // False when nothing came in time.
  bool Get(Completion* out, uint32_t ms) {
    std::unique_lock<std::mutex> g(m_);
    auto ready = [&] { return !q_.empty(); };
    if (ms == kInfinite) {
      cv_.wait(g, ready);
    } else if (!cv_.wait_for(g, std::chrono::milliseconds(ms), ready)) {
      return false;
    }
    *out = q_.front();
    q_.pop_front();
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Completion> q_;
};

// ---- text ----------------------------------------------------------------------------

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// ---- the folder handle -------------------------------------------------------------------

struct Rec {
  uint32_t action;
  std::u16string name;
  bool pair = false;  // travels with the next record
};

bool IsLayerNotice(uint32_t action) { return action == faction::kUnwatched || action == faction::kWatchedAgain; }

struct Watch {
  std::string rel;      // host path below the root ("" for the root), "/" separated
  std::u16string wrel;  // the same in the system's form, "\" separated
};

// Whether `rel` is `base` or lies below it ("/" separated host paths).
bool AtOrBelow(const std::string& rel, const std::string& base) {
  return rel.size() >= base.size() && rel.compare(0, base.size(), base) == 0 &&
         (rel.size() == base.size() || rel[base.size()] == '/');
}

int64_t RealtimeNowNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

class DirObject : public KObject {
 public:
  ~DirObject() override { Shutdown(); }

  File dir;
  fs::path root;  // host path
  dev_t root_dev = 0;
  ino_t root_ino = 0;

  // Association.
  std::shared_ptr<CompletionQueue> queue;
  uintptr_t key = 0;

  bool Arm(uint8_t* buffer, uint32_t length, bool subtree, uint32_t filter, Overlapped* ov);
  DirChangeState State() {
    std::lock_guard<std::mutex> g(m_);
    return DirChangeState{pending_.size(), overflow_, lost_error_ != 0, unwatched_.load()};
  }
  // Test hooks: a reader that stops reading the system's queue, and one
  // whose next read fails.
  // Returns once the reader has gone round to its wait with the new value
  // (at most 5 s): a pause holds for what comes after the call.
  void Pause(bool paused) {
    paused_.store(paused);
    Wake();
    bool running;
    {
      std::lock_guard<std::mutex> g(m_);
      running = started_;
    }
    if (!running) return;
    std::unique_lock<std::mutex> g(pause_mu_);
    pause_cv_.wait_for(g, std::chrono::seconds(5), [&] { return pause_seen_.load() == paused || stop_.load(); });
  }
  void FailReads(uint32_t error) {
    fail_with_.store(error);
    Wake();
  }

 private:
  // ---- shared with the reader, under m_ ----
  std::mutex m_;
  bool started_ = false;
  bool armed_ = false;
  uint8_t* buf_ = nullptr;
  uint32_t len_ = 0;
  Overlapped* ov_ = nullptr;
  std::deque<Rec> pending_;
  uint64_t front_seq_ = 0, next_seq_ = 0;
  std::unordered_map<std::u16string, uint64_t> last_of_name_;
  bool last_was_pair_ = false;  // the record appended last travels with the next one
  bool overflow_ = false;
  uint32_t lost_error_ = 0;
  size_t cap_ = 262144;

  // ---- the reader's own ----
  bool subtree_ = true;
  uint32_t filter_ = 0;
  int ifd_ = -1, efd_ = -1, mfd_ = -1;
  int root_wd_ = -1;
  int parent_wd_ = -1;  // the root's parent: only its deletions and moves, to see the root go
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> pause_seen_{false};  // the value the reader last went round with
  std::mutex pause_mu_;
  std::condition_variable pause_cv_;
  std::atomic<uint32_t> fail_with_{0};
  std::unordered_map<int, Watch> watches_;
  std::unordered_map<std::string, int> wd_of_;
  // Folders left unwatched (the system's limit of watches, or this layer's
  // "dirwatch.max_watches"), by host path, each the top of an unwatched
  // subtree; tried again when watches are freed and every kGapRetryMs.
  std::map<std::string, std::u16string> gaps_;
  std::atomic<size_t> unwatched_{0};
  size_t max_watches_ = 0;  // 0: the system's limit alone
  bool retry_gaps_ = false;
  std::chrono::steady_clock::time_point next_gap_retry_{};
  struct Stat {
    int64_t size;  // -1: not taken; the file was seen written and closed at the clock time `mtime_ns`
    int64_t mtime_ns;
  };
  std::unordered_map<std::string, Stat> stats_;
  // Files written since they were opened for writing: their MODIFY has told
  // it, so the CLOSE_WRITE that ends the writing adds nothing.
  std::unordered_set<std::string> written_;
  // MOVED_FROMs waiting for their MOVED_TO, oldest first. Other events pass
  // them meanwhile; one whose folder's names change again (the kernel queues
  // a rename's two events under its folders' locks, so nothing of those
  // folders comes between them), that sees kPartnerMaxEvents others pass,
  // or that is still alone once the queue is empty and kPartnerWaitMs have
  // passed, had no partner in the tree: it is a removal.
  struct Held {
    uint32_t cookie = 0;
    int wd = -1;
    std::string name;
    bool isdir = false;
    uint64_t at = 0;  // events_ when it came
  };
  std::deque<Held> held_;
  uint64_t events_ = 0;
  int64_t started_ns_ = 0;  // the clock when the watch began
  std::vector<Rec> batch_;

  bool StartLocked(bool subtree, uint32_t filter);
  void Shutdown();
  void Wake();
  void Run();
  void Drain();
  void Publish();
  void Process(const struct inotify_event* ev);
  void FlushHeld(const Held& h);
  void FlushHeldOf(int wd);
  void FlushAgedHeld();
  void FlushAllHeld();
  void RootLost();
  void ReadFailed(uint32_t error);
  void CheckRootIdentity();

  int AddWatch(const std::string& rel, const fs::path& host, int* error);
  bool AddWatchTree(const std::string& rel, const std::u16string& wrel, bool report, bool initial);
  void RecordGap(const std::string& rel, const std::u16string& wrel);
  void RetryGaps();
  void ForgetGaps(const std::string& rel);
  void RemoveWatchTree(const std::string& rel);
  void RenameWatchTree(const std::string& from, const std::string& to, const std::u16string& wto);
  bool NameOf(const Watch& w, const char* name, std::string* rel, std::u16string* wrel);
  void Emit(uint32_t action, const std::u16string& name, bool isdir, bool pair = false);
  void EmitParentChange(const Watch& w);
  bool OwnPlaceholderChange(const std::string& rel);
  bool ContentChanged(const std::string& rel, bool on_attrib);
  void MarkWrittenAndClosed(const std::string& rel);

  void AppendLocked(Rec&& r);
  void DropKeptLocked();
  void TryCompleteLocked();
};

uint32_t AlignedSize(const std::u16string& name) { return (12 + static_cast<uint32_t>(name.size()) * 2 + 3) & ~3u; }

bool DirObject::Arm(uint8_t* buffer, uint32_t length, bool subtree, uint32_t filter, Overlapped* ov) {
  std::lock_guard<std::mutex> g(m_);
  if (lost_error_) {
    SetLastError(lost_error_);
    return false;
  }
  if (armed_ || length < 16 || !buffer) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  if (!started_ && !StartLocked(subtree, filter)) return false;
  armed_ = true;
  buf_ = buffer;
  len_ = length;
  ov_ = ov;
  TryCompleteLocked();
  return true;
}

bool DirObject::StartLocked(bool subtree, uint32_t filter) {
  subtree_ = subtree;
  filter_ = filter;
  cap_ = static_cast<size_t>(std::max<long long>(1, MachineSettingInt("dirwatch.max_pending", 262144)));
  max_watches_ = static_cast<size_t>(std::max<long long>(0, MachineSettingInt("dirwatch.max_watches", 0)));
  started_ns_ = RealtimeNowNs();
  ifd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd_ < 0) {
    if (errno == EMFILE)
      SetLastError(err::kNotEnoughQuota);
    else
      SetLastErrorFromErrno(errno);
    return false;
  }
  efd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  mfd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (mfd_ >= 0) {
    char sink[4096];
    while (::read(mfd_, sink, sizeof sink) > 0) {
    }
  }
  // A deleted root that is held open tells nothing itself until its last
  // handle goes: its parent's removal and move records tell instead.
  if (root.has_parent_path() && root.parent_path() != root)
    parent_wd_ = ::inotify_add_watch(ifd_, root.parent_path().c_str(),
                                     IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (!AddWatchTree("", u"", false, true)) {
    uint32_t e = LastError();
    ::close(ifd_);
    ifd_ = -1;
    watches_.clear();
    wd_of_.clear();
    gaps_.clear();
    batch_.clear();
    unwatched_.store(0);
    SetLastError(e);
    return false;
  }
  // Folders the start left unwatched are told by the first read.
  for (auto& r : batch_) AppendLocked(std::move(r));
  batch_.clear();
  started_ = true;
  reader_ = std::thread([this] { Run(); });
  return true;
}

void DirObject::Wake() {
  if (efd_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(efd_, &one, sizeof one);
}

void DirObject::Shutdown() {
  if (reader_.joinable()) {
    stop_.store(true);
    Wake();
    reader_.join();
  }
  {
    std::lock_guard<std::mutex> g(m_);
    if (armed_ && queue) queue->Post({0, key, ov_, false, err::kOperationAborted});
    armed_ = false;
  }
  for (int* fd : {&ifd_, &efd_, &mfd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// ---- watches ----

bool DirObject::NameOf(const Watch& w, const char* name, std::string* rel, std::u16string* wrel) {
  std::string_view n(name);
  if (!ValidUtf8(n) || n.find('\\') != std::string_view::npos) {
    filedetail::LogLine("change of a name the system cannot spell left unreported: " + (root / w.rel / n).string());
    return false;
  }
  *rel = w.rel.empty() ? std::string(n) : w.rel + "/" + std::string(n);
  std::u16string wn = Utf8To16(n);
  *wrel = w.wrel.empty() ? wn : w.wrel + u"\\" + wn;
  return true;
}

// inotify_add_watch within this layer's own limit of watches: -1 with the
// errno in `error` (ENOSPC for either limit). A folder watched already keeps
// its watch.
int DirObject::AddWatch(const std::string& rel, const fs::path& host, int* error) {
  if (auto it = wd_of_.find(rel); it != wd_of_.end()) {
    *error = 0;
    return it->second;
  }
  if (max_watches_ && watches_.size() >= max_watches_) {
    *error = ENOSPC;
    return -1;
  }
  int wd = ::inotify_add_watch(ifd_, host.c_str(), kWatchMask);
  *error = wd < 0 ? errno : 0;
  return wd;
}

// Watches the folder `rel` and (for a subtree read) every folder below it,
// never following a link or entering another file system; with `report`
// every entry found below it is reported as added, parents first. A folder
// that finds no watch left is recorded as a gap, told as kUnwatched.
bool DirObject::AddWatchTree(const std::string& rel, const std::u16string& wrel, bool report, bool initial) {
  fs::path host = rel.empty() ? root : root / rel;
  int e = 0;
  int wd = AddWatch(rel, host, &e);
  if (wd < 0) {
    if (e == ENOENT || e == ENOTDIR) return true;  // gone meanwhile: its removal is on its way
    if (e == ENOSPC) {
      if (rel.empty()) {
        filedetail::LogLine("the system's limit of folder watches is reached: " + host.string());
        SetLastError(err::kNotEnoughQuota);
        return false;
      }
      RecordGap(rel, wrel);
      return true;
    }
    if (initial && rel.empty()) {
      SetLastErrorFromErrno(e);
      return false;
    }
    filedetail::LogLine("a folder could not be watched (" + std::string(std::strerror(e)) + "): " + host.string());
    return true;
  }
  if (rel.empty()) root_wd_ = wd;
  auto old = watches_.find(wd);
  if (old != watches_.end()) wd_of_.erase(old->second.rel);
  watches_[wd] = Watch{rel, wrel};
  wd_of_[rel] = wd;
  if (!subtree_ && rel.empty() && !report) return true;

  int dfd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return true;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return true;
  }
  struct Child {
    std::string name;
    bool isdir;
  };
  std::vector<Child> children;
  while (struct dirent* de = ::readdir(d)) {
    if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
    bool isdir = de->d_type == DT_DIR;
    bool same_fs = true;
    if (de->d_type == DT_UNKNOWN || de->d_type == DT_DIR) {
      struct stat st;
      if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      isdir = S_ISDIR(st.st_mode);
      same_fs = st.st_dev == root_dev;
    }
    if (!isdir && !report) continue;
    if (isdir && !same_fs && !report) continue;
    children.push_back({de->d_name, isdir && same_fs});
    if (isdir && !same_fs) children.back().isdir = false;  // a mount point: an entry, never entered
  }
  ::closedir(d);
  const Watch self{rel, wrel};
  for (const auto& c : children) {
    std::string crel;
    std::u16string cwrel;
    if (!NameOf(self, c.name.c_str(), &crel, &cwrel)) continue;
    if (report) Emit(faction::kAdded, cwrel, c.isdir);
    if (c.isdir && subtree_ && !AddWatchTree(crel, cwrel, report, initial)) return false;
  }
  return true;
}

void DirObject::RecordGap(const std::string& rel, const std::u16string& wrel) {
  if (!gaps_.emplace(rel, wrel).second) return;
  unwatched_.store(gaps_.size());
  filedetail::LogLine("the limit of folder watches is reached; changes below " + (root / rel).string() +
                      " are not seen until it is watched again");
  Emit(faction::kUnwatched, wrel, true);
  if (next_gap_retry_ == std::chrono::steady_clock::time_point{})
    next_gap_retry_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGapRetryMs);
}

// Tries the unwatched folders again: one that can be watched now is watched
// down its tree (where that runs out of watches again, a gap further down
// is recorded and told) and told as kWatchedAgain.
void DirObject::RetryGaps() {
  retry_gaps_ = false;
  next_gap_retry_ = {};
  std::vector<std::pair<std::string, std::u16string>> gaps(gaps_.begin(), gaps_.end());
  for (const auto& [rel, wrel] : gaps) {
    struct stat st;
    if (::lstat((root / rel).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      gaps_.erase(rel);  // gone: its removal was told by its parent
      continue;
    }
    AddWatchTree(rel, wrel, false, false);  // still a gap: told once already
    if (!wd_of_.count(rel)) break;          // no watch free yet: the rest waits too
    gaps_.erase(rel);
    Emit(faction::kWatchedAgain, wrel, true);
  }
  unwatched_.store(gaps_.size());
  if (!gaps_.empty())
    next_gap_retry_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGapRetryMs);
}

// An unwatched folder that went away is no gap any more (its removal is told).
void DirObject::ForgetGaps(const std::string& rel) {
  for (auto it = gaps_.begin(); it != gaps_.end();) it = AtOrBelow(it->first, rel) ? gaps_.erase(it) : std::next(it);
  unwatched_.store(gaps_.size());
}

void DirObject::RemoveWatchTree(const std::string& rel) {
  for (auto it = watches_.begin(); it != watches_.end();) {
    const std::string& r = it->second.rel;
    if (AtOrBelow(r, rel)) {
      ::inotify_rm_watch(ifd_, it->first);
      wd_of_.erase(r);
      it = watches_.erase(it);
      retry_gaps_ = true;
    } else {
      ++it;
    }
  }
  ForgetGaps(rel);
}

void DirObject::RenameWatchTree(const std::string& from, const std::string& to, const std::u16string& wto) {
  auto renamed = [&](const std::string& rel, std::string* nrel, std::u16string* nwrel) {
    if (!AtOrBelow(rel, from)) return false;
    std::string tail = rel.substr(from.size());
    std::u16string wtail = Utf8To16(tail);
    std::replace(wtail.begin(), wtail.end(), u'/', u'\\');
    *nrel = to + tail;
    *nwrel = wto + wtail;
    return true;
  };
  for (auto& [wd, w] : watches_) {
    std::string nrel;
    std::u16string nwrel;
    if (!renamed(w.rel, &nrel, &nwrel)) continue;
    wd_of_.erase(w.rel);
    w.rel = std::move(nrel);
    w.wrel = std::move(nwrel);
    wd_of_[w.rel] = wd;
  }
  std::map<std::string, std::u16string> gaps;
  for (auto& [rel, wrel] : gaps_) {
    std::string nrel;
    std::u16string nwrel;
    if (renamed(rel, &nrel, &nwrel))
      gaps.emplace(std::move(nrel), std::move(nwrel));
    else
      gaps.emplace(rel, wrel);
  }
  gaps_ = std::move(gaps);
}

// ---- records ----

// The placeholder layer's own writes (transfers, dehydrations) are not told.
bool DirObject::OwnPlaceholderChange(const std::string& rel) { return cf::IsPlaceholderLayerChange(root / rel); }

// A file written and closed: what it holds now was told. A later close or
// attribute change counts only if its last-write time has moved past this.
void DirObject::MarkWrittenAndClosed(const std::string& rel) {
  if (stats_.size() >= kMaxStatCache && !stats_.count(rel)) stats_.clear();
  stats_[rel] = Stat{-1, RealtimeNowNs()};
}

// Whether a file's size or last-write time differ from what was last seen.
// A file never seen counts on an attribute event when its last-write time is
// its change time (as a touch or a truncation leaves it), and on a close
// after writing (written through a mapping, say) when it was last written
// since the watch began.
bool DirObject::ContentChanged(const std::string& rel, bool on_attrib) {
  struct stat st;
  if (::fstatat(AT_FDCWD, (root / rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  Stat now{st.st_size, st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec};
  auto it = stats_.find(rel);
  bool changed;
  if (it != stats_.end()) {
    changed = it->second.size < 0 ? now.mtime_ns > it->second.mtime_ns
                                  : it->second.size != now.size || it->second.mtime_ns != now.mtime_ns;
  } else if (on_attrib) {
    changed = st.st_mtim.tv_sec == st.st_ctim.tv_sec && st.st_mtim.tv_nsec == st.st_ctim.tv_nsec;
  } else {
    changed = now.mtime_ns >= started_ns_;
  }
  if (stats_.size() >= kMaxStatCache && it == stats_.end()) stats_.clear();
  stats_[rel] = now;
  return changed;
}

void DirObject::Emit(uint32_t action, const std::u16string& name, bool isdir, bool pair) {
  if (action == faction::kModified) {
    if (!(filter_ & (fnotify::kSize | fnotify::kLastWrite))) return;
  } else if (!IsLayerNotice(action) && !(filter_ & (isdir ? fnotify::kDirName : fnotify::kFileName))) {
    return;
  }
  batch_.push_back(Rec{action, name, pair});
}

void DirObject::EmitParentChange(const Watch& w) {
  if (!w.rel.empty()) Emit(faction::kModified, w.wrel, true);
}

void DirObject::AppendLocked(Rec&& r) {
  // The second record of a pair is never folded into an earlier one: its
  // first is already kept and must be followed by it.
  const bool second = last_was_pair_;
  last_was_pair_ = r.pair;
  if (!second && !r.pair && (r.action == faction::kModified || r.action == faction::kAdded)) {
    auto it = last_of_name_.find(r.name);
    if (it != last_of_name_.end() && it->second >= front_seq_ && pending_[it->second - front_seq_].action == r.action &&
        !pending_[it->second - front_seq_].pair)
      return;
  }
  if (pending_.size() >= cap_ && !IsLayerNotice(r.action)) {
    overflow_ = true;
    DropKeptLocked();
    return;
  }
  last_of_name_[r.name] = next_seq_++;
  pending_.push_back(std::move(r));
}

// Drops what was kept, as an overflow does; the layer's own notices stay.
void DirObject::DropKeptLocked() {
  std::vector<Rec> notices;
  for (auto& r : pending_)
    if (IsLayerNotice(r.action)) notices.push_back(std::move(r));
  pending_.clear();
  last_of_name_.clear();
  front_seq_ = next_seq_;
  last_was_pair_ = false;
  for (auto& r : notices) {
    last_of_name_[r.name] = next_seq_++;
    pending_.push_back(std::move(r));
  }
}

void DirObject::TryCompleteLocked() {
  if (!armed_ || !queue) return;
  auto post = [&](Completion c) {
    armed_ = false;
    queue->Post(c);
  };
  if (lost_error_) return post({0, key, ov_, false, lost_error_});
  if (overflow_) {
    overflow_ = false;
    std::memset(buf_, 0, 12);
    return post({0, key, ov_, true, 0});
  }
  if (pending_.empty()) return;
  uint32_t offset = 0, last = 0, end = 0;
  size_t taken = 0;
  while (taken < pending_.size()) {
    size_t n = pending_[taken].pair && taken + 1 < pending_.size() ? 2 : 1;
    uint32_t need = 0;
    for (size_t k = 0; k < n; ++k) need += AlignedSize(pending_[taken + k].name);
    if (offset + need > len_) {
      if (taken == 0) {
        // A record larger than the whole buffer: it cannot be told.
        for (size_t k = 0; k < n; ++k) pending_.pop_front();
        front_seq_ += n;
        if (pending_.empty()) last_of_name_.clear();
        std::memset(buf_, 0, 12);
        return post({0, key, ov_, true, 0});
      }
      break;
    }
    for (size_t k = 0; k < n; ++k) {
      const Rec& r = pending_[taken + k];
      auto* fni = reinterpret_cast<FileNotifyInformation*>(buf_ + offset);
      uint32_t name_bytes = static_cast<uint32_t>(r.name.size()) * 2;
      fni->next_entry_offset = 0;
      fni->action = r.action;
      fni->file_name_length = name_bytes;
      std::memcpy(fni->file_name, r.name.data(), name_bytes);
      if (offset > 0) reinterpret_cast<FileNotifyInformation*>(buf_ + last)->next_entry_offset = offset - last;
      last = offset;
      end = offset + 12 + name_bytes;
      offset += AlignedSize(r.name);
    }
    taken += n;
  }
  for (size_t k = 0; k < taken; ++k) pending_.pop_front();
  front_seq_ += taken;
  if (pending_.empty()) last_of_name_.clear();
  post({end, key, ov_, true, 0});
}

// ---- the reader ----

void DirObject::Run() {
  std::vector<pollfd> fds;
  while (!stop_.load()) {
    if (uint32_t e = fail_with_.exchange(0)) return ReadFailed(e);
    const bool paused = paused_.load();
    if (pause_seen_.load() != paused) {
      {
        std::lock_guard<std::mutex> g(pause_mu_);
        pause_seen_.store(paused);
      }
      pause_cv_.notify_all();
    }
    fds.clear();
    fds.push_back({efd_, POLLIN, 0});
    if (mfd_ >= 0) fds.push_back({mfd_, POLLPRI, 0});
    if (!paused) fds.push_back({ifd_, POLLIN, 0});
    int timeout = -1;
    if (!gaps_.empty() && next_gap_retry_ != std::chrono::steady_clock::time_point{}) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_gap_retry_ -
                                                                        std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, kGapRetryMs));
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadFailed(ErrorFromErrno(errno));
    }
    if (stop_.load()) break;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t r = ::read(efd_, &v, sizeof v);
    }
    if (mfd_ >= 0 && (fds[1].revents & (POLLPRI | POLLERR))) {
      char sink[4096];
      ::lseek(mfd_, 0, SEEK_SET);
      while (::read(mfd_, sink, sizeof sink) > 0) {
      }
      CheckRootIdentity();
    }
    if (!paused && (fds.back().revents & POLLIN)) Drain();
    if (!gaps_.empty() && (retry_gaps_ || (next_gap_retry_ != std::chrono::steady_clock::time_point{} &&
                                           std::chrono::steady_clock::now() >= next_gap_retry_))) {
      RetryGaps();
      Publish();
    }
    {
      std::lock_guard<std::mutex> g(m_);
      if (lost_error_) break;
    }
  }
}

void DirObject::CheckRootIdentity() {
  struct stat st, held;
  if (::stat(root.c_str(), &st) != 0 || st.st_dev != root_dev || st.st_ino != root_ino ||
      (::fstat(dir.fd(), &held) == 0 && held.st_nlink == 0))
    RootLost();
}

void DirObject::RootLost() { ReadFailed(err::kFileNotFound); }

// What was kept is dropped and this read and every later one fail with `error`.
void DirObject::ReadFailed(uint32_t error) {
  batch_.clear();
  held_.clear();
  std::lock_guard<std::mutex> g(m_);
  if (lost_error_) return;
  pending_.clear();
  last_of_name_.clear();
  front_seq_ = next_seq_;
  overflow_ = false;
  lost_error_ = error;
  TryCompleteLocked();
}

// Hands what the events made to the kept records and completes the armed read.
void DirObject::Publish() {
  std::lock_guard<std::mutex> g(m_);
  if (lost_error_) return;
  for (auto& r : batch_) AppendLocked(std::move(r));
  batch_.clear();
  TryCompleteLocked();
}

void DirObject::Drain() {
  alignas(struct inotify_event) char buf[65536];
  for (;;) {
    ssize_t n = ::read(ifd_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return ReadFailed(ErrorFromErrno(errno));
      if (!held_.empty()) {
        // MOVED_FROMs last in the queue: give their partners a moment.
        Publish();
        pollfd p{ifd_, POLLIN, 0};
        if (::poll(&p, 1, kPartnerWaitMs) > 0) continue;
        FlushAllHeld();
      }
      break;
    }
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + ev->len;
      Process(ev);
      std::lock_guard<std::mutex> g(m_);
      if (lost_error_) return;
    }
    // What one read gave goes on at once: a queue that never runs dry holds
    // nothing back (a pair's two records are made together).
    Publish();
  }
  Publish();
}

void DirObject::FlushHeld(const Held& h) {
  auto w = watches_.find(h.wd);
  if (w == watches_.end()) return;
  std::string rel;
  std::u16string wrel;
  Watch parent = w->second;
  if (!NameOf(parent, h.name.c_str(), &rel, &wrel)) return;
  if (h.isdir) RemoveWatchTree(rel);
  stats_.erase(rel);
  written_.erase(rel);
  Emit(faction::kRemoved, wrel, h.isdir);
  EmitParentChange(parent);
}

void DirObject::FlushHeldOf(int wd) {
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->wd != wd) {
      ++it;
      continue;
    }
    Held h = std::move(*it);
    it = held_.erase(it);
    FlushHeld(h);
  }
}

void DirObject::FlushAgedHeld() {
  while (!held_.empty() && events_ - held_.front().at > kPartnerMaxEvents) {
    Held h = std::move(held_.front());
    held_.pop_front();
    FlushHeld(h);
  }
}

void DirObject::FlushAllHeld() {
  while (!held_.empty()) {
    Held h = std::move(held_.front());
    held_.pop_front();
    FlushHeld(h);
  }
}

void DirObject::Process(const struct inotify_event* ev) {
  uint32_t mask = ev->mask;
  ++events_;
  if (mask & IN_Q_OVERFLOW) {
    held_.clear();
    batch_.clear();
    std::lock_guard<std::mutex> g(m_);
    DropKeptLocked();
    overflow_ = true;
    return;
  }
  if (mask & IN_UNMOUNT) return RootLost();
  if (ev->wd == parent_wd_ && parent_wd_ != root_wd_) {
    if (ev->len && root.filename() == ev->name) CheckRootIdentity();
    return;
  }
  if (ev->wd == root_wd_ && (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) return RootLost();
  const bool is_to = (mask & IN_MOVED_TO) != 0;
  std::optional<Held> from;
  if (is_to) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->cookie != ev->cookie) continue;
      from = std::move(*it);
      held_.erase(it);
      break;
    }
  }
  // The folder's names changed after its waiting MOVED_FROMs: they had no
  // partner (see Held).
  if (mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_IGNORED)) FlushHeldOf(ev->wd);
  FlushAgedHeld();
  auto wit = watches_.find(ev->wd);
  if (mask & IN_IGNORED) {
    if (wit != watches_.end()) {
      // The name may be watched again by now, as another folder.
      if (auto at = wd_of_.find(wit->second.rel); at != wd_of_.end() && at->second == ev->wd) wd_of_.erase(at);
      watches_.erase(wit);
      retry_gaps_ = true;
    }
    return;
  }
  if (wit == watches_.end()) return;  // a folder no longer watched: a late event
  if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) return;  // its parent tells
  if (ev->len == 0 || ev->name[0] == '\0') return;
  const Watch w = wit->second;
  const bool isdir = (mask & IN_ISDIR) != 0;
  std::string rel;
  std::u16string wrel;

  if (mask & IN_MOVED_FROM) {
    held_.push_back(Held{ev->cookie, ev->wd, ev->name, isdir, events_});
    return;
  }
  if (from) {
    auto fw = watches_.find(from->wd);
    std::string frel;
    std::u16string fwrel;
    bool from_ok = fw != watches_.end() && NameOf(fw->second, from->name.c_str(), &frel, &fwrel);
    bool to_ok = NameOf(w, ev->name, &rel, &wrel);
    if (!from_ok && !to_ok) return;
    if (isdir) {
      if (from_ok && to_ok) {
        RenameWatchTree(frel, rel, wrel);
      } else if (from_ok) {
        RemoveWatchTree(frel);
      }
    }
    if (from_ok) {
      auto s = stats_.find(frel);
      if (s != stats_.end()) {
        if (to_ok) stats_[rel] = s->second;
        stats_.erase(frel);
      }
      if (written_.erase(frel) && to_ok) written_.insert(rel);
    }
    if (from_ok && to_ok) {
      if (from->wd == ev->wd) {
        Emit(faction::kRenamedOldName, fwrel, isdir, true);
        Emit(faction::kRenamedNewName, wrel, isdir);
        EmitParentChange(w);
      } else {
        Emit(faction::kRemoved, fwrel, isdir, true);
        Emit(faction::kAdded, wrel, isdir);
        EmitParentChange(fw->second);
        EmitParentChange(w);
      }
    } else if (from_ok) {
      Emit(faction::kRemoved, fwrel, isdir);
      EmitParentChange(fw->second);
    } else {
      Emit(faction::kAdded, wrel, isdir);
      EmitParentChange(w);
      if (isdir && subtree_) AddWatchTree(rel, wrel, true, false);
    }
    return;
  }
  if (!NameOf(w, ev->name, &rel, &wrel)) return;

  if (is_to) {
    // Moved in from outside the tree: watched, then searched, so that what
    // is made in it before its watch holds is told too.
    Emit(faction::kAdded, wrel, isdir);
    EmitParentChange(w);
    if (isdir && subtree_) AddWatchTree(rel, wrel, true, false);
    return;
  }
  if (mask & IN_CREATE) {
    // A file just created: its addition tells what the first writer does
    // until it closes the file.
    if (!isdir) {
      if (written_.size() >= kMaxStatCache) written_.clear();
      written_.insert(rel);
    }
    Emit(faction::kAdded, wrel, isdir);
    EmitParentChange(w);
    if (isdir && subtree_) AddWatchTree(rel, wrel, true, false);
    return;
  }
  if (mask & IN_DELETE) {
    stats_.erase(rel);
    written_.erase(rel);
    // A removed folder's watch goes with its name at once. Its own end
    // comes only when the last holder of the folder lets go, which may be
    // after a folder of the same name is made: that one must get a watch
    // of its own, or what is put into it goes untold.
    if (isdir) {
      if (auto at = wd_of_.find(rel); at != wd_of_.end()) {
        ::inotify_rm_watch(ifd_, at->second);
        watches_.erase(at->second);
        wd_of_.erase(at);
        retry_gaps_ = true;
      }
      ForgetGaps(rel);
    }
    Emit(faction::kRemoved, wrel, isdir);
    EmitParentChange(w);
    return;
  }
  if (isdir) return;  // a folder's own data and attributes are not reported
  if (mask & IN_MODIFY) {
    // A write taken for the layer's own is not told: its close is looked
    // at again.
    if (OwnPlaceholderChange(rel)) return;
    if (written_.size() >= kMaxStatCache) written_.clear();
    written_.insert(rel);
    Emit(faction::kModified, wrel, false);
    return;
  }
  if (mask & (IN_CLOSE_WRITE | IN_ATTRIB)) {
    const bool closing = (mask & IN_CLOSE_WRITE) != 0;
    if (closing && written_.erase(rel)) {  // told by its MODIFY or addition records
      MarkWrittenAndClosed(rel);
      return;
    }
    bool changed = ContentChanged(rel, !closing);
    if (!changed || OwnPlaceholderChange(rel)) return;
    Emit(faction::kModified, wrel, false);
  }
}

}  // namespace

// ---- the calls -----------------------------------------------------------------------

KHandle CreateCompletionQueue() { return RegisterKObject(std::make_shared<CompletionQueue>(), kQueueAllAccess); }

bool AssociateWithCompletionQueue(KHandle queue, KHandle object, uintptr_t key) {
  auto q = KObjectAs<CompletionQueue>(queue);
  auto d = KObjectAs<DirObject>(object);
  if (!q || !d) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (d->queue) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  d->queue = std::move(q);
  d->key = key;
  return true;
}

bool PostQueuedCompletion(KHandle queue, uint32_t bytes, uintptr_t key, Overlapped* overlapped) {
  auto q = KObjectAs<CompletionQueue>(queue);
  if (!q) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  q->Post({bytes, key, overlapped, true, 0});
  return true;
}

bool GetQueuedCompletion(KHandle queue, uint32_t* bytes, uintptr_t* key, Overlapped** overlapped, uint32_t ms) {
  auto q = KObjectAs<CompletionQueue>(queue);
  if (overlapped) *overlapped = nullptr;
  if (!q) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  Completion c;
  if (!q->Get(&c, ms)) {
    SetLastError(kWaitTimeout);
    return false;
  }
  if (bytes) *bytes = c.bytes;
  if (key) *key = c.key;
  if (overlapped) *overlapped = c.overlapped;
  if (!c.ok) {
    SetLastError(c.error);
    return false;
  }
  SetLastError(err::kSuccess);
  return true;
}

KHandle OpenDirectoryHandle(std::u16string_view path, uint32_t access, uint32_t share, uint32_t disposition,
                            uint32_t flags) {
  if (disposition != fdisp::kOpenExisting || !(access & kFileListDirectory)) {
    SetLastError(err::kInvalidParameter);
    return {};
  }
  File f = File::Open(path, access & ~(fflag::kOverlapped), share, disposition,
                      flags & ~fflag::kOverlapped);
  if (!f) return {};
  struct stat st;
  if (::fstat(f.fd(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(err::kDirectory);
    return {};
  }
  auto d = std::make_shared<DirObject>();
  d->root = f.host_path();
  d->root_dev = st.st_dev;
  d->root_ino = st.st_ino;
  d->dir = std::move(f);
  return RegisterKObject(d, kDirAllAccess);
}

bool ReadDirectoryChanges(KHandle dir, void* buffer, uint32_t length, bool watch_subtree, uint32_t filter,
                          uint32_t* bytes_returned, Overlapped* overlapped) {
  auto d = KObjectAs<DirObject>(dir);
  if (!d) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (!d->queue) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  if (bytes_returned) *bytes_returned = 0;
  return d->Arm(static_cast<uint8_t*>(buffer), length, watch_subtree, filter, overlapped);
}

bool ReadDirChangeState(KHandle dir, DirChangeState* state) {
  auto d = KObjectAs<DirObject>(dir);
  if (!d) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  *state = d->State();
  return true;
}

bool PauseDirChangeReader(KHandle dir, bool paused) {
  auto d = KObjectAs<DirObject>(dir);
  if (!d) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  d->Pause(paused);
  return true;
}

bool FailDirChangeReader(KHandle dir, uint32_t error) {
  auto d = KObjectAs<DirObject>(dir);
  if (!d || error == 0) {
    SetLastError(d ? err::kInvalidParameter : err::kInvalidHandle);
    return false;
  }
  d->FailReads(error);
  return true;
}

}  // namespace plat
