#pragma once
// Progress lines for the debugger output only: formatted with the wide
// printf rules and written under one lock, never to the log files. Nothing
// is formatted while the debugger output is off, and an empty text writes
// nothing.
#include <cstddef>

void DebugTrace(const char16_t* format, ...);

// Wide printf formatting into `buffer` (`capacity` units with the
// terminator): the units written, or -1 when the text does not fit or the
// format is null. With a null buffer and capacity 0: the units the text needs.
int FormatWide(char16_t* buffer, size_t capacity, const char16_t* format, ...);
