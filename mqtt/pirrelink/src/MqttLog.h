// The library's log lines: every line goes to the process-wide callback.
// Without a callback nothing is formatted.
#pragma once
#include <string>

#include "Pirrelink.h"

namespace pirrelink {

bool LogEnabled();
// printf-style; the formatted line reaches the callback whole, whatever its
// length (2,048 bytes on the stack, else one heap buffer of the exact size).
void Log(MQTTLogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A line passed as data, never read as a format (texts from outside).
void LogText(MQTTLogLevel level, const std::string& line);

// How many lines were formatted so far (for tests).
unsigned long FormattedLineCount();

}  // namespace pirrelink
