// Named and unnamed kernel objects: names, the object files under run/obj,
// their lifetime across processes, mutexes and events.
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "change_count.h"
#include "fault_internal.h"
#include "kobj_internal.h"
#include "plat/machine.h"
#include "plat/utf.h"

namespace plat {
namespace kobj_detail {

namespace {

constexpr char kMagic[8] = {'Q', 'B', 'X', 'K', 'O', 'B', 'J', 0};

// ---- names ----

struct ParsedName {
  bool unnamed = true;
  std::string ns;        // "global" or "session-<n>"
  std::u16string local;  // the name after its prefix
};

bool StartsWith(std::u16string_view s, std::u16string_view p) {
  return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

bool ParseName(std::u16string_view name, ParsedName* out) {
  *out = ParsedName{};
  if (name.empty()) return true;
  out->unnamed = false;
  std::u16string_view rest = name;
  uint32_t session = CurrentSessionId();
  bool global = false;
  if (StartsWith(rest, u"Global\\")) {
    global = true;
    rest.remove_prefix(7);
  } else if (StartsWith(rest, u"Local\\")) {
    rest.remove_prefix(6);
  } else if (StartsWith(rest, u"Session\\")) {
    rest.remove_prefix(8);
    size_t i = 0;
    uint64_t n = 0;
    while (i < rest.size() && rest[i] >= u'0' && rest[i] <= u'9' && n <= 0xFFFFFFFFull) {
      n = n * 10 + (rest[i] - u'0');
      ++i;
    }
    if (i == 0 || i >= rest.size() || rest[i] != u'\\' || n > 0xFFFFFFFEull) {
      SetLastError(err::kPathNotFound);
      return false;
    }
    session = static_cast<uint32_t>(n);
    rest.remove_prefix(i + 1);
  }
  if (rest.empty()) {
    SetLastError(err::kInvalidName);
    return false;
  }
  if (rest.size() > kMaxNameUnits) {
    SetLastError(err::kFilenameExcedRange);
    return false;
  }
  if (rest.find(u'\\') != std::u16string_view::npos) {
    SetLastError(err::kPathNotFound);
    return false;
  }
  out->ns = global ? "global" : "session-" + std::to_string(session);
  out->local.assign(rest);
  return true;
}

// The object file name: a hash of the name's UTF-16 units, so that any name
// (separators, dots, length) is one safe file name.
std::string HashedFileNameOf(const std::u16string& local) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  std::vector<unsigned char> bytes;
  bytes.reserve(local.size() * 2);
  for (char16_t c : local) {
    bytes.push_back(static_cast<unsigned char>(c & 0xFF));
    bytes.push_back(static_cast<unsigned char>(c >> 8));
  }
  SHA256(bytes.data(), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 20; ++i) {  // 160 bits are plenty; the record keeps the name
    s += hex[digest[i] >> 4];
    s += hex[digest[i] & 15];
  }
  return s + ".obj";
}

// The names a process uses are few and asked for again and again (a writer
// that looks for a published object at every line): their file names are
// kept, up to a bound.
std::string FileNameOf(const std::u16string& local) {
  struct Names {
    std::mutex mu;
    std::unordered_map<std::u16string, std::string> map;
  };
  static Names* names = new Names;
  {
    std::lock_guard<std::mutex> lock(names->mu);
    auto it = names->map.find(local);
    if (it != names->map.end()) return it->second;
  }
  std::string file = HashedFileNameOf(local);
  std::lock_guard<std::mutex> lock(names->mu);
  if (names->map.size() >= 256) names->map.clear();
  names->map.emplace(local, file);
  return file;
}

// ---- locks ----

bool Lock(int fd, short type, off_t start, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    return false;
  }
}

constexpr off_t kGuardByte = 0;
constexpr off_t kAliveByte = 1;

// ---- the records ----

void InitMutex(pthread_mutex_t* m) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

void InitRecord(ObjectRecord* r, const CreateParams& p, const std::u16string& local) {
  std::memcpy(r->magic, kMagic, sizeof kMagic);
  r->version = kRecordVersion;
  r->kind = static_cast<uint32_t>(p.kind);
  r->manual_reset = p.manual_reset ? 1 : 0;
  r->protect = p.protect;
  r->size = p.size;
  r->seq.store(0);
  r->waiters.store(0);
  r->signalled.store(p.signalled ? 1 : 0);
  r->sets.store(0);
  r->name_units = static_cast<uint32_t>(local.size());
  std::memcpy(r->name, local.data(), local.size() * sizeof(char16_t));
  if (p.kind == Kind::kMutex) InitMutex(&r->mutex);
}

ObjectRecord* MapRecord(int fd) {
  void* p = fd >= 0 ? ::mmap(nullptr, kDataOffset, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                    : ::mmap(nullptr, kDataOffset, PROT_READ | PROT_WRITE,
                             MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<ObjectRecord*>(p);
}

// Objects of this process by file identity: one SharedObject per object.
struct Registry {
  std::recursive_mutex mu;  // a last reference may go while it is held
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<SharedObject>> live;
  std::set<std::string> prepared;  // namespace folders made and restricted
};
Registry& Objects() {
  static Registry* r = new Registry;
  return *r;
}

// Objects whose last handle closed while a thread of this process still
// owned them (a mutex): their mapping stays, because the thread's robust
// list points into it.
std::mutex g_kept_mu;
auto* g_kept = new std::vector<std::shared_ptr<SharedObject>>;  // never freed
// Whether g_kept may hold any: a release of a mutex with none kept (nearly
// every one) takes no lock for them.
std::atomic<bool> g_anyKept{false};

bool TakeOwnershipAtCreate(SharedObject* o) { return pthread_mutex_lock(&o->rec->mutex) == 0; }

// Whether a live thread of this process owns the mutex. The first word of a
// robust mutex is the kernel's robust futex: the owner's thread id, which
// the kernel clears (setting FUTEX_OWNER_DIED) when the owner ends.
bool OwnedInThisProcess(pthread_mutex_t* m) {
  uint32_t word = __atomic_load_n(reinterpret_cast<uint32_t*>(&m->__data.__lock), __ATOMIC_SEQ_CST);
  pid_t tid = static_cast<pid_t>(word & FUTEX_TID_MASK);
  return tid != 0 && ::syscall(SYS_tgkill, ::getpid(), tid, 0) == 0;
}

ErrorCode ErrorOf(int e) { return ErrorFromErrno(e); }

std::shared_ptr<SharedObject> MakeUnnamed(const CreateParams& p) {
  auto o = std::make_shared<SharedObject>();
  o->kind = p.kind;
  if (p.kind == Kind::kMapping) {
    if (p.size == 0) {
      SetLastError(err::kInvalidParameter);
      return nullptr;
    }
    o->fd = ::memfd_create("qbx-mapping", MFD_CLOEXEC);
    if (o->fd < 0 || ::ftruncate(o->fd, static_cast<off_t>(p.size)) != 0) {
      SetLastError(errno == EFBIG || errno == EINVAL ? err::kNotEnoughMemory : ErrorOf(errno));
      return nullptr;
    }
    o->data_offset = 0;
    o->size = p.size;
    o->protect = p.protect;
    return o;
  }
  o->rec = MapRecord(-1);
  if (!o->rec) {
    SetLastError(err::kNotEnoughMemory);
    return nullptr;
  }
  InitRecord(o->rec, p, u"");
  if (p.kind == Kind::kMutex && p.take_ownership && !TakeOwnershipAtCreate(o.get())) {
    SetLastError(err::kInvalidFunction);
    return nullptr;
  }
  return o;
}

// Removes the files of objects that nobody holds any more (their holders
// were killed), once per process and name-space folder, so that names used
// once (with a process id in them) do not pile up.
void SweepStale(int dfd, const std::string& dir) {
  static std::mutex mu;
  static auto* swept = new std::set<std::string>;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!swept->insert(dir).second) return;
  }
  int scan = ::dup(dfd);
  if (scan < 0) return;
  DIR* d = ::fdopendir(scan);
  if (!d) {
    ::close(scan);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".obj") == 0) names.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    int fd = ::openat(dfd, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat mine {}, linked {};
    if (Lock(fd, F_WRLCK, kGuardByte, true) && ::fstat(fd, &mine) == 0 &&
        ::fstatat(dfd, name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_ino == linked.st_ino && mine.st_dev == linked.st_dev &&
        Lock(fd, F_WRLCK, kAliveByte, false))
      ::unlinkat(dfd, name.c_str(), 0);
    ::close(fd);
  }
}

// Whether the object file `probe` is missing: from a lookup, or from the
// answer of an earlier one while no named object has been made since (by
// any process of the machine root).
bool KnownMissing(const std::string& probe) {
  struct Missing {
    std::mutex mu;
    std::unordered_map<std::string, changecount::Stamp> names;
  };
  static Missing* missing = new Missing;
  changecount::Stamp now;
  bool counted = changecount::Read(changecount::kNamedObjectMade, &now);
  if (counted) {
    std::lock_guard<std::mutex> lock(missing->mu);
    auto it = missing->names.find(probe);
    if (it != missing->names.end() && it->second == now) return true;
  }
  struct stat st;
  bool gone = ::lstat(probe.c_str(), &st) != 0 && errno == ENOENT;
  std::lock_guard<std::mutex> lock(missing->mu);
  if (gone && counted) {
    if (missing->names.size() >= 256) missing->names.clear();
    missing->names[probe] = now;  // the count from before the lookup
  } else {
    missing->names.erase(probe);
  }
  return gone;
}

// Creates or opens a named object. `created` tells which; on failure null
// with the last error set.
std::shared_ptr<SharedObject> OpenNamed(const ParsedName& n, const CreateParams& p, bool* created) {
  *created = false;
  std::string file = FileNameOf(n.local);
  if (!p.create) {
    // An open of an object that does not exist (a caller that asks again
    // and again until someone publishes it) costs one lookup, and none while
    // no process has made a named object since the last one.
    std::string probe = RunDirText();
    probe += "/obj/";
    probe += n.ns;
    probe += '/';
    probe += file;
    if (KnownMissing(probe)) {
      SetLastError(err::kFileNotFound);
      return nullptr;
    }
  }
  std::filesystem::path dir = RunDir() / "obj" / n.ns;

  Registry& reg = Objects();
  std::lock_guard<std::recursive_mutex> reg_lock(reg.mu);
  for (auto it = reg.live.begin(); it != reg.live.end();) {
    it = it->second.expired() ? reg.live.erase(it) : std::next(it);
  }

  // The namespace folder is made (owner only) once per folder, and again
  // when it has gone (a new machine root, a reboot's cleaning).
  auto prepare = [&] {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ::chmod((RunDir() / "obj").c_str(), 0700);
    ::chmod(dir.c_str(), 0700);
    reg.prepared.insert(dir.string());
  };
  if (!reg.prepared.count(dir.string())) prepare();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 && errno == ENOENT) {
    prepare();
    dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (dfd < 0) {
    SetLastError(ErrorOf(errno));
    return nullptr;
  }
  struct DirCloser {
    int fd;
    ~DirCloser() { ::close(fd); }
  } dir_closer{dfd};
  SweepStale(dfd, dir.string());

  for (int attempt = 0; attempt < 1000; ++attempt) {
    int fd = ::openat(dfd, file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (p.create ? O_CREAT : 0), 0600);
    if (fd < 0) {
      SetLastError(errno == ENOENT ? err::kFileNotFound : ErrorOf(errno));
      return nullptr;
    }
    if (p.create) changecount::Note(changecount::kNamedObjectMade);  // the name can be found now
    if (!Lock(fd, F_WRLCK, kGuardByte, true)) {
      SetLastError(ErrorOf(errno));
      ::close(fd);
      return nullptr;
    }
    // The file may have been unlinked by a last closer between our open and
    // our guard: then start again with whatever the name holds now.
    struct stat mine {}, linked {};
    if (::fstat(fd, &mine) != 0 || ::fstatat(dfd, file.c_str(), &linked, 0) != 0 ||
        mine.st_ino != linked.st_ino || mine.st_dev != linked.st_dev) {
      ::close(fd);
      if (!p.create) {
        SetLastError(err::kFileNotFound);
        return nullptr;
      }
      continue;
    }

    if (Lock(fd, F_WRLCK, kAliveByte, false)) {
      // Nobody holds it: new, or left by processes that died.
      if (!p.create) {
        ::unlinkat(dfd, file.c_str(), 0);
        ::close(fd);
        SetLastError(err::kFileNotFound);
        return nullptr;
      }
      uint64_t total = kDataOffset + (p.kind == Kind::kMapping ? p.size : 0);
      if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(total)) != 0) {
        ErrorCode e = (errno == EFBIG || errno == EINVAL) ? err::kNotEnoughMemory : ErrorOf(errno);
        ::unlinkat(dfd, file.c_str(), 0);
        ::close(fd);
        SetLastError(e);
        return nullptr;
      }
      auto o = std::make_shared<SharedObject>();
      o->rec = MapRecord(fd);
      if (!o->rec) {
        ::unlinkat(dfd, file.c_str(), 0);
        ::close(fd);
        SetLastError(err::kNotEnoughMemory);
        return nullptr;
      }
      InitRecord(o->rec, p, n.local);
      o->kind = p.kind;
      o->fd = fd;
      o->named = true;
      o->dir = dir.string();
      o->file = file;
      o->dev = mine.st_dev;
      o->ino = mine.st_ino;
      o->data_offset = kDataOffset;
      o->size = p.size;
      o->protect = p.protect;
      if (p.kind == Kind::kMutex && p.take_ownership) TakeOwnershipAtCreate(o.get());
      Lock(fd, F_RDLCK, kAliveByte, false);  // downgrade: now one holder among many
      Lock(fd, F_UNLCK, kGuardByte, false);
      reg.live[{o->dev, o->ino}] = o;
      *created = true;
      return o;
    }

