#pragma once
// The merge tree of one sync root: one item per file or folder, holding side
// by side what each source knows of it (0 the database log, 1 the local
// disk, 2 the server), its sync state, schedule and last result, the
// folder statistics every insertion and state change keeps current, a
// move/rename record, and per side the item's placeholder identity (its
// extra information, FILE_EXTRA_INFO_EX).
//
// CMergeRootDir is the sync root; the sync manager creates and owns it.
// Every other item is owned by its parent folder's children map, keyed by
// the name lower-cased with plat's case mapping.
//
// ---- The tree lock (one per tree, the root's TreeLock()) -------------------
// - Only the root's sync thread changes the tree: structure (add, insert,
//   attach, detach, rename, delete, clear), names, sources, sync state,
//   schedule, results, flags and marks. It does so holding TreeLock()
//   exclusive. Its own reads take nothing.
// - Every other thread (directory watcher, push, agent and query threads,
//   the provider's callbacks) reads the tree only while holding TreeLock()
//   shared, and keeps to lookups and extra-information reads there.
// - Nobody holds TreeLock() exclusive across a server request, a transfer
//   wait, a wait on the host or a provider call. Make the request first,
//   then take the lock and apply its answer.
// - The tree's own methods take no tree lock: the caller holds it as above.
//
// ---- The records mutex (one per tree, taken inside the item methods) --------
// The extra-information records are created and re-stored from query
// threads too, so every access to them goes through the item's accessors,
// which hold the root's records mutex for the access alone: reads hand out
// copies (GetFileExtraInfo) or run a visitor under the mutex
// (VisitFileExtraInfo, UpdateFileExtraInfo). The state-refresh and
// local-event marks are atomic bytes. No provider call and no registry
// call is made while the records mutex is held.
//
// ---- Lock order --------------------------------------------------------------
// The control object's manager lock, the tree lock, the records mutex, the
// sync-root registry's lock and the configuration locks, the database facade.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "FindItemHelpers.h"  // FILE_EXTRA_INFO, FILE_EXTRA_INFO_EX
#include "SyncResults.h"

class CMergeDir;
class CMergeFile;
class CMergeRootDir;
class HybridModule;
class RootLookupMemo;

// Item flag bits of the server and log flag words and of the extra
// information's item flags.
inline constexpr uint32_t kItemFlagMalware = 0x20000;
inline constexpr uint32_t kItemFlagSharingLink = 0x100000;
inline constexpr uint32_t kItemFlagLocked = 0x200000;
inline constexpr uint32_t kItemFlagBlocked = 0x800000;
inline constexpr uint32_t kItemFlagChildrenNotListed = 0x1000000;
inline constexpr uint32_t kItemFlagPlaceholderState = 0xB20000;

// The eight folder counters: files and folders anywhere below (tf, td),
// directly in the folder (sf, sd), below in state 3 (tfj, tdj) and below in
// state 2 (tff, tdf).
struct MERGE_STATISTICS {
  int32_t tf = 0;
  int32_t td = 0;
  int32_t sf = 0;
  int32_t sd = 0;
  int32_t tfj = 0;
  int32_t tdj = 0;
  int32_t tff = 0;
  int32_t tdf = 0;
  bool operator==(const MERGE_STATISTICS&) const = default;
};

// The blocked-extension test of a name (the control object's); until one is
// installed every name answers 0 (not blocked).
using FileLimitedTest = int (*)(std::u16string_view name);
void SetFileLimitedTest(FileLimitedTest test);

// A count that moves with every change an item's extra-information refresh
// reads: in any tree the records, names, places, resource keys and source
// times of items, the root paths, and the sync-root registry's changes.
// The same count at two moments means none of these changed in between.
uint64_t MergeChangeCount();

// A name the tree takes: not empty, not "." or "..", no "\", "/" or NUL.
bool IsValidMergeItemName(std::u16string_view name);

