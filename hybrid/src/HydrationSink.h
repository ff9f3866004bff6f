#pragma once
// Where a thread's hydrate-or-dehydrate puts the paths it queues: the
// hydration queue, or (while a tree walk's helper decides one item) the
// item's list, which the walk hands to the queue in walk order; and the
// failure marks a tree walk read once for the items it decides.
#include <cstdint>
#include <string>
#include <vector>

#include "plat/shellprops.h"

namespace hybrid {

// The calling thread's paths go to `sink` until it is set back to nullptr.
void SetHydrationSinkForThisThread(std::vector<std::u16string>* sink);
// Queues the path for hydration through the calling thread's sink.
void QueueForHydration(const char16_t* path);
// Hydrate-or-dehydrate of an item whose attributes a folder's listing has
// just given: a pinned file that is not frozen is queued without reading
// them again; anything else takes the whole road.
void HydrateOrDehydrateListed(const std::u16string& path, uint32_t listed);

// The failure marks below a folder, read once for a walk over it.
plat::shellprop::StoredValuesUnder ReadFailureMarksUnder(std::u16string_view folder);
// While set, the calling thread's failed-item tests take an item `marks`
// found unmarked (and no mark stored since) for not failed, without reading
// its mark again; nullptr ends it.
void SetFailureMarksForThisThread(const plat::shellprop::StoredValuesUnder* marks);

}  // namespace hybrid
