#pragma once
// printf-style formats whose text comes from outside the code (the
// localized string table) meeting arguments the code fixes. Every
// conversion of the format is checked against the arguments before
// anything is formatted: a format that asks for more arguments than it is
// given, or for another kind than the one given (a text for a number, a
// 64-bit number for a 32-bit one), or that holds a conversion no argument
// can fill (%n, %p, %f, a stray "%"), is not formatted. It is shown as it
// stands, its conversions left as text, and one Warning per text key is
// logged. A format that uses fewer arguments than it is given shows fewer.
//
// The rules are the wide ones of the Windows C runtime (plat/text.h): %d %i
// %u %x %X %o %c take a 32-bit number (also with h, hh, l and I32), %lld
// %I64d %zd %Id a 64-bit one, %s %ls %ws %lS a wide text, %S %hs %hS a
// narrow one; "*" as width or precision takes a 32-bit number; %% is a
// percent sign. Widths and precisions above 4,096 are refused.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

class FormatArg {
 public:
  enum class Kind { kInt32, kInt64, kWideText, kNarrowText };

  template <std::integral T>
  FormatArg(T value)  // NOLINT: arguments convert implicitly
      : m_kind(sizeof(T) <= 4 ? Kind::kInt32 : Kind::kInt64),
        m_signed(std::is_signed_v<T>),
        m_int(static_cast<uint64_t>(value)) {}
  FormatArg(const char16_t* text) : m_kind(Kind::kWideText), m_wide(text) {}  // NOLINT
  FormatArg(const std::u16string& text) : m_kind(Kind::kWideText), m_wide(text.c_str()) {}  // NOLINT
  FormatArg(const char* text) : m_kind(Kind::kNarrowText), m_narrow(text) {}  // NOLINT
  FormatArg(const std::string& text) : m_kind(Kind::kNarrowText), m_narrow(text.c_str()) {}  // NOLINT

  Kind kind() const { return m_kind; }
  bool isSigned() const { return m_signed; }
  uint64_t bits() const { return m_int; }
  const char16_t* wide() const { return m_wide; }
  const char* narrow() const { return m_narrow; }

 private:
  Kind m_kind;
  bool m_signed = false;
  uint64_t m_int = 0;
  const char16_t* m_wide = nullptr;
  const char* m_narrow = nullptr;
};

inline constexpr int kMaxFormatWidth = 4096;

// True when every conversion of `format` fits the arguments.
bool FormatFitsArguments(std::u16string_view format, std::span<const FormatArg> args);

// The formatted text; the format itself when it does not fit (with one
// Warning per `key` in the process). `capacity` bounds the text as a
// buffer of that many units with its terminator does (0: no bound).
std::u16string FormatChecked(std::string_view key, std::u16string_view format, std::span<const FormatArg> args,
                             size_t capacity = 0);
inline std::u16string FormatChecked(std::string_view key, std::u16string_view format,
                                    std::initializer_list<FormatArg> args, size_t capacity = 0) {
  return FormatChecked(key, format, std::span<const FormatArg>(args.begin(), args.size()), capacity);
}

// The localized text of `key` (LoadLocalizedString; empty when missing)
// formatted as FormatChecked does.
std::u16string FormatLocalized(const std::string& key, std::initializer_list<FormatArg> args, size_t capacity = 0);
