// The library's plain functions, exported by name: what the sync engine and
// the shell extension bind at run time. Nothing escapes as an exception.
#include <cstdint>

#include "Callbacks.h"
#include "HybridProviders.h"
#include "ItemState.h"
#include "Placeholder.h"
#include "SyncRootRegistration.h"

// Unmangled names can be looked up as plain text, and the visibility keeps them exported when the
// library is built with hidden symbols. The names carry no parameter types, so after a changed
// signature an old caller still binds and its arguments are misread.
#define QBX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Path = const char16_t*;

// Runs fn and turns an exception into the fallback, whose type also fixes the result type. A
// caller cannot tell a caught exception from an ordinary answer of the same value, so the fallback
// must be one it can act on.
template <class Fn, class R>
R Guard(R fallback, Fn&& fn) noexcept {
  try {
    return fn();
  } catch (...) {
    return fallback;
  }
}

// The same for calls without a result: the exception is swallowed and the caller learns nothing of
// it.
template <class Fn>
void GuardVoid(Fn&& fn) noexcept {
  try {
    fn();
  } catch (...) {
  }
}

}  // namespace

// ---- roots ---------------------------------------------------------------------

QBX_EXPORT void AddHybridProvider(Path root) {
  // A null root is dropped first, because building a string from it is undefined behaviour that no
  // catch can stop. The string is built inside the guard, so a failed allocation is caught as
  // well.
  if (root) GuardVoid([&] { CHybridProvidersManager::GetInstance().Add(root); });
}

QBX_EXPORT void StartHybridProvider() {
  GuardVoid([] { CHybridProvidersManager::GetInstance().StartAll(); });
}

QBX_EXPORT uint32_t DisconnectAllHybridProviders() {
  return Guard(0u, [] { return CHybridProvidersManager::GetInstance().DisconnectAll(); });
}

QBX_EXPORT bool UnRegisterHybrid() {
  return Guard(false, [] { return hybrid::UnregisterSyncRoot(u"\\Tevrin Olbrix Drive"); });
}

QBX_EXPORT bool UnRegisterGroupHybrid() {
  return Guard(false, [] { return hybrid::UnregisterSyncRoot(u"\\Tevrin Olbrix Drive - Group"); });
}

QBX_EXPORT void DeleteSyncFolderQuickAccessByFolder(Path root) {
  // The qualified name matters: without it the call would find this export itself and recurse.
  if (root) GuardVoid([&] { hybrid::DeleteSyncFolderQuickAccessByFolder(root); });
}

// ---- callbacks -----------------------------------------------------------------

QBX_EXPORT void SetCtrlCallback(hybrid::FetchDataCallback fetch, hybrid::RestrictedAttributeCallback restricted,
                                hybrid::RenameCheckCallback rename, hybrid::DeleteReportCallback deleted,
                                hybrid::CancelFetchCallback cancel, hybrid::RootConnectCallback connected,
                                hybrid::DehydratedCallback dehydrated) {
  // The callables move into one new set. If building it throws, the previous callbacks stay in
  // force and the caller is not told.
  GuardVoid([&] {
    hybrid::SetCtrlCallback(std::move(fetch), std::move(restricted), std::move(rename), std::move(deleted),
                            std::move(cancel), std::move(connected), std::move(dehydrated));
  });
}

QBX_EXPORT void SetFileOpenCallback(hybrid::FileOpenCallback opened) {
  // SetCtrlCallback leaves this slot alone, so an engine that wants open notices has to make both
  // calls.
  GuardVoid([&] { hybrid::SetFileOpenCallback(std::move(opened)); });
}

QBX_EXPORT bool TransDataToPlaceholder(plat::cf::ConnectionKey connectionKey, plat::cf::TransferKey transferKey,
                                       int32_t status, const void* buffer, int64_t length, int64_t offset) {
  return Guard(false, [&] {
    return hybrid::TransDataToPlaceholder(connectionKey, transferKey, status, buffer, length, offset);
  });
}

// ---- placeholders --------------------------------------------------------------

QBX_EXPORT bool CreatePlaceholder(Path parent, Path name, const void* identity, uint32_t attributes,
                                  plat::FileTime creationTime, plat::FileTime lastAccessTime,
                                  plat::FileTime lastWriteTime, int64_t size, int32_t* hr) {
  // The guard does not write hr. After an exception it may still hold what the caller put there,
  // so it should be set before the call.
  return Guard(false, [&] {
    return CPlaceholder::CreatePlaceholder(parent, name, identity, attributes, creationTime, lastAccessTime,
                                           lastWriteTime, size, hr);
  });
}

QBX_EXPORT void ConvertToPlaceholder(Path path, const void* identity, bool isFile, int32_t kind) {
  GuardVoid([&] { CPlaceholder::ConvertToPlaceholder(path, identity, isFile, kind); });
}

QBX_EXPORT bool UpdatePlaceholder(Path path, const void* identity, const plat::FileTime* lastWriteTime,
                                  const plat::FileTime* creationTime, int64_t size, int32_t* hr) {
  return Guard(false,
               [&] { return CPlaceholder::UpdatePlaceholder(path, identity, lastWriteTime, creationTime, size, hr); });
}

