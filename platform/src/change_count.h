#pragma once
// Machine-wide change counts: a small file under run/ that every process of
// the machine root maps, one counter per kind of change that the other
// processes must see at once. A process that keeps an answer together with
// the count it read before looking reuses the answer, without a system
// call, while the count is unchanged; the one that makes a change counts it
// once the change can be seen.
#include <cstdint>

namespace plat::changecount {

enum Kind : unsigned { kNamedObjectMade = 0, kSyncRoots = 1, kMachineSettings = 2, kRangeLocksHeld = 3 };

struct Stamp {
  uint64_t page = 0;  // which mapping the count is of; 0: none
  uint64_t count = 0;
  bool operator==(const Stamp&) const = default;
};

// The count now. False (and a stamp that matches none) when there is no
// page to read: then nothing may be reused.
bool Read(Kind k, Stamp* out);
// One more change of that kind.
void Note(Kind k);

// Counts of things held now (kRangeLocksHeld): Raise before the thing is
// taken, Lower after it is let go, with the page Raise gave (0: none, and
// Lower does nothing; a count of another machine root's page is never
// lowered). A count may be too high (a holder killed, a thing let go some
// other way), never too low: a reader that finds 0 knows nothing is held.
uint64_t Raise(Kind k);
void Lower(Kind k, uint64_t page);

}  // namespace plat::changecount
