// The connection map and the test CA of the machine root.
#include "plat/netmap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "plat/machine.h"

namespace plat::netmap {

namespace {

// Redirects a host and port to another address and port by rules in a text file under the machine
// root, and builds a CA bundle that joins the system's certificates with a test one. Lookups lock
// one process-wide cache, compare the file's stat data with what was recorded and parse again only
// on a difference, so edits by other processes show at the next lookup. Adding a mapping leaves
// the cache alone: a temporary file is renamed over the old one, and its new inode gives the
// change away.
struct Line {
  std::string host;  // empty: any
  int port = -1;     // -1: any
  Target to;
};

struct Cache {
  std::mutex mu;
  std::filesystem::path file;
  struct timespec mtime {};
  // -1: nothing read yet; -2: the file was absent at the last look, so Refresh need not clear the
  // lists again.
  off_t size = -1;
  ino_t ino = 0;  // writers replace the file, so a new version has a new inode
  std::vector<Line> lines;
  std::vector<std::string> raw;
  std::filesystem::path caFile;
  struct timespec caMtime {};
  off_t caSize = -1;
  ino_t caIno = 0;
  std::string bundle;
};

Cache& TheCache() {
  // Never freed, so the pointer held by the root-change hook stays valid until the process ends.
  static Cache* c = [] {
    auto* cache = new Cache;
    OnMachineRootChange([cache] {
      std::lock_guard<std::mutex> lock(cache->mu);
      // An empty path cannot equal the new one, which forces the next Refresh to read again; the
      // old lines stay until then.
      cache->file.clear();
      cache->size = -1;
      cache->caFile.clear();
      cache->caSize = -1;
      cache->bundle.clear();
    });
    return cache;
  }();
  return *c;
}

// Splits "HOST:PORT:ADDR:PORT"; a bracketed IPv6 host or address keeps its
// colons.
bool ParseLine(const std::string& text, Line& out) {
  std::vector<std::string> parts;
  size_t i = 0;
  // "[::1]:443::8443" gives "::1", "443", "" and "8443".
  while (parts.size() < 4) {
    std::string part;
    if (i < text.size() && text[i] == '[') {
      size_t close = text.find(']', i);
      if (close == std::string::npos) return false;
      part = text.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      size_t colon = text.find(':', i);
      part = text.substr(i, colon == std::string::npos ? std::string::npos : colon - i);
      i = colon == std::string::npos ? text.size() : colon;
    }
    parts.push_back(part);
    if (parts.size() < 4) {
      if (i >= text.size() || text[i] != ':') return false;
      ++i;
    }
  }
  // The fourth part ends at a colon or bracket, so a fifth field leaves text over and the line is
  // refused.
  if (i != text.size()) return false;
  auto port = [](const std::string& s, int& p) {
    if (s.empty()) { p = -1; return true; }
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (*end || v < 1 || v > 65535) return false;
    p = static_cast<int>(v);
    return true;
  };
  int toPort = -1;
  if (!port(parts[1], out.port) || !port(parts[3], toPort)) return false;
  out.host = parts[0];
  out.to.address = parts[2];
  // A written port 0 is refused above, which leaves 0 free to mean "keep the caller's port" in
  // Resolve.
  out.to.port = static_cast<uint16_t>(toPort < 0 ? 0 : toPort);
  return true;
}

// Caller holds c.mu.
void Refresh(Cache& c) {
  std::filesystem::path f = MapFilePath();
  struct stat st {};
  bool exists = ::stat(f.c_str(), &st) == 0;
  if (f == c.file && ((exists && st.st_size == c.size && st.st_ino == c.ino && st.st_mtim.tv_sec == c.mtime.tv_sec &&
                       st.st_mtim.tv_nsec == c.mtime.tv_nsec) ||
                      (!exists && c.size == -2)))
    return;
  c.file = f;
  c.lines.clear();
  c.raw.clear();
  if (!exists) {
    c.size = -2;
    return;
  }
  // These values were taken before the read: if the file is replaced in between, they no longer
  // match and the next call reads again.
  c.size = st.st_size;
  c.mtime = st.st_mtim;
  c.ino = st.st_ino;
  std::ifstream in(f);
  std::string text;
  while (std::getline(in, text)) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos || text[b] == '#') continue;
    text = text.substr(b);
    Line line;
    // A malformed line is skipped without an error, and the rest still count.
    if (!ParseLine(text, line)) continue;
    c.lines.push_back(line);
    c.raw.push_back(text);
  }
}

