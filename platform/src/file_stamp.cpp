// Folder stamps: what tells a cached listing of a folder that it is stale.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "file_internal.h"
#include "path_internal.h"
#include "plat/errors.h"
#include "plat/file.h"

namespace plat {

namespace {

// Times are taken from a coarse clock: a change closer than this to the
// stamp may share its time with the next one.
constexpr int64_t kUnsettledNs = 50'000'000;

int64_t Ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

bool FolderStamp::Settled() const { return taken_ns - std::max(modified_ns, changed_ns) > kUnsettledNs; }

bool GetFolderStamp(std::u16string_view path, FolderStamp* out) {
  std::string host;
  if (!ToHostPathString(path, &host)) return false;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct stat st;
  if (!TakeResolvedStat(host, &st) && ::stat(host.c_str(), &st) != 0) {
    filedetail::SetErrorFor(errno, std::filesystem::path(host));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(err::kDirectory);
    return false;
  }
  out->device = st.st_dev;
  out->inode = st.st_ino;
  out->modified_ns = Ns(st.st_mtim);
  out->changed_ns = Ns(st.st_ctim);
  out->taken_ns = Ns(now);
  return true;
}

}  // namespace plat
