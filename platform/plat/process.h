#pragma once
// Processes: start from a Windows command line, wait, exit codes, terminate,
// list by image name, image path and owner of a process id.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/kobj.h"

namespace plat {

using ProcessId = uint32_t;
using ThreadId = uint32_t;

// The exit code of a process that still runs.
inline constexpr uint32_t kStillActive = 259;

ProcessId CurrentProcessId();
// The kernel thread id of the calling thread.
ThreadId CurrentThreadId();

// ---- Command lines -------------------------------------------------------------

// Splits a command line as the Windows command-line parser does: blanks and
// tabs separate arguments; "..." quotes; 2n backslashes before a quote give n
// backslashes and the quote acts; 2n+1 give n and a literal quote; "" inside
// quotes is a literal quote; other backslashes are literal. The first
// argument (the program) ends at the first blank outside quotes and knows no
// escapes. An empty line gives no arguments.
std::vector<std::u16string> SplitCommandLine(std::u16string_view line);

// One argument quoted so that SplitCommandLine gives it back unchanged
// (unquoted when it has no blank, tab or quote and is not empty).
std::u16string QuoteArgument(std::u16string_view arg);
std::u16string JoinCommandLine(const std::vector<std::u16string>& args);

// The command line of this process, rebuilt from its arguments with the
// quoting of JoinCommandLine (the program as a Windows path when it lies on a
// drive of the machine root).
std::u16string CurrentCommandLine();

// ---- Starting and handling processes ---------------------------------------------

struct ProcessStartInfo {
  // The program: a Windows path ("C:\Program Files\Quenbox\QBXSync.exe") or a
  // host path. Empty: the first argument of the command line; a bare name is
  // then looked for (ignoring case, ".exe" added when it has no extension)
  // in the caller's folder, the working folder, the current folder,
  // C:\Windows\System32 and C:\Windows of the machine root, and PATH.
  std::u16string application;
  // The whole command line, program included, Windows quoting.
  std::u16string command_line;
  // The working folder (Windows or host path); empty: the caller's.
  std::u16string working_dir;
  // "NAME=value" entries; nullopt: the caller's environment. The machine
  // root (QUENBOX_MACHINE) is added when missing, so the child shares it.
  std::optional<std::vector<std::u16string>> environment;
  // The child's standard input, output and error go to /dev/null.
  bool detach_stdio = false;

  ~ProcessStartInfo();  // in the layer, so that its users carry no copy
};

// A process: the child it started or one opened by id. Copies share the same
// process; the process itself lives on when every copy is gone.
class Process {
 public:
  Process();
  ~Process();
  Process(const Process&);
  Process& operator=(const Process&);
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;

  // Starts a program (posix_spawn, no shell). False with the last error set
  // (2 program missing, 267 working folder missing, 5 not executable, 193
  // not a program).
  static bool Start(const ProcessStartInfo& info, Process* out);
  // Opens a running process of any user by id; false with 87 when there is
  // no such process (as Windows answers).
  static bool Open(ProcessId pid, Process* out);

  bool Valid() const;
  ProcessId Id() const;
  // True when this process was started by this process (exit codes known).
  bool IsChild() const;

  // Waits for the end: kWaitObject0, kWaitTimeout or kWaitFailed.
  uint32_t Wait(uint32_t timeout_ms) const;
  // True with the exit code: kStillActive while running; the program's exit
  // status when it ended; for a process ended by a signal, the code given to
  // Terminate when this process ended it, else 128 + the signal number. A
  // process that is no child reports 0 once ended (its status is its
  // parent's).
  bool ExitCode(uint32_t* code) const;
  // Ends the process: SIGTERM, then SIGKILL when it is still there after
  // `grace_ms`. Returns once it is gone (or was gone). The code is reported
  // by ExitCode of children; the host cannot give it to other watchers.
  // False with 5 for another user's process.
  bool Terminate(uint32_t exit_code, uint32_t grace_ms = 500);

  // A descriptor that becomes readable when the process ends (a pidfd), for
  // waits on several objects; -1 when invalid. Owned by the process object.
  int WaitDescriptor() const;

  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A kernel-object handle on the process for WaitForObject(s): signalled
// once it has ended. Closed with CloseKHandle; the process object inside
// lives as long as the handle.
KHandle ProcessWaitHandle(const Process& process);
// The process behind such a handle; false for any other handle.
bool ProcessOfWaitHandle(KHandle handle, Process* out);

// ---- Process list ----------------------------------------------------------------

struct ProcessEntry {
  ProcessId pid = 0;
  ProcessId parent_pid = 0;
  std::u16string exe_name;  // file name of the image ("QBXSync.exe"), or the kernel's name when unreadable
};

// A snapshot of all processes, in ascending id order.
std::vector<ProcessEntry> ListProcesses();

// Ids of the processes whose image file name equals `name` ignoring case.
std::vector<ProcessId> FindProcessesByImageName(std::u16string_view name);

// The image path of a process as a Windows path when it lies on a drive of
// the machine root, else the host path with "\" separators. Empty with the
// last error set (87 no such process, 5 another user's process).
std::u16string ProcessImagePath(ProcessId pid);

// The real user id owning the process; false (87) when there is none.
bool ProcessOwnerUid(ProcessId pid, uint32_t* uid);

// The parent of a process (0 when unknown).
ProcessId ParentProcessId(ProcessId pid);

// A write to a connection the peer has closed fails with an error instead of
// ending the process, unless the program chose its own handling of that
// signal. Once per process is enough.
void IgnoreBrokenPipeSignal();

}  // namespace plat
