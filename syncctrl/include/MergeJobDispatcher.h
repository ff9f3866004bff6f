#pragma once
// The merge step's order of work for the first sync of a root: the
// determine step files every item that got a schedule, and the merge loop
// takes them back one by one: transfers and conflicts first, parents before
// children; then moves and renames, children before parents; deletions last,
// parents first. A transfer inside the folder that is deleted first is
// dropped. Paths are relative paths, compared by their UTF-16 units.
//
// Filled and emptied on the root's sync thread only; the job count and the
// switch are atomic, so the state report may read them from any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "SyncResults.h"

class CMergeJobDispatcher {
 public:
  CMergeJobDispatcher() = default;
  CMergeJobDispatcher(const CMergeJobDispatcher&) = delete;
  CMergeJobDispatcher& operator=(const CMergeJobDispatcher&) = delete;

  // Takes the path for schedules 1 to 10; discards it when switched off,
  // for any other schedule, and for a transfer below the top deletion.
  void AddJob(std::u16string_view path, int32_t schedule);
  // The next path: transfers, then moves, then deletions. False when
  // switched off or when no job is held.
  bool PopJob(std::u16string& out);

  int32_t GetJobCount() const { return m_jobCount.load(std::memory_order_acquire); }
  bool IsEnabled() const { return m_enabled.load(std::memory_order_acquire); }
  // The sync run switches it off when the first sync ends; nothing switches
  // it on again but a resumed rerun.
  void SetEnabled(bool enabled) { m_enabled.store(enabled, std::memory_order_release); }

 private:
  // The paths of one order. The determine step files paths in bulk and the
  // merge loop then takes them back, so paths filed since the last pop are
  // only appended, their units end to end in one buffer (no allocation of
  // their own); the next pop sorts them at once (from the units they all
  // share on, 24 UTF-16 units at a time, held beside each path as six
  // integers, so that the sort compares no text and reads each path once
  // per 24 units) into a run, taken from its front (the largest-first
  // order's run is arranged reversed). A pop copies the path out and
  // frees nothing, the path a few pops ahead fetched meanwhile. Paths
  // filed while a run is taken go to a heap beside it; a pop takes the
  // better of the run's next path and the heap's top.
  class PathQueue {
   public:
    explicit PathQueue(bool largestFirst, bool keepTop = false)
        : m_largestFirst(largestFirst), m_keepTop(keepTop) {}
    bool Empty() const { return m_fresh.Empty() && m_head == m_run.Count() && m_late.empty(); }
    void Push(std::u16string_view path);
    // The first path of a smallest-first queue kept with keepTop (false
    // when empty).
    bool Top(std::u16string_view& top) const;
    // The next path; the queue is not empty.
    void Pop(std::u16string& out);

   private:
    // Paths end to end in one buffer, so that filing copies each path once
    // (and the buffer's growth moves the units alone).
    class Paths {
     public:
      bool Empty() const { return m_spans.empty(); }
      size_t Count() const { return m_spans.size(); }
      std::u16string_view At(size_t i) const { return {m_units.get() + m_spans[i].offset, m_spans[i].size}; }
      void Add(std::u16string_view path);
      // The paths in a new order: places[i] is the one that comes i-th.
      void Arrange(const std::vector<uint32_t>& places);
      // Asks for the path's first units to be read into the cache.
      void Fetch(size_t i) const { __builtin_prefetch(m_units.get() + m_spans[i].offset); }
      void Clear();
      // Clear, and the buffers' memory given back.
      void Release();

     private:
      struct Span {
        size_t offset;
        size_t size;
      };
      std::unique_ptr<char16_t[]> m_units;
      size_t m_used = 0;
      size_t m_capacity = 0;
      std::vector<Span> m_spans;
    };

    bool Before(std::u16string_view a, std::u16string_view b) const { return m_largestFirst ? b < a : a < b; }
    void Settle();

    bool m_largestFirst;
    bool m_keepTop;
    Paths m_fresh;          // filed since the last pop, in filing order
    size_t m_freshTop = 0;  // with keepTop: the first of m_fresh
    Paths m_run;            // sorted; [m_head, m_run.Count()) not yet taken
    size_t m_head = 0;
    std::vector<std::u16string> m_late;  // a heap, its first path on top
  };

  PathQueue m_transfers{false};
  PathQueue m_deletes{false, true};
  PathQueue m_moves{true};
  std::atomic<int32_t> m_jobCount{0};
  std::atomic<bool> m_enabled{true};
};
