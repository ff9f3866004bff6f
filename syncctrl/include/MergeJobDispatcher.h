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
#include <string>
#include <vector>

#include "SyncResults.h"

class CMergeJobDispatcher {
 public:
  CMergeJobDispatcher() = default;
  CMergeJobDispatcher(const CMergeJobDispatcher&) = delete;
  CMergeJobDispatcher& operator=(const CMergeJobDispatcher&) = delete;

  // Takes the path for schedules 1 to 10; discards it when switched off,
  // for any other schedule, and for a transfer below the top deletion.
  void AddJob(std::u16string path, int32_t schedule);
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
  // only appended; the next pop sorts them at once (24 UTF-16 units
  // at a time, held beside each path as six integers, so that the sort
  // compares no text and reads each path once per 24 units) into a run
  // taken from its front (the largest-first order's run is built
  // reversed). Paths filed while a run is taken go to a heap
  // beside it; a pop takes the better of the run's next path and the
  // heap's top.
  class PathQueue {
   public:
    explicit PathQueue(bool largestFirst, bool keepTop = false)
        : m_largestFirst(largestFirst), m_keepTop(keepTop) {}
    bool Empty() const { return m_fresh.empty() && m_head == m_run.size() && m_late.empty(); }
    void Push(std::u16string path);
    // The first path of a smallest-first queue kept with keepTop (null
    // when empty).
    const std::u16string* Top() const;
    // The next path; the queue is not empty.
    std::u16string Pop();

   private:
    bool Before(const std::u16string& a, const std::u16string& b) const { return m_largestFirst ? b < a : a < b; }
    void Settle();

    bool m_largestFirst;
    bool m_keepTop;
    std::vector<std::u16string> m_fresh;  // filed since the last pop, in filing order
    size_t m_freshTop = 0;                // with keepTop: the first of m_fresh
    std::vector<std::u16string> m_run;    // sorted; [m_head, m_run.size()) not yet taken
    size_t m_head = 0;
    std::vector<std::u16string> m_late;  // a heap, its first path on top
  };

  PathQueue m_transfers{false};
  PathQueue m_deletes{false, true};
  PathQueue m_moves{true};
  std::atomic<int32_t> m_jobCount{0};
  std::atomic<bool> m_enabled{true};
};
