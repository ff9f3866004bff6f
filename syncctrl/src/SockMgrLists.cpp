// CSockMgr's listing operations: folder pages per root kind, the root
// pseudo-paths with their synthesised entries, the whole-tree lists, moves
// and lock information.
#include <algorithm>
#include <functional>
#include <unordered_set>

#include "DebugTrace.h"
#include "ErrorMapping.h"
#include "FileOperations.h"
#include "LegacyParams.h"
#include "LegacyRecords.h"
#include "PerformanceLog.h"
#include "PathUtil.h"
#include "RootLists.h"
#include "SockMgr.h"
#include "TextConvert.h"

namespace {

// Apart from MoveItem, which works on the action session, the requests here run on the query
// session under its lock. The folder listings go through ListFrame into ListRootsOrFolder, which
// either synthesises entries from root records or fetches one folder and rewrites its paths.
// ListFrame then takes the outcome from the codes left on the session, since the helper returns
// nothing. The two whole-tree lists loop over pages instead, with one PageEntries per call to drop
// repeats. They append to the caller's list as pages arrive, so a failure part way leaves the
// earlier pages in it.
constexpr int32_t kTreePage = 3000;
// Limits each page request, not the whole walk: a tree of several pages can take several times
// this long.
constexpr int32_t kTreeTimeoutMs = 15000;

// Folds only A to Z; other letters must match exactly. The lengths are compared first, so one
// index is valid for both texts.
bool EqualsNoCase(const std::u16string& a, const char16_t* b) {
  std::u16string_view v(b);
  if (a.size() != v.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = v[i];
    if (x >= u'A' && x <= u'Z') x = x - u'A' + u'a';
    if (y >= u'A' && y <= u'Z') y = y - u'A' + u'a';
    if (x != y) return false;
  }
  return true;
}

// "<head><owner><rest>" for a path with a "/" after its first character.
bool InsertOwner(std::u16string& path, const std::u16string& owner) {
  // The search starts at 1 so that a leading "/" is not taken for the end of the head. With owner
  // "@x1", "/Team/docs/a.txt" becomes "/Team@x1/docs/a.txt", while "/Team" has no second slash and
  // stays as it is.
  size_t slash = path.size() > 1 ? path.find(u'/', 1) : std::u16string::npos;
  if (slash == std::u16string::npos) return false;
  path = path.substr(0, slash) + owner + path.substr(slash);
  return true;
}

std::u16string SignedDecimal(int64_t v) { return Utf8ToWide(std::to_string(v)); }

// The entries of a paged whole-tree list seen so far, by a hash of their key
// (of their path when the server sent no key). A page is taken whole even
// when larger than asked, and the next one asked for after what came; an
// entry seen before is not taken twice, and a page that brings nothing new
// (a server repeating itself) ends the list as a failure instead of asking
// without end.
class PageEntries {
 public:
  // The entries of `page` not seen before; false when there was none.
  bool TakeNew(std::vector<stSERVER_RESOURCE_INFO>& page) {
    // Survivors are moved down over the dropped entries in place, so they keep the order in which
    // the server sent them.
    size_t kept = 0;
    for (size_t i = 0; i < page.size(); ++i) {
      const auto& r = page[i];
      // The insert both tests and records, so a repeat within the same page is dropped just like
      // one from an earlier page.
      if (!m_seen.insert(std::hash<std::u16string>{}(r.resourceKey.empty() ? u"/" + r.path : r.resourceKey)).second)
        continue;
      if (kept != i) page[kept] = std::move(page[i]);
      ++kept;
    }
    // An empty page counts as a proper end, not as a repeat. A tree of exactly 3000 entries needs
    // this: its first page is full, and the second request brings nothing.
    const bool fresh = kept > 0 || page.empty();
    if (kept < page.size())
      DebugTrace(u"%d entries of the page seen before", static_cast<int>(page.size() - kept));
    // Cuts off the tail, which holds repeats and entries already moved from.
    page.resize(kept);
    return fresh;
  }

 private:
  std::unordered_set<size_t> m_seen;
};

}  // namespace

// Starts from InitServerFileItem, so a field not assigned here keeps its initial value. Several
// record fields land in differently named item fields, such as listKind in childFolderCount, so
// check both sides before changing a line.
void CSockMgr::GroupRootToItem(const stGROUP_ROOT_INFO& root, bool isPublic, stSERVER_FILE_ITEM& item) {
  InitServerFileItem(item);
  item.resourceType = u"folder";
  // Name and drive id are joined without a separator: "Team" and "@d1" give "Team@d1". Two roots
  // of the same name thus stay apart as long as their ids differ.
  item.path = root.name + root.driveId;
  item.resourceKey = root.rootFileId;
  item.resourceNo = root.resourceNo;
  item.shareNo = root.shareNo;
  item.childFolderCount = root.listKind;
  item.createTime = root.createTime;
  item.modifyTime = root.createTime;
  if (isPublic) item.folderShareBits = 0x2000;
  item.state = static_cast<int32_t>(root.writable);
  item.word30 = root.role;
  item.word31 = root.domainType;
  item.word32 = root.spare15;
  item.word33 = root.domainId;
  item.word34 = root.spare13;
  item.text35 = root.driveId;
  item.word36 = root.groupNo;
  item.word37 = root.entryKind;
  item.word38 = root.driveKind;
}

