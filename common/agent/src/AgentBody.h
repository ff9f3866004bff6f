#pragma once
// Reading request bodies inside the server's receive buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "AgentRecords.h"

// The text of a fixed array in the body, NUL-terminated at its last unit at
// the latest (the receive buffer is the server's own).
inline char16_t* AgentBodyText(uint8_t* body, size_t offset, size_t units) {
  char16_t* text = reinterpret_cast<char16_t*>(body + offset);
  text[units - 1] = 0;
  return text;
}

// An owned copy of a fixed text array, up to its first NUL.
inline std::u16string AgentBodyString(const uint8_t* body, size_t offset, size_t units) {
  const char16_t* text = reinterpret_cast<const char16_t*>(body + offset);
  return std::u16string(text, AgentTextLength(text, units));
}

// True when a list of `count` entries of `entrySize` bytes (0: any size) in
// `length` bytes after a head of `headSize` bytes lies inside the body.
inline bool AgentItemListFits(int32_t count, int32_t length, size_t headSize, uint32_t bodyLength,
                              uint32_t entrySize) {
  if (count < 0 || length < 0) return false;
  if (headSize + static_cast<uint64_t>(length) > bodyLength) return false;
  if (entrySize && static_cast<uint64_t>(count) > static_cast<uint32_t>(length) / entrySize) return false;
  return true;
}
