#pragma once
// The window-owning helper (build/test-helpers/plat_helper_window_owner) as a
// child process: started with its stdout on a pipe, its lines read as they
// come, killed at the end.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "machine_fixture.h"

extern char** environ;

namespace plat::testing {

class WindowOwnerProcess {
 public:
  explicit WindowOwnerProcess(const std::string& windowClass = "QuenboxWndClass") {
    const std::string helper = TestHelper("plat_helper_window_owner").string();
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string cls = windowClass;
    char* argv[] = {const_cast<char*>(helper.c_str()), cls.data(), nullptr};
    const int spawned = posix_spawn(&pid_, helper.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    fd_ = out[0];
    const std::string ready = NextLine(10000);
    if (ready.rfind("ready ", 0) == 0) hwnd = std::stoi(ready.substr(6));
  }
  ~WindowOwnerProcess() { Kill(); }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Sends `sig` to the helper (SIGSTOP: an owner that stops answering).
  bool Signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }
  // Kills the helper and leaves it unreaped (a zombie) until Kill(): waits
  // until its process has ended.
  bool KillLeavingZombie() {
    if (pid_ <= 0 || ::kill(pid_, SIGKILL) != 0) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0;
  }
  // The next line the helper printed, waiting up to `timeoutMs`; "" when none came.
  std::string NextLine(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (fd_ < 0 || left.count() <= 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[512];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  int Pid() const { return pid_; }
  int hwnd = 0;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace plat::testing