void CSockMgr::SharedRootToItem(const SharingOwnerFolderInfo& root, stSERVER_FILE_ITEM& item) {
  InitServerFileItem(item);
  item.resourceType = u"folder";
  // The owner id and the resource number are joined as decimal text, not added: owner "12" and
  // number 345 give "12345", which is then converted as one number. The "@" parts the result from
  // the name.
  item.path = root.name + u"@" +
              DecimalStringToBase62(root.ownerId + SignedDecimal(static_cast<int64_t>(root.resourceNo)));
  item.resourceKey = root.resourceKey;
  item.resourceNo = root.resourceNo;
  item.shareNo = root.shareNo;
  item.childFolderCount = root.subFolderCount;
  item.modifyTime = root.modifyTime;
  item.rights = root.rights;
  item.ownerId = root.ownerNickname;
  item.shareOwnerId = root.ownerId;
  item.word28 = root.ownerIdx;
  item.word29 = root.ownerIdc;
}

// The label only picks the word used in the trace; what the server is asked to do depends on
// moveOption and the other arguments.
int32_t CSockMgr::MoveItem(const std::u16string& source, const std::u16string& target, int32_t moveOption,
                           int32_t label, const std::u16string& fileId, const std::u16string& targetParentId,
                           const std::u16string& newName) {
  const char16_t* what = label == 2 ? u"MOVE" : u"RENAME";
  DebugTrace(u"CALL!!");
  DebugTrace(u"%s <%s> ==> <%s>", what, source.c_str(), target.c_str());
  if (int32_t refused = BeginFrame()) return refused;
  std::lock_guard<std::recursive_mutex> session(m_actionLock);
  // moveOption goes out twice, first as a flag that is 1 only when the option is 0, then as
  // itself: 0 sends 1 and 0, while 2 sends 0 and 2.
  CmMoveFile(m_pAction.get(), ToServerPath(source), ToServerPath(target), moveOption == 0 ? 1 : 0, moveOption, u"",
             fileId, targetParentId, newName, false);
  // Read while the session lock is still held; after its release another operation could replace
  // the codes.
  SockErrorCodes codes = ReadCodes(*m_pAction);
  int32_t code = Finish(u"CmMoveFile", codes);
  if (code == 0)
    DebugTrace(u"Succeed to %s", what);
  else
    DebugTrace(u"Failed to %s [Trans Code: 0x%08x]", what, code);
  return code;
}

// An empty result covers a failed query as well as an answer that names no user. The call runs
// without BeginFrame and Finish, so no code is reported for it.
std::u16string CSockMgr::GetLockInfo(const std::u16string& resourceKey, const std::u16string& path) {
  std::lock_guard<std::recursive_mutex> session(m_queryLock);
  std::u16string user;
  if (CmGetLockInfo(m_pQuery.get(), resourceKey, user, path) != 0) return {};
  return user;
}

int32_t CSockMgr::GetFileList(const std::u16string& folderKey, ItemList& items) {
  if (int32_t refused = BeginFrame()) return refused;
  std::lock_guard<std::recursive_mutex> session(m_queryLock);
  CmGetResourceList(m_pQuery.get(), items, folderKey, u"");
  int32_t code = Finish(u"HVOGetFileList", ReadCodes(*m_pQuery));
  if (code == 0)
    DebugTrace(u"Succeed");
  else
    DebugTrace(u"Failed [Trans Code: 0x%08x]", code);
  return code;
}

namespace {
// The values pass through ListFrame as int32_t and are cast back there. GroupRootOnly answers to
// the same root key as Group but never lists an ordinary folder.
enum class ListKind { Public, Group, GroupRootOnly, Shared };
}

