/*
 * Answers true once per process, for the file name held in QUENBOX_TEST_SKIP_UPLOAD, which is read
 * at the first call.
 */
#include "TestSettings.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "plat/utf.h"

bool TestSkipsUpload(std::u16string_view fileName) {
  static const std::u16string name = [] {
    const char* v = std::getenv("QUENBOX_TEST_SKIP_UPLOAD");
    return v ? plat::Utf8To16(v) : std::u16string();
  }();
  static std::atomic<bool> done{false};
  if (name.empty() || fileName != name) return false;
  return !done.exchange(true);
}
