#pragma once
// How the stand-in main program writes a record's bytes down: lower-case
// hex, and the hex of their SHA-256.
#include <cstddef>
#include <string>

namespace standin {

std::string HexOf(const void* data, size_t size);
std::string Sha256Hex(const void* data, size_t size);

}  // namespace standin
