// Windows path text onto host paths: the drive table, prefixes, separators,
// the case-insensitive lookup that keeps the on-disk case, the current
// folder, full path names and the known folders.
#include "plat/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "path_internal.h"
#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/settings.h"
#include "plat/sysinfo.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace plat {

namespace fs = std::filesystem;

namespace {

constexpr ErrorCode kBadNetPath = 53;

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }
bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
char16_t LowerLetter(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }
char16_t UpperLetter(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool StartsWith(std::u16string_view s, std::u16string_view p) { return s.substr(0, p.size()) == p; }

// ---- current folder ------------------------------------------------------
struct CwdState {
  std::mutex mu;
  std::u16string cwd;  // empty: not yet chosen
  bool hooked = false;
};
CwdState& Cwd() {
  static CwdState* s = new CwdState;
  return *s;
}

std::u16string CwdLocked(CwdState& s) {
  if (s.cwd.empty()) {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    std::u16string w = ec ? std::u16string() : WindowsPathOf(here);
    s.cwd = w.empty() ? std::u16string(u"C:\\") : w;
  }
  return s.cwd;
}

void EnsureCwdHook() {
  CwdState& s = Cwd();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.hooked) return;
    s.hooked = true;
  }
  OnMachineRootChange([] {
    CwdState& st = Cwd();
    std::lock_guard<std::mutex> lock(st.mu);
    st.cwd.clear();
  });
}

// Splits on both separators, dropping empty parts.
std::vector<std::u16string> SplitParts(std::u16string_view s) {
  std::vector<std::u16string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSep(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSep(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Resolves "." and ".." (never above the root).
std::vector<std::u16string> Normalize(const std::vector<std::u16string>& parts) {
  std::vector<std::u16string> out;
  for (const auto& p : parts) {
    if (p == u".") continue;
    if (p == u"..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(p);
  }
  return out;
}

// Normalize(SplitParts(s)) in one pass.
void SplitNormalized(std::u16string_view s, std::vector<std::u16string>* out) {
  out->clear();
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSep(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSep(s[j])) ++j;
    std::u16string_view part = s.substr(i, j - i);
    i = j;
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      if (!out->empty()) out->pop_back();
      continue;
    }
    out->emplace_back(part);
  }
}

std::u16string Join(std::u16string root, const std::vector<std::u16string>& parts, bool trailing) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!root.empty() && root.back() != u'\\') root += u'\\';
    root += parts[i];
  }
  if (trailing && !parts.empty()) root += u'\\';
  return root;
}

