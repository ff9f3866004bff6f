#pragma once
// The names an item passed through within one batch of the local event
// analyzer (stLOCAL_EVENT::via): a chain of moves and renames is told as one
// move from its first path to its last, and each name between may have held
// a file that the move onto it replaced.
#include <string>
#include <vector>

struct stLOCAL_EVENT;

// The names a move or rename composed from `entry` passed through: the
// entry's own without the composed move's source, and the name it goes on
// from (`step`, when the item took that name within the batch).
std::vector<std::u16string> ViaOf(const stLOCAL_EVENT& entry, const std::u16string& source,
                                  const std::u16string* step);
