// Searches, copy, move, replace, delete and folders.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "cloudfiles_internal.h"
#include "file_internal.h"
#include "path_internal.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/machine.h"
#include "plat/path.h"
#include "plat/registry.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace plat {

namespace fs = std::filesystem;
using namespace filedetail;

namespace {

// ---- wildcard matching -------------------------------------------------------

bool GlobMatch(std::u16string_view pat, std::u16string_view name) {
  size_t p = 0, n = 0, star = std::u16string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == u'?' || ToLowerUnit(pat[p]) == ToLowerUnit(name[n]))) {
      ++p;
      ++n;
    } else if (p < pat.size() && pat[p] == u'*') {
      star = p++;
      mark = n;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == u'*') ++p;
  return p == pat.size();
}

// The search rules: "*" and "*.*" match every name; "x.*" also matches "x".
bool NameMatches(std::u16string_view pat, std::u16string_view name) {
  if (pat == u"*" || pat == u"*.*") return true;
  if (GlobMatch(pat, name)) return true;
  if (pat.size() >= 2 && pat.substr(pat.size() - 2) == u".*" && name.find(u'.') == std::u16string_view::npos) {
    std::u16string dotted(name);
    dotted += u'.';
    return GlobMatch(pat, dotted);
  }
  return false;
}

bool HasWildcards(std::u16string_view s) { return s.find_first_of(u"*?") != std::u16string_view::npos; }

// `d` is a new record (every field empty): only what the entry holds is set.
void FillFindData(const struct stat& st, const StoredAttrib& a, FileTime creation, std::u16string_view name,
                  FindData* d) {
  d->attributes = ReportedAttributes(st, a);
  d->creation_time = FileTimeRecord::Of(creation);
  d->last_access_time = FileTimeRecord::Of(ToFileTime(st.st_atim));
  d->last_write_time = FileTimeRecord::Of(ToFileTime(st.st_mtim));
  uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  d->size_high = static_cast<uint32_t>(size >> 32);
  d->size_low = static_cast<uint32_t>(size);
  size_t n = std::min<size_t>(name.size(), 259);
  std::memcpy(d->file_name, name.data(), n * sizeof(char16_t));
  d->file_name[n] = 0;
}

void FillFindData(const fs::path& host, const struct stat& st, std::u16string_view name, FindData* d) {
  StoredAttrib a = ReadStored(host);
  FillFindData(st, a, CreationTime(host, -1, st, a), name, d);
}

