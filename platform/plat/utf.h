#pragma once
// UTF-8 <-> UTF-16 conversion at the edges. Invalid input becomes U+FFFD and
// never fails. The code-page aware conversions with their size rules are in
// plat/text.h.
#include <string>
#include <string_view>

namespace plat {

std::u16string Utf8To16(std::string_view s);
std::string Utf16To8(std::u16string_view s);
// Utf16To8(s) appended to `out`, and its length in bytes.
void AppendUtf16To8(std::string& out, std::u16string_view s);
size_t Utf8Size(std::u16string_view s);

// Length of a zero-terminated UTF-16 text.
size_t U16Len(const char16_t* s);

}  // namespace plat
