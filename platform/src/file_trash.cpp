// The Recycle Bin in the freedesktop Trash layout: <trash>/files/<name> and
// <trash>/info/<name>.trashinfo ("[Trash Info]", "Path=", "DeletionDate=").
// Drives inside the machine root trash into <machine root>/Trash; mapped
// drives follow the host's rules (the home trash on the home volume, else
// $topdir/.Trash-$uid).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "file_internal.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/machine.h"
#include "plat/path.h"
#include "plat/utf.h"

namespace plat {

namespace fs = std::filesystem;
using namespace filedetail;

namespace {

// Moves files and folders into a trash folder, lists what lies there and moves items back.
// PlaceFor picks the trash folder for a host path. RecycleItem then reserves a name by creating
// the info file and renames the item into files/, so a record exists before its content arrives.
// ListRecycleBin reads those records back through ScanTrash, and RestoreRecycleItem takes one of
// the resulting items and reverses the rename. Nothing is kept in memory between calls; the
// folders on disk are the only shared state.
fs::path HomeDataDir() {
  // An empty XDG_DATA_HOME counts as unset.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return x;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/tmp") / ".local/share";
}

// Compares whole path components, so /a/bc is not below /a/b, while the root itself counts as
// below. Only root is normalized here; p must already be absolute and normal.
bool Below(const fs::path& p, const fs::path& root) {
  auto r = root.lexically_normal();
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri) {
    // A trailing slash on the root yields an empty last component, which would otherwise match
    // nothing in p.
    if (ri->empty()) continue;
    if (pi == p.end() || *pi != *ri) return false;
    ++pi;
  }
  return true;
}

// A path that cannot be examined gives -1, so callers pass folders that should exist.
dev_t DevOf(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : static_cast<dev_t>(-1);
}

// The mount point of the volume holding `p`.
fs::path TopDir(const fs::path& p) {
  fs::path cur = p;
  dev_t d = DevOf(cur);
  // Climbs until the parent lies on another device: with a volume mounted at /mnt/usb,
  // /mnt/usb/docs climbs to /mnt/usb and stops there. At "/" the parent equals the path itself,
  // which ends the loop.
  while (cur.has_parent_path() && cur.parent_path() != cur) {
    fs::path up = cur.parent_path();
    if (DevOf(up) != d) break;
    cur = up;
  }
  return cur;
}

// An empty topdir also selects the record format: RecycleItem then writes absolute paths, and
// ScanTrash skips relative ones.
struct TrashPlace {
  fs::path dir;      // the trash folder
  fs::path topdir;   // for relative Path= entries; empty for absolute
};

TrashPlace PlaceFor(const fs::path& host) {
  fs::path abs = fs::absolute(host).lexically_normal();
  fs::path root = MachineRoot();
  if (Below(abs, root)) return {root / "Trash", {}};
  fs::path home_data = HomeDataDir();
  std::error_code ec;
  // Created first because the device comparison below needs a folder that exists.
  fs::create_directories(home_data, ec);
  // The parent's device is compared, not the item's: rename moves the directory entry, and stat on
  // a symbolic link would report the volume of its target.
  if (DevOf(abs.parent_path()) == DevOf(home_data)) return {home_data / "Trash", {}};
  fs::path top = TopDir(abs.parent_path());
  return {top / (".Trash-" + std::to_string(::getuid())), top};
}

// Works on bytes, so a space becomes %20 and a two-byte UTF-8 letter becomes two escapes. The
// unsigned loop variable keeps c >> 4 within 0 to 15.
std::string UrlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Malformed escapes stay as they are: "100%" and "%zz" come back unchanged, while "a%20b" gives "a
// b".
std::string UrlDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      char h[3] = {s[i + 1], s[i + 2], 0};
      char* end = nullptr;
      long v = std::strtol(h, &end, 16);
      if (end == h + 2) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string NowLocalText() {
  std::time_t t = std::time(nullptr);
  std::tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Returns 0 unless all six numbers are present; an empty text also gives 0.
FileTime ParseLocalText(const std::string& s) {
  std::tm tm{};
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6)
    return 0;
  // struct tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // A negative value lets mktime work out whether daylight saving time applied on that date.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return t < 0 ? 0 : FileTimeFromUnix(t, 0);
}

// Reserves a free name in the trash by creating its info file exclusively.
bool ReserveName(const fs::path& trash, const std::string& name, std::string* chosen, int* info_fd) {
  std::string stem = name, ext;
  size_t dot = name.rfind('.');
  // A leading dot does not start an extension: ".profile" is retried as ".profile.2", while
  // "report.txt" becomes "report.2.txt".
  if (dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 1; n < 10000; ++n) {
    std::string cand = n == 1 ? name : stem + "." + std::to_string(n) + ext;
    struct stat st;
    // Content without an info file still occupies its name; lstat also notices dangling links.
    if (::lstat((trash / "files" / cand).c_str(), &st) == 0) continue;
    fs::path info = trash / "info" / (cand + ".trashinfo");
    // O_EXCL makes the reservation atomic, so two processes cannot both obtain the same name. On
    // success the caller must close the descriptor.
    int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *chosen = cand;
      *info_fd = fd;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

void ScanTrash(const TrashPlace& place, std::vector<TrashItem>* out) {
  std::error_code ec;
  fs::path info_dir = place.dir / "info";
  if (!fs::is_directory(info_dir, ec)) return;
  for (auto& e : fs::directory_iterator(info_dir, ec)) {
    std::string fname = e.path().filename().string();
    const std::string suffix = ".trashinfo";
    // The length must exceed the suffix, so a file called just ".trashinfo" is skipped for having
    // no name.
    if (fname.size() <= suffix.size() || fname.compare(fname.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string name = fname.substr(0, fname.size() - suffix.size());
    std::ifstream in(e.path());
    std::string line, path_text, date_text;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("Path=", 0) == 0) path_text = UrlDecode(line.substr(5));
      if (line.rfind("DeletionDate=", 0) == 0) date_text = line.substr(13);
    }
    if (path_text.empty()) continue;
    fs::path original = path_text;
    if (original.is_relative()) {
      // A relative path has no meaning without a volume top to join it to.
      if (place.topdir.empty()) continue;
      original = place.topdir / original;
    }
    std::u16string win = WindowsPathOf(original);
    if (win.empty()) continue;
    fs::path trashed = place.dir / "files" / name;
    struct stat st;
    // A record whose content is gone is not listed.
    if (::lstat(trashed.c_str(), &st) != 0) continue;
    TrashItem item;
    item.original_path = win;
    size_t cut = win.find_last_of(u'\\');
    item.name = cut == std::u16string::npos ? win : win.substr(cut + 1);
    item.trashed = trashed;
    item.info = e.path();
    item.is_folder = S_ISDIR(st.st_mode);
    item.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    item.last_write_time = ToFileTime(st.st_mtim);
    item.deletion_time = ParseLocalText(date_text);
    out->push_back(std::move(item));
  }
}

}  // namespace

// Returns an empty path when the path has no host form. The trash folder itself is not created
// here, though PlaceFor may create the home data folder.
fs::path TrashFolderFor(std::u16string_view path) {
  fs::path host;
  if (!Host(path, &host)) return {};
  return PlaceFor(host).dir;
}

bool RecycleItem(std::u16string_view path) {
  if (InjectFault(fop::kDelete, path)) return false;
  fs::path host;
  if (!Host(path, &host)) return false;
  // With a trailing slash, filename() would be empty and lstat would follow a symbolic link
  // instead of examining the link itself.
  std::string s = host.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  host = s;
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) {
    SetErrorFor(errno, host);
    return false;
  }
  if (!DeleteSharingAllowed(host.native())) return false;
  TrashPlace place = PlaceFor(host);
  std::error_code ec;
  fs::create_directories(place.dir / "files", ec);
  fs::create_directories(place.dir / "info", ec);
  ::chmod(place.dir.c_str(), 0700);
  std::string chosen;
  int info_fd = -1;
  if (!ReserveName(place.dir, host.filename().string(), &chosen, &info_fd)) {
    SetLastError(ErrorFromErrno(errno ? errno : EACCES));
    return false;
  }
  fs::path abs = fs::absolute(host).lexically_normal();
  // On a volume's own trash the path is stored relative to its top, so /mnt/usb/docs/a.txt is
  // recorded as docs/a.txt and survives a different mount point.
  std::string path_entry = place.topdir.empty() ? abs.string() : abs.lexically_relative(place.topdir).string();
  std::string text = "[Trash Info]\nPath=" + UrlEncode(path_entry) + "\nDeletionDate=" + NowLocalText() + "\n";
  // A short write also counts as failure, because a truncated record could not be restored.
  bool wrote = ::write(info_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(info_fd);
  fs::path info = place.dir / "info" / (chosen + ".trashinfo");
  if (!wrote) {
    ::unlink(info.c_str());
    SetLastError(err::kDiskFull);
    return false;
  }
  if (::rename(host.c_str(), (place.dir / "files" / chosen).c_str()) != 0) {
    // Saved before unlink, which may overwrite errno. Removing the info file frees the reserved
    // name.
    int e = errno;
    ::unlink(info.c_str());
    SetLastError(ErrorFromErrno(e));
    return false;
  }
  return true;
}

std::vector<TrashItem> ListRecycleBin() {
  std::vector<TrashItem> out;
  ScanTrash({MachineRoot() / "Trash", {}}, &out);
  // Mapped drives: the home trash and the volumes' own trash folders.
  bool any_mapped = false;
  std::vector<fs::path> tops;
  for (char c = 'A'; c <= 'Z'; ++c) {
    std::string var = std::string("QUENBOX_DRIVE_") + c;
    const char* v = std::getenv(var.c_str());
    if (!v || !*v) continue;
    fs::path root = fs::absolute(fs::path(v)).lexically_normal();
    if (Below(root, MachineRoot())) continue;
    any_mapped = true;
    // PlaceFor examines the parent of its argument, so a dummy child makes it judge the drive root
    // itself.
    TrashPlace p = PlaceFor(root / "x");
    if (!p.topdir.empty()) {
      bool seen = false;
      // Several drive letters can map to one volume, whose trash must be listed only once.
      for (auto& t : tops) seen = seen || t == p.dir;
      if (!seen) {
        tops.push_back(p.dir);
        ScanTrash(p, &out);
      }
    }
  }
  // Drives on the home volume yield an empty topdir above and are covered by this single scan.
  if (any_mapped) ScanTrash({HomeDataDir() / "Trash", {}}, &out);
  return out;
}

bool RestoreRecycleItem(const TrashItem& item) {
  fs::path target;
  if (!Host(item.original_path, &target)) return false;
  struct stat st;
  // rename would silently replace an existing file, so an occupied target is refused first.
  if (::lstat(target.c_str(), &st) == 0) {
    SetLastError(err::kAlreadyExists);
    return false;
  }
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  // The info file goes only after the move succeeds, so a failed restore stays listed.
  if (::rename(item.trashed.c_str(), target.c_str()) != 0) {
    SetErrorFor(errno, item.trashed);
    return false;
  }
  ::unlink(item.info.c_str());
  return true;
}

}  // namespace plat
