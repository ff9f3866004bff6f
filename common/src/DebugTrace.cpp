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
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  plat::DebugOutput(line);
}