std::string HostKey(const std::string& host) {
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

}  // namespace

std::filesystem::path MapFilePath() { return MachineRoot() / "netmap"; }
std::filesystem::path TestCaPath() { return MachineRoot() / "test-ca.pem"; }

std::vector<std::string> ConnectToLines() {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mu);
  Refresh(c);
  return c.raw;
}

// The first fitting line in file order wins, and the host must match exactly, case included. With
// "api.test:::9000", port 443 on api.test becomes api.test port 9000.
std::optional<Target> Resolve(const std::string& host, uint16_t port) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mu);
  Refresh(c);
  for (const Line& l : c.lines) {
    if (!l.host.empty() && l.host != host) continue;
    if (l.port >= 0 && l.port != port) continue;
    Target t = l.to;
    if (t.address.empty()) t.address = host;
    if (t.port == 0) t.port = port;
    return t;
  }
  return std::nullopt;
}

void AddMapping(const std::string& host, uint16_t port, const std::string& address, uint16_t toPort) {
  std::vector<std::string> keep;
  // The closing colon keeps "h:80:" from also matching lines for port 8080.
  std::string prefix = HostKey(host) + ":" + std::to_string(port) + ":";
  {
    std::ifstream in(MapFilePath());
    std::string text;
    while (std::getline(in, text))
      if (text.rfind(prefix, 0) != 0) keep.push_back(text);
  }
  // Added at the end, so an earlier line that fits the same host and port, such as one with an
  // empty host, still wins.
  keep.push_back(prefix + HostKey(address) + ":" + std::to_string(toPort));
  std::filesystem::path tmp = MapFilePath();
  // The process id keeps two processes from writing the same temporary file; the same folder lets
  // the rename replace the map in one step.
  tmp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (auto& l : keep) out << l << "\n";
  }
  std::filesystem::rename(tmp, MapFilePath());
}

void ClearMappings() {
  std::error_code ec;
  std::filesystem::remove(MapFilePath(), ec);
}

void InstallTestCa(const std::string& pemText) {
  std::filesystem::path tmp = TestCaPath();
  tmp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc | std::ios::binary);
    out << pemText;
  }
  std::filesystem::rename(tmp, TestCaPath());
}

// Returns an empty string when there is no test CA or the bundle cannot be put in place. Only a
// change of the test CA triggers a rebuild, not one of the system's certificates.
std::string CaBundlePath() {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> lock(c.mu);
  std::filesystem::path ca = TestCaPath();
  struct stat st {};
  if (::stat(ca.c_str(), &st) != 0) return {};
  if (ca == c.caFile && st.st_size == c.caSize && st.st_ino == c.caIno && st.st_mtim.tv_sec == c.caMtime.tv_sec &&
      st.st_mtim.tv_nsec == c.caMtime.tv_nsec && !c.bundle.empty())
    return c.bundle;
  std::filesystem::path bundle = RunDir() / ("ca-bundle-" + std::to_string(::getpid()) + ".pem");
  std::filesystem::path tmp = bundle;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc | std::ios::binary);
    for (const char* sys : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
      std::ifstream in(sys, std::ios::binary);
      if (in) {
        // The newline keeps the next certificate off the last line of a file that lacks a final
        // one.
        out << in.rdbuf() << "\n";
        break;
      }
    }
    std::ifstream in(ca, std::ios::binary);
    out << in.rdbuf() << "\n";
  }
  std::error_code ec;
  std::filesystem::rename(tmp, bundle, ec);
  if (ec) return {};
  // Recorded only after the rename succeeded, so a failed build is tried again at the next call.
  c.caFile = ca;
  c.caSize = st.st_size;
  c.caMtime = st.st_mtim;
  c.caIno = st.st_ino;
  c.bundle = bundle.string();
  return c.bundle;
}

// Meant for comparing whole: the nanoseconds are not zero-padded, so the text does not sort by
// time. Empty when the path is empty or stat fails.
std::string HostFileVersion(const std::string& hostPath) {
  struct stat st {};
  if (hostPath.empty() || ::stat(hostPath.c_str(), &st) != 0) return {};
  return hostPath + "\n" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace plat::netmap
