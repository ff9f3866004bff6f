// Starting, waiting for, ending and listing processes.
#include "plat/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "plat/errors.h"
#include "plat/kobj_object.h"
#include "plat/machine.h"
#include "plat/module.h"
#include "plat/time.h"
#include "plat/utf.h"
#include "plat/wcase.h"
#include "process_common.h"

// Runs programs from Windows-style command lines on Linux and follows them through pidfds. Start
// splits the line, resolves the program to a host path, spawns it and records the child in a
// table, so that Open on the same pid finds the same shared state. Wait, ExitCode and Terminate
// all end in Poll, which reaps a child once and stores its exit code under the state's mutex.
// Children whose last Process object goes away while they still run are kept as orphans and reaped
// by a later Start. Wait handles are signalled by a background epoll thread, and the listing
// functions read /proc afresh on each call.
extern char** environ;

namespace plat {

namespace {

constexpr ErrorCode kBadExeFormat = 193;

// Raw system calls: both return -1 and set errno on failure. A pidfd stays bound to one process,
// so a signal sent through it cannot reach a later process that got the same pid.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

// Both ids are asked for by every log line: kept after the first call, and
// forgotten in the child of a fork (the forking thread is its only thread).
namespace {
// Zero means not asked yet. Relaxed order is enough, since threads that race on the first call
// store the same value.
std::atomic<pid_t> g_pid{0};
thread_local pid_t t_tid = 0;
void ForgetIdsInChild() {
  g_pid.store(0, std::memory_order_relaxed);
  t_tid = 0;
}
// Exists only so that the fork handler is registered during static initialization; the value is
// not read.
[[maybe_unused]] const int g_atfork = ::pthread_atfork(nullptr, nullptr, ForgetIdsInChild);
}  // namespace

ProcessId CurrentProcessId() {
  pid_t p = g_pid.load(std::memory_order_relaxed);
  if (p == 0) {
    p = ::getpid();
    g_pid.store(p, std::memory_order_relaxed);
  }
  return static_cast<ProcessId>(p);
}

ThreadId CurrentThreadId() {
  if (t_tid == 0) t_tid = ::gettid();
  return static_cast<ThreadId>(t_tid);
}

// ---- Command lines --------------------------------------------------------------

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> args;
  // A blank line gives an empty list. Otherwise the first entry is the program, which may be an
  // empty string when the line starts with an empty pair of quotes.
  size_t i = 0, n = line.size();
  while (i < n && IsBlank(line[i])) ++i;
  if (i >= n) return args;
  // The program: up to the first blank outside quotes, no escapes.
  std::u16string prog;
  // Quotes may open and close in the middle of the program name and are dropped: "a b"c gives a
  // bc. Backslashes are kept as they are, so a quoted folder path that ends in one still closes at
  // its quote.
  bool quoted = false;
  for (; i < n; ++i) {
    char16_t c = line[i];
    if (c == u'"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && IsBlank(c)) break;
    prog += c;
  }
  args.push_back(prog);
  for (;;) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i >= n) break;
    std::u16string arg;
    // An argument starts at the first non-blank, so an empty pair of quotes still yields an empty
    // argument. A quote left open runs to the end of the line.
    bool in_quotes = false;
    while (i < n) {
      char16_t c = line[i];
      if (c == u'\\') {
        // Backslashes count as escapes only when a quote follows the run. Three and a quote give
        // one backslash and a literal quote; two and a quote give one backslash, and the quote
        // then opens or closes; two before a letter stay two.
        size_t bs = 0;
        while (i < n && line[i] == u'\\') {
          ++bs;
          ++i;
        }
        if (i < n && line[i] == u'"') {
          arg.append(bs / 2, u'\\');
          if (bs % 2) {
            arg += u'"';
            ++i;
          }
          // an even count leaves the quote to act below
        } else {
          arg.append(bs, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        // Within quotes, a doubled quote stands for one literal quote and the quoted part goes on:
        // "a""b c" gives a"b c.
        if (in_quotes && i + 1 < n && line[i + 1] == u'"') {
          arg += u'"';
          i += 2;
          continue;
        }
        in_quotes = !in_quotes;
        ++i;
        continue;
      }
      if (!in_quotes && IsBlank(c)) break;
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// The inverse of the argument rules in SplitCommandLine. An empty argument must be quoted too, or
// it would vanish when the line is split again. Backslashes are held back in bs until the next
// character shows whether they need doubling.
std::u16string QuoteArgument(std::u16string_view arg) {
  if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string_view::npos) return std::u16string(arg);
  std::u16string out = u"\"";
  size_t bs = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++bs;
      continue;
    }
    if (c == u'"') {
      // Doubles the held backslashes and adds one for the quote itself: one backslash before a
      // quote is written as three, which the splitter reads back as one backslash and a literal
      // quote.
      out.append(bs * 2 + 1, u'\\');
    } else {
      out.append(bs, u'\\');
    }
    bs = 0;
    out += c;
  }
  // Trailing backslashes stand before the closing quote, so they are doubled as well; otherwise
  // the last one would escape that quote and the argument would swallow what follows.
  out.append(bs * 2, u'\\');
  out += u'"';
  return out;
}

std::u16string JoinCommandLine(const std::vector<std::u16string>& args) {
  std::u16string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k) out += u' ';
    if (k == 0) {
      // The program knows no escapes: quote it only when it has blanks.
      const std::u16string& p = args[0];
      if (p.empty() || p.find_first_of(u" \t") != std::u16string::npos)
        out += u"\"" + p + u"\"";
      else
        out += p;
    } else {
      out += QuoteArgument(args[k]);
    }
  }
  return out;
}

