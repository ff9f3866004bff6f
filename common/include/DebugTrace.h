#pragma once
// Progress lines for the debugger output only: formatted with the wide
// printf rules and written under one lock, never to the log files. Nothing
// is formatted while the debugger output is off.
void DebugTrace(const char16_t* format, ...);
