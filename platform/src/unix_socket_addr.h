#pragma once
// Unix socket helpers shared by the pipes and the window messages.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

namespace plat {
namespace {

// sockaddr for a socket file, going through /proc/self/fd of the folder when
// the full path does not fit sun_path.
struct SockAddr {
  sockaddr_un addr{};
  socklen_t len = 0;
  int dir_fd = -1;
  ~SockAddr() {
    if (dir_fd >= 0) ::close(dir_fd);
  }
  bool Set(const std::filesystem::path& file) {
    std::string p = file.string();
    if (p.size() >= sizeof(addr.sun_path)) {
      dir_fd = ::open(file.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd < 0) return false;
      p = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + file.filename().string();
      if (p.size() >= sizeof(addr.sun_path)) return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
    return true;
  }
};

inline bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t l = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &l) != 0) return false;
  return cred.uid == ::getuid();
}

}  // namespace
}  // namespace plat
