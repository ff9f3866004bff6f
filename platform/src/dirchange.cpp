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
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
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
constexpr int kPartnerWaitMs = 20;       // how long a lone MOVED_FROM waits for its MOVED_TO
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

struct Watch {
  std::string rel;      // host path below the root ("" for the root), "/" separated
  std::u16string wrel;  // the same in the system's form, "\" separated
};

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
    return DirChangeState{pending_.size(), overflow_, lost_error_ != 0};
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
  std::unordered_map<int, Watch> watches_;
  std::unordered_map<std::string, int> wd_of_;
  struct Stat {
    int64_t size;
    int64_t mtime_ns;
  };
  std::unordered_map<std::string, Stat> stats_;
  // Files written since they were opened for writing: their MODIFY has told
  // it, so the CLOSE_WRITE that ends the writing adds nothing.
  std::unordered_set<std::string> written_;
  struct Held {
    bool set = false;
    uint32_t cookie = 0;
    int wd = -1;
    std::string name;
    bool isdir = false;
  } held_;
  std::vector<Rec> batch_;
  std::vector<bool> batch_dir_;

  bool StartLocked(bool subtree, uint32_t filter);
  void Shutdown();
  void Run();
  void Drain();
  void Process(const struct inotify_event* ev);
  void FlushHeld();
  void RootLost();
  void CheckRootIdentity();

  bool AddWatchTree(const std::string& rel, const std::u16string& wrel, bool report, bool initial);
  void RemoveWatchTree(const std::string& rel);
  void RenameWatchTree(const std::string& from, const std::string& to, const std::u16string& wto);
  bool NameOf(const Watch& w, const char* name, std::string* rel, std::u16string* wrel);
  void Emit(uint32_t action, const std::u16string& name, bool isdir, bool pair = false);
  void EmitParentChange(const Watch& w);
  bool OwnPlaceholderChange(const std::string& rel);
  bool ContentChanged(const std::string& rel, bool on_attrib);

  void AppendLocked(Rec&& r);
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
    SetLastError(e);
    return false;
  }
  started_ = true;
  reader_ = std::thread([this] { Run(); });
  return true;
}

