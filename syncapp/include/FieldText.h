#pragma once
// Texts in the fixed-width UTF-16 fields of the records the sync program
// exchanges: copied up to their terminator, cut to the field and always
// terminated; read up to the terminator or the field's end.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

template <size_t N>
void CopyFieldText(char16_t (&dst)[N], const char16_t* src, size_t srcUnits) {
  size_t n = 0;
  while (n < srcUnits && n + 1 < N && src[n]) ++n;
  std::memcpy(dst, src, n * sizeof(char16_t));
  std::fill(dst + n, dst + N, u'\0');
}
template <size_t N, size_t M>
void CopyFieldText(char16_t (&dst)[N], const char16_t (&src)[M]) {
  CopyFieldText(dst, src, M);
}
template <size_t N>
void CopyFieldText(char16_t (&dst)[N], std::u16string_view src) {
  CopyFieldText(dst, src.data(), src.size());
}

template <size_t N>
std::u16string FieldText(const char16_t (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n]) ++n;
  return std::u16string(field, n);
}
