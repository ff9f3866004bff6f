#pragma once
// Operations on one item (file or folder) of a connected sync root: create,
// convert and update placeholders, read their identity back, query and set
// pin and in-sync states, and keep the three shell-property markers. Every
// operation is keyed by path, keeps no state, never throws, and answers with
// its result only (details go to the collector as warnings).
#include <cstdint>
#include <string>
#include <string_view>

#include "plat/cloudfiles.h"
#include "plat/file.h"

namespace hybrid {

// The engine's per-item record carried as the placeholder's identity, and
// the layout earlier versions wrote.
inline constexpr uint32_t kExtraInfoSize = 3736;
inline constexpr uint32_t kPreviousExtraInfoSize = 3232;

// Paths of 1024 or more units get "\\?\" in front.
std::u16string MakeLongPath(std::u16string_view path);
// A path as the shell takes it: every "\\?\" removed, then doubled
// backslashes made single.
std::u16string CleanShellPath(std::u16string_view path);
// 1 pinned, 2 unpinned, 3 neither (from the attributes of `path`).
int GetParentPinClass(std::u16string_view path);
// Waits up to `ms` until the background hydrations that restarts started
// have ended (tests, and an orderly end of the process).
bool WaitBackgroundHydrationsFor(uint32_t ms);
// The record copy of a current identity and the conversion of a previous
// one, into the caller's 3736-byte record (bytes not carried are kept).
void CopyPlaceholderExtraInfo(const uint8_t* identity, uint8_t* record);
void ConvertPreviousExtraInfo(const uint8_t* previous, uint8_t* record);

}  // namespace hybrid

class CPlaceholder {
 public:
  using FileTime = plat::FileTime;

  static bool CreatePlaceholder(const char16_t* parent, const char16_t* name, const void* identity,
                                uint32_t attributes, FileTime creationTime, FileTime lastAccessTime,
                                FileTime lastWriteTime, int64_t size, int32_t* hr);
  static void ConvertToPlaceholder(const char16_t* path, const void* identity, bool isFile, int32_t kind);
  static bool UpdatePlaceholder(const char16_t* path, const void* identity, const FileTime* lastWriteTime,
                                const FileTime* creationTime, int64_t size, int32_t* hr);
  static bool UpdateMetadata(const char16_t* path, const void* identity, const FileTime* lastWriteTime,
                             const FileTime* creationTime, int64_t size, uint32_t updateFlags, int32_t* hr);
  static bool WriteFileExtraInfoFromPlaceholder(const char16_t* path, const void* identity, bool isFile);
  static bool GetFileExtraInfoFromPlaceholder(const char16_t* path, void* record, bool isFile);
  static bool GetFileDiskAndValidatedSize(plat::File* file, int64_t* onDiskSize, int64_t* validatedSize);

  static bool IsPlaceHolder(const char16_t* path, bool isFile);
  static bool IsPlaceholderInNotSync(const char16_t* path, bool isFile);
  static bool IsExcludeItem(const char16_t* path, bool isFile);
  static bool IsOfflineAvailability(const char16_t* path);
  // The same for the item the caller has open as `open` (null: opened here).
  static bool IsOfflineAvailability(const char16_t* path, const plat::File* open);
  static bool IsFolderEmpty(const char16_t* path);
  static bool IsFailedItem(const char16_t* path);

  static void SetItemInSync(const char16_t* path, bool isFile, uint32_t state);
  static void SetItemPined(const char16_t* path, bool isFile);
  static void ExceptItemToProvider(const char16_t* path, bool isFile);
  static void SetItemFull(const char16_t* path);
  static void SetItemSyncFailed(const char16_t* path);
  static void ReClearItemSyncFailed(const char16_t* path);
  static void SetItemSyncSuccess(const char16_t* path, bool isFile);

  // After a conversion (kind 0 to 3) and after SetItemSyncSuccess (kind 0).
  static void MarkInSyncAndRestorePin(std::u16string_view path, bool isFile, int32_t kind);

  // Hydration and dehydration by the pin attributes. A pinned file is only
  // queued; an unpinned one is dehydrated before the call returns (or
  // queued for a retry); a failed item gets its pin turned back.
  static void HydrateOrDehydratePlaceholderAsync(const char16_t* path);
  // The retry queue's step for one path: a pinned file is queued for
  // hydration again (one marked failed for anything but a failed hydration
  // of the provider's own is left alone: the retry is no user's pin to turn
  // back), anything else hydrated or dehydrated by its pin.
  static void RetryPin(const char16_t* path);
  // Pins the item and, for a folder, everything below it; queues the files.
  static void PinTree(std::u16string_view path, uint32_t attributes);
  // The hydration queue's task for one path.
  static void HydrateQueuedFile(const char16_t* path);
  // Restarts the hydration of the open file through a transfer key (new
  // metadata and identity, marked in sync); falls back to an update that
  // dehydrates. The HRESULT of the restart or of its fallback.
  static int32_t RestartHydration(const plat::File& file, plat::cf::ConnectionKey key, std::u16string_view path,
                                  const void* identity, FileTime lastWrite, FileTime creation, FileTime lastAccess,
                                  int64_t size);
  // A restart, then a hydration in the background that nobody waits for.
  static bool RestartHydrateFile(const char16_t* path, const void* identity, const FileTime* lastWriteTime,
                                 const FileTime* creationTime, int64_t size, int32_t* hr);
  static void RehydrateUnpinned(std::u16string_view path);
  // Whether the placeholder's state is stale. `mayMarkInSync` is cleared
  // when the item holds bytes written since it was last in sync.
  static bool NeedsUpdate(const char16_t* path, bool isFile, bool* mayMarkInSync = nullptr);
  // Marks a stale item in sync (unless it holds local writes); always true.
  static bool IsShouldUpdateItem(const char16_t* path, bool isFile);
};
