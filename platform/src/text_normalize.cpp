// Unicode normalisation through ICU.
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "plat/text.h"

namespace plat {

namespace {
// The instance belongs to ICU and must not be deleted. Null means ICU could not load its data.
const icu::Normalizer2* Nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  return U_SUCCESS(status) ? n : nullptr;
}
}  // namespace

std::u16string NormalizeNfc(std::u16string_view s) {
  const icu::Normalizer2* n = Nfc();
  if (!n || s.empty()) return std::u16string(s);
  // `in` refers to the caller's text without copying it; false says that it need not end in zero.
  icu::UnicodeString in(false, s.data(), static_cast<int32_t>(s.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = n->normalize(in, status);
  if (U_FAILURE(status)) return std::u16string(s);
  return std::u16string(out.getBuffer(), out.length());
}

bool IsNormalizedNfc(std::u16string_view s) {
  const icu::Normalizer2* n = Nfc();
  // Failure counts as normalised, in line with NormalizeNfc, which then returns its input
  // unchanged.
  if (!n) return true;
  icu::UnicodeString in(false, s.data(), static_cast<int32_t>(s.size()));
  UErrorCode status = U_ZERO_ERROR;
  bool r = n->isNormalized(in, status);
  return U_FAILURE(status) ? true : r;
}

}  // namespace plat
