/*
 * Compares two strings of equal length unit by unit, folding just A to Z, so the answer ignores
 * the locale and letters such as É and é stay different.
 */
#include <string_view>

#include "plat/text.h"

namespace plat {
namespace {

template <class C>
C LowerAscii(C c) {
  return c >= C('A') && c <= C('Z') ? static_cast<C>(c - C('A') + C('a')) : c;
}

template <class C>
bool Equals(std::basic_string_view<C> a, std::basic_string_view<C> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

}  // namespace

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) { return Equals(a, b); }
bool EqualsNoCaseAscii(std::u16string_view a, std::u16string_view b) { return Equals(a, b); }

}  // namespace plat
