// Storage change tracking over a snapshot of the folder tree (see
// plat/changetrack.h): the walk, the baseline file and the comparison.
#include "plat/changetrack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "plat/errtext.h"
#include "plat/machine.h"
#include "plat/path.h"
#include "plat/settings.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace plat::changetrack {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Load refuses a file that begins with other bytes, so a change to the layout Encode writes needs
// a new value here.
constexpr char kMagic[8] = {'Q', 'B', 'X', 'C', 'H', 'T', 'K', '1'};
constexpr uint32_t kFlagComplete = 1;
// magic, flags, count, payload size, checksum, folder length
constexpr size_t kHeaderSize = 8 + 4 + 4 + 8 + 8 + 4;
// The flags follow the eight magic bytes. MarkIncomplete overwrites them in place at this offset,
// so Encode must keep them there.
constexpr size_t kFlagsOffset = 8;
constexpr int64_t kDefaultBudgetMs = 10000;
constexpr int64_t kDefaultMaxBaselineBytes = 1ll << 30;

// The values are written to the baseline as one byte each, and Load rejects a value above kOther.
// Renumbering them would make stored baselines misread.
enum ItemType : uint8_t { kFile = 0, kDir = 1, kLink = 2, kOther = 3 };

struct Item {
  std::string rel;  // host form below the folder, "/" between names
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint8_t type = kFile;
  uint64_t size = 0;
  int64_t mtime = 0;  // ns
};

// Device and inode together follow an item through a rename, which is how Diff tells a move from a
// deletion and a creation.
struct InodeKey {
  uint64_t dev;
  uint64_t ino;
  bool operator==(const InodeKey& o) const { return dev == o.dev && ino == o.ino; }
};
struct InodeHash {
  size_t operator()(const InodeKey& k) const { return std::hash<uint64_t>()(k.ino * 0x9E3779B97F4A7C15ull ^ k.dev); }
};

// Names the baseline's folder and file in Open. Another hash would leave baselines already on disk
// unfound.
uint64_t Fnv64(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// A checksum of the baseline's body, eight bytes at a time.
uint64_t Checksum(const char* data, size_t size) {
  // The size goes into the seed, so that inputs of different lengths start from different states.
  uint64_t h = 0x243F6A8885A308D3ull ^ size;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  for (; i < size; ++i) h = (h ^ static_cast<unsigned char>(data[i])) * 0x100000001b3ull;
  return h;
}

std::string Hex(uint64_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = digits[v & 15];
  return s;
}

// A name the system's path form can carry: valid UTF-8, no "\".
bool Tellable(std::string_view name) {
  if (name.find('\\') != std::string_view::npos) return false;
  return Utf16To8(Utf8To16(name)) == name;
}

// Appends the value's bytes in the machine's own byte order; Take reads them back the same way.
template <typename T>
void Put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Reads one value and moves p past it. When fewer bytes are left than the type needs, it returns
// false and leaves p and the value untouched.
template <typename T>
bool Take(const char*& p, const char* end, T* v) {
  if (static_cast<size_t>(end - p) < sizeof(T)) return false;
  std::memcpy(v, p, sizeof(T));
  p += sizeof(T);
  return true;
}

ItemType TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return kFile;
  if (S_ISDIR(mode)) return kDir;
  if (S_ISLNK(mode)) return kLink;
  return kOther;
}

}  // namespace

// What Open sets up stays fixed afterwards; walked and current carry the tree of one ReadBatch
// over to AcceptChanges.
struct Tracker::State {
  std::u16string folder;
  fs::path host;
  fs::path baseline;
  bool walked = false;
  std::vector<Item> current;  // the last read's walk

  int64_t BudgetMs() const { return MachineSettingInt("changetrack.budget_ms", kDefaultBudgetMs); }

