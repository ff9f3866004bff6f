#pragma once
// The local event analyzer of a directory watcher: takes the raw change
// records of one batch, drops the engine's own changes, cancels out pairs
// that leave nothing behind, pairs a removal with a later addition of the
// same name into a move and an old name with a new name into a rename, and
// hands the watcher one list per batch, ordered by when each item last
// changed.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The folders a watcher watches, by entry index (the analyzer's back
// reference to its watcher).
class IWatchedFolders {
 public:
  virtual ~IWatchedFolders() = default;
  virtual std::u16string GetWatchedFolder(uint32_t index) const = 0;
};

// One notification record as the watcher decoded it.
struct stRAW_EVENT {
  uint32_t action = 0;   // the record's action code
  std::u16string path;   // relative to the watched folder
  uint32_t index = 0;    // watch entry
  uint32_t tick = 0;     // tick count of the buffer
};

// Actions of analyzed events beyond the system's 1 to 5.
inline constexpr uint32_t FILE_ACTION_MOVE = 4095;
inline constexpr uint32_t FILE_ACTION_RENAME = 4096;

// Move kinds.
inline constexpr uint32_t kMoveKindNone = 0, kMoveKindRename = 1, kMoveKindMove = 2;

struct stLOCAL_EVENT {
  uint32_t action = 0;       // 1, 2, 3, 4 (an unpaired old name), FILE_ACTION_MOVE, FILE_ACTION_RENAME
  std::u16string old_path;   // moves and renames: the former path
  std::u16string path;
  uint32_t move_kind = 0;
  // The entry's state before the latest change was merged in.
  struct Earlier {
    uint32_t action = 0;
    std::u16string old_path;
    std::u16string path;
    uint32_t move_kind = 0;
    uint8_t own = 0;
  } earlier;
  uint8_t added = 0;          // created within the batch
  uint8_t modified = 0;       // modified within the batch
  uint8_t first_in_batch = 0; // set by the watcher's dispatcher
  uint8_t replaced = 0;       // a removal standing for a modified file given a new name
  // Added under this name by a rename whose old name told nothing (a new
  // file renamed over the name, as editors save): the name may have held a
  // file before the batch, so a removal or rename of it later in the batch
  // does not cancel out.
  uint8_t renamed_in = 0;
  // Added under a name whose removal the batch holds (the item there
  // deleted and a new one made in its place): the name held an item before
  // the batch, so a removal or rename of the new one later in the batch
  // tells that removal.
  uint8_t removed_first = 0;
  // A move or rename of a file that the engine made itself (the engine's
  // record of that move was there when the watcher read it). The tree has
  // booked it already: a later step of the user's from the new name is told
  // from that name, not chained onto it (a -> b by the engine, b -> c by the
  // user is the user's b -> c, not a -> c passing b).
  uint8_t own = 0;
  // Moves and renames that went on from a name the item took within the
  // batch (a -> b -> c told as a -> c): the names it passed through, each of
  // which may have held a file that the move onto it replaced.
  std::vector<std::u16string> via;
  // 64 bits: a counter of 32 would pass its range after 2^31 events and
  // leave the output order undefined.
  uint64_t sequence = 0;
  uint32_t index = 0;
  uint32_t tick = 0;
};

class CLocalEventAnalyzer {
 public:
  CLocalEventAnalyzer() = default;
  CLocalEventAnalyzer(const CLocalEventAnalyzer&) = delete;
  CLocalEventAnalyzer& operator=(const CLocalEventAnalyzer&) = delete;

  // The watcher whose folders the entry indexes name.
  void SetWatcher(const IWatchedFolders* watcher) { m_pWatcher = watcher; }

  // Merges one raw event into the batch.
  void AddEvent(const stRAW_EVENT& raw);
  // The batch, ordered by sequence number; the map is emptied.
  std::vector<stLOCAL_EVENT> TakeEvents();
  // Gives an event back: it comes out of the next TakeEvents in the order
  // of its old sequence number.
  void RequeueEvent(const stLOCAL_EVENT& event);

 private:
  using Key = std::pair<std::u16string, uint32_t>;
  struct Pending {
    uint32_t action = 0;
    std::u16string path;
    uint32_t index = 0;
    uint32_t tick = 0;
  };

  bool _AnalyzingAdd(const stRAW_EVENT& raw, stLOCAL_EVENT& event);
  bool _AnalyzingModified(const stRAW_EVENT& raw, stLOCAL_EVENT& event);
  bool _AnalyzingRenameNew(const stRAW_EVENT& raw, stLOCAL_EVENT& event);
  void MergeLocked(stLOCAL_EVENT&& event);
  // True when an event of the batch names a path below `folder` of watch
  // entry `index`. Such changes inside a folder that is then renamed or
  // moved name its old path, where nothing is found when they are told: the
  // rename or move is told as modified, so that the folder is read again at
  // its new path.
  bool HasEventBelow(const std::u16string& folder, uint32_t index) const;
  // The batch entry of the pending removal that the addition `raw`
  // completes as a move (the same name removed from another folder of the
  // same watch just before), or the batch's end.
  std::map<Key, stLOCAL_EVENT>::iterator MoveSourceOf(const stRAW_EVENT& raw);
  // The addition `raw` told as the move (or rename) from the pending entry,
  // from the first path of its chain when it goes on from the entry's
  // earlier step (`chained`, ChainsOnto's answer); a chain takes the move or
  // rename kind from its two folders.
  void TellPaired(stLOCAL_EVENT& event, const stLOCAL_EVENT& entry, const stRAW_EVENT& raw, bool chained,
                  bool rename);
  std::u16string FullPath(const stRAW_EVENT& raw) const;
  // True when the move or rename of a file or folder from `from` to the raw event's
  // path is the engine's own: the engine recorded that move (or a chain of
  // its moves between the two) within the window of the event's tick.
  bool IsOwnMove(const std::u16string& from, const stRAW_EVENT& raw) const;
  // True when the step that `raw` ends (from the entry's name) goes on from
  // the entry's earlier move or rename, told as one chain; not when that
  // one was the engine's.
  bool ChainsOnto(const stLOCAL_EVENT& entry, const stRAW_EVENT& raw) const;
  // A step told on its own after the engine's move: the old name that move
  // left is none the step passed through (a removal merged in before the
  // step paired may have put it among them).
  static void DropOwnOldName(const stLOCAL_EVENT& entry, std::vector<std::u16string>& via);
  void ClearPendingRecord();

  std::map<Key, stLOCAL_EVENT> m_batch;
  // Events out of the map before TakeEvents (given back, or told apart from
  // a later change of their path); TakeEvents orders them with the map's
  // by sequence number.
  std::vector<stLOCAL_EVENT> m_output;
  Pending m_pending;
  uint8_t m_removalPending = 0;
  uint8_t m_oldNamePending = 0;
  uint64_t m_sequence = 0;
  const IWatchedFolders* m_pWatcher = nullptr;
  std::mutex m_lock;
};