static void ListRootsOrFolder(CWebDAVController& q, ListKind kind, const std::u16string& key,
                                 const std::u16string& folderPath, CSockMgr::ItemList& items) {
  // Each kind knows only its own root key; another kind's key is treated as an ordinary folder
  // key. Only the shared key ignores case: "SharedRoot" is a root here, "GroupRoot" is not.
  bool root = false;
  if (kind == ListKind::Public) root = key == u"publicroot";
  if (kind == ListKind::Group || kind == ListKind::GroupRootOnly) root = key == u"grouproot";
  if (kind == ListKind::Shared) root = EqualsNoCase(key, u"sharedroot");
  if (root) {
    if (kind == ListKind::Shared) {
      std::vector<SharingOwnerFolderInfo> roots;
      if (CmGetSharedRootList(&q, nullptr, roots) == 0)
        for (auto& r : roots) {
          items.emplace_back();
          CSockMgr::SharedRootToItem(r, items.back());
        }
    } else {
      std::vector<stGROUP_ROOT_INFO> roots;
      int32_t rc = kind == ListKind::Public ? CmGetCompanyList(&q, 1, roots) : GetOlbrixList(&q, 1, roots);
      if (rc == 0) {
        // Has to come before the loop, because GroupRootToItem builds each path from the name.
        MakeValidFileNames(roots);
        for (auto& r : roots) {
          items.emplace_back();
          CSockMgr::GroupRootToItem(r, kind == ListKind::Public, items.back());
        }
      }
    }
    return;
  }
  // For any key but the root, no folder is requested and nothing is added.
  if (kind == ListKind::GroupRootOnly) return;
  // Collected apart from items, so that the path changes below touch only the entries of this call
  // and not what the caller's list already held.
  CSockMgr::ItemList page;
  CmGetResourceList(&q, page, key, folderPath);
  if (kind == ListKind::Public) {
    for (auto& e : page) ConvertPublicServerPath(e.ownerId, e.path);
  } else if (kind == ListKind::Group) {
    // The first owner id containing "@" is used for the whole page, including entries that carry
    // none. If no entry has one, the owner stays empty and InsertOwner leaves the paths unchanged.
    std::u16string owner;
    for (auto& e : page)
      if (e.ownerId.find(u'@') != std::u16string::npos) {
        owner = e.ownerId;
        break;
      }
    for (auto& e : page) InsertOwner(e.path, owner);
  }
  items.splice(items.end(), page);
}

// A refusal by BeginFrame returns before the lock is taken and before items is touched.
int32_t CSockMgr::ListFrame(int32_t kind, const char16_t* name, const std::u16string& folderKey,
                            const std::u16string& folderPath, ItemList& items) {
  if (int32_t refused = BeginFrame()) return refused;
  std::lock_guard<std::recursive_mutex> session(m_queryLock);
  ListRootsOrFolder(*m_pQuery, static_cast<ListKind>(kind), folderKey, folderPath, items);
  int32_t code = Finish(name, ReadCodes(*m_pQuery));
  if (code == 0)
    DebugTrace(u"Succeed");
  else
    DebugTrace(u"Failed [Trans Code: 0x%08x]", code);
  return code;
}

int32_t CSockMgr::GetPublicFolderList(const std::u16string& folderPath, const std::u16string& folderKey,
                                      ItemList& items) {
  return ListFrame(static_cast<int32_t>(ListKind::Public), u"HVOGetGroupList", folderKey, folderPath, items);
}

int32_t CSockMgr::GetGroupFolderList(const std::u16string& folderKey, ItemList& items,
                                     const std::u16string& folderPath) {
  return ListFrame(static_cast<int32_t>(ListKind::Group), u"HVOGetGroupList", folderKey, folderPath, items);
}

int32_t CSockMgr::GetGroupRootList(const std::u16string& folderKey, ItemList& items) {
  return ListFrame(static_cast<int32_t>(ListKind::GroupRootOnly), u"HVOGetGroupList", folderKey, {}, items);
}

int32_t CSockMgr::GetSharedFolderList(const std::u16string& folderKey, ItemList& items,
                                      const std::u16string& folderPath) {
  return ListFrame(static_cast<int32_t>(ListKind::Shared), u"HVOGetSharedList2", folderKey, folderPath, items);
}

// Compares the key exactly, where GetSharedFolderList ignores case, and does not go through
// BeginFrame.
int32_t CSockMgr::GetSharedRootList(const std::u16string& folderKey, ItemList& items) {
  PerformanceScope timed({PerformanceLog::BeginScope(u"HVOGet_Shared_ROOT_FolderList %s", folderKey.c_str())});
  std::lock_guard<std::recursive_mutex> session(m_queryLock);
  if (folderKey == u"sharedroot") {
    std::vector<SharingOwnerFolderInfo> roots;
    if (CmGetSharedRootList(m_pQuery.get(), nullptr, roots) == 0)
      for (auto& r : roots) {
        items.emplace_back();
        SharedRootToItem(r, items.back());
      }
  }
  return Finish(u"HVOGetSharedList2", ReadCodes(*m_pQuery));
}