// An entry of the open folder `dirFd` by one statx and (for a file or a
// folder, when `record`) one attribute read, both relative to the folder;
// false when the entry is gone. An empty `n` is the open folder itself, read
// through its descriptor (no name to look up).
bool FillFindDataAt(int dirFd, const char* n, const fs::path& dir, std::u16string_view name, FindData* d,
                    bool record = true) {
  struct statx sx;
  const bool self = *n == 0;
  if (::statx(dirFd, n, self ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return false;
  struct stat st;
  StatFromStatx(sx, &st);
  // Only regular files and folders can hold a user attribute: for any other
  // entry the kernel answers that there is none, so it is not asked.
  StoredAttrib a = !record || !(S_ISREG(sx.stx_mode) || S_ISDIR(sx.stx_mode)) ? StoredAttrib{}
                   : self                                          ? ReadStoredFd(dirFd)
                                                                   : ReadStoredAt(dirFd, n, dir);
  const struct timespec birth{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  FillFindData(st, a, CreationFrom(a, (sx.stx_mask & STATX_BTIME) ? &birth : nullptr, st), name, d);
  return true;
}

bool ValidHostName(const char* n, std::u16string* out) {
  // Plain ASCII, the usual name: each byte is its unit (taken and weighed
  // in one pass).
  const size_t len = std::strlen(n);
  out->resize(len);
  char16_t* to = out->data();
  unsigned char beyond = 0, back = 0;
  for (size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(n[i]);
    beyond |= c;
    back |= static_cast<unsigned char>(c == '\\');
    to[i] = static_cast<char16_t>(c);
  }
  if (!(beyond & 0x80) && !back) return true;
  std::string s(n, len);
  if (s.find('\\') != std::string::npos) return false;
  std::u16string w = Utf8To16(s);
  if (Utf16To8(w) != s) return false;
  *out = std::move(w);
  return true;
}

}  // namespace

// ---- searches -------------------------------------------------------------------

void FindHandle::Close() {
  valid_ = false;
  entries_.clear();
  order_.clear();
  pos_ = 0;
}

FindHandle FindHandle::First(std::u16string_view pattern, FindData* out) { return Open(pattern, out, Detail::kAll); }

FindHandle FindHandle::FirstNamesAndFolders(std::u16string_view pattern, FindData* out) {
  return Open(pattern, out, Detail::kFolders);
}

FindHandle FindHandle::FirstWithBareDots(std::u16string_view pattern, FindData* out) {
  return Open(pattern, out, Detail::kAll, true);
}

FindHandle FindHandle::FirstKindsSizesAndTimes(std::u16string_view pattern, FindData* out) {
  return Open(pattern, out, Detail::kNoRecord, true);
}

FindHandle::FindHandle() = default;
FindHandle::FindHandle(FindHandle&&) noexcept = default;
FindHandle& FindHandle::operator=(FindHandle&&) noexcept = default;
FindHandle::~FindHandle() = default;

bool FindHandle::Names(std::u16string_view pattern, std::vector<std::u16string>* names) {
  names->clear();
  FindHandle h = Open(pattern, nullptr, Detail::kNames);
  if (!h) return false;
  names->reserve(h.entries_.size());
  for (size_t i = 0; i < h.entries_.size(); ++i) names->emplace_back(h.At(i).file_name);
  return true;
}

namespace {

// The checks of a search's pattern before any lookup; false (last error
// set) when it can find nothing.
bool SearchablePattern(std::u16string_view pattern) {
  if (InjectFault(fop::kFind, pattern)) return false;
  if (pattern.empty()) {
    SetLastError(err::kPathNotFound);
    return false;
  }
  if (pattern.back() == u'\\' || pattern.back() == u'/') {
    SetLastError(err::kFileNotFound);
    return false;
  }
  return true;
}

// A search for one name (no wildcard): looked up directly, as an open looks
// it up (as written, else ignoring case), never by listing its folder.
// False (last error set) when it is not there.
bool FindOneName(std::u16string_view pattern, std::string* host, struct stat* st, bool* has_birth,
                 struct timespec* birth) {
  if (!EntryHostPathString(pattern, host)) return false;
  if (bool folderExists = false; TakeResolvedMissing(*host, &folderExists)) {
    SetLastError(folderExists ? err::kFileNotFound : err::kPathNotFound);
    return false;
  }
  if (!TakeResolvedStat(*host, st, has_birth, birth) && ::lstat(host->c_str(), st) != 0) {
    SetErrorFor(errno, *host);  // 2, or 3 when the folder is missing
    return false;
  }
  return true;
}

}  // namespace

bool FindHandle::Exists(std::u16string_view pattern) {
  if (HasWildcards(pattern)) return static_cast<bool>(Open(pattern, nullptr, Detail::kNames));
  if (!SearchablePattern(pattern)) return false;
  std::string host;
  struct stat st;
  bool has_birth = false;
  struct timespec birth {};
  if (!FindOneName(pattern, &host, &st, &has_birth, &birth)) return false;
  SetLastError(err::kSuccess);
  return true;
}

FindHandle FindHandle::Open(std::u16string_view pattern, FindData* out, Detail detail, bool bareDots) {
  FindHandle h;
  if (!SearchablePattern(pattern)) return h;
  const bool full = detail == Detail::kAll || detail == Detail::kNoRecord;  // every field of each entry
  if (!HasWildcards(pattern)) {
    std::string host;
    struct stat st;
    bool has_birth = false;
    struct timespec birth {};
    if (!FindOneName(pattern, &host, &st, &has_birth, &birth)) return h;
    std::u16string shown;
    size_t cut = host.rfind('/');
    if (!ValidHostName(host.c_str() + (cut == std::string::npos ? 0 : cut + 1), &shown)) {
      std::u16string_view given = pattern.substr(pattern.find_last_of(u"\\/") + 1);
      shown.assign(given.begin(), given.end());
    }
    h.entries_.resize(1);
    if (!full) {
      std::copy(shown.begin(), shown.begin() + std::min<size_t>(shown.size(), 259), h.entries_[0].file_name);
      if (detail == Detail::kFolders && S_ISDIR(st.st_mode)) h.entries_[0].attributes = fattr::kDirectory;
    } else {
      StoredAttrib a = detail == Detail::kAll ? ReadStoredOf(host.c_str()) : StoredAttrib{};
      const FileTime creation = has_birth ? CreationFrom(a, &birth, st) : CreationTimeOf(host.c_str(), -1, st, a);
      FillFindData(st, a, creation, shown, &h.entries_[0]);
    }
    h.valid_ = true;
    h.pos_ = 1;
    h.pattern_ = pattern;
    if (out) *out = h.entries_[0];
    SetLastError(err::kSuccess);
    return h;
  }
  ParsedPath parsed;
  if (!ParseWindowsPath(pattern, &parsed, true)) return h;
  if (parsed.parts.empty() || (parsed.unc && parsed.parts.size() < 3)) {
    SetLastError(err::kFileNotFound);
    return h;
  }
  std::u16string name_pat = parsed.parts.back();
  if (!HasWildcards(name_pat)) {
    // A plain name: one resolution of the whole path. When the entry is not
    // there, its folder (the resolved path's parent) tells a missing folder
    // or one that is a file (path not found) from a missing name.
    fs::path host;
    if (!ParsedToHost(parsed, &host, false)) return h;
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) {
      SetErrorFor(errno, host);
      return h;
    }
    std::u16string shown;
    if (!ValidHostName(host.filename().c_str(), &shown)) shown = name_pat;
    FindData d;
    if (detail == Detail::kAll) {
      FillFindData(host, st, shown, &d);
    } else if (detail == Detail::kNoRecord) {
      const StoredAttrib none;
      FillFindData(st, none, CreationTime(host, -1, st, none), shown, &d);
    } else {
      std::copy(shown.begin(), shown.begin() + std::min<size_t>(shown.size(), 259), d.file_name);
      if (detail == Detail::kFolders && S_ISDIR(st.st_mode)) d.attributes = fattr::kDirectory;
    }
    h.entries_.push_back(d);
  } else {
    // A pattern: the folder's entries that match it. The folder is opened
    // at once, first as written (what the lookup of the path finds first);
    // only when that fails is the path looked up ignoring case, and only a
    // failed open of that looks at what the path names (a missing folder or
    // a file: 3).
    ParsedPath parent = parsed;
    parent.parts.pop_back();
    parent.trailing_separator = false;
    fs::path dir;
    std::string written;
    int dfd = ParsedToWrittenHostString(parent, &written) ? ::open(written.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                                          : -1;
    if (dfd >= 0) {
      dir = std::move(written);
    } else {
      if (!ParsedToHost(parent, &dir, false)) return h;
      dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    const auto folderMissing = [&] {
      struct stat dst;
      return ::stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode);
    };
    bool at_root = parent.parts.empty() || (parent.unc && parent.parts.size() == 2);
    if (dfd < 0) {
      int e = errno;
      if (folderMissing())
        SetLastError(err::kPathNotFound);
      else
        SetLastError(e == EACCES ? err::kAccessDenied : ErrorFromErrno(e));
      return h;
    }
    // The entries as found, with their upper-case names for the order, one
    // after the other in one text (`keyAt` holds where each begins).
    std::vector<FindData> found;
    std::u16string keys;
    std::vector<size_t> keyAt;
    std::u16string w;  // the name of the entry at hand
    size_t skipped = 0;
    // The entries as the kernel gives them, read straight from the
    // descriptor (no directory stream to set up).
    alignas(8) char buf[32768];
    for (;;) {
      ssize_t got = ::getdents64(dfd, buf, sizeof buf);
      if (got <= 0) break;
      // Room for the batch at once: the records are not moved as it grows.
      size_t batch = 0;
      for (ssize_t at = 0; at < got; at += reinterpret_cast<const struct dirent64*>(buf + at)->d_reclen) ++batch;
      found.reserve(found.size() + batch);
      keyAt.reserve(keyAt.size() + batch + 1);
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
        at += e->d_reclen;
        const char* n = e->d_name;
        bool dot = std::strcmp(n, ".") == 0, dotdot = std::strcmp(n, "..") == 0;
        if (dot || dotdot) continue;
        if (!ValidHostName(n, &w)) {
          ++skipped;
          continue;
        }
        if (w.size() > 259) continue;
        if (!NameMatches(name_pat, w)) continue;
        found.emplace_back();
        if (full) {
          if (!FillFindDataAt(dfd, n, dir, w, &found.back(), detail == Detail::kAll)) {
            found.pop_back();
            continue;
          }
        } else {
          std::copy(w.begin(), w.end(), found.back().file_name);
          if (detail == Detail::kFolders) {
            // The entry's kind as the listing gives it; looked at only when
            // the file system does not tell (a link is no folder).
            bool folder = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
              struct stat est;
              if (::fstatat(dfd, n, &est, AT_SYMLINK_NOFOLLOW) != 0) {
                found.pop_back();
                continue;
              }
              folder = S_ISDIR(est.st_mode);
            }
            if (folder) found.back().attributes = fattr::kDirectory;
          }
        }
        // The key in upper case, the ASCII units mapped in line.
        const size_t from = keys.size();
        keyAt.push_back(from);
        keys.resize(from + w.size());
        for (size_t i = 0; i < w.size(); ++i) {
          const char16_t c = w[i];
          keys[from + i] = c < 0x80 ? static_cast<char16_t>(c >= u'a' && c <= u'z' ? c - 32 : c) : ToUpperUnit(c);
        }
      }
    }
    keyAt.push_back(keys.size());
    if (skipped)
      LogLine("listing " + dir.string() + ": skipped " + std::to_string(skipped) +
              " host name(s) that Windows paths cannot hold");
    // The folder and its parent, relative to the open folder as well, read
    // after the entries (the room left by their dirents holds them); bare,
    // only their names and the folder attribute.
    const uint32_t count = static_cast<uint32_t>(found.size());
    if (!at_root) {
      for (const char16_t* dn : {u".", u".."}) {
        if (!NameMatches(name_pat, dn)) continue;
        found.emplace_back();
        if (!full || bareDots) {
          std::copy_n(dn, std::u16string_view(dn).size(), found.back().file_name);
          if (detail == Detail::kFolders || bareDots) found.back().attributes = fattr::kDirectory;
        } else if (!FillFindDataAt(dfd, std::u16string_view(dn) == u"." ? "" : "..", dir, dn, &found.back(),
                                   detail == Detail::kAll))
          found.pop_back();
      }
    }
    ::close(dfd);
    // Sorted through their indexes, the records left where they were read:
    // the dots first in the order. Each key's first four units (high first,
    // 0 past its end: no name holds a NUL) decide most comparisons at once;
    // equal keys keep the order they were read in.
    const uint32_t dots = static_cast<uint32_t>(found.size()) - count;
    struct Sorted {
      uint64_t head;
      uint32_t at;
    };
    std::vector<Sorted> sorted(count);
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t head = 0;
      const size_t from = keyAt[i], n = keyAt[i + 1] - from;
      for (size_t u = 0; u < 4; ++u) head = (head << 16) | (u < n ? keys[from + u] : 0);
      sorted[i] = {head, i};
    }
    std::sort(sorted.begin(), sorted.end(), [&](const Sorted& a, const Sorted& b) {
      if (a.head != b.head) return a.head < b.head;
      // key(a) < key(b), unit by unit past the four
      const char16_t* x = keys.data() + keyAt[a.at];
      const char16_t* y = keys.data() + keyAt[b.at];
      const size_t nx = keyAt[a.at + 1] - keyAt[a.at], ny = keyAt[b.at + 1] - keyAt[b.at];
      for (size_t i = 4, n = std::min(nx, ny); i < n; ++i)
        if (x[i] != y[i]) return x[i] < y[i];
      if (nx != ny) return nx < ny;
      return a.at < b.at;
    });
    std::vector<uint32_t> order(found.size());
    for (uint32_t i = 0; i < dots; ++i) order[i] = count + i;
    for (uint32_t i = 0; i < count; ++i) order[dots + i] = sorted[i].at;
    h.entries_ = std::move(found);
    h.order_ = std::move(order);
  }
  if (h.entries_.empty()) {
    SetLastError(err::kFileNotFound);
    return h;
  }
  h.valid_ = true;
  h.pos_ = 1;
  h.pattern_ = pattern;
  if (out) *out = h.At(0);
  SetLastError(err::kSuccess);
  return h;
}

