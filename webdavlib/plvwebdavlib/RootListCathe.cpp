// The root-list caches and their registry.
#include "RootListCathe.h"

#include "CWebDAVController.h"
#include "PlistConfig.h"
#include "RegistryAccess.h"
#include "RootLists.h"
#include "UserValues.h"
#include "WebdavModuleState.h"
#include "plat/wcase.h"

// Answers which resource location or storage type serves a path by asking four caches in turn
// until one gives something other than its "not mine" value. A list cache finds one of its markers
// in the path and compares the name behind it with its entries; on a miss it refills from the
// server and tries once more. The personal cache only looks for its markers and returns the two
// values taken at construction. Lookups hold the registry's lock first and a cache's own lock
// inside it, so new code must keep that order.
bool RootListCathe::HasName(const char16_t* text) { return text && m_name == text; }

namespace {

// The root's name as the entry keeps it.
const std::u16string& NameOf(const SharingOwnerFolderInfo& e) { return e.name; }
const std::u16string& NameOf(const stGROUP_ROOT_INFO& e) { return e.name; }

// True when `rest` begins with the lower-cased name and "\" or its end follows.
bool NameMatches(std::u16string_view rest, const std::u16string& lowerName) {
  if (lowerName.empty() || rest.size() < lowerName.size()) return false;
  if (rest.compare(0, lowerName.size(), lowerName) != 0) return false;
  // The equal-length test comes first, so the character after the name is read only when it
  // exists.
  return rest.size() == lowerName.size() || rest[lowerName.size()] == u'\\';
}

int32_t RefillShared(CWebDAVController* c, std::vector<SharingOwnerFolderInfo>& v) {
  return CmGetSharedRootList(c, nullptr, v);
}
int32_t RefillPublic(CWebDAVController* c, std::vector<stGROUP_ROOT_INFO>& v) { return CmGetCompanyList(c, 1, v); }
int32_t RefillGroup(CWebDAVController* c, std::vector<stGROUP_ROOT_INFO>& v) { return GetOlbrixList(c, 1, v); }

}  // namespace

std::unique_ptr<RootListCatheRegistry>& webdav_state::RootListRegistrySlot() {
  static std::unique_ptr<RootListCatheRegistry> r;
  return r;
}
std::mutex& webdav_state::RootListRegistryLock() {
  static std::mutex m;
  return m;
}

template <typename Entry>
void ListRootCathe<Entry>::LowerNames() {
  // Keeps m_lowerNames parallel to m_entries: Match uses one index for both. It must run after
  // each change of the entries, with m_lock held.
  m_lowerNames.clear();
  m_lowerNames.reserve(m_entries.size());
  for (const Entry& e : m_entries) {
    std::u16string lower = NameOf(e);
    plat::ToLowerInPlace(lower);  // the paths are lower-cased with the same table
    m_lowerNames.push_back(std::move(lower));
  }
}

template <typename Entry>
const Entry* ListRootCathe<Entry>::Match(std::u16string_view rest) const {
  // The first matching entry wins. The pointer leads into m_entries, so it is good only until the
  // next refill and while m_lock is held.
  for (size_t i = 0; i < m_entries.size(); ++i)
    if (NameMatches(rest, m_lowerNames[i])) return &m_entries[i];
  return nullptr;
}

template <typename Entry>
int32_t ListRootCathe<Entry>::Find(const std::u16string& path, bool storage) {
  const int32_t none = storage ? -1 : 0;
  // Held through the refill too, so other lookups in this cache wait while the server is asked.
  std::lock_guard<std::mutex> g(m_lock);
  size_t at = std::u16string::npos, length = 0;
  // The order of m_markers decides, not the position in the path: the first marker that occurs
  // anywhere is taken.
  for (const auto& marker : m_markers) {
    at = path.find(marker);
    if (at != std::u16string::npos) {
      length = marker.size();
      break;
    }
  }
  if (at == std::u16string::npos) return none;
  // For "c:\d\. shared_folder\team\a.txt" the 17-character marker starts at 4, so rest begins at
  // 21 and is "team\a.txt".
  const std::u16string_view rest = std::u16string_view(path).substr(at + length);
  const Entry* hit = Match(rest);
  if (!hit) {
    CWebDAVController controller;
    m_refill(&controller, m_entries);
    // Needed even after a failed refill, which leaves the vector empty: old names would no longer
    // pair with the entries.
    LowerNames();
    hit = Match(rest);
  }
  if (!hit) return none;
  return storage ? static_cast<int32_t>(hit->isCloudStorage) : static_cast<int32_t>(hit->resourceLocation);
}

