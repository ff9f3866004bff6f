#pragma once
// The sync-root registry: one attribute record per folder of the sync tree
// that carries rights or ownership of its own (the sync root, the four
// container folders and every shared, group or public folder below them).
// Given any item path it answers with the attributes that apply to the
// item: its own when it is a registered folder, else those of its nearest
// registered ancestor, with that ancestor's record and the union of the
// kinds of all registered ancestors.
//
// Keys are paths below the sync root as the merge tree gives server paths
// ("\" first, "\" between names, no trailing separator), lower-cased with
// plat's case mapping before every insert and lookup; the sync root is "\".
//
// One registry per process, built by the sync control object, which
// publishes it (PublishSyncRootRegistry); callers reach it through
// GetSyncRootRegistry() and skip their registry step while it is null.
//
// Locking: lookups take the registry's lock shared, changes exclusive. The
// lock is a leaf: no operation calls another or calls out while holding it.
// A remembered lookup's memo has a flag of its own, taken inside the shared
// lock for a copy in or out alone.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "SyncEngineRecords.h"  // FileAdvancedInfo, FileAdvancedInfoWithParent

// Kind bits and values of a registered folder.
inline constexpr uint32_t kRegKindSharedContainer = 1;    // "\. shared_folder"
inline constexpr uint32_t kRegKindSharedFolder = 2;       // a shared folder
inline constexpr uint32_t kRegKindSyncRoot = 16;          // "\"
inline constexpr uint32_t kRegKindPersonalContainer = 64; // "\. personal_root"
inline constexpr uint32_t kRegKindGroupContainer = 256;   // "\. group_root"
inline constexpr uint32_t kRegKindGroupFolder = 512;
inline constexpr uint32_t kRegKindOwnShared = 1024;       // a folder shared by the user
inline constexpr uint32_t kRegKindExternalGroupBit = 2048;
inline constexpr uint32_t kRegKindExternalGroupFolder = 2560;
inline constexpr uint32_t kRegKindPublicContainer = 4096; // "\. public_root"
inline constexpr uint32_t kRegKindPublicFolder = 8192;
inline constexpr uint32_t kRegKindGroupFolderOther = 1049088;

// Exactly the four group and public folder kinds (the ones that carry a
// group permission block).
constexpr bool IsGroupOrPublicKind(uint32_t kind) {
  return kind == kRegKindGroupFolder || kind == kRegKindExternalGroupFolder || kind == kRegKindPublicFolder ||
         kind == kRegKindGroupFolderOther;
}

class CSyncRootRegistry;

// One path's lookup remembered: what it found, valid while no registry
// has changed since (see ChangeCount). A holder keeps one with the item it
// concerns and passes it to each lookup of that item; any path may come
// with it (another path is looked up again and remembered instead). Safe
// to share between threads.
class RootLookupMemo {
 public:
  RootLookupMemo() = default;
  RootLookupMemo(const RootLookupMemo&) = delete;
  RootLookupMemo& operator=(const RootLookupMemo&) = delete;

