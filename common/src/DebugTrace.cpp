/*
 * Formats UTF-16 text printf-style, either as one line for the debug output or into a caller's
 * buffer.
 */
#include "DebugTrace.h"

#include <cstdarg>
#include <mutex>
#include <string>

#include "plat/sysinfo.h"
#include "plat/text.h"

void DebugTrace(const char16_t* format, ...) {
  if (!format || !plat::DebugOutputEnabled()) return;
  va_list ap;
  va_start(ap, format);
  std::u16string line = plat::WFormatV(format, ap);
  va_end(ap);
  if (line.empty()) return;
  // Shared by all threads, so lines are handed over one at a time.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  plat::DebugOutput(line);
}

int FormatWide(char16_t* buffer, size_t capacity, const char16_t* format, ...) {
  if (!format) return -1;
  va_list ap;
  va_start(ap, format);
  int n;
  // Only measures: the result is the length without the terminator.
  if (!buffer && capacity == 0) {
    n = static_cast<int>(plat::WFormatV(format, ap).size());
  } else if (!buffer) {
    n = -1;
  } else {
    n = plat::WFormatToV(buffer, capacity, format, ap);
  }
  va_end(ap);
  return n;
}