// Returns the result of CmGetSharedRootList as it is, not a code made by Finish. Earlier contents
// of roots are dropped even when the call fails.
int32_t CSockMgr::GetSharedRootFolderList(std::vector<SharingOwnerFolderInfo>& roots) {
  std::lock_guard<std::recursive_mutex> session(m_queryLock);
  roots.clear();
  return CmGetSharedRootList(m_pQuery.get(), nullptr, roots);
}

int32_t CSockMgr::GetAllFileList(const std::vector<std::u16string>& keys, ItemList& items,
                                 const std::u16string& folderPath) {
  if (int32_t refused = BeginFrame()) return refused;
  std::lock_guard<std::recursive_mutex> session(m_queryLock);
  stGET_ALL_FILE_LIST_PARAM param;
  param.resourceKeys = keys;
  param.localPath = folderPath;
  param.startNum = 0;
  param.pagingRow = kTreePage;
  PageEntries seen;
  for (;;) {
    // Checked before every page, so closing ends a long walk between two requests.
    if (m_bClosing.load()) return kTransClosing;
    stSERVER_RESOURCE_LIST_RESULT page;
    stWEBDAV_ERROR_INFO error;
    int32_t ret = m_pQuery->RequestGetAllFileList(&param, &page, &error, kTreeTimeoutMs);
    if (ret != 0) return Finish(u"HVOGetFileList", ReadCodes(*m_pQuery), false);
    if (page.header.code != 0) return kTransResultError;
    // Taken before TakeNew shrinks the page. If 10 of 3000 entries are repeats, 2990 remain;
    // counting those would look like a short last page and end the list too early.
    const size_t received = page.list.size();
    if (!seen.TakeNew(page.list)) {
      DebugTrace(u"HVOGetFileList: a page at %d brought no new entry", static_cast<int>(param.startNum));
      return kTransResultError;
    }
    // The page goes after this: its texts move into the items.
    for (auto& r : page.list) {
      items.emplace_back();
      PropertyToFileItem(items.back(), std::move(r));
    }
    if (received < static_cast<size_t>(kTreePage)) return 0;
    // Moves on by what came, not by what was asked: after a first page of 3200 entries the next
    // request starts at 3200.
    param.startNum += static_cast<int32_t>(received);
  }
}

int32_t CSockMgr::GetTotalFolderList(const std::u16string& folderKey, const std::u16string& folderPath,
                                     ItemList& items) {
  PerformanceScope timed({PerformanceLog::BeginScope(u"HVOGet_Total_FolderList %s", folderKey.c_str())});
  if (int32_t refused = BeginFrame()) return refused;
  std::lock_guard<std::recursive_mutex> session(m_queryLock);
  stGET_ALL_FOLDER_PARAM param;
  param.resourceKey = folderKey;
  param.localPath = folderPath;
  param.startNum = 0;
  param.pagingRow = kTreePage;
  if (m_bClosing.load()) return kTransClosing;
  PageEntries seen;
  for (;;) {
    stSERVER_RESOURCE_LIST_RESULT page;
    stWEBDAV_ERROR_INFO error;
    int32_t ret = m_pQuery->RequestGetAllFolder(&param, &page, &error, kTreeTimeoutMs);
    if (ret != 0) {
      // Three server codes keep a result of their own, so the caller can tell these refusals
      // apart; all others become the general failure. Finish is not called on this path.
      switch (page.header.code) {
        case 3111: return kTransTreeRefused3111;
        case 4101: return kTransTreeRefused4101;
        case 3101: return kTransTreeRefused3101;
        default: return kTransResultError;
      }
    }
    if (page.header.code != 0) return Finish(u"HVOGetFileList", ReadCodes(*m_pQuery), false);
    const size_t received = page.list.size();
    if (!seen.TakeNew(page.list)) {
      DebugTrace(u"HVOGet_Total_FolderList: a page at %d brought no new entry", static_cast<int>(param.startNum));
      return kTransResultError;
    }
    // Every folder before the folders inside it.
    std::stable_sort(page.list.begin(), page.list.end(),
                     [](const stSERVER_RESOURCE_INFO& a, const stSERVER_RESOURCE_INFO& b) {
                       // Length is enough, because a folder's path is the beginning of every path
                       // inside it: "/a" sorts before "/a/b". Equal lengths keep the server's
                       // order. Each page is sorted by itself.
                       return a.path.size() < b.path.size();
                     });
    // The page goes after this: its texts move into the items.
    for (auto& r : page.list) {
      items.emplace_back();
      PropertyToFileItem(items.back(), std::move(r));
    }
    if (received < static_cast<size_t>(kTreePage)) return 0;
    param.startNum += static_cast<int32_t>(received);
    // Reached only after a full page; a short last page has already returned success, even while
    // closing.
    if (m_bClosing.load()) return kTransClosing;
  }
}