bool IsHostDotName(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

bool HostNameToU16(const std::string& name, std::u16string* out) {
  // Reject invalid UTF-8: the round trip must give the same bytes.
  std::u16string w = Utf8To16(name);
  if (Utf16To8(w) != name) return false;
  *out = std::move(w);
  return true;
}

// Per-folder fold index for the case-insensitive lookup: the names of one
// folder by their case-folded form, built on first need and kept while the
// folder is unchanged (device, inode, modification and change times).
//
// A listing made within a moment of the folder's last change may miss a
// second change in the same clock tick (the times stay as they were), so it
// is not trusted past its first use. The layer's own creates, renames and
// deletes update the index in place when the folder was as the index knew it
// just before: such an index is trusted while the folder keeps changing, and
// listed again once the folder has settled, at most once a second (or once in
// twenty times a listing takes), so that a change another process made in the
// tick of one of ours is seen within that bound. On a file system with coarse
// times (whole milliseconds or seconds) the times prove nothing: every miss
// lists the folder. Bounded: the least recently used folders go, though the
// most recent stays whatever its size.
struct FoldName {
  std::string first;   // the first in byte order of the names with this fold
  uint32_t count = 1;  // how many names have it
};

struct FoldIndex {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {}, ctime {};
  bool settled = false;     // the times came well before the listing
  bool own = false;         // kept by the layer's own changes since the listing
  long long listed_at = 0;  // monotonic
  long long list_cost = 0;
  std::unordered_map<std::u16string, FoldName> names;
  std::list<std::string>::iterator lru;
};

// Changes of the layer's own under way in a folder: a listing that ran
// beside one may or may not hold its name, and the change may not find the
// index to follow, so such a listing answers once and is not kept.
struct FoldChanging {
  int active = 0;
  uint64_t lastSeq = 0;  // of the newest change begun
};

struct FoldCache {
  std::mutex mu;
  std::unordered_map<std::string, FoldIndex> folders;
  std::unordered_map<std::string, FoldChanging> changing;  // folders with changes under way
  uint64_t seq = 0;         // changes begun, in all folders
  uint64_t retiredSeq = 0;  // the newest change of a folder no longer under way
  std::list<std::string> order;  // most recent first
  size_t entries = 0;
};

constexpr size_t kFoldMaxFolders = 512;
constexpr size_t kFoldMaxEntries = 400000;
constexpr long long kUnsettledNs = 50'000'000;          // 50 ms
constexpr long long kVerifyEveryNs = 1'000'000'000;     // 1 s
constexpr long long kVerifyCostShare = 20;              // a listing at most 1/20 of the time

FoldCache& Folds() {
  static FoldCache* c = new FoldCache;
  return *c;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

long long Ns(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

long long NowNs(clockid_t clock) {
  struct timespec now {};
  ::clock_gettime(clock, &now);
  return Ns(now);
}

// Times in whole milliseconds: a file system whose clock is too coarse to
// tell two changes apart (vfat, exFAT, some network file systems).
bool CoarseTimes(const struct stat& st) {
  return st.st_mtim.tv_nsec % 1'000'000 == 0 && st.st_ctim.tv_nsec % 1'000'000 == 0;
}

bool SameFolderState(const FoldIndex& f, const struct stat& st) {
  return f.dev == st.st_dev && f.ino == st.st_ino && SameTime(f.mtime, st.st_mtim) && SameTime(f.ctime, st.st_ctim);
}

void TakeTimes(FoldIndex* f, const struct stat& st) {
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->mtime = st.st_mtim;
  f->ctime = st.st_ctim;
}

void AddFoldName(FoldIndex* f, std::u16string key, const char* name) {
  auto [it, added] = f->names.try_emplace(std::move(key), FoldName{name, 1});
  if (added) return;
  ++it->second.count;
  if (std::strcmp(name, it->second.first.c_str()) < 0) it->second.first = name;
}

// Reads the folder into a new index; false when it cannot be listed.
bool BuildFoldIndex(const std::string& dir, const struct stat& before, FoldIndex* out) {
  long long now = NowNs(CLOCK_REALTIME);
  long long start = NowNs(CLOCK_MONOTONIC);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (IsHostDotName(n)) continue;
    std::u16string w;
    if (!HostNameToU16(n, &w)) continue;
    ToLowerInPlace(w);
    AddFoldName(out, std::move(w), n);
  }
  ::closedir(d);
  TakeTimes(out, before);
  long long latest = std::max(Ns(before.st_mtim), Ns(before.st_ctim));
  out->settled = now - latest > kUnsettledNs && !CoarseTimes(before);
  out->own = false;
  out->listed_at = NowNs(CLOCK_MONOTONIC);
  out->list_cost = out->listed_at - start;
  return true;
}

// Whether an index whose times match the folder's may answer.
bool Trusted(const FoldIndex& f, const struct stat& st) {
  if (f.settled) return true;
  if (!f.own) return false;
  long long latest = std::max(Ns(st.st_mtim), Ns(st.st_ctim));
  if (NowNs(CLOCK_REALTIME) - latest <= kUnsettledNs) return true;  // still changing: a listing now proves no more
  long long every = std::max(kVerifyEveryNs, kVerifyCostShare * f.list_cost);
  return NowNs(CLOCK_MONOTONIC) - f.listed_at < every;
}

// Caller holds c.mu. The most recent folder stays.
void TrimFolds(FoldCache& c) {
  while (c.order.size() > 1 && (c.folders.size() > kFoldMaxFolders || c.entries > kFoldMaxEntries)) {
    auto it = c.folders.find(c.order.back());
    c.entries -= it->second.names.size();
    c.folders.erase(it);
    c.order.pop_back();
  }
}

// Caller holds c.mu.
void DropFold(FoldCache& c, std::unordered_map<std::string, FoldIndex>::iterator it) {
  c.entries -= it->second.names.size();
  c.order.erase(it->second.lru);
  c.folders.erase(it);
}

// Finds the entry of `dir` whose name equals `want` ignoring case: an exact
// match first (the caller tried it), else the first fold match in byte order.
// `dir_st`: the folder's stat when the caller has just taken it.
bool FindNoCase(const std::string& dir, const std::u16string& want, std::string* found,
                const struct stat* dir_st = nullptr) {
  struct stat st;
  if (dir_st) {
    st = *dir_st;
  } else if (::stat(dir.c_str(), &st) != 0) {
    return false;
  }
  if (!S_ISDIR(st.st_mode)) return false;
  std::u16string key = ToLower(want);
  FoldCache& c = Folds();
  std::string_view trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string dirKey(trimmed);
  uint64_t startSeq = 0;
  bool changingAtStart = false;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    startSeq = c.seq;
    changingAtStart = c.changing.count(dirKey) != 0;
    auto it = c.folders.find(dirKey);
    if (it != c.folders.end()) {
      FoldIndex& f = it->second;
      if (SameFolderState(f, st) && Trusted(f, st)) {
        c.order.splice(c.order.begin(), c.order, f.lru);
        auto n = f.names.find(key);
        if (n == f.names.end()) return false;
        *found = n->second.first;
        return true;
      }
      DropFold(c, it);
    }
  }
  FoldIndex fresh;
  if (!BuildFoldIndex(dir, st, &fresh)) return false;
  auto n = fresh.names.find(key);
  bool any = n != fresh.names.end();
  if (any) *found = n->second.first;
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.folders.count(dirKey)) return any;  // another thread kept its own
  if (changingAtStart || c.changing.count(dirKey) || c.retiredSeq > startSeq) return any;
  c.order.push_front(dirKey);
  fresh.lru = c.order.begin();
  c.entries += fresh.names.size();
  c.folders.emplace(dirKey, std::move(fresh));
  TrimFolds(c);
  return any;
}

// Splits a host path into its folder and last name ("" when it has none).
void SplitHostEntry(std::string_view entry, std::string* dir, std::string* name) {
  while (entry.size() > 1 && entry.back() == '/') entry.remove_suffix(1);
  size_t cut = entry.rfind('/');
  if (cut == std::string_view::npos || cut + 1 >= entry.size()) {
    dir->clear();
    name->clear();
    return;
  }
  *dir = std::string(entry.substr(0, cut == 0 ? 1 : cut));
  *name = std::string(entry.substr(cut + 1));
}

}  // namespace

