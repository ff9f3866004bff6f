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
//   volatile-only flag holds for this process, for the file it was written
//   for and until the layer takes that file's data away.
// - every other id: stored, shared by the processes of the machine root
//   (<machine root>/shellprops.db), kept by path without regard to case,
//   for the file it was written for (a file put in the place of another,
//   or an item moved away, does not read it there).
// A write of an empty value removes the stored one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

namespace plat {
class File;
}  // namespace plat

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
// The same for the item open as `f` (named `path`): the offline
// availability is read through the handle, without looking the path up
// again; other ids are read by the path.
com::HResult GetItemProperty(const File& f, std::u16string_view path, uint32_t pid, uint32_t flags, Value* out);
com::HResult SetItemProperty(std::u16string_view path, uint32_t pid, uint32_t flags, const Value& value);

// The items below a folder, at any depth, that hold a stored value of one
// property, read in one go for a walk that asks about each of them in turn.
// An item the read found without a value has none, unless this process has
// stored a value of that property since (then every item is to be read
// again); a value another process stores after the read is not seen, as
// with any read made before the value came.
class StoredValuesUnder {
 public:
  StoredValuesUnder() = default;
  // The items below `folder` with a stored value of `pid`.
  static StoredValuesUnder Read(std::u16string_view folder, uint32_t pid);
  // False when `path` lies below the folder, had no stored value of the
  // property at the read, and none was stored by this process since; true
  // otherwise (its value is to be read). Always true for a read that failed.
  bool MayHaveValue(std::u16string_view path) const;

 private:
  bool read_ = false;
  uint32_t pid_ = 0;
  uint64_t stores_ = 0;            // this process's stores of the property before the read
  std::string prefix_;             // the folder's key and a separator
  std::vector<std::string> keys_;  // sorted
};

}  // namespace plat::shellprop

// The storage provider's view of sync-root items: folder and item lookups
// (blocking; none when missing) and an item's custom states, the columns a
// provider shows beside the item. A set replaces the item's list (an empty
// list clears it) and completes later, on the layer's own thread, in the
// order the sets were made; it fails with access denied on a READONLY item
// (as it is when the set is applied) and with 0x80070002 when the item is
// gone. The states are shared by the processes of the machine root.
namespace plat::storage {

struct ItemProperty {
  int32_t id = 0;
  std::u16string value;
  std::u16string icon_resource;
  bool operator==(const ItemProperty&) const = default;
};

// StorageFolder.GetFolderFromPathAsync, waited for: the folder's path when
// `path` names an existing folder.
std::optional<std::u16string> GetFolderFromPath(std::u16string_view path);
// IStorageFolder2.TryGetItemAsync, waited for: the item's path when the
// folder holds an item of that name.
std::optional<std::u16string> TryGetItem(std::u16string_view folder, std::u16string_view name);

// The pending completion of a set.
class SetOperation {
 public:
  // Waits up to `ms` for the completion; true once completed.
  bool Wait(uint32_t ms);
  // The result once completed (0 or a failing HRESULT); kPending before.
  com::HResult Result();
  static constexpr com::HResult kPending = static_cast<com::HResult>(0x8000000A);

  struct State;
  explicit SetOperation(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

// StorageProviderItemProperties.SetAsync.
SetOperation SetItemPropertiesAsync(std::u16string_view item, std::vector<ItemProperty> properties);
// The item's custom states as last set (empty when none).
com::HResult GetItemProperties(std::u16string_view item, std::vector<ItemProperty>* out);
// The bytes the item's custom states take (per state its id, 4 bytes, and
// its two texts with their terminators, two bytes a character); 0 when it
// has none or
// the store cannot be read. The placeholder layer reports it as the item's
// properties size.
int64_t ItemPropertiesSize(std::u16string_view item);

}  // namespace plat::storage