// An item's extra-information record: absent, present with the default
// values, or present with values of its own. The values are kept in one
// block (the numbers, then the five texts one after another) rather than
// as a FILE_EXTRA_INFO_EX, whose five strings and padding cost more than
// the values of a typical record. A present record with the default
// values shares one block that is never written, so the many records made
// empty cost no memory; reads never allocate, and a store gives the record
// a block of its own (or the shared one again when the values are the
// defaults).
class ExtraInfoRecord {
 public:
  ExtraInfoRecord() = default;
  ~ExtraInfoRecord();
  ExtraInfoRecord(const ExtraInfoRecord&) = delete;
  ExtraInfoRecord& operator=(const ExtraInfoRecord&) = delete;

  explicit operator bool() const { return m_block != nullptr; }
  // Present with the default values when absent.
  void MakePresent();

  // ---- reads (present records only) ----
  FILE_EXTRA_INFO_EX Load() const;
  void LoadInto(FILE_EXTRA_INFO_EX& values) const;
  std::u16string_view ResourceKey() const;
  std::u16string_view LinkType() const;      // the second text
  std::u16string_view LocationPath() const;  // the fifth text
  uint32_t Rights() const;
  uint64_t ResourceNo() const;
  uint64_t LinkShareNo() const;
  uint64_t PermissionNo() const;
  uint32_t FileStateBits() const;
  uint32_t FolderShareBits() const;
  // The flat form (texts cut as CopyItemAttributes cuts them).
  void CopyTo(FILE_EXTRA_INFO& flat) const;
  // True when the flat form gives the same values back.
  bool FitsFlatForm() const;
  // Every field equal.
  bool SameAs(const ExtraInfoRecord& other) const;
  // Any field but the location path and the stamp different.
  bool DiffersFrom(const ExtraInfoRecord& other) const;

  // ---- writes (present from then on; std::bad_alloc when memory is short) ----
  void Store(const FILE_EXTRA_INFO_EX& values);
  // The flat record, each text up to its field's terminator (or the
  // field's end), as AssignFileExtraInfo reads it.
  void Store(const FILE_EXTRA_INFO& flat);
  void SetFileStateBits(uint32_t bits);
  void SetRights(uint32_t rights);

 private:
  struct Block;
  static Block* Shared();
  void Take(Block* block);
  Block* Own();
  template <class Values>
  void StoreTexts(const std::u16string_view (&texts)[5], const Values& values);
  Block* m_block = nullptr;
};

class CMergeBase {
 public:
  enum Source : int32_t { kSourceLog = 0, kSourceLocal = 1, kSourceServer = 2 };
  // Presence bits.
  static constexpr uint8_t kPresentLog = 1;
  static constexpr uint8_t kPresentLocal = 2;
  static constexpr uint8_t kPresentServer = 4;
  // Extra-information sides.
  static constexpr int32_t kSideLocal = 1;
  static constexpr int32_t kSideServer = 2;

  virtual ~CMergeBase();
  CMergeBase(const CMergeBase&) = delete;
  CMergeBase& operator=(const CMergeBase&) = delete;

  // ---- the virtual operations ----
  virtual std::u16string GetLocalPath() const = 0;
  // Bounded formatting: false (the buffer holds a cut, terminated text) when
  // the path does not fit, or without parent or root.
  virtual bool FormatLocalPath(char16_t* buffer, size_t capacity) const = 0;
  virtual std::u16string GetServerPath() const = 0;
  virtual bool FormatServerPath(char16_t* buffer, size_t capacity) const = 0;
  virtual bool IsLocked() const = 0;
  virtual void SetLockOwner(std::u16string_view owner) = 0;
  virtual std::u16string GetLockOwner() const = 0;
  // Only while the item exists locally: writes the value into the
  // permission of both records when both exist (a file turns a value with
  // bit 4 into 1 when toReadOnly is set).
  virtual void SetExtraInfoState(int32_t value, bool toReadOnly) = 0;
  virtual bool IsDir() const = 0;
  virtual uint32_t GetLogFlags() const { return m_logFlags; }

