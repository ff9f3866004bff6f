// A stand-in placeholder provider library for the watcher's tests: items
// whose name holds "online-only" are placeholders whose contents are not
// available offline; every other item is a plain file.
#include <string_view>

namespace {
bool OnlineOnly(const char16_t* path) {
  return path && std::u16string_view(path).find(u"online-only") != std::u16string_view::npos;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) bool IsPlaceHolder(const char16_t* path, bool /*isFile*/) {
  return OnlineOnly(path);
}

extern "C" __attribute__((visibility("default"))) bool IsOfflineAvailability(const char16_t* path) {
  return !OnlineOnly(path);
}
