// Sync roots, placeholders and their states. Hydration and the provider's
// connection are in cloudfiles_fetch.cpp, the store in cloudfiles_store.cpp.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "change_count.h"
#include "cloudfiles_internal.h"
#include "file_internal.h"
#include "path_internal.h"
#include "seams.h"
#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/path.h"
#include "plat/shellprops.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace plat::cf {

using namespace cfdetail;
namespace fd = filedetail;

namespace {

constexpr uint32_t kLayerAttrs = fattr::kOffline | fattr::kPinned | fattr::kUnpinned;

HResult HrFromErrno(int e) { return HResultFromError(ErrorFromErrno(e)); }

std::string HashName(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace
}  // namespace plat::cf
namespace plat::cfdetail {
fs::path CanonicalHost(std::u16string_view path, HResult* hr) {
  fs::path host;
  if (!ToHostPath(path, host)) {
    *hr = HResultFromError(LastError() ? LastError() : err::kPathNotFound);
    return {};
  }
  std::error_code ec;
  fs::path c = fs::weakly_canonical(host, ec);
  if (ec) c = host;
  std::string s = c.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  *hr = kOk;
  return fs::path(s);
}
}  // namespace plat::cfdetail
namespace plat::cf {
namespace {

std::u16string TrimSeparators(std::u16string_view p) {
  std::u16string s(p);
  while (s.size() > 3 && (s.back() == u'\\' || s.back() == u'/')) s.pop_back();
  return s;
}

// The pin an item resolves to: INHERIT takes its folder's.
uint32_t ResolvedPin(Store& store, const std::string& rel, uint32_t pin) {
  std::string r = rel;
  while (pin == pin::kInherit) {
    if (r.empty()) return pin::kUnspecified;
    size_t slash = r.rfind('/');
    r = slash == std::string::npos ? std::string() : r.substr(0, slash);
    pin = store.PinOfRel(r).value_or(pin::kUnspecified);
  }
  return pin;
}

uint32_t PinAttributes(uint32_t resolved) {
  return resolved == pin::kPinned ? fattr::kPinned : resolved == pin::kUnpinned ? fattr::kUnpinned : 0;
}

// The stored record of a file, with the attributes it reports today when
// none were stored.
fd::StoredAttrib StoredOf(int fdesc) {
  fd::StoredAttrib a = fd::ReadStoredFd(fdesc);
  if (!a.has_attrs) {
    struct stat st;
    if (::fstat(fdesc, &st) == 0) a.attrs = fd::ReportedAttributes(st, a) & ~(fattr::kDirectory | fattr::kNormal);
    a.has_attrs = true;
  }
  return a;
}

// Writes the record of the file open as `fdesc`, then gives it the permission
// bits `mode` (-1: kept), through the file layer's write, which gives an
// owner's file without the owner's write bit (read-only, or a read-only
// placeholder whose data is missing) that bit for the moment of the write.
// `old`: the record as the caller has just read it (else it is read here).
bool WriteRecordFd(int fdesc, const fd::StoredAttrib& a, int mode = -1, const fd::StoredAttrib* old = nullptr) {
  if (mode < 0) return fd::WriteStoredKeepingMode(fdesc, a, old ? *old : fd::ReadStoredFd(fdesc));
  struct stat st;
  if (::fstat(fdesc, &st) != 0) return false;
  const fd::StoredAttrib was = old ? *old : fd::ReadStoredFd(fdesc);
  return fd::WriteStoredWithMode(fs::path(), fdesc, st, a, was, static_cast<mode_t>(mode));
}

}  // namespace
// Rewrites the layer's attribute bits of a file, others kept.
void WriteLayerAttributesOf(int fdesc, uint32_t layer_bits) {
  RecordTurn turn(RecordTurn::kChange);
  fd::StoredAttrib a = StoredOf(fdesc);
  uint32_t next = (a.attrs & ~kLayerAttrs) | layer_bits;
  if (next == a.attrs) return;
  a.attrs = next;
  WriteRecordFd(fdesc, a);
}

uint32_t LayerBitsOf(int fdesc) {
  fd::StoredAttrib a = fd::ReadStoredFd(fdesc);
  return a.has_attrs ? a.attrs & kLayerAttrs : 0;
}
namespace {

bool ValidIdentity(const void* identity, uint32_t len) { return len <= kMaxIdentityLength && (identity || !len); }

// The item behind an open handle, which must be a placeholder (or the root
// folder, which always counts as one).
HResult PlaceholderOf(const File& f, Item* item) {
  if (!f.valid()) return kHrInvalidArg;
  if (!Lookup(f.fd(), f.host_path(), item)) return kHrNotACloudFile;
  if (!item->rec) return kHrNotACloudFile;
  return kOk;
}

void SetTimesFd(int fdesc, FileTime atime, FileTime mtime) {
  struct timespec ts[2];
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_nsec = UTIME_OMIT;
  int64_t s, ns;
  if (atime) {
    UnixFromFileTime(atime, &s, &ns);
    ts[0] = {static_cast<time_t>(s), static_cast<long>(ns)};
  }
  if (mtime) {
    UnixFromFileTime(mtime, &s, &ns);
    ts[1] = {static_cast<time_t>(s), static_cast<long>(ns)};
  }
  if (atime || mtime) ::futimens(fdesc, ts);
}

void SetCreationFd(int fdesc, FileTime creation) {
  RecordTurn turn(RecordTurn::kChange);
  fd::StoredAttrib a = StoredOf(fdesc);
  a.has_creation = true;
  a.creation = creation;
  WriteRecordFd(fdesc, a);
}

// Takes the store's record of the file as it stands now (size, last write).
void Rebase(int fdesc, ItemRecord* rec) {
  struct stat st;
  if (::fstat(fdesc, &st) != 0) return;
  rec->size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  rec->mtime_ns = MtimeNs(st);
  rec->file_id = static_cast<int64_t>(st.st_ino);
  rec->born = BornNs(fdesc, fs::path());
}

}  // namespace
}  // namespace plat::cf

namespace plat::cfdetail {

namespace {
struct RecordTurns {
  std::mutex mu;
  std::condition_variable cv;
  int pin_writes = 0, changes = 0, changes_waiting = 0;
};
RecordTurns& Turns() {
  static RecordTurns* t = new RecordTurns();
  return *t;
}
// The turns this thread is in (a thread in one takes none again).
thread_local int t_turns = 0;
}  // namespace

RecordTurn::RecordTurn(Kind kind) : kind_(kind) {
  if (t_turns++ > 0) return;
  RecordTurns& t = Turns();
  std::unique_lock<std::mutex> lock(t.mu);
  if (kind_ == kPinWrite) {
    t.cv.wait(lock, [&] { return t.changes == 0 && t.changes_waiting == 0; });
    ++t.pin_writes;
  } else {
    ++t.changes_waiting;
    t.cv.wait(lock, [&] { return t.pin_writes == 0; });
    --t.changes_waiting;
    ++t.changes;
  }
  taken_ = true;
}

RecordTurn::~RecordTurn() {
  --t_turns;
  if (!taken_) return;
  RecordTurns& t = Turns();
  std::lock_guard<std::mutex> lock(t.mu);
  if (--(kind_ == kPinWrite ? t.pin_writes : t.changes) == 0) t.cv.notify_all();
}

void RefreshPresence(int fdesc) {
  struct stat st;
  if (::fstat(fdesc, &st) != 0 || !S_ISREG(st.st_mode)) return;
  RecordTurn turn(RecordTurn::kChange);
  bool missing = !Holes(fdesc, 0, static_cast<uint64_t>(st.st_size)).empty();
  SetReadable(fdesc, !missing);
  // OFFLINE follows; the other attributes stay.
  fd::StoredAttrib a = cf::StoredOf(fdesc);
  uint32_t next = missing ? a.attrs | fattr::kOffline : a.attrs & ~fattr::kOffline;
  if (next == a.attrs) return;
  a.attrs = next;
  cf::WriteRecordFd(fdesc, a);
}

int EmptyFileData(int fdesc) {
  struct stat st;
  if (::fstat(fdesc, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  int e = 0;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // To the end of its last block, so that the block is freed, not zeroed.
  const uint64_t end = (size + cf::kTransferAlignment - 1) / cf::kTransferAlignment * cf::kTransferAlignment;
  if (end > 0 && ::fallocate(fdesc, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(end)) != 0)
    e = errno;
  const struct timespec ts[2] = {st.st_atim, st.st_mtim};
  ::futimens(fdesc, ts);
  RefreshPresence(fdesc);
  return e;
}
}  // namespace plat::cfdetail

namespace plat::cf {
namespace {
HResult DehydrateItem(Item& item, int fdesc, int64_t offset, int64_t length);
HResult DehydrateInTurn(Item& item, int fdesc, int64_t offset, int64_t length, bool notify);

}  // namespace

// ---- Sync roots ---------------------------------------------------------------

HResult RegisterSyncRoot(std::u16string_view path, const SyncRegistration& reg, const SyncPolicies& policies,
                         uint32_t flags) {
  if (path.empty()) return kHrInvalidArg;
  if (!ValidIdentity(reg.sync_root_identity, reg.sync_root_identity_length) ||
      !ValidIdentity(reg.file_identity, reg.file_identity_length))
    return kHrInvalidArg;
  HResult hr;
  fs::path host = CanonicalHost(path, &hr);
  if (Failed(hr)) return hr;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return HrFromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return HResultFromError(err::kDirectory);
  auto existing = RootAt(host);
  if (existing && !(flags & kRegisterFlagUpdate)) return kHrFileExists;
  if (!existing && RootOf(host)) return kHrInvalidArg;  // inside another root
  std::string name = HashName(host.native());
  fs::path base = MachineRoot() / "cloudfiles";
  std::error_code ec;
  fs::create_directories(base / "stores", ec);
  fs::create_directories(base / "roots", ec);
  auto store = existing ? existing->store : Store::Open(base / "stores" / (name + ".db"), true);
  if (!store) return HResultFromError(err::kCantWrite);
  RootRecord r;
  r.win_path = TrimSeparators(path);
  r.host_path = host.native();
  if (reg.provider_name) r.provider_name = reg.provider_name;
  if (reg.provider_version) r.provider_version = reg.provider_version;
  r.provider_id.assign(reinterpret_cast<const char*>(reg.provider_id), 16);
  if (reg.sync_root_identity_length)
    r.identity.assign(static_cast<const char*>(reg.sync_root_identity), reg.sync_root_identity_length);
  r.policies = policies;
  r.file_id = static_cast<int64_t>(st.st_ino);
  if (!store->WriteRoot(r)) return HResultFromError(err::kCantWrite);
  if (!store->FindRel("")) {
    ItemRecord root_item;
    root_item.is_dir = true;
    root_item.in_sync = true;
    root_item.file_id = r.file_id;
    store->Put(root_item);
  }
  if (existing) {
    existing->record = r;
    return kOk;
  }
  // The marker last: other processes see the root once its store is whole.
  fs::path tmp = base / "roots" / ("." + name + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << host.native();
    if (!out) return HResultFromError(err::kCantWrite);
  }
  if (::rename(tmp.c_str(), (base / "roots" / name).c_str()) != 0) return HrFromErrno(errno);
  changecount::Note(changecount::kSyncRoots);
  return kOk;
}

HResult UnregisterSyncRoot(std::u16string_view path) {
  HResult hr;
  fs::path host = CanonicalHost(path, &hr);
  if (Failed(hr)) return hr;
  auto root = RootAt(host);
  if (!root) return kHrNotACloudFile;
  DisconnectRootConnections(host);
  std::string name = root->marker.filename().string();
  ::unlink(root->marker.c_str());
  changecount::Note(changecount::kSyncRoots);
  fs::path db = MachineRoot() / "cloudfiles" / "stores" / (name + ".db");
  root->store.reset();
  ForgetRoots();
  std::error_code ec;
  for (const char* sfx : {"", "-wal", "-shm"}) fs::remove(db.string() + sfx, ec);
  if (!root->landing.empty()) fs::remove_all(root->landing, ec);
  return kOk;
}

HResult GetSyncRootInfoByPath(std::u16string_view path, uint32_t info_class, void* buffer, uint32_t length,
                              uint32_t* returned) {
  if (returned) *returned = 0;
  if (info_class != kSyncRootInfoStandard || !buffer) return kHrInvalidArg;
  HResult hr;
  fs::path host = CanonicalHost(path, &hr);
  if (Failed(hr)) return hr;
  auto root = RootOf(host);
  if (!root) return kHrNotACloudFile;
  RootRecord rec;
  if (!root->store->ReadRoot(&rec)) return kHrNotACloudFile;
  if (length < kSyncRootStandardInfoHead) return HResultFromError(err::kInsufficientBuffer);
  auto* info = static_cast<SyncRootStandardInfo*>(buffer);
  std::memset(buffer, 0, kSyncRootStandardInfoHead);
  info->sync_root_file_id = rec.file_id;
  info->policies = rec.policies;
  info->provider_status = IsRootConnected(root->host) ? 1 : 0;
  size_t n = std::min<size_t>(rec.provider_name.size(), 255);
  std::memcpy(info->provider_name, rec.provider_name.data(), n * sizeof(char16_t));
  std::memcpy(info->provider_id, rec.provider_id.data(), std::min<size_t>(16, rec.provider_id.size()));
  info->sync_root_identity_length = static_cast<uint32_t>(rec.identity.size());
  if (length < kSyncRootStandardInfoHead + rec.identity.size()) {
    if (returned) *returned = kSyncRootStandardInfoHead;
    return kHrMoreData;
  }
  std::memcpy(static_cast<uint8_t*>(buffer) + kSyncRootStandardInfoHead, rec.identity.data(), rec.identity.size());
  if (returned) *returned = kSyncRootStandardInfoHead + static_cast<uint32_t>(rec.identity.size());
  return kOk;
}

// ---- Placeholders -------------------------------------------------------------

namespace {

std::u16string Folded(std::u16string s) {
  ToLowerInPlace(s);
  return s;
}

// The steps of a create or of an update that drops a file's data, for a
// test that ends the process between them.
void Step(const char* name) {
  CreateStepHook& h = TheCreateStepHook();
  if (!h.set.load(std::memory_order_acquire)) return;
  std::function<void(const char*)> fn;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    fn = h.fn;
  }
  if (fn) fn(name);
}

// A file of a batch made whole without a name: its size, attributes, times
// and the record it is to be found by are in place before it gets its name.
struct Unnamed {
  uint32_t index = 0;
  int fd = -1;
  std::string rel;  // the name it gets
  std::string name;  // as on disk, for the folder's names
  std::u16string folded;  // held for it: a later entry of the batch may not take it
  int64_t file_id = 0, born = 0;
};

// A batch's files are made unnamed this many at a time (each holds a
// descriptor until it is named).
constexpr size_t kUnnamedAtOnce = 64;

// Makes one entry. A file is made without a name where the file system
// allows it (`*unnamed` gets it, its record put in the batch's transaction);
// it gets its name once the record is committed, so a kill at any point
// leaves either nothing under the name or the whole placeholder with its
// record. A folder (and a file where no file can be made without a name)
// is made under its name at once; `unnamed->fd` stays -1. `held` are the
// names (folded) of the batch's files still without theirs.
HResult CreateOne(const Root& root, const fs::path& base_host, const std::string& base_rel, FolderNames& taken,
                  const std::set<std::u16string>& held, PlaceholderCreateInfo& e, Unnamed* unnamed) {
  if (!e.relative_file_name) return kHrInvalidArg;
  std::u16string name(e.relative_file_name);
  if (name.empty() || name == u"." || name == u"..") return kHrInvalidName;
  for (char16_t c : name)
    if (c < 0x20 || std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos) return kHrInvalidName;
  if (!IsValidNameComponent(name)) return HResultFromError(LastError() ? LastError() : err::kInvalidName);
  if (!ValidIdentity(e.file_identity, e.file_identity_length)) return kHrInvalidArg;
  bool is_dir = (e.fs_metadata.basic_info.file_attributes & fattr::kDirectory) != 0;
  if (!is_dir && e.fs_metadata.file_size < 0) return kHrInvalidArg;
  // An existing name in any letter case.
  std::u16string folded = Folded(name);
  if (taken.Taken(folded) || held.count(folded)) return kHrFileExists;
  std::string n8 = Utf16To8(name);
  fs::path host = base_host / n8;
  const std::string rel = RelOf(root, host);
  int fdesc = -1;
  bool named = true;
  std::optional<FolderEntryChange> made;
  if (is_dir) {
    int dir = BackingOf(root);
    if (dir < 0) return HrFromErrno(errno);
    made.emplace(host.native());
    if (::mkdirat(dir, rel.c_str(), 0777) != 0) return errno == EEXIST ? kHrFileExists : HrFromErrno(errno);
    made->Added();
    fdesc = OpenInRoot(root, rel, O_RDONLY | O_DIRECTORY);
  } else {
    fdesc = OpenInRoot(root, base_rel, O_RDWR | O_TMPFILE, 0666);
    named = fdesc < 0;
    if (named && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return HrFromErrno(errno);
    if (named) {
      // A file system without unnamed files: under its name at once.
      made.emplace(host.native());
      fdesc = OpenInRoot(root, rel, O_RDWR | O_CREAT | O_EXCL, 0666);
      if (fdesc < 0) return errno == EEXIST ? kHrFileExists : HrFromErrno(errno);
      made->Added();
    }
    Step("made");
    if (e.fs_metadata.file_size > 0 && ::ftruncate(fdesc, e.fs_metadata.file_size) != 0) {
      int er = errno;
      ::close(fdesc);
      if (named) {
        FolderEntryChange gone(host.native());
        if (::unlinkat(BackingOf(root), rel.c_str(), 0) == 0) gone.Removed();
      }
      return HrFromErrno(er);
    }
    Step("sized");
  }
  if (fdesc < 0) return HrFromErrno(errno);
  ItemRecord rec;
  rec.rel = rel;
  rec.is_dir = is_dir;
  if (e.file_identity_length) rec.identity.assign(static_cast<const char*>(e.file_identity), e.file_identity_length);
  rec.pin = pin::kInherit;
  rec.in_sync = (e.flags & kCreateFlagMarkInSync) != 0;
  rec.no_population = (e.flags & kCreateFlagDisableOnDemandPopulation) != 0;
  uint32_t attrs = e.fs_metadata.basic_info.file_attributes & ~(fattr::kDirectory | fattr::kNormal | kLayerAttrs);
  if (!is_dir) attrs |= fattr::kArchive;
  uint32_t resolved = ResolvedPin(*root.store, rec.rel, rec.pin);
  attrs |= PinAttributes(resolved);
  if (!is_dir && e.fs_metadata.file_size > 0) attrs |= fattr::kOffline;
  fd::StoredAttrib a;
  a.has_attrs = true;
  a.attrs = attrs;
  if (e.fs_metadata.basic_info.creation_time) {
    a.has_creation = true;
    a.creation = e.fs_metadata.basic_info.creation_time;
  }
  WriteRecordFd(fdesc, a, (attrs & fattr::kReadOnly) ? 0444 : -1);
  if (!is_dir && e.fs_metadata.file_size > 0) SetReadable(fdesc, false);
  Step("attributes");
  SetTimesFd(fdesc, e.fs_metadata.basic_info.last_access_time, e.fs_metadata.basic_info.last_write_time);
  Step("times");
  Rebase(fdesc, &rec);
  if (!root.store->Put(rec)) {
    ::close(fdesc);  // an unnamed file goes with its descriptor
    return HResultFromError(err::kCantWrite);
  }
  Step("recorded");
  if (!named) {
    unnamed->fd = fdesc;
    unnamed->rel = rel;
    unnamed->name = std::move(n8);
    unnamed->folded = std::move(folded);
    unnamed->file_id = rec.file_id;
    unnamed->born = rec.born;
    return kOk;
  }
  ::close(fdesc);
  taken.Made(n8);
  e.create_usn = 0;
  return kOk;
}

// Gives an unnamed file of the batch its name; false with errno when the
// name is taken (EEXIST) or the link fails. Its descriptor is closed either
// way: a file left without a name goes with it.
bool NameUnnamed(const Root& root, const fs::path& base_host, Unnamed& u) {
  const std::string self = "/proc/self/fd/" + std::to_string(u.fd);
  FolderEntryChange made((base_host / u.name).native());
  const bool linked = ::linkat(AT_FDCWD, self.c_str(), BackingOf(root), u.rel.c_str(), AT_SYMLINK_FOLLOW) == 0;
  const int er = errno;
  if (linked) made.Added();
  ::close(u.fd);
  u.fd = -1;
  errno = er;
  return linked;
}

}  // namespace

HResult CreatePlaceholders(std::u16string_view base, PlaceholderCreateInfo* entries, uint32_t count, uint32_t flags,
                           uint32_t* processed) {
  (void)flags;
  if (processed) *processed = 0;
  if (!entries && count) return kHrInvalidArg;
  auto fail_all = [&](HResult hr) {
    for (uint32_t i = 0; i < count; ++i) entries[i].result = hr;
    return hr;
  };
  HResult hr;
  fs::path base_host = CanonicalHost(base, &hr);
  if (Failed(hr)) return fail_all(hr);
  auto root = RootOf(base_host);
  if (!root) return fail_all(kHrNotACloudFile);
  struct stat st;
  const std::string base_rel = RelOf(*root, base_host);
  if (StatInRoot(*root, base_rel, &st) != 0) return fail_all(HrFromErrno(errno));
  if (!S_ISDIR(st.st_mode)) return fail_all(HResultFromError(err::kDirectory));
  Store& store = *root->store;
  std::lock_guard<std::recursive_mutex> lock(store.mutex());
  FolderNames taken(*root, base_rel);
  std::vector<Unnamed> waiting;
  std::vector<Unnamed> refused;
  std::set<std::u16string> held;
  for (uint32_t i = 0; i < count;) {
    // The records of a part of the batch are committed before any of its
    // files gets its name.
    bool tx = store.Begin();
    const uint32_t first_of_part = i;
    waiting.clear();
    held.clear();
    for (; i < count && waiting.size() < kUnnamedAtOnce; ++i) {
      Unnamed u;
      entries[i].result = CreateOne(*root, base_host, base_rel, taken, held, entries[i], &u);
      if (u.fd >= 0) {
        u.index = i;
        held.insert(u.folded);
        waiting.push_back(std::move(u));
      }
    }
    if (tx && !store.Commit()) {
      store.Rollback();
      // Nothing of the part is recorded: its files go unnamed, and a
      // folder made meanwhile stays a plain folder.
      for (auto& u : waiting) ::close(u.fd);
      waiting.clear();
      for (uint32_t k = first_of_part; k < i; ++k)
        if (!Failed(entries[k].result)) entries[k].result = HResultFromError(err::kCantWrite);
      continue;
    }
    Step("committed");
    refused.clear();
    for (auto& u : waiting) {
      const std::string name = u.name;
      if (NameUnnamed(*root, base_host, u)) {
        taken.Made(name);
        entries[u.index].create_usn = 0;
      } else {
        entries[u.index].result = errno == EEXIST ? kHrFileExists : HrFromErrno(errno);
        refused.push_back(u);
      }
      Step("named");
    }
    if (!refused.empty()) {
      // Made meanwhile by another program: the record of the file that got
      // no name goes.
      bool rtx = store.Begin();
      for (auto& u : refused)
        if (auto r = store.FindRel(u.rel); r && r->file_id == u.file_id && r->born == u.born) store.Remove(u.rel);
      if (rtx) store.Commit();
    }
  }
  HResult first = kOk;
  for (uint32_t i = 0; i < count; ++i) {
    if (Failed(entries[i].result)) {
      if (!Failed(first)) first = entries[i].result;
    } else if (processed) {
      ++*processed;
    }
  }
  return first;
}

HResult OpenFileWithOplock(std::u16string_view path, uint32_t flags, File* out) {
  if (!out) return kHrInvalidArg;
  uint32_t access = (flags & kOpenFileFlagWriteAccess) ? 0u : 0u;  // never data access: no hydration
  *out = File::Open(path, access, fshare::kAll, fdisp::kOpenExisting, fflag::kBackupSemantics);
  if (!out->valid()) return HResultFromError(LastError());
  return kOk;
}

HResult ConvertToPlaceholder(const File& f, const void* identity, uint32_t identity_length, uint32_t flags,
                             int64_t* usn) {
  if (usn) *usn = 0;
  if (!f.valid()) return kHrInvalidArg;
  if (!ValidIdentity(identity, identity_length)) return kHrInvalidArg;
  Item item;
  if (!Lookup(f.fd(), f.host_path(), &item)) return kHrNotACloudFile;
  ItemRecord rec = item.rec ? *item.rec : ItemRecord();
  bool fresh = !item.rec;
  rec.rel = item.rel;
  rec.is_dir = S_ISDIR(item.st.st_mode);
  rec.identity.assign(static_cast<const char*>(identity ? identity : ""), identity_length);
  if (fresh) rec.pin = item.rel.empty() ? pin::kUnspecified : pin::kInherit;
  if (flags & kConvertFlagMarkInSync) {
    rec.in_sync = true;
    rec.written = false;
  } else if (fresh) {
    rec.written = true;  // its data is the program's that wrote it, not the provider's
  }
  Rebase(f.fd(), &rec);
  if (!item.store()->Put(rec)) return HResultFromError(err::kCantWrite);
  if (fresh) WriteLayerAttributesOf(f.fd(), PinAttributes(ResolvedPin(*item.store(), rec.rel, rec.pin)));
  if ((flags & kConvertFlagDehydrate) && !rec.is_dir) {
    item.rec = rec;
    return DehydrateItem(item, f.fd(), 0, -1);
  }
  return kOk;
}

namespace {
// Whether the update's metadata gives the file another size: a new size
// cuts or pads the data on disk. `sizeGiven`: the metadata's size is the
// file's even when it is 0 (a restart's metadata is whole; without the
// pass-through flag an update takes 0 for a size not given).
bool CutsData(const Item& item, const FsMetadata* md, uint32_t flags, bool sizeGiven) {
  const bool all = (flags & update_flag::kPassthroughFsMetadata) != 0;
  return md && !S_ISDIR(item.st.st_mode) && (all || sizeGiven || md->file_size) && md->file_size >= 0 &&
         md->file_size != item.st.st_size;
}

// The last-write time (ns) the update's metadata gives the file, its own
// when it gives none.
int64_t NewMtimeNs(const Item& item, const FsMetadata* md, uint32_t flags) {
  const bool all = (flags & update_flag::kPassthroughFsMetadata) != 0;
  if (!md || !(all || md->basic_info.last_write_time)) return MtimeNs(item.st);
  int64_t sec = 0, nsec = 0;
  UnixFromFileTime(md->basic_info.last_write_time, &sec, &nsec);
  return sec * 1000000000 + nsec;
}

// Another version (its size or its time): what open fetches bring is the
// old one's.
bool OtherVersion(const Item& item, const FsMetadata* md, uint32_t flags, bool sizeGiven) {
  if (CutsData(item, md, flags, sizeGiven)) return true;
  if (!md || S_ISDIR(item.st.st_mode) || md->basic_info.last_write_time == 0) return false;
  return NewMtimeNs(item, md, flags) != MtimeNs(item.st);
}

// The metadata, identity and in-sync mark of an update, on the item's file
// and its stored record (item.rec follows). `sizeGiven` as for CutsData.
// `emptiesFirst` (an update that drops the file's data, in the caller's
// dehydration turn): the data goes before any metadata changes, and the
// update is noted on disk until its record is stored (UpdateNote), so that
// a process ended anywhere in it leaves the old version or the new one's
// placeholder without data, never the old bytes under the new version.
HResult ApplyUpdate(Item& item, int fdesc, const FsMetadata* md, const void* identity, uint32_t identity_length,
                    uint32_t flags, bool sizeGiven = false, bool emptiesFirst = false) {
  ItemRecord rec = *item.rec;
  bool is_dir = S_ISDIR(item.st.st_mode);
  // The layer's write lasts until the record is stored: a watch that waits
  // for it to end then finds the record of what the write did.
  std::optional<LayerWrite> w;
  std::optional<UpdateNote> note;
  const bool all = (flags & update_flag::kPassthroughFsMetadata) != 0;
  // A new size cuts or pads the data on disk, and a restart (`sizeGiven`)
  // or a dehydrating update drops it: never data another program wrote
  // since the file was last in sync. Refused before the layer's write
  // begins, so that the watch still tells that program's write.
  const bool cuts = CutsData(item, md, flags, sizeGiven);
  const bool drops = !is_dir && (cuts || sizeGiven || (flags & update_flag::kDehydrate));
  const bool empties = emptiesFirst && !is_dir;
  if (drops && !rec.in_sync && rec.written) return kHrNotInSync;
  // The file as the layer's last step left it (its size and last-write
  // time). Another program may write to it at any moment of the update (a
  // save in place lands between two of its steps): each step that would
  // cut, drop or re-time the file looks first, and a file no longer as the
  // layer left it keeps that program's write. The update then stops there,
  // the file is booked as written (nothing drops its data later) and the
  // watch tells the write.
  struct stat last {};
  bool tracked = false;
  const auto foreign = [&]() -> HResult {
    w->FoundForeignWrite();
    ItemRecord written = *item.rec;
    written.in_sync = false;
    written.written = true;
    item.store()->Put(written);
    item.rec = written;
    RefreshPresence(fdesc);
    TellBackend(item.st.st_dev, item.st.st_ino, file_change::kData | file_change::kMetadata);
    return kHrNotInSync;
  };
  // Whether the file is still as the layer left it; an emptied one holds
  // no data either.
  const auto still = [&] {
    return !tracked || (StillHas(fdesc, last.st_size, MtimeNs(last)) &&
                        (!empties || OnDiskBytes(fdesc, static_cast<uint64_t>(last.st_size)) == 0));
  };
  if (md || empties) {
    w.emplace(item.st.st_dev, item.st.st_ino, fdesc);
    tracked = !is_dir && ::fstat(fdesc, &last) == 0;
    // Looked at again once the layer's other writes to the file are over: a
    // file in sync that no longer holds its record's size and time is being
    // written by another program (a save under way, or one that came after
    // the look above): the save stays, and the end of this write notes
    // nothing of it.
    if (drops && rec.in_sync && tracked && (last.st_size != rec.size || MtimeNs(last) != rec.mtime_ns)) {
      w->FoundForeignWrite();
      return kHrNotInSync;
    }
  }
  if (empties) {
    note.emplace(*item.root, item.rel, fdesc, cuts ? md->file_size : static_cast<int64_t>(item.st.st_size),
                 NewMtimeNs(item, md, flags));
    Step("update noted");
    // The note took a while (a file written): the data goes only as it was.
    if (tracked && !StillHas(fdesc, last.st_size, MtimeNs(last))) return foreign();
    int wfd = ReopenWritable(fdesc);
    const int e = wfd < 0 ? errno : EmptyFileData(wfd);
    if (wfd >= 0) ::close(wfd);
    if (e != 0) return HrFromErrno(e);
    Step("update emptied");
  }
  if (md) {
    const BasicInfo& b = md->basic_info;
    // A transfer under way ends first (the write lock is ours).
    if (OtherVersion(item, md, flags, sizeGiven)) RestartFetchesOf(item.st.st_dev, item.st.st_ino);
    if (all || b.file_attributes) {
      RecordTurn turn(RecordTurn::kChange);
      fd::StoredAttrib a = fd::ReadStoredFd(fdesc);
      uint32_t layer = a.has_attrs ? a.attrs & kLayerAttrs : 0;
      a.has_attrs = true;
      a.attrs = (b.file_attributes & ~(fattr::kDirectory | fattr::kNormal | kLayerAttrs)) | layer;
      int mode = -1;
      if (!is_dir) {
        mode_t m = item.st.st_mode & 07777;
        mode = (a.attrs & fattr::kReadOnly) ? (m & ~0222) : (m | 0200);
      }
      WriteRecordFd(fdesc, a, mode);
      Step("update attributes");
    }
    if (all || b.creation_time) SetCreationFd(fdesc, b.creation_time);
    if (cuts) {
      if (!still()) return foreign();
      int wfd = ReopenWritable(fdesc);
      if (wfd < 0 || ::ftruncate(wfd, md->file_size) != 0) {
        HResult e = HrFromErrno(errno);
        if (wfd >= 0) ::close(wfd);
        return e;
      }
      ::close(wfd);
      if (tracked && (::fstat(fdesc, &last) != 0 || last.st_size != md->file_size)) return foreign();
      Step("update sized");
    }
    if (!still()) return foreign();
    const off_t sized = last.st_size;
    if (all) {
      // Zero times are applied too: the file then reads 1601-01-01.
      struct timespec ts[2];
      int64_t s, ns;
      UnixFromFileTime(b.last_access_time, &s, &ns);
      ts[0] = {static_cast<time_t>(s), static_cast<long>(ns)};
      UnixFromFileTime(b.last_write_time, &s, &ns);
      ts[1] = {static_cast<time_t>(s), static_cast<long>(ns)};
      ::futimens(fdesc, ts);
    } else {
      SetTimesFd(fdesc, b.last_access_time, b.last_write_time);
    }
    if (tracked && (::fstat(fdesc, &last) != 0 || last.st_size != sized)) return foreign();
    Step("update timed");
    if (!is_dir) RefreshPresence(fdesc);
    if (!still()) return foreign();
    Rebase(fdesc, &rec);
    // The record holds only what the layer left: a write that came since the
    // look above is that program's.
    if (tracked && (rec.size != last.st_size || rec.mtime_ns != MtimeNs(last))) return foreign();
  }
  if (identity) rec.identity.assign(static_cast<const char*>(identity), identity_length);
  if (flags & update_flag::kMarkInSync) {
    rec.in_sync = true;
    rec.written = false;
    Rebase(fdesc, &rec);
    if (tracked && (rec.size != last.st_size || rec.mtime_ns != MtimeNs(last))) return foreign();
  }
  if (!item.store()->Put(rec)) return HResultFromError(err::kCantWrite);
  if (w && tracked) w->Expect(last.st_size, MtimeNs(last));
  Step("update recorded");
  item.rec = rec;
  note.reset();
  w.reset();
  if (md || identity || (flags & update_flag::kMarkInSync))
    TellBackend(item.st.st_dev, item.st.st_ino, file_change::kMetadata);
  return kOk;
}
}  // namespace

namespace {
// An update that dehydrates the file: whole or not at all. Its dehydration
// is refused before anything changes (the file is to be in sync after the
// update, no reader or writer may be between its look at the data and its
// access, and no program that has it open through the backend may read
// it), and the data goes first, in the same turn (ApplyUpdate).
HResult UpdateAndDehydrate(Item& item, const File& f, const FsMetadata* md, const void* identity,
                           uint32_t identity_length, uint32_t flags) {
  if (!item.rec->in_sync && !(flags & update_flag::kMarkInSync)) return kHrNotInSync;
  // Another version's metadata ends the open fetches of the old one (their
  // readers ask again); the same version's waits for its readers' data.
  DehydrationTurn turn(item.st.st_dev, item.st.st_ino, OtherVersion(item, md, flags, false));
  if (!turn.granted()) return kHrInUse;
  if (OpenWithDataAccess(item.st.st_dev, item.st.st_ino)) return kHrInUse;
  HResult hr = ApplyUpdate(item, f.fd(), md, identity, identity_length, flags, false, true);
  if (Failed(hr)) return hr;
  Item now;
  if (!Lookup(f.fd(), f.host_path(), &now) || !now.rec) return kHrNotACloudFile;
  return DehydrateInTurn(now, f.fd(), 0, -1, true);
}
}  // namespace

HResult UpdatePlaceholder(const File& f, const FsMetadata* md, const void* identity, uint32_t identity_length,
                          const void* dehydrate_ranges, uint32_t range_count, uint32_t flags, int64_t* usn) {
  (void)dehydrate_ranges;
  if (usn) *usn = 0;
  if (range_count) return kHrNotSupported;
  if (!ValidIdentity(identity, identity_length)) return kHrInvalidArg;
  Item item;
  HResult hr = PlaceholderOf(f, &item);
  if (Failed(hr)) return hr;
  if ((flags & update_flag::kDehydrate) && S_ISREG(item.st.st_mode))
    return UpdateAndDehydrate(item, f, md, identity, identity_length, flags);
  return ApplyUpdate(item, f.fd(), md, identity, identity_length, flags);
}

HResult GetPlaceholderInfo(const File& f, uint32_t info_class, void* buffer, uint32_t length, uint32_t* returned) {
  return GetPlaceholderInfoOf(f, info_class, buffer, length, returned, true);
}

HResult GetPlaceholderInfoOf(const File& f, uint32_t info_class, void* buffer, uint32_t length, uint32_t* returned,
                             bool properties) {
  if (returned) *returned = 0;
  if (!buffer || (info_class != kPlaceholderInfoBasic && info_class != kPlaceholderInfoStandard))
    return kHrInvalidArg;
  Item item;
  HResult hr = PlaceholderOf(f, &item);
  if (Failed(hr)) return hr;
  const ItemRecord& rec = *item.rec;
  uint32_t pin_state = ResolvedPin(*item.store(), rec.rel, rec.pin);
  uint32_t in_sync = rec.in_sync ? kInSync : kNotInSync;
  int64_t file_id = static_cast<int64_t>(item.st.st_ino);
  int64_t root_id = item.root->record.file_id;
  uint32_t id_len = static_cast<uint32_t>(rec.identity.size());
  uint32_t head;
  uint8_t* id_at;
  auto* p = static_cast<uint8_t*>(buffer);
  if (info_class == kPlaceholderInfoBasic) {
    head = sizeof(PlaceholderBasicInfo);
    if (length < head) return HResultFromError(err::kInsufficientBuffer);
    auto* b = reinterpret_cast<PlaceholderBasicInfo*>(p);
    std::memset(b, 0, head);
    b->pin_state = pin_state;
    b->in_sync_state = in_sync;
    b->file_id = file_id;
    b->sync_root_file_id = root_id;
    b->file_identity_length = id_len;
    id_at = p + offsetof(PlaceholderBasicInfo, file_identity);
  } else {
    head = sizeof(PlaceholderStandardInfo);
    if (length < head) return HResultFromError(err::kInsufficientBuffer);
    auto* s = reinterpret_cast<PlaceholderStandardInfo*>(p);
    std::memset(s, 0, head);
    int64_t on_disk = S_ISREG(item.st.st_mode)
                          ? static_cast<int64_t>(OnDiskBytes(f.fd(), static_cast<uint64_t>(item.st.st_size)))
                          : 0;
    s->on_disk_data_size = on_disk;
    s->validated_data_size = rec.in_sync ? on_disk : 0;
    // Bytes written since it was last in sync: its data on disk when
    // written to (an item written to empty counts one), else none.
    s->modified_data_size = rec.in_sync || !rec.written ? 0 : std::max<int64_t>(on_disk, 1);
    // The item's custom states are its placeholder properties.
    s->properties_size = properties ? storage::ItemPropertiesSize(f.path()) : 0;
    s->pin_state = pin_state;
    s->in_sync_state = in_sync;
    s->file_id = file_id;
    s->sync_root_file_id = root_id;
    s->file_identity_length = id_len;
    id_at = p + offsetof(PlaceholderStandardInfo, file_identity);
  }
  uint32_t need = static_cast<uint32_t>(id_at - p) + id_len;
  if (length < need) {
    if (returned) *returned = head;
    return kHrMoreData;
  }
  std::memcpy(id_at, rec.identity.data(), id_len);
  if (returned) *returned = std::max(head, need);
  return kOk;
}

bool GetFileAttributeTagInfo(const File& f, AttributeTagInfo* out) {
  if (!out || !f.valid()) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  out->file_attributes = f.Attributes();
  out->reparse_tag = 0;
  Item item;
  if (Lookup(f.fd(), f.host_path(), &item) && item.rec) {
    out->reparse_tag = kReparseTagCloud | (item.rec->in_sync ? 0 : kReparseTagNotInSync);
    if (S_ISREG(item.st.st_mode) && !(item.st.st_mode & S_IRUSR)) out->file_attributes |= fattr::kRecallOnDataAccess;
  }
  return true;
}

uint32_t GetPlaceholderStateFromFileInfo(const void* info, uint32_t info_class) {
  if (!info || info_class != kFileAttributeTagInfoClass) return pstate::kInvalid;
  const auto* t = static_cast<const AttributeTagInfo*>(info);
  if ((t->reparse_tag & ~kReparseTagNotInSync) != kReparseTagCloud) return pstate::kNoStates;
  uint32_t s = pstate::kPlaceholder;
  if (!(t->reparse_tag & kReparseTagNotInSync)) s |= pstate::kInSync;
  if (t->file_attributes & (fattr::kRecallOnDataAccess | fattr::kOffline)) s |= pstate::kPartiallyOnDisk;
  return s;
}

HResult SetInSyncState(const File& f, uint32_t in_sync, uint32_t flags, int64_t* usn) {
  (void)flags;
  if (usn) *usn = 0;
  if (in_sync > kInSync) return kHrInvalidArg;
  Item item;
  HResult hr = PlaceholderOf(f, &item);
  if (Failed(hr)) return hr;
  ItemRecord rec = *item.rec;
  rec.in_sync = in_sync == kInSync;
  if (rec.in_sync) {
    rec.written = false;
    Rebase(f.fd(), &rec);
  }
  // Nothing to write when the record holds all of it already.
  const ItemRecord& stored = *item.rec;
  if (rec.in_sync == stored.in_sync && rec.written == stored.written && rec.size == stored.size &&
      rec.mtime_ns == stored.mtime_ns && rec.file_id == stored.file_id && rec.born == stored.born)
    return kOk;
  return item.store()->Put(rec) ? kOk : HResultFromError(err::kCantWrite);
}

namespace {

// The pin attribute bits of a file whose pin resolves to `resolved`, written
// to its record by its name in the root's backing folder (two calls, no open
// of its own). False, nothing written, when that road does not serve: a
// folder, a file without a record, one this process may not read or write as
// it is, a kernel without the calls.
bool ApplyPinByName(const Root& root, const std::string& rel, bool is_dir, uint32_t resolved) {
  if (is_dir || rel.empty()) return false;
  const int dir = BackingOf(root);
  fd::StoredAttrib a;
  if (dir < 0 || !fd::ReadStoredRecordAt(dir, rel.c_str(), &a)) return false;
  const uint32_t next = (a.attrs & ~(kLayerAttrs & ~fattr::kOffline)) | PinAttributes(resolved);
  return next == a.attrs || fd::WriteStoredAt(dir, rel.c_str(), {true, next, a.has_creation, a.creation});
}

// The same for a normal user's own file without the read or the write bit
// (a placeholder whose data is missing, a read-only one), which the kernel
// lets them read and write only with those bits: the bits lent for the
// moment of the read and the write, under the mode lock (five calls; the
// open road lends them three times over). False, nothing written, when that
// road does not serve.
bool ApplyPinLendingBits(const Root& root, const std::string& rel, bool is_dir, uint32_t resolved) {
  if (is_dir || rel.empty()) return false;
  const uid_t me = ::geteuid();
  const int dir = me == 0 ? -1 : BackingOf(root);
  if (dir < 0) return false;
  std::lock_guard<std::recursive_mutex> lock(fd::ModeMutex());
  struct stat st;
  if (::fstatat(dir, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me)
    return false;
  const mode_t was = st.st_mode & 07777, lent = was | S_IRUSR | S_IWUSR;
  if (lent == was || ::fchmodat(dir, rel.c_str(), lent, 0) != 0) return false;
  fd::StoredAttrib a;
  bool done = fd::ReadStoredRecordAt(dir, rel.c_str(), &a);
  if (done) {
    const uint32_t next = (a.attrs & ~(kLayerAttrs & ~fattr::kOffline)) | PinAttributes(resolved);
    done = next == a.attrs || fd::WriteStoredAt(dir, rel.c_str(), {true, next, a.has_creation, a.creation});
  }
  ::fchmodat(dir, rel.c_str(), was, 0);
  return done;
}

// Writes the pin attribute bits of an item whose pin resolves to
// `resolved`, its other layer bits but OFFLINE cleared (one read of its
// record, a write only when the bits change), through an open of the item.
void ApplyPinByOpen(const Root& root, const std::string& rel, bool is_dir, uint32_t resolved) {
  // xattrs need a real descriptor.
  int fdesc = OpenInRoot(root, rel, (is_dir ? O_DIRECTORY : 0) | O_RDONLY | O_NOFOLLOW);
  if (fdesc < 0 && errno == EACCES)
    fdesc = OpenWithoutReadBits(rel.empty() ? root.host : root.host / rel, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fdesc < 0) return;
  fd::StoredAttrib a = fd::ReadStoredFd(fdesc);
  const fd::StoredAttrib read = a;
  const uint32_t offline = a.has_attrs ? a.attrs & kLayerAttrs & fattr::kOffline : 0;
  if (!a.has_attrs) {
    struct stat st;
    if (::fstat(fdesc, &st) == 0) a.attrs = fd::ReportedAttributes(st, a) & ~(fattr::kDirectory | fattr::kNormal);
    a.has_attrs = true;
  }
  const uint32_t next = (a.attrs & ~kLayerAttrs) | offline | PinAttributes(resolved);
  if (next != a.attrs) {
    a.attrs = next;
    WriteRecordFd(fdesc, a, -1, &read);
  }
  ::close(fdesc);
}

void ApplyPinAttributes(const Root& root, const std::string& rel, bool is_dir, uint32_t resolved) {
  if (!ApplyPinByName(root, rel, is_dir, resolved) && !ApplyPinLendingBits(root, rel, is_dir, resolved))
    ApplyPinByOpen(root, rel, is_dir, resolved);
}

// The pin attribute bits of the items below a folder, `pins[i]` the pin
// that `below[i]` resolves to. Many files: those the road by name serves are
// written by a few helper threads beside the caller (each file on its own:
// the order of the writes does not matter), the rest afterwards on the
// caller's thread, in their order. Each batch of items is written in a turn
// of the pin writes (a record's other changes come between batches).
void ApplyPinsBelow(const Root& root, const std::vector<Store::PinEntry>& below, const std::vector<uint32_t>& pins) {
  constexpr size_t kPerHelper = 256, kMaxHelpers = 3, kBatch = 64;
  const size_t n = below.size();
  const size_t helpers = std::min(kMaxHelpers, n / kPerHelper);
  if (helpers == 0) {
    for (size_t from = 0; from < n; from += kBatch) {
      RecordTurn turn(RecordTurn::kPinWrite);
      for (size_t i = from; i < std::min(n, from + kBatch); ++i)
        ApplyPinAttributes(root, below[i].rel, below[i].is_dir, pins[i]);
    }
    return;
  }
  std::vector<char> done(n, 0);
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t from; (from = next.fetch_add(kBatch)) < n;) {
      RecordTurn turn(RecordTurn::kPinWrite);
      for (size_t i = from; i < std::min(n, from + kBatch); ++i)
        done[i] = ApplyPinByName(root, below[i].rel, below[i].is_dir, pins[i]);
    }
  };
  std::vector<std::thread> threads;
  try {
    for (size_t k = 0; k < helpers; ++k) threads.emplace_back(work);
  } catch (...) {
    // Fewer helpers: the caller takes their share.
  }
  work();
  for (auto& t : threads) t.join();
  for (size_t from = 0; from < n; from += kBatch) {
    std::optional<RecordTurn> turn;
    for (size_t i = from; i < std::min(n, from + kBatch); ++i) {
      if (done[i]) continue;
      if (!turn) turn.emplace(RecordTurn::kPinWrite);
      if (!ApplyPinLendingBits(root, below[i].rel, below[i].is_dir, pins[i]))
        ApplyPinByOpen(root, below[i].rel, below[i].is_dir, pins[i]);
    }
  }
}

}  // namespace
void SetPin(Item& item, uint32_t pin_state, bool recurse) {
  Store& store = *item.store();
  std::lock_guard<std::recursive_mutex> lock(store.mutex());
  ItemRecord rec = *item.rec;
  // A record that holds the state already is not written again, and a pin
  // of the item alone that changes nothing opens no transaction; the
  // attributes are applied all the same.
  const bool changed = rec.pin != pin_state;
  const bool writes = changed || recurse;
  bool tx = writes && store.Begin();
  if (changed) {
    rec.pin = pin_state;
    store.Put(rec);
  }
  // What is below: whole records only when they are written again, else
  // their paths, kinds and pins (the attributes need no more).
  std::vector<Store::PinEntry> below;
  if (rec.is_dir && recurse) {
    for (auto& d : store.Under(rec.rel)) {
      if (d.pin != pin_state) {
        d.pin = pin_state;
        store.Put(d);
      }
      below.push_back({std::move(d.rel), d.is_dir, d.pin});
    }
  } else if (rec.is_dir) {
    below = store.PinsUnder(rec.rel);
  }
  if (tx) store.Commit();
  // The pins resolve top down from the records just read: a folder comes
  // before what it holds (its path is shorter), an inheriting item takes
  // its folder's.
  std::map<std::string, uint32_t> resolved;
  const uint32_t top = ResolvedPin(store, rec.rel, rec.pin);
  resolved[rec.rel] = top;
  {
    RecordTurn turn(RecordTurn::kPinWrite);
    ApplyPinAttributes(*item.root, rec.rel, rec.is_dir, top);
  }
  std::stable_sort(below.begin(), below.end(),
                   [](const Store::PinEntry& a, const Store::PinEntry& b) { return a.rel.size() < b.rel.size(); });
  std::vector<uint32_t> pins;
  pins.reserve(below.size());
  for (auto& d : below) {
    uint32_t pin = d.pin;
    if (pin == pin::kInherit) {
      const size_t slash = d.rel.rfind('/');
      auto parent = resolved.find(slash == std::string::npos ? std::string() : d.rel.substr(0, slash));
      pin = parent != resolved.end() ? parent->second : ResolvedPin(store, d.rel, d.pin);
    }
    if (d.is_dir) resolved[d.rel] = pin;
    pins.push_back(pin);
  }
  ApplyPinsBelow(*item.root, below, pins);
}

}  // namespace plat::cf
namespace plat::cfdetail {
void SetPinOf(Item& item, uint32_t pin_state) { cf::SetPin(item, pin_state, false); }
}  // namespace plat::cfdetail
namespace plat::cf {

HResult SetPinState(const File& f, uint32_t pin_state, uint32_t flags) {
  if (pin_state > pin::kInherit) return kHrInvalidArg;
  Item item;
  HResult hr = PlaceholderOf(f, &item);
  if (Failed(hr)) return hr;
  SetPin(item, pin_state, (flags & kSetPinFlagRecurse) != 0);
  return kOk;
}

// ---- Dehydration ----------------------------------------------------------------

namespace {

HResult DehydrateItem(Item& item, int fdesc, int64_t offset, int64_t length) {
  if (!S_ISREG(item.st.st_mode)) return kHrInvalidArg;
  if (!item.rec->in_sync) return kHrNotInSync;
  uint64_t size = static_cast<uint64_t>(item.st.st_size);
  if (offset < 0 || static_cast<uint64_t>(offset) % kTransferAlignment) return kHrInvalidArg;
  uint64_t end = (length < 0 || length == INT64_MAX || static_cast<uint64_t>(offset) + length >= size)
                     ? size
                     : static_cast<uint64_t>(offset + length);
  if (end != size && end % kTransferAlignment) return kHrInvalidArg;
  // No reader or writer is between its look at the data and its access
  // while the data goes; none starts until it has gone.
  DehydrationTurn turn(item.st.st_dev, item.st.st_ino);
  if (!turn.granted()) return kHrInUse;
  // A program that has the file open through the backend may read it at
  // any time: its data stays.
  if (OpenWithDataAccess(item.st.st_dev, item.st.st_ino)) return kHrInUse;
  return DehydrateInTurn(item, fdesc, offset, length, true);
}

HResult DehydrateInTurn(Item& item, int fdesc, int64_t offset, int64_t length, bool notify) {
  uint64_t size = static_cast<uint64_t>(item.st.st_size);
  uint64_t end = (length < 0 || length == INT64_MAX || static_cast<uint64_t>(offset) + length >= size)
                     ? size
                     : static_cast<uint64_t>(offset + length);
  dev_t dev = item.st.st_dev;
  ino_t ino = item.st.st_ino;
  // Looked at again in the turn: a write that came before it has made the
  // item not in sync, and its data stays.
  Item now;
  if (!Lookup(fdesc, item.root->host / item.rel, &now) || !now.rec) return kHrNotACloudFile;
  if (!now.rec->in_sync) return kHrNotInSync;
  if (static_cast<uint64_t>(now.st.st_size) != size) return kHrNotInSync;
  HResult hr = kOk;
  {
    LayerWrite w(dev, ino, fdesc);
    // Holes need a descriptor with write access; the caller's may have none.
    int wfd = ReopenWritable(fdesc);
    if (wfd < 0) return HrFromErrno(errno);
    // A save that landed since the look above (the record's size and time
    // are no longer the file's) keeps its data.
    const int64_t kept_mtime = MtimeNs(now.st);
    if (!StillHas(wfd, now.st.st_size, kept_mtime)) {
      w.FoundForeignWrite();
      ::close(wfd);
      return kHrNotInSync;
    }
    // To the end of its last block, so that the block is freed, not zeroed.
    uint64_t punch_end = end == size ? (end + kTransferAlignment - 1) / kTransferAlignment * kTransferAlignment : end;
    if (end > static_cast<uint64_t>(offset) &&
        ::fallocate(wfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset,
                    static_cast<off_t>(punch_end - offset)) != 0)
      hr = HrFromErrno(errno);
    // The size and the last-write time stay as they were (the file in sync
    // has its record's).
    struct timespec ts[2] = {now.st.st_atim, now.st.st_mtim};
    ::futimens(wfd, ts);
    {
      // The pin bits read are the ones written back.
      RecordTurn turn(RecordTurn::kChange);
      RefreshPresence(wfd);
      if (end > static_cast<uint64_t>(offset)) WriteLayerAttributesOf(wfd, LayerBitsOf(wfd) | fattr::kOffline);
    }
    // What the watch may take for the layer's: the file as it was, with no
    // data left where the layer dropped it (a write between the drop and
    // the time put back would otherwise pass for the layer's).
    if (StillHas(wfd, now.st.st_size, kept_mtime) &&
        (offset != 0 || end != size || OnDiskBytes(wfd, size) == 0))
      w.Expect(now.st.st_size, kept_mtime);
    ::close(wfd);
  }
  if (Failed(hr)) return hr;
  ForgetVolatileAvailability(dev, ino);
  TellBackend(dev, ino, file_change::kData | file_change::kMetadata);
  if (notify) NotifyDehydrated(item);
  return kOk;
}

}  // namespace

HResult DehydratePlaceholder(const File& f, int64_t offset, int64_t length, uint32_t flags) {
  (void)flags;
  Item item;
  HResult hr = PlaceholderOf(f, &item);
  if (Failed(hr)) return hr;
  return DehydrateItem(item, f.fd(), offset, length);
}

}  // namespace plat::cf
namespace plat::cfdetail {
HResult RestartHydrationOf(int fdesc, const fs::path& host, const FsMetadata* md, const void* identity,
                           uint32_t identity_length, bool mark_in_sync) {
  if (!ValidIdentity(identity, identity_length)) return kHrInvalidArg;
  Item item;
  if (!Lookup(fdesc, host, &item) || !item.rec) return kHrNotACloudFile;
  HResult hr;
  if (!S_ISREG(item.st.st_mode)) return kHrInvalidArg;
  if (!mark_in_sync && !item.rec->in_sync) return kHrNotInSync;
  // The open fetches end (their readers ask again once the turn is over);
  // the new metadata and the dropped data are in place before they do.
  DehydrationTurn turn(item.st.st_dev, item.st.st_ino, true);
  // The restart's size is the new version's, an empty one too.
  hr = cf::ApplyUpdate(item, fdesc, md, identity, identity_length, mark_in_sync ? update_flag::kMarkInSync : 0, true,
                       true);
  if (Failed(hr)) return hr;
  Item now;
  if (!Lookup(fdesc, host, &now) || !now.rec) return kHrNotACloudFile;
  return cf::DehydrateInTurn(now, fdesc, 0, -1, false);
}
}  // namespace plat::cfdetail
namespace plat::cf {

// ---- Seam for the directory watch -----------------------------------------------

bool IsPlaceholderLayerChange(const fs::path& host) {
  auto root = RootOf(host);
  struct stat st;
  if (!root || StatInRoot(*root, RelOf(*root, host), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // While a write of the layer is under way, or one came while this
  // looked, what the file holds cannot be told from the layer's: another
  // program may have written it meanwhile. The look waits for the layer's
  // write to end and then judges by the file against the layer's record (a
  // few times at most: a layer that keeps writing to it is taken to be the
  // writer): the file as the write left it would hold that program's write.
  bool waited = false;
  for (int look = 0;; ++look) {
    const OwnWriteState before = OwnWriteOf(st.st_dev, st.st_ino);
    if (before.count & 1) {
      if (look == 3) return true;
      WaitForLayerWrite(st.st_dev, st.st_ino);
      waited = true;
      continue;
    }
    Item item;
    if (!Lookup(-1, host, &item) || !item.rec) return false;
    if (OwnWriteCount(st.st_dev, st.st_ino) != before.count) {
      if (look == 3) return true;
      waited = true;
      continue;
    }
    if (before.count == 0) return false;  // the layer never wrote to it in this process
    if (waited) return item.rec->size == item.st.st_size && item.rec->mtime_ns == MtimeNs(item.st);
    // Read after the layer's write: the file must still be as that write
    // left it. The record does not tell: an in-sync mark takes the file as
    // it finds it, with a program's write made just before the mark (whose
    // change may be read only after it), and a metadata update stores it
    // only after its write.
    return before.stamped && before.size == item.st.st_size && before.mtime_ns == MtimeNs(item.st);
  }
}

}  // namespace plat::cf

// ---- Helpers of the layer -------------------------------------------------------

namespace plat::cfdetail {

std::shared_ptr<Store> Item::store() const { return root->store; }

}  // namespace plat::cfdetail

namespace plat::cf {

// The record a scope's first read found, and where the store stood then.
struct __attribute__((visibility("hidden"))) RecordReuse::Kept {
  bool valid = false;
  std::shared_ptr<cfdetail::Store> store;
  std::string rel;
  int64_t file_id = 0;
  int64_t born = 0;
  uint64_t changes = 0;
  uint32_t version = 0;
  std::optional<cfdetail::ItemRecord> rec;
};

namespace {
thread_local RecordReuse* t_reuse = nullptr;
}  // namespace

struct __attribute__((visibility("hidden"))) RecordReuseAccess {
  static RecordReuse::Kept* Current() { return t_reuse ? t_reuse->kept_ : nullptr; }
};

// A scope opened inside another is part of it.
RecordReuse::RecordReuse() : outer_(t_reuse), kept_(outer_ ? nullptr : new Kept()) {
  if (!outer_) t_reuse = this;
}

RecordReuse::~RecordReuse() {
  if (outer_) return;
  t_reuse = nullptr;
  delete kept_;
}

}  // namespace plat::cf

namespace plat::cfdetail {

namespace {
// The store's record for `rel` (Store::Find), or the one this thread's
// record scope kept for the same file while the store is unchanged.
std::optional<ItemRecord> FindRecord(const std::shared_ptr<Store>& store, const std::string& rel, int64_t file_id,
                                     int64_t born) {
  auto* k = cf::RecordReuseAccess::Current();
  if (!k) return store->Find(rel, file_id, born);
  // Under the store's lock, so that no write of another thread comes
  // between the read and the stand it is kept for.
  std::lock_guard<std::recursive_mutex> lock(store->mutex());
  uint64_t changes = 0;
  uint32_t version = 0;
  if (k->valid && k->store == store && k->rel == rel && k->file_id == file_id && k->born == born &&
      store->Seen(&changes, &version) && changes == k->changes && version == k->version)
    return k->rec;
  std::optional<ItemRecord> rec = store->Find(rel, file_id, born);
  // Kept for the store as the read left it (a moved record is written).
  k->valid = store->Seen(&k->changes, &k->version);
  k->store = store;
  k->rel = rel;
  k->file_id = file_id;
  k->born = born;
  k->rec = rec;
  return rec;
}

bool LookupItem(int fdesc, const fs::path& host, Item* out, bool note_changes) {
  auto root = RootOf(host);
  if (!root || !root->store) return false;
  out->root = root;
  out->rel = RelOf(*root, host);
  int r = fdesc >= 0 ? ::fstat(fdesc, &out->st) : StatInRoot(*root, out->rel, &out->st);
  if (r != 0) return false;
  uint64_t own = OwnWriteCount(out->st.st_dev, out->st.st_ino);
  out->rec = FindRecord(root->store, out->rel, static_cast<int64_t>(out->st.st_ino),
                        fdesc >= 0 ? BornNs(fdesc, host) : BornNsInRoot(*root, out->rel));
  if (note_changes && out->rec && !out->rec->is_dir && (out->rec->in_sync || !out->rec->written) && !(own & 1) &&
      (out->rec->size != out->st.st_size || out->rec->mtime_ns != MtimeNs(out->st))) {
    // Another program wrote to it, or changed its time (which cannot be
    // told from a write of the same size: it counts as written).
    struct stat again;
    int r2 = fdesc >= 0 ? ::fstat(fdesc, &again) : StatInRoot(*root, out->rel, &again);
    if (r2 == 0 && OwnWriteCount(out->st.st_dev, out->st.st_ino) == own && MtimeNs(again) == MtimeNs(out->st)) {
      out->rec->in_sync = false;
      out->rec->written = true;
      root->store->Put(*out->rec);
    }
  }
  if (out->rec && !out->rec->is_dir && !out->rec->in_sync && S_ISREG(out->st.st_mode) &&
      !(out->st.st_mode & S_IRUSR) && !(OwnWriteCount(out->st.st_dev, out->st.st_ino) & 1)) {
    // Another program wrote the whole file while its data was not on disk
    // (the layer had taken its read bits): with nothing missing now it reads
    // like any other file. A file the layer never marked offline keeps the
    // mode its owner gave it.
    int rfd = OpenWithoutReadBits(host, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (rfd >= 0) {
      if (cf::StoredOf(rfd).attrs & fattr::kOffline) {
        RefreshPresence(rfd);
        ::fstat(rfd, &out->st);
      }
      ::close(rfd);
    }
  }
  return true;
}
}  // namespace

bool Lookup(int fdesc, const fs::path& host, Item* out) { return LookupItem(fdesc, host, out, true); }
bool LookupAsIs(int fdesc, const fs::path& host, Item* out) { return LookupItem(fdesc, host, out, false); }
void ForgetKeptRecord() {
  if (auto* k = cf::RecordReuseAccess::Current()) k->valid = false;
}

int64_t BornNs(int fdesc, const fs::path& host) {
  struct statx sx;
  int r = fdesc >= 0 ? ::statx(fdesc, "", AT_EMPTY_PATH, STATX_BTIME, &sx)
                     : ::statx(AT_FDCWD, host.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx);
  if (r != 0 || !(sx.stx_mask & STATX_BTIME)) return 0;
  return static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
}

}  // namespace plat::cfdetail

namespace plat::cf {
HoleLookHook& TheHoleLookHook() {
  static HoleLookHook* h = new HoleLookHook();
  return *h;
}
CreateStepHook& TheCreateStepHook() {
  static CreateStepHook* h = new CreateStepHook();
  return *h;
}
}  // namespace plat::cf

namespace plat::cfdetail {

namespace {
void HoleLookHookAt(int fdesc, uint64_t hole) {
  cf::HoleLookHook& h = cf::TheHoleLookHook();
  if (!h.set.load(std::memory_order_acquire)) return;
  std::function<void(int, uint64_t)> fn;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    fn = h.fn;
  }
  if (fn) fn(fdesc, hole);
}
}  // namespace

std::vector<Range> Holes(int fdesc, uint64_t offset, uint64_t end) {
  std::vector<Range> out;
  // The looks below move the descriptor's offset, and the descriptor may be
  // a caller's handle whose next Read starts there: it is put back.
  struct KeepOffset {
    int fd;
    off_t at;
    ~KeepOffset() {
      if (at >= 0) ::lseek(fd, at, SEEK_SET);
    }
  } keep{fdesc, ::lseek(fdesc, 0, SEEK_CUR)};
  uint64_t pos = offset;
  while (pos < end) {
    off_t hole = ::lseek(fdesc, static_cast<off_t>(pos), SEEK_HOLE);
    if (hole < 0 || static_cast<uint64_t>(hole) >= end) break;
    HoleLookHookAt(fdesc, static_cast<uint64_t>(hole));
    off_t data = ::lseek(fdesc, hole, SEEK_DATA);
    // Filled between the two looks (a transfer, another program's write):
    // no hole there any more; look on from it.
    if (data == hole) {
      pos = static_cast<uint64_t>(hole);
      continue;
    }
    uint64_t stop = (data < 0 || static_cast<uint64_t>(data) > end) ? end : static_cast<uint64_t>(data);
    out.push_back({static_cast<uint64_t>(hole), stop - static_cast<uint64_t>(hole)});
    pos = stop;
  }
  return out;
}

uint64_t OnDiskBytes(int fdesc, uint64_t size) {
  uint64_t missing = 0;
  for (auto& h : Holes(fdesc, 0, size)) missing += h.length;
  return size - missing;
}

void SetReadable(int fdesc, bool readable) {
  std::lock_guard<std::recursive_mutex> lock(fd::ModeMutex());
  struct stat st;
  if (::fstat(fdesc, &st) != 0) return;
  mode_t m = st.st_mode & 07777;
  mode_t next = readable ? (m | S_IRUSR | S_IRGRP | S_IROTH) : (m & ~(S_IRUSR | S_IRGRP | S_IROTH));
  if (next != m) ::fchmod(fdesc, next);
}

// ---- The layer's own writes ------------------------------------------------------

namespace {
struct OwnWrites {
  std::mutex mu;
  std::unordered_map<uint64_t, OwnWriteState> counts;  // (dev, ino) -> count and what the last write left
};
OwnWrites& Own() {
  static OwnWrites* o = new OwnWrites();
  return *o;
}
uint64_t InodeKey(dev_t dev, ino_t ino) { return (static_cast<uint64_t>(dev) << 40) ^ static_cast<uint64_t>(ino); }
}  // namespace

void BeginOwnWrite(dev_t dev, ino_t ino) {
  std::lock_guard<std::mutex> lock(Own().mu);
  uint64_t& c = Own().counts[InodeKey(dev, ino)].count;
  c = (c | 1) + 2;  // odd while in progress; several writers keep it odd
}
void EndOwnWrite(dev_t dev, ino_t ino, bool wake, const struct stat* left) {
  {
    std::lock_guard<std::mutex> lock(Own().mu);
    OwnWriteState& s = Own().counts[InodeKey(dev, ino)];
    s.count = (s.count + 1) & ~1ull;
    s.stamped = left != nullptr;
    if (left) {
      s.size = left->st_size;
      s.mtime_ns = MtimeNs(*left);
    }
  }
  // Readers of the file wait for its writes to settle.
  if (wake) WakeFetchWaiters(dev, ino);
}
uint64_t OwnWriteCount(dev_t dev, ino_t ino) { return OwnWriteOf(dev, ino).count; }
OwnWriteState OwnWriteOf(dev_t dev, ino_t ino) {
  std::lock_guard<std::mutex> lock(Own().mu);
  auto it = Own().counts.find(InodeKey(dev, ino));
  return it == Own().counts.end() ? OwnWriteState() : it->second;
}

// ---- Hooks of the file layer -----------------------------------------------------

void NoteUserChange(int fdesc, const fs::path& host, bool data) {
  Item item;
  if (!LookupAsIs(fdesc, host, &item) || !item.rec || item.rec->is_dir) return;
  if (OwnWriteCount(item.st.st_dev, item.st.st_ino) & 1) return;
  ItemRecord rec = *item.rec;
  rec.in_sync = false;
  if (data || rec.size != item.st.st_size) {
    rec.written = true;  // a size that moved was a write, whoever made it
  } else if (!rec.written) {
    // Times alone: the record takes the file's new time, so that a later
    // look does not take the change for a write.
    rec.mtime_ns = MtimeNs(item.st);
  }
  if (rec.in_sync != item.rec->in_sync || rec.written != item.rec->written || rec.size != item.rec->size ||
      rec.mtime_ns != item.rec->mtime_ns)
    item.store()->Put(rec);
  if (fdesc >= 0 && !(item.st.st_mode & S_IRUSR)) RefreshPresence(fdesc);
}

uint32_t BeforeRead(int fdesc, const fs::path& host, uint64_t offset, uint64_t len, DataHold* hold) {
  if (len == 0) return 0;
  return EnsureOnDisk(fdesc, host, offset, len, SelfRequester(), true, false, nullptr, hold);
}

// A write into data that is not on disk brings it first: the block around
// a few written bytes must hold the server's other bytes, not zeros that a
// later hydration would leave (it fills only holes).
uint32_t BeforeWrite(int fdesc, const fs::path& host, uint64_t offset, uint64_t len, DataHold* hold) {
  if (len == 0) return 0;
  uint32_t e = EnsureOnDisk(fdesc, host, offset, len, SelfRequester(), true, false, nullptr, hold);
  if (e == 0 && hold) hold->BeginWrite();
  return e;
}

void NoteDeleted(const fs::path& host, const struct stat& st) {
  auto root = RootOf(host);
  if (!root || !root->store || root->host == host) return;
  std::string rel = RelOf(*root, host);
  Store& store = *root->store;
  std::lock_guard<std::recursive_mutex> lock(store.mutex());
  auto rec = store.FindRel(rel);
  if (!rec || rec->file_id != static_cast<int64_t>(st.st_ino)) return;
  bool tx = store.Begin();
  if (rec->is_dir)
    for (auto& d : store.Under(rel)) store.Remove(d.rel);
  store.Remove(rel);
  if (tx) store.Commit();
}

int OpenWithoutReadBits(const fs::path& host, int oflags) {
  // Only the layer opens such files: read bits for the moment of the open,
  // through the root's backing folder.
  auto root = RootOf(host);
  if (!root) {
    errno = EACCES;
    return -1;
  }
  const std::string rel = RelOf(*root, host);
  if (rel.empty()) {
    errno = EACCES;
    return -1;
  }
  std::lock_guard<std::recursive_mutex> lock(fd::ModeMutex());
  // The bits are lent to the file the name holds now, held by a descriptor
  // without data access, and given back to that file alone: another
  // program may rename another file to the name meanwhile (a save that
  // replaces the placeholder), and by the name that file would take the
  // placeholder's mode (no read bits: its owner could no longer read it).
  const int held = ::openat(BackingOf(*root), rel.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (held < 0) return -1;
  struct stat st;
  if (::fstat(held, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(held);
    errno = EACCES;
    return -1;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(held);
  const mode_t m = st.st_mode & 07777;
  if (::chmod(self.c_str(), m | S_IRUSR | S_IWUSR) != 0) {
    const int e = errno;
    ::close(held);
    errno = e;
    return -1;
  }
  // The held file itself is opened (its link in /proc is followed by design).
  const int fdesc = ::open(self.c_str(), (oflags & ~O_NOFOLLOW) | O_CLOEXEC);
  const int e = errno;
  ::chmod(self.c_str(), m);
  ::close(held);
  errno = e;
  return fdesc;
}

int ReopenWritable(int fdesc) {
  std::string self = "/proc/self/fd/" + std::to_string(fdesc);
  int w = ::open(self.c_str(), O_WRONLY | O_CLOEXEC);
  if (w >= 0 || errno != EACCES) return w;
  std::lock_guard<std::recursive_mutex> lock(fd::ModeMutex());
  struct stat st;
  if (::fstat(fdesc, &st) != 0) return -1;
  mode_t m = st.st_mode & 07777;
  if (::fchmod(fdesc, m | S_IWUSR) != 0) return -1;
  w = ::open(self.c_str(), O_WRONLY | O_CLOEXEC);
  int e = errno;
  ::fchmod(fdesc, m);
  errno = e;
  return w;
}

void NoteAttributes(const fs::path& host, uint32_t old_attrs, uint32_t new_attrs) {
  constexpr uint32_t kPins = fattr::kPinned | fattr::kUnpinned;
  const bool shown = (old_attrs & kPins) == (new_attrs & kPins);
  if (shown && !(new_attrs & kPins)) return;
  Item item;
  if (!Lookup(-1, host, &item) || !item.rec) return;
  uint32_t p = (new_attrs & fattr::kPinned) ? pin::kPinned : (new_attrs & fattr::kUnpinned) ? pin::kUnpinned
                                                                                             : pin::kUnspecified;
  if (!shown) {
    SetPinOf(item, p);
    return;
  }
  // The item resolves to this pin already: only its record changes.
  Store& store = *item.store();
  std::lock_guard<std::recursive_mutex> lock(store.mutex());
  std::optional<ItemRecord> rec = store.FindRel(item.rel);
  if (!rec || rec->pin == p) return;
  rec->pin = p;
  store.Put(*rec);
}

}  // namespace plat::cfdetail