FolderEntryChange::FolderEntryChange(std::string_view entry, bool replaces) : replaces_(replaces) {
  SplitHostEntry(entry, &dir_, &name_);
  if (name_.empty()) return;
  FoldCache& c = Folds();
  {
    std::lock_guard<std::mutex> lock(c.mu);
    FoldChanging& ch = c.changing[dir_];
    ++ch.active;
    ch.lastSeq = ++c.seq;
    registered_ = true;
    if (!c.folders.count(dir_)) return;  // no index to keep
  }
  struct stat st;
  if (::stat(dir_.c_str(), &st) != 0) return;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  mtime_ = st.st_mtim;
  ctime_ = st.st_ctim;
  watched_ = true;
}

FolderEntryChange::~FolderEntryChange() { Done(); }

void FolderEntryChange::Done() {
  if (!registered_) return;
  registered_ = false;
  FoldCache& c = Folds();
  std::lock_guard<std::mutex> lock(c.mu);
  auto it = c.changing.find(dir_);
  if (it == c.changing.end()) return;
  if (--it->second.active > 0) return;
  c.retiredSeq = std::max(c.retiredSeq, it->second.lastSeq);
  c.changing.erase(it);
}

void FolderEntryChange::Added() { Apply({{this, true}}); }
void FolderEntryChange::Removed() { Apply({{this, false}}); }

void FolderEntryChange::Moved(FolderEntryChange& from, FolderEntryChange& to) {
  if (from.dir_ == to.dir_) {
    Apply({{&from, false}, {&to, true}});
    return;
  }
  from.Removed();
  to.Added();
}

void FolderEntryChange::Apply(std::initializer_list<std::pair<FolderEntryChange*, bool>> changes) {
  struct DoneAtEnd {
    std::initializer_list<std::pair<FolderEntryChange*, bool>> changes;
    ~DoneAtEnd() {
      for (const auto& [change, added] : changes) change->Done();
    }
  } done{changes};
  FolderEntryChange& first = *changes.begin()->first;
  if (!first.watched_) return;
  FoldCache& c = Folds();
  std::lock_guard<std::mutex> lock(c.mu);
  auto it = c.folders.find(first.dir_);
  if (it == c.folders.end()) return;
  FoldIndex& f = it->second;
  struct stat after;
  bool keep = f.dev == first.dev_ && f.ino == first.ino_ && SameTime(f.mtime, first.mtime_) &&
              SameTime(f.ctime, first.ctime_) && ::stat(first.dir_.c_str(), &after) == 0 && !CoarseTimes(after);
  for (const auto& [change, added] : changes) {
    if (!keep) break;
    std::u16string key;
    if (!HostNameToU16(change->name_, &key)) {
      keep = false;
      break;
    }
    ToLowerInPlace(key);
    auto n = f.names.find(key);
    if (added && change->replaces_) {
      // The name was there and stays: only the times move.
      if (n == f.names.end() || (n->second.count == 1 && n->second.first != change->name_)) keep = false;
      continue;
    }
    if (added) {
      if (n == f.names.end()) ++c.entries;
      AddFoldName(&f, std::move(key), change->name_.c_str());
      continue;
    }
    if (n == f.names.end()) {
      keep = false;  // the index did not know the name
    } else if (n->second.count == 1) {
      if (n->second.first == change->name_) {
        f.names.erase(n);
        --c.entries;
      } else {
        keep = false;
      }
    } else if (n->second.first == change->name_) {
      keep = false;  // which name comes next in byte order is not known
    } else {
      --n->second.count;
    }
  }
  if (!keep) {
    DropFold(c, it);
    return;
  }
  TakeTimes(&f, after);
  f.settled = false;
  f.own = true;
  c.order.splice(c.order.begin(), c.order, f.lru);
  TrimFolds(c);
}

void StatFromStatx(const struct statx& sx, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_ino = sx.stx_ino;
  st->st_mode = sx.stx_mode;
  st->st_nlink = sx.stx_nlink;
  st->st_uid = sx.stx_uid;
  st->st_gid = sx.stx_gid;
  st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st->st_size = static_cast<off_t>(sx.stx_size);
  st->st_blksize = static_cast<blksize_t>(sx.stx_blksize);
  st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  st->st_atim = {static_cast<time_t>(sx.stx_atime.tv_sec), static_cast<long>(sx.stx_atime.tv_nsec)};
  st->st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
  st->st_ctim = {static_cast<time_t>(sx.stx_ctime.tv_sec), static_cast<long>(sx.stx_ctime.tv_nsec)};
}

