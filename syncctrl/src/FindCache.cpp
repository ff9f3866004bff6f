// The server listing cache: the registry of caches, GetList with its hold
// count and fills by root kind, the synthetic root entries of the sync
// folder, and the helpers through which the fills add entries.
#include "FindCache.h"


#include "DebugTrace.h"
#include "LocalFileHelpers.h"
#include "LogManager.h"
#include "RegistryAccess.h"
#include "SockMgr.h"
#include "SyncConfigManager.h"
#include "TextConvert.h"

namespace {

constexpr int32_t kBuildTree = 6;
constexpr int32_t kInfo = 2;
constexpr int32_t kWarning = 4;
constexpr uint32_t kLockedBit = 0x200000;

void Log(const std::u16string& text, int32_t level = kInfo) { WriteLog(kBuildTree, level, text); }
std::u16string Dec(int64_t v) { return Utf8ToWide(std::to_string(v)); }

// Expects "." or "..": a second character selects "..".
SERVER_FIND_DATA DotRecord(const char16_t* name) {
  SERVER_FIND_DATA r;
  r.findData.attributes = plat::fattr::kDirectory;
  r.findData.file_name = name[1] ? u".." : u".";
  return r;
}

// A name that the engine may join to a local path: no "\" and no control
// character.
bool IsSafeFindName(std::u16string_view name) {
  // "/" needs no test here, because _AppendRecord has already cut the name after the last one.
  for (char16_t c : name)
    if (c == u'\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

// Guards only the map of caches; each cache has its own lock for its listings.
std::mutex g_registryLock;
std::unordered_map<uint64_t, std::shared_ptr<CHVOFindCache>>& Registry() {
  // Allocated and never deleted, so the map outlives the destruction of other statics at exit.
  // Callers must hold g_registryLock.
  static auto* registry = new std::unordered_map<uint64_t, std::shared_ptr<CHVOFindCache>>();
  return *registry;
}

// The name hash of the listings' name index (FNV-1a over the units).
size_t NameHash(std::u16string_view name) {
  uint64_t h = 1469598103934665603ull;
  for (char16_t c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // The table uses only the low bits of the hash, so the high bits are folded into them.
  return static_cast<size_t>(h ^ (h >> 29));
}

}  // namespace

const SERVER_FIND_TEXTS SERVER_FIND_DATA::kNoTexts{};

// The block is allocated only when at least one of the six texts is set, so records without texts
// carry just a null pointer.
void SERVER_FIND_DATA::SetTexts(SERVER_FIND_TEXTS texts) {
  const bool any = !texts.linkType.empty() || !texts.shareOwnerId.empty() || !texts.text4.empty() ||
                   !texts.text5.empty() || !texts.lockUser.empty() || !texts.errorText.empty();
  if (any)
    m_pTexts = std::make_unique<SERVER_FIND_TEXTS>(std::move(texts));
  else
    m_pTexts.reset();
}

// Open addressing with linear probing: a slot holds the record's index plus one, and 0 means
// empty. The search ends because AddLast and Rebuild keep at least half the slots empty.
bool CHVOFindCache::ListingNames::Contains(const FindListing& listing, std::u16string_view name) const {
  if (m_slots.empty()) return false;
  // Works as a modulus because the table size is a power of two.
  const size_t mask = m_slots.size() - 1;
  for (size_t i = NameHash(name) & mask;; i = (i + 1) & mask) {
    const uint32_t slot = m_slots[i];
    if (slot == 0) return false;
    if (listing[slot - 1].findData.file_name == name) return true;
  }
}

// Does not look for duplicates; its callers have made sure the name is not in the index yet.
void CHVOFindCache::ListingNames::Place(const FindListing& listing, uint32_t index) {
  const size_t mask = m_slots.size() - 1;
  size_t i = NameHash(listing[index].findData.file_name) & mask;
  while (m_slots[i] != 0) i = (i + 1) & mask;
  m_slots[i] = index + 1;
  ++m_nUsed;
}

// The record must already be the listing's last, with a name not yet indexed. Eight slots take
// four names; for the fifth, (4 + 1) * 2 = 10 exceeds 8 and the table is rebuilt.
void CHVOFindCache::ListingNames::AddLast(const FindListing& listing) {
  if ((m_nUsed + 1) * 2 > m_slots.size()) {
    Rebuild(listing);  // the last entry is among them
    return;
  }
  Place(listing, static_cast<uint32_t>(listing.size() - 1));
}

// Two records need 2 * 2 + 2 = 6 slots and get 8; five need 12 and get 16. Of records with the
// same name only the first is indexed.
void CHVOFindCache::ListingNames::Rebuild(const FindListing& listing) {
  size_t size = 8;
  while (size < listing.size() * 2 + 2) size *= 2;
  m_slots.assign(size, 0);
  m_nUsed = 0;
  for (size_t i = 0; i < listing.size(); ++i)
    if (!Contains(listing, listing[i].findData.file_name)) Place(listing, static_cast<uint32_t>(i));
}

int32_t MapFillResult(int32_t fillResult) {
  if (fillResult == 0) return 0;
  if (fillResult == kTransClosing || fillResult == 29) return kFindCancelled;
  return kFindInvalidData;
}

// Returns the owner's cache while that cache's own socket manager is open, and the manager passed
// in is then not used. Otherwise a new cache replaces the entry, and whoever holds the old one
// keeps it alive.
std::shared_ptr<CHVOFindCache> HVOGetFindCache(uint64_t ownerKey, const std::shared_ptr<CSockMgr>& socketManager) {
  std::lock_guard<std::mutex> g(g_registryLock);
  auto& registry = Registry();
  auto it = registry.find(ownerKey);
  if (it != registry.end()) {
    auto held = it->second->SocketManager();
    if (held && held->IsOpen()) return it->second;
  }
  auto cache = std::make_shared<CHVOFindCache>(socketManager);
  registry[ownerKey] = cache;
  return cache;
}

CHVOFindCache::CHVOFindCache(std::shared_ptr<CSockMgr> socketManager) : m_pSockMgr(std::move(socketManager)) {
  // A stored value above 2,147,483,647 turns negative in the cast and so ends up as 100 as well.
  m_nFoldersPerRequest =
      static_cast<int32_t>(ReadRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), u"foldernum", 100));
  // A stored 0 would never send the batch before the end of the tree; treat
  // it as the default.
  if (m_nFoldersPerRequest <= 0) m_nFoldersPerRequest = 100;
}

CHVOFindCache::~CHVOFindCache() { DebugTrace(u"Start"); }

bool CHVOFindCache::IsBuilt() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_bBuilt;
}

