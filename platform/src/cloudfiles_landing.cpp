// Transfers and updates that drop a file's data, noted on disk beside the
// root's store while under way, and the notes of processes that ended
// inside one settled at the next look at the root (cloudfiles_internal.h,
// LandingNote, UpdateNote).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cloudfiles_internal.h"
#include "file_internal.h"

namespace plat::cfdetail {

namespace fd = ::plat::filedetail;

namespace {

// How long after its note a transfer's data write may still give the file
// its time: the writes of one transfer, under load. A program's write that
// comes later is never taken for the transfer's.
constexpr int64_t kWriteSpanNs = 2'000'000'000;
// The file system's clock runs behind the one read for the note by up to a
// tick.
constexpr int64_t kClockSlackNs = 1'000'000'000;

int64_t NowNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t AtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_atim.tv_sec) * 1'000'000'000 + st.st_atim.tv_nsec;
}

struct timespec SpecOf(int64_t ns) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    --ts.tv_sec;
  }
  return ts;
}

// A process by its id and its start (clock ticks after boot): an id the
// system gave again to another process is not the writer's. 0 for a
// process that is gone or has ended (a zombie its parent has not reaped).
unsigned long long StartTicksOf(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 1));
  std::string field;
  // Fields 3 .. 22 follow the name: the state is field 3, the start 22.
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 3 && (field == "Z" || field == "X" || field == "x")) return 0;
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

unsigned long long OwnStartTicks() {
  static const unsigned long long ticks = StartTicksOf(::getpid());
  return ticks;
}