std::u16string CurrentCommandLine() {
  std::string raw;
  if (!internal::ReadSmallFile("/proc/self/cmdline", &raw)) return {};
  std::vector<std::u16string> args;
  size_t start = 0;
  // Each argument ends in a NUL, and two NULs in a row mark an empty argument, which is kept so
  // that later ones do not move. A last piece without its NUL is taken up to the end.
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(Utf8To16(std::string_view(raw).substr(start, end - start)));
    start = end + 1;
  }
  // Only an absolute host path is turned into its Windows form; a program started by a bare or
  // relative name is shown as it was given.
  if (!args.empty() && !args[0].empty() && args[0][0] == u'/')
    args[0] = internal::HostToWindowsPath(Utf16To8(args[0]));
  return JoinCommandLine(args);
}

// ---- Process objects ---------------------------------------------------------------

struct Process::State {
  // pid, pidfd and child are set before the state is shared and stay fixed from then on, so they
  // are read without the lock.
  pid_t pid = 0;
  int pidfd = -1;
  bool child = false;
  // Guards the fields below it. It is not recursive: Wait takes it, so a caller must release it
  // before calling Wait, as Terminate does.
  std::mutex mu;
  bool ended = false;
  bool reaped = false;
  uint32_t exit_code = kStillActive;
  // Set once SIGTERM has been sent by Terminate; makes Poll report terminate_code when the process
  // dies by a signal or its real status cannot be read.
  bool terminated = false;
  uint32_t terminate_code = 0;
  ~State();
};

