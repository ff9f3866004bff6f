#pragma once
// Text facilities: printf-style formatting with the Windows C runtime's
// rules, code-page conversion with the Windows size rules, and Unicode
// normalisation.
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

// ---- Formatting -----------------------------------------------------------
// Wide formats follow the Windows C runtime: in a wide format "%s" and "%c"
// take wide arguments (const char16_t*, char16_t), "%S" and "%C" narrow ones
// (const char*, char); "%hs"/"%hc" are always narrow, "%ls"/"%lc"/"%ws"/"%wc"
// always wide. In a narrow format "%s"/"%c" are narrow and "%S"/"%C" wide.
// Narrow text is taken in the ANSI code page (UTF-8 unless the machine says
// otherwise). Integer sizes: "%d" int, "%ld" long, "%lld" and "%I64d" long
// long, "%I32d" int, "%zd" size_t, "%hd" short. "%p" prints the pointer as
// 16 upper-case hex digits. A null string prints "(null)". "%n" is refused
// and prints nothing. Width and precision (also "*") count UTF-16 units for
// wide strings.
std::u16string WFormat(const char16_t* fmt, ...);
std::u16string WFormatV(const char16_t* fmt, va_list ap);
std::string Format(const char* fmt, ...);
std::string FormatV(const char* fmt, va_list ap);

// Into a buffer of `count` units. Returns the units written without the
// terminator; when the text does not fit, writes what fits plus a
// terminator (nothing when count is 0) and returns -1.
int WFormatTo(char16_t* buf, size_t count, const char16_t* fmt, ...);
int WFormatToV(char16_t* buf, size_t count, const char16_t* fmt, va_list ap);
int FormatTo(char* buf, size_t count, const char* fmt, ...);

// ---- Code pages -------------------------------------------------------------
inline constexpr uint32_t kCodePageAnsi = 0;      // the machine's ANSI code page
inline constexpr uint32_t kCodePageOem = 1;       // treated as the ANSI code page
inline constexpr uint32_t kCodePageUtf8 = 65001;
inline constexpr uint32_t kCodePageKorean = 949;
inline constexpr uint32_t kCodePageJapanese = 932;
inline constexpr uint32_t kCodePageChineseSimplified = 936;
inline constexpr uint32_t kCodePageChineseTraditional = 950;
inline constexpr uint32_t kCodePageCyrillic = 1251;
inline constexpr uint32_t kCodePageWestern = 1252;

// Flag of MbToWide: fail with 1113 on invalid input instead of replacing it.
inline constexpr uint32_t kMbErrInvalidChars = 0x8;

// The machine's ANSI code page: machine setting "acp", default 65001.
uint32_t AnsiCodePage();
// True when `cp` (0 meaning the ANSI code page) can be converted.
bool IsCodePageSupported(uint32_t cp);

// Multi-byte text in code page `cp` to UTF-16, with the Windows size rules:
// `src_len` -1 means zero-terminated and counts the terminator; `dst` null or
// `dst_len` 0 returns the size needed; a short buffer gives 0 with last error
// 122; bad arguments 0 with 87; an unknown code page 0 with 87. Invalid input
// becomes U+FFFD (UTF-8) or '?' (other code pages) unless
// kMbErrInvalidChars is given (then 0 with 1113).
int MbToWide(uint32_t cp, uint32_t flags, const char* src, int src_len, char16_t* dst, int dst_len);

// UTF-16 to code page `cp`, same size rules. Characters the code page lacks
// become `default_char` (or '?'); `used_default` tells whether that happened
// (not for UTF-8, as on Windows). Lone surrogates become U+FFFD in UTF-8.
int WideToMb(uint32_t cp, uint32_t flags, const char16_t* src, int src_len, char* dst, int dst_len,
             const char* default_char = nullptr, bool* used_default = nullptr);

// Whole-string forms.
std::u16string MbToWideString(uint32_t cp, std::string_view s);
std::string WideToMbString(uint32_t cp, std::u16string_view s);
inline std::u16string AnsiToWideString(std::string_view s) { return MbToWideString(kCodePageAnsi, s); }
inline std::string WideToAnsiString(std::u16string_view s) { return WideToMbString(kCodePageAnsi, s); }

// ---- Normalisation ----------------------------------------------------------
// Unicode normalisation form C (composed), as text from other clients
// (decomposed Hangul, for one) must be compared. Invalid input is returned
// unchanged.
std::u16string NormalizeNfc(std::u16string_view s);
bool IsNormalizedNfc(std::u16string_view s);

// ---- ASCII letters without case ---------------------------------------------
// Equal but for the case of A-Z; every other unit as it is (names of the
// protocol, header names, type words of the server).
bool EqualsNoCaseAscii(std::string_view a, std::string_view b);
bool EqualsNoCaseAscii(std::u16string_view a, std::u16string_view b);

}  // namespace plat