  // ---- names and paths ----
  const std::u16string& GetName() const { return m_name; }
  // False (name unchanged, Warning line) for a name the tree does not take.
  bool SetName(std::u16string_view name);
  CMergeDir* GetParent() const { return m_pParent; }
  CMergeRootDir* GetRoot() const { return m_pRoot; }
  // The parent's relative path, "\" and the name; empty without parent.
  std::u16string GetRelativePath() const;
  bool FormatRelativePath(char16_t* buffer, size_t capacity) const;
  bool HasDesktopIni() const;

  // ---- sources ----
  bool ExistsIn(int32_t source) const;
  void SetExistsIn(int32_t source, bool present);
  uint8_t GetPresence() const { return m_presence; }
  // The size known from a source: a file's per-source size, 0 for a folder,
  // -1 for any other source.
  virtual int64_t GetSize(int32_t source) const;
  virtual void SetSize(int32_t source, int64_t size);
  int64_t GetSourceStamp(int32_t source) const;
  bool TryGetSourceStamp(int32_t source, int64_t& time) const;
  void SetSourceStamp(int64_t time, int32_t source);

  // ---- keys and flags ----
  const std::u16string& GetServerResourceKey() const { return m_serverResourceKey; }
  // Stores the key; the server record (read first when empty) takes it too,
  // with its item flags cleared, when its own key differs.
  void SetServerResourceKey(std::u16string_view key);
  // The same without reading the placeholder: the caller has read the
  // server record first (for writers holding the tree lock).
  void StoreServerResourceKey(std::u16string_view key);
  const std::u16string& GetLogResourceKey() const { return m_logResourceKey; }
  void SetLogResourceKey(std::u16string_view key);
  bool IsSameResourceAsRoot() const;
  uint32_t GetServerFlags() const { return m_serverFlags; }
  void SetServerFlags(uint32_t flags) { m_serverFlags = flags; }
  uint32_t GetRawLogFlags() const { return m_logFlags; }
  void SetLogFlags(uint32_t flags) { m_logFlags = flags; }

  // ---- state ----
  FILE_SYNC GetSyncState() const { return m_syncState; }
  // The field alone; the folder counters are the caller's (see ChangeSyncState).
  void SetSyncState(FILE_SYNC state) { m_syncState = state; }
  // Sets the state and moves the item's job and failure counts in its
  // ancestors' statistics accordingly.
  void ChangeSyncState(FILE_SYNC state);
  SCHEDULE GetSchedule() const { return m_schedule; }
  void SetSchedule(SCHEDULE schedule) { m_schedule = schedule; }
  int32_t GetLastResult() const { return m_lastResult; }
  void SetLastResult(int32_t result) { m_lastResult = result; }
  int32_t GetAbnormalMark() const { return m_abnormal; }
  int32_t GetDeleteFolderType() const { return m_deleteFolderType; }
  void SetDeleteFolderType(int32_t type) { m_deleteFolderType = type; }
  uint8_t GetDeleteDetermineMark() const { return m_deleteDetermine; }
  void SetDeleteDetermineMark(uint8_t v) { m_deleteDetermine = v; }
  int32_t GetLogIconState() const { return m_logIconState; }
  void SetLogIconState(int32_t state) { m_logIconState = state; }
  uint8_t GetPendingOriginMark() const { return m_pendingOrigin; }
  void SetPendingOriginMark(uint8_t v) { m_pendingOrigin = v; }
  uint8_t GetPendingNotifiedMark() const { return m_pendingNotified; }
  void SetPendingNotifiedMark(uint8_t v) { m_pendingNotified = v; }
  uint8_t GetPendingNoticeMark() const { return m_pendingNotice; }
  void SetPendingNoticeMark(uint8_t v) { m_pendingNotice = v; }
  uint8_t GetLocalDeleteFailedMark() const { return m_localDeleteFailed; }
  void SetLocalDeleteFailedMark(uint8_t v) { m_localDeleteFailed = v; }
  bool NeedsStateRefresh() const { return m_stateRefresh.load(std::memory_order_acquire) != 0; }
  void SetStateRefresh(bool value) { m_stateRefresh.store(value ? 1 : 0, std::memory_order_release); }
  void ClearStateRefresh() { SetStateRefresh(false); }

