#pragma once
// Case mapping per UTF-16 code unit, from one Unicode simple-case table, as
// the product's case-insensitive comparisons (file names, registry keys, ini
// keys, paths) expect. Surrogates and units without a mapping map to
// themselves.
#include <string>
#include <string_view>

namespace plat {

char16_t ToLowerUnit(char16_t c);
char16_t ToUpperUnit(char16_t c);

std::u16string ToLower(std::u16string_view s);
std::u16string ToUpper(std::u16string_view s);
void ToLowerInPlace(std::u16string& s);
void ToUpperInPlace(std::u16string& s);

// Compares unit by unit after lower-casing: <0, 0, >0.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
// Compares at most `n` units.
int CompareNoCaseN(std::u16string_view a, std::u16string_view b, size_t n);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix);
bool EndsWithNoCase(std::u16string_view s, std::u16string_view suffix);
// Position of `needle` in `hay` ignoring case, or npos.
size_t FindNoCase(std::u16string_view hay, std::u16string_view needle, size_t from = 0);

}  // namespace plat
