#pragma once
// A local rename onto a path whose tree item the server holds: whether it is
// a change the tree has already booked (dropped at the intake) or one the
// engine must still carry to the server.
#include <string>

class CMergeBase;

namespace syncmgr {
// True when the rename changes nothing the tree does not know: the old
// path's item is the target itself (a change of case), or no item of the
// tree stands at the old path and the target is a file whose local bytes
// are the ones its log books (same size, same last-write time to the
// second). A booked item given the target's name, or a file the tree never
// knew renamed over the target, is the user's replacement of the target and
// is false; so is a folder the tree does not hold at the old path renamed
// onto a held folder's name (the tree may not have taken the user's earlier
// rename of that folder yet; the engine's own folder moves are known by
// their records). `localTarget` is the target's full local path.
// Called with the tree's lock held (shared at least).
bool IsRenameOntoBooked(const CMergeBase* source, const CMergeBase* target, const std::u16string& localTarget);
// True when `item` is a file the tree holds (booked or on the server) whose
// local path `local` no longer exists: a name a chain of moves passed
// through, whose file the move onto it replaced.
bool IsReplacedOnTheWay(const CMergeBase* item, const std::u16string& local);
}  // namespace syncmgr