    // Held by others: it exists. Use this process's own view of it if any.
    auto known = reg.live.find({mine.st_dev, mine.st_ino});
    if (known != reg.live.end()) {
      if (auto o = known->second.lock()) {
        ::close(fd);  // drops our guard; our SharedObject keeps the alive lock
        if (o->kind != p.kind) {
          SetLastError(err::kInvalidHandle);
          return nullptr;
        }
        return o;
      }
    }
    if (!Lock(fd, F_RDLCK, kAliveByte, false)) {
      SetLastError(ErrorOf(errno));
      ::close(fd);
      return nullptr;
    }
    ObjectRecord* rec = MapRecord(fd);
    if (!rec) {
      ::close(fd);
      SetLastError(err::kNotEnoughMemory);
      return nullptr;
    }
    bool same_name = std::memcmp(rec->magic, kMagic, sizeof kMagic) == 0 &&
                     rec->version == kRecordVersion && rec->name_units == n.local.size() &&
                     std::memcmp(rec->name, n.local.data(), n.local.size() * 2) == 0;
    if (!same_name || rec->kind != static_cast<uint32_t>(p.kind)) {
      ::munmap(rec, kDataOffset);
      ::close(fd);
      SetLastError(err::kInvalidHandle);
      return nullptr;
    }
    Lock(fd, F_UNLCK, kGuardByte, false);
    auto o = std::make_shared<SharedObject>();
    o->kind = p.kind;
    o->fd = fd;
    o->rec = rec;
    o->named = true;
    o->dir = dir.string();
    o->file = file;
    o->dev = mine.st_dev;
    o->ino = mine.st_ino;
    o->data_offset = kDataOffset;
    o->size = rec->size;
    o->protect = rec->protect;
    reg.live[{o->dev, o->ino}] = o;
    return o;
  }
  SetLastError(err::kInvalidFunction);
  return nullptr;
}

}  // namespace

