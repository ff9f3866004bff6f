#include "plat/settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "change_count.h"
#include "plat/machine.h"

namespace plat {

namespace {

struct SettingsCache {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> values;
  struct timespec mtime {};
  off_t size = -1;
  ino_t ino = 0;  // writers replace the file, so a new version has a new inode
  std::filesystem::path file;
  // The count of settings changes read before the last look at the file:
  // while it is unchanged, nobody has written the file since.
  changecount::Stamp seen;
  bool counted = false;
};

SettingsCache& Cache() {
  static SettingsCache* c = new SettingsCache;
  return *c;
}

std::filesystem::path SettingsFile() { return MachineRoot() / "machine.conf"; }

// Re-reads the file when it changed since the last read.
void Refresh(SettingsCache& c) {
  std::filesystem::path f = SettingsFile();
  struct stat st {};
  bool exists = ::stat(f.c_str(), &st) == 0;
  if (f == c.file && exists && st.st_size == c.size && st.st_ino == c.ino && st.st_mtim.tv_sec == c.mtime.tv_sec &&
      st.st_mtim.tv_nsec == c.mtime.tv_nsec)
    return;
  if (f == c.file && !exists && c.size == -1) return;
  c.file = f;
  c.values.clear();
  c.size = exists ? st.st_size : -1;
  c.mtime = exists ? st.st_mtim : timespec{};
  c.ino = exists ? st.st_ino : 0;
  if (!exists) return;
  std::ifstream in(f);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    c.values[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

}  // namespace

std::string MachineSetting(std::string_view key, std::string_view def) {
  SettingsCache& c = Cache();
  std::lock_guard<std::mutex> lock(c.mu);
  changecount::Stamp now;
  bool counted = changecount::Read(changecount::kMachineSettings, &now);
  if (!counted || !c.counted || !(now == c.seen)) {
    Refresh(c);
    c.seen = now;
    c.counted = counted;
  }
  auto it = c.values.find(key);
  return it == c.values.end() ? std::string(def) : it->second;
}

long long MachineSettingInt(std::string_view key, long long def) {
  std::string v = MachineSetting(key);
  if (v.empty()) return def;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 0);
  return (end && *end == 0) ? n : def;
}

void SetMachineSetting(std::string_view key, std::string_view value) {
  SettingsCache& c = Cache();
  std::lock_guard<std::mutex> lock(c.mu);
  // Read, change and write under a lock shared with the other processes, so
  // two writers of different keys lose nothing.
  int lock_fd = ::open((MachineRoot() / "machine.conf.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd >= 0) ::flock(lock_fd, LOCK_EX);
  c.size = -2;
  Refresh(c);
  if (value.empty())
    c.values.erase(std::string(key));
  else
    c.values[std::string(key)] = std::string(value);
  std::ostringstream out;
  for (auto& [k, v] : c.values) out << k << '=' << v << '\n';
  std::filesystem::path f = SettingsFile();
  std::filesystem::path tmp = f;
  tmp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream o(tmp, std::ios::trunc);
    o << out.str();
  }
  std::filesystem::rename(tmp, f);
  changecount::Note(changecount::kMachineSettings);  // every process reads the file again
  c.size = -2;  // force a re-read of what we wrote
  c.counted = false;
  if (lock_fd >= 0) ::close(lock_fd);
}

}  // namespace plat
