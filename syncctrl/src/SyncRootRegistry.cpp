#include "SyncRootRegistry.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "plat/wcase.h"

namespace {

std::atomic<CSyncRootRegistry*> g_registry{nullptr};
std::atomic<uint64_t> g_changes{0};

void NoteChange() { g_changes.fetch_add(1); }

bool SameEntry(const FileAdvancedInfo& a, const FileAdvancedInfo& b) {
  return a.kind == b.kind && a.subKind == b.subKind && a.id == b.id && a.extraValue == b.extraValue &&
         a.writeFlag == b.writeFlag && a.permission == b.permission && a.extraValue8 == b.extraValue8 &&
         a.stamp == b.stamp && a.ownerName == b.ownerName && a.path == b.path && a.rootPath == b.rootPath &&
         a.processList == b.processList &&
         std::memcmp(a.groupPermission, b.groupPermission, sizeof(a.groupPermission)) == 0;
}

// The text before the last "\" (empty when the first one is the last).
std::u16string_view CutAtLastSeparator(std::u16string_view path) {
  size_t pos = path.rfind(u'\\');
  return pos == std::u16string_view::npos ? std::u16string_view{} : path.substr(0, pos);
}

void CopyOwnerPart(FileAdvancedInfo& to, const FileAdvancedInfo& from) {
  to.ownerName = from.ownerName;
  to.subKind = from.subKind;
  to.extraValue = from.extraValue;
  to.extraValue8 = from.extraValue8;
}

void CopyBlock(FileAdvancedInfo& to, const FileAdvancedInfo& from) {
  std::memcpy(to.groupPermission, from.groupPermission, sizeof(to.groupPermission));
}

// plat's case mapping of one unit, the ASCII range without the call.
inline char16_t LowerUnit(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  return plat::ToLowerUnit(c);
}

std::u16string Lowered(std::u16string_view path) {
  std::u16string key(path);
  for (char16_t& c : key) c = LowerUnit(c);
  return key;
}

// The lower-cased key of a path for a lookup: on the stack for the usual
// lengths (a query looks several keys up a call, none of them allocates).
class LowerKey {
 public:
  explicit LowerKey(std::u16string_view path) {
    if (path.size() <= kInline) {
      for (size_t i = 0; i < path.size(); ++i) m_inline[i] = LowerUnit(path[i]);
      m_view = std::u16string_view(m_inline, path.size());
    } else {
      m_long = Lowered(path);
      m_view = m_long;
    }
  }
  LowerKey(const LowerKey&) = delete;
  LowerKey& operator=(const LowerKey&) = delete;
  std::u16string_view view() const { return m_view; }

 private:
  static constexpr size_t kInline = 512;
  char16_t m_inline[kInline];
  std::u16string m_long;
  std::u16string_view m_view;
};

}  // namespace

CSyncRootRegistry* GetSyncRootRegistry() { return g_registry.load(std::memory_order_acquire); }

void PublishSyncRootRegistry(CSyncRootRegistry* registry) {
  g_registry.store(registry, std::memory_order_release);
  NoteChange();
}

uint64_t CSyncRootRegistry::ChangeCount() { return g_changes.load(); }

CSyncRootRegistry::CSyncRootRegistry() {
  RegisterBasicRoot(u"\\", kRegKindSyncRoot, 0, 1);
  RegisterBasicRoot(u"\\. personal_root", kRegKindPersonalContainer, -16777216, 7);
  RegisterBasicRoot(u"\\. shared_folder", kRegKindSharedContainer, -1, 1);
  RegisterBasicRoot(u"\\. group_root", kRegKindGroupContainer, -1048576, 1);
  RegisterBasicRoot(u"\\. public_root", kRegKindPublicContainer, -4294967296LL, 1);
}

CSyncRootRegistry::~CSyncRootRegistry() {
  std::unique_lock<std::shared_mutex> lock(m_lock);
  m_paths.clear();
  m_ids.clear();
  NoteChange();
}

