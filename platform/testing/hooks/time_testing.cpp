// The test clocks of plat/time_testing.h.
#include "plat/time_testing.h"

#include <atomic>

#include "seams.h"

namespace plat {

// Replaces the layer's wall and tick clocks with functions a test supplies; an empty function
// clears the clock's flag. ManualClock installs two such functions that read its own atomics, so
// moving its time needs no clock lock.
void SetWallClockForTesting(std::function<FileTime()> now) {
  Clocks& c = TheClocks();
  std::lock_guard<std::mutex> lock(c.mu);
  c.wall = std::move(now);
  c.wall_set.store(static_cast<bool>(c.wall), std::memory_order_release);
}

void SetTickClockForTesting(std::function<uint64_t()> ticks_ms) {
  Clocks& c = TheClocks();
  std::lock_guard<std::mutex> lock(c.mu);
  c.ticks = std::move(ticks_ms);
  c.ticks_set.store(static_cast<bool>(c.ticks), std::memory_order_release);
}

struct ManualClock::Impl {
  std::atomic<FileTime> wall;
  std::atomic<uint64_t> ticks;
};

ManualClock::ManualClock(FileTime start, uint64_t start_ticks_ms) : impl_(new Impl) {
  impl_->wall = start;
  impl_->ticks = start_ticks_ms;
  Impl* i = impl_;
  SetWallClockForTesting([i] { return i->wall.load(); });
  SetTickClockForTesting([i] { return i->ticks.load(); });
}

ManualClock::~ManualClock() {
  // Both clocks are unset before the delete because their functions hold the raw impl_ pointer.
  // This clears whatever clocks are set, even ones installed after this object's.
  SetWallClockForTesting(nullptr);
  SetTickClockForTesting(nullptr);
  delete impl_;
}

void ManualClock::AdvanceMs(uint64_t ms) {
  // Two separate atomic steps: AdvanceMs(5) adds 5 * kFileTimePerMs to the wall, then 5 to the
  // ticks, and a reader may see only the first.
  impl_->wall += ms * kFileTimePerMs;
  impl_->ticks += ms;
}
void ManualClock::SetWall(FileTime now) { impl_->wall = now; }
void ManualClock::SetTicks(uint64_t ticks_ms) { impl_->ticks = ticks_ms; }
FileTime ManualClock::Wall() const { return impl_->wall.load(); }
uint64_t ManualClock::Ticks() const { return impl_->ticks.load(); }

}  // namespace plat
