// The names of the folders that placeholders are created in, folded, for the
// clash test of a create. A provider creates one placeholder a call while it
// lists a server folder: listing the folder at every call made a folder of
// n items cost n listings of up to n names. The names of a few folders are
// kept instead, each folder watched (inotify) for entries made, removed or
// renamed by anyone, and brought up to date from those events at each use.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cloudfiles_internal.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace plat::cfdetail {

namespace {

std::u16string FoldedName(std::string_view name) {
  std::u16string s = Utf8To16(name);
  ToLowerInPlace(s);
  return s;
}

// One folder's names: the exact ones (so that an entry seen both in the
// listing and in an event counts once) and how many fold to each form.
struct Names {
  std::unordered_set<std::string> exact;
  std::unordered_map<std::u16string, int> folded;
  void Add(const std::string& name) {
    if (exact.insert(name).second) ++folded[FoldedName(name)];
  }
  void Remove(const std::string& name) {
    if (exact.erase(name) == 0) return;
    auto it = folded.find(FoldedName(name));
    if (it != folded.end() && --it->second == 0) folded.erase(it);
  }
  bool Has(const std::u16string& f) const { return folded.count(f) != 0; }
};

struct Watched {
  dev_t dev = 0;
  ino_t ino = 0;
  std::shared_ptr<Names> names;  // a batch of creates may hold it past an eviction
  uint64_t used = 0;
};

// At most this many folders are kept, and no more names in all than
// kMaxKeptNames (the folders used last; one folder bigger than that alone).
constexpr size_t kMaxWatched = 256;
constexpr size_t kMaxKeptNames = 500'000;
constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

class Cache {
 public:
  std::mutex mu;

  // The folder's names, up to date; null when it cannot be watched (the
  // caller lists it). Under mu, as every use of the names is.
  std::shared_ptr<Names> NamesOf(const Root& root, const std::string& rel_dir) {
    if (!Ready()) return nullptr;
    Drain();
    int dir = OpenInRoot(root, rel_dir, O_RDONLY | O_DIRECTORY);
    if (dir < 0) return nullptr;
    struct stat st;
    std::shared_ptr<Names> out;
    if (::fstat(dir, &st) == 0) {
      auto at = byInode_.find({st.st_dev, st.st_ino});
      if (at != byInode_.end()) {
        Watched& w = watched_.at(at->second);
        w.used = ++clock_;
        out = w.names;
      } else {
        out = Watch(dir, st, root, rel_dir);
      }
    }
    ::close(dir);
    return out;
  }

 private:
  bool Ready() {
    if (fd_ < 0 && !failed_) {
      fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      failed_ = fd_ < 0;
    }
    return fd_ >= 0;
  }

  // Watched first, listed then: an entry made or removed meanwhile shows in
  // an event that the next drain applies over the listing, and applying an
  // event twice changes nothing.
  std::shared_ptr<Names> Watch(int dir, const struct stat& st, const Root& root, const std::string& rel_dir) {
    if (watched_.size() >= kMaxWatched) Evict();
    const std::string self = "/proc/self/fd/" + std::to_string(dir);
    int wd = ::inotify_add_watch(fd_, self.c_str(), kEvents);
    if (wd < 0) return nullptr;
    std::vector<std::string> names;
    if (!ListInRoot(root, rel_dir, &names)) {
      Forget(wd);
      return nullptr;
    }
    // A folder whose watch the kernel gave the number of one still kept
    // (the watch of a folder removed, its events not drained yet) replaces it.
    if (auto was = watched_.find(wd); was != watched_.end()) byInode_.erase({was->second.dev, was->second.ino});
    for (size_t kept = KeptNames(wd); kept && kept + names.size() > kMaxKeptNames; kept = KeptNames(wd)) Evict(wd);
    Watched& w = watched_[wd];
    w = Watched();
    w.dev = st.st_dev;
    w.ino = st.st_ino;
    w.used = ++clock_;
    w.names = std::make_shared<Names>();
    for (auto& n : names) w.names->Add(n);
    byInode_[{w.dev, w.ino}] = wd;
    return w.names;
  }

  void Forget(int wd) {
    ::inotify_rm_watch(fd_, wd);
    Drop(watched_.find(wd));
  }

  void Drop(std::map<int, Watched>::iterator it) {
    if (it == watched_.end()) return;
    auto at = byInode_.find({it->second.dev, it->second.ino});
    if (at != byInode_.end() && at->second == it->first) byInode_.erase(at);
    watched_.erase(it);
  }

  // The names of the kept folders but the one watched as `but`.
  size_t KeptNames(int but) const {
    size_t n = 0;
    for (auto& [wd, w] : watched_)
      if (wd != but && w.names) n += w.names->exact.size();
    return n;
  }

  // The folder used longest ago, but the one watched as `but`.
  void Evict(int but = -1) {
    auto oldest = watched_.end();
    for (auto it = watched_.begin(); it != watched_.end(); ++it)
      if (it->first != but && (oldest == watched_.end() || it->second.used < oldest->second.used)) oldest = it;
    if (oldest != watched_.end()) Forget(oldest->first);
  }

  void Drain() {
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;  // EAGAIN: all taken
      }
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {  // events lost: every folder is listed again
          for (auto& [wd, w] : watched_) ::inotify_rm_watch(fd_, wd);
          watched_.clear();
          byInode_.clear();
          continue;
        }
        auto it = watched_.find(ev->wd);
        if (it == watched_.end()) continue;
        if (ev->mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
          Drop(it);
          continue;
        }
        if (!ev->len) continue;
        std::string name(ev->name);
        if (ev->mask & (IN_CREATE | IN_MOVED_TO)) it->second.names->Add(name);
        else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) it->second.names->Remove(name);
      }
    }
  }

  int fd_ = -1;
  bool failed_ = false;
  uint64_t clock_ = 0;
  std::map<int, Watched> watched_;
  std::map<std::pair<dev_t, ino_t>, int> byInode_;  // the watched folders by inode
};

Cache& TheCache() {
  static Cache* c = new Cache();
  return *c;
}

}  // namespace

struct FolderNames::State {
  std::shared_ptr<Names> names;
  bool kept = false;  // the cache's (used under its lock), or listed for this batch alone
};

FolderNames::FolderNames(const Root& root, const std::string& rel_dir) : s_(new State) {
  Cache& c = TheCache();
  {
    std::lock_guard<std::mutex> lock(c.mu);
    s_->names = c.NamesOf(root, rel_dir);
  }
  s_->kept = s_->names != nullptr;
  if (s_->kept) return;
  s_->names = std::make_shared<Names>();
  std::vector<std::string> names;
  ListInRoot(root, rel_dir, &names);
  for (auto& n : names) s_->names->Add(n);
}

FolderNames::~FolderNames() { delete s_; }

bool FolderNames::Taken(const std::u16string& folded) const {
  if (!s_->kept) return s_->names->Has(folded);
  std::lock_guard<std::mutex> lock(TheCache().mu);
  return s_->names->Has(folded);
}

void FolderNames::Made(const std::string& name) {
  if (!s_->kept) return s_->names->Add(name);
  std::lock_guard<std::mutex> lock(TheCache().mu);
  s_->names->Add(name);
}

}  // namespace plat::cfdetail