namespace {

// Appends the components to `base`, looking each existing one up ignoring
// case. The last component is taken as given when it is a pattern.
struct ResolvedStat {
  std::string path;
  struct stat st;
  bool valid = false;
  bool has_birth = false;
  struct timespec birth {};
};
thread_local ResolvedStat t_resolved;
// The path this thread's last lookup found missing (an entry of it, as
// written and ignoring case, not there), and whether its folder stands.
struct ResolvedMissing {
  std::string path;
  bool folderExists = false;
  bool valid = false;
};
thread_local ResolvedMissing t_missing;

// lstat, and the entry's birth time where its file system keeps one (read
// by the same call, for a find that reports it).
int LstatWithBirth(const char* path, struct stat* st, bool* has_birth, struct timespec* birth) {
  *has_birth = false;
  struct statx sx;
  if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    if (errno != ENOSYS) return -1;
    return ::lstat(path, st);
  }
  if ((sx.stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS) return ::lstat(path, st);
  StatFromStatx(sx, st);
  if (sx.stx_mask & STATX_BTIME) {
    *has_birth = true;
    *birth = {sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  }
  return 0;
}

void AppendComponent(std::string& path, std::u16string_view name) {
  if (path.empty() || path.back() != '/') path += '/';
  AppendUtf16To8(path, name);
}

void AppendComponent(std::string& path, const std::string& name8) {
  if (path.empty() || path.back() != '/') path += '/';
  path += name8;
}

// `naive_tried`: the caller has looked the path up as written already.
std::string ResolveComponents(std::string base, const std::vector<std::u16string>& parts, bool last_is_pattern,
                              bool naive_tried = false) {
  t_resolved.valid = false;
  t_missing.valid = false;
  // Fast path: the whole path exists as written.
  if (!last_is_pattern && !naive_tried) {
    std::string naive = base;
    for (const auto& p : parts) AppendComponent(naive, p);
    struct stat st;
    if (::lstat(naive.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        t_resolved.path = naive;
        t_resolved.st = st;
        t_resolved.valid = true;
        t_resolved.has_birth = false;
      }
      return naive;
    }
  }
  bool exists = true;
  // The component found missing (no entry of that name, as written nor
  // ignoring case), when one was: parts.size() for none. `folderPlain`: the
  // component before it was looked up as written and is no symbolic link
  // (a folder then, since the look below it ended in "no entry").
  size_t missingAt = parts.size();
  bool folderPlain = false;
  bool prevPlain = false;
  std::string cur = std::move(base);
  for (size_t i = 0; i < parts.size(); ++i) {
    bool pattern = last_is_pattern && i + 1 == parts.size();
    if (exists && !pattern) {
      size_t at = cur.size();
      AppendComponent(cur, parts[i]);
      struct stat st;
      if (::lstat(cur.c_str(), &st) == 0) {
        prevPlain = !S_ISLNK(st.st_mode);
        continue;
      }
      int e = errno;
      std::string dir = cur.substr(0, at);
      std::string found;
      if (e == ENOENT && FindNoCase(dir, parts[i], &found)) {
        cur = std::move(dir);
        AppendComponent(cur, found);
        prevPlain = false;
        continue;
      }
      if (e == ENOENT) {
        missingAt = i;
        folderPlain = i > 0 && prevPlain;
      }
      exists = false;
      continue;
    }
    AppendComponent(cur, parts[i]);
  }
  // A missing folder on the way: the folder of the path is missing too. The
  // last entry missing: its folder stands when it was seen plainly.
  const bool last = missingAt + 1 == parts.size();
  if (missingAt < parts.size() && !last_is_pattern && (!last || folderPlain)) {
    t_missing.path = cur;
    t_missing.folderExists = last;
    t_missing.valid = true;
  }
  return cur;
}

uint32_t CopyOut(const std::u16string& text, char16_t* buf, uint32_t size) {
  if (!buf || size < text.size() + 1) return static_cast<uint32_t>(text.size() + 1);
  std::memcpy(buf, text.data(), text.size() * sizeof(char16_t));
  buf[text.size()] = 0;
  return static_cast<uint32_t>(text.size());
}

// The folder a drive's variable names, as text ("" when unset). An absolute
// one is the variable's text itself: no path object is made for it (every
// lookup on such a drive asks).
std::string EnvDriveRootString(char16_t upper) {
  char var[] = "QUENBOX_DRIVE_?";
  var[sizeof var - 2] = static_cast<char>(upper);
  const char* v = std::getenv(var);
  if (!v || !*v) return {};
  if (v[0] == '/') return v;
  return fs::absolute(fs::path(v)).native();
}

fs::path EnvDriveRoot(char16_t upper) { return EnvDriveRootString(upper); }

// A unit a name component may hold.
bool IsNameUnit(char16_t c) {
  return !(c < 0x20 || c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' ||
           c == u'>' || c == u'|');
}

}  // namespace

// ---- internal helpers shared with file*.cpp ---------------------------------

bool ParseWindowsPath(std::u16string_view win, ParsedPath* out, bool allow_wildcards) {
  if (win.empty()) {
    SetLastError(err::kPathNotFound);
    return false;
  }
  std::u16string_view text = win;
  std::u16string held;  // a prefix rewrite
  // Device and extended-length prefixes.
  if (StartsWith(text, u"\\\\?\\UNC\\") || StartsWith(text, u"\\\\?\\unc\\")) {
    held = u"\\\\" + std::u16string(text.substr(8));
    text = held;
  } else if (StartsWith(text, u"\\\\?\\") || StartsWith(text, u"\\??\\")) {
    text = text.substr(4);
  } else if (StartsWith(text, u"\\\\.\\")) {
    std::u16string_view rest = text.substr(4);
    if (rest.size() >= 2 && IsLetter(rest[0]) && rest[1] == u':') {
      text = rest;
    } else {
      SetLastError(err::kFileNotFound);
      return false;
    }
  }
  if (text.size() >= 3 && IsLetter(text[0]) && text[1] == u':' && IsSep(text[2])) {
    // A full path on a drive: what FullPathName gives, without the round
    // trip through its text.
    out->unc = false;
    out->drive = UpperLetter(text[0]);
    SplitNormalized(text.substr(3), &out->parts);
    out->trailing_separator = IsSep(text.back()) && !out->parts.empty();
  } else {
    std::u16string full = FullPathName(text);
    if (full.empty()) {
      SetLastError(err::kPathNotFound);
      return false;
    }
    out->trailing_separator = IsSep(full.back());
    if (full.size() >= 2 && IsLetter(full[0]) && full[1] == u':') {
      out->unc = false;
      out->drive = UpperLetter(full[0]);
      out->parts = SplitParts(std::u16string_view(full).substr(2));
    } else if (full.size() >= 2 && IsSep(full[0]) && IsSep(full[1])) {
      out->unc = true;
      out->drive = 0;
      out->parts = SplitParts(std::u16string_view(full).substr(2));
      // The server and share names must be names: "\\..\.." stays inside unc/.
      if (out->parts.size() < 2 || out->parts[0] == u"." || out->parts[0] == u".." || out->parts[1] == u"." ||
          out->parts[1] == u"..") {
        SetLastError(kBadNetPath);
        return false;
      }
    } else {
      SetLastError(err::kPathNotFound);
      return false;
    }
    if (out->parts.empty()) out->trailing_separator = false;
  }
  for (size_t i = 0; i < out->parts.size(); ++i) {
    const std::u16string& p = out->parts[i];
    bool last = i + 1 == out->parts.size();
    if (allow_wildcards && last) {
      std::u16string probe = p;
      for (auto& c : probe)
        if (c == u'*' || c == u'?') c = u'x';
      if (!IsValidNameComponent(probe)) return false;
    } else if (!IsValidNameComponent(p)) {
      return false;
    }
  }
  return true;
}

bool ParsedToHost(const ParsedPath& parsed, fs::path* host, bool last_is_pattern) {
  std::string p;
  if (!ParsedToHostString(parsed, &p, last_is_pattern)) return false;
  *host = std::move(p);
  return true;
}

namespace {

bool ParsedToHostText(const ParsedPath& parsed, std::string* host, bool last_is_pattern, bool naive_tried) {
  std::string base;
  if (parsed.unc) {
    base = (MachineRoot() / "unc").native();
  } else {
    if (!DriveExists(parsed.drive)) {
      SetLastError(err::kPathNotFound);
      return false;
    }
    base = DriveHostRootString(parsed.drive);
  }
  *host = ResolveComponents(std::move(base), parsed.parts, last_is_pattern && !parsed.parts.empty(), naive_tried);
  if (parsed.trailing_separator) *host += '/';
  return true;
}

// A full path on a drive in its plain form: "X:\a\b" (either separator, one
// between components and at most one at the end), no "." or ".." component,
// every component a valid name. What the parse would make of it on a drive
// that exists is its text below the drive's folder with '/' between the
// components: that text, without the trailing separator (*trailing tells).
// Whether the drive exists is not asked: an entry found below its folder, or
// a folder found there, tells that it does; when neither is found, the full
// parse asks.
bool PlainDriveHostText(std::u16string_view w, std::string* host, bool* trailing) {
  if (w.size() < 4 || !IsLetter(w[0]) || w[1] != u':' || !IsSep(w[2]) || IsSep(w[3])) return false;
  size_t start = 3;
  for (size_t i = 3; i <= w.size(); ++i) {
    if (i < w.size() && !IsSep(w[i])) {
      if (!IsNameUnit(w[i])) return false;
      continue;
    }
    std::u16string_view part = w.substr(start, i - start);
    if (part.empty()) {
      if (i != w.size()) return false;  // two separators in a row
      break;                            // the one at the end
    }
    if (part == u"." || part == u"..") return false;
    if (part.size() * 3 > 255 && Utf8Size(part) > 255) return false;
    start = i + 1;
  }
  *trailing = IsSep(w.back());
  std::u16string_view rest = w.substr(3, w.size() - 3 - (*trailing ? 1 : 0));
  *host = DriveHostRootString(w[0]);
  if (host->empty() || host->back() != '/') *host += '/';
  size_t at = host->size();
  AppendUtf16To8(*host, rest);
  for (size_t i = at; i < host->size(); ++i)  // no byte of a longer UTF-8 sequence is a backslash
    if ((*host)[i] == '\\') (*host)[i] = '/';
  return true;
}

}  // namespace

bool ParsedToHostString(const ParsedPath& parsed, std::string* host, bool last_is_pattern) {
  return ParsedToHostText(parsed, host, last_is_pattern, false);
}

bool ParsedToWrittenHostString(const ParsedPath& parsed, std::string* host) {
  *host = parsed.unc ? (MachineRoot() / "unc").native() : DriveHostRootString(parsed.drive);
  if (host->empty()) return false;
  for (const auto& p : parsed.parts) AppendComponent(*host, p);
  return true;
}

// ---- drives ------------------------------------------------------------------

std::string DriveHostRootString(char16_t letter) {
  if (!IsLetter(letter)) return {};
  char16_t up = UpperLetter(letter);
  std::string env = EnvDriveRootString(up);
  if (!env.empty()) return env;
  std::string root = MachineRoot().native();
  if (root.empty() || root.back() != '/') root += '/';
  root += "drives/";
  root += static_cast<char>(LowerLetter(letter));
  return root;
}

fs::path DriveHostRoot(char16_t letter) { return DriveHostRootString(letter); }

bool DriveExists(char16_t letter) {
  if (!IsLetter(letter)) return false;
  char16_t up = UpperLetter(letter);
  if (up == u'C') return true;
  struct stat st;
  return ::stat(DriveHostRootString(up).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t LogicalDrives() {
  uint32_t mask = 0;
  for (char16_t c = u'A'; c <= u'Z'; ++c)
    if (DriveExists(c)) mask |= 1u << (c - u'A');
  return mask;
}

uint32_t DriveType(std::u16string_view root) {
  if (root.size() < 2 || !IsLetter(root[0]) || root[1] != u':') return kDriveNoRootDir;
  if (!DriveExists(root[0])) return kDriveNoRootDir;
  std::string key = "drive.type.";
  key += static_cast<char>(LowerLetter(root[0]));
  return static_cast<uint32_t>(MachineSettingInt(key, kDriveFixed));
}

bool QueryDosDevice(std::u16string_view device, std::u16string& target) {
  if (device.size() != 2 || !IsLetter(device[0]) || device[1] != u':') {
    SetLastError(err::kFileNotFound);
    return false;
  }
  if (!DriveExists(device[0])) {
    SetLastError(err::kFileNotFound);
    return false;
  }
  std::string key = "drive.device.";
  key += static_cast<char>(LowerLetter(device[0]));
  std::string v = MachineSetting(key);
  if (!v.empty()) {
    target = Utf8To16(v);
  } else {
    target = u"\\Device\\HarddiskVolume" + Utf8To16(std::to_string(UpperLetter(device[0]) - u'A' + 1));
  }
  return true;
}

uint32_t QueryDosDeviceBuf(const char16_t* device, char16_t* buf, uint32_t size) {
  if (!device) {
    SetLastError(err::kInvalidParameter);
    return 0;
  }
  std::u16string target;
  if (!QueryDosDevice(std::u16string_view(device, U16Len(device)), target)) return 0;
  if (!buf || size < target.size() + 2) {
    SetLastError(err::kInsufficientBuffer);
    return 0;
  }
  std::memcpy(buf, target.data(), target.size() * sizeof(char16_t));
  buf[target.size()] = 0;
  buf[target.size() + 1] = 0;
  return static_cast<uint32_t>(target.size() + 2);
}

// ---- Windows path <-> host path ---------------------------------------------

bool IsValidNameComponent(std::u16string_view name) {
  for (char16_t c : name) {
    if (!IsNameUnit(c)) {
      SetLastError(err::kInvalidName);
      return false;
    }
  }
  if (Utf8Size(name) > 255) {
    SetLastError(err::kFilenameExcedRange);
    return false;
  }
  return true;
}

bool ToHostPath(std::u16string_view win, fs::path& host, bool allow_wildcards) {
  std::string p;
  if (!ToHostPathString(win, &p, allow_wildcards)) return false;
  host = std::move(p);
  return true;
}

namespace {

// ToHostPathString; `entry_only`: false with 2 when the path names a drive's
// or a share's root, or nothing below a root at all.
bool HostPathText(std::u16string_view win, std::string* host, bool allow_wildcards, bool entry_only) {
  bool naive_tried = false;
  bool trailing = false;
  if (!allow_wildcards && PlainDriveHostText(win, host, &trailing)) {
    // The common case, without splitting the path into parts: found as
    // written, it is the answer.
    t_resolved.valid = false;
    t_missing.valid = false;
    struct stat st;
    bool has_birth = false;
    struct timespec birth {};
    if (LstatWithBirth(host->c_str(), &st, &has_birth, &birth) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        t_resolved.path = *host;
        t_resolved.st = st;
        t_resolved.valid = true;
        t_resolved.has_birth = has_birth;
        t_resolved.birth = birth;
      }
      if (trailing) *host += '/';
      return true;
    }
    naive_tried = true;
    // A name not there yet in a folder found as written (a file about to be
    // made): the folders resolve to themselves, so only the last name is
    // looked up ignoring case.
    size_t cut = host->rfind('/');
    if (errno == ENOENT && cut != std::string::npos && cut > 0) {
      std::string dir = host->substr(0, cut);
      if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::u16string_view rest = win.substr(0, win.size() - (trailing ? 1 : 0));
        std::u16string leaf(rest.substr(rest.find_last_of(u"\\/") + 1));
        std::string found;
        if (FindNoCase(dir, leaf, &found, &st)) {
          *host = std::move(dir);
          AppendComponent(*host, found);
        } else {
          // Not there in a folder that is: the next ask of this path knows.
          t_missing.path = *host;
          t_missing.folderExists = true;
          t_missing.valid = true;
        }
        if (trailing) *host += '/';
        return true;
      }
    }
  }
  ParsedPath parsed;
  if (!ParseWindowsPath(win, &parsed, allow_wildcards)) return false;
  if (entry_only && (parsed.parts.empty() || (parsed.unc && parsed.parts.size() < 3))) {
    SetLastError(err::kFileNotFound);
    return false;
  }
  return ParsedToHostText(parsed, host, allow_wildcards, naive_tried);
}

}  // namespace

bool ToHostPathString(std::u16string_view win, std::string* host, bool allow_wildcards) {
  return HostPathText(win, host, allow_wildcards, false);
}

bool EntryHostPathString(std::u16string_view win, std::string* host) {
  return HostPathText(win, host, false, true);
}

bool TakeResolvedStat(const std::string& host, struct stat* st, bool* has_birth, struct timespec* birth) {
  if (has_birth) *has_birth = false;
  if (!t_resolved.valid || t_resolved.path != host) return false;
  t_resolved.valid = false;
  *st = t_resolved.st;
  if (has_birth && t_resolved.has_birth) {
    *has_birth = true;
    *birth = t_resolved.birth;
  }
  return true;
}

bool TakeResolvedMissing(const std::string& host, bool* folderExists) {
  if (!t_missing.valid || t_missing.path != host) return false;
  t_missing.valid = false;
  *folderExists = t_missing.folderExists;
  return true;
}

fs::path HostPathOf(std::u16string_view win) {
  fs::path p;
  if (!ToHostPath(win, p)) return {};
  return p;
}

namespace {

// Components of `p` below `root`, or false when it is not below.
bool RelativeTo(const fs::path& p, const fs::path& root, std::vector<std::string>* rest) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri) {
    if (ri->empty()) continue;  // trailing separator of the root
    if (pi == p.end() || *pi != *ri) return false;
    ++pi;
  }
  rest->clear();
  for (; pi != p.end(); ++pi)
    if (!pi->empty()) rest->push_back(pi->string());
  return true;
}

