/*
 * Loads the hybrid sync library at run time and forwards the engine's placeholder and provider
 * calls to its C exports. A method picks its export by an Export value, Bind turns that into an
 * address kept in m_slots, and the call goes through one of the function pointer types below. If
 * the library or the export is missing, methods with a bool result answer false and the others do
 * nothing. Most path arguments are copied first, because the exports expect zero-terminated
 * strings.
 */
#include "HybridModule.h"

#include "DataFolders.h"

// The exports' C signatures. Paths are zero-terminated UTF-16; callbacks
// travel by value.
namespace {
using Path = const char16_t*;
using VoidPathFn = void (*)(Path);
using VoidFn = void (*)();
using BoolFn = bool (*)();
using Uint32Fn = uint32_t (*)();
using PathFileFn = bool (*)(Path, bool);
using VoidPathFileFn = void (*)(Path, bool);
using ExtraInfoFn = bool (*)(Path, FILE_EXTRA_INFO*, bool);
using WriteExtraInfoFn = bool (*)(Path, const FILE_EXTRA_INFO*, bool);
using DiskSizeFn = bool (*)(void* handle, int64_t* onDiskSize, int64_t* validatedSize);
using ConvertFn = void (*)(Path, const FILE_EXTRA_INFO*, bool, int32_t);
using CreateFn = bool (*)(Path, Path, const FILE_EXTRA_INFO*, uint32_t, plat::FileTime, plat::FileTime,
                          plat::FileTime, int64_t, int32_t*);
using UpdateFn = bool (*)(Path, const FILE_EXTRA_INFO*, const plat::FileTime*, const plat::FileTime*, int64_t,
                          int32_t*);
using TransferFn = bool (*)(plat::cf::ConnectionKey, plat::cf::TransferKey, int32_t, const void*, int64_t, int64_t);
// SetItemState: path, server path, identity, is-file byte, blocked (an int);
// its one-byte result is always false.
using ItemStateFn = bool (*)(Path, Path, const FILE_EXTRA_INFO*, uint8_t, int32_t);
using ItemStateValueFn = void (*)(Path, int32_t);
using InSyncFn = void (*)(Path, bool, int32_t);
using CtrlCallbackFn = void (*)(hybrid::FetchDataCallback, hybrid::RestrictedAttributeCallback,
                                hybrid::RenameCheckCallback, hybrid::DeleteReportCallback,
                                hybrid::CancelFetchCallback, hybrid::RootConnectCallback, hybrid::DehydratedCallback);
using FileOpenFn = void (*)(hybrid::FileOpenCallback);

// Indexed by the Export value, so the order here must match the enum exactly. "IsPlaceHolder"
// stands at index 7, so kIsPlaceHolder has to be 7; a name inserted on one side only would bind
// every later export to the wrong function. A name left out at the end would leave a null pointer
// in the table.
const char* const kExportNames[HybridModule::kExportCount] = {
    "AddHybridProvider",      "StartHybridProvider",
    "DisconnectAllHybridProviders", "UnRegisterHybrid",
    "UnRegisterGroupHybrid",  "ExceptItemToProvider",
    "IsOfflineAvailability",  "IsPlaceHolder",
    "IsExcludeItem",          "IsShouldUpdateItem",
    "IsPlaceholderInNotSync", "GetFileExtraInfoFromPlaceholder",
    "WriteFileExtraInfoFromPlaceholder", "GetFileDiskAndValidatedSize",
    "ConvertToPlaceholder",
    "CreatePlaceholder",      "UpdatePlaceholder",
    "RestartHydrateFile",     "TransDataToPlaceholder",
    "SetItemState",           "SetItemStateValue",
    "SetItemSyncSuccess",     "SetItemSyncFailed",
    "ReClearItemSyncFailed",  "SetItemFull",
    "SetItemInSync",          "SetItemPined",
    "SetCtrlCallback",        "SetFileOpenCallback",
};

// A string view need not end in a zero, so the exports get a copy that does. The copy is a
// temporary that dies at the end of the calling statement, so the pointer is good only during the
// call.
std::u16string Text(std::u16string_view text) { return std::u16string(text); }
}  // namespace