 private:
  friend class CSyncRootRegistry;
  struct Found {
    const FileAdvancedInfo* exact = nullptr;
    const FileAdvancedInfo* nearest = nullptr;
    const FileAdvancedInfo* farthestGroup = nullptr;
    uint32_t kinds = 0;
  };
  // Held for a copy in or out alone.
  class Guard {
   public:
    explicit Guard(RootLookupMemo& memo) : m_memo(memo) {
      while (m_memo.m_busy.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~Guard() { m_memo.m_busy.clear(std::memory_order_release); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    RootLookupMemo& m_memo;
  };

  std::atomic_flag m_busy;
  const CSyncRootRegistry* m_registry = nullptr;
  uint64_t m_count = 0;
  std::u16string m_path;
  uint64_t m_stamp = 0;  // the holder's stamp of m_path (0 none)
  Found m_found;
};

class CSyncRootRegistry {
 public:
  // Registers the five default roots ("\", the personal, shared, group and
  // public containers).
  CSyncRootRegistry();
  ~CSyncRootRegistry();
  CSyncRootRegistry(const CSyncRootRegistry&) = delete;
  CSyncRootRegistry& operator=(const CSyncRootRegistry&) = delete;

  // Registers a folder with these four fields, the others at their
  // defaults; an entry already there is overwritten whole.
  void RegisterBasicRoot(std::u16string_view path, uint32_t kind, int64_t id, int32_t permission);
  // Registers a folder with the full record. The 24-byte permission block
  // is copied only for the group and public kinds and a non-null pointer.
  void RegisterRoot(std::u16string_view path, uint32_t kind, std::u16string_view ownerName, int32_t subKind,
                    int64_t id, int32_t extraValue, int32_t permission, int64_t extraValue8,
                    const void* permissionBlock, int32_t writeFlag, int64_t stamp);
  // Points the id's index entry at the path (the topmost folder registered
  // with an id keeps it); nothing for id 0 or an empty path.
  void SetIdPath(int64_t id, std::u16string_view path);
  // Removes a folder and every id entry that points at it.
  void UnregisterRoot(std::u16string_view path);
  // 1 when a registered folder applies to the path, else 0 (the record is
  // then left as it was when the path is empty, does not begin with "\" or
  // nothing is registered).
  int FindRootForPath(std::u16string_view path, FileAdvancedInfoWithParent& out) const;
  // The same, remembered in the memo: while no registry changed and the
  // memo holds this path, the entries are not looked up again. A holder
  // that can tell when its path stays the same passes a stamp of it (see
  // FindRememberedRights); 0 for none.
  int FindRootForPath(std::u16string_view path, FileAdvancedInfoWithParent& out, RootLookupMemo& memo,
                      uint64_t stamp = 0) const;
  // The three fields of the remembered FindRootForPath's answer that a
  // rights test reads, as that lookup leaves them in a record at its
  // defaults (kind 0 and permission 0 where no registered folder applies).
  struct RootRights {
    uint32_t kind = 0;           // the item's
    int32_t permission = 0;      // the item's
    uint32_t ancestorKinds = 0;
  };
  RootRights FindRootRights(std::u16string_view path, RootLookupMemo& memo, uint64_t stamp = 0) const;
  // The rights remembered in the memo for the holder's stamp, without the
  // path: true while no registry changed since a lookup made or met with
  // that stamp (not 0) and no other path was looked up with the memo since.
  // The stamp is the holder's promise: a value it gives only while the path
  // it would look up is the one it gave with the stamp.
  bool FindRememberedRights(uint64_t stamp, RootLookupMemo& memo, RootRights& out) const;
  // The whole answer of the memo's FindRootForPath the same way, into `out`
  // with the result in `result`: true under the same terms, unless the path
  // itself is registered (its record takes the path: look it up with it).
  bool FindRememberedRoot(uint64_t stamp, RootLookupMemo& memo, FileAdvancedInfoWithParent& out,
                          int& result) const;
  // True when the path's parent (the path cut at its last "\") is
  // registered with write flag 0.
  bool IsParentReadOnly(std::u16string_view path) const;

  // The registered record of exactly this path and the path the id's
  // index entry holds (for tests and diagnostics); false when absent.
  bool GetEntry(std::u16string_view path, FileAdvancedInfo& out) const;
  bool GetIdPath(int64_t id, std::u16string& out) const;

  // The count of changes of every registry of the process (and of the one
  // published): it moves with each write that changes what a lookup reads,
  // never for a write that leaves everything as it was.
  static uint64_t ChangeCount();

 private:
  // Keys are looked up by view (a lowered key on the stack, a cut of it).
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::u16string_view key) const { return std::hash<std::u16string_view>{}(key); }
  };

  using Found = RootLookupMemo::Found;
  Found CollectLocked(std::u16string_view key) const;
  Found RememberedLocked(std::u16string_view path, RootLookupMemo& memo, uint64_t stamp) const;
  // The memo's answer kept for `stamp` while the registry is as it was then
  // (the registry lock held); false when there is none.
  bool MemoFoundLocked(uint64_t stamp, RootLookupMemo& memo, Found& found) const;
  static RootRights RightsOf(const Found& found);
  static int ApplyFound(std::u16string_view path, const Found& found, FileAdvancedInfoWithParent& out);
  void StoreLocked(FileAdvancedInfo&& record);
  // True when the index changed.
  bool UpdateIdIndexLocked(int64_t id, const std::u16string& path);

  mutable std::shared_mutex m_lock;
  std::unordered_map<std::u16string, FileAdvancedInfo, KeyHash, std::equal_to<>> m_paths;
  std::map<int64_t, std::u16string> m_ids;
};

// The process's registry, or null before the control object published it.
CSyncRootRegistry* GetSyncRootRegistry();
// Publishes the registry (null withdraws it); the owner keeps it alive
// until it has withdrawn it.
void PublishSyncRootRegistry(CSyncRootRegistry* registry);