std::u16string JoinWin(std::u16string prefix, const std::vector<std::string>& rest) {
  for (const auto& r : rest) {
    if (prefix.back() != u'\\') prefix += u'\\';
    prefix += Utf8To16(r);
  }
  return prefix;
}

std::u16string WindowsPathOfNormal(const fs::path& p) {
  std::vector<std::string> rest;
  // The install link: its target maps back into C:\Program Files\Quenbox.
  fs::path link = DriveHostRoot(u'C') / "Program Files" / "Quenbox";
  std::error_code ec;
  if (fs::is_symlink(link, ec)) {
    fs::path target = fs::weakly_canonical(link, ec);
    if (!ec && RelativeTo(p, target, &rest)) return JoinWin(u"C:\\Program Files\\Quenbox", rest);
  }
  size_t best_len = 0;
  std::u16string best;
  for (char16_t c = u'A'; c <= u'Z'; ++c) {
    fs::path root = DriveHostRoot(c);
    if (c != u'C' && !EnvDriveRoot(c).empty()) {
      // mapped drive
    } else if (!DriveExists(c)) {
      continue;
    }
    root = root.lexically_normal();
    std::vector<std::string> r;
    size_t len = root.native().size();
    if (len > best_len && RelativeTo(p, root, &r)) {
      best_len = len;
      best = JoinWin(std::u16string(1, c) + u":\\", r);
    }
  }
  return best;
}

}  // namespace