  // ---- move/rename record ----
  // False (first record kept, trace line) while a record is attached.
  bool SetMoveRenameInfo(std::u16string_view newName, std::u16string_view destinationFolder, int32_t kind,
                         bool localSide);
  void ReleaseMoveRenameInfo();
  const SYNC_MOVE_ADDITIONAL_INFO* GetMoveRenameInfo() const { return m_moveInfo.get(); }

  // ---- extra information (under the records mutex) ----
  // A copy of the side's record: side 1 the local record, read from the
  // placeholder while missing or empty; side 2 the server record, read the
  // same way (and the local one with it while that is missing or empty).
  // Empty (with a log line) for any other side.
  std::optional<FILE_EXTRA_INFO_EX> GetFileExtraInfo(int32_t side);
  // While one lives, the calling thread reads the item's placeholder
  // identity from its file once: the records of an item that is no
  // placeholder yet stay empty, and each look at them would read the file
  // again. Only for a stretch in which nothing changes the item's own
  // placeholder; one already living on the thread for another item makes a
  // nested one idle. A nested one of the same item shares the read, and its
  // end (before a change of the placeholder) ends the read for both.
  class IdentityReadScope {
   public:
    explicit IdentityReadScope(const CMergeBase* item);
    ~IdentityReadScope() { End(); }
    IdentityReadScope(const IdentityReadScope&) = delete;
    IdentityReadScope& operator=(const IdentityReadScope&) = delete;
    void End();

   private:
    const CMergeBase* m_item = nullptr;
    bool m_active = false;
  };
  // Runs `visit(const FILE_EXTRA_INFO_EX*)` on the side's values as they are
  // (null when not created), under the records mutex; reads no placeholder.
  // The values are unpacked for the visit: keep the pointer no longer.
  template <class Visit>
  auto VisitFileExtraInfo(int32_t side, Visit&& visit) const;
  // The same with the side's record as it is kept (null when not created),
  // for a reader of a few values: nothing is unpacked.
  template <class Visit>
  auto VisitExtraInfoRecord(int32_t side, Visit&& visit) const;
  // Runs `update(FILE_EXTRA_INFO_EX&)` on the side's values (the defaults
  // when missing) and stores them; false for another side.
  template <class Update>
  bool UpdateFileExtraInfo(int32_t side, Update&& update);
  // Stores a flat record for a side (1 both records, 2 the server record),
  // keeps the state-refresh mark and the blocked bit, and registers a
  // changed folder in the sync-root registry.
  void SetFileExtraInfo(const FILE_EXTRA_INFO& record, int32_t side);
  bool ExtraInfoDiffers();
  bool HasPlaceholderStateFlags();
  // In the local record's location path every occurrence of oldText
  // (letter case ignored) becomes newText.
  void ReplaceLocalExtraPath(std::u16string_view oldText, std::u16string_view newText);
  // Re-stores the local record of the items along the item's server path
  // (the first component's item excepted).
  void RefreshAncestorExtraInfo();
  bool IsInOwnSharedFolder();
  bool IsParentInOwnSharedFolder();

 protected:
  CMergeBase() = default;
  // Records one source's data (the parts common to files and folders).
  void RecordSourceCommon(int32_t source, int64_t time, std::u16string_view resourceKey);
  bool TakeName(std::u16string_view name);
  std::mutex& RecordsMutex() const;
  HybridModule& Hybrid() const;
  // The flat placeholder identity, read outside the records mutex.
  FILE_EXTRA_INFO ReadPlaceholderIdentity();
  void RegisterFolder(const FILE_EXTRA_INFO& record);
  // One item's part of RefreshAncestorExtraInfo, and its walk by names.
  void RestoreLocalExtraInfo();
  // True when the local record was there (no placeholder was read).
  bool RestoreLocalExtraInfoNow();
  void RefreshAlongPath();

  friend class CMergeDir;
  friend class MergeChildTable;

