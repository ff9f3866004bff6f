#pragma once
// The layer's state that tests may replace: defined beside the code that
// reads it, set only by the test library (platform/testing/hooks, the
// plat/*_testing.h headers), which product binaries do not link.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "plat/kobj.h"
#include "plat/time.h"

namespace plat {

// time.cpp: while a function is set, the time queries answer it instead of
// the system's clocks.
struct Clocks {
  std::mutex mu;
  std::function<FileTime()> wall;
  std::function<uint64_t()> ticks;
  std::atomic<bool> wall_set{false};
  std::atomic<bool> ticks_set{false};
};
Clocks& TheClocks();

// sysinfo.cpp: a function that also receives every debugger output line.
struct DebugOutputHook {
  std::mutex mu;
  std::function<void(std::u16string_view)> hook;
  std::atomic<bool> set{false};
};
DebugOutputHook& TheDebugOutputHook();

struct DirChangeState;
// dirchange.cpp: what a folder handle of the change reads keeps for its next
// read; false for another handle.
bool ReadDirChangeState(KHandle dir, DirChangeState* state);
// dirchange.cpp: a reader that stops taking the system's events (they queue
// up in the kernel), and one whose next read fails with `error`.
bool PauseDirChangeReader(KHandle dir, bool paused);
bool FailDirChangeReader(KHandle dir, uint32_t error);

namespace tls {
// tlsclient.cpp: receive events are cut into blocks of at most this many
// bytes (0: whole).
extern std::atomic<int> g_receiveSplit;
}  // namespace tls

}  // namespace plat

namespace plat::cf {
// cloudfiles_fetch.cpp: a gate before the provider's operations. While
// `active`: data transfers (status 0) wait while `hold` is on, each for one
// of `tokens`; the next `refuse` of them are answered kHrCancelled without
// reaching the file; the next `connect_failures` connects answer
// `connect_hr`.
struct TransferGate {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> active{false};
  bool hold = false;
  long tokens = 0;
  int held = 0;
  int peak_held = 0;
  int refuse = 0;
  long transfers = 0;
  int32_t connect_hr = 0;
  int connect_failures = 0;
};
TransferGate& TheTransferGate();

// cloudfiles.cpp: while set, called between the look for a hole of a file
// and the look for the data after it, with the hole's offset (a test's
// write lands there as another program's would).
struct HoleLookHook {
  std::mutex mu;
  std::function<void(int fd, uint64_t hole)> fn;
  std::atomic<bool> set{false};
};
HoleLookHook& TheHoleLookHook();

// cloudfiles.cpp: while set, called between the steps of a batch of
// creates and of an update that drops a file's data (what a kill of the
// process may cut), with the step's name.
struct CreateStepHook {
  std::mutex mu;
  std::function<void(const char* step)> fn;
  std::atomic<bool> set{false};
};
CreateStepHook& TheCreateStepHook();
}  // namespace plat::cf