std::u16string WindowsPathOf(const fs::path& host) {
  if (host.empty()) return {};
  std::error_code ec;
  fs::path abs = fs::absolute(host, ec).lexically_normal();
  if (ec) return {};
  std::u16string w = WindowsPathOfNormal(abs);
  if (!w.empty()) return w;
  fs::path canon = fs::weakly_canonical(abs, ec);
  if (!ec && canon != abs) return WindowsPathOfNormal(canon);
  return {};
}

// ---- current folder, full names ----------------------------------------------

std::u16string CurrentDirectory() {
  EnsureCwdHook();
  CwdState& s = Cwd();
  std::lock_guard<std::mutex> lock(s.mu);
  return CwdLocked(s);
}

bool SetCurrentDirectory(std::u16string_view path) {
  std::u16string full = FullPathName(path);
  if (full.empty()) return false;
  fs::path host;
  if (!ToHostPath(full, host)) return false;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) {
    SetLastError(errno == ENOENT ? err::kFileNotFound : ErrorFromErrno(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(err::kDirectory);
    return false;
  }
  // Keep the Windows form; drop a trailing separator except at a root.
  while (full.size() > 3 && full.back() == u'\\') full.pop_back();
  EnsureCwdHook();
  CwdState& s = Cwd();
  std::lock_guard<std::mutex> lock(s.mu);
  s.cwd = full;
  return true;
}

std::u16string FullPathName(std::u16string_view path) {
  if (path.empty()) {
    SetLastError(err::kInvalidParameter);
    return {};
  }
  std::u16string p(path);
  if (StartsWith(p, u"\\\\?\\")) return p;  // taken as it is
  bool trailing = IsSep(p.back());
  // UNC
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    auto parts = SplitParts(std::u16string_view(p).substr(2));
    if (parts.size() < 2) return u"\\\\" + Join(u"", parts, trailing);
    std::u16string root = u"\\\\" + parts[0] + u"\\" + parts[1];
    std::vector<std::u16string> rest(parts.begin() + 2, parts.end());
    return Join(root, Normalize(rest), trailing);
  }
  std::u16string cwd = CurrentDirectory();
  std::u16string base;
  std::u16string_view tail;
  if (p.size() >= 2 && IsLetter(p[0]) && p[1] == u':') {
    char16_t d = p[0];  // the letter keeps the caller's case
    if (p.size() >= 3 && IsSep(p[2])) {
      base = std::u16string(1, d) + u":\\";
      tail = std::u16string_view(p).substr(3);
    } else {
      // drive-relative: the current folder when it is on that drive
      base = (UpperLetter(cwd[0]) == UpperLetter(d)) ? cwd : std::u16string(1, d) + u":\\";
      tail = std::u16string_view(p).substr(2);
    }
  } else if (IsSep(p[0])) {
    if (cwd.size() >= 2 && IsSep(cwd[0]) && IsSep(cwd[1])) {
      auto cparts = SplitParts(std::u16string_view(cwd).substr(2));
      base = u"\\\\" + cparts[0] + u"\\" + cparts[1];
    } else {
      base = cwd.substr(0, 2) + u"\\";
    }
    tail = std::u16string_view(p).substr(1);
  } else {
    base = cwd;
    tail = p;
  }
  // Split the base into its root and parts, then add the tail.
  std::u16string root;
  std::vector<std::u16string> parts;
  if (base.size() >= 2 && IsSep(base[0]) && IsSep(base[1])) {
    auto bp = SplitParts(std::u16string_view(base).substr(2));
    root = u"\\\\" + bp[0] + u"\\" + bp[1];
    parts.assign(bp.begin() + 2, bp.end());
  } else {
    root = base.substr(0, 2) + u"\\";
    parts = SplitParts(std::u16string_view(base).substr(2));
  }
  for (auto& t : SplitParts(tail)) parts.push_back(std::move(t));
  parts = Normalize(parts);
  if (parts.empty()) return root;
  return Join(root, parts, trailing);
}

