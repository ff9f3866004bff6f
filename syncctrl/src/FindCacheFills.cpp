// The listing cache's fills per root kind: one folder with one request; a
// whole tree with one folder-tree request and one file request per batch
// of folders; the shared, group and public roots listed first, each root's
// tree built after, roots without access kept visible.
#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <vector>

#include "DebugTrace.h"
#include "FindCache.h"
#include "LocalFileHelpers.h"
#include "LogManager.h"
#include "PathUtil.h"
#include "PerformanceLog.h"
#include "ServerRecordLogger.h"
#include "SockMgr.h"
#include "TextConvert.h"
#include "plat/time.h"
#include "plat/wcase.h"

namespace {

// Turns server answers into the listings held by the cache. Each root kind enters through its own
// build method, where fullTree picks either ListOneFolder or a tree build that ends in
// _CreatMapCacheByFolder. A tree build stores folders first and asks for files afterwards, because
// the folder answer decides both which keys are asked and how parent keys are mapped. The mapping
// is kept in m_rootAlias between those two steps. Methods return 0 or a failure code that travels
// up unchanged, except for certain refusals that the root builders absorb so that the remaining
// roots still get built.
constexpr int32_t kBuildTree = 6;
constexpr int32_t kMonitor = 15;
constexpr int32_t kInfo = 2;
constexpr int32_t kWarning = 4;
// Tested in a file's state bits; the lock holder is looked up just for files that carry it.
constexpr uint32_t kLockedBit = 0x200000;
// Tested in a folder's rights; a folder with this bit is stored in its parent's listing, but its
// files are not requested.
constexpr uint32_t kNoAccessBit = 8;

void Log(const std::u16string& text, int32_t level = kInfo) { WriteLog(kBuildTree, level, text); }
std::u16string Dec(int64_t v) { return Utf8ToWide(std::to_string(v)); }
ServerRecordLogger& Records() { return ServerRecordLogger::Instance(); }
bool IsFolder(const stSERVER_FILE_ITEM& e) { return e.resourceType == u"folder"; }
// These four keys name a listing, not a server folder key, so entries whose parent is the server's
// own root key must be moved under them before they are stored.
bool IsRootListingKey(const std::u16string& key) {
  return key == kPersonalRootKey || key == kSharedRootKey || key == kGroupRootKey || key == kPublicRootKey;
}

}  // namespace

// ---- Fills of one root kind -------------------------------------------------------------

int32_t CHVOFindCache::_Build_Personel_FileMapV2(const std::u16string& path, const std::u16string& key,
                                                 bool fullTree, bool selective) {
  // The one-folder path leaves before Finish and WriteRecord, which bracket the tree build alone.
  if (!fullTree) return _ListPersonalFolder(path, key, selective);
  Records().Finish();
  int32_t ret = _CreatMapCacheByFolder(path, key, kRootKindPersonal, selective);
  // The record is written whether or not the build succeeded; ret is passed back untouched.
  Records().WriteRecord(u"Personal", true);
  return ret;
}

int32_t CHVOFindCache::_Build_Shared_FileMapV2(const std::u16string& path, const std::u16string& key, bool fullTree,
                                               bool selective) {
  return fullTree ? _BuildSharedTree(path, key, selective) : _ListSharedFolder(path, key, selective);
}

int32_t CHVOFindCache::_Build_Group_FileMapV2(const std::u16string& path, const std::u16string& key, bool fullTree,
                                              bool selective) {
  return fullTree ? _BuildGroupTree(path, key, selective) : _ListGroupFolder(path, key, selective);
}

int32_t CHVOFindCache::_Build_Company_FileMapV2(const std::u16string& path, const std::u16string& key,
                                                bool fullTree, bool selective) {
  return fullTree ? _BuildCompanyTree(path, key, selective) : _ListCompanyFolder(path, key, selective);
}

// ---- One-folder listers -----------------------------------------------------------------

int32_t CHVOFindCache::_ListPersonalFolder(const std::u16string& path, const std::u16string& key, bool selective) {
  return ListOneFolder(kRootKindPersonal, path, key, selective);
}
int32_t CHVOFindCache::_ListSharedFolder(const std::u16string& path, const std::u16string& key, bool selective) {
  return ListOneFolder(kRootKindShared, path, key, selective);
}
int32_t CHVOFindCache::_ListGroupFolder(const std::u16string& path, const std::u16string& key, bool selective) {
  return ListOneFolder(kRootKindGroup, path, key, selective);
}
int32_t CHVOFindCache::_ListCompanyFolder(const std::u16string& path, const std::u16string& key, bool selective) {
  return ListOneFolder(kRootKindPublic, path, key, selective);
}

