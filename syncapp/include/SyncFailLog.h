#pragma once
// The sync failure list: the items the engine failed to synchronise in this
// run, each with a localized reason and, for four failure kinds, a help
// page. A failure adds or updates a row, a later success of the item (or of
// a folder above it, for deletions) removes it. Nothing is stored on disk.
//
// The list is the data of the failure-log window; the window shows it and
// listens for its changes. Rows change on the main thread only; the counts
// and the questions may be asked from any thread. One re-entrant lock
// guards the rows and the counts; it is taken after the engine driver's
// lock, never before it, and no other lock is taken while it is held.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// One listed item.
struct FailLogRow {
  int64_t syncId = 0;
  int32_t result = 0;    // the failure kind, possibly replaced on adding
  int32_t isDir = 0;     // 1 for a folder; every other value counts as a file
  int32_t seen = 0;      // 1 once the window was shown while the row existed
  int32_t transErr = 0;  // the result's first sub-code
  int32_t subErr = 0;    // its second sub-code
  int32_t action = 0;    // the failed job's operation (1 upload, 2 download, 4 and 5 deletions, 10 conflict)
  std::u16string reason;
  std::u16string target;  // below the sync folder, with a leading "\"
  std::u16string linkText;
  std::u16string helpUrl;
  std::u16string extraText;
};

inline constexpr int32_t kScheduleUpload = 1;
inline constexpr int32_t kScheduleConflict = 10;
inline constexpr int32_t kFailDeletedOnServer = 0x80017;
inline constexpr int32_t kFailMalware = 25;

// What the list asks of its owner: the local sync folder (every row is
// resolved against the one folder of the driver; the sync id is not used).
// Copies at most size - 1 units and a terminator; 0 only without a buffer.
// Called with the list's lock held: it must take no lock the driver holds
// while it calls the list.
class CFailLogOwner {
 public:
  virtual ~CFailLogOwner() = default;
  virtual int GetLocalSyncFolder(int64_t syncId, char16_t* buffer, size_t size) = 0;
};

// The window's side: told after the rows changed (on the main thread).
class CFailLogListener {
 public:
  virtual ~CFailLogListener() = default;
  // The item count, the list and the headline are to be refreshed.
  virtual void OnFailLogChanged() = 0;
  // The list was emptied (its item count is 0 now).
  virtual void OnFailLogCleared() = 0;
};

// 1 when the paths are the same, 3 when a lies in b, 2 when b lies in a, 0
// otherwise; "/" and "\" alike, case ignored, an empty path contains every
// other.
int GetPathRelation(std::u16string_view a, std::u16string_view b);
// The server form of a selective item's path: every "\" made "/".
std::u16string ToServerStylePath(std::u16string_view path);

class CDlgSyncFailLog {
 public:
  CDlgSyncFailLog() = default;
  CDlgSyncFailLog(const CDlgSyncFailLog&) = delete;
  CDlgSyncFailLog& operator=(const CDlgSyncFailLog&) = delete;

  void SetOwner(CFailLogOwner* owner) { m_owner.store(owner); }
  void SetListener(CFailLogListener* listener) { m_listener.store(listener); }

  // A failure: completes the row (kind, reason, help link, target) and adds
  // it, or updates the row of the same item.
  void AddFailItem(FailLogRow& row);
  // A successful deletion: the rows of the item and below it go (a row the
  // server keeps as deleted, 0x80017 with sub-code 2, stays); true when a
  // row matched.
  bool RemoveItemsUnder(const FailLogRow& item);
  // Another success: the item's rows go, and failed uploads whose local item
  // is gone (tested at most once per 100 ms); true when a row matched.
  bool RemoveItem(const FailLogRow& item);
  bool RemoveSyncItems(int64_t syncId);
  // Removes every row; the new-event count stays.
  void ClearAll();
  // The window was shown: every row is seen, no new failures.
  void MarkShown();
  // Sorts the rows by column 0 (target), 1 (reason) or 2 (link text), the
  // texts compared unit by unit (ordinal); rows with equal keys keep no
  // defined order.
  void SortRows(int32_t column, bool ascending);

  int32_t GetFailCount() const;
  bool HasNewFailures() const;
  bool IsInFailList(std::u16string_view path) const;
  // Whether folder `folder` (null: none given) still holds failed uploads
  // whose local items exist, outside the excluded sub-paths.
  bool HasUploadFailureIn(const char16_t* folder, const std::vector<std::u16string>& excluded) const;

  int32_t FileCount() const;
  int32_t FolderCount() const;
  int32_t NewEventCount() const { return m_newEvents.load(); }
  // The rows in display order: on the main thread, which alone changes them,
  // without the lock; elsewhere take a copy.
  const std::vector<FailLogRow>& Rows() const { return m_rows; }
  std::vector<FailLogRow> CopyRows() const;

  // The reason of a file over the size limit: the limit in GiB from the
  // part of the extra text after its last ":" (10 when missing, small or
  // not a number).
  static std::u16string SizeLimitText(std::u16string_view extraText);

 private:
  using Key = std::pair<int64_t, std::u16string>;  // sync id, case-folded target
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return std::hash<std::u16string>()(key.second) ^ (std::hash<int64_t>()(key.first) * 0x9E3779B97F4A7C15ull);
    }
  };
  static Key KeyOf(const FailLogRow& row);
  // Both indexes again from the rows.
  void RebuildIndexLocked();
  std::u16string LocalFolder() const;
  // Removes the rows marked in `gone` (one per row) and rebuilds the index.
  void RemoveMarkedLocked(const std::vector<char>& gone);
  void CountRemovalLocked(const FailLogRow& row);
  void NotifyChanged();

  mutable std::recursive_mutex m_lock;
  std::vector<FailLogRow> m_rows;
  std::unordered_map<Key, size_t, KeyHash> m_exact;  // each row's place
  std::map<Key, size_t> m_index;  // the same in key order: the rows below a folder lie together
  int32_t m_fileCount = 0;
  int32_t m_folderCount = 0;
  std::atomic<int32_t> m_newEvents{0};
  std::atomic<int32_t> m_rowCount{0};
  uint64_t m_lastDiskPass = 0;  // the tick of the last failed-upload test
  bool m_diskPassDone = false;
  size_t m_diskCursor = 0;  // the row the next failed-upload test starts at
  std::atomic<CFailLogOwner*> m_owner{nullptr};
  std::atomic<CFailLogListener*> m_listener{nullptr};
};
