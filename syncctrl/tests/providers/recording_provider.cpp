// A small stand-in of the placeholder provider library (QBXSyncHybrid.dll)
// for the tests of the engine's hook-up: it keeps the callbacks it is
// given, records the status texts and the placeholder conversions asked
// for, "connects" each added root by calling the root-connection callback,
// and lets a test call the kept callbacks as the provider's threads do.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "HybridCallbacks.h"

#define QBX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Slots {
  hybrid::FetchDataCallback fetch;
  hybrid::RestrictedAttributeCallback restricted;
  hybrid::RenameCheckCallback rename;
  hybrid::DeleteReportCallback deleted;
  hybrid::CancelFetchCallback cancel;
  hybrid::RootConnectCallback connected;
  hybrid::DehydratedCallback dehydrated;
  hybrid::FileOpenCallback opened;
};

std::mutex g_lock;
Slots g_slots;
std::vector<std::u16string> g_roots;
std::vector<std::pair<std::u16string, int32_t>> g_stateValues;
std::u16string g_converted;  // "path*mode|" each
std::u16string g_excepted;   // "path*isFile|" each

template <class Fn>
Fn Slot(Fn Slots::*member) {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_slots.*member;
}

}  // namespace

QBX_EXPORT void AddHybridProvider(const char16_t* root) {
  if (!root) return;
  std::lock_guard<std::mutex> lock(g_lock);
  g_roots.emplace_back(root);
}

QBX_EXPORT void StartHybridProvider() {
  std::vector<std::u16string> roots;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    roots = g_roots;
  }
  if (auto fn = Slot(&Slots::connected))
    for (auto& r : roots) fn(r);
}

QBX_EXPORT uint32_t DisconnectAllHybridProviders() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_roots.clear();
  return 0;
}

QBX_EXPORT void SetCtrlCallback(hybrid::FetchDataCallback fetch, hybrid::RestrictedAttributeCallback restricted,
                                hybrid::RenameCheckCallback rename, hybrid::DeleteReportCallback deleted,
                                hybrid::CancelFetchCallback cancel, hybrid::RootConnectCallback connected,
                                hybrid::DehydratedCallback dehydrated) {
  Slots old;
  std::lock_guard<std::mutex> lock(g_lock);
  old = std::move(g_slots);
  g_slots.fetch = std::move(fetch);
  g_slots.restricted = std::move(restricted);
  g_slots.rename = std::move(rename);
  g_slots.deleted = std::move(deleted);
  g_slots.cancel = std::move(cancel);
  g_slots.connected = std::move(connected);
  g_slots.dehydrated = std::move(dehydrated);
  g_slots.opened = std::move(old.opened);
}

QBX_EXPORT void SetFileOpenCallback(hybrid::FileOpenCallback opened) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_slots.opened = std::move(opened);
}

QBX_EXPORT void SetItemStateValue(const char16_t* text, int32_t kind) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_stateValues.emplace_back(text ? text : u"", kind);
}

QBX_EXPORT void ConvertToPlaceholder(const char16_t* path, const void* info, bool /*isFile*/, int32_t pinMode) {
  if (!path || !info) return;
  std::lock_guard<std::mutex> lock(g_lock);
  g_converted += std::u16string(path) + u"*" + std::u16string(1, static_cast<char16_t>(u'0' + pinMode)) + u"|";
}

QBX_EXPORT void ExceptItemToProvider(const char16_t* path, bool isFile) {
  if (!path) return;
  std::lock_guard<std::mutex> lock(g_lock);
  g_excepted += std::u16string(path) + (isFile ? u"*1|" : u"*0|");
}

// ---- controls of the tests (not exports of the real library) ----

// The paths excepted so far as "path*isFile|", emptied by the call.
QBX_EXPORT void QbxTestTakeExcepted(std::u16string* out) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (out) *out = g_excepted;
  g_excepted.clear();
}

QBX_EXPORT void QbxTestTakeConverted(std::u16string* out) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (out) *out = g_converted;
  g_converted.clear();
}

// The status texts so far as "kind=text|", emptied by the call.
QBX_EXPORT void QbxTestTakeStateValues(std::u16string* out) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (out) {
    out->clear();
    for (auto& [text, kind] : g_stateValues)
      *out += std::u16string(1, static_cast<char16_t>(u'0' + kind)) + u"=" + text + u"|";
  }
  g_stateValues.clear();
}

// Calls of the kept callbacks as the provider makes them; -1 when the
// callback is not set.
QBX_EXPORT long QbxTestCallRestricted(const char16_t* path, bool asked) {
  auto fn = Slot(&Slots::restricted);
  return fn ? static_cast<long>(fn(path, asked)) : -1;
}
QBX_EXPORT int QbxTestCallRename(const char16_t* source, const char16_t* target) {
  auto fn = Slot(&Slots::rename);
  int unused = 0;
  return fn ? (fn(source, target, &unused) ? 1 : 0) : -1;
}
QBX_EXPORT int QbxTestCallDeleted(const char16_t* line) {
  auto fn = Slot(&Slots::deleted);
  if (!fn) return -1;
  fn(line);
  return 0;
}
QBX_EXPORT int QbxTestCallOpened(const char16_t* path) {
  auto fn = Slot(&Slots::opened);
  if (!fn) return -1;
  fn(path);
  return 0;
}