int32_t CHVOFindCache::ListOneFolder(int kind, const std::u16string& path, const std::u16string& key,
                                     bool selective) {
  // A personal listing without a key is refused before any request is made. The other kinds pass
  // an empty key on to their request.
  if (kind == kRootKindPersonal && key.empty()) {
    std::u16string text = FormatWString(u"ResourceKey is empty,Path is %s \r\n", path.c_str());
    Records().AppendFileCount(text);
    WriteLog(kMonitor, kWarning, text);
    return kTransResultError;
  }
  DebugTrace(u"GetList: <%s>", key.c_str());
  CSockMgr::ItemList items;
  int32_t ret = 0;
  switch (kind) {
    case kRootKindPersonal:
      Log(u": call HVOGetFileList begin");
      ret = m_pSockMgr->GetFileList(key, items);
      Log(u": call HVOGetFileList end|ret" + Dec(ret));
      break;
    case kRootKindShared: ret = m_pSockMgr->GetSharedFolderList(key, items, path); break;
    case kRootKindGroup: ret = m_pSockMgr->GetGroupFolderList(key, items, u""); break;
    // The public request takes the path before the key, unlike the other three. This branch also
    // catches any kind value not named above.
    default: ret = m_pSockMgr->GetPublicFolderList(path, key, items); break;
  }
  int32_t resultCode = 0;
  // Read straight after the listing request, before another call goes through the socket manager;
  // the value is used just in the failure texts below.
  m_pSockMgr->GetLastResultCode(7, &resultCode);
  if (ret != 0) {
    int count = static_cast<int>(items.size());
    switch (kind) {
      case kRootKindPersonal:
        Records().AppendFileCount(FormatWString(
            u"Failed to get a list of file with range. <%s> (XMLResultCode: 0x%x), itemcount(%d)", key.c_str(),
            resultCode, count));
        break;
      case kRootKindShared:
        Records().AppendFileCount(FormatWString(
            u"Failed to get a list of Share file with range. <%s> (XMLResultCode: 0x%x), itemcount(%d)", key.c_str(),
            resultCode, count));
        break;
      case kRootKindGroup:
        DebugTrace(u"Failed to get a list of Share file with range. <%s> (XMLResultCode: 0x%x), itemcount(%d)",
                   key.c_str(), resultCode, count);
        break;
      default:
        DebugTrace(u"Failed to get a list of Compan file with range. <%s> (XMLResultCode: 0x%x), itemcount(%d)",
                   key.c_str(), resultCode, count);
        break;
    }
    // A failed one-folder listing calls DiscardAll for every kind before the code goes back. The
    // tree builders below have no such step and leave what they have already stored.
    DiscardAll();
    return ret;
  }
  if (kind == kRootKindPersonal)
    Records().AppendFileCount(FormatWString(u"%s(%d)\r\n", path.c_str(), static_cast<int>(items.size())));
  else if (kind == kRootKindShared)
    Records().AppendFileCount(FormatWString(u"[Shared]%s(%d)\r\n", path.c_str(), static_cast<int>(items.size())));
  // An empty answer is a success. Creating the listing makes the folder known as empty; a listing
  // already under the key is left as it is.
  if (items.empty()) {
    if (!m_listings.count(key)) _NewListing(key);
    return 0;
  }
  // The prefix serves only the selection test in the loop; it is not written into the entries.
  std::u16string prefix = kind == kRootKindPersonal ? u"/" + std::u16string(kPersonalRootName)
                          : kind == kRootKindShared ? u"/" + std::u16string(kSharedFolderRootName)
                                                    : GetRootDisplayName(kind);
  for (auto& e : items) {
    if (!_IsItemSelected(prefix, e, selective)) continue;
    // Trimmed after the selection test, so _IsItemSelected sees the path as the server sent it.
    // _CreatMapCacheByFolder keeps the same order.
    e.path = TrimTrailingPathSeparators(e.path);
    bool folder = IsFolder(e);
    // Each subfolder gets a listing under its own key. The count check keeps an existing one, so
    // listing the parent again does not replace a child's contents.
    if (folder && !m_listings.count(e.resourceKey)) _NewListing(e.resourceKey);
    if (!folder && (static_cast<uint32_t>(e.fileStateBits) & kLockedBit))
      e.lockUser = m_pSockMgr->GetLockInfo(e.resourceKey, e.path);
    // A file whose isUploaded is 0 stays out of the listing; folders are exempt from this test.
    if (!folder && e.isUploaded == 0) continue;
    if (m_listings.count(key))
      DebugTrace(kind == kRootKindShared ? u"find shared file: <%s> <%s>" : u"findfile: <%s> <%s>", e.path.c_str(),
                 folder ? u"DIR" : u"FILE");
    _AppendRecord(key, e);
  }
  return 0;
}

