/*
 * Picks the directory that stands for the machine, creates its drives/c and run folders, and hands
 * out its path. The first MachineRoot call settles the root from the environment unless
 * SetMachineRoot has already done so; both work on one shared state under its mutex.
 * SetMachineRoot also exports the root in QUENBOX_MACHINE, so DefaultRoot in a child that inherits
 * the environment picks the same one.
 */
#include "plat/machine.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace plat {

namespace {

struct MachineState {
  std::mutex mu;
  std::filesystem::path root;
  bool ready = false;
  std::vector<std::function<void()>> hooks;
};

MachineState& State() {
  static MachineState* s = new MachineState;  // never destroyed: used at exit
  return *s;
}

std::filesystem::path DefaultRoot() {
  if (const char* env = std::getenv("QUENBOX_MACHINE"); env && *env) return env;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "quenbox" / "machine";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / ".local/share/quenbox/machine";
}

void Prepare(const std::filesystem::path& root, bool owner_only = false) {
  std::error_code ec;
  if (owner_only && !std::filesystem::exists(root, ec)) {
    // The registry inside holds the accounts' keys: a machine root this
    // process makes for itself is its user's alone.
    std::filesystem::create_directories(root.parent_path(), ec);
    // The umask can cut mkdir's mode, so chmod sets exactly 0700. It runs only when this call made
    // the directory.
    if (::mkdir(root.c_str(), 0700) == 0) ::chmod(root.c_str(), 0700);
  }
  std::filesystem::create_directories(root / "drives" / "c", ec);
  std::filesystem::create_directories(root / "run", ec);
  ::chmod((root / "run").c_str(), 0700);
}

}  // namespace

const std::filesystem::path& MachineRoot() {
  MachineState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.ready) {
    s.root = std::filesystem::absolute(DefaultRoot());
    Prepare(s.root, true);
    s.ready = true;
  }
  return s.root;
}

void SetMachineRoot(const std::filesystem::path& root) {
  MachineState& s = State();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.root = std::filesystem::absolute(root);
    Prepare(s.root);
    s.ready = true;
    ::setenv("QUENBOX_MACHINE", s.root.c_str(), 1);
    // The hooks are copied under the lock and run after it is released: one that calls MachineRoot
    // would otherwise deadlock on s.mu.
    hooks = s.hooks;
  }
  for (auto& h : hooks) h();
}

void OnMachineRootChange(std::function<void()> hook) {
  MachineState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.hooks.push_back(std::move(hook));
}

std::filesystem::path RunDir() { return MachineRoot() / "run"; }

std::string RunDirText() {
  std::string dir = MachineRoot().native();
  // A root of "/" gives "/run", not "//run".
  if (dir.empty() || dir.back() != '/') dir += '/';
  dir += "run";
  return dir;
}

}  // namespace plat