// Built on first use, which is also when the library gets loaded; the language makes that first
// use thread-safe.
HybridModule& HybridModule::Instance() {
  static HybridModule instance;
  return instance;
}

// Loads from the install folder; if that folder is unknown, no load is tried. A failed load isn't
// reported here and shows only in the answers of the later calls.
HybridModule::HybridModule() {
  std::u16string folder = GetInstallPath();
  if (!folder.empty()) m_module = plat::LoadModule(folder + u"\\QBXSyncHybrid.dll");
}

// Takes the library from a given path instead of the install folder; an empty path skips the load.
HybridModule::HybridModule(std::u16string_view libraryPath) {
  if (!libraryPath.empty()) m_module = plat::LoadModule(libraryPath);
}

// Unloading makes the addresses kept in m_slots invalid, so no call may still be running or start
// after this.
HybridModule::~HybridModule() {
  if (m_module) plat::FreeModule(m_module);
}

// A value outside the table gives an empty string, so the caller never has to test for null.
const char* HybridModule::ExportName(Export which) {
  return which >= 0 && which < kExportCount ? kExportNames[which] : "";
}

// A found address is kept; a missing one is stored as null and looked up
// again next time. Concurrent first uses store the same address.
void* HybridModule::Bind(Export which) {
  // Without a library the answer is the same null as for a missing export, so the callers need
  // only one test.
  if (!m_module) return nullptr;
  std::atomic<void*>& slot = m_slots[which];
  void* fn = slot.load(std::memory_order_acquire);
  if (!fn) {
    fn = plat::GetProcedure(m_module, kExportNames[which]);
    slot.store(fn, std::memory_order_release);
  }
  // The address carries no type. The signature named at each call must match the real export, as
  // neither the compiler nor the loader checks it.
  return fn;
}

// The string is already zero-terminated, so it goes through without a copy.
void HybridModule::AddHybridProvider(const std::u16string& rootPath) {
  if (auto fn = Get<VoidPathFn>(kAddHybridProvider)) fn(rootPath.c_str());
}

void HybridModule::StartHybridProvider() {
  if (auto fn = Get<VoidFn>(kStartHybridProvider)) fn();
}

void HybridModule::DisconnectAllHybridProviders() {
  // The export answers 32 bits (whether the hydration queue's thread was
  // closed); the engine does not look at it.
  if (auto fn = Get<Uint32Fn>(kDisconnectAllHybridProviders)) fn();
}

// The export's bool is dropped, so the caller can't tell a failure from a missing export.
// UnRegisterGroupHybrid does the same.
void HybridModule::UnRegisterHybrid() {
  if (auto fn = Get<BoolFn>(kUnRegisterHybrid)) fn();
}

void HybridModule::UnRegisterGroupHybrid() {
  if (auto fn = Get<BoolFn>(kUnRegisterGroupHybrid)) fn();
}

// False can also mean that the library or the export is missing; this holds for the other bool
// queries below too.
bool HybridModule::IsOfflineAvailability(std::u16string_view path) {
  auto fn = Get<bool (*)(Path)>(kIsOfflineAvailability);
  return fn && fn(Text(path).c_str());
}

bool HybridModule::IsPlaceHolder(std::u16string_view path, bool isFile) {
  auto fn = Get<PathFileFn>(kIsPlaceHolder);
  return fn && fn(Text(path).c_str(), isFile);
}

bool HybridModule::IsExcludeItem(std::u16string_view path, bool isFile) {
  auto fn = Get<PathFileFn>(kIsExcludeItem);
  return fn && fn(Text(path).c_str(), isFile);
}

bool HybridModule::IsShouldUpdateItem(std::u16string_view path, bool isFile) {
  auto fn = Get<PathFileFn>(kIsShouldUpdateItem);
  return fn && fn(Text(path).c_str(), isFile);
}

