// The test hooks of plat/cf_testing.h: the layer's transfer gate (seams.h).
#include <chrono>

#include "plat/cf_testing.h"
#include "seams.h"

namespace plat::cf {

namespace {
// Lets tests steer the transfer gate and two step hooks that the layer consults. The gate
// functions go through this accessor, which marks the gate active on each call, even for a plain
// read, and nothing here clears that mark. They then change or read the gate's fields under its
// mutex.
TransferGate& G() {
  TransferGate& g = TheTransferGate();
  g.active.store(true, std::memory_order_release);
  return g;
}
}  // namespace

void HoldTransfersForTesting(bool on) {
  TransferGate& g = G();
  std::lock_guard<std::mutex> lock(g.mu);
  g.hold = on;
  g.tokens = 0;
  // The peak restarts from the transfers held right now, not from zero; turning the hold off
  // leaves the last peak readable.
  if (on) g.peak_held = g.held;
  g.cv.notify_all();
}

void ReleaseHeldTransfersForTesting(int count) {
  TransferGate& g = G();
  std::lock_guard<std::mutex> lock(g.mu);
  g.tokens += count;
  g.cv.notify_all();
}

int WaitHeldTransfersForTesting(int count, int ms) {
  TransferGate& g = G();
  std::unique_lock<std::mutex> lock(g.mu);
  // Waits for exactly this count, so the result may differ from it after a timeout and the caller
  // must compare.
  g.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return g.held == count; });
  return g.held;
}

int PeakHeldTransfersForTesting() {
  TransferGate& g = G();
  std::lock_guard<std::mutex> lock(g.mu);
  return g.peak_held;
}

void RefuseTransfersForTesting(int count) {
  TransferGate& g = G();
  std::lock_guard<std::mutex> lock(g.mu);
  g.refuse = count < 0 ? 0 : count;
}

long TransferCountForTesting() {
  TransferGate& g = G();
  std::lock_guard<std::mutex> lock(g.mu);
  return g.transfers;
}

void FailConnectsForTesting(int32_t hr, int count) {
  TransferGate& g = G();
  std::lock_guard<std::mutex> lock(g.mu);
  g.connect_hr = hr;
  g.connect_failures = count < 0 ? 0 : count;
}

void SetHoleLookHookForTesting(std::function<void(int fd, uint64_t hole)> fn) {
  HoleLookHook& h = TheHoleLookHook();
  std::lock_guard<std::mutex> lock(h.mu);
  // Tested before the move below, which leaves fn unspecified.
  h.set.store(static_cast<bool>(fn), std::memory_order_release);
  h.fn = std::move(fn);
}

void SetCreateStepHookForTesting(std::function<void(const char* step)> fn) {
  CreateStepHook& h = TheCreateStepHook();
  std::lock_guard<std::mutex> lock(h.mu);
  h.set.store(static_cast<bool>(fn), std::memory_order_release);
  h.fn = std::move(fn);
}

}  // namespace plat::cf
