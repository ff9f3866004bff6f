#pragma once
// The provider's custom status columns of sync-root items (locked, shared
// link, blocked, malware), derived from the state words of the engine's
// per-item record, with the two marker attributes kept on the file. A
// read-only file gets its states on the item-state thread: writable for the
// moment of the set, read-only again afterwards, whatever the outcome.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plat/shellprops.h"

namespace hybrid {

// Where the record keeps the words this reads.
inline constexpr uint32_t kStateWordAt = 3624;
inline constexpr uint32_t kFolderWordAt = 3628;
inline constexpr uint32_t kReadOnlyWordAt = 3632;

namespace state_bit {
inline constexpr uint32_t kLocked = 0x200000;
inline constexpr uint32_t kSharedLink = 0x100000;
inline constexpr uint32_t kMalware = 0x20000;
inline constexpr uint32_t kBlocked = 0x800000;
inline constexpr uint32_t kFolderSharedLink = 0x8;
}  // namespace state_bit

// Marker attributes kept on a file beside READONLY.
inline constexpr uint32_t kLockedMarker = 0x10000;
inline constexpr uint32_t kBlockedMarker = 0x20000;

// The four status texts (kinds 1 locked, 2 shared link, 3 blocked, 4
// malware); other kinds are ignored.
void SetItemStateValue(const char16_t* text, int32_t kind);
std::u16string ItemStatusText(int32_t kind);

// The file's properties from its state word, in their order. The direct
// road leaves the blocked state out of a malware file; the queued one not.
std::vector<plat::storage::ItemProperty> FileProperties(uint32_t stateWord, bool queued);

// Applies the record's states to the item (file or folder). Always false.
bool SetItemState(const char16_t* path, const char16_t* serverPath, const void* record, bool isFile,
                  int32_t blocked);
void ApplyFileItemState(const std::u16string& path, const uint8_t* record);
void ApplyFolderItemState(const std::u16string& path, const uint8_t* record);

// How long the item-state thread waits for a read-only file's set before it
// makes the file read-only again.
inline constexpr uint32_t kReadOnlySetWaitMs = 5000;

}  // namespace hybrid