int32_t CHVOFindCache::HoldCount() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_nHoldCount;
}

// Affects later fills only: the flag is read when a fill starts, and a cache already built keeps
// its listings.
void CHVOFindCache::SetSelection(uint64_t handle) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_nSelectionHandle = handle;
  m_bSelective = true;
}

void CHVOFindCache::ClearSelection() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_bSelective = false;
}

// Each successful GetList needs one call. The last one drops all listings, so pointers from
// GetList must not be used afterwards, and the next GetList fills again. Surplus calls are
// ignored.
void CHVOFindCache::ReleaseHold() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_nHoldCount <= 0) return;
  if (--m_nHoldCount == 0) {
    DiscardAll();
    m_bBuilt = false;
  }
}

void CHVOFindCache::DiscardAll() {
  // Swapping with an empty map also frees the bucket array, which clear() may keep.
  std::unordered_map<std::u16string, FindListing>().swap(m_listings);
  m_names.clear();
}

int32_t CHVOFindCache::FillRoot(int rootKind, const std::u16string& path, const std::u16string& key, bool fullTree,
                                const char16_t* logName) {
  Log(std::u16string(u": ") + logName + u" Begin|fName:" + path);
  int32_t ret = 0;
  switch (rootKind) {
    case kRootKindPersonal: ret = _Build_Personel_FileMapV2(path, key, fullTree, m_bSelective); break;
    case kRootKindShared: ret = _Build_Shared_FileMapV2(path, key, fullTree, m_bSelective); break;
    case kRootKindGroup: ret = _Build_Group_FileMapV2(path, key, fullTree, m_bSelective); break;
    default: ret = _Build_Company_FileMapV2(path, key, fullTree, m_bSelective); break;
  }
  Log(std::u16string(u": ") + logName + u" end|ret:" + Dec(ret));
  return MapFillResult(ret);
}