QBX_EXPORT bool WriteFileExtraInfoFromPlaceholder(Path path, const void* identity, bool isFile) {
  return Guard(false, [&] { return CPlaceholder::WriteFileExtraInfoFromPlaceholder(path, identity, isFile); });
}

QBX_EXPORT bool GetFileExtraInfoFromPlaceholder(Path path, void* record, bool isFile) {
  // The record must be a writable block of 3736 bytes. Bytes that the stored identity does not
  // carry keep their old values, so a caller that needs them zero clears the block first.
  return Guard(false, [&] { return CPlaceholder::GetFileExtraInfoFromPlaceholder(path, record, isFile); });
}

// The handle is the caller's open plat::File of the item.
QBX_EXPORT bool GetFileDiskAndValidatedSize(void* handle, int64_t* onDiskSize, int64_t* validatedSize) {
  // The cast is not checked: a raw system handle passed here would be read as a plat::File object.
  return Guard(false, [&] {
    return CPlaceholder::GetFileDiskAndValidatedSize(static_cast<plat::File*>(handle), onDiskSize, validatedSize);
  });
}

// ---- queries -------------------------------------------------------------------

QBX_EXPORT bool IsPlaceHolder(Path path, bool isFile) {
  return Guard(false, [&] { return CPlaceholder::IsPlaceHolder(path, isFile); });
}

QBX_EXPORT bool IsPlaceholderInNotSync(Path path, bool isFile) {
  return Guard(false, [&] { return CPlaceholder::IsPlaceholderInNotSync(path, isFile); });
}

QBX_EXPORT bool IsExcludeItem(Path path, bool isFile) {
  return Guard(false, [&] { return CPlaceholder::IsExcludeItem(path, isFile); });
}

QBX_EXPORT bool IsOfflineAvailability(Path path) {
  return Guard(false, [&] { return CPlaceholder::IsOfflineAvailability(path); });
}

QBX_EXPORT bool IsFolderEmpty(Path path) {
  return Guard(false, [&] { return CPlaceholder::IsFolderEmpty(path); });
}

QBX_EXPORT bool IsFailedItem(Path path) {
  return Guard(false, [&] { return CPlaceholder::IsFailedItem(path); });
}

// ---- states and markers --------------------------------------------------------

QBX_EXPORT void SetItemInSync(Path path, bool isFile, int32_t state) {
  // The state arrives signed and is converted to unsigned, so -1 would become 0xFFFFFFFF.
  GuardVoid([&] { CPlaceholder::SetItemInSync(path, isFile, static_cast<uint32_t>(state)); });
}

QBX_EXPORT void SetItemPined(Path path, bool isFile) {
  GuardVoid([&] { CPlaceholder::SetItemPined(path, isFile); });
}

QBX_EXPORT void ExceptItemToProvider(Path path, bool isFile) {
  GuardVoid([&] { CPlaceholder::ExceptItemToProvider(path, isFile); });
}

QBX_EXPORT void SetItemFull(Path path) {
  GuardVoid([&] { CPlaceholder::SetItemFull(path); });
}

// The engine passes a second byte that is not read.
QBX_EXPORT void SetItemSyncFailed(Path path) {
  // The exported name says nothing of parameters, so the lookup still succeeds, and under the
  // usual C calling conventions an extra argument is simply left unread.
  GuardVoid([&] { CPlaceholder::SetItemSyncFailed(path); });
}

QBX_EXPORT void ReClearItemSyncFailed(Path path) {
  GuardVoid([&] { CPlaceholder::ReClearItemSyncFailed(path); });
}

QBX_EXPORT void SetItemSyncSuccess(Path path, bool isFile) {
  GuardVoid([&] { CPlaceholder::SetItemSyncSuccess(path, isFile); });
}

// ---- hydration -----------------------------------------------------------------

QBX_EXPORT void HydrateOrDehydratePlaceholderAsync(Path path) {
  GuardVoid([&] { CPlaceholder::HydrateOrDehydratePlaceholderAsync(path); });
}

QBX_EXPORT bool IsShouldUpdateItem(Path path, bool isFile) {
  // The one guard here that falls back to true: the callee answers true in every case, so an
  // exception gives the engine the same answer.
  return Guard(true, [&] { return CPlaceholder::IsShouldUpdateItem(path, isFile); });
}

QBX_EXPORT bool RestartHydrateFile(Path path, const void* identity, const plat::FileTime* lastWriteTime,
                                   const plat::FileTime* creationTime, int64_t size, int32_t* hr) {
  return Guard(false, [&] {
    // The hydration goes on in the background after the return, so the result says nothing about
    // whether the data has arrived.
    return CPlaceholder::RestartHydrateFile(path, identity, lastWriteTime, creationTime, size, hr);
  });
}

// ---- item status ---------------------------------------------------------------

QBX_EXPORT bool SetItemState(Path path, Path serverPath, const void* identity, uint8_t isFile, int32_t blocked) {
  // isFile crosses as a byte, and any nonzero value means a file. The result is false whether or
  // not the states were set, so it cannot serve as a success check.
  return Guard(false, [&] { return hybrid::SetItemState(path, serverPath, identity, isFile != 0, blocked); });
}

QBX_EXPORT void SetItemStateValue(Path text, int32_t kind) {
  GuardVoid([&] { hybrid::SetItemStateValue(text, kind); });
}
