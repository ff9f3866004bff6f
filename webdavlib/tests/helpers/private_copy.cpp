// A library with its own copy of the server API library, linked as every
// deliverable links it (quenbox_link_server_api). The private-copy test loads
// two of them into one process.
#include <algorithm>
#include <string>

#include "CWebDAVController.h"
#include "LegacyServices.h"

#define QBX_COPY_ENTRY extern "C" __attribute__((visibility("default")))

namespace {
int CopyOut(const std::u16string& text, char16_t* out, int size) {
  if (!out || size <= 0) return static_cast<int>(text.size());
  const int n = std::min(static_cast<int>(text.size()), size - 1);
  std::copy_n(text.data(), n, out);
  out[n] = u'\0';
  return n;
}
}  // namespace

QBX_COPY_ENTRY void QbxCopySetCookie(const char16_t* text) { CWebDAVController::SetCookie(text ? text : u""); }

QBX_COPY_ENTRY int QbxCopyGetCookie(char16_t* out, int size) {
  return CopyOut(CWebDAVController::GetCookie(), out, size);
}

QBX_COPY_ENTRY const char* QbxCopyUniqueKey() { return CWebDAVController::GetProcessUniqueKey(); }

QBX_COPY_ENTRY void QbxCopySetLocalAddress(const char16_t* text) { SetLocalIpAddress(text ? text : u""); }

QBX_COPY_ENTRY int QbxCopyGetLocalAddress(char16_t* out, int size) { return CopyOut(GetLocalIpAddress(), out, size); }