SharedObject::~SharedObject() {
  if (kind == Kind::kMutex && rec && OwnedInThisProcess(&rec->mutex)) {
    // Still owned by a thread of ours: keep the record mapped (and the
    // object alive), because the thread's robust list points into it; the
    // kernel marks it abandoned there when the thread ends.
    // Open finds it again; a release that leaves it unowned lets it go.
    auto kept = std::make_shared<SharedObject>();
    kept->kind = kind;
    kept->fd = fd;
    kept->rec = rec;
    kept->named = named;
    kept->dir = dir;
    kept->file = file;
    kept->dev = dev;
    kept->ino = ino;
    if (named) {
      Registry& reg = Objects();
      std::lock_guard<std::recursive_mutex> lock(reg.mu);
      reg.live[{dev, ino}] = kept;
    }
    std::lock_guard<std::mutex> lock(g_kept_mu);
    g_kept->push_back(std::move(kept));
    g_anyKept.store(true, std::memory_order_release);
    return;
  }
  if (rec) ::munmap(rec, kDataOffset);
  if (fd < 0) return;
  if (named) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0 && Lock(fd, F_WRLCK, kGuardByte, true)) {
      if (Lock(fd, F_WRLCK, kAliveByte, false)) {
        struct stat linked {};
        if (::fstatat(dfd, file.c_str(), &linked, 0) == 0 && linked.st_ino == ino &&
            linked.st_dev == dev)
          ::unlinkat(dfd, file.c_str(), 0);
      }
    }
    if (dfd >= 0) ::close(dfd);
  }
  ::close(fd);
}