// ---- Root-tree builders -----------------------------------------------------------------

namespace {
struct TreeKind {
  int rootKind;
  const char16_t* rootKey;
  const char16_t* failText;
};
}  // namespace

// A key other than the shared root key names one folder, whose tree is built directly. For the
// root key the roots are listed first, and each root's own entry is stored after its tree, so an
// error text set on the way is already in the entry when _AddItem gets it.
int32_t CHVOFindCache::_BuildSharedTree(const std::u16string& path, const std::u16string& key, bool selective) {
  Records().Finish();
  if (key != kSharedRootKey) return _CreatMapCacheByFolder(path, key, kRootKindShared, selective);
  CSockMgr::ItemList roots;
  int32_t ret = m_pSockMgr->GetSharedRootList(key, roots);
  if (ret != 0) {
    Records().AppendServerRecord(FormatWString(u"Get Shared root list fail(%d) \r\n", ret));
    return ret;
  }
  const std::u16string prefix = GetRootDisplayName(kRootKindShared);
  for (auto& root : roots) {
    // Roots are tested with a fixed true, whatever the caller passed; the caller's selective value
    // goes on to the tree below each root.
    if (!_IsItemSelected(prefix, root, true)) continue;
    // Files the root under the listing key that was asked for, in place of the parent the server
    // named; this must precede _AddItem.
    root.parentKey = key;
    int32_t built = _CreatMapCacheByFolder(path + u"/" + root.path, root.resourceKey, kRootKindShared, selective);
    // With these two codes the root keeps its place and carries the code as its error text, and
    // the loop goes on to the next root.
    if (built == kTransTreeRefused4101 || built == kTransTreeRefused3101) {
      root.errorText = built == kTransTreeRefused4101 ? u"4101" : u"3101";
      Records().AppendServerRecord(FormatWString(u"Get Shared root _CreatMapCacheByFolder fail(%d) \r\n", built));
    } else if (built == kTransTreeRefused3111) {
      _RemoveFolder(root);
      Records().AppendServerRecord(FormatWString(u"Get Shared root _CreatMapCacheByFolder fail(%d) \r\n", built));
    } else if (built != 0) {
      // Any other failure ends the whole build here: later roots are not asked, and WriteRecord is
      // not reached.
      Records().AppendServerRecord(FormatWString(u"Get Shared root _CreatMapCacheByFolder fail(%d) \r\n", built));
      return built;
    }
    _AddItem(root, true, path);
  }
  Records().WriteRecord(u"shared", true);
  return 0;
}

// Works like the shared build, but stores each root's entry before building its tree. An error
// found during the build therefore cannot reach the stored entry by changing root alone.
int32_t CHVOFindCache::_BuildGroupTree(const std::u16string& path, const std::u16string& key, bool selective) {
  if (key != kGroupRootKey) return _CreatMapCacheByFolder(path, key, kRootKindGroup, selective);
  CSockMgr::ItemList roots;
  int32_t ret = m_pSockMgr->GetGroupRootList(key, roots);
  if (ret != 0) return ret;
  const std::u16string prefix = GetRootDisplayName(kRootKindGroup);
  for (auto& root : roots) {
    if (!_IsItemSelected(prefix, root, true)) continue;
    root.parentKey = key;
    _AddItem(root, true, path);
    int32_t built = _CreatMapCacheByFolder(path + u"/" + root.path, root.resourceKey, kRootKindGroup, selective);
    if (built == kTransTreeRefused4101 || built == kTransTreeRefused3101) {
      root.errorText = built == kTransTreeRefused4101 ? u"4101" : u"3101";
      Records().AppendServerRecord(FormatWString(u"Get group folder _CreatMapCacheByFolder fail(%d) \r\n", built));
      // The entry stored before the build has no error text, so it is taken out and added again
      // from the updated root.
      _RemoveFolder(root);
      _AddItem(root, true, path);
    } else if (built != 0) {
      return built;
    }
  }
  return 0;
}