  // The tree as it is now; 1460 when the budget ran out.
  ErrorCode Walk(std::vector<Item>* items) const {
    items->clear();
    const int64_t budget = BudgetMs();
    // A negative budget counts as 0. The deadline has then passed at once, and the walk gives up
    // after its first listed folder at the latest.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(budget < 0 ? 0 : budget);
    const std::string root = host.string();
    // Used as a stack, with the empty string standing for the tracked folder itself. A folder's
    // entry is added to items before the folder is listed, so parents precede what they hold; Diff
    // relies on that order for moved and deleted folders.
    std::vector<std::string> pending{std::string()};  // folders to list, relative
    std::vector<std::pair<std::string, uint8_t>> names;
    size_t sinceCheck = 0;
    while (!pending.empty()) {
      const std::string dir = std::move(pending.back());
      pending.pop_back();
      const std::string dirPath = dir.empty() ? root : root + "/" + dir;
      const int dfd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dfd < 0) {
        // Only a failure on the tracked folder itself ends the walk with an error.
        if (dir.empty()) return ErrorFromErrno(errno, true);
        continue;  // gone meanwhile or unreadable: its entry stays, its content is not seen
      }
      DIR* d = ::fdopendir(dfd);
      if (!d) {
        ::close(dfd);
        continue;
      }
      names.clear();
      while (dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        names.emplace_back(n, e->d_type);
      }
      // readdir gives no fixed order; sorting makes the order of the items, and so of the reported
      // changes, repeatable.
      std::sort(names.begin(), names.end());
      const size_t firstChild = pending.size();
      for (const auto& [name, dtype] : names) {
        // The clock is read once per 256 entries, counted across folders, and once more after each
        // folder, so one huge folder cannot outrun the budget by much.
        if (++sinceCheck >= 256) {
          sinceCheck = 0;
          if (Clock::now() >= deadline) {
            ::closedir(d);
            return err::kTimeout;
          }
        }
        if (!Tellable(name)) continue;
        struct stat st {};
        // Links are recorded as links and not followed, so the walk cannot leave the tree or run
        // in a circle through one.
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        Item item;
        item.rel = dir.empty() ? name : dir + "/" + name;
        item.dev = st.st_dev;
        item.ino = st.st_ino;
        item.type = TypeOf(st.st_mode);
        // A folder's own size depends on the file system and says nothing about its content, so 0
        // is stored and Diff compares folders by time alone.
        item.size = item.type == kDir ? 0 : static_cast<uint64_t>(st.st_size);
        item.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        if (item.type == kDir) pending.push_back(item.rel);
        items->push_back(std::move(item));
      }
      // Listed in name order: the first child folder is taken first.
      std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(firstChild), pending.end());
      ::closedir(d);
      if (Clock::now() >= deadline) return err::kTimeout;
    }
    return 0;
  }

  // Lays out the header, the folder's text and then the entries. An entry takes 35 bytes plus its
  // path, so "a/b.txt" takes 42. The checksum covers the folder text and the entries but not the
  // header, which lets MarkIncomplete change the flags without computing it again.
  std::string Encode(const std::vector<Item>& items, bool complete) const {
    std::string body;
    size_t bytes = 0;
    for (const Item& i : items) bytes += i.rel.size() + 2 + 8 + 8 + 1 + 8 + 8;
    body.reserve(bytes);
    for (const Item& i : items) {
      Put<uint16_t>(body, static_cast<uint16_t>(i.rel.size()));
      body.append(i.rel);
      Put(body, i.dev);
      Put(body, i.ino);
      Put(body, i.type);
      Put(body, i.size);
      Put(body, i.mtime);
    }
    const std::string folderText = Utf16To8(folder);
    std::string out;
    out.reserve(kHeaderSize + folderText.size() + body.size());
    out.append(kMagic, sizeof kMagic);
    Put<uint32_t>(out, complete ? kFlagComplete : 0);
    Put<uint32_t>(out, static_cast<uint32_t>(items.size()));
    Put<uint64_t>(out, body.size());
    std::string summed = folderText + body;
    Put<uint64_t>(out, Checksum(summed.data(), summed.size()));
    Put<uint32_t>(out, static_cast<uint32_t>(folderText.size()));
    out.append(summed);
    return out;
  }

  // Writes the baseline atomically.
  ErrorCode Store(const std::vector<Item>& items, bool complete) const {
    // The folders are the owner's alone (made so here, left as they are).
    std::error_code ec;
    // The outer folder comes first, since mkdir makes one level only. A folder that exists already
    // gives EEXIST and is left alone; a missing machine root gives ENOENT and the whole chain is
    // made.
    for (const fs::path& dir : {baseline.parent_path().parent_path(), baseline.parent_path()})
      if (::mkdir(dir.c_str(), 0700) != 0 && errno == ENOENT) {
        fs::create_directories(dir, ec);
        ::chmod(dir.c_str(), 0700);
      }
    static std::atomic<uint32_t> counter{0};
    // The process id and the counter keep two writers, in one process or in several, from sharing
    // a temporary file. It lies beside the baseline because rename cannot cross file systems.
    const fs::path tmp = baseline.string() + ".tmp." + std::to_string(::getpid()) + "." +
                         std::to_string(counter.fetch_add(1));
    const std::string data = Encode(items, complete);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return ErrorFromErrno(errno);
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n <= 0) {
        // A write that takes nothing sets no errno, so it is reported as a full disk instead of
        // being repeated forever.
        const int e = n < 0 ? errno : ENOSPC;
        ::close(fd);
        ::unlink(tmp.c_str());
        return ErrorFromErrno(e);
      }
      off += static_cast<size_t>(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), baseline.c_str()) != 0) {
      // Saved first, because unlink may change errno.
      const int e = errno;
      ::unlink(tmp.c_str());
      return ErrorFromErrno(e);
    }
    return 0;
  }

  // Marks the baseline incomplete (one that does not exist is written so).
  void MarkIncomplete() const {
    // Opened without O_CREAT, so a missing baseline goes to Store, which writes an empty one
    // without the complete flag. Either way Load refuses the file from then on, and ReadBatch
    // reports lost tracking until a Reset succeeds.
    const int fd = ::open(baseline.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      Store({}, false);
      return;
    }
    const uint32_t flags = 0;
    if (::pwrite(fd, &flags, sizeof flags, kFlagsOffset) != sizeof flags) {
      ::close(fd);
      Store({}, false);
      return;
    }
    ::close(fd);
  }

  // The baseline; false when it is missing, incomplete, corrupt, oversized
  // or another folder's.
  bool Load(std::vector<Item>* items) const {
    // On false the items may be partly filled, so the caller must not use them.
    items->clear();
    const int fd = ::open(baseline.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const int64_t limit = MachineSettingInt("changetrack.max_baseline_bytes", kDefaultMaxBaselineBytes);
    // The size is checked before the buffer is allocated, so the setting also bounds the memory a
    // read takes.
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kHeaderSize) || st.st_size > limit) {
      ::close(fd);
      return false;
    }
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != data.size() || std::memcmp(data.data(), kMagic, sizeof kMagic) != 0) return false;
    const char* p = data.data() + sizeof kMagic;
    const char* end = data.data() + data.size();
    uint32_t flags = 0, count = 0, folderBytes = 0;
    uint64_t bodyBytes = 0, sum = 0;
    if (!Take(p, end, &flags) || !Take(p, end, &count) || !Take(p, end, &bodyBytes) || !Take(p, end, &sum) ||
        !Take(p, end, &folderBytes))
      return false;
    if (!(flags & kFlagComplete)) return false;
    if (static_cast<uint64_t>(end - p) != folderBytes + bodyBytes) return false;
    if (Checksum(p, static_cast<size_t>(end - p)) != sum) return false;
    // The file's name is only a hash of the folder, so the stored text settles whether the
    // baseline is really this folder's. Letter case is ignored, as it is in the hash.
    if (!EqualsNoCase(Utf8To16(std::string_view(p, folderBytes)), folder)) return false;
    p += folderBytes;
    // Each entry takes at least 35 bytes: a count beyond that is a lie.
    if (count > bodyBytes / 35) return false;
    items->reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      Item item;
      uint16_t len = 0;
      if (!Take(p, end, &len) || static_cast<size_t>(end - p) < len) return false;
      item.rel.assign(p, len);
      p += len;
      if (!Take(p, end, &item.dev) || !Take(p, end, &item.ino) || !Take(p, end, &item.type) ||
          !Take(p, end, &item.size) || !Take(p, end, &item.mtime))
        return false;
      if (item.rel.empty() || item.type > kOther) return false;
      items->push_back(std::move(item));
    }
    // Bytes left over after the last entry mean that count and content disagree.
    return p == end;
  }

  // Joins the folder and a relative path with one separator: "C:\Data" and "a/b.txt" give
  // "C:\Data\a\b.txt", and "C:\" gets no second backslash.
  std::u16string SystemPath(std::string_view rel) const {
    std::u16string out = folder;
    if (out.empty() || (out.back() != u'\\' && out.back() != u'/')) out += u'\\';
    std::u16string tail = Utf8To16(rel);
    std::replace(tail.begin(), tail.end(), u'/', u'\\');
    return out + tail;
  }

  // Goes through the current tree first, by path and then by inode, ticking off the baseline items
  // it can explain; what stays unticked is looked at for deletion afterwards. Both lists must be
  // in Walk's order, a folder before what it holds.
  void Diff(const std::vector<Item>& base, const std::vector<Item>& cur, std::vector<Change>* out) const {
    std::unordered_map<std::string_view, uint32_t> baseByPath;
    std::unordered_map<InodeKey, uint32_t, InodeHash> baseByInode, curByInode;
    baseByPath.reserve(base.size());
    baseByInode.reserve(base.size());
    curByInode.reserve(cur.size());
    for (uint32_t i = 0; i < base.size(); ++i) {
      // The keys are views into the strings of base, which must stay unchanged while the map is in
      // use.
      baseByPath.emplace(base[i].rel, i);
      // emplace keeps the first entry, so of several names for one inode the earliest in walk
      // order stands for it.
      baseByInode.emplace(InodeKey{base[i].dev, base[i].ino}, i);
    }
    for (uint32_t i = 0; i < cur.size(); ++i) curByInode.emplace(InodeKey{cur[i].dev, cur[i].ino}, i);
    std::vector<uint8_t> accounted(base.size(), 0);
    // Folders moved: new path -> old path, so that what they hold is not
    // reported again.
    std::unordered_map<std::string, std::string> movedFolders;
    auto parentOf = [](std::string_view p) {
      const size_t slash = p.rfind('/');
      return slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
    };
    auto nameOf = [](std::string_view p) {
      const size_t slash = p.rfind('/');
      return slash == std::string_view::npos ? p : p.substr(slash + 1);
    };
    for (const Item& c : cur) {
      auto atPath = baseByPath.find(c.rel);
      if (atPath != baseByPath.end()) {
        const Item& b = base[atPath->second];
        if (b.dev == c.dev && b.ino == c.ino) {
          accounted[atPath->second] = 1;
          // Contents are not read: a different size or time counts as a change. A folder's time
          // moves when an entry is added or removed, so the folder is then reported along with
          // that entry.
          if (b.size != c.size || b.mtime != c.mtime)
            out->push_back({kContentsChanged, SystemPath(c.rel), {}});
          continue;
        }
        // Another item now stands at the path. The one that stood there is
        // replaced unless it lives on elsewhere (then its move is reported
        // where it went).
        if (!curByInode.count(InodeKey{b.dev, b.ino})) accounted[atPath->second] = 1;
        // An item that moved onto an occupied path is reported as a replacement alone; ticking off
        // its old place keeps a deletion from being reported there.
        auto from = baseByInode.find(InodeKey{c.dev, c.ino});
        if (from != baseByInode.end() && base[from->second].type == c.type) accounted[from->second] = 1;
        out->push_back({kContentsReplaced, SystemPath(c.rel), {}});
        continue;
      }
      auto from = baseByInode.find(InodeKey{c.dev, c.ino});
      // The type must match too, since a file system may give a deleted item's inode number to a
      // new item of another kind.
      if (from != baseByInode.end() && base[from->second].type == c.type) {
        const Item& b = base[from->second];
        // Still at its old path too (a hard link): a new name of it.
        auto still = curByInode.find(InodeKey{b.dev, b.ino});
        const bool stays = baseByPath.count(b.rel) && still != curByInode.end() && cur[still->second].rel == b.rel;
        if (!stays) {
          accounted[from->second] = 1;
          auto parentMove = movedFolders.find(std::string(parentOf(c.rel)));
          // With folder "a" renamed to "b", the map holds b -> a. "b/x" that was "a/x" has the
          // mapped parent and the same name, so the folder's move covers it; "b/y" that was "a/x"
          // was renamed as well and gets its own report.
          const bool implied = parentMove != movedFolders.end() && parentOf(b.rel) == parentMove->second &&
                               nameOf(b.rel) == nameOf(c.rel);
          // Recorded even when the move is implied by the parent's, so that "b/sub" -> "a/sub" is
          // there when the items one level deeper are looked at.
          if (c.type == kDir) movedFolders.emplace(c.rel, b.rel);
          if (!implied) {
            out->push_back({kMovedOrRenamed, SystemPath(c.rel), SystemPath(b.rel)});
            if (b.size != c.size || b.mtime != c.mtime)
              if (c.type != kDir) out->push_back({kContentsChanged, SystemPath(c.rel), {}});
          }
          continue;
        }
      }
      out->push_back({kCreated, SystemPath(c.rel), {}});
    }
    // What is gone: reported once for a folder and what it held.
    std::unordered_set<std::string_view> deletedFolders;
    for (uint32_t i = 0; i < base.size(); ++i) {
      if (accounted[i]) continue;
      const Item& b = base[i];
      if (curByInode.count(InodeKey{b.dev, b.ino})) {
        const Item& now = cur[curByInode[InodeKey{b.dev, b.ino}]];
        // The inode is still in the tree with the same type, so nothing was deleted; another type
        // means the number was taken by a new item.
        if (now.type == b.type) continue;  // lives on (reported where it is)
      }
      // Noted even when an ancestor is gone too. The folder comes before its content in base, so
      // it is in the set by the time that content is checked.
      if (b.type == kDir) deletedFolders.insert(b.rel);
      bool below = false;
      // Climbs through the ancestors: "a/b/c" looks up "a/b", then "a", and stops at the empty
      // path. One deleted ancestor is enough to leave the item out.
      for (std::string_view p = parentOf(b.rel); !p.empty(); p = parentOf(p))
        if (deletedFolders.count(p)) {
          below = true;
          break;
        }
      if (!below) out->push_back({kDeleted, SystemPath(b.rel), {}});
    }
  }
};

