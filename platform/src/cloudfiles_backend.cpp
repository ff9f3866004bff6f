// The backend of the placeholder layer: which one the process has (CfSim's
// unless another was set), and the layer's access to the files of a root
// through the root's backing folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "cloudfiles_internal.h"

namespace plat::cfdetail {
namespace {

// CfSim plays programs on the root's folder itself: that is the backing
// folder. Its programs' reads are held by the layer while they run (ReadRange),
// so no file counts as open with data access beyond them.
class SimBackend final : public cf::Backend {
 public:
  bool IsOpenWithDataAccess(dev_t, ino_t) override { return false; }
  void FileChanged(dev_t, ino_t, uint32_t) override {}
  int OpenBackingFolder(const fs::path& root) override {
    return ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
};

SimBackend& Sim() {
  static SimBackend* s = new SimBackend();
  return *s;
}

std::atomic<cf::Backend*> g_backend{nullptr};
// Counts the backends set: a root's backing folder is of one of them.
std::atomic<uint64_t> g_generation{1};

}  // namespace

Root::~Root() {
  if (backing >= 0) ::close(backing);
}

int BackingOf(const Root& r) {
  uint64_t gen = g_generation.load();
  std::lock_guard<std::mutex> lock(r.backing_mu);
  if (r.backing >= 0 && r.backing_of == gen) return r.backing;
  if (r.backing >= 0) ::close(r.backing);
  r.backing = cf::CurrentBackend().OpenBackingFolder(r.host);
  r.backing_of = gen;
  return r.backing;
}

int OpenInRoot(const Root& r, const std::string& rel, int oflags, mode_t mode) {
  int dir = BackingOf(r);
  if (dir < 0) return -1;
  return ::openat(dir, rel.empty() ? "." : rel.c_str(), oflags | O_CLOEXEC, mode);
}

int StatInRoot(const Root& r, const std::string& rel, struct stat* st) {
  int dir = BackingOf(r);
  if (dir < 0) return -1;
  return rel.empty() ? ::fstatat(dir, "", st, AT_EMPTY_PATH) : ::fstatat(dir, rel.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int64_t BornNsInRoot(const Root& r, const std::string& rel) {
  int dir = BackingOf(r);
  if (dir < 0) return 0;
  struct statx sx;
  int rc = rel.empty() ? ::statx(dir, "", AT_EMPTY_PATH, STATX_BTIME, &sx)
                       : ::statx(dir, rel.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx);
  if (rc != 0 || !(sx.stx_mask & STATX_BTIME)) return 0;
  return static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
}

bool ListInRoot(const Root& r, const std::string& rel, std::vector<std::string>* names) {
  int fdesc = OpenInRoot(r, rel, O_RDONLY | O_DIRECTORY);
  if (fdesc < 0) return false;
  DIR* d = ::fdopendir(fdesc);
  if (!d) {
    ::close(fdesc);
    return false;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names->emplace_back(n);
  }
  ::closedir(d);
  return true;
}

void TellBackend(dev_t dev, ino_t ino, uint32_t what) { cf::CurrentBackend().FileChanged(dev, ino, what); }

bool OpenWithDataAccess(dev_t dev, ino_t ino) { return cf::CurrentBackend().IsOpenWithDataAccess(dev, ino); }

}  // namespace plat::cfdetail

namespace plat::cf {

Backend* SetBackend(Backend* backend) {
  Backend* old = cfdetail::g_backend.exchange(backend);
  cfdetail::g_generation.fetch_add(1);
  return old ? old : &cfdetail::Sim();
}

Backend& CurrentBackend() {
  Backend* b = cfdetail::g_backend.load();
  return b ? *b : cfdetail::Sim();
}

int OpenBackingFile(const std::filesystem::path& host, int oflags) {
  auto root = cfdetail::RootOf(host);
  if (!root) {
    errno = ENOENT;
    return -1;
  }
  int fdesc = cfdetail::OpenInRoot(*root, cfdetail::RelOf(*root, host), oflags);
  if (fdesc < 0 && errno == EACCES) fdesc = cfdetail::OpenWithoutReadBits(host, oflags);
  return fdesc;
}

}  // namespace plat::cf
