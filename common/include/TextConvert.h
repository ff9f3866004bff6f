#pragma once
// Text conversions and small string helpers shared by every module:
// UTF-8 / UTF-16 / ANSI code page, normalisation to form C, percent-encoding,
// base 62, wide formatting, case-insensitive replacement, splitting and the
// separator conversions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- Conversions -------------------------------------------------------------
// UTF-8 <-> UTF-16. Null or empty input gives an empty result. Invalid
// sequences become U+FFFD. A failure of the conversion itself throws
// std::runtime_error ("MultiByteToWideChar() call failed: <size>" /
// "WideCharToMultiByte() failed: <size>").
std::u16string Utf8ToWide(const char* s);
std::u16string Utf8ToWide(std::string_view s);
inline std::u16string Utf8ToWide(const std::string& s) { return Utf8ToWide(std::string_view(s)); }
std::string WideToUtf8(const char16_t* s);
std::string WideToUtf8(std::u16string_view s);
inline std::string WideToUtf8(const std::u16string& s) { return WideToUtf8(std::u16string_view(s)); }

// UTF-16 <-> the machine's ANSI code page. Characters the code page lacks
// become "?". Null input gives an empty result; the result ends at the first
// NUL.
std::string WideToAnsi(const char16_t* s);
inline std::string WideToAnsi(const std::u16string& s) { return WideToAnsi(s.c_str()); }
std::u16string AnsiToWide(const char* s);
inline std::u16string AnsiToWide(const std::string& s) { return AnsiToWide(s.c_str()); }

// UTF-8 (the whole string, embedded NULs included) to ANSI, ending at the
// first NUL of the intermediate UTF-16 text.
std::string Utf8ToAnsi(const std::string& s);

// Normalisation form C of the first `length` units of `s` (null gives
// empty). Text after an embedded NUL is dropped. Empty on any failure
// (normalisation service missing included): callers then keep their input.
std::u16string NormalizeToNfc(const char16_t* s, int length);

// ---- Percent-encoding and small encoders ------------------------------------------
// Only ASCII letters and digits pass; every other byte becomes %XX (upper
// case). Returns the encoded size with its NUL (0 for null input); writes the
// text and NUL into `out` when given (size it with a first call).
int UrlEncodeToBuffer(const char* s, char* out);
// 1 and the encoded text in `out`; 0 with last error 87 for an empty input
// (out untouched). Encoding stops at an embedded NUL.
int UrlEncode(const std::string& in, std::string& out);
int UrlEncodeWide(const char16_t* in, std::string& out);
// "+" becomes a blank, %XX a byte (no validation, see HexDigitValue).
std::string UrlDecode(const std::string& s);
char HexDigitChar(int value);       // 0-9 -> '0'-'9', 10-15 -> 'A'-'F'
int HexDigitValue(char c);          // 'A'-'Z'/'a'-'z' -> 10-35, digits 0-9, else 0
// Decimal digits to base 62, least significant digit first ("100" -> "C1").
std::u16string DecimalStringToBase62(std::u16string_view decimal);

// ---- String functions -------------------------------------------------------------
// Wide printf with the Windows C runtime rules ("%s" is wide); empty on a
// formatting error.
std::u16string FormatWString(const char16_t* fmt, ...);
// Replaces every occurrence of `search` in `subject`, ignoring case; the
// search goes on after each inserted replacement. An empty search text
// leaves the subject unchanged. Returns the subject.
std::u16string& ReplaceAllNoCase(std::u16string& subject, std::u16string_view search,
                                 std::u16string_view replacement);
// Appends the non-empty pieces of `text` split at `separator` (exact) to
// `out` (not cleared) and returns out.size(). Null text appends nothing; an
// empty or null separator appends the whole text when it is non-empty.
size_t SplitString(const char16_t* text, const char16_t* separator, std::vector<std::u16string>& out);
size_t SplitString(std::u16string_view text, std::u16string_view separator, std::vector<std::u16string>& out);
// Decimal parse like wcstoll base 10 (leading blanks and a sign accepted,
// stops at the first non-digit, no digits gives 0). Out of range throws
// std::out_of_range("stoll argument out of range").
int64_t ParseInt64(std::u16string_view s);
// 8-bit twin of TrimTrailingPathSeparators (PathUtil.h).
std::string TrimTrailingPathSeparatorsA(const std::string& path);
// The text from its first "\" on (whole text when none), "\" -> "/".
std::u16string SlashPathFromBackslashPath(std::u16string_view path);
// The text from its first "/" on (whole text when none), "/" -> "\".
std::u16string BackslashPathFromSlashPath(std::u16string_view path);

// Copies `src` into `dst` of `count` units with its terminator. When it does
// not fit, the truncated text (with terminator) stays and the result is
// false; a null `dst` or count 0 gives false.
bool BoundedCopy(char16_t* dst, size_t count, std::u16string_view src);

// A copy lower-cased unit by unit (the platform's wide lower-casing); null
// gives an empty text.
std::u16string ToLowerCopyW(const char16_t* s);
std::u16string ToLowerCopyW(std::u16string_view s);