// The template's members are defined in this source file, so each entry type used elsewhere needs
// its instantiation here, and a NameOf overload above.
template class ListRootCathe<SharingOwnerFolderInfo>;
template class ListRootCathe<stGROUP_ROOT_INFO>;

PersonalRootListCathe::PersonalRootListCathe() : RootListCathe(u"PersonalRootListCathe") {
  m_nResourceLocation = WStrToInt32Or0(GetResourceLocation());
  m_nStorageType = static_cast<int32_t>(ReadRegistryDword(
      plat::reg::kCurrentUser, GetAccountKeyPath(GetRecentAccountId()), u"StorageType", 0));
}

bool PersonalRootListCathe::Serves(const std::u16string& path) const {
  // These markers have no closing "\", unlike those of the list caches, so a path that ends at the
  // personal root itself is served as well.
  return path.find(u"\\. personal_root") != std::u16string::npos ||
         path.find(u"\\. personal_folder") != std::u16string::npos;
}

int32_t PersonalRootListCathe::FindResourceLocation(const std::u16string& path) {
  std::lock_guard<std::mutex> g(m_lock);
  return Serves(path) ? m_nResourceLocation : 0;
}

int32_t PersonalRootListCathe::FindStorageType(const std::u16string& path) {
  std::lock_guard<std::mutex> g(m_lock);
  return Serves(path) ? m_nStorageType : -1;
}

RootListCatheRegistry& GetRootListCatheRegistry() {
  std::lock_guard<std::mutex> g(webdav_state::RootListRegistryLock());
  auto& slot = webdav_state::RootListRegistrySlot();
  if (!slot) {
    auto r = std::make_unique<RootListCatheRegistry>();
    // The order of these insertions is a contract: the accessors at the end cast caches[0], [1]
    // and [2] to fixed types.
    r->caches.push_back(std::make_unique<SharedRootListCathe>(
        u"SharedRootListCathe", std::vector<std::u16string>{u"\\. shared_folder\\"}, &RefillShared));
    r->caches.push_back(std::make_unique<GroupRootListCathe>(
        u"PulicRootListCathe", std::vector<std::u16string>{u"\\. public_root\\", u"\\. public_folder\\"},
        &RefillPublic));
    r->caches.push_back(std::make_unique<GroupRootListCathe>(
        u"GroupRootListCathe", std::vector<std::u16string>{u"\\. group_root\\", u"olbrix drive - group\\"},
        &RefillGroup));
    r->caches.push_back(std::make_unique<PersonalRootListCathe>());
    // Stored only when complete, so an exception while building leaves the slot empty and the next
    // call starts again.
    slot = std::move(r);
  }
  return *slot;
}

int32_t GetRootResourceLocation(RootListCatheRegistry& registry, const std::u16string& path) {
  std::lock_guard<std::mutex> g(registry.lock);
  for (auto& cache : registry.caches)
    if (int32_t location = cache->FindResourceLocation(path); location != 0) return location;
  return 0;
}

int32_t GetRootStorageType(RootListCatheRegistry& registry, const std::u16string& path) {
  std::lock_guard<std::mutex> g(registry.lock);
  if (!registry.settingRead) {
    registry.alwaysUseTpfs = ReadPlistValue(u"NetworkConfig", u"AlwaysUseStorageTPFS", u"false");
    registry.settingRead = true;
  }
  for (auto& cache : registry.caches) {
    const int32_t type = cache->FindStorageType(path);
    if (type == -1) continue;
    // The setting is applied only after a cache has claimed the path, so an unserved path still
    // gives -1. A type of 0 is a real answer and ends the search.
    return registry.alwaysUseTpfs == u"true" ? 0 : type;
  }
  return -1;
}

SharedRootListCathe& SharedRootCathe(RootListCatheRegistry& r) {
  // An unchecked cast: it holds only while the shared cache is the first one inserted.
  return static_cast<SharedRootListCathe&>(*r.caches[0]);
}
GroupRootListCathe& PublicRootCathe(RootListCatheRegistry& r) { return static_cast<GroupRootListCathe&>(*r.caches[1]); }
GroupRootListCathe& GroupRootCathe(RootListCatheRegistry& r) { return static_cast<GroupRootListCathe&>(*r.caches[2]); }

