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
#include <functional>
#include <queue>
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
  using MinHeap = std::priority_queue<std::u16string, std::vector<std::u16string>, std::greater<std::u16string>>;
  using MaxHeap = std::priority_queue<std::u16string, std::vector<std::u16string>, std::less<std::u16string>>;
  MinHeap m_transfers;
  MinHeap m_deletes;
  MaxHeap m_moves;
  std::atomic<int32_t> m_jobCount{0};
  std::atomic<bool> m_enabled{true};
};
