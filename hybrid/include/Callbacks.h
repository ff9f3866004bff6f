#pragma once
// The layer's callbacks of a connected root and the engine's callbacks they
// hand requests to. The provider decides nothing about data itself: a
// callback turns the layer's request into paths and calls the engine; only
// the rename verdict is built here.
#include <cstdint>
#include <string>
#include <string_view>

#include "HybridCallbacks.h"
#include "plat/cloudfiles.h"

namespace hybrid {

// The seven engine callbacks in the order of SetCtrlCallback, and the
// file-open callback of SetFileOpenCallback. An empty argument empties its
// slot; the previous callables are destroyed.
void SetCtrlCallback(FetchDataCallback fetch, RestrictedAttributeCallback restricted, RenameCheckCallback rename,
                     DeleteReportCallback deleted, CancelFetchCallback cancel, RootConnectCallback connected,
                     DehydratedCallback dehydrated);
void SetFileOpenCallback(FileOpenCallback opened);
// Empties every slot (the library's unload).
void ClearEngineCallbacks();

// The connect notice (slot 6), when installed.
void NotifyRootConnected(const std::u16string& rootPath);

// The table handed to the layer at connection, ending with kNone.
const plat::cf::CallbackRegistration* CallbackTable();

// One answer of the engine to a fetch: a transfer of `length` bytes at
// `offset` (note the order), or a failure status. False when the layer
// refused it or the engine reported failure.
bool TransDataToPlaceholder(plat::cf::ConnectionKey connectionKey, plat::cf::TransferKey transferKey,
                            int32_t status, const void* buffer, int64_t length, int64_t offset);

// The handlers, as the layer calls them.
void OnFetchData(const plat::cf::CallbackInfo* info, const plat::cf::CallbackParameters* params);
void OnCancelFetchData(const plat::cf::CallbackInfo* info, const plat::cf::CallbackParameters* params);
void OnDehydrateCompletion(const plat::cf::CallbackInfo* info, const plat::cf::CallbackParameters* params);
void OnFileOpenCompletion(const plat::cf::CallbackInfo* info, const plat::cf::CallbackParameters* params);
void OnDeleteCompletion(const plat::cf::CallbackInfo* info, const plat::cf::CallbackParameters* params);
void OnRename(const plat::cf::CallbackInfo* info, const plat::cf::CallbackParameters* params);

// Pieces of the rename verdict.
// The requester's executable name after its last "\" or "/", lower-cased.
std::u16string ImageNameOf(const char16_t* imagePath);
// Target (volume name and path) in the recycle bin at the root of a volume.
bool IsRecycleBinTarget(std::u16string_view target);
// Last component with the extension "tmp" (any case) or starting with ~ or $.
bool IsTemporaryFileName(std::u16string_view target);
// Allowed: not refused, or into the recycle bin, or Excel's temporary file.
bool RenameAllowed(bool refused, std::u16string_view target, std::u16string_view imageName);

}  // namespace hybrid