  int32_t m_deleteFolderType = -1;
  uint8_t m_deleteDetermine = 0;
  uint8_t m_localDeleteFailed = 0;
  std::atomic<uint8_t> m_stateRefresh{0};
  CMergeRootDir* m_pRoot = nullptr;
  int64_t m_time[3] = {0, 0, 0};
  std::u16string m_serverResourceKey;
  std::u16string m_logResourceKey;
  FILE_SYNC m_syncState = FILE_SYNC_UNDETERMINED;
  SCHEDULE m_schedule = SCHEDULE_NO;
  int32_t m_abnormal = 0;
  int32_t m_lastResult = SYNC_RES_UNKNOWN;
  int32_t m_logIconState = -1;
  uint8_t m_pendingOrigin = 0;
  uint8_t m_pendingNotified = 0;
  uint8_t m_pendingNotice = 1;
  uint8_t m_presence = 0;
  CMergeDir* m_pParent = nullptr;
  std::u16string m_name;
  std::unique_ptr<SYNC_MOVE_ADDITIONAL_INFO> m_moveInfo;
  uint32_t m_serverFlags = 0;
  uint32_t m_logFlags = 0;
  ExtraInfoRecord m_serverExtra;
  ExtraInfoRecord m_localExtra;
};

// The server's version of a file as the decision to upload it saw it: the
// version the upload may replace, nothing when the decision saw the file
// nowhere on the server.
struct DecidedServerVersion {
  bool onServer = false;
  std::u16string key;
  int64_t size = -1;
  int64_t time = 0;
};

class CMergeFile : public CMergeBase {
 public:
  explicit CMergeFile(std::u16string_view name);
  ~CMergeFile() override;

  std::u16string GetLocalPath() const override;
  bool FormatLocalPath(char16_t* buffer, size_t capacity) const override;
  std::u16string GetServerPath() const override;
  bool FormatServerPath(char16_t* buffer, size_t capacity) const override;
  bool IsLocked() const override { return (m_serverFlags & kItemFlagLocked) != 0; }
  void SetLockOwner(std::u16string_view owner) override { Locks().owner = std::u16string(owner); }
  std::u16string GetLockOwner() const override {
    return m_locks && m_locks->owner ? *m_locks->owner : std::u16string();
  }
  void SetExtraInfoState(int32_t value, bool toReadOnly) override;
  bool IsDir() const override { return false; }
  int64_t GetSize(int32_t source) const override;
  void SetSize(int32_t source, int64_t size) override;

  // Records one source's data on this file (name, root, abnormal mark,
  // presence, time, size, flags and key by source).
  void UpdateSource(std::u16string_view name, int64_t size, int64_t time, int32_t source,
                    std::u16string_view resourceKey, uint32_t flags, CMergeRootDir* root);
  // The abnormal-time check, then the source's presence, time and size.
  void SetSourceTimes(int64_t size, int64_t time, int32_t source);
  // Clears the source's presence bit, size and time.
  void ClearSource(int32_t source);

  std::optional<std::u16string> GetLockHolderName() const {
    return m_locks ? m_locks->holder : std::optional<std::u16string>();
  }
  void SetLockHolderName(std::u16string_view name) { Locks().holder = std::u16string(name); }
  // The user who last changed the server copy; "Unknown User" while unset.
  std::u16string GetLastModifierName() const {
    return m_locks && m_locks->modifier ? *m_locks->modifier : std::u16string(u"Unknown User");
  }
  void SetLastModifierName(std::u16string_view name) { Locks().modifier = std::u16string(name); }
  bool IsWaitingConflictAnswer() const { return m_conflictWait.load(std::memory_order_acquire) != 0; }
  void SetWaitingConflictAnswer(bool waiting) { m_conflictWait.store(waiting ? 1 : 0, std::memory_order_release); }
  uint8_t GetConflictSkipped() const { return m_conflictSkipped; }
  void SetConflictSkipped(uint8_t v) { m_conflictSkipped = v; }
  // Taken from the server side when the file's upload is decided and kept
  // until the upload is booked: a listing between the two refreshes the
  // server side, not this (its new version is one the decision never saw).
  // Null while no upload is decided.
  const DecidedServerVersion* GetDecidedServerVersion() const { return m_decided.get(); }
  void RecordDecidedServerVersion();
  void DropDecidedServerVersion() { m_decided.reset(); }

