#pragma once
// The sync manager's log lines: category Sync (5), the method's name, ": "
// and the message; the collector's texts; the wide printf of a line.
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "LogManager.h"
#include "VeskLogger.h"
#include "plat/text.h"

namespace syncmgr {

// The line is made once, in the record that writes it.
inline void LogAt(int32_t category, int32_t level, std::u16string_view method, std::u16string_view text) {
  CLogRecord record(category, false, level);
  record.m_strText.reserve(method.size() + text.size() + 2);  // and the line end
  record.AppendText(method).AppendText(text);
  WriteLogRecord(record);
}
inline void Info(std::u16string_view method, std::u16string_view text) {
  LogAt(LogCategorySync, LogLevelInfo, method, text);
}
// A line whose text is its pieces, each taken whole, put together once in
// the record that writes it.
inline void Info(std::u16string_view method, std::initializer_list<std::u16string_view> pieces) {
  CLogRecord record(LogCategorySync, false, LogLevelInfo);
  size_t size = method.size() + 2;  // and the line end
  for (const std::u16string_view piece : pieces) size += piece.size();
  record.m_strText.reserve(size);
  record.AppendText(method);
  for (const std::u16string_view piece : pieces) record.AppendText(piece);
  WriteLogRecord(record);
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

// A line's text made from its pieces in one buffer, each as the wide printf
// shows it: a text as "%s" (up to its first NUL), a whole number as "%d"
// (for the lines said most often, where a format would be read at each).
namespace detail {
inline void Put(std::u16string& out, std::u16string_view text) { out.append(text.substr(0, text.find(u'\0'))); }
inline void Put(std::u16string& out, int64_t value) {
  char digits[24];
  const size_t n = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
  char16_t wide[24];
  for (size_t i = 0; i < n; ++i) wide[i] = static_cast<char16_t>(digits[i]);
  out.append(wide, n);
}
}  // namespace detail
template <class... Parts>
std::u16string Join(const Parts&... parts) {
  std::u16string text;
  text.reserve(160);
  (detail::Put(text, parts), ...);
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
