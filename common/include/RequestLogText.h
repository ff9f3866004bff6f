#pragma once
// Request text for the log, and the worker count of the transfer sockets.
#include <cstdint>
#include <string>

// The header text of a sent request as it may go into the log: the Cookie
// header's content is cut out; a text of 4 bytes or fewer gives "Not have
// send buffer", one without a cookie line "Not have cookies". The values of
// other secret headers (Set-Cookie, Authorization, UniqueKey, trans-key)
// are masked as well. Null gives "Not have send buffer".
std::u16string GetRequestTextWithoutCookie(const char* header_text);
// Twice the processor count, kept within 4 to 8.
int32_t GetTransferWorkerCount();
