#pragma once
#include <cstdint>

// Agent request 104 to the main program: 0 written, 6 the pipe failed, 3
// out of memory, 1 a key over 16 bytes (nothing sent).
int SendSyncIdentKeyToMainProgram(const uint8_t* key, int32_t length);