// A fill that failed part-way keeps nothing: the next one starts from an
// empty cache, so no name of this one outlives it. Nobody holds a listing
// while the cache is not built.
int32_t CHVOFindCache::FailedFill(int32_t code) {
  if (m_nHoldCount == 0) DiscardAll();
  return code;
}

// Fills the cache on the first call and answers later calls from it by resourceKey alone; path
// then serves only for the log. A result of 0 means a hold was taken. The lock is held throughout,
// so other callers wait for a fill in progress.
int32_t CHVOFindCache::GetList(const std::u16string& path, const std::u16string& resourceKey, bool fullTree,
                               const FindListing** listing) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // Cleared first, so a failed fill or an unknown key leaves the caller with null and not an old
  // pointer.
  if (listing) *listing = nullptr;
  if (!m_bBuilt) {
    int kind = GetRootFolderType(path);
    if (kind <= kRootKindPublic) {
      // Indexed by the root kind, so the order of the names must follow the values of the
      // kRootKind constants.
      static const char16_t* names[] = {u"_Build_Personel_FileMapV2", u"_Build_Shared_FileMapV2",
                                        u"_Build_Group_FileMapV2", u"_Build_Company_FileMap"};
      if (int32_t mapped = FillRoot(kind, path, resourceKey, fullTree, names[kind])) return FailedFill(mapped);
    } else if (kind == kRootKindEmpty) {
      struct Root {
        int configType, rootKind;
        const char16_t *folder, *key;
        int32_t shareBits;
        const char16_t *what, *fill;
      };
      // The order here is the order of the root folders in the listing. The config type is a
      // numbering of its own, so the two columns must not be swapped.
      static const Root roots[] = {
          {1, kRootKindPersonal, kPersonalRootName, kPersonalRootKey, 64, u"personal", u"_Build_Personel_FileMapV2"},
          {2, kRootKindShared, kSharedFolderRootName, kSharedRootKey, 1, u"shared", u"_Build_Shared_FileMapV2"},
          {4, kRootKindPublic, kPublicRootName, kPublicRootKey, 128, u"company", u"_Build_Company_FileMapV2"},
          {3, kRootKindGroup, kGroupRootName, kGroupRootKey, 256, u"group", u"_Build_Group_FileMapV2"},
      };
      auto& config = CSyncConfigManager::Instance();
      for (const Root& r : roots) {
        // A root with no configured folder under it gets neither an entry nor a fill.
        if (!config.HasConfigUnderRootType(static_cast<OLBRIX_FOLDERTYPE>(r.configType))) continue;
        DebugTrace(u"Begin find %s folder", r.what);
        stSERVER_FILE_ITEM item;
        item.resourceType = u"folder";
        item.path = u"/" + std::u16string(r.folder);
        item.resourceKey = r.key;
        item.folderShareBits = r.shareBits;
        item.createTime = item.accessTime = item.modifyTime = plat::FileTimeNow();
        // The root's own listing is made even without a full tree, so a lookup by its key finds at
        // least "." and "..".
        if (!m_listings.count(r.key)) _NewListing(r.key);
        if (!m_listings.count(resourceKey)) _NewListing(resourceKey);
        _AppendRecord(resourceKey, item);
        if (fullTree) {
          std::u16string rootPath = u"\\" + std::u16string(r.folder);
          if (int32_t mapped = FillRoot(r.rootKind, rootPath, r.key, true, r.fill)) return FailedFill(mapped);
        }
        DebugTrace(u"End find %s folder", r.what);
      }
    }
    m_bBuilt = true;
    // The name index serves only to find duplicates during a fill; _AppendRecord rebuilds it if a
    // record is added later.
    m_names.clear();
  }
  auto it = m_listings.find(resourceKey);
  if (it != m_listings.end()) {
    if (listing) *listing = &it->second;
  } else {
    Log(u"CHVOFindCache::GetList: Failed to find in find cache|fName:" + path, kWarning);
  }
  // The hold is taken even when the key was not found, so the caller has to release it in that
  // case too.
  ++m_nHoldCount;
  return 0;
}

