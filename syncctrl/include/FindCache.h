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
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FindItemHelpers.h"
#include "ServerItems.h"
#include "plat/file.h"

class CSockMgr;

// The find fields of a cached entry: those of the platform's find record
// that a server entry fills, with the name held at its length (the record's
// fixed 260-unit name and its other fields stay zero, so a listing of
// 100,000 entries does not carry 60 MB of them).
struct SERVER_FIND_FIELDS {
  uint32_t attributes = 0;
  plat::FileTimeRecord creation_time;
  plat::FileTimeRecord last_access_time;
  plat::FileTimeRecord last_write_time;
  uint32_t size_high = 0;
  uint32_t size_low = 0;
  std::u16string file_name;  // at most 259 units
  uint64_t size() const { return (static_cast<uint64_t>(size_high) << 32) | size_low; }
};

// The numbers of a cached entry's extra information, named as in
// FILE_EXTRA_INFO_EX. Its resource key is the entry's own; its texts are
// the entry's texts.
struct SERVER_EXTRA_NUMBERS {
  uint32_t fileStateBits = 0;
  uint32_t folderShareBits = 0;
  uint32_t rights = 7;
  int32_t state = -1;
  uint64_t resourceNo = 0;
  uint64_t shareNo = 0;
  uint64_t number6 = 0;
  uint64_t number7 = 0;
  uint64_t linkShareNo = 0;
  uint32_t number10 = 0;
  uint32_t number11 = 0;
  uint32_t number12 = 0;
  uint32_t number13 = 0;
  uint64_t number14 = 0;
  uint32_t number15 = 0;
  uint32_t number16 = 0;
  uint32_t number17 = 0;
  uint64_t permissionNo = 0;
};

// The texts that most entries leave empty (links, shares, locks, refused
// folders), held apart from the entry and only when one is set.
struct SERVER_FIND_TEXTS {
  std::u16string linkType;
  std::u16string shareOwnerId;
  std::u16string text4;
  std::u16string text5;
  std::u16string lockUser;
  std::u16string errorText;  // folders: "4101" or "3101" when they could not be listed
};

// One entry of a cached listing.
struct SERVER_FIND_DATA {
  SERVER_FIND_FIELDS findData;
  std::u16string resourceKey;
  std::u16string updateUser;
  SERVER_EXTRA_NUMBERS extraInfo;
  uint32_t stateBits = 0;
  uint8_t listingFailed = 0;
  uint8_t noAccess = 0;  // folders whose rights is 8

  const SERVER_FIND_TEXTS& Texts() const { return m_pTexts ? *m_pTexts : kNoTexts; }
  const std::u16string& LockUser() const { return Texts().lockUser; }
  const std::u16string& ErrorText() const { return Texts().errorText; }
  // The texts given, kept apart only when one is not empty.
  void SetTexts(SERVER_FIND_TEXTS texts);

 private:
  static const SERVER_FIND_TEXTS kNoTexts;
  std::unique_ptr<SERVER_FIND_TEXTS> m_pTexts;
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
  // The names of one listing, for the first-record-wins rule while it is
  // filled: slots holding an entry's index + 1, hashed by its name (an
  // index into the listing, so no name is held twice).
  class ListingNames {
   public:
    bool Contains(const FindListing& listing, std::u16string_view name) const;
    // Takes in the listing's last entry, whose name it does not hold.
    void AddLast(const FindListing& listing);
    // Every entry again (after one was taken out, or when it has none).
    void Rebuild(const FindListing& listing);
    bool Empty() const { return m_nUsed == 0; }

   private:
    void Place(const FindListing& listing, uint32_t index);
    std::vector<uint32_t> m_slots;
    size_t m_nUsed = 0;
  };
  // Kept while a fill runs, released once the cache is built.
  std::unordered_map<std::u16string, ListingNames> m_names;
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
