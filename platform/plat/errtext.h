#pragma once
// The system's message texts of result codes (FormatMessage for the system
// category): our own table, English, each text ending in CR LF as the system
// writes it.
#include <cstdint>
#include <string>

namespace plat {

// The message of `code` in the ANSI code page; false (317) when the table has
// no text for it.
bool SystemErrorMessage(uint32_t code, std::string* text);

}  // namespace plat
