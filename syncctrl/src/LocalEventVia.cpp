/*
 * Gathers the paths an event passed through, then the optional last step, leaving out those equal
 * to the source path.
 */
#include "LocalEventVia.h"

#include "LocalEventAnalyzer.h"

std::vector<std::u16string> ViaOf(const stLOCAL_EVENT& entry, const std::u16string& source,
                                  const std::u16string* step) {
  std::vector<std::u16string> via;
  for (const std::u16string& path : entry.via)
    if (path != source) via.push_back(path);
  if (step && *step != source) via.push_back(*step);
  return via;
}