void DirObject::Shutdown() {
  if (reader_.joinable()) {
    stop_.store(true);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(efd_, &one, sizeof one);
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

// Watches the folder `rel` and (for a subtree read) every folder below it,
// never following a link or entering another file system; with `report`
// every entry found below it is reported as added, parents first.
bool DirObject::AddWatchTree(const std::string& rel, const std::u16string& wrel, bool report, bool initial) {
  fs::path host = rel.empty() ? root : root / rel;
  int wd = ::inotify_add_watch(ifd_, host.c_str(), kWatchMask);
  if (wd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return true;  // gone meanwhile: its removal is on its way
    if (e == ENOSPC) {
      if (initial) {
        filedetail::LogLine("the system's limit of folder watches is reached: " + host.string());
        SetLastError(err::kNotEnoughQuota);
        return false;
      }
      filedetail::LogLine("the system's limit of folder watches is reached; changes below " + host.string() +
                          " are not seen");
      std::lock_guard<std::mutex> g(m_);
      overflow_ = true;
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

void DirObject::RemoveWatchTree(const std::string& rel) {
  std::string prefix = rel + "/";
  for (auto it = watches_.begin(); it != watches_.end();) {
    const std::string& r = it->second.rel;
    if (r == rel || r.compare(0, prefix.size(), prefix) == 0) {
      ::inotify_rm_watch(ifd_, it->first);
      wd_of_.erase(r);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

void DirObject::RenameWatchTree(const std::string& from, const std::string& to, const std::u16string& wto) {
  std::string prefix = from + "/";
  for (auto& [wd, w] : watches_) {
    if (w.rel == from || w.rel.compare(0, prefix.size(), prefix) == 0) {
      std::string tail = w.rel.substr(from.size());
      std::u16string wtail = Utf8To16(tail);
      std::replace(wtail.begin(), wtail.end(), u'/', u'\\');
      wd_of_.erase(w.rel);
      w.rel = to + tail;
      w.wrel = wto + wtail;
      wd_of_[w.rel] = wd;
    }
  }
}

// ---- records ----

// The placeholder layer's own writes (transfers, dehydrations) are not told.
bool DirObject::OwnPlaceholderChange(const std::string& rel) { return cf::IsPlaceholderLayerChange(root / rel); }

// Whether a file's size or last-write time differ from what was last seen
// (an attribute event of a file never seen counts when its last-write time
// is its change time, as a touch or a truncation leaves it).
bool DirObject::ContentChanged(const std::string& rel, bool on_attrib) {
  struct stat st;
  if (::fstatat(AT_FDCWD, (root / rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return !on_attrib;
  Stat now{st.st_size, st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec};
  auto it = stats_.find(rel);
  bool changed;
  if (it != stats_.end()) {
    changed = it->second.size != now.size || it->second.mtime_ns != now.mtime_ns;
  } else {
    changed = !on_attrib || (st.st_mtim.tv_sec == st.st_ctim.tv_sec && st.st_mtim.tv_nsec == st.st_ctim.tv_nsec);
  }
  if (stats_.size() >= kMaxStatCache && it == stats_.end()) stats_.clear();
  stats_[rel] = now;
  return changed;
}

void DirObject::Emit(uint32_t action, const std::u16string& name, bool isdir, bool pair) {
  if (action == faction::kModified) {
    if (!(filter_ & (fnotify::kSize | fnotify::kLastWrite))) return;
  } else if (!(filter_ & (isdir ? fnotify::kDirName : fnotify::kFileName))) {
    return;
  }
  batch_.push_back(Rec{action, name, pair});
}

void DirObject::EmitParentChange(const Watch& w) {
  if (!w.rel.empty()) Emit(faction::kModified, w.wrel, true);
}

void DirObject::AppendLocked(Rec&& r) {
  if (!r.pair && (r.action == faction::kModified || r.action == faction::kAdded)) {
    auto it = last_of_name_.find(r.name);
    if (it != last_of_name_.end() && it->second >= front_seq_ && pending_[it->second - front_seq_].action == r.action &&
        !pending_[it->second - front_seq_].pair)
      return;
  }
  if (pending_.size() >= cap_) {
    overflow_ = true;
    pending_.clear();
    last_of_name_.clear();
    front_seq_ = next_seq_;
    return;
  }
  last_of_name_[r.name] = next_seq_++;
  pending_.push_back(std::move(r));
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
    fds.clear();
    fds.push_back({ifd_, POLLIN, 0});
    fds.push_back({efd_, POLLIN, 0});
    if (mfd_ >= 0) fds.push_back({mfd_, POLLPRI, 0});
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stop_.load()) break;
    if (fds.size() > 2 && (fds[2].revents & (POLLPRI | POLLERR))) {
      char sink[4096];
      ::lseek(mfd_, 0, SEEK_SET);
      while (::read(mfd_, sink, sizeof sink) > 0) {
      }
      CheckRootIdentity();
    }
    if (fds[0].revents & POLLIN) Drain();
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

void DirObject::RootLost() {
  batch_.clear();
  held_.set = false;
  std::lock_guard<std::mutex> g(m_);
  if (lost_error_) return;
  pending_.clear();
  last_of_name_.clear();
  front_seq_ = next_seq_;
  overflow_ = false;
  lost_error_ = err::kFileNotFound;
  TryCompleteLocked();
}

void DirObject::Drain() {
  alignas(struct inotify_event) char buf[65536];
  bool lost = false;
  for (;;) {
    ssize_t n = ::read(ifd_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (held_.set) {
        // A MOVED_FROM last in the queue: give its partner a moment.
        pollfd p{ifd_, POLLIN, 0};
        if (::poll(&p, 1, kPartnerWaitMs) > 0) continue;
        FlushHeld();
      }
      break;
    }
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + ev->len;
      Process(ev);
      std::lock_guard<std::mutex> g(m_);
      if (lost_error_) {
        lost = true;
        break;
      }
    }
    if (lost) break;
  }
  if (lost) return;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto& r : batch_) AppendLocked(std::move(r));
    batch_.clear();
    TryCompleteLocked();
  }
}

void DirObject::FlushHeld() {
  if (!held_.set) return;
  held_.set = false;
  auto w = watches_.find(held_.wd);
  if (w == watches_.end()) return;
  std::string rel;
  std::u16string wrel;
  Watch parent = w->second;
  if (!NameOf(parent, held_.name.c_str(), &rel, &wrel)) return;
  if (held_.isdir) RemoveWatchTree(rel);
  stats_.erase(rel);
  Emit(faction::kRemoved, wrel, held_.isdir);
  EmitParentChange(parent);
}

void DirObject::Process(const struct inotify_event* ev) {
  uint32_t mask = ev->mask;
  if (mask & IN_Q_OVERFLOW) {
    FlushHeld();
    batch_.clear();
    std::lock_guard<std::mutex> g(m_);
    pending_.clear();
    last_of_name_.clear();
    front_seq_ = next_seq_;
    overflow_ = true;
    return;
  }
  if (mask & IN_UNMOUNT) return RootLost();
  if (ev->wd == parent_wd_ && parent_wd_ != root_wd_) {
    if (ev->len && root.filename() == ev->name) CheckRootIdentity();
    return;
  }
  if (ev->wd == root_wd_ && (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) return RootLost();
  bool is_to = (mask & IN_MOVED_TO) != 0;
  if (held_.set && !(is_to && ev->cookie == held_.cookie)) FlushHeld();
  auto wit = watches_.find(ev->wd);
  if (mask & IN_IGNORED) {
    if (wit != watches_.end()) {
      wd_of_.erase(wit->second.rel);
      watches_.erase(wit);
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
    held_ = Held{true, ev->cookie, ev->wd, ev->name, isdir};
    return;
  }
  if (is_to && held_.set && ev->cookie == held_.cookie) {
    Held from = held_;
    held_.set = false;
    auto fw = watches_.find(from.wd);
    std::string frel;
    std::u16string fwrel;
    bool from_ok = fw != watches_.end() && NameOf(fw->second, from.name.c_str(), &frel, &fwrel);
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
    }
    if (from_ok && to_ok) {
      if (from.wd == ev->wd) {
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
    }
    return;
  }
  if (!NameOf(w, ev->name, &rel, &wrel)) return;

  if (is_to) {  // moved in from outside the tree
    if (isdir && subtree_) AddWatchTree(rel, wrel, false, false);
    Emit(faction::kAdded, wrel, isdir);
    EmitParentChange(w);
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
    Emit(faction::kRemoved, wrel, isdir);
    EmitParentChange(w);
    return;
  }
  if (isdir) return;  // a folder's own data and attributes are not reported
  if (mask & IN_MODIFY) {
    if (written_.size() >= kMaxStatCache) written_.clear();
    written_.insert(rel);
    if (OwnPlaceholderChange(rel)) return;
    Emit(faction::kModified, wrel, false);
    return;
  }
  if (mask & (IN_CLOSE_WRITE | IN_ATTRIB)) {
    const bool closing = (mask & IN_CLOSE_WRITE) != 0;
    if (closing && written_.erase(rel)) {  // told by its MODIFY or addition records
      stats_.erase(rel);                    // what was seen of it before is old now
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

}  // namespace plat