 private:
  // True when the time converts to zero UTC and the size differs from the
  // other side's (trace line then).
  bool IsAbnormalTime(int64_t size, int64_t time, int32_t source) const;
  template <class Format>
  bool FormatFromParent(char16_t* buffer, size_t capacity, Format format) const;

  // The lock holder's name, the lock owner and the last modifier: absent
  // until set, kept apart
  // so that the many files never locked carry one pointer.
  struct LockNames {
    std::optional<std::u16string> holder;
    std::optional<std::u16string> owner;
    std::optional<std::u16string> modifier;
  };
  LockNames& Locks() {
    if (!m_locks) m_locks = std::make_unique<LockNames>();
    return *m_locks;
  }

  int64_t m_size[3] = {0, 0, 0};
  std::unique_ptr<LockNames> m_locks;
  std::unique_ptr<DecidedServerVersion> m_decided;
  std::atomic<uint8_t> m_conflictWait{0};
  uint8_t m_conflictSkipped = 0;
  // The change count at which this file's refresh last changed nothing,
  // kept while the count fits 32 bits (0 never): the next refresh at that
  // count is skipped. It takes bytes the item's alignment left unused.
  std::atomic<uint32_t> m_refreshIdleAt{0};

  friend class CMergeBase;
};

// A folder's children by key: the name lower-cased with plat's case
// mapping, unless the child was attached or renamed under another name.
// Open addressing with linear probing over slots of the key's hash, the
// child's kind and the child, so that a lookup builds no key, hashes the
// name as it lower-cases it, and reads no child whose hash differs. Keys
// equal to the child's lower-cased name are not stored (the name is
// compared); the few others are kept apart.
class MergeChildTable {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  MergeChildTable() = default;
  ~MergeChildTable();
  MergeChildTable(const MergeChildTable&) = delete;
  MergeChildTable& operator=(const MergeChildTable&) = delete;
  void swap(MergeChildTable& other) noexcept;

  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  // The slot of the key `name` (compared without regard to case), or npos.
  size_t Find(std::u16string_view name) const { return Find(name, Hash(name)); }
  // The same with the key's hash taken before (`Hash`).
  size_t Find(std::u16string_view name, uint32_t hash) const;
  static uint32_t Hash(std::u16string_view name);
  CMergeBase* At(size_t slot) const { return m_slots[slot].item; }
  bool IsDirAt(size_t slot) const { return (m_slots[slot].flags & kDir) != 0; }
  // Enters a child under the key `name` (absent from the table).
  void Insert(std::u16string_view name, CMergeBase* item) { Insert(name, item, Hash(name)); }
  void Insert(std::u16string_view name, CMergeBase* item, uint32_t hash);
  // Removes a slot; other slots may move (slot numbers taken before no
  // longer hold).
  void EraseAt(size_t slot);
  // The child's key (false when it is not in the table).
  bool KeyOf(const CMergeBase* item, std::u16string& key) const;
  // After the child's name changed: its key is kept apart when the new
  // name no longer gives it, and no longer kept when it does.
  void NameChanged(const CMergeBase* item, std::u16string_view key);
  // Runs `visit(CMergeBase*)` on every child (slot order).
  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (size_t i = 0; i <= m_mask && m_slots; ++i)
      if (m_slots[i].item) visit(m_slots[i].item);
  }

 private:
  static constexpr uint32_t kDir = 1;    // the child is a folder
  static constexpr uint32_t kApart = 2;  // its key is in m_apart
  struct Slot {
    uint32_t hash;
    uint32_t flags;
    CMergeBase* item;
  };
  bool KeyMatches(const Slot& slot, std::u16string_view name) const;
  void Grow();

  Slot* m_slots = nullptr;
  uint32_t m_size = 0;
  uint32_t m_mask = 0;  // capacity - 1 (a power of two), 0 before the first slot
  std::unique_ptr<std::unordered_map<const CMergeBase*, std::u16string>> m_apart;
};

