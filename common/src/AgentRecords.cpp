// Helpers of the agent pipe records.
#include "AgentRecords.h"

#include <cstring>
#include <initializer_list>

// The bound is tested before the unit is read, so an array without a NUL gives units and
// text[units] is never touched.
size_t AgentTextLength(const char16_t* text, size_t units) {
  size_t n = 0;
  while (n < units && text[n] != 0) ++n;
  return n;
}

void CopyAgentText(char16_t* dest, size_t units, const char16_t* text, size_t length) {
  if (units == 0) return;
  if (!text) length = 0;
  // Keeps one unit for the NUL: a 1024-unit array takes at most 1023 units of text.
  if (length > units - 1) length = units - 1;
  if (length) std::memcpy(dest, text, length * sizeof(char16_t));
  // Zeroes the whole rest, so no stale memory enters the record.
  std::memset(dest + length, 0, (units - length) * sizeof(char16_t));
}

void CopyAgentText(char16_t* dest, size_t units, const char16_t* text) {
  size_t length = 0;
  if (text)
    while (text[length] != 0 && length < units) ++length;
  CopyAgentText(dest, units, text, length);
}

void InitFileAdvanceInfoWithParent(PIPE_FILE_ADVANCE_INFO_WITH_PARENT* info) {
  std::memset(info, 0, sizeof *info);
  // Must follow the memset, which would wipe these defaults.
  for (PIPE_FILE_ADVANCE_PART* part : {&info->item, &info->parent}) {
    part->state = -1;
    part->trailing[0] = 0;
    part->trailing[1] = 4;
    part->trailing[2] = 0;
  }
  info->found = 1;
}