namespace {

// The map holds weak pointers, so being listed does not keep a state alive; the state's destructor
// removes its own entry. mu guards both members.
struct ChildTable {
  std::mutex mu;
  std::map<pid_t, std::weak_ptr<Process::State>> live;
  std::vector<pid_t> orphans;  // children nobody waits for any more
};

ChildTable& Children() {
  // Never destroyed, so Process objects that die during static destruction can still reach the
  // table.
  static ChildTable* t = new ChildTable;
  return *t;
}

// Reaps the children whose objects are gone, so they do not stay zombies.
void ReapOrphans() {
  ChildTable& t = Children();
  std::lock_guard<std::mutex> lock(t.mu);
  t.orphans.erase(std::remove_if(t.orphans.begin(), t.orphans.end(),
                                 [](pid_t p) {
                                   // The zeroed si matters: with WNOHANG, waitid also returns 0
                                   // while the child still runs, and then si_pid stays 0 and the
                                   // entry is kept. An error drops the entry, since there is
                                   // nothing left to wait for.
                                   siginfo_t si{};
                                   int r = ::waitid(P_PID, static_cast<id_t>(p), &si, WEXITED | WNOHANG);
                                   return r != 0 || si.si_pid == p;
                                 }),
                  t.orphans.end());
}

// Records the end of the process (reaping it when it is our child). Caller
// holds s.mu. True when it has ended.
bool Poll(Process::State& s, int timeout_ms) {
  // The end is recorded once. Later calls return here and leave exit_code unchanged, so several
  // threads may wait on one process although it can be reaped a single time.
  if (s.ended) return true;
  struct pollfd p {s.pidfd, POLLIN, 0};
  int r;
  for (;;) {
    r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  if (r <= 0) return false;
  s.ended = true;
  if (s.child && !s.reaped) {
    siginfo_t si{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(s.pidfd), &si, WEXITED | WNOHANG) == 0 &&
        si.si_pid != 0) {
      s.reaped = true;
      // A normal exit keeps its low eight bits, also after Terminate if the process caught SIGTERM
      // and chose its own status. Death by a signal gives the code passed to Terminate, or else
      // 128 plus the signal: 9 gives 137.
      if (si.si_code == CLD_EXITED)
        s.exit_code = static_cast<uint32_t>(si.si_status) & 0xFFu;
      else
        s.exit_code = s.terminated ? s.terminate_code : 128u + static_cast<uint32_t>(si.si_status);
    } else {
      s.exit_code = s.terminated ? s.terminate_code : 0;
    }
  } else {
    // Only a parent can read an exit status, so the end of a process that is not our child is
    // reported as 0 unless we terminated it.
    s.exit_code = s.terminated ? s.terminate_code : 0;
  }
  return true;
}

}  // namespace

// Runs when the last Process sharing the state is gone. It must not block, so a child that is
// still running is handed to the orphans list by pid; that pid cannot be reused until the child is
// reaped.
Process::State::~State() {
  if (child && !reaped) {
    siginfo_t si{};
    bool done = pidfd >= 0 &&
                ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &si, WEXITED | WNOHANG) == 0 &&
                si.si_pid != 0;
    if (!done) {
      ChildTable& t = Children();
      std::lock_guard<std::mutex> lock(t.mu);
      t.orphans.push_back(pid);
    }
  }
  if (child) {
    ChildTable& t = Children();
    std::lock_guard<std::mutex> lock(t.mu);
    // The pid may already belong to a newer child whose state replaced this entry. Only an expired
    // pointer is removed, which leaves the newer one in place.
    auto it = t.live.find(pid);
    if (it != t.live.end() && it->second.expired()) t.live.erase(it);
  }
  if (pidfd >= 0) ::close(pidfd);
}

Process::Process() = default;
Process::~Process() = default;
Process::Process(const Process&) = default;
Process& Process::operator=(const Process&) = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

bool Process::Valid() const { return state_ != nullptr; }
ProcessId Process::Id() const { return state_ ? static_cast<ProcessId>(state_->pid) : 0; }
bool Process::IsChild() const { return state_ && state_->child; }
int Process::WaitDescriptor() const { return state_ ? state_->pidfd : -1; }
void Process::Close() { state_.reset(); }

// Any number of threads may wait at once, because the lock is not held while blocking. A timeout
// of 0 only tests, and an end that was already recorded returns without a system call.
uint32_t Process::Wait(uint32_t timeout_ms) const {
  if (!state_) {
    SetLastError(err::kInvalidHandle);
    return kWaitFailed;
  }
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.ended) return kWaitObject0;
  }
  // Wait without the lock, then record the end under it.
  uint64_t start = TickCount64();
  struct pollfd p {s.pidfd, POLLIN, 0};
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms != kInfinite) {
      // The time left is worked out again after each interruption, so signals do not stretch the
      // wait: with 1000 ms asked and 300 spent, the next poll gets 700.
      uint64_t spent = TickCount64() - start;
      wait_ms = spent >= timeout_ms ? 0 : static_cast<int>(timeout_ms - spent);
    }
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      SetLastErrorFromErrno(errno);
      return kWaitFailed;
    }
    if (r == 0) return kWaitTimeout;
    break;
  }
  std::lock_guard<std::mutex> lock(s.mu);
  // Reaps the child and stores its exit code at once, unless another waiter got the lock first and
  // has already done so.
  Poll(s, 0);
  return kWaitObject0;
}