void ReleaseUnownedKept() {
  if (!g_anyKept.load(std::memory_order_acquire)) return;
  std::vector<std::shared_ptr<SharedObject>> gone;
  {
    std::lock_guard<std::mutex> lock(g_kept_mu);
    if (g_kept->empty()) return;
    for (auto it = g_kept->begin(); it != g_kept->end();) {
      if (!OwnedInThisProcess(&(*it)->rec->mutex)) {
        gone.push_back(std::move(*it));
        it = g_kept->erase(it);
      } else {
        ++it;
      }
    }
    if (g_kept->empty()) g_anyKept.store(false, std::memory_order_release);
  }
  gone.clear();  // outside the lock: closing may release more
}

int MutexTryLock(SharedObject* o) {
  int rc = pthread_mutex_trylock(&o->rec->mutex);
  if (rc == 0) return 1;
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&o->rec->mutex);
    return 2;
  }
  return 0;
}

void MutexUnlockUndo(SharedObject* o) {
  if (pthread_mutex_unlock(&o->rec->mutex) == 0) {
    NotifyChange(o->rec);
    ReleaseUnownedKept();
  }
}

namespace {

// This thread's last open of a name found missing (in the caller's session),
// with the count read before it was looked for: while no named object has
// been made since by any process of the machine root (nor another root
// taken), the name is missing still. Plain storage, usable at thread exit;
// a name that does not fit is not kept.
struct LastMiss {
  bool valid = false;
  changecount::Stamp stamp;
  uint32_t session = 0;
  char16_t name[128] = {};
  uint8_t len = 0;
  bool Is(std::u16string_view n, uint32_t s, const changecount::Stamp& now) const {
    return valid && stamp == now && session == s && n.size() == len &&
           std::memcmp(n.data(), name, len * sizeof(char16_t)) == 0;
  }
  void Keep(std::u16string_view n, uint32_t s, const changecount::Stamp& now) {
    valid = n.size() <= std::size(name);
    if (!valid) return;
    stamp = now;
    session = s;
    len = static_cast<uint8_t>(n.size());
    std::memcpy(name, n.data(), len * sizeof(char16_t));
  }
};
thread_local LastMiss t_lastMiss;

}  // namespace

