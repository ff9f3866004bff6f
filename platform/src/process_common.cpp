/*
 * Converts paths between the Windows form and the host form, reads small files whole and trims
 * their text, and keeps a broken pipe from ending the process.
 */
#include "process_common.h"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "plat/machine.h"
#include "plat/process.h"
#include "plat/path.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace plat::internal {

std::string WindowsToHostPath(std::u16string_view path) {
  if (path.empty()) return {};
  if (path[0] == u'/') return Utf16To8(path);
  std::filesystem::path host = HostPathOf(path);
  return host.string();
}

std::u16string HostToWindowsPath(std::string_view host) {
  std::u16string w = WindowsPathOf(std::filesystem::path(std::string(host)));
  if (!w.empty()) return w;
  w = Utf8To16(host);
  for (auto& c : w)
    if (c == u'/') c = u'\\';
  return w;
}

bool ReadSmallFile(const std::string& path, std::string* out, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  // Entries under /proc report a size of 0, so the loop reads up to end of file instead of asking
  // for a size first.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    // Tested after a chunk is appended, so the result can pass the limit by up to 4096 bytes; a
    // file cut here still counts as read.
    if (out->size() > limit) break;
  }
  ::close(fd);
  return true;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r' || s[e - 1] == 0)) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace plat::internal

namespace plat {

void IgnoreBrokenPipeSignal() {
  // Replaces just the default action, so a handler installed earlier stays in force.
  struct sigaction old {};
  if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace plat
