// The desktop session: shell presence, file-manager windows, records.
#include "plat/desktop.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/path.h"
#include "plat/settings.h"
#include "plat/utf.h"

// Opens folders and addresses on the host desktop by starting xdg-open, and answers questions
// about the shell and its windows from machine settings and the environment. When the
// desktop.record setting is "1", actions are written as text lines to a file in the run directory
// instead of being carried out, and RecordedActions reads them back in order. No setting is kept
// here; each function asks for it anew when it is called.
extern char** environ;

namespace plat::desktop {

namespace {

// Keeps the threads of this process from mixing their lines in the record file or reading it half
// written.
std::mutex g_recordMutex;

bool Recording() { return MachineSetting("desktop.record") == "1"; }

std::filesystem::path RecordFile() { return RunDir() / "desktop-record.txt"; }

void Record(const std::u16string& line) {
  std::lock_guard<std::mutex> lock(g_recordMutex);
  std::filesystem::create_directories(RunDir());
  // The stream is declared after the lock, so it is closed, and its line flushed, before the mutex
  // is released.
  std::ofstream out(RecordFile(), std::ios::app | std::ios::binary);
  out << Utf16To8(line) << '\n';
}

// Empty pieces are dropped: "a||b" gives "a" and "b", and an empty text gives an empty list.
std::vector<std::u16string> SplitBars(const std::string& text) {
  std::vector<std::u16string> out;
  size_t start = 0;
  // After a trailing bar start equals the size; substr still allows that and yields an empty
  // piece, which ends the loop.
  while (start <= text.size()) {
    size_t bar = text.find('|', start);
    std::string piece = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (!piece.empty()) out.push_back(Utf8To16(piece));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

// Runs xdg-open on a host path or an address without waiting for it.
bool SpawnOpen(std::string target) {
  // argv wants writable strings, which is why target is taken by value: the call owns the buffer
  // it points into.
  char* argv[] = {const_cast<char*>("xdg-open"), target.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The error comes back as the return value, not in errno. Success means only that the process
  // started, not that anything was opened.
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    SetLastError(ErrorFromErrno(rc));
    return false;
  }
  // xdg-open may live as long as the window; reap it on the side.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
}

}  // namespace

bool ShellRunning() {
  // The setting wins over the environment; with a value other than these two, a session counts as
  // present when either display variable is set and not empty.
  std::string setting = MachineSetting("desktop.shell");
  if (setting == "running") return true;
  if (setting == "stopped") return false;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x11 = std::getenv("DISPLAY");
  return (wayland && *wayland) || (x11 && *x11);
}

bool OpenFileManager(std::u16string_view path, bool select_item) {
  // Recording comes before the path conversion, so a path without a host form is recorded and
  // reported as opened.
  if (Recording()) {
    Record((select_item ? u"select " : u"open ") + std::u16string(path));
    return true;
  }
  std::filesystem::path host;
  if (!ToHostPath(path, host)) return false;
  // xdg-open has no way to select an item, so the folder that holds it is opened instead.
  if (select_item) host = host.parent_path();
  return SpawnOpen(host.string());
}

bool OpenAddress(std::u16string_view address) {
  if (address.empty()) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  if (Recording()) {
    Record(u"address " + std::u16string(address));
    return true;
  }
  return SpawnOpen(Utf16To8(address));
}

std::optional<std::vector<std::u16string>> ShellWindowLocations() {
  std::string setting = MachineSetting("desktop.windows");
  // "none" gives no value at all, which differs from an empty list: a shell with no windows open.
  if (setting == "none") return std::nullopt;
  return SplitBars(setting);
}

bool RefreshShellWindow(size_t index) {
  auto windows = ShellWindowLocations();
  // The index counts in the list as it is read now, after SplitBars dropped the empty pieces.
  if (!windows || index >= windows->size()) return false;
  if (Recording()) Record(u"refresh " + (*windows)[index]);
  return true;
}

void ShellChangeNotify(uint32_t event, uint32_t flags, std::u16string_view item1, std::u16string_view item2) {
  (void)flags;
  if (!Recording()) return;
  char hex[16];
  // Event 0x2000 with items "a" and "b" is recorded as "notify 0x2000 a|b". The longest number,
  // "0x" and eight digits, fits the buffer.
  std::snprintf(hex, sizeof hex, "0x%x", event);
  std::u16string line = u"notify " + Utf8To16(hex) + u" " + std::u16string(item1);
  if (!item2.empty()) line += u"|" + std::u16string(item2);
  Record(line);
}

std::vector<std::u16string> RecordedActions() {
  std::lock_guard<std::mutex> lock(g_recordMutex);
  std::vector<std::u16string> out;
  // If the file does not exist yet, the first getline fails and the result is an empty list.
  std::ifstream in(RecordFile(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) out.push_back(Utf8To16(line));
  return out;
}

}  // namespace plat::desktop
