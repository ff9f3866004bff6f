#pragma once
// Clocks for tests: the wall clock and the tick clock of this process
// replaced by a test's own. In the library plat_testing, which only test
// programs link.
#include <cstdint>
#include <functional>

#include "plat/time.h"

namespace plat {

// Replace the wall clock (FILETIME now) or the tick clock (ms) of this
// process; an empty function restores the real one.
void SetWallClockForTesting(std::function<FileTime()> now);
void SetTickClockForTesting(std::function<uint64_t()> ticks_ms);

// A hand-driven clock pair installed for its lifetime.
class ManualClock {
 public:
  explicit ManualClock(FileTime start = kUnixEpochFileTime + 1'700'000'000ull * kFileTimePerSecond,
                       uint64_t start_ticks_ms = 1'000'000);
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  // Moves both clocks forward.
  void AdvanceMs(uint64_t ms);
  void SetWall(FileTime now);
  void SetTicks(uint64_t ticks_ms);
  FileTime Wall() const;
  uint64_t Ticks() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace plat
