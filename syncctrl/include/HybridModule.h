#pragma once
// The run-time binding of the placeholder provider library
// (QBXSyncHybrid.dll in the install folder). The library is loaded once, on
// first use; each export is looked up by name the first time it is needed,
// and looked up again while it is missing. A missing library or export is
// silent: queries answer false, actions do nothing, out values stay as the
// caller left them.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "HybridCallbacks.h"
#include "plat/file.h"
#include "plat/module.h"

struct FILE_EXTRA_INFO;

class HybridModule {
 public:
  static HybridModule& Instance();
  // A binding of the library at `libraryPath` (a Windows path) of its own,
  // beside the process's instance; an empty path loads nothing.
  explicit HybridModule(std::u16string_view libraryPath);
  virtual ~HybridModule();
  HybridModule(const HybridModule&) = delete;
  HybridModule& operator=(const HybridModule&) = delete;

  bool IsLoaded() const { return m_module != nullptr; }

  // ---- roots ----
  void AddHybridProvider(const std::u16string& rootPath);
  void StartHybridProvider();
  void DisconnectAllHybridProviders();
  void UnRegisterHybrid();
  void UnRegisterGroupHybrid();

  // ---- queries ----
  bool IsOfflineAvailability(std::u16string_view path);
  bool IsPlaceHolder(std::u16string_view path, bool isFile);
  bool IsExcludeItem(std::u16string_view path, bool isFile);
  bool IsShouldUpdateItem(std::u16string_view path, bool isFile);
  bool IsPlaceholderInNotSync(std::u16string_view path, bool isFile);
  // Fills the record from the placeholder's stored identity; false (record
  // untouched) while the library or its export is missing.
  bool GetFileExtraInfoFromPlaceholder(std::u16string_view path, FILE_EXTRA_INFO* info, bool isFile);
  bool WriteFileExtraInfoFromPlaceholder(std::u16string_view path, const FILE_EXTRA_INFO* info, bool isFile);
  // The placeholder's on-disk and validated data sizes of an open file (the
  // export gets the plat::File as its handle); false, the outputs untouched,
  // while the library or its export is missing.
  bool GetFileDiskAndValidatedSize(plat::File* file, int64_t* onDiskSize, int64_t* validatedSize);

  // ---- placeholders ----
  void ExceptItemToProvider(std::u16string_view path, bool isFile);
  void ConvertToPlaceholder(std::u16string_view path, const FILE_EXTRA_INFO* info, bool isFile, int32_t pinMode);
  bool CreatePlaceholder(std::u16string_view parent, std::u16string_view name, const FILE_EXTRA_INFO* info,
                         uint32_t attributes, plat::FileTime creationTime, plat::FileTime lastAccessTime,
                         plat::FileTime lastWriteTime, int64_t size, int32_t* hr);
  bool UpdatePlaceholder(std::u16string_view path, const FILE_EXTRA_INFO* info, const plat::FileTime* modifiedTime,
                         const plat::FileTime* creationTime, int64_t size, int32_t* hr);
  bool RestartHydrateFile(std::u16string_view path, const FILE_EXTRA_INFO* info, const plat::FileTime* modifiedTime,
                          const plat::FileTime* creationTime, int64_t size, int32_t* hr);
  // One transfer of a pending fetch, in the export's order: the length,
  // then the offset. True when the data was accepted.
  bool TransDataToPlaceholder(plat::cf::ConnectionKey connectionKey, plat::cf::TransferKey transferKey,
                              int32_t status, const void* buffer, int64_t length, int64_t offset);

  // ---- item states ----
  void SetItemState(std::u16string_view path, std::u16string_view text, const FILE_EXTRA_INFO* info, bool mode);
  void SetItemStateValue(std::u16string_view text, int32_t kind);
  void SetItemSyncSuccess(std::u16string_view path, bool isFile);
  void SetItemSyncFailed(std::u16string_view path);
  void ReClearItemSyncFailed(std::u16string_view path);
  void SetItemFull(std::u16string_view path);
  void SetItemInSync(std::u16string_view path, bool isFile, int32_t inSyncState);
  void SetItemPined(std::u16string_view path, bool isFile);

  // ---- callbacks ----
  // Hands the seven engine callbacks to the provider; without it they are
  // released without being called.
  void SetCtrlCallback(hybrid::FetchDataCallback fetch, hybrid::RestrictedAttributeCallback restricted,
                       hybrid::RenameCheckCallback rename, hybrid::DeleteReportCallback deleted,
                       hybrid::CancelFetchCallback cancel, hybrid::RootConnectCallback connected,
                       hybrid::DehydratedCallback dehydrated);
  void SetFileOpenCallback(hybrid::FileOpenCallback opened);

  // ---- folder icons (no provider needed) ----
  // After a folder's status was set: asks the main program for the icon of
  // a shared, group, public or flagged folder, or removes an ordinary
  // folder's leftover custom icon (FolderIcon.h).
  void UpdateFolderIcon(std::u16string_view localPath, std::u16string_view serverPath, const FILE_EXTRA_INFO& info);

  // The exports bound by name, in the order of the slots.
  enum Export : int {
    kAddHybridProvider,
    kStartHybridProvider,
    kDisconnectAllHybridProviders,
    kUnRegisterHybrid,
    kUnRegisterGroupHybrid,
    kExceptItemToProvider,
    kIsOfflineAvailability,
    kIsPlaceHolder,
    kIsExcludeItem,
    kIsShouldUpdateItem,
    kIsPlaceholderInNotSync,
    kGetFileExtraInfoFromPlaceholder,
    kWriteFileExtraInfoFromPlaceholder,
    kGetFileDiskAndValidatedSize,
    kConvertToPlaceholder,
    kCreatePlaceholder,
    kUpdatePlaceholder,
    kRestartHydrateFile,
    kTransDataToPlaceholder,
    kSetItemState,
    kSetItemStateValue,
    kSetItemSyncSuccess,
    kSetItemSyncFailed,
    kReClearItemSyncFailed,
    kSetItemFull,
    kSetItemInSync,
    kSetItemPined,
    kSetCtrlCallback,
    kSetFileOpenCallback,
    kExportCount
  };
  static const char* ExportName(Export which);

 private:
  friend class HybridModuleTestAccess;
  HybridModule();
  // The export's address, looked up while it is unknown; null when the
  // library or the export is missing.
  void* Bind(Export which);
  template <class Fn>
  Fn Get(Export which) {
    return reinterpret_cast<Fn>(Bind(which));
  }

  plat::ModuleHandle m_module = nullptr;
  std::atomic<void*> m_slots[kExportCount] = {};
};