bool HybridModule::IsPlaceholderInNotSync(std::u16string_view path, bool isFile) {
  auto fn = Get<PathFileFn>(kIsPlaceholderInNotSync);
  return fn && fn(Text(path).c_str(), isFile);
}

bool HybridModule::GetFileExtraInfoFromPlaceholder(std::u16string_view path, FILE_EXTRA_INFO* info, bool isFile) {
  // A null info is refused before the export is looked up, so the export never has to write
  // through it.
  if (!info) return false;
  auto fn = Get<ExtraInfoFn>(kGetFileExtraInfoFromPlaceholder);
  return fn && fn(Text(path).c_str(), info, isFile);
}

bool HybridModule::WriteFileExtraInfoFromPlaceholder(std::u16string_view path, const FILE_EXTRA_INFO* info,
                                                     bool isFile) {
  auto fn = Get<WriteExtraInfoFn>(kWriteFileExtraInfoFromPlaceholder);
  return fn && fn(Text(path).c_str(), info, isFile);
}

// The file pointer is passed on as the raw handle the export expects. Both outputs are required,
// even if the caller wants only one size.
bool HybridModule::GetFileDiskAndValidatedSize(plat::File* file, int64_t* onDiskSize, int64_t* validatedSize) {
  auto fn = Get<DiskSizeFn>(kGetFileDiskAndValidatedSize);
  if (!fn || !onDiskSize || !validatedSize) return false;
  // The export fills locals first, so the caller's two values change together on success and stay
  // untouched on failure.
  int64_t disk = 0, valid = 0;
  if (!fn(file, &disk, &valid)) return false;
  *onDiskSize = disk;
  *validatedSize = valid;
  return true;
}

void HybridModule::ExceptItemToProvider(std::u16string_view path, bool isFile) {
  if (auto fn = Get<VoidPathFileFn>(kExceptItemToProvider)) {
    std::u16string copy(path);  // the provider gets a string of our own
    fn(copy.c_str(), isFile);
  }
}

// There is no result to tell whether the conversion was done or the export was missing.
void HybridModule::ConvertToPlaceholder(std::u16string_view path, const FILE_EXTRA_INFO* info, bool isFile,
                                        int32_t pinMode) {
  if (auto fn = Get<ConvertFn>(kConvertToPlaceholder)) fn(Text(path).c_str(), info, isFile, pinMode);
}

// If the export is missing, hr isn't written, so a caller that reads it after a false answer
// should set it beforehand. The times go by value in the order creation, last access, last write.
bool HybridModule::CreatePlaceholder(std::u16string_view parent, std::u16string_view name,
                                     const FILE_EXTRA_INFO* info, uint32_t attributes, plat::FileTime creationTime,
                                     plat::FileTime lastAccessTime, plat::FileTime lastWriteTime, int64_t size,
                                     int32_t* hr) {
  auto fn = Get<CreateFn>(kCreatePlaceholder);
  return fn && fn(Text(parent).c_str(), Text(name).c_str(), info, attributes, creationTime, lastAccessTime,
                  lastWriteTime, size, hr);
}

// The times go by pointer with the modified time first, the reverse of CreatePlaceholder. Both
// have the same type, so the compiler wouldn't notice a swap. As there, hr stays untouched when
// the export is missing.
bool HybridModule::UpdatePlaceholder(std::u16string_view path, const FILE_EXTRA_INFO* info,
                                     const plat::FileTime* modifiedTime, const plat::FileTime* creationTime,
                                     int64_t size, int32_t* hr) {
  auto fn = Get<UpdateFn>(kUpdatePlaceholder);
  return fn && fn(Text(path).c_str(), info, modifiedTime, creationTime, size, hr);
}

// Shares its function pointer type with UpdatePlaceholder, so a change to that type affects both
// exports. The modified time comes before the creation time here too.
bool HybridModule::RestartHydrateFile(std::u16string_view path, const FILE_EXTRA_INFO* info,
                                      const plat::FileTime* modifiedTime, const plat::FileTime* creationTime,
                                      int64_t size, int32_t* hr) {
  auto fn = Get<UpdateFn>(kRestartHydrateFile);
  return fn && fn(Text(path).c_str(), info, modifiedTime, creationTime, size, hr);
}