// ---- Helpers of the fills ------------------------------------------------------------------

FindListing& CHVOFindCache::_NewListing(const std::u16string& key) {
  // Returns an existing listing unchanged and starts a new one with "." and "..". References into
  // an unordered_map survive the adding of other keys.
  FindListing& listing = m_listings[key];
  if (listing.empty()) {
    listing.push_back(DotRecord(u"."));
    listing.push_back(DotRecord(u".."));
    m_names[key].Rebuild(listing);
  }
  return listing;
}

// Entries may come in any order: a parent not seen yet gets its listing here. The keys are trimmed
// first because they are the map's keys, and stray spaces would split one folder into two
// listings.
void CHVOFindCache::_AddItem(stSERVER_FILE_ITEM& entry, bool isFolder, const std::u16string& path) {
  TrimWhitespaceInPlace(entry.resourceKey);
  TrimWhitespaceInPlace(entry.parentKey);
  if (isFolder) {
    // A folder gets a listing of its own at once, so an empty folder can still be looked up.
    if (!m_listings.count(entry.resourceKey)) _NewListing(entry.resourceKey);
  } else {
    if (static_cast<uint32_t>(entry.fileStateBits) & kLockedBit) {
      // Has to be known before _AppendRecord, which compares it with the current user to decide on
      // read-only.
      entry.lockUser = m_pSockMgr ? m_pSockMgr->GetLockInfo(entry.resourceKey, entry.path) : std::u16string();
      Log(u": ResourcePath:" + entry.path + u": ,Is Locked By:" + entry.lockUser);
    }
    // Files not yet uploaded stay out of the listing; folders are not tested for this.
    if (entry.isUploaded == 0) return;
  }
  if (!m_listings.count(entry.parentKey)) _NewListing(entry.parentKey);
  _AppendRecord(entry.parentKey, entry);
  (void)path;
}

// Without a selection, or for an entry with no path, everything passes. Otherwise a prefix of
// "\Team\A" and a path of "b.txt" are looked up as "/Team/A/b.txt".
bool CHVOFindCache::_IsItemSelected(const std::u16string& prefix, const stSERVER_FILE_ITEM& entry, bool selective) {
  if (!selective || entry.path.empty()) return true;
  std::u16string serverPath = prefix;
  for (auto& c : serverPath)
    if (c == u'\\') c = u'/';
  if (entry.path[0] != u'/') serverPath += u"/";
  serverPath += entry.path;
  int flag = 0;
  return CSyncConfigManager::Instance().CheckResourceKeyOrPathChanged(serverPath, entry.resourceType == u"folder",
                                                                      entry.resourceKey, &flag);
}

void CHVOFindCache::_RemoveFolder(const stSERVER_FILE_ITEM& entry) {
  // Trimmed in the same way as in _AddItem, or the lookups would miss.
  std::u16string key = TrimWhitespace(entry.resourceKey);
  std::u16string parentKey = TrimWhitespace(entry.parentKey);
  m_listings.erase(key);
  m_names.erase(key);
  auto it = m_listings.find(parentKey);
  if (it == m_listings.end()) return;
  FindListing& parent = it->second;
  for (auto r = parent.begin(); r != parent.end(); ++r)
    if (TrimWhitespace(r->resourceKey) == key) {
      parent.erase(r);
      // Erasing shifts the records behind it, and the index stores positions, so it has to be
      // rebuilt.
      m_names[parentKey].Rebuild(parent);
      return;
    }
}