// Follows the group order, entry first and tree second, but absorbs only refusal 3101. Code 4101,
// which the shared and group builds tolerate, ends this one.
int32_t CHVOFindCache::_BuildCompanyTree(const std::u16string& path, const std::u16string& key, bool selective) {
  Records().Finish();
  if (key != kPublicRootKey) return _CreatMapCacheByFolder(path, key, kRootKindPublic, selective);
  CSockMgr::ItemList roots;
  // The root list is requested with the fixed public root path, not with the caller's path, which
  // is used only for storing the entries and building the trees.
  int32_t ret = m_pSockMgr->GetPublicFolderList(u"/" + std::u16string(kPublicRootName), key, roots);
  if (ret != 0) return ret;
  const std::u16string prefix = GetRootDisplayName(kRootKindPublic);
  for (auto& root : roots) {
    if (!_IsItemSelected(prefix, root, true)) continue;
    root.parentKey = key;
    _AddItem(root, true, path);
    int32_t built = _CreatMapCacheByFolder(path + u"/" + root.path, root.resourceKey, kRootKindPublic, selective);
    if (built == kTransTreeRefused3101) {
      root.errorText = u"3101";
      Records().AppendServerRecord(FormatWString(u"Get compay folder _CreatMapCacheByFolder fail(%d) \r\n", built));
      _RemoveFolder(root);
      _AddItem(root, true, path);
    } else if (built != 0) {
      return built;
    }
  }
  return 0;
}

// ---- A whole tree in few requests -------------------------------------------------------

