#pragma once
// ExplorerRefresher: refreshes the file-manager windows that show a sync
// root once the run has been quiet for a while. Every Signal restarts a
// 30-second delay; when it runs out without a further signal, the windows
// are refreshed, on a worker thread of the refresher's own (started by the
// first Signal), so the sync thread never waits for the shell. Once it has
// refreshed, the worker waits without a time-out for the next signal.
//
// Signal and Stop are called on the sync thread only. The state the worker
// reads is owned jointly by the refresher and its worker and freed by the
// last of them, so Stop may give up on a worker (after 5,000 ms) that is
// still refreshing.
#include <memory>
#include <string>

#include "plat/kobj.h"

class ExplorerRefresher {
 public:
  explicit ExplorerRefresher(std::u16string rootPath);
  // Stops.
  ~ExplorerRefresher();
  ExplorerRefresher(const ExplorerRefresher&) = delete;
  ExplorerRefresher& operator=(const ExplorerRefresher&) = delete;

  // Does nothing after Stop.
  void Signal();
  // Sets the stop flag, wakes the worker and waits for it 5,000 ms at most.
  void Stop();
  bool HasThread() const { return static_cast<bool>(m_thread); }

  struct State;

 private:
  std::shared_ptr<State> m_state;
  plat::KHandle m_thread;
};