uint32_t GetFullPathNameBuf(const char16_t* path, uint32_t size, char16_t* buf, char16_t** file_part) {
  if (file_part) *file_part = nullptr;
  if (!path || !*path) {
    SetLastError(err::kInvalidName);
    return 0;
  }
  std::u16string full = FullPathName(std::u16string_view(path, U16Len(path)));
  if (full.empty()) return 0;
  uint32_t r = CopyOut(full, buf, size);
  if (r == full.size() && file_part && !IsSep(full.back())) {
    size_t pos = full.find_last_of(u"\\/");
    size_t start = pos == std::u16string::npos ? 0 : pos + 1;
    if (start < full.size() && !(full.size() == 2 && full[1] == u':')) *file_part = buf + start;
  }
  SetLastError(err::kSuccess);
  return r;
}

namespace {
uint32_t IdentityIfExists(const char16_t* path, char16_t* buf, uint32_t size) {
  if (!path) {
    SetLastError(err::kInvalidParameter);
    return 0;
  }
  std::u16string p(path, U16Len(path));
  fs::path host;
  if (!ToHostPath(p, host)) return 0;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) {
      // 3 when a parent is missing too.
      fs::path parent = fs::path(host.native().substr(0, host.native().find_last_not_of('/') + 1)).parent_path();
      SetLastError(::stat(parent.c_str(), &st) == 0 ? err::kFileNotFound : err::kPathNotFound);
    } else {
      SetLastError(ErrorFromErrno(e));
    }
    return 0;
  }
  return CopyOut(p, buf, size);
}
}  // namespace