void CSyncRootRegistry::RegisterBasicRoot(std::u16string_view path, uint32_t kind, int64_t id, int32_t permission) {
  FileAdvancedInfo record;
  record.path = Lowered(path);
  record.kind = kind;
  record.id = id;
  record.permission = permission;
  std::unique_lock<std::shared_mutex> lock(m_lock);
  StoreLocked(std::move(record));
}

void CSyncRootRegistry::RegisterRoot(std::u16string_view path, uint32_t kind, std::u16string_view ownerName,
                                     int32_t subKind, int64_t id, int32_t extraValue, int32_t permission,
                                     int64_t extraValue8, const void* permissionBlock, int32_t writeFlag,
                                     int64_t stamp) {
  FileAdvancedInfo record;
  record.path = Lowered(path);
  record.kind = kind;
  record.ownerName = std::u16string(ownerName);
  record.subKind = subKind;
  record.id = id;
  record.extraValue = extraValue;
  record.permission = permission;
  record.extraValue8 = extraValue8;
  if (permissionBlock && IsGroupOrPublicKind(kind))
    std::memcpy(record.groupPermission, permissionBlock, sizeof(record.groupPermission));
  record.writeFlag = writeFlag;
  record.stamp = stamp;
  std::unique_lock<std::shared_mutex> lock(m_lock);
  StoreLocked(std::move(record));
}

void CSyncRootRegistry::StoreLocked(FileAdvancedInfo&& record) {
  int64_t id = record.id;
  std::u16string key = record.path;
  auto it = m_paths.find(key);
  // The same record stored again changes nothing (the queries re-register
  // the folders along an item's path on each call).
  const bool same = it != m_paths.end() && SameEntry(it->second, record);
  if (!same) {
    if (it != m_paths.end())
      it->second = std::move(record);
    else
      m_paths.emplace(key, std::move(record));
  }
  if (UpdateIdIndexLocked(id, key) || !same) NoteChange();
}

bool CSyncRootRegistry::UpdateIdIndexLocked(int64_t id, const std::u16string& path) {
  // An id of 0 belongs to no owner: never indexed.
  if (id == 0) return false;
  auto it = m_ids.find(id);
  if (it == m_ids.end()) {
    m_ids.emplace(id, path);
    return true;
  }
  // The id keeps pointing at the topmost folder registered with it: an
  // entry that is a leading part of the new path stays.
  if (!it->second.empty() && path.compare(0, it->second.size(), it->second) == 0) return false;
  if (it->second == path) return false;
  it->second = path;
  return true;
}

void CSyncRootRegistry::SetIdPath(int64_t id, std::u16string_view path) {
  if (id == 0 || path.empty()) return;
  std::u16string key = Lowered(path);
  std::unique_lock<std::shared_mutex> lock(m_lock);
  if (UpdateIdIndexLocked(id, key)) NoteChange();
}

void CSyncRootRegistry::UnregisterRoot(std::u16string_view path) {
  {
    // Most calls find nothing to remove: the readers are not held off for
    // those, and an empty registry is not even looked into.
    std::shared_lock<std::shared_mutex> look(m_lock);
    if (m_paths.empty() || m_paths.find(LowerKey(path).view()) == m_paths.end()) return;
  }
  const std::u16string key = Lowered(path);
  std::unique_lock<std::shared_mutex> lock(m_lock);
  auto it = m_paths.find(key);
  if (it == m_paths.end()) return;
  for (auto id = m_ids.begin(); id != m_ids.end();) {
    if (id->second == key)
      id = m_ids.erase(id);
    else
      ++id;
  }
  m_paths.erase(it);
  NoteChange();
}

