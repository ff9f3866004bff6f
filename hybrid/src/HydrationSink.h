#pragma once
// Where a thread's hydrate-or-dehydrate puts the paths it queues: the
// hydration queue, or (while a tree walk's helper decides one item) the
// item's list, which the walk hands to the queue in walk order.
#include <cstdint>
#include <string>
#include <vector>

namespace hybrid {

// The calling thread's paths go to `sink` until it is set back to nullptr.
void SetHydrationSinkForThisThread(std::vector<std::u16string>* sink);
// Queues the path for hydration through the calling thread's sink.
void QueueForHydration(const char16_t* path);
// Hydrate-or-dehydrate of an item whose attributes a folder's listing has
// just given: a pinned file that is not frozen is queued without reading
// them again; anything else takes the whole road.
void HydrateOrDehydrateListed(const std::u16string& path, uint32_t listed);

}  // namespace hybrid