Tracker::Tracker(std::unique_ptr<State> state) : m_state(std::move(state)) {}
// Defined here because unique_ptr needs the complete State to destroy it.
Tracker::~Tracker() = default;

// Checks the folder and works out where its baseline lies, without reading or writing one. A null
// return means the folder cannot be tracked.
std::unique_ptr<Tracker> Tracker::Open(std::u16string_view folder, std::u16string_view account) {
  if (folder.empty()) {
    SetLastError(err::kPathNotFound);
    return nullptr;
  }
  fs::path host;
  if (!ToHostPath(folder, host)) return nullptr;
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) {
    SetLastError(ErrorFromErrno(errno, true));
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(267);
    return nullptr;
  }
  // Listing the folder takes the read permission, and looking at its entries takes the execute
  // permission.
  if (::access(host.c_str(), R_OK | X_OK) != 0) {
    SetLastError(err::kAccessDenied);
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->folder = std::u16string(folder);
  // Drops trailing separators so that "C:\Data\" and "C:\Data" share a baseline. Three characters
  // or fewer are kept as they are, so "C:\" does not turn into "C:".
  while (state->folder.size() > 3 && (state->folder.back() == u'\\' || state->folder.back() == u'/'))
    state->folder.pop_back();
  state->host = host;
  // One folder per account and one file per tracked folder, each named by 16 hex digits. The
  // tracked folder is lowercased before hashing, the account is not.
  state->baseline = MachineRoot() / "changetrack" / Hex(Fnv64(Utf16To8(account))) /
                    (Hex(Fnv64(Utf16To8(ToLower(state->folder)))) + ".base");
  return std::unique_ptr<Tracker>(new Tracker(std::move(state)));
}

