#pragma once
// Faults of the placeholder layer's provider side, for tests: data
// transfers held until released, transfers refused as if their fetch had
// been cancelled, connects that fail. Product code never calls these.
#include <cstdint>
#include <functional>

namespace plat::cf {

// While on, every data transfer (completion status 0) waits until a release
// lets it go; off lets every held one go.
void HoldTransfersForTesting(bool on);
void ReleaseHeldTransfersForTesting(int count);
// Waits up to `ms` until exactly `count` transfers are held; the count then.
int WaitHeldTransfersForTesting(int count, int ms);
// The most transfers held at once since the hold was last turned on.
int PeakHeldTransfersForTesting();
// The next `count` data transfers are answered 0x8007018E without reaching
// the file (0 ends the refusals).
void RefuseTransfersForTesting(int count);
// Data transfers that went on to the file since the process started.
long TransferCountForTesting();
// The next `count` ConnectSyncRoot calls answer `hr`.
void FailConnectsForTesting(int32_t hr, int count);
// While set, `fn` runs between the layer's look for a hole of a file (at
// `hole`) and its look for the data that follows; empty unsets it.
void SetHoleLookHookForTesting(std::function<void(int fd, uint64_t hole)> fn);
// While set, `fn` runs between the steps of CreatePlaceholders, each named
// ("made", "sized", "attributes", "times", "recorded", "committed",
// "named"), and between those of an update that dehydrates the file or
// restarts its hydration ("update noted", "update emptied", "update
// attributes", "update sized", "update timed", "update recorded"); empty
// unsets it. A test that ends the process there sees what a kill at that
// point leaves.
void SetCreateStepHookForTesting(std::function<void(const char* step)> fn);

}  // namespace plat::cf