KHandle CreateOrOpen(std::u16string_view name, const CreateParams& p, uint32_t access) {
  // An open of a missing object asked again and again (a caller waiting for
  // someone to publish it) is answered without a look while nothing changed.
  changecount::Stamp before;
  const uint32_t session = CurrentSessionId();
  const bool counted = !p.create && !name.empty() && changecount::Read(changecount::kNamedObjectMade, &before);
  if (counted && t_lastMiss.Is(name, session, before)) {
    SetLastError(err::kFileNotFound);
    return {};
  }
  if (p.create && !name.empty()) {
    uint32_t code = 0;
    if (faultdetail::Hit(fop::kNamedObject, name, &code)) {
      SetLastError(code);
      return {};
    }
  }
  if (p.kind == Kind::kMapping && p.size > (uint64_t{1} << 48)) {
    SetLastError(err::kNotEnoughMemory);  // beyond any address space
    return {};
  }
  ParsedName n;
  if (!ParseName(name, &n)) return {};
  std::shared_ptr<SharedObject> o;
  bool created = true;
  if (n.unnamed) {
    if (!p.create) {
      SetLastError(err::kInvalidParameter);
      return {};
    }
    o = MakeUnnamed(p);
  } else {
    if (p.create && p.kind == Kind::kMapping && p.size == 0) {
      // Size 0 is only good for opening an existing mapping.
      CreateParams open = p;
      open.create = false;
      bool dummy;
      o = OpenNamed(n, open, &dummy);
      if (!o) {
        SetLastError(LastError() == err::kFileNotFound ? err::kInvalidParameter : LastError());
        return {};
      }
      created = false;
    } else {
      o = OpenNamed(n, p, &created);
    }
  }
  if (!o) {
    if (counted && LastError() == err::kFileNotFound) t_lastMiss.Keep(name, session, before);
    return {};
  }
  KHandle h = RegisterKObject(o, access);
  if (!h) return {};
  SetLastError(p.create && !created ? err::kAlreadyExists : err::kSuccess);
  return h;
}

}  // namespace kobj_detail