// Succeeds for a running process too, with kStillActive as the code. It does not block on the
// process, and it reaps an ended child as a side effect.
bool Process::ExitCode(uint32_t* code) const {
  if (!state_) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  std::lock_guard<std::mutex> lock(state_->mu);
  *code = Poll(*state_, 0) ? state_->exit_code : kStillActive;
  return true;
}

// Asks with SIGTERM, waits up to grace_ms, then sends SIGKILL and waits up to five seconds more.
// With a grace of 0 the kill follows almost at once.
bool Process::Terminate(uint32_t exit_code, uint32_t grace_ms) {
  if (!state_) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (Poll(s, 0)) {
      // As the system answers for a process that has already ended.
      SetLastError(err::kAccessDenied);
      return false;
    }
    if (PidfdSignal(s.pidfd, SIGTERM) != 0) {
      SetLastError(errno == EPERM ? err::kAccessDenied : ErrorFromErrno(errno));
      return false;
    }
    // The first caller's code stays; a second Terminate during the grace period sends the signal
    // again but does not change what is reported.
    if (!s.terminated) {
      s.terminated = true;
      s.terminate_code = exit_code;
    }
  }
  if (Wait(grace_ms) != kWaitObject0) {
    PidfdSignal(s.pidfd, SIGKILL);
    Wait(5000);
  }
  return true;
}

