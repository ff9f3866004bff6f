#pragma once
// One find-first / find-next interface over both sides of a sync root: a
// local directory (the platform's find) or a server folder (read from the
// owner's listing cache). Failures are Win32 codes through the thread's
// last error: 2 no match, 3 folder not known, 13 and 1223 the cache could
// not be filled, 18 no more entries.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "FindCache.h"
#include "FindItemHelpers.h"
#include "plat/file.h"

class CSockMgr;

// Any other kind opens nothing: the opener fails with 87.
enum FindFileKind : int32_t { kFindLocal = 0, kFindServer = 2 };

struct FIND_FILE_OPTION {
  uint64_t ownerKey = 0;  // the sync id of the owner's listing cache
  int32_t kind = kFindLocal;
  std::shared_ptr<CSockMgr> socketManager;
  std::u16string resourceKey;  // the server folder being listed
  bool fullTree = false;       // the first request of a walk fills the whole root tree
  // The local kind gives "." and ".." by name and folder attribute alone,
  // for a caller that never takes them (nothing else of them is read).
  bool bareDots = false;
  // The local kind reads of each entry its name, kind, size and times alone
  // (no attribute record: the attributes and creation time are those of an
  // entry without one), for a caller that takes nothing else of them.
  bool kindsSizesAndTimes = false;
};

// The caller's record: a cached find record with the extra information in
// its fixed-width form.
struct SYNC_FIND_DATA {
  SYNC_FIND_DATA();
  // Back to the state of a new record, keeping the texts' storage.
  void Reset();
  plat::FindData findData;
  std::u16string resourceKey;
  uint32_t stateBits = 0;
  FILE_EXTRA_INFO extraInfo;
  std::u16string updateUser;
  std::u16string lockUser;
  std::u16string errorText;
  uint8_t listingFailed = 0;  // 1: the server listing could not be filled
  uint8_t noAccess = 0;
};

using HVOFindHandle = void*;
inline HVOFindHandle const kInvalidFindHandle = reinterpret_cast<HVOFindHandle>(static_cast<intptr_t>(-1));

class HVOSyncFindFile {
 public:
  virtual ~HVOSyncFindFile() = default;
  virtual HVOFindHandle FindFirst(const char16_t* searchPath, SYNC_FIND_DATA& record) = 0;
  virtual bool FindNext(SYNC_FIND_DATA& record) = 0;
  virtual bool FindClose() = 0;
  virtual void QueryAttributes(const std::u16string& path, SYNC_FIND_DATA& record) = 0;
  int32_t LastError() const { return m_nLastError; }

 protected:
  // Read by the free functions after each call, also while another thread
  // runs the next one on the same iterator.
  std::atomic<int32_t> m_nLastError{0};
};

class HVOSyncLocalFindFile : public HVOSyncFindFile {
 public:
  HVOSyncLocalFindFile() = default;
  explicit HVOSyncLocalFindFile(bool bareDots, bool kindsSizesAndTimes = false)
      : m_bBareDots(bareDots), m_bKindsSizesAndTimes(kindsSizesAndTimes) {}
  ~HVOSyncLocalFindFile() override;
  HVOFindHandle FindFirst(const char16_t* searchPath, SYNC_FIND_DATA& record) override;
  bool FindNext(SYNC_FIND_DATA& record) override;
  bool FindClose() override;
  // The extra information of a placeholder (findData filled by the caller).
  void QueryAttributes(const std::u16string& path, SYNC_FIND_DATA& record) override;

 private:
  plat::FindHandle m_find;
  std::u16string m_strSearchPath;
  bool m_bBareDots = false;
  bool m_bKindsSizesAndTimes = false;  // implies bare dots
};

// The server kind. Its operations run one at a time under its own lock, so
// one iterator may be used from several threads; the socket manager is
// shared with the other iterators of the root.
class HVOSyncHalvoFindFile : public HVOSyncFindFile {
 public:
  explicit HVOSyncHalvoFindFile(const FIND_FILE_OPTION& option);
  ~HVOSyncHalvoFindFile() override;
  HVOFindHandle FindFirst(const char16_t* searchPath, SYNC_FIND_DATA& record) override;
  bool FindNext(SYNC_FIND_DATA& record) override;
  bool FindClose() override;
  void QueryAttributes(const std::u16string&, SYNC_FIND_DATA&) override {}

 private:
  bool NextMatch(SYNC_FIND_DATA& record);

  uint64_t m_nOwnerKey = 0;
  std::shared_ptr<CSockMgr> m_pSockMgr;
  uint64_t m_nPosition = 0;
  std::u16string m_strPattern;
  bool m_bMatchAll = false;
  std::u16string m_strResourceKey;
  bool m_bFullTree = false;
  const FindListing* m_pListing = nullptr;
  std::shared_ptr<CHVOFindCache> m_pHeldCache;
  std::mutex m_lock;
};

// The iterator of the option's kind, or kInvalidFindHandle (last error set).
HVOFindHandle HVOFindFirstFile(const char16_t* searchPath, SYNC_FIND_DATA& record, const FIND_FILE_OPTION& option);
// The same; a server walk first sets the selection on the owner's cache.
HVOFindHandle HVOFindFirstFileSelective(const char16_t* searchPath, SYNC_FIND_DATA& record,
                                        const FIND_FILE_OPTION& option, uint64_t selection);
bool HVOFindNextFile(HVOFindHandle handle, SYNC_FIND_DATA& record);
bool HVOFindClose(HVOFindHandle handle);
void HVOGetLocalFileAttributes(const std::u16string& path, SYNC_FIND_DATA& record);
// True when a find for the path itself finds an entry that is not a folder.
bool HVOIsFilePresent(const std::u16string& path, const FIND_FILE_OPTION& option);
