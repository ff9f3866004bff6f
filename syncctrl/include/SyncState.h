#pragma once
// The run state of a sync manager, as the loops and moves of the engine
// read it through a pointer (the stop switch). The stop sequence writes it
// from another thread.
#include <atomic>
#include <cstdint>

inline constexpr int32_t SYNC_STATE_CLOSE = 5;

using SyncStateWord = std::atomic<int32_t>;