// Length comes before offset, and both are 64-bit integers, so swapped arguments would still
// compile.
bool HybridModule::TransDataToPlaceholder(plat::cf::ConnectionKey connectionKey, plat::cf::TransferKey transferKey,
                                          int32_t status, const void* buffer, int64_t length, int64_t offset) {
  auto fn = Get<TransferFn>(kTransDataToPlaceholder);
  return fn && fn(connectionKey, transferKey, status, buffer, length, offset);
}

// Two separate copies are made, and both last until the export returns. The export's result is
// dropped because it is always false.
void HybridModule::SetItemState(std::u16string_view path, std::u16string_view text, const FILE_EXTRA_INFO* info,
                                bool mode) {
  // The engine's mode flag travels as the is-file byte; blocked stays false.
  if (auto fn = Get<ItemStateFn>(kSetItemState))
    fn(Text(path).c_str(), Text(text).c_str(), info, static_cast<uint8_t>(mode ? 1 : 0), 0);
}

// The first argument travels as the path in the export's signature, despite its name here.
void HybridModule::SetItemStateValue(std::u16string_view text, int32_t kind) {
  if (auto fn = Get<ItemStateValueFn>(kSetItemStateValue)) fn(Text(text).c_str(), kind);
}

void HybridModule::SetItemSyncSuccess(std::u16string_view path, bool isFile) {
  if (auto fn = Get<VoidPathFileFn>(kSetItemSyncSuccess)) fn(Text(path).c_str(), isFile);
}

// Takes no is-file flag, unlike SetItemSyncSuccess, so the export has only the path to go by.
void HybridModule::SetItemSyncFailed(std::u16string_view path) {
  if (auto fn = Get<VoidPathFn>(kSetItemSyncFailed)) fn(Text(path).c_str());
}

void HybridModule::ReClearItemSyncFailed(std::u16string_view path) {
  if (auto fn = Get<VoidPathFn>(kReClearItemSyncFailed)) fn(Text(path).c_str());
}

void HybridModule::SetItemFull(std::u16string_view path) {
  if (auto fn = Get<VoidPathFn>(kSetItemFull)) fn(Text(path).c_str());
}

// The flag and the state are passed on unchanged and nothing comes back, so an unknown state isn't
// caught here.
void HybridModule::SetItemInSync(std::u16string_view path, bool isFile, int32_t inSyncState) {
  if (auto fn = Get<InSyncFn>(kSetItemInSync)) fn(Text(path).c_str(), isFile, inSyncState);
}

void HybridModule::SetItemPined(std::u16string_view path, bool isFile) {
  if (auto fn = Get<VoidPathFileFn>(kSetItemPined)) fn(Text(path).c_str(), isFile);
}

// Hands over the seven callbacks in one call, so a caller can't replace a single one through this
// method. They are moved only when the export was found.
void HybridModule::SetCtrlCallback(hybrid::FetchDataCallback fetch, hybrid::RestrictedAttributeCallback restricted,
                                   hybrid::RenameCheckCallback rename, hybrid::DeleteReportCallback deleted,
                                   hybrid::CancelFetchCallback cancel, hybrid::RootConnectCallback connected,
                                   hybrid::DehydratedCallback dehydrated) {
  // Without the export the callbacks go when the arguments do.
  if (auto fn = Get<CtrlCallbackFn>(kSetCtrlCallback))
    fn(std::move(fetch), std::move(restricted), std::move(rename), std::move(deleted), std::move(cancel),
       std::move(connected), std::move(dehydrated));
}

// Set apart from the seven above through an export of its own; if that export is missing, the
// callback is dropped without notice.
void HybridModule::SetFileOpenCallback(hybrid::FileOpenCallback opened) {
  if (auto fn = Get<FileOpenFn>(kSetFileOpenCallback)) fn(std::move(opened));
}
