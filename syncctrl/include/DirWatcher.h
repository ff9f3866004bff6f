#pragma once
// The directory watcher of a sync root: reads the change notifications of
// the whole tree through one completion port, lets them settle for a quiet
// window of 1000 ms, has the local event analyzer condense them, checks
// each item and hands it to the sink.
//
// Threads: the completion thread (port and reads), the consumer (decodes
// buffers into the analyzer) and the monitor (drains the analyzer, calls
// the sink). The sink runs on the monitor thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LocalEventAnalyzer.h"
#include "plat/dirchange.h"
#include "plat/kobj.h"

inline constexpr uint32_t FILE_ACTION_ADDED = 1;
inline constexpr uint32_t FILE_ACTION_REMOVED = 2;
inline constexpr uint32_t FILE_ACTION_MODIFIED = 3;
inline constexpr uint32_t FILE_ACTION_RENAMED_OLD_NAME = 4;
inline constexpr uint32_t FILE_ACTION_RENAMED_NEW_NAME = 5;

// What the sink is told; valid only during the call.
struct stDIR_CHANGE_EVENT {
  uint32_t action = 0;          // 1, 2, 3, FILE_ACTION_MOVE, FILE_ACTION_RENAME
  uint32_t first_in_batch = 0;  // added: nothing else happened to the path in the batch
  uint32_t replaced = 0;        // removed: a modified file given a new name
  std::u16string old_path;      // moves and renames
  std::u16string path;          // relative to the watched folder, no leading separator
  uint32_t tick = 0;            // added, modified, moved and renamed: the buffer's tick count
  uint32_t modified = 0;        // moves and renames: also modified in the batch
  // 1 when a name of the path (or of the old path) is one Windows cannot
  // hold (HasNameWindowsCannotHold): such items are told whatever happened
  // to them, without the target check, and are never to be uploaded under
  // another name.
  uint32_t invalid_name = 0;
  // Names the item passed through within the batch (see stLOCAL_EVENT::via).
  std::vector<std::u16string> via_paths;
};

// Why changes below a folder may have gone unseen (stDIR_WATCH_LOST::kind).
// Every notice means: what was told of `path`'s subtree may be incomplete,
// build it again.
inline constexpr uint32_t kDirWatchOverflow = 1;    // notifications were dropped (the system's queue or the
                                                    // layer's cap overflowed); watching goes on
inline constexpr uint32_t kDirWatchGap = 2;         // `path` and everything below it are not watched (the
                                                    // system's limit of folder watches): its changes go
                                                    // unseen until a kDirWatchGapClosed notice for it
inline constexpr uint32_t kDirWatchGapClosed = 3;   // `path`'s subtree is watched again from now on; what
                                                    // changed in it meanwhile was not seen
inline constexpr uint32_t kDirWatchReadFailed = 4;  // the notifications can no longer be read: the watch has ended
inline constexpr uint32_t kDirWatchRootGone = 5;    // the watched folder was deleted, moved away, replaced by
                                                    // another or its volume unmounted: the watch has ended, and
                                                    // no removal below it was told

struct stDIR_WATCH_LOST {
  uint32_t kind = 0;    // kDirWatch*
  std::u16string path;  // the subtree, relative to the watched folder; empty: the whole folder
  uint32_t ended = 0;   // 1: the watch has ended (kinds 4 and 5); nothing more is told until Stop and Start
  uint32_t error = 0;   // kDirWatchReadFailed: the failed read's error code
};

// The watcher's sink. Both calls come on the watcher's monitor thread, one at
// a time and in the order of what they tell.
class IDirChangeEvent {
 public:
  virtual ~IDirChangeEvent() = default;
  virtual void OnChangeEvent(const stDIR_CHANGE_EVENT* event) = 0;
  // Changes may have been missed (the notice's kind says why and where).
  // Each kind is told once per occurrence; a watch that has ended says so
  // last and is also read from CDirWatcher::HasWatchEnded.
  virtual void OnWatchLost(const stDIR_WATCH_LOST* notice) = 0;
};

inline constexpr uint32_t kWatchBufferSize = 1600;
inline constexpr uint32_t kWatchFilter = 0x1B;  // file and folder names, size, last write
inline constexpr uint32_t kQuietWindowMs = 1000;
inline constexpr uint32_t kDefaultMaxEventHoldMs = 2000;

struct stWATCH_ENTRY {
  plat::KHandle hDir;
  uint8_t buffer[kWatchBufferSize] = {};
  uint32_t bytes = 0;
  plat::Overlapped overlapped;
  uint32_t tick = 0;
  std::u16string folder;  // long form
};

// One completed buffer on its way from the completion thread to the consumer.
struct stWATCH_BUFFER {
  plat::KHandle hDir;
  uint8_t buffer[kWatchBufferSize];
  uint32_t bytes;
  plat::Overlapped overlapped;
  uint32_t tick;
};

// Single producer, single consumer: a list that starts with a dummy node;
// the consumer's cursor (the node last taken) and the tail (the node last
// appended) are the only state the two threads share.
class CWatchBufferQueue {
 public:
  CWatchBufferQueue();
  ~CWatchBufferQueue();
  CWatchBufferQueue(const CWatchBufferQueue&) = delete;
  CWatchBufferQueue& operator=(const CWatchBufferQueue&) = delete;
  // Producer: appends, then frees the nodes the consumer has passed.
  void Push(stWATCH_BUFFER* buffer);
  // Consumer: the next buffer, or null.
  stWATCH_BUFFER* Pop();
  // Frees everything still queued (no thread may use the queue).
  void Clear();

 private:
  struct Node {
    Node* next = nullptr;
    stWATCH_BUFFER* item = nullptr;
  };
  Node* m_first;                 // producer: the list's start
  Node* m_last;                  // producer: the list's end
  std::atomic<Node*> m_cursor;   // consumer: the node last taken
  std::atomic<Node*> m_tail;     // the node last appended
};

class CDirWatcher {
 public:
  CDirWatcher();
  ~CDirWatcher();
  CDirWatcher(const CDirWatcher&) = delete;
  CDirWatcher& operator=(const CDirWatcher&) = delete;

  // Starts from no folders (a watch still running is stopped first).
  void Init(const std::vector<std::u16string>& folders, IDirChangeEvent* sink);
  // 1 when every folder is watched and the threads run, else 0 (nothing left running).
  int Start();
  // True once the watch that Start began has ended by itself (a failed read,
  // the watched folder gone): no change is told any more. False while it
  // runs, and after Stop or a new Init.
  bool HasWatchEnded() const;
  // Ends the threads, each given 3000 ms; one that outlives its wait runs
  // on with the port, the analyzer and the entries it uses, which stay
  // alive until it ends.
  void Stop();

  // The watched folder of an entry index (empty when out of range).
  std::u16string GetWatchedFolder(uint32_t index) const;
  CLocalEventAnalyzer& Analyzer();

  struct Core;

 private:
  std::shared_ptr<Core> m_core;
};