bool FindHandle::Next(FindData* out) {
  if (!valid_) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (pos_ >= entries_.size()) {
    SetLastError(err::kNoMoreFiles);
    return false;
  }
  if (InjectFault(fop::kFind, pattern_)) return false;
  if (out) *out = At(pos_);
  ++pos_;
  return true;
}

// ---- copy -------------------------------------------------------------------------

namespace {

// Copies the data of `src` into `dst` (both open); calls `progress` after
// each chunk. Returns false with the last error set.
bool CopyData(int src, int dst, uint64_t total, const MoveProgress* progress, bool* aborted) {
  constexpr size_t kChunk = 1 << 20;
  uint64_t done = 0;
  *aborted = false;
  if (progress && *progress) {
    uint32_t r = (*progress)(total, 0);
    if (r == kProgressCancel || r == kProgressStop) {
      *aborted = true;
      SetLastError(kErrorRequestAborted);
      return false;
    }
  }
  // Between two file systems the kernel's copy is refused once and the data
  // goes through a buffer from then on: one of the file's size (up to a
  // chunk), not cleared, since every byte written was read first.
  bool kernel_copy = true;
  std::unique_ptr<char[]> buf;
  size_t buf_size = 0;
  while (true) {
    ssize_t n = -1;
    if (kernel_copy) {
      n = ::copy_file_range(src, nullptr, dst, nullptr, kChunk, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
        kernel_copy = false;
    }
    if (!kernel_copy) {
      if (!buf) {
        constexpr uint64_t kLeast = 64 * 1024;
        buf_size = static_cast<size_t>(std::clamp<uint64_t>(total, kLeast, kChunk));
        buf.reset(new char[buf_size]);
      }
      n = ::read(src, buf.get(), buf_size);
      if (n > 0) {
        ssize_t off = 0;
        while (off < n) {
          ssize_t w = ::write(dst, buf.get() + off, static_cast<size_t>(n - off));
          if (w < 0) {
            if (errno == EINTR) continue;
            SetLastError(ErrorFromErrno(errno));
            return false;
          }
          off += w;
        }
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(ErrorFromErrno(errno));
      return false;
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
    if (progress && *progress) {
      uint32_t r = (*progress)(total, done);
      if (r == kProgressCancel || r == kProgressStop) {
        *aborted = true;
        SetLastError(kErrorRequestAborted);
        return false;
      }
    }
  }
  return true;
}

// What a move to another volume hands its copy: the source's stat as the
// move took it (with its birth time when the lookup read one), and whether
// the target was found missing. The copy takes the source's attributes and
// creation time as they are.
struct MoveCopy {
  const struct stat* source;
  bool target_missing;
  int source_fd;  // the source open for reading, or -1; the move closes it
  const struct timespec* source_birth = nullptr;
  // The move's note of the target name, made just before its rename was
  // tried (which changed nothing): the copy's creation of a missing target
  // is told through it.
  FolderEntryChange* target_entry = nullptr;
};

// Copies a regular file's data, attributes and write/access times. The
// target must not be READONLY; `fail_if_exists` gives 80.
bool CopyHostFile(const std::string& from, const std::string& to, bool fail_if_exists, const MoveProgress* progress,
                  bool write_through, const MoveCopy* move = nullptr) {
  struct stat st;
  if (move) {
    st = *move->source;
  } else if (::stat(from.c_str(), &st) != 0) {
    SetErrorFor(errno, from);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    SetLastError(err::kAccessDenied);
    return false;
  }
  // A target the move found missing, made exclusively: the open itself
  // tells one that came meanwhile (80).
  const bool known_missing = move && move->target_missing && fail_if_exists;
  struct stat tst;
  bool target_exists = !known_missing && ::stat(to.c_str(), &tst) == 0;
  if (target_exists) {
    if (fail_if_exists) {
      SetLastError(err::kFileExists);
      return false;
    }
    if (S_ISDIR(tst.st_mode) || IsReadOnly(to)) {
      SetLastError(err::kAccessDenied);
      return false;
    }
    if (tst.st_dev == st.st_dev && tst.st_ino == st.st_ino) {
      SetLastError(err::kSharingViolation);
      return false;
    }
  }
  const bool own_in = !move || move->source_fd < 0;
  int in = own_in ? ::open(from.c_str(), O_RDONLY | O_CLOEXEC) : move->source_fd;
  if (in < 0) {
    SetErrorFor(errno, from);
    return false;
  }
  int oflags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (fail_if_exists ? O_EXCL : 0);
  std::optional<FolderEntryChange> own_made;
  FolderEntryChange* made = known_missing && move->target_entry ? move->target_entry : nullptr;
  if (!made) {
    struct stat tost;
    made = &own_made.emplace(to, !known_missing && ::lstat(to.c_str(), &tost) == 0);
  }
  int out = ::open(to.c_str(), oflags, 0666);
  if (out >= 0) made->Added();
  if (out < 0) {
    int e = errno;
    if (own_in) ::close(in);
    if (e == EEXIST) {
      SetLastError(err::kFileExists);
    } else {
      SetErrorFor(e, to);
    }
    return false;
  }
  bool aborted = false;
  bool ok = CopyData(in, out, static_cast<uint64_t>(st.st_size), progress, &aborted);
  if (ok) {
    StoredAttrib a = ReadStoredFd(in);
    StoredAttrib b;
    b.has_attrs = true;
    if (move) {
      // Moved, the file keeps its attributes exactly and its creation time,
      // written before the mode may take the write bits away.
      b.attrs = a.has_attrs ? a.attrs : ReportedAttributes(st, a) & ~fattr::kNormal;
      b.has_creation = true;
      b.creation = move->source_birth ? CreationFrom(a, move->source_birth, st)
                                      : CreationTimeOf(from.c_str(), in, st, a);
    } else {
      b.attrs = (a.has_attrs ? a.attrs : ReportedAttributes(st, a)) & ~(fattr::kDirectory | fattr::kNormal);
      b.attrs |= fattr::kArchive;
    }
    WriteStoredFd(out, b);
    struct timespec ts[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, ts);
    ::fchmod(out, st.st_mode & 07777);
    if (write_through) ::fsync(out);
  }
  if (own_in) ::close(in);
  ::close(out);
  if (!ok) {
    ErrorCode e = LastError();
    FolderEntryChange gone(to);
    if (::unlink(to.c_str()) == 0) gone.Removed();
    SetLastError(e);
  }
  return ok;
}

// Host path of `win` whose last component keeps the caller's text when it
// does not exist, or names the existing entry (any case) when it does.
bool TargetHost(std::u16string_view win, fs::path* host) { return Host(win, host); }

// ---- delayed moves ---------------------------------------------------------------------------

constexpr char16_t kSessionManagerKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";

// Pairs of a PendingFileRenameOperations value.
std::vector<std::u16string> ParsePendingPairs(const std::vector<uint8_t>& bytes) {
  std::u16string units(bytes.size() / 2, u'\0');
  std::memcpy(units.data(), bytes.data(), units.size() * 2);
  std::vector<std::u16string> entries;
  size_t i = 0;
  while (i < units.size()) {
    size_t z = units.find(u'\0', i);
    if (z == std::u16string::npos) z = units.size();
    std::u16string src = units.substr(i, z - i);
    if (src.empty()) break;
    i = z + 1;
    z = i < units.size() ? units.find(u'\0', i) : std::u16string::npos;
    if (z == std::u16string::npos) z = units.size();
    entries.push_back(src);
    entries.push_back(i < units.size() ? units.substr(i, z - i) : std::u16string());
    i = z + 1;
  }
  return entries;
}

// Appends one (source, target) pair to the machine's pending-rename list:
// HKLM "SYSTEM\CurrentControlSet\Control\Session Manager"
// PendingFileRenameOperations, a multi-text of pairs where an empty target
// means delete. Needs an elevated process, as on the original.
bool AppendPendingRename(const std::u16string& from, const std::u16string& to) {
  reg::Key key = nullptr;
  ErrorCode rc = reg::CreateKey(reg::kLocalMachine, kSessionManagerKey, reg::kOptionNonVolatile,
                                reg::kQueryValue | reg::kSetValue, &key);
  if (rc != 0) {
    SetLastError(rc);
    return false;
  }
  std::vector<uint8_t> old;
  uint32_t type = 0;
  std::vector<std::u16string> entries;
  if (reg::GetBytes(key, u"PendingFileRenameOperations", &old, &type) == 0) entries = ParsePendingPairs(old);
  entries.push_back(from);
  entries.push_back(to);
  std::u16string data;
  for (const auto& e : entries) {
    data += e;
    data += u'\0';
  }
  data += u'\0';
  rc = reg::SetValue(key, u"PendingFileRenameOperations", reg::kTypeMultiSz, data.data(),
                     static_cast<uint32_t>(data.size() * 2));
  reg::CloseKey(key);
  if (rc != 0) {
    SetLastError(rc);
    return false;
  }
  return true;
}

std::mutex g_sink_mu;
DelayedMoveSink g_sink;

bool RecordDelayedMove(std::u16string_view from, std::u16string_view to) {
  std::u16string f = u"\\??\\" + FullPathName(from);
  std::u16string t = to.empty() ? std::u16string() : u"\\??\\" + FullPathName(to);
  DelayedMoveSink sink;
  {
    std::lock_guard<std::mutex> lock(g_sink_mu);
    sink = g_sink;
  }
  if (sink) return sink(f, t);
  return AppendPendingRename(f, t);
}

// The last name of `to`'s full path name. A full path on a drive with no
// "." or ".." in it is its own full path name: its last name is read off the
// text.
std::u16string GivenLastName(std::u16string_view to) {
  auto sep = [](char16_t c) { return c == u'\\' || c == u'/'; };
  bool plain = to.size() >= 4 && ((to[0] >= u'A' && to[0] <= u'Z') || (to[0] >= u'a' && to[0] <= u'z')) &&
               to[1] == u':' && sep(to[2]);
  size_t last = 0, last_end = 0;
  for (size_t i = 3; plain && i < to.size();) {
    while (i < to.size() && sep(to[i])) ++i;
    size_t j = i;
    while (j < to.size() && !sep(to[j])) ++j;
    std::u16string_view part = to.substr(i, j - i);
    if (part == u"." || part == u"..") plain = false;
    if (!part.empty()) last = i, last_end = j;
    i = j;
  }
  if (plain && last_end > last) return std::u16string(to.substr(last, last_end - last));
  std::u16string full = FullPathName(to);
  while (full.size() > 1 && sep(full.back())) full.pop_back();
  size_t cut = full.find_last_of(u"\\/");
  return full.substr(cut == std::u16string::npos ? 0 : cut + 1);
}

bool MoveImpl(std::u16string_view from, std::u16string_view to, uint32_t flags, const MoveProgress* progress) {
  if (InjectFault(fop::kMove, from) || (!to.empty() && InjectFault(fop::kMove, to))) return false;
  if (flags & fmove::kDelayUntilReboot) {
    if (flags & fmove::kCopyAllowed) {
      SetLastError(err::kInvalidParameter);
      return false;
    }
    fs::path src;
    if (!Host(from, &src)) return false;
    return RecordDelayedMove(from, to);
  }
  if (to.empty()) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  // The host paths as text: a move makes no path objects of them.
  std::string src, dst;
  if (!ToHostPathString(from, &src)) return false;
  struct stat sst;
  bool src_has_birth = false;
  struct timespec src_birth {};
  if (!TakeResolvedStat(src, &sst, &src_has_birth, &src_birth) && ::lstat(src.c_str(), &sst) != 0) {
    SetErrorFor(errno, src);
    return false;
  }
  if (!ToHostPathString(to, &dst)) return false;
  for (std::string* p : {&src, &dst})
    while (p->size() > 1 && p->back() == '/') p->pop_back();
  // The folder of a host path, as its path object's parent names it.
  const auto parentOf = [](const std::string& path) {
    size_t cut = path.rfind('/');
    return cut == std::string::npos ? std::string() : path.substr(0, cut == 0 ? 1 : cut);
  };
  const auto withName = [](std::string folder, const std::string& name) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder + name;
  };
  // The descriptor the check opens is the copy's source, should the move
  // need one; closed on every way out.
  struct SourceFd {
    int fd = -1;
    ~SourceFd() { Close(); }
    void Close() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  } source;
  if (!DeleteSharingAllowed(src, S_ISREG(sst.st_mode) ? &source.fd : nullptr)) return false;
  // The target name as the caller wrote it (a rename that only changes case
  // must reach the disk with the new case).
  std::string given_name = Utf16To8(GivenLastName(to));
  struct stat dstst;
  bool dstFolderExists = false;
  bool dst_exists = !TakeResolvedMissing(dst, &dstFolderExists) && ::lstat(dst.c_str(), &dstst) == 0;
  bool same_item = dst_exists && dstst.st_dev == sst.st_dev && dstst.st_ino == sst.st_ino;
  if (same_item) {
    std::string renamed = withName(parentOf(dst), given_name);
    if (fs::path(renamed) == fs::path(src)) return true;
    FolderEntryChange src_entry(src), to_entry(renamed);
    if (::rename(src.c_str(), renamed.c_str()) != 0) {
      SetErrorFor(errno, renamed);
      return false;
    }
    FolderEntryChange::Moved(src_entry, to_entry);
    return true;
  }
  if (dst_exists) {
    if (!(flags & fmove::kReplaceExisting)) {
      SetLastError(err::kAlreadyExists);
      return false;
    }
    if (S_ISDIR(dstst.st_mode) || S_ISDIR(sst.st_mode) || IsReadOnly(dst)) {
      SetLastError(err::kAccessDenied);
      return false;
    }
    if (!DeleteSharingAllowed(dst)) return false;
  } else if (dst.size() <= given_name.size() || dst.compare(dst.size() - given_name.size(), given_name.size(),
                                                             given_name) != 0 ||
             dst[dst.size() - given_name.size() - 1] != '/') {
    dst = withName(parentOf(dst), given_name);
  }
  int r;
  FolderEntryChange src_entry(src), to_entry(dst, dst_exists);
  if (dst_exists) {
    r = ::rename(src.c_str(), dst.c_str());
  } else {
    r = static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE));
  }
  if (r == 0) {
    FolderEntryChange::Moved(src_entry, to_entry);
    if (flags & fmove::kWriteThrough) {
      int dfd = ::open(parentOf(dst).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
      }
    }
    return true;
  }
  int e = errno;
  if (e == EEXIST) {
    SetLastError(err::kAlreadyExists);
    return false;
  }
  if (e != EXDEV) {
    if (e == ENOENT) {
      SetNotFound(dst);
    } else if (e == ENOTEMPTY || e == EISDIR) {
      SetLastError(err::kAccessDenied);
    } else {
      SetLastError(ErrorFromErrno(e));
    }
    return false;
  }
  // Another volume.
  if (!(flags & fmove::kCopyAllowed) || S_ISDIR(sst.st_mode)) {
    SetLastError(err::kNotSameDevice);
    return false;
  }
  if (S_ISLNK(sst.st_mode)) {
    SetLastError(err::kNotSameDevice);
    return false;
  }
  const MoveCopy move{&sst, !dst_exists, source.fd, src_has_birth ? &src_birth : nullptr, &to_entry};
  const bool copied =
      CopyHostFile(src, dst, !(flags & fmove::kReplaceExisting), progress, (flags & fmove::kWriteThrough) != 0, &move);
  source.Close();
  if (!copied) return false;
  // The source's note, made before the rename was tried, tells its removal
  // too when it took no times of the folder: the folder has been under
  // change since, so no index of it was kept meanwhile. A note that took
  // them is made again, just before the removal.
  std::optional<FolderEntryChange> fresh;
  FolderEntryChange& gone = src_entry.watched() ? fresh.emplace(src) : src_entry;
  if (::unlink(src.c_str()) != 0) {
    SetErrorFor(errno, src);
    return false;
  }
  gone.Removed();
  return true;
}

}  // namespace

