#include "SyncRootRegistry.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "plat/wcase.h"

namespace {

std::atomic<CSyncRootRegistry*> g_registry{nullptr};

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

void PublishSyncRootRegistry(CSyncRootRegistry* registry) { g_registry.store(registry, std::memory_order_release); }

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
  m_paths[key] = std::move(record);
  UpdateIdIndexLocked(id, key);
}

void CSyncRootRegistry::UpdateIdIndexLocked(int64_t id, const std::u16string& path) {
  // An id of 0 belongs to no owner: never indexed.
  if (id == 0) return;
  auto it = m_ids.find(id);
  if (it == m_ids.end()) {
    m_ids.emplace(id, path);
    return;
  }
  // The id keeps pointing at the topmost folder registered with it: an
  // entry that is a leading part of the new path stays.
  if (!it->second.empty() && path.compare(0, it->second.size(), it->second) == 0) return;
  it->second = path;
}

void CSyncRootRegistry::SetIdPath(int64_t id, std::u16string_view path) {
  if (id == 0 || path.empty()) return;
  std::u16string key = Lowered(path);
  std::unique_lock<std::shared_mutex> lock(m_lock);
  UpdateIdIndexLocked(id, key);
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
}

int CSyncRootRegistry::FindRootForPath(std::u16string_view path, FileAdvancedInfoWithParent& out) const {
  if (path.empty() || path[0] != u'\\') return 0;
  std::shared_lock<std::shared_mutex> lock(m_lock);
  if (m_paths.empty()) return 0;
  const LowerKey lowered(path);
  const std::u16string_view key = lowered.view();
  int result = 0;
  FileAdvancedInfo& item = out.item;

  auto exact = m_paths.find(key);
  if (exact != m_paths.end()) {
    const FileAdvancedInfo& e = exact->second;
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

  // The walk up: each cut at the last "\" is looked up; the empty cut
  // stands for the sync root ("\", or an entry of the empty path).
  bool nearestSeen = false;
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
      bool group = IsGroupOrPublicKind(a.kind);
      if (result == 0) {
        CopyOwnerPart(item, a);
        item.id = a.id;
        item.permission = a.permission;
        if (item.stamp < 1) item.stamp = a.stamp;
        result = 1;
      }
      out.ancestorKinds |= a.kind;
      // A higher group or public ancestor's block overwrites a nearer one.
      if (group) CopyBlock(item, a);
      if (!nearestSeen) {
        nearestSeen = true;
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
    }
    if (rest.empty()) break;
  }
  return result;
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