// The walk up: each cut at the last "\" is looked up; the empty cut stands
// for the sync root ("\", or an entry of the empty path). What a lookup
// takes from the entries it meets: the exact one, the nearest ancestor,
// the farthest group or public ancestor (its block is the one that stays)
// and the union of the ancestors' kinds.
CSyncRootRegistry::Found CSyncRootRegistry::CollectLocked(std::u16string_view key) const {
  Found f;
  auto exact = m_paths.find(key);
  if (exact != m_paths.end()) f.exact = &exact->second;
  std::u16string_view rest = key;
  while (true) {
    rest = CutAtLastSeparator(rest);
    auto found = m_paths.end();
    if (!rest.empty()) {
      found = m_paths.find(rest);
    } else {
      found = m_paths.find(std::u16string_view(u"\\"));
      if (found == m_paths.end()) found = m_paths.find(std::u16string_view());
    }
    if (found != m_paths.end()) {
      const FileAdvancedInfo& a = found->second;
      if (!f.nearest) f.nearest = &a;
      f.kinds |= a.kind;
      if (IsGroupOrPublicKind(a.kind)) f.farthestGroup = &a;
    }
    if (rest.empty()) break;
  }
  return f;
}

int CSyncRootRegistry::ApplyFound(std::u16string_view path, const Found& f, FileAdvancedInfoWithParent& out) {
  int result = 0;
  FileAdvancedInfo& item = out.item;
  if (f.exact) {
    const FileAdvancedInfo& e = *f.exact;
    item.kind = e.kind;
    item.id = e.id;
    item.permission = e.permission;
    if (item.stamp < 1) item.stamp = e.stamp;
    item.path = std::u16string(path);
    bool group = IsGroupOrPublicKind(e.kind);
    if (e.kind == kRegKindSharedFolder || group) CopyOwnerPart(item, e);
    if (group) CopyBlock(item, e);
    result = 1;
  }
  if (f.nearest) {
    const FileAdvancedInfo& a = *f.nearest;
    bool group = IsGroupOrPublicKind(a.kind);
    if (result == 0) {
      CopyOwnerPart(item, a);
      item.id = a.id;
      item.permission = a.permission;
      if (item.stamp < 1) item.stamp = a.stamp;
      result = 1;
    }
    out.ancestorKinds |= f.kinds;
    FileAdvancedInfo& parent = out.parent;
    parent.kind = a.kind;
    parent.id = a.id;
    parent.stamp = a.stamp;
    parent.path = a.path;
    parent.permission = a.permission;
    if (a.kind == kRegKindSharedFolder || group || (a.kind & kRegKindOwnShared)) CopyOwnerPart(parent, a);
    if (group) {
      parent.permission = a.writeFlag != 0 ? 7 : 1;
      CopyBlock(parent, a);
    }
  }
  // A higher group or public ancestor's block overwrites a nearer one's and
  // the item's own.
  if (f.farthestGroup) CopyBlock(item, *f.farthestGroup);
  return result;
}

int CSyncRootRegistry::FindRootForPath(std::u16string_view path, FileAdvancedInfoWithParent& out) const {
  if (path.empty() || path[0] != u'\\') return 0;
  std::shared_lock<std::shared_mutex> lock(m_lock);
  if (m_paths.empty()) return 0;
  const LowerKey lowered(path);
  return ApplyFound(path, CollectLocked(lowered.view()), out);
}

// The entries for the path, taken from the memo while no registry changed
// and the memo holds the path (the lock held shared). A caller's stamp (not
// 0) is remembered with the path; a path looked up anew drops the old one.
CSyncRootRegistry::Found CSyncRootRegistry::RememberedLocked(std::u16string_view path, RootLookupMemo& memo,
                                                             uint64_t stamp) const {
  // Changes of this registry wait for the lock: the count holds still
  // while it is held (other registries' changes only make it move on).
  const uint64_t count = ChangeCount();
  {
    RootLookupMemo::Guard guard(memo);
    if (memo.m_registry == this && memo.m_count == count && memo.m_path.size() == path.size() &&
        std::memcmp(memo.m_path.data(), path.data(), path.size() * sizeof(char16_t)) == 0) {
      if (stamp) memo.m_stamp = stamp;
      return memo.m_found;
    }
  }
  const LowerKey lowered(path);
  const Found found = CollectLocked(lowered.view());
  RootLookupMemo::Guard guard(memo);
  memo.m_registry = this;
  memo.m_count = count;
  memo.m_path.assign(path);
  memo.m_stamp = stamp;
  memo.m_found = found;
  return found;
}

