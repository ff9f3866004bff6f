// Critical-section wrappers.
#include "Locks.h"

CriticalSection* CriticalSectionInit(CriticalSection* cs) {
  // A repeated call destroys the old mutex first, so no thread may hold it then.
  if (cs) cs->mutex.emplace();
  return cs;
}

void CriticalSectionDelete(CriticalSection* cs) {
  if (cs) cs->mutex.reset();
}

void CriticalSectionEnter(CriticalSection* cs) {
  // Before init or after delete, this returns without locking.
  if (cs && cs->mutex) cs->mutex->lock();
}

void CriticalSectionLeave(CriticalSection* cs) {
  if (cs && cs->mutex) cs->mutex->unlock();
}