class CMergeDir : public CMergeBase {
 public:
  explicit CMergeDir(std::u16string_view name);
  ~CMergeDir() override;

  std::u16string GetLocalPath() const override;
  bool FormatLocalPath(char16_t* buffer, size_t capacity) const override;
  std::u16string GetServerPath() const override;
  bool FormatServerPath(char16_t* buffer, size_t capacity) const override;
  bool IsLocked() const override { return false; }
  void SetLockOwner(std::u16string_view) override {}
  std::u16string GetLockOwner() const override { return {}; }
  void SetExtraInfoState(int32_t value, bool toReadOnly) override;
  bool IsDir() const override { return true; }
  uint32_t GetLogFlags() const override;

  // ---- building and changing (sync thread, tree lock exclusive) ----
  // New children: null (Warning line) for a name the tree does not take.
  CMergeDir* AddSubDir(std::u16string_view name, int64_t time, int32_t source, std::u16string_view resourceKey);
  CMergeFile* AddSubFile(std::u16string_view name, int64_t size, int64_t time, int32_t source,
                         std::u16string_view resourceKey, uint32_t flags);
  // Records one source's data on this existing folder.
  void UpdateSubDirSource(std::u16string_view parentRelativePath, std::u16string_view name, int64_t time,
                          int32_t source, std::u16string_view resourceKey, CMergeRootDir* root);
  // Puts an item under its name's key; an item already under that key is
  // destroyed (a folder displaced by a folder gives its children to the
  // new one first). 0 for a null child.
  int InsertChild(CMergeBase* child);
  // Puts an item under the key of `name` unless the key is taken. True when
  // it was attached; otherwise the caller still owns it.
  bool AttachChild(std::u16string_view name, CMergeBase* child);
  // Moves a child from one key to another; 0 when the old key is absent or
  // the new name is one the tree does not take. A file held under the new
  // key is destroyed; a folder held there gives its children to the moved
  // folder. A file cannot take over a folder's key: 0, nothing changes.
  int RenameChild(std::u16string_view oldName, std::u16string_view newName);
  int DeleteChild(std::u16string_view name);
  // Hands a child to the caller, who owns it from then on.
  CMergeBase* DetachChild(std::u16string_view name);
  void ClearChildren();
  void RebuildRelativePath();

  // ---- lookups ----
  CMergeBase* FindChild(std::u16string_view name) const;
  CMergeDir* FindSubDir(std::u16string_view name) const;
  CMergeFile* FindSubFile(std::u16string_view name) const;
  CMergeDir* FindItem(std::u16string_view path) const;
  CMergeDir* FindNearestItem(std::u16string_view path, bool& found) const;
  CMergeDir* FindDir(std::u16string_view path) const;
  int CountChildrenIn(int32_t source, int32_t& files, int32_t& dirs) const;
  size_t ChildCount() const { return m_children.size(); }
  // Runs `visit(CMergeBase*)` on every direct child (table order).
  template <class Visit>
  void ForEachChild(Visit&& visit) const {
    m_children.ForEach(visit);
  }

  // ---- sources ----
  void ClearSourceRecursive(int32_t source, bool recursive);
  void SetSourceRecursive(int32_t source, bool present);

  // ---- marks ----
  bool IsChildListStale() const { return m_childListStale != 0; }
  void SetChildListStale(bool value) { m_childListStale = value ? 1 : 0; }
  bool GetLocalEventMark() const { return m_localEvent.load(std::memory_order_acquire) != 0; }
  void SetLocalEventMark(bool value) { m_localEvent.store(value ? 1 : 0, std::memory_order_release); }

  // ---- statistics ----
  const MERGE_STATISTICS& GetStatistics() const { return m_stats; }
  // Adds the delta to this folder and every ancestor (sf and sd to this
  // folder only); the delta is changed in place.
  void AddStatistics(MERGE_STATISTICS& delta);
  void UpdateStatisticsForChild(const CMergeBase* child, bool add);