bool WriterAlive(pid_t pid, unsigned long long start) {
  if (pid <= 0 || start == 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  return StartTicksOf(pid) == start;
}

struct Note {
  pid_t pid = 0;
  unsigned long long start = 0;
  uint64_t ino = 0;
  int64_t size = 0, mtime_ns = 0, atime_ns = 0, begun_ns = 0;
  std::string rel;
};

bool ReadNote(const fs::path& file, Note* n) {
  std::ifstream in(file, std::ios::binary);
  std::string head;
  if (!std::getline(in, head) || !std::getline(in, n->rel) || n->rel.empty()) return false;
  std::istringstream h(head);
  long long pid = 0;
  if (!(h >> pid >> n->start >> n->ino >> n->size >> n->mtime_ns >> n->atime_ns >> n->begun_ns)) return false;
  n->pid = static_cast<pid_t>(pid);
  return true;
}

void Settle(const Root& root, const Note& n) {
  struct stat st;
  if (StatInRoot(root, n.rel, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_ino) != n.ino ||
      st.st_size != n.size)
    return;
  if (OwnWriteCount(st.st_dev, st.st_ino) & 1) return;  // a write of this process is under way
  const int64_t m = MtimeNs(st);
  if (m == n.mtime_ns || m < n.begun_ns - kClockSlackNs || m > n.begun_ns + kWriteSpanNs) return;
  if (!root.store) return;
  std::lock_guard<std::recursive_mutex> lock(root.store->mutex());
  std::optional<ItemRecord> rec = root.store->FindRel(n.rel);
  // The record keeps what it booked (a program's write while the transfer
  // ran stays booked as written): only the time goes back, as the
  // transfer's end would have put it.
  if (!rec || rec->is_dir || rec->file_id != static_cast<int64_t>(n.ino) || rec->size != n.size ||
      rec->mtime_ns != n.mtime_ns)
    return;
  const int dir = BackingOf(root);
  if (dir < 0) return;
  const struct timespec ts[2] = {SpecOf(n.atime_ns), SpecOf(n.mtime_ns)};
  if (::utimensat(dir, n.rel.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) return;
  // The end of the transfer also let readers in once nothing was missing
  // (read bits and OFFLINE follow the data); the file may lack its read
  // bits for that open.
  int fdesc = -1;
  {
    std::lock_guard<std::recursive_mutex> mode(fd::ModeMutex());
    const mode_t bits = st.st_mode & 07777;
    if (::fchmodat(dir, n.rel.c_str(), bits | S_IRUSR, 0) == 0) {
      fdesc = ::openat(dir, n.rel.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      ::fchmodat(dir, n.rel.c_str(), bits, 0);
    }
  }
  if (fdesc < 0) return;
  RefreshPresence(fdesc);
  ::close(fdesc);
}

// ---- updates ----

// An update note's file name: "u" and the inode (a transfer note's is the
// inode alone).
constexpr char kUpdatePrefix = 'u';

struct UpdateNoteText {
  pid_t pid = 0;
  unsigned long long start = 0;
  uint64_t ino = 0;
  int64_t size = 0, mtime_ns = 0, atime_ns = 0;
  unsigned mode = 0;
  fd::StoredAttrib attrib;
  int64_t new_size = 0, new_mtime_ns = 0, begun_ns = 0;
  std::string rel;
};

bool ReadUpdateNote(const fs::path& file, UpdateNoteText* n) {
  std::ifstream in(file, std::ios::binary);
  std::string head;
  if (!std::getline(in, head) || !std::getline(in, n->rel) || n->rel.empty()) return false;
  std::istringstream h(head);
  long long pid = 0;
  int hasAttrs = 0, hasCreation = 0;
  unsigned long long creation = 0;
  if (!(h >> pid >> n->start >> n->ino >> n->size >> n->mtime_ns >> n->atime_ns >> n->mode >> hasAttrs >>
        n->attrib.attrs >> hasCreation >> creation >> n->new_size >> n->new_mtime_ns >> n->begun_ns))
    return false;
  n->pid = static_cast<pid_t>(pid);
  n->attrib.has_attrs = hasAttrs != 0;
  n->attrib.has_creation = hasCreation != 0;
  n->attrib.creation = creation;
  return true;
}

// The file of the root at `rel` for reading and writing, whatever its
// permission bits (the layer takes a placeholder's read bits while its data
// is missing): -1 when it cannot be opened.
int OpenForSettling(const Root& root, const std::string& rel, const struct stat& st) {
  const int dir = BackingOf(root);
  if (dir < 0) return -1;
  std::lock_guard<std::recursive_mutex> mode(fd::ModeMutex());
  const mode_t bits = st.st_mode & 07777;
  if (::fchmodat(dir, rel.c_str(), bits | S_IRUSR | S_IWUSR, 0) != 0) return -1;
  const int fdesc = ::openat(dir, rel.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  ::fchmodat(dir, rel.c_str(), bits, 0);
  return fdesc;
}

void SettleUpdate(const Root& root, const UpdateNoteText& n) {
  struct stat st;
  if (StatInRoot(root, n.rel, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_ino) != n.ino) return;
  if (OwnWriteCount(st.st_dev, st.st_ino) & 1) return;  // a write of this process is under way
  if (!root.store) return;
  std::lock_guard<std::recursive_mutex> lock(root.store->mutex());
  std::optional<ItemRecord> rec = root.store->FindRel(n.rel);
  if (!rec || rec->is_dir || rec->file_id != static_cast<int64_t>(n.ino)) return;
  // Taken for another program's write since: that judgement stands.
  if (!rec->in_sync && rec->written) return;
  const int64_t size = st.st_size, mtime = MtimeNs(st);
  const bool noted = rec->size == n.size && rec->mtime_ns == n.mtime_ns;
  const bool asRecorded = size == rec->size && mtime == rec->mtime_ns;
  // Between the update's metadata and its record: the size is the noted one
  // or the new one, the time the noted one, the new one, or one a change of
  // the size gave it (from just before the note to 2 s after it).
  const bool updateTime = mtime >= n.begun_ns - kClockSlackNs && mtime <= n.begun_ns + kWriteSpanNs;
  const bool cut = !asRecorded && noted && (size == n.size || size == n.new_size) &&
                   (mtime == n.mtime_ns || mtime == n.new_mtime_ns || updateTime);
  if (!asRecorded && !cut) return;
  const int fdesc = OpenForSettling(root, n.rel, st);
  if (fdesc < 0) return;
  if (!noted) {
    // The new version recorded: its placeholder goes without the data.
    EmptyFileData(fdesc);
    ::close(fdesc);
    return;
  }
  // The noted version: untouched, it keeps its data; else it is that
  // version's placeholder without it, with the noted size, times,
  // attributes and mode.
  bool back = true;
  if (cut || !Holes(fdesc, 0, static_cast<uint64_t>(size)).empty())
    back = EmptyFileData(fdesc) == 0 && (size == n.size || ::ftruncate(fdesc, n.size) == 0);
  struct stat now;
  if (back && ::fstat(fdesc, &now) == 0) {
    fd::WriteStoredWithMode(fs::path(), fdesc, now, n.attrib, fd::ReadStoredFd(fdesc), static_cast<mode_t>(n.mode));
    const struct timespec ts[2] = {SpecOf(n.atime_ns), SpecOf(n.mtime_ns)};
    ::futimens(fdesc, ts);
    RefreshPresence(fdesc);
  }
  ::close(fdesc);
}

}  // namespace

UpdateNote::UpdateNote(const Root& root, const std::string& rel, int fdesc, int64_t new_size,
                       int64_t new_mtime_ns) {
  if (root.landing.empty()) return;
  struct stat st;
  if (::fstat(fdesc, &st) != 0) return;
  const fd::StoredAttrib a = fd::ReadStoredFd(fdesc);
  std::string path = root.landing + "/" + kUpdatePrefix + std::to_string(static_cast<uint64_t>(st.st_ino));
  std::ostringstream text;
  text << static_cast<long long>(::getpid()) << ' ' << OwnStartTicks() << ' '
       << static_cast<unsigned long long>(st.st_ino) << ' ' << static_cast<long long>(st.st_size) << ' '
       << static_cast<long long>(MtimeNs(st)) << ' ' << static_cast<long long>(AtimeNs(st)) << ' '
       << static_cast<unsigned>(st.st_mode & 07777) << ' ' << (a.has_attrs ? 1 : 0) << ' ' << a.attrs << ' '
       << (a.has_creation ? 1 : 0) << ' ' << static_cast<unsigned long long>(a.creation) << ' '
       << static_cast<long long>(new_size) << ' ' << static_cast<long long>(new_mtime_ns) << ' '
       << static_cast<long long>(NowNs()) << '\n'
       << rel << '\n';
  const std::string body = text.str();
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 && errno == ENOENT) {
    ::mkdir(root.landing.c_str(), 0700);
    out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  if (out < 0) return;  // no note: a kill in the update leaves the file as a foreign write would
  const bool whole = ::write(out, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  ::close(out);
  if (!whole) {
    ::unlink(path.c_str());
    return;
  }
  path_ = std::move(path);
}

UpdateNote::~UpdateNote() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

LandingNote::LandingNote(const Root& root, const std::string& rel, const struct stat& before) {
  if (root.landing.empty()) return;
  std::string path = root.landing + "/" + std::to_string(static_cast<uint64_t>(before.st_ino));
  // One of these per transfer: numbers by to_chars (a formatted print
  // costs more than the note's system calls).
  char text_head[256];
  char* at = text_head;
  char* const end = text_head + sizeof text_head;
  const auto put = [&](auto v, char after) {
    at = std::to_chars(at, end - 1, v).ptr;
    *at++ = after;
  };
  put(static_cast<long long>(::getpid()), ' ');
  put(OwnStartTicks(), ' ');
  put(static_cast<unsigned long long>(before.st_ino), ' ');
  put(static_cast<long long>(before.st_size), ' ');
  put(static_cast<long long>(MtimeNs(before)), ' ');
  put(static_cast<long long>(AtimeNs(before)), ' ');
  put(static_cast<long long>(NowNs()), '\n');
  std::string text(text_head, at);
  text += rel;
  text += '\n';
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) {
    ::mkdir(root.landing.c_str(), 0700);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  if (fd < 0) return;  // no note: a kill in the write leaves the file as a foreign write would
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!whole) {
    ::unlink(path.c_str());
    return;
  }
  path_ = std::move(path);
}

LandingNote::~LandingNote() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

void SettleLandings(const Root& root) {
  if (root.landing.empty()) return;
  const fs::path folder = root.landing;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : names) {
    const fs::path file = folder / name;
    if (name[0] == kUpdatePrefix) {
      UpdateNoteText u;
      if (ReadUpdateNote(file, &u)) {
        if (WriterAlive(u.pid, u.start)) continue;  // its update is under way
        SettleUpdate(root, u);
      }
      ::unlink(file.c_str());
      continue;
    }
    Note n;
    if (ReadNote(file, &n)) {
      if (WriterAlive(n.pid, n.start)) continue;  // its transfer is under way
      Settle(root, n);
    }
    ::unlink(file.c_str());
  }
}

}  // namespace plat::cfdetail