// Turns a server entry into a find record and adds it to the listing of key. An entry with an
// unusable name or a name already present is dropped without an error to the caller.
void CHVOFindCache::_AppendRecord(const std::u16string& key, const stSERVER_FILE_ITEM& e) {
  if (!m_listings.count(key)) _NewListing(key);
  SERVER_FIND_DATA r;
  auto& fd = r.findData;
  SERVER_FIND_TEXTS texts;
  if (e.path == u"." || e.path == u"..") {
    r = DotRecord(e.path.c_str());
  } else {
    size_t slash = e.path.rfind(u'/');
    // "/Team/A/b.txt" becomes "b.txt"; a path without a slash is taken whole.
    std::u16string name = slash == std::u16string::npos ? e.path : e.path.substr(slash + 1);
    // Two longer names that agree in their first 259 units become equal here, and the duplicate
    // check below then keeps the first.
    if (name.size() > 259) name.resize(259);
    if (!IsSafeFindName(name)) {
      Log(u"CHVOFindCache::_AppendRecord: name unsafe for a local path, entry skipped|path:" + e.path + u"|key:" +
              e.resourceKey,
          kWarning);
      return;
    }
    fd.file_name = std::move(name);
    bool readOnly = false;
    if (e.resourceType == u"folder") {
      fd.attributes = plat::fattr::kDirectory;
      texts.errorText = e.errorText;
      r.noAccess = e.rights == 8 ? 1 : 0;
    } else {
      fd.attributes = e.uploadState == 1 ? plat::fattr::kArchive : (plat::fattr::kArchive | plat::fattr::kOffline);
      // A file locked by someone else is shown read-only. Entries whose rights are already 1 need
      // no check, and without a known lock holder the file stays writable.
      if (e.rights != 1 && (static_cast<uint32_t>(e.fileStateBits) & kLockedBit) && !e.lockUser.empty()) {
        std::u16string user = m_pSockMgr ? m_pSockMgr->GetUserId() : std::u16string();
        if (e.lockUser != user) {
          fd.attributes |= plat::fattr::kReadOnly;
          readOnly = true;
          Log(u": ResourcePath :" + e.path + u": Locker: " + e.lockUser + u": UserID :  " + user);
        }
      }
      // A size of 5,368,709,120 bytes is split into a high part of 1 and a low part of
      // 1,073,741,824.
      fd.size_high = static_cast<uint32_t>(e.size >> 32);
      fd.size_low = static_cast<uint32_t>(e.size);
    }
    fd.creation_time = plat::FileTimeRecord::Of(e.createTime);
    fd.last_access_time = plat::FileTimeRecord::Of(e.accessTime);
    fd.last_write_time = plat::FileTimeRecord::Of(e.modifyTime);
    r.resourceKey = e.resourceKey;
    r.stateBits = static_cast<uint32_t>(e.fileStateBits);
    r.updateUser = e.updateUser;
    texts.lockUser = e.lockUser;
    texts.linkType = e.linkType;
    texts.shareOwnerId = e.shareOwnerId;
    texts.text4 = e.text35;
    r.SetTexts(std::move(texts));
    auto& x = r.extraInfo;
    x.fileStateBits = static_cast<uint32_t>(e.fileStateBits);
    x.folderShareBits = static_cast<uint32_t>(e.folderShareBits);
    // A foreign lock overrides the server's rights, so the extra info agrees with the read-only
    // attribute.
    x.rights = readOnly ? 1 : e.rights;
    x.resourceNo = e.resourceNo;
    x.shareNo = e.shareNo;
    x.number6 = e.word28;
    x.number7 = e.word29;
    x.state = e.state;
    x.linkShareNo = e.linkShareNo;
    x.number10 = e.word30;
    x.number11 = e.word31;
    x.number12 = e.word32;
    x.number13 = e.word33;
    x.number14 = e.word34;
    x.number15 = e.word36;
    x.number16 = e.word37;
    x.number17 = e.word38;
    x.permissionNo = static_cast<uint64_t>(e.permissionNo);
    if (x.rights == 1) Log(u": ResourcePath :" + e.path + u": read only, the item's owner keeps the rights");
  }
  // The first record of a name wins (exact, case-sensitive).
  FindListing& listing = m_listings[key];
  ListingNames& names = m_names[key];
  // An index dropped at the end of a fill is empty although the listing is not, so it is rebuilt
  // before it is asked.
  if (names.Empty()) names.Rebuild(listing);
  if (names.Contains(listing, r.findData.file_name)) return;
  // The record goes in first because AddLast indexes whatever is last in the listing.
  listing.push_back(std::move(r));
  names.AddLast(listing);
}
