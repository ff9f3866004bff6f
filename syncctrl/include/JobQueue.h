#pragma once
// The change records of a sync root (JOB) and their queue. Local changes,
// push notices, the local delete confirmation and the sync actions push
// jobs; the monitoring loop pops them one at a time. Jobs in the folders
// the user works in (the priority judger's answer) go ahead of the others.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The kinds of change (EventChangeInfo). 0 and 6 have no meaning.
enum EventChangeInfo : int32_t {
  kChangeAdded = 1,                // item added (a local addition with other changes in its batch)
  kChangeDeleted = 2,              // item deleted, locally or on the server
  kChangeRenamed = 3,              // path -> new path, new name
  kChangeMoved = 4,                // path -> new path, other folder
  kChangeAddedFirst = 5,           // local addition, the first change of its path in the batch
  kChangeModified = 7,             // local item modified
  kChangeServerRefresh = 8,        // not used
  kChangePending = 9,              // items held pending
  kChangeReload = 10,              // reload a folder from the server
  kChangeUpdate = 11,              // update an item's path or information
  kChangeRevert = 12,              // revert an item (restore from the Recycle Bin ...)
  kChangeRevertOneDriveSetup = 13, // revert folders moved away by OneDrive setup
  kChangePushNotice = 14,          // change reported by a push notice
  kChangeManualReload = 15,        // resync of a path asked for by the user
};

// One queued change, copied by value into and out of the queue.
struct JOB {
  std::u16string path;        // relative to the sync root, leading "\" (kinds 3, 4: the former path)
  std::u16string new_path;    // kinds 3, 4: the new path, leading "\"
  std::u16string third_path;  // a push notice's third text
  int32_t server = 0;         // 0 a local change; 1 a push notice or a job the engine makes
  int32_t kind = 0;           // EventChangeInfo
  uint8_t folder = 0;         // 1 for a folder
  uint8_t pass_through = 0;   // set by the determine step, handed on to the action step
  uint8_t replaced = 0;       // a local deletion that stands for a modified file given a new name
  uint8_t priority = 0;       // set by CJobQueue::Push
  int64_t value1 = 0;         // the three trailing values: 0, 0 and -1 from every producer
  int64_t value2 = 0;
  int32_t value3 = -1;
};

// Tells whether a path lies in a folder the user is working in.
class IPriorityJudger {
 public:
  virtual ~IPriorityJudger() = default;
  virtual bool IsPriorityItem(const std::u16string& path) = 0;
};

class CJobQueue {
 public:
  CJobQueue();
  ~CJobQueue();
  CJobQueue(const CJobQueue&) = delete;
  CJobQueue& operator=(const CJobQueue&) = delete;

  void SetPriorityJudger(std::shared_ptr<IPriorityJudger> judger);
  // Queues a copy: a priority item without a related queued job goes after
  // the priority jobs already queued, every other job at the end. 1, or 0
  // when the copy cannot be made.
  int Push(const JOB& job);
  // Gives a job back at the head of its class (a priority job to the very
  // front). 1, or 0 when the copy cannot be made.
  int PushFront(const JOB& job);
  // Copies and removes the front job; false with `out` untouched when the
  // queue is empty.
  bool Pop(JOB& out);
  // True when a queued local add or modify (kinds 1, 7) has exactly this
  // path, case ignored.
  bool HasQueuedAdd(std::u16string_view path);
  // True when a queued local removal (kind 2) has exactly this path, case
  // ignored.
  bool HasQueuedLocalDelete(std::u16string_view path);
  // True when a queued local add or modify concerns the path (the path
  // itself, or an item inside it not in `excluded`); an empty path stands
  // for the whole sync root.
  bool HasPendingLocalChange(std::u16string_view path, const std::vector<std::u16string>& excluded);
  // True when a queued push notice of the server (kind 14) has exactly
  // this folder path, case ignored.
  bool HasQueuedPushNotice(std::u16string_view folder);
  // The number of queued jobs.
  size_t GetSize();

 private:
  // Priority jobs always form the head of the queue: Push and PushFront
  // put them before the first ordinary job, and Pop takes the head.
  std::deque<std::unique_ptr<JOB>> m_jobs;
  std::atomic<int32_t> m_count{0};
  std::mutex m_lock;
  std::shared_ptr<IPriorityJudger> m_judger;
  size_t m_priorityCount = 0;  // the length of the priority head
  // Numbers of jobs by a 64-bit key (a path's hash): open addressing with
  // linear probing, no allocation per key.
  class HashCounts {
   public:
    void Add(uint64_t key);
    void Remove(uint64_t key);
    bool Contains(uint64_t key) const;
    void Clear();

   private:
    struct Slot {
      uint64_t key;  // 0: empty
      uint32_t count;
    };
    size_t Home(uint64_t key) const;
    size_t Find(uint64_t key) const;  // the key's slot, or the empty one where it would go
    void Grow();
    std::vector<Slot> m_slots;  // a power of two long
    size_t m_used = 0;
  };

  // While a judger is set: hashes of the queued paths lower-cased, and of
  // every folder part of them (the text before each separator), each with
  // its number of jobs, so that the related-job test of a priority push is a
  // few lookups instead of a comparison with every queued job.
  HashCounts m_paths, m_folders;

  void AddPathLocked(const std::u16string& path);
  void RemovePathLocked(const std::u16string& path);
  bool HasRelatedJobLocked(const std::u16string& path) const;
};
