// The engine's phase notice, read in a file of its own: the manager's
// records that define SyncPhase clash with the notice records the rest of
// the program reads.
#include <any>
#include <cstdint>

#include "SyncMgrRecords.h"

int32_t SyncPhaseOfPayload(const std::any& payload) {
  const SyncPhase* phase = std::any_cast<SyncPhase>(&payload);
  return phase ? static_cast<int32_t>(*phase) : -1;
}

std::any MakeSyncPhasePayload(int32_t phase) { return static_cast<SyncPhase>(phase); }
