// The test hooks of plat/sysinfo_testing.h, plat/tlsclient_testing.h,
// plat/socket_testing.h and plat/dirchange_testing.h.
#include <mutex>

#include "plat/dirchange_testing.h"
#include "plat/fault_testing.h"
#include "plat/socket_testing.h"
#include "plat/sysinfo_testing.h"
#include "plat/tlsclient_testing.h"
#include "seams.h"

namespace plat {

// Passes test settings on to the layer: a debug output hook, the directory change reader's state,
// the TLS receive split and socket faults. The hook's flag is stored after the function, under the
// same mutex, so an empty function turns it off.
void SetDebugOutputHookForTesting(std::function<void(std::u16string_view)> hook) {
  DebugOutputHook& h = TheDebugOutputHook();
  std::lock_guard<std::mutex> g(h.mu);
  h.hook = std::move(hook);
  h.set.store(static_cast<bool>(h.hook), std::memory_order_release);
}

bool GetDirChangeStateForTesting(KHandle dir, DirChangeState* state) { return ReadDirChangeState(dir, state); }
bool PauseDirChangeReaderForTesting(KHandle dir, bool paused) { return PauseDirChangeReader(dir, paused); }
bool FailDirChangeReaderForTesting(KHandle dir, uint32_t error) { return FailDirChangeReader(dir, error); }

namespace tls {
void SetReceiveSplitForTest(int maxBlock) { g_receiveSplit.store(maxBlock < 0 ? 0 : maxBlock); }
}  // namespace tls

namespace sock {

// The socket faults are one rule of the layer's fault table.
void SetSocketFaultsForTesting(const SocketFaults& faults) {
  // The mutex and the rule id outlive each call, so a new setting replaces the rule of the
  // previous one instead of adding to it.
  static std::mutex mu;
  static int rule = 0;
  std::lock_guard<std::mutex> lock(mu);
  if (rule) RemoveFileFault(rule);
  // Forgets the removed id, since the early return below would otherwise leave it to be removed
  // again.
  rule = 0;
  // A reset count of 0 still installs a rule; only a negative one means no reset.
  if (!faults.one_byte_reads && faults.reset_after_bytes < 0) return;
  FileFault f;
  f.operations = fop::kSocketRead | fop::kSocketWrite;
  f.error = 0;
  f.reset_after_bytes = faults.reset_after_bytes;
  f.max_read_bytes = faults.one_byte_reads ? 1 : 0;
  rule = AddFileFault(f);
}

void ClearSocketFaultsForTesting() { SetSocketFaultsForTesting(SocketFaults{}); }

}  // namespace sock
}  // namespace plat
