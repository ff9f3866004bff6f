#pragma once
// CTransFileList: the files one sync manager is transferring right now,
// uploads and downloads together, with the begin and end lines of a batch
// and their throughput in the upload trace.
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class CMergeBase;

// One element of the transfer notice handed to the user interface
// (2,056 bytes).
struct stTRANS_FILE_NOTICE {
  char16_t fileName[1024];  // zero-terminated, cut to 1,023 characters
  int64_t size;
};
static_assert(sizeof(stTRANS_FILE_NOTICE) == 2056);

class CTransFileList {
 public:
  struct Entry {
    std::u16string path;
    int64_t size = 0;
    uint8_t started = 0;
    uint8_t direction = 0;  // 0 upload, 1 download
    uint32_t startTick = 0;
  };

  CTransFileList() = default;
  CTransFileList(const CTransFileList&) = delete;
  CTransFileList& operator=(const CTransFileList&) = delete;

  // Only while no transfer runs: takes no lock.
  void Clear();
  // An upload (schedule SCHEDULE_UPLOAD, local size) or a download (server
  // size) of the item's path below the sync root.
  void AddItem(const CMergeBase& item);
  // Direction 1 is an upload, any other value a download.
  void AddPath(const std::u16string& path, int64_t size, int32_t direction);
  void MarkStarted(const std::u16string& path);
  void Remove(const std::u16string& path);
  // Appends the newest started entries, at most 4 in all.
  void GetNotices(std::vector<stTRANS_FILE_NOTICE>& out);
  // Without the lock: a count that may lag an addition on another thread.
  size_t GetCount() const { return m_nCount.load(std::memory_order_relaxed); }
  bool Contains(const std::u16string& path);
  // The same for the item's path below the sync root, made only when the
  // list holds anything.
  bool Contains(const CMergeBase& item);
  // The uploads of the path listed now (a newer upload of a file is listed
  // beside an older one still running).
  int32_t UploadsOf(const std::u16string& path);
  // Whether an upload in progress concerns the folder (empty: any folder but
  // the shared ones), leaving out what the list paths cover.
  bool HasUploadUnder(const std::u16string& folder, const std::vector<std::u16string>& leaveOut);

  // For tests: a copy of the entries and the counters.
  std::vector<Entry> Entries();
  int32_t UploadCount() const { return m_nUploadCount; }
  int32_t DownloadCount() const { return m_nDownloadCount; }

 private:
  using EntryList = std::list<Entry>;
  void BeginBatch();
  void Append(Entry entry);
  // The first entry listed for the path, in any case.
  EntryList::iterator Find(const std::u16string& path);

  EntryList m_entries;  // in the order they were added
  // The entries of each lower-cased path, in their order in the list: a
  // look-up by path does not compare it with every entry's (an upload's
  // start looked through all the entries before it, a batch's uploads
  // their square).
  std::unordered_map<std::u16string, std::deque<EntryList::iterator>> m_byPath;
  uint32_t m_nUploadBeginTick = 0;
  uint32_t m_nDownloadBeginTick = 0;
  int32_t m_nUploadCount = 0;
  int32_t m_nDownloadCount = 0;
  int64_t m_nUploadedBytes = 0;
  int64_t m_nDownloadedBytes = 0;
  std::atomic<size_t> m_nCount{0};
  std::mutex m_lock;
};
