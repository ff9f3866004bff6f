#pragma once
// The placeholder layer calls the test provider makes. The provider links
// no platform layer of its own: the program that loads it hands it its own
// through QbxTestBindLayer, so provider and program share one placeholder
// layer, as programs share one system.
#include <cstring>
#include <vector>

#include "plat/cloudfiles.h"
#include "plat/file.h"

// A placeholder's stored identity into `buffer` (at most `length` bytes;
// `returned` gets its length); false when the path is no placeholder.
using QbxReadIdentityFn = bool (*)(const char16_t* path, void* buffer, uint32_t length, uint32_t* returned);
// Converts the item into a placeholder with this identity; false on failure.
using QbxConvertFn = bool (*)(const char16_t* path, const void* identity, uint32_t length);

struct QbxTestLayer {
  decltype(&plat::cf::RegisterSyncRoot) registerSyncRoot = nullptr;
  decltype(&plat::cf::ConnectSyncRoot) connectSyncRoot = nullptr;
  decltype(&plat::cf::DisconnectSyncRoot) disconnectSyncRoot = nullptr;
  decltype(&plat::cf::Execute) execute = nullptr;
  QbxReadIdentityFn readIdentity = nullptr;
  QbxConvertFn convert = nullptr;
};

namespace qbxtestlayer {
inline plat::File OpenForPlaceholderCalls(const char16_t* path) {
  return plat::File::Open(path, 0, plat::fshare::kAll, plat::fdisp::kOpenExisting, plat::fflag::kBackupSemantics);
}
inline bool ReadIdentity(const char16_t* path, void* buffer, uint32_t length, uint32_t* returned) {
  plat::File f = OpenForPlaceholderCalls(path);
  if (!f) return false;
  std::vector<uint8_t> info(sizeof(plat::cf::PlaceholderBasicInfo) + plat::cf::kMaxIdentityLength);
  uint32_t got = 0;
  if (plat::cf::Failed(plat::cf::GetPlaceholderInfo(f, plat::cf::kPlaceholderInfoBasic, info.data(),
                                                    static_cast<uint32_t>(info.size()), &got)))
    return false;
  plat::cf::PlaceholderBasicInfo head;
  std::memcpy(&head, info.data(), sizeof head);
  uint32_t n = head.file_identity_length < length ? head.file_identity_length : length;
  std::memcpy(buffer, info.data() + offsetof(plat::cf::PlaceholderBasicInfo, file_identity), n);
  if (returned) *returned = head.file_identity_length;
  return true;
}
inline bool Convert(const char16_t* path, const void* identity, uint32_t length) {
  plat::File f = OpenForPlaceholderCalls(path);
  return f && !plat::cf::Failed(plat::cf::ConvertToPlaceholder(f, identity, length, 0, nullptr));
}
}  // namespace qbxtestlayer

inline QbxTestLayer QbxTestLayerOfThisProgram() {
  QbxTestLayer l;
  l.registerSyncRoot = &plat::cf::RegisterSyncRoot;
  l.connectSyncRoot = &plat::cf::ConnectSyncRoot;
  l.disconnectSyncRoot = &plat::cf::DisconnectSyncRoot;
  l.execute = &plat::cf::Execute;
  l.readIdentity = &qbxtestlayer::ReadIdentity;
  l.convert = &qbxtestlayer::Convert;
  return l;
}
using QbxTestBindLayerFn = void (*)(const QbxTestLayer*);