  const std::u16string& GetRelativePathField() const { return m_relativePath; }

  // ---- extra information ----
  bool ContainsOwnSharedFolder();
  bool HasMoveRestriction();
  void ConvertToPlaceholder();
  // The registry lookups of this folder and of its items' parent folder
  // remembered (made on first use, kept with the folder).
  RootLookupMemo& RootMemo() const;

 protected:
  friend class CMergeBase;
  // Destroys the item under the key (taking it off the statistics).
  void DestroyEntry(size_t slot);
  // Hands E's children to `into` (inserted there, taken off E).
  void MoveChildrenInto(CMergeDir* from, CMergeDir* into);
  void ResetMap();
  CMergeDir* Walk(std::u16string_view path, bool& found) const;

  uint8_t m_childListStale = 0;
  std::atomic<uint8_t> m_localEvent{0};
  MERGE_STATISTICS m_stats;
  std::u16string m_relativePath;
  MergeChildTable m_children;
  mutable std::atomic<RootLookupMemo*> m_rootMemo{nullptr};
  // The change count at which this folder's refresh last changed nothing
  // (0 never): the next one at that count is skipped.
  std::atomic<uint64_t> m_refreshIdleAt{0};
};

class CMergeRootDir : public CMergeDir {
 public:
  // The root of a sync folder at `localRootPath` (no trailing separator);
  // its server resource key is "top".
  explicit CMergeRootDir(std::u16string_view localRootPath, HybridModule* hybrid = nullptr);
  ~CMergeRootDir() override;

  const std::u16string& GetLocalRootPath() const { return m_localRootPath; }
  void SetLocalRootPath(std::u16string_view path);
  const std::u16string& GetServerRootPath() const { return m_serverRootPath; }
  void SetServerRootPath(std::u16string_view path);

  // The tree lock and the records mutex (see the top of this file).
  std::shared_mutex& TreeLock() const { return m_treeLock; }
  std::mutex& RecordsLock() const { return m_recordsLock; }
  // The placeholder binding the tree reads identities through (the
  // process's by default).
  HybridModule& Hybrid() const;

 private:
  std::u16string m_localRootPath;
  std::u16string m_serverRootPath;
  HybridModule* m_hybrid = nullptr;
  mutable std::shared_mutex m_treeLock;
  mutable std::mutex m_recordsLock;
};

template <class Visit>
auto CMergeBase::VisitFileExtraInfo(int32_t side, Visit&& visit) const {
  std::lock_guard<std::mutex> lock(RecordsMutex());
  const ExtraInfoRecord* slot = side == kSideLocal ? &m_localExtra : side == kSideServer ? &m_serverExtra : nullptr;
  if (!slot || !*slot) return visit(static_cast<const FILE_EXTRA_INFO_EX*>(nullptr));
  FILE_EXTRA_INFO_EX values;
  slot->LoadInto(values);
  return visit(static_cast<const FILE_EXTRA_INFO_EX*>(&values));
}

template <class Visit>
auto CMergeBase::VisitExtraInfoRecord(int32_t side, Visit&& visit) const {
  std::lock_guard<std::mutex> lock(RecordsMutex());
  const ExtraInfoRecord* slot = side == kSideLocal ? &m_localExtra : side == kSideServer ? &m_serverExtra : nullptr;
  return visit(slot && *slot ? slot : static_cast<const ExtraInfoRecord*>(nullptr));
}

template <class Update>
bool CMergeBase::UpdateFileExtraInfo(int32_t side, Update&& update) {
  if (side != kSideLocal && side != kSideServer) return false;
  std::lock_guard<std::mutex> lock(RecordsMutex());
  auto& slot = side == kSideLocal ? m_localExtra : m_serverExtra;
  FILE_EXTRA_INFO_EX values;
  if (slot) slot.LoadInto(values);
  update(values);
  slot.Store(values);
  return true;
}

// Whether two records differ in any field but the location path and the stamp.
bool FileExtraInfoDiffers(const FILE_EXTRA_INFO_EX& a, const FILE_EXTRA_INFO_EX& b);
