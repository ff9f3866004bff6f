/*
 * Turns bytes into lowercase hex and gives SHA-256 digests in that form.
 */
#include "digest.h"

#include <openssl/evp.h>

namespace standin {

std::string HexOf(const void* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    // High half first: 0x3f becomes "3f".
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string Sha256Hex(const void* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Empty input may come with a null pointer, so a valid one is passed.
  EVP_Digest(size ? data : "", size, digest, &length, EVP_sha256(), nullptr);
  return HexOf(digest, length);
}

}  // namespace standin