ErrorCode Tracker::Enable() {
  struct stat st {};
  // An existing baseline is kept, complete or not, so that enabling again does not discard changes
  // not yet read.
  if (::stat(m_state->baseline.c_str(), &st) == 0) return 0;
  return Reset();
}

ErrorCode Tracker::Reset() {
  std::vector<Item> items;
  if (const ErrorCode e = m_state->Walk(&items)) {
    // The old baseline no longer serves once a reset was asked for and ran out of time, so it is
    // marked and later reads report lost tracking. Other errors leave it as it was.
    if (e == err::kTimeout) m_state->MarkIncomplete();
    return e;
  }
  return m_state->Store(items, true);
}

// Compares without moving the baseline, so the same changes come again until AcceptChanges stores
// the new state. Lost tracking is a successful read with that single change in it, and there is
// then nothing to accept.
ErrorCode Tracker::ReadBatch(std::vector<Change>* changes) {
  changes->clear();
  m_state->walked = false;
  std::vector<Item> base;
  if (!m_state->Load(&base)) {
    changes->push_back({kChangeTrackingLost, {}, {}});
    return 0;
  }
  std::vector<Item> cur;
  if (const ErrorCode e = m_state->Walk(&cur)) {
    if (e == err::kTimeout) m_state->MarkIncomplete();
    return e;
  }
  m_state->Diff(base, cur, changes);
  // Too many changes are replaced by one report of lost tracking, never cut short, so the caller
  // does not take part of a list for the whole.
  if (changes->size() > kMaxChanges) {
    changes->clear();
    changes->push_back({kChangeTrackingLost, {}, {}});
    return 0;
  }
  // Kept so that AcceptChanges stores exactly the tree this batch was made from; what changes
  // after the walk shows up in the next batch.
  m_state->current = std::move(cur);
  m_state->walked = true;
  return 0;
}

ErrorCode Tracker::AcceptChanges() {
  // Each successful accept needs a ReadBatch of its own that ended in a comparison.
  if (!m_state->walked) return err::kNotFound;
  const ErrorCode e = m_state->Store(m_state->current, true);
  if (e == 0) {
    // Cleared only after the store succeeded, so a failed accept can be tried again without
    // another walk.
    m_state->walked = false;
    m_state->current.clear();
  }
  return e;
}

const std::filesystem::path& Tracker::BaselinePath() const { return m_state->baseline; }
const std::u16string& Tracker::Folder() const { return m_state->folder; }

std::u16string ErrorText(ErrorCode code) {
  std::string text;
  // A code without a system message gives an empty string.
  if (!SystemErrorMessage(code, &text)) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return Utf8To16(text);
}

}  // namespace plat::changetrack
