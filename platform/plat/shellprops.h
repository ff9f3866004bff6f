#pragma once
// Per-thread apartments and the shell's property store of an item.
//
// Apartments: each thread enters one apartment model with CoInitialize(Ex);
// a second call with the same model answers kSFalse, one with the other
// model kChangedMode (the thread stays where it was).
//
// Item properties (the one property set the placeholder provider uses,
// keyed by property id):
// - 100, offline availability: read from the item's placeholder state (0
//   online only, 1 partly on disk, 2 on disk, 3 pinned, 4 excluded, 5 empty
//   folder; empty for an item that is not a placeholder); a write with the
//   volatile-only flag holds for this process.
// - every other id: stored, shared by the processes of the machine root
//   (<machine root>/shellprops.db), kept by path without regard to case.
// A write of an empty value removes the stored one.
#include <cstdint>
#include <string_view>

namespace plat::com {

using HResult = int32_t;
inline constexpr HResult kOk = 0;
inline constexpr HResult kSFalse = 1;
inline constexpr HResult kChangedMode = static_cast<HResult>(0x80010106);
inline constexpr bool Failed(HResult hr) { return hr < 0; }

inline constexpr uint32_t kMultiThreaded = 0;
inline constexpr uint32_t kApartmentThreaded = 2;

HResult CoInitializeEx(uint32_t model);
inline HResult CoInitialize() { return CoInitializeEx(kApartmentThreaded); }
// Leaves the calling thread's apartment after its last initialisation.
void CoUninitialize();

}  // namespace plat::com

namespace plat::shellprop {

inline constexpr uint16_t kVtEmpty = 0;
inline constexpr uint16_t kVtUi4 = 19;
struct Value {
  uint16_t vt = kVtEmpty;
  uint32_t ul = 0;
};

// Property-store flags.
inline constexpr uint32_t kStoreDefault = 0;
inline constexpr uint32_t kStoreReadWrite = 0x2;
inline constexpr uint32_t kStoreExtrinsicOnly = 0x400;
inline constexpr uint32_t kStoreVolatileOnly = 0x1000;

inline constexpr uint32_t kOfflineAvailability = 100;

// 0x80070002 for an item that does not exist; 0x80070005 for a write
// without kStoreReadWrite.
com::HResult GetItemProperty(std::u16string_view path, uint32_t pid, uint32_t flags, Value* out);
com::HResult SetItemProperty(std::u16string_view path, uint32_t pid, uint32_t flags, const Value& value);

}  // namespace plat::shellprop
