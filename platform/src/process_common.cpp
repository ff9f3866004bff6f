#include "process_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "plat/machine.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace plat::internal {

namespace {

std::string DriveRoot(char16_t letter) {
  char lower = static_cast<char>(letter >= u'A' && letter <= u'Z' ? letter - u'A' + 'a' : letter);
  char upper = static_cast<char>(lower - 'a' + 'A');
  std::string env = std::string("QUENBOX_DRIVE_") + upper;
  if (const char* v = std::getenv(env.c_str()); v && *v) return v;
  return (MachineRoot() / "drives" / std::string(1, lower)).string();
}

// The entry of `dir` named `name` ignoring case (the exact name first).
std::string MatchComponent(const std::string& dir, const std::string& name) {
  std::string exact = dir + "/" + name;
  struct stat st {};
  if (::lstat(exact.c_str(), &st) == 0) return name;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return name;
  std::u16string want = Utf8To16(name);
  std::string found = name;
  while (dirent* e = ::readdir(d)) {
    if (EqualsNoCase(Utf8To16(e->d_name), want)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::string WindowsToHostPath(std::u16string_view path) {
  if (path.empty()) return {};
  if (path[0] == u'/') return Utf16To8(path);
  std::u16string p(path);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  if (p.rfind(u"\\\\?\\", 0) == 0 || p.rfind(u"\\\\.\\", 0) == 0) p.erase(0, 4);
  if (p.size() < 2 || p[1] != u':') return {};
  char16_t letter = p[0];
  if (!((letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z'))) return {};
  std::string host = DriveRoot(letter);
  while (!host.empty() && host.back() == '/') host.pop_back();
  size_t i = 2;
  while (i < p.size()) {
    while (i < p.size() && p[i] == u'\\') ++i;
    size_t j = p.find(u'\\', i);
    if (j == std::u16string::npos) j = p.size();
    if (j > i) {
      std::string comp = Utf16To8(std::u16string_view(p).substr(i, j - i));
      if (comp == ".") {
      } else if (comp == "..") {
        // stays inside the drive
        std::string root = DriveRoot(letter);
        auto slash = host.rfind('/');
        if (host.size() > root.size() && slash != std::string::npos) host.erase(slash);
      } else {
        host += "/" + MatchComponent(host, comp);
      }
    }
    i = j;
  }
  if (host.empty()) host = "/";
  return host;
}

std::u16string HostToWindowsPath(std::string_view host) {
  std::string h(host);
  auto under = [&](const std::string& root, std::string* rest) {
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    if (h == r) {
      *rest = "";
      return true;
    }
    if (h.size() > r.size() && h.compare(0, r.size(), r) == 0 && h[r.size()] == '/') {
      *rest = h.substr(r.size() + 1);
      return true;
    }
    return false;
  };
  std::string rest;
  for (char16_t l = u'A'; l <= u'Z'; ++l) {
    std::string env = std::string("QUENBOX_DRIVE_") + static_cast<char>(l);
    const char* v = std::getenv(env.c_str());
    std::string root = (v && *v) ? std::string(v)
                                 : (MachineRoot() / "drives" / std::string(1, static_cast<char>(l - u'A' + 'a'))).string();
    if (under(root, &rest)) {
      std::u16string w;
      w += l;
      w += u":\\";
      std::u16string r = Utf8To16(rest);
      for (auto& c : r)
        if (c == u'/') c = u'\\';
      return w + r;
    }
  }
  std::u16string w = Utf8To16(h);
  for (auto& c : w)
    if (c == u'/') c = u'\\';
  return w;
}

bool ReadSmallFile(const std::string& path, std::string* out, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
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