// As ApplyFound leaves these fields of a record at its defaults.
CSyncRootRegistry::RootRights CSyncRootRegistry::RightsOf(const Found& found) {
  RootRights rights;
  if (found.exact) {
    rights.kind = found.exact->kind;
    rights.permission = found.exact->permission;
  } else if (found.nearest) {
    rights.permission = found.nearest->permission;
  }
  if (found.nearest) rights.ancestorKinds = found.kinds;
  return rights;
}

int CSyncRootRegistry::FindRootForPath(std::u16string_view path, FileAdvancedInfoWithParent& out,
                                       RootLookupMemo& memo, uint64_t stamp) const {
  if (path.empty() || path[0] != u'\\') return 0;
  std::shared_lock<std::shared_mutex> lock(m_lock);
  if (m_paths.empty()) return 0;
  return ApplyFound(path, RememberedLocked(path, memo, stamp), out);
}

CSyncRootRegistry::RootRights CSyncRootRegistry::FindRootRights(std::u16string_view path, RootLookupMemo& memo,
                                                                uint64_t stamp) const {
  if (path.empty() || path[0] != u'\\') return {};
  std::shared_lock<std::shared_mutex> lock(m_lock);
  if (m_paths.empty()) return {};
  return RightsOf(RememberedLocked(path, memo, stamp));
}

bool CSyncRootRegistry::MemoFoundLocked(uint64_t stamp, RootLookupMemo& memo, Found& found) const {
  if (stamp == 0) return false;
  const uint64_t count = ChangeCount();
  RootLookupMemo::Guard guard(memo);
  if (memo.m_registry != this || memo.m_count != count || memo.m_stamp != stamp) return false;
  found = memo.m_found;
  return true;
}

bool CSyncRootRegistry::FindRememberedRights(uint64_t stamp, RootLookupMemo& memo, RootRights& out) const {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  Found found;
  if (!MemoFoundLocked(stamp, memo, found)) return false;
  out = RightsOf(found);
  return true;
}

bool CSyncRootRegistry::FindRememberedRoot(uint64_t stamp, RootLookupMemo& memo, FileAdvancedInfoWithParent& out,
                                           int& result) const {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  Found found;
  if (!MemoFoundLocked(stamp, memo, found) || found.exact) return false;
  // The path is read only for the exact entry.
  result = m_paths.empty() ? 0 : ApplyFound(std::u16string_view(), found, out);
  return true;
}

bool CSyncRootRegistry::IsParentReadOnly(std::u16string_view path) const {
  if (path.empty() || path[0] != u'\\') return false;
  const LowerKey lowered(path);
  std::u16string_view key = lowered.view();
  size_t pos = key.rfind(u'\\');
  if (pos != std::u16string_view::npos) key = key.substr(0, pos);
  std::shared_lock<std::shared_mutex> lock(m_lock);
  auto it = m_paths.find(key);
  return it != m_paths.end() && it->second.writeFlag == 0;
}

bool CSyncRootRegistry::GetEntry(std::u16string_view path, FileAdvancedInfo& out) const {
  std::u16string key = Lowered(path);
  std::shared_lock<std::shared_mutex> lock(m_lock);
  auto it = m_paths.find(key);
  if (it == m_paths.end()) return false;
  out = it->second;
  return true;
}

bool CSyncRootRegistry::GetIdPath(int64_t id, std::u16string& out) const {
  std::shared_lock<std::shared_mutex> lock(m_lock);
  auto it = m_ids.find(id);
  if (it == m_ids.end()) return false;
  out = it->second;
  return true;
}