using namespace kobj_detail;

namespace {

bool WithObject(KHandle h, Kind kind, HandleRef* ref, SharedObject** o) {
  if (!LookupHandle(h, ref)) return false;
  *o = AsShared(ref->obj.get());
  if (!*o || (*o)->kind != kind) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  return true;
}

}  // namespace

// ---- mutexes ----

KHandle CreateMutexObject(std::u16string_view name, bool take_ownership) {
  CreateParams p{Kind::kMutex, true};
  p.take_ownership = take_ownership;
  return CreateOrOpen(name, p, kMutexAllAccess);
}
KHandle CreateMutexObject(std::string_view utf8_name, bool take_ownership) {
  return CreateMutexObject(std::u16string_view(Utf8To16(utf8_name)), take_ownership);
}

KHandle OpenMutexObject(std::u16string_view name, uint32_t access) {
  if (name.empty()) {
    SetLastError(err::kInvalidParameter);
    return {};
  }
  return CreateOrOpen(name, CreateParams{Kind::kMutex, false}, access);
}
KHandle OpenMutexObject(std::string_view utf8_name, uint32_t access) {
  return OpenMutexObject(std::u16string_view(Utf8To16(utf8_name)), access);
}

bool ReleaseMutexObject(KHandle mutex) {
  HandleRef ref;
  SharedObject* o;
  if (!WithObject(mutex, Kind::kMutex, &ref, &o)) return false;
  int rc = pthread_mutex_unlock(&o->rec->mutex);
  if (rc != 0) {
    SetLastError(err::kNotOwner);
    return false;
  }
  NotifyChange(o->rec);
  ReleaseUnownedKept();
  return true;
}

// ---- events ----

KHandle CreateEventObject(std::u16string_view name, EventReset reset, bool signalled) {
  CreateParams p{Kind::kEvent, true};
  p.manual_reset = reset == EventReset::kManual;
  p.signalled = signalled;
  return CreateOrOpen(name, p, kEventAllAccess);
}
KHandle CreateEventObject(std::string_view utf8_name, EventReset reset, bool signalled) {
  return CreateEventObject(std::u16string_view(Utf8To16(utf8_name)), reset, signalled);
}

KHandle OpenEventObject(std::u16string_view name, uint32_t access) {
  if (name.empty()) {
    SetLastError(err::kInvalidParameter);
    return {};
  }
  return CreateOrOpen(name, CreateParams{Kind::kEvent, false}, access);
}
KHandle OpenEventObject(std::string_view utf8_name, uint32_t access) {
  return OpenEventObject(std::u16string_view(Utf8To16(utf8_name)), access);
}

bool SetEventObject(KHandle event) {
  HandleRef ref;
  SharedObject* o;
  if (!WithObject(event, Kind::kEvent, &ref, &o)) return false;
  if (!(ref.access & kEventModifyState)) {
    SetLastError(err::kAccessDenied);
    return false;
  }
  o->rec->sets.fetch_add(1, std::memory_order_seq_cst);
  o->rec->signalled.store(1, std::memory_order_seq_cst);
  NotifyChange(o->rec);
  return true;
}

bool ResetEventObject(KHandle event) {
  HandleRef ref;
  SharedObject* o;
  if (!WithObject(event, Kind::kEvent, &ref, &o)) return false;
  if (!(ref.access & kEventModifyState)) {
    SetLastError(err::kAccessDenied);
    return false;
  }
  o->rec->signalled.store(0, std::memory_order_seq_cst);
  return true;
}

}  // namespace plat

namespace plat::kobj_testing {

uint32_t WaitersOf(KHandle h) {
  auto obj = std::dynamic_pointer_cast<kobj_detail::SharedObject>(KObjectOf(h));
  if (!obj || !obj->rec) return 0;
  return obj->rec->waiters.load(std::memory_order_seq_cst);
}

}  // namespace plat::kobj_testing