bool CopyFile(std::u16string_view from, std::u16string_view to, bool fail_if_exists) {
  if (InjectFault(fop::kCopy, from) || InjectFault(fop::kCopy, to)) return false;
  fs::path src, dst;
  if (!Host(from, &src) || !TargetHost(to, &dst)) return false;
  // A reader that denies read sharing blocks the copy.
  File in = File::Open(from, faccess::kGenericRead, fshare::kAll, fdisp::kOpenExisting);
  if (!in) {
    if (LastError() == err::kAccessDenied) {
      struct stat st;
      if (::stat(src.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    }
    if (LastError() == err::kSharingViolation || LastError() == err::kFileNotFound ||
        LastError() == err::kPathNotFound)
      return false;
  }
  // An existing target must not be open elsewhere (the copy writes it
  // without sharing).
  File out;
  struct stat tst;
  if (!fail_if_exists && ::stat(dst.c_str(), &tst) == 0 && S_ISREG(tst.st_mode) && !IsReadOnly(dst)) {
    out = File::Open(to, faccess::kGenericWrite, 0, fdisp::kOpenExisting);
    if (!out && LastError() == err::kSharingViolation) return false;
  }
  return CopyHostFile(src.native(), dst.native(), fail_if_exists, nullptr, false);
}

bool MoveFile(std::u16string_view from, std::u16string_view to) {
  return MoveImpl(from, to, fmove::kCopyAllowed, nullptr);
}

bool MoveFileEx(std::u16string_view from, std::u16string_view to, uint32_t flags) {
  return MoveImpl(from, to, flags, nullptr);
}

bool MoveFileWithProgress(std::u16string_view from, std::u16string_view to, const MoveProgress& progress,
                          uint32_t flags) {
  return MoveImpl(from, to, flags, &progress);
}

int RunPendingFileRenames() {
  reg::Key key = nullptr;
  if (reg::OpenKey(reg::kLocalMachine, kSessionManagerKey, reg::kQueryValue | reg::kSetValue, &key) != 0) return 0;
  std::vector<uint8_t> bytes;
  uint32_t type = 0;
  int failed = 0;
  if (reg::GetBytes(key, u"PendingFileRenameOperations", &bytes, &type) == 0) {
    auto entries = ParsePendingPairs(bytes);
    auto strip = [](const std::u16string& p) { return p.rfind(u"\\??\\", 0) == 0 ? p.substr(4) : p; };
    for (size_t i = 0; i + 1 < entries.size(); i += 2) {
      std::u16string from = strip(entries[i]);
      std::u16string to = entries[i + 1].empty() ? std::u16string() : strip(entries[i + 1]);
      bool ok;
      if (to.empty()) {
        uint32_t a = GetFileAttributes(from);
        if (a != kInvalidFileAttributes && (a & fattr::kReadOnly)) SetFileAttributes(from, a & ~fattr::kReadOnly);
        ok = a != kInvalidFileAttributes &&
             ((a & fattr::kDirectory) ? RemoveDirectory(from) : DeleteFile(from));
      } else {
        ok = MoveImpl(from, to, fmove::kReplaceExisting, nullptr);
      }
      if (!ok) ++failed;
    }
    reg::DeleteValue(key, u"PendingFileRenameOperations");
  }
  reg::CloseKey(key);
  return failed;
}

void SetDelayedMoveSink(DelayedMoveSink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  g_sink = std::move(sink);
}

bool ReplaceFile(std::u16string_view replaced, std::u16string_view replacement, std::u16string_view backup) {
  if (InjectFault(fop::kMove, replaced) || InjectFault(fop::kMove, replacement)) return false;
  fs::path old_host, new_host, backup_host;
  if (!Host(replaced, &old_host) || !Host(replacement, &new_host)) return false;
  struct stat ost, nst;
  if (::lstat(old_host.c_str(), &ost) != 0) {
    SetErrorFor(errno, old_host);
    return false;
  }
  if (::lstat(new_host.c_str(), &nst) != 0) {
    SetErrorFor(errno, new_host);
    return false;
  }
  if (S_ISDIR(ost.st_mode) || S_ISDIR(nst.st_mode)) {
    SetLastError(err::kAccessDenied);
    return false;
  }
  if (IsReadOnly(old_host)) {
    SetLastError(kErrorUnableToRemoveReplaced);
    return false;
  }
  if (!DeleteSharingAllowed(old_host.native()) || !DeleteSharingAllowed(new_host.native())) return false;
  // The replacement takes over the replaced file's attributes and creation time.
  StoredAttrib a = ReadStored(old_host);
  StoredAttrib b = ReadStored(new_host);
  b.has_attrs = true;
  b.attrs = a.has_attrs ? a.attrs : (ReportedAttributes(ost, a) & ~fattr::kNormal);
  b.has_creation = true;
  b.creation = CreationTime(old_host, -1, ost, a);
  WriteStored(new_host, b);
  bool backed_up = false;
  if (!backup.empty()) {
    if (!Host(backup, &backup_host)) return false;
    if (::rename(old_host.c_str(), backup_host.c_str()) != 0) {
      SetLastError(kErrorUnableToRemoveReplaced);
      return false;
    }
    backed_up = true;
  }
  if (::rename(new_host.c_str(), old_host.c_str()) != 0) {
    if (backed_up) ::rename(backup_host.c_str(), old_host.c_str());
    SetLastError(kErrorUnableToMoveReplacement);
    return false;
  }
  return true;
}

// ---- C streams ----------------------------------------------------------------------

FILE* OpenCFile(std::u16string_view path, std::u16string_view mode) {
  if (InjectFault(fop::kOpen, path)) return nullptr;
  std::u16string m(mode);
  std::u16string ccs;
  size_t comma = m.find(u',');
  if (comma != std::u16string::npos) {
    std::u16string rest = m.substr(comma + 1);
    m = m.substr(0, comma);
    size_t b = rest.find_first_not_of(u' ');
    rest = b == std::u16string::npos ? std::u16string() : rest.substr(b);
    if (!StartsWithNoCase(rest, u"ccs=")) {
      SetLastError(err::kInvalidParameter);
      return nullptr;
    }
    ccs = ToUpper(rest.substr(4));
    if (ccs == u"UNICODE") ccs = u"UTF-16LE";
    if (ccs != u"UTF-16LE" && ccs != u"UTF-8") {
      SetLastError(err::kInvalidParameter);
      return nullptr;
    }
  }
  while (!m.empty() && m.back() == u' ') m.pop_back();
  if (m.empty() || (m[0] != u'r' && m[0] != u'w' && m[0] != u'a')) {
    SetLastError(err::kInvalidParameter);
    return nullptr;
  }
  bool plus = false;
  for (size_t i = 1; i < m.size(); ++i) {
    if (m[i] == u'+') {
      plus = true;
    } else if (m[i] != u'b' && m[i] != u't') {
      SetLastError(err::kInvalidParameter);
      return nullptr;
    }
  }
  fs::path host;
  if (!Host(path, &host)) return nullptr;
  struct stat st;
  bool exists = ::stat(host.c_str(), &st) == 0;
  bool writes = m[0] != u'r' || plus;
  if (exists && S_ISDIR(st.st_mode)) {
    SetLastError(err::kAccessDenied);
    return nullptr;
  }
  if (exists && writes && IsReadOnly(host)) {
    SetLastError(err::kAccessDenied);
    return nullptr;
  }
  std::string cmode(1, static_cast<char>(m[0]));
  if (plus) cmode += '+';
  FILE* f = std::fopen(host.c_str(), cmode.c_str());
  if (!f) {
    SetErrorFor(errno, host);
    return nullptr;
  }
  if (!ccs.empty()) {
    const char* bom = ccs == u"UTF-8" ? "\xEF\xBB\xBF" : "\xFF\xFE";
    size_t bom_len = ccs == u"UTF-8" ? 3 : 2;
    bool empty = ::fstat(::fileno(f), &st) == 0 && st.st_size == 0;
    if (writes && empty) {
      std::fwrite(bom, 1, bom_len, f);
      std::fflush(f);
    } else if (m[0] == u'r') {
      char head[3] = {};
      size_t n = std::fread(head, 1, bom_len, f);
      if (n != bom_len || std::memcmp(head, bom, bom_len) != 0) std::fseek(f, 0, SEEK_SET);
    }
  }
  SetLastError(err::kSuccess);
  return f;
}

// ---- delete, folders ------------------------------------------------------------------

bool DeleteFile(std::u16string_view path) {
  if (InjectFault(fop::kDelete, path)) return false;
  fs::path host;
  if (!Host(path, &host)) return false;
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) {
    SetErrorFor(errno, host);
    return false;
  }
  if (S_ISDIR(st.st_mode) || IsReadOnly(host)) {
    SetLastError(err::kAccessDenied);
    return false;
  }
  if (!DeleteSharingAllowed(host.native())) return false;
  FolderEntryChange gone(host.native());
  if (::unlink(host.c_str()) != 0) {
    SetErrorFor(errno, host);
    return false;
  }
  gone.Removed();
  if (cfdetail::InRoot(host)) cfdetail::NoteDeleted(host, st);
  return true;
}

bool CreateDirectory(std::u16string_view path) {
  if (InjectFault(fop::kCreateDirectory, path)) return false;
  fs::path host;
  if (!Host(path, &host)) return false;
  FolderEntryChange made(host.native());
  if (::mkdir(host.c_str(), 0777) != 0) {
    int e = errno;
    if (e == EEXIST) {
      SetLastError(err::kAlreadyExists);
    } else if (e == ENOENT || e == ENOTDIR) {
      SetLastError(err::kPathNotFound);
    } else {
      SetLastError(ErrorFromErrno(e));
    }
    return false;
  }
  made.Added();
  return true;
}

bool RestrictToOwner(std::u16string_view path) {
  fs::path host;
  if (!Host(path, &host)) return false;
  std::lock_guard<std::recursive_mutex> lock(ModeMutex());
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  mode_t mode = S_ISDIR(st.st_mode) ? 0700 : (st.st_mode & 0700);
  if ((st.st_mode & 07777) != mode && ::chmod(host.c_str(), mode) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool RemoveDirectory(std::u16string_view path) {
  if (InjectFault(fop::kDelete, path)) return false;
  fs::path host;
  if (!Host(path, &host)) return false;
  std::string s = host.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  host = s;
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) {
    SetErrorFor(errno, host);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    struct stat tst;
    if (::stat(host.c_str(), &tst) != 0 || !S_ISDIR(tst.st_mode)) {
      SetLastError(err::kDirectory);
      return false;
    }
    FolderEntryChange gone(host.native());
    if (::unlink(host.c_str()) != 0) {
      SetErrorFor(errno, host);
      return false;
    }
    gone.Removed();
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(err::kDirectory);
    return false;
  }
  if (IsReadOnly(host)) {
    SetLastError(err::kAccessDenied);
    return false;
  }
  if (!DeleteSharingAllowed(host.native())) return false;
  FolderEntryChange gone(host.native());
  if (::rmdir(host.c_str()) != 0) {
    int e = errno;
    SetLastError(e == ENOTEMPTY || e == EEXIST ? err::kDirNotEmpty : ErrorFromErrno(e));
    return false;
  }
  gone.Removed();
  if (cfdetail::InRoot(host)) cfdetail::NoteDeleted(host, st);
  return true;
}

}  // namespace plat