bool Process::Open(ProcessId pid, Process* out) {
  if (pid == 0) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  {
    // A child we started must be found here first: its state can reap it and read its real exit
    // code, while a state made from a fresh pidfd below has child unset and cannot.
    ChildTable& t = Children();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.live.find(static_cast<pid_t>(pid));
    if (it != t.live.end()) {
      if (auto st = it->second.lock()) {
        out->state_ = st;
        return true;
      }
    }
  }
  int fd = PidfdOpen(static_cast<pid_t>(pid));
  if (fd < 0) {
    SetLastError(errno == ESRCH || errno == EINVAL ? err::kInvalidParameter : ErrorFromErrno(errno));
    return false;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto st = std::make_shared<State>();
  st->pid = static_cast<pid_t>(pid);
  st->pidfd = fd;
  out->state_ = st;
  return true;
}

namespace {

// Checks only that a regular file exists. The execute permission is tested in Start, after the
// search has settled on one path.
bool IsExecutableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file in `dir` named `name` ignoring case.
std::string FindInFolder(const std::string& dir, const std::string& name) {
  if (dir.empty()) return {};
  // The exact spelling is tried first; it saves reading the folder and wins over other files that
  // differ only in case. Among those, the first one the folder lists is taken.
  std::string exact = dir + "/" + name;
  if (IsExecutableFile(exact)) return exact;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  std::u16string want = Utf8To16(name);
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (EqualsNoCase(Utf8To16(e->d_name), want) && IsExecutableFile(dir + "/" + e->d_name)) {
      found = dir + "/" + e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Maps a program name to a host path by its form: a host absolute path is used as it stands, a
// drive or leading backslash goes through the machine root, a name with a separator is relative to
// the working folder, and a bare name is searched for. Only the search checks that the file
// exists; Start checks the rest.
std::string ResolveProgram(const std::u16string& prog, const std::string& workdir) {
  if (prog.empty()) return {};
  bool has_sep = prog.find_first_of(u"\\/") != std::u16string::npos;
  bool has_drive = prog.size() >= 2 && prog[1] == u':';
  if (prog[0] == u'/') return Utf16To8(prog);
  if (has_drive || (prog.size() > 1 && prog[0] == u'\\')) return internal::WindowsToHostPath(prog);
  std::string name = Utf16To8(prog);
  if (has_sep) {
    std::string rel = name;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    std::string base = workdir;
    if (base.empty()) {
      char cwd[4096];
      base = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
    }
    return base + "/" + rel;
  }
  std::vector<std::string> names = {name};
  // A name with a dot anywhere is searched as given: tool is tried as tool and tool.exe, but
  // tool.v2 only as itself.
  if (name.find('.') == std::string::npos) names.push_back(name + ".exe");
  std::vector<std::string> dirs;
  std::string exe = MainExecutableHostPath();
  if (auto slash = exe.rfind('/'); slash != std::string::npos) dirs.push_back(exe.substr(0, slash));
  char cwd[4096];
  if (!workdir.empty()) dirs.push_back(workdir);
  if (::getcwd(cwd, sizeof cwd)) dirs.push_back(cwd);
  // The system folders of the machine root, where stand-ins of the system's
  // own programs live.
  dirs.push_back(internal::WindowsToHostPath(u"C:\\Windows\\System32"));
  dirs.push_back(internal::WindowsToHostPath(u"C:\\Windows"));
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    size_t s = 0;
    // Empty entries are skipped, so /bin::/usr adds two folders. After the last entry s becomes
    // size + 1, which ends the loop.
    while (s <= p.size()) {
      size_t e = p.find(':', s);
      if (e == std::string::npos) e = p.size();
      if (e > s) dirs.push_back(p.substr(s, e - s));
      s = e + 1;
    }
  }
  // Folder order outranks spelling: both names are tried in one folder before the next, so
  // tool.exe beside the main executable wins over tool on the PATH.
  for (const auto& d : dirs)
    for (const auto& n : names)
      if (auto f = FindInFolder(d, n); !f.empty()) return f;
  return {};
}

}  // namespace

ProcessStartInfo::~ProcessStartInfo() = default;

bool Process::Start(const ProcessStartInfo& info, Process* out) {
  ReapOrphans();
  std::vector<std::u16string> args = SplitCommandLine(info.command_line);
  // An explicit application chooses the file to run, while the child still gets its argv from the
  // command line, whose first entry may differ. Without an application the first entry serves as
  // both.
  std::u16string prog = info.application.empty() ? (args.empty() ? u"" : args[0]) : info.application;
  if (prog.empty()) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  if (args.empty()) args.push_back(prog);

  std::string workdir;
  if (!info.working_dir.empty()) {
    workdir = info.working_dir[0] == u'/' ? Utf16To8(info.working_dir)
                                           : internal::WindowsToHostPath(info.working_dir);
    struct stat st {};
    if (workdir.empty() || ::stat(workdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      SetLastError(err::kDirectory);  // the system's answer for a bad current folder
      return false;
    }
  }
  std::string host = ResolveProgram(prog, workdir);
  struct stat st {};
  if (host.empty() || ::stat(host.c_str(), &st) != 0) {
    SetLastError(err::kFileNotFound);
    return false;
  }
  if (!S_ISREG(st.st_mode) || ::access(host.c_str(), X_OK) != 0) {
    SetLastError(err::kAccessDenied);
    return false;
  }

  // All strings are converted before any pointer is taken, because growing argv8 would move them
  // and leave argv dangling. The environment below follows the same order.
  std::vector<std::string> argv8;
  for (auto& a : args) argv8.push_back(Utf16To8(a));
  std::vector<char*> argv;
  for (auto& a : argv8) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env8;
  std::vector<char*> envp;
  char** env = environ;
  if (info.environment) {
    // A caller's own environment replaces ours entirely, so the machine root is added unless it is
    // already there; otherwise the child might not find the same root. Without one, our
    // environment is passed on as it is.
    bool has_root = false;
    for (auto& e : *info.environment) {
      env8.push_back(Utf16To8(e));
      if (env8.back().rfind("QUENBOX_MACHINE=", 0) == 0) has_root = true;
    }
    if (!has_root) env8.push_back("QUENBOX_MACHINE=" + MachineRoot().string());
    for (auto& e : env8) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workdir.c_str());
  if (info.detach_stdio) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // No handle inheritance: the child gets only the standard streams.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive exec. The child therefore starts with an empty mask and
  // default actions, so a SIGTERM from Terminate is not lost to settings inherited from us.
  // SIGKILL and SIGSTOP are left out because their actions cannot be changed.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, host.c_str(), &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns the error code itself, so rc is used here and not errno.
    SetLastError(rc == ENOEXEC ? kBadExeFormat : ErrorFromErrno(rc));
    return false;
  }
  int fd = PidfdOpen(pid);
  auto state = std::make_shared<State>();
  state->pid = pid;
  state->pidfd = fd;
  state->child = true;
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  {
    ChildTable& t = Children();
    std::lock_guard<std::mutex> lock(t.mu);
    // Replaces any entry left under a reused pid, and lets Open share this state from now on.
    t.live[pid] = state;
  }
  out->state_ = std::move(state);
  SetLastError(err::kSuccess);
  return true;
}

// ---- Kernel-object handles on processes ----------------------------------------------

namespace {

class ProcessSignal : public SignalObject {
 public:
  explicit ProcessSignal(Process p) : process(std::move(p)) {}
  Process process;
};

// One thread that watches the pidfds of process handles and signals them.
class ProcessWatcher {
 public:
  ProcessWatcher() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    // The thread runs for the life of the program and uses this object, so the watcher must never
    // be destroyed; Watcher() keeps it on the heap for that reason.
    std::thread([this] { Run(); }).detach();
  }
  void Add(std::shared_ptr<ProcessSignal> obj) {
    int fd = obj->process.WaitDescriptor();
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t id = ++next_;
    // Held weakly, so watching does not keep a closed handle alive. Events carry the id and not a
    // pointer: ids are not reused, so an event for a dropped entry simply finds nothing.
    watched_[id] = obj;
    struct epoll_event ev {};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = id;
    // The descriptor is duplicated so that closing the process object cannot
    // leave a stale entry in the epoll set.
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    fds_[id] = dup;
    if (dup < 0 || ::epoll_ctl(ep_, EPOLL_CTL_ADD, dup, &ev) != 0) {
      // A process that cannot be watched is signalled at once, so that nobody waits on the handle
      // forever.
      obj->Signal();
      Drop(id);
    }
  }

 private:
  void Drop(uint64_t id) {
    if (fds_[id] >= 0) ::close(fds_[id]);
    fds_.erase(id);
    watched_.erase(id);
  }
  void Run() {
    struct epoll_event evs[16];
    for (;;) {
      // Wakes at least once a second, so that the sweep below also runs when no process ends. On
      // an error n is -1 and the event loop is skipped.
      int n = ::epoll_wait(ep_, evs, 16, 1000);
      std::lock_guard<std::mutex> lock(mu_);
      for (int i = 0; i < n; ++i) {
        uint64_t id = evs[i].data.u64;
        auto it = watched_.find(id);
        if (it == watched_.end()) continue;
        if (auto obj = it->second.lock()) {
          obj->process.Wait(0);  // records the exit code
          obj->Signal();
        }
        Drop(id);
      }
      // Forget handles that were closed before their process ended.
      for (auto it = watched_.begin(); it != watched_.end();) {
        uint64_t id = it->first;
        // Must advance before Drop, which erases the entry the iterator stood on.
        ++it;
        if (watched_[id].expired()) Drop(id);
      }
    }
  }
  int ep_ = -1;
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::weak_ptr<ProcessSignal>> watched_;
  std::map<uint64_t, int> fds_;
};

ProcessWatcher& Watcher() {
  static ProcessWatcher* w = new ProcessWatcher;
  return *w;
}

}  // namespace

KHandle ProcessWaitHandle(const Process& process) {
  if (!process.Valid()) {
    SetLastError(err::kInvalidHandle);
    return {};
  }
  auto obj = std::make_shared<ProcessSignal>(process);
  KHandle h = RegisterKObject(obj, 0x001FFFFF);
  // An end between this test and Add is not missed: a pidfd stays readable after the exit, so
  // epoll reports it as soon as it is added.
  if (process.Wait(0) == kWaitObject0)
    obj->Signal();
  else
    Watcher().Add(obj);
  return h;
}

bool ProcessOfWaitHandle(KHandle h, Process* out) {
  // When the handle does not lead to a ProcessSignal the result is false and out is left
  // untouched.
  auto obj = KObjectAs<ProcessSignal>(h);
  if (!obj) return false;
  *out = obj->process;
  return true;
}

// ---- Process list --------------------------------------------------------------------

namespace {

std::string BaseName(const std::string& p) {
  // Both separators count, since the name may come from a command line that holds a Windows path.
  auto s = p.find_last_of("/\\");
  return s == std::string::npos ? p : p.substr(s + 1);
}

std::string ExeLink(pid_t pid, int* err) {
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) {
    *err = errno;
    return {};
  }
  std::string s(buf, static_cast<size_t>(n));
  // Linux appends this to the link when the running program's file has been removed or replaced;
  // without trimming, the image name would no longer match.
  const std::string deleted = " (deleted)";
  if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
    s.resize(s.size() - deleted.size());
  return s;
}

bool ReadStat(pid_t pid, std::string* comm, ProcessId* ppid) {
  std::string text;
  if (!internal::ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", &text)) return false;
  // The name in parentheses may itself hold blanks and parentheses, so the last closing one is
  // used: 12 (a) b) S 1 gives the name a) b and parent 1.
  auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  if (comm) *comm = text.substr(open + 1, close - open - 1);
  if (ppid) {
    // ") S ppid ..."
    const char* p = text.c_str() + close + 1;
    char state = 0;
    int pp = 0;
    if (std::sscanf(p, " %c %d", &state, &pp) == 2) *ppid = static_cast<ProcessId>(pp);
  }
  return true;
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Keeps only the entries of /proc whose whole name is a positive number.
    if (!end || *end || pid <= 0) continue;
    ProcessEntry pe;
    pe.pid = static_cast<ProcessId>(pid);
    std::string comm;
    // The process may have ended since the folder was read; it is then left out.
    if (!ReadStat(static_cast<pid_t>(pid), &comm, &pe.parent_pid)) continue;
    int err = 0;
    std::string exe = ExeLink(static_cast<pid_t>(pid), &err);
    if (exe.empty()) {
      // Another user's process: its first argument names the image.
      std::string cmd;
      if (internal::ReadSmallFile("/proc/" + std::to_string(pid) + "/cmdline", &cmd, 8192) && !cmd.empty())
        exe = cmd.substr(0, cmd.find('\0'));
    }
    // With neither a link nor arguments, as for kernel threads, the short name from stat is used.
    pe.exe_name = Utf8To16(exe.empty() ? comm : BaseName(exe));
    out.push_back(std::move(pe));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

std::vector<ProcessId> FindProcessesByImageName(std::u16string_view name) {
  std::vector<ProcessId> ids;
  for (const auto& p : ListProcesses())
    if (EqualsNoCase(p.exe_name, name)) ids.push_back(p.pid);
  return ids;
}

std::u16string ProcessImagePath(ProcessId pid) {
  int err = 0;
  std::string exe = ExeLink(static_cast<pid_t>(pid), &err);
  if (exe.empty()) {
    struct stat st {};
    // Tells a process that does not exist from one whose link we may not read, so callers get a
    // different error for each.
    bool exists = ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
    SetLastError(!exists || pid == 0 ? err::kInvalidParameter : err::kAccessDenied);
    return {};
  }
  return internal::HostToWindowsPath(exe);
}

bool ProcessOwnerUid(ProcessId pid, uint32_t* uid) {
  std::string text;
  if (pid == 0 || !internal::ReadSmallFile("/proc/" + std::to_string(pid) + "/status", &text)) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  // The leading newline ties the match to the start of a line, and the 5 added below skips it and
  // the label. Several ids follow; the first, the real uid, is taken.
  auto p = text.find("\nUid:");
  if (p == std::string::npos) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  *uid = static_cast<uint32_t>(std::strtoul(text.c_str() + p + 5, nullptr, 10));
  return true;
}

ProcessId ParentProcessId(ProcessId pid) {
  // Stays 0 when the process cannot be read, the same answer as for a process that has no parent.
  ProcessId pp = 0;
  ReadStat(static_cast<pid_t>(pid), nullptr, &pp);
  return pp;
}

}  // namespace plat
