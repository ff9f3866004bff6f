#pragma once
// The server listing cache: per owner (a sync root's sync id), every known
// server folder's listing already converted into find records. Filled on
// the first request of a walk (one folder, or a whole root tree) through
// the socket manager's list requests, emptied when the walk's last listing
// is given back.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "FindItemHelpers.h"
#include "ServerItems.h"
#include "plat/file.h"

class CSockMgr;

// One entry of a cached listing.
struct SERVER_FIND_DATA {
  plat::FindData findData;
  std::u16string resourceKey;
  uint32_t stateBits = 0;
  FILE_EXTRA_INFO_EX extraInfo;
  std::u16string updateUser;
  std::u16string lockUser;
  std::u16string errorText;  // folders: "4101" or "3101" when they could not be listed
  uint8_t listingFailed = 0;
  uint8_t noAccess = 0;  // folders whose rights is 8
};
using FindListing = std::vector<SERVER_FIND_DATA>;

// Results of CHVOFindCache::GetList (Win32 codes).
inline constexpr int32_t kFindInvalidData = 13;
inline constexpr int32_t kFindCancelled = 1223;

class CHVOFindCache {
 public:
  explicit CHVOFindCache(std::shared_ptr<CSockMgr> socketManager);
  virtual ~CHVOFindCache();
  CHVOFindCache(const CHVOFindCache&) = delete;
  CHVOFindCache& operator=(const CHVOFindCache&) = delete;

  // `path`: the folder below the sync folder ("\. Personal_Root\Docs"), empty
  // for the sync folder itself. 0 with `listing` set (or null when the key is
  // not cached), 13 or 1223 when the cache could not be filled. Each 0 takes
  // one hold, given back by ReleaseHold.
  int32_t GetList(const std::u16string& path, const std::u16string& resourceKey, bool fullTree,
                  const FindListing** listing);
  void ReleaseHold();
  void SetSelection(uint64_t handle);
  void ClearSelection();

  bool IsBuilt();
  int32_t HoldCount();
  int32_t FoldersPerRequest() const { return m_nFoldersPerRequest; }
  std::shared_ptr<CSockMgr> SocketManager() const { return m_pSockMgr; }

 private:
  // Fills per root kind: transfer result codes, 0 on success.
  int32_t _Build_Personel_FileMapV2(const std::u16string& path, const std::u16string& key, bool fullTree,
                                    bool selective);
  int32_t _Build_Shared_FileMapV2(const std::u16string& path, const std::u16string& key, bool fullTree,
                                  bool selective);
  int32_t _Build_Group_FileMapV2(const std::u16string& path, const std::u16string& key, bool fullTree,
                                 bool selective);
  int32_t _Build_Company_FileMapV2(const std::u16string& path, const std::u16string& key, bool fullTree,
                                   bool selective);
  int32_t _ListPersonalFolder(const std::u16string& path, const std::u16string& key, bool selective);
  int32_t _ListSharedFolder(const std::u16string& path, const std::u16string& key, bool selective);
  int32_t _ListGroupFolder(const std::u16string& path, const std::u16string& key, bool selective);
  int32_t _ListCompanyFolder(const std::u16string& path, const std::u16string& key, bool selective);
  int32_t _BuildSharedTree(const std::u16string& path, const std::u16string& key, bool selective);
  int32_t _BuildGroupTree(const std::u16string& path, const std::u16string& key, bool selective);
  int32_t _BuildCompanyTree(const std::u16string& path, const std::u16string& key, bool selective);
  int32_t _CreatMapCacheByFolder(const std::u16string& path, const std::u16string& key, int rootKind,
                                 bool selective);

  // The one-folder listing of a root kind (0 to 3).
  int32_t ListOneFolder(int rootKind, const std::u16string& path, const std::u16string& key, bool selective);
  // The fill of a root kind with its log lines; the mapped GetList code
  // (0 to go on, 13, 1223).
  int32_t FillRoot(int rootKind, const std::u16string& path, const std::u16string& key, bool fullTree,
                   const char16_t* logName);
  void DiscardAll();
  // Discards what a failed fill put in; returns its code.
  int32_t FailedFill(int32_t code);

 protected:
  // The helpers through which the fills add entries.
  void _AddItem(stSERVER_FILE_ITEM& entry, bool isFolder, const std::u16string& path);
  FindListing& _NewListing(const std::u16string& key);
  // Appends the entry to the listing under `key` (made first when missing)
  // unless it holds a record of the same name.
  void _AppendRecord(const std::u16string& key, const stSERVER_FILE_ITEM& entry);
  bool _IsItemSelected(const std::u16string& prefix, const stSERVER_FILE_ITEM& entry, bool selective);
  void _RemoveFolder(const stSERVER_FILE_ITEM& entry);

 private:
  bool m_bBuilt = false;
  int32_t m_nHoldCount = 0;
  std::shared_ptr<CSockMgr> m_pSockMgr;
  std::unordered_map<std::u16string, FindListing> m_listings;
  // The names of each listing, for the first-record-wins rule.
  std::unordered_map<std::u16string, std::unordered_set<std::u16string>> m_names;
  std::recursive_mutex m_lock;
  uint64_t m_nSelectionHandle = 0;
  bool m_bSelective = false;
  int32_t m_nFoldersPerRequest = 100;
  // The server's key of a root asked for by its listing key, and that key.
  std::pair<std::u16string, std::u16string> m_rootAlias;
};

// The cache of the owner: the registry's when its socket manager's sessions
// are open, else a new one with `socketManager` (replacing it).
std::shared_ptr<CHVOFindCache> HVOGetFindCache(uint64_t ownerKey, const std::shared_ptr<CSockMgr>& socketManager);

// The mapping of a fill's transfer result code to GetList's result: 0 only
// for 0, 1223 for 26 and 29, 13 for every other code.
int32_t MapFillResult(int32_t fillResult);
