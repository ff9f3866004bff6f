#pragma once
// Lock utilities: critical-section wrappers (recursive, in-process) and the
// scoped owner of a named cross-process mutex.
#include <mutex>
#include <optional>

// A recursive in-process lock, as the log manager and the log files use.
struct CriticalSection {
  std::optional<std::recursive_mutex> mutex;
};

// Initialises `cs` and returns it.
CriticalSection* CriticalSectionInit(CriticalSection* cs);
void CriticalSectionDelete(CriticalSection* cs);
void CriticalSectionEnter(CriticalSection* cs);
void CriticalSectionLeave(CriticalSection* cs);

// The scoped owner of a named mutex, NamedMutexLock, is in NamedMutexLock.h.