int32_t CHVOFindCache::_CreatMapCacheByFolder(const std::u16string& path, const std::u16string& key, int rootKind,
                                              bool selective) {
  (void)rootKind;
  // Kept in a named variable because PerformanceScope is given a raw pointer; being declared
  // first, the text is destroyed after the scope object.
  std::u16string scopeText = FormatWString(u"_CreatMapCacheByFolder %s", path.c_str());
  PerformanceScope scope(scopeText.c_str());
  Log(u": call HVOGet_Total_FolderList begin|path:" + path + u"|key:" + key);
  CSockMgr::ItemList folders;
  // One request brings the folders of the whole tree. On failure nothing has been stored yet, and
  // the code returned is what the root builders compare with their refusal values.
  int32_t ret = m_pSockMgr->GetTotalFolderList(key, path, folders);
  Log(u": call HVOGet_Total_FolderList end|ret:" + Dec(ret) + u"|list size:" + Dec(static_cast<int64_t>(folders.size())));
  if (ret != 0) {
    Records().AppendServerRecord(FormatWString(u"Get all folder fail(%d),<%s>. \r\n", ret, path.c_str()));
    Log(u"CHVOFindCache::_CreatMapCacheByFolder: Get all folder fail|error:" + Dec(ret) + u"|Path:" + path, kWarning);
    return ret;
  }
  // Starts with the asked key itself, so files lying directly in that folder are requested along
  // with those of its subfolders.
  std::vector<std::u16string> pending{key};
  Log(u": _CreatMapCacheByFolder Push|Folder:" + path + u"|resourcekey:" + key);

  // Finds the base for the selection test. For path "\Work\Plans" the cut is 5 and the last part
  // is "Plans". If the first folder answered is "/Plans/", the server's paths already contain that
  // name, so the base becomes "\Work"; otherwise it stays the full path. A path without a
  // backslash gives an empty base in the first case.
  size_t cut = path.rfind(u'\\');
  std::u16string last = cut == std::u16string::npos ? path : path.substr(cut + 1);
  std::u16string base = path;
  if (!folders.empty() && plat::EqualsNoCase(folders.front().path, u"/" + last + u"/"))
    base = cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);

  // The files of each batch of folders go into the listings as their
  // answer comes (after every folder of the tree), so no more than one
  // answer's entries are held beside the cache.
  std::unordered_set<std::u16string> known;
  // Collected while the folder entries still exist, since folders is cleared before the first file
  // answer is handled. Keys are trimmed here and at each comparison so that padding cannot make
  // equal keys differ.
  if (IsRootListingKey(key))
    for (auto& f : folders) known.insert(TrimWhitespace(f.resourceKey));
  // Fetches and stores the files of one batch. It reads m_rootAlias, so it may run only after the
  // alias has been set below, and after the folder loop has stored the folders.
  auto askFiles = [&](const std::vector<std::u16string>& batch, const std::u16string& lastArgument,
                      const char16_t* which) -> int32_t {
    uint64_t started = plat::TickCount64();
    CSockMgr::ItemList files;
    int32_t code = m_pSockMgr->GetAllFileList(batch, files, lastArgument);
    Log(u": HVOGetMultiFileList end|FolderName:" + path + u"|Files:" + Dec(static_cast<int64_t>(files.size())) +
        u"|time cost:" + Dec(static_cast<int64_t>(plat::TickCount64() - started)));
    if (code != 0) {
      Records().AppendServerRecord(
          FormatWString(u"Get all File%s fail(%d),<%s> \r\n", which, code, path.c_str()));
      // The text "1" marks a full batch and "2" the remainder, so the full message is switched on
      // only when a full batch fails.
      if (which[0] == u'1') Records().SetFullMessage(true);
      Log(std::u16string(u"CHVOFindCache::_CreatMapCacheByFolder: Get all File") + which + u" fail|error:" +
              Dec(code) + u"|Path:" + path,
          kWarning);
      return code;
    }
    if (IsRootListingKey(key))
      for (auto& file : files) {
        // Moves a file of the root itself under the key asked for. With a known alias, the parent
        // must equal it. Without one, any parent that is not an answered folder counts as the
        // root: if the tree has no folders, known is empty and every file lands in the listing of
        // key.
        std::u16string parent = TrimWhitespace(file.parentKey);
        if (parent == m_rootAlias.first || (m_rootAlias.first.empty() && !known.count(parent))) file.parentKey = key;
      }
    for (auto& file : files) _AddItem(file, false, path);
    // The listings of these folders are whole now (their folders came with
    // the tree, their files with this answer): they give back what their
    // growth left spare, and their name index goes (a later entry, were one
    // to come, would build it again).
    for (const std::u16string& folderKey : batch) {
      const std::u16string trimmed = TrimWhitespace(folderKey);
      auto it = m_listings.find(trimmed);
      // A batch key may have no listing, so the lookup result is checked before shrinking.
      if (it != m_listings.end()) it->second.shrink_to_fit();
      m_names.erase(trimmed);
    }
    return 0;
  };

  // A root asked for by its listing key ("root" ...): the server names the
  // root's own key as the parent of its top entries; those belong to the
  // listing of the key asked for.
  if (IsRootListingKey(key)) {
    std::unordered_set<std::u16string> folderKeys;
    for (auto& f : folders) folderKeys.insert(TrimWhitespace(f.resourceKey));
    std::u16string top;
    // The root's own key is the first parent that is not itself among the answered folders. Given
    // A with parent R and B with parent A, the set is {A, B}, so top becomes R; A is then moved
    // under key while B stays under A.
    for (auto& f : folders)
      if (!folderKeys.count(TrimWhitespace(f.parentKey))) {
        top = TrimWhitespace(f.parentKey);
        break;
      }
    // Kept as a member because the files arrive later and need the same mapping. If no outside
    // parent was found, top is empty and askFiles falls back on the known keys.
    m_rootAlias = {top, key};
    for (auto& f : folders)
      if (!top.empty() && TrimWhitespace(f.parentKey) == top) f.parentKey = key;
  } else {
    // Clears the alias left by an earlier root build, so it cannot apply to this ordinary folder.
    m_rootAlias = {};
  }

  for (auto& folder : folders) {
    if (folder.path == u"/") continue;
    // An unselected folder is neither stored nor asked for files. Its subfolders are separate
    // entries in the same answer and are tested on their own.
    if (!_IsItemSelected(base, folder, selective)) continue;
    folder.path = TrimTrailingPathSeparators(folder.path);
    _AddItem(folder, true, path);
    // Checked after _AddItem, so the folder stays visible although its files are never requested.
    if (folder.rights & kNoAccessBit) continue;
    pending.push_back(folder.resourceKey);
    Log(u": _CreatMapCacheByFolder Push|Folder:" + folder.path + u"|resourcekey:" + folder.resourceKey);
  }
  // Releases the folder entries before file answers come in; pending and known hold the keys still
  // needed.
  folders.clear();

  Log(u": CreatFilesInFolder:" + path + u" begin");
  // Batches of the folders-per-request count; the last one names the path.
  const size_t batch = static_cast<size_t>(m_nFoldersPerRequest);
  // The step must be above zero, or the loop would not advance. With 25 keys and a step of 10, the
  // batches start at 0, 10 and 20; the last holds 5 and is partial. With 20 keys both batches are
  // full, and then no request carries the path.
  for (size_t at = 0; at < pending.size(); at += batch) {
    const size_t end = std::min(pending.size(), at + batch);
    const bool partial = end - at < batch;  // the remainder after the full batches
    std::vector<std::u16string> keys(pending.begin() + static_cast<std::ptrdiff_t>(at),
                                     pending.begin() + static_cast<std::ptrdiff_t>(end));
    // The first failing batch ends the build; files stored from earlier batches stay in the
    // listings.
    if (int32_t code = askFiles(keys, partial ? path : std::u16string(), partial ? u"2" : u"1")) return code;
  }
  Log(u": CreatFilesInFolder:" + path + u" end");
  return 0;
}
