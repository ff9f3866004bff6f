#pragma once
// The sync manager's log lines: category Sync (5), the method's name, ": "
// and the message; the collector's texts; the wide printf of a line.
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "LogManager.h"
#include "VeskLogger.h"
#include "plat/text.h"

namespace syncmgr {

inline void LogAt(int32_t category, int32_t level, std::u16string_view method, std::u16string_view text) {
  std::u16string line(method);
  line += text;
  WriteLog(category, level, line);
}
inline void Info(std::u16string_view method, std::u16string_view text) {
  LogAt(LogCategorySync, LogLevelInfo, method, text);
}
inline void Warn(std::u16string_view method, std::u16string_view text) {
  LogAt(LogCategorySync, LogLevelWarning, method, text);
}
inline void Error(std::u16string_view method, std::u16string_view text) {
  LogAt(LogCategorySync, LogLevelError, method, text);
}

// A formatted text (wide printf rules).
inline std::u16string Format(const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::u16string text = plat::WFormatV(format, ap);
  va_end(ap);
  return text;
}

// A number in decimal, for a line.
inline std::u16string Decimal(int64_t value) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return std::u16string(static_cast<const char*>(digits), end);
}

// A warning text for the log collector.
inline void Collect(const std::u16string& text) { CVeskLogger::GetInstance().SendText(text, kVeskWarning, 1); }

}  // namespace syncmgr