uint32_t GetShortPathNameBuf(const char16_t* path, char16_t* buf, uint32_t size) {
  return IdentityIfExists(path, buf, size);
}

uint32_t GetLongPathNameBuf(const char16_t* path, char16_t* buf, uint32_t size) {
  return IdentityIfExists(path, buf, size);
}

// ---- known folders ------------------------------------------------------------

std::u16string ProfileUserName() { return UserName(); }

std::u16string KnownFolderPath(KnownFolder folder) {
  std::u16string profile = u"C:\\Users\\" + ProfileUserName();
  std::u16string p;
  switch (folder) {
    case KnownFolder::kProfile: p = profile; break;
    case KnownFolder::kLocalAppData: p = profile + u"\\AppData\\Local"; break;
    case KnownFolder::kRoamingAppData: p = profile + u"\\AppData\\Roaming"; break;
    case KnownFolder::kLocalLow: p = profile + u"\\AppData\\LocalLow"; break;
    case KnownFolder::kTemp: p = profile + u"\\AppData\\Local\\Temp"; break;
    case KnownFolder::kDocuments: p = profile + u"\\Documents"; break;
    case KnownFolder::kDesktop: p = profile + u"\\Desktop"; break;
    case KnownFolder::kDownloads: p = profile + u"\\Downloads"; break;
    case KnownFolder::kLinks: p = profile + u"\\Links"; break;
    case KnownFolder::kStartMenu: p = profile + u"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu"; break;
    case KnownFolder::kPrograms:
      p = profile + u"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs";
      break;
    case KnownFolder::kPublic: p = u"C:\\Users\\Public"; break;
    case KnownFolder::kCommonDesktop: p = u"C:\\Users\\Public\\Desktop"; break;
    case KnownFolder::kCommonDocuments: p = u"C:\\Users\\Public\\Documents"; break;
    case KnownFolder::kProgramData: p = u"C:\\ProgramData"; break;
    case KnownFolder::kCommonStartMenu: p = u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu"; break;
    case KnownFolder::kProgramFiles: p = u"C:\\Program Files"; break;
    case KnownFolder::kProgramFilesX86: p = u"C:\\Program Files (x86)"; break;
    case KnownFolder::kWindows: p = u"C:\\Windows"; break;
    case KnownFolder::kSystem: p = u"C:\\Windows\\System32"; break;
  }
  fs::path host;
  if (ToHostPath(p, host)) {
    std::error_code ec;
    fs::create_directories(host, ec);
  }
  return p;
}

}  // namespace plat
